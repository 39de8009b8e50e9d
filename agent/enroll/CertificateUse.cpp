// Using the enrolled keys: choosing the signing certificate and reading its properties, signing
// a page's text as PKCS#7 and opening what was encrypted to an encryption certificate.
#include "agent/AgentCommon.h"
#include "agent/enroll/CryptoAgent.h"
#include "platform/core/LastError.h"
#include "platform/crypt/CryptHandles.h"
#include "platform/oleaut/OleAuto.h"
#include "sdk/access/CertificateCandidates.h"
#include "sdk/access/CertificateFilter.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/CryptoAPIEnvelope.h"
#include "sdk/access/CryptoAPISigning.h"
#include "sdk/access/SessionKeyDecryption.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <memory>
#include <openssl/crypto.h>
#include <string>
#include <vector>

namespace enroll {

namespace {

constexpr char kSM2Prefix[] = "1.2.156.10197";
// Matched against the start of an algorithm OID: 1.2.840.113549.1.1.11, SHA-256 with RSA, begins
// with it.
constexpr char kRSAPrefix[] = "1.2.840.113549";
// The decryption path also takes certificates under this shorter arc as SM2.
constexpr char kSM2ShortPrefix[] = "1.2.156.197";
// Any Chinese national algorithm: the container search of the decryption certificate.
constexpr char kChinaPrefix[] = "1.2.156";
constexpr char kSM2SignatureOID[] = szOID_SM2_SM3_SIGN;
// The key usage a signing certificate must have; kKeyEncipherment below is its counterpart for
// decryption. They keep the two selections apart when a user holds a pair of certificates.
constexpr DWORD kDigitalSignature = CERT_DIGITAL_SIGNATURE_KEY_USAGE;
constexpr DWORD kKeyEncipherment = CERT_KEY_ENCIPHERMENT_KEY_USAGE;
// The dialog's answer when its window cannot be made under the given parent.
constexpr ErrorCode kDialogNotCreated = ConvertLastError(ERROR_TLW_WITH_WSCHILD);

// Traces and returns the code unchanged. The VELM_ methods pass it on through Result, while the
// helpers return it plainly to their caller.
ErrorCode Fail(LPCWSTR lpwszOperation, LPCWSTR lpwszStep, LPCWSTR lpwszReason, ErrorCode nCode)
{
    TRACE_FAIL_W(lpwszOperation, lpwszStep, lpwszReason, nCode);
    return nCode;
}

// A null BSTR and one of zero length are treated alike, as is usual for BSTR arguments.
bool IsEmpty(LPCWSTR lpwsz)
{
    return lpwsz == nullptr || *lpwsz == 0;
}

// Any answer other than VELM_OK counts as no match, so a failed check falls through to the
// caller's next case.
bool HasPrefix(LPCSTR pszPrefix, PCCERT_CONTEXT pCert)
{
    return CheckCertSignatureAlg(pszPrefix, pCert) == VELM_OK;
}

using CertPtr = std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)>;
using WideText = std::unique_ptr<WCHAR[]>;

using Candidates = CertificateCandidates;

// Every ", " made "," and then every "," made ", ": one blank after each comma however the page
// wrote it.
std::u16string NormaliseSeparators(LPCWSTR lpwszFilter)
{
    // Two passes: "CN=A, O=B,C=X" first becomes "CN=A,O=B,C=X" and then "CN=A, O=B, C=X". The text
    // must not be null, which the caller checks beforehand.
    std::u16string text = lpwszFilter;
    std::u16string compact;
    for (size_t i = 0; i < text.size(); ++i) {
        compact += text[i];
        // The bounds test comes first so that a comma at the very end is not followed by a read
        // past the text.
        if (text[i] == u',' && i + 1 < text.size() && text[i + 1] == u' ') ++i;
    }
    std::u16string spaced;
    for (char16_t c : compact) {
        spaced += c;
        if (c == u',') spaced += u' ';
    }
    return spaced;
}

ErrorCode MakeResult(const std::u16string& wstrText, BSTR* pbstr)
{
    // The old string is freed first, so *pbstr must be null or a valid BSTR on entry; the callers
    // put an empty string there. If the allocation fails, *pbstr is left null together with
    // E_OUTOFMEMORY.
    SysFreeString(*pbstr);
    *pbstr = SysAllocStringLen(wstrText.data(), static_cast<UINT>(wstrText.size()));
    return *pbstr == nullptr ? E_OUTOFMEMORY : VELM_OK;
}

// A query-1 or query-3 name of the certificate.
ErrorCode QueryName(LPCWSTR fn, PCCERT_CONTEXT pCert, DWORD dwQuery, std::u16string& wstrName)
{
    LPWSTR pwsz = nullptr;
    DWORD cch = 0;
    ErrorCode nResult = QueryCertContextInfo(pCert, dwQuery, &pwsz, &cch);
    // Ownership is taken before the result is checked, so the buffer is released on the error path
    // too. The other helpers here follow the same order.
    WideText owner(pwsz);
    if (nResult != VELM_OK)
        return Fail(fn, u"QueryCertContextInfo (Kernel) FAILED.", u"FAILED(hResult)", nResult);
    wstrName = pwsz != nullptr ? pwsz : u"";
    return VELM_OK;
}

// Turns bytes into hex text. nReverse is 1 for serial numbers and 0 for key identifiers, so a
// caller must know the byte order of its data.
ErrorCode HexText(LPCWSTR fn, const BYTE* pb, DWORD cb, int nReverse, std::u16string& wstrHex)
{
    LPWSTR pwsz = nullptr;
    ErrorCode nResult = ConvertBinaryDataToString(&pwsz, cb, pb, nReverse);
    WideText owner(pwsz);
    if (nResult != VELM_OK)
        return Fail(fn, u"ConvertBinaryDataToString", u"FAILED(hResult)", nResult);
    wstrHex = pwsz;
    return VELM_OK;
}

// The provider name of the certificate's private key, read from the opened provider.
ErrorCode KeyProviderName(LPCWSTR fn, PCCERT_CONTEXT pCert, std::u16string& wstrName)
{
    // Opens the private key's provider merely to ask for its name, so this fails when the key
    // cannot be reached, for example because its device is absent.
    CryptProvHandle provider;
    DWORD dwKeySpec = 0;
    if (!CryptAcquireCertificatePrivateKey(pCert, 0, nullptr, &provider.h, &dwKeySpec, nullptr))
        return Fail(fn, u"CryptAcquireCertificatePrivateKey", u"FALSE == bResult",
                    ConvertFailureLastError(GetLastError()));
    BYTE* pbName = nullptr;
    DWORD cbName = 0;
    ErrorCode nResult = GetProviderInfo(&cbName, provider.h, PP_NAME, &pbName);
    std::unique_ptr<BYTE[]> name(pbName);
    if (nResult != VELM_OK) return Fail(fn, u"GetProviderInfo", u"FAILED(hResult)", nResult);
    LPWSTR pwsz = nullptr;
    DWORD cch = 0;
    nResult = UTF8ToUTF16(reinterpret_cast<LPCSTR>(name.get()), &pwsz, &cch);
    WideText owner(pwsz);
    if (nResult != VELM_OK) return Fail(fn, u"UTF8ToUTF16", u"FAILED(hResult)", nResult);
    wstrName = pwsz;
    return VELM_OK;
}

// A UTF-8 copy of a page's text that may be secret: wiped before it is released.
struct SecretUtf8 {
    LPSTR psz = nullptr;
    DWORD cb = 0;
    SecretUtf8() = default;
    SecretUtf8(const SecretUtf8&) = delete;
    SecretUtf8& operator=(const SecretUtf8&) = delete;
    ~SecretUtf8()
    {
        // OPENSSL_cleanse is used because a plain memset just before delete may be optimised away.
        // The destructor runs on every return path, so error exits wipe the text as well. Copying
        // is deleted, since two owners would free the same buffer.
        if (psz != nullptr) OPENSSL_cleanse(psz, cb);
        delete[] psz;
    }
};

// The plaintext of a decryption; wiped before it is released.
struct SecretPlain {
    // The decryption functions fill both fields through their addresses. cb has to match the
    // buffer, as it decides how much is wiped.
    BYTE* pb = nullptr;
    DWORD cb = 0;
    SecretPlain() = default;
    SecretPlain(const SecretPlain&) = delete;
    SecretPlain& operator=(const SecretPlain&) = delete;
    ~SecretPlain()
    {
        if (pb != nullptr) OPENSSL_cleanse(pb, cb);
        delete[] pb;
    }
};

} // namespace

