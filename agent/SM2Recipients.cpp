/*
 * Serves the holder's side of SM2 envelopes: it finds the container certificate an envelope means
 * and has its provider recover the session key. Both lookups go through FindRecipients, which
 * turns the key identifier into a certificate filter and searches the listed CSPs; one passes on
 * the whole set, the other insists on a single match. The context found carries the container
 * name, provider name and key spec with which DecryptSessionKeyByUnregisteredCertContext reopens
 * the key. Nothing is remembered between calls, and local guards release handles and temporary
 * buffers on each return.
 */
#include "agent/SM2Recipients.h"

#include "platform/core/LastError.h"
#include "platform/crypt/WinCrypt.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/access/CertificateFilter.h"
#include "sdk/codec/CMSEnvelopeOperations.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <cstring>
#include <memory>
#include <openssl/crypto.h>

// Yields an ErrorCode, so it can stand in a return statement. A variable or parameter named
// kFunction must be in scope where it is used.
#define RECIPIENT_FAIL(step, reason, code)                                                         \
    TraceFailure(u"SM2Recipients", __LINE__, kFunction, step, reason, code)

namespace {

constexpr DWORD kCoordinateSize = 32;
constexpr DWORD kHashSize = 32;
constexpr char kSM2SignatureAlgPrefix[] = "1.2.156.10197";

// The filter's key identifier is read last byte first, so the identifier is written reversed
// and the envelope's bytes meet the certificate's bytes as they stand.
ErrorCode FindRecipients(LPCWSTR kFunction, const BYTE* pbRecipientKeyID, DWORD cbRecipientKeyID,
                         LPCWSTR lpwszSM2CSPList,
                         std::vector<PUNREGISTERED_CERT_CONTEXT>& vecContexts)
{
    // The list is checked before the identifier, so an empty list is an error even when the
    // identifier is empty too.
    if (lpwszSM2CSPList == nullptr || *lpwszSM2CSPList == 0)
        return RECIPIENT_FAIL(u"Check parameters", u"Empty CSP list", E_INVALIDARG);
    // No certificate has an empty key identifier: nothing matches.
    if (pbRecipientKeyID == nullptr || cbRecipientKeyID == 0) {
        TraceValueW(kFunction, u"Key identifier", u"(empty)");
        return VELM_OK;
    }
    LPWSTR pwszKeyID = nullptr;
    ErrorCode nResult =
        ConvertBinaryDataToString(&pwszKeyID, cbRecipientKeyID, pbRecipientKeyID, 1);
    // Takes ownership before the result is looked at, so the string is freed on failure as well.
    // It must also outlive the search below, because the filter only points at it.
    std::unique_ptr<WCHAR[]> keyID(pwszKeyID);
    if (nResult != VELM_OK)
        return RECIPIENT_FAIL(u"ConvertBinaryDataToString", u"VELM_OK != hResult", nResult);
    TRACE_OK_W(kFunction, keyID.get());

    // The filter starts zeroed; only the three conditions set below are filled in.
    CertFilter filter{};
    filter.pwszSubjectKeyID = keyID.get();
    filter.bNeedPrivateKey = 1;
    filter.pszSignatureAlgPrefix = kSM2SignatureAlgPrefix;
    nResult = FilterUnregisteredCertificatesfromCSP(lpwszSM2CSPList, &filter, vecContexts);
    if (nResult != VELM_OK)
        return RECIPIENT_FAIL(u"FilterUnregisteredCertificatesfromCSP", u"VELM_OK != hResult",
                              nResult);
    TraceLengthW(kFunction, u"Matching certificates", vecContexts.size());
    return VELM_OK;
}

// Guards a provider handle through the variable's address, so the guard can exist before
// CryptAcquireContextW fills that variable. The address is not null even when acquisition fails,
// hence the test for a zero handle.
struct ProviderReleaser {
    void operator()(HCRYPTPROV* phProv) const
    {
        if (*phProv != 0) CryptReleaseContext(*phProv, 0);
    }
};

} // namespace

