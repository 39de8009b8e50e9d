// Detached PKCS#7 signatures over files with store certificates (RSA), and the verification of
// detached PKCS#7 and bare RSA signatures over data and files through CryptoAPI.
//
// Verification checks the signature against the certificate given or carried in the message;
// whether that certificate is trusted (chain, validity time, usage) is not looked at. Results
// are error codes as in CryptoAPISigning.h.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "platform/oleaut/OleAuto.h"
#include "sdk/codec/ErrorCode.h"

// The Base64 detached SignedData (one line) over the file's content, signed with the
// certificate's key under algHash. NTE_BAD_ALGID for a hash without object identifiers.
ErrorCode SignFile(BSTR* pbstrSignature, LPCWSTR lpwszFileName, PCCERT_CONTEXT pCertContext,
                   ALG_ID algHash);

// Verifies a DER detached SignedData of exactly one signer over the file: 0xA0071008 for none
// or more than one. A signer with signed attributes is checked as RFC 5652 says: its
// messageDigest must be the file's hash (else CRYPT_E_HASH_VALUE), its content type the
// message's inner content type (else CRYPT_E_UNEXPECTED_MSG_TYPE; CRYPT_E_AUTH_ATTR_MISSING
// without either attribute), and its signature covers the DER SET of the attributes.
ErrorCode VerifyFileSignature(const BYTE* pbPKCS7, DWORD cbPKCS7, LPCWSTR lpwszFileName);
ErrorCode VerifyFileSignatureBase64(LPCWSTR lpwszPKCS7, LPCWSTR lpwszFileName);

// The ALG_ID of a digest algorithm's OID (MD5, SHA-1, SHA-256/384/512, compared exactly);
// NTE_BAD_ALGID for any other.
ErrorCode GetHashALGID(LPCSTR pszOID, ALG_ID* pAlgId);

// A big-endian RSA PKCS#1 v1.5 signature under the certificate's public key over the data or,
// with bFile, over the file's content. The caller's signature buffer is left as it was.
// NTE_BAD_SIGNATURE when it does not verify.
ErrorCode VerifyHashSignedData(ALG_ID algHash, PCCERT_CONTEXT pCertContext, const BYTE* pbData,
                               DWORD cbData, const BYTE* pbSignature, DWORD cbSignature,
                               LPCWSTR lpwszFileName, bool bFile);

// The whole file in a new[] buffer with one zero byte after it (ppbData may be null to ask for
// the size alone). E_INVALIDARG for no name; 0xA0072026 for a file whose size does not fit a
// DWORD; the system's code for a failed or short read, with nothing handed out.
ErrorCode ReadFileSimple(LPCWSTR lpwszFileName, BYTE** ppbData, DWORD* pcbData);

// The name of the first installed PROV_RSA_AES provider, new[]; E_FAIL when there is none.
ErrorCode GetAESProviderName(LPWSTR* ppwszName);

// A verification-context provider suited to the algorithm: the Enhanced provider for 3DES, MD5
// and SHA-1, the default PROV_RSA_AES provider for SHA-2 (E_FAIL when none is installed), the
// Base provider otherwise. The caller releases it.
ErrorCode CryptAcquireContextbyAlgorithm(HCRYPTPROV* phProv, ALG_ID algId);
