// What the viewer base tests share: heap strings read and freed, and a peer program's output.
#pragma once

#include "platform/core/StringConv.h"

#include <cstdio>
#include <cstdlib>
#include <string>

inline std::u16string W(const char16_t* s)
{
    return s != nullptr ? std::u16string(s) : std::u16string(u"<null>");
}

// Takes a new heap string and frees it.
inline std::u16string Take(char16_t* s)
{
    std::u16string out = W(s);
    std::free(s);
    return out;
}
inline std::string Take(char* s)
{
    std::string out = s != nullptr ? s : "<null>";
    std::free(s);
    return out;
}

inline std::u16string U(const std::string& s)
{
    return Utf8ToUtf16String(s);
}

// The standard output of a command line the test writes itself.
inline std::string Capture(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}
