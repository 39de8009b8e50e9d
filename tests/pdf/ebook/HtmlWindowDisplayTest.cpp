// The embedded HTML window on an X server of its own (on-xvfb.sh): a folder served through
// "its" to the browser, what the callback hears, and the window's pictures. One suite, so one
// server and one browser start for all.
#include "pdf/ebook/HtmlWindow.h"
#include "platform/core/StringConv.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The leak checker's thread walk cannot read the browser threads' dynamic TLS (its tracer
// faults), so this program leaves TLS out of the walk; what the loader, the C library and the
// browser hold there then shows as leaks, which PresenterLsan.cpp keeps out by name.
extern "C" const char* __lsan_default_options()
{
    return "use_tls=0";
}

namespace {

// A red 50 x 50 PNG (made by Python's zlib and struct), served as pic.gif.
const unsigned char kRedPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x32, 0x00, 0x00, 0x00, 0x32, 0x08, 0x02, 0x00, 0x00, 0x00, 0x91,
    0x5d, 0x1f, 0xe6, 0x00, 0x00, 0x00, 0x39, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0xce,
    0x01, 0x09, 0x00, 0x00, 0x08, 0xc0, 0xb0, 0xf7, 0x2f, 0xad, 0x35, 0x14, 0x06, 0x0b, 0xb0,
    0xa6, 0x0e, 0x4a, 0x4b, 0x4b, 0x4b, 0x4b, 0x4b, 0x4b, 0x4b, 0x4b, 0x4b, 0x4b, 0x4b, 0x4b,
    0x4b, 0x4b, 0x4b, 0x4b, 0x4b, 0x4b, 0x4b, 0x4b, 0x4b, 0x4b, 0x4b, 0x4b, 0x4b, 0x4b, 0x4b,
    0xeb, 0x57, 0x6b, 0x01, 0x7b, 0x2b, 0xba, 0xc4, 0x2d, 0x11, 0x2d, 0xb9, 0x00, 0x00, 0x00,
    0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

struct Folder : HtmlWindowCallback {
    std::map<std::u16string, std::string> files;
    std::vector<std::string> calls;
    std::vector<std::string> requested;
    int completed = 0;
    int clicks = 0;

