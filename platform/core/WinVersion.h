// The Windows version the system reports (kernel32's GetVersionExW and VerifyVersionInfoW). It
// is a setting, so that code which behaves differently on older systems can be exercised:
// ZELVANE_WINDOWS_VERSION = "MAJOR.MINOR[.SPMAJOR[.SPMINOR]][ server]", default "10.0"
// (a workstation, service pack 0.0, build 19045).
#pragma once

#include "platform/core/WinTypes.h"

inline constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;

inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr BYTE VER_NT_WORKSTATION = 1;
inline constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr BYTE VER_NT_SERVER = 3;

// VerifyVersionInfoW's type bits.
inline constexpr DWORD VER_MINORVERSION = 0x0000001;
inline constexpr DWORD VER_MAJORVERSION = 0x0000002;
inline constexpr DWORD VER_BUILDNUMBER = 0x0000004;
inline constexpr DWORD VER_PLATFORMID = 0x0000008;
inline constexpr DWORD VER_SERVICEPACKMINOR = 0x0000010;
inline constexpr DWORD VER_SERVICEPACKMAJOR = 0x0000020;
inline constexpr DWORD VER_PRODUCT_TYPE = 0x0000080;
// Conditions.
inline constexpr BYTE VER_EQUAL = 1;
inline constexpr BYTE VER_GREATER = 2;
inline constexpr BYTE VER_GREATER_EQUAL = 3;
inline constexpr BYTE VER_LESS = 4;
inline constexpr BYTE VER_LESS_EQUAL = 5;

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
using LPOSVERSIONINFOW = OSVERSIONINFOW*;
using LPOSVERSIONINFOEXW = OSVERSIONINFOEXW*;

// Fills the structure whose size dwOSVersionInfoSize names (either of the two); FALSE with
// ERROR_INVALID_PARAMETER for any other size.
BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);
// Major, minor and service-pack numbers are compared together, most significant first, with
// the condition of the most significant one asked for. FALSE with ERROR_OLD_WIN_VERSION when the
// system does not meet the conditions, ERROR_INVALID_PARAMETER for a mask without a type.
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
                        ULONGLONG dwlConditionMask);
ULONGLONG VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition);
