// The failure line of the access modules, "[source(line):] function - step [Reason:reason]",
// returning the code so that a failing step reads as one statement.
#pragma once

#include "sdk/codec/ErrorCode.h"
#include "sdk/codec/TraceHelper.h"

inline ErrorCode TraceFailure(LPCWSTR lpwszSource, int nLine, LPCWSTR lpwszFunction,
                              LPCWSTR lpwszStep, LPCWSTR lpwszReason, ErrorCode nCode)
{
    TraceStepFailW(lpwszSource, nLine, lpwszFunction, lpwszStep, lpwszReason, nCode);
    return nCode;
}
