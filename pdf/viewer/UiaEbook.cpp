// The e-book window's text for UI Automation: the reflowed pages the controller holds, read
// through the same document, page and text-range providers as a fixed-layout document. A page's
// text and boxes come from its draw instructions: each string where the formatter put it, a
// space where the line had one and "\n" between lines. The view has no selection, so the text
// is read-only there.
#include "pdf/base/StrUtil.h"
#include "pdf/viewer/EbookWindow.h"
#include "pdf/viewer/UiaProviders.h"
#include "pdf/viewer/UiaShared.h"
#include "platform/core/StringConv.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

// A page's text as the providers read it.
struct EbookPageText {
    // The key of a cache entry as well: EbookTextView::Page compares it with the page the
    // controller shows now, and another pointer means the text has to be made anew.
    const LayoutPage* page = nullptr; // what it was made from
    // Counted in UTF-16 units. Text and boxes grow together, one push to each, so that one index
    // fits both; LineBoxes and the callers of GetData rely on it.
    std::u16string text;
    std::vector<RectI> boxes; // one per character, relative to the page's text area
};

// Rounds the two edges and takes the size from them, so that neighbours which share an edge still
// share it as whole units. A box at 10.4 that is 5.2 wide runs from 10 to 16, and the next one,
// starting at 15.6, starts at 16 too; rounding the width itself would give 5 and leave a gap.
RectI RoundBox(const Gdiplus::RectF& r)
{
    const int x0 = static_cast<int>(std::lround(r.X));
    const int y0 = static_cast<int>(std::lround(r.Y));
    const int x1 = static_cast<int>(std::lround(r.X + r.Width));
    const int y1 = static_cast<int>(std::lround(r.Y + r.Height));
    return RectI{x0, y0, x1 - x0, y1 - y0};
}

// Each character's box from the string's measured prefixes in its font (the formatter measured
// the whole string the same way); without the font they share its width evenly.
void AppendString(EbookPageText* out, const LayoutInstruction& in, HDC measure,
                  mui::CachedFont* font)
{
    // The converted string is a buffer of its own that has to be freed here. An instruction that
    // can't be converted, or that gives no characters, adds neither text nor boxes.
    WCHAR* wide = str::ToWide(in.str, CP_UTF8, static_cast<int>(in.len));
    if (wide == nullptr) return;
    const std::u16string s(wide);
    free(wide);
    if (s.empty()) return;
    HGDIOBJ old = nullptr;
    // The font that was selected before comes back, or null when selecting failed. Thus old also
    // tells the loop whether measuring in this font is possible.
    if (measure != nullptr && font != nullptr) old = SelectObject(measure, font->GetHFont());
    float left = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        SIZE prefix{};
        // The even share, used as it is without a font: four characters in a width of 40 end at
        // 10, 20, 30 and 40.
        float right = in.bbox.Width * static_cast<float>(i + 1) / static_cast<float>(s.size());
        // Measures the first i + 1 characters together instead of adding up single widths, and
        // cuts the result at the string's own width: a prefix of 42 in a box of 40 ends at 40.
        if (old != nullptr &&
            GetTextExtentPoint32W(measure, s.c_str(), static_cast<int>(i + 1), &prefix))
            right = std::min(static_cast<float>(prefix.cx), in.bbox.Width);
        out->text.push_back(s[i]);
        out->boxes.push_back(
            RoundBox(Gdiplus::RectF(in.bbox.X + left, in.bbox.Y, right - left, in.bbox.Height)));
        left = right;
    }
    // The font is taken out again before the next string selects its own and before BuildPageText
    // deletes the device context.
    if (old != nullptr) SelectObject(measure, old);
}

