/*
 * Reads a book out of a Palm database: its text is unpacked into one string, converted to UTF-8
 * where possible, and its images and properties are listed. PdbReader owns the file's bytes and
 * hands out records as pointers into them; the images and the Huffman dictionaries keep such
 * pointers, so they are valid only as long as the reader. Load runs the steps in a fixed order:
 * database type, record 0, images, then the text records, each appended to m_text. ParseHeader
 * sets the compression, encoding and record ranges that the later steps depend on. A failed header
 * or text record fails the whole book, while a record that is no image is only marked as skipped.
 */
#include "pdf/ebook/MobiDoc.h"

#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/ebook/EbookDoc.h"
#include "pdf/ebook/EbookUtil.h"
#include "pdf/engine/FzImgReader.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr size_t kPdbHeaderSize = 78;
constexpr size_t kRecordEntrySize = 8;
constexpr size_t kTextHeaderSize = 16;
// 16 bytes of text header, then the MOBI header up to the end of its flags field at 112: 16 + 112
// + 4 = 132. ParseHeader reads those fields without looking at the header's own length.
constexpr size_t kMinMobiRecord0 = 132;
constexpr uint32_t kNoDrm = 0xFFFFFFFF;
constexpr int kCompressionNone = 1;
constexpr int kCompressionPalmDoc = 2;
constexpr int kCompressionHuffCdic = 17480; // "DH"
constexpr uint32_t kExthFlag = 0x40;
// MOBI header fields, from the start of the header (16 bytes into record 0).
constexpr size_t kMobiEncoding = 12;
constexpr size_t kMobiFirstImage = 92;
constexpr size_t kMobiFirstHuff = 96;
constexpr size_t kMobiHuffCount = 100;
constexpr size_t kMobiExthFlags = 112;
constexpr size_t kMobiDrmOffset = 152;
constexpr size_t kMobiExtraFlags = 226;
constexpr uint32_t kMinHeaderWithDrm = 164;
// The two bytes at 226 end at 228; a shorter header has no such field, and its records are taken
// to have no trailing data.
constexpr uint32_t kMinHeaderWithExtraFlags = 228;
constexpr size_t kHuffRecordSize = 1304;
constexpr uint32_t kHuffCacheOffset = 24;
// The cache is 256 values of 4 bytes from 24, which ends at 1048; the 64 base values from there
// end at 1304, the record size above.
constexpr uint32_t kHuffBaseOffset = 1048;
constexpr size_t kCdicHeaderSize = 16;
constexpr size_t kMaxLiteralLen = 127;
constexpr size_t kExthCover = 201;

#pragma pack(push, 1)
// Packed so that its size matches the 78 bytes in the file. The numbers are big-endian there, so
// the struct is filled through ByteReader and not by a plain copy.
struct PdbHeader {
    char name[32];
    uint16_t attributes;
    uint16_t version;
    uint32_t createTime;
    uint32_t modifyTime;
    uint32_t backupTime;
    uint32_t modificationNumber;
    uint32_t appInfoId;
    uint32_t sortInfoId;
    char typeCreator[8];
    uint32_t idSeed;
    uint32_t nextRecordList;
    uint16_t numRecords;
};
#pragma pack(pop)
static_assert(sizeof(PdbHeader) == kPdbHeaderSize);

uint16_t Be16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t Be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

struct ExthProp {
    uint32_t type;
    int prop;
};
// Properties outside this table are dropped by ReadExth.
constexpr ExthProp kExthProps[] = {
    {100, Prop_Author},     {105, Prop_Subject},   {106, Prop_CreationDate},
    {108, Prop_CreatorApp}, {109, Prop_Copyright}, {503, Prop_Title},
};

// Records that a book's image range holds but that are no images.
constexpr const char* kNonImageRecords[] = {"FLIS", "FCIS", "FDST", "DATP", "SRCS", "VIDE"};
constexpr uint8_t kImagesEnd[] = {0xE9, 0x8E, 0x0D, 0x0A};

} // namespace

// Palm database

PdbReader::PdbReader(const WCHAR* path)
{
    m_data = file::ReadAll(path, &m_len);
    if (m_data != nullptr && !Parse()) m_offsets.clear();
}

