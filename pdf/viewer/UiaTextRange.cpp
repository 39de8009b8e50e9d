// Text ranges over the document's text, and the endpoint movers that walk an endpoint by
// characters, words and lines within a page.
#include "pdf/base/StrUtil.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/TextSelection.h"
#include "pdf/viewer/UiaProviders.h"
#include "pdf/viewer/UiaShared.h"
#include "platform/core/WideString.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

using namespace uia_detail;

namespace {

// One endpoint's glyph moved one unit within its page's text of len characters; false when it
// cannot move. Backward moves never go below the page's first glyph.
class EndPointMover {
public:
    virtual ~EndPointMover() = default;
    virtual bool NextEndpoint(const WCHAR* text, int len, int* glyph) const = 0;
    virtual bool PrevEndpoint(const WCHAR* text, int len, int* glyph) const = 0;
};

class CharEndPointMover final : public EndPointMover {
public:
    bool NextEndpoint(const WCHAR* /*text*/, int len, int* glyph) const override
    {
        if (*glyph >= len) return false;
        *glyph += 1;
        return true;
    }
    bool PrevEndpoint(const WCHAR* /*text*/, int /*len*/, int* glyph) const override
    {
        if (*glyph <= 0) return false;
        *glyph -= 1;
        return true;
    }
};

// Words are runs of letters and digits; an endpoint stops after a word going forward, and on the
// character before a word going backward.
class WordEndPointMover final : public EndPointMover {
public:
    bool NextEndpoint(const WCHAR* text, int len, int* glyph) const override
    {
        int g = *glyph;
        while (g < len && !IsCharAlphaNumericW(text[g]))
            g++;
        while (g < len && IsCharAlphaNumericW(text[g]))
            g++;
        bool moved = g != *glyph;
        *glyph = g;
        return moved;
    }
    bool PrevEndpoint(const WCHAR* text, int len, int* glyph) const override
    {
        int g = std::min(*glyph, len);
        while (g > 0 && !IsCharAlphaNumericW(text[g - 1]))
            g--;
        while (g > 0 && IsCharAlphaNumericW(text[g - 1]))
            g--;
        g = std::max(g - 1, 0);
        bool moved = g != *glyph;
        *glyph = g;
        return moved;
    }
};

// Lines end at "\n": forward an endpoint stops at the next one (or the page's end), backward on
// the one before the line.
class LineEndPointMover final : public EndPointMover {
public:
    bool NextEndpoint(const WCHAR* text, int len, int* glyph) const override
    {
        int g = *glyph;
        while (g < len && text[g] == u'\n')
            g++;
        while (g < len && text[g] != u'\n')
            g++;
        bool moved = g != *glyph;
        *glyph = g;
        return moved;
    }
    bool PrevEndpoint(const WCHAR* text, int len, int* glyph) const override
    {
        int g = std::min(*glyph, len);
        while (g > 0 && text[g - 1] == u'\n')
            g--;
        while (g > 0 && text[g - 1] != u'\n')
            g--;
        g = std::max(g - 1, 0);
        bool moved = g != *glyph;
        *glyph = g;
        return moved;
    }
};

const EndPointMover* MoverFor(TextUnit unit)
{
    static const CharEndPointMover chars;
    static const WordEndPointMover words;
    static const LineEndPointMover lines;
    switch (unit) {
    case TextUnit_Character:
    case TextUnit_Format: return &chars;
    case TextUnit_Word: return &words;
    case TextUnit_Line:
    case TextUnit_Paragraph: return &lines;
    default: return nullptr;
    }
}

bool IsValidEndpoint(TextPatternRangeEndpoint e)
{
    return e == TextPatternRangeEndpoint_Start || e == TextPatternRangeEndpoint_End;
}

bool IsBefore(int page, int glyph, int otherPage, int otherGlyph)
{
    return page < otherPage || (page == otherPage && glyph < otherGlyph);
}

} // namespace

