// The file history's order, lookup, trimming and clearing, and the favourites in its entries.
#include "pdf/base/FileHistory.h"

#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "tests/pdf/base/HeapText.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The history lives in the global preferences, so each test starts from newly created ones; the
// delete in SetUp removes what earlier code may have left.
class FileHistoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DeleteGlobalPrefs();
        CreateGlobalPrefs();
    }
    void TearDown() override { DeleteGlobalPrefs(); }

    // Entries "/d/1.pdf" ... "/d/n.pdf" in that order.
    static void Fill(int n)
    {
        for (int i = 1; i <= n; i++) {
            std::u16string path = U("/d/" + std::to_string(i) + ".pdf");
            FileHistory::Append(NewDisplayState(path.c_str()));
        }
    }
    // Positions count from 0 while the file names count from 1, so At(1) is "/d/2.pdf" after Fill.
    static DisplayState* At(size_t i)
    {
        return static_cast<DisplayState*>(gGlobalPrefs->FileStates->At(i));
    }
    // Looks the entry up by path, so it still finds it after the history was reordered.
    static DisplayState* Named(int n)
    {
        return FileHistory::Find(U("/d/" + std::to_string(n) + ".pdf").c_str());
    }
    // The numbers of the entries in history order.
    static std::vector<int> Order()
    {
        std::vector<int> out;
        for (size_t i = 0; i < gGlobalPrefs->FileStates->Size(); i++) {
            std::u16string name(PathFileNamePart(At(i)->FilePath));
            // std::stoi reads the leading digits and stops at the dot, "15.pdf" giving 15. It
            // throws for a name that doesn't begin with a number.
            out.push_back(std::stoi(Utf16ToUtf8String(name.c_str())));
        }
        return out;
    }
    static std::vector<int> Range(int from, int to)
    {
        std::vector<int> v;
        for (int i = from; i <= to; i++)
            v.push_back(i);
        return v;
    }
};

TEST_F(FileHistoryTest, FindIgnoresCaseAndFindCachedRemembers)
{
    Fill(3);
    // Preset to a value no entry has, so the 1 below must come from Find.
    size_t index = 99;
    EXPECT_EQ(At(1), FileHistory::Find(u"/D/2.PDF", &index));
    EXPECT_EQ(1u, index);
    EXPECT_EQ(nullptr, FileHistory::Find(u"/d/4.pdf"));
    // The same path is asked for twice to reach the remembered entry, then another one to show
    // that the remembered entry isn't returned for a different path.
    EXPECT_EQ(At(2), FileHistory::FindCached(u"/d/3.pdf"));
    EXPECT_EQ(At(2), FileHistory::FindCached(u"/d/3.pdf"));
    EXPECT_EQ(At(0), FileHistory::FindCached(u"/d/1.pdf"));
}

TEST_F(FileHistoryTest, MarkFileInexistent)
{
    Fill(15);
    Named(15)->OpenCount = 7;
    ASSERT_TRUE(FileHistory::MarkFileInexistent(u"/d/15.pdf", true));
    EXPECT_EQ(Range(1, 15), Order()); // the last stays where it is
    EXPECT_TRUE(Named(15)->IsMissing);
    EXPECT_EQ(1, Named(15)->OpenCount);

    // With false an entry only moves back to index 9 if it stands before it. Number 13 is at index
    // 12 already and keeps its place.
    ASSERT_TRUE(FileHistory::MarkFileInexistent(u"/d/13.pdf", false)); // index 12
    EXPECT_EQ(Range(1, 15), Order());
    EXPECT_FALSE(Named(13)->IsMissing);

    // With true the entry goes to the very end: 2 leaves index 1 and everything behind it moves
    // up.
    ASSERT_TRUE(FileHistory::MarkFileInexistent(u"/d/2.pdf", true)); // to the end
    std::vector<int> expected = {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 2};
    EXPECT_EQ(expected, Order());
    ASSERT_TRUE(FileHistory::MarkFileInexistent(u"/d/1.pdf", false)); // behind the 9 next
    expected = {3, 4, 5, 6, 7, 8, 9, 10, 11, 1, 12, 13, 14, 15, 2};
    EXPECT_EQ(expected, Order());
    EXPECT_FALSE(FileHistory::MarkFileInexistent(u"/d/99.pdf", true));
}

TEST_F(FileHistoryTest, FrequentlyReadOrder)
{
    Fill(5);
    Named(1)->OpenCount = 1;
    Named(2)->OpenCount = 5;
    Named(3)->OpenCount = 5;
    Named(4)->IsMissing = true;
    Named(5)->IsPinned = true;
    Named(5)->IsMissing = true;
    Vec<DisplayState*> list;
    FileHistory::FrequentlyReadOrder(list);
    // Five entries give four: number 4 is missing and not pinned, so it is left out.
    ASSERT_EQ(4u, list.Size());
    EXPECT_EQ(Named(5), list.At(0)); // pinned first, even missing
    EXPECT_EQ(Named(2), list.At(1)); // equal counts by position
    EXPECT_EQ(Named(3), list.At(2));
    EXPECT_EQ(Named(1), list.At(3));
    // The index is filled in for the entry that was left out as well.
    EXPECT_EQ(3, Named(4)->index);
}

