/*
 * Signs a document digest with the key behind a certificate handle and returns the raw signature
 * bytes. ReaderDefaultHandler_SignHashPKCS1 is the entry: it gets the PIN ready, picks the signer
 * by the handle's type and puts the PIN away again before it looks at the result. The registered
 * and unregistered certificate signers open a CryptoAPI provider and share SignWithProvider; the
 * other two sign with a key in memory or through the SKF functions. The sub-filter decides whether
 * the digest is signed as it stands or hashed once more first. Outputs are written only on
 * success, and the caller then owns a new[] array.
 */
#include "pdf/signing/HashSigning.h"

#include "pdf/sdk/SKFSign.h"
#include "pdf/signing/CertUtils.h"
#include "platform/crypt/CryptHandles.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/codec/DataSigning.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "sdk/codec/sm/SM2.h"

#include <cstring>
#include <memory>
#include <new>
#include <openssl/crypto.h>

namespace {

// SEC_E_CERT_UNKNOWN: the certificate's public key cannot be read.
constexpr ErrorCode kCertKeyUnreadable = ZELVANE_HR(0x80090327);
// Bytes in each of the two numbers, r and s, that make up an SM2 signature; the signature is r and
// then s, 64 bytes without any DER wrapping.
constexpr int kSM2HalfSize = 32;
constexpr int kSM2SignatureSize = 2 * kSM2HalfSize;
// Room for the signature of an RSA key of up to 4096 bits (or an SM2 key) at the first try.
constexpr DWORD kSignatureRoom = 512;

// The signature CryptSignHashW makes of the hash, big-endian.
ErrorCode SignWithProvider(LPCWSTR lpwszFunction, HCRYPTPROV hProv, DWORD dwKeySpec,
                           const char* pszPin, ALG_ID algHash, const BYTE* pbyHash, int nHashSize,
                           bool bHashTheDigest, BYTE** ppbySignature, int* pnSignatureSize)
{
    // The PIN must be set before CryptSignHashW, the first call here that uses the private key.
    // With a null PIN nothing is set, and unlocking the key is left to the provider.
    if (pszPin != nullptr &&
        !CryptSetProvParam(hProv, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(pszPin), 0)) {
        return TraceFailure(u"" __FILE_NAME__, __LINE__, lpwszFunction,
                            u"CryptSetProvParam(PP_SIGNATURE_PIN)", u"FALSE", LastErrorCode());
    }
    // The hash object lives in this function while the provider handle belongs to the caller, so
    // the hash is destroyed before the provider is released, the order CryptoAPI requires.
    CryptHashHandle hash;
    if (!CryptCreateHash(hProv, algHash, 0, 0, &hash.h)) {
        return TraceFailure(u"" __FILE_NAME__, __LINE__, lpwszFunction, u"CryptCreateHash",
                            u"FALSE", LastErrorCode());
    }
    // Two ways to fill the hash object. CryptHashData treats the digest as a message, so for
    // SHA-256 the key signs the SHA-256 of the 32 digest bytes. CryptSetHashParam puts the digest
    // in as the finished hash value; HP_HASHVAL carries no length, so the provider reads as many
    // bytes as algHash produces, 32 for SHA-256.
    BOOL bOk = bHashTheDigest ? CryptHashData(hash.h, pbyHash, static_cast<DWORD>(nHashSize), 0)
                              : CryptSetHashParam(hash.h, HP_HASHVAL, pbyHash, 0);
    if (!bOk) {
        return TraceFailure(u"" __FILE_NAME__, __LINE__, lpwszFunction,
                            bHashTheDigest ? u"CryptHashData" : u"CryptSetHashParam(HP_HASHVAL)",
                            u"FALSE", LastErrorCode());
    }
    // Every key in use fits the first try; a larger one is told its size and signs again. Each
    // call reads the key afresh, so asking the size first would read it twice.
    DWORD cbSignature = kSignatureRoom;
    // The nothrow form turns a failed allocation into an error code instead of an exception.
    std::unique_ptr<BYTE[]> signature(new (std::nothrow) BYTE[cbSignature]);
    if (!signature) {
        return TraceFailure(u"" __FILE_NAME__, __LINE__, lpwszFunction, u"new", u"NULL",
                            E_OUTOFMEMORY);
    }
    // cbSignature goes in as the room available and comes out as the size used: a 2048-bit RSA key
    // leaves 256 in it although the buffer has 512 bytes. The steps below rely on that size, not
    // on the size of the buffer.
    BOOL bSigned = CryptSignHashW(hash.h, dwKeySpec, nullptr, 0, signature.get(), &cbSignature);
    // On ERROR_MORE_DATA the call has already stored the size it needs in cbSignature, so the new
    // buffer fits exactly. The last error has to be read right here, before another API call can
    // replace it.
    if (!bSigned && GetLastError() == ERROR_MORE_DATA) {
        signature.reset(new (std::nothrow) BYTE[cbSignature]);
        if (!signature) {
            return TraceFailure(u"" __FILE_NAME__, __LINE__, lpwszFunction, u"new", u"NULL",
                                E_OUTOFMEMORY);
        }
        bSigned = CryptSignHashW(hash.h, dwKeySpec, nullptr, 0, signature.get(), &cbSignature);
    }
    if (!bSigned) {
        return TraceFailure(u"" __FILE_NAME__, __LINE__, lpwszFunction, u"CryptSignHashW", u"FALSE",
                            LastErrorCode());
    }
    // The providers give little-endian values: SM2's r and s each, RSA's signature whole.
    if (algHash == CALG_SM3 && cbSignature == static_cast<DWORD>(kSM2SignatureSize)) {
        // Each half is reversed in its own place, bytes 0 to 31 and bytes 32 to 63. Reversing all
        // 64 bytes at once would also put s in front of r.
        SwapByteOrder(signature.get(), kSM2HalfSize);
        SwapByteOrder(signature.get() + kSM2HalfSize, kSM2HalfSize);
    } else {
        SwapByteOrder(signature.get(), cbSignature);
    }
    *ppbySignature = signature.release();
    *pnSignatureSize = static_cast<int>(cbSignature);
    return VELM_OK;
}

// Checks what the four signers have in common. Since null output pointers are refused here, the
// signers store their results without testing them again; a zero or negative size is refused too,
// which keeps the later casts to DWORD harmless.
bool BadDigest(const BYTE* pbyHash, int nHashSize, BYTE** ppbySignature, int* pnSignatureSize)
{
    return pbyHash == nullptr || nHashSize <= 0 || ppbySignature == nullptr ||
           pnSignatureSize == nullptr;
}

} // namespace

