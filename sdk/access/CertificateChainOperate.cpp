/*
 * Describes certificates and providers as text, and installs a CA chain from an XML document. The
 * text functions end the leading fields of a record with ";" and join records or provider names
 * with "||". An import goes from resource to bytes to XML document, then takes the root
 * certificates first and the PKCS#7 bundle second. Roots are written to the registry as blobs once
 * thumbprint and expiry are checked; the bundle's other certificates go to the machine's "CA"
 * store, its expired and self-issued ones being passed over. Buffers handed to callers come from
 * new[] and are released with delete[].
 */
#include "sdk/access/CertificateChainOperate.h"

#include "platform/com/ComApi.h"
#include "platform/com/ComObject.h"
#include "platform/core/LastError.h"
#include "platform/core/WideString.h"
#include "platform/core/WinTime.h"
#include "platform/crypt/WinCrypt.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/registry/Registry.h"
#include "platform/resources/Resources.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

// Two providers A and B give "A||B"; none gives an empty string. The caller frees the result with
// delete[], and the output pointer is written only on success.
ErrorCode GetAllCSPName(LPWSTR* ppwszAllCSPName)
{
    TraceHelper th(u"GetAllCSPName");
    if (ppwszAllCSPName == nullptr) return E_INVALIDARG;
    std::u16string names;
    for (DWORD dwIndex = 0;; ++dwIndex) {
        DWORD dwType = 0, cbName = 0;
        // Without a buffer the call only reports the name's size in bytes; the second call, with
        // the same index, fetches the name. ERROR_NO_MORE_ITEMS is the normal end of the list.
        if (!CryptEnumProvidersW(dwIndex, nullptr, 0, &dwType, nullptr, &cbName)) {
            DWORD dwError = GetLastError();
            if (dwError == ERROR_NO_MORE_ITEMS) break;
            // That provider is passed over; the list goes on with the next one.
            TRACE_FAIL_W(u"GetAllCSPName", u"CryptEnumProvidersW", u"!bResult",
                         ConvertLastError(dwError));
            continue;
        }
        // cbName counts bytes, so 20 means 10 characters and the array gets 11. The extra zeroed
        // character guarantees that the name is terminated.
        std::unique_ptr<WCHAR[]> name(new (std::nothrow) WCHAR[cbName / sizeof(WCHAR) + 1]);
        if (!name) {
            TRACE_FAIL_W(u"GetAllCSPName", u"new", u"!pwstrProvName", E_OUTOFMEMORY);
            return E_OUTOFMEMORY;
        }
        std::memset(name.get(), 0, (cbName / sizeof(WCHAR) + 1) * sizeof(WCHAR));
        // Unlike a failed size query, a failure here ends the whole call, and no partial list is
        // returned.
        if (!CryptEnumProvidersW(dwIndex, nullptr, 0, &dwType, name.get(), &cbName)) {
            ErrorCode nResult = ConvertLastError(GetLastError());
            TRACE_FAIL_W(u"GetAllCSPName", u"CryptEnumProvidersW", u"!bResult", nResult);
            return nResult;
        }
        if (!names.empty()) names += u"||";
        names += name.get();
    }
    auto* result = new (std::nothrow) WCHAR[names.size() + 1];
    if (result == nullptr) {
        TRACE_FAIL_W(u"GetAllCSPName", u"new", u"!*pbstrAllCSPName", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    // The added one also copies the terminator that c_str() supplies.
    std::memcpy(result, names.c_str(), (names.size() + 1) * sizeof(WCHAR));
    *ppwszAllCSPName = result;
    return VELM_OK;
}

namespace {

ErrorCode RecordFail(LPCWSTR lpwszFunction, LPCWSTR lpwszStep, LPCWSTR lpwszReason, ErrorCode nCode)
{
    TRACE_FAIL_W(lpwszFunction, lpwszStep, lpwszReason, nCode);
    return nCode;
}

// Owns a string from new[], so that early returns free it. Its pointer is handed out as an output
// parameter; the holder must not be copied, since both copies would free the same buffer.
struct WideText {
    LPWSTR p = nullptr;
    ~WideText() { delete[] p; }
};
// The same ownership for raw bytes; their length is kept in a separate variable by the user.
struct Bytes {
    BYTE* p = nullptr;
    ~Bytes() { delete[] p; }
};

// Appends the four fields that every record has, each followed by ";".
ErrorCode AppendCommonFields(LPCWSTR fn, std::u16string& wstrInfo, PCCERT_CONTEXT pCertContext)
{
    WideText subject;
    DWORD cch = 0;
    // The field order is fixed: subject, serial number, start date, end date. Each field is
    // appended as soon as it is obtained, so after a failure wstrInfo keeps those gathered so far.
    ErrorCode nResult = QueryCertContextInfo(pCertContext, QUERYID_SUBJECT_FULL, &subject.p, &cch);
    if (nResult != VELM_OK)
        return RecordFail(fn, u"QueryCertContextInfo(QUERYID_SUBJECT_FULL)", u"FAILED(hResult)",
                          nResult);
    // A null subject leaves an empty field, and the ";" that follows keeps the later fields in
    // their positions.
    if (subject.p != nullptr) wstrInfo += subject.p;
    wstrInfo += u";";

    Bytes serial;
    DWORD cbSerial = 0;
    nResult = QueryCertContextInfo(pCertContext, QUERYID_SERIALNUMBER, &serial.p, &cbSerial);
    if (nResult != VELM_OK)
        return RecordFail(fn, u"QueryCertContextInfo(QUERYID_SERIALNUMBER)", u"FAILED(hResult)",
                          nResult);
    WideText hex;
    // The serial number arrives as raw bytes that may contain zeros, so its length is passed along
    // with it.
    nResult = ConvertBinaryDataToString(&hex.p, cbSerial, serial.p, 1);
    if (nResult != VELM_OK)
        return RecordFail(fn, u"FormatStringFromData", u"FAILED(hResult)", nResult);
    wstrInfo += hex.p;
    wstrInfo += u";";

    // Both dates take the same steps; the table pairs each query with the step name used in its
    // trace.
    const struct {
        DWORD dwQueryID;
        LPCWSTR lpwszStep;
    } dates[] = {{QUERYID_FROMDATE, u"QueryCertContextInfo(QUERYID_FROMDATE)"},
                 {QUERYID_TODATE, u"QueryCertContextInfo(QUERYID_TODATE)"}};
    for (const auto& date : dates) {
        // Here the query fills a structure of the caller's instead of allocating, so cb goes in
        // holding its size.
        SYSTEMTIME st{};
        DWORD cb = sizeof st;
        nResult = QueryCertContextInfo(pCertContext, date.dwQueryID, &st, &cb);
        if (nResult != VELM_OK) return RecordFail(fn, date.lpwszStep, u"FAILED(hResult)", nResult);
        // A time that cannot be converted is shown in UTC.
        ConvertUTCtimetoLocalTime(&st);
        std::u16string wstrTime;
        nResult = GetTimeString(&st, wstrTime);
        if (nResult != VELM_OK)
            return RecordFail(fn, u"GetTimeString", u"FAILED(hResult)", nResult);
        wstrInfo += wstrTime;
        wstrInfo += u";";
    }
    return VELM_OK;
}

} // namespace

// Fetches the certificate's key provider information as one buffer, which the caller frees with
// delete[]. The outputs are set only after both calls have succeeded.
ErrorCode GetCertificateContextProperty(DWORD* pcbData, PCCERT_CONTEXT pCertContext, BYTE** ppbData)
{
    constexpr LPCWSTR fn = u"GetCertificateContextProperty";
    TraceHelper th(fn);
    if (pcbData == nullptr || pCertContext == nullptr || ppbData == nullptr)
        return RecordFail(fn, u"Check parameter", u"NULL parameter", E_INVALIDARG);
    DWORD cb = 0;
    // The size has to be asked for first, because the strings the structure points to lie in the
    // same buffer and vary in length.
    if (!CertGetCertificateContextProperty(pCertContext, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb))
        return RecordFail(fn, u"CertGetCertificateContextProperty(Get Size)", u"bRetCode == FALSE",
                          ConvertLastError(GetLastError()));
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[cb]());
    if (!buffer) return RecordFail(fn, u"New memory", u"NULL == pbData", E_OUTOFMEMORY);
    if (!CertGetCertificateContextProperty(pCertContext, CERT_KEY_PROV_INFO_PROP_ID, buffer.get(),
                                           &cb))
        return RecordFail(fn, u"CertGetCertificateContextProperty(Get Value)", u"bRetCode == FALSE",
                          ConvertLastError(GetLastError()));
    *ppbData = buffer.release();
    *pcbData = cb;
    return VELM_OK;
}

// Builds "subject;serial;from;to;provider". A certificate without a key provider is a failure
// here, and wstrInfo may then hold the first four fields, so the text is complete only with
// VELM_OK.
ErrorCode GetCertificateInfo(std::u16string& wstrInfo, PCCERT_CONTEXT pCertContext)
{
    constexpr LPCWSTR fn = u"GetCertificateInfo";
    TraceHelper th(fn);
    wstrInfo.clear();
    if (pCertContext == nullptr)
        return RecordFail(fn, u"Check parameter", u"NULL == pCertContext", E_INVALIDARG);
    ErrorCode nResult = AppendCommonFields(fn, wstrInfo, pCertContext);
    if (nResult != VELM_OK) return nResult;
    Bytes property;
    DWORD cbProperty = 0;
    nResult = GetCertificateContextProperty(&cbProperty, pCertContext, &property.p);
    if (nResult != VELM_OK)
        return RecordFail(fn, u"GetCertificateContextProperty(CERT_KEY_PROV_INFO_PROP_ID)",
                          u"FAILED(hResult)", nResult);
    // The provider name points into this same buffer, so property has to live until the name has
    // been appended.
    const auto* pInfo = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(property.p);
    // CRYPT_E_NOT_FOUND is the code on which GetAllCertificatesInfoinStore skips a certificate, so
    // an empty provider name drops the certificate from the list instead of ending the list.
    if (pInfo->pwszProvName == nullptr || *pInfo->pwszProvName == 0)
        return RecordFail(fn, u"Check ProvName", u"NULL == pwszProvName", CRYPT_E_NOT_FOUND);
    wstrInfo += pInfo->pwszProvName;
    return VELM_OK;
}

// Gives the same record layout as GetCertificateInfo, but takes the provider name from the
// wrapping structure, so the certificate needs no key property of its own.
ErrorCode GetCertificateInfoUnregisteredCert(std::u16string& wstrInfo,
                                             const UNREGISTERED_CERT_CONTEXT* pUnregCert)
{
    constexpr LPCWSTR fn = u"GetCertificateInfoUnregisteredCert";
    TraceHelper th(fn);
    wstrInfo.clear();
    if (pUnregCert == nullptr || pUnregCert->pCertContext == nullptr)
        return RecordFail(fn, u"Check parameter", u"NULL == pUnregCert", E_INVALIDARG);
    ErrorCode nResult = AppendCommonFields(fn, wstrInfo, pUnregCert->pCertContext);
    if (nResult != VELM_OK) return nResult;
    wstrInfo += pUnregCert->wszProviderName;
    return VELM_OK;
}

// Joins the records of the store's certificates that have a key provider. A failure other than
// CRYPT_E_NOT_FOUND ends the listing, with the records found until then left in wstrInfo.
ErrorCode GetAllCertificatesInfoinStore(std::u16string& wstrInfo, HCERTSTORE hCertStore)
{
    constexpr LPCWSTR fn = u"GetAllCertificatesInfoinStore";
    TraceHelper th(fn);
    wstrInfo.clear();
    if (hCertStore == nullptr)
        return RecordFail(fn, u"Check parameter", u"NULL == hCertStore", E_INVALIDARG);
    PCCERT_CONTEXT pCertContext = nullptr;
    // The enumeration frees the context passed back to it, so going on with the loop needs no
    // free, while leaving it early does.
    while ((pCertContext = CertEnumCertificatesInStore(hCertStore, pCertContext)) != nullptr) {
        std::u16string wstrRecord;
        ErrorCode nResult = GetCertificateInfo(wstrRecord, pCertContext);
        if (nResult == CRYPT_E_NOT_FOUND) continue; // no key of its own here
        if (nResult != VELM_OK) {
            CertFreeCertificateContext(pCertContext);
            return RecordFail(fn, u"GetCertificateInfo", u"FAILED(hResult)", nResult);
        }
        // The separator is written only when a record is already there, so skipped certificates
        // leave no empty entries.
        if (!wstrInfo.empty()) wstrInfo += u"||";
        wstrInfo += wstrRecord;
    }
    return VELM_OK;
}

ErrorCode GetTimeString(const SYSTEMTIME* pstTime, std::u16string& wstrTime)
{
    if (pstTime == nullptr)
        return RecordFail(u"GetTimeString", u"Check parameter", u"NULL == pstTime", E_INVALIDARG);
    char szTime[128];
    // Fixed widths with leading zeros: 5 March 2024, 7:08:09 becomes "2024-03-05 07:08:09".
    std::snprintf(szTime, sizeof szTime, "%04d-%02d-%02d %02d:%02d:%02d", pstTime->wYear,
                  pstTime->wMonth, pstTime->wDay, pstTime->wHour, pstTime->wMinute,
                  pstTime->wSecond);
    // The text is plain ASCII, so widening each char gives the right UTF-16.
    wstrTime.assign(szTime, szTime + std::strlen(szTime));
    return VELM_OK;
}

// The shift is made on FILETIME values, so the time is converted there and back. The result is
// built in locals and stored last: a failure leaves the caller's UTC time as it was, which
// AppendCommonFields relies on.
ErrorCode ConvertUTCtimetoLocalTime(SYSTEMTIME* pstTime)
{
    constexpr LPCWSTR fn = u"ConvertUTCtimetoLocalTime";
    if (pstTime == nullptr) return RecordFail(fn, u"Check parameter", u"NULL", E_INVALIDARG);
    FILETIME ftUTC{}, ftLocal{};
    SYSTEMTIME stLocal{};
    if (!SystemTimeToFileTime(pstTime, &ftUTC))
        return RecordFail(fn, u"SystemTimeToFileTime.", u"bRetCode == FALSE",
                          ConvertLastError(GetLastError()));
    if (!FileTimeToLocalFileTime(&ftUTC, &ftLocal))
        return RecordFail(fn, u"FileTimeToLocalFileTime.", u"bRetCode == FALSE",
                          ConvertLastError(GetLastError()));
    if (!FileTimeToSystemTime(&ftLocal, &stLocal))
        return RecordFail(fn, u"FileTimeToSystemTime.", u"bRetCode == FALSE",
                          ConvertLastError(GetLastError()));
    *pstTime = stLocal;
    return VELM_OK;
}

// --- CA chains --------------------------------------------------------------------------------

using zelvane::com::ComPtr;

namespace {

// Two hex digits for each of the 20 bytes of a SHA-1 hash.
constexpr size_t kThumbprintDigits = 40;
// The nodes read from one certificate entry, in this order: registry path, thumbprint, blob.
constexpr int kRegisteredCertificateChildren = 3;

// One handle, released by Free when set.
template <class T, auto Free> struct Held {
    // Public so that API calls can write the handle straight into it. Setting it a second time
    // would lose the first handle without releasing it.
    T p = nullptr;
    Held() = default;
    // Copying is barred because two holders would release the same handle twice.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held()
    {
        if (p != nullptr) Free(p);
    }
};
using CertContext = Held<PCCERT_CONTEXT, CertFreeCertificateContext>;
using CertStore = Held<HCERTSTORE, [](HCERTSTORE h) { CertCloseStore(h, 0); }>;
using RegKey = Held<HKEY, RegCloseKey>;
struct Utf8Text {
    LPSTR p = nullptr;
    ~Utf8Text() { delete[] p; }
};

// The Base64 text (UTF-16) decoded; a text that yields nothing fails.
ErrorCode DecodeBase64Text(LPCWSTR fn, LPCWSTR lpwszText, Bytes& data, DWORD& cbData)
{
    Utf8Text utf8;
    DWORD cbUtf8 = 0;
    // The decoder takes 8-bit text, so the UTF-16 from the document is converted first.
    ErrorCode nResult = UTF16ToUTF8(lpwszText, &utf8.p, &cbUtf8);
    if (nResult != VELM_OK) return RecordFail(fn, u"UTF16ToUTF8", u"FAILED(hResult)", nResult);
    nResult = Base64DecodeEx(static_cast<int>(std::strlen(utf8.p)), &data.p, utf8.p, &cbData);
    // Success without bytes is turned into E_FAIL, so that callers can count on a non-empty result
    // after VELM_OK.
    if (nResult == VELM_OK && cbData == 0) nResult = E_FAIL;
    if (nResult != VELM_OK) return RecordFail(fn, u"Base64DecodeEx", u"FAILED(hResult)", nResult);
    return VELM_OK;
}

// Gives 0 to 15, or -1 for a character that is no hex digit; the caller has to test for that
// before shifting.
int HexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// The thumbprint names the registry key the root goes to, and retirement finds the root by it:
// it must be the certificate's own SHA-1, as 40 hex digits in either case.
bool IsThumbprintOf(LPCWSTR lpwszThumbprint, PCCERT_CONTEXT pCertContext)
{
    BYTE hash[20];
    DWORD cbHash = sizeof hash;
    // The length is checked along with the result, so that the loop below compares 20 bytes that
    // were really filled.
    if (!CertGetCertificateContextProperty(pCertContext, CERT_SHA1_HASH_PROP_ID, hash, &cbHash) ||
        cbHash != sizeof hash)
        return false;
    // A null thumbprint is read as empty text and then fails the length test.
    const std::u16string text = lpwszThumbprint != nullptr ? lpwszThumbprint : u"";
    if (text.size() != kThumbprintDigits) return false;
    // Digits 2i and 2i+1 make byte i: "A9" gives 10 << 4 | 9 = 169. A bad digit is refused before
    // the combined value is compared.
    for (size_t i = 0; i < sizeof hash; ++i) {
        const int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0 || static_cast<BYTE>(hi << 4 | lo) != hash[i]) return false;
    }
    return true;
}

// The node's children and their count.
HRESULT GetChildList(LPCWSTR fn, IXMLDOMNode* pNode, ComPtr<IXMLDOMNodeList>& children,
                     LONG& lCount)
{
    // The list holds child nodes of every kind, comments included, so callers that go by position
    // depend on the document having just the expected nodes there.
    HRESULT hr = pNode->get_childNodes(children.Put());
    if (FAILED(hr)) return RecordFail(fn, u"get_childNodes", u"FAILED(hr)", hr);
    hr = children->get_length(&lCount);
    if (FAILED(hr)) return RecordFail(fn, u"get_length", u"FAILED(hr)", hr);
    return S_OK;
}

} // namespace

