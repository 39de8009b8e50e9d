/*
 * Signs a hash, or the digest of given data, with a key on a smart key and returns the raw
 * signature octets. The two data functions compute the digest in software and pass it to the
 * matching hash function, which does the work on the device. Both hash functions keep one order:
 * entry table, needed function, the certificate's key usage, container, signature. CContainerScope
 * keeps the container open for just one call, and ByteArray owners free the buffers on early
 * returns.
 */
#include "pdf/sdk/SKFSign.h"

#include "pdf/sdk/PKCS7Verify.h"
#include "sdk/codec/CertificateOperations.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/DataSigning.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/PKCS7SignedDataOperations.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>

namespace {

// r and s are 256-bit numbers, so each takes 32 octets and the pair fills SM2_RAW_RS_SIZE.
constexpr int kSM2HalfSize = 32;

// The DER prefixes of the DigestInfo of each hash (RFC 8017, section 9.2, note 1).
struct DigestInfoRow {
    int nHashNID;
    int nHashSize;
    BYTE abyPrefix[19];
    // The octets of abyPrefix in use. The array has room for the longest prefix, 19; SHA-1 uses
    // 15, and the zero filling behind them must not get into the signed DigestInfo.
    int nPrefixSize;
};
constexpr DigestInfoRow kDigestInfos[] = {
    {NID_md5,
     16,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05,
      0x00, 0x04, 0x10},
     18},
    {NID_sha1,
     20,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14},
     15},
    {NID_sha256,
     32,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
      0x05, 0x00, 0x04, 0x20},
     19},
    {NID_sha384,
     48,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
      0x05, 0x00, 0x04, 0x30},
     19},
    {NID_sha512,
     64,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
      0x05, 0x00, 0x04, 0x40},
     19},
};

// The certificate record down to its entry table; null when a link is missing.
const SKFEntryPoints* CertEntryPoints(const SKFCert* pstCert)
{
    if (pstCert == nullptr || pstCert->pstDevice == nullptr ||
        pstCert->pstDevice->pstSKFModule == nullptr)
        return nullptr;
    return pstCert->pstDevice->pstSKFModule->pstEntryPoints;
}

// Has the certificate tested for the digitalSignature key usage. pstCert must not be null; the
// callers have been through CertEntryPoints first.
ErrorCode CheckSigningCertificate(const SKFCert* pstCert)
{
    // The size is narrowed to int below, and a larger value would not survive the cast.
    if (pstCert->ulCertDataSize > INT_MAX) return CODEC_E_FAILED;
    ErrorCode nResult = CheckCertKeyUsage(
        pstCert->pbyCertData, static_cast<int>(pstCert->ulCertDataSize), KU_DIGITAL_SIGNATURE);
    if (nResult != VELM_OK) TRACE_FAIL_A("CheckCertKeyUsage", nResult, "no digitalSignature");
    return nResult;
}

// Closes the container of one signing call on every path.
class CContainerScope {
public:
    CContainerScope() = default;
    // SkCloseContainer accepts a null record, so a scope whose Open failed or never ran closes
    // nothing.
    ~CContainerScope() { SkCloseContainer(&m_pstContainer); }
    CContainerScope(const CContainerScope&) = delete;
    CContainerScope& operator=(const CContainerScope&) = delete;
    // To be called once per scope: m_pstContainer is overwritten with the new record, and an
    // earlier one would not be closed.
    ErrorCode Open(const SKFCert* pstCert, const char* pszPIN)
    {
        ErrorCode nResult = SkOpenContainer(pstCert->pstDevice, pstCert->pszAppName,
                                            pstCert->pszContainerName, pszPIN, &m_pstContainer);
        if (nResult != VELM_OK) TRACE_FAIL_A("SkOpenContainer", nResult, "container not opened");
        return nResult;
    }
    // May be called only after Open has returned VELM_OK; until then m_pstContainer is null.
    HCONTAINER Handle() const { return m_pstContainer->hContainer; }

private:
    SKFContainer* m_pstContainer = nullptr;
};

// Takes the signature over. If either out pointer is null, neither is written and the buffer is
// freed on return, while the signing call still reports success.
void HandOut(ByteArray signature, int nSize, BYTE** ppbySignature, int* pnSignatureSize)
{
    if (ppbySignature == nullptr || pnSignatureSize == nullptr) return;
    *ppbySignature = signature.release();
    *pnSignatureSize = nSize;
}

} // namespace

