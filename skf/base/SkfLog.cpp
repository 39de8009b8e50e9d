/*
 * Turns messages and hex dumps into single lines, sends each to the debugger output and then
 * appends it to an hourly file. WriteLog and HexDump read the clock once per line, and that one
 * time also picks the file through LogFilePath. Level, tag and prefix are globals without a lock,
 * so SetLogConfig and SetLogClock belong before other threads start logging. File errors are
 * swallowed, so logging does not make a caller fail.
 */
#include "skf/base/SkfLog.h"

#include "platform/core/Profile.h"
#include "platform/core/StateRoot.h"
#include "platform/loader/LibLoader.h"
#include "platform/sync/Threads.h"
#include "platform/trace/DebugOutput.h"
#include "skf/soft/SoftRSA.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <unistd.h>

namespace {

// Indexed by level 1 to 4. LOG_LEVEL_ALL is 5 and has no entry: it serves as a threshold, and
// WriteLog refuses it as a line's level.
constexpr const char* LEVEL_PREFIX[] = {"", "[ERROR] ", "[WARN] ", "[INFO] ", "[DEBUG] "};
// The Windows folder the components name, and where it is on this system.
constexpr std::string_view WINDOWS_LOG_FOLDER = "c:\\morrelsoft\\";
constexpr const char* LOG_FOLDER = "/morrelsoft/";
constexpr mode_t LOG_FILE_MODE = 0600;
constexpr DWORD MODULE_PATH_MAX = 4096;

int g_logLevel = LOG_LEVEL_ALL;
char g_logTag[LOG_NAME_MAX] = "";
char g_logPath[LOG_NAME_MAX] = "";

void SystemClock(struct tm* pNow)
{
    time_t now = time(nullptr);
    // localtime_r fills the caller's struct, where localtime would share one static buffer between
    // threads.
    localtime_r(&now, pNow);
}

LogClock g_clock = SystemClock;

// Appends the text to the hour's file; the folder must exist and the file is never reached
// through a symbolic link.
void AppendToFile(const struct tm& now, const char* pText, size_t cbText)
{
    std::string path = LogFilePath(now);
    if (path.empty()) return;
    // The file is opened and closed for each line, so a new hour needs no rollover step. O_APPEND
    // puts each write at the current end, even when several processes share the file.
    int fd =
        open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, LOG_FILE_MODE);
    if (fd < 0) return;
    // write may take only part of the text, so the rest is retried; an error drops what is left.
    while (cbText > 0) {
        ssize_t n = write(fd, pText, cbText);
        if (n <= 0) break;
        pText += n;
        cbText -= static_cast<size_t>(n);
    }
    close(fd);
}

// pText must have its NUL at cbText: the debugger output stops at the NUL, the file write goes by
// the length.
void Emit(const struct tm& now, const char* pText, size_t cbText)
{
    OutputDebugStringA(pText);
    AppendToFile(now, pText, cbText);
}

} // namespace

void SetLogConfig(int nLevel, const char* szTag, const char* szPathPrefix)
{
    g_logLevel = nLevel;
    // A null becomes an empty string, and a longer name is cut to 259 characters plus the NUL.
    std::snprintf(g_logTag, sizeof(g_logTag), "%s", szTag != nullptr ? szTag : "");
    std::snprintf(g_logPath, sizeof(g_logPath), "%s", szPathPrefix != nullptr ? szPathPrefix : "");
}

int GetLogLevel()
{
    return g_logLevel;
}

void SetLogClock(LogClock pfnClock)
{
    g_clock = pfnClock != nullptr ? pfnClock : SystemClock;
}

