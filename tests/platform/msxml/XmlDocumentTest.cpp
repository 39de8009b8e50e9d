/*
 * Checks the XML document object through its COM interfaces: parsing text into a tree, reading
 * names and text from nodes, and refusing texts that are malformed, too long or use entities or an
 * external DTD. The fixture starts COM and creates a document before each of its tests, and drops
 * the document before COM is shut down. Tests feed text through Load and inspect the tree with
 * Name, Text and ChildNames. The last test handles COM itself, because it needs a thread where COM
 * has not been started.
 */
#include "platform/com/ComApi.h"
#include "platform/com/ComObject.h"
#include "platform/msxml/MsXml.h"
#include "platform/oleaut/OleAuto.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>

using zelvane::com::ComPtr;

namespace {

class XmlDocumentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Creating the document needs COM running on this thread. A failed ASSERT here skips the
        // test body, but TearDown still runs.
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IXMLDOMDocument, m_document.PutVoid()),
                  S_OK);
    }
    void TearDown() override
    {
        // The document must be released while COM is still running on the thread.
        m_document = {};
        CoUninitialize();
    }
    // Returns whether the text was parsed, and checks that both answers of loadXML agree: S_OK
    // with VARIANT_TRUE, otherwise S_FALSE. The flag starts as true, so a refusal that did not
    // write it would be noticed.
    bool Load(const std::u16string& text)
    {
        BSTR bstr = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        VARIANT_BOOL loaded = VARIANT_TRUE;
        const HRESULT hr = m_document->loadXML(bstr, &loaded);
        SysFreeString(bstr);
        EXPECT_EQ(hr, loaded == VARIANT_TRUE ? S_OK : S_FALSE);
        return loaded == VARIANT_TRUE;
    }
    // A text property of the node.
    static std::u16string Read(IXMLDOMNode* node, HRESULT (IXMLDOMNode::*get)(BSTR*))
    {
        // The getter hands over a string that the caller must free, so its characters are copied
        // into text first.
        BSTR bstr = nullptr;
        EXPECT_EQ((node->*get)(&bstr), S_OK);
        std::u16string text(bstr, SysStringLen(bstr));
        SysFreeString(bstr);
        return text;
    }
    static std::u16string Name(IXMLDOMNode* node) { return Read(node, &IXMLDOMNode::get_nodeName); }
    static std::u16string Text(IXMLDOMNode* node) { return Read(node, &IXMLDOMNode::get_text); }
    // The names of the node's children, joined by "|".
    static std::u16string ChildNames(IXMLDOMNode* node)
    {
        ComPtr<IXMLDOMNodeList> list;
        EXPECT_EQ(node->get_childNodes(list.Put()), S_OK);
        // Starts at a value no list can have, so a length that was not written does not pass for
        // an empty list.
        LONG length = -1;
        EXPECT_EQ(list->get_length(&length), S_OK);
        std::u16string names;
        for (LONG i = 0; i < length; ++i) {
            ComPtr<IXMLDOMNode> child;
            EXPECT_EQ(list->get_item(i, child.Put()), S_OK);
            names += (i > 0 ? u"|" : u"") + Name(child.Get());
        }
        // The index equal to the length is one past the last child, and has to give S_FALSE with a
        // null node.
        ComPtr<IXMLDOMNode> past;
        EXPECT_EQ(list->get_item(length, past.Put()), S_FALSE);
        EXPECT_FALSE(past);
        return names;
    }

    ComPtr<IXMLDOMDocument> m_document;
};

TEST_F(XmlDocumentTest, TreeNamesAndText)
{
    // The declaration names GBK, but the text handed over is already UTF-16, so the Chinese
    // character must come through unchanged.
    ASSERT_TRUE(Load(u"<?xml version=\"1.0\" encoding=\"GBK\"?>\n<!-- made by hand -->\n"
                     u"<root>\n  <a x=\"1\">  one <b>two</b>\n</a>\n  <!--c-->"
                     u"<c><![CDATA[ <three> ]]></c>\n  text\u4e2d &amp; more </root>"));
    EXPECT_EQ(Name(m_document.Get()), u"#document");
    EXPECT_EQ(ChildNames(m_document.Get()), u"#comment|root");
    ComPtr<IXMLDOMNode> root;
    ASSERT_EQ(m_document->get_lastChild(root.Put()), S_OK);
    EXPECT_EQ(Name(root.Get()), u"root");
    // Blank text between elements is no node; text with anything else in it is.
    EXPECT_EQ(ChildNames(root.Get()), u"a|#comment|c|#text");
    // The pieces are "  one ", "two", " <three> " and the last text, joined in document order; the
    // comment adds nothing. Blanks are trimmed at the two ends of the joined text, while those
    // inside stay.
    EXPECT_EQ(Text(root.Get()), u"one two <three> \n  text\u4e2d & more");
    ComPtr<IXMLDOMNode> text;
    ASSERT_EQ(root->get_lastChild(text.Put()), S_OK);
    ComPtr<IXMLDOMNode> none;
    EXPECT_EQ(text->get_lastChild(none.Put()), S_FALSE);
    EXPECT_FALSE(none);
    // A node keeps its tree after the document loads another text or goes.
    ASSERT_TRUE(Load(u"<other/>"));
    m_document = {};
    EXPECT_EQ(Name(root.Get()), u"root");
}

TEST_F(XmlDocumentTest, RefusedTexts)
{
    TempDir dir;
    const std::string secret = dir.Path() + "/secret.txt";
    // The file exists, so the external entity row is not refused merely because its target is
    // missing.
    WriteFile(secret, "a secret");
    const std::u16string entity(secret.begin(), secret.end());
    // Well formed, and 7 characters over the limit because of its tags, so its length is the only
    // ground for refusal.
    const std::u16string huge = u"<r>" + std::u16string(MAX_XML_DOCUMENT_CHARS, u'x') + u"</r>";
    const struct {
        const char* what;
        std::u16string text;
    } rows[] = {
        {"empty", u""},
        {"not closed", u"<root><a></root>"},
        {"two roots", u"<a/><b/>"},
        {"undeclared entity", u"<root>&x;</root>"},
        {"external entity",
         u"<!DOCTYPE root [<!ENTITY x SYSTEM \"file://" + entity + u"\">]><root>&x;</root>"},
        {"internal entity", u"<!DOCTYPE root [<!ENTITY x \"y\">]><root>&x;</root>"},
        {"external DTD", u"<!DOCTYPE root SYSTEM \"http://127.0.0.1:9/x.dtd\"><root/>"},
        {"too long", huge},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A good document goes in first, so the empty tree checked below must be the work of the
        // failed load.
        ASSERT_TRUE(Load(u"<loaded/>"));
        EXPECT_FALSE(Load(row.text));
        // A failed load leaves the document empty.
        ComPtr<IXMLDOMNode> last;
        EXPECT_EQ(m_document->get_lastChild(last.Put()), S_FALSE);
        EXPECT_EQ(ChildNames(m_document.Get()), u"");
    }
}

TEST(XmlDocumentClass, NeedsComOnTheThread)
{
    HRESULT hr = S_OK;
    // COM is started per thread, and this new thread has not called CoInitialize. join() comes
    // before hr is read, so the write to it is complete.
    std::thread([&hr] {
        ComPtr<IXMLDOMDocument> document;
        hr = CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                              document.PutVoid());
    }).join();
    EXPECT_EQ(hr, CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ComPtr<IXMLDOMNode> node;
    // The class also has to answer when asked for the base interface IXMLDOMNode.
    EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMNode,
                               node.PutVoid()),
              S_OK);
    node = {};
    CoUninitialize();
}

} // namespace
