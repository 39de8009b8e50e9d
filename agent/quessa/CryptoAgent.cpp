/*
 * Lets the user choose one certificate for signing and one for encryption, reports their
 * properties and signs messages with the first. A selection searches the user's stores with the
 * page's filters, shows the matches and keeps the chosen context and its key algorithm in the
 * object. The info and signing operations then work from that held context and answer
 * VELM_E_CERT_NOT_READY while there is none. The two choices are kept apart, so replacing one
 * leaves the other as it was. Text results leave through FinishText, and the result code stays in
 * m_hrLastError until the next recorded operation, where GetLastErrorDesc finds it.
 */
#include "agent/quessa/CryptoAgent.h"

#include "agent/AgentCommon.h"
#include "agent/AgentFiles.h"
#include "agent/HeldCertInfo.h"
#include "agent/quessa/AgentOperation.h"
#include "platform/core/LastError.h"
#include "platform/crypt/CryptHandles.h"
#include "platform/loader/LibLoader.h"
#include "platform/ui/WinUser.h"
#include "sdk/access/CertificateFilter.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/CryptoAPISigning.h"
#include "sdk/access/ui/SelectCertificateDlg.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"
#include "sdk/codec/sm/SMProvider.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace quessa {

namespace {

// The info types this edition answers; the held-certificate query knows more.
constexpr const char* kInfoTypes[] = {"SubjectDN", "SubjectCN", "SerialNumber",
                                      "CSPName",   "CertType",  "IssuerDN"};

// Two contexts count as the same certificate when their DER bytes match, whichever store each came
// from.
bool SameEncoding(PCCERT_CONTEXT a, PCCERT_CONTEXT b)
{
    // The lengths are compared first because the three-iterator std::equal trusts the second range
    // to be as long as the first; without that test it could read past the end of the shorter
    // encoding.
    return a->cbCertEncoded == b->cbCertEncoded &&
           std::equal(a->pbCertEncoded, a->pbCertEncoded + a->cbCertEncoded, b->pbCertEncoded);
}

// Owns the references in vec and gives them back in its destructor, so an early return after a
// search releases what was found. Copying is deleted because two owners would free the same
// contexts twice.
struct CertVector {
    std::vector<PCCERT_CONTEXT> vec;
    CertVector() = default;
    CertVector(const CertVector&) = delete;
    CertVector& operator=(const CertVector&) = delete;
    ~CertVector() { FreeCertContextVector(vec); }
};

// How the signing and the encryption selections differ.
struct SelectionRule {
    DWORD dwKeyUsage;
    // Signing asks for the private key (1). Encryption does not (0), as enveloping uses the
    // recipient's public key alone.
    int bNeedPrivateKey;
    // Other people's certificates ("ADDRESSBOOK") are offered too, each distinct one once.
    bool bAddressBook;
};
constexpr SelectionRule kSigningRule{CERT_DIGITAL_SIGNATURE_KEY_USAGE, 1, false};
constexpr SelectionRule kEncryptionRule{CERT_KEY_ENCIPHERMENT_KEY_USAGE, 0, true};

// Adds the address book's matches for the same filter to vec, which already holds those of the
// local store. On a failure the ones added so far stay in vec, and the caller's CertVector frees
// them with the rest.
ErrorCode AppendAddressBook(LPCWSTR op, const CertFilter& filter, std::vector<PCCERT_CONTEXT>& vec)
{
    CertStorePtr store(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"ADDRESSBOOK"));
    if (!store)
        return Fail(op, u"FilterCertificatesfromLocalStore(ADDRESSBOOK)", u"NULL == hStore",
                    ConvertLastError(GetLastError()));
    CertVector found;
    ErrorCode nResult = FilterCertificatesFromStore(store.get(), &filter, found.vec);
    if (nResult != VELM_OK)
        return Fail(op, u"FilterCertificatesfromLocalStore(ADDRESSBOOK)", u"Failed", nResult);
    // The test runs against vec as it grows, so it catches a certificate the local store already
    // gave and one that occurs twice in the address book. With A in vec and B, A, B found here, B
    // is added once and vec ends as A, B.
    for (PCCERT_CONTEXT pCert : found.vec) {
        if (std::any_of(vec.begin(), vec.end(),
                        [pCert](PCCERT_CONTEXT p) { return SameEncoding(p, pCert); }))
            continue;
        // The list found frees its references when this function returns, so vec needs one of its
        // own; pushing pCert itself would leave a released context among the candidates.
        PCCERT_CONTEXT pCopy = CertDuplicateCertificateContext(pCert);
        if (pCopy == nullptr)
            return Fail(op, u"CertDuplicateCertificateContext", u"pstSelectedCert == NULL",
                        ConvertLastError(GetLastError()));
        vec.push_back(pCopy);
    }
    return VELM_OK;
}

