// SM2 signing with SM2 file certificates and SM2 verification, in software: every signature is
// SM2 over e = SM3(Z || M), M being the data or a file's whole content and Z the signer's, with
// the default user identity. Signatures go out raw (r || s, 64 octets), as Base64 of the PKCS#1
// form (DER SEQUENCE { r, s }) or as Base64 of an SM2 signed data.
//
// Files are open C streams of any size, hashed in 16 KiB blocks from their start and never
// closed here; an SM2 file certificate is a stream holding the Base64 text of one, read whole.
// Passwords are NUL-terminated UTF-8 and never traced.
//
// Results: 0; -1 for a failed step, a signature that does not verify included; 87 for a missing
// stream or argument; 30 for a read error; 0xA0071103 when a file certificate cannot be decoded;
// 0xA0071104 when a detached signature carries content; 0xA0071108 when the password does not
// open the key; 0x80090006 for a PKCS#1 signature of a size no SM2 signature has; the codes of
// the steps otherwise. What is handed out is a new[] array and its length, written only on
// success.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"
#include "sdk/codec/SMFileCertOperations.h"

#include <cstdio>

// e over the whole file under the public key (X, Y): 32 octets into pbyDigest.
ErrorCode CalculateSM3FileHashEx(const BYTE* pbyX, const BYTE* pbyY, FILE* fpSourceFile,
                                 BYTE* pbyDigest);

// Raw signatures with a key pair.
ErrorCode SignData_Raw_ByKeyPair(const BYTE* pbyData, int nDataSize, const SM2_KEY_PAIR* pKeyPair,
                                 BYTE** ppbySignature, int* pnSignatureSize);
ErrorCode SignFile_Raw_ByKeyPair(FILE* fpSourceFile, const SM2_KEY_PAIR* pKeyPair,
                                 BYTE** ppbySignature, int* pnSignatureSize);

// Signatures with an SM2 file certificate. Its certificate must allow digital signatures (else
// the key-usage check's code, before the password is tried).
ErrorCode SignData_Raw_BySM2PFX(const char* pszPassword, FILE* fpSM2PFX, const BYTE* pbyData,
                                int nDataSize, BYTE** ppbySignature, int* pnSignatureSize);
ErrorCode SignData_PKCS1_BySM2PFX(const char* pszPassword, FILE* fpSM2PFX, const BYTE* pbyData,
                                  int nDataSize, char** ppszSignature, int* pnSignatureLength);
// Signed data with the file certificate's certificate, the data embedded when bAttached is set.
ErrorCode SignData_PKCS7_BySM2PFX(const char* pszPassword, FILE* fpSM2PFX, const BYTE* pbyData,
                                  int nDataSize, BOOL bAttached, char** ppszSignature,
                                  int* pnSignatureLength);
ErrorCode SignFile_Raw_BySM2PFX(const char* pszPassword, FILE* fpSourceFile, FILE* fpSM2PFX,
                                BYTE** ppbySignature, int* pnSignatureSize);
ErrorCode SignFile_PKCS1_BySM2PFX(const char* pszPassword, FILE* fpSourceFile, FILE* fpSM2PFX,
                                  char** ppszSignature, int* pnSignatureLength);
// Always detached: the file is never embedded.
ErrorCode SignFile_PKCS7Detached_BySM2PFX(const char* pszPassword, FILE* fpSourceFile,
                                          FILE* fpSM2PFX, char** ppszSignature,
                                          int* pnSignatureLength);

// Verification. A PKCS#1 signature is 64 octets r || s or a DER SEQUENCE { r, s } of 66 to 72
// octets; certificates are Base64 of their DER.
ErrorCode VerifySignature_PKCS1_ByCert(const char* pszSignature, int nSignatureLength,
                                       const BYTE* pbyData, int nDataSize, const char* pszCert,
                                       int nCertLength);
ErrorCode VerifyFileSignature_PKCS1_ByCert(const char* pszSignature, int nSignatureLength,
                                           const char* pszCert, int nCertLength,
                                           FILE* fpSourceFile);
// A raw 64-octet signature of a file under (X, Y).
ErrorCode VerifyFileSignature_Raw(FILE* fpSourceFile, const BYTE* pbyX, const BYTE* pbyY,
                                  const BYTE* pbySignature, int nSignatureSize);
// Detached SM2 signed data (DER) over the data, against the certificate it carries; on success
// the signer's DER certificate is handed out when both of its pointers are given.
ErrorCode VerifySignature_DERPKCS7Detached(const BYTE* pbyDER, int nDERSize, const BYTE* pbyData,
                                           int nDataSize, BYTE** ppbyCertData, int* pnCertDataSize);
// The same for its Base64 text, and over a file.
ErrorCode VerifySignature_PKCS7Detached(const char* pszSignature, int nSignatureLength,
                                        const BYTE* pbyData, int nDataSize);
ErrorCode SM2_VerifyFileSignature_PKCS7Detached(const char* pszSignature, int nSignatureLength,
                                                FILE* fpSourceFile);
