// Compiled HTML help archives (CHM) read through chmlib: the title, the start page, the
// contents and index files and the code page of the archive's texts, the archive's objects by
// path, and the entries of the contents and index files handed to a visitor.
#pragma once

#include "pdf/base/BaseUtil.h"
#include "pdf/base/Dict.h"
#include "pdf/base/EbookCallbacks.h"
#include "pdf/base/StrHash.h"
#include "platform/core/WinTypes.h"

#include <cstddef>

struct chmFile;
struct chmUnitInfo;

// The code page of a CHM language id; 1252 for those not in the table.
UINT ChmLcidToCodepage(DWORD lcid);

class ChmDoc {
public:
    ChmDoc() = default;
    ChmDoc(const ChmDoc&) = delete;
    ChmDoc& operator=(const ChmDoc&) = delete;
    ~ChmDoc();

    // The opened archive, or null when it is no CHM file, lacks its system data or its start
    // page.
    static ChmDoc* CreateFromFile(const WCHAR* path);

    // Archive paths: "x" is looked up as "/x", "///x" as "/x".
    bool HasData(const char* archivePath);
    // Why GetData gave no object.
    enum class ReadFailure { None, Missing, TooLarge, Damaged, NoMemory };
    // A new zero-terminated copy of the object, or null when it is missing, larger than
    // kMaxObjectSize, cannot be read whole (its compressed data does not decode) or finds no
    // memory; why tells which.
    unsigned char* GetData(const char* archivePath, size_t* lenOut, ReadFailure* why = nullptr);

    bool ParseWindowsData();
    bool ParseSystemData();
    // Walks the contents file (indexMode false) or the index file (true) at archivePath.
    bool ParseToc(EbookTocVisitor* visitor, const char* archivePath, bool indexMode);

    // The same over the objects' bytes. text: zero-terminated at len, parsed in place.
    bool ParseWindowsData(const unsigned char* windows, size_t windowsLen,
                          const unsigned char* strings, size_t stringsLen);
    void ParseSystemData(const unsigned char* data, size_t len);
    bool ParseTocText(EbookTocVisitor* visitor, char* text, size_t len, bool indexMode);

    // 0 the title, 6 the compiler text, as wide text with white space normalised; else null.
    WCHAR* GetProperty(int prop) const;

    static constexpr size_t kMaxObjectSize = 0x8000000;

    chmFile* chmHandle = nullptr;
    char* title = nullptr;
    char* tocPath = nullptr;
    char* indexPath = nullptr;
    char* homePath = nullptr;
    char* creator = nullptr;
    UINT codepage = 0;

private:
    bool Load(const WCHAR* path);
    bool OpenArchive();
    void ReopenAfterDamage();
    bool Resolve(const char* archivePath, chmUnitInfo* info);

    WCHAR* filePath = nullptr;
};

// The CHM engine's visitor: numbers the pages by the first appearance of their URL in the
// contents and records every entry.
class ChmTocBuilder : public EbookTocVisitor {
public:
    struct TraceItem {
        WCHAR* title; // in the pool
        WCHAR* url;   // in the pool, or null
        int level;
        int pageNo; // 0 for external or missing URLs
    };

    // pages is seeded into the URL map (page n at index n - 1); trace items and their texts go
    // into pool.
    ChmTocBuilder(ChmDoc* doc, WStrHashList* pages, Vec<TraceItem>* trace, PoolAllocator* pool);
    ChmTocBuilder(const ChmTocBuilder&) = delete;
    ChmTocBuilder& operator=(const ChmTocBuilder&) = delete;
    ~ChmTocBuilder() override = default;

    void Visit(const WCHAR* name, const WCHAR* url, int level) override;
    // 0 for a null or external URL; else the page of the URL (before "#" or "?", decoded), a new
    // page appended when the URL is new.
    int PageNoForUrl(const WCHAR* url);

    static constexpr size_t kUrlMapBuckets = 16384;

private:
    [[maybe_unused]] ChmDoc* m_doc;
    WStrHashList* m_pages;
    Vec<TraceItem>* m_trace;
    PoolAllocator* m_pool;
    dict::WStrIntMap m_urlsToPages;
};

// "http://", "https://" and "mailto:" URLs, ignoring case.
bool IsExternalUrl(const WCHAR* url);