PdbReader::PdbReader(const char* data, size_t len)
{
    m_data = static_cast<char*>(std::malloc(len + 1));
    if (m_data == nullptr) return;
    if (len > 0) std::memcpy(m_data, data, len);
    m_len = len;
    if (!Parse()) m_offsets.clear();
}

PdbReader::~PdbReader()
{
    std::free(m_data);
}

// Fills m_offsets with one start per record plus a closing entry, so that record i spans entries i
// and i + 1. On false the constructors clear the list, which leaves no records to read.
bool PdbReader::Parse()
{
    if (m_len < kPdbHeaderSize) return false;
    PdbHeader header{};
    ByteReader reader(m_data, m_len, true);
    // The format mirrors PdbHeader field by field: 32 + 2*2 + 6*4 + 8 + 2*4 + 2 = 78 bytes. A
    // change to the struct needs the same change here.
    if (!reader.Unpack(&header, sizeof header, "32b2w6d8b2dw")) return false;
    std::memcpy(m_dbType, header.typeCreator, 8);
    m_dbType[8] = 0;
    if (header.numRecords == 0) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(m_data);
    for (size_t i = 0; i < header.numRecords; ++i) {
        size_t entry = kPdbHeaderSize + i * kRecordEntrySize;
        // An entry beyond the end of the data counts as 0, which the order check below refuses
        // once an earlier offset is above 0.
        m_offsets.push_back(entry + 4 <= m_len ? Be32(bytes + entry) : 0);
    }
    m_offsets.push_back(static_cast<uint32_t>(std::min<uint64_t>(m_len, UINT32_MAX)));
    // Ascending offsets keep the size in GetRecord from wrapping below zero. As the closing entry
    // is the file's size, an offset past it fails here too.
    for (size_t i = 1; i < m_offsets.size(); ++i)
        if (m_offsets[i] < m_offsets[i - 1]) return false;
    return true;
}

// The bytes stay the reader's and have no terminator, so callers need the size. An empty record
// gives a pointer with size 0; null means there is no such record.
const char* PdbReader::GetRecord(size_t index, size_t* sizeOut) const
{
    // The last offset only closes the last record and starts none. With an empty list each index a
    // caller may have gets null.
    if (index + 1 >= m_offsets.size()) return nullptr;
    uint32_t start = m_offsets[index], end = m_offsets[index + 1];
    // A record list entry may point past the file; such a record is cut at the file's end.
    start = static_cast<uint32_t>(std::min<uint64_t>(start, m_len));
    end = static_cast<uint32_t>(std::min<uint64_t>(end, m_len));
    if (sizeOut != nullptr) *sizeOut = end - start;
    return m_data + start;
}

// HUFF/CDIC

bool HuffCdicDecoder::SetHuffData(const uint8_t* data, size_t len)
{
    if (len < kHuffRecordSize || std::memcmp(data, "HUFF", 4) != 0 ||
        Be32(data + 4) != kHuffCacheOffset || Be32(data + 8) != kHuffCacheOffset ||
        Be32(data + 12) != kHuffBaseOffset)
        return false;
    for (size_t i = 0; i < 256; ++i)
        m_cache[i] = Be32(data + kHuffCacheOffset + 4 * i);
    for (size_t i = 0; i < 64; ++i)
        m_base[i] = Be32(data + kHuffBaseOffset + 4 * i);
    return true;
}

// Dictionaries are numbered in the order they are added, and ExpandSymbol finds them by that
// number, so the records must come in file order. Only a pointer to the data is stored.
bool HuffCdicDecoder::AddCdicData(const uint8_t* data, size_t len)
{
    if (m_dicts.size() >= kMaxCdicRecords || len < kCdicHeaderSize ||
        std::memcmp(data, "CDIC", 4) != 0 || Be32(data + 4) != kCdicHeaderSize)
        return false;
    uint32_t codeLength = Be32(data + 12);
    // The smallest nonzero code length seen so far applies to the dictionaries as a whole, not
    // just to this one.
    if (codeLength != 0 && (m_codeLength == 0 || codeLength < m_codeLength))
        m_codeLength = codeLength;
    if (m_codeLength >= 32 || (uint64_t{1} << m_codeLength) >= len - kCdicHeaderSize) return false;
    m_dicts.push_back({data + kCdicHeaderSize, len - kCdicHeaderSize});
    return true;
}

