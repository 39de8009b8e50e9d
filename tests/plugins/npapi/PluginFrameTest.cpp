// The frame's entry points and instance functions, called as a browser calls them on the main
// edition's library: the table checks, NPP_GetValue and the stream stubs.
#include "platform/npapi/NPBrowser.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Checks the plug-in library from the browser's side, through its raw exports and the function
// table it fills in. SetUp loads the library, initializes it and makes one instance, in that
// order, and the tests then call the entry points with good, short, null and bare arguments.
// TearDown shuts the browser down and checks that no object, allocation or bad free is left, so a
// test must release each reference it takes.
constexpr char kMIMEType[] = "application/npZelvane.BRAMEL.x86";

class PluginFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(m_browser.Load(ZELVANE_NPAPI_PLUGIN, error)) << error;
        ASSERT_EQ(NPERR_NO_ERROR, m_browser.Initialize());
        m_instance = m_browser.NewInstance(kMIMEType);
        ASSERT_NE(nullptr, m_instance);
    }
    // The counters are read only after Shutdown, because until then a live instance may still hold
    // its scriptable object.
    void TearDown() override
    {
        m_browser.Shutdown();
        EXPECT_EQ(0u, NPBrowser::LiveObjects());
        EXPECT_EQ(0u, NPBrowser::OutstandingAllocations());
        EXPECT_EQ(0u, NPBrowser::BadFrees());
    }
    const NPPluginFuncs& Funcs() const { return m_browser.PluginFuncs(); }

    NPBrowser m_browser;
    NPP m_instance = nullptr;
};

