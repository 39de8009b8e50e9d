/*
 * Opens SM2 ciphertext with a private key that a CSP holds and hands out the plaintext. Three
 * entry points differ in how they reach the provider: a handle from the caller, a certificate
 * context, or the container and provider names of an unregistered certificate. Each checks its
 * arguments first and then meets the others in DecryptWithKey, which fetches the user key and
 * tries the layouts that the caller allows. Ciphertext in another order is first rebuilt into x ||
 * y || C3 || C2. Work buffers carry one extra byte, so the plaintext can end in a zero.
 */
#include "sdk/access/SessionKeyDecryption.h"

#include "platform/crypt/CryptHandles.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/codec/CMSEnvelopeOperations.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/TraceHelper.h"

#include <cstring>
#include <limits>
#include <new>

// Expands to an expression that yields the error code, so it can be returned or assigned. It needs
// a kFunction in scope, which is why the helpers take the entry point's name as a parameter.
#define DECRYPT_FAIL(step, reason, code)                                                           \
    TraceFailure(u"SessionKeyDecryption", __LINE__, kFunction, step, reason, code)

namespace {

// x and y take 32 bytes each. With the 32-byte hash, 96 bytes of every raw ciphertext are not
// message.
constexpr DWORD kCoordinatesSize = 64;
constexpr DWORD kHashSize = 32;

// A zeroed copy with room for the terminating zero; wiped when dropped.
SecretByteArray CopyForDecryption(const BYTE* pb, DWORD cb)
{
    // Widened before the 1 is added, so in a 64-bit build the largest DWORD length does not wrap
    // to 0.
    SecretByteArray copy = NewSecretByteArray(static_cast<size_t>(cb) + 1);
    if (copy && cb != 0) std::memcpy(copy.get(), pb, cb);
    return copy;
}

// CryptDecrypt in place; on success the buffer is handed out with the plaintext's length.
bool DecryptInPlace(HCRYPTKEY hKey, SecretByteArray& buffer, DWORD cbCipher, BYTE** ppbData,
                    DWORD* pcbData)
{
    // Goes in as the ciphertext length and comes back as the plaintext length. The buffer must
    // have cbCipher + 1 bytes, because the wipe below runs to its last one. For 112 bytes of
    // ciphertext and 16 of plaintext it clears 97 bytes from offset 16, which also sets the
    // terminating zero. On failure the buffer stays with the caller.
    DWORD cb = cbCipher;
    if (!CryptDecrypt(hKey, 0, TRUE, 0, buffer.get(), &cb)) return false;
    // What the CSP left beyond the plaintext goes before the buffer leaves.
    OPENSSL_cleanse(buffer.get() + cb, cbCipher + 1 - cb);
    *ppbData = buffer.release();
    *pcbData = cb;
    return true;
}

// x || y || C2 || C3 (as the DER decoder and SM2 encryption give it) reordered into
// x || y || C3 || C2, with room for the terminating zero.
SecretByteArray CspLayoutOfRaw(LPCWSTR kFunction, const BYTE* pbRaw, DWORD cbRaw,
                               ErrorCode& nResult)
{
    // Keeps the subtraction below from wrapping and also refuses an empty message: 97 bytes is the
    // shortest input accepted.
    if (cbRaw <= kCoordinatesSize + kHashSize) {
        nResult = DECRYPT_FAIL(u"Check cipher size", u"cbCipher <= 96", E_INVALIDARG);
        return {};
    }
    SecretByteArray ordered = NewSecretByteArray(static_cast<size_t>(cbRaw) + 1);
    if (!ordered) {
        nResult = DECRYPT_FAIL(u"New memory", u"NULL == pbBuffer", E_OUTOFMEMORY);
        return {};
    }
    // With cbRaw = 112 the text has 16 bytes: C2 is read at 64 and C3 at 80, then C3 is written at
    // 64 and C2 at 96.
    const DWORD cbText = cbRaw - kCoordinatesSize - kHashSize;
    std::memcpy(ordered.get(), pbRaw, kCoordinatesSize);
    std::memcpy(ordered.get() + kCoordinatesSize, pbRaw + kCoordinatesSize + cbText, kHashSize);
    std::memcpy(ordered.get() + kCoordinatesSize + kHashSize, pbRaw + kCoordinatesSize, cbText);
    return ordered;
}

// x || y || C2 || C3 (as the DER decoder gives it) reordered into x || y || C3 || C2.
SecretByteArray CspLayoutOfDer(LPCWSTR kFunction, const BYTE* pbCipher, DWORD cbCipher,
                               ErrorCode& nResult, DWORD& cbRaw)
{
    // The decoder takes its length as an int; a larger value would turn negative in the cast.
    if (cbCipher > static_cast<DWORD>(std::numeric_limits<int>::max())) {
        nResult = DECRYPT_FAIL(u"Decode_SM2Cipher", u"too long", E_INVALIDARG);
        return {};
    }
    BYTE* pbRaw = nullptr;
    int nRaw = 0;
    nResult = Decode_SM2Cipher(pbCipher, static_cast<int>(cbCipher), &pbRaw, &nRaw);
    // Takes ownership before the result is looked at, so whatever the decoder allocated is
    // released on failure too.
    SecretByteArray raw(pbRaw, SecretArrayDeleter{static_cast<size_t>(nRaw > 0 ? nRaw : 0)});
    if (nResult != VELM_OK) {
        DECRYPT_FAIL(u"Decode_SM2Cipher", u"VELM_OK != nResult", nResult);
        return {};
    }
    // Shorter than the DER input, and the length the caller has to decrypt with.
    cbRaw = static_cast<DWORD>(nRaw);
    return CspLayoutOfRaw(kFunction, raw.get(), cbRaw, nResult);
}

// Runs before any key or provider is opened, so a wrong layout value costs no provider access.
ErrorCode CheckArguments(LPCWSTR kFunction, const BYTE* pbCipher, DWORD dwLayout, BYTE** ppbData,
                         DWORD* pcbData)
{
    if (pbCipher == nullptr || ppbData == nullptr || pcbData == nullptr)
        return DECRYPT_FAIL(u"Check parameter", u"NULL parameter", E_INVALIDARG);
    if (dwLayout != SM2_CIPHER_LAYOUT_CSP && dwLayout != SM2_CIPHER_LAYOUT_DER &&
        dwLayout != SM2_CIPHER_LAYOUT_EITHER) {
        return DECRYPT_FAIL(u"Check envelope type", u"unknown layout",
                            VELM_E_INVALID_ENVELOPE_TYPE);
    }
    return VELM_OK;
}

// Tries the bytes as given unless the layout is DER. After a refusal, CSP retries them reordered,
// while EITHER goes on to the DER decoder.
ErrorCode DecryptWithKey(LPCWSTR kFunction, HCRYPTPROV hProv, DWORD dwKeySpec, const BYTE* pbCipher,
                         DWORD cbCipher, DWORD dwLayout, BYTE** ppbData, DWORD* pcbData)
{
    CryptKeyHandle key;
    if (!CryptGetUserKey(hProv, dwKeySpec, &key.h))
        return DECRYPT_FAIL(u"CryptGetUserKey", u"FALSE == bResult", LastErrorCode());
    if (dwLayout != SM2_CIPHER_LAYOUT_DER) {
        // The provider decrypts in place and may change the buffer even when it fails, so each
        // attempt starts from a new copy of pbCipher.
        SecretByteArray copy = CopyForDecryption(pbCipher, cbCipher);
        if (!copy) return DECRYPT_FAIL(u"New memory", u"NULL == pbBuffer", E_OUTOFMEMORY);
        if (DecryptInPlace(key.h, copy, cbCipher, ppbData, pcbData)) return VELM_OK;
        // Read at once, before later calls can replace the thread's last error.
        const ErrorCode nFirst = LastErrorCode();
        if (dwLayout == SM2_CIPHER_LAYOUT_CSP) {
            // Raw bytes as SM2 encryption writes them (x || y || C2 || C3), which a provider
            // that reads its own order refuses: once more in that order.
            ErrorCode nResult = VELM_OK;
            SecretByteArray ordered = CspLayoutOfRaw(kFunction, pbCipher, cbCipher, nResult);
            if (ordered && DecryptInPlace(key.h, ordered, cbCipher, ppbData, pcbData))
                return VELM_OK;
            // Reports the provider's answer to the bytes as given, also when they were too short
            // to reorder or the second attempt failed.
            return DECRYPT_FAIL(u"CryptDecrypt", u"FALSE == bResult", nFirst);
        }
    }
    ErrorCode nResult = VELM_OK;
    DWORD cbRaw = 0;
    SecretByteArray ordered = CspLayoutOfDer(kFunction, pbCipher, cbCipher, nResult, cbRaw);
    if (!ordered) {
        // Bytes that are no DER at all, after the CSP's layout failed too, are neither layout.
        if (nResult == -1 && dwLayout == SM2_CIPHER_LAYOUT_EITHER) return SM2_CIPHER_NEITHER_LAYOUT;
        return nResult;
    }
    // Uses cbRaw, not cbCipher, since the reordered buffer was sized from the decoded length.
    if (!DecryptInPlace(key.h, ordered, cbRaw, ppbData, pcbData))
        return DECRYPT_FAIL(u"CryptDecrypt", u"FALSE == bResult", LastErrorCode());
    return VELM_OK;
}

} // namespace

