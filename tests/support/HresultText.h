// An HRESULT as its eight hex digits, for failure messages that name the code.
#pragma once

#include "platform/core/WinTypes.h"

#include <cstdio>
#include <string>

inline std::string Hex(HRESULT hr)
{
    char s[16];
    std::snprintf(s, sizeof s, "0x%08X", static_cast<unsigned>(hr));
    return s;
}
