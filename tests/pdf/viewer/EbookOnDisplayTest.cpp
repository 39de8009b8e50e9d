// The e-book window on a real X display (Xvfb): zelvane-pdfview --no-plugin opens a book in a
// window of its own; xdotool turns its pages with keys, the wheel, the go-to-page dialog and the
// View menu as a person would, hides and shows the menu bar, goes to full screen and back, sizes
// the window and closes it with Q. Pictures of the window (import) equal the same states that
// this process renders headless.
#include "pdf/base/AppPrefs.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/base/mui/Mui.h"
#include "pdf/viewer/EbookWindow.h"
#include "pdf/viewer/ViewerWindows.h"
#include "platform/core/StringConv.h"
#include "platform/ui/Automation.h"
#include "tests/pdf/viewer/Dib.h"
#include "tests/pdf/viewer/OwnSettings.h"
#include "tests/support/PipeProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/XDesktop.h"
#include "tests/tools/zelvane-pdfview/ViewAnswers.h"

#include <algorithm>
#include <cairo.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kStateDeadline{60};

std::string BookPath(const std::string& name)
{
    const char* bin = std::getenv("ZELVANE_BINARY_DIR");
    return (fs::path(bin != nullptr ? bin : ".") / "tests/pdf/ebook/fixtures" / name).string();
}

// A picture as 0x00RRGGBB pixels, rows top first.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
};

// The bottom rows of a PNG file (a captioned window's picture holds its menu bar above the
// client area).
Picture BottomOfPng(const std::string& png, int width, int height)
{
    Picture p;
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS &&
        cairo_image_surface_get_width(s) == width && cairo_image_surface_get_height(s) >= height) {
        const int top = cairo_image_surface_get_height(s) - height;
        p.width = width;
        p.height = height;
        for (int y = top; y < top + height; y++) {
            const auto* row = reinterpret_cast<const uint32_t*>(
                cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s));
            for (int x = 0; x < width; x++)
                p.pixels.push_back(row[x] & 0xFFFFFF);
        }
    }
    cairo_surface_destroy(s);
    return p;
}

// How many pixels differ (every pixel when the sizes differ).
size_t Differences(const Picture& a, const Picture& b)
{
    if (a.width != b.width || a.height != b.height)
        return std::max(a.pixels.size(), b.pixels.size()) + 1;
    size_t n = 0;
    for (size_t i = 0; i < a.pixels.size(); i++)
        n += a.pixels[i] != b.pixels[i];
    return n;
}

void Pump()
{
    MSG msg{};
    for (int i = 0; i < 1000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); i++) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    uitask::DrainQueue();
}

// The same book in a window of this process, headless, with the tool's window's client size.
class HeadlessBook {
public:
    HeadlessBook(const std::string& path, int clientDx, int clientDy, bool facing)
    {
        DocRef doc;
        doc.LoadFromFile(Utf8ToUtf16String(path).c_str());
        if (doc.doc == nullptr) return;
        const size_t before = EbookWindowList().Size();
        OpenEbookInWindow(doc, LoadingWindowRef{});
        doc.doc = nullptr;
        doc.kind = DocRef::Kind_None;
        if (EbookWindowList().Size() != before + 1) return;
        m_win = EbookWindowList().Last();
        RECT wr{}, cr{};
        GetWindowRect(m_win->hwndFrame, &wr);
        GetClientRect(m_win->hwndFrame, &cr);
        SetWindowPos(
            m_win->hwndFrame, nullptr, 0, 0, clientDx + (wr.right - wr.left) - (cr.right - cr.left),
            clientDy + (wr.bottom - wr.top) - (cr.bottom - cr.top), SWP_NOMOVE | SWP_NOZORDER);
        if (facing) SendMessageW(m_win->hwndFrame, WM_COMMAND, 407, 0);
        m_win->hwndWrapper->LayoutToClient();
        // What the relayout timer does, at once.
        SendMessageW(m_win->hwndFrame, WM_TIMER, kEbookRelayoutTimer, 0);
        for (int i = 0; i < 6000 && m_win->ebookController->IsFormatting(); i++) {
            Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~HeadlessBook()
    {
        if (m_win != nullptr) DeleteEbookWindow(m_win, true);
        Pump();
    }
    HeadlessBook(const HeadlessBook&) = delete;
    HeadlessBook& operator=(const HeadlessBook&) = delete;

    EbookController* Controller() const
    {
        return m_win != nullptr ? m_win->ebookController : nullptr;
    }

    // The client area showing that page.
    Picture Showing(int page) const
    {
        Picture p;
        if (m_win == nullptr || m_win->ebookController->IsFormatting()) return p;
        m_win->ebookController->GoToPage(page);
        UpdateWindow(m_win->hwndFrame);
        RECT cr{};
        GetClientRect(m_win->hwndFrame, &cr);
        p.width = cr.right;
        p.height = cr.bottom;
        Dib dib(p.width, p.height);
        HDC dc = GetDC(m_win->hwndFrame);
        BitBlt(dib.dc, 0, 0, p.width, p.height, dc, 0, 0, SRCCOPY);
        ReleaseDC(m_win->hwndFrame, dc);
        GdiFlush();
        if (dib.bits == nullptr) return Picture{};
        p.pixels.assign(dib.bits, dib.bits + static_cast<size_t>(p.width) * p.height);
        for (uint32_t& px : p.pixels)
            px &= 0xFFFFFF;
        return p;
    }

private:
    EbookWindow* m_win = nullptr;
};

// zelvane-pdfview --no-plugin on the display, its state files in the test's folder.
class ShownTool {
public:
    ShownTool(const std::string& dir, const std::string& suppressions)
        : m_process(Launcher(dir),
                    {"ZELVANE_UI_PRESENTER", "ZELVANE_UI_SCRIPT", "HOME=" + dir,
                     "XDG_DATA_HOME=" + dir + "/data", "XDG_CONFIG_HOME=" + dir + "/config",
                     "ZELVANE_HOME=" + dir + "/root", "LSAN_OPTIONS=suppressions=" + suppressions})
    {
    }
    pid_t Pid() const { return m_process.Pid(); }

    // The command's answer, or null after the deadline.
    JsonPtr Ask(const std::string& command)
    {
        const std::string line = command + "\n";
        if (!m_process.Write(line.data(), line.size())) return nullptr;
        const auto end = std::chrono::steady_clock::now() + kStateDeadline;
        std::string answer;
        for (char c = 0; c != '\n';) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !m_process.WaitReadable(left) || !m_process.Read(&c, 1))
                return nullptr;
            if (c != '\n') answer += c;
        }
        return JsonPtr(cJSON_Parse(answer.c_str()));
    }

