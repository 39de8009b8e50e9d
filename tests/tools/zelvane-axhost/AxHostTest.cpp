// zelvane-axhost run as a user runs it, judged by its exit status and what it prints.
#include "tests/support/FileContents.h"
#include "tests/support/ScreenChecks.h"
#include "tests/support/TempDir.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <cstdio>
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

    Result Run(const std::string& script, const std::string& options = "",
               const std::string& prefix = "")
    {
        const std::string command = prefix + " ZELVANE_HOME='" + File("home") +
                                    "' LSAN_OPTIONS=suppressions='" + m_lsan +
                                    "' " ZELVANE_AXHOST_PROGRAM " " + options + " '" + script +
                                    "' >" + File("out") + " 2>&1 </dev/null";
        Result r;
        const int status = std::system(command.c_str());
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadFile(File("out"));
        return r;
    }

    TempDir m_dir;
    std::string m_lsan = ZELVANE_LSAN_SUPPRESSIONS;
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
    const Result r = Run(
        WriteScript(
            std::string(kCreate) +
            "= \"a b\" {\"function\":\"@run\",\"argv\":[\"echo\",\"a b\"],\"randomId\":\"p\"}\n"
            "= \"a bc\" {\"object\":\"ctl\",\"function\":\"Concat\",\"args\":[\"${p}\",\"c\"]}\n"
            "{\"function\":\"@run\",\"argv\":[\"false\"],\"expect\":\"0x80004005\"}\n"
            "{\"function\":\"@run\",\"argv\":[\"/no/such/program\"],\"expect\":\"0x80004005\"}\n"
            // A helper the program leaves running does not hold the run up.
            "= \"left\" {\"function\":\"@run\",\"argv\":[\"sh\",\"-c\",\"sleep 20 >/dev/null 2>&1 "
            "& "
            "echo left\"]}\n"
            "{\"function\":\"@draw\",\"object\":\"ctl\",\"png\":\"" +
            File("ctl.png") +
            "\",\"expect\":\"0x80004002\"}\n"
            "! {\"function\":\"@release\",\"object\":\"ctl\"}\n"),
        "--timeout 10");
    EXPECT_EQ(0, r.code) << r.out;

    // A request past its time ends the run; the output shows the answers before it and the
    // request that did not end.
    const Result late =
        Run(WriteScript("= \"a\" {\"function\":\"@run\",\"argv\":[\"echo\",\"a\"]}\n"
                        "{\"function\":\"@run\",\"argv\":[\"sleep\",\"5\"]}\n"),
            "--timeout 1");
    EXPECT_EQ(1, late.code);
    EXPECT_NE(std::string::npos, late.out.find("{\"errorcode\":0,\"result\":\"a\"}")) << late.out;
    EXPECT_NE(std::string::npos,
              late.out.find("\"sleep\",\"5\"]}\n\nzelvane-axhost: a request took longer than "
                            "--timeout"))
        << late.out;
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
        {"{\"function\":\"@wait\"}", "@wait needs \"ms\", an \"event\" or a window's \"text\""},
        {"{\"function\":\"@wait\",\"ms\":5,\"count\":2}", "\"count\" is a number of events"},
        {"{\"function\":\"@wait\",\"page\":\"p\",\"text\":\"x\"}",
         "@wait for a window's \"text\" needs the \"page\" of an @activate, a \"class\""},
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

// Not a test of its own: the display test's harness runs it (through @run) to read the pointer's
// cursor as the X server shows it, into the file ZELVANE_AXHOST_CURSOR_PROBE names: width,
// height, hot spot, and the ARGB pixels at the middle and at the top left corner.
TEST(AxHostDisplayProbe, CursorImage)
{
    const char* out = std::getenv("ZELVANE_AXHOST_CURSOR_PROBE");
    if (out == nullptr) GTEST_SKIP() << "run by AxHostOnDisplay";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XFixesCursorImage* image = XFixesGetCursorImage(display);
    ASSERT_NE(image, nullptr);
    char line[128];
    // Each pixel is 32-bit ARGB in an unsigned long.
    std::snprintf(line, sizeof line, "%d %d %d %d %08lx %08lx", image->width, image->height,
                  image->xhot, image->yhot,
                  image->pixels[(image->height / 2) * image->width + image->width / 2] &
                      0xFFFFFFFFul,
                  image->pixels[0] & 0xFFFFFFFFul);
    std::ofstream(out) << line;
    XFree(image);
    XCloseDisplay(display);
}

