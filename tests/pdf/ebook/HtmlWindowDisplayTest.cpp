// The embedded HTML window on an X server of its own (on-xvfb.sh): a folder served through
// "its" to the browser, what the callback hears, and the window's pictures. One suite, so one
// server and one browser start for all.
#include "pdf/ebook/HtmlWindow.h"
#include "pdf/engine/ChmEngine.h"
#include "pdf/viewer/ChmThumbnail.h"
#include "platform/core/StringConv.h"
#include "platform/ui/ObjStream.h"
#include "platform/uia/UiaBridge.h"
#include "tests/pdf/ebook/EbookFixtures.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <glib.h>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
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

// What the frame's own procedure received of dropped files (the HTML window subclasses it).
std::vector<std::pair<WPARAM, LPARAM>> g_drops;

LRESULT FrameProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_DROPFILES) {
        g_drops.emplace_back(wp, lp);
        return 0;
    }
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
            "<a href=two.htm style='position:absolute;left:0;top:150px;width:80px;height:40px;"
            "display:block'>link</a><a href=three.htm target=_blank style='position:absolute;"
            "left:0;top:220px;width:80px;height:40px;display:block'>new</a>"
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

TEST_F(HtmlWindowOnDisplay, ClicksFollowLinksAndDropsReachTheParent)
{
    ASSERT_TRUE(Load("index.htm"));
    // A click on a link reaches the callback and the page: it follows the link.
    int before = folder.completed;
    SendMessageW(win->hwndBrowser, WM_MOUSEMOVE, 0, MAKELPARAM(40, 170));
    SendMessageW(win->hwndBrowser, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(40, 170));
    SendMessageW(win->hwndBrowser, WM_LBUTTONUP, 0, MAKELPARAM(40, 170));
    EXPECT_EQ(1, folder.clicks);
    ASSERT_TRUE(PumpUntil([&] { return folder.completed > before; }));
    EXPECT_EQ(u"two.htm", win->currentURL);
    EXPECT_NE(folder.calls.end(),
              std::find(folder.calls.begin(), folder.calls.end(), "navigate two.htm"));

    // A link to a new window is asked about as one, and cancelled: the page stays.
    ASSERT_TRUE(Load("index.htm"));
    folder.requested.clear();
    before = folder.completed;
    SendMessageW(win->hwndBrowser, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(40, 240));
    SendMessageW(win->hwndBrowser, WM_LBUTTONUP, 0, MAKELPARAM(40, 240));
    ASSERT_TRUE(PumpUntil([&] { return folder.calls.back() == "navigate three.htm new"; }));
    Pump(300);
    EXPECT_TRUE(folder.requested.empty());
    EXPECT_EQ(before, folder.completed);

    // Files dropped on the page reach the frame's own procedure.
    g_drops.clear();
    SendMessageW(win->hwndBrowser, WM_DROPFILES, 0x1234, 1);
    ASSERT_EQ(1u, g_drops.size());
    EXPECT_EQ(0x1234u, g_drops[0].first);
    EXPECT_EQ(1, g_drops[0].second);
}

// The clipboard's text, or empty.
std::u16string ClipboardText()
{
    std::u16string text;
    if (!OpenClipboard(nullptr)) return text;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* p = static_cast<const WCHAR*>(GlobalLock(h))) {
            text = p;
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return text;
}

