// The monitors in the system's order, for the windows that go to the last one (the handwriting
// pad and the extend window).
#pragma once

#include "platform/ui/WinUser.h"
#include "sdk/codec/ErrorCode.h"

inline constexpr ErrorCode MONITOR_E_ENUM = static_cast<ErrorCode>(0x80261001);
inline constexpr ErrorCode MONITOR_E_NONE = static_cast<ErrorCode>(0x800710DF);

// For EnumDisplayMonitors: appends the monitor's MONITORINFO to the std::vector<MONITORINFO>
// passed as dwData; stops the enumeration when the information cannot be read.
BOOL MonitorEnumProc(HMONITOR hMonitor, HDC hdc, LPRECT lprcMonitor, LPARAM dwData);
