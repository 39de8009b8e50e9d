// The SDK's tracing: the scope tracer every function creates first, the narrow and wide step
// lines, and value lines. Nothing is formatted or written unless a consumer enabled the flag.
// Key material (keys, PINs, passwords) is never traced: trace its length with TraceLength*.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"

#include <atomic>
#include <cstddef>

// Enable flags of the SDK's trace provider.
inline constexpr ULONG TRACE_FLAG_FAIL_A = 0x1;   // narrow failure lines
inline constexpr ULONG TRACE_FLAG_FAIL_W = 0x2;   // wide failure lines with a negative code
inline constexpr ULONG TRACE_FLAG_INFO = 0x4;     // success lines, other wide failures, values
inline constexpr ULONG TRACE_FLAG_FUNCTION = 0x8; // function entry and exit

// Registers the provider; called once when the program starts, before any other thread.
void InitializeTracing();
void UninitializeTracing();

namespace trace_detail {
extern std::atomic<ULONG> g_ulEnableFlags;
}

inline bool IsTraceEnabled(ULONG ulFlag)
{
    return (trace_detail::g_ulEnableFlags.load(std::memory_order_relaxed) & ulFlag) != 0;
}

class TraceHelper {
public:
    explicit TraceHelper(LPCWSTR lpwszFunctionName);
    virtual ~TraceHelper();
    TraceHelper(const TraceHelper&) = delete;
    TraceHelper& operator=(const TraceHelper&) = delete;

private:
    LPCWSTR m_lpwszFunctionName;
};

// The narrow twin of TraceHelper for code that keeps its function names as 8-bit texts.
class TraceHelperA {
public:
    explicit TraceHelperA(const char* pszFunctionName);
    virtual ~TraceHelperA();
    TraceHelperA(const TraceHelperA&) = delete;
    TraceHelperA& operator=(const TraceHelperA&) = delete;

private:
    const char* m_pszFunctionName;
};

// Narrow form: "[file(line)]:(function -- step)\t\t--OK" and
// "[file(line):](function -- step)\t\t--Failed:(0x%08x) [Reason:reason]".
void TraceStepOkA(const char* pszFile, int nLine, const char* pszFunction, const char* pszStep);
void TraceStepFailA(const char* pszFile, int nLine, const char* pszFunction, const char* pszStep,
                    ErrorCode nCode, const char* pszReason);

// Wide form: "function - step" and "[file(line):] function - step [Reason:reason]".
void TraceStepOkW(LPCWSTR lpwszFunction, LPCWSTR lpwszStep);
void TraceStepFailW(LPCWSTR lpwszFile, int nLine, LPCWSTR lpwszFunction, LPCWSTR lpwszStep,
                    LPCWSTR lpwszReason, ErrorCode nCode);

// Value lines (flag 0x4): "function: name = value".
void TraceValueA(const char* pszFunction, const char* pszName, const char* pszValue);
void TraceNumberA(const char* pszFunction, const char* pszName, long long llValue);
void TraceValueW(LPCWSTR lpwszFunction, LPCWSTR lpwszName, LPCWSTR lpwszValue);
void TraceNumberW(LPCWSTR lpwszFunction, LPCWSTR lpwszName, long long llValue);
// For key material and texts that may carry it: "function: name length = n".
void TraceLengthA(const char* pszFunction, const char* pszName, size_t cbLength);
void TraceLengthW(LPCWSTR lpwszFunction, LPCWSTR lpwszName, size_t cchLength);

#define TRACE_OK_A(step) TraceStepOkA(__FILE_NAME__, __LINE__, __func__, step)
#define TRACE_FAIL_A(step, code, reason)                                                           \
    TraceStepFailA(__FILE_NAME__, __LINE__, __func__, step, code, reason)
#define TRACE_OK_W(function, step) TraceStepOkW(function, step)
#define TRACE_FAIL_W(function, step, reason, code)                                                 \
    TraceStepFailW(u"" __FILE_NAME__, __LINE__, function, step, reason, code)