// Releases the signing selection and clears both flags. VELM_SelectCertificate calls it before
// searching, so a search that then fails leaves nothing selected. The pointers are set to null
// after release, which keeps a second call from freeing the same context again.
void CCryptoAgent::DropSignSelection()
{
    if (m_pSignCertContext != nullptr) CertFreeCertificateContext(m_pSignCertContext);
    m_pSignCertContext = nullptr;
    CertFreeUnregisteredCertContext(m_pUnregisteredCertContext);
    m_pUnregisteredCertContext = nullptr;
    m_bSignCertSM2 = 0;
    m_bUnregisteredSignCert = 0;
}

// The same for the decryption certificate. VELM_DecryptMsg takes the registered context whenever
// it is set, so a leftover one would win over a newly chosen container certificate.
void CCryptoAgent::DropEncryptSelection()
{
    if (m_pEncryptCertContext != nullptr) CertFreeCertificateContext(m_pEncryptCertContext);
    m_pEncryptCertContext = nullptr;
    CertFreeUnregisteredCertContext(m_pUnregisteredEncryptCertContext);
    m_pUnregisteredEncryptCertContext = nullptr;
}

// Shows the candidates through m_pfnSelectDialog. VELM_OK guarantees that *ppChosen is set, and
// the caller must then free that context; both callers wrap it in a CertPtr at once.
ErrorCode CCryptoAgent::ChooseCertificate(LPCWSTR fn, bool bSigning,
                                          const std::vector<PCCERT_CONTEXT>& vecCandidates,
                                          PCCERT_CONTEXT* ppChosen)
{
    // The host's signing dialog sits on the foreground window (the browser) and, when it cannot
    // be made there, once more on the active window; the other selections have no parent.
    const bool bHostSigning = bSigning && m_eEdition == EnrollEdition::Host;
    SelectCertificateDialogParams params{0, ZelvaneThisModule(), FALSE,
                                         bSigning ? SELECT_CERTIFICATE_PARENT_GIVEN : 0,
                                         bHostSigning ? GetForegroundWindow() : nullptr};
    ErrorCode nResult = m_pfnSelectDialog(&params, vecCandidates, ppChosen);
    // Only this one code leads to a second try. Any other failure, a cancelled dialog included,
    // goes straight back, so the user is not asked twice.
    if (nResult == kDialogNotCreated && bHostSigning) {
        params.hWndParent = GetActiveWindow();
        nResult = m_pfnSelectDialog(&params, vecCandidates, ppChosen);
    }
    if (nResult != VELM_OK)
        return Fail(fn, u"CustomCryptUIDlgSelectCertificate", u"FAILED(hResult)", nResult);
    // A dialog that reports success without a certificate is turned into an error here, which lets
    // the callers use the result without a test of their own.
    if (*ppChosen == nullptr)
        return Fail(fn, u"CustomCryptUIDlgSelectCertificate", u"NULL == pCertContext",
                    E_INVALIDARG);
    return VELM_OK;
}

