// The smart-key utilities' side of the device library: whether it is bound, its list of the
// keys plugged in, and a key opened for the length of a call.
#pragma once

#include "skf/base/DeviceLibrary.h"

#include <vector>

// The capacity of the key list handed to the device library.
inline constexpr ULONG KEYS_MAX = 8;

inline bool DeviceLibraryBound()
{
    return g_FuncList != nullptr && g_initTrue != 0;
}

// A key opened through the device library, closed on every path.
class OpenKey {
public:
    OpenKey() = default;
    ~OpenKey() { Close(); }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    void Close()
    {
        if (h != nullptr) g_FuncList->CloseToken(h);
        h = nullptr;
    }
    UK_HANDLE h = nullptr;
};

// The device library's name list, each entry NUL-terminated whatever the library wrote.
struct TokenNames {
    std::vector<char> buffer = std::vector<char>(KEYS_MAX * UK_TOKEN_NAME_LEN, '\0');
    ULONG count = KEYS_MAX;
    ULONG Enum() { return g_FuncList->uk_EnumToken(buffer.data(), &count); }
    const char* Name(ULONG i)
    {
        buffer[(i + 1) * UK_TOKEN_NAME_LEN - 1] = '\0';
        return buffer.data() + i * UK_TOKEN_NAME_LEN;
    }
    const char* First() { return Name(0); }
};
