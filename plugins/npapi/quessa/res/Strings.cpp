// The extended plug-in's error texts: 37 codes in English and Chinese, taken by id from the SDK's
// table, with the few texts this plug-in has always shown in its own words. It has no fallback
// entries: an own code without a text of its own is described by its code line alone.
#include "plugins/npapi/PluginErrorStrings.h"

namespace {

constexpr ErrorIdRange kPluginIds[] = {
    {0x1001, 0x1008}, {0x1020, 0x1022}, {0x1031, 0x1035}, {0x1041, 0x1042},
    {0x1101, 0x1108}, {0x2001, 0x2003}, {0x2020, 0x2026}, {0x2401, 0x2401},
};

// Pages compare these texts, spelling included.
constexpr RESOURCE_STRING_ENTRY kOwnTexts[] = {
    {0x1042, LANG_ENGLISH_US, u"PKCS7 singature decode failed."},
    {0x1104, LANG_ENGLISH_US, u"Invalid PKCS7 singature format."},
    {0x1107, LANG_ENGLISH_US, u"Sing failed."},
    {0x2021, LANG_ENGLISH_US, u"Invalid certificate usage."},
    {0x2021, LANG_CHINESE_SIMPLIFIED, u"无效的证书用法"},
};

constexpr auto SelectTexts()
{
    auto table = SelectPluginErrorStrings<kPluginIds>();
    for (RESOURCE_STRING_ENTRY& e : table)
        for (const RESOURCE_STRING_ENTRY& own : kOwnTexts)
            if (e.uID == own.uID && e.wLanguage == own.wLanguage) e = own;
    return table;
}

constexpr auto kPluginStrings = SelectTexts();
static_assert(kPluginStrings.size() == 2 * 37, "37 texts in two languages");
const ResourceRegistration kPluginRegistration(kPluginStrings.data(), kPluginStrings.size());

} // namespace
