// zelvane-axhost run as a user runs it, judged by its exit status and what it prints.
#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace {

struct Result {
    int code = -1;
    std::string out;
};

class AxHost : public testing::Test {
protected:
    std::string File(const std::string& name) const { return m_dir.Path() + "/" + name; }

    // The script with the test control's path in place of @CONTROL@.
    std::string WriteScript(std::string text)
    {
        for (size_t at; (at = text.find("@CONTROL@")) != std::string::npos;)
            text.replace(at, 9, ZELVANE_TEST_CONTROL);
        std::ofstream(File("script")) << text;
        return File("script");
    }

    Result Run(const std::string& script, const std::string& options = "")
    {
        const std::string command = "ZELVANE_HOME='" + File("home") +
                                    "' LSAN_OPTIONS=suppressions=" ZELVANE_LSAN_SUPPRESSIONS
                                    " " ZELVANE_AXHOST_PROGRAM " " +
                                    options + " '" + script + "' >" + File("out") +
                                    " 2>&1 </dev/null";
        Result r;
        const int status = std::system(command.c_str());
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadFile(File("out"));
        return r;
    }

    TempDir m_dir;
};

const char kCreate[] = "! {\"function\":\"@register\",\"path\":\"@CONTROL@\"}\n"
                       "! {\"function\":\"@create\",\"progid\":\"Zelvane.TestControl\","
                       "\"name\":\"ctl\"}\n";

// The whole tour: every call kind, a property bag, safety options and answered events; all
// released and the server ready to unload.
TEST_F(AxHost, TheTestControlScriptPasses)
{
    const Result r = Run(WriteScript(ReadFile(ZELVANE_AXHOST_SCRIPT)));
    EXPECT_EQ(0, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("failures: 0; everything released."));
    EXPECT_NE(std::string::npos, r.out.find("libzelvane-test-control.so: 0x00000000"));
    EXPECT_NE(std::string::npos, r.out.find("\"outs\":[3,\"7\"]"));
}

TEST_F(AxHost, FailuresAndLeftoversFailTheRun)
{
    const struct {
        const char* name;
        std::string script;
        const char* said;
    } cases[] = {
        {"a wrong result",
         std::string(kCreate) + "= 6 {\"object\":\"ctl\",\"function\":\"Add\",\"args\":[2,3]}\n"
                                "! {\"function\":\"@release\",\"object\":\"ctl\"}\n",
         "FAILED: the result is 5, not 6"},
        {"a failure where success was required",
         std::string(kCreate) + "! {\"object\":\"ctl\",\"function\":\"Add\",\"args\":[2]}\n"
                                "! {\"function\":\"@release\",\"object\":\"ctl\"}\n",
         "FAILED: errorcode 0x8002000e, not 0"},
        {"an object left alive", kCreate, "Not released by the script: ctl"},
        {"an unknown object", "{\"object\":\"nobody\",\"function\":\"Add\"}\n",
         "FAILED: no object \"nobody\""},
        {"an unknown class", "! {\"function\":\"@create\",\"progid\":\"No.Such\"}\n",
         "FAILED: errorcode 0x800401f3, not 0"},
        {"a control created without its registration",
         "! {\"function\":\"@create\",\"clsid\":\"{5D1E0C2A-7B3F-4E61-9A8D-2C4B6E8F0A11}\"}\n",
         "FAILED: errorcode 0x80040154, not 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(File("home"));
        const Result r = Run(WriteScript(c.script));
        EXPECT_EQ(1, r.code) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.said)) << r.out;
    }
}

// A control named by its file, as a page's codebase names it, needs no registration.
TEST_F(AxHost, ControlByPathAndModel)
{
    const Result r = Run(WriteScript(
        "= \"multithreaded\" {\"function\":\"@model\",\"model\":\"multithreaded\"}\n"
        "! {\"function\":\"@create\",\"clsid\":\"{5D1E0C2A-7B3F-4E61-9A8D-2C4B6E8F0A11}\","
        "\"path\":\"@CONTROL@\",\"name\":\"c\"}\n"
        "= \"ab\" {\"object\":\"c\",\"function\":\"Concat\",\"args\":[\"a\",\"b\"]}\n"
        "! {\"function\":\"@release\",\"object\":\"c\"}\n"));
    EXPECT_EQ(0, r.code) << r.out;
}

