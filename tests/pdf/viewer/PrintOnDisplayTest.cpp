// The print command's dialog on an X server of its own (on-xvfb.sh), over a private print
// server: xdotool clicks the page range, types the pages and chooses the Advanced page's scaling
// as a person would, or presses Escape; the queue's output tells what was printed.
#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/signing/ViewerDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/Print.h"
#include "platform/core/StringConv.h"
#include "platform/ui/Automation.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/CommDlg.h"
#include "tests/pdf/viewer/AsPerson.h"
#include "tests/pdf/viewer/PrintChecks.h"
#include "tests/support/DialogOnDisplay.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/PrintQueue.h"
#include "tests/support/XDesktop.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr UINT kStartPrinting = WM_APP + 7;
constexpr int kPageRangeBox = -100; // the dialog's group box, among the recorded parts

// The colour (0xRRGGBB) of a pixel of a PNG; -1 outside it or without a picture.
long PixelOf(const std::string& png, POINT at)
{
    Surface s(cairo_image_surface_create_from_png(png.c_str()), cairo_surface_destroy);
    if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS || at.x < 0 || at.y < 0 ||
        at.x >= cairo_image_surface_get_width(s.get()) ||
        at.y >= cairo_image_surface_get_height(s.get()))
        return -1;
    cairo_surface_flush(s.get());
    const auto* row = reinterpret_cast<const uint32_t*>(
        cairo_image_surface_get_data(s.get()) + at.y * cairo_image_surface_get_stride(s.get()));
    return static_cast<long>(row[at.x] & 0xFFFFFF);
}
WindowInfo* g_printing = nullptr;

