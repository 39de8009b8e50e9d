#include "platform/ukey/UKeyLoader.h"

#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/loader/LibLoader.h"

#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

HMODULE LoadPath(const std::string& path)
{
    std::u16string wide = Utf8ToUtf16String(path);
    return LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// The folders the system's loader would search for a name the given object loads (its RUNPATH
// with $ORIGIN expanded, LD_LIBRARY_PATH, the system folders). dlopen itself takes them from
// whichever object calls it, and that is not always the one asking: a sanitizer's interceptor,
// or a shared platform library, stands between.
std::vector<std::string> SearchFolders(const void* pvCaller)
{
    std::vector<std::string> folders;
    Dl_info info{};
    void* map = nullptr;
    if (dladdr1(pvCaller, &info, &map, RTLD_DL_LINKMAP) == 0 || map == nullptr) return folders;
    Dl_serinfo size{};
    if (dlinfo(map, RTLD_DI_SERINFOSIZE, &size) != 0 || size.dls_size < sizeof(Dl_serinfo))
        return folders;
    std::vector<unsigned char> buffer(size.dls_size);
    auto* serinfo = reinterpret_cast<Dl_serinfo*>(buffer.data());
    serinfo->dls_size = size.dls_size;
    serinfo->dls_cnt = size.dls_cnt;
    if (dlinfo(map, RTLD_DI_SERINFO, serinfo) != 0) return folders;
    for (unsigned i = 0; i < serinfo->dls_cnt; ++i)
        if (serinfo->dls_serpath[i].dls_name != nullptr && *serinfo->dls_serpath[i].dls_name != 0)
            folders.emplace_back(serinfo->dls_serpath[i].dls_name);
    return folders;
}

} // namespace

HMODULE LoadUKeyLibraryFor(const void* pvCaller)
{
    const char* path = std::getenv(kUKeyLibrarySetting);
    if (path != nullptr && *path != 0) {
        std::string file(path);
        if (file.find('/') == std::string::npos) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return LoadPath(file);
    }
    const std::string name = Utf16ToUtf8String(kUKeyLibraryName);
    for (const std::string& folder : SearchFolders(pvCaller)) {
        std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), F_OK) == 0) return LoadPath(candidate);
    }
    return LoadLibraryW(kUKeyLibraryName);
}

__attribute__((noinline)) HMODULE LoadUKeyLibrary()
{
    return LoadUKeyLibraryFor(__builtin_return_address(0));
}
