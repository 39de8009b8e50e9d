/*
 * Gathers window moves in a heap batch and applies them in one go at the end. The handle goes from
 * BeginDeferWindowPos through the DeferWindowPos calls to EndDeferWindowPos, which frees it. Once
 * DeferWindowPos returns null, the caller has no batch left to end.
 */
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/ui/WinUser.h"

#include <new>
#include <vector>

struct HDWP__ {
    struct Move {
        HWND hwnd;
        HWND insertAfter;
        int x, y, cx, cy;
        UINT flags;
    };
    std::vector<Move> moves;
};

HDWP BeginDeferWindowPos(int nNumWindows)
{
    // Zero is accepted: the count just reserves room, and the vector grows when more moves come.
    if (nNumWindows < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* batch = new (std::nothrow) HDWP__;
    if (batch == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    batch->moves.reserve(static_cast<size_t>(nNumWindows));
    return batch;
}

HDWP DeferWindowPos(HDWP hWinPosInfo, HWND hWnd, HWND hWndInsertAfter, int x, int y, int cx, int cy,
                    UINT uFlags)
{
    if (hWinPosInfo == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!IsWindow(hWnd)) {
        // As with the system: a bad entry gives up the whole batch.
        delete hWinPosInfo;
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // A window moved twice in one batch ends where the last entry puts it.
    for (HDWP__::Move& m : hWinPosInfo->moves) {
        if (m.hwnd == hWnd) {
            // The entry is replaced whole, flags included, and keeps its first place in the order
            // of application.
            m = {hWnd, hWndInsertAfter, x, y, cx, cy, uFlags};
            return hWinPosInfo;
        }
    }
    hWinPosInfo->moves.push_back({hWnd, hWndInsertAfter, x, y, cx, cy, uFlags});
    return hWinPosInfo;
}

BOOL EndDeferWindowPos(HDWP hWinPosInfo)
{
    if (hWinPosInfo == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    BOOL ok = TRUE;
    for (const HDWP__::Move& m : hWinPosInfo->moves) {
        // A failed move does not stop those after it; it turns the result FALSE.
        if (!SetWindowPos(m.hwnd, m.insertAfter, m.x, m.y, m.cx, m.cy, m.flags)) ok = FALSE;
    }
    delete hWinPosInfo;
    return ok;
}
