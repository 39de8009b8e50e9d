// Runs one test of this test program in another process, as a second user of something shared
// between processes would: the setting tells that test it was started this way, and the lines
// it prints that start with "child:" come back.
#pragma once

#include "tests/support/CommandRun.h"

#include <string>
#include <unistd.h>

inline std::string RunSelfAsChild(const std::string& setting, const std::string& testFilter)
{
    std::string self(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) return "no-exe";
    self.resize(static_cast<size_t>(n));
    return RunCommandLine(setting + "=1 '" + self + "' --gtest_filter=" + testFilter +
                          " 2>/dev/null | grep '^child:'")
        .out;
}
