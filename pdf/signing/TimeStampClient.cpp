/*
 * Decides whether new signatures get a time stamp and from which server, and runs the RFC 3161
 * exchange that fetches one. A signature value is hashed, the digest goes out in a query with a
 * random nonce, and the answer is unwrapped in steps: response, token, TSTInfo. The token is
 * handed out only after its digest, algorithm, nonce and signature have been checked, and is then
 * wrapped as an unsigned attribute. The control's URL is shared under a lock, while the mode flag
 * and the latest transfer's codes are atomics.
 */
#include "pdf/signing/TimeStampClient.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/SysUtil.h"
#include "pdf/sdk/PKCS7Signature.h"
#include "pdf/sdk/PKCS7Verify.h"
#include "pdf/sdk/TimeStamp.h"
#include "pdf/signing/HttpTransfer.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/registry/Registry.h"
#include "sdk/codec/CodecResult.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <string>

namespace {

constexpr char kTimeStampQueryHeader[] = "Content-Type: application/timestamp-query";
// Exclusive limit on the host and on the path, counted in bytes of libcurl's text: 259 passes, 260
// is refused.
constexpr size_t kMaxUrlPart = 260;

std::atomic<bool> g_pluginMode{false};
// Guards g_controlUrl. An empty URL means that time stamping is off in plug-in mode.
std::mutex g_urlLock;
std::u16string g_controlUrl;

// Pairs a hash NID with its OID. The OID must stay in dotted-number form, because CheckTstInfo
// compares it as text with the form OpenSSL prints.
struct ImprintAlgorithm {
    int nid;
    const char* oid;
};
constexpr ImprintAlgorithm kImprintAlgorithms[] = {
    {4, "1.2.840.113549.2.5"},       {64, "1.3.14.3.2.26"},
    {672, "2.16.840.1.101.3.4.2.1"}, {673, "2.16.840.1.101.3.4.2.2"},
    {674, "2.16.840.1.101.3.4.2.3"}, {922, "1.2.156.10197.1.401"},
};

// Copies the text with its terminator into a new[] array, which the caller releases with delete[].
// Null when memory runs out.
LPWSTR NewWide(const std::u16string& text)
{
    auto* copy = new (std::nothrow) WCHAR[text.size() + 1];
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return copy;
}

// For the registry strings, which are released with free, unlike the new[] buffers elsewhere in
// these functions.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

using TstInfoPtr = std::unique_ptr<TS_TST_INFO, decltype(&TS_TST_INFO_free)>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, decltype(&PKCS7_free)>;

// The token answers the request: same imprint algorithm and digest, same nonce.
ErrorCode CheckTstInfo(const TS_TST_INFO* info, const char* pszHashAlgOID, const BYTE* pbyHash,
                       DWORD cbHash, ULONGLONG ullNonce)
{
    const TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(const_cast<TS_TST_INFO*>(info));
    const ASN1_OCTET_STRING* digest = TS_MSG_IMPRINT_get_msg(const_cast<TS_MSG_IMPRINT*>(imprint));
    // The length is compared first, so memcmp never reads past the end of a shorter digest in the
    // token.
    if (digest == nullptr || static_cast<DWORD>(ASN1_STRING_length(digest)) != cbHash ||
        std::memcmp(ASN1_STRING_get0_data(digest), pbyHash, cbHash) != 0)
        return NTE_BAD_DATA;
    const X509_ALGOR* algorithm = TS_MSG_IMPRINT_get_algo(const_cast<TS_MSG_IMPRINT*>(imprint));
    char oid[80] = {};
    // The last argument 1 asks for the numeric form even when OpenSSL knows a name for the
    // algorithm; a name would never equal pszHashAlgOID.
    if (algorithm == nullptr || OBJ_obj2txt(oid, sizeof oid, algorithm->algorithm, 1) <= 0 ||
        std::strcmp(oid, pszHashAlgOID) != 0)
        return NTE_BAD_DATA;
    const ASN1_INTEGER* nonce = TS_TST_INFO_get_nonce(info);
    uint64_t got = 0;
    // A token without a nonce is refused too, as is one whose nonce is negative or does not fit 64
    // bits.
    if (nonce == nullptr || ASN1_INTEGER_get_uint64(&got, nonce) != 1 || got != ullNonce)
        return NTE_BAD_DATA;
    return VELM_OK;
}

// The authority's signature over the TSTInfo, with the certificate the token carries. Whether
// that certificate is to be trusted is the verifier's question, not the signer's.
bool TokenSignatureVerifies(const BYTE* pbyToken, DWORD cbToken)
{
    // d2i_PKCS7 moves the pointer it is given, so it gets a copy and pbyToken stays at the start.
    const unsigned char* p = pbyToken;
    Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, static_cast<long>(cbToken)), PKCS7_free);
    // PKCS7_NOVERIFY skips only the check of the signer's certificate chain, which is why no store
    // is passed. The content digest and the signature are still checked.
    const bool ok = token && PKCS7_verify(token.get(), nullptr, nullptr, nullptr, nullptr,
                                          PKCS7_NOVERIFY | PKCS7_NOCHAIN) == 1;
    // Empties this thread's OpenSSL error queue, so a refused token leaves no stale error for a
    // later call to find.
    ERR_clear_error();
    return ok;
}

} // namespace

