// Certificate user interface: a read-only view of one certificate.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "platform/ui/WinUser.h"

struct CRYPTUI_VIEWCERTIFICATE_STRUCTW {
    DWORD dwSize;
    HWND hwndParent;
    DWORD dwFlags;
    LPCWSTR szTitle; // null: "Certificate"
    PCCERT_CONTEXT pCertContext;
    LPCSTR* rgszPurposes;
    DWORD cPurposes;
    const void* pCryptProviderData;
    BOOL fpCryptProviderDataTrustedUsage;
    DWORD idxSigner;
    DWORD idxCert;
    BOOL fCounterSigner;
    DWORD idxCounterSigner;
    DWORD cStores;
    HCERTSTORE* rghStores;
    DWORD cPropSheetPages;
    const void* rgPropSheetPages;
    DWORD nStartPage;
};
using PCCRYPTUI_VIEWCERTIFICATE_STRUCTW = const CRYPTUI_VIEWCERTIFICATE_STRUCTW*;

// Shows the subject, issuer, serial number, validity (UTC) and SHA-1 thumbprint modally; the
// view changes nothing, so *pfPropertiesChanged is always FALSE. FALSE with
// ERROR_INVALID_PARAMETER for a missing record or certificate.
BOOL CryptUIDlgViewCertificateW(PCCRYPTUI_VIEWCERTIFICATE_STRUCTW pCertViewInfo,
                                BOOL* pfPropertiesChanged);
