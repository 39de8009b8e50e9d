// The attribute reader on arbitrary octets, for the messageDigest and the time-stamp token
// types: no crash, a value exactly on success and inside the block, and no other code.
#include "fuzz/codec/FuzzAsn1Support.h"
#include "pdf/sdk/PKCS7Signature.h"
#include "pdf/sdk/PKCS7Verify.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

using namespace fuzzasn1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20)) return 0;
    for (const char* pszType : {MESSAGE_DIGEST_ATTRIBUTE_OID, TIMESTAMP_TOKEN_ATTRIBUTE_OID}) {
        BYTE* pbyValue = nullptr;
        int nValue = 0;
        const ErrorCode code = ParseSignedUnsignedAttributes(data, static_cast<int>(size), pszType,
                                                             &pbyValue, &nValue);
        std::unique_ptr<BYTE[]> value(pbyValue);
        Check((code == VELM_OK) == (pbyValue != nullptr), "a value exactly on success");
        Check(code == VELM_OK || code == VELM_E_ASN1_DECODE_FAILED, "codes of the reader");
        if (code == VELM_OK) Check(nValue > 0 && size_t(nValue) < size, "value inside the block");
    }
    return 0;
}
