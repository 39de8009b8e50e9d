// The functions the library exports, under their GM/T 0016 names and signatures.
#pragma once

#include "skf/include/SKFTypes.h"

extern "C" {

// Device management.
ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
ULONG SKF_CancelWaitForDevEvent();
}
