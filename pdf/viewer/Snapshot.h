// A picture of a window as it is shown (its whole rectangle, frame included), written as PNG;
// the host tool's "snapshot PNG" command.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

// Writes the bitmap as PNG, beside the target first and then renamed over it, so a failed write
// leaves no file.
bool SaveBitmapAsPng(HBITMAP hbmp, const WCHAR* pngPath);

// Paints what is pending first. False when the window or the file cannot be had; a failed
// write leaves no file.
bool SaveWindowSnapshot(HWND hwnd, const WCHAR* pngPath);
