// The system's message texts for error codes (English): the Win32 errors and the HRESULTs the
// toolkit can meet. An HRESULT of the Win32 facility (0x8007xxxx) reads as its Win32 error.
#pragma once

#include "platform/core/LocalMemory.h"
#include "platform/core/WinTypes.h"

#include <cstdarg>

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

// FORMAT_MESSAGE_FROM_SYSTEM only (modules carry no message tables here); none of the texts
// has inserts, so Arguments is never read. Width 0 ends the text with "\r\n" as the system's
// message table does; FORMAT_MESSAGE_MAX_WIDTH_MASK leaves the line break out; other widths
// are not supported. Language 0, neutral or English.
// Returns the characters stored without the NUL; 0 on failure with the last error:
// ERROR_MR_MID_NOT_FOUND (no text for the code), ERROR_RESOURCE_LANG_NOT_FOUND,
// ERROR_INSUFFICIENT_BUFFER (nSize characters cannot hold the text and its NUL),
// ERROR_INVALID_PARAMETER, ERROR_NOT_ENOUGH_MEMORY.
// With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is an LPWSTR* that receives a LocalAlloc block
// of at least nSize characters, which the caller releases with LocalFree.
DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPWSTR lpBuffer, DWORD nSize, va_list* Arguments);