ErrorCode DecryptSM2SessionKey(HCRYPTPROV hProv, DWORD dwKeySpec, const BYTE* pbCipher,
                               DWORD cbCipher, DWORD dwLayout, BYTE** ppbData, DWORD* pcbData)
{
    constexpr LPCWSTR kFunction = u"DecryptSM2SessionKey";
    TraceHelper th(kFunction);
    ErrorCode nResult = CheckArguments(kFunction, pbCipher, dwLayout, ppbData, pcbData);
    if (nResult != VELM_OK) return nResult;
    return DecryptWithKey(kFunction, hProv, dwKeySpec, pbCipher, cbCipher, dwLayout, ppbData,
                          pcbData);
}

ErrorCode DecryptSM2SessionKeyByCertContext(PCCERT_CONTEXT pCertContext, const BYTE* pbCipher,
                                            DWORD cbCipher, DWORD dwLayout, BYTE** ppbData,
                                            DWORD* pcbData)
{
    constexpr LPCWSTR kFunction = u"DecryptSessionKeyByCertContext";
    TraceHelper th(kFunction);
    ErrorCode nResult = CheckArguments(kFunction, pbCipher, dwLayout, ppbData, pcbData);
    if (nResult != VELM_OK) return nResult;
    if (pCertContext == nullptr)
        return DECRYPT_FAIL(u"Check parameter", u"NULL == pCertContext", E_INVALIDARG);
    CryptProvHandle provider;
    DWORD dwKeySpec = 0;
    // Without a flag that allows CNG keys this gives a CSP handle, which CryptGetUserKey needs.
    // The key spec comes back with it.
    if (!CryptAcquireCertificatePrivateKey(pCertContext, 0, nullptr, &provider.h, &dwKeySpec,
                                           nullptr)) {
        return DECRYPT_FAIL(u"CryptAcquireCertificatePrivateKey", u"FALSE == bResult",
                            LastErrorCode());
    }
    return DecryptWithKey(kFunction, provider.h, dwKeySpec, pbCipher, cbCipher, dwLayout, ppbData,
                          pcbData);
}

