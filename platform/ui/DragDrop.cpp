/*
 * Turns a list of paths and a screen point into a posted message whose handle the receiving window
 * queries and then frees. DeliverFileDrop builds the drop and enters it in a locked set before
 * posting it. The query functions look a handle up in that set before reading through it, and
 * DragFinish takes it out before deleting it.
 */
#include "platform/ui/DragDrop.h"

#include "platform/ui/UiInternal.h"

#include <algorithm>
#include <mutex>
#include <set>

struct HDROP__ {
    std::vector<std::u16string> files;
    POINT pt{}; // client coordinates of the receiving window
    bool inClient = false;
};

namespace {

// Live drops: a handle is only ever read when it is one of these.
std::mutex gDropsLock;
std::set<HDROP> gDrops;

bool IsDrop(HDROP h)
{
    std::lock_guard<std::mutex> guard(gDropsLock);
    return gDrops.count(h) != 0;
}

bool AcceptsFiles(HWND hwnd)
{
    return (static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)) & WS_EX_ACCEPTFILES) != 0;
}

} // namespace

void DragAcceptFiles(HWND hWnd, BOOL fAccept)
{
    if (!IsWindow(hWnd)) return;
    auto ex = static_cast<DWORD>(GetWindowLongPtrW(hWnd, GWL_EXSTYLE));
    ex = fAccept ? (ex | WS_EX_ACCEPTFILES) : (ex & ~WS_EX_ACCEPTFILES);
    SetWindowLongPtrW(hWnd, GWL_EXSTYLE, static_cast<LONG_PTR>(ex));
}

UINT DragQueryFileW(HDROP hDrop, UINT iFile, LPWSTR lpszFile, UINT cch)
{
    if (!IsDrop(hDrop)) return 0;
    if (iFile == 0xFFFFFFFF) return static_cast<UINT>(hDrop->files.size());
    if (iFile >= hDrop->files.size()) return 0;
    const std::u16string& f = hDrop->files[iFile];
    if (lpszFile == nullptr) return static_cast<UINT>(f.size());
    if (cch == 0) return 0;
    // One unit is kept for the NUL: a 10-unit path with cch 5 copies 4 units and returns 4.
    const size_t n = std::min<size_t>(f.size(), cch - 1);
    std::copy_n(f.data(), n, lpszFile);
    lpszFile[n] = 0;
    return static_cast<UINT>(n);
}

BOOL DragQueryPoint(HDROP hDrop, POINT* ppt)
{
    if (!IsDrop(hDrop) || ppt == nullptr) return FALSE;
    *ppt = hDrop->pt;
    return hDrop->inClient ? TRUE : FALSE;
}

void DragFinish(HDROP hDrop)
{
    {
        std::lock_guard<std::mutex> guard(gDropsLock);
        // Whoever erases the entry owns the delete, so a second finish of the same handle does
        // nothing.
        if (gDrops.erase(hDrop) == 0) return;
    }
    delete hDrop;
}

BOOL DeliverFileDrop(const std::vector<std::u16string>& paths, POINT ptScreen)
{
    if (paths.empty()) return FALSE;
    HWND target = WindowFromPoint(ptScreen);
    // The climb stops at a window without WS_CHILD, since GetParent would return the owner of a
    // popup there.
    while (target != nullptr && !AcceptsFiles(target))
        target = (static_cast<DWORD>(GetWindowLongPtrW(target, GWL_STYLE)) & WS_CHILD)
                     ? GetParent(target)
                     : nullptr;
    if (target == nullptr) return FALSE;
    auto* drop = new HDROP__;
    drop->files = paths;
    POINT pt = ptScreen;
    ScreenToClient(target, &pt);
    RECT rc{};
    GetClientRect(target, &rc);
    drop->pt = pt;
    drop->inClient = PtInRect(&rc, pt) != FALSE;
    {
        std::lock_guard<std::mutex> guard(gDropsLock);
        gDrops.insert(drop);
    }
    // Once posted, the drop belongs to the receiver, which must call DragFinish.
    if (PostMessageW(target, WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0)) return TRUE;
    DragFinish(drop);
    return FALSE;
}
