// UTF-16 texts from ASCII ones (paths, names), for calls that take the wide forms.
#pragma once

#include <string>

inline std::u16string Wide(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}
