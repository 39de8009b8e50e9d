// ASN.1 types of SM2 that OpenSSL does not declare, with the usual item functions.
#pragma once

#include <openssl/asn1.h>

#ifdef __cplusplus
extern "C" {
#endif

// SM2Cipher ::= SEQUENCE { XCoordinate INTEGER, YCoordinate INTEGER, HASH OCTET STRING,
// CipherText OCTET STRING }: the DER form of an SM2 ciphertext (x1, y1, C3, C2), as OpenSSL's
// own SM2 writes it too.
typedef struct SM2Cipher_st {
    ASN1_INTEGER* XCoordinate;
    ASN1_INTEGER* YCoordinate;
    ASN1_OCTET_STRING* HASH;
    ASN1_OCTET_STRING* CipherText;
} SM2Cipher;

SM2Cipher* SM2Cipher_new(void);
void SM2Cipher_free(SM2Cipher* a);
SM2Cipher* d2i_SM2Cipher(SM2Cipher** a, const unsigned char** in, long len);
int i2d_SM2Cipher(const SM2Cipher* a, unsigned char** out);

// SM2_PRIVATEKEY ::= SEQUENCE { version INTEGER, privateKey INTEGER,
// parameters [0] EXPLICIT ECParameters OPTIONAL, publicKey [1] EXPLICIT BIT STRING OPTIONAL }:
// the EC private-key structure with the key as an INTEGER rather than an OCTET STRING.
typedef struct SM2_PRIVATEKEY_st {
    ASN1_INTEGER* version;
    ASN1_INTEGER* privateKey;
    ASN1_TYPE* parameters;
    ASN1_BIT_STRING* publicKey;
} SM2_PRIVATEKEY;

SM2_PRIVATEKEY* SM2_PRIVATEKEY_new(void);
void SM2_PRIVATEKEY_free(SM2_PRIVATEKEY* a);
SM2_PRIVATEKEY* d2i_SM2_PRIVATEKEY(SM2_PRIVATEKEY** a, const unsigned char** in, long len);
int i2d_SM2_PRIVATEKEY(const SM2_PRIVATEKEY* a, unsigned char** out);

#ifdef __cplusplus
}
#endif
