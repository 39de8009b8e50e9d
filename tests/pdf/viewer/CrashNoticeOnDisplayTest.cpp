// The crash notice as a person sees it: zelvane-crashnotice on the display, in the user's
// language (English, or Chinese for a "zh" locale); Return presses OK, which opens the dump's
// folder with the desktop's handler (a stand-in here).
#include "tests/support/StubOpener.h"
#include "tests/support/TempDir.h"
#include "tests/support/XDesktop.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs the real notice program once per locale, each time as a child process with a rebuilt
// environment, and drives it through X tools. Each pass goes from spawn to window, title check,
// screenshot, Return, exit status and finally the file through which the opener reports the folder
// it was given. Both passes share one temporary home and one opener directory, so the report file
// has to be cleared between them.
extern char** environ;

namespace {

namespace fs = std::filesystem;

TEST(CrashNoticeOnDisplay, InTheUsersLanguageAndOkOpensTheFolder)
{
    const std::string missing = XDesktop::Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    TempDir home;
    const std::string tools = MakeOpener(home.Path());
    const std::string supp = (fs::path(home.Path()) / "lsan.supp").string();
    ASSERT_TRUE(XDesktop::WriteToolkitSuppressions(supp));
    const struct {
        const char* locale;
        const char* caption;
    } rows[] = {{"en_US.UTF-8", "PalisorPDF detected a crash"},
                {"zh_CN.UTF-8", "PalisorPDF 检测到崩溃"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.locale);
        const fs::path opened = fs::path(tools) / "opened";
        // Without this, the second locale could pass on the file left by the first.
        fs::remove(opened);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string v = *e;
            bool keep = true;
            // LC_ALL and LC_MESSAGES take precedence over LANG, so an inherited value would defeat
            // the row's locale.
            for (const char* drop : {"LANG=", "LC_ALL=", "LC_MESSAGES=", "PATH=", "LSAN_OPTIONS=",
                                     "ZELVANE_UI_PRESENTER=", "ZELVANE_UI_SCRIPT="})
                keep = keep && v.rfind(drop, 0) != 0;
            if (keep) env.push_back(v);
        }
        const char* path = std::getenv("PATH");
        // The opener's directory comes first so that lookup finds it before the desktop's own
        // handler.
        env.push_back("PATH=" + tools + ":" + (path != nullptr ? path : ""));
        env.push_back(std::string("LANG=") + row.locale);
        env.push_back("LSAN_OPTIONS=suppressions=" + supp);
        std::vector<char*> envp;
        // These pointers refer into the strings of env, so env must stay unchanged and alive until
        // the spawn.
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = ZELVANE_CRASH_NOTICE, report = "/data/app/crash.txt",
                    dump = "/data/app/crash.dmp";
        char* argv[] = {program.data(), report.data(), dump.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(0, posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()));
        const std::optional<XWindowId> box = XDesktop::WaitForNewWindowOf(pid, {});
        ASSERT_TRUE(box.has_value());
        std::string name;
        RunProgram({"xprop", "-id", std::to_string(*box), "_NET_WM_NAME"}, &name);
        // The surrounding quotes make the whole title match, not just a part of it.
        EXPECT_NE(std::string::npos, name.find(std::string("\"") + row.caption + "\"")) << name;
        EXPECT_TRUE(XDesktop::Capture(
            *box,
            (fs::path(home.Path()) / (std::string("notice-") + row.locale + ".png")).string()));
        RunProgram({"xdotool", "windowfocus", "--sync", std::to_string(*box)});
        EXPECT_TRUE(XDesktop::WaitForFocus(*box));
        XDesktop::Key("Return");
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // The opener may finish after the notice has exited, so poll for up to 200 x 50 ms, about
        // 10 seconds.
        for (int i = 0; i < 200 && !fs::exists(opened); ++i)
            usleep(50000);
        std::ifstream in(opened);
        std::stringstream got;
        got << in.rdbuf();
        EXPECT_EQ("/data/app", got.str());
    }
}

} // namespace
