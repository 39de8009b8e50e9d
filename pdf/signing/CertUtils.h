// The control's certificate utilities: opening the certificate of a PKCS#12 file or an SM2
// soft-certificate file, the smart-key record a handle may hold, and the information texts the
// control's script methods return about a certificate.
#pragma once

#include "pdf/sdk/SKFDevice.h"
#include "platform/crypt/WinCrypt.h"
#include "sdk/access/ui/CertHandle.h"
#include "sdk/codec/ErrorCode.h"

// A certificate whose key a smart key holds: its signing record and certificate, both owned.
// The certificate comes first, as the handle reads it of any record built outside sdk/access.
struct SKFCertEx {
    PCCERT_CONTEXT pCertContext;
    SKFCert* pSKFCert;
};

// Releases the device (FreeSKFCert) and the certificate and frees the record; the pointer
// becomes null. A null record is ignored.
void DeleteSKFCertEx(SKFCertEx** ppSKFCert);
// Empties the handle, then takes the record over as kind 4; the caller's pointer becomes null.
void AssignToCertHandle(CertHandle* pHandle, SKFCertEx*& pSKFCert);

// The first certificate of the PKCS#12 data that can sign now and has its key. The keys stay in
// this process only; nothing is written to a key container.
ErrorCode CreateCertContextFromPFX(const CRYPT_DATA_BLOB* pPFX, LPCWSTR lpwszPassword,
                                   PCCERT_CONTEXT* ppCertContext);
// The key and certificate of an SM2 soft-certificate file, checked for validity now and for
// digital signatures. A new record (DeleteSM2SoftCert frees it).
ErrorCode CreateSM2SoftCertFromSM2(const CRYPT_DATA_BLOB* pSM2, LPCWSTR lpwszPassword,
                                   SM2SoftCert** ppSoftCert);
// The bytes as one line of Base64 in wide text (delete[]).
ErrorCode EncodeBase64Wide(const BYTE* pbData, DWORD cbData, LPWSTR* ppwszText);

// One fact of the certificate as new text (delete[]), by name in any case: "SubjectCN",
// "SubjectDN", "IssuerDN", "SerialNumber", "ValidFrom", "ValidTo" (local time),
// "UTCValidFrom", "UTCValidTo", "CSPName", "CertAlgorithm", "CertContent".
ErrorCode GetCertInfo(PCCERT_CONTEXT pCertContext, LPCWSTR lpwszType, LPWSTR* ppwszInfo);
