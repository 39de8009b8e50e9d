// The library's load: its log settings and the device library's binding. The device library
// stays loaded for the life of the process, so nothing is undone at unload.
#include "keyutil/KeyUtilInternal.h"
#include "platform/com/ComObject.h"

namespace {

BOOL DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID /*lpReserved*/)
{
    if (dwReason == DLL_PROCESS_ATTACH) LoadKeyUtil(hInstance);
    return TRUE;
}

} // namespace

ZELVANE_DLL_ENTRY(DllMain)