TarvixUIAutomationTextRange::TarvixUIAutomationTextRange(
    TarvixUIAutomationDocumentProvider* document)
    : document(document)
{
    document->AddRef();
}

TarvixUIAutomationTextRange::TarvixUIAutomationTextRange(
    TarvixUIAutomationDocumentProvider* document, int startPage, int startGlyph, int endPage,
    int endGlyph)
    : document(document), startPage(startPage), startGlyph(startGlyph), endPage(endPage),
      endGlyph(endGlyph)
{
    document->AddRef();
}

TarvixUIAutomationTextRange::TarvixUIAutomationTextRange(
    TarvixUIAutomationDocumentProvider* document, int pageNum)
    : document(document), startPage(pageNum), startGlyph(0), endPage(pageNum)
{
    document->AddRef();
    endGlyph = GetPageGlyphCount(pageNum);
}

TarvixUIAutomationTextRange::~TarvixUIAutomationTextRange()
{
    document->Release();
}

bool TarvixUIAutomationTextRange::IsNullRange() const
{
    // A range with an end outside the document (made empty, or left from an empty one) has no
    // text to stand for.
    return startPage < 1 || endPage < 1;
}

bool TarvixUIAutomationTextRange::IsEmptyRange() const
{
    return IsNullRange() || (startPage == endPage && startGlyph == endGlyph);
}

void TarvixUIAutomationTextRange::SetToNullRange()
{
    startPage = endPage = -1;
    startGlyph = endGlyph = 0;
}

const WCHAR* TarvixUIAutomationTextRange::PageText(int pageNo, int* len) const
{
    *len = 0;
    UiaTextView* view = document->GetView();
    PageTextSource* source = view != nullptr ? view->TextCache() : nullptr;
    const WCHAR* text = source != nullptr ? source->GetData(pageNo, len) : nullptr;
    if (text == nullptr) {
        *len = 0;
        return u"";
    }
    return text;
}

int TarvixUIAutomationTextRange::GetPageGlyphCount(int pageNo) const
{
    int len = 0;
    PageText(pageNo, &len);
    return len;
}

int TarvixUIAutomationTextRange::GetPageCount() const
{
    UiaTextView* view = document->GetView();
    return view != nullptr ? view->PageCount() : 0;
}

void TarvixUIAutomationTextRange::ValidateStartEndpoint()
{
    if (IsBefore(endPage, endGlyph, startPage, startGlyph)) {
        endPage = startPage;
        endGlyph = startGlyph;
    }
}

void TarvixUIAutomationTextRange::ValidateEndEndpoint()
{
    if (IsBefore(endPage, endGlyph, startPage, startGlyph)) {
        startPage = endPage;
        startGlyph = endGlyph;
    }
}

int TarvixUIAutomationTextRange::MoveEndpoint(int* page, int* glyph, TextUnit unit, int count) const
{
    const int pageCount = GetPageCount();
    int moved = 0;
    if (const EndPointMover* mover = MoverFor(unit)) {
        for (int i = 0; i < count; ++i) {
            int len = 0;
            const WCHAR* text = PageText(*page, &len);
            if (*glyph >= len) {
                if (*page >= pageCount) break;
                *page += 1;
                *glyph = 0;
            } else if (!mover->NextEndpoint(text, len, glyph)) {
                break;
            }
            moved++;
        }
        for (int i = 0; i < -count; ++i) {
            if (*glyph <= 0) {
                if (*page <= 1) break;
                *page -= 1;
                *glyph = GetPageGlyphCount(*page);
            } else {
                int len = 0;
                const WCHAR* text = PageText(*page, &len);
                if (!mover->PrevEndpoint(text, len, glyph)) break;
            }
            moved--;
        }
        return moved;
    }
    if (unit == TextUnit_Page) {
        if (count > 0) {
            // At the document's end there is no page left to move over.
            if (*page >= pageCount && *glyph >= GetPageGlyphCount(pageCount)) return 0;
            *glyph = 0;
            while (moved < count && *page <= pageCount) {
                *page += 1;
                moved++;
            }
            if (*page > pageCount) {
                *page = pageCount;
                *glyph = GetPageGlyphCount(pageCount);
            }
        } else if (count < 0) {
            *glyph = 0;
            while (moved > count && *page > 1) {
                *page -= 1;
                moved--;
            }
        }
        return moved;
    }
    // TextUnit_Document
    if (count > 0) {
        int lastLen = GetPageGlyphCount(pageCount);
        if (*page == pageCount && *glyph == lastLen) return 0;
        *page = pageCount;
        *glyph = lastLen;
        return 1;
    }
    if (count < 0) {
        if (*page == 1 && *glyph == 0) return 0;
        *page = 1;
        *glyph = 0;
        return -1;
    }
    return 0;
}

