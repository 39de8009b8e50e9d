/*
 * Turns bytes into Base64 text and back. Two core routines work on buffers the caller supplies:
 * encoding first computes the exact character count and refuses a smaller buffer, while decoding
 * gathers 6-bit values into groups of 24 bits and goes on counting when the buffer is full. The
 * Base64Utility pair sits on top of them, allocates the result itself and hands it over once it is
 * filled. Calls share nothing but constant tables.
 */
#include "sdk/codec/Base64Utility.h"

#include "sdk/codec/TraceHelper.h"

#include <cstring>
#include <new>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineLength = 76;

// Maps a character to its 6-bit value, or to -1 outside the alphabet; "=" and line breaks are
// among the -1 entries. Being built from kAlphabet, it follows the encoder if that table changes.
struct DecodeTable {
    signed char value[256];
    constexpr DecodeTable() : value()
    {
        for (int i = 0; i < 256; ++i)
            value[i] = -1;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
};
constexpr DecodeTable kDecode;

} // namespace

size_t Base64EncodeGetRequiredLength(size_t cbSrc, DWORD dwFlags)
{
    size_t n = cbSrc / 3 * 4;
    size_t rest = cbSrc % 3;
    // Without padding, a rest of 1 byte takes 2 characters and a rest of 2 bytes takes 3.
    if (rest != 0) n += (dwFlags & ATL_BASE64_FLAG_NOPAD) ? rest + 1 : 4;
    // Breaks go between lines and not after the last, hence n - 1: 57 bytes give 76 characters and
    // no break, 58 bytes give 80 characters plus one CRLF, 82 in all.
    if (!(dwFlags & ATL_BASE64_FLAG_NOCRLF) && n > 0) n += 2 * ((n - 1) / kLineLength);
    return n;
}

bool Base64Encode(const BYTE* pbSrc, size_t cbSrc, LPSTR szDest, size_t* pcchDest, DWORD dwFlags)
{
    size_t need = Base64EncodeGetRequiredLength(cbSrc, dwFlags);
    if (pcchDest == nullptr || (cbSrc != 0 && pbSrc == nullptr)) return false;
    // A null szDest serves as a size query. It returns false as well, so the caller reads the
    // answer from *pcchDest.
    if (szDest == nullptr || *pcchDest < need) {
        *pcchDest = need;
        return false;
    }
    bool lines = !(dwFlags & ATL_BASE64_FLAG_NOCRLF);
    char* out = szDest;
    size_t onLine = 0;
    // The break is written just before the character that would overflow the line, which keeps the
    // output equal to the count in Base64EncodeGetRequiredLength.
    auto put = [&](char c) {
        if (lines && onLine == kLineLength) {
            *out++ = '\r';
            *out++ = '\n';
            onLine = 0;
        }
        *out++ = c;
        ++onLine;
    };
    size_t i = 0;
    if (!lines) {
        // The common one-line case without per-character checks.
        for (; i + 3 <= cbSrc; i += 3) {
            std::uint32_t v = (pbSrc[i] << 16) | (pbSrc[i + 1] << 8) | pbSrc[i + 2];
            out[0] = kAlphabet[v >> 18];
            out[1] = kAlphabet[(v >> 12) & 63];
            out[2] = kAlphabet[(v >> 6) & 63];
            out[3] = kAlphabet[v & 63];
            out += 4;
        }
    } else {
        for (; i + 3 <= cbSrc; i += 3) {
            std::uint32_t v = (pbSrc[i] << 16) | (pbSrc[i + 1] << 8) | pbSrc[i + 2];
            put(kAlphabet[v >> 18]);
            put(kAlphabet[(v >> 12) & 63]);
            put(kAlphabet[(v >> 6) & 63]);
            put(kAlphabet[v & 63]);
        }
    }
    size_t rest = cbSrc - i;
    if (rest != 0) {
        // The missing low bits are filled with zeros: the single byte 0x41 becomes "QQ", or "QQ=="
        // with padding.
        std::uint32_t v = pbSrc[i] << 16;
        if (rest == 2) v |= pbSrc[i + 1] << 8;
        put(kAlphabet[v >> 18]);
        put(kAlphabet[(v >> 12) & 63]);
        if (rest == 2) put(kAlphabet[(v >> 6) & 63]);
        if (!(dwFlags & ATL_BASE64_FLAG_NOPAD)) {
            if (rest == 1) put('=');
            put('=');
        }
    }
    *pcchDest = static_cast<size_t>(out - szDest);
    return true;
}

size_t Base64DecodeGetRequiredLength(size_t cchSrc)
{
    return cchSrc;
}

