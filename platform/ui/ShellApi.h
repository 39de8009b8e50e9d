// The shell's file information: the system image lists and the index of a file type's icon in
// them.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/WinUser.h"

struct SHFILEINFOW {
    HICON hIcon;
    int iIcon;
    DWORD dwAttributes;
    WCHAR szDisplayName[MAX_PATH];
    WCHAR szTypeName[80];
};

inline constexpr UINT SHGFI_LARGEICON = 0x000000000;
inline constexpr UINT SHGFI_SMALLICON = 0x000000001;
inline constexpr UINT SHGFI_USEFILEATTRIBUTES = 0x000000010;
inline constexpr UINT SHGFI_SYSICONINDEX = 0x000004000;

// With SHGFI_SYSICONINDEX: the process's system image list (16 by 16 pixels with
// SHGFI_SMALLICON, else 32 by 32), never to be destroyed, and in psfi->iIcon the index of the
// icon of the file's type. The type is told from the name (the shared MIME database, through
// GIO); with SHGFI_USEFILEATTRIBUTES the file is not looked at and FILE_ATTRIBUTE_DIRECTORY in
// dwFileAttributes makes it a folder, else the file system says whether it is one. The
// icon comes from the desktop's icon theme (the "default" theme and what it inherits, then
// "hicolor", in $XDG_DATA_HOME and $XDG_DATA_DIRS) while windows are shown on a display;
// headless, or when the theme has no picture of the type, it is the list's generic document
// icon (index 0). Other flags: 0 with ERROR_INVALID_PARAMETER.
DWORD_PTR SHGetFileInfoW(LPCWSTR pszPath, DWORD dwFileAttributes, SHFILEINFOW* psfi,
                         UINT cbFileInfo, UINT uFlags);
