/*
 * Splits CSS text into rules, selectors and declarations in a single forward pass without copying:
 * results point into the caller's text, which must outlive them. NextRule stops just behind a "{"
 * and remembers where the selector list lies; ReadSelector walks that range with its own cursor,
 * while NextProperty moves currPos through the block up to its "}". Selectors and declarations are
 * each returned in one member, which the next call of the same method overwrites. An unclosed
 * string or block makes the skipping helpers fail with the cursor at the end, which ends the
 * parse.
 */
#include "pdf/base/CssParser.h"

#include <cstring>

namespace {

bool IsCssWs(char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

bool IsWordChar(char c)
{
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool StartsWith(const char* s, const char* end, const char* prefix)
{
    // The length is checked first, so memcmp never reads beyond end.
    size_t n = std::strlen(prefix);
    return static_cast<size_t>(end - s) >= n && std::memcmp(s, prefix, n) == 0;
}

// s on a quote: steps past the closing one; a backslash escapes the next character.
bool SkipQuotedString(const char*& s, const char* end)
{
    char quote = *s++;
    while (s < end && *s != quote) {
        if (*s == '\\' && s + 1 < end) ++s;
        ++s;
    }
    if (s >= end) return false;
    ++s;
    return true;
}

} // namespace

bool SkipBlanksAndComments(const char*& s, const char* end)
{
    const char* start = s;
    while (s < end && IsCssWs(*s))
        ++s;
    while (StartsWith(s, end, "/*")) {
        s += 2;
        while (s < end && !StartsWith(s, end, "*/"))
            ++s;
        // A comment left open runs to the end of the text.
        s = s < end ? s + 2 : end;
        while (s < end && IsCssWs(*s))
            ++s;
    }
    // Callers use this as a test of progress: on false they must step over the character
    // themselves, or their loops would never end.
    return s > start;
}

bool SkipBraces(const char*& s, const char* end)
{
    // Expects s on the opening "{", which is already counted here.
    size_t depth = 1;
    ++s;
    while (s < end) {
        char c = *s;
        // A brace inside a string, as in content: "}", must not change the depth.
        if (c == '"' || c == '\'') {
            if (!SkipQuotedString(s, end)) return false;
        } else if (c == '{') {
            ++depth;
            ++s;
        } else if (c == '}') {
            ++s;
            if (--depth == 0) return true;
        } else if (c == '\\' && s + 1 < end) {
            s += 2;
        } else if (!SkipBlanksAndComments(s, end)) {
            ++s;
        }
    }
    return false;
}

bool CssPullParser::NextRule()
{
    // Drains declarations the caller left unread, since currPos must be behind the closing "}"
    // before the next selectors are sought.
    if (inProps) {
        while (NextProperty() != nullptr) {
        }
    }
    if (finished || currPos >= end) return false;
    if (currPos == s) {
        SkipBlanksAndComments(currPos, end);
        if (end - currPos > 4 && StartsWith(currPos, end, "<!--")) currPos += 4;
    }
    SkipBlanksAndComments(currPos, end);
    currSel = currPos;
    while (currPos < end && *currPos != '{') {
        char c = *currPos;
        if (c == '"' || c == '\'') {
            if (!SkipQuotedString(currPos, end)) currPos = end;
        } else if (c == ';') {
            // The end of an at-rule statement (an import): the selectors start after it.
            ++currPos;
            while (currPos < end && IsCssWs(*currPos))
                ++currPos;
            currSel = currPos;
        } else if (!SkipBlanksAndComments(currPos, end)) {
            ++currPos;
        }
    }
    // Remaining text without a "{" is dropped; the null currSel makes ReadSelector return null
    // too.
    if (currPos >= end) {
        currSel = nullptr;
        return false;
    }
    selEnd = currPos;
    ++currPos;
    inProps = true;
    return true;
}

const CssSelector* CssPullParser::ReadSelector()
{
    if (currSel == nullptr) return nullptr;
    SkipBlanksAndComments(currSel, selEnd);
    if (currSel >= selEnd) return nullptr;
    const char* start = currSel;
    const char* p = currSel;
    const char* lastEnd = p;
    while (p < selEnd && *p != ',') {
        if (SkipBlanksAndComments(p, selEnd)) continue;
        if (*p == '"' || *p == '\'') {
            if (!SkipQuotedString(p, selEnd)) p = selEnd;
        } else if (*p == '\\' && p + 1 < selEnd) {
            p += 2;
        } else {
            ++p;
        }
        lastEnd = p;
    }
    // An empty entry, as in "a,,b", yields a selector of length 0 with Tag_NotFound instead of
    // ending the list.
    currSel = p < selEnd ? p + 1 : selEnd;

    sel = CssSelector{};
    sel.s = start;
    sel.sLen = static_cast<size_t>(lastEnd - start);
    const char* wordEnd = lastEnd;
    const char* q = wordEnd;
    while (q > start && IsWordChar(q[-1]))
        --q;
    // Without a class the last word is the tag word; with one, the word before the ".".
    const char* tagStart = q;
    const char* tagEnd = wordEnd;
    bool hasClass = q > start && q[-1] == '.';
    if (hasClass) {
        sel.clazz = q;
        sel.clazzLen = static_cast<size_t>(wordEnd - q);
        tagEnd = q - 1;
        tagStart = tagEnd;
        while (tagStart > start && IsWordChar(tagStart[-1]))
            --tagStart;
    }
    if (sel.clazzLen == 0) sel.clazz = nullptr;
    // The tag word counts only when it starts the selector. "p.note" gives the tag word "p" and
    // the class "note"; in "div p" the last word starts at offset 4, so the result is
    // Tag_NotFound.
    bool wholeIsTag = tagStart == start && tagEnd > tagStart && (hasClass || tagEnd == lastEnd);
    if (hasClass && tagEnd == start)
        sel.tag = Tag_Any; // .class
    else if (sel.sLen == 1 && *start == '*')
        sel.tag = Tag_Any;
    else if (hasClass && tagEnd == start + 1 && *start == '*')
        sel.tag = Tag_Any; // *.class
    else if (wholeIsTag)
        sel.tag = FindHtmlTag(tagStart, static_cast<size_t>(tagEnd - tagStart));
    else
        sel.tag = Tag_NotFound;
    return &sel;
}

const CssProp* CssPullParser::NextProperty()
{
    // Nothing has been read yet, so the text is taken as a bare declaration list; finished makes
    // later NextRule calls return false.
    if (currPos == s) {
        inProps = true;
        finished = true;
    } else if (!inProps) {
        return nullptr;
    }
    for (;;) {
        SkipBlanksAndComments(currPos, end);
        if (currPos >= end) return nullptr;
        char c = *currPos;
        if (c == '}') {
            ++currPos;
            inProps = false;
            return nullptr;
        }
        // In "@media print { p { color: red } }" the word "p" is dropped and its block skipped
        // here, so the inner "}" does not end the outer rule.
        if (c == '{') {
            if (!SkipBraces(currPos, end)) return nullptr;
            continue;
        }
        if (c == ';') {
            ++currPos;
            continue;
        }
        const char* name = currPos;
        while (currPos < end && !IsCssWs(*currPos) && *currPos != ':' && *currPos != ';' &&
               *currPos != '{' && *currPos != '}')
            ++currPos;
        SkipBlanksAndComments(currPos, end);
        // currPos stays on the character that followed the word, so the next round can treat a
        // ";", "{" or "}" properly.
        if (currPos >= end || *currPos != ':') continue; // a stray word is dropped
        prop = CssProp{};
        prop.type = LookupCssProperty(name, static_cast<size_t>(currPos - name));
        ++currPos;
        SkipBlanksAndComments(currPos, end);
        const char* value = currPos;
        // The ending ";" or "}" is left for the next call, which needs the "}" to close the rule.
        // Trailing blanks stay in the value: "red ;" gives "red " with length 4.
        while (currPos < end && *currPos != ';' && *currPos != '}') {
            char v = *currPos;
            if (v == '"' || v == '\'') {
                if (!SkipQuotedString(currPos, end)) return nullptr;
            } else if (v == '{') {
                if (!SkipBraces(currPos, end)) return nullptr;
            } else if (v == '\\' && currPos + 1 < end) {
                currPos += 2;
            } else {
                ++currPos;
            }
        }
        prop.s = value;
        prop.sLen = static_cast<size_t>(currPos - value);
        return &prop;
    }
}
