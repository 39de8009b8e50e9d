// The parser commands of zelvane-pdfbase: outside files seen the way the viewer's parsers see
// them, one line per token, node, rule, selector or property. Each returns a process exit code
// (0, or 1 when the input cannot be read or does not parse) and writes its report to out, its
// errors to err.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace pdfbase_tool {

int HtmlTokensCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// args: FILE [CODEPAGE] (default 65001)
int HtmlTreeCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CssCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int TxtTreeCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// args: TEXT; both resolvers' results
int EntitiesCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace pdfbase_tool
