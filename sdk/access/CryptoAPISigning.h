// Signing with keys that CSPs hold, PKCS#7 SignedData around the signatures, and verification
// of RSA SignedData through CryptoAPI.
//
// Two kinds of signer: an RSA certificate of a store, whose key CryptoAPI reaches through the
// certificate (content types 1.2.840.113549.1.7.1 / .2), and an SM2 certificate held only in a
// CSP key container (1.2.156.10197.6.1.4.2.1 / .2), whose CSP hashes with CALG_SM3.
//
// Every function returns an error code (0 on success; a last error e > 0 becomes
// 0x80070000 | e, NTE_ and CRYPT_E_ codes pass unchanged) and hands results out only on
// success: byte buffers allocated with new[] for the caller to delete[], texts as BSTRs.
// Signatures come out big-endian: RSA as PKCS#1, SM2 raw as r then s, 32 bytes each.
#pragma once

#include "platform/crypt/encode/CryptEncode.h"
#include "platform/oleaut/OleAuto.h"
#include "sdk/access/ContainerCertificate.h"
#include "sdk/codec/ErrorCode.h"

// Block size of the hash feeds, for data in memory and files alike.
inline constexpr DWORD SIGNING_HASH_BLOCK_SIZE = 0x4000;

inline constexpr DWORD SM2_RAW_SIGNATURE_SIZE = 64;

#define szOID_SM2_DATA "1.2.156.10197.6.1.4.2.1"
#define szOID_SM2_SIGNED_DATA "1.2.156.10197.6.1.4.2.2"
#define szOID_SM3 "1.2.156.10197.1.401"
#define szOID_SM2_SM3_SIGN "1.2.156.10197.1.301.1"

// --- Store certificates (RSA) ----------------------------------------------------------------

// The hash of the data under algHash, signed with the certificate's private key.
ErrorCode CalculateHashandSign(PCCERT_CONTEXT pCertContext, const BYTE* pbData, DWORD cbData,
                               ALG_ID algHash, BYTE** ppbSignature, DWORD* pcbSignature);
// The same over a file, streamed in SIGNING_HASH_BLOCK_SIZE blocks.
ErrorCode CalculateFileHashandSign(PCCERT_CONTEXT pCertContext, LPCWSTR lpwszFileName,
                                   ALG_ID algHash, BYTE** ppbSignature, DWORD* pcbSignature);

// CryptEncodeObject (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING) into a new buffer.
ErrorCode EncodeObject(const void* pvStructInfo, DWORD* pcbEncoded, LPCSTR lpszStructType,
                       BYTE** ppbEncoded);

// SignedData (RSA content types) around a big-endian signature, with the signer's certificate
// as its only certificate and one SignerInfo without attributes; the content goes in only when
// bAttach is set, taken from memory or, with bContentIsFile, read whole from lpwszContentFile.
// The Base64 text (dwBase64Flags as Base64EncodeEx takes them) comes out as a BSTR with its
// length in characters.
ErrorCode EncapsulatePKCS7(PCCERT_CONTEXT pCertContext, LPCSTR pszDigestOID, LPCSTR pszSignatureOID,
                           const BYTE* pbContent, DWORD cbContent, LPCWSTR lpwszContentFile,
                           bool bContentIsFile, bool bAttach, const BYTE* pbSignature,
                           DWORD cbSignature, DWORD dwBase64Flags, BSTR* pbstrPKCS7,
                           DWORD* pcchPKCS7);

// Hash, sign and wrap: the Base64 SignedData of the data. NTE_BAD_ALGID, before any key is
// touched, for a hash without object identifiers.
ErrorCode SignBinaryData(BSTR* pbstrSignature, const BYTE* pbData, DWORD cbData,
                         PCCERT_CONTEXT pCertContext, ALG_ID algHash, bool bAttach);

// --- Container certificates (SM2) ------------------------------------------------------------

// The raw SM2 signature of the data, hashed by the container's CSP with CALG_SM3 (the data is
// passed as it is; the CSP decides what its hash covers). A CSP signature of another length
// than 64 bytes gives 0x8007000D.
ErrorCode SM2CalculateHashandSignbyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pUnregCert,
                                                    const BYTE* pbData, DWORD cbData,
                                                    BYTE** ppbSignature, DWORD* pcbSignature);
// The same with the key of a store certificate, reached through the certificate's key
// provider information; the key spec is the one that information names.
ErrorCode SM2CalculateHashandSign(PCCERT_CONTEXT pCertContext, const BYTE* pbData, DWORD cbData,
                                  BYTE** ppbSignature, DWORD* pcbSignature);
// The same over a file, streamed as CalculateFileHashandSign streams it.
ErrorCode SM2CalculateFileHashandSign(PCCERT_CONTEXT pCertContext, LPCWSTR lpwszFileName,
                                      BYTE** ppbSignature, DWORD* pcbSignature);
