// The canvas in a person's hands, headless: documents made here (text, links, labelled pages)
// shown in a viewer window whose frame is the child of a host window, as inside the control;
// keys, characters, wheels, mouse presses and gestures handed to the handlers as the canvas and
// frame procedures hand them over; what the view, the selection, the clipboard and the host
// window see afterwards.
#include "pdf/viewer/CanvasInput.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/PageTextCache.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/TextSelection.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/signing/ViewerDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/ViewerWindows.h"
#include "platform/core/StringConv.h"
#include "platform/ui/Automation.h"
#include "platform/ui/CommCtrl.h"
#include "tests/pdf/engine/FakeEngine.h"
#include "tests/pdf/engine/TextFixtures.h"
#include "tests/support/TempDir.h"
#include "tests/support/WideText.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using WStrPtr = std::unique_ptr<WCHAR, decltype(&free)>;

// The modifier keys as the thread's input state holds them.
void SetModifiers(bool ctrl, bool shift, bool alt = false)
{
    // The current state is read first and written back whole, so keys other than the three
    // modifiers keep whatever state they had. The high bit, 0x80, is what marks a key as held
    // down.
    BYTE keys[256]{};
    GetKeyboardState(keys);
    keys[VK_CONTROL] = ctrl ? 0x80 : 0;
    keys[VK_SHIFT] = shift ? 0x80 : 0;
    keys[VK_MENU] = alt ? 0x80 : 0;
    SetKeyboardState(keys);
}

// Text lines at 12 points from the baseline (72, 700) down: in page units, whose y grows
// downwards from the top of the 792-point page, the first baseline lies at y 92.
std::string Lines(const std::vector<std::string>& lines)
{
    return TextLines(lines, 72, 700, 12);
}

// Pages of three text lines each; the first page's dictionary may get more entries (links).
bool WriteDocument(const std::string& path, int pages, const std::string& extraFirstPage = "")
{
    // The page number makes the first line differ from page to page, and its hyphen is what the
    // double-click test looks for. The count must be at least 1, because the extra entries are
    // stored in the first element without a check.
    std::vector<TextPage> list;
    for (int i = 0; i < pages; i++) {
        TextPage p;
        p.content = Lines({"Page " + std::to_string(i + 1) + " well-known words here",
                           "second line of text", "third line"});
        list.push_back(p);
    }
    list[0].extra = extraFirstPage;
    return TextPages(list).Write(path);
}

// A PAM picture as mutool writes it: RGB rows, top first.
struct Pam {
    int width = 0;
    int height = 0;
    int depth = 0;
    std::vector<unsigned char> pixels;
};

// Reads the header word by word, so a field it does not know is skipped along with its value. It
// returns false for a wrong signature, an empty size, fewer than three channels or a file that
// ends before the last pixel.
bool ReadPam(const std::string& path, Pam* pam)
{
    std::ifstream in(path, std::ios::binary);
    std::string word;
    in >> word;
    if (word != "P7") return false;
    while (in >> word && word != "ENDHDR") {
        if (word == "WIDTH") in >> pam->width;
        if (word == "HEIGHT") in >> pam->height;
        if (word == "DEPTH") in >> pam->depth;
    }
    // Reading words leaves the line break after ENDHDR in the stream. Without this one-byte read
    // it would count as the first sample, and every channel would be shifted by one.
    in.get();
    // DifferingPixels reads three samples at each pixel, so a picture with fewer channels must not
    // get that far.
    if (pam->width <= 0 || pam->height <= 0 || pam->depth < 3) return false;
    pam->pixels.resize(static_cast<size_t>(pam->width) * static_cast<size_t>(pam->height) *
                       static_cast<size_t>(pam->depth));
    in.read(reinterpret_cast<char*>(pam->pixels.data()),
            static_cast<std::streamsize>(pam->pixels.size()));
    // A short read sets the stream's fail state, so a truncated picture is reported as a failure
    // and not compared with zeros at its end.
    return static_cast<bool>(in);
}

// Pixels of the copy (32-bit B, G, R, 0 rows, top first) that differ by more than 2 levels from
// the page's pixels at (ox, oy) on.
size_t DifferingPixels(const std::vector<uint32_t>& copy, SIZE size, const Pam& page, int ox,
                       int oy)
{
    // Counts the pixels that do not match, so the caller can try several offsets and keep the one
    // with the lowest count.
    size_t differ = 0;
    for (int y = 0; y < size.cy; y++)
        for (int x = 0; x < size.cx; x++) {
            int px = ox + x, py = oy + y;
            // A pixel that falls outside the page counts as different. An offset that pushes the
            // crop over the page's edge therefore cannot win by having less to compare.
            if (px < 0 || py < 0 || px >= page.width || py >= page.height) {
                differ++;
                continue;
            }
            uint32_t c = copy[static_cast<size_t>(y) * static_cast<size_t>(size.cx) +
                              static_cast<size_t>(x)];
            const unsigned char* p =
                &page.pixels[(static_cast<size_t>(py) * static_cast<size_t>(page.width) +
                              static_cast<size_t>(px)) *
                             static_cast<size_t>(page.depth)];
            // The bytes B, G, R, 0 read as a little-endian number put red in bits 16 to 23. The
            // bytes 10 20 30 00 (hex) give 0x00302010, so r is 0x30, g is 0x20 and b is 0x10.
            int r = static_cast<int>((c >> 16) & 0xFF), g = static_cast<int>((c >> 8) & 0xFF),
                b = static_cast<int>(c & 0xFF);
            if (std::abs(r - p[0]) > 2 || std::abs(g - p[1]) > 2 || std::abs(b - p[2]) > 2)
                differ++;
        }
    return differ;
}

// What the host window has received, filled by HostProc while a message is being handled and read
// by the tests afterwards.
struct CopyDataLog {
    std::vector<std::string> urls;
    LRESULT answer = 0;
};
// Global because a window procedure has no access to the fixture. SetUp empties it, so one test
// does not see the addresses of another.
CopyDataLog g_copyData;

