// A stand-in for the desktop's handler (xdg-open) in <dir>/tools: it writes the argument it is
// asked to open to <dir>/tools/opened (atomically, so a reader never sees half of it). Returns the
// tools folder, to be put first on PATH.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

inline std::string MakeOpener(const std::string& dir)
{
    namespace fs = std::filesystem;
    const fs::path tools = fs::path(dir) / "tools";
    fs::create_directories(tools);
    const fs::path opened = tools / "opened";
    const fs::path opener = tools / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".tmp'\n"
                          << "/bin/mv '" << opened.string() << ".tmp' '" << opened.string()
                          << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    return tools.string();
}
