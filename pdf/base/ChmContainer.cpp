#include "pdf/base/ChmContainer.h"

#include "pdf/base/StrUtil.h"
#include "platform/core/StringConv.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace chm {

namespace {

constexpr size_t kItsfLen = 0x60; // chmlib reads this much whatever the version
constexpr uint32_t kItsfV2HeaderLen = 0x58, kItsfV3HeaderLen = 0x60;
constexpr uint32_t kItspLen = 0x54;
constexpr uint32_t kPmglHeaderLen = 0x14, kPmgiHeaderLen = 0x08;
constexpr uint32_t kMinDirectoryBlock = 0x20;
constexpr uint64_t kResetTableLen = 0x28;
constexpr uint64_t kMinControlDataLen = 0x18;
// chmlib reads the control data into a buffer of this size and refuses larger ones.
constexpr uint64_t kMaxControlDataLen = 256;
constexpr uint32_t kMinLzxWindow = 1u << 15, kMaxLzxWindow = 1u << 21;
// Version 2 control data count the window and reset interval in frames.
constexpr uint32_t kLzxcV2Unit = 0x8000;
constexpr uint64_t kStoredSpace = 0, kCompressedSpace = 1;
// chmlib's buffer for one frame's compressed bytes: LZX's worst case for a frame.
constexpr uint64_t kMaxCompressedFrame = kLzxFrameSize + 6144;
// An encoded integer of more bytes than this overflows 64 bits.
constexpr int kMaxEncIntLen = 9;

constexpr const char* kResetTablePath =
    "::DataSpace/Storage/MSCompressed/Transform/{7FC28940-9D31-11D0-9B27-00A0C91E9C7C}/"
    "InstanceData/ResetTable";
constexpr const char* kContentPath = "::DataSpace/Storage/MSCompressed/Content";
constexpr const char* kControlDataPath = "::DataSpace/Storage/MSCompressed/ControlData";

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

class File {
public:
    explicit File(const WCHAR* path)
    {
        char* utf8 = path != nullptr ? str::ToUtf8(path) : nullptr;
        if (utf8 != nullptr) m_file.reset(std::fopen(utf8, "rb"));
        std::free(utf8);
        if (m_file != nullptr && fseeko(m_file.get(), 0, SEEK_END) == 0) {
            off_t end = ftello(m_file.get());
            if (end > 0) m_size = static_cast<uint64_t>(end);
        }
    }

    uint64_t Size() const { return m_size; }

    // Whether [offset, offset + n) lies inside the file.
    bool Holds(uint64_t offset, uint64_t n) const
    {
        return offset <= m_size && n <= m_size - offset;
    }

    bool Read(uint64_t offset, void* buf, size_t n)
    {
        return Holds(offset, n) &&
               fseeko(m_file.get(), static_cast<off_t>(offset), SEEK_SET) == 0 &&
               std::fread(buf, 1, n, m_file.get()) == n;
    }

private:
    std::unique_ptr<std::FILE, FileCloser> m_file;
    uint64_t m_size = 0;
};

// The compressed integers of directory entries: seven bits a byte, most significant first,
// the high bit set on every byte but the last.
bool ReadEncInt(const unsigned char*& p, const unsigned char* end, uint64_t* out)
{
    uint64_t v = 0;
    for (int i = 0; i < kMaxEncIntLen && p < end; ++i) {
        unsigned char c = *p++;
        v = (v << 7) | (c & 0x7F);
        if (c < 0x80) {
            *out = v;
            return true;
        }
    }
    return false;
}

// An entry's name as chmlib compares it: the bytes up to the first zero.
bool ReadName(const unsigned char*& p, const unsigned char* end, std::string* name)
{
    uint64_t len = 0;
    if (!ReadEncInt(p, end, &len) || len > kMaxPathLen || len > static_cast<uint64_t>(end - p))
        return false;
    const auto* bytes = reinterpret_cast<const char*>(p);
    name->assign(bytes, strnlen(bytes, static_cast<size_t>(len)));
    p += len;
    return true;
}

struct Unit {
    uint64_t space = 0, start = 0, length = 0;
};

struct ListingEntry {
    std::string name;
    Unit unit;
};

struct IndexEntry {
    std::string name;
    uint32_t child;
};

enum class ChunkKind { Unread, Listing, Index, Bad };

struct Chunk {
    ChunkKind kind = ChunkKind::Unread;
    int32_t next = -1; // listing chunks: the next in the chain
    std::vector<ListingEntry> listing;
    std::vector<IndexEntry> index;
};

class Directory {
public:
    Directory(std::vector<unsigned char> bytes, uint32_t blockLen)
        : m_bytes(std::move(bytes)), m_blockLen(blockLen), m_chunks(m_bytes.size() / blockLen)
    {
    }

