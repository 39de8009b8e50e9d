// CryptoAPI and the certificate functions, over OpenSSL 3.
//
// Providers (CSPs): a fixed table of software providers (see CryptProviders.h); their key
// containers live under the state root. Certificates: reference-counted contexts; system
// stores kept in the registry (Software\Microsoft\SystemCertificates\<STORE>\Certificates
// \<SHA-1 thumbprint>, value "Blob"); memory and PKCS#7 stores in memory.
//
// Every BOOL function sets the thread's last error on failure (Win32 values or the NTE_ and
// CRYPT_E_ HRESULTs). Sizes are two-call queries: a null buffer gives the size; a buffer too
// small gives ERROR_MORE_DATA with the size.
#pragma once

#include "platform/core/LocalMemory.h"
#include "platform/core/WinTime.h"
#include "platform/core/WinTypes.h"

// ---------------------------------------------------------------------------------------------
// Handles, blobs and encodings

using HCRYPTPROV = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using HCRYPTPROV_OR_NCRYPT_KEY_HANDLE = ULONG_PTR;
using HCRYPTPROV_LEGACY = ULONG_PTR;
using HCERTSTORE = void*;

inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

struct CRYPT_INTEGER_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using CRYPT_DATA_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_HASH_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_OBJID_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_DER_BLOB = CRYPT_INTEGER_BLOB;
using CERT_NAME_BLOB = CRYPT_INTEGER_BLOB;
using CERT_RDN_VALUE_BLOB = CRYPT_INTEGER_BLOB;
using PCRYPT_DATA_BLOB = CRYPT_DATA_BLOB*;
using PCRYPT_INTEGER_BLOB = CRYPT_INTEGER_BLOB*;
using PCRYPT_HASH_BLOB = CRYPT_HASH_BLOB*;
using PCERT_NAME_BLOB = CERT_NAME_BLOB*;

struct CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
};
using PCRYPT_BIT_BLOB = CRYPT_BIT_BLOB*;

struct CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
};

struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};
using PCERT_PUBLIC_KEY_INFO = CERT_PUBLIC_KEY_INFO*;

struct CERT_EXTENSION {
    LPSTR pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;
};
using PCERT_EXTENSION = CERT_EXTENSION*;

// ---------------------------------------------------------------------------------------------
// Algorithm identifiers

inline constexpr ALG_ID CALG_MD5 = 0x8003;
inline constexpr ALG_ID CALG_SHA1 = 0x8004;
inline constexpr ALG_ID CALG_SHA = CALG_SHA1;
inline constexpr ALG_ID CALG_MAC = 0x8005;
inline constexpr ALG_ID CALG_SSL3_SHAMD5 = 0x8008;
inline constexpr ALG_ID CALG_HMAC = 0x8009;
inline constexpr ALG_ID CALG_SHA_256 = 0x800C;
inline constexpr ALG_ID CALG_SHA_384 = 0x800D;
inline constexpr ALG_ID CALG_SHA_512 = 0x800E;
inline constexpr ALG_ID CALG_SM3 = 0x800F; // the SM3 hash of the SM2 providers
inline constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
inline constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
// What the SM2 providers take in place of AT_KEYEXCHANGE and AT_SIGNATURE.
inline constexpr ALG_ID CALG_SM2_KEYX = 0xBE00;
inline constexpr ALG_ID CALG_SM2_SIGN = 0x3E00;
inline constexpr ALG_ID CALG_DES = 0x6601;
inline constexpr ALG_ID CALG_RC2 = 0x6602;
inline constexpr ALG_ID CALG_3DES = 0x6603;
inline constexpr ALG_ID CALG_3DES_112 = 0x6609;
inline constexpr ALG_ID CALG_AES_128 = 0x660E;
inline constexpr ALG_ID CALG_AES_192 = 0x660F;
inline constexpr ALG_ID CALG_AES_256 = 0x6610;
inline constexpr ALG_ID CALG_RC4 = 0x6801;

// ---------------------------------------------------------------------------------------------
// Providers

inline constexpr DWORD PROV_RSA_FULL = 1;
inline constexpr DWORD PROV_RSA_SIG = 2;
inline constexpr DWORD PROV_RSA_AES = 24;

