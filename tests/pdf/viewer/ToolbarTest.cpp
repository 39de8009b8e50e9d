// The main toolbar headless: which entries are shown and enabled under the policy word, plug-in
// mode and the host's parameters; where the page box, its total and the find box are laid out.
#include "pdf/viewer/Toolbar.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasInput.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/WinUser.h"
#include "tests/pdf/viewer/LabelledEngine.h"

#include <gtest/gtest.h>
#include <string>

namespace {

class ToolbarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_frame = CreateWindowExW(0, u"Static", u"frame", WS_OVERLAPPEDWINDOW, 0, 0, 1000, 600,
                                  nullptr, nullptr, nullptr, nullptr);
        ResetToolbarButtons();
    }
    void TearDown() override
    {
        gPluginMode = false;
        gPolicyRestrictions = Perm_All;
        ResetToolbarButtons();
        DestroyWindow(m_frame);
    }
    // A document of pages pages shown at page.
    static void Open(WindowInfo& win, int pages, int page, bool labelled = false,
                     bool printing = true)
    {
        auto* engine = new LabelledEngine(pages, labelled);
        engine->printing = printing;
        win.dm = new DisplayModel(engine, kEngineTypePdf, &win);
        win.dm->SetInitialViewSettings(DM_SINGLE_PAGE, page, SizeI{800, 500}, 72);
        win.dm->Relayout(100.0f, 0);
        win.dm->GoToPage(page, 0);
    }
    static RectI Placed(HWND hwnd)
    {
        RECT r{};
        GetWindowRect(hwnd, &r);
        MapWindowPoints(nullptr, GetParent(hwnd), reinterpret_cast<POINT*>(&r), 2);
        return RectI::FromRECT(r);
    }
    static std::u16string Text(HWND hwnd)
    {
        WCHAR buf[64] = {};
        GetWindowTextW(hwnd, buf, 64);
        return buf;
    }

    HWND m_frame = nullptr;
};

