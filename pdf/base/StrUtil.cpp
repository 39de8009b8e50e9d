/*
 * Supplies string work for char and WCHAR text: copying, comparing, converting between encodings,
 * formatting, parsing and URL decoding, along with the trace and debug logs. The overloads for the
 * two character types mostly forward to shared templates. New strings are handed to the caller,
 * who releases them with free, while the in-place functions never write beyond what they have
 * read. Questions about characters outside ASCII go to ICU, which is loaded when the first one is
 * asked. Debug messages gather in one buffer behind a lock, and trace messages are dropped unless
 * a trace session has enabled them.
 */
#include "pdf/base/StrUtil.h"

#include "pdf/base/FileUtil.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinNls.h"
#include "platform/loader/LazyImports.h"
#include "platform/loader/LibLoader.h"
#include "platform/trace/EventTrace.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <mutex>
#include <string>
#include <thread>
#include <unicode/uchar.h>

void* MemDup(const void* data, size_t n)
{
    if (data == nullptr) return nullptr;
    // An empty block still gets one byte, so null means null data or a failed allocation and never
    // a size of zero.
    void* copy = std::malloc(n > 0 ? n : 1);
    if (copy != nullptr && n > 0) std::memcpy(copy, data, n);
    return copy;
}

namespace {

template <typename C> size_t LenOf(const C* s)
{
    // Null counts as length zero, which lets callers measure optional strings without a check of
    // their own.
    if (s == nullptr) return 0;
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

// Copies exactly n characters without looking for a terminator, so s must have that many readable.
// The extra character holds the closing zero.
template <typename C> C* DupOf(const C* s, size_t n)
{
    if (s == nullptr) return nullptr;
    auto* copy = static_cast<C*>(std::malloc((n + 1) * sizeof(C)));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, s, n * sizeof(C));
    copy[n] = 0;
    return copy;
}

template <typename C> bool StartsWithOf(const C* text, const C* prefix, bool ignoreCase)
{
    // Two nulls match, while a single null matches nothing. An empty prefix matches every text
    // that is not null.
    if (text == prefix) return true;
    if (text == nullptr || prefix == nullptr) return false;
    for (; *prefix != 0; ++text, ++prefix) {
        if (*text == 0) return false;
        if (ignoreCase ? str::ToLower(*text) != str::ToLower(*prefix) : *text != *prefix)
            return false;
    }
    return true;
}

template <typename C> bool EndsWithOf(const C* text, const C* suffix, bool ignoreCase)
{
    if (text == suffix) return true;
    if (text == nullptr || suffix == nullptr) return false;
    size_t n = LenOf(text), m = LenOf(suffix);
    // The length test comes first because n - m would otherwise wrap. For "abc.pdf" and ".pdf" the
    // comparison starts at index 3, that is 7 - 4.
    return m <= n && StartsWithOf(text + n - m, suffix, ignoreCase);
}

template <typename C> bool EqOf(const C* a, const C* b, bool ignoreCase)
{
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (ignoreCase ? str::ToLower(*a) != str::ToLower(*b) : *a != *b) return false;
    // The loop stops as soon as either string ends; they are equal only if both have ended here.
    return *a == *b;
}

template <typename C> bool EqIgnoringSpaceAndCaseOf(const C* a, const C* b)
{
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    for (;;) {
        if (*b == 0) return *a == 0;
        // White space is passed over on both sides before each pair is compared, so "A b" and "ab"
        // are equal.
        while (str::IsWs(*a))
            ++a;
        while (str::IsWs(*b))
            ++b;
        if (str::ToLower(*a) != str::ToLower(*b)) return false;
        if (*a == 0) return *b == 0;
        ++a;
        ++b;
    }
}

// The capacity of each retry: doubling up to 4096 characters, then 1024 more each time.
size_t NextFormatSize(size_t size)
{
    return size <= 4095 ? size * 2 : size + 1024;
}

constexpr size_t kFormatStackSize = 256;

// Formats into the stack first, then into zero-filled heap buffers of the retry sizes. The
// formatter tells the whole length, so the sizes too small for it are skipped, not tried.
template <typename C, typename Fn> C* FormatWith(Fn format)
{
    C stackBuf[kFormatStackSize];
    long long n = format(stackBuf, kFormatStackSize);
    if (n < 0) return nullptr;
    // The length leaves out the terminator, so 255 characters is the longest result the stack
    // buffer can hold whole.
    if (static_cast<unsigned long long>(n) < kFormatStackSize)
        return DupOf(stackBuf, static_cast<size_t>(n));
    size_t size = kFormatStackSize;
    // The size must exceed n to leave room for the terminator. A length of 5000 passes 512, 1024,
    // 2048 and 4096 and settles on 5120.
    do {
        size = NextFormatSize(size);
    } while (size <= static_cast<unsigned long long>(n));
    auto* buf = static_cast<C*>(std::calloc(size, sizeof(C)));
    if (buf == nullptr) return nullptr;
    // The second run has to report the same length as the first; otherwise the buffer was sized
    // for other text and is thrown away.
    if (format(buf, size) != n) {
        std::free(buf);
        return nullptr;
    }
    return buf;
}

template <typename C> bool IsHex(C c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Callers must have checked the digit with IsHex, because whatever is not 0-9 or a-f is computed
// as if it were A-F.
template <typename C> int HexValue(C c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

template <typename C> size_t UrlDecodeOf(C* s)
{
    if (s == nullptr) return 0;
    C* out = s;
    const C* in = s;
    while (*in != 0) {
        // The tests run left to right and stop at the first failure, so a percent sign near the
        // end never causes a read past the terminator. An incomplete escape is copied as it
        // stands.
        if (in[0] == '%' && IsHex(in[1]) && IsHex(in[2])) {
            *out++ = static_cast<C>(HexValue(in[1]) * 16 + HexValue(in[2]));
            in += 3;
        } else {
            *out++ = *in++;
        }
    }
    // Each escape turns three characters into one, so out never overtakes in. "a%20b" becomes "a
    // b" and the result is 2.
    size_t removed = static_cast<size_t>(in - out);
    *out = 0;
    return removed;
}

// ---- str::Parse ----

// The C locale for numbers, whatever the process's locale says about the decimal point.
locale_t CLocale()
{
    // Created on the first call and kept for the life of the process.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
    return loc;
}

// Copies up to max ASCII characters of s into buf (stopping at the first other one).
template <typename C> size_t CopyAscii(const C* s, size_t max, char* buf)
{
    size_t n = 0;
    while (n < max && s[n] != 0 && static_cast<unsigned>(s[n]) < 0x80) {
        buf[n] = static_cast<char>(s[n]);
        ++n;
    }
    // The terminator can land at buf[max], so buf needs room for max + 1 characters.
    buf[n] = 0;
    return n;
}

// Reads a number as strtol (base 10) or strtoul (base 10 or 16) read it where long is 32 bits;
// returns the characters consumed.
size_t ReadInteger(const char* buf, char kind, DWORD& out)
{
    char* end = nullptr;
    errno = 0;
    if (kind == 'd') {
        long long v = strtoll_l(buf, &end, 10, CLocale());
        // The value is read in 64 bits and then clamped, so "3000000000" gives 2147483647 instead
        // of wrapping to a negative number.
        if (v > INT_MAX) v = INT_MAX;
        if (v < INT_MIN) v = INT_MIN;
        out = static_cast<DWORD>(static_cast<int>(v));
    } else {
        // Finds the sign where strtoull will find it, after any leading white space.
        const char* p = buf;
        while (str::IsWs(*p))
            ++p;
        bool negative = *p == '-';
        unsigned long long v = strtoull_l(buf, &end, kind == 'x' ? 16 : 10, CLocale());
        // strtoull negates a signed number in 64 bits, which would make "-5" look huge. Undoing
        // that gives the magnitude 5 for the range check, and negating again below yields
        // 4294967291 in 32 bits.
        unsigned long long magnitude = negative ? 0 - v : v;
        if (errno == ERANGE || magnitude > UINT_MAX)
            out = UINT_MAX;
        else
            out = static_cast<DWORD>(negative ? 0 - magnitude : magnitude);
    }
    return static_cast<size_t>(end - buf);
}

template <typename C> void FreeOut(C** out)
{
    std::free(*out);
    *out = nullptr;
}

// Walks format and text side by side and returns the place in the text after the match, or null at
// the first mismatch. Characters outside a directive must match exactly. The output arguments must
// come in the order of the directives and have their types. Values stored before a mismatch stay
// written, and strings among them still belong to the caller.
template <typename C> const C* ParseV(const C* s, const C* fmt, va_list args)
{
    if (s == nullptr || fmt == nullptr) return nullptr;
    constexpr size_t kMaxWidth = 15;
    constexpr size_t kMaxNumber = 63;
    for (const C* f = fmt; *f != 0;) {
        if (*f != '%') {
            if (*s != *f) return nullptr;
            ++s;
            ++f;
            continue;
        }
        ++f;
        size_t width = 0;
        while (*f >= '0' && *f <= '9') {
            // The width stops growing once it reaches 1000, so a long run of digits cannot
            // overflow it.
            if (width < 1000) width = width * 10 + static_cast<size_t>(*f - '0');
            ++f;
        }
        C d = *f;
        if (d == 0) return nullptr;
        ++f;
        // A width has a meaning for the integer directives alone; with another one the whole parse
        // fails.
        if (width > 0 && d != 'd' && d != 'u' && d != 'x') return nullptr;
        switch (d) {
        case 'd':
        case 'u':
        case 'x': {
            char buf[kMaxNumber + 1];
            size_t consumed;
            DWORD value = 0;
            if (width > 0) {
                // The text must really hold width characters, because s is later moved forward by
                // the full width.
                for (size_t i = 0; i < width; ++i)
                    if (s[i] == 0) return nullptr;
                // A wider field is converted from its first 15 characters but skipped in full.
                size_t used = width < kMaxWidth ? width : kMaxWidth;
                if (CopyAscii(s, used, buf) != used) return nullptr;
                // Every converted character must belong to the number: "%4d" fails on "12ab",
                // while "%2d%2d" reads 12 and 34 from "1234".
                if (ReadInteger(buf, static_cast<char>(d), value) != used) return nullptr;
                consumed = width;
            } else {
                CopyAscii(s, kMaxNumber, buf);
                consumed = ReadInteger(buf, static_cast<char>(d), value);
                if (consumed == 0) return nullptr;
            }
            if (d == 'd')
                *va_arg(args, int*) = static_cast<int>(value);
            else
                *va_arg(args, unsigned int*) = value;
            s += consumed;
            break;
        }
        case 'f': {
            char buf[kMaxNumber + 1];
            CopyAscii(s, kMaxNumber, buf);
            char* end = nullptr;
            double v = strtod_l(buf, &end, CLocale());
            // An unmoved end pointer means there was no number to read, which is a mismatch and
            // not a zero.
            if (end == buf) return nullptr;
            *va_arg(args, float*) = static_cast<float>(v);
            s += end - buf;
            break;
        }
        case 'c':
            if (*s == 0) return nullptr;
            *va_arg(args, C*) = *s++;
            break;
        case 's':
        case 'S': {
            C** out = va_arg(args, C**);
            // %S releases the string already in the variable, so that must be null or a malloc
            // block. %s overwrites the variable without reading it, so it may be uninitialized.
            if (d == 'S') FreeOut(out);
            // f already points past the directive, so *f is the character that ends the string.
            // "%s,%d" on "ab,7" takes "ab"; with nothing after the directive, the rest of the text
            // is taken.
            const C* end = s;
            while (*end != 0 && *end != *f)
                ++end;
            // An end character that never comes, or an empty string, is a mismatch, and the output
            // is then set to null.
            if ((*f != 0 && *end == 0) || end == s) {
                *out = nullptr;
                return nullptr;
            }
            *out = DupOf(s, static_cast<size_t>(end - s));
            // The end character itself is not consumed; the next turn of the loop matches it as
            // part of the format.
            s = end;
            break;
        }
        // Demands a white space character and takes just one, where %_ below accepts a run of any
        // length, including none.
        case ' ':
            if (!str::IsWs(*s)) return nullptr;
            ++s;
            break;
        case '_':
            while (str::IsWs(*s))
                ++s;
            break;
        case '?':
            // The format character after the directive is optional in the text: "%?-%u" accepts
            // both "-5" and "5".
            if (*f != 0) {
                if (*s == *f) ++s;
                ++f;
            }
            break;
        // Demands the end of the text. Without it a match may leave text over, and the returned
        // pointer shows where that begins.
        case '$':
            if (*s != 0) return nullptr;
            break;
        case '%':
            if (*s != '%') return nullptr;
            ++s;
            break;
        default: return nullptr;
        }
    }
    return s;
}

// ---- tracing ----

constexpr GUID kViewerMessageSet = {
    0x1E4B7C90, 0x5D2A, 0x4E61, {0xA3, 0x0F, 0x72, 0xC8, 0x4D, 0x19, 0xB6, 0x2E}};
// These numbers link the calls of EmitTrace to the rows of the format table, so a new message
// needs an entry in both.
enum : USHORT { MSG_LOG_A = 1, MSG_LOG_W = 2 };
const TRACE_MESSAGE_FORMAT kViewerFormats[] = {{MSG_LOG_A, "%s"}, {MSG_LOG_W, "%ws"}};

// The control callback writes these two while logging threads read them, hence the atomics.
std::atomic<ULONG> g_ulViewerFlags{0};
std::atomic<TRACEHANDLE> g_hViewerLogger{0};

ULONG ViewerTraceControl(WMIDPREQUESTCODE nRequestCode, PVOID, ULONG*, PVOID pBuffer)
{
    if (nRequestCode == WMI_ENABLE_EVENTS) {
        // The handle is stored before the flags, and on disabling the flags are cleared before the
        // handle. A thread that sees the flag set while tracing is being enabled therefore finds
        // the logger in place.
        TRACEHANDLE h = GetTraceLoggerHandle(pBuffer);
        g_hViewerLogger.store(h);
        g_ulViewerFlags.store(GetTraceEnableFlags(h));
    } else if (nRequestCode == WMI_DISABLE_EVENTS) {
        g_ulViewerFlags.store(0);
        g_hViewerLogger.store(0);
    }
    return 0;
}

// Registers the provider on the first call only, but reads the flags on every call, so tracing can
// be switched on and off while the program runs.
bool ViewerTraceEnabled()
{
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterTraceMessageFormats(&kViewerMessageSet, kViewerFormats,
                                    sizeof kViewerFormats / sizeof kViewerFormats[0]);
        TRACE_GUID_REGISTRATION reg{&kViewerTraceProvider, nullptr};
        TRACEHANDLE hRegistration = 0;
        RegisterTraceGuidsW(ViewerTraceControl, nullptr, &kViewerTraceProvider, 1, &reg, nullptr,
                            nullptr, &hRegistration);
    });
    return (g_ulViewerFlags.load() & kViewerTraceFlag) != 0;
}

void EmitTrace(USHORT nMessage, const void* pText, size_t cb)
{
    // TraceMessage takes its data as pairs of pointer and byte count and stops at the closing
    // null. The callers include the terminator in cb.
    TraceMessage(g_hViewerLogger.load(), TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID,
                 &kViewerMessageSet, nMessage, pText, cb, nullptr);
}

// Built on first use, so code that logs during static initialization already finds a working lock.
std::mutex& DebugLogLock()
{
    static std::mutex lock;
    return lock;
}
// Guarded by DebugLogLock, created with the first message and never deleted.
Vec<char>* g_debugLog = nullptr;

} // namespace

