// The window's selection: kept in page units (one entry per page), so that it survives scrolling
// and zooming; made from a screen rectangle or from a text selection; selected all at once; and
// copied as text and as a picture.
#include "pdf/base/AppPolicy.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/RenderedBitmap.h"
#include "pdf/engine/TextSelection.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasInput.h"
#include "pdf/viewer/UiaProviders.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <utility>

namespace {

using WStrPtr = std::unique_ptr<WCHAR, decltype(&free)>;

// The common part of two rectangles, worked out in 64 bits: a rectangle that reaches the
// largest coordinate (Select All) does not overflow.
RectI IntersectWide(RectI a, RectI b)
{
    // Both far edges are widened before the addition. The result lies inside both rectangles, so
    // its origin and size fit an int again and the casts lose nothing. Rectangles that only touch,
    // such as one ending at x = 10 and one starting there, give the empty rectangle.
    int64_t x0 = std::max<int64_t>(a.x, b.x);
    int64_t y0 = std::max<int64_t>(a.y, b.y);
    int64_t x1 = std::min<int64_t>(int64_t{a.x} + a.dx, int64_t{b.x} + b.dx);
    int64_t y1 = std::min<int64_t>(int64_t{a.y} + a.dy, int64_t{b.y} + b.dy);
    if (x1 <= x0 || y1 <= y0) return RectI{};
    return RectI{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                 static_cast<int>(y1 - y0)};
}

// GetFocus returns null when no window of this thread has the focus, so without the null test a
// missing box would count as focused.
bool HasFocus(HWND hwnd)
{
    return hwnd != nullptr && GetFocus() == hwnd;
}

} // namespace

// Back from page units to the screen, at the current scroll position and zoom. An empty result
// means there is nothing to draw now, not that the entry is invalid; SelectionUnion skips such
// entries.
RectI SelectionOnPage::GetRect(DisplayModel* dm) const
{
    if (dm == nullptr || !dm->PageShown(pageNo) || !dm->PageVisible(pageNo)) return RectI{};
    return dm->CvtToScreen(pageNo, rect);
}

// The caller owns the list. Null stands for "nothing selected", so a list that is returned has at
// least one entry. Pages are tested for being shown, not for being visible, which lets SelectAll
// reach pages scrolled out of view.
Vec<SelectionOnPage>* SelectionOnPage::FromRectangle(DisplayModel* dm, RectI rect)
{
    if (dm == nullptr) return nullptr;
    auto* sel = new Vec<SelectionOnPage>();
    for (int pageNo = dm->PageCount(); pageNo >= 1; pageNo--) {
        PageInfo* info = dm->GetPageInfo(pageNo);
        if (info == nullptr || !info->shown) continue;
        RectI common = IntersectWide(info->pageOnScreen, rect);
        if (common.IsEmpty()) continue;
        PointD a = dm->CvtFromScreen(PointI{common.x, common.y}, pageNo);
        PointD b = dm->CvtFromScreen(PointI{common.x + common.dx, common.y + common.dy}, pageNo);
        sel->Append(SelectionOnPage{pageNo, RectD::FromXY(a.x, a.y, b.x, b.y)});
    }
    // Besides turning an empty list into null, this keeps Size() - 1 below from wrapping round, as
    // the index is unsigned.
    if (sel->Size() == 0) {
        delete sel;
        return nullptr;
    }
    // The pages were gathered from last to first. Entries 3, 2, 1 become 1, 2, 3, the order in
    // which CopySelection joins the text and from which it takes its first page.
    for (size_t i = 0, j = sel->Size() - 1; i < j; i++, j--)
        std::swap(sel->At(i), sel->At(j));
    return sel;
}

// Makes one entry per rectangle of the text, so a page can occur several times. The rectangles are
// stored as page units without conversion. The caller owns the list, and null means no text is
// selected.
Vec<SelectionOnPage>* SelectionOnPage::FromTextSelection(const TextSel* textSel)
{
    if (textSel == nullptr || textSel->len <= 0) return nullptr;
    auto* sel = new Vec<SelectionOnPage>();
    for (int i = 0; i < textSel->len; i++) {
        const RectI& r = textSel->rects[i];
        sel->Append(SelectionOnPage{textSel->pages[i],
                                    RectD{static_cast<double>(r.x), static_cast<double>(r.y),
                                          static_cast<double>(r.dx), static_cast<double>(r.dy)}});
    }
    return sel;
}

// The result is in screen coordinates, and empty when no selected part is visible.
RectI SelectionUnion(WindowInfo* win)
{
    RectI u{};
    if (win->selectionOnPage == nullptr || win->dm == nullptr) return u;
    bool first = true;
    for (const SelectionOnPage& s : *win->selectionOnPage) {
        RectI r = s.GetRect(win->dm);
        if (r.IsEmpty()) continue;
        // The first visible rectangle replaces u; merging it with the initial zeros would stretch
        // the union to the canvas origin. After that, {100, 50, 20, 10} and {90, 70, 50, 10} give
        // {90, 50, 50, 30}.
        if (first) {
            u = r;
            first = false;
            continue;
        }
        int x0 = std::min(u.x, r.x), y0 = std::min(u.y, r.y);
        int x1 = std::max(u.x + u.dx, r.x + r.dx), y1 = std::max(u.y + u.dy, r.y + r.dy);
        u = RectI{x0, y0, x1 - x0, y1 - y0};
    }
    return u;
}

