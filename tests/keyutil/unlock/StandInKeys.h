// Stand-in keys in the states the unlock tests need, and the unlock constant they share with
// the issuing service, through the device library the test process has bound.
#pragma once

#include "keyutil/UKeySettings.h"
#include "platform/core/WinError.h"
#include "platform/registry/Registry.h"
#include "platform/ukey/UKeyAdmin.h"
#include "platform/ukey/UKeyFunctionList.h"
#include "skf/base/DeviceLibrary.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

inline UK_HANDLE OpenStandIn(const std::string& serial)
{
    std::string name = "\\\\?\\zukey#" + serial + "#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
    UK_HANDLE h = nullptr;
    EXPECT_EQ(g_FuncList->OpenToken(name.c_str(), &h), UK_OK);
    return h;
}

inline ULONG LoginStandIn(UK_HANDLE h, ULONG type, const std::string& pin)
{
    return g_FuncList->Login(h, type, type, reinterpret_cast<const BYTE*>(pin.data()),
                             static_cast<ULONG>(pin.size()));
}

inline ULONG StandInUserTries(const std::string& serial)
{
    UKEY_INFO info;
    EXPECT_EQ(UKeyShow(serial, info), UK_OK);
    return info.user.ulTriesLeft;
}

inline ULONG StandInAdminTries(const std::string& serial)
{
    UKEY_INFO info;
    EXPECT_EQ(UKeyShow(serial, info), UK_OK);
    return info.admin.ulTriesLeft;
}

// A key plugged in whose user PIN is blocked by three wrong tries.
inline void AddBlockedStandIn(const std::string& serial, const char* szAdminPin,
                              const char* szUserPin, const char* szWrongPin)
{
    constexpr ULONG kAdminTries = 6, kUserTries = 3;
    ASSERT_EQ(UKeyCreate(serial, szAdminPin, kAdminTries, szUserPin, kUserTries, "Test UKey"),
              UK_OK);
    ASSERT_EQ(UKeyInsert(serial), UK_OK);
    UK_HANDLE h = OpenStandIn(serial);
    for (ULONG i = 0; i < kUserTries; ++i)
        LoginStandIn(h, UK_PIN_USER, szWrongPin);
    g_FuncList->CloseToken(h);
    ASSERT_EQ(StandInUserTries(serial), 0u);
}

// The machine's unlock constant, as the issuing service shares it.
inline void SetUnlockConstant(const std::vector<uint8_t>& constant)
{
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, UKEY_SETTINGS_KEY, 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(hKey, UKEY_UNLOCK_CONSTANT_VALUE, 0, REG_BINARY, constant.data(),
                             static_cast<DWORD>(constant.size())),
              ERROR_SUCCESS);
    RegCloseKey(hKey);
}