std::string LogFilePath(const struct tm& when)
{
    std::string_view prefix = g_logPath;
    // The folder has 14 characters, so a prefix of 14 or fewer has no stem. This test also keeps
    // prefix[i] within bounds in the loop below.
    if (prefix.size() <= WINDOWS_LOG_FOLDER.size()) return {};
    for (size_t i = 0; i < WINDOWS_LOG_FOLDER.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(prefix[i])) != WINDOWS_LOG_FOLDER[i]) return {};
    std::string_view stem = prefix.substr(WINDOWS_LOG_FOLDER.size());
    // The stem names a file in that folder, nothing below or above it.
    if (stem.find_first_of("/\\") != std::string_view::npos || stem == "." || stem == "..")
        return {};
    char suffix[64];
    // struct tm counts years from 1900 and months from 0, so tm_mon 2 with tm_hour 9 gives "03"
    // and "09".
    std::snprintf(suffix, sizeof(suffix), "_%04d-%02d-%02d-%02d.log", when.tm_year + 1900,
                  when.tm_mon + 1, when.tm_mday, when.tm_hour);
    return GetZelvaneHome() + LOG_FOLDER + std::string(stem) + suffix;
}

void WriteLog(int nLevel, const char* szFormat, ...)
{
    if (nLevel < LOG_LEVEL_ERROR || nLevel > LOG_LEVEL_DEBUG || nLevel > g_logLevel ||
        szFormat == nullptr)
        return;
    struct tm now {};
    g_clock(&now);
    char line[LOG_LINE_MAX];
    int cb = std::snprintf(line, sizeof(line), "%s%s %04d-%02d-%02d %02d:%02d:%02d Pid:[%#x] ",
                           LEVEL_PREFIX[nLevel], g_logTag, now.tm_year + 1900, now.tm_mon + 1,
                           now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec,
                           static_cast<unsigned>(GetCurrentThreadId()));
    if (cb < 0) return;
    // snprintf returns the length it wanted, not what it stored, so the value is capped before it
    // serves as an offset.
    size_t used = std::min(static_cast<size_t>(cb), sizeof(line) - 1);
    va_list args;
    va_start(args, szFormat);
    int cbMessage = std::vsnprintf(line + used, sizeof(line) - used, szFormat, args);
    va_end(args);
    // With 60 bytes used and a message wanting 5000, used is capped at 4095, then steps back to
    // 4094 for the newline, leaving 4095 for the NUL.
    if (cbMessage > 0) used = std::min(used + static_cast<size_t>(cbMessage), sizeof(line) - 1);
    // The newline always ends the line, also when the message was cut.
    if (used == sizeof(line) - 1) --used;
    line[used++] = '\n';
    line[used] = '\0';
    Emit(now, line, used);
}

void HexDump(const BYTE* pbData, ULONG cbData)
{
    if (g_logLevel < LOG_LEVEL_DEBUG || pbData == nullptr || cbData > HEX_DUMP_MAX_BYTES) return;
    // The extra byte is for the newline, which overwrites the formatter's NUL and pushes the new
    // one along by one.
    auto text = std::make_unique<char[]>(HEX_TEXT_BUFFER_SIZE + 1);
    if (FormatHexUpper(pbData, cbData, text.get()) != 0) return;
    size_t cb = std::strlen(text.get());
    text[cb++] = '\n';
    text[cb] = '\0';
    struct tm now {};
    g_clock(&now);
    Emit(now, text.get(), cb);
}

int ReadLogLevel(LPCWSTR szConfigPath, int nDefault)
{
    UINT level = GetPrivateProfileIntW(u"exe_config", u"loglevel", nDefault, szConfigPath);
    // A plain cast of a value above INT_MAX could turn negative and silence every line; capped, it
    // still lets all levels through.
    return level > INT_MAX ? INT_MAX : static_cast<int>(level);
}

std::u16string ConfigFileBeside(HMODULE hModule)
{
    std::u16string path(MODULE_PATH_MAX, u'\0');
    DWORD cch = GetModuleFileNameW(hModule, path.data(), MODULE_PATH_MAX);
    // A path that does not fit is reported as the full buffer size, so that case gives an empty
    // result rather than a cut path.
    if (cch == 0 || cch >= MODULE_PATH_MAX) return {};
    path.resize(cch);
    size_t slash = path.find_last_of(u'/');
    if (slash == std::u16string::npos) return {};
    path.resize(slash + 1);
    return path + u"config.ini";
}
