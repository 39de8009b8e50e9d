// The wide printf: the C library has none for UTF-16, so conversions are read here and the
// numbers are handed to snprintf one at a time.
#include "pdf/base/StrUtil.h"
#include "platform/core/StringConv.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Collects output up to the buffer's size and remembers whether anything was cut.
class WideSink {
public:
    WideSink(WCHAR* buf, size_t cch) : m_buf(buf), m_cap(cch) {}
    void Put(WCHAR c)
    {
        // The last cell is kept for the terminator: with a size of 4, cells 0 to 2 take characters
        // and later ones are only counted.
        if (m_len + 1 < m_cap) m_buf[m_len] = c;
        ++m_len;
    }
    void PutRepeated(WCHAR c, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            Put(c);
    }
    void Finish()
    {
        // The zero goes behind the last stored character, or into the last cell when output was
        // cut. With a size of 0 nothing is written, so the buffer may then be null.
        if (m_cap > 0) m_buf[m_len < m_cap ? m_len : m_cap - 1] = 0;
    }
    // The length of the whole output, also of the part that did not fit.
    size_t Length() const { return m_len; }

private:
    WCHAR* m_buf;
    size_t m_cap;
    size_t m_len = 0;
};

enum class Size { Default, Char, Short, Long32, Long64, SizeT, Wide, LongDouble };

// Width and precision are -1 when absent, which differs from 0: a precision of 0 prints an empty
// string. Left alignment is kept twice, in flags for snprintf and in leftAlign for the text padded
// here.
struct Spec {
    std::string flags;
    int width = -1;
    int precision = -1;
    Size size = Size::Default;
    bool leftAlign = false;
};

// Pads a piece of text to the width (blanks; left or right aligned).
void PutPadded(WideSink& sink, const Spec& spec, const WCHAR* text, size_t n)
{
    // Width 5 with 3 characters gives 2 blanks; longer text is not cut.
    size_t pad = spec.width > 0 && static_cast<size_t>(spec.width) > n ? spec.width - n : 0;
    if (!spec.leftAlign) sink.PutRepeated(u' ', pad);
    for (size_t i = 0; i < n; ++i)
        sink.Put(text[i]);
    if (spec.leftAlign) sink.PutRepeated(u' ', pad);
}

void PutWideString(WideSink& sink, const Spec& spec, const WCHAR* s)
{
    if (s == nullptr) s = u"(null)";
    // The precision limits the length, so "%.3s" puts "abc" for "abcdef".
    size_t n = 0;
    while (s[n] != 0 && (spec.precision < 0 || n < static_cast<size_t>(spec.precision)))
        ++n;
    PutPadded(sink, spec, s, n);
}

void PutNarrowString(WideSink& sink, const Spec& spec, const char* s)
{
    if (s == nullptr) s = "(null)";
    // Converting first makes width and precision count UTF-16 units, as for wide strings, and not
    // UTF-8 bytes.
    std::u16string wide = Utf8ToUtf16String(s);
    PutWideString(sink, spec, wide.c_str());
}

// Moves p past the digits it reads. Without a digit, or above INT32_MAX, it returns false and
// leaves out unchanged; testing after each digit keeps v from overflowing however long the number
// is.
bool ReadNumber(const WCHAR*& p, int& out)
{
    if (*p < u'0' || *p > u'9') return false;
    long long v = 0;
    while (*p >= u'0' && *p <= u'9') {
        v = v * 10 + (*p++ - u'0');
        if (v > INT32_MAX) return false;
    }
    out = static_cast<int>(v);
    return true;
}

// The narrow conversion that prints one number as the C library does.
std::string NarrowSpec(const Spec& spec, const char* length, char conv)
{
    // A left-aligned width 6 with precision 2, length "ll" and conversion 'd' becomes "%-6.2lld".
    std::string f = "%" + spec.flags;
    if (spec.width >= 0) f += std::to_string(spec.width);
    if (spec.precision >= 0) f += "." + std::to_string(spec.precision);
    return f + length + conv;
}