// Loads the resource and imports its bytes under the rules of the given build. The thread must
// have initialised COM, because the XML document is created further down.
ErrorCode ImportCertificateChainfromResoure(HMODULE hModule, UINT uResourceID,
                                            const CertChainBuild& build)
{
    constexpr LPCWSTR fn = u"ImportCertificateChainfromResoure";
    TraceHelper th(fn);
    Bytes data;
    DWORD cbData = 0;
    ErrorCode nResult = LoadModuleResource(hModule, uResourceID, &data.p, &cbData);
    if (nResult != VELM_OK)
        return RecordFail(fn, u"LoadModuleResource", u"FAILED(hResult)", nResult);
    nResult = ImportCertificateChainfromBlobData(data.p, cbData, build);
    if (nResult != VELM_OK)
        return RecordFail(fn, u"ImportCertificateChainfromBlobData", u"FAILED(hResult)", nResult);
    return VELM_OK;
}

// Copies a resource of type "CERTIFICATE" into a buffer the caller frees with delete[]. The
// resource's own memory belongs to the module, so it cannot be handed over. The outputs are
// written only on success.
ErrorCode LoadModuleResource(HMODULE hModule, UINT uResourceID, BYTE** ppbData, DWORD* pcbData)
{
    constexpr LPCWSTR fn = u"LoadModuleResource";
    TraceHelper th(fn);
    if (ppbData == nullptr || pcbData == nullptr)
        return RecordFail(fn, u"Check parameter", u"NULL parameter", E_INVALIDARG);
    HRSRC hResInfo = FindResourceW(hModule, MAKEINTRESOURCEW(uResourceID), u"CERTIFICATE");
    if (hResInfo == nullptr)
        return RecordFail(fn, u"FindResource", u"NULL == hResInfo",
                          ConvertLastError(GetLastError()));
    // SizeofResource reports failure as 0, so an empty resource is treated as a failure too.
    const DWORD cbData = SizeofResource(hModule, hResInfo);
    if (cbData == 0)
        return RecordFail(fn, u"SizeofResource", u"0 == dwSize", ConvertLastError(GetLastError()));
    HGLOBAL hResData = LoadResource(hModule, hResInfo);
    // LockResource merely turns the handle into a pointer; nothing has to be unlocked or freed
    // afterwards.
    const void* pvData = hResData != nullptr ? LockResource(hResData) : nullptr;
    if (pvData == nullptr)
        return RecordFail(fn, u"LoadResource", u"NULL == hResData",
                          ConvertLastError(GetLastError()));
    auto* pbData = new (std::nothrow) BYTE[cbData]();
    if (pbData == nullptr) return RecordFail(fn, u"new", u"NULL == pbData", E_OUTOFMEMORY);
    std::memcpy(pbData, pvData, cbData);
    *ppbData = pbData;
    *pcbData = cbData;
    return VELM_OK;
}

