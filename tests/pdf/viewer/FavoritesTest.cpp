// Favourites outside plug-in mode: adding and renaming in page order, the label kept only when
// it is not the page number, the file's tree node opened by the second favourite, the outline
// item of a page, going to a favourite, and the favourites sidebar hidden with the last one.
#include "pdf/viewer/Favorites.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/FileHistory.h"
#include "pdf/base/StrUtil.h"
#include "pdf/signing/ViewerDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/ViewerHooks.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/ui/Automation.h"
#include "platform/ui/CommCtrl.h"
#include "tests/pdf/viewer/LabelledEngine.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Outline item without a link: GetLink answers null, so whatever looks an item up here has only
// its title and page number to go by.
struct TocNode : DocTocItem {
    TocNode(const WCHAR* title, int page) : DocTocItem(str::Dup(title), page) {}
    PageDestination* GetLink() override { return nullptr; }
};

// Pages 1, 3 (with a child on page 4) and 6.
DocTocItem* SampleToc()
{
    // A new tree is built on each call and belongs to whoever asked for it; the lookup test below
    // holds its root in a unique_ptr.
    auto* first = new TocNode(u"One", 1);
    auto* three = new TocNode(u"Three", 3);
    three->child = new TocNode(u"Four", 4);
    first->AddSibling(three);
    first->AddSibling(new TocNode(u"Six", 6));
    return first;
}

// Ten pages with labels of their own (page 4 is "iv") and the sample outline, so page 4 has both a
// label that differs from its number and a title, "Four".
struct TocEngine : LabelledEngine {
    TocEngine() : LabelledEngine(10, true) {}
    bool HasTocTree() const override { return true; }
    DocTocItem* GetTocTree() override { return SampleToc(); }
};

// Reads the page numbers in stored order and does not sort them, so comparing the result with a
// list checks the order as well as the contents.
std::vector<int> Pages(const DisplayState* ds)
{
    std::vector<int> pages;
    for (void* f : *ds->Favorites)
        pages.push_back(static_cast<Favorite*>(f)->PageNo);
    return pages;
}

// Turns null into a visible marker. A std::u16string must not be built from null, and a missing
// name has to stay distinct from an empty one.
std::u16string Str(const WCHAR* s)
{
    return s != nullptr ? std::u16string(s) : u"<null>";
}

// The counters and the load result are globals because the hooks are plain functions: a lambda
// that captured the fixture could not be assigned to gLoadDocumentHook.
int g_saves = 0;
std::vector<std::u16string> g_loads;
// What the replaced load hook returns. It stays null unless a test sets it, and TearDown clears it
// because the window it points to is deleted there.
WindowInfo* g_loadResult = nullptr;

class FavoritesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DeleteGlobalPrefs();
        CreateGlobalPrefs();
        gPolicyRestrictions = Perm_All;
        gPluginMode = false;
        ClearAutomationAnswers();
        uitask::Initialize();
        g_saves = 0;
        // Must be read before the hook is replaced below; TearDown puts this value back so that
        // later tests get the real loader.
        m_loadDocument = gLoadDocumentHook;
        g_loads.clear();
        gSavePrefsHook = [] {
            ++g_saves;
            return true;
        };
        gLoadDocumentHook = [](const ViewerLoadArgs& args) {
            g_loads.push_back(args.fileName);
            return g_loadResult;
        };
        m_frame = CreateWindowExW(0, u"Static", u"", WS_OVERLAPPEDWINDOW, 0, 0, 600, 400, nullptr,
                                  nullptr, nullptr, nullptr);
    }
    void TearDown() override
    {
        // Each window leaves the global list before it is deleted, so the list never holds a
        // dangling pointer. The tree views are children of m_frame and go when it is destroyed.
        for (WindowInfo* w : m_wins) {
            WindowList().Remove(w);
            delete w;
        }
        DestroyWindow(m_frame);
        DeleteGlobalPrefs();
        gSavePrefsHook = SavePrefs;
        gLoadDocumentHook = m_loadDocument;
        g_loadResult = nullptr;
    }
    // Builds a listed window standing at the given page, with its own tree view. m_wins keeps it
    // for TearDown, so a test must not delete it itself.
    WindowInfo* Window(const WCHAR* path, BaseEngine* engine, int page)
    {
        auto* win = new WindowInfo(m_frame);
        win->loadedFilePath = str::Dup(path);
        win->dm = new DisplayModel(engine, kEngineTypePdf, win);
        win->dm->SetInitialViewSettings(DM_SINGLE_PAGE, page, SizeI{600, 400}, 72);
        win->favoritesTree = CreateWindowExW(0, WC_TREEVIEWW, u"", WS_CHILD, 0, 0, 100, 100,
                                             m_frame, nullptr, nullptr, nullptr);
        WindowList().Append(win);
        m_wins.push_back(win);
        return win;
    }
    // Has to be called before the command that opens the dialog, since the answer is queued and
    // used once the dialog appears. Each add needs its own answer.
    static void AnswerName(const WCHAR* name)
    {
        QueueAutomationAnswer(IDD_DIALOG_FAV_ADD,
                              {TypeText(IDC_FAV_NAME_EDIT, name), PressButton(IDOK)});
    }
    HWND m_frame = nullptr;
    std::vector<WindowInfo*> m_wins;
    WindowInfo* (*m_loadDocument)(const ViewerLoadArgs&) = nullptr;
};

TEST_F(FavoritesTest, AddOrReplaceKeepsPageOrderAndRenames)
{
    // Added as 5, 2, 3 and expected as 2, 3, 5, so appending at the end would not pass.
    Favorites::AddOrReplace(u"/d/a.pdf", 5, u"five", nullptr);
    Favorites::AddOrReplace(u"/d/a.pdf", 2, nullptr, nullptr);
    Favorites::AddOrReplace(u"/d/a.pdf", 3, u"three", u"iii");
    DisplayState* ds = Favorites::FindByFilePath(u"/d/a.pdf");
    ASSERT_NE(nullptr, ds);
    EXPECT_EQ((std::vector<int>{2, 3, 5}), Pages(ds));
    // Matched by label first, else by number: renamed in place.
    Favorites::AddOrReplace(u"/d/a.pdf", 99, u"by label", u"iii");
    Favorites::AddOrReplace(u"/d/a.pdf", 5, nullptr, nullptr);
    // Page 99 appears nowhere: the label "iii" matched the favourite on page 3, which took the new
    // name and kept its number.
    EXPECT_EQ((std::vector<int>{2, 3, 5}), Pages(ds));
    EXPECT_EQ(u"by label", Str(static_cast<Favorite*>(ds->Favorites->At(1))->Name));
    // A null name replaces "five" and does not mean "keep the old one".
    EXPECT_EQ(u"<null>", Str(static_cast<Favorite*>(ds->Favorites->At(2))->Name));
    // The path is compared exactly.
    EXPECT_EQ(nullptr, Favorites::FindByFilePath(u"/D/A.pdf"));
}

TEST_F(FavoritesTest, TocItemForPageNoFindsTheDeepestItemAtOrBefore)
{
    std::unique_ptr<DocTocItem> toc(SampleToc());
    struct Case {
        int page;
        const char16_t* title;
    };
    // Page 5 has no item of its own, so the last one starting before it wins: "Four", the child,
    // rather than its parent "Three". Page 0 lies before the first item and finds nothing.
    for (const Case& c : {Case{5, u"Four"}, Case{1, u"One"}, Case{3, u"Three"}, Case{4, u"Four"},
                          Case{9, u"Six"}, Case{0, nullptr}}) {
        SCOPED_TRACE(c.page);
        DocTocItem* item = TocItemForPageNo(toc.get(), c.page);
        EXPECT_EQ(Str(c.title), item != nullptr ? Str(item->title) : Str(nullptr));
    }
}

