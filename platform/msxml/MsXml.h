// The XML document object that Windows ships (DOMDocument), reached only through
// CoCreateInstance: the part of its node interfaces that the system reads. The text is parsed as
// outside input: no network, no document type declaration (a document with one does not load,
// so no entity is ever defined, let alone fetched) and at most MAX_XML_DOCUMENT_CHARS
// characters.
//
// As the Windows object does by default, white-space-only text between elements is no node of
// the tree.
#pragma once

#include "platform/com/ComInterfaces.h"
#include "platform/core/WinTypes.h"

// {F6D90F11-9C73-11D3-B32E-00C04F990BB4}
inline constexpr CLSID CLSID_DOMDocument = {
    0xF6D90F11, 0x9C73, 0x11D3, {0xB3, 0x2E, 0x00, 0xC0, 0x4F, 0x99, 0x0B, 0xB4}};
inline constexpr IID IID_IXMLDOMNode = {
    0x2933BF80, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
inline constexpr IID IID_IXMLDOMDocument = {
    0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
inline constexpr IID IID_IXMLDOMNodeList = {
    0x2933BF82, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

// The longest text loadXML accepts, in UTF-16 units.
inline constexpr UINT MAX_XML_DOCUMENT_CHARS = 1U << 20;

struct IXMLDOMNodeList;

struct IXMLDOMNode : IUnknown {
    // "#document", "#text", "#comment", "#cdata-section", an element's or instruction's name.
    virtual HRESULT get_nodeName(BSTR* pbstrName) = 0;
    // The children in document order (an empty list for a node without any).
    virtual HRESULT get_childNodes(IXMLDOMNodeList** ppChildList) = 0;
    // S_FALSE and null when there is no child.
    virtual HRESULT get_lastChild(IXMLDOMNode** ppLastChild) = 0;
    // The text of every text and CDATA node below, joined, without leading and trailing
    // white space.
    virtual HRESULT get_text(BSTR* pbstrText) = 0;
};

struct IXMLDOMNodeList : IUnknown {
    // S_FALSE and null for an index outside the list.
    virtual HRESULT get_item(LONG lIndex, IXMLDOMNode** ppListItem) = 0;
    virtual HRESULT get_length(LONG* plListLength) = 0;
};

struct IXMLDOMDocument : IXMLDOMNode {
    // S_OK and VARIANT_TRUE when the text is a well-formed document, which then replaces the
    // tree; otherwise S_FALSE and VARIANT_FALSE, and the document is empty.
    virtual HRESULT loadXML(BSTR bstrXML, VARIANT_BOOL* pbIsSuccessful) = 0;
};
