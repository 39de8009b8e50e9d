/*
 * Carries out the enrolment calls of an agent: choosing a provider and key algorithm, making key
 * pairs and certificate requests, importing the issued certificates and listing installed ones.
 * The setters check their arguments and leave the provider name, key length, algorithm and
 * provider list in members that later calls read, so settings come before the work that uses them.
 * Making a temporary key or a request, or importing an encryption certificate, also leaves a
 * container name for VELM_GetContainer. Return codes pass through Result, which keeps the latest
 * one for VELM_GetLastErrorDesc.
 */
#include "agent/enroll/CryptoAgent.h"

#include "agent/AgentCommon.h"
#include "agent/enroll/CertificateRequisition.h"
#include "agent/enroll/ImportEncryptCert.h"
#include "agent/enroll/Misc.h"
#include "agent/enroll/PKCS10Request.h"
#include "platform/core/LastError.h"
#include "platform/crypt/CryptHandles.h"
#include "platform/oleaut/OleAuto.h"
#include "sdk/access/CertificateChainOperate.h"
#include "sdk/access/CertificateFilter.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <vector>

namespace enroll {

namespace {

constexpr char16_t kMicrosoft[] = u"Microsoft";
constexpr char16_t kBase[] = u"Base";
constexpr char16_t kEscapedAmpersand[] = u"&amp;";
// Object identifier arc of the Chinese SM algorithms. SM2 with SM3, for instance, is
// 1.2.156.10197.1.501, which begins with this text.
constexpr char kSM2SignaturePrefix[] = "1.2.156.10197";
constexpr LONG kBaseKeyLengths[] = {512, 1024};
constexpr LONG kMicrosoftKeyLengths[] = {512, 1024, 2048, 4096};

// Hands the code back unchanged, so a failing branch can trace and return in one expression. It
// does not touch m_nLastError; callers still wrap it in Result for that.
ErrorCode Fail(LPCWSTR lpwszOperation, LPCWSTR lpwszStep, LPCWSTR lpwszReason, ErrorCode nCode)
{
    TRACE_FAIL_W(lpwszOperation, lpwszStep, lpwszReason, nCode);
    return nCode;
}

bool IsEmpty(LPCWSTR lpwsz)
{
    // A null BSTR counts as an empty string by convention, so both forms are tested. A text of
    // blanks alone is not empty here, which is why the setters test again after TrimBlanks.
    return lpwsz == nullptr || *lpwsz == 0;
}

bool Contains(const std::u16string& wstrText, const char16_t* pwszPart)
{
    return wstrText.find(pwszPart) != std::u16string::npos;
}

// The array is taken by reference so that N is deduced; a length added to one of the tables above
// is picked up without further change.
template <size_t N> bool OneOf(LONG lValue, const LONG (&values)[N])
{
    for (LONG v : values)
        if (v == lValue) return true;
    return false;
}

// OpenSSL's algorithm tables are the process's, not an agent's: filled once, never torn down
// while another agent or the rest of the program may still use them.
void RegisterOpenSSLAlgorithmsOnce()
{
    static std::once_flag once;
    // A second agent built at the same moment on another thread waits here until the first
    // registration has finished, so no constructor returns with the tables half filled.
    std::call_once(once, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    });
}

// A BSTR of the text; E_OUTOFMEMORY when none can be made.
ErrorCode MakeBSTR(const std::u16string& wstrText, BSTR* pbstr)
{
    *pbstr = SysAllocStringLen(wstrText.data(), static_cast<UINT>(wstrText.size()));
    // The length is passed explicitly, so an empty text still yields a real BSTR of length zero,
    // and null can only mean that the allocation failed.
    return *pbstr == nullptr ? E_OUTOFMEMORY : VELM_OK;
}

// An 8-bit result (Base64) widened; the texts are ASCII, so every code page widens them alike.
std::u16string Widen(const std::string& strText)
{
    // Converts char by char, so the length stays the same. This holds for ASCII only: where char
    // is signed, a byte above 0x7F would become a different code unit.
    return std::u16string(strText.begin(), strText.end());
}

// Which key algorithm the setting names: 1 RSA, 0 SM2, -1 none of them.
int KeyAlgorithmKind(const std::u16string& wstrKeyAlgorithm)
{
    // The comparison ignores case, so "rsa" gives 1 and "Sm2" gives 0. Since 0 is a valid answer,
    // callers test for a negative value or for exactly 1, not for true or false.
    if (EqualsIgnoreCaseAscii(wstrKeyAlgorithm.c_str(), "RSA")) return 1;
    if (EqualsIgnoreCaseAscii(wstrKeyAlgorithm.c_str(), "SM2")) return 0;
    return -1;
}

} // namespace

