// Shared libraries loaded by name at run time (dlopen underneath), and the folder that
// PKCS#11 modules are loaded from.
#pragma once

#include "platform/core/WinTypes.h"

// Callers cast it to the function's real type; a pointer to a function without parameters or
// result is the one every such cast may start from without a warning.
using FARPROC = void (*)();

// LoadLibraryExW flags this layer understands; any other flag fails with
// ERROR_INVALID_PARAMETER.
inline constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;   // bind symbols lazily
inline constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008; // paths are taken as given
inline constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;  // a bare name: the system folder

// Null with the thread's last error on failure: ERROR_MOD_NOT_FOUND (no such library),
// ERROR_BAD_EXE_FORMAT (a file that is no loadable library), ERROR_INVALID_NAME (a name that
// is no valid UTF-16), ERROR_INVALID_PARAMETER. A name without '/' is looked up as the system's
// dynamic loader looks up libraries; a name with one is the path of the file.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);

// ERROR_PROC_NOT_FOUND when the library exports no such name; ordinals are not supported.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

// Drops one reference; the library is unloaded with the last one.
BOOL FreeLibrary(HMODULE hLibModule);

// Libraries that the layer itself stands for (the Windows system libraries whose functions the
// modules look up by name at run time). LoadLibraryW of the registered name, in any case, gives
// a handle whose GetProcAddress asks the resolver; FreeLibrary of it does nothing. The name
// joined to the system directory (GetSystemDirectoryW, either separator) names it too. The module
// offering the functions registers once, at start-up; a second registration of a name fails.
using BUILTIN_PROC_RESOLVER = FARPROC (*)(LPCSTR lpProcName);
BOOL RegisterBuiltinLibrary(LPCWSTR lpLibFileName, BUILTIN_PROC_RESOLVER pfnResolve);

// The handle of a library the process has loaded already, without taking a reference; null
// names the program itself. ERROR_MOD_NOT_FOUND when it is not loaded.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);

// GetModuleHandleExW flags. FROM_ADDRESS: lpModuleName is an address inside the module wanted.
// UNCHANGED_REFCOUNT: the handle is not counted (the caller must not free it).
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

// As GetModuleHandleW, or by an address inside the module. Without UNCHANGED_REFCOUNT the handle
// holds a reference that FreeLibrary drops. FALSE with ERROR_MOD_NOT_FOUND when nothing loaded
// holds the address or name, ERROR_INVALID_PARAMETER for unknown flags or a null out pointer.
BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);

// The path of a loaded module's file; null names the program. Returns the characters written
// without the NUL. When nSize cannot hold the path and its NUL, the path is cut to nSize - 1
// characters, nSize is returned and the last error is ERROR_INSUFFICIENT_BUFFER. 0 with
// ERROR_MOD_NOT_FOUND for a handle that names nothing loaded.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

namespace zelvane::detail {
// One copy in every module that includes this header: its address tells the module apart.
[[gnu::visibility("hidden")]] inline void ModuleAnchor() {}
} // namespace zelvane::detail

// The handle of the module (program, plug-in, control or library) whose code calls it, as
// Windows modules keep the HINSTANCE their entry point received. Not counted.
[[gnu::visibility("hidden")]] inline HMODULE ZelvaneThisModule()
{
    HMODULE h = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&zelvane::detail::ModuleAnchor), &h);
    return h;
}

// The folder PKCS#11 modules are loaded from: the setting ZELVANE_PKCS11_DIR when it is set,
// otherwise the system's PKCS#11 module folder. Returns the length without the terminator, or,
// when uSize is too small, the size needed including it; 0 on failure with the last error.
UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