// Plays the part of the window that contains the control. It records an address when the message
// carries kCopyDataUrl, answers every WM_COPYDATA with the configured value and leaves other
// messages to the default procedure.
LRESULT HostProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_COPYDATA) {
        auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
        // The text is copied into the log at once, since the data of a WM_COPYDATA message may be
        // used only while the message is being handled.
        if (cds != nullptr && cds->dwData == kCopyDataUrl && cds->lpData != nullptr)
            g_copyData.urls.emplace_back(static_cast<const char*>(cds->lpData));
        return g_copyData.answer;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Builds the chain host, frame, canvas and tooltip for each test and connects it to a WindowInfo.
// A test first calls Show or ShowDocument, because win has no display model before that, then
// calls the input handlers directly and reads the result back through dm(), Y() and Page().
class CanvasInputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Classes and global services are set up once for the whole suite. They have to exist
        // before SetUp creates its first windows.
        RegisterNotificationWndClass(GetModuleHandleW(nullptr));
        uitask::Initialize();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = HostProc;
        wc.lpszClassName = u"CanvasInputTestHost";
        RegisterClassExW(&wc);
        // The same structure is reused for the second class, with changes to the procedure, style
        // and name. CS_DBLCLKS makes the system report double clicks to that window. Its procedure
        // is the default one, so tests reach the canvas code by calling it themselves.
        wc.lpfnWndProc = DefWindowProcW;
        wc.style = CS_DBLCLKS;
        wc.lpszClassName = u"CanvasInputTestCanvas";
        RegisterClassExW(&wc);
        // Preferences that already exist in the process are kept.
        if (gGlobalPrefs == nullptr) CreateGlobalPrefs();
    }

    void SetUp() override
    {
        // Hooks, callbacks, modifier keys and system settings are shared by the whole process, so
        // each test starts by putting them into a known state.
        ResetCanvasInputHooks();
        g_copyData = {};
        g_PluginCallbackTable = {};
        SetModifiers(false, false);
        // Three lines a notch is the basis of the wheel tests' numbers. UpdateDeltaPerLine has to
        // run after this call, because it turns the setting into the step the handlers use: 120 /
        // 3 = 40.
        SystemParametersInfoW(SPI_SETWHEELSCROLLLINES, 3, nullptr, 0);
        // A drag width and height of 4 pixels fix the threshold between a click and a drag, so the
        // link test can use 4 as still a click and 30 as a drag.
        SystemParametersInfoW(SPI_SETDRAGWIDTH, 4, nullptr, 0);
        SystemParametersInfoW(SPI_SETDRAGHEIGHT, 4, nullptr, 0);
        UpdateDeltaPerLine();
        m_host = CreateWindowExW(0, u"CanvasInputTestHost", u"host", WS_OVERLAPPEDWINDOW, 0, 0,
                                 1000, 800, nullptr, nullptr, nullptr, nullptr);
        m_frame = CreateWindowExW(0, u"Static", u"frame", WS_CHILD | WS_VISIBLE, 0, 0, 900, 700,
                                  m_host, nullptr, nullptr, nullptr);
        m_canvas = CreateWindowExW(0, u"CanvasInputTestCanvas", u"",
                                   WS_CHILD | WS_VISIBLE | WS_HSCROLL | WS_VSCROLL, 0, 0, 800, 500,
                                   m_frame, nullptr, nullptr, nullptr);
        // A popup has an owner and not a parent, so the tooltip is not clipped to the canvas it
        // belongs to.
        m_tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP, 0, 0, 0, 0,
                                m_canvas, nullptr, nullptr, nullptr);
        ShowWindow(m_host, SW_SHOW);
        win = new WindowInfo(m_frame);
        win->hwndCanvas = m_canvas;
        win->hwndInfotip = m_tip;
        // The window has to be in the global list for IsWindowInfoValid to accept it. TearDown
        // takes it out again before deleting it.
        WindowList().Append(win);
        m_path = m_dir.Path() + "/doc.pdf";
    }

    void TearDown() override
    {
        // Puts back what a test may have left behind, also when a failed assertion ended it
        // halfway through a drag, with a key held or in plugin mode.
        SetModifiers(false, false);
        gPluginMode = false;
        if (GetCapture() != nullptr) ReleaseCapture();
        // Removal comes before the delete, so the global list never holds a pointer to a deleted
        // window.
        WindowList().Remove(win);
        delete win;
        DestroyWindow(m_tip);
        // Destroying the host also destroys the frame, the canvas and the controls that tests add
        // to the frame. Those need no cleanup of their own.
        DestroyWindow(m_host);
        // Answers queued for a dialog that did not appear would otherwise be given to a dialog of
        // the next test.
        ClearAutomationAnswers();
        ClearAutomationLog();
        ResetCanvasInputHooks();
        g_PluginCallbackTable = {};
    }

    // The document of path in the window: 1 pixel per point at 100%.
    void Show(BaseEngine* engine, DisplayMode mode, float zoom)
    {
        // A fatal assertion leaves only the function it stands in. After a failure here the
        // calling test goes on, with no display model in the window.
        ASSERT_NE(nullptr, engine);
        win->dm = new DisplayModel(engine, kEngineTypePdf, win);
        win->dm->SetTextCache(new PageTextCache(engine));
        // The client area leaves out the scroll bars, so their width and height are added back to
        // give the model the full size of the canvas. With 72 as the resolution, a page of 612 by
        // 792 points takes 612 by 792 pixels at 100%.
        RECT rc{};
        GetClientRect(m_canvas, &rc);
        win->dm->SetInitialViewSettings(mode, 1,
                                        SizeI{rc.right + GetSystemMetrics(SM_CXVSCROLL),
                                              rc.bottom + GetSystemMetrics(SM_CYHSCROLL)},
                                        72);
        // The requested zoom is applied after the initial settings, and the jump to page 1 comes
        // last, so every test starts from the top of the document in its final layout.
        win->dm->Relayout(zoom, 0);
        win->dm->GoToPage(1, 0);
    }
    void ShowDocument(int pages, DisplayMode mode, float zoom, const std::string& extra = "")
    {
        ASSERT_TRUE(WriteDocument(m_path, pages, extra));
        Show(PdfEngine::CreateFromFile(W(m_path).c_str()), mode, zoom);
        // Every page loaded and its text extracted, as showing it would have done.
        for (int p = 1; p <= pages; p++) {
            win->dm->Engine()->LoadPage(p);
            win->dm->TextCache()->GetData(p);
        }
    }

    DisplayModel* dm() const { return win->dm; }
    int Y() const { return win->dm->viewPort.y; }
    int Page() const { return win->dm->CurrentPageNo(); }
    // A point of page units on the canvas.
    PointI At(int pageNo, double x, double y) const
    {
        // The result depends on the current scroll position and zoom. A point computed before
        // either changes has to be computed again.
        return win->dm->CvtToScreen(pageNo, PointD{x, y});
    }

    // A press, evenly spaced moves and a release, passed straight to the handlers; points outside
    // the visible canvas are therefore accepted. With from equal to to it is a click. Passing
    // MK_CONTROL makes it a rectangle selection.
    void Drag(PointI from, PointI to, WPARAM keys = 0, int steps = 4)
    {
        OnLeftButtonDown(win, from.x, from.y, MK_LBUTTON | keys);
        // Whole-number division truncates, but the last step lands exactly on the target. A drag
        // of -30 passes -7, -15, -22 and -30, while one of -4 passes -1, -2, -3 and -4.
        for (int i = 1; i <= steps; i++)
            OnMouseMove(win, from.x + (to.x - from.x) * i / steps,
                        from.y + (to.y - from.y) * i / steps, MK_LBUTTON | keys);
        // The release carries no MK_LBUTTON, since the button is already up when the system sends
        // that message.
        OnLeftButtonUp(win, to.x, to.y, keys);
    }

    // An empty result means that there is no text or that the clipboard could not be opened.
    std::u16string ClipboardText()
    {
        std::u16string text;
        if (!OpenClipboard(nullptr)) return text;
        HANDLE h = GetClipboardData(CF_UNICODETEXT);
        if (h != nullptr) {
            // The memory belongs to the clipboard, so the text is copied while the handle is
            // locked and before the clipboard is closed.
            text = static_cast<const WCHAR*>(GlobalLock(h));
            GlobalUnlock(h);
        }
        CloseClipboard();
        return text;
    }
    bool ClipboardHasBitmap(SIZE* size = nullptr)
    {
        if (!OpenClipboard(nullptr)) return false;
        auto bmp = static_cast<HBITMAP>(GetClipboardData(CF_BITMAP));
        // The size is read while the clipboard is still open, because the bitmap handle is not
        // ours to use after it is closed. Without a bitmap the caller's size stays as it was.
        if (bmp != nullptr && size != nullptr) {
            BITMAP bm{};
            GetObjectW(bmp, sizeof bm, &bm);
            *size = SIZE{bm.bmWidth, bm.bmHeight};
        }
        CloseClipboard();
        return bmp != nullptr;
    }
    static void Pump()
    {
        // Queued tasks run first, then the waiting window messages. There is no TranslateMessage
        // here, so a key message in the queue does not turn into a character message.
        uitask::DrainQueue();
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    }

    TempDir m_dir;
    std::string m_path;
    HWND m_host = nullptr;
    HWND m_frame = nullptr;
    HWND m_canvas = nullptr;
    HWND m_tip = nullptr;
    // Created in SetUp and deleted in TearDown. Tests change its fields directly to put the window
    // into a given state.
    WindowInfo* win = nullptr;
};

// --- Keys ---

struct KeyCase {
    const char* name;
    WPARAM key;
    bool ctrl;
    bool shift;
    int page; // after the key
    int dy;   // view-port movement; kAny: not checked
    // The expected result of FrameOnKeydown: whether the key was handled.
    bool used;
};
// Far above any page number or scroll distance in these tests, so it cannot be mistaken for a real
// expectation.
constexpr int kAny = 1 << 30;

TEST_F(CanvasInputTest, KeysInContinuousView)
{
    ShowDocument(4, DM_CONTINUOUS, 100);
    // A page step is 95% of the view's height, rounded down, so a strip of the old view stays
    // visible. A view of 480 pixels gives 456, and Shift+Down then moves by 228.
    const int pageStep = static_cast<int>(dm()->viewPort.dy * 0.95);
    // The expectations assume a start 100 pixels below the top of page 2. That is why Ctrl+PageUp
    // gives -100 and stays on page 2: it first returns to the top of the current page. Left and
    // Right act as page keys here because the page fits the width.
    const KeyCase cases[] = {
        {"Down", VK_DOWN, false, false, 2, 16, true},
        {"Shift+Down", VK_DOWN, false, true, 2, pageStep / 2, true},
        {"Up", VK_UP, false, false, 2, -16, true},
        {"PageDown", VK_NEXT, false, false, kAny, pageStep, true},
        {"PageUp", VK_PRIOR, false, false, kAny, -pageStep, true},
        {"Ctrl+Down (page down)", VK_DOWN, true, false, kAny, pageStep, true},
        {"Ctrl+PageDown", VK_NEXT, true, false, 3, kAny, true},
        {"Ctrl+PageUp (to the page's top first)", VK_PRIOR, true, false, 2, -100, true},
        {"Ctrl+Home", VK_HOME, true, false, 1, kAny, true},
        {"Home", VK_HOME, false, false, 1, kAny, true},
        {"End", VK_END, false, false, 4, kAny, true},
        {"Ctrl+End", VK_END, true, false, 4, kAny, true},
        {"Left (no horizontal bar)", VK_LEFT, false, false, 2, -100, true},
        {"Right (no horizontal bar)", VK_RIGHT, false, false, 3, kAny, true},
        {"Ctrl+Shift+Right (refused)", VK_RIGHT, true, true, 2, 0, true},
        {"Escape", VK_ESCAPE, false, false, 2, 0, false},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case returns to the same starting place, so the cases do not depend on their
        // order.
        dm()->GoToPage(2, 0);
        // Some way into page 2, so that both directions can scroll.
        MoveDocBy(win, 0, 100);
        int y = Y();
        SetModifiers(c.ctrl, c.shift);
        EXPECT_EQ(c.used, FrameOnKeydown(win, c.key, 0, false));
        // The modifiers are released before the checks, so the next case's jump and scroll run
        // with no key held.
        SetModifiers(false, false);
        if (c.page != kAny) {
            EXPECT_EQ(c.page, Page());
        }
        if (c.dy != kAny) {
            EXPECT_EQ(c.dy, Y() - y);
        }
    }
    // Ctrl+End goes to the last page, and from there to its bottom.
    SetModifiers(true, false);
    FrameOnKeydown(win, VK_END, 0, false);
    FrameOnKeydown(win, VK_END, 0, false);
    SetModifiers(false, false);
    // The height of the whole layout minus the height of the view is the lowest scroll position,
    // with the end of the last page at the bottom edge.
    EXPECT_EQ(dm()->canvasSize.dy - dm()->viewPort.dy, Y());
    // In a text field only the first rules apply.
    dm()->GoToPage(2, 0);
    // End has a meaning for the caret of a text field, so it is reported as not handled and the
    // page stays. PageDown still scrolls the document.
    EXPECT_FALSE(FrameOnKeydown(win, VK_END, 0, true));
    EXPECT_EQ(2, Page());
    EXPECT_TRUE(FrameOnKeydown(win, VK_NEXT, 0, true));
}

