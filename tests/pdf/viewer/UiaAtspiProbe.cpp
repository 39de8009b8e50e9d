// A viewer window of its own for the accessibility test on a display: a frame with a canvas
// that answers WM_GETOBJECT with its UI Automation root, showing a four-page PDF made here
// (written to the folder given as the argument). It prints the PDF's path when the window is
// shown, then reads lines from its standard input: "units N" prints the words and lines the
// text range provider finds on page N (a line of JSON), "select P G P G" selects as a drag would,
// "close" closes the document (the window stays), "quit" closes the window and ends the program.
// "window" opens the PDF again in a window of its own, "unwindow" closes the last one opened;
// "dialog" opens a small dialog (a label, a password edit, a button), "undialog" closes it but
// for its edit, taken out of it and hidden, which "unkept" closes; "pin" and "seal" show the
// token PIN dialog and the seal signing dialog until they are cancelled, "message" a message box
// until it is answered. A
// listener inside the program hears every children-changed as the desktop's bridge does, and
// there reads the parent's children again and holds, then drops, counts on it.
// Given "hazard" for pages (and no desktop bridge, which holds counts of its own), the program
// instead opens a window, holds the only count on an accessible of its area, closes the window
// and drops that count while it hears the area's last child go: the area then ends while its
// children are being worked on. It prints what it saw and ends.
// A click on the canvas focuses it; Tab moves the focus between the canvas and an edit box; Down
// shows the next page.
#include "pdf/base/Notifications.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/engine/PageTextCache.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/RenderedBitmap.h"
#include "pdf/engine/TextSelection.h"
#include "pdf/signing/SigningDialogs.h"
#include "pdf/viewer/UiaProviders.h"
#include "platform/core/StringConv.h"
#include "sdk/access/ui/InputPinDlg.h"
#include "tests/pdf/engine/TextFixtures.h"

#include <algorithm>
#include <atk/atk.h>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr UINT kCloseDocument = WM_APP + 1;
constexpr UINT kPrintUnits = WM_APP + 2;
constexpr UINT kSelect = WM_APP + 3;
constexpr UINT kPrintCount = WM_APP + 4;
constexpr UINT kOpenWindow = WM_APP + 5;
constexpr UINT kCloseWindow = WM_APP + 6;
constexpr UINT kOpenDialog = WM_APP + 7;
constexpr UINT kCloseDialog = WM_APP + 8;
constexpr UINT kCloseKept = WM_APP + 9;
constexpr UINT kPinDialog = WM_APP + 10;
constexpr UINT kSealDialog = WM_APP + 11;
constexpr UINT kMessageBox = WM_APP + 12;
WindowInfo* g_win = nullptr;
std::string g_path;
std::map<HWND, WindowInfo*> g_canvases; // the extra windows' canvases
std::vector<HWND> g_windows;            // the extra windows, in the order opened
HWND g_dialog = nullptr;
HWND g_kept = nullptr; // a dialog's edit kept on its own after the dialog closed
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
    auto extra = g_canvases.find(hwnd);
    if (msg == WM_GETOBJECT)
        return uia::OnGetObject(extra != g_canvases.end() ? extra->second : g_win, hwnd, wp, lp);
    if (extra != g_canvases.end()) return DefWindowProcW(hwnd, msg, wp, lp);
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

std::u16string Wide(const std::string& s);

// A document window as a viewer opens one more: a frame and its canvas with the PDF's pages.
void OpenWindow()
{
    BaseEngine* engine = PdfEngine::CreateFromFile(Wide(g_path).c_str());
    if (engine == nullptr) return;
    HWND frame = CreateWindowExW(0, u"UiaProbeOther", u"Another", WS_OVERLAPPEDWINDOW, 80, 80, 400,
                                 300, nullptr, nullptr, nullptr, nullptr);
    RECT rc;
    GetClientRect(frame, &rc);
    HWND canvas = CreateWindowExW(0, u"UiaProbeCanvas", u"", WS_CHILD | WS_VISIBLE, 0, 0, rc.right,
                                  rc.bottom, frame, nullptr, nullptr, nullptr);
    auto* win = new WindowInfo(frame);
    win->hwndCanvas = canvas;
    win->dm = new DisplayModel(engine, kEngineTypePdf, win);
    win->dm->SetTextCache(new PageTextCache(engine));
    win->dm->SetInitialViewSettings(DM_CONTINUOUS, 1, SizeI{rc.right, rc.bottom}, 96);
    win->dm->Relayout(ZOOM_FIT_WIDTH, 0);
    win->dm->GoToPage(1, 0);
    g_canvases[canvas] = win;
    g_windows.push_back(frame);
    uia::OnDocumentLoaded(win);
    ShowWindow(frame, SW_SHOW);
}

void CloseWindow()
{
    if (g_windows.empty()) return;
    HWND frame = g_windows.back();
    g_windows.pop_back();
    for (auto it = g_canvases.begin(); it != g_canvases.end(); ++it) {
        if (GetParent(it->first) != frame) continue;
        WindowInfo* win = it->second;
        if (win->uiaProvider != nullptr) win->uiaProvider->OnDocumentUnload();
        delete win->dm;
        win->dm = nullptr;
        DestroyWindow(frame);
        g_canvases.erase(it);
        delete win;
        return;
    }
}

