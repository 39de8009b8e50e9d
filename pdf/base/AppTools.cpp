/*
 * Decides where the viewer keeps its settings, ties it to PDF files in the registry, and lays out,
 * paints and runs the About window. A folder set by the host comes first for the settings, then
 * the program's own folder in portable mode, then the user's state root. Registration writes the
 * registry entries that the association check later reads back. The About code shares one table of
 * rows: the layout step stores each row's rectangles there, and painting and the child windows
 * read them, so layout has to run before either. Child windows lie over the painted content at the
 * same places, to give the keys and screen readers something to hold.
 */
#include "pdf/base/AppTools.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "platform/loader/LibLoader.h"
#include "platform/registry/Registry.h"
#include "platform/shell/Shell.h"
#include "platform/uia/UIAutomation.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The string helpers hand back memory that has to go to free(), while unique_ptr would use delete
// by default. Wrapping every such result in HeapPtr lets the early returns below release it.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
template <typename T> using HeapPtr = std::unique_ptr<T, FreeDeleter>;

constexpr const WCHAR* kUninstallKey =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PalisorPDF.Zozizuvi";
constexpr const WCHAR* kClassesPdf = u"Software\\Classes\\.pdf";
constexpr const WCHAR* kClassesApp = u"Software\\Classes\\PalisorPDF.Zozizuvi";
constexpr const WCHAR* kExplorerPdf =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.pdf";
constexpr const WCHAR* kExplorerPdfChoice =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.pdf\\UserChoice";

// Creates the key when it is missing, then stores a string in it. A null name sets the key's
// default value, which is how most of the class entries are written. Returns false when the key
// cannot be opened for writing or the value cannot be set.
bool WriteRegStr(HKEY root, const WCHAR* subkey, const WCHAR* name, const WCHAR* value)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, subkey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    // The registry wants the size in bytes with the terminator counted: "open" is (4 + 1) * 2 = 10
    // bytes.
    auto bytes = static_cast<DWORD>((str::Len(value) + 1) * sizeof(WCHAR));
    LSTATUS rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

// Opens the key without creating it, so a missing key is left missing. A missing value is no error
// either: the result is not reported.
void DeleteRegValue(HKEY root, const WCHAR* subkey, const WCHAR* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subkey, 0, KEY_WRITE, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, name);
    RegCloseKey(key);
}

// Whether dir is path itself or one of the folders above it.
bool IsInFolder(const std::u16string& path, const std::u16string& dir)
{
    // An empty folder name would otherwise be a prefix of every path.
    if (dir.empty()) return false;
    std::u16string d = dir;
    // Trailing slashes go first, but a lone "/" stays. The character after the prefix must then be
    // a slash: "/opt/app/" becomes "/opt/app", which holds "/opt/app/bin/x" but not
    // "/opt/apple/x", where the character at index 8 is 'l'. The root is tested apart because its
    // own slash is already the separator.
    while (d.size() > 1 && d.back() == u'/')
        d.pop_back();
    return path == d || (path.size() > d.size() && path.compare(0, d.size(), d) == 0 &&
                         (d == u"/" || path[d.size()] == u'/'));
}

// The folder a host chose for the viewer's files, or null.
HeapPtr<WCHAR>& ChosenAppDataFolder()
{
    // Built at the first call, so it can be used whatever the order in which other statics are set
    // up. It owns its string.
    static HeapPtr<WCHAR> folder;
    return folder;
}

// The program's own folder, where a copy carried from place to place keeps its settings; null
// when the program may not write there (a copy unpacked into a shared or read-only folder), so
// its settings go to the user's state root like an installed viewer's instead of nowhere.
HeapPtr<WCHAR> PortableFolder()
{
    HeapPtr<WCHAR> exe(GetExePath());
    HeapPtr<WCHAR> dir(exe ? path::GetDir(exe.get()) : nullptr);
    HeapPtr<char> utf8(dir ? str::ToUtf8(dir.get()) : nullptr);
    // Making a file in a folder takes both write and search permission on it. A null here also
    // covers a failure in any step above: no program path, no folder or no conversion.
    if (!utf8 || access(utf8.get(), W_OK | X_OK) != 0) return nullptr;
    return dir;
}

} // namespace

// Tells an installed copy from a carried one: the copy named by the uninstall entry, or one lying
// under a program folder, is installed, and anything else is portable. A program whose own path
// cannot be found counts as portable.
bool DetectPortableMode()
{
    HeapPtr<WCHAR> exe(GetExePath());
    if (!exe) return true;
    // The user's entry is asked before the machine's, and the first one with an install location
    // settles this test; the other is then not read. A location that names a different copy does
    // not yet mean portable, since the program folders are still checked.
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        HeapPtr<WCHAR> location(ReadRegStr(root, kUninstallKey, u"InstallLocation"));
        if (!location) continue;
        HeapPtr<WCHAR> installed;
        // The stored location may be the program itself or its folder. For a folder, the running
        // program's file name is added: "/opt/viewer" and a program called "app" give
        // "/opt/viewer/app" for the comparison.
        if (str::EndsWithI(location.get(), u".exe"))
            installed.reset(str::Dup(location.get()));
        else
            installed.reset(path::Join(location.get(), PathFileNamePart(exe.get())));
        if (path::IsSameFile(installed.get(), exe.get())) return false;
        break;
    }
    // Program folders are where a package manager installs.
    std::vector<std::u16string> programFolders = GetSpecialFolderPaths(CSIDL_PROGRAM_FILES);
    if (programFolders.empty()) return true;
    const std::u16string path(exe.get());
    for (const std::u16string& dir : programFolders)
        if (IsInFolder(path, dir)) return false;
    return true;
}

