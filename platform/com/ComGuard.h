// Runs the work of a COM method: nothing may leave a COM method as an exception.
#pragma once

#include "platform/com/ComApi.h"

#include <exception>
#include <new>

#pragma GCC visibility push(hidden)

namespace zelvane::com {

template <class Fn> HRESULT GuardComCall(Fn fn)
{
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::exception&) {
        return E_UNEXPECTED;
    }
}

} // namespace zelvane::com

#pragma GCC visibility pop
