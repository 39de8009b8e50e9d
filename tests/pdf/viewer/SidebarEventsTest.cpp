// The sidebar's trees, splitter, tab box and the cue banner headless: keyboard browsing never
// opens a web link or an attachment, clicks do; the splitter's limits; numpad expansion; the
// painted colours of the tabs and the banner.
#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/PdfSigInfo.h"
#include "pdf/signing/SigningDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/Sidebar.h"
#include "pdf/viewer/Toolbar.h"
#include "platform/ui/Automation.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/WinUser.h"
#include "tests/pdf/viewer/LabelledEngine.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<DestKind> g_followed;

// Keeps only a pointer to the value, so the string must outlive the object; the tests pass
// literals or null.
struct FakeDest : PageDestination {
    FakeDest(DestKind kind, int page, const WCHAR* value) : kind(kind), page(page), value(value) {}
    DestKind GetDestType() const override { return kind; }
    int GetDestPageNo() const override { return page; }
    RectD GetDestRect() const override { return {}; }
    // Each call hands out a fresh copy, or null when the destination has no value.
    WCHAR* GetDestValue() const override { return value != nullptr ? str::Dup(value) : nullptr; }
    // The link handler offers an attachment for saving.
    bool SaveEmbeddedFile(LinkSaverUI* /*saver*/) override
    {
        // Noting the kind and returning false lets a test see that a save was asked for without
        // any file being written.
        g_followed.push_back(kind);
        return false;
    }
    DestKind kind;
    int page;
    const WCHAR* value;
};

// Owns its destination. A null one makes a plain entry, whose own page number is then what counts.
struct FakeTocItem : DocTocItem {
    FakeTocItem(const WCHAR* title, int pageNo, FakeDest* dest)
        : DocTocItem(str::Dup(title), pageNo), dest(dest)
    {
    }
    ~FakeTocItem() override { delete dest; }
    PageDestination* GetLink() override { return dest; }
    FakeDest* dest;
};

// An outline: a page link, a web link, an attachment, a plain page entry with two children.
struct OutlineEngine : LabelledEngine {
    OutlineEngine() : LabelledEngine(10, true) {}
    bool HasTocTree() const override { return true; }
    // Builds a new tree on each call. The order matters: the tests address top-level rows by
    // index, with 0 the chapter, 1 the web link, 2 the attachment and 3 the plain entry.
    DocTocItem* GetTocTree() override
    {
        // The entry's own page is 0 while its destination says 3, so arriving on page 3 shows that
        // the destination was used.
        auto* first =
            new FakeTocItem(u"Chapter", 0, new FakeDest(DestKind::GoToPosition, 3, nullptr));
        first->AddSibling(new FakeTocItem(
            u"Web", 0, new FakeDest(DestKind::OpenUrl, 0, u"https://example.org/")));
        first->AddSibling(new FakeTocItem(
            u"Attachment", 0, new FakeDest(DestKind::OpenEmbeddedFile, 0, u"data.bin")));
        auto* plain = new FakeTocItem(u"Plain", 5, nullptr);
        plain->child = new FakeTocItem(u"Inner", 6, nullptr);
        plain->child->child = new FakeTocItem(u"Deepest", 7, nullptr);
        first->AddSibling(plain);
        int id = 1;
        // Numbers the top level 1 to 4. The loop follows next and not child, so the two nested
        // entries get no number here.
        for (DocTocItem* i = first; i != nullptr; i = i->next)
            i->id = id++;
        return first;
    }
};

// Adds nothing to the default handling, so whatever the tests measure comes from the sidebar code
// and not from the frame.
LRESULT FrameProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    return DefWindowProcW(hwnd, msg, wp, lp);
}

