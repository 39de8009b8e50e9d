// Pages and sites of the container harness (see Page.h).
#include "tools/zelvane-axhost/Page.h"

#include "platform/core/StringConv.h"
#include "platform/ui/Automation.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/WinGdi.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace axhost {

namespace {

// Builds the windows that controls are hosted in, describes them as JSON, photographs them and
// plays the container towards each control. MakePage returns the inner document window, which is
// the handle that SnapshotPage, DestroyPage and PageSite take; the outer page is found through
// GetParent. A PageSite answers the control's calls with fixed, simple results and notes most of
// them for TakeLog. SetActiveObject also publishes the active control in g_uiActive, which
// PumpMessages reads to offer it key messages, so sites and message loop share that pointer.
constexpr WCHAR kPageClass[] = u"ZelvaneAxhostPage";
constexpr WCHAR kDocumentClass[] = u"ZelvaneAxhostDocument";

// The page keeps its document filling its client area.
LRESULT PageProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_SIZE) {
        // The document is the one child MakePage gives the page. It may not exist yet when a size
        // message arrives during creation, hence the test.
        if (HWND document = GetWindow(hWnd, GW_CHILD))
            MoveWindow(document, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
        return 0;
    }
    return DefWindowProcW(hWnd, msg, wParam, lParam);
}

// A white document.
LRESULT DocumentProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_ERASEBKGND) {
        RECT rc{};
        GetClientRect(hWnd, &rc);
        FillRect(reinterpret_cast<HDC>(wParam), &rc,
                 reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        // Nonzero tells the system the background is done, so it is not erased again.
        return 1;
    }
    return DefWindowProcW(hWnd, msg, wParam, lParam);
}

bool RegisterClasses()
{
    // Runs once per process, on first use. A failure is remembered as well, so later calls return
    // false without trying again.
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = PageProc;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.lpszClassName = kPageClass;
        // Copied after the shared fields are set; only the procedure and the name differ.
        WNDCLASSEXW doc = wc;
        doc.lpfnWndProc = DocumentProc;
        doc.lpszClassName = kDocumentClass;
        return RegisterClassExW(&wc) != 0 && RegisterClassExW(&doc) != 0;
    }();
    return registered;
}

std::string ReadAll(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, with no error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

HWND MakePage(const std::string& name, int cx, int cy)
{
    if (!RegisterClasses()) return nullptr;
    RECT rc{0, 0, cx, cy};
    // Grows the client size to the whole window, moving left and top below zero. With 8-pixel
    // borders and a 30-pixel caption, 640 by 480 becomes (-8,-30)-(648,488), so the width is right
    // minus left, 656, and not right alone.
    AdjustWindowRectEx(&rc, WS_OVERLAPPEDWINDOW, FALSE, 0);
    HWND page = CreateWindowExW(0, kPageClass, Utf8ToUtf16String(name).c_str(),
                                WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 40, 40, rc.right - rc.left,
                                rc.bottom - rc.top, nullptr, nullptr, nullptr, nullptr);
    if (page == nullptr) return nullptr;
    RECT client{};
    // Asks for the client area the page really got, which need not be cx by cy.
    GetClientRect(page, &client);
    HWND document =
        CreateWindowExW(0, kDocumentClass, u"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0,
                        client.right, client.bottom, page, nullptr, nullptr, nullptr);
    // Without this the page would stay behind with no handle to it, as the caller receives just
    // null.
    if (document == nullptr) {
        DestroyWindow(page);
        return nullptr;
    }
    // The page is created hidden and shown once its document is in place.
    ShowWindow(page, SW_SHOW);
    UpdateWindow(page);
    return document;
}

void DestroyPage(HWND hDocument)
{
    if (HWND page = GetParent(hDocument)) DestroyWindow(page);
}

cJSON* WindowTree(HWND hwnd)
{
    // The caller owns the returned node and frees it with cJSON_Delete; in the recursion each
    // child passes to its parent's array, so freeing the root frees the tree.
    cJSON* node = cJSON_CreateObject();
    WCHAR text[256] = {};
    GetClassNameW(hwnd, text, 256);
    const std::string className = Utf16ToUtf8String(text);
    cJSON_AddStringToObject(node, "class", className.c_str());
    // The buffer still holds the class name, which would be reported as the text if GetWindowTextW
    // wrote nothing.
    text[0] = 0;
    GetWindowTextW(hwnd, text, 256);
    cJSON_AddStringToObject(node, "text", Utf16ToUtf8String(text).c_str());
    if (GetParent(hwnd) == nullptr)
        cJSON_AddStringToObject(node, "title", Utf16ToUtf8String(text).c_str());
    RECT rc{};
    GetWindowRect(hwnd, &rc);
    // Treats the rectangle as two points and maps both from screen to parent. With the parent's
    // client area at (48,70), a child at (58,90)-(158,120) becomes (10,20)-(110,50) and is
    // reported as [10,20,100,30].
    if (HWND parent = GetParent(hwnd))
        MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rc), 2);
    const int rect[4] = {static_cast<int>(rc.left), static_cast<int>(rc.top),
                         static_cast<int>(rc.right - rc.left),
                         static_cast<int>(rc.bottom - rc.top)};
    cJSON_AddItemToObject(node, "rect", cJSON_CreateIntArray(rect, 4));
    // IsWindowVisible takes the ancestors into account, so a child on a hidden page is reported as
    // not visible.
    cJSON_AddBoolToObject(node, "visible", IsWindowVisible(hwnd));
    // A toolbar's buttons are no windows of their own: their commands and whether they show.
    if (className == "ToolbarWindow32") {
        cJSON* buttons = cJSON_AddArrayToObject(node, "buttons");
        const LRESULT count = SendMessageW(hwnd, TB_BUTTONCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
            TBBUTTON button{};
            // Separators, and buttons that cannot be read, are left out, so positions in the array
            // need not match toolbar indexes; the command identifies a button.
            if (!SendMessageW(hwnd, TB_GETBUTTON, static_cast<WPARAM>(i),
                              reinterpret_cast<LPARAM>(&button)) ||
                (button.fsStyle & BTNS_SEP) != 0)
                continue;
            cJSON* entry = cJSON_CreateObject();
            cJSON_AddNumberToObject(entry, "command", button.idCommand);
            cJSON_AddBoolToObject(entry, "hidden", (button.fsState & TBSTATE_HIDDEN) != 0);
            cJSON_AddItemToArray(buttons, entry);
        }
    }
    cJSON* children = cJSON_AddArrayToObject(node, "children");
    // The z-order lists the top first; the tree lists the children as they were made.
    HWND child = GetWindow(hwnd, GW_CHILD);
    // For children made A, B, C the z-order is C, B, A; the walk starts at the last, A, and goes
    // backwards. A childless window starts with null and gets an empty array.
    for (HWND last = child != nullptr ? GetWindow(child, GW_HWNDLAST) : nullptr; last != nullptr;
         last = GetWindow(last, GW_HWNDPREV))
        cJSON_AddItemToArray(children, WindowTree(last));
    return node;
}

