// Removing the authority's retired CA certificates: retired intermediates from the machine's
// and then the current user's "CA" store, retired roots from the machine's "CA" store and, as
// the registry key named by their thumbprint, from the machine's root store. The current user's
// root store is never touched. The machine-wide steps need administrative rights; without them
// they fail (traced) and the next row is processed.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "sdk/access/CertificateChainOperate.h"
#include "sdk/access/CertificateFilter.h"
#include "sdk/codec/ErrorCode.h"

#include <cstddef>

enum class RetiredCaKind { Intermediate, Root };

// One retired CA. Intermediate: serial (hex), subject DN, issuer DN. Root: thumbprint (40 hex
// digits), serial (hex), subject DN (also its issuer DN).
struct RetiredCaEntry {
    RetiredCaKind kind;
    LPCWSTR pwszFirst;
    LPCWSTR pwszSecond;
    LPCWSTR pwszThird;
};

// The two tables, in deletion order (each hierarchy's intermediates before its root).
const RetiredCaEntry* GetRetiredRSACaTable(size_t* pcRows);
const RetiredCaEntry* GetRetiredSM2CaTable(size_t* pcRows);

// Every row of the table, each row's code only traced; always 0. The SM2 table is cut to the
// build's rows.
ErrorCode DeleteRSADiscardCert();
ErrorCode DeleteSM2DiscardCert(const CertChainBuild& build = kMainCertChainBuild);

ErrorCode DeleteIntermediateCert(LPCWSTR lpwszSerial, LPCWSTR lpwszSubjectDN,
                                 LPCWSTR lpwszIssuerDN);
ErrorCode DeleteTrustedRootCert(LPCWSTR lpwszThumbprint, LPCWSTR lpwszSerial,
                                LPCWSTR lpwszSubjectDN, LPCWSTR lpwszIssuerDN);
// Deletes every certificate of the location's "CA" store that passes the filter. The location
// is CERT_SYSTEM_STORE_LOCAL_MACHINE or CERT_SYSTEM_STORE_CURRENT_USER (else E_INVALIDARG).
ErrorCode DeleteCertificateFromStore(DWORD dwStoreLocation, const CertFilter& filter);
// The key named by the thumbprint under the machine's root certificates.
ErrorCode DeleteRegistryKey(LPCWSTR lpwszThumbprint);
