// The stand-in's function table, as the device library hands it out.
#pragma once

#include "platform/ukey/UKeyFunctionList.h"

// Process-wide and filled once.
UK_FUNCTION_LIST* UKeyFunctionTable();