// Splits a symbol into a dictionary number (high bits) and an index (the low m_codeLength bits).
// With a code length of 10, symbol 2053 is 2 * 1024 + 5: entry 5 of dictionary 2. The index
// selects a 2-byte offset at the dictionary's start, which leads to a 2-byte header and the
// entry's bytes.
bool HuffCdicDecoder::ExpandSymbol(uint32_t symbol, const uint8_t** entry, size_t* entryLen,
                                   bool* literal)
{
    uint32_t dict = m_codeLength >= 32 ? 0 : symbol >> m_codeLength;
    uint32_t index = symbol & ((uint32_t{1} << m_codeLength) - 1);
    if (dict >= m_dicts.size()) return false;
    const Dictionary& d = m_dicts[dict];
    if (size_t{2} * index + 2 > d.len) return false;
    size_t offset = Be16(d.data + 2 * index);
    if (offset + 2 > d.len) return false;
    uint16_t header = Be16(d.data + offset);
    // The top bit marks literal text and the low 15 bits give the length: 0x8003 is three bytes of
    // text, 0x0003 three bytes of further codes.
    size_t len = header & 0x7FFF;
    if (len > d.len - offset - 2) return false;
    *literal = (header & 0x8000) != 0;
    if (*literal && len > kMaxLiteralLen) return false;
    *entry = d.data + offset + 2;
    *entryLen = len;
    return true;
}

bool HuffCdicDecoder::Decode(const uint8_t* data, size_t len, std::string& out, size_t maxOut)
{
    // The first two size checks of this line's kind keep the subtractions for the limit from
    // wrapping. m_work carries over from record to record, so the codes of the whole book share
    // one budget.
    if (m_dicts.empty() || out.size() > maxOut || m_work > maxOut) return false;
    // What the record expands to, and how many codes that takes, is measured first (each entry
    // once), so that a record past the limits fails before any of it is written.
    Expansion limit{maxOut - out.size(), maxOut - m_work};
    Expansion measured{};
    if (!Walk(data, len, nullptr, limit, &measured)) return false;
    m_work += measured.codes;
    return Walk(data, len, &out, limit, &measured);
}