// The page's UI-active control, as its frame was last told (SetActiveObject); the site that
// told it holds the reference.
namespace {
// Holds no reference of its own. Forget has to clear it before releasing the object, or
// PumpMessages would call into a dead control. One pointer serves all sites, so the latest to set
// it wins.
IOleInPlaceActiveObject* g_uiActive = nullptr;
} // namespace

void PumpMessages(unsigned ms)
{
    // The deadline is tested after the queue has been emptied, so ms of 0 still handles what is
    // waiting, and a busy queue can run past the limit.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        MSG msg;
        bool any = false;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            any = true;
            // As a browser does, the active control sees each key first, for its accelerators.
            if (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST && g_uiActive != nullptr &&
                g_uiActive->TranslateAccelerator(&msg) == S_OK)
                continue;
            // Reached just when the control did not take the key. One it answered with S_OK is
            // used up: it gets no WM_CHAR and does not reach its window.
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Sleeps only after a pass that found nothing, so waiting does not keep the processor busy
        // and a run of messages is not delayed.
        if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < until);
}

bool SnapshotPage(HWND hDocument, const std::string& png, bool stable, std::string& error)
{
    // Lets pending paint and layout messages through before the first picture.
    PumpMessages(0);
    if (!RenderWindowToPng(hDocument, png.c_str())) {
        error = "the page cannot be rendered to " + png;
        return false;
    }
    if (!stable) return true;
    std::string last = ReadAll(png);
    // Each picture is compared with the one before it, not with the first. For pictures A, B, B
    // the first round sees a change and the second ends with success. Fifty rounds of 100 ms make
    // the five seconds.
    for (int round = 0; round < 50; ++round) {
        PumpMessages(100);
        if (!RenderWindowToPng(hDocument, png.c_str())) {
            error = "the page cannot be rendered to " + png;
            return false;
        }
        // The comparison is of the PNG files' bytes, so it relies on equal pictures being encoded
        // equally.
        std::string now = ReadAll(png);
        if (now == last) return true;
        last = std::move(now);
    }
    // The last picture taken stays on disk even though the call fails.
    error = "the page did not come to rest in five seconds";
    return false;
}

// --- The site ---------------------------------------------------------------------------------

PageSite::PageSite(HWND hDocument, RECT pos) : m_document(hDocument), m_pos(pos) {}

