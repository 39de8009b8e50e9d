// The SignedData readers on arbitrary octets: no crash, the memory and the file reader agree on
// what they hand out, the file reader leaves the stream where it found it, and an SM2Q1-sized
// input decodes or fails cleanly.
#include "fuzz/codec/FuzzAsn1Support.h"
#include "sdk/codec/PKCS7SignedDataOperations.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

using namespace fuzzasn1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20)) return 0;
    BYTE *pCert = nullptr, *pSig = nullptr, *pContent = nullptr;
    int nCert = 0, nSig = 0, nContent = 0;
    const ErrorCode code = ParsePKCS7Signature(data, static_cast<int>(size), &pCert, &nCert, &pSig,
                                               &nSig, &pContent, &nContent);
    std::unique_ptr<BYTE[]> cert(pCert), sig(pSig), content(pContent);
    Check(code != VELM_OK || pSig != nullptr, "a signature on success");
    Check(code == VELM_OK || (pCert == nullptr && pSig == nullptr && pContent == nullptr),
          "output only on success");

    FILE* fp = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (fp == nullptr) return 0;
    fseek(fp, 1, SEEK_SET);
    BYTE *pFileCert = nullptr, *pFileSig = nullptr;
    int nFileCert = 0, nFileSig = 0, nDigest = 0, nEncryption = 0;
    ULONGLONG ullOffset = 0;
    DWORD nLength = 0;
    char *pszDigest = nullptr, *pszEncryption = nullptr;
    const ErrorCode codeFile = ParsePKCS7AttachedSignatureFile(
        fp, &pFileCert, &nFileCert, &pFileSig, &nFileSig, &ullOffset, &nLength, &pszDigest,
        &nDigest, &pszEncryption, &nEncryption);
    std::unique_ptr<BYTE[]> fileCert(pFileCert), fileSig(pFileSig);
    std::unique_ptr<char[]> digest(pszDigest), encryption(pszEncryption);
    Check(ftell(fp) == 1, "stream position restored");
    fclose(fp);
    if (codeFile == VELM_OK) {
        Check(code == VELM_OK && pContent != nullptr, "file reader accepts only attached data");
        Check(nFileSig == nSig && std::memcmp(pFileSig, pSig, nSig) == 0, "same signature");
        Check(nFileCert == nCert && (nCert == 0 || std::memcmp(pFileCert, pCert, nCert) == 0),
              "same certificate");
        Check(ullOffset + nLength <= size && nLength == static_cast<DWORD>(nContent) &&
                  std::memcmp(data + ullOffset, pContent, nLength) == 0,
              "content where the file reader says");
    }

    if (size >= 66 && size <= 72) {
        BYTE* pRaw = nullptr;
        int nRaw = 0;
        const ErrorCode codeQ1 = Decode_SM2Q1(data, static_cast<int>(size), &pRaw, &nRaw);
        std::unique_ptr<BYTE[]> raw(pRaw);
        Check((codeQ1 == VELM_OK) == (pRaw != nullptr && nRaw == SM2_RAW_RS_SIZE), "raw size");
    }
    return 0;
}
