// Owners for the OpenSSL objects and the byte arrays the codec modules hand around: the
// platform's OpenSSL owners plus the few more the codecs use. Every OpenSSL object made inside a
// function is held by one of these from the moment it exists.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/crypt/OpenSslPtr.h"

#include <cstddef>
#include <memory>
#include <new>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

namespace openssl_detail {
inline void FreeASN1Object(ASN1_OBJECT* p)
{
    ASN1_OBJECT_free(p);
}
} // namespace openssl_detail

using EvpCipherCtxPtr = OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;
using Asn1OctetStringPtr = OpenSslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Asn1ObjectPtr = OpenSslPtr<ASN1_OBJECT, openssl_detail::FreeASN1Object>;

// A byte array in the new[] form the interfaces hand to their callers.
using ByteArray = std::unique_ptr<BYTE[]>;

// n zeroed bytes, or null when memory runs out.
inline ByteArray NewByteArray(size_t n)
{
    return ByteArray(new (std::nothrow) BYTE[n == 0 ? 1 : n]());
}

// A byte array that holds key material: wiped before it is released.
struct SecretArrayDeleter {
    size_t cb = 0;
    void operator()(BYTE* p) const
    {
        if (p == nullptr) return;
        OPENSSL_cleanse(p, cb);
        delete[] p;
    }
};
using SecretByteArray = std::unique_ptr<BYTE[], SecretArrayDeleter>;

inline SecretByteArray NewSecretByteArray(size_t n)
{
    return SecretByteArray(new (std::nothrow) BYTE[n == 0 ? 1 : n](), SecretArrayDeleter{n});
}
