// UI Automation's core: the builtin "uiautomationcore.dll". It keeps the provider each window
// handed out through UiaReturnRawElementProvider (counted, until the window withdraws it or is
// destroyed), runs the accessibility bridge's calls into the providers on their windows'
// threads, and passes the providers' events to the bridge. Without a bridge (headless) the
// functions keep their contract and publish nothing.
#include "platform/com/ComApi.h"
#include "platform/core/LastError.h"
#include "platform/loader/LibLoader.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/DefaultObject.h"
#include "platform/ui/PresenterAnswer.h"
#include "platform/uia/UiaBridge.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace uia_internal;

namespace {

// Sent to a window that handed out a provider: run the calls waiting for its thread. A value
// from the range of registered messages, which no window of the project registers or handles.
constexpr UINT kRunCallsMessage = 0xC1A0;
constexpr UINT_PTR kSubclassId = 0x55494121; // "UIA!"

struct PendingCall {
    std::function<void()> fn;
    bool done = false;
    bool dropped = false; // the window withdrew its provider first
};

struct Entry {
    IRawElementProviderSimple* provider = nullptr; // counted
    HWND top = nullptr;
    bool standard = false; // the layer's default element of a standard control
    // The default element of the menu bar of a top-level window that hands out an element of
    // its own (which then stands for its client area only); counted, made when first read.
    IRawElementProviderSimple* menuBar = nullptr;
    std::deque<std::shared_ptr<PendingCall>> pending;
};

struct Core {
    std::mutex lock;
    std::condition_variable callDone;
    std::map<HWND, Entry> entries;
    std::atomic<const BridgeSink*> sink{nullptr};
};
// Lives for the process: the presenter's thread may still ask while the process exits.
Core& TheCore()
{
    static auto* core = new Core;
    return *core;
}

LRESULT RunCallsSubclass(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR /*id*/,
                         DWORD_PTR /*refData*/);

// Whether the window handed out the layer's default element of a standard control.
bool IsStandard(HWND hwnd)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    auto it = core.entries.find(hwnd);
    return it != core.entries.end() && it->second.standard;
}

// Tells the bridge that the elements of a standard control may have changed; with structure,
// which items it has as well.
void TellElementsChanged(HWND hwnd, bool structure)
{
    const BridgeSink* sink = TheCore().sink.load();
    if (sink != nullptr && IsStandard(hwnd)) sink->elementsChanged(hwnd, structure);
}

// An edit that handed out its default element tells its changes and caret as they happen.
void EditText(HWND hwnd, size_t at, size_t removed, std::u16string_view inserted, size_t length)
{
    const BridgeSink* sink = TheCore().sink.load();
    if (sink != nullptr && IsStandard(hwnd))
        sink->editTextChanged(hwnd, at, removed, std::u16string(inserted), length);
}

void EditCaret(HWND hwnd, size_t anchor, size_t caret)
{
    const BridgeSink* sink = TheCore().sink.load();
    if (sink != nullptr && IsStandard(hwnd)) sink->editCaretMoved(hwnd, anchor, caret);
}

// Forgets the window's provider: its waiting calls are dropped, the bridge is told, and the
// provider released.
void Withdraw(HWND hwnd)
{
    Core& core = TheCore();
    IRawElementProviderSimple* provider = nullptr;
    IRawElementProviderSimple* menuBar = nullptr;
    HWND top = nullptr;
    std::deque<std::shared_ptr<PendingCall>> dropped;
    {
        std::lock_guard<std::mutex> guard(core.lock);
        auto it = core.entries.find(hwnd);
        if (it == core.entries.end()) return;
        provider = it->second.provider;
        menuBar = it->second.menuBar;
        top = it->second.top;
        dropped.swap(it->second.pending);
        for (const std::shared_ptr<PendingCall>& call : dropped)
            call->dropped = true;
        core.entries.erase(it);
    }
    core.callDone.notify_all();
    RemoveWindowSubclass(hwnd, RunCallsSubclass, kSubclassId);
    if (const BridgeSink* sink = core.sink.load()) sink->rootChanged(top, hwnd, nullptr);
    // The calls' functions hold what they touch; they go with the queue, on this thread.
    dropped.clear();
    provider->Release();
    if (menuBar != nullptr) menuBar->Release();
}

