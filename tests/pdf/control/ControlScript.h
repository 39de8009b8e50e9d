// Shell commands, and container-harness scripts run against the control module: @CONTROL@
// stands for the module's path; the harness runs with its own user state under the directory.
#pragma once

#include "tests/support/AxHostRun.h"
#include "tests/support/FileContents.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>

// What a shell command writes to its standard output.
inline std::string Shell(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

struct ControlScriptResult {
    int code = -1;
    std::string out;
};

inline ControlScriptResult RunControlScript(const std::string& dir, std::string text,
                                            const std::string& env = "")
{
    for (size_t at; (at = text.find("@CONTROL@")) != std::string::npos;)
        text.replace(at, 9, ZELVANE_PDF_CONTROL);
    std::ofstream(dir + "/script") << text;
    const std::string command = "LANG=C LSAN_OPTIONS=suppressions=" ZELVANE_LSAN_SUPPRESSIONS
                                " ZELVANE_HOME='" +
                                dir + "/home' " + env + " " ZELVANE_AXHOST_PROGRAM " '" + dir +
                                "/script' >" + dir + "/out 2>&1 </dev/null";
    ControlScriptResult r;
    const int status = std::system(command.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(dir + "/out");
    return r;
}
