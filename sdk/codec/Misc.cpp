/*
 * Converts bytes and text between hex, UTF-8, UTF-16 and Base64, maps hash algorithms to their
 * identifiers, queries provider parameters and measures streams. The functions keep no state
 * between calls and share little more than a constant table and two small helpers. Those that
 * allocate find the size first, allocate without throwing and fill the buffer. Some set the
 * caller's pointer before the last step that can fail, so a caller does best to start from a null
 * pointer and free what it holds after every return.
 */
#include "sdk/codec/Misc.h"

#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/FileStream.h"
#include "sdk/codec/TraceHelper.h"

#include <cstring>
#include <new>

namespace {

// Counts UTF-16 code units up to the NUL, so the text must not be null.
size_t WideLength(LPCWSTR s)
{
    return std::char_traits<char16_t>::length(s);
}

// The -1 lets one pass over a text validate it; after that the digits can be combined unchecked.
// For 'b' the result is 98 - 97 + 10 = 11.
int HexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// The texts are string literals, so pointers taken from a row stay valid for the whole run and
// must not be freed.
struct AlgorithmRow {
    ALG_ID algHash;
    LPCSTR pszDigest;
    LPCSTR pszSignature;
};

// For SHA-1 the signature identifier is rsaEncryption, as the signed data carries it.
constexpr AlgorithmRow kAlgorithms[] = {
    {CALG_MD5, "1.2.840.113549.2.5", "1.2.840.113549.1.1.4"},
    {CALG_SHA1, "1.3.14.3.2.26", "1.2.840.113549.1.1.1"},
    {CALG_SHA_256, "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11"},
    {CALG_SHA_384, "2.16.840.1.101.3.4.2.2", "1.2.840.113549.1.1.12"},
    {CALG_SHA_512, "2.16.840.1.101.3.4.2.3", "1.2.840.113549.1.1.13"},
    {CALG_SM3, "1.2.156.10197.1.401", "1.2.156.10197.1.301.1"},
};

} // namespace

// Names already in the vector are kept. "A||B||" adds A and B, while "A||||B" adds only A, because
// the empty piece between the separators ends the list.
void SplitStrings(LPCWSTR lpwszList, std::vector<std::u16string>& vecNames)
{
    if (lpwszList == nullptr) return;
    std::u16string_view rest(lpwszList);
    for (;;) {
        size_t sep = rest.find(u"||");
        std::u16string_view piece = rest.substr(0, sep);
        if (piece.empty()) return;
        try {
            vecNames.emplace_back(piece);
        } catch (const std::bad_alloc&) {
            // A name that cannot be copied is skipped; splitting goes on.
        }
        // This test has to come before the prefix is removed: npos + 2 wraps around to 1, so the
        // loop would go on with the last name minus its first character.
        if (sep == std::u16string_view::npos) return;
        rest.remove_prefix(sep + 2);
    }
}

