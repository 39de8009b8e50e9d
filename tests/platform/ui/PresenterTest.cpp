// The presenter on a real X server (the test's command runs under on-xvfb.sh): windows are found,
// clicked and typed into with xdotool, and captured with xwd, as a person's display would.
#include "platform/core/LastError.h"
#include "platform/ui/Automation.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/DialogTemplate.h"
#include "platform/ui/WinGdi.h"
#include "tests/platform/ui/TestDialogs.h"
#include "tests/platform/ui/XClient.h"

#include <algorithm>
#include <atomic>
#include <cairo.h>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

bool HaveTool(const std::string& name)
{
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

bool HaveDisplay()
{
    const char* d = std::getenv("DISPLAY");
    return d != nullptr && *d != '\0';
}

// Runs a command line (never longer than 20 s) and gives its standard output.
std::string Shell(const std::string& command)
{
    std::string out;
    FILE* p = popen(("timeout 20 " + command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

void Xdo(const std::string& args)
{
    Shell("xdotool " + args);
}

// The X window of a shown top-level window with this title, once it appears; 0 if none does.
unsigned long FindXWindow(const std::string& title)
{
    std::string out = Shell("xdotool search --sync --onlyvisible --name '^" + title + "$'");
    return std::strtoul(out.c_str(), nullptr, 10);
}

POINT Center(const RECT& r)
{
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// A click at a point of the window's content (the client area of a captioned window).
void Click(unsigned long xid, POINT pt)
{
    // No --sync: it would wait for ever when the pointer is already there.
    Xdo("mousemove --window " + std::to_string(xid) + " " + std::to_string(pt.x) + " " +
        std::to_string(pt.y) + " click 1");
}

// An image of a window's content as the X server holds it, from an xwd dump (read here, so the
// check does not trust the code under test to decode it).
struct Capture {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels; // 0xRRGGBB
    uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

bool CaptureXwd(const std::string& what, const std::string& path, Capture* c)
{
    Shell("xwd -silent " + what + " -out " + path);
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> d((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    auto card = [&](size_t i) {
        return static_cast<uint32_t>(d[i * 4] << 24 | d[i * 4 + 1] << 16 | d[i * 4 + 2] << 8 |
                                     d[i * 4 + 3]);
    };
    if (d.size() < 100) return false;
    uint32_t headerSize = card(0), width = card(4), height = card(5), byteOrder = card(7),
             bpp = card(11), bytesPerLine = card(12), ncolors = card(19);
    // The root window reports its depth (24) as bits per pixel; its rows still hold 4 bytes a
    // pixel.
    if ((bpp != 32 && !(bpp == 24 && bytesPerLine >= width * 4)) || width == 0 || height == 0)
        return false;
    size_t offset = headerSize + ncolors * 12;
    if (d.size() < offset + static_cast<size_t>(bytesPerLine) * height) return false;
    c->width = static_cast<int>(width);
    c->height = static_cast<int>(height);
    c->pixels.resize(static_cast<size_t>(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const unsigned char* p = &d[offset + y * bytesPerLine + x * 4];
            uint32_t v =
                byteOrder == 0 ? (p[0] | p[1] << 8 | p[2] << 16) : (p[3] | p[2] << 8 | p[1] << 16);
            c->pixels[y * width + x] = v & 0xFFFFFF;
        }
    return true;
}

bool CaptureWindow(unsigned long xid, const std::string& path, Capture* c)
{
    return CaptureXwd("-id " + std::to_string(xid), path, c);
}

// The part of the layer's rendering (a PNG of the whole window) that the client area shows.
bool SameAsRendering(const Capture& screen, const std::string& png, POINT clientOffset,
                     const RECT* onlyClient = nullptr)
{
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    bool same = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS;
    RECT area = onlyClient != nullptr ? *onlyClient : RECT{0, 0, screen.width, screen.height};
    if (same) {
        cairo_surface_flush(s);
        auto* data = cairo_image_surface_get_data(s);
        int stride = cairo_image_surface_get_stride(s);
        for (int y = area.top; same && y < area.bottom; ++y)
            for (int x = area.left; same && x < area.right; ++x) {
                uint32_t v;
                std::memcpy(&v, data + (y + clientOffset.y) * stride + (x + clientOffset.x) * 4, 4);
                same = (v & 0xFFFFFF) == screen.At(x, y);
            }
    }
    cairo_surface_destroy(s);
    return same;
}

// What a test dialog tells its driver, and what it answered.
struct Shared {
    std::promise<void> ready;
    std::atomic<HWND> hDlg{nullptr};
    std::map<int, RECT> rects; // control id -> client rectangle of the dialog, set before `ready`
    RECT rowRect{};            // row 2 of the list, in the dialog's client coordinates
    POINT clientOffset{};      // the client area within the window
    std::u16string typed;
    std::u16string other;
    int selected = -1;
    // Requests from the driver, run on the dialog's thread.
    std::mutex lock;
    std::condition_variable done;
    std::function<void(HWND)> request;
    bool requestDone = false;
};

Shared* g_shared = nullptr;
constexpr UINT WM_TEST_REQUEST = WM_APP + 1;

std::u16string TextOf(HWND hDlg, int id)
{
    WCHAR buf[128];
    GetDlgItemTextW(hDlg, id, buf, 128);
    return buf;
}

INT_PTR SharedDialogProc(HWND hDlg, UINT msg, WPARAM wp, LPARAM /*lp*/)
{
    Shared* s = g_shared;
    switch (msg) {
    case WM_INITDIALOG: {
        if (HWND list = GetDlgItem(hDlg, IDC_TEST_LIST)) {
            for (const char16_t* t : {u"alpha", u"beta", u"gamma", u"delta", u"epsilon", u"zeta",
                                      u"eta", u"theta", u"iota", u"kappa"})
                SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t));
            RECT row;
            SendMessageW(list, LB_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&row));
            MapWindowPoints(list, hDlg, reinterpret_cast<POINT*>(&row), 2);
            s->rowRect = row;
        }
        for (HWND c = GetWindow(hDlg, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
            RECT r;
            GetWindowRect(c, &r);
            MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&r), 2);
            s->rects[GetDlgCtrlID(c)] = r;
        }
        RECT wr;
        POINT origin{0, 0};
        GetWindowRect(hDlg, &wr);
        ClientToScreen(hDlg, &origin);
        s->clientOffset = POINT{origin.x - wr.left, origin.y - wr.top};
        s->hDlg = hDlg;
        s->ready.set_value();
        return TRUE;
    }
    case WM_TEST_REQUEST: {
        std::lock_guard<std::mutex> guard(s->lock);
        if (s->request) s->request(hDlg);
        s->requestDone = true;
        s->done.notify_all();
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) {
            s->typed = TextOf(hDlg, IDC_TEST_EDIT);
            s->other = TextOf(hDlg, IDC_TEST_PIN);
            s->selected =
                static_cast<int>(SendDlgItemMessageW(hDlg, IDC_TEST_LIST, LB_GETCURSEL, 0, 0));
            EndDialog(hDlg, LOWORD(wp));
        }
        return TRUE;
    default: return FALSE;
    }
}

// Runs a function on the dialog's thread and waits for it.
void OnDialogThread(Shared& s, std::function<void(HWND)> fn)
{
    std::unique_lock<std::mutex> lock(s.lock);
    s.request = std::move(fn);
    s.requestDone = false;
    PostMessageW(s.hDlg, WM_TEST_REQUEST, 0, 0);
    // Given up after ten seconds: a late run must no longer reach the caller's variables.
    if (!s.done.wait_for(lock, 10s, [&] { return s.requestDone; })) s.request = nullptr;
}

// Asks the dialog's thread until the condition holds (input arrives on its own time, late on a
// busy machine), for half a minute at most.
bool WaitFor(Shared& s, const std::function<bool(HWND)>& condition)
{
    bool met = false;
    for (int i = 0; i < 300 && !met; ++i) {
        OnDialogThread(s, [&](HWND h) { met = condition(h); });
        if (!met) std::this_thread::sleep_for(100ms);
    }
    return met;
}

class PresenterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveDisplay() || !HaveTool("xdotool") || !HaveTool("xwd") || !HaveTool("xprop"))
            GTEST_SKIP() << "needs an X display (Xvfb), xdotool, xwd and xprop";
        // The first top-level window decides; on a display it is the presenter's.
        HWND probe = CreateWindowExW(0, WC_DIALOGW, u"probe", WS_POPUP, 0, 0, 10, 10, nullptr,
                                     nullptr, nullptr, nullptr);
        DestroyWindow(probe);
        ASSERT_FALSE(IsHeadless()) << "the display did not open";
        // The toolkit leaves the process's locale alone (ctest sets LC_ALL for the check).
        EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
        // The layer's pixels are the display's: a scale factor shows as a higher DPI.
        const char* scale = std::getenv("GDK_SCALE");
        EXPECT_EQ(GetDpiForSystem(),
                  96u * static_cast<UINT>(scale != nullptr ? std::atoi(scale) : 1));
        ClearAutomationAnswers();
        g_shared = &m_shared;
    }
    void TearDown() override { g_shared = nullptr; }

    // Runs the dialog on this thread while `drive` acts as the person on another.
    INT_PTR RunDialog(UINT id, const std::string& title,
                      const std::function<void(unsigned long xid)>& drive)
    {
        m_shared.ready = std::promise<void>();
        m_shared.hDlg = nullptr;
        m_shared.rects.clear();
        std::thread driver([&] {
            m_shared.ready.get_future().wait();
            unsigned long xid = FindXWindow(title);
            EXPECT_NE(xid, 0u) << "no window titled " << title << " appeared";
            if (xid != 0) drive(xid);
            // A dialog the person failed to end must not keep the test waiting.
            HWND h = m_shared.hDlg;
            for (int i = 0; i < 100 && IsWindow(h); ++i)
                std::this_thread::sleep_for(100ms);
            if (IsWindow(h)) {
                ADD_FAILURE() << title << " is still open";
                PostMessageW(h, WM_COMMAND, IDCANCEL, 0);
            }
        });
        INT_PTR r = DialogBoxParamW(nullptr, MAKEINTRESOURCEW(id), nullptr, SharedDialogProc, 0);
        driver.join();
        return r;
    }

    Shared m_shared;
};

TEST_F(PresenterTest, ClicksAndTypingReachTheDialog)
{
    bool textCursor = false, scrolled = false;
    INT_PTR r = RunDialog(IDD_TEST, "Test dialog", [&](unsigned long xid) {
        Click(xid, Center(m_shared.rects[IDC_TEST_EDIT]));
        // Over an edit field the pointer takes the text shape.
        textCursor =
            WaitFor(m_shared, [](HWND) { return GetCursor() == LoadCursorW(nullptr, IDC_IBEAM); });
        // Typed as characters through the input method, Chinese included. xdotool lends a spare
        // key the Chinese characters for a moment: slowly, so the toolkit reads each press
        // before the key is taken back.
        Xdo("type --delay 40 ab");
        Xdo("type --delay 300 '\xE4\xB8\xAD\xE6\x96\x87'");
        Xdo("key BackSpace");
        Click(xid, Center(m_shared.rowRect));
        // The wheel scrolls the list under the pointer.
        Xdo("click --repeat 2 --delay 40 5");
        scrolled = WaitFor(m_shared, [](HWND h) {
            return SendDlgItemMessageW(h, IDC_TEST_LIST, LB_GETTOPINDEX, 0, 0) > 0;
        });
        Click(xid, Center(m_shared.rects[IDOK]));
    });
    EXPECT_EQ(r, IDOK);
    EXPECT_TRUE(textCursor);
    EXPECT_TRUE(scrolled);
    EXPECT_EQ(m_shared.typed, u"ab中");
    EXPECT_EQ(m_shared.selected, 2);
}

TEST_F(PresenterTest, ScrollBarTakesClicksHeldPressesAndDrags)
{
    // The list of ten rows has its own vertical bar: arrows, the track and a thumb.
    auto top = [&] {
        int t = -1;
        OnDialogThread(m_shared, [&](HWND h) {
            t = static_cast<int>(SendDlgItemMessageW(h, IDC_TEST_LIST, LB_GETTOPINDEX, 0, 0));
        });
        return t;
    };
    int afterDrag = -1, afterArrow = -1, afterTrack = -1, afterDown = -1, afterHeld = -1;
    RunDialog(IDD_TEST, "Test dialog", [&](unsigned long xid) {
        const RECT list = m_shared.rects[IDC_TEST_LIST];
        const int bar = GetSystemMetrics(SM_CXVSCROLL);
        const int edge = GetSystemMetrics(SM_CXEDGE);
        const int x = list.right - edge - bar / 2;
        const int upArrow = list.top + edge + bar / 2;
        const int downArrow = list.bottom - edge - bar / 2;
        auto at = [&](int y) { return std::to_string(x) + " " + std::to_string(y); };
        // The thumb (at the top) dragged past the end: the last page.
        Xdo("mousemove --window " + std::to_string(xid) + " " + at(list.top + edge + bar + 3) +
            " mousedown 1");
        Xdo("mousemove --window " + std::to_string(xid) + " " + at(list.bottom + 40));
        Xdo("mousemove --window " + std::to_string(xid) + " " + at(list.bottom + 60) +
            " mouseup 1");
        WaitFor(m_shared, [&](HWND h) {
            return SendDlgItemMessageW(h, IDC_TEST_LIST, LB_GETTOPINDEX, 0, 0) > 3;
        });
        afterDrag = top();
        // The up arrow: one row.
        Click(xid, POINT{x, upArrow});
        WaitFor(m_shared, [&](HWND h) {
            return SendDlgItemMessageW(h, IDC_TEST_LIST, LB_GETTOPINDEX, 0, 0) == afterDrag - 1;
        });
        afterArrow = top();
        // The track above the thumb: a page up.
        Click(xid, POINT{x, upArrow + bar});
        WaitFor(m_shared, [&](HWND h) {
            return SendDlgItemMessageW(h, IDC_TEST_LIST, LB_GETTOPINDEX, 0, 0) < afterArrow;
        });
        afterTrack = top();
        // The down arrow: one row again.
        Click(xid, POINT{x, downArrow});
        WaitFor(m_shared, [&](HWND h) {
            return SendDlgItemMessageW(h, IDC_TEST_LIST, LB_GETTOPINDEX, 0, 0) > afterTrack;
        });
        afterDown = top();
        // The down arrow held: it repeats until the last page. Let go once there, not after a
        // fixed time: on a busy machine the press may be handled late, with the release right
        // behind it.
        Xdo("mousemove --window " + std::to_string(xid) + " " + at(downArrow) + " mousedown 1");
        WaitFor(m_shared, [&](HWND h) {
            return SendDlgItemMessageW(h, IDC_TEST_LIST, LB_GETTOPINDEX, 0, 0) == afterDrag;
        });
        Xdo("mouseup 1");
        afterHeld = top();
        Click(xid, Center(m_shared.rects[IDOK]));
    });
    // Ten rows: the last page starts at 10 less the rows a page shows.
    const int page = 10 - afterDrag;
    EXPECT_GT(afterDrag, 3) << "the thumb went to the end";
    EXPECT_EQ(afterDrag - 1, afterArrow);
    EXPECT_EQ(std::max(0, afterArrow - page), afterTrack);
    EXPECT_EQ(afterTrack + 1, afterDown);
    EXPECT_EQ(afterDrag, afterHeld) << "a held arrow repeats";
}

TEST_F(PresenterTest, KeysEndTheDialog)
{
    struct Row {
        const char* keys;
        INT_PTR result;
        const char16_t* typed;
    };
    const Row rows[] = {
        {"Return", IDOK, u"xy"},
        {"Escape", IDCANCEL, u"xy"},
        // Tab goes on to the list, where Down moves the selection; the default button answers.
        // Shift+Tab goes back to Cancel; after Shift is let go, Tab goes on to the field again,
        // which takes the space in place of its selected text.
        {"shift+Tab Return", IDCANCEL, u"xy"},
        {"shift+Tab Tab space Return", IDOK, u" "},
        {"Tab Down Down Return", IDOK, u"xy"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.keys);
        // No click first: a dialog takes the keyboard when it appears.
        INT_PTR r = RunDialog(IDD_TEST, "Test dialog", [&](unsigned long /*xid*/) {
            Xdo("type --delay 40 xy");
            Xdo(std::string("key --delay 40 ") + row.keys);
        });
        EXPECT_EQ(r, row.result);
        EXPECT_EQ(m_shared.typed, row.typed);
    }
    EXPECT_EQ(m_shared.selected, 1);
}

TEST_F(PresenterTest, AFieldEditsAsOtherProgramsFieldsDo)
{
    // Steps: t types, k presses keys, and the mouse acts at the text's left end (L) or past its
    // right end (R): c clicks, s clicks with Shift, d double-clicks, g drags from L to R, m
    // pastes the primary selection with the middle button.
    struct Row {
        std::vector<std::pair<char, std::string>> steps;
        const char16_t* typed;
    };
    const Row rows[] = {
        {{{'t', "Ünï-7q"}, {'k', "shift+Home"}, {'t', "X"}}, u"X"},
        {{{'t', "abc"}, {'k', "shift+Left shift+Left BackSpace"}}, u"a"},
        {{{'t', "hello world"}, {'k', "ctrl+Left"}, {'t', "Y"}}, u"hello Yworld"},
        {{{'t', "hello world"}, {'k', "ctrl+shift+Left"}, {'t', "X"}}, u"hello X"},
        // Words by their letters, accented or not, and ideographs by the dictionary's words.
        {{{'t', "ünï-7q"}, {'k', "Home ctrl+Right"}, {'t', "X"}}, u"ünïX-7q"},
        {{{'t', "ab 中文"}, {'k', "ctrl+Left"}, {'t', "X"}}, u"ab X中文"},
        {{{'t', "hello world"}, {'k', "ctrl+BackSpace"}}, u"hello "},
        {{{'t', "hello world"}, {'k', "Home ctrl+Delete"}}, u" world"},
        {{{'t', "hello world"}, {'k', "shift+Left Left"}, {'t', "X"}}, u"hello worlXd"},
        // A run of typing is one step back; a second undo brings it again.
        {{{'t', "abc"}, {'k', "ctrl+a"}, {'t', "xy"}, {'k', "ctrl+z"}}, u"abc"},
        {{{'t', "abc"}, {'k', "ctrl+z ctrl+z"}}, u"abc"},
        {{{'t', "abc"}, {'k', "BackSpace BackSpace ctrl+z"}}, u"abc"},
        {{{'t', "abc"}, {'c', "L"}, {'t', "Z"}}, u"Zabc"},
        {{{'t', "hello world"}, {'d', "R"}, {'t', "X"}}, u"hello X"},
        {{{'t', "hello world"}, {'c', "L"}, {'s', "R"}, {'t', "X"}}, u"X"},
        {{{'t', "hello world"}, {'g', "L"}, {'t', "X"}}, u"X"},
        {{{'t', "hello world"}, {'d', "R"}, {'m', "R"}}, u"hello worldworld"},
    };
    std::string primary;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(std::u16string(row.typed)));
        INT_PTR r = RunDialog(IDD_TEST, "Test dialog", [&](unsigned long xid) {
            const RECT field = m_shared.rects[IDC_TEST_EDIT];
            const int y = (field.top + field.bottom) / 2;
            // Inside the field's border, which grows with the scale.
            const int px = static_cast<int>(GetDpiForSystem() / 96);
            auto at = [&](const std::string& where) {
                return std::to_string(where == "L" ? field.left + 3 * px : field.right - 4 * px) +
                       " " + std::to_string(y);
            };
            const std::string window = "--window " + std::to_string(xid) + " ";
            for (const auto& [what, arg] : row.steps) {
                if (what == 't') {
                    // Characters beyond the key map are lent a spare key: slowly.
                    const bool ascii =
                        std::all_of(arg.begin(), arg.end(), [](char c) { return (c & 0x80) == 0; });
                    Xdo(std::string("type --delay ") + (ascii ? "40 '" : "300 '") + arg + "'");
                } else if (what == 'k') {
                    Xdo("key --delay 40 " + arg);
                } else if (what == 'c' || what == 's') {
                    Xdo((what == 's' ? "keydown shift " : "") + std::string("mousemove ") + window +
                        at(arg) + " click 1" + (what == 's' ? " keyup shift" : ""));
                } else if (what == 'd') {
                    Xdo("mousemove " + window + at(arg) + " click --repeat 2 --delay 80 1");
                    WaitFor(m_shared, [](HWND h) {
                        DWORD a = 0, b = 0;
                        SendDlgItemMessageW(h, IDC_TEST_EDIT, EM_GETSEL,
                                            reinterpret_cast<WPARAM>(&a),
                                            reinterpret_cast<LPARAM>(&b));
                        return a != b;
                    });
                    // Offered to the display a moment later.
                    for (int i = 0; i < 50 && primary != "world"; ++i) {
                        primary = Shell("xclip -o -selection primary");
                        if (primary != "world") std::this_thread::sleep_for(100ms);
                    }
                } else if (what == 'g') {
                    Xdo("mousemove " + window + at("L") + " mousedown 1 mousemove " + window +
                        at("R") + " mouseup 1");
                } else if (what == 'm') {
                    Xdo("mousemove " + window + at(arg) + " click 2");
                }
            }
            Xdo("key Return");
        });
        EXPECT_EQ(r, IDOK);
        EXPECT_EQ(m_shared.typed, row.typed);
    }
    // A double click offers its word to other programs.
    EXPECT_EQ(primary, "world");
}

