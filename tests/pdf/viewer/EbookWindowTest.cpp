// The e-book controller and window headless: the two-page layout, the font size and cover
// arithmetic, books of generated pages formatted on their thread and turned by keys, commands and
// the wheel, stale and orphaned formatting tasks, windows closed while their book is formatted,
// the books the e-book tests write opened through LoadDocument, and their thumbnails.
#include "pdf/viewer/EbookWindow.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/AppTools.h"
#include "pdf/base/FileHistory.h"
#include "pdf/base/PropertiesWindow.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "pdf/ebook/EbookFormatter.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/RenderedBitmap.h"
#include "pdf/signing/ViewerDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasPaint.h"
#include "pdf/viewer/ChmThumbnail.h"
#include "pdf/viewer/Commands.h"
#include "pdf/viewer/UpdateCheck.h"
#include "pdf/viewer/ViewerWindows.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/core/StringConv.h"
#include "platform/registry/Registry.h"
#include "platform/ui/Automation.h"
#include "platform/ui/CommDlg.h"
#include "tests/pdf/viewer/Dib.h"
#include "tests/pdf/viewer/OwnSettings.h"
#include "tests/support/FileContents.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

void Pump()
{
    MSG msg{};
    for (int i = 0; i < 1000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); i++) {
        if (msg.message == WM_QUIT) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    uitask::DrainQueue();
}

std::u16string BookFixture(const std::string& name)
{
    const char* bin = std::getenv("ZELVANE_BINARY_DIR");
    fs::path p = fs::path(bin != nullptr ? bin : ".") / "tests/pdf/ebook/fixtures" / name;
    return Utf8ToUtf16String(p.string());
}

// An HTML book of n pages, "Page 1" to "Page n", each ended by a page break.
void MakeBook(DocRef& doc, int pages)
{
    std::string html;
    for (int i = 1; i <= pages; i++) {
        if (i > 1) html += "<mbp:pagebreak/>";
        html += "<p>Page " + std::to_string(i) + "</p>";
    }
    auto* text = new HtmlTextDoc{static_cast<char*>(std::malloc(html.size() + 1)), html.size()};
    std::memcpy(text->html, html.c_str(), html.size() + 1);
    doc.kind = DocRef::Kind_HtmlText;
    doc.doc = text;
}

std::string Status(EbookWindow* win)
{
    return Utf16ToUtf8String(win->ebookController->StatusText());
}

class EbookWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        RegisterViewerWindowClasses(nullptr);
        uitask::Initialize();
        mui::Initialize();
    }
    static void TearDownTestSuite() { mui::Destroy(); }

    void SetUp() override
    {
        gPluginMode = false;
        gPolicyRestrictions = Perm_All;
        CreateGlobalPrefs();
        setenv("XDG_DATA_HOME", (m_dir.Path() + "/data").c_str(), 1);
        WCHAR* settings = GetAppDataPath(kSettingsFileName);
        m_settings = Utf16ToUtf8String(settings);
        std::free(settings);
    }

    void TearDown() override
    {
        while (!EbookWindowList().IsEmpty())
            DeleteEbookWindow(EbookWindowList().Last(), true);
        CloseViewerWindows();
        DeleteGlobalPrefs();
        fs::remove(m_settings);
    }

    static void CloseViewerWindows()
    {
        while (!WindowList().IsEmpty()) {
            WindowInfo* win = WindowList().Last();
            HWND frame = win->hwndFrame;
            DestroyWindowInfo(win);
            DestroyWindow(frame);
        }
        Pump();
    }

    // A window with a book of generated pages, as the loading thread's task opens it.
    static EbookWindow* OpenBook(int pages)
    {
        DocRef doc;
        MakeBook(doc, pages);
        OpenEbookInWindow(doc, LoadingWindowRef{});
        doc.doc = nullptr; // handed over
        doc.kind = DocRef::Kind_None;
        return EbookWindowList().IsEmpty() ? nullptr : EbookWindowList().Last();
    }

    // Runs the window thread until the window's book is formatted (at most 60 s).
    static bool WaitFormatted(EbookWindow* win, std::vector<std::string>* statuses = nullptr)
    {
        for (int i = 0; i < 6000; i++) {
            Pump();
            if (statuses != nullptr && (statuses->empty() || statuses->back() != Status(win)))
                statuses->push_back(Status(win));
            if (!win->ebookController->IsFormatting()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // A command; a change between one and two pages is laid out again at once (as the relayout
    // timer would) and formatted before the test goes on.
    static void Command(EbookWindow* win, int cmd)
    {
        SendMessageW(win->hwndFrame, WM_COMMAND, static_cast<WPARAM>(cmd), 0);
        if (cmd != 406 && cmd != 407) return;
        win->hwndWrapper->LayoutToClient();
        SendMessageW(win->hwndFrame, WM_TIMER, kEbookRelayoutTimer, 0);
        ASSERT_TRUE(WaitFormatted(win));
    }

    static void Key(EbookWindow* win, WPARAM vk)
    {
        SendMessageW(win->hwndFrame, WM_KEYDOWN, vk, 0);
    }

    // A window with one of the e-book tests' books, as the loading thread's task opens it.
    static EbookWindow* OpenFixture(const char* name)
    {
        DocRef doc;
        doc.LoadFromFile(BookFixture(name).c_str());
        if (doc.doc == nullptr) return nullptr;
        OpenEbookInWindow(doc, LoadingWindowRef{});
        doc.doc = nullptr;
        doc.kind = DocRef::Kind_None;
        return EbookWindowList().Last();
    }

    // Runs the window thread until n e-book windows are open and their books formatted.
    static bool WaitForBooks(size_t n)
    {
        for (int i = 0; i < 3000; i++) {
            Pump();
            bool done = EbookWindowList().Size() == n;
            for (EbookWindow* w : EbookWindowList())
                done = done && !w->ebookController->IsFormatting();
            if (done) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static std::string Title(HWND hwnd)
    {
        WCHAR title[256] = {};
        GetWindowTextW(hwnd, title, 256);
        return Utf16ToUtf8String(title);
    }

    // A program in the test's folder "bin" that writes its arguments, one a line, into the file
    // "<name>.out" of the test's folder, or "<name>-<first argument>.out" when tagged.
    std::string RecordingProgram(const std::string& name, bool tagged = false)
    {
        const std::string bin = m_dir.Path() + "/bin";
        fs::create_directories(bin);
        const std::string prog = bin + "/" + name;
        std::ofstream(prog) << "#!/bin/sh\nout='" << m_dir.Path() << "/" << name << "'"
                            << (tagged ? "-\"$1\"" : "") << ".out\n"
                            << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\""
                            << " && mv \"$out.tmp\" \"$out\"\n";
        chmod(prog.c_str(), 0755);
        return prog;
    }

    // What a recording program wrote into that file (waiting up to 10 s for it), which goes.
    std::string Recorded(const std::string& file)
    {
        const std::string out = m_dir.Path() + "/" + file + ".out";
        for (int i = 0; i < 100 && !fs::exists(out); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        fs::remove(out);
        return text.str();
    }

    TempDir m_dir;
    OwnSettings m_ownSettings;
    std::string m_settings;
};

} // namespace

// 300 pixels with a gap of 12: 138 each at x and x + 150. 200 pixels: the gap goes for good and
// each page gets 44 at x and x + 44. A hidden second page leaves the first the whole width.
TEST(PagesLayoutTest, ArrangeSharesTheWidth)
{
    mui::Initialize();
    {
        PageControl page1, page2;
        PagesLayout layout(&page1, &page2, 12);
        const struct {
            int width;
            int x1, dx1, x2, dx2, spaceAfter;
        } cases[] = {
            {300, 10, 138, 160, 138, 12},
            {200, 10, 44, 54, 44, 0},
            {300, 10, 150, 160, 150, 0}, // the gap stays gone
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.width);
            layout.Arrange(mui::Rect(10, 5, c.width, 400));
            EXPECT_EQ(c.x1, page1.pos.X);
            EXPECT_EQ(c.dx1, page1.pos.Width);
            EXPECT_EQ(c.x2, page2.pos.X);
            EXPECT_EQ(c.dx2, page2.pos.Width);
            EXPECT_EQ(400, page2.pos.Height);
            EXPECT_EQ(c.spaceAfter, layout.GetSpaceDx());
        }
        page2.Hide();
        layout.Arrange(mui::Rect(0, 0, 500, 300));
        EXPECT_EQ(500, page1.pos.Width);
    }
    mui::Destroy();
}

// The layout budget: 128 MiB at least, else 256 bytes of layout per byte of the file (a 20 MB
// book may need 5 GB of layout, a 2 KB book that unpacks to 200 MB of text only 128 MiB).
TEST(EbookArithmeticTest, LayoutBudgetFollowsTheFile)
{
    const struct {
        uint64_t fileBytes;
        size_t budget;
    } cases[] = {
        {0, size_t{128} << 20},
        {2048, size_t{128} << 20},
        {size_t{512} << 10, size_t{128} << 20},
        {(size_t{512} << 10) + 1, (size_t{128} << 20) + 256},
        {20'000'000, size_t{5'120'000'000}},
        {UINT64_MAX, SIZE_MAX / 256 * 256},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.budget, EbookLayoutBudget(c.fileBytes)) << c.fileBytes;
}

TEST(EbookArithmeticTest, FontSizeAndCoverSource)
{
    const struct {
        float setting, used;
    } sizes[] = {{40.f, 12.5f}, {6.9f, 12.5f}, {7.f, 7.f}, {32.f, 32.f}, {14.f, 14.f}};
    for (const auto& s : sizes)
        EXPECT_EQ(s.used, EbookFontSize(s.setting)) << s.setting;
    // Wider than 212: the part of the image that keeps its proportions; else 150 rows.
    EXPECT_EQ(300, EbookCoverSourceHeight(424, 600));
    EXPECT_EQ(106, EbookCoverSourceHeight(424, 212));
    EXPECT_EQ(150, EbookCoverSourceHeight(100, 600));
    EXPECT_EQ(150, EbookCoverSourceHeight(212, 40));
}

// Keys, commands and the wheel as a table over a book of 20 pages, single and then two-up.
TEST_F(EbookWindowTest, KeysCommandsAndWheelTurnPages)
{
    EbookWindow* win = OpenBook(20);
    ASSERT_NE(nullptr, win);
    ASSERT_TRUE(WaitFormatted(win));
    EbookController* c = win->ebookController;
    ASSERT_EQ(20, c->GetMaxPageCount());
    EXPECT_EQ("Page: 1 / 20", Status(win));
    EXPECT_FALSE(c->IsDoublePage());

    enum Kind { K, Cmd, Wheel };
    const struct {
        Kind kind;
        int value;
        int page;
    } steps[] = {
        {K, VK_RIGHT, 2},
        {K, VK_NEXT, 3},
        {K, 'N', 4},
        {K, VK_DOWN, 5},
        {K, VK_LEFT, 4},
        {K, VK_PRIOR, 3},
        {K, VK_UP, 2},
        {K, 'P', 1},
        {K, VK_BACK, 1},
        {K, VK_END, 20},
        {K, VK_RIGHT, 20},
        {K, VK_HOME, 1},
        {K, VK_SPACE, 2},
        {K, VK_RETURN, 3},
        {Wheel, -120, 4},
        {Wheel, 120, 3},
        {Cmd, 430, 4},
        {Cmd, 431, 3},
        {Cmd, 433, 20},
        {Cmd, 432, 1},
        {K, VK_RIGHT, 2},
        {K, VK_RIGHT, 3},
        // Two pages: steps of two, the last screen shows 19 and 20.
        {Cmd, 407, 3},
        {K, VK_RIGHT, 5},
        {K, VK_SPACE, 7},
        {Wheel, -120, 9},
        {Wheel, 120, 7},
        {K, VK_LEFT, 5},
        {K, VK_END, 19},
        {K, 'N', 19},
        {K, VK_HOME, 1},
        {Cmd, 406, 1},
        {K, VK_RIGHT, 2},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << s.kind << " " << s.value);
        if (s.kind == K)
            Key(win, static_cast<WPARAM>(s.value));
        else if (s.kind == Cmd)
            Command(win, s.value);
        else
            SendMessageW(win->hwndFrame, WM_MOUSEWHEEL,
                         static_cast<WPARAM>(static_cast<uint32_t>(s.value) << 16), 0);
        Pump();
        ASSERT_EQ(s.page, c->CurrentPageNo());
        const bool two = c->IsDoublePage();
        PagesLayout* pl = win->ebookControls->pagesLayout;
        EXPECT_NE(nullptr, pl->GetPage1()->GetPage());
        EXPECT_EQ(two, pl->GetPage2()->GetPage() != nullptr);
        EXPECT_EQ("Page: " + std::to_string(s.page) + " / 20", Status(win));
    }
    // Go to page: 10 of 10 two-up shows 9 and 10; 0 shows 1; the dialog's answer is taken.
    Command(win, 407);
    c->GoToPage(20);
    EXPECT_EQ(19, c->CurrentPageNo());
    c->GoToPage(0);
    EXPECT_EQ(1, c->CurrentPageNo());
    static std::u16string asked;
    gEbookAskPage = [](HWND, const WCHAR* current, int count) -> WCHAR* {
        asked = std::u16string(current) + u"/" + Utf8ToUtf16String(std::to_string(count));
        return str::Dup(u"12");
    };
    Key(win, 'G');
    gEbookAskPage = [](HWND, const WCHAR*, int) -> WCHAR* { return str::Dup(u"0"); };
    Key(win, 'G'); // not a positive number: nothing
    gEbookAskPage = [](HWND, const WCHAR*, int) -> WCHAR* { return nullptr; };
    EXPECT_EQ(u"1/20", asked);
    EXPECT_EQ(12, c->CurrentPageNo());

    // The progress bar: page int(count * x / width) + 1.
    mui::ScrollBar* bar = win->ebookControls->progress;
    ASSERT_GT(bar->pos.Width, 0);
    const int w = bar->pos.Width;
    Command(win, 406);
    for (int x : {0, w / 3, w / 2, w - 1}) {
        c->ClickedProgress(bar, x, 0);
        EXPECT_EQ(static_cast<int>(20.f * x / w) + 1, c->CurrentPageNo()) << x;
    }
}

// A long book: the status counts the pages as they come, then names the page; a task of a pass
// that is no longer the current one changes nothing (its pages go with it).
TEST_F(EbookWindowTest, LongBookStatusAndStaleTasks)
{
    EbookWindow* win = OpenBook(600);
    ASSERT_NE(nullptr, win);
    std::vector<std::string> statuses{Status(win)};
    ASSERT_TRUE(WaitFormatted(win, &statuses));
    EXPECT_EQ("Formatting the book... 0 pages", statuses.front());
    int last = -1;
    for (size_t i = 0; i + 1 < statuses.size(); i++) {
        int n = -1;
        ASSERT_EQ(1, std::sscanf(statuses[i].c_str(), "Formatting the book... %d pages", &n))
            << statuses[i];
        EXPECT_GE(n, last);
        last = n;
    }
    EXPECT_EQ("Page: 1 / 600", statuses.back());
    EbookController* c = win->ebookController;

    LayoutPage* stray[] = {new LayoutPage()};
    auto* stale = new EbookFormattingTask(stray, 1, true, c, 1);
    stale->Execute();
    delete stale;
    EXPECT_EQ(600, c->GetMaxPageCount());
    EXPECT_FALSE(c->IsFormatting());

    // A task for a controller no window holds is dropped too.
    LayoutPage* orphan[] = {new LayoutPage()};
    uitask::Post(
        new EbookFormattingTask(orphan, 1, true, reinterpret_cast<EbookController*>(&stray), 1));
    Pump();
}

// After a resize the shown page stays until the page holding its position is formatted again.
TEST_F(EbookWindowTest, ResizeKeepsThePage)
{
    EbookWindow* win = OpenBook(600);
    ASSERT_NE(nullptr, win);
    ASSERT_TRUE(WaitFormatted(win));
    EbookController* c = win->ebookController;
    c->GoToPage(300);
    const int kept = c->CurrentReparseIdx();
    LayoutPage* shown = win->ebookControls->pagesLayout->GetPage1()->GetPage();

    RECT rc{};
    GetWindowRect(win->hwndFrame, &rc);
    SetWindowPos(win->hwndFrame, nullptr, 0, 0, rc.right - rc.left - 100, rc.bottom - rc.top - 80,
                 SWP_NOMOVE | SWP_NOZORDER);
    win->hwndWrapper->LayoutToClient();
    SendMessageW(win->hwndFrame, WM_TIMER, kEbookRelayoutTimer, 0);
    ASSERT_TRUE(c->IsFormatting());
    EXPECT_EQ(300, c->CurrentPageNo());
    EXPECT_EQ(shown, win->ebookControls->pagesLayout->GetPage1()->GetPage());
    ASSERT_TRUE(WaitFormatted(win));
    EXPECT_EQ(kept, c->CurrentReparseIdx());
    EXPECT_EQ(300, c->CurrentPageNo());
    EXPECT_EQ("Page: 300 / 600", Status(win));
}

// Windows closed while their book is still formatted: the thread is stopped, tasks it left in the
// queue find no window and change nothing (run under the sanitizers, repeated).
TEST_F(EbookWindowTest, ClosedWhileFormatting)
{
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE(round);
        EbookWindow* win = OpenBook(2000);
        ASSERT_NE(nullptr, win);
        ASSERT_TRUE(win->ebookController->IsFormatting());
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 * 5));
        if (round % 3 == 0) Pump();
        if (round % 2 == 0)
            DestroyWindow(win->hwndFrame);
        else
            Key(win, 'Q');
        EXPECT_TRUE(EbookWindowList().IsEmpty());
        Pump();
    }
}

// The books the e-book tests write, opened as a user opens them: a placeholder viewer window
// while the thread reads the book, then a window of their own with their name in the title.
TEST_F(EbookWindowTest, BooksOpenThroughLoadDocument)
{
    gGlobalPrefs->RememberOpenedFiles = true;
    gGlobalPrefs->ShowStartPage = true;
    // The start page's store, recorded: the size of each book's picture.
    static std::vector<std::pair<int, int>> thumbs;
    thumbs.clear();
    gSetFileThumbnail = [](const WCHAR*, RenderedBitmap* bmp) {
        BITMAP bm{};
        GetObjectW(bmp->GetBitmap(), sizeof bm, &bm);
        thumbs.emplace_back(bm.bmWidth, bm.bmHeight);
        delete bmp;
    };
    for (const char* name : {"book.epub", "book.fb2", "book.mobi"}) {
        SCOPED_TRACE(name);
        const std::u16string path = BookFixture(name);
        const size_t before = EbookWindowList().Size();
        LoadArgs args(path.c_str());
        WindowInfo* placeholder = LoadDocument(args);
        ASSERT_NE(nullptr, placeholder);
        for (int i = 0; i < 1000 && EbookWindowList().Size() == before; i++) {
            Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(before + 1, EbookWindowList().Size());
        EbookWindow* win = EbookWindowList().Last();
        EXPECT_TRUE(WindowList().IsEmpty()); // the placeholder went
        WCHAR title[256] = {};
        GetWindowTextW(win->hwndFrame, title, 256);
        EXPECT_EQ(std::string(name) + " - PalisorPDF", Utf16ToUtf8String(title));
        ASSERT_TRUE(WaitFormatted(win));
        EXPECT_GE(win->ebookController->GetMaxPageCount(), 1);
        // The start page's picture: the FB2 and MOBI covers, the EPUB's first page.
        ASSERT_NE(nullptr, FileHistory::Find(path.c_str()));
        ASSERT_EQ(before + 1, thumbs.size());
        EXPECT_EQ(std::make_pair(212, 150), thumbs.back());
    }
    gSetFileThumbnail = nullptr;
    // Closed and opened again, a book starts where it was left, in the view it had.
    gGlobalPrefs->RememberStatePerDocument = true;
    EbookWindow* fb2 = EbookWindowList().At(1);
    Command(fb2, 407);
    const int idx = fb2->ebookController->CurrentReparseIdx();
    DisplayState* ds = UpdateEbookDisplayState(fb2);
    ASSERT_NE(nullptr, ds);
    EXPECT_EQ(idx, ds->ReparseIdx);
    EXPECT_EQ(u"facing", std::u16string(ds->DisplayMode));
    ds->UseDefaultState = false;
    DeleteEbookWindow(fb2, true);
    DocRef again;
    again.LoadFromFile(BookFixture("book.fb2").c_str());
    OpenEbookInWindow(again, LoadingWindowRef{});
    again.doc = nullptr;
    again.kind = DocRef::Kind_None;
    EbookWindow* reopened = EbookWindowList().Last();
    EXPECT_TRUE(reopened->ebookController->IsDoublePage());
    EXPECT_EQ(idx, reopened->ebookController->CurrentReparseIdx());
}

// A page as what it shows: its texts with their places, its pictures and rules.
std::string PageDump(const LayoutPage* page)
{
    if (page == nullptr) return "(none)";
    std::ostringstream out;
    out << page->reparseIdx << ":";
    for (const LayoutInstruction& i : page->instructions) {
        if (i.type == InstrType::String || i.type == InstrType::RtlString)
            out << " " << std::string(i.str, i.len);
        else if (i.type == InstrType::Image)
            out << " [image " << static_cast<const void*>(i.str) << "]";
        else if (i.type == InstrType::Line)
            out << " ---";
        else if (i.type == InstrType::SetFont && i.font != nullptr)
            out << " F" << i.font->sizePt << "/" << i.font->style;
        else
            continue;
        if (IsVisibleInstr(i.type)) out << "@" << i.bbox.X << "," << i.bbox.Y;
    }
    return out.str();
}

// Laid out again for the window at a new size.
::testing::AssertionResult Relayout(EbookWindow* win, int dx, int dy)
{
    SetWindowPos(win->hwndFrame, nullptr, 0, 0, dx, dy, SWP_NOMOVE | SWP_NOZORDER);
    win->hwndWrapper->LayoutToClient();
    SendMessageW(win->hwndFrame, WM_TIMER, kEbookRelayoutTimer, 0);
    for (int i = 0; i < 6000 && win->ebookController->IsFormatting(); i++) {
        Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (win->ebookController->IsFormatting()) return ::testing::AssertionFailure() << "still";
    return ::testing::AssertionSuccess();
}

// Pages are kept a part at a time: going anywhere in a long book (keys, Go to page, the last
// page, two pages across a part's end) shows the very page the whole layout made, its part laid
// out again when it had been let go, and only the parts around the pages shown are held.
TEST_F(EbookWindowTest, LongBooksKeepThePartsAroundTheView)
{
    EbookWindow* win = OpenBook(600);
    ASSERT_NE(nullptr, win);
    ASSERT_TRUE(WaitFormatted(win));
    EbookController* c = win->ebookController;
    c->SetPartPages(8);
    ASSERT_TRUE(Relayout(win, 600, 500));
    ASSERT_EQ(600, c->GetMaxPageCount());
    EXPECT_EQ("Page: 1 / 600", Status(win));
    // The pass hands over the parts of the page to keep and the one after it.
    EXPECT_LE(c->PagesHeld(), 16);

    static std::u16string answer;
    gEbookAskPage = [](HWND, const WCHAR*, int) -> WCHAR* { return str::Dup(answer.c_str()); };
    enum Kind { Key_, GoTo, Ask, Two, One };
    const struct {
        Kind kind;
        int value;
        int page;
    } steps[] = {
        {GoTo, 300, 300},    {Key_, VK_RIGHT, 301}, {Key_, VK_LEFT, 300},  {Key_, VK_END, 600},
        {Ask, 123, 123},     {Key_, VK_HOME, 1},    {GoTo, 17, 17},        {Key_, VK_LEFT, 16},
        {Ask, 599, 599},     {Two, 0, 599},         {GoTo, 296, 296},      {Key_, VK_RIGHT, 298},
        {Key_, VK_END, 599}, {One, 0, 599},         {Key_, VK_RIGHT, 600},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << s.kind << " " << s.value);
        if (s.kind == Key_) {
            Key(win, static_cast<WPARAM>(s.value));
        } else if (s.kind == GoTo) {
            c->GoToPage(s.value);
        } else if (s.kind == Ask) {
            answer = Utf8ToUtf16String(std::to_string(s.value));
            Key(win, 'G');
        } else {
            Command(win, s.kind == Two ? 407 : 406);
        }
        Pump();
        ASSERT_EQ(s.page, c->CurrentPageNo());
        EXPECT_EQ("Page: " + std::to_string(s.page) + " / 600", Status(win));
        PagesLayout* pl = win->ebookControls->pagesLayout;
        for (int k = 0; k < (c->IsDoublePage() ? 2 : 1); k++) {
            const LayoutPage* shown = (k == 0 ? pl->GetPage1() : pl->GetPage2())->GetPage();
            ASSERT_NE(nullptr, shown) << k;
            EXPECT_EQ(c->ShownPage(s.page + k), shown);
            const std::string dump = PageDump(shown);
            EXPECT_NE(std::string::npos, dump.find(" Page@") != std::string::npos
                                             ? dump.find(" " + std::to_string(s.page + k) + "@")
                                             : std::string::npos)
                << dump;
        }
        EXPECT_EQ(c->ShownPage(s.page)->reparseIdx, c->CurrentReparseIdx());
        // The parts shown and one on each side; the part after them is laid out once the
        // window thread is idle (parts of 8 pages here: the page ahead opens the next one).
        EXPECT_LE(c->PagesHeld(), 4 * 8);
        const int ahead = ((s.page + (c->IsDoublePage() ? 1 : 0) - 1) / 8 + 1) * 8 + 1;
        if (ahead <= 600) {
            EXPECT_NE(nullptr, c->ShownPage(ahead)) << ahead;
        }
        EXPECT_EQ(nullptr, c->ShownPage(s.page > 300 ? 1 : 600));
    }
    gEbookAskPage = nullptr;
    DeleteEbookWindow(win, true);

    // A book with style sheets, pictures and chapters: every page laid out by parts of two is
    // the page the layout made when it kept the whole book.
    win = OpenFixture("chapters.epub");
    ASSERT_NE(nullptr, win);
    c = win->ebookController;
    ASSERT_TRUE(WaitFormatted(win));
    c->SetPartPages(100000);
    ASSERT_TRUE(Relayout(win, 400, 300));
    const int count = c->GetMaxPageCount();
    ASSERT_GT(count, 10);
    ASSERT_EQ(count, c->PagesHeld());
    std::vector<std::string> whole;
    for (int n = 1; n <= count; n++)
        whole.push_back(PageDump(c->ShownPage(n)));
    c->SetPartPages(2);
    ASSERT_TRUE(Relayout(win, 420, 300));
    ASSERT_TRUE(Relayout(win, 400, 300));
    ASSERT_EQ(count, c->GetMaxPageCount());
    for (int n : {count, 1, count / 2, 2, count - 1, 3}) {
        c->GoToPage(n);
        EXPECT_EQ(whole[n - 1], PageDump(c->ShownPage(n))) << n;
        EXPECT_LE(c->PagesHeld(), 3 * 2);
    }
}

// A book of one text of 201 MB (words from a MOBI of two kilobytes; the layout tests take a
// Chinese paragraph of 100 MB too): the first page shows at once while the rest is laid out,
// the history gets its picture from the formatting thread, and the layout stops at its budget
// and says so.
TEST_F(EbookWindowTest, HugeBooksShowTheirStartWithinTheBudget)
{
    gGlobalPrefs->RememberOpenedFiles = true;
    gGlobalPrefs->ShowStartPage = true;
    static int thumbs = 0;
    thumbs = 0;
    gSetFileThumbnail = [](const WCHAR*, RenderedBitmap* bmp) {
        ++thumbs;
        delete bmp;
    };
    int books = 0;
    for (const char* name : {"layoutbomb.mobi"}) {
        SCOPED_TRACE(name);
        EbookWindow* win = OpenFixture(name);
        ASSERT_NE(nullptr, win);
        ++books;
        const auto start = std::chrono::steady_clock::now();
        PageControl* page1 = win->ebookControls->pagesLayout->GetPage1();
        for (int i = 0; i < 2000 && (page1->GetPage() == nullptr || thumbs < books); i++) {
            Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(nullptr, page1->GetPage());
        EXPECT_EQ(books, thumbs);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

        // A budget of 2 MB for the next pass: the pages that fit, and a status that says so.
        EbookController* c = win->ebookController;
        c->SetLayoutBudget(size_t{2} << 20);
        RECT rc{};
        GetWindowRect(win->hwndFrame, &rc);
        SetWindowPos(win->hwndFrame, nullptr, 0, 0, rc.right - rc.left - 60,
                     rc.bottom - rc.top - 40, SWP_NOMOVE | SWP_NOZORDER);
        win->hwndWrapper->LayoutToClient();
        SendMessageW(win->hwndFrame, WM_TIMER, kEbookRelayoutTimer, 0);
        ASSERT_TRUE(WaitFormatted(win));
        EXPECT_EQ(LayoutCut::Budget, c->LastLayoutCut());
        const int count = c->GetMaxPageCount();
        EXPECT_GT(count, 20);
        EXPECT_EQ("Page: 1 / " + std::to_string(count) +
                      " (the book is too long: only its start is shown)",
                  Status(win));
        c->GoToLastPage();
        EXPECT_EQ(count, c->CurrentPageNo());
        DeleteEbookWindow(win, true);
    }
    gSetFileThumbnail = nullptr;
}

// A book that fails while another e-book window is open: the window that stood in for it stays
// and tells, as for any document, which file could not be opened; the history marks it missing.
TEST_F(EbookWindowTest, FailedBookIsToldInThePlaceholder)
{
    // A missing file keeps its entry when it has a state of its own.
    gGlobalPrefs->RememberStatePerDocument = true;
    ASSERT_NE(nullptr, OpenBook(3));
    const std::u16string path = BookFixture("missing.epub");
    DisplayState* entry = MarkFileLoaded(path.c_str());
    ASSERT_NE(nullptr, entry);
    entry->UseDefaultState = false;
    WindowInfo* placeholder = CreateWindowInfo();
    ASSERT_NE(nullptr, placeholder);
    placeholder->loadedFilePath = str::Dup(path.c_str());
    placeholder->ebookLoading = true;
    DocRef failed;
    failed.LoadFromFile(path.c_str());
    ASSERT_EQ(1u, failed.error);
    OpenEbookInWindow(failed, LoadingWindowRef{LoadingWindowRef::Kind_Viewer, placeholder});
    Pump();
    ASSERT_TRUE(IsWindowInfoValid(placeholder));
    EXPECT_FALSE(placeholder->ebookLoading);
    ASSERT_NE(nullptr, placeholder->loadedFilePath);
    std::unique_ptr<WCHAR, decltype(&std::free)> told(GetLoadErrorText(placeholder), std::free);
    EXPECT_EQ(u"Error loading " + path, std::u16string(told.get()));
    EXPECT_EQ("missing.epub - PalisorPDF", Title(placeholder->hwndFrame));
    DisplayState* ds = FileHistory::Find(path.c_str());
    ASSERT_NE(nullptr, ds);
    EXPECT_TRUE(ds->IsMissing);
    EXPECT_EQ(1u, EbookWindowList().Size());
}

// A first-page thumbnail when there is no cover: 212 x 150.
TEST_F(EbookWindowTest, FirstPageThumbnail)
{
    DocRef doc;
    MakeBook(doc, 2);
    SIZE s{};
    EXPECT_EQ(nullptr, RenderEbookCover(doc, &s));
    HBITMAP hbmp = RenderFirstEbookPage(doc, SIZE{636, 450}, SIZE{212, 150});
    ASSERT_NE(nullptr, hbmp);
    BITMAP bm{};
    ASSERT_NE(0, GetObjectW(hbmp, sizeof bm, &bm));
    EXPECT_EQ(212, bm.bmWidth);
    EXPECT_EQ(150, bm.bmHeight);
    DeleteObject(hbmp);
    doc.Free();
}

// Swipes: left with inertia turns forward, right back, a mostly vertical one nothing.
TEST_F(EbookWindowTest, SwipesTurnPages)
{
    EbookWindow* win = OpenBook(10);
    ASSERT_NE(nullptr, win);
    ASSERT_TRUE(WaitFormatted(win));
    EbookController* c = win->ebookController;
    c->GoToPage(5);
    const struct {
        short dx, dy;
        DWORD flags;
        int page;
    } swipes[] = {
        {-80, 10, GF_INERTIA, 6},
        {80, -5, GF_INERTIA, 5},
        {-20, 60, GF_INERTIA, 5},
        {-80, 0, 0, 5},
    };
    for (const auto& s : swipes) {
        GESTUREINFO gi{};
        gi.cbSize = sizeof gi;
        gi.dwID = GID_PAN;
        gi.dwFlags = GF_BEGIN;
        gi.ptsLocation = POINTS{200, 200};
        EbookOnGestureInfo(win, gi);
        gi.dwFlags = s.flags;
        gi.ptsLocation = POINTS{static_cast<SHORT>(200 + s.dx), static_cast<SHORT>(200 + s.dy)};
        EbookOnGestureInfo(win, gi);
        EXPECT_EQ(s.page, c->CurrentPageNo()) << s.dx << " " << s.dy;
    }
}

// Full screen covers the monitor without caption or menu and returns to the saved rectangle;
// command 419 hides the menu, Alt shows it, leaving the menu hides it again.
TEST_F(EbookWindowTest, AboutAndUpdateCheckCommands)
{
    EbookWindow* win = OpenBook(2);
    ASSERT_NE(nullptr, win);
    // 551: the About window, once.
    Command(win, 551);
    HWND about = gHwndAbout;
    ASSERT_NE(nullptr, about);
    Command(win, 551);
    EXPECT_EQ(about, gHwndAbout);
    DestroyWindow(about);
    EXPECT_EQ(nullptr, gHwndAbout);

    // 554: the update check, only with InternetAccess; it notes when it asked.
    gGlobalPrefs->TimeOfLastUpdateCheck = FILETIME{};
    gPolicyRestrictions = Perm_All & ~Perm_InternetAccess;
    Command(win, 554);
    EXPECT_EQ(0u, gGlobalPrefs->TimeOfLastUpdateCheck.dwHighDateTime);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kUpdateCheckRegKey, 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr));
    // Nobody listens there: the failed download says nothing.
    const std::u16string nowhere = u"http://127.0.0.1:9/latest.txt";
    RegSetValueExW(key, kUpdateCheckUrlValue, 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(nowhere.c_str()),
                   static_cast<DWORD>((nowhere.size() + 1) * 2));
    gPolicyRestrictions = Perm_All;
    ClearAutomationLog();
    Command(win, 554);
    EXPECT_NE(0u, gGlobalPrefs->TimeOfLastUpdateCheck.dwHighDateTime);
    for (int i = 0; i < 40; i++) {
        uitask::DrainQueue();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(GetAutomationLog().empty());
    RegDeleteValueW(key, kUpdateCheckUrlValue);
    RegCloseKey(key);
}

TEST_F(EbookWindowTest, FullScreenAndMenuBar)
{
    EbookWindow* win = OpenBook(4);
    ASSERT_NE(nullptr, win);
    HWND hwnd = win->hwndFrame;
    ASSERT_NE(nullptr, win->menu);
    EXPECT_EQ(win->menu, GetMenu(hwnd));
    RECT before{};
    GetWindowRect(hwnd, &before);

    SendMessageW(hwnd, WM_COMMAND, 414, 0);
    EXPECT_TRUE(win->isFullScreen);
    EXPECT_EQ(nullptr, GetMenu(hwnd));
    EXPECT_EQ(0, GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_CAPTION);
    const RectI monitor = GetMonitorRect(hwnd);
    RECT full{};
    GetWindowRect(hwnd, &full);
    EXPECT_EQ(monitor.x, full.left);
    EXPECT_EQ(monitor.y, full.top);
    EXPECT_EQ(monitor.dx, full.right - full.left);
    EXPECT_EQ(monitor.dy, full.bottom - full.top);
    SendMessageW(hwnd, WM_COMMAND, 419, 0); // no menu toggling in full screen
    EXPECT_FALSE(win->menuHidden);
    Key(win, VK_ESCAPE); // EscToExit off: only leaves full screen
    ASSERT_EQ(1u, EbookWindowList().Size());
    EXPECT_FALSE(win->isFullScreen);
    RECT after{};
    GetWindowRect(hwnd, &after);
    EXPECT_EQ(before.left, after.left);
    EXPECT_EQ(before.top, after.top);
    EXPECT_EQ(before.right, after.right);
    EXPECT_EQ(before.bottom, after.bottom);
    EXPECT_NE(0, GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_CAPTION);
    EXPECT_EQ(win->menu, GetMenu(hwnd));

    SendMessageW(hwnd, WM_COMMAND, 419, 0);
    EXPECT_TRUE(win->menuHidden);
    EXPECT_EQ(nullptr, GetMenu(hwnd));
    // Alt shows the menu for its loop (headless the loop ends at once), leaving it hides it.
    SendMessageW(hwnd, WM_SYSCOMMAND, SC_KEYMENU, 0);
    EXPECT_EQ(nullptr, GetMenu(hwnd));
    EXPECT_TRUE(win->menuHidden);
    SetMenu(hwnd, win->menu);
    SendMessageW(hwnd, WM_EXITMENULOOP, 0, 0);
    EXPECT_EQ(nullptr, GetMenu(hwnd));
    SendMessageW(hwnd, WM_COMMAND, 419, 0);
    EXPECT_FALSE(win->menuHidden);
    EXPECT_EQ(win->menu, GetMenu(hwnd));

    // With EscToExit, Escape closes the window like Q.
    gGlobalPrefs->EscToExit = true;
    Key(win, VK_ESCAPE);
    EXPECT_TRUE(EbookWindowList().IsEmpty());
}

// The remembered reading position is used only while states are kept per document and the
// entry has a state of its own; the display mode word gives one page or two.
TEST_F(EbookWindowTest, RememberedPositionAndMode)
{
    const std::u16string path = BookFixture("book.fb2");
    const struct {
        bool perDocument, useDefault;
        const char16_t* mode;
        bool restored, facing;
    } cases[] = {
        {true, false, u"facing", true, true},
        {true, false, u"single page", true, false},
        {false, false, u"facing", false, true},
        {true, true, u"book view", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.perDocument << c.useDefault);
        gGlobalPrefs->RememberOpenedFiles = true;
        gGlobalPrefs->RememberStatePerDocument = c.perDocument;
        DisplayState* ds = MarkFileLoaded(path.c_str());
        ASSERT_NE(nullptr, ds);
        ds->UseDefaultState = c.useDefault;
        ds->ReparseIdx = 40;
        std::free(ds->DisplayMode);
        ds->DisplayMode = str::Dup(c.mode);
        DocRef doc;
        doc.LoadFromFile(path.c_str());
        ASSERT_NE(nullptr, doc.doc);
        OpenEbookInWindow(doc, LoadingWindowRef{});
        doc.doc = nullptr;
        doc.kind = DocRef::Kind_None;
        EbookWindow* win = EbookWindowList().Last();
        EXPECT_EQ(c.restored ? 40 : 0, win->ebookController->CurrentReparseIdx());
        EXPECT_EQ(c.facing, win->ebookController->IsDoublePage());
        DeleteEbookWindow(win, true);
    }
}

// A window rectangle remembered on a monitor that is gone comes back into the nearest work area
// (two virtual monitors side by side).
TEST_F(EbookWindowTest, RememberedRectangleMovesIntoTheWorkArea)
{
    const RECT monitors[] = {{0, 0, 1280, 1024}, {1280, 0, 2560, 1024}};
    SetVirtualMonitors(monitors, 2);
    const std::u16string path = BookFixture("book.fb2");
    const struct {
        PrefsRect remembered;
        int x, y;
    } cases[] = {
        {{3000, 100, 800, 600}, 1760, 100}, // right of the second monitor: right edges meet
        {{1500, -900, 800, 600}, 1500, 0},  // above: to the top edge
        {{1400, 200, 800, 600}, 1400, 200}, // on the second monitor: stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remembered.X);
        gGlobalPrefs->RememberOpenedFiles = true;
        DisplayState* ds = MarkFileLoaded(path.c_str());
        ASSERT_NE(nullptr, ds);
        ds->WindowPos = c.remembered;
        DocRef doc;
        doc.LoadFromFile(path.c_str());
        OpenEbookInWindow(doc, LoadingWindowRef{});
        doc.doc = nullptr;
        doc.kind = DocRef::Kind_None;
        EbookWindow* win = EbookWindowList().Last();
        RECT rc{};
        GetWindowRect(win->hwndFrame, &rc);
        EXPECT_EQ(c.x, rc.left);
        EXPECT_EQ(c.y, rc.top);
        EXPECT_EQ(800, rc.right - rc.left);
        DeleteEbookWindow(win, true);
    }
    SetVirtualMonitors(nullptr, 0);
}

// The File, Settings and Help commands of a book window reach the viewer's own handlers with the
// book window as owner: open (397, 3001), properties (405), options (552), the settings file
// (597), the project's pages (550, 555), and the About window and update check that the start
// page's code provides (551, 554).
TEST_F(EbookWindowTest, FrameCommandsReachTheViewersHandlers)
{
    EbookWindow* win = OpenFixture("book.epub");
    ASSERT_NE(nullptr, win);
    ASSERT_TRUE(WaitForBooks(1));
    const HWND frame = win->hwndFrame;

    const struct {
        int cmd;
        const char* book;
    } opens[] = {{397, "book.fb2"}, {3001, "book.mobi"}};
    for (const auto& o : opens) {
        SCOPED_TRACE(o.cmd);
        HWND owner = nullptr;
        QueueAutomationAnswer(
            FILEOPENORD, {InspectDialog([&owner](HWND dlg) { owner = GetWindow(dlg, GW_OWNER); }),
                          TypeText(edt1, BookFixture(o.book)), PressButton(IDOK)});
        const size_t before = EbookWindowList().Size();
        Command(win, o.cmd);
        EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
        EXPECT_EQ(frame, owner);
        ASSERT_TRUE(WaitForBooks(before + 1));
        EXPECT_EQ(std::string(o.book) + " - PalisorPDF",
                  Title(EbookWindowList().Last()->hwndFrame));
        EXPECT_TRUE(WindowList().IsEmpty()); // the placeholder went
    }

    // One properties window per book window; asked again, the open one comes forward.
    Command(win, 405);
    Command(win, 405);
    size_t properties = 0;
    for (PropertiesLayout* layout : gPropertiesWindows)
        properties += layout->hwndParent == frame && IsWindow(layout->hwnd);
    EXPECT_EQ(1u, properties);

    HWND optionsOwner = nullptr;
    QueueAutomationAnswer(IDD_DIALOG_SETTINGS, {InspectDialog([&optionsOwner](HWND dlg) {
                                                    optionsOwner = GetWindow(dlg, GW_OWNER);
                                                }),
                                                PressButton(IDOK)});
    fs::remove(m_settings);
    Command(win, 552);
    EXPECT_EQ(frame, optionsOwner);
    EXPECT_TRUE(fs::exists(m_settings)); // saved after OK

    static int abouts = 0;
    static HWND updateOwner = nullptr;
    auto keepAbout = gShowAboutWindow;
    auto keepUpdate = gCheckForUpdateAsync;
    gShowAboutWindow = [] { abouts++; };
    gCheckForUpdateAsync = [](HWND owner) { updateOwner = owner; };
    Command(win, 551);
    Command(win, 554);
    gShowAboutWindow = keepAbout;
    gCheckForUpdateAsync = keepUpdate;
    EXPECT_EQ(1, abouts);
    EXPECT_EQ(frame, updateOwner);

    // The pages and the settings file go to the desktop's opener (a recording one here).
    RecordingProgram("xdg-open");
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    setenv("PATH", (m_dir.Path() + "/bin:" + path).c_str(), 1);
    gPolicyRestrictions = GetPolicies(false) | Perm_All; // the default link schemes
    const struct {
        int cmd;
        std::string opened;
    } launches[] = {
        {550, Utf16ToUtf8String(gEbookProjectUrl)},
        {555, Utf16ToUtf8String(gEbookManualUrl)},
        {597, m_settings},
    };
    for (const auto& l : launches) {
        Command(win, l.cmd);
        EXPECT_EQ(l.opened + "\n", Recorded("xdg-open")) << l.cmd;
    }
    setenv("PATH", path.c_str(), 1);
    FreePolicyLists();
    gPolicyRestrictions = Perm_All;
}

// Commands 500 to 509 open the book in the external viewers that apply to it, in the menu's
// order; 510 to 519 open the history's entries, only with disk access.
TEST_F(EbookWindowTest, ExternalViewerAndHistoryCommands)
{
    const std::u16string viewer = Utf8ToUtf16String(RecordingProgram("viewer", true));
    auto addViewer = [](const std::u16string& cmdLine, const char16_t* filter) {
        auto* ev = static_cast<ExternalViewer*>(calloc(1, sizeof(ExternalViewer)));
        ev->CommandLine = str::Dup(cmdLine.c_str());
        ev->Filter = str::Dup(filter);
        gGlobalPrefs->ExternalViewers->Append(ev);
    };
    addViewer(u"\"" + viewer + u"\" first --page=%p \"%1\"", u"*.fb2");
    addViewer(u"\"" + viewer + u"\" pdf", u"*.pdf"); // not for a book: not counted
    addViewer(u"\"" + viewer + u"\" second", u"");

    gGlobalPrefs->RememberOpenedFiles = true;
    const std::u16string fb2 = BookFixture("book.fb2");
    const std::u16string gone = BookFixture("gone.epub");
    ASSERT_NE(nullptr, MarkFileLoaded(gone.c_str()));
    ASSERT_NE(nullptr, MarkFileLoaded(BookFixture("book.mobi").c_str()));
    EbookWindow* win = OpenFixture("book.fb2"); // the history: book.fb2, book.mobi, gone.epub
    ASSERT_NE(nullptr, win);
    ASSERT_TRUE(WaitForBooks(1));

    const std::string book = Utf16ToUtf8String(fb2);
    const struct {
        int cmd;
        bool diskAccess;
        const char* recorded; // the viewer's output file, or null
        std::string args;
        const char* opened; // the new window's title, or null
    } cases[] = {
        {509, true, nullptr, "", nullptr},
        {502, true, nullptr, "", nullptr},
        {500, true, "viewer-first", "first\n--page=0\n" + book + "\n", nullptr},
        {501, true, "viewer-second", "second\n" + book + "\n", nullptr},
        {500, false, nullptr, "", nullptr},
        {511, false, nullptr, "", nullptr},
        {519, true, nullptr, "", nullptr},
        {512, true, nullptr, "", nullptr}, // the missing book opens no book
        {511, true, nullptr, "", "book.mobi - PalisorPDF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        gPolicyRestrictions = c.diskAccess ? Perm_All : Perm_All & ~Perm_DiskAccess;
        const size_t before = EbookWindowList().Size();
        Command(win, c.cmd);
        ASSERT_TRUE(WaitForBooks(before + (c.opened != nullptr)));
        if (c.opened != nullptr) {
            EXPECT_EQ(c.opened, Title(EbookWindowList().Last()->hwndFrame));
        }
        if (c.recorded != nullptr) {
            EXPECT_EQ(c.args, Recorded(c.recorded));
        }
    }
    gPolicyRestrictions = Perm_All;
    // The placeholders of the books that opened went; the missing book's stays to say so.
    ASSERT_EQ(1u, WindowList().Size());
    EXPECT_TRUE(str::EqI(gone.c_str(), WindowList().At(0)->loadedFilePath));
    EXPECT_FALSE(WindowList().At(0)->ebookLoading);
    DisplayState* missing = FileHistory::Find(gone.c_str());
    EXPECT_TRUE(missing == nullptr || missing->IsMissing);
    // Nothing else was started.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& entry : fs::directory_iterator(m_dir.Path()))
        EXPECT_NE(".out", entry.path().extension().string()) << entry.path();
}

// A book already open, chosen from the recent files of a book's window or of a viewer window,
// brings its window forward: no second window is opened for it.
TEST_F(EbookWindowTest, ARecentBookAlreadyOpenComesForward)
{
    gGlobalPrefs->RememberOpenedFiles = true;
    EbookWindow* mobi = OpenFixture("book.mobi");
    EbookWindow* fb2 = OpenFixture("book.fb2"); // the history: book.fb2, book.mobi
    ASSERT_NE(nullptr, mobi);
    ASSERT_NE(nullptr, fb2);
    ASSERT_TRUE(WaitForBooks(2));
    WindowInfo* viewer = CreateAndShowWindowInfo(nullptr, nullptr);
    ASSERT_NE(nullptr, viewer);
    const struct {
        HWND from;
        int cmd;
        HWND forward;
    } cases[] = {
        {fb2->hwndFrame, 511, mobi->hwndFrame},
        {mobi->hwndFrame, 510, fb2->hwndFrame},
        {viewer->hwndFrame, 511, mobi->hwndFrame},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        SendMessageW(c.from, WM_COMMAND, static_cast<WPARAM>(c.cmd), 0);
        // Time for a window that should not open.
        for (int i = 0; i < 30; i++) {
            Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(2u, EbookWindowList().Size());
        EXPECT_EQ(1u, WindowList().Size());
        EXPECT_EQ(nullptr, viewer->loadedFilePath);
        EXPECT_EQ(c.forward, GetForegroundWindow());
    }
}

// A new language gives every book window a new menu bar with the translated titles (a hidden
// menu stays hidden), and the status line its translated words.
TEST_F(EbookWindowTest, LanguageChangeRebuildsTheMenus)
{
    EbookWindow* shown = OpenBook(5);
    EbookWindow* hidden = OpenBook(5);
    ASSERT_TRUE(WaitForBooks(2));
    Command(hidden, 419);
    ASSERT_EQ(nullptr, GetMenu(hidden->hwndFrame));
    const HMENU old = shown->menu;
    const int cn = GetLanguageIndex("cn");
    ASSERT_GE(cn, 0);
    HWND owner = nullptr;
    QueueAutomationAnswer(IDD_CHANGE_LANGUAGE,
                          {InspectDialog([&owner](HWND dlg) { owner = GetWindow(dlg, GW_OWNER); }),
                           ChooseRow(cn), PressButton(IDOK)});
    Command(shown, 553);
    EXPECT_EQ(shown->hwndFrame, owner);
    ASSERT_NE(nullptr, gGlobalPrefs->UiLanguage);
    EXPECT_STREQ("cn", gGlobalPrefs->UiLanguage);

    EXPECT_FALSE(IsMenu(old));
    EXPECT_EQ(shown->menu, GetMenu(shown->hwndFrame));
    EXPECT_EQ(nullptr, GetMenu(hidden->hwndFrame));
    for (EbookWindow* w : {shown, hidden}) {
        ASSERT_TRUE(IsMenu(w->menu));
        ASSERT_EQ(4, GetMenuItemCount(w->menu));
        const char* titles[] = {"&File", "&View", "&Go To", "&Settings"};
        for (UINT i = 0; i < 4; i++) {
            WCHAR text[64] = {};
            GetMenuStringW(w->menu, i, text, 64, MF_BYPOSITION);
            EXPECT_EQ(std::u16string(TranslateString(titles[i])), std::u16string(text));
            EXPECT_NE(Utf8ToUtf16String(titles[i]), std::u16string(text));
        }
    }
    Key(shown, VK_RIGHT);
    EXPECT_EQ(Utf16ToUtf8String(TranslateString("Page:")) + " 2 / 5", Status(shown));
    EbookWindow* formatting = OpenBook(600);
    WCHAR* counting = str::Format(TranslateString("Formatting the book... %d pages"), 0);
    EXPECT_EQ(Utf16ToUtf8String(counting), Status(formatting));
    std::free(counting);
    SetUILanguage("en");
}

// A cover becomes a 212 x 150 picture of the top of the image: of an image wider than 212 the
// part that keeps its proportions, of a narrower one 150 of its rows, one to one. A MOBI book's
// cover is the image record its header names, not the first image.
TEST_F(EbookWindowTest, CoverThumbnails)
{
    constexpr COLORREF kRed = RGB(255, 0, 0), kBlue = RGB(0, 0, 255), kWhite = RGB(255, 255, 255);
    const struct {
        const char* book;
        COLORREF top, middle; // rows 10 and 45
        COLORREF bottom;      // row 130
    } cases[] = {
        // 424 x 600, its top half red: rows 0 to 300 drawn.
        {"cover-wide.fb2", kRed, kRed, kRed},
        // 100 x 60, 30 rows blue, 30 red; the rows it lacks stay white.
        {"cover-narrow.fb2", kBlue, kRed, kWhite},
        // 300 x 200, its top 141 rows blue; the first image is red.
        {"cover.mobi", kBlue, kBlue, kBlue},
    };
    // Images are decoded by GDI+, which the host of the viewer starts.
    ULONG_PTR gdiplus = 0;
    Gdiplus::GdiplusStartupInput input;
    ASSERT_EQ(Gdiplus::Ok, Gdiplus::GdiplusStartup(&gdiplus, &input, nullptr));
    struct Shutdown {
        ULONG_PTR token;
        ~Shutdown() { Gdiplus::GdiplusShutdown(token); }
    } shutdown{gdiplus};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.book);
        DocRef doc;
        doc.LoadFromFile(BookFixture(c.book).c_str());
        struct Freed {
            DocRef& doc;
            ~Freed() { doc.Free(); }
        } freed{doc};
        ASSERT_NE(nullptr, doc.doc);
        SIZE size{};
        HBITMAP hbmp = RenderEbookCover(doc, &size);
        ASSERT_NE(nullptr, hbmp);
        EXPECT_EQ(212, size.cx);
        EXPECT_EQ(150, size.cy);
        for (int x : {2, 106, 209}) {
            EXPECT_EQ(c.top, PixelOf(hbmp, x, 10)) << x;
            EXPECT_EQ(c.middle, PixelOf(hbmp, x, 45)) << x;
            EXPECT_EQ(c.bottom, PixelOf(hbmp, x, 130)) << x;
        }
        DeleteObject(hbmp);
    }
}

// The close command (398, 3016) of the last window leaves an empty viewer window that keeps the
// menu bar hidden or shown as the book window had it; with another window left it leaves none.
TEST_F(EbookWindowTest, CloseCommandLeavesAnEmptyViewerWindow)
{
    const struct {
        int cmd;
        bool menuHidden;
    } cases[] = {{398, false}, {3016, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        EbookWindow* other = OpenBook(2);
        EbookWindow* win = OpenBook(2);
        ASSERT_NE(nullptr, other);
        ASSERT_NE(nullptr, win);
        if (c.menuHidden) Command(other, 419); // the last window closed passes its flag on
        Command(win, c.cmd);
        EXPECT_EQ(1u, EbookWindowList().Size());
        EXPECT_TRUE(WindowList().IsEmpty());
        Command(other, c.cmd);
        EXPECT_TRUE(EbookWindowList().IsEmpty());
        ASSERT_EQ(1u, WindowList().Size());
        WindowInfo* empty = WindowList().At(0);
        EXPECT_EQ(nullptr, empty->dm);
        EXPECT_EQ(c.menuHidden, empty->menuBarHidden);
        EXPECT_EQ(c.menuHidden ? nullptr : empty->menu, GetMenu(empty->hwndFrame));
        HWND frame = empty->hwndFrame;
        DestroyWindowInfo(empty);
        DestroyWindow(frame);
        Pump();
    }
}

// A host forces its own view on the viewer (no book windows, no Escape to quit, one instance);
// File > Close saves, and the viewer started on its own later must still find the person's
// choices there: books open in their own windows again.
TEST_F(EbookWindowTest, PluginModeSavesThePersonsChoicesNotItsOwn)
{
    // What the person chose, saved by the viewer on its own.
    gGlobalPrefs->EscToExit = true;
    gGlobalPrefs->ReuseInstance = true;
    gGlobalPrefs->ShowToolbar = false;
    gGlobalPrefs->SidebarType = 1;
    free(gGlobalPrefs->UiLanguage);
    gGlobalPrefs->UiLanguage = str::Dup("cn");
    gGlobalPrefs->FileStates->Append(NewDisplayState(u"/docs/read-before.pdf"));
    ASSERT_TRUE(SavePrefs());
    const std::string before = ReadFile(m_settings);
    const char* const personsLines[] = {"EscToExit = true",
                                        "ReuseInstance = true",
                                        "ShowToolbar = false",
                                        "SidebarType = 1",
                                        "\tUseFixedPageUI = false",
                                        "UiLanguage = cn",
                                        "FilePath = /docs/read-before.pdf"};
    for (const char* line : personsLines)
        ASSERT_NE(std::string::npos, before.find(line)) << line;

    // A host's viewer: the forcing as the start-up does it, then a document closed.
    DeleteGlobalPrefs();
    CreateGlobalPrefs();
    gPluginMode = true;
    gPrefsForcedByHost = true;
    gGlobalPrefs->EscToExit = false;
    gGlobalPrefs->ReuseInstance = false;
    gGlobalPrefs->SidebarType = 0;
    gGlobalPrefs->EbookUI.UseFixedPageUI = true;
    gGlobalPrefs->ChmUI.UseFixedPageUI = true;
    const std::string doc = m_dir.Path() + "/shown.pdf";
    ASSERT_TRUE(PdfWriter::Pages(2).Write(doc, 1, ""));
    const std::u16string docPath = Utf8ToUtf16String(doc);
    LoadArgs args(docPath.c_str());
    WindowInfo* win = LoadDocument(args);
    ASSERT_NE(nullptr, win);
    ASSERT_NE(nullptr, win->dm);
    SendMessageW(win->hwndFrame, WM_COMMAND, 398, 0);
    Pump();
    const std::string after = ReadFile(m_settings);
    for (const char* line : personsLines)
        EXPECT_NE(std::string::npos, after.find(line)) << line << "\n" << after;
    EXPECT_EQ(std::string::npos, after.find("UseFixedPageUI = true")) << after;
    CloseViewerWindows();

    // On its own again: the books open in their own windows.
    DeleteGlobalPrefs();
    EXPECT_FALSE(gPrefsForcedByHost);
    CreateGlobalPrefs();
    gPluginMode = false;
    ASSERT_TRUE(LoadPrefs());
    EXPECT_FALSE(gGlobalPrefs->EbookUI.UseFixedPageUI);
    EXPECT_FALSE(gGlobalPrefs->ChmUI.UseFixedPageUI);
    EXPECT_TRUE(gGlobalPrefs->EscToExit);
    for (const char* name : {"book.epub", "book.fb2"}) {
        SCOPED_TRACE(name);
        const size_t count = EbookWindowList().Size();
        const std::u16string book = BookFixture(name);
        LoadArgs own(book.c_str());
        ASSERT_NE(nullptr, LoadDocument(own));
        for (int i = 0; i < 1000 && EbookWindowList().Size() == count; i++) {
            Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(count + 1, EbookWindowList().Size());
        ASSERT_TRUE(WaitFormatted(EbookWindowList().Last()));
        EXPECT_GE(EbookWindowList().Last()->ebookController->GetMaxPageCount(), 1);
    }
    // A CHM too: a window of its own with the CHM engine's view of its pages.
    const std::u16string chm = BookFixture("book.chm");
    const size_t books = EbookWindowList().Size();
    LoadArgs help(chm.c_str());
    WindowInfo* shown = LoadDocument(help);
    ASSERT_NE(nullptr, shown);
    ASSERT_NE(nullptr, shown->dm);
    EXPECT_EQ(kEngineTypeChm, shown->dm->engineType);
    EXPECT_GE(shown->dm->PageCount(), 1);
    EXPECT_TRUE(str::Eq(chm.c_str(), shown->loadedFilePath));
    EXPECT_EQ(books, EbookWindowList().Size());
    for (size_t i = 0; i < WindowList().Size(); i++) {
        const WindowInfo* other = WindowList().At(i);
        if (other != shown) {
            EXPECT_TRUE(other->dm == nullptr || other->dm->engineType != kEngineTypeChm);
        }
    }
    CloseViewerWindows();
    // Asked for in the fixed-page view, which has no engine for CHM documents, it does not open.
    gGlobalPrefs->ChmUI.UseFixedPageUI = true;
    LoadArgs fixed(chm.c_str());
    WindowInfo* refused = LoadDocument(fixed);
    EXPECT_TRUE(refused == nullptr || refused->dm == nullptr);
    CloseViewerWindows();
    gGlobalPrefs->ChmUI.UseFixedPageUI = false;
}
