// How the sidebar, its trees, its splitter and the signature cue banner react to the mouse and
// the keyboard, and how the tab box and the banner paint themselves.
#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/GdiPlusUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/signing/SigningDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasInput.h"
#include "pdf/viewer/Commands.h"
#include "pdf/viewer/Sidebar.h"
#include "pdf/viewer/Toolbar.h"
#include "pdf/viewer/ViewerWindows.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/WinGdi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using HeapText = std::unique_ptr<WCHAR, decltype(&free)>;

constexpr COLORREF kTabSurroundColor = RGB(0x33, 0x33, 0x33);
constexpr COLORREF kTabStripColor = RGB(0x26, 0x26, 0x26);
constexpr COLORREF kTabLineColor = RGB(0x66, 0x66, 0x66);
constexpr COLORREF kTabTitleColor = RGB(0xE6, 0xE6, 0xE6);
// The value -2 read as an unsigned 16-bit number. SignatureTreeCustomDraw accepts either form as
// "no image".
constexpr int kNoTreeImage = 65534;

// The tab under the mouse and whether a WM_MOUSELEAVE was asked for (one sidebar at a time
// has the mouse).
int gHotTab = -1;
bool gTrackingLeave = false;

// One slot for each kind of control, not for each window: every sidebar shares them, which works
// because controls of one kind start out with the same procedure.
WNDPROC gSidebarPrevProc = nullptr;
WNDPROC gCloseButtonPrevProc = nullptr;
WNDPROC gBookmarkTreePrevProc = nullptr;
WNDPROC gSignatureTreePrevProc = nullptr;
WNDPROC gCueBannerPrevProc = nullptr;

// A size of 0 loads the icon in the size it has in the resource, which PaintCueBanner relies on.
// The caller destroys the icon.
HICON LoadModuleIcon(int id, int size)
{
    return static_cast<HICON>(LoadImageW(ViewerResourceModule(),
                                         MAKEINTRESOURCEW(static_cast<UINT>(id)), IMAGE_ICON, size,
                                         size, 0));
}

// Draws the icon at (x, y) in its own size.
void DrawIconAt(HDC hdc, HICON icon, int x, int y)
{
    const SIZE size = GetIconSize(icon);
    if (icon == nullptr || size.cx <= 0 || size.cy <= 0) return;
    // The icon is drawn through an image list of one picture, made for this call. The list holds a
    // copy, so the icon itself still belongs to the caller.
    HIMAGELIST list = ImageList_Create(size.cx, size.cy, ILC_COLOR32 | ILC_MASK, 1, 0);
    if (list == nullptr) return;
    ImageList_ReplaceIcon(list, -1, icon);
    ImageList_Draw(list, 0, hdc, x, y, ILD_TRANSPARENT);
    ImageList_Destroy(list);
}

// For TVGN_ROOT and TVGN_CARET the tree ignores the item, so callers pass null with them.
HTREEITEM NextItem(HWND tree, HTREEITEM item, UINT how)
{
    return reinterpret_cast<HTREEITEM>(
        SendMessageW(tree, TVM_GETNEXTITEM, how, reinterpret_cast<LPARAM>(item)));
}

HTREEITEM SelectedRow(HWND tree)
{
    return NextItem(tree, nullptr, TVGN_CARET);
}

// Null for a null row, and also when the lookup fails, since the structure starts zeroed. The item
// belongs to the tree's root and lives only until that tree is cleared.
DocTocItem* ItemOfRow(HWND tree, HTREEITEM row)
{
    if (row == nullptr) return nullptr;
    TVITEMW item{};
    item.hItem = row;
    item.mask = TVIF_PARAM;
    SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    return reinterpret_cast<DocTocItem*>(item.lParam);
}

