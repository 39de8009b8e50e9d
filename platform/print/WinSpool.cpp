#include "platform/print/WinSpool.h"

#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"

#include <algorithm>
#include <cups/cups.h>
#include <dlfcn.h>
#include <string>

namespace {

// CUPS and the libraries under it (service discovery, the message bus) are loaded when a
// program first asks for its printer, not by every program that links the layer.
using CupsGetDefaultFn = decltype(&cupsGetDefault);

CupsGetDefaultFn CupsGetDefault()
{
    static const CupsGetDefaultFn fn = [] {
        void* lib = dlopen("libcups.so.2", RTLD_NOW | RTLD_LOCAL);
        return lib != nullptr ? reinterpret_cast<CupsGetDefaultFn>(dlsym(lib, "cupsGetDefault"))
                              : nullptr;
    }();
    return fn;
}

} // namespace

BOOL GetDefaultPrinterW(LPWSTR pszBuffer, LPDWORD pcchBuffer)
{
    if (pcchBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const CupsGetDefaultFn getDefault = CupsGetDefault();
    const char* name = getDefault != nullptr ? getDefault() : nullptr;
    if (name == nullptr || *name == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    std::u16string wide = Utf8ToUtf16String(name);
    DWORD needed = static_cast<DWORD>(wide.size() + 1);
    if (pszBuffer == nullptr || *pcchBuffer < needed) {
        *pcchBuffer = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::copy(wide.begin(), wide.end(), pszBuffer);
    pszBuffer[wide.size()] = 0;
    *pcchBuffer = needed;
    return TRUE;
}
