// The document object over libxml2. Nodes share the parsed tree with the document, so a node
// stays valid after the document is released or loads another text.
#include "platform/com/ComApi.h"
#include "platform/com/ComObject.h"
#include "platform/core/StringConv.h"
#include "platform/msxml/MsXml.h"
#include "platform/oleaut/OleAuto.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using zelvane::com::ComObject;
using zelvane::com::ComObjectRoot;
using zelvane::com::Entry;
using zelvane::com::InterfaceEntry;

namespace {

using XmlTree = std::shared_ptr<xmlDoc>;

bool IsXmlSpace(xmlChar c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// White space between elements is no node, as the Windows object drops it by default.
bool IsTreeNode(const xmlNode* node)
{
    // One character other than white space makes the whole text a node; null or empty content
    // makes none.
    if (node->type == XML_TEXT_NODE) {
        for (const xmlChar* p = node->content; p != nullptr && *p != 0; ++p)
            if (!IsXmlSpace(*p)) return true;
        return false;
    }
    return node->type == XML_ELEMENT_NODE || node->type == XML_CDATA_SECTION_NODE ||
           node->type == XML_COMMENT_NODE || node->type == XML_PI_NODE ||
           node->type == XML_ENTITY_REF_NODE;
}

// The pointers are borrowed from the tree, so whoever keeps them must also hold the XmlTree they
// came from. A null parent, as in a document that has loaded nothing, gives an empty list.
std::vector<xmlNode*> ChildrenOf(xmlNode* parent)
{
    std::vector<xmlNode*> children;
    for (xmlNode* child = parent != nullptr ? parent->children : nullptr; child != nullptr;
         child = child->next)
        if (IsTreeNode(child)) children.push_back(child);
    return children;
}

// Appends text in document order, depth first. White-space-only text is dropped but
// white-space-only CDATA is kept, since IsTreeNode accepts every CDATA node: <a> <b>x</b>
// <![CDATA[ ]]>y</a> gives "x y", its one space coming from the CDATA.
void CollectText(const xmlNode* node, std::string& text)
{
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
        if (node->content != nullptr && IsTreeNode(node))
            text += reinterpret_cast<const char*>(node->content);
        return;
    }
    // Comments and processing instructions add nothing, so get_text on such a node gives an empty
    // string.
    if (node->type != XML_ELEMENT_NODE && node->type != XML_DOCUMENT_NODE) return;
    for (const xmlNode* child = node->children; child != nullptr; child = child->next)
        CollectText(child, text);
}

HRESULT NewBstr(const std::string& utf8, BSTR* pbstr)
{
    if (pbstr == nullptr) return E_INVALIDARG;
    *pbstr = nullptr;
    std::u16string wide;
    // MultiByteToWideChar treats a length of 0 as an error, so empty text skips the conversion and
    // becomes a BSTR of length 0, not a failure. Other text is converted in two calls, the first
    // only measuring.
    if (!utf8.empty()) {
        const int cch =
            MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
        if (cch <= 0) return E_FAIL;
        wide.resize(static_cast<size_t>(cch));
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                            cch);
    }
    *pbstr = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    return *pbstr != nullptr ? S_OK : E_OUTOFMEMORY;
}

std::string NameOf(const xmlNode* node)
{
    switch (node->type) {
    case XML_DOCUMENT_NODE: return "#document";
    case XML_TEXT_NODE: return "#text";
    case XML_CDATA_SECTION_NODE: return "#cdata-section";
    case XML_COMMENT_NODE: return "#comment";
    default: break;
    }
    std::string name;
    // The prefix is kept as written in the text: <p:item> is named "p:item", not "item".
    if (node->ns != nullptr && node->ns->prefix != nullptr)
        name = std::string(reinterpret_cast<const char*>(node->ns->prefix)) + ":";
    if (node->name != nullptr) name += reinterpret_cast<const char*>(node->name);
    return name;
}

// Declared ahead because the base class below creates CXmlNode objects, while CXmlNode itself
// derives from that base.
HRESULT NewNode(const XmlTree& tree, xmlNode* node, IXMLDOMNode** ppNode);

// What a document and its nodes share: the node interface over one libxml2 node (the document
// node itself for the document; none before a document is loaded).
class CXmlNodeBase : public ComObjectRoot {
protected:
    HRESULT NodeName(BSTR* pbstrName) const
    {
        // Without a loaded tree the name is the same as with one, so an empty document still
        // answers "#document".
        return NewBstr(m_node != nullptr ? NameOf(m_node) : std::string("#document"), pbstrName);
    }
    HRESULT ChildNodes(IXMLDOMNodeList** ppList) const;
    HRESULT LastChild(IXMLDOMNode** ppLast) const
    {
        if (ppLast == nullptr) return E_INVALIDARG;
        *ppLast = nullptr;
        // Goes through the filtered list and not libxml2's own last pointer, so that in <r><a/>
        // </r> the last child is a and not the space after it.
        const std::vector<xmlNode*> children = ChildrenOf(m_node);
        if (children.empty()) return S_FALSE;
        return NewNode(m_tree, children.back(), ppLast);
    }
    HRESULT Text(BSTR* pbstrText) const
    {
        std::string text;
        if (m_node != nullptr) CollectText(m_node, text);
        // Trims the joined text only at its two ends; white space between the pieces stays. If
        // nothing else is there, first meets last and the result is empty.
        size_t first = 0, last = text.size();
        while (first < last && IsXmlSpace(static_cast<xmlChar>(text[first])))
            ++first;
        while (last > first && IsXmlSpace(static_cast<xmlChar>(text[last - 1])))
            --last;
        return NewBstr(text.substr(first, last - first), pbstrText);
    }

