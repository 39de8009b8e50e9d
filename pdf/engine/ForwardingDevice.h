// A MuPDF device that passes every call on to another one unchanged: the base of the devices that
// look at or hold back part of what a page draws on its way to the device that draws it.
#pragma once

#include <mupdf/fitz.h>

// The first member of such a device.
struct ForwardingDevice {
    fz_device super;
    fz_device* target; // not owned here
};

inline fz_device* ForwardTarget(fz_device* dev)
{
    return reinterpret_cast<ForwardingDevice*>(dev)->target;
}

// Sets every drawing callback of dev to pass the call on to its target, and takes the target's
// hints and flags; closing and dropping are left to the device.
void ForwardEverything(ForwardingDevice* dev);