// Strips U+0020 from both ends and keeps inner blanks; tabs and line breaks are not blanks here.
// For "  RSA " first is 2 and last is 4, so three characters from index 2 remain. Null gives an
// empty text.
std::u16string TrimBlanks(LPCWSTR lpwszText)
{
    std::u16string wstrText = lpwszText != nullptr ? lpwszText : u"";
    const size_t first = wstrText.find_first_not_of(u' ');
    // Covers both the empty text and one of blanks alone. Without it, npos would go into substr as
    // the start position and throw.
    if (first == std::u16string::npos) return {};
    const size_t last = wstrText.find_last_not_of(u' ');
    return wstrText.substr(first, last - first + 1);
}

// Turns "A&amp;B" into "A&B": the match at index 1 and its five characters give way to one. Only
// the first match is replaced, so a second "&amp;" stays as it is.
std::u16string UnescapeFirstAmpersand(std::u16string wstrText)
{
    const size_t pos = wstrText.find(kEscapedAmpersand);
    if (pos != std::u16string::npos)
        wstrText.replace(pos, std::char_traits<char16_t>::length(kEscapedAmpersand), u"&");
    return wstrText;
}

// The edition taken here steers later calls: some answer E_NOTIMPL outside Host, and only Host
// adds certificates found through the provider list.
CCryptoAgent::CCryptoAgent(EnrollEdition edition) : m_eEdition(edition)
{
    RegisterOpenSSLAlgorithmsOnce();
}

CCryptoAgent::~CCryptoAgent()
{
    DropSignSelection();
    DropEncryptSelection();
}

// Success is recorded as well as failure, so a later successful call overwrites an earlier error.
// A caller wanting the description must ask before making another call.
ErrorCode CCryptoAgent::Result(ErrorCode nCode)
{
    m_nLastError = nCode;
    return nCode;
}

ErrorCode CCryptoAgent::VELM_CheckCertificateChain(VARIANT_BOOL* pbResult)
{
    TraceHelper th(u"CCryptoAgent::VELM_CheckCertificateChain");
    // The plug-in's own chain check comes with its scriptable object.
    if (m_eEdition != EnrollEdition::Host) return Result(E_NOTIMPL);
    if (pbResult != nullptr) *pbResult = VARIANT_TRUE;
    return Result(VELM_OK);
}

ErrorCode CCryptoAgent::VELM_GetCSPInfo(BSTR* pbstrCSPInfo)
{
    constexpr LPCWSTR fn = u"CCryptoAgent::VELM_GetCSPInfo";
    TraceHelper th(fn);
    if (pbstrCSPInfo == nullptr) return Result(E_POINTER);
    LPWSTR pwszNames = nullptr;
    ErrorCode nResult = GetAllCSPName(&pwszNames);
    // Ownership is taken before the result is checked, so the array is freed on the failing path
    // too.
    std::unique_ptr<WCHAR[]> names(pwszNames);
    if (nResult != VELM_OK) return Result(Fail(fn, u"GetAllCSPName", u"FAILED(hResult)", nResult));
    return Result(MakeBSTR(names.get(), pbstrCSPInfo));
}

