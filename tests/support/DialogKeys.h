// A key pressed in a dialog as the thread's input gives it: the key state set, the message
// through the dialog manager, and what it posted (characters, clicks) run.
#pragma once

#include "platform/ui/WinUser.h"

#include <vector>

inline void PressInDialog(HWND dlg, UINT message, WPARAM key, const std::vector<UINT>& held = {})
{
    BYTE state[256]{};
    for (UINT vk : held)
        state[vk] = 0x80;
    SetKeyboardState(state);
    LPARAM lp = 1;
    if (message == WM_SYSCHAR || message == WM_SYSKEYDOWN) lp |= static_cast<LPARAM>(1) << 29;
    MSG msg{GetFocus() != nullptr ? GetFocus() : dlg, message, key, lp, 0, {}};
    IsDialogMessageW(dlg, &msg);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        if (!IsDialogMessageW(dlg, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    BYTE none[256]{};
    SetKeyboardState(none);
}
