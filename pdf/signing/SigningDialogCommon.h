// What the signing dialogs share: their texts through TranslateString, the module's icons, the
// per-user settings and a control's text.
#pragma once

#include "platform/ui/WinUser.h"

#include <string>

namespace sigdlg {

// Shows the dialog's caption and every control's text in the current language.
void TranslateDialog(HWND hDlg);
// Icon id of the module's resources at size x size pixels into icon control ctrl; the caller
// destroys the icon it gets back when the dialog closes.
HICON SetDialogIcon(HWND hDlg, int ctrl, UINT id, int size);
void DestroyDialogIcon(HWND hDlg, int ctrl);
// Settings under HKEY_CURRENT_USER, kSigningSettingsKey + subkey.
bool ReadSettingDword(const WCHAR* subkey, const WCHAR* value, DWORD* data);
std::u16string ReadSettingString(const WCHAR* subkey, const WCHAR* value);
void WriteSettingDword(const WCHAR* subkey, const WCHAR* value, DWORD data);
void WriteSettingString(const WCHAR* subkey, const WCHAR* value, const std::u16string& data);
std::u16string ItemText(HWND hDlg, int id);
// A translated warning box ("Warning" caption, warning icon).
int WarningBox(HWND hDlg, const char* text);

} // namespace sigdlg
