// GUIDs: new random ones and their registry text form. The COM layer names its objects with
// the same two functions.
#pragma once

#include "platform/core/WinTypes.h"

using REFGUID = const GUID&;

// A new random GUID (version 4, RFC 4122 variant) from the system's random source.
// E_FAIL when the source gives nothing.
HRESULT CoCreateGuid(GUID* pguid);

// The registry form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} (38 characters, upper-case hex) and
// a NUL. Returns the characters written with the NUL (39), or 0 when cchMax is below 39.
inline constexpr int GUID_STRING_CHARS = 38;
int StringFromGUID2(REFGUID rguid, WCHAR* lpsz, int cchMax);
