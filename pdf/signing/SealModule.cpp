/*
 * Reads a seal and a signer from the one key that the PKCS#11 modules of a list can see.
 * ReadSealFromKey loads the modules through GetAvailableModule, which refuses zero or several
 * keys, runs the seal dialog on the module found and turns the dialog's results into a KeySeal.
 * The modules stay loaded until it returns, since the dialog works with a module's handle. The
 * PIN, the certificate handle and the modules are held by small guards, so an early return
 * releases them.
 */
#include "pdf/signing/SealModule.h"

#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/access/ui/CertHandle.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <openssl/crypto.h>
#include <string_view>

#define SEAL_FAIL(step, reason, code)                                                              \
    TraceFailure(u"" __FILE_NAME__, __LINE__, kFunction, step, reason, code)

namespace pdfsign {

std::u16string DefaultPkcs11ModuleList()
{
    const char* setting = std::getenv(kPkcs11ModuleListSetting);
    // A setting that exists but is empty counts as not set.
    if (setting != nullptr && *setting != 0) return Utf8ToUtf16String(setting);
    return kDefaultPkcs11ModuleList;
}

ErrorCode LoadModules(const WCHAR* moduleList, ModuleInfoSet& modules)
{
    static constexpr WCHAR kFunction[] = u"LoadModules";
    TraceHelper th(kFunction);
    std::u16string_view list = moduleList != nullptr ? moduleList : u"";
    bool loaded = false;
    while (!list.empty()) {
        // Without a separator find gives npos, which is clamped to the list's length so that end +
        // 1 cannot wrap. For "a.dll||b.dll" the passes yield "a.dll", an empty name that is
        // skipped, and "b.dll", after which the list is empty.
        const size_t end = std::min(list.find(kModuleListSeparator), list.size());
        const std::u16string name(list.substr(0, end));
        list.remove_prefix(std::min(end + 1, list.size()));
        if (name.empty()) continue;
        // One module at a time through the agent's loader, which applies the folder and trust
        // rules and leaves its set empty when the module is skipped.
        ModuleInfoSet one;
        // The leading :: picks the agent's loader; without it the call would resolve to this
        // function and recurse.
        if (::LoadModules(name.c_str(), one) != VELM_OK || one.empty()) continue;
        try {
            modules.push_back(std::move(one.front()));
        } catch (const std::exception&) {
            CleanupModuleInfoSet(one);
            continue;
        }
        loaded = true;
    }
    if (!loaded) {
        // This empties the caller's whole set, including anything it held before the call.
        CleanupModuleInfoSet(modules);
        return SEAL_FAIL(u"Load modules", u"no module loaded", VELM_E_P11_LIB_NOT_EXIST);
    }
    return VELM_OK;
}

ErrorCode GetAvailableModule(const WCHAR* moduleList, ModuleInfoSet& modules, UINT* index)
{
    static constexpr WCHAR kFunction[] = u"GetAvailableModule";
    TraceHelper th(kFunction);
    if (index == nullptr) return SEAL_FAIL(u"Check parameter", u"index == NULL", E_INVALIDARG);
    ErrorCode ec = pdfsign::LoadModules(moduleList, modules);
    if (ec != VELM_OK) {
        CleanupModuleInfoSet(modules);
        return ec;
    }
    size_t total = 0;
    UINT found = 0;
    for (size_t i = 0; i < modules.size(); ++i) {
        const size_t keys = CountKeys(modules[i].stKeyContext);
        total += keys;
        // No index needs comparing: when the total ends at 1, exactly one module reported one key
        // and found is that module. Counts of 0, 1, 0 give index 1; counts of 1, 1 give a total of
        // 2 and fail, even if both modules see the same key.
        if (keys == 1) found = static_cast<UINT>(i);
    }
    if (total == 0) {
        CleanupModuleInfoSet(modules);
        return SEAL_FAIL(u"Count keys", u"total == 0", SCARD_E_NO_SMARTCARD);
    }
    if (total > 1) {
        CleanupModuleInfoSet(modules);
        return SEAL_FAIL(u"Count keys", u"total > 1", VELM_E_TOO_MANY_SLOTS);
    }
    *index = found;
    return VELM_OK;
}

namespace {

struct HandleDeleter {
    void operator()(CertHandle* h) const
    {
        CleanupCertHandle(h);
        delete h;
    }
};
using HandlePtr = std::unique_ptr<CertHandle, HandleDeleter>;

// A PIN from the seal dialog: wiped before it is freed, on every path.
struct PinBuffer {
    char* pin = nullptr;
    ~PinBuffer()
    {
        if (pin != nullptr) OPENSSL_cleanse(pin, std::strlen(pin));
        free(pin);
    }
};

struct ModulesGuard {
    ModuleInfoSet modules;
    ~ModulesGuard() { CleanupModuleInfoSet(modules); }
};

ErrorCode Failed(KeySealStep* step, ErrorCode code, const WCHAR* call, const WCHAR* condition)
{
    // Returns the code it was given, so a caller can record the step and leave in one statement.
    if (step != nullptr) *step = KeySealStep{call, condition};
    return code;
}

} // namespace

ErrorCode ReadSealFromKey(HWND owner, const WCHAR* moduleList, const WCHAR* cspList,
                          const WCHAR* sealName, bool withInfo, int hashNid, int subFilter,
                          BOOL compatible2GKey, KeySeal* seal, KeySealStep* step)
{
    const std::u16string list = moduleList != nullptr && *moduleList != 0
                                    ? std::u16string(moduleList)
                                    : DefaultPkcs11ModuleList();
    ModulesGuard guard;
    UINT index = 0;
    ErrorCode nCode = GetAvailableModule(list.c_str(), guard.modules, &index);
    if (nCode != VELM_OK) return Failed(step, nCode, u"GetAvailableModule", u"FAILED");
    CertHandle* cert = nullptr;
    BYTE* bytes = nullptr;
    DWORD length = 0;
    PinBuffer pin;
    if (!Dialog_SignDocument_Seal(owner, guard.modules[index].hModuleHandle, cspList,
                                  sealName != nullptr && *sealName != 0 ? sealName : nullptr, &cert,
                                  withInfo ? &seal->info : nullptr, &bytes, &length, &pin.pin))
        return Failed(step, kSealDialogCancelled, u"Dialog_SignDocument_Seal", u"false == bResult");
    HandlePtr handle(cert);
    seal->image.assign(bytes, bytes + length);
    delete[] bytes;
    CachePin(handle.get(), &pin.pin, TRUE);
    CertHandle* raw = handle.release();
    // If the allocation fails, the constructor never runs and raw still holds the handle; the
    // deleter call after it frees whatever is left in raw.
    seal->signer.reset(new (std::nothrow)
                           LocalPKCS7Signer(&raw, hashNid, subFilter, compatible2GKey));
    HandleDeleter()(raw);
    if (!seal->signer) {
        seal->image.clear();
        return Failed(step, E_OUTOFMEMORY, u"new LocalPKCS7Signer()", u"!pSigner");
    }
    return VELM_OK;
}

} // namespace pdfsign