// A peer program's answer becomes a result a later request uses; a control without a drawing
// is told from a request that cannot be made.
TEST_F(AxHost, PeerProgramsAndDrawing)
{
    const Result r = Run(WriteScript(
        std::string(kCreate) +
        "= \"a b\" {\"function\":\"@run\",\"argv\":[\"echo\",\"a b\"],\"randomId\":\"p\"}\n"
        "= \"a bc\" {\"object\":\"ctl\",\"function\":\"Concat\",\"args\":[\"${p}\",\"c\"]}\n"
        "{\"function\":\"@run\",\"argv\":[\"false\"],\"expect\":\"0x80004005\"}\n"
        "{\"function\":\"@run\",\"argv\":[\"/no/such/program\"],\"expect\":\"0x80004005\"}\n"
        "{\"function\":\"@draw\",\"object\":\"ctl\",\"png\":\"" +
        File("ctl.png") +
        "\",\"expect\":\"0x80004002\"}\n"
        "! {\"function\":\"@release\",\"object\":\"ctl\"}\n"));
    EXPECT_EQ(0, r.code) << r.out;
    EXPECT_FALSE(std::filesystem::exists(File("ctl.png")));

    const struct {
        const char* request;
        const char* said;
    } bad[] = {
        {"{\"function\":\"@run\",\"argv\":[]}", "@run needs an \"argv\""},
        {"{\"function\":\"@run\",\"argv\":[\"echo\",1]}", "@run needs an \"argv\""},
        {"{\"function\":\"@draw\",\"object\":\"ctl\",\"png\":\"x.png\",\"width\":0}",
         "@draw needs a \"png\" path"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.request);
        const Result failed = Run(WriteScript(std::string(kCreate) + b.request +
                                              "\n! {\"function\":\"@release\",\"object\":"
                                              "\"ctl\"}\n"));
        EXPECT_EQ(1, failed.code);
        EXPECT_NE(std::string::npos, failed.out.find(b.said)) << failed.out;
    }
}

// The windowed control on a page: in-place activation, resizing, focus, deactivation and a
// second activation, a second control on the page by quick activation, events answered by
// programs and by handlers that call back or let the control go; everything let go at the end.
TEST_F(AxHost, TheWindowedControlLivesOnAPage)
{
    const Result r = Run(WriteScript(ReadFile(ZELVANE_AXHOST_WINDOWED_SCRIPT)));
    EXPECT_EQ(0, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("failures: 0; everything released."));
    EXPECT_NE(std::string::npos, r.out.find("libzelvane-test-control.so: 0x00000000"));
    // The control's window is a child of the page's document at the position rectangle, and
    // its child fills it, before and after the resize.
    for (const char* placed :
         {"{\"class\":\"ZelvaneTestWindowed\",\"text\":\"\",\"rect\":[10,20,192,"
          "192],\"visible\":true,\"children\":[{\"class\":"
          "\"ZelvaneTestWindowedChild\",\"text\":\"pattern\",\"rect\":[0,0,"
          "192,192]",
          "\"rect\":[30,40,300,100],\"visible\":true,\"children\":[{\"class\":"
          "\"ZelvaneTestWindowedChild\",\"text\":\"pattern\",\"rect\":[0,0,"
          "300,100]"})
        EXPECT_NE(std::string::npos, r.out.find(placed)) << placed;
    EXPECT_NE(std::string::npos, r.out.find("{\"class\":\"ZelvaneAxhostDocument\",\"text\":\"\","
                                            "\"rect\":[0,0,800,600]"));

    const struct {
        const char* request;
        const char* said;
    } bad[] = {
        {"{\"function\":\"@activate\",\"object\":\"c\",\"page\":\"p\",\"rect\":[1,2,3]}",
         "@activate needs a \"page\" and a \"rect\""},
        {"{\"function\":\"@activate\",\"object\":\"c\",\"page\":\"p\",\"rect\":[0,0,9,9],"
         "\"size\":[0,5000]}",
         "@activate needs a \"page\" and a \"rect\""},
        {"{\"function\":\"@resize\",\"object\":\"c\",\"rect\":[0,0,9,9]}", "\"c\" is on no page"},
        {"{\"function\":\"@wait\"}", "@wait needs \"ms\" or an \"event\""},
        {"{\"function\":\"@snapshot\",\"page\":\"none\",\"png\":\"x.png\"}",
         "@snapshot needs the \"page\" of an @activate"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.request);
        const Result failed = Run(WriteScript(
            "! {\"function\":\"@register\",\"path\":\"@CONTROL@\"}\n"
            "! {\"function\":\"@create\",\"progid\":\"Zelvane.TestWindowed\",\"name\":\"c\"}\n" +
            std::string(b.request) + "\n! {\"function\":\"@release\",\"object\":\"c\"}\n"));
        EXPECT_EQ(1, failed.code);
        EXPECT_NE(std::string::npos, failed.out.find(b.said)) << failed.out;
    }
}

TEST_F(AxHost, BadArgumentsAndScriptsExitWithTwo)
{
    EXPECT_EQ(2, Run(WriteScript("not json\n")).code);
    EXPECT_EQ(2, Run(File("missing")).code);
    EXPECT_EQ(2, Run(WriteScript(""), "--timeout 0").code);
    EXPECT_EQ(2, Run(WriteScript(""), "--bogus").code);
}

} // namespace