const GUID kViewerTraceProvider = {
    0x8A3F61D2, 0x47B9, 0x4C0E, {0x9E, 0x54, 0x0B, 0xD1, 0x26, 0x7F, 0xA8, 0x33}};

namespace str {

size_t Len(const char* s)
{
    return LenOf(s);
}
size_t Len(const WCHAR* s)
{
    return LenOf(s);
}
char* Dup(const char* s)
{
    return DupOf(s, LenOf(s));
}
WCHAR* Dup(const WCHAR* s)
{
    return DupOf(s, LenOf(s));
}
char* DupN(const char* s, size_t n)
{
    return DupOf(s, n);
}
// The old string is freed before s is copied, so s must not point into it. A null s leaves null in
// the slot.
void ReplacePtr(WCHAR** slot, const WCHAR* s)
{
    std::free(*slot);
    *slot = Dup(s);
}

// n counts the terminator and must be at least 1, since n - 1 would wrap at zero. "hello" copied
// with n = 4 leaves "hel" and returns 3.
size_t CopyToBuf(WCHAR* buf, size_t n, const WCHAR* s)
{
    size_t len = s != nullptr ? Len(s) : 0;
    size_t copied = len < n - 1 ? len : n - 1;
    if (copied > 0) std::memcpy(buf, s, copied * sizeof(WCHAR));
    buf[copied] = 0;
    return copied;
}

WCHAR* DupN(const WCHAR* s, size_t n)
{
    return DupOf(s, n);
}

namespace {

// ICU's character properties. Most runs of a program never ask for one, so the library is loaded
// with the first question instead of at every start. ICU's header renames each function by the
// library's version; the name the library exports is the renamed one.
#define ZELVANE_ICU_TEXT_OF(x) #x
// The second macro level is needed because # does not expand its argument: here ICU's renaming is
// applied first, and the inner macro then quotes the renamed name.
#define ZELVANE_ICU_NAME(x) ZELVANE_ICU_TEXT_OF(x)

struct IcuProperties {
    decltype(&u_isUWhiteSpace) isWhiteSpace;
    decltype(&u_isalnum) isAlnum;
    decltype(&u_isalpha) isAlpha;
    decltype(&u_tolower) toLower;
};

const IcuProperties& Icu()
{
    // A function-local static is initialized once even if several threads ask at the same time;
    // afterwards the table is only read.
    static const IcuProperties icu = [] {
        IcuProperties p{};
        bool found = true;
        FindLazyImport(LazyLibrary::IcuCommon, &p.isWhiteSpace, ZELVANE_ICU_NAME(u_isUWhiteSpace),
                       &found);
        FindLazyImport(LazyLibrary::IcuCommon, &p.isAlnum, ZELVANE_ICU_NAME(u_isalnum), &found);
        FindLazyImport(LazyLibrary::IcuCommon, &p.isAlpha, ZELVANE_ICU_NAME(u_isalpha), &found);
        FindLazyImport(LazyLibrary::IcuCommon, &p.toLower, ZELVANE_ICU_NAME(u_tolower), &found);
        // What the loader would have said at start had the library been linked.
        if (!found) {
            std::fputs("zelvane: cannot load the ICU common library\n", stderr);
            // The callers use the pointers without checking them, so there is no way to go on with
            // one missing.
            std::abort();
        }
        return p;
    }();
    return icu;
}

constexpr WCHAR kAsciiEnd = 0x80;

bool IsAsciiLetter(WCHAR c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

} // namespace

// ASCII, which most text is, is answered here, as ICU would answer it.
bool IsWs(WCHAR c)
{
    if (c < kAsciiEnd) return c == u' ' || (c >= u'\t' && c <= u'\r');
    return Icu().isWhiteSpace(c) != 0;
}
bool IsAlnum(WCHAR c)
{
    if (c < kAsciiEnd) return IsAsciiLetter(c) || (c >= u'0' && c <= u'9');
    return Icu().isAlnum(c) != 0;
}
bool IsAlpha(WCHAR c)
{
    if (c < kAsciiEnd) return IsAsciiLetter(c);
    return Icu().isAlpha(c) != 0;
}
bool IsWs(char c)
{
    // Bytes from 0x80 up are no white space, whether char is signed or not, so the pieces of a
    // UTF-8 character are left alone.
    return c == ' ' || (c >= '\t' && c <= '\r');
}
WCHAR ToLower(WCHAR c)
{
    // Surrogate halves fold to themselves; every other unit by its simple lower-case mapping.
    if (c < kAsciiEnd) return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c + (u'a' - u'A')) : c;
    UChar32 lower = Icu().toLower(c);
    // A mapping that does not fit into one unit is not used, and the character stays as it is.
    return lower <= 0xFFFF ? static_cast<WCHAR>(lower) : c;
}
char ToLower(char c)
{
    // Only ASCII letters change, so case-blind comparison of char strings treats the bytes of
    // other characters as distinct.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
bool IsDigit(WCHAR c)
{
    return c >= u'0' && c <= u'9';
}
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool Eq(const char* a, const char* b)
{
    return EqOf(a, b, false);
}
bool Eq(const WCHAR* a, const WCHAR* b)
{
    return EqOf(a, b, false);
}
bool EqI(const char* a, const char* b)
{
    return EqOf(a, b, true);
}
bool EqI(const WCHAR* a, const WCHAR* b)
{
    return EqOf(a, b, true);
}
bool EqIgnoringSpaceAndCase(const char* a, const char* b)
{
    return EqIgnoringSpaceAndCaseOf(a, b);
}
bool EqIgnoringSpaceAndCase(const WCHAR* a, const WCHAR* b)
{
    return EqIgnoringSpaceAndCaseOf(a, b);
}
bool StartsWith(const char* text, const char* prefix)
{
    return StartsWithOf(text, prefix, false);
}
bool StartsWith(const WCHAR* text, const WCHAR* prefix)
{
    return StartsWithOf(text, prefix, false);
}
bool StartsWithI(const char* text, const char* prefix)
{
    return StartsWithOf(text, prefix, true);
}
bool StartsWithI(const WCHAR* text, const WCHAR* prefix)
{
    return StartsWithOf(text, prefix, true);
}
bool EndsWith(const char* text, const char* suffix)
{
    return EndsWithOf(text, suffix, false);
}
bool EndsWith(const WCHAR* text, const WCHAR* suffix)
{
    return EndsWithOf(text, suffix, false);
}
bool EndsWithI(const WCHAR* text, const WCHAR* suffix)
{
    return EndsWithOf(text, suffix, true);
}

// Converts in two passes, one to measure and one to write. With a len of -1 the API counts the
// terminator too; with an explicit length it does not, and the spare zeroed byte ends the string.
// A conversion that yields nothing gives null.
char* ToMultiByte(const WCHAR* s, UINT codePage, int len)
{
    if (s == nullptr) return nullptr;
    int n = WideCharToMultiByte(codePage, 0, s, len, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return nullptr;
    auto* out = static_cast<char*>(std::calloc(static_cast<size_t>(n) + 1, 1));
    if (out == nullptr) return nullptr;
    WideCharToMultiByte(codePage, 0, s, len, out, n, nullptr, nullptr);
    return out;
}

// Works in the same two passes as ToMultiByte, with a spare zeroed unit at the end.
WCHAR* ToWide(const char* s, UINT codePage, int len)
{
    if (s == nullptr) return nullptr;
    int n = MultiByteToWideChar(codePage, 0, s, len, nullptr, 0);
    if (n <= 0) return nullptr;
    auto* out = static_cast<WCHAR*>(std::calloc(static_cast<size_t>(n) + 1, sizeof(WCHAR)));
    if (out == nullptr) return nullptr;
    MultiByteToWideChar(codePage, 0, s, len, out, n);
    return out;
}

char* ToUtf8(const WCHAR* s, int len)
{
    return ToMultiByte(s, CP_UTF8, len);
}

char* ToUtf8(const char* s, UINT codePage)
{
    // Text said to be UTF-8 is copied without a check; other code pages go through UTF-16. A null
    // from any step passes through the rest and comes out as null.
    if (codePage == CP_UTF8) return Dup(s);
    WCHAR* wide = ToWide(s, codePage);
    char* utf8 = ToUtf8(wide);
    std::free(wide);
    return utf8;
}

size_t Utf8ToWideBuf(const char* s, size_t len, WCHAR (&buf)[kUtf8ToWideBufSize])
{
    buf[0] = 0;
    if (s == nullptr || len == 0) return 0;
    std::u16string wide = Utf8ToUtf16String(std::string(s, len));
    // Text that is too long is cut to leave one unit for the terminator, and the returned count is
    // that of the units kept.
    size_t n = wide.size() < kUtf8ToWideBufSize - 1 ? wide.size() : kUtf8ToWideBufSize - 1;
    std::memcpy(buf, wide.data(), n * sizeof(WCHAR));
    buf[n] = 0;
    return n;
}

// Steps from sequence to sequence and stops at the first malformed one. Empty text is valid, null
// is not.
bool IsValidUtf8(const char* s, size_t len)
{
    if (s == nullptr) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (len > 0) {
        UTF8_SEQUENCE seq = ReadUTF8Sequence(p, len);
        if (!seq.bValid) return false;
        p += seq.cb;
        len -= seq.cb;
    }
    return true;
}

// Returns s itself when it can stay as it is and a new string otherwise, so the caller must
// compare the two pointers before freeing the result. A len of zero means that s is
// zero-terminated.
char* EnsureUtf8(const char* s, size_t len)
{
    if (s == nullptr) return nullptr;
    if (len == 0) len = std::strlen(s);
    const auto* b = reinterpret_cast<const unsigned char*>(s);
    // Text of one or two bytes is returned without being examined, and a UTF-8 byte order mark is
    // accepted as proof of the encoding and kept.
    if (len <= 2 || (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)) return const_cast<char*>(s);
    if (b[0] == 0xFF && b[1] == 0xFE) {
        // The bytes after the mark are copied out because they may not be aligned for WCHAR. An
        // odd last byte is dropped: 7 bytes give 2 units.
        std::u16string wide((len - 2) / 2, u'\0');
        std::memcpy(wide.data(), s + 2, wide.size() * sizeof(WCHAR));
        return ToUtf8(wide.c_str(), static_cast<int>(wide.size()));
    }
    // Whatever is not well-formed UTF-8 is taken to be in the system's ANSI code page.
    if (IsValidUtf8(s, len)) return const_cast<char*>(s);
    WCHAR* wide = ToWide(s, CP_ACP, static_cast<int>(len));
    char* utf8 = ToUtf8(wide);
    std::free(wide);
    return utf8;
}

// Unlike EnsureUtf8, this never returns its input: the result is a new string without the byte
// order mark, or null. A len of zero again means zero-terminated text.
WCHAR* DecodeWithBom(const char* s, size_t len)
{
    if (s == nullptr) return nullptr;
    if (len == 0) len = std::strlen(s);
    const auto* b = reinterpret_cast<const unsigned char*>(s);
    if (len > 1 && b[0] == 0xFF && b[1] == 0xFE) {
        size_t n = (len - 2) / 2;
        auto* out = static_cast<WCHAR*>(std::calloc(n + 1, sizeof(WCHAR)));
        if (out != nullptr) std::memcpy(out, s + 2, n * sizeof(WCHAR));
        return out;
    }
    if (len > 1 && b[0] == 0xFE && b[1] == 0xFF) {
        size_t n = (len - 2) / 2;
        auto* out = static_cast<WCHAR*>(std::calloc(n + 1, sizeof(WCHAR)));
        if (out == nullptr) return nullptr;
        // Big-endian units are built high byte first, so the bytes 00 41 become "A".
        for (size_t i = 0; i < n; ++i)
            out[i] = static_cast<WCHAR>((b[2 + 2 * i] << 8) | b[3 + 2 * i]);
        return out;
    }
    if (len > 2 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        return ToWide(s + 3, CP_UTF8, static_cast<int>(len - 3));
    // Without a mark, valid UTF-8 is read as such and anything else as the ANSI code page. Plain
    // ASCII passes the first test.
    return ToWide(s, IsValidUtf8(s, len) ? CP_UTF8 : CP_ACP, static_cast<int>(len));
}

char* FormatV(const char* fmt, va_list args)
{
    if (fmt == nullptr) return nullptr;
    return FormatWith<char>([&](char* buf, size_t size) -> long long {
        // FormatWith may call this twice, and a va_list that has been read cannot be read again,
        // so each call uses up a copy.
        va_list copy;
        va_copy(copy, args);
        // vsnprintf returns the full length even when the buffer is too small, and FormatWith
        // picks its heap size from that.
        int n = std::vsnprintf(buf, size, fmt, copy);
        va_end(copy);
        return n;
    });
}

char* Format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char* s = FormatV(fmt, args);
    va_end(args);
    return s;
}

WCHAR* FormatV(const WCHAR* fmt, va_list args)
{
    if (fmt == nullptr) return nullptr;
    return FormatWith<WCHAR>([&](WCHAR* buf, size_t size) -> long long {
        va_list copy;
        va_copy(copy, args);
        long long n = WideFormatLength(buf, size, fmt, copy);
        va_end(copy);
        return n;
    });
}

WCHAR* Format(const WCHAR* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    WCHAR* s = FormatV(fmt, args);
    va_end(args);
    return s;
}

namespace {
// A locale separator of at most 3 characters, or the fallback.
void ReadSeparator(LCTYPE type, WCHAR (&sep)[4], const WCHAR* fallback)
{
    // A result of zero means the call failed, and the fallback is copied in, cut to the three
    // characters that fit.
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, type, sep, 4) == 0) {
        size_t i = 0;
        for (; fallback[i] != 0 && i < 3; ++i)
            sep[i] = fallback[i];
        sep[i] = 0;
    }
}
} // namespace

WCHAR* FormatNumWithThousandSep(ULONGLONG n)
{
    WCHAR sep[4];
    ReadSeparator(LOCALE_STHOUSAND, sep, u",");
    char digits[32];
    int len = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(n));
    Vec<WCHAR> out;
    for (int i = 0; i < len; ++i) {
        out.Append(static_cast<WCHAR>(digits[i]));
        // The count of digits still to come decides where a separator goes: in 1234567 six follow
        // the 1 and three follow the 4, giving "1,234,567" with a comma.
        int following = len - i - 1;
        if (following > 0 && following % 3 == 0) out.Append(sep, static_cast<size_t>(-1));
    }
    return out.TakeData();
}

