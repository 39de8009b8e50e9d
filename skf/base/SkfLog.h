// The levelled log of the smart-key components: each line goes to the debugger output and is
// appended to an hourly file "<prefix>_YYYY-MM-DD-HH.log". Each component sets its own level,
// tag and prefix once at load. PINs, keys, random bytes that become keys and decrypted data are
// never handed to these writers.
#pragma once

#include "platform/core/WinTypes.h"

#include <ctime>
#include <string>

inline constexpr int LOG_LEVEL_ERROR = 1;
inline constexpr int LOG_LEVEL_WARN = 2;
inline constexpr int LOG_LEVEL_INFO = 3;
inline constexpr int LOG_LEVEL_DEBUG = 4;
// Every line and every hex dump.
inline constexpr int LOG_LEVEL_ALL = 5;

inline constexpr size_t LOG_LINE_MAX = 4096;       // a longer line is cut
inline constexpr size_t LOG_NAME_MAX = 260;        // tag and prefix, with their NUL
inline constexpr ULONG HEX_DUMP_MAX_BYTES = 20479; // larger data is not dumped

// The level, the tag written in every line, and the prefix as the component names it: a
// "C:\morrelsoft\<stem>" prefix (any case) is $ZELVANE_HOME/morrelsoft/<stem>, whose folder
// is never created; an empty or any other prefix writes no file.
void SetLogConfig(int nLevel, const char* szTag, const char* szPathPrefix);
int GetLogLevel();

// The local time the writers stamp lines and name files with; null restores the clock.
using LogClock = void (*)(struct tm* pNow);
void SetLogClock(LogClock pfnClock);

// The file a line written at that time goes to; empty when no file is written.
std::string LogFilePath(const struct tm& when);

void WriteLog(int nLevel, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
// At level 4 and above, the data as one line of upper-case hex without prefix or header.
void HexDump(const BYTE* pbData, ULONG cbData);

// The "loglevel" key of section "exe_config" in the file, nDefault when either is missing.
int ReadLogLevel(LPCWSTR szConfigPath, int nDefault);
// "config.ini" in the folder of the module's file.
std::u16string ConfigFileBeside(HMODULE hModule);