TEST_F(PluginFrameTest, BrowserTableIsCheckedBeforeAnythingIsCopied)
{
    // An unchanged copy of the browser's table; each row below alters a fresh copy of it, so no
    // row affects the next.
    const NPNetscapeFuncs full = NPBrowser::BrowserFuncs();
    // Where the last entry the plug-in reads (setexception) ends.
    const auto threshold = static_cast<uint16_t>(offsetof(NPNetscapeFuncs, setexception) + 8);
    // The last entry starts at byte 320 and its pointer takes 8, so 328 is the smallest size
    // accepted and 327 is refused. The fixed number also catches a change in the structure's
    // layout.
    ASSERT_EQ(328u, threshold);
    struct Row {
        const char* what;
        uint16_t size;
        uint16_t version;
        NPError expected;
    };
    // The major version is the high byte, so 0x0100 is major 1. The row that is both short and of
    // major version 1 expects the version error, which fixes the order of the checks: version
    // first, then size.
    const Row rows[] = {
        {"one byte short", static_cast<uint16_t>(threshold - 1), full.version,
         NPERR_INVALID_FUNCTABLE_ERROR},
        {"the 32-bit size", 196, full.version, NPERR_INVALID_FUNCTABLE_ERROR},
        {"at the threshold", threshold, full.version, NPERR_NO_ERROR},
        {"major version 1", full.size, 0x0100, NPERR_INCOMPATIBLE_VERSION_ERROR},
        {"major version 1, short", 100, 0x0100, NPERR_INCOMPATIBLE_VERSION_ERROR},
        {"the whole table", full.size, full.version, NPERR_NO_ERROR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        NPNetscapeFuncs table = full;
        table.size = row.size;
        table.version = row.version;
        // Calls the export directly, on a library SetUp has already initialized, so a repeated
        // call with a good table must succeed too.
        EXPECT_EQ(row.expected, m_browser.InitializeExport()(&table));
    }
    EXPECT_EQ(NPERR_INVALID_FUNCTABLE_ERROR, m_browser.InitializeExport()(nullptr));
}

TEST_F(PluginFrameTest, PluginTableIsFilledOnlyWhenItHoldsEveryEntry)
{
    const auto threshold = static_cast<uint16_t>(offsetof(NPPluginFuncs, setvalue) + 8);
    // The pointer at offset 112 plus its 8 bytes gives 120, the smallest table the frame fills.
    ASSERT_EQ(120u, threshold);
    // A table one byte short: refused, and not one byte of it (nor after it) is written.
    struct {
        NPPluginFuncs funcs;
        unsigned char guard[16];
    } shortTable;
    std::memset(&shortTable, 0xA5, sizeof shortTable);
    shortTable.funcs.size = static_cast<uint16_t>(threshold - 1);
    // Taken after size is set, so the comparison covers the whole structure, with the size field
    // itself and the entries beyond the claimed 119 bytes.
    NPPluginFuncs before = shortTable.funcs;
    EXPECT_EQ(NPERR_INVALID_FUNCTABLE_ERROR, m_browser.GetEntryPointsExport()(&shortTable.funcs));
    EXPECT_EQ(0, std::memcmp(&before, &shortTable.funcs, sizeof before));
    shortTable.funcs.size = 60;
    EXPECT_EQ(NPERR_INVALID_FUNCTABLE_ERROR, m_browser.GetEntryPointsExport()(&shortTable.funcs));
    EXPECT_EQ(NPERR_INVALID_FUNCTABLE_ERROR, m_browser.GetEntryPointsExport()(nullptr));

    NPPluginFuncs table;
    // The fill pattern makes each write visible: javaClass can read as null below only if the
    // frame stored a null there, and the entries it leaves alone keep 0xA5.
    std::memset(&table, 0xA5, sizeof table);
    table.size = threshold;
    EXPECT_EQ(NPERR_NO_ERROR, m_browser.GetEntryPointsExport()(&table));
    // The frame sets the version but leaves the caller's size as it was.
    EXPECT_EQ(threshold, table.size);
    EXPECT_EQ(22, table.version);
    EXPECT_EQ(nullptr, table.javaClass);
    EXPECT_NE(nullptr, table.newp);
    EXPECT_NE(nullptr, table.setvalue);
    // Entries after setvalue are not the frame's.
    NPPluginFuncs untouched;
    // A second structure with the same fill serves as the expected value for everything from
    // gotfocus to the end.
    std::memset(&untouched, 0xA5, sizeof untouched);
    EXPECT_EQ(0, std::memcmp(&untouched.gotfocus, &table.gotfocus,
                             sizeof table - offsetof(NPPluginFuncs, gotfocus)));
}

TEST_F(PluginFrameTest, GetValueAnswersByVariable)
{
    const char* text = nullptr;
    EXPECT_EQ(NPERR_NO_ERROR, Funcs().getvalue(m_instance, NPPVpluginNameString, &text));
    EXPECT_STREQ("NPRuntimeTest", text);
    EXPECT_EQ(NPERR_NO_ERROR, Funcs().getvalue(m_instance, NPPVpluginDescriptionString, &text));
    EXPECT_STREQ("NPRuntime scriptability API test plugin", text);

    // The answer is a one-byte NPBool. The bytes on both sides show that nothing wider is written,
    // as storing an int would overwrite bytes[2].
    unsigned char bytes[3] = {0x5A, 0x00, 0x5A};
    EXPECT_EQ(NPERR_NO_ERROR, Funcs().getvalue(m_instance, NPPVpluginNeedsXEmbed, &bytes[1]));
    EXPECT_EQ(0x5A, bytes[0]);
    EXPECT_EQ(1, bytes[1]);
    EXPECT_EQ(0x5A, bytes[2]);

    // A variable the plug-in does not answer must leave the caller's storage alone, so the pointer
    // starts at a known address.
    void* untouched = &bytes;
    EXPECT_EQ(NPERR_GENERIC_ERROR, Funcs().getvalue(m_instance, NPPVpluginWindowBool, &untouched));
    EXPECT_EQ(static_cast<void*>(&bytes), untouched);

    // The same object twice: the instance's reference and one per request.
    NPObject* first = nullptr;
    // Counts run 1 for the instance, 2 after the first request and 3 after the second. Releasing
    // both brings it back to 1, the instance's own reference, which is not the test's to release.
    NPObject* second = nullptr;
    EXPECT_EQ(NPERR_NO_ERROR, Funcs().getvalue(m_instance, NPPVpluginScriptableNPObject, &first));
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(2u, NPBrowser::ReferenceCount(first));
    EXPECT_EQ(NPERR_NO_ERROR, Funcs().getvalue(m_instance, NPPVpluginScriptableNPObject, &second));
    EXPECT_EQ(first, second);
    EXPECT_EQ(3u, NPBrowser::ReferenceCount(first));
    NPBrowser::ReleaseObject(first);
    NPBrowser::ReleaseObject(second);
    EXPECT_EQ(1u, NPBrowser::ReferenceCount(first));

    // Without pdata there is no plug-in to ask.
    NPP_t bare{nullptr, nullptr};
    EXPECT_EQ(NPERR_GENERIC_ERROR, Funcs().getvalue(&bare, NPPVpluginNameString, &text));
}

TEST_F(PluginFrameTest, NullInstanceIsRefusedEverywhere)
{
    const char* text = nullptr;
    EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, Funcs().getvalue(nullptr, NPPVpluginNameString, &text));
    EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, Funcs().setvalue(nullptr, NPNVxDisplay, nullptr));
    // The MIME type is a valid one, so the null instance is the reason for the refusal.
    EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, Funcs().newp(const_cast<char*>(kMIMEType), nullptr,
                                                         NP_EMBED, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, Funcs().destroy(nullptr, nullptr));
    EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, Funcs().setwindow(nullptr, nullptr));
    EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR,
              Funcs().newstream(nullptr, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, Funcs().destroystream(nullptr, nullptr, 0));
    // writeready and write return byte counts, not NPError, yet a null instance gets the error
    // code through the same integer.
    EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, Funcs().writeready(nullptr, nullptr));
    EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, Funcs().write(nullptr, nullptr, 0, 1000, nullptr));
    // event returns whether it was handled, so a null instance gives 0 rather than an error code.
    EXPECT_EQ(0, Funcs().event(nullptr, nullptr));
}