bool Base64Decode(LPCSTR szSrc, size_t cchSrc, BYTE* pbDest, size_t* pcbDest)
{
    if (pcbDest == nullptr || (cchSrc != 0 && szSrc == nullptr)) return false;
    size_t capacity = *pcbDest;
    size_t written = 0;
    std::uint32_t acc = 0;
    int have = 0;
    // Bytes beyond the capacity are counted but not stored, so *pcbDest ends up with the full size
    // even for a null or short buffer.
    auto emit = [&](BYTE b) {
        if (pbDest != nullptr && written < capacity) pbDest[written] = b;
        ++written;
    };
    for (size_t i = 0; i < cchSrc; ++i) {
        unsigned char c = static_cast<unsigned char>(szSrc[i]);
        // Inside an unfinished group a NUL is skipped like other characters outside the alphabet.
        if (c == 0 && have == 0) break;
        signed char v = kDecode.value[c];
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        if (++have == 4) {
            emit(static_cast<BYTE>(acc >> 16));
            emit(static_cast<BYTE>(acc >> 8));
            emit(static_cast<BYTE>(acc));
            acc = 0;
            have = 0;
        }
    }
    // A tail of 2 or 3 characters yields 1 or 2 bytes; a single one holds just 6 bits and is
    // dropped. "QUI" is shifted to 0x414200 and yields 0x41 0x42.
    if (have >= 2) {
        acc <<= 6 * (4 - have);
        emit(static_cast<BYTE>(acc >> 16));
        if (have == 3) emit(static_cast<BYTE>(acc >> 8));
    }
    *pcbDest = written;
    return pbDest == nullptr || written <= capacity;
}

namespace Base64Utility {

ErrorCode Base64EncodeEx(int* pnTextLength, const unsigned char* pbData, int cbData,
                         char** ppszText)
{
    if (ppszText == nullptr) {
        TRACE_FAIL_A("Check Parameters(ppszText)", ERROR_INVALID_PARAMETER, "NULL == ppszText");
        return ERROR_INVALID_PARAMETER;
    }
    // A negative length counts as empty, which makes need 0 and fails below.
    size_t cbSrc = cbData > 0 ? static_cast<size_t>(cbData) : 0;
    size_t need = Base64EncodeGetRequiredLength(cbSrc, ATL_BASE64_FLAG_NOCRLF);
    if (need == 0 || pbData == nullptr) {
        TRACE_FAIL_A("Base64EncodeGetRequiredLength", VELM_E_BASE64_ENCODE_FAILED,
                     "0 == nRequiredLength");
        return VELM_E_BASE64_ENCODE_FAILED;
    }
    // The length is returned as an int, and the allocation needs one more character for the NUL.
    if (need > static_cast<size_t>(INT32_MAX) - 1) return VELM_E_BASE64_ENCODE_FAILED;
    char* pszText = new (std::nothrow) char[need + 1];
    if (pszText == nullptr) {
        TRACE_FAIL_A("New memory", -1, "NULL == pszText");
        return -1;
    }
    size_t cch = need;
    // The result needs no check: pbData is not null and the buffer has exactly the computed size.
    Base64Encode(pbData, cbSrc, pszText, &cch, ATL_BASE64_FLAG_NOCRLF);
    pszText[cch] = '\0';
    *ppszText = pszText;
    if (pnTextLength != nullptr) *pnTextLength = static_cast<int>(cch);
    return VELM_OK;
}

ErrorCode Base64DecodeEx(unsigned char** ppbData, int* pcbData, const char* pszText,
                         int nTextLength)
{
    if (pszText == nullptr || nTextLength <= 0 || ppbData == nullptr || pcbData == nullptr) {
        TRACE_FAIL_A("Check Parameters", VELM_E_BASE64_DECODE_FAILED, "0 >= nTextLength");
        return VELM_E_BASE64_DECODE_FAILED;
    }
    // One byte per character is more than decoding can yield, so the result of Base64Decode is not
    // tested. Text without a complete byte succeeds with length 0.
    size_t cb = static_cast<size_t>(nTextLength);
    unsigned char* pbData = new (std::nothrow) unsigned char[cb];
    if (pbData == nullptr) {
        TRACE_FAIL_A("New memory", -1, "NULL == pbData");
        return -1;
    }
    std::memset(pbData, 0, cb);
    Base64Decode(pszText, cb, pbData, &cb);
    *ppbData = pbData;
    *pcbData = static_cast<int>(cb);
    return VELM_OK;
}

} // namespace Base64Utility
