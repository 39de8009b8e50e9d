// Decode_SM2Cipher on arbitrary octets: no crash, and a raw ciphertext exactly when the DER holds
// four elements of acceptable sizes.
#include "fuzz/codec/FuzzAsn1Support.h"
#include "sdk/codec/CMSEnvelopeOperations.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

using namespace fuzzasn1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BYTE* pRaw = nullptr;
    int nRaw = 0;
    const ErrorCode code = Decode_SM2Cipher(data, static_cast<int>(size), &pRaw, &nRaw);
    std::unique_ptr<BYTE[]> raw(pRaw);
    Check(code == VELM_OK || code == -1 || code == VELM_E_ASN1_DECODE_FAILED, "result code");
    Check((code == VELM_OK) == (pRaw != nullptr), "output only on success");

    NodeEx* pNode = nullptr;
    const ErrorCode codeTree = DecodeASN1MemoryEx(data, static_cast<DWORD>(size), &pNode);
    std::unique_ptr<NodeEx> root(pNode);
    if (codeTree != VELM_OK) {
        Check(code == -1, "undecodable DER accepted");
        return 0;
    }
    const auto& e = root->vetNodes;
    const bool shape = e.size() == 4 && e[0]->nValueLength <= 33 && e[1]->nValueLength <= 33 &&
                       e[2]->nValueLength == 32;
    Check((code == VELM_OK) == shape, "shape check");
    if (code == VELM_OK) {
        Check(nRaw == static_cast<int>(96 + e[3]->nValueLength), "raw length");
        Check(std::memcmp(pRaw + nRaw - 32, data + e[2]->ullValueOffset, 32) == 0, "C3 last");
    }
    return 0;
}
