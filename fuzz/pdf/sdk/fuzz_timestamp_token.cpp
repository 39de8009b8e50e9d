// A time-stamp token on arbitrary octets: no crash, the TSTInfo only on success and inside the
// token, and the outer check never stricter than the whole one.
#include "fuzz/codec/FuzzAsn1Support.h"
#include "pdf/sdk/TimeStamp.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

using namespace fuzzasn1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20)) return 0;
    BYTE* pbyInfo = nullptr;
    int nInfo = 0;
    const ErrorCode code = Decode_TimeStampToken(data, static_cast<int>(size), &pbyInfo, &nInfo);
    std::unique_ptr<BYTE[]> info(pbyInfo);
    Check((code == VELM_OK) == (pbyInfo != nullptr), "TSTInfo exactly on success");
    const ErrorCode codeOuter =
        Decode_TimeStampToken(data, static_cast<int>(size), nullptr, nullptr);
    Check(code != VELM_OK || codeOuter == VELM_OK, "outer check passes whatever passes whole");
    if (code == VELM_OK) {
        Check(nInfo >= 0 && static_cast<size_t>(nInfo) < size, "TSTInfo inside the token");
        bool fFound = nInfo == 0;
        for (size_t i = 0; i + static_cast<size_t>(nInfo) <= size && !fFound; ++i)
            fFound = std::memcmp(data + i, pbyInfo, static_cast<size_t>(nInfo)) == 0;
        Check(fFound, "TSTInfo copied from the token");
    }
    return 0;
}
