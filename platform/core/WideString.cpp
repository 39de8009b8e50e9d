#include "platform/core/WideString.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace {

// Upper-case ranges and the distance to their lower-case letters. In an alternating range only
// every second unit, starting with the first, is an upper-case letter.
struct CaseRange {
    char16_t first;
    char16_t last;
    int delta;
    bool alternating;
};

constexpr CaseRange kCaseRanges[] = {
    {0x00C0, 0x00D6, 32, false}, // Latin-1 (0x00D7 is the multiplication sign)
    {0x00D8, 0x00DE, 32, false},   {0x0100, 0x012F, 1, true}, // Latin Extended-A
    {0x0132, 0x0137, 1, true},     {0x0139, 0x0148, 1, true},   {0x014A, 0x0177, 1, true},
    {0x0178, 0x0178, -121, false}, // Y with diaeresis pairs with U+00FF
    {0x0179, 0x017E, 1, true},     {0x0386, 0x0386, 38, false}, // Greek with tonos
    {0x0388, 0x038A, 37, false},   {0x038C, 0x038C, 64, false}, {0x038E, 0x038F, 63, false},
    {0x0391, 0x03A1, 32, false},                                // Greek (U+03A2 is unassigned)
    {0x03A3, 0x03AB, 32, false},   {0x0400, 0x040F, 80, false}, // Cyrillic
    {0x0410, 0x042F, 32, false},   {0xFF21, 0xFF3A, 32, false}, // full-width Latin
};

bool InRange(const CaseRange& r, int first, int c)
{
    int last = first + (r.last - r.first);
    return c >= first && c <= last && (!r.alternating || ((c - first) & 1) == 0);
}

} // namespace

WCHAR ToLowerW(WCHAR ch)
{
    if (ch < 0x80) return (ch >= u'A' && ch <= u'Z') ? static_cast<WCHAR>(ch + 32) : ch;
    if (ch == 0x0130) return u'i'; // capital I with dot above
    for (const CaseRange& r : kCaseRanges) {
        if (ch < r.first) break;
        if (InRange(r, r.first, ch)) return static_cast<WCHAR>(ch + r.delta);
    }
    return ch;
}

WCHAR ToUpperW(WCHAR ch)
{
    if (ch < 0x80) return (ch >= u'a' && ch <= u'z') ? static_cast<WCHAR>(ch - 32) : ch;
    for (const CaseRange& r : kCaseRanges) {
        if (InRange(r, r.first + r.delta, ch)) return static_cast<WCHAR>(ch - r.delta);
    }
    return ch;
}

int lstrlenW(LPCWSTR lpString)
{
    if (lpString == nullptr) return 0;
    int n = 0;
    while (lpString[n] != 0)
        ++n;
    return n;
}

int _wcsnicmp(LPCWSTR lpString1, LPCWSTR lpString2, size_t nCount)
{
    if (lpString1 == nullptr || lpString2 == nullptr) return _NLSCMPERROR;
    for (size_t i = 0; i < nCount; ++i) {
        int a = ToLowerW(lpString1[i]);
        int b = ToLowerW(lpString2[i]);
        if (a != b || a == 0) return a - b;
    }
    return 0;
}

int _wcsicmp(LPCWSTR lpString1, LPCWSTR lpString2)
{
    return _wcsnicmp(lpString1, lpString2, static_cast<size_t>(-1));
}

int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2)
{
    if (lpString1 == nullptr || lpString2 == nullptr)
        return lpString1 == lpString2 ? 0 : (lpString1 == nullptr ? -1 : 1);
    int r = _wcsicmp(lpString1, lpString2);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

namespace {

template <bool IgnoreCase> bool MatchesAt(PCWSTR s, PCWSTR pattern)
{
    for (; *pattern != 0; ++s, ++pattern) {
        if (*s == 0) return false;
        if (IgnoreCase ? ToLowerW(*s) != ToLowerW(*pattern) : *s != *pattern) return false;
    }
    return true;
}

template <bool IgnoreCase> PWSTR Find(PCWSTR lpFirst, PCWSTR lpSrch)
{
    if (lpFirst == nullptr || lpSrch == nullptr || *lpSrch == 0) return nullptr;
    for (PCWSTR p = lpFirst; *p != 0; ++p) {
        if (MatchesAt<IgnoreCase>(p, lpSrch)) return const_cast<PWSTR>(p);
    }
    return nullptr;
}

} // namespace

PWSTR StrStrW(PCWSTR lpFirst, PCWSTR lpSrch)
{
    return Find<false>(lpFirst, lpSrch);
}

PWSTR StrStrIW(PCWSTR lpFirst, PCWSTR lpSrch)
{
    return Find<true>(lpFirst, lpSrch);
}

PWSTR StrRStrIW(PCWSTR lpSource, PCWSTR lpLast, PCWSTR lpSrch)
{
    if (lpSource == nullptr || lpSrch == nullptr || *lpSrch == 0) return nullptr;
    if (lpLast == nullptr) lpLast = lpSource + lstrlenW(lpSource);
    for (PCWSTR p = lpLast; p != lpSource;) {
        --p;
        if (MatchesAt<true>(p, lpSrch)) return const_cast<PWSTR>(p);
    }
    return nullptr;
}

BOOL IsCharAlphaNumericW(WCHAR ch)
{
    if (ch < 0x80)
        return (ch >= u'0' && ch <= u'9') || ((ch | 0x20) >= u'a' && (ch | 0x20) <= u'z');
    if (ch >= 0xD800 && ch <= 0xDFFF) return FALSE;
    // The classes of the built-in UTF-8 locale, whatever the process's own locale is.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (loc != nullptr) return iswalnum_l(static_cast<wint_t>(ch), loc) ? TRUE : FALSE;
    return ToLowerW(ch) != ch || ToUpperW(ch) != ch;
}

LPWSTR CharLowerW(LPWSTR lpsz)
{
    if (lpsz == nullptr) return nullptr;
    for (LPWSTR p = lpsz; *p != 0; ++p)
        *p = ToLowerW(*p);
    return lpsz;
}

LPWSTR CharUpperW(LPWSTR lpsz)
{
    if (lpsz == nullptr) return nullptr;
    for (LPWSTR p = lpsz; *p != 0; ++p)
        *p = ToUpperW(*p);
    return lpsz;
}