TEST_F(FileHistoryTest, TrimKeepsFiftyAndWhatMustStay)
{
    // Being missing doesn't remove an entry by itself: 5 stays, while 6, which also uses the
    // default state, goes. Beyond position 50 an entry needs a reason to stay: 55 is pinned, 57
    // has a decryption key and 59 a favourite. The limit counts original positions, so 51 doesn't
    // move into the place that 6 left.
    Fill(60);
    Named(5)->IsMissing = true;
    Named(6)->IsMissing = true;
    Named(6)->UseDefaultState = true;
    Named(55)->IsPinned = true;
    Named(57)->DecryptionKey = str::Dup("00112233");
    Favorite* fav = NewFavorite(3, nullptr, nullptr);
    Named(59)->Favorites->Append(fav);
    FileHistory::Trim(false);
    std::vector<int> expected = Range(1, 5);
    for (int i = 7; i <= 50; i++)
        expected.push_back(i);
    expected.insert(expected.end(), {55, 57, 59});
    EXPECT_EQ(expected, Order());
}

TEST_F(FileHistoryTest, ThoroughTrimDropsRarelyReadEntries)
{
    Fill(14);
    const int counts[] = {40, 30, 30, 20, 20, 20, 20, 20, 20, 20, 8, 3, 5, 4};
    for (int i = 0; i < 14; i++)
        At(i)->OpenCount = counts[i];
    // Its count of 30 is well above the threshold, so only the missing mark can remove it.
    Named(2)->IsMissing = true;
    FileHistory::Trim(true);
    // Most read first (missing 2 left out): 1, 3, 4..10, 11, 13, 14, 12; the 11th is 13 with
    // 5, so the threshold is 2 and only missing 2 goes.
    EXPECT_EQ((std::vector<int>{1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}), Order());

    // Number 1 with 40 and these ten with 30 make the 11th count 30 and the threshold 15, one more
    // than 13 has.
    for (int n = 3; n <= 12; n++)
        Named(n)->OpenCount = 30;
    Named(13)->OpenCount = 14;
    FileHistory::Trim(true);
    // The 11th most read now has 30: beyond position 10 entries read fewer than 15 times go,
    // 13 with 14 among them.
    EXPECT_EQ((std::vector<int>{1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), Order());
}

TEST_F(FileHistoryTest, ClearKeepsEntriesWithFavorites)
{
    Fill(4);
    Named(3)->Favorites->Append(NewFavorite(2, u"Intro", nullptr));
    FileHistory::Clear();
    EXPECT_EQ(std::vector<int>{3}, Order());
}

TEST_F(FileHistoryTest, Favorites)
{
    Fill(2);
    DisplayState* ds = Named(1);
    Favorite* a = NewFavorite(7, nullptr, nullptr);
    Favorite* b = NewFavorite(9, u"Results", u"iv");
    ds->Favorites->Append(a);
    ds->Favorites->Append(b);
    // An unnamed favourite is shown by its page; with a name and a label, the label stands in for
    // the page number, "iv" and not 9.
    EXPECT_EQ(u"Page 7", Take(GetFavoriteDisplayName(a)));
    EXPECT_EQ(u"Results (page iv)", Take(GetFavoriteDisplayName(b)));
    // The label is tried before the number: "iv" finds b although a is the favourite on page 7.
    EXPECT_EQ(b, FindFavorite(ds, 7, u"iv"));
    EXPECT_EQ(a, FindFavorite(ds, 7, u"xx")); // no such label: by number
    EXPECT_EQ(nullptr, FindFavorite(ds, 8, nullptr));

    RemoveFavorite(u"/d/1.pdf", 7);
    ASSERT_EQ(1u, ds->Favorites->Size());
    // While opened files are remembered, the entry outlives its favourites. With this off,
    // removing the last favourite takes the whole entry away, so ds must not be used until it is
    // set again below.
    gGlobalPrefs->RememberOpenedFiles = false;
    RemoveFavorite(u"/d/1.pdf", 9);
    EXPECT_EQ(nullptr, FileHistory::Find(u"/d/1.pdf")); // nothing left to keep it for
    EXPECT_EQ(std::vector<int>{2}, Order());

    ds = Named(2);
    ds->SidebarType = 3;
    ds->TocState->Append(4);
    ClearSidebarState(ds);
    EXPECT_EQ(0, ds->SidebarType);
    EXPECT_TRUE(ds->TocState->IsEmpty());
}

TEST(DisplayModeTest, FromString)
{
    struct Case {
        const char16_t* text;
        DisplayMode mode;
    } const cases[] = {
        {u"automatic", DM_AUTOMATIC},
        {u"Single Page", DM_SINGLE_PAGE},
        {u"Continuous  Facing", DM_CONTINUOUS_FACING},
        {u"continuous single page", DM_CONTINUOUS},
        {u"continuousbookview", DM_CONTINUOUS_BOOK_VIEW},
        {u"book view", DM_BOOK_VIEW},
        {u"sideways", DM_FACING},
        {nullptr, DM_FACING},
    };
    // Case and spaces don't matter. The fallback DM_FACING is not the expected mode of a row with
    // a known name, so such a row can't pass by falling back.
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8String(W(c.text)));
        EXPECT_EQ(c.mode, DisplayModeFromString(c.text, DM_FACING));
    }
}

} // namespace
