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

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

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

bool WriteRegStr(HKEY root, const WCHAR* subkey, const WCHAR* name, const WCHAR* value)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, subkey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    auto bytes = static_cast<DWORD>((str::Len(value) + 1) * sizeof(WCHAR));
    LSTATUS rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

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
    if (dir.empty()) return false;
    std::u16string d = dir;
    while (d.size() > 1 && d.back() == u'/')
        d.pop_back();
    return path == d || (path.size() > d.size() && path.compare(0, d.size(), d) == 0 &&
                         (d == u"/" || path[d.size()] == u'/'));
}

// The folder a host chose for the viewer's files, or null.
HeapPtr<WCHAR>& ChosenAppDataFolder()
{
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
    if (!utf8 || access(utf8.get(), W_OK | X_OK) != 0) return nullptr;
    return dir;
}

} // namespace

bool DetectPortableMode()
{
    HeapPtr<WCHAR> exe(GetExePath());
    if (!exe) return true;
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        HeapPtr<WCHAR> location(ReadRegStr(root, kUninstallKey, u"InstallLocation"));
        if (!location) continue;
        HeapPtr<WCHAR> installed;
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

bool IsRunningInPortableMode()
{
    static const bool portable = DetectPortableMode();
    return portable;
}

void SetAppDataFolder(const WCHAR* dir)
{
    ChosenAppDataFolder().reset(dir != nullptr ? str::Dup(dir) : nullptr);
}

WCHAR* GetAppDataPath(const WCHAR* name)
{
    if (name == nullptr) return nullptr;
    HeapPtr<WCHAR> dir;
    if (ChosenAppDataFolder()) {
        dir.reset(str::Dup(ChosenAppDataFolder().get()));
    } else if (IsRunningInPortableMode() && (dir = PortableFolder())) {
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

void RegisterForPdfExtension(HKEY root)
{
    HeapPtr<WCHAR> exe(GetExePath());
    if (!exe) return;
    HeapPtr<WCHAR> previous(ReadRegStr(root, kClassesPdf, nullptr));
    if (previous && !str::Eq(previous.get(), kAppProgId))
        WriteRegStr(root, kClassesApp, u"previous.pdf", previous.get());
    WriteRegStr(root, kClassesApp, nullptr, TranslateString("PDF Document"));
    HeapPtr<WCHAR> icon(str::Format(u"%s,1", exe.get()));
    WriteRegStr(root, (std::u16string(kClassesApp) + u"\\DefaultIcon").c_str(), nullptr,
                icon.get());
    WriteRegStr(root, (std::u16string(kClassesApp) + u"\\shell").c_str(), nullptr, u"open");
    HeapPtr<WCHAR> open(str::Format(u"\"%s\" \"%%1\" %%*", exe.get()));
    bool ok = WriteRegStr(root, (std::u16string(kClassesApp) + u"\\shell\\open\\command").c_str(),
                          nullptr, open.get());
    HeapPtr<WCHAR> print(str::Format(u"\"%s\" -print-to-default \"%%1\"", exe.get()));
    WriteRegStr(root, (std::u16string(kClassesApp) + u"\\shell\\print\\command").c_str(), nullptr,
                print.get());
    HeapPtr<WCHAR> printTo(str::Format(u"\"%s\" -print-to \"%%2\" \"%%1\"", exe.get()));
    WriteRegStr(root, (std::u16string(kClassesApp) + u"\\shell\\printto\\command").c_str(), nullptr,
                printTo.get());
    if (!ok) return;
    WriteRegStr(root, kClassesPdf, nullptr, kAppProgId);
    WriteRegStr(root, (std::u16string(kClassesPdf) + u"\\OpenWithProgids").c_str(), kAppProgId,
                u"");
    if (root == HKEY_CURRENT_USER) {
        WriteRegStr(root, kExplorerPdf, u"Progid", kAppProgId);
        DeleteRegValue(root, kExplorerPdf, u"Application");
        DeleteRegKey(root, kExplorerPdfChoice, true);
    }
}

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

bool IsExeAssociatedWithPdfExtension()
{
    HeapPtr<WCHAR> choice(ReadRegStr(HKEY_CURRENT_USER, kExplorerPdfChoice, u"Progid"));
    if (choice) return str::Eq(choice.get(), kAppProgId);
    HeapPtr<WCHAR> app(ReadRegStr(HKEY_CURRENT_USER, kExplorerPdf, u"Application"));
    if (app && !str::EqI(app.get(), u"PalisorPDF.Zozizuvi.exe")) return false;
    HeapPtr<WCHAR> progId(ReadRegStr(HKEY_CURRENT_USER, kExplorerPdf, u"Progid"));
    if (progId && !str::Eq(progId.get(), kAppProgId)) return false;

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
    if (!hasArg || std::u16string_view(cmd.get()).find(u"\"%1\"") == std::u16string_view::npos)
        return false;
    HeapPtr<WCHAR> exe(GetExePath());
    return exe && !args.IsEmpty() && path::IsSameFile(args.At(0), exe.get());
}

void OnMenuAdvancedOptions()
{
    if (!HasPermission(Perm_DiskAccess | Perm_SavePreferences)) return;
    HeapPtr<WCHAR> path(GetAppDataPath(kSettingsFileName));
    if (path) LaunchFile(path.get(), nullptr, u"open");
}

SIZE MeasureLogo(HDC hdc)
{
    HFONT title = CreateScaledFont(hdc, u"Arial Black", 24);
    HFONT version = CreateScaledFont(hdc, u"Arial Black", 12);
    HGDIOBJ old = SelectObject(hdc, title);
    SIZE titleSize{}, versionSize{};
    GetTextExtentPoint32W(hdc, u"PalisorPDF", 10, &titleSize);
    SelectObject(hdc, version);
    GetTextExtentPoint32W(hdc, u"v3.2.1.0", 8, &versionSize);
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
        lineHeight = std::max(lineHeight, static_cast<int>(rightSizes[i].cy));
    }
    SelectObject(hdc, old);
    DeleteObject(leftFont);
    DeleteObject(rightFont);

    const int width = std::max(static_cast<int>(logo.cx), leftWidth + rightWidth + 17) + 24;
    const int height = logo.cy + kAboutRowCount * (lineHeight + 6) + 8;
    RECT content;
    content.left = client.left + (client.right - client.left - width) / 2;
    content.top = client.top + (client.bottom - client.top - height) / 2;
    content.right = content.left + width;
    content.bottom = content.top + height;
    int y = content.top + logo.cy + 4;
    for (int i = 0; i < kAboutRowCount; i++, y += lineHeight + 6) {
        AboutLayoutInfo& row = gAboutLayoutInfo[i];
        const int rightX = content.left + leftWidth + 28;
        row.rightPos = RECT{rightX, y, rightX + rightSizes[i].cx, y + rightSizes[i].cy};
        const int leftEnd = content.left + leftWidth + 12;
        const int leftY = y + (lineHeight - leftSizes[i].cy) / 2;
        row.leftPos = RECT{leftEnd - leftSizes[i].cx, leftY, leftEnd, leftY + leftSizes[i].cy};
    }
    return content;
}

COLORREF MainWindowBackgroundColor()
{
    // The preference's default, an orange with half alpha, stands for this grey.
    constexpr SettingColor kDefaultBackground = 0x8000F2FF;
    if (gGlobalPrefs == nullptr || gGlobalPrefs->MainWindowBackground == kDefaultBackground)
        return RGB(0xB0, 0xB0, 0xB0);
    // Stored as alpha, blue, green, red from the top byte down: the low three bytes are the
    // COLORREF already.
    return gGlobalPrefs->MainWindowBackground & 0xFFFFFF;
}

HWND gHwndAbout = nullptr;

namespace {

void TextAt(HDC hdc, const RECT& r, const WCHAR* text)
{
    TextOutW(hdc, r.left, r.top, text, static_cast<int>(str::Len(text)));
}

} // namespace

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
        TextOutW(hdc, x + 1, y + 1, c, 1);
        SetTextColor(hdc, kLogoLetterColor);
        TextOutW(hdc, x, y, c, 1);
        SIZE letter{};
        GetTextExtentPoint32W(hdc, c, 1, &letter);
        x += letter.cx;
    }
}