void SetViewerPluginMode(bool bPluginMode)
{
    g_pluginMode = bPluginMode;
}

bool IsViewerPluginMode()
{
    // The viewer started inside the control is in plug-in mode from its start-up on: its
    // authority is the one the page set, never the standalone viewer's settings.
    return g_pluginMode || gPluginMode;
}

void SetConnectTimeout(LONG nMilliseconds)
{
    SetHttpConnectTimeout(nMilliseconds);
}

ErrorCode SetTimestampServer(LPCWSTR lpwszUrl)
{
    // Held during the whole parse, so IsTimeStampEnabled waits and sees the final result, either
    // the new URL or none.
    std::lock_guard<std::mutex> lock(g_urlLock);
    g_controlUrl.clear();
    if (lpwszUrl == nullptr || *lpwszUrl == 0) return VELM_OK;
    const std::u16string url(lpwszUrl);
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parts(curl_url(), curl_url_cleanup);
    // With flags 0 libcurl does not guess a missing scheme, so a bare host name is refused here.
    if (!parts ||
        curl_url_set(parts.get(), CURLUPART_URL, Utf16ToUtf8String(url).c_str(), 0) != CURLUE_OK)
        return E_INVALIDARG;
    char* scheme = nullptr;
    char* host = nullptr;
    char* path = nullptr;
    // The return codes are not needed: a part that cannot be read leaves its pointer null, which
    // the test below refuses.
    curl_url_get(parts.get(), CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(parts.get(), CURLUPART_HOST, &host, 0);
    curl_url_get(parts.get(), CURLUPART_PATH, &path, 0);
    const bool ok = scheme != nullptr && host != nullptr && path != nullptr &&
                    (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0) &&
                    *host != 0 && std::strlen(host) < kMaxUrlPart &&
                    std::strlen(path) < kMaxUrlPart;
    // Freed before the result is acted on, so both outcomes release the parts; curl_free accepts
    // null.
    curl_free(scheme);
    curl_free(host);
    curl_free(path);
    if (!ok) return E_INVALIDARG;
    g_controlUrl = url;
    return VELM_OK;
}

// Every false return after the null check leaves *ppwszUrl null, so the caller has nothing to free
// then.
bool IsTimeStampEnabled(LPWSTR* ppwszUrl)
{
    if (ppwszUrl == nullptr) return false;
    *ppwszUrl = nullptr;
    // In plug-in mode the answer comes from the control's URL alone; an empty one does not fall
    // back to the registry.
    if (IsViewerPluginMode()) {
        std::lock_guard<std::mutex> lock(g_urlLock);
        if (g_controlUrl.empty()) return false;
        *ppwszUrl = NewWide(g_controlUrl);
        return *ppwszUrl != nullptr;
    }
    std::unique_ptr<WCHAR, FreeDeleter> enable(
        ReadRegStr(HKEY_CURRENT_USER, TIMESTAMP_SETTINGS_KEY, u"Enable"));
    // The comparison is exact, so "True" and "1" both leave time stamping off.
    if (!enable || std::u16string(enable.get()) != u"true") return false;
    std::unique_ptr<WCHAR, FreeDeleter> url(
        ReadRegStr(HKEY_CURRENT_USER, TIMESTAMP_SETTINGS_KEY, u"URL"));
    if (!url || *url == 0) return false;
    *ppwszUrl = NewWide(url.get());
    return *ppwszUrl != nullptr;
}

namespace {

// Both are 0 until the first transfer and are then overwritten by each later one, so they describe
// the latest request and not a particular caller's.
std::atomic<int> g_nLastTransfer{0};
std::atomic<int> g_nLastCertificateCheck{0};

} // namespace

TimeStampTransferResult LastTimeStampTransfer()
{
    return {g_nLastTransfer.load(), g_nLastCertificateCheck.load()};
}

// Works in stages, each buffer going to an owner so that early returns release it. The outputs are
// cleared once the arguments pass and are filled only at the very end.
ErrorCode RequestTimeStampToken(LPCWSTR lpwszUrl, const char* pszHashAlgOID, const BYTE* pbyHash,
                                DWORD cbHash, BYTE** ppbyToken, DWORD* pcbToken)
{
    if (lpwszUrl == nullptr || pszHashAlgOID == nullptr || pbyHash == nullptr || cbHash == 0 ||
        ppbyToken == nullptr || pcbToken == nullptr)
        return E_INVALIDARG;
    *ppbyToken = nullptr;
    *pcbToken = 0;
    // A fresh nonce ties the answer to this request: a replayed or misrouted token is refused.
    ULONGLONG ullNonce = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&ullNonce), sizeof ullNonce) != 1)
        return E_FAIL;
    BYTE* pbyRequest = nullptr;
    int nRequest = 0;
    if (Encode_TimeStampReq(1, pszHashAlgOID, pbyHash, static_cast<int>(cbHash), nullptr, &ullNonce,
                            TRUE, nullptr, &pbyRequest, &nRequest) != VELM_OK)
        return CRYPT_E_ASN1_INTERNAL;
    std::unique_ptr<BYTE[]> request(pbyRequest);

    BYTE* pbyResponse = nullptr;
    DWORD cbResponse = 0;
    const std::string url = Utf16ToUtf8String(lpwszUrl);
    const int nTransfer =
        RequestTimeStampHttpPost(url.c_str(), 0, 0, kTimeStampQueryHeader, request.get(),
                                 static_cast<DWORD>(nRequest), &pbyResponse, &cbResponse);
    // Recorded before the result is tested, because the caller of a failed request gets just one
    // general error code.
    g_nLastTransfer = nTransfer;
    g_nLastCertificateCheck = LastServerCertificateCheck();
    if (nTransfer != 0) return VELM_E_TIMESTAMP_REQUEST_FAILED;
    std::unique_ptr<BYTE[]> response(pbyResponse);

    BYTE* pbyToken = nullptr;
    int nToken = 0;
    if (Decode_TimeStampResp(response.get(), static_cast<int>(cbResponse), &pbyToken, &nToken) !=
        VELM_OK)
        return VELM_E_TIMESTAMP_REQUEST_FAILED;
    std::unique_ptr<BYTE[]> token(pbyToken);

    BYTE* pbyTstInfo = nullptr;
    int nTstInfo = 0;
    ErrorCode nResult = Decode_TimeStampToken(token.get(), nToken, &pbyTstInfo, &nTstInfo);
    // Takes ownership before the result is looked at, so anything the decoder left behind is freed
    // on failure as well.
    std::unique_ptr<BYTE[]> tstInfo(pbyTstInfo);
    if (nResult != VELM_OK) return ConvertCodecResult(nResult);

    const unsigned char* p = tstInfo.get();
    TstInfoPtr info(d2i_TS_TST_INFO(nullptr, &p, nTstInfo), TS_TST_INFO_free);
    if (!info) {
        ERR_clear_error();
        return E_FAIL;
    }
    // The fields are compared with the request first; the signature check that follows shows that
    // the authority signed those same fields.
    nResult = CheckTstInfo(info.get(), pszHashAlgOID, pbyHash, cbHash, ullNonce);
    if (nResult != VELM_OK) return nResult;
    if (!TokenSignatureVerifies(token.get(), static_cast<DWORD>(nToken))) return NTE_BAD_DATA;
    *ppbyToken = token.release();
    *pcbToken = static_cast<DWORD>(nToken);
    return VELM_OK;
}

