// The Windows scalar, text and handle types with their Windows widths.
// DWORD, ULONG and UINT are 32-bit unsigned, LONG and HRESULT 32-bit signed (never `long`),
// WCHAR is UTF-16 (char16_t), handles are pointer-sized.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using CHAR = char;
using WORD = std::uint16_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using INT = std::int32_t;
using BOOL = int;
using BOOLEAN = std::uint8_t;
using HRESULT = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using ULONG64 = std::uint64_t;
using DWORD64 = std::uint64_t;
using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using LANGID = std::uint16_t;
using LCID = std::uint32_t;
using ALG_ID = std::uint32_t;

using WCHAR = char16_t;
using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using PDWORD = DWORD*;
using LPDWORD = DWORD*;
using LPBOOL = BOOL*;
using LPSTR = CHAR*;
using LPCSTR = const CHAR*;
using LPCCH = const CHAR*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPCWCH = const WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;

using HANDLE = void*;
// HINSTANCE__, HKEY__ and HWND__ are only declared, so their pointers are opaque yet distinct: an
// HKEY does not convert to an HWND. HANDLE is void* and takes any of them without a cast. HMODULE
// is the same type as HINSTANCE.
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct HKEY__;
using HKEY = HKEY__*;
struct HWND__;
using HWND = HWND__*;

// Standard and generic access rights.
inline constexpr DWORD DELETE = 0x00010000;
// The standard rights are single bits from 16 up and the generic ones fill bits 28 to 31, so they
// combine with | in one DWORD.
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD WRITE_OWNER = 0x00080000;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
// Bit 31 needs the unsigned DWORD; kept in a LONG this value would be negative.
inline constexpr DWORD GENERIC_READ = 0x80000000;

// BOOL is a plain int, so a nonzero result other than 1 also means true. Test it against FALSE or
// by itself, not with == TRUE.
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
// Counts the terminating null, so a buffer of this size holds 259 characters of path.
inline constexpr DWORD MAX_PATH = 260;
// All bits set, hence not null: a null test does not catch it. It is const rather than constexpr
// because reinterpret_cast is not allowed in a constant expression.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using CLSID = GUID;
using IID = GUID;
using LPGUID = GUID*;
using LPCGUID = const GUID*;

// The members take 4 + 2 + 2 + 8 bytes, so all 16 bytes of identity are compared.
inline bool operator==(const GUID& a, const GUID& b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           __builtin_memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

// Automation types.
using BSTR = WCHAR*;
using VARIANT_BOOL = std::int16_t;
// -1 sets all 16 bits, so ~VARIANT_TRUE is VARIANT_FALSE. It differs from TRUE, which is 1, so the
// two must not be compared or stored for one another.
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;
// OLE automation date: days since 1899-12-30 00:00; the fraction is the time of day, counted
// away from zero (-1.25 is 1899-12-29 06:00).
using DATE = double;

// The primary language takes the low 10 bits and the sublanguage the 6 above: MAKELANGID(0x09,
// 0x01) is 0x0400 | 0x09 = 0x0409, which is LANG_ENGLISH_US (1033). A primary above 0x3FF would
// spill into the sublanguage bits.
inline constexpr WORD MAKELANGID(WORD primary, WORD sub)
{
    return static_cast<WORD>((sub << 10) | primary);
}
// Drops the sublanguage: 2052 (0x0804), 0x0404 and 0x0C04 all give LANG_CHINESE.
inline constexpr WORD PRIMARYLANGID(WORD lang)
{
    return static_cast<WORD>(lang & 0x3FF);
}
inline constexpr LANGID LANG_ENGLISH_US = 1033;
inline constexpr LANGID LANG_CHINESE_SIMPLIFIED = 2052;
inline constexpr LANGID LANG_CHINESE_TAIWAN = 0x0404;
inline constexpr LANGID LANG_CHINESE_HONG_KONG = 0x0C04;
inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD LANG_ENGLISH = 0x09;
inline constexpr WORD LANG_CHINESE = 0x04;
inline constexpr WORD SUBLANG_NEUTRAL = 0x00;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
inline constexpr WORD SUBLANG_SYS_DEFAULT = 0x02;

// LOWORD(0x12345678) is 0x5678 and HIWORD of it is 0x1234. The parameter is pointer-sized, so a
// 64-bit value is accepted, but neither function returns its bits from 32 up.
inline constexpr WORD LOWORD(DWORD_PTR v)
{
    return static_cast<WORD>(v & 0xFFFF);
}
inline constexpr WORD HIWORD(DWORD_PTR v)
{
    return static_cast<WORD>((v >> 16) & 0xFFFF);
}
