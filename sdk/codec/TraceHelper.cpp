/*
 * Writes the SDK's trace lines as events to a trace session. InitializeTracing registers a
 * provider, and its control callback then keeps the session's logger handle and enable flags in
 * globals. Each public writer first asks IsTraceEnabled about its flag, then builds a bounded line
 * on the stack and sends it through TraceMessage. The thread's last error is saved and restored
 * around the writing, so tracing a failed call does not hide its error code.
 */
#include "sdk/codec/TraceHelper.h"

#include "platform/core/LastError.h"
#include "platform/trace/EventTrace.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace trace_detail {
// Stays zero until a session enables the provider. The control callback and UninitializeTracing
// change it while other threads may be reading it, hence the atomic.
std::atomic<ULONG> g_ulEnableFlags{0};
}

namespace {

// The provider's control identity.
constexpr GUID kProviderGuid = {
    0x5C8F2A58, 0x369A, 0x44F0, {0x92, 0x35, 0xC0, 0x5E, 0xCB, 0x1D, 0xD7, 0x3E}};
// The message set of the SDK's events.
constexpr GUID kMessageSet = {
    0x6D1A44C3, 0x0B7E, 0x4F21, {0x8C, 0x5A, 0x31, 0x90, 0x2E, 0x67, 0xB4, 0x0D}};

// Each number ties a TraceMessage call to its entry in kFormats, so the two must change together.
enum : USHORT {
    MSG_ENTER = 1,
    MSG_LEAVE = 2,
    MSG_LINE_A = 3,
    MSG_LINE_W = 4,
    MSG_FAIL_W = 5,
    MSG_ENTER_A = 6,
    MSG_LEAVE_A = 7,
};

// The placeholders must fit the arguments sent: %ws takes a UTF-16 string, %s a narrow one, and
// MSG_FAIL_W a wide string followed by a 32-bit code.
const TRACE_MESSAGE_FORMAT kFormats[] = {
    {MSG_ENTER, "--> %ws"},  {MSG_LEAVE, "<-- %ws"},       {MSG_LINE_A, "%s"},
    {MSG_LINE_W, "%ws"},     {MSG_FAIL_W, "%ws (0x%08x)"}, {MSG_ENTER_A, "--> %s"},
    {MSG_LEAVE_A, "<-- %s"},
};

// Nonzero means registered; InitializeTracing and UninitializeTracing both decide by it.
TRACEHANDLE g_hRegistration = 0;
TRACEHANDLE g_hLogger = 0;

// Called by the trace system when a session turns the provider on or off. On enabling, pBuffer
// yields the logger handle, from which the flags are read. Other requests are ignored and also
// answered with 0, meaning success.
ULONG ControlCallback(WMIDPREQUESTCODE nRequestCode, PVOID, ULONG*, PVOID pBuffer)
{
    if (nRequestCode == WMI_ENABLE_EVENTS) {
        g_hLogger = GetTraceLoggerHandle(pBuffer);
        trace_detail::g_ulEnableFlags.store(GetTraceEnableFlags(g_hLogger),
                                            std::memory_order_relaxed);
    } else if (nRequestCode == WMI_DISABLE_EVENTS) {
        trace_detail::g_ulEnableFlags.store(0, std::memory_order_relaxed);
        g_hLogger = 0;
    }
    return 0;
}

// A bounded UTF-16 line on the stack.
class WideLine {
public:
    // Text that does not fit is cut without notice: at most 511 units are kept, and the terminator
    // is rewritten after each append, so the buffer is a valid string at any time.
    void Append(LPCWSTR s)
    {
        if (s == nullptr) s = u"(null)";
        while (*s != 0 && m_len < kMax - 1)
            m_buf[m_len++] = *s++;
        m_buf[m_len] = 0;
    }
    // Widens byte by byte without decoding, so UTF-8 beyond ASCII would come out garbled. Unlike
    // the wide overload, it must not be given null.
    void Append(const char* s) // ASCII texts and numbers
    {
        while (*s != 0 && m_len < kMax - 1)
            m_buf[m_len++] = static_cast<unsigned char>(*s++);
        m_buf[m_len] = 0;
    }
    LPCWSTR Text() const { return m_buf; }
    // Size in bytes with the terminator, as TraceMessage needs it: "abc" gives 8.
    size_t Bytes() const { return (m_len + 1) * sizeof(WCHAR); }

private:
    static constexpr size_t kMax = 512;
    WCHAR m_buf[kMax] = {0};
    size_t m_len = 0;
};

// TraceMessage takes pairs of pointer and byte length, ended by a null pointer. The length
// includes the terminating NUL.
void WriteNarrow(const char* line)
{
    TraceMessage(g_hLogger, TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID, &kMessageSet, MSG_LINE_A,
                 line, std::strlen(line) + 1, nullptr);
}

void WriteWide(const WideLine& line)
{
    TraceMessage(g_hLogger, TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID, &kMessageSet, MSG_LINE_W,
                 line.Text(), line.Bytes(), nullptr);
}

// "function: name<separator>value" as one wide event; the value is wide or ASCII text.
template <typename Text>
void WriteValueLineW(LPCWSTR lpwszFunction, LPCWSTR lpwszName, const char* pszSeparator,
                     const Text* pValue)
{
    // Saves the last error itself, so its callers need not.
    DWORD dwSaved = GetLastError();
    WideLine line;
    line.Append(lpwszFunction);
    line.Append(": ");
    line.Append(lpwszName);
    line.Append(pszSeparator);
    line.Append(pValue);
    WriteWide(line);
    SetLastError(dwSaved);
}

// Sends the name directly and not through WideLine, so long names are not cut. char_traits
// measures it because the names are char16_t strings, which wcslen does not accept where wchar_t
// is a different type.
void WriteScope(USHORT nMessage, LPCWSTR lpwszName)
{
    if (lpwszName == nullptr) lpwszName = u"";
    size_t bytes = (std::char_traits<char16_t>::length(lpwszName) + 1) * sizeof(WCHAR);
    TraceMessage(g_hLogger, TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID, &kMessageSet, nMessage,
                 lpwszName, bytes, nullptr);
}

void WriteScopeA(USHORT nMessage, const char* pszName)
{
    if (pszName == nullptr) pszName = "";
    TraceMessage(g_hLogger, TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID, &kMessageSet, nMessage,
                 pszName, std::strlen(pszName) + 1, nullptr);
}

} // namespace

