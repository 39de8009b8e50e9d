// The status bits a class declares under its MiscStatus key, as decimal texts: the default value
// for every aspect, a subkey named by the aspect's number for that aspect alone.
#include "platform/com/ControlInterfaces.h"
#include "platform/core/Guid.h"
#include "platform/core/StringConv.h"
#include "platform/registry/Registry.h"

#include <string>

namespace {

// A REG_SZ decimal number; false when the value is missing or not one.
bool ReadStatus(HKEY hKey, DWORD* pdwStatus)
{
    WCHAR text[32] = {};
    DWORD type = 0, cb = sizeof text - sizeof(WCHAR);
    if (RegQueryValueExW(hKey, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &cb) !=
            ERROR_SUCCESS ||
        type != REG_SZ || text[0] == 0)
        return false;
    DWORD value = 0;
    for (const WCHAR* p = text; *p != 0; ++p) {
        if (*p < u'0' || *p > u'9' || value > 0x19999999) return false;
        value = value * 10 + static_cast<DWORD>(*p - u'0');
    }
    *pdwStatus = value;
    return true;
}

} // namespace

HRESULT OleRegGetMiscStatus(REFCLSID clsid, DWORD dwAspect, DWORD* pdwStatus)
{
    if (pdwStatus == nullptr) return E_INVALIDARG;
    *pdwStatus = 0;
    WCHAR guid[40];
    StringFromGUID2(clsid, guid, 40);
    HKEY hClass = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, (u"CLSID\\" + std::u16string(guid)).c_str(), 0, KEY_READ,
                      &hClass) != ERROR_SUCCESS)
        return REGDB_E_CLASSNOTREG;
    HKEY hMisc = nullptr;
    HRESULT hr = OLE_S_USEREG;
    if (RegOpenKeyExW(hClass, u"MiscStatus", 0, KEY_READ, &hMisc) == ERROR_SUCCESS) {
        HKEY hAspect = nullptr;
        const std::u16string aspect = Utf8ToUtf16String(std::to_string(dwAspect));
        if (RegOpenKeyExW(hMisc, aspect.c_str(), 0, KEY_READ, &hAspect) == ERROR_SUCCESS) {
            if (ReadStatus(hAspect, pdwStatus)) hr = S_OK;
            RegCloseKey(hAspect);
        }
        if (hr != S_OK && ReadStatus(hMisc, pdwStatus)) hr = S_OK;
        RegCloseKey(hMisc);
    }
    RegCloseKey(hClass);
    return hr;
}