TEST_F(FavoritesTest, AddingStoresLabelsOnlyWhenTheyAreNotThePageNumber)
{
    WindowInfo* labelled = Window(u"/d/labelled.pdf", new TocEngine(), 4);
    WindowInfo* plain = Window(u"/d/plain.pdf", new LabelledEngine(10, false), 7);

    // The dialog offers the outline item's title; the typed name replaces it.
    QueueAutomationAnswer(IDD_DIALOG_FAV_ADD, {InspectDialog([](HWND dlg) {
                                                   WCHAR text[64] = {};
                                                   GetDlgItemTextW(dlg, IDC_FAV_NAME_EDIT, text,
                                                                   64);
                                                   EXPECT_EQ(u"Four", std::u16string(text));
                                               }),
                                               PressButton(IDOK)});
    AddFavoriteForCurrentPage(labelled);
    AnswerName(u"Seven");
    AddFavoriteForCurrentPage(plain);

    DisplayState* a = Favorites::FindByFilePath(u"/d/labelled.pdf");
    DisplayState* b = Favorites::FindByFilePath(u"/d/plain.pdf");
    // Stops the test here if either file has no entry, as both pointers are dereferenced next.
    ASSERT_TRUE(a != nullptr && b != nullptr);
    auto* fa = static_cast<Favorite*>(a->Favorites->At(0));
    auto* fb = static_cast<Favorite*>(b->Favorites->At(0));
    EXPECT_EQ(u"iv", Str(fa->PageLabel));
    EXPECT_EQ(u"Four", Str(fa->Name));
    EXPECT_EQ(7, fb->PageNo);
    // This engine has no labels of its own, so page 7 stores only its number; the labelled one
    // stored "iv" for page 4.
    EXPECT_EQ(u"<null>", Str(fb->PageLabel));
    EXPECT_EQ(u"Seven", Str(fb->Name));
    // One save for each of the two adds.
    EXPECT_EQ(2, g_saves);

    // Cancel adds nothing.
    QueueAutomationAnswer(IDD_DIALOG_FAV_ADD, {PressButton(IDCANCEL)});
    // Page 8 has no favourite yet. On page 7 a wrongly accepted dialog would only rename the
    // existing one, and the count would stay at 1 either way.
    plain->dm->GoToPage(8, 0);
    AddFavoriteForCurrentPage(plain);
    EXPECT_EQ(1u, b->Favorites->Size());
}

