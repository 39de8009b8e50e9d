// The viewer's start and stop inside the control: counted, so the first control of the process
// starts the viewer (plug-in mode) and calls the ready callback, and the last one stops it.
// They are hooks: the viewer's own TarvixInitialize and TarvixUninitialize take their place
// when present; until then the defaults run the start-up steps the viewer has.
#pragma once

#include "platform/core/WinTypes.h"

using PFN_ViewerReady = void (*)();
using PFN_TarvixInitialize = bool (*)(HINSTANCE hInstance, HWND hwndHost, PFN_ViewerReady ready);
using PFN_TarvixUninitialize = void (*)();

extern PFN_TarvixInitialize gTarvixInitialize;
extern PFN_TarvixUninitialize gTarvixUninitialize;

// The defaults behind the hooks.
bool DefaultTarvixInitialize(HINSTANCE hInstance, HWND hwndHost, PFN_ViewerReady ready);
void DefaultTarvixUninitialize();