// The answer is worked out once and kept for the life of the process, so the settings path does
// not move if the registry changes while the viewer runs.
bool IsRunningInPortableMode()
{
    static const bool portable = DetectPortableMode();
    return portable;
}

// Keeps a copy of dir, so the caller's string may go away. Null returns to the normal choice of
// folder. Nothing derived from the folder is cached, so the next GetAppDataPath call follows the
// change; paths handed out earlier do not.
void SetAppDataFolder(const WCHAR* dir)
{
    ChosenAppDataFolder().reset(dir != nullptr ? str::Dup(dir) : nullptr);
}

// Builds the full path of a file in the settings folder and makes that folder if needed. The
// caller frees the result. Null means no name was given, no folder was found or it could not be
// created; the file itself need not exist.
WCHAR* GetAppDataPath(const WCHAR* name)
{
    if (name == nullptr) return nullptr;
    HeapPtr<WCHAR> dir;
    if (ChosenAppDataFolder()) {
        // A copy, because dir frees its string on return and the chosen folder must outlive this
        // call.
        dir.reset(str::Dup(ChosenAppDataFolder().get()));
    } else if (IsRunningInPortableMode() && (dir = PortableFolder())) {
        // The program's folder exists already, so there is nothing to create. When it is not
        // writable, the assignment in the condition yields null and control goes on to the state
        // root below.
        return path::Join(dir.get(), name);
    } else {
        HeapPtr<WCHAR> low(GetLocalAppDataLowPath());
        if (low) dir.reset(path::Join(low.get(), kAppDataFolderName));
    }
    HeapPtr<char> utf8(dir ? str::ToUtf8(dir.get()) : nullptr);
    // The settings and the remembered state are the user's alone.
    if (!utf8 || (mkdir(utf8.get(), 0700) != 0 && errno != EEXIST)) return nullptr;
    return path::Join(dir.get(), name);
}

// Writes the viewer's own class first and points .pdf at it last, so the extension is not switched
// to a class without an open command. Failures of the icon and print entries are ignored, since
// opening works without them.
void RegisterForPdfExtension(HKEY root)
{
    HeapPtr<WCHAR> exe(GetExePath());
    if (!exe) return;
    HeapPtr<WCHAR> previous(ReadRegStr(root, kClassesPdf, nullptr));
    // The handler found before is remembered under our class. When .pdf is already ours nothing is
    // stored, so registering a second time does not overwrite the remembered handler with our own
    // name.
    if (previous && !str::Eq(previous.get(), kAppProgId))
        WriteRegStr(root, kClassesApp, u"previous.pdf", previous.get());
    WriteRegStr(root, kClassesApp, nullptr, TranslateString("PDF Document"));
    HeapPtr<WCHAR> icon(str::Format(u"%s,1", exe.get()));
    WriteRegStr(root, (std::u16string(kClassesApp) + u"\\DefaultIcon").c_str(), nullptr,
                icon.get());
    WriteRegStr(root, (std::u16string(kClassesApp) + u"\\shell").c_str(), nullptr, u"open");
    // The doubled percent signs come out of Format as single ones: for /opt/v/app the command is
    // "/opt/v/app" "%1" %*. The quotes keep a path with spaces as one argument, and
    // IsExeAssociatedWithPdfExtension looks for exactly this quoted form.
    HeapPtr<WCHAR> open(str::Format(u"\"%s\" \"%%1\" %%*", exe.get()));
    bool ok = WriteRegStr(root, (std::u16string(kClassesApp) + u"\\shell\\open\\command").c_str(),
                          nullptr, open.get());
    HeapPtr<WCHAR> print(str::Format(u"\"%s\" -print-to-default \"%%1\"", exe.get()));
    WriteRegStr(root, (std::u16string(kClassesApp) + u"\\shell\\print\\command").c_str(), nullptr,
                print.get());
    // For this verb the shell passes the document as %1 and the printer as %2, so the order is
    // turned round to put the printer right after its option.
    HeapPtr<WCHAR> printTo(str::Format(u"\"%s\" -print-to \"%%2\" \"%%1\"", exe.get()));
    WriteRegStr(root, (std::u16string(kClassesApp) + u"\\shell\\printto\\command").c_str(), nullptr,
                printTo.get());
    if (!ok) return;
    WriteRegStr(root, kClassesPdf, nullptr, kAppProgId);
    WriteRegStr(root, (std::u16string(kClassesPdf) + u"\\OpenWithProgids").c_str(), kAppProgId,
                u"");
    // Explorer keeps its own choice per user, and it wins over the class entries. It is set to
    // ours, and a leftover program name or recorded user choice is removed, as either could still
    // send PDF files elsewhere.
    if (root == HKEY_CURRENT_USER) {
        WriteRegStr(root, kExplorerPdf, u"Progid", kAppProgId);
        DeleteRegValue(root, kExplorerPdf, u"Application");
        DeleteRegKey(root, kExplorerPdfChoice, true);
    }
}

