// The enrollment edition's 17 handlers over a recording stand-in for the agent, with the browser
// library's functions as the browser hands them: what each argument becomes on its way to the
// agent, which argument lists never reach it, and what the page gets back.
#include "plugins/npapi/certenrollment/EnrollScriptMethods.h"

#include "platform/npapi/NPBrowser.h"
#include "platform/oleaut/OleAuto.h"
#include "plugins/npapi/PluginFrame.h"
#include "tests/support/TraceCapture.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

// The frame asks every edition for its object; these handlers are tested without one.
NPObject* AllocateCScriptableObject(NPP, NPClass*)
{
    return nullptr;
}

namespace {

// The real agent of the plug-in edition, with the operations under test answering as told and
// recording what they were given.
class RecordingAgent : public enroll::CCryptoAgent {
public:
    // Operations not overridden below run the real agent's code, which is how the tests get a
    // genuine failure and its description.
    RecordingAgent() : enroll::CCryptoAgent(enroll::EnrollEdition::PlugIn) {}

    ErrorCode VELM_SetCSPInfo(LONG lKeyLength, BSTR bstrCSPName, VARIANT_BOOL* pbResult) override
    {
        ++calls;
        lastLong = lKeyLength;
        // The text is copied, since the BSTR belongs to the caller and may be freed once the call
        // returns.
        lastText = bstrCSPName;
        *pbResult = VARIANT_TRUE;
        return Result(VELM_OK);
    }
    // Success, and still the flag says no.
    ErrorCode VELM_SetKeyAlgorithm(BSTR, VARIANT_BOOL* pbResult) override
    {
        ++calls;
        *pbResult = VARIANT_FALSE;
        return Result(VELM_OK);
    }
    // The string passes to the caller, who has to free it, as COM has it for an out parameter. The
    // flag is kept raw, so a test can tell VARIANT_TRUE from a plain 1.
    ErrorCode VELM_SignMsgPKCS7(BSTR, BSTR, VARIANT_BOOL bAttached, BSTR* pbstr) override
    {
        ++calls;
        lastFlag = bAttached;
        *pbstr = SysAllocString(u"signature");
        return Result(VELM_OK);
    }

    // Counts only the three operations overridden here. A zero says nothing about the real ones,
    // for which tests compare the last error instead.
    int calls = 0;
    LONG lastLong = 0;
    std::u16string lastText;
    VARIANT_BOOL lastFlag = 0;
};

struct Answer {
    bool ok = false;
    NPVariantType type = NPVariantType_Void;
    bool flag = false;
    std::string text;
};

// Handlers are found in the table and run directly on the agent, with no instance or scriptable
// object between. The agent is a member, so each test begins with zero counts and no earlier
// error.
class EnrollScriptMethods : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Must come before the first Call: the handlers return strings in the browser's memory and
        // need its functions for that.
        NPNetscapeFuncs funcs = NPBrowser::BrowserFuncs();
        ASSERT_EQ(NPERR_NO_ERROR, Initialize(&funcs));
    }

    static const EnrollScriptMethod* Find(const char* pszName)
    {
        return FindScriptMethod(kEnrollScriptMethods, NPBrowser::GetStringIdentifier(pszName));
    }

    Answer Call(const char* pszName, const std::vector<NPVariant>& args)
    {
        Answer a;
        const EnrollScriptMethod* pMethod = Find(pszName);
        EXPECT_NE(nullptr, pMethod) << pszName;
        // An ASSERT is not possible in a function that returns a value, so an unknown name is
        // reported above and left here, before the null pointer is used.
        if (pMethod == nullptr) return a;
        NPVariant result;
        VOID_TO_NPVARIANT(result);
        a.ok = RunScriptMethod<enroll::CCryptoAgent>(*pMethod, agent, args.data(),
                                                     static_cast<uint32_t>(args.size()), &result);
        // The result began as void, so a void type here means that the handler wrote none.
        a.type = result.type;
        if (result.type == NPVariantType_Bool) a.flag = result.value.boolValue;
        if (result.type == NPVariantType_String)
            a.text.assign(result.value.stringValue.UTF8Characters,
                          result.value.stringValue.UTF8Length);
        // Only after the text has been copied out, as this frees the string. Without it TearDown
        // would count an outstanding allocation.
        NPBrowser::ReleaseVariantValue(&result);
        return a;
    }

    // The variant only points at the characters, so they must outlive the call; the tests pass
    // literals. Such a variant must not go to ReleaseVariantValue, which would free memory the
    // browser never gave out.
    static NPVariant Text(const char* psz)
    {
        NPVariant v;
        STRINGN_TO_NPVARIANT(psz, static_cast<uint32_t>(std::char_traits<char>::length(psz)), v);
        return v;
    }
    static NPVariant Int(int32_t n)
    {
        NPVariant v;
        INT32_TO_NPVARIANT(n, v);
        return v;
    }
    static NPVariant Real(double d)
    {
        NPVariant v;
        DOUBLE_TO_NPVARIANT(d, v);
        return v;
    }
    static NPVariant Flag(bool b)
    {
        NPVariant v;
        BOOLEAN_TO_NPVARIANT(b, v);
        return v;
    }

    void TearDown() override { EXPECT_EQ(0u, NPBrowser::OutstandingAllocations()); }

    RecordingAgent agent;
};

