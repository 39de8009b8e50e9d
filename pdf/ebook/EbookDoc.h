// The EPUB and FictionBook readers: each reads a book once into one UTF-8 HTML text, the
// images that text refers to and a few document properties; and the text helpers they share.
// Every string returned by pointer is a new heap block the caller frees with free().
#pragma once

#include "pdf/ebook/ZipUtil.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinTypes.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The document properties the readers fill, by the engine's property numbers.
enum EbookProp {
    Prop_Title = 0,
    Prop_Author = 1,
    Prop_Copyright = 2,
    Prop_Subject = 3,
    Prop_CreationDate = 4,
    Prop_ModificationDate = 5,
    Prop_CreatorApp = 6,
    Prop_Count = 8,
};

// One image of a book; the document owns its bytes and name.
struct ImageData {
    char* data = nullptr; // null until loaded (EPUB)
    size_t len = 0;
    char* name = nullptr; // EPUB: the archive path (UTF-8); FB2: "#" and the image's id
    int idx = -1;         // EPUB: the archive entry (-1: not in it); FB2: the list position
};

// [data, data + len) (up to its first zero byte or unit) as UTF-8: byte-order marks honoured,
// then the XML declaration's encoding when useXmlEncoding, then UTF-8 if it is valid, else
// the code page the detector guesses. Null on failure.
char* DecodeTextToUtf8(const char* data, size_t len, bool useXmlEncoding);
// The code page named by the encoding of the text's XML declaration, or 0.
UINT GetCodepageFromXmlDecl(const char* text);
// url resolved against the folder of base (a path in the archive).
char* NormalizeUrl(const char* url, const char* base);
// Base64 (blanks skipped, ending at "="); null on any other character outside the alphabet.
char* DecodeBase64Text(const char* text, size_t len, size_t* lenOut);

// Properties as UTF-8 texts; each slot null when absent.
class EbookProps {
public:
    EbookProps() = default;
    ~EbookProps();
    EbookProps(const EbookProps&) = delete;
    EbookProps& operator=(const EbookProps&) = delete;
    const char* Get(int prop) const;
    // Takes ownership of value; the first value of a slot wins (later ones are freed).
    void SetIfEmpty(int prop, char* value);
    void Replace(int prop, char* value);

private:
    char* m_props[Prop_Count] = {};
};

class EpubDoc {
public:
    static EpubDoc* CreateFromFile(const WCHAR* path);
    // The same from an archive in memory (the bytes must outlive the document).
    static EpubDoc* CreateFromData(const char* data, size_t len);
    ~EpubDoc();
    EpubDoc(const EpubDoc&) = delete;
    EpubDoc& operator=(const EpubDoc&) = delete;

    const char* GetHtmlData(size_t* lenOut) const;
    // By a name that an image's path ends with (no page path), or by a reference resolved
    // against pagePath; the image's bytes are read on first use. Null when not found.
    ImageData* GetImageData(const char* name, const char* pagePath);
    // An entry of the archive by its path (UTF-8; "\\" read as "/"), or null; free() it.
    char* GetFileData(const char* path, size_t* lenOut);
    size_t ImageCount() const { return m_images.size(); }
    // The image in list order, its bytes read when not yet loaded (null data when they cannot
    // be read).
    ImageData* ImageAt(size_t i);
    const char* GetProperty(int prop) const { return m_props.Get(prop); }
    const WCHAR* GetFileName() const { return m_fileName; }
    const WCHAR* GetTocPath() const { return m_tocPath; }
    bool IsTocNcx() const { return m_isNcxToc; }
    bool IsRtl() const { return m_isRtl; }

private:
    EpubDoc(std::unique_ptr<ZipFile> zip, const WCHAR* path);
    bool Load();
    void ParseMetadata(const char* content);
    bool LoadImage(ImageData* img);

    // The archive and the image list are read by the formatting pass and by the window thread
    // laying a part of the book out again: one at a time.
    std::mutex m_lock;
    std::unique_ptr<ZipFile> m_zip;
    std::string m_html;
    std::vector<std::unique_ptr<ImageData>> m_images; // stable addresses: callers keep them
    WCHAR* m_fileName = nullptr;
    WCHAR* m_tocPath = nullptr;
    bool m_isNcxToc = false;
    bool m_isRtl = false;
    EbookProps m_props;
};

class Fb2Doc {
public:
    static Fb2Doc* CreateFromFile(const WCHAR* path);
    // The same from the file's bytes in memory (a ZIP archive or the book itself).
    static Fb2Doc* CreateFromData(const char* data, size_t len);
    ~Fb2Doc();
    Fb2Doc(const Fb2Doc&) = delete;
    Fb2Doc& operator=(const Fb2Doc&) = delete;

    const char* GetHtmlData(size_t* lenOut) const;
    // The image whose name ("#" and its id) equals id exactly, or null.
    ImageData* GetImageData(const char* id);
    size_t ImageCount() const { return m_images.size(); }
    ImageData* ImageAt(size_t i) const { return m_images[i].get(); }
    const char* GetCoverImage() const { return m_coverImage; }
    const char* GetProperty(int prop) const { return m_props.Get(prop); }
    const WCHAR* GetFileName() const { return m_fileName; }
    bool IsZipped() const { return m_isZipped; }

private:
    Fb2Doc() = default;
    bool Load(char* data, size_t len);
    void ExtractImage(class HtmlPullParser* parser, struct HtmlToken* tok);

    WCHAR* m_fileName = nullptr;
    std::string m_html;
    std::vector<std::unique_ptr<ImageData>> m_images;
    char* m_coverImage = nullptr;
    bool m_isZipped = false;
    EbookProps m_props;
};