// --- IUnknown --------------------------------------------------------------------------------

HRESULT TarvixUIAutomationTextRange::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_ITextRangeProvider) return E_NOINTERFACE;
    *ppv = static_cast<ITextRangeProvider*>(this);
    AddRef();
    return S_OK;
}

ULONG TarvixUIAutomationTextRange::AddRef()
{
    return ++refCount;
}

ULONG TarvixUIAutomationTextRange::Release()
{
    ULONG left = --refCount;
    if (left == 0) delete this;
    return left;
}

// --- ITextRangeProvider ----------------------------------------------------------------------

HRESULT TarvixUIAutomationTextRange::Clone(ITextRangeProvider** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = new TarvixUIAutomationTextRange(document, startPage, startGlyph, endPage, endGlyph);
    return S_OK;
}

HRESULT TarvixUIAutomationTextRange::Compare(ITextRangeProvider* range, BOOL* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = FALSE;
    auto* other = dynamic_cast<TarvixUIAutomationTextRange*>(range);
    if (other == nullptr) return range == nullptr ? E_POINTER : E_INVALIDARG;
    *pRetVal = other->document == document && other->startPage == startPage &&
               other->startGlyph == startGlyph && other->endPage == endPage &&
               other->endGlyph == endGlyph;
    return S_OK;
}

HRESULT TarvixUIAutomationTextRange::CompareEndpoints(TextPatternRangeEndpoint endpoint,
                                                      ITextRangeProvider* targetRange,
                                                      TextPatternRangeEndpoint targetEndpoint,
                                                      int* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = 0;
    if (!IsValidEndpoint(endpoint) || !IsValidEndpoint(targetEndpoint)) return E_INVALIDARG;
    auto* other = dynamic_cast<TarvixUIAutomationTextRange*>(targetRange);
    if (other == nullptr) return targetRange == nullptr ? E_POINTER : E_INVALIDARG;
    bool start = endpoint == TextPatternRangeEndpoint_Start;
    bool otherStart = targetEndpoint == TextPatternRangeEndpoint_Start;
    int page = start ? startPage : endPage;
    int glyph = start ? startGlyph : endGlyph;
    int otherPage = otherStart ? other->startPage : other->endPage;
    int otherGlyph = otherStart ? other->startGlyph : other->endGlyph;
    if (page != otherPage)
        *pRetVal = page < otherPage ? -1 : 1;
    else
        *pRetVal = glyph - otherGlyph;
    return S_OK;
}

