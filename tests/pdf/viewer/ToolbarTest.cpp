// The main toolbar headless: which entries are shown and enabled under the policy word, plug-in
// mode and the host's parameters; where the page box, its total and the find box are laid out.
#include "pdf/viewer/Toolbar.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/viewer/WindowInfo.h"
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
            DestroyWindow(win.hwndReBar);
            DestroyWindow(win.hwndToolbar);
        }
    }
}

} // namespace
