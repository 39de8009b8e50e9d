// The GM/T 0016 smart-key interface (SKF) for this project's C++ code: the public header's
// types, codes and function types, with the project's own Windows types beside them (both name
// the same widths: ULONG and DWORD are 32-bit, never the 64-bit `unsigned long` of Linux).
#pragma once

#include "platform/core/WinTypes.h"
#include "skf/include/skf.h"

static_assert(sizeof(ULONG) == 4, "GM/T 0016 ULONG is 32 bits");

// An entry this code does not call, kept at its place in a table.
using PFN_SKF_Function = void (*)();
