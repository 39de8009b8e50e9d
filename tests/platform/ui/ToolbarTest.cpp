// The toolbar as the viewer's frame builds it: 18 entries of image buttons and separators (one
// of them hosting an edit box), check and drop-down buttons, three image lists, custom draw by
// the parent, and the person's clicks and hovering.
#include "platform/ui/Automation.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/WinGdi.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

// Drives a toolbar, alone or as a band of a rebar, and a tab control through messages and
// simulated mouse input, then checks what they answer, what they paint and what they tell their
// parent. The fixture builds the frame and the toolbar from the table for each test. FrameProc,
// the parent's procedure, records notifications in the shared g_log and takes its own answers from
// it, so a test sets prepaintAnswer, skip or refuseTab before it triggers the paint or click.
// Control ids 1011, 1012 and 1013 stand for toolbar, rebar and tab control. Mouse input takes
// effect once the queue has been pumped.
struct Entry {
    int image;
    // Lookups go by this number, so it must stay unique; separators have one too, and 0 finds the
    // plain separator at index 5.
    int command;
    const char16_t* tip;
};
// The viewer's table: bitmap index (-1: separator), command, tooltip.
const Entry kEntries[18] = {
    {0, 397, u"Open"},
    {1, 400, u"Print"},
    {-1, 434, nullptr},
    {2, 431, u"Previous Page"},
    {3, 430, u"Next Page"},
    {-1, 0, nullptr},
    {4, 411, u"Rotate Left"},
    {5, 412, u"Rotate Right"},
    {6, 3026, u"Fit Width and Show Pages Continuously"},
    {7, 3027, u"Fit a Single Page"},
    {8, 3013, u"Zoom Out"},
    {9, 3012, u"Zoom In"},
    {-1, 435, nullptr},
    {10, 437, u"Find Previous"},
    {11, 436, u"Find Next"},
    {12, 438, u"Match Case"},
    {13, 439, u"Sign File"},
    {14, 394, u"Setting"},
};

// A colour that occurs in none of the three image strips, so finding it proves that the parent
// painted the button.
constexpr COLORREF kSkipped = RGB(12, 34, 56);

// What the frame was told, together with the answers it is to give. SetUp replaces the whole
// object, which also puts the answers back to their defaults.
struct Log {
    // The whole wParam is kept, so a match with a bare command id also proves that the
    // notification code in the high word is 0.
    std::vector<WPARAM> commands;
    std::vector<int> dropdowns;
    std::vector<DWORD> stages;
    // Keyed by command id; a later paint overwrites the state seen in an earlier one.
    std::map<DWORD_PTR, UINT> itemStates;
    LRESULT prepaintAnswer = CDRF_NOTIFYITEMDRAW;
    // The command whose button the frame paints itself. The default 0 matches no button, as only a
    // separator has that command.
    DWORD_PTR skip = 0;
    std::vector<DWORD> rebarStages;
    int heightChanges = 0;
    // Copies, because the structure behind a WM_NOTIFY is good only while the message is being
    // handled.
    std::vector<NMREBARCHEVRON> chevrons;
    std::vector<UINT> tabNotices;
    bool refuseTab = false;
    std::vector<std::pair<UINT, UINT>> drawnTabs; // item, state
} g_log;

LRESULT FrameProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    // A non-zero lParam means a control sent the command, not a menu or an accelerator.
    if (msg == WM_COMMAND && lp != 0) g_log.commands.push_back(wp);
    if (msg == WM_DRAWITEM) {
        auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(lp);
        // Only noted, nothing is painted: the tab test looks at the requests, not at pixels.
        if (dis->CtlType == ODT_TAB) g_log.drawnTabs.emplace_back(dis->itemID, dis->itemState);
        return TRUE;
    }
    if (msg == WM_NOTIFY) {
        auto* hdr = reinterpret_cast<NMHDR*>(lp);
        // The rebar's custom draw is told from the toolbar's by control id, and is answered here
        // without regard to prepaintAnswer.
        if (hdr->idFrom == 1012 && hdr->code == NM_CUSTOMDRAW) {
            auto* cd = reinterpret_cast<NMCUSTOMDRAW*>(lp);
            g_log.rebarStages.push_back(cd->dwDrawStage);
            // Item stages are sent only if the pre-paint stage asks for them.
            return cd->dwDrawStage == CDDS_PREPAINT ? CDRF_NOTIFYITEMDRAW : CDRF_DODEFAULT;
        }
        if (hdr->code == RBN_HEIGHTCHANGE) ++g_log.heightChanges;
        if (hdr->code == RBN_CHEVRONPUSHED)
            g_log.chevrons.push_back(*reinterpret_cast<NMREBARCHEVRON*>(lp));
        if (hdr->code == TCN_SELCHANGING || hdr->code == TCN_SELCHANGE) {
            g_log.tabNotices.push_back(hdr->code);
            // True in answer to TCN_SELCHANGING stops the change. TCN_SELCHANGE comes after the
            // fact, and its answer is false here.
            return hdr->code == TCN_SELCHANGING && g_log.refuseTab;
        }
        if (hdr->code == TBN_DROPDOWN) {
            g_log.dropdowns.push_back(reinterpret_cast<NMTOOLBARW*>(lp)->iItem);
            return TBDDRET_DEFAULT;
        }
        if (hdr->code == NM_CUSTOMDRAW && hdr->idFrom == 1011) {
            auto* cd = reinterpret_cast<NMTBCUSTOMDRAW*>(lp);
            g_log.stages.push_back(cd->nmcd.dwDrawStage);
            // With CDRF_DODEFAULT here the toolbar paints on without asking about single items.
            if (cd->nmcd.dwDrawStage == CDDS_PREPAINT) return g_log.prepaintAnswer;
            if (cd->nmcd.dwDrawStage == CDDS_ITEMPREPAINT) {
                g_log.itemStates[cd->nmcd.dwItemSpec] = cd->nmcd.uItemState;
                if (cd->nmcd.dwItemSpec == g_log.skip) {
                    HBRUSH b = CreateSolidBrush(kSkipped);
                    FillRect(cd->nmcd.hdc, &cd->nmcd.rc, b);
                    DeleteObject(b);
                    // Tells the toolbar to leave this button alone; otherwise it would draw its
                    // image over the fill.
                    return CDRF_SKIPDEFAULT;
                }
            }
            return CDRF_DODEFAULT;
        }
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// A strip of 15 images of 24 x 24, each a colour of its own on magenta.
HIMAGELIST Strip(COLORREF base)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP strip = CreateCompatibleBitmap(dc, 24 * 15, 24);
    HGDIOBJ old = SelectObject(dc, strip);
    RECT all{0, 0, 24 * 15, 24};
    HBRUSH magenta = CreateSolidBrush(RGB(255, 0, 255));
    FillRect(dc, &all, magenta);
    DeleteObject(magenta);
    for (int i = 0; i < 15; ++i) {
        // The coloured square covers 4 to 20 of each 24-pixel cell. The magenta rim around it
        // becomes transparent through the mask, so a test must sample near the centre.
        RECT r{i * 24 + 4, 4, i * 24 + 20, 20};
        // Red is the lowest byte of a COLORREF, so the index is added to red: image 9 on RGB(200,
        // 0, 0) gives RGB(209, 0, 0), image 4 on RGB(0, 200, 0) gives RGB(4, 200, 0). A pixel thus
        // tells both the list and the image.
        HBRUSH b = CreateSolidBrush(base + static_cast<COLORREF>(i));
        FillRect(dc, &r, b);
        DeleteObject(b);
    }
    // The strip must be out of the DC before the image list can read it.
    SelectObject(dc, old);
    DeleteDC(dc);
    HIMAGELIST list = ImageList_Create(24, 24, ILC_COLOR32 | ILC_MASK, 15, 0);
    ImageList_AddMasked(list, strip, RGB(255, 0, 255));
    // The list holds its own copy of the pixels. The list itself belongs to the caller, who must
    // destroy it.
    DeleteObject(strip);
    return list;
}

class ToolbarTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = FrameProc;
        wc.lpszClassName = u"ToolbarTestFrame";
        wc.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
        RegisterClassExW(&wc);
    }
    void SetUp() override
    {
        // Cleared before the windows exist, since their creation can already send the frame
        // messages that are logged.
        g_log = Log{};
        m_frame =
            CreateWindowExW(0, u"ToolbarTestFrame", u"Frame", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50,
                            50, 800, 300, nullptr, nullptr, nullptr, nullptr);
        m_bar = CreateWindowExW(0, TOOLBARCLASSNAMEW, nullptr, 0x44001148 | WS_VISIBLE, 0, 0, 780,
                                40, m_frame, reinterpret_cast<HMENU>(static_cast<INT_PTR>(1011)),
                                nullptr, nullptr);
        ASSERT_NE(m_bar, nullptr);
        // Has to come before any button is added: it tells the toolbar which TBBUTTON layout the
        // caller uses.
        SendMessageW(m_bar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
        // The base colour marks the list: red for normal, green for hot, blue for disabled images.
        m_lists[0] = Strip(RGB(200, 0, 0));
        m_lists[1] = Strip(RGB(0, 200, 0));
        m_lists[2] = Strip(RGB(0, 0, 200));
        SendMessageW(m_bar, TB_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(m_lists[0]));
        SendMessageW(m_bar, TB_SETHOTIMAGELIST, 0, reinterpret_cast<LPARAM>(m_lists[1]));
        SendMessageW(m_bar, TB_SETDISABLEDIMAGELIST, 0, reinterpret_cast<LPARAM>(m_lists[2]));
        TBBUTTON buttons[18] = {};
        for (int i = 0; i < 18; ++i) {
            const Entry& e = kEntries[i];
            TBBUTTON& b = buttons[i];
            b.idCommand = e.command;
            // A separator keeps a zero iBitmap, which asks for the default width, and a zero
            // state.
            if (e.image < 0) {
                b.fsStyle = BTNS_SEP;
                continue;
            }
            b.iBitmap = e.image;
            b.fsState = TBSTATE_ENABLED;
            b.fsStyle = e.command == 438 || e.command == 439 ? BTNS_CHECK
                        : e.command == 394                   ? BTNS_DROPDOWN
                                                             : BTNS_BUTTON;
            // TB_ADDSTRINGW reads a list of strings that ends with an empty one, hence the extra
            // zeros. It returns the index of the new string, which the button keeps in place of a
            // pointer.
            std::u16string text(e.tip);
            text.push_back(0);
            text.push_back(0);
            b.iString =
                SendMessageW(m_bar, TB_ADDSTRINGW, 0, reinterpret_cast<LPARAM>(text.c_str()));
        }
        // With mixed buttons the text is not drawn beside the image unless a button asks for it,
        // so the buttons keep their image size and the text serves as the tooltip.
        SendMessageW(m_bar, TB_SETEXTENDEDSTYLE, 0, TBSTYLE_EX_MIXEDBUTTONS);
        ASSERT_TRUE(SendMessageW(m_bar, TB_ADDBUTTONSW, 18, reinterpret_cast<LPARAM>(buttons)));
    }
    void TearDown() override
    {
        // The toolbar goes first, as a descendant of the frame, because it uses the image lists
        // but does not own them.
        DestroyWindow(m_frame);
        for (HIMAGELIST l : m_lists)
            ImageList_Destroy(l);
    }
    // Gives the button's rectangle in the toolbar's client coordinates, or all zeros if the
    // message fails, as it does for a hidden button.
    RECT Rect(int command)
    {
        RECT r{};
        SendMessageW(m_bar, TB_GETRECT, static_cast<WPARAM>(command), reinterpret_cast<LPARAM>(&r));
        return r;
    }
    BYTE State(int command)
    {
        // The cast would turn the -1 for an unknown command into 255, so that case has to be
        // tested with the message itself.
        return static_cast<BYTE>(SendMessageW(m_bar, TB_GETSTATE, static_cast<WPARAM>(command), 0));
    }
    // Returns the middle of the button in screen coordinates, the form DeliverMouseInput is given.
    // It asks for the rectangle anew each time, so it follows a changed layout.
    POINT Screen(int command)
    {
        RECT r = Rect(command);
        POINT pt{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
        ClientToScreen(m_bar, &pt);
        return pt;
    }
    // Dispatches until the queue is empty and never waits. Keys are not translated, so no
    // character messages arise.
    void Pump()
    {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
    }
    // Repaints the frame and all its children at once, then reads a pixel at a point in the
    // toolbar's client area. The repaint is a side effect to reckon with: every call also runs the
    // custom draw and adds to g_log.
    COLORREF Pixel(POINT client)
    {
        UpdateWindow(m_frame);
        RedrawWindow(m_frame, nullptr, nullptr,
                     RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
        HDC dc = GetDC(m_bar);
        COLORREF c = GetPixel(dc, client.x, client.y);
        ReleaseDC(m_bar, dc);
        return c;
    }
    HWND m_frame = nullptr;
    HWND m_bar = nullptr;
    HIMAGELIST m_lists[3] = {};
};

TEST_F(ToolbarTest, TheTableIsLaidOutAndQueried)
{
    EXPECT_EQ(SendMessageW(m_bar, TB_BUTTONCOUNT, 0, 0), 18);
    // Index 11 counts separators, which is why it is two more than the image index 9.
    EXPECT_EQ(SendMessageW(m_bar, TB_COMMANDTOINDEX, 3012, 0), 11);
    TBBUTTON b{};
    ASSERT_TRUE(SendMessageW(m_bar, TB_GETBUTTON, 11, reinterpret_cast<LPARAM>(&b)));
    EXPECT_EQ(b.iBitmap, 9);
    EXPECT_EQ(b.idCommand, 3012);
    WCHAR text[64];
    // The returned length, 7 for "Zoom In", leaves out the terminator.
    EXPECT_EQ(SendMessageW(m_bar, TB_GETBUTTONTEXTW, 3012, reinterpret_cast<LPARAM>(text)), 7);
    EXPECT_EQ(std::u16string(text), u"Zoom In");
    // Image buttons are the images' size and 7 more; separators 8 wide, side by side.
    RECT open = Rect(397), print = Rect(400), sep = Rect(434), prev = Rect(431);
    EXPECT_EQ(open.right - open.left, 31);
    EXPECT_EQ(open.bottom - open.top, 31);
    EXPECT_EQ(open.top, 0) << "no divider";
    EXPECT_EQ(print.left, open.right);
    EXPECT_EQ(sep.right - sep.left, 8);
    EXPECT_EQ(prev.left, sep.right);
    EXPECT_EQ(SendMessageW(m_bar, TB_GETBUTTONSIZE, 0, 0), MAKELONG(31, 31));

    // The page box's room: the separator made wide, the edit box on it.
    TBBUTTONINFOW info{sizeof info, TBIF_SIZE, 0, 0, 0, 0, 120, 0, nullptr, 0};
    ASSERT_TRUE(SendMessageW(m_bar, TB_SETBUTTONINFOW, 434, reinterpret_cast<LPARAM>(&info)));
    EXPECT_EQ(Rect(434).right - Rect(434).left, 120);
    // The separator grew from 8 to 120, so what follows moves right by 112.
    EXPECT_EQ(Rect(431).left, prev.left + 112);
    RECT room = Rect(434);
    HWND box = CreateWindowExW(0, WC_EDITW, u"12", WS_CHILD | WS_VISIBLE | ES_NUMBER, room.left + 4,
                               4, 80, 23, m_bar, nullptr, nullptr, nullptr);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(GetParent(box), m_bar);
    // From here wParam is an index, 2 for the separator 434. The width is zeroed first, to prove
    // that the control fills it in.
    info.dwMask = TBIF_SIZE | TBIF_BYINDEX;
    info.cx = 0;
    EXPECT_EQ(SendMessageW(m_bar, TB_GETBUTTONINFOW, 2, reinterpret_cast<LPARAM>(&info)), 2);
    EXPECT_EQ(info.cx, 120);
    // The room draws no line across what it holds (above the box, too); a plain separator
    // keeps its line.
    const COLORREF line = GetSysColor(COLOR_BTNSHADOW);
    // The edit box starts 4 pixels down, so a point 2 below the top lies in the separator and not
    // in the box.
    EXPECT_NE(Pixel(POINT{(room.left + room.right) / 2, room.top + 2}), line);
    const RECT plain = Rect(0);
    EXPECT_EQ(Pixel(POINT{(plain.left + plain.right) / 2, plain.top + 2}), line);

    // Hidden buttons take no room and have no rectangle.
    RECT before = Rect(3012);
    ASSERT_TRUE(SendMessageW(m_bar, TB_HIDEBUTTON, 397, TRUE));
    ASSERT_TRUE(SendMessageW(m_bar, TB_HIDEBUTTON, 3026, TRUE));
    RECT r{};
    EXPECT_FALSE(SendMessageW(m_bar, TB_GETRECT, 397, reinterpret_cast<LPARAM>(&r)));
    EXPECT_TRUE(SendMessageW(m_bar, TB_ISBUTTONHIDDEN, 397, 0));
    // Two hidden buttons of 31 pixels to the left of this one make 62.
    EXPECT_EQ(Rect(3012).left, before.left - 62);
    EXPECT_EQ(Rect(400).left, 0);
    SendMessageW(m_bar, TB_HIDEBUTTON, 397, FALSE);
    // The button shown again takes its 31 pixels back; 3026 stays hidden but lies further right.
    EXPECT_EQ(Rect(400).left, 31);

    // Enabling and checking, as the viewer resets "Sign File".
    EXPECT_TRUE(SendMessageW(m_bar, TB_ISBUTTONENABLED, 430, 0));
    SendMessageW(m_bar, TB_ENABLEBUTTON, 430, FALSE);
    EXPECT_FALSE(SendMessageW(m_bar, TB_ISBUTTONENABLED, 430, 0));
    EXPECT_EQ(State(430), 0);
    SendMessageW(m_bar, TB_CHECKBUTTON, 439, TRUE);
    EXPECT_EQ(State(439), TBSTATE_ENABLED | TBSTATE_CHECKED);
    // TB_SETSTATE replaces the whole state, so the other bits are read first and only the check is
    // taken out.
    SendMessageW(m_bar, TB_SETSTATE, 439, MAKELONG(State(439) & ~TBSTATE_CHECKED, 0));
    EXPECT_EQ(State(439), TBSTATE_ENABLED);
    EXPECT_EQ(SendMessageW(m_bar, TB_GETSTATE, 9999, 0), -1);

    // Texts set again after a language change.
    WCHAR german[] = u"Vergrößern";
    TBBUTTONINFOW t{sizeof t, TBIF_TEXT | TBIF_BYINDEX, 0, 0, 0, 0, 0, 0, german, 0};
    // Index 11 is the button with command 3012, which the next query uses to read the text back.
    ASSERT_TRUE(SendMessageW(m_bar, TB_SETBUTTONINFOW, 11, reinterpret_cast<LPARAM>(&t)));
    SendMessageW(m_bar, TB_GETBUTTONTEXTW, 3012, reinterpret_cast<LPARAM>(text));
    EXPECT_EQ(std::u16string(text), u"Vergrößern");
}

TEST_F(ToolbarTest, CustomDrawAsksForEveryItemAndLeavesSkippedOnesToTheParent)
{
    SendMessageW(m_bar, TB_CHECKBUTTON, 438, TRUE);
    SendMessageW(m_bar, TB_ENABLEBUTTON, 430, FALSE);
    // TB_SETHOTITEM takes an index: 6 is "Rotate Left", command 411, with image 4.
    SendMessageW(m_bar, TB_SETHOTITEM, 6, 0);
    EXPECT_EQ(SendMessageW(m_bar, TB_GETHOTITEM, 0, 0), 6);
    g_log.skip = 431;
    RECT skipped = Rect(431), drawn = Rect(3012);
    COLORREF mine =
        Pixel(POINT{(skipped.left + skipped.right) / 2, (skipped.top + skipped.bottom) / 2});
    COLORREF image = Pixel(POINT{(drawn.left + drawn.right) / 2, (drawn.top + drawn.bottom) / 2});
    EXPECT_EQ(mine, kSkipped);
    EXPECT_EQ(image, RGB(209, 0, 0)) << "image 9 of the normal list";
    ASSERT_FALSE(g_log.stages.empty());
    EXPECT_EQ(g_log.stages.front(), CDDS_PREPAINT);
    // 18 entries less 3 separators. This must be checked before the lookups below, because
    // operator[] adds a missing key with state 0.
    EXPECT_EQ(g_log.itemStates.size(), 15u) << "every button, no separator";
    EXPECT_EQ(g_log.itemStates[438], CDIS_CHECKED);
    EXPECT_EQ(g_log.itemStates[430], CDIS_DISABLED);
    EXPECT_EQ(g_log.itemStates[411], CDIS_HOT);
    EXPECT_EQ(g_log.itemStates[397], 0u);
    // The hot and disabled buttons take their own lists.
    RECT hot = Rect(411), off = Rect(430);
    // Hot image 4 is green plus 4; the disabled button's image 3 is blue plus 3.
    EXPECT_EQ(Pixel(POINT{(hot.left + hot.right) / 2, (hot.top + hot.bottom) / 2}), RGB(4, 200, 0));
    EXPECT_EQ(Pixel(POINT{(off.left + off.right) / 2, (off.top + off.bottom) / 2}), RGB(3, 0, 200));
    // A paint of part of the bar asks only about the buttons in that part, and draws them.
    g_log.itemStates.clear();
    // Only this button's rectangle is invalidated, and UpdateWindow paints it at once.
    InvalidateRect(m_bar, &drawn, TRUE);
    UpdateWindow(m_bar);
    EXPECT_EQ(g_log.itemStates.size(), 1u);
    EXPECT_EQ(g_log.itemStates.count(3012), 1u);
    HDC dc = GetDC(m_bar);
    // Read without Pixel, which would repaint the whole bar and hide a button missed by the
    // partial paint.
    EXPECT_EQ(GetPixel(dc, (drawn.left + drawn.right) / 2, (drawn.top + drawn.bottom) / 2),
              RGB(209, 0, 0));
    ReleaseDC(m_bar, dc);
    // Without item notifications no item is asked about.
    g_log = Log{};
    g_log.prepaintAnswer = CDRF_DODEFAULT;
    // Called for its repaint; the colour is of no interest.
    Pixel(POINT{1, 1});
    EXPECT_TRUE(g_log.itemStates.empty());
    EXPECT_FALSE(g_log.stages.empty());
}

TEST_F(ToolbarTest, ClicksHoverAndDropDowns)
{
    // A full click at the button's centre. The queue is emptied after each half, so the press is
    // handled before the release is sent.
    auto click = [&](int command) {
        DeliverMouseInput(WM_LBUTTONDOWN, Screen(command));
        Pump();
        DeliverMouseInput(WM_LBUTTONUP, Screen(command));
        Pump();
    };
    click(3012);
    EXPECT_EQ(g_log.commands, std::vector<WPARAM>{3012});
    SendMessageW(m_bar, TB_ENABLEBUTTON, 3013, FALSE);
    click(3013);
    EXPECT_EQ(g_log.commands.size(), 1u) << "a disabled button ignores clicks";
    // A check button toggles itself and still sends its command each time, so 438 appears twice in
    // the list below.
    click(438);
    EXPECT_TRUE(SendMessageW(m_bar, TB_ISBUTTONCHECKED, 438, 0));
    click(438);
    EXPECT_FALSE(SendMessageW(m_bar, TB_ISBUTTONCHECKED, 438, 0));
    // The drop-down button says so instead of a command.
    click(394);
    EXPECT_EQ(g_log.dropdowns, std::vector<int>{394});
    EXPECT_EQ(g_log.commands, (std::vector<WPARAM>{3012, 438, 438}));
    // Hovering makes the button hot and shows its tooltip.
    DeliverMouseInput(WM_MOUSEMOVE, Screen(436));
    Pump();
    EXPECT_EQ(SendMessageW(m_bar, TB_GETHOTITEM, 0, 0), 14);
    auto tip = reinterpret_cast<HWND>(SendMessageW(m_bar, TB_GETTOOLTIPS, 0, 0));
    ASSERT_NE(tip, nullptr);
    EXPECT_TRUE(IsWindowVisible(tip));
    WCHAR text[80] = {};
    // The tooltip knows the tool by the toolbar's handle and the button's index, 14, not by its
    // command 436. The text is written into the buffer that the structure points to.
    TOOLINFOW ti{sizeof ti, 0, m_bar, 14, {}, nullptr, text, 0, nullptr};
    SendMessageW(tip, TTM_GETTEXTW, 80, reinterpret_cast<LPARAM>(&ti));
    EXPECT_EQ(std::u16string(text), u"Find Next");
    // Button 3013 is still disabled from above, so the hot item is cleared and not moved.
    DeliverMouseInput(WM_MOUSEMOVE, Screen(3013));
    Pump();
    EXPECT_EQ(SendMessageW(m_bar, TB_GETHOTITEM, 0, 0), -1) << "a disabled button is never hot";
}

TEST_F(ToolbarTest, ARebarOfTwoBandsTakesTheHeightOfItsRows)
{
    // Band 0: the text-only strip that stands in for a menu bar.
    HWND strip =
        CreateWindowExW(0, TOOLBARCLASSNAMEW, nullptr, 0x50000054, 0, 0, 0, 0, m_frame,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(1010)), nullptr, nullptr);
    SendMessageW(strip, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    SendMessageW(strip, TB_SETBITMAPSIZE, 0, MAKELONG(0, static_cast<WORD>(-2)));
    const char16_t* names[] = {u"&File", u"&View", u"&Go To", u"&Zoom", u"&Settings", u"&Help"};
    for (int i = 0; i < 6; ++i) {
        std::u16string t(names[i]);
        t.push_back(0);
        t.push_back(0);
        TBBUTTON b{};
        b.iBitmap = I_IMAGENONE;
        // These commands run from 390 to 395 and share 394 with the main toolbar. The two are
        // separate controls, so lookups by command do not meet.
        b.idCommand = 390 + i;
        b.fsState = TBSTATE_ENABLED;
        b.fsStyle = BTNS_AUTOSIZE;
        b.iString = SendMessageW(strip, TB_ADDSTRINGW, 0, reinterpret_cast<LPARAM>(t.c_str()));
        SendMessageW(strip, TB_ADDBUTTONSW, 1, reinterpret_cast<LPARAM>(&b));
    }
    RECT first{};
    SendMessageW(strip, TB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&first));
    EXPECT_GT(first.right - first.left, 20);
    HWND rebar = CreateWindowExW(WS_EX_TOOLWINDOW, REBARCLASSNAMEW, nullptr, 0x52800648, 0, 0, 780,
                                 0, m_frame, reinterpret_cast<HMENU>(static_cast<INT_PTR>(1012)),
                                 nullptr, nullptr);
    ASSERT_NE(rebar, nullptr);
    int stripHeight = first.bottom - first.top;
    REBARBANDINFOW band{};
    // The shorter structure size is accepted as well; the second band passes the full one.
    band.cbSize = REBARBANDINFOW_V6_SIZE;
    band.fMask = RBBIM_STYLE | RBBIM_CHILD | RBBIM_CHILDSIZE | RBBIM_SIZE;
    band.fStyle = RBBS_TOPALIGN | RBBS_NOGRIPPER;
    band.hwndChild = strip;
    band.cxMinChild = 6 * static_cast<UINT>(first.right - first.left);
    band.cyMinChild = static_cast<UINT>(stripHeight);
    // Index -1 appends, so the order of the calls gives the band numbers 0 and 1.
    ASSERT_TRUE(SendMessageW(rebar, RB_INSERTBANDW, static_cast<WPARAM>(-1),
                             reinterpret_cast<LPARAM>(&band)));
    // Band 1: the toolbar, on a row of its own, its minimum 18 buttons wide.
    band.cbSize = sizeof band;
    band.fMask = RBBIM_STYLE | RBBIM_CHILD | RBBIM_CHILDSIZE;
    band.fStyle = RBBS_BREAK | RBBS_GRIPPERALWAYS;
    band.hwndChild = m_bar;
    band.cxMinChild = 18 * 31;
    band.cyMinChild = 31 + 5;
    ASSERT_TRUE(SendMessageW(rebar, RB_INSERTBANDW, static_cast<WPARAM>(-1),
                             reinterpret_cast<LPARAM>(&band)));
    // A structure size that is not accepted must add no band, so the count below stays at 2.
    band.cbSize = 80;
    EXPECT_FALSE(SendMessageW(rebar, RB_INSERTBANDW, static_cast<WPARAM>(-1),
                              reinterpret_cast<LPARAM>(&band)));
    EXPECT_EQ(SendMessageW(rebar, RB_GETBANDCOUNT, 0, 0), 2);
    EXPECT_EQ(SendMessageW(rebar, RB_GETROWCOUNT, 0, 0), 2);
    EXPECT_EQ(GetParent(m_bar), rebar);
    // Two rows, the padding of each band, the border between the rows and the window's own.
    int both = (stripHeight + 4) + 2 + (36 + 4) + 2;
    EXPECT_EQ(SendMessageW(rebar, RB_GETBARHEIGHT, 0, 0), both);
    RECT wr;
    GetWindowRect(rebar, &wr);
    EXPECT_EQ(wr.bottom - wr.top, both);
    int changes = g_log.heightChanges;
    EXPECT_GT(changes, 0);
    RECT inBand;
    GetWindowRect(m_bar, &inBand);
    // Two points make up the rectangle, so both corners are converted from screen to rebar
    // coordinates in one call.
    MapWindowPoints(nullptr, rebar, reinterpret_cast<POINT*>(&inBand), 2);
    EXPECT_GE(inBand.top, stripHeight + 4 + 2);
    EXPECT_GE(inBand.left, 9) << "right of the gripper";

    // Hiding the strip's band: the toolbar's row alone, and the parent hears of it.
    ASSERT_TRUE(SendMessageW(rebar, RB_SHOWBAND, 0, FALSE));
    EXPECT_EQ(SendMessageW(rebar, RB_GETBARHEIGHT, 0, 0), 36 + 4 + 2);
    // Exactly one more: hiding a band is one change of height and must be reported once.
    EXPECT_EQ(g_log.heightChanges, changes + 1);
    EXPECT_FALSE(IsWindowVisible(strip));
    GetWindowRect(m_bar, &inBand);
    MapWindowPoints(nullptr, rebar, reinterpret_cast<POINT*>(&inBand), 2);
    // With the first row gone the toolbar moves up to the top, with just border and margin above
    // it.
    EXPECT_LT(inBand.top, 6);
    ASSERT_TRUE(SendMessageW(rebar, RB_SHOWBAND, 0, TRUE));
    EXPECT_EQ(SendMessageW(rebar, RB_GETBARHEIGHT, 0, 0), both);

    // The parent paints it: the pre-paint stage, then each band; the toolbar's own custom draw
    // still reaches the frame through the rebar.
    g_log.rebarStages.clear();
    // Both logs are emptied so that the exact sequence below comes from this one repaint.
    g_log.stages.clear();
    RedrawWindow(m_frame, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    EXPECT_EQ(g_log.rebarStages,
              (std::vector<DWORD>{CDDS_PREPAINT, CDDS_ITEMPREPAINT, CDDS_ITEMPREPAINT}));
    EXPECT_FALSE(g_log.stages.empty());
}

// A band narrower than its ideal width keeps its child within the rebar and shows a chevron at
// its right end, which a click, RB_PUSHCHEVRON or a button's key on the focused rebar reports to
// the parent; with room enough it goes.
TEST_F(ToolbarTest, ABandShortOfRoomShowsAChevron)
{
    SIZE all{};
    ASSERT_TRUE(SendMessageW(m_bar, TB_GETMAXSIZE, 0, reinterpret_cast<LPARAM>(&all)));
    EXPECT_EQ(Rect(394).right, all.cx) << "up to the last shown button";
    // The rebar is 300 wide, while the 14 buttons before the drop-down one alone take 14 * 31 =
    // 434.
    HWND rebar = CreateWindowExW(WS_EX_TOOLWINDOW, REBARCLASSNAMEW, nullptr, 0x52800648, 0, 0, 300,
                                 0, m_frame, reinterpret_cast<HMENU>(static_cast<INT_PTR>(1012)),
                                 nullptr, nullptr);
    ASSERT_NE(rebar, nullptr);
    REBARBANDINFOW band{};
    band.cbSize = sizeof band;
    band.fMask = RBBIM_STYLE | RBBIM_CHILD | RBBIM_CHILDSIZE | RBBIM_IDEALSIZE;
    band.fStyle = RBBS_BREAK | RBBS_GRIPPERALWAYS | RBBS_USECHEVRON;
    band.hwndChild = m_bar;
    // The small minimum lets the band shrink below its ideal width, which is what calls for the
    // chevron.
    band.cxMinChild = 31;
    band.cyMinChild = 36;
    band.cxIdeal = static_cast<UINT>(all.cx);
    ASSERT_TRUE(SendMessageW(rebar, RB_INSERTBANDW, static_cast<WPARAM>(-1),
                             reinterpret_cast<LPARAM>(&band)));
    // Reads the chevron's rectangle of band 0 in the rebar's client coordinates, empty when there
    // is none, and checks on each call that the ideal width has been kept.
    auto chevron = [&] {
        REBARBANDINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = RBBIM_CHEVRONLOCATION | RBBIM_IDEALSIZE;
        SendMessageW(rebar, RB_GETBANDINFOW, 0, reinterpret_cast<LPARAM>(&info));
        EXPECT_EQ(static_cast<UINT>(all.cx), info.cxIdeal);
        return info.rcChevronLocation;
    };
    auto toolbar = [&] {
        RECT r{};
        GetWindowRect(m_bar, &r);
        MapWindowPoints(nullptr, rebar, reinterpret_cast<POINT*>(&r), 2);
        return r;
    };
    RECT client{};
    GetClientRect(rebar, &client);
    RECT c = chevron();
    // Stops the test here, since the clicks below need a real rectangle to aim at.
    ASSERT_FALSE(IsRectEmpty(&c));
    EXPECT_LE(c.right, client.right);
    EXPECT_GE(c.right, client.right - 4);
    EXPECT_LE(toolbar().right, c.left) << "the child ends before the chevron";

    // A click on it and the message: the parent hears which band, where, and the message's value.
    POINT at{(c.left + c.right) / 2, (c.top + c.bottom) / 2};
    ClientToScreen(rebar, &at);
    DeliverMouseInput(WM_LBUTTONDOWN, at);
    Pump();
    DeliverMouseInput(WM_LBUTTONUP, at);
    Pump();
    SendMessageW(rebar, RB_PUSHCHEVRON, 0, 77);
    // One notice from the whole click and one from the message; a notice for both press and
    // release would make three.
    ASSERT_EQ(2u, g_log.chevrons.size());
    for (const NMREBARCHEVRON& nm : g_log.chevrons) {
        EXPECT_EQ(0u, nm.uBand);
        EXPECT_TRUE(EqualRect(&nm.rc, &c));
        EXPECT_EQ(static_cast<UINT>(1012), nm.hdr.idFrom);
    }
    EXPECT_EQ(0, g_log.chevrons[0].lParamNM);
    // The message's lParam is passed on to the parent, while a click reports 0.
    EXPECT_EQ(77, g_log.chevrons[1].lParamNM);

    // With the keyboard focus the rebar stands for its chevron: the keys of a button push it,
    // others do not, nor do the keys while the rebar has not the focus.
    struct KeyCase {
        UINT msg;
        WPARAM key;
        bool pushes;
    };
    const KeyCase keys[] = {{WM_KEYDOWN, VK_RETURN, true}, {WM_KEYDOWN, VK_SPACE, true},
                            {WM_KEYDOWN, VK_DOWN, true},   {BM_CLICK, 0, true},
                            {WM_KEYDOWN, VK_LEFT, false},  {WM_KEYDOWN, 'A', false}};
    SetFocus(rebar);
    ASSERT_EQ(rebar, GetFocus());
    // Asking for the arrow keys keeps a dialog's keyboard handling from using them, so VK_DOWN can
    // reach the rebar.
    EXPECT_EQ(DLGC_WANTARROWS, SendMessageW(rebar, WM_GETDLGCODE, 0, 0));
    for (const KeyCase& k : keys) {
        SCOPED_TRACE(k.key);
        // The count is taken anew for each case, so a case is judged by what it adds.
        const size_t before = g_log.chevrons.size();
        SendMessageW(rebar, k.msg, k.key, 0);
        ASSERT_EQ(before + (k.pushes ? 1 : 0), g_log.chevrons.size());
        if (k.pushes) {
            EXPECT_EQ(0, g_log.chevrons.back().lParamNM);
        }
    }

    // Room for the ideal width: no chevron, pushing one does nothing, and the keyboard goes to
    // the parent.
    const size_t pushed = g_log.chevrons.size();
    // The 40 extra pixels have to hold the gripper and margins beside the full ideal width.
    MoveWindow(rebar, 0, 0, all.cx + 40, 40, TRUE);
    c = chevron();
    EXPECT_TRUE(IsRectEmpty(&c));
    EXPECT_GE(toolbar().right - toolbar().left, all.cx);
    // The rebar had the focus for its chevron's sake, so it gives the focus up when the chevron
    // goes.
    EXPECT_EQ(m_frame, GetFocus());
    SendMessageW(rebar, RB_PUSHCHEVRON, 0, 0);
    SendMessageW(rebar, BM_CLICK, 0, 0);
    EXPECT_EQ(pushed, g_log.chevrons.size());
}

// At twice the DPI the buttons' padding, the separators and the bands' margins are twice as
// large (the images are the program's to scale).
TEST_F(ToolbarTest, PaddingAndMarginsFollowTheDpi)
{
    HWND rebar = CreateWindowExW(WS_EX_TOOLWINDOW, REBARCLASSNAMEW, nullptr, 0x52800648, 0, 0, 780,
                                 0, m_frame, reinterpret_cast<HMENU>(static_cast<INT_PTR>(1012)),
                                 nullptr, nullptr);
    REBARBANDINFOW band{};
    band.cbSize = sizeof band;
    band.fMask = RBBIM_STYLE | RBBIM_CHILD | RBBIM_CHILDSIZE;
    band.fStyle = RBBS_BREAK | RBBS_GRIPPERALWAYS;
    band.hwndChild = m_bar;
    // High enough for the buttons at both scales (31 and 38), so the band's height differs by the
    // margins alone.
    band.cyMinChild = 40;
    ASSERT_TRUE(SendMessageW(rebar, RB_INSERTBANDW, static_cast<WPARAM>(-1),
                             reinterpret_cast<LPARAM>(&band)));
    struct Seen {
        RECT button, separator, child;
        LONG height; // inside the rebar's border
    };
    // Switches the virtual monitor to the given DPI, makes both controls lay out again and
    // measures them. The repeated messages carry the old values; they are sent for the new layout
    // they cause.
    auto look = [&](UINT dpi) {
        SetVirtualMonitor(0, 0, dpi);
        // The same content laid out anew at this DPI.
        SendMessageW(m_bar, TB_SETEXTENDEDSTYLE, 0, TBSTYLE_EX_MIXEDBUTTONS);
        SendMessageW(rebar, RB_SETBANDINFOW, 0, reinterpret_cast<LPARAM>(&band));
        RECT client{};
        GetClientRect(rebar, &client);
        Seen s{Rect(3012), {}, {}, client.bottom};
        // Index 5 is the plain separator, which no test step has widened.
        SendMessageW(m_bar, TB_GETITEMRECT, 5, reinterpret_cast<LPARAM>(&s.separator));
        GetWindowRect(m_bar, &s.child);
        MapWindowPoints(nullptr, rebar, reinterpret_cast<POINT*>(&s.child), 2);
        return s;
    };
    const Seen one = look(96), two = look(192);
    // The monitor setting outlives this test's windows, so it is put back before any check.
    SetVirtualMonitor(0, 0, 96);
    EXPECT_EQ(24 + 7, one.button.right - one.button.left);
    EXPECT_EQ(24 + 14, two.button.right - two.button.left);
    EXPECT_EQ(24 + 14, two.button.bottom - two.button.top);
    EXPECT_EQ(2 * (one.separator.right - one.separator.left),
              two.separator.right - two.separator.left);
    // The row is 40 + 4 at the normal scale and 40 + 8 at twice that; the child's own height is
    // not scaled.
    EXPECT_EQ(one.height + 4, two.height) << "two margins of 2 more pixels each";
    EXPECT_EQ(2 * one.child.left, two.child.left) << "gripper and margin";
    // The toolbar is now the rebar's child and is destroyed with it, so m_bar must not be used
    // after this.
    DestroyWindow(rebar);
}

TEST_F(ToolbarTest, AVerticalOwnerDrawnTabControl)
{
    HWND tabs =
        CreateWindowExW(0, WC_TABCONTROLW, nullptr, 0x520124C0, 0, 60, 250, 200, m_frame,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(1013)), nullptr, nullptr);
    ASSERT_NE(tabs, nullptr);
    // The item size is given as 44 by 41, but with the tabs on the side the first number runs down
    // the edge and the second across it.
    SendMessageW(tabs, TCM_SETITEMSIZE, 0, MAKELPARAM(44, 41));
    const char16_t* names[] = {u"Bookmarks", u"Signatures"};
    for (int i = 0; i < 2; ++i) {
        TCITEMW item{TCIF_TEXT | TCIF_IMAGE, 0, 0, const_cast<LPWSTR>(names[i]), 0, i, 0};
        EXPECT_EQ(SendMessageW(tabs, TCM_INSERTITEMW, static_cast<WPARAM>(i),
                               reinterpret_cast<LPARAM>(&item)),
                  i);
    }
    EXPECT_EQ(SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0), 2);
    // The first tab inserted becomes the selected one without a call to select it.
    EXPECT_EQ(SendMessageW(tabs, TCM_GETCURSEL, 0, 0), 0);
    RECT one{}, two{};
    SendMessageW(tabs, TCM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&one));
    SendMessageW(tabs, TCM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&two));
    // Down the left edge, 41 across and 44 along.
    EXPECT_EQ(one.right - one.left, 41);
    EXPECT_EQ(one.bottom - one.top, 44);
    EXPECT_EQ(two.top, one.bottom);
    EXPECT_EQ(two.left, one.left);
    RECT display{0, 0, 250, 200};
    SendMessageW(tabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&display));
    // FALSE turns the control's rectangle into the area left for content, which begins right of
    // the tabs; TRUE goes the other way and must give the start back.
    EXPECT_GE(display.left, one.right);
    RECT back = display;
    SendMessageW(tabs, TCM_ADJUSTRECT, TRUE, reinterpret_cast<LPARAM>(&back));
    EXPECT_TRUE(EqualRect(&back, std::data({RECT{0, 0, 250, 200}})));
    TCHITTESTINFO hit{{(two.left + two.right) / 2, (two.top + two.bottom) / 2}, 0};
    EXPECT_EQ(SendMessageW(tabs, TCM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)), 1);
    // TCHT_ONITEM combines the icon and label bits, so the mask leaves just the part of the tab
    // that was hit.
    EXPECT_EQ(hit.flags & TCHT_ONITEM, TCHT_ONITEMLABEL);

    // The parent draws every tab, the selected one marked.
    RedrawWindow(m_frame, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    // The match is exact and in order: one request per tab, and none left over from an earlier
    // paint.
    EXPECT_EQ(g_log.drawnTabs, (std::vector<std::pair<UINT, UINT>>{{0, ODS_SELECTED}, {1, 0}}));

    // A click on the second tab selects it, unless the parent refuses.
    POINT at{(two.left + two.right) / 2, (two.top + two.bottom) / 2};
    ClientToScreen(tabs, &at);
    g_log.refuseTab = true;
    // No release is sent: the selection is expected to change on the press.
    DeliverMouseInput(WM_LBUTTONDOWN, at);
    Pump();
    EXPECT_EQ(SendMessageW(tabs, TCM_GETCURSEL, 0, 0), 0);
    g_log.refuseTab = false;
    DeliverMouseInput(WM_LBUTTONDOWN, at);
    Pump();
    EXPECT_EQ(SendMessageW(tabs, TCM_GETCURSEL, 0, 0), 1);
    EXPECT_EQ(g_log.tabNotices,
              (std::vector<UINT>{TCN_SELCHANGING, TCN_SELCHANGING, TCN_SELCHANGE}));
    // TCM_SETCURSEL tells nobody; deleting keeps the selection on its tab.
    EXPECT_EQ(SendMessageW(tabs, TCM_SETCURSEL, 0, 0), 1);
    EXPECT_EQ(g_log.tabNotices.size(), 3u);
    SendMessageW(tabs, TCM_SETCURSEL, 1, 0);
    EXPECT_TRUE(SendMessageW(tabs, TCM_DELETEITEM, 0, 0));
    // The selected tab was at index 1 and moves to 0 when the tab before it goes.
    EXPECT_EQ(SendMessageW(tabs, TCM_GETCURSEL, 0, 0), 0);
    EXPECT_TRUE(SendMessageW(tabs, TCM_DELETEALLITEMS, 0, 0));
    EXPECT_EQ(SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0), 0);
    EXPECT_EQ(SendMessageW(tabs, TCM_GETCURSEL, 0, 0), -1);
}

} // namespace
