// ZIP archives read through minizip: the entries are listed once when the archive is opened,
// and an entry's bytes are read by its index in that list or by its name (ignoring case).
#pragma once

#include "pdf/base/StrHash.h"
#include "platform/core/WinTypes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <minizip/unzip.h>
#include <string>
#include <unordered_map>
#include <vector>

class Allocator;

class ZipFile {
public:
    // compressionFilter -1 lists every entry; any other value lists only the entries stored
    // (method 0) or compressed with that method.
    explicit ZipFile(const WCHAR* path, int compressionFilter = -1, Allocator* allocator = nullptr);
    // An archive held in memory; the bytes must outlive the object.
    ZipFile(const char* data, size_t len, int compressionFilter = -1,
            Allocator* allocator = nullptr);
    ~ZipFile();
    ZipFile(const ZipFile&) = delete;
    ZipFile& operator=(const ZipFile&) = delete;

    size_t GetFileCount() const { return m_names.Count(); }
    const WCHAR* GetFileName(size_t index) const;
    // -1 when no listed entry has the name (compared ignoring case).
    int GetFileIndex(const WCHAR* name) const;
    // A new buffer with the entry's bytes and two zero bytes after them (freed through the
    // allocator, or with free()), or null: an unknown index, an entry above 4 GiB or claiming
    // more than 1024 times its compressed size or more compressed bytes than the archive
    // holds, an encrypted entry, a short read or a CRC mismatch.
    char* GetFileData(size_t index, size_t* lenOut = nullptr);
    char* GetFileData(const WCHAR* name, size_t* lenOut = nullptr);
    // The inflated size the directory claims for the entry (0 for an unknown index), so that
    // callers can refuse what they would not hold before anything is inflated.
    uint64_t GetFileSize(size_t index) const;

    struct MemoryStream;

private:
    void Open(const char* path, zlib_filefunc64_def* funcs, int compressionFilter);
    bool GoToEntry(size_t index);

    unzFile m_uf = nullptr;
    WStrHashList m_names;
    // Each name lower-cased, to the first entry so named: a book's spine looks up thousands.
    std::unordered_map<std::u16string, size_t> m_byName;
    std::vector<unz_file_info64> m_infos;
    std::vector<unz64_file_pos> m_positions; // pos_in_zip_directory -1: not known when listed
    Allocator* m_allocator;
    uint64_t m_archiveSize = 0;
    std::unique_ptr<MemoryStream> m_memory;
};
