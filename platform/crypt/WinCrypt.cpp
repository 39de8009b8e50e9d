#include "platform/crypt/WinCrypt.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"

namespace {
CryptProviderContext* FromHandle(HCRYPTPROV h)
{
    return reinterpret_cast<CryptProviderContext*>(h);
}
} // namespace

BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags)
{
    if (hProv == 0) {
        SetLastError(static_cast<DWORD>(NTE_BAD_UID));
        return FALSE;
    }
    if (pdwDataLen == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return FromHandle(hProv)->GetProvParam(dwParam, pbData, pdwDataLen, dwFlags);
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags)
{
    if (hProv == 0 || dwFlags != 0) {
        SetLastError(hProv == 0 ? static_cast<DWORD>(NTE_BAD_UID)
                                : static_cast<DWORD>(NTE_BAD_FLAGS));
        return FALSE;
    }
    delete FromHandle(hProv);
    return TRUE;
}