// Repeated calls do nothing while a registration is held.
void InitializeTracing()
{
    if (g_hRegistration != 0) return;
    // The formats go first, because a session that has already enabled the provider can trigger
    // the callback during RegisterTraceGuidsW.
    RegisterTraceMessageFormats(&kMessageSet, kFormats, sizeof kFormats / sizeof kFormats[0]);
    TRACE_GUID_REGISTRATION reg{&kProviderGuid, nullptr};
    RegisterTraceGuidsW(ControlCallback, nullptr, &kProviderGuid, 1, &reg, nullptr, nullptr,
                        &g_hRegistration);
}

// Zeroing the handle lets a later InitializeTracing register again. The flags are cleared here
// too, so writers stop even if no disable request arrived.
void UninitializeTracing()
{
    if (g_hRegistration == 0) return;
    UnregisterTraceGuids(g_hRegistration);
    g_hRegistration = 0;
    trace_detail::g_ulEnableFlags.store(0, std::memory_order_relaxed);
}

// Writes the entry event; the destructor writes the matching exit event on each return path.
TraceHelper::TraceHelper(LPCWSTR lpwszFunctionName) : m_lpwszFunctionName(lpwszFunctionName)
{
    if (IsTraceEnabled(TRACE_FLAG_FUNCTION)) {
        DWORD dwSaved = GetLastError();
        WriteScope(MSG_ENTER, m_lpwszFunctionName);
        SetLastError(dwSaved);
    }
}

// The flag is tested anew, so a session switched on inside the function shows an exit without an
// entry. Restoring the last error keeps what the function set for its caller.
TraceHelper::~TraceHelper()
{
    if (IsTraceEnabled(TRACE_FLAG_FUNCTION)) {
        DWORD dwSaved = GetLastError();
        WriteScope(MSG_LEAVE, m_lpwszFunctionName);
        SetLastError(dwSaved);
    }
}

TraceHelperA::TraceHelperA(const char* pszFunctionName) : m_pszFunctionName(pszFunctionName)
{
    if (IsTraceEnabled(TRACE_FLAG_FUNCTION)) {
        DWORD dwSaved = GetLastError();
        WriteScopeA(MSG_ENTER_A, m_pszFunctionName);
        SetLastError(dwSaved);
    }
}

TraceHelperA::~TraceHelperA()
{
    if (IsTraceEnabled(TRACE_FLAG_FUNCTION)) {
        DWORD dwSaved = GetLastError();
        WriteScopeA(MSG_LEAVE_A, m_pszFunctionName);
        SetLastError(dwSaved);
    }
}

// snprintf cuts the line at 511 characters and still terminates it.
void TraceStepOkA(const char* pszFile, int nLine, const char* pszFunction, const char* pszStep)
{
    if (!IsTraceEnabled(TRACE_FLAG_INFO)) return;
    DWORD dwSaved = GetLastError();
    char line[512];
    std::snprintf(line, sizeof line, "[%s(%d)]:(%s -- %s)\t\t--OK\n", pszFile, nLine, pszFunction,
                  pszStep);
    WriteNarrow(line);
    SetLastError(dwSaved);
}