// The row under the cursor when the cursor is on its icon, label or state icon.
HTREEITEM RowUnderCursor(HWND tree)
{
    TVHITTESTINFO hit{};
    // Uses the cursor's position now, because the notifications that lead here carry none.
    GetCursorPos(&hit.pt);
    ScreenToClient(tree, &hit.pt);
    HTREEITEM row = reinterpret_cast<HTREEITEM>(
        SendMessageW(tree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
    // The expand button and the blank space beside the label do not count, so a click there opens
    // nothing.
    return (hit.flags & TVHT_ONITEM) != 0 ? row : nullptr;
}

// With labelOnly the rectangle covers just the text, otherwise the whole line. It is in the tree's
// client coordinates, so a menu placed by it needs ClientToScreen first.
RECT RowRect(HWND tree, HTREEITEM row, bool labelOnly)
{
    // The item goes in the rectangle's first bytes.
    RECT r{};
    std::memcpy(&r, &row, sizeof row);
    SendMessageW(tree, TVM_GETITEMRECT, labelOnly ? TRUE : FALSE, reinterpret_cast<LPARAM>(&r));
    return r;
}

// Navigation for a tree row, run on the window thread after the tree's notification.
class GoToTreeLinkTask : public UITask {
public:
    // Keeps the number of the load shown now. Execute compares it later, as another document may
    // have been opened in the meantime.
    GoToTreeLinkTask(DocTocItem* item, WindowInfo* win, bool signatures)
        : m_item(item), m_win(win), m_loadNumber(win->dm != nullptr ? win->dm->loadNumber : 0),
          m_signatures(signatures)
    {
        name = signatures ? "GoToTosLinkTask" : "GoToTocLinkTask";
    }
    void Execute() override
    {
        // The row belongs to the load the window showed when it was chosen.
        if (!ShowsLoad(m_win, m_loadNumber)) return;
        // Clearing a tree deletes its items, so m_item is not read while the tree is unloaded.
        if (!(m_signatures ? m_win->signaturesLoaded : m_win->bookmarksLoaded)) return;
        // Set for the length of the jump: SelectTocItemForPage returns while it is true, so the
        // row the user chose stays selected even if another entry leads to the same page.
        m_win->followingBookmark = true;
        PageDestination* link = m_item->GetLink();
        // The signatures tree follows only destinations inside the document.
        if (link != nullptr && (!m_signatures || link->GetDestType() == DestKind::GoToPosition)) {
            GotoLinkOfWindow(m_win, link);
        } else if (m_item->pageNo > 0) {
            // Used for a row without a link, and for a signature row whose link is not a position
            // in the document. A row with no page either does nothing.
            m_win->dm->GoToPage(m_item->pageNo, 0, true);
        }
        m_win->followingBookmark = false;
    }

private:
    DocTocItem* m_item;
    WindowInfo* m_win;
    unsigned long long m_loadNumber;
    bool m_signatures;
};

void PostTreeLink(WindowInfo* win, DocTocItem* item, bool signatures)
{
    uitask::Post(new GoToTreeLinkTask(item, win, signatures));
}

// What both trees answer alike; -1 when the notification is not one of them.
LRESULT CommonTreeNotify(WindowInfo* win, NMHDR* hdr, bool signatures)
{
    HWND tree = hdr->hwndFrom;
    auto open = [&](HTREEITEM row, bool byMouse) {
        if (signatures)
            OpenSignatureRow(win, tree, row, byMouse);
        else
            OpenBookmarkRow(win, tree, row, byMouse);
    };
    switch (hdr->code) {
    case TVN_SELCHANGEDW: {
        auto* nm = reinterpret_cast<NMTREEVIEWW*>(hdr);
        // Selections made by the program have another action and are ignored. Without this test,
        // SelectTocItemForPage marking the current page would start a jump of its own.
        if (nm->action == TVC_BYMOUSE || nm->action == TVC_BYKEYBOARD)
            open(nm->itemNew.hItem, nm->action == TVC_BYMOUSE);
        return 0;
    }
    case TVN_GETINFOTIPW: FillTreeInfoTip(reinterpret_cast<NMTVGETINFOTIPW*>(hdr)); return 0;
    case TVN_KEYDOWN:
        // The -1 sends other keys on to the tab box's previous procedure.
        if (reinterpret_cast<NMTVKEYDOWN*>(hdr)->wVKey != VK_TAB) return -1;
        AdvanceFocus(win);
        // A non-zero answer keeps the key out of the tree's search by typed letters.
        return 1;
    case NM_CLICK: {
        // Another row is opened by the selection change; the selected one is opened again.
        HTREEITEM row = RowUnderCursor(tree);
        // Both can be null when the click misses the rows and nothing is selected, hence the null
        // test.
        if (row != nullptr && row == SelectedRow(tree)) open(row, true);
        return 0;
    }
    default: return -1;
    }
}

// The shared part of the two trees' procedures; true when the message was answered.
bool CommonTreeMessage(WindowInfo* win, HWND tree, UINT msg, WPARAM wp, LPARAM lp, LRESULT* result)
{
    switch (msg) {
    case WM_KEYDOWN: {
        // Only the keypad's * and / are handled here; all other keys go on to the tree itself.
        if (wp != VK_MULTIPLY && wp != VK_DIVIDE) return false;
        // GetKeyState returns a negative value while the key is down.
        const bool shift = GetKeyState(VK_SHIFT) < 0;
        const UINT code = wp == VK_MULTIPLY ? TVE_EXPAND : TVE_COLLAPSE;
        HTREEITEM root = NextItem(tree, nullptr, TVGN_ROOT);
        if (!shift) {
            // Without Shift only the selected row and what lies below it change; with Shift the
            // whole tree does.
            ApplyExpandRecursively(tree, SelectedRow(tree), code, true);
        } else if (code == TVE_EXPAND) {
            ApplyExpandRecursively(tree, root, code, false);
        } else {
            // A single root row stays open: its children are collapsed.
            HTREEITEM start = root;
            if (root != nullptr && NextItem(tree, root, TVGN_NEXT) == nullptr)
                start = NextItem(tree, root, TVGN_CHILD);
            ApplyExpandRecursively(tree, start, code, false);
        }
        // Opening or closing many rows moves the others, so the selected one is scrolled back into
        // view.
        if (HTREEITEM sel = SelectedRow(tree))
            SendMessageW(tree, TVM_ENSUREVISIBLE, 0, reinterpret_cast<LPARAM>(sel));
        *result = 0;
        return true;
    }
    case WM_ERASEBKGND: *result = 0; return true;
    case WM_CHAR:
        if (wp != VK_ESCAPE || gGlobalPrefs == nullptr || !gGlobalPrefs->EscToExit) return false;
        // The tree is a descendant of the frame and is destroyed with it. The message therefore
        // ends here and is not passed to the previous procedure.
        DestroyWindow(win->hwndFrame);
        *result = 0;
        return true;
    // Windows may send the wheel to the window with the focus, so a focused tree can get it while
    // the mouse is over the page.
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
        // The wheel scrolls what is under the mouse.
        if (IsCursorOverWindow(tree) || win->hwndCanvas == nullptr) return false;
        *result = SendMessageW(win->hwndCanvas, msg, wp, lp);
        return true;
    default: return false;
    }
}

// The shared messages are tried first, then the context menu key, then a click on a signature's
// icon; what is left goes to the procedure the tree had before.
LRESULT TreeWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, WNDPROC prev, bool signatures)
{
    WindowInfo* win = FindWindowInfoByHwnd(hwnd);
    // Messages can arrive while no window record matches the handle, and then the plain tree
    // behaviour is enough.
    if (win == nullptr) return CallPreviousProc(prev, hwnd, msg, wp, lp);
    LRESULT result = 0;
    if (CommonTreeMessage(win, hwnd, msg, wp, lp, &result)) return result;
    // From the keyboard: the selected row's menu, below its label; the outline has none, and
    // neither passes the request on to the canvas.
    if (msg == WM_CONTEXTMENU && lp == -1) {
        HTREEITEM row = SelectedRow(hwnd);
        // The cast holds because the signatures tree is filled with DocTosItem nodes only. With no
        // row selected, ItemOfRow gives null and no menu appears.
        auto* item = signatures ? static_cast<DocTosItem*>(ItemOfRow(hwnd, row)) : nullptr;
        if (item != nullptr && win->dm != nullptr && item->hasStatus) {
            RECT label = RowRect(hwnd, row, true);
            POINT at{label.left, label.bottom};
            ClientToScreen(hwnd, &at);
            ShowSignatureTreeMenu(win, hwnd, item, at.x, at.y);
        }
        return 0;
    }
    // A press on the icon opens or closes the row. The message still goes on below, so the tree
    // also selects the row as usual.
    if (signatures && msg == WM_LBUTTONDOWN) {
        TVHITTESTINFO hit{{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}, 0, nullptr};
        auto row = reinterpret_cast<HTREEITEM>(
            SendMessageW(hwnd, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
        if (row != nullptr && (hit.flags & TVHT_ONITEMICON) != 0)
            SendMessageW(hwnd, TVM_EXPAND, TVE_TOGGLE, reinterpret_cast<LPARAM>(row));
    }
    return CallPreviousProc(prev, hwnd, msg, wp, lp);
}

// Gives 0 for a missing window, so the toolbar and the banner can be added up without checking
// each one.
int Height(HWND hwnd)
{
    if (hwnd == nullptr) return 0;
    RECT r{};
    GetWindowRect(hwnd, &r);
    return r.bottom - r.top;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The tab box

void LayoutSidebar(HWND tabBox)
{
    RECT rc{};
    GetClientRect(tabBox, &rc);
    // Turns the client rectangle into the area beside the tabs, from which the positions below are
    // measured.
    SendMessageW(tabBox, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&rc));
    auto px = [tabBox](int n) { return DpiScaled(tabBox, n); };
    if (HWND close = GetDlgItem(tabBox, IdSidebarClose)) {
        MoveWindow(close, rc.right - px(16), rc.top + px(6), px(16), px(16), TRUE);
        // In plugin mode the sidebar has no close button of its own.
        if (gPluginMode) ShowWindow(close, SW_HIDE);
    }
    // Both trees get the same place, since SetSidebarVisibility shows one at a time. In a display
    // area of 300 by 700 at 96 DPI the tree starts at (5, 26) and is 291 by 663, ending at (296,
    // 689).
    for (int id : {IdTocTree, IdTosTree}) {
        if (HWND tree = GetDlgItem(tabBox, id))
            MoveWindow(tree, rc.left + px(5), rc.top + px(26), rc.right - rc.left - px(9),
                       rc.bottom - rc.top - px(37), TRUE);
    }
}

// Draws everything into a bitmap first and copies it in strips around the trees, so the tabs do
// not flicker and the trees are left alone.
void PaintSidebarTabs(HWND tabBox, HDC hdc)
{
    RECT client{};
    GetClientRect(tabBox, &client);
    RECT display = client;
    SendMessageW(tabBox, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&display));
    // Lengths at 96 DPI, drawn at the box's: the title's band above the tree holds the title
    // at any scale.
    auto px = [tabBox](int n) { return DpiScaled(tabBox, n); };
    const RECT outer{display.left - px(2), display.top + px(2), display.right + px(3),
                     display.bottom - px(3)};
    // The same rectangle as the trees have in LayoutSidebar: 5 from the left, 26 from the top, 4
    // from the right and 11 from the bottom. Change both together, or the strips will overlap the
    // trees or leave gaps.
    const RECT inner{display.left + px(5), display.top + px(26), display.right - px(4),
                     display.bottom - px(11)};
    const int line = px(1);

    HDC mem = CreateCompatibleDC(hdc);
    HBITMAP bmp = CreateCompatibleBitmap(hdc, client.right, client.bottom);
    HGDIOBJ oldBmp = SelectObject(mem, bmp);
    FillRectColor(mem, client, kTabSurroundColor);
    FillRectColor(mem, outer, kTabStripColor);
    // Each pass draws a frame one pixel thick inside the last, so the border grows with the DPI.
    for (int i = 0; i < line; i++)
        FrameRectColor(mem, RECT{outer.left + i, outer.top + i, outer.right - i, outer.bottom - i},
                       kTabLineColor);

    const LRESULT selected = SendMessageW(tabBox, TCM_GETCURSEL, 0, 0);
    auto* images = reinterpret_cast<HIMAGELIST>(SendMessageW(tabBox, TCM_GETIMAGELIST, 0, 0));
    const LRESULT count = SendMessageW(tabBox, TCM_GETITEMCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; i++) {
        RECT r{};
        SendMessageW(tabBox, TCM_GETITEMRECT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&r));
        if (IsRectEmpty(&r)) continue;
        // The tabs are drawn a little right of and below where the control has them. The mouse
        // handling in SidebarWndProc moves its rectangles by the same amount before it invalidates
        // them.
        OffsetRect(&r, px(4), px(4));
        WCHAR label[256] = {};
        TCITEMW item{};
        item.mask = TCIF_TEXT | TCIF_IMAGE;
        item.pszText = label;
        item.cchTextMax = 256;
        SendMessageW(tabBox, TCM_GETITEMW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
        int image = item.iImage;
        if (i == selected) {
            // The fill lies within the tab's border, and only the left, top and bottom lines are
            // drawn after it.
            RECT fill = r;
            InflateRect(&fill, -line, -line);
            FillRectColor(mem, fill, kTabStripColor);
            // Open towards the right, where the tree is.
            FillRectColor(mem, RECT{r.left, r.top, r.left + line, r.bottom}, kTabLineColor);
            FillRectColor(mem, RECT{r.left, r.top, r.right, r.top + line}, kTabLineColor);
            FillRectColor(mem, RECT{r.left, r.bottom - line, r.right, r.bottom}, kTabLineColor);
            // The selected tab's text is the title in the band above the tree. The other tabs show
            // only their icon.
            RECT title{inner.left, outer.top, inner.right, inner.top};
            // 11 points at the device's resolution: at 96 DPI that is 15 pixels after rounding.
            // The negative sign asks for the height of the characters instead of the line.
            HFONT font = CreateFontW(-MulDiv(11, GetDeviceCaps(mem, LOGPIXELSY), 72), 0, 0, 0,
                                     FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0,
                                     u"Microsoft Sans Serif");
            HGDIOBJ oldFont = SelectObject(mem, font);
            SetBkMode(mem, TRANSPARENT);
            SetTextColor(mem, kTabTitleColor);
            DrawTextW(mem, label, -1, &title, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
            SelectObject(mem, oldFont);
            DeleteObject(font);
            // The highlighted images follow the two plain ones, so tab 1 uses image 3. A hot tab
            // gets the same image without the open border.
            image += 2;
        } else if (i == gHotTab) {
            image += 2;
        }
        int cx = 0, cy = 0;
        // Centres the image in the tab. If there is no list, or the tab has no image, the icon is
        // left out.
        if (images != nullptr && image >= 0 && ImageList_GetIconSize(images, &cx, &cy)) {
            ImageList_Draw(images, image, mem, r.left + (r.right - r.left - cx) / 2,
                           r.top + (r.bottom - r.top - cy) / 2, ILD_TRANSPARENT);
        }
    }

    // Everything but where the trees are, so that they are not painted over.
    const RECT strips[] = {
        {client.left, client.top, client.right, inner.top},
        {client.left, inner.bottom, client.right, client.bottom},
        {client.left, inner.top, inner.left, inner.bottom},
        {inner.right, inner.top, client.right, inner.bottom},
    };
    // The strips above, below, left and right of inner. One without width or height, as in a very
    // small box, is skipped.
    for (const RECT& s : strips) {
        if (s.right > s.left && s.bottom > s.top)
            BitBlt(hdc, s.left, s.top, s.right - s.left, s.bottom - s.top, mem, s.left, s.top,
                   SRCCOPY);
    }
    // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
    // back first.
    SelectObject(mem, oldBmp);
    DeleteObject(bmp);
    DeleteDC(mem);
}

LRESULT SidebarWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    WindowInfo* win = FindWindowInfoByHwnd(hwnd);
    if (win == nullptr) return CallPreviousProc(gSidebarPrevProc, hwnd, msg, wp, lp);
    switch (msg) {
    case WM_SIZE: {
        // The tab control handles its new size first, so that LayoutSidebar gets an up-to-date
        // display area from it.
        const LRESULT r = CallPreviousProc(gSidebarPrevProc, hwnd, msg, wp, lp);
        LayoutSidebar(hwnd);
        return r;
    }
    case WM_PAINT: {
        // Without the owner-draw style the control paints itself.
        if ((GetWindowLongW(hwnd, GWL_STYLE) & TCS_OWNERDRAWFIXED) == 0) break;
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        PaintSidebarTabs(hwnd, hdc);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_DRAWITEM:
        // Draw requests from other controls are left to the previous procedure.
        if (wp != IdSidebarClose) break;
        PaintCloseButton(reinterpret_cast<DRAWITEMSTRUCT*>(lp), kTabStripColor);
        return 1;
    case WM_KEYDOWN:
        // The tabs take the arrows; Tab goes on round the window, as from the trees.
        if (wp != VK_TAB) break;
        AdvanceFocus(win);
        return 0;
    // Reports the background as erased, because PaintSidebarTabs covers everything around the
    // trees itself; an erase before it would flicker.
    case WM_ERASEBKGND: return 1;
    case WM_NOTIFY: {
        auto* hdr = reinterpret_cast<NMHDR*>(lp);
        // Stays -1 when the notification is from neither tree or the tree's handler declined it,
        // and then the previous procedure gets it.
        LRESULT r = -1;
        if (hdr->idFrom == IdTocTree)
            r = BookmarkTreeNotify(win, hdr);
        else if (hdr->idFrom == IdTosTree)
            r = SignatureTreeNotify(win, hdr);
        if (r != -1) return r;
        break;
    }
    case WM_COMMAND:
        // The close button is a static control. Its click code, STN_CLICKED, has the same value as
        // BN_CLICKED, so this test works for it.
        if (LOWORD(wp) == IdSidebarClose && HIWORD(wp) == BN_CLICKED) {
            ToggleSidebarBox(win);
            return 0;
        }
        break;
    case WM_MOUSEMOVE: {
        TCHITTESTINFO hit{{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}, 0};
        const auto tab =
            static_cast<int>(SendMessageW(hwnd, TCM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
        // Nothing changes while the mouse stays on the same tab or is between tabs.
        if (tab < 0 || tab == gHotTab) break;
        // A request for WM_MOUSELEAVE is used up when that message arrives, so it is made once and
        // again only after the mouse has left.
        if (!gTrackingLeave) {
            TRACKMOUSEEVENT tme{sizeof(tme), TME_LEAVE, hwnd, 0};
            TrackMouseEvent(&tme);
            gTrackingLeave = true;
        }
        RECT r{};
        SendMessageW(hwnd, TCM_GETITEMRECT, static_cast<WPARAM>(tab), reinterpret_cast<LPARAM>(&r));
        // Moved as in PaintSidebarTabs, so that the invalidated area is where the tab is really
        // drawn.
        OffsetRect(&r, DpiScaled(hwnd, 4), DpiScaled(hwnd, 4));
        InvalidateRect(hwnd, &r, FALSE);
        gHotTab = tab;
        break;
    }
    case WM_MOUSELEAVE: {
        // The next move over a tab has to ask for WM_MOUSELEAVE again.
        gTrackingLeave = false;
        if (gHotTab >= 0) {
            RECT r{};
            SendMessageW(hwnd, TCM_GETITEMRECT, static_cast<WPARAM>(gHotTab),
                         reinterpret_cast<LPARAM>(&r));
            OffsetRect(&r, DpiScaled(hwnd, 4), DpiScaled(hwnd, 4));
            InvalidateRect(hwnd, &r, FALSE);
        }
        // Cleared only after its rectangle has been used above to repaint the tab in its plain
        // form.
        gHotTab = -1;
        break;
    }
    default: break;
    }
    return CallPreviousProc(gSidebarPrevProc, hwnd, msg, wp, lp);
}

// The button's window text serves as its hover flag: "1" while the mouse is over it and empty
// otherwise.
LRESULT SidebarCloseButtonWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_MOUSEMOVE: {
        HeapText text(win::GetText(hwnd), &free);
        // Only the first move onto the button passes this test, so leave tracking and the repaint
        // are not asked for again with every further move.
        if (!text || !str::Eq(text.get(), u"1")) {
            SetWindowTextW(hwnd, u"1");
            TRACKMOUSEEVENT tme{sizeof(tme), TME_LEAVE, hwnd, 0};
            TrackMouseEvent(&tme);
            InvalidateRect(hwnd, nullptr, FALSE);
        }
        break;
    }
    case WM_MOUSELEAVE:
        SetWindowTextW(hwnd, u"");
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case WM_ERASEBKGND: return 0;
    default: break;
    }
    return CallPreviousProc(gCloseButtonPrevProc, hwnd, msg, wp, lp);
}

void SubclassSidebar(WindowInfo* win)
{
    if (win->sidebarBox != nullptr) {
        gSidebarPrevProc = SubclassWindow(win->sidebarBox, SidebarWndProc);
        // Looked up by its id, as no field of the window holds the button.
        if (HWND close = GetDlgItem(win->sidebarBox, IdSidebarClose))
            gCloseButtonPrevProc = SubclassWindow(close, SidebarCloseButtonWndProc);
    }
    if (win->bookmarksTree != nullptr)
        gBookmarkTreePrevProc = SubclassWindow(win->bookmarksTree, BookmarkTreeWndProc);
    if (win->signaturesTree != nullptr)
        gSignatureTreePrevProc = SubclassWindow(win->signaturesTree, SignatureTreeWndProc);
}

void SubclassCueBanner(WindowInfo* win)
{
    if (win->hwndCueBanner != nullptr)
        gCueBannerPrevProc = SubclassWindow(win->hwndCueBanner, CueBannerWndProc);
}

// ---------------------------------------------------------------------------------------------
// The splitter and showing the sidebar

LRESULT SplitterWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_SETCURSOR: SetCursor(LoadCursorW(nullptr, IDC_SIZEWE)); return TRUE;
    // With the capture the splitter goes on getting mouse moves after the cursor leaves its narrow
    // strip.
    case WM_LBUTTONDOWN: SetCapture(hwnd); return 0;
    case WM_MOUSEMOVE:
        // Moves without a press, when the splitter does not hold the capture, change nothing.
        if (GetCapture() == hwnd) {
            if (WindowInfo* win = FindWindowInfoByHwnd(hwnd)) DragSidebarSplitter(win);
        }
        return 0;
    case WM_LBUTTONUP: ReleaseCapture(); return 0;
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

bool DragSidebarSplitter(WindowInfo* win)
{
    POINT pt{};
    GetCursorPos(&pt);
    ScreenToClient(win->hwndFrame, &pt);
    // The sidebar starts at the frame's left edge, so the cursor's position in the frame is also
    // the sidebar's new width.
    const int x = pt.x;
    RECT box{};
    GetWindowRect(win->sidebarBox, &box);
    const int current = box.right - box.left;
    RECT client{};
    GetClientRect(win->hwndFrame, &client);
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;
    const int minDx = DpiScaled(win->hwndFrame, kMinSidebarDx);
    const int splitterDx = DpiScaled(win->hwndFrame, kSplitterDx);
    // The limits are the minimum width and half the frame, widened to include the present width.
    // With a 1200 wide frame at 96 DPI a sidebar of 300 may end from 200 to 600; one already 150
    // wide may end from 150, and one 700 wide up to 700.
    if (x < std::min(current, minDx) || x > std::max(current, width / 2)) {
        SetCursor(LoadCursorW(nullptr, IDC_NO));
        return false;
    }
    SetCursor(LoadCursorW(nullptr, IDC_SIZEWE));
    // Counts the banner and the toolbar as SetSidebarVisibility does, so a drag does not shift the
    // panes up or down.
    int top = 0;
    if (!win->fullscreen && win->presentation == 0) {
        if (win->cueBannerVisible) top += Height(win->hwndCueBanner);
        top += Height(win->hwndReBar);
    }
    const int dy = height - top;
    // The three windows are placed side by side: the sidebar takes x, the splitter its fixed width
    // and the canvas whatever is left.
    MoveWindow(win->sidebarBox, 0, top, x, dy, TRUE);
    MoveWindow(win->sidebarSplitter, x, top, splitterDx, dy, TRUE);
    MoveWindow(win->hwndCanvas, x + splitterDx, top, width - x - splitterDx, dy, TRUE);
    return true;
}

void ToggleSidebarBox(WindowInfo* win)
{
    if (win->dm == nullptr) return;
    if (win->sidebarMode != kSidebarHidden) {
        SetSidebarVisibility(win, kSidebarHidden);
        return;
    }
    BaseEngine* engine = win->dm->Engine();
    if (engine != nullptr && engine->HasTocTree()) {
        SetSidebarVisibility(win, kSidebarBookmarks);
        // SetSidebarVisibility may have kept the sidebar hidden for a presentation. The focus
        // moves only if the tree was really shown.
        if (win->sidebarMode == kSidebarBookmarks) {
            SetFocus(win->bookmarksTree);
            return;
        }
    }
    if (engine != nullptr && engine->HasTosTree()) {
        SetSidebarVisibility(win, kSidebarSignatures);
        if (win->sidebarMode == kSidebarSignatures) SetFocus(win->signaturesTree);
    }
}

// ---------------------------------------------------------------------------------------------
// The trees

LRESULT BookmarkTreeNotify(WindowInfo* win, NMHDR* hdr)
{
    switch (hdr->code) {
    case NM_CUSTOMDRAW: return CDRF_DODEFAULT;
    // Enter goes straight to the link, past the limit that OpenBookmarkRow sets for moving through
    // the rows with the arrow keys, so it also follows links that lead out of the document.
    case NM_RETURN: {
        DocTocItem* item = ItemOfRow(hdr->hwndFrom, SelectedRow(hdr->hwndFrom));
        if (item != nullptr && win->dm != nullptr) PostTreeLink(win, item, false);
        return 0;
    }
    default: return CommonTreeNotify(win, hdr, false);
    }
}

LRESULT SignatureTreeNotify(WindowInfo* win, NMHDR* hdr)
{
    switch (hdr->code) {
    case NM_CUSTOMDRAW:
        return SignatureTreeCustomDraw(hdr->hwndFrom, reinterpret_cast<NMTVCUSTOMDRAW*>(hdr));
    // The null row stands for the selected one, and passing true lifts the limit for keyboard
    // browsing, as Enter is a deliberate choice.
    case NM_RETURN: OpenSignatureRow(win, hdr->hwndFrom, nullptr, true); return 0;
    case NM_RCLICK: {
        // The menu is for the row under the cursor, which need not be the selected one.
        HTREEITEM row = RowUnderCursor(hdr->hwndFrom);
        auto* item = static_cast<DocTosItem*>(ItemOfRow(hdr->hwndFrom, row));
        // Nodes without a status get no menu.
        if (item == nullptr || win->dm == nullptr || !item->hasStatus) return 0;
        POINT pt{};
        GetCursorPos(&pt);
        ShowSignatureTreeMenu(win, hdr->hwndFrom, item, pt.x, pt.y);
        return 0;
    }
    default: return CommonTreeNotify(win, hdr, true);
    }
}

LRESULT BookmarkTreeWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    return TreeWndProc(hwnd, msg, wp, lp, gBookmarkTreePrevProc, false);
}

LRESULT SignatureTreeWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    return TreeWndProc(hwnd, msg, wp, lp, gSignatureTreePrevProc, true);
}

void FillTreeInfoTip(NMTVGETINFOTIPW* info)
{
    // The length test also protects the subtraction further down, where one character is kept for
    // the terminator.
    if (info == nullptr || info->pszText == nullptr || info->cchTextMax <= 0) return;
    HWND tree = info->hdr.hwndFrom;
    auto* item = reinterpret_cast<DocTocItem*>(info->lParam);
    if (item == nullptr) item = ItemOfRow(tree, info->hItem);
    PageDestination* link = item != nullptr ? item->GetLink() : nullptr;
    // The text comes from the link as a heap string that is freed on return. A row without one
    // gets no tip, even if its label is cut off.
    HeapText value(link != nullptr ? link->GetDestValue() : nullptr, &free);
    if (!value) return;

    std::u16string tip;
    const RECT row = RowRect(tree, info->hItem, false);
    const RECT label = RowRect(tree, info->hItem, true);
    // Compares the visible line's right edge with the label's, with two pixels to spare: at 200, a
    // label ending at 202 counts as whole and one ending at 203 as cut off.
    if (row.right + 2 < label.right) {
        // The label is cut off: the tip shows it whole first.
        WCHAR full[1024] = {};
        TVITEMW tv{};
        tv.hItem = info->hItem;
        tv.mask = TVIF_TEXT;
        tv.pszText = full;
        tv.cchTextMax = 1024;
        SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&tv));
        tip += full;
        tip += u"\r\n";
    }
    if (link->GetDestType() == DestKind::OpenEmbeddedFile) {
        HeapText attachment(str::Format(TranslateString("Attachment: %s"), value.get()), &free);
        tip += attachment.get();
    } else {
        tip += value.get();
    }
    // With a buffer of 80 characters at most 79 are copied, and the terminator always fits.
    const size_t room = static_cast<size_t>(info->cchTextMax) - 1;
    const size_t n = std::min(room, tip.size());
    std::copy(tip.begin(), tip.begin() + static_cast<std::ptrdiff_t>(n), info->pszText);
    info->pszText[n] = 0;
}

