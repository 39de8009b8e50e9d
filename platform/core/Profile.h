// Initialisation files read as kernel32 reads them: "[section]" lines, "key=value" lines, names
// without regard to case, ";" comment lines.
#pragma once

#include "platform/core/WinTypes.h"

// The leading decimal number of the key's value; nDefault when the file, the section or the key
// is missing. A value without leading digits gives 0, and so does a negative one (the result is
// unsigned). The file is read as UTF-8 and at most 64 KiB of it.
UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName);