ErrorCode ConvertBinaryDataToString(LPWSTR* ppwszHex, DWORD cbData, const BYTE* pbData,
                                    int nReverse)
{
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    if (ppwszHex == nullptr || (cbData != 0 && pbData == nullptr)) return E_INVALIDARG;
    // Widened before doubling, since 2 * 0x80000000 would wrap to 0 in 32 bits. With no bytes the
    // buffer holds just the NUL.
    size_t cch = 2 * static_cast<size_t>(cbData) + 1;
    LPWSTR pwszHex = new (std::nothrow) WCHAR[cch];
    if (pwszHex == nullptr) {
        TRACE_FAIL_W(u"ConvertBinaryDataToString", u"New memory", u"Dispatch memory failed.",
                     E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    for (DWORD i = 0; i < cbData; ++i) {
        // Only the order of the bytes turns, never the two digits within one: 01 AB gives "ab01"
        // when reversed. Any nReverse other than 1 means forward.
        BYTE b = nReverse == 1 ? pbData[cbData - 1 - i] : pbData[i];
        pwszHex[2 * i] = kDigits[b >> 4];
        pwszHex[2 * i + 1] = kDigits[b & 15];
    }
    pwszHex[cch - 1] = 0;
    *ppwszHex = pwszHex;
    return VELM_OK;
}

// The outputs are set only on success. An empty text succeeds with length 0 and still hands over a
// buffer that must be freed.
ErrorCode ConvertStringToBinaryData(DWORD* pcbData, LPCWSTR lpwszHex, BYTE** ppbData, int nReverse)
{
    if (lpwszHex == nullptr || pcbData == nullptr || ppbData == nullptr) return E_INVALIDARG;
    size_t cch = WideLength(lpwszHex);
    if (cch % 2 != 0 || cch / 2 > 0xFFFFFFFFu - 4) return E_INVALIDARG;
    // Checking every digit before allocating means the conversion loop below never shifts or
    // combines a -1.
    for (size_t i = 0; i < cch; ++i)
        if (HexValue(lpwszHex[i]) < 0) return E_INVALIDARG;
    size_t n = cch / 2;
    BYTE* pbData = new (std::nothrow) BYTE[n + 4];
    if (pbData == nullptr) {
        TRACE_FAIL_W(u"ConvertStringToBinaryData", u"New memory", u"Dispatch memory failed.",
                     E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    // The four octets after the data stay zero and are not counted in the length reported.
    std::memset(pbData, 0, n + 4);
    for (size_t i = 0; i < n; ++i) {
        // For "01ab" n is 2, so reversed output starts with pair 1 and gives AB 01.
        size_t pair = nReverse == 1 ? n - 1 - i : i;
        pbData[i] = static_cast<BYTE>((HexValue(lpwszHex[2 * pair]) << 4) |
                                      HexValue(lpwszHex[2 * pair + 1]));
    }
    *pcbData = static_cast<DWORD>(n);
    *ppbData = pbData;
    return VELM_OK;
}

ErrorCode GetProviderInfo(DWORD* pcbData, HCRYPTPROV hProv, DWORD dwParam, BYTE** ppbData)
{
    TraceHelper th(u"GetProviderInfo");
    if (pcbData == nullptr || ppbData == nullptr) return E_INVALIDARG;
    DWORD cbData = 0;
    if (!CryptGetProvParam(hProv, dwParam, nullptr, &cbData, 0)) {
        // The error is fetched before tracing, which might itself replace the thread's last error.
        ErrorCode nResult = ConvertLastErrorPlain(GetLastError());
        TRACE_FAIL_W(u"GetProviderInfo", u"CryptGetProvParam", u"FALSE == bResult", nResult);
        return nResult;
    }
    if (cbData == 0) {
        TRACE_FAIL_W(u"GetProviderInfo", u"CryptGetProvParam", u"0 == dwDataLen", E_FAIL);
        return E_FAIL;
    }
    BYTE* pbData = new (std::nothrow) BYTE[cbData];
    if (pbData == nullptr) {
        TRACE_FAIL_W(u"GetProviderInfo", u"New memory", u"NULL == pbData", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    std::memset(pbData, 0, cbData);
    *ppbData = pbData;
    // cbData goes in as the capacity and comes back as the length of the data, which is the value
    // reported. When this call fails, *pcbData is left unset although the buffer has been handed
    // over.
    if (!CryptGetProvParam(hProv, dwParam, pbData, &cbData, 0)) {
        ErrorCode nResult = ConvertLastErrorPlain(GetLastError());
        TRACE_FAIL_W(u"GetProviderInfo", u"CryptGetProvParam", u"FALSE == bResult", nResult);
        return nResult;
    }
    *pcbData = cbData;
    return VELM_OK;
}

// Either output pointer may be null when only one identifier is wanted. For an unknown algorithm
// both outputs stay as they were, so the return value must be checked before they are used.
bool GetAlgorithmIdentifiers(LPCSTR* ppszSignatureAlgorithm, LPCSTR* ppszDigestAlgorithm,
                             ALG_ID algHash)
{
    for (const AlgorithmRow& row : kAlgorithms) {
        if (row.algHash == algHash) {
            if (ppszSignatureAlgorithm != nullptr) *ppszSignatureAlgorithm = row.pszSignature;
            if (ppszDigestAlgorithm != nullptr) *ppszDigestAlgorithm = row.pszDigest;
            return true;
        }
    }
    TRACE_FAIL_W(u"GetAlgorithmIdentifiers", u"Check hash algorithm", u"Unknown algorithm",
                 NTE_BAD_ALGID);
    return false;
}

void SwapByteOrder(BYTE* pbData, DWORD cbData)
{
    if (pbData == nullptr || cbData < 2) return;
    // The length check above keeps cbData - 1 from wrapping at 0. With 5 bytes the pairs 0/4 and
    // 1/3 are swapped and byte 2 stays in place.
    for (DWORD i = 0, j = cbData - 1; i < j; ++i, --j) {
        BYTE t = pbData[i];
        pbData[i] = pbData[j];
        pbData[j] = t;
    }
}

ErrorCode UTF16ToUTF8(LPCWSTR lpwszText, LPSTR* ppszUTF8, DWORD* pcbUTF8)
{
    if (lpwszText == nullptr || ppszUTF8 == nullptr || pcbUTF8 == nullptr) return E_POINTER;
    // A source length of -1 makes the count include the NUL, so even an empty text needs 1 byte
    // and 0 can only mean failure. U+00E9 alone gives 3 here and 2 in *pcbUTF8.
    int cb = WideCharToMultiByte(CP_UTF8, 0, lpwszText, -1, nullptr, 0, nullptr, nullptr);
    if (cb <= 0) {
        ErrorCode nResult = ConvertLastErrorPlain(GetLastError());
        TRACE_FAIL_W(u"UTF16ToUTF8", u"WideCharToMultiByte", u"0 == nLength", nResult);
        return nResult;
    }
    LPSTR pszUTF8 = new (std::nothrow) char[static_cast<size_t>(cb)];
    if (pszUTF8 == nullptr) {
        TRACE_FAIL_W(u"UTF16ToUTF8", u"New memory", u"New Memory", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    std::memset(pszUTF8, 0, static_cast<size_t>(cb));
    *ppszUTF8 = pszUTF8;
    if (WideCharToMultiByte(CP_UTF8, 0, lpwszText, -1, pszUTF8, cb, nullptr, nullptr) == 0) {
        ErrorCode nResult = ConvertLastErrorPlain(GetLastError());
        TRACE_FAIL_W(u"UTF16ToUTF8", u"WideCharToMultiByte", u"0 == nLength", nResult);
        return nResult;
    }
    *pcbUTF8 = static_cast<DWORD>(cb - 1);
    return VELM_OK;
}

ErrorCode UTF8ToUTF16(LPCSTR pszUTF8, LPWSTR* ppwszText, DWORD* pcchText)
{
    if (pszUTF8 == nullptr || ppwszText == nullptr || pcchText == nullptr) return E_POINTER;
    TraceLengthW(u"UTF8ToUTF16", u"input", std::strlen(pszUTF8));
    // The result counts UTF-16 units, not characters: U+1F600 takes a surrogate pair, so cch is 3
    // with the NUL and *pcchText becomes 2.
    int cch = MultiByteToWideChar(CP_UTF8, 0, pszUTF8, -1, nullptr, 0);
    if (cch <= 0) {
        ErrorCode nResult = ConvertLastErrorPlain(GetLastError());
        TRACE_FAIL_W(u"UTF8ToUTF16", u"MultiByteToWideChar", u"0 == nLength", nResult);
        return nResult;
    }
    LPWSTR pwszText = new (std::nothrow) WCHAR[static_cast<size_t>(cch)];
    if (pwszText == nullptr) {
        TRACE_FAIL_W(u"UTF8ToUTF16", u"New memory", u"New Memory", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    std::memset(pwszText, 0, static_cast<size_t>(cch) * sizeof(WCHAR));
    *ppwszText = pwszText;
    if (MultiByteToWideChar(CP_UTF8, 0, pszUTF8, -1, pwszText, cch) == 0) {
        ErrorCode nResult = ConvertLastErrorPlain(GetLastError());
        TRACE_FAIL_W(u"UTF8ToUTF16", u"MultiByteToWideChar", u"0 == nLength", nResult);
        return nResult;
    }
    *pcchText = static_cast<DWORD>(cch - 1);
    TraceNumberW(u"UTF8ToUTF16", u"characters", cch - 1);
    return VELM_OK;
}

ErrorCode Base64EncodeEx(DWORD dwFlags, LPSTR* ppszText, const BYTE* pbData, DWORD cbData,
                         DWORD* pcchText)
{
    if (ppszText == nullptr || pcchText == nullptr || (cbData != 0 && pbData == nullptr))
        return E_INVALIDARG;
    size_t need = Base64EncodeGetRequiredLength(cbData, dwFlags);
    // One more than the encoder asks for, so that the NUL written at index cch fits even when the
    // text fills all of need.
    LPSTR pszText = new (std::nothrow) char[need + 1];
    if (pszText == nullptr) {
        TRACE_FAIL_W(u"Base64EncodeEx", u"New memory", u"New Memory", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    // Passed in as the capacity and read back as the length of the text; for empty input the
    // encoder is not called and the length is set to 0 directly.
    size_t cch = need;
    if (cbData != 0)
        Base64Encode(pbData, cbData, pszText, &cch, dwFlags);
    else
        cch = 0;
    pszText[cch] = '\0';
    *ppszText = pszText;
    *pcchText = static_cast<DWORD>(cch);
    return VELM_OK;
}

ErrorCode Base64DecodeEx(int nTextLength, BYTE** ppbData, LPCSTR pszText, DWORD* pcbData)
{
    if (nTextLength <= 0 || pszText == nullptr || ppbData == nullptr || pcbData == nullptr) {
        TRACE_FAIL_W(u"Base64DecodeEx", u"Check Parameters", u"0 >= nLength", E_FAIL);
        return E_FAIL;
    }
    // The text length is enough room for the result, since four Base64 characters carry at most
    // three bytes. The same variable then takes the decoded length.
    size_t cb = static_cast<size_t>(nTextLength);
    BYTE* pbData = new (std::nothrow) BYTE[cb];
    if (pbData == nullptr) {
        TRACE_FAIL_W(u"Base64DecodeEx", u"New memory", u"New Memory", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    std::memset(pbData, 0, cb);
    Base64Decode(pszText, cb, pbData, &cb);
    *ppbData = pbData;
    *pcbData = static_cast<DWORD>(cb);
    return VELM_OK;
}

ErrorCode GetFileSize_Ex(FILE* fpFile, DWORD* pnFileSize)
{
    TraceHelper th(u"GetFileSize_Ex");
    if (fpFile == nullptr || pnFileSize == nullptr) {
        constexpr ErrorCode nInvalid = static_cast<ErrorCode>(ERROR_INVALID_PARAMETER);
        TRACE_FAIL_A("Check parameter", nInvalid, "NULL == fpFile");
        return nInvalid;
    }
    uint64_t ullSize = 0;
    if (GetStreamSize(fpFile, &ullSize) != VELM_OK) {
        TRACE_FAIL_A("GetStreamSize", -1, "stream not measurable");
        return -1;
    }
    // 4294967295 bytes is the largest size accepted. One byte more fails and leaves *pnFileSize
    // unset, though the stream has been rewound by then.
    if (ullSize > 0xFFFFFFFFull) {
        TRACE_FAIL_A("Check file size", -1, "nFileSize > 0xFFFFFFFF");
        return -1;
    }
    *pnFileSize = static_cast<DWORD>(ullSize);
    return VELM_OK;
}