inline constexpr LPCWSTR MS_DEF_PROV_W = u"Microsoft Base Cryptographic Provider v1.0";
inline constexpr LPCWSTR MS_ENHANCED_PROV_W = u"Microsoft Enhanced Cryptographic Provider v1.0";
inline constexpr LPCWSTR MS_STRONG_PROV_W = u"Microsoft Strong Cryptographic Provider";
inline constexpr LPCWSTR MS_ENH_RSA_AES_PROV_W =
    u"Microsoft Enhanced RSA and AES Cryptographic Provider";

// CryptAcquireContextW flags.
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr DWORD CRYPT_NEWKEYSET = 0x00000008;
inline constexpr DWORD CRYPT_DELETEKEYSET = 0x00000010;
inline constexpr DWORD CRYPT_MACHINE_KEYSET = 0x00000020;
inline constexpr DWORD CRYPT_SILENT = 0x00000040;
inline constexpr DWORD CRYPT_DEFAULT_CONTAINER_OPTIONAL = 0x00000080;
// The key-set deletion flag of the SM2 providers.
inline constexpr DWORD SM2_CSP_DELETEKEYSET = 0xFFFF0002;

// Key specifications.
inline constexpr DWORD AT_KEYEXCHANGE = 1;
inline constexpr DWORD AT_SIGNATURE = 2;

// Provider parameters.
inline constexpr DWORD PP_ENUMALGS = 1;
inline constexpr DWORD PP_ENUMCONTAINERS = 2;
inline constexpr DWORD PP_IMPTYPE = 3;
inline constexpr DWORD PP_NAME = 4;
inline constexpr DWORD PP_VERSION = 5;
inline constexpr DWORD PP_CONTAINER = 6;
inline constexpr DWORD PP_PROVTYPE = 16;
inline constexpr DWORD PP_ENUMALGS_EX = 22;
inline constexpr DWORD PP_KEYEXCHANGE_PIN = 32;
inline constexpr DWORD PP_SIGNATURE_PIN = 33;
inline constexpr DWORD PP_UNIQUE_CONTAINER = 36;
inline constexpr DWORD PP_KEYSPEC = 39;
inline constexpr DWORD CRYPT_FIRST = 1;
inline constexpr DWORD CRYPT_NEXT = 2;

// PP_IMPTYPE values.
inline constexpr DWORD CRYPT_IMPL_HARDWARE = 1;
inline constexpr DWORD CRYPT_IMPL_SOFTWARE = 2;
inline constexpr DWORD CRYPT_IMPL_MIXED = 3;
inline constexpr DWORD CRYPT_IMPL_UNKNOWN = 4;
inline constexpr DWORD CRYPT_IMPL_REMOVABLE = 8;

struct PROV_ENUMALGS {
    ALG_ID aiAlgid;
    DWORD dwBitLen;
    DWORD dwNameLen;
    CHAR szName[20];
};
struct PROV_ENUMALGS_EX {
    ALG_ID aiAlgid;
    DWORD dwDefaultLen;
    DWORD dwMinLen;
    DWORD dwMaxLen;
    DWORD dwProtocols;
    DWORD dwNameLen;
    CHAR szName[20];
    DWORD dwLongNameLen;
    CHAR szLongName[40];
};

// Key generation and parameters.
inline constexpr DWORD CRYPT_EXPORTABLE = 0x00000001;
inline constexpr DWORD CRYPT_USER_PROTECTED = 0x00000002;
inline constexpr DWORD CRYPT_ARCHIVABLE = 0x00004000;
inline constexpr DWORD KP_ALGID = 7;
inline constexpr DWORD KP_BLOCKLEN = 8;
inline constexpr DWORD KP_KEYLEN = 9;
inline constexpr DWORD KP_PERMISSIONS = 6;
inline constexpr DWORD KP_CERTIFICATE = 26;
inline constexpr DWORD CRYPT_EXPORT = 0x0004;
// Session keys: initialisation vector and cipher mode (CBC unless set).
inline constexpr DWORD KP_IV = 1;
inline constexpr DWORD KP_MODE = 4;
inline constexpr DWORD CRYPT_MODE_CBC = 1;
inline constexpr DWORD CRYPT_MODE_ECB = 2;
inline constexpr DWORD CRYPT_READ = 0x0008;