// Gathers signing certificates from the user's store and, where allowed, from CSP containers, lets
// the user pick one and keeps it for VELM_GetSelectCertInfo and VELM_SignMsgPKCS7. The selection
// is held in one of two members: m_pSignCertContext for a certificate from the store,
// m_pUnregisteredCertContext for an SM2 certificate found in a container. The two flags record
// which case applies.
ErrorCode CCryptoAgent::VELM_SelectCertificate(BSTR bstrSubjectDNFilter, BSTR bstrIssuerDN,
                                               BSTR bstrSN, BSTR* pbstrSubjectDN)
{
    constexpr LPCWSTR fn = u"CCryptoAgent::VELM_SelectCertificate";
    TraceHelper th(fn);
    if (pbstrSubjectDN == nullptr) return Result(E_POINTER);
    *pbstrSubjectDN = SysAllocString(u"");
    // Dropped before any search or check, so every failure from here on leaves no selection, not
    // the previous one.
    DropSignSelection();

    const bool bHost = m_eEdition == EnrollEdition::Host;
    if (!bHost && !IsEmpty(bstrSN)) {
        // The plug-in reads the serial as hex before it searches anything.
        BYTE* pbSerial = nullptr;
        DWORD cbSerial = 0;
        ErrorCode nResult = ConvertStringToBinaryData(&cbSerial, bstrSN, &pbSerial, 0);
        // The converted bytes are thrown away: this only tests the format, and the filter below
        // takes the serial as text.
        delete[] pbSerial;
        if (nResult != VELM_OK)
            return Result(Fail(fn, u"ConvertStringToBinaryData", u"FAILED(hResult)", nResult));
    }
    // filter keeps a bare pointer into this string, so it has to outlive both searches.
    const std::u16string wstrSubject =
        IsEmpty(bstrSubjectDNFilter) ? std::u16string() : NormaliseSeparators(bstrSubjectDNFilter);
    CertFilter filter{};
    filter.pwszSubjectDNFilter = wstrSubject.empty() ? nullptr : wstrSubject.c_str();
    filter.pwszIssuerDNFilter = IsEmpty(bstrIssuerDN) ? nullptr : bstrIssuerDN;
    filter.pwszSerialNumber = IsEmpty(bstrSN) ? nullptr : bstrSN;
    filter.dwKeyUsage = kDigitalSignature;
    filter.bNeedPrivateKey = 1;

    Candidates found;
    ErrorCode nResult = FilterCertificatesfromLocalStore(&filter, found.vecCerts);
    if (nResult != VELM_OK)
        return Result(Fail(fn, u"FilterCertificates", u"FAILED(hResult)", nResult));
    // The host searches the containers of the listed CSPs only; the plug-in, which has no list,
    // those of every non-Microsoft CSP.
    if (!bHost || !m_wstrCSPList.empty()) {
        // Set only after the store search, so that search accepts any algorithm while the
        // container search is limited to SM2.
        filter.pszSignatureAlgPrefix = kSM2Prefix;
        nResult = FilterUnregisteredCertificatesfromCSP(bHost ? m_wstrCSPList.c_str() : nullptr,
                                                        &filter, found.vecContainers);
        if (nResult != VELM_OK)
            return Result(
                Fail(fn, u"FilterUnregisteredCertificatesfromCSP", u"FAILED(hResult)", nResult));
        // Joins the container certificates to those from the store, so the user sees one list.
        // found still knows which record each came from, and RecordOf relies on that below.
        found.AppendContainerCertificates();
    }
    if (found.vecCerts.empty())
        return Result(Fail(fn, u"Check registered certificate count", u"no candidate",
                           VELM_E_NO_CERT_IN_STORE));

    PCCERT_CONTEXT pChosen = nullptr;
    if ((nResult = ChooseCertificate(fn, true, found.vecCerts, &pChosen)) != VELM_OK)
        return Result(nResult);
    CertPtr chosen(pChosen, &CertFreeCertificateContext);
    std::u16string wstrSubjectDN;
    if ((nResult = QueryName(fn, pChosen, QUERYID_SUBJECT_FULL, wstrSubjectDN)) != VELM_OK)
        return Result(nResult);
    // The subject is handed out before the algorithm is looked at. A certificate that is neither
    // RSA nor SM2 thus returns VELM_E_INVALID_KEY_ALG with its subject set and nothing selected.
    if ((nResult = MakeResult(wstrSubjectDN, pbstrSubjectDN)) != VELM_OK) return Result(nResult);

    if (HasPrefix(kSM2Prefix, pChosen)) {
        // A record means the certificate came from a container. It belongs to found, which ends
        // with this method, so a duplicate is kept; the context in chosen is then freed as usual.
        if (const UNREGISTERED_CERT_CONTEXT* pRecord = found.RecordOf(pChosen)) {
            PUNREGISTERED_CERT_CONTEXT pCopy = nullptr;
            nResult = CertDuplicateUnregisteredCertContext(pRecord, &pCopy);
            if (nResult != VELM_OK)
                return Result(
                    Fail(fn, u"CertDuplicateUnregisteredCertContext", u"FAILED(hResult)", nResult));
            m_pUnregisteredCertContext = pCopy;
            m_bUnregisteredSignCert = 1;
        } else {
            // release() hands the context to the member, which DropSignSelection frees later.
            // Without it, chosen would free the context at the end of the method.
            m_pSignCertContext = chosen.release();
        }
        m_bSignCertSM2 = 1;
    } else if (HasPrefix(kRSAPrefix, pChosen)) {
        // Both flags are still 0 from DropSignSelection, which is what marks an RSA selection.
        m_pSignCertContext = chosen.release();
    } else {
        return Result(Fail(fn, u"Check certificate signature algorithm", u"neither RSA nor SM2",
                           VELM_E_INVALID_KEY_ALG));
    }
    return Result(VELM_OK);
}

