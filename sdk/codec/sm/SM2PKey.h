// SM2 for OpenSSL 3 keys: which SM2 curve a key is on, its coordinates read through key
// parameters, the DER SM2Cipher form, and the EVP-level routes that sign, verify, encrypt and
// decrypt with such keys on the key's own curve.
#pragma once

#include <cstddef>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

// SMNID_CHINA_SM2_256 for a key on the recommended curve, SMNID_CHINA_SM2_TEST_256 for one on
// the test curve (named or explicit parameters), 0 for any other key.
int GetSM2CurveOfKey(const EVP_PKEY* pkey);
// The public point as 32-byte strings; 1 or 0.
int GetSM2PublicKeyBytes(const EVP_PKEY* pkey, unsigned char* pbX, unsigned char* pbY);
// The private scalar in a new BIGNUM from secure memory (BN_clear_free it); null when absent.
BIGNUM* GetSM2PrivateKey(const EVP_PKEY* pkey);

// An OpenSSL 3 key for SM2 key material on the curve given by number: on the recommended curve
// an "SM2" key of the named group, on the test curve an "EC" key with explicit parameters.
// pbD may be null for a public key; pbX and pbY may be null when pbD is given. A public point
// off the curve, or one that is not [d]G, is refused. Null on failure.
EVP_PKEY* SM2_NewKey(int nid, const unsigned char* pbD, const unsigned char* pbX,
                     const unsigned char* pbY);
// Decodes an SM2_PRIVATEKEY (the EC private-key structure with the key as an INTEGER) in the
// manner of the d2i functions: *pp advances past it, *a (when given) receives the key. The curve
// comes from the parameters (one of the two SM2 curves, by OID or explicitly); the public point
// from the bit string when present, else from the key.
EVP_PKEY* d2i_SM2PrivateKey(EVP_PKEY** a, const unsigned char** pp, long length);
// OpenSSL's own private-key forms first, then SM2_PRIVATEKEY; the error queue is left clean
// when either succeeds. Null when neither does.
EVP_PKEY* DecodeSM2PrivateKey(const unsigned char* pbDER, size_t cbDER);

// Raw ciphertext (04 || x1 || y1 || C2 || C3) to DER SM2Cipher, the coordinates as 32-byte
// INTEGERs with their leading zero bytes kept (33 bytes with a sign byte). pbDER null asks for
// the largest length; otherwise *pcbDER holds the buffer size and receives the length. 1 or 0.
int SM2CipherRawToDER(const unsigned char* pbRaw, size_t cbRaw, unsigned char* pbDER,
                      size_t* pcbDER);
// DER SM2Cipher (definite shortest lengths; coordinates of at most 32 bytes, with or without
// their leading zero bytes; a 32-byte HASH and a non-empty CipherText) to raw ciphertext. pbRaw
// null asks for the length. 1 or 0.
int SM2CipherDERToRaw(const unsigned char* pbDER, size_t cbDER, unsigned char* pbRaw,
                      size_t* pcbRaw);

// The EC key routes. Keys on an SM2 curve run SM2 on that curve; other EC keys sign and verify
// with OpenSSL's ECDSA and cannot encrypt or decrypt. A null output buffer asks for the
// (largest) output length. Results: 1 success; 0 output buffer too small; -1 any other failure,
// an invalid signature included.
// Signing takes tbs as e (SM3(Z || message)) and writes DER SEQUENCE { r, s }; verification
// reads r and s with or without leading zero bytes.
int pkey_ec_sign(EVP_PKEY* pkey, unsigned char* pbSig, size_t* pcbSig, const unsigned char* pbTbs,
                 size_t cbTbs);
int pkey_ec_verify(EVP_PKEY* pkey, const unsigned char* pbSig, size_t cbSig,
                   const unsigned char* pbTbs, size_t cbTbs);
// Encryption writes DER SM2Cipher; decryption reads it.
int pkey_sm2_encrypt(EVP_PKEY* pkey, unsigned char* pbOut, size_t* pcbOut,
                     const unsigned char* pbIn, size_t cbIn);
int pkey_sm2_decrypt(EVP_PKEY* pkey, unsigned char* pbOut, size_t* pcbOut,
                     const unsigned char* pbIn, size_t cbIn);

// The key method's control, for the request that sets the signing digest (EVP_PKEY_CTRL_MD, p2
// the EVP_MD): 1 for SHA-1, SHA-224, SHA-256, SHA-384, SHA-512 and SM3; 0 with the EC error
// "invalid digest type" for any other digest (MD5 among them). -2 for other requests.
int pkey_ec_ctrl(int nType, int p1, void* p2);
// The same rule on a digest's OpenSSL NID: 1 when it may sign.
int SM2_IsSigningDigest(int nDigestNid);

// The same routes on key material given as 32-byte strings, for a curve by number (keys held
// outside an EVP_PKEY, as the provider holds them). Results as above.
int SM2_SignDigestDER(int nid, const unsigned char* pbD, const unsigned char* pbE, size_t cbE,
                      unsigned char* pbSig, size_t* pcbSig);
int SM2_VerifyDigestDER(int nid, const unsigned char* pbX, const unsigned char* pbY,
                        const unsigned char* pbSig, size_t cbSig, const unsigned char* pbE,
                        size_t cbE);
int SM2_EncryptToDER(int nid, const unsigned char* pbX, const unsigned char* pbY,
                     const unsigned char* pbIn, size_t cbIn, unsigned char* pbOut, size_t* pcbOut);
int SM2_DecryptDER(int nid, const BIGNUM* d, const unsigned char* pbIn, size_t cbIn,
                   unsigned char* pbOut, size_t* pcbOut);

// Verifies an SM2 signature (DER SEQUENCE { r, s }) over DER-encoded signed data the way
// certificate, CRL and request signatures are made: e = SM3(Z || data) with Z of the default
// identity for a key on the recommended curve, e = SM3(data) for a key on the test curve. 1 for
// a valid signature, 0 for an invalid one, -1 when the key is no SM2 key or the input unusable.
int SM2_VerifySignedData(EVP_PKEY* pkey, const unsigned char* pbData, size_t cbData,
                         const unsigned char* pbSig, size_t cbSig);
// The same for a certificate signed with "sm2-sm3" (1.2.156.10197.1.501) by the issuer's key:
// the signed bytes are the certificate's own to-be-signed encoding.
int SM2_VerifyCertificate(const X509* cert, EVP_PKEY* issuerKey);
