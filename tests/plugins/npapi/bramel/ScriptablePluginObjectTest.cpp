// The main edition's scriptable object in-process, as a page meets it through the browser: its
// argument checks, its independence per element, and envelopes checked against openssl cms.
#include "platform/npapi/NPBrowser.h"
#include "platform/resources/Resources.h"
#include "tests/plugins/npapi/ScriptCalls.h"
#include "tests/support/Base64Text.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr char kMIMEType[] = "application/npZelvane.BRAMEL.x86";
constexpr char kRSAProvider[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr char kSM2Provider[] = "ZELVANE SM2 CSP v1.0";

// One profile directory and one loaded plug-in serve the whole suite, so the environment, the
// store and the trace file are shared by its tests. What a test may change, its elements and its
// working directory, is made anew for it. An element's selection and last code start fresh, so the
// tests need no particular order.
class ScriptablePluginObjectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = new TempDir;
        // The environment is set before the library is loaded, so whatever the plug-in reads at
        // load or in Initialize already has these values. The final 1 replaces a value inherited
        // from the shell.
        setenv("ZELVANE_HOME", s_home->Path().c_str(), 1);
        setenv("LC_ALL", "C", 1);
        // Everything traced, into a file of the profile's.
        setenv("ZELVANE_TRACE", "0xF", 1);
        setenv("ZELVANE_TRACE_FILE", (s_home->Path() + "/trace.log").c_str(), 1);
        // The tool's path is joined by literal concatenation, so ZELVANE_STORE_TOOL must be
        // defined as a string literal. The single quotes keep paths with spaces whole. The tool
        // gets the same home as the plug-in, and its run must come before the tests that select a
        // demo certificate.
        const std::string command =
            "ZELVANE_HOME='" + s_home->Path() + "' '" ZELVANE_STORE_TOOL "' demo >/dev/null";
        ASSERT_EQ(0, std::system(command.c_str()));
        s_browser = new NPBrowser;
        std::string error;
        ASSERT_TRUE(s_browser->Load(ZELVANE_NPAPI_PLUGIN, error)) << error;
        ASSERT_EQ(NPERR_NO_ERROR, s_browser->Initialize());
    }
    static void TearDownTestSuite()
    {
        // Shutdown comes while the browser object still exists, and the home goes last because the
        // trace file lies in it. This is also the suite's only check for bad frees; closing a page
        // after each test looks only at live objects and allocations.
        ExpectShutDownClean(*s_browser);
        delete s_browser;
        delete s_home;
    }

    using Element = PageElement;
    // Elements are recorded in order of creation, and that position is the index m_page.Close
    // takes.
    Element NewElement() { return m_page.New(); }
    // Runs also after a failed ASSERT, so a test that stops early still gives up its elements. The
    // counts must be zero here, so a test that calls NPBrowser directly has to release its results
    // itself.
    void TearDown() override { m_page.CloseAll(); }

    static Outcome Call(const Element& e, const std::string& method, const std::vector<Arg>& args)
    {
        return CallScript(e.instance, e.object, method, args);
    }
    // The checks are EXPECTs because a function returning a value cannot use ASSERT. After a
    // failed call the test goes on with whatever text there is, usually an empty one.
    static std::string Text(const Element& e, const std::string& method,
                            const std::vector<Arg>& args)
    {
        Outcome o = Call(e, method, args);
        EXPECT_TRUE(o.ok) << method;
        EXPECT_EQ(NPVariantType_String, o.type) << method;
        return o.text;
    }
    // True only if the call succeeded and its result is a boolean holding true. A call that
    // succeeded but left its result void counts as a failed selection.
    static bool Select(const Element& e, const std::string& subject, const std::string& provider)
    {
        Outcome o = Call(e, "SelectEncryptCert", {subject, "", "", provider});
        return o.ok && o.type == NPVariantType_Bool && o.flag;
    }
    static std::string LastErrorLine(const Element& e)
    {
        // The code stands in parentheses on the last line: "some text\n(0xa0072001)" gives
        // "(0xa0072001)". A description without a line break is the code line alone and is
        // returned whole. Asking for it must leave the code as it is, since tests ask repeatedly
        // and expect the same answer.
        const std::string desc = Text(e, "GetLastErrorDesc", {});
        const size_t at = desc.rfind('\n');
        return at == std::string::npos ? desc : desc.substr(at + 1);
    }

    static inline TempDir* s_home = nullptr;
    static inline NPBrowser* s_browser = nullptr;
    // PageElements keeps a reference to the pointer s_browser, not a copy of it, and the bare
    // pointer to kMIMEType. Both have static storage and so outlive the fixture; a temporary in
    // either place would dangle.
    PageElements m_page{s_browser, kMIMEType};
    TempDir m_dir;
};