// The user's choice among the certificates that pass the page's filter (no dialog for one),
// with its key algorithm. On failure nothing is handed out.
ErrorCode ChooseCertificate(LPCWSTR op, const SelectionRule& rule, LPCWSTR lpwszSubject,
                            LPCWSTR lpwszIssuer, LPCWSTR lpwszSerial, PCCERT_CONTEXT* ppChosen,
                            int* pnAlgorithm)
{
    // The serial is read before any store is opened: a text that is no hex ends the call here.
    BYTE* pbSerial = nullptr;
    DWORD cbSerial = 0;
    // Without a serial the pointer stays null and the length 0, and both go into the filter like
    // that.
    if (!IsEmpty(lpwszSerial)) {
        ErrorCode nResult = ConvertStringToBinaryData(&cbSerial, lpwszSerial, &pbSerial, 1);
        if (nResult != VELM_OK)
            return Fail(op, u"ConvertStringToBinaryData", u"FAILED(hResult)", nResult);
    }
    // The filter points into this array, so it has to live until both store searches are done.
    ByteBuffer serial(pbSerial);
    CertFilter filter{lpwszSubject,    lpwszIssuer,          nullptr, nullptr, nullptr,
                      rule.dwKeyUsage, rule.bNeedPrivateKey, nullptr, nullptr};
    filter.pbSerialNumber = pbSerial;
    filter.cbSerialNumber = cbSerial;

    CertVector found;
    ErrorCode nResult = FilterCertificatesfromLocalStore(&filter, found.vec);
    if (nResult != VELM_OK)
        return Fail(op, u"FilterCerificatesfromLocalStore(MY)", u"FAILED(hResult)", nResult);
    // The address book comes second, so when both stores hold the same certificate the local
    // store's context is the one offered.
    if (rule.bAddressBook && (nResult = AppendAddressBook(op, filter, found.vec)) != VELM_OK)
        return nResult;
    if (found.vec.empty())
        return Fail(op, u"Check certificate count", u"vtrCertificateSet.size() == 0",
                    VELM_E_NO_CERT_IN_STORE);

    SelectCertificateDialogParams params{0, ZelvaneThisModule(), FALSE,
                                         SELECT_CERTIFICATE_PARENT_GIVEN, GetForegroundWindow()};
    PCCERT_CONTEXT pChosen = nullptr;
    nResult = CustomCryptUIDlgSelectCertificate(&params, found.vec, &pChosen);
    if (nResult != VELM_OK)
        return Fail(op, u"CustomCryptUIDlgSelectCertificate", u"FAILED(hResult)", nResult);
    // A success code without a certificate is turned into a failure, so the callers may count on a
    // non-null context whenever VELM_OK comes back.
    if (pChosen == nullptr)
        return Fail(op, u"CustomCryptUIDlgSelectCertificate", u"NULL == pCertContext",
                    E_INVALIDARG);
    // The reference is owned from here on: an unknown algorithm frees it on return, and release()
    // hands it out only once the algorithm is settled as well.
    CertContextPtr chosen(pChosen);
    if (CheckCertSignatureAlg(SM2_SIGNATURE_ALG_PREFIX, pChosen) == VELM_OK)
        *pnAlgorithm = CERT_ALGORITHM_SM2;
    else if (CheckCertSignatureAlg(RSA_SIGNATURE_ALG_PREFIX, pChosen) == VELM_OK)
        *pnAlgorithm = CERT_ALGORITHM_RSA;
    else
        return Fail(op, u"Check certificate signature algorithm", u"Unknown algorithm",
                    VELM_E_INVALID_KEY_ALG);
    *ppChosen = chosen.release();
    return VELM_OK;
}