WCHAR* FormatFloatWithThousandSep(double x)
{
    // Counts in hundredths, rounding halves up, so x must not be negative. 1234.5 becomes 123450,
    // which splits into 1234 and 50.
    auto n = static_cast<ULONGLONG>(x * 100 + 0.5);
    WCHAR* intPart = FormatNumWithThousandSep(n / 100);
    if (intPart == nullptr) return nullptr;
    WCHAR sep[4];
    ReadSeparator(LOCALE_SDECIMAL, sep, u".");
    // The two-digit field keeps the leading zero, so 5 hundredths print as "05" and not as "5".
    WCHAR* s = Format(u"%s%s%02d", intPart, sep, static_cast<int>(n % 100));
    std::free(intPart);
    size_t len = Len(s);
    // At most one zero is removed, so a decimal always remains: "2.00" becomes "2.0" and
    // "1,234.50" becomes "1,234.5".
    if (len > 0 && s[len - 1] == u'0') s[len - 1] = 0;
    return s;
}

WCHAR* FormatRomanNumeral(int n)
{
    // The rows must stay in falling order with the subtractive pairs among them, since the loop
    // takes the largest value that fits. 1994 gives M, CM, XC and IV.
    static const struct {
        int value;
        const WCHAR* text;
    } kRoman[] = {{1000, u"M"}, {900, u"CM"}, {500, u"D"}, {400, u"CD"}, {100, u"C"},
                  {90, u"XC"},  {50, u"L"},   {40, u"XL"}, {10, u"X"},   {9, u"IX"},
                  {5, u"V"},    {4, u"IV"},   {1, u"I"}};
    // Roman numerals have no zero or negative numbers. There is no upper limit; 4000 comes out as
    // "MMMM".
    if (n < 1) return nullptr;
    Vec<WCHAR> out;
    for (const auto& row : kRoman) {
        while (n >= row.value) {
            out.Append(row.text, static_cast<size_t>(-1));
            n -= row.value;
        }
    }
    return out.TakeData();
}