// Hash parameters.
inline constexpr DWORD HP_ALGID = 1;
inline constexpr DWORD HP_HASHVAL = 2;
inline constexpr DWORD HP_HASHSIZE = 4;

// CryptEncrypt / CryptDecrypt with RSA: OAEP in place of PKCS#1 v1.5.
inline constexpr DWORD CRYPT_OAEP = 0x00000040;

// CryptSignHashW: sign the bare hash, without the DigestInfo of its algorithm (RSA).
inline constexpr DWORD CRYPT_NOHASHOID = 0x00000001;

// Key blobs: an 8-byte header, then the key.
inline constexpr BYTE SIMPLEBLOB = 0x1;
inline constexpr BYTE PUBLICKEYBLOB = 0x6;
inline constexpr BYTE PRIVATEKEYBLOB = 0x7;
inline constexpr BYTE CUR_BLOB_VERSION = 2;
struct BLOBHEADER {
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
};
// RSA keys: RSAPUBKEY, then the modulus (and for private keys prime1, prime2, exponent1,
// exponent2, coefficient, private exponent), all little-endian.
struct RSAPUBKEY {
    DWORD magic; // "RSA1" public, "RSA2" private
    DWORD bitlen;
    DWORD pubexp;
};
inline constexpr DWORD RSA1_MAGIC = 0x31415352;
inline constexpr DWORD RSA2_MAGIC = 0x32415352;
// SM2 public keys: the header, the bit length (256), then the X and Y fields of 64 bytes, each
// coordinate little-endian in the field's first 32 bytes.
inline constexpr DWORD SM2_PUBLICKEYBLOB_SIZE = 140;

BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                         LPWSTR szProvName, DWORD* pcbProvName);
// Container and provider names; a null container is the default container of the user.
BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                          DWORD dwProvType, DWORD dwFlags);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags);
BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);

BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);
BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
BOOL CryptDestroyKey(HCRYPTKEY hKey);
BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                      DWORD dwFlags);
BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                    BYTE* pbData, DWORD* pdwDataLen);
BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                    DWORD dwFlags, HCRYPTKEY* phKey);

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                     HCRYPTHASH* phHash);
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags);
BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptDestroyHash(HCRYPTHASH hHash);
// The signature comes out least significant byte first: RSA as a whole, SM2 as r then s,
// each 32-byte half little-endian.
BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                    BYTE* pbSignature, DWORD* pdwSigLen);
BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                           HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags);
// RSA: PKCS#1 v1.5, ciphertext little-endian. SM2: ciphertext x1||y1||C3||C2 (no 04 byte).
// 3DES session keys: whole blocks, the PKCS#5 padding checked and removed with Final.
// In place: *pdwDataLen is the ciphertext length in and the plaintext length out.
BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                  DWORD* pdwDataLen);
BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                  DWORD* pdwDataLen, DWORD dwBufLen);

// The provider object behind an HCRYPTPROV. Every provider handle is one of these; the
// CryptoAPI functions check a handle against the live ones before they use it.
class CryptProviderContext {
public:
    CryptProviderContext();
    virtual ~CryptProviderContext();
    CryptProviderContext(const CryptProviderContext&) = delete;
    CryptProviderContext& operator=(const CryptProviderContext&) = delete;

