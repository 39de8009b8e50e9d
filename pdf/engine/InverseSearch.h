// The inverse-search command lines offered for the TeX editors installed on the machine.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/ui/WinUser.h"

// Looks up the known editors in the registry, in a fixed order, and adds each distinct program
// that exists as "\"<path>\" <arguments>" to the combo box (when one is given; without one the
// first command found is returned at once). The first command, or "notepad %f" (then also added
// to the combo box) when no editor is found; a new string the caller frees.
WCHAR* AutoDetectInverseSearchCommands(HWND hwndCombo);

// The command line of an inverse-search template for a source position: the template is split
// into arguments by the rules the process launcher reads them with, "%f" (the normalised source
// path), "%l" (the line) and "%c" (the column; -1 as 4294967295) are replaced and "%%" becomes
// "%" inside each argument (any other "%" is kept with the character after it), and the
// arguments are joined again, each quoted as needed, so that no path can add or split one. Null
// when the source path holds a double quote or a control character, when an argument cannot be
// written back, or on failure; otherwise a new string the caller frees.
WCHAR* BuildInverseSearchCommand(const WCHAR* pattern, const WCHAR* srcfile, UINT line, UINT col);
