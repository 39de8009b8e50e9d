/*
 * Drives the signing host's command table in process, with a fake agent behind the global
 * g_pobjCryptoAgent. Requests go in as JSON through ParseAndRespondRequest, which dispatches to
 * Invoke, or straight into Invoke where the text layer would get in the way. The fake notes which
 * operation was called with which arguments and returns a configured code, flag or text, so a test
 * can compare both what reached the agent and what JSON came back. The fixture installs the agent
 * before each test and clears the pointer afterwards. The last test reads a trace file to see what
 * the commands log.
 */
#include "hosts/nmMessageSigning.h"

#include "hosts/JSONUtility.h"
#include "hosts/ZelvaneHost.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/trace/EventTrace.h"
#include "sdk/codec/TraceHelper.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Makes arguments comparable as plain strings. Each UTF-16 unit from 0x80 up becomes one '?', so
// the length still tells how many units arrived, and a null pointer stays distinct from an empty
// text.
std::string Narrow(LPCWSTR p)
{
    if (p == nullptr) return "<null>";
    std::string s;
    for (; *p != 0; ++p)
        s += *p < 0x80 ? static_cast<char>(*p) : '?';
    return s;
}

// Records each call with its arguments and answers as configured.
class RecordingAgent : public CCryptoAgent {
public:
    // Stays "" until an operation is called, which is how tests prove that the agent was not
    // reached.
    std::string operation;
    std::vector<std::string> args;
    // Returned by every operation whatever the out parameter holds, so a failure can be paired
    // with a result that looks valid.
    ErrorCode code = VELM_OK;
    // Points at a literal; each call allocates a fresh BSTR from it, which then belongs to the
    // caller.
    const char16_t* text = u"result text"; // null: no BSTR
    VARIANT_BOOL flag = VARIANT_TRUE;

