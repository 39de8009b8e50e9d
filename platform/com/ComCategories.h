// Component categories, kept where the system's category manager keeps them under
// HKEY_CLASSES_ROOT: "Component Categories\{CATID}" with one value per locale (its LCID in hex)
// holding the description, and "CLSID\{CLSID}\Implemented Categories\{CATID}" for each class in
// the category. Failures are HRESULT_FROM_WIN32 of the registry's code.
#pragma once

#include "platform/com/ComApi.h"

// Longest description kept; a longer one is cut.
inline constexpr size_t CATEGORY_DESCRIPTION_MAX = 127;

inline constexpr GUID CATID_SafeForScripting = {
    0x7DD95801, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};
inline constexpr GUID CATID_SafeForInitializing = {
    0x7DD95802, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};

HRESULT ComRegisterCategory(REFGUID catid, LCID lcid, LPCOLESTR szDescription);
HRESULT ComRegisterClassImplCategory(REFCLSID rclsid, REFGUID catid);
// Removes the class from the category, and its "Implemented Categories" key once empty. A
// class that is not registered is left so (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)).
HRESULT ComUnregisterClassImplCategory(REFCLSID rclsid, REFGUID catid);
