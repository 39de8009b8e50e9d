// The sidebar and the signature banner headless: which tab the sidebar opens under the host's
// policy, the widths it takes, where banner and canvas go, and the signatures tree's images,
// direction and remembered expansions.
#include "pdf/viewer/Sidebar.h"

#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/Toolbar.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/WinUser.h"
#include "tests/pdf/viewer/LabelledEngine.h"

#include <gtest/gtest.h>

namespace {

// Opens fake documents with chosen signatures and an optional outline in a frame of known size,
// then compares window rectangles, the sidebar mode and tree contents with values worked out from
// that size. The frame is a borderless popup, so its client area is the full 1000 by 700. Opening
// a document overwrites the window's model without freeing the old one, so a test that opens
// another first clears the signatures tree and then deletes the model. Only the toolbar's height
// is measured at run time.
constexpr int kFrameDx = 1000;
constexpr int kFrameDy = 700;

class SidebarTest : public ::testing::Test {
protected:
    // Default handling is enough for the splitter here: these tests check where it is placed and
    // never drag it.
    static void SetUpTestSuite()
    {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = kSidebarSplitterClass;
        RegisterClassExW(&wc);
    }
    void SetUp() override
    {
        // A predefined window class, so no frame class has to be registered.
        m_frame = CreateWindowExW(0, u"Static", u"frame", WS_POPUP, 0, 0, kFrameDx, kFrameDy,
                                  nullptr, nullptr, nullptr, nullptr);
        m_win = std::make_unique<WindowInfo>(m_frame);
        m_win->hwndCanvas = CreateWindowExW(0, u"Static", u"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10,
                                            m_frame, nullptr, nullptr, nullptr);
        CreateMainToolbar(m_win.get());
        CreateSidebar(m_win.get());
        CreateSignatureBanner(m_win.get());
    }
    // The tree is emptied while the window object and the document still exist, and the object
    // goes before the frame window does.
    void TearDown() override
    {
        ClearSignaturesTree(m_win.get());
        m_win.reset();
        DestroyWindow(m_frame);
    }
    void Open(std::vector<SignedEngine::Sig> sigs, bool outline)
    {
        m_win->dm = new DisplayModel(new SignedEngine(std::move(sigs), outline), kEngineTypePdf,
                                     m_win.get());
    }
    // Gives the rectangle in the parent's client coordinates, so it can be compared directly with
    // one built from the frame's size.
    static RectI Placed(HWND hwnd)
    {
        RECT r{};
        GetWindowRect(hwnd, &r);
        MapWindowPoints(nullptr, GetParent(hwnd), reinterpret_cast<POINT*>(&r), 2);
        return RectI::FromRECT(r);
    }
    int RebarDy() const
    {
        RECT r{};
        GetWindowRect(m_win->hwndReBar, &r);
        return r.bottom - r.top;
    }

    HWND m_frame = nullptr;
    std::unique_ptr<WindowInfo> m_win;
};

TEST_F(SidebarTest, UpdateSidebarFollowsThePolicy)
{
    struct Case {
        int policy;
        bool outline;
        bool signatures;
        int mode;
    };
    // With both kinds of content the bookmarks win. "Always" opens them even when there is nothing
    // to list, and "never" stays hidden despite the content.
    const Case cases[] = {
        {kSidebarPolicyAuto, false, false, kSidebarHidden},
        {kSidebarPolicyAlways, false, false, kSidebarBookmarks},
        {kSidebarPolicyAuto, true, true, kSidebarBookmarks},
        {kSidebarPolicyAuto, false, true, kSidebarSignatures},
        {kSidebarPolicyNever, true, true, kSidebarHidden},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.policy << c.outline << c.signatures);
        ClearSignaturesTree(m_win.get());
        delete m_win->dm;
        // Cleared so that the window doesn't point at a freed model while the next one is being
        // built.
        m_win->dm = nullptr;
        // Several cases in a row expect the bookmarks; without this reset a mode left over from
        // the last case could pass for a new result.
        m_win->sidebarMode = kSidebarHidden;
        if (c.signatures)
            Open({{u"Alice", 0}}, c.outline);
        else
            Open({}, c.outline);
        m_win->sidebarPolicy = c.policy;
        UpdateSidebar(m_win.get());
        EXPECT_EQ(c.mode, m_win->sidebarMode);
    }
}

