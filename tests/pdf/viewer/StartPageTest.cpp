// The viewer's pages without a document, painted headless into a bitmap: the start page's grid
// arithmetic, its thumbnails standing on the box's bottom line, empty framed boxes, the links
// and where they reach, the bare page's corner link; the start page's context menu through the
// automation; the About text and the properties window's copy; and the update check against a
// local web server (python3 -m http.server), whose log tells which requests were made.
#include "pdf/viewer/StartPage.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/AppTools.h"
#include "pdf/base/FileHistory.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/PropertiesWindow.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/signing/ViewerDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/Thumbnails.h"
#include "pdf/viewer/UpdateCheck.h"
#include "pdf/viewer/ViewerHooks.h"
#include "platform/core/StringConv.h"
#include "platform/registry/Registry.h"
#include "platform/ui/Automation.h"
#include "platform/ui/GdiPlus.h"
#include "platform/ui/ShellApi.h"
#include "tests/pdf/viewer/Dib.h"
#include "tests/pdf/viewer/OwnSettings.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"
#include "tests/support/WideText.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the window thread's work for the whole of the given time: each round empties the uitask
// queue, dispatches the waiting messages and sleeps 5 ms. It does not return early when both
// queues are empty, so a caller that waits for a condition calls it in short slices, as
// CheckAndWait does with 20 ms.
void Pump(std::chrono::milliseconds ms)
{
    const auto end = std::chrono::steady_clock::now() + ms;
    while (std::chrono::steady_clock::now() < end) {
        uitask::DrainQueue();
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
        std::this_thread::sleep_for(5ms);
    }
}

TEST(StartPageGridTest, ColumnsRowsAndLeftEdge)
{
    struct Case {
        int dx, dy;
        bool empty;
        int columns, rows, x0;
    };
    // The widths sit on both sides of a step: (533 - 50) / 242 gives 1 column and (534 - 50) / 242
    // gives 2, while at 2000 the quotient 8 is cut to 5. For the left edge, 222 gives (222 - 242 -
    // 50) / 2 + 40 = 5, which becomes 6 even with an empty list, and 223 gives 6 by itself because
    // -69 / 2 truncates to -34. In the last row the empty list's 40 replaces the 52 that the
    // formula would give.
    const Case cases[] = {
        // Columns: (width - 50) / 242, between 1 and 5.
        {533, 2200, false, 1, 10, (533 - 242 - 50) / 2 + 40},
        {534, 2200, false, 2, 5, (534 - 484 - 50) / 2 + 40},
        {1259, 2200, false, 4, 2, (1259 - 968 - 50) / 2 + 40},
        {1260, 2200, false, 5, 2, (1260 - 1210 - 50) / 2 + 40},
        {2000, 2200, false, 5, 2, (2000 - 1210 - 50) / 2 + 40},
        // Three columns show at most 3 rows (10 / 3), fewer when the height ends first.
        {800, 2000, false, 3, 3, (800 - 726 - 50) / 2 + 40},
        {800, 520, false, 3, 2, (800 - 726 - 50) / 2 + 40},
        {800, 99, false, 3, 0, (800 - 726 - 50) / 2 + 40},
        // A left edge of 5 or less becomes 6; otherwise an empty list starts at 40.
        {100, 500, false, 1, 2, 6},
        {222, 500, true, 1, 2, 6},
        {223, 500, false, 1, 2, 6},
        {800, 500, true, 3, 2, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dx);
        const StartPageGrid g = LayoutStartPageGrid(0, c.dx, c.dy, c.empty);
        EXPECT_EQ(c.columns, g.columns);
        EXPECT_EQ(c.rows, g.rows);
        EXPECT_EQ(c.x0, g.x0);
    }
    // The left edge moves with the client area's.
    EXPECT_EQ(LayoutStartPageGrid(0, 800, 500, false).x0 + 7,
              LayoutStartPageGrid(7, 800, 500, false).x0);
}