TEST_F(ToolbarTest, VisibilityAndEnabling)
{
    constexpr uint32_t kNoPrinting = Perm_All & ~Perm_PrinterAccess;
    constexpr uint32_t kNoDisk = Perm_All & ~Perm_DiskAccess;
    struct Case {
        const char* what;
        bool plugin;
        uint32_t policy;
        int showPrint; // -1: the host says nothing
        int pages;     // 0: no document
        int page;
        bool printing;
        size_t index;
        bool visible;
        bool enabled;
    };
    const Case cases[] = {
        {"sign file outside plug-in mode", false, Perm_All, -1, 0, 0, true, 16, true, false},
        {"sign file in plug-in mode", true, Perm_All, -1, 3, 1, true, 16, false, true},
        {"setting in plug-in mode", true, Perm_All, -1, 3, 1, true, 17, false, true},
        {"setting outside plug-in mode", false, Perm_All, -1, 3, 1, true, 17, false, true},
        {"print shown by the host, printing denied", true, kNoPrinting, 1, 3, 1, true, 1, true,
         false},
        {"print left to policy, printing denied", true, kNoPrinting, -1, 3, 1, true, 1, true,
         false},
        {"print hidden by the host", true, Perm_All, 0, 3, 1, true, 1, false, true},
        {"print, engine refuses", false, Perm_All, -1, 3, 1, false, 1, true, false},
        {"print allowed", false, Perm_All, 1, 3, 1, true, 1, true, true},
        {"print without document", false, Perm_All, -1, 0, 0, true, 1, true, false},
        {"open without document", false, Perm_All, -1, 0, 0, true, 0, true, true},
        {"open without disk access", false, kNoDisk, -1, 0, 0, true, 0, true, false},
        {"next on page 1 of 3", false, Perm_All, -1, 3, 1, true, 4, true, true},
        {"previous on page 1 of 3", false, Perm_All, -1, 3, 1, true, 3, true, false},
        {"previous on page 3 of 3", false, Perm_All, -1, 3, 3, true, 3, true, true},
        {"next on page 3 of 3", false, Perm_All, -1, 3, 3, true, 4, true, false},
        {"next on a single page", false, Perm_All, -1, 1, 1, true, 4, true, false},
        {"rotate without document", false, Perm_All, -1, 0, 0, true, 6, true, false},
        {"find next with empty find box", false, Perm_All, -1, 3, 1, true, 14, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetToolbarButtons();
        gPluginMode = c.plugin;
        gPolicyRestrictions = c.policy;
        if (c.showPrint >= 0) SetToolbarButtonShown(1, c.showPrint == 1);
        WindowInfo win(m_frame);
        if (c.pages > 0) Open(win, c.pages, c.page, false, c.printing);
        EXPECT_EQ(c.visible, IsToolbarButtonVisible(&win, c.index));
        EXPECT_EQ(c.enabled, IsToolbarButtonEnabled(&win, c.index));
    }
}

TEST_F(ToolbarTest, SaveAsReplacesOpenInPluginMode)
{
    gPluginMode = true;
    ReplaceOpenWithSaveAs();
    EXPECT_EQ(CmdSaveAs, gToolbarButtons[0].cmdId);
    EXPECT_EQ(15, gToolbarButtons[0].bmpIndex);
    WindowInfo win(m_frame);
    EXPECT_FALSE(IsToolbarButtonEnabled(&win, 0));
    Open(win, 2, 1);
    EXPECT_TRUE(IsToolbarButtonEnabled(&win, 0));
    // The host's "showSaveAs" shows it, yet without disk access it stays disabled.
    SetToolbarButtonShown(0, true);
    gPolicyRestrictions = Perm_All & ~Perm_DiskAccess;
    EXPECT_TRUE(IsToolbarButtonVisible(&win, 0));
    EXPECT_FALSE(IsToolbarButtonEnabled(&win, 0));
}

// The built-in strips: 16 images of 24 x 24 in each list, scaled by the window's factor, so in
// plug-in mode the first button is "Save As"; their magenta is transparent.
TEST_F(ToolbarTest, BuiltInImages)
{
    for (float factor : {1.0f, 2.0f}) {
        SCOPED_TRACE(factor);
        ResetToolbarButtons();
        gPluginMode = true;
        WindowInfo win(m_frame);
        win.uiDpiFactor = factor;
        CreateMainToolbar(&win);
        ASSERT_NE(nullptr, win.hwndToolbar);
        const int size = 24 * static_cast<int>(factor);
        HIMAGELIST normal = nullptr;
        for (UINT msg : {TB_GETIMAGELIST, TB_GETHOTIMAGELIST, TB_GETDISABLEDIMAGELIST}) {
            auto* list = reinterpret_cast<HIMAGELIST>(SendMessageW(win.hwndToolbar, msg, 0, 0));
            ASSERT_NE(nullptr, list);
            if (normal == nullptr) normal = list;
            EXPECT_EQ(16, ImageList_GetImageCount(list));
            int cx = 0, cy = 0;
            ASSERT_TRUE(ImageList_GetIconSize(list, &cx, &cy));
            EXPECT_EQ(size, cx);
            EXPECT_EQ(size, cy);
        }
        TBBUTTON first{};
        SendMessageW(win.hwndToolbar, TB_GETBUTTON, 0, reinterpret_cast<LPARAM>(&first));
        EXPECT_EQ(static_cast<int>(CmdSaveAs), first.idCommand);
        EXPECT_EQ(15, first.iBitmap);

        // Image 2, the arrow up, drawn on white: the corner stays white, the middle is blue.
        HDC screen = GetDC(nullptr);
        HDC dc = CreateCompatibleDC(screen);
        HBITMAP bmp = CreateCompatibleBitmap(screen, size, size);
        HGDIOBJ old = SelectObject(dc, bmp);
        RECT all{0, 0, size, size};
        HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
        FillRect(dc, &all, white);
        ASSERT_TRUE(ImageList_Draw(normal, 2, dc, 0, 0, ILD_TRANSPARENT));
        EXPECT_EQ(RGB(255, 255, 255), GetPixel(dc, 0, 0));
        const COLORREF middle = GetPixel(dc, size / 2, size / 2);
        EXPECT_GT(GetBValue(middle), 150);
        EXPECT_LT(GetRValue(middle), 100);
        SelectObject(dc, old);
        DeleteObject(white);
        DeleteObject(bmp);
        DeleteDC(dc);
        ReleaseDC(nullptr, screen);
    }
}

TEST_F(ToolbarTest, PageBoxAndFindBoxLayout)
{
    for (float factor : {1.0f, 1.5f}) {
        for (bool labelled : {false, true}) {
            SCOPED_TRACE(testing::Message() << factor << (labelled ? " labelled" : ""));
            WindowInfo win(m_frame);
            win.uiDpiFactor = factor;
            CreateMainToolbar(&win);
            ASSERT_NE(nullptr, win.hwndToolbar);
            ASSERT_NE(nullptr, win.pageBox);
            ASSERT_NE(nullptr, win.findBox);
            EXPECT_EQ(win.hwndToolbar, GetParent(win.pageBox));
            EXPECT_EQ(u"0", Text(win.pageBox));

            Open(win, 10, 3, labelled);
            UpdateToolbarPageText(&win, 10, false);
            EXPECT_EQ(labelled ? u" (3 / 10)" : u" / 10", Text(win.pageTotalLabel));
            EXPECT_EQ(u"Page:", Text(win.pageLabel));

            const RectI label = Placed(win.pageLabel);
            const RectI bg = Placed(win.pageBackground);
            const RectI box = Placed(win.pageBox);
            const RectI total = Placed(win.pageTotalLabel);
            const int edge = GetSystemMetrics(SM_CXEDGE);
            EXPECT_EQ(static_cast<int>(40 * factor), bg.dx);
            EXPECT_EQ(static_cast<int>(23 * factor) + 2, bg.dy);
            EXPECT_GE(label.x, 10);
            EXPECT_EQ(label.x + label.dx, bg.x);
            EXPECT_EQ(bg.x + edge, box.x);
            EXPECT_EQ(bg.dx - 2 * edge, box.dx);
            EXPECT_EQ(bg.x + bg.dx, total.x);
            EXPECT_EQ(label.y, box.y);
            EXPECT_EQ(label.y, total.y);
            // The separator makes room for label, box and total.
            RECT room{};
            SendMessageW(win.hwndToolbar, TB_GETRECT, CmdPageBoxRoom,
                         reinterpret_cast<LPARAM>(&room));
            EXPECT_EQ(bg.dx + (total.dx - 6) + label.dx + 18, room.right - room.left);

            // The find box right of "Zoom In", laid out again once the page box room grew.
            RelayoutFindBox(&win);
            RECT zoomIn{};
            SendMessageW(win.hwndToolbar, TB_GETRECT, CmdZoomIn, reinterpret_cast<LPARAM>(&zoomIn));
            const RectI findLabel = Placed(win.findLabel);
            const RectI findBg = Placed(win.findBackground);
            const RectI findBox = Placed(win.findBox);
            EXPECT_EQ(u"Find:", Text(win.findLabel));
            EXPECT_EQ(zoomIn.right + 10, findLabel.x);
            EXPECT_EQ(static_cast<int>(160 * factor), findBg.dx);
            EXPECT_EQ(findLabel.x + findLabel.dx, findBg.x);
            EXPECT_EQ(findBg.x + edge, findBox.x);
            EXPECT_EQ(findLabel.y, findBox.y);
            RECT findRoom{};
            SendMessageW(win.hwndToolbar, TB_GETRECT, CmdFindBoxRoom,
                         reinterpret_cast<LPARAM>(&findRoom));
            EXPECT_EQ(findLabel.dx + findBg.dx + 12, findRoom.right - findRoom.left);

            // A page change sets the page box and the button states.
            win.hwndCanvas = nullptr;
            win.PageNoChanged(1);
            EXPECT_EQ(labelled ? u"i" : u"1", Text(win.pageBox));
            EXPECT_FALSE(SendMessageW(win.hwndToolbar, TB_ISBUTTONENABLED, CmdPrevPage, 0) != 0 &&
                         win.dm->CurrentPageNo() == 1);

            // Texts in a bigger font are measured anew, on a page change as well.
            LOGFONTW lf{};
            lf.lfHeight = -static_cast<LONG>(30 * factor);
            HFONT big = CreateFontIndirectW(&lf);
            ASSERT_NE(nullptr, big);
            for (HWND hwnd : {win.pageLabel, win.pageTotalLabel})
                SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(big), 0);
            UpdateToolbarPageText(&win, 10, true);
            EXPECT_EQ(GetTextSizeInHwnd(win.pageLabel, u"Page:").cx + 6, Placed(win.pageLabel).dx);
            EXPECT_GT(Placed(win.pageLabel).dx, label.dx);
            EXPECT_GT(Placed(win.pageTotalLabel).dx, total.dx);
            DestroyWindow(win.hwndReBar);
            DestroyWindow(win.hwndToolbar);
            DeleteObject(big);
        }
    }
}

