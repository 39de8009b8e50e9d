#include "pdf/signing/SealModule.h"

#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string_view>

#define SEAL_FAIL(step, reason, code)                                                              \
    TraceFailure(u"" __FILE_NAME__, __LINE__, kFunction, step, reason, code)

namespace pdfsign {

std::u16string DefaultPkcs11ModuleList()
{
    const char* setting = std::getenv(kPkcs11ModuleListSetting);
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
        const size_t end = std::min(list.find(kModuleListSeparator), list.size());
        const std::u16string name(list.substr(0, end));
        list.remove_prefix(std::min(end + 1, list.size()));
        if (name.empty()) continue;
        // One module at a time through the agent's loader, which applies the folder and trust
        // rules and leaves its set empty when the module is skipped.
        ModuleInfoSet one;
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

} // namespace pdfsign