// True for the sub-filters whose digest is hashed once more before signing with a registered
// certificate.
bool IsAttachedSubFilter(int nSubFilter)
{
    return nSubFilter == SUBFILTER_PKCS7_SHA1 || nSubFilter == SUBFILTER_SM2_ATTACHED ||
           nSubFilter == SUBFILTER_SM2_POLICY1_ATTACHED;
}

// Maps the digest's NID to the CryptoAPI algorithm. 0 means the NID is not supported, and
// SignHashPKCS1_RegCert turns that into E_INVALIDARG before it touches the key.
ALG_ID NidToAlgId(int nHashNID)
{
    switch (nHashNID) {
    case HASH_NID_MD5: return CALG_MD5;
    case HASH_NID_SHA1: return CALG_SHA1;
    case HASH_NID_SHA256: return CALG_SHA_256;
    case HASH_NID_SHA384: return CALG_SHA_384;
    case HASH_NID_SHA512: return CALG_SHA_512;
    case HASH_NID_SM3: return CALG_SM3;
    default: return 0;
    }
}

// Signs with the private key that Windows links to the certificate. RSA and SM2 keys both come
// this way, so every NID that NidToAlgId knows is accepted.
ErrorCode SignHashPKCS1_RegCert(PCCERT_CONTEXT pCertContext, const char* pszPin, int nHashNID,
                                const BYTE* pbyHash, int nHashSize, int nSubFilter,
                                BYTE** ppbySignature, int* pnSignatureSize)
{
    static constexpr WCHAR kFunction[] = u"SignHashPKCS1_RegCert";
    TraceHelper th(kFunction);
    ALG_ID algHash = NidToAlgId(nHashNID);
    if (pCertContext == nullptr || algHash == 0 ||
        BadDigest(pbyHash, nHashSize, ppbySignature, pnSignatureSize)) {
        TRACE_FAIL_W(kFunction, u"Check parameter", u"nHashNID", E_INVALIDARG);
        return E_INVALIDARG;
    }
    HCRYPTPROV hProv = 0;
    DWORD dwKeySpec = 0;
    BOOL bCallerFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(pCertContext, 0, nullptr, &hProv, &dwKeySpec,
                                           &bCallerFree)) {
        // The error is saved before tracing, so the traced and the returned code are the same even
        // if tracing changes the thread's last error.
        ErrorCode nResult = LastErrorCode();
        TRACE_FAIL_W(kFunction, u"CryptAcquireCertificatePrivateKey", u"FALSE", nResult);
        return nResult;
    }
    // The guard takes the handle only when the API says the caller must free it; otherwise it
    // holds 0. The signing call uses hProv itself, which is valid in both cases.
    CryptProvHandle prov(bCallerFree ? hProv : 0);
    return SignWithProvider(kFunction, hProv, dwKeySpec, pszPin, algHash, pbyHash, nHashSize,
                            IsAttachedSubFilter(nSubFilter), ppbySignature, pnSignatureSize);
}

