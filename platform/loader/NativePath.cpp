#include "platform/loader/NativePath.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/core/WinFile.h"

#include <cstdlib>

bool WidePathToNative(LPCWSTR lpwszPath, std::string& strPath)
{
    // An empty name converts (to an empty one) here; the file functions refuse it.
    if (lpwszPath != nullptr && *lpwszPath == 0) {
        strPath.clear();
        return true;
    }
    if (PathToUtf8(lpwszPath, strPath)) return true;
    SetLastError(ERROR_INVALID_NAME);
    return false;
}

std::string Pkcs11ModuleFolder()
{
    const char* pszSetting = std::getenv("ZELVANE_PKCS11_DIR");
    return (pszSetting != nullptr && *pszSetting != 0) ? pszSetting : ZELVANE_DEFAULT_PKCS11_DIR;
}
