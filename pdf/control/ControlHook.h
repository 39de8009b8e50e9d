// The control's keyboard repair: the browser eats Backspace before the viewer's find box and
// page box see it, so the message hook turns the key-down into the character message, sent
// straight to the box, and voids the queued message.
#pragma once

#include "platform/ui/WinUser.h"

// For a message being removed from the queue (removeFlag PM_REMOVE): a WM_KEYDOWN of VK_BACK
// for one of the two boxes becomes WM_CHAR VK_BACK with its lParam, sent to that box, and the
// message is voided. Anything else is left as it is.
void RepairBackspace(WPARAM removeFlag, MSG* msg, HWND findBox, HWND pageBox);