    uint32_t Count() const { return static_cast<uint32_t>(m_chunks.size()); }

    // The chunk parsed as chmlib walks it, every entry inside the chunk's used part.
    const Chunk& At(uint32_t i)
    {
        Chunk& c = m_chunks[i];
        if (c.kind == ChunkKind::Unread) c.kind = Parse(i, &c) ? c.kind : ChunkKind::Bad;
        return c;
    }

    // The unit chmlib finds for path by its index walk, the same way; false when it finds
    // none. Only after Sound(): the walk relies on the chunks having been checked.
    bool Resolve(int32_t root, const char* path, Unit* out)
    {
        for (int64_t page = root; page != -1;) {
            const Chunk& c = At(static_cast<uint32_t>(page));
            if (c.kind == ChunkKind::Listing) {
                for (const ListingEntry& e : c.listing) {
                    if (strcasecmp(e.name.c_str(), path) == 0) {
                        *out = e.unit;
                        return true;
                    }
                }
                return false;
            }
            int64_t child = -1;
            for (const IndexEntry& e : c.index) {
                if (strcasecmp(e.name.c_str(), path) > 0) break;
                child = e.child;
            }
            page = child;
        }
        return false;
    }

    // Every chunk reachable from the index root is a listing or an index chunk, no index
    // entry leads back to a chunk on its own path, and the chain of listing chunks from the
    // first one ends without repeating itself.
    bool Sound(int32_t root, int32_t head)
    {
        if (root < 0 || static_cast<uint32_t>(root) >= Count()) return false;
        if (head < 0 || static_cast<uint32_t>(head) >= Count()) return false;
        enum : unsigned char { kNew, kOnPath, kDone };
        std::vector<unsigned char> state(Count(), kNew);
        std::vector<std::pair<uint32_t, size_t>> path{{static_cast<uint32_t>(root), 0}};
        state[static_cast<uint32_t>(root)] = kOnPath;
        while (!path.empty()) {
            auto& [chunk, next] = path.back();
            const Chunk& c = At(chunk);
            if (c.kind == ChunkKind::Bad) return false;
            if (next == c.index.size()) {
                state[chunk] = kDone;
                path.pop_back();
                continue;
            }
            uint32_t child = c.index[next++].child;
            if (state[child] == kOnPath) return false;
            if (state[child] == kNew) {
                state[child] = kOnPath;
                path.emplace_back(child, 0);
            }
        }
        std::vector<bool> seen(Count(), false);
        for (int32_t page = head; page != -1;) {
            if (page < 0 || static_cast<uint32_t>(page) >= Count() || seen[page]) return false;
            seen[page] = true;
            const Chunk& c = At(static_cast<uint32_t>(page));
            if (c.kind != ChunkKind::Listing) return false;
            page = c.next;
        }
        return true;
    }

