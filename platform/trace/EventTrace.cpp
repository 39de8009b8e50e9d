/*
 * Keeps one process-wide trace session: providers register a control callback, are told when
 * tracing is switched on or off, and send messages that end up as text lines in a file or on
 * stderr. Registration and EnableTrace store the settings, open the sink and then run the
 * callback, which reads session handle, flags and level back through the getters. TraceMessageVa
 * looks up a format by message set and number and renders the arguments with it, while the debug
 * output functions write their text to the same sink. All of them share one state object behind
 * one mutex that is not recursive. A control callback runs with that mutex held, so it may use the
 * getters but must not register, trace or write debug output.
 */
#include "platform/trace/EventTrace.h"

#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/trace/DebugOutput.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr TRACEHANDLE kSessionHandle = ZELVANE_TRACE_SESSION;

struct Provider {
    GUID guid;
    WMIDPREQUEST callback;
    PVOID context;
    TRACEHANDLE handle;
};

// The format entries are copied but their Format strings are not, so those strings must live as
// long as messages can be traced.
struct MessageSet {
    GUID guid;
    std::vector<TRACE_MESSAGE_FORMAT> formats;
};

// The lock guards every member; helpers whose names end in Locked expect the caller to hold it. A
// null sink means that nothing has switched tracing on yet.
struct TraceState {
    std::mutex lock;
    std::vector<Provider> providers;
    std::vector<MessageSet> messageSets;
    TRACEHANDLE nextHandle = 1;
    ULONG flags = 0;
    UCHAR level = TRACE_LEVEL_VERBOSE;
    FILE* sink = nullptr;
    // True only for a stream opened from the trace file, so that reopening the sink does not close
    // stderr.
    bool sinkOwned = false;
};

// Built at first use, so a provider that registers from a static initialiser finds it ready.
TraceState& State()
{
    static TraceState* s = new TraceState; // never destroyed: tracing may run at exit
    return *s;
}

// The WNODE_HEADER stand-in handed to control callbacks.
struct EnableBuffer {
    // Lives on the stack of NotifyLocked, so a callback must read the handle before it returns and
    // not keep the pointer.
    TRACEHANDLE logger;
};

// Base 0 lets the prefix choose the radix: "16" and "0x10" both give 16, and "010" is octal 8.
// Text that does not start with a number gives 0, which means off.
ULONG ParseFlags(const char* text)
{
    if (text == nullptr || *text == '\0') return 0;
    return static_cast<ULONG>(std::strtoul(text, nullptr, 0));
}

void OpenSinkLocked(TraceState& s)
{
    if (s.sinkOwned && s.sink != nullptr) std::fclose(s.sink);
    // Set before the file is tried, so each early return below leaves a usable sink.
    s.sink = stderr;
    s.sinkOwned = false;
    const char* path = std::getenv("ZELVANE_TRACE_FILE");
    if (path == nullptr || *path == '\0') return;
    // The trace names files and certificates: it is the user's alone, and a link put at its
    // path is not followed (the trace then goes to stderr).
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // On success the stream owns the descriptor and fclose releases both; on failure the
    // descriptor is still ours to close.
    if (FILE* f = fdopen(fd, "a")) {
        s.sink = f;
        s.sinkOwned = true;
    } else {
        close(fd);
    }
}

void NotifyLocked(TraceState& s, Provider& p, bool enable)
{
    EnableBuffer buffer{kSessionHandle};
    ULONG size = sizeof buffer;
    if (p.callback != nullptr)
        p.callback(enable ? WMI_ENABLE_EVENTS : WMI_DISABLE_EVENTS, p.context, &size, &buffer);
    (void)s;
}

// Stops at the first NUL or after maxUnits, so the text needs no terminator. The first conversion
// call only measures; the second fills the space added to the end of out.
void AppendWide(std::string& out, const char16_t* text, size_t maxUnits)
{
    size_t n = 0;
    while (n < maxUnits && text[n] != 0)
        ++n;
    if (n == 0) return;
    int need =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (need <= 0) return;
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(need));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data() + at, need, nullptr,
                        nullptr);
}

struct Arg {
    const void* data;
    size_t length;
};

