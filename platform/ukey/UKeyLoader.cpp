#include "platform/ukey/UKeyLoader.h"

#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/loader/LibLoader.h"

#include <cstdlib>
#include <string>

HMODULE LoadUKeyLibrary()
{
    const char* path = std::getenv(kUKeyLibrarySetting);
    if (path == nullptr || *path == 0) return LoadLibraryW(kUKeyLibraryName);
    std::string file(path);
    if (file.find('/') == std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string wide = Utf8ToUtf16String(file);
    return LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}