// Calls the handler refuses leave the agent's last code as the agent's previous operation set it.
TEST_F(ScriptablePluginObjectTest, RefusedCallsLeaveTheAgentsLastError)
{
    const Element e = NewElement();
    // The agent fails: no encryption certificate is selected.
    EXPECT_FALSE(Call(e, "EncryptMsgCMSEnvelope", {"message", "3DES"}).ok);
    // An ASSERT, since the loop below compares against this code. Were it zero, a code left alone
    // could not be told from one that was cleared.
    ASSERT_EQ("(0xa0072001)", LastErrorLine(e));

    struct Row {
        const char* what;
        const char* method;
        std::vector<Arg> args;
        NPVariantType resultType;
    };
    // The rows try a wrong count or a wrong kind. In the second row, for instance, the count of
    // four is right and only the number in last place is wrong. The empty list reaches Invoke as a
    // null pointer with count 0. Null as the result type means that the method was found and
    // refused its arguments.
    const Row rows[] = {
        {"three arguments", "SelectEncryptCert", {"a", "b", "c"}, NPVariantType_Null},
        {"a number as fourth", "SelectEncryptCert", {"a", "b", "c", 4}, NPVariantType_Null},
        {"a boolean as only", "GetEncryptCertInfo", {true}, NPVariantType_Null},
        {"an extra argument", "GetEncryptCertInfo", {"CertType", "more"}, NPVariantType_Null},
        {"arguments to GetLastErrorDesc", "GetLastErrorDesc", {"x"}, NPVariantType_Null},
        {"no arguments", "DecryptMsgCMSEnvelope", {}, NPVariantType_Null},
        // Not a method: the result is left as the browser passed it.
        {"the name in lower case",
         "selectencryptcert",
         {"a", "b", "c", kSM2Provider},
         NPVariantType_Void},
        {"an unknown name", "SignMsgPKCS7", {"a", "SHA-256"}, NPVariantType_Void},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Outcome o = Call(e, row.method, row.args);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(row.resultType, o.type);
        EXPECT_EQ("(0xa0072001)", LastErrorLine(e));
    }
    // HasMethod has to agree with Invoke: names are matched by case, so the lower-case spelling is
    // unknown to both.
    EXPECT_FALSE(NPBrowser::HasMethod(e.instance, e.object,
                                      NPBrowser::GetStringIdentifier("selectencryptcert")));
    for (const char* name :
         {"SelectEncryptCert", "GetEncryptCertInfo", "EncryptMsgCMSEnvelope",
          "EncryptMsgCMSEnvelope_ByCert", "DecryptMsgCMSEnvelope", "GetLastErrorDesc"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(
            NPBrowser::HasMethod(e.instance, e.object, NPBrowser::GetStringIdentifier(name)));
    }
}

TEST_F(ScriptablePluginObjectTest, NoPropertiesAndADefaultMethod)
{
    const Element e = NewElement();
    // The name of an existing method is used on purpose: being callable must not make it a
    // property as well.
    const NPIdentifier name = NPBrowser::GetStringIdentifier("GetLastErrorDesc");
    NPVariant value;
    VOID_TO_NPVARIANT(value);
    EXPECT_FALSE(NPBrowser::HasProperty(e.instance, e.object, name));
    EXPECT_FALSE(NPBrowser::GetProperty(e.instance, e.object, name, &value));
    EXPECT_EQ(NPVariantType_Void, value.type);
    // The same variant now serves as the input of SetProperty; up to here it had to stay void to
    // show that GetProperty wrote nothing.
    BOOLEAN_TO_NPVARIANT(true, value);
    EXPECT_FALSE(NPBrowser::SetProperty(e.instance, e.object, name, &value));
    EXPECT_FALSE(NPBrowser::RemoveProperty(e.instance, e.object, name));

    NPVariant args[2];
    INT32_TO_NPVARIANT(1, args[0]);
    STRINGN_TO_NPVARIANT("two", 3, args[1]);
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    // The default method takes these two arguments of mixed kinds and still answers its fixed
    // text. An ASSERT, because the lines below read the result.
    ASSERT_TRUE(NPBrowser::InvokeDefault(e.instance, e.object, args, 2, &result));
    ASSERT_EQ(NPVariantType_String, result.type);
    // The text is taken by its length, as an NPString need not end in a NUL byte.
    EXPECT_EQ("default method return val", std::string(result.value.stringValue.UTF8Characters,
                                                       result.value.stringValue.UTF8Length));
    // The result string is the browser's memory; left unreleased, it would show up as an
    // outstanding allocation in TearDown.
    NPBrowser::ReleaseVariantValue(&result);
}

// The agent receives a string cut at its first NUL byte: the subject filter still matches.
TEST_F(ScriptablePluginObjectTest, ANulCutsAString)
{
    const Element e = NewElement();
    // The length is given because the constructor would otherwise stop at the NUL: 27 characters
    // of subject, the NUL and the 6 of "Nobody" make 34. All 34 bytes go into the variant, so the
    // cut happens on the plug-in's side.
    EXPECT_TRUE(Select(e, std::string("Zelvane Demo RSA Encryption\0Nobody", 34), kRSAProvider));
    EXPECT_EQ("Zelvane Demo RSA Encryption", Text(e, "GetEncryptCertInfo", {"SubjectCN"}));
    // An empty argument reaches the agent, which refuses an empty provider list.
    EXPECT_FALSE(Call(e, "SelectEncryptCert", {"", "", "", ""}).ok);
    // The code is E_INVALIDARG: it shows that the agent itself refused the call, since a refusal
    // by the handler would have left the code as it was.
    EXPECT_EQ("(0x80070057)", LastErrorLine(e));
}

// The library's string table holds only the texts of its own methods' codes: codes without an
// entry are described by the code line alone, as the agent finds neither fallback entry.
TEST_F(ScriptablePluginObjectTest, StringTableHoldsOnlyThePluginsTexts)
{
    const HMODULE h = s_browser->Module();
    ASSERT_NE(nullptr, h);
    struct Row {
        UINT id;
        bool present;
    };
    const Row rows[] = {{0x1001, true},  {0x1009, true},  {0x1035, true},  {0x1108, true},
                        {0x2001, true},  {0x2026, true},  {0x2401, true},  {203, true},
                        {0x1109, false}, {0x1400, false}, {0x2200, false}, {0x2400, false},
                        {6655, false},   {65535, false}};
    // Each id must be present in both languages or absent from both. A failure names the id in
    // decimal, so 0x1109 appears as 4361.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(row.present, FindModuleResourceString(h, row.id, LANG_ENGLISH_US) != nullptr);
        EXPECT_EQ(row.present,
                  FindModuleResourceString(h, row.id, LANG_CHINESE_SIMPLIFIED) != nullptr);
    }
    // The test program's own table is another module's.
    EXPECT_EQ(nullptr, FindModuleResourceString(nullptr, 0x1001, LANG_ENGLISH_US));
}

