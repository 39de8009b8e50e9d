// What every export of the library shares: its trace lines and the handle checks.
#pragma once

#include "skf/base/SkfLog.h"
#include "skf/device/DeviceLayer.h"
#include "skf/include/SKFTypes.h"

// "<export> start..." and "<export> end..." at the debug level around each export.
class ExportTrace {
public:
    explicit ExportTrace(const char* szName) : m_szName(szName)
    {
        WriteLog(LOG_LEVEL_DEBUG, "%s start...", m_szName);
    }
    ~ExportTrace() { WriteLog(LOG_LEVEL_DEBUG, "%s end...", m_szName); }
    ExportTrace(const ExportTrace&) = delete;
    ExportTrace& operator=(const ExportTrace&) = delete;

private:
    const char* m_szName;
};

// The line of a missing argument, and the code the export answers for it.
inline ULONG NullArgument(const char* szCaller, int nLine, const char* szArgument, ULONG rv)
{
    WriteLog(LOG_LEVEL_ERROR, "[%s(%d)]Null Pointer: %s", szCaller, nLine, szArgument);
    return rv;
}

// A device-layer failure as the export reports it: logged with the step's line (a format that
// takes the code), SAR_FAIL.
inline ULONG StepFailed(const char* szLine, ULONG rv)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    WriteLog(LOG_LEVEL_ERROR, szLine, rv);
#pragma GCC diagnostic pop
    return SAR_FAIL;
}

// The common export: a live device (or application) handle, held for the call, then one
// device-layer step whose failure is logged with its line and reported as SAR_FAIL.
template <typename Step>
ULONG OnDevice(const char* szCaller, HANDLE h, const char* szHandleName, const char* szStepLine,
               Step step)
{
    ExportTrace trace(szCaller);
    DeviceUse pDevCtx(h);
    if (pDevCtx == nullptr)
        return NullArgument(szCaller, __LINE__, szHandleName, SAR_INVALIDHANDLEERR);
    if (ULONG rv = step(pDevCtx)) return StepFailed(szStepLine, rv);
    return SAR_OK;
}
