// Small pieces the e-book readers share.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

// The decoded text of one book stops here, whatever its format: a small hostile file must not
// be able to ask for gigabytes.
constexpr size_t kMaxBookTextSize = 256u << 20;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// A C run-time heap block owned for the scope.
template <typename T> using HeapPtr = std::unique_ptr<T, FreeDeleter>;