TEST_F(EnrollScriptMethods, NumbersReachTheAgentTruncatedOrNotAtAll)
{
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Fractions are cut toward zero, so -1.5 passes as -1 and not -2. The range is judged after
    // the cut: 2147483647.9 becomes the largest LONG and passes, while 2147483648 is refused.
    // Texts and booleans are not converted. The lowest value is written as -2147483647 - 1 because
    // 2147483648 does not fit an int.
    const struct Row {
        const char* label;
        NPVariant number;
        bool bReaches;
        LONG lPassed;
    } rows[] = {
        {"int 1024", Int(1024), true, 1024},
        {"1024.9", Real(1024.9), true, 1024},
        {"-1.5", Real(-1.5), true, -1},
        {"2147483647.9", Real(2147483647.9), true, 2147483647},
        {"-2147483648.9", Real(-2147483648.9), true, -2147483647 - 1},
        {"2147483648", Real(2147483648.0), false, 0},
        {"-2147483649", Real(-2147483649.0), false, 0},
        {"1e300", Real(1e300), false, 0},
        {"NaN", Real(std::nan("")), false, 0},
        {"infinity", Real(kInf), false, 0},
        {"-infinity", Real(-kInf), false, 0},
        {"the text 1024", Text("1024"), false, 0},
        {"a boolean", Flag(true), false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // One agent serves all rows, so the count restarts with each.
        agent.calls = 0;
        const Answer a = Call("VELM_SetCSPInfo", {row.number, Text("Some CSP")});
        EXPECT_EQ(row.bReaches, a.ok);
        EXPECT_EQ(row.bReaches ? 1 : 0, agent.calls);
        // A boolean method answers false when it refuses, not null.
        ASSERT_EQ(NPVariantType_Bool, a.type);
        EXPECT_EQ(row.bReaches, a.flag);
        // After a refusal the agent still holds the previous row's values, so they are compared
        // only when the call got through.
        if (row.bReaches) {
            EXPECT_EQ(row.lPassed, agent.lastLong);
            EXPECT_EQ(u"Some CSP", agent.lastText);
        }
    }
}

// The trace tells the refused number as the page gave it, whatever its size.
TEST_F(EnrollScriptMethods, RefusedNumbersAreTracedAsGiven)
{
    TraceCapture trace(0xFFFFFFFF);
    const double values[] = {1e300, -std::numeric_limits<double>::infinity(), std::nan("")};
    for (double d : values)
        EXPECT_FALSE(Call("VELM_SetCSPInfo", {Real(d), Text("Some CSP")}).ok);
    const std::string text = trace.Text();
    // 1e300 has no exact double; with 17 significant digits the nearest one prints as
    // 1.0000000000000001e+300. The other two are the usual printf spellings.
    for (const char* shown : {"1.0000000000000001e+300", "-inf", "nan"})
        EXPECT_NE(std::string::npos, text.find(shown)) << shown << "\n" << text;
    EXPECT_EQ(0, agent.calls);
}

TEST_F(EnrollScriptMethods, RefusalsLeaveTheAgentsLastError)
{
    // A real agent failure first: no key algorithm was set.
    const Answer failed = Call("VELM_GetTempPublickey", {});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(NPVariantType_Null, failed.type);
    const Answer described = Call("VELM_GetLastErrorDesc", {});
    EXPECT_TRUE(described.ok);
    // The text comes first and the code on a line of its own. A code other than zero is needed
    // here, or a refusal that cleared it would go unnoticed.
    EXPECT_EQ("Invalid key algorithm.\n(0xa0072401)", described.text);

    const Answer refused = Call("VELM_SetCSPInfo", {Real(1e300), Text("Some CSP")});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(NPVariantType_Bool, refused.type);
    EXPECT_FALSE(refused.flag);
    // The method takes a string, so the number is refused. As its result is a string too, the
    // refusal gives null where VELM_SetCSPInfo gave false.
    const Answer refusedText = Call("VELM_GetSelectCertInfo", {Int(1)});
    EXPECT_FALSE(refusedText.ok);
    EXPECT_EQ(NPVariantType_Null, refusedText.type);
    EXPECT_EQ(0, agent.calls);
    EXPECT_EQ(described.text, Call("VELM_GetLastErrorDesc", {}).text);
    // GetLastErrorDesc refuses an argument too, and still answers afterwards.
    EXPECT_FALSE(Call("VELM_GetLastErrorDesc", {Int(0)}).ok);
    EXPECT_EQ(described.text, Call("VELM_GetLastErrorDesc", {}).text);
}

// The agent returns VELM_OK but sets the flag to VARIANT_FALSE, and the page must see a failed
// call: the code alone does not decide.
TEST_F(EnrollScriptMethods, BooleanMethodsSucceedOnlyOnATrueFlag)
{
    const Answer a = Call("VELM_SetKeyAlgorithm", {Text("RSA")});
    EXPECT_EQ(1, agent.calls);
    EXPECT_FALSE(a.ok);
    ASSERT_EQ(NPVariantType_Bool, a.type);
    EXPECT_FALSE(a.flag);
}

TEST_F(EnrollScriptMethods, SigningFlagIsABooleanOnly)
{
    for (bool b : {true, false}) {
        SCOPED_TRACE(b);
        const Answer a = Call("VELM_SignMsgPKCS7", {Text("data"), Text("SHA-1"), Flag(b)});
        EXPECT_TRUE(a.ok);
        EXPECT_EQ("signature", a.text);
        // VARIANT_TRUE is -1, so a script's true handed on as 1 would fail here.
        EXPECT_EQ(b ? VARIANT_TRUE : VARIANT_FALSE, agent.lastFlag);
    }
    agent.calls = 0;
    // The number 1 is not taken for true; the method returns a string, so the refusal is null.
    const Answer refused = Call("VELM_SignMsgPKCS7", {Text("data"), Text("SHA-1"), Int(1)});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(NPVariantType_Null, refused.type);
    EXPECT_EQ(0, agent.calls);
}

// One argument more than the method takes, of the kind it would take: refused before the agent,
// whatever the method. The agent keeps no state a refused call could change, so the real
// operations may stand behind the others.
TEST_F(EnrollScriptMethods, OneArgumentTooManyIsRefused)
{
    const std::string before = Call("VELM_GetLastErrorDesc", {}).text;
    for (const EnrollScriptMethod& method : kEnrollScriptMethods) {
        SCOPED_TRACE(method.info.pszName);
        std::vector<NPVariant> args;
        for (uint32_t i = 0; i < method.info.cArgs; ++i) {
            // A new kind of argument needs a case here. Without it the list falls one short, and
            // "extra" would bring it only to the right count instead of one over.
            switch (method.info.aeArgs[i]) {
            case NPArgKind::String: args.push_back(Text("x")); break;
            case NPArgKind::Number: args.push_back(Int(1)); break;
            case NPArgKind::Boolean: args.push_back(Flag(true)); break;
            }
        }
        args.push_back(Text("extra"));
        const Answer a = Call(method.info.pszName, args);
        EXPECT_FALSE(a.ok);
        // The expected answer follows the table: false for a method with a boolean result, null
        // for the others.
        EXPECT_EQ(method.info.eResult == NPResultKind::Boolean ? NPVariantType_Bool
                                                               : NPVariantType_Null,
                  a.type);
        EXPECT_FALSE(a.type == NPVariantType_Bool && a.flag);
    }
    EXPECT_EQ(0, agent.calls);
    // This covers the operations the count leaves out: had one of them run and failed, the
    // description would differ.
    EXPECT_EQ(before, Call("VELM_GetLastErrorDesc", {}).text);
}

TEST_F(EnrollScriptMethods, OnlyThePrefixedNamesAreMethods)
{
    EXPECT_EQ(nullptr, Find("SetCSPList"));
    // The prefix alone is not enough: a name has to be in the table.
    EXPECT_EQ(nullptr, Find("VELM_SetCSPList"));
    for (const EnrollScriptMethod& method : kEnrollScriptMethods) {
        SCOPED_TRACE(method.info.pszName);
        const std::string name = method.info.pszName;
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        ASSERT_EQ(0u, name.rfind("VELM_", 0));
        // Comparing addresses also rules out duplicate names, as a lookup can return only one of
        // two equal entries.
        EXPECT_EQ(&method, Find(name.c_str()));
        // Drops the five characters of the prefix: "VELM_SetCSPInfo" becomes "SetCSPInfo", which
        // must not be found.
        EXPECT_EQ(nullptr, Find(name.substr(5).c_str()));
    }
}

} // namespace