ErrorCode ImportCertificateChainfromBlobData(const BYTE* pbXML, DWORD cbXML,
                                             const CertChainBuild& build)
{
    constexpr LPCWSTR fn = u"ImportCertificateChainfromBlobData";
    TraceHelper th(fn);
    ComPtr<IXMLDOMDocument> document;
    // The document is held here until the import has finished with its nodes, then released on
    // return.
    ErrorCode nResult = LoadXMLDom(pbXML, cbXML, document.Put());
    if (nResult != VELM_OK) return RecordFail(fn, u"LoadXMLDom", u"FAILED(hResult)", nResult);
    nResult = ImportCertChainfromXMLDOMDoc(document.Get(), build);
    if (nResult != VELM_OK)
        return RecordFail(fn, u"ImportCertChainfromXMLDOMDoc", u"FAILED(hResult)", nResult);
    return VELM_OK;
}

// Turns UTF-8 bytes into a parsed document. The output is set to null early and filled only at the
// end, so later failures leave it null; on success the caller owns the reference.
ErrorCode LoadXMLDom(const BYTE* pbXML, DWORD cbXML, IXMLDOMDocument** ppDocument)
{
    constexpr LPCWSTR fn = u"LoadXMLDom";
    TraceHelper th(fn);
    if (pbXML == nullptr || ppDocument == nullptr)
        return RecordFail(fn, u"Check parameter", u"NULL parameter", E_INVALIDARG);
    *ppDocument = nullptr;
    // A document of exactly MAX_CERT_CHAIN_RESOURCE bytes still passes. The test comes before the
    // text is copied and converted.
    if (cbXML > MAX_CERT_CHAIN_RESOURCE)
        return RecordFail(fn, u"Check size", u"too long", E_INVALIDARG);
    ComPtr<IXMLDOMDocument> document;
    HRESULT hr = CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IXMLDOMDocument, document.PutVoid());
    if (FAILED(hr)) return RecordFail(fn, u"CoCreateInstance", u"FAILED(hr)", hr);
    // The resource is bytes without a terminating NUL.
    std::string text(reinterpret_cast<const char*>(pbXML), cbXML);
    WideText wide;
    DWORD cchWide = 0;
    ErrorCode nResult = UTF8ToUTF16(text.c_str(), &wide.p, &cchWide);
    if (nResult != VELM_OK) return RecordFail(fn, u"UTF8ToUTF16", u"FAILED(hResult)", nResult);
    // loadXML takes a BSTR, which carries its length in front of the text, so a plain wide string
    // would not do.
    BSTR bstrXML = SysAllocString(wide.p);
    if (bstrXML == nullptr) return RecordFail(fn, u"SysAllocString", u"NULL", E_OUTOFMEMORY);
    VARIANT_BOOL bLoaded = VARIANT_FALSE;
    hr = document->loadXML(bstrXML, &bLoaded);
    SysFreeString(bstrXML);
    if (FAILED(hr)) return RecordFail(fn, u"loadXML", u"FAILED(hr)", hr);
    // A parse error comes back as S_FALSE, which FAILED does not catch, so this flag tells whether
    // the document was loaded.
    if (bLoaded != VARIANT_TRUE) return RecordFail(fn, u"loadXML", u"VARIANT_FALSE", E_FAIL);
    *ppDocument = document.Detach();
    return VELM_OK;
}