// Registers for the user and tries the same for the machine; without the rights for the latter,
// the user's registration still stands. The preferences are changed in memory here and not saved
// by this function.
void AssociateWithPdfFiles()
{
    if (gPluginMode || !HasPermission(Perm_RegistryAccess)) return;
    RegisterForPdfExtension(HKEY_CURRENT_USER);
    RegisterForPdfExtension(HKEY_LOCAL_MACHINE);
    if (gGlobalPrefs != nullptr) {
        str::ReplacePtr(&gGlobalPrefs->AssociatedExtensions, u".pdf");
        gGlobalPrefs->AssociateSilently = false;
    }
}

// Checks in order of precedence: Explorer's recorded user choice, its older per-user values, then
// the class entries and the open command itself. A missing Explorer value is no objection, but a
// missing class, verb or command means not associated.
bool IsExeAssociatedWithPdfExtension()
{
    HeapPtr<WCHAR> choice(ReadRegStr(HKEY_CURRENT_USER, kExplorerPdfChoice, u"Progid"));
    // A recorded choice settles the question both ways, without a look at the command behind it.
    if (choice) return str::Eq(choice.get(), kAppProgId);
    HeapPtr<WCHAR> app(ReadRegStr(HKEY_CURRENT_USER, kExplorerPdf, u"Application"));
    if (app && !str::EqI(app.get(), u"PalisorPDF.Zozizuvi.exe")) return false;
    HeapPtr<WCHAR> progId(ReadRegStr(HKEY_CURRENT_USER, kExplorerPdf, u"Progid"));
    if (progId && !str::Eq(progId.get(), kAppProgId)) return false;

    // HKEY_CLASSES_ROOT is the merged view of the user's and the machine's classes, so a
    // registration made under either root is found.
    HeapPtr<WCHAR> cls(ReadRegStr(HKEY_CLASSES_ROOT, u".pdf", nullptr));
    HeapPtr<WCHAR> verb(ReadRegStr(HKEY_CLASSES_ROOT, u"PalisorPDF.Zozizuvi\\shell", nullptr));
    HeapPtr<WCHAR> cmd(
        ReadRegStr(HKEY_CLASSES_ROOT, u"PalisorPDF.Zozizuvi\\shell\\open\\command", nullptr));
    if (!cls || !str::Eq(cls.get(), kAppProgId) || !verb || !str::EqI(verb.get(), u"open") || !cmd)
        return false;
    WStrList args;
    SplitCommandLine(cmd.get(), args);
    bool hasArg = false;
    for (size_t i = 0; i < args.Size(); i++)
        hasArg = hasArg || str::Eq(args.At(i), u"%1");
    // Both forms are needed: the split list shows that the file is an argument of its own, the raw
    // text that it is quoted. A command ending in a bare %1 passes the first test and fails here,
    // because a path with spaces would fall apart.
    if (!hasArg || std::u16string_view(cmd.get()).find(u"\"%1\"") == std::u16string_view::npos)
        return false;
    HeapPtr<WCHAR> exe(GetExePath());
    // The command may be correct and still start another copy of the viewer, so its first argument
    // must be the very file that is running.
    return exe && !args.IsEmpty() && path::IsSameFile(args.At(0), exe.get());
}

void OnMenuAdvancedOptions()
{
    if (!HasPermission(Perm_DiskAccess | Perm_SavePreferences)) return;
    HeapPtr<WCHAR> path(GetAppDataPath(kSettingsFileName));
    if (path) LaunchFile(path.get(), nullptr, u"open");
}

// Measures the title block: the name with room for the version at its right. The version's width
// is counted twice because the name is drawn centred, which needs equal space on both sides. With
// a name 150 wide and a version 50 wide the block is 150 + 100 + 12 = 262: the name runs from 56
// to 206 and the version starts at 212. The counts 10 and 8 are the lengths of the two texts and
// change with them.
SIZE MeasureLogo(HDC hdc)
{
    HFONT title = CreateScaledFont(hdc, u"Arial Black", 24);
    HFONT version = CreateScaledFont(hdc, u"Arial Black", 12);
    HGDIOBJ old = SelectObject(hdc, title);
    SIZE titleSize{}, versionSize{};
    GetTextExtentPoint32W(hdc, u"PalisorPDF", 10, &titleSize);
    SelectObject(hdc, version);
    GetTextExtentPoint32W(hdc, u"v3.2.1.0", 8, &versionSize);
    // The earlier font goes back in first, since a font still selected into a device context must
    // not be deleted.
    SelectObject(hdc, old);
    DeleteObject(title);
    DeleteObject(version);
    return SIZE{titleSize.cx + 2 * versionSize.cx + 12, titleSize.cy + 12};
}

// Pages of the project's site, the one the update check asks.
AboutLayoutInfo gAboutLayoutInfo[kAboutRowCount] = {
    {u"website", u"TarvixPDF website", u"https://zelvane.example/pdfviewer/", {}, {}},
    {u"manual", u"TarvixPDF manual", u"https://zelvane.example/pdfviewer/manual.html", {}, {}},
    {u"forums", u"TarvixPDF forums", u"https://zelvane.example/pdfviewer/forum/", {}, {}},
    {u"programming", u"The Programmers", u"https://zelvane.example/pdfviewer/credits.html", {}, {}},
    {u"translations",
     u"The Translators",
     u"https://zelvane.example/pdfviewer/translators.html",
     {},
     {}},
    {u"licenses",
     u"Various Open Source",
     u"https://zelvane.example/pdfviewer/licenses.html",
     {},
     {}},
};

