// Event tracing: providers register a control identity, consumers enable them with flags,
// and the provider writes message events that a sink renders as text lines.
//
// On this system the consumer is configured by the environment: ZELVANE_TRACE holds the
// enable flags (decimal or 0x-hex; unset or 0 means off) and ZELVANE_TRACE_FILE the file the
// lines are appended to (default standard error). Standard output is never written.
#pragma once

#include "platform/core/WinTypes.h"

#include <cstdarg>

using TRACEHANDLE = ULONG64;
using PTRACEHANDLE = TRACEHANDLE*;

// The one trace session of a process, which the environment configures.
inline constexpr TRACEHANDLE ZELVANE_TRACE_SESSION = 0x5A454C56;

enum WMIDPREQUESTCODE : int {
    WMI_GET_ALL_DATA = 0,
    WMI_ENABLE_EVENTS = 4,
    WMI_DISABLE_EVENTS = 5,
};

using WMIDPREQUEST = ULONG (*)(WMIDPREQUESTCODE RequestCode, PVOID RequestContext,
                               ULONG* BufferSize, PVOID Buffer);

struct TRACE_GUID_REGISTRATION {
    LPCGUID Guid;
    HANDLE RegHandle;
};
using PTRACE_GUID_REGISTRATION = TRACE_GUID_REGISTRATION*;

inline constexpr ULONG TRACE_MESSAGE_SEQUENCE = 0x01;
inline constexpr ULONG TRACE_MESSAGE_GUID = 0x02;
inline constexpr ULONG TRACE_MESSAGE_COMPONENTID = 0x04;
inline constexpr ULONG TRACE_MESSAGE_TIMESTAMP = 0x08;
inline constexpr ULONG TRACE_MESSAGE_SYSTEMINFO = 0x20;

inline constexpr UCHAR TRACE_LEVEL_ERROR = 2;
inline constexpr UCHAR TRACE_LEVEL_INFORMATION = 4;
inline constexpr UCHAR TRACE_LEVEL_VERBOSE = 5;

ULONG RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext, LPCGUID ControlGuid,
                          ULONG GuidCount, PTRACE_GUID_REGISTRATION TraceGuidReg,
                          LPCWSTR MofImagePath, LPCWSTR MofResourceName,
                          PTRACEHANDLE RegistrationHandle);
ULONG UnregisterTraceGuids(TRACEHANDLE RegistrationHandle);

// Inside the control callback: the logger handle of the enabling session, and its settings.
TRACEHANDLE GetTraceLoggerHandle(PVOID Buffer);
ULONG GetTraceEnableFlags(TRACEHANDLE TraceHandle);
UCHAR GetTraceEnableLevel(TRACEHANDLE TraceHandle);

// Arguments follow as (const void* data, size_t length) pairs ended by a null pointer. The
// message number is a 16-bit value passed at full int width, as va_start requires.
ULONG TraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                   ULONG MessageNumber, ...);
ULONG TraceMessageVa(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                     ULONG MessageNumber, va_list MessageArgList);

// The rendering of one message of a message set (what a message-format file holds on
// Windows): "%s" a NUL-terminated narrow text, "%ws" a NUL-terminated UTF-16 text, "%d",
// "%u", "%x", "%08x" a 32-bit number, "%%" a percent sign.
struct TRACE_MESSAGE_FORMAT {
    USHORT MessageNumber;
    const char* Format;
};
ULONG RegisterTraceMessageFormats(LPCGUID MessageGuid, const TRACE_MESSAGE_FORMAT* Formats,
                                  ULONG Count);

// Consumer side: enables (or disables) a registered provider with the given flags, calling
// its control callback. Re-reads ZELVANE_TRACE_FILE for the sink.
ULONG EnableTrace(ULONG Enable, ULONG EnableFlag, ULONG EnableLevel, LPCGUID ControlGuid,
                  TRACEHANDLE SessionHandle);