ErrorCode ImportCertChainfromXMLDOMDoc(IXMLDOMDocument* pDocument, const CertChainBuild& build)
{
    constexpr LPCWSTR fn = u"ImportCertChainfromXMLDOMDoc";
    TraceHelper th(fn);
    ComPtr<IXMLDOMNode> root;
    ErrorCode nResult = GetXMLRootNode(pDocument, root.Put());
    if (nResult != VELM_OK) return RecordFail(fn, u"GetXMLRootNode", u"FAILED(hResult)", nResult);
    ComPtr<IXMLDOMNode> certificates;
    // The search result is not looked at: if the element is absent the pointer stays null, and the
    // parser below refuses it with E_INVALIDARG. The same holds for the bundle, so both elements
    // must be present.
    FindChildNode(root.Get(), u"RootCACertificate", certificates.Put());
    // Roots go first. With bStopAtFirstFailedCertificate set, a bad root ends the import before
    // the bundle is reached; otherwise the bundle is still processed.
    nResult = ParseRootCACertificateNode(certificates.Get(), build);
    if (nResult != VELM_OK)
        return RecordFail(fn, u"ParseRootCACertificateNode", u"FAILED(hResult)", nResult);
    ComPtr<IXMLDOMNode> bundle;
    FindChildNode(root.Get(), u"P7bContent", bundle.Put());
    nResult = ParseP7bContentNode(bundle.Get(), build);
    if (nResult != VELM_OK)
        return RecordFail(fn, u"ParseP7bContentNode", u"FAILED(hResult)", nResult);
    return VELM_OK;
}