// A frame that passes the toolbar's and the rebar's custom drawing on, as the viewer's does.
LRESULT PaintingFrameProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_NOTIFY) {
        auto* hdr = reinterpret_cast<NMHDR*>(lp);
        if (hdr->code == NM_CUSTOMDRAW && hdr->idFrom == IdToolbar)
            return ToolbarCustomDraw(hdr->hwndFrom, reinterpret_cast<NMCUSTOMDRAW*>(lp));
        if (hdr->code == NM_CUSTOMDRAW && hdr->idFrom == IdReBar)
            return RebarCustomDraw(hdr->hwndFrom, reinterpret_cast<NMCUSTOMDRAW*>(lp));
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

class ToolbarStateTest : public ToolbarTest {
protected:
    void SetUp() override
    {
        ToolbarTest::SetUp();
        CreateGlobalPrefs();
        static bool registered = false;
        if (!registered) {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = PaintingFrameProc;
            wc.lpszClassName = u"ToolbarTestFrame";
            RegisterClassExW(&wc);
            registered = true;
        }
        m_painting = CreateWindowExW(0, u"ToolbarTestFrame", u"frame", WS_OVERLAPPEDWINDOW, 0, 0,
                                     1000, 400, nullptr, nullptr, nullptr, nullptr);
        ShowWindow(m_painting, SW_SHOW);
    }
    void TearDown() override
    {
        if (m_win != nullptr) {
            RemoveWindowInfo(m_win);
            delete m_win;
        }
        DestroyWindow(m_painting);
        DeleteGlobalPrefs();
        ToolbarTest::TearDown();
    }
    WindowInfo* Make()
    {
        m_win = new WindowInfo(m_painting);
        CreateMainToolbar(m_win);
        AddWindowInfo(m_win);
        return m_win;
    }
    bool Hidden(int cmd) const
    {
        return SendMessageW(m_win->hwndToolbar, TB_ISBUTTONHIDDEN, static_cast<WPARAM>(cmd), 0) !=
               0;
    }
    bool Enabled(int cmd) const
    {
        return SendMessageW(m_win->hwndToolbar, TB_ISBUTTONENABLED, static_cast<WPARAM>(cmd), 0) !=
               0;
    }
    COLORREF Pixel(HWND hwnd, int x, int y) const
    {
        UpdateWindow(m_painting);
        UpdateWindow(hwnd);
        HDC dc = GetDC(hwnd);
        COLORREF c = GetPixel(dc, x, y);
        ReleaseDC(hwnd, dc);
        return c;
    }
    RECT ButtonRect(int cmd) const
    {
        RECT r{};
        SendMessageW(m_win->hwndToolbar, TB_GETRECT, static_cast<WPARAM>(cmd),
                     reinterpret_cast<LPARAM>(&r));
        return r;
    }

    HWND m_painting = nullptr;
    WindowInfo* m_win = nullptr;
};

TEST_F(ToolbarStateTest, ButtonStates)
{
    gPluginMode = true;
    ReplaceOpenWithSaveAs();
    WindowInfo* win = Make();
    UpdateToolbarButtonsState(win, true);
    // No document: "Save As" disabled; "Sign File" and "Setting" never shown in plug-in mode.
    EXPECT_FALSE(Enabled(CmdSaveAs));
    EXPECT_TRUE(Hidden(CmdSignFile));
    EXPECT_TRUE(Hidden(CmdSetting));
    EXPECT_FALSE(Hidden(CmdFindNext));
    EXPECT_FALSE(Enabled(CmdFindNext));
    EXPECT_FALSE(Enabled(CmdNextPage));

    Open(*win, 3, 1);
    SendMessageW(win->hwndToolbar, TB_CHECKBUTTON, CmdMatchCase, TRUE);
    UpdateToolbarButtonsState(win, true);
    EXPECT_TRUE(Enabled(CmdSaveAs));
    EXPECT_TRUE(Enabled(CmdNextPage));
    EXPECT_FALSE(Enabled(CmdPrevPage));
    EXPECT_TRUE(SendMessageW(win->hwndToolbar, TB_ISBUTTONCHECKED, CmdMatchCase, 0));

    // The host's flags: 32 hides at the next pass with show/hide, 0 shows.
    SetToolbarButtonShown(1, false);
    UpdateToolbarButtonsState(win, false);
    EXPECT_FALSE(Hidden(CmdPrint));
    UpdateToolbarButtonsState(win, true);
    EXPECT_TRUE(Hidden(CmdPrint));
    SetToolbarButtonShown(1, true);
    UpdateToolbarButtonsState(win, true);
    EXPECT_FALSE(Hidden(CmdPrint));

    // "Find Next" and "Find Previous" follow the find box.
    SetWindowTextW(win->findBox, u"x");
    UpdateToolbarButtonsState(win, false);
    EXPECT_TRUE(Enabled(CmdFindNext));
    EXPECT_TRUE(Enabled(CmdFindPrev));
    SetWindowTextW(win->findBox, u"");
    UpdateToolbarButtonsState(win, false);
    EXPECT_FALSE(Enabled(CmdFindNext));

    // Closing the document unchecks every button.
    delete win->dm;
    win->dm = nullptr;
    UpdateToolbarButtonsState(win, true);
    EXPECT_FALSE(SendMessageW(win->hwndToolbar, TB_ISBUTTONCHECKED, CmdMatchCase, 0));

    // "Sign File" is reset by the signature appearance dialog.
    win->mouseAction = 3;
    SendMessageW(win->hwndToolbar, TB_CHECKBUTTON, CmdSignFile, TRUE);
    ResetSignFileButton(win);
    EXPECT_FALSE(SendMessageW(win->hwndToolbar, TB_ISBUTTONCHECKED, CmdSignFile, 0));
    EXPECT_EQ(0, win->mouseAction);
}

TEST_F(ToolbarStateTest, ToolbarAndRebarPixels)
{
    WindowInfo* win = Make();
    Open(*win, 3, 1);
    UpdateToolbarButtonsState(win, true);
    SetWindowPos(win->hwndReBar, nullptr, 0, 0, 1000, 40, SWP_NOZORDER);

    // A checked button: outer frame, inner frame, fill, each one pixel further in, all one
    // pixel lower than the button.
    SendMessageW(win->hwndToolbar, TB_CHECKBUTTON, CmdMatchCase, TRUE);
    RECT r = ButtonRect(CmdMatchCase);
    EXPECT_EQ(RGB(0xEB, 0xEB, 0xEB), Pixel(win->hwndToolbar, r.left + 1, r.top + 2));
    EXPECT_EQ(RGB(0x6F, 0x6F, 0x6F), Pixel(win->hwndToolbar, r.left + 2, r.top + 3));
    EXPECT_EQ(RGB(0xC1, 0xC1, 0xC1), Pixel(win->hwndToolbar, r.left + 3, r.top + 4));
    EXPECT_EQ(RGB(0xDE, 0xDE, 0xDE), Pixel(win->hwndToolbar, r.left + 1, r.top + 1));

    // A hot button.
    SendMessageW(
        win->hwndToolbar, TB_SETHOTITEM,
        static_cast<WPARAM>(SendMessageW(win->hwndToolbar, TB_COMMANDTOINDEX, CmdZoomIn, 0)), 0);
    r = ButtonRect(CmdZoomIn);
    EXPECT_EQ(RGB(0xEB, 0xEB, 0xEB), Pixel(win->hwndToolbar, r.left + 1, r.top + 2));
    EXPECT_EQ(RGB(0xA2, 0xA2, 0xA2), Pixel(win->hwndToolbar, r.left + 2, r.top + 3));
    EXPECT_EQ(RGB(0xD2, 0xD2, 0xD2), Pixel(win->hwndToolbar, r.left + 3, r.top + 4));
    // A plain button keeps the background.
    r = ButtonRect(411);
    EXPECT_EQ(RGB(0xDE, 0xDE, 0xDE), Pixel(win->hwndToolbar, r.left + 2, r.top + 3));

    // The labels are drawn without a background of their own (the toolbar's shows).
    EXPECT_EQ(RGB(0xDE, 0xDE, 0xDE), Pixel(win->pageLabel, 0, 0));
    EXPECT_EQ(RGB(0xDE, 0xDE, 0xDE), Pixel(win->findLabel, 0, 0));

    // The toolbar's band is the last: its bottom line a row above its last row.
    RECT band{};
    GetClientRect(win->hwndReBar, &band);
    InvalidateRect(win->hwndReBar, nullptr, TRUE);
    const int x = 2; // left of the toolbar, which covers the rest of its band
    EXPECT_EQ(RGB(0x6B, 0x6B, 0x6B), Pixel(win->hwndReBar, x, static_cast<int>(band.bottom) - 2));
    EXPECT_EQ(RGB(0xDE, 0xDE, 0xDE), Pixel(win->hwndReBar, x, static_cast<int>(band.bottom) - 1));

    // With a band before it, that one's line lies on its own last row.
    HWND strip = CreateWindowExW(0, u"Static", u"", WS_CHILD, 0, 0, 10, 10, m_painting, nullptr,
                                 nullptr, nullptr);
    REBARBANDINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = RBBIM_CHILD;
    info.hwndChild = strip;
    SendMessageW(win->hwndReBar, RB_INSERTBANDW, 0, reinterpret_cast<LPARAM>(&info));
    ASSERT_EQ(2, SendMessageW(win->hwndReBar, RB_GETBANDCOUNT, 0, 0));
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateCompatibleBitmap(screen, 200, 70);
    ReleaseDC(nullptr, screen);
    HGDIOBJ old = SelectObject(mem, bmp);
    NMCUSTOMDRAW cd{};
    cd.hdc = mem;
    cd.dwDrawStage = CDDS_PREPAINT;
    cd.rc = RECT{0, 0, 200, 70};
    EXPECT_EQ(CDRF_NOTIFYITEMDRAW, RebarCustomDraw(win->hwndReBar, &cd));
    cd.dwDrawStage = CDDS_ITEMPREPAINT;
    // Each band as the rebar sends it: its rectangle and its index.
    for (RECT r : {RECT{0, 2, 200, 32}, RECT{0, 34, 200, 64}}) {
        cd.rc = r;
        EXPECT_EQ(CDRF_SKIPDEFAULT, RebarCustomDraw(win->hwndReBar, &cd));
        cd.dwItemSpec++;
    }
    EXPECT_EQ(RGB(0xDE, 0xDE, 0xDE), GetPixel(mem, 100, 1));  // the row above the first band
    EXPECT_EQ(RGB(0x6B, 0x6B, 0x6B), GetPixel(mem, 100, 31)); // the first band's last row
    EXPECT_EQ(RGB(0x6B, 0x6B, 0x6B), GetPixel(mem, 100, 62)); // a row above the last band's
    EXPECT_EQ(RGB(0xDE, 0xDE, 0xDE), GetPixel(mem, 100, 63));
    // With the strip's band hidden the toolbar's is the last at every paint, not every other.
    SendMessageW(win->hwndReBar, RB_SHOWBAND, 0, FALSE);
    for (int paint = 0; paint < 2; paint++) {
        cd.rc = RECT{0, 34, 200, 64};
        cd.dwItemSpec = 1;
        RebarCustomDraw(win->hwndReBar, &cd);
        EXPECT_EQ(RGB(0x6B, 0x6B, 0x6B), GetPixel(mem, 100, 62)) << paint;
        EXPECT_EQ(RGB(0xDE, 0xDE, 0xDE), GetPixel(mem, 100, 63)) << paint;
    }
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    DestroyWindow(strip);
}

// The menu-bar strip: six text buttons for the drop-downs as band 0 above the toolbar's band;
// hidden in every window that is not full screen when a frame becomes a host's child, and
// translated again after a language change. The toolbar's own band is still the one shown or
// hidden with the toolbar.
TEST_F(ToolbarStateTest, MenuBarStrip)
{
    WindowInfo* win = Make();
    const int oneRow = static_cast<int>(SendMessageW(win->hwndReBar, RB_GETBARHEIGHT, 0, 0));
    CreateMenuBarToolbar(win);
    HWND strip = win->hwndMenuBar;
    ASSERT_NE(nullptr, strip);
    EXPECT_EQ(1010, GetDlgCtrlID(strip));
    EXPECT_EQ(win->hwndReBar, GetParent(strip));
    EXPECT_EQ(0x50000054, GetWindowLongPtrW(strip, GWL_STYLE));
    ASSERT_EQ(6, SendMessageW(strip, TB_BUTTONCOUNT, 0, 0));
    const char* texts[] = {"&File", "&View", "&Go To", "&Zoom", "&Settings", "&Help"};
    for (int i = 0; i < 6; i++) {
        TBBUTTON b{};
        ASSERT_TRUE(SendMessageW(strip, TB_GETBUTTON, i, reinterpret_cast<LPARAM>(&b)));
        EXPECT_EQ(390 + i, b.idCommand);
        EXPECT_EQ(I_IMAGENONE, b.iBitmap);
        EXPECT_EQ(BTNS_AUTOSIZE, b.fsStyle);
        WCHAR text[32]{};
        SendMessageW(strip, TB_GETBUTTONTEXTW, 390 + i, reinterpret_cast<LPARAM>(text));
        EXPECT_EQ(std::u16string(u"") + TranslateString(texts[i]), std::u16string(text));
    }
    // Text only: each button as wide as its own text.
    RECT file{}, settings{};
    SendMessageW(strip, TB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&file));
    SendMessageW(strip, TB_GETITEMRECT, 4, reinterpret_cast<LPARAM>(&settings));
    EXPECT_GT(settings.right - settings.left, file.right - file.left);

    ASSERT_EQ(2, SendMessageW(win->hwndReBar, RB_GETBANDCOUNT, 0, 0));
    REBARBANDINFOW band{};
    band.cbSize = sizeof band;
    band.fMask = RBBIM_STYLE | RBBIM_CHILD | RBBIM_CHILDSIZE;
    SendMessageW(win->hwndReBar, RB_GETBANDINFOW, 0, reinterpret_cast<LPARAM>(&band));
    EXPECT_EQ(strip, band.hwndChild);
    EXPECT_EQ(static_cast<UINT>(RBBS_TOPALIGN | RBBS_NOGRIPPER), band.fStyle);
    EXPECT_EQ(static_cast<UINT>(6 * (file.right - file.left)), band.cxMinChild);
    EXPECT_EQ(static_cast<UINT>(file.bottom - file.top), band.cyMinChild);
    SendMessageW(win->hwndReBar, RB_GETBANDINFOW, 1, reinterpret_cast<LPARAM>(&band));
    EXPECT_EQ(win->hwndToolbar, band.hwndChild);
    const int twoRows = static_cast<int>(SendMessageW(win->hwndReBar, RB_GETBARHEIGHT, 0, 0));
    EXPECT_GE(twoRows, oneRow + file.bottom - file.top);
    // The strip lies above the toolbar.
    EXPECT_LT(Placed(strip).y, Placed(win->hwndToolbar).y);

    // Hiding the toolbar hides its own band, not the strip's.
    gGlobalPrefs->ShowToolbar = false;
    ShowOrHideToolbar();
    EXPECT_TRUE(IsWindowVisible(strip));
    EXPECT_FALSE(IsWindowVisible(win->hwndToolbar));
    gGlobalPrefs->ShowToolbar = true;
    ShowOrHideToolbar();

    // Translated again by index.
    SetTranslationsLanguage(GetLanguageCodeByIndex(1));
    UpdateMenuBarTexts(win);
    WCHAR text[32]{};
    SendMessageW(strip, TB_GETBUTTONTEXTW, 392, reinterpret_cast<LPARAM>(text));
    EXPECT_EQ(std::u16string(TranslateString("&Go To")), std::u16string(text));
    EXPECT_NE(u"&Go To", std::u16string(text));
    SetTranslationsLanguage("en");
    UpdateMenuBarTexts(win);

    // A full-screen window keeps its strip; every other loses it, and its height.
    win->fullscreen = true;
    HideMenuBarBands();
    EXPECT_TRUE(IsWindowVisible(strip));
    win->fullscreen = false;
    HideMenuBarBands();
    EXPECT_FALSE(IsWindowVisible(strip));
    EXPECT_TRUE(IsWindowVisible(win->hwndToolbar));
    EXPECT_EQ(oneRow, SendMessageW(win->hwndReBar, RB_GETBARHEIGHT, 0, 0));
}