    ErrorCode SelectCertificate(BSTR a, BSTR b, BSTR c, BSTR d, VARIANT_BOOL* p) override
    {
        return Flag("SelectCertificate", {a, b, c, d}, p);
    }
    ErrorCode GetSignCertInfo(BSTR a, BSTR* p) override { return Text("GetSignCertInfo", {a}, p); }
    ErrorCode SignMsgPKCS7(BSTR a, BSTR b, VARIANT_BOOL f, BSTR* p) override
    {
        // The boolean is recorded as a word so that it fits among the text arguments. Only
        // VARIANT_TRUE counts as TRUE, so a plain 1 passed by the command would show up as FALSE.
        return Text("SignMsgPKCS7", {a, b, f == VARIANT_TRUE ? u"TRUE" : u"FALSE"}, p);
    }
    ErrorCode VerifyMsgSignaturePKCS7Attached(BSTR a, BSTR b, VARIANT_BOOL* p) override
    {
        return Flag("VerifyMsgSignaturePKCS7Attached", {a, b}, p);
    }
    ErrorCode SignHashMsgPKCS7Detached(BSTR a, BSTR b, BSTR* p) override
    {
        return Text("SignHashMsgPKCS7Detached", {a, b}, p);
    }
    ErrorCode SignFilePKCS7Attached(BSTR a, BSTR b, BSTR c, VARIANT_BOOL* p) override
    {
        return Flag("SignFilePKCS7Attached", {a, b, c}, p);
    }
    ErrorCode VerifyFileSignaturePKCS7Attached(BSTR a, BSTR b, VARIANT_BOOL* p) override
    {
        return Flag("VerifyFileSignaturePKCS7Attached", {a, b}, p);
    }
    ErrorCode ParseFileSignaturePKCS7Attached(BSTR a, BSTR b, VARIANT_BOOL* p) override
    {
        return Flag("ParseFileSignaturePKCS7Attached", {a, b}, p);
    }
    ErrorCode SelectEncryptCert(BSTR a, BSTR b, BSTR c, BSTR d, VARIANT_BOOL* p) override
    {
        return Flag("SelectEncryptCert", {a, b, c, d}, p);
    }
    ErrorCode GetEncryptCertInfo(BSTR a, BSTR* p) override
    {
        return Text("GetEncryptCertInfo", {a}, p);
    }
    ErrorCode EncryptMsgCMSEnvelope(BSTR a, BSTR b, BSTR* p) override
    {
        return Text("EncryptMsgCMSEnvelope", {a, b}, p);
    }
    ErrorCode EncryptMsgCMSEnvelope_ByCert(BSTR a, BSTR b, BSTR c, BSTR d, BSTR* p) override
    {
        return Text("EncryptMsgCMSEnvelope_ByCert", {a, b, c, d}, p);
    }
    ErrorCode DecryptMsgCMSEnvelope(BSTR a, BSTR b, BSTR* p) override
    {
        return Text("DecryptMsgCMSEnvelope", {a, b}, p);
    }
    ErrorCode EncryptFileCMSEnvelope_ByCert(BSTR a, BSTR b, BSTR c, BSTR d, BSTR e,
                                            VARIANT_BOOL* p) override
    {
        return Flag("EncryptFileCMSEnvelope_ByCert", {a, b, c, d, e}, p);
    }
    ErrorCode DecryptFileCMSEnvelope(BSTR a, BSTR b, BSTR c, BSTR d, VARIANT_BOOL* p) override
    {
        return Flag("DecryptFileCMSEnvelope", {a, b, c, d}, p);
    }
    ErrorCode GenSymKey(BSTR a, BSTR* p) override { return Text("GenSymKey", {a}, p); }
    ErrorCode SymEncryptFile(BSTR a, BSTR b, BSTR c, BSTR d, VARIANT_BOOL* p) override
    {
        return Flag("SymEncryptFile", {a, b, c, d}, p);
    }
    ErrorCode SymDecryptFile(BSTR a, BSTR b, BSTR c, BSTR d, VARIANT_BOOL* p) override
    {
        return Flag("SymDecryptFile", {a, b, c, d}, p);
    }
    ErrorCode GetSealImage(BSTR a, BSTR* p) override { return Text("GetSealImage", {a}, p); }
    ErrorCode SelectSealImage(BSTR a, BSTR b, BSTR* p) override
    {
        return Text("SelectSealImage", {a, b}, p);
    }
    // Takes no input, so the recorded list is empty.
    ErrorCode GetLastErrorDesc(BSTR* p) override { return Text("GetLastErrorDesc", {}, p); }

private:
    void Record(const char* name, std::initializer_list<LPCWSTR> values)
    {
        // Replaces what the previous call left, so both fields describe the latest call only.
        operation = name;
        args.clear();
        for (LPCWSTR v : values)
            args.push_back(Narrow(v));
    }
    ErrorCode Text(const char* name, std::initializer_list<LPCWSTR> values, BSTR* p)
    {
        // The out parameter is filled even when the code is a failure, so tests can see that the
        // command ignores it then.
        Record(name, values);
        *p = text != nullptr ? SysAllocString(text) : nullptr;
        return code;
    }
    ErrorCode Flag(const char* name, std::initializer_list<LPCWSTR> values, VARIANT_BOOL* p)
    {
        // The flag is written unchanged, including values that are neither VARIANT_TRUE nor
        // VARIANT_FALSE.
        Record(name, values);
        *p = flag;
        return code;
    }
};

class CommandTable : public testing::Test {
protected:
    // The global borrows the fixture's member, so TearDown must clear it before the fixture is
    // destroyed.
    void SetUp() override { g_pobjCryptoAgent = &agent; }
    void TearDown() override { g_pobjCryptoAgent = nullptr; }