TEST_F(FavoritesTest, SecondFavouriteOpensTheFileNodeAndTheLastRemovedHidesTheSidebar)
{
    WindowInfo* win = Window(u"/d/book.pdf", new LabelledEngine(10, false), 2);
    HWND tree = win->favoritesTree;
    AnswerName(u"");
    AddFavoriteForCurrentPage(win);
    // A tree that shows something is rebuilt: one line "book.pdf : Page 2".
    UpdateFavoritesTree(win);
    ASSERT_EQ(1, SendMessageW(tree, TVM_GETCOUNT, 0, 0));
    DisplayState* ds = Favorites::FindByFilePath(u"/d/book.pdf");
    // Find gives -1 for an entry that is not in the list: a single favourite does not mark its
    // file as expanded.
    EXPECT_EQ(-1, win->favoritesExpanded.Find(ds));

    win->dm->GoToPage(5, 0);
    AnswerName(u"");
    AddFavoriteForCurrentPage(win);
    EXPECT_GE(win->favoritesExpanded.Find(ds), 0);
    // The file's node with its two favourites below it, open.
    EXPECT_EQ(3, SendMessageW(tree, TVM_GETCOUNT, 0, 0));
    auto root = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
    TVITEMW item{};
    // The state is filled in only when TVIF_STATE is set, and stateMask limits the answer to the
    // expanded bit.
    item.mask = TVIF_STATE | TVIF_HANDLE;
    item.hItem = root;
    item.stateMask = TVIS_EXPANDED;
    SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    EXPECT_TRUE(item.state & TVIS_EXPANDED);

    // A third one leaves the node as the person left it (closed here).
    SendMessageW(tree, TVM_EXPAND, TVE_COLLAPSE, reinterpret_cast<LPARAM>(root));
    win->dm->GoToPage(7, 0);
    AnswerName(u"");
    AddFavoriteForCurrentPage(win);
    // The entry was in the list before the collapse, so -1 shows that the add took over the closed
    // state instead of opening the node again.
    EXPECT_EQ(-1, win->favoritesExpanded.Find(ds));

    // Removing them all hides the favourites sidebar.
    gGlobalPrefs->ShowFavorites = true;
    // The sidebar starts out showing favourites, otherwise the checks for hiding it below would
    // prove nothing.
    win->sidebarMode = kSidebarFavorites;
    for (int page : {2, 5, 7}) {
        // Removal works on the current page, so each favourite's page has to be shown first.
        win->dm->GoToPage(page, 0);
        RemoveFavoriteForCurrentPage(win);
    }
    // ds is read after its last favourite has gone, so removing favourites must not free the
    // file's entry.
    EXPECT_EQ(0u, ds->Favorites->Size());
    EXPECT_FALSE(gGlobalPrefs->ShowFavorites);
    EXPECT_EQ(kSidebarHidden, win->sidebarMode);
    EXPECT_EQ(0, SendMessageW(tree, TVM_GETCOUNT, 0, 0));
}

TEST_F(FavoritesTest, GoingToAFavouriteJumpsOrOpensTheFile)
{
    WindowInfo* open = Window(u"/d/open.pdf", new LabelledEngine(10, false), 1);
    Favorites::AddOrReplace(u"/d/open.pdf", 6, nullptr, nullptr);
    Favorites::AddOrReplace(u"/d/closed.pdf", 4, nullptr, nullptr);
    DisplayState* openDs = Favorites::FindByFilePath(u"/d/open.pdf");
    DisplayState* closedDs = Favorites::FindByFilePath(u"/d/closed.pdf");
    // No menu is built here, so the ids are set by hand; they only have to differ, as the command
    // finds the favourite by its id.
    static_cast<Favorite*>(openDs->Favorites->At(0))->menuId = 601;
    static_cast<Favorite*>(closedDs->Favorites->At(0))->menuId = 602;

    // Open: the window shows the page once the task has run.
    GoToFavoriteByMenuId(open, 601);
    // An open file must not be loaded again. The jump itself waits in the task queue until it is
    // drained.
    EXPECT_TRUE(g_loads.empty());
    uitask::DrainQueue();
    EXPECT_EQ(6, open->dm->CurrentPageNo());

    // Not open: the file is loaded and remembers the page itself.
    closedDs->UseDefaultState = false;
    gGlobalPrefs->RememberStatePerDocument = true;
    // The load hands back the window already standing at page 6, so a jump to page 4 after loading
    // would show up there.
    g_loadResult = open;
    GoToFavoriteByMenuId(open, 602);
    ASSERT_EQ(1u, g_loads.size());
    EXPECT_EQ(u"/d/closed.pdf", g_loads[0]);
    // The favourite's page travels in the file's stored state, with the scroll position reset to
    // -1.
    EXPECT_EQ(4, closedDs->PageNo);
    EXPECT_EQ(-1, closedDs->ScrollPos.X);
    uitask::DrainQueue();
    EXPECT_EQ(6, open->dm->CurrentPageNo()); // page -1: left where the load put it

    // Without disk access nothing opens.
    gPolicyRestrictions = Perm_All & ~Perm_DiskAccess;
    // The count stays at 1 from the load above, so the refusal comes before the load hook is
    // reached.
    GoToFavoriteByMenuId(open, 602);
    EXPECT_EQ(1u, g_loads.size());
}

} // namespace
