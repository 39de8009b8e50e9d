/*
 * Delivers Backspace to an edit box by a synchronous send, then blanks the queued message.
 */
#include "pdf/control/ControlHook.h"

void RepairBackspace(WPARAM removeFlag, MSG* msg, HWND findBox, HWND pageBox)
{
    if (removeFlag != PM_REMOVE || msg == nullptr || msg->hwnd == nullptr) return;
    if (msg->message < WM_KEYFIRST || msg->message > WM_KEYLAST) return;
    if (msg->hwnd != findBox && msg->hwnd != pageBox) return;
    if (msg->message != WM_KEYDOWN || msg->wParam != VK_BACK) return;
    // msg's window and lParam are still needed here, so blanking comes after.
    SendMessageW(msg->hwnd, WM_CHAR, VK_BACK, msg->lParam);
    msg->hwnd = nullptr;
    msg->message = 0;
    msg->wParam = 0;
    msg->lParam = 0;
}
