// The device-installation and configuration-manager calls that find devices and their
// interfaces, read from the kernel's device tree (sysfs).
//
// The tree is the folder the setting ZELVANE_SYSFS_ROOT names (default "/sys"), so that a test
// hands in a small tree of its own. A device is a folder holding "uevent". Instance ids:
// - a USB device (a folder of bus/usb/devices with idVendor and idProduct):
//   USB\VID_xxxx&PID_xxxx\<its serial, else its sysfs name>;
// - any other device: SYSFS\<its path below devices/, "\"-separated>.
// Ids compare without case. A device's bus-relation children are the devices directly inside
// its folder, endpoints (ep_*) aside, in name order.
// Interfaces, each with the path \\?\<instance id with "#" for "\">#{class}:
// - the USB device class: every USB device (its path's enumerator part in lower case);
// - CD-ROM, disk and HID: the device whose folder holds block/sr*, block/sd<letters> or
//   hidraw/hidraw* (listed through class/block and class/hidraw).
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/devices/DevGuid.h"

using HDEVINFO = void*;
using DEVINST = DWORD;

// SetupDiGetClassDevsW flags; the others are not supported.
inline constexpr DWORD DIGCF_PRESENT = 0x00000002;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

// Errors of the device-installation calls (GetLastError).
inline constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
inline constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DEVINST DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;
inline constexpr DWORD SPINT_ACTIVE = 0x00000001;

struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize; // sizeof the fixed part: offsetof DevicePath plus one WCHAR, padded
    WCHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;

// The present devices with an interface of the class (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE
// with a class are required). INVALID_HANDLE_VALUE with ERROR_INVALID_FLAGS or
// ERROR_INVALID_PARAMETER otherwise; a tree without the class's folders is an empty list.
HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, LPCWSTR Enumerator, HWND hwndParent,
                              DWORD Flags);
// The MemberIndex-th interface of the class in the list, or of the one device given.
// ERROR_NO_MORE_ITEMS past the end.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// Two-call: a null or short detail gives ERROR_INSUFFICIENT_BUFFER with the size needed.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet,
                                      PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData);
// Adds the present device of that instance id to the list (or finds it there).
// ERROR_NO_SUCH_DEVINST when there is none.
BOOL SetupDiOpenDeviceInfoW(HDEVINFO DeviceInfoSet, LPCWSTR DeviceInstanceId, HWND hwndParent,
                            DWORD OpenFlags, PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

using CONFIGRET = DWORD;
inline constexpr CONFIGRET CR_SUCCESS = 0x00;
inline constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
inline constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
inline constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
inline constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
inline constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x25;
// The only filter supported: the filter's bus-relation children.
inline constexpr ULONG CM_GETIDLIST_FILTER_BUSRELATIONS = 0x00000020;

// Units needed for the list: each id and its NUL, and the closing NUL.
CONFIGRET CM_Get_Device_ID_List_SizeW(ULONG* pulLen, LPCWSTR pszFilter, ULONG ulFlags);
// The ids, each NUL-terminated, then one more NUL; CR_BUFFER_SMALL when they do not fit.
CONFIGRET CM_Get_Device_ID_ListW(LPCWSTR pszFilter, WCHAR* Buffer, ULONG BufferLen, ULONG ulFlags);