HRESULT TarvixUIAutomationTextRange::ExpandToEnclosingUnit(TextUnit unit)
{
    if (IsReleased()) return E_FAIL;
    if (IsNullRange()) return S_OK;
    if (unit < TextUnit_Character || unit > TextUnit_Document) return E_INVALIDARG;
    switch (unit) {
    case TextUnit_Character:
    case TextUnit_Format: break;
    case TextUnit_Word:
    case TextUnit_Line:
    case TextUnit_Paragraph: {
        bool word = unit == TextUnit_Word;
        auto inUnit = [word](WCHAR c) { return word ? IsCharAlphaNumericW(c) : c != u'\n'; };
        int len = 0;
        const WCHAR* text = PageText(startPage, &len);
        const int from = std::clamp(startGlyph, 0, len);
        int g = from;
        while (g > 0 && inUnit(text[g - 1]))
            g--;
        startGlyph = g;
        g = from;
        while (g < len && inUnit(text[g]))
            g++;
        endPage = startPage;
        endGlyph = g;
        break;
    }
    case TextUnit_Page:
        startGlyph = 0;
        endGlyph = GetPageGlyphCount(endPage);
        break;
    case TextUnit_Document:
        startPage = 1;
        startGlyph = 0;
        endPage = GetPageCount();
        endGlyph = GetPageGlyphCount(endPage);
        break;
    }
    return S_OK;
}

HRESULT TarvixUIAutomationTextRange::FindAttribute(TEXTATTRIBUTEID /*attributeId*/, VARIANT /*val*/,
                                                   BOOL /*backward*/, ITextRangeProvider** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    if (IsReleased()) return E_FAIL;
    return S_OK;
}

HRESULT TarvixUIAutomationTextRange::FindText(BSTR /*text*/, BOOL /*backward*/, BOOL /*ignoreCase*/,
                                              ITextRangeProvider** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    if (IsReleased()) return E_FAIL;
    return E_NOTIMPL;
}

HRESULT TarvixUIAutomationTextRange::GetAttributeValue(TEXTATTRIBUTEID attributeId,
                                                       VARIANT* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    pRetVal->vt = VT_EMPTY;
    if (IsReleased()) return E_FAIL;
    // Where the range's lines end their blocks, for a range on one page.
    PageTextSource* source =
        document->GetView() != nullptr ? document->GetView()->TextCache() : nullptr;
    if (attributeId == kLayerBlockEndsAttributeId && !IsNullRange() && startPage == endPage &&
        source != nullptr) {
        int len = 0;
        RectI* coords = nullptr;
        const WCHAR* text = source->GetData(startPage, &len, &coords);
        std::vector<LONG> offsets;
        for (int at : uia::BlockEnds(text, len, coords))
            if (at >= startGlyph && at < endGlyph) offsets.push_back(at - startGlyph);
        SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(offsets.size()));
        if (psa == nullptr) return E_OUTOFMEMORY;
        for (LONG i = 0; i < static_cast<LONG>(offsets.size()); ++i)
            SafeArrayPutElement(psa, &i, &offsets[static_cast<size_t>(i)]);
        pRetVal->vt = static_cast<VARTYPE>(VT_ARRAY | VT_I4);
        pRetVal->parray = psa;
        return S_OK;
    }
    auto reservedValue = GetReservedNotSupportedValue();
    if (reservedValue == nullptr) return E_NOTIMPL;
    IUnknown* notSupported = nullptr;
    HRESULT hr = reservedValue(&notSupported);
    if (FAILED(hr)) return hr;
    pRetVal->vt = VT_UNKNOWN;
    pRetVal->punkVal = notSupported;
    return S_OK;
}

HRESULT TarvixUIAutomationTextRange::GetBoundingRectangles(SAFEARRAY** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    if (IsReleased()) return E_FAIL;
    // One rectangle per line and page, where the selection's highlight of the range would be
    // painted; pages out of view have none.
    std::vector<double> values;
    if (!IsEmptyRange()) {
        UiaTextView* view = document->GetView();
        std::vector<int> pages;
        std::vector<RectI> boxes;
        view->LineBoxes(startPage, startGlyph, endPage, endGlyph, &pages, &boxes);
        POINT origin{0, 0};
        ClientToScreen(document->CanvasHwnd(), &origin);
        for (size_t i = 0; i < pages.size(); ++i) {
            const RectI r = view->ToClient(pages[i], boxes[i]);
            if (r.dx <= 0 || r.dy <= 0) continue;
            values.insert(values.end(),
                          {static_cast<double>(r.x + origin.x), static_cast<double>(r.y + origin.y),
                           static_cast<double>(r.dx), static_cast<double>(r.dy)});
        }
    }
    SAFEARRAY* psa = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(values.size()));
    if (psa == nullptr) return E_OUTOFMEMORY;
    for (size_t i = 0; i < values.size(); ++i) {
        LONG index = static_cast<LONG>(i);
        SafeArrayPutElement(psa, &index, &values[i]);
    }
    *pRetVal = psa;
    return S_OK;
}

