// zelvane-pdftool print FILE [--printer NAME] [--settings TEXT]: the document to a printer
// without a window, as the control's print method does; the default printer without --printer.
#include "pdf/base/AppPolicy.h"
#include "pdf/viewer/Print.h"
#include "platform/core/StringConv.h"
#include "platform/print/WinSpool.h"
#include "tools/zelvane-pdftool/OpenPdf.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int PrintUsage()
{
    std::fprintf(stderr, "usage: zelvane-pdftool print FILE [--printer NAME] [--settings TEXT]\n"
                         "  TEXT: pages and choices separated by commas, such as\n"
                         "  \"1-3,5,even,2x,duplexshort,paper=A4,bin=Tray 2,fit,compat\"\n");
    return 2;
}

} // namespace

int PrintCommand(int argc, char** argv)
{
    if (argc < 3) return PrintUsage();
    const char* file = argv[2];
    const char* printer = nullptr;
    const char* settings = nullptr;
    for (int i = 3; i < argc; i += 2) {
        if (i + 1 >= argc) return PrintUsage();
        if (std::strcmp(argv[i], "--printer") == 0)
            printer = argv[i + 1];
        else if (std::strcmp(argv[i], "--settings") == 0)
            settings = argv[i + 1];
        else
            return PrintUsage();
    }
    TerminalPasswordUI ui;
    std::unique_ptr<PdfEngineImpl> engine = OpenPdf(file, &ui);
    if (engine == nullptr) return 1;
    gPolicyRestrictions = ReadRestrictions(false);
    const std::u16string name = printer != nullptr ? Utf8ToUtf16String(printer) : u"";
    const std::u16string text = settings != nullptr ? Utf8ToUtf16String(settings) : u"";
    // The messages go to the user's display; headless they are logged. The exit status and
    // this line tell a script.
    if (!PrintFile(nullptr, engine.get(), printer != nullptr ? name.c_str() : nullptr, true,
                   settings != nullptr ? text.c_str() : nullptr)) {
        // The server's reason, when it refused the document, is what the person can act on.
        std::u16string said(GetPrintServerMessageW(nullptr, 0), u'\0');
        if (!said.empty()) GetPrintServerMessageW(said.data(), static_cast<DWORD>(said.size() + 1));
        if (said.empty())
            std::fprintf(stderr, "zelvane-pdftool: %s was not printed\n", file);
        else
            std::fprintf(stderr, "zelvane-pdftool: %s was not printed: the print server said: %s\n",
                         file, Utf16ToUtf8String(said).c_str());
        return 1;
    }
    return 0;
}