ErrorCode SkSignHash_SM2(const SKFCert* pstCert, const char* pszPIN, const BYTE* pbyHash,
                         int nHashSize, BYTE** ppbySignature, int* pnSignatureSize)
{
    TraceHelperA th("SkSignHash_SM2");
    const SKFEntryPoints* pEntries = CertEntryPoints(pstCert);
    if (pEntries == nullptr || pbyHash == nullptr || nHashSize <= 0) {
        TRACE_FAIL_A("Check Parameter(Cert)", CODEC_E_INVALID_PARAMETER, "no certificate record");
        return CODEC_E_INVALID_PARAMETER;
    }
    if (pEntries->SKF_ECCSignData == nullptr) {
        TRACE_FAIL_A("Check Parameter(function)", VELM_E_SKF_FUNCTION_MISSING, "SKF_ECCSignData");
        return VELM_E_SKF_FUNCTION_MISSING;
    }
    // Comes before the container is opened, so an unsuitable certificate costs no PIN entry on the
    // device.
    ErrorCode nResult = CheckSigningCertificate(pstCert);
    if (nResult != VELM_OK) return nResult;
    // Declared ahead of the buffers below; every return from here on closes the container, and
    // with it the application.
    CContainerScope container;
    nResult = container.Open(pstCert, pszPIN);
    if (nResult != VELM_OK) return nResult;

    ECCSIGNATUREBLOB blob = {};
    ByteArray hash = NewByteArray(static_cast<size_t>(nHashSize));
    if (!hash) {
        TRACE_FAIL_A("New memory", CODEC_E_FAILED, "hash copy");
        return CODEC_E_FAILED;
    }
    // The library gets a writable copy, so the caller's const hash is never handed to it.
    std::memcpy(hash.get(), pbyHash, static_cast<size_t>(nHashSize));
    ULONG rv = pEntries->SKF_ECCSignData(container.Handle(), hash.get(),
                                         static_cast<ULONG>(nHashSize), &blob);
    if (rv != SAR_OK) {
        TRACE_FAIL_A("SKF_ECCSignData", ConvertSKFError(rv), "signing failed");
        return ConvertSKFError(rv);
    }
    ByteArray signature = NewByteArray(SM2_RAW_RS_SIZE);
    if (!signature) {
        TRACE_FAIL_A("New memory", CODEC_E_FAILED, "signature");
        return CODEC_E_FAILED;
    }
    // The 256-bit values stand right-aligned in their 512-bit fields.
    std::memcpy(signature.get(), blob.r + sizeof(blob.r) - kSM2HalfSize, kSM2HalfSize);
    // The fields are 64 octets, so each copy starts at 64 - 32 = 32. Octets 32 to 63 of blob.r
    // become 0 to 31 of the signature, and those of blob.s become 32 to 63.
    std::memcpy(signature.get() + kSM2HalfSize, blob.s + sizeof(blob.s) - kSM2HalfSize,
                kSM2HalfSize);
    HandOut(std::move(signature), SM2_RAW_RS_SIZE, ppbySignature, pnSignatureSize);
    return VELM_OK;
}

ErrorCode SKSignHash_RSA(const SKFCert* pstCert, const char* pszPIN, const BYTE* pbyHash,
                         int nHashSize, int nHashNID, BYTE** ppbySignature, int* pnSignatureSize)
{
    TraceHelperA th("SKSignHash_RSA");
    const SKFEntryPoints* pEntries = CertEntryPoints(pstCert);
    // nHashSize is not tested here, because the table row below admits only the exact size of the
    // algorithm.
    if (pEntries == nullptr || pbyHash == nullptr) {
        TRACE_FAIL_A("Check Parameter(Cert)", CODEC_E_INVALID_PARAMETER, "no certificate record");
        return CODEC_E_INVALID_PARAMETER;
    }
    if (pEntries->SKF_RSASignData == nullptr) {
        TRACE_FAIL_A("Check Parameter(function)", VELM_E_SKF_FUNCTION_MISSING, "SKF_RSASignData");
        return VELM_E_SKF_FUNCTION_MISSING;
    }
    ErrorCode nResult = CheckSigningCertificate(pstCert);
    if (nResult != VELM_OK) return nResult;
    const DigestInfoRow* pRow =
        std::find_if(std::begin(kDigestInfos), std::end(kDigestInfos),
                     [nHashNID](const DigestInfoRow& row) { return row.nHashNID == nHashNID; });
    // Besides matching hash and algorithm, this keeps the copies below in bounds: a size that
    // passes is one of the table's, at most 64. SHA-256 with 20 octets is refused.
    if (pRow == std::end(kDigestInfos) || pRow->nHashSize != nHashSize) {
        TRACE_FAIL_A("Check Parameter(Hash)", CODEC_E_INVALID_PARAMETER, "hash NID or size");
        return CODEC_E_INVALID_PARAMETER;
    }
    // Room for the longest prefix and the longest digest, 19 + 64 = 83 octets, which SHA-512 fills
    // exactly. SHA-256 uses 19 + 32 = 51 and SHA-1 15 + 20 = 35, so the length is passed on
    // separately.
    BYTE abyDigestInfo[sizeof(pRow->abyPrefix) + EVP_MAX_MD_SIZE];
    std::memcpy(abyDigestInfo, pRow->abyPrefix, static_cast<size_t>(pRow->nPrefixSize));
    std::memcpy(abyDigestInfo + pRow->nPrefixSize, pbyHash, static_cast<size_t>(nHashSize));
    const ULONG ulDigestInfo = static_cast<ULONG>(pRow->nPrefixSize + nHashSize);

    // Opened only after the DigestInfo is complete, so a wrong hash argument never reaches the
    // device.
    CContainerScope container;
    nResult = container.Open(pstCert, pszPIN);
    if (nResult != VELM_OK) return nResult;
    ULONG ulSignature = 0;
    // Without a buffer the call only reports the size needed. The second call must get the same
    // DigestInfo.
    ULONG rv = pEntries->SKF_RSASignData(container.Handle(), abyDigestInfo, ulDigestInfo, nullptr,
                                         &ulSignature);
    // A size of 0 leaves nothing to allocate, and one above INT_MAX would not fit the int handed
    // to the caller. The library's own code takes precedence when there is one.
    if (rv != SAR_OK || ulSignature == 0 || ulSignature > INT_MAX) {
        nResult = rv != SAR_OK ? ConvertSKFError(rv) : CODEC_E_FAILED;
        TRACE_FAIL_A("SKF_RSASignData(BufSize)", nResult, "no signature size");
        return nResult;
    }
    ByteArray signature = NewByteArray(ulSignature);
    if (!signature) {
        TRACE_FAIL_A("New memory", CODEC_E_FAILED, "signature");
        return CODEC_E_FAILED;
    }
    // ulSignature goes in as the size of the buffer and may come back changed; the value after
    // this call is the one handed out.
    rv = pEntries->SKF_RSASignData(container.Handle(), abyDigestInfo, ulDigestInfo, signature.get(),
                                   &ulSignature);
    if (rv != SAR_OK) {
        TRACE_FAIL_A("SKF_RSASignData(Buf)", ConvertSKFError(rv), "signing failed");
        return ConvertSKFError(rv);
    }
    HandOut(std::move(signature), static_cast<int>(ulSignature), ppbySignature, pnSignatureSize);
    return VELM_OK;
}