TEST_F(PluginFrameTest, StreamsAreTakenAndDropped)
{
    char data[1000] = {};
    // Returning the full length tells the browser that all 1000 bytes were consumed, so it has
    // nothing to send again.
    EXPECT_EQ(1000, Funcs().write(m_instance, nullptr, 0, 1000, data));
    // 268435455 is 0x0FFFFFFF, a limit large enough that the browser need not hold data back.
    EXPECT_EQ(268435455, Funcs().writeready(m_instance, nullptr));
    EXPECT_EQ(NPERR_NO_ERROR, Funcs().setwindow(m_instance, nullptr));
    EXPECT_EQ(NPERR_NO_ERROR, Funcs().newstream(m_instance, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(NPERR_NO_ERROR, Funcs().destroystream(m_instance, nullptr, 0));
    EXPECT_EQ(0, Funcs().event(m_instance, nullptr));
}

TEST_F(PluginFrameTest, DestroyWithoutPluginDataSucceeds)
{
    // An instance whose pdata is null has nothing to free, so destroy reports success, whereas
    // getvalue on the same kind of instance fails.
    NPP_t bare{nullptr, nullptr};
    EXPECT_EQ(NPERR_NO_ERROR, Funcs().destroy(&bare, nullptr));
}

TEST_F(PluginFrameTest, MIMEDescriptionIsTheCommonOne)
{
    // The pointer is called on the next line, so a missing export has to stop the test here.
    ASSERT_NE(nullptr, m_browser.GetMIMEDescriptionExport());
    EXPECT_STREQ("application/npZelvane:*:npZelvane certificate utilities",
                 m_browser.GetMIMEDescriptionExport()());
}

// The object outlives its instance while the page holds it, and goes with the last reference.
TEST_F(PluginFrameTest, ObjectOutlivesItsInstanceWhileHeld)
{
    NPObject* obj = m_browser.GetScriptableObject(m_instance);
    ASSERT_NE(nullptr, obj);
    EXPECT_EQ(NPERR_NO_ERROR, m_browser.DestroyInstance(m_instance));
    // The one reference left is the test's own from GetScriptableObject; the instance's went with
    // DestroyInstance.
    EXPECT_EQ(1u, NPBrowser::ReferenceCount(obj));
    NPVariant result;
    // Gives the variant a defined value before the call, so that releasing it is valid even if the
    // call stores nothing.
    VOID_TO_NPVARIANT(result);
    // The object must still answer here, with its instance already destroyed, so its code cannot
    // depend on that instance being alive.
    EXPECT_TRUE(NPBrowser::InvokeDefault(nullptr, obj, nullptr, 0, &result));
    NPBrowser::ReleaseVariantValue(&result);
    NPBrowser::ReleaseObject(obj);
    EXPECT_EQ(0u, NPBrowser::LiveObjects());
}

} // namespace