TEST_F(PresenterTest, DialogsOfTwoThreadsAnswerApart)
{
    // Each thread owns its message box and runs its own loop; the person answers both.
    std::atomic<int> first{0}, second{0};
    std::thread one(
        [&] { first = MessageBoxW(nullptr, u"First thread", u"Thread one", MB_OKCANCEL); });
    std::thread two(
        [&] { second = MessageBoxW(nullptr, u"Second thread", u"Thread two", MB_OKCANCEL); });
    unsigned long a = FindXWindow("Thread one");
    unsigned long b = FindXWindow("Thread two");
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    // The keyboard goes to one window, then the other: each thread's default button answers.
    Xdo("windowraise " + std::to_string(a) + " windowfocus --sync " + std::to_string(a) +
        " key Return");
    Xdo("windowraise " + std::to_string(b) + " windowfocus --sync " + std::to_string(b) +
        " key Escape");
    one.join();
    two.join();
    EXPECT_EQ(first.load(), IDOK);
    EXPECT_EQ(second.load(), IDCANCEL);
}

int g_ownerClicks = 0;
LRESULT OwnerProc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_LBUTTONDOWN) ++g_ownerClicks;
    return DefWindowProcW(h, msg, wp, lp);
}

TEST_F(PresenterTest, ModalDialogDisablesItsOwner)
{
    WNDCLASSEXW wc{sizeof wc,
                   0,
                   OwnerProc,
                   0,
                   0,
                   nullptr,
                   nullptr,
                   nullptr,
                   GetSysColorBrush(COLOR_WINDOW),
                   nullptr,
                   u"PresenterOwner",
                   nullptr};
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND owner =
        CreateWindowExW(0, u"PresenterOwner", u"Owner window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20,
                        20, 600, 400, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    BOOL enabledMeanwhile = TRUE;
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {InspectDialog([&](HWND) {
                              enabledMeanwhile = IsWindowEnabled(owner);
                          })});
    g_ownerClicks = 0;
    std::string transientFor;
    unsigned long o = 0;
    std::thread driver([&] {
        o = FindXWindow("Owner window");
        unsigned long m = FindXWindow("Modal test");
        EXPECT_NE(o, 0u);
        EXPECT_NE(m, 0u);
        // The dialog stays above its owner, and the owner cannot be closed meanwhile.
        transientFor = Shell("xprop -id " + std::to_string(m) + " WM_TRANSIENT_FOR");
        SendCloseRequest(o);
        // The click on the owner is not the owner's: it brings the dialog forward, which then
        // takes the keys.
        Click(o, POINT{15, 15});
        Xdo("key Return");
    });
    int r = MessageBoxW(owner, u"Owned and modal", u"Modal test", MB_OKCANCEL);
    driver.join();
    EXPECT_EQ(r, IDOK);
    EXPECT_FALSE(enabledMeanwhile);
    EXPECT_EQ(g_ownerClicks, 0);
    EXPECT_TRUE(IsWindow(owner));
    EXPECT_TRUE(IsWindowEnabled(owner));
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", o);
    EXPECT_NE(transientFor.find(hex), std::string::npos) << transientFor;
    DestroyWindow(owner);
    UnregisterClassW(u"PresenterOwner", nullptr);
}

