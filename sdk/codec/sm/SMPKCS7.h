// PKCS#7 with the SM content types, over OpenSSL's own PKCS7 code. The SM data type
// (1.2.156.10197.6.1.4.2.1) is taken wherever pkcs7-data is, and the SM signed-data type
// (1.2.156.10197.6.1.4.2.2) wherever pkcs7-signedData is.
//
// In memory an SM signed data is OpenSSL's pkcs7-signedData whose encapsulated content is of
// the SM data type, so that every stock function works on it; SMPKCS7_Decode makes that form
// from the DER and SMPKCS7_Encode writes it back under the SM signed-data type.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>

// Whether the structure is data, or signed data, of either kind.
int SMPKCS7_TypeIsData(const PKCS7* p7);
int SMPKCS7_TypeIsSigned(const PKCS7* p7);
// Whether a signed data carries SM data (and is written as SM signed data).
int SMPKCS7_IsSMSignedData(const PKCS7* p7);

// A ContentInfo of any type d2i_PKCS7 reads, SM signed data included; *pp advances. Null on
// failure.
PKCS7* SMPKCS7_Decode(const unsigned char** pp, long cbLength);
// The same into a structure of a library context and property query (PKCS7_new_ex).
PKCS7* SMPKCS7_DecodeEx(const unsigned char** pp, long cbLength, OSSL_LIB_CTX* libctx,
                        const char* propq);
// The DER of the structure (i2d conventions: *ppOut null asks for the length, else it is
// written and advanced); SM signed data goes out under its own type. The length, or -1.
int SMPKCS7_Encode(const PKCS7* p7, unsigned char** ppOut);

// Gives a signed data an empty encapsulated content of the SM data type (the content an SM
// signature covers, filled by SMPKCS7_dataFinal). 1 or 0.
int SMPKCS7_SetContentSMData(PKCS7* p7);

// PKCS7_ctrl for signed data of either kind: PKCS7_OP_SET_DETACHED_SIGNATURE (a non-zero larg
// detaches, and the encapsulated content is freed when it is data of either kind) and
// PKCS7_OP_GET_DETACHED_SIGNATURE. 0 for other structures.
long SMPKCS7_ctrl(PKCS7* p7, int nCmd, long lArg, char* pArg);
// The content octets of data of either kind; none for the signed, enveloped, signed and
// enveloped, digest and encrypted types; for another type its value when that is an OCTET
// STRING.
ASN1_OCTET_STRING* SMPKCS7_GetOctetString(PKCS7* p7);
// Where the content octets of data or signed data of either kind sit, for writing in streaming
// form; null when there are none.
ASN1_OCTET_STRING** SMPKCS7_GetStreamOctetString(PKCS7* p7);

// PKCS7_dataInit and PKCS7_dataFinal for data and signed data of either kind: the content BIO
// chain (a null BIO for a detached signed data), and the digests, signatures and content after
// it was written. A detached signed data keeps no content.
BIO* SMPKCS7_dataInit(PKCS7* p7, BIO* bio);
int SMPKCS7_dataFinal(PKCS7* p7, BIO* bio);

// The signer info's digest-encryption algorithm for an EC (SM2) signer, as the key's control
// sets it up: with SM3 as digest it is "1.2.156.10197.1.301.1" without parameters; with another
// digest the signature algorithm of that digest with an EC key, and 0 when there is none.
int SMPKCS7_SetSignerDigestEncryption(PKCS7_SIGNER_INFO* si);
// A signer of the certificate's key with the digest, set up as OpenSSL's PKCS7_add_signature
// does but with the digest-encryption algorithm above (OpenSSL's own setup refuses SM2 keys).
// The structure owns the signer info returned; null on failure.
PKCS7_SIGNER_INFO* SMPKCS7_AddSignature(PKCS7* p7, X509* x509, EVP_PKEY* pkey, const EVP_MD* md);
