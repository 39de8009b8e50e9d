// Viewer windows headless, over real documents: making a window, loading documents into it with
// their remembered state and passwords, the history and settings a load touches, dropped files,
// closing documents and windows, and full screen.
#include "pdf/viewer/WindowLife.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/AppTools.h"
#include "pdf/base/EngineTypes.h"
#include "pdf/base/FileHistory.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/PropertiesWindow.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/base/WinUtil.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/FileModifications.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/signing/SignatureHandlers.h"
#include "pdf/signing/SigningDialogs.h"
#include "pdf/signing/TimeStampClient.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasInput.h"
#include "pdf/viewer/Commands.h"
#include "pdf/viewer/Reload.h"
#include "pdf/viewer/Sidebar.h"
#include "pdf/viewer/ViewerWindows.h"
#include "platform/core/StringConv.h"
#include "platform/sync/Threads.h"
#include "platform/ui/Automation.h"
#include "platform/ui/CommDlg.h"
#include "platform/ui/DragDrop.h"
#include "platform/ui/WinUser.h"
#include "tests/pdf/engine/SealFixtures.h"
#include "tests/pdf/viewer/OwnSettings.h"
#include "tests/support/FileContents.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/TempDir.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::u16string LifeU16(const std::string& s)
{
    return Utf8ToUtf16String(s);
}

std::u16string Text(HWND hwnd)
{
    WCHAR buf[512] = {};
    GetWindowTextW(hwnd, buf, 512);
    return buf;
}

void PumpLife()
{
    MSG msg{};
    for (int round = 0; round < 4; round++) {
        for (int i = 0; i < 1000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); i++) {
            if (msg.message == WM_QUIT) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        uitask::DrainQueue();
    }
}

// Takes a posted WM_QUIT off the queue; true when there was one.
bool TakeQuit()
{
    MSG msg{};
    bool quit = false;
    for (int i = 0; i < 1000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); i++) {
        if (msg.message == WM_QUIT) {
            quit = true;
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return quit;
}

// What the stand-in for dialog 130 was asked and answers.
struct AskLog {
    std::vector<std::u16string> answers; // null answer: Cancel
    std::vector<std::u16string> fileNames;
    std::vector<bool> offeredRemember;
    size_t next = 0;
};
AskLog* gAsk = nullptr;

WCHAR* FakeAsk(HWND /*owner*/, const WCHAR* fileName, bool* remember)
{
    gAsk->fileNames.push_back(fileName);
    gAsk->offeredRemember.push_back(remember != nullptr);
    if (gAsk->next >= gAsk->answers.size()) return nullptr;
    return str::Dup(gAsk->answers[gAsk->next++].c_str());
}

class WindowLifeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        RegisterViewerWindowClasses(nullptr);
        RegisterNotificationWndClass(nullptr);
        uitask::Initialize();
    }

    void SetUp() override
    {
        gPluginMode = false;
        gPolicyRestrictions = Perm_All;
        CreateGlobalPrefs();
        WCHAR* settings = GetAppDataPath(kSettingsFileName);
        m_settings = Utf16ToUtf8String(settings);
        free(settings);
        fs::remove(m_settings);
        setenv("XDG_DATA_HOME", (m_dir.Path() + "/data").c_str(), 1);
        gAsk = &m_ask;
        gAskPassword = FakeAsk;
    }

    void TearDown() override
    {
        while (!WindowList().IsEmpty()) {
            WindowInfo* win = WindowList().Last();
            HWND frame = win->hwndFrame;
            DestroyWindowInfo(win);
            DestroyWindow(frame);
        }
        PumpLife();
        TakeQuit();
        DeleteGlobalPrefs();
        fs::remove(m_settings);
        gPluginMode = false;
        gPolicyRestrictions = Perm_All;
        ClearAutomationAnswers();
        gAsk = nullptr;
    }

    std::string Pdf(const std::string& name, int pages, const std::string& title = "")
    {
        std::string path = m_dir.Path() + "/" + name;
        PdfWriter w = PdfWriter::Pages(pages);
        std::string trailer;
        if (!title.empty()) {
            int info = w.Add("<< /Title (" + title + ") >>");
            trailer = "/Info " + std::to_string(info) + " 0 R";
        }
        EXPECT_TRUE(w.Write(path, 1, trailer));
        return path;
    }

    // A copy of a plain document that opens with the user password.
    std::string Encrypted(const std::string& name, const std::string& password)
    {
        std::string plain = Pdf("plain-" + name, 3);
        std::string path = m_dir.Path() + "/" + name;
        std::string cmd = "qpdf --encrypt " + password + " owner-" + password + " 256 -- '" +
                          plain + "' '" + path + "' 2>&1";
        EXPECT_EQ(0, std::system(cmd.c_str()));
        return path;
    }

    // A document of the given pages whose outline has count entries, each nested in the one
    // before or all siblings; the entries lead to the pages in order, as many to each.
    std::string OutlinePdf(const std::string& name, int count, bool nested, int pages)
    {
        const int outline = 3 + pages;
        PdfWriter w = PdfWriter::Pages(pages, "/Outlines " + std::to_string(outline) + " 0 R");
        w.Set(outline, "<< /First " + std::to_string(outline + 1) + " 0 R >>");
        for (int i = 0; i < count; ++i) {
            const int page = 3 + static_cast<int>(static_cast<long long>(i) * pages / count);
            std::string link;
            if (i + 1 < count)
                link = (nested ? "/First " : "/Next ") + std::to_string(outline + 2 + i) + " 0 R";
            w.Set(outline + 1 + i, "<< /Title (Entry " + std::to_string(i) + ") /Dest [" +
                                       std::to_string(page) + " 0 R /Fit] " + link + " >>");
        }
        std::string path = m_dir.Path() + "/" + name;
        EXPECT_TRUE(w.Write(path));
        return path;
    }

    static WindowInfo* NewWindow() { return CreateAndShowWindowInfo(nullptr, nullptr); }

    // What showing the first page starts for a long document (its outline, page sizes and
    // signature fields read on the model's own thread), then the window's messages and tasks
    // until its bookmarks are in the tree.
    static bool ShowFirstPageAndWaitForBookmarks(WindowInfo* win)
    {
        StartDocumentPasses(win);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!win->bookmarksLoaded || SendMessageW(win->bookmarksTree, TVM_GETCOUNT, 0, 0) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            PumpLife();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    static bool Load(WindowInfo* win, const std::string& path, DisplayState* state = nullptr,
                     bool allowFailure = true, bool placeWindow = true)
    {
        std::u16string file = LifeU16(path);
        LoadArgs args(file.c_str(), win);
        args.allowFailure = allowFailure;
        args.placeWindow = placeWindow;
        args.isNewWindow = false;
        HwndPasswordUI pwd(win->hwndFrame, gGlobalPrefs->DefaultPasswords);
        return LoadDocIntoWindow(args, &pwd, state);
    }

    TempDir m_dir;
    OwnSettings m_ownSettings;
    std::string m_settings;
    AskLog m_ask;
};