// Walks the instructions once in their order, carrying the font set last, the end of the last
// string and whether a space came since. Spaces and line breaks are not written when met: whether
// one is due is known when the next string arrives, so a page never ends in either.
void BuildPageText(const LayoutPage* page, EbookPageText* out)
{
    out->page = page;
    out->text.clear();
    out->boxes.clear();
    bool haveLine = false, spaceSeen = false;
    float lineBottom = 0, lastRight = 0;
    HDC measure = CreateCompatibleDC(nullptr);
    mui::CachedFont* font = nullptr;
    for (const LayoutInstruction& in : page->instructions) {
        if (in.type == InstrType::SetFont) {
            font = in.font;
            continue;
        }
        if (in.type == InstrType::ElasticSpace || in.type == InstrType::FixedSpace) {
            spaceSeen = true;
            continue;
        }
        if (in.type != InstrType::String && in.type != InstrType::RtlString) continue;
        if (in.len == 0) continue;
        // A new line starts when the string lies below the line so far, or jumps back to the left
        // of where the last string ended. The half unit absorbs rounding: with a line bottom of
        // 40, a string at 39.6 opens a new line and one at 39.4 stays, if it does not go back. The
        // check on boxes guards the back() calls below.
        const bool newLine = haveLine && !out->boxes.empty() &&
                             (in.bbox.Y >= lineBottom - 0.5f || in.bbox.X + 0.5f < lastRight);
        if (newLine) {
            // The line break sits at the end of the line it closes.
            out->text.push_back(u'\n');
            out->boxes.push_back(
                RectI{static_cast<int>(lastRight), out->boxes.back().y, 0, out->boxes.back().dy});
        } else if (haveLine && spaceSeen) {
            // The space fills the gap between the two strings, down to no width where they touch.
            // Several space instructions in a row still give one character.
            const float gap = std::max(in.bbox.X - lastRight, 0.0f);
            out->text.push_back(u' ');
            out->boxes.push_back(
                RoundBox(Gdiplus::RectF(lastRight, in.bbox.Y, gap, in.bbox.Height)));
        }
        AppendString(out, in, measure, font);
        // The first string of a line sets the bottom afresh and later ones can just lower it, so a
        // taller word counts: bottoms of 40 and 44 give 44, and the next line is then looked for
        // from 43.5 down.
        lineBottom = newLine || !haveLine ? in.bbox.Y + in.bbox.Height
                                          : std::max(lineBottom, in.bbox.Y + in.bbox.Height);
        lastRight = in.bbox.X + in.bbox.Width;
        haveLine = true;
        spaceSeen = false;
    }
    if (measure != nullptr) DeleteDC(measure);
}

// Covers both boxes and what lies between: 10 by 10 at (0, 0) with 5 by 10 at (20, 5) gives 25 by
// 15 at (0, 0). An empty box would pull the result towards its position, which is why LineBoxes
// replaces an empty line instead of joining it.
RectI Union(const RectI& a, const RectI& b)
{
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int x1 = std::max(a.x + a.dx, b.x + b.dx), y1 = std::max(a.y + a.dy, b.y + b.dy);
    return RectI{x0, y0, x1 - x0, y1 - y0};
}

class EbookTextView final : public UiaTextView, public PageTextSource {
public:
    // The controller is borrowed, not owned, and has to outlive this view.
    explicit EbookTextView(EbookController* controller) : controller(controller) {}