// Gives each test a window without a document, fresh preferences, all permissions and an empty
// thumbnail cache. Tests add history entries, paint into a bitmap through PaintInto and then read
// the links which that painting left in m_win->staticLinks. UpdateCheckTest builds on the same
// set-up.
class StartPageTest : public ::testing::Test {
protected:
    // Runs once per suite, so again for UpdateCheckTest, which inherits it. The class name is then
    // registered already and the second RegisterClassExW fails, which does no harm as its result
    // is not used.
    static void SetUpTestSuite()
    {
        uitask::Initialize();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = u"StartPageTestCanvas";
        RegisterClassExW(&wc);
    }
    void SetUp() override
    {
        Gdiplus::GdiplusStartupInput in;
        ASSERT_EQ(Gdiplus::GdiplusStartup(&m_gdiplus, &in, nullptr), Gdiplus::Ok);
        // Preferences left by an earlier test are dropped first, so that the history and all
        // settings start from their defaults.
        DeleteGlobalPrefs();
        CreateGlobalPrefs();
        gPolicyRestrictions = Perm_All;
        gPluginMode = false;
        // Only the folder of the answer matters, so any document path will do. Asking for it keeps
        // the test from repeating where thumbnails are stored.
        std::unique_ptr<WCHAR, decltype(&free)> probe(GetThumbnailPath(u"/x"), &free);
        ASSERT_TRUE(probe);
        m_cache = fs::path(U8(probe.get())).parent_path().string();
        std::unique_ptr<WCHAR, decltype(&free)> settings(GetAppDataPath(kSettingsFileName), &free);
        m_settings = U8(settings.get());
        // Files of an earlier run must go: a cached thumbnail could fill a box that a test expects
        // to be empty, and an old settings file could satisfy a search for saved text.
        fs::remove_all(m_cache);
        fs::remove(m_settings);
        ClearAutomationAnswers();
        ClearAutomationLog();
        m_frame = CreateWindowExW(0, u"Static", u"frame", WS_OVERLAPPEDWINDOW, 0, 0, 1000, 700,
                                  nullptr, nullptr, nullptr, nullptr);
        // The canvas has the size of the bitmaps the tests paint into. As a child of the frame it
        // is destroyed with it, so TearDown destroys the frame alone.
        m_canvas = CreateWindowExW(0, u"StartPageTestCanvas", u"", WS_CHILD | WS_VISIBLE, 0, 0, kDx,
                                   kDy, m_frame, nullptr, nullptr, nullptr);
        m_win = std::make_unique<WindowInfo>(m_frame);
        m_win->hwndCanvas = m_canvas;
        // The list gets a plain pointer while m_win keeps the ownership, so the entry has to be
        // removed before m_win is reset.
        WindowList().Append(m_win.get());
    }
    // Undoes SetUp from the inside out: the list entry goes before the WindowInfo it points to,
    // then the frame, then the preferences with the thumbnails they hold, and GDI+ is shut down
    // last.
    void TearDown() override
    {
        WindowList().Remove(m_win.get());
        m_win.reset();
        DestroyWindow(m_frame);
        DeleteGlobalPrefs();
        gPolicyRestrictions = Perm_All;
        // With an error code the removals do not throw, so a failed clean-up cannot keep the steps
        // after it from running.
        std::error_code ec;
        fs::remove_all(m_cache, ec);
        fs::remove(m_settings, ec);
        ClearAutomationAnswers();
        Gdiplus::GdiplusShutdown(m_gdiplus);
    }
    // Puts an entry for a real file into the history; the file holds just a PDF header line, as
    // the start page tests do not open it. The returned pointer is borrowed: the entry goes with
    // the preferences or when it is removed from the history. A higher open count places an entry
    // further to the front of the start page.
    DisplayState* AddEntry(const std::string& name, int openCount)
    {
        const std::string path = m_dir.Path() + "/" + name;
        std::ofstream(path) << "%PDF-1.4\n";
        DisplayState* ds = NewDisplayState(W(path).c_str());
        ds->OpenCount = openCount;
        FileHistory::Append(ds);
        return ds;
    }
    // A single colour lets a test recognise the picture from one pixel. The bitmap is detached
    // from the Dib and then belongs to the entry's thumbnail. Use it on an entry without a
    // thumbnail, since the pointer is overwritten without freeing what it held.
    static void GiveThumbnail(DisplayState* ds, int w, int h, COLORREF c)
    {
        Dib dib(w, h);
        dib.Fill({0, 0, w, h}, c);
        ds->thumbnail = new ThumbnailBitmap{dib.Detach()};
    }
    // Paints what the canvas shows without a document into the bitmap.
    void PaintInto(const Dib& dib)
    {
        // Either painter replaces the contents of m_win->staticLinks, so a test paints before it
        // looks up links, and looks them up again after the next painting.
        if (ShowsStartPage()) {
            Vec<DisplayState*> list;
            FileHistory::FrequentlyReadOrder(list);
            PaintStartPage(m_win.get(), dib.dc, list, RGB(0, 0, 0), RGB(0xFF, 0xFF, 0xFF));
        } else {
            PaintBarePage(m_win.get(), dib.dc);
        }
    }
    // Finds the first link whose target contains the text, so a bare file name is enough for a
    // full path and "<File,Open>" finds the command link. The pointer leads into
    // m_win->staticLinks and should not be kept across another painting.
    const StaticLinkInfo* LinkTo(const std::string& target) const
    {
        for (size_t i = 0; i < m_win->staticLinks.Size(); i++)
            if (U8(m_win->staticLinks.At(i).target).find(target) != std::string::npos)
                return &m_win->staticLinks.At(i);
        return nullptr;
    }

    static constexpr int kDx = 800, kDy = 600;
    TempDir m_dir;
    OwnSettings m_ownSettings;
    std::string m_cache, m_settings;
    ULONG_PTR m_gdiplus = 0;
    HWND m_frame = nullptr, m_canvas = nullptr;
    std::unique_ptr<WindowInfo> m_win;
};

