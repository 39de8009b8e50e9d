/*
 * Keeps string and data tables in memory per module and answers lookups from them. Registration
 * stores only the owner's handle, a pointer and a count, and a lookup scans that owner's tables in
 * the order they were added and takes the first match. LoadStringW and FindResourceW start from
 * the thread's UI language and fall back, while FindResourceExW and FindModuleResourceString try
 * one language only. A found resource handle is the address of the table entry itself, so it and
 * the pointers read from it last only as long as the registered table.
 */
#include "platform/resources/Resources.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Borrows the entries without copying them, so the array must stay in place until
// RemoveModuleResources drops the record.
struct StringTable {
    HMODULE hModule;
    const RESOURCE_STRING_ENTRY* pEntries;
    size_t cEntries;
};
struct DataTable {
    HMODULE hModule;
    const RESOURCE_DATA_ENTRY* pEntries;
    size_t cEntries;
};
struct Tables {
    std::vector<StringTable> strings;
    std::vector<DataTable> data;
};

// Registration happens during static initialisation of each module (before main, or inside the
// loading of a library), never on two threads at once with a lookup: modules are loaded and
// unloaded on the thread that uses them.
Tables& Registry()
{
    // Created on first use, because registrations in other sources may run before this file's own
    // statics are set up. It is never deleted, so a registration destroyed at exit still finds it.
    static Tables* t = new Tables;
    return *t;
}

// Used both when registering and when looking up, so a null handle and the program's real handle
// reach the same tables.
HMODULE Owner(HMODULE hModule)
{
    return hModule != nullptr ? hModule : GetModuleHandleW(nullptr);
}

thread_local LANGID t_threadLanguage = 0;

// String and data tables carry one Chinese: every Chinese language reads its entries.
LANGID TableLanguage(LANGID lang)
{
    // 0x0404 and 0x0C04 both have the primary language 0x04 and become 2052; 1033 passes through.
    // Callers fold both sides of a comparison.
    return PRIMARYLANGID(lang) == LANG_CHINESE ? LANG_CHINESE_SIMPLIFIED : lang;
}

bool SameType(LPCWSTR a, LPCWSTR b)
{
    // An integer type is a small number in a pointer, not an address, so this test must come
    // before the text is read.
    if (IS_INTRESOURCE(a) || IS_INTRESOURCE(b)) return a == b;
    // Named types compare by content, case included, since equal literals in two modules may have
    // different addresses.
    return std::char_traits<char16_t>::length(a) == std::char_traits<char16_t>::length(b) &&
           std::char_traits<char16_t>::compare(a, b, std::char_traits<char16_t>::length(a)) == 0;
}

HRSRC FindData(HMODULE module, LPCWSTR type, UINT id, LANGID lang, bool anyLanguage)
{
    for (const DataTable& table : Registry().data) {
        if (table.hModule != module) continue;
        for (size_t k = 0; k < table.cEntries; ++k) {
            const RESOURCE_DATA_ENTRY& e = table.pEntries[k];
            if (e.uID == id && SameType(e.lpszType, type) &&
                (anyLanguage || TableLanguage(e.wLanguage) == TableLanguage(lang)))
                return &e;
        }
    }
    return nullptr;
}

} // namespace

void AddModuleResources(HMODULE hModule, const RESOURCE_STRING_ENTRY* pStrings, size_t cStrings,
                        const RESOURCE_DATA_ENTRY* pData, size_t cData)
{
    Tables& t = Registry();
    const HMODULE owner = Owner(hModule);
    if (pStrings != nullptr && cStrings != 0) t.strings.push_back({owner, pStrings, cStrings});
    if (pData != nullptr && cData != 0) t.data.push_back({owner, pData, cData});
}

void RemoveModuleResources(const RESOURCE_STRING_ENTRY* pStrings, const RESOURCE_DATA_ENTRY* pData)
{
    Tables& t = Registry();
    // The table's address identifies the record. A null argument removes nothing, because null
    // tables are never stored.
    std::erase_if(t.strings, [&](const StringTable& e) { return e.pEntries == pStrings; });
    std::erase_if(t.data, [&](const DataTable& e) { return e.pEntries == pData; });
}