// Measures both columns, centres the whole content in client and stores every row's two rectangles
// in gAboutLayoutInfo. Returns the content's rectangle, which may reach beyond client when that is
// too small; ShowAboutWindow uses its size to fit the window.
RECT LayoutAboutRows(HDC hdc, RECT client)
{
    HFONT leftFont = CreateScaledFont(hdc, u"Arial", 12);
    HFONT rightFont = CreateScaledFont(hdc, u"Arial Black", 12);
    SIZE logo = MeasureLogo(hdc);
    HGDIOBJ old = SelectObject(hdc, leftFont);
    SIZE leftSizes[kAboutRowCount]{}, rightSizes[kAboutRowCount]{};
    int leftWidth = 0, rightWidth = 0, lineHeight = 0;
    for (int i = 0; i < kAboutRowCount; i++) {
        const AboutLayoutInfo& row = gAboutLayoutInfo[i];
        GetTextExtentPoint32W(hdc, row.leftTxt, static_cast<int>(str::Len(row.leftTxt)),
                              &leftSizes[i]);
        leftWidth = std::max(leftWidth, static_cast<int>(leftSizes[i].cx));
    }
    SelectObject(hdc, rightFont);
    for (int i = 0; i < kAboutRowCount; i++) {
        const AboutLayoutInfo& row = gAboutLayoutInfo[i];
        GetTextExtentPoint32W(hdc, row.rightTxt, static_cast<int>(str::Len(row.rightTxt)),
                              &rightSizes[i]);
        rightWidth = std::max(rightWidth, static_cast<int>(rightSizes[i].cx));
        // The line height comes from the heavier right-hand font alone; the left texts are centred
        // against it below.
        lineHeight = std::max(lineHeight, static_cast<int>(rightSizes[i].cy));
    }
    SelectObject(hdc, old);
    DeleteObject(leftFont);
    DeleteObject(rightFont);

    // The 17 and 24 add up to the spaces used below: 12 before the left column, 16 between the
    // columns and 13 after the right one. With columns of 60 and 120 and a logo of 262, the logo
    // is the wider, so the width is 262 + 24 = 286.
    const int width = std::max(static_cast<int>(logo.cx), leftWidth + rightWidth + 17) + 24;
    const int height = logo.cy + kAboutRowCount * (lineHeight + 6) + 8;
    RECT content;
    content.left = client.left + (client.right - client.left - width) / 2;
    content.top = client.top + (client.bottom - client.top - height) / 2;
    content.right = content.left + width;
    content.bottom = content.top + height;
    // Rows start 4 below the logo and step by the line height plus 6: with a logo 40 high and
    // lines of 16, the first is at 44 and the second at 66 from the top of the content.
    int y = content.top + logo.cy + 4;
    for (int i = 0; i < kAboutRowCount; i++, y += lineHeight + 6) {
        AboutLayoutInfo& row = gAboutLayoutInfo[i];
        const int rightX = content.left + leftWidth + 28;
        row.rightPos = RECT{rightX, y, rightX + rightSizes[i].cx, y + rightSizes[i].cy};
        const int leftEnd = content.left + leftWidth + 12;
        const int leftY = y + (lineHeight - leftSizes[i].cy) / 2;
        // Left texts are aligned at their right ends, so they all finish 16 before the links
        // begin.
        row.leftPos = RECT{leftEnd - leftSizes[i].cx, leftY, leftEnd, leftY + leftSizes[i].cy};
    }
    return content;
}

COLORREF MainWindowBackgroundColor()
{
    // The preference's default, an orange with half alpha, stands for this grey.
    constexpr SettingColor kDefaultBackground = 0x8000F2FF;
    // Without preferences the grey is used as well. Any other value loses just its alpha:
    // 0x80112233 becomes 0x112233, which is blue 0x11, green 0x22 and red 0x33.
    if (gGlobalPrefs == nullptr || gGlobalPrefs->MainWindowBackground == kDefaultBackground)
        return RGB(0xB0, 0xB0, 0xB0);
    // Stored as alpha, blue, green, red from the top byte down: the low three bytes are the
    // COLORREF already.
    return gGlobalPrefs->MainWindowBackground & 0xFFFFFF;
}

// The one About window, or null. ShowAboutWindow sets it and the window clears it when destroyed,
// so a later request opens a new one.
HWND gHwndAbout = nullptr;

namespace {

void TextAt(HDC hdc, const RECT& r, const WCHAR* text)
{
    TextOutW(hdc, r.left, r.top, text, static_cast<int>(str::Len(text)));
}

} // namespace

