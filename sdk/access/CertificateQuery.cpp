/*
 * Reads single properties out of a certificate context and checks them against filter criteria.
 * The getters hand back new[] arrays that the caller deletes, or fill the caller's own SYSTEMTIME
 * or DWORD, and QueryCertContextInfo reaches them through a numeric id. The checks fetch a value
 * through a getter, or read the context directly, and answer VELM_OK for a match and another code
 * for a mismatch or a failed read. An absent criterion passes before the certificate is looked at.
 * The closing helpers release lists of contexts and stores.
 */
#include "sdk/access/CertificateQuery.h"

#include "platform/core/WideString.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Names are written with the last encoded part first and without quotes. A subject encoded as
// C=CN, O=X, CN=A reads "CN=A, O=X, C=CN" in X.500 form, so a filter item that spans several parts
// has to follow that order.
constexpr DWORD kAgentNameFlags = CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;

// A name text by two calls of fn(buffer, size), into a new zeroed array.
template <typename NameFn>
ErrorCode NameText(LPCWSTR lpwszFunction, NameFn fn, LPCWSTR lpwszMemoryStep, LPWSTR* ppwszText,
                   DWORD* pcchText)
{
    *ppwszText = nullptr;
    // The size call counts the terminating null, so even an empty name gives 1 and a 0 means
    // failure.
    DWORD cch = fn(nullptr, 0);
    if (cch == 0) {
        ErrorCode nResult = LastErrorCode();
        TRACE_FAIL_W(lpwszFunction, u"Get size", u"0 == dwSize", nResult);
        return nResult;
    }
    std::unique_ptr<WCHAR[]> text(new (std::nothrow) WCHAR[cch]);
    if (!text) {
        TRACE_FAIL_W(lpwszFunction, lpwszMemoryStep, u"NULL == pwszText", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    std::memset(text.get(), 0, cch * sizeof(WCHAR));
    // The second call's count replaces the first and is what the caller gets, terminator included.
    cch = fn(text.get(), cch);
    *ppwszText = text.release();
    *pcchText = cch;
    return VELM_OK;
}

// The value of an extension decoded as structType into a zeroed buffer of the size asked for.
ErrorCode DecodeExtension(LPCWSTR lpwszFunction, const CERT_EXTENSION& ext, LPCSTR structType,
                          std::unique_ptr<BYTE[]>& decoded)
{
    // The first call only asks for the size, which covers the decoded structure and the data it
    // points to. With CRYPT_DECODE_NOCOPY_FLAG that structure may point into the certificate's own
    // encoded bytes, so the result must not outlive the context, and callers copy out what they
    // return.
    DWORD cb = 0;
    if (!CryptDecodeObjectEx(kEncoding, structType, ext.Value.pbData, ext.Value.cbData,
                             CRYPT_DECODE_NOCOPY_FLAG, nullptr, nullptr, &cb)) {
        ErrorCode nResult = LastErrorCode();
        TRACE_FAIL_W(lpwszFunction, u"CryptDecodeObjectEx", u"FALSE == bResult", nResult);
        return nResult;
    }
    decoded.reset(new (std::nothrow) BYTE[cb]);
    if (!decoded) {
        TRACE_FAIL_W(lpwszFunction, u"New memory", u"NULL == pbDecoded", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    std::memset(decoded.get(), 0, cb);
    // The structure type has to fit the cast the caller makes afterwards: the key-usage OID
    // decodes to a CRYPT_BIT_BLOB, the subject key identifier OID to a CRYPT_DATA_BLOB.
    if (!CryptDecodeObjectEx(kEncoding, structType, ext.Value.pbData, ext.Value.cbData,
                             CRYPT_DECODE_NOCOPY_FLAG, nullptr, decoded.get(), &cb)) {
        ErrorCode nResult = LastErrorCode();
        TRACE_FAIL_W(lpwszFunction, u"CryptDecodeObjectEx", u"FALSE == bResult", nResult);
        return nResult;
    }
    return VELM_OK;
}

// The result points into the context and must not be freed; it is null when the certificate lacks
// the extension.
PCERT_EXTENSION FindExtension(PCCERT_CONTEXT pCertContext, LPCSTR pszObjId)
{
    return CertFindExtension(pszObjId, pCertContext->pCertInfo->cExtension,
                             pCertContext->pCertInfo->rgExtension);
}

// PP_NAME or PP_CONTAINER of the provider of the certificate's private key.
ErrorCode ProviderText(LPCWSTR lpwszFunction, PCCERT_CONTEXT pCertContext, DWORD dwParam,
                       LPWSTR* ppwszName, DWORD* pcchName)
{
    // Opens the provider of the private key to ask it directly, so this fails when the key cannot
    // be acquired, even if the certificate records a provider name.
    HCRYPTPROV hProv = 0;
    DWORD dwKeySpec = 0;
    if (!CryptAcquireCertificatePrivateKey(pCertContext, 0, nullptr, &hProv, &dwKeySpec, nullptr)) {
        ErrorCode nResult = LastErrorCode();
        TRACE_FAIL_W(lpwszFunction, u"CryptAcquireCertificatePrivateKey FAILED.",
                     u"FALSE == bResult", nResult);
        return nResult;
    }
    BYTE* pbData = nullptr;
    DWORD cbData = 0;
    ErrorCode nResult = GetProviderInfo(&cbData, hProv, dwParam, &pbData);
    // The buffer is owned and the provider released before the result is looked at, so the failure
    // path leaks neither.
    std::unique_ptr<BYTE[]> data(pbData);
    CryptReleaseContext(hProv, 0);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(lpwszFunction, u"GetProviderInfo FAILED.", u"VELM_OK != nResult", nResult);
        return nResult;
    }
    LPWSTR pwszName = nullptr;
    DWORD cchName = 0;
    nResult = UTF8ToUTF16(reinterpret_cast<LPCSTR>(data.get()), &pwszName, &cchName);
    // Owned before the check for the same reason; the outputs are written only on success.
    std::unique_ptr<WCHAR[]> name(pwszName);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(lpwszFunction, u"UTF8ToUTF16 FAILED.", u"VELM_OK != nResult", nResult);
        return nResult;
    }
    *ppwszName = name.release();
    *pcchName = cchName;
    return VELM_OK;
}

// The date stays in UTC, as the certificate holds it; nothing here converts it to local time.
ErrorCode DateOf(const FILETIME& ft, SYSTEMTIME* pstDate, DWORD* pcbDate)
{
    FileTimeToSystemTime(&ft, pstDate);
    *pcbDate = sizeof(SYSTEMTIME);
    return VELM_OK;
}

// A hex criterion, its bytes taken last pair first, against the bytes a getter gives: equal
// length and bytes pass. A null or empty criterion passes without reading the certificate; a
// malformed one fails before it.
template <typename Getter>
ErrorCode CheckHexCriterion(LPCWSTR lpwszFunction, LPCWSTR lpwszHex, Getter getBytes)
{
    // An empty text counts as no criterion, the same as null.
    if (lpwszHex == nullptr || *lpwszHex == 0) return VELM_OK;
    BYTE* pbWanted = nullptr;
    DWORD cbWanted = 0;
    // The reversal suits serial numbers, which the context stores least significant byte first:
    // "0A1B" becomes 1B 0A, the stored form of serial 0x0A1B. A key identifier is decoded in its
    // natural order, so its criterion has to be written backwards: "0A1B" matches the identifier
    // 1B 0A.
    ErrorCode nResult = ConvertStringToBinaryData(&cbWanted, lpwszHex, &pbWanted, 1);
    std::unique_ptr<BYTE[]> wanted(pbWanted);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(lpwszFunction, u"ConvertStringToBinaryData", u"VELM_OK != nResult", nResult);
        return nResult;
    }
    BYTE* pbCert = nullptr;
    DWORD cbCert = 0;
    nResult = getBytes(&pbCert, &cbCert);
    std::unique_ptr<BYTE[]> cert(pbCert);
    // A certificate without the value fails with the getter's code, not with E_FAIL, so callers
    // should test against VELM_OK.
    if (nResult != VELM_OK) return nResult;
    // Lengths are compared first, so memcmp never reads past the shorter buffer, and the zero test
    // keeps it from being called for empty values. A criterion that matches only part of the value
    // fails.
    return cbWanted == cbCert && (cbCert == 0 || std::memcmp(wanted.get(), cert.get(), cbCert) == 0)
               ? VELM_OK
               : E_FAIL;
}

// One matching item is enough. The match is a substring in any case, so "cn=li" is found in
// "CN=Lin". An empty item matches every text, and an empty list matches none, which is why the
// callers return before this when they have no items.
bool AnyItemIn(LPCWSTR lpwszText, const std::vector<std::u16string>& vecItems)
{
    for (const std::u16string& item : vecItems) {
        if (item.empty() || StrStrIW(lpwszText, item.c_str()) != nullptr) return true;
    }
    return false;
}

} // namespace

