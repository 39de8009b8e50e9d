// A pull parser for style sheets and style attributes: rules, their selectors (only the kinds
// the formatters can apply are classified) and their declarations, one at a time. At-rules and
// nested blocks are stepped over; nothing is reported as an error.
#pragma once

#include "pdf/base/HtmlPullParser.h"

#include <cstddef>

enum CssProperty : int {
    Css_Color = 0,
    Css_Display,
    Css_Font,
    Css_Font_Family,
    Css_Font_Size,
    Css_Font_Style,
    Css_Font_Weight,
    Css_List_Style,
    Css_Margin,
    Css_Margin_Bottom, // 9
    Css_Margin_Left,
    Css_Margin_Right,
    Css_Margin_Top,
    Css_Max_Width,
    Css_Opacity,
    Css_Padding, // 15
    Css_Padding_Bottom,
    Css_Padding_Left,
    Css_Padding_Right,
    Css_Padding_Top,
    Css_Page_Break_After, // 20
    Css_Page_Break_Before,
    Css_Text_Align, // 22
    Css_Text_Decoration,
    Css_Text_Indent, // 24
    Css_Text_Underline,
    Css_White_Space,
    Css_Word_Wrap, // 27
    Css_Unknown,   // 28
};

// ASCII case ignored.
CssProperty LookupCssProperty(const char* name, size_t len);

struct CssSelector {
    const char* s; // without surrounding white space and comments
    size_t sLen;
    HtmlTag tag; // Tag_Any for any tag, Tag_NotFound for a selector that cannot be applied
    const char* clazz;
    size_t clazzLen;
};

struct CssProp {
    CssProperty type;
    const char* s; // the raw value
    size_t sLen;
};

class CssPullParser {
public:
    CssPullParser(const char* s, size_t len) : s(s), currPos(s), end(s + len) {}

    // A rule was found: read its selectors and then its declarations.
    bool NextRule();
    const CssSelector* ReadSelector();
    // The next declaration of the current rule, or null at its end. On a fresh parser the
    // whole text is one declaration list, as in a style attribute.
    const CssProp* NextProperty();

    const char* s;
    const char* currPos;
    const char* end;
    bool inProps = false;
    bool finished = false;
    const char* currSel = nullptr;
    const char* selEnd = nullptr;
    CssSelector sel{};
    CssProp prop{};
};

// Both step over what they skip and say whether they could: white space and comments; a
// "{...}" block with nested blocks and quoted strings (false when the text ends first). Depth
// is counted, never recursed, so a text of unbalanced "{" cannot exhaust the stack.
bool SkipBlanksAndComments(const char*& s, const char* end);
bool SkipBraces(const char*& s, const char* end);
