// A small non-validating pull parser for XHTML, HTML and XML in a byte buffer, with the lookups
// that turn tag names, alignments and entity names into numbers and the two entity resolvers.
// Tokens are slices of the caller's buffer: nothing is copied or decoded while parsing.
#pragma once

#include "pdf/base/BaseUtil.h"
#include "platform/core/WinTypes.h"

#include <cstddef>

// Tag names in alphabetical order; Tag_NotFound for any other name.
enum HtmlTag : int {
    Tag_Any = -1, // a CSS selector that applies to every tag
    Tag_A = 0,
    Tag_Abbr,
    Tag_Acronym,
    Tag_Area,
    Tag_Audio,
    Tag_B,
    Tag_Base,
    Tag_Basefont,
    Tag_Blockquote,
    Tag_Body,
    Tag_Br, // 10
    Tag_Center,
    Tag_Code,
    Tag_Col,
    Tag_Dd,
    Tag_Div, // 15
    Tag_Dl,
    Tag_Dt,
    Tag_Em,
    Tag_Font,
    Tag_Frame, // 20
    Tag_H1,
    Tag_H2,
    Tag_H3,
    Tag_H4,
    Tag_H5,
    Tag_H6,
    Tag_Head,
    Tag_Hr,
    Tag_Html,
    Tag_I, // 30
    Tag_Image,
    Tag_Img,
    Tag_Input,
    Tag_Lh,
    Tag_Li, // 35
    Tag_Link,
    Tag_MbpPagebreak,
    Tag_Meta,
    Tag_Nav,
    Tag_Object, // 40
    Tag_Ol,
    Tag_P,
    Tag_Pagebreak,
    Tag_Param,
    Tag_Pre, // 45
    Tag_S,
    Tag_Script,
    Tag_Section,
    Tag_Small,
    Tag_Span, // 50
    Tag_Strike,
    Tag_Strong,
    Tag_Style,
    Tag_Sub,
    Tag_Subtitle, // 55
    Tag_Sup,
    Tag_Svg,
    Tag_Table,
    Tag_Td,
    Tag_Th, // 60
    Tag_Title,
    Tag_Tr,
    Tag_Tt,
    Tag_U,
    Tag_Ul, // 65
    Tag_Video,
    Tag_NotFound, // 67
};

enum AlignAttr : int { Align_Center = 0, Align_Justify, Align_Left, Align_Right, Align_NotFound };

HtmlTag FindHtmlTag(const char* name, size_t len);
// The tag's name in lower case; "" for Tag_Any and Tag_NotFound.
const char* HtmlTagName(HtmlTag tag);
// Void elements: they never have content.
bool IsTagSelfClosing(HtmlTag tag);
bool IsInlineTag(HtmlTag tag);
AlignAttr FindAlignAttr(const char* text, size_t len);
// The code point of an entity name (case matters), or -1.
int FindHtmlEntity(const char* name, size_t len);

// [s, end) with its entities resolved to UTF-8: the input pointer itself when the range holds
// no "&", else a new terminated string from the allocator (or the heap). The result is never
// longer than the input.
char* ResolveHtmlEntities(const char* s, const char* end, Allocator* allocator);
// Always a new heap string.
char* ResolveHtmlEntities(const char* s, size_t len);
// The text converted from the code page, entities resolved; a new heap string.
WCHAR* DecodeHtmlEntitiesToWide(const char* s, UINT codePage);

namespace str {
// The slice equals the terminated name ignoring ASCII case, lengths equal.
bool EqualsSliceI(const char* s, size_t len, const char* name);
} // namespace str

struct AttrInfo {
    const char* name;
    size_t nameLen;
    const char* val;
    size_t valLen;

    bool NameIs(const char* s) const { return str::EqualsSliceI(name, nameLen, s); }
    bool ValIs(const char* s) const { return str::EqualsSliceI(val, valLen, s); }
};

enum class HtmlTokenType { StartTag = 0, EndTag = 1, EmptyElementTag = 2, Text = 3, Error = 4 };

enum HtmlParsingError { Html_NoError = 0, Html_Unterminated = 1, Html_BadEndTag = 2 };

struct HtmlToken {
    HtmlTokenType type = HtmlTokenType::Text;
    HtmlParsingError error = Html_NoError;
    const char* s = nullptr; // tags: the name; text: the run; errors: the character after "<"
    size_t sLen = 0;
    HtmlTag tag = Tag_NotFound;
    size_t nLen = 0;                // the name's length
    const char* nextAttr = nullptr; // null: the attributes start after the name
    AttrInfo attrInfo{};

    bool IsStartTag() const { return type == HtmlTokenType::StartTag; }
    bool IsEndTag() const { return type == HtmlTokenType::EndTag; }
    bool IsEmptyElementEndTag() const { return type == HtmlTokenType::EmptyElementTag; }
    bool IsTag() const { return IsStartTag() || IsEndTag() || IsEmptyElementEndTag(); }
    bool IsText() const { return type == HtmlTokenType::Text; }
    bool IsError() const { return type == HtmlTokenType::Error; }

    void FillTag(HtmlTokenType kind, const char* start, const char* end);
    bool NameIs(const char* name) const;
    // Attributes one by one; null when there are no more (the next call starts again).
    AttrInfo* ReadNextAttr();
    AttrInfo* GetAttrByName(const char* name);
    // Compares the part of each attribute name after its first ":" (xlink:href is href).
    AttrInfo* GetAttrByLocalName(const char* name);
};

class HtmlPullParser {
public:
    HtmlPullParser(const char* s, size_t len) : currPos(s), end(s + len), start(s), len(len) {}

    // The next token, valid until the next call, or null at the end. After an error token
    // there are no more.
    HtmlToken* Next();

    const char* currPos;
    const char* end;
    const char* start;
    size_t len;
    HtmlToken currToken;

private:
    HtmlToken* MakeError(HtmlParsingError err, const char* context);
    HtmlToken* TextFrom(const char* textStart, const char* searchFrom);
};