// CERT_NAME_SIMPLE_DISPLAY_TYPE prefers the common name but falls back to other name parts, so the
// text is not necessarily a CN.
ErrorCode GetCertCN(PCCERT_CONTEXT pCertContext, LPWSTR* ppwszCN, DWORD* pcchCN)
{
    TraceHelper th(u"GetCertCN");
    if (pCertContext == nullptr || ppwszCN == nullptr || pcchCN == nullptr) return E_INVALIDARG;
    return NameText(
        u"GetCertCN",
        [pCertContext](LPWSTR buffer, DWORD cch) {
            return CertGetNameStringW(pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr,
                                      buffer, cch);
        },
        u"New memory failed.", ppwszCN, pcchCN);
}

// dwStrType chooses the form and kAgentNameFlags is added to it. For the parts CN=A, O=X,
// CERT_X500_NAME_STR gives "CN=A, O=X" and CERT_SIMPLE_NAME_STR gives "A, X", so items such as
// "CN=A" match only the first form.
ErrorCode GetCertSubject(PCCERT_CONTEXT pCertContext, LPWSTR* ppwszSubject, DWORD* pcchSubject,
                         DWORD dwStrType)
{
    TraceHelper th(u"GetCertSubject");
    if (pCertContext == nullptr || ppwszSubject == nullptr || pcchSubject == nullptr) {
        return E_INVALIDARG;
    }
    const CERT_NAME_BLOB* name = &pCertContext->pCertInfo->Subject;
    return NameText(
        u"GetCertSubject",
        [name, dwStrType](LPWSTR buffer, DWORD cch) {
            return CertNameToStrW(kEncoding, name, dwStrType | kAgentNameFlags, buffer, cch);
        },
        u"Dispatch memory failed.", ppwszSubject, pcchSubject);
}

