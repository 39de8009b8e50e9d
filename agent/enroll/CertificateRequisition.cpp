/*
 * Builds a PKCS#10 certificate request from key pairs that a CSP generates and keeps.
 * PKCS10CertRequisition drives the work: it checks the subject, has CreatePublicKey make one pair,
 * or two for a double request, and then has the request signed through the same provider handle.
 * That handle and the container name pass from step to step, so the second pair of a double
 * request lands in the container made for the first. The exchange pair must therefore come first,
 * as it creates the key set. The request and the container name are handed out only after the last
 * step has succeeded.
 */
#include "agent/enroll/CertificateRequisition.h"

#include "agent/enroll/Misc.h"
#include "platform/core/LastError.h"
#include "platform/crypt/CryptHandles.h"
#include "sdk/codec/TraceHelper.h"

#include <memory>

namespace enroll {

namespace {

constexpr LPCWSTR kModule = u"CertificateRequisition";
constexpr char16_t kAesProviderName[] = u"Microsoft Enhanced RSA and AES Cryptographic Provider";

// Traces the failing step and hands the same code back, so a caller can report and return in one
// statement. An argument such as LastErrorCode() is evaluated before the trace runs, so tracing
// cannot change the thread's last error beforehand.
ErrorCode Fail(LPCWSTR lpwszStep, LPCWSTR lpwszReason, ErrorCode nCode)
{
    TRACE_FAIL_W(kModule, lpwszStep, lpwszReason, nCode);
    return nCode;
}

ErrorCode LastErrorCode()
{
    return ConvertFailureLastError(GetLastError());
}

// Each route asks for the size first and for the data second. RSA finds its pair through
// spec.dwKeySpec in the provider and does not use hKey, while SM2 exports hKey itself. publicKey
// is assigned only once both calls have succeeded.
ErrorCode ExportPublicKey(HCRYPTPROV hProv, HCRYPTKEY hKey, const KeyPairSpec& spec,
                          ByteBuffer& publicKey)
{
    DWORD cb = 0;
    if (spec.bRSA) {
        if (!CryptExportPublicKeyInfo(hProv, spec.dwKeySpec,
                                      X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, nullptr, &cb))
            return Fail(u"CryptExportPublicKeyInfo(1)", u"bRetCode == FALSE", LastErrorCode());
        ByteBuffer info(cb, 0);
        auto* pInfo = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(info.data());
        if (!CryptExportPublicKeyInfo(hProv, spec.dwKeySpec,
                                      X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, pInfo, &cb))
            return Fail(u"CryptExportPublicKeyInfo(2)", u"bRetCode == FALSE", LastErrorCode());
        // The key bytes pInfo points to lie in the info buffer itself, so they are copied out
        // before that buffer goes out of scope.
        publicKey.assign(pInfo->PublicKey.pbData,
                         pInfo->PublicKey.pbData + pInfo->PublicKey.cbData);
        return VELM_OK;
    }
    if (!CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, nullptr, &cb))
        return Fail(u"CryptExportKey(1)", u"bRetCode == FALSE", LastErrorCode());
    ByteBuffer blob(cb, 0);
    if (!CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, blob.data(), &cb))
        return Fail(u"CryptExportKey(2)", u"bRetCode == FALSE", LastErrorCode());
    // The second call sets cb to the number of bytes written, which may be smaller than the size
    // announced by the first.
    blob.resize(cb);
    publicKey = std::move(blob);
    return VELM_OK;
}

} // namespace

KeyPairSpec FixedExchangeKeySpec(const std::u16string& wstrCSPName, bool bRSA)
{
    KeyPairSpec spec;
    spec.wstrCSPName = wstrCSPName;
    spec.bRSA = bRSA;
    spec.dwKeySpec = AT_KEYEXCHANGE;
    spec.dwKeyLength = bRSA ? RSA_EXCHANGE_KEY_BITS : SM2_KEY_BITS;
    spec.dwGenKeyFlags = 0;
    spec.bNewKeySet = true;
    return spec;
}

DWORD GetProviderType(EnrollEdition edition, const std::u16string& wstrCSPName)
{
    // This is a substring match, so a longer CSP name that contains the AES provider's name counts
    // as well.
    if (edition == EnrollEdition::Host &&
        wstrCSPName.find(kAesProviderName) != std::u16string::npos)
        return PROV_RSA_AES;
    return PROV_RSA_FULL;
}

