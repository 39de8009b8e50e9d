// The device library's one export.
#include "platform/ukey/UKeyDevice.h"

extern "C" __attribute__((visibility("default"))) ULONG
ukGetFunctionList(UK_FUNCTION_LIST** ppFunctionList)
{
    if (ppFunctionList == nullptr) return UK_ERR_BAD_ARGUMENT;
    *ppFunctionList = UKeyFunctionTable();
    return UK_OK;
}
