// The tree-view control as a sidebar uses it: building, walking, selecting, expanding, and the
// person's clicks and keys with the notifications they send.
#include "platform/ui/CommCtrl.h"
#include "platform/ui/WinGdi.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// Drives a tree-view control through window messages and checks its answers, its pixels and what
// it tells its parent. The fixture builds a fresh parent and tree for a test; ParentProc turns
// WM_NOTIFY messages into entries in the globals, which the test reads afterwards. Notifications
// arrive while SendMessageW is still running, so a test can check the lists right after the call
// without a message loop. The globals are shared by all tests, so SetUp clears them, and a test
// clears them again before a step whose notices it counts.
struct Notice {
    UINT code;
    // Its meaning depends on code: the virtual key for TVN_KEYDOWN, the cause (TVC_...) for
    // TVN_SELCHANGEDW, the direction (TVE_...) for TVN_ITEMEXPANDEDW, and 0 for the rest.
    UINT action;
    // Taken from itemNew for selection and expansion notices; null for the others.
    HTREEITEM item;
};
std::vector<Notice> g_notices;
// What ParentProc returns for NM_DBLCLK. A value other than 0 tells the tree that the parent has
// dealt with the double click, so the tree leaves the branch as it is.
LRESULT g_dblclkAnswer = 0;
// Custom draw: what the parent asks for at pre-paint, and the stages and items it was told of.
LRESULT g_prePaintAnswer = CDRF_DODEFAULT;
// Pairs of draw stage and dwItemSpec; at the item stages the second value is the item's handle.
std::vector<std::pair<DWORD, DWORD_PTR>> g_drawStages;

