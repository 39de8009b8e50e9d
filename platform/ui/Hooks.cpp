// Thread hooks: one chain per thread, newest first, shared by every kind of hook the layer calls
// (WH_GETMESSAGE from the message queue, WH_MSGFILTER from modal loops). A hook sees the call
// only when each newer one passed it on with CallNextHookEx. The chain of a call is taken when
// the call starts, so a hook may add or remove hooks meanwhile: a removed one is skipped, one
// added waits for the next call.
#include "platform/core/LastError.h"
#include "platform/ui/UiInternal.h"

#include <atomic>
#include <map>
#include <sys/syscall.h>
#include <unistd.h>

using namespace ui_internal;

struct HHOOK__ {
    int idHook;
    HOOKPROC proc;
    DWORD threadId;
    std::atomic<bool> removed{false};
};

namespace {

using HookPtr = std::shared_ptr<HHOOK__>;

std::mutex g_hooksLock;
// Every installed hook by its handle; each thread's chain, newest first.
std::map<HHOOK, HookPtr>& Hooks()
{
    static auto* m = new std::map<HHOOK, HookPtr>;
    return *m;
}
std::map<DWORD, std::vector<HookPtr>>& Chains()
{
    static auto* m = new std::map<DWORD, std::vector<HookPtr>>;
    return *m;
}
std::atomic<int> g_hookCount{0};

// The calls running on this thread, innermost last: CallNextHookEx goes on with the innermost.
struct ChainCall {
    std::vector<HookPtr> hooks;
    size_t next = 0;
};
thread_local std::vector<ChainCall*> t_calls;

// The next hook of the innermost call that is still installed; null at the end of the chain.
HHOOK__* NextLive(ChainCall& call)
{
    while (call.next < call.hooks.size()) {
        HHOOK__* h = call.hooks[call.next++].get();
        if (!h->removed.load()) return h;
    }
    return nullptr;
}

LRESULT CallNext(int nCode, WPARAM wParam, LPARAM lParam)
{
    if (t_calls.empty()) return 0;
    HHOOK__* h = NextLive(*t_calls.back());
    return h != nullptr ? h->proc(nCode, wParam, lParam) : 0;
}

} // namespace

namespace ui_internal {

LRESULT CallThreadHooks(int idHook, int nCode, WPARAM wParam, LPARAM lParam, bool* called)
{
    if (called != nullptr) *called = false;
    if (g_hookCount.load() == 0) return 0;
    ChainCall call;
    {
        std::lock_guard<std::mutex> guard(g_hooksLock);
        auto it = Chains().find(CurrentThreadId());
        if (it == Chains().end()) return 0;
        for (const HookPtr& h : it->second)
            if (h->idHook == idHook) call.hooks.push_back(h);
    }
    if (call.hooks.empty()) return 0;
    if (called != nullptr) *called = true;
    t_calls.push_back(&call);
    struct Pop {
        ~Pop() { t_calls.pop_back(); }
    } pop;
    return CallNext(nCode, wParam, lParam);
}

} // namespace ui_internal

HHOOK SetWindowsHookExW(int idHook, HOOKPROC lpfn, HINSTANCE /*hmod*/, DWORD dwThreadId)
{
    if (idHook != WH_GETMESSAGE && idHook != WH_MSGFILTER) {
        SetLastError(ERROR_INVALID_HOOK_FILTER);
        return nullptr;
    }
    if (lpfn == nullptr) {
        SetLastError(ERROR_INVALID_FILTER_PROC);
        return nullptr;
    }
    // Thread hooks of the calling thread only, named by either of its ids.
    if (dwThreadId != CurrentThreadId() && dwThreadId != static_cast<DWORD>(syscall(SYS_gettid))) {
        SetLastError(dwThreadId == 0 ? ERROR_HOOK_NEEDS_HMOD : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto hook = std::make_shared<HHOOK__>();
    hook->idHook = idHook;
    hook->proc = lpfn;
    hook->threadId = CurrentThreadId();
    std::lock_guard<std::mutex> guard(g_hooksLock);
    std::vector<HookPtr>& chain = Chains()[hook->threadId];
    chain.insert(chain.begin(), hook);
    Hooks()[hook.get()] = hook;
    ++g_hookCount;
    return hook.get();
}

BOOL UnhookWindowsHookEx(HHOOK hhk)
{
    std::lock_guard<std::mutex> guard(g_hooksLock);
    auto it = Hooks().find(hhk);
    if (it == Hooks().end()) {
        SetLastError(ERROR_INVALID_HOOK_HANDLE);
        return FALSE;
    }
    HookPtr hook = it->second;
    Hooks().erase(it);
    hook->removed = true;
    std::vector<HookPtr>& chain = Chains()[hook->threadId];
    std::erase(chain, hook);
    if (chain.empty()) Chains().erase(hook->threadId);
    --g_hookCount;
    return TRUE;
}

LRESULT CallNextHookEx(HHOOK /*hhk*/, int nCode, WPARAM wParam, LPARAM lParam)
{
    return CallNext(nCode, wParam, lParam);
}

BOOL CallMsgFilterW(LPMSG lpMsg, int nCode)
{
    if (lpMsg == nullptr) return FALSE;
    return CallThreadHooks(WH_MSGFILTER, nCode, 0, reinterpret_cast<LPARAM>(lpMsg), nullptr) != 0
               ? TRUE
               : FALSE;
}

// --- Accessibility events --------------------------------------------------------------------

struct HWINEVENTHOOK__ {
    DWORD eventMin;
    DWORD eventMax;
    WINEVENTPROC proc;
};

namespace {

std::vector<std::shared_ptr<HWINEVENTHOOK__>>& WinEventHooks()
{
    static auto* v = new std::vector<std::shared_ptr<HWINEVENTHOOK__>>;
    return *v;
}

} // namespace

HWINEVENTHOOK SetWinEventHook(DWORD eventMin, DWORD eventMax, HMODULE /*hmodWinEventProc*/,
                              WINEVENTPROC pfnWinEventProc, DWORD idProcess, DWORD /*idThread*/,
                              DWORD /*dwFlags*/)
{
    if (pfnWinEventProc == nullptr || eventMin > eventMax ||
        (idProcess != 0 && idProcess != static_cast<DWORD>(getpid()))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto hook =
        std::make_shared<HWINEVENTHOOK__>(HWINEVENTHOOK__{eventMin, eventMax, pfnWinEventProc});
    std::lock_guard<std::mutex> guard(g_hooksLock);
    WinEventHooks().push_back(hook);
    return hook.get();
}

BOOL UnhookWinEvent(HWINEVENTHOOK hWinEventHook)
{
    std::lock_guard<std::mutex> guard(g_hooksLock);
    auto& hooks = WinEventHooks();
    auto it = std::find_if(hooks.begin(), hooks.end(),
                           [hWinEventHook](const auto& h) { return h.get() == hWinEventHook; });
    if (it == hooks.end()) return FALSE;
    hooks.erase(it);
    return TRUE;
}

void NotifyWinEvent(DWORD event, HWND hwnd, LONG idObject, LONG idChild)
{
    std::vector<std::shared_ptr<HWINEVENTHOOK__>> called;
    {
        std::lock_guard<std::mutex> guard(g_hooksLock);
        for (const auto& h : WinEventHooks())
            if (h->eventMin <= event && event <= h->eventMax) called.push_back(h);
    }
    const DWORD thread = GetCurrentUiThreadId();
    const DWORD time = GetMessageTime();
    for (const auto& h : called)
        h->proc(h.get(), event, hwnd, idObject, idChild, thread, time);
}
