// What DefWindowProcW answers to WM_GETOBJECT: the accessibility core's default element for a
// standard control, once the core set its handler (while a screen reader's bridge listens); 0
// before. Internal to the layer.
#pragma once

#include "platform/ui/WinUser.h"

#include <cstddef>
#include <string_view>

namespace ui_internal {

using DefaultObjectHandler = LRESULT (*)(HWND hwnd, WPARAM wParam, LPARAM lParam);
void SetDefaultObjectHandler(DefaultObjectHandler handler);

// What an edit tells the core as it happens, on the edit's thread, once the core set its
// handlers: its text changed at `at` (UTF-16 units), `removed` units going and `inserted` coming
// (in a password field as marks only), leaving `length` units; its selection's anchor and its
// caret are now where they are (UTF-16 units, equal for no selection).
using EditTextHandler = void (*)(HWND hwnd, size_t at, size_t removed, std::u16string_view inserted,
                                 size_t length);
using EditCaretHandler = void (*)(HWND hwnd, size_t anchor, size_t caret);
void SetEditHandlers(EditTextHandler text, EditCaretHandler caret);
void TellEditText(HWND hwnd, size_t at, size_t removed, std::u16string_view inserted,
                  size_t length);
void TellEditCaret(HWND hwnd, size_t anchor, size_t caret);
// Where an edit shows the character at UTF-16 unit `at` (at its end: the place after its last
// character, no wider than the caret), in screen coordinates; false for a window that is no
// edit. On the edit's thread.
bool EditCharacterRect(HWND hwnd, size_t at, RECT* screen);

} // namespace ui_internal