    // Every object of the compressed section (any space but the stored one, as chmlib reads
    // it) that a listing chunk names ends within the section's first sectionLen bytes.
    bool WithinSection(uint64_t sectionLen)
    {
        for (uint32_t i = 0; i < Count(); ++i) {
            const Chunk& c = At(i);
            if (c.kind != ChunkKind::Listing) continue;
            for (const ListingEntry& e : c.listing) {
                if (e.unit.space != kStoredSpace &&
                    (e.unit.start > sectionLen || e.unit.length > sectionLen - e.unit.start))
                    return false;
            }
        }
        return true;
    }

private:
    bool Parse(uint32_t i, Chunk* c)
    {
        const unsigned char* p = m_bytes.data() + static_cast<size_t>(i) * m_blockLen;
        const unsigned char* blockEnd = p + m_blockLen;
        bool listing = std::memcmp(p, "PMGL", 4) == 0;
        if (!listing && std::memcmp(p, "PMGI", 4) != 0) return false;
        uint32_t headerLen = listing ? kPmglHeaderLen : kPmgiHeaderLen;
        uint32_t freeSpace = ReadLe32(p + 4);
        if (freeSpace > m_blockLen - headerLen) return false;
        const unsigned char* end = blockEnd - freeSpace;
        if (listing) c->next = static_cast<int32_t>(ReadLe32(p + 16));
        c->kind = listing ? ChunkKind::Listing : ChunkKind::Index;
        for (p += headerLen; p < end;) {
            std::string name;
            if (!ReadName(p, end, &name)) return false;
            if (listing) {
                Unit u;
                if (!ReadEncInt(p, end, &u.space) || !ReadEncInt(p, end, &u.start) ||
                    !ReadEncInt(p, end, &u.length))
                    return false;
                c->listing.push_back({std::move(name), u});
            } else {
                uint64_t child = 0;
                if (!ReadEncInt(p, end, &child) || child >= Count()) return false;
                c->index.push_back({std::move(name), static_cast<uint32_t>(child)});
            }
        }
        return true;
    }

    std::vector<unsigned char> m_bytes;
    uint32_t m_blockLen;
    std::vector<Chunk> m_chunks;
};

// The reset table's entries, where each frame's compressed bytes start: chmlib takes a frame's
// compressed length as the step to the next entry (for the last frame, to the stream's end)
// and reads that many bytes into a buffer of one frame's bound, unchecked. So the entries
// must not decrease, no step may pass the bound, and the last must not pass the stream's end.
bool FrameBoundsSound(File& file, uint64_t tableAt, uint64_t frames, uint64_t compressedLen)
{
    constexpr size_t kBatch = 4096;
    std::vector<unsigned char> buf(kBatch * 8);
    uint64_t prev = 0;
    for (uint64_t i = 0; i < frames;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kBatch, frames - i));
        if (!file.Read(tableAt + i * 8, buf.data(), n * 8)) return false;
        for (size_t k = 0; k < n; ++k, ++i) {
            uint64_t start = ReadLe64(buf.data() + k * 8);
            if (i > 0 && (start < prev || start - prev > kMaxCompressedFrame)) return false;
            prev = start;
        }
    }
    return prev <= compressedLen && compressedLen - prev <= kMaxCompressedFrame;
}

// The LZX section's parameters, when chmlib would decompress with them: the control data
// give a window the decoder accepts, a reset interval of whole half windows and a non-zero
// count of frames between resets; the reset table's frames are LZX frames, its entries and the
// compressed stream lie inside the file and every frame's compressed span is one chmlib can
// hold. framesOut receives the number of frames the table covers.
bool LzxSectionSound(File& file, uint64_t dataOffset, const Unit& resetTable, const Unit& content,
                     const Unit& control, uint64_t* framesOut)
{
    for (const Unit* u : {&resetTable, &content, &control}) {
        if (u->start > file.Size() || dataOffset > file.Size() - u->start ||
            !file.Holds(dataOffset + u->start, u->length))
            return false;
    }

    if (control.length < kMinControlDataLen || control.length > kMaxControlDataLen) return false;
    unsigned char lzxc[kMaxControlDataLen];
    if (!file.Read(dataOffset + control.start, lzxc, static_cast<size_t>(control.length)))
        return false;
    if (std::memcmp(lzxc + 4, "LZXC", 4) != 0) return false;
    uint32_t version = ReadLe32(lzxc + 8);
    uint64_t resetInterval = ReadLe32(lzxc + 12), window = ReadLe32(lzxc + 16);
    uint64_t windowsPerReset = ReadLe32(lzxc + 20);
    if (version == 2) {
        resetInterval *= kLzxcV2Unit;
        window *= kLzxcV2Unit;
    } else if (version != 1) {
        return false;
    }
    if (window < kMinLzxWindow || window > kMaxLzxWindow || (window & (window - 1)) != 0)
        return false;
    if (resetInterval == 0 || resetInterval > UINT32_MAX || resetInterval % (window / 2) != 0)
        return false;
    uint64_t framesPerReset = resetInterval / (window / 2) * windowsPerReset;
    if (framesPerReset == 0 || framesPerReset > UINT32_MAX) return false;

    unsigned char rt[kResetTableLen];
    if (resetTable.length < kResetTableLen ||
        !file.Read(dataOffset + resetTable.start, rt, sizeof rt))
        return false;
    uint64_t frames = ReadLe32(rt + 4), tableOffset = ReadLe32(rt + 12);
    uint64_t compressedLen = ReadLe64(rt + 24), frameLen = ReadLe64(rt + 32);
    if (ReadLe32(rt) != 2 || frameLen != kLzxFrameSize || frameLen > window || frames == 0 ||
        tableOffset > resetTable.length || frames > (resetTable.length - tableOffset) / 8 ||
        compressedLen > content.length)
        return false;
    *framesOut = frames;
    return FrameBoundsSound(file, dataOffset + resetTable.start + tableOffset, frames,
                            compressedLen);
}

} // namespace