// Runs in two modes: with out null it only measures, and with out set it appends the text. Both
// take the same path through the codes, except that measuring may reuse the sizes in m_sizes.
bool HuffCdicDecoder::Walk(const uint8_t* data, size_t len, std::string* out,
                           const Expansion& limit, Expansion* total)
{
    // The record and the entries being expanded, innermost last: an explicit stack, so that
    // nesting costs no native stack.
    struct Frame {
        const uint8_t* data;
        uint64_t bits;
        uint64_t pos;
        uint32_t symbol; // the entry this frame expands; the record itself has none
        Expansion done;  // expanded so far
    };
    constexpr uint32_t kRecord = UINT32_MAX;
    // Adds first and then compares, so a false result leaves the sum over the limit; callers give
    // up the record at once.
    auto add = [&limit](Expansion& to, const Expansion& what) {
        to.bytes += what.bytes;
        to.codes += what.codes;
        return to.bytes <= limit.bytes && to.codes <= limit.codes;
    };
    std::vector<Frame> stack;
    stack.push_back({data, uint64_t{len} * 8, 0, kRecord, {}});
    while (!stack.empty()) {
        Frame& f = stack.back();
        uint64_t left = f.bits - f.pos;
        // The next 32 bits, zeros past the end.
        uint64_t window = 0;
        // Five bytes are needed because 32 bits may start inside a byte. At position 13 they are
        // read from byte 1; the shift by 3 drops the bits after the window, and the cast drops the
        // 5 already used.
        uint64_t byte = f.pos / 8;
        for (uint64_t i = 0; i < 5 && left > 0; ++i)
            window = window << 8 | (byte + i < f.bits / 8 ? f.data[byte + i] : 0);
        auto bits = static_cast<uint32_t>(window >> (8 - f.pos % 8));
        // Fewer than 8 bits left, all zero, are the padding that fills the last byte and not
        // another code.
        if (left == 0 || (left < 8 && bits == 0)) {
            // Copied, since pop_back ends the frame that f refers to. Its total is remembered for
            // the symbol and then added to the frame that contained it.
            Frame finished = stack.back();
            stack.pop_back();
            if (finished.symbol != kRecord) m_sizes[finished.symbol] = finished.done;
            if (stack.empty())
                *total = finished.done;
            else if (!add(stack.back().done, finished.done))
                return false;
            continue;
        }
        // The first 8 bits select a cache value: its low 5 bits are a code length, and bit 0x80
        // says whether that length is final. For 0x583 the length is 3, final, and the highest
        // code value is 5; bits starting 010 give symbol 5 - 2 = 3.
        uint32_t cached = m_cache[bits >> 24];
        uint32_t codeLen = cached & 0x1F;
        if (codeLen == 0) return false;
        uint32_t maxCode;
        if ((cached & 0x80) != 0) {
            maxCode = cached >> 8;
        } else {
            // The cached length is only a lower bound here. It grows until the leading bits reach
            // the smallest code of that length; the base values are pairs of smallest and highest
            // code, starting with length 1.
            while (codeLen <= 32 && (bits >> (32 - codeLen)) < m_base[2 * (codeLen - 1)])
                ++codeLen;
            if (codeLen > 32) return false;
            maxCode = m_base[2 * (codeLen - 1) + 1];
        }
        // The window holds zeros past the end, so a code may seem to match with bits that the data
        // does not have.
        if (codeLen > left) return false;
        uint32_t top = codeLen == 32 ? bits : bits >> (32 - codeLen);
        uint32_t symbol = maxCode - top;
        f.pos += codeLen;
        const uint8_t* entry = nullptr;
        size_t entryLen = 0;
        bool literal = false;
        if (!ExpandSymbol(symbol, &entry, &entryLen, &literal)) return false;
        // Entries that expand to nothing add no text: the codes they take are bounded too.
        if (!add(f.done, Expansion{literal ? entryLen : 0, 1})) return false;
        if (literal) {
            if (out != nullptr) out->append(reinterpret_cast<const char*>(entry), entryLen);
            continue;
        }
        auto known = m_sizes.find(symbol);
        // An entry measured once is not walked again, which keeps measuring short even when
        // entries nest and repeat. The writing pass cannot skip it, as it needs the text itself.
        if (out == nullptr && known != m_sizes.end()) {
            if (!add(f.done, known->second)) return false;
            continue;
        }
        // An entry that contains itself, however indirectly, would never end.
        for (const Frame& open : stack)
            if (open.symbol == symbol) return false;
        if (stack.size() > kMaxNesting) return false;
        // This may move the stack's storage, so f must not be used after it.
        stack.push_back({entry, uint64_t{entryLen} * 8, 0, symbol, {}});
    }
    return true;
}

// MOBI

MobiDoc::MobiDoc(std::unique_ptr<PdbReader> pdb, const WCHAR* path)
    : m_fileName(path != nullptr ? str::Dup(path) : nullptr), m_pdb(std::move(pdb))
{
}

MobiDoc::~MobiDoc()
{
    std::free(m_fileName);
}

// The caller owns the result; a file that cannot be read or decoded gives null.
MobiDoc* MobiDoc::CreateFromFile(const WCHAR* path)
{
    auto doc = std::unique_ptr<MobiDoc>(new MobiDoc(std::make_unique<PdbReader>(path), path));
    return doc->Load() ? doc.release() : nullptr;
}

MobiDoc* MobiDoc::CreateFromData(const char* data, size_t len)
{
    auto doc =
        std::unique_ptr<MobiDoc>(new MobiDoc(std::make_unique<PdbReader>(data, len), nullptr));
    return doc->Load() ? doc.release() : nullptr;
}

const char* MobiDoc::GetHtmlData(size_t* lenOut) const
{
    if (lenOut != nullptr) *lenOut = m_text.size();
    return m_text.c_str();
}