TEST_F(WindowLifeTest, NewWindowHasItsPiecesAndTheAppTitle)
{
    WindowInfo* win = NewWindow();
    ASSERT_NE(nullptr, win);
    EXPECT_TRUE(IsWindowInfoValid(win));
    EXPECT_EQ(u"PalisorPDF", Text(win->hwndFrame));
    EXPECT_TRUE(IsWindowVisible(win->hwndCanvas));
    EXPECT_NE(nullptr, win->hwndToolbar);
    EXPECT_NE(nullptr, win->sidebarBox);
    EXPECT_NE(nullptr, win->hwndCueBanner);
    EXPECT_NE(nullptr, win->hwndInfotip);
    auto canvasStyle = static_cast<DWORD>(GetWindowLongPtrW(win->hwndCanvas, GWL_STYLE));
    EXPECT_EQ(0u, canvasStyle & (WS_HSCROLL | WS_VSCROLL));
    auto ex = static_cast<DWORD>(GetWindowLongPtrW(win->hwndCanvas, GWL_EXSTYLE));
    EXPECT_NE(0u, ex & WS_EX_ACCEPTFILES);
    MINMAXINFO info{};
    SendMessageW(win->hwndFrame, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(480, info.ptMinTrackSize.x);
    EXPECT_EQ(320, info.ptMinTrackSize.y);

    // In plug-in mode the canvas takes no dropped files.
    gPluginMode = true;
    WindowInfo* hosted = NewWindow();
    ex = static_cast<DWORD>(GetWindowLongPtrW(hosted->hwndCanvas, GWL_EXSTYLE));
    EXPECT_EQ(0u, ex & WS_EX_ACCEPTFILES);
}

TEST_F(WindowLifeTest, LoadShowsTheDocumentAndItsTitle)
{
    WindowInfo* win = NewWindow();
    std::string plain = Pdf("plain.pdf", 3);
    std::string titled = Pdf("titled.pdf", 2, "A   Report\n on  Seals");
    ASSERT_TRUE(Load(win, plain));
    EXPECT_EQ(u"plain.pdf - PalisorPDF", Text(win->hwndFrame));
    ASSERT_NE(nullptr, win->dm);
    EXPECT_EQ(3, win->dm->PageCount());
    EXPECT_EQ(LifeU16(plain), std::u16string(win->loadedFilePath));
    ASSERT_TRUE(Load(win, titled));
    EXPECT_EQ(u"titled.pdf - [A Report on Seals] - PalisorPDF", Text(win->hwndFrame));
}

TEST_F(WindowLifeTest, HistoryCarriesOverOnlyForTheSameFile)
{
    WindowInfo* win = NewWindow();
    std::string a = Pdf("a.pdf", 5);
    std::string b = Pdf("b.pdf", 5);
    ASSERT_TRUE(Load(win, a));
    win->dm->GoToPage(3, 0, true);
    win->dm->GoToPage(4, 0, true);
    ASSERT_FALSE(win->dm->navHistory.IsEmpty());
    ASSERT_TRUE(Load(win, a));
    EXPECT_FALSE(win->dm->navHistory.IsEmpty());
    ASSERT_TRUE(Load(win, b));
    EXPECT_TRUE(win->dm->navHistory.IsEmpty());
}

TEST_F(WindowLifeTest, RememberedStateIsApplied)
{
    std::string doc = Pdf("doc.pdf", 3);
    struct Case {
        const char* what;
        const char* zoom;
        int page;
        int scrollY;
        bool remember;
        int wantPage;
        bool atTop;
    } cases[] = {
        {"fit content reopens at the top of the saved page", "fit content", 2, 300, true, 2, true},
        {"a saved page above the count opens the last", "100", 9, 0, true, 3, false},
        {"no state per document: the defaults apply", "100", 2, 0, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WindowInfo* win = NewWindow();
        gGlobalPrefs->RememberStatePerDocument = c.remember;
        DisplayState* ds = NewDisplayState(LifeU16(doc).c_str());
        ds->PageNo = c.page;
        free(ds->Zoom);
        ds->Zoom = str::Dup(c.zoom);
        ds->ScrollPos = PrefsPoint{0, c.scrollY};
        free(ds->DisplayMode);
        ds->DisplayMode = str::Dup(u"single page");
        FileHistory::Append(ds);
        ASSERT_TRUE(Load(win, doc));
        EXPECT_EQ(c.wantPage, win->dm->CurrentPageNo());
        if (c.atTop) {
            EXPECT_LT(win->dm->GetScrollState().y, 100.0);
        }
        EXPECT_EQ(c.remember, win->dm->GetDisplayMode() == DM_SINGLE_PAGE);
        HWND frame = win->hwndFrame;
        DestroyWindowInfo(win);
        DestroyWindow(frame);
        FileHistory::Clear();
    }
}

TEST_F(WindowLifeTest, FailedAutomaticReloadKeepsTheViewAndMarksTheTitle)
{
    WindowInfo* win = NewWindow();
    std::string doc = Pdf("doc.pdf", 4);
    ASSERT_TRUE(Load(win, doc));
    win->dm->GoToPage(3, 0);
    DisplayModel* before = win->dm;
    DisplayState* state = NewDisplayState(LifeU16(doc).c_str());
    win->dm->GetDisplayState(state);
    {
        std::ofstream half(doc, std::ios::binary | std::ios::trunc);
        half << "%PDF-1.7\n1 0 obj\n<< /Type /Catalog";
    }
    EXPECT_TRUE(Load(win, doc, state, false, false));
    EXPECT_EQ(before, win->dm);
    EXPECT_EQ(3, win->dm->CurrentPageNo());
    EXPECT_EQ(u"[Changes detected; refreshing] doc.pdf - PalisorPDF", Text(win->hwndFrame));
    DeleteDisplayState(state);
}

// Outside plug-in mode the file is watched: a change that cannot be read keeps the view, and the
// file that comes back whole is read again, however it comes back, as often as it happens: an
// editor's copy renamed over it, the file deleted and made again a while later, the file
// truncated and written again. Each is written as programs write, a part at a time, so that a
// reload on the way meets a file it cannot read.
TEST_F(WindowLifeTest, AFileThatComesBackAfterAFailedReloadIsReadAgain)
{
    const std::string doc = Pdf("watched.pdf", 2);
    const std::u16string path = LifeU16(doc);
    WindowInfo* win = NewWindow();
    LoadArgs args(path.c_str(), win);
    ASSERT_EQ(win, LoadDocument(args));
    ASSERT_NE(nullptr, win->fileWatch);
    auto pagesBecome = [&](int n) {
        for (int i = 0; i < 200; ++i) {
            PumpLife();
            if (win->dm != nullptr && win->dm->PageCount() == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    };
    auto titleMarked = [&] {
        for (int i = 0; i < 200; ++i) {
            PumpLife();
            if (Text(win->hwndFrame).rfind(u"[Changes detected", 0) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    };
    auto pause = [] {
        for (int i = 0; i < 8; ++i) {
            PumpLife();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    };
    // The bytes of the file written into the path in two parts, with a pause between.
    auto writeInParts = [&](const std::string& from, const std::string& to) {
        const std::string bytes = ReadFile(from);
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
        out.flush();
        pause();
        out.write(bytes.data() + bytes.size() / 2,
                  static_cast<std::streamsize>(bytes.size() - bytes.size() / 2));
    };
    const std::string half = m_dir.Path() + "/half.pdf";
    std::ofstream(half, std::ios::binary) << "%PDF-1.7\n1 0 obj\n<< /Type /Catalog";
    enum class Way {
        RenamedOver,
        DeletedAndMadeAgain,
        TruncatedAndRewritten,
        GoneAtAReloadThenMadeAgain,
        GoneAtAReloadThenRenamedBack
    };
    const struct {
        const char* name;
        Way way;
        int pages;
    } kCases[] = {
        {"an editor's copy renamed over it", Way::RenamedOver, 3},
        {"deleted, made again later", Way::DeletedAndMadeAgain, 4},
        {"truncated, written again", Way::TruncatedAndRewritten, 5},
        {"renamed over again", Way::RenamedOver, 6},
        // The person's reload met no file (the window then shows none): the watch reads the
        // file that comes back.
        {"gone at a reload, made again", Way::GoneAtAReloadThenMadeAgain, 7},
        {"gone at a reload, renamed back", Way::GoneAtAReloadThenRenamedBack, 8},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string good = Pdf("good" + std::to_string(c.pages) + ".pdf", c.pages);
        const std::string copy = doc + ".tmp";
        switch (c.way) {
        case Way::RenamedOver:
            // A save that failed half-way, then the whole one.
            writeInParts(half, copy);
            fs::rename(copy, doc);
            EXPECT_TRUE(titleMarked());
            writeInParts(good, copy);
            fs::rename(copy, doc);
            break;
        case Way::DeletedAndMadeAgain:
            fs::remove(doc);
            pause();
            EXPECT_EQ(c.pages - 1, win->dm != nullptr ? win->dm->PageCount() : -1);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            writeInParts(good, doc);
            break;
        case Way::TruncatedAndRewritten:
            fs::resize_file(doc, 0);
            EXPECT_TRUE(titleMarked());
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            writeInParts(good, doc);
            break;
        case Way::GoneAtAReloadThenMadeAgain:
        case Way::GoneAtAReloadThenRenamedBack:
            fs::rename(doc, doc + ".away");
            pause();
            ReloadDocument(win, false);
            ASSERT_TRUE(IsWindowInfoValid(win));
            EXPECT_EQ(nullptr, win->dm);
            pause();
            fs::remove(doc + ".away");
            if (c.way == Way::GoneAtAReloadThenMadeAgain) {
                writeInParts(good, doc);
            } else {
                writeInParts(good, copy);
                fs::rename(copy, doc);
            }
            break;
        }
        EXPECT_TRUE(pagesBecome(c.pages));
        EXPECT_EQ(u"watched.pdf - PalisorPDF", Text(win->hwndFrame));
        ASSERT_NE(nullptr, win->fileWatch);
    }
}

TEST_F(WindowLifeTest, SideFileOpensItsDocument)
{
    NewWindow();
    std::string doc = Pdf("doc.pdf", 2);
    std::ofstream(doc + ".smx") << "# annotations\n";
    std::u16string side = LifeU16(doc + ".smx");
    LoadArgs args(side.c_str());
    WindowInfo* win = LoadDocument(args);
    ASSERT_NE(nullptr, win);
    ASSERT_NE(nullptr, win->dm);
    EXPECT_EQ(LifeU16(doc), std::u16string(win->loadedFilePath));
}

TEST_F(WindowLifeTest, LoadingOutsidePluginModeKeepsHistoryWatchAndRecentList)
{
    std::string doc = Pdf("doc.pdf", 2);
    const std::u16string path = LifeU16(doc);
    const std::string recent = m_dir.Path() + "/data/recently-used.xbel";

    gPluginMode = true;
    WindowInfo* hosted = NewWindow();
    LoadArgs hostedArgs(path.c_str(), hosted);
    ASSERT_EQ(hosted, LoadDocument(hostedArgs));
    EXPECT_NE(nullptr, hosted->dm);
    EXPECT_EQ(nullptr, FileHistory::Find(path.c_str()));
    EXPECT_EQ(nullptr, hosted->fileWatch);
    EXPECT_FALSE(fs::exists(recent));
    HWND frame = hosted->hwndFrame;
    DestroyWindowInfo(hosted);
    DestroyWindow(frame);

    gPluginMode = false;
    DisplayState* other = NewDisplayState(u"/elsewhere/other.pdf");
    FileHistory::Append(other);
    DisplayState* mine = NewDisplayState(path.c_str());
    mine->OpenCount = 4;
    FileHistory::Append(mine);
    WindowInfo* win = NewWindow();
    LoadArgs args(path.c_str(), win);
    ASSERT_EQ(win, LoadDocument(args));
    EXPECT_EQ(mine, gGlobalPrefs->FileStates->At(0));
    EXPECT_EQ(5, mine->OpenCount);
    EXPECT_NE(nullptr, win->fileWatch);
    EXPECT_TRUE(fs::exists(m_settings));
    ASSERT_TRUE(fs::exists(recent));
    EXPECT_NE(std::string::npos, ReadFile(recent).find("file://" + doc));
}

TEST_F(WindowLifeTest, MissingFileIsReportedAndMarked)
{
    WindowInfo* win = NewWindow();
    const std::u16string gone = LifeU16(m_dir.Path() + "/gone.pdf");
    FileHistory::Append(NewDisplayState(gone.c_str()));
    LoadArgs args(gone.c_str(), win);
    EXPECT_EQ(nullptr, LoadDocument(args));
    NotificationWnd* note = win->notifications->GetForGroup(NG_RESPONSE_TO_ACTION);
    ASSERT_NE(nullptr, note);
    EXPECT_EQ(u"File " + gone + u" not found", Text(note->hwnd));
    EXPECT_TRUE(FileHistory::Find(gone.c_str())->IsMissing);
    EXPECT_TRUE(fs::exists(m_settings));
}

TEST_F(WindowLifeTest, RememberedPasswordsComeLastFirstBeforeTheDialog)
{
    std::string doc = Encrypted("enc.pdf", "secret");
    WindowInfo* win = NewWindow();
    str::ReplacePtr(&gGlobalPrefs->DefaultPasswords, u"secret wrong");
    ASSERT_TRUE(Load(win, doc));
    EXPECT_TRUE(m_ask.fileNames.empty());

    // Both remembered ones fail: the dialog is asked, with the file name, offering to remember.
    str::ReplacePtr(&gGlobalPrefs->DefaultPasswords, u"\"no good\" wrong");
    m_ask.answers = {u"secret"};
    ASSERT_TRUE(Load(win, doc));
    ASSERT_EQ(1u, m_ask.fileNames.size());
    EXPECT_EQ(u"enc.pdf", m_ask.fileNames[0]);
    EXPECT_TRUE(m_ask.offeredRemember[0]);

    // Without remembered files the dialog offers no flag.
    str::ReplacePtr(&gGlobalPrefs->DefaultPasswords, nullptr);
    gGlobalPrefs->RememberOpenedFiles = false;
    m_ask = AskLog{{u"secret"}, {}, {}, 0};
    ASSERT_TRUE(Load(win, doc));
    ASSERT_EQ(1u, m_ask.offeredRemember.size());
    EXPECT_FALSE(m_ask.offeredRemember[0]);
}

TEST_F(WindowLifeTest, WrongPasswordThenCancelLeavesNoDocument)
{
    std::string doc = Encrypted("enc.pdf", "secret");
    std::string other = Pdf("other.pdf", 2);
    WindowInfo* win = NewWindow();
    ASSERT_TRUE(Load(win, other));
    m_ask.answers = {u"wrong"};
    EXPECT_FALSE(Load(win, doc));
    EXPECT_EQ(2u, m_ask.fileNames.size());
    EXPECT_EQ(nullptr, win->dm);
    EXPECT_EQ(u"enc.pdf - PalisorPDF", Text(win->hwndFrame));
    EXPECT_EQ(LifeU16(doc), std::u16string(win->loadedFilePath));
    EXPECT_FALSE(IsWindowVisible(win->hwndCueBanner));
    EXPECT_EQ(0, win->sidebarMode);
}

TEST_F(WindowLifeTest, PasswordTypedIntoDialog130OpensTheDocument)
{
    gAskPassword = AskPasswordInDialog;
    QueueAutomationAnswer(130, {TypeText(1007, u"secret"), PressButton(IDOK)});
    std::string doc = Encrypted("enc.pdf", "secret");
    WindowInfo* win = NewWindow();
    EXPECT_TRUE(Load(win, doc));
    EXPECT_EQ(3, win->dm->PageCount());
}

// A worker that runs until it is asked to stop.
DWORD SpinUntilCanceled(void* flag)
{
    auto* canceled = static_cast<std::atomic<bool>*>(flag);
    while (!canceled->load())
        SleepEx(1, FALSE);
    return 0;
}

TEST_F(WindowLifeTest, ClosingTheLastWindowKeepsTheStartPage)
{
    WindowInfo* win = NewWindow();
    std::string doc = Pdf("doc.pdf", 3);
    ASSERT_TRUE(Load(win, doc));
    win->findThread = CreateThread(nullptr, 0, SpinUntilCanceled, &win->findCanceled, 0, nullptr);
    CloseDocumentAndWindow(win, false, false);
    ASSERT_TRUE(IsWindowInfoValid(win));
    EXPECT_EQ(nullptr, win->dm);
    EXPECT_EQ(nullptr, win->loadedFilePath);
    EXPECT_EQ(u"PalisorPDF", Text(win->hwndFrame));
    auto style = static_cast<DWORD>(GetWindowLongPtrW(win->hwndCanvas, GWL_STYLE));
    EXPECT_EQ(0u, style & (WS_HSCROLL | WS_VSCROLL));
    // The find worker was stopped and waited for before the engine went.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(win->findThread, 0));
    EXPECT_FALSE(win->findCanceled);
    CloseHandle(win->findThread);
    win->findThread = nullptr;
    EXPECT_FALSE(TakeQuit());
}

TEST_F(WindowLifeTest, EmptyWindowShowsTheStartPageWithItsMenu)
{
    WindowInfo* win = NewWindow();
    const std::string doc = Pdf("read.pdf", 2);
    const std::u16string path = LifeU16(doc);
    LoadArgs args(path.c_str(), win);
    ASSERT_EQ(win, LoadDocument(args)); // outside plug-in mode: into the history
    CloseDocumentAndWindow(win, false, false);
    ASSERT_EQ(nullptr, win->dm);
    // The canvas paints the start page: the document and "Open a document...".
    InvalidateRect(win->hwndCanvas, nullptr, FALSE);
    UpdateWindow(win->hwndCanvas);
    ASSERT_EQ(2u, win->staticLinks.Size());
    const StaticLinkInfo link = win->staticLinks.At(0);
    EXPECT_EQ(LifeU16(doc), std::u16string(link.target));
    DisplayState* ds = FileHistory::Find(link.target);
    ASSERT_NE(nullptr, ds);
    const LPARAM at = MAKELPARAM(link.rect.x + 30, link.rect.y + 30);

    // A right click opens the start page's menu; "Pin Document".
    QueueAutomationAnswer(AUTOMATION_MENU, {PressButton(481)});
    SendMessageW(win->hwndCanvas, WM_RBUTTONDOWN, MK_RBUTTON, at);
    SendMessageW(win->hwndCanvas, WM_RBUTTONUP, 0, at);
    EXPECT_TRUE(ds->IsPinned);
    // The menu key opens it over the link under the cursor; "Pin Document" again.
    POINT screen{link.rect.x + 30, link.rect.y + 30};
    ClientToScreen(win->hwndCanvas, &screen);
    SetCursorPos(screen.x, screen.y);
    QueueAutomationAnswer(AUTOMATION_MENU, {PressButton(481)});
    SendMessageW(win->hwndCanvas, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(win->hwndCanvas), -1);
    EXPECT_FALSE(ds->IsPinned);
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());

    // A left click on it opens the document again in this window.
    SendMessageW(win->hwndCanvas, WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendMessageW(win->hwndCanvas, WM_LBUTTONUP, 0, at);
    ASSERT_NE(nullptr, win->dm);
    EXPECT_EQ(2, win->dm->PageCount());
    EXPECT_TRUE(win->staticLinks.IsEmpty());
}

// Shift+F10 on the frame or in a tree, as the keyboard's context menu arrives: where the menu
// opens (its window's corner, in screen coordinates) and what it offers.
POINT KeyboardMenu(HWND focus, std::vector<AutomationAction> answer)
{
    POINT at{-1, -1};
    answer.insert(answer.begin(), InspectDialog([&](HWND menu) {
                      RECT r{};
                      GetWindowRect(menu, &r);
                      at = POINT{r.left, r.top};
                  }));
    QueueAutomationAnswer(AUTOMATION_MENU, answer);
    SetFocus(focus);
    BYTE keys[256] = {};
    keys[VK_SHIFT] = 0x80;
    SetKeyboardState(keys);
    SendMessageW(focus, WM_SYSKEYDOWN, VK_F10, 0);
    keys[VK_SHIFT] = 0;
    SetKeyboardState(keys);
    SendMessageW(focus, WM_SYSKEYUP, VK_F10, 0);
    return at;
}

TEST_F(WindowLifeTest, KeyboardMenusOpenAtTheSelectionTheSealAndTheFirstDocument)
{
    WindowInfo* win = NewWindow();
    const std::u16string path = LifeU16(Pdf("doc.pdf", 2));
    LoadArgs args(path.c_str(), win);
    ASSERT_EQ(win, LoadDocument(args)); // outside plug-in mode: into the history
    win->dm->Engine()->LoadPage(1);
    // The pointer is nowhere near: it places nothing.
    SetCursorPos(5000, 5000);
    auto onScreen = [&](POINT pt) {
        ClientToScreen(win->hwndCanvas, &pt);
        return pt;
    };

    // On the selection's middle.
    win->selectionOnPage = SelectionOnPage::FromRectangle(win->dm, RectI{40, 60, 100, 30});
    ASSERT_NE(nullptr, win->selectionOnPage);
    win->showSelection = true;
    POINT at = KeyboardMenu(win->hwndFrame, {CloseDialog()});
    EXPECT_EQ(onScreen(POINT{90, 75}).x, at.x);
    EXPECT_EQ(onScreen(POINT{90, 75}).y, at.y);
    DeleteSelectionInfo(win, true);

    // On a seal waiting to be signed, with its entries: "Rotate Left" turns it.
    auto* engine = dynamic_cast<PdfEngineImpl*>(win->dm->Engine());
    ASSERT_NE(nullptr, engine);
    fz_image* image = MakeSealImage(engine, 40, 20, 72, [](int, int) { return 0xFF0000u; });
    ASSERT_NE(nullptr, image);
    {
        SealList seals(engine);
        SigPos* seal = seals.Add(image, 1, 120, 150);
        ASSERT_NE(nullptr, seal);
        engine->SetPendingSignature(&seals.list);
        const PointI centre = win->dm->CvtToScreen(1, PointD{120, 150});
        at = KeyboardMenu(win->hwndFrame, {PressButton(421)});
        EXPECT_EQ(onScreen(POINT{centre.x, centre.y}).x, at.x);
        EXPECT_EQ(onScreen(POINT{centre.x, centre.y}).y, at.y);
        EXPECT_NE(0, seal->rotation);
    }
    DropImage(engine, image);

    // The outline has no menu, and the canvas's is not opened for it.
    at = KeyboardMenu(win->bookmarksTree, {CloseDialog()});
    EXPECT_EQ(-1, at.x);
    EXPECT_EQ(1u, GetQueuedAutomationAnswerCount());
    ClearAutomationAnswers();

    // The start page's first document, its menu: "Pin Document".
    CloseDocumentAndWindow(win, false, false);
    ASSERT_EQ(nullptr, win->dm);
    InvalidateRect(win->hwndCanvas, nullptr, FALSE);
    UpdateWindow(win->hwndCanvas);
    ASSERT_FALSE(win->staticLinks.IsEmpty());
    const StaticLinkInfo first = win->staticLinks.At(0);
    DisplayState* ds = FileHistory::Find(first.target);
    ASSERT_NE(nullptr, ds);
    const bool pinned = ds->IsPinned;
    at = KeyboardMenu(win->hwndFrame, {PressButton(481)});
    const POINT middle =
        onScreen(POINT{first.rect.x + first.rect.dx / 2, first.rect.y + first.rect.dy / 2});
    EXPECT_EQ(middle.x, at.x);
    EXPECT_EQ(middle.y, at.y);
    EXPECT_NE(pinned, ds->IsPinned);
}

TEST_F(WindowLifeTest, QuitIfLastHidesSavesAndQuits)
{
    WindowInfo* win = NewWindow();
    HWND frame = win->hwndFrame;
    CloseDocumentAndWindow(win, true, false);
    EXPECT_TRUE(WindowList().IsEmpty());
    EXPECT_FALSE(IsWindow(frame));
    EXPECT_TRUE(fs::exists(m_settings));
    EXPECT_TRUE(TakeQuit());
}

TEST_F(WindowLifeTest, RunningPrintAsksAndNoKeepsEverything)
{
    WindowInfo* win = NewWindow();
    ASSERT_TRUE(Load(win, Pdf("doc.pdf", 2)));
    win->printThread = CreateThread(nullptr, 0, SpinUntilCanceled, &win->printCanceled, 0, nullptr);
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {PressButton(IDNO)});
    CloseDocumentAndWindow(win, true, false);
    ASSERT_TRUE(IsWindowInfoValid(win));
    EXPECT_NE(nullptr, win->dm);
    EXPECT_NE(nullptr, win->printThread);
    EXPECT_FALSE(TakeQuit());

    // Yes stops the worker before the window goes; its handle stays its owner's.
    const HANDLE worker = win->printThread;
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {PressButton(IDYES)});
    CloseDocumentAndWindow(win, true, false);
    EXPECT_TRUE(WindowList().IsEmpty());
    EXPECT_TRUE(TakeQuit());
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(worker, 0));
    CloseHandle(worker);
}

// The last window stays with the start page when its document is closed: No keeps the document
// and the job, Yes stops the job before the document goes, as for a window that goes.
TEST_F(WindowLifeTest, RunningPrintInTheLastKeptWindowIsAbortedOnYes)
{
    WindowInfo* win = NewWindow();
    ASSERT_TRUE(Load(win, Pdf("doc.pdf", 2)));
    win->printThread = CreateThread(nullptr, 0, SpinUntilCanceled, &win->printCanceled, 0, nullptr);
    ASSERT_NE(nullptr, win->printThread);
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {PressButton(IDNO)});
    CloseDocumentAndWindow(win, false, false);
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
    EXPECT_NE(nullptr, win->dm);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(win->printThread, 0));

    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {PressButton(IDYES)});
    CloseDocumentAndWindow(win, false, false);
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
    ASSERT_TRUE(IsWindowInfoValid(win));
    EXPECT_EQ(nullptr, win->dm);
    EXPECT_FALSE(TakeQuit());
    const bool ended = WaitForSingleObject(win->printThread, 0) == WAIT_OBJECT_0;
    EXPECT_TRUE(ended) << "the job still runs";
    EXPECT_FALSE(win->printCanceled.load());
    if (!ended) {
        win->printCanceled = true;
        WaitForSingleObject(win->printThread, INFINITE);
        win->printCanceled = false;
    }
    CloseHandle(win->printThread);
    win->printThread = nullptr;
}

TEST_F(WindowLifeTest, FullScreenOnlyOutsidePluginMode)
{
    WindowInfo* win = NewWindow();
    RECT before{};
    GetWindowRect(win->hwndFrame, &before);
    const LONG_PTR style = GetWindowLongPtrW(win->hwndFrame, GWL_STYLE);

    gPluginMode = true;
    EnterFullScreen(win);
    EXPECT_FALSE(win->fullscreen);
    EXPECT_EQ(style, GetWindowLongPtrW(win->hwndFrame, GWL_STYLE));
    win->fullscreen = true; // as if it were: leaving it changes nothing either
    ExitFullScreen(win);
    EXPECT_TRUE(win->fullscreen);
    win->fullscreen = false;
    OnMenuExit();
    EXPECT_FALSE(TakeQuit());

    gPluginMode = false;
    EnterFullScreen(win);
    ASSERT_TRUE(win->fullscreen);
    EXPECT_EQ(0, GetWindowLongPtrW(win->hwndFrame, GWL_STYLE) & WS_CAPTION);
    EXPECT_FALSE(IsWindowVisible(win->hwndReBar));
    ExitFullScreen(win);
    EXPECT_FALSE(win->fullscreen);
    EXPECT_EQ(style, GetWindowLongPtrW(win->hwndFrame, GWL_STYLE));
    RECT after{};
    GetWindowRect(win->hwndFrame, &after);
    EXPECT_EQ(before.left, after.left);
    EXPECT_EQ(before.top, after.top);
    EXPECT_EQ(before.right, after.right);
    EXPECT_EQ(before.bottom, after.bottom);
    EXPECT_TRUE(IsWindowVisible(win->hwndReBar));
}

// The first window's frame fills a host window: full screen and presentation take the host to
// the monitor, the frame with it, and leaving them puts both back where they were, every time.
TEST_F(WindowLifeTest, AHostedFramesFullScreenTakesItsHostAndGivesItBack)
{
    HWND host = CreateWindowExW(0, u"Static", u"host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 41, 60,
                                1000, 740, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, host);
    WindowInfo* win = CreateAndShowWindowInfo(host, nullptr);
    ASSERT_NE(nullptr, win);
    ASSERT_TRUE(Load(win, Pdf("hosted.pdf", 3)));
    EXPECT_EQ(host, PlacedWindow(win));
    RECT hostBefore{}, frameBefore{};
    GetWindowRect(host, &hostBefore);
    GetWindowRect(win->hwndFrame, &frameBefore);
    const LONG_PTR hostStyle = GetWindowLongPtrW(host, GWL_STYLE);
    const RectI monitor = GetMonitorRect(host);
    for (int round = 0; round < 3; ++round) {
        for (bool presentation : {false, true}) {
            SCOPED_TRACE(presentation ? "presentation" : "full screen");
            EnterFullScreen(win, presentation);
            RECT r{};
            GetWindowRect(host, &r);
            EXPECT_EQ(monitor, RectI::FromRECT(r));
            GetWindowRect(win->hwndFrame, &r);
            EXPECT_EQ(monitor, RectI::FromRECT(r));
            GetWindowRect(win->hwndCanvas, &r);
            EXPECT_EQ(monitor, RectI::FromRECT(r));
            ExitFullScreen(win);
            EXPECT_EQ(hostStyle, GetWindowLongPtrW(host, GWL_STYLE));
            GetWindowRect(host, &r);
            EXPECT_TRUE(EqualRect(&hostBefore, &r));
            GetWindowRect(win->hwndFrame, &r);
            EXPECT_TRUE(EqualRect(&frameBefore, &r));
        }
    }
    // The place remembered is the host's, in screen coordinates.
    RememberWindowState(win);
    EXPECT_EQ(41, gGlobalPrefs->WindowPos.X);
    EXPECT_EQ(60, gGlobalPrefs->WindowPos.Y);
    // In plug-in mode a hosted frame's place is the control's.
    gPluginMode = true;
    EXPECT_EQ(nullptr, PlacedWindow(win));
    gPluginMode = false;
    HWND frame = win->hwndFrame;
    DestroyWindowInfo(win);
    DestroyWindow(frame);
    DestroyWindow(host);
}

// Settings > Time Stamp and Signature Appearance open their dialogs over the frame; what they
// save is what the next signing reads.
TEST_F(WindowLifeTest, TheSigningSettingsCommandsSaveWhatSigningReads)
{
    WindowInfo* win = NewWindow();
    QueueAutomationAnswer(IDD_TIMESTAMP_SETTINGS,
                          {PressButton(IDC_TIMESTAMP_ENABLE),
                           TypeText(IDC_TIMESTAMP_URL, u"http://127.0.0.1:9/tsa"),
                           PressButton(IDOK)});
    SendMessageW(win->hwndFrame, WM_COMMAND, 801, 0);
    WCHAR* url = nullptr;
    ASSERT_TRUE(IsTimeStampEnabled(&url));
    EXPECT_EQ(u"http://127.0.0.1:9/tsa", std::u16string(url));
    delete[] url;
    // Cancelled, nothing changes.
    QueueAutomationAnswer(IDD_TIMESTAMP_SETTINGS,
                          {PressButton(IDC_TIMESTAMP_ENABLE), PressButton(IDCANCEL)});
    SendMessageW(win->hwndFrame, WM_COMMAND, 801, 0);
    ASSERT_TRUE(IsTimeStampEnabled(&url));
    delete[] url;

    QueueAutomationAnswer(IDD_SIGNATURE_APPEARANCE,
                          {PressButton(IDC_APPEARANCE_NAME), PressButton(IDOK)});
    SendMessageW(win->hwndFrame, WM_COMMAND, 802, 0);
    EXPECT_EQ(static_cast<DWORD>(IDC_APPEARANCE_NAME - IDC_APPEARANCE_INVISIBLE),
              ReadSignatureAppearance());
    QueueAutomationAnswer(IDD_SIGNATURE_APPEARANCE,
                          {PressButton(IDC_APPEARANCE_INVISIBLE), PressButton(IDOK)});
    SendMessageW(win->hwndFrame, WM_COMMAND, 802, 0);
    EXPECT_EQ(0u, ReadSignatureAppearance());
}

// File > Rename: the file takes the chosen name and the window goes on showing it under it, at
// the same page, with its marks and its history entry; a file it replaces leaves no marks of its
// own behind; refused in plug-in mode.
TEST_F(WindowLifeTest, RenameGivesTheFileItsNewNameAndTheWindowFollows)
{
    WindowInfo* win = NewWindow();
    const std::string old = Pdf("before.pdf", 4);
    Vec<PageAnnotation> marks;
    marks.Append(PageAnnotation{PageAnnotationType::Highlight, 2, RectD{10, 20, 30, 40},
                                PageAnnotationColor{255, 255, 0, 128}});
    ASSERT_TRUE(SaveFileModifications(LifeU16(old).c_str(), &marks));
    ASSERT_TRUE(Load(win, old));
    MarkFileLoaded(win->loadedFilePath);
    win->dm->GoToPage(3, 0, true);
    const std::string renamed = m_dir.Path() + "/after.pdf";
    QueueAutomationAnswer(FILEOPENORD, {TypeText(edt1, LifeU16(renamed)), PressButton(IDOK)});
    SendMessageW(win->hwndFrame, WM_COMMAND, 580, 0);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(renamed));
    ASSERT_NE(nullptr, win->dm);
    EXPECT_EQ(LifeU16(renamed), std::u16string(win->loadedFilePath));
    EXPECT_EQ(u"after.pdf - PalisorPDF", Text(win->hwndFrame));
    EXPECT_EQ(3, win->dm->CurrentPageNo());
    EXPECT_FALSE(fs::exists(old + ".smx"));
    std::unique_ptr<Vec<PageAnnotation>> moved(LoadFileModifications(LifeU16(renamed).c_str()));
    ASSERT_NE(nullptr, moved);
    ASSERT_EQ(1u, moved->Size());
    EXPECT_EQ(2, moved->At(0).pageNo);
    ASSERT_NE(nullptr, win->userAnnotations);
    EXPECT_EQ(1u, win->userAnnotations->Size());
    EXPECT_EQ(nullptr, FileHistory::Find(LifeU16(old).c_str()));
    EXPECT_NE(nullptr, FileHistory::Find(LifeU16(renamed).c_str()));

    // Over a file with marks of its own: they go with the file replaced, the shown file's marks
    // take their place; a file without marks leaves none at the new name.
    const std::string other = Pdf("other.pdf", 2);
    Vec<PageAnnotation> foreign;
    foreign.Append(PageAnnotation{PageAnnotationType::Underline, 1, RectD{1, 2, 3, 4},
                                  PageAnnotationColor{0, 0, 255, 255}});
    ASSERT_TRUE(SaveFileModifications(LifeU16(other).c_str(), &foreign));
    QueueAutomationAnswer(FILEOPENORD, {TypeText(edt1, LifeU16(other)), PressButton(IDOK)});
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {PressButton(IDYES)});
    SendMessageW(win->hwndFrame, WM_COMMAND, 580, 0);
    EXPECT_FALSE(fs::exists(renamed + ".smx"));
    moved.reset(LoadFileModifications(LifeU16(other).c_str()));
    ASSERT_NE(nullptr, moved);
    ASSERT_EQ(1u, moved->Size());
    EXPECT_EQ(PageAnnotationType::Highlight, moved->At(0).type);
    const std::string bare = Pdf("bare.pdf", 2), last = m_dir.Path() + "/last.pdf";
    ASSERT_TRUE(SaveFileModifications(LifeU16(last).c_str(), &foreign));
    ASSERT_TRUE(Load(win, bare));
    QueueAutomationAnswer(FILEOPENORD, {TypeText(edt1, LifeU16(last)), PressButton(IDOK)});
    SendMessageW(win->hwndFrame, WM_COMMAND, 580, 0);
    // No file was at the new name, only marks left behind: no question.
    EXPECT_TRUE(fs::exists(last));
    EXPECT_FALSE(fs::exists(last + ".smx"));
    const std::string renamedAgain = last;

    gPluginMode = true;
    const std::string again = m_dir.Path() + "/again.pdf";
    QueueAutomationAnswer(FILEOPENORD, {TypeText(edt1, LifeU16(again)), PressButton(IDOK)});
    SendMessageW(win->hwndFrame, WM_COMMAND, 580, 0);
    EXPECT_TRUE(fs::exists(renamedAgain));
    EXPECT_FALSE(fs::exists(again));
    ClearAutomationAnswers();
}