// Both settings are stored only after the checks have passed, so a rejected call leaves the
// earlier provider and key length in force.
ErrorCode CCryptoAgent::VELM_SetCSPInfo(LONG lKeyLength, BSTR bstrCSPName, VARIANT_BOOL* pbResult)
{
    constexpr LPCWSTR fn = u"CCryptoAgent::VELM_SetCSPInfo";
    TraceHelper th(fn);
    if (IsEmpty(bstrCSPName))
        return Result(Fail(fn, u"Invalid parameter.", u"NULL == bstrCSPName", E_INVALIDARG));
    std::u16string wstrName = TrimBlanks(bstrCSPName);
    if (wstrName.empty())
        return Result(Fail(fn, u"CSP name cannot be NULL.", u"wstrCSPName == L\"\"", E_INVALIDARG));
    TraceValueW(fn, u"CSPName", wstrName.c_str());
    TraceNumberW(fn, u"KeyLength", lKeyLength);
    // Lengths are checked only for names containing "Microsoft", matched with case. "Microsoft
    // Base Cryptographic Provider v1.0" also contains "Base", so 1024 passes and 2048 is refused,
    // while "Microsoft Enhanced Cryptographic Provider v1.0" takes 2048. For other vendors' names
    // the length is stored unchecked.
    if (Contains(wstrName, kMicrosoft)) {
        const bool bBase = Contains(wstrName, kBase);
        if (bBase ? !OneOf(lKeyLength, kBaseKeyLengths) : !OneOf(lKeyLength, kMicrosoftKeyLengths))
            return Result(Fail(fn,
                               bBase ? u"key length doesnot support(base)."
                                     : u"key length doesnot support(non-base).",
                               u"unsupported key length", VELM_E_KEY_LENGTH_NOT_SUPPORTED));
    }
    m_nKeyLength = lKeyLength;
    m_wstrCSPName = UnescapeFirstAmpersand(std::move(wstrName));
    if (pbResult != nullptr) *pbResult = VARIANT_TRUE;
    return Result(VELM_OK);
}

ErrorCode CCryptoAgent::VELM_SetKeyAlgorithm(BSTR bstrKeyAlgorithm, VARIANT_BOOL* pbResult)
{
    constexpr LPCWSTR fn = u"CCryptoAgent::VELM_SetKeyAlgorithm";
    TraceHelper th(fn);
    if (IsEmpty(bstrKeyAlgorithm))
        return Result(Fail(fn, u"Invalid parameter.", u"NULL == bstrKeyAlgorithm", E_INVALIDARG));
    std::u16string wstrAlgorithm = TrimBlanks(bstrKeyAlgorithm);
    if (wstrAlgorithm.empty())
        return Result(Fail(fn, u"key algorithm.", u"wstrKeyAlgorithm == L\"\"", E_INVALIDARG));
    if (KeyAlgorithmKind(wstrAlgorithm) < 0)
        return Result(Fail(fn, u"key algorithm does not support.", u"neither RSA nor SM2",
                           VELM_E_INVALID_KEY_ALG));
    // Kept in the caller's own spelling, so "rsa" stays "rsa". Code that reads it must compare
    // without case, as KeyAlgorithmKind does.
    m_wstrKeyAlgorithm = std::move(wstrAlgorithm);
    if (pbResult != nullptr) *pbResult = VARIANT_TRUE;
    return Result(VELM_OK);
}

