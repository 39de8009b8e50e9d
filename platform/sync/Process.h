// Processes as processthreadsapi starts them. A command line is taken apart by the Windows
// rules, and nothing between it and the program reads it again: no shell, so no character of
// a document's path or a page's text means anything but itself.
#pragma once

#include "platform/core/WinFile.h"
#include "platform/core/WinTypes.h"
#include "platform/sync/Threads.h"

struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// Creation flags without an effect here (there is no console and no window station), accepted.
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

// The program is lpApplicationName, or else the first element of the command line (up to the
// closing quote when it begins with one, else up to the first blank); a name without "/" is
// looked up in the absolute folders of PATH, a relative path is taken from the caller's current
// directory. The program's argv is the command line split as the C run-time splits it (blanks
// separate, quotes group, 2n backslashes before a quote give n and the quote groups, 2n + 1 give
// n and a literal quote, "" inside quotes a literal quote). The program runs in
// lpCurrentDirectory (or the caller's), in a session of its own, with the caller's environment,
// default signal handling, and no descriptor of the caller: standard input, output and error
// are /dev/null, as for a program started from a windowed application. bInheritHandles must be
// FALSE and lpEnvironment null (ERROR_NOT_SUPPORTED). ERROR_FILE_NOT_FOUND when the program is
// not found, ERROR_ACCESS_DENIED when it may not run, ERROR_BAD_EXE_FORMAT when it is no
// program, ERROR_DIRECTORY for a missing lpCurrentDirectory. Both handles close with
// CloseHandle; the process handle is signalled when the program ends.
BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                    SECURITY_ATTRIBUTES* lpProcessAttributes,
                    SECURITY_ATTRIBUTES* lpThreadAttributes, BOOL bInheritHandles,
                    DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                    LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation);
// STILL_ACTIVE while the process runs; then its exit status (128 + the signal's number when a
// signal ended it).
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);

// Data execution prevention is always on for the processes of this system: the loader maps no
// writable memory executable. TRUE for a policy that asks for it (PROCESS_DEP_ENABLE), FALSE
// with ERROR_ACCESS_DENIED for one that would turn it off. "kernel32.dll" offers it by name.
inline constexpr DWORD PROCESS_DEP_ENABLE = 0x00000001;
BOOL SetProcessDEPPolicy(DWORD dwFlags);
