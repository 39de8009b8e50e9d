#include "tools/zelvane-pdfbase/SettingsCommands.h"

#include "pdf/base/AppPrefs.h"
#include "pdf/base/SettingsUtil.h"
#include "pdf/base/StrUtil.h"
#include "platform/core/StringConv.h"

#include <cstdlib>
#include <memory>

namespace pdfbase_tool {

namespace {

int Usage(std::ostream& err, const char* problem)
{
    err << "zelvane-pdfbase settings: " << problem << "\n";
    return 2;
}

struct GlobalPrefsScope {
    GlobalPrefsScope() { CreateGlobalPrefs(); }
    ~GlobalPrefsScope() { DeleteGlobalPrefs(); }
    GlobalPrefsScope(const GlobalPrefsScope&) = delete;
    GlobalPrefsScope& operator=(const GlobalPrefsScope&) = delete;
};

int Save(const Args& args, std::ostream& out, std::ostream& err)
{
    std::string file;
    GlobalPrefsScope scope;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--history" && i + 1 < args.size()) {
            std::u16string path = Utf8ToUtf16String(args[++i]);
            gGlobalPrefs->FileStates->Append(NewDisplayState(path.c_str()));
        } else if (args[i] == "--no-state-per-document") {
            gGlobalPrefs->RememberStatePerDocument = false;
        } else if (file.empty() && !args[i].empty() && args[i][0] != '-') {
            file = args[i];
        } else {
            return Usage(err, ("unexpected argument " + args[i]).c_str());
        }
    }
    if (file.empty()) return Usage(err, "no FILE");
    std::u16string path = Utf8ToUtf16String(file);
    if (!SavePrefsToFile(path.c_str())) {
        err << "zelvane-pdfbase settings: cannot write " << file << "\n";
        return 1;
    }
    out << file << "\n";
    return 0;
}

int Show(const Args& args, std::ostream& out, std::ostream& err)
{
    if (args.size() != 1) return Usage(err, "show takes one FILE");
    std::u16string path = Utf8ToUtf16String(args[0]);
    std::unique_ptr<GlobalPrefs, void (*)(GlobalPrefs*)> prefs(LoadPrefsFromFile(path.c_str()),
                                                               DeletePrefs);
    if (!prefs) {
        err << "zelvane-pdfbase settings: cannot read " << args[0] << "\n";
        return 1;
    }
    size_t len = 0;
    char* text = SerializeSettings(&gGlobalPrefsInfo, prefs.get(), nullptr, 0, &len);
    // Without the byte-order mark: this is for reading.
    out.write(text + 3, static_cast<std::streamsize>(len - 3));
    std::free(text);
    return 0;
}

} // namespace

int SettingsCommand(const Args& args, std::ostream& out, std::ostream& err)
{
    if (args.empty()) return Usage(err, "save or show?");
    Args rest(args.begin() + 1, args.end());
    if (args[0] == "save") return Save(rest, out, err);
    if (args[0] == "show") return Show(rest, out, err);
    return Usage(err, ("unknown subcommand " + args[0]).c_str());
}

} // namespace pdfbase_tool
