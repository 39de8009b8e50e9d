/* The ASN.1 types of an SM2 file certificate, for the soft-certificate readers:
 *   SM2_PFX ::= SEQUENCE { version INTEGER, privateData SM2_PRIVATE_DATA,
 *                          publicData SM2_PUBLIC_DATA }
 *   SM2_PRIVATE_DATA ::= SEQUENCE { dataID OBJECT IDENTIFIER,
 *                                   dataEncryptedAlg OBJECT IDENTIFIER,
 *                                   encryptedSM2PrivateKey OCTET STRING }
 *   SM2_PUBLIC_DATA ::= SEQUENCE { dataID OBJECT IDENTIFIER, SM2Certificate OCTET STRING }
 * Every field is required and untagged. */
#pragma once

#include <openssl/asn1.h>
#include <openssl/asn1t.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SM2_PRIVATE_DATA_st {
    ASN1_OBJECT* dataID;
    ASN1_OBJECT* dataEncryptedAlg;
    ASN1_OCTET_STRING* encryptedSM2PrivateKey;
} SM2_PRIVATE_DATA;

typedef struct SM2_PUBLIC_DATA_st {
    ASN1_OBJECT* dataID;
    ASN1_OCTET_STRING* SM2Certificate;
} SM2_PUBLIC_DATA;

typedef struct SM2_PFX_st {
    ASN1_INTEGER* version;
    SM2_PRIVATE_DATA* privateData;
    SM2_PUBLIC_DATA* publicData;
} SM2_PFX;

DECLARE_ASN1_FUNCTIONS(SM2_PRIVATE_DATA)
DECLARE_ASN1_FUNCTIONS(SM2_PUBLIC_DATA)
DECLARE_ASN1_FUNCTIONS(SM2_PFX)

#ifdef __cplusplus
}
#endif
