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

    // One host session on the profile, driven request by request, so that a request can carry
    // what an earlier answer gave (as a page's script does). extraEnv: further NAME=value.
    class Session {
    public:
        explicit Session(const std::string& uiScript = "",
                         const std::vector<std::string>& extraEnv = {})
            : m_host(ZELVANE_HOST_PROGRAM, Environment(uiScript, extraEnv))
        {
            EXPECT_TRUE(m_host.Started());
        }
        ~Session()
        {
            m_host.CloseInput();
            EXPECT_EQ(0, m_host.Wait());
        }
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;

        Answer Ask(const std::string& request)
        {
            EXPECT_TRUE(m_host.WriteFrame(request));
            return ParseAnswer(m_host.ReadFrame().value_or("<no response>"));
        }
        std::vector<Answer> Ask(const std::vector<std::string>& requests)
        {
            std::vector<Answer> answers;
            for (const std::string& request : requests)
                answers.push_back(Ask(request));
            return answers;
        }

    private:
        static std::vector<std::string> Environment(const std::string& uiScript,
                                                    const std::vector<std::string>& extraEnv)
        {
            std::vector<std::string> env = {"LC_ALL=C", "ZELVANE_HOME=" + s_home->Path(),
                                            "TZ=Asia/Shanghai", "ZELVANE_UI_SCRIPT=" + uiScript,
                                            "LSAN_OPTIONS=suppressions=" + s_home->Path() +
                                                "/lsan.supp"};
            env.insert(env.end(), extraEnv.begin(), extraEnv.end());
            return env;
        }
        PipeProcess m_host;
    };

    // One host session; each request's answer in order.
    static std::vector<Answer> Converse(const std::vector<std::string>& requests,
                                        const std::string& uiScript = "")
    {
        return Session(uiScript).Ask(requests);
    }

    static inline TempDir* s_home = nullptr;
};