// Returns one property of the selected signing certificate as text. Each branch fills wstrInfo or
// sets nResult, and the output is replaced only at the end, so an error leaves the caller with the
// empty string set at the start.
ErrorCode CCryptoAgent::VELM_GetSelectCertInfo(BSTR bstrCertInfoType, BSTR* pbstrInfo)
{
    constexpr LPCWSTR fn = u"CCryptoAgent::VELM_GetSelectCertInfo";
    TraceHelper th(fn);
    if (pbstrInfo == nullptr) return Result(E_POINTER);
    *pbstrInfo = SysAllocString(u"");
    if (IsEmpty(bstrCertInfoType))
        return Result(Fail(fn, u"Invalid parameter.", u"NULL == bstrCertInfoType", E_INVALIDARG));
    if (m_pSignCertContext == nullptr && m_pUnregisteredCertContext == nullptr)
        return Result(
            Fail(fn, u"Check certificate is ready?", u"no selection", VELM_E_CERT_NOT_READY));
    // The certificate of a container selection sits inside its record. The check above ensures
    // that one of the two pointers is set.
    PCCERT_CONTEXT pCert = m_pUnregisteredCertContext != nullptr
                               ? m_pUnregisteredCertContext->pCertContext
                               : m_pSignCertContext;
    // Type names are compared without regard to case, so "subjectdn" works like "SubjectDN".
    auto is = [bstrCertInfoType](const char* pszType) {
        return EqualsIgnoreCaseAscii(bstrCertInfoType, pszType);
    };
    std::u16string wstrInfo;
    ErrorCode nResult = VELM_OK;
    if (is("SubjectDN")) {
        nResult = QueryName(fn, pCert, QUERYID_SUBJECT_FULL, wstrInfo);
    } else if (is("SubjectCN")) {
        WCHAR wszName[512] = {};
        const DWORD cch = CertGetNameStringW(pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr,
                                             wszName, static_cast<DWORD>(std::size(wszName)));
        // The count returned by CertGetNameStringW includes the terminating zero, so 1 means an
        // empty name. A name longer than 511 characters is cut to fit the buffer.
        if (cch <= 1)
            nResult = Fail(fn, u"CertGetNameStringW", u"empty simple name",
                           VELM_E_QUERY_TYPE_NOT_SUPPORTED);
        else
            wstrInfo = wszName;
    } else if (is("IssuerDN")) {
        nResult = QueryName(fn, pCert, QUERYID_ISSUER, wstrInfo);
    } else if (is("SerialNumber")) {
        BYTE* pbSerial = nullptr;
        DWORD cbSerial = 0;
        nResult = GetCertSerialNumber(pCert, &pbSerial, &cbSerial);
        std::unique_ptr<BYTE[]> serial(pbSerial);
        // CryptoAPI keeps serial numbers with the lowest byte first, whereas people read them
        // highest first. The reversal turns the bytes 34 12 into "1234".
        if (nResult == VELM_OK) nResult = HexText(fn, serial.get(), cbSerial, 1, wstrInfo);
    } else if (is("CSPName")) {
        // A container certificate carries its provider name in the record, so no key has to be
        // opened. All other selections ask the provider of their private key.
        if (m_bSignCertSM2 == 1 && m_bUnregisteredSignCert == 1) {
            if (m_pUnregisteredCertContext == nullptr)
                nResult = Fail(fn, u"Check unregistered SM2 certificate is ready?",
                               u"NULL == m_pUnregisteredCertContext", VELM_E_CERT_NOT_READY);
            else
                wstrInfo = m_pUnregisteredCertContext->wszProviderName;
        } else {
            nResult = KeyProviderName(fn, pCert, wstrInfo);
        }
    } else if (is("CertType")) {
        wstrInfo = m_bSignCertSM2 == 1 ? u"SM2" : u"RSA";
    } else if (is("CertContent")) {
        LPSTR pszText = nullptr;
        DWORD cchText = 0;
        nResult = Base64EncodeEx(ATL_BASE64_FLAG_NOCRLF, &pszText, pCert->pbCertEncoded,
                                 pCert->cbCertEncoded, &cchText);
        std::unique_ptr<char[]> text(pszText);
        // Base64 text is pure ASCII, so each char can be widened to one UTF-16 unit without a
        // conversion.
        if (nResult == VELM_OK)
            wstrInfo.assign(text.get(), text.get() + cchText);
        else
            Fail(fn, u"Base64EncodeEx (Kernel)", u"FAILED(hResult)", nResult);
    } else if (is("SubjectKeyID")) {
        BYTE* pbKeyID = nullptr;
        DWORD cbKeyID = 0;
        nResult = GetCertSubjectKeyID(pCert, &pbKeyID, &cbKeyID);
        std::unique_ptr<BYTE[]> keyID(pbKeyID);
        // Whatever the cause, a failure is reported as VELM_E_NO_SUBJECT_KEY_ID, since the
        // identifier is an optional extension and callers can test for this one code.
        if (nResult != VELM_OK)
            nResult = Fail(fn, u"GetCertSubjectKeyID", u"no subject key identifier",
                           VELM_E_NO_SUBJECT_KEY_ID);
        else
            nResult = HexText(fn, keyID.get(), cbKeyID, 0, wstrInfo);
    } else {
        nResult = Fail(fn, u"Invalid parameter.", u"unknown information type", E_INVALIDARG);
    }
    if (nResult != VELM_OK) return Result(nResult);
    return Result(MakeResult(wstrInfo, pbstrInfo));
}

