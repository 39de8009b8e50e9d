// Bytes of a text, as the soft-algorithm tests hand data to the SKF calls.
#pragma once

#include "platform/core/WinTypes.h"

#include <string>
#include <vector>

inline std::vector<BYTE> ToBytes(const std::string& s)
{
    return std::vector<BYTE>(s.begin(), s.end());
}