TEST_F(SidebarTest, SidebarWidths)
{
    Open({{u"Alice", 0}}, false);
    const int rebarDy = RebarDy();
    struct Case {
        // The width the tab box has before the sidebar opens, which the layout takes as its wish.
        int tabDx; // before
        int expected;
    };
    // 0: a quarter of the frame; below 200: 200; above half: half.
    const Case cases[] = {{0, kFrameDx / 4}, {120, 200}, {300, 300}, {800, kFrameDx / 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tabDx);
        // Plants the starting width. From the second case on the sidebar is already open, and the
        // width must still be brought within limits.
        MoveWindow(m_win->sidebarBox, 0, 0, c.tabDx, 100, FALSE);
        SetSidebarVisibility(m_win.get(), kSidebarSignatures);
        const RectI tab = Placed(m_win->sidebarBox);
        const RectI canvas = Placed(m_win->hwndCanvas);
        const RectI splitter = Placed(m_win->sidebarSplitter);
        EXPECT_EQ(c.expected, tab.dx);
        EXPECT_EQ(rebarDy, tab.y);
        EXPECT_EQ(c.expected, splitter.x);
        EXPECT_EQ(kSplitterDx, splitter.dx);
        EXPECT_EQ(c.expected + kSplitterDx, canvas.x);
        // Sidebar, splitter and canvas together fill the frame. A wish of 800 gives a sidebar of
        // 500, and the canvas gets the other 500 less the splitter.
        EXPECT_EQ(kFrameDx - c.expected - kSplitterDx, canvas.dx);
        EXPECT_EQ(kFrameDy - rebarDy, canvas.dy);
        // Tab 1 holds the signatures, so the tab control must follow the requested mode.
        EXPECT_EQ(1, SendMessageW(m_win->sidebarBox, TCM_GETCURSEL, 0, 0));
    }
    SetSidebarVisibility(m_win.get(), kSidebarHidden);
    const RectI canvas = Placed(m_win->hwndCanvas);
    EXPECT_EQ((RectI{0, rebarDy, kFrameDx, kFrameDy - rebarDy}), canvas);
    EXPECT_FALSE(IsWindowVisible(m_win->sidebarBox));
}

TEST_F(SidebarTest, BannerGeometry)
{
    const int rebarDy = RebarDy();
    // Without signatures: no banner, the canvas right below the rebar.
    Open({}, false);
    // The banner is asked for, but a document without signatures must not get one.
    ShowSignatureBanner(m_win.get(), true);
    EXPECT_FALSE(m_win->cueBannerVisible);
    EXPECT_FALSE(IsWindowVisible(m_win->hwndCueBanner));
    EXPECT_EQ((RectI{0, rebarDy, kFrameDx, kFrameDy - rebarDy}), Placed(m_win->hwndCanvas));

    // Signed, with the sidebar open and its tab control 0 wide: a quarter of the frame.
    ClearSignaturesTree(m_win.get());
    delete m_win->dm;
    Open({{u"Alice", 0}, {u"Bob", 4}, {u"Carol", 1}}, false);
    // Set directly, with no layout run, so the positions checked below come from showing the
    // banner.
    m_win->sidebarMode = kSidebarSignatures;
    MoveWindow(m_win->sidebarBox, 0, 0, 0, 0, FALSE);
    ShowSignatureBanner(m_win.get(), true);
    EXPECT_TRUE(m_win->cueBannerVisible);
    // The statuses are 0, 4 and 1. The expected one is in the middle, so picking the first or the
    // last would fail.
    EXPECT_EQ(4, m_win->worstSignatureStatus);
    const RectI banner = Placed(m_win->hwndCueBanner);
    EXPECT_EQ((RectI{0, rebarDy, kFrameDx, 40}), banner);
    // The banner's 40 pixels push sidebar, splitter and canvas down alike, and each loses that
    // much height.
    const int top = rebarDy + 40;
    EXPECT_EQ((RectI{0, top, kFrameDx / 4, kFrameDy - top}), Placed(m_win->sidebarBox));
    EXPECT_EQ((RectI{kFrameDx / 4, top, kSplitterDx, kFrameDy - top}),
              Placed(m_win->sidebarSplitter));
    const int left = kFrameDx / 4 + kSplitterDx;
    EXPECT_EQ((RectI{left, top, kFrameDx - left, kFrameDy - top}), Placed(m_win->hwndCanvas));

    // The host turned the banner off.
    m_win->cueBannerEnabled = false;
    // Changing the flag alone does nothing; this call applies it.
    UpdateCueBanner(m_win.get());
    EXPECT_FALSE(m_win->cueBannerVisible);
}

