// The system-service commands of zelvane-pdfbase: zone marks, the policy word, printers and the
// clipboard. Each takes the arguments after its name and returns the process exit code.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace pdfbase_tool {

// zone FILE [--mark]: marks FILE as downloaded from the Internet when asked, then prints
// "zone N" (-1: no mark) and "untrusted yes|no".
int ZoneCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// policies [--restricted] [--plugin]: the policy word computed from the restrictions file beside
// this program (then the plug-in set-up with --plugin) and both lists, as one JSON object.
int PoliciesCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// printers [--exclude-virtual]: the local printers' names joined with "|"; exit 1 when none.
int PrintersCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// clip-text TEXT, clip-image FILE.png: puts the text or the image on the clipboard and holds it
// for 10 seconds, so that other programs can paste it.
int ClipTextCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int ClipImageCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace pdfbase_tool