TEST_F(CanvasInputTest, KeysInSinglePageView)
{
    ShowDocument(3, DM_SINGLE_PAGE, ZOOM_FIT_PAGE);
    // A fitted page: no vertical bar, Up and Down turn pages; Up shows the previous page's end.
    dm()->GoToPage(2, 0);
    // The missing vertical bar is what makes Up and Down turn pages in this view, so it is checked
    // before the keys are.
    EXPECT_FALSE(NeedsVScroll(win));
    FrameOnKeydown(win, VK_DOWN, 0, false);
    EXPECT_EQ(3, Page());
    FrameOnKeydown(win, VK_UP, 0, false);
    EXPECT_EQ(2, Page());
    FrameOnKeydown(win, VK_NEXT, 0, false);
    EXPECT_EQ(3, Page());
    FrameOnKeydown(win, VK_PRIOR, 0, false);
    EXPECT_EQ(2, Page());

    // At 100% a page is taller than the view: Up at its top shows the previous page's end.
    ChangeZoomLevel(win, 100, false);
    dm()->GoToPage(2, 0);
    ASSERT_TRUE(NeedsVScroll(win));
    EXPECT_EQ(0, Y());
    // PageUp from position 0 has nothing left to scroll on page 2. It goes to page 1 and shows its
    // lower end, so reading backwards continues where the text does.
    FrameOnKeydown(win, VK_PRIOR, 0, false);
    EXPECT_EQ(1, Page());
    EXPECT_EQ(dm()->canvasSize.dy - dm()->viewPort.dy, Y());
    // While there is a vertical bar, Down scrolls by lines, and at the bottom of page 1 it does
    // not turn the page as it does in the fitted view.
    FrameOnKeydown(win, VK_DOWN, 0, false);
    EXPECT_EQ(1, Page());
}

// The same idea as KeyCase for typed characters, without an expected return value.
struct CharCase {
    const char* name;
    WPARAM ch;
    bool ctrl;
    bool shift;
    int page;
    int dy;
};

TEST_F(CanvasInputTest, CharactersMoveAndZoom)
{
    ShowDocument(4, DM_CONTINUOUS, 100);
    const int pageStep = static_cast<int>(dm()->viewPort.dy * 0.95);
    // The pair "J" and "Shift+j" shows that the held Shift key decides the distance and not the
    // case of the letter: a capital J without Shift moves one line of 16 pixels, a small j with
    // Shift moves half a page step.
    const CharCase cases[] = {
        {"j", 'j', false, false, 2, 16},
        {"J (lower-cased)", 'J', false, false, 2, 16},
        {"Shift+j", 'j', false, true, 2, pageStep / 2},
        {"k", 'k', false, false, 2, -16},
        {"Ctrl+j", 'j', true, false, kAny, pageStep},
        {"space", ' ', false, false, kAny, pageStep},
        {"Shift+space", ' ', false, true, kAny, -pageStep},
        {"Ctrl+space", ' ', true, false, 3, kAny},
        {"Ctrl+Shift+enter", '\r', true, true, 2, -100},
        {"n", 'n', false, false, 3, kAny},
        {"p", 'p', false, false, 2, -100},
    };
    for (const CharCase& c : cases) {
        SCOPED_TRACE(c.name);
        dm()->GoToPage(2, 0);
        MoveDocBy(win, 0, 100);
        int y = Y();
        SetModifiers(c.ctrl, c.shift);
        FrameOnChar(win, c.ch);
        SetModifiers(false, false);
        if (c.page != kAny) {
            EXPECT_EQ(c.page, Page());
        }
        if (c.dy != kAny) {
            EXPECT_EQ(c.dy, Y() - y);
        }
    }
    // Backspace goes back in the history, Shift+Backspace forward.
    dm()->GoToPage(1, 0, true);
    dm()->GoToPage(4, 0, true);
    FrameOnChar(win, VK_BACK);
    EXPECT_EQ(1, Page());
    SetModifiers(false, true);
    FrameOnChar(win, VK_BACK);
    EXPECT_EQ(4, Page());
    SetModifiers(false, false);

    // "c" toggles continuous, "z" cycles the fit zooms.
    FrameOnChar(win, 'c');
    EXPECT_EQ(DM_SINGLE_PAGE, dm()->GetDisplayMode());
    FrameOnChar(win, 'c');
    EXPECT_EQ(DM_CONTINUOUS, dm()->GetDisplayMode());
    // The cycle starts from 100%, which is none of the fit zooms, and goes to fit page, then fit
    // width, then fit content.
    FrameOnChar(win, 'z');
    EXPECT_EQ(ZOOM_FIT_PAGE, dm()->GetZoomVirtual());
    FrameOnChar(win, 'z');
    EXPECT_EQ(ZOOM_FIT_WIDTH, dm()->GetZoomVirtual());
    FrameOnChar(win, 'z');
    EXPECT_EQ(ZOOM_FIT_CONTENT, dm()->GetZoomVirtual());
}

TEST_F(CanvasInputTest, ZoomStepsStopAtTheLimits)
{
    ShowDocument(2, DM_CONTINUOUS, 100);
    // The steps follow a list of zooms and not a fixed factor: 100 to 125, back to 100, then 75.
    FrameOnChar(win, '+');
    EXPECT_FLOAT_EQ(125, dm()->GetZoomVirtual());
    FrameOnChar(win, '-');
    EXPECT_FLOAT_EQ(100, dm()->GetZoomVirtual());
    FrameOnChar(win, '-');
    EXPECT_FLOAT_EQ(75, dm()->GetZoomVirtual());
    // All four characters zoom in. Each is tried from the upper limit of 6400, where it must
    // change nothing.
    for (WPARAM ch : {WPARAM{'+'}, WPARAM{'='}, WPARAM{224}, WPARAM{228}}) {
        ZoomToSelection(win, 6400);
        FrameOnChar(win, ch);
        EXPECT_FLOAT_EQ(6400, dm()->GetZoomVirtual()) << ch;
    }
    ZoomToSelection(win, 10);
    FrameOnChar(win, '-');
    EXPECT_FLOAT_EQ(10, dm()->GetZoomVirtual());
    // Relative zooming stays within the limits too.
    ZoomToSelection(win, 4, false, true);
    EXPECT_FLOAT_EQ(40, dm()->GetZoomVirtual());
    ZoomToSelection(win, 1000, false, true);
    EXPECT_FLOAT_EQ(6400, dm()->GetZoomVirtual());
}

TEST_F(CanvasInputTest, ChangeZoomLevelTwiceReturns)
{
    ShowDocument(3, DM_SINGLE_PAGE, 125);
    // Asking for the same zoom a second time works as a toggle. The first call goes from single
    // page at 125% to continuous at fit width, and the second brings back both the mode and the
    // zoom.
    ChangeZoomLevel(win, ZOOM_FIT_WIDTH, true);
    EXPECT_EQ(DM_CONTINUOUS, dm()->GetDisplayMode());
    EXPECT_EQ(ZOOM_FIT_WIDTH, dm()->GetZoomVirtual());
    ChangeZoomLevel(win, ZOOM_FIT_WIDTH, true);
    EXPECT_EQ(DM_SINGLE_PAGE, dm()->GetDisplayMode());
    EXPECT_FLOAT_EQ(125, dm()->GetZoomVirtual());
    // A zoom the menu does not list is applied as asked.
    ChangeZoomLevel(win, 137, false);
    EXPECT_FLOAT_EQ(137, dm()->GetZoomVirtual());
    // Zooms in the menu have their own command numbers. A zoom that is not listed, such as 137,
    // falls back to the custom command.
    EXPECT_EQ(443, ZoomCommandFor(6400));
    EXPECT_EQ(451, ZoomCommandFor(100));
    EXPECT_EQ(CmdZoomCustom, ZoomCommandFor(137));
    EXPECT_EQ(-3.0f, ZoomForCommand(456));
}

TEST_F(CanvasInputTest, DivideKeyStartsNoFind)
{
    // Static, so the lambda can count without a capture. It is set to zero separately because a
    // static keeps its value if the test runs more than once in the same process.
    static int finds;
    finds = 0;
    gCanvasInputHooks.startFind = [](WindowInfo*) { finds++; };
    ShowDocument(2, DM_CONTINUOUS, 100);
    // The divide key of the number pad rotates by -90 degrees, which is kept as 270. The same key
    // press also produces the character "/", which normally starts a search, so the first "/"
    // after it has to be swallowed.
    EXPECT_TRUE(FrameOnKeydown(win, VK_DIVIDE, 0, false));
    EXPECT_EQ(270, dm()->Rotation());
    FrameOnChar(win, '/');
    EXPECT_EQ(0, finds);
    // Just one character is swallowed: the next "/" starts a search as usual.
    FrameOnChar(win, '/');
    EXPECT_EQ(1, finds);
    // Multiply turns the other way: 270 + 90 = 360, which is 0 again.
    EXPECT_TRUE(FrameOnKeydown(win, VK_MULTIPLY, 0, false));
    EXPECT_EQ(0, dm()->Rotation());
}

TEST_F(CanvasInputTest, QuitAndCloseLeaveTheControlsWindow)
{
    static int closes;
    closes = 0;
    gCanvasInputHooks.closeWindow = [](WindowInfo*) { closes++; };
    ShowDocument(1, DM_CONTINUOUS, 100);
    // In plugin mode the window belongs to the host program, so neither the quit keys nor a close
    // request may reach the close hook. The window, its document and the frame must all still be
    // there afterwards.
    gPluginMode = true;
    FrameOnChar(win, 'q');
    FrameOnChar(win, 'Q');
    CloseWindowFromUser(win);
    EXPECT_EQ(0, closes);
    EXPECT_TRUE(IsWindowInfoValid(win));
    EXPECT_NE(nullptr, win->dm);
    EXPECT_TRUE(IsWindow(m_frame));
    // The same key outside plugin mode does reach the hook, which shows that the zero above comes
    // from the mode and not from a hook that is not connected.
    gPluginMode = false;
    FrameOnChar(win, 'q');
    EXPECT_EQ(1, closes);
}

TEST_F(CanvasInputTest, EscapeClearsTheSelection)
{
    ShowDocument(2, DM_CONTINUOUS, 100);
    SelectAll(win);
    ASSERT_TRUE(win->showSelection);
    FrameOnChar(win, VK_ESCAPE);
    EXPECT_FALSE(win->showSelection);
    EXPECT_EQ(nullptr, win->selectionOnPage);
}

// --- Wheel ---

