/*
 * Builds a tree of elements and attributes from HTML text, in place: names and values point into
 * the caller's buffer, where zeros are written behind them. Parse pulls tokens one by one;
 * OpenElement hangs a node below the current element, and CloseElement moves the current element
 * up again. Nodes live in the parser's allocator, so a tree is valid only as long as both the
 * parser's nodes and the text are, and Reset drops it whole.
 */
#include "pdf/base/HtmlParser.h"

#include "pdf/base/StrUtil.h"

#include <cstdlib>
#include <cstring>

bool HtmlElement::NameIs(const char* s) const
{
    // Only elements with an unknown tag keep their name; the others are compared by tag.
    if (name != nullptr) return str::EqI(name, s);
    return s != nullptr && FindHtmlTag(s, std::strlen(s)) == tag;
}

bool HtmlElement::LocalNameIs(const char* s) const
{
    // A prefix counts only in a stored name: "x:item" matches "item".
    const char* colon = name != nullptr ? std::strchr(name, ':') : nullptr;
    if (colon == nullptr) return NameIs(s);
    return str::EqI(colon + 1, s);
}

WCHAR* HtmlElement::GetAttribute(const char* s) const
{
    // OpenElement's caller puts attributes in front of the list, so of two with the same name the
    // later one in the text is found. The decoded value is a new string.
    for (HtmlAttribute* a = firstAttr; a != nullptr; a = a->next)
        if (str::EqI(a->name, s)) return DecodeHtmlEntitiesToWide(a->val, codepage);
    return nullptr;
}

HtmlParser::~HtmlParser()
{
    if (freeHtml) std::free(html);
}

void HtmlParser::Reset()
{
    if (freeHtml) std::free(html);
    html = nullptr;
    freeHtml = false;
    elementsCount = 0;
    attributesCount = 0;
    rootElement = nullptr;
    currElement = nullptr;
    error = NoError;
    errorContext = nullptr;
    allocator.FreeAll();
}

HtmlElement* HtmlParser::OpenElement(HtmlToken* token)
{
    char* name = nullptr;
    if (token->tag == Tag_NotFound) {
        name = const_cast<char*>(token->s);
        // Overwrites the character behind the name, so the token's first attribute must have been
        // read already.
        name[token->nLen] = 0;
    }
    HtmlElement* parent = currElement;
    if (token->tag == Tag_Li) {
        // A list item belongs to the nearest list, so an unclosed <li> does not nest the next.
        for (HtmlElement* e = currElement; e != nullptr; e = e->up) {
            if (e->tag == Tag_Ul || e->tag == Tag_Ol) {
                parent = e;
                break;
            }
        }
    }
    auto* el = static_cast<HtmlElement*>(allocator.Alloc(sizeof(HtmlElement)));
    std::memset(static_cast<void*>(el), 0, sizeof(*el));
    el->tag = token->tag;
    el->name = name;
    el->up = parent;
    el->codepage = codepage;
    ++elementsCount;
    currElement = el;
    if (rootElement == nullptr) rootElement = el;
    if (parent != nullptr) {
        if (parent->lastChild == nullptr)
            parent->down = el;
        else
            parent->lastChild->next = el;
        parent->lastChild = el;
    }
    return el;
}

void HtmlParser::CloseElement(HtmlToken* token)
{
    const char* name = nullptr;
    if (token->tag == Tag_NotFound) {
        char* s = const_cast<char*>(token->s);
        s[token->nLen] = 0;
        name = s;
    }
    for (HtmlElement* e = currElement; e != nullptr; e = e->up) {
        bool match = name != nullptr ? e->NameIs(name) : e->tag == token->tag;
        if (match) {
            // Closing an outer element also closes those left open inside it: "</b>" after
            // "<b><i>" leaves both. An end tag that matches no open element is ignored.
            currElement = e->up;
            return;
        }
    }
}

HtmlElement* HtmlParser::Parse(char* text, UINT cp)
{
    // A second Parse invalidates the elements of the first.
    if (html != nullptr) Reset();
    html = text;
    codepage = cp;
    if (text == nullptr) return nullptr;
    HtmlPullParser parser(text, std::strlen(text));
    for (HtmlToken* t = parser.Next(); t != nullptr; t = parser.Next()) {
        if (t->IsError()) {
            errorContext = t->s;
            error = t->error == Html_BadEndTag ? BadEndTag : Unterminated;
            return nullptr;
        }
        if (t->IsStartTag() || t->IsEmptyElementEndTag()) {
            // Find the first attribute before the element's name is terminated in the text.
            AttrInfo* a = t->ReadNextAttr();
            AttrInfo curr{};
            if (a != nullptr) curr = *a;
            HtmlElement* el = OpenElement(t);
            while (a != nullptr) {
                // Read ahead before the zeros are written: they replace characters such as "=" or
                // the closing quote, which the reader may still have to pass.
                a = t->ReadNextAttr();
                const_cast<char*>(curr.name)[curr.nameLen] = 0;
                const_cast<char*>(curr.val)[curr.valLen] = 0;
                auto* attr = static_cast<HtmlAttribute*>(allocator.Alloc(sizeof(HtmlAttribute)));
                attr->name = const_cast<char*>(curr.name);
                attr->val = const_cast<char*>(curr.val);
                attr->next = el->firstAttr;
                el->firstAttr = attr;
                ++attributesCount;
                if (a != nullptr) curr = *a;
            }
            if (t->IsEmptyElementEndTag() || IsTagSelfClosing(t->tag)) CloseElement(t);
        } else if (t->IsEndTag()) {
            CloseElement(t);
        }
    }
    return rootElement;
}