// Draws the name centred in r, letter by letter, each with its shadow one pixel down and to the
// right. Works for the painted content and for the title's label alike, as it depends on r alone.
void DrawLogo(HDC hdc, RECT r)
{
    static const WCHAR kName[] = u"PalisorPDF";
    SelectedFont font(hdc, u"Arial Black", 24);
    SIZE size{};
    GetTextExtentPoint32W(hdc, kName, 10, &size);
    int x = r.left + (r.right - r.left - size.cx) / 2;
    const int y = r.top + (r.bottom - r.top - size.cy) / 2;
    SetBkMode(hdc, TRANSPARENT);
    for (const WCHAR* c = kName; *c != 0; ++c) {
        SetTextColor(hdc, kLogoShadowColor);
        // The shadow goes first so that the letter covers it where they overlap.
        TextOutW(hdc, x + 1, y + 1, c, 1);
        SetTextColor(hdc, kLogoLetterColor);
        TextOutW(hdc, x, y, c, 1);
        SIZE letter{};
        GetTextExtentPoint32W(hdc, c, 1, &letter);
        x += letter.cx;
    }
}

namespace {

// MeasureLogo and GetAboutText spell out the same text, and the drawing calls pass its length as
// 8; a change here has to reach all of them.
constexpr const WCHAR* kAboutVersion = u"v3.2.1.0";

// The title block of the About content and, at its right end, the version's rectangle.
void AboutTitleRects(HDC hdc, RECT content, RECT* title, RECT* version)
{
    const SIZE logo = MeasureLogo(hdc);
    *title = RECT{content.left + (content.right - content.left - logo.cx) / 2, content.top, 0,
                  content.top + logo.cy};
    title->right = title->left + logo.cx;
    // The title block is 12 higher than the name, which DrawLogo centres, leaving 6 below it.
    // Ending the version 6 above the block's bottom therefore lines up the lower edges of the two
    // texts.
    SelectedFont font(hdc, u"Arial Black", 12);
    SIZE size{};
    GetTextExtentPoint32W(hdc, kAboutVersion, 8, &size);
    *version =
        RECT{title->right - size.cx, title->bottom - size.cy - 6, title->right, title->bottom - 6};
}

void DrawAboutVersion(HDC hdc, RECT version)
{
    SelectedFont font(hdc, u"Arial Black", 12);
    SetTextColor(hdc, kLogoLetterColor);
    SetBkMode(hdc, TRANSPARENT);
    TextOutW(hdc, version.left, version.top, kAboutVersion, 8);
}

} // namespace

// Reads the rows' stored rectangles, so LayoutAboutRows must have run for this content first.
void DrawAboutContent(HDC hdc, RECT content)
{
    RECT title, version;
    AboutTitleRects(hdc, content, &title, &version);
    DrawLogo(hdc, title);
    SetBkMode(hdc, TRANSPARENT);
    // The version beside the name, at the title block's right end.
    DrawAboutVersion(hdc, version);
    // Drawing the version left the logo's colour in the device context; the rows are black.
    SetTextColor(hdc, RGB(0, 0, 0));
    {
        SelectedFont font(hdc, u"Arial", 12);
        for (const AboutLayoutInfo& row : gAboutLayoutInfo)
            TextAt(hdc, row.leftPos, row.leftTxt);
    }
    SelectedFont font(hdc, u"Arial Black", 12);
    for (const AboutLayoutInfo& row : gAboutLayoutInfo)
        TextAt(hdc, row.rightPos, row.rightTxt);
}

void FillAboutBackground(HWND hwnd, HDC hdc)
{
    RECT client{};
    GetClientRect(hwnd, &client);
    HBRUSH background = CreateSolidBrush(MainWindowBackgroundColor());
    FillRect(hdc, &client, background);
    DeleteObject(background);
}

// The same information as plain text for the clipboard. The title is 10 + 1 + 8 = 19 characters,
// so 19 dashes underline it, and lines end in CR LF as clipboard text does.
std::u16string GetAboutText()
{
    std::u16string text = u"PalisorPDF v3.2.1.0";
    const size_t titleLen = text.size();
    text += u"\r\n";
    text.append(titleLen, u'-');
    text += u"\r\n";
    size_t leftWidth = 0;
    for (const AboutLayoutInfo& row : gAboutLayoutInfo)
        leftWidth = std::max(leftWidth, str::Len(row.leftTxt));
    for (const AboutLayoutInfo& row : gAboutLayoutInfo) {
        // Pads each left text to the longest so that the colons line up: beside "translations"
        // with 12 letters, "website" with 7 gets 5 spaces in front.
        text.append(leftWidth - str::Len(row.leftTxt), u' ');
        text += row.leftTxt;
        text += u": ";
        text += row.url != nullptr ? row.url : row.rightTxt;
        text += u"\r\n";
    }
    return text;
}

bool CopyAboutText()
{
    return CopyTextToClipboard(GetAboutText().c_str());
}

