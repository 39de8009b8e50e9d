/*
 * Expands OpenSSL item templates into the new, free, d2i and i2d functions of both SM2 structures;
 * template order fixes the DER order, and the private key's tagged [0] and [1] fields are null
 * when absent.
 */
#include "sdk/codec/sm/SM2ASN1.h"

#include <openssl/asn1t.h>

ASN1_SEQUENCE(SM2Cipher) =
    {
        ASN1_SIMPLE(SM2Cipher, XCoordinate, ASN1_INTEGER),
        ASN1_SIMPLE(SM2Cipher, YCoordinate, ASN1_INTEGER),
        ASN1_SIMPLE(SM2Cipher, HASH, ASN1_OCTET_STRING),
        ASN1_SIMPLE(SM2Cipher, CipherText, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(SM2Cipher)

        IMPLEMENT_ASN1_FUNCTIONS(SM2Cipher)

            ASN1_SEQUENCE(SM2_PRIVATEKEY) =
                {
                    ASN1_SIMPLE(SM2_PRIVATEKEY, version, ASN1_INTEGER),
                    ASN1_SIMPLE(SM2_PRIVATEKEY, privateKey, ASN1_INTEGER),
                    ASN1_EXP_OPT(SM2_PRIVATEKEY, parameters, ASN1_ANY, 0),
                    ASN1_EXP_OPT(SM2_PRIVATEKEY, publicKey, ASN1_BIT_STRING, 1),
} ASN1_SEQUENCE_END(SM2_PRIVATEKEY)

                    IMPLEMENT_ASN1_FUNCTIONS(SM2_PRIVATEKEY)
