// Resources compiled into a deliverable: string tables in English (1033) and Chinese (2052),
// and typed binary resources (dialog templates, images, XML). A deliverable's res/ sources
// declare their tables with a static ResourceRegistration, so linking the source is enough.
//
// Resources belong to a module, as on Windows: a table is registered under the handle of the
// module (program, plug-in, control) whose binary holds it, and a lookup by handle sees only
// that module's tables, so two modules in one process may use the same ids. A null handle
// names the program.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/loader/LibLoader.h"

#include <cstddef>

struct RESOURCE_STRING_ENTRY {
    UINT uID;
    LANGID wLanguage;
    LPCWSTR lpszText;
};

struct RESOURCE_DATA_ENTRY {
    LPCWSTR lpszType; // a name such as u"PNG", or MAKEINTRESOURCEW(n)
    UINT uID;
    LANGID wLanguage; // 0 for language-neutral data
    const void* pData;
    DWORD cbData;
};

// Adds tables to a module's resources; RemoveModuleResources takes them out again (a library's
// tables go with it when it is unloaded).
void AddModuleResources(HMODULE hModule, const RESOURCE_STRING_ENTRY* pStrings, size_t cStrings,
                        const RESOURCE_DATA_ENTRY* pData, size_t cData);
void RemoveModuleResources(const RESOURCE_STRING_ENTRY* pStrings, const RESOURCE_DATA_ENTRY* pData);

// Inline and hidden, so that it runs in the module whose res/ source declares it and registers
// the tables under that module's handle.
class [[gnu::visibility("hidden")]] ResourceRegistration
{
public:
    ResourceRegistration(const RESOURCE_STRING_ENTRY* pStrings, size_t cStrings,
                         const RESOURCE_DATA_ENTRY* pData = nullptr, size_t cData = 0)
        : m_pStrings(pStrings), m_pData(pData)
    {
        AddModuleResources(ZelvaneThisModule(), pStrings, cStrings, pData, cData);
    }
    ~ResourceRegistration()
    {
        RemoveModuleResources(m_pStrings, m_pData);
    }
    ResourceRegistration(const ResourceRegistration&) = delete;
    ResourceRegistration& operator=(const ResourceRegistration&) = delete;

private:
    const RESOURCE_STRING_ENTRY* m_pStrings;
    const RESOURCE_DATA_ENTRY* m_pData;
};

inline LPCWSTR MAKEINTRESOURCEW(UINT id)
{
    return reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(id & 0xFFFF));
}
inline bool IS_INTRESOURCE(LPCWSTR p)
{
    return (reinterpret_cast<ULONG_PTR>(p) >> 16) == 0;
}

// The image types: a bitmap is the DIB of a .bmp file (the file less its 14-byte header); an icon
// group is the directory of an .ico file whose entries end in the id of their RT_ICON image
// instead of its file offset, and each image is the DIB of one entry.
inline constexpr UINT RT_CURSOR_ID = 1;
inline constexpr UINT RT_BITMAP_ID = 2;
inline constexpr UINT RT_ICON_ID = 3;
inline constexpr UINT RT_GROUP_CURSOR_ID = 12;
inline constexpr UINT RT_GROUP_ICON_ID = 14;
// Raw bytes of the module's own formats.
inline constexpr UINT RT_RCDATA_ID = 10;
#define RT_BITMAP MAKEINTRESOURCEW(RT_BITMAP_ID)
#define RT_ICON MAKEINTRESOURCEW(RT_ICON_ID)
#define RT_GROUP_ICON MAKEINTRESOURCEW(RT_GROUP_ICON_ID)
#define RT_RCDATA MAKEINTRESOURCEW(RT_RCDATA_ID)
// A cursor group is the directory of a .cur file whose entries give each image's size (the
// height doubled, as in its DIB), planes, bits and length, and end in the id of its RT_CURSOR
// image; each image is the hot spot (two 16-bit numbers) followed by the DIB.
#define RT_CURSOR MAKEINTRESOURCEW(RT_CURSOR_ID)
#define RT_GROUP_CURSOR MAKEINTRESOURCEW(RT_GROUP_CURSOR_ID)

// The user-interface language: the thread's choice if set, otherwise the locale
// (LC_ALL, LC_MESSAGES, LANG): "zh_TW*" gives 0x0404, "zh_HK*" 0x0C04, other "zh*" 2052, anything
// else 1033. The tables below read every Chinese language as 2052.
LANGID GetUserDefaultUILanguage();
LANGID GetThreadUILanguage();
LANGID SetThreadUILanguage(LANGID LangId); // 0 returns to the locale's language

// Copies string uID of the UI language (falling back to English) into lpBuffer and returns
// its length; with cchBufferMax 0, stores a read-only pointer to the text in lpBuffer.
// Returns 0 with ERROR_RESOURCE_NAME_NOT_FOUND when the string does not exist.
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

// The same lookup for one explicit language, without fallback; null when absent.
LPCWSTR FindModuleResourceString(HMODULE hModule, UINT uID, LANGID wLanguage);
// The calling module's own string.
[[gnu::visibility("hidden")]] inline LPCWSTR FindResourceString(UINT uID, LANGID wLanguage)
{
    return FindModuleResourceString(ZelvaneThisModule(), uID, wLanguage);
}

using HRSRC = const RESOURCE_DATA_ENTRY*;
using HGLOBAL = const void*;
HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID LockResource(HGLOBAL hResData);
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
