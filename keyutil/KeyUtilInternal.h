// The key utility library's inner operations: finding keys among the USB devices, and reading
// serials, PIN state and certificates from an open key.
#pragma once

#include "keyutil/KeyUtil.h"
#include "platform/core/WinTypes.h"
#include "platform/ukey/UKeyFunctionList.h"

#include <cstddef>
#include <string>

// Results of the USB device search.
inline constexpr DWORD UKLR_OK = 0;
inline constexpr DWORD UKLR_DEVICE_NAME_INVALID = 0x00000200;
inline constexpr DWORD UKLR_BUFFER_TOO_SMALL = 0x10000003;
inline constexpr DWORD UKLR_DEVICE_LIST_FAILED = 0x20000001;
inline constexpr DWORD UKLR_OLD_SYSTEM = 0x20000009;
inline constexpr DWORD UKLR_NO_INTERFACE = 0x2000000A;

// The USB interfaces examined, and the keys kept, at most.
inline constexpr ULONG UKLR_MAX_DEVICES = 8;
// A device path with its NUL; longer paths are cut. Also the size of one name entry.
inline constexpr size_t UKLR_PATH_LEN = 260;
// The keys' serials with their NUL; longer serials are cut.
inline constexpr size_t KEY_SERIAL_LEN = 32;

inline constexpr char KEYUTIL_LOG_TAG[] = "WEXO_DLL";
inline constexpr char KEYUTIL_LOG_PREFIX[] = "c:\\morrelsoft\\WEXO_Monitor";
inline constexpr int KEYUTIL_LOG_LEVEL_DEFAULT = 1;
// The CSP that serves the keys.
inline constexpr char KEYUTIL_CSP_NAME[] = "WEXO FOR UKEY CSP v1.1.0";
inline constexpr char KEYUTIL_TOKEN_LABEL[] = "VELM UKey";
inline constexpr ULONG KEYUTIL_PIN_TRIES = 6;

// The load steps: the log settings from the configuration file beside the module, then the
// device library's binding.
void LoadKeyUtil(HMODULE hModule);
// The log level the configuration file gives: at most 2, 1 without the file or the key.
int KeyUtilLogLevel(LPCWSTR szConfigPath);

// The keys plugged in: *pulCount in is the room of pszNames (entries of UKLR_PATH_LEN bytes),
// out the number found. UKLR_BUFFER_TOO_SMALL when the room is short.
DWORD UK_USB_EnumDevice(ULONG* pulCount, char* pszNames);
DWORD ParseVidPid(LPCWSTR szDevicePath, ULONG* pulVendorId, ULONG* pulProductId);
// The interface path of the key's own device below the USB device (UKLR_PATH_LEN units).
DWORD GetChildDevicePath(WCHAR* szResult, LPCWSTR szUsbDevicePath);
// The path of the device's first interface of the class (UKLR_PATH_LEN units).
DWORD GetInterfacePath(LPCWSTR szInstanceId, const GUID& classGuid, WCHAR* szPath);

// The serial of an open key (KEY_SERIAL_LEN bytes, NUL-terminated); the device library's code.
ULONG GetDevInfo(char* pszSerial, UK_HANDLE hToken);
// The serial number of a DER certificate in lower-case hex, most significant byte first.
DWORD GetCertSN(const BYTE* pbCert, DWORD cbCert, std::string& serial);
// The default-PIN and tries-left flags of the user PIN; the device library's code.
ULONG IsDefaultPIN(UK_HANDLE hToken, KEY_STATUS_INFO* pStatusInfo);
// 0 when the key holds at least one certificate and all of them read; else 1.
ULONG GetKeyState(UK_HANDLE hToken);
