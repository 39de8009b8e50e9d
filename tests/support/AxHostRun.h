// Runs a zelvane-axhost script in a folder that is also the run's ZELVANE_HOME, as a test of a
// control meets it. Placeholders of the script are replaced first; env adds settings to the
// program's environment (shell words).
#pragma once

#include "tests/support/FileContents.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

struct AxHostResult {
    int code = -1; // the exit status, or -1
    std::string out;
};

inline AxHostResult RunAxHost(const std::string& axhost, const std::string& dir, std::string script,
                              const std::vector<std::pair<std::string, std::string>>& replacements,
                              const std::string& env = "", const std::string& lsanSuppressions = "")
{
    for (const auto& [from, to] : replacements)
        for (size_t at; (at = script.find(from)) != std::string::npos;)
            script.replace(at, from.size(), to);
    const std::string path = dir + "/script", out = dir + "/out";
    std::ofstream(path) << script;
    std::string command = "LANG=C ";
    if (!lsanSuppressions.empty())
        command += "LSAN_OPTIONS=suppressions='" + lsanSuppressions + "' ";
    command += "ZELVANE_HOME='" + dir + "' " + env + " '" + axhost + "' '" + path + "' >'" + out +
               "' 2>&1 </dev/null";
    AxHostResult r;
    const int status = std::system(command.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(out);
    return r;
}

// What a long harness run needs shown when it fails: each failed step whole (its request, what
// came back and why it failed) under the title of the section it belongs to, a sanitizer's
// report whole, and the run's closing lines; the rest of the output is left out.
inline std::string FailedSteps(const std::string& out)
{
    std::string shown, title, block;
    bool failed = false, closing = false;
    auto flush = [&] {
        if (failed) shown += title + block;
        block.clear();
        failed = false;
    };
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        const std::string line = out.substr(at, end - at);
        at = end;
        if (line.rfind("Summary:", 0) == 0) {
            // The run's closing lines, whose "FAILED." is no step's: shown below, and whole
            // with a leak report after them.
            flush();
            title.clear();
            closing = true;
            block = line;
        } else if (!closing && line.rfind("== ", 0) == 0) {
            flush();
            title = line;
        } else if (!closing && line.rfind("[", 0) == 0) {
            flush();
            block = line;
        } else {
            block += line;
            failed = failed || (!closing && line.find("FAILED") != std::string::npos) ||
                     line.find("ERROR: AddressSanitizer") != std::string::npos ||
                     line.find("ERROR: LeakSanitizer") != std::string::npos ||
                     line.find("runtime error:") != std::string::npos;
        }
    }
    flush();
    const size_t tail = out.size() > 2000 ? out.rfind('\n', out.size() - 2000) : 0;
    return shown + "...\n" + out.substr(tail == std::string::npos ? 0 : tail);
}
