// The mui command of zelvane-pdfbase: a definition text built into a window.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace pdfbase_tool {

// mui DEFINITION [--layout NAME] [--style NAME] [--placeholder KIND]... [--size WxH]
//     [--png OUT] [--show]
// DEFINITION is a file or "res:3051". One line per event: "enter NAME", "leave NAME",
// "clicked EVENT X Y", "size NAME DX DY".
int MuiCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace pdfbase_tool
