// Ownership of OpenSSL objects (unique_ptr aliases with their free functions), and the wiping of
// buffers that held secrets.
#pragma once

#include <cstddef>
#include <memory>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

template <typename T, void (*Free)(T*)> struct OpenSslDeleter {
    void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<T, Free>>;

using EvpPkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdCtxPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpMdPtr = OpenSslPtr<EVP_MD, EVP_MD_free>;
using X509Ptr = OpenSslPtr<X509, X509_free>;
using P8Ptr = OpenSslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free_all>;
// A stack of certificates that owns them.
struct X509StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// Overwrites a buffer that held a secret when the scope ends, on every path.
class ScopedCleanse {
public:
    ScopedCleanse(void* pv, size_t cb) : m_pv(pv), m_cb(cb) {}
    ~ScopedCleanse() { OPENSSL_cleanse(m_pv, m_cb); }
    ScopedCleanse(const ScopedCleanse&) = delete;
    ScopedCleanse& operator=(const ScopedCleanse&) = delete;

private:
    void* m_pv;
    size_t m_cb;
};
