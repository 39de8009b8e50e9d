// zelvane-pdfbase: the viewer base's files and services from the command line.
#include "tools/zelvane-pdfbase/SettingsCommands.h"

#include <cstring>
#include <iostream>

namespace {

using namespace pdfbase_tool;

struct Command {
    const char* name;
    const char* usage;
    int (*run)(const Args& args, std::ostream& out, std::ostream& err);
};

// One row per command.
const Command kCommands[] = {
    {"settings",
     "settings save FILE [--history PATH]... [--no-state-per-document]\n"
     "        the default preferences (with history entries for the PATHs) merged with FILE's\n"
     "        unknown keys, written to FILE unless its text would not change\n"
     "  settings show FILE\n"
     "        FILE read over the defaults, printed as it would be saved",
     SettingsCommand},
    {"watch",
     "watch [--count N] FILE...\n"
     "        prints \"modified FILE\" whenever a FILE changes on disk (N times at most)",
     WatchCommand},
    {"fetch", "fetch URL\n        the body an http or https URL serves, to standard output",
     FetchCommand},
};

void PrintUsage(std::ostream& out)
{
    out << "usage: zelvane-pdfbase COMMAND [ARGUMENTS]\n\ncommands:\n";
    for (const Command& c : kCommands)
        out << "  " << c.usage << "\n";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "zelvane-pdfbase: no command\n\n";
        PrintUsage(std::cerr);
        return 2;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0) {
        PrintUsage(std::cout);
        return 0;
    }
    for (const Command& c : kCommands)
        if (std::strcmp(argv[1], c.name) == 0)
            return c.run(Args(argv + 2, argv + argc), std::cout, std::cerr);
    std::cerr << "zelvane-pdfbase: unknown command " << argv[1] << "\n\n";
    PrintUsage(std::cerr);
    return 2;
}
