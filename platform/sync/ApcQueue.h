// Inside the platform layer: queueing a call to a thread's next alertable wait, for the layer's
// own completion routines.
#pragma once

#include "platform/core/WinTypes.h"

#include <functional>

bool QueueCallToThread(DWORD dwThreadId, std::function<void()> call);