// Signs with an SM2 certificate from the store in three steps: hash and sign to a raw signature,
// encode that signature, and wrap it as PKCS#7 in Base64 without line breaks. Each step needs the
// buffer of the one before. pbData is passed again to the last step, where bAttach tells whether
// the message carries the data. Certificates from a container go through
// SM2SignBinaryDatabyUnregisteredCert instead.
ErrorCode SM2SignBinaryData(PCCERT_CONTEXT pCertContext, const BYTE* pbData, DWORD cbData,
                            bool bAttach, LPCSTR pszSignatureOID, BSTR* pbstrSignature)
{
    constexpr LPCWSTR fn = u"SM2SignBinaryData";
    TraceHelper th(fn);
    BYTE* pbRaw = nullptr;
    DWORD cbRaw = 0;
    ErrorCode nResult = SM2CalculateHashandSign(pCertContext, pbData, cbData, &pbRaw, &cbRaw);
    std::unique_ptr<BYTE[]> raw(pbRaw);
    if (nResult != VELM_OK)
        return Fail(fn, u"SM2CalculateHashandSign", u"FAILED(hResult)", nResult);
    BYTE* pbEncoded = nullptr;
    DWORD cbEncoded = 0;
    nResult = SM2EncodeRawSignature(&cbEncoded, raw.get(), cbRaw, &pbEncoded);
    std::unique_ptr<BYTE[]> encoded(pbEncoded);
    if (nResult != VELM_OK) return Fail(fn, u"SM2EncodeRawSignature", u"FAILED(hResult)", nResult);
    nResult = SM2EncapsulatePKCS7(pCertContext, szOID_SM3, pszSignatureOID, pbData, cbData, nullptr,
                                  false, bAttach, encoded.get(), cbEncoded, ATL_BASE64_FLAG_NOCRLF,
                                  pbstrSignature, nullptr);
    if (nResult != VELM_OK) return Fail(fn, u"SM2EncapsulatePKCS7", u"FAILED(hResult)", nResult);
    return VELM_OK;
}

