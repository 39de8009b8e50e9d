// Where a line may end inside a run of text that has no blanks: Chinese and Japanese are
// written without them, and their lines end between any two characters but not before closing
// punctuation (。，、」）) or after opening punctuation (「（). The rules are Unicode's line
// breaking algorithm, as ICU's line break iterator applies them.
#pragma once

#include "platform/core/WinTypes.h"

#include <cstddef>
#include <vector>

namespace linebreak {

// Whether s holds a character of a script written without blanks between words (CJK
// ideographs, kana, Hangul, CJK punctuation and full-width forms): only such runs need the
// rules; Latin words stay whole.
bool NeedsBreaking(const WCHAR* s, size_t n);

// The offsets in s, ascending, strictly between 0 and n, before which a line may begin: where
// the rules allow it beside a CJK character. Empty when the rules are not available.
std::vector<size_t> FindBreaks(const WCHAR* s, size_t n);

} // namespace linebreak