// Arguments are used up in order, one for each conversion except "%%". A missing argument does not
// stop the line: texts come out empty and numbers as 0. Unknown conversions are copied as they
// stand and take no argument, so "%q" prints "%q".
void Render(std::string& out, const char* format, const std::vector<Arg>& args)
{
    size_t next = 0;
    auto take = [&](Arg& a) {
        if (next >= args.size()) return false;
        a = args[next++];
        return true;
    };
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f != '%') {
            out.push_back(*f);
            continue;
        }
        ++f;
        Arg a{};
        if (*f == '%') {
            out.push_back('%');
        } else if (*f == 's') {
            if (take(a) && a.data != nullptr)
                out.append(static_cast<const char*>(a.data),
                           strnlen(static_cast<const char*>(a.data), a.length));
        } else if (f[0] == 'w' && f[1] == 's') {
            ++f;
            // The length counts bytes while AppendWide counts UTF-16 units: 10 bytes are at most 5
            // units.
            if (take(a) && a.data != nullptr)
                AppendWide(out, static_cast<const char16_t*>(a.data), a.length / 2);
        } else if (*f == 'd' || *f == 'u' || *f == 'x' || std::strncmp(f, "08x", 3) == 0) {
            const char* spec = *f == 'd' ? "%d" : *f == 'u' ? "%u" : *f == 'x' ? "%x" : "%08x";
            // Moves from the '0' to the 'x' of "08x"; the loop's own increment then steps past it.
            if (*f == '0') f += 2;
            std::uint32_t v = 0;
            // An argument shorter than four bytes prints as 0. The copy also avoids reading the
            // number through a pointer that may be misaligned.
            if (take(a) && a.data != nullptr && a.length >= sizeof v)
                std::memcpy(&v, a.data, sizeof v);
            char num[16];
            if (spec[1] == 'd')
                std::snprintf(num, sizeof num, spec, static_cast<std::int32_t>(v));
            else
                std::snprintf(num, sizeof num, spec, v);
            out.append(num);
        } else {
            out.push_back('%');
            // A format ending in a single '%' must leave here, or the loop's increment would step
            // over the terminator.
            if (*f == '\0') break;
            out.push_back(*f);
        }
    }
}

} // namespace

ULONG RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext, LPCGUID ControlGuid,
                          ULONG /*GuidCount*/, PTRACE_GUID_REGISTRATION /*TraceGuidReg*/,
                          LPCWSTR /*MofImagePath*/, LPCWSTR /*MofResourceName*/,
                          PTRACEHANDLE RegistrationHandle)
{
    if (RequestAddress == nullptr || ControlGuid == nullptr || RegistrationHandle == nullptr)
        return ERROR_INVALID_PARAMETER;
    TraceState& s = State();
    std::lock_guard guard(s.lock);
    // Handles count up from 1, so 0 is not given to a provider.
    Provider p{*ControlGuid, RequestAddress, RequestContext, s.nextHandle++};
    s.providers.push_back(p);
    *RegistrationHandle = p.handle;
    // A consumer configured in the environment enables every provider from the start.
    ULONG envFlags = ParseFlags(std::getenv("ZELVANE_TRACE"));
    if (envFlags != 0) {
        // The flags and the sink must be in place before the callback, which may read the flags at
        // once. The registration handle has been stored by then too.
        s.flags = envFlags;
        OpenSinkLocked(s);
        NotifyLocked(s, s.providers.back(), true);
    }
    return ERROR_SUCCESS;
}

// Callbacks run under the same lock, so once this returns the provider's callback is neither
// running nor called again. No disable request is sent.
ULONG UnregisterTraceGuids(TRACEHANDLE RegistrationHandle)
{
    TraceState& s = State();
    std::lock_guard guard(s.lock);
    for (auto it = s.providers.begin(); it != s.providers.end(); ++it) {
        if (it->handle == RegistrationHandle) {
            s.providers.erase(it);
            return ERROR_SUCCESS;
        }
    }
    return ERROR_INVALID_PARAMETER;
}

TRACEHANDLE GetTraceLoggerHandle(PVOID Buffer)
{
    return Buffer != nullptr ? static_cast<EnableBuffer*>(Buffer)->logger : 0;
}

// Takes no lock because it is called inside the control callback, where the lock is already held
// and a second locking would deadlock.
ULONG GetTraceEnableFlags(TRACEHANDLE TraceHandle)
{
    return TraceHandle == kSessionHandle ? State().flags : 0;
}

UCHAR GetTraceEnableLevel(TRACEHANDLE TraceHandle)
{
    return TraceHandle == kSessionHandle ? State().level : 0;
}