namespace {

// The About window's parts as windows of their own, for screen readers and the keys: the name,
// the version and the rows' left texts are labels (owner-drawn statics, drawn as the window
// draws them), the rows' right texts links that open their row's address.
constexpr int kAboutTitleId = 100;
constexpr int kAboutVersionId = 101;
// Label numbers run up to the first link number, so the table can hold at most ten rows before the
// two ranges meet.
constexpr int kAboutLabelId = 110; // and on, a row's left text
constexpr int kAboutLinkId = 120;  // and on, a row's link
constexpr const WCHAR* kAboutLinkClass = u"TARVIX_PDF_ABOUT_LINK";
constexpr COLORREF kAboutLinkColor = RGB(0x00, 0x20, 0xA0);
constexpr int kAboutLinkPad = 2; // round the text: room for the focus ring
// Posted to a link by its element's Invoke: clients' calls return before anything opens.
constexpr UINT kAboutOpenLink = WM_APP;

// The row is recovered from the window's control number, and the range test keeps any other number
// from indexing outside the table. A row without an address does nothing.
void OpenAboutLink(HWND link)
{
    const int row = GetDlgCtrlID(link) - kAboutLinkId;
    if (row < 0 || row >= kAboutRowCount || gAboutLayoutInfo[row].url == nullptr) return;
    if (HasPermission(Perm_DiskAccess)) LaunchFile(gAboutLayoutInfo[row].url, nullptr, u"open");
}

// Takes the pointer by reference because LoadApi is what fills it in: passed by value, it would be
// read before loading and stay null on first use. The result is still null when the function is
// not available, and both callers test for that.
template <typename Fn> Fn UiaFunction(FARPROC& proc)
{
    uia::LoadApi();
    return reinterpret_cast<Fn>(proc);
}

// A link's element: a hyperlink named by its text, invoked as a click on it acts.
class AboutLinkProvider final : public IRawElementProviderSimple, public IInvokeProvider {
public:
    explicit AboutLinkProvider(HWND hwnd) : hwnd(hwnd) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        // Both interfaces derive from IUnknown, so the cast needs a chosen route. The same route
        // is used each time, because COM clients compare IUnknown pointers to tell whether two
        // elements are one object.
        if (riid == IID_IUnknown || riid == IID_IRawElementProviderSimple)
            *ppv = static_cast<IRawElementProviderSimple*>(this);
        else if (riid == IID_IInvokeProvider)
            *ppv = static_cast<IInvokeProvider*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refCount; }
    ULONG Release() override
    {
        const ULONG left = --refCount;
        if (left == 0) delete this;
        return left;
    }

    HRESULT get_ProviderOptions(ProviderOptions* pRetVal) override
    {
        if (pRetVal == nullptr) return E_POINTER;
        *pRetVal = ProviderOptions_ServerSideProvider;
        return S_OK;
    }
    HRESULT GetPatternProvider(PATTERNID patternId, IUnknown** pRetVal) override
    {
        if (pRetVal == nullptr) return E_POINTER;
        *pRetVal = nullptr;
        // The caller owns the reference added here and asks the returned object for
        // IInvokeProvider itself. For other patterns the answer is null with success, which means
        // not supported.
        if (patternId == UIA_InvokePatternId) {
            AddRef();
            *pRetVal = static_cast<IRawElementProviderSimple*>(this);
        }
        return S_OK;
    }
    HRESULT GetPropertyValue(PROPERTYID propertyId, VARIANT* pRetVal) override
    {
        if (pRetVal == nullptr) return E_POINTER;
        // An empty value with success tells the client that this element has no answer of its own
        // for the property.
        pRetVal->vt = VT_EMPTY;
        auto flag = [pRetVal](bool value) {
            pRetVal->vt = VT_BOOL;
            pRetVal->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
        };
        switch (propertyId) {
        case UIA_ControlTypePropertyId:
            pRetVal->vt = VT_I4;
            pRetVal->lVal = UIA_HyperlinkControlTypeId;
            break;
        case UIA_HasKeyboardFocusPropertyId: flag(GetFocus() == hwnd); break;
        case UIA_IsKeyboardFocusablePropertyId:
        case UIA_IsEnabledPropertyId:
        case UIA_IsControlElementPropertyId:
        case UIA_IsContentElementPropertyId: flag(true); break;
        default: break; // the name is the window's text, which the host gives
        }
        return S_OK;
    }
    HRESULT get_HostRawElementProvider(IRawElementProviderSimple** pRetVal) override
    {
        if (pRetVal == nullptr) return E_POINTER;
        *pRetVal = nullptr;
        // The host element supplies what is common to every window, such as its place on the
        // screen. If the function is missing, the null set above is returned with success.
        auto host = UiaFunction<decltype(&UiaHostProviderFromHwnd)>(uia::pUiaHostProviderFromHwnd);
        return host != nullptr ? host(hwnd, pRetVal) : S_OK;
    }

    HRESULT Invoke() override
    {
        // A client can hold the element longer than the link's window lives, so the window is
        // checked before posting.
        return IsWindow(hwnd) && PostMessageW(hwnd, kAboutOpenLink, 0, 0) ? S_OK : E_FAIL;
    }

private:
    // Private, so the element can be neither deleted from outside nor put on the stack; Release
    // ends it.
    ~AboutLinkProvider() = default;
    // Starts at one for whoever creates the element, who must release it. Atomic because clients'
    // calls may arrive on different threads.
    std::atomic<ULONG> refCount{1};
    const HWND hwnd;
};

void PaintAboutLink(HWND hwnd)
{
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    RECT rc{};
    GetClientRect(hwnd, &rc);
    FillAboutBackground(hwnd, hdc);
    // Room for 63 characters and the terminator; a longer text would be cut.
    WCHAR text[64] = {};
    const int len = GetWindowTextW(hwnd, text, 64);
    {
        SelectedFont font(hdc, u"Arial Black", 12);
        SetBkMode(hdc, TRANSPARENT);
        SetTextColor(hdc, kAboutLinkColor);
        TextOutW(hdc, kAboutLinkPad, kAboutLinkPad, text, len);
    }
    // One pixel high, just inside the padding: in a window 20 high it covers the row from 17 to
    // 18.
    RECT underline{kAboutLinkPad, rc.bottom - kAboutLinkPad - 1, rc.right - kAboutLinkPad,
                   rc.bottom - kAboutLinkPad};
    HBRUSH brush = CreateSolidBrush(kAboutLinkColor);
    FillRect(hdc, &underline, brush);
    // The keys are here: a ring round the link.
    if (GetFocus() == hwnd) FrameRect(hdc, &rc, brush);
    DeleteObject(brush);
    EndPaint(hwnd, &ps);
}