// Two elements on one page: their own selections and last codes; one destroyed, the other works.
TEST_F(ScriptablePluginObjectTest, TwoElementsAreIndependent)
{
    // Both elements are copies of what m_page holds. After Close(0) the copy in a still has its
    // old pointers, so a must not be used from then on.
    Element a = NewElement();
    const Element b = NewElement();
    ASSERT_NE(a.object, b.object);
    ASSERT_TRUE(Select(a, "Zelvane Demo RSA Encryption", kRSAProvider));
    ASSERT_TRUE(Select(b, "Zelvane Demo SM2 Encryption", kSM2Provider));
    EXPECT_EQ("RSA", Text(a, "GetEncryptCertInfo", {"CertType"}));
    EXPECT_EQ("SM2", Text(b, "GetEncryptCertInfo", {"CertType"}));

    // The failure in a must show in a's code alone; with a code shared by the library, b would
    // report it too.
    EXPECT_FALSE(Call(a, "EncryptMsgCMSEnvelope", {"message", "AES"}).ok);
    EXPECT_EQ("(0x80070057)", LastErrorLine(a));
    EXPECT_EQ("(0x00000000)", LastErrorLine(b));

    // The page drops the first element and its object: its agent goes with it.
    EXPECT_EQ(NPERR_NO_ERROR, m_page.Close(0));

    // A round trip after a is gone shows that b kept its own selection. The Chinese characters
    // show that text beyond ASCII survives both directions.
    const std::string envelope = Text(b, "EncryptMsgCMSEnvelope", {"still here, 你好", ""});
    EXPECT_EQ("still here, 你好", Text(b, "DecryptMsgCMSEnvelope", {envelope, kSM2Provider}));
    // An element made after the other was destroyed starts with code zero and no selection, so its
    // GetEncryptCertInfo fails, and that failure leaves b's selection alone.
    const Element c = NewElement();
    EXPECT_EQ("(0x00000000)", LastErrorLine(c));
    EXPECT_FALSE(Call(c, "GetEncryptCertInfo", {"CertType"}).ok);
    EXPECT_EQ("SM2", Text(b, "GetEncryptCertInfo", {"CertType"}));
}

