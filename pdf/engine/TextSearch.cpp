/*
 * Looks for a phrase in the page texts and turns each hit into the inherited selection. SetText
 * prepares the phrase and an anchor, a short piece of it that is quick to look for.
 * FindStartingAtPage walks the pages and gives each text to FindInPage, which jumps from anchor to
 * anchor, lets MatchLength judge each place and passes a hit to SelectUpTo. findPage, findIndex
 * and pageText hold the position from which FindNext goes on, so a text must be set and a first
 * search made before stepping. Pages searched in full without a hit are remembered in noMatch and
 * skipped.
 */
#include "pdf/engine/TextSearch.h"

#include "pdf/base/ProgressUpdateUI.h"
#include "pdf/base/StrUtil.h"
#include "platform/core/WideString.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwctype>

namespace {

// Characters from U+2E80 on (the CJK scripts) are matched one by one, not as words.
constexpr WCHAR kCjkStart = 0x2E80;

bool IsWordChar(WCHAR c)
{
    return IsCharAlphaNumericW(c) != FALSE;
}

// Line ends count as blanks too, which lets a phrase match across a line break. The terminator
// never does, so loops over blanks stop at the end of the text.
bool IsBlank(WCHAR c)
{
    return c != 0 && std::iswspace(static_cast<wint_t>(c)) != 0;
}

} // namespace

TextSearch::TextSearch(BaseEngine* engine, PageTextSource* textCache)
    : TextSelection(engine, textCache)
{
    pageCount = engine != nullptr ? engine->PageCount() : 0;
    if (pageCount < 0) pageCount = 0;
    // Pages are numbered from 1, hence one entry more than there are pages. make_unique zeroes
    // them: no page is ruled out yet.
    noMatch = std::make_unique<unsigned char[]>(static_cast<size_t>(pageCount) + 1);
}

TextSearch::~TextSearch()
{
    Clear();
}

// pageText may point into passingPage, so it is dropped before that buffer is freed. Reset empties
// the highlight but leaves the start and end positions, which SetLastResult still reads after
// SetText has come through here.
void TextSearch::ClearResult()
{
    pageText = nullptr;
    passingPage.reset();
    Reset();
}

void TextSearch::Clear()
{
    std::free(findText);
    std::free(anchor);
    std::free(lastText);
    findText = nullptr;
    anchor = nullptr;
    lastText = nullptr;
    ClearResult();
}

void TextSearch::SetText(const WCHAR* text)
{
    if (text == nullptr) text = u"";
    size_t len = str::Len(text);
    // A single blank at either end asks for a word boundary there; two blanks do not. " cat" sets
    // only the start flag, "cat " only the end flag.
    wholeWordStart = text[0] == u' ' && text[1] != u' ';
    wholeWordEnd = len >= 1 && text[len - 1] == u' ' && (len < 2 || text[len - 2] != u' ');
    if (text[0] == u' ') {
        text++;
        len--;
    }
    if (lastText != nullptr && str::Eq(lastText, text)) return;

    Clear();
    // This copy keeps a trailing blank that findText loses below, so "cat " after "cat" counts as
    // a new text.
    lastText = str::Dup(text);
    findText = str::Dup(text);
    if (findText == nullptr) return;
    WCHAR first = findText[0];
    // The leading word becomes the anchor: "hello world" gives "hello". The rest is left to
    // MatchLength, since a plain string search would miss differing blanks.
    if (first != 0 && first < kCjkStart && IsWordChar(first)) {
        size_t n = 0;
        while (findText[n] != 0 && findText[n] < kCjkStart && IsWordChar(findText[n]))
            n++;
        anchor = str::DupN(findText, n);
    } else if (first == u'-' || first == u'\'' || first == u'"') {
        // These characters also match typographic forms that a plain string search would not find,
        // so there is no anchor and FindInPage tries every position.
        anchor = nullptr;
    } else if (first != 0) {
        anchor = str::DupN(findText, 1);
    }
    if (len > 0 && findText[len - 1] == u' ') findText[--len] = 0;
    // Positions and match lengths are ints, so the phrase is cut to what an int can count.
    if (len > INT_MAX) findText[INT_MAX] = 0;
    std::memset(noMatch.get(), 0, static_cast<size_t>(pageCount) + 1);
}