void OpenDialog()
{
    if (g_dialog != nullptr) return;
    g_dialog = CreateWindowExW(0, u"UiaProbeOther", u"Password", WS_POPUP | WS_CAPTION, 120, 120,
                               300, 120, nullptr, nullptr, nullptr, nullptr);
    CreateWindowExW(0, u"Static", u"&Password:", WS_CHILD | WS_VISIBLE, 10, 14, 80, 20, g_dialog,
                    nullptr, nullptr, nullptr);
    HWND edit = CreateWindowExW(0, u"Edit", u"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_PASSWORD,
                                96, 10, 180, 24, g_dialog, nullptr, nullptr, nullptr);
    CreateWindowExW(0, u"Button", u"OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 96, 50, 80, 26,
                    g_dialog, nullptr, nullptr, nullptr);
    ShowWindow(g_dialog, SW_SHOW);
    SetFocus(edit);
}

// A reader's bridge hears children-changed at once, on the presenter's thread: it reads the
// parent's children again (which may read the parent's roots anew), holds a count on the parent
// while children come and drops it when they go (which may be the last one).
gboolean HearChildrenChanged(GSignalInvocationHint* hint, guint n, const GValue* values, gpointer)
{
    // Lives on past main: the presenter's thread may still be heard while the program ends.
    static auto& held = *new std::vector<GObject*>;
    if (n < 1 || !G_VALUE_HOLDS_OBJECT(&values[0])) return TRUE;
    auto* parent = ATK_OBJECT(g_value_get_object(&values[0]));
    const bool removed = g_quark_to_string(hint->detail) != nullptr &&
                         std::string(g_quark_to_string(hint->detail)) == "remove";
    for (gint i = 0, count = atk_object_get_n_accessible_children(parent); i < count; ++i) {
        AtkObject* child = atk_object_ref_accessible_child(parent, i);
        if (child == nullptr) continue;
        atk_object_get_role(child);
        atk_object_get_n_accessible_children(child);
        g_object_unref(child);
    }
    if (!removed) {
        held.push_back(G_OBJECT(g_object_ref(parent)));
        return TRUE;
    }
    auto it = std::find(held.begin(), held.end(), G_OBJECT(parent));
    if (it != held.end()) {
        held.erase(it);
        g_object_unref(parent);
    }
    return TRUE;
}

// The hazard: an accessible of a window's area that only this program holds (a second one for
// the same window, standing where the bridge looks the window's area up), as a reader's bridge
// holds the one it read until it forgets the window.
struct Hazard {
    HWND frame = nullptr;
    AtkObject* area = nullptr; // counted while held
    bool held = false;
    gint children = 0;  // its children when it was read
    bool ended = false; // it was finalized
    int polls = 0;
};
Hazard g_hazard;

// The area of the window opened last: the one whose only child is its canvas's (the probe's
// own frame's area also has its edit).
AtkObject* FindWindowArea(AtkObject* acc, int depth)
{
    if (acc == nullptr || depth > 3) return nullptr;
    if (std::string(G_OBJECT_TYPE_NAME(acc)) == "ZelvaneAreaAccessible")
        return atk_object_get_n_accessible_children(acc) == 1 ? acc : nullptr;
    for (gint i = 0, n = atk_object_get_n_accessible_children(acc); i < n; ++i) {
        AtkObject* child = atk_object_ref_accessible_child(acc, i);
        AtkObject* found = FindWindowArea(child, depth + 1);
        if (child != nullptr) g_object_unref(child);
        if (found != nullptr) return found;
    }
    return nullptr;
}

// Hears the area's last child go and forgets the window: drops the only count on the area but
// the one its child holds (on its parent), which the bridge drops when it lets the child go.
gboolean HearHazard(GSignalInvocationHint* hint, guint n, const GValue* values, gpointer)
{
    if (n < 1 || !G_VALUE_HOLDS_OBJECT(&values[0]) || !g_hazard.held) return TRUE;
    auto* parent = ATK_OBJECT(g_value_get_object(&values[0]));
    const char* detail = g_quark_to_string(hint->detail);
    if (parent != g_hazard.area || detail == nullptr || std::string(detail) != "remove" ||
        atk_object_get_n_accessible_children(parent) != 0)
        return TRUE;
    g_hazard.held = false;
    g_object_unref(parent);
    return TRUE;
}

void HazardEnded(gpointer, GObject*)
{
    g_hazard.ended = true;
}

gboolean HazardReport()
{
    std::cout << "hazard: " << g_hazard.children << " child, area "
              << (g_hazard.ended ? "ended" : "kept") << std::endl;
    if (g_hazard.held) g_object_unref(g_hazard.area);
    g_hazard.held = false;
    PostMessageW(g_hazard.frame, WM_CLOSE, 0, 0);
    return G_SOURCE_REMOVE;
}

