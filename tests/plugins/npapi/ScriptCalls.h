// Calls into a plug-in's scriptable object as page script makes them, through the browser
// library: arguments of any script type, and the answer with its result variant.
#pragma once

#include "platform/npapi/NPBrowser.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

// A script value: a string (which may hold NUL bytes), a number or a boolean.
struct Arg {
    Arg(const char* s) : text(s) {}
    Arg(std::string s) : text(std::move(s)) {}
    Arg(int i) : number(i) {}
    Arg(bool b) : flag(b) {}
    std::optional<std::string> text;
    std::optional<int> number;
    std::optional<bool> flag;
};

struct Outcome {
    bool ok = false;
    NPVariantType type = NPVariantType_Void;
    std::string text;
    bool flag = false;
};

inline Outcome CallScript(NPP instance, NPObject* object, const std::string& method,
                          const std::vector<Arg>& args)
{
    std::vector<NPVariant> variants;
    for (const Arg& a : args) {
        NPVariant v{};
        if (a.text)
            STRINGN_TO_NPVARIANT(a.text->data(), static_cast<uint32_t>(a.text->size()), v);
        else if (a.number)
            INT32_TO_NPVARIANT(*a.number, v);
        else
            BOOLEAN_TO_NPVARIANT(*a.flag, v);
        variants.push_back(v);
    }
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    Outcome o;
    o.ok = NPBrowser::Invoke(instance, object, NPBrowser::GetStringIdentifier(method.c_str()),
                             variants.empty() ? nullptr : variants.data(),
                             static_cast<uint32_t>(variants.size()), &result);
    o.type = result.type;
    if (result.type == NPVariantType_String)
        o.text.assign(result.value.stringValue.UTF8Characters, result.value.stringValue.UTF8Length);
    if (result.type == NPVariantType_Bool) o.flag = result.value.boolValue;
    NPBrowser::ReleaseVariantValue(&result);
    return o;
}

// One plug-in element and the object the page holds for it.
struct PageElement {
    NPP instance = nullptr;
    NPObject* object = nullptr;
};

// The elements a test put on its page; closing the page releases and destroys them all and
// checks that the plug-in kept nothing of the browser's.
class PageElements {
public:
    PageElements(NPBrowser* const& browser, const char* pszMIMEType)
        : m_browser(browser), m_pszMIMEType(pszMIMEType)
    {
    }
    PageElement New()
    {
        PageElement e;
        e.instance = m_browser->NewInstance(m_pszMIMEType);
        EXPECT_NE(nullptr, e.instance);
        if (e.instance != nullptr) e.object = m_browser->GetScriptableObject(e.instance);
        EXPECT_NE(nullptr, e.object);
        m_elements.push_back(e);
        return e;
    }
    // Element i gone from the page before the others: destroyed, then its object dropped.
    NPError Close(size_t i)
    {
        PageElement& e = m_elements.at(i);
        NPError error = NPERR_NO_ERROR;
        if (e.instance != nullptr) error = m_browser->DestroyInstance(e.instance);
        if (e.object != nullptr) NPBrowser::ReleaseObject(e.object);
        e = PageElement{};
        return error;
    }
    void CloseAll()
    {
        for (size_t i = 0; i < m_elements.size(); ++i)
            Close(i);
        m_elements.clear();
        EXPECT_EQ(0u, NPBrowser::LiveObjects());
        EXPECT_EQ(0u, NPBrowser::OutstandingAllocations());
    }

private:
    NPBrowser* const& m_browser;
    const char* m_pszMIMEType;
    std::vector<PageElement> m_elements;
};

// The browser shut down: the plug-in holds no object, no memory and freed nothing twice.
inline void ExpectShutDownClean(NPBrowser& browser)
{
    browser.Shutdown();
    EXPECT_EQ(0u, NPBrowser::LiveObjects());
    EXPECT_EQ(0u, NPBrowser::OutstandingAllocations());
    EXPECT_EQ(0u, NPBrowser::BadFrees());
}
