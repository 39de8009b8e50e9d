// The inverse-search command lines offered for the TeX editors installed on the machine.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/ui/WinUser.h"

// Looks up the known editors in the registry, in a fixed order, and adds each distinct program
// that exists as "\"<path>\" <arguments>" to the combo box (when one is given; without one the
// first command found is returned at once). The first command, or "notepad %f" (then also added
// to the combo box) when no editor is found; a new string the caller frees.
WCHAR* AutoDetectInverseSearchCommands(HWND hwndCombo);