TEST_F(PresenterTest, PasswordFieldShowsBulletsAndIsNeverCopied)
{
    std::string dir = ::testing::TempDir();
    bool screenMatches = false, maskedOnScreen = false;
    std::u16string pinMeanwhile, plainMeanwhile;
    std::string primaryMeanwhile;
    INT_PTR r = RunDialog(IDD_TEST_PIN, "PIN test", [&](unsigned long xid) {
        Click(xid, Center(m_shared.rects[IDC_TEST_EDIT]));
        Xdo("type --delay 40 seed");
        Xdo("key --delay 40 ctrl+a ctrl+c");
        Click(xid, Center(m_shared.rects[IDC_TEST_PIN]));
        Xdo("type --delay 40 1234");
        // Neither copying nor cutting takes the PIN out of its field.
        Xdo("key --delay 40 ctrl+a ctrl+c ctrl+x");
        Click(xid, Center(m_shared.rects[IDC_TEST_EDIT]));
        Xdo("key --delay 40 End ctrl+v");
        std::string masked = dir + "/masked.png", plain = dir + "/plain.png",
                    shot = dir + "/screen.xwd";
        WaitFor(m_shared, [&](HWND h) {
            plainMeanwhile = TextOf(h, IDC_TEST_EDIT);
            pinMeanwhile = TextOf(h, IDC_TEST_PIN);
            return plainMeanwhile == u"seedseed";
        });
        // Selecting the PIN offered nothing to other programs: the primary selection is still
        // the plain field's.
        for (int i = 0; i < 50 && primaryMeanwhile != "seed"; ++i) {
            primaryMeanwhile = Shell("xclip -o -selection primary");
            if (primaryMeanwhile != "seed") std::this_thread::sleep_for(100ms);
        }
        OnDialogThread(m_shared, [&](HWND h) {
            RenderWindowToPng(h, masked.c_str());
            HWND pin = GetDlgItem(h, IDC_TEST_PIN);
            auto bullet = SendMessageW(pin, EM_GETPASSWORDCHAR, 0, 0);
            SendMessageW(pin, EM_SETPASSWORDCHAR, 0, 0);
            RenderWindowToPng(h, plain.c_str());
            SendMessageW(pin, EM_SETPASSWORDCHAR, static_cast<WPARAM>(bullet), 0);
            RenderWindowToPng(h, masked.c_str());
        });
        // The screen shows the layer's drawing, with the PIN masked.
        Capture c;
        for (int i = 0; i < 30 && !screenMatches; ++i) {
            std::this_thread::sleep_for(100ms);
            screenMatches =
                CaptureWindow(xid, shot, &c) && SameAsRendering(c, masked, m_shared.clientOffset);
        }
        RECT field = m_shared.rects[IDC_TEST_PIN];
        maskedOnScreen =
            !c.pixels.empty() && !SameAsRendering(c, plain, m_shared.clientOffset, &field);
        Xdo("key Escape");
    });
    EXPECT_EQ(r, IDCANCEL);
    EXPECT_EQ(plainMeanwhile, u"seedseed");
    EXPECT_EQ(pinMeanwhile, u"1234");
    EXPECT_EQ(primaryMeanwhile, "seed");
    EXPECT_TRUE(screenMatches);
    EXPECT_TRUE(maskedOnScreen);
}

TEST_F(PresenterTest, PlacesAndMonitorsAgreeWithTheXServer)
{
    bool followed = false, placed = false;
    std::string display;
    INT_PTR r = RunDialog(IDD_TEST, "Test dialog", [&](unsigned long xid) {
        std::string id = std::to_string(xid);
        display = Shell("xdotool getdisplaygeometry");
        // Moved on the screen (by xdotool, as by a person or the window manager): the layer
        // follows.
        Xdo("windowmove --sync " + id + " 200 150");
        followed = WaitFor(m_shared, [](HWND h) {
            POINT o{0, 0};
            ClientToScreen(h, &o);
            return o.x == 200 && o.y == 150;
        });
        // Moved by the program: the window on the screen follows.
        OnDialogThread(m_shared, [](HWND h) {
            RECT wr;
            GetWindowRect(h, &wr);
            SetWindowPos(h, nullptr, wr.left + 100, wr.top + 50, 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        });
        for (int i = 0; i < 50 && !placed; ++i) {
            std::string g = Shell("xdotool getwindowgeometry --shell " + id);
            placed =
                g.find("X=300\n") != std::string::npos && g.find("Y=200\n") != std::string::npos;
            if (!placed) std::this_thread::sleep_for(100ms);
        }
        Xdo("key Escape");
    });
    EXPECT_EQ(r, IDCANCEL);
    EXPECT_TRUE(followed);
    EXPECT_TRUE(placed);
    // The monitor is the X server's screen.
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(display.c_str(), "%d %d", &width, &height), 2);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), width);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), height);
    MONITORINFO mi{sizeof mi, {}, {}, 0};
    ASSERT_TRUE(GetMonitorInfoW(
        MonitorFromPoint(POINT{width - 1, height - 1}, MONITOR_DEFAULTTONULL), &mi));
    EXPECT_EQ(mi.rcMonitor.right, width);
    EXPECT_EQ(mi.rcMonitor.bottom, height);
    EXPECT_EQ(MonitorFromPoint(POINT{width, height}, MONITOR_DEFAULTTONULL), nullptr);
}