TEST_F(HtmlWindowOnDisplay, ZoomFindCopyAndPrint)
{
    ASSERT_TRUE(Load("index.htm"));
    RECT rc{};
    GetClientRect(frame, &rc);
    auto redAt = [&](int x, int y) {
        HBITMAP bmp = Shot(rc.right, rc.bottom);
        if (bmp == nullptr) return false;
        std::vector<BYTE> px = PixelsOf(bmp, rc.right, rc.bottom);
        DeleteObject(bmp);
        const BYTE* p = &px[(static_cast<size_t>(y) * rc.right + x) * 4];
        return !px.empty() && p[0] == 0 && p[1] == 0 && p[2] == 255;
    };
    // At half size the image (100, 60 to 150, 110) lies at 50, 30 to 75, 55.
    win->ZoomTo(50);
    EXPECT_TRUE(PumpUntil([&] { return redAt(62, 42) && !redAt(125, 85); }));
    win->ZoomTo(100);
    EXPECT_TRUE(PumpUntil([&] { return redAt(125, 85); }));

    EXPECT_GE(win->FindInPage(u"END", false), 1);
    EXPECT_EQ(0, win->FindInPage(u"END", true));
    EXPECT_EQ(0, win->FindInPage(u"nowhere", false));

    win->SelectAll();
    win->Copy();
    EXPECT_TRUE(PumpUntil([] {
        std::u16string t = ClipboardText();
        return t.find(u"two") != std::u16string::npos && t.find(u"end") != std::u16string::npos;
    }));

    // Into a PDF file through the browser's printing: pdftotext reads the page's text back.
    std::filesystem::path pdf = std::filesystem::temp_directory_path() /
                                ("html-print-" + std::to_string(getpid()) + ".pdf");
    std::filesystem::remove(pdf);
    ASSERT_TRUE(win->Print(nullptr, Utf8ToUtf16String(pdf.string()).c_str()));
    ASSERT_TRUE(PumpUntil([&] { return std::filesystem::exists(pdf); }));
    std::string cmd = "pdftotext '" + pdf.string() + "' - 2>/dev/null";
    std::string text;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        pclose(f);
    }
    EXPECT_NE(std::string::npos, text.find("two")) << text;
    std::filesystem::remove(pdf);
    EXPECT_FALSE(win->Print(nullptr, nullptr));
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
    // The window's own page after it: once that is shown, the stale one had its answer.
    ASSERT_TRUE(Load("style.css"));
    EXPECT_EQ(std::vector<std::string>{"style.css"}, folder.requested);
    EXPECT_EQ(before + 1, folder.completed);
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

namespace {

// The window's side of a model of the help-file engine: every call as a line.
struct ModelCalls : DisplayModelCallback {
    std::vector<std::string> events;
    void PageChanged(int pageNo) override { events.push_back("page " + std::to_string(pageNo)); }
    bool LaunchBrowser(const WCHAR* url) override
    {
        events.push_back("browser " + Utf16ToUtf8String(url));
        return true;
    }
    void SaveLinkData(const WCHAR* url, const unsigned char*, size_t len) override
    {
        events.push_back("save " + Utf16ToUtf8String(url) + " " + std::to_string(len));
    }
    void Repaint() override {}
    void UpdateScrollBars(SizeI) override {}
    void RequestRendering(int) override {}
    void ReleaseRenderRequests(DisplayModel*) override {}
    bool Heard(const std::string& e) const
    {
        return std::find(events.begin(), events.end(), e) != events.end();
    }
};

bool IsColour(const BYTE* p, int r, int g, int b)
{
    return p[2] == r && p[1] == g && p[0] == b;
}

// show.chm (ebook_fixtures.py) in a model of its engine, in a frame of 424 x 300 on the display:
// page 1 red, 2 green with a blue image at 300, 200, 3 blue with a link to a file at 0, 150.
class ChmEngineOnDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = u"ChmEngineTestFrame";
        static const bool registered = [&] {
            unsetenv("ZELVANE_UI_PRESENTER");
            return RegisterClassExW(&wc) != 0;
        }();
        ASSERT_TRUE(registered);
        frame = CreateWindowExW(0, u"ChmEngineTestFrame", u"chm", WS_POPUP | WS_VISIBLE, 0, 0, 424,
                                300, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, frame);
        engine = ChmEngine::CreateFromFile(bookPath.c_str());
        ASSERT_NE(nullptr, engine);
        model = std::make_unique<DisplayModel>(engine, kEngineTypeChm, &calls);
        ASSERT_TRUE(engine->CreateHtmlWindow(frame)) << "no browser on the display";
    }
    void TearDown() override
    {
        model.reset(); // the engine and its browser with it
        gChmAskForPrinter = nullptr;
        if (frame != nullptr) DestroyWindow(frame);
    }
    // Shows the page through the model and waits for its document.
    bool Show(int pageNo)
    {
        calls.events.clear();
        model->GoToPage(pageNo, 0);
        return WaitFor("page " + std::to_string(pageNo));
    }
    bool WaitFor(const std::string& event)
    {
        return PumpUntil([&] { return calls.Heard(event); });
    }
    std::vector<BYTE> Picture()
    {
        std::unique_ptr<RenderedBitmap> bmp(
            engine->TakeScreenshot(RectI{0, 0, 424, 300}, SizeI{424, 300}));
        return bmp ? PixelsOf(bmp->GetBitmap(), 424, 300) : std::vector<BYTE>();
    }
    static const BYTE* At(const std::vector<BYTE>& px, int x, int y)
    {
        return &px[(static_cast<size_t>(y) * 424 + x) * 4];
    }

    std::u16string bookPath = Fixture("show.chm");
    ModelCalls calls;
    HWND frame = nullptr;
    ChmEngine* engine = nullptr; // owned by the model
    std::unique_ptr<DisplayModel> model;
};

} // namespace

