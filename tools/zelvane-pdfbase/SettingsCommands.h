// The settings, watch and fetch commands of zelvane-pdfbase. Each takes the arguments after its
// name and returns the process exit code, writing its report to out and its errors to err.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace pdfbase_tool {

using Args = std::vector<std::string>;

// settings save FILE [--history PATH]... [--no-state-per-document]
// settings show FILE
int SettingsCommand(const Args& args, std::ostream& out, std::ostream& err);

// watch [--count N] FILE...: a line "modified FILE" for every change seen; with --count it
// ends after N lines.
int WatchCommand(const Args& args, std::ostream& out, std::ostream& err);

// fetch URL: the body (also of an error status) to out; a failure names its WinINet code.
int FetchCommand(const Args& args, std::ostream& out, std::ostream& err);

} // namespace pdfbase_tool