void OpenBookmarkRow(WindowInfo* win, HWND tree, HTREEITEM row, bool byMouse)
{
    // A null row stands for the selected one; if nothing is selected either, ItemOfRow returns
    // null and the call ends.
    if (row == nullptr) row = SelectedRow(tree);
    DocTocItem* item = ItemOfRow(tree, row);
    if (item == nullptr || win->dm == nullptr) return;
    if (!byMouse) {
        // Browsing with the keyboard opens no web link, file or attachment.
        PageDestination* link = item->GetLink();
        if (link == nullptr && item->pageNo == 0) return;
        if (link != nullptr && link->GetDestType() != DestKind::GoToPosition && item->pageNo == 0)
            return;
    }
    // Posted instead of run here, because this can be called from within the tree's own
    // notification.
    PostTreeLink(win, item, false);
}

void OpenSignatureRow(WindowInfo* win, HWND tree, HTREEITEM row, bool byMouse)
{
    if (row == nullptr) row = SelectedRow(tree);
    DocTocItem* item = ItemOfRow(tree, row);
    if (item == nullptr || win->dm == nullptr) return;
    // Not every node has to be a PdfTosItem, so the type is checked at run time. One with details
    // opens the dialog, whether chosen by mouse or by keyboard.
    auto* pdfItem = dynamic_cast<PdfTosItem*>(item);
    if (pdfItem != nullptr && pdfItem->details != nullptr) {
        // The dialog is modal: the call returns only once it is closed, and the details must exist
        // until then.
        DialogBoxParamW(ViewerResourceModule(), MAKEINTRESOURCEW(IDD_SIGNATURE_PROPERTIES), tree,
                        SignaturePropertiesDlgProc, reinterpret_cast<LPARAM>(pdfItem->details));
        return;
    }
    // A node with neither link nor page leads nowhere. What kind of link it is does not matter
    // here, since GoToTreeLinkTask sorts that out for signatures.
    if (!byMouse && item->GetLink() == nullptr && item->pageNo == 0) return;
    PostTreeLink(win, item, true);
}

