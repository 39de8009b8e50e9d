// Zero-terminated narrow (char: UTF-8 or another code page) and wide (WCHAR: UTF-16) strings:
// copies, comparisons, conversions, formatting into new strings, in-place edits, a
// format-directed parser, and the viewer's trace and in-memory debug log.
//
// Every string returned by pointer is a new C run-time heap block the caller frees with free();
// null means a null input or no memory unless said otherwise. White space, letters and case
// follow Unicode's properties for wide text and ASCII for narrow text, never the C locale.
#pragma once

#include "pdf/base/Vec.h"
#include "platform/core/WinTypes.h"

#include <cstdarg>
#include <cstddef>

#define ZELVANE_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// A copy of n bytes in a new heap block.
void* MemDup(const void* data, size_t n);

namespace str {

size_t Len(const char* s);
size_t Len(const WCHAR* s);
char* Dup(const char* s);
WCHAR* Dup(const WCHAR* s);
char* DupN(const char* s, size_t n);
WCHAR* DupN(const WCHAR* s, size_t n);
// Frees the string in the slot and stores a copy of s there (null clears it).
void ReplacePtr(WCHAR** slot, const WCHAR* s);
// At most n - 1 characters of s and a terminator (n at least 1); returns the count copied.
size_t CopyToBuf(WCHAR* buf, size_t n, const WCHAR* s);

bool IsWs(WCHAR c);
bool IsWs(char c);
// Letters and digits of any script, by their Unicode properties.
bool IsAlnum(WCHAR c);
bool IsAlpha(WCHAR c);
WCHAR ToLower(WCHAR c);
char ToLower(char c);
bool IsDigit(WCHAR c);
bool IsDigit(char c);

bool Eq(const char* a, const char* b);
bool Eq(const WCHAR* a, const WCHAR* b);
bool EqI(const char* a, const char* b);
bool EqI(const WCHAR* a, const WCHAR* b);
bool EqIgnoringSpaceAndCase(const char* a, const char* b);
bool EqIgnoringSpaceAndCase(const WCHAR* a, const WCHAR* b);
bool StartsWith(const char* text, const char* prefix);
bool StartsWith(const WCHAR* text, const WCHAR* prefix);
bool StartsWithI(const char* text, const char* prefix);
bool StartsWithI(const WCHAR* text, const WCHAR* prefix);
bool EndsWith(const char* text, const char* suffix);
bool EndsWith(const WCHAR* text, const WCHAR* suffix);
bool EndsWithI(const WCHAR* text, const WCHAR* suffix);

// Conversions through the code pages of the system (65001 UTF-8, 0 the ANSI code page, and
// the Windows code pages iconv knows). A length of -1 converts up to the terminator; a result
// of no characters (a failed conversion, or an explicit length of 0) gives null.
char* ToMultiByte(const WCHAR* s, UINT codePage, int len = -1);
WCHAR* ToWide(const char* s, UINT codePage, int len = -1);
char* ToUtf8(const WCHAR* s, int len = -1);
char* ToUtf8(const char* s, UINT codePage);
// At most 511 characters and a terminator into a buffer of 512; returns the count stored.
inline constexpr size_t kUtf8ToWideBufSize = 512;
size_t Utf8ToWideBuf(const char* s, size_t len, WCHAR (&buf)[kUtf8ToWideBufSize]);

// Well-formed UTF-8 throughout (shortest forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(const char* s, size_t len);
// The text as UTF-8: the input pointer itself when it already is (free the result only when it
// differs from the input). len 0: up to the terminator.
char* EnsureUtf8(const char* s, size_t len);
// A new wide string from bytes marked UTF-16LE, UTF-16BE or UTF-8, or unmarked UTF-8, else the
// ANSI code page. len 0: up to the terminator.
WCHAR* DecodeWithBom(const char* s, size_t len);

// printf into a new string. Narrow: the C library's conventions. Wide: the Windows wide
// conventions ("%s" and "%ws" wide, "%S" and "%hs" narrow strings; a null string prints
// "(null)"); numbers as the C library prints them.
char* Format(const char* fmt, ...) ZELVANE_PRINTF(1, 2);
char* FormatV(const char* fmt, va_list args);
WCHAR* Format(const WCHAR* fmt, ...);
WCHAR* FormatV(const WCHAR* fmt, va_list args);
// The bounded wide formatter: writes at most cchBuf - 1 characters and a terminator; returns
// the count written, or -1 when the output did not fit or the format is invalid.
int WideVsnprintf(WCHAR* buf, size_t cchBuf, const WCHAR* fmt, va_list args);
// The length of the whole wide output (what fits is written, terminated), or -1 for an invalid
// format ("%n" and unknown conversions).
long long WideFormatLength(WCHAR* buf, size_t cchBuf, const WCHAR* fmt, va_list args);

WCHAR* FormatNumWithThousandSep(ULONGLONG n);
WCHAR* FormatFloatWithThousandSep(double x);
WCHAR* FormatRomanNumeral(int n);

// In-place edits; each returns the number of characters removed.
size_t TrimWhitespace(WCHAR* s);
size_t NormalizeWhitespace(WCHAR* s);
// Within [start, end): leading breaks dropped, each run of CR and LF one LF, trailing LFs
// dropped. Returns the new length.
size_t NormalizeNewlines(char* start, char* end);
size_t UrlDecodeInPlace(char* s);
size_t UrlDecodeInPlace(WCHAR* s);

WCHAR* Replace(const WCHAR* s, const WCHAR* what, const WCHAR* with);
int CompareNatural(const WCHAR* a, const WCHAR* b);

// Reads text by a format (see the directives in the implementation); returns the position
// after the matched input or null. The bounded forms take a text that need not be terminated.
const char* Parse(const char* text, const char* fmt, ...);
const char* Parse(const char* text, size_t len, const char* fmt, ...);
const WCHAR* Parse(const WCHAR* text, const WCHAR* fmt, ...);

// A new string in Unicode normalization form KC, or null.
WCHAR* NormalizeNfkc(const WCHAR* s);

} // namespace str

namespace url {
// The URL before its first "#" or "?", percent-decoded.
WCHAR* StripAndDecode(const WCHAR* url);
// The last path element of the URL (before "?" and "#"), its %XX escapes decoded as UTF-8, or
// null when it is empty (a URL ending in "/").
WCHAR* GetFileName(const WCHAR* url);
} // namespace url

// Informational events of the viewer's trace provider, written only while a session enables
// its flag kViewerTraceFlag. Output past 511 bytes (narrow) or 255 characters (wide) is cut.
inline constexpr ULONG kViewerTraceFlag = 0x4;
void TraceLogF(const char* fmt, ...) ZELVANE_PRINTF(1, 2);
void TraceLogF(const WCHAR* fmt, ...);
// The provider's control identity, for consumers that enable it.
extern const GUID kViewerTraceProvider;

// Appends a formatted line and "\r\n" to the process-wide in-memory log; callable from any
// thread.
void DebugLogF(const char* fmt, ...) ZELVANE_PRINTF(1, 2);
// A copy of the in-memory log, or null when nothing was logged.
char* DebugLogCopy();
// For a crash report that a program apart reads from this process: where the in-memory log's
// text is and how long it is, taken without waiting (false when nothing was logged or another
// thread holds the log, as one that crashed while logging does). The log then stays held for
// good, so that its text does not move while it is read: only for a process that is ending.
bool DebugLogHoldForCrash(const char** text, size_t* length);
