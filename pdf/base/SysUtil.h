// The registry, the shell, the printer and the system's text services, as the viewer reaches
// them. Strings returned by pointer are new heap strings the caller frees with free().
#pragma once

#include "platform/core/WinTypes.h"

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