    // CryptGetProvParam semantics: a null pbData asks for the size.
    virtual BOOL GetProvParam(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) = 0;
    // The rest fail with NTE_NOT_SUPPORTED unless a provider offers them.
    virtual BOOL SetProvParam(DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
    virtual BOOL GenKey(ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
    virtual BOOL GetUserKey(DWORD dwKeySpec, HCRYPTKEY* phUserKey);
    virtual BOOL ImportKey(const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                           HCRYPTKEY* phKey);
    virtual BOOL CreateHash(ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
};

inline HCRYPTPROV ToHCRYPTPROV(CryptProviderContext* p)
{
    return reinterpret_cast<HCRYPTPROV>(p);
}

// ---------------------------------------------------------------------------------------------
// Certificates

struct CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber; // least significant byte first
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer; // the DER Name as encoded in the certificate
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
using PCERT_INFO = CERT_INFO*;
using PCCERT_INFO = const CERT_INFO*;

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
};
using PCERT_CONTEXT = CERT_CONTEXT*;
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// Properties.
inline constexpr DWORD CERT_KEY_PROV_HANDLE_PROP_ID = 1;
inline constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
inline constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
inline constexpr DWORD CERT_MD5_HASH_PROP_ID = 4;
inline constexpr DWORD CERT_HASH_PROP_ID = CERT_SHA1_HASH_PROP_ID;
inline constexpr DWORD CERT_KEY_SPEC_PROP_ID = 6;
inline constexpr DWORD CERT_FRIENDLY_NAME_PROP_ID = 11;
inline constexpr DWORD CERT_DESCRIPTION_PROP_ID = 13;
inline constexpr DWORD CERT_KEY_IDENTIFIER_PROP_ID = 20;
inline constexpr DWORD CERT_CERT_PROP_ID = 32; // the DER certificate in a serialized element
inline constexpr DWORD CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG = 0x40000000;

struct CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE* pbData;
    DWORD cbData;
    DWORD dwFlags;
};
struct CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags; // CRYPT_MACHINE_KEYSET and the like, passed to CryptAcquireContextW
    DWORD cProvParam;
    CRYPT_KEY_PROV_PARAM* rgProvParam;
    DWORD dwKeySpec;
};
using PCRYPT_KEY_PROV_INFO = CRYPT_KEY_PROV_INFO*;

// Key usage, first byte of the bit string.
inline constexpr BYTE CERT_DIGITAL_SIGNATURE_KEY_USAGE = 0x80;
inline constexpr BYTE CERT_NON_REPUDIATION_KEY_USAGE = 0x40;
inline constexpr BYTE CERT_KEY_ENCIPHERMENT_KEY_USAGE = 0x20;
inline constexpr BYTE CERT_DATA_ENCIPHERMENT_KEY_USAGE = 0x10;
inline constexpr BYTE CERT_KEY_AGREEMENT_KEY_USAGE = 0x08;
inline constexpr BYTE CERT_KEY_CERT_SIGN_KEY_USAGE = 0x04;
inline constexpr BYTE CERT_CRL_SIGN_KEY_USAGE = 0x02;

// Object identifiers.
#define szOID_RSA_RSA "1.2.840.113549.1.1.1"
#define szOID_RSA_emailAddr "1.2.840.113549.1.9.1"
#define szOID_ECC_PUBLIC_KEY "1.2.840.10045.2.1"
#define szOID_SM2_CURVE "1.2.156.10197.1.301"
#define szOID_COMMON_NAME "2.5.4.3"
#define szOID_ORGANIZATION_NAME "2.5.4.10"
#define szOID_ORGANIZATIONAL_UNIT_NAME "2.5.4.11"
#define szOID_SUBJECT_KEY_IDENTIFIER "2.5.29.14"
#define szOID_KEY_USAGE "2.5.29.15"
#define szOID_SUBJECT_ALT_NAME2 "2.5.29.17"
#define szOID_ISSUER_ALT_NAME2 "2.5.29.18"
#define szOID_BASIC_CONSTRAINTS2 "2.5.29.19"
#define szOID_ENHANCED_KEY_USAGE "2.5.29.37"

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded);
// Duplicates share one context: the same pointer with one more reference.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
// Same encoded certificate.
BOOL CertCompareCertificate(DWORD dwCertEncodingType, PCCERT_INFO pCertId1, PCCERT_INFO pCertId2);

// Properties. For CERT_KEY_PROV_INFO_PROP_ID pvData is a CRYPT_KEY_PROV_INFO, for hashes and
// most others a CRYPT_DATA_BLOB; null removes the property. A context of a system store
// writes the change through to the registry. The SHA-1 and MD5 hashes and the key
// identifier are computed when not set.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData);
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData);
DWORD CertEnumCertificateContextProperties(PCCERT_CONTEXT pCertContext, DWORD dwPropId);

PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId, DWORD cExtensions,
                                  CERT_EXTENSION rgExtensions[]);
// -1 before NotBefore, 1 after NotAfter, 0 within (both ends included); null time: now.
LONG CertVerifyTimeValidity(const FILETIME* pTimeToVerify, PCCERT_INFO pCertInfo);

// The public key of a provider's key pair (RSA: rsaEncryption with the DER RSAPublicKey;
// SM2: id-ecPublicKey with the SM2 curve and the uncompressed point).
BOOL CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey,
                              DWORD dwKeySpec, DWORD dwCertEncodingType,
                              PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo);
