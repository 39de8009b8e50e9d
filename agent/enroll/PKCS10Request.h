// The PKCS#10 certification request: its DER pieces (subject name from the page's DN text,
// subject public key, the attributes of a double-certificate request, signature algorithm and
// signature), the signature made inside the CSP, and the Base64 text the page receives.
//
// Every function returns an error code and writes its output only on success.
#pragma once

#include "agent/enroll/EnrollEdition.h"
#include "platform/crypt/WinCrypt.h"
#include "sdk/codec/ErrorCode.h"

#include <string>
#include <utility>
#include <vector>

namespace enroll {

using ByteBuffer = std::vector<BYTE>;

// The public key algorithms are CryptoAPI's szOID_RSA_RSA and szOID_ECC_PUBLIC_KEY with
// szOID_SM2_CURVE.
inline constexpr char szOID_MD5_RSA_SIGNATURE[] = "1.2.840.113549.1.1.4";
inline constexpr char szOID_SHA1_RSA_SIGNATURE[] = "1.2.840.113549.1.1.5";
inline constexpr char szOID_SM2_SM3_SIG[] = "1.2.156.10197.1.501";
inline constexpr char szOID_CHALLENGE_PASSWORD[] = "1.2.840.113549.1.9.7";
inline constexpr char szOID_ENCRYPTION_PUBLIC_KEY[] = "1.2.840.113549.1.9.63";

// The SM2 public key as the certification authority takes it: u32 0xB400, u32 256 (both
// little-endian), then the X and the Y field of 64 bytes, each coordinate big-endian in the
// field's first 32 bytes.
inline constexpr DWORD SM2_CA_PUBLIC_KEY_BLOB_SIZE = 136;
inline constexpr DWORD SM2_CA_PUBLIC_KEY_MAGIC = 0xB400;
inline constexpr DWORD SM2_CA_PUBLIC_KEY_BITS = 256;
inline constexpr DWORD SM2_POINT_SIZE = 65; // 04 || X || Y

// Rewrites a provider's SM2 PUBLICKEYBLOB (SM2_PUBLICKEYBLOB_SIZE bytes) in place as the
// authority's 136-byte layout and sets *pcbData to 136. E_INVALIDARG for no buffer or a blob
// shorter than the provider's.
ErrorCode ConvertSM2TmpPublicKeyStructtoCANeeded(BYTE* pbData, DWORD* pcbData);
// The uncompressed point 04 || X || Y of a provider's SM2 PUBLICKEYBLOB.
ErrorCode SM2PublicKeyBlobToPoint(const BYTE* pbBlob, DWORD cbBlob, ByteBuffer& point);

// The challenge password of double-certificate requests: the machine setting
// HKLM\SOFTWARE\Zelvane\CertEnrollment "ChallengePassword" (REG_SZ) when it is set and not empty,
// else "730518". It is written as a PrintableString, so a setting with other characters makes
// double requests fail.
std::string GetChallengePassword();

// --- The DER composer --------------------------------------------------------------------------

// One DER string of a CryptoAPI value type: CERT_RDN_OCTET_STRING (2), CERT_RDN_PRINTABLE_STRING
// (4), CERT_RDN_IA5_STRING (7) or CERT_RDN_UTF8_STRING (13, the bytes UTF-16, cb in bytes).
ErrorCode ComposeAnyString(DWORD cbValue, DWORD dwValueType, const BYTE* pbValue,
                           ByteBuffer& encoded);
// BIT STRING with 0 unused bits.
ErrorCode ComposeBITString(DWORD cbValue, const BYTE* pbValue, ByteBuffer& encoded);
// SEQUENCE { OID, value } (the value one DER element), or SEQUENCE { OID, NULL } without one.
ErrorCode ComposeSpecialAttribute(LPCSTR pszOID, const BYTE* pbValue, DWORD cbValue,
                                  ByteBuffer& encoded);

// The pieces of a DN text: pairs name=value separated by ','. No quoting exists; a value is taken
// exactly as it stands after '='. Names are compared without regard to case after every space
// has been removed from them.
std::vector<std::u16string> SplidWstr(const std::u16string& wstrText, char16_t wcSeparator);
std::u16string ReplaceWchar(const std::u16string& wstrText, char16_t wcRemoved);
// The OID text of an attribute name; empty when unknown.
std::string GetObjectID(const std::u16string& wstrName);
// The (OID, value) pairs in text order; NTE_BAD_DATA for a piece that is not exactly one name and
// one value (an empty piece, no '=' or a second one).
ErrorCode ParseSubject(const std::u16string& wstrSubjectDN,
                       std::vector<std::pair<std::string, std::u16string>>& pairs);
// One RDN: SET { SEQUENCE { OID, value } } with the value's string type by OID and edition.
ErrorCode ComposeSubjectChild(EnrollEdition edition, const std::string& strOID,
                              const std::u16string& wstrValue, ByteBuffer& encoded);
// The Name, its RDNs in the reverse order of the text; an empty text gives 30 00.
ErrorCode ComposeSubject(EnrollEdition edition, const std::u16string& wstrSubjectDN,
                         ByteBuffer& encoded);

// SubjectPublicKeyInfo: RSA { rsaEncryption, NULL } with the DER RSAPublicKey; SM2
// { id-ecPublicKey, the curve OID } with the 65-byte point.
ErrorCode ComposeSignPublicKeyData(LPCSTR pszPublicKeyOID, LPCSTR pszParametersOID,
                                   const BYTE* pbKey, DWORD cbKey, bool bSM2, ByteBuffer& encoded);
// [0] { challengePassword, encryption public key } of a double-certificate request, each as
// SEQUENCE { type, value } (not the SET OF values of PKCS#9).
ErrorCode ComposeAttributes(const BYTE* pbExchangeKey, DWORD cbExchangeKey,
                            const std::string& strChallengePassword, ByteBuffer& encoded);
// AlgorithmIdentifier with NULL parameters.
ErrorCode ComposeSignAlgorithm(LPCSTR pszSignatureOID, ByteBuffer& encoded);
// The signature BIT STRING: RSA the big-endian signature as it is; SM2 the DER
// SEQUENCE { r, s } of the 64-byte big-endian raw signature (0x8007000D for another length).
ErrorCode ComposeSignature(DWORD cbSignature, const BYTE* pbSignature, bool bSM2,
                           ByteBuffer& encoded);

// What a request is made of.
struct CertRequestInfoParams {
    std::u16string wstrSubjectDN;
    LPCSTR pszPublicKeyOID = nullptr;
    LPCSTR pszParametersOID = nullptr; // SM2 only
    const BYTE* pbSubjectKey = nullptr;
    DWORD cbSubjectKey = 0;
    const BYTE* pbExchangeKey = nullptr; // double-certificate requests only
    DWORD cbExchangeKey = 0;
    bool bSM2 = false;
};
ErrorCode ComposeCertRequestInfo(EnrollEdition edition, const CertRequestInfoParams& params,
                                 ByteBuffer& encoded);

// --- Signing and the request text ----------------------------------------------------------------

// Hashes the data with algHash inside the provider (pieces of 16384 bytes) and signs it with the
// container's key of dwKeySpec. The signature comes back big-endian: RSA as a whole, SM2 as r
// then s of 32 bytes each.
ErrorCode PKCS10CalculateHashandSign(HCRYPTPROV hProv, LPCSTR pszPublicKeyOID, const BYTE* pbData,
                                     DWORD cbData, ALG_ID algHash, DWORD dwKeySpec,
                                     ByteBuffer& signature);

// Base64 text broken into lines of 64 characters by CR LF (none after the last); CR and LF
// already in the text are dropped first.
ErrorCode TransformBase64EncodedDatatoHoldCRLFPer64Chars(const char* pszText, DWORD cchText,
                                                         std::string& strResult);

// The whole request: for SM2 the subject key (and exchange key) are the provider's
// PUBLICKEYBLOBs, turned into the point (and the authority's layout) here; for RSA the DER
// RSAPublicKeys. The result is the Base64 text in lines of 64.
struct RequestSigning {
    DWORD dwKeySpec = AT_KEYEXCHANGE;
    HCRYPTPROV hProv = 0;
    ALG_ID algHash = CALG_SHA1;
    LPCSTR pszSignatureOID = nullptr;
};
ErrorCode PKCS10RequestBase64(EnrollEdition edition, const RequestSigning& signing,
                              CertRequestInfoParams params, std::string& strRequest);

} // namespace enroll