ErrorCode DecryptSM2SessionKeyByUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pUnregCert,
                                                 const BYTE* pbCipher, DWORD cbCipher,
                                                 DWORD dwLayout, BYTE** ppbData, DWORD* pcbData)
{
    constexpr LPCWSTR kFunction = u"DecryptSessionKeyByUnregisteredCert";
    TraceHelper th(kFunction);
    ErrorCode nResult = CheckArguments(kFunction, pbCipher, dwLayout, ppbData, pcbData);
    if (nResult != VELM_OK) return nResult;
    if (pUnregCert == nullptr)
        return DECRYPT_FAIL(u"Check parameter", u"NULL == pUnregCert", E_INVALIDARG);
    CryptProvHandle provider;
    // The type must match the one the named provider is registered under, or the call fails, even
    // though the key is an SM2 key. Flags of 0 open an existing container and create none.
    if (!CryptAcquireContextW(&provider.h, pUnregCert->wszContainerName,
                              pUnregCert->wszProviderName, PROV_RSA_FULL, 0)) {
        return DECRYPT_FAIL(u"CryptAcquireContextW", u"FALSE == bResult", LastErrorCode());
    }
    return DecryptWithKey(kFunction, provider.h, pUnregCert->dwKeySpec, pbCipher, cbCipher,
                          dwLayout, ppbData, pcbData);
}