    // The entry of "ebook" for the window of that title (the first window without one) once it
    // satisfies the test (at most 60 s); null when it never does.
    JsonPtr WaitForBook(const std::function<bool(const JsonPtr&)>& test,
                        const std::string& title = "")
    {
        const auto end = std::chrono::steady_clock::now() + kStateDeadline;
        while (std::chrono::steady_clock::now() < end) {
            JsonPtr all = Ask("ebook");
            const cJSON* list = cJSON_GetObjectItemCaseSensitive(all.get(), "windows");
            const cJSON* entry = nullptr;
            for (int i = 0; cJSON_IsArray(list) && i < cJSON_GetArraySize(list); i++) {
                const cJSON* item = cJSON_GetArrayItem(list, i);
                const cJSON* t = cJSON_GetObjectItemCaseSensitive(item, "title");
                if (title.empty() || (cJSON_IsString(t) && title == t->valuestring)) {
                    entry = item;
                    break;
                }
            }
            if (entry != nullptr) {
                JsonPtr book(cJSON_Duplicate(entry, 1));
                char* text = cJSON_PrintUnformatted(entry);
                m_last = text != nullptr ? text : "";
                cJSON_free(text);
                if (test(book)) return book;
            }
            std::this_thread::sleep_for(kLookInterval);
        }
        return nullptr;
    }
    // Once the pages fit the window's present size.
    JsonPtr WaitForLayout(const std::function<bool(const JsonPtr&)>& test = nullptr,
                          const std::string& title = "")
    {
        return WaitForBook(
            [&test](const JsonPtr& b) {
                return Bool(b, "laidOut") && Str(b, "status").rfind("Page:", 0) == 0 &&
                       (!test || test(b));
            },
            title);
    }
    JsonPtr WaitForPage(int page)
    {
        return WaitForLayout([page](const JsonPtr& b) { return Num(b, "currentPage") == page; });
    }
    int Wait() { return m_process.Wait(); }
    void Kill() { m_process.Kill(); }
    // The last e-book state seen while waiting, for failure messages.
    const std::string& Last() const { return m_last; }

private:
    // The tool with its option, as one program for the pipe runner (exec keeps the process id
    // the windows carry).
    static std::string Launcher(const std::string& dir)
    {
        const std::string path = dir + "/pdfview-no-plugin";
        std::ofstream(path) << "#!/bin/sh\nexec '" << ZELVANE_PDFVIEW_PROGRAM
                            << "' --commands --no-plugin --data-dir '" << dir << "/data'\n";
        chmod(path.c_str(), 0755);
        return path;
    }

    PipeProcess m_process;
    std::string m_last;
};

// The window raised and given the keyboard, as a window manager does for the window a person
// clicks (the test's X server runs none).
bool GiveFocus(XWindowId w)
{
    const std::string id = std::to_string(w);
    return RunProgram({"xdotool", "windowraise", id}) == 0 &&
           RunProgram({"xdotool", "windowfocus", "--sync", id}) == 0 && XDesktop::WaitForFocus(w);
}