    int PageCount() const override { return controller->ShownPageCount(); }
    int CurrentPageNo() const override { return controller->CurrentPageNo(); }
    // The view is its own text source. The cast is needed because the interface returns a mutable
    // source from a const method; the cache behind it is mutable for the same reason.
    PageTextSource* TextCache() const override { return const_cast<EbookTextView*>(this); }
    const WCHAR* FilePath() const override
    {
        const WCHAR* path = controller->GetDoc().GetFilePath();
        return path != nullptr ? path : u"";
    }
    bool PageRect(int pageNo, RectI* client) const override
    {
        // False is kept for numbers outside the book. A page that exists but is not shown succeeds
        // with an empty rectangle.
        if (pageNo < 1 || pageNo > PageCount()) return false;
        const PageControl* control = ControlOf(pageNo);
        *client = control != nullptr ? TextArea(control) : RectI{};
        return true;
    }
    bool PageVisible(int pageNo) const override { return ControlOf(pageNo) != nullptr; }
    RectI ToClient(int pageNo, RectI box) const override
    {
        const PageControl* control = ControlOf(pageNo);
        if (control == nullptr) return RectI{};
        const RectI area = TextArea(control);
        return RectI{box.x + area.x, box.y + area.y, box.dx, box.dy};
    }
    int PageAt(PointI client, PointD* onPage) const override
    {
        // The shown page under the point, else the nearest one across.
        int best = 0, bestDistance = std::numeric_limits<int>::max();
        // Looks at the current page and the one after it, since two can stand side by side. Just
        // the horizontal distance counts. With areas from 100 to 400 and from 420 on, x = 410 is
        // 10 from both and the first one wins. If neither is shown the result is 0 and onPage
        // stays unwritten.
        for (int pageNo : {CurrentPageNo(), CurrentPageNo() + 1}) {
            const PageControl* control = ControlOf(pageNo);
            if (control == nullptr) continue;
            const RectI area = TextArea(control);
            const int distance = client.x < area.x              ? area.x - client.x
                                 : client.x >= area.x + area.dx ? client.x - (area.x + area.dx)
                                                                : 0;
            if (distance < bestDistance) {
                best = pageNo;
                bestDistance = distance;
                *onPage = PointD{static_cast<double>(client.x - area.x),
                                 static_cast<double>(client.y - area.y)};
            }
        }
        return best;
    }
    int ClosestGlyph(int pageNo, PointD at) const override
    {
        const EbookPageText* page = Page(pageNo);
        if (page == nullptr || page->boxes.empty()) return 0;
        size_t best = 0;
        double bestDistance = std::numeric_limits<double>::max();
        for (size_t i = 0; i < page->boxes.size(); ++i) {
            const RectI& r = page->boxes[i];
            // The distance to the box, not to its middle: both parts are 0 for a point inside.
            // Squares are enough for comparing.
            const double dx = std::max({r.x - at.x, 0.0, at.x - (r.x + r.dx)});
            const double dy = std::max({r.y - at.y, 0.0, at.y - (r.y + r.dy)});
            const double distance = dx * dx + dy * dy;
            if (distance < bestDistance) {
                best = i;
                bestDistance = distance;
            }
        }
        // Right of a character's middle, the place after it.
        const RectI& r = page->boxes[best];
        // The result is a place between characters, from 0 to the count of characters. For a box
        // at 10 that is 8 wide, 13 gives the place before the character and 15 the one after it.
        return static_cast<int>(best) + (at.x > r.x + r.dx / 2.0 ? 1 : 0);
    }
    void LineBoxes(int startPage, int startGlyph, int endPage, int endGlyph,
                   std::vector<int>* pages, std::vector<RectI>* boxes) const override
    {
        for (int pageNo = std::max(startPage, 1); pageNo <= endPage; ++pageNo) {
            const EbookPageText* page = Page(pageNo);
            if (page == nullptr) continue;
            const int count = static_cast<int>(page->text.size());
            const int from = pageNo == startPage ? std::clamp(startGlyph, 0, count) : 0;
            const int to = pageNo == endPage ? std::clamp(endGlyph, 0, count) : count;
            RectI line;
            // Runs one step past the last character so that the open line is written out at the
            // end; text is not read there. For "ab\ncd" from 0 to 5, the box of "ab" is written at
            // 2 and that of "cd" at 5. The line break's own box is left out.
            for (int i = from; i <= to; ++i) {
                if (i == to || page->text[i] == u'\n') {
                    if (!line.IsEmpty()) {
                        pages->push_back(pageNo);
                        boxes->push_back(line);
                    }
                    line = RectI{};
                    continue;
                }
                line = line.IsEmpty() ? page->boxes[i] : Union(line, page->boxes[i]);
            }
        }
    }
    TextSelection* Selection() const override { return nullptr; }