    // Shared ownership of the whole parsed document. m_node points into it, so the two must be set
    // and cleared together.
    XmlTree m_tree;
    xmlNode* m_node = nullptr;
};

// One node handed to a caller. NewNode creates a fresh object on each request, so reaching the
// same XML node twice gives two objects, and comparing their pointers does not tell whether the
// node is the same.
class CXmlNode : public CXmlNodeBase, public IXMLDOMNode {
public:
    static constexpr bool kAggregatable = false;
    static const InterfaceEntry* Interfaces()
    {
        static const InterfaceEntry table[] = {Entry<CXmlNode, IXMLDOMNode>(IID_IXMLDOMNode), {}};
        return table;
    }
    void Attach(const XmlTree& tree, xmlNode* node)
    {
        m_tree = tree;
        m_node = node;
    }
    HRESULT get_nodeName(BSTR* pbstrName) override { return NodeName(pbstrName); }
    HRESULT get_childNodes(IXMLDOMNodeList** ppList) override { return ChildNodes(ppList); }
    HRESULT get_lastChild(IXMLDOMNode** ppLast) override { return LastChild(ppLast); }
    HRESULT get_text(BSTR* pbstrText) override { return Text(pbstrText); }
};

// A snapshot of the children taken when the list is made. Its own hold on the tree keeps the
// entries valid, and a later loadXML on the document does not change it.
class CXmlNodeList : public ComObjectRoot, public IXMLDOMNodeList {
public:
    static constexpr bool kAggregatable = false;
    static const InterfaceEntry* Interfaces()
    {
        static const InterfaceEntry table[] = {
            Entry<CXmlNodeList, IXMLDOMNodeList>(IID_IXMLDOMNodeList), {}};
        return table;
    }
    void Attach(const XmlTree& tree, std::vector<xmlNode*> nodes)
    {
        m_tree = tree;
        m_nodes = std::move(nodes);
    }
    HRESULT get_item(LONG lIndex, IXMLDOMNode** ppItem) override
    {
        if (ppItem == nullptr) return E_INVALIDARG;
        *ppItem = nullptr;
        // S_FALSE is a success code, so FAILED() does not notice an index out of range; callers
        // must look at the null item. A list of 3 takes 0 to 2.
        if (lIndex < 0 || static_cast<size_t>(lIndex) >= m_nodes.size()) return S_FALSE;
        return NewNode(m_tree, m_nodes[static_cast<size_t>(lIndex)], ppItem);
    }
    HRESULT get_length(LONG* plLength) override
    {
        if (plLength == nullptr) return E_INVALIDARG;
        *plLength = static_cast<LONG>(m_nodes.size());
        return S_OK;
    }

private:
    XmlTree m_tree;
    std::vector<xmlNode*> m_nodes;
};

// Writes ppNode only on success; both callers have set it to null beforehand.
HRESULT NewNode(const XmlTree& tree, xmlNode* node, IXMLDOMNode** ppNode)
{
    ComObject<CXmlNode>* p = nullptr;
    HRESULT hr = ComObject<CXmlNode>::Create(&p);
    if (FAILED(hr)) return hr;
    p->Attach(tree, node);
    *ppNode = p;
    return S_OK;
}

// Defined down here because it needs the complete CXmlNodeList. A node without children, or a
// document without a tree, gives an empty list and S_OK, never S_FALSE.
HRESULT CXmlNodeBase::ChildNodes(IXMLDOMNodeList** ppList) const
{
    if (ppList == nullptr) return E_INVALIDARG;
    *ppList = nullptr;
    ComObject<CXmlNodeList>* p = nullptr;
    HRESULT hr = ComObject<CXmlNodeList>::Create(&p);
    if (FAILED(hr)) return hr;
    p->Attach(m_tree, ChildrenOf(m_node));
    *ppList = p;
    return S_OK;
}

// Set on the parser when the text declares a document type: parsing stops right there, before
// any declaration inside it is read.
struct ParseGuard {
    bool bDocumentType = false;
};

// Stands in for libxml2's own subset handlers, so no document type node is built. The parser
// passes its context as ctx, and the guard is found through _private.
void RefuseDocumentType(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*)
{
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    static_cast<ParseGuard*>(ctxt->_private)->bDocumentType = true;
    xmlStopParser(ctxt);
}