TEST_F(StartPageTest, GridOfThumbnailsWithLinks)
{
    // Two colours that differ from each other and from the background tell the pictures apart. The
    // three entries cover a picture as large as the box, a lower one and none at all; their
    // falling open counts fix the order from left to right.
    const COLORREF grey = RGB(100, 100, 100), green = RGB(40, 160, 60);
    GiveThumbnail(AddEntry("first.pdf", 5), kThumbnailBoxDx, kThumbnailBoxDy, grey);
    GiveThumbnail(AddEntry("second.pdf", 4), 212, 100, green);
    AddEntry("third.pdf", 3); // no thumbnail, none in the cache
    Dib dib(kDx, kDy);
    PaintInto(dib);

    // The default background stands for B0 B0 B0.
    EXPECT_EQ(0x8000F2FFu, gGlobalPrefs->MainWindowBackground);
    EXPECT_EQ(RGB(0xB0, 0xB0, 0xB0), dib.At(2, kDy - 2));

    // One link for each of the three entries and one for "Open a document...".
    ASSERT_EQ(4u, m_win->staticLinks.Size());
    const StaticLinkInfo* first = LinkTo("first.pdf");
    const StaticLinkInfo* second = LinkTo("second.pdf");
    const StaticLinkInfo* third = LinkTo("third.pdf");
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(U8(first->target), U8(first->infotip));
    // Three in one row (800 pixels: 3 columns), at the grid's pitch, sharing a bottom line.
    const StartPageGrid grid = LayoutStartPageGrid(0, kDx, kDy, false);
    // At 800 pixels the left edge is (800 - 726 - 50) / 2 + 40 = 52, so the three links start at
    // 52, 294 and 536.
    EXPECT_EQ(grid.x0, first->rect.x);
    EXPECT_EQ(242, second->rect.x - first->rect.x);
    EXPECT_EQ(242, third->rect.x - second->rect.x);
    const int bottom = first->rect.y + first->rect.dy;
    EXPECT_EQ(bottom, second->rect.y + second->rect.dy);
    EXPECT_EQ(bottom, third->rect.y + third->rect.dy);
    // Box and caption: 150 + 3 + 20; the 212 x 100 picture keeps its size, 50 pixels lower.
    EXPECT_EQ(kThumbnailBoxDy + 23, first->rect.dy);
    EXPECT_EQ(100 + 23, second->rect.dy);
    // The first picture fills its box, so the top of its link is the top of the row. With heights
    // of 173 and 123 and a common bottom, the second link starts 50 pixels lower.
    const int cellTop = first->rect.y;
    // The column 106 is the middle of a picture 212 wide. Downwards the samples take the middle of
    // the full picture, then the middle and the foot of the low one, and last the gap above it,
    // where the background has to show.
    EXPECT_EQ(grey, dib.At(first->rect.x + 106, cellTop + 75));
    EXPECT_EQ(green, dib.At(second->rect.x + 106, cellTop + 50 + 50));
    EXPECT_EQ(green, dib.At(second->rect.x + 106, cellTop + 50 + 95));
    EXPECT_EQ(RGB(0xB0, 0xB0, 0xB0), dib.At(second->rect.x + 106, cellTop + 25));
    // The rounded corners clip the picture: the box's very corner shows the background.
    EXPECT_EQ(RGB(0xB0, 0xB0, 0xB0), dib.At(first->rect.x + 1, cellTop + 1));
    // A missing thumbnail leaves the framed box empty.
    EXPECT_EQ(RGB(0xB0, 0xB0, 0xB0), dib.At(third->rect.x + 106, cellTop + 75));
    // The frame is sampled halfway along its left and top edges, clear of the rounded corners.
    EXPECT_EQ(RGB(0, 0, 0), dib.At(third->rect.x, cellTop + 75));
    EXPECT_EQ(RGB(0, 0, 0), dib.At(third->rect.x + 106, cellTop));

    // "Open a document..." in the link colour; its link reaches 10 pixels round the text.
    const StaticLinkInfo* open = LinkTo("<File,Open>");
    ASSERT_NE(nullptr, open);
    // The link starts 10 pixels left of the text and the text 3 pixels right of the grid's edge,
    // so with the grid at 52 the link's left edge is 45.
    EXPECT_EQ(0, open->rect.x + 10 - grid.x0 - 3); // no toolbar: the text starts 3 pixels in
    EXPECT_GT(open->rect.y, bottom);
    EXPECT_LT(open->rect.y + open->rect.dy, bottom + 120);
    // This is the bottom left pixel of the text: 10 pixels in from the link's left edge, and 10 +
    // 1 up from its bottom because y + dy already lies one below the last row.
    EXPECT_EQ(kStartPageLinkColor, dib.At(open->rect.x + 10, open->rect.y + open->rect.dy - 11));
}

