// The stand-in's function table, as the device library hands it out.
#pragma once

#include "platform/ukey/UKeyFunctionList.h"

// Process-wide and filled once; the key-pair slots stay null until the cipher engine serves
// them.
UK_FUNCTION_LIST* UKeyFunctionTable();