TEST_F(CanvasInputTest, WheelScrollsByLines)
{
    ShowDocument(4, DM_CONTINUOUS, 100);
    MoveDocBy(win, 0, 300);
    // Three lines a notch: 120 / 3 = 40 per 16-pixel line.
    ASSERT_EQ(40, WheelDeltaPerLine());
    int y = Y();
    // The turn is in the high word as a signed 16-bit number, hence the cast of the negative
    // value. -120 turns towards the user and scrolls down: 120 / 40 = 3 lines of 16 pixels, 48 in
    // all.
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0);
    EXPECT_EQ(48, Y() - y);
    y = Y();
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0);
    EXPECT_EQ(-48, Y() - y);
    // Two deltas of 20 make one line.
    y = Y();
    // 20 is less than the 40 needed for a line, so nothing moves yet, but the amount is kept. The
    // second 20 completes the line. Without this, devices that send small turns would not scroll
    // at all.
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-20)), 0);
    EXPECT_EQ(0, Y() - y);
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-20)), 0);
    EXPECT_EQ(16, Y() - y);

    // A page a notch.
    SystemParametersInfoW(SPI_SETWHEELSCROLLLINES, WHEEL_PAGESCROLL, nullptr, 0);
    UpdateDeltaPerLine();
    // -1 is a marker and not a distance: there is no line step, and each notch scrolls by a page
    // step.
    EXPECT_EQ(-1, WheelDeltaPerLine());
    y = Y();
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0);
    EXPECT_EQ(static_cast<int>(dm()->viewPort.dy * 0.95), Y() - y);

    // No scrolling at all.
    SystemParametersInfoW(SPI_SETWHEELSCROLLLINES, 0, nullptr, 0);
    UpdateDeltaPerLine();
    y = Y();
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0);
    EXPECT_EQ(0, Y() - y);
}

TEST_F(CanvasInputTest, SettingChangeReachesTheFrame)
{
    // The system tells every top-level window; the frame reads the step again.
    static bool told;
    told = false;
    // A second top-level window that is not part of the viewer, used to see that the change is
    // announced to windows in general.
    HWND listener = CreateWindowExW(0, u"CanvasInputTestHost", u"listener", WS_OVERLAPPEDWINDOW, 0,
                                    0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    SystemParametersInfoW(SPI_SETWHEELSCROLLLINES, 1, nullptr, SPIF_SENDCHANGE);
    MSG msg;
    // The messages are taken out by hand and not by Pump, because the test has to look at each one
    // before it is dispatched. When the announcement for the listener arrives, the step is
    // computed again, now 120 / 1 = 120.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_SETTINGCHANGE && msg.hwnd == listener &&
            msg.wParam == SPI_SETWHEELSCROLLLINES) {
            told = true;
            UpdateDeltaPerLine();
        }
        DispatchMessageW(&msg);
    }
    EXPECT_TRUE(told);
    EXPECT_EQ(120, WheelDeltaPerLine());
    DestroyWindow(listener);
}

TEST_F(CanvasInputTest, CtrlWheelKeepsThePointUnderTheCursor)
{
    ShowDocument(3, DM_CONTINUOUS, 100);
    PointI at = At(1, 300, 400);
    // The message itself is sent with a position of 0, so the zoom has to find its fixed point
    // from the real cursor. That one is placed in screen coordinates.
    POINT screen{at.x, at.y};
    ClientToScreen(m_canvas, &screen);
    SetCursorPos(screen.x, screen.y);
    Pump();
    // The same canvas point is converted to page units before and after the zoom. If the zoom
    // keeps the cursor's place, both results agree; the tolerance allows for scrolling in whole
    // pixels.
    PointD before = dm()->CvtFromScreen(at, 1);
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(MK_CONTROL, 120), 0);
    EXPECT_FLOAT_EQ(125, dm()->GetZoomVirtual());
    PointD after = dm()->CvtFromScreen(at, 1);
    EXPECT_NEAR(before.x, after.x, 1.5);
    EXPECT_NEAR(before.y, after.y, 1.5);
    // The right button held zooms as well, and its release opens no menu.
    win->dragStartPending = true;
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(MK_RBUTTON, static_cast<WORD>(-120)), 0);
    EXPECT_FLOAT_EQ(100, dm()->GetZoomVirtual());
    EXPECT_FALSE(win->dragStartPending);
}

TEST_F(CanvasInputTest, WheelInSinglePageViewTurnsPages)
{
    ShowDocument(3, DM_SINGLE_PAGE, ZOOM_FIT_PAGE);
    // Too small a turn to scroll a line turns no page.
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-20)), 0);
    EXPECT_EQ(1, Page());
    // This turn is worth more than one line, yet it moves on by a single page: in a fitted view
    // the number of lines does not multiply the pages turned.
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-100)), 0);
    EXPECT_EQ(2, Page());
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0);
    EXPECT_EQ(1, Page());
    // At fit content every notch is a page.
    ToggleZoom(win);
    ToggleZoom(win);
    ASSERT_EQ(ZOOM_FIT_CONTENT, dm()->GetZoomVirtual());
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0);
    EXPECT_EQ(2, Page());
}

TEST_F(CanvasInputTest, HorizontalWheel)
{
    ShowDocument(2, DM_CONTINUOUS, 200);
    // At 200% the page is 1224 pixels wide, more than the 800 of the canvas, so there is something
    // to scroll sideways.
    ASSERT_TRUE(NeedsHScroll(win));
    int x = dm()->viewPort.x;
    EXPECT_EQ(1, OnMouseHWheel(win, WM_MOUSEHWHEEL, MAKEWPARAM(0, 120), 0));
    EXPECT_EQ(48, dm()->viewPort.x - x);
    EXPECT_EQ(1, OnMouseHWheel(win, WM_MOUSEHWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0));
    EXPECT_EQ(0, dm()->viewPort.x - x);
    // Alt turns the vertical wheel sideways; the Alt key-up after it is swallowed once.
    SetModifiers(false, false, true);
    // With Alt held, a turn towards the user scrolls to the right by the same three lines, 48
    // pixels.
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0);
    SetModifiers(false, false);
    EXPECT_EQ(48, dm()->viewPort.x - x);
    // Releasing Alt on its own normally activates the menu. After a sideways scroll that would be
    // unwanted, so this one release is reported as handled and the next one is not.
    EXPECT_TRUE(FrameOnKeyup(win, VK_MENU));
    EXPECT_FALSE(FrameOnKeyup(win, VK_MENU));
}

// --- Mouse ---

