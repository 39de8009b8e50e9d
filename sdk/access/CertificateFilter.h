// CertFilter: how a page describes the certificate it wants, and filtering by it.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "sdk/codec/ErrorCode.h"

#include <string>
#include <vector>

// Every pointer is borrowed; a null (or 0) member restricts nothing.
struct CertFilter {
    LPCWSTR pwszSubjectDNFilter;  // "#"-separated alternatives within the subject
    LPCWSTR pwszIssuerDNFilter;   // "#"-separated alternatives within the issuer
    LPCWSTR pwszCSPNameList;      // "||"-separated provider names
    LPCWSTR pwszSubjectKeyID;     // hex, last byte first
    LPCWSTR pwszSerialNumber;     // hex, most significant byte first
    DWORD dwKeyUsage;             // at least one of these bits
    int bNeedPrivateKey;          // exactly 1: the private key must be acquirable
    LPCSTR pszSignatureAlgPrefix; // e.g. "1.2.840.113549" (RSA), "1.2.156.10197" (SM2)
    const FILETIME* pftValidTime; // valid at this instant (UTC)
    // The same two identifiers as bytes, each with its length, matched only by a value of the
    // same length and bytes (the key identifier as decoded, the serial as the context stores it).
    const BYTE* pbSubjectKeyID = nullptr;
    DWORD cbSubjectKeyID = 0;
    const BYTE* pbSerialNumber = nullptr;
    DWORD cbSerialNumber = 0;
};

// The longest filter item; longer ones are cut to it.
inline constexpr size_t MAX_FILTER_ITEM = 255;

// Appends the "#"-separated items of the text, empty ones included; null appends none.
void ParseFilters(LPCWSTR lpwszFilter, std::vector<std::u16string>& vecItems);

// The filter's name, key-usage, key-identifier, serial, time and algorithm rules (all but the
// provider and private-key ones), its subject and issuer items parsed once by ParseFilters.
bool PassesCertificateRules(PCCERT_CONTEXT pCertContext, const CertFilter& filter,
                            const std::vector<std::u16string>& vecSubjectItems,
                            const std::vector<std::u16string>& vecIssuerItems);

// Duplicates of the store's certificates in enumeration order.
ErrorCode ExtractCertificatesFromStore(HCERTSTORE hStore, std::vector<PCCERT_CONTEXT>& vecCerts);
// The same from the current user's "MY" store.
ErrorCode ExtractCertificatesFromLocalStore(std::vector<PCCERT_CONTEXT>& vecCerts);
// Appends the certificates of the current user's system store of that name, opened read-only.
ErrorCode ExtractCertificatesFromLocalStore(LPCWSTR lpwszStoreName,
                                            std::vector<PCCERT_CONTEXT>& vecCerts);
// Duplicates of the candidates that pass, in their order; a null filter passes all.
ErrorCode FilterCertificates(const CertFilter* pFilter,
                             const std::vector<PCCERT_CONTEXT>& vecCandidates,
                             std::vector<PCCERT_CONTEXT>& vecCerts);
// Duplicates of the certificates of the store that pass, appended to vecCerts.
ErrorCode FilterCertificatesFromStore(HCERTSTORE hStore, const CertFilter* pFilter,
                                      std::vector<PCCERT_CONTEXT>& vecCerts);
ErrorCode FilterCertificatesfromLocalStore(const CertFilter* pFilter,
                                           std::vector<PCCERT_CONTEXT>& vecCerts);
