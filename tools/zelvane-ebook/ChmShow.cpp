// zelvane-ebook chm-show FILE [PAGE] [--once] [--shot OUT.png]: a CHM file shown by its engine in
// the embedded HTML window of a top-level window, every object served through "its" from the
// archive. Each page change, external link and download the engine reports is printed.
#include "pdf/base/StrUtil.h"
#include "pdf/ebook/EbookUtil.h"
#include "pdf/engine/ChmEngine.h"
#include "platform/core/StringConv.h"
#include "platform/ui/GdiPlus.h"

#include <iostream>
#include <memory>
#include <string>

// Shows one CHM file in a window and prints what its engine reports. ChmShowCommand opens the
// engine, checks the page number, builds a frame with a host child, and lets the engine put its
// browser into the host. Printer receives the engine's notifications; with --once the wanted page
// makes it take the optional picture and post the quit message that ends the loop. Its status then
// becomes the command's result, so a failed picture gives 1.
bool WritePng(Gdiplus::Bitmap& bmp, const std::string& file);
int ChmShowCommand(int argc, char** argv);

namespace {

constexpr WCHAR kFrameClass[] = u"ZelvaneEbookChmShow";
constexpr WCHAR kHostClass[] = u"ZelvaneEbookChmHost";

std::string Utf8(const WCHAR* s)
{
    return s != nullptr ? Utf16ToUtf8String(s) : std::string();
}

// Holds the engine without owning it; ChmShowCommand resets the engine while this object still
// exists.
class Printer : public ChmNavigationCallback {
public:
    Printer(ChmEngine* engine, int waitFor, bool once, std::string shot)
        : engine(engine), waitFor(waitFor), once(once), shot(std::move(shot))
    {
    }
    void PageChanged(int pageNo) override
    {
        std::cout << "page " << pageNo << std::endl;
        // With page 3 and --once, a report of page 1 is only printed and the loop goes on; page 3
        // continues to the picture and the quit. Without --once no picture is taken.
        if (pageNo != waitFor || !once) return;
        // The picture comes before the quit, while the engine and its window still exist. A
        // failure changes the status but still ends the command.
        if (!shot.empty() && !Shoot()) status = 1;
        PostQuitMessage(0);
    }
    bool LaunchBrowser(const WCHAR* url) override
    {
        // Nothing is launched: the URL is printed and true returned.
        std::cout << "browser " << Utf8(url) << std::endl;
        return true;
    }
    void SaveLinkData(const WCHAR* url, const unsigned char* /*data*/, size_t len) override
    {
        std::cout << "download " << Utf8(url) << " " << len << std::endl;
    }

    int status = 0;

private:
    // The window's picture at its size.
    bool Shoot()
    {
        RECT rc{};
        // A client rectangle starts at 0,0, so right and bottom are its width and height.
        GetClientRect(host, &rc);
        std::unique_ptr<RenderedBitmap> bmp(
            engine->TakeScreenshot(RectI{0, 0, rc.right, rc.bottom}, SizeI{rc.right, rc.bottom}));
        if (!bmp) {
            std::cerr << "zelvane-ebook: no picture of the page\n";
            return false;
        }
        std::unique_ptr<Gdiplus::Bitmap> picture(
            Gdiplus::Bitmap::FromHBITMAP(bmp->GetBitmap(), nullptr));
        if (!picture || !WritePng(*picture, shot)) {
            std::cerr << "zelvane-ebook: cannot write " << shot << "\n";
            return false;
        }
        std::cout << "shot " << shot << std::endl;
        return true;
    }

    ChmEngine* engine;
    int waitFor;
    bool once;
    std::string shot;

public:
    // Set after construction and needed by Shoot, so it must be filled in before the engine can
    // report a page.
    HWND host = nullptr;
};

// The frame keeps its own procedure: the HTML window subclasses the host child inside it.
LRESULT FrameProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_SIZE:
        // The host is the frame's child and must follow its size; lp carries the new client width
        // in its low word and the height in its high word.
        if (HWND host = GetWindow(hwnd, GW_CHILD))
            MoveWindow(host, 0, 0, LOWORD(lp), HIWORD(lp), TRUE);
        return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

// Registering a class name twice in one process fails, so this succeeds only once per run.
bool RegisterClasses()
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = FrameProc;
    wc.lpszClassName = kFrameClass;
    if (RegisterClassExW(&wc) == 0) return false;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = kHostClass;
    return RegisterClassExW(&wc) != 0;
}

} // namespace

int ChmShowCommand(int argc, char** argv)
{
    std::string file, shot;
    int page = 1;
    bool once = false;
    int positional = 0;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--once") {
            once = true;
        } else if (a == "--shot" && i + 1 < argc) {
            // The ++i consumes the file name, which would otherwise count as a positional
            // argument.
            shot = argv[++i];
        } else if (positional == 0) {
            file = a;
            positional++;
        } else if (positional == 1) {
            // Text that is no number gives 0, which the range check below refuses.
            page = std::atoi(a.c_str());
            positional++;
        } else {
            return 2;
        }
    }
    HeapPtr<WCHAR> path(str::ToWide(file.c_str(), CP_UTF8));
    std::unique_ptr<ChmEngine> engine(ChmEngine::CreateFromFile(path.get()));
    if (!engine) {
        std::cerr << "zelvane-ebook: " << file << " is no readable CHM file\n";
        return 1;
    }
    // Checked only after loading, since the upper limit comes from the book.
    if (page < 1 || page > engine->PageCount()) {
        std::cerr << "zelvane-ebook: no page " << page << " (1 to " << engine->PageCount() << ")\n";
        return 2;
    }
    if (!RegisterClasses()) return 1;
    HWND frame = CreateWindowExW(0, kFrameClass, u"zelvane-ebook chm-show", WS_OVERLAPPEDWINDOW, 0,
                                 0, 640, 480, nullptr, nullptr, nullptr, nullptr);
    RECT rc{};
    GetClientRect(frame, &rc);
    HWND host = frame != nullptr
                    ? CreateWindowExW(0, kHostClass, u"", WS_CHILD | WS_VISIBLE, 0, 0, rc.right,
                                      rc.bottom, frame, nullptr, nullptr, nullptr)
                    : nullptr;
    // Covers both windows: without a frame the host is null as well.
    if (host == nullptr) return 1;
    ShowWindow(frame, SW_SHOW);
    Printer printer(engine.get(), page, once, shot);
    printer.host = host;
    // Set before the browser exists and a page is displayed, so the first page change is not
    // missed.
    engine->SetNavigationCallback(&printer);
    if (!engine->CreateHtmlWindow(host)) {
        std::cerr << "zelvane-ebook: no browser (no display?)\n";
        DestroyWindow(frame);
        return 1;
    }
    engine->DisplayPage(page);
    MSG msg{};
    // GetMessageW gives 0 for the quit message and -1 on an error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // The browser before its window.
    engine.reset();
    // A frame closed by the user is already destroyed, while one ended by --once is not.
    if (IsWindow(frame)) DestroyWindow(frame);
    return printer.status;
}
