// The viewer's interface texts in English, Simplified Chinese ("cn") and Traditional Chinese
// ("tw"). Every text shown goes through TranslateString with its English form. Window thread
// only: nothing here is locked.
#pragma once

#include "platform/core/WinTypes.h"

// Chooses the current language by its code ("en", "cn", "tw"); another code changes nothing.
void SetTranslationsLanguage(const char* code);
// The text in the current language ("en" when none was chosen), owned here until
// FreeTranslations. A text outside the English table comes back unchanged (converted), for the
// first 64 distinct pointers; later ones read "missing translation".
const WCHAR* TranslateString(const char* text);
// The i-th language code; index 3 gives the empty text that ends the list.
const char* GetLanguageCodeByIndex(int index);
// 0, 1 or 2; -1 for a code outside the list.
int GetLanguageIndex(const char* code);
// The code of the current language, null before one is chosen. A pointer into a static table,
// so a crash handler may read it.
const char* GetCurrentLanguageCode();
// The UTF-8 text of an English table text in the language of the given index, the current one
// untouched: the English text when it has no translation there, null for a text outside the
// table. Static memory.
const char* TranslationIn(int langIdx, const char* text);
// Frees every cached text and forgets the current language.
void FreeTranslations();
// The code for the user's interface language: Chinese of Taiwan and Hong Kong read "tw",
// other Chinese "cn", everything else "en".
const char* GetLanguageCodeForUser();