bool ContainerIsSound(const WCHAR* path)
{
    File file(path);
    unsigned char itsf[kItsfLen];
    if (!file.Read(0, itsf, sizeof itsf) || std::memcmp(itsf, "ITSF", 4) != 0) return false;
    uint32_t version = ReadLe32(itsf + 4), headerLen = ReadLe32(itsf + 8);
    if (!(version == 2 && headerLen >= kItsfV2HeaderLen) &&
        !(version == 3 && headerLen >= kItsfV3HeaderLen))
        return false;
    uint64_t dirOffset = ReadLe64(itsf + 0x48), dirLen = ReadLe64(itsf + 0x50);
    if (!file.Holds(dirOffset, dirLen) || dirLen < kItspLen ||
        dirLen - kItspLen > kMaxDirectorySize)
        return false;
    uint64_t dataOffset = version == 3 ? ReadLe64(itsf + 0x58) : dirOffset + dirLen;
    if (dataOffset > file.Size()) return false;

    unsigned char itsp[kItspLen];
    if (!file.Read(dirOffset, itsp, sizeof itsp) || std::memcmp(itsp, "ITSP", 4) != 0 ||
        ReadLe32(itsp + 4) != 1 || ReadLe32(itsp + 8) != kItspLen)
        return false;
    uint32_t blockLen = ReadLe32(itsp + 0x10);
    auto root = static_cast<int32_t>(ReadLe32(itsp + 0x1C));
    auto head = static_cast<int32_t>(ReadLe32(itsp + 0x20));
    if (blockLen < kMinDirectoryBlock || blockLen > kMaxDirectoryBlock) return false;
    uint64_t count = (dirLen - kItspLen) / blockLen;
    if (count == 0) return false;
    std::vector<unsigned char> chunks(static_cast<size_t>(count * blockLen));
    if (!file.Read(dirOffset + kItspLen, chunks.data(), chunks.size())) return false;
    Directory dir(std::move(chunks), blockLen);
    // Without index chunks chmlib looks everything up in the first listing chunk.
    if (root <= -1) root = head;
    if (!dir.Sound(root, head)) return false;

    // chmlib decompresses only when all three objects are found outside the compressed
    // section; then their contents must hold.
    Unit resetTable, content, control;
    if (!dir.Resolve(root, kResetTablePath, &resetTable) ||
        !dir.Resolve(root, kContentPath, &content) ||
        !dir.Resolve(root, kControlDataPath, &control))
        return true;
    for (const Unit* u : {&resetTable, &content, &control})
        if (u->space == kCompressedSpace) return true;
    // chmlib reads them through its object reader, which takes any space but the stored one
    // for the compressed one: before the section's parameters are known, that divides by zero.
    for (const Unit* u : {&resetTable, &content, &control})
        if (u->space != kStoredSpace) return false;
    uint64_t frames = 0;
    if (!LzxSectionSound(file, dataOffset, resetTable, content, control, &frames)) return false;
    // For a frame past the table chmlib reads an entry from whatever bytes follow it.
    return dir.WithinSection(frames * kLzxFrameSize);
}

} // namespace chm
