// The built-in text tables behind TranslateString.
#pragma once

#include <cstddef>

inline constexpr size_t kTranslationCount = 372;
inline constexpr size_t kLanguageCount = 3;

// English texts in table order (UTF-8).
extern const char* const gEnglishTexts[kTranslationCount];
// "en", "cn", "tw", each terminated, then an empty text.
extern const char gLanguageCodes[];
// kTranslationCount terminated UTF-8 texts each, in table order; an empty one has no
// translation.
extern const char gTranslationsCn[];
extern const char gTranslationsTw[];