ErrorCode CCryptoAgent::VELM_SignMsgPKCS7(BSTR bstrSourceData, BSTR bstrHashAlg,
                                          VARIANT_BOOL bAttached, BSTR* pbstrSignature)
{
    constexpr LPCWSTR fn = u"CCryptoAgent::VELM_SignMsgPKCS7";
    TraceHelper th(fn);
    if (pbstrSignature == nullptr) return Result(E_POINTER);
    *pbstrSignature = SysAllocString(u"");
    if (IsEmpty(bstrSourceData))
        return Result(Fail(fn, u"Invalid parameter.", u"NULL == bstrSourceData", E_INVALIDARG));
    if (m_pSignCertContext == nullptr && m_pUnregisteredCertContext == nullptr)
        return Result(
            Fail(fn, u"Check certificate is ready?", u"no selection", VELM_E_CERT_NOT_READY));
    // The page's text may be confidential, so its UTF-8 copy lives in a wrapper that wipes it on
    // every return below.
    SecretUtf8 data;
    ErrorCode nResult = UTF16ToUTF8(bstrSourceData, &data.psz, &data.cb);
    if (nResult != VELM_OK) return Result(Fail(fn, u"UTF16ToUTF8", u"FAILED(hResult)", nResult));
    // The page's data reaches the trace by its length alone.
    TraceNumberW(fn, u"data length", static_cast<long long>(data.cb));
    const auto* pbData = reinterpret_cast<const BYTE*>(data.psz);
    // VARIANT_TRUE is -1, so only that value asks for an attached signature; a caller passing 1
    // gets a detached one.
    const bool bAttach = bAttached == VARIANT_TRUE;

    // Receives the signature first, so *pbstrSignature keeps its empty string if signing fails.
    BSTR bstrSignature = nullptr;
    // The flags choose the route: 1 and 1 is an SM2 container certificate, m_bSignCertSM2 alone an
    // SM2 certificate from the store, and neither an RSA one. Each route checks its own pointer
    // before use. bstrHashAlg is read only for RSA; the SM2 routes use the SM3 signature OID
    // whatever the page passed.
    if (m_bSignCertSM2 == 1 && m_bUnregisteredSignCert == 1) {
        if (m_pUnregisteredCertContext == nullptr)
            return Result(Fail(fn, u"Check unregistered SM2 certificate is ready?",
                               u"NULL == m_pUnregisteredCertContext", VELM_E_CERT_NOT_READY));
        nResult = SM2SignBinaryDatabyUnregisteredCert(m_pUnregisteredCertContext, pbData, data.cb,
                                                      bAttach, kSM2SignatureOID, &bstrSignature);
        if (nResult != VELM_OK)
            return Result(
                Fail(fn, u"SM2SignBinaryDatabyUnregisteredCert", u"FAILED(hResult)", nResult));
    } else if (m_bSignCertSM2 == 1) {
        if (m_pSignCertContext == nullptr)
            return Result(Fail(fn, u"Check registered SM2 certificate is ready?",
                               u"NULL == m_pSignCertContext", VELM_E_CERT_NOT_READY));
        nResult = SM2SignBinaryData(m_pSignCertContext, pbData, data.cb, bAttach, kSM2SignatureOID,
                                    &bstrSignature);
        if (nResult != VELM_OK)
            return Result(Fail(fn, u"SM2SignBinaryData", u"FAILED(hResult)", nResult));
    } else {
        if (m_pSignCertContext == nullptr)
            return Result(Fail(fn, u"Check registered RSA certificate is ready?",
                               u"NULL == m_pSignCertContext", VELM_E_CERT_NOT_READY));
        if (IsEmpty(bstrHashAlg))
            return Result(Fail(fn, u"Invalid parameter.", u"NULL == bstrHashAlg", E_INVALIDARG));
        const ALG_ID algHash = GetHashAlgorithmIDByName(bstrHashAlg);
        if (algHash == 0)
            return Result(Fail(fn, u"GetHashAlgorithmIDByName", u"unknown hash algorithm",
                               VELM_E_INVALID_HASH_ALG));
        nResult =
            SignBinaryData(&bstrSignature, pbData, data.cb, m_pSignCertContext, algHash, bAttach);
        // Failure codes are normally negative. A positive result is taken as a plain Win32 error
        // number and converted, so the caller gets a proper failure code.
        if (nResult != VELM_OK)
            return Result(
                Fail(fn, u"SignBinaryData.", u"FAILED(hResult)",
                     nResult > 0 ? ConvertLastError(static_cast<DWORD>(nResult)) : nResult));
    }
    // The empty string from the start is freed before its pointer is overwritten; the caller then
    // owns the signature.
    SysFreeString(*pbstrSignature);
    *pbstrSignature = bstrSignature;
    return Result(VELM_OK);
}

