#include "platform/loader/NativePath.h"

#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"

#include <cstdlib>

bool WidePathToNative(LPCWSTR lpwszPath, std::string& strPath)
{
    int cb = lpwszPath == nullptr ? 0
                                  : WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lpwszPath,
                                                        -1, nullptr, 0, nullptr, nullptr);
    if (cb <= 0) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    strPath.assign(static_cast<size_t>(cb), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lpwszPath, -1, strPath.data(), cb, nullptr,
                        nullptr);
    strPath.pop_back(); // the terminator
    return true;
}

std::string Pkcs11ModuleFolder()
{
    const char* pszSetting = std::getenv("ZELVANE_PKCS11_DIR");
    return (pszSetting != nullptr && *pszSetting != 0) ? pszSetting : ZELVANE_DEFAULT_PKCS11_DIR;
}