ErrorCode CCryptoAgent::VELM_GetTempPublickey(BSTR* pbstrPublicKey)
{
    constexpr LPCWSTR fn = u"CCryptoAgent::VELM_GetTempPublickey";
    TraceHelper th(fn);
    // After this check the out parameter gets an empty BSTR, so a later failure leaves the caller
    // a string it can free. Whatever pointer it held before is overwritten without being freed.
    if (pbstrPublicKey == nullptr) return Result(E_POINTER);
    *pbstrPublicKey = SysAllocString(u"");
    const int nKind = KeyAlgorithmKind(m_wstrKeyAlgorithm);
    if (nKind < 0)
        return Result(
            Fail(fn, u"Invalid key algorithm.", u"neither RSA nor SM2", VELM_E_INVALID_KEY_ALG));
    const bool bRSA = nKind == 1;
    // The specification is built from the provider name and the algorithm alone; the key length
    // set through VELM_SetCSPInfo is not passed on here.
    const KeyPairSpec spec = FixedExchangeKeySpec(m_wstrCSPName, bRSA);
    std::u16string wstrContainer;
    CryptProvHandle provider;
    ByteBuffer publicKey;
    ErrorCode nResult = CreatePublicKey(m_eEdition, wstrContainer, spec, &provider.h, publicKey);
    if (nResult != VELM_OK)
        return Result(Fail(fn, u"CreatePublicKey", u"FAILED(hResult)", nResult));
    // An SM2 key is rewritten in place into the layout the CA needs. cbKey goes in as the buffer's
    // size and comes back as the converted length, and the resize makes the encoding below cover
    // exactly those bytes. An RSA blob is encoded as it is.
    if (!bRSA) {
        DWORD cbKey = static_cast<DWORD>(publicKey.size());
        nResult = ConvertSM2TmpPublicKeyStructtoCANeeded(publicKey.data(), &cbKey);
        if (nResult != VELM_OK)
            return Result(
                Fail(fn, u"ConvertSM2TmpPublicKeyStructtoCANeeded", u"FAILED(hResult)", nResult));
        publicKey.resize(cbKey);
    }
    LPSTR pszBase64 = nullptr;
    DWORD cchBase64 = 0;
    nResult = Base64EncodeEx(ATL_BASE64_FLAG_NOCRLF, &pszBase64, publicKey.data(),
                             static_cast<DWORD>(publicKey.size()), &cchBase64);
    // Owns the encoded text from here on. The raw pointer is still used below, so this must live
    // until the BSTR has been made.
    std::unique_ptr<char[]> base64(pszBase64);
    if (nResult != VELM_OK)
        return Result(Fail(fn, u"Base64EncodeEx (Kernel)", u"FAILED(hResult)", nResult));
    // Set before the BSTR is built, so the new key's container can still be asked for if that last
    // allocation fails.
    m_wstrContainerName = wstrContainer;
    std::u16string wstrPath;
    DumpDatatoTempFile(wstrPath, reinterpret_cast<const BYTE*>(pszBase64), cchBase64);
    BSTR bstrKey = nullptr;
    if ((nResult = MakeBSTR(Widen(std::string(pszBase64, cchBase64)), &bstrKey)) != VELM_OK)
        return Result(nResult);
    // The empty placeholder is released only once its replacement exists; freeing it earlier would
    // leave a dangling pointer in the caller's hands if MakeBSTR failed.
    SysFreeString(*pbstrPublicKey);
    *pbstrPublicKey = bstrKey;
    return Result(VELM_OK);
}

ErrorCode CCryptoAgent::VELM_ImportEncryptCert(BSTR bstrEncryptedPrivateKey, BSTR bstrP7Cert,
                                               BSTR bstrContainerName, LONG lImportFlag,
                                               VARIANT_BOOL* pbResult)
{
    constexpr LPCWSTR fn = u"CCryptoAgent::VELM_ImportEncryptCert";
    TraceHelper th(fn);
    if (IsEmpty(bstrEncryptedPrivateKey) || IsEmpty(bstrP7Cert) || IsEmpty(bstrContainerName))
        return Result(Fail(fn, u"Invalid parameter.", u"empty argument", E_INVALIDARG));
    // Stored before the import, so that a failed import still names its container.
    m_wstrContainerName = TrimBlanks(bstrContainerName);
    // Joins the caller's package and certificate with the provider, algorithm and key length held
    // by the agent, so those settings must match the ones the key was requested with.
    EncryptCertImport request;
    request.wstrCSPName = m_wstrCSPName;
    request.wstrContainerName = m_wstrContainerName;
    request.wstrKeyAlgorithm = m_wstrKeyAlgorithm;
    request.wstrPackage = TrimBlanks(bstrEncryptedPrivateKey);
    request.wstrCert = TrimBlanks(bstrP7Cert);
    request.lKeyLength = m_nKeyLength;
    request.lImportFlags = lImportFlag;
    ErrorCode nResult = ImportEncryptCertEx(m_eEdition, request);
    if (nResult != VELM_OK)
        return Result(Fail(fn, u"ImportEncryptCertEx", u"FAILED(hResult)", nResult));
    if (pbResult != nullptr) *pbResult = VARIANT_TRUE;
    return Result(VELM_OK);
}

// Returns the name last left by VELM_GetTempPublickey, a certificate request or
// VELM_ImportEncryptCert. VELM_ImportSignCert uses its container argument without storing it.
ErrorCode CCryptoAgent::VELM_GetContainer(BSTR* pbstrContainerName)
{
    TraceHelper th(u"CCryptoAgent::VELM_GetContainer");
    if (pbstrContainerName == nullptr) return Result(E_POINTER);
    return Result(MakeBSTR(m_wstrContainerName, pbstrContainerName));
}