void RunPendingCalls(HWND hwnd)
{
    Core& core = TheCore();
    for (;;) {
        std::shared_ptr<PendingCall> call;
        {
            std::lock_guard<std::mutex> guard(core.lock);
            auto it = core.entries.find(hwnd);
            if (it == core.entries.end() || it->second.pending.empty()) return;
            call = it->second.pending.front();
            it->second.pending.pop_front();
        }
        call->fn();
        {
            std::lock_guard<std::mutex> guard(core.lock);
            call->done = true;
        }
        core.callDone.notify_all();
    }
}

// The calls waiting for the windows of a thread that waits for the presenter's thread, which may
// be the bridge's own thread waiting for them.
void RunIncomingCalls(DWORD threadId)
{
    Core& core = TheCore();
    std::vector<HWND> waiting;
    {
        std::lock_guard<std::mutex> guard(core.lock);
        for (const auto& [hwnd, entry] : core.entries)
            if (!entry.pending.empty()) waiting.push_back(hwnd);
    }
    for (HWND hwnd : waiting)
        if (GetWindowThreadProcessId(hwnd, nullptr) == threadId) RunPendingCalls(hwnd);
}

// What a message to a standard control may have changed of its elements: 0 nothing, 1 their
// state (checked, selected, expanded, enabled, shown, text), 2 which items there are as well.
// Only messages that set or that carry a person's input: the bridge's own questions must not
// come back as changes.
int ChangeOf(UINT msg)
{
    switch (msg) {
    case TVM_INSERTITEMW:
    case TVM_DELETEITEM:
    case LB_ADDSTRING:
    case LB_INSERTSTRING:
    case LB_DELETESTRING:
    case LB_RESETCONTENT:
    case TCM_INSERTITEMW:
    case TCM_DELETEITEM:
    case TCM_DELETEALLITEMS:
    case TB_ADDBUTTONSW:
    case TB_INSERTBUTTONW:
    case TB_DELETEBUTTON:
    case TB_HIDEBUTTON:
    case TB_SETSTATE:
    case WM_INITMENUPOPUP:
    case WM_EXITMENULOOP: return 2;
    case WM_SETTEXT:
    case WM_ENABLE:
    case WM_SHOWWINDOW:
    case WM_CHAR:
    case WM_KEYDOWN:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_PASTE:
    case WM_CUT:
    case WM_CLEAR:
    case WM_COMMAND:
    case EM_REPLACESEL:
    case BM_SETCHECK:
    case BM_CLICK:
    case LB_SETCURSEL:
    case CB_SETCURSEL:
    case TCM_SETCURSEL:
    case TCM_SETITEMW:
    case TVM_EXPAND:
    case TVM_SELECTITEM:
    case TVM_SETITEMW:
    case TB_CHECKBUTTON:
    case TB_ENABLEBUTTON:
    case TB_SETBUTTONINFOW: return 1;
    default: return 0;
    }
}

LRESULT RunCallsSubclass(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR /*id*/,
                         DWORD_PTR /*refData*/)
{
    if (msg == kRunCallsMessage) {
        RunPendingCalls(hwnd);
        return 0;
    }
    if (int change = ChangeOf(msg)) {
        LRESULT r = DefSubclassProc(hwnd, msg, wp, lp);
        TellElementsChanged(hwnd, change == 2);
        return r;
    }
    if (msg == WM_NCDESTROY) {
        LRESULT r = DefSubclassProc(hwnd, msg, wp, lp);
        Withdraw(hwnd);
        return r;
    }
    return DefSubclassProc(hwnd, msg, wp, lp);
}

// The provider standing for a window: its handle, its text as name, a pane.
class HostProvider final : public IRawElementProviderSimple {
public:
    explicit HostProvider(HWND hwnd) : m_hwnd(hwnd) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IRawElementProviderSimple) return E_NOINTERFACE;
        AddRef();
        *ppv = static_cast<IRawElementProviderSimple*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT get_ProviderOptions(ProviderOptions* pRetVal) override
    {
        if (pRetVal == nullptr) return E_POINTER;
        *pRetVal = ProviderOptions_ClientSideProvider;
        return S_OK;
    }
    HRESULT GetPatternProvider(PATTERNID /*patternId*/, IUnknown** pRetVal) override
    {
        if (pRetVal == nullptr) return E_POINTER;
        *pRetVal = nullptr;
        return S_OK;
    }
    HRESULT GetPropertyValue(PROPERTYID propertyId, VARIANT* pRetVal) override
    {
        if (pRetVal == nullptr) return E_POINTER;
        pRetVal->vt = VT_EMPTY;
        switch (propertyId) {
        case UIA_NativeWindowHandlePropertyId:
            pRetVal->vt = VT_I4;
            pRetVal->lVal = static_cast<LONG>(reinterpret_cast<UINT_PTR>(m_hwnd) & 0xFFFFFFFFu);
            break;
        case UIA_ControlTypePropertyId:
            pRetVal->vt = VT_I4;
            pRetVal->lVal = UIA_PaneControlTypeId;
            break;
        case UIA_NamePropertyId: {
            int n = GetWindowTextLengthW(m_hwnd);
            if (n <= 0) break;
            std::u16string text(static_cast<size_t>(n) + 1, u'\0');
            n = GetWindowTextW(m_hwnd, text.data(), n + 1);
            BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(n));
            if (b == nullptr) return E_OUTOFMEMORY;
            pRetVal->vt = VT_BSTR;
            pRetVal->bstrVal = b;
            break;
        }
        case UIA_IsControlElementPropertyId:
        case UIA_IsContentElementPropertyId:
            pRetVal->vt = VT_BOOL;
            pRetVal->boolVal = VARIANT_TRUE;
            break;
        default: break;
        }
        return S_OK;
    }
    HRESULT get_HostRawElementProvider(IRawElementProviderSimple** pRetVal) override
    {
        if (pRetVal == nullptr) return E_POINTER;
        *pRetVal = nullptr;
        return S_OK;
    }