// One of the six properties of a held certificate; the text is set only on success.
ErrorCode QueryCertInfo(LPCWSTR op, PCCERT_CONTEXT pCert, BSTR bstrInfoType,
                        std::u16string& strText)
{
    // The order of the checks decides the code: an unlisted type asked for before a certificate
    // was chosen gives VELM_E_CERT_NOT_READY, and E_INVALIDARG only afterwards.
    if (IsEmpty(bstrInfoType))
        return Fail(op, u"Check parameter(bstrInfoType)", u"Empty info type", E_INVALIDARG);
    if (pCert == nullptr)
        return Fail(op, u"Check certificate is ready?", u"NULL == pCertContext",
                    VELM_E_CERT_NOT_READY);
    // Names match without regard to ASCII case, so "subjectcn" is taken for "SubjectCN".
    if (std::none_of(std::begin(kInfoTypes), std::end(kInfoTypes), [bstrInfoType](const char* p) {
            return EqualsIgnoreCaseAscii(bstrInfoType, p);
        }))
        return Fail(op, u"check parameter.", bstrInfoType, E_INVALIDARG);
    ErrorCode nResult = QueryHeldCertInfo(pCert, nullptr, bstrInfoType, strText);
    if (nResult != VELM_OK) return Fail(op, u"QueryCertContextInfo", bstrInfoType, nResult);
    return VELM_OK;
}

// The signature of the bytes with the held certificate's key, big-endian: PKCS#1 v1.5 for an
// RSA certificate (hash by name), the DER SEQUENCE { r, s } for an SM2 one (always SM3).
ErrorCode SignWithHeldCertificate(LPCWSTR op, PCCERT_CONTEXT pCert, int nAlgorithm,
                                  const BYTE* pbData, DWORD cbData, LPCWSTR lpwszHashAlg,
                                  BYTE** ppbSignature, DWORD* pcbSignature)
{
    BYTE* pbRaw = nullptr;
    DWORD cbRaw = 0;
    // This branch returns before the hash name is looked at, so with an SM2 certificate an empty
    // or unknown name is accepted.
    if (nAlgorithm == CERT_ALGORITHM_SM2) {
        ErrorCode nResult = SM2CalculateHashandSign(pCert, pbData, cbData, &pbRaw, &cbRaw);
        // Owned before the result is tested, so the raw signature is freed on each way out of the
        // branch; the caller receives only the DER form made from it.
        ByteBuffer raw(pbRaw);
        if (nResult != VELM_OK)
            return Fail(op, u"SM2CalculateHashandSign", u"FAILED(hResult)", nResult);
        nResult = SM2EncodeRawSignatureSequence(pcbSignature, pbRaw, cbRaw, ppbSignature);
        if (nResult != VELM_OK)
            return Fail(op, u"SM2EncodeRawSignature", u"FAILED(hResult)", nResult);
        return VELM_OK;
    }
    if (IsEmpty(lpwszHashAlg))
        return Fail(op, u"Check parameter(bstrHashAlg)", u"Empty hash algorithm", E_INVALIDARG);
    // A result of 0 marks an unknown name, which is refused before the private key is used.
    const ALG_ID algHash = GetHashAlgorithmIDByName(lpwszHashAlg, true);
    if (algHash == 0)
        return Fail(op, u"GetHashAlgorithmIDByName", lpwszHashAlg, VELM_E_INVALID_HASH_ALG);
    ErrorCode nResult =
        CalculateHashandSign(pCert, pbData, cbData, algHash, ppbSignature, pcbSignature);
    if (nResult != VELM_OK) return Fail(op, u"CalculateHashandSign", u"FAILED(hResult)", nResult);
    return VELM_OK;
}

} // namespace

