// The watch for keys coming and going: a thread owns a hidden dialog registered for the
// CD-ROM interface notifications (the key presents such an interface), keeps a table of the
// keys present and signals an insert, a remove or a cancel event, on which a caller of
// SKF_WaitForDevEvent blocks. Started by the first wait of the process; once stopped, it is
// never started again while the library stays loaded.
#pragma once

#include "platform/core/WinTypes.h"

#include <cstddef>

// The library's own dialog template the watch thread creates its window from.
inline constexpr UINT IDD_DEVICE_WATCH = 101;

// The GM/T 0016 event values.
inline constexpr ULONG DEV_EVENT_CANCELLED = 0;
inline constexpr ULONG DEV_EVENT_INSERTED = 1;
inline constexpr ULONG DEV_EVENT_REMOVED = 2;

inline constexpr size_t DEVICE_SLOT_COUNT = 16;
// A device path with its NUL; the name buffer of a wait must hold this many bytes.
inline constexpr size_t DEVICE_PATH_LEN = 260;

// At load: the module whose template the dialog comes from, and a first wait still to come.
void InitDeviceWatch(HINSTANCE hInstance);
// Creates the events, enters the keys present and starts the thread; returns once the dialog
// listens (or could not be made). Nothing when the watch was started before.
void StartDeviceWatch();
// Cancels a wait in progress and closes the dialog, which ends the thread; later waits fail.
void StopDeviceWatch();
// At unload, after StopDeviceWatch: waits for the thread to end and frees the events.
void EndDeviceWatch();

// Blocks until a key arrives (the name and its length, event 1), a known key leaves (event 2)
// or the wait is cancelled (event 0, name and length untouched). 0, or -1 when the watch was
// stopped or the wait failed. *pulDevNameLen gives the buffer's size in bytes; 0 stands for
// DEVICE_PATH_LEN, which older callers rely on. A name that does not fit with its NUL gives
// DEV_WAIT_BUFFER_TOO_SMALL with the size needed, and the event stays pending for the next wait.
inline constexpr int DEV_WAIT_BUFFER_TOO_SMALL = -2;
int Dev_WaitForEvent(char* szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