TEST_F(ChmEngineOnDisplay, ShowsPagesFromTheArchive)
{
    ASSERT_TRUE(Show(2));
    EXPECT_EQ(2, model->CurrentPageNo());
    EXPECT_EQ(2, model->FirstVisiblePageNo());
    std::vector<BYTE> px;
    // The page's colour, its image from the archive, and its text in the style sheet's size.
    ASSERT_TRUE(PumpUntil([&] {
        px = Picture();
        return !px.empty() && IsColour(At(px, 200, 280), 0, 255, 0) &&
               IsColour(At(px, 320, 220), 0, 0, 255);
    }));
    int dark = 0;
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 300; x++)
            dark += At(px, x, y)[1] < 80;
    EXPECT_GT(dark, 200);

    // The model's zoom reaches the page: at half size the image lies at 150, 100.
    model->ZoomTo(50);
    EXPECT_TRUE(PumpUntil([&] {
        px = Picture();
        return !px.empty() && IsColour(At(px, 160, 110), 0, 0, 255) &&
               IsColour(At(px, 320, 220), 0, 255, 0);
    }));
}

TEST_F(ChmEngineOnDisplay, NavigatesAsFarAsTheHistoryReaches)
{
    ASSERT_TRUE(Show(1));
    ASSERT_TRUE(Show(2));
    ASSERT_TRUE(Show(3));
    ASSERT_TRUE(PumpUntil([&] { return engine->CanNavigate(-1) && !engine->CanNavigate(1); }));
    calls.events.clear();
    model->Navigate(-2);
    ASSERT_TRUE(WaitFor("page 1"));
    EXPECT_FALSE(calls.Heard("page 2"));
    EXPECT_EQ(1, model->CurrentPageNo());
    ASSERT_TRUE(PumpUntil([&] { return engine->CanNavigate(1); }));
    // Two steps forward remain: three asked go two.
    calls.events.clear();
    model->Navigate(3);
    ASSERT_TRUE(WaitFor("page 3"));
    EXPECT_TRUE(PumpUntil([&] { return !engine->CanNavigate(1); }));
    EXPECT_EQ(3, model->CurrentPageNo());

    // Previous and first page through the model.
    calls.events.clear();
    EXPECT_TRUE(model->GoToPrevPage(0));
    ASSERT_TRUE(WaitFor("page 2"));
    EXPECT_TRUE(model->GoToFirstPage());
    ASSERT_TRUE(WaitFor("page 1"));
    EXPECT_FALSE(model->GoToPrevPage(0));
}

TEST_F(ChmEngineOnDisplay, ExternalEntriesAndDownloads)
{
    // The contents' web entry goes to the launch-browser callback, the page stays.
    ASSERT_TRUE(Show(2));
    std::unique_ptr<DocTocItem> toc(engine->GetTocTree());
    ASSERT_TRUE(toc && toc->next && toc->next->next);
    DocTocItem* web = toc->next->next;
    EXPECT_EQ(0, web->pageNo);
    engine->GoToDestination(web->GetLink());
    EXPECT_TRUE(calls.Heard("browser http://example.org/"));
    EXPECT_EQ(2, engine->CurrentPageNo());

    // A click on page 3's link to a file the browser cannot show: its bytes are offered.
    ASSERT_TRUE(Show(3));
    engine->PassUIMsg(WM_MOUSEMOVE, 0, MAKELPARAM(50, 200));
    engine->PassUIMsg(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(50, 200));
    engine->PassUIMsg(WM_LBUTTONUP, 0, MAKELPARAM(50, 200));
    EXPECT_TRUE(WaitFor("save data.zip 14"));
    EXPECT_EQ(3, engine->CurrentPageNo());
}