void TextSearch::SetSensitive(bool sensitive)
{
    if (caseSensitive == sensitive) return;
    caseSensitive = sensitive;
    // A page without "Word" may still hold "word", so what was learnt under the other setting no
    // longer counts.
    std::memset(noMatch.get(), 0, static_cast<size_t>(pageCount) + 1);
}

void TextSearch::SetDirection(bool fwd)
{
    if (fwd == forward) return;
    forward = fwd;
    if (findText != nullptr) {
        int len = static_cast<int>(str::Len(findText));
        // A forward match of "word" at 10 leaves findIndex at 14; turning back makes it 10, the
        // start of the match, and turning again makes it 14. The sum may leave the text when the
        // match was shorter than the phrase, which FindInPage clamps.
        findIndex += forward ? len : -len;
    }
}

void TextSearch::SetLastResult(TextSelection* sel)
{
    CopyFrom(*sel);
    WCHAR* selText = ExtractText(u" ");
    if (selText != nullptr) str::NormalizeWhitespace(selText);
    // Must come before the position is set below: a new text runs Clear, which drops pageText.
    SetText(selText);
    std::free(selText);

    findPage = std::min(startPage, endPage);
    int glyph = findPage == startPage ? startGlyph : endGlyph;
    findIndex = glyph + static_cast<int>(str::Len(findText));
    pageText = textCache->GetData(findPage);
    forward = true;
}

// The roles are not symmetric: p comes from the phrase and t from the page. A straight quote in
// the phrase finds a curly one, but a curly quote in the phrase does not find a straight one.
bool TextSearch::CharsMatch(WCHAR p, WCHAR t) const
{
    if (p == t) return true;
    if (!caseSensitive && ToLowerW(p) == ToLowerW(t)) return true;
    if (IsBlank(p) && IsBlank(t)) return true;
    if (p == u'-' && t >= 0x2010 && t <= 0x2014) return true;
    if (p == u'\'' && t >= 0x2018 && t <= 0x201B) return true;
    if (p == u'"' && t >= 0x201C && t <= 0x201F) return true;
    return false;
}

// Returns how many characters of the page text the phrase covers from start, or -1. That can
// differ from the length of the phrase: "hello,world" covers 12 characters of "hello, world".
int TextSearch::MatchLength(const WCHAR* start) const
{
    // A boundary is missing only when word characters stand on both sides, so a phrase that starts
    // with punctuation passes. The first test keeps start[-1] inside the text.
    if (wholeWordStart && start > pageText && IsWordChar(start[-1]) && IsWordChar(start[0]))
        return -1;
    if (findText == nullptr) return -1;

    const WCHAR* p = findText;
    const WCHAR* q = start;
    while (*p != 0) {
        if (*q == 0) return -1;
        if (!CharsMatch(*p, *q)) return -1;
        WCHAR pc = *p++;
        WCHAR qc = *q++;
        // Blanks after punctuation are optional on either side ("hello,world" and "hello,
        // world"), except between two question marks; a blank matches a run of blanks.
        bool skip = (!IsWordChar(pc) || pc >= kCjkStart) && *p != 0 && !(pc == u'?' && *p == u'?');
        // Blanks are also optional after a CJK character, so a phrase still matches where a line
        // break splits it. Once the phrase is used up nothing more is skipped, and a match ending
        // in punctuation stops right there.
        if (skip || (IsBlank(pc) && IsBlank(qc))) {
            while (IsBlank(*p))
                p++;
            while (IsBlank(*q))
                q++;
        }
    }
    if (wholeWordEnd && q > pageText && IsWordChar(q[-1]) && IsWordChar(q[0])) return -1;
    return static_cast<int>(q - start);
}