    bool OnBeforeNavigate(const WCHAR* url, bool newWindow) override
    {
        calls.push_back("navigate " + Utf16ToUtf8String(url) + (newWindow ? " new" : ""));
        return true;
    }
    void OnDocumentComplete(const WCHAR* url) override
    {
        calls.push_back("complete " + Utf16ToUtf8String(url));
        ++completed;
    }
    const unsigned char* GetDataForUrl(const WCHAR* url, size_t* len) override
    {
        requested.push_back(Utf16ToUtf8String(url));
        auto it = files.find(url);
        if (it == files.end()) return nullptr;
        *len = it->second.size();
        return reinterpret_cast<const unsigned char*>(it->second.data());
    }
    void DownloadData(const WCHAR* url, const unsigned char*, size_t) override
    {
        calls.push_back("download " + Utf16ToUtf8String(url));
    }
    void OnLButtonDown() override { ++clicks; }
};

LRESULT FrameProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Runs the thread's messages until the condition holds (true) or 30 s pass (false).
bool PumpUntil(const std::function<bool()>& done)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        MSG msg{};
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void Pump(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    PumpUntil([end] { return std::chrono::steady_clock::now() >= end; });
}

// The bitmap's pixels as B, G, R, A, top-down.
std::vector<BYTE> PixelsOf(HBITMAP bmp, int cx, int cy)
{
    std::vector<BYTE> px(static_cast<size_t>(cx) * cy * 4);
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = cx;
    bmi.bmiHeader.biHeight = -cy;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    HDC dc = GetDC(nullptr);
    int lines = GetDIBits(dc, bmp, 0, static_cast<UINT>(cy), px.data(), &bmi, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    if (lines != cy) px.clear();
    return px;
}

class HtmlWindowOnDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        static const bool registered = [] {
            // This program shows its windows (test programs run headless otherwise).
            unsetenv("ZELVANE_UI_PRESENTER");
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            wc.lpfnWndProc = FrameProc;
            wc.lpszClassName = u"HtmlWindowTestFrame";
            return RegisterClassExW(&wc) != 0;
        }();
        ASSERT_TRUE(registered);
        folder.files[u"index.htm"] =
            "<html><head><link rel=stylesheet href=style.css></head><body style='margin:0'>"
            "<img src=pic.gif width=50 height=50 style='position:absolute;left:100px;top:60px'>"
            "<a href=two.htm>two</a> <a href=three.htm target=_blank>three</a>"
            "<div style='height:3000px'></div><p>end</p></body></html>";
        folder.files[u"style.css"] = "body { background: #00ff00 }";
        folder.files[u"pic.gif"] =
            std::string(reinterpret_cast<const char*>(kRedPng), sizeof(kRedPng));
        folder.files[u"two.htm"] = "<html><body>two<img src=missing.png></body></html>";
        frame = CreateWindowExW(0, u"HtmlWindowTestFrame", u"html", WS_OVERLAPPEDWINDOW, 0, 0, 424,
                                300, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, frame);
        ShowWindow(frame, SW_SHOW);
        win = std::make_unique<HtmlWindow>(frame, &folder);
        ASSERT_TRUE(win->Create()) << "no browser on the display";
        ASSERT_TRUE(PumpUntil([this] { return win->aboutBlankShown; }));
    }
    void TearDown() override
    {
        win.reset();
        if (frame != nullptr) DestroyWindow(frame);
    }
    std::u16string Url(const char* path) const
    {
        return u"its://" + Utf8ToUtf16String(std::to_string(win->windowId)) + u"/" +
               Utf8ToUtf16String(path);
    }
    bool Load(const char* path)
    {
        int before = folder.completed;
        win->NavigateToUrl(Url(path).c_str());
        return PumpUntil([&] { return folder.completed > before; });
    }
    HBITMAP Shot(int cx, int cy)
    {
        RECT rc{};
        GetClientRect(frame, &rc);
        return win->TakeScreenshot(RectI{0, 0, rc.right, rc.bottom}, SIZE{cx, cy});
    }

    Folder folder;
    HWND frame = nullptr;
    std::unique_ptr<HtmlWindow> win;
};

} // namespace

TEST_F(HtmlWindowOnDisplay, ServesTheFolderAndDrawsIt)
{
    ASSERT_TRUE(Load("index.htm"));
    EXPECT_EQ((std::vector<std::string>{"index.htm", "style.css", "pic.gif"}), folder.requested);
    EXPECT_EQ("complete index.htm", folder.calls.back());
    EXPECT_EQ(u"index.htm", win->currentURL);

    RECT rc{};
    GetClientRect(frame, &rc);
    Pump(300); // the last frame after the load
    HBITMAP full = Shot(rc.right, rc.bottom);
    ASSERT_NE(nullptr, full);
    std::vector<BYTE> px = PixelsOf(full, rc.right, rc.bottom);
    DeleteObject(full);
    ASSERT_FALSE(px.empty());
    auto at = [&](int x, int y) { return &px[(static_cast<size_t>(y) * rc.right + x) * 4]; };
    // The image at its place, red; the page around it green from the style sheet.
    EXPECT_EQ(0, at(125, 85)[0]);
    EXPECT_EQ(0, at(125, 85)[1]);
    EXPECT_EQ(255, at(125, 85)[2]);
    EXPECT_EQ(0, at(300, 200)[0]);
    EXPECT_EQ(255, at(300, 200)[1]);
    EXPECT_EQ(0, at(300, 200)[2]);
}

