#include "platform/core/Profile.h"

#include "platform/core/StateRoot.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/core/WinFile.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Larger files are not configuration files.
constexpr size_t PROFILE_MAX_BYTES = 64 * 1024;

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

bool SameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The value's text, or false when the section or key is not there.
bool FindValue(std::string_view text, std::string_view section, std::string_view key,
               std::string_view& value)
{
    bool bInSection = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            size_t close = line.find(']');
            bInSection = close != std::string_view::npos &&
                         SameName(Trim(line.substr(1, close - 1)), section);
            continue;
        }
        size_t eq = line.find('=');
        if (!bInSection || eq == std::string_view::npos) continue;
        if (SameName(Trim(line.substr(0, eq)), key)) {
            value = Trim(line.substr(eq + 1));
            return true;
        }
    }
    return false;
}

} // namespace

UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName)
{
    const UINT uDefault = static_cast<UINT>(nDefault);
    std::string path;
    if (lpAppName == nullptr || lpKeyName == nullptr || !PathToUtf8(lpFileName, path))
        return uDefault;
    std::vector<BYTE> data;
    if (ReadSmallFile(path, data, PROFILE_MAX_BYTES) != ERROR_SUCCESS) return uDefault;
    std::string section = Utf16ToUtf8String(lpAppName);
    std::string key = Utf16ToUtf8String(lpKeyName);
    std::string_view value;
    if (!FindValue(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                   section, key, value))
        return uDefault;
    UINT result = 0;
    for (char c : value) {
        if (c < '0' || c > '9') break;
        UINT digit = static_cast<UINT>(c - '0');
        // Saturates rather than wrapping into a small number.
        result = result > (UINT32_MAX - digit) / 10 ? UINT32_MAX : result * 10 + digit;
    }
    return result;
}