TEST_F(PresenterTest, AWindowOfItsOwnComesAboveAndClosesOnRequest)
{
    // A dialog with no owner here (as a host a browser started shows one) asks to stay above
    // the browser, and the window manager's close button cancels it.
    std::string state;
    INT_PTR r = RunDialog(IDD_TEST, "Test dialog", [&](unsigned long xid) {
        state = Shell("xprop -id " + std::to_string(xid) + " _NET_WM_STATE");
        EXPECT_TRUE(SendCloseRequest(xid));
    });
    EXPECT_EQ(r, IDCANCEL);
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
}

// The entry file of the toolkit's default theme as the process's resources have it.
std::string DefaultThemeEntry()
{
    GBytes* css = g_resources_lookup_data("/org/gtk/libgtk/theme/Adwaita/gtk.css",
                                          G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (css == nullptr) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(css, &size));
    std::string text(data, size);
    g_bytes_unref(css);
    return text;
}

TEST_F(PresenterTest, TheToolkitsOwnThemeFollowsTheFirstWindow)
{
    // The first window is made while a stand-in takes the default theme's place; once a window
    // is on the screen the toolkit's own theme is back, for the widgets it draws itself.
    std::string entry;
    INT_PTR r = RunDialog(IDD_TEST, "Test dialog", [&](unsigned long /*xid*/) {
        for (int i = 0; i < 50; ++i) {
            entry = DefaultThemeEntry();
            if (entry.find("zelvane_theme_stand_in") == std::string::npos) break;
            std::this_thread::sleep_for(100ms);
        }
        Xdo("key Escape");
    });
    EXPECT_EQ(r, IDCANCEL);
    EXPECT_FALSE(entry.empty());
    EXPECT_EQ(entry.find("zelvane_theme_stand_in"), std::string::npos) << entry;
}

TEST_F(PresenterTest, ALayeredWindowIsShownWithItsConstantAlpha)
{
    // The window manager reads the alpha as a fraction of 0xFFFFFFFF.
    auto opacity = [](unsigned long xid) {
        return Shell("xprop -id " + std::to_string(xid) + " _NET_WM_WINDOW_OPACITY");
    };
    std::string seeThrough, opaqueAgain;
    INT_PTR r = RunDialog(IDD_TEST, "Test dialog", [&](unsigned long xid) {
        OnDialogThread(m_shared, [](HWND h) {
            SetWindowLongPtrW(h, GWL_EXSTYLE, GetWindowLongPtrW(h, GWL_EXSTYLE) | WS_EX_LAYERED);
            SetLayeredWindowAttributes(h, 0, 240, LWA_ALPHA);
        });
        for (int i = 0; i < 50 && seeThrough.find('=') == std::string::npos; ++i) {
            std::this_thread::sleep_for(100ms);
            seeThrough = opacity(xid);
        }
        OnDialogThread(m_shared, [](HWND h) {
            SetWindowLongPtrW(h, GWL_EXSTYLE, GetWindowLongPtrW(h, GWL_EXSTYLE) & ~WS_EX_LAYERED);
        });
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(100ms);
            opaqueAgain = opacity(xid);
            if (opaqueAgain.find(std::to_string(0xFFFFFFFFull * 240 / 255)) == std::string::npos)
                break;
        }
        Xdo("key Escape");
    });
    EXPECT_EQ(r, IDCANCEL);
    EXPECT_NE(seeThrough.find("= " + std::to_string(0xFFFFFFFFull * 240 / 255)), std::string::npos)
        << seeThrough;
    EXPECT_EQ(opaqueAgain.find(std::to_string(0xFFFFFFFFull * 240 / 255)), std::string::npos)
        << opaqueAgain;
}

// ---------------------------------------------------------------------------------------------
// What is painted reaches the screen: a window taken into another as its child, and a window
// updated by a thread that goes on working instead of waiting for messages.

void FillColour(HDC dc, const RECT& rc, COLORREF colour)
{
    HBRUSH b = CreateSolidBrush(colour);
    FillRect(dc, &rc, b);
    DeleteObject(b);
}

// Run by a paint after it filled the window and before it ends, when set.
std::function<void(HWND, HDC, const RECT&)> g_halfwayThroughPaint;

// Windows of one colour each (the colour in the window's user data), painted whole.
LRESULT PlainColourProc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_ERASEBKGND) return 1;
    if (msg != WM_PAINT) return DefWindowProcW(h, msg, wp, lp);
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    RECT rc;
    GetClientRect(h, &rc);
    FillColour(dc, rc, static_cast<COLORREF>(GetWindowLongPtrW(h, GWLP_USERDATA)));
    if (g_halfwayThroughPaint) g_halfwayThroughPaint(h, dc, rc);
    EndPaint(h, &ps);
    return 0;
}

HWND PlainColourWindow(DWORD style, COLORREF colour, HWND parent, const RECT& r,
                       const char16_t* title = u"")
{
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = PlainColourProc;
        wc.lpszClassName = u"PresenterPlainColour";
        return RegisterClassExW(&wc) != 0;
    }();
    if (!registered) return nullptr;
    HWND h = CreateWindowExW(0, u"PresenterPlainColour", title, style, r.left, r.top,
                             r.right - r.left, r.bottom - r.top, parent, nullptr, nullptr, nullptr);
    if (h != nullptr) SetWindowLongPtrW(h, GWLP_USERDATA, static_cast<LONG_PTR>(colour));
    return h;
}

void PumpFor(std::chrono::milliseconds time)
{
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
        std::this_thread::sleep_for(5ms);
    }
}

// The colour at a point of the content of the shown window with this title, as the X server
// has it.
uint32_t ScreenColour(const std::string& title, POINT pt)
{
    const unsigned long xid = FindXWindow(title);
    const std::string dump = testing::TempDir() + "presenter-colour-" + std::to_string(getpid());
    Capture c;
    const bool captured = xid != 0 && CaptureWindow(xid, dump, &c);
    std::remove(dump.c_str());
    if (!captured || pt.x >= c.width || pt.y >= c.height) return 0x1000000;
    return c.At(pt.x, pt.y);
}

// A white window of its own with this title, shown and painted.
HWND ShownWhiteWindow(const char16_t* title)
{
    HWND window = PlainColourWindow(WS_OVERLAPPEDWINDOW, RGB(255, 255, 255), nullptr,
                                    RECT{60, 60, 360, 260}, title);
    if (window == nullptr) return nullptr;
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    return window;
}

// The colour the window with this title shows at the point once it is the one awaited, or the
// last one seen when time runs out first; the thread's messages are handled meanwhile.
uint32_t ColourShown(const std::string& title, POINT pt, uint32_t awaited,
                     std::chrono::milliseconds time)
{
    std::atomic<uint32_t> colour{0};
    std::atomic<bool> looked{false};
    std::thread look([&] {
        const auto end = std::chrono::steady_clock::now() + time;
        do {
            std::this_thread::sleep_for(50ms);
            colour = ScreenColour(title, pt);
        } while (colour != awaited && std::chrono::steady_clock::now() < end);
        looked = true;
    });
    while (!looked)
        PumpFor(20ms);
    look.join();
    return colour;
}

TEST_F(PresenterTest, AWindowTakenIntoAnotherIsShownInsideIt)
{
    // As a page takes a control's viewer frame: the page's white document paints across its
    // children's area, and the frame, made as a window of its own, becomes a child of the page's
    // control window.
    HWND page = PlainColourWindow(WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, RGB(255, 255, 255),
                                  nullptr, RECT{40, 40, 440, 340}, u"Page with a frame");
    ASSERT_NE(nullptr, page);
    HWND document =
        PlainColourWindow(WS_CHILD | WS_VISIBLE, RGB(255, 255, 255), page, RECT{0, 0, 380, 260});
    ShowWindow(page, SW_SHOW);
    PumpFor(300ms);
    HWND control = PlainColourWindow(WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, RGB(0, 0, 255),
                                     document, RECT{20, 20, 320, 220});
    PumpFor(300ms);
    HWND frame = PlainColourWindow(WS_POPUP | WS_CLIPCHILDREN, RGB(200, 30, 30), nullptr,
                                   RECT{0, 0, 300, 200});
    ASSERT_TRUE(document != nullptr && control != nullptr && frame != nullptr);
    SetWindowLongPtrW(frame, GWL_STYLE,
                      (GetWindowLongPtrW(frame, GWL_STYLE) & ~WS_POPUP) | WS_CHILD);
    EXPECT_EQ(GetDesktopWindow(), SetParent(frame, control));
    MoveWindow(frame, 0, 0, 300, 200, TRUE);
    ShowWindow(frame, SW_SHOW);
    UpdateWindow(frame);
    EXPECT_EQ(page, GetAncestor(frame, GA_ROOT));
    // Among the top-level windows only the page.
    EXPECT_EQ(page, GetWindow(page, GW_HWNDFIRST));
    EXPECT_EQ(page, GetWindow(page, GW_HWNDLAST));
    // Looked at while the page's thread waits for messages, until the frame shows: the presenter
    // paints on its own time.
    EXPECT_EQ(0xC81E1Eu, ColourShown("Page with a frame", POINT{170, 120}, 0xC81E1E, 10s));
    DestroyWindow(page);
    DestroyWindow(frame);
}