// View > Presentation and View > Fullscreen as the menu sends them; Escape leaves either.
// Marks made and not saved yet outlive every reload of the document: one asked for, one after a
// change on disk, the one after a rename, and one of a file that went missing and came back; the
// side file keeps only what was saved. Once saved, the side file is what a reload shows; another
// file that fails to open in the window is never given them.
TEST_F(WindowLifeTest, UnsavedMarksOutliveEveryReload)
{
    WindowInfo* win = NewWindow();
    std::string doc = Pdf("marked.pdf", 4);
    const PageAnnotation savedMark{PageAnnotationType::Highlight, 1, RectD{10, 20, 30, 40},
                                   PageAnnotationColor{255, 255, 0, 128}};
    const PageAnnotation newMark{PageAnnotationType::Underline, 3, RectD{5, 6, 70, 8},
                                 PageAnnotationColor{0, 0, 255, 255}};
    Vec<PageAnnotation> saved;
    saved.Append(savedMark);
    ASSERT_TRUE(SaveFileModifications(LifeU16(doc).c_str(), &saved));
    ASSERT_TRUE(Load(win, doc));
    ASSERT_NE(nullptr, win->userAnnotations);
    win->userAnnotations->Append(newMark);
    win->annotationsModified = true;
    win->dm->Engine()->UpdateUserAnnotations(win->userAnnotations);
    auto shown = [&] {
        return static_cast<PdfEngineImpl*>(win->dm->Engine())->UserAnnotations().Size();
    };

    enum class Way { Asked, ChangedOnDisk, Renamed, MissingThenBack };
    const struct {
        const char* name;
        Way way;
    } kCases[] = {{"reload asked for", Way::Asked},
                  {"changed on disk", Way::ChangedOnDisk},
                  {"renamed", Way::Renamed},
                  {"missing, then back", Way::MissingThenBack}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        switch (c.way) {
        case Way::Asked: SendMessageW(win->hwndFrame, WM_COMMAND, 402, 0); break;
        case Way::ChangedOnDisk:
            Pdf(fs::path(doc).filename().string(), 5);
            ReloadDocument(win, true);
            EXPECT_EQ(5, win->dm->PageCount());
            break;
        case Way::Renamed: {
            const std::string renamed = m_dir.Path() + "/renamed.pdf";
            QueueAutomationAnswer(FILEOPENORD,
                                  {TypeText(edt1, LifeU16(renamed)), PressButton(IDOK)});
            SendMessageW(win->hwndFrame, WM_COMMAND, 580, 0);
            ASSERT_TRUE(fs::exists(renamed));
            doc = renamed;
            break;
        }
        case Way::MissingThenBack:
            fs::rename(doc, doc + ".away");
            SendMessageW(win->hwndFrame, WM_COMMAND, 402, 0);
            PumpLife();
            EXPECT_EQ(nullptr, win->dm);
            ASSERT_NE(nullptr, win->userAnnotations);
            EXPECT_EQ(2u, win->userAnnotations->Size());
            fs::rename(doc + ".away", doc);
            SendMessageW(win->hwndFrame, WM_COMMAND, 402, 0);
            break;
        }
        PumpLife();
        ASSERT_NE(nullptr, win->dm);
        EXPECT_EQ(LifeU16(doc), std::u16string(win->loadedFilePath));
        ASSERT_NE(nullptr, win->userAnnotations);
        ASSERT_EQ(2u, win->userAnnotations->Size());
        EXPECT_EQ(3, win->userAnnotations->At(1).pageNo);
        EXPECT_TRUE(win->annotationsModified);
        EXPECT_EQ(2u, shown());
        std::unique_ptr<Vec<PageAnnotation>> onDisk(LoadFileModifications(LifeU16(doc).c_str()));
        ASSERT_NE(nullptr, onDisk);
        EXPECT_EQ(1u, onDisk->Size());
    }

    // Saved, then the side file replaced by another program: a reload shows what it holds now.
    ASSERT_TRUE(SaveFileModifications(LifeU16(doc).c_str(), win->userAnnotations));
    win->annotationsModified = false;
    fs::remove(doc + ".smx");
    ASSERT_TRUE(SaveFileModifications(LifeU16(doc).c_str(), &saved));
    SendMessageW(win->hwndFrame, WM_COMMAND, 402, 0);
    PumpLife();
    ASSERT_NE(nullptr, win->userAnnotations);
    EXPECT_EQ(1u, win->userAnnotations->Size());
    EXPECT_EQ(1u, shown());

    win->userAnnotations->Append(newMark);
    win->annotationsModified = true;
    EXPECT_FALSE(Load(win, m_dir.Path() + "/elsewhere.pdf"));
    EXPECT_EQ(nullptr, win->userAnnotations);
    EXPECT_FALSE(win->annotationsModified);
}

