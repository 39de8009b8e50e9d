// Inside the layer: modules that keep something for an open file handle learn of its close.
#pragma once

#include "platform/core/WinTypes.h"

// Told of every file handle CloseHandle ends, once the handle is no longer valid and before its
// descriptor closes: what a module keeps for an open file (a folder's watch) ends with it.
using FileCloseHook = void (*)(HANDLE hFile);
void RegisterFileCloseHook(FileCloseHook pfnHook);
