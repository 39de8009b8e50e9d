// Small documents read into a tree of elements that tolerates unclosed and stray tags. The
// parser works in place on its text (names and values get terminating zero bytes) and keeps
// every element and attribute in its own pool, so the tree goes at once.
#pragma once

#include "pdf/base/HtmlPullParser.h"

struct HtmlAttribute {
    char* name;
    char* val; // raw: entities are resolved by HtmlElement::GetAttribute
    HtmlAttribute* next;
};

struct HtmlElement {
    HtmlTag tag;
    char* name; // only for unknown tags
    HtmlAttribute* firstAttr;
    HtmlElement* up;
    HtmlElement* down;
    HtmlElement* next;
    UINT codepage;
    // The end of the child list, so that appending stays constant-time in wide documents.
    HtmlElement* lastChild;

    bool NameIs(const char* name) const;
    // For a prefixed unknown name (opf:item), the part after its first ":".
    bool LocalNameIs(const char* name) const;
    // A new wide string with the value's entities resolved, or null when there is no such
    // attribute.
    WCHAR* GetAttribute(const char* name) const;
};

class HtmlParser {
public:
    enum Error { NoError = 0, BadEndTag = 3, Unterminated = 4 };

    HtmlParser() = default;
    HtmlParser(const HtmlParser&) = delete;
    HtmlParser& operator=(const HtmlParser&) = delete;
    ~HtmlParser();

    // The root element, or null when the markup is broken (error and errorContext tell where).
    HtmlElement* Parse(char* text, UINT codepage);
    void Reset();

    PoolAllocator allocator;
    char* html = nullptr;
    bool freeHtml = false; // the parser frees html on reset and destruction
    UINT codepage = 0;
    size_t elementsCount = 0;
    size_t attributesCount = 0;
    HtmlElement* rootElement = nullptr;
    HtmlElement* currElement = nullptr;
    int error = NoError;
    const char* errorContext = nullptr;

private:
    HtmlElement* OpenElement(HtmlToken* token);
    void CloseElement(HtmlToken* token);
};
