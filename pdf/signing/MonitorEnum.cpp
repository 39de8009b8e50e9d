/*
 * Gathers one MONITORINFO per EnumDisplayMonitors callback into the caller's vector.
 */
#include "pdf/signing/MonitorEnum.h"

#include <vector>

BOOL MonitorEnumProc(HMONITOR hMonitor, HDC /*hdc*/, LPRECT /*lprcMonitor*/, LPARAM dwData)
{
    auto* list = reinterpret_cast<std::vector<MONITORINFO>*>(dwData);
    MONITORINFO mi{};
    // GetMonitorInfoW fails unless cbSize holds the structure's size beforehand.
    mi.cbSize = sizeof mi;
    if (list == nullptr || !GetMonitorInfoW(hMonitor, &mi)) return FALSE;
    list->push_back(mi);
    return TRUE;
}