ErrorCode GetRecipientUnregisteredCertificates(const BYTE* pbRecipientKeyID, DWORD cbRecipientKeyID,
                                               LPCWSTR lpwszSM2CSPList,
                                               std::vector<PUNREGISTERED_CERT_CONTEXT>& vecContexts)
{
    static constexpr WCHAR kFunction[] = u"GetRecipientUnregisteredCertificates";
    TraceHelper tracer(kFunction);
    // Passes its own name down, so a failure inside FindRecipients is traced under the function
    // that was called.
    return FindRecipients(kFunction, pbRecipientKeyID, cbRecipientKeyID, lpwszSM2CSPList,
                          vecContexts);
}

ErrorCode GetRecipientUnregisteredCert(PUNREGISTERED_CERT_CONTEXT* ppContext,
                                       const BYTE* pbRecipientKeyID, DWORD cbRecipientKeyID,
                                       LPCWSTR lpwszSM2CSPList)
{
    static constexpr WCHAR kFunction[] = u"GetRecipientUnregisteredCert";
    TraceHelper tracer(kFunction);
    if (ppContext == nullptr) return RECIPIENT_FAIL(u"Check parameters", u"nullptr", E_POINTER);
    *ppContext = nullptr;
    std::vector<PUNREGISTERED_CERT_CONTEXT> vecContexts;
    // Frees the records on each way out, including a search that failed after adding some. It is
    // declared after the vector it refers to and so is destroyed before it.
    struct Release {
        std::vector<PUNREGISTERED_CERT_CONTEXT>& v;
        ~Release() { RemoveAllUnregisteredCertificates(v); }
    } release{vecContexts};
    ErrorCode nResult =
        FindRecipients(kFunction, pbRecipientKeyID, cbRecipientKeyID, lpwszSM2CSPList, vecContexts);
    if (nResult != VELM_OK) return nResult;
    // Two matches (one certificate in the containers of two providers) is as ambiguous as none.
    if (vecContexts.size() != 1)
        return RECIPIENT_FAIL(u"Count certificates", u"1 != size", VELM_E_NO_CERT_IN_STORE);
    // The caller gets a duplicate because the guard frees the vector's own records on return;
    // handing out the element itself would leave a dangling pointer.
    nResult = CertDuplicateUnregisteredCertContext(vecContexts.front(), ppContext);
    if (nResult != VELM_OK)
        return RECIPIENT_FAIL(u"CertDuplicateUnregisteredCertContext", u"VELM_OK != hResult",
                              nResult);
    return VELM_OK;
}