PageSite::~PageSite()
{
    Forget();
}

// Can be called while the site is still in use. If the control holds a reference to the site, the
// two keep each other alive, and the destructor cannot run until this reference is dropped.
void PageSite::Forget()
{
    // Clears the shared pointer only if it is this site's object; one published by another site
    // stays active.
    if (m_active != nullptr && m_active == g_uiActive) g_uiActive = nullptr;
    if (m_active != nullptr) m_active->Release();
    m_active = nullptr;
}

ULONG PageSite::Release()
{
    // The count starts at 0, so the creator must call AddRef before any Release. The result is
    // kept in a local because the object may be gone by the return.
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
}

cJSON* PageSite::TakeLog()
{
    // The caller owns the array. Emptying the log afterwards means a call is reported by one
    // TakeLog only.
    cJSON* out = cJSON_CreateArray();
    for (const std::string& call : m_log)
        cJSON_AddItemToArray(out, cJSON_CreateString(call.c_str()));
    m_log.clear();
    return out;
}

HRESULT PageSite::Log(const char* call, HRESULT hr)
{
    // Refused calls are noted too, and hr is passed through so that a method can record and answer
    // in one statement. Methods that return E_POINTER do so before logging.
    m_log.emplace_back(call);
    return hr;
}

HRESULT PageSite::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    // The casts matter, as each base has its own pointer within the object. IUnknown must give the
    // same pointer on every query, since COM compares it to tell objects apart.
    if (riid == IID_IUnknown || riid == IID_IOleClientSite)
        *ppv = static_cast<IOleClientSite*>(this);
    else if (riid == IID_IOleInPlaceSite || riid == IID_IOleWindow)
        *ppv = static_cast<IOleInPlaceSite*>(this);
    else if (riid == IID_IOleInPlaceFrame || riid == IID_IOleInPlaceUIWindow)
        *ppv = static_cast<IOleInPlaceFrame*>(this);
    else if (riid == IID_IOleControlSite)
        *ppv = static_cast<IOleControlSite*>(this);
    else if (riid == IID_IAdviseSink)
        *ppv = static_cast<IAdviseSink*>(this);
    else
        *ppv = nullptr;
    if (*ppv == nullptr) return E_NOINTERFACE;
    // All the interfaces share this one count.
    AddRef();
    return S_OK;
}