// Goes on from findIndex in pageText; page 0 stands for findPage. Each failed candidate moves
// findIndex by at least one character, so the loop ends.
bool TextSearch::FindInPage(int pageNo)
{
    for (;;) {
        if (findText == nullptr || findText[0] == 0 || pageText == nullptr) return false;
        if (pageNo == 0) pageNo = findPage;
        findPage = pageNo;
        // A direction change may have moved the position past either end of the text.
        const int pageLen = static_cast<int>(std::min(str::Len(pageText), size_t{INT_MAX}));
        findIndex = std::clamp(findIndex, 0, pageLen);

        const WCHAR* found = nullptr;
        int length = -1;
        while (length < 1) {
            if (anchor == nullptr) {
                // Without an anchor each position is a candidate. Backwards, findIndex is the end
                // of what is left, so the candidate is the character before it.
                found = pageText + (forward ? findIndex : findIndex - 1);
                if (found < pageText || *found == 0) return false;
            } else if (forward) {
                found = caseSensitive ? StrStrW(pageText + findIndex, anchor)
                                      : StrStrIW(pageText + findIndex, anchor);
            } else {
                // Without case whatever the setting: the match itself applies it.
                found = StrRStrIW(pageText, pageText + findIndex, anchor);
            }
            if (found == nullptr) return false;
            int pos = static_cast<int>(found - pageText);
            findIndex = forward ? pos + 1 : pos;
            length = MatchLength(found);
        }

        int pos = static_cast<int>(found - pageText);
        startPage = pageNo;
        startGlyph = pos;
        // The boxes come from the shared cache, even when pageText is the passing copy, so
        // positions must mean the same in both texts.
        SelectUpTo(pageNo, pos + length);
        // Forward matches do not overlap: "aa" in "aaaa" is found at 0 and then at 2.
        findIndex = forward ? pos + length : pos;
        // A match with nothing to highlight, for example one outside the media box, is passed over
        // and the search goes on behind it.
        if (result.len > 0) return true;
    }
}

bool TextSearch::FindStartingAtPage(int pageNo, ProgressUpdateUI* tracker)
{
    if (findText == nullptr || findText[0] == 0) return false;
    const int total = engine->PageCount();
    for (int p = pageNo; 1 <= p && p <= total; p += forward ? 1 : -1) {
        if (tracker != nullptr) {
            if (tracker->WasCanceled()) break;
            tracker->UpdateProgress(p, total);
        }
        if (p <= pageCount && noMatch[static_cast<size_t>(p)] != 0) continue;
        ClearResult();
        int len = 0;
        pageText = ReadPage(p, &len);
        findIndex = forward ? 0 : len;
        if (pageText == nullptr) continue;
        if (FindInPage(p)) {
            // The match stays the position of the next step: from here on the text is the
            // shared cache's, which the selection's boxes came from.
            if (pageText == passingPage.get()) {
                pageText = textCache->GetData(p);
                passingPage.reset();
            }
            return true;
        }
        // Correct only because the search began at the page's edge. FindNext starts in the middle
        // of a page and therefore marks nothing.
        if (p <= pageCount) noMatch[static_cast<size_t>(p)] = 1;
    }
    // The passing copy is freed next, so pageText must not keep pointing at it.
    if (pageText == passingPage.get()) pageText = nullptr;
    passingPage.reset();
    // One step beyond the last page searched: after a forward search of 10 pages this is 11, and
    // the page walk of a backward FindNext starts at 11 - 1 = 10.
    findPage = forward ? total + 1 : 0;
    return false;
}

const WCHAR* TextSearch::ReadPage(int pageNo, int* lenOut)
{
    if (engine == nullptr || textCache->HasData(pageNo) || pageNo < 1 || pageNo > pageCount)
        return textCache->GetData(pageNo, lenOut);
    // The same text as the cache's (line ends as "\n"), without the boxes only a match needs.
    ++pagesPassed;
    passingPage.reset(engine->ExtractPageText(pageNo, u"\n", nullptr, RenderUsage::View));
    if (!passingPage) {
        *lenOut = 0;
        // An empty text rather than null, so the caller treats the page like one without
        // characters.
        return u"";
    }
    *lenOut = static_cast<int>(std::min(str::Len(passingPage.get()), size_t{INT_MAX}));
    return passingPage.get();
}

TextSearch* TextSearch::FindFirst(int page, const WCHAR* text, ProgressUpdateUI* tracker)
{
    SetText(text);
    return FindStartingAtPage(page, tracker) ? this : nullptr;
}

TextSearch* TextSearch::FindNext(ProgressUpdateUI* tracker)
{
    if (findText == nullptr) return nullptr;
    if (tracker != nullptr) {
        if (tracker->WasCanceled()) return nullptr;
        tracker->UpdateProgress(findPage, engine->PageCount());
    }
    // Tries the rest of the current page first, then whole pages in the current direction.
    if (FindInPage()) return this;
    return FindStartingAtPage(forward ? findPage + 1 : findPage - 1, tracker) ? this : nullptr;
}
