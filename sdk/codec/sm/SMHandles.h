// Owning handles for the OpenSSL objects the SM code and its tests hold.
#pragma once

#include "sdk/codec/sm/SM2ASN1.h"

#include <memory>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

template <auto Release> struct OpenSSLRelease {
    template <typename T> void operator()(T* p) const { Release(p); }
};

using BNPtr = std::unique_ptr<BIGNUM, OpenSSLRelease<BN_clear_free>>; // numbers may be secret
using BNCtxPtr = std::unique_ptr<BN_CTX, OpenSSLRelease<BN_CTX_free>>;
using ECPointPtr = std::unique_ptr<EC_POINT, OpenSSLRelease<EC_POINT_clear_free>>;
using ECGroupPtr = std::unique_ptr<EC_GROUP, OpenSSLRelease<EC_GROUP_free>>;
using ECDSASigPtr = std::unique_ptr<ECDSA_SIG, OpenSSLRelease<ECDSA_SIG_free>>;
using PKey = std::unique_ptr<EVP_PKEY, OpenSSLRelease<EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, OpenSSLRelease<EVP_PKEY_CTX_free>>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, OpenSSLRelease<EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, OpenSSLRelease<EVP_CIPHER_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, OpenSSLRelease<OSSL_PARAM_BLD_free>>;
// A private key sits in the parameters' secure block, which OSSL_PARAM_free wipes.
using ParamsPtr = std::unique_ptr<OSSL_PARAM, OpenSSLRelease<OSSL_PARAM_free>>;
using SM2CipherPtr = std::unique_ptr<SM2Cipher, OpenSSLRelease<SM2Cipher_free>>;
using SM2PrivateKeyPtr = std::unique_ptr<SM2_PRIVATEKEY, OpenSSLRelease<SM2_PRIVATEKEY_free>>;

// Bytes OpenSSL allocated (i2d output).
inline void FreeOpenSSLBytes(unsigned char* p)
{
    OPENSSL_free(p);
}
using OpenSSLBytes = std::unique_ptr<unsigned char, OpenSSLRelease<FreeOpenSSLBytes>>;