XmlTree ParseDocument(const std::string& utf8)
{
    // libxml2's global set-up has to be complete before several threads parse, hence the
    // call_once.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(),
                                                                      xmlFreeParserCtxt);
    if (!ctxt) return nullptr;
    ParseGuard guard;
    // Guard and handlers must be in place before xmlCtxtReadMemory, which runs the whole parse
    // within the call.
    ctxt->_private = &guard;
    ctxt->sax->internalSubset = RefuseDocumentType;
    ctxt->sax->externalSubset = RefuseDocumentType;
    // The text arrived as UTF-16 and was converted: its declaration's encoding means nothing.
    constexpr int kOptions =
        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC;
    // The size fits an int: loadXML admits at most 1048576 UTF-16 units, each at most 3 bytes in
    // UTF-8, so 3145728 bytes.
    xmlDoc* doc = xmlCtxtReadMemory(ctxt.get(), utf8.data(), static_cast<int>(utf8.size()), nullptr,
                                    "UTF-8", kOptions);
    // Takes ownership before the checks below, so a refused document is freed as well. shared_ptr
    // runs a custom deleter for a null pointer too, hence the test.
    XmlTree tree(doc, [](xmlDoc* d) {
        if (d != nullptr) xmlFreeDoc(d);
    });
    // The flag is tested on its own, so a document type refuses the text whatever the parser
    // reports after being stopped.
    if (doc == nullptr || guard.bDocumentType || ctxt->wellFormed == 0 ||
        doc->intSubset != nullptr || doc->extSubset != nullptr)
        return nullptr;
    return tree;
}

class CXmlDocument : public CXmlNodeBase, public IXMLDOMDocument {
public:
    static constexpr bool kAggregatable = false;
    static const InterfaceEntry* Interfaces()
    {
        static const InterfaceEntry table[] = {
            Entry<CXmlDocument, IXMLDOMDocument>(IID_IXMLDOMDocument),
            Entry<CXmlDocument, IXMLDOMNode, IXMLDOMDocument>(IID_IXMLDOMNode),
            {}};
        return table;
    }
    // CXmlNodeBase implements no COM interface itself, so the document forwards these to it just
    // as CXmlNode does.
    HRESULT get_nodeName(BSTR* pbstrName) override { return NodeName(pbstrName); }
    HRESULT get_childNodes(IXMLDOMNodeList** ppList) override { return ChildNodes(ppList); }
    HRESULT get_lastChild(IXMLDOMNode** ppLast) override { return LastChild(ppLast); }
    HRESULT get_text(BSTR* pbstrText) override { return Text(pbstrText); }

    HRESULT loadXML(BSTR bstrXML, VARIANT_BOOL* pbIsSuccessful) override
    {
        if (pbIsSuccessful == nullptr) return E_INVALIDARG;
        *pbIsSuccessful = VARIANT_FALSE;
        // The old tree goes first, so every failure from here on leaves an empty document. Nodes
        // and lists handed out earlier keep the old tree alive through their own references. A
        // null pbIsSuccessful has already returned by now and leaves the loaded tree in place.
        m_tree.reset();
        m_node = nullptr;
        const UINT cch = bstrXML != nullptr ? SysStringLen(bstrXML) : 0;
        if (cch == 0 || cch > MAX_XML_DOCUMENT_CHARS) return S_FALSE;
        const int cb = WideCharToMultiByte(CP_UTF8, 0, bstrXML, static_cast<int>(cch), nullptr, 0,
                                           nullptr, nullptr);
        if (cb <= 0) return S_FALSE;
        std::string utf8(static_cast<size_t>(cb), '\0');
        WideCharToMultiByte(CP_UTF8, 0, bstrXML, static_cast<int>(cch), utf8.data(), cb, nullptr,
                            nullptr);
        XmlTree tree = ParseDocument(utf8);
        if (!tree) return S_FALSE;
        m_tree = std::move(tree);
        // xmlDoc starts with the same fields as xmlNode (type, name, children, links) but has no
        // ns or content after them. Code given m_node must therefore check the type before reading
        // those two, as NameOf and CollectText do.
        m_node = reinterpret_cast<xmlNode*>(m_tree.get());
        *pbIsSuccessful = VARIANT_TRUE;
        return S_OK;
    }
};

HRESULT GetDocumentClassObject(REFIID riid, LPVOID* ppv)
{
    static constexpr zelvane::com::ClassEntry kClass =
        zelvane::com::Class<CXmlDocument>(CLSID_DOMDocument);
    return kClass.getClassObject(riid, ppv);
}

// Registration happens as a side effect of static initialisation. All else here has internal
// linkage, so the CLSID is the way in.
const BOOL g_bDocumentRegistered =
    CoRegisterBuiltinClass(CLSID_DOMDocument, GetDocumentClassObject);

} // namespace