private:
    ~HostProvider() = default;
    std::atomic<ULONG> m_refs{1};
    const HWND m_hwnd;
};

// The reserved value "not supported": one object for the process, never freed.
class NotSupportedValue final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = riid == IID_IUnknown ? this : nullptr;
        return *ppv != nullptr ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
};

struct Export {
    const char* name;
    FARPROC proc;
};

FARPROC UiaProcAddress(LPCSTR lpProcName)
{
    static const Export exports[] = {
        {"UiaReturnRawElementProvider", reinterpret_cast<FARPROC>(&UiaReturnRawElementProvider)},
        {"UiaHostProviderFromHwnd", reinterpret_cast<FARPROC>(&UiaHostProviderFromHwnd)},
        {"UiaRaiseAutomationEvent", reinterpret_cast<FARPROC>(&UiaRaiseAutomationEvent)},
        {"UiaRaiseStructureChangedEvent",
         reinterpret_cast<FARPROC>(&UiaRaiseStructureChangedEvent)},
        {"UiaGetReservedNotSupportedValue",
         reinterpret_cast<FARPROC>(&UiaGetReservedNotSupportedValue)},
    };
    for (const Export& e : exports)
        if (std::strcmp(e.name, lpProcName) == 0) return e.proc;
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

const BOOL g_bUiaRegistered = RegisterBuiltinLibrary(u"uiautomationcore.dll", UiaProcAddress);

// WM_GETOBJECT of a window that has no provider of its own: a standard control hands out its
// default element (once: later questions find it kept).
LRESULT DefaultObject(HWND hwnd, WPARAM wParam, LPARAM lParam)
{
    if (static_cast<LONG>(lParam) != UiaRootObjectId) return 0;
    {
        Core& core = TheCore();
        std::lock_guard<std::mutex> guard(core.lock);
        if (core.entries.count(hwnd) != 0) return reinterpret_cast<LRESULT>(hwnd);
    }
    IRawElementProviderSimple* element = NewDefaultProvider(hwnd);
    if (element == nullptr) return 0;
    LRESULT r = UiaReturnRawElementProvider(hwnd, wParam, lParam, element);
    element->Release();
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    auto it = core.entries.find(hwnd);
    if (it != core.entries.end() && it->second.provider == element) it->second.standard = true;
    return r;
}

} // namespace

LRESULT UiaReturnRawElementProvider(HWND hwnd, WPARAM /*wParam*/, LPARAM lParam,
                                    IRawElementProviderSimple* el)
{
    if (el == nullptr) {
        Withdraw(hwnd);
        return 0;
    }
    if (static_cast<LONG>(lParam) != UiaRootObjectId || !IsWindow(hwnd)) return 0;
    Core& core = TheCore();
    HWND top = GetAncestor(hwnd, GA_ROOT);
    IRawElementProviderSimple* old = nullptr;
    {
        std::lock_guard<std::mutex> guard(core.lock);
        Entry& e = core.entries[hwnd];
        if (e.provider == el) return reinterpret_cast<LRESULT>(hwnd);
        old = e.provider;
        el->AddRef();
        e.provider = el;
        e.top = top;
    }
    SetWindowSubclass(hwnd, RunCallsSubclass, kSubclassId, 0);
    // One that stands under its parent's element is read among that one's children.
    const BridgeSink* sink = StandsInParent(hwnd) ? nullptr : core.sink.load();
    if (sink != nullptr) {
        el->AddRef();
        sink->rootChanged(top, hwnd, el);
    }
    if (old != nullptr) old->Release();
    return reinterpret_cast<LRESULT>(hwnd);
}