size_t TrimWhitespace(WCHAR* s)
{
    if (s == nullptr) return 0;
    size_t len = Len(s);
    size_t start = 0;
    while (start < len && IsWs(s[start]))
        ++start;
    size_t end = len;
    while (end > start && IsWs(s[end - 1]))
        --end;
    // Source and target overlap when leading white space is removed, which memmove allows and
    // memcpy does not.
    std::memmove(s, s + start, (end - start) * sizeof(WCHAR));
    s[end - start] = 0;
    return len - (end - start);
}

// Trims both ends and turns each inner run of white space into one space, in place. "  a b "
// becomes "a b" and the result is 3, the number of characters removed.
size_t NormalizeWhitespace(WCHAR* s)
{
    if (s == nullptr) return 0;
    WCHAR* out = s;
    const WCHAR* in = s;
    bool pendingBlank = false;
    while (IsWs(*in))
        ++in;
    for (; *in != 0; ++in) {
        if (IsWs(*in)) {
            // The blank is only noted here and written when another character follows, so a run at
            // the end leaves nothing behind.
            pendingBlank = true;
            continue;
        }
        if (pendingBlank) *out++ = u' ';
        pendingBlank = false;
        *out++ = *in;
    }
    size_t removed = static_cast<size_t>(in - out);
    *out = 0;
    return removed;
}

