// The machine's settings of the smart-key utilities, under HKEY_LOCAL_MACHINE
// "Software\Morrelsoft\UKey": the PINs a key gets or is unlocked with, and the constant the
// unlock service shares. Secrets read here are the caller's to wipe.
#pragma once

#include "platform/core/WinTypes.h"

#include <array>
#include <string>

inline constexpr WCHAR UKEY_SETTINGS_KEY[] = u"Software\\Morrelsoft\\UKey";
// REG_SZ: the user PIN a key gets when it is initialised or unlocked.
inline constexpr WCHAR UKEY_USER_PIN_VALUE[] = u"UserPIN";
inline constexpr char UKEY_USER_PIN_DEFAULT[] = "582904";
// REG_SZ: the administrator PIN a key is unlocked with.
inline constexpr WCHAR UKEY_ADMIN_PIN_VALUE[] = u"AdminPIN";
inline constexpr char UKEY_ADMIN_PIN_DEFAULT[] = "40917362";
// REG_BINARY of UKEY_UNLOCK_CONSTANT_LEN bytes, with no default.
inline constexpr WCHAR UKEY_UNLOCK_CONSTANT_VALUE[] = u"UnlockConstant";
inline constexpr size_t UKEY_UNLOCK_CONSTANT_LEN = 8;

// The PIN setting, or szDefault when there is none; ERROR_INVALID_DATA for a setting that is
// no PIN (not REG_SZ, empty, or longer than a key takes).
DWORD ReadPinSetting(LPCWSTR szValue, const char* szDefault, std::string& pin);
DWORD GetDefaultUserPIN(std::string& pin);
DWORD GetUnlockAdminPIN(std::string& pin);
// ERROR_FILE_NOT_FOUND without the setting, ERROR_INVALID_DATA when it is not 8 bytes of
// REG_BINARY.
DWORD GetUnlockConstant(std::array<BYTE, UKEY_UNLOCK_CONSTANT_LEN>& constant);
