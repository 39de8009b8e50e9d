// The failure line of the access modules, "[source(line):] function - step [Reason:reason]",
// returning the code so that a failing step reads as one statement, and the code of the call
// that just failed.
#pragma once

#include "platform/core/LastError.h"
#include "sdk/codec/ErrorCode.h"
#include "sdk/codec/TraceHelper.h"

inline ErrorCode TraceFailure(LPCWSTR lpwszSource, int nLine, LPCWSTR lpwszFunction,
                              LPCWSTR lpwszStep, LPCWSTR lpwszReason, ErrorCode nCode)
{
    TraceStepFailW(lpwszSource, nLine, lpwszFunction, lpwszStep, lpwszReason, nCode);
    return nCode;
}

// The last error of a failed call as an error code; a call that failed without saying why
// must not read as success.
inline ErrorCode LastErrorCode()
{
    return ConvertFailureLastError(GetLastError());
}
