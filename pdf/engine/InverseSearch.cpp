/*
 * Finds installed TeX editors and builds the command lines that open a source file at a line.
 * Detection walks a fixed table of registry rules, turns each value found into a program path, and
 * pairs an existing program with its argument template, with %f and %l left in place. Building a
 * command is a separate step: it splits a template into arguments, fills in the placeholders and
 * quotes the arguments again. The two share no state, only the template syntax.
 */
#include "pdf/engine/InverseSearch.h"

#include "pdf/base/FileUtil.h"
#include "pdf/base/StrHash.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "platform/registry/Registry.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Where a registry value leads to the program.
enum class EditorLocation {
    ExePath,     // the value is the program's full path
    ExeFolder,   // the value is the folder holding the program
    FileInFolder // the value is a file beside the program
};

// One place to look for one editor. An editor may have several rules, since its installers can
// leave its location under different keys.
struct EditorRule {
    // Joined to the folder for the two folder kinds; an ExePath rule does not use it.
    const WCHAR* binaryFilename;
    // Template text placed after the quoted program path, still holding its placeholders.
    const WCHAR* inverseSearchArgs;
    EditorLocation type;
    HKEY regRoot;
    const WCHAR* regKey;
    const WCHAR* regValue; // null: the key's default value
};

// Order matters: without a combo box the first rule leading to an existing program decides the
// result, and when two rules give the same path the earlier one's arguments are used.
const EditorRule kEditorRules[] = {
    {u"WinEdt.exe", u"\"[Open(|%f|);SelPar(%l,8)]\"", EditorLocation::ExePath, HKEY_LOCAL_MACHINE,
     u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\WinEdt.exe", nullptr},
    {u"WinEdt.exe", u"\"[Open(|%f|);SelPar(%l,8)]\"", EditorLocation::ExeFolder, HKEY_CURRENT_USER,
     u"Software\\WinEdt", u"Install Root"},
    {u"notepad++.exe", u"-n%l \"%f\"", EditorLocation::ExePath, HKEY_LOCAL_MACHINE,
     u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\notepad++.exe", nullptr},
    {u"notepad++.exe", u"-n%l \"%f\"", EditorLocation::ExeFolder, HKEY_LOCAL_MACHINE,
     u"Software\\Notepad++", nullptr},
    {u"notepad++.exe", u"-n%l \"%f\"", EditorLocation::ExePath, HKEY_LOCAL_MACHINE,
     u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Notepad++", u"DisplayIcon"},
    {u"TeXnicCenter.exe", u"/ddecmd \"[goto('%f', '%l')]\"", EditorLocation::ExeFolder,
     HKEY_LOCAL_MACHINE, u"Software\\ToolsCenter\\TeXnicCenterNT", u"AppPath"},
    {u"TeXnicCenter.exe", u"/ddecmd \"[goto('%f', '%l')]\"", EditorLocation::ExeFolder,
     HKEY_LOCAL_MACHINE,
     u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TeXnicCenter_is1",
     u"InstallLocation"},
    {u"TeXnicCenter.exe", u"/ddecmd \"[goto('%f', '%l')]\"", EditorLocation::ExeFolder,
     HKEY_LOCAL_MACHINE,
     u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TeXnicCenter Alpha_is1",
     u"InstallLocation"},
    {u"TEXCNTR.exe", u"/ddecmd \"[goto('%f', '%l')]\"", EditorLocation::ExeFolder,
     HKEY_LOCAL_MACHINE, u"Software\\ToolsCenter\\TeXnicCenter", u"AppPath"},
    {u"TEXCNTR.exe", u"/ddecmd \"[goto('%f', '%l')]\"", EditorLocation::ExeFolder,
     HKEY_LOCAL_MACHINE,
     u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TeXnicCenter_is1",
     u"InstallLocation"},
    {u"WinShell.exe", u"-c \"%f\" -l %l", EditorLocation::ExeFolder, HKEY_LOCAL_MACHINE,
     u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\WinShell_is1", u"InstallLocation"},
    {u"gvim.exe", u"\"%f\" +%l", EditorLocation::ExePath, HKEY_LOCAL_MACHINE,
     u"Software\\Vim\\Gvim", u"path"},
    {u"gvim.exe", u"-c \":RemoteOpen +%l %f\"", EditorLocation::ExePath, HKEY_LOCAL_MACHINE,
     u"Software\\Vim\\Gvim", u"path"},
    {u"texmaker.exe", u"\"%f\" -line %l", EditorLocation::FileInFolder, HKEY_LOCAL_MACHINE,
     u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Texmaker", u"UninstallString"},
    {u"TeXworks.exe", u"-p=%l \"%f\"", EditorLocation::ExeFolder, HKEY_LOCAL_MACHINE,
     u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
     u"{41DA4817-4D2A-4D83-AD02-6A2D95DC8DCB}_is1",
     u"InstallLocation"},
};

// The program's path for a rule's registry value; a new string, or null.
WCHAR* ProgramPath(const EditorRule& rule, const WCHAR* value)
{
    switch (rule.type) {
    case EditorLocation::ExeFolder: return path::Join(value, rule.binaryFilename);
    case EditorLocation::FileInFolder: {
        WCHAR* dir = path::GetDir(value);
        WCHAR* exePath = dir != nullptr ? path::Join(dir, rule.binaryFilename) : nullptr;
        free(dir);
        return exePath;
    }
    case EditorLocation::ExePath: break;
    }
    return str::Dup(value);
}

} // namespace

// Each rule passes through the same steps: read the value, derive the path, skip paths already
// seen, check the disk, then format the command. A rule that fails at one step is passed over and
// the search goes on.
WCHAR* AutoDetectInverseSearchCommands(HWND hwndCombo)
{
    WCHAR* firstEditor = nullptr;
    WStrHashList foundExes;
    for (const EditorRule& rule : kEditorRules) {
        WCHAR* value = ReadRegStr(rule.regRoot, rule.regKey, rule.regValue);
        if (value == nullptr) continue;
        WCHAR* exePath = ProgramPath(rule, value);
        free(value);
        if (exePath == nullptr) continue;
        if (foundExes.FindI(exePath) != -1) {
            free(exePath);
            continue;
        }
        if (!file::Exists(exePath)) {
            // Missing programs are remembered too, so a later rule with the same path does not
            // check the disk again. The list takes the path over, which is why it is freed only
            // where it is not appended.
            foundExes.Append(exePath);
            continue;
        }
        WCHAR* editorCmd = str::Format(u"\"%s\" %s", exePath, rule.inverseSearchArgs);
        if (hwndCombo == nullptr) {
            free(exePath);
            return editorCmd;
        }
        if (editorCmd != nullptr)
            SendMessageW(hwndCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(editorCmd));
        // The first command is kept as the return value, and later ones are freed once added. If
        // formatting failed, firstEditor stays null and the next editor can take its place.
        if (firstEditor == nullptr)
            firstEditor = editorCmd;
        else
            free(editorCmd);
        foundExes.Append(exePath);
    }
    if (firstEditor != nullptr) return firstEditor;
    // Reached when no rule produced a command, so the caller still gets a usable template.
    firstEditor = str::Dup(u"notepad %f");
    if (hwndCombo != nullptr && firstEditor != nullptr)
        SendMessageW(hwndCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(firstEditor));
    return firstEditor;
}

namespace {

// The argument with its placeholders replaced.
std::u16string ExpandPlaceholders(const WCHAR* arg, const WCHAR* srcfile, UINT line, UINT col)
{
    std::u16string out;
    for (const WCHAR* c = arg; *c != 0; ++c) {
        // A lone "%" at the very end has nothing to select a placeholder and is copied as it
        // stands.
        if (*c != u'%' || c[1] == 0) {
            out += *c;
            continue;
        }
        ++c;
        switch (*c) {
        case u'f': out += srcfile; break;
        case u'l':
        case u'c':
            for (char d : std::to_string(*c == u'l' ? line : col))
                out += static_cast<char16_t>(d);
            break;
        case u'%': out += u'%'; break;
        default:
            out += u'%';
            out += *c;
            break;
        }
    }
    return out;
}

// Appends the argument so that the launcher reads it back as it stands: bare when it needs no
// quoting, else in double quotes with backslashes doubled before a quote and a quote escaped.
// The program (first) element is read without escapes, so it cannot hold a quote.
bool AppendQuotedArgument(std::u16string& cmd, const std::u16string& arg, bool program)
{
    if (!cmd.empty()) cmd += u' ';
    // An empty argument must be written as "" or it would vanish from the command line.
    // Backslashes need no care here, because they are only special before a quote.
    if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string::npos) {
        cmd += arg;
        return true;
    }
    if (program && arg.find(u'"') != std::u16string::npos) return false;
    cmd += u'"';
    size_t backslashes = 0;
    for (char16_t c : arg) {
        // Backslashes are held back until the next character shows whether they need doubling. For
        // the program they are copied at once, as its element has no escapes.
        if (c == u'\\' && !program) {
            ++backslashes;
            continue;
        }
        // Two backslashes before a quote become five: four for the pair and one to escape the
        // quote.
        if (c == u'"') backslashes = backslashes * 2 + 1;
        cmd.append(backslashes, u'\\');
        backslashes = 0;
        cmd += c;
    }
    cmd.append(backslashes * 2, u'\\');
    cmd += u'"';
    return true;
}

} // namespace

WCHAR* BuildInverseSearchCommand(const WCHAR* pattern, const WCHAR* srcfile, UINT line, UINT col)
{
    if (pattern == nullptr || srcfile == nullptr) return nullptr;
    // Checked before anything is built, so a refused path costs no allocation.
    for (const WCHAR* c = srcfile; *c != 0; ++c)
        if (*c == u'"' || *c < 0x20 || *c == 0x7F) return nullptr;
    std::unique_ptr<WCHAR, void (*)(void*)> path(path::Normalize(srcfile), free);
    if (!path) return nullptr;

    WStrList args;
    SplitCommandLine(pattern, args);
    std::u16string cmd;
    for (size_t i = 0; i < args.Size(); ++i) {
        std::u16string arg = ExpandPlaceholders(args.At(i), path.get(), line, col);
        // Only the first argument is the program; a quote in it cannot be expressed, and then the
        // whole command is given up.
        if (!AppendQuotedArgument(cmd, arg, i == 0)) return nullptr;
    }
    return str::Dup(cmd.c_str());
}
