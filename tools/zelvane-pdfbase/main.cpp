// zelvane-pdfbase: the viewer base's readers, settings and services, run over outside input
// from the command line so that it can be looked at.
#include "tools/common/Version.h"
#include "tools/zelvane-pdfbase/MuiCommand.h"
#include "tools/zelvane-pdfbase/ParserCommands.h"
#include "tools/zelvane-pdfbase/SettingsCommands.h"
#include "tools/zelvane-pdfbase/SystemCommands.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

using CommandFn = int (*)(const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err);

// The largest size_t, so a count of arguments can never exceed it: for commands without an upper
// limit.
constexpr size_t kAnyCount = static_cast<size_t>(-1);

// minArgs and maxArgs count the words after the command's name, both ends included. main checks
// them before run is called, which is why a command with minArgs 1 may read args[0] without a test
// of its own.
struct Command {
    const char* name;
    const char* usage;
    size_t minArgs;
    size_t maxArgs;
    CommandFn run;
    const char* help;
};

// One row per command.
const Command kCommands[] = {
    {"html-tokens", "FILE", 1, 1, pdfbase_tool::HtmlTokensCommand,
     "the pull parser's tokens with their attributes"},
    {"html-tree", "FILE [CODEPAGE]", 1, 2, pdfbase_tool::HtmlTreeCommand,
     "the element tree, attribute values decoded from CODEPAGE (default 65001)"},
    {"css", "FILE", 1, 1, pdfbase_tool::CssCommand, "rules with their selectors and properties"},
    {"txt-tree", "FILE", 1, 1, pdfbase_tool::TxtTreeCommand, "the bracketed text's tree"},
    {"entities", "TEXT", 1, 1, pdfbase_tool::EntitiesCommand,
     "TEXT with its entities resolved to UTF-8 and to wide text"},
    {"settings", "save FILE [--history PATH]... [--no-state-per-document] | show FILE", 1,
     kAnyCount, pdfbase_tool::SettingsCommand,
     "save: the default preferences (history entries for the PATHs) merged with FILE's unknown "
     "keys, written unless the text would not change; show: FILE read over the defaults"},
    {"watch", "[--count N] FILE...", 1, kAnyCount, pdfbase_tool::WatchCommand,
     "prints \"modified FILE\" whenever a FILE changes on disk (N times at most)"},
    {"fetch", "URL", 1, 1, pdfbase_tool::FetchCommand,
     "the body an http or https URL serves, to standard output"},
    {"mui",
     "DEFINITION [--layout NAME] [--style NAME] [--placeholder KIND]... [--size WxH] [--png OUT] "
     "[--show]",
     1, kAnyCount, pdfbase_tool::MuiCommand,
     "the definition (a file or res:3051) in a window: drawn into OUT, or shown until closed; "
     "prints \"enter NAME\", \"leave NAME\", \"clicked EVENT X Y\" and \"size NAME DX DY\""},
    {"printers", "[--exclude-virtual]", 0, 1, pdfbase_tool::PrintersCommand,
     "the local printers' names joined with \"|\" (without those offering no media type)"},
    {"clip-text", "TEXT", 1, 1, pdfbase_tool::ClipTextCommand,
     "puts TEXT on the clipboard and holds it for 30 seconds"},
    {"clip-image", "FILE.png", 1, 1, pdfbase_tool::ClipImageCommand,
     "puts the image on the clipboard and holds it for 30 seconds"},
    {"zone", "FILE [--mark]", 1, 2, pdfbase_tool::ZoneCommand,
     "FILE's zone mark and whether it counts as untrusted; --mark marks it from the Internet"},
    {"policies", "[--restricted] [--plugin]", 0, 2, pdfbase_tool::PoliciesCommand,
     "the policy word and the link and file-type lists from the restrictions file beside this "
     "program, as JSON"},
};

// Walks kCommands in table order, so a new row shows up in the usage without further work.
void PrintUsage(std::ostream& out)
{
    out << "usage: zelvane-pdfbase COMMAND [ARGUMENTS]\n\ncommands:\n";
    for (const Command& c : kCommands) {
        // The help text starts at column 32, counted from 0: "  zone FILE [--mark]" has 20
        // characters and gets 12 spaces. A head of 32 or more gets a single space, so the two
        // never run together.
        std::string head = std::string("  ") + c.name + " " + c.usage;
        out << head << std::string(head.size() < 32 ? 32 - head.size() : 1, ' ') << c.help << "\n";
    }
}

// Hands back the exit code 2, so that a caller can write return Usage(...). Everything goes to
// stderr, which keeps stdout for a command's report.
int Usage(const std::string& problem)
{
    std::cerr << "zelvane-pdfbase: " << problem << "\n\n";
    PrintUsage(std::cerr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (AnswerVersion(argc, argv, "zelvane-pdfbase")) return 0;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage("no command");
    const std::string name = args[0];
    // Help that was asked for goes to stdout with exit code 0, while Usage sends the same text to
    // stderr with 2. The test precedes the table, so a row named help would never run.
    if (name == "--help" || name == "-h" || name == "help") {
        PrintUsage(std::cout);
        return 0;
    }
    for (const Command& c : kCommands) {
        // name is a std::string, so this compares the characters, not the pointers; upper and
        // lower case differ.
        if (name != c.name) continue;
        // rest leaves out the command's name: for "zone a.pdf --mark" it holds two words, within
        // zone's 1 to 2. A third word would end in Usage, with zone's own line first.
        std::vector<std::string> rest(args.begin() + 1, args.end());
        if (rest.size() < c.minArgs || rest.size() > c.maxArgs)
            return Usage(std::string("usage: ") + c.name + " " + c.usage);
        return c.run(rest, std::cout, std::cerr);
    }
    return Usage("unknown command " + name);
}
