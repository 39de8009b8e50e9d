// Starting and stopping the viewer as a host does, as a table of calls: the first start makes
// everything, a second only counts; the first of two stops keeps everything, the second leaves
// no class, dispatch window, render cache, preferences or crash thread; a parent that is not a
// window fails after the rest ran; the policy word and the plug-in preferences; the host's locale
// stays as it is; on its own (no parent) the viewer goes on from its settings file. Also the
// document colours and the frame's small rows.
#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/AppTools.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/engine/RenderCache.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasPaint.h"
#include "pdf/viewer/ViewerHooks.h"
#include "pdf/viewer/ViewerStartup.h"
#include "pdf/viewer/ViewerWindows.h"
#include "pdf/viewer/WindowLife.h"
#include "tests/pdf/base/TestPaths.h"
#include "tests/pdf/viewer/OwnSettings.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"
#include "tests/support/WideText.h"

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

int g_ready = 0;
int g_registered = 0;
std::vector<WPARAM> g_commands;

void Ready()
{
    ++g_ready;
}

bool RegisterFrameClasses(HINSTANCE instance)
{
    ++g_registered;
    for (const WCHAR* name : {kFrameClassName, kCanvasClassName, kSplitterClassName}) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = instance;
        wc.lpszClassName = name;
        RegisterClassExW(&wc);
    }
    return true;
}

// The names of the process's threads.
std::string Threads()
{
    std::string names;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names += name + ";";
        }
        closedir(d);
    }
    return names;
}

int ThreadCount()
{
    const std::string names = Threads();
    return static_cast<int>(std::count(names.begin(), names.end(), ';'));
}

bool ClassExists(const WCHAR* name)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    return GetClassInfoExW(gViewerInstance != nullptr ? gViewerInstance : GetModuleHandleW(nullptr),
                           name, &wc) != FALSE;
}

const WCHAR* const kAllClasses[] = {kFrameClassName,        kCanvasClassName,
                                    kPropertiesClassName,   kSplitterClassName,
                                    kNotificationClassName, kMobiFrameClassName};

// Whether a posted task still reaches a dispatch window.
bool TasksRun()
{
    struct Probe : UITask {
        explicit Probe(bool* ran) : ran(ran) {}
        void Execute() override { *ran = true; }
        bool* ran;
    };
    bool ran = false;
    uitask::Post(new Probe(&ran));
    uitask::DrainQueue();
    return ran;
}

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_ready = 0;
        g_registered = 0;
        // The test program's own dispatch window and preferences go first: the viewer makes its
        // own.
        uitask::Destroy();
        DeleteGlobalPrefs();
        gRegisterViewerWindowClassesHook = RegisterFrameClasses;
        ASSERT_FALSE(file::Exists(RestrictionsFile().c_str()));
        m_parent = CreateWindowExW(0, u"Static", u"host", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300,
                                   nullptr, nullptr, nullptr, nullptr);
        m_threads = ThreadCount();
    }
    void TearDown() override
    {
        while (gViewerInitCount > 0)
            TarvixUninitialize();
        DestroyWindow(m_parent);
        gRegisterViewerWindowClassesHook = RegisterViewerWindowClasses;
        gPluginMode = false;
        gPolicyRestrictions = Perm_All;
        uitask::Initialize();
    }
    static std::u16string RestrictionsFile()
    {
        std::unique_ptr<WCHAR, decltype(&free)> exe(GetExePath(), &free);
        std::unique_ptr<WCHAR, decltype(&free)> dir(path::GetDir(exe.get()), &free);
        std::unique_ptr<WCHAR, decltype(&free)> p(path::Join(dir.get(), kRestrictionsFileName),
                                                  &free);
        return p.get();
    }
    HWND m_parent = nullptr;
    int m_threads = 0;
};