HRESULT UiaHostProviderFromHwnd(HWND hwnd, IRawElementProviderSimple** ppProvider)
{
    if (ppProvider == nullptr) return E_INVALIDARG;
    *ppProvider = nullptr;
    if (!IsWindow(hwnd)) return E_INVALIDARG;
    *ppProvider = new (std::nothrow) HostProvider(hwnd);
    return *ppProvider != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT UiaRaiseAutomationEvent(IRawElementProviderSimple* pProvider, EVENTID id)
{
    if (pProvider == nullptr) return E_INVALIDARG;
    const BridgeSink* sink = TheCore().sink.load();
    IUnknown* identity = nullptr;
    if (sink == nullptr ||
        FAILED(pProvider->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))))
        return S_OK;
    identity->Release();
    sink->automationEvent(identity, id);
    return S_OK;
}

HRESULT UiaRaiseStructureChangedEvent(IRawElementProviderSimple* pProvider,
                                      StructureChangeType /*structureChangeType*/,
                                      int* /*pRuntimeId*/, int /*cRuntimeIdLen*/)
{
    if (pProvider == nullptr) return E_INVALIDARG;
    const BridgeSink* sink = TheCore().sink.load();
    if (sink == nullptr) return S_OK;
    IUnknown* identity = nullptr;
    if (FAILED(pProvider->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))))
        return S_OK;
    // Only compared by the bridge: the element is known by its identity.
    identity->Release();
    sink->childrenInvalidated(identity);
    return S_OK;
}

HRESULT UiaGetReservedNotSupportedValue(IUnknown** punkNotSupportedValue)
{
    static NotSupportedValue value;
    if (punkNotSupportedValue == nullptr) return E_INVALIDARG;
    *punkNotSupportedValue = &value;
    return S_OK;
}

namespace uia_internal {

void SetBridgeSink(const BridgeSink* sink)
{
    TheCore().sink.store(sink);
    ui_internal::SetDefaultObjectHandler(sink != nullptr ? DefaultObject : nullptr);
    ui_internal::SetEditHandlers(sink != nullptr ? EditText : nullptr,
                                 sink != nullptr ? EditCaret : nullptr);
    ui_internal::SetIncomingCallsHandler(sink != nullptr ? RunIncomingCalls : nullptr);
    static const HWINEVENTHOOK focusHook = SetWinEventHook(
        EVENT_OBJECT_FOCUS, EVENT_OBJECT_FOCUS, nullptr,
        [](HWINEVENTHOOK, DWORD, HWND hwnd, LONG idObject, LONG idChild, DWORD, DWORD) {
            const BridgeSink* listener = TheCore().sink.load();
            if (listener != nullptr && idObject == OBJID_CLIENT && IsWindow(hwnd))
                listener->focusChanged(GetAncestor(hwnd, GA_ROOT), hwnd, idChild);
        },
        0, 0, WINEVENT_OUTOFCONTEXT);
    (void)focusHook;
    // A standard control's elements are read again, as after a message that changes them.
    static const HWINEVENTHOOK stateHook = SetWinEventHook(
        EVENT_OBJECT_STATECHANGE, EVENT_OBJECT_STATECHANGE, nullptr,
        [](HWINEVENTHOOK, DWORD, HWND hwnd, LONG idObject, LONG, DWORD, DWORD) {
            if (idObject == OBJID_CLIENT) TellElementsChanged(hwnd, false);
        },
        0, 0, WINEVENT_OUTOFCONTEXT);
    (void)stateHook;
    // A control that comes into a window shown already hands out its element at once; inside
    // the window that has the focus (a frame that hands its keys to the page just made), the
    // focus is told again, to go where it now stands for.
    static const HWINEVENTHOOK showHook = SetWinEventHook(
        EVENT_OBJECT_SHOW, EVENT_OBJECT_SHOW, nullptr,
        [](HWINEVENTHOOK, DWORD, HWND hwnd, LONG idObject, LONG, DWORD, DWORD) {
            const BridgeSink* listener = TheCore().sink.load();
            if (listener == nullptr || idObject != OBJID_WINDOW || !IsWindow(hwnd)) return;
            SendMessageW(hwnd, WM_GETOBJECT, 0, static_cast<LPARAM>(UiaRootObjectId));
            HWND focus = GetFocus();
            if (focus != nullptr && IsChild(focus, hwnd))
                listener->focusChanged(GetAncestor(focus, GA_ROOT), focus, CHILDID_SELF);
        },
        0, 0, WINEVENT_OUTOFCONTEXT);
    (void)showHook;
}

bool CallOnWindowThread(HWND hwnd, std::function<void()> fn, DWORD timeoutMs)
{
    if (!IsWindow(hwnd)) return false;
    if (GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentUiThreadId()) {
        fn();
        return true;
    }
    Core& core = TheCore();
    auto call = std::make_shared<PendingCall>();
    call->fn = std::move(fn);
    {
        std::lock_guard<std::mutex> guard(core.lock);
        auto it = core.entries.find(hwnd);
        if (it == core.entries.end()) return false;
        it->second.pending.push_back(call);
    }
    if (!PostMessageW(hwnd, kRunCallsMessage, 0, 0)) return false;
    std::unique_lock<std::mutex> lock(core.lock);
    core.callDone.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return call->done || call->dropped; });
    return call->done;
}