// With a first image record of 50 and a cover record of 53 the result is m_images[3]. This works
// because LoadImages keeps an entry for skipped records too; a skipped one has no data and gives
// null here.
const MobiImage* MobiDoc::GetCoverImage() const
{
    if (coverImageRec < imageFirstRec || coverImageRec == 0) return nullptr;
    size_t i = coverImageRec - imageFirstRec;
    if (i >= m_images.size() || m_images[i].data == nullptr) return nullptr;
    return &m_images[i];
}

// The first property of that kind wins where the book has several. The result is a new string for
// the caller; an empty property gives "", a missing one null. Properties are stored in the book's
// encoding and converted only here.
char* MobiDoc::GetPropertyUtf8(int prop) const
{
    for (const MobiProp& p : m_props) {
        if (p.prop != prop) continue;
        if (p.text.empty()) return str::Dup("");
        HeapPtr<WCHAR> wide(
            str::ToWide(p.text.data(), textEncoding, static_cast<int>(p.text.size())));
        return wide != nullptr ? str::ToUtf8(wide.get()) : nullptr;
    }
    return nullptr;
}

// Reads record 0: the 16-byte text header, then, where there is more, the MOBI header. Needs
// docType to be set, and must run before the images and the text are read.
bool MobiDoc::ParseHeader()
{
    size_t size = 0;
    const auto* rec0 = reinterpret_cast<const uint8_t*>(m_pdb->GetRecord(0, &size));
    if (rec0 == nullptr || size < kTextHeaderSize) return false;
    compression = Be16(rec0);
    if (compression != kCompressionNone && compression != kCompressionPalmDoc &&
        compression != kCompressionHuffCdic)
        return false;
    if (docType == PdbDocType::Mobipocket && Be16(rec0 + 14) != 0) return false;
    textLength = Be32(rec0 + 4);
    textRecordCount = Be16(rec0 + 8);
    // Record 0 is the header, so the text can fill at most the remaining records; a count that
    // includes the header is lowered by one.
    if (textRecordCount == m_pdb->GetRecordCount()) --textRecordCount;
    // A record of just the text header is complete for the other two types, but a Mobipocket book
    // must have a MOBI header.
    if (size == kTextHeaderSize) return docType != PdbDocType::Mobipocket;

    const uint8_t* mobi = rec0 + kTextHeaderSize;
    if (size < kMinMobiRecord0 || std::memcmp(mobi, "MOBI", 4) != 0) return false;
    uint32_t headerLen = Be32(mobi + 4);
    // With this bound, a field that lies within headerLen also lies within the record.
    if (headerLen > size - kTextHeaderSize) return false;
    if (headerLen >= kMinHeaderWithDrm && Be32(mobi + kMobiDrmOffset) != kNoDrm) return false;
    textEncoding = Be32(mobi + kMobiEncoding);
    uint32_t firstImage = Be32(mobi + kMobiFirstImage);
    // An index past the last record leaves the book without images and does not fail it.
    if (firstImage < m_pdb->GetRecordCount()) {
        imageFirstRec = firstImage;
        imagesCount = firstImage == 0 ? 0 : m_pdb->GetRecordCount() - firstImage;
    }
    if (headerLen >= kMinHeaderWithExtraFlags) {
        uint16_t flags = Be16(mobi + kMobiExtraFlags);
        multibyte = (flags & 1) != 0;
        // Bit 0 stands for the multibyte tail, and each other bit set means one trailing entry:
        // flags of 7 give multibyte and two entries.
        trailersCount = std::popcount(static_cast<unsigned>(flags & 0xFFFE));
    }
    if (compression == kCompressionHuffCdic) {
        uint32_t huffRec = Be32(mobi + kMobiFirstHuff);
        uint32_t huffCount = Be32(mobi + kMobiHuffCount);
        size_t huffSize = 0;
        const char* huff = m_pdb->GetRecord(huffRec, &huffSize);
        if (huff == nullptr) return false;
        m_huff = std::make_unique<HuffCdicDecoder>();
        if (!m_huff->SetHuffData(reinterpret_cast<const uint8_t*>(huff), huffSize)) return false;
        // A count of 0 wraps here, but the next line refuses it before the value is used. The
        // count includes the HUFF record itself, and the CDIC records follow it directly.
        uint32_t cdicCount = huffCount - 1;
        if (huffCount == 0 || cdicCount == 0 || cdicCount > HuffCdicDecoder::kMaxCdicRecords)
            return false;
        for (uint32_t i = 1; i <= cdicCount; ++i) {
            size_t cdicSize = 0;
            const char* cdic = m_pdb->GetRecord(size_t{huffRec} + i, &cdicSize);
            if (cdic == nullptr || cdicSize > UINT32_MAX ||
                !m_huff->AddCdicData(reinterpret_cast<const uint8_t*>(cdic), cdicSize))
                return false;
        }
    }
    // Must come after the image fields, since the cover is stored relative to imageFirstRec.
    // Damaged properties do not fail the book.
    if ((Be32(mobi + kMobiExthFlags) & kExthFlag) != 0)
        ReadExth(mobi + headerLen, size - kTextHeaderSize - headerLen);
    return true;
}