// Works on the range from start up to end, which needs no terminator, and returns the new length,
// not the number removed. Breaks at either end vanish and each inner run becomes one "\n", so
// "\r\na\r\n\r\nb\n" becomes "a\nb" with length 3.
size_t NormalizeNewlines(char* start, char* end)
{
    if (start == nullptr || end < start) return 0;
    auto isBreak = [](char c) { return c == '\r' || c == '\n'; };
    char* out = start;
    const char* in = start;
    while (in < end && isBreak(*in))
        ++in;
    while (in < end) {
        if (isBreak(*in)) {
            while (in < end && isBreak(*in))
                ++in;
            if (in < end) *out++ = '\n';
        } else {
            *out++ = *in++;
        }
    }
    // The terminator is written only if the text has shrunk, because end itself lies outside the
    // range.
    if (out < end) *out = 0;
    return static_cast<size_t>(out - start);
}

size_t UrlDecodeInPlace(char* s)
{
    return UrlDecodeOf(s);
}
// Escapes stand for bytes, and in a URL those bytes are UTF-8: a run of escapes that spells a
// character is that one character. A byte that starts no well-formed sequence (a name escaped in
// some other code page) stays one unit of its own value, as it always was.
size_t UrlDecodeInPlace(WCHAR* s)
{
    if (s == nullptr) return 0;
    auto escapedByte = [](const WCHAR* p) -> int {
        return p[0] == '%' && IsHex(p[1]) && IsHex(p[2]) ? HexValue(p[1]) * 16 + HexValue(p[2])
                                                         : -1;
    };
    WCHAR* out = s;
    const WCHAR* in = s;
    while (*in != 0) {
        const int lead = escapedByte(in);
        // Plain characters, and percent signs that begin no full escape, are copied unchanged.
        if (lead < 0) {
            *out++ = *in++;
            continue;
        }
        // The lead byte's sequence length and the range of its first continuation byte, which
        // rules out overlong forms, surrogates and values past U+10FFFF.
        int more = 0, low = 0x80, high = 0xBF;
        char32_t cp = static_cast<char32_t>(lead);
        // Lead bytes that fit none of the three ranges keep more at 0 and are written as their own
        // value, as ASCII bytes are: "%41" gives "A".
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1, cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2, cp = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3, cp = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        int taken = 0;
        for (; taken < more; ++taken) {
            // A missing escape yields -1, which is below low and so ends the sequence like a wrong
            // byte does.
            const int b = escapedByte(in + 3 * (taken + 1));
            if (b < low || b > high) break;
            // Each continuation byte adds six bits: for "%C3%A9" cp goes from 3 to 3 * 64 + 41 =
            // 233, the letter é.
            cp = (cp << 6) | static_cast<char32_t>(b & 0x3F);
            low = 0x80, high = 0xBF;
        }
        // Only the lead byte is used up here. The escapes after it are examined afresh, so
        // "%E9%41" gives é and then "A".
        if (taken < more) {
            *out++ = static_cast<WCHAR>(lead);
            in += 3;
            continue;
        }
        // At least three units read for each one written: the text never grows.
        if (cp >= 0x10000) {
            *out++ = static_cast<WCHAR>(0xD800 + ((cp - 0x10000) >> 10));
            *out++ = static_cast<WCHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            *out++ = static_cast<WCHAR>(cp);
        }
        in += 3 * (more + 1);
    }
    size_t removed = static_cast<size_t>(in - out);
    *out = 0;
    return removed;
}