ErrorCode CCryptoAgent::VELM_ImportSignCert(LONG lCertType, BSTR bstrSignCert,
                                            BSTR bstrContainerName, VARIANT_BOOL* pbResult)
{
    constexpr LPCWSTR fn = u"CCryptoAgent::VELM_ImportSignCert";
    TraceHelper th(fn);
    if (IsEmpty(bstrSignCert))
        return Result(Fail(fn, u"bstrSignCert Invalid parameter.", u"NULL", E_INVALIDARG));
    if (IsEmpty(bstrContainerName))
        return Result(Fail(fn, u"bstrContainerName Invalid parameter.", u"NULL", E_INVALIDARG));
    std::u16string wstrCert = TrimBlanks(bstrSignCert);
    // A single certificate's key is the container's exchange key, a double one's its signature key.
    const DWORD dwKeySpec = lCertType == CERT_TYPE_SINGLE ? AT_KEYEXCHANGE : AT_SIGNATURE;
    ErrorCode nResult = ImportSignCert(m_eEdition, m_wstrKeyAlgorithm, wstrCert, dwKeySpec,
                                       m_wstrCSPName, TrimBlanks(bstrContainerName));
    if (nResult != VELM_OK) return Result(Fail(fn, u"ImportSignCert", u"FAILED(hResult)", nResult));
    if (pbResult != nullptr) *pbResult = VARIANT_TRUE;
    return Result(VELM_OK);
}

// Shared by both PKCS#10 calls, which differ in the algorithms they admit and the hash they pass.
// The caller must already have checked pbstrRequest and put a BSTR in it, because that string is
// freed on success. The fn argument makes traces carry the public method's name.
ErrorCode CCryptoAgent::RequestCertificate(LPCWSTR fn, BSTR bstrSubjectDN, LONG lCertType,
                                           LONG lGenKeyFlags, bool bRSA, ALG_ID algHash,
                                           BSTR* pbstrRequest)
{
    if (IsEmpty(bstrSubjectDN))
        return Result(Fail(fn, u"Invalid parameter.", u"NULL == bstrSubjectDN", E_INVALIDARG));
    if (lCertType != CERT_TYPE_SINGLE && lCertType != CERT_TYPE_DOUBLE)
        return Result(Fail(fn, u"lCertType Invalid parameter.", u"neither 1 nor 2", E_INVALIDARG));
    CertRequisitionParams params;
    params.wstrCSPName = m_wstrCSPName;
    // The subject goes on exactly as given, without the trimming that other text arguments
    // receive.
    params.lpwszSubjectDN = bstrSubjectDN;
    params.nCertType = lCertType;
    // The certificate type doubles as the key spec: in the Windows API AT_KEYEXCHANGE is 1 and
    // AT_SIGNATURE is 2, the same pairing VELM_ImportSignCert makes. Changing the type values
    // would therefore change which key is used.
    params.nKeySpec = lCertType;
    params.bRSA = bRSA;
    params.nKeyLength = m_nKeyLength;
    params.nGenKeyFlags = lGenKeyFlags;
    params.algHash = algHash;
    std::string strRequest;
    std::u16string wstrContainer;
    ErrorCode nResult = PKCS10CertRequisition(m_eEdition, params, strRequest, wstrContainer);
    if (nResult != VELM_OK)
        return Result(Fail(fn, u"PKCS10CertRequisition FAILED", u"FAILED(hResult)", nResult));
    BSTR bstrRequest = nullptr;
    if ((nResult = MakeBSTR(Widen(strRequest), &bstrRequest)) != VELM_OK) return Result(nResult);
    // Reached only when the request text is ready to hand over, so a failed request leaves the
    // previous container name in place.
    m_wstrContainerName = wstrContainer;
    SysFreeString(*pbstrRequest);
    *pbstrRequest = bstrRequest;
    return Result(VELM_OK);
}

