/*
 * Loads signing credentials from password-protected files and turns certificate details into text.
 * The two loaders follow the same path: unpack the file, ask for a certificate that is valid now
 * and allows digital signatures, then hand out a result the caller owns, once every check has
 * passed. GetCertInfo maps a name to a query, date, algorithm or Base64 helper. Device certificate
 * records are handled apart, with one function to free them and one to give them to a handle.
 */
#include "pdf/signing/CertUtils.h"

#include "platform/core/WideString.h"
#include "platform/core/WinTime.h"
#include "platform/crypt/CryptHandles.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/access/CertificateFilter.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/SMFileCertOperations.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <openssl/crypto.h>
#include <vector>

namespace {

constexpr char kRsaAlgPrefix[] = "1.2.840.113549";
constexpr char kSm2AlgPrefix[] = "1.2.156.10197";

// "%04d/%02d/%02d %02d:%02d:%02d": 19 characters.
constexpr size_t kDateTextLength = 19;

// Passed to the handle by AssignToCertHandle. The record travels as a void pointer, so its type is
// restored here.
void ReleaseSKFCertRecord(void** ppvRecord)
{
    auto* pRecord = static_cast<SKFCertEx*>(*ppvRecord);
    DeleteSKFCertEx(&pRecord);
    *ppvRecord = nullptr;
}

// The password as UTF-8, wiped when done.
class Utf8Password {
public:
    ~Utf8Password()
    {
        // OPENSSL_cleanse is not optimised away, as a memset just before the delete could be. The
        // pointer is still null when Convert never produced a buffer.
        if (m_psz != nullptr) OPENSSL_cleanse(m_psz, m_cb);
        delete[] m_psz;
    }
    ErrorCode Convert(LPCWSTR lpwszPassword)
    {
        // A null password is converted as an empty one. Call this once per object, since another
        // call would replace the pointer without wiping or freeing the first buffer.
        return UTF16ToUTF8(lpwszPassword != nullptr ? lpwszPassword : u"", &m_psz, &m_cb);
    }
    const char* Get() const { return m_psz; }

private:
    LPSTR m_psz = nullptr;
    DWORD m_cb = 0;
};

// A copy of the text in a new[] buffer.
ErrorCode HandOutText(const std::u16string& text, LPWSTR* ppwszInfo)
{
    auto* pwsz = new (std::nothrow) WCHAR[text.size() + 1];
    if (pwsz == nullptr) return E_OUTOFMEMORY;
    // The extra element is the terminator, which c_str supplies: RSA takes 4 characters, 8 bytes.
    std::memcpy(pwsz, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    *ppwszInfo = pwsz;
    return VELM_OK;
}

ErrorCode DateText(PCCERT_CONTEXT pCertContext, bool bTo, bool bLocal, LPWSTR* ppwszInfo)
{
    SYSTEMTIME st{};
    DWORD cb = sizeof st;
    ErrorCode nResult =
        bTo ? GetCertToDate(pCertContext, &st, &cb) : GetCertFromDate(pCertContext, &st, &cb);
    if (nResult != VELM_OK) return nResult;
    if (bLocal) {
        SYSTEMTIME stLocal{};
        // A null time zone means the machine's current one. The certificate's own times are UTC,
        // so the UTC variants skip this step.
        if (!SystemTimeToTzSpecificLocalTime(nullptr, &st, &stLocal)) return LastErrorCode();
        st = stLocal;
    }
    // Room for any WORD values, though dates never need more than kDateTextLength.
    char sz[64];
    snprintf(sz, sizeof sz, "%04d/%02d/%02d %02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour,
             st.wMinute, st.wSecond);
    return HandOutText(std::u16string(sz, sz + std::strlen(sz)), ppwszInfo);
}

// A text getter of QueryCertContextInfo handed through.
ErrorCode QueryText(PCCERT_CONTEXT pCertContext, DWORD dwQueryID, LPWSTR* ppwszInfo)
{
    LPWSTR pwsz = nullptr;
    DWORD cch = 0;
    // The query fills a local first, so the caller's pointer stays as it was when the query fails.
    ErrorCode nResult = QueryCertContextInfo(pCertContext, dwQueryID, &pwsz, &cch);
    if (nResult != VELM_OK) return nResult;
    *ppwszInfo = pwsz;
    return VELM_OK;
}

} // namespace

ErrorCode EncodeBase64Wide(const BYTE* pbData, DWORD cbData, LPWSTR* ppwszText)
{
    LPSTR pszText = nullptr;
    DWORD cchText = 0;
    // Asks for Base64 without line breaks. The buffer gets an owner before the result is checked,
    // so every return frees it.
    ErrorCode nResult = Base64EncodeEx(ATL_BASE64_FLAG_NOCRLF, &pszText, pbData, cbData, &cchText);
    std::unique_ptr<char[]> text(pszText);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(u"EncodeBase64Wide", u"Base64EncodeEx", u"", nResult);
        return nResult;
    }
    LPWSTR pwsz = nullptr;
    DWORD cch = 0;
    nResult = UTF8ToUTF16(text.get(), &pwsz, &cch);
    if (nResult != VELM_OK) {
        delete[] pwsz;
        TRACE_FAIL_W(u"EncodeBase64Wide", u"UTF8ToUTF16", u"", nResult);
        return nResult;
    }
    *ppwszText = pwsz;
    return VELM_OK;
}

