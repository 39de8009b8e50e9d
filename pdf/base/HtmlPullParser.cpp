/*
 * Cuts a markup buffer into text runs, tags and errors, one for each call of Next, without
 * changing the buffer or needing a terminating zero. Next looks at the character at currPos and
 * hands over to TextFrom for text, MakeError for broken markup and FillTag for tags. FillTag
 * records only the name; attributes are scanned later, when ReadNextAttr or a lookup built on it
 * asks for them. The parser has one token and the token one attribute slot, so a new result
 * overwrites the one before.
 */
#include "pdf/base/HtmlPullParser.h"

#include <cstring>

namespace {

bool IsHtmlWs(char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

bool IsNameChar(char c)
{
    // Bytes above 127 are not in the set, so a name ends at the first non-ASCII character.
    return c == '-' || c == '.' || (c >= '0' && c <= '9') || c == ':' || (c >= 'A' && c <= 'Z') ||
           c == '_' || (c >= 'a' && c <= 'z');
}

// What may follow "<" for it to open markup rather than be a plain "<" in text.
bool OpensMarkup(char c)
{
    return c == '/' || c == '!' || c == '?' || c == '.' || c == '-' || c == '_' || c == ':' ||
           (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool StartsWith(const char* s, const char* end, const char* prefix)
{
    size_t n = std::strlen(prefix);
    return static_cast<size_t>(end - s) >= n && std::memcmp(s, prefix, n) == 0;
}

const char* FindSeq(const char* s, const char* end, const char* seq)
{
    size_t n = std::strlen(seq);
    // s never passes end, so the difference is the number of bytes left, and a rest shorter than
    // seq ends the search.
    for (; static_cast<size_t>(end - s) >= n; ++s)
        if (std::memcmp(s, seq, n) == 0) return s;
    return nullptr;
}

const char* SkipWs(const char* s, const char* end)
{
    while (s < end && IsHtmlWs(*s))
        ++s;
    return s;
}

} // namespace

namespace str {
bool EqualsSliceI(const char* s, size_t len, const char* name)
{
    if (s == nullptr || name == nullptr) return false;
    for (size_t i = 0; i < len; ++i) {
        char a = s[i], b = name[i];
        if (b == 0) return false;
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    // The loop has met len nonzero characters of name, so this read stays in bounds. It refuses a
    // longer name: the slice "hre" does not equal "href".
    return name[len] == 0;
}
} // namespace str

void HtmlToken::FillTag(HtmlTokenType kind, const char* start, const char* end)
{
    type = kind;
    error = Html_NoError;
    s = start;
    // For "<a href=x>" the slice is "a href=x", so sLen is 8 and nLen becomes 1.
    sLen = static_cast<size_t>(end - start);
    const char* p = start;
    while (p < end && IsNameChar(*p))
        ++p;
    nLen = static_cast<size_t>(p - start);
    tag = FindHtmlTag(s, nLen);
    nextAttr = nullptr;
}

bool HtmlToken::NameIs(const char* name) const
{
    return str::EqualsSliceI(s, nLen, name);
}

AttrInfo* HtmlToken::ReadNextAttr()
{
    const char* p = nextAttr != nullptr ? nextAttr : s + nLen;
    const char* e = s + sLen;
    p = SkipWs(p, e);
    const char* nameStart = p;
    while (p < e && IsNameChar(*p))
        ++p;
    // Either the slice is used up or the next character cannot be part of a name; both end the
    // list.
    if (p == nameStart) {
        nextAttr = nullptr;
        return nullptr;
    }
    attrInfo.name = nameStart;
    attrInfo.nameLen = static_cast<size_t>(p - nameStart);
    p = SkipWs(p, e);
    if (p == e || *p != '=') {
        // A bare attribute (checked) stands for itself as its value.
        attrInfo.val = attrInfo.name;
        attrInfo.valLen = attrInfo.nameLen;
        nextAttr = p;
        return &attrInfo;
    }
    p = SkipWs(p + 1, e);
    if (p == e) {
        attrInfo.val = p;
        attrInfo.valLen = 0;
    } else if (*p == '"' || *p == '\'') {
        char quote = *p++;
        const char* valStart = p;
        while (p < e && *p != quote)
            ++p;
        // Without its closing quote the attribute is dropped and the list ends here.
        if (p == e) {
            nextAttr = nullptr;
            return nullptr;
        }
        attrInfo.val = valStart;
        attrInfo.valLen = static_cast<size_t>(p - valStart);
        ++p;
    } else {
        const char* valStart = p;
        // An unquoted value runs to the next blank and may hold slashes or quotes. The closing
        // slash of "<br id=x/>" is not taken in, because Next leaves it out of the slice.
        while (p < e && !IsHtmlWs(*p))
            ++p;
        attrInfo.val = valStart;
        attrInfo.valLen = static_cast<size_t>(p - valStart);
    }
    nextAttr = p;
    return &attrInfo;
}

// Starts from the first attribute, so the first of several equal names wins. It moves the cursor
// that ReadNextAttr uses: after a hit, reading goes on behind that attribute, and after a miss it
// starts over, so do not call this inside a ReadNextAttr loop.
AttrInfo* HtmlToken::GetAttrByName(const char* name)
{
    nextAttr = nullptr;
    for (AttrInfo* a = ReadNextAttr(); a != nullptr; a = ReadNextAttr())
        if (a->NameIs(name)) return a;
    return nullptr;
}

AttrInfo* HtmlToken::GetAttrByLocalName(const char* name)
{
    nextAttr = nullptr;
    for (AttrInfo* a = ReadNextAttr(); a != nullptr; a = ReadNextAttr()) {
        const char* colon = static_cast<const char*>(std::memchr(a->name, ':', a->nameLen));
        const char* local = colon != nullptr ? colon + 1 : a->name;
        // For xlink:href the whole name has 10 characters and local starts at offset 6, which
        // leaves 4 to compare.
        if (str::EqualsSliceI(local, a->nameLen - static_cast<size_t>(local - a->name), name))
            return a;
    }
    return nullptr;
}

HtmlToken* HtmlPullParser::MakeError(HtmlParsingError err, const char* context)
{
    // The fresh token leaves sLen at 0, so s of an error is a position in the buffer, not a run.
    currToken = HtmlToken{};
    currToken.type = HtmlTokenType::Error;
    currToken.error = err;
    currToken.s = context;
    // The caller stops at an error; a further call finds nothing.
    currPos = end;
    return &currToken;
}

// A run of text from textStart to the next "<" at or after searchFrom.
HtmlToken* HtmlPullParser::TextFrom(const char* textStart, const char* searchFrom)
{
    const char* p = searchFrom;
    while (p < end && *p != '<')
        ++p;
    currPos = p;
    // Blank text at the very end gives no token, so a final line break is not content. Blank runs
    // before a "<" are returned.
    if (p == end) {
        bool blank = true;
        for (const char* q = textStart; q < p && blank; ++q)
            blank = IsHtmlWs(*q);
        if (blank) return nullptr;
    }
    currToken = HtmlToken{};
    currToken.type = HtmlTokenType::Text;
    currToken.s = textStart;
    currToken.sLen = static_cast<size_t>(p - textStart);
    return &currToken;
}

HtmlToken* HtmlPullParser::Next()
{
    // Skipped constructs (comments, declarations, "</>") loop here instead of recursing.
    for (;;) {
        if (currPos >= end) return nullptr;
        const char* tagStart = currPos;
        if (*tagStart != '<') return TextFrom(tagStart, tagStart);
        // A "<" before a blank, as in "a < b", is text. The search starts one character on, since
        // TextFrom would otherwise stop at this same "<" and never advance. A "<" that is the last
        // byte ends as Unterminated below.
        if (tagStart + 1 < end && !OpensMarkup(tagStart[1]))
            return TextFrom(tagStart, tagStart + 1);
        const char* p = tagStart + 1;
        // Tested before the other "<!" forms, because a comment may contain ">" and ends only at
        // "-->".
        if (StartsWith(tagStart, end, "<!--")) {
            const char* close = FindSeq(tagStart + 4, end, "-->");
            if (close == nullptr) return MakeError(Html_Unterminated, tagStart + 1);
            currPos = close + 3;
            continue;
        }
        if (p < end && (*p == '!' || *p == '?')) {
            const char* gt =
                static_cast<const char*>(std::memchr(p, '>', static_cast<size_t>(end - p)));
            if (gt == nullptr) return MakeError(Html_Unterminated, tagStart + 1);
            currPos = gt + 1;
            continue;
        }
        // A ">" inside quotes does not close the tag, as in "<a title='x>y'>".
        while (p < end && *p != '>') {
            if (*p == '"' || *p == '\'') {
                char quote = *p++;
                while (p < end && *p != quote)
                    ++p;
                // Leaves before the step below could carry p beyond end.
                if (p == end) break;
            }
            ++p;
        }
        if (p >= end) return MakeError(Html_Unterminated, tagStart + 1);
        const char* inner = tagStart + 1;
        const char* gt = p;
        currPos = gt + 1;
        size_t innerLen = static_cast<size_t>(gt - inner);
        // "</>" has to go before the endSlash test, where its one slash would count as both the
        // leading and the closing one.
        if (innerLen == 0 || (innerLen == 1 && *inner == '/')) continue; // "<>" and "</>"
        bool endSlash = gt[-1] == '/';
        if (*inner == '/' && endSlash) {
            MakeError(Html_BadEndTag, inner);
            return &currToken;
        }
        if (*inner == '/')
            currToken.FillTag(HtmlTokenType::EndTag, inner + 1, gt);
        else if (endSlash)
            currToken.FillTag(HtmlTokenType::EmptyElementTag, inner, gt - 1);
        else
            currToken.FillTag(HtmlTokenType::StartTag, inner, gt);
        return &currToken;
    }
}
