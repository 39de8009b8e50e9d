// Runs a command line through the shell, as a user types it: what it prints on standard output
// and how it exits.
#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>

struct CommandRun {
    int status = -1; // exit status, -1 when it could not run or was killed
    std::string out;
};

inline CommandRun RunCommandLine(const std::string& commandLine)
{
    CommandRun run;
    FILE* p = popen(commandLine.c_str(), "r");
    if (p == nullptr) return run;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        run.out.append(buf, n);
    int status = pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}
