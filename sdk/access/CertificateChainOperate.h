// The installed cryptographic service providers, and the text records that describe
// certificates to a page.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/crypt/WinCrypt.h"
#include "sdk/access/ContainerCertificate.h"
#include "sdk/codec/ErrorCode.h"

#include <string>

// The names of all providers in enumeration order, joined by "||", as a new[] wide text (empty
// when there are none).
ErrorCode GetAllCSPName(LPWSTR* ppwszAllCSPName);

// --- Certificate records ---------------------------------------------------------------------
//
// A record describes one certificate to a page: subject DN (X.500 text), serial number (lower-case
// hex, most significant byte first), NotBefore and NotAfter in local time
// ("YYYY-MM-DD hh:mm:ss") and the CSP name, joined by ";". A listing joins records with "||".
// Nothing is escaped: a subject holding ";" or "||" is written as it is. On failure the output
// keeps what was appended before the failing step.

// The records of the store's certificates that carry a provider name in their key-provider
// property, in the store's order; those without are skipped. Any other failure stops the listing
// with its code. E_INVALIDARG for a null store.
ErrorCode GetAllCertificatesInfoinStore(std::u16string& wstrInfo, HCERTSTORE hCertStore);
// The record of a store certificate (CSP name from its key-provider property; CRYPT_E_NOT_FOUND
// when it has none or the property names no provider), or of a container-held one.
ErrorCode GetCertificateInfo(std::u16string& wstrInfo, PCCERT_CONTEXT pCertContext);
ErrorCode GetCertificateInfoUnregisteredCert(std::u16string& wstrInfo,
                                             const UNREGISTERED_CERT_CONTEXT* pUnregCert);
// The certificate's CRYPT_KEY_PROV_INFO in a new[] buffer (delete[]).
ErrorCode GetCertificateContextProperty(DWORD* pcbData, PCCERT_CONTEXT pCertContext,
                                        BYTE** ppbData);
// "%04d-%02d-%02d %02d:%02d:%02d" of the time; E_INVALIDARG for none.
ErrorCode GetTimeString(const SYSTEMTIME* pstTime, std::u16string& wstrTime);
// UTC to local time in place; left as it was on failure.
ErrorCode ConvertUTCtimetoLocalTime(SYSTEMTIME* pstTime);