// The parent's side of the conversation. The cast of lParam to a larger structure is sound because
// the notification structures begin with an NMHDR, whose code says which one was sent.
LRESULT ParentProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_NOTIFY) {
        auto* hdr = reinterpret_cast<NMHDR*>(lParam);
        // Custom draw is kept out of g_notices: a repaint at an unexpected moment would otherwise
        // upset the exact counts and indexes that the tests check there.
        if (hdr->code == NM_CUSTOMDRAW) {
            auto* cd = reinterpret_cast<NMTVCUSTOMDRAW*>(lParam);
            g_drawStages.emplace_back(cd->nmcd.dwDrawStage, cd->nmcd.dwItemSpec);
            // The answer at pre-paint decides whether item stages follow at all; at those later
            // stages the tree is told to draw as usual.
            return cd->nmcd.dwDrawStage == CDDS_PREPAINT ? g_prePaintAnswer : CDRF_DODEFAULT;
        }
        Notice n{hdr->code, 0, nullptr};
        if (hdr->code == TVN_KEYDOWN) n.action = reinterpret_cast<NMTVKEYDOWN*>(lParam)->wVKey;
        if (hdr->code == TVN_SELCHANGEDW || hdr->code == TVN_ITEMEXPANDEDW) {
            auto* nm = reinterpret_cast<NMTREEVIEWW*>(lParam);
            n.action = nm->action;
            n.item = nm->itemNew.hItem;
        }
        g_notices.push_back(n);
        return hdr->code == NM_DBLCLK ? g_dblclkAnswer : 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Gives a test a visible parent with a tree view filling it, and wraps the messages that pass
// structures or handles so the tests can speak in items, texts and rectangles.
class TreeViewTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Done once for the suite, as a class name can be registered a single time; the windows of
        // all tests here share the class.
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = ParentProc;
        wc.lpszClassName = u"TreeViewTestParent";
        RegisterClassExW(&wc);
    }
    void SetUp() override
    {
        // The globals are reset before the windows are made, so anything sent during creation
        // already lands in clean lists.
        g_notices.clear();
        g_dblclkAnswer = 0;
        g_prePaintAnswer = CDRF_DODEFAULT;
        g_drawStages.clear();
        // The parent must be visible, or the tree would have nothing to paint and the pixel and
        // custom-draw tests would see no drawing.
        m_parent = CreateWindowExW(0, u"TreeViewTestParent", u"", WS_POPUP | WS_VISIBLE, 0, 0, 300,
                                   400, nullptr, nullptr, nullptr, nullptr);
        // For a child window the menu argument carries the control's id, here 1101.
        // TVS_SHOWSELALWAYS matters to the paint test, which looks for the selection while the
        // tree has no focus.
        m_tree =
            CreateWindowExW(WS_EX_STATICEDGE, WC_TREEVIEWW, u"TOC",
                            WS_CHILD | WS_VISIBLE | WS_TABSTOP | TVS_HASBUTTONS | TVS_HASLINES |
                                TVS_LINESATROOT | TVS_DISABLEDRAGDROP | TVS_SHOWSELALWAYS,
                            0, 0, 300, 400, m_parent,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(1101)), nullptr, nullptr);
        ASSERT_NE(nullptr, m_tree);
    }
    // Destroying the parent destroys the tree as well, so m_tree needs no call of its own.
    void TearDown() override { DestroyWindow(m_parent); }
    // Adds one item and returns its handle, or null when the tree refuses the place. Passing
    // TVIS_EXPANDED as state would insert the item already open; by default it starts closed.
    HTREEITEM Insert(HTREEITEM parent, HTREEITEM after, const char16_t* text, LPARAM param,
                     UINT state = 0)
    {
        TVINSERTSTRUCTW is{};
        is.hParent = parent;
        is.hInsertAfter = after;
        is.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_STATE;
        // Just the bits named in stateMask are taken from state.
        is.item.stateMask = TVIS_EXPANDED;
        is.item.state = state;
        is.item.pszText = const_cast<LPWSTR>(text);
        is.item.lParam = param;
        return reinterpret_cast<HTREEITEM>(
            SendMessageW(m_tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&is)));
    }
    // One step of a walk: code is a TVGN_ relation and h the item it starts from. Relations such
    // as TVGN_ROOT and TVGN_CARET need no start, hence the null default. Null means there is no
    // such item.
    HTREEITEM Next(UINT code, HTREEITEM h = nullptr)
    {
        return reinterpret_cast<HTREEITEM>(
            SendMessageW(m_tree, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(h)));
    }
    // Reads up to 63 characters and the terminator. A refused request gives u"?", which lets a
    // test show that a handle is no longer known to the tree.
    std::u16string Text(HTREEITEM h)
    {
        WCHAR buf[64] = {};
        TVITEMW item{};
        item.mask = TVIF_TEXT;
        item.hItem = h;
        item.pszText = buf;
        item.cchTextMax = 64;
        if (!SendMessageW(m_tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item))) return u"?";
        return buf;
    }
    // The mask limits the answer to the expanded and selected bits, so a test can compare the
    // whole value: equality with TVIS_SELECTED also proves that the item is not expanded.
    UINT State(HTREEITEM h)
    {
        TVITEMW item{};
        item.mask = TVIF_STATE;
        item.hItem = h;
        item.stateMask = TVIS_EXPANDED | TVIS_SELECTED;
        SendMessageW(m_tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
        return item.state;
    }
    // Gives the label's rectangle, or the whole row's when textOnly is false, in the tree's client
    // coordinates.
    RECT ItemRect(HTREEITEM h, bool textOnly)
    {
        RECT r{};
        // TVM_GETITEMRECT takes the item's handle in the first bytes of the very rectangle it
        // fills. Copying the bytes avoids writing through a pointer of another type.
        std::memcpy(&r, &h, sizeof h);
        // An item hidden in a closed branch has no rectangle; the -1 values make that visible to
        // the caller.
        if (!SendMessageW(m_tree, TVM_GETITEMRECT, textOnly, reinterpret_cast<LPARAM>(&r)))
            return RECT{-1, -1, -1, -1};
        return r;
    }
    // Sends a press and its release at a client point. Passing WM_LBUTTONDBLCLK as down gives the
    // second press of a double click. The WORD casts pack the coordinates into the two halves of
    // lParam.
    void Click(UINT down, POINT pt)
    {
        SendMessageW(m_tree, down, MK_LBUTTON,
                     MAKELPARAM(static_cast<WORD>(pt.x), static_cast<WORD>(pt.y)));
        SendMessageW(m_tree, WM_LBUTTONUP, 0,
                     MAKELPARAM(static_cast<WORD>(pt.x), static_cast<WORD>(pt.y)));
    }
    HWND m_parent = nullptr;
    HWND m_tree = nullptr;
};

