// Small pieces the e-book readers share.
#pragma once

#include <cstdlib>
#include <memory>

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// A C run-time heap block owned for the scope.
template <typename T> using HeapPtr = std::unique_ptr<T, FreeDeleter>;