// Signs with a key container named by provider and container name, for a certificate without a key
// link of its own. The key spec also comes from the record.
ErrorCode SignHashPKCS1_UnRegCert(PUNREGISTERED_CERT_CONTEXT pUnregistered, const char* pszPin,
                                  int nHashNID, const BYTE* pbyHash, int nHashSize, int nSubFilter,
                                  BYTE** ppbySignature, int* pnSignatureSize)
{
    static constexpr WCHAR kFunction[] = u"SignHashPKCS1_UnRegCert";
    TraceHelper th(kFunction);
    // Containers hold SM2 keys only: the hash is refused before the container is opened.
    if (pUnregistered == nullptr || nHashNID != HASH_NID_SM3 ||
        BadDigest(pbyHash, nHashSize, ppbySignature, pnSignatureSize)) {
        TRACE_FAIL_W(kFunction, u"Check parameter", u"nHashNID != NID_ChinaSM3", E_INVALIDARG);
        return E_INVALIDARG;
    }
    CryptProvHandle prov;
    if (!CryptAcquireContextW(&prov.h, pUnregistered->wszContainerName,
                              pUnregistered->wszProviderName, PROV_RSA_FULL, 0)) {
        ErrorCode nResult = LastErrorCode();
        TRACE_FAIL_W(kFunction, u"CryptAcquireContextW", u"FALSE", nResult);
        return nResult;
    }
    // Narrower than IsAttachedSubFilter: SUBFILTER_PKCS7_SHA1 is left out, so with that code the
    // digest is signed here as it stands.
    bool bHashTheDigest =
        nSubFilter == SUBFILTER_SM2_ATTACHED || nSubFilter == SUBFILTER_SM2_POLICY1_ATTACHED;
    return SignWithProvider(kFunction, prov.h, pUnregistered->dwKeySpec, pszPin, CALG_SM3, pbyHash,
                            nHashSize, bHashTheDigest, ppbySignature, pnSignatureSize);
}

