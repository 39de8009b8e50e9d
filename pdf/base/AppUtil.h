// The viewer's callback interfaces not declared with their users, and small helpers of the
// application: the interface language, warnings, whether a file or a file's stream exists,
// window placement on the monitors, and the edit-box extension of the find and page boxes.
#pragma once

#include "pdf/base/EbookCallbacks.h"
#include "pdf/base/WinUtil.h"
#include "platform/core/WinTypes.h"

#include <cstddef>

// The settings' UiLanguage becomes a copy of code and the translations switch to it; a null code
// changes nothing.
void SetCurrentLanguage(const char* code);
// MessageBoxW with the warning icon; a null caption is the translated "Warning".
int MessageBoxWarning(HWND hwnd, const WCHAR* msg, const WCHAR* title = nullptr);
// A file or folder, or "file:stream" whose file part is an existing file (the colon of a
// leading drive letter does not count).
bool FileOrStreamExists(const WCHAR* path);
// Makes the rectangle fit its nearest monitor's work area and shows its caption there.
void EnsureRectVisible(RectI& r);
// The work area's height, 17 / 22 as wide, centred.
RectI GetDefaultWindowRect();
// Select-all on focus, Ctrl+Backspace deletes a word; true when the message was handled, else
// the caller passes it to the control's own procedure.
bool ExtendedEditWndProc(HWND hwnd, UINT msg, WPARAM wp);
inline constexpr UINT WM_EDIT_SELECT_ALL = WM_APP + 1;
inline constexpr UINT WM_EDIT_DELETE_WORD = WM_APP + 2;

// Releases the interface the holder points to, when any, and clears it.
template <typename T> void ReleaseHeldInterface(T** holder)
{
    if (holder != nullptr && *holder != nullptr) {
        (*holder)->Release();
        *holder = nullptr;
    }
}
template <typename T> void ReleaseComPtr(T** holder)
{
    ReleaseHeldInterface(holder);
}