TEST_F(StartPageTest, FindAtEdgesAndPolicy)
{
    AddEntry("one.pdf", 1);
    Dib dib(kDx, kDy);
    PaintInto(dib);
    const StaticLinkInfo* one = LinkTo("one.pdf");
    const StaticLinkInfo* open = LinkTo("<File,Open>");
    ASSERT_TRUE(one && open);
    const RectI r = open->rect;
    struct Case {
        int x, y;
        const WCHAR* want;
    };
    // All four edges belong to a link: the point x + dx, y + dy still hits and one pixel further
    // misses. The expected texts are compared while the links are still those of the one painting
    // above, so one->target stays valid.
    const Case cases[] = {
        {r.x, r.y, kLinkOpenFile},
        {r.x + r.dx, r.y + r.dy, kLinkOpenFile},
        {r.x - 1, r.y, nullptr},
        {r.x, r.y + r.dy + 1, nullptr},
        {one->rect.x + one->rect.dx, one->rect.y, one->target},
        {one->rect.x + one->rect.dx + 1, one->rect.y, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        StaticLinkInfo copy;
        const WCHAR* got = StaticLinks::FindAt(m_win->staticLinks, c.x, c.y, &copy);
        EXPECT_EQ(U8(c.want), U8(got));
        // On a hit the returned pointer is the very one stored in the copied link, not merely an
        // equal text.
        if (got != nullptr) {
            EXPECT_EQ(got, copy.target);
        }
    }
    // Without DiskAccess no link answers.
    gPolicyRestrictions = Perm_All & ~Perm_DiskAccess;
    // The links were painted while access was allowed and the point lies inside one, so it is the
    // policy check at the time of the lookup that makes the answer null.
    EXPECT_EQ(nullptr, StaticLinks::FindAt(m_win->staticLinks, r.x + 20, r.y + 20));
}

TEST_F(StartPageTest, BarePageCornerLinkOnlyWhenHistoryIsKept)
{
    struct Case {
        uint32_t denied;
        bool remember;
        bool link;
    };
    const Case cases[] = {
        {0, true, true},
        {Perm_DiskAccess, true, false},
        {Perm_SavePreferences, true, false},
        {0, false, false},
    };
    // Turning the start page off makes PaintInto take the bare page's painter.
    gGlobalPrefs->ShowStartPage = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.denied << " " << c.remember);
        gPolicyRestrictions = Perm_All & ~c.denied;
        gGlobalPrefs->RememberOpenedFiles = c.remember;
        Dib dib(kDx, kDy);
        // A colour that the page does not use fills the bitmap first, so the grey found in the
        // middle must come from the painter.
        dib.Fill({0, 0, kDx, kDy}, RGB(1, 2, 3));
        PaintInto(dib);
        EXPECT_EQ(RGB(0xB0, 0xB0, 0xB0), dib.At(kDx / 2, kDy / 2));
        ASSERT_EQ(c.link ? 1u : 0u, m_win->staticLinks.Size());
        if (!c.link) continue;
        const StaticLinkInfo& link = m_win->staticLinks.At(0);
        EXPECT_EQ(U8(kLinkShowList), U8(link.target));
        // 6 pixels from the bottom right corner, grown by 6 on every side.
        EXPECT_EQ(kDx, link.rect.x + link.rect.dx);
        EXPECT_EQ(kDy, link.rect.y + link.rect.dy);
        // Taking off the 6 pixels of growth leads back to the text: its first column, and its last
        // row at 600 - 6 - 1 = 593.
        EXPECT_EQ(kStartPageLinkColor, dib.At(link.rect.x + 6, kDy - 6 - 1));
        // Clicking it brings the start page back.
        OnStartPageLinkClicked(m_win.get(), link.target);
        EXPECT_TRUE(gGlobalPrefs->ShowStartPage);
        // The click turned the start page on; the next case needs the bare page again.
        gGlobalPrefs->ShowStartPage = false;
    }
    // A non-default background colour is used as it is.
    gGlobalPrefs->MainWindowBackground = 0x00123456;
    Dib dib(kDx, kDy);
    PaintInto(dib);
    // The stored value is used directly as a COLORREF, whose bytes run blue, green, red: 0x12 is
    // blue, 0x34 green and 0x56 red.
    EXPECT_EQ(COLORREF{0x123456}, dib.At(kDx / 2, kDy / 2));
}

TEST_F(StartPageTest, LinkClickLoadsTheFileIntoThisWindow)
{
    // The hook is a plain function pointer, so its lambda cannot capture anything and leaves what
    // it saw in statics.
    static ViewerLoadArgs seen;
    static std::string seenPath;
    auto* saved = gLoadDocumentHook;
    gLoadDocumentHook = [](const ViewerLoadArgs& a) -> WindowInfo* {
        seen = a;
        // The path is copied during the call, as the pointer in the arguments need not outlive it.
        seenPath = U8(a.fileName);
        return nullptr;
    };
    AddEntry("one.pdf", 1);
    Dib dib(kDx, kDy);
    PaintInto(dib);
    const StaticLinkInfo* one = LinkTo("one.pdf");
    ASSERT_NE(nullptr, one);
    OnStartPageLinkClicked(m_win.get(), one->target);
    // The hook is put back before the checks, so the tests that follow load through the usual one
    // whatever the checks find.
    gLoadDocumentHook = saved;
    EXPECT_EQ(m_dir.Path() + "/one.pdf", seenPath);
    EXPECT_EQ(m_win.get(), seen.window);
    EXPECT_TRUE(seen.showWin && seen.allowFailure && seen.placeWindow);
    EXPECT_FALSE(seen.forceReuse || seen.isNewWindow);
}