ErrorCode CCryptoAgent::VELM_PKCS10CertRequisition(BSTR bstrSubjectDN, LONG lCertType,
                                                   LONG lGenKeyFlags, BSTR* pbstrRequest)
{
    constexpr LPCWSTR fn = u"CCryptoAgent::VELM_PKCS10CertRequisition";
    TraceHelper th(fn);
    if (pbstrRequest == nullptr) return Result(E_POINTER);
    *pbstrRequest = SysAllocString(u"");
    const int nKind = KeyAlgorithmKind(m_wstrKeyAlgorithm);
    if (nKind < 0)
        return Result(
            Fail(fn, u"Invalid key algorithm.", u"neither RSA nor SM2", VELM_E_INVALID_KEY_ALG));
    return RequestCertificate(fn, bstrSubjectDN, lCertType, lGenKeyFlags, nKind == 1, CALG_SHA1,
                              pbstrRequest);
}

ErrorCode CCryptoAgent::VELM_PKCS10CertRequisitionwithMD5(BSTR bstrSubjectDN, LONG lCertType,
                                                          LONG lGenKeyFlags, BSTR* pbstrRequest)
{
    constexpr LPCWSTR fn = u"CCryptoAgent::VELM_PKCS10CertRequisitionwithMD5";
    TraceHelper th(fn);
    if (pbstrRequest == nullptr) return Result(E_POINTER);
    *pbstrRequest = SysAllocString(u"");
    // Stricter than the SHA-1 variant: SM2 is a known algorithm but is refused here as well, since
    // this request is made for RSA only.
    if (KeyAlgorithmKind(m_wstrKeyAlgorithm) != 1)
        return Result(Fail(fn, u"Invalid key algorithm.", u"not RSA", VELM_E_INVALID_KEY_ALG));
    return RequestCertificate(fn, bstrSubjectDN, lCertType, lGenKeyFlags, true, CALG_MD5,
                              pbstrRequest);
}

ErrorCode CCryptoAgent::VELM_GetAllCertInfo(BSTR* pbstrCertInfo)
{
    constexpr LPCWSTR fn = u"CCryptoAgent::VELM_GetAllCertInfo";
    TraceHelper th(fn);
    if (pbstrCertInfo == nullptr) return Result(E_POINTER);
    CertStorePtr store(
        CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"My"));
    if (!store)
        return Result(Fail(fn, u"CertOpenStore", u"NULL == hCertStore",
                           ConvertFailureLastError(GetLastError())));
    std::u16string wstrInfo;
    ErrorCode nResult = GetAllCertificatesInfoinStore(wstrInfo, store.get());
    // A failed store listing ends the call outside Host. Host only traces it and goes on, so
    // certificates reachable through the provider list can still be reported.
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(fn, u"GetAllCertificatesInfoinStore", u"FAILED(hResult)", nResult);
        if (m_eEdition != EnrollEdition::Host) return Result(nResult);
    }
    if (m_eEdition == EnrollEdition::Host && !m_wstrCSPList.empty()) {
        CertFilter filter{};
        filter.pszSignatureAlgPrefix = kSM2SignaturePrefix;
        std::vector<PUNREGISTERED_CERT_CONTEXT> vecCerts;
        nResult = FilterUnregisteredCertificatesfromCSP(m_wstrCSPList.c_str(), &filter, vecCerts);
        if (nResult != VELM_OK)
            TRACE_FAIL_W(fn, u"FilterUnregisteredCertificatesfromCSP", u"FAILED(hResult)", nResult);
        // Appends the records not yet in the text, with "||" between them. If the store gave "A"
        // and the providers give A and C, the result is "A||C". The test is a substring search
        // over the whole text, and a record that cannot be read is skipped rather than failing the
        // listing.
        for (PUNREGISTERED_CERT_CONTEXT pCert : vecCerts) {
            std::u16string wstrRecord;
            if (GetCertificateInfoUnregisteredCert(wstrRecord, pCert) != VELM_OK ||
                wstrRecord.empty() || wstrInfo.find(wstrRecord) != std::u16string::npos)
                continue;
            if (!wstrInfo.empty()) wstrInfo += u"||";
            wstrInfo += wstrRecord;
        }
        // Releases the contexts after their records have been copied into wstrInfo; none of the
        // pointers may be used past this point. It also runs when the filter reported a failure.
        RemoveAllUnregisteredCertificates(vecCerts);
    }
    return Result(MakeBSTR(wstrInfo, pbstrCertInfo));
}

