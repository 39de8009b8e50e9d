// Code-page conversions: UTF-8, UTF-16, and every Windows code page that iconv knows as
// "CP<n>" (936, 950, 932, 949, 1250-1258, ...).
#pragma once

#include "platform/core/WinTypes.h"

#include <string>

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr UINT CP_GBK = 936;

inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;

// The ANSI code page. This system's Linux build runs with UTF-8 as its ANSI code page.
UINT GetACP();

// Windows semantics: a source length of -1 converts up to and including the NUL; a
// destination size of 0 returns the size needed; 0 on failure with the thread's last error
// (ERROR_INVALID_PARAMETER, ERROR_INSUFFICIENT_BUFFER, ERROR_NO_UNICODE_TRANSLATION,
// ERROR_INVALID_FLAGS; ERROR_INVALID_PARAMETER for a code page iconv does not know). Without
// MB_ERR_INVALID_CHARS, each maximal invalid UTF-8 subpart becomes U+FFFD; without
// WC_ERR_INVALID_CHARS, an unpaired surrogate becomes U+FFFD.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                        LPBOOL lpUsedDefaultChar);

// The UTF-8 sequence at the start of s (n > 0 bytes): its length and code point when it is
// well-formed; otherwise the length of its maximal ill-formed subpart, which the conversions
// above turn into one U+FFFD.
struct UTF8_SEQUENCE {
    size_t cb;
    char32_t cp;
    bool bValid;
};
UTF8_SEQUENCE ReadUTF8Sequence(const unsigned char* s, size_t n);

// Whole-string forms of the UTF-8 conversions (invalid input becomes U+FFFD).
std::u16string Utf8ToUtf16String(const std::string& text);
std::string Utf16ToUtf8String(const std::u16string& text);