// Finds and keeps the certificate for a decryption. Unlike the signing selection it searches the
// containers in every edition and passes no CSP list. It returns plain codes, leaving Result to
// VELM_DecryptMsg. pbResult may be null and is written only on success.
ErrorCode CCryptoAgent::SelectEncryptCertificate(LPCWSTR lpwszSN, VARIANT_BOOL* pbResult)
{
    constexpr LPCWSTR fn = u"CCryptoAgent::SelectEncryptCertificate";
    TraceHelper th(fn);
    DropEncryptSelection();
    if (m_eEdition != EnrollEdition::Host && !IsEmpty(lpwszSN)) {
        BYTE* pbSerial = nullptr;
        DWORD cbSerial = 0;
        ErrorCode nResult = ConvertStringToBinaryData(&cbSerial, lpwszSN, &pbSerial, 0);
        delete[] pbSerial;
        if (nResult != VELM_OK)
            return Fail(fn, u"ConvertStringToBinaryData", u"FAILED(hResult)", nResult);
    }
    CertFilter filter{};
    filter.pwszSerialNumber = IsEmpty(lpwszSN) ? nullptr : lpwszSN;
    filter.dwKeyUsage = kKeyEncipherment;
    filter.bNeedPrivateKey = 1;
    Candidates found;
    ErrorCode nResult = FilterCertificatesfromLocalStore(&filter, found.vecCerts);
    if (nResult != VELM_OK) return Fail(fn, u"FilterCertificates", u"FAILED(hResult)", nResult);
    filter.pszSignatureAlgPrefix = kChinaPrefix;
    nResult = FilterUnregisteredCertificatesfromCSP(nullptr, &filter, found.vecContainers);
    if (nResult != VELM_OK)
        return Fail(fn, u"FilterUnregisteredCertificatesfromCSP", u"FAILED(hResult)", nResult);
    found.AppendContainerCertificates();
    if (found.vecCerts.empty())
        return Fail(fn, u"Check registered certificate count", u"no candidate",
                    VELM_E_NO_CERT_IN_STORE);

    PCCERT_CONTEXT pChosen = nullptr;
    if ((nResult = ChooseCertificate(fn, false, found.vecCerts, &pChosen)) != VELM_OK)
        return nResult;
    CertPtr chosen(pChosen, &CertFreeCertificateContext);
    std::u16string wstrSubjectDN;
    if ((nResult = QueryName(fn, pChosen, QUERYID_SUBJECT_FULL, wstrSubjectDN)) != VELM_OK)
        return nResult;
    TraceValueW(fn, u"SubjectDN", wstrSubjectDN.c_str());
    // RecordOf is asked only for certificates under kSM2Prefix. Every other choice is kept as a
    // plain context, the same as one from the store.
    const UNREGISTERED_CERT_CONTEXT* pRecord =
        HasPrefix(kSM2Prefix, pChosen) ? found.RecordOf(pChosen) : nullptr;
    if (pRecord != nullptr) {
        // found and its records end with this method, so the member receives a duplicate of its
        // own.
        nResult = CertDuplicateUnregisteredCertContext(pRecord, &m_pUnregisteredEncryptCertContext);
        if (nResult != VELM_OK)
            return Fail(fn, u"CertDuplicateUnregisteredCertContext", u"FAILED(hResult)", nResult);
    } else {
        m_pEncryptCertContext = chosen.release();
    }
    if (pbResult != nullptr) *pbResult = VARIANT_TRUE;
    return VELM_OK;
}

// Leaves the cipher layout open, because the callers are given only the encrypted bytes and no
// word on how they are arranged. The next function does the same for a container certificate.
ErrorCode DecryptSessionKeyByCertContext(BYTE** ppbData, DWORD* pcbData,
                                         PCCERT_CONTEXT pCertContext, const BYTE* pbCipher,
                                         DWORD cbCipher)
{
    return DecryptSM2SessionKeyByCertContext(pCertContext, pbCipher, cbCipher,
                                             SM2_CIPHER_LAYOUT_EITHER, ppbData, pcbData);
}

ErrorCode DecryptSessionKeyByUnregisteredCert(BYTE** ppbData, DWORD* pcbData,
                                              const UNREGISTERED_CERT_CONTEXT* pUnregCert,
                                              const BYTE* pbCipher, DWORD cbCipher)
{
    return DecryptSM2SessionKeyByUnregisteredCert(pUnregCert, pbCipher, cbCipher,
                                                  SM2_CIPHER_LAYOUT_EITHER, ppbData, pcbData);
}