// A window narrower than the toolbar: the find box gives up width, then entries go behind the
// band's chevron, least needed first, and come back when the window is wide again; a box past
// the toolbar's end is hidden, and its keys and the focus ring pass over it.
TEST_F(ToolbarStateTest, AWindowShortOfRoomKeepsTheFindBox)
{
    WindowInfo* win = Make();
    Open(*win, 3, 1);
    UpdateToolbarButtonsState(win, true);
    auto fit = [&](int width) {
        SetWindowPos(win->hwndReBar, nullptr, 0, 0, width, 40, SWP_NOZORDER);
        REBARBANDINFOW band{};
        band.cbSize = sizeof band;
        band.fMask = RBBIM_CHEVRONLOCATION;
        SendMessageW(win->hwndReBar, RB_GETBANDINFOW, 0, reinterpret_cast<LPARAM>(&band));
        return band.rcChevronLocation;
    };
    auto placed = [](HWND hwnd) {
        RECT r{};
        GetWindowRect(hwnd, &r);
        MapWindowPoints(nullptr, GetParent(hwnd), reinterpret_cast<POINT*>(&r), 2);
        return r;
    };
    // The order in which entries go, of those in this toolbar.
    const int order[] = {
        411,         412,          CmdFitWidthContinuous, CmdFitSinglePage, CmdPrint,  CmdOpen,
        CmdSignFile, CmdMatchCase, CmdFindPrev,           CmdFindNext,      CmdZoomOut};

    RECT chevron = fit(1000);
    EXPECT_TRUE(IsRectEmpty(&chevron));
    EXPECT_EQ(0u, win->toolbarOverflow);
    const int full = placed(win->findBackground).right - placed(win->findBackground).left;
    EXPECT_EQ(160, full);

    for (int width : {700, 560, 480}) {
        SCOPED_TRACE(width);
        chevron = fit(width);
        // The chevron shows while entries are behind it; at the narrowest some are.
        EXPECT_EQ(win->toolbarOverflow != 0, !IsRectEmpty(&chevron));
        if (width == 480) {
            EXPECT_NE(0u, win->toolbarOverflow);
        }
        RECT client{};
        GetClientRect(win->hwndToolbar, &client);
        const RECT box = placed(win->findBackground);
        EXPECT_TRUE(IsToolbarBoxShown(win->findBox));
        EXPECT_LE(box.right, client.right) << "the find box whole";
        EXPECT_GE(box.right - box.left, 100);
        EXPECT_LE(box.right - box.left, full);
        // Those gone are the first ones of the order, and nothing shown is cut off.
        bool gone = true;
        for (int cmd : order) {
            if (!Hidden(cmd)) gone = false;
            EXPECT_TRUE(gone || !Hidden(cmd)) << cmd;
            EXPECT_LE(ButtonRect(cmd).right, client.right) << cmd;
        }
        // A pass that shows and hides buttons for the document keeps them behind the chevron.
        const uint32_t overflow = win->toolbarOverflow;
        UpdateToolbarButtonsState(win, true);
        EXPECT_EQ(overflow, win->toolbarOverflow);
        EXPECT_EQ(overflow != 0, Hidden(411));
    }

    // Too narrow for the find box (the frame lays itself out no narrower, the rebar would):
    // the box is hidden with the entries past the toolbar's end, and Tab passes over it.
    fit(120);
    EXPECT_FALSE(IsToolbarBoxShown(win->findBox));
    EXPECT_FALSE(IsToolbarBoxShown(win->findBackground));
    SetFocus(m_painting);
    AdvanceFocus(win);
    EXPECT_NE(win->findBox, GetFocus());

    // Wide again: everything back.
    chevron = fit(1000);
    EXPECT_TRUE(IsRectEmpty(&chevron));
    EXPECT_EQ(0u, win->toolbarOverflow);
    for (int cmd : order)
        EXPECT_FALSE(Hidden(cmd)) << cmd;
    EXPECT_TRUE(IsToolbarBoxShown(win->findBox));
    EXPECT_TRUE(IsToolbarBoxShown(win->pageBox));
    EXPECT_EQ(full, placed(win->findBackground).right - placed(win->findBackground).left);
}