class SidebarEventsTest : public ::testing::Test {
protected:
    // Window classes belong to the process, so they are registered once per suite. The splitter
    // gets its real window procedure because one test drags it with mouse messages.
    static void SetUpTestSuite()
    {
        uitask::Initialize();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = SplitterWndProc;
        wc.lpszClassName = kSidebarSplitterClass;
        RegisterClassExW(&wc);
        // The same structure is reused; only the procedure and the class name differ between the
        // two classes.
        wc.lpfnWndProc = FrameProc;
        wc.lpszClassName = u"SidebarEventsFrame";
        RegisterClassExW(&wc);
    }
    void SetUp() override
    {
        CreateGlobalPrefs();
        g_followed.clear();
        m_frame = CreateWindowExW(0, u"SidebarEventsFrame", u"frame", WS_OVERLAPPEDWINDOW, 0, 0,
                                  1000, 700, nullptr, nullptr, nullptr, nullptr);
        ShowWindow(m_frame, SW_SHOW);
        m_win = new WindowInfo(m_frame);
        // The canvas starts at 10 by 10, so any larger size seen later was set by the layout code.
        m_win->hwndCanvas = CreateWindowExW(0, u"Static", u"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10,
                                            m_frame, nullptr, nullptr, nullptr);
        CreateMainToolbar(m_win);
        CreateSidebar(m_win);
        CreateSignatureBanner(m_win);
        AddWindowInfo(m_win);
        m_win->dm = new DisplayModel(new OutlineEngine(), kEngineTypePdf, m_win);
        m_win->dm->SetInitialViewSettings(DM_SINGLE_PAGE, 1, SizeI{700, 500}, 72);
        m_win->dm->Relayout(100.0f, 0);
        // Starts on page 1, so that later checks for pages 3 and 5 can only pass after a real
        // move.
        m_win->dm->GoToPage(1, 0);
    }
    // The order matters. Pending tasks run while the window object still exists, and both trees
    // are emptied before it is deleted. Plug-in mode is a global that a test may leave on, so it
    // is reset first.
    void TearDown() override
    {
        gPluginMode = false;
        RemoveWindowInfo(m_win);
        uitask::DrainQueue();
        ClearTocTree(m_win);
        ClearSignaturesTree(m_win);
        delete m_win;
        DestroyWindow(m_frame);
        // The host goes after the frame: in the plug-in test the frame is its child, and
        // destroying the host first would already have destroyed the frame.
        if (m_host != nullptr) DestroyWindow(m_host);
        DeleteGlobalPrefs();
        // Drops answers that no dialog used up, so they can't reach a dialog in a later test.
        ClearAutomationAnswers();
    }
    // Counts top-level rows only, since it steps from sibling to sibling; expanded children don't
    // shift the index. Gives null when the index is past the end.
    HTREEITEM Row(HWND tree, int index) const
    {
        auto row = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
        for (int i = 0; i < index && row != nullptr; i++)
            row = reinterpret_cast<HTREEITEM>(
                SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(row)));
        return row;
    }
    // A click on the row's label, with the cursor there.
    void Click(HWND tree, HTREEITEM row) const
    {
        RECT r{};
        // TVM_GETITEMRECT reads the item handle from the first bytes of the rectangle and then
        // overwrites them with the result. Copying the bytes avoids writing a handle through a
        // RECT pointer.
        std::memcpy(&r, &row, sizeof row);
        SendMessageW(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&r));
        // Three pixels inside the label's left edge and halfway down the row, so the point is on
        // the text and not on the expand button.
        POINT pt{r.left + 3, (r.top + r.bottom) / 2};
        POINT screen = pt;
        ClientToScreen(tree, &screen);
        // The messages carry client coordinates and the cursor uses screen ones. Both name the
        // same point, so code that asks for the cursor position agrees with code that reads the
        // message.
        SetCursorPos(screen.x, screen.y);
        SendMessageW(tree, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(pt.x, pt.y));
        SendMessageW(tree, WM_LBUTTONUP, 0, MAKELPARAM(pt.x, pt.y));
        // The row is followed by a queued task, so without this the caller would check too early.
        uitask::DrainQueue();
    }
    static bool Expanded(HWND tree, HTREEITEM row)
    {
        TVITEMW item{};
        item.hItem = row;
        item.mask = TVIF_STATE;
        item.stateMask = TVIS_EXPANDED;
        SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
        return (item.state & TVIS_EXPANDED) != 0;
    }
    // Takes client coordinates. UpdateWindow paints at once, but only what is already marked
    // invalid, so a caller that changed something the control does not repaint by itself must
    // invalidate it first.
    static COLORREF Pixel(HWND hwnd, int x, int y)
    {
        UpdateWindow(hwnd);
        HDC dc = GetDC(hwnd);
        COLORREF c = GetPixel(dc, x, y);
        ReleaseDC(hwnd, dc);
        return c;
    }
    // Sends the key straight to the window, bypassing the message loop. Shift is faked in the
    // thread's keyboard state, which is where GetKeyState looks; 0x80 is the bit for a key that is
    // down.
    static void Key(HWND hwnd, WPARAM vk, bool shift = false)
    {
        BYTE keys[256] = {};
        GetKeyboardState(keys);
        keys[VK_SHIFT] = shift ? 0x80 : 0;
        SetKeyboardState(keys);
        SendMessageW(hwnd, WM_KEYDOWN, vk, 1);
        // Releases Shift again, otherwise every later key in the test would count as shifted.
        keys[VK_SHIFT] = 0;
        SetKeyboardState(keys);
        uitask::DrainQueue();
    }

    HWND m_frame = nullptr;
    // Set only by the plug-in test; null elsewhere, which TearDown checks.
    HWND m_host = nullptr;
    WindowInfo* m_win = nullptr;
};

