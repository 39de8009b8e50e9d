// The version of a file, as the version functions of Windows give it. This system's own
// modules carry theirs as "key=value" texts, each ended by a zero byte, in their ELF section
// .zelvane.version (FileVersion=a.b.c.d, ProductVersion=a.b.c.d, ...); a file without the
// section, or without a FileVersion there, has no version information.
#pragma once

#include "platform/core/WinTypes.h"

struct VS_FIXEDFILEINFO {
    DWORD dwSignature; // VS_FFI_SIGNATURE
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS; // major << 16 | minor
    DWORD dwFileVersionLS; // build << 16 | revision
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
inline constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;

// The size of the file's version block; 0 with ERROR_RESOURCE_TYPE_NOT_FOUND when it has none,
// or with the error of a file that cannot be read.
DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
// The version block into lpData (dwLen bytes, as the size said).
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// Only the root block "\": the VS_FIXEDFILEINFO inside the version block.
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);
