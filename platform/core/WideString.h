// Wide (UTF-16) string helpers with the Windows names and semantics the modules call.
//
// Case-insensitive functions fold with simple one-to-one case mappings covering ASCII, Latin-1,
// Latin Extended-A, basic Greek, basic Cyrillic and the full-width Latin letters; every other
// unit compares as itself. Comparisons fold to lower case, as the Windows C run time does, so
// "_" sorts before letters. Surrogates are compared unit by unit.
#pragma once

#include "platform/core/WinTypes.h"

// The simple lower-case and upper-case mappings of one UTF-16 unit.
WCHAR ToLowerW(WCHAR ch);
WCHAR ToUpperW(WCHAR ch);

// Number of units before the NUL; 0 for a null pointer.
int lstrlenW(LPCWSTR lpString);

// <0, 0 or >0 as the strings compare, unit by unit after folding to lower case; _NLSCMPERROR
// for a null argument.
inline constexpr int _NLSCMPERROR = 0x7FFFFFFF;
int _wcsicmp(LPCWSTR lpString1, LPCWSTR lpString2);
// As _wcsicmp, over at most nCount units.
int _wcsnicmp(LPCWSTR lpString1, LPCWSTR lpString2, size_t nCount);
int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);

// First occurrence of lpSrch in lpFirst (case-sensitive / case-insensitive), or null. A null
// argument or an empty lpSrch finds nothing.
PWSTR StrStrW(PCWSTR lpFirst, PCWSTR lpSrch);
PWSTR StrStrIW(PCWSTR lpFirst, PCWSTR lpSrch);
// Last case-insensitive occurrence of lpSrch in [lpSource, lpLast) (lpLast null: the whole
// string), or null.
PWSTR StrRStrIW(PCWSTR lpSource, PCWSTR lpLast, PCWSTR lpSrch);

// A letter or a digit by the Unicode character classes (a lone surrogate is neither).
BOOL IsCharAlphaNumericW(WCHAR ch);

// Fold the string in place and return it.
LPWSTR CharLowerW(LPWSTR lpsz);
LPWSTR CharUpperW(LPWSTR lpsz);
