// Files dropped on a window, in the shell's terms: a window that accepts files (DragAcceptFiles)
// receives WM_DROPFILES with a drop handle when files are dropped on it or on a child of it that
// does not accept them itself; the handle lists the files and the point and is released with
// DragFinish. Files come from the desktop (a file manager's drag of file URIs) or from the
// automation.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/ui/WinUser.h"

#include <string>
#include <vector>

struct HDROP__;
using HDROP = HDROP__*;

inline constexpr DWORD WS_EX_ACCEPTFILES = 0x00000010;

// Sets or clears WS_EX_ACCEPTFILES.
void DragAcceptFiles(HWND hWnd, BOOL fAccept);
// iFile 0xFFFFFFFF: the number of files. Otherwise the length of file iFile without its NUL;
// with a buffer, as much as fits (NUL-terminated) is copied and the copied length returned.
// 0 for an index out of range or a handle that is no drop.
UINT DragQueryFileW(HDROP hDrop, UINT iFile, LPWSTR lpszFile, UINT cch);
// The drop point in the client coordinates of the window that received it; TRUE when it lies
// in the client area.
BOOL DragQueryPoint(HDROP hDrop, POINT* ppt);
// Releases the drop; a handle that is no drop is ignored.
void DragFinish(HDROP hDrop);

// Drops the files at a screen point as a person would: the window under the point, or its
// nearest ancestor that accepts files, is posted WM_DROPFILES. FALSE (nothing posted) when no
// window there accepts files or the list is empty.
BOOL DeliverFileDrop(const std::vector<std::u16string>& paths, POINT ptScreen);
