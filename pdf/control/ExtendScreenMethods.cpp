#include "pdf/control/HandwritingMethods.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/ExtendWindow.h"
#include "platform/core/LastError.h"
#include "sdk/codec/TraceHelper.h"

#include <vector>

namespace {

// The last monitor's rectangle (the primary's with one monitor).
ErrorCode LastMonitorRect(LPCWSTR lpwszFunction, RECT* prc)
{
    // The layer asks the display for its monitors once the process has made a top-level
    // window; before the control's window exists (a page asks first, to place what it will
    // show) a hidden one that goes at once makes it do so.
    if (HWND probe = CreateWindowExW(0, u"Static", nullptr, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                     nullptr, nullptr))
        DestroyWindow(probe);
    std::vector<MONITORINFO> monitors;
    if (!EnumDisplayMonitors(nullptr, nullptr, MonitorEnumProc,
                             reinterpret_cast<LPARAM>(&monitors))) {
        ErrorCode nCode = ConvertFailureLastError(GetLastError());
        TRACE_FAIL_W(lpwszFunction, u"EnumDisplayMonitors()", u"FALSE == bResult", nCode);
        return nCode;
    }
    if (monitors.empty()) {
        TRACE_FAIL_W(lpwszFunction, u"Check if monitor exists", u"vecMonitorsInfo.size() < 1",
                     MONITOR_E_NONE);
        return MONITOR_E_NONE;
    }
    *prc = monitors.back().rcMonitor;
    return VELM_OK;
}

} // namespace

ErrorCode DuplicateDocToExtendScreen(WindowInfo* win)
{
    TraceHelper th(u"DuplicateDocToExtendScreen");
    if (win == nullptr) {
        TRACE_FAIL_W(u"DuplicateDocToExtendScreen", u"Check is window ready.", u"!m_win",
                     CONTROL_E_WINDOW_NOT_READY);
        return CONTROL_E_WINDOW_NOT_READY;
    }
    if (win->dm == nullptr) {
        TRACE_FAIL_W(u"DuplicateDocToExtendScreen", u"Check is file loaded.",
                     u"!m_win->IsDocLoaded()", CONTROL_E_NO_DOCUMENT);
        return CONTROL_E_NO_DOCUMENT;
    }
    if (win->hwndExtend != nullptr) return VELM_OK;
    ErrorCode nResult = DisplayInExtendWindow(win);
    if (nResult < 0) {
        TRACE_FAIL_W(u"DuplicateDocToExtendScreen", u"DisplayInExtendWindow", u"FAILED(hResult)",
                     nResult);
        return nResult;
    }
    return VELM_OK;
}

ErrorCode RemoveDocOnExtendScreen(WindowInfo* win)
{
    TraceHelper th(u"RemoveDocOnExtendScreen");
    if (win == nullptr) {
        TRACE_FAIL_W(u"RemoveDocOnExtendScreen", u"Check is window ready.", u"!m_win",
                     CONTROL_E_WINDOW_NOT_READY);
        return CONTROL_E_WINDOW_NOT_READY;
    }
    DestroyExtendWindow(win);
    return VELM_OK;
}

namespace {

// The last monitor's width or height into *pnSize (0 first).
ErrorCode GetExtendScreenSize(LPCWSTR lpwszFunction, bool bWidth, LONG* pnSize)
{
    TraceHelper th(lpwszFunction);
    if (pnSize == nullptr) return E_POINTER;
    *pnSize = 0;
    RECT rc{};
    ErrorCode nResult = LastMonitorRect(lpwszFunction, &rc);
    if (nResult == VELM_OK) *pnSize = bWidth ? rc.right - rc.left : rc.bottom - rc.top;
    return nResult;
}

} // namespace

ErrorCode GetExtendScreenWidth(LONG* pnWidth)
{
    return GetExtendScreenSize(u"GetExtendScreenWidth", true, pnWidth);
}

ErrorCode GetExtendScreenHeight(LONG* pnHeight)
{
    return GetExtendScreenSize(u"GetExtendScreenHeight", false, pnHeight);
}
