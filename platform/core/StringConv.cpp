#include "platform/core/StringConv.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Appends units to an optional bounded output, always counting what is needed.
template <typename Unit> class BoundedSink {
public:
    BoundedSink(Unit* out, size_t cap) : m_out(out), m_cap(cap) {}
    void Put(Unit c)
    {
        if (m_out != nullptr && m_count < m_cap) m_out[m_count] = c;
        ++m_count;
    }
    size_t Count() const { return m_count; }

private:
    Unit* m_out;
    size_t m_cap;
    size_t m_count = 0;
};
using WideSink = BoundedSink<char16_t>;
using NarrowSink = BoundedSink<char>;

void PutCodePoint(WideSink& sink, char32_t cp)
{
    if (cp < 0x10000) {
        sink.Put(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        sink.Put(static_cast<char16_t>(0xD800 + (cp >> 10)));
        sink.Put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Decodes UTF-8; each maximal subpart of an ill-formed sequence gives one U+FFFD, as the
// Unicode standard recommends. Returns false on the first ill-formed sequence when strict.
bool DecodeUtf8(const unsigned char* s, size_t n, WideSink& sink, bool strict)
{
    size_t i = 0;
    while (i < n) {
        UTF8_SEQUENCE seq = ReadUTF8Sequence(s + i, n - i);
        if (!seq.bValid) {
            if (strict) return false;
            sink.Put(kReplacement);
        } else {
            PutCodePoint(sink, seq.cp);
        }
        i += seq.cb;
    }
    return true;
}

bool EncodeUtf8(const char16_t* s, size_t n, NarrowSink& sink, bool strict)
{
    for (size_t i = 0; i < n; ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (strict) return false;
            cp = kReplacement;
        }
        if (cp < 0x80) {
            sink.Put(static_cast<char>(cp));
        } else if (cp < 0x800) {
            sink.Put(static_cast<char>(0xC0 | (cp >> 6)));
            sink.Put(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            sink.Put(static_cast<char>(0xE0 | (cp >> 12)));
            sink.Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            sink.Put(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            sink.Put(static_cast<char>(0xF0 | (cp >> 18)));
            sink.Put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            sink.Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            sink.Put(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

// One iconv descriptor per thread and direction: iconv state is not shareable.
class Iconv {
public:
    Iconv(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Iconv()
    {
        if (Valid()) iconv_close(m_cd);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool Valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const
    {
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr); // reset shift state
        return m_cd;
    }

private:
    iconv_t m_cd;
};

// Windows code pages that iconv knows under another name than "CP<n>": the ones the text
// code-page detector reports.
std::string IconvCodePageName(UINT codePage)
{
    static const std::map<UINT, const char*> kNames = {
        {20127, "ASCII"},      {20866, "KOI8-R"},     {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"},
        {28595, "ISO-8859-5"}, {28597, "ISO-8859-7"}, {51932, "EUC-JP"},
    };
    auto it = kNames.find(codePage);
    return it != kNames.end() ? it->second : "CP" + std::to_string(codePage);
}

// The descriptor of one direction for a Windows code page that iconv knows; one set per
// thread, opened on first use. Null when iconv has no such code page.
Iconv* CodePageIconv(UINT codePage, bool toWide)
{
    thread_local std::map<std::pair<UINT, bool>, std::unique_ptr<Iconv>> descriptors;
    std::unique_ptr<Iconv>& cd = descriptors[{codePage, toWide}];
    if (cd == nullptr) {
        std::string name = IconvCodePageName(codePage);
        cd = toWide ? std::make_unique<Iconv>("UTF-16LE", name.c_str())
                    : std::make_unique<Iconv>(name.c_str(), "UTF-16LE");
    }
    return cd->Valid() ? cd.get() : nullptr;
}

bool DecodeCodePage(Iconv& cd, const char* s, size_t n, WideSink& sink, bool strict)
{
    iconv_t h = cd.Get();
    char* in = const_cast<char*>(s);
    size_t inLeft = n;
    while (inLeft > 0) {
        char16_t buf[256];
        char* out = reinterpret_cast<char*>(buf);
        size_t outLeft = sizeof buf;
        size_t r = iconv(h, &in, &inLeft, &out, &outLeft);
        int err = errno;
        size_t produced = (sizeof buf - outLeft) / sizeof(char16_t);
        for (size_t k = 0; k < produced; ++k)
            sink.Put(buf[k]);
        if (r != static_cast<size_t>(-1)) break;
        if (err == E2BIG) continue;
        // EILSEQ or EINVAL (an incomplete trailing sequence): one replacement per bad byte.
        if (strict) return false;
        sink.Put(kReplacement);
        ++in;
        --inLeft;
    }
    return true;
}

bool EncodeCodePage(Iconv& cd, const char16_t* s, size_t n, NarrowSink& sink, char defaultChar,
                    bool& usedDefault)
{
    iconv_t h = cd.Get();
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(s));
    size_t inLeft = n * sizeof(char16_t);
    while (inLeft > 0) {
        char buf[512];
        char* out = buf;
        size_t outLeft = sizeof buf;
        size_t r = iconv(h, &in, &inLeft, &out, &outLeft);
        int err = errno;
        for (char* p = buf; p < out; ++p)
            sink.Put(*p);
        if (r != static_cast<size_t>(-1)) break;
        if (err == E2BIG) continue;
        usedDefault = true;
        sink.Put(defaultChar);
        // Skip one unit, or a whole surrogate pair; an unpaired high surrogate is one unit, so
        // the character after it is kept.
        char16_t u[2] = {0, 0};
        std::memcpy(u, in, inLeft >= 4 ? 4 : 2);
        bool pair = u[0] >= 0xD800 && u[0] <= 0xDBFF && u[1] >= 0xDC00 && u[1] <= 0xDFFF;
        size_t skip = pair ? 4 : 2;
        skip = skip > inLeft ? inLeft : skip;
        in += skip;
        inLeft -= skip;
    }
    return true;
}

UINT ResolveCodePage(UINT cp)
{
    return (cp == CP_ACP || cp == CP_OEMCP) ? GetACP() : cp;
}

} // namespace

UTF8_SEQUENCE ReadUTF8Sequence(const unsigned char* s, size_t n)
{
    unsigned char b = s[0];
    if (b < 0x80) return {1, b, true};
    size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF; // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return {1, 0, false};
    }
    size_t j = 1;
    for (; j <= need && j < n; ++j) {
        unsigned char c = s[j];
        unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
        if (c < l || c > h) break;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (j <= need) return {j, 0, false};
    return {need + 1, cp, true};
}

UINT GetACP()
{
    return CP_UTF8;
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar)
{
    CodePage = ResolveCodePage(CodePage);
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cchWideChar < 0 ||
        (cchWideChar > 0 && lpWideCharStr == nullptr) ||
        reinterpret_cast<LPCCH>(lpWideCharStr) == lpMultiByteStr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((dwFlags & ~MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    size_t n = cbMultiByte < 0 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
    WideSink sink(cchWideChar > 0 ? lpWideCharStr : nullptr, static_cast<size_t>(cchWideChar));
    bool ok;
    if (CodePage == CP_UTF8) {
        ok = DecodeUtf8(reinterpret_cast<const unsigned char*>(lpMultiByteStr), n, sink, strict);
    } else if (Iconv* cd = CodePageIconv(CodePage, true)) {
        ok = DecodeCodePage(*cd, lpMultiByteStr, n, sink, strict);
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!ok) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (sink.Count() > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return 0;
    }
    if (cchWideChar > 0 && sink.Count() > static_cast<size_t>(cchWideChar)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return static_cast<int>(sink.Count());
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                        LPBOOL lpUsedDefaultChar)
{
    CodePage = ResolveCodePage(CodePage);
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && lpMultiByteStr == nullptr) ||
        reinterpret_cast<LPCCH>(lpWideCharStr) == lpMultiByteStr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = cchWideChar < 0 ? std::char_traits<char16_t>::length(lpWideCharStr) + 1
                               : static_cast<size_t>(cchWideChar);
    NarrowSink sink(cbMultiByte > 0 ? lpMultiByteStr : nullptr, static_cast<size_t>(cbMultiByte));
    bool ok;
    if (CodePage == CP_UTF8) {
        // As on Windows, the default-character arguments must be null for UTF-8.
        if (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr ||
            (dwFlags & ~WC_ERR_INVALID_CHARS) != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        ok = EncodeUtf8(lpWideCharStr, n, sink, (dwFlags & WC_ERR_INVALID_CHARS) != 0);
        if (!ok) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    } else if (Iconv* cd = CodePageIconv(CodePage, false)) {
        if ((dwFlags & ~WC_NO_BEST_FIT_CHARS) != 0) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        bool usedDefault = false;
        ok = EncodeCodePage(*cd, lpWideCharStr, n, sink, lpDefaultChar ? *lpDefaultChar : '?',
                            usedDefault);
        if (!ok) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (sink.Count() > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return 0;
    }
    if (cbMultiByte > 0 && sink.Count() > static_cast<size_t>(cbMultiByte)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return static_cast<int>(sink.Count());
}

std::u16string Utf8ToUtf16String(const std::string& text)
{
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(n > 0 ? n : 0), u'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    }
    return out;
}

std::string Utf16ToUtf8String(const std::u16string& text)
{
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                            nullptr, nullptr);
    }
    return out;
}
