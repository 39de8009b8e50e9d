// Initialisation files read and written as kernel32 does: "[section]" lines, "key=value" lines,
// names without regard to case, ";" comment lines. The file may be a named stream
// ("FILE:NAME", platform/core/FileStreams.h), as the zone mark of a downloaded file is.
#pragma once

#include "platform/core/WinTypes.h"

// The leading decimal number of the key's value; nDefault when the file, the section or the key
// is missing. A value without leading digits gives 0, and so does a negative one (the result is
// unsigned). The file is read as UTF-8 and at most 64 KiB of it.
UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName);

// Sets the key of the section to the value, adding the key (and the section) when missing; a
// null value removes the key, a null key the whole section. A file is replaced as one step,
// never written through a symbolic link; a missing one is created (mode 0600). FALSE with the
// last error on failure.
BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                LPCWSTR lpFileName);
