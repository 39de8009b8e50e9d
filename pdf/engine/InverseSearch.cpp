#include "pdf/engine/InverseSearch.h"

#include "pdf/base/FileUtil.h"
#include "pdf/base/StrHash.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "platform/registry/Registry.h"

#include <cstdlib>

namespace {

// Where a registry value leads to the program.
enum class EditorLocation {
    ExePath,     // the value is the program's full path
    ExeFolder,   // the value is the folder holding the program
    FileInFolder // the value is a file beside the program
};

struct EditorRule {
    const WCHAR* binaryFilename;
    const WCHAR* inverseSearchArgs;
    EditorLocation type;
    HKEY regRoot;
    const WCHAR* regKey;
    const WCHAR* regValue; // null: the key's default value
};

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
        if (firstEditor == nullptr)
            firstEditor = editorCmd;
        else
            free(editorCmd);
        foundExes.Append(exePath);
    }
    if (firstEditor != nullptr) return firstEditor;
    firstEditor = str::Dup(u"notepad %f");
    if (hwndCombo != nullptr && firstEditor != nullptr)
        SendMessageW(hwndCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(firstEditor));
    return firstEditor;
}
