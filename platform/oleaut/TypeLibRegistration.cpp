/*
 * Writes, and removes again, the registry keys through which COM finds a type library and its
 * interfaces. The four entry points at the end differ only in the root key and path prefix they
 * pass to Register or Unregister, which work from the same TYPELIB_DESCRIPTION. Both build their
 * key names through GuidText and VersionText, so what one writes the other finds. The registry
 * steps run in a chain that stops at the first failing status, which is turned into an HRESULT on
 * return. No state is kept between calls.
 */
#include "platform/oleaut/TypeLibRegistration.h"

#include "platform/core/WideString.h"
#include "platform/core/WinError.h"
#include "platform/registry/Registry.h"

#include <cstdio>
#include <string>

namespace {

// The automation marshaler that every dual interface of a type library is proxied through.
constexpr const char16_t* kOleAutomationMarshaler = u"{00020424-0000-0000-C000-000000000046}";

// The result serves as a key name and as the owner text that Unregister compares, so both sides
// must keep using this one form. The buffer has one character more than the GUID text for the NUL
// that ends it.
std::u16string GuidText(const GUID& guid)
{
    WCHAR buf[GUID_STRING_CHARS + 1];
    StringFromGUID2(guid, buf, GUID_STRING_CHARS + 1);
    return buf;
}

std::u16string Number(unsigned value, bool hex)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, hex ? "%x" : "%u", value);
    return std::u16string(buf, buf + std::char_traits<char>::length(buf));
}

// Both parts are written in hexadecimal without leading zeros: version 1.10 becomes "1.a".
// Register and Unregister must agree on this, or the version key would not be found again.
std::u16string VersionText(const TYPELIB_DESCRIPTION& lib)
{
    return Number(lib.wMajorVerNum, true) + u"." + Number(lib.wMinorVerNum, true);
}

using Key = UniqueHKey;

