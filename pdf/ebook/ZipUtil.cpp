/*
 * Reads the entries of a ZIP archive, from a file or from a block of memory, through minizip.
 * Opening walks the directory once and stores each accepted entry's name, info and position under
 * the same index, so the lists must grow together. Reading an entry goes back to its stored
 * position, checks the sizes it claims and inflates it into a new buffer. All reads of one ZipFile
 * share a single minizip handle with one current entry, so they must not overlap.
 */
#include "pdf/ebook/ZipUtil.h"

#include "pdf/base/BaseUtil.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/ebook/EbookUtil.h"
#include "platform/core/StringConv.h"
#include "platform/loader/LazyImports.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// minizip, loaded with the first archive opened: programs that never open a book or a ZIP file
// do not map it at start. Null members when the library is missing.
struct Minizip {
    // decltype takes each signature from minizip's header, so a pointer cannot disagree with the
    // function it stands for, and naming the function this way does not call it.
    decltype(&unzClose) close;
    decltype(&unzCloseCurrentFile) closeCurrentFile;
    decltype(&unzGetCurrentFileInfo64) getCurrentFileInfo64;
    decltype(&unzGetFilePos64) getFilePos64;
    decltype(&unzGoToFilePos64) goToFilePos64;
    decltype(&unzGoToFirstFile) goToFirstFile;
    decltype(&unzGoToNextFile) goToNextFile;
    decltype(&unzLocateFile) locateFile;
    decltype(&unzOpen2_64) open2_64;
    decltype(&unzOpen64) open64;
    decltype(&unzOpenCurrentFile) openCurrentFile;
    decltype(&unzReadCurrentFile) readCurrentFile;
    // The flag shared by all the lookups; Open tests it before any of the pointers is called.
    bool loaded;
};

// The local static runs the lookups once, on the first call, even when several threads arrive
// together.
const Minizip& Unz()
{
    static const Minizip library = [] {
        Minizip z{};
        bool found = true;
        FindLazyImport(LazyLibrary::Minizip, &z.close, "unzClose", &found);
        FindLazyImport(LazyLibrary::Minizip, &z.closeCurrentFile, "unzCloseCurrentFile", &found);
        FindLazyImport(LazyLibrary::Minizip, &z.getCurrentFileInfo64, "unzGetCurrentFileInfo64",
                       &found);
        FindLazyImport(LazyLibrary::Minizip, &z.getFilePos64, "unzGetFilePos64", &found);
        FindLazyImport(LazyLibrary::Minizip, &z.goToFilePos64, "unzGoToFilePos64", &found);
        FindLazyImport(LazyLibrary::Minizip, &z.goToFirstFile, "unzGoToFirstFile", &found);
        FindLazyImport(LazyLibrary::Minizip, &z.goToNextFile, "unzGoToNextFile", &found);
        FindLazyImport(LazyLibrary::Minizip, &z.locateFile, "unzLocateFile", &found);
        FindLazyImport(LazyLibrary::Minizip, &z.open2_64, "unzOpen2_64", &found);
        FindLazyImport(LazyLibrary::Minizip, &z.open64, "unzOpen64", &found);
        FindLazyImport(LazyLibrary::Minizip, &z.openCurrentFile, "unzOpenCurrentFile", &found);
        FindLazyImport(LazyLibrary::Minizip, &z.readCurrentFile, "unzReadCurrentFile", &found);
        z.loaded = found;
        return z;
    }();
    return library;
}

// Entry names are read into a buffer of the system's path length.
constexpr size_t kMaxNameLen = 260;
// The flag of an entry whose name and comment are UTF-8; without it they are code page 437.
constexpr uLong kUtf8NameFlag = 1 << 11;
// The flag of an encrypted entry: its bytes are no book's, whatever they look like.
constexpr uLong kEncryptedFlag = 1 << 0;
constexpr UINT kCp437 = 437;
// Above this ratio of inflated to compressed size an entry is refused as a decompression bomb.
constexpr uint64_t kMaxCompressionRatio = 1024;
// Marks an entry whose directory position could not be read; GoToEntry then searches by name.
constexpr ZPOS64_T kUnknownPos = static_cast<ZPOS64_T>(-1);

// Used both to decode a stored name and to encode it again for a search, so the two directions
// agree.
UINT NameCodePage(uLong flags)
{
    return (flags & kUtf8NameFlag) != 0 ? static_cast<UINT>(CP_UTF8) : kCp437;
}

// Names that compare equal ignoring case have the same key.
std::u16string NameKey(const WCHAR* name)
{
    std::u16string key(name);
    for (char16_t& c : key)
        c = str::ToLower(c);
    return key;
}

} // namespace

// The minizip file functions over a buffer in memory; each open gets its own position.
struct ZipFile::MemoryStream {
    // The bytes are borrowed, not copied: the caller's buffer must stay valid as long as the
    // ZipFile.
    const char* data;
    size_t len;
};

