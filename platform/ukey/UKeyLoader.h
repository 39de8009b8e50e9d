// Finding the smart-key device library: its users load it by name, as they would on Windows,
// and a setting points them at another file.
#pragma once

#include "platform/core/WinTypes.h"

// The name users load: found through the loading object's RUNPATH ($ORIGIN for the smart-key
// objects, which share one folder).
inline constexpr WCHAR kUKeyLibraryName[] = u"VELM_WEXO_LIB.so";
// The setting that names the library's file instead (a path).
inline constexpr char kUKeyLibrarySetting[] = "ZELVANE_UKEY_LIBRARY";

// The setting's path when it is set; else kUKeyLibraryName in the first folder the system's
// loader would search for the calling object (its RUNPATH first); else the name as LoadLibraryW
// finds it. Null with the thread's last error as LoadLibraryW leaves it;
// ERROR_INVALID_PARAMETER for a setting that is no path (a bare name would be searched for,
// not taken as given).
HMODULE LoadUKeyLibrary();
// The same on behalf of the object that holds the given address.
HMODULE LoadUKeyLibraryFor(const void* pvCaller);
