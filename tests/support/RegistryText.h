// A string value written into the registry layer (REG_SZ), its key created when missing.
#pragma once

#include "platform/registry/Registry.h"

#include <gtest/gtest.h>
#include <string>

inline void SetRegText(HKEY root, const std::u16string& subkey, const char16_t* name,
                       const std::u16string& value)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, 0, KEY_WRITE,
                                             nullptr, &key, nullptr));
    EXPECT_EQ(ERROR_SUCCESS,
              RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))));
    RegCloseKey(key);
}