// On the presenter's thread, every tenth of a second until done: finds the window's area, makes
// and reads the second accessible for it, then closes the window.
gboolean HazardStep(gpointer)
{
    if (++g_hazard.polls > 150 || g_hazard.ended) return HazardReport();
    if (g_hazard.area != nullptr) return G_SOURCE_CONTINUE;
    AtkObject* shown = FindWindowArea(atk_get_root(), 0);
    if (shown == nullptr) return G_SOURCE_CONTINUE;
    GObject* widget = nullptr;
    g_object_get(shown, "widget", &widget, nullptr);
    if (widget == nullptr) return G_SOURCE_CONTINUE;
    g_hazard.area = ATK_OBJECT(g_object_new(G_OBJECT_TYPE(shown), nullptr));
    atk_object_initialize(g_hazard.area, widget);
    g_object_unref(widget);
    g_hazard.held = true;
    g_object_weak_ref(G_OBJECT(g_hazard.area), HazardEnded, nullptr);
    g_hazard.children = atk_object_get_n_accessible_children(g_hazard.area);
    if (g_hazard.children != 1) return HazardReport();
    PostMessageW(g_hazard.frame, kCloseWindow, 0, 0);
    return G_SOURCE_CONTINUE;
}

LRESULT OtherProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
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
    case kOpenWindow: OpenWindow(); return 0;
    case kCloseWindow: CloseWindow(); return 0;
    case kOpenDialog: OpenDialog(); return 0;
    case kCloseDialog:
        // The edit outlives its dialog for a moment (taken out of it first), as a control a
        // program keeps does: the dialog's window on the display goes before the last of the
        // elements read in it.
        if (g_dialog != nullptr) {
            g_kept = GetWindow(g_dialog, GW_CHILD);
            while (g_kept != nullptr && !(GetWindowLongW(g_kept, GWL_STYLE) & ES_PASSWORD))
                g_kept = GetWindow(g_kept, GW_HWNDNEXT);
            if (g_kept != nullptr) {
                ShowWindow(g_kept, SW_HIDE);
                SetParent(g_kept, nullptr);
            }
            DestroyWindow(g_dialog);
        }
        g_dialog = nullptr;
        return 0;
    // The token dialogs, as the signing and the access library show them (until cancelled).
    case kPinDialog: {
        InputPinDlg pin;
        pin.CreatInputPinDlg(hwnd);
        return 0;
    }
    case kSealDialog: {
        CertHandle* cert = nullptr;
        BYTE* image = nullptr;
        DWORD length = 0;
        char* pin = nullptr;
        Dialog_SignDocument_Seal(hwnd, 0, nullptr, nullptr, &cert, nullptr, &image, &length, &pin);
        return 0;
    }
    case kMessageBox:
        MessageBoxW(hwnd, u"Couldn't initialize printer", u"Printing problem", MB_OK);
        return 0;
    case kCloseKept:
        if (g_kept != nullptr) DestroyWindow(g_kept);
        g_kept = nullptr;
        return 0;
    case kCloseDocument:
        if (g_win != nullptr && g_win->dm != nullptr) {
            if (g_win->uiaProvider != nullptr) g_win->uiaProvider->OnDocumentUnload();
            delete g_win->dm;
            g_win->dm = nullptr;
        }
        return 0;
    case WM_CLOSE:
        while (!g_windows.empty())
            CloseWindow();
        if (g_dialog != nullptr) DestroyWindow(g_dialog);
        if (g_kept != nullptr) DestroyWindow(g_kept);
        g_dialog = g_kept = nullptr;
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
    g_path = path;
    std::vector<TextPage> pages = {
        {TextLines({"Hello, world! Sentences end here. Another one?", "Foo-bar 42 words."})},
        {TextLines({"Second page", "two lines"})},
        {""},
        {TextLines({"Last words"})},
    };
    const bool hazard = argc == 3 && std::string(argv[2]) == "hazard";
    // A long document: many pages of a few lines each.
    if (argc == 3 && !hazard) {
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
    wc.lpfnWndProc = OtherProc;
    wc.lpszClassName = u"UiaProbeOther";
    RegisterClassExW(&wc);
    g_type_class_unref(g_type_class_ref(ATK_TYPE_OBJECT));
    atk_add_global_event_listener(hazard ? HearHazard : HearChildrenChanged,
                                  "Atk:AtkObject:children-changed");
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

    if (hazard) {
        g_hazard.frame = frame;
        OpenWindow();
        g_timeout_add(100, HazardStep, nullptr);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        return g_hazard.ended ? 0 : 1;
    }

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
            if (line == "window") PostMessageW(frame, kOpenWindow, 0, 0);
            if (line == "unwindow") PostMessageW(frame, kCloseWindow, 0, 0);
            if (line == "dialog") PostMessageW(frame, kOpenDialog, 0, 0);
            if (line == "undialog") PostMessageW(frame, kCloseDialog, 0, 0);
            if (line == "unkept") PostMessageW(frame, kCloseKept, 0, 0);
            if (line == "pin") PostMessageW(frame, kPinDialog, 0, 0);
            if (line == "seal") PostMessageW(frame, kSealDialog, 0, 0);
            if (line == "message") PostMessageW(frame, kMessageBox, 0, 0);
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
