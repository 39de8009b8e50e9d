/*
 * Turns error codes into text for a page and sorts the hash names, certificates and PKCS#7
 * messages that a page passes. The two Base64 classifiers work alike: they clear the out value,
 * check the input, decode it into an array that a smart pointer takes over, and inspect the bytes,
 * so a failure past the pointer check leaves 0 behind. Nothing is remembered between calls, so a
 * caller has to keep a code itself if it wants it described later.
 */
#include "agent/AgentCommon.h"

#include "agent/HeldCertInfo.h"
#include "platform/core/FormatMessage.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/crypt/CryptHandles.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/resources/Resources.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/codec/ASN1Engine.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// The description is built in a buffer of 512 characters, as the page has always received it.
constexpr size_t kMaxDescChars = 511;

using ByteBuffer = std::unique_ptr<BYTE[]>;

// Traces a failure and hands its code back, so that a caller can do both in one return statement.
ErrorCode Fail(LPCWSTR lpwszOperation, LPCWSTR lpwszStep, LPCWSTR lpwszReason, ErrorCode nCode)
{
    TRACE_FAIL_W(lpwszOperation, lpwszStep, lpwszReason, nCode);
    return nCode;
}

} // namespace

ErrorCode DescribeErrorCode(LPCWSTR lpwszOperation, ErrorCode nCode, BSTR* pbstrErrorDesc)
{
    if (pbstrErrorDesc == nullptr) return E_POINTER;
    *pbstrErrorDesc = nullptr;

    WCHAR wszDesc[kMaxDescChars + 1] = {0};
    size_t cch = 0;
    // The bit picks one source of text and the other is not tried. 0x80070005 does not have it and
    // goes to the system; 0xA0071006 has it and goes to the module's string table.
    if ((static_cast<DWORD>(nCode) & CUSTOMER_ERROR_BIT) != 0) {
        LPCWSTR lpwszText = GetOwnErrorText(nCode, GetThreadUILanguage());
        // If English has no text either, the pointer stays null, the loop does not run and the
        // description is the code line alone.
        if (lpwszText == nullptr) lpwszText = GetOwnErrorText(nCode, LANG_ENGLISH_US);
        for (; lpwszText != nullptr && lpwszText[cch] != 0 && cch < kMaxDescChars; ++cch)
            wszDesc[cch] = lpwszText[cch];
    } else {
        // A code the system has no text for leaves the buffer empty. Without the line break the
        // system's text ends with, the code follows on the next line as after an own text.
        cch =
            FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                               FORMAT_MESSAGE_MAX_WIDTH_MASK,
                           nullptr, static_cast<DWORD>(nCode), 0, wszDesc, kMaxDescChars, nullptr);
        if (cch == 0) TRACE_FAIL_W(lpwszOperation, u"FormatMessageW", u"0 == nLength", nCode);
    }
    // The line takes 13 characters, a line break and 12 for "(0x" to ")", and the ending zero
    // makes 14 of the 16. After "PIN locked." with its 11 characters, the whole description has
    // 24. A text that fills the buffer leaves no room, and the code line is then cut off.
    char szCode[16];
    std::snprintf(szCode, sizeof szCode, "\n(0x%08x)", static_cast<unsigned>(nCode));
    for (const char* p = szCode; *p != '\0' && cch < kMaxDescChars; ++p)
        wszDesc[cch++] = static_cast<WCHAR>(*p);

    *pbstrErrorDesc = SysAllocStringLen(wszDesc, static_cast<UINT>(cch));
    if (*pbstrErrorDesc == nullptr) {
        TRACE_FAIL_W(lpwszOperation, u"SysAllocStringLen", u"New Memory", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    return VELM_OK;
}

// The text must not be null. The zero test in the loop stops at a text shorter than the name
// before anything past its end is read. A longer text gets through the loop and fails in the last
// line: "SHA-12" matches all of "SHA-1" but still has its "2" left.
bool EqualsIgnoreCaseAscii(LPCWSTR lpwszText, const char* pszName)
{
    auto lower = [](unsigned c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    for (; *pszName != '\0'; ++lpwszText, ++pszName)
        if (*lpwszText == 0 || lower(*lpwszText) != lower(static_cast<unsigned char>(*pszName)))
            return false;
    return *lpwszText == 0;
}

ALG_ID GetHashAlgorithmIDByName(LPCWSTR lpwszHashName, bool bWithSHA384)
{
    TraceHelper tracer(u"GetHashAlgorithmIDByName");
    if (lpwszHashName != nullptr) {
        if (EqualsIgnoreCaseAscii(lpwszHashName, "SHA-1")) return CALG_SHA1;
        if (EqualsIgnoreCaseAscii(lpwszHashName, "SHA-256")) return CALG_SHA_256;
        if (bWithSHA384 && EqualsIgnoreCaseAscii(lpwszHashName, "SHA-384")) return CALG_SHA_384;
        if (EqualsIgnoreCaseAscii(lpwszHashName, "SHA-512")) return CALG_SHA_512;
    }
    TRACE_FAIL_W(u"GetHashAlgorithmIDByName", u"Compare names", u"Unknown hash algorithm",
                 VELM_E_INVALID_HASH_ALG);
    return 0;
}

ErrorCode GetCertificateType(LPCSTR pszBase64Cert, int* pnType)
{
    TraceHelper tracer(u"GetCertificateType");
    if (pnType == nullptr) return E_POINTER;
    *pnType = 0;
    if (pszBase64Cert == nullptr || *pszBase64Cert == '\0')
        return Fail(u"GetCertificateType", u"Check Parameters", u"Empty certificate", E_INVALIDARG);
    BYTE* pbCert = nullptr;
    DWORD cbCert = 0;
    ErrorCode nResult = Base64DecodeEx(static_cast<int>(std::strlen(pszBase64Cert)), &pbCert,
                                       pszBase64Cert, &cbCert);
    // Takes over the array before the result is looked at, so that it is freed on the failure path
    // too.
    ByteBuffer cert(pbCert);
    if (nResult != VELM_OK)
        return Fail(u"GetCertificateType", u"Base64DecodeEx", u"Failed", nResult);
    CertContextPtr context(
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, pbCert, cbCert));
    // The arguments are evaluated before Fail runs, so the last error is read before tracing could
    // overwrite it.
    if (!context)
        return Fail(u"GetCertificateType", u"CertCreateCertificateContext", u"Failed",
                    ConvertLastError(GetLastError()));
    // What counts is the algorithm the issuer signed the certificate with, which need not be that
    // of the certificate's own key.
    if (CheckCertSignatureAlg(SM2_SIGNATURE_ALG_PREFIX, context.get()) == VELM_OK)
        *pnType = CERT_TYPE_SM2;
    else if (CheckCertSignatureAlg(RSA_SIGNATURE_ALG_PREFIX, context.get()) == VELM_OK)
        *pnType = CERT_TYPE_RSA;
    else
        return Fail(u"GetCertificateType", u"CheckCertSignatureAlg", u"Unknown algorithm",
                    VELM_E_INVALID_KEY_ALG);
    return VELM_OK;
}

ErrorCode GetPKCS7Type(LPCSTR pszBase64, int nLength, int* pnType)
{
    constexpr LPCWSTR op = u"GetPKCS7Type";
    TraceHelper tracer(op);
    if (pnType == nullptr) return E_POINTER;
    *pnType = 0;
    if (pszBase64 == nullptr || nLength <= 0)
        return Fail(op, u"Check Parameters", u"No text", E_INVALIDARG);
    BYTE* pbDER = nullptr;
    DWORD cbDER = 0;
    ErrorCode nResult = Base64DecodeEx(nLength, &pbDER, pszBase64, &cbDER);
    ByteBuffer owner(pbDER);
    if (nResult != VELM_OK) return Fail(op, u"Base64DecodeEx", u"Decode", nResult);
    // Definite and indefinite lengths alike: streamed signatures and envelopes are BER.
    constexpr ErrorCode kBad = ConvertLastError(ERROR_INVALID_DATA);
    Node* pRoot = nullptr;
    nResult = DecodeASN1Memory(&pRoot, pbDER, cbDER);
    const std::unique_ptr<Node> root(pRoot);
    if (nResult != VELM_OK || !root) return Fail(op, u"DecodeASN1Memory", u"Not DER", kBad);
    // This also makes sure that the first node read below exists.
    if (root->vetNodes.size() != 2)
        return Fail(op, u"Check nodes", u"Not a two-element ContentInfo", kBad);
    const Node* pOID = root->vetNodes[0].get();
    // An OID is a primitive value of known length, so an empty element, one of indefinite length
    // or one with children cannot be one.
    if (pOID->nValueLength == 0 || pOID->wInfiniteLength != 0 || !pOID->vetNodes.empty())
        return Fail(op, u"Check content type", u"No OID value", kBad);
    // A node holds only the offset of its value, so the decoded buffer has to live until the
    // comparisons are done.
    const BYTE* pbOID = pbDER + pOID->ullValueOffset;
    const size_t cbOID = pOID->nValueLength;
    static const BYTE kRSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07};
    static const BYTE kSM2[] = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x06, 0x01, 0x04, 0x02};
    // The length is tested first, which keeps memcmp and the read of the last byte inside the
    // value. The last byte then decides: ten bytes that begin with kSM2 and end in 3 give
    // SM2_ENVELOPED_DATA, while the same prefix ending in 1 is refused.
    if (cbOID == 10 && std::memcmp(pbOID, kSM2, 9) == 0 && (pbOID[9] == 2 || pbOID[9] == 3))
        *pnType = pbOID[9] == 2 ? SM2_SIGNED_DATA : SM2_ENVELOPED_DATA;
    else if (cbOID == 9 && std::memcmp(pbOID, kRSA, 8) == 0 && (pbOID[8] == 2 || pbOID[8] == 3))
        *pnType = pbOID[8] == 2 ? RSA_SIGNED_DATA : RSA_ENVELOPED_DATA;
    else
        return Fail(op, u"Compare", u"Unsupported PKCS#7 content type.", kBad);
    return VELM_OK;
}

ErrorCode PlaintextToText(LPCSTR pszPlain, LPWSTR* ppwszText, DWORD* pcchText)
{
    if (pszPlain == nullptr || ppwszText == nullptr || pcchText == nullptr) return E_POINTER;
    // This pass has no output buffer and only validates: with MB_ERR_INVALID_CHARS a malformed
    // sequence gives 0. The length -1 counts the ending zero as well, so an empty text gives 1 and
    // is not taken for a failure.
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, pszPlain, -1, nullptr, 0) == 0)
        return ConvertLastError(ERROR_NO_UNICODE_TRANSLATION);
    return UTF8ToUTF16(pszPlain, ppwszText, pcchText);
}