HRESULT TarvixUIAutomationTextRange::GetEnclosingElement(IRawElementProviderSimple** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    if (IsReleased()) return E_FAIL;
    document->AddRef();
    *pRetVal = document;
    return S_OK;
}

HRESULT TarvixUIAutomationTextRange::GetText(int maxLength, BSTR* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    if (IsReleased()) return E_FAIL;
    if (maxLength < -1) return E_INVALIDARG;
    if (IsEmptyRange()) {
        *pRetVal = SysAllocString(u"");
        return *pRetVal != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    // The text glyph for glyph as the pages hold it, "\n" between lines and between pages: an
    // offset into it counts the same places as the endpoints do, in a page and in the document.
    std::u16string text;
    for (int page = startPage; page <= endPage; ++page) {
        int len = 0;
        const WCHAR* pageText = PageText(page, &len);
        const int from = page == startPage ? std::clamp(startGlyph, 0, len) : 0;
        const int to = page == endPage ? std::clamp(endGlyph, from, len) : len;
        text.append(pageText + from, static_cast<size_t>(to - from));
        if (page < endPage) text.push_back(u'\n');
        if (maxLength >= 0 && text.size() >= static_cast<size_t>(maxLength)) break;
    }
    if (maxLength >= 0 && static_cast<size_t>(maxLength) < text.size())
        text.resize(static_cast<size_t>(maxLength));
    *pRetVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *pRetVal != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT TarvixUIAutomationTextRange::Move(TextUnit unit, int count, int* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = 0;
    HRESULT hr = ExpandToEnclosingUnit(unit);
    if (FAILED(hr)) return hr;
    int moved = 0;
    int step = 0;
    for (int i = 0; i < count; ++i) {
        MoveEndpointByUnit(TextPatternRangeEndpoint_End, unit, 1, &step);
        if (step == 0) break;
        MoveEndpointByUnit(TextPatternRangeEndpoint_Start, unit, 1, &step);
        moved++;
    }
    for (int i = 0; i < -count; ++i) {
        MoveEndpointByUnit(TextPatternRangeEndpoint_Start, unit, -1, &step);
        if (step == 0) break;
        MoveEndpointByUnit(TextPatternRangeEndpoint_End, unit, -1, &step);
        moved--;
    }
    *pRetVal = moved;
    return S_OK;
}

HRESULT TarvixUIAutomationTextRange::MoveEndpointByUnit(TextPatternRangeEndpoint endpoint,
                                                        TextUnit unit, int count, int* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = 0;
    if (!IsValidEndpoint(endpoint)) return E_INVALIDARG;
    if (IsReleased()) return E_FAIL;
    if (IsNullRange()) return S_OK;
    if (unit < TextUnit_Character || unit > TextUnit_Document) return E_INVALIDARG;
    if (endpoint == TextPatternRangeEndpoint_Start) {
        *pRetVal = MoveEndpoint(&startPage, &startGlyph, unit, count);
        ValidateStartEndpoint();
    } else {
        *pRetVal = MoveEndpoint(&endPage, &endGlyph, unit, count);
        ValidateEndEndpoint();
    }
    return S_OK;
}

HRESULT TarvixUIAutomationTextRange::MoveEndpointByRange(TextPatternRangeEndpoint endpoint,
                                                         ITextRangeProvider* targetRange,
                                                         TextPatternRangeEndpoint targetEndpoint)
{
    if (!IsValidEndpoint(endpoint) || !IsValidEndpoint(targetEndpoint)) return E_INVALIDARG;
    auto* other = dynamic_cast<TarvixUIAutomationTextRange*>(targetRange);
    if (other == nullptr) return targetRange == nullptr ? E_POINTER : E_INVALIDARG;
    bool otherStart = targetEndpoint == TextPatternRangeEndpoint_Start;
    int page = otherStart ? other->startPage : other->endPage;
    int glyph = otherStart ? other->startGlyph : other->endGlyph;
    if (endpoint == TextPatternRangeEndpoint_Start) {
        startPage = page;
        startGlyph = glyph;
        ValidateStartEndpoint();
    } else {
        endPage = page;
        endGlyph = glyph;
        ValidateEndEndpoint();
    }
    // Half of an empty range leaves no text between the two.
    if (IsNullRange()) SetToNullRange();
    return S_OK;
}

HRESULT TarvixUIAutomationTextRange::Select()
{
    if (IsReleased()) return E_FAIL;
    TextSelection* selection = document->GetView()->Selection();
    if (selection == nullptr) return E_FAIL;
    selection->Reset();
    if (IsEmptyRange()) {
        selection->startPage = selection->endPage = -1;
        selection->startGlyph = selection->endGlyph = -1;
        return S_OK;
    }
    selection->StartAt(startPage, startGlyph);
    selection->SelectUpTo(endPage, endGlyph);
    return S_OK;
}

HRESULT TarvixUIAutomationTextRange::AddToSelection()
{
    return E_FAIL;
}

HRESULT TarvixUIAutomationTextRange::RemoveFromSelection()
{
    return E_FAIL;
}

HRESULT TarvixUIAutomationTextRange::ScrollIntoView(BOOL /*alignToTop*/)
{
    if (IsReleased()) return E_FAIL;
    return E_NOTIMPL;
}

HRESULT TarvixUIAutomationTextRange::GetChildren(SAFEARRAY** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    if (IsReleased()) return E_FAIL;
    if (IsNullRange()) {
        *pRetVal = SafeArrayCreateVector(VT_UNKNOWN, 0, 0);
        return *pRetVal != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    Vec<IUnknown*> pages;
    TarvixUIAutomationPageProvider* page = document->PageProvider(startPage);
    for (; page != nullptr && page->GetPageNum() <= endPage; page = page->GetNextPage())
        pages.Append(static_cast<IRawElementProviderSimple*>(page));
    *pRetVal = MakeUnknownArray(pages.LendData(), static_cast<ULONG>(pages.Size()));
    return *pRetVal != nullptr ? S_OK : E_OUTOFMEMORY;
}

// --- Where blocks of a page's text end -------------------------------------------------------

namespace {

// A line of a page's text: its glyphs [start, end) (end at its "\n" or the text's end) and the
// box of what it shows.
struct TextLine {
    int start = 0;
    int end = 0;
    double left = 0, right = 0, top = 0, bottom = 0;
    bool shown = false;            // has a glyph with a box
    double firstWord = 0;          // the width of its first word
    std::vector<double> wordLefts; // where its words start

    double Height() const { return bottom - top; }
};

bool IsBlank(WCHAR c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == 0xA0;
}

std::vector<TextLine> SplitLines(const WCHAR* text, int len, const RectI* boxes)
{
    std::vector<TextLine> lines;
    TextLine line;
    bool inWord = false, firstWordDone = false;
    double firstWordLeft = 0;
    for (int i = 0; i <= len; ++i) {
        if (i == len || text[i] == u'\n') {
            line.end = i;
            lines.push_back(line);
            line = TextLine{};
            line.start = i + 1;
            inWord = firstWordDone = false;
            continue;
        }
        const RectI& b = boxes[i];
        if (IsBlank(text[i])) {
            if (inWord) firstWordDone = true;
            inWord = false;
            continue;
        }
        if (b.dx <= 0 && b.dy <= 0) continue;
        const double l = b.x, r = b.x + b.dx, t = b.y, btm = b.y + b.dy;
        if (!line.shown) {
            line.left = l, line.right = r, line.top = t, line.bottom = btm;
            line.shown = true;
        } else {
            line.left = std::min(line.left, l), line.right = std::max(line.right, r);
            line.top = std::min(line.top, t), line.bottom = std::max(line.bottom, btm);
        }
        if (!inWord) {
            line.wordLefts.push_back(l);
            if (!firstWordDone && line.wordLefts.size() == 1) firstWordLeft = l;
        }
        if (!firstWordDone) line.firstWord = r - firstWordLeft;
        inWord = true;
    }
    return lines;
}

} // namespace

namespace uia {

std::vector<int> BlockEnds(const WCHAR* text, int len, const RectI* boxes)
{
    std::vector<int> ends;
    if (text == nullptr || boxes == nullptr || len <= 0) return ends;
    std::vector<TextLine> lines = SplitLines(text, len, boxes);
    // The page's usual space between two lines, against which the space around a heading or
    // a displayed line stands out.
    std::vector<double> gaps;
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].shown && lines[i + 1].shown && lines[i + 1].top >= lines[i].top)
            gaps.push_back(lines[i + 1].top - lines[i].bottom);
    double usualGap = 0;
    if (!gaps.empty()) {
        std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2),
                         gaps.end());
        usualGap = gaps[gaps.size() / 2];
    }
    // The body's column: the widest lines' left edge and the farthest right edge. A line well
    // inside it on both sides stands displayed (a formula, a centred line), a block of its own;
    // a quotation's lines, indented less, run on.
    double widest = 0;
    double bodyLeft = std::numeric_limits<double>::max();
    double bodyRight = std::numeric_limits<double>::lowest();
    for (const TextLine& l : lines)
        if (l.shown) widest = std::max(widest, l.right - l.left);
    for (const TextLine& l : lines) {
        if (!l.shown) continue;
        bodyRight = std::max(bodyRight, l.right);
        if (l.right - l.left >= 0.6 * widest) bodyLeft = std::min(bodyLeft, l.left);
    }
    auto displayed = [&](const TextLine& l) {
        const double h = std::max(l.Height(), 1.0);
        return l.left > bodyLeft + 4 * h && l.right < bodyRight - 2 * h;
    };
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const TextLine& a = lines[i];
        const TextLine& b = lines[i + 1];
        if (a.end >= len || text[a.end] != u'\n') continue;
        if (!a.shown || !b.shown) continue; // an empty line ends a sentence by itself
        const double h = std::max(std::min(a.Height(), b.Height()), 1.0);
        // The width the paragraph's lines reach: this line's, its neighbours'.
        double reach = std::max(a.right, b.right);
        if (i > 0 && lines[i - 1].shown && lines[i - 1].right > a.left)
            reach = std::max(reach, lines[i - 1].right);
        const bool taller = std::max(a.Height(), b.Height()) > 1.2 * h;
        const bool apart = b.top < a.top || b.top - a.bottom > usualGap + 0.5 * h;
        // The next line's first word would have fitted after this line, well short of the
        // others: this one ended there (a line of ragged prose may stop a word short).
        const double width = reach - std::min(a.left, b.left);
        const bool shortLine =
            a.right + 0.25 * h + b.firstWord < reach - 0.1 * h && reach - a.right > 0.2 * width;
        // A line indented past this one's words (a displayed line) or standing out of it.
        const bool alignsWithWord =
            std::any_of(a.wordLefts.begin(), a.wordLefts.end(),
                        [&](double x) { return std::abs(x - b.left) <= 0.3 * h; });
        const bool indented = b.left > a.left + h && !alignsWithWord;
        const bool outdented = a.left > b.left + 2 * h;
        if (taller || apart || shortLine || indented || outdented || displayed(a) || displayed(b))
            ends.push_back(a.end);
    }
    return ends;
}

} // namespace uia