// The last WM_SIZE a window heard: its kind and the client area's size.
struct SizeHeard {
    WPARAM kind = 0xFFFF;
    SIZE size{};
};

LRESULT RecordSize(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR /*id*/, DWORD_PTR data)
{
    if (msg == WM_SIZE)
        *reinterpret_cast<SizeHeard*>(data) = SizeHeard{wp, SIZE{LOWORD(lp), HIWORD(lp)}};
    return DefSubclassProc(hwnd, msg, wp, lp);
}

// The numbers of an X property of the window (_NET_FRAME_EXTENTS, _NET_WORKAREA), as xprop
// prints them.
std::vector<long> XNumbers(const std::string& what, const std::string& property)
{
    std::string out = Shell("xprop " + what + " " + property);
    std::vector<long> numbers;
    const size_t eq = out.find('=');
    if (eq == std::string::npos) return numbers;
    for (const char* p = out.c_str() + eq + 1; *p != '\0';) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end == p) {
            ++p;
            continue;
        }
        numbers.push_back(v);
        p = end;
    }
    return numbers;
}

// Maximised and restored by the program (ShowWindow) and by the person (the window manager's own
// request, as a double click on the title bar makes): the manager grants the state and gives
// the size, which the window hears with WM_SIZE, and IsZoomed follows. Under a window manager
// (ZELVANE_XVFB_WM).
TEST_F(PresenterTest, MaximisingAndRestoringGoThroughTheWindowManager)
{
    const char* wm = std::getenv("ZELVANE_XVFB_WM");
    if (wm == nullptr || *wm == '\0') GTEST_SKIP() << "needs a window manager (ZELVANE_XVFB_WM)";
    HWND window = PlainColourWindow(WS_OVERLAPPEDWINDOW, RGB(255, 255, 255), nullptr,
                                    RECT{60, 60, 460, 360}, u"Maximised window");
    ASSERT_NE(nullptr, window);
    SizeHeard heard;
    ASSERT_TRUE(SetWindowSubclass(window, RecordSize, 1, reinterpret_cast<DWORD_PTR>(&heard)));
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    const unsigned long xid = FindXWindow("Maximised window");
    ASSERT_NE(0u, xid);
    RECT rc{};
    GetClientRect(window, &rc);
    const SIZE restored{rc.right, rc.bottom};
    const std::string id = "-id " + std::to_string(xid);
    auto state = [&] { return Shell("xprop " + id + " _NET_WM_STATE"); };
    auto maximisedOnScreen = [&] {
        const std::string s = state();
        return s.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
               s.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
    };
    // Until the window's state and size, the X server's and the window manager's agree (or a
    // minute has gone, for a machine under load).
    auto until = [&](const std::function<bool()>& agreed) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            if (agreed()) return true;
            PumpFor(50ms);
        }
        return agreed();
    };
    auto sizeOnScreen = [&](SIZE* size) {
        int cx = 0, cy = 0;
        if (!XWindowSize(xid, &cx, &cy)) return false;
        *size = SIZE{cx, cy};
        return true;
    };
    // Maximised: the frame and the content together cover the work area exactly.
    auto maximised = [&] {
        SIZE x{};
        const std::vector<long> frame = XNumbers(id, "_NET_FRAME_EXTENTS");
        const std::vector<long> work = XNumbers("-root", "_NET_WORKAREA");
        GetClientRect(window, &rc);
        return IsZoomed(window) && maximisedOnScreen() && sizeOnScreen(&x) && frame.size() == 4 &&
               work.size() >= 4 && heard.kind == SIZE_MAXIMIZED && heard.size.cx == x.cx &&
               heard.size.cy == x.cy && rc.right == x.cx && rc.bottom == x.cy &&
               frame[0] + x.cx + frame[1] == work[2] && frame[2] + x.cy + frame[3] == work[3];
    };
    auto restoredAgain = [&] {
        SIZE x{};
        GetClientRect(window, &rc);
        return !IsZoomed(window) && !maximisedOnScreen() && sizeOnScreen(&x) &&
               heard.kind == SIZE_RESTORED && heard.size.cx == restored.cx &&
               heard.size.cy == restored.cy && x.cx == restored.cx && x.cy == restored.cy &&
               rc.right == restored.cx && rc.bottom == restored.cy;
    };
    // Framed by the manager first.
    ASSERT_TRUE(until([&] { return XNumbers(id, "_NET_FRAME_EXTENTS").size() == 4; }));

    ShowWindow(window, SW_MAXIMIZE);
    EXPECT_TRUE(IsZoomed(window));
    EXPECT_TRUE(until(maximised)) << state();
    ShowWindow(window, SW_RESTORE);
    EXPECT_FALSE(IsZoomed(window));
    EXPECT_TRUE(until(restoredAgain)) << state();

    ASSERT_TRUE(SendMaximizeRequest(xid, true));
    EXPECT_TRUE(until(maximised)) << state();
    ASSERT_TRUE(SendMaximizeRequest(xid, false));
    EXPECT_TRUE(until(restoredAgain)) << state();

    RemoveWindowSubclass(window, RecordSize, 1);
    DestroyWindow(window);
}

TEST_F(PresenterTest, AnUpdateIsShownWhileTheThreadWorksOn)
{
    HWND window = ShownWhiteWindow(u"Busy window");
    ASSERT_NE(nullptr, window);
    PumpFor(500ms);
    // A transfer reports its progress from the window's thread: repainted and updated, then
    // more work without a look at the messages.
    SetWindowLongPtrW(window, GWLP_USERDATA, RGB(30, 160, 30));
    InvalidateRect(window, nullptr, FALSE);
    UpdateWindow(window);
    uint32_t colour = 0;
    std::thread look([&] {
        for (int i = 0; i < 100 && colour != 0x1EA01E; ++i) {
            std::this_thread::sleep_for(100ms);
            colour = ScreenColour("Busy window", POINT{100, 80});
        }
    });
    look.join();
    EXPECT_EQ(0x1EA01Eu, colour);
    DestroyWindow(window);
}

TEST_F(PresenterTest, AProgressLineRepaintsOnlyItsOwnRectangle)
{
    // A notification's progress in a corner of a large window, updated step after step: the X
    // server sees that rectangle drawn each time, not the whole window.
    HWND window = PlainColourWindow(WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, RGB(255, 255, 255),
                                    nullptr, RECT{40, 40, 840, 640}, u"Window with progress");
    const RECT line{20, 20, 220, 60};
    HWND progress = PlainColourWindow(WS_CHILD | WS_VISIBLE, RGB(200, 200, 200), window, line);
    ASSERT_TRUE(window != nullptr && progress != nullptr);
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    PumpFor(500ms);
    const unsigned long xid = FindXWindow("Window with progress");
    ASSERT_NE(0u, xid);
    std::vector<XArea> drawn;
    ASSERT_TRUE(DrawnDuring(
        xid,
        [&] {
            for (int step = 1; step <= 4; ++step) {
                SetWindowLongPtrW(progress, GWLP_USERDATA, RGB(30, 40 * step, 200));
                InvalidateRect(progress, nullptr, FALSE);
                UpdateWindow(progress);
                PumpFor(100ms);
            }
        },
        500, &drawn));
    EXPECT_FALSE(drawn.empty());
    for (const XArea& a : drawn) {
        SCOPED_TRACE(testing::Message() << a.x << "," << a.y << " " << a.width << "x" << a.height);
        EXPECT_GE(a.x, line.left);
        EXPECT_GE(a.y, line.top);
        EXPECT_LE(a.x + a.width, line.right);
        EXPECT_LE(a.y + a.height, line.bottom);
    }
    EXPECT_EQ(0x1EA0C8u, ScreenColour("Window with progress", POINT{100, 40}));
    DestroyWindow(window);
}

TEST_F(PresenterTest, ADeviceContextHeldAcrossAPresentStillReachesTheDisplay)
{
    // As a window's double buffer keeps the window's own DC: what it draws after the window was
    // handed to the display is shown too (and is not drawn into pixels the display reads).
    HWND window = ShownWhiteWindow(u"Held DC");
    ASSERT_NE(nullptr, window);
    PumpFor(300ms);
    HDC dc = GetDC(window);
    RECT rc;
    GetClientRect(window, &rc);
    const struct {
        COLORREF colour;
        uint32_t shown;
    } steps[] = {{RGB(200, 30, 30), 0xC81E1E}, {RGB(30, 160, 30), 0x1EA01E}};
    for (const auto& step : steps) {
        FillColour(dc, rc, step.colour);
        EXPECT_EQ(step.shown, ColourShown("Held DC", POINT{100, 80}, step.shown, 10s));
    }
    ReleaseDC(window, dc);
    DestroyWindow(window);
}

TEST_F(PresenterTest, APaintIsShownWholeWhenThePresentComesHalfwayThroughIt)
{
    // A paint that has the thread present before it is over (an update of the window while its
    // paint runs): the display keeps the last whole paint until this one is done.
    HWND window = ShownWhiteWindow(u"Halfway");
    ASSERT_NE(nullptr, window);
    EXPECT_EQ(0xFFFFFFu, ColourShown("Halfway", POINT{100, 80}, 0xFFFFFF, 10s));
    uint32_t halfway = 0;
    g_halfwayThroughPaint = [&](HWND h, HDC dc, const RECT& rc) {
        UpdateWindow(h);
        // Half the paint is never shown, however long the rest takes.
        halfway = ColourShown("Halfway", POINT{100, 80}, 0xC81E1E, 1s);
        FillColour(dc, rc, RGB(30, 160, 30));
    };
    SetWindowLongPtrW(window, GWLP_USERDATA, RGB(200, 30, 30));
    InvalidateRect(window, nullptr, FALSE);
    UpdateWindow(window);
    g_halfwayThroughPaint = nullptr;
    EXPECT_EQ(0xFFFFFFu, halfway);
    EXPECT_EQ(0x1EA01Eu, ColourShown("Halfway", POINT{100, 80}, 0x1EA01E, 10s));
    DestroyWindow(window);
}

