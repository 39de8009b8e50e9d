// SM2 as provider algorithms: key management, signature and asymmetric cipher under OpenSSL's
// own name "SM2", so a key that OpenSSL's default provider decoded moves to these for the
// operation. Keys on the recommended curve only.
//
// Signing and verification without a digest take the input as e = H(Z || message); with a
// digest (EVP_DigestSign, certificates, requests, CMS) Z comes from the "distid" parameter or,
// when none is set, the default user identity. The digest parameter accepts SM3 and the SHA-1
// and SHA-2 family, and refuses every other digest (MD5 among them). Encryption writes the DER
// SM2Cipher with 32-byte coordinates; decryption reads it with or without their leading zeros.
#pragma once

#include <openssl/core.h>

// The algorithms of one operation; null for operations without SM2.
const OSSL_ALGORITHM* ZelvaneSM_SM2Algorithms(int operation_id);
