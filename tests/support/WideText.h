// UTF-8 and UTF-16 text in tests: the strings the windowing layer and the wide calls take and give.
#pragma once

#include "platform/core/StringConv.h"
#include "platform/core/WinTypes.h"

#include <string>

inline std::u16string W(const std::string& s)
{
    return Utf8ToUtf16String(s);
}

inline std::string U8(const std::u16string& s)
{
    return Utf16ToUtf8String(s);
}

// A null pointer reads as empty text.
inline std::string U8(const WCHAR* s)
{
    return s != nullptr ? Utf16ToUtf8String(std::u16string(s)) : std::string();
}

// UTF-16 from ASCII text (paths, names), one unit per byte.
inline std::u16string Wide(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}
