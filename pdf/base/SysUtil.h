// The registry, the shell, the printer and the system's text services, as the viewer reaches
// them. Strings returned by pointer are new heap strings the caller frees with free().
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

// A string value as a new wide string, or null. Under HKEY_LOCAL_MACHINE a missing key or value
// is looked for once more in the 64-bit view.
WCHAR* ReadRegStr(HKEY root, const WCHAR* subkey, const WCHAR* valueName);
// Deletes the key and everything below it; true also when it does not exist. Keys carry no
// access lists here, so grantAccess changes nothing.
bool DeleteRegKey(HKEY root, const WCHAR* subkey, bool grantAccess = false);
// The final target of a link (a symbolic link), or null when path is none or leads nowhere.
WCHAR* ResolveShellLink(const WCHAR* path);
// Opens a file or address with its handler (the verb null or "open"); false for null.
bool LaunchFile(const WCHAR* path, const WCHAR* params = nullptr, const WCHAR* verb = nullptr);
WCHAR* GetDefaultPrinterName();
// The local printers' names joined with "|", or null when none is left. With
// EXCLUDE_VIRTUAL_PRINTER a printer that offers no media type is left out unless its port
// names a USB device (a file or PDF printer is virtual; a USB printer may not say).
inline constexpr int EXCLUDE_VIRTUAL_PRINTER = 1;
WCHAR* GetAllPrinterNames(int flags);
// The Windows code page the text most likely is in, or 0.
UINT GuessTextCodepage(const char* data, size_t len);

// COM for the scope of the object, on the calling thread; released only when it was taken.
class ScopedCom {
public:
    ScopedCom();
    ~ScopedCom();
    ScopedCom(const ScopedCom&) = delete;
    ScopedCom& operator=(const ScopedCom&) = delete;

private:
    bool m_initialized;
};

namespace win {
// The system's IsAppThemed ("uxtheme.dll"), false when the library or function is missing.
bool IsAppThemed();
} // namespace win

// A DWORD value; true only when it was read.
bool ReadRegDword(HKEY root, const WCHAR* subkey, const WCHAR* valueName, DWORD* value);
// Asks the system to keep data execution prevention on for the process.
void EnableDataExecutionPrevention();
// The high 32 bits of the file's version (major << 16 | minor); 0 without a version.
DWORD GetFileVersion(const WCHAR* path);
// Starts the command line as a new process (no shell, no inherited descriptor) in currDir
// (null: ours). The process handle, which the caller closes, or null.
HANDLE LaunchProcess(const WCHAR* cmdLine, const WCHAR* currDir = nullptr, DWORD flags = 0);
// Starts the program argv[0] with the arguments argv[1..argc) as they are, each quoted so that
// the program reads it back unchanged (no shell); the process handle is closed. False when the
// program's path holds a quote or the program cannot be started.
bool LaunchArguments(WCHAR* const* argv, size_t argc);

// A monitor enumeration callback: extends the rectangle (a RectI*, position and size) in data to
// the union with each monitor's rectangle. TRUE, so that the enumeration goes on.
BOOL MonitorEnumUnionProc(HMONITOR hMonitor, HDC hdc, LPRECT rcMonitor, LPARAM data);
// The cursor lies inside the window's rectangle, edges included.
bool IsCursorOverWindow(HWND hwnd);

// Puts the text (CF_UNICODETEXT) on the clipboard. Unless appendOnly, the clipboard is opened
// and emptied first and closed after; appendOnly adds to what the caller has open. True when the
// text's memory could be allocated.
bool CopyTextToClipboard(const WCHAR* text, bool appendOnly = false);
// The same for a bitmap (CF_BITMAP): a DIB section goes as a device-dependent copy the clipboard
// owns, any other bitmap itself. True when the clipboard took it.
bool CopyImageToClipboard(HBITMAP hbmp, bool appendOnly = false);