void DrawAboutContent(HDC hdc, RECT content)
{
    const SIZE logo = MeasureLogo(hdc);
    RECT title{content.left + (content.right - content.left - logo.cx) / 2, content.top, 0,
               content.top + logo.cy};
    title.right = title.left + logo.cx;
    DrawLogo(hdc, title);
    SetBkMode(hdc, TRANSPARENT);
    {
        // The version beside the name, at the title block's right end.
        SelectedFont font(hdc, u"Arial Black", 12);
        SIZE version{};
        GetTextExtentPoint32W(hdc, u"v3.2.1.0", 8, &version);
        SetTextColor(hdc, kLogoLetterColor);
        TextOutW(hdc, title.right - version.cx, title.bottom - version.cy - 6, u"v3.2.1.0", 8);
    }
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

LRESULT AboutWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        RECT client;
        GetClientRect(hwnd, &client);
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
        if (gHwndAbout == hwnd) gHwndAbout = nullptr;
        return 0;
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

} // namespace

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
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = AboutWndProc;
        wc.hInstance = instance;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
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
    RECT content = LayoutAboutRows(hdc, client);
    ReleaseDC(hwnd, hdc);
    const int frameX = (window.right - window.left) - (client.right - client.left);
    const int frameY = (window.bottom - window.top) - (client.bottom - client.top);
    MoveWindow(hwnd, window.left, window.top, content.right - content.left + frameX + 16,
               content.bottom - content.top + frameY + 16, FALSE);
    ShowWindow(hwnd, SW_SHOW);
}