// An RSA public key (rsaEncryption with the DER RSAPublicKey) as a key of the provider, for
// CryptVerifySignatureW and CryptEncrypt; NTE_BAD_ALGID for other algorithms, NTE_BAD_PUBLIC_KEY
// for a key that does not decode.
BOOL CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType,
                              PCERT_PUBLIC_KEY_INFO pInfo, HCRYPTKEY* phKey);

// The provider of the certificate's private key, from its CERT_KEY_PROV_INFO_PROP_ID, else from
// that of the same certificate in a "MY" store (the user's, then the machine's);
// CRYPT_E_NO_KEY_PROPERTY when neither has one. *pfCallerFreeProvOrNCryptKey is always TRUE.
inline constexpr DWORD CRYPT_ACQUIRE_CACHE_FLAG = 0x00000001;
inline constexpr DWORD CRYPT_ACQUIRE_USE_PROV_INFO_FLAG = 0x00000002;
inline constexpr DWORD CRYPT_ACQUIRE_COMPARE_KEY_FLAG = 0x00000004;
inline constexpr DWORD CRYPT_ACQUIRE_SILENT_FLAG = 0x00000040;
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey,
                                       DWORD* pdwKeySpec, BOOL* pfCallerFreeProvOrNCryptKey);

// ---------------------------------------------------------------------------------------------
// Names

inline constexpr DWORD CERT_SIMPLE_NAME_STR = 1;
inline constexpr DWORD CERT_OID_NAME_STR = 2;
inline constexpr DWORD CERT_X500_NAME_STR = 3;
inline constexpr DWORD CERT_NAME_STR_SEMICOLON_FLAG = 0x40000000;
inline constexpr DWORD CERT_NAME_STR_NO_PLUS_FLAG = 0x20000000;
inline constexpr DWORD CERT_NAME_STR_NO_QUOTING_FLAG = 0x10000000;
inline constexpr DWORD CERT_NAME_STR_CRLF_FLAG = 0x08000000;
inline constexpr DWORD CERT_NAME_STR_COMMA_FLAG = 0x04000000;
inline constexpr DWORD CERT_NAME_STR_REVERSE_FLAG = 0x02000000;

inline constexpr DWORD CERT_NAME_EMAIL_TYPE = 1;
inline constexpr DWORD CERT_NAME_RDN_TYPE = 2;
inline constexpr DWORD CERT_NAME_ATTR_TYPE = 3;
inline constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
inline constexpr DWORD CERT_NAME_FRIENDLY_DISPLAY_TYPE = 5;
inline constexpr DWORD CERT_NAME_DNS_TYPE = 6;
inline constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x1;

// The name as text. X500: "CN=Alice, O=Example, C=CN" in encoded order (reversed with
// CERT_NAME_STR_REVERSE_FLAG); values holding , + = " < > # ; a line break or outer blanks are
// quoted (quotes doubled) unless CERT_NAME_STR_NO_QUOTING_FLAG; several values of one RDN are
// joined by " + ". Unknown attribute types read "OID.<dotted>", values that are not strings
// "#<hex of their DER>". Returns the length with the NUL; a short buffer is filled and
// truncated.
DWORD CertNameToStrW(DWORD dwCertEncodingType, const CERT_NAME_BLOB* pName, DWORD dwStrType,
                     LPWSTR psz, DWORD csz);
// SIMPLE_DISPLAY: the subject's first CN, OU, O or e-mail attribute, else the first e-mail of
// the alternative name; ATTR: the first value of the OID in pvTypePara; RDN: CertNameToStrW
// with the DWORD in pvTypePara; EMAIL, DNS: the alternative name first, then the name;
// FRIENDLY_DISPLAY: the friendly-name property, else SIMPLE_DISPLAY. Nothing found gives the
// empty text (1).
DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                         const void* pvTypePara, LPWSTR pszNameString, DWORD cchNameString);

// ---------------------------------------------------------------------------------------------
// Decoding