ErrorCode DecryptSessionKeyByUnregisteredCertContext(DWORD* pcbSessionKey,
                                                     const UNREGISTERED_CERT_CONTEXT* pContext,
                                                     const BYTE* pbEncryptedKey,
                                                     DWORD cbEncryptedKey, BYTE** ppbSessionKey)
{
    static constexpr WCHAR kFunction[] = u"DecryptSessionKeyByUnregisteredCertContext";
    TraceHelper tracer(kFunction);
    // The upper bound keeps the later cast to int from turning a large length negative. A null key
    // pointer is accepted here only with length 0.
    if (pcbSessionKey == nullptr || ppbSessionKey == nullptr || pContext == nullptr ||
        (pbEncryptedKey == nullptr && cbEncryptedKey != 0) || cbEncryptedKey > 0x7FFFFFFF)
        return RECIPIENT_FAIL(u"Check parameters", u"Invalid argument", E_INVALIDARG);

    HCRYPTPROV hProv = 0;
    std::unique_ptr<HCRYPTPROV, ProviderReleaser> provider(&hProv);
    // Flags of 0 open an existing container; none is created when the name is unknown.
    if (!CryptAcquireContextW(&hProv, pContext->wszContainerName, pContext->wszProviderName,
                              PROV_RSA_FULL, 0))
        return RECIPIENT_FAIL(u"CryptAcquireContextW", u"FALSE == bResult", LastErrorCode());
    HCRYPTKEY hKey = 0;
    if (!CryptGetUserKey(hProv, pContext->dwKeySpec, &hKey))
        return RECIPIENT_FAIL(u"CryptGetUserKey", u"FALSE == bResult", LastErrorCode());
    // Built only once CryptGetUserKey has succeeded, so it needs no test for zero. Locals are
    // destroyed in reverse order, so the key goes before the provider context it belongs to.
    struct KeyDestroyer {
        HCRYPTKEY h;
        ~KeyDestroyer() { CryptDestroyKey(h); }
    } keyDestroyer{hKey};

    BYTE* pbRaw = nullptr;
    int cbRaw = 0;
    ErrorCode nResult =
        Decode_SM2Cipher(pbEncryptedKey, static_cast<int>(cbEncryptedKey), &pbRaw, &cbRaw);
    std::unique_ptr<BYTE[]> raw(pbRaw);
    if (nResult != VELM_OK)
        return RECIPIENT_FAIL(u"Decode_SM2Cipher", u"VELM_OK != hResult", nResult);
    // The fixed parts take 2 * 32 + 32 = 96 bytes. Anything shorter would make the unsigned
    // subtraction for cbC2 wrap round; exactly 96 leaves an empty C2.
    if (cbRaw < static_cast<int>(2 * kCoordinateSize + kHashSize))
        return RECIPIENT_FAIL(u"Decode_SM2Cipher", u"Shorter than x1, y1 and C3",
                              VELM_E_ASN1_DECODE_FAILED);
    const DWORD cbCipher = static_cast<DWORD>(cbRaw);
    const DWORD cbC2 = cbCipher - 2 * kCoordinateSize - kHashSize;

    // x1 || y1 || C2 || C3 as decoded, x1 || y1 || C3 || C2 as the provider reads it.
    std::unique_ptr<BYTE[]> cipher(new (std::nothrow) BYTE[cbCipher]());
    if (!cipher) return RECIPIENT_FAIL(u"new", u"New Memory", E_OUTOFMEMORY);
    // With 112 decoded bytes cbC2 is 16: bytes 0 to 63 stay in place, C3 moves from offset 80 to
    // 64, and C2 moves from offset 64 to 96.
    std::memcpy(cipher.get(), raw.get(), 2 * kCoordinateSize);
    std::memcpy(cipher.get() + 2 * kCoordinateSize, raw.get() + cbCipher - kHashSize, kHashSize);
    std::memcpy(cipher.get() + 2 * kCoordinateSize + kHashSize, raw.get() + 2 * kCoordinateSize,
                cbC2);
    // Goes in as the ciphertext length and comes back as the plaintext length. CryptDecrypt works
    // in place, so the plaintext overwrites the start of the cipher array.
    DWORD cbPlain = cbCipher;
    if (!CryptDecrypt(hKey, 0, TRUE, 0, cipher.get(), &cbPlain)) {
        // The error is read before the wipe and the trace, since a later call could replace the
        // thread's last error. The array is wiped because a failed decryption may have left part
        // of its output there.
        const ErrorCode nCode = LastErrorCode();
        OPENSSL_cleanse(cipher.get(), cbCipher);
        return RECIPIENT_FAIL(u"CryptDecrypt", u"FALSE == bResult", nCode);
    }
    // What follows the plaintext in the array is ciphertext, nothing secret; the plaintext is
    // the caller's to wipe.
    TraceLengthW(kFunction, u"Session key length", cbPlain);
    *ppbSessionKey = cipher.release();
    *pcbSessionKey = cbPlain;
    // The two outputs are written only on this path; after a failure they hold whatever the caller
    // put there.
    return VELM_OK;
}