TEST_F(StartPageTest, ContextMenuPinsHidesAndRemoves)
{
    DisplayState* kept = AddEntry("kept.pdf", 3);
    DisplayState* gone = AddEntry("gone.pdf", 2);
    // Favourites decide what command 482 does below, so one entry gets a favourite and the other
    // stays without.
    if (kept->Favorites == nullptr) kept->Favorites = new Vec<void*>();
    kept->Favorites->Append(NewFavorite(2, u"Chapter", u"2"));
    GiveThumbnail(gone, 212, 150, RGB(9, 9, 9));
    // Writes the thumbnail to the cache, so that the later removal has a file to delete.
    SaveThumbnail(gone);
    std::unique_ptr<WCHAR, decltype(&free)> goneThumb(GetThumbnailPath(gone->FilePath), &free);
    ASSERT_TRUE(fs::exists(U8(goneThumb.get())));
    // The path is kept as a copy because command 482 removes the entry, after which "gone" must
    // not be used.
    const std::string gonePath = U8(gone->FilePath);
    Dib dib(kDx, kDy);
    PaintInto(dib);
    // Gives a point 20 pixels in from the link's top left corner. Without such a link it gives one
    // outside the canvas, where no entry can be hit.
    auto centre = [this](const std::string& name) {
        const StaticLinkInfo* l = LinkTo(name);
        return l != nullptr ? POINT{l->rect.x + 20, l->rect.y + 20} : POINT{-100, -100};
    };

    // 481 pins, and the settings file says so; a second 481 unpins.
    QueueAutomationAnswer(AUTOMATION_MENU, {PressButton(481)});
    POINT p = centre("kept.pdf");
    // The menu is answered inside this call, so the answer has to be queued beforehand and the
    // result can be checked as soon as it returns. The point p stays good for the second call, as
    // nothing is painted in between.
    ShowStartPageContextMenu(m_win.get(), p.x, p.y);
    EXPECT_TRUE(kept->IsPinned);
    EXPECT_NE(std::string::npos, ReadFile(m_settings).find("IsPinned = true"));
    QueueAutomationAnswer(AUTOMATION_MENU, {PressButton(481)});
    ShowStartPageContextMenu(m_win.get(), p.x, p.y);
    EXPECT_FALSE(kept->IsPinned);
    EXPECT_EQ(std::string::npos, ReadFile(m_settings).find("IsPinned = true"));

    // 482 on an entry with favourites keeps it, hidden, with its favourites.
    QueueAutomationAnswer(AUTOMATION_MENU, {PressButton(482)});
    ShowStartPageContextMenu(m_win.get(), p.x, p.y);
    // Finding the same pointer shows that the entry itself was kept and not replaced by a new one.
    ASSERT_EQ(kept, FileHistory::Find(kept->FilePath));
    EXPECT_TRUE(kept->IsMissing);
    EXPECT_EQ(1u, kept->Favorites->Size());
    PaintInto(dib);
    EXPECT_EQ(nullptr, LinkTo("kept.pdf"));

    // 482 on one without removes it and its cached thumbnail.
    p = centre("gone.pdf");
    // The point was looked up after the last painting, since hiding "kept.pdf" changes which entry
    // stands in which cell.
    QueueAutomationAnswer(AUTOMATION_MENU, {PressButton(482)});
    ShowStartPageContextMenu(m_win.get(), p.x, p.y);
    EXPECT_EQ(nullptr, FileHistory::Find(W(gonePath).c_str()));
    EXPECT_FALSE(fs::exists(U8(goneThumb.get())));

    // A command link opens no menu.
    PaintInto(dib);
    ClearAutomationLog();
    const StaticLinkInfo* open = LinkTo("<File,Open>");
    ASSERT_NE(nullptr, open);
    QueueAutomationAnswer(AUTOMATION_MENU, {CloseDialog()});
    ShowStartPageContextMenu(m_win.get(), open->rect.x + 12, open->rect.y + 12);
    // The answer still being queued and the log being empty both show that no menu opened.
    // TearDown clears the unused answer.
    EXPECT_EQ(1u, GetQueuedAutomationAnswerCount());
    EXPECT_TRUE(GetAutomationLog().empty());
}

TEST_F(StartPageTest, GlobalPrefsTakeTheirThumbnailsAlong)
{
    // Under the leak checker: the thumbnails' bitmaps and holders go with the record.
    GiveThumbnail(AddEntry("a.pdf", 1), 212, 150, RGB(1, 1, 1));
    GiveThumbnail(AddEntry("b.pdf", 1), 212, 100, RGB(1, 1, 1));
    // Nothing is checked about the thumbnails here directly: a bitmap or holder that is not freed
    // shows as a leak when the process ends.
    DeleteGlobalPrefs();
    EXPECT_EQ(nullptr, gGlobalPrefs);
    // Later code, TearDown included, gets a preferences record again.
    CreateGlobalPrefs();
}

TEST(AboutTextTest, TitleDashesAndAlignedRows)
{
    const std::u16string text = GetAboutText();
    std::vector<std::string> lines;
    std::string all = Utf16ToUtf8String(text);
    // Cuts the text at each CR LF. A remainder without one fails the test, so the last line has to
    // be ended as well.
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find("\r\n", at);
        ASSERT_NE(std::string::npos, end) << "every line ends in CR LF";
        lines.push_back(all.substr(at, end - at));
        at = end + 2;
    }
    // The title, the line of dashes and six links.
    ASSERT_EQ(8u, lines.size());
    EXPECT_EQ("PalisorPDF v3.2.1.0", lines[0]);
    EXPECT_EQ(std::string(lines[0].size(), '-'), lines[1]);
    // "translations" is the longest left text (12): every name ends in column 12.
    const char* names[] = {"website",     "manual",       "forums",
                           "programming", "translations", "licenses"};
    // Names and gAboutLayoutInfo go in the same order. The padding is 12 minus the name's length:
    // "website" with 7 letters gets 5 blanks, "translations" none.
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(names[i]);
        const std::string& line = lines[2 + i];
        EXPECT_EQ(std::string(12 - strlen(names[i]), ' ') + names[i] + ": " +
                      U8(gAboutLayoutInfo[i].url),
                  line);
        EXPECT_EQ(0u, line.find(std::string(12 - strlen(names[i]), ' ')));
    }
}