// Ctrl+Q in a book's window ends the tool, whose host window goes with it.
void QuitByKey(ShownTool& tool, XWindowId window, XWindowId host)
{
    ASSERT_TRUE(GiveFocus(window));
    ASSERT_TRUE(XDesktop::Key("ctrl+q"));
    if (!XDesktop::WaitUntilGone(host)) {
        ADD_FAILURE() << "Ctrl+Q did not end the tool";
        tool.Kill();
    }
    EXPECT_EQ(0, tool.Wait());
}

class EbookOnDisplayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // This process renders its windows headless; the tool shows its own on the display.
        setenv("ZELVANE_UI_PRESENTER", "off", 1);
        RegisterViewerWindowClasses(nullptr);
        uitask::Initialize();
        mui::Initialize();
    }
    static void TearDownTestSuite() { mui::Destroy(); }

    void SetUp() override
    {
        const std::string missing = XDesktop::Missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        setenv("XDG_DATA_HOME", (m_dir.Path() + "/here").c_str(), 1);
        setenv("ZELVANE_HOME", (m_dir.Path() + "/here").c_str(), 1);
        CreateGlobalPrefs();
    }
    void TearDown() override { DeleteGlobalPrefs(); }

    // A picture of the tool's window compared with this process's rendering of the same page.
    void ExpectShownAsHeadless(XWindowId window, const JsonPtr& book, const std::string& name)
    {
        ExpectShownAsHeadless(window, book, name, m_book);
    }
    void ExpectShownAsHeadless(XWindowId window, const JsonPtr& book, const std::string& name,
                               const std::string& path)
    {
        const int dx = Num(book, "clientWidth"), dy = Num(book, "clientHeight");
        // The pointer over the pages, where nothing changes under it.
        ASSERT_TRUE(XDesktop::MovePointerTo(window, dx / 2, 30));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::string shot = m_dir.Path() + "/" + name + ".png";
        ASSERT_TRUE(XDesktop::Capture(window, shot));
        const Picture shown = BottomOfPng(shot, dx, dy);
        HeadlessBook headless(path, dx, dy, Num(book, "pagesShown") == 2);
        ASSERT_NE(nullptr, headless.Controller());
        EXPECT_EQ(Num(book, "pageCount"), headless.Controller()->GetMaxPageCount());
        const Picture rendered = headless.Showing(Num(book, "currentPage"));
        // Text on a page, not an empty window.
        std::vector<uint32_t> colours;
        for (size_t i = 0; i < rendered.pixels.size() && colours.size() < 4; i++)
            if (std::find(colours.begin(), colours.end(), rendered.pixels[i]) == colours.end())
                colours.push_back(rendered.pixels[i]);
        EXPECT_EQ(4u, colours.size()) << name;
        EXPECT_EQ(0u, Differences(shown, rendered)) << name << ": " << shot;
    }

    // The tool on the display with the fixture's book opened in a window of its own: the host
    // window and the book's; null when either does not come.
    std::unique_ptr<ShownTool> StartWithBook(std::optional<XWindowId>* host,
                                             std::optional<XWindowId>* window)
    {
        const std::string supp = m_dir.Path() + "/lsan.supp";
        if (!XDesktop::WriteToolkitSuppressions(supp)) return nullptr;
        auto tool = std::make_unique<ShownTool>(m_dir.Path(), supp);
        if (tool->Pid() <= 0) return nullptr;
        *host = XDesktop::WaitForWindow(tool->Pid(), "^zelvane-pdfview$");
        if (!host->has_value() || !Bool(tool->Ask("open " + m_book), "ok") ||
            !Bool(tool->Ask("wait-ebook 1"), "ok"))
            return nullptr;
        *window = XDesktop::WaitForWindow(tool->Pid(), "^pages\\.epub - PalisorPDF$");
        if (!window->has_value()) return nullptr;
        return tool;
    }

    // The keys that turn pages, each awaited in the window of that title (the first without).
    static void TurnPagesByKeys(ShownTool& tool, int pageCount, const std::string& title = "")
    {
        const struct {
            const char* key;
            int page;
        } keys[] = {{"Right", 2}, {"Right", 3}, {"Left", 2},        {"End", pageCount},
                    {"Home", 1},  {"space", 2}, {"shift+space", 1}, {"Next", 2},
                    {"Prior", 1}, {"Down", 2},  {"Up", 1}};
        for (const auto& k : keys) {
            SCOPED_TRACE(k.key);
            ASSERT_TRUE(XDesktop::Key(k.key));
            ASSERT_NE(
                nullptr,
                tool.WaitForLayout(
                    [&k](const JsonPtr& b) { return Num(b, "currentPage") == k.page; }, title))
                << tool.Last();
        }
    }

    TempDir m_dir;
    // The settings this process's headless book windows save as they close.
    OwnSettings m_ownSettings;
    std::string m_book = BookPath("pages.epub");
};