LRESULT AboutLinkWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_PAINT: PaintAboutLink(hwnd); return 0;
    // Claims the background as erased, since painting fills the whole client area; erasing here
    // too would flicker.
    case WM_ERASEBKGND: return 1;
    case WM_SETFOCUS:
    // Gaining and losing the focus both repaint, to draw or remove the ring.
    case WM_KILLFOCUS: InvalidateRect(hwnd, nullptr, FALSE); return 0;
    // The mouse opens nothing here (the window has no clickable links); the keys and a screen
    // reader's action do.
    case kAboutOpenLink: OpenAboutLink(hwnd); return 0;
    case WM_KEYDOWN: {
        const int row = GetDlgCtrlID(hwnd) - kAboutLinkId;
        if (wp == VK_TAB || wp == VK_DOWN || wp == VK_UP) {
            const bool back = wp == VK_UP || (wp == VK_TAB && GetKeyState(VK_SHIFT) < 0);
            // Going back adds the count less one instead of subtracting one, so the sum does not
            // turn negative: with six rows, back from 0 is (0 + 5) % 6 = 5 and forward from 5 is 6
            // % 6 = 0.
            const int next = (row + (back ? kAboutRowCount - 1 : 1)) % kAboutRowCount;
            if (HWND to = GetDlgItem(GetParent(hwnd), kAboutLinkId + next)) SetFocus(to);
        } else if (wp == VK_RETURN || wp == VK_SPACE) {
            OpenAboutLink(hwnd);
        }
        return 0;
    }
    case WM_CHAR:
        // Escape and the window's other keys are the window's.
        if (wp == VK_ESCAPE) PostMessageW(GetParent(hwnd), WM_CHAR, wp, lp);
        return 0;
    case WM_GETOBJECT:
        // The same message also serves older accessibility requests with other object numbers;
        // those go to the default handler. The cast compares the low 32 bits, as the number is
        // negative and may arrive without its sign extended.
        if (static_cast<LONG>(lp) == UiaRootObjectId) {
            auto give = UiaFunction<decltype(&UiaReturnRawElementProvider)>(
                uia::pUiaReturnRawElementProvider);
            if (give == nullptr) return 0;
            auto* element = new AboutLinkProvider(hwnd);
            const LRESULT r = give(hwnd, wp, lp, element);
            // Drops the creator's reference. The automation library holds its own for as long as
            // it needs the element.
            element->Release();
            return r;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

// The labels and links over the content the window paints, at the places it paints them.
void AddAboutParts(HWND hwnd, HDC hdc, RECT content)
{
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // The class is registered at the first call and the result kept, since registering the same
    // name again would fail.
    static const bool registered = [instance] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = AboutLinkWndProc;
        wc.hInstance = instance;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.lpszClassName = kAboutLinkClass;
        return RegisterClassExW(&wc) != 0;
    }();
    // For a child window the menu argument carries the control number, by which GetDlgItem and the
    // drawing code find it. Owner-draw sends the painting to the parent as WM_DRAWITEM.
    auto label = [hwnd, instance](const WCHAR* text, RECT r, int id) {
        CreateWindowExW(0, u"Static", text, WS_CHILD | WS_VISIBLE | SS_OWNERDRAW | SS_NOPREFIX,
                        r.left, r.top, r.right - r.left, r.bottom - r.top, hwnd,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    };
    RECT title, version;
    AboutTitleRects(hdc, content, &title, &version);
    label(u"PalisorPDF", title, kAboutTitleId);
    label(kAboutVersion, version, kAboutVersionId);
    for (int i = 0; i < kAboutRowCount; i++) {
        const AboutLayoutInfo& row = gAboutLayoutInfo[i];
        label(row.leftTxt, row.leftPos, kAboutLabelId + i);
        // Without the link class the labels are still made, and the right-hand texts remain
        // readable as the parent paints them.
        if (!registered) continue;
        // The link is larger by the padding on each side and draws its text inset by the same
        // amount, so the text falls exactly on the parent's: for a text at 100 the window starts
        // at 98 and draws at 2.
        const RECT& r = row.rightPos;
        CreateWindowExW(0, kAboutLinkClass, row.rightTxt, WS_CHILD | WS_VISIBLE | WS_TABSTOP,
                        r.left - kAboutLinkPad, r.top - kAboutLinkPad,
                        r.right - r.left + 2 * kAboutLinkPad, r.bottom - r.top + 2 * kAboutLinkPad,
                        hwnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kAboutLinkId + i)),
                        instance, nullptr);
    }
}

