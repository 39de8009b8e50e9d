// The calling thread's last-error value.
#pragma once

#include "platform/core/WinTypes.h"

DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

// Maps an errno value to the Win32 error a Windows call would report for the same cause.
DWORD Win32ErrorFromErrno(int err);
