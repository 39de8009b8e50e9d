// crypt32 encoding of the PKCS#7 pieces the signing code assembles, and verification of signed
// messages (PKCS#7 / CMS SignedData) against certificate contexts.
//
// As everywhere in the CryptoAPI layer, a BOOL function sets the thread's last error on failure
// and sizes are two-call queries (a null buffer gives the size; a short one ERROR_MORE_DATA).
#pragma once

#include "platform/crypt/WinCrypt.h"

// ---------------------------------------------------------------------------------------------
// Structures

using CRYPT_ATTR_BLOB = CRYPT_INTEGER_BLOB;
using PCRYPT_ATTR_BLOB = CRYPT_ATTR_BLOB*;

// An attribute: its type and a SET OF values, each value one complete DER element.
struct CRYPT_ATTRIBUTE {
    LPSTR pszObjId;
    DWORD cValue;
    PCRYPT_ATTR_BLOB rgValue;
};
using PCRYPT_ATTRIBUTE = CRYPT_ATTRIBUTE*;

struct CRYPT_ATTRIBUTES {
    DWORD cAttr;
    PCRYPT_ATTRIBUTE rgAttr;
};
using PCRYPT_ATTRIBUTES = CRYPT_ATTRIBUTES*;

// ContentInfo: the content type and, when Content.cbData is not 0, the content as one complete
// DER element (it goes under [0] EXPLICIT).
struct CRYPT_CONTENT_INFO {
    LPSTR pszObjId;
    CRYPT_DER_BLOB Content;
};
using PCRYPT_CONTENT_INFO = CRYPT_CONTENT_INFO*;

// A PKCS#7 SignerInfo. Issuer is the DER Name; SerialNumber is least significant byte first, as
// CERT_INFO holds it; EncryptedHash is the signature as it stands in the message (big-endian);
// an algorithm without parameters is written with NULL parameters.
struct CMSG_SIGNER_INFO {
    DWORD dwVersion;
    CERT_NAME_BLOB Issuer;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
    CRYPT_DATA_BLOB EncryptedHash;
    CRYPT_ATTRIBUTES AuthAttrs;
    CRYPT_ATTRIBUTES UnauthAttrs;
};
using PCMSG_SIGNER_INFO = CMSG_SIGNER_INFO*;

// A single string value of a name: dwValueType says which ASN.1 string type it is written as.
// Value holds the bytes as they go into the element, except for CERT_RDN_UTF8_STRING, whose
// Value is UTF-16 (cbData in bytes) and is written as UTF-8.
inline constexpr DWORD CERT_RDN_OCTET_STRING = 2;
inline constexpr DWORD CERT_RDN_PRINTABLE_STRING = 4;
inline constexpr DWORD CERT_RDN_IA5_STRING = 7;
inline constexpr DWORD CERT_RDN_UTF8_STRING = 13;
struct CERT_NAME_VALUE {
    DWORD dwValueType;
    CERT_RDN_VALUE_BLOB Value;
};
using PCERT_NAME_VALUE = CERT_NAME_VALUE*;

// ---------------------------------------------------------------------------------------------
// Encoding

#define X509_ANY_STRING ZELVANE_STRUCT_TYPE(6)    // CERT_NAME_VALUE
#define PKCS_ATTRIBUTE ZELVANE_STRUCT_TYPE(22)    // CRYPT_ATTRIBUTE
#define PKCS_CONTENT_INFO ZELVANE_STRUCT_TYPE(33) // CRYPT_CONTENT_INFO
// CMSG_SIGNER_INFO. Windows calls this type PKCS7_SIGNER_INFO, which is OpenSSL's name of its
// own SignerInfo type, and the two meet in every file that uses both.
#define PKCS7_SIGNER_INFO_TYPE ZELVANE_STRUCT_TYPE(500)
// X509_OCTET_STRING (25, a CRYPT_DATA_BLOB) and X509_BITS (26, a CRYPT_BIT_BLOB) are declared
// with the decoder.

#define szOID_PKCS_7_DATA "1.2.840.113549.1.7.1"
#define szOID_RSA_signedData "1.2.840.113549.1.7.2"

inline constexpr DWORD CRYPT_ENCODE_ALLOC_FLAG = 0x8000;

struct CRYPT_ENCODE_PARA {
    DWORD cbSize;
    void* (*pfnAlloc)(size_t cbSize);
    void (*pfnFree)(void* pv);
};
using PCRYPT_ENCODE_PARA = CRYPT_ENCODE_PARA*;