TEST_F(CanvasInputTest, ClickOnALinkHandsItsAddressToTheHost)
{
    // The link's rectangle is in PDF coordinates, which count upwards from the bottom: 400 to 450
    // there is 342 to 392 from the top of the 792-point page. The point (100, 370) used below
    // therefore lies inside it.
    const std::string link =
        "/Annots [<< /Type /Annot /Subtype /Link /Rect [60 400 400 450] /Border [0 0 0] "
        "/A << /S /URI /URI (https://example.org/a?b=1) >> >>]";
    ShowDocument(3, DM_CONTINUOUS, 100, link);
    // In plugin mode an address is not opened here but sent to the host window, where HostProc
    // records it.
    gPluginMode = true;
    PointI on = At(1, 100, 370);
    struct Case {
        const char* name;
        int move; // pixels between press and release
        bool followed;
    };
    const Case cases[] = {
        {"still", 0, true}, {"within the threshold", 4, true}, {"beyond the threshold", 30, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_copyData.urls.clear();
        dm()->GoToPage(1, 0);
        MoveDocBy(win, 0, 50);
        // Computed again after the scroll, because the link has moved on the canvas. The view
        // starts 50 pixels down so that the drag has room in both directions.
        on = At(1, 100, 370);
        int y = Y();
        Drag(on, PointI{on.x, on.y - c.move});
        if (c.followed) {
            ASSERT_EQ(1u, g_copyData.urls.size());
            EXPECT_EQ("https://example.org/a?b=1", g_copyData.urls[0]);
            // The link's rectangle becomes the selection.
            ASSERT_NE(nullptr, win->selectionOnPage);
            EXPECT_EQ(1, win->selectionOnPage->At(0).pageNo);
            EXPECT_EQ(y, Y());
        } else {
            EXPECT_TRUE(g_copyData.urls.empty());
            // A drag that begins on the link but goes too far moves the document: 30 pixels
            // upwards with the mouse scroll the view 30 pixels down.
            EXPECT_EQ(c.move, Y() - y);
        }
        // Both endings must leave the window idle and without a held element, or the next press
        // would start from an old state.
        EXPECT_EQ(MA_IDLE, win->mouseAction);
        EXPECT_EQ(nullptr, win->draggedElement);
    }
}

TEST_F(CanvasInputTest, RectangleFromEveryCornerSelectsTheSamePages)
{
    ShowDocument(3, DM_CONTINUOUS, 100);
    // From the lower part of page 1 to the upper part of page 2.
    PointI a = At(1, 100, 600);
    PointI b = At(2, 400, 200);
    // The same two corners in four orders: both directions of both diagonals. The rectangle's
    // width and height become negative in some of them and have to be normalised before the pages
    // are looked up.
    const PointI corners[][2] = {
        {a, b}, {b, a}, {PointI{a.x, b.y}, PointI{b.x, a.y}}, {PointI{b.x, a.y}, PointI{a.x, b.y}}};
    std::vector<int> first;
    for (const auto& c : corners) {
        Drag(c[0], c[1], MK_CONTROL);
        ASSERT_NE(nullptr, win->selectionOnPage);
        std::vector<int> pages;
        for (const SelectionOnPage& s : *win->selectionOnPage)
            pages.push_back(s.pageNo);
        // The first order supplies the reference for the other three. The fixed expectation of
        // pages 1 and 2 follows after the loop.
        if (first.empty()) first = pages;
        EXPECT_EQ(first, pages);
    }
    EXPECT_EQ((std::vector<int>{1, 2}), first);
    // A rectangle without width selects nothing.
    Drag(a, PointI{a.x, b.y}, MK_CONTROL);
    EXPECT_EQ(nullptr, win->selectionOnPage);
}

TEST_F(CanvasInputTest, TextSelectionByDragAndItsCopy)
{
    ShowDocument(2, DM_CONTINUOUS, 100);
    // From before "Page" on line 1 (baseline 92 from the top) to the end of "second" on line 2.
    PointI from = At(1, 73, 88);
    PointI to = At(1, 112, 102);
    Drag(from, to);
    ASSERT_NE(nullptr, win->selectionOnPage);
    EXPECT_EQ(2u, win->selectionOnPage->Size());
    CopySelection(win);
    EXPECT_EQ(u"Page 1 well-known words here\r\nsecond", ClipboardText());
    // Text only: no picture for a text selection.
    EXPECT_FALSE(ClipboardHasBitmap());
    // A click clears it.
    Drag(from, from);
    EXPECT_EQ(nullptr, win->selectionOnPage);
}

TEST_F(CanvasInputTest, CtrlDragCopiesTextAndPicture)
{
    ShowDocument(2, DM_CONTINUOUS, 100);
    PointI from = At(1, 60, 72);
    PointI to = At(1, 300, 98);
    Drag(from, to, MK_CONTROL);
    ASSERT_NE(nullptr, win->selectionOnPage);
    CopySelection(win);
    // Only the first 23 characters are compared, which is the length of the expected text, because
    // the right edge of the rectangle may take in part of what follows.
    EXPECT_EQ(u"Page 1 well-known words", ClipboardText().substr(0, 23));
    SIZE size{};
    ASSERT_TRUE(ClipboardHasBitmap(&size));
    // At 100% one unit is one pixel, so the picture should be 300 - 60 = 240 wide and 98 - 72 = 26
    // high. Rounding at both edges may change that by a little.
    EXPECT_NEAR(240, size.cx, 2);
    EXPECT_NEAR(26, size.cy, 2);

    // The picture is the crop of mutool's page at this zoom (72 dpi for 100%).
    const std::string pam = m_dir.Path() + "/page.pam";
    // The resolution of 72 gives mutool's picture the same scale as the viewer at 100%, so the
    // pixels can be compared without resizing.
    std::string cmd = "mutool draw -q -r 72 -c rgb -o '" + pam + "' '" + m_path + "' 1";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    Pam page;
    ASSERT_TRUE(ReadPam(pam, &page));
    std::vector<uint32_t> copied(static_cast<size_t>(size.cx) * static_cast<size_t>(size.cy));
    ASSERT_TRUE(OpenClipboard(nullptr));
    auto bmp = static_cast<HBITMAP>(GetClipboardData(CF_BITMAP));
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = size.cx;
    // A negative height asks for rows from the top down, which is the order DifferingPixels and
    // the PAM picture use.
    bi.bmiHeader.biHeight = -size.cy;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    HDC dc = GetDC(nullptr);
    int lines =
        GetDIBits(dc, bmp, 0, static_cast<UINT>(size.cy), copied.data(), &bi, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    CloseClipboard();
    // Checked after the clipboard and the device context are released, since a failed assertion
    // leaves the test at once.
    ASSERT_EQ(size.cy, lines);
    // The selection's corner is a fraction of a unit: the best of the neighbouring crops.
    const RectD sel = win->selectionOnPage->At(0).rect;
    // Starts at the worst possible count. The loops then try nine offsets, one pixel to each side
    // of the rounded corner, and the best must match in every pixel within the tolerance.
    size_t fewest = copied.size();
    for (int oy = static_cast<int>(sel.y) - 1; oy <= static_cast<int>(sel.y) + 1; oy++)
        for (int ox = static_cast<int>(sel.x) - 1; ox <= static_cast<int>(sel.x) + 1; ox++)
            fewest = std::min(fewest, DifferingPixels(copied, size, page, ox, oy));
    EXPECT_EQ(0u, fewest) << "of " << copied.size();
}

TEST_F(CanvasInputTest, DoubleClickSelectsAWordNeverTheHyphen)
{
    ShowDocument(1, DM_CONTINUOUS, 100);
    // "Page 1 well-known": the hyphen lies between x 72 + width("Page 1 well").
    const WCHAR* text = nullptr;
    int len = 0;
    RectI* boxes = nullptr;
    // The text and the boxes share their index, so the position of the hyphen in the string also
    // finds its rectangle on the page.
    text = dm()->TextCache()->GetData(1, &len, &boxes);
    ASSERT_NE(nullptr, text);
    std::u16string s(text, static_cast<size_t>(len));
    size_t hyphen = s.find(u'-');
    ASSERT_NE(std::u16string::npos, hyphen);
    RectI h = boxes[hyphen];
    // Clicks every half unit from 2 units before the hyphen to 2 units behind it. At each place
    // one of the neighbouring words must be selected, and never the hyphen or the whole compound.
    for (double x = h.x - 2; x <= h.x + h.dx + 2; x += 0.5) {
        // Without clearing, a double click that selected nothing would pass with the word left
        // over from the step before.
        DeleteSelectionInfo(win, true);
        PointI at = At(1, x, h.y + h.dy / 2.0);
        OnLeftButtonDblClk(win, at.x, at.y, MK_LBUTTON);
        ASSERT_NE(nullptr, dm()->textSelection);
        // The extracted string is allocated with malloc, so the pointer type releases it with
        // free.
        WStrPtr word(dm()->textSelection->ExtractText(u" "), &free);
        ASSERT_TRUE(word);
        std::u16string got = word.get();
        EXPECT_TRUE(got == u"well" || got == u"known") << U8(got) << " at " << x;
    }
}

TEST_F(CanvasInputTest, SelectAllSelectsTheShownPages)
{
    ShowDocument(3, DM_SINGLE_PAGE, ZOOM_FIT_PAGE);
    dm()->GoToPage(2, 0);
    SelectAll(win);
    ASSERT_NE(nullptr, win->selectionOnPage);
    ASSERT_EQ(1u, win->selectionOnPage->Size());
    EXPECT_EQ(2, win->selectionOnPage->At(0).pageNo);
    // The whole page is selected in page units, 612 by 792, whatever the zoom.
    EXPECT_NEAR(612, win->selectionOnPage->At(0).rect.dx, 1);
    EXPECT_NEAR(792, win->selectionOnPage->At(0).rect.dy, 1);
    // In the continuous view all three pages count as shown, also those that are scrolled out of
    // sight.
    ToggleContinuous(win);
    SelectAll(win);
    ASSERT_NE(nullptr, win->selectionOnPage);
    EXPECT_EQ(3u, win->selectionOnPage->Size());
    // Without the copy permission nothing is selected.
    SetCopySelectionAllowed(false);
    // The earlier selection is removed first, so that a null afterwards means SelectAll refused.
    // The permission is global and is given back at the end for the tests that follow.
    DeleteSelectionInfo(win, true);
    SelectAll(win);
    EXPECT_EQ(nullptr, win->selectionOnPage);
    SetCopySelectionAllowed(true);
}

} // namespace

namespace {

// The texts of a dialog's windows (caption first, then its children in order).
std::u16string DialogTexts(HWND dlg)
{
    // The parts are joined with "|", so a test can search the caption and the controls in one
    // string. Each text is cut at 511 characters by the buffer, and only direct children are
    // visited.
    std::u16string all;
    WCHAR buf[512];
    GetWindowTextW(dlg, buf, 512);
    all += buf;
    for (HWND c = GetWindow(dlg, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
        GetWindowTextW(c, buf, 512);
        all += u"|";
        all += buf;
    }
    return all;
}

int g_placed = 0;
// Stands in for the control's callback. It counts the call and ends the placing, so a test has to
// set MA_PLACING_SIGNATURE again before the next round.
void CountPlacement(WindowInfo* w)
{
    g_placed++;
    w->mouseAction = MA_IDLE;
}

} // namespace

TEST_F(CanvasInputTest, SignatureAreaOnePageOnly)
{
    ShowDocument(3, DM_CONTINUOUS, 100);
    g_placed = 0;
    g_PluginCallbackTable.pfnOnPlaceSignature = CountPlacement;
    // The end of page 1 and the start of page 2 in the view.
    MoveDocBy(win, 0, 500);
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        win->mouseAction = MA_PLACING_SIGNATURE;
        win->signatureAreaMode = mode;
        // Across two pages: refused with a box, the placing goes on.
        std::u16string box;
        // The answer is queued before the drag because the message box is modal: the release
        // handler does not return until the box is closed. The box's text is read first, then OK
        // is pressed.
        QueueAutomationAnswer(
            AUTOMATION_MESSAGE_BOX,
            {InspectDialog([&](HWND h) { box = DialogTexts(h); }), PressButton(IDOK)});
        const int placed = g_placed;
        Drag(At(1, 100, 700), At(2, 300, 100));
        EXPECT_NE(std::u16string::npos, box.find(u"Signing Tips")) << U8(box);
        EXPECT_EQ(placed, g_placed);
        EXPECT_EQ(MA_PLACING_SIGNATURE, win->mouseAction);
        EXPECT_EQ(nullptr, win->selectionOnPage);
        // On one page: the control is told once, with the area as the selection.
        Drag(At(2, 100, 20), At(2, 300, 60));
        EXPECT_EQ(placed + 1, g_placed);
        ASSERT_NE(nullptr, win->selectionOnPage);
        EXPECT_EQ(2, win->selectionOnPage->At(0).pageNo);
        EXPECT_NEAR(200, win->selectionOnPage->At(0).rect.dx, 1.5);
    }
    // By a click (mode 3): off the pages a box, on a page the control is told.
    win->mouseAction = MA_PLACING_SIGNATURE;
    win->signatureAreaMode = 3;
    bool boxed = false;
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX,
                          {InspectDialog([&](HWND) { boxed = true; }), PressButton(IDOK)});
    // Three pixels to the left of page 1 is in the margin, where a signature has no page to go to.
    PointI page1 = At(1, 0, 0);
    Drag(PointI{page1.x - 3, page1.y + 10}, PointI{page1.x - 3, page1.y + 10});
    EXPECT_TRUE(boxed);
    // The two placings of the loop are still the total, so the refused click told the control
    // nothing.
    EXPECT_EQ(2, g_placed);
    Drag(At(2, 50, 50), At(2, 50, 50));
    EXPECT_EQ(3, g_placed);
}

