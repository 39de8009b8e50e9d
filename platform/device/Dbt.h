// Device arrival and removal as dbt.h and RegisterDeviceNotificationW offer them. The devices
// this system has are the stand-in smart keys: a key presents a CD-ROM interface, and plugging
// it in or pulling it out (the markers under $ZELVANE_HOME/ukey/present/) is what the windows
// registered for that interface class hear of.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/devices/DevGuid.h"
#include "platform/ui/WinUser.h"

inline constexpr UINT WM_DEVICECHANGE = 0x0219;

// wParam of WM_DEVICECHANGE.
inline constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
inline constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;

// dbch_devicetype.
inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 0x00000005;

struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};
using PDEV_BROADCAST_HDR = DEV_BROADCAST_HDR*;

// The filter of a registration and the record of a notification: the interface's class and,
// in a notification, its name (the device path), NUL-terminated.
struct DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    WCHAR dbcc_name[1];
};
using PDEV_BROADCAST_DEVICEINTERFACE_W = DEV_BROADCAST_DEVICEINTERFACE_W*;
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32, "the filter's size callers pass");

// Flags of RegisterDeviceNotificationW. Service handles are not offered.
inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x00000000;
inline constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 0x00000001;
inline constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x00000004;

struct HDEVNOTIFY__;
using HDEVNOTIFY = HDEVNOTIFY__*;

// hRecipient (a window) is sent WM_DEVICECHANGE with DBT_DEVICEARRIVAL or
// DBT_DEVICEREMOVECOMPLETE and a DEV_BROADCAST_DEVICEINTERFACE_W, valid during the call, for
// each interface of the filter's class (of every class with ALL_INTERFACE_CLASSES) that comes
// or goes, until the registration is dropped or the window is destroyed. Interfaces present at
// registration are not announced. The messages come from one watching thread per process.
// Null with ERROR_INVALID_WINDOW_HANDLE (not a window), ERROR_INVALID_PARAMETER (another
// recipient kind, no filter, or a filter that is not a device-interface record of at least
// the record's size), or the error of starting the watch.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags);
// FALSE with ERROR_INVALID_HANDLE for a handle that is no (longer a) registration.
BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle);
