// The last error of an icon or cursor call given a handle that names no icon or cursor (one
// destroyed already, say).
#pragma once

#include "platform/core/WinTypes.h"

inline constexpr DWORD ERROR_INVALID_CURSOR_HANDLE = 1402;