// The form is fixed to X.500 with the same order and quoting as the subject, so filter items are
// written alike for both names.
ErrorCode GetCertIssuer(PCCERT_CONTEXT pCertContext, LPWSTR* ppwszIssuer, DWORD* pcchIssuer)
{
    TraceHelper th(u"GetCertIssuer");
    if (pCertContext == nullptr || ppwszIssuer == nullptr || pcchIssuer == nullptr) {
        return E_INVALIDARG;
    }
    const CERT_NAME_BLOB* name = &pCertContext->pCertInfo->Issuer;
    return NameText(
        u"GetCertIssuer",
        [name](LPWSTR buffer, DWORD cch) {
            return CertNameToStrW(kEncoding, name, CERT_X500_NAME_STR | kAgentNameFlags, buffer,
                                  cch);
        },
        u"Dispatch memory failed.", ppwszIssuer, pcchIssuer);
}

// A certificate without the extension is an error here, not a usage of 0; 0 is reported only when
// the extension is present and its first byte is empty or missing.
ErrorCode GetCertKeyUsage(PCCERT_CONTEXT pCertContext, DWORD* pdwKeyUsage, DWORD* pcbKeyUsage)
{
    TraceHelper th(u"GetCertKeyUsage");
    if (pCertContext == nullptr || pdwKeyUsage == nullptr || pcbKeyUsage == nullptr) {
        return E_INVALIDARG;
    }
    PCERT_EXTENSION ext = FindExtension(pCertContext, szOID_KEY_USAGE);
    if (ext == nullptr) {
        ErrorCode nResult = OwnErrorCode(IDS_NO_KEY_USAGE);
        TRACE_FAIL_W(u"GetCertKeyUsage", u"CertFindExtension", u"NULL == pExtension", nResult);
        return nResult;
    }
    std::unique_ptr<BYTE[]> decoded;
    ErrorCode nResult = DecodeExtension(u"GetCertKeyUsage", *ext, szOID_KEY_USAGE, decoded);
    if (nResult != VELM_OK) return nResult;
    // Only the first byte of the bit string is returned. Digital signature is 0x80 and
    // non-repudiation 0x40, so a certificate with both gives 0xC0; the decipher-only bit lies in
    // the second byte and is not reported.
    const auto* bits = reinterpret_cast<const CRYPT_BIT_BLOB*>(decoded.get());
    *pdwKeyUsage = bits->cbData > 0 ? bits->pbData[0] : 0;
    *pcbKeyUsage = sizeof(DWORD);
    return VELM_OK;
}

