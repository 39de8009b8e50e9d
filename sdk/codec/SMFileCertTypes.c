/*
 * Defines the ASN.1 templates of the SM2 file certificate and generates from them the allocation,
 * release, decoding and encoding functions, among them d2i_SM2_PFX and SM2_PFX_free.
 */
#include "sdk/codec/SMFileCertTypes.h"

/* The entries stand in encoding order. SM2_PFX nests the other two types, so decoding or freeing
   it handles the whole tree. */
ASN1_SEQUENCE(SM2_PRIVATE_DATA) =
    {
        ASN1_SIMPLE(SM2_PRIVATE_DATA, dataID, ASN1_OBJECT),
        ASN1_SIMPLE(SM2_PRIVATE_DATA, dataEncryptedAlg, ASN1_OBJECT),
        ASN1_SIMPLE(SM2_PRIVATE_DATA, encryptedSM2PrivateKey, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(SM2_PRIVATE_DATA)

        ASN1_SEQUENCE(SM2_PUBLIC_DATA) =
            {
                ASN1_SIMPLE(SM2_PUBLIC_DATA, dataID, ASN1_OBJECT),
                ASN1_SIMPLE(SM2_PUBLIC_DATA, SM2Certificate, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(SM2_PUBLIC_DATA)

                ASN1_SEQUENCE(SM2_PFX) =
                    {
                        ASN1_SIMPLE(SM2_PFX, version, ASN1_INTEGER),
                        ASN1_SIMPLE(SM2_PFX, privateData, SM2_PRIVATE_DATA),
                        ASN1_SIMPLE(SM2_PFX, publicData, SM2_PUBLIC_DATA),
} ASN1_SEQUENCE_END(SM2_PFX)

                        IMPLEMENT_ASN1_FUNCTIONS(SM2_PRIVATE_DATA)
                            IMPLEMENT_ASN1_FUNCTIONS(SM2_PUBLIC_DATA)
                                IMPLEMENT_ASN1_FUNCTIONS(SM2_PFX)