ErrorCode CreatePublicKey(EnrollEdition edition, std::u16string& wstrContainerName,
                          const KeyPairSpec& spec, HCRYPTPROV* phProv, ByteBuffer& publicKey)
{
    TraceHelper th(u"CreatePublicKey");
    if (phProv == nullptr) return Fail(u"Check parameter", u"NULL == phProv", E_INVALIDARG);
    // Works on a copy, so a failure leaves the caller's container name as it was.
    std::u16string wstrName = wstrContainerName;
    if (wstrName.empty()) {
        ErrorCode nResult = CreateGUIDStr(wstrName);
        if (wstrName.empty())
            return Fail(u"CreateGUIDStr", u"wstrKeyContainerName==L\"\"",
                        nResult != VELM_OK ? nResult : LastErrorCode());
    }
    const DWORD dwAcquireFlags = spec.bNewKeySet ? CRYPT_NEWKEYSET : 0;
    const DWORD dwProvType = GetProviderType(edition, spec.wstrCSPName);
    bool bAcquiredHere = false;
    // A handle passed in is used as it is; the name and the acquire flags then play no part in
    // opening. A failure to acquire returns at once, before the cleanup below, because no key set
    // was made.
    if (*phProv == 0) {
        if (!CryptAcquireContextW(phProv, wstrName.c_str(), spec.wstrCSPName.c_str(), dwProvType,
                                  dwAcquireFlags))
            return Fail(u"CryptAcquireContext", u"bRetCode == FALSE", LastErrorCode());
        bAcquiredHere = true;
    }
    // CryptGenKey takes the key length in the upper 16 bits of its flags: 1024 bits gives
    // 0x04000000 and 256 bits gives 0x01000000. The generation flags must stay within the lower 16
    // bits, or they would mix with the length.
    const DWORD dwFlags = spec.dwGenKeyFlags | (spec.dwKeyLength << 16);
    // For RSA the key spec itself serves as the algorithm, since CryptGenKey accepts
    // AT_KEYEXCHANGE and AT_SIGNATURE there. SM2 needs its own algorithm identifiers.
    const ALG_ID algKey = spec.bRSA
                              ? spec.dwKeySpec
                              : (spec.dwKeySpec == AT_KEYEXCHANGE ? CALG_SM2_KEYX : CALG_SM2_SIGN);
    TraceNumberW(u"CreatePublicKey", u"ALG_ID", algKey);
    TraceNumberW(u"CreatePublicKey", u"dwFlags", dwFlags);
    CryptKeyHandle key;
    ErrorCode nResult = VELM_OK;
    if (!CryptGenKey(*phProv, algKey, dwFlags, &key.h))
        nResult = Fail(u"CryptGenKey", u"bRetCode == FALSE", LastErrorCode());
    else
        nResult = ExportPublicKey(*phProv, key.h, spec, publicKey);
    if (nResult != VELM_OK) {
        if (spec.bNewKeySet) {
            // The handle goes first: the key set it holds is about to be removed.
            if (bAcquiredHere) {
                CryptReleaseContext(*phProv, 0);
                *phProv = 0;
            }
            // Acquiring with a delete flag removes the key set and leaves no handle to release.
            // Its result is ignored, so the caller gets the error that caused the cleanup. A pair
            // added to an existing container never gets here, which spares the keys already in it.
            HCRYPTPROV hDelete = 0;
            CryptAcquireContextW(&hDelete, wstrName.c_str(), spec.wstrCSPName.c_str(), dwProvType,
                                 spec.bRSA ? CRYPT_DELETEKEYSET : SM2_CSP_DELETEKEYSET);
        }
        return nResult;
    }
    if (spec.bNewKeySet) wstrContainerName = wstrName;
    return VELM_OK;
}