TEST_F(SidebarEventsTest, KeyboardBrowsingOpensOnlyDestinationsInTheDocument)
{
    // In plug-in mode a web link goes to the host window, which notes it.
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    // Returning 1 tells the sender that the data was accepted.
    wc.lpfnWndProc = [](HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg != WM_COPYDATA) return DefWindowProcW(hwnd, msg, wp, lp);
        g_followed.push_back(DestKind::OpenUrl);
        return 1;
    };
    wc.lpszClassName = u"SidebarEventsHost";
    RegisterClassExW(&wc);
    m_host = CreateWindowExW(0, u"SidebarEventsHost", u"host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0,
                             0, 1000, 700, nullptr, nullptr, nullptr, nullptr);
    // SetParent does not change the window style, so the frame has to be made a child window
    // beforehand.
    SetWindowLongPtrW(m_frame, GWL_STYLE, WS_CHILD | WS_VISIBLE);
    SetParent(m_frame, m_host);
    gPluginMode = true;
    ToggleSidebarBox(m_win);
    ASSERT_EQ(kSidebarBookmarks, m_win->sidebarMode);
    HWND tree = m_win->bookmarksTree;
    EXPECT_EQ(tree, GetFocus());
    // Selects the row by message, with neither key nor mouse involved; this must not send anything
    // out of the document.
    SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(Row(tree, 0)));
    uitask::DrainQueue();
    EXPECT_TRUE(g_followed.empty());

    Key(tree, VK_DOWN); // the web link
    Key(tree, VK_DOWN); // the attachment
    EXPECT_TRUE(g_followed.empty());
    Key(tree, VK_DOWN); // a page of the document
    // The plain entry has no destination, so page 5 comes from the entry itself.
    EXPECT_EQ(5, m_win->dm->CurrentPageNo());
    // Going up from row 3 passes the attachment and the web link a second time, so both directions
    // are covered before the chapter is reached.
    Key(tree, VK_UP);
    Key(tree, VK_UP);
    Key(tree, VK_UP); // the chapter's link
    EXPECT_EQ(3, m_win->dm->CurrentPageNo());
    EXPECT_TRUE(g_followed.empty());

    // Clicks follow every kind; a click on the selected row follows it again.
    g_followed.clear();
    Click(tree, Row(tree, 1));
    Click(tree, Row(tree, 2));
    // Row 2 is already selected, so no selection change takes place and the entry must come from
    // the click itself.
    Click(tree, Row(tree, 2));
    // Three clicks give exactly three entries. A click that also moves the selection must
    // therefore not follow the row twice.
    EXPECT_EQ((std::vector<DestKind>{DestKind::OpenUrl, DestKind::OpenEmbeddedFile,
                                     DestKind::OpenEmbeddedFile}),
              g_followed);

    // A link into the document is followed by a click and by Enter.
    m_win->dm->GoToPage(1, 0);
    Click(tree, Row(tree, 0));
    EXPECT_EQ(3, m_win->dm->CurrentPageNo());
    // Back to page 1 with row 0 still selected, so Enter has to do the move to page 3 on its own.
    m_win->dm->GoToPage(1, 0);
    SendMessageW(tree, WM_KEYDOWN, VK_RETURN, 1);
    uitask::DrainQueue();
    EXPECT_EQ(3, m_win->dm->CurrentPageNo());

    // A task that arrives after the document changed does nothing.
    OpenBookmarkRow(m_win, tree, Row(tree, 3), true);
    // The old model is kept alive until the queue has been drained. Had the queued task still
    // acted on it, it would have gone to page 5, the page of row 3, instead of staying on 3.
    DisplayModel* old = m_win->dm;
    m_win->dm = new DisplayModel(new OutlineEngine(), kEngineTypePdf, m_win);
    uitask::DrainQueue();
    EXPECT_EQ(3, old->CurrentPageNo());
    delete old;

    // The close button hides the sidebar.
    SendMessageW(m_win->sidebarBox, WM_COMMAND, MAKEWPARAM(IdSidebarClose, BN_CLICKED), 0);
    EXPECT_EQ(kSidebarHidden, m_win->sidebarMode);
}