// With select set, the text selection is first extended to the end point of selectionRect;
// otherwise the page rectangles are only rebuilt from the existing result.
void UpdateTextSelection(WindowInfo* win, bool select)
{
    DisplayModel* dm = win->dm;
    if (dm == nullptr || dm->textSelection == nullptr) return;
    if (select) {
        PointI end{win->selectionRect.x + win->selectionRect.dx,
                   win->selectionRect.y + win->selectionRect.dy};
        int pageNo = dm->GetPageNoByPoint(end);
        // An end point outside the pages leaves the text selection as it was, but the list below
        // is still rebuilt.
        if (pageNo >= 1 && pageNo <= dm->PageCount()) {
            PointD pt = dm->CvtFromScreen(end, pageNo);
            int glyph = dm->textSelection->FindClosestGlyph(pageNo, pt.x, pt.y);
            dm->textSelection->SelectUpTo(pageNo, glyph);
        }
    }
    // The old list goes before its pointer is overwritten. The text result has to survive this
    // call, because the next line reads it.
    DeleteSelectionInfo(win, false);
    win->selectionOnPage = SelectionOnPage::FromTextSelection(&dm->textSelection->result);
    win->showSelection = win->selectionOnPage != nullptr;
    uia::OnSelectionChanged(win);
}

void SelectAll(WindowInfo* win)
{
    if (!HasPermission(Perm_CopySelection) || win->dm == nullptr) return;
    // While the find or page box has the focus, the command selects the text of that box and
    // leaves the document's selection alone.
    if (HasFocus(win->findBox) || HasFocus(win->pageBox)) {
        SendMessageW(GetFocus(), EM_SETSEL, 0, -1);
        return;
    }
    if (win->dm->engineType == kEngineTypeChm) {
        gCanvasInputHooks.chmSelectAll(win);
        return;
    }
    DeleteSelectionInfo(win, true);
    constexpr int kFar = 1 << 30;
    // Spans -1073741824 to 1073741823 on both axes, so the intersection with a page is the whole
    // page, wherever it is scrolled to.
    RectI everything{-kFar, -kFar, std::numeric_limits<int>::max(),
                     std::numeric_limits<int>::max()};
    win->selectionOnPage = SelectionOnPage::FromRectangle(win->dm, everything);
    win->showSelection = win->selectionOnPage != nullptr;
    win->RepaintCanvas();
    // Readers learn the pages selected whole, as text from the first's start to the last's end.
    int first = -1, last = -1;
    for (size_t i = 0; win->selectionOnPage != nullptr && i < win->selectionOnPage->Size(); ++i) {
        const int pageNo = win->selectionOnPage->At(i).pageNo;
        // -1 means no page yet and must not enter the minimum, or it would stay there. Pages 2, 3
        // and 5 give 2 and 5; without a selection both remain -1.
        first = first < 0 ? pageNo : std::min(first, pageNo);
        last = std::max(last, pageNo);
    }
    uia::OnPagesSelected(win, first, last);
}

void CopySelection(WindowInfo* win)
{
    DisplayModel* dm = win->dm;
    if (win->selectionOnPage == nullptr || win->selectionOnPage->Size() == 0 || dm == nullptr ||
        dm->Engine() == nullptr)
        return;
    // From here on, every way out has to close the clipboard.
    if (!OpenClipboard(nullptr)) return;
    EmptyClipboard();
    BaseEngine* engine = dm->Engine();

    if (engine->AllowsCopyingText() && !engine->IsImageDocument()) {
        WStrPtr text(nullptr, &free);
        bool fromTextSelection = dm->textSelection != nullptr && dm->textSelection->result.len > 0;
        if (fromTextSelection) {
            text.reset(dm->textSelection->ExtractText(u"\r\n"));
        } else {
            // A region selection has no text result of its own, so the text under each entry is
            // collected in list order, with nothing added between the parts.
            std::u16string all;
            for (const SelectionOnPage& s : *win->selectionOnPage) {
                WStrPtr part(dm->GetTextInRegion(s.pageNo, s.rect), &free);
                if (part) all += part.get();
            }
            text.reset(str::Dup(all.c_str()));
        }
        if (text && *text.get() != 0) CopyTextToClipboard(text.get(), true);
        // A text selection is copied as text alone. A region goes on to the picture below, so that
        // both formats are offered.
        if (fromTextSelection) {
            CloseClipboard();
            return;
        }
    } else if (win->notifications != nullptr && win->hwndCanvas != nullptr) {
        ShowNotification(*win->notifications, win->hwndCanvas,
                         TranslateString("Copying text was denied (copying as image only)"), true,
                         false, NG_RESPONSE_TO_ACTION);
    }

    // The picture shows the first entry only: a region over pages 2 to 4 yields the text of all
    // three but the image of page 2, at that page's current zoom and rotation.
    const SelectionOnPage& first = win->selectionOnPage->At(0);
    std::unique_ptr<RenderedBitmap> bmp(
        engine->RenderBitmap(first.pageNo, dm->GetZoomReal(first.pageNo), dm->Rotation(),
                             &first.rect, RenderUsage::Export));
    if (bmp && bmp->GetBitmap() != nullptr) {
        // The clipboard takes a bitmap of its own: the rendered one dies with bmp.
        HANDLE copy = CopyImage(bmp->GetBitmap(), IMAGE_BITMAP, 0, 0, 0);
        // Once the clipboard has accepted the copy it owns the handle, so it is deleted here only
        // after a failure.
        if (copy != nullptr && !CopyImageToClipboard(static_cast<HBITMAP>(copy), true))
            DeleteObject(static_cast<HGDIOBJ>(copy));
    }
    CloseClipboard();
}