WCHAR* Replace(const WCHAR* s, const WCHAR* what, const WCHAR* with)
{
    if (s == nullptr || what == nullptr || with == nullptr) return nullptr;
    size_t whatLen = Len(what);
    // An empty search string would match everywhere without moving p, and the loop below would not
    // end.
    if (whatLen == 0) return Dup(s);
    Vec<WCHAR> out;
    for (const WCHAR* p = s; *p != 0;) {
        // The search runs over the source only, so inserted text is not searched again: replacing
        // "aa" by "b" in "aaa" gives "ba".
        if (StartsWithOf(p, what, false)) {
            out.Append(with, Len(with));
            p += whatLen;
        } else {
            out.Append(*p++);
        }
    }
    return out.TakeData();
}

// Orders names as a reader would: runs of digits by their value, letters without regard to case
// and after other characters, so "page2" comes before "page10". The sign of the result is what
// counts, not its size.
int CompareNatural(const WCHAR* a, const WCHAR* b)
{
    const WCHAR* const a0 = a;
    const WCHAR* const b0 = b;
    bool skip = true;
    for (;;) {
        // White space is skipped at the start, when either string has ended, or where both have
        // some, so the length of a gap does not matter in this pass.
        if (skip || *a == 0 || *b == 0 || (IsWs(*a) && IsWs(*b))) {
            while (IsWs(*a))
                ++a;
            while (IsWs(*b))
                ++b;
        }
        skip = false;
        if (*a == 0 && *b == 0) break;
        if (IsDigit(*a) && IsDigit(*b)) {
            // Leading zeros carry no value, so "007" and "7" tie here and are left to the last
            // loop.
            while (*a == u'0')
                ++a;
            while (*b == u'0')
                ++b;
            const WCHAR* ea = a;
            const WCHAR* eb = b;
            while (IsDigit(*ea))
                ++ea;
            while (IsDigit(*eb))
                ++eb;
            // With the zeros gone, the longer run is the larger number. Nothing is converted, so
            // numbers of any length compare without overflow.
            if (ea - a != eb - b) return ea - a < eb - b ? -1 : 1;
            for (; a < ea; ++a, ++b)
                if (*a != *b) return *a < *b ? -1 : 1;
            continue;
        }
        // A string that has ended takes part with its terminator, which is no letter and has the
        // lowest value, so the shorter string comes first.
        bool alphaA = IsAlpha(*a);
        bool alphaB = IsAlpha(*b);
        int diff;
        if (alphaA && alphaB)
            diff = static_cast<int>(ToLower(*a)) - static_cast<int>(ToLower(*b));
        else if (alphaA)
            diff = 1;
        else if (alphaB)
            diff = -1;
        else
            diff = static_cast<int>(*a) - static_cast<int>(*b);
        if (diff != 0) return diff;
        ++a;
        ++b;
    }
    // Strings that tie under the rules above, such as "07" and "7" or "A" and "a", are ordered by
    // their first differing unit. Zero is therefore returned only for identical strings.
    for (a = a0, b = b0; *a != 0 || *b != 0; ++a, ++b)
        if (*a != *b) return *a < *b ? -1 : 1;
    return 0;
}