TEST_F(SidebarEventsTest, InfoTips)
{
    SetSidebarVisibility(m_win, kSidebarBookmarks);
    HWND tree = m_win->bookmarksTree;
    struct Case {
        int row;
        const char16_t* tip;
    };
    // The chapter has a destination but no value, so its tip stays empty. The web link shows its
    // address as it is, and the attachment's name gets a prefix.
    const Case cases[] = {{0, u""}, {1, u"https://example.org/"}, {2, u"Attachment: data.bin"}};
    for (const Case& c : cases) {
        WCHAR buf[64] = {};
        NMTVGETINFOTIPW info{};
        // The function is called directly and not through a notification, so the tree it should
        // look in has to be named here.
        info.hdr.hwndFrom = tree;
        info.pszText = buf;
        info.cchTextMax = 64;
        info.hItem = Row(tree, c.row);
        FillTreeInfoTip(&info);
        EXPECT_EQ(std::u16string(c.tip), std::u16string(buf)) << c.row;
    }
    // Cut to the buffer.
    WCHAR small[6] = {};
    NMTVGETINFOTIPW info{};
    info.hdr.hwndFrom = tree;
    info.pszText = small;
    // The size counts the terminator: six units leave room for five characters, which turns the
    // address into "https".
    info.cchTextMax = 6;
    info.hItem = Row(tree, 1);
    FillTreeInfoTip(&info);
    EXPECT_EQ(u"https", std::u16string(small));
}

TEST_F(SidebarEventsTest, NumpadExpandsAndCollapses)
{
    SetSidebarVisibility(m_win, kSidebarBookmarks);
    HWND tree = m_win->bookmarksTree;
    HTREEITEM plain = Row(tree, 3);
    // The first child of the plain entry. It has a child of its own, so it can be expanded too,
    // and the test can tell one level from the whole subtree.
    auto inner = reinterpret_cast<HTREEITEM>(
        SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(plain)));
    ASSERT_NE(nullptr, inner);
    SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(plain));
    // Without Shift the key works on the selected row, and must reach the nested level as well.
    Key(tree, VK_MULTIPLY);
    EXPECT_TRUE(Expanded(tree, plain));
    EXPECT_TRUE(Expanded(tree, inner));
    Key(tree, VK_DIVIDE);
    EXPECT_FALSE(Expanded(tree, plain));
    EXPECT_FALSE(Expanded(tree, inner));
    // The chapter has no children. With it selected, the plain entry can only open if the shifted
    // key works on the whole tree.
    SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(Row(tree, 0)));
    Key(tree, VK_MULTIPLY, true);
    EXPECT_TRUE(Expanded(tree, plain));
    EXPECT_TRUE(Expanded(tree, inner));
    Key(tree, VK_DIVIDE, true);
    EXPECT_FALSE(Expanded(tree, plain));
    EXPECT_FALSE(Expanded(tree, inner));
}