double ProcessorSeconds()
{
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields 14 and 15 (user and system time) follow the command name in parentheses.
    size_t close = stat.rfind(')');
    unsigned long long user = 0, system = 0;
    std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                &user, &system);
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST_F(PresenterTest, IdleDialogUsesNoProcessorTime)
{
    double used = -1;
    INT_PTR r = RunDialog(IDD_TEST, "Test dialog", [&](unsigned long /*xid*/) {
        std::this_thread::sleep_for(500ms);
        double before = ProcessorSeconds();
        std::this_thread::sleep_for(2s);
        used = ProcessorSeconds() - before;
        PostMessageW(m_shared.hDlg, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_EQ(r, IDCANCEL);
    // A waiting dialog sleeps: a few ticks at most over two seconds, not a spinning loop.
    EXPECT_GE(used, 0);
    EXPECT_LT(used, 0.1);
    std::printf("processor time of an idle dialog over 2 s: %.3f s\n", used);
}

// ---------------------------------------------------------------------------------------------
// The common controls and menus on the display, driven through real X input.

constexpr UINT WM_RUN_TASK = WM_APP + 9;

int Width(const RECT& r)
{
    return r.right - r.left;
}
int Height(const RECT& r)
{
    return r.bottom - r.top;
}
struct Task {
    std::function<void()> fn; // emptied when the caller stops waiting
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
};

struct FrameLog {
    std::mutex lock;
    std::vector<WPARAM> commands;
};
FrameLog g_frameLog;

std::vector<WPARAM> Commands()
{
    std::lock_guard<std::mutex> guard(g_frameLog.lock);
    return g_frameLog.commands;
}

LRESULT DisplayFrameProc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_RUN_TASK: {
        auto* t = reinterpret_cast<std::shared_ptr<Task>*>(lp);
        {
            std::lock_guard<std::mutex> guard((*t)->lock);
            if ((*t)->fn) (*t)->fn();
            (*t)->finished = true;
        }
        (*t)->done.notify_all();
        delete t;
        return 0;
    }
    case WM_COMMAND:
        if (LOWORD(wp) >= 100) {
            std::lock_guard<std::mutex> guard(g_frameLog.lock);
            g_frameLog.commands.push_back(LOWORD(wp));
        }
        return 0;
    case WM_DRAWITEM: {
        // The sidebar's dark tabs.
        auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(lp);
        if (dis->CtlType != ODT_TAB) return FALSE;
        HBRUSH b = CreateSolidBrush((dis->itemState & ODS_SELECTED) ? RGB(0x26, 0x26, 0x26)
                                                                    : RGB(0x33, 0x33, 0x33));
        FillRect(dis->hDC, &dis->rcItem, b);
        DeleteObject(b);
        RECT mark{dis->rcItem.left + 12, dis->rcItem.top + 12, dis->rcItem.right - 12,
                  dis->rcItem.bottom - 12};
        HBRUSH m = CreateSolidBrush(dis->itemID == 0 ? RGB(230, 180, 0) : RGB(0, 170, 90));
        FillRect(dis->hDC, &mark, m);
        DeleteObject(m);
        return TRUE;
    }
    default: return DefWindowProcW(h, msg, wp, lp);
    }
}

// Runs a function on the frame's thread (also inside its menu loop) and waits for it.
void OnFrameThread(HWND frame, std::function<void()> fn)
{
    auto t = std::make_shared<Task>();
    t->fn = std::move(fn);
    PostMessageW(frame, WM_RUN_TASK, 0, reinterpret_cast<LPARAM>(new std::shared_ptr<Task>(t)));
    // Given up after ten seconds: a late run must no longer reach the caller's variables.
    std::unique_lock<std::mutex> lock(t->lock);
    if (!t->done.wait_for(lock, 10s, [&] { return t->finished; })) t->fn = nullptr;
}

// Asks the frame's thread until the condition holds, for half a minute at most (a menu opens
// when the person's click has come through the presenter, late on a busy machine).
bool WaitOn(HWND frame, const std::function<bool()>& condition)
{
    bool met = false;
    for (int i = 0; i < 300 && !met; ++i) {
        OnFrameThread(frame, [&] { met = condition(); });
        if (!met) std::this_thread::sleep_for(100ms);
    }
    return met;
}

void RunFrameLoop()
{
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

std::string OutputDir()
{
    const char* bin = std::getenv("ZELVANE_BINARY_DIR");
    std::string dir = bin != nullptr && *bin != '\0' ? std::string(bin) + "/controls-on-display"
                                                     : testing::TempDir() + "controls-on-display";
    mkdir(dir.c_str(), 0755);
    return dir;
}

bool WritePng(const Capture& c, const RECT& area, const std::string& path)
{
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, Width(area), Height(area));
    cairo_surface_flush(s);
    auto* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < Height(area); ++y)
        for (int x = 0; x < Width(area); ++x)
            reinterpret_cast<uint32_t*>(data + y * stride)[x] = c.At(area.left + x, area.top + y);
    cairo_surface_mark_dirty(s);
    bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
}

// A strip of images of 24 x 24 in one colour each, on magenta.
HIMAGELIST DisplayStrip(COLORREF base, int count)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP strip = CreateCompatibleBitmap(dc, 24 * count, 24);
    HGDIOBJ old = SelectObject(dc, strip);
    RECT all{0, 0, 24 * count, 24};
    HBRUSH magenta = CreateSolidBrush(RGB(255, 0, 255));
    FillRect(dc, &all, magenta);
    DeleteObject(magenta);
    for (int i = 0; i < count; ++i) {
        RECT r{i * 24 + 3, 3, i * 24 + 21, 21};
        HBRUSH b = CreateSolidBrush(base + static_cast<COLORREF>(i * 40));
        FillRect(dc, &r, b);
        DeleteObject(b);
    }
    SelectObject(dc, old);
    DeleteDC(dc);
    HIMAGELIST list = ImageList_Create(24, 24, ILC_COLOR32 | ILC_MASK, count, 0);
    ImageList_AddMasked(list, strip, RGB(255, 0, 255));
    DeleteObject(strip);
    return list;
}

struct DisplayFrame {
    HWND frame = nullptr, rebar = nullptr, strip = nullptr, bar = nullptr, box = nullptr,
         tabs = nullptr;
    HIMAGELIST lists[3] = {};
    ~DisplayFrame()
    {
        for (HIMAGELIST l : lists)
            ImageList_Destroy(l);
    }
};

