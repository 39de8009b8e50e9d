// The HUFF/CDIC record decoder: a HUFF record, up to four CDIC records and the record to expand,
// cut from the input by 16-bit lengths. The record headers are made valid, so that the tables
// and the dictionaries themselves are what varies.
#include "fuzz/pdf/base/FuzzCheck.h"
#include "pdf/ebook/MobiDoc.h"

#include <algorithm>
#include <string>

using namespace fuzzbase;

namespace {

constexpr size_t kHuffSize = 1304;
constexpr size_t kMaxOut = 1 << 20;

void PutBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kHuffSize + 1) return 0;
    std::vector<uint8_t> huff(data, data + kHuffSize);
    std::memcpy(huff.data(), "HUFF", 4);
    PutBe32(huff.data() + 4, 24);
    PutBe32(huff.data() + 8, 24);
    PutBe32(huff.data() + 12, 1048);
    HuffCdicDecoder decoder;
    Check(decoder.SetHuffData(huff.data(), huff.size()), "a valid HUFF record is taken");
    size_t pos = kHuffSize;
    size_t cdics = data[pos++] % 4 + 1;
    std::vector<std::vector<uint8_t>> dicts;
    for (size_t i = 0; i < cdics && size - pos >= 2; ++i) {
        size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        len = std::min(len, size - pos);
        std::vector<uint8_t> cdic(data + pos, data + pos + len);
        pos += len;
        if (cdic.size() >= 16) {
            std::memcpy(cdic.data(), "CDIC", 4);
            PutBe32(cdic.data() + 4, 16);
        }
        dicts.push_back(std::move(cdic));
    }
    for (const auto& cdic : dicts)
        if (!decoder.AddCdicData(cdic.data(), cdic.size())) return 0;
    std::vector<uint8_t> record(data + pos, data + size);
    std::string out;
    decoder.Decode(record.data(), record.size(), out, kMaxOut);
    Check(out.size() <= kMaxOut, "output within the cap");
    return 0;
}