namespace {

// One open stream's read position, created by MemOpen and deleted by MemClose.
struct MemoryCursor {
    const ZipFile::MemoryStream* stream;
    uint64_t pos;
};

// opaque is the MemoryStream set in the function table. Opening for writing is refused, as the
// buffer is read-only.
voidpf MemOpen(voidpf opaque, const void* /*filename*/, int mode)
{
    if ((mode & ZLIB_FILEFUNC_MODE_WRITE) != 0) return nullptr;
    return new MemoryCursor{static_cast<ZipFile::MemoryStream*>(opaque), 0};
}

uLong MemRead(voidpf /*opaque*/, voidpf stream, void* buf, uLong size)
{
    auto* c = static_cast<MemoryCursor*>(stream);
    if (c->pos >= c->stream->len) return 0;
    // A read past the end is cut short: with 100 bytes and pos 90, asking for 50 copies 10, and
    // the next read returns 0.
    uint64_t left = c->stream->len - c->pos;
    uLong n = size < left ? size : static_cast<uLong>(left);
    std::memcpy(buf, c->stream->data + c->pos, n);
    c->pos += n;
    return n;
}

uLong MemWrite(voidpf, voidpf, const void*, uLong)
{
    return 0;
}

ZPOS64_T MemTell(voidpf /*opaque*/, voidpf stream)
{
    return static_cast<MemoryCursor*>(stream)->pos;
}

// Returns 0 on success and -1 otherwise, leaving the position untouched on failure. Since offset
// is unsigned, a seek only goes forward from its base.
long MemSeek(voidpf /*opaque*/, voidpf stream, ZPOS64_T offset, int origin)
{
    auto* c = static_cast<MemoryCursor*>(stream);
    uint64_t base = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = c->pos; break;
    case ZLIB_FILEFUNC_SEEK_END: base = c->stream->len; break;
    default: return -1;
    }
    // The first test keeps base + offset from wrapping around. Seeking exactly to the end is
    // allowed: with 100 bytes and base 90, offset 10 succeeds and 11 fails.
    if (offset > UINT64_MAX - base || base + offset > c->stream->len) return -1;
    c->pos = base + offset;
    return 0;
}

int MemClose(voidpf /*opaque*/, voidpf stream)
{
    delete static_cast<MemoryCursor*>(stream);
    return 0;
}

int MemError(voidpf, voidpf)
{
    return 0;
}

} // namespace

// When the path cannot be converted or the file has no size, nothing is opened and the entry list
// stays empty. The size is kept as the upper limit for an entry's compressed size.
ZipFile::ZipFile(const WCHAR* path, int compressionFilter, Allocator* allocator)
    : m_allocator(allocator)
{
    HeapPtr<char> utf8(str::ToUtf8(path));
    if (utf8 == nullptr) return;
    LONGLONG size = file::GetSize(path);
    if (size < 0) return;
    m_archiveSize = static_cast<uint64_t>(size);
    Open(utf8.get(), nullptr, compressionFilter);
}

ZipFile::ZipFile(const char* data, size_t len, int compressionFilter, Allocator* allocator)
    : m_allocator(allocator), m_archiveSize(len), m_memory(new MemoryStream{data, len})
{
    zlib_filefunc64_def funcs{};
    funcs.zopen64_file = MemOpen;
    funcs.zread_file = MemRead;
    funcs.zwrite_file = MemWrite;
    funcs.ztell64_file = MemTell;
    funcs.zseek64_file = MemSeek;
    funcs.zclose_file = MemClose;
    funcs.zerror_file = MemError;
    // minizip copies the function table, so funcs may be local, but it keeps this pointer, so
    // m_memory must live until the handle is closed.
    funcs.opaque = m_memory.get();
    Open("", &funcs, compressionFilter);
}

ZipFile::~ZipFile()
{
    // A handle exists only if the library was loaded, so close is not null here. It also releases
    // the cursor of an archive in memory.
    if (m_uf != nullptr) Unz().close(m_uf);
}

void ZipFile::Open(const char* path, zlib_filefunc64_def* funcs, int compressionFilter)
{
    // Every later use of minizip depends on a non-null m_uf, so this one test covers them all.
    if (!Unz().loaded) return;
    m_uf = funcs != nullptr ? Unz().open2_64(path, funcs) : Unz().open64(path);
    if (m_uf == nullptr) return;
    // The walk ends at the last entry or at the first error; entries collected before an error
    // remain usable.
    for (int err = Unz().goToFirstFile(m_uf); err == UNZ_OK; err = Unz().goToNextFile(m_uf)) {
        unz_file_info64 info{};
        char name[kMaxNameLen + 1] = {};
        err = Unz().getCurrentFileInfo64(m_uf, &info, name, kMaxNameLen, nullptr, 0, nullptr, 0);
        if (err != UNZ_OK) break;
        // A filter of -1 accepts every method, and stored entries (method 0) always pass: with
        // filter 8, methods 0 and 8 are kept and 12 is skipped. Skipping comes before any list
        // grows, so the indexes stay in step.
        if (compressionFilter != -1 && info.compression_method != 0 &&
            info.compression_method != static_cast<uLong>(compressionFilter))
            continue;
        // size_filename is the full length in the archive and may exceed the buffer: of a 300-byte
        // name, 260 bytes are used. minizip does not terminate a name that fills the buffer, hence
        // the zero.
        size_t nameLen = info.size_filename < kMaxNameLen ? info.size_filename : kMaxNameLen;
        name[nameLen] = 0;
        WCHAR* wide = nameLen > 0
                          ? str::ToWide(name, NameCodePage(info.flag), static_cast<int>(nameLen))
                          : nullptr;
        // An entry without a readable name still takes its place, with an empty one.
        if (wide == nullptr) wide = str::Dup(u"");
        if (str::Len(wide) > kMaxNameLen) wide[kMaxNameLen] = 0;
        // Count() is read before Append, so it is the index this name is about to get.
        m_byName.emplace(NameKey(wide), m_names.Count());
        m_names.Append(wide);
        m_infos.push_back(info);
        unz64_file_pos pos{};
        // Failure here does not drop the entry; it is only marked for the search by name.
        if (Unz().getFilePos64(m_uf, &pos) != UNZ_OK) pos.pos_in_zip_directory = kUnknownPos;
        m_positions.push_back(pos);
    }
}

