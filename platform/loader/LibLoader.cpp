/*
 * Gives Windows-style module calls on top of dlopen, dlsym, dlinfo and dlclose, together with a
 * process-wide table of libraries that exist only as a resolver function. A module handle is
 * therefore one of two things: the address of a table entry or a dlopen handle, and
 * BuiltinFromHandle tells them apart before a handle reaches the dl functions. Loading tries the
 * table by name first and goes to the file system only when no entry matches. Entries must be
 * registered before they are loaded; they are filled from the front and never cleared, so their
 * handles stay valid.
 */
#include "platform/loader/LibLoader.h"

#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/loader/NativePath.h"

#include <array>
#include <atomic>
#include <dlfcn.h>
#include <link.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// LoadLibraryExW refuses any other flag. LOAD_WITH_ALTERED_SEARCH_PATH is accepted but changes
// nothing in the load.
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
    // A name without a slash was searched for by dlopen along its own paths, so a stat relative to
    // the current folder would say nothing about it; it counts as missing.
    if (!HasSeparator(name) || stat(name.c_str(), &st) != 0) return ERROR_MOD_NOT_FOUND;
    return ERROR_BAD_EXE_FORMAT;
}

// Few and registered at start-up: a fixed table whose entries' addresses are their handles, so
// they can never equal a dlopen handle. Room for every system library the layer stands for.
struct BuiltinLibrary {
    // Written once, before resolve is set, and compared only under BuiltinsLock.
    std::u16string lowerName;
    // Also marks the entry as in use: null means free. Being atomic, it can be read without the
    // lock when a handle is checked.
    std::atomic<BUILTIN_PROC_RESOLVER> resolve{nullptr};
};
// Built on first use: other modules register from their own static initialisers.
constexpr size_t kMaxBuiltins = 32;
std::array<BuiltinLibrary, kMaxBuiltins>& Builtins()
{
    static std::array<BuiltinLibrary, kMaxBuiltins> builtins;
    return builtins;
}
std::mutex& BuiltinsLock()
{
    static std::mutex lock;
    return lock;
}

// Folds ASCII letters only, so 'A' (65) becomes 'a' (97), while any other letter has to match
// exactly.
std::u16string Lower(std::u16string_view name)
{
    std::u16string out(name);
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return out;
}

BuiltinLibrary* FindBuiltinByName(const std::u16string& lower)
{
    std::lock_guard<std::mutex> guard(BuiltinsLock());
    for (BuiltinLibrary& b : Builtins())
        if (b.resolve.load() != nullptr && b.lowerName == lower) return &b;
    return nullptr;
}

// A builtin by its name, or by its name in the system directory: callers that load system
// libraries by full path join that folder and the name with either separator.
BuiltinLibrary* FindBuiltin(LPCWSTR lpName)
{
    std::u16string lower = Lower(lpName);
    if (BuiltinLibrary* b = FindBuiltinByName(lower)) return b;
    // With a system directory of /opt/mods, "/opt/mods\Foo.dll" splits at the backslash into
    // "/opt/mods" and "foo.dll", and the second part is looked up alone. Any other folder fails
    // the comparison, so a private copy of a library is not replaced by the builtin.
    size_t sep = lower.find_last_of(u"\\/");
    if (sep == std::u16string::npos) return nullptr;
    std::u16string folder = lower.substr(0, sep);
    while (folder.size() > 1 && (folder.back() == u'/' || folder.back() == u'\\'))
        folder.pop_back();
    WCHAR system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    // A result of MAX_PATH or more is the size needed, not a length written, so the buffer holds
    // nothing usable.
    if (n == 0 || n >= MAX_PATH) return nullptr;
    std::u16string systemFolder = Lower(std::u16string_view(system, n));
    while (systemFolder.size() > 1 && systemFolder.back() == u'/')
        systemFolder.pop_back();
    if (folder != systemFolder) return nullptr;
    return FindBuiltinByName(lower.substr(sep + 1));
}

// Compares addresses and never dereferences h, so a dlopen handle or null can be passed. It takes
// no lock: the addresses are fixed and only the atomic is read.
BuiltinLibrary* BuiltinFromHandle(HMODULE h)
{
    for (BuiltinLibrary& b : Builtins())
        if (reinterpret_cast<HMODULE>(&b) == h) return b.resolve.load() != nullptr ? &b : nullptr;
    return nullptr;
}

} // namespace