namespace {

// A seal preview on page 1 of a fake engine: the test keeps its rectangle and flags.
struct PreviewState {
    RectD rect{100, 100, 80, 80};
    int flags = 0;
    // Counts the MoveBy calls, so the test can tell a single final move from one for each mouse
    // message.
    int moves = 0;
};
PreviewState g_preview;

struct FakePreview : PageElement {
    PageElementType GetType() const override { return PageElementType::PreviewSignature; }
    int GetPageNo() const override { return 1; }
    RectD GetRect() override { return g_preview.rect; }
    WCHAR* GetValue() const override { return nullptr; }
    int GetFlags() const override { return g_preview.flags; }
    void MoveBy(double dx, double dy) override
    {
        g_preview.rect.x += dx;
        g_preview.rect.y += dy;
        g_preview.moves++;
    }
};

struct PreviewEngine : FakeEngine {
    PreviewEngine() : FakeEngine(std::vector<RectD>(2, RectD{0, 0, 612, 792})) {}
    PageElement* GetElementAtPos(int pageNo, PointD pt) override
    {
        const RectD& r = g_preview.rect;
        // The hit test follows the current rectangle, edges included, so a preview that has been
        // moved is found at its new place.
        if (pageNo == 1 && pt.x >= r.x && pt.x <= r.x + r.dx && pt.y >= r.y && pt.y <= r.y + r.dy)
            return new FakePreview();
        return nullptr;
    }
};

} // namespace

TEST_F(CanvasInputTest, SealPreviewStaysInsideItsPage)
{
    g_preview = {};
    Show(new PreviewEngine(), DM_CONTINUOUS, 100);
    // Dragged far past the page's top-left corner: one unit stays inside.
    PointI from = At(1, 140, 140);
    Drag(from, PointI{from.x - 400, from.y - 400});
    // Four mouse moves but one MoveBy: the drag is applied as a single shift, already limited to
    // the page.
    EXPECT_EQ(1, g_preview.moves);
    EXPECT_NEAR(1, g_preview.rect.x, 0.01);
    EXPECT_NEAR(1, g_preview.rect.y, 0.01);
    // And past the bottom-right corner.
    from = At(1, 40, 40);
    Drag(from, PointI{from.x + 2000, from.y + 2000});
    EXPECT_NEAR(612 - 1 - 80, g_preview.rect.x, 0.01);
    EXPECT_NEAR(792 - 1 - 80, g_preview.rect.y, 0.01);
    EXPECT_EQ(MA_IDLE, win->mouseAction);
    // A preview that may not move is no drag: the document moves instead.
    g_preview.flags = 2;
    int moves = g_preview.moves;
    from = At(1, 600, 600);
    Drag(At(1, 600 - 80, 792 - 60), At(1, 600 - 80, 792 - 90));
    EXPECT_EQ(moves, g_preview.moves);
}

TEST_F(CanvasInputTest, InfotipTexts)
{
    struct SigCase {
        bool verified;
        int status;
        const char16_t* text;
    };
    // Statuses 0 to 7 have a text when the signature has been checked, and 8 stands for any number
    // outside that range, which has none. An unchecked signature gives the text for "not verified"
    // even with status 0.
    const SigCase sigs[] = {
        {false, 0, u"Signature is not verified"},
        {true, 0, u"Signature is valid"},
        {true, 1, u"Unsigned signature field"},
        {true, 2, u"Signature is not verified"},
        {true, 3, u"The certificate has exceeded the time of validity"},
        {true, 4, u"The signer's identity is unknown"},
        {true, 5,
         u"There is an error in the document and the signature is at risk of being "
         u"attacked"},
        {true, 6, u"Unsupported subfilter of the signature"},
        {true, 7, u"Signature is invalid"},
        {true, 8, nullptr},
    };
    for (const SigCase& c : sigs) {
        const WCHAR* got = SignatureInfotipText(c.verified, c.status);
        // Null is checked on its own, because a string must not be built from a null pointer.
        if (c.text == nullptr) {
            EXPECT_EQ(nullptr, got);
        } else {
            ASSERT_NE(nullptr, got);
            EXPECT_EQ(std::u16string(c.text), got);
        }
    }
    // The flags are two bits. With 1 the text no longer offers the right click, with 2 it no
    // longer offers dragging, and 3 drops both.
    const std::pair<int, const char16_t*> previews[] = {
        {0, u"Drag the seal to a suitable position, and right click to complete the signature"},
        {1, u"Drag the seal to a suitable position"},
        {2, u"Unsigned preview seal, right click to complete the signature"},
        {3, u"Unsigned preview seal"},
    };
    for (const auto& [flags, text] : previews)
        EXPECT_EQ(std::u16string(text), SealPreviewInfotipText(flags)) << flags;
}

// An address of any length shows as its start and its end around an ellipsis, on lines of a
// readable width: it never covers the screen.
TEST_F(CanvasInputTest, ALongAddressIsShortInItsTip)
{
    const std::string address = "https://example.org/" + std::string(100000, 'a') + "/end";
    ShowDocument(1, DM_CONTINUOUS, 100,
                 "/Annots [<< /Type /Annot /Subtype /Link /Rect [60 400 400 450] /Border [0 0 0] "
                 "/A << /S /URI /URI (" +
                     address + ") >> >>]");
    POINT screen{At(1, 100, 370).x, At(1, 100, 370).y};
    ClientToScreen(m_canvas, &screen);
    SetCursorPos(screen.x, screen.y);
    Pump();
    ASSERT_TRUE(OnSetCursor(win, m_canvas));
    ASSERT_TRUE(win->infotipVisible);
    // Much larger than the expected tip of 400 characters, so a tip that was not shortened enough
    // would show up in the length and not be hidden by the buffer.
    std::vector<WCHAR> buf(4096);
    TOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    ti.hwnd = m_canvas;
    ti.lpszText = buf.data();
    SendMessageW(m_tip, TTM_GETTEXTW, buf.size(), reinterpret_cast<LPARAM>(&ti));
    const std::u16string tip(buf.data());
    EXPECT_EQ(400u, tip.size());
    // Searching backwards from position 0 can match at the very start only, so this checks how the
    // tip begins.
    EXPECT_EQ(0u, tip.rfind(u"https://example.org/aaa", 0));
    EXPECT_EQ(u"aaa/end", tip.substr(tip.size() - 7));
    EXPECT_NE(std::u16string::npos, tip.find(u'\u2026'));
    RECT r{};
    GetWindowRect(m_tip, &r);
    EXPECT_LE(r.right - r.left, 600);
    EXPECT_LE(r.bottom - r.top, GetSystemMetrics(SM_CYSCREEN) / 2);
}

TEST_F(CanvasInputTest, CursorAndTipPerAction)
{
    const std::string link =
        "/Annots [<< /Type /Annot /Subtype /Link /Rect [60 400 400 450] /Border [0 0 0] "
        "/A << /S /URI /URI (https://example.org/tip) >> >>]";
    ShowDocument(2, DM_CONTINUOUS, 100, link);
    // The cursor is really moved before the handler is called, because OnSetCursor gets no
    // position as an argument. The result says whether the handler chose the cursor itself.
    auto cursorAt = [&](PointI pt) {
        POINT screen{pt.x, pt.y};
        ClientToScreen(m_canvas, &screen);
        SetCursorPos(screen.x, screen.y);
        Pump();
        return OnSetCursor(win, m_canvas);
    };
    auto tipText = [&]() {
        WCHAR buf[256]{};
        TOOLINFOW ti{};
        ti.cbSize = sizeof ti;
        ti.hwnd = m_canvas;
        ti.lpszText = buf;
        SendMessageW(m_tip, TTM_GETTEXTW, 256, reinterpret_cast<LPARAM>(&ti));
        return std::u16string(buf);
    };
    // Over the link: its address as the tip, the hand.
    EXPECT_TRUE(cursorAt(At(1, 100, 370)));
    EXPECT_EQ(LoadCursorW(nullptr, IDC_HAND), GetCursor());
    EXPECT_TRUE(win->infotipVisible);
    EXPECT_EQ(u"https://example.org/tip", tipText());
    // The pointer leaving the canvas (for the sidebar) takes the tip away.
    CanvasWndProc(m_canvas, WM_MOUSELEAVE, 0, 0);
    EXPECT_FALSE(win->infotipVisible);
    EXPECT_TRUE(cursorAt(At(1, 100, 370)));
    EXPECT_TRUE(win->infotipVisible);
    // Over text: the beam and no tip; over the page elsewhere: the arrow.
    EXPECT_TRUE(cursorAt(At(1, 80, 88)));
    EXPECT_EQ(LoadCursorW(nullptr, IDC_IBEAM), GetCursor());
    EXPECT_FALSE(win->infotipVisible);
    EXPECT_TRUE(cursorAt(At(1, 300, 600)));
    EXPECT_EQ(LoadCursorW(nullptr, IDC_ARROW), GetCursor());
    // By mouse action.
    const std::pair<int, LPCWSTR> actions[] = {{MA_SCROLLING, IDC_SIZEALL},
                                               {MA_SELECTING_TEXT, IDC_IBEAM}};
    for (const auto& [action, cursor] : actions) {
        win->mouseAction = action;
        // The pointer is over the link again, but the running action decides: its own cursor is
        // shown, not the hand, and the address does not appear as a tip.
        EXPECT_TRUE(cursorAt(At(1, 100, 370)));
        EXPECT_EQ(LoadCursorW(nullptr, cursor), GetCursor()) << action;
        EXPECT_FALSE(win->infotipVisible);
    }
    for (int action : {MA_DRAGGING_ELEMENT, MA_SELECTING}) {
        win->mouseAction = action;
        // During these actions the handler reports that it set no cursor, even over a link.
        EXPECT_FALSE(cursorAt(At(1, 100, 370))) << action;
    }
    // Placing by clicking: the seal cursor inside the view, the arrow outside it.
    static int sealCursors;
    sealCursors = 0;
    gCanvasInputHooks.setSignatureCursor = [](WindowInfo*) { sealCursors++; };
    win->mouseAction = MA_PLACING_SIGNATURE;
    win->signatureAreaMode = 3;
    EXPECT_TRUE(cursorAt(At(1, 100, 370)));
    EXPECT_EQ(1, sealCursors);
    // A negative position is outside the canvas, where a click could place nothing, so the seal
    // cursor is not used.
    EXPECT_TRUE(cursorAt(PointI{-5, -5}));
    EXPECT_EQ(LoadCursorW(nullptr, IDC_ARROW), GetCursor());
    win->mouseAction = MA_IDLE;
}

