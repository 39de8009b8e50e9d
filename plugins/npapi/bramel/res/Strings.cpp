// The plug-in's error texts: only those of the codes its six methods can meet, taken by id from
// the SDK's table. It has no entries 6655 and 65535, so an own code without a text of its own is
// described by its code line alone.
#define ZELVANE_ERROR_STRINGS_TABLE_ONLY
#include "sdk/codec/res/ErrorStrings.cpp"

#include <array>
#include <cstddef>

namespace {

struct IdRange {
    UINT uFirst;
    UINT uLast;
};
constexpr IdRange kPluginIds[] = {
    {0x1001, 0x1009}, {0x1020, 0x1022}, {0x1031, 0x1035}, {0x1041, 0x1042},
    {0x1101, 0x1108}, {0x2001, 0x2003}, {0x2020, 0x2026}, {0x2401, 0x2401},
};

constexpr bool IsPluginId(UINT uID)
{
    for (const IdRange& r : kPluginIds)
        if (uID >= r.uFirst && uID <= r.uLast) return true;
    return false;
}

constexpr size_t CountPluginEntries()
{
    size_t n = 0;
    for (const RESOURCE_STRING_ENTRY& e : kErrorStrings)
        if (IsPluginId(e.uID)) ++n;
    return n;
}

constexpr auto SelectPluginEntries()
{
    std::array<RESOURCE_STRING_ENTRY, CountPluginEntries()> table{};
    size_t n = 0;
    for (const RESOURCE_STRING_ENTRY& e : kErrorStrings)
        if (IsPluginId(e.uID)) table[n++] = e;
    return table;
}

constexpr auto kPluginStrings = SelectPluginEntries();
const ResourceRegistration kPluginRegistration(kPluginStrings.data(), kPluginStrings.size());

} // namespace