// The page on a real X display (ctest runs this suite under on-xvfb.sh): xdotool finds it by its
// title, its picture on the screen is the harness's @snapshot pixel for pixel, a click reaches
// the control at the point of the control's window that was clicked, and over it the pointer is
// the control's own image cursor.
class AxHostOnDisplay : public AxHost {};

TEST_F(AxHostOnDisplay, ThePageShowsTheControlAndAClickArrives)
{
    // The program's plain run has no X server of its own: only the run under on-xvfb.sh asks
    // for this case.
    if (std::getenv("ZELVANE_AXHOST_ON_DISPLAY") == nullptr)
        GTEST_SKIP() << "run by the axhost_on_display test";
    if (std::getenv("DISPLAY") == nullptr || std::system("command -v xdotool >/dev/null && "
                                                         "command -v import >/dev/null && "
                                                         "command -v compare >/dev/null") != 0) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && *ci != '\0') FAIL() << "no display, or no xdotool and ImageMagick";
        GTEST_SKIP() << "no display, or no xdotool and ImageMagick";
    }
    const std::string dir = File("");
    std::ofstream(File("act.sh")) << ScreenEqualsSnapshotScript("zelvane-axhost-page")
                                  << R"(xdotool mousemove --window "$wid" 150 140
sleep 0.5
xdotool click 1
sleep 0.5
ZELVANE_AXHOST_CURSOR_PROBE="$dir/cursor.txt" "$2" --gtest_filter=AxHostDisplayProbe.CursorImage \
    >/dev/null
)";
    // The display toolkit's caches live as long as the program.
    {
        std::ofstream supp(File("lsan.supp"));
        supp << ReadFile(m_lsan) << ToolkitSuppressions();
    }
    m_lsan = File("lsan.supp");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const Result r = Run(
        WriteScript("! {\"function\":\"@register\",\"path\":\"@CONTROL@\"}\n"
                    "! {\"function\":\"@create\",\"progid\":\"Zelvane.TestWindowed\","
                    "\"name\":\"ctl\"}\n"
                    "= [100,80,192,192] {\"function\":\"@activate\",\"object\":\"ctl\","
                    "\"page\":\"zelvane-axhost-page\",\"rect\":[100,80,192,192]}\n"
                    "= [0,0,800,600] {\"function\":\"@snapshot\",\"page\":\"zelvane-axhost-page\","
                    "\"png\":\"" +
                    File("snapshot.png") +
                    "\",\"stable\":true}\n"
                    "! {\"function\":\"@run\",\"argv\":[\"sh\",\"" +
                    File("act.sh") + "\",\"" + dir + "\",\"" + self +
                    "\"]}\n"
                    "! {\"function\":\"@wait\",\"ms\":200}\n"
                    "! {\"function\":\"@sitelog\",\"object\":\"ctl\"}\n"
                    "! {\"object\":\"ctl\",\"property\":\"Messages\"}\n"
                    "! {\"function\":\"@close\",\"object\":\"ctl\"}\n"
                    "= 0 {\"function\":\"@release\",\"object\":\"ctl\"}\n"),
        "", "env -u ZELVANE_UI_PRESENTER");
    EXPECT_EQ(0, r.code) << r.out;
    EXPECT_EQ("differing 0\n", ReadFile(File("compare.txt")));
    // The click at (150, 140) of the page is (50, 60) in the control's window.
    EXPECT_NE(std::string::npos, r.out.find("click 50,60;")) << r.out;
    // The click made the control the page's active object, which is what brings it the keys.
    EXPECT_NE(std::string::npos, r.out.find("\"OnUIActivate\"")) << r.out;
    // The control's cursor: 24 pixels, hot spot in the middle, magenta inside, clear outside.
    EXPECT_EQ("24 24 12 12 ffff00ff 00000000", ReadFile(File("cursor.txt")));
}

} // namespace