ErrorCode SM2CalculateFileHashandSignbyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pUnregCert,
                                                        LPCWSTR lpwszFileName, BYTE** ppbSignature,
                                                        DWORD* pcbSignature);

// OCTET STRING { SEQUENCE { INTEGER r, INTEGER s } } of a 64-byte raw signature, the INTEGERs in
// DER: leading zero octets dropped, 0x00 in front when the first octet left is 0x80 or above.
// 0x8007000D for another length.
ErrorCode SM2EncodeRawSignature(DWORD* pcbEncoded, const BYTE* pbRawSignature, DWORD cbRawSignature,
                                BYTE** ppbEncoded);
// The bare SEQUENCE { INTEGER r, INTEGER s } of the same (the form a certification request
// carries in its signature BIT STRING).
ErrorCode SM2EncodeRawSignatureSequence(DWORD* pcbEncoded, const BYTE* pbRawSignature,
                                        DWORD cbRawSignature, BYTE** ppbEncoded);
// SEQUENCE { OBJECT IDENTIFIER, NULL }.
ErrorCode SM2EncodeOID(LPCSTR pszOID, BYTE** ppbEncoded, DWORD* pcbEncoded);
// SignerInfo version 1: issuer and serial (reversed from CryptoAPI's order), the two
// algorithms with NULL, and EncryptedHash copied as it is (the encoded signature value).
ErrorCode SM2EncodeSignerInfo(const CMSG_SIGNER_INFO* pSignerInfo, BYTE** ppbEncoded,
                              DWORD* pcbEncoded);
// EncapsulatePKCS7 with the SM2 content types; pbSignature is SM2EncodeRawSignature's output.
ErrorCode SM2EncapsulatePKCS7(PCCERT_CONTEXT pCertContext, LPCSTR pszDigestOID,
                              LPCSTR pszSignatureOID, const BYTE* pbContent, DWORD cbContent,
                              LPCWSTR lpwszContentFile, bool bContentIsFile, bool bAttach,
                              const BYTE* pbSignature, DWORD cbSignature, DWORD dwBase64Flags,
                              BSTR* pbstrPKCS7, DWORD* pcchPKCS7);
// Hash, sign and wrap with SM3 and the given signature algorithm.
ErrorCode SM2SignBinaryDatabyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pUnregCert,
                                              const BYTE* pbData, DWORD cbData, bool bAttach,
                                              LPCSTR pszSignatureOID, BSTR* pbstrSignature);

// --- Verification ----------------------------------------------------------------------------

// Verifies the first signer of a DER SignedData (RSA) and hands out its content, followed by
// one zero byte the length does not count, and the signer's certificate (freed by the caller
// with CertFreeCertificateContext; ppSignerCert may be null). A signature that does not verify
// gives NTE_BAD_SIGNATURE.
ErrorCode VerifySignature(const BYTE* pbPKCS7, DWORD cbPKCS7, BYTE** ppbContent, DWORD* pcbContent,
                          PCCERT_CONTEXT* ppSignerCert);
// The same for the Base64 text of the SignedData.
ErrorCode VerifySignatureBase64(LPCWSTR lpwszPKCS7, BYTE** ppbContent, DWORD* pcbContent,
                                PCCERT_CONTEXT* ppSignerCert);

// With a mode: VERIFY_PKCS7_ATTACHED as above; VERIFY_PKCS7_DETACHED verifies the signature over
// the caller's content, *ppbContent and *pcbContent going in and staying the caller's. Either way
// only the signature is checked against the certificate the message carries, not the certificate's
// trust (chain, validity time, usage).
inline constexpr int VERIFY_PKCS7_ATTACHED = 0;
inline constexpr int VERIFY_PKCS7_DETACHED = 1;
ErrorCode VerifySignature(const BYTE* pbPKCS7, DWORD cbPKCS7, int nMode, BYTE** ppbContent,
                          DWORD* pcbContent, PCCERT_CONTEXT* ppSignerCert);
ErrorCode VerifySignatureBase64(LPCWSTR lpwszPKCS7, int nMode, BYTE** ppbContent, DWORD* pcbContent,
                                PCCERT_CONTEXT* ppSignerCert);

// The verification provider ("Microsoft Enhanced RSA and AES Cryptographic Provider", else its
// prototype; 0 when neither opens, for CryptoAPI's default). Always VELM_OK.
ErrorCode AcquireVerificationProvider(HCRYPTPROV* phProv);
// The bytes of a Base64 text given as UTF-16, in a new[] buffer.
ErrorCode DecodeBase64Text(LPCWSTR lpwszText, BYTE** ppbDer, DWORD* pcbDer);
// Feeds the hash with the file's bytes in SIGNING_HASH_BLOCK_SIZE blocks up to the size the file
// had when opened (64-bit); a file that shrinks meanwhile fails with ERROR_HANDLE_EOF instead
// of being waited for.
ErrorCode CalculateFileHash(LPCWSTR lpwszFileName, HCRYPTHASH hHash);
