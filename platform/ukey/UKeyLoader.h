// Finding the smart-key device library: its users load it by name, as they would on Windows,
// and a setting points them at another file.
#pragma once

#include "platform/core/WinTypes.h"

// The name users load: found through the loading object's RUNPATH ($ORIGIN for the smart-key
// objects, which share one folder).
inline constexpr WCHAR kUKeyLibraryName[] = u"VELM_WEXO_LIB.so";
// The same name for log lines: a constant, so that code running before the dynamic
// initialisation of its own object (a library's constructors) can use it.
inline constexpr char kUKeyLibraryNameA[] = "VELM_WEXO_LIB.so";
static_assert([] {
    for (size_t i = 0; i < sizeof kUKeyLibraryNameA; ++i)
        if (kUKeyLibraryName[i] != static_cast<WCHAR>(kUKeyLibraryNameA[i])) return false;
    return sizeof kUKeyLibraryNameA == sizeof kUKeyLibraryName / sizeof(WCHAR);
}());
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
