// What DefWindowProcW answers to WM_GETOBJECT: the accessibility core's default element for a
// standard control, once the core set its handler (while a screen reader's bridge listens); 0
// before. Internal to the layer.
#pragma once

#include "platform/ui/WinUser.h"

namespace ui_internal {

using DefaultObjectHandler = LRESULT (*)(HWND hwnd, WPARAM wParam, LPARAM lParam);
void SetDefaultObjectHandler(DefaultObjectHandler handler);

} // namespace ui_internal