void DeleteSKFCertEx(SKFCertEx** ppSKFCert)
{
    if (ppSKFCert == nullptr || *ppSKFCert == nullptr) return;
    // The record's contents go before the record itself, because its pointers are needed to reach
    // them.
    FreeSKFCert(&(*ppSKFCert)->pSKFCert);
    CertFreeCertificateContext((*ppSKFCert)->pCertContext);
    delete *ppSKFCert;
    *ppSKFCert = nullptr;
}

void AssignToCertHandle(CertHandle* pHandle, SKFCertEx*& pSKFCert)
{
    // The handle takes over the record, with ReleaseSKFCertRecord as the way to free it. Clearing
    // the caller's pointer, which is passed by reference, keeps the record from being freed twice.
    void* pvRecord = pSKFCert;
    AssignSKFCertToCertHandle(pHandle, pvRecord, ReleaseSKFCertRecord);
    pSKFCert = nullptr;
}

ErrorCode CreateCertContextFromPFX(const CRYPT_DATA_BLOB* pPFX, LPCWSTR lpwszPassword,
                                   PCCERT_CONTEXT* ppCertContext)
{
    static constexpr WCHAR kFunction[] = u"CreateCertContextFromPFX";
    TraceHelper th(kFunction);
    if (pPFX == nullptr || ppCertContext == nullptr) {
        TRACE_FAIL_W(kFunction, u"Check parameter", u"NULL", E_INVALIDARG);
        return E_INVALIDARG;
    }
    // The keys stay with the certificates in memory: signing with a file's key leaves no key
    // container behind.
    CertStorePtr store(PFXImportCertStore(pPFX, lpwszPassword, PKCS12_NO_PERSIST_KEY));
    if (!store) {
        ErrorCode nResult =
            ConvertFailureLastError(static_cast<DWORD>(HRESULT_FROM_WIN32(GetLastError())));
        TRACE_FAIL_W(kFunction, u"PFXImportCertStore", u"NULL == hStore", nResult);
        return nResult;
    }
    TRACE_OK_W(kFunction, u"PFXImportCertStore");
    FILETIME ftNow{};
    GetSystemTimeAsFileTime(&ftNow);
    // Asks for certificates with the digital-signature key usage at the present time.
    CertFilter filter{nullptr, nullptr, nullptr, nullptr, nullptr, CERT_DIGITAL_SIGNATURE_KEY_USAGE,
                      1,       nullptr, &ftNow};
    std::vector<PCCERT_CONTEXT> vecCerts;
    ErrorCode nResult = FilterCertificatesFromStore(store.get(), &filter, vecCerts);
    if (nResult != VELM_OK) {
        // The vector may hold contexts collected before the failure, and it does not free raw
        // pointers itself.
        FreeCertContextVector(vecCerts);
        TRACE_FAIL_W(kFunction, u"FilterCertificatesFromStore", u"", nResult);
        return nResult;
    }
    if (vecCerts.empty()) {
        TRACE_FAIL_W(kFunction, u"Filter certificates", u"vecCerts.size() == 0",
                     VELM_E_NO_CERT_IN_STORE);
        return VELM_E_NO_CERT_IN_STORE;
    }
    *ppCertContext = vecCerts.front();
    // Taken out of the vector before the rest is freed, or the caller would receive a released
    // context. With two matches the first is handed out and the second freed.
    vecCerts.erase(vecCerts.begin());
    FreeCertContextVector(vecCerts);
    return VELM_OK;
}