// The sibling goes on the stack before the child, so the child is handled first. For A with
// children A1 and A2, followed by B, the order is A, A1, A2, B.
void ApplyExpandRecursively(HWND tree, HTREEITEM row, UINT code, bool thisRowOnly)
{
    // Outlines come from files: a deep one must not deepen the stack. Rows are handled parent
    // before child, so a collapse hides the rows below it before they are reached.
    std::vector<HTREEITEM> pending;
    if (row != nullptr) pending.push_back(row);
    bool first = true;
    while (!pending.empty()) {
        HTREEITEM r = pending.back();
        pending.pop_back();
        // Only the starting row can be kept from reaching its siblings; the rows below it always
        // include theirs.
        if (!(first && thisRowOnly))
            if (HTREEITEM sibling = NextItem(tree, r, TVGN_NEXT)) pending.push_back(sibling);
        first = false;
        SendMessageW(tree, TVM_EXPAND, code, reinterpret_cast<LPARAM>(r));
        if (HTREEITEM child = NextItem(tree, r, TVGN_CHILD)) pending.push_back(child);
    }
}

LRESULT SignatureTreeCustomDraw(HWND tree, NMTVCUSTOMDRAW* cd)
{
    // The tree asks once for each paint. This answer makes it ask again for each row, and the rest
    // of the function handles those calls.
    if (cd->nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
    if (cd->nmcd.dwDrawStage != CDDS_ITEMPREPAINT) return CDRF_DODEFAULT;
    auto row = reinterpret_cast<HTREEITEM>(cd->nmcd.dwItemSpec);
    TVITEMW item{};
    item.hItem = row;
    item.mask = TVIF_IMAGE | TVIF_STATE | TVIF_CHILDREN;
    item.stateMask = TVIS_EXPANDED;
    SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    const bool noImage = item.iImage == kNoTreeImage || item.iImage == -2;
    const bool hasChildren = NextItem(tree, row, TVGN_CHILD) != nullptr || item.cChildren > 0;
    // A group row without an image of its own gets an open or closed icon left of its label. A
    // node with a status image keeps that one.
    if (noImage && hasChildren) {
        const bool expanded = (item.state & TVIS_EXPANDED) != 0;
        HICON icon =
            LoadModuleIcon(expanded ? kIconRowExpanded : kIconRowCollapsed, DpiScaled(tree, 16));
        const SIZE size = GetIconSize(icon);
        const RECT label = RowRect(tree, row, true);
        // The icon ends 2 pixels before the label at 96 DPI and is centred on its height. With a
        // label at 40, from 100 to 118, a 16 pixel icon goes to (22, 101).
        DrawIconAt(cd->nmcd.hdc, icon, label.left - DpiScaled(tree, 2) - size.cx,
                   label.top + (label.bottom - label.top - size.cy) / 2);
        if (icon != nullptr) DestroyIcon(icon);
    }
    // The tree still draws the row itself after this.
    return CDRF_DODEFAULT;
}

// ---------------------------------------------------------------------------------------------
// The cue banner

const WCHAR* CueBannerText(int state, int* iconId)
{
    // The table is indexed by the state, which PaintCueBanner gets from worstSignatureStatus. The
    // order of the entries must therefore follow the status values, and a new state needs both a
    // new entry and a wider range check.
    struct Entry {
        const char* text;
        int icon;
    };
    static const Entry kEntries[] = {
        {"Signed and all signature are valid.", 111},
        {"At lease one signature field requires signing.", 113},
        {"At lease one signature requires validating.", 110},
        {"At least one signature has problems.", 113},
        {"At least one signature has problems.", 113},
        {"At least one signature has problems.", 113},
        {"At lease one signature requires validating.", 110},
        {"At least one signature is invalid.", 115},
    };
    // Keeps the index inside the eight entries. The null text and icon 0 make PaintCueBanner draw
    // only the bottom line.
    if (state < 0 || state > 7) {
        *iconId = 0;
        return nullptr;
    }
    *iconId = kEntries[state].icon;
    return TranslateString(kEntries[state].text);
}

void PlaceCueBannerCloseButton(HWND banner)
{
    HWND close = GetDlgItem(banner, IdCueBannerClose);
    if (close == nullptr) return;
    RECT rc{};
    GetClientRect(banner, &rc);
    const int h = rc.bottom - rc.top;
    const int size = DpiScaled(banner, 16);
    // Centred vertically, with the same gap on the right as above. In a banner 40 high with a
    // button of 16, the left edge is 28 from the right side and the top is at 12, which leaves 12
    // on the right as well.
    MoveWindow(close, rc.right - (h + size) / 2, (h - size) / 2, size, size, TRUE);
}

// Draws over the colour that WM_ERASEBKGND has filled in and does not fill the background itself.
void PaintCueBanner(HWND banner, HDC hdc, int state)
{
    RECT rc{};
    GetClientRect(banner, &rc);
    int iconId = 0;
    const WCHAR* text = CueBannerText(state, &iconId);
    HICON icon = iconId != 0 ? LoadModuleIcon(iconId, 0) : nullptr;
    SIZE size = GetIconSize(icon);
    // Without a usable icon a size of 16 is assumed, so the text keeps its place.
    if (size.cx <= 0) size = SIZE{16, 16};
    // The space above the icon also sets the left margin. With a height of 40 and an icon of 16 it
    // is 12: the icon goes to (14, 12) and the text starts at 35.
    const int m = (rc.bottom - rc.top - size.cy) / 2;
    if (icon != nullptr) {
        DrawIconAt(hdc, icon, m + 2, m);
        DestroyIcon(icon);
    }
    if (text != nullptr) {
        // A stock font is not ours to delete, so only the earlier selection is put back
        // afterwards.
        HGDIOBJ oldFont = SelectObject(hdc, GetStockObject(DEFAULT_GUI_FONT));
        SetBkMode(hdc, TRANSPARENT);
        SetTextColor(hdc, GetSysColor(COLOR_WINDOWTEXT));
        RECT tr{m + size.cx + 7, rc.top, rc.right, rc.bottom};
        DrawTextW(hdc, text, -1, &tr, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        SelectObject(hdc, oldFont);
    }
    FillRectColor(hdc, RECT{rc.left, rc.bottom - 1, rc.right, rc.bottom}, kBandLineColor);
}

LRESULT CueBannerWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    WindowInfo* win = FindWindowInfoByHwnd(hwnd);
    if (win == nullptr) return CallPreviousProc(gCueBannerPrevProc, hwnd, msg, wp, lp);
    switch (msg) {
    case WM_SIZE: PlaceCueBannerCloseButton(hwnd); return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        // The status is read at each paint, so a changed one shows as soon as ShowSignatureBanner
        // invalidates the banner.
        PaintCueBanner(hwnd, hdc, win->worstSignatureStatus);
        EndPaint(hwnd, &ps);
        return 0;
    }
    // Filled here because the text is drawn with a transparent background and needs the banner's
    // colour beneath it.
    case WM_ERASEBKGND: {
        RECT rc{};
        GetClientRect(hwnd, &rc);
        FillRectColor(reinterpret_cast<HDC>(wp), rc, kCueBannerColor);
        return 1;
    }
    case WM_DRAWITEM:
        if (wp != IdCueBannerClose) break;
        PaintCloseButton(reinterpret_cast<DRAWITEMSTRUCT*>(lp), kCueBannerColor);
        return 1;
    case WM_COMMAND:
        if (LOWORD(wp) == IdCueBannerClose && HIWORD(wp) == BN_CLICKED) {
            // Hides the banner and gives its height back to the sidebar and canvas.
            // cueBannerEnabled is left as it is, so a later UpdateCueBanner can show the banner
            // again.
            ShowSignatureBanner(win, false);
            return 0;
        }
        break;
    default: break;
    }
    return CallPreviousProc(gCueBannerPrevProc, hwnd, msg, wp, lp);
}
