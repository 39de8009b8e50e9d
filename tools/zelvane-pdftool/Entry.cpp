// zelvane-pdftool: the usage, printed here, or the command, run by the tool's commands program
// beside this one. The tool's own start (the C++ runtime and a score of libraries) costs more
// than printing the usage; this program needs only the C library. The commands program takes
// over this process (exec keeps its id, its streams, its signals and its environment), with
// the same arguments.
#include "tools/common/Version.h"
#include "tools/zelvane-pdftool/Usage.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr char kCommandsProgram[] = "zelvane-pdftool-commands";

} // namespace

int main(int argc, char** argv)
{
    if (AnswerVersion(argc, argv, "zelvane-pdftool")) return 0;
    // The tool's commands are words: with none, or an option in a command's place (--help),
    // the usage is all the tool would print.
    if (argc < 2 || argv[1][0] == '-') return Usage();
    // From the folder of this program, never from a search path the environment could point
    // elsewhere.
    char path[PATH_MAX];
    const ssize_t room = sizeof path - sizeof kCommandsProgram;
    const ssize_t n = readlink("/proc/self/exe", path, static_cast<size_t>(room));
    char* slash = n > 0 && n < room ? static_cast<char*>(memrchr(path, '/', static_cast<size_t>(n)))
                                    : nullptr;
    if (slash == nullptr) {
        std::fprintf(stderr, "zelvane-pdftool: cannot find its own folder\n");
        return 127;
    }
    std::memcpy(slash + 1, kCommandsProgram, sizeof kCommandsProgram);
    execv(path, argv);
    std::fprintf(stderr, "zelvane-pdftool: cannot run %s: %s\n", path, std::strerror(errno));
    return 127;
}
