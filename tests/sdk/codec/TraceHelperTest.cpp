/*
 * Checks the text and filtering of trace output and the promise that tracing has no side effects.
 * Most tests open a TraceCapture with a set of flags, emit lines through TraceHelper scopes or the
 * step functions, and search the captured text. The flags decide which kinds of event are
 * recorded, so the capture must exist before the first line is emitted. Other tests check that the
 * last error survives a traced scope, that converted secrets stay out of the text, and that
 * nothing is written when nobody captures.
 */
#include "sdk/codec/TraceHelper.h"

#include "platform/core/LastError.h"
#include "platform/trace/EventTrace.h"
#include "sdk/codec/Misc.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceCapture.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

// The helper is destroyed after SetLastError has run, so its closing trace line is written while
// the code is already 5. A destructor that disturbed the last error would show up in the caller.
void SetsLastErrorFive()
{
    TraceHelper th(u"SetsLastErrorFive");
    SetLastError(5);
}

TEST(TraceHelper, LeavesTheLastErrorUnchanged)
{
    // 0xF combines the four flags that FlagsSelectTheEvents tries one at a time.
    TraceCapture capture(0xF);
    SetsLastErrorFive();
    EXPECT_EQ(5u, GetLastError());
    std::string text = capture.Text();
    EXPECT_NE(std::string::npos, text.find("--> SetsLastErrorFive"));
    EXPECT_NE(std::string::npos, text.find("<-- SetsLastErrorFive"));
}

TEST(TraceHelper, StepLinesHaveTheirTwoForms)
{
    TraceCapture capture(0xF);
    TraceStepOkA("JSONUtility.cpp", 42, "ParseRequest", "cJSON_Parse(pszRequestMsg)");
    TraceStepFailA("JSONUtility.cpp", 43, "ParseRequest", "cJSON_Parse(pszRequestMsg)",
                   ZELVANE_HR(0x8009002D), "NULL == pJsonRoot");
    TraceStepOkW(u"SignMsgPKCS7", u"UTF8ToUTF16(Data)");
    TraceStepFailW(u"CryptoAgent.cpp", 7, u"SignMsgPKCS7", u"Check Parameters", u"3 != nArgsCount",
                   E_INVALIDARG);
    std::string text = capture.Text();
    // The narrow and wide forms differ in punctuation and in the order of reason and code, so the
    // expected texts are spelled out, tabs included.
    EXPECT_NE(
        std::string::npos,
        text.find("[JSONUtility.cpp(42)]:(ParseRequest -- cJSON_Parse(pszRequestMsg))\t\t--OK\n"));
    EXPECT_NE(std::string::npos, text.find("[JSONUtility.cpp(43):](ParseRequest -- "
                                           "cJSON_Parse(pszRequestMsg))\t\t--Failed:(0x8009002d) "
                                           "[Reason:NULL == pJsonRoot]\n"));
    EXPECT_NE(std::string::npos, text.find("SignMsgPKCS7 - UTF8ToUTF16(Data)\n"));
    EXPECT_NE(std::string::npos, text.find("[CryptoAgent.cpp(7):] SignMsgPKCS7 - Check Parameters "
                                           "[Reason:3 != nArgsCount] (0x80070057)"));
}

TEST(TraceHelper, FlagsSelectTheEvents)
{
    struct Case {
        ULONG flags;
        // For a wide failure the sign of the code picks the flag: -1 needs 0x2, while 87 needs
        // 0x4, which also covers success lines. The narrow failure has 0x1 to itself, and scopes
        // have 0x8.
        bool narrowFail, wideFailNegative, wideFailPositive, ok, scope;
    } cases[] = {
        {0x1, true, false, false, false, false},  {0x2, false, true, false, false, false},
        {0x4, false, false, true, true, false},   {0x8, false, false, false, false, true},
        {0x0, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        TraceCapture capture(c.flags);
        TraceStepFailA("F", 1, "f", "narrow-fail", -1, "r");
        TraceStepFailW(u"F", 1, u"f", u"wide-neg", u"r", -1);
        TraceStepFailW(u"F", 1, u"f", u"wide-pos", u"r", 87);
        TraceStepOkA("F", 1, "f", "narrow-ok");
        {
            // The inner block ends the scope, so the exit line is written before the text is
            // fetched.
            TraceHelper th(u"scoped");
        }
        std::string text = capture.Text();
        EXPECT_EQ(c.narrowFail, text.find("narrow-fail") != std::string::npos);
        EXPECT_EQ(c.wideFailNegative, text.find("wide-neg") != std::string::npos);
        EXPECT_EQ(c.wideFailPositive, text.find("wide-pos") != std::string::npos);
        EXPECT_EQ(c.ok, text.find("narrow-ok") != std::string::npos);
        EXPECT_EQ(c.scope, text.find("scoped") != std::string::npos);
    }
}

TEST(TraceHelper, KeyMaterialNeverReachesTheTrace)
{
    TraceCapture capture(0xF);
    const char pin[] = "PIN-4711-secret";
    const char key[] = "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef";
    for (const char* secret : {pin, key}) {
        LPWSTR wide = nullptr;
        DWORD cch = 0;
        ASSERT_EQ(VELM_OK, UTF8ToUTF16(secret, &wide, &cch));
        LPSTR back = nullptr;
        DWORD cb = 0;
        ASSERT_EQ(VELM_OK, UTF16ToUTF8(wide, &back, &cb));
        EXPECT_STREQ(secret, back);
        // Only the number of characters is traced. The PIN has 15, without the terminator, which
        // gives the "input length = 15" expected below.
        TraceLengthW(u"Test", u"PIN", cch);
        delete[] wide;
        delete[] back;
    }
    std::string text = capture.Text();
    EXPECT_FALSE(text.empty());
    // Searching for a piece from the middle of each secret also finds one that was traced only in
    // part.
    EXPECT_EQ(std::string::npos, text.find("4711"));
    EXPECT_EQ(std::string::npos, text.find("aabbccdd"));
    EXPECT_NE(std::string::npos, text.find("input length = 15"));
}

TEST(TraceHelper, NothingIsWrittenWithoutAConsumer)
{
    TempDir dir;
    std::string file = dir.Path() + "/none.txt";
    // Naming a file must not be enough to create it: no TraceCapture exists in this test, so the
    // steps below have nobody to write for.
    setenv("ZELVANE_TRACE_FILE", file.c_str(), 1);
    InitializeTracing();
    SetsLastErrorFive();
    TraceStepFailA("F", 1, "f", "s", -1, "r");
    // Removed again so that later tests in the same process do not inherit the setting.
    unsetenv("ZELVANE_TRACE_FILE");
    EXPECT_FALSE(std::ifstream(file).good());
    // The failing step traced after SetsLastErrorFive must not disturb the code either.
    EXPECT_EQ(5u, GetLastError());
}

} // namespace