const char* Parse(const char* text, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const char* end = ParseV(text, fmt, args);
    va_end(args);
    return end;
}

const char* Parse(const char* text, size_t len, const char* fmt, ...)
{
    // The largest size_t is refused because len + 1 would wrap to zero.
    if (text == nullptr || len == static_cast<size_t>(-1)) return nullptr;
    constexpr size_t kStackText = 128;
    char stackBuf[kStackText];
    // ParseV needs a terminator, which a piece of a longer text lacks, so it works on a copy. Up
    // to 127 characters fit on the stack.
    char* buf = len < kStackText ? stackBuf : static_cast<char*>(std::malloc(len + 1));
    if (buf == nullptr) return nullptr;
    std::memcpy(buf, text, len);
    buf[len] = 0;
    va_list args;
    va_start(args, fmt);
    const char* end = ParseV<char>(buf, fmt, args);
    va_end(args);
    // The end pointer refers to the copy, so its offset is carried over to the caller's text
    // before the copy is released.
    const char* result = end != nullptr ? text + (end - buf) : nullptr;
    if (buf != stackBuf) std::free(buf);
    return result;
}

const WCHAR* Parse(const WCHAR* text, const WCHAR* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const WCHAR* end = ParseV(text, fmt, args);
    va_end(args);
    return end;
}

} // namespace str