TEST_F(ToolbarStateTest, HidingTheToolbarTakesTheFocusOutOfItsBoxes)
{
    WindowInfo* win = Make();
    Open(*win, 3, 1);
    SetFocus(win->pageBox);
    ASSERT_EQ(win->pageBox, GetFocus());
    gGlobalPrefs->ShowToolbar = false;
    ShowOrHideToolbar();
    EXPECT_EQ(m_painting, GetFocus());
    REBARBANDINFOW band{};
    band.cbSize = sizeof band;
    band.fMask = RBBIM_STYLE;
    SendMessageW(win->hwndReBar, RB_GETBANDINFOW, 0, reinterpret_cast<LPARAM>(&band));
    EXPECT_TRUE(band.fStyle & RBBS_HIDDEN);
    gGlobalPrefs->ShowToolbar = true;
    ShowOrHideToolbar();
    SendMessageW(win->hwndReBar, RB_GETBANDINFOW, 0, reinterpret_cast<LPARAM>(&band));
    EXPECT_FALSE(band.fStyle & RBBS_HIDDEN);
    // Full screen windows are left alone.
    win->fullscreen = true;
    gGlobalPrefs->ShowToolbar = false;
    ShowOrHideToolbar();
    SendMessageW(win->hwndReBar, RB_GETBANDINFOW, 0, reinterpret_cast<LPARAM>(&band));
    EXPECT_FALSE(band.fStyle & RBBS_HIDDEN);
}

