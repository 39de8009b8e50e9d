// The plug-in's error texts: only those of the codes its six methods can meet, taken by id from
// the SDK's table. It has no entries 6655 and 65535, so an own code without a text of its own is
// described by its code line alone.
#include "plugins/npapi/PluginErrorStrings.h"

namespace {

constexpr ErrorIdRange kPluginIds[] = {
    {0x1001, 0x1009}, {0x1020, 0x1022}, {0x1031, 0x1035}, {0x1041, 0x1042},
    {0x1101, 0x1108}, {0x2001, 0x2003}, {0x2020, 0x2026}, {0x2401, 0x2401},
};

constexpr auto kPluginStrings = SelectPluginErrorStrings<kPluginIds>();
const ResourceRegistration kPluginRegistration(kPluginStrings.data(), kPluginStrings.size());

} // namespace
