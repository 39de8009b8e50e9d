// The registry, kept in files under the state root.
//
// Hives: HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE. HKEY_CLASSES_ROOT merges the two classes
// keys as Windows does: a path below it names the key of HKEY_CURRENT_USER\Software\Classes
// when that exists, otherwise (and for writes to a new key) the one of
// HKEY_LOCAL_MACHINE\Software\Classes; the root itself is the machine's. Names of keys and values
// are case-insensitive (folded as the wide-string helpers fold) and keep the case they were created
// with.
//
// Layout on disk, under $ZELVANE_HOME/registry:
//   HKEY_CURRENT_USER/, HKEY_LOCAL_MACHINE/   the hives' root keys
//   HKEY_CURRENT_USER.lock, ...               serialise every writer of a hive (flock)
// A key is a folder holding
//   .name          the key's name as created, UTF-16LE (none in a root key)
//   k<escaped>/    one folder per subkey
//   v<escaped>     one file per value: "ZRV1", u32 type, u32 byte length of the name, the
//                  name (UTF-16LE), then the data; integers little-endian
// <escaped> is the folded name in UTF-8 with every byte outside [a-z0-9._ -] and every
// non-UTF-16 unit escaped as %XX or %uXXXX, or "#" and the SHA-256 of the folded name in hex
// when that would exceed 200 bytes. The prefix letter keeps names such as ".." or "" from
// meaning anything to the file system; entries beginning with "." are never keys or values.
//
// Every change is one rename: a value file is written to a temporary file, flushed and
// renamed into place; a new key is built as a hidden folder and renamed into place; a
// deleted key is renamed out of the tree before its files are removed. Readers take no lock
// and always see whole values. Enumeration order is the folded names' order; an open handle
// walks the listing it read when its enumeration started (index 0, or RegQueryInfoKeyW), so
// other writers meanwhile never shift the entries under its indexes.
//
// ZELVANE_HKLM_READONLY=1 in the environment makes HKEY_LOCAL_MACHINE (and so
// HKEY_CLASSES_ROOT) read-only, as for a user without administrator rights: opening it for
// writing and every change fail with ERROR_ACCESS_DENIED.
//
// Functions return a Win32 error (LSTATUS) and leave the thread's last error alone.
#pragma once

#include "platform/core/WinTime.h"
#include "platform/core/WinTypes.h"

using LSTATUS = LONG;
using REGSAM = DWORD;
using PHKEY = HKEY*;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002));

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// RegCreateKeyExW options and dispositions. Volatile keys are kept like the others.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Limits: a key name element 255 units, a value name 16383 units, a value 16 MiB of data.
inline constexpr DWORD REG_MAX_KEY_NAME = 255;
inline constexpr DWORD REG_MAX_VALUE_NAME = 16383;
inline constexpr DWORD REG_MAX_VALUE_DATA = 16u << 20;

struct SECURITY_ATTRIBUTES;

// lpSubKey is a "\"-separated path; null or empty names hKey itself. Missing keys on the way
// are created. ERROR_BAD_PATHNAME for an empty element, ERROR_INVALID_PARAMETER for one longer
// than REG_MAX_KEY_NAME.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
// ERROR_FILE_NOT_FOUND when the key does not exist.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult);
LSTATUS RegCloseKey(HKEY hKey);
// Maps a predefined key (HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE) to the key of
// hNewHKey for the whole process until it is called again; a null hNewHKey restores the usual
// meaning. The mapping keeps hNewHKey's key and rights, not the handle, which may be closed.
LSTATUS RegOverridePredefKey(HKEY hKey, HKEY hNewHKey);

// Two-call length query: lpData null gives the size in *lpcbData; a buffer too small gives
// ERROR_MORE_DATA with the size in *lpcbData. The data is returned as stored (a REG_SZ holds
// its NUL only if it was written with it). ERROR_FILE_NOT_FOUND when there is no such value.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

// Deletes a key that has no subkeys, with its values (ERROR_ACCESS_DENIED when it has
// subkeys). An empty lpSubKey deletes hKey's own key.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// Deletes the key and everything below it; with lpSubKey null, hKey's values and subkeys
// (the key itself stays).
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
// The shell's form: the key and everything below it.
LSTATUS SHDeleteKeyW(HKEY hKey, LPCWSTR pszSubKey);

// Enumeration by index; ERROR_NO_MORE_ITEMS past the end. *lpcchName is the buffer size in
// units on input and the name's length without its NUL on output; a buffer too small gives
// ERROR_MORE_DATA. Index 0 takes a fresh view of the key.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                      PFILETIME lpftLastWriteTime);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// Lengths in units without the NUL (names) or in bytes (data). Keys carry no class and no
// security descriptor: those outputs are 0.
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime);

// Holds an open key and closes it.
class UniqueHKey {
public:
    UniqueHKey() = default;
    UniqueHKey(const UniqueHKey&) = delete;
    UniqueHKey& operator=(const UniqueHKey&) = delete;
    ~UniqueHKey()
    {
        if (m_h != nullptr) RegCloseKey(m_h);
    }
    // The address to receive a newly opened key.
    HKEY* Put() { return &m_h; }
    HKEY Get() const { return m_h; }

private:
    HKEY m_h = nullptr;
};