// DER of the structure. Values of SET OF are written in DER order. Failures: E_INVALIDARG for
// a missing structure or pointer, ERROR_FILE_NOT_FOUND for a structure type without encoder,
// CRYPT_E_OID_FORMAT for an object identifier that is no dotted number, CRYPT_E_ASN1_CORRUPT
// for an embedded blob that is not one complete DER element. X509_ANY_STRING:
// CRYPT_E_INVALID_PRINTABLE_STRING or CRYPT_E_INVALID_IA5_STRING for a character outside the
// type's set, CRYPT_E_BAD_ENCODE for a UTF-16 value of odd length or with an unpaired
// surrogate, ERROR_FILE_NOT_FOUND for a value type without encoder.
// X509_BITS: E_INVALIDARG for more than 7 unused bits or unused bits of no byte.
BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                       BYTE* pbEncoded, DWORD* pcbEncoded);
// With CRYPT_ENCODE_ALLOC_FLAG the encoding is allocated (pfnAlloc of the para, else LocalAlloc)
// and its address stored at pvEncoded.
BOOL CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                         DWORD dwFlags, PCRYPT_ENCODE_PARA pEncodePara, void* pvEncoded,
                         DWORD* pcbEncoded);

// ---------------------------------------------------------------------------------------------
// Verification of signed messages

// What a signature that does not verify leaves as last error (an NTSTATUS, as CryptoAPI's
// signature providers report it).
inline constexpr DWORD STATUS_INVALID_SIGNATURE = 0xC000A000;

// Finds the signer's certificate. pSignerId carries Issuer and SerialNumber; for a signer named
// by subject key identifier, Issuer is a Name with one attribute szOID_KEYID_RDN whose value is
// the identifier as an OCTET STRING, and SerialNumber is empty. hMsgCertStore holds the
// message's certificates. The returned context is released by the verifier.
using PFN_CRYPT_GET_SIGNER_CERTIFICATE = PCCERT_CONTEXT (*)(void* pvGetArg,
                                                            DWORD dwCertEncodingType,
                                                            PCERT_INFO pSignerId,
                                                            HCERTSTORE hMsgCertStore);
#define szOID_KEYID_RDN "1.3.6.1.4.1.311.10.7.1"

struct CRYPT_VERIFY_MESSAGE_PARA {
    DWORD cbSize; // sizeof(CRYPT_VERIFY_MESSAGE_PARA)
    DWORD dwMsgAndCertEncodingType;
    HCRYPTPROV_LEGACY hCryptProv; // not needed: verification runs in software
    PFN_CRYPT_GET_SIGNER_CERTIFICATE pfnGetSignerCertificate; // null: the message's certificates
    void* pvGetArg;
};
using PCRYPT_VERIFY_MESSAGE_PARA = CRYPT_VERIFY_MESSAGE_PARA*;

// Verifies signer dwSignerIndex of a PKCS#7 / CMS SignedData (DER or BER) over the content it
// carries and hands out that content (two-call rule on pbDecoded / pcbDecoded; either may be
// null) and the signer's certificate (*ppSignerCert, released by the caller; null on failure).
// Signers with or without authenticated attributes; RSA PKCS#1 v1.5 with MD5, SHA-1 and SHA-2.
// The signature is checked on every call, also when only the size is asked for. Bytes after
// the message are ignored (signatures kept in fixed-size fields come padded).
// Last errors: STATUS_INVALID_SIGNATURE for a signature that does not verify;
// CRYPT_E_HASH_VALUE when the messageDigest attribute differs from the content's digest;
// CRYPT_E_AUTH_ATTR_MISSING when authenticated attributes lack it or a content type;
// CRYPT_E_UNEXPECTED_MSG_TYPE for a message that is not signed data, and for authenticated
// attributes whose content type is not the encapsulated content's; CRYPT_E_NO_SIGNER for a signer
// index beyond the signers; CRYPT_E_NOT_FOUND when the signer's certificate is not found;
// CRYPT_E_UNKNOWN_ALGO for a digest or signature algorithm outside those above (or a signer
// key that is not RSA); CRYPT_E_ASN1_EOD for a truncated message and CRYPT_E_ASN1_BADTAG for one
// that does not decode; E_INVALIDARG for a para of another size or without PKCS_7_ASN_ENCODING.
BOOL CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                 const BYTE* pbSignedBlob, DWORD cbSignedBlob, BYTE* pbDecoded,
                                 DWORD* pcbDecoded, PCCERT_CONTEXT* ppSignerCert);

// The same for a signature whose content travels apart: the content is the concatenation of
// the cToBeSigned pieces; content inside the message is not looked at.
BOOL CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara,
                                         DWORD dwSignerIndex, const BYTE* pbDetachedSignBlob,
                                         DWORD cbDetachedSignBlob, DWORD cToBeSigned,
                                         const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[],
                                         PCCERT_CONTEXT* ppSignerCert);