// A label drawn as the window draws its text there.
void DrawAboutLabel(const DRAWITEMSTRUCT* dis)
{
    if (dis == nullptr || dis->CtlType != ODT_STATIC) return;
    HDC hdc = dis->hDC;
    RECT r = dis->rcItem;
    HBRUSH background = CreateSolidBrush(MainWindowBackgroundColor());
    // The label covers what the window painted beneath it, so it starts from the same background.
    FillRect(hdc, &r, background);
    DeleteObject(background);
    const int id = static_cast<int>(dis->CtlID);
    if (id == kAboutTitleId) {
        // The version's label lies inside the name's: either may be drawn over the other.
        RECT title, version;
        AboutTitleRects(hdc, RECT{}, &title, &version);
        DrawLogo(hdc, r);
        // Laid out around an empty rectangle, the two parts have the right distance but the wrong
        // origin, which this shift corrects. With a block of 262 and a version of 50, the title
        // starts at -131 and the version at 81; moved by 131 for a label at 0, the version starts
        // at 212.
        OffsetRect(&version, r.left - title.left, r.top - title.top);
        DrawAboutVersion(hdc, version);
    } else if (id == kAboutVersionId) {
        DrawAboutVersion(hdc, r);
    } else if (id >= kAboutLabelId && id < kAboutLabelId + kAboutRowCount) {
        SelectedFont font(hdc, u"Arial", 12);
        SetBkMode(hdc, TRANSPARENT);
        SetTextColor(hdc, RGB(0, 0, 0));
        TextAt(hdc, r, gAboutLayoutInfo[id - kAboutLabelId].leftTxt);
    }
}

LRESULT AboutWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_DRAWITEM: DrawAboutLabel(reinterpret_cast<const DRAWITEMSTRUCT*>(lp)); return TRUE;
    case WM_SETFOCUS:
        // The keys go to the first link, where a reader hears the window's focus.
        if (HWND link = GetDlgItem(hwnd, kAboutLinkId)) SetFocus(link);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        RECT client;
        GetClientRect(hwnd, &client);
        // Laid out again on each paint from the current size. While the size stays as
        // ShowAboutWindow left it, this gives the places where the labels and links stand.
        const RECT content = LayoutAboutRows(hdc, client);
        FillAboutBackground(hwnd, hdc);
        // Not the bare background alone: a person opening About expects to read it.
        DrawAboutContent(hdc, content);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_CHAR:
        if (wp == VK_ESCAPE) DestroyWindow(hwnd);
        return 0;
    case WM_COMMAND:
        if (LOWORD(wp) == kCopyCommand) CopyAboutText();
        return 0;
    case WM_DESTROY:
        // Forgets the window as it goes, so ShowAboutWindow does not try to activate a dead
        // handle.
        if (gHwndAbout == hwnd) gHwndAbout = nullptr;
        return 0;
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

} // namespace

// Shows the one About window, or activates it if open. A new one is created hidden, measured,
// resized to its content, given its child windows and only then shown, so the unfitted size is not
// seen.
void ShowAboutWindow()
{
    if (gHwndAbout != nullptr) {
        SetActiveWindow(gHwndAbout);
        return;
    }
    HINSTANCE instance = GetModuleHandleW(nullptr);
    static const bool registered = [instance] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        // The content is centred, so any change of size moves all of it and needs a full repaint.
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = AboutWndProc;
        wc.hInstance = instance;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        // A shared icon belongs to the system and is not destroyed here.
        wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0,
                                                 LR_DEFAULTSIZE | LR_SHARED));
        wc.lpszClassName = kAboutClassName;
        return RegisterClassExW(&wc) != 0;
    }();
    if (!registered) return;
    HWND hwnd = CreateWindowExW(0, kAboutClassName, TranslateString("About PalisorPDF"),
                                WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
    if (hwnd == nullptr) return;
    gHwndAbout = hwnd;
    SetWindowLongW(hwnd, GWL_EXSTYLE,
                   GetWindowLongW(hwnd, GWL_EXSTYLE) &
                       ~static_cast<LONG>(WS_EX_LAYOUTRTL | WS_EX_NOINHERITLAYOUT));
    // Measured once; the layer draws left to right, so there is no layout direction to reset.
    RECT client, window;
    GetClientRect(hwnd, &client);
    GetWindowRect(hwnd, &window);
    HDC hdc = GetDC(hwnd);
    // This pass is for the size alone: the row places it stores belong to the default window size
    // and are replaced by the second layout below.
    RECT content = LayoutAboutRows(hdc, client);
    ReleaseDC(hwnd, hdc);
    // The frame is whatever the window has beyond its client area. With a frame of 10 and content
    // 286 wide, the window becomes 286 + 10 + 16 = 312, which leaves 8 free on either side of the
    // content.
    const int frameX = (window.right - window.left) - (client.right - client.left);
    const int frameY = (window.bottom - window.top) - (client.bottom - client.top);
    MoveWindow(hwnd, window.left, window.top, content.right - content.left + frameX + 16,
               content.bottom - content.top + frameY + 16, FALSE);
    // The parts stand where the resized window paints its content.
    GetClientRect(hwnd, &client);
    hdc = GetDC(hwnd);
    // The layout is evaluated before the call, so the row rectangles are up to date when the parts
    // are placed by them.
    AddAboutParts(hwnd, hdc, LayoutAboutRows(hdc, client));
    ReleaseDC(hwnd, hdc);
    ShowWindow(hwnd, SW_SHOW);
    // The keys start on the first link; if the links could not be created, the focus stays as it
    // is.
    if (HWND link = GetDlgItem(hwnd, kAboutLinkId)) SetFocus(link);
}