    std::string Respond(const std::string& request)
    {
        // The response text comes back through psz and is owned by the HostText. The return value
        // is copied into a std::string before that owner goes out of scope.
        LPSTR psz = nullptr;
        EXPECT_EQ(0, ParseAndRespondRequest(request.c_str(), &psz, Invoke));
        HostText owner(psz);
        return psz != nullptr ? psz : "<null>";
    }
    std::string Respond(const std::string& function, const std::string& params)
    {
        // The params are pasted in as raw JSON, so callers pass a complete array with its
        // brackets.
        return Respond(R"({"function":")" + function + R"(","params":)" + params + "}");
    }

    RecordingAgent agent;
};

TEST_F(CommandTable, EachCommandCallsItsOperationWithItsArguments)
{
    struct Row {
        const char* function;
        const char* params;
        std::vector<std::string> args;
        // Chooses the expected kind of result, not its value: true expects the JSON literal true
        // from a flag operation, false expects the quoted default text.
        bool flagResult;
    };
    // SignMsgPKCS7 appears twice to cover both values of its boolean, and GetSealImage passes its
    // name inside a param object, which must arrive unwrapped as lib.so.
    const Row rows[] = {
        {"SelectCertificate", R"(["s","i","n","c"])", {"s", "i", "n", "c"}, true},
        {"GetSignCertInfo", R"(["SubjectCN"])", {"SubjectCN"}, false},
        {"SignMsgPKCS7", R"(["d","SHA-1",true])", {"d", "SHA-1", "TRUE"}, false},
        {"SignMsgPKCS7", R"(["d","SHA-1",false])", {"d", "SHA-1", "FALSE"}, false},
        {"VerifyMsgSignaturePKCS7Attached", R"(["sig","RSA"])", {"sig", "RSA"}, true},
        {"SignHashMsgPKCS7Detached", R"(["h","SHA-256"])", {"h", "SHA-256"}, false},
        {"SignFilePKCS7Attached", R"(["in","SHA-1","out"])", {"in", "SHA-1", "out"}, true},
        {"VerifyFileSignaturePKCS7Attached", R"(["f","SM2"])", {"f", "SM2"}, true},
        {"ParseFileSignaturePKCS7Attached", R"(["f","src"])", {"f", "src"}, true},
        {"SelectEncryptCert", R"(["s","i","n","c"])", {"s", "i", "n", "c"}, true},
        {"GetEncryptCertInfo", R"(["CertType"])", {"CertType"}, false},
        {"EncryptMsgCMSEnvelope", R"(["m","3DES"])", {"m", "3DES"}, false},
        {"EncryptMsgCMSEnvelope_ByCert",
         R"(["c","RSA","m","3DES"])",
         {"c", "RSA", "m", "3DES"},
         false},
        {"DecryptMsgCMSEnvelope", R"(["e","l"])", {"e", "l"}, false},
        {"EncryptFileCMSEnvelope_ByCert",
         R"(["c","SM2","in","SM4","out"])",
         {"c", "SM2", "in", "SM4", "out"},
         true},
        {"DecryptFileCMSEnvelope", R"(["l","e","SM2","p"])", {"l", "e", "SM2", "p"}, true},
        {"GenSymKey", R"(["SM4"])", {"SM4"}, false},
        {"SymEncryptFile", R"(["in","SM4","k","out"])", {"in", "SM4", "k", "out"}, true},
        {"SymDecryptFile", R"(["in","SM4","k","out"])", {"in", "SM4", "k", "out"}, true},
        {"GetSealImage", R"([{"param":"lib.so"}])", {"lib.so"}, false},
        {"SelectSealImage", R"(["lib.so","csp"])", {"lib.so", "csp"}, false},
        {"GetLastErrorDesc", R"([])", {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.function) + row.params);
        // Without this, a row that calls nothing could pass on the name left by the row before it,
        // as with the two SignMsgPKCS7 rows.
        agent.operation.clear();
        std::string response = Respond(row.function, row.params);
        EXPECT_EQ(row.function, agent.operation);
        EXPECT_EQ(row.args, agent.args);
        // The agent keeps its defaults here: success, VARIANT_TRUE and "result text".
        EXPECT_EQ(std::string(R"({"function":")") + row.function + R"(","errorcode":0,"result":)" +
                      (row.flagResult ? "true" : R"("result text")") + "}",
                  response);
    }
}

TEST_F(CommandTable, ResultConventions)
{
    struct Row {
        const char* name;
        const char* function;
        const char* params;
        // Negative codes are failures and are answered as signed decimals: E_FAIL, 0x80004005,
        // becomes -2147467259. S_FALSE is 1 and is answered as errorcode 0.
        ErrorCode code;
        // VARIANT_TRUE is -1, so the row that sets 1 expects false.
        VARIANT_BOOL flag;
        // Null and empty differ: success with no BSTR is answered as -2147467261, which is
        // E_POINTER, while an empty BSTR is a valid result "".
        const char16_t* text;
        const char* response;
    };
    const Row rows[] = {
        {"flag false is a success with a false result", "SelectCertificate", R"(["","","",""])",
         VELM_OK, VARIANT_FALSE, nullptr,
         R"({"function":"SelectCertificate","errorcode":0,"result":false})"},
        {"only VARIANT_TRUE is true", "SelectCertificate", R"(["","","",""])", VELM_OK, 1, nullptr,
         R"({"function":"SelectCertificate","errorcode":0,"result":false})"},
        {"a positive code is a success", "SelectCertificate", R"(["","","",""])", S_FALSE,
         VARIANT_TRUE, nullptr, R"({"function":"SelectCertificate","errorcode":0,"result":true})"},
        {"a failure answers its code", "SelectCertificate", R"(["","","",""])", E_FAIL,
         VARIANT_TRUE, nullptr,
         R"({"function":"SelectCertificate","errorcode":-2147467259,"result":false})"},
        {"a failing text operation", "GetSignCertInfo", R"(["x"])",
         static_cast<ErrorCode>(0xA0072001), VARIANT_FALSE, u"",
         R"({"function":"GetSignCertInfo","errorcode":-1610145791,"result":false})"},
        {"success without a text", "GetSignCertInfo", R"(["x"])", VELM_OK, VARIANT_FALSE, nullptr,
         R"({"function":"GetSignCertInfo","errorcode":-2147467261,"result":false})"},
        {"an empty text is a result", "GenSymKey", R"(["SM4"])", VELM_OK, VARIANT_FALSE, u"",
         R"({"function":"GenSymKey","errorcode":0,"result":""})"},
        {"UTF-16 back to UTF-8", "GetSignCertInfo", R"(["x"])", VELM_OK, VARIANT_FALSE,
         u"\u4E2D\u6587",
         "{\"function\":\"GetSignCertInfo\",\"errorcode\":0,\"result\":\""
         "\xE4\xB8\xAD\xE6\x96\x87\"}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // All three are set for every row, since the agent is shared and would otherwise carry
        // over values from the row before.
        agent.code = row.code;
        agent.flag = row.flag;
        agent.text = row.text;
        EXPECT_EQ(row.response, Respond(row.function, row.params));
    }
}

TEST_F(CommandTable, TextParametersArriveAsUTF16)
{
    Respond("GetSignCertInfo", "[\"a\\u00e9\xE4\xB8\xAD\"]");
    ASSERT_EQ(1u, agent.args.size());
    EXPECT_EQ("a??", agent.args[0]);
}

TEST_F(CommandTable, MissingAgentOrParameters)
{
    // With no agent the commands still answer well-formed JSON, but with different codes: -1 for
    // the signing command and E_INVALIDARG for the description.
    g_pobjCryptoAgent = nullptr;
    EXPECT_EQ(R"({"function":"SignMsgPKCS7","errorcode":-1,"result":false})",
              Respond("SignMsgPKCS7", R"(["d","SHA-1",true])"));
    EXPECT_EQ(R"({"function":"GetLastErrorDesc","errorcode":-2147024809,"result":false})",
              Respond("GetLastErrorDesc", "[]"));
    // Put back so that the null parameters are the only thing wrong in the second half.
    g_pobjCryptoAgent = &agent;

    for (const char* function : {"GenSymKey", "GetLastErrorDesc"}) {
        SCOPED_TRACE(function);
        cJSON* pResponse = nullptr;
        // Called directly because the params pointer itself is to be null. The 0 says that a
        // response was built, even though that response reports an error.
        ASSERT_EQ(0, Invoke(function, &pResponse, nullptr));
        JSONPtr owner(pResponse);
        // Works out to -1 for GenSymKey and to -1 - 2147024808 = -2147024809 for GetLastErrorDesc.
        EXPECT_EQ(-1.0 + (std::string(function) == "GetLastErrorDesc" ? -2147024808.0 : 0.0),
                  cJSON_GetObjectItem(pResponse, "errorcode")->valuedouble);
    }
    EXPECT_EQ("", agent.operation);
}

TEST_F(CommandTable, UnknownNamesBuildNothing)
{
    // Near misses of real names: a prefix, a trailing space, one letter short and one letter over.
    // A lookup that compared only a prefix would accept some of them.
    for (const char* name : {"", "Sign", "GetLastErrorDesc ", "GetLastErrorDes", "GenSymKeyX"}) {
        SCOPED_TRACE(name);
        cJSON* pResponse = nullptr;
        // A valid empty array, so the name is the only reason for the refusal.
        JSONPtr params(cJSON_CreateArray());
        EXPECT_EQ(-1, Invoke(name, &pResponse, params.get()));
        EXPECT_EQ(nullptr, pResponse);
    }
    EXPECT_EQ("", agent.operation);
}

TEST_F(CommandTable, ResultsAndKeysAreTracedByLengthOnly)
{
    static constexpr GUID kSdkProvider = {
        0x5C8F2A58, 0x369A, 0x44F0, {0x92, 0x35, 0xC0, 0x5E, 0xCB, 0x1D, 0xD7, 0x3E}};
    TempDir dir;
    const std::string file = dir.Path() + "/trace.txt";
    // Set before tracing is initialised and enabled, and removed only after it is disabled.
    setenv("ZELVANE_TRACE_FILE", file.c_str(), 1);
    InitializeTracing();
    EnableTrace(TRUE, 0xF, TRACE_LEVEL_VERBOSE, &kSdkProvider, ZELVANE_TRACE_SESSION);
    agent.text = u"0123456789ABCDEF0123456789ABCDEF"; // a key
    Respond("GenSymKey", R"(["SM4"])");
    agent.text = u"the decrypted plaintext";
    // The envelope argument is 14 characters long, the number looked for in the trace below.
    Respond("DecryptMsgCMSEnvelope", R"(["ENVELOPE-BYTES","csp"])");
    // Tracing is switched off before the file is read.
    EnableTrace(FALSE, 0, 0, &kSdkProvider, ZELVANE_TRACE_SESSION);
    unsetenv("ZELVANE_TRACE_FILE");

    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string trace = ss.str();
    // Half of the 32-character key is enough to search for, so a partly logged key is caught too.
    EXPECT_EQ(std::string::npos, trace.find("0123456789ABCDEF"));
    EXPECT_EQ(std::string::npos, trace.find("decrypted plaintext"));
    EXPECT_EQ(std::string::npos, trace.find("ENVELOPE-BYTES"));
    // These lines must be present, which shows that the checks above did not pass on an empty
    // trace. The CSP name, unlike keys and messages, is logged in full.
    EXPECT_NE(std::string::npos, trace.find("nmGenSymKey: Result length = 32"));
    EXPECT_NE(std::string::npos, trace.find("nmDecryptMsgCMSEnvelope: Envelope length = 14"));
    EXPECT_NE(std::string::npos, trace.find("nmDecryptMsgCMSEnvelope: SM2CSPNameList = csp"));
}

} // namespace