    // PageTextSource
    const WCHAR* GetData(int pageNo, int* lenOut, RectI** coordsOut) override
    {
        // The results are cleared first, so a page without text leaves 0 and null. What is
        // returned points into the cache entry: it is good until that page's text is made again or
        // the cache grows.
        if (lenOut != nullptr) *lenOut = 0;
        if (coordsOut != nullptr) *coordsOut = nullptr;
        EbookPageText* page = Page(pageNo);
        if (page == nullptr || page->text.empty()) return nullptr;
        if (lenOut != nullptr) *lenOut = static_cast<int>(page->text.size());
        if (coordsOut != nullptr) *coordsOut = page->boxes.data();
        return page->text.c_str();
    }
    // Tells whether the text is there already, without making it.
    bool HasData(int pageNo) override
    {
        const size_t i = static_cast<size_t>(pageNo - 1);
        const LayoutPage* page = controller->ShownPage(pageNo);
        return page != nullptr && i < cache.size() && cache[i].page == page;
    }

private:
    // The page's text, made when first asked for and again when the layout replaced the page.
    EbookPageText* Page(int pageNo) const
    {
        // Pages of parts not kept now have no text until they are shown again.
        const LayoutPage* page = controller->ShownPage(pageNo);
        if (page == nullptr) return nullptr;
        const size_t count = static_cast<size_t>(controller->ShownPageCount());
        // Growing moves the entries, so a pointer from an earlier call must not be kept across
        // this one.
        if (cache.size() < count) cache.resize(count);
        EbookPageText& entry = cache[pageNo - 1];
        if (entry.page != page) BuildPageText(page, &entry);
        return &entry;
    }
    // The page control showing the page; null when it is not shown.
    const PageControl* ControlOf(int pageNo) const
    {
        PagesLayout* layout = controller->Controls()->pagesLayout;
        const LayoutPage* page = controller->ShownPage(pageNo);
        if (layout == nullptr || page == nullptr) return nullptr;
        // Pages are matched by pointer. A hidden control may still hold a page, so it has to be
        // visible too.
        for (const PageControl* control : {layout->GetPage1(), layout->GetPage2()})
            if (control->IsVisible() && control->GetPage() == page) return control;
        return nullptr;
    }
    // Where the control draws its page's text: its origin in the window, inside its padding.
    static RectI TextArea(const PageControl* control)
    {
        // For a control at 20 with a padding of 10 on both sides and a width of 400, the area
        // starts at 30 and is 380 wide. Without a cached style there is no padding.
        int x = 0, y = 0;
        mui::MapMyToRootPos(control, x, y);
        int left = 0, top = 0, right = 0, bottom = 0;
        if (const mui::CachedStyle* s = control->cachedStyle) {
            left = s->padding.left;
            top = s->padding.top;
            right = s->padding.right;
            bottom = s->padding.bottom;
        }
        return RectI{x + left, y + top, control->pos.Width - left - right,
                     control->pos.Height - top - bottom};
    }

    EbookController* const controller;
    mutable std::vector<EbookPageText> cache;
};

TarvixUIAutomationProvider* RootOf(EbookWindow* win)
{
    return win != nullptr ? TarvixUIAutomationProvider::FromWindow(win->uiaProvider) : nullptr;
}

void AttachBook(TarvixUIAutomationProvider* root, EbookWindow* win)
{
    // The root is tested first: for a window that was not found it is null as well, and win is
    // then not touched.
    if (root != nullptr && win->ebookController != nullptr)
        uia::CreateDocumentProvider(root, std::make_unique<EbookTextView>(win->ebookController));
}

} // namespace

LRESULT EbookOnGetObject(EbookWindow* win, WPARAM wParam, LPARAM lParam)
{
    HWND hwnd = win->hwndFrame;
    if (static_cast<LONG>(lParam) == UiaRootObjectId) {
        auto returnProvider = uia_detail::ReturnRawElementProvider();
        if (returnProvider != nullptr) {
            TarvixUIAutomationProvider* root = RootOf(win);
            // The providers are made when a client first asks. A slot that is taken, but not by
            // this kind of root, is left alone, and the default handling answers.
            if (root == nullptr && win->uiaProvider == nullptr) {
                root = new TarvixUIAutomationProvider(hwnd);
                win->uiaProvider = root->window();
                AttachBook(root, win);
            }
            if (root != nullptr)
                return returnProvider(hwnd, wParam, lParam,
                                      static_cast<IRawElementProviderSimple*>(root));
        }
    }
    return DefWindowProcW(hwnd, WM_GETOBJECT, wParam, lParam);
}

void EbookOnPagesChanged(EbookController* controller)
{
    // The new layout may have another number of pages, and page providers are made per page, so
    // the whole document provider is replaced. Nothing happens until a client has asked for the
    // window.
    EbookWindow* win = FindEbookWindowByController(controller);
    AttachBook(RootOf(win), win);
}

void EbookOnPageShown(EbookController* controller)
{
    // Turning a page is told as a change of selection: without a selection, GetSelection answers
    // with an empty range at the current page, so that is what has moved.
    TarvixUIAutomationProvider* root = RootOf(FindEbookWindowByController(controller));
    TarvixUIAutomationDocumentProvider* document = root != nullptr ? root->GetDocument() : nullptr;
    if (document == nullptr || !document->IsDocumentLoaded()) return;
    if (auto raise = uia_detail::RaiseAutomationEvent())
        raise(static_cast<IRawElementProviderSimple*>(document),
              UIA_Text_TextSelectionChangedEventId);
}