LANGID GetUserDefaultUILanguage()
{
    // The first variable that is set and not empty decides: LC_ALL=C with LANG=zh_CN gives
    // English.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v == nullptr || *v == '\0') continue;
        if (std::strncmp(v, "zh", 2) != 0) return LANG_ENGLISH_US;
        if (std::strncmp(v, "zh_TW", 5) == 0) return LANG_CHINESE_TAIWAN;
        if (std::strncmp(v, "zh_HK", 5) == 0) return LANG_CHINESE_HONG_KONG;
        return LANG_CHINESE_SIMPLIFIED;
    }
    return LANG_ENGLISH_US;
}

LANGID GetThreadUILanguage()
{
    return t_threadLanguage != 0 ? t_threadLanguage : GetUserDefaultUILanguage();
}

LANGID SetThreadUILanguage(LANGID LangId)
{
    // The return value is the language now in effect, so passing 0 yields the locale's language
    // and not 0.
    t_threadLanguage = LangId;
    return GetThreadUILanguage();
}

LPCWSTR FindModuleResourceString(HMODULE hModule, UINT uID, LANGID wLanguage)
{
    const HMODULE module = Owner(hModule);
    for (const StringTable& table : Registry().strings) {
        if (table.hModule != module) continue;
        for (size_t k = 0; k < table.cEntries; ++k) {
            const RESOURCE_STRING_ENTRY& e = table.pEntries[k];
            if (e.uID == uID && TableLanguage(e.wLanguage) == TableLanguage(wLanguage))
                return e.lpszText;
        }
    }
    return nullptr;
}

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax)
{
    if (lpBuffer == nullptr || cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    LPCWSTR text = FindModuleResourceString(hInstance, uID, GetThreadUILanguage());
    if (text == nullptr) text = FindModuleResourceString(hInstance, uID, LANG_ENGLISH_US);
    if (text == nullptr) {
        if (cchBufferMax > 0) lpBuffer[0] = 0;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    size_t len = std::char_traits<char16_t>::length(text);
    // With size 0, lpBuffer must be the address of an LPCWSTR variable; the text it then points to
    // still belongs to the module's table.
    if (cchBufferMax == 0) {
        *reinterpret_cast<LPCWSTR*>(lpBuffer) = text;
        return static_cast<int>(len);
    }
    // A longer text is cut to leave room for the NUL: 8 units into a buffer of 5 copies 4, ends at
    // index 4 and returns 4.
    size_t n =
        len < static_cast<size_t>(cchBufferMax - 1) ? len : static_cast<size_t>(cchBufferMax - 1);
    std::char_traits<char16_t>::copy(lpBuffer, text, n);
    lpBuffer[n] = 0;
    return static_cast<int>(n);
}

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType)
{
    if (!IS_INTRESOURCE(lpName)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    UINT id = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(lpName));
    const HMODULE module = Owner(hModule);
    HRSRC r = FindData(module, lpType, id, GetThreadUILanguage(), false);
    // After the thread's language come neutral data, English, and finally an entry in whatever
    // language is registered first.
    if (r == nullptr) r = FindData(module, lpType, id, 0, false);
    if (r == nullptr) r = FindData(module, lpType, id, LANG_ENGLISH_US, false);
    if (r == nullptr) r = FindData(module, lpType, id, 0, true);
    if (r == nullptr) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return r;
}

HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage)
{
    if (!IS_INTRESOURCE(lpName)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    UINT id = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(lpName));
    HRSRC r = FindData(Owner(hModule), lpType, id, wLanguage, false);
    // This error also covers an id that exists in no language, as the search does not tell the two
    // cases apart.
    if (r == nullptr) SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return r;
}

HGLOBAL LoadResource(HMODULE /*hModule*/, HRSRC hResInfo)
{
    return hResInfo != nullptr ? hResInfo->pData : nullptr;
}

LPVOID LockResource(HGLOBAL hResData)
{
    return const_cast<void*>(hResData);
}

DWORD SizeofResource(HMODULE /*hModule*/, HRSRC hResInfo)
{
    return hResInfo != nullptr ? hResInfo->cbData : 0;
}