// Structure types, as small integers in place of the LPCSTR.
#define ZELVANE_STRUCT_TYPE(n) reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(n))
#define X509_KEY_USAGE ZELVANE_STRUCT_TYPE(14)
#define X509_BASIC_CONSTRAINTS2 ZELVANE_STRUCT_TYPE(15)
#define X509_OCTET_STRING ZELVANE_STRUCT_TYPE(25)
#define X509_BITS ZELVANE_STRUCT_TYPE(26)
#define X509_ENHANCED_KEY_USAGE ZELVANE_STRUCT_TYPE(36)

inline constexpr DWORD CRYPT_DECODE_NOCOPY_FLAG = 0x1;
inline constexpr DWORD CRYPT_DECODE_ALLOC_FLAG = 0x8000;

struct CERT_BASIC_CONSTRAINTS2_INFO {
    BOOL fCA;
    BOOL fPathLenConstraint;
    DWORD dwPathLenConstraint;
};
struct CERT_ENHKEY_USAGE {
    DWORD cUsageIdentifier;
    LPSTR* rgpszUsageIdentifier;
};
using CERT_ENHANCED_KEY_USAGE = CERT_ENHKEY_USAGE;

struct CRYPT_DECODE_PARA {
    DWORD cbSize;
    void* (*pfnAlloc)(size_t cbSize);
    void (*pfnFree)(void* pv);
};

// X509_KEY_USAGE / szOID_KEY_USAGE and X509_BITS give a CRYPT_BIT_BLOB; X509_OCTET_STRING /
// szOID_SUBJECT_KEY_IDENTIFIER a CRYPT_DATA_BLOB; X509_BASIC_CONSTRAINTS2 /
// szOID_BASIC_CONSTRAINTS2 a CERT_BASIC_CONSTRAINTS2_INFO; X509_ENHANCED_KEY_USAGE /
// szOID_ENHANCED_KEY_USAGE a CERT_ENHKEY_USAGE. With CRYPT_DECODE_ALLOC_FLAG the result is
// allocated (release with LocalFree) and its address stored at pvStructInfo.
BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                         DWORD cbEncoded, DWORD dwFlags, CRYPT_DECODE_PARA* pDecodePara,
                         void* pvStructInfo, DWORD* pcbStructInfo);

// ---------------------------------------------------------------------------------------------
// Stores

#define CERT_STORE_PROV_MSG ZELVANE_STRUCT_TYPE(1)
#define CERT_STORE_PROV_MEMORY ZELVANE_STRUCT_TYPE(2)
#define CERT_STORE_PROV_PKCS7 ZELVANE_STRUCT_TYPE(5)
#define CERT_STORE_PROV_SYSTEM_A ZELVANE_STRUCT_TYPE(9)
#define CERT_STORE_PROV_SYSTEM_W ZELVANE_STRUCT_TYPE(10)
#define CERT_STORE_PROV_SYSTEM CERT_STORE_PROV_SYSTEM_W

inline constexpr DWORD CERT_STORE_NO_CRYPT_RELEASE_FLAG = 0x00000001;
inline constexpr DWORD CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG = 0x00000004;
inline constexpr DWORD CERT_STORE_DELETE_FLAG = 0x00000010;
inline constexpr DWORD CERT_STORE_MAXIMUM_ALLOWED_FLAG = 0x00001000;
inline constexpr DWORD CERT_STORE_CREATE_NEW_FLAG = 0x00002000;
inline constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
inline constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCATION_MASK = 0x00FF0000;
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;

inline constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x1;
inline constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x2;

inline constexpr DWORD CERT_STORE_ADD_NEW = 1;
inline constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
inline constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES = 5;
inline constexpr DWORD CERT_STORE_ADD_NEWER = 6;
inline constexpr DWORD CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES = 7;

inline constexpr DWORD CERT_FIND_ANY = 0;
inline constexpr DWORD CERT_FIND_SHA1_HASH = 0x00010000;
inline constexpr DWORD CERT_FIND_HASH = CERT_FIND_SHA1_HASH;
inline constexpr DWORD CERT_FIND_MD5_HASH = 0x00040000;
inline constexpr DWORD CERT_FIND_PROPERTY = 0x00050000;
inline constexpr DWORD CERT_FIND_ISSUER_NAME = 0x00020004;
inline constexpr DWORD CERT_FIND_SUBJECT_NAME = 0x00020007;
inline constexpr DWORD CERT_FIND_ISSUER_STR_W = 0x00080004;
inline constexpr DWORD CERT_FIND_SUBJECT_STR_W = 0x00080007;
inline constexpr DWORD CERT_FIND_SUBJECT_CERT = 0x000B0000;
inline constexpr DWORD CERT_FIND_EXISTING = 0x000D0000;
inline constexpr DWORD CERT_FIND_KEY_IDENTIFIER = 0x000F0000;
inline constexpr DWORD CERT_FIND_CERT_ID = 0x00100000;