// openssl opens what EncryptMsgCMSEnvelope_ByCert made for a certificate openssl made.
TEST_F(ScriptablePluginObjectTest, OpensslOpensAnEnvelopeByCertificate)
{
    const Element e = NewElement();
    const std::string dir = m_dir.Path();
    // The certificate is needed twice: as DER for the plug-in, which takes it in Base64, and as
    // PEM for openssl's -recip. -nodes leaves the key without a passphrase, so the later
    // decryption asks for none. With && a failure of either command fails the whole line.
    ASSERT_EQ(0, std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + dir +
                              "/r.key' -subj /CN=Recipient -days 30 -addext "
                              "keyUsage=keyEncipherment -outform DER -out '" +
                              dir + "/r.der' 2>/dev/null && openssl x509 -inform DER -in '" + dir +
                              "/r.der' -out '" + dir + "/r.pem'")
                                 .c_str()));
    const std::string message = "For openssl only, 你好";
    // Nothing was selected on this element: the recipient comes from the first argument alone.
    const std::string envelope = Text(e, "EncryptMsgCMSEnvelope_ByCert",
                                      {ToBase64(ReadFile(dir + "/r.der")), "RSA", message, "3DES"});
    WriteFile(dir + "/env.der", FromBase64(envelope));
    ASSERT_EQ(0,
              std::system(("openssl cms -decrypt -inform DER -in '" + dir + "/env.der' -recip '" +
                           dir + "/r.pem' -inkey '" + dir + "/r.key' -out '" + dir + "/plain'")
                              .c_str()));
    EXPECT_EQ(message, ReadFile(dir + "/plain"));
}