TEST_F(WindowLifeTest, PresentationAndFullscreenCommandsAndEscape)
{
    WindowInfo* win = NewWindow();
    ASSERT_TRUE(Load(win, Pdf("shown.pdf", 3)));
    const LONG_PTR style = GetWindowLongPtrW(win->hwndFrame, GWL_STYLE);
    auto command = [&](WPARAM id) {
        SendMessageW(win->hwndFrame, WM_COMMAND, id, 0);
        PumpLife();
    };
    auto escape = [&] {
        SendMessageW(win->hwndFrame, WM_CHAR, VK_ESCAPE, 0);
        PumpLife();
    };
    command(414);
    EXPECT_EQ(1, win->presentation);
    EXPECT_FALSE(IsWindowVisible(win->hwndReBar));
    escape();
    EXPECT_EQ(0, win->presentation);

    command(417);
    EXPECT_TRUE(win->fullscreen);
    EXPECT_EQ(0, GetWindowLongPtrW(win->hwndFrame, GWL_STYLE) & WS_CAPTION);
    // A presentation asked for in full screen ends back in full screen.
    command(414);
    EXPECT_EQ(1, win->presentation);
    escape();
    EXPECT_EQ(0, win->presentation);
    EXPECT_TRUE(win->fullscreen);
    command(417);
    EXPECT_FALSE(win->fullscreen);
    EXPECT_EQ(style, GetWindowLongPtrW(win->hwndFrame, GWL_STYLE));

    command(417);
    escape();
    EXPECT_FALSE(win->fullscreen);
    EXPECT_TRUE(IsWindowVisible(win->hwndReBar));
}

