// Owners for the OpenSSL objects and the byte arrays the codec modules hand around. Every
// OpenSSL object made inside a function is held by one of these from the moment it exists.
#pragma once

#include "platform/core/WinTypes.h"

#include <cstddef>
#include <memory>
#include <new>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace openssl_detail {
template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
inline void FreeBIO(BIO* p)
{
    BIO_free(p);
}
inline void FreeASN1Object(ASN1_OBJECT* p)
{
    ASN1_OBJECT_free(p);
}
} // namespace openssl_detail

#define ZELVANE_OPENSSL_PTR(alias, type, free)                                                     \
    using alias = std::unique_ptr<type, openssl_detail::Deleter<type, free>>

ZELVANE_OPENSSL_PTR(BIOPtr, BIO, openssl_detail::FreeBIO);
ZELVANE_OPENSSL_PTR(X509Ptr, X509, X509_free);
ZELVANE_OPENSSL_PTR(EVPPKeyPtr, EVP_PKEY, EVP_PKEY_free);
ZELVANE_OPENSSL_PTR(EVPPKeyCtxPtr, EVP_PKEY_CTX, EVP_PKEY_CTX_free);
ZELVANE_OPENSSL_PTR(EVPCipherCtxPtr, EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
ZELVANE_OPENSSL_PTR(EVPMDCtxPtr, EVP_MD_CTX, EVP_MD_CTX_free);
ZELVANE_OPENSSL_PTR(EVPMDPtr, EVP_MD, EVP_MD_free);
ZELVANE_OPENSSL_PTR(BIGNUMPtr, BIGNUM, BN_free);
ZELVANE_OPENSSL_PTR(ASN1OctetStringPtr, ASN1_OCTET_STRING, ASN1_OCTET_STRING_free);
ZELVANE_OPENSSL_PTR(ASN1ObjectPtr, ASN1_OBJECT, openssl_detail::FreeASN1Object);
#undef ZELVANE_OPENSSL_PTR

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
