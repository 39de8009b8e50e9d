// A plug-in's error texts: the entries of the SDK's table whose ids fall in the plug-in's ranges,
// chosen while compiling. Include it in the one source that registers the plug-in's table.
#pragma once

#define ZELVANE_ERROR_STRINGS_TABLE_ONLY
#include "sdk/codec/res/ErrorStrings.cpp"

#include <array>
#include <cstddef>

struct ErrorIdRange {
    UINT uFirst;
    UINT uLast;
};

template <const auto& Ranges> constexpr bool IsPluginErrorId(UINT uID)
{
    for (const ErrorIdRange& r : Ranges)
        if (uID >= r.uFirst && uID <= r.uLast) return true;
    return false;
}

template <const auto& Ranges> constexpr size_t CountPluginErrorStrings()
{
    size_t n = 0;
    for (const RESOURCE_STRING_ENTRY& e : kErrorStrings)
        if (IsPluginErrorId<Ranges>(e.uID)) ++n;
    return n;
}

template <const auto& Ranges> constexpr auto SelectPluginErrorStrings()
{
    std::array<RESOURCE_STRING_ENTRY, CountPluginErrorStrings<Ranges>()> table{};
    size_t n = 0;
    for (const RESOURCE_STRING_ENTRY& e : kErrorStrings)
        if (IsPluginErrorId<Ranges>(e.uID)) table[n++] = e;
    return table;
}