ErrorCode SkSignPKCS1_SM2(const SKFCert* pstCert, const char* pszPIN, const BYTE* pbyData,
                          int nDataSize, const BYTE* pbyUserID, int nUserIDSize,
                          BYTE** ppbySignature, int* pnSignatureSize)
{
    TraceHelperA th("SkSignPKCS1_SM2");
    (void)pbyUserID;
    (void)nUserIDSize;
    // Only what this function itself needs is tested here. The device and its entry table are
    // checked in SkSignHash_SM2, after the digest has been made.
    if (pstCert == nullptr || pstCert->ulCertDataSize > INT_MAX) {
        TRACE_FAIL_A("Check Parameter(Cert)", CODEC_E_INVALID_PARAMETER, "no certificate record");
        return CODEC_E_INVALID_PARAMETER;
    }
    BYTE *pbyX = nullptr, *pbyY = nullptr;
    int nX = 0, nY = 0;
    // The SM2 digest covers the signer's public key as well as the data, so the key's coordinates
    // are taken from the certificate first.
    ErrorCode nResult = GetPublicKeyXYFromSM2Cert(
        pstCert->pbyCertData, static_cast<int>(pstCert->ulCertDataSize), &pbyX, &nX, &pbyY, &nY);
    // Owned before the result is looked at, so that a buffer is freed on the failure path too.
    ByteArray x(pbyX), y(pbyY);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("GetPublicKeyXYFromSM2Cert", nResult, "no SM2 public key");
        return nResult;
    }
    BYTE abyDigest[SM2_DIGEST_SIZE];
    nResult = CalculateSM3Hash(x.get(), y.get(), pbyData, nDataSize, abyDigest);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("CalculateSM3Hash", nResult, "no digest");
        return nResult;
    }
    // The digest is final here: SkSignHash_SM2 signs it as it stands and adds no further hashing.
    return SkSignHash_SM2(pstCert, pszPIN, abyDigest, SM2_DIGEST_SIZE, ppbySignature,
                          pnSignatureSize);
}

ErrorCode SkSignPKCS1_RSA(const SKFCert* pstCert, const char* pszPIN, const BYTE* pbyData,
                          int nDataSize, int nHashNID, BYTE** ppbySignature, int* pnSignatureSize)
{
    TraceHelperA th("SkSignPKCS1_RSA");
    if (pstCert == nullptr) {
        TRACE_FAIL_A("Check Parameter(Cert)", CODEC_E_INVALID_PARAMETER, "no certificate record");
        return CODEC_E_INVALID_PARAMETER;
    }
    BYTE* pbyHash = nullptr;
    int nHash = 0;
    ErrorCode nResult = CalculateDataHash(pbyData, nDataSize, nHashNID, &pbyHash, &nHash);
    // Owned before the result is tested, for the same reason as the coordinates in
    // SkSignPKCS1_SM2.
    ByteArray hash(pbyHash);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("CalculateDataHash", nResult, "no digest");
        return nResult;
    }
    // The same NID goes to both steps, so the DigestInfo prefix fits the digest. An algorithm that
    // can be hashed but has no row in kDigestInfos is refused there.
    return SKSignHash_RSA(pstCert, pszPIN, hash.get(), nHash, nHashNID, ppbySignature,
                          pnSignatureSize);
}