// A loopback server that only counts the requests made to it.
class LoopbackServer {
public:
    LoopbackServer()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            listen(m_fd, 16) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
    }
    ~LoopbackServer()
    {
        if (m_fd >= 0) close(m_fd);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // The requests made so far: the connections that asked for something (each accepted,
    // read and closed). The browser may open a connection ahead of a navigation it was going
    // to ask about; one that sends nothing asked for nothing.
    int Requests()
    {
        for (int c; (c = accept(m_fd, nullptr, nullptr)) >= 0;) {
            timeval wait{0, 300000};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char buf[200];
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n > 0) {
                asked += std::string(buf, static_cast<size_t>(n)) + "\n";
                ++m_requests;
            }
            close(c);
        }
        return m_requests;
    }

    std::string asked;
    int port = 0;

private:
    int m_fd = -1;
    int m_requests = 0;
};

// offline.chm with the port of a loopback server in its page.
class ChmBookOffline : public ChmEngineOnDisplay {
protected:
    void SetUp() override
    {
        ASSERT_GT(server.port, 0);
        std::ifstream in(FixtureDir() / "offline.chm", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        char port[8];
        std::snprintf(port, sizeof port, "%05d", server.port);
        for (size_t at; (at = bytes.find("PORT0")) != std::string::npos;)
            bytes.replace(at, 5, port);
        book = std::filesystem::temp_directory_path() /
               ("offline-" + std::to_string(getpid()) + ".chm");
        std::ofstream(book, std::ios::binary) << bytes;
        HeapPtr<WCHAR> wide(str::ToWide(book.c_str(), CP_UTF8));
        bookPath = wide.get();
        ChmEngineOnDisplay::SetUp();
    }
    void TearDown() override
    {
        ChmEngineOnDisplay::TearDown();
        std::filesystem::remove(book);
    }

    LoopbackServer server;
    std::filesystem::path book;
};

// A book is offline: its page's refresh, scripts, style sheet, image and frame reach no server;
// the link the person clicks goes to the system's browser and the page stays.
TEST_F(ChmBookOffline, NothingReachesTheNetworkAndClickedLinksGoToTheBrowser)
{
    ASSERT_TRUE(Show(1));
    Pump(2500); // past the refresh's second
    EXPECT_EQ(0, server.Requests()) << server.asked;
    EXPECT_FALSE(
        calls.Heard("browser http://127.0.0.1:" + std::to_string(server.port) + "/refresh"));
    std::vector<BYTE> px = Picture();
    ASSERT_FALSE(px.empty());
    EXPECT_TRUE(IsColour(At(px, 200, 50), 0, 255, 0)) << "the book's page is no longer shown";

    engine->PassUIMsg(WM_MOUSEMOVE, 0, MAKELPARAM(200, 50));
    engine->PassUIMsg(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(200, 50));
    engine->PassUIMsg(WM_LBUTTONUP, 0, MAKELPARAM(200, 50));
    EXPECT_TRUE(WaitFor("browser http://127.0.0.1:" + std::to_string(server.port) + "/link"));
    Pump(500);
    EXPECT_EQ(0, server.Requests()) << server.asked;
    EXPECT_EQ(1, engine->CurrentPageNo());
}

TEST_F(ChmEngineOnDisplay, PrintAndFindAskFirst)
{
    ASSERT_TRUE(Show(2));
    // Without a print dialog nothing is printed; a cancelled one prints nothing either.
    engine->PrintCurrentPage(true);
    std::vector<HWND> owners;
    gChmAskForPrinter = [&](HWND owner, std::u16string*) {
        owners.push_back(owner);
        return false;
    };
    engine->PrintCurrentPage(true);
    EXPECT_EQ(std::vector<HWND>{frame}, owners);

    auto ask = gChmAskFindText;
    std::vector<std::u16string> asked;
    gChmAskFindText = [&](HWND owner, std::u16string* text, bool* matchCase) {
        EXPECT_EQ(frame, owner);
        asked.push_back(*text);
        *text = u"PAGE two";
        *matchCase = false;
        return true;
    };
    engine->FindInCurrentPage();
    engine->FindInCurrentPage(); // the dialog shows the last search
    gChmAskFindText = ask;
    EXPECT_EQ((std::vector<std::u16string>{u"", u"PAGE two"}), asked);
}

TEST(ChmThumbnail, PhotographsTheFirstPageFromAHiddenWindow)
{
    unsetenv("ZELVANE_UI_PRESENTER");
    uitask::Initialize();
    std::u16string path;
    SizeI size;
    std::vector<BYTE> px;
    gSetFileThumbnail = [&](const WCHAR* p, RenderedBitmap* bmp) {
        path = p;
        if (bmp != nullptr) {
            size = bmp->Size();
            px = PixelsOf(bmp->GetBitmap(), size.dx, size.dy);
        }
        delete bmp;
    };
    EXPECT_FALSE(CreateChmThumbnail(Fixture("book.epub").c_str()));
    ASSERT_TRUE(CreateChmThumbnail(Fixture("show.chm").c_str()));
    ASSERT_TRUE(PumpUntil([&] { return !path.empty(); }));
    EXPECT_EQ(Fixture("show.chm"), path);
    EXPECT_EQ(212, size.dx);
    EXPECT_EQ(150, size.dy);
    // Page 1 is red.
    ASSERT_FALSE(px.empty());
    size_t red = 0;
    for (size_t i = 0; i + 3 < px.size(); i += 4)
        red += px[i + 2] > 200 && px[i + 1] < 60 && px[i] < 60;
    EXPECT_GT(red, px.size() / 4 / 2);
    gSetFileThumbnail = nullptr;
    uitask::Destroy();
}

// A suite of its own, so a process of its own: the browser is loaded for the first time here.
// A screen reader's question waits on the window's thread, asked from the display's thread (as
// the bridge asks), while that window's thread opens the first help file, which loads the browser
// on the display's thread: the window's thread answers the question while it waits, so neither
// thread waits for the other until the bridge gives up.
TEST(FirstBrowserLoad, AScreenReadersQuestionInFlightIsAnswered)
{
    unsetenv("ZELVANE_UI_PRESENTER");
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"FirstBrowserLoadFrame";
    ASSERT_NE(0, RegisterClassExW(&wc));
    HWND frame = CreateWindowExW(0, wc.lpszClassName, u"chm", WS_POPUP | WS_VISIBLE, 0, 0, 424, 300,
                                 nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, frame);
    HWND edit = CreateWindowExW(0, u"EDIT", u"", WS_CHILD | WS_VISIBLE, 0, 0, 100, 20, frame,
                                nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, edit);
    // Its default element, handed out once the bridge listens: the question goes to it.
    ASSERT_NE(0, SendMessageW(edit, WM_GETOBJECT, 0, static_cast<LPARAM>(UiaRootObjectId)));
    std::unique_ptr<ChmEngine> engine(ChmEngine::CreateFromFile(Fixture("show.chm").c_str()));
    ASSERT_NE(nullptr, engine);

    struct Question {
        HWND edit;
        std::mutex lock;
        std::condition_variable changed;
        bool asked = false;
        bool ended = false;
        bool answered = false;
    };
    auto question = std::make_shared<Question>();
    question->edit = edit;
    // Held by the display's thread until answered; longer than any load, so only a thread that
    // never answers makes it run out.
    g_idle_add(
        [](gpointer data) -> gboolean {
            std::shared_ptr<Question> q = *static_cast<std::shared_ptr<Question>*>(data);
            delete static_cast<std::shared_ptr<Question>*>(data);
            {
                std::lock_guard<std::mutex> guard(q->lock);
                q->asked = true;
            }
            q->changed.notify_all();
            const bool answered = uia_internal::CallOnWindowThread(
                q->edit, [q] { SendMessageW(q->edit, WM_GETTEXTLENGTH, 0, 0); }, 60000);
            {
                std::lock_guard<std::mutex> guard(q->lock);
                q->answered = answered;
                q->ended = true;
            }
            q->changed.notify_all();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Question>(question));
    {
        std::unique_lock<std::mutex> lock(question->lock);
        ASSERT_TRUE(question->changed.wait_for(lock, std::chrono::seconds(30),
                                               [&] { return question->asked; }));
    }
    // Not answered before: this thread takes no message until the help file has opened.
    ASSERT_TRUE(engine->CreateHtmlWindow(frame)) << "no browser on the display";
    {
        std::unique_lock<std::mutex> lock(question->lock);
        ASSERT_TRUE(question->changed.wait_for(lock, std::chrono::seconds(90),
                                               [&] { return question->ended; }));
        EXPECT_TRUE(question->answered);
    }
    engine.reset();
    DestroyWindow(frame);
}
