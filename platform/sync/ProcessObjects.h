// Inside the platform layer: the waitable handles of a started process.
#pragma once

#include "platform/core/WinTypes.h"

#include <functional>

// A handle for the process and one for its first thread, both signalled by exited (with the
// process's exit code) once it has ended.
struct ChildHandles {
    HANDLE hProcess;
    HANDLE hThread;
    std::function<void(DWORD dwExitCode)> exited;
};
ChildHandles AddChildHandles();