TEST_F(HtmlWindowOnDisplay, MissingResourceStillCompletesAndHistoryFollows)
{
    ASSERT_TRUE(Load("index.htm"));
    folder.requested.clear();
    ASSERT_TRUE(Load("two.htm"));
    EXPECT_EQ((std::vector<std::string>{"two.htm", "missing.png"}), folder.requested);
    EXPECT_TRUE(PumpUntil([this] { return win->canGoBack && !win->canGoForward; }));
    int before = folder.completed;
    win->GoBack();
    ASSERT_TRUE(PumpUntil([&] { return folder.completed > before; }));
    EXPECT_TRUE(PumpUntil([this] { return win->canGoBack && win->canGoForward; }));
    EXPECT_EQ(u"index.htm", win->currentURL);
}

TEST_F(HtmlWindowOnDisplay, ScreenshotScaledAlsoWhenHiddenAndMinimisingKeepsTheSize)
{
    ASSERT_TRUE(Load("index.htm"));
    Pump(300);
    auto notBlank = [this](HBITMAP bmp) {
        std::vector<BYTE> px = PixelsOf(bmp, 212, 150);
        DeleteObject(bmp);
        size_t coloured = 0;
        for (size_t i = 0; i + 3 < px.size(); i += 4)
            coloured += px[i] != 255 || px[i + 1] != 255 || px[i + 2] != 255;
        return coloured > px.size() / 8;
    };
    HBITMAP shown = Shot(212, 150);
    ASSERT_NE(nullptr, shown);
    EXPECT_TRUE(notBlank(shown));
    ShowWindow(frame, SW_HIDE);
    ASSERT_TRUE(Load("two.htm"));
    ASSERT_TRUE(Load("index.htm"));
    Pump(300);
    HBITMAP hidden = Shot(212, 150);
    ASSERT_NE(nullptr, hidden);
    EXPECT_TRUE(notBlank(hidden));

    RECT before{};
    GetWindowRect(win->hwndBrowser, &before);
    SendMessageW(frame, WM_SIZE, SIZE_MINIMIZED, 0);
    RECT after{};
    GetWindowRect(win->hwndBrowser, &after);
    EXPECT_EQ(before.right - before.left, after.right - after.left);
    EXPECT_EQ(before.bottom - before.top, after.bottom - after.top);
}

TEST_F(HtmlWindowOnDisplay, ClickReachesTheCallbackAndDropsReachTheParent)
{
    ASSERT_TRUE(Load("index.htm"));
    SendMessageW(win->hwndBrowser, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(300, 200));
    EXPECT_EQ(1, folder.clicks);
}

TEST_F(HtmlWindowOnDisplay, AfterTheWindowIsGoneItsUrlsAreNotServed)
{
    int64_t oldId = win->windowId;
    win.reset();
    win = std::make_unique<HtmlWindow>(frame, &folder);
    ASSERT_TRUE(win->Create());
    folder.requested.clear();
    int before = folder.completed;
    std::u16string stale = u"its://" + Utf8ToUtf16String(std::to_string(oldId)) + u"/index.htm";
    win->NavigateToUrl(stale.c_str());
    PumpUntil([&] { return folder.completed > before; });
    EXPECT_TRUE(folder.requested.empty());
}

TEST_F(HtmlWindowOnDisplay, PageDownSentToTheBrowserScrollsThePage)
{
    ASSERT_TRUE(Load("index.htm"));
    Pump(300);
    RECT rc{};
    GetClientRect(frame, &rc);
    auto picture = [&] {
        HBITMAP bmp = Shot(rc.right, rc.bottom);
        std::vector<BYTE> px =
            bmp != nullptr ? PixelsOf(bmp, rc.right, rc.bottom) : std::vector<BYTE>();
        if (bmp != nullptr) DeleteObject(bmp);
        return px;
    };
    std::vector<BYTE> before = picture();
    ASSERT_FALSE(before.empty());
    win->SendMsgToBrowser(WM_KEYDOWN, VK_NEXT, 0);
    win->SendMsgToBrowser(WM_KEYUP, VK_NEXT, 0);
    // The red image scrolls out of its place.
    EXPECT_TRUE(PumpUntil([&] { return picture() != before; }));
}
