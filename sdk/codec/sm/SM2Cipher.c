/*
 * Generates the allocation, release and DER functions of SM2Cipher from one template, whose order
 * puts the hash before the ciphertext.
 */
#include "sdk/codec/sm/SM2Cipher.h"

#include <openssl/asn1t.h>

ASN1_SEQUENCE(SM2Cipher) =
    {
        ASN1_SIMPLE(SM2Cipher, XCoordinate, ASN1_INTEGER),
        ASN1_SIMPLE(SM2Cipher, YCoordinate, ASN1_INTEGER),
        ASN1_SIMPLE(SM2Cipher, HASH, ASN1_OCTET_STRING),
        ASN1_SIMPLE(SM2Cipher, CipherText, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(SM2Cipher)

        IMPLEMENT_ASN1_FUNCTIONS(SM2Cipher)
