// The thread's hook chains, one per hook type: the newest hook runs first and hands on with
// CallNextHookEx. A hook removed while its chain runs is skipped from then on.
#include "platform/core/LastError.h"
#include "platform/ui/UiInternal.h"

#include <algorithm>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace ui_internal;

struct HHOOK__ {
    int type;
    HOOKPROC proc;
    bool removed = false;
};

namespace {

// Every type's chain of the thread, newest first.
thread_local std::vector<std::shared_ptr<HHOOK__>> t_hooks;

bool Offered(int idHook)
{
    return idHook == WH_MSGFILTER;
}

// The hook after `from` in its chain (the first one of the type when `from` is null).
std::shared_ptr<HHOOK__> NextOf(int type, const HHOOK__* from)
{
    bool passed = from == nullptr;
    for (const auto& h : t_hooks) {
        if (h->type != type) continue;
        if (!passed) {
            passed = h.get() == from;
            continue;
        }
        if (!h->removed) return h;
    }
    return nullptr;
}

} // namespace

LRESULT ui_internal::CallHookChain(int idHook, int nCode, WPARAM wParam, LPARAM lParam)
{
    // Held while it runs, so that a hook may unhook itself.
    std::shared_ptr<HHOOK__> first = NextOf(idHook, nullptr);
    return first ? first->proc(nCode, wParam, lParam) : 0;
}

HHOOK SetWindowsHookExW(int idHook, HOOKPROC lpfn, HINSTANCE /*hmod*/, DWORD dwThreadId)
{
    if (!Offered(idHook)) {
        SetLastError(ERROR_INVALID_HOOK_FILTER);
        return nullptr;
    }
    // Hooks of this thread only, whichever of the two numberings names it.
    if (lpfn == nullptr ||
        (dwThreadId != CurrentThreadId() && dwThreadId != static_cast<DWORD>(gettid()))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Unhooked ones stay until now, so that a chain running meanwhile could still pass them.
    std::erase_if(t_hooks, [](const auto& h) { return h->removed; });
    auto hook = std::make_shared<HHOOK__>(HHOOK__{idHook, lpfn});
    t_hooks.insert(t_hooks.begin(), hook);
    return hook.get();
}

BOOL UnhookWindowsHookEx(HHOOK hhk)
{
    auto it = std::find_if(t_hooks.begin(), t_hooks.end(),
                           [hhk](const auto& h) { return h.get() == hhk && !h->removed; });
    if (it == t_hooks.end()) {
        SetLastError(ERROR_INVALID_HOOK_HANDLE);
        return FALSE;
    }
    (*it)->removed = true;
    return TRUE;
}

LRESULT CallNextHookEx(HHOOK hhk, int nCode, WPARAM wParam, LPARAM lParam)
{
    if (hhk == nullptr) return 0;
    std::shared_ptr<HHOOK__> next = NextOf(hhk->type, hhk);
    return next ? next->proc(nCode, wParam, lParam) : 0;
}

BOOL CallMsgFilterW(LPMSG lpMsg, int nCode)
{
    if (lpMsg == nullptr) return FALSE;
    return CallHookChain(WH_MSGFILTER, nCode, 0, reinterpret_cast<LPARAM>(lpMsg)) != 0 ? TRUE
                                                                                       : FALSE;
}