// Each kind of book opened as the desktop entry opens it (zelvane-pdfview --no-plugin BOOK):
// the book in its window, the program's first window gone from the screen rather than left
// with an error, nothing said on standard error; closing the book ends the program.
TEST_F(EbookOnDisplayTest, ABookFromTheCommandLineShowsAloneWithNoError)
{
    const std::string supp = m_dir.Path() + "/lsan.supp";
    ASSERT_TRUE(XDesktop::WriteToolkitSuppressions(supp));
    for (const char* name : {"pages.epub", "pages.fb2", "pages.mobi"}) {
        SCOPED_TRACE(name);
        const std::string launcher = m_dir.Path() + "/launch";
        std::ofstream(launcher) << "#!/bin/sh\nexec '" << ZELVANE_PDFVIEW_PROGRAM
                                << "' --no-plugin --data-dir '" << m_dir.Path() << "/data' '"
                                << BookPath(name) << "' </dev/null\n";
        chmod(launcher.c_str(), 0755);
        const std::string errors = m_dir.Path() + "/stderr.txt";
        {
            PipeProcess person(launcher,
                               {"ZELVANE_UI_PRESENTER", "ZELVANE_UI_SCRIPT",
                                "ZELVANE_HOME=" + m_dir.Path() + "/root",
                                "LSAN_OPTIONS=suppressions=" + supp},
                               errors);
            ASSERT_GT(person.Pid(), 0);
            std::string title = std::string("^") + name + " - PalisorPDF$";
            title.insert(title.find('.'), "\\");
            std::optional<XWindowId> book = XDesktop::WaitForWindow(person.Pid(), title);
            ASSERT_TRUE(book.has_value());
            std::vector<XWindowId> shown;
            for (int i = 0; i < 100; ++i) {
                shown = XDesktop::WindowsOf(person.Pid());
                if (shown.size() == 1) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            EXPECT_EQ(std::vector<XWindowId>{*book}, shown);
            ASSERT_TRUE(XDesktop::RequestClose(*book));
            EXPECT_TRUE(XDesktop::WaitUntilGone(*book));
            EXPECT_EQ(0, person.Wait());
        }
        std::ifstream in(errors);
        std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(std::string::npos, said.find("could not")) << said;
        EXPECT_EQ(std::string::npos, said.find("rror")) << said;
    }
}

TEST_F(EbookOnDisplayTest, BookWindowTurnedByAPerson)
{
    std::optional<XWindowId> host, window;
    std::unique_ptr<ShownTool> started = StartWithBook(&host, &window);
    ASSERT_NE(nullptr, started);
    ShownTool& tool = *started;
    JsonPtr book = tool.WaitForPage(1);
    ASSERT_NE(nullptr, book) << tool.Last();
    EXPECT_EQ("TARVIX_MOBI_FRAME", Str(book, "className"));
    EXPECT_EQ("pages.epub - PalisorPDF", Str(book, "title"));
    EXPECT_TRUE(Bool(book, "menuShown"));
    const int singleCount = Num(book, "pageCount");
    ASSERT_GE(singleCount, 8);
    ASSERT_TRUE(GiveFocus(*window));

    TurnPagesByKeys(tool, singleCount);
    if (HasFatalFailure()) return;
    // G: the go-to-page dialog, answered.
    ASSERT_TRUE(XDesktop::Key("g"));
    std::optional<XWindowId> dialog = XDesktop::WaitForWindow(tool.Pid(), "^Go to page$");
    ASSERT_TRUE(dialog.has_value());
    ASSERT_TRUE(XDesktop::WaitForFocus(*dialog));
    ASSERT_TRUE(XDesktop::Type("4"));
    ASSERT_TRUE(XDesktop::Key("Return"));
    EXPECT_TRUE(XDesktop::WaitUntilGone(*dialog));
    ASSERT_NE(nullptr, tool.WaitForPage(4));
    // The wheel: a notch towards the person turns forward, away from the person back.
    ASSERT_TRUE(XDesktop::MovePointerTo(*window, Num(book, "clientWidth") / 2, 100));
    ASSERT_EQ(0, RunProgram({"xdotool", "click", "5"}));
    ASSERT_NE(nullptr, tool.WaitForPage(5));
    ASSERT_EQ(0, RunProgram({"xdotool", "click", "4"}));
    book = tool.WaitForPage(4);
    ASSERT_NE(nullptr, book) << tool.Last();
    ExpectShownAsHeadless(*window, book, "single");

    // The View menu's "&Facing" by its mnemonics; the book is laid out again for two pages.
    std::vector<XWindowId> known = XDesktop::WindowsOf(tool.Pid());
    ASSERT_TRUE(XDesktop::Key("alt+v"));
    ASSERT_TRUE(XDesktop::WaitForNewWindowOf(tool.Pid(), known).has_value());
    ASSERT_TRUE(XDesktop::Key("f"));
    book = tool.WaitForLayout([](const JsonPtr& b) { return Num(b, "pagesShown") == 2; });
    ASSERT_NE(nullptr, book) << tool.Last();
    const int facingCount = Num(book, "pageCount");
    ASSERT_TRUE(XDesktop::Key("Home"));
    ASSERT_NE(nullptr, tool.WaitForPage(1));
    ASSERT_TRUE(XDesktop::Key("Right"));
    ASSERT_NE(nullptr, tool.WaitForPage(3));
    ASSERT_TRUE(XDesktop::Key("Right"));
    book = tool.WaitForPage(5); // pages 5 and 6
    ASSERT_NE(nullptr, book) << tool.Last();
    EXPECT_EQ(2, Num(book, "pagesShown"));
    ExpectShownAsHeadless(*window, book, "facing");

    // Command 419 hides the menu bar; Alt shows it for the menu's loop, leaving it hides it.
    std::optional<XWindowGeometry> withMenu = XDesktop::Geometry(*window);
    ASSERT_TRUE(withMenu.has_value());
    ASSERT_TRUE(Bool(tool.Ask("ebook-command 419"), "ok"));
    ASSERT_NE(nullptr, tool.WaitForBook([](const JsonPtr& b) { return !Bool(b, "menuShown"); }));
    ASSERT_TRUE(XDesktop::Key("alt"));
    ASSERT_NE(nullptr, tool.WaitForBook([](const JsonPtr& b) { return Bool(b, "menuShown"); }));
    ASSERT_TRUE(XDesktop::Key("Escape"));
    ASSERT_NE(nullptr, tool.WaitForBook([](const JsonPtr& b) { return !Bool(b, "menuShown"); }));
    ASSERT_TRUE(Bool(tool.Ask("ebook-command 419"), "ok"));
    ASSERT_NE(nullptr, tool.WaitForBook([](const JsonPtr& b) { return Bool(b, "menuShown"); }));

    // Full screen from the View menu covers the monitor (granted by the window manager when one
    // runs); Escape returns to the rectangle.
    const bool managed = XDesktop::WindowManagerRuns();
    auto fullScreenState = [&](bool full) {
        for (int i = 0; i < 100; i++) {
            if (XDesktop::HasWindowState(*window, "_NET_WM_STATE_FULLSCREEN") == full) return true;
            std::this_thread::sleep_for(kLookInterval);
        }
        return false;
    };
    known = XDesktop::WindowsOf(tool.Pid());
    ASSERT_TRUE(XDesktop::Key("alt+v"));
    ASSERT_TRUE(XDesktop::WaitForNewWindowOf(tool.Pid(), known).has_value());
    ASSERT_TRUE(XDesktop::Key("u"));
    ASSERT_NE(nullptr, tool.WaitForBook([](const JsonPtr& b) { return Bool(b, "fullScreen"); }));
    std::optional<XWindowGeometry> full;
    for (int i = 0; i < 100; i++) {
        full = XDesktop::Geometry(*window);
        if (full && full->width == 1280 && full->height == 1024) break;
        std::this_thread::sleep_for(kLookInterval);
    }
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(0, full->x);
    EXPECT_EQ(0, full->y);
    EXPECT_EQ(1280, full->width);
    EXPECT_EQ(1024, full->height);
    if (managed) {
        EXPECT_TRUE(fullScreenState(true));
    }
    // Laid out again for the whole monitor, without the menu bar.
    JsonPtr fullBook = tool.WaitForLayout([](const JsonPtr& b) {
        return Bool(b, "fullScreen") && Num(b, "clientWidth") == 1280 &&
               Num(b, "clientHeight") == 1024;
    });
    ASSERT_NE(nullptr, fullBook) << tool.Last();
    EXPECT_EQ(2, Num(fullBook, "pagesShown"));
    ExpectShownAsHeadless(*window, fullBook, "fullscreen");
    ASSERT_TRUE(GiveFocus(*window));
    ASSERT_TRUE(XDesktop::Key("Escape"));
    ASSERT_NE(nullptr, tool.WaitForBook([](const JsonPtr& b) { return !Bool(b, "fullScreen"); }));
    std::optional<XWindowGeometry> back;
    for (int i = 0; i < 100; i++) {
        back = XDesktop::Geometry(*window);
        if (back && back->width == withMenu->width && back->height == withMenu->height) break;
        std::this_thread::sleep_for(kLookInterval);
    }
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(withMenu->x, back->x);
    EXPECT_EQ(withMenu->y, back->y);
    EXPECT_EQ(withMenu->width, back->width);
    EXPECT_EQ(withMenu->height, back->height);
    if (managed) {
        EXPECT_TRUE(fullScreenState(false));
    }

    // Sized smaller, the window shows the page that holds the position it showed.
    const int width = Num(book, "clientWidth");
    book = tool.WaitForLayout([width, facingCount](const JsonPtr& b) {
        return Num(b, "clientWidth") == width && Num(b, "pageCount") == facingCount;
    });
    ASSERT_NE(nullptr, book) << tool.Last();
    const int kept = Num(book, "reparseIdx");
    ASSERT_EQ(0, RunProgram({"xdotool", "windowsize", std::to_string(*window), "700", "560"}));
    book = tool.WaitForLayout([](const JsonPtr& b) { return Num(b, "clientWidth") == 700; });
    ASSERT_NE(nullptr, book) << tool.Last();
    const int page = Num(book, "currentPage");
    EXPECT_LE(Num(book, "reparseIdx"), kept);
    {
        HeadlessBook headless(m_book, 700, Num(book, "clientHeight"), true);
        ASSERT_NE(nullptr, headless.Controller());
        headless.Controller()->GoToPage(page + 2);
        EXPECT_GT(headless.Controller()->CurrentReparseIdx(), kept) << "not the page holding it";
    }
    ExpectShownAsHeadless(*window, book, "resized");

    const int keptPage = Num(book, "currentPage");
    const int keptIdx = Num(book, "reparseIdx");

    // A FictionBook and a MOBI book of the same twenty chapters, each in a window of its own,
    // turned by keys and the wheel as the EPUB book was; the page they were left on is shown as
    // this process renders it.
    const struct {
        std::string file, title, pattern; // the pattern of the window's X title
    } others[] = {{"pages.fb2", "pages.fb2 - PalisorPDF", "^pages\\.fb2 - PalisorPDF$"},
                  {"pages.mobi", "pages.mobi - PalisorPDF", "^pages\\.mobi - PalisorPDF$"}};
    for (const auto& o : others)
        ASSERT_TRUE(Bool(tool.Ask("open " + BookPath(o.file)), "ok"));
    ASSERT_TRUE(Bool(tool.Ask("wait-ebook 3"), "ok"));
    std::vector<XWindowId> otherWindows;
    std::vector<int> otherPages;
    for (const auto& o : others) {
        SCOPED_TRACE(o.title);
        std::optional<XWindowId> w = XDesktop::WaitForWindow(tool.Pid(), o.pattern);
        ASSERT_TRUE(w.has_value());
        otherWindows.push_back(*w);
        JsonPtr other = tool.WaitForLayout(
            [](const JsonPtr& b) { return Num(b, "currentPage") == 1; }, o.title);
        ASSERT_NE(nullptr, other) << tool.Last();
        EXPECT_EQ("TARVIX_MOBI_FRAME", Str(other, "className"));
        EXPECT_EQ(1, Num(other, "pagesShown"));
        const int count = Num(other, "pageCount");
        ASSERT_GE(count, 8);
        ASSERT_TRUE(GiveFocus(*w));
        TurnPagesByKeys(tool, count, o.title);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(XDesktop::MovePointerTo(*w, Num(other, "clientWidth") / 2, 100));
        for (int page : {2, 3, 4}) {
            ASSERT_EQ(0, RunProgram({"xdotool", "click", "5"}));
            ASSERT_NE(
                nullptr,
                tool.WaitForLayout(
                    [page](const JsonPtr& b) { return Num(b, "currentPage") == page; }, o.title))
                << tool.Last();
        }
        ASSERT_EQ(0, RunProgram({"xdotool", "click", "4"}));
        other = tool.WaitForLayout([](const JsonPtr& b) { return Num(b, "currentPage") == 3; },
                                   o.title);
        ASSERT_NE(nullptr, other) << tool.Last();
        ExpectShownAsHeadless(*w, other, o.file, BookPath(o.file));
        otherPages.push_back(Num(other, "currentPage"));
    }

    // Q closes a window: the others stay, and so does the tool.
    auto closeByQ = [&](XWindowId w) {
        ASSERT_TRUE(GiveFocus(w));
        ASSERT_TRUE(XDesktop::Key("q"));
        EXPECT_TRUE(XDesktop::WaitUntilGone(w));
    };
    closeByQ(*window);
    // Opened again, the book starts at the page it was closed on, in the window it had.
    ASSERT_TRUE(Bool(tool.Ask("open " + m_book), "ok"));
    ASSERT_TRUE(Bool(tool.Ask("wait-ebook 3"), "ok"));
    window = XDesktop::WaitForWindow(tool.Pid(), "^pages\\.epub - PalisorPDF$");
    ASSERT_TRUE(window.has_value());
    book = tool.WaitForLayout(nullptr, "pages.epub - PalisorPDF");
    ASSERT_NE(nullptr, book) << tool.Last();
    EXPECT_EQ(700, Num(book, "clientWidth"));
    EXPECT_EQ(2, Num(book, "pagesShown"));
    EXPECT_EQ(keptIdx, Num(book, "reparseIdx"));
    EXPECT_EQ(keptPage, Num(book, "currentPage"));
    // So do the other two.
    for (size_t i = 0; i < std::size(others); i++) {
        SCOPED_TRACE(others[i].title);
        closeByQ(otherWindows[i]);
        ASSERT_TRUE(Bool(tool.Ask("open " + BookPath(others[i].file)), "ok"));
        ASSERT_TRUE(Bool(tool.Ask("wait-ebook 3"), "ok"));
        std::optional<XWindowId> w = XDesktop::WaitForWindow(tool.Pid(), others[i].pattern);
        ASSERT_TRUE(w.has_value());
        otherWindows[i] = *w;
        JsonPtr other = tool.WaitForLayout(nullptr, others[i].title);
        ASSERT_NE(nullptr, other) << tool.Last();
        EXPECT_EQ(otherPages[i], Num(other, "currentPage"));
    }

    // With the last window closed the tool ends.
    closeByQ(*window);
    for (XWindowId w : otherWindows)
        closeByQ(w);
    if (!XDesktop::WaitUntilGone(*host)) {
        ADD_FAILURE() << "the tool did not end";
        tool.Kill();
    }
    EXPECT_EQ(0, tool.Wait());
}

// The keys the book window's menus show do what their entries do (its own keys, the arrows,
// Home and End, still turn pages): each row's keys, then the window of that title answered with
// its keys, then the book as the row expects it.
TEST_F(EbookOnDisplayTest, TheBookWindowsMenuKeysWork)
{
    std::optional<XWindowId> host, window;
    std::unique_ptr<ShownTool> started = StartWithBook(&host, &window);
    ASSERT_NE(nullptr, started);
    ShownTool& tool = *started;
    ASSERT_NE(nullptr, tool.WaitForPage(1)) << tool.Last();

    using Test = std::function<bool(const JsonPtr&)>;
    auto page = [](int n) -> Test {
        return [n](const JsonPtr& b) { return Num(b, "currentPage") == n; };
    };
    const struct Row {
        const char* name;
        std::vector<std::string> keys;
        const char* window; // a window the keys bring, answered with its keys
        std::vector<std::string> answer;
        Test until;
    } rows[] = {
        {"Ctrl+7: Facing",
         {"ctrl+7"},
         nullptr,
         {},
         [](const JsonPtr& b) { return Num(b, "pagesShown") == 2; }},
        {"Ctrl+6: Single Page",
         {"ctrl+6"},
         nullptr,
         {},
         [](const JsonPtr& b) { return Num(b, "pagesShown") == 1; }},
        {"Ctrl+G: Page...", {"ctrl+g"}, "^Go to page$", {"4", "Return"}, page(4)},
        {"Right Arrow: Next Page (its own key)", {"Right"}, nullptr, {}, page(5)},
        // P alone turns back; with Ctrl it is a menu's key (Print elsewhere) and turns nothing.
        {"Ctrl+P turns no page", {"ctrl+p", "Right"}, nullptr, {}, page(6)},
        {"Left Arrow: Previous Page", {"Left"}, nullptr, {}, page(5)},
        {"Ctrl+L: Fullscreen",
         {"ctrl+l"},
         nullptr,
         {},
         [](const JsonPtr& b) { return Bool(b, "fullScreen"); }},
        {"Escape leaves it",
         {"Escape"},
         nullptr,
         {},
         [](const JsonPtr& b) { return !Bool(b, "fullScreen"); }},
        {"Ctrl+D: Properties", {"ctrl+d"}, "^Document Properties$", {"Escape"}, nullptr},
        {"Ctrl+O: Open...", {"ctrl+o"}, "^Open$", {"Escape"}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(GiveFocus(*window));
        for (const std::string& key : row.keys)
            ASSERT_TRUE(XDesktop::Key(key));
        if (row.window != nullptr) {
            std::optional<XWindowId> shown = XDesktop::WaitForWindow(tool.Pid(), row.window);
            ASSERT_TRUE(shown.has_value());
            ASSERT_TRUE(XDesktop::WaitForFocus(*shown));
            for (const std::string& key : row.answer)
                ASSERT_TRUE(XDesktop::Key(key));
            EXPECT_TRUE(XDesktop::WaitUntilGone(*shown));
        }
        EXPECT_NE(nullptr, tool.WaitForLayout(row.until)) << tool.Last();
    }

    // Ctrl+W closes the book, the tool goes on; in the next book Ctrl+Q ends the tool.
    ASSERT_TRUE(GiveFocus(*window));
    ASSERT_TRUE(XDesktop::Key("ctrl+w"));
    EXPECT_TRUE(XDesktop::WaitUntilGone(*window));
    JsonPtr left = tool.Ask("ebook");
    EXPECT_EQ(0, cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(left.get(), "windows")));
    ASSERT_TRUE(Bool(tool.Ask("open " + m_book), "ok"));
    ASSERT_TRUE(Bool(tool.Ask("wait-ebook 1"), "ok"));
    window = XDesktop::WaitForWindow(tool.Pid(), "^pages\\.epub - PalisorPDF$");
    ASSERT_TRUE(window.has_value());
    ASSERT_NE(nullptr, tool.WaitForLayout()) << tool.Last();
    QuitByKey(tool, *window, *host);
}

// A book already open, chosen from the recent files of the File menu, of its own window or of
// another book's, brings its window forward with the keyboard: no second window opens for it.
TEST_F(EbookOnDisplayTest, ARecentBookAlreadyOpenComesForward)
{
    std::optional<XWindowId> host, epub;
    std::unique_ptr<ShownTool> started = StartWithBook(&host, &epub);
    ASSERT_NE(nullptr, started);
    ShownTool& tool = *started;
    ASSERT_NE(nullptr, tool.WaitForLayout()) << tool.Last();
    ASSERT_TRUE(Bool(tool.Ask("open " + BookPath("pages.fb2")), "ok"));
    ASSERT_TRUE(Bool(tool.Ask("wait-ebook 2"), "ok"));
    std::optional<XWindowId> fb2 =
        XDesktop::WaitForWindow(tool.Pid(), "^pages\\.fb2 - PalisorPDF$");
    ASSERT_TRUE(fb2.has_value());
    // The recent files: 1) pages.fb2, 2) pages.epub.
    const struct {
        XWindowId from;
        const char* entry;
        XWindowId forward;
    } rows[] = {{*fb2, "2", *epub}, {*epub, "1", *fb2}, {*epub, "2", *epub}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.entry);
        ASSERT_TRUE(GiveFocus(row.from));
        ASSERT_TRUE(XDesktop::Key("alt+f"));
        ASSERT_TRUE(XDesktop::Key(row.entry));
        EXPECT_TRUE(XDesktop::WaitForFocus(row.forward));
        // Time for a window that should not come.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        JsonPtr all = tool.Ask("ebook");
        EXPECT_EQ(2, cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(all.get(), "windows")));
    }
    QuitByKey(tool, *epub, *host);
}

