// The debugger output. On this system it is the trace sink while tracing is on (ZELVANE_TRACE
// set, see EventTrace.h) and nothing otherwise: a library never writes on its host's streams
// unasked.
#pragma once

#include "platform/core/WinTypes.h"

void OutputDebugStringA(LPCSTR lpOutputString);
void OutputDebugStringW(LPCWSTR lpOutputString);
