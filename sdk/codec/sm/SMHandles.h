// Owning handles for the OpenSSL objects the SM code and its tests hold, beside the platform's
// (EvpPkeyPtr, EvpPkeyCtxPtr, EvpMdCtxPtr, ...).
#pragma once

#include "platform/crypt/OpenSslPtr.h"
#include "sdk/codec/sm/SM2ASN1.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

using BNPtr = OpenSslPtr<BIGNUM, BN_clear_free>; // numbers may be secret
using BNCtxPtr = OpenSslPtr<BN_CTX, BN_CTX_free>;
using ECPointPtr = OpenSslPtr<EC_POINT, EC_POINT_clear_free>;
using ECGroupPtr = OpenSslPtr<EC_GROUP, EC_GROUP_free>;
using ECDSASigPtr = OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free>;
using ParamBldPtr = OpenSslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
// A private key sits in the parameters' secure block, which OSSL_PARAM_free wipes.
using ParamsPtr = OpenSslPtr<OSSL_PARAM, OSSL_PARAM_free>;
using SM2CipherPtr = OpenSslPtr<SM2Cipher, SM2Cipher_free>;
using SM2PrivateKeyPtr = OpenSslPtr<SM2_PRIVATEKEY, SM2_PRIVATEKEY_free>;

// Bytes OpenSSL allocated (i2d output).
inline void FreeOpenSSLBytes(unsigned char* p)
{
    OPENSSL_free(p);
}
using OpenSSLBytes = OpenSslPtr<unsigned char, FreeOpenSSLBytes>;