TEST_F(WindowLifeTest, SavePrefsWritesOnlyChanges)
{
    WindowInfo* win = NewWindow();
    ASSERT_TRUE(Load(win, Pdf("doc.pdf", 2)));
    MarkFileLoaded(win->loadedFilePath);
    ASSERT_TRUE(SavePrefs());
    struct stat first {};
    ASSERT_EQ(0, stat(m_settings.c_str(), &first));
    const std::string text = ReadFile(m_settings);
    EXPECT_NE(std::string::npos, text.find("ScrollPos"));
    SleepEx(20, FALSE);
    ASSERT_TRUE(SavePrefs());
    struct stat second {};
    ASSERT_EQ(0, stat(m_settings.c_str(), &second));
    EXPECT_EQ(first.st_mtim.tv_sec, second.st_mtim.tv_sec);
    EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);

    // Without state per document only the history's own fields are written.
    gGlobalPrefs->RememberStatePerDocument = false;
    ASSERT_TRUE(SavePrefs());
    const std::string brief = ReadFile(m_settings);
    EXPECT_NE(std::string::npos, brief.find("OpenCount = 1"));
    EXPECT_NE(std::string::npos, brief.find("UseDefaultState = true"));
    EXPECT_EQ(std::string::npos, brief.find("ScrollPos"));
    EXPECT_EQ(std::string::npos, brief.find("ReparseIdx"));

    gPolicyRestrictions = Perm_All & ~Perm_SavePreferences;
    EXPECT_FALSE(SavePrefs());
}