TEST_F(SidebarEventsTest, SplitterLimits)
{
    SetSidebarVisibility(m_win, kSidebarBookmarks);
    RECT box{};
    GetWindowRect(m_win->sidebarBox, &box);
    const int current = box.right - box.left;
    RECT client{};
    GetClientRect(m_frame, &client);
    const int half = client.right / 2;
    // The table below relies on this: only while the current width is under half does the upper
    // limit equal half.
    ASSERT_LT(current, half);
    struct Case {
        int x;
        bool moves;
    };
    // Left of min(current, 200) and right of max(current, half the client width) are refused.
    const Case cases[] = {{199, false}, {200, true}, {half, true}, {half + 1, false}, {300, true}};
    // The cases share one sidebar, so each starts from the width the last accepted one left. After
    // the move to half, the current width is half as well, so half + 1 is still refused; 300 then
    // shows that the sidebar can shrink again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        POINT pt{c.x, 100};
        ClientToScreen(m_frame, &pt);
        // The drag function takes no coordinates, so the cursor position is its input.
        SetCursorPos(pt.x, pt.y);
        RECT before{};
        GetWindowRect(m_win->sidebarBox, &before);
        EXPECT_EQ(c.moves, DragSidebarSplitter(m_win));
        // System cursors are shared, so loading one again gives the same handle and the handles
        // can be compared.
        EXPECT_EQ(LoadCursorW(nullptr, c.moves ? IDC_SIZEWE : IDC_NO), GetCursor());
        RECT after{};
        GetWindowRect(m_win->sidebarBox, &after);
        if (c.moves) {
            EXPECT_EQ(c.x, after.right - after.left);
            RECT canvas{};
            GetWindowRect(m_win->hwndCanvas, &canvas);
            // Treats the rectangle as two points and converts it from screen to frame client
            // coordinates, which leaves out the frame's border and caption.
            MapWindowPoints(nullptr, m_frame, reinterpret_cast<POINT*>(&canvas), 2);
            EXPECT_EQ(c.x + kSplitterDx, canvas.left);
            EXPECT_EQ(client.right, canvas.right);
        } else {
            EXPECT_EQ(before.right - before.left, after.right - after.left);
        }
    }
    // Dragging with the mouse held.
    POINT pt{320, 100};
    ClientToScreen(m_frame, &pt);
    // The loop left the width at 300, so 320 proves that this drag did something. The messages
    // carry position 0; the place comes from the cursor.
    SendMessageW(m_win->sidebarSplitter, WM_LBUTTONDOWN, MK_LBUTTON, 0);
    SetCursorPos(pt.x, pt.y);
    SendMessageW(m_win->sidebarSplitter, WM_MOUSEMOVE, MK_LBUTTON, 0);
    SendMessageW(m_win->sidebarSplitter, WM_LBUTTONUP, 0, 0);
    GetWindowRect(m_win->sidebarBox, &box);
    EXPECT_EQ(320, box.right - box.left);
    // Releasing the button must also give up the mouse capture, or later mouse input would still
    // go to the splitter.
    EXPECT_EQ(nullptr, GetCapture());
}

TEST_F(SidebarEventsTest, TabBoxColours)
{
    SetSidebarVisibility(m_win, kSidebarBookmarks);
    HWND box = m_win->sidebarBox;
    RECT client{};
    GetClientRect(box, &client);
    RECT display = client;
    // Turns the client rectangle into the tab control's display area. The offsets below are
    // measured from it, so they do not depend on the height of the tabs.
    SendMessageW(box, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&display));
    InvalidateRect(box, nullptr, TRUE);
    EXPECT_EQ(RGB(0x33, 0x33, 0x33), Pixel(box, 0, client.bottom - 1));
    // The frame round the outer rectangle and the strip inside it.
    EXPECT_EQ(RGB(0x66, 0x66, 0x66), Pixel(box, display.left - 2, display.bottom - 5));
    EXPECT_EQ(RGB(0x26, 0x26, 0x26), Pixel(box, display.left, display.bottom - 6));
    // The selected tab's title is written in the title strip.
    bool title = false;
    // Glyph positions depend on the font, so the strip is searched for one pixel in the full text
    // colour, stopping at the first hit. It covers 24 rows, from 2 to 25 below the display area's
    // top; the tree starts at 26.
    for (int y = display.top + 2; y < display.top + 26 && !title; y++)
        for (int x = display.left + 5; x < display.right - 4 && !title; x++)
            title = Pixel(box, x, y) == RGB(0xE6, 0xE6, 0xE6);
    EXPECT_TRUE(title);
    // The trees and the close button where the layout puts them.
    RECT tree{};
    GetWindowRect(m_win->bookmarksTree, &tree);
    MapWindowPoints(nullptr, box, reinterpret_cast<POINT*>(&tree), 2);
    EXPECT_EQ(display.left + 5, tree.left);
    EXPECT_EQ(display.top + 26, tree.top);
    // The missing 9 pixels are a margin of 5 on the left and 4 on the right.
    EXPECT_EQ(display.right - display.left - 9, tree.right - tree.left);
    RECT close{};
    GetWindowRect(GetDlgItem(box, IdSidebarClose), &close);
    MapWindowPoints(nullptr, box, reinterpret_cast<POINT*>(&close), 2);
    // Comes to 16 pixels left of the display area's right edge.
    EXPECT_EQ(display.right + 3 - 19, close.left);
    EXPECT_EQ(display.top + 6, close.top);
}