inline constexpr DWORD CERT_ID_ISSUER_SERIAL_NUMBER = 1;
inline constexpr DWORD CERT_ID_KEY_IDENTIFIER = 2;
inline constexpr DWORD CERT_ID_SHA1_HASH = 3;
struct CERT_ISSUER_SERIAL_NUMBER {
    CERT_NAME_BLOB Issuer;
    CRYPT_INTEGER_BLOB SerialNumber; // least significant byte first
};
struct CERT_ID {
    DWORD dwIdChoice;
    union {
        CERT_ISSUER_SERIAL_NUMBER IssuerSerialNumber;
        CRYPT_HASH_BLOB KeyId;
        CRYPT_HASH_BLOB HashId;
    };
};

// System stores: pvPara is the store's name (wide for SYSTEM_W, 8-bit for SYSTEM_A), the
// location in dwFlags; the current user's "CA" and "ROOT" include the machine's
// certificates. CERT_STORE_PROV_PKCS7: pvPara is a CRYPT_DATA_BLOB holding a DER ContentInfo
// with SignedData, of any content type OID. CERT_STORE_PROV_MSG: pvPara is a signed message's
// HCRYPTMSG, decoded; the store holds copies of its certificates.
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                         HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags, const void* pvPara);
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol);
HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore);
// The store lives on until its last context is freed.
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

// Frees pPrevCertContext and returns the next context (a new reference), or null with
// CRYPT_E_NOT_FOUND at the end.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                          DWORD dwFindFlags, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext);
// The certificate of the issuer and serial number in pCertId (a signer's CERT_INFO);
// CRYPT_E_NOT_FOUND when the store has none.
PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                  PCERT_INFO pCertId);
// The added context takes over the properties of pCertContext; certificates are the same
// when their encodings are.
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext);
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                      const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);
// Always frees the context.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);

inline constexpr DWORD CERT_STORE_CERTIFICATE_CONTEXT = 1;
inline constexpr DWORD CERT_STORE_CERTIFICATE_CONTEXT_FLAG = 1 << CERT_STORE_CERTIFICATE_CONTEXT;
inline constexpr DWORD CERT_STORE_ALL_CONTEXT_FLAG = ~0U;
// A serialized certificate element (a system store's "Blob": property entries of
// {id, 1, length} and their data, the certificate as property CERT_CERT_PROP_ID) as a context of
// its own (hCertStore null) or added to the store. Ids and lengths use their low 24 bits only,
// and the element holds one certificate: an entry with higher bits set, or a second
// certificate, fails with CRYPT_E_BAD_ENCODE; an entry running past the element, or none with
// a certificate, with CRYPT_E_FILE_ERROR. Hashes it carries are not kept: a context computes
// its own.
BOOL CertAddSerializedElementToStore(HCERTSTORE hCertStore, const BYTE* pbElement, DWORD cbElement,
                                     DWORD dwAddDisposition, DWORD dwFlags,
                                     DWORD dwContextTypeFlags, DWORD* pdwContextType,
                                     const void** ppvContext);

// ---------------------------------------------------------------------------------------------
// PKCS#12

inline constexpr DWORD CRYPT_USER_KEYSET = 0x00001000;
inline constexpr DWORD PKCS12_NO_PERSIST_KEY = 0x00008000;

// A memory store with the file's certificates; each private key goes into a new container of
// the software provider for its algorithm (RSA: "Microsoft Enhanced RSA and AES Cryptographic
// Provider", SM2: the SM2 provider), and the certificate that matches it carries
// CERT_KEY_PROV_INFO_PROP_ID. A wrong password fails with ERROR_INVALID_PASSWORD.
BOOL PFXIsPFXBlob(const CRYPT_DATA_BLOB* pPFX);
HCERTSTORE PFXImportCertStore(const CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, DWORD dwFlags);