BOOL RegisterBuiltinLibrary(LPCWSTR lpLibFileName, BUILTIN_PROC_RESOLVER pfnResolve)
{
    if (lpLibFileName == nullptr || *lpLibFileName == 0 || pfnResolve == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string lower = Lower(lpLibFileName);
    std::lock_guard<std::mutex> guard(BuiltinsLock());
    for (BuiltinLibrary& b : Builtins()) {
        // Entries fill in order, so a duplicate is met before the first free entry. A duplicate
        // and a full table both end in ERROR_ALREADY_EXISTS, and the first registration stays.
        if (b.resolve.load() != nullptr && b.lowerName == lower) break;
        if (b.resolve.load() == nullptr) {
            b.lowerName = std::move(lower);
            // Stored last: a non-null resolver tells readers that the name is complete.
            b.resolve.store(pfnResolve);
            return TRUE;
        }
    }
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
}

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
    if (BuiltinLibrary* pBuiltin = FindBuiltin(lpLibFileName))
        return reinterpret_cast<HMODULE>(pBuiltin);
    std::string name;
    if (!WidePathToNative(lpLibFileName, name)) return nullptr;
    // Only a bare name is placed in the module folder; a name with a slash already says where the
    // file is.
    if ((dwFlags & LOAD_LIBRARY_SEARCH_SYSTEM32) != 0 && !HasSeparator(name))
        name = Pkcs11ModuleFolder() + "/" + name;

    // RTLD_NOW makes an unresolved function fail the load here instead of at its first call;
    // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded later.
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
    // The resolver's answer is returned as it is, null included, with no error set here.
    if (BuiltinLibrary* pBuiltin = BuiltinFromHandle(hModule))
        return pBuiltin->resolve.load()(lpProcName);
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
    // Builtins are not reference counted, so freeing one succeeds and leaves it registered. The
    // test must precede dlclose, which accepts only dlopen handles.
    if (BuiltinFromHandle(hLibModule) != nullptr) return TRUE;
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
    // RTLD_NOLOAD finds a library only if it is already mapped, so asking never loads one.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // RTLD_NOLOAD took a reference; this call must not keep one.
    dlclose(handle);
    // The value stays usable only while another reference keeps the library loaded.
    return static_cast<HMODULE>(handle);
}

BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule)
{
    constexpr DWORD kKnown =
        GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    if (phModule == nullptr || (dwFlags & ~kKnown) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *phModule = nullptr;
    void* handle = nullptr;
    // With this flag lpModuleName is not a string but an address inside the module sought.
    if ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
        Dl_info info{};
        if (lpModuleName == nullptr || dladdr(lpModuleName, &info) == 0 ||
            info.dli_fbase == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        // The program's own link map entry has an empty name; dlopen(nullptr) is its handle.
        void* program = dlopen(nullptr, RTLD_NOW);
        link_map* programMap = nullptr;
        if (program != nullptr && dlinfo(program, RTLD_DI_LINKMAP, &programMap) == 0 &&
            programMap != nullptr && reinterpret_cast<void*>(programMap->l_addr) == info.dli_fbase)
            handle = program;
        else
            handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    } else if (lpModuleName == nullptr) {
        handle = dlopen(nullptr, RTLD_NOW);
    } else {
        std::string name;
        if (!WidePathToNative(lpModuleName, name)) return FALSE;
        handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    }
    if (handle == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // dlopen counted the handle; keep that reference only when the caller asked for one.
    if ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0) dlclose(handle);
    *phModule = static_cast<HMODULE>(handle);
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
    std::string path;
    link_map* map = nullptr;
    void* program = dlopen(nullptr, RTLD_NOW);
    // The handle is needed only for the comparison below; the program itself is never unloaded, so
    // closing it does not invalidate the value.
    if (program != nullptr) dlclose(program);
    if (hModule == nullptr || hModule == program) {
        char buffer[4096];
        ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
        // readlink cuts a long path silently and adds no terminator, so a completely filled buffer
        // is treated as a failure and the length is passed on explicitly.
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        path.assign(buffer, static_cast<size_t>(n));
    } else if (BuiltinFromHandle(hModule) != nullptr ||
               dlinfo(hModule, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
               map->l_name == nullptr || *map->l_name == 0) {
        // A builtin ends here because it has no file; it is tested before dlinfo, which must not
        // be given a table entry's address.
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    } else {
        path = map->l_name;
    }
    std::u16string wide = Utf8ToUtf16String(path);
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The terminator needs room too. A path of 10 units with nSize 8 yields 7 units and a null,
    // and returns 8; with nSize 11 it fits and returns 10.
    if (wide.size() + 1 > nSize) {
        wide.copy(lpFilename, nSize - 1);
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    wide.copy(lpFilename, wide.size());
    lpFilename[wide.size()] = 0;
    return static_cast<DWORD>(wide.size());
}

UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize)
{
    std::string folder = Pkcs11ModuleFolder();
    // The length -1 makes the count include the terminator. For "/a/b" cch is 5: a buffer of 4
    // gets nothing and 5 is returned, while a buffer of 5 is filled and 4 is returned. Malformed
    // UTF-8 gives 0.
    int cch = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, folder.c_str(), -1, nullptr, 0);
    if (cch <= 0) return 0;
    if (lpBuffer == nullptr || uSize < static_cast<UINT>(cch)) return static_cast<UINT>(cch);
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, folder.c_str(), -1, lpBuffer, cch);
    return static_cast<UINT>(cch - 1);
}
