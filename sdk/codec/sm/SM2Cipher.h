// SM2Cipher ::= SEQUENCE { XCoordinate INTEGER, YCoordinate INTEGER, HASH OCTET STRING,
// CipherText OCTET STRING }: the DER form of an SM2 ciphertext (x1, y1, C3, C2), as OpenSSL's
// own SM2 writes it too.
#pragma once

#include <openssl/asn1.h>

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif
