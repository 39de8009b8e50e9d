/*
 * Looks up interface texts by their English form and returns them as cached wide strings in the
 * current language. Choosing a language fills one table of pointers into that language's packed
 * block; a lookup finds the text's index in the English table, takes the entry at that index and
 * converts it once. Texts outside the table go through a small separate cache. Choosing, looking
 * up and freeing hold the same lock, and after freeing, the next lookup starts again with English.
 */
#include "pdf/base/Translations.h"

#include "pdf/base/BaseUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/TranslationsData.h"
#include "platform/core/StringConv.h"
#include "platform/resources/Resources.h"

#include <cstdlib>
#include <mutex>

namespace {

inline constexpr size_t kMissingCacheSize = 64;
// Windows language identifiers of the list's languages, in list order.
// English matches as a primary language.
inline constexpr LANGID kLanguageIds[kLanguageCount] = {LANG_ENGLISH, LANG_CHINESE_SIMPLIFIED,
                                                        LANG_CHINESE_TAIWAN};

// The tables below are made on first use and changed with the language, by whichever thread asks
// first (the window's, a print job's): under this lock, so no table is made twice.
std::mutex gTablesLock;
// Points into the static code list, never at a caller's string; null means that no language is
// chosen.
const char* gCurrLangCode = nullptr;
int gCurrLangIdx = 0;
// The current language's texts (null: no translation) in table order.
const char** gCurrLangStrings = nullptr;
// Wide texts converted on first use, one table per language; kept across language changes so
// a text is converted at most once per language and returned pointers stay valid.
WCHAR** gLangsTransCache[kLanguageCount] = {};

// Keyed by the address of the text, not its content: equal texts at two addresses take two
// entries.
struct MissingTranslation {
    const char* text;
    WCHAR* wide;
};
MissingTranslation gMissingTranslations[kMissingCacheSize] = {};
size_t gMissingTranslationsCount = 0;

const char* const* TranslationBlocks()
{
    // In language list order; null stands for English, whose texts come straight from
    // gEnglishTexts.
    static const char* const blocks[kLanguageCount] = {nullptr, gTranslationsCn, gTranslationsTw};
    return blocks;
}

// Needs gCurrLangStrings allocated already, which SelectTable sees to.
void LoadTranslationTable(int langIdx)
{
    const char* block = TranslationBlocks()[langIdx];
    for (size_t i = 0; i < kTranslationCount; ++i) {
        if (block == nullptr) {
            gCurrLangStrings[i] = gEnglishTexts[i];
            continue;
        }
        // A block holds its texts back to back, each with its terminator, in the order of the
        // English table. An empty one means no translation but still takes its one byte: "A", "",
        // "B" gives A, null, B. Dropping an empty text would shift all later ones.
        gCurrLangStrings[i] = *block != '\0' ? block : nullptr;
        block += str::Len(block) + 1;
    }
}

int FindEnglishStringIndex(const char* text)
{
    for (size_t i = 0; i < kTranslationCount; ++i) {
        if (text == gEnglishTexts[i] || str::Eq(text, gEnglishTexts[i])) return static_cast<int>(i);
    }
    return -1;
}

const WCHAR* TranslateMissingString(const char* text)
{
    for (size_t i = 0; i < gMissingTranslationsCount; ++i) {
        if (gMissingTranslations[i].text == text) return gMissingTranslations[i].wide;
    }
    if (gMissingTranslationsCount >= kMissingCacheSize) return u"missing translation";
    WCHAR* wide = str::ToWide(text, CP_UTF8);
    // An empty heap string stands in for a failed conversion, so the later free treats each entry
    // alike.
    if (wide == nullptr) wide = str::Dup(u"");
    gMissingTranslations[gMissingTranslationsCount++] = {text, wide};
    return wide;
}

} // namespace

namespace {

// The caller holds gTablesLock. An unknown code leaves the current language as it was.
void SelectTable(const char* code)
{
    if (gCurrLangStrings == nullptr) {
        gCurrLangStrings = static_cast<const char**>(calloc(kTranslationCount, sizeof(char*)));
        if (gCurrLangStrings == nullptr) StopProcess("translations: out of memory");
    }
    if (gCurrLangCode != nullptr && (code == gCurrLangCode || str::Eq(code, gCurrLangCode))) return;
    int idx = GetLanguageIndex(code);
    if (idx < 0) return;
    gCurrLangCode = GetLanguageCodeByIndex(idx);
    gCurrLangIdx = idx;
    LoadTranslationTable(idx);
}

} // namespace

