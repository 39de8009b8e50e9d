// A time-stamping authority's response on arbitrary octets: no crash, a token only on success,
// and the token handed out is a whole element of the input that the token reader can take.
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
    BYTE* pbyToken = nullptr;
    int nToken = 0;
    const ErrorCode code = Decode_TimeStampResp(data, static_cast<int>(size), &pbyToken, &nToken);
    std::unique_ptr<BYTE[]> token(pbyToken);
    Check((code == VELM_OK) == (pbyToken != nullptr), "a token exactly on success");
    Check(Decode_TimeStampResp(data, static_cast<int>(size), nullptr, nullptr) == code,
          "the check alone gives the same verdict");
    if (code != VELM_OK) return 0;
    Check(nToken > 0 && static_cast<size_t>(nToken) <= size, "token inside the response");
    bool fFound = false;
    for (size_t i = 0; i + static_cast<size_t>(nToken) <= size && !fFound; ++i)
        fFound = std::memcmp(data + i, pbyToken, static_cast<size_t>(nToken)) == 0;
    Check(fFound, "token copied from the response");
    BYTE* pbyInfo = nullptr;
    int nInfo = 0;
    const ErrorCode codeToken = Decode_TimeStampToken(pbyToken, nToken, &pbyInfo, &nInfo);
    std::unique_ptr<BYTE[]> info(pbyInfo);
    Check((codeToken == VELM_OK) == (pbyInfo != nullptr), "TSTInfo exactly on success");
    return 0;
}