TEST_F(CanvasInputTest, CopyForbiddenDocumentCopiesThePicture)
{
    ASSERT_TRUE(WriteDocument(m_path, 1));
    const std::string locked = m_dir.Path() + "/locked.pdf";
    // qpdf makes a copy of the document whose permissions forbid taking text out.
    std::string cmd =
        "qpdf --encrypt '' owner 256 --extract=n -- '" + m_path + "' '" + locked + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    Show(PdfEngine::CreateFromFile(W(locked).c_str()), DM_CONTINUOUS, 100);
    ASSERT_FALSE(dm()->Engine()->AllowsCopyingText());
    // Show alone does not load the pages, unlike ShowDocument, so the page needed for the
    // selection is loaded here.
    dm()->Engine()->LoadPage(1);
    Drag(At(1, 60, 72), At(1, 300, 98), MK_CONTROL);
    ASSERT_NE(nullptr, win->selectionOnPage);
    CopySelection(win);
    NotificationWnd* note = win->notifications->GetForGroup(NG_RESPONSE_TO_ACTION);
    ASSERT_NE(nullptr, note);
    WCHAR text[128]{};
    GetWindowTextW(note->hwnd, text, 128);
    EXPECT_EQ(std::u16string(u"Copying text was denied (copying as image only)"), text);
    // No text may have reached the clipboard, while the picture is still there at the size of the
    // rectangle.
    EXPECT_EQ(u"", ClipboardText());
    SIZE size{};
    EXPECT_TRUE(ClipboardHasBitmap(&size));
    EXPECT_NEAR(240, size.cx, 2);
}

TEST_F(CanvasInputTest, EdgeScrollingThroughTheTimer)
{
    ShowDocument(3, DM_CONTINUOUS, 100);
    PointI from = At(1, 100, 300);
    OnLeftButtonDown(win, from.x, from.y, MK_LBUTTON | MK_CONTROL);
    ASSERT_EQ(MA_SELECTING, win->mouseAction);
    RECT rc{};
    GetClientRect(m_canvas, &rc);
    // Five pixels above the lower edge is close enough to make a running selection scroll.
    POINT near{200, rc.bottom - 5};
    ClientToScreen(m_canvas, &near);
    SetCursorPos(near.x, near.y);
    Pump();
    OnMouseMove(win, 200, rc.bottom - 5, MK_LBUTTON | MK_CONTROL);
    int y = Y();
    int originY = win->selectionRect.y;
    // The handler is called in place of a real timer, so exactly one step of 10 pixels happens and
    // the test does not depend on time.
    OnTimer(win, m_canvas, kSmoothScrollTimerId);
    EXPECT_EQ(10, Y() - y);
    // The selection's start stays on the same place of the document.
    EXPECT_EQ(-10, win->selectionRect.y - originY);
    // In the middle of the canvas the timer moves nothing.
    POINT middle{200, 200};
    ClientToScreen(m_canvas, &middle);
    SetCursorPos(middle.x, middle.y);
    y = Y();
    OnTimer(win, m_canvas, kSmoothScrollTimerId);
    EXPECT_EQ(y, Y());
    // Ends the drag that began at the top of the test, before other actions are set by hand.
    OnLeftButtonUp(win, 200, 200, MK_CONTROL);
    // Middle-button scrolling moves by its speeds; with no action the timer stops.
    win->mouseAction = MA_SCROLLING;
    win->xScrollSpeed = 0;
    win->yScrollSpeed = 7;
    y = Y();
    OnTimer(win, m_canvas, kSmoothScrollTimerId);
    EXPECT_EQ(7, Y() - y);
    win->mouseAction = MA_IDLE;
    OnTimer(win, m_canvas, kSmoothScrollTimerId);
    EXPECT_EQ(0, win->yScrollSpeed);
}

TEST_F(CanvasInputTest, TabGoesAroundTheFocusRing)
{
    ShowDocument(2, DM_CONTINUOUS, 100);
    win->hwndReBar = CreateWindowExW(0, u"Static", u"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10,
                                     m_frame, nullptr, nullptr, nullptr);
    win->pageBox = CreateWindowExW(0, u"Edit", u"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, m_frame,
                                   nullptr, nullptr, nullptr);
    win->findBox = CreateWindowExW(0, u"Edit", u"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, m_frame,
                                   nullptr, nullptr, nullptr);
    win->bookmarksTree = CreateWindowExW(0, u"Static", u"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10,
                                         m_frame, nullptr, nullptr, nullptr);
    win->signaturesTree = CreateWindowExW(0, u"Static", u"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10,
                                          m_frame, nullptr, nullptr, nullptr);
    win->sidebarBox = CreateWindowExW(0, u"Static", u"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10,
                                      m_frame, nullptr, nullptr, nullptr);
    win->sidebarMode = kSidebarBookmarks;
    SetFocus(m_frame);
    // The order forward from the frame. The signatures tree is left out because the sidebar shows
    // the bookmarks.
    const HWND forward[] = {win->pageBox, win->findBox, win->sidebarBox, win->bookmarksTree,
                            m_frame};
    for (HWND expected : forward) {
        FrameOnChar(win, VK_TAB);
        EXPECT_EQ(expected, GetFocus());
    }
    SetModifiers(false, true);
    const HWND backward[] = {win->bookmarksTree, win->sidebarBox, win->findBox, win->pageBox,
                             m_frame};
    for (HWND expected : backward) {
        FrameOnChar(win, VK_TAB);
        EXPECT_EQ(expected, GetFocus());
    }
    SetModifiers(false, false);
    // The signatures tree instead of the bookmarks; the canvas is outside the ring.
    win->sidebarMode = kSidebarSignatures;
    SetFocus(win->sidebarBox);
    FrameOnChar(win, VK_TAB);
    EXPECT_EQ(win->signaturesTree, GetFocus());
    // Tab from a window that is not in the ring goes to the frame, so the user gets back into the
    // ring from there.
    SetFocus(m_canvas);
    FrameOnChar(win, VK_TAB);
    EXPECT_EQ(m_frame, GetFocus());
    // Without a toolbar only the frame and the sidebar take part; "g" then asks for a page.
    ShowWindow(win->hwndReBar, SW_HIDE);
    win->sidebarMode = kSidebarHidden;
    FrameOnChar(win, VK_TAB);
    EXPECT_EQ(m_frame, GetFocus());
    // With the toolbar, "g" focuses the page box.
    ShowWindow(win->hwndReBar, SW_SHOW);
    FrameOnChar(win, 'g');
    EXPECT_EQ(win->pageBox, GetFocus());
}

TEST_F(CanvasInputTest, GoToPageDialogWithoutToolbar)
{
    ShowDocument(4, DM_CONTINUOUS, 100);
    // Queued before the key, because the dialog is modal and the call returns only after it is
    // closed. No toolbar exists in this test, so "g" cannot use the page box.
    QueueAutomationAnswer(IDD_DIALOG_GOTO_PAGE,
                          {TypeText(IDC_GOTO_PAGE_EDIT, u"3"), PressButton(IDOK)});
    FrameOnChar(win, 'g');
    EXPECT_EQ(3, Page());
    // A page beyond the document goes nowhere.
    QueueAutomationAnswer(IDD_DIALOG_GOTO_PAGE,
                          {TypeText(IDC_GOTO_PAGE_EDIT, u"9"), PressButton(IDOK)});
    FrameOnChar(win, 'g');
    EXPECT_EQ(3, Page());
}

TEST_F(CanvasInputTest, PageInfoNotification)
{
    ShowDocument(4, DM_CONTINUOUS, 100);
    dm()->GoToPage(2, 0);
    FrameOnChar(win, 'i');
    NotificationWnd* note = win->notifications->GetForGroup(NG_PAGE_INFO_HELPER);
    ASSERT_NE(nullptr, note);
    WCHAR text[64]{};
    GetWindowTextW(note->hwnd, text, 64);
    EXPECT_EQ(std::u16string(u"Page: 2 / 4"), text);
    // Escape takes it away first, the selection after that.
    SelectAll(win);
    FrameOnChar(win, VK_ESCAPE);
    EXPECT_EQ(nullptr, win->notifications->GetForGroup(NG_PAGE_INFO_HELPER));
    EXPECT_TRUE(win->showSelection);
    FrameOnChar(win, VK_ESCAPE);
    EXPECT_FALSE(win->showSelection);
}

TEST_F(CanvasInputTest, SinglePageFlip)
{
    ShowDocument(5, DM_FACING, ZOOM_FIT_PAGE);
    // Facing 1-2 becomes book view 1, 2-3: the next pair shown after the flip.
    FrameOnChar(win, 'b');
    EXPECT_EQ(DM_BOOK_VIEW, dm()->GetDisplayMode());
    // Page 2 opens the pair 2-3 in book view. Keeping page 1 in view would show a single page and
    // not move on.
    EXPECT_EQ(2, Page());
    // With Shift back to facing, one page back.
    SetModifiers(false, true);
    FrameOnChar(win, 'b');
    SetModifiers(false, false);
    EXPECT_EQ(DM_FACING, dm()->GetDisplayMode());
    EXPECT_EQ(1, Page());
    // Nothing in single-page view.
    ToggleContinuous(win);
    SwitchToDisplayMode(win, DM_SINGLE_PAGE);
    FrameOnChar(win, 'b');
    EXPECT_EQ(DM_SINGLE_PAGE, dm()->GetDisplayMode());
}