// The clipboard's text, as a paste would read it.
std::u16string ClipboardText()
{
    std::u16string clip;
    if (OpenClipboard(nullptr)) {
        // The handle stays the clipboard's property: the text is copied while it is locked, and
        // the handle is unlocked but not freed. If the clipboard cannot be opened or holds no
        // text, the result stays empty.
        HANDLE h = GetClipboardData(CF_UNICODETEXT);
        if (h != nullptr) {
            clip = static_cast<const WCHAR*>(GlobalLock(h));
            GlobalUnlock(h);
        }
        CloseClipboard();
    }
    return clip;
}

TEST(AboutTextTest, CopyCommandsFillTheClipboard)
{
    // Command 416 of the About window copies the about text.
    ShowAboutWindow();
    ASSERT_NE(nullptr, gHwndAbout);
    // Known text goes in first, so finding the about text afterwards proves that the command put
    // it there.
    ASSERT_TRUE(CopyTextToClipboard(u"before"));
    SendMessageW(gHwndAbout, WM_COMMAND, 416, 0);
    EXPECT_EQ(GetAboutText(), ClipboardText());
    // Escape closes it and it is forgotten; another command changes nothing.
    SendMessageW(gHwndAbout, WM_CHAR, VK_ESCAPE, 0);
    EXPECT_EQ(nullptr, gHwndAbout);

    // The properties window's rows, one "name value" line each.
    HWND frame = CreateWindowExW(0, u"Static", u"frame", WS_OVERLAPPEDWINDOW, 0, 0, 300, 300,
                                 nullptr, nullptr, nullptr, nullptr);
    // The layout and its duplicated values are handed over to the window and not freed here. The
    // layout is not touched again once its window is destroyed.
    auto* layout = new PropertiesLayout();
    layout->AddProperty(u"File:", str::Dup(u"/tmp/a b.pdf"));
    layout->AddProperty(u"Pages:", str::Dup(u"3"));
    ASSERT_TRUE(CreatePropertiesWindow(frame, layout));
    SendMessageW(layout->hwnd, WM_COMMAND, 416, 0);
    EXPECT_EQ(u"File: /tmp/a b.pdf\r\nPages: 3\r\n", ClipboardText());
    DestroyWindow(layout->hwnd);
    DestroyWindow(frame);
}

TEST(ShellIconTest, SmallSystemListAndGenericIconHeadless)
{
    SHFILEINFOW sfi{};
    // A start value other than the expected 0 shows that the call really sets the index.
    sfi.iIcon = -1;
    // SHGFI_USEFILEATTRIBUTES makes the call go by the name alone, so the file need not exist.
    // With SHGFI_SYSICONINDEX the return value is the image list's handle.
    const auto list = reinterpret_cast<HIMAGELIST>(
        SHGetFileInfoW(u"/nowhere/report.pdf", 0, &sfi, sizeof sfi,
                       SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES));
    ASSERT_NE(nullptr, list);
    int cx = 0, cy = 0;
    ASSERT_TRUE(ImageList_GetIconSize(list, &cx, &cy));
    EXPECT_EQ(16, cx);
    EXPECT_EQ(16, cy);
    EXPECT_EQ(0, sfi.iIcon);
    // The same list for every file; the generic icon is drawn (white paper, grey outline).
    SHFILEINFOW other{};
    EXPECT_EQ(reinterpret_cast<DWORD_PTR>(list),
              SHGetFileInfoW(u"notes.txt", 0, &other, sizeof other,
                             SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES));
    Dib dib(16, 16);
    // Blue occurs nowhere in the icon, so it shows which pixels the drawing left alone: 6, 5 lies
    // on the paper and 0, 8 outside the outline.
    dib.Fill({0, 0, 16, 16}, RGB(0, 0, 255));
    ASSERT_TRUE(ImageList_Draw(list, sfi.iIcon, dib.dc, 0, 0, ILD_TRANSPARENT));
    EXPECT_EQ(RGB(255, 255, 255), dib.At(6, 5));
    EXPECT_EQ(RGB(0, 0, 255), dib.At(0, 8));
    // A large list is another; unknown flags fail.
    SHFILEINFOW large{};
    const auto big = reinterpret_cast<HIMAGELIST>(SHGetFileInfoW(
        u"a.pdf", 0, &large, sizeof large, SHGFI_SYSICONINDEX | SHGFI_USEFILEATTRIBUTES));
    ASSERT_TRUE(ImageList_GetIconSize(big, &cx, &cy));
    EXPECT_EQ(32, cx);
    EXPECT_EQ(0u, SHGetFileInfoW(u"a.pdf", 0, &large, sizeof large, 0x100));
}

// --- Update check ---

