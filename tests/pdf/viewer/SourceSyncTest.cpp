// Source synchronisation in a viewer window: a double click on a ".pdfsync" point runs the
// inverse-search template's program (a recorder of its argv) with the source path and line,
// a source whose name cannot be given safely runs nothing, and a forward search's mark fades
// through canvas timer 4 unless it is to stay.
#include "pdf/viewer/SourceSync.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/Synchronizer.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasInput.h"
#include "platform/core/StringConv.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

LRESULT SyncCanvasProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    WindowInfo* win = FindWindowInfoByHwnd(hwnd);
    if (msg == WM_TIMER && win != nullptr && win->hwndCanvas == hwnd) {
        OnTimer(win, hwnd, wp);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

class SourceSyncTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        uitask::Initialize();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = SyncCanvasProc;
        wc.lpszClassName = u"SourceSyncTestCanvas";
        RegisterClassExW(&wc);
    }
    void SetUp() override
    {
        DeleteGlobalPrefs();
        CreateGlobalPrefs();
        gPluginMode = false;
        m_policy = gPolicyRestrictions;
        gPolicyRestrictions |= Perm_DiskAccess;
        m_frame = CreateWindowExW(0, u"Static", u"frame", WS_OVERLAPPEDWINDOW, 0, 0, 700, 900,
                                  nullptr, nullptr, nullptr, nullptr);
        m_canvas = CreateWindowExW(0, u"SourceSyncTestCanvas", u"", WS_CHILD | WS_VISIBLE, 0, 0,
                                   700, 900, m_frame, nullptr, nullptr, nullptr);
        m_win = std::make_unique<WindowInfo>(m_frame);
        m_win->hwndCanvas = m_canvas;
        WindowList().Append(m_win.get());
        m_recorder = m_dir.Path() + "/editor";
        fs::copy_file(ZELVANE_ARGV_RECORDER, m_recorder);
    }
    void TearDown() override
    {
        WindowList().Remove(m_win.get());
        m_win.reset();
        DestroyWindow(m_frame);
        gPolicyRestrictions = m_policy;
        DeleteGlobalPrefs();
    }
    // A two-page document "<name>.pdf" whose ".pdfsync" puts line 12 of the job's main file at
    // 100 and 400 points from the first page's foot, shown at one pixel per point.
    void Open(const std::string& name, const std::string& jobName)
    {
        const std::string pdf = m_dir.Path() + "/" + name + ".pdf";
        ASSERT_TRUE(PdfWriter::Pages(2).Write(pdf));
        std::ofstream(m_dir.Path() + "/" + name + ".pdfsync")
            << jobName << "\nversion 1\nl 1 12 3\ns 1\np 1 6578176 26312704\n";
        m_win->loadedFilePath = str::Dup(Utf8ToUtf16String(pdf).c_str());
        m_win->dm = new DisplayModel(PdfEngine::CreateFromFile(m_win->loadedFilePath),
                                     kEngineTypePdf, m_win.get());
        m_win->dm->SetInitialViewSettings(DM_CONTINUOUS, 1, SizeI{700, 900}, 72);
        m_win->dm->Relayout(100.0f, 0);
        m_win->dm->GoToPage(1, 0);
        const std::u16string cmd = Utf8ToUtf16String("\"" + m_recorder + "\" %f %l");
        free(gGlobalPrefs->InverseSearchCmdLine);
        gGlobalPrefs->InverseSearchCmdLine = str::Dup(cmd.c_str());
    }
    // The canvas point of the sync point (page coordinates 100, 792 - 400).
    PointI SyncPoint() const { return m_win->dm->CvtToScreen(1, PointD{100, 392}); }
    std::string Recorded(std::chrono::milliseconds wait = 10s) const
    {
        const std::string file = m_recorder + ".args";
        for (auto end = std::chrono::steady_clock::now() + wait;
             !fs::exists(file) && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(20ms);
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void PumpFor(std::chrono::milliseconds ms)
    {
        for (auto end = std::chrono::steady_clock::now() + ms;
             std::chrono::steady_clock::now() < end;) {
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&m);
            std::this_thread::sleep_for(5ms);
        }
    }

    TempDir m_dir;
    std::string m_recorder;
    uint32_t m_policy = 0;
    HWND m_frame = nullptr;
    HWND m_canvas = nullptr;
    std::unique_ptr<WindowInfo> m_win;
};