ErrorCode GetXMLRootNode(IXMLDOMDocument* pDocument, IXMLDOMNode** ppRoot)
{
    constexpr LPCWSTR fn = u"GetXMLRootNode";
    if (pDocument == nullptr || ppRoot == nullptr)
        return RecordFail(fn, u"Check parameter", u"NULL parameter", E_INVALIDARG);
    *ppRoot = nullptr;
    // An XML declaration is itself a child of the document and comes first, so the last child is
    // taken to reach the root element.
    HRESULT hr = pDocument->get_lastChild(ppRoot);
    if (FAILED(hr)) return RecordFail(fn, u"get_lastChild", u"FAILED(hr)", hr);
    // An empty document gives a success code with a null node, so null needs its own test.
    if (*ppRoot == nullptr) return RecordFail(fn, u"get_lastChild", u"no root", E_FAIL);
    return VELM_OK;
}

// Finds the first matching child in document order and hands its reference to the caller. Without
// a match it returns XML_NODE_NOT_FOUND and leaves the output null.
ErrorCode FindChildNode(IXMLDOMNode* pParent, LPCWSTR lpwszName, IXMLDOMNode** ppChild)
{
    constexpr LPCWSTR fn = u"FindChildNode";
    if (pParent == nullptr || lpwszName == nullptr || ppChild == nullptr)
        return RecordFail(fn, u"Check parameter", u"NULL parameter", E_INVALIDARG);
    *ppChild = nullptr;
    ComPtr<IXMLDOMNodeList> children;
    LONG lCount = 0;
    HRESULT hr = GetChildList(fn, pParent, children, lCount);
    if (FAILED(hr)) return hr;
    const std::u16string wanted = lpwszName;
    for (LONG i = 0; i < lCount; ++i) {
        ComPtr<IXMLDOMNode> child;
        hr = children->get_item(i, child.Put());
        if (FAILED(hr)) return RecordFail(fn, u"get_item", u"FAILED(hr)", hr);
        BSTR bstrName = nullptr;
        // A child whose name cannot be read is passed over, while a failed get_item above ends the
        // search.
        if (!child || FAILED(child->get_nodeName(&bstrName))) continue;
        // The name only has to contain the wanted text, in either case, so a prefixed
        // "x:P7bContent" is found for "P7bContent".
        const bool bHit = StrStrIW(bstrName, wanted.c_str()) != nullptr;
        SysFreeString(bstrName);
        if (bHit) {
            *ppChild = child.Detach();
            return VELM_OK;
        }
    }
    return XML_NODE_NOT_FOUND;
}

ErrorCode GetNodeValue(IXMLDOMNode* pNode, LPWSTR* ppwszValue)
{
    constexpr LPCWSTR fn = u"GetNodeValue";
    if (pNode == nullptr || ppwszValue == nullptr)
        return RecordFail(fn, u"Check parameter", u"NULL parameter", E_INVALIDARG);
    BSTR bstrText = nullptr;
    HRESULT hr = pNode->get_text(&bstrText);
    if (FAILED(hr)) return RecordFail(fn, u"get_text", u"FAILED(hr)", hr);
    // A null BSTR has length 0, so a node without text gives an empty string and not a failure.
    // The zeroed extra character below is the terminator.
    const UINT cch = SysStringLen(bstrText);
    auto* pwszValue = new (std::nothrow) WCHAR[cch + 1]();
    if (pwszValue == nullptr) {
        SysFreeString(bstrText);
        return RecordFail(fn, u"new", u"NULL", E_OUTOFMEMORY);
    }
    if (cch > 0) std::memcpy(pwszValue, bstrText, cch * sizeof(WCHAR));
    SysFreeString(bstrText);
    *ppwszValue = pwszValue;
    return VELM_OK;
}

