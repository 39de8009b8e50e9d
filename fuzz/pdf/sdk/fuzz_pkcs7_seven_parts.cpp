// Signed data taken apart into its seven parts on arbitrary octets: no crash, output only on
// success, the same certificate, signature and content as the three-part form, attribute blocks
// that are [0] and [1] elements, and non-empty algorithm texts.
#include "fuzz/codec/FuzzAsn1Support.h"
#include "sdk/codec/PKCS7SignedDataOperations.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

using namespace fuzzasn1;

namespace {

// Lengths are compared first, so memcmp reads n octets that both sides claim to hold. Two parts of
// length 0 count as equal whatever their pointers are, so a null part matches an empty one. A null
// pointer with a non-zero length never matches.
bool Same(const BYTE* p, int n, const BYTE* q, int m)
{
    return n == m && (n == 0 || (p != nullptr && q != nullptr && std::memcmp(p, q, n) == 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The cap of 1,048,576 octets also keeps the casts of size to int lossless.
    if (size == 0 || size > (1u << 20)) return 0;
    BYTE *pCert = nullptr, *pSig = nullptr, *pContent = nullptr, *pSigned = nullptr,
         *pUnsigned = nullptr;
    char *pszDigest = nullptr, *pszEncryption = nullptr;
    int nCert = 0, nSig = 0, nContent = 0, nDigest = 0, nEncryption = 0, nSigned = 0, nUnsigned = 0;
    const ErrorCode code =
        ParsePKCS7Signature(data, static_cast<int>(size), &pCert, &nCert, &pSig, &nSig, &pContent,
                            &nContent, &pszDigest, &nDigest, &pszEncryption, &nEncryption, &pSigned,
                            &nSigned, &pUnsigned, &nUnsigned);
    // Ownership is taken before the first check, so the early return frees whatever was handed
    // out. The raw pointers stay usable below because the owners live to the end of the function.
    std::unique_ptr<BYTE[]> cert(pCert), sig(pSig), content(pContent), signedAttrs(pSigned),
        unsignedAttrs(pUnsigned);
    std::unique_ptr<char[]> digest(pszDigest), encryption(pszEncryption);
    if (code != VELM_OK) {
        Check(!pCert && !pSig && !pContent && !pSigned && !pUnsigned && !pszDigest &&
                  !pszEncryption,
              "output only on success");
        return 0;
    }
    Check(pSig != nullptr && nSig > 0, "a signature on success");
    // The reported length leaves out the terminator, and equality with strlen also rules out a
    // zero inside the text: a text of five characters must report 5, not 6.
    Check(pszDigest != nullptr && nDigest > 0 && std::strlen(pszDigest) == size_t(nDigest),
          "digest algorithm text");
    Check(pszEncryption != nullptr && nEncryption > 0 &&
              std::strlen(pszEncryption) == size_t(nEncryption),
          "signature algorithm text");
    // 0xA0 is the context-specific, constructed tag 0. Two octets, tag and length, are the least
    // an element can have, as in A0 00. Null is accepted because the attributes are optional.
    Check(pSigned == nullptr || (nSigned >= 2 && pSigned[0] == 0xA0), "[0] signed attributes");
    Check(pUnsigned == nullptr || (nUnsigned >= 2 && pUnsigned[0] == 0xA1),
          "[1] unsigned attributes");

    // The same input goes through the shorter overload into separate buffers. This is reached only
    // after the longer form succeeded, so agreement is tested in that direction alone.
    BYTE *pCert3 = nullptr, *pSig3 = nullptr, *pContent3 = nullptr;
    int nCert3 = 0, nSig3 = 0, nContent3 = 0;
    const ErrorCode code3 = ParsePKCS7Signature(data, static_cast<int>(size), &pCert3, &nCert3,
                                                &pSig3, &nSig3, &pContent3, &nContent3);
    std::unique_ptr<BYTE[]> cert3(pCert3), sig3(pSig3), content3(pContent3);
    Check(code3 == VELM_OK, "the three-part form agrees");
    Check(Same(pCert, nCert, pCert3, nCert3) && Same(pSig, nSig, pSig3, nSig3) &&
              Same(pContent, nContent, pContent3, nContent3),
          "same parts");
    return 0;
}
