// What the viewer base's fuzz targets share: a copy of the input in a block of its own size,
// so that any read past it is caught, and a check that stops the run with its reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzzbase {

inline void Check(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
}

// The input, optionally followed by a zero byte for the parsers that need a terminated text.
inline std::vector<char> Copy(const uint8_t* data, size_t size, bool terminate)
{
    std::vector<char> buf(size + (terminate ? 1 : 0));
    if (size > 0) std::memcpy(buf.data(), data, size);
    if (terminate) buf[size] = 0;
    buf.shrink_to_fit();
    return buf;
}

inline bool Inside(const char* p, size_t len, const char* begin, const char* end)
{
    return p >= begin && p <= end && len <= static_cast<size_t>(end - p);
}

constexpr size_t kMaxInput = 1u << 20;

} // namespace fuzzbase
