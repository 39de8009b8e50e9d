/*
 * Reads a key's PINs and the unlock constant from the machine's registry. The two PIN getters go
 * through ReadPinSetting and the constant has its own path, but both rest on ReadValue, which
 * opens and closes the registry key for one value at a time. An absent PIN setting falls back to a
 * built-in default, whereas an absent constant is reported. Temporary copies that held a value are
 * wiped before returning.
 */
#include "keyutil/UKeySettings.h"

#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/registry/Registry.h"
#include "platform/ukey/UKeyFunctionList.h"

#include <algorithm>
#include <openssl/crypto.h>
#include <string_view>

namespace {

// Reads the value into the buffer; the status of the read with its type and length.
LSTATUS ReadValue(LPCWSTR szValue, DWORD& type, BYTE* pbData, DWORD& cbData)
{
    // A missing registry key and a missing value both come back as ERROR_FILE_NOT_FOUND, which the
    // callers take as no setting.
    HKEY hKey = nullptr;
    LSTATUS status =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, UKEY_SETTINGS_KEY, 0, KEY_QUERY_VALUE, &hKey);
    if (status != ERROR_SUCCESS) return status;
    status = RegQueryValueExW(hKey, szValue, nullptr, &type, pbData, &cbData);
    RegCloseKey(hKey);
    return status;
}

} // namespace

DWORD ReadPinSetting(LPCWSTR szValue, const char* szDefault, std::string& pin)
{
    // clear() alone would leave the old PIN's characters in the string's storage.
    OPENSSL_cleanse(pin.data(), pin.size());
    pin.clear();
    // Room for the longest PIN, its NUL and one more unit that must stay 0.
    std::array<WCHAR, UK_PIN_MAX_LEN + 2> value{};
    DWORD type = REG_NONE;
    // The last unit is kept from the read, so a string stored without its NUL still ends inside
    // the array. A longer value fails the read and ends as ERROR_INVALID_DATA.
    DWORD cb = sizeof value - sizeof(WCHAR);
    LSTATUS status = ReadValue(szValue, type, reinterpret_cast<BYTE*>(value.data()), cb);
    if (status == ERROR_FILE_NOT_FOUND) {
        pin = szDefault;
        return ERROR_SUCCESS;
    }
    DWORD result = ERROR_INVALID_DATA;
    if (status == ERROR_SUCCESS && type == REG_SZ) {
        std::u16string_view text(value.data());
        std::array<char, UK_PIN_MAX_LEN + 1> ansi{};
        int cch = text.empty()
                      ? 0
                      : WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                            ansi.data(), UK_PIN_MAX_LEN, nullptr, nullptr);
        if (cch > 0) {
            pin.assign(ansi.data(), static_cast<size_t>(cch));
            result = ERROR_SUCCESS;
        }
        OPENSSL_cleanse(ansi.data(), ansi.size());
    }
    OPENSSL_cleanse(value.data(), sizeof value);
    return result;
}

DWORD GetDefaultUserPIN(std::string& pin)
{
    return ReadPinSetting(UKEY_USER_PIN_VALUE, UKEY_USER_PIN_DEFAULT, pin);
}

DWORD GetUnlockAdminPIN(std::string& pin)
{
    return ReadPinSetting(UKEY_ADMIN_PIN_VALUE, UKEY_ADMIN_PIN_DEFAULT, pin);
}

DWORD GetUnlockConstant(std::array<BYTE, UKEY_UNLOCK_CONSTANT_LEN>& constant)
{
    // With the spare byte a value of 9 bytes is read and then refused by its length; longer ones
    // fail in the read.
    std::array<BYTE, UKEY_UNLOCK_CONSTANT_LEN + 1> value{};
    DWORD type = REG_NONE;
    DWORD cb = sizeof value;
    LSTATUS status = ReadValue(UKEY_UNLOCK_CONSTANT_VALUE, type, value.data(), cb);
    DWORD result = ERROR_SUCCESS;
    if (status == ERROR_FILE_NOT_FOUND)
        result = ERROR_FILE_NOT_FOUND;
    else if (status != ERROR_SUCCESS || type != REG_BINARY || cb != UKEY_UNLOCK_CONSTANT_LEN)
        result = ERROR_INVALID_DATA;
    else
        std::copy(value.begin(), value.begin() + UKEY_UNLOCK_CONSTANT_LEN, constant.begin());
    OPENSSL_cleanse(value.data(), value.size());
    return result;
}