TEST_F(WindowLifeTest, DroppedFilesOpenLinksAndSkipOverlongPaths)
{
    WindowInfo* win = NewWindow();
    std::string doc = Pdf("doc.pdf", 2);
    std::string link = m_dir.Path() + "/shortcut.lnk";
    fs::create_symlink(doc, link);
    // A real file whose path does not fit 260 characters.
    std::string deep = m_dir.Path();
    while (deep.size() < 300)
        deep += "/" + std::string(40, 'd');
    fs::create_directories(deep);
    std::string longDoc = deep + "/long.pdf";
    fs::copy_file(doc, longDoc);

    RECT rc{};
    GetWindowRect(win->hwndCanvas, &rc);
    POINT at{(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
    ASSERT_TRUE(DeliverFileDrop({LifeU16(longDoc)}, at));
    PumpLife();
    EXPECT_EQ(nullptr, win->dm);
    EXPECT_EQ(1u, WindowList().Size());

    ASSERT_TRUE(DeliverFileDrop({LifeU16(link)}, at));
    PumpLife();
    ASSERT_NE(nullptr, win->dm);
    EXPECT_EQ(LifeU16(doc), std::u16string(win->loadedFilePath));

    // Nothing there takes files in plug-in mode.
    DragAcceptFiles(win->hwndCanvas, FALSE);
    EXPECT_FALSE(DeliverFileDrop({LifeU16(doc)}, at));
}

TEST_F(WindowLifeTest, OpenDialogLoadsTheChosenFile)
{
    WindowInfo* win = NewWindow();
    std::string doc = Pdf("chosen.pdf", 2);
    QueueAutomationAnswer(FILEOPENORD, {TypeText(edt1, LifeU16(doc)), PressButton(IDOK)});
    gPluginMode = true;
    OnMenuOpen(win); // no dialog in plug-in mode: the answer stays queued
    EXPECT_EQ(1u, GetQueuedAutomationAnswerCount());
    gPluginMode = false;
    OnMenuOpen(win);
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
    ASSERT_NE(nullptr, win->dm);
    EXPECT_EQ(LifeU16(doc), std::u16string(win->loadedFilePath));
}

TEST_F(WindowLifeTest, FileOnAnotherVolumeTakesOverItsHistory)
{
    const std::string media = m_dir.Path() + "/media";
    setenv(kMediaRootsSetting, media.c_str(), 1);
    fs::create_directories(media + "/reader/NEWSTICK");
    fs::create_directories(media + "/reader/OLDSTICK");
    const std::string moved = Pdf("doc.pdf", 2);
    fs::rename(moved, media + "/reader/NEWSTICK/doc.pdf");
    const std::u16string oldPath = LifeU16(media + "/reader/OLDSTICK/doc.pdf");
    const std::u16string newPath = LifeU16(media + "/reader/NEWSTICK/doc.pdf");
    DisplayState* old = NewDisplayState(oldPath.c_str());
    old->OpenCount = 3;
    FileHistory::Append(old);
    DisplayState* taken = NewDisplayState(newPath.c_str());
    taken->OpenCount = 2;
    taken->IsPinned = true;
    FileHistory::Append(taken);

    WindowInfo* win = NewWindow();
    LoadArgs args(oldPath.c_str(), win);
    ASSERT_EQ(win, LoadDocument(args));
    unsetenv(kMediaRootsSetting);
    ASSERT_NE(nullptr, win->dm);
    EXPECT_EQ(newPath, std::u16string(win->loadedFilePath));
    ASSERT_EQ(1u, gGlobalPrefs->FileStates->Size());
    EXPECT_EQ(old, gGlobalPrefs->FileStates->At(0));
    EXPECT_EQ(newPath, std::u16string(old->FilePath));
    EXPECT_TRUE(old->IsPinned);
    EXPECT_EQ(3 + 2 + 1, old->OpenCount);
}

TEST_F(WindowLifeTest, RightToLeftLayoutIsReset)
{
    WindowInfo* win = NewWindow();
    for (HWND hwnd : {win->hwndFrame, win->hwndToolbar})
        SetWindowLongPtrW(hwnd, GWL_EXSTYLE,
                          GetWindowLongPtrW(hwnd, GWL_EXSTYLE) | WS_EX_LAYOUTRTL);
    ResetWindowRtlLayout(win);
    for (HWND hwnd : {win->hwndFrame, win->hwndToolbar})
        EXPECT_EQ(0, GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_LAYOUTRTL);
}

// Outlines come from files: one nested 50,000 deep loads, opens all its rows, reloads (asked for
// and automatic) with the rows kept open, and closes, all without running out of stack. The
// document is long, so its outline comes once its first page is shown: the sidebar is there
// at once, its rows follow.
TEST_F(WindowLifeTest, DeepOutlineLoadsExpandsReloadsAndCloses)
{
    constexpr int kDepth = 50000;
    constexpr int kPages = 2 * kPagesMeasuredAtOnce;
    const std::string doc = OutlinePdf("deep.pdf", kDepth, true, kPages);
    WindowInfo* win = NewWindow();
    ASSERT_TRUE(Load(win, doc));
    ASSERT_EQ(kSidebarBookmarks, win->sidebarMode);
    ASSERT_TRUE(ShowFirstPageAndWaitForBookmarks(win));
    HWND tree = win->bookmarksTree;
    auto depthOfLastRow = [&] {
        auto row =
            reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_LASTVISIBLE, 0));
        int depth = 0;
        for (; row != nullptr; ++depth)
            row = reinterpret_cast<HTREEITEM>(
                SendMessageW(tree, TVM_GETNEXTITEM, TVGN_PARENT, reinterpret_cast<LPARAM>(row)));
        return depth;
    };
    EXPECT_EQ(1, depthOfLastRow());

    // Numpad "*" opens the selected first row and every row below it.
    SendMessageW(tree, WM_KEYDOWN, VK_MULTIPLY, 0);
    EXPECT_EQ(kDepth, depthOfLastRow());
    UpdateWindow(tree);

    for (bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "automatic reload" : "reload");
        ReloadDocument(win, automatic);
        ASSERT_NE(nullptr, win->dm);
        EXPECT_EQ(kSidebarBookmarks, win->sidebarMode);
        ASSERT_TRUE(ShowFirstPageAndWaitForBookmarks(win));
        EXPECT_EQ(static_cast<size_t>(kDepth - 1), win->bookmarksExpanded.Size());
        EXPECT_EQ(kDepth, depthOfLastRow());
    }

    // Closed outside plug-in mode with another window left, its state goes into the history.
    const std::u16string path = LifeU16(doc);
    FileHistory::Append(NewDisplayState(path.c_str()));
    ASSERT_NE(nullptr, NewWindow());
    CloseDocumentAndWindow(win, true, false);
    DisplayState* state = FileHistory::Find(path.c_str());
    ASSERT_NE(nullptr, state);
    ASSERT_NE(nullptr, state->TocState);
    EXPECT_EQ(static_cast<size_t>(kDepth - 1), state->TocState->Size());
}

