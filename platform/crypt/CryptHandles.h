// Owners of CryptoAPI handles, released when they go out of scope.
#pragma once

#include "platform/crypt/WinCrypt.h"

#include <memory>

// Owns one handle and releases it at the end of the scope unless it is 0. Copying is deleted
// because two owners would release the same handle twice. Since h is public, code can store into
// it directly, but overwriting a live value loses the old handle without releasing it.
template <typename Handle, BOOL (*Release)(Handle)> class CryptHandle {
public:
    CryptHandle() = default;
    explicit CryptHandle(Handle h) : h(h) {}
    ~CryptHandle()
    {
        if (h != 0) Release(h);
    }
    CryptHandle(const CryptHandle&) = delete;
    CryptHandle& operator=(const CryptHandle&) = delete;
    Handle h = 0;
};

// Supplies the flags argument, since the template needs a release function that takes the handle
// alone.
inline BOOL ReleaseProvider(HCRYPTPROV h)
{
    return CryptReleaseContext(h, 0);
}

using CryptProvHandle = CryptHandle<HCRYPTPROV, ReleaseProvider>;
using CryptKeyHandle = CryptHandle<HCRYPTKEY, CryptDestroyKey>;
using CryptHashHandle = CryptHandle<HCRYPTHASH, CryptDestroyHash>;

struct CertContextFree {
    void operator()(PCCERT_CONTEXT p) const { CertFreeCertificateContext(p); }
};
using CertContextPtr = std::unique_ptr<const CERT_CONTEXT, CertContextFree>;

struct CertStoreClose {
    void operator()(HCERTSTORE h) const { CertCloseStore(h, 0); }
};
using CertStorePtr = std::unique_ptr<void, CertStoreClose>;