// Handles each child node as one root certificate. Unless the build stops at the first failure,
// failed ones are only traced and the result is still VELM_OK.
ErrorCode ParseRootCACertificateNode(IXMLDOMNode* pNode, const CertChainBuild& build)
{
    constexpr LPCWSTR fn = u"ParseRootCACertificateNode";
    TraceHelper th(fn);
    if (pNode == nullptr)
        return RecordFail(fn, u"Check parameter", u"NULL parameter", E_INVALIDARG);
    // The clock is read once, so that the roots are judged against the same moment.
    FILETIME ftNow{};
    ErrorCode nResult = GetMachineTime(&ftNow);
    if (nResult != VELM_OK) return RecordFail(fn, u"GetMachineTime", u"FAILED(hResult)", nResult);
    ComPtr<IXMLDOMNodeList> children;
    LONG lCount = 0;
    HRESULT hr = GetChildList(fn, pNode, children, lCount);
    if (FAILED(hr)) return hr;
    for (LONG i = 0; i < lCount; ++i) {
        ComPtr<IXMLDOMNode> child;
        hr = children->get_item(i, child.Put());
        // A child that cannot be fetched is treated like a certificate that failed, and follows
        // the same build rule.
        nResult = FAILED(hr) ? hr : ParseCertificateNode(ftNow, child.Get());
        if (nResult != VELM_OK) {
            TRACE_FAIL_W(fn, u"ParseCertificateNode", u"FAILED(hResult)", nResult);
            if (build.bStopAtFirstFailedCertificate) return nResult;
        } else {
            TRACE_OK_W(fn, u"ParseCertificateNode");
        }
    }
    return VELM_OK;
}

// The order is read, decode, compare thumbprint, check expiry and only then write, so nothing
// reaches the registry before the blob has proved readable and the thumbprint its own.
ErrorCode ParseCertificateNode(const FILETIME& ftNow, IXMLDOMNode* pNode)
{
    constexpr LPCWSTR fn = u"ParseCertificateNode";
    TraceHelper th(fn);
    WideText path, thumbprint, blob;
    ErrorCode nResult = GetRegisteredCertificateInfoNode(pNode, &path.p, &thumbprint.p, &blob.p);
    if (nResult != VELM_OK)
        return RecordFail(fn, u"GetRegisteredCertificateInfoNode", u"FAILED(hResult)", nResult);
    Bytes der;
    DWORD cbDer = 0;
    nResult = GetCertFromCertificateBlobProperties(blob.p, &der.p, &cbDer);
    if (nResult != VELM_OK)
        return RecordFail(fn, u"GetCertFromCertificateBlobProperties", u"FAILED(hResult)", nResult);
    CertContext cert;
    cert.p = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.p, cbDer);
    if (cert.p == nullptr)
        return RecordFail(fn, u"CertCreateCertificateContext", u"NULL",
                          ConvertLastError(GetLastError()));
    if (!IsThumbprintOf(thumbprint.p, cert.p))
        return RecordFail(fn, u"Compare thumbprint", u"not the certificate's", CRYPT_E_HASH_VALUE);
    BOOL bExpired = FALSE;
    // A check that cannot be made counts as "not expired".
    if (CheckCertValidTime(ftNow, cert.p, &bExpired) == VELM_OK && bExpired) {
        TraceValueW(fn, u"expired", thumbprint.p);
        // An expired root counts as handled: it is not written, and VELM_OK keeps it from stopping
        // the caller's loop.
        return VELM_OK;
    }
    // The original blob text is passed on, so the certificate is stored with its serialized
    // properties and not as the bare DER used for the checks.
    nResult = WriteCertificatetoRegistry(path.p, thumbprint.p, blob.p);
    if (nResult != VELM_OK)
        return RecordFail(fn, u"WriteCertificatetoRegistry", u"FAILED(hResult)", nResult);
    return VELM_OK;
}

ErrorCode GetRegisteredCertificateInfoNode(IXMLDOMNode* pNode, LPWSTR* ppwszPath,
                                           LPWSTR* ppwszThumbprint, LPWSTR* ppwszBlob)
{
    constexpr LPCWSTR fn = u"GetRegisteredCertificateInfoNode";
    if (pNode == nullptr || ppwszPath == nullptr || ppwszThumbprint == nullptr ||
        ppwszBlob == nullptr)
        return RecordFail(fn, u"Check parameter", u"NULL parameter", E_INVALIDARG);
    ComPtr<IXMLDOMNodeList> children;
    LONG lCount = 0;
    HRESULT hr = GetChildList(fn, pNode, children, lCount);
    if (FAILED(hr)) return hr;
    // The children are taken by position and not by name: with two the entry is incomplete, and a
    // fourth would be ignored.
    if (lCount < kRegisteredCertificateChildren)
        return RecordFail(fn, u"Check children", u"lCount <= 2", CERTIFICATE_NODE_INCOMPLETE);
    WideText texts[kRegisteredCertificateChildren];
    for (int i = 0; i < kRegisteredCertificateChildren; ++i) {
        ComPtr<IXMLDOMNode> child;
        hr = children->get_item(i, child.Put());
        if (FAILED(hr)) return RecordFail(fn, u"get_item", u"FAILED(hr)", hr);
        ErrorCode nResult = GetNodeValue(child.Get(), &texts[i].p);
        if (nResult != VELM_OK) return RecordFail(fn, u"GetNodeValue", u"FAILED(hResult)", nResult);
    }
    *ppwszPath = texts[0].p;
    *ppwszThumbprint = texts[1].p;
    *ppwszBlob = texts[2].p;
    // The caller owns the strings now; clearing the pointers keeps the destructors from freeing
    // them. A failure before this point frees what was read and leaves the outputs untouched.
    for (WideText& text : texts)
        text.p = nullptr;
    return VELM_OK;
}