TEST_F(ToolbarStateTest, PageBox)
{
    WindowInfo* win = Make();
    Open(*win, 10, 1, true);
    struct Case {
        const char16_t* text;
        WCHAR key;
        int page;        // after the key
        bool frameFocus; // the focus moved to the frame
    };
    const Case cases[] = {
        {u"iii", VK_RETURN, 3, true}, {u"0", VK_RETURN, 1, false},  {u"xyz", VK_RETURN, 1, false},
        {u"11", VK_RETURN, 1, false}, {u"vii", VK_ESCAPE, 1, true}, {u"ii", VK_TAB, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.key));
        win->dm->GoToPage(1, 0);
        SetFocus(win->pageBox);
        SetWindowTextW(win->pageBox, reinterpret_cast<const WCHAR*>(c.text));
        EXPECT_EQ(1, SendMessageW(win->pageBox, WM_CHAR, c.key, 1));
        EXPECT_EQ(c.page, win->dm->CurrentPageNo());
        if (c.key == VK_TAB)
            EXPECT_EQ(win->findBox, GetFocus()); // the next stop of the focus ring
        else
            EXPECT_EQ(c.frameFocus ? m_painting : win->pageBox, GetFocus());
        if (c.page == 1 && c.key == VK_RETURN) {
            EXPECT_EQ(std::u16string(c.text), Text(win->pageBox));
        }
    }
    // Without a document the box takes no keys.
    delete win->dm;
    win->dm = nullptr;
    SetWindowTextW(win->pageBox, u"2");
    EXPECT_EQ(0, SendMessageW(win->pageBox, WM_CHAR, VK_RETURN, 1));
}

} // namespace
