// Certificate getters, the query-id dispatcher and the filter predicates over certificate
// contexts. Text and byte results are new[] arrays the caller releases with delete[]; a
// failing getter hands out nothing.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "sdk/codec/ErrorCode.h"

#include <string>
#include <vector>

// Query ids of QueryCertContextInfo.
enum : DWORD {
    QUERYID_SUBJECT_FULL = 1,   // wide text, X.500
    QUERYID_SUBJECT_SIMPLE = 2, // wide text, values only
    QUERYID_ISSUER = 3,         // wide text
    QUERYID_SERIALNUMBER = 4,   // bytes, least significant first
    QUERYID_PROVIDERNAME = 5,   // wide text
    QUERYID_TODATE = 6,         // SYSTEMTIME (the caller's)
    QUERYID_FROMDATE = 7,       // SYSTEMTIME (the caller's)
    QUERYID_SUBJECTKEYID = 8,   // bytes
    QUERYID_KEYUSAGE = 9,       // DWORD (the caller's)
    QUERYID_CONTAINERNAME = 10, // wide text
    QUERYID_COMMONNAME = 11,    // wide text
};

// Name getters: the length counts the NUL, as CryptoAPI reports it. The subject is written
// with the string type or-ed with CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG.
ErrorCode GetCertCN(PCCERT_CONTEXT pCertContext, LPWSTR* ppwszCN, DWORD* pcchCN);
ErrorCode GetCertSubject(PCCERT_CONTEXT pCertContext, LPWSTR* ppwszSubject, DWORD* pcchSubject,
                         DWORD dwStrType);
ErrorCode GetCertIssuer(PCCERT_CONTEXT pCertContext, LPWSTR* ppwszIssuer, DWORD* pcchIssuer);
// The first byte of the key-usage bits; length 4.
ErrorCode GetCertKeyUsage(PCCERT_CONTEXT pCertContext, DWORD* pdwKeyUsage, DWORD* pcbKeyUsage);
// As CryptoAPI holds it: least significant byte first, every octet of the encoding.
ErrorCode GetCertSerialNumber(PCCERT_CONTEXT pCertContext, BYTE** ppbSerial, DWORD* pcbSerial);
// In encoded order. A null ppbKeyID only tests that the extension is there.
ErrorCode GetCertSubjectKeyID(PCCERT_CONTEXT pCertContext, BYTE** ppbKeyID, DWORD* pcbKeyID);
// The provider and container of the private key; lengths without the NUL.
ErrorCode GetCertProviderName(PCCERT_CONTEXT pCertContext, LPWSTR* ppwszName, DWORD* pcchName);
ErrorCode GetCertContainerName(PCCERT_CONTEXT pCertContext, LPWSTR* ppwszName, DWORD* pcchName);
// UTC; length 16.
ErrorCode GetCertToDate(PCCERT_CONTEXT pCertContext, SYSTEMTIME* pstDate, DWORD* pcbDate);
ErrorCode GetCertFromDate(PCCERT_CONTEXT pCertContext, SYSTEMTIME* pstDate, DWORD* pcbDate);

// pvData is the address of the result pointer (LPWSTR* or BYTE*), or for ids 6, 7 and 9 the
// caller's SYSTEMTIME or DWORD.
ErrorCode QueryCertContextInfo(PCCERT_CONTEXT pCertContext, DWORD dwQueryID, LPVOID pvData,
                               DWORD* pdwDataLen);

// Predicates: VELM_OK when the certificate satisfies the criterion; an absent criterion passes.
ErrorCode CheckCertSubjectName(PCCERT_CONTEXT pCertContext, DWORD dwStrType,
                               const std::vector<std::u16string>& vecItems);
ErrorCode CheckCertIssuer(PCCERT_CONTEXT pCertContext, const std::vector<std::u16string>& vecItems);
ErrorCode CheckCertKeyUsage(DWORD dwKeyUsage, PCCERT_CONTEXT pCertContext);
ErrorCode CheckCertSubjectKeyID(LPCWSTR lpwszSubjectKeyID, PCCERT_CONTEXT pCertContext);
ErrorCode CheckCertSerialNumber(LPCWSTR lpwszSerialNumber, PCCERT_CONTEXT pCertContext);
// The byte forms: a null value passes; otherwise the certificate's value must have exactly
// cbValue bytes and be equal to it.
ErrorCode CheckCertSubjectKeyID(PCCERT_CONTEXT pCertContext, const BYTE* pbSubjectKeyID,
                                DWORD cbSubjectKeyID);
ErrorCode CheckCertSerialNumber(PCCERT_CONTEXT pCertContext, const BYTE* pbSerialNumber,
                                DWORD cbSerialNumber);
ErrorCode CheckCertSignatureAlg(LPCSTR pszSignatureAlgPrefix, PCCERT_CONTEXT pCertContext);
ErrorCode CheckCertTimeValidity(const FILETIME* pftTime, PCCERT_CONTEXT pCertContext);
ErrorCode CheckCSPName(PCCERT_CONTEXT pCertContext, const std::vector<std::u16string>& vecItems);

// Release every element and empty the vector.
void FreeCertContextVector(std::vector<PCCERT_CONTEXT>& vecCerts);
void CloseCertStoreVector(std::vector<HCERTSTORE>& vecStores);