// The bytes are returned in the context's order, least significant first: serial 0x0A1B comes out
// as 1B 0A. A caller that prints the number has to reverse them.
ErrorCode GetCertSerialNumber(PCCERT_CONTEXT pCertContext, BYTE** ppbSerial, DWORD* pcbSerial)
{
    TraceHelper th(u"GetCertSerialNumber");
    if (pCertContext == nullptr || ppbSerial == nullptr || pcbSerial == nullptr) {
        return E_INVALIDARG;
    }
    const CRYPT_INTEGER_BLOB& serial = pCertContext->pCertInfo->SerialNumber;
    BYTE* pbSerial = new (std::nothrow) BYTE[serial.cbData];
    if (pbSerial == nullptr) {
        TRACE_FAIL_W(u"GetCertSerialNumber", u"Dispatch memory failed.", u"NULL == pbSerial",
                     E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    // Copied because the blob belongs to the context, while the returned array belongs to the
    // caller.
    std::memcpy(pbSerial, serial.pbData, serial.cbData);
    *ppbSerial = pbSerial;
    *pcbSerial = serial.cbData;
    return VELM_OK;
}

ErrorCode GetCertSubjectKeyID(PCCERT_CONTEXT pCertContext, BYTE** ppbKeyID, DWORD* pcbKeyID)
{
    TraceHelper th(u"GetCertSubjectKeyID");
    if (pCertContext == nullptr) return E_INVALIDARG;
    PCERT_EXTENSION ext = FindExtension(pCertContext, szOID_SUBJECT_KEY_IDENTIFIER);
    if (ext == nullptr) {
        ErrorCode nResult = OwnErrorCode(IDS_NO_SUBJECT_KEY_ID);
        TRACE_FAIL_W(u"GetCertSubjectKeyID", u"CertFindExtension", u"NULL == pExtension", nResult);
        return nResult;
    }
    if (ppbKeyID == nullptr) return VELM_OK; // the caller only asked whether it is there
    // Tested only now, so that a presence query may pass null for both outputs.
    if (pcbKeyID == nullptr) return E_INVALIDARG;
    std::unique_ptr<BYTE[]> decoded;
    ErrorCode nResult =
        DecodeExtension(u"GetCertSubjectKeyID", *ext, szOID_SUBJECT_KEY_IDENTIFIER, decoded);
    if (nResult != VELM_OK) return nResult;
    const auto* blob = reinterpret_cast<const CRYPT_DATA_BLOB*>(decoded.get());
    // An empty identifier still yields a real buffer, with length 0, that the caller deletes like
    // any other.
    BYTE* pbKeyID = new (std::nothrow) BYTE[blob->cbData > 0 ? blob->cbData : 1];
    if (pbKeyID == nullptr) {
        TRACE_FAIL_W(u"GetCertSubjectKeyID", u"New memory", u"NULL == pbKeyID", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    // The copy must be made before decoded goes out of scope, as the blob points into that buffer
    // or into the certificate.
    if (blob->cbData > 0) std::memcpy(pbKeyID, blob->pbData, blob->cbData);
    *ppbKeyID = pbKeyID;
    *pcbKeyID = blob->cbData;
    return VELM_OK;
}

// Asks the provider itself and so needs a reachable private key; CheckCSPName reads the name
// recorded with the certificate and does not.
ErrorCode GetCertProviderName(PCCERT_CONTEXT pCertContext, LPWSTR* ppwszName, DWORD* pcchName)
{
    TraceHelper th(u"GetCertProviderName");
    if (pCertContext == nullptr || ppwszName == nullptr || pcchName == nullptr) return E_INVALIDARG;
    return ProviderText(u"GetCertProviderName", pCertContext, PP_NAME, ppwszName, pcchName);
}

// Opens the key as GetCertProviderName does and differs only in the parameter it asks for.
ErrorCode GetCertContainerName(PCCERT_CONTEXT pCertContext, LPWSTR* ppwszName, DWORD* pcchName)
{
    TraceHelper th(u"GetCertContainerName");
    if (pCertContext == nullptr || ppwszName == nullptr || pcchName == nullptr) return E_INVALIDARG;
    return ProviderText(u"GetCertContainerName", pCertContext, PP_CONTAINER, ppwszName, pcchName);
}

// The end of validity, in UTC. pcbDate receives the constant size of a SYSTEMTIME.
ErrorCode GetCertToDate(PCCERT_CONTEXT pCertContext, SYSTEMTIME* pstDate, DWORD* pcbDate)
{
    TraceHelper th(u"GetCertToDate");
    if (pCertContext == nullptr || pstDate == nullptr || pcbDate == nullptr) return E_INVALIDARG;
    return DateOf(pCertContext->pCertInfo->NotAfter, pstDate, pcbDate);
}

// The start of validity, under the same rules as GetCertToDate.
ErrorCode GetCertFromDate(PCCERT_CONTEXT pCertContext, SYSTEMTIME* pstDate, DWORD* pcbDate)
{
    TraceHelper th(u"GetCertFromDate");
    if (pCertContext == nullptr || pstDate == nullptr || pcbDate == nullptr) return E_INVALIDARG;
    return DateOf(pCertContext->pCertInfo->NotBefore, pstDate, pcbDate);
}

// The id decides what pvData must point to: an LPWSTR for names, a BYTE* for the serial number and
// key identifier, a SYSTEMTIME for dates, a DWORD for key usage. Nothing checks this, so a wrong
// pairing overwrites the caller's memory. The first two kinds receive a new[] array to delete. A
// null pvData gives E_INVALIDARG, except for the key identifier, where it asks only whether the
// extension is there.
ErrorCode QueryCertContextInfo(PCCERT_CONTEXT pCertContext, DWORD dwQueryID, LPVOID pvData,
                               DWORD* pdwDataLen)
{
    TraceHelper th(u"QueryCertContextInfo");
    TraceNumberW(u"QueryCertContextInfo", u"dwQueryID", dwQueryID);
    // Both casts merely give the same address a type; only the one that fits the id is used.
    auto text = static_cast<LPWSTR*>(pvData);
    auto bytes = static_cast<BYTE**>(pvData);
    switch (dwQueryID) {
    case QUERYID_SUBJECT_FULL:
        return GetCertSubject(pCertContext, text, pdwDataLen, CERT_X500_NAME_STR);
    case QUERYID_SUBJECT_SIMPLE:
        return GetCertSubject(pCertContext, text, pdwDataLen, CERT_SIMPLE_NAME_STR);
    case QUERYID_ISSUER: return GetCertIssuer(pCertContext, text, pdwDataLen);
    case QUERYID_SERIALNUMBER: return GetCertSerialNumber(pCertContext, bytes, pdwDataLen);
    case QUERYID_PROVIDERNAME: return GetCertProviderName(pCertContext, text, pdwDataLen);
    case QUERYID_TODATE:
        return GetCertToDate(pCertContext, static_cast<SYSTEMTIME*>(pvData), pdwDataLen);
    case QUERYID_FROMDATE:
        return GetCertFromDate(pCertContext, static_cast<SYSTEMTIME*>(pvData), pdwDataLen);
    case QUERYID_SUBJECTKEYID: return GetCertSubjectKeyID(pCertContext, bytes, pdwDataLen);
    case QUERYID_KEYUSAGE:
        return GetCertKeyUsage(pCertContext, static_cast<DWORD*>(pvData), pdwDataLen);
    case QUERYID_CONTAINERNAME: return GetCertContainerName(pCertContext, text, pdwDataLen);
    case QUERYID_COMMONNAME: return GetCertCN(pCertContext, text, pdwDataLen);
    // An unknown id leaves both outputs untouched.
    default: {
        ErrorCode nResult = OwnErrorCode(IDS_QUERY_TYPE_NOT_SUPPORTED);
        TRACE_FAIL_W(u"QueryCertContextInfo", u"Check query id", u"Unknown query id", nResult);
        return nResult;
    }
    }
}

ErrorCode CheckCertSubjectName(PCCERT_CONTEXT pCertContext, DWORD dwStrType,
                               const std::vector<std::u16string>& vecItems)
{
    TraceHelper th(u"CheckCertSubjectName");
    // Returns before the context is touched, so without items even a null certificate passes.
    if (vecItems.empty()) return VELM_OK;
    LPWSTR pwszSubject = nullptr;
    DWORD cchSubject = 0;
    ErrorCode nResult = GetCertSubject(pCertContext, &pwszSubject, &cchSubject, dwStrType);
    // GetCertSubject may fail with the pointer still null, which the owner accepts.
    std::unique_ptr<WCHAR[]> subject(pwszSubject);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(u"CheckCertSubjectName", u"GetCertSubjectName", u"VELM_OK != nResult",
                     nResult);
        return nResult;
    }
    return AnyItemIn(subject.get(), vecItems) ? VELM_OK : E_FAIL;
}

// Works as CheckCertSubjectName does, but on the issuer text in its one fixed form.
ErrorCode CheckCertIssuer(PCCERT_CONTEXT pCertContext, const std::vector<std::u16string>& vecItems)
{
    TraceHelper th(u"CheckCertIssuer");
    if (vecItems.empty()) return VELM_OK;
    LPWSTR pwszIssuer = nullptr;
    DWORD cchIssuer = 0;
    ErrorCode nResult = GetCertIssuer(pCertContext, &pwszIssuer, &cchIssuer);
    std::unique_ptr<WCHAR[]> issuer(pwszIssuer);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(u"CheckCertIssuer", u"GetCertIssuer", u"VELM_OK != nResult", nResult);
        return nResult;
    }
    return AnyItemIn(issuer.get(), vecItems) ? VELM_OK : E_FAIL;
}

ErrorCode CheckCertKeyUsage(DWORD dwKeyUsage, PCCERT_CONTEXT pCertContext)
{
    TraceHelper th(u"CheckCertKeyUsage");
    // A mask of 0 must return here, since it shares no bit with any usage and would otherwise
    // always fail.
    if (dwKeyUsage == 0) return VELM_OK;
    DWORD dwUsage = 0, cbUsage = 0;
    ErrorCode nResult = GetCertKeyUsage(pCertContext, &dwUsage, &cbUsage);
    if (nResult != VELM_OK) return nResult;
    // One shared bit is enough: a mask of 0xC0 against a usage of 0x40 leaves 0x40 and passes. To
    // require several bits, the caller has to check them one by one.
    return (dwKeyUsage & dwUsage) != 0 ? VELM_OK : OwnErrorCode(IDS_INVALID_KEY_USAGE);
}

// The text form, with the certificate as the last argument; the byte form below takes it first.
// Swapping the arguments selects the other overload or fails to compile.
ErrorCode CheckCertSubjectKeyID(LPCWSTR lpwszSubjectKeyID, PCCERT_CONTEXT pCertContext)
{
    TraceHelper th(u"CheckCertSubjectKeyID");
    return CheckHexCriterion(u"CheckCertSubjectKeyID", lpwszSubjectKeyID,
                             [pCertContext](BYTE** ppb, DWORD* pcb) {
                                 return GetCertSubjectKeyID(pCertContext, ppb, pcb);
                             });
}

// Most significant byte first suits this text, because the conversion reverses it into the stored
// order.
ErrorCode CheckCertSerialNumber(LPCWSTR lpwszSerialNumber, PCCERT_CONTEXT pCertContext)
{
    TraceHelper th(u"CheckCertSerialNumber");
    return CheckHexCriterion(
        u"CheckCertSerialNumber", lpwszSerialNumber, [pCertContext](BYTE** ppb, DWORD* pcb) {
            return QueryCertContextInfo(pCertContext, QUERYID_SERIALNUMBER, ppb, pcb);
        });
}

namespace {

// VELM_OK when the fetched value has the filter's length and bytes; a failed fetch gives its code.
template <typename Fetch>
ErrorCode CheckByteCriterion(const BYTE* pbValue, DWORD cbValue, Fetch fetch)
{
    // Only the pointer switches the rule off. A non-null pointer with length 0 is a criterion that
    // just an empty value meets.
    if (pbValue == nullptr) return VELM_OK;
    BYTE* pbCert = nullptr;
    DWORD cbCert = 0;
    const ErrorCode nResult = fetch(&pbCert, &cbCert);
    std::unique_ptr<BYTE[]> cert(pbCert);
    if (nResult != VELM_OK) return nResult;
    // The length test runs first, so memcmp reads no further than either buffer goes.
    return cbCert == cbValue && std::memcmp(cert.get(), pbValue, cbValue) == 0 ? VELM_OK : E_FAIL;
}

} // namespace

// Unlike the text form, nothing is reversed: the bytes are compared in the order in which the
// identifier is decoded.
ErrorCode CheckCertSubjectKeyID(PCCERT_CONTEXT pCertContext, const BYTE* pbSubjectKeyID,
                                DWORD cbSubjectKeyID)
{
    TraceHelper th(u"CheckCertSubjectKeyID");
    return CheckByteCriterion(pbSubjectKeyID, cbSubjectKeyID,
                              [pCertContext](BYTE** ppb, DWORD* pcb) {
                                  return GetCertSubjectKeyID(pCertContext, ppb, pcb);
                              });
}

// The bytes are expected least significant first, as GetCertSerialNumber returns them, so a serial
// read from one certificate can be passed on unchanged.
ErrorCode CheckCertSerialNumber(PCCERT_CONTEXT pCertContext, const BYTE* pbSerialNumber,
                                DWORD cbSerialNumber)
{
    TraceHelper th(u"CheckCertSerialNumber");
    return CheckByteCriterion(
        pbSerialNumber, cbSerialNumber, [pCertContext](BYTE** ppb, DWORD* pcb) {
            return QueryCertContextInfo(pCertContext, QUERYID_SERIALNUMBER, ppb, pcb);
        });
}

ErrorCode CheckCertSignatureAlg(LPCSTR pszSignatureAlgPrefix, PCCERT_CONTEXT pCertContext)
{
    TraceHelper th(u"CheckCertSignatureAlg");
    if (pszSignatureAlgPrefix == nullptr) return VELM_OK;
    if (pCertContext == nullptr) return E_INVALIDARG;
    LPCSTR pszObjId = pCertContext->pCertInfo->SignatureAlgorithm.pszObjId;
    size_t n = std::strlen(pszSignatureAlgPrefix);
    return pszObjId != nullptr && std::strncmp(pszObjId, pszSignatureAlgPrefix, n) == 0 ? VELM_OK
                                                                                        : E_FAIL;
}

ErrorCode CheckCertTimeValidity(const FILETIME* pftTime, PCCERT_CONTEXT pCertContext)
{
    TraceHelper th(u"CheckCertTimeValidity");
    // This return is needed because CertVerifyTimeValidity takes a null time to mean the current
    // one, which would turn an absent criterion into a check for now.
    if (pftTime == nullptr) return VELM_OK;
    if (pCertContext == nullptr) return E_INVALIDARG;
    // The call gives -1 before the validity period, 1 after it and 0 within it.
    return CertVerifyTimeValidity(pftTime, pCertContext->pCertInfo) == 0 ? VELM_OK : E_FAIL;
}

// Reads the recorded key-provider property without opening the provider, so it also works while a
// device is absent. A certificate without that property fails with the error code, even when an
// item is empty.
ErrorCode CheckCSPName(PCCERT_CONTEXT pCertContext, const std::vector<std::u16string>& vecItems)
{
    TraceHelper th(u"CheckCSPName");
    if (vecItems.empty()) return VELM_OK;
    DWORD cb = 0;
    if (!CertGetCertificateContextProperty(pCertContext, CERT_KEY_PROV_INFO_PROP_ID, nullptr,
                                           &cb)) {
        ErrorCode nResult = LastErrorCode();
        TRACE_FAIL_W(u"CheckCSPName", u"CertGetCertificateContextProperty(size)",
                     u"FALSE == bResult", nResult);
        return nResult;
    }
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[cb]);
    if (!buffer) {
        TRACE_FAIL_W(u"CheckCSPName", u"new(PCRYPT_KEY_PROV_INFO)", u"NULL == pInfo",
                     E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    std::memset(buffer.get(), 0, cb);
    if (!CertGetCertificateContextProperty(pCertContext, CERT_KEY_PROV_INFO_PROP_ID, buffer.get(),
                                           &cb)) {
        ErrorCode nResult = LastErrorCode();
        TRACE_FAIL_W(u"CheckCSPName", u"CertGetCertificateContextProperty(value)",
                     u"FALSE == bResult", nResult);
        return nResult;
    }
    // The strings of this structure lie in the same buffer, so buffer must live until the
    // comparison is done.
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.get());
    // A missing name is compared as an empty text, because the search needs a string; only an
    // empty item matches it.
    return AnyItemIn(info->pwszProvName != nullptr ? info->pwszProvName : u"", vecItems) ? VELM_OK
                                                                                         : E_FAIL;
}

// The vector must own a reference for each entry, as the duplicates made by the extraction and
// filter functions do. Null entries are skipped, and since the list ends up empty a second call
// does nothing.
void FreeCertContextVector(std::vector<PCCERT_CONTEXT>& vecCerts)
{
    for (PCCERT_CONTEXT& cert : vecCerts) {
        if (cert != nullptr) CertFreeCertificateContext(cert);
        cert = nullptr;
    }
    vecCerts.clear();
}

// Flag 0 closes the handle without forcing the memory free, so contexts duplicated from the store
// stay valid until they are released themselves.
void CloseCertStoreVector(std::vector<HCERTSTORE>& vecStores)
{
    for (HCERTSTORE& store : vecStores) {
        if (store != nullptr) CertCloseStore(store, 0);
        store = nullptr;
    }
    vecStores.clear();
}
