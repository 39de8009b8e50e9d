// What loaded code prints must not reach the frames: the host, driven over pipes, loads a
// PKCS#11 module that writes to standard output, and its answers stay whole while the module's
// text goes to standard error.
#include "tests/support/FileContents.h"
#include "tests/support/PipeProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TrustedFolder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

TEST(HostOutput, WhatAModulePrintsGoesToStandardErrorNotIntoTheFrames)
{
    // The host loads only modules that root owns in folders nobody else may write.
    TrustedFolder base;
    if (!base.Valid()) GTEST_SKIP() << "needs root and a folder only root can write";
    const std::string modules = base.Path() + "/modules";
    ASSERT_EQ(0, mkdir(modules.c_str(), 0755));
    const std::string module = modules + "/libzelvane-noisy.so";
    std::filesystem::copy_file(NOISY_MODULE_PATH, module);
    ASSERT_EQ(0, chmod(module.c_str(), 0644));

    TempDir dir;
    const std::string errors = dir.Path() + "/stderr.txt";
    PipeProcess host(ZELVANE_HOST_PROGRAM, {"LC_ALL=C", "ZELVANE_PKCS11_DIR=" + modules}, errors);
    ASSERT_TRUE(host.Started());
    // The module is loaded and prints; the answers before and after it come through whole.
    const std::string requests[] = {
        R"({"function":"GetLastErrorDesc","params":[],"randomId":"before"})",
        R"({"function":"GetSealImage","params":["libzelvane-noisy.so"],"randomId":"seal"})",
        R"({"function":"GetLastErrorDesc","params":[],"randomId":"after"})",
    };
    const std::string answers[] = {
        R"~({"function":"GetLastErrorDesc","errorcode":0,"result":"The operation completed successfully.\n(0x00000000)","randomId":"before"})~",
        // The module gave no function list.
        R"({"function":"GetSealImage","errorcode":-2147467261,"result":false,"randomId":"seal"})",
        R"~({"function":"GetLastErrorDesc","errorcode":0,"result":"Invalid pointer\n(0x80004003)","randomId":"after"})~",
    };
    for (size_t i = 0; i < std::size(requests); ++i) {
        SCOPED_TRACE(requests[i]);
        ASSERT_TRUE(host.WriteFrame(requests[i]));
        EXPECT_EQ(answers[i], host.ReadFrame().value_or("<no answer>"));
    }
    host.CloseInput();
    EXPECT_EQ("", host.ReadToEnd());
    EXPECT_EQ(0, host.Wait());

    const std::string printed = ReadFile(errors);
    for (const char* line : {"noisy module: printf at load\n", "noisy module: write at load\n",
                             "noisy module: printf in C_GetFunctionList\n",
                             "noisy module: write in C_GetFunctionList\n"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(std::string::npos, printed.find(line));
    }
}

} // namespace
