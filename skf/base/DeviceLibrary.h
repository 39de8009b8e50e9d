// The binding to the vendor's device library, which each smart-key component holds for itself.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/ukey/UKeyFunctionList.h"

// The application name the device library is initialised with.
inline constexpr char UK_APPLICATION_NAME[] = "VELM_WEXO";

// The table, or null while the library is not bound.
extern UK_FUNCTION_LIST* g_FuncList;
// Set once InitDevEnv bound the table.
extern int g_initTrue;

// Loads the device library by name, binds g_FuncList and initialises the library; on failure
// logs and leaves g_FuncList null.
void LoadDeviceLibrary();
// Finalises and unloads what LoadDeviceLibrary bound.
void UnloadDeviceLibrary();
// Binds g_FuncList without initialising the library, which stays loaded for the life of the
// process. 0 and g_initTrue set; otherwise the system error.
DWORD InitDevEnv();