// Hashes the signature value, not the signed document, so the stamp shows that the signature
// itself existed at that time.
ErrorCode RequestTimeStampForPKCS7Signature(LPCWSTR lpwszUrl, const BYTE* pbySignature,
                                            DWORD cbSignature, int nHashNID,
                                            NodeEx** ppUnsignedAttributes)
{
    if (ppUnsignedAttributes == nullptr || pbySignature == nullptr) return E_INVALIDARG;
    *ppUnsignedAttributes = nullptr;
    const char* pszOID = nullptr;
    // The NID picks the OID sent in the query: 64 gives "1.3.14.3.2.26". An unlisted NID leaves
    // pszOID null and is refused before anything is hashed or sent.
    for (const ImprintAlgorithm& a : kImprintAlgorithms)
        if (a.nid == nHashNID) pszOID = a.oid;
    if (pszOID == nullptr) return E_INVALIDARG;

    BYTE* pbyHash = nullptr;
    int nHash = 0;
    if (CalculateDataHash(pbySignature, static_cast<int>(cbSignature), nHashNID, &pbyHash,
                          &nHash) != VELM_OK)
        return E_FAIL;
    std::unique_ptr<BYTE[]> hash(pbyHash);

    BYTE* pbyToken = nullptr;
    DWORD cbToken = 0;
    ErrorCode nResult = RequestTimeStampToken(lpwszUrl, pszOID, hash.get(),
                                              static_cast<DWORD>(nHash), &pbyToken, &cbToken);
    std::unique_ptr<BYTE[]> token(pbyToken);
    if (nResult != VELM_OK) return nResult;
    if (ConstructNode_UnsignedAttributes_SingleItem(TIMESTAMP_TOKEN_ATTRIBUTE_OID, token.get(),
                                                    static_cast<int>(cbToken),
                                                    ppUnsignedAttributes) != VELM_OK)
        return CRYPT_E_ASN1_INTERNAL;
    return VELM_OK;
}