CCryptoAgent::CCryptoAgent()
{
    TraceHelper tracer(u"CCryptoAgent::CCryptoAgent");
    // The algorithm tables are the process's: filled once and left for every other instance
    // (and the rest of the browser) when this one goes.
    RegisterSMAlgorithms();
}

// Release accepts null, so an agent on which nothing was chosen needs no test here.
CCryptoAgent::~CCryptoAgent()
{
    TraceHelper tracer(u"CCryptoAgent::~CCryptoAgent");
    Release(m_pSignCertContext);
    Release(m_pEncryptCertContext);
}

ErrorCode CCryptoAgent::SelectCertificate(BSTR SubjectDNFilter, BSTR IssuerDNFilter, BSTR SNFilter,
                                          VARIANT_BOOL* pbResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::SelectCertificate";
    TraceHelper tracer(op);
    if (pbResult == nullptr) return m_hrLastError = E_POINTER;
    *pbResult = VARIANT_FALSE;
    // Every call drops the earlier choice, a failing one too.
    Release(m_pSignCertContext);
    PCCERT_CONTEXT pChosen = nullptr;
    int nAlgorithm = CERT_ALGORITHM_RSA;
    ErrorCode nResult = ChooseCertificate(op, kSigningRule, SubjectDNFilter, IssuerDNFilter,
                                          SNFilter, &pChosen, &nAlgorithm);
    if (nResult == VELM_OK) {
        // The reference now belongs to the member, until the next selection or the destructor
        // frees it. The algorithm is stored beside it because SignMsgPKCS1 picks the signature
        // scheme from this pair.
        m_pSignCertContext = pChosen;
        m_nSignCertAlgorithm = nAlgorithm;
        *pbResult = VARIANT_TRUE;
    }
    return m_hrLastError = nResult;
}

ErrorCode CCryptoAgent::GetSignCertInfo(BSTR bstrInfoType, BSTR* pbstrResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::GetSignCertInfo";
    TraceHelper tracer(op);
    if (pbstrResult == nullptr) return m_hrLastError = E_POINTER;
    *pbstrResult = nullptr;
    std::u16string strText;
    const ErrorCode nResult = QueryCertInfo(op, m_pSignCertContext, bstrInfoType, strText);
    return m_hrLastError = FinishText(op, nResult, strText, pbstrResult);
}

// Signs the UTF-8 bytes of the text, not its UTF-16 units, and answers in Base64 without line
// breaks. A verifier has to hash the same bytes: "é" is signed as C3 A9. The steps are chained on
// nResult instead of returning early, so that each path after the pointer check ends in
// FinishText.
ErrorCode CCryptoAgent::SignMsgPKCS1(BSTR bstrSourceData, BSTR bstrHashAlg, BSTR* pbstrResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::SignMsgPKCS1";
    TraceHelper tracer(op);
    if (pbstrResult == nullptr) return m_hrLastError = E_POINTER;
    *pbstrResult = nullptr;
    std::u16string strText;
    ErrorCode nResult = VELM_OK;
    if (IsEmpty(bstrSourceData)) {
        nResult = Fail(op, u"Check parameter(bstrSourceData)", u"Empty data", E_INVALIDARG);
    } else if (m_pSignCertContext == nullptr) {
        nResult = Fail(op, u"Check certificate is ready?", u"NULL == m_pSignCertContext",
                       VELM_E_CERT_NOT_READY);
    } else {
        LPSTR pszData = nullptr;
        DWORD cbData = 0;
        nResult = UTF16ToUTF8(bstrSourceData, &pszData, &cbData);
        NarrowText data(pszData);
        BYTE* pbSignature = nullptr;
        DWORD cbSignature = 0;
        // Fail is called for its trace here; nResult already holds the code it returns.
        if (nResult != VELM_OK)
            Fail(op, u"UTF16ToUTF8", u"FAILED(hResult)", nResult);
        else
            nResult = SignWithHeldCertificate(op, m_pSignCertContext, m_nSignCertAlgorithm,
                                              reinterpret_cast<const BYTE*>(pszData), cbData,
                                              bstrHashAlg, &pbSignature, &cbSignature);
        ByteBuffer signature(pbSignature);
        LPSTR pszBase64 = nullptr;
        DWORD cchBase64 = 0;
        if (nResult == VELM_OK &&
            (nResult = Base64EncodeEx(ATL_BASE64_FLAG_NOCRLF, &pszBase64, pbSignature, cbSignature,
                                      &cchBase64)) != VELM_OK)
            Fail(op, u"Base64EncodeEx", u"FAILED(hResult)", nResult);
        NarrowText base64(pszBase64);
        // Base64 is plain ASCII, so copying char by char into UTF-16 units is a full conversion.
        if (nResult == VELM_OK) strText.assign(pszBase64, pszBase64 + cchBase64);
    }
    return m_hrLastError = FinishText(op, nResult, strText, pbstrResult);
}