// A picture whose codestream crashes the codec, between two paragraphs of an FB2, an EPUB and a
// MOBI book: each opens in a window that stays, showing what the same book shows with a white
// picture of the same size, but for the picture's place, left in the page's colour; the tool goes
// on and ends as usual, with no crash report.
TEST_F(EbookOnDisplayTest, APictureThatCannotBeDecodedLeavesItsPlaceEmpty)
{
    const std::string supp = m_dir.Path() + "/lsan.supp";
    ASSERT_TRUE(XDesktop::WriteToolkitSuppressions(supp));
    ShownTool tool(m_dir.Path(), supp);
    ASSERT_GT(tool.Pid(), 0);
    ASSERT_TRUE(XDesktop::WaitForWindow(tool.Pid(), "^zelvane-pdfview$").has_value());
    int open = 0;
    for (const std::string kind : {"fb2", "epub", "mobi"}) {
        SCOPED_TRACE(kind);
        const std::string title = "broken." + kind + " - PalisorPDF";
        ASSERT_TRUE(Bool(tool.Ask("open " + BookPath("broken." + kind)), "ok"));
        ASSERT_TRUE(Bool(tool.Ask("wait-ebook " + std::to_string(++open)), "ok"));
        std::optional<XWindowId> window = XDesktop::WaitForWindow(tool.Pid(), "^" + title + "$");
        ASSERT_TRUE(window.has_value());
        JsonPtr book = tool.WaitForLayout(nullptr, title);
        ASSERT_NE(nullptr, book) << tool.Last();
        EXPECT_EQ(1, Num(book, "pageCount"));
        ExpectShownAsHeadless(*window, book, "broken-" + kind, BookPath("broken." + kind));
        // Against the book whose picture decodes: the picture's 160 x 80 pixels are the page's
        // own colour, everything else (the text above and below) is the same.
        const int dx = Num(book, "clientWidth"), dy = Num(book, "clientHeight");
        const Picture broken = HeadlessBook(BookPath("broken." + kind), dx, dy, false).Showing(1);
        const Picture white = HeadlessBook(BookPath("white." + kind), dx, dy, false).Showing(1);
        ASSERT_EQ(broken.pixels.size(), white.pixels.size());
        size_t differ = 0, blank = 0;
        for (size_t i = 0; i < broken.pixels.size(); i++)
            if (broken.pixels[i] != white.pixels[i]) {
                differ++;
                blank += broken.pixels[i] == broken.pixels[0];
            }
        EXPECT_EQ(160u * 80u, differ);
        EXPECT_EQ(differ, blank);
    }
    JsonPtr all = tool.Ask("ebook");
    EXPECT_EQ(3, cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(all.get(), "windows")));
    EXPECT_TRUE(Bool(tool.Ask("quit"), "ok"));
    EXPECT_EQ(0, tool.Wait());
    for (const auto& entry : fs::recursive_directory_iterator(m_dir.Path()))
        EXPECT_NE(0u, entry.path().filename().string().rfind("crash.", 0)) << entry.path();
}

} // namespace