// Answers by trying: it makes a real RSA key pair in the Microsoft base provider, whichever
// provider the agent is set to, and then deletes the container. The agent's own container name is
// left alone.
ErrorCode CCryptoAgent::VELM_HavePermissiontoGenerateKeyPair(VARIANT_BOOL* pbResult)
{
    constexpr LPCWSTR fn = u"CCryptoAgent::VELM_HavePermissiontoGenerateKeyPair";
    TraceHelper th(fn);
    if (pbResult == nullptr) return Result(E_POINTER);
    *pbResult = VARIANT_FALSE;
    LPWSTR pwszNames = nullptr;
    ErrorCode nResult = GetAllCSPName(&pwszNames);
    std::unique_ptr<WCHAR[]> names(pwszNames);
    if (nResult != VELM_OK) return Result(Fail(fn, u"GetAllCSPName", u"FAILED(hResult)", nResult));
    if (!Contains(names.get(), MS_DEF_PROV_W))
        return Result(Fail(fn, u"Find Microsoft Base Cryptographic Provider v1.0", u"not installed",
                           E_ACCESSDENIED));
    const KeyPairSpec spec = FixedExchangeKeySpec(MS_DEF_PROV_W, true);
    std::u16string wstrContainer;
    ByteBuffer publicKey;
    {
        // The inner scope ends the provider handle's life before the container is deleted below,
        // so the key set is not removed while this call still holds it open.
        CryptProvHandle provider;
        nResult = CreatePublicKey(m_eEdition, wstrContainer, spec, &provider.h, publicKey);
        if (nResult != VELM_OK)
            return Result(Fail(fn, u"CreatePublicKey", u"FAILED(hResult)", nResult));
        *pbResult = VARIANT_TRUE;
    }
    // With CRYPT_DELETEKEYSET a successful call yields no usable handle, so hDelete is not
    // released. A failed deletion is only traced, because the key pair was made and the answer is
    // already true.
    HCRYPTPROV hDelete = 0;
    if (!CryptAcquireContextW(&hDelete, wstrContainer.c_str(), MS_DEF_PROV_W, PROV_RSA_FULL,
                              CRYPT_DELETEKEYSET))
        TRACE_FAIL_W(fn, u"CryptAcquireContextW(CRYPT_DELETEKEYSET)", u"bRetCode == FALSE",
                     ConvertFailureLastError(GetLastError()));
    return Result(VELM_OK);
}

ErrorCode CCryptoAgent::VELM_SetCSPList(BSTR bstrCSPList, VARIANT_BOOL* pbResult)
{
    constexpr LPCWSTR fn = u"CCryptoAgent::VELM_SetCSPList";
    TraceHelper th(fn);
    // The plug-in has no CSP list: its listings and selections use the store alone.
    if (m_eEdition != EnrollEdition::Host) return Result(E_NOTIMPL);
    if (IsEmpty(bstrCSPList))
        return Result(Fail(fn, u"Invalid parameter.", u"NULL == bstrCSPList", E_INVALIDARG));
    // A list of blanks alone passes the check above and ends up cleared, which switches the
    // provider search in VELM_GetAllCertInfo off. A null or empty argument is refused earlier and
    // keeps the old list.
    m_wstrCSPList.clear();
    std::u16string wstrList = TrimBlanks(bstrCSPList);
    if (!wstrList.empty()) m_wstrCSPList = UnescapeFirstAmpersand(std::move(wstrList));
    TraceValueW(fn, u"CSPList", m_wstrCSPList.c_str());
    if (pbResult != nullptr) *pbResult = VARIANT_TRUE;
    return Result(VELM_OK);
}

ErrorCode CCryptoAgent::VELM_GetLastErrorDesc(BSTR* pbstrErrorDesc)
{
    TraceHelper th(u"CCryptoAgent::VELM_GetLastErrorDesc");
    // Returned without going through Result, so asking for the description does not replace the
    // stored code and can be repeated.
    return DescribeErrorCode(u"CCryptoAgent::VELM_GetLastErrorDesc", m_nLastError, pbstrErrorDesc);
}

} // namespace enroll