namespace url {

WCHAR* StripAndDecode(const WCHAR* url)
{
    if (url == nullptr) return nullptr;
    size_t n = 0;
    // The cut comes before decoding, so an escaped "#" or "?" stays part of the path:
    // "a%23b.htm#top" gives "a#b.htm".
    while (url[n] != 0 && url[n] != u'#' && url[n] != u'?')
        ++n;
    WCHAR* s = str::DupN(url, n);
    str::UrlDecodeInPlace(s);
    return s;
}

WCHAR* GetFileName(const WCHAR* url)
{
    if (url == nullptr) return nullptr;
    size_t n = 0;
    // Query and fragment go first, so slashes inside them are not taken for separators:
    // "a/b.pdf?x=c/d" gives "b.pdf".
    while (url[n] != 0 && url[n] != u'#' && url[n] != u'?')
        ++n;
    std::u16string path(url, n);
    for (char16_t& c : path)
        if (c == u'/') c = u'\\';
    std::u16string name(PathFileNamePart(path.c_str()));
    if (name.find(u'%') != std::u16string::npos) {
        // Decoding is done on UTF-8 bytes, so that several escapes can form one character.
        std::string utf8 = Utf16ToUtf8String(name);
        str::UrlDecodeInPlace(utf8.data());
        // The decode shortens the text but not the size of utf8, so it is read back up to its
        // terminator.
        name = Utf8ToUtf16String(utf8.c_str());
        // An escaped separator names no folder: the name is what follows the last one.
        name = std::u16string(PathFileNamePart(name.c_str()));
    }
    // A URL that ends in a separator has no file name, and null says so.
    return name.empty() ? nullptr : str::Dup(name.c_str());
}

} // namespace url

template <> void Vec<char>::AppendFmt(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char* s = str::FormatV(fmt, args);
    va_end(args);
    // A failed or empty format leaves the contents as they were.
    if (s != nullptr && *s != 0) Append(s, std::strlen(s));
    std::free(s);
}

template <> void Vec<WCHAR>::AppendFmt(const WCHAR* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    WCHAR* s = str::FormatV(fmt, args);
    va_end(args);
    if (s != nullptr && *s != 0) Append(s, str::Len(s));
    std::free(s);
}

void TraceLogF(const char* fmt, ...)
{
    // The test comes before any formatting, so a trace call costs little while tracing is off.
    if (fmt == nullptr || !ViewerTraceEnabled()) return;
    char buf[512];
    va_list args;
    va_start(args, fmt);
    // A longer message is cut to 511 characters; tracing allocates no memory for its text.
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    EmitTrace(MSG_LOG_A, buf, std::strlen(buf) + 1);
}

void TraceLogF(const WCHAR* fmt, ...)
{
    if (fmt == nullptr || !ViewerTraceEnabled()) return;
    WCHAR buf[256];
    va_list args;
    va_start(args, fmt);
    str::WideFormatLength(buf, sizeof buf / sizeof buf[0], fmt, args);
    va_end(args);
    // The size is in bytes, so the units, with the terminator, are multiplied by the size of
    // WCHAR.
    EmitTrace(MSG_LOG_W, buf, (str::Len(buf) + 1) * sizeof(WCHAR));
}

void DebugLogF(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char* s = str::FormatV(fmt, args);
    va_end(args);
    // Formatting is finished before the lock is taken, so other threads wait only for the append.
    // A message that could not be formatted still leaves an empty line.
    std::lock_guard<std::mutex> guard(DebugLogLock());
    constexpr size_t kDebugLogHint = 4096;
    if (g_debugLog == nullptr) g_debugLog = new Vec<char>(kDebugLogHint);
    if (s != nullptr) g_debugLog->Append(s, std::strlen(s));
    g_debugLog->Append("\r\n", 2);
    std::free(s);
}

bool DebugLogHoldForCrash(const char** text, size_t* length)
{
    // Tries the lock instead of waiting, since after a crash its holder may never run again. On
    // success the lock stays held, so the lent text cannot move or grow; later calls that need the
    // log will block.
    if (!DebugLogLock().try_lock()) return false;
    if (g_debugLog == nullptr) {
        DebugLogLock().unlock();
        return false;
    }
    *text = g_debugLog->LendData();
    *length = g_debugLog->Size();
    return true;
}

char* DebugLogCopy()
{
    std::lock_guard<std::mutex> guard(DebugLogLock());
    // The copy belongs to the caller; null means that nothing has been logged yet or memory ran
    // out.
    return g_debugLog != nullptr ? str::Dup(g_debugLog->LendData()) : nullptr;
}

WStrList::~WStrList()
{
    FreeAll();
}

// The list owns its strings and releases them with free, so each one added must come from malloc
// or be null.
void WStrList::FreeAll()
{
    for (size_t i = 0; i < count; ++i)
        std::free(items[i]);
    Clear();
}

// Adds the pieces after the entries already present and returns how many were added. With
// collapse, empty pieces are dropped: "a,,b" gives two pieces, without it three.
size_t WStrList::Split(const WCHAR* text, const WCHAR* separator, bool collapse)
{
    // An empty separator would match everywhere without moving forward, so it adds nothing.
    if (text == nullptr || separator == nullptr || *separator == 0) return 0;
    size_t before = count;
    size_t sepLen = str::Len(separator);
    const WCHAR* start = text;
    for (const WCHAR* p = text; *p != 0;) {
        if (!str::StartsWith(p, separator)) {
            ++p;
            continue;
        }
        if (!collapse || p > start) Append(str::DupN(start, static_cast<size_t>(p - start)));
        p += sepLen;
        start = p;
    }
    // The rest after the last separator is a piece too. Without collapse it is kept even when
    // empty, so "a," gives "a" and "".
    if (!collapse || *start != 0) Append(str::Dup(start));
    return count - before;
}

WCHAR* WStrList::Join(const WCHAR* separator) const
{
    constexpr size_t kJoinHint = 256;
    Vec<WCHAR> out(kJoinHint);
    size_t sepLen = str::Len(separator);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0 && sepLen > 0) out.Append(separator, sepLen);
        // A null entry adds no text but keeps its separator: "a", null and "b" joined by "," give
        // "a,,b".
        if (items[i] != nullptr) out.Append(items[i], str::Len(items[i]));
    }
    return out.TakeData();
}
