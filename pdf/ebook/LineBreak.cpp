#include "pdf/ebook/LineBreak.h"

#include "platform/loader/LazyImports.h"

#include <memory>
#include <unicode/ubrk.h>

namespace linebreak {

namespace {

// ICU is loaded with the first question, not at every start (most books never ask); its
// header renames each function by the library's version, and that is the exported name.
#define ZELVANE_ICU_TEXT_OF(x) #x
#define ZELVANE_ICU_NAME(x) ZELVANE_ICU_TEXT_OF(x)

struct IcuBreaks {
    decltype(&ubrk_open) open = nullptr;
    decltype(&ubrk_setText) setText = nullptr;
    decltype(&ubrk_next) next = nullptr;
    decltype(&ubrk_close) close = nullptr;
};

const IcuBreaks* Icu()
{
    static const IcuBreaks* const icu = [] {
        static IcuBreaks p;
        bool found = true;
        FindLazyImport(LazyLibrary::IcuCommon, &p.open, ZELVANE_ICU_NAME(ubrk_open), &found);
        FindLazyImport(LazyLibrary::IcuCommon, &p.setText, ZELVANE_ICU_NAME(ubrk_setText), &found);
        FindLazyImport(LazyLibrary::IcuCommon, &p.next, ZELVANE_ICU_NAME(ubrk_next), &found);
        FindLazyImport(LazyLibrary::IcuCommon, &p.close, ZELVANE_ICU_NAME(ubrk_close), &found);
        return found ? &p : nullptr;
    }();
    return icu;
}

struct IteratorCloser {
    void operator()(UBreakIterator* it) const { Icu()->close(it); }
};

// One iterator per thread (books are laid out on their own threads), made once: opening one
// reads ICU's rules.
UBreakIterator* LineIterator()
{
    thread_local std::unique_ptr<UBreakIterator, IteratorCloser> it;
    thread_local bool tried = false;
    if (!tried && Icu() != nullptr) {
        tried = true;
        UErrorCode status = U_ZERO_ERROR;
        it.reset(Icu()->open(UBRK_LINE, "", nullptr, 0, &status));
        if (U_FAILURE(status)) it.reset();
    }
    return it.get();
}

bool IsCjk(WCHAR c)
{
    return (c >= 0x1100 && c <= 0x11FF) || // Hangul Jamo
           (c >= 0x2E80 && c <= 0x9FFF) || // CJK radicals, punctuation, kana, ideographs
           (c >= 0xAC00 && c <= 0xD7AF) || // Hangul syllables
           (c >= 0xD840 && c <= 0xD8BF) || // ideographs beyond the first plane (high halves)
           (c >= 0xF900 && c <= 0xFAFF) || // compatibility ideographs
           (c >= 0xFE30 && c <= 0xFE4F) || // compatibility forms
           (c >= 0xFF00 && c <= 0xFFEF);   // full- and half-width forms
}

} // namespace

bool NeedsBreaking(const WCHAR* s, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (IsCjk(s[i])) return true;
    return false;
}

std::vector<size_t> FindBreaks(const WCHAR* s, size_t n)
{
    std::vector<size_t> breaks;
    UBreakIterator* it = LineIterator();
    if (it == nullptr || n == 0) return breaks;
    UErrorCode status = U_ZERO_ERROR;
    Icu()->setText(it, reinterpret_cast<const UChar*>(s), static_cast<int32_t>(n), &status);
    if (U_FAILURE(status)) return breaks;
    // Only breaks beside a CJK character: a Latin run among them (a path, a hyphenated word,
    // "GNU/Linux") stays whole, as it does between blanks.
    for (int32_t at = Icu()->next(it); at != UBRK_DONE && static_cast<size_t>(at) < n;
         at = Icu()->next(it)) {
        auto k = static_cast<size_t>(at);
        size_t before = k - 1;
        if (before > 0 && s[before] >= 0xDC00 && s[before] <= 0xDFFF) --before;
        if (k > 0 && (IsCjk(s[before]) || IsCjk(s[k]))) breaks.push_back(k);
    }
    // The text is the caller's; the iterator must not keep it.
    Icu()->setText(it, nullptr, 0, &status);
    return breaks;
}

} // namespace linebreak
