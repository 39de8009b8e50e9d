/*
 * Builds small contents trees from fake items, fills a real tree view with them and checks what is
 * shown, which branches are open and which entry is found for a page. The fixture owns the window
 * and the item tree in m_toc, while the tree view's rows carry pointers back to those items.
 * FillTocTree also fills a TocTreeItems map, which FindTocItemForPage needs along with the same
 * tree and root. The last test leaves the window unused and counts left-to-right and right-to-left
 * letters in titles.
 */
#include "pdf/base/TocTree.h"

#include "platform/ui/Automation.h"
#include "tests/pdf/base/FakeEngine.h"
#include "tests/pdf/base/TestPaths.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

// A sibling chain of items, each with the given children.
DocTocItem* Chain(std::initializer_list<DocTocItem*> items)
{
    // The first item stays the head and each later one is handed to its AddSibling. An empty list
    // gives null.
    DocTocItem* first = nullptr;
    for (DocTocItem* item : items) {
        if (first == nullptr)
            first = item;
        else
            first->AddSibling(item);
    }
    return first;
}

DocTocItem* WithChildren(DocTocItem* item, DocTocItem* children)
{
    item->child = children;
    return item;
}

class TocTreeTest : public testing::Test {
protected:
    void SetUp() override
    {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = u"TocTreeTestSidebar";
        RegisterClassExW(&wc);
        m_box = CreateWindowExW(0, u"TocTreeTestSidebar", u"", WS_POPUP | WS_VISIBLE, 0, 0, 260,
                                240, nullptr, nullptr, nullptr, nullptr);
        m_tree =
            CreateWindowExW(WS_EX_STATICEDGE, WC_TREEVIEWW, u"TOC",
                            WS_CHILD | WS_VISIBLE | WS_TABSTOP | TVS_HASBUTTONS | TVS_HASLINES |
                                TVS_LINESATROOT | TVS_DISABLEDRAGDROP | TVS_SHOWSELALWAYS,
                            0, 0, 260, 240, m_box, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, m_tree);
        SendMessageW(m_tree, CCM_SETUNICODEFORMAT, TRUE, 0);
    }
    void TearDown() override
    {
        // The window goes first because its rows hold raw DocTocItem pointers in lParam, which
        // would dangle if the items were deleted before it.
        DestroyWindow(m_box);
        delete m_toc;
    }
    HTREEITEM Next(UINT code, HTREEITEM h = nullptr)
    {
        return reinterpret_cast<HTREEITEM>(
            SendMessageW(m_tree, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(h)));
    }
    // Also stores the row's expanded bit in m_lastState, so a test must call this for a row before
    // it looks at that field.
    DocTocItem* ItemOf(HTREEITEM h)
    {
        TVITEMW item{};
        item.mask = TVIF_PARAM | TVIF_STATE;
        item.hItem = h;
        item.stateMask = TVIS_EXPANDED;
        SendMessageW(m_tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
        m_lastState = item.state;
        return reinterpret_cast<DocTocItem*>(item.lParam);
    }
    HWND m_box = nullptr;
    HWND m_tree = nullptr;
    DocTocItem* m_toc = nullptr;
    UINT m_lastState = 0;
};

TEST_F(TocTreeTest, FillHonoursTogglesAndFindsThePagesEntry)
{
    m_toc = Chain({
        WithChildren(new FakeTocItem(u"  Chapter\t1   Beginnings ", 1, 1, true),
                     Chain({new FakeTocItem(u"1.1 First steps", 2, 2),
                            new FakeTocItem(u"1.2 Second steps", 3, 3)})),
        WithChildren(new FakeTocItem(u"Chapter 2 Middle", 5, 4, false),
                     Chain({new FakeTocItem(u"2.1 Detail", 6, 5)})),
        WithChildren(new FakeTocItem(u"Chapter 3 End", 9, 6, true),
                     Chain({new FakeTocItem(u"3.1 Last words", 10, 7)})),
        new FakeTocItem(u"Index", 0, 8, true),
    });
    // The user collapsed chapter 3 and opened chapter 2.
    Vec<int> toggled;
    // Toggles are item ids, and each flips the item's own open flag: chapter 2 (id 4) goes from
    // closed to open, chapter 3 (id 6) from open to closed. Chapter 1 is not listed and stays
    // open.
    toggled.Append(4);
    toggled.Append(6);
    SendMessageW(m_tree, WM_SETREDRAW, FALSE, 0);
    TocTreeItems items;
    FillTocTree(m_tree, m_toc, toggled, nullptr, nullptr, &items);
    SendMessageW(m_tree, WM_SETREDRAW, TRUE, 0);
    // Painting was switched off during the fill, so the finished tree has to be invalidated as a
    // whole, frame and children included.
    RedrawWindow(m_tree, nullptr, nullptr,
                 RDW_ERASE | RDW_FRAME | RDW_INVALIDATE | RDW_ALLCHILDREN);
    // Four roots and four children: the children of collapsed chapter 3 are inserted too, not left
    // out until it opens.
    EXPECT_EQ(8, SendMessageW(m_tree, TVM_GETCOUNT, 0, 0));
    EXPECT_EQ(8u, items.size());
    // Filling rewrites the title in the item itself: outer blanks go, and the tab and the run of
    // spaces each become one space.
    EXPECT_EQ(std::u16string(u"Chapter 1 Beginnings"), std::u16string(m_toc->title));

    struct Row {
        int id;
        bool expanded;
    };
    // Index is flagged open but has no children, so its row does not count as expanded.
    const Row roots[] = {{1, true}, {4, true}, {6, false}, {8, false}};
    HTREEITEM h = Next(TVGN_ROOT);
    for (const Row& row : roots) {
        SCOPED_TRACE(row.id);
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(row.id, ItemOf(h)->id);
        EXPECT_EQ(row.expanded, (m_lastState & TVIS_EXPANDED) != 0);
        h = Next(TVGN_NEXT, h);
    }
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(3, ItemOf(Next(TVGN_NEXT, Next(TVGN_CHILD, Next(TVGN_ROOT))))->id);

    // Only expanded branches are searched; an entry on the page itself wins.
    struct Find {
        int page;
        int id; // 0: none
    };
    // With no entry on the page, the nearest earlier visible one wins: page 4 gives 1.2 on page 3,
    // and page 7 gives 2.1 on page 6. Page 12 gives chapter 3 on page 9, because 3.1 on page 10
    // sits in a collapsed branch.
    const Find finds[] = {{1, 1}, {4, 3}, {6, 5}, {7, 5}, {9, 6}, {12, 6}};
    for (const Find& f : finds) {
        SCOPED_TRACE(f.page);
        HTREEITEM found = FindTocItemForPage(m_tree, m_toc, items, f.page);
        ASSERT_NE(nullptr, found);
        EXPECT_EQ(f.id, ItemOf(found)->id);
    }
    SendMessageW(m_tree, TVM_SELECTITEM, TVGN_CARET,
                 reinterpret_cast<LPARAM>(FindTocItemForPage(m_tree, m_toc, items, 6)));
    InvalidateRect(m_tree, nullptr, TRUE);
    UpdateWindow(m_tree);
    std::string png = ArtefactDir() + "/contents-tree.png";
    EXPECT_TRUE(RenderWindowToPng(m_box, png.c_str())) << png;
}

TEST_F(TocTreeTest, PageSevenBetweenFiveAndNine)
{
    m_toc = Chain({new FakeTocItem(u"One", 1, 1), new FakeTocItem(u"Five", 5, 2),
                   new FakeTocItem(u"Nine", 9, 3)});
    TocTreeItems items;
    FillTocTree(m_tree, m_toc, Vec<int>(), nullptr, nullptr, &items);
    HTREEITEM found = FindTocItemForPage(m_tree, m_toc, items, 7);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(5, ItemOf(found)->pageNo);
    // The map is still full here, so a null root alone must give no result.
    EXPECT_EQ(nullptr, FindTocItemForPage(m_tree, nullptr, items, 7));
}

TEST_F(TocTreeTest, ScriptOfTheTitles)
{
    struct Row {
        DocTocItem* toc;
        int ltr, rtl;
    };
    // Letters count and digits, spaces and brackets do not. In the first row "Part" gives 4, and
    // the Hebrew gives 4 + 4 + 4 = 12 across the sibling and its child. In the last row the Latin
    // ligature U+FB01 is one letter, so with "nal" it makes 4, while U+FB50 from the neighbouring
    // Arabic forms is the single right-to-left one.
    Row rows[] = {
        {Chain({new FakeTocItem(u"\u05E4\u05E8\u05E7 \u05D0 (Part 1)", 1, 1),
                WithChildren(new FakeTocItem(u"\u05E4\u05E8\u05E7 \u05D1", 2, 2),
                             new FakeTocItem(u"\u05E1\u05D9\u05D5\u05DD", 3, 3))}),
         4, 12},
        {Chain({new FakeTocItem(u"\u0627\u0644\u0641\u0635\u0644 Chapter one", 1, 1)}), 10, 5},
        {Chain({new FakeTocItem(u"\uFB01nal \uFB50", 1, 1)}), 4, 1},
    };
    for (Row& row : rows) {
        int ltr = 0, rtl = 0;
        CountTocScript(row.toc, ltr, rtl);
        EXPECT_EQ(row.ltr, ltr);
        EXPECT_EQ(row.rtl, rtl);
        // These chains never reach m_toc, so TearDown would not free them.
        delete row.toc;
    }
    int ltr = 0, rtl = 0;
    CountTocScript(nullptr, ltr, rtl);
    EXPECT_EQ(0, ltr + rtl);
}

} // namespace
