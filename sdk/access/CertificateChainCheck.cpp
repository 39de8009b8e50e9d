/*
 * Checks that the certificates of a PKCS#7 bundle are present in the current user's system stores.
 * The bundle arrives as raw bytes or as Base64 text inside an XML document, and the XML entry
 * points unwrap it layer by layer until all paths meet in CheckCertificateChainIntegrity. That
 * function walks the bundle and looks each certificate up by itself, so the order inside the
 * bundle doesn't matter. The first failure ends the walk and becomes the result.
 */
#include "sdk/access/CertificateChainCheck.h"

#include "platform/com/ComObject.h"
#include "platform/core/LastError.h"
#include "platform/core/WinVersion.h"
#include "sdk/access/CertificateChainOperate.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <cstring>
#include <memory>

using zelvane::com::ComPtr;

namespace {

constexpr char kSha256WithRSAEncryption[] = "1.2.840.113549.1.1.11";

ErrorCode RecordFail(LPCWSTR lpwszFunction, LPCWSTR lpwszStep, LPCWSTR lpwszReason, ErrorCode nCode)
{
    TRACE_FAIL_W(lpwszFunction, lpwszStep, lpwszReason, nCode);
    return nCode;
}

} // namespace

ErrorCode CheckCertChainfromBlobData(const BYTE* pbyXML, DWORD nLength)
{
    constexpr LPCWSTR fn = u"CheckCertChainfromBlobData";
    TraceHelper th(fn);
    ComPtr<IXMLDOMDocument> document;
    ErrorCode nResult = LoadXMLDom(pbyXML, nLength, document.Put());
    if (nResult != VELM_OK) return RecordFail(fn, u"LoadXMLDom", u"FAILED(hResult)", nResult);
    return CheckCertChainfromXMLDOMDoc(document.Get());
}

// Unwraps the bundle in steps: node text in UTF-16, then UTF-8, because the Base64 decoder takes
// narrow characters, then the decoded bytes.
ErrorCode CheckCertChainfromXMLDOMDoc(IXMLDOMDocument* pDocument)
{
    constexpr LPCWSTR fn = u"CheckCertChainfromXMLDOMDoc";
    TraceHelper th(fn);
    ComPtr<IXMLDOMNode> root, bundle;
    ErrorCode nResult = GetXMLRootNode(pDocument, root.Put());
    if (nResult != VELM_OK) return RecordFail(fn, u"GetXMLRootNode", u"FAILED(hResult)", nResult);
    nResult = FindChildNode(root.Get(), u"P7bContent", bundle.Put());
    // An absent node can show up as XML_NODE_NOT_FOUND or as success with a null node; both become
    // E_INVALIDARG, while other errors pass through unchanged.
    if (nResult != VELM_OK || !bundle)
        return RecordFail(fn, u"FindChildNode(P7bContent)", u"no node",
                          nResult == VELM_OK || nResult == XML_NODE_NOT_FOUND ? E_INVALIDARG
                                                                              : nResult);
    LPWSTR pwszText = nullptr;
    nResult = GetNodeValue(bundle.Get(), &pwszText);
    // Ownership is taken before the result is tested, so the early return below also releases
    // whatever the call allocated. The later buffers follow the same order.
    std::unique_ptr<WCHAR[]> text(pwszText);
    if (nResult != VELM_OK) return RecordFail(fn, u"GetNodeValue", u"FAILED(hResult)", nResult);
    LPSTR pszUtf8 = nullptr;
    DWORD cbUtf8 = 0;
    nResult = UTF16ToUTF8(text.get(), &pszUtf8, &cbUtf8);
    std::unique_ptr<char[]> utf8(pszUtf8);
    if (nResult != VELM_OK) return RecordFail(fn, u"UTF16ToUTF8", u"FAILED(hResult)", nResult);
    BYTE* pbBundle = nullptr;
    DWORD cbBundle = 0;
    nResult =
        Base64DecodeEx(static_cast<int>(std::strlen(utf8.get())), &pbBundle, utf8.get(), &cbBundle);
    std::unique_ptr<BYTE[]> der(pbBundle);
    if (nResult != VELM_OK) return RecordFail(fn, u"Base64DecodeEx", u"FAILED(hResult)", nResult);
    return CheckCertificateChainIntegrity(der.get(), cbBundle);
}