void SetTranslationsLanguage(const char* code)
{
    // Checked before the thread's interface language is touched, so that an unknown code changes
    // neither that nor the table.
    if (GetLanguageIndex(code) < 0) return;
    // The dialogs the platform provides (the print dialog's own page, message boxes' buttons)
    // speak the thread's interface language: the one chosen here, as the rest of the windows.
    SetThreadUILanguage(str::Eq(code, "cn")   ? LANG_CHINESE_SIMPLIFIED
                        : str::Eq(code, "tw") ? LANG_CHINESE_TAIWAN
                                              : LANG_ENGLISH_US);
    std::lock_guard<std::mutex> hold(gTablesLock);
    SelectTable(code);
}

const WCHAR* TranslateString(const char* text)
{
    std::lock_guard<std::mutex> hold(gTablesLock);
    // Calls SelectTable and not SetTranslationsLanguage, which would lock the non-recursive mutex
    // a second time.
    if (gCurrLangCode == nullptr) SelectTable("en");
    if (text == nullptr) return u"";
    int i = FindEnglishStringIndex(text);
    if (i < 0) return TranslateMissingString(text);
    // A reference, so the allocation below lands in the language's slot of gLangsTransCache.
    WCHAR**& cache = gLangsTransCache[gCurrLangIdx];
    if (cache == nullptr) {
        cache = static_cast<WCHAR**>(calloc(kTranslationCount, sizeof(WCHAR*)));
        if (cache == nullptr) StopProcess("translations: out of memory");
    }
    if (cache[i] == nullptr) {
        const char* translated = gCurrLangStrings[i];
        cache[i] = str::ToWide(translated != nullptr ? translated : gEnglishTexts[i], CP_UTF8);
        if (cache[i] == nullptr) StopProcess("translations: out of memory");
    }
    return cache[i];
}

const char* GetCurrentLanguageCode()
{
    return gCurrLangCode;
}

// Reads only the text tables and no current-language state, hence no lock. An index outside the
// list gives the English text.
const char* TranslationIn(int langIdx, const char* text)
{
    const int i = text != nullptr ? FindEnglishStringIndex(text) : -1;
    if (i < 0) return nullptr;
    const char* block = langIdx >= 0 && static_cast<size_t>(langIdx) < kLanguageCount
                            ? TranslationBlocks()[langIdx]
                            : nullptr;
    if (block == nullptr) return gEnglishTexts[i];
    // Texts vary in length, so the i-th is reached by stepping over the i before it; for i = 2,
    // two texts are skipped.
    for (int k = 0; k < i; ++k)
        block += str::Len(block) + 1;
    return *block != '\0' ? block : gEnglishTexts[i];
}

const char* GetLanguageCodeByIndex(int index)
{
    const char* code = gLanguageCodes;
    // Stops at the empty text that ends the list, so a too large index yields that text instead of
    // running past it.
    for (int i = 0; i < index && *code != '\0'; ++i)
        code += str::Len(code) + 1;
    return code;
}

int GetLanguageIndex(const char* code)
{
    if (code == nullptr) return -1;
    const char* entry = gLanguageCodes;
    for (int i = 0; *entry != '\0'; ++i) {
        if (str::Eq(entry, code)) return i;
        entry += str::Len(entry) + 1;
    }
    return -1;
}

void FreeTranslations()
{
    std::lock_guard<std::mutex> hold(gTablesLock);
    // By reference, so that clearing the pointer resets the slot itself and a later lookup
    // allocates anew.
    for (WCHAR**& cache : gLangsTransCache) {
        if (cache == nullptr) continue;
        for (size_t i = 0; i < kTranslationCount; ++i)
            free(cache[i]);
        free(cache);
        cache = nullptr;
    }
    // Only the wide copies are owned here; the text pointers belong to the callers.
    for (size_t i = 0; i < gMissingTranslationsCount; ++i)
        free(gMissingTranslations[i].wide);
    gMissingTranslationsCount = 0;
    free(gCurrLangStrings);
    gCurrLangStrings = nullptr;
    gCurrLangCode = nullptr;
    gCurrLangIdx = 0;
}

const char* GetLanguageCodeForUser()
{
    LANGID id = GetUserDefaultUILanguage();
    // Done before the search, since the list holds no entry for Hong Kong.
    if (id == LANG_CHINESE_HONG_KONG) id = LANG_CHINESE_TAIWAN;
    // Full identifiers go first: Taiwan and the mainland share a primary language, which alone
    // could not tell them apart.
    for (size_t i = 0; i < kLanguageCount; ++i) {
        if (kLanguageIds[i] == id) return GetLanguageCodeByIndex(static_cast<int>(i));
    }
    for (size_t i = 0; i < kLanguageCount; ++i) {
        // Catches regional variants: British English, 0x0809, has the primary language 0x09, which
        // is LANG_ENGLISH.
        if (kLanguageIds[i] == PRIMARYLANGID(id))
            return GetLanguageCodeByIndex(static_cast<int>(i));
    }
    return GetLanguageCodeByIndex(0);
}
