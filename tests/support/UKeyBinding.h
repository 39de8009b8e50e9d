// The smart-key device library bound as its users bind it: loaded by name (or through the
// setting), then its table taken from ukGetFunctionList.
#pragma once

#include "platform/loader/LibLoader.h"
#include "platform/ukey/UKeyFunctionList.h"
#include "platform/ukey/UKeyLoader.h"

// The table, or null; hModule receives the library to free (or null).
inline UK_FUNCTION_LIST* BindUKeyLibrary(HMODULE& hModule)
{
    hModule = LoadUKeyLibrary();
    if (hModule == nullptr) return nullptr;
    auto get = reinterpret_cast<UK_GetFunctionList>(GetProcAddress(hModule, "ukGetFunctionList"));
    UK_FUNCTION_LIST* table = nullptr;
    if (get == nullptr || get(&table) != UK_OK) return nullptr;
    return table;
}