void MobiDoc::ReadExth(const uint8_t* data, size_t len)
{
    if (len < 12 || std::memcmp(data, "EXTH", 4) != 0 || Be32(data + 4) > len) return;
    uint32_t count = Be32(data + 8);
    size_t pos = 12;
    for (uint32_t i = 0; i < count; ++i) {
        if (len - pos < 8) break;
        uint32_t type = Be32(data + pos);
        uint32_t recLen = Be32(data + pos + 4);
        // The length includes the 8 bytes of type and length, so a smaller one is invalid and 0
        // would repeat the same record. The upper bound keeps pos within len, so len - pos cannot
        // wrap.
        if (recLen < 8 || recLen > len - pos) break;
        const uint8_t* value = data + pos + 8;
        for (const ExthProp& p : kExthProps)
            if (p.type == type)
                m_props.push_back(
                    {p.prop, std::string(reinterpret_cast<const char*>(value), recLen - 8)});
        // A length of 12 means a value of exactly 4 bytes, which Be32 needs. The sum is not
        // checked here; GetCoverImage refuses one outside the image list.
        if (type == kExthCover && recLen == 12 && imageFirstRec != 0)
            coverImageRec = imageFirstRec + Be32(value);
        pos += recLen;
    }
}

// Keeps one entry per record, with the reason in skipped when it is no image, so that an index in
// m_images stays the distance from imageFirstRec. The end marker stops the list early.
void MobiDoc::LoadImages()
{
    for (size_t i = 0; i < imagesCount; ++i) {
        size_t size = 0;
        const char* rec = m_pdb->GetRecord(imageFirstRec + i, &size);
        MobiImage img{nullptr, 0, nullptr};
        if (rec != nullptr && size == sizeof kImagesEnd &&
            std::memcmp(rec, kImagesEnd, sizeof kImagesEnd) == 0)
            break;
        if (rec == nullptr) {
            img.skipped = "missing";
        } else if (size == 0) {
            img.skipped = "empty";
        } else {
            for (const char* sig : kNonImageRecords)
                if (size >= 4 && std::memcmp(rec, sig, 4) == 0) img.skipped = sig;
            if (img.skipped == nullptr && GetImageFileExt(rec, size) == nullptr)
                img.skipped = "unknown";
        }
        if (img.skipped == nullptr) {
            // Borrowed from the database's bytes, not copied.
            img.data = rec;
            img.len = size;
        }
        m_images.push_back(img);
    }
}

// Bytes 1 to 8 announce that many plain bytes; 0 and 9 to 0x7F stand for themselves; 0x80 to 0xBF
// start a two-byte back reference; from 0xC0 on, a byte is a blank plus a character, so 0xE1 gives
// " a".
bool MobiDoc::DecodePalmDoc(const uint8_t* data, size_t len)
{
    for (size_t i = 0; i < len;) {
        // One step adds at most 10 bytes, so the text can pass the limit only slightly before this
        // check or the one at the end fails the record.
        if (m_text.size() >= kMaxTextSize) return false;
        uint8_t c = data[i++];
        if (c >= 1 && c <= 8) {
            if (c > len - i) return false;
            m_text.append(reinterpret_cast<const char*>(data + i), c);
            i += c;
        } else if (c < 0x80) {
            m_text += static_cast<char>(c);
        } else if (c < 0xC0) {
            if (i >= len) return false;
            unsigned value = static_cast<unsigned>(c) << 8 | data[i++];
            // The bytes 0x80 0x2B give distance 5 and count 3 + 3 = 6. The distance is checked
            // against all the text so far, so it may reach into earlier records.
            size_t distance = (value >> 3) & 0x7FF;
            size_t count = (value & 7) + 3;
            if (distance == 0 || distance > m_text.size()) return false;
            // Copied byte by byte because the source may overlap what is being written: distance 1
            // repeats the last character count times.
            for (size_t k = 0; k < count; ++k)
                m_text += m_text[m_text.size() - distance];
        } else {
            m_text += ' ';
            m_text += static_cast<char>(c ^ 0x80);
        }
    }
    return m_text.size() <= kMaxTextSize;
}