HRESULT PageSite::SaveObject()
{
    return Log("SaveObject", S_OK);
}
HRESULT PageSite::GetMoniker(DWORD, DWORD, IMoniker** ppmk)
{
    // An out pointer is set to null even on failure, so the control does not use a stale value.
    if (ppmk != nullptr) *ppmk = nullptr;
    return Log("GetMoniker", E_NOTIMPL);
}
HRESULT PageSite::GetContainer(IOleContainer** ppContainer)
{
    if (ppContainer != nullptr) *ppContainer = nullptr;
    return Log("GetContainer", E_NOINTERFACE);
}
HRESULT PageSite::ShowObject()
{
    return Log("ShowObject", S_OK);
}
HRESULT PageSite::OnShowWindow(BOOL fShow)
{
    return Log(fShow ? "OnShowWindow(TRUE)" : "OnShowWindow(FALSE)", S_OK);
}
HRESULT PageSite::RequestNewObjectLayout()
{
    return Log("RequestNewObjectLayout", E_NOTIMPL);
}
HRESULT PageSite::GetWindow(HWND* phwnd)
{
    if (phwnd == nullptr) return E_POINTER;
    *phwnd = m_document;
    // Serves both the site and the frame interface, so a control that asks the frame for its
    // window also gets the document; the top-level page is given as hwndFrame in GetWindowContext.
    return Log("GetWindow", S_OK);
}
HRESULT PageSite::CanInPlaceActivate()
{
    return Log("CanInPlaceActivate", S_OK);
}
HRESULT PageSite::OnInPlaceActivate()
{
    return Log("OnInPlaceActivate", S_OK);
}
HRESULT PageSite::OnUIActivate()
{
    return Log("OnUIActivate", S_OK);
}
HRESULT PageSite::GetWindowContext(IOleInPlaceFrame** ppFrame, IOleInPlaceUIWindow** ppDoc,
                                   LPRECT lprcPosRect, LPRECT lprcClipRect,
                                   OLEINPLACEFRAMEINFO* lpFrameInfo)
{
    if (ppFrame == nullptr || ppDoc == nullptr || lprcPosRect == nullptr || lprcClipRect == nullptr)
        return E_POINTER;
    *ppFrame = this;
    // The reference belongs to the control, which has to release the frame it was given.
    AddRef();
    *ppDoc = nullptr;
    *lprcPosRect = m_pos;
    // The clip rectangle is the whole document while the position is the control's own, so parts
    // reaching beyond the document are cut off.
    GetClientRect(m_document, lprcClipRect);
    if (lpFrameInfo != nullptr) {
        lpFrameInfo->fMDIApp = FALSE;
        lpFrameInfo->hwndFrame = GetParent(m_document);
        lpFrameInfo->haccel = nullptr;
        lpFrameInfo->cAccelEntries = 0;
    }
    return Log("GetWindowContext", S_OK);
}
HRESULT PageSite::Scroll(SIZE)
{
    return Log("Scroll", E_NOTIMPL);
}
HRESULT PageSite::OnUIDeactivate(BOOL)
{
    return Log("OnUIDeactivate", S_OK);
}
HRESULT PageSite::OnInPlaceDeactivate()
{
    return Log("OnInPlaceDeactivate", S_OK);
}
HRESULT PageSite::DiscardUndoState()
{
    return Log("DiscardUndoState", S_OK);
}
HRESULT PageSite::DeactivateAndUndo()
{
    return Log("DeactivateAndUndo", E_NOTIMPL);
}
HRESULT PageSite::OnPosRectChange(LPCRECT lprcPosRect)
{
    // Just notes the rectangle for the next GetWindowContext; nothing is moved and the control is
    // not called back.
    if (lprcPosRect != nullptr) m_pos = *lprcPosRect;
    return Log("OnPosRectChange", S_OK);
}
HRESULT PageSite::GetBorder(LPRECT)
{
    return Log("GetBorder", E_NOTIMPL);
}
HRESULT PageSite::RequestBorderSpace(LPCBORDERWIDTHS)
{
    return Log("RequestBorderSpace", E_NOTIMPL);
}
HRESULT PageSite::SetBorderSpace(LPCBORDERWIDTHS)
{
    return Log("SetBorderSpace", S_OK);
}
HRESULT PageSite::SetActiveObject(IOleInPlaceActiveObject* pActiveObject, LPCOLESTR)
{
    // The new reference is taken before the old one is dropped. If the same object is set again
    // with a count of 1, it goes to 2 and back to 1; the other order would reach 0 and destroy it.
    if (pActiveObject != nullptr) pActiveObject->AddRef();
    Forget();
    m_active = pActiveObject;
    // With null, whatever Forget left stays in place, so another site's active control goes on
    // receiving keys.
    if (pActiveObject != nullptr) g_uiActive = pActiveObject;
    return Log(pActiveObject != nullptr ? "SetActiveObject" : "SetActiveObject(null)", S_OK);
}
HRESULT PageSite::InsertMenus(HMENU, OLEMENUGROUPWIDTHS*)
{
    return Log("InsertMenus", E_NOTIMPL);
}
HRESULT PageSite::SetMenu(HMENU, HOLEMENU, HWND)
{
    return Log("SetMenu", S_OK);
}
HRESULT PageSite::RemoveMenus(HMENU)
{
    return Log("RemoveMenus", E_NOTIMPL);
}
HRESULT PageSite::SetStatusText(LPCOLESTR)
{
    return Log("SetStatusText", S_OK);
}
HRESULT PageSite::EnableModeless(BOOL)
{
    return Log("EnableModeless", S_OK);
}
HRESULT PageSite::TranslateAccelerator(LPMSG, WORD)
{
    // S_FALSE says the key was not used here. Neither overload is logged, so keystrokes leave no
    // entries.
    return S_FALSE;
}
HRESULT PageSite::OnControlInfoChanged()
{
    return Log("OnControlInfoChanged", S_OK);
}
HRESULT PageSite::LockInPlaceActive(BOOL)
{
    return Log("LockInPlaceActive", S_OK);
}
HRESULT PageSite::GetExtendedControl(IDispatch** ppDisp)
{
    if (ppDisp != nullptr) *ppDisp = nullptr;
    return Log("GetExtendedControl", E_NOTIMPL);
}
HRESULT PageSite::TransformCoords(POINTL*, POINTF*, DWORD)
{
    return Log("TransformCoords", E_NOTIMPL);
}
HRESULT PageSite::TranslateAccelerator(MSG*, DWORD)
{
    return S_FALSE;
}
HRESULT PageSite::OnFocus(BOOL fGotFocus)
{
    return Log(fGotFocus ? "OnFocus(TRUE)" : "OnFocus(FALSE)", S_OK);
}
HRESULT PageSite::ShowPropertyFrame()
{
    return Log("ShowPropertyFrame", E_NOTIMPL);
}
void PageSite::OnViewChange(DWORD, LONG)
{
    // Appends directly, as there is no result for Log to pass through.
    m_log.emplace_back("OnViewChange");
}

} // namespace axhost
