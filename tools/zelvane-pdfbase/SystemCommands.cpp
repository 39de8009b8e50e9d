#include "tools/zelvane-pdfbase/SystemCommands.h"

#include "pdf/base/FileUtil.h"
#include "pdf/base/SysUtil.h"
#include "platform/core/StringConv.h"

#include <cstdlib>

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

int PrintersCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    int flags = 0;
    for (const std::string& a : args) {
        if (a != "--exclude-virtual")
            return err << "zelvane-pdfbase: usage: printers [--exclude-virtual]\n", 2;
        flags = EXCLUDE_VIRTUAL_PRINTER;
    }
    WCHAR* names = GetAllPrinterNames(flags);
    if (names == nullptr) {
        err << "zelvane-pdfbase: no printer\n";
        return 1;
    }
    out << Utf16ToUtf8String(names) << "\n";
    std::free(names);
    return 0;
}

} // namespace pdfbase_tool