// The frame of the test's window: the print command when the test asks for it.
LRESULT FrameProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == kStartPrinting && g_printing != nullptr) {
        OnMenuPrint(g_printing);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Three small square pages (288 points) with their number in large letters: fitted to A4 paper
// they are enlarged, shrunk (the default) they keep their size.
std::string WriteDocument(const std::string& path)
{
    PdfWriter w;
    std::string kids;
    for (int i = 1; i <= 3; ++i) {
        w.Set(10 + 2 * i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 288] /Resources << "
                          "/Font << /F1 3 0 R >> >> /Contents " +
                              std::to_string(11 + 2 * i) + " 0 R >>");
        w.SetStream(11 + 2 * i, "<< >>",
                    "BT /F1 40 Tf 72 150 Td (Page" + std::to_string(i) + ") Tj ET");
        kids += std::to_string(10 + 2 * i) + " 0 R ";
    }
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.Set(2, "<< /Type /Pages /Kids [" + kids + "] /Count 3 >>");
    w.Set(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    w.Write(path);
    return path;
}

class PrintOnDisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string missing = XDesktop::Missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        if (!queue.Ready()) GTEST_SKIP() << "no cupsd to start";
        ASSERT_TRUE(queue.AddFileQueue("Q"));
        if (gGlobalPrefs == nullptr) CreateGlobalPrefs();
        uitask::Initialize();
        RegisterNotificationWndClass(nullptr);
        m_policy = gPolicyRestrictions;
        gPolicyRestrictions = Perm_All;
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = FrameProc;
        wc.lpszClassName = u"PrintOnDisplay";
        RegisterClassExW(&wc);
        // Away from the screen's corner: without a window manager a captioned window placed
        // there cannot take its frame's room, and clicks would land off what is shown.
        m_frame = CreateWindowExW(0, u"PrintOnDisplay", u"Print on display", WS_POPUP, 200, 150,
                                  700, 500, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, m_frame);
        ASSERT_FALSE(IsHeadless()) << "the display did not open";
        HWND canvas = CreateWindowExW(0, u"PrintOnDisplay", u"", WS_CHILD | WS_VISIBLE, 0, 0, 700,
                                      500, m_frame, nullptr, nullptr, nullptr);
        win = new WindowInfo(m_frame);
        win->hwndCanvas = canvas;
        WindowList().Append(win);
        g_printing = win;
        m_path = WriteDocument(m_dir.Path() + "/three.pdf");
        BaseEngine* engine = PdfEngine::CreateFromFile(Utf8ToUtf16String(m_path).c_str());
        ASSERT_NE(nullptr, engine);
        win->dm = new DisplayModel(engine, kEngineTypePdf, win);
        win->dm->SetInitialViewSettings(DM_CONTINUOUS, 1, SizeI{700, 500}, 72);
        win->dm->Relayout(100, 0);
        ShowWindow(m_frame, SW_SHOW);
        XDesktop::MovePointerToScreen(0, 0);
    }
    void TearDown() override
    {
        g_printing = nullptr;
        ClearAutomationAnswers();
        if (win != nullptr) {
            AbortPrinting(win);
            WindowList().Remove(win);
            delete win;
        }
        if (m_frame != nullptr) DestroyWindow(m_frame);
        gPolicyRestrictions = m_policy;
    }

    // The dialog's layout, and its parts in its client coordinates (the Advanced page's controls
    // and the tab are not its own children), read on the window thread when it comes up.
    void RecordLayout()
    {
        m_recorded = false;
        QueueAutomationAnswer(
            PRINTDLGORD, {InspectDialog([this](HWND hDlg) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_shown.layout = ReadLayout(hDlg);
                for (int id : {kPrintDlgPageNums, kPrintDlgPages, IDOK, IDC_PRINT_SCALE_FIT,
                               IDC_PRINT_RANGE_ODD}) {
                    RECT r{};
                    if (HWND c = printed::Descendant(hDlg, id); c != nullptr) {
                        GetWindowRect(c, &r);
                        MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&r), 2);
                        m_parts[id] = r;
                    }
                }
                for (HWND c = GetWindow(hDlg, GW_CHILD); c != nullptr;
                     c = GetWindow(c, GW_HWNDNEXT))
                    if ((GetWindowLongW(c, GWL_STYLE) & BS_TYPEMASK) == BS_GROUPBOX) {
                        RECT r{};
                        GetWindowRect(c, &r);
                        MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&r), 2);
                        m_parts[kPageRangeBox] = r;
                        break;
                    }
                HWND tabs = GetDlgItem(hDlg, kPrintDlgTabs);
                RECT tab{};
                if (SendMessageW(tabs, TCM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&tab)) != 0) {
                    MapWindowPoints(tabs, hDlg, reinterpret_cast<POINT*>(&tab), 2);
                    m_parts[kPrintDlgTabs] = tab;
                }
                m_keys.clear();
                CollectAccessKeys(hDlg);
                m_recorded = true;
            })});
    }
    void CollectAccessKeys(HWND parent)
    {
        for (HWND c = GetWindow(parent, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
            WCHAR text[256]{};
            GetWindowTextW(c, text, 256);
            for (const WCHAR* t = text; *t != 0; ++t) {
                if (*t != u'&') continue;
                if (t[1] == u'&') {
                    ++t;
                    continue;
                }
                if (t[1] < 0x80 && t[1] > u' ')
                    m_keys.push_back(static_cast<char>(std::tolower(static_cast<int>(t[1]))));
                break;
            }
            CollectAccessKeys(c);
        }
    }
    // The access keys of the dialog's controls and of its pages' (shown or not), lower case,
    // one entry for each control bearing one.
    std::vector<char> AccessKeys() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_keys;
    }
    // A click in the middle of a recorded part of the dialog.
    bool ClickOn(int part)
    {
        RECT r{};
        {
            std::lock_guard<std::mutex> guard(m_lock);
            auto found = m_parts.find(part);
            if (found == m_parts.end()) return false;
            r = found->second;
        }
        bool ok = m_shown.ClickAt(Centre(r));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return ok;
    }
    // The dialog's window, by its caption in the language chosen (read whole: xdotool's search
    // by name does not match a caption outside ASCII); nothing after the deadline.
    static std::optional<XWindowId> PrintDialogWindow()
    {
        const std::string caption = Utf16ToUtf8String(TranslateString("Print")) + "\n";
        const auto end = std::chrono::steady_clock::now() + kWindowDeadline;
        while (std::chrono::steady_clock::now() < end) {
            for (const XWindowId w : XDesktop::WindowsOf(getpid())) {
                std::string name;
                if (RunProgram({"xdotool", "getwindowname", std::to_string(w)}, &name) == 0 &&
                    name == caption)
                    return w;
            }
            std::this_thread::sleep_for(kLookInterval);
        }
        return std::nullopt;
    }
    // The dialog once it is on the screen with its layout recorded.
    std::optional<XWindowId> DialogShown(std::string* why)
    {
        auto dialog = PrintDialogWindow();
        for (int i = 0; dialog && !m_recorded && i < 600; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::lock_guard<std::mutex> guard(m_lock);
        if (!dialog || !m_recorded) {
            *why = "the dialog did not show";
            return std::nullopt;
        }
        m_shown.xid = *dialog;
        if (!m_shown.Fits(why)) return std::nullopt;
        return dialog;
    }
    // A person who failed leaves no dialog open: the window thread waits in it.
    static std::string GiveUp(std::optional<XWindowId> dialog, const std::string& why)
    {
        if (dialog)
            XDesktop::RequestClose(*dialog);
        else
            XDesktop::Key("Escape");
        return why;
    }
    // Runs the window thread until the window's print job (if any) has ended.
    void WaitForTheJob()
    {
        AsPerson([&] {
            for (int i = 0; i < 1200 && std::atomic_ref<HANDLE>(win->printThread).load() != nullptr;
                 ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return 0;
        });
    }

    TempDir m_dir;
    PrintQueue queue;
    std::string m_path;
    HWND m_frame = nullptr;
    WindowInfo* win = nullptr;
    uint32_t m_policy = 0;
    mutable std::mutex m_lock;
    std::map<int, RECT> m_parts;
    std::vector<char> m_keys;
    ShownDialog m_shown;
    std::atomic<bool> m_recorded{false};
};

TEST_F(PrintOnDisplayTest, PagesAndFitChosenByHandPrintTwoScaledPages)
{
    RecordLayout();
    PostMessageW(m_frame, kStartPrinting, 0, 0);
    const std::string before = PictureDir() + "/print-dialog.png";
    const std::string after = PictureDir() + "/print-dialog-chosen.png";
    std::string failed = AsPerson([&]() -> std::string {
        std::string why;
        auto dialog = DialogShown(&why);
        if (!dialog) return GiveUp(dialog, why);
        XDesktop::Capture(*dialog, before);
        if (!ClickOn(kPrintDlgTabs) || !ClickOn(IDC_PRINT_SCALE_FIT))
            return GiveUp(dialog, "no Advanced page to click");
        if (!ClickOn(kPrintDlgPageNums) || !ClickOn(kPrintDlgPages))
            return GiveUp(dialog, "no page range to click");
        XDesktop::Key("End");
        for (int i = 0; i < 8; ++i)
            XDesktop::Key("BackSpace");
        XDesktop::Type("2-3");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        XDesktop::Capture(*dialog, after);
        if (!ClickOn(IDOK)) return GiveUp(dialog, "no Print button");
        if (!XDesktop::WaitUntilGone(*dialog)) return GiveUp(dialog, "the dialog stayed");
        return "";
    });
    ASSERT_EQ("", failed);
    EXPECT_EQ(0, access(before.c_str(), R_OK)) << "no picture of the dialog";
    // The page range's group box shows the dialog's background inside its frame, as beside it.
    RECT box{};
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ASSERT_EQ(1u, m_parts.count(kPageRangeBox));
        box = m_shown.OnScreen(m_parts[kPageRangeBox]);
    }
    const long beside = PixelOf(before, POINT{box.left - 4, (box.top + box.bottom) / 2});
    EXPECT_NE(-1, beside);
    EXPECT_NE(0, beside) << "the dialog's background is black";
    for (POINT inside : {POINT{box.right - 5, box.bottom - 5}, POINT{box.right - 5, box.top + 20},
                         POINT{box.left + 5, box.bottom - 5}})
        EXPECT_EQ(beside, PixelOf(before, inside)) << inside.x << "," << inside.y;
    EXPECT_EQ(0, access(after.c_str(), R_OK));
    WaitForTheJob();
    ASSERT_EQ(1u, queue.CompletedJobs("Q").size());
    const std::string job = queue.Output("Q");
    EXPECT_EQ(2, printed::PageCount(job));
    // Fitted to the A4 paper's width the page is 595.2 / 288 times its size.
    const std::vector<int> ink =
        printed::InkBox(printed::PrintedPage(job, 1, m_dir.Path() + "/printed"));
    const std::vector<int> src =
        printed::InkBox(printed::SourcePage(m_path, 2, 0, m_dir.Path() + "/source"));
    ASSERT_EQ(4u, ink.size());
    ASSERT_EQ(4u, src.size());
    EXPECT_NEAR(595.2 / 288, static_cast<double>(ink[3] - ink[1]) / (src[3] - src[1]), 0.1);
}

