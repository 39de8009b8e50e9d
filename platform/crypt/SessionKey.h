// Session keys of the software providers (three-key 3DES), their import from a SIMPLEBLOB
// under an RSA exchange key, and the device providers' import of a key that the certification
// authority sent encrypted to a container's exchange key.
#pragma once

#include "platform/crypt/SoftProvider.h"

namespace crypt_detail {

inline constexpr size_t TRIPLE_DES_KEY_BYTES = 24;
inline constexpr size_t TRIPLE_DES_BLOCK = 8;

// A new session key of that algorithm (CALG_3DES only): random bytes, or the given ones.
HRESULT NewSessionKey(ALG_ID algId, DWORD dwFlags, std::unique_ptr<KeyObject>& key);
HRESULT SessionKeyFromBytes(ALG_ID algId, const BYTE* pb, size_t cb, DWORD dwFlags,
                            std::unique_ptr<KeyObject>& key);

BOOL GetSessionKeyParam(const KeyObject& key, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen);
BOOL SetSessionKeyParam(KeyObject& key, DWORD dwParam, const BYTE* pbData);

// In place, whole blocks; Final adds (encrypt) or checks and removes (decrypt) PKCS#5 padding
// and starts the next message afresh. Decryption never writes past *pcb.
HRESULT SessionDecrypt(KeyObject& key, BOOL bFinal, BYTE* pb, DWORD* pcb);
HRESULT SessionEncrypt(KeyObject& key, BOOL bFinal, BYTE* pb, DWORD* pcb, DWORD cbBuffer);
size_t SessionEncryptedSize(BOOL bFinal, size_t cb);

// The session key inside a SIMPLEBLOB made for the RSA key `exchange` (PKCS#1 v1.5 type 2,
// little-endian); NTE_BAD_DATA for anything else.
HRESULT UnwrapSimpleBlob(const BYTE* pb, size_t cb, const KeyObject& exchange,
                         std::unique_ptr<KeyObject>& key, DWORD dwFlags);

// Whether the blob is one of the device providers' encrypted-key blobs (CryptProviders.h).
bool IsEncryptedKeyBlob(const BYTE* pb, size_t cb);
// Decrypts such a blob with decryptKey (a private key of the same provider), or the container's
// exchange key when it is null, and stores the key as the container's new exchange key; a
// binding without a container keeps it in the key object alone. NTE_BAD_DATA for any blob or
// data it cannot use.
HRESULT ImportEncryptedKeyBlob(const BindingPtr& binding, const BYTE* pb, size_t cb,
                               const KeyObject* decryptKey, DWORD dwFlags,
                               std::unique_ptr<KeyObject>& key);

} // namespace crypt_detail