ErrorCode CreateSM2SoftCertFromSM2(const CRYPT_DATA_BLOB* pSM2, LPCWSTR lpwszPassword,
                                   SM2SoftCert** ppSoftCert)
{
    static constexpr WCHAR kFunction[] = u"CreateSM2SoftCertFromSM2";
    TraceHelper th(kFunction);
    // The upper limit matters because DecryptSM2PFX is given an int; a larger DWORD would turn
    // negative in the cast.
    if (pSM2 == nullptr || ppSoftCert == nullptr || pSM2->pbData == nullptr || pSM2->cbData == 0 ||
        pSM2->cbData > static_cast<DWORD>(INT32_MAX)) {
        TRACE_FAIL_W(kFunction, u"Check parameter", u"NULL", E_INVALIDARG);
        return E_INVALIDARG;
    }
    Utf8Password password;
    ErrorCode nResult = password.Convert(lpwszPassword);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(kFunction, u"UTF16ToUTF8", u"", nResult);
        return nResult;
    }
    SM2_KEY_PAIR keyPair{};
    BYTE* pbyCertData = nullptr;
    int nCertDataSize = 0;
    nResult = DecryptSM2PFX(pSM2->pbData, static_cast<int>(pSM2->cbData), password.Get(), &keyPair,
                            &pbyCertData, &nCertDataSize);
    // Both owners are set up before the result is tested, so a partly filled key pair or
    // certificate buffer is released on every return below.
    std::unique_ptr<BYTE[]> certData(pbyCertData);
    std::unique_ptr<SM2_KEY_PAIR, void (*)(SM2_KEY_PAIR*)> keys(&keyPair, FreeSM2KeyPair);
    // The key must have the exact size, because the soft certificate receives the pointer without
    // a length here. Whatever goes wrong is reported as ERROR_INVALID_DATA, so a caller cannot
    // tell a wrong password from a damaged file.
    if (nResult != VELM_OK || keyPair.pbyPrivateKey == nullptr ||
        keyPair.nPrivateKeySize != SM2_PRIVATE_KEY_SIZE) {
        nResult = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        TRACE_FAIL_W(kFunction, u"DecryptSM2PFX", u"", nResult);
        return nResult;
    }
    TRACE_OK_W(kFunction, u"DecryptSM2PFX");
    CertContextPtr cert(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                     certData.get(),
                                                     static_cast<DWORD>(nCertDataSize)));
    if (!cert) {
        nResult = ConvertFailureLastError(static_cast<DWORD>(HRESULT_FROM_WIN32(GetLastError())));
        TRACE_FAIL_W(kFunction, u"CertCreateCertificateContext", u"NULL", nResult);
        return nResult;
    }
    FILETIME ftNow{};
    GetSystemTimeAsFileTime(&ftNow);
    // Any failure of this check becomes the one time code, while the key usage check below passes
    // its own code on.
    if (CheckCertTimeValidity(&ftNow, cert.get()) != VELM_OK) {
        TRACE_FAIL_W(kFunction, u"CheckCertTimeValidity", u"", VELM_E_CHAIN_TIME_INVALID);
        return VELM_E_CHAIN_TIME_INVALID;
    }
    nResult = CheckCertKeyUsage(CERT_DIGITAL_SIGNATURE_KEY_USAGE, cert.get());
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(kFunction, u"CheckCertKeyUsage", u"", nResult);
        return nResult;
    }
    // Allocated after the checks and before ownership moves: if it fails, keys and cert still free
    // what they hold, and no later step can fail.
    auto* pSoftCert = new (std::nothrow) SM2SoftCert{};
    if (pSoftCert == nullptr) {
        TRACE_FAIL_W(kFunction, u"new SM2SoftCert", u"NULL", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    // The key changes hands; the pair no longer frees it.
    pSoftCert->pbyPrivateKey = keyPair.pbyPrivateKey;
    keyPair.pbyPrivateKey = nullptr;
    keyPair.nPrivateKeySize = 0;
    pSoftCert->pCertContext = cert.release();
    *ppSoftCert = pSoftCert;
    return VELM_OK;
}

ErrorCode GetCertInfo(PCCERT_CONTEXT pCertContext, LPCWSTR lpwszType, LPWSTR* ppwszInfo)
{
    static constexpr WCHAR kFunction[] = u"GetCertInfo";
    TraceHelper th(kFunction);
    if (pCertContext == nullptr || lpwszType == nullptr || ppwszInfo == nullptr) {
        TRACE_FAIL_W(kFunction, u"Check parameter", u"NULL", E_INVALIDARG);
        return E_INVALIDARG;
    }
    TraceValueW(kFunction, u"lpwszType", lpwszType);
    auto is = [lpwszType](LPCWSTR name) { return _wcsicmp(lpwszType, name) == 0; };
    // Stays the result when the name, compared without regard to case, matches no branch; the
    // trace at the end then reports it too.
    ErrorCode nResult = E_INVALIDARG;
    if (is(u"SubjectCN")) {
        nResult = QueryText(pCertContext, QUERYID_COMMONNAME, ppwszInfo);
    } else if (is(u"SubjectDN")) {
        nResult = QueryText(pCertContext, QUERYID_SUBJECT_FULL, ppwszInfo);
    } else if (is(u"IssuerDN")) {
        nResult = QueryText(pCertContext, QUERYID_ISSUER, ppwszInfo);
    } else if (is(u"CSPName")) {
        nResult = QueryText(pCertContext, QUERYID_PROVIDERNAME, ppwszInfo);
    } else if (is(u"SerialNumber")) {
        BYTE* pbSerial = nullptr;
        DWORD cbSerial = 0;
        nResult = QueryCertContextInfo(pCertContext, QUERYID_SERIALNUMBER, &pbSerial, &cbSerial);
        std::unique_ptr<BYTE[]> serial(pbSerial);
        // The store keeps it least significant byte first; the text reads the other way.
        if (nResult == VELM_OK)
            nResult = ConvertBinaryDataToString(ppwszInfo, cbSerial, serial.get(), 1);
    } else if (is(u"ValidFrom") || is(u"ValidTo") || is(u"UTCValidFrom") || is(u"UTCValidTo")) {
        // The four names come down to two flags: UTCValidTo gives bTo true and bLocal false,
        // ValidFrom the reverse.
        bool bTo = is(u"ValidTo") || is(u"UTCValidTo");
        bool bLocal = is(u"ValidFrom") || is(u"ValidTo");
        nResult = DateText(pCertContext, bTo, bLocal, ppwszInfo);
    } else if (is(u"CertAlgorithm")) {
        // SM2 is tried first, then RSA. When both checks fail the result is VELM_E_INVALID_KEY_ALG
        // and no text is handed out.
        if (CheckCertSignatureAlg(kSm2AlgPrefix, pCertContext) == VELM_OK)
            nResult = HandOutText(u"SM2", ppwszInfo);
        else if (CheckCertSignatureAlg(kRsaAlgPrefix, pCertContext) == VELM_OK)
            nResult = HandOutText(u"RSA", ppwszInfo);
        else
            nResult = VELM_E_INVALID_KEY_ALG;
    } else if (is(u"CertContent")) {
        nResult =
            EncodeBase64Wide(pCertContext->pbCertEncoded, pCertContext->cbCertEncoded, ppwszInfo);
    }
    if (nResult != VELM_OK) TRACE_FAIL_W(kFunction, u"Get certificate information", u"", nResult);
    return nResult;
}