// Decodes the Base64 message, has the user confirm a certificate with the given serial, and
// decrypts along one of three routes: an RSA envelope, SM2 with a store certificate or SM2 with a
// container certificate. The plaintext is then converted to UTF-16 for the caller. The serial is
// required here, although SelectEncryptCertificate itself would take an empty one.
ErrorCode CCryptoAgent::VELM_DecryptMsg(BSTR bstrEncryptedData, BSTR bstrSN, BSTR* pbstrPlainText)
{
    constexpr LPCWSTR fn = u"CCryptoAgent::VELM_DecryptMsg";
    TraceHelper th(fn);
    if (pbstrPlainText == nullptr) return Result(E_POINTER);
    *pbstrPlainText = SysAllocString(u"");
    if (IsEmpty(bstrEncryptedData) || IsEmpty(bstrSN))
        return Result(Fail(fn, u"Invalid parameter.", u"NULL parameter", E_INVALIDARG));
    LPSTR pszText = nullptr;
    DWORD cchText = 0;
    ErrorCode nResult = UTF16ToUTF8(bstrEncryptedData, &pszText, &cchText);
    // This text is still encrypted, so unlike the plaintext it needs no wiping.
    std::unique_ptr<char[]> text(pszText);
    if (nResult != VELM_OK) return Result(Fail(fn, u"UTF16ToUTF8", u"FAILED(hResult)", nResult));
    BYTE* pbCipher = nullptr;
    DWORD cbCipher = 0;
    nResult = Base64DecodeEx(static_cast<int>(cchText), &pbCipher, text.get(), &cbCipher);
    std::unique_ptr<BYTE[]> cipher(pbCipher);
    if (nResult != VELM_OK) return Result(Fail(fn, u"Base64DecodeEx", u"FAILED(hResult)", nResult));

    if ((nResult = SelectEncryptCertificate(bstrSN, nullptr)) != VELM_OK)
        return Result(Fail(fn, u"SelectCertificate", u"FAILED(hResult)", nResult));
    // A successful selection has set exactly one of the two members, so the second can be used
    // without a test when the first is null.
    PCCERT_CONTEXT pCert = m_pEncryptCertContext != nullptr
                               ? m_pEncryptCertContext
                               : m_pUnregisteredEncryptCertContext->pCertContext;
    SecretPlain plain;
    // Everything outside both SM2 prefixes is treated as an RSA envelope. That route passes the
    // user's whole "MY" store to DecryptEnvelopeData and not the chosen certificate, which here
    // only decides the route. The store is opened read-only because nothing is written to it.
    if (!HasPrefix(kSM2Prefix, pCert) && !HasPrefix(kSM2ShortPrefix, pCert)) {
        CertStorePtr store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                         CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG,
                                         u"MY"));
        if (!store)
            return Result(Fail(fn, u"CertOpenStore", u"NULL == hCertStore",
                               ConvertFailureLastError(GetLastError())));
        nResult = DecryptEnvelopeData({store.get()}, cipher.get(), cbCipher, &plain.pb, &plain.cb);
        if (nResult != VELM_OK)
            return Result(Fail(fn, u"DecryptEnvelopeData", u"FAILED(hResult)", nResult));
    } else if (m_pEncryptCertContext != nullptr) {
        nResult = DecryptSessionKeyByCertContext(&plain.pb, &plain.cb, m_pEncryptCertContext,
                                                 cipher.get(), cbCipher);
        // As in signing, a positive result is a Win32 error number and is converted before it is
        // returned.
        if (nResult != VELM_OK)
            return Result(
                Fail(fn, u"DecryptSessionKeyByCertContext", u"FAILED(hResult)",
                     nResult > 0 ? ConvertLastError(static_cast<DWORD>(nResult)) : nResult));
    } else {
        nResult = DecryptSessionKeyByUnregisteredCert(
            &plain.pb, &plain.cb, m_pUnregisteredEncryptCertContext, cipher.get(), cbCipher);
        if (nResult != VELM_OK)
            return Result(
                Fail(fn, u"DecryptSessionKeyByUnregisteredCert", u"FAILED(hResult)",
                     nResult > 0 ? ConvertLastError(static_cast<DWORD>(nResult)) : nResult));
    }
    // The plaintext reaches the trace by its length alone.
    TraceNumberW(fn, u"plaintext length", static_cast<long long>(plain.cb));
    // Both buffers come with one zero byte beyond their length: the text ends there.
    LPWSTR pwszPlain = nullptr;
    DWORD cchPlain = 0;
    // No length is passed in, so the conversion stops at the first zero byte; a plaintext with a
    // zero inside is returned only up to that point.
    nResult = UTF8ToUTF16(reinterpret_cast<LPCSTR>(plain.pb), &pwszPlain, &cchPlain);
    std::unique_ptr<WCHAR[]> wide(pwszPlain);
    if (nResult == VELM_OK) {
        SysFreeString(*pbstrPlainText);
        *pbstrPlainText = SysAllocStringLen(wide.get(), cchPlain);
        if (*pbstrPlainText == nullptr) nResult = E_OUTOFMEMORY;
    }
    // The UTF-16 copy is as secret as the plaintext and must be wiped before wide frees it, on
    // failure too. The size is in bytes: 10 characters make 20. The BSTR handed out belongs to the
    // caller and is not wiped here.
    if (wide) OPENSSL_cleanse(wide.get(), cchPlain * sizeof(WCHAR));
    if (nResult != VELM_OK) return Result(Fail(fn, u"UTF8ToUTF16", u"FAILED(hResult)", nResult));
    return Result(VELM_OK);
}

} // namespace enroll