ErrorCode CheckCertificateChainIntegrity(const BYTE* pCertData, DWORD dwCertDataSize)
{
    constexpr LPCWSTR fn = u"CheckCertificateChainIntegrity";
    TraceHelper th(fn);
    if (pCertData == nullptr || dwCertDataSize == 0)
        return RecordFail(fn, u"Check parameter", u"empty data", E_INVALIDARG);
    // From a successful import on, this function owns hBundle, so failures inside the loop use
    // break rather than return to reach the cleanup at the end.
    HCERTSTORE hBundle = nullptr;
    ErrorCode nResult = ImportP7bCertificatestoStore(pCertData, dwCertDataSize, &hBundle);
    if (nResult != VELM_OK)
        return RecordFail(fn, u"ImportP7bCertificatestoStore", u"FAILED(hResult)", nResult);
    const bool bSupportSHA256 = CheckIsSystemSupportSHA256();
    PCCERT_CONTEXT pCert = nullptr;
    // CertEnumCertificatesInStore frees the context passed in as the previous one, so neither a
    // normal pass nor a continue may free pCert.
    while ((pCert = CertEnumCertificatesInStore(hBundle, pCert)) != nullptr) {
        const bool bSelfIssued = IsSelfIssuedCertificate(pCert);
        LPWSTR pwszSubject = nullptr, pwszIssuer = nullptr;
        DWORD cch = 0;
        nResult = GetCertSubject(pCert, &pwszSubject, &cch, CERT_X500_NAME_STR);
        std::unique_ptr<WCHAR[]> subject(pwszSubject);
        // The issuer is read only after the subject succeeded, so nResult keeps the first error.
        if (nResult == VELM_OK) nResult = GetCertIssuer(pCert, &pwszIssuer, &cch);
        std::unique_ptr<WCHAR[]> issuer(pwszIssuer);
        if (nResult != VELM_OK) {
            TRACE_FAIL_W(fn, u"GetCertSubject/GetCertIssuer", u"FAILED(hResult)", nResult);
            break;
        }
        TraceValueW(fn, u"Subject", subject.get());
        TraceValueW(fn, u"Issuer", issuer.get());
        const char* pszAlgorithm = pCert->pCertInfo->SignatureAlgorithm.pszObjId;
        // Where the system lacks SHA-256 support, a certificate signed with
        // sha256WithRSAEncryption is passed over without a lookup, and nResult stays VELM_OK from
        // reading the names.
        if (!bSupportSHA256 && pszAlgorithm != nullptr &&
            std::strcmp(pszAlgorithm, kSha256WithRSAEncryption) == 0)
            continue;
        // A self-issued certificate is expected in Root, any other in CA. Opening read-only is
        // enough for a lookup.
        HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                          CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG,
                                          bSelfIssued ? u"Root" : u"CA");
        if (hStore == nullptr) {
            nResult = ConvertLastError(GetLastError());
            TRACE_FAIL_W(fn, u"CertOpenStore", u"NULL", nResult);
            break;
        }
        nResult = CertificatesisExistinStore(pCert, hStore);
        CertCloseStore(hStore, 0);
        if (nResult != VELM_OK) {
            TRACE_FAIL_W(fn, u"CertificatesisExistinStore", subject.get(), nResult);
            break;
        }
    }
    // Non-null only after a break; a completed walk ends with null, its last context already freed
    // by the enumeration.
    if (pCert != nullptr) CertFreeCertificateContext(pCert);
    CertCloseStore(hBundle, 0);
    return nResult;
}

ErrorCode CertificatesisExistinStore(PCCERT_CONTEXT pCertContext, HCERTSTORE hStore)
{
    if (pCertContext == nullptr || hStore == nullptr)
        return RecordFail(u"CertificatesisExistinStore", u"Check parameter", u"NULL", E_INVALIDARG);
    // CERT_FIND_EXISTING looks for this exact certificate, not merely one with the same subject.
    // The match is a context of its own and has to be freed.
    PCCERT_CONTEXT pFound =
        CertFindCertificateInStore(hStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                   CERT_FIND_EXISTING, pCertContext, nullptr);
    if (pFound == nullptr) return ConvertLastError(GetLastError());
    CertFreeCertificateContext(pFound);
    return VELM_OK;
}

bool CheckIsSystemSupportSHA256()
{
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info))) return false;
    OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    DWORD dwTypeMask =
        VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR;
    ULONGLONG dwlCondition = 0;
    // With the same condition on all four fields, VerifyVersionInfoW compares them in order of
    // weight: against 5.1 service pack 3, 5.1 service pack 2 fails, but 6.0 without a service pack
    // passes because its major version already decides.
    for (DWORD dwType :
         {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR, VER_SERVICEPACKMINOR})
        dwlCondition = VerSetConditionMask(dwlCondition, dwType, VER_GREATER_EQUAL);
    if (info.wProductType == VER_NT_SERVER) {
        wanted.dwMajorVersion = 6;
        wanted.dwMinorVersion = 0;
        wanted.wProductType = VER_NT_SERVER;
        dwTypeMask |= VER_PRODUCT_TYPE;
        dwlCondition = VerSetConditionMask(dwlCondition, VER_PRODUCT_TYPE, VER_EQUAL);
    } else {
        wanted.dwMajorVersion = 5;
        wanted.dwMinorVersion = 1;
        wanted.wServicePackMajor = 3;
    }
    return VerifyVersionInfoW(&wanted, dwTypeMask, dwlCondition) != FALSE;
}