// Signs with an SM2 private key held in memory. No provider is involved and the PIN parameter is
// ignored; the certificate is needed only for its public key, and only when the digest is hashed
// again.
ErrorCode SignHashPKCS1_SM2SoftCert(const SM2SoftCert* pSoftCert, const char* /*pszPin*/,
                                    int nHashNID, const BYTE* pbyHash, int nHashSize,
                                    int nSubFilter, BYTE** ppbySignature, int* pnSignatureSize)
{
    static constexpr WCHAR kFunction[] = u"SignHashPKCS1_SM2SoftCert";
    TraceHelper th(kFunction);
    if (pSoftCert == nullptr || pSoftCert->pbyPrivateKey == nullptr ||
        pSoftCert->pCertContext == nullptr || nHashNID != HASH_NID_SM3 ||
        BadDigest(pbyHash, nHashSize, ppbySignature, pnSignatureSize)) {
        TRACE_FAIL_W(kFunction, u"Check parameter", u"nHashNID != NID_ChinaSM3", E_INVALIDARG);
        return E_INVALIDARG;
    }
    // The 32-byte value that is actually signed. Either branch below must fill it completely
    // before _SM2_sign_ex runs.
    BYTE byValue[SM2_DIGEST_SIZE] = {};
    if (nSubFilter == SUBFILTER_SM2_ATTACHED || nSubFilter == SUBFILTER_SM2_POLICY1_ATTACHED) {
        // SM2 hashes a value derived from the signer's public key ahead of the message, so the
        // point's coordinates are read from the certificate first. The digest plays the part of
        // the message and may have any length above zero here.
        SM2PublicKeyXY xy;
        PCCERT_CONTEXT pCert = pSoftCert->pCertContext;
        if (xy.Read(pCert->pbCertEncoded, static_cast<int>(pCert->cbCertEncoded)) != VELM_OK) {
            TRACE_FAIL_W(kFunction, u"GetPublicKeyXYFromSM2Cert", u"", kCertKeyUnreadable);
            return kCertKeyUnreadable;
        }
        if (CalculateSM3Hash(xy.x.get(), xy.y.get(), pbyHash, nHashSize, byValue) != VELM_OK) {
            TRACE_FAIL_W(kFunction, u"CalculateSM3Hash", u"", VELM_E_SIGN_FAILED);
            return VELM_E_SIGN_FAILED;
        }
    } else {
        // The digest writer already put Z into the digest of these codes.
        if (nHashSize != SM2_DIGEST_SIZE) {
            TRACE_FAIL_W(kFunction, u"Check digest", u"nHashSize != 32", E_INVALIDARG);
            return E_INVALIDARG;
        }
        std::memcpy(byValue, pbyHash, SM2_DIGEST_SIZE);
    }
    std::unique_ptr<BYTE[]> signature(new (std::nothrow) BYTE[kSM2SignatureSize]);
    if (!signature) {
        TRACE_FAIL_W(kFunction, u"new", u"NULL", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    // Success is 1 here, not VELM_OK. The two halves go to bytes 0 to 31 and 32 to 63 and are
    // passed on without the byte swap that SignWithProvider applies to provider output.
    if (_SM2_sign_ex(byValue, pSoftCert->pbyPrivateKey, signature.get(),
                     signature.get() + kSM2HalfSize) != 1) {
        TRACE_FAIL_W(kFunction, u"_SM2_sign_ex", u"", VELM_E_SIGN_FAILED);
        return VELM_E_SIGN_FAILED;
    }
    *ppbySignature = signature.release();
    *pnSignatureSize = kSM2SignatureSize;
    return VELM_OK;
}

// Signs through the SKF functions, with the sub-filter choosing the function. Unlike the other
// signers it does not check nHashNID: the RSA calls pass it on, and the SM2 calls do not take it.
ErrorCode SignHashPKCS1_SKF(const SKFCertEx* pSKFCert, const char* pszPin, int nHashNID,
                            const BYTE* pbyHash, int nHashSize, int nSubFilter,
                            BYTE** ppbySignature, int* pnSignatureSize)
{
    static constexpr WCHAR kFunction[] = u"SignHashPKCS1_SKF";
    TraceHelper th(kFunction);
    if (pSKFCert == nullptr || BadDigest(pbyHash, nHashSize, ppbySignature, pnSignatureSize)) {
        TRACE_FAIL_W(kFunction, u"Check parameter", u"NULL", E_INVALIDARG);
        return E_INVALIDARG;
    }
    const SKFCert* pRecord = pSKFCert->pSKFCert;
    BYTE* pbySignature = nullptr;
    int nSignatureSize = 0;
    ErrorCode nResult = VELM_OK;
    switch (nSubFilter) {
    case SUBFILTER_PKCS7_DETACHED:
        nResult = SKSignHash_RSA(pRecord, pszPin, pbyHash, nHashSize, nHashNID, &pbySignature,
                                 &nSignatureSize);
        break;
    case SUBFILTER_PKCS7_SHA1:
        nResult = SkSignPKCS1_RSA(pRecord, pszPin, pbyHash, nHashSize, nHashNID, &pbySignature,
                                  &nSignatureSize);
        break;
    case SUBFILTER_SM2_DETACHED:
    case SUBFILTER_SM2_POLICY1_DETACHED:
        nResult =
            SkSignHash_SM2(pRecord, pszPin, pbyHash, nHashSize, &pbySignature, &nSignatureSize);
        break;
    case SUBFILTER_SM2_ATTACHED:
    case SUBFILTER_SM2_POLICY1_ATTACHED:
        nResult = SkSignPKCS1_SM2(pRecord, pszPin, pbyHash, nHashSize, nullptr, 0, &pbySignature,
                                  &nSignatureSize);
        break;
    default: break; // an empty signature, which the signer refuses
    }
    // The local pointer keeps a buffer that was allocated before a failure from leaking, and
    // leaves the caller's outputs untouched. If nothing was allocated it is null, and delete[]
    // does nothing.
    if (nResult != VELM_OK) {
        delete[] pbySignature;
        TRACE_FAIL_W(kFunction, u"Sign", u"", nResult);
        return nResult;
    }
    *ppbySignature = pbySignature;
    *pnSignatureSize = nSignatureSize;
    return VELM_OK;
}

// pvCert is cast purely on the strength of Type, so the two must agree in the handle. A null
// handle is refused before its PIN is touched.
ErrorCode ReaderDefaultHandler_SignHashPKCS1(CertHandle* pHandle, int nHashNID, const BYTE* pbyHash,
                                             int nHashSize, int nSubFilter, BYTE** ppbySignature,
                                             int* pnSignatureSize)
{
    static constexpr WCHAR kFunction[] = u"ReaderDefaultHandler_SignHashPKCS1";
    TraceHelper th(kFunction);
    if (pHandle == nullptr) {
        TRACE_FAIL_W(kFunction, u"Check parameter", u"NULL == hCert", E_HANDLE);
        return E_HANDLE;
    }
    // From here to the PIN cleanup after the switch there must be no early return, or the handle
    // would keep its PIN in the state made for signing. That is why results are collected in
    // locals and judged only afterwards.
    const char* pszPin = RestorePin(pHandle);
    BYTE* pbySignature = nullptr;
    int nSignatureSize = 0;
    // Stays in place when the handle's type matches no case, so an unknown kind fails with
    // E_HANDLE after the same PIN cleanup.
    ErrorCode nResult = E_HANDLE;
    switch (pHandle->Type) {
    case CERT_HANDLE_CONTEXT:
        nResult =
            SignHashPKCS1_RegCert(static_cast<PCCERT_CONTEXT>(pHandle->pvCert), pszPin, nHashNID,
                                  pbyHash, nHashSize, nSubFilter, &pbySignature, &nSignatureSize);
        break;
    case CERT_HANDLE_UNREGISTERED:
        nResult = SignHashPKCS1_UnRegCert(static_cast<PUNREGISTERED_CERT_CONTEXT>(pHandle->pvCert),
                                          pszPin, nHashNID, pbyHash, nHashSize, nSubFilter,
                                          &pbySignature, &nSignatureSize);
        break;
    case CERT_HANDLE_SM2_SOFT:
        nResult = SignHashPKCS1_SM2SoftCert(static_cast<const SM2SoftCert*>(pHandle->pvCert),
                                            nullptr, nHashNID, pbyHash, nHashSize, nSubFilter,
                                            &pbySignature, &nSignatureSize);
        break;
    case CERT_HANDLE_SKF:
        nResult =
            SignHashPKCS1_SKF(static_cast<const SKFCertEx*>(pHandle->pvCert), pszPin, nHashNID,
                              pbyHash, nHashSize, nSubFilter, &pbySignature, &nSignatureSize);
        break;
    default: TRACE_FAIL_W(kFunction, u"Check handle", u"Unknown kind", E_HANDLE); break;
    }
    // The PIN is in the clear only for this call.
    if (pHandle->bClearPinAfterUse)
        ClearPin(pHandle);
    else
        RestorePin(pHandle);
    if (nResult != VELM_OK) {
        delete[] pbySignature;
        return nResult;
    }
    // The signers were given the addresses of locals, so their own checks cannot notice a null
    // output pointer from this function's caller. It is caught here, and the finished signature is
    // freed because there is nowhere to put it.
    if (ppbySignature == nullptr || pnSignatureSize == nullptr) {
        delete[] pbySignature;
        return E_INVALIDARG;
    }
    *ppbySignature = pbySignature;
    *pnSignatureSize = nSignatureSize;
    return VELM_OK;
}