// Works like SelectCertificate, but answers with the chosen certificate's full subject in place of
// a flag.
ErrorCode CCryptoAgent::SelectEncryptCertificate(BSTR bstrSubjectDNFilter, BSTR bstrIssuerDNFilter,
                                                 BSTR bstrSerialNumFilter, BSTR* pbstrResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::SelectEncryptCertificate";
    TraceHelper tracer(op);
    if (pbstrResult == nullptr) return m_hrLastError = E_POINTER;
    *pbstrResult = nullptr;
    Release(m_pEncryptCertContext);
    PCCERT_CONTEXT pChosen = nullptr;
    int nAlgorithm = CERT_ALGORITHM_RSA;
    std::u16string strSubject;
    ErrorCode nResult =
        ChooseCertificate(op, kEncryptionRule, bstrSubjectDNFilter, bstrIssuerDNFilter,
                          bstrSerialNumFilter, &pChosen, &nAlgorithm);
    // Holds the certificate while its subject is read. If that query fails, the context is freed
    // here and the member stays null, as the old choice is already gone.
    CertContextPtr chosen(pChosen);
    if (nResult == VELM_OK) {
        LPWSTR pwszSubject = nullptr;
        DWORD cchSubject = 0;
        nResult = QueryCertContextInfo(pChosen, QUERYID_SUBJECT_FULL, &pwszSubject, &cchSubject);
        WideText subject(pwszSubject);
        if (nResult != VELM_OK)
            Fail(op, u"QueryCertContextInfo", u"FAILED(hResult)", nResult);
        else
            strSubject = pwszSubject;
    }
    if (nResult == VELM_OK) {
        m_pEncryptCertContext = chosen.release();
        m_nEncryptCertAlgorithm = nAlgorithm;
    }
    return m_hrLastError = FinishText(op, nResult, strSubject, pbstrResult);
}

ErrorCode CCryptoAgent::GetEncryptCertInfo(BSTR bstrInfoType, BSTR* pbstrResult)
{
    constexpr LPCWSTR op = u"CCryptoAgent::GetEncryptCertInfo";
    TraceHelper tracer(op);
    if (pbstrResult == nullptr) return m_hrLastError = E_POINTER;
    *pbstrResult = nullptr;
    std::u16string strText;
    const ErrorCode nResult = QueryCertInfo(op, m_pEncryptCertContext, bstrInfoType, strText);
    return m_hrLastError = FinishText(op, nResult, strText, pbstrResult);
}

// A failure to describe is returned but not recorded, so the code being asked about survives and
// can be asked for again.
ErrorCode CCryptoAgent::GetLastErrorDesc(BSTR* pbstrResult)
{
    TraceHelper tracer(u"CCryptoAgent::GetLastErrorDesc");
    return DescribeErrorCode(u"CCryptoAgent::GetLastErrorDesc", m_hrLastError, pbstrResult);
}

} // namespace quessa