TEST_F(SourceSyncTest, DoubleClickRunsTheEditorWithTheSourceAndLine)
{
    // "*" in the job name stands for a blank: the path reaches the program as one argument.
    Open("paper", "my*paper");
    gGlobalPrefs->EnableTeXEnhancements = false;
    const PointI at = SyncPoint();
    EXPECT_TRUE(RunInverseSearch(m_win.get(), at.x, at.y));
    EXPECT_EQ(m_dir.Path() + "/my paper.tex\n12\n", Recorded());
    // The synchroniser made on the way switches the TeX enhancements on.
    EXPECT_NE(nullptr, GetSynchronizer(m_win.get()));
    EXPECT_TRUE(gGlobalPrefs->EnableTeXEnhancements);

    // Far from any point on the page (more than 20 points away vertically): nothing runs.
    fs::remove(m_recorder + ".args");
    EXPECT_TRUE(RunInverseSearch(m_win.get(), at.x, at.y + 200));
    EXPECT_EQ("", Recorded(300ms));
    // Not in plug-in mode, nor without the Disk access policy.
    gPluginMode = true;
    EXPECT_FALSE(RunInverseSearch(m_win.get(), at.x, at.y));
    gPluginMode = false;
    gPolicyRestrictions &= ~Perm_DiskAccess;
    EXPECT_FALSE(RunInverseSearch(m_win.get(), at.x, at.y));
}

TEST_F(SourceSyncTest, SourceWithAQuoteIsNotRun)
{
    Open("quoted", "a\"b");
    const PointI at = SyncPoint();
    EXPECT_TRUE(RunInverseSearch(m_win.get(), at.x, at.y));
    EXPECT_EQ("", Recorded(500ms));
}

TEST_F(SourceSyncTest, ForwardSearchMarkFadesUnlessPermanent)
{
    Open("mark", "mark");
    ASSERT_TRUE(CreateWindowSynchronizer(m_win.get()));
    EXPECT_EQ(m_win.get(),
              FindWindowInfoBySyncFile(Utf8ToUtf16String(m_dir.Path() + "/mark.tex").c_str()));
    EXPECT_EQ(nullptr, FindWindowInfoBySyncFile(u"/elsewhere/mark.tex"));
    UINT page = 0;
    Vec<RectI> rects;
    ASSERT_EQ(PDFSYNCERR_SUCCESS,
              GetSynchronizer(m_win.get())->SourceToPage(u"mark.tex", 12, 0, &page, rects));
    EXPECT_EQ(1u, page);
    ShowForwardSearchResult(m_win.get(), u"mark.tex", 12, 0, PDFSYNCERR_SUCCESS, page, rects);
    EXPECT_TRUE(m_win->fwdSearchMark.show);
    EXPECT_EQ(1, m_win->fwdSearchMark.page);
    ASSERT_EQ(1u, m_win->fwdSearchMark.rects.Size());
    EXPECT_EQ((RectI{100, 382, 10, 10}), m_win->fwdSearchMark.rects.At(0));
    // 400 ms, then four steps of 100 ms.
    PumpFor(1300ms);
    EXPECT_FALSE(m_win->fwdSearchMark.show);
    EXPECT_EQ(5, m_win->fwdSearchMark.hideStep);

    gGlobalPrefs->ForwardSearch.HighlightPermanent = true;
    ShowForwardSearchResult(m_win.get(), u"mark.tex", 12, 0, PDFSYNCERR_SUCCESS, page, rects);
    PumpFor(1300ms);
    EXPECT_TRUE(m_win->fwdSearchMark.show);
    EXPECT_EQ(0, m_win->fwdSearchMark.hideStep);

    // A failed search clears the mark.
    ShowForwardSearchResult(m_win.get(), u"mark.tex", 40, 0, PDFSYNCERR_NORECORD_FOR_THATLINE, 0,
                            Vec<RectI>());
    EXPECT_FALSE(m_win->fwdSearchMark.show);
    EXPECT_EQ(0, m_win->fwdSearchMark.page);
}

} // namespace
