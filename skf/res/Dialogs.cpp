// The library's dialog template 101: the empty, never shown window that the device watch
// receives the key notifications with. The library ships it in Chinese only.
#include "platform/ui/DialogTemplate.h"
#include "skf/device/UKeyIOUtils.h"

namespace {

constexpr DWORD kWatchStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;

const DIALOG_TEMPLATE_DESC kDeviceWatchZh = {
    DIALOG_TEMPLATE_SIGNATURE, kWatchStyle, 0,       0, 0, 320, 200, u"Dialog",
    u"MS Shell Dlg",           8,           nullptr, 0};

const RESOURCE_DATA_ENTRY kData[] = {
    {RT_DIALOG, IDD_DEVICE_WATCH, LANG_CHINESE_SIMPLIFIED, &kDeviceWatchZh, sizeof kDeviceWatchZh},
};

const ResourceRegistration kRegistration(nullptr, 0, kData, sizeof kData / sizeof kData[0]);

} // namespace

DIALOG_RESOURCE_ID(IDD_DEVICE_WATCH, 101);