TEST_F(TreeViewTest, InsertsWhereAskedAndWalks)
{
    HTREEITEM b = Insert(TVI_ROOT, TVI_LAST, u"B", 2);
    // TVI_FIRST puts A ahead of B although it was inserted later; the walk below depends on this.
    HTREEITEM a = Insert(TVI_ROOT, TVI_FIRST, u"A", 1);
    // A null parent means the root, the same as TVI_ROOT.
    HTREEITEM d = Insert(nullptr, TVI_LAST, u"D", 4);
    // With an item as the second argument the new one goes right behind it, so C lands between B
    // and D.
    HTREEITEM c = Insert(TVI_ROOT, b, u"C", 3);
    HTREEITEM b1 = Insert(b, TVI_LAST, u"B1", 21);
    HTREEITEM b2 = Insert(b, TVI_LAST, u"B2", 22);
    ASSERT_NE(nullptr, b2);
    EXPECT_EQ(nullptr, Insert(b, a, u"wrong", 0)); // a is not a child of b
    // A, B, C and D plus B1 and B2 make six; the refused insertion added nothing.
    EXPECT_EQ(6, SendMessageW(m_tree, TVM_GETCOUNT, 0, 0));

    EXPECT_EQ(a, Next(TVGN_ROOT));
    // TVGN_NEXT goes from sibling to sibling and does not descend, so B1 and B2 are missing from
    // the string although they are in the tree.
    std::u16string order;
    for (HTREEITEM h = Next(TVGN_ROOT); h != nullptr; h = Next(TVGN_NEXT, h))
        order += Text(h);
    EXPECT_EQ(u"ABCD", order);
    EXPECT_EQ(b1, Next(TVGN_CHILD, b));
    EXPECT_EQ(b2, Next(TVGN_NEXT, b1));
    EXPECT_EQ(b1, Next(TVGN_PREVIOUS, b2));
    EXPECT_EQ(b, Next(TVGN_PARENT, b2));
    EXPECT_EQ(nullptr, Next(TVGN_PARENT, b));
    EXPECT_EQ(c, Next(TVGN_NEXTVISIBLE, b)); // b is collapsed
    EXPECT_EQ(d, Next(TVGN_LASTVISIBLE));
    // A has no children, so there is nothing to expand and the answer is false.
    EXPECT_FALSE(SendMessageW(m_tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(a)));
    EXPECT_TRUE(SendMessageW(m_tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(b)));
    // Now that B is open, the next visible row after it is its first child; before the expansion
    // it was C.
    EXPECT_EQ(b1, Next(TVGN_NEXTVISIBLE, b));
    EXPECT_EQ(b, Next(TVGN_PREVIOUSVISIBLE, b1));
    EXPECT_EQ(static_cast<UINT>(TVIS_EXPANDED), State(b));
    // The program's own expanding tells the parent nothing.
    EXPECT_TRUE(g_notices.empty());

    // Text, parameter, children and state read back; the parameter and text can be changed.
    TVITEMW item{};
    item.mask = TVIF_PARAM | TVIF_CHILDREN;
    item.hItem = b;
    ASSERT_TRUE(SendMessageW(m_tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    EXPECT_EQ(2, item.lParam);
    EXPECT_EQ(1, item.cChildren);
    // The structure is reused and still names b in hItem; the new mask makes the tree read the
    // text and the parameter from it.
    item.mask = TVIF_TEXT | TVIF_PARAM;
    item.pszText = const_cast<LPWSTR>(u"Bee");
    item.lParam = 200;
    ASSERT_TRUE(SendMessageW(m_tree, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    EXPECT_EQ(u"Bee", Text(b));

    // Deleting a branch takes its children; TVI_ROOT empties the tree.
    EXPECT_TRUE(SendMessageW(m_tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(b)));
    // Six items less B, B1 and B2 leave three.
    EXPECT_EQ(3, SendMessageW(m_tree, TVM_GETCOUNT, 0, 0));
    // b1 is now a stale handle, and the tree must recognise that it no longer belongs to an item.
    EXPECT_EQ(u"?", Text(b1));
    EXPECT_TRUE(SendMessageW(m_tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT)));
    EXPECT_EQ(0, SendMessageW(m_tree, TVM_GETCOUNT, 0, 0));
    EXPECT_EQ(nullptr, Next(TVGN_ROOT));
}

TEST_F(TreeViewTest, SelectionRectanglesAndHitTests)
{
    HTREEITEM a = Insert(TVI_ROOT, TVI_LAST, u"Alpha", 1);
    HTREEITEM a1 = Insert(a, TVI_LAST, u"Alpha one", 11);
    HTREEITEM b = Insert(TVI_ROOT, TVI_LAST, u"Beta", 2);
    // The answer is the former setting, so TRUE here says the tree was Unicode before the call.
    EXPECT_EQ(TRUE, SendMessageW(m_tree, CCM_SETUNICODEFORMAT, TRUE, 0));
    EXPECT_EQ(TRUE, SendMessageW(m_tree, CCM_GETUNICODEFORMAT, 0, 0));

    // A collapsed child has no rectangle; selecting it opens its branch.
    EXPECT_EQ(-1, ItemRect(a1, true).left);
    ASSERT_TRUE(SendMessageW(m_tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(a1)));
    EXPECT_EQ(a1, Next(TVGN_CARET));
    // The two exact comparisons show that the selection went to the child alone and the expansion
    // to the branch alone.
    EXPECT_EQ(static_cast<UINT>(TVIS_SELECTED), State(a1));
    EXPECT_EQ(static_cast<UINT>(TVIS_EXPANDED), State(a));
    // One notice, though the branch opened too: an expansion caused by the program's own selection
    // is not reported. The cause is TVC_UNKNOWN because neither mouse nor keyboard was used.
    ASSERT_EQ(1u, g_notices.size());
    EXPECT_EQ(TVN_SELCHANGEDW, g_notices[0].code);
    EXPECT_EQ(TVC_UNKNOWN, g_notices[0].action);
    EXPECT_EQ(a1, g_notices[0].item);

    // Measured after the selection opened the branch, as the child has no rectangle before that
    // and Beta moves down one row.
    RECT ra = ItemRect(a, true), ra1 = ItemRect(a1, true), rb = ItemRect(b, true);
    EXPECT_LT(ra.left, ra1.left); // indented one level
    EXPECT_EQ(ra.left, rb.left);
    // Rows follow each other without a gap: the bottom of one is the top of the next.
    EXPECT_EQ(ra.bottom, ra1.top);
    EXPECT_EQ(ra1.bottom, rb.top);
    // With textOnly false the rectangle spans the client width, whatever the item's indentation.
    RECT row = ItemRect(b, false), client;
    GetClientRect(m_tree, &client);
    EXPECT_EQ(0, row.left);
    EXPECT_EQ(client.right, row.right);

    TVHITTESTINFO hit{{ra1.left + 3, (ra1.top + ra1.bottom) / 2}, 0, nullptr};
    EXPECT_EQ(reinterpret_cast<LRESULT>(a1),
              SendMessageW(m_tree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
    EXPECT_EQ(TVHT_ONITEMLABEL, hit.flags);
    // 19 / 2 is 9 in whole numbers, so the point lies 9 pixels left of the label, on the button of
    // a branch at root level.
    hit.pt = {ra.left - 19 / 2, (ra.top + ra.bottom) / 2};
    SendMessageW(m_tree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit));
    EXPECT_EQ(TVHT_ONITEMBUTTON, hit.flags);
    // Well below the three rows but still inside the tree, so no item is hit.
    hit.pt = {5, 390};
    EXPECT_EQ(0, SendMessageW(m_tree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
    EXPECT_EQ(TVHT_NOWHERE, hit.flags);

    // Collapsing the branch of the selection moves it to the branch.
    SendMessageW(m_tree, TVM_EXPAND, TVE_COLLAPSE, reinterpret_cast<LPARAM>(a));
    EXPECT_EQ(a, Next(TVGN_CARET));
}

TEST_F(TreeViewTest, ClicksAndKeys)
{
    HTREEITEM a = Insert(TVI_ROOT, TVI_LAST, u"Alpha", 1);
    HTREEITEM a1 = Insert(a, TVI_LAST, u"Alpha one", 11);
    HTREEITEM b = Insert(TVI_ROOT, TVI_LAST, u"Beta", 2);
    // Alpha is the first row, so this rectangle stays right when the rows below it move as the
    // branch opens and closes.
    RECT ra = ItemRect(a, true);
    int mid = (ra.top + ra.bottom) / 2;

    // The button toggles the branch and says so; the click follows.
    Click(WM_LBUTTONDOWN, {ra.left - 19 / 2, mid});
    ASSERT_EQ(2u, g_notices.size());
    EXPECT_EQ(TVN_ITEMEXPANDEDW, g_notices[0].code);
    EXPECT_EQ(TVE_EXPAND, g_notices[0].action);
    EXPECT_EQ(a, g_notices[0].item);
    EXPECT_EQ(NM_CLICK, g_notices[1].code);
    EXPECT_EQ(static_cast<UINT>(TVIS_EXPANDED), State(a));

    // A click on a label selects it, once the click was told (the parent still sees the old
    // selection then).
    g_notices.clear();
    // Taken after the branch opened, since Alpha one now stands between Alpha and Beta and has
    // pushed Beta down.
    RECT rb = ItemRect(b, true);
    Click(WM_LBUTTONDOWN, {rb.left + 4, (rb.top + rb.bottom) / 2});
    ASSERT_EQ(2u, g_notices.size());
    EXPECT_EQ(NM_CLICK, g_notices[0].code);
    EXPECT_EQ(TVN_SELCHANGEDW, g_notices[1].code);
    EXPECT_EQ(TVC_BYMOUSE, g_notices[1].action);
    EXPECT_EQ(b, g_notices[1].item);

    // A double click on a branch toggles it unless the parent took the click.
    g_notices.clear();
    Click(WM_LBUTTONDBLCLK, {ra.left + 4, mid});
    EXPECT_EQ(0u, State(a) & TVIS_EXPANDED);
    // The branch is closed at this point. Were the parent's answer ignored, the next double click
    // would open it, so finding it still closed proves that the answer counts.
    g_dblclkAnswer = 1;
    Click(WM_LBUTTONDBLCLK, {ra.left + 4, mid});
    EXPECT_EQ(0u, State(a) & TVIS_EXPANDED);

    // Keys: up and down through the visible rows, right opens then enters, left goes back up.
    SendMessageW(m_tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(a));
    // Cleared after the selection, so the list starts with what the first key sends.
    g_notices.clear();
    // The first press opens Alpha and leaves the selection there; the second, on an open branch,
    // moves to its first child.
    SendMessageW(m_tree, WM_KEYDOWN, VK_RIGHT, 0);
    EXPECT_EQ(static_cast<UINT>(TVIS_EXPANDED), State(a) & TVIS_EXPANDED);
    SendMessageW(m_tree, WM_KEYDOWN, VK_RIGHT, 0);
    EXPECT_EQ(a1, Next(TVGN_CARET));
    SendMessageW(m_tree, WM_KEYDOWN, VK_DOWN, 0);
    EXPECT_EQ(b, Next(TVGN_CARET));
    // Up goes from Beta back to Alpha one, and left goes from there to its parent, as a child
    // without children has nothing to close.
    SendMessageW(m_tree, WM_KEYDOWN, VK_UP, 0);
    SendMessageW(m_tree, WM_KEYDOWN, VK_LEFT, 0);
    EXPECT_EQ(a, Next(TVGN_CARET));
    // On an open branch, left closes it and stays there, so the last notice is the collapse.
    SendMessageW(m_tree, WM_KEYDOWN, VK_LEFT, 0);
    EXPECT_EQ(0u, State(a) & TVIS_EXPANDED);
    ASSERT_FALSE(g_notices.empty());
    EXPECT_EQ(TVN_ITEMEXPANDEDW, g_notices.back().code);
    EXPECT_EQ(TVE_COLLAPSE, g_notices.back().action);
    EXPECT_EQ(TVC_BYKEYBOARD, g_notices[1].action);
}

TEST_F(TreeViewTest, KeyRightClickAndCustomDrawNotifications)
{
    HTREEITEM a = Insert(TVI_ROOT, TVI_LAST, u"Alpha", 1);
    HTREEITEM b = Insert(TVI_ROOT, TVI_LAST, u"Beta", 2);
    // Selecting Alpha first gives the down key somewhere to go; its notice is then dropped from
    // the list.
    SendMessageW(m_tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(a));
    g_notices.clear();
    // The parent hears of a key before the tree acts on it.
    SendMessageW(m_tree, WM_KEYDOWN, VK_DOWN, 0);
    ASSERT_GE(g_notices.size(), 2u);
    EXPECT_EQ(TVN_KEYDOWN, g_notices[0].code);
    EXPECT_EQ(static_cast<UINT>(VK_DOWN), g_notices[0].action);
    EXPECT_EQ(TVN_SELCHANGEDW, g_notices[1].code);
    EXPECT_EQ(b, Next(TVGN_CARET));
    g_notices.clear();
    RECT rb = ItemRect(b, true);
    // The right click is reported by a single notice, so it brings no change of selection with it
    // here.
    SendMessageW(m_tree, WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(rb.left + 2, rb.top + 2));
    SendMessageW(m_tree, WM_RBUTTONUP, 0, MAKELPARAM(rb.left + 2, rb.top + 2));
    ASSERT_EQ(1u, g_notices.size());
    EXPECT_EQ(NM_RCLICK, g_notices[0].code);

    // Pre-paint only, unless the parent asks for each item.
    InvalidateRect(m_tree, nullptr, TRUE);
    // UpdateWindow paints before it returns, so the stages can be read at once. One entry also
    // shows that the tree had not painted earlier in this test.
    UpdateWindow(m_tree);
    ASSERT_EQ(1u, g_drawStages.size());
    EXPECT_EQ(CDDS_PREPAINT, g_drawStages[0].first);
    g_drawStages.clear();
    g_prePaintAnswer = CDRF_NOTIFYITEMDRAW;
    InvalidateRect(m_tree, nullptr, TRUE);
    UpdateWindow(m_tree);
    // One pre-paint for the control and one for each of the two rows, in the order from top to
    // bottom; dwItemSpec names the row's item.
    ASSERT_EQ(3u, g_drawStages.size());
    EXPECT_EQ(CDDS_ITEMPREPAINT, g_drawStages[1].first);
    EXPECT_EQ(reinterpret_cast<DWORD_PTR>(a), g_drawStages[1].second);
    EXPECT_EQ(reinterpret_cast<DWORD_PTR>(b), g_drawStages[2].second);
}

TEST_F(TreeViewTest, PaintsLinesButtonsAndSelectionUnlessRedrawIsOff)
{
    HTREEITEM a = Insert(TVI_ROOT, TVI_LAST, u"Alpha", 1);
    Insert(a, TVI_LAST, u"Alpha one", 11);
    HTREEITEM b = Insert(TVI_ROOT, TVI_LAST, u"Beta", 2);
    // Beta is selected, so Alpha stays closed and its button shows a plus; selecting the child
    // would have opened the branch.
    SendMessageW(m_tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(b));
    InvalidateRect(m_tree, nullptr, TRUE);
    UpdateWindow(m_tree);
    RECT ra = ItemRect(a, true), rb = ItemRect(b, true);
    // The centre of the button, 9 pixels left of Alpha's label; the pixel checks are offsets from
    // it.
    int midA = (ra.top + ra.bottom) / 2, button = ra.left - 19 / 2;
    HDC dc = GetDC(m_tree);
    // The button's frame, the upright of its plus, the selection behind "Beta" without focus.
    EXPECT_EQ(GetSysColor(COLOR_BTNSHADOW), GetPixel(dc, button - 4, midA));
    // Two pixels above the middle lies on the upright stroke, which tells a plus from a minus.
    EXPECT_EQ(GetSysColor(COLOR_WINDOWTEXT), GetPixel(dc, button, midA - 2));
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), GetPixel(dc, rb.left + 1, rb.top + 1));
    // A dotted line joins the roots: some pixel of the column between them is grey.
    int dots = 0;
    // With Alpha closed, Beta's row begins at ra.bottom, so the loop looks at two pixels, one
    // under the other. A line with every second pixel set has a grey one among them, wherever its
    // dots begin.
    for (int y = ra.bottom; y < rb.top + 2; ++y)
        if (GetPixel(dc, button, y) == GetSysColor(COLOR_GRAYTEXT)) ++dots;
    EXPECT_GT(dots, 0);
    ReleaseDC(m_tree, dc);

    // With redrawing off, changes leave nothing to repaint.
    UpdateWindow(m_tree);
    // The update before this emptied the update region, so anything found in it below would come
    // from the insertion.
    SendMessageW(m_tree, WM_SETREDRAW, FALSE, 0);
    Insert(TVI_ROOT, TVI_LAST, u"Gamma", 3);
    RECT dirty{};
    EXPECT_FALSE(GetUpdateRect(m_tree, &dirty, FALSE));
    SendMessageW(m_tree, WM_SETREDRAW, TRUE, 0);
    // Invalidates without RDW_UPDATENOW, so the region is still pending when the next line asks
    // for it.
    RedrawWindow(m_tree, nullptr, nullptr,
                 RDW_ERASE | RDW_FRAME | RDW_INVALIDATE | RDW_ALLCHILDREN);
    EXPECT_TRUE(GetUpdateRect(m_tree, &dirty, FALSE));
}

TEST_F(TreeViewTest, ItemImagesAndStateImages)
{
    // The signatures tree's list: four 16 x 16 images of their own colours.
    HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR32, 4, 0);
    // The state images are 12 wide, the normal ones 16, so the shift each list causes can be told
    // apart below.
    HIMAGELIST states = ImageList_Create(12, 16, ILC_COLOR32, 2, 0);
    HDC dc = CreateCompatibleDC(nullptr);
    // Fills one bitmap per list with n tiles side by side. ImageList_Add cuts it by the list's
    // image width: 64 / 16 gives four images and 24 / 12 gives two.
    for (auto [l, w, n] : {std::tuple{list, 16, 4}, std::tuple{states, 12, 2}}) {
        HBITMAP strip = CreateCompatibleBitmap(dc, w * n, 16);
        HGDIOBJ old = SelectObject(dc, strip);
        for (int i = 0; i < n; ++i) {
            RECT r{i * w, 0, (i + 1) * w, 16};
            // The colour tells list and index: normal image 2 is RGB(120, 200, 0) and state image
            // 1 is RGB(80, 100, 0), the values read back from the screen later.
            HBRUSH b = CreateSolidBrush(RGB(40 * (i + 1), w == 16 ? 200 : 100, 0));
            FillRect(dc, &r, b);
            DeleteObject(b);
        }
        // The bitmap has to leave the device context before ImageList_Add may use it and before it
        // can be deleted.
        SelectObject(dc, old);
        ImageList_Add(l, strip, nullptr);
        DeleteObject(strip);
    }
    DeleteDC(dc);
    // The label's place at root level while the tree has no images, kept as the base for the
    // shifts.
    RECT before = ItemRect(Insert(TVI_ROOT, TVI_LAST, u"plain", 0), true);
    EXPECT_EQ(SendMessageW(m_tree, TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(list)),
              0);
    EXPECT_EQ(SendMessageW(m_tree, TVM_GETIMAGELIST, TVSIL_NORMAL, 0),
              reinterpret_cast<LRESULT>(list));
    TVINSERTSTRUCTW is{};
    is.hParent = TVI_ROOT;
    is.hInsertAfter = TVI_LAST;
    is.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    is.item.pszText = const_cast<LPWSTR>(u"valid");
    is.item.iImage = is.item.iSelectedImage = 2;
    auto valid = reinterpret_cast<HTREEITEM>(
        SendMessageW(m_tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&is)));
    is.item.pszText = const_cast<LPWSTR>(u"no status");
    // -2 is I_IMAGENONE. The tree answers with the low 16 bits, 65536 - 2 = 65534, so a caller
    // must not compare what it reads back with -2.
    is.item.iImage = is.item.iSelectedImage = -2;
    auto none = reinterpret_cast<HTREEITEM>(
        SendMessageW(m_tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&is)));
    TVITEMW got{};
    got.mask = TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    got.hItem = none;
    SendMessageW(m_tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&got));
    EXPECT_EQ(got.iImage, 65534) << "I_IMAGENONE as the tree keeps it";
    // The text moves right by the image and a pixel; the image is drawn before it.
    RECT text = ItemRect(valid, true);
    EXPECT_EQ(text.left, before.left + 17);
    // The image fills the 16 pixels that end one short of the label, so 8 to the left is well
    // inside it.
    TVHITTESTINFO hit{{text.left - 8, (text.top + text.bottom) / 2}, 0, nullptr};
    EXPECT_EQ(reinterpret_cast<HTREEITEM>(
                  SendMessageW(m_tree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit))),
              valid);
    EXPECT_EQ(hit.flags, TVHT_ONITEMICON);
    UpdateWindow(m_parent);
    // Paints the parent and the tree before returning, so GetPixel below reads finished pixels.
    RedrawWindow(m_parent, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    HDC tree = GetDC(m_tree);
    EXPECT_EQ(GetPixel(tree, text.left - 8, (text.top + text.bottom) / 2), RGB(120, 200, 0));
    RECT noneText = ItemRect(none, true);
    // The item without an image shows plain white background where the other has its picture.
    EXPECT_EQ(GetPixel(tree, noneText.left - 8, (noneText.top + noneText.bottom) / 2),
              RGB(255, 255, 255));
    ReleaseDC(m_tree, tree);
    // State images go before the image, by the item's state bits (1 is the first).
    SendMessageW(m_tree, TVM_SETIMAGELIST, TVSIL_STATE, reinterpret_cast<LPARAM>(states));
    TVITEMW set{};
    set.mask = TVIF_STATE;
    set.hItem = valid;
    set.stateMask = TVIS_STATEIMAGEMASK;
    // Index 0 in these bits means no state image, so tile 0 of the list goes unused and 1 draws
    // the second tile.
    set.state = INDEXTOSTATEIMAGEMASK(1);
    SendMessageW(m_tree, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&set));
    RECT shifted = ItemRect(valid, true);
    EXPECT_EQ(shifted.left, text.left + 12);
    // 17 to the left of the label is where the normal image starts; 6 more is the middle of the
    // 12-pixel state image before it.
    hit = TVHITTESTINFO{{shifted.left - 17 - 6, (text.top + text.bottom) / 2}, 0, nullptr};
    SendMessageW(m_tree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit));
    EXPECT_EQ(hit.flags, TVHT_ONITEMSTATEICON);
    RedrawWindow(m_parent, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    tree = GetDC(m_tree);
    EXPECT_EQ(GetPixel(tree, shifted.left - 17 - 6, (text.top + text.bottom) / 2), RGB(80, 100, 0));
    ReleaseDC(m_tree, tree);
    // The tree does not own its image lists and lives on until TearDown, so it has to let go of
    // them before they are destroyed.
    SendMessageW(m_tree, TVM_SETIMAGELIST, TVSIL_STATE, 0);
    SendMessageW(m_tree, TVM_SETIMAGELIST, TVSIL_NORMAL, 0);
    ImageList_Destroy(list);
    ImageList_Destroy(states);
}

} // namespace