// python3 -m http.server on a free port of 127.0.0.1, serving a folder; its log in a file.
class WebServer {
public:
    // Starts the server in a child process and returns when it answers. After 600 rounds of 50 ms,
    // at least 30 seconds, it gives up and stops the child, and Running() is then false. A failed
    // fork leaves m_pid at -1, which skips the waiting.
    explicit WebServer(const std::string& dir) : m_log(dir + "/server.log")
    {
        // Port 0: the system picks a free one, which the server's first line names.
        m_pid = fork();
        if (m_pid == 0) {
            // Both streams append to one file, because the port is announced on standard output
            // while the requests are logged on standard error. Appending keeps one stream from
            // overwriting the other, and "-u" makes each line appear at once.
            FILE* log = freopen(m_log.c_str(), "a", stdout);
            log = freopen(m_log.c_str(), "a", stderr);
            (void)log;
            execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                   "--directory", dir.c_str(), nullptr);
            // Reached only if the program could not be started. _exit ends the child without
            // running the exit handlers it inherited from the test process.
            _exit(127);
        }
        bool up = false;
        for (int i = 0; i < 600 && m_pid > 0 && !up; i++) {
            std::this_thread::sleep_for(50ms);
            const std::string log = ReadFile(m_log);
            const size_t at = log.find(" port ");
            // " port " is 6 characters long, so the number starts at at + 6, and atoi stops at the
            // blank behind it. The log is read anew in each round, so a line caught half written
            // is corrected in the next.
            if (at != std::string::npos) m_port = std::atoi(log.c_str() + at + 6);
            Vec<char> out;
            // A known port is not enough; the server counts as up once a request to it succeeds.
            // This request for "/" does not enter the counts for "/latest.txt".
            up = m_port > 0 && HttpGet(W(Url("/")).c_str(), &out) == 0;
        }
        if (!up) Stop();
    }
    ~WebServer() { Stop(); }
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // The requests for the path so far.
    int Requests(const std::string& path) const
    {
        const std::string log = ReadFile(m_log);
        int n = 0;
        for (size_t at = 0; (at = log.find("\"GET " + path, at)) != std::string::npos; at++)
            n++;
        return n;
    }
    bool Running() const { return m_pid > 0; }

private:
    void Stop()
    {
        // waitpid collects the child so that no zombie remains. Setting m_pid to -1 makes a second
        // call harmless, as happens when the destructor runs after a failed start.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }
    std::string m_log;
    int m_port = 0;
    pid_t m_pid = -1;
};

