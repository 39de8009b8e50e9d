// The content-encryption algorithms of the envelopes and RSA key transport, over OpenSSL.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/crypt/msg/CryptMsgStream.h"

#include <memory>
#include <openssl/evp.h>
#include <string>
#include <vector>

struct EvpCipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxDeleter>;

struct CmsContentCipher {
    const char* pszOid;
    const char* pszName; // OpenSSL's fetch name
    DWORD cbKey;         // the key length made for new envelopes
    DWORD cbIv;          // 0 for the stream cipher
    DWORD cbBlock;       // 1 for the stream cipher
};

// The entry for an OID, or null when the engine does not offer it.
const CmsContentCipher* FindContentCipher(const std::string& oid);

// A cipher context for encryption with a fresh random key and IV, and the encoded
// AlgorithmIdentifier that names them.
HRESULT StartContentEncryption(const CmsContentCipher& cipher, CSecretBuffer* pKey,
                               EvpCipherCtxPtr* pCtx, std::vector<BYTE>* pAlgorithmId);
// A cipher context for decryption under the message's algorithm and the unwrapped key.
HRESULT StartContentDecryption(const CmsAlgorithm& algorithm, const CSecretBuffer& key,
                               EvpCipherCtxPtr* pCtx);

// PKCS#1 v1.5 encryption of the session key to an RSA public key.
HRESULT EncryptKeyTransport(EVP_PKEY* pPublicKey, const CSecretBuffer& key,
                            std::vector<BYTE>* pEncryptedKey);
