// A viewer window of its own for the accessibility test on a display: a frame with a canvas
// that answers WM_GETOBJECT with its UI Automation root, showing a four-page PDF made here
// (written to the folder given as the argument). It prints the PDF's path when the window is
// shown, then reads lines from its standard input: "units N" prints the words and lines the
// text range provider finds on page N (a line of JSON), "select P G P G" selects as a drag would,
// "close" closes the document (the window stays), "quit" closes the window and ends the program.
// A click on the canvas focuses it; Tab moves the focus between the canvas and an edit box; Down
// shows the next page.
#include "pdf/base/Notifications.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/engine/PageTextCache.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/RenderedBitmap.h"
#include "pdf/engine/TextSelection.h"
#include "pdf/viewer/UiaProviders.h"
#include "platform/core/StringConv.h"
#include "tests/pdf/engine/TextFixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr UINT kCloseDocument = WM_APP + 1;
constexpr UINT kPrintUnits = WM_APP + 2;
constexpr UINT kSelect = WM_APP + 3;
constexpr UINT kPrintCount = WM_APP + 4;
WindowInfo* g_win = nullptr;
HWND g_edit = nullptr;
int g_select[4] = {};

// The units of a kind on a page as the provider expands an empty range at each of its places.
std::string UnitsJson(TarvixUIAutomationDocumentProvider* doc, int pageNo, TextUnit unit)
{
    int len = 0;
    doc->GetView()->TextCache()->GetData(pageNo, &len);
    std::string json = "[";
    int lastStart = -1;
    for (int g = 0; g <= len; ++g) {
        auto* r = new TarvixUIAutomationTextRange(doc, pageNo, g, pageNo, g);
        r->ExpandToEnclosingUnit(unit);
        if (r->EndGlyph() > r->StartGlyph() && r->StartGlyph() != lastStart) {
            lastStart = r->StartGlyph();
            if (json.size() > 1) json += ",";
            json +=
                "[" + std::to_string(r->StartGlyph()) + "," + std::to_string(r->EndGlyph()) + "]";
        }
        r->Release();
    }
    return json + "]";
}

LRESULT CanvasProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_GETOBJECT) return uia::OnGetObject(g_win, hwnd, wp, lp);
    if (msg == WM_LBUTTONDOWN) {
        SetFocus(hwnd);
        return 0;
    }
    // Down shows the next page, as reading on does.
    if (msg == WM_KEYDOWN && wp == VK_DOWN && g_win != nullptr && g_win->dm != nullptr) {
        DisplayModel* dm = g_win->dm;
        dm->GoToPage(std::min(dm->CurrentPageNo() + 1, dm->PageCount()), 0);
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    }
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        FillRect(hdc, &ps.rcPaint, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        // The pages in view, where the model places them: the test finds the text there.
        DisplayModel* dm = g_win != nullptr ? g_win->dm : nullptr;
        for (int p = 1; dm != nullptr && p <= dm->PageCount(); ++p) {
            PageInfo* info = dm->GetPageInfo(p);
            if (info == nullptr || !info->shown || info->visibleRatio <= 0) continue;
            std::unique_ptr<RenderedBitmap> bmp(
                dm->engine->RenderBitmap(p, dm->GetZoomReal(p), dm->Rotation()));
            if (bmp) bmp->StretchBlit(hdc, info->pageOnScreen, CreateCompatibleDC(hdc));
        }
        EndPaint(hwnd, &ps);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT FrameProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case kPrintUnits: {
        TarvixUIAutomationProvider* root =
            TarvixUIAutomationProvider::FromWindow(g_win->uiaProvider);
        if (root == nullptr || root->GetDocument() == nullptr) {
            std::cout << "{}" << std::endl;
            return 0;
        }
        int page = static_cast<int>(wp);
        std::cout << "{\"words\": " << UnitsJson(root->GetDocument(), page, TextUnit_Word)
                  << ", \"lines\": " << UnitsJson(root->GetDocument(), page, TextUnit_Line) << "}"
                  << std::endl;
        return 0;
    }
    case kPrintCount: {
        // The characters of the document's text: each page's and one between two pages.
        long count = -1;
        for (int p = 1; g_win->dm != nullptr && p <= g_win->dm->PageCount(); ++p) {
            int len = 0;
            g_win->dm->TextCache()->GetData(p, &len);
            count += len + 1;
        }
        std::cout << "{\"count\": " << count << "}" << std::endl;
        return 0;
    }
    case kSelect:
        if (g_win->dm != nullptr) {
            g_win->dm->textSelection->StartAt(g_select[0], g_select[1]);
            g_win->dm->textSelection->SelectUpTo(g_select[2], g_select[3]);
            uia::OnSelectionChanged(g_win);
        }
        return 0;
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
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <folder> [<pages>]\n", argv[0]);
        return 2;
    }
    std::string path = std::string(argv[1]) + "/uia words.pdf";
    std::vector<TextPage> pages = {
        {TextLines({"Hello, world! Sentences end here. Another one?", "Foo-bar 42 words."})},
        {TextLines({"Second page", "two lines"})},
        {""},
        {TextLines({"Last words"})},
    };
    // A long document: many pages of a few lines each.
    if (argc == 3) {
        pages.clear();
        for (int i = 1, n = std::atoi(argv[2]); i <= n; ++i)
            pages.push_back({TextLines({"Page " + std::to_string(i) + " reads like this.",
                                        "A second line of text on it."})});
    }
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
    HWND canvas = CreateWindowExW(0, u"UiaProbeCanvas", u"", WS_CHILD | WS_VISIBLE, 0, 24, rc.right,
                                  rc.bottom - 24, frame, nullptr, nullptr, nullptr);
    g_edit = CreateWindowExW(0, u"Edit", u"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 0, rc.right,
                             24, frame, nullptr, nullptr, nullptr);
    g_win = new WindowInfo(frame);
    g_win->hwndCanvas = canvas;
    g_win->dm = new DisplayModel(engine, kEngineTypePdf, g_win);
    g_win->dm->SetTextCache(new PageTextCache(engine));
    g_win->dm->SetInitialViewSettings(DM_CONTINUOUS, 1, SizeI{rc.right, rc.bottom - 24}, 96);
    g_win->dm->Relayout(ZOOM_FIT_WIDTH, 0);
    g_win->dm->GoToPage(1, 0);
    uia::OnDocumentLoaded(g_win);
    ShowWindow(frame, SW_SHOW);
    UpdateWindow(frame);
    std::cout << path << std::endl;

    std::thread([frame] {
        std::string line;
        while (std::getline(std::cin, line)) {
            int page = 0;
            if (std::sscanf(line.c_str(), "units %d", &page) == 1)
                PostMessageW(frame, kPrintUnits, static_cast<WPARAM>(page), 0);
            if (std::sscanf(line.c_str(), "select %d %d %d %d", &g_select[0], &g_select[1],
                            &g_select[2], &g_select[3]) == 4)
                PostMessageW(frame, kSelect, 0, 0);
            if (line == "count") PostMessageW(frame, kPrintCount, 0, 0);
            if (line == "close") PostMessageW(frame, kCloseDocument, 0, 0);
            if (line == "quit") break;
        }
        PostMessageW(frame, WM_CLOSE, 0, 0);
    }).detach();

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_KEYDOWN && msg.wParam == VK_TAB) {
            SetFocus(GetFocus() == canvas ? g_edit : canvas);
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
