// Certificates that live only in the key containers of CSPs (as SM2 device providers keep
// them), found by walking the containers and filtered like store certificates.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "sdk/access/CertificateFilter.h"
#include "sdk/codec/ErrorCode.h"

#include <vector>

inline constexpr size_t UNREGISTERED_NAME_SIZE = 260;

// Released only with CertFreeUnregisteredCertContext.
struct UNREGISTERED_CERT_CONTEXT {
    WCHAR wszProviderName[UNREGISTERED_NAME_SIZE];
    WCHAR wszContainerName[UNREGISTERED_NAME_SIZE];
    DWORD dwKeySpec; // AT_KEYEXCHANGE or AT_SIGNATURE
    PCCERT_CONTEXT pCertContext;
};
using PUNREGISTERED_CERT_CONTEXT = UNREGISTERED_CERT_CONTEXT*;

// E_INVALIDARG for a null certificate, then an empty or null provider or container name, and
// for a name of UNREGISTERED_NAME_SIZE characters or more (the record could not hold it).
ErrorCode CertCreateUnregisteredCertContext(LPCWSTR lpwszContainerName, LPCWSTR lpwszProviderName,
                                            PCCERT_CONTEXT pCertContext, DWORD dwKeySpec,
                                            PUNREGISTERED_CERT_CONTEXT* ppContext);
ErrorCode CertDuplicateUnregisteredCertContext(const UNREGISTERED_CERT_CONTEXT* pContext,
                                               PUNREGISTERED_CERT_CONTEXT* ppCopy);
void CertFreeUnregisteredCertContext(PUNREGISTERED_CERT_CONTEXT pContext);
void RemoveAllUnregisteredCertificates(std::vector<PUNREGISTERED_CERT_CONTEXT>& vecContexts);

// The certificate of one key of one container; 0xA0071009 when CryptoAPI already knows its key.
ErrorCode GetUnregisteredCertfromContainer(LPCWSTR lpwszProviderName, LPCWSTR lpwszContainerName,
                                           DWORD dwKeySpec, PUNREGISTERED_CERT_CONTEXT* ppContext);
// The filter's name, key-usage, key-identifier, serial, time and algorithm rules; E_FAIL when
// one does not pass.
ErrorCode CheckUnregisteredCertficate(PCCERT_CONTEXT pCertContext, const CertFilter* pFilter);
// Appends the passing records of every container of the provider.
ErrorCode FilterUnregisteredCertificatesfromSpecifiedCSP(
    LPCWSTR lpwszProviderName, const CertFilter* pFilter,
    std::vector<PUNREGISTERED_CERT_CONTEXT>& vecContexts);
// The same over a "||"-separated list (null: every installed provider), skipping providers whose
// names contain "Microsoft".
ErrorCode
FilterUnregisteredCertificatesfromCSP(LPCWSTR lpwszCSPNameList, const CertFilter* pFilter,
                                      std::vector<PUNREGISTERED_CERT_CONTEXT>& vecContexts);