ErrorCode PKCS10CertRequisition(EnrollEdition edition, const CertRequisitionParams& params,
                                std::string& strRequest, std::u16string& wstrContainerName)
{
    TraceHelper th(u"PKCS10CertRequisition");
    if (params.lpwszSubjectDN == nullptr)
        return Fail(u"Check parameter", u"lpwSubjectDN == NULL", E_INVALIDARG);
    const bool bDouble = params.nCertType == CERT_TYPE_DOUBLE;
    const LPCWSTR lpwszRequestStep =
        params.bRSA ? (bDouble ? u"PKCS10RequestBase64-RSA-Double Certificate"
                               : u"PKCS10RequestBase64-RSA-Single Certificate")
                    : (bDouble ? u"PKCS10RequestBase64-SM2-Double Certificate"
                               : u"PKCS10RequestBase64-SM2-Single Certificate");
    // A subject the request cannot carry fails as the request would, before any key is made
    // that the page would never learn of.
    ByteBuffer encodedSubject;
    ErrorCode nResult = ComposeSubject(edition, params.lpwszSubjectDN, encodedSubject);
    if (nResult != VELM_OK) return Fail(lpwszRequestStep, u"FAILED(hResult)", nResult);
    // Starts at zero, so the first CreatePublicKey call acquires the provider and any later step
    // reuses it.
    CryptProvHandle provider;
    std::u16string wstrContainer;
    ByteBuffer exchangeKey, subjectKey;
    if (bDouble) {
        const KeyPairSpec exchange = FixedExchangeKeySpec(params.wstrCSPName, params.bRSA);
        nResult = CreatePublicKey(edition, wstrContainer, exchange, &provider.h, exchangeKey);
        if (nResult != VELM_OK)
            return Fail(u"CreatePublicKey-Exchange", u"FAILED(hResult)", nResult);
    }
    KeyPairSpec subject;
    subject.wstrCSPName = params.wstrCSPName;
    subject.bRSA = params.bRSA;
    subject.dwKeySpec = static_cast<DWORD>(params.nKeySpec);
    subject.dwKeyLength = static_cast<DWORD>(params.nKeyLength);
    subject.dwGenKeyFlags = static_cast<DWORD>(params.nGenKeyFlags);
    // A single request creates its container here under a new GUID name. In a double request the
    // exchange step has already filled wstrContainer and provider.h, so this pair is added beside
    // the first.
    subject.bNewKeySet = !bDouble;
    nResult = CreatePublicKey(edition, wstrContainer, subject, &provider.h, subjectKey);
    if (nResult != VELM_OK) return Fail(u"CreatePublicKey-Sign cert", u"FAILED(hResult)", nResult);

    RequestSigning signing;
    signing.dwKeySpec = static_cast<DWORD>(params.nKeySpec);
    signing.hProv = provider.h;
    CertRequestInfoParams info;
    info.wstrSubjectDN = params.lpwszSubjectDN;
    // info only points into subjectKey and exchangeKey, so both buffers must stay alive and
    // unchanged until PKCS10RequestBase64 returns.
    info.pbSubjectKey = subjectKey.data();
    info.cbSubjectKey = static_cast<DWORD>(subjectKey.size());
    if (bDouble) {
        info.pbExchangeKey = exchangeKey.data();
        info.cbExchangeKey = static_cast<DWORD>(exchangeKey.size());
    }
    if (params.bRSA) {
        if (params.algHash == CALG_SHA1)
            signing.pszSignatureOID = szOID_SHA1_RSA_SIGNATURE;
        else if (params.algHash == CALG_MD5)
            signing.pszSignatureOID = szOID_MD5_RSA_SIGNATURE;
        else
            return Fail(u"Check hash algorithm", u"invalid hash algorithm",
                        VELM_E_INVALID_HASH_ALG);
        signing.algHash = params.algHash;
        info.pszPublicKeyOID = szOID_RSA_RSA;
    } else {
        // SM2 fixes the hash to SM3; params.algHash is not looked at on this path.
        signing.pszSignatureOID = szOID_SM2_SM3_SIG;
        signing.algHash = CALG_SM3;
        info.pszPublicKeyOID = szOID_ECC_PUBLIC_KEY;
        info.pszParametersOID = szOID_SM2_CURVE;
        info.bSM2 = true;
    }
    std::string strText;
    nResult = PKCS10RequestBase64(edition, signing, info, strText);
    if (nResult != VELM_OK) return Fail(lpwszRequestStep, u"FAILED(hResult)", nResult);
    strRequest = std::move(strText);
    wstrContainerName = wstrContainer;
    return VELM_OK;
}

} // namespace enroll