const WCHAR* ZipFile::GetFileName(size_t index) const
{
    return index < m_names.Count() ? m_names.At(index) : nullptr;
}

// Ignores case, and gives -1 for null or an unknown name.
int ZipFile::GetFileIndex(const WCHAR* name) const
{
    if (name == nullptr) return -1;
    auto found = m_byName.find(NameKey(name));
    return found != m_byName.end() ? static_cast<int>(found->second) : -1;
}

// Makes the entry current in the shared handle. The index must already be checked, as GetFileData
// does.
bool ZipFile::GoToEntry(size_t index)
{
    unz64_file_pos pos = m_positions[index];
    if (pos.pos_in_zip_directory != kUnknownPos && Unz().goToFilePos64(m_uf, &pos) == UNZ_OK)
        return true;
    // The fallback encodes the name as the archive stores it; the 1 asks for a case-sensitive
    // match.
    HeapPtr<char> name(str::ToMultiByte(m_names.At(index), NameCodePage(m_infos[index].flag)));
    return name != nullptr && Unz().locateFile(m_uf, name.get(), 1) == UNZ_OK;
}

// Returns a buffer from m_allocator that the caller releases, or null on any failure; lenOut is
// written only on success.
char* ZipFile::GetFileData(size_t index, size_t* lenOut)
{
    if (m_uf == nullptr || index >= m_names.Count() || !GoToEntry(index)) return nullptr;
    if (Unz().openCurrentFile(m_uf) != UNZ_OK) return nullptr;
    unz_file_info64 info{};
    // These checks come before the allocation, so that a false header cannot demand a huge buffer.
    // An entry claiming 10,240,000 bytes needs at least 10,000 compressed ones; below 1024 bytes
    // the quotient is 0 and the ratio always passes.
    if (Unz().getCurrentFileInfo64(m_uf, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
        (info.flag & kEncryptedFlag) != 0 || info.uncompressed_size > UINT32_MAX ||
        info.compressed_size < info.uncompressed_size / kMaxCompressionRatio ||
        info.compressed_size > m_archiveSize) {
        Unz().closeCurrentFile(m_uf);
        return nullptr;
    }
    size_t len = static_cast<size_t>(info.uncompressed_size);
    // Two bytes more than the content hold the zeros set at the end, so the data can be read as a
    // terminated char or WCHAR string. An empty entry thus gives a valid buffer, not null.
    auto* data = static_cast<char*>(AllocWith(m_allocator, len + 2));
    if (data == nullptr) {
        Unz().closeCurrentFile(m_uf);
        return nullptr;
    }
    size_t done = 0;
    while (done < len) {
        // unzReadCurrentFile reports its count as an int, so no single request exceeds INT_MAX;
        // larger entries take several rounds.
        size_t chunk = len - done < static_cast<size_t>(INT_MAX) ? len - done : INT_MAX;
        int n = Unz().readCurrentFile(m_uf, data + done, static_cast<unsigned>(chunk));
        // Both an error and an early end stop the loop; the comparison of done with len then
        // rejects the entry.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Closing checks the CRC of a fully read entry.
    if (Unz().closeCurrentFile(m_uf) != UNZ_OK || done != len) {
        FreeWith(m_allocator, data);
        return nullptr;
    }
    data[len] = 0;
    data[len + 1] = 0;
    if (lenOut != nullptr) *lenOut = len;
    return data;
}

// The inflated size as the directory states it, known without reading the entry. 0 means an empty
// entry or an index out of range.
uint64_t ZipFile::GetFileSize(size_t index) const
{
    return index < m_infos.size() ? m_infos[index].uncompressed_size : 0;
}

char* ZipFile::GetFileData(const WCHAR* name, size_t* lenOut)
{
    int index = GetFileIndex(name);
    return index < 0 ? nullptr : GetFileData(static_cast<size_t>(index), lenOut);
}