// A long flat outline loads once the first page is shown, without holding up the window, and
// the sidebar follows a jump to a distant page without holding it up either.
TEST_F(WindowLifeTest, LongFlatOutlineLoadsAndFollowsJumpsQuickly)
{
    // The window thread's own time: other programs on a busy machine do not count.
    auto threadTime = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    constexpr int kEntries = 20000;
    constexpr int kPages = 2000;
    const std::string doc = OutlinePdf("flat.pdf", kEntries, false, kPages);
    WindowInfo* win = NewWindow();
    const auto start = threadTime();
    ASSERT_TRUE(Load(win, doc));
    ASSERT_EQ(kSidebarBookmarks, win->sidebarMode);
    ASSERT_TRUE(ShowFirstPageAndWaitForBookmarks(win));
    const auto loaded = threadTime() - start;
    EXPECT_LT(loaded, std::chrono::seconds(2));
    EXPECT_EQ(kEntries, SendMessageW(win->bookmarksTree, TVM_GETCOUNT, 0, 0));

    for (int page : {kPages - 1, 7, kPages / 2, kPages}) {
        SCOPED_TRACE(page);
        const auto before = threadTime();
        win->dm->GoToPage(page, 0, true);
        const auto took = threadTime() - before;
        EXPECT_LT(took, std::chrono::milliseconds(100));
        auto selected = reinterpret_cast<HTREEITEM>(
            SendMessageW(win->bookmarksTree, TVM_GETNEXTITEM, TVGN_CARET, 0));
        TVITEMW item{};
        item.mask = TVIF_PARAM;
        item.hItem = selected;
        ASSERT_TRUE(
            SendMessageW(win->bookmarksTree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)));
        EXPECT_EQ(page, reinterpret_cast<DocTocItem*>(item.lParam)->pageNo);
    }
    std::cout << "[ MEASURED ] 20,000-entry outline loaded in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(loaded).count() << " ms\n";
}

