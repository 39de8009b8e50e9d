// Opening data that was SM2-encrypted to a certificate whose key a CSP holds: the session key of
// an envelope, or a short message. The ciphertext comes in one of two layouts: the CSP's own
// (x || y || hash || ciphertext) or the DER SM2Cipher that other toolkits write.
//
// The plaintext is handed out in a new[] array, followed by one zero byte its length does not
// count; it is key material, so callers wipe it (OPENSSL_cleanse) before delete[].
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "sdk/access/ContainerCertificate.h"
#include "sdk/codec/ErrorCode.h"

// Which layout the caller says the ciphertext has. Raw bytes go to the provider as they are and,
// when it refuses them, once more reordered from x || y || C2 || C3 into its own order.
inline constexpr DWORD SM2_CIPHER_LAYOUT_CSP = 0x10000;
inline constexpr DWORD SM2_CIPHER_LAYOUT_DER = 0x20000;
// Not a layout of its own: the CSP's layout is tried first, then DER.
inline constexpr DWORD SM2_CIPHER_LAYOUT_EITHER = 0;

// ERROR_DECRYPTION_FAILED as a code: with either layout allowed, bytes that are neither.
inline constexpr ErrorCode SM2_CIPHER_NEITHER_LAYOUT = static_cast<ErrorCode>(0x80071771);

// With the key the provider holds under the key spec. A layout value other than the three above
// gives VELM_E_INVALID_ENVELOPE_TYPE before the key is touched.
ErrorCode DecryptSM2SessionKey(HCRYPTPROV hProv, DWORD dwKeySpec, const BYTE* pbCipher,
                               DWORD cbCipher, DWORD dwLayout, BYTE** ppbData, DWORD* pcbData);
// The key of a store certificate, opened through its key provider information.
ErrorCode DecryptSM2SessionKeyByCertContext(PCCERT_CONTEXT pCertContext, const BYTE* pbCipher,
                                            DWORD cbCipher, DWORD dwLayout, BYTE** ppbData,
                                            DWORD* pcbData);
// The key of a certificate held only in a key container.
ErrorCode DecryptSM2SessionKeyByUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pUnregCert,
                                                 const BYTE* pbCipher, DWORD cbCipher,
                                                 DWORD dwLayout, BYTE** ppbData, DWORD* pcbData);