TEST_F(SidebarTest, SignaturesTreeImagesDirectionAndToggles)
{
    struct Case {
        int status;
        int image;
    };
    // Statuses 2, 4 and 6 share one image, so the index is not simply the status.
    const Case statuses[] = {{0, 0}, {1, 1}, {2, 2}, {4, 2}, {6, 2}, {7, 3}};
    for (const Case& c : statuses)
        EXPECT_EQ(c.image, SignatureImageIndex(true, c.status)) << c.status;
    EXPECT_EQ(-2, SignatureImageIndex(false, 0));

    Open({{u"Alice", 0}, {u"Bob", 7}}, false);
    LoadSignaturesTree(m_win.get());
    HWND tree = m_win->signaturesTree;
    auto next = [tree](UINT code, HTREEITEM h) {
        return reinterpret_cast<HTREEITEM>(
            SendMessageW(tree, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(h)));
    };
    HTREEITEM first = next(TVGN_ROOT, nullptr);
    HTREEITEM second = next(TVGN_NEXT, first);
    ASSERT_NE(nullptr, second);
    // Status 0 gives image 0 and status 7 gives image 3. The selected image must be the same, or a
    // row's icon would change when it is selected.
    for (auto [h, image] : {std::pair{first, 0}, std::pair{second, 3}}) {
        TVITEMW item{};
        item.hItem = h;
        item.mask = TVIF_IMAGE | TVIF_SELECTEDIMAGE;
        SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
        EXPECT_EQ(image, item.iImage);
        EXPECT_EQ(image, item.iSelectedImage);
    }
    EXPECT_EQ(0, GetWindowLongPtrW(tree, GWL_EXSTYLE) & WS_EX_LAYOUTRTL);

    // Expanding the second signature is remembered by its id.
    SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(second));
    // Collecting starts at the first row although the second was expanded, so it has to go on
    // through the siblings.
    CollectToggledSignatureIds(m_win.get(), first);
    ASSERT_EQ(1u, m_win->signaturesExpanded.Size());
    // What is stored is the item's id, not the row's position.
    EXPECT_EQ(3, m_win->signaturesExpanded.At(0));

    // Hebrew titles lay the tree out right to left.
    ClearSignaturesTree(m_win.get());
    EXPECT_EQ(nullptr, m_win->signaturesRoot);
    delete m_win->dm;
    // Eight Hebrew letters against the seven Latin ones of "x" and "detail".
    Open({{u"\u05D0\u05D1\u05D2\u05D3\u05D4\u05D5\u05D6\u05D7 x", 0}}, false);
    LoadSignaturesTree(m_win.get());
    // The tree window is the same one as before, so loading must change the direction of an
    // existing window.
    EXPECT_NE(0, GetWindowLongPtrW(tree, GWL_EXSTYLE) & WS_EX_LAYOUTRTL);
}

} // namespace