template <typename V> void PutNumber(WideSink& sink, const std::string& fmt, V value)
{
    // snprintf returns the full length without the terminator, so 128 or more means small was too
    // short and the number is printed again into n + 1 characters, as for "%200d".
    char small[128];
    int n = std::snprintf(small, sizeof small, fmt.c_str(), value);
    if (n < 0) return;
    std::string big;
    const char* text = small;
    if (static_cast<size_t>(n) >= sizeof small) {
        big.resize(static_cast<size_t>(n) + 1);
        std::snprintf(big.data(), big.size(), fmt.c_str(), value);
        text = big.c_str();
    }
    for (int i = 0; i < n; ++i)
        sink.Put(static_cast<unsigned char>(text[i]));
}

} // namespace

namespace str {

// Arguments are taken in the order of the conversions. The result is the length of the whole
// output, which may exceed the buffer, or -1 for a null format or a refused conversion. The
// argument list is used up, so measuring first and formatting afterwards needs a va_copy.
long long WideFormatLength(WCHAR* buf, size_t cchBuf, const WCHAR* fmt, va_list args)
{
    if (fmt == nullptr) return -1;
    WideSink sink(buf, cchBuf);
    for (const WCHAR* p = fmt; *p != 0;) {
        if (*p != u'%') {
            sink.Put(*p++);
            continue;
        }
        ++p;
        if (*p == u'%') {
            sink.Put(u'%');
            ++p;
            continue;
        }
        Spec spec;
        // Zero is taken as a flag here, so "%08x" gives flag '0' and width 8.
        for (;; ++p) {
            if (*p == u'-') {
                spec.leftAlign = true;
            } else if (*p != u'+' && *p != u' ' && *p != u'#' && *p != u'0') {
                break;
            }
            spec.flags += static_cast<char>(*p);
        }
        if (*p == u'*') {
            ++p;
            spec.width = va_arg(args, int);
            // A negative width argument means left alignment at its magnitude: -6 becomes '-' and
            // 6. INT32_MIN has no positive counterpart, so INT32_MAX takes its place.
            if (spec.width < 0) {
                spec.leftAlign = true;
                spec.flags += '-';
                spec.width = spec.width == INT32_MIN ? INT32_MAX : -spec.width;
            }
        } else if (*p >= u'0' && *p <= u'9' && !ReadNumber(p, spec.width)) {
            sink.Finish();
            return -1;
        }
        if (*p == u'.') {
            ++p;
            // A dot with no number means precision 0, while a negative argument counts as no
            // precision at all.
            spec.precision = 0;
            if (*p == u'*') {
                ++p;
                spec.precision = va_arg(args, int);
                if (spec.precision < 0) spec.precision = -1;
            } else if (*p >= u'0' && *p <= u'9' && !ReadNumber(p, spec.precision)) {
                sink.Finish();
                return -1;
            }
        }
        // Windows sizes: "l" is 32-bit, as LONG and DWORD are; "ll" and "I64" are 64-bit.
        if (p[0] == u'h' && p[1] == u'h') {
            // Longer prefixes are tested before the shorter ones they begin with, or "hh" would be
            // read as "h" with a conversion 'h'. Each && stops at the terminator, so nothing
            // behind the end is read.
            spec.size = Size::Char, p += 2;
        } else if (p[0] == u'h') {
            spec.size = Size::Short, ++p;
        } else if (p[0] == u'l' && p[1] == u'l') {
            spec.size = Size::Long64, p += 2;
        } else if (p[0] == u'l') {
            spec.size = Size::Long32, ++p;
        } else if (p[0] == u'w') {
            spec.size = Size::Wide, ++p;
        } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            spec.size = Size::Long64, p += 3;
        } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
            spec.size = Size::Long32, p += 3;
        } else if (p[0] == u'I' || p[0] == u'z' || p[0] == u'j' || p[0] == u't') {
            spec.size = Size::SizeT, ++p;
        } else if (p[0] == u'L') {
            spec.size = Size::LongDouble, ++p;
        }
        WCHAR conv = *p;
        // A format that ends inside a conversion ends the output there and is no error: "ab%5"
        // yields "ab" and 2.
        if (conv == 0) break;
        ++p;
        // "%s" takes wide text unless h or hh is given; "%S" takes narrow text unless l or w is
        // given.
        bool narrowText = spec.size == Size::Short || spec.size == Size::Char;
        bool wideText = spec.size == Size::Long32 || spec.size == Size::Wide;
        switch (conv) {
        case u's':
            if (narrowText)
                PutNarrowString(sink, spec, va_arg(args, const char*));
            else
                PutWideString(sink, spec, va_arg(args, const WCHAR*));
            break;
        case u'S':
            if (wideText)
                PutWideString(sink, spec, va_arg(args, const WCHAR*));
            else
                PutNarrowString(sink, spec, va_arg(args, const char*));
            break;
        case u'c':
        case u'C': {
            int v = va_arg(args, int);
            bool narrow = conv == u'c' ? narrowText : !wideText;
            WCHAR c =
                narrow ? static_cast<WCHAR>(static_cast<unsigned char>(v)) : static_cast<WCHAR>(v);
            PutPadded(sink, spec, &c, 1);
            break;
        }
        case u'd':
        case u'i':
        case u'u':
        case u'o':
        case u'x':
        case u'X': {
            char c = static_cast<char>(conv);
            bool isSigned = conv == u'd' || conv == u'i';
            if (spec.size == Size::Long64 || spec.size == Size::SizeT) {
                if (isSigned)
                    PutNumber(sink, NarrowSpec(spec, "ll", c), va_arg(args, long long));
                else
                    PutNumber(sink, NarrowSpec(spec, "ll", c), va_arg(args, unsigned long long));
            } else {
                // The argument is still fetched as an int; the length makes snprintf narrow it, so
                // 300 with "%hhu" prints 44.
                const char* length = spec.size == Size::Char    ? "hh"
                                     : spec.size == Size::Short ? "h"
                                                                : "";
                if (isSigned)
                    PutNumber(sink, NarrowSpec(spec, length, c), va_arg(args, int));
                else
                    PutNumber(sink, NarrowSpec(spec, length, c), va_arg(args, unsigned int));
            }
            break;
        }
        case u'f':
        case u'F':
        case u'e':
        case u'E':
        case u'g':
        case u'G':
        case u'a':
        case u'A':
            if (spec.size == Size::LongDouble)
                PutNumber(sink, NarrowSpec(spec, "L", static_cast<char>(conv)),
                          va_arg(args, long double));
            else
                PutNumber(sink, NarrowSpec(spec, "", static_cast<char>(conv)),
                          va_arg(args, double));
            break;
        case u'p': PutNumber(sink, NarrowSpec(spec, "", 'p'), va_arg(args, void*)); break;
        default:
            // "%n" and unknown conversions: refused rather than guessed at.
            sink.Finish();
            return -1;
        }
    }
    sink.Finish();
    return static_cast<long long>(sink.Length());
}

// Stricter than WideFormatLength: output that does not fit with its terminator gives -1, though
// the buffer then holds the cut, terminated text. A buffer of 8 takes 7 characters; a length of 8
// already fails.
int WideVsnprintf(WCHAR* buf, size_t cchBuf, const WCHAR* fmt, va_list args)
{
    if (buf == nullptr || cchBuf == 0) return -1;
    long long n = WideFormatLength(buf, cchBuf, fmt, args);
    if (n < 0 || static_cast<unsigned long long>(n) >= cchBuf || n > INT32_MAX) return -1;
    return static_cast<int>(n);
}

} // namespace str