// Decodes the Base64 blob, a serialized store element, and returns a copy of the DER certificate
// inside it. The caller frees the copy with delete[].
ErrorCode GetCertFromCertificateBlobProperties(LPCWSTR lpwszBlob, BYTE** ppbCert, DWORD* pcbCert)
{
    constexpr LPCWSTR fn = u"GetCertFromCertificateBlobProperties";
    if (lpwszBlob == nullptr || ppbCert == nullptr || pcbCert == nullptr)
        return RecordFail(fn, u"Check parameter", u"NULL parameter", E_INVALIDARG);
    Bytes blob;
    DWORD cbBlob = 0;
    ErrorCode nResult = DecodeBase64Text(fn, lpwszBlob, blob, cbBlob);
    if (nResult != VELM_OK) return nResult;
    // The store's own reader: the certificate checked here is the one the store will load.
    const void* pvContext = nullptr;
    // With a null store nothing is added anywhere; the call only builds a certificate context from
    // the element.
    if (!CertAddSerializedElementToStore(nullptr, blob.p, cbBlob, CERT_STORE_ADD_NEW, 0,
                                         CERT_STORE_CERTIFICATE_CONTEXT_FLAG, nullptr,
                                         &pvContext)) {
        // The last error is unsigned and the constants are HRESULTs, hence the casts. Two failures
        // get results of their own, the rest go through ConvertLastError.
        const DWORD dwError = GetLastError();
        if (static_cast<HRESULT>(dwError) == CRYPT_E_BAD_ENCODE)
            return RecordFail(fn, u"CertAddSerializedElementToStore",
                              u"more than one certificate, or bits above the low 24",
                              CRYPT_E_HASH_VALUE);
        if (static_cast<HRESULT>(dwError) == CRYPT_E_FILE_ERROR)
            return RecordFail(fn, u"Find property 32", u"absent or cut short", E_FAIL);
        return RecordFail(fn, u"CertAddSerializedElementToStore", u"FALSE",
                          ConvertLastError(dwError));
    }
    CertContext cert;
    cert.p = static_cast<PCCERT_CONTEXT>(pvContext);
    // The context is freed on return, so its bytes are copied. One spare zero byte follows them
    // and is not counted in the reported length.
    auto* pbCert = new (std::nothrow) BYTE[cert.p->cbCertEncoded + 1]();
    if (pbCert == nullptr) return RecordFail(fn, u"new", u"NULL", E_OUTOFMEMORY);
    std::memcpy(pbCert, cert.p->pbCertEncoded, cert.p->cbCertEncoded);
    *ppbCert = pbCert;
    *pcbCert = cert.p->cbCertEncoded;
    return VELM_OK;
}

// Only the end of validity counts: a certificate that is not yet valid passes, and one whose
// NotAfter equals the given time is not expired, since the comparison gives 0. On failure the
// output is left alone, so callers preset it to FALSE.
ErrorCode CheckCertValidTime(const FILETIME& ftNow, PCCERT_CONTEXT pCertContext, BOOL* pbExpired)
{
    if (pCertContext == nullptr || pCertContext->pCertInfo == nullptr || pbExpired == nullptr)
        return RecordFail(u"CheckCertValidTime", u"Check parameter", u"NULL", E_INVALIDARG);
    *pbExpired = CompareFileTime(&pCertContext->pCertInfo->NotAfter, &ftNow) < 0;
    return VELM_OK;
}

ErrorCode GetMachineTime(FILETIME* pftNow)
{
    if (pftNow == nullptr)
        return RecordFail(u"GetMachineTime", u"Check parameter", u"NULL", E_INVALIDARG);
    // The clock's UTC itself: a local time taken back to UTC would be ambiguous for the hour a
    // zone repeats when it leaves summer time.
    GetSystemTimeAsFileTime(pftNow);
    return VELM_OK;
}

ErrorCode WriteCertificatetoRegistry(LPCWSTR lpwszPath, LPCWSTR lpwszThumbprint, LPCWSTR lpwszBlob)
{
    constexpr LPCWSTR fn = u"WriteCertificatetoRegistry";
    TraceHelper th(fn);
    if (lpwszPath == nullptr || lpwszThumbprint == nullptr || lpwszBlob == nullptr)
        return RecordFail(fn, u"Check parameter", u"NULL parameter", E_INVALIDARG);
    Bytes blob;
    DWORD cbBlob = 0;
    ErrorCode nResult = DecodeBase64Text(fn, lpwszBlob, blob, cbBlob);
    if (nResult != VELM_OK) return nResult;
    // The thumbprint becomes the name of the subkey and the decoded blob its value.
    return RegWriteBinaryValue(lpwszPath, lpwszThumbprint, blob.p, cbBlob);
}

ErrorCode RegWriteBinaryValue(LPCWSTR lpwszPath, LPCWSTR lpwszSubKey, const BYTE* pbData,
                              DWORD cbData)
{
    constexpr LPCWSTR fn = u"RegWriteBinaryValue";
    if (lpwszPath == nullptr || lpwszSubKey == nullptr || pbData == nullptr)
        return RecordFail(fn, u"Check parameter", u"NULL parameter", E_INVALIDARG);
    // Created when missing: a fresh state root has no machine root store yet.
    RegKey parent, entry;
    // RegCreateKeyExW opens a key that exists and creates one that does not, so a repeated import
    // finds the same entry and overwrites its value.
    LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, lpwszPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &parent.p, nullptr);
    if (status != ERROR_SUCCESS)
        return RecordFail(fn, u"RegCreateKeyEx(path)", u"ERROR_SUCCESS != lRet",
                          RegistryStatusCode(status));
    WCHAR wszClass[] = u"";
    status =
        RegCreateKeyExW(parent.p, lpwszSubKey, 0, wszClass, REG_OPTION_NON_VOLATILE,
                        KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, &entry.p, nullptr);
    if (status != ERROR_SUCCESS)
        return RecordFail(fn, u"RegCreateKeyEx(thumbprint)", u"ERROR_SUCCESS != lRet",
                          RegistryStatusCode(status));
    // "Blob" is the value name under which the system's registry stores keep a serialized
    // certificate, so the name has to stay exactly this.
    status = RegSetValueExW(entry.p, u"Blob", 0, REG_BINARY, pbData, cbData);
    if (status != ERROR_SUCCESS)
        return RecordFail(fn, u"RegSetValueEx", u"ERROR_SUCCESS != lRet",
                          RegistryStatusCode(status));
    return VELM_OK;
}