// Reloading and closing while the outline is being read on the model's thread: the pass stops
// and the model waits for it; the reloaded document's outline still comes whole.
TEST_F(WindowLifeTest, ReloadAndCloseWhileTheOutlineIsRead)
{
    constexpr int kEntries = 20000;
    const std::string doc = OutlinePdf("flat.pdf", kEntries, false, 2000);
    WindowInfo* win = NewWindow();
    ASSERT_TRUE(Load(win, doc));
    StartDocumentPasses(win);
    ReloadDocument(win, false);
    ASSERT_NE(nullptr, win->dm);
    ASSERT_TRUE(ShowFirstPageAndWaitForBookmarks(win));
    EXPECT_EQ(kEntries, SendMessageW(win->bookmarksTree, TVM_GETCOUNT, 0, 0));

    ReloadDocument(win, true);
    StartDocumentPasses(win);
    ASSERT_NE(nullptr, NewWindow());
    CloseDocumentAndWindow(win, true, false);
    PumpLife();
    EXPECT_FALSE(IsWindowInfoValid(win));
}

// The File drop-down opened from the menu strip, as a person opens it: each recent file once.
// A recent file already shown comes forward in its window, from the menu of that window or of
// another, without being read again or opened a second time; one shown nowhere opens.
TEST_F(WindowLifeTest, ARecentFileAlreadyShownComesForward)
{
    const std::string a = Pdf("a.pdf", 2), b = Pdf("b.pdf", 3);
    const std::u16string first = LifeU16(a);
    WindowInfo* win = NewWindow();
    LoadArgs args(first.c_str(), win);
    ASSERT_EQ(win, LoadDocument(args));
    FileHistory::Append(NewDisplayState(LifeU16(b).c_str())); // the history: a.pdf, b.pdf
    const DisplayModel* shown = win->dm;
    WindowInfo* other = NewWindow();
    for (HWND from : {win->hwndFrame, other->hwndFrame}) {
        SendMessageW(from, WM_COMMAND, 510, 0);
        PumpLife();
        EXPECT_EQ(2u, WindowList().Size());
        EXPECT_EQ(shown, win->dm) << "not read again";
        EXPECT_EQ(nullptr, other->loadedFilePath);
        EXPECT_EQ(win->hwndFrame, GetForegroundWindow());
    }
    SendMessageW(other->hwndFrame, WM_COMMAND, 511, 0);
    PumpLife();
    EXPECT_EQ(2u, WindowList().Size());
    ASSERT_NE(nullptr, other->dm);
    EXPECT_EQ(3, other->dm->PageCount());
}

TEST_F(WindowLifeTest, FileDropDownListsEachRecentFileOnce)
{
    const std::string a = Pdf("a.pdf", 1);
    const std::string b = Pdf("b.pdf", 1);
    for (const std::string& doc : {a, b})
        FileHistory::Append(NewDisplayState(LifeU16(doc).c_str()));
    WindowInfo* win = NewWindow();
    ASSERT_NE(nullptr, win->hwndMenuBar);
    constexpr UINT MN_GETHMENU = 0x01E1; // the menu a menu window shows
    std::vector<UINT> history;
    QueueAutomationAnswer(
        AUTOMATION_MENU,
        {InspectDialog([&](HWND popup) {
             auto menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
             for (int i = 0; i < GetMenuItemCount(menu); ++i) {
                 const UINT id = GetMenuItemID(menu, i);
                 if (id >= IDM_FILE_HISTORY_FIRST && id < IDM_FILE_HISTORY_FIRST + 10)
                     history.push_back(id);
             }
         }),
         CloseDialog()});
    OpenMenuBarDropDown(win, win->hwndFrame, CmdMenuBarFirst);
    EXPECT_EQ((std::vector<UINT>{IDM_FILE_HISTORY_FIRST, IDM_FILE_HISTORY_FIRST + 1}), history);
}

} // namespace

// A document whose title runs to 40,000 characters: its properties window and the frame's
// title bar are drawn with the title cut to their width, in a blink however long it is.
TEST_F(WindowLifeTest, LongTitleIsDrawnInABlink)
{
    std::string title;
    while (title.size() < 40000)
        title += "A rather long title ";
    WindowInfo* win = NewWindow();
    ASSERT_TRUE(Load(win, Pdf("long-title.pdf", 1, title)));
    SetWindowTextW(win->hwndFrame, LifeU16(title + " - PalisorPDF").c_str());
    PumpLife();
    // The processor time of the drawing thread, which a loaded machine does not stretch as it
    // does the time on the clock; a title drawn in the time of its length takes seconds of it.
    const auto seconds = [](auto&& action) {
        const auto now = [] {
            timespec t{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
        };
        const double start = now();
        action();
        return now() - start;
    };
    EXPECT_LT(seconds([&] {
                  RedrawWindow(win->hwndFrame, nullptr, nullptr,
                               RDW_FRAME | RDW_INVALIDATE | RDW_UPDATENOW);
              }),
              0.2)
        << "the title bar";
    const size_t before = gPropertiesWindows.Size();
    EXPECT_LT(seconds([&] {
                  SendMessageW(win->hwndFrame, WM_COMMAND, 405, 0);
                  ASSERT_EQ(before + 1, gPropertiesWindows.Size());
                  UpdateWindow(gPropertiesWindows.Last()->hwnd);
              }),
              0.2)
        << "the properties window";
    DestroyWindow(gPropertiesWindows.Last()->hwnd);
    PumpLife();
}
