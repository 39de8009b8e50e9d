#include "platform/loader/LibLoader.h"

#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/loader/NativePath.h"

#include <dlfcn.h>
#include <string>
#include <sys/stat.h>

namespace {

constexpr DWORD kKnownFlags =
    DONT_RESOLVE_DLL_REFERENCES | LOAD_WITH_ALTERED_SEARCH_PATH | LOAD_LIBRARY_SEARCH_SYSTEM32;

bool HasSeparator(const std::string& name)
{
    return name.find('/') != std::string::npos;
}

// dlopen says why only in text; Windows callers tell "missing" from "not a library".
DWORD LoadFailure(const std::string& name)
{
    struct stat st {};
    if (!HasSeparator(name) || stat(name.c_str(), &st) != 0) return ERROR_MOD_NOT_FOUND;
    return ERROR_BAD_EXE_FORMAT;
}

} // namespace

HMODULE LoadLibraryW(LPCWSTR lpLibFileName)
{
    return LoadLibraryExW(lpLibFileName, nullptr, 0);
}

HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags)
{
    if (lpLibFileName == nullptr || *lpLibFileName == 0 || hFile != nullptr ||
        (dwFlags & ~kKnownFlags) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name;
    if (!WidePathToNative(lpLibFileName, name)) return nullptr;
    if ((dwFlags & LOAD_LIBRARY_SEARCH_SYSTEM32) != 0 && !HasSeparator(name))
        name = Pkcs11ModuleFolder() + "/" + name;

    int mode = ((dwFlags & DONT_RESOLVE_DLL_REFERENCES) != 0 ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL;
    void* handle = dlopen(name.c_str(), mode);
    if (handle == nullptr) {
        SetLastError(LoadFailure(name));
        return nullptr;
    }
    return static_cast<HMODULE>(handle);
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    if (hModule == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // An ordinal (a number in the pointer's low word) names nothing here.
    if (reinterpret_cast<ULONG_PTR>(lpProcName) <= 0xFFFF) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    dlerror();
    void* symbol = dlsym(hModule, lpProcName);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE hLibModule)
{
    if (hLibModule == nullptr || dlclose(hLibModule) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

HMODULE GetModuleHandleW(LPCWSTR lpModuleName)
{
    if (lpModuleName == nullptr) return static_cast<HMODULE>(dlopen(nullptr, RTLD_NOW));
    std::string name;
    if (!WidePathToNative(lpModuleName, name)) return nullptr;
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // RTLD_NOLOAD took a reference; this call must not keep one.
    dlclose(handle);
    return static_cast<HMODULE>(handle);
}

UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize)
{
    std::string folder = Pkcs11ModuleFolder();
    int cch = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, folder.c_str(), -1, nullptr, 0);
    if (cch <= 0) return 0;
    if (lpBuffer == nullptr || uSize < static_cast<UINT>(cch)) return static_cast<UINT>(cch);
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, folder.c_str(), -1, lpBuffer, cch);
    return static_cast<UINT>(cch - 1);
}
