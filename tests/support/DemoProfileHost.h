// A test suite's "zelvane-store demo" profile, made once, and sessions of the host program on
// it over pipes. The including test defines ZELVANE_HOST_PROGRAM and ZELVANE_STORE_TOOL.
#pragma once

#include "tests/support/HostAnswer.h"
#include "tests/support/PipeProcess.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

class DemoProfileHost : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = new TempDir;
        const std::string command =
            "ZELVANE_HOME='" + s_home->Path() + "' '" ZELVANE_STORE_TOOL "' demo >/dev/null";
        ASSERT_EQ(0, std::system(command.c_str()));
        // Fontconfig keeps its caches for the life of a process that drew text; the leak
        // checker of a sanitized host must not count them (as in the in-process dialog tests).
        std::ofstream(s_home->Path() + "/lsan.supp") << "leak:libfontconfig.so\n";
    }
    static void TearDownTestSuite()
    {
        delete s_home;
        s_home = nullptr;
    }

    // One host session; each request's answer in order.
    static std::vector<Answer> Converse(const std::vector<std::string>& requests,
                                        const std::string& uiScript = "")
    {
        std::vector<std::string> env = {"LC_ALL=C", "ZELVANE_HOME=" + s_home->Path(),
                                        "TZ=Asia/Shanghai", "ZELVANE_UI_SCRIPT=" + uiScript,
                                        "LSAN_OPTIONS=suppressions=" + s_home->Path() +
                                            "/lsan.supp"};
        PipeProcess host(ZELVANE_HOST_PROGRAM, env);
        EXPECT_TRUE(host.Started());
        std::vector<Answer> answers;
        for (const std::string& request : requests) {
            EXPECT_TRUE(host.WriteFrame(request));
            answers.push_back(ParseAnswer(host.ReadFrame().value_or("<no response>")));
        }
        host.CloseInput();
        EXPECT_EQ(0, host.Wait());
        return answers;
    }

    static inline TempDir* s_home = nullptr;
};