// The viewer's frame in small: a two-band rebar (a text strip; a toolbar with images and an
// edit box on a separator) and a vertical owner-drawn tab control.
void BuildFrame(DisplayFrame* f, const char16_t* title, bool controls)
{
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DisplayFrameProc;
        wc.lpszClassName = u"DisplayFrame";
        wc.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
        return RegisterClassExW(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    f->frame = CreateWindowExW(0, u"DisplayFrame", title, WS_OVERLAPPEDWINDOW, 60, 60, 640, 400,
                               nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(f->frame, nullptr);
    if (!controls) return;
    f->strip =
        CreateWindowExW(0, TOOLBARCLASSNAMEW, nullptr, 0x50000054, 0, 0, 0, 0, f->frame,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(1010)), nullptr, nullptr);
    SendMessageW(f->strip, TB_SETBITMAPSIZE, 0, MAKELONG(0, static_cast<WORD>(-2)));
    const char16_t* names[] = {u"&File", u"&View", u"&Go To", u"&Help"};
    for (int i = 0; i < 4; ++i) {
        std::u16string t(names[i]);
        t.append(2, u'\0');
        TBBUTTON b{I_IMAGENONE, 390 + i, TBSTATE_ENABLED, BTNS_AUTOSIZE, {}, 0, 0};
        b.iString = SendMessageW(f->strip, TB_ADDSTRINGW, 0, reinterpret_cast<LPARAM>(t.c_str()));
        SendMessageW(f->strip, TB_ADDBUTTONSW, 1, reinterpret_cast<LPARAM>(&b));
    }
    f->bar = CreateWindowExW(0, TOOLBARCLASSNAMEW, nullptr, 0x44001148 | WS_VISIBLE, 0, 0, 0, 0,
                             f->frame, reinterpret_cast<HMENU>(static_cast<INT_PTR>(1011)), nullptr,
                             nullptr);
    f->lists[0] = DisplayStrip(RGB(200, 30, 30), 4);
    f->lists[1] = DisplayStrip(RGB(30, 160, 30), 4);
    f->lists[2] = DisplayStrip(RGB(150, 150, 150), 4);
    SendMessageW(f->bar, TB_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(f->lists[0]));
    SendMessageW(f->bar, TB_SETHOTIMAGELIST, 0, reinterpret_cast<LPARAM>(f->lists[1]));
    SendMessageW(f->bar, TB_SETDISABLEDIMAGELIST, 0, reinterpret_cast<LPARAM>(f->lists[2]));
    SendMessageW(f->bar, TB_SETEXTENDEDSTYLE, 0, TBSTYLE_EX_MIXEDBUTTONS);
    TBBUTTON buttons[] = {
        {0, 431, TBSTATE_ENABLED, BTNS_BUTTON, {}, 0, -1},
        {1, 430, TBSTATE_ENABLED, BTNS_BUTTON, {}, 0, -1},
        {100, 434, 0, BTNS_SEP, {}, 0, -1},
        {2, 3013, 0, BTNS_BUTTON, {}, 0, -1},
        {3, 3012, TBSTATE_ENABLED, BTNS_BUTTON, {}, 0, -1},
    };
    SendMessageW(f->bar, TB_ADDBUTTONSW, 5, reinterpret_cast<LPARAM>(buttons));
    RECT room{};
    SendMessageW(f->bar, TB_GETRECT, 434, reinterpret_cast<LPARAM>(&room));
    f->box = CreateWindowExW(WS_EX_CLIENTEDGE, WC_EDITW, u"12", WS_CHILD | WS_VISIBLE | ES_RIGHT,
                             room.left + 10, 4, 80, 23, f->bar, nullptr, nullptr, nullptr);
    f->rebar = CreateWindowExW(WS_EX_TOOLWINDOW, REBARCLASSNAMEW, nullptr, 0x52800648, 0, 0, 624, 0,
                               f->frame, reinterpret_cast<HMENU>(static_cast<INT_PTR>(1012)),
                               nullptr, nullptr);
    RECT first{};
    SendMessageW(f->strip, TB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&first));
    REBARBANDINFOW band{};
    band.cbSize = sizeof band;
    band.fMask = RBBIM_STYLE | RBBIM_CHILD | RBBIM_CHILDSIZE | RBBIM_SIZE;
    band.fStyle = RBBS_TOPALIGN | RBBS_NOGRIPPER;
    band.hwndChild = f->strip;
    band.cxMinChild = 4 * static_cast<UINT>(Width(first));
    band.cyMinChild = static_cast<UINT>(Height(first));
    SendMessageW(f->rebar, RB_INSERTBANDW, static_cast<WPARAM>(-1),
                 reinterpret_cast<LPARAM>(&band));
    band.fMask = RBBIM_STYLE | RBBIM_CHILD | RBBIM_CHILDSIZE;
    band.fStyle = RBBS_BREAK | RBBS_GRIPPERALWAYS;
    band.hwndChild = f->bar;
    band.cxMinChild = 300;
    band.cyMinChild = 31 + 5;
    SendMessageW(f->rebar, RB_INSERTBANDW, static_cast<WPARAM>(-1),
                 reinterpret_cast<LPARAM>(&band));
    int top = static_cast<int>(SendMessageW(f->rebar, RB_GETBARHEIGHT, 0, 0));
    f->tabs =
        CreateWindowExW(0, WC_TABCONTROLW, nullptr, 0x520124C0, 0, top + 4, 220, 240, f->frame,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(1013)), nullptr, nullptr);
    SendMessageW(f->tabs, TCM_SETITEMSIZE, 0, MAKELPARAM(44, 41));
    for (int i = 0; i < 2; ++i) {
        TCITEMW item{TCIF_TEXT | TCIF_IMAGE,
                     0,
                     0,
                     const_cast<LPWSTR>(i == 0 ? u"Bookmarks" : u"Signatures"),
                     0,
                     i,
                     0};
        SendMessageW(f->tabs, TCM_INSERTITEMW, static_cast<WPARAM>(i),
                     reinterpret_cast<LPARAM>(&item));
    }
}

// A point of a child's rectangle in the frame's client coordinates.
POINT InFrame(HWND child, const RECT& r, HWND frame)
{
    POINT pt{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    MapWindowPoints(child, frame, &pt, 1);
    return pt;
}

// The frame's screenshot and its headless rendering: the same pixels, both kept.
bool ShownAsRendered(HWND frame, unsigned long xid, const std::string& name)
{
    std::string dir = OutputDir();
    std::string rendered = dir + "/" + name + "-rendered.png";
    POINT offset{};
    bool renderedOk = false;
    OnFrameThread(frame, [&] {
        renderedOk = RenderWindowToPng(frame, rendered.c_str()) != FALSE;
        RECT wr;
        POINT origin{0, 0};
        GetWindowRect(frame, &wr);
        ClientToScreen(frame, &origin);
        offset = POINT{origin.x - wr.left, origin.y - wr.top};
        if (GetMenu(frame) != nullptr) offset.y -= GetSystemMetrics(SM_CYMENU);
    });
    if (!renderedOk) return false;
    // Pictured again until it matches, for ten seconds at most: the presenter paints a little
    // after the window changes, later on a busy machine.
    const auto end = std::chrono::steady_clock::now() + 10s;
    bool same = false;
    do {
        std::this_thread::sleep_for(500ms);
        Capture screen;
        if (!CaptureWindow(xid, dir + "/" + name + ".xwd", &screen)) return false;
        WritePng(screen, RECT{0, 0, screen.width, screen.height}, dir + "/" + name + "-shown.png");
        std::remove((dir + "/" + name + ".xwd").c_str());
        same = SameAsRendering(screen, rendered, offset);
    } while (!same && std::chrono::steady_clock::now() < end);
    return same;
}

class ControlsOnDisplayTest : public PresenterTest {
protected:
    void SetUp() override
    {
        PresenterTest::SetUp();
        std::lock_guard<std::mutex> guard(g_frameLog.lock);
        g_frameLog.commands.clear();
    }
};

TEST_F(ControlsOnDisplayTest, ToolbarAndTabsTakeClicks)
{
    DisplayFrame f;
    BuildFrame(&f, u"Controls on display", true);
    ShowWindow(f.frame, SW_SHOW);
    bool hotShown = false, tabSelected = false, same = false;
    std::vector<WPARAM> afterDisabled;
    std::thread driver([&] {
        unsigned long xid = FindXWindow("Controls on display");
        EXPECT_NE(xid, 0u);
        if (xid == 0) {
            OnFrameThread(f.frame, [] { PostQuitMessage(0); });
            return;
        }
        POINT zoomIn{}, zoomOut{}, prev{}, tab{};
        OnFrameThread(f.frame, [&] {
            RECT r;
            SendMessageW(f.bar, TB_GETRECT, 3012, reinterpret_cast<LPARAM>(&r));
            zoomIn = InFrame(f.bar, r, f.frame);
            SendMessageW(f.bar, TB_GETRECT, 3013, reinterpret_cast<LPARAM>(&r));
            zoomOut = InFrame(f.bar, r, f.frame);
            SendMessageW(f.bar, TB_GETRECT, 431, reinterpret_cast<LPARAM>(&r));
            prev = InFrame(f.bar, r, f.frame);
            SendMessageW(f.tabs, TCM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&r));
            tab = InFrame(f.tabs, r, f.frame);
        });
        Click(xid, zoomIn);
        WaitOn(f.frame, [] { return !Commands().empty(); });
        // The disabled button takes no click.
        Click(xid, zoomOut);
        std::this_thread::sleep_for(500ms);
        afterDisabled = Commands();
        // The hovered button shows its hot image.
        Xdo("mousemove --window " + std::to_string(xid) + " " + std::to_string(prev.x) + " " +
            std::to_string(prev.y));
        if (WaitOn(f.frame, [&] { return SendMessageW(f.bar, TB_GETHOTITEM, 0, 0) == 0; })) {
            for (int i = 0; i < 100 && !hotShown; ++i) {
                std::this_thread::sleep_for(100ms);
                Capture c;
                if (CaptureWindow(xid, OutputDir() + "/hot.xwd", &c))
                    hotShown = c.At(prev.x, prev.y) == 0x1EA01E;
            }
            std::remove((OutputDir() + "/hot.xwd").c_str());
        }
        Click(xid, tab);
        tabSelected =
            WaitOn(f.frame, [&] { return SendMessageW(f.tabs, TCM_GETCURSEL, 0, 0) == 1; });
        // Away from the controls, the screen shows what the layer renders.
        Xdo("mousemove --window " + std::to_string(xid) + " 500 300");
        WaitOn(f.frame, [&] { return SendMessageW(f.bar, TB_GETHOTITEM, 0, 0) == -1; });
        same = ShownAsRendered(f.frame, xid, "frame");
        OnFrameThread(f.frame, [] { PostQuitMessage(0); });
    });
    RunFrameLoop();
    driver.join();
    DestroyWindow(f.frame);
    EXPECT_EQ(afterDisabled, std::vector<WPARAM>{3012});
    EXPECT_TRUE(hotShown);
    EXPECT_TRUE(tabSelected);
    EXPECT_TRUE(same);
}