TEST_F(StartupTest, StartsOnceAndStopsWithTheLastMatchingCall)
{
    HINSTANCE inst = GetModuleHandleW(nullptr);
    EXPECT_TRUE(TarvixInitialize(inst, m_parent, Ready));
    EXPECT_EQ(1, gViewerInitCount);
    EXPECT_EQ(1, g_ready);
    EXPECT_EQ(1, g_registered);
    RenderCache* cache = gRenderCache;
    GlobalPrefs* prefs = gGlobalPrefs;
    ASSERT_NE(nullptr, cache);
    ASSERT_NE(nullptr, prefs);
    for (const WCHAR* name : kAllClasses)
        EXPECT_TRUE(ClassExists(name)) << U8(name);
    EXPECT_TRUE(TasksRun());
    EXPECT_NE(nullptr, gDefaultGuiFont);
    EXPECT_NE(nullptr, gBitmapReloadingCue);
    EXPECT_NE(nullptr, gCursorDrag);
    EXPECT_NE(nullptr, gCursorSignatureArea);
    EXPECT_NE(gCursorDrag, gCursorSignatureArea);

    // Without a restrictions file: every permission but full screen, restricted use set.
    EXPECT_EQ(0x1FFFFBFu, gPolicyRestrictions);
    EXPECT_TRUE(gPluginMode);
    // The plug-in preferences, which a save leaves as the file has them.
    EXPECT_TRUE(gPrefsForcedByHost);
    EXPECT_FALSE(prefs->ReuseInstance);
    EXPECT_TRUE(prefs->ShowToolbar);
    EXPECT_FALSE(prefs->EscToExit);
    EXPECT_EQ(0, prefs->SidebarType);
    EXPECT_EQ(std::u16string(u"continuous"), std::u16string(prefs->DefaultDisplayMode));
    EXPECT_EQ(std::string("fit width"), std::string(prefs->DefaultZoom));
    EXPECT_TRUE(prefs->ChmUI.UseFixedPageUI);
    EXPECT_TRUE(prefs->EbookUI.UseFixedPageUI);
    EXPECT_EQ(RGB(0, 0, 0), gRenderCache->colorRange[0].load());
    EXPECT_EQ(RGB(255, 255, 255), gRenderCache->colorRange[1].load());

    // A second host in the process: counted, nothing made again.
    EXPECT_TRUE(TarvixInitialize(inst, m_parent, Ready));
    EXPECT_EQ(2, gViewerInitCount);
    EXPECT_EQ(1, g_ready);
    EXPECT_EQ(1, g_registered);
    EXPECT_EQ(cache, gRenderCache);
    EXPECT_EQ(prefs, gGlobalPrefs);

    // The first stop of two keeps everything.
    TarvixUninitialize();
    EXPECT_EQ(1, gViewerInitCount);
    EXPECT_EQ(cache, gRenderCache);
    EXPECT_TRUE(ClassExists(kCanvasClassName));
    EXPECT_TRUE(TasksRun());

    // The second leaves nothing behind.
    TarvixUninitialize();
    EXPECT_EQ(0, gViewerInitCount);
    EXPECT_EQ(nullptr, gRenderCache);
    EXPECT_EQ(nullptr, gGlobalPrefs);
    EXPECT_EQ(nullptr, gDefaultGuiFont);
    EXPECT_EQ(nullptr, gBitmapReloadingCue);
    for (const WCHAR* name : kAllClasses)
        EXPECT_FALSE(ClassExists(name)) << U8(name);
    EXPECT_FALSE(TasksRun());
    // A thread that was told to end and waited for may still be leaving the process.
    for (int i = 0; i < 100 && ThreadCount() != m_threads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m_threads, ThreadCount()) << "the render and crash threads are gone: " << Threads();
    // A stop too many changes nothing.
    TarvixUninitialize();
    EXPECT_EQ(0, gViewerInitCount);
    TarvixUninitialize();
}

