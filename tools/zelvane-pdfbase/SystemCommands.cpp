#include "tools/zelvane-pdfbase/SystemCommands.h"

#include "pdf/base/FileUtil.h"
#include "platform/core/StringConv.h"

namespace pdfbase_tool {

int ZoneCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    std::string file;
    bool mark = false;
    for (const std::string& a : args) {
        if (a == "--mark")
            mark = true;
        else if (file.empty())
            file = a;
        else
            return err << "zelvane-pdfbase: usage: zone FILE [--mark]\n", 2;
    }
    if (file.empty()) return err << "zelvane-pdfbase: usage: zone FILE [--mark]\n", 2;
    std::u16string path = Utf8ToUtf16String(file);
    if (mark && !file::MarkAsFromInternet(path.c_str())) {
        err << "zelvane-pdfbase: cannot mark " << file << "\n";
        return 1;
    }
    out << "zone " << file::GetZoneId(path.c_str()) << "\n";
    out << "untrusted " << (file::IsFromUntrustedZone(path.c_str()) ? "yes" : "no") << "\n";
    return 0;
}

} // namespace pdfbase_tool