IRawElementProviderSimple* WindowProvider(HWND hwnd)
{
    if (SendMessageW(hwnd, WM_GETOBJECT, 0, static_cast<LPARAM>(UiaRootObjectId)) == 0)
        return nullptr;
    Core& core = TheCore();
    std::lock_guard<std::mutex> guard(core.lock);
    auto it = core.entries.find(hwnd);
    if (it == core.entries.end()) return nullptr;
    it->second.provider->AddRef();
    return it->second.provider;
}

std::vector<RootProvider> CollectRootProviders(HWND top, DWORD timeoutMs, bool* complete)
{
    if (complete != nullptr) *complete = true;
    struct Result {
        std::mutex lock;
        std::condition_variable ready;
        bool done = false;
        std::vector<RootProvider> roots;
    };
    auto result = std::make_shared<Result>();
    // Sent from a thread of its own: the windows' thread answers when it can, and a late answer
    // is released here rather than lost.
    auto collect = [top, result] {
        std::vector<HWND> windows;
        std::deque<HWND> todo{top};
        while (!todo.empty()) {
            HWND h = todo.front();
            todo.pop_front();
            windows.push_back(h);
            for (HWND c = GetWindow(h, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT))
                todo.push_back(c);
        }
        std::vector<RootProvider> roots;
        for (HWND h : windows) {
            if (SendMessageW(h, WM_GETOBJECT, 0, static_cast<LPARAM>(UiaRootObjectId)) == 0 ||
                StandsInParent(h))
                continue;
            // A window with a menu bar that answers for itself (a book's window drawing its
            // pages) still has the bar on the bus, beside its own element.
            IRawElementProviderSimple* bar = nullptr;
            Core& core = TheCore();
            bool wanted = false;
            {
                std::lock_guard<std::mutex> guard(core.lock);
                auto it = core.entries.find(h);
                wanted = it != core.entries.end() && !it->second.standard &&
                         it->second.menuBar == nullptr;
            }
            if (wanted && h == top && GetMenu(h) != nullptr) bar = NewDefaultProvider(h);
            std::lock_guard<std::mutex> guard(core.lock);
            auto it = core.entries.find(h);
            if (it == core.entries.end()) {
                if (bar != nullptr) bar->Release();
                continue;
            }
            if (bar != nullptr && it->second.menuBar == nullptr) {
                it->second.menuBar = bar;
                bar = nullptr;
            }
            if (bar != nullptr) bar->Release();
            it->second.provider->AddRef();
            roots.push_back(RootProvider{h, it->second.provider});
            if (it->second.menuBar != nullptr) {
                it->second.menuBar->AddRef();
                roots.push_back(RootProvider{h, it->second.menuBar});
            }
        }
        std::lock_guard<std::mutex> guard(result->lock);
        if (result->done) {
            for (RootProvider& r : roots)
                r.provider->Release();
            return;
        }
        result->roots = std::move(roots);
        result->done = true;
        result->ready.notify_all();
    };
    if (IsWindow(top) && GetWindowThreadProcessId(top, nullptr) == GetCurrentUiThreadId()) {
        collect();
        return std::move(result->roots);
    }
    std::thread(collect).detach();
    std::unique_lock<std::mutex> lock(result->lock);
    bool answered = result->ready.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                           [&] { return result->done; });
    if (complete != nullptr) *complete = answered;
    // Too late from here on: what arrives is released by the collecting thread.
    result->done = true;
    return std::move(result->roots);
}

} // namespace uia_internal
