/*
 * Writes and removes component category entries in the registry. Each public function builds a key
 * path from GUID text, opens or creates that key in a Key holder that closes it on return, and
 * turns the registry status into an HRESULT. The two class functions build the same parent path,
 * which is how unregistering finds what registering wrote.
 */
#include "platform/com/ComCategories.h"

#include "platform/core/LocalMemory.h"
#include "platform/core/WinError.h"
#include "platform/registry/Registry.h"

#include <cstdio>
#include <string>

namespace {

// Copies the text out of task memory, so callers have nothing to free; a failed conversion gives
// an empty string.
std::u16string GuidText(REFGUID guid)
{
    LPOLESTR text = nullptr;
    if (FAILED(StringFromCLSID(guid, &text))) return {};
    std::u16string out = text;
    CoTaskMemFree(text);
    return out;
}

class Key {
public:
    Key() = default;
    ~Key()
    {
        if (h != nullptr) RegCloseKey(h);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY h = nullptr;
};

std::u16string ImplementedPath(REFCLSID rclsid)
{
    return u"CLSID\\" + GuidText(rclsid) + u"\\Implemented Categories";
}

} // namespace

HRESULT ComRegisterCategory(REFGUID catid, LCID lcid, LPCOLESTR szDescription)
{
    if (szDescription == nullptr) return E_INVALIDARG;
    std::u16string description = szDescription;
    if (description.size() > CATEGORY_DESCRIPTION_MAX) description.resize(CATEGORY_DESCRIPTION_MAX);
    char name[16];
    // Lowercase hex without leading zeros: 0x0409 becomes "409". Eight digits and the terminator
    // fit the buffer.
    std::snprintf(name, sizeof name, "%x", static_cast<unsigned>(lcid));
    std::u16string valueName(name, name + std::char_traits<char>::length(name));
    Key key;
    const std::u16string path = u"Component Categories\\" + GuidText(catid);
    LSTATUS st = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                 nullptr, &key.h, nullptr);
    if (st != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(st));
    // The size is in bytes and includes the terminator: a four-character description is stored as
    // 10 bytes.
    st = RegSetValueExW(key.h, valueName.c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(description.c_str()),
                        static_cast<DWORD>((description.size() + 1) * sizeof(char16_t)));
    return HRESULT_FROM_WIN32(static_cast<DWORD>(st));
}

HRESULT ComRegisterClassImplCategory(REFCLSID rclsid, REFGUID catid)
{
    Key key;
    const std::u16string path = ImplementedPath(rclsid) + u"\\" + GuidText(catid);
    // An existing key is simply opened, so registering twice also succeeds.
    LSTATUS st = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                 &key.h, nullptr);
    return HRESULT_FROM_WIN32(static_cast<DWORD>(st));
}

HRESULT ComUnregisterClassImplCategory(REFCLSID rclsid, REFGUID catid)
{
    Key key;
    LSTATUS st = RegOpenKeyExW(HKEY_CLASSES_ROOT, ImplementedPath(rclsid).c_str(), 0,
                               KEY_READ | KEY_WRITE, &key.h);
    if (st != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(st));
    st = RegDeleteKeyW(key.h, GuidText(catid).c_str());
    if (st != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(st));
    // The parent key stays while other categories are listed under it.
    DWORD subkeys = 0;
    if (RegQueryInfoKeyW(key.h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
        subkeys == 0) {
        RegCloseKey(key.h);
        // Stops the destructor from closing the handle a second time.
        key.h = nullptr;
        const std::u16string path = ImplementedPath(rclsid);
        RegDeleteKeyW(HKEY_CLASSES_ROOT, path.c_str());
    }
    // The class has already left the category, so the outcome of removing the empty parent does
    // not change the result.
    return S_OK;
}