LSTATUS SetText(HKEY hKey, LPCWSTR name, const std::u16string& text)
{
    // The size is in bytes and counts the closing NUL, as REG_SZ data should: "0" is stored as 4
    // bytes. A null name writes the key's default value.
    return RegSetValueExW(hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

// Creates root\path and sets its default value (when given).
LSTATUS CreateWithText(HKEY root, const std::u16string& path, const std::u16string* text, Key& key)
{
    // An existing key is opened rather than refused, so registering a library twice overwrites its
    // values. The open key goes back to the caller, who uses it as the root for values and subkeys
    // below it.
    LSTATUS status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_READ | KEY_WRITE, nullptr, key.Put(), nullptr);
    if (status == ERROR_SUCCESS && text != nullptr) status = SetText(key.Get(), nullptr, *text);
    return status;
}

// Reads a REG_SZ value in two steps, first its type and size, then its data. False covers a
// missing key or value, another type, and data over 4096 bytes; the caller does not learn which.
bool ReadText(HKEY root, const std::u16string& path, LPCWSTR name, std::u16string& text)
{
    Key key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, key.Put()) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, cb = 0;
    if (RegQueryValueExW(key.Get(), name, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS ||
        type != REG_SZ || cb > 4096)
        return false;
    // Rounded up so that an odd size still fits: 5 bytes get 3 characters, which is 6 bytes. The
    // resize after the read then keeps the 2 whole characters.
    text.assign((cb + 1) / 2, u'\0');
    if (RegQueryValueExW(key.Get(), name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                         &cb) != ERROR_SUCCESS)
        return false;
    text.resize(cb / 2);
    // Registry text may be stored with or without closing NULs; they are stripped so that the
    // comparison sees only the text.
    while (!text.empty() && text.back() == 0)
        text.pop_back();
    return true;
}

HRESULT FromStatus(LSTATUS status)
{
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// Writes the library's version key first, then one key for each interface. The first failure ends
// the work, and keys written before it stay. prefix is either empty or ends in a backslash,
// because the key names are appended to it directly.
HRESULT Register(HKEY root, const std::u16string& prefix, const TYPELIB_DESCRIPTION* ptlib,
                 LPCOLESTR szFullPath, LPCOLESTR szHelpDir)
{
    // A library without interfaces may pass a null array; a null array with a count above zero is
    // refused before anything is written.
    if (ptlib == nullptr || ptlib->plibid == nullptr || ptlib->szName == nullptr ||
        szFullPath == nullptr || *szFullPath == 0 ||
        (ptlib->cInterfaces != 0 && ptlib->pInterfaces == nullptr))
        return E_INVALIDARG;
    const std::u16string libid = GuidText(*ptlib->plibid);
    const std::u16string version = VersionText(*ptlib);
    const std::u16string versionKey = prefix + u"TypeLib\\" + libid + u"\\" + version;
    const std::u16string title =
        ptlib->szHelpString != nullptr ? ptlib->szHelpString : ptlib->szName;
    std::u16string helpDir;
    if (szHelpDir != nullptr) {
        helpDir = szHelpDir;
    } else {
        // The path is cut at its last separator of either kind: "C:\app\lib.dll" gives "C:\app". A
        // bare file name gives an empty help folder.
        helpDir = szFullPath;
        const size_t slash = helpDir.find_last_of(u"/\\");
        helpDir.resize(slash == std::u16string::npos ? 0 : slash);
    }
    Key lib;
    LSTATUS status = CreateWithText(root, versionKey, &title, lib);
    if (status == ERROR_SUCCESS)
        status = SetText(lib.Get(), u"FLAGS", Number(ptlib->wLibFlags, false));
    if (status == ERROR_SUCCESS) status = SetText(lib.Get(), u"HELPDIR", helpDir);
    if (status != ERROR_SUCCESS) return FromStatus(status);
    Key win64;
    const std::u16string path = szFullPath;
    // The path is relative to the version key, and the locale is in hexadecimal: lcid 1033 gives
    // "409\win64". RegCreateKeyExW also creates the locale key in between.
    status = CreateWithText(lib.Get(), Number(ptlib->lcid, true) + u"\\win64", &path, win64);
    for (UINT i = 0; status == ERROR_SUCCESS && i < ptlib->cInterfaces; ++i) {
        const TYPELIB_INTERFACE& itf = ptlib->pInterfaces[i];
        if (itf.piid == nullptr || itf.szName == nullptr) return E_INVALIDARG;
        Key key;
        const std::u16string name = itf.szName;
        const std::u16string marshaler = kOleAutomationMarshaler;
        status = CreateWithText(root, prefix + u"Interface\\" + GuidText(*itf.piid), &name, key);
        for (LPCWSTR sub : {u"ProxyStubClsid", u"ProxyStubClsid32"}) {
            Key proxy;
            if (status == ERROR_SUCCESS) status = CreateWithText(key.Get(), sub, &marshaler, proxy);
        }
        Key typeLib;
        // This default value records which library owns the interface; Unregister reads it back
        // before it deletes the key.
        if (status == ERROR_SUCCESS)
            status = CreateWithText(key.Get(), u"TypeLib", &libid, typeLib);
        if (status == ERROR_SUCCESS) status = SetText(typeLib.Get(), u"Version", version);
    }
    return FromStatus(status);
}

// Deletes root\path when it has no subkey left; a missing key is no failure.
LSTATUS DeleteIfEmpty(HKEY root, const std::u16string& path)
{
    Key key;
    LSTATUS status = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.Put());
    if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    DWORD subkeys = 0;
    if (status == ERROR_SUCCESS)
        status = RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr);
    // A key that still has subkeys ends here with ERROR_SUCCESS, since leaving it in place is the
    // intended result.
    if (status != ERROR_SUCCESS || subkeys != 0) return status;
    status = RegDeleteKeyW(root, path.c_str());
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

// A key that is already gone counts as deleted, so unregistering can be repeated without an error.
LSTATUS DeleteTree(HKEY root, const std::u16string& path)
{
    const LSTATUS status = SHDeleteKeyW(root, path.c_str());
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

// Interface keys go first and the library's own keys last; a failure among the interfaces returns
// before the library keys are touched.
HRESULT Unregister(HKEY root, const std::u16string& prefix, const TYPELIB_DESCRIPTION* ptlib,
                   SYSKIND syskind)
{
    if (ptlib == nullptr || ptlib->plibid == nullptr ||
        (ptlib->cInterfaces != 0 && ptlib->pInterfaces == nullptr))
        return E_INVALIDARG;
    // Register writes only a win64 entry, so there is nothing to remove for another system kind.
    if (syskind != SYS_WIN64) return TYPE_E_REGISTRYACCESS;
    const std::u16string libid = GuidText(*ptlib->plibid);
    const std::u16string version = VersionText(*ptlib);
    for (UINT i = 0; i < ptlib->cInterfaces; ++i) {
        const TYPELIB_INTERFACE& itf = ptlib->pInterfaces[i];
        if (itf.piid == nullptr) return E_INVALIDARG;
        // Another library may have taken the interface over since: its key stays.
        const std::u16string key = prefix + u"Interface\\" + GuidText(*itf.piid);
        std::u16string owner;
        // The comparison ignores case because GUID text may be written in either. An interface
        // without a readable owner is skipped as well, not reported.
        if (!ReadText(root, key + u"\\TypeLib", nullptr, owner) ||
            _wcsicmp(owner.c_str(), libid.c_str()) != 0)
            continue;
        const LSTATUS status = DeleteTree(root, key);
        if (status != ERROR_SUCCESS) return FromStatus(status);
    }
    const std::u16string libKey = prefix + u"TypeLib\\" + libid;
    LSTATUS status = DeleteTree(root, libKey + u"\\" + version);
    // Other versions of the library are subkeys of the same LIBID key, so that key goes only when
    // the version just deleted was the last.
    if (status == ERROR_SUCCESS) status = DeleteIfEmpty(root, libKey);
    return FromStatus(status);
}

} // namespace

HRESULT RegisterTypeLib(const TYPELIB_DESCRIPTION* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir)
{
    return Register(HKEY_CLASSES_ROOT, u"", ptlib, szFullPath, szHelpDir);
}

HRESULT RegisterTypeLibForUser(const TYPELIB_DESCRIPTION* ptlib, LPCOLESTR szFullPath,
                               LPCOLESTR szHelpDir)
{
    // The prefix must match the one in UnRegisterTypeLibForUser, trailing backslash included, or
    // the keys written here would not be found for removal.
    return Register(HKEY_CURRENT_USER, u"Software\\Classes\\", ptlib, szFullPath, szHelpDir);
}

HRESULT UnRegisterTypeLib(const TYPELIB_DESCRIPTION* ptlib, SYSKIND syskind)
{
    return Unregister(HKEY_CLASSES_ROOT, u"", ptlib, syskind);
}

HRESULT UnRegisterTypeLibForUser(const TYPELIB_DESCRIPTION* ptlib, SYSKIND syskind)
{
    return Unregister(HKEY_CURRENT_USER, u"Software\\Classes\\", ptlib, syskind);
}