TEST_F(ControlsOnDisplayTest, PopUpMenusFollowTheMouseAndTheKeys)
{
    DisplayFrame f;
    BuildFrame(&f, u"Menus on display", false);
    ShowWindow(f.frame, SW_SHOW);
    HMENU popup = CreatePopupMenu();
    HMENU sub = CreatePopupMenu();
    AppendMenuW(sub, MF_STRING, 426, u"Confirm Removal");
    AppendMenuW(sub, MF_STRING, 424, u"Confirm &Deletion");
    AppendMenuW(popup, MF_STRING, 397, u"&Open...\tCtrl+O");
    AppendMenuW(popup, MF_STRING | MF_GRAYED, 400, u"&Print...\tCtrl+P");
    AppendMenuW(popup, MF_STRING | MF_CHECKED, 415, u"Show &Toolbar");
    AppendMenuW(popup, MF_STRING, 406, u"&Single Page\tCtrl+6");
    CheckMenuRadioItem(popup, 406, 406, 406, MF_BYCOMMAND);
    AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(popup, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), u"&Remove Signature");
    AppendMenuW(popup, MF_STRING, 401, u"E&xit\tCtrl+Q");
    POINT origin{100, 100};
    ClientToScreen(f.frame, &origin);

    // Waits for `levels` open pop-ups on the frame's thread and gives their windows.
    auto openPopups = [&](size_t levels) {
        std::vector<HWND> found;
        WaitOn(f.frame, [&] {
            found.clear();
            for (HWND h = FindWindowExW(nullptr, nullptr, u"#32768", nullptr); h != nullptr;
                 h = FindWindowExW(nullptr, h, u"#32768", nullptr))
                found.push_back(h);
            return found.size() == levels;
        });
        std::this_thread::sleep_for(400ms);
        return found;
    };
    struct Round {
        const char* name;
        std::function<void()> act;
        UINT result;
    };
    bool submenuShown = false;
    const Round rounds[] = {
        {"click the third item",
         [&] {
             openPopups(1);
             RECT r{};
             OnFrameThread(f.frame, [&] { GetMenuItemRect(f.frame, popup, 2, &r); });
             Xdo("mousemove " + std::to_string((r.left + r.right) / 2) + " " +
                 std::to_string((r.top + r.bottom) / 2) + " click 1");
         },
         415},
        {"escape",
         [&] {
             openPopups(1);
             Xdo("key Escape");
         },
         0},
        {"right opens the sub-menu",
         [&] {
             openPopups(1);
             Xdo("key --delay 60 Down Down Down Down Down Right");
             std::vector<HWND> both = openPopups(2);
             // Both pop-ups open, with the pointer resting on the open items: on the screen
             // as the layer renders them, pixel for pixel, and both kept side by side.
             std::string dir = OutputDir();
             bool opened = both.size() == 2;
             for (size_t i = 0; opened && i < both.size(); ++i) {
                 RECT item{}, place{};
                 std::string name = dir + "/popup-" + std::to_string(i);
                 OnFrameThread(f.frame, [&] {
                     GetMenuItemRect(f.frame, i == 0 ? sub : popup, i == 0 ? 0 : 5, &item);
                     GetWindowRect(both[i], &place);
                 });
                 Xdo("mousemove " + std::to_string((item.left + item.right) / 2) + " " +
                     std::to_string((item.top + item.bottom) / 2));
                 std::this_thread::sleep_for(300ms);
                 bool rendered = false;
                 OnFrameThread(f.frame, [&] {
                     rendered =
                         RenderWindowToPng(both[i], (name + "-rendered.png").c_str()) != FALSE;
                 });
                 unsigned long id =
                     FindXWindowAt(place.left, place.top, Width(place), Height(place));
                 EXPECT_NE(id, 0u) << "pop-up " << i << " is not on the screen";
                 bool same = false;
                 Capture shown;
                 for (int tries = 0; id != 0 && rendered && !same && tries < 100; ++tries) {
                     if (tries > 0) std::this_thread::sleep_for(100ms);
                     same = CaptureWindow(id, name + ".xwd", &shown) &&
                            SameAsRendering(shown, name + "-rendered.png", POINT{0, 0});
                 }
                 if (!shown.pixels.empty())
                     WritePng(shown, RECT{0, 0, shown.width, shown.height}, name + "-shown.png");
                 std::remove((name + ".xwd").c_str());
                 EXPECT_TRUE(same) << "pop-up " << i << " differs from its rendering";
                 opened = rendered && same;
             }
             submenuShown = opened;
             Xdo("key Return");
         },
         426},
    };
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        std::thread driver([&] {
            // The frame is on the screen (and has the keyboard) before its menu opens.
            EXPECT_NE(FindXWindow("Menus on display"), 0u);
            round.act();
        });
        UINT r = static_cast<UINT>(TrackPopupMenuEx(popup, TPM_RETURNCMD | TPM_RIGHTBUTTON,
                                                    origin.x, origin.y, f.frame, nullptr));
        driver.join();
        EXPECT_EQ(r, round.result);
    }
    EXPECT_TRUE(submenuShown);
    DestroyMenu(popup);
    DestroyWindow(f.frame);
}

TEST_F(ControlsOnDisplayTest, AMenuBarOpensOnAClickAndFromTheKeys)
{
    DisplayFrame f;
    BuildFrame(&f, u"Menu bar on display", false);
    HMENU bar = CreateMenu();
    HMENU file = CreatePopupMenu();
    HMENU view = CreatePopupMenu();
    AppendMenuW(file, MF_STRING, 397, u"&Open...\tCtrl+O");
    AppendMenuW(file, MF_STRING, 401, u"E&xit\tCtrl+Q");
    AppendMenuW(view, MF_STRING, 406, u"&Single Page");
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), u"&File");
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(view), u"&View");
    SetMenu(f.frame, bar);
    ShowWindow(f.frame, SW_SHOW);
    bool same = false;
    std::thread driver([&] {
        unsigned long xid = FindXWindow("Menu bar on display");
        EXPECT_NE(xid, 0u);
        same = xid != 0 && ShownAsRendered(f.frame, xid, "menu-bar");
        RECT item{};
        OnFrameThread(f.frame, [&] { GetMenuItemRect(f.frame, bar, 0, &item); });
        Xdo("mousemove " + std::to_string((item.left + item.right) / 2) + " " +
            std::to_string((item.top + item.bottom) / 2) + " click 1");
        RECT exitItem{};
        WaitOn(f.frame, [&] { return GetMenuItemRect(f.frame, file, 1, &exitItem) != FALSE; });
        std::this_thread::sleep_for(400ms);
        Xdo("mousemove " + std::to_string((exitItem.left + exitItem.right) / 2) + " " +
            std::to_string((exitItem.top + exitItem.bottom) / 2) + " click 1");
        WaitOn(f.frame, [] { return Commands().size() == 1; });
        Xdo("key alt+f");
        RECT open{};
        WaitOn(f.frame, [&] { return GetMenuItemRect(f.frame, file, 0, &open) != FALSE; });
        std::this_thread::sleep_for(400ms);
        Xdo("key Return");
        WaitOn(f.frame, [] { return Commands().size() == 2; });
        // Alt alone, and F10, select the bar and wait for the keys.
        const char* keyRounds[][2] = {{"alt", "Right Down Return"}, {"F10", "Down Return"}};
        for (const auto& keys : keyRounds) {
            size_t before = Commands().size();
            Xdo(std::string("key ") + keys[0]);
            std::this_thread::sleep_for(600ms);
            OnFrameThread(f.frame, [&] {
                if (FindWindowExW(nullptr, nullptr, u"#32768", nullptr) != nullptr)
                    ADD_FAILURE() << keys[0] << " opened a drop-down at once";
            });
            Xdo(std::string("key --delay 150 ") + keys[1]);
            WaitOn(f.frame, [&] { return Commands().size() == before + 1; });
        }
        OnFrameThread(f.frame, [] { PostQuitMessage(0); });
    });
    RunFrameLoop();
    driver.join();
    DestroyWindow(f.frame);
    EXPECT_TRUE(same);
    EXPECT_EQ(Commands(), (std::vector<WPARAM>{401, 397, 406, 397}));
}

// The choice of presenter is made once per process, so each case runs in a child process.
TEST(PresenterChoice, ScriptOrSwitchKeepsWindowsHeadless)
{
    if (!HaveDisplay()) GTEST_SKIP() << "needs an X display (Xvfb)";
    struct Row {
        const char* name;
        std::vector<std::string> set;
        std::vector<std::string> unset;
        const char* expect;
    };
    const Row rows[] = {
        {"script", {"ZELVANE_UI_SCRIPT=500:press=cancel"}, {}, "headless"},
        {"switched off", {"ZELVANE_UI_PRESENTER=off"}, {}, "headless"},
        {"no display", {}, {"DISPLAY", "WAYLAND_DISPLAY"}, "headless"},
        {"unreachable display", {"DISPLAY=:987"}, {"DISPLAY", "WAYLAND_DISPLAY"}, "headless"},
        {"display", {}, {}, "presenting"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string v = *e;
            std::string key = v.substr(0, v.find('='));
            bool drop = key == "ZELVANE_UI_SCRIPT" || key == "ZELVANE_UI_PRESENTER";
            for (const std::string& u : row.unset)
                drop = drop || key == u;
            if (!drop) env.push_back(v);
        }
        env.insert(env.end(), row.set.begin(), row.set.end());
        env.push_back(std::string("ZELVANE_PRESENTER_PROBE=") + row.expect);
        std::vector<char*> envp, argv;
        for (std::string& v : env)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe", filter = "--gtest_filter=PresenterChoice.Probe";
        argv = {self.data(), filter.data(), nullptr};
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
        // A child that does not end in two minutes (a second each, on a quiet machine) is
        // ended, so the case fails with its row rather than at ctest's limit with nothing said.
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 1200 && (ended = waitpid(pid, &status, WNOHANG)) == 0; ++i)
            std::this_thread::sleep_for(100ms);
        if (ended == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the child did not end within two minutes";
            continue;
        }
        EXPECT_EQ(ended, pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// The child's half of the test above.
TEST(PresenterChoice, Probe)
{
    const char* expect = std::getenv("ZELVANE_PRESENTER_PROBE");
    if (expect == nullptr) GTEST_SKIP() << "run by ScriptOrSwitchKeepsWindowsHeadless";
    bool headless = std::strcmp(expect, "headless") == 0;
    if (headless) {
        // Answered (by the script) or cancelled (for want of a display) at once: nobody waits.
        INT_PTR r = DialogBoxParamW(
            nullptr, MAKEINTRESOURCEW(IDD_TEST), nullptr,
            [](HWND h, UINT m, WPARAM w, LPARAM) -> INT_PTR {
                if (m == WM_COMMAND && (LOWORD(w) == IDOK || LOWORD(w) == IDCANCEL))
                    EndDialog(h, LOWORD(w));
                return m == WM_INITDIALOG;
            },
            0);
        EXPECT_EQ(r, IDCANCEL);
    } else {
        HWND h = CreateWindowExW(0, WC_DIALOGW, u"probe", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                 nullptr, nullptr);
        DestroyWindow(h);
    }
    EXPECT_EQ(IsHeadless(), headless);
}

} // namespace