// Odd pages fitted to the paper, chosen once with the mouse and once with the keys alone (Tab
// into the Advanced page, Alt+F for Fit, an arrow to "Odd pages only", Enter): the same job.
TEST_F(PrintOnDisplayTest, TheKeysAloneChooseWhatTheMouseChooses)
{
    std::vector<std::string> jobs;
    for (bool byKeys : {false, true}) {
        SCOPED_TRACE(byKeys ? "keys" : "mouse");
        RecordLayout();
        PostMessageW(m_frame, kStartPrinting, 0, 0);
        std::string failed = AsPerson([&]() -> std::string {
            std::string why;
            auto dialog = DialogShown(&why);
            if (!dialog) return GiveUp(dialog, why);
            if (byKeys) {
                if (!XDesktop::WaitForFocus(*dialog)) return GiveUp(dialog, "no focus");
                // From the printer list back into the page, then its access key and arrows.
                for (const char* key : {"shift+Tab", "alt+f", "shift+Tab", "Down", "Return"}) {
                    XDesktop::Key(key);
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            } else if (!ClickOn(kPrintDlgTabs) || !ClickOn(IDC_PRINT_SCALE_FIT) ||
                       !ClickOn(IDC_PRINT_RANGE_ODD) || !ClickOn(IDOK)) {
                return GiveUp(dialog, "no Advanced page to click");
            }
            if (!XDesktop::WaitUntilGone(*dialog)) return GiveUp(dialog, "the dialog stayed");
            return "";
        });
        ASSERT_EQ("", failed);
        WaitForTheJob();
        ASSERT_EQ(jobs.size() + 1, queue.CompletedJobs("Q").size());
        jobs.push_back(ReadFile(queue.Output("Q")));
    }
    const std::string mouse = m_dir.Path() + "/mouse.pdf", keys = m_dir.Path() + "/keys.pdf";
    WriteFile(mouse, jobs[0]);
    WriteFile(keys, jobs[1]);
    ASSERT_EQ(2, printed::PageCount(mouse));
    ASSERT_EQ(2, printed::PageCount(keys));
    for (int page : {1, 2}) {
        SCOPED_TRACE(page);
        const printed::GrayPage a = printed::PrintedPage(mouse, page, m_dir.Path() + "/m");
        const printed::GrayPage b = printed::PrintedPage(keys, page, m_dir.Path() + "/k");
        ASSERT_GT(a.w, 0);
        EXPECT_EQ(a.w, b.w);
        EXPECT_EQ(a.h, b.h);
        EXPECT_TRUE(a.px == b.px) << "the two jobs print different pages";
    }
    // Odd pages: the second printed page is the document's third, fitted to the paper's width.
    const std::vector<int> ink =
        printed::InkBox(printed::PrintedPage(keys, 2, m_dir.Path() + "/printed"));
    const std::vector<int> src =
        printed::InkBox(printed::SourcePage(m_path, 3, 0, m_dir.Path() + "/source"));
    ASSERT_EQ(4u, ink.size());
    ASSERT_EQ(4u, src.size());
    EXPECT_NEAR(595.2 / 288, static_cast<double>(ink[3] - ink[1]) / (src[3] - src[1]), 0.1);
}

// In each language every access key of the dialog and its Advanced page belongs to one control;
// pressed one after the other on the General page and then on the Advanced page, none but
// Print's sends a job, and Print's sends one. The plain letters typed in the printer list first
// send none either.
TEST_F(PrintOnDisplayTest, EveryAccessKeyIsItsOwnAndOnlyPrintsPrints)
{
    for (const char* language : {"en", "cn"}) {
        SCOPED_TRACE(language);
        SetTranslationsLanguage(language);
        RecordLayout();
        PostMessageW(m_frame, kStartPrinting, 0, 0);
        std::vector<char> keys;
        std::string failed = AsPerson([&]() -> std::string {
            std::string why;
            auto dialog = DialogShown(&why);
            if (!dialog) return GiveUp(dialog, why);
            if (!XDesktop::WaitForFocus(*dialog)) return GiveUp(dialog, "no focus");
            keys = AccessKeys();
            // In the printer list plain letters choose printers by name, never a button.
            for (char k = 'a'; k <= 'z'; ++k) {
                XDesktop::Key(std::string(1, k));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (!XDesktop::IsMapped(*dialog)) return "a plain letter closed the dialog";
            auto pressAllButPrint = [&] {
                for (char k : keys) {
                    if (k == 'p') continue;
                    XDesktop::Key(std::string("alt+") + k);
                    std::this_thread::sleep_for(std::chrono::milliseconds(150));
                }
            };
            pressAllButPrint();
            if (!ClickOn(kPrintDlgTabs)) return GiveUp(dialog, "no Advanced page to click");
            pressAllButPrint();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (!XDesktop::IsMapped(*dialog)) return "a key other than Print's closed the dialog";
            XDesktop::Key("alt+p");
            if (!XDesktop::WaitUntilGone(*dialog)) return GiveUp(dialog, "Alt+P did not print");
            return "";
        });
        SetTranslationsLanguage("en");
        ASSERT_EQ("", failed);
        ASSERT_GE(keys.size(), 14u) << "the dialog's and the page's keys";
        EXPECT_EQ(keys.size(), std::set<char>(keys.begin(), keys.end()).size())
            << std::string(keys.begin(), keys.end());
        WaitForTheJob();
    }
    EXPECT_EQ(2u, queue.CompletedJobs("Q").size());
}

TEST_F(PrintOnDisplayTest, EscapePrintsNothing)
{
    RecordLayout();
    PostMessageW(m_frame, kStartPrinting, 0, 0);
    std::string failed = AsPerson([&]() -> std::string {
        std::string why;
        auto dialog = DialogShown(&why);
        if (!dialog) return GiveUp(dialog, why);
        if (!XDesktop::WaitForFocus(*dialog)) return GiveUp(dialog, "the dialog has no focus");
        XDesktop::Key("Escape");
        if (!XDesktop::WaitUntilGone(*dialog)) return GiveUp(dialog, "Escape left the dialog");
        return "";
    });
    ASSERT_EQ("", failed);
    WaitForTheJob();
    EXPECT_EQ(nullptr, win->printThread);
    EXPECT_TRUE(queue.Jobs("Q").empty());
}

} // namespace