// DecryptMsgCMSEnvelope opens what openssl cms -encrypt -des3 made for the demo RSA certificate.
TEST_F(ScriptablePluginObjectTest, OpensAnOpensslEnvelope)
{
    const Element e = NewElement();
    ASSERT_TRUE(Select(e, "Zelvane Demo RSA Encryption", kRSAProvider));
    const std::string dir = m_dir.Path();
    WriteFile(dir + "/demo.der", FromBase64(Text(e, "GetEncryptCertInfo", {"CertContent"})));
    const std::string message = "From openssl, 你好";
    WriteFile(dir + "/plain", message);
    // -binary keeps openssl from converting the content as MIME text, so the envelope holds
    // exactly the bytes of the file.
    ASSERT_EQ(0,
              std::system(("openssl x509 -inform DER -in '" + dir + "/demo.der' -out '" + dir +
                           "/demo.pem' && openssl cms -encrypt -des3 -binary -in '" + dir +
                           "/plain' -outform DER -out '" + dir + "/env.der' '" + dir + "/demo.pem'")
                              .c_str()));
    // The SM2 provider is named although the envelope is for the RSA certificate; the call is
    // expected to open it all the same.
    EXPECT_EQ(message, Text(e, "DecryptMsgCMSEnvelope",
                            {ToBase64(ReadFile(dir + "/env.der")), kSM2Provider}));
}

// A result the browser cannot take (its memory exhausted) fails the call with a null result,
// rather than a success without a value.
TEST_F(ScriptablePluginObjectTest, AResultTheBrowserCannotTakeFailsTheCall)
{
    const Element e = NewElement();
    ASSERT_TRUE(Select(e, "Zelvane Demo RSA Encryption", kRSAProvider));
    // The switch is static and would outlast this test, so it goes back off before the first
    // check, and nothing in between can leave early. The outcomes are kept in variables until
    // then. The selection was made beforehand, so only the handing over of results can fail.
    NPBrowser::FailMemAlloc(true);
    const Outcome info = Call(e, "GetEncryptCertInfo", {"CertType"});
    const Outcome desc = Call(e, "GetLastErrorDesc", {});
    const Outcome selected =
        Call(e, "SelectEncryptCert", {"Zelvane Demo RSA Encryption", "", "", kRSAProvider});
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    const bool bDefault = NPBrowser::InvokeDefault(e.instance, e.object, nullptr, 0, &result);
    NPBrowser::FailMemAlloc(false);
    EXPECT_FALSE(info.ok);
    EXPECT_EQ(NPVariantType_Null, info.type);
    EXPECT_FALSE(desc.ok);
    EXPECT_EQ(NPVariantType_Null, desc.type);
    EXPECT_FALSE(bDefault);
    // A boolean needs no memory of the browser's.
    EXPECT_TRUE(selected.ok);
    EXPECT_TRUE(selected.flag);
    // The same call as before now succeeds: the failed allocation left the selection in place.
    EXPECT_EQ("RSA", Text(e, "GetEncryptCertInfo", {"CertType"}));
}

// The trace shows the certificate, the algorithm and the envelope, never the message, in or out.
TEST_F(ScriptablePluginObjectTest, MessagesStayOutOfTheTrace)
{
    const Element e = NewElement();
    ASSERT_TRUE(Select(e, "Zelvane Demo RSA Encryption", kRSAProvider));
    const std::string cert = Text(e, "GetEncryptCertInfo", {"CertContent"});
    // The trace file gathers the whole suite's calls, so this text must be one that no other test
    // sends.
    const std::string message = "Nobody reads this message";
    // The envelope is made for the demo certificate rather than a foreign one, so that the plug-in
    // can also open it and the message passes through in both directions.
    const std::string envelope =
        Text(e, "EncryptMsgCMSEnvelope_ByCert", {cert, "RSA", message, "3DES"});
    EXPECT_EQ(message, Text(e, "DecryptMsgCMSEnvelope", {envelope, kSM2Provider}));
    const std::string trace = ReadFile(s_home->Path() + "/trace.log");
    EXPECT_NE(std::string::npos, trace.find("npEncryptMsgCMSEnvelope_ByCert"));
    // Only the first 40 characters are sought, so the check does not depend on the trace showing
    // the value in full. These finds also give the last check its worth: an empty trace would hold
    // no message either.
    EXPECT_NE(std::string::npos, trace.find(envelope.substr(0, 40)));
    EXPECT_NE(std::string::npos, trace.find(cert.substr(0, 40)));
    EXPECT_EQ(std::string::npos, trace.find(message));
}

} // namespace