TEST_F(StartupTest, ParentThatIsNoWindowFailsAfterTheRestRan)
{
    HWND gone =
        CreateWindowExW(0, u"Static", u"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    DestroyWindow(gone);
    EXPECT_FALSE(TarvixInitialize(GetModuleHandleW(nullptr), gone, Ready));
    EXPECT_EQ(1, gViewerInitCount);
    EXPECT_EQ(0, g_ready);
    EXPECT_NE(nullptr, gRenderCache);
    EXPECT_NE(nullptr, gGlobalPrefs);
    EXPECT_FALSE(gPluginMode);
    EXPECT_EQ(0xFFFFFFu, gPolicyRestrictions);
    // Until the matching stop, later starts only count.
    EXPECT_TRUE(TarvixInitialize(GetModuleHandleW(nullptr), m_parent, Ready));
    EXPECT_EQ(0, g_ready);
    TarvixUninitialize();
    TarvixUninitialize();
    EXPECT_EQ(nullptr, gRenderCache);
    EXPECT_FALSE(ClassExists(kMobiFrameClassName));
}

TEST_F(StartupTest, HostLocaleIsLeftAloneAndZoomTextsUseADecimalPoint)
{
    // The host runs in German, where printf writes "12,5".
    ScopedSetting locpath("LOCPATH", TestLocales().c_str());
    const std::string before = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(nullptr, std::setlocale(LC_ALL, "de_DE.UTF-8"));
    char german[16];
    std::snprintf(german, sizeof german, "%g", 12.5);
    EXPECT_STREQ("12,5", german);
    ASSERT_TRUE(TarvixInitialize(GetModuleHandleW(nullptr), m_parent, Ready));
    EXPECT_STREQ("de_DE.UTF-8", std::setlocale(LC_ALL, nullptr));
    char* zoom = nullptr;
    ZoomToString(&zoom, 12.5f, nullptr);
    EXPECT_STREQ("12.5", zoom);
    free(zoom);
    EXPECT_FLOAT_EQ(12.5f, ZoomFromString("12.5", 0));
    // The host's own numbers are still German.
    std::snprintf(german, sizeof german, "%g", 12.5);
    EXPECT_STREQ("12,5", german);
    std::setlocale(LC_ALL, before.c_str());
}

TEST_F(StartupTest, DocumentColoursRerenderOnlyWhenTheyChange)
{
    ASSERT_TRUE(TarvixInitialize(GetModuleHandleW(nullptr), m_parent, Ready));
    gGlobalPrefs->FixedPageUI.TextColor = RGB(10, 20, 30);
    gGlobalPrefs->FixedPageUI.BackgroundColor = RGB(250, 240, 230);
    UpdateDocumentColors();
    EXPECT_EQ(RGB(10, 20, 30), gRenderCache->colorRange[0].load());
    EXPECT_EQ(RGB(250, 240, 230), gRenderCache->colorRange[1].load());
    gGlobalPrefs->UseSysColors = true;
    HWND frame = CreateWindowExW(0, u"Static", u"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                 nullptr, nullptr, nullptr);
    WindowInfo win(frame);
    OnFrameSysColorChange(&win);
    EXPECT_EQ(GetSysColor(COLOR_WINDOWTEXT), gRenderCache->colorRange[0].load());
    EXPECT_EQ(GetSysColor(COLOR_WINDOW), gRenderCache->colorRange[1].load());
    DestroyWindow(frame);
}

std::string Repeated(const std::string& line, int times)
{
    std::string text;
    for (int i = 0; i < times; i++)
        text += line;
    return text;
}

size_t HistorySize()
{
    return gGlobalPrefs->FileStates != nullptr ? gGlobalPrefs->FileStates->Size() : 0;
}

TEST_F(StartupTest, OnItsOwnTheViewerGoesOnFromTheSettingsItSaved)
{
    OwnSettings settings;
    ASSERT_FALSE(settings.Path().empty());
    HINSTANCE inst = GetModuleHandleW(nullptr);
    // The first start finds no file: the defaults.
    EXPECT_FALSE(TarvixInitialize(inst, nullptr, Ready));
    ASSERT_NE(nullptr, gGlobalPrefs);
    EXPECT_FALSE(gPluginMode);
    EXPECT_TRUE(gGlobalPrefs->ShowToolbar);
    EXPECT_EQ(0u, HistorySize());
    gGlobalPrefs->ShowToolbar = false;
    gGlobalPrefs->EscToExit = true;
    gGlobalPrefs->FixedPageUI.TextColor = RGB(10, 20, 30);
    gGlobalPrefs->FixedPageUI.BackgroundColor = RGB(250, 240, 230);
    free(gGlobalPrefs->DefaultZoom);
    gGlobalPrefs->DefaultZoom = str::Dup("125");
    free(gGlobalPrefs->UiLanguage);
    gGlobalPrefs->UiLanguage = str::Dup("cn");
    DisplayState* ds = NewDisplayState(u"/documents/report.pdf");
    ds->PageNo = 7;
    ds->OpenCount = 3;
    ASSERT_NE(nullptr, ds->Favorites);
    ds->Favorites->Append(NewFavorite(3, u"Summary", u"iii"));
    gGlobalPrefs->FileStates->Append(ds);
    ASSERT_TRUE(SavePrefs());
    // A key of a later version, written by hand.
    settings.Append("LaterOption = 42\r\n");
    TarvixUninitialize();

    // The next start goes on from there.
    EXPECT_FALSE(TarvixInitialize(inst, nullptr, Ready));
    ASSERT_NE(nullptr, gGlobalPrefs);
    EXPECT_FALSE(gGlobalPrefs->ShowToolbar);
    EXPECT_TRUE(gGlobalPrefs->EscToExit);
    EXPECT_STREQ("125", gGlobalPrefs->DefaultZoom);
    EXPECT_STREQ("cn", gGlobalPrefs->UiLanguage);
    EXPECT_EQ(RGB(10, 20, 30), gRenderCache->colorRange[0].load());
    EXPECT_EQ(RGB(250, 240, 230), gRenderCache->colorRange[1].load());
    EXPECT_NE("Printing in progress.", U8(TranslateString("Printing in progress.")))
        << "the language chosen before";
    ASSERT_EQ(1u, HistorySize());
    ds = static_cast<DisplayState*>(gGlobalPrefs->FileStates->At(0));
    EXPECT_EQ("/documents/report.pdf", U8(ds->FilePath));
    EXPECT_EQ(7, ds->PageNo);
    EXPECT_EQ(3, ds->OpenCount);
    ASSERT_NE(nullptr, ds->Favorites);
    ASSERT_EQ(1u, ds->Favorites->Size());
    EXPECT_EQ("Summary", U8(static_cast<Favorite*>(ds->Favorites->At(0))->Name));
    // Saved again, nothing is lost: not the history, not the key this version does not know.
    gGlobalPrefs->EscToExit = false;
    ASSERT_TRUE(SavePrefs());
    const std::string saved = settings.Read();
    EXPECT_NE(std::string::npos, saved.find("LaterOption = 42")) << saved;
    EXPECT_NE(std::string::npos, saved.find("report.pdf")) << saved;
    EXPECT_NE(std::string::npos, saved.find("EscToExit = false")) << saved;
    TarvixUninitialize();

    // A host's viewer keeps to the defaults, whatever the file says.
    EXPECT_TRUE(TarvixInitialize(inst, m_parent, Ready));
    EXPECT_EQ(0u, HistorySize());
    EXPECT_EQ(RGB(0, 0, 0), gRenderCache->colorRange[0].load());
    EXPECT_EQ(RGB(255, 255, 255), gRenderCache->colorRange[1].load());
}

// A damaged or strange settings file starts the viewer on its own with what can be read and the
// defaults for the rest; the file itself is left as it was.
TEST_F(StartupTest, OnItsOwnTheViewerStartsFromADamagedSettingsFile)
{
    OwnSettings settings;
    struct Case {
        const char* name;
        std::string text;
        bool showToolbar;
        size_t history;
    } cases[] = {
        {"empty", "", true, 0},
        {"not text", std::string("\xFF\xFE\x00\xD8[[\x01\x02]]\x00\x00", 12), true, 0},
        {"cut off in a history entry",
         "ShowToolbar = false\r\nFileStates [\r\n\t[\r\n\t\tFilePath = /a.pdf\r\n\t\tPageNo = 4\r\n"
         "\t]\r\n\t[\r\n\t\tPageNo = 3\r\n",
         false, 1},
        {"values of the wrong kind",
         "ShowToolbar = maybe\r\nZoomLevels = many\r\nDefaultZoom =\r\nWindowPos = x y\r\n"
         "TocDy = 99999999999999999999\r\nFixedPageUI [\r\n\tTextColor = red\r\n]\r\n"
         "UiLanguage = xx\r\nFileStates [\r\n\t[\r\n\t\tFilePath =\r\n\t]\r\n]\r\n",
         false, 0},
        {"deeply nested", Repeated("a [\r\n", 5000), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.Write(c.text);
        EXPECT_FALSE(TarvixInitialize(GetModuleHandleW(nullptr), nullptr, Ready));
        ASSERT_NE(nullptr, gGlobalPrefs);
        EXPECT_EQ(c.showToolbar, gGlobalPrefs->ShowToolbar);
        EXPECT_EQ(c.history, HistorySize());
        // Every history entry names its document.
        for (size_t i = 0; i < HistorySize(); i++)
            EXPECT_NE(nullptr,
                      static_cast<DisplayState*>(gGlobalPrefs->FileStates->At(i))->FilePath);
        ASSERT_NE(nullptr, gGlobalPrefs->DefaultDisplayMode);
        EXPECT_NE(nullptr, TranslateString("Printing in progress."));
        TarvixUninitialize();
        EXPECT_EQ(c.text, settings.Read()) << "a start changes no file";
    }
}

LRESULT RecordCommands(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_COMMAND) g_commands.push_back(wp);
    // Taken, as the canvas takes it: not passed on to the parent.
    if (msg == WM_CONTEXTMENU) {
        g_commands.push_back(0xC0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

TEST_F(StartupTest, FrameRows)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = RecordCommands;
    wc.lpszClassName = u"StartupTestRecorder";
    RegisterClassExW(&wc);
    HWND frame = CreateWindowExW(0, u"StartupTestRecorder", u"", WS_OVERLAPPEDWINDOW, 0, 0, 300,
                                 300, nullptr, nullptr, nullptr, nullptr);
    HWND canvas = CreateWindowExW(WS_EX_STATICEDGE, u"StartupTestRecorder", u"", WS_CHILD, 0, 0,
                                  100, 100, frame, nullptr, nullptr, nullptr);
    WindowInfo win(frame);
    win.hwndCanvas = canvas;
    g_commands.clear();

    // Application commands as frame commands: back 558, forward 559, refresh 402, search 435,
    // favourites 413; others are not handled.
    for (auto [app, cmd] : {std::pair{1, 558}, {2, 559}, {3, 402}, {5, 435}, {6, 413}}) {
        EXPECT_EQ(1, OnFrameAppCommand(&win, MAKELPARAM(0, app | 0x8000)));
        ASSERT_FALSE(g_commands.empty());
        EXPECT_EQ(static_cast<WPARAM>(cmd), g_commands.back());
    }
    EXPECT_EQ(0, OnFrameAppCommand(&win, MAKELPARAM(0, 7)));

    // The keyboard's context menu goes to the canvas.
    g_commands.clear();
    EXPECT_TRUE(OnFrameContextMenu(&win, reinterpret_cast<WPARAM>(frame), -1));
    EXPECT_EQ(std::vector<WPARAM>{0xC0}, g_commands);

    // A DDE conversation is refused in plug-in mode.
    gPluginMode = true;
    EXPECT_EQ(0, OnFrameDdeInitiate(&win, 0, 0));
    DestroyWindow(frame);
}

} // namespace
