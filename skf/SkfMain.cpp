// The library's load and unload: the configured log level, the log's tag and files, the device
// library's binding and the device watch.
#include "platform/com/ComObject.h"
#include "skf/base/DeviceLibrary.h"
#include "skf/base/SkfLog.h"
#include "skf/device/DeviceLayer.h"
#include "skf/device/UKeyIOUtils.h"

#include <string>

namespace {

constexpr char kLogTag[] = "WEXO_GM";
constexpr char kLogPathPrefix[] = "C:\\morrelsoft\\WEXO_VORUZ";

BOOL DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID /*lpReserved*/)
{
    if (dwReason == DLL_PROCESS_ATTACH) {
        std::u16string config = ConfigFileBeside(hInstance);
        SetLogConfig(ReadLogLevel(config.c_str(), LOG_LEVEL_ALL), kLogTag, kLogPathPrefix);
        InitDeviceWatch(hInstance);
        LoadDeviceLibrary();
    } else if (dwReason == DLL_PROCESS_DETACH) {
        // The watch thread runs this library's code: it ends before the library goes.
        StopDeviceWatch();
        EndDeviceWatch();
        UnloadDeviceLibrary();
    }
    return TRUE;
}

} // namespace

ZELVANE_DLL_ENTRY(DllMain)