// Takes the element's text through Base64 to a PKCS#7 bundle, opens that as a store and adds its
// certificates to the machine's "CA" store.
ErrorCode ParseP7bContentNode(IXMLDOMNode* pNode, const CertChainBuild& build)
{
    constexpr LPCWSTR fn = u"ParseP7bContentNode";
    TraceHelper th(fn);
    if (pNode == nullptr)
        return RecordFail(fn, u"Check parameter", u"NULL parameter", E_INVALIDARG);
    WideText text;
    ErrorCode nResult = GetNodeValue(pNode, &text.p);
    if (nResult != VELM_OK) return RecordFail(fn, u"GetNodeValue", u"FAILED(hResult)", nResult);
    Bytes bundle;
    DWORD cbBundle = 0;
    nResult = DecodeBase64Text(fn, text.p, bundle, cbBundle);
    if (nResult != VELM_OK) return nResult;
    // Declared after the bundle, so the store is closed before the bundle's bytes are freed.
    CertStore store;
    nResult = ImportP7bCertificatestoStore(bundle.p, cbBundle, &store.p);
    if (nResult != VELM_OK)
        return RecordFail(fn, u"ImportP7bCertificatestoStore", u"FAILED(hResult)", nResult);
    nResult = AddCACertficatetoStore(store.p, build);
    if (nResult != VELM_OK)
        return RecordFail(fn, u"AddCACertficatetoStore", u"FAILED(hResult)", nResult);
    return VELM_OK;
}

ErrorCode ImportP7bCertificatestoStore(const BYTE* pbData, DWORD cbData, HCERTSTORE* phStore)
{
    constexpr LPCWSTR fn = u"ImportP7bCertificatestoStore";
    if (pbData == nullptr || cbData == 0 || phStore == nullptr)
        return RecordFail(fn, u"Check parameter", u"empty data", E_INVALIDARG);
    // The blob structure has a non-const pointer, hence the cast; the store is opened read-only.
    CRYPT_DATA_BLOB blob{cbData, const_cast<BYTE*>(pbData)};
    // The PKCS#7 provider presents the message's certificates as a store, so they can be
    // enumerated like those of a system store. The caller has to close it.
    HCERTSTORE hStore =
        CertOpenStore(CERT_STORE_PROV_PKCS7, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                      CERT_STORE_READONLY_FLAG, &blob);
    if (hStore == nullptr)
        return RecordFail(fn, u"CertOpenStore", u"NULL", ConvertLastError(GetLastError()));
    *phStore = hStore;
    return VELM_OK;
}

// Compares the encoded names byte for byte, so names that read alike but are encoded differently
// count as different. It looks at names and not at the signature; the context must not be null.
bool IsSelfIssuedCertificate(PCCERT_CONTEXT pCertContext)
{
    const CERT_INFO* info = pCertContext->pCertInfo;
    // Two empty names are equal, and the length test keeps memcmp from being called on pointers
    // that may be null.
    return info->Issuer.cbData == info->Subject.cbData &&
           (info->Issuer.cbData == 0 ||
            std::memcmp(info->Issuer.pbData, info->Subject.pbData, info->Issuer.cbData) == 0);
}

ErrorCode AddCACertficatetoStore(HCERTSTORE hBundle, const CertChainBuild& build)
{
    constexpr LPCWSTR fn = u"AddCACertficatetoStore";
    TraceHelper th(fn);
    if (hBundle == nullptr) return RecordFail(fn, u"Check parameter", u"NULL", E_INVALIDARG);
    CertStore machine;
    machine.p =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA");
    // The last error is read at once, before another call can replace it. The failure is kept and
    // not returned yet, because it matters only when there is a certificate to add: a bundle with
    // nothing but expired or self-issued ones still succeeds.
    const ErrorCode nOpenResult = machine.p == nullptr ? ConvertLastError(GetLastError()) : VELM_OK;
    if (nOpenResult != VELM_OK) TRACE_FAIL_W(fn, u"CertOpenStore(CA)", u"NULL", nOpenResult);
    FILETIME ftNow{};
    ErrorCode nResult = GetMachineTime(&ftNow);
    if (nResult != VELM_OK) return RecordFail(fn, u"GetMachineTime", u"FAILED(hResult)", nResult);
    PCCERT_CONTEXT pCert = nullptr;
    while ((pCert = CertEnumCertificatesInStore(hBundle, pCert)) != nullptr) {
        // In such a build an unreadable subject ends the import, even for a certificate that the
        // checks below would skip. The text itself is not used further.
        if (build.bReadNameBeforeAdding) {
            WideText subject;
            DWORD cch = 0;
            nResult = GetCertSubject(pCert, &subject.p, &cch, CERT_X500_NAME_STR);
            if (nResult != VELM_OK) {
                CertFreeCertificateContext(pCert);
                return RecordFail(fn, u"GetCertSubject", u"FAILED(hResult)", nResult);
            }
        }
        BOOL bExpired = FALSE;
        // Continuing hands the context back to the enumeration, which frees it.
        if (CheckCertValidTime(ftNow, pCert, &bExpired) == VELM_OK && bExpired) continue;
        // A root reaches the machine only through its registry blob.
        if (IsSelfIssuedCertificate(pCert)) continue;
        nResult = nOpenResult;
        // CERT_STORE_ADD_NEW does not replace: a certificate already in the store gives
        // CRYPT_E_EXISTS, which counts as done, so an import can be repeated.
        if (nResult == VELM_OK &&
            !CertAddCertificateContextToStore(machine.p, pCert, CERT_STORE_ADD_NEW, nullptr)) {
            const DWORD dwError = GetLastError();
            if (static_cast<HRESULT>(dwError) != CRYPT_E_EXISTS)
                nResult = ConvertLastError(dwError);
        }
        // The first certificate that cannot be added ends the import, and those added before it
        // stay. The loop is left early, so its context is freed here.
        if (nResult != VELM_OK) {
            CertFreeCertificateContext(pCert);
            return RecordFail(fn, u"CertAddCertificateContextToStore", u"FALSE", nResult);
        }
    }
    return VELM_OK;
}
