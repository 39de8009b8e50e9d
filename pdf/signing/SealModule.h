// The PKCS#11 module a seal is read through. The module list a page names is loaded as the agent
// loads one module: plain file names of the trusted module folder only, trusted code only; the
// module wanted is the one through which exactly one key is inserted.
#pragma once

#include "agent/Pkcs11Modules.h"
#include "sdk/codec/ErrorCode.h"

#include <string>

namespace pdfsign {

inline constexpr WCHAR kDefaultPkcs11ModuleList[] =
    u"QuorinPKCS11.Enterprise.dll|QuorinPKCS11.dll|VELM_UKEY_P11.dll";
// The setting that replaces the default list (same "|"-separated form).
inline constexpr char kPkcs11ModuleListSetting[] = "ZELVANE_PKCS11_MODULES";
inline constexpr WCHAR kModuleListSeparator = u'|';

// The list used when the page named none: the setting's, else the default.
std::u16string DefaultPkcs11ModuleList();

// Appends each module of the "|"-separated list that loads (empty names skipped; a name that is
// no plain file name of the module folder, a missing or untrusted file, or a module that does
// not initialise is traced and skipped). 0 when at least one loaded; 0xA0071604, with the set
// cleaned, when none did.
ErrorCode LoadModules(const WCHAR* moduleList, ModuleInfoSet& modules);

// The index of the one module through which exactly one key is inserted, all modules counted
// together; the set stays loaded for the caller, who cleans it. Fails with LoadModules' code,
// SCARD_E_NO_SMARTCARD for no key and 0xA0071601 for more than one, the set then cleaned.
ErrorCode GetAvailableModule(const WCHAR* moduleList, ModuleInfoSet& modules, UINT* index);

} // namespace pdfsign
