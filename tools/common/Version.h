// "--version" as every tool answers it: the tool's name and the toolkit's version, on standard
// output, and nothing else done. ZELVANE_VERSION comes from the build (tools/CMakeLists.txt).
#pragma once

#include <cstdio>
#include <cstring>

// True when the command line is "--version" alone and the answer was printed; the program then
// ends with 0.
inline bool AnswerVersion(int argc, char** argv, const char* pszTool)
{
    if (argc != 2 || std::strcmp(argv[1], "--version") != 0) return false;
    std::printf("%s %s\n", pszTool, ZELVANE_VERSION);
    return true;
}
