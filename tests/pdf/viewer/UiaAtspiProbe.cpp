// A viewer window of its own for the accessibility test on a display: a frame with a canvas
// that answers WM_GETOBJECT with its UI Automation root, showing a four-page PDF made here
// (written to the folder given as the argument). It prints the PDF's path when the window is
// shown, then reads lines from its standard input: "close" closes the document (the window
// stays), "quit" closes the window and ends the program.
#include "pdf/base/Notifications.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/engine/PageTextCache.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/viewer/UiaProviders.h"
#include "platform/core/StringConv.h"
#include "tests/pdf/engine/TextFixtures.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

constexpr UINT kCloseDocument = WM_APP + 1;
WindowInfo* g_win = nullptr;

LRESULT CanvasProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_GETOBJECT) return uia::OnGetObject(g_win, hwnd, wp, lp);
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        FillRect(hdc, &ps.rcPaint, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        EndPaint(hwnd, &ps);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT FrameProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case kCloseDocument:
        if (g_win != nullptr && g_win->dm != nullptr) {
            if (g_win->uiaProvider != nullptr) g_win->uiaProvider->OnDocumentUnload();
            delete g_win->dm;
            g_win->dm = nullptr;
        }
        return 0;
    case WM_CLOSE:
        delete g_win;
        g_win = nullptr;
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

std::u16string Wide(const std::string& s)
{
    WCHAR* w = str::ToWide(s.c_str(), CP_UTF8);
    std::u16string r = w != nullptr ? w : u"";
    std::free(w);
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    std::string path = std::string(argv[1]) + "/uia words.pdf";
    std::vector<TextPage> pages = {
        {TextLines({"Hello, world!", "Foo-bar 42."})},
        {TextLines({"Second page", "two lines"})},
        {""},
        {TextLines({"Last words"})},
    };
    if (!TextPages(pages).Write(path)) return 1;
    BaseEngine* engine = PdfEngine::CreateFromFile(Wide(path).c_str());
    if (engine == nullptr) return 1;

    RegisterNotificationWndClass(GetModuleHandleW(nullptr));
    uitask::Initialize();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = FrameProc;
    wc.lpszClassName = u"UiaProbeFrame";
    RegisterClassExW(&wc);
    wc.lpfnWndProc = CanvasProc;
    wc.lpszClassName = u"UiaProbeCanvas";
    RegisterClassExW(&wc);
    HWND frame = CreateWindowExW(0, u"UiaProbeFrame", u"UIA probe", WS_OVERLAPPEDWINDOW, 40, 40,
                                 640, 480, nullptr, nullptr, nullptr, nullptr);
    RECT rc;
    GetClientRect(frame, &rc);
    HWND canvas = CreateWindowExW(0, u"UiaProbeCanvas", u"", WS_CHILD | WS_VISIBLE, 0, 0, rc.right,
                                  rc.bottom, frame, nullptr, nullptr, nullptr);
    g_win = new WindowInfo(frame);
    g_win->hwndCanvas = canvas;
    g_win->dm = new DisplayModel(engine, kEngineTypePdf, g_win);
    g_win->dm->SetTextCache(new PageTextCache(engine));
    g_win->dm->SetInitialViewSettings(DM_CONTINUOUS, 1, SizeI{rc.right, rc.bottom}, 96);
    g_win->dm->Relayout(ZOOM_FIT_WIDTH, 0);
    g_win->dm->GoToPage(1, 0);
    uia::OnDocumentLoaded(g_win);
    ShowWindow(frame, SW_SHOW);
    UpdateWindow(frame);
    std::cout << path << std::endl;

    std::thread([frame] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "close") PostMessageW(frame, kCloseDocument, 0, 0);
            if (line == "quit") break;
        }
        PostMessageW(frame, WM_CLOSE, 0, 0);
    }).detach();

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
