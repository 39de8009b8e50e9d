// MOBI books and the PalmDoc and TealDoc texts that share their container, a Palm database:
// read once into one UTF-8 HTML text, the image records and the EXTH properties.
#pragma once

#include "pdf/ebook/EbookUtil.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinTypes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// The records of a Palm database held in memory.
class PdbReader {
public:
    explicit PdbReader(const WCHAR* path);
    // A copy of the bytes.
    PdbReader(const char* data, size_t len);
    ~PdbReader();
    PdbReader(const PdbReader&) = delete;
    PdbReader& operator=(const PdbReader&) = delete;

    // 0 when the file could not be read or parsed.
    size_t GetRecordCount() const { return m_offsets.empty() ? 0 : m_offsets.size() - 1; }
    // Null for an index outside the records.
    const char* GetRecord(size_t index, size_t* sizeOut) const;
    // The 8 characters of type and creator ("BOOKMOBI").
    const char* GetDbType() const { return m_dbType; }

private:
    bool Parse();

    char* m_data = nullptr;
    size_t m_len = 0;
    char m_dbType[9] = {};
    std::vector<uint32_t> m_offsets;
};

// Expands records compressed with a canonical Huffman code over phrase dictionaries.
class HuffCdicDecoder {
public:
    static constexpr size_t kMaxCdicRecords = 32;
    // Entries that expand further nest at most this deep.
    static constexpr size_t kMaxNesting = 32;

    bool SetHuffData(const uint8_t* data, size_t len);
    bool AddCdicData(const uint8_t* data, size_t len);
    // Appends the record's text to out; false on bad data, when out would pass maxOut, or when
    // the book's records together would expand more than maxOut codes.
    bool Decode(const uint8_t* data, size_t len, std::string& out, size_t maxOut);

private:
    bool ExpandSymbol(uint32_t symbol, const uint8_t** entry, size_t* entryLen, bool* literal);
    struct Expansion {
        uint64_t bytes = 0;
        uint64_t codes = 0;
    };
    // Expands the record into out, or with out null only measures it (entries measured before
    // are not walked again); false on bad data or once the record passes a limit.
    bool Walk(const uint8_t* data, size_t len, std::string* out, const Expansion& limit,
              Expansion* total);

    uint32_t m_cache[256] = {};
    uint32_t m_base[64] = {};
    struct Dictionary {
        const uint8_t* data;
        size_t len;
    };
    std::vector<Dictionary> m_dicts;
    uint32_t m_codeLength = 0;
    uint64_t m_work = 0;                             // codes expanded so far, bounded like the text
    std::unordered_map<uint32_t, Expansion> m_sizes; // what each measured entry expands to
};

enum class PdbDocType { Unknown = 0, Mobipocket = 1, PalmDoc = 2, TealDoc = 3 };

struct MobiImage {
    const char* data; // into the database's bytes; null for records that are no image
    size_t len;
    const char* skipped; // why a record is no image ("missing", "empty", "FLIS", "unknown")
};

struct MobiProp {
    int prop;         // the document-property number
    std::string text; // as stored: in the book's code page
};

class MobiDoc {
public:
    static constexpr size_t kMaxTextSize = kMaxBookTextSize;

    static MobiDoc* CreateFromFile(const WCHAR* path);
    static MobiDoc* CreateFromData(const char* data, size_t len);
    ~MobiDoc();
    MobiDoc(const MobiDoc&) = delete;
    MobiDoc& operator=(const MobiDoc&) = delete;

    const char* GetHtmlData(size_t* lenOut) const;
    const std::vector<MobiImage>& Images() const { return m_images; }
    // The cover's entry in the image list, or null.
    const MobiImage* GetCoverImage() const;
    const std::vector<MobiProp>& Props() const { return m_props; }
    // The first property of that number converted to UTF-8, or null; free() it.
    char* GetPropertyUtf8(int prop) const;
    const WCHAR* GetFileName() const { return m_fileName; }

    PdbDocType docType = PdbDocType::Unknown;
    int compression = 0;
    uint32_t textLength = 0;
    size_t textRecordCount = 0;
    UINT textEncoding = CP_UTF8;
    bool multibyte = false;
    int trailersCount = 0;
    size_t imageFirstRec = 0;
    size_t imagesCount = 0;
    size_t coverImageRec = 0;

private:
    explicit MobiDoc(std::unique_ptr<PdbReader> pdb, const WCHAR* path);
    bool Load();
    bool ParseHeader();
    void ReadExth(const uint8_t* data, size_t len);
    void LoadImages();
    bool DecodeTextRecord(size_t index);
    bool DecodePalmDoc(const uint8_t* data, size_t len);

    WCHAR* m_fileName = nullptr;
    std::unique_ptr<PdbReader> m_pdb;
    std::unique_ptr<HuffCdicDecoder> m_huff;
    std::vector<MobiImage> m_images;
    std::vector<MobiProp> m_props;
    std::string m_text;
};