TEST_F(SidebarEventsTest, CueBanner)
{
    // States 2 and 6 share both text and icon, while 1 and 4 share only the icon, so the two
    // results are checked separately.
    const struct {
        int state;
        const char16_t* text;
        int icon;
    } cases[] = {
        {0, u"Signed and all signature are valid.", 111},
        {1, u"At lease one signature field requires signing.", 113},
        {2, u"At lease one signature requires validating.", 110},
        {4, u"At least one signature has problems.", 113},
        {6, u"At lease one signature requires validating.", 110},
        {7, u"At least one signature is invalid.", 115},
    };
    for (const auto& c : cases) {
        int icon = 0;
        EXPECT_EQ(std::u16string(c.text), std::u16string(CueBannerText(c.state, &icon)));
        EXPECT_EQ(c.icon, icon);
    }
    // Starts at -1 so that the 0 checked afterwards must have been written by the call: an unknown
    // state gives no text and clears the icon.
    int icon = -1;
    EXPECT_EQ(nullptr, CueBannerText(8, &icon));
    EXPECT_EQ(0, icon);

    HWND banner = m_win->hwndCueBanner;
    // A fixed size of 600 by 40 makes the sample points and the button position below exact.
    SetWindowPos(banner, nullptr, 0, 0, 600, 40, SWP_NOZORDER | SWP_SHOWWINDOW);
    ShowWindow(banner, SW_SHOW);
    m_win->worstSignatureStatus = 2;
    InvalidateRect(banner, nullptr, TRUE);
    EXPECT_EQ(RGB(0xA1, 0xC5, 0xD8), Pixel(banner, 300, 2));
    // Row 39 is the last of the 40, so this samples the line along the bottom edge.
    EXPECT_EQ(RGB(0x6B, 0x6B, 0x6B), Pixel(banner, 300, 39));
    // The 32-pixel icon at (m + 2, m), m = (40 - 32) / 2: the blue of "to be validated".
    EXPECT_EQ(RGB(40, 110, 200), Pixel(banner, 4 + 2 + 6, 4 + 16));
    RECT close{};
    GetWindowRect(GetDlgItem(banner, IdCueBannerClose), &close);
    MapWindowPoints(nullptr, banner, reinterpret_cast<POINT*>(&close), 2);
    // 600 - 56 / 2 is 572. A 16-pixel button there ends at 588, leaving 12 pixels on the right,
    // the same as the 12 above it.
    EXPECT_EQ(600 - (40 + 16) / 2, close.left);
    EXPECT_EQ((40 - 16) / 2, close.top);
    // Its close button hides it.
    m_win->cueBannerVisible = true;
    SendMessageW(banner, WM_COMMAND, MAKEWPARAM(IdCueBannerClose, BN_CLICKED), 0);
    EXPECT_FALSE(m_win->cueBannerVisible);
    EXPECT_FALSE(IsWindowVisible(banner));
}