// Points the update check at a local server by a registry value and replaces the opening of the
// download page by a recorder. A test publishes a version, queues an answer for the dialog and
// runs CheckAndWait; an answer that is still queued afterwards means that the dialog did not
// appear.
class UpdateCheckTest : public StartPageTest {
protected:
    void SetUp() override
    {
        StartPageTest::SetUp();
        m_server = std::make_unique<WebServer>(m_dir.Path());
        ASSERT_TRUE(m_server->Running());
        // The address can be set only once the server runs, since its port is not known earlier.
        SetUrl(m_server->Url("/latest.txt"));
        gOpenDownloadPage = [](const WCHAR* url) {
            s_opened = U8(url);
            return true;
        };
        // The recorded address is static and would otherwise carry over from the test before.
        s_opened.clear();
    }
    void TearDown() override
    {
        // The registry value outlives the process's objects, so it has to be removed here;
        // otherwise later checks would turn to a server that is gone.
        SetUrl("");
        gOpenDownloadPage = LaunchBrowser;
        m_server.reset();
        StartPageTest::TearDown();
    }
    // Writes the address to the current user's registry, creating the key if needed. An empty
    // address deletes the value instead.
    static void SetUrl(const std::string& url)
    {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kUpdateCheckRegKey, 0, nullptr,
                                                 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
        if (url.empty()) {
            RegDeleteValueW(key, kUpdateCheckUrlValue);
        } else {
            const std::u16string w = W(url);
            // The size is in bytes and includes the terminating zero: an address of 10 characters
            // takes (10 + 1) * 2 = 22.
            RegSetValueExW(key, kUpdateCheckUrlValue, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(w.c_str()),
                           static_cast<DWORD>((w.size() + 1) * 2));
        }
        RegCloseKey(key);
    }
    void Publish(const std::string& version)
    {
        // Opening the stream empties the file, and the server reads it for each request, so the
        // next check sees the new version.
        std::ofstream(m_dir.Path() + "/latest.txt") << version << "\n";
    }
    // The threads of this process.
    static size_t ThreadCount()
    {
        // The folder has one entry per thread. On an error the loop ends and the count so far is
        // returned.
        std::error_code ec;
        size_t n = 0;
        for (auto it = fs::directory_iterator("/proc/self/task", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }
    // Starts a check and runs the window thread until the server saw it and the answer came:
    // the request's thread hands the answer to the window thread's queue before it ends, so
    // once it has ended, draining the queue runs what the answer brings (a fixed time for that
    // was too short on a loaded machine).
    void CheckAndWait()
    {
        // Both values are taken before the check starts: the log keeps the requests of earlier
        // checks, and the new thread must not be part of the count it is compared with.
        const int before = m_server->Requests("/latest.txt?v=3.2.1.0");
        const size_t threads = ThreadCount();
        ASSERT_TRUE(CheckForUpdateAsync(m_win.get()));
        const auto end = std::chrono::steady_clock::now() + 120s;
        // Both conditions are needed. The thread count alone could still be the old one before the
        // request has begun, and the log line alone appears before the answer has reached the
        // window thread.
        while ((m_server->Requests("/latest.txt?v=3.2.1.0") == before || ThreadCount() > threads) &&
               std::chrono::steady_clock::now() < end)
            Pump(20ms);
        // Exactly one more request: none at all, or a repeated one, fails.
        EXPECT_EQ(before + 1, m_server->Requests("/latest.txt?v=3.2.1.0"));
        EXPECT_LE(ThreadCount(), threads) << "the check's request did not end";
        Pump(20ms);
    }
    std::unique_ptr<WebServer> m_server;
    static std::string s_opened;
};
std::string UpdateCheckTest::s_opened;

TEST_F(UpdateCheckTest, OnlyANewerVersionAsks)
{
    for (const char* same : {"3.2.1.0", "3.2", "3.1.9.9", "garbage", ""}) {
        SCOPED_TRACE(same);
        Publish(same);
        ClearAutomationLog();
        QueueAutomationAnswer(IDD_DIALOG_NEW_VERSION, {PressButton(IDCANCEL)});
        CheckAndWait();
        EXPECT_EQ(1u, GetQueuedAutomationAnswerCount()) << "dialog 135 was not shown";
        // The unused answer has to go, or the next round would count two.
        ClearAutomationAnswers();
    }
    // The time is noted although none of the answers led to a question.
    EXPECT_NE(0u, gGlobalPrefs->TimeOfLastUpdateCheck.dwHighDateTime);

    // A newer one asks; "Download" opens the download page.
    Publish("3.2.1.1");
    QueueAutomationAnswer(IDD_DIALOG_NEW_VERSION, {PressButton(IDOK)});
    CheckAndWait();
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
    EXPECT_EQ(U8(kDownloadPageUrl), s_opened);
    EXPECT_EQ(nullptr, gGlobalPrefs->VersionToSkip);
}

TEST_F(UpdateCheckTest, SkippedVersionAsksNoMore)
{
    Publish("3.2.1.1");
    QueueAutomationAnswer(IDD_DIALOG_NEW_VERSION,
                          {PressButton(IDC_SKIP_THIS_VERSION), PressButton(IDCANCEL)});
    CheckAndWait();
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
    // The version is remembered although the dialog was then left by Cancel.
    EXPECT_EQ("3.2.1.1", U8(gGlobalPrefs->VersionToSkip));
    EXPECT_NE(std::string::npos, ReadFile(m_settings).find("VersionToSkip = 3.2.1.1"));
    EXPECT_TRUE(s_opened.empty());

    // The same version is still published, so the check makes its request but leaves this answer
    // unused.
    QueueAutomationAnswer(IDD_DIALOG_NEW_VERSION, {PressButton(IDCANCEL)});
    CheckAndWait();
    EXPECT_EQ(1u, GetQueuedAutomationAnswerCount());
    ClearAutomationAnswers();
    // A still newer one asks again.
    Publish("3.3");
    QueueAutomationAnswer(IDD_DIALOG_NEW_VERSION, {PressButton(IDCANCEL)});
    CheckAndWait();
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
}

TEST_F(UpdateCheckTest, NoRequestInPluginModeOrWithoutInternetAccess)
{
    Publish("9.9");
    // The published version is newer, so a check that did run would have something to report. The
    // requests are counted beforehand to show that none is added.
    const int before = m_server->Requests("/latest.txt");
    gPluginMode = true;
    EXPECT_FALSE(CheckForUpdateAsync(m_win.get()));
    gPluginMode = false;
    gPolicyRestrictions = Perm_All & ~Perm_InternetAccess;
    EXPECT_FALSE(CheckForUpdateAsync(m_win.get()));
    // The frame's command 554 goes the same way.
    EXPECT_EQ(0u, gGlobalPrefs->TimeOfLastUpdateCheck.dwHighDateTime);
    // Half a second gives a request that had started after all the time to appear in the log.
    Pump(500ms);
    EXPECT_EQ(before, m_server->Requests("/latest.txt"));
}

TEST(UpdateCheckParseTest, VersionTextAndAddress)
{
    struct Case {
        const char* text;
        const char* version;
    };
    // Blanks in front are skipped and the version ends at the first white space, so notes may
    // follow it. Any other character, a leading dot or the 34 characters of the last row make the
    // whole result empty rather than a shortened version.
    const Case cases[] = {
        {"3.2.1.1\n", "3.2.1.1"},
        {"  3.3 \r\nnotes", "3.3"},
        {"3.2", "3.2"},
        {"3.2;rm -rf /", ""},
        {"v3.3", ""},
        {".3", ""},
        {"", ""},
        {"1234567890.1234567890.1234567890.1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.version, ParseLatestVersion(c.text, strlen(c.text)));
    }
    // This holds only while the registry has no address of its own, which is why UpdateCheckTest
    // removes its value in TearDown.
    EXPECT_EQ(U8(kUpdateInfoUrl), Utf16ToUtf8String(GetUpdateCheckUrl()));
}

} // namespace