// Files under TRACE_FLAG_FAIL_A whatever the sign of nCode, unlike TraceStepFailW.
void TraceStepFailA(const char* pszFile, int nLine, const char* pszFunction, const char* pszStep,
                    ErrorCode nCode, const char* pszReason)
{
    if (!IsTraceEnabled(TRACE_FLAG_FAIL_A)) return;
    DWORD dwSaved = GetLastError();
    char line[512];
    std::snprintf(line, sizeof line, "[%s(%d):](%s -- %s)\t\t--Failed:(0x%08x) [Reason:%s]\n",
                  pszFile, nLine, pszFunction, pszStep, static_cast<unsigned>(nCode), pszReason);
    WriteNarrow(line);
    SetLastError(dwSaved);
}

void TraceStepOkW(LPCWSTR lpwszFunction, LPCWSTR lpwszStep)
{
    if (!IsTraceEnabled(TRACE_FLAG_INFO)) return;
    DWORD dwSaved = GetLastError();
    WideLine line;
    line.Append(lpwszFunction);
    line.Append(" - ");
    line.Append(lpwszStep);
    WriteWide(line);
    SetLastError(dwSaved);
}

void TraceStepFailW(LPCWSTR lpwszFile, int nLine, LPCWSTR lpwszFunction, LPCWSTR lpwszStep,
                    LPCWSTR lpwszReason, ErrorCode nCode)
{
    // The sign of the code picks the flag: -1 is written under TRACE_FLAG_FAIL_W, 0 or a positive
    // code under TRACE_FLAG_INFO.
    if (!IsTraceEnabled(nCode < 0 ? TRACE_FLAG_FAIL_W : TRACE_FLAG_INFO)) return;
    DWORD dwSaved = GetLastError();
    // Large enough for the longest int, -2147483648, which takes 12 bytes with its terminator.
    char num[16];
    std::snprintf(num, sizeof num, "%d", nLine);
    WideLine line;
    line.Append("[");
    line.Append(lpwszFile);
    line.Append("(");
    line.Append(num);
    line.Append("):] ");
    line.Append(lpwszFunction);
    line.Append(" - ");
    line.Append(lpwszStep);
    line.Append(" [Reason:");
    line.Append(lpwszReason);
    line.Append("]");
    // The code travels as a separate argument, so it survives when a long reason is cut. As a
    // DWORD, -1 is shown as 0xffffffff.
    DWORD dwCode = static_cast<DWORD>(nCode);
    TraceMessage(g_hLogger, TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID, &kMessageSet, MSG_FAIL_W,
                 line.Text(), line.Bytes(), &dwCode, sizeof dwCode, nullptr);
    SetLastError(dwSaved);
}

void TraceValueA(const char* pszFunction, const char* pszName, const char* pszValue)
{
    if (!IsTraceEnabled(TRACE_FLAG_INFO)) return;
    DWORD dwSaved = GetLastError();
    char line[512];
    std::snprintf(line, sizeof line, "%s: %s = %s", pszFunction, pszName,
                  pszValue ? pszValue : "(null)");
    WriteNarrow(line);
    SetLastError(dwSaved);
}

void TraceNumberA(const char* pszFunction, const char* pszName, long long llValue)
{
    if (!IsTraceEnabled(TRACE_FLAG_INFO)) return;
    DWORD dwSaved = GetLastError();
    char line[512];
    std::snprintf(line, sizeof line, "%s: %s = %lld", pszFunction, pszName, llValue);
    WriteNarrow(line);
    SetLastError(dwSaved);
}

// Records only how long a value is, not its content.
void TraceLengthA(const char* pszFunction, const char* pszName, size_t cbLength)
{
    if (!IsTraceEnabled(TRACE_FLAG_INFO)) return;
    DWORD dwSaved = GetLastError();
    char line[512];
    std::snprintf(line, sizeof line, "%s: %s length = %zu", pszFunction, pszName, cbLength);
    WriteNarrow(line);
    SetLastError(dwSaved);
}

// A null value is written as "(null)" by WideLine.
void TraceValueW(LPCWSTR lpwszFunction, LPCWSTR lpwszName, LPCWSTR lpwszValue)
{
    if (!IsTraceEnabled(TRACE_FLAG_INFO)) return;
    WriteValueLineW(lpwszFunction, lpwszName, " = ", lpwszValue);
}

void TraceNumberW(LPCWSTR lpwszFunction, LPCWSTR lpwszName, long long llValue)
{
    if (!IsTraceEnabled(TRACE_FLAG_INFO)) return;
    // A long long needs at most 21 bytes with sign and terminator. For function Open, name count
    // and value 3 the line reads "Open: count = 3".
    char num[32];
    std::snprintf(num, sizeof num, "%lld", llValue);
    WriteValueLineW(lpwszFunction, lpwszName, " = ", num);
}

void TraceLengthW(LPCWSTR lpwszFunction, LPCWSTR lpwszName, size_t cchLength)
{
    if (!IsTraceEnabled(TRACE_FLAG_INFO)) return;
    char num[32];
    std::snprintf(num, sizeof num, "%zu", cchLength);
    WriteValueLineW(lpwszFunction, lpwszName, " length = ", num);
}
