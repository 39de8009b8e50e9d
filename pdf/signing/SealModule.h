// The PKCS#11 module a seal is read through. The module list a page names is loaded as the agent
// loads one module: plain file names of the trusted module folder only, trusted code only; the
// module wanted is the one through which exactly one key is inserted.
#pragma once

#include "agent/Pkcs11Modules.h"
#include "pdf/signing/PKCS7Signer.h"
#include "pdf/signing/SignPdf.h"
#include "pdf/signing/SigningDialogs.h"
#include "sdk/codec/ErrorCode.h"

#include <memory>
#include <string>
#include <vector>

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

// The seal dialog closed without a seal.
inline constexpr ErrorCode kSealDialogCancelled = static_cast<ErrorCode>(0x800704C7);

// A seal read from the key: its picture, and a signer of its certificate whose PIN serves the
// next signing only, then is wiped.
struct KeySeal {
    std::unique_ptr<LocalPKCS7Signer> signer;
    ::SignInfoTexts info; // the signer's texts, when the dialog asked for them
    std::vector<BYTE> image;
    KeySeal() = default;
    ~KeySeal() { FreeSignInfoTexts(&info); }
    KeySeal(const KeySeal&) = delete;
    KeySeal& operator=(const KeySeal&) = delete;
    // The signer's texts as the signature dictionary takes them (the seal's own).
    SignInfoTexts Texts() const { return {info.reason, info.location, info.contactInfo}; }
};

// Where reading a seal failed, for the caller's trace: the call, and the condition it met.
struct KeySealStep {
    const WCHAR* call = nullptr;
    const WCHAR* condition = nullptr;
};

// The seal dialog, owned by owner, over the one key the modules of moduleList (null: the
// default list) see: the seal named sealName (null: the key's), read with the signer's texts
// asked too when withInfo. Fails with GetAvailableModule's code, kSealDialogCancelled, or
// E_OUTOFMEMORY, and says where in step (when given); the seal is then empty.
ErrorCode ReadSealFromKey(HWND owner, const WCHAR* moduleList, const WCHAR* cspList,
                          const WCHAR* sealName, bool withInfo, int hashNid, int subFilter,
                          BOOL compatible2GKey, KeySeal* seal, KeySealStep* step = nullptr);

} // namespace pdfsign