namespace {

GESTUREINFO Gesture(DWORD id, DWORD flags, int x, int y, ULONGLONG arg = 0)
{
    GESTUREINFO gi{};
    gi.cbSize = sizeof gi;
    gi.dwID = id;
    gi.dwFlags = flags;
    // The position is stored in 16-bit fields, hence the casts. The argument carries the finger
    // distance for a zoom and the coded angle for a rotation.
    gi.ptsLocation = POINTS{static_cast<SHORT>(x), static_cast<SHORT>(y)};
    gi.ullArguments = arg;
    return gi;
}

} // namespace

TEST_F(CanvasInputTest, Gestures)
{
    ShowDocument(4, DM_SINGLE_PAGE, 100);
    // No touch functions on this system: the message goes to the default procedure.
    EXPECT_EQ(0, OnGesture(win, WM_GESTURE, 0, 0));
    // Zoom: relative to the previous distance, not at the start.
    OnGestureInfo(win, Gesture(GID_ZOOM, GF_BEGIN, 100, 100, 100));
    EXPECT_FLOAT_EQ(100, dm()->GetZoomVirtual());
    OnGestureInfo(win, Gesture(GID_ZOOM, 0, 100, 100, 200));
    EXPECT_FLOAT_EQ(200, dm()->GetZoomVirtual());
    OnGestureInfo(win, Gesture(GID_ZOOM, GF_END, 100, 100, 100));
    EXPECT_FLOAT_EQ(100, dm()->GetZoomVirtual());
    // Pan: the document follows the finger.
    OnGestureInfo(win, Gesture(GID_PAN, GF_BEGIN, 300, 300));
    int y = Y();
    // The finger goes up from 300 to 260, so the view goes 40 pixels down.
    OnGestureInfo(win, Gesture(GID_PAN, 0, 300, 260));
    EXPECT_EQ(40, Y() - y);
    // A sideways swipe with inertia turns one page, however long the inertia lasts.
    OnGestureInfo(win, Gesture(GID_PAN, GF_INERTIA, 200, 260));
    EXPECT_EQ(2, Page());
    // Inertia keeps sending messages after the finger has left. Once a page has been turned, the
    // rest are ignored until a new gesture begins, or one swipe would run through several pages.
    OnGestureInfo(win, Gesture(GID_PAN, GF_INERTIA, 100, 260));
    EXPECT_EQ(2, Page());
    OnGestureInfo(win, Gesture(GID_PAN, GF_BEGIN, 100, 100));
    // After a fresh start, a movement to the right turns back to page 1.
    OnGestureInfo(win, Gesture(GID_PAN, GF_INERTIA, 200, 100));
    EXPECT_EQ(1, Page());
    // Rotation by the angle at the end: about +90, -90 and 180 degrees.
    auto argFor = [](double degrees) {
        const double pi = 3.14159265358979;
        double rad = -degrees * pi / 180;
        // The angle from -2 pi to 2 pi is spread over 0 to 65535, with the sign turned round
        // because gestures count anticlockwise. For 90 degrees: (-pi/2 + 2 pi) / (4 pi) = 0.375,
        // which gives 24575.
        return static_cast<ULONGLONG>((rad + 2 * pi) / (4 * pi) * 65535);
    };
    // The turns add up, each rounded to the nearest quarter: 0 + 90 = 90, then back to 0, then 170
    // counts as 180, and 30 counts as 0 and leaves 180.
    const std::pair<double, int> turns[] = {{90, 90}, {-90, 0}, {170, 180}, {30, 180}};
    for (const auto& [degrees, rotation] : turns) {
        OnGestureInfo(win, Gesture(GID_ROTATE, GF_BEGIN, 0, 0, argFor(degrees)));
        OnGestureInfo(win, Gesture(GID_ROTATE, GF_END, 0, 0, argFor(degrees)));
        EXPECT_EQ(rotation, dm()->Rotation()) << degrees;
    }
    // Press and tap toggles the zoom; a two-finger tap does nothing.
    OnGestureInfo(win, Gesture(GID_PRESSANDTAP, GF_BEGIN, 0, 0));
    EXPECT_EQ(ZOOM_FIT_PAGE, dm()->GetZoomVirtual());
    OnGestureInfo(win, Gesture(GID_TWOFINGERTAP, GF_BEGIN, 0, 0));
    EXPECT_EQ(ZOOM_FIT_PAGE, dm()->GetZoomVirtual());
}

TEST_F(CanvasInputTest, MenuBarStripKeys)
{
    ShowDocument(1, DM_CONTINUOUS, 100);
    win->hwndMenuBar = CreateWindowExW(0, TOOLBARCLASSNAMEW, u"", WS_CHILD | WS_VISIBLE, 0, 0, 400,
                                       20, m_frame, nullptr, nullptr, nullptr);
    // A toolbar made with CreateWindowEx has to be told the size of the button structure before
    // buttons are added.
    SendMessageW(win->hwndMenuBar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    TBBUTTON buttons[6]{};
    for (int i = 0; i < 6; i++) {
        buttons[i].iBitmap = I_IMAGENONE;
        buttons[i].idCommand = CmdMenuBarFirst + i;
        buttons[i].fsState = TBSTATE_ENABLED;
        buttons[i].fsStyle = BTNS_BUTTON;
    }
    SendMessageW(win->hwndMenuBar, TB_ADDBUTTONSW, 6, reinterpret_cast<LPARAM>(buttons));
    auto hot = [&] {
        return static_cast<int>(SendMessageW(win->hwndMenuBar, TB_GETHOTITEM, 0, 0));
    };
    auto posted = [&] {
        std::vector<WPARAM> cmds;
        MSG msg;
        // Takes the commands posted to the frame out of the queue without dispatching them. Each
        // call therefore returns only what has been posted since the last one.
        while (PeekMessageW(&msg, m_frame, WM_COMMAND, WM_COMMAND, PM_REMOVE))
            cmds.push_back(msg.wParam);
        return cmds;
    };
    ASSERT_EQ(-1, hot());
    // The pseudo key of the menu key makes the first item hot; Left goes round to the last.
    EXPECT_TRUE(FrameOnKeydownMessage(win, kMenuBarKey, 0));
    EXPECT_EQ(0, hot());
    // Left from the first item, index 0, wraps to the last, index 5, and Right wraps back to 0.
    EXPECT_TRUE(FrameOnKeydownMessage(win, VK_LEFT, 0));
    EXPECT_EQ(5, hot());
    EXPECT_TRUE(FrameOnKeydownMessage(win, VK_RIGHT, 0));
    EXPECT_EQ(0, hot());
    EXPECT_TRUE(FrameOnKeydownMessage(win, VK_DOWN, 0));
    // Down posts the command of the hot item. Item 0 gives 390, so the letter for Zoom further
    // down gives 393, the item at index 3.
    EXPECT_EQ((std::vector<WPARAM>{390}), posted());
    // A letter while an item is hot opens its menu (Zoom) and clears the hot item.
    FrameOnCharMessage(win, 'Z', 0);
    EXPECT_EQ(-1, hot());
    EXPECT_EQ((std::vector<WPARAM>{393}), posted());
    EXPECT_TRUE(FrameOnSysChar(win, 'h'));
    // No menu has this letter, so the key is not handled. The check after it finds a single
    // command, which shows that nothing was posted for it.
    EXPECT_FALSE(FrameOnSysChar(win, 'x'));
    EXPECT_EQ((std::vector<WPARAM>{395}), posted());
    // Without a hot item the keys are the document's.
    int y = Y();
    EXPECT_TRUE(FrameOnKeydownMessage(win, VK_DOWN, 0));
    EXPECT_EQ(16, Y() - y);
}

TEST_F(CanvasInputTest, LinkToAPageAndLabelledPages)
{
    std::vector<TextPage> list(4);
    for (TextPage& p : list)
        p.content = Lines({"labelled"});
    // Page 3 is object 5; the link sits where page 1 has no text.
    list[0].extra = "/Annots [<< /Type /Annot /Subtype /Link /Rect [60 400 400 450] "
                    "/Border [0 0 0] /A << /S /GoTo /D [5 0 R /XYZ 0 792 null] >> >>]";
    PdfWriter w = TextPages(list);
    // Object 1 is replaced by a catalog that still points to the page tree and adds labels in
    // small roman numerals from the first page on. Page 3 is therefore labelled iii.
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R /PageLabels << /Nums [0 << /S /r >>] >> >>");
    ASSERT_TRUE(w.Write(m_path));
    Show(PdfEngine::CreateFromFile(W(m_path).c_str()), DM_CONTINUOUS, 100);
    dm()->Engine()->LoadPage(1);
    PointI on = At(1, 100, 370);
    // A press and release on the same point is a click, which follows the link to its target page.
    Drag(on, on);
    EXPECT_EQ(3, Page());
    // A page link selects nothing; the way back is in the history.
    EXPECT_EQ(nullptr, win->selectionOnPage);
    FrameOnChar(win, VK_BACK);
    EXPECT_EQ(1, Page());
    dm()->GoToPage(3, 0);
    FrameOnChar(win, 'i');
    NotificationWnd* note = win->notifications->GetForGroup(NG_PAGE_INFO_HELPER);
    ASSERT_NE(nullptr, note);
    WCHAR text[64]{};
    GetWindowTextW(note->hwnd, text, 64);
    // When a page has a label of its own, the label comes first and the plain number and the total
    // follow in brackets.
    EXPECT_EQ(std::u16string(u"Page: iii (3 / 4)"), text);
}