TEST_F(SidebarEventsTest, SignatureRowsWithoutImageShowAFolder)
{
    SetSidebarVisibility(m_win, kSidebarSignatures);
    HWND tree = m_win->signaturesTree;
    auto insert = [tree](HTREEITEM parent, const char16_t* text) {
        TVINSERTSTRUCTW ins{};
        ins.hParent = parent;
        ins.hInsertAfter = TVI_LAST;
        ins.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
        ins.item.pszText = const_cast<WCHAR*>(text);
        // The index that SignatureImageIndex gives when its first argument is false; no image in
        // the list belongs to it.
        ins.item.iImage = -2;
        ins.item.iSelectedImage = -2;
        return reinterpret_cast<HTREEITEM>(
            SendMessageW(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins)));
    };
    HTREEITEM group = insert(TVI_ROOT, u"Pending");
    // The group needs a child, otherwise it could not be expanded.
    insert(group, u"Position");
    for (bool expanded : {false, true}) {
        SendMessageW(tree, TVM_EXPAND, expanded ? TVE_EXPAND : TVE_COLLAPSE,
                     reinterpret_cast<LPARAM>(group));
        RECT label{};
        std::memcpy(&label, &group, sizeof group);
        SendMessageW(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&label));
        InvalidateRect(tree, nullptr, TRUE);
        // The folder's body, just left of the label; the open one shows its lighter front.
        const COLORREF c =
            Pixel(tree, label.left - 2 - 16 + 8, label.top + (label.bottom - label.top) / 2 + 2);
        // The sample lies 10 pixels left of the label: a gap of 2, then 8 into a 16-pixel icon. It
        // is taken 2 pixels below the middle of the row.
        EXPECT_EQ(expanded ? RGB(250, 210, 110) : RGB(235, 185, 70), c) << expanded;
    }
    // The test inserted these rows itself and not through the loader, so it removes them before
    // TearDown clears the tree.
    SendMessageW(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
}

TEST_F(SidebarEventsTest, HotTabAndCloseButton)
{
    SetSidebarVisibility(m_win, kSidebarBookmarks);
    HWND box = m_win->sidebarBox;
    HWND close = GetDlgItem(box, IdSidebarClose);
    ASSERT_NE(nullptr, close);
    // Hovering the close button makes it hot ("1"); leaving it, cold again.
    SendMessageW(close, WM_MOUSEMOVE, 0, MAKELPARAM(4, 4));
    WCHAR text[8] = {};
    GetWindowTextW(close, text, 8);
    EXPECT_EQ(u"1", std::u16string(text));
    // Sent by hand, because no real mouse enters or leaves the button here.
    SendMessageW(close, WM_MOUSELEAVE, 0, 0);
    GetWindowTextW(close, text, 8);
    EXPECT_EQ(u"", std::u16string(text));

    // The tab under the mouse is painted hot until the mouse leaves; nothing else changes.
    RECT tab{};
    // Index 1 is the tab that isn't selected. Its rectangle is in client coordinates, as the mouse
    // message needs, and hovering must leave tab 0 selected.
    SendMessageW(box, TCM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&tab));
    SendMessageW(box, WM_MOUSEMOVE, 0, MAKELPARAM(tab.left + 2, tab.top + 2));
    SendMessageW(box, WM_MOUSELEAVE, 0, 0);
    EXPECT_EQ(0, SendMessageW(box, TCM_GETCURSEL, 0, 0));

    // Inside the control the close button is never shown.
    gPluginMode = true;
    // Visibility is decided during layout, so changing the flag has no effect until this runs.
    LayoutSidebar(box);
    EXPECT_FALSE(IsWindowVisible(close));
    gPluginMode = false;
}

TEST_F(SidebarEventsTest, EnterOnASignatureOpensItsProperties)
{
    zelvane::PdfSigInfo info{};
    // The item lives on the stack and the row stores only its address, so the row must be deleted
    // before the test returns.
    PdfTosItem item(str::Dup(u"Alice"), nullptr, 2);
    item.details = &info;
    item.hasStatus = true;
    item.status = 0;
    HWND tree = m_win->signaturesTree;
    TVINSERTSTRUCTW ins{};
    ins.hParent = TVI_ROOT;
    ins.hInsertAfter = TVI_LAST;
    ins.item.mask = TVIF_TEXT | TVIF_PARAM;
    ins.item.pszText = const_cast<WCHAR*>(u"Alice");
    ins.item.lParam = reinterpret_cast<LPARAM>(&item);
    auto row = reinterpret_cast<HTREEITEM>(
        SendMessageW(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins)));
    SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(row));
    int before = m_win->dm->CurrentPageNo();
    // Queued before the key is sent, since the dialog takes its answer when it opens.
    QueueAutomationAnswer(IDD_SIGNATURE_PROPERTIES, {PressButton(IDCANCEL)});
    SendMessageW(tree, WM_KEYDOWN, VK_RETURN, 1);
    uitask::DrainQueue();
    // An empty queue proves that the dialog did open and took the answer; the unchanged page shows
    // that Enter did not navigate as well.
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
    EXPECT_EQ(before, m_win->dm->CurrentPageNo());
    SendMessageW(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
}

} // namespace
