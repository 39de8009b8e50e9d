// Signing with a key on a smart key through the SKF interface: SM2 or RSA, over a ready hash or
// over data. Each call checks that the certificate allows digital signatures, opens the
// application and container (presenting the PIN anew), signs and closes them again, so that the
// device's count of users is the same afterwards. The signature is handed out (new[]) only when
// both out pointers are given. Results as in SKFDevice.h; 87 also for a hash that does not
// match its algorithm.
#pragma once

#include "pdf/sdk/SKFDevice.h"

// r || s, 64 octets.
ErrorCode SkSignHash_SM2(const SKFCert* pstCert, const char* pszPIN, const BYTE* pbyHash,
                         int nHashSize, BYTE** ppbySignature, int* pnSignatureSize);
// PKCS#1 v1.5 over the DigestInfo of the hash; nHashNID is 4, 64, 672, 673 or 674.
ErrorCode SKSignHash_RSA(const SKFCert* pstCert, const char* pszPIN, const BYTE* pbyHash,
                         int nHashSize, int nHashNID, BYTE** ppbySignature, int* pnSignatureSize);
// SM2 over SM3(Z || data), Z of the certificate's key and the default identity. The user
// identity arguments are not read.
ErrorCode SkSignPKCS1_SM2(const SKFCert* pstCert, const char* pszPIN, const BYTE* pbyData,
                          int nDataSize, const BYTE* pbyUserID, int nUserIDSize,
                          BYTE** ppbySignature, int* pnSignatureSize);
// RSA over the data's digest by NID.
ErrorCode SkSignPKCS1_RSA(const SKFCert* pstCert, const char* pszPIN, const BYTE* pbyData,
                          int nDataSize, int nHashNID, BYTE** ppbySignature, int* pnSignatureSize);