bool MobiDoc::DecodeTextRecord(size_t index)
{
    size_t size = 0;
    const auto* rec = reinterpret_cast<const uint8_t*>(m_pdb->GetRecord(index, &size));
    if (rec == nullptr) return false;
    // Trailing entries are cut from the end one after another, before the multibyte tail, which
    // lies in front of them.
    for (int t = 0; t < trailersCount; ++t) {
        if (size < 4) return false;
        size_t entry = 0;
        // An entry ends with its own size, 7 bits per byte, and the byte with the high bit set is
        // the first. Final bytes 0x81 0x05 give 1 * 128 + 5 = 133. The reset drops bytes that
        // belong to the entry's content.
        for (size_t k = size - 4; k < size; ++k) {
            if ((rec[k] & 0x80) != 0) entry = 0;
            entry = entry << 7 | (rec[k] & 0x7F);
        }
        if (entry > size) return false;
        size -= entry;
    }
    if (multibyte) {
        if (size == 0) return false;
        // The low two bits of the last byte count the extra bytes, and that byte comes on top: a
        // value of 2 removes 3 bytes.
        size_t extra = (rec[size - 1] & 3) + 1;
        if (extra > size) return false;
        size -= extra;
    }
    if (size == 0) return false;
    switch (compression) {
    case kCompressionNone:
        // Each decoder succeeds only with m_text within the limit, so this subtraction does not
        // wrap.
        if (size > kMaxTextSize - m_text.size()) return false;
        m_text.append(reinterpret_cast<const char*>(rec), size);
        return true;
    case kCompressionPalmDoc: return DecodePalmDoc(rec, size);
    case kCompressionHuffCdic:
        return m_huff != nullptr && m_huff->Decode(rec, size, m_text, kMaxTextSize);
    default: return false;
    }
}

bool MobiDoc::Load()
{
    if (m_pdb->GetRecordCount() == 0) return false;
    const char* type = m_pdb->GetDbType();
    if (std::strcmp(type, "BOOKMOBI") == 0)
        docType = PdbDocType::Mobipocket;
    else if (std::strcmp(type, "TEXtREAd") == 0)
        docType = PdbDocType::PalmDoc;
    else if (std::strcmp(type, "TEXtTlDc") == 0)
        docType = PdbDocType::TealDoc;
    else
        return false;
    if (!ParseHeader()) return false;
    LoadImages();
    // The header's length is a claim: reserve no more than the file could decode to.
    size_t fileSize = 0;
    for (size_t i = 0; i < m_pdb->GetRecordCount(); ++i) {
        size_t n = 0;
        m_pdb->GetRecord(i, &n);
        fileSize += n;
    }
    // This only saves reallocations; the limits on the text are kept by the decoders.
    m_text.reserve(std::min<size_t>({textLength, kMaxTextSize, fileSize * 8}));
    for (size_t i = 1; i <= textRecordCount; ++i)
        if (!DecodeTextRecord(i)) return false;
    // Must precede the conversion, which gets the text without a length and would stop at the
    // first zero byte.
    std::replace(m_text.begin(), m_text.end(), '\0', ' ');
    if (textEncoding != CP_UTF8 && !m_text.empty()) {
        HeapPtr<char> utf8(str::ToUtf8(m_text.c_str(), textEncoding));
        // If the conversion fails, the text stays in its own encoding and the book still loads.
        if (utf8 != nullptr) m_text = utf8.get();
    }
    return true;
}
