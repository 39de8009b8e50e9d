// Threads as processthreadsapi offers them.
#pragma once

#include "platform/core/WinTypes.h"

// The kernel's id of the calling thread (what ps -L and /proc/<pid>/task show).
DWORD GetCurrentThreadId();