// Registering a GUID again replaces its whole set instead of adding to it; a Count of 0 leaves the
// set empty.
ULONG RegisterTraceMessageFormats(LPCGUID MessageGuid, const TRACE_MESSAGE_FORMAT* Formats,
                                  ULONG Count)
{
    if (MessageGuid == nullptr || (Formats == nullptr && Count != 0))
        return ERROR_INVALID_PARAMETER;
    TraceState& s = State();
    std::lock_guard guard(s.lock);
    for (auto& set : s.messageSets) {
        if (set.guid == *MessageGuid) {
            set.formats.assign(Formats, Formats + Count);
            return ERROR_SUCCESS;
        }
    }
    s.messageSets.push_back(
        {*MessageGuid, std::vector<TRACE_MESSAGE_FORMAT>(Formats, Formats + Count)});
    return ERROR_SUCCESS;
}

// Flags and level are not consulted here. The argument list is read up to its null pointer before
// the lock is taken, so a null data pointer cannot be passed as an argument: it ends the list.
ULONG TraceMessageVa(TRACEHANDLE LoggerHandle, ULONG /*MessageFlags*/, LPCGUID MessageGuid,
                     ULONG MessageNumber, va_list MessageArgList)
{
    if (LoggerHandle != kSessionHandle) return ERROR_INVALID_HANDLE;
    std::vector<Arg> args;
    for (;;) {
        const void* data = va_arg(MessageArgList, const void*);
        if (data == nullptr) break;
        size_t length = va_arg(MessageArgList, size_t);
        args.push_back({data, length});
    }
    TraceState& s = State();
    std::lock_guard guard(s.lock);
    if (s.sink == nullptr) return ERROR_SUCCESS;
    const char* format = nullptr;
    if (MessageGuid != nullptr) {
        for (const auto& set : s.messageSets) {
            if (!(set.guid == *MessageGuid)) continue;
            // The search does not stop at a match, so of two entries with the same number the
            // later one wins.
            for (const auto& f : set.formats)
                if (f.MessageNumber == MessageNumber) format = f.Format;
        }
    }
    std::string line;
    if (format != nullptr) {
        Render(line, format, args);
    } else {
        // Without a format the line still carries the data: message 7 with the four bytes 01 00 00
        // 00 becomes "[message 7] 01000000". Each argument shows at most its first 64 bytes.
        char head[32];
        std::snprintf(head, sizeof head, "[message %u]", MessageNumber);
        line = head;
        for (const Arg& a : args) {
            line.push_back(' ');
            for (size_t i = 0; i < a.length && i < 64; ++i) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x",
                              static_cast<const unsigned char*>(a.data)[i]);
                line.append(hex);
            }
        }
    }
    // A format may bring its own newline; one is added only where it is missing.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), s.sink);
    std::fflush(s.sink);
    return ERROR_SUCCESS;
}

ULONG TraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                   ULONG MessageNumber, ...)
{
    va_list args;
    va_start(args, MessageNumber);
    ULONG r = TraceMessageVa(LoggerHandle, MessageFlags, MessageGuid, MessageNumber, args);
    va_end(args);
    return r;
}

// Flags and level belong to the session, so they are shared by all providers, and they are stored
// before the callbacks that read them. Each provider registered with the GUID is notified, not
// just the first.
ULONG EnableTrace(ULONG Enable, ULONG EnableFlag, ULONG EnableLevel, LPCGUID ControlGuid,
                  TRACEHANDLE SessionHandle)
{
    if (ControlGuid == nullptr || SessionHandle != kSessionHandle) return ERROR_INVALID_PARAMETER;
    TraceState& s = State();
    std::lock_guard guard(s.lock);
    s.flags = Enable ? EnableFlag : 0;
    s.level = static_cast<UCHAR>(EnableLevel);
    if (Enable) OpenSinkLocked(s);
    bool found = false;
    for (auto& p : s.providers) {
        if (p.guid == *ControlGuid) {
            NotifyLocked(s, p, Enable != 0);
            found = true;
        }
    }
    return found ? ERROR_SUCCESS : ERROR_NOT_FOUND;
}

// The environment is checked at each call, and the sink is opened here if no provider has done so.
// The text is written as it comes, without an added newline.
void OutputDebugStringA(LPCSTR lpOutputString)
{
    if (lpOutputString == nullptr || ParseFlags(std::getenv("ZELVANE_TRACE")) == 0) return;
    TraceState& s = State();
    std::lock_guard guard(s.lock);
    if (s.sink == nullptr) OpenSinkLocked(s);
    std::fputs(lpOutputString, s.sink);
    std::fflush(s.sink);
}

void OutputDebugStringW(LPCWSTR lpOutputString)
{
    if (lpOutputString == nullptr) return;
    OutputDebugStringA(Utf16ToUtf8String(lpOutputString).c_str());
}
