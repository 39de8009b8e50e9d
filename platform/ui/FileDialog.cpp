// The file dialogs: one dialog of the core for opening and saving. A folder's contents are
// listed ("..", its folders in brackets, then the files of the chosen filter); the name typed
// into the edit, or a row chosen, is checked as the flags ask before it is handed back.
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinFile.h"
#include "platform/ui/CommDlg.h"
#include "platform/ui/DialogTemplate.h"
#include "platform/ui/UiInternal.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace ui_internal;

namespace {

// Kept per thread, so dialogs on different threads do not overwrite each other's error.
thread_local DWORD g_lastError = 0;

bool Chinese()
{
    return PRIMARYLANGID(GetThreadUILanguage()) == LANG_CHINESE;
}

const WCHAR* Say(const WCHAR* en, const WCHAR* zh)
{
    return Chinese() ? zh : en;
}

enum class Kind { None, File, Folder };

// Follows symbolic links, so a link to a folder counts as a folder. Whatever else exists is a
// File, and a failed stat for any reason gives None.
Kind KindOf(const std::u16string& path)
{
    struct stat st {};
    if (path.empty() || stat(Utf16ToUtf8String(path).c_str(), &st) != 0) return Kind::None;
    return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::File;
}

std::u16string JoinPath(const std::u16string& dir, const std::u16string& name)
{
    // An absolute name replaces the folder, and an empty name gives an empty path rather than the
    // folder.
    if (dir.empty() || name.empty() || name[0] == u'/') return name;
    return dir.back() == u'/' ? dir + name : dir + u"/" + name;
}

// The path without "." and ".." elements (a ".." above the root stays at the root).
std::u16string Normalize(const std::u16string& path)
{
    // Works on the text alone, without resolving links: "/a/./b/../c" keeps a, pushes and pops b,
    // then adds c, giving "/a/c". The result starts with "/" and has no trailing slash except for
    // the root, which FullPath and Accept rely on when they search for the last slash.
    std::vector<std::u16string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find(u'/', i);
        if (j == std::u16string::npos) j = path.size();
        std::u16string part = path.substr(i, j - i);
        if (part == u"..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != u".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::u16string out;
    for (const std::u16string& p : parts)
        out += u"/" + p;
    return out.empty() ? u"/" : out;
}

std::u16string CurrentFolder()
{
    char buf[4096];
    return getcwd(buf, sizeof buf) != nullptr ? Utf8ToUtf16String(buf) : u"/";
}

// The entries of a folder that a pattern matches: its folders or its files.
void Collect(const std::u16string& folder, std::u16string_view pattern, bool folders,
             std::set<std::u16string>* names)
{
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(JoinPath(folder, std::u16string(pattern)).c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        std::u16string name(data.cFileName);
        bool isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // Both dot entries are dropped here because FillList adds its own ".." row.
        if (isFolder == folders && name != u"." && name != u"..") names->insert(name);
    } while (FindNextFileW(h, &data));
    FindClose(h);
}

struct Filter {
    std::u16string name;
    std::u16string patterns;
};

// Reads pairs of NUL-terminated strings up to an empty one: "Text\0*.txt;*.log\0\0" gives one
// filter named Text with the patterns "*.txt;*.log".
std::vector<Filter> ReadFilters(LPCWSTR spec)
{
    std::vector<Filter> filters;
    if (spec == nullptr) return filters;
    const WCHAR* p = spec;
    while (*p != 0) {
        std::u16string name(p);
        p += name.size() + 1;
        // A name without patterns ends the list; stepping on from here would run past the closing
        // NUL.
        if (*p == 0) break;
        std::u16string patterns(p);
        p += patterns.size() + 1;
        filters.push_back({name, patterns});
    }
    return filters;
}

// State of one dialog run. It lives on RunFileDialog's stack, and the dialog procedure reaches it
// through DWLP_USER.
struct FileDialog {
    OPENFILENAMEW* ofn;
    bool save;
    std::u16string folder;
    std::vector<Filter> filters;
    // Zero-based index into filters, whereas the caller's nFilterIndex counts from 1.
    int filter = 0;
    std::u16string typedFilter; // a pattern typed into the name field, until a filter is chosen
    // Row i describes line i of the list box, so the box must stay unsorted (no LBS_SORT) and be
    // refilled together with this vector.
    std::vector<std::pair<Kind, std::u16string>> rows;
    std::u16string chosen;
};

// A typed pattern takes precedence over the chosen filter; without either, the files are listed
// with "*.*".
std::u16string Patterns(const FileDialog& d)
{
    if (!d.typedFilter.empty()) return d.typedFilter;
    if (d.filter >= 0 && static_cast<size_t>(d.filter) < d.filters.size())
        return d.filters[static_cast<size_t>(d.filter)].patterns;
    return u"*.*";
}

void FillList(HWND hDlg, FileDialog& d)
{
    d.rows.clear();
    // The sets sort the names and merge duplicates, so a file matched by two patterns of a filter
    // is listed once.
    std::set<std::u16string> folders, files;
    Collect(d.folder, u"*", true, &folders);
    // A filter's patterns are separated by ";".
    const std::u16string patterns = Patterns(d);
    // For "*.cpp; *.h" the first pass takes units 0 to 4 and moves i to 6; the second skips the
    // blank, takes "*.h" up to the end at 10 and sets i to 11, which ends the loop.
    for (size_t i = 0; i <= patterns.size();) {
        size_t j = std::min(patterns.find(u';', i), patterns.size());
        std::u16string_view p(patterns.data() + i, j - i);
        while (!p.empty() && p.front() == u' ')
            p.remove_prefix(1);
        if (!p.empty()) Collect(d.folder, p, false, &files);
        i = j + 1;
    }
    if (d.folder != u"/") d.rows.emplace_back(Kind::Folder, u"..");
    for (const auto& f : folders)
        d.rows.emplace_back(Kind::Folder, f);
    for (const auto& f : files)
        d.rows.emplace_back(Kind::File, f);
    HWND list = GetDlgItem(hDlg, lst1);
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    for (const auto& [kind, name] : d.rows) {
        std::u16string shown = kind == Kind::Folder ? u"[" + name + u"]" : name;
        SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(shown.c_str()));
    }
    SetDlgItemTextW(hDlg, stc1, d.folder.c_str());
}

// Normalizing first is what turns a joined ".." row into the parent folder.
void ChangeFolder(HWND hDlg, FileDialog& d, const std::u16string& to)
{
    d.folder = Normalize(to);
    FillList(hDlg, d);
}

bool HasWildcard(const std::u16string& s)
{
    return s.find_first_of(u"*?") != std::u16string::npos;
}

// The full path of a typed name, with the default extension added to a save name without one.
std::u16string FullPath(const FileDialog& d, const std::u16string& typed)
{
    std::u16string path = Normalize(JoinPath(d.folder, typed));
    size_t slash = path.rfind(u'/');
    std::u16string name = path.substr(slash + 1);
    // The extension is added when the last element has no dot: with "txt", "report" becomes
    // "report.txt" while "report.v2" stays as typed. The path is normalized, so it contains a
    // slash for the search above.
    if (d.save && d.ofn->lpstrDefExt != nullptr && *d.ofn->lpstrDefExt != 0 &&
        name.find(u'.') == std::u16string::npos)
        path += u"." + std::u16string(d.ofn->lpstrDefExt);
    return path;
}

void Warn(HWND hDlg, const std::u16string& text)
{
    MessageBoxW(hDlg, text.c_str(), Say(u"File", u"文件"), MB_OK | MB_ICONEXCLAMATION);
}

// Carries out OK for the typed name: true when the dialog may end with it.
bool Accept(HWND hDlg, FileDialog& d)
{
    WCHAR buf[4096] = {};
    GetDlgItemTextW(hDlg, edt1, buf, 4096);
    std::u16string typed(buf);
    while (!typed.empty() && typed.back() == u' ')
        typed.pop_back();
    while (!typed.empty() && typed.front() == u' ')
        typed.erase(0, 1);
    if (typed.empty()) return false;
    // A pattern is not a file name: it becomes the list's filter and the dialog stays open.
    if (HasWildcard(typed)) {
        d.typedFilter = typed;
        FillList(hDlg, d);
        return false;
    }
    std::u16string path = FullPath(d, typed);
    // A folder is entered rather than returned, and the edit is cleared so that the next OK does
    // not apply the same name inside it.
    if (KindOf(path) == Kind::Folder) {
        ChangeFolder(hDlg, d, path);
        SetDlgItemTextW(hDlg, edt1, u"");
        return false;
    }
    DWORD flags = d.ofn->Flags;
    // Keeps at least the leading slash: "/tmp/a.txt" gives "/tmp", and "/a.txt", with its slash at
    // 0, gives "/".
    std::u16string parent = path.substr(0, std::max<size_t>(1, path.rfind(u'/')));
    if ((flags & (OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST)) && KindOf(parent) != Kind::Folder) {
        Warn(hDlg, path + Say(u"\r\nThe path does not exist.\r\nCheck the path and try again.",
                              u"\r\n路径不存在。\r\n请检查路径，然后重试。"));
        return false;
    }
    Kind kind = KindOf(path);
    // For saving, OFN_FILEMUSTEXIST asks no more than the parent check above, as the file may be
    // new.
    if (!d.save && (flags & OFN_FILEMUSTEXIST) && kind != Kind::File) {
        Warn(hDlg, path + Say(u"\r\nFile not found.\r\nCheck the file name and try again.",
                              u"\r\n找不到文件。\r\n请检查文件名，然后重试。"));
        return false;
    }
    if (d.save && (flags & OFN_OVERWRITEPROMPT) && kind == Kind::File) {
        std::u16string question = path + Say(u" already exists.\r\nDo you want to replace it?",
                                             u" 已存在。\r\n要替换它吗？");
        if (MessageBoxW(hDlg, question.c_str(), Say(u"Confirm Save As", u"确认另存为"),
                        MB_YESNO | MB_ICONEXCLAMATION) != IDYES)
            return false;
    }
    // Set once the checks have passed; Deliver copies it to the caller.
    d.chosen = path;
    return true;
}

// Copies the chosen path into the caller's buffer; false (FNERR_BUFFERTOOSMALL, the size needed
// in the buffer's first unit) when it does not fit.
bool Deliver(FileDialog& d, HWND hDlg)
{
    OPENFILENAMEW* ofn = d.ofn;
    const std::u16string& path = d.chosen;
    // The extra unit is for the NUL, so a 10-unit path needs nMaxFile of at least 11.
    if (path.size() + 1 > ofn->nMaxFile) {
        // The size has to fit in one WCHAR, hence the cap at 0xFFFF.
        if (ofn->nMaxFile >= 1)
            ofn->lpstrFile[0] = static_cast<WCHAR>(std::min<size_t>(path.size() + 1, 0xFFFF));
        g_lastError = FNERR_BUFFERTOOSMALL;
        return false;
    }
    std::copy(path.begin(), path.end(), ofn->lpstrFile);
    ofn->lpstrFile[path.size()] = 0;
    size_t slash = path.rfind(u'/');
    size_t offset = slash == std::u16string::npos ? 0 : slash + 1;
    size_t dot = path.rfind(u'.');
    ofn->nFileOffset = static_cast<WORD>(std::min<size_t>(offset, 0xFFFF));
    // In "/tmp/a.txt" the name starts at 5 and the extension at 7. A dot before the name belongs
    // to a folder, as in "/v1.2/readme"; the extension offset is then the path's length, where the
    // NUL stands.
    ofn->nFileExtension = static_cast<WORD>(dot != std::u16string::npos && dot >= offset
                                                ? std::min<size_t>(dot + 1, 0xFFFF)
                                                : path.size());
    // Unlike the path, a title that is too long is cut to fit and does not fail the call.
    if (ofn->lpstrFileTitle != nullptr && ofn->nMaxFileTitle > 0) {
        std::u16string title = path.substr(offset);
        size_t n = std::min<size_t>(title.size(), ofn->nMaxFileTitle - 1);
        std::copy_n(title.begin(), n, ofn->lpstrFileTitle);
        ofn->lpstrFileTitle[n] = 0;
    }
    if (!d.filters.empty()) ofn->nFilterIndex = static_cast<DWORD>(d.filter + 1);
    // With the box hidden by OFN_HIDEREADONLY, the caller's OFN_READONLY bit is left as it was.
    if (!(ofn->Flags & OFN_HIDEREADONLY)) {
        if (SendDlgItemMessageW(hDlg, chx1, BM_GETCHECK, 0, 0) == BST_CHECKED)
            ofn->Flags |= OFN_READONLY;
        else
            ofn->Flags &= ~OFN_READONLY;
    }
    return true;
}

// Fills the controls from the caller's structure. The folder and the filters must be set before
// FillList, which reads both.
void OnInit(HWND hDlg, FileDialog& d)
{
    OPENFILENAMEW* ofn = d.ofn;
    SetWindowTextW(hDlg, ofn->lpstrTitle != nullptr
                             ? ofn->lpstrTitle
                             : (d.save ? Say(u"Save As", u"另存为") : Say(u"Open", u"打开")));
    SetDlgItemTextW(hDlg, stc3, Say(u"File &name:", u"文件名(&N):"));
    SetDlgItemTextW(hDlg, stc2, Say(u"Files of &type:", u"文件类型(&T):"));
    SetDlgItemTextW(hDlg, IDOK, d.save ? Say(u"&Save", u"保存(&S)") : Say(u"&Open", u"打开(&O)"));
    SetDlgItemTextW(hDlg, IDCANCEL, Say(u"Cancel", u"取消"));
    SetDlgItemTextW(hDlg, chx1, Say(u"Open as &read-only", u"以只读方式打开(&R)"));

    // The starting folder: the initial folder, else the folder of the name given, else ours.
    size_t length = 0;
    // Bounded by nMaxFile, so a buffer without a NUL is not read past its end.
    while (length < ofn->nMaxFile && ofn->lpstrFile[length] != 0)
        ++length;
    std::u16string given(ofn->lpstrFile, length);
    std::u16string name = given;
    size_t slash = given.rfind(u'/');
    std::u16string from;
    if (slash != std::u16string::npos) {
        from = slash == 0 ? u"/" : given.substr(0, slash);
        name = given.substr(slash + 1);
    }
    // The folder of the given name wins while it exists; the initial folder is used when the name
    // has none or its folder cannot be found.
    if (ofn->lpstrInitialDir != nullptr && KindOf(ofn->lpstrInitialDir) == Kind::Folder &&
        (from.empty() || KindOf(from) != Kind::Folder))
        from = ofn->lpstrInitialDir;
    // A relative folder is taken from the current one, which is also the last resort.
    if (from.empty() || KindOf(JoinPath(CurrentFolder(), from)) != Kind::Folder)
        from = CurrentFolder();
    d.folder = Normalize(JoinPath(CurrentFolder(), from));

    d.filters = ReadFilters(ofn->lpstrFilter);
    HWND types = GetDlgItem(hDlg, cmb1);
    for (const Filter& f : d.filters)
        SendMessageW(types, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(f.name.c_str()));
    // Converts from one-based to zero-based. With three filters, index 3 selects the last one,
    // while 0 or 4 selects the first.
    int index = ofn->nFilterIndex > 0 ? static_cast<int>(ofn->nFilterIndex) - 1 : 0;
    d.filter = index < static_cast<int>(d.filters.size()) ? index : 0;
    if (!d.filters.empty()) SendMessageW(types, CB_SETCURSEL, static_cast<WPARAM>(d.filter), 0);

    HWND readOnly = GetDlgItem(hDlg, chx1);
    if (d.save || (ofn->Flags & OFN_HIDEREADONLY))
        ShowWindow(readOnly, SW_HIDE);
    else
        SendMessageW(readOnly, BM_SETCHECK, (ofn->Flags & OFN_READONLY) ? BST_CHECKED : 0, 0);

    FillList(hDlg, d);
    SetDlgItemTextW(hDlg, edt1, name.c_str());
    HWND edit = GetDlgItem(hDlg, edt1);
    // Selects the whole name so that typing replaces it.
    SendMessageW(edit, EM_SETSEL, 0, -1);
    SetFocus(edit);
}

INT_PTR FileDialogProc(HWND hDlg, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_INITDIALOG) {
        SetWindowLongPtrW(hDlg, DWLP_USER, lp);
        ui_internal::CentreOnOwner(hDlg);
        OnInit(hDlg, *reinterpret_cast<FileDialog*>(lp));
        // FALSE tells the dialog manager to leave the focus where OnInit put it, on the name
        // field.
        return FALSE;
    }
    auto* d = reinterpret_cast<FileDialog*>(GetWindowLongPtrW(hDlg, DWLP_USER));
    // The pointer is null for messages that arrive before WM_INITDIALOG.
    if (d == nullptr || msg != WM_COMMAND) return FALSE;
    int id = LOWORD(wp);
    WORD code = HIWORD(wp);
    switch (id) {
    case IDOK:
        // Deliver runs before EndDialog because it still reads the read-only box. IDABORT makes
        // RunFileDialog return FALSE while keeping the error Deliver set.
        if (Accept(hDlg, *d)) EndDialog(hDlg, Deliver(*d, hDlg) ? IDOK : IDABORT);
        return TRUE;
    case IDCANCEL: EndDialog(hDlg, IDCANCEL); return TRUE;
    case cmb1:
        if (code == CBN_SELCHANGE) {
            auto sel = static_cast<int>(SendDlgItemMessageW(hDlg, cmb1, CB_GETCURSEL, 0, 0));
            if (sel >= 0) d->filter = sel;
            // Without this the typed pattern would go on hiding the filter just chosen.
            d->typedFilter.clear();
            FillList(hDlg, *d);
        }
        return TRUE;
    case lst1: {
        auto sel = static_cast<int>(SendDlgItemMessageW(hDlg, lst1, LB_GETCURSEL, 0, 0));
        if (sel < 0 || static_cast<size_t>(sel) >= d->rows.size()) return TRUE;
        // The row is copied on purpose: ChangeFolder refills d->rows, which would leave a
        // reference to it dangling.
        auto [kind, name] = d->rows[static_cast<size_t>(sel)];
        if (code == LBN_SELCHANGE && kind == Kind::File) {
            SetDlgItemTextW(hDlg, edt1, name.c_str());
        } else if (code == LBN_DBLCLK) {
            if (kind == Kind::Folder) {
                ChangeFolder(hDlg, *d, JoinPath(d->folder, name));
            } else {
                SetDlgItemTextW(hDlg, edt1, name.c_str());
                // Goes through the OK command so that a double-clicked file passes the same checks
                // as a typed one.
                SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            }
        }
        return TRUE;
    }
    default: return FALSE;
    }
}

constexpr DWORD kStyle =
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | WS_CLIPCHILDREN;
constexpr DWORD kButton = WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;

// The order matters: it is the tab order, and a label's mnemonic moves the focus to the control
// after it, so stc3 stays before edt1 and stc2 before cmb1. OnInit replaces the texts given here
// with those of the user's language.
const DIALOG_ITEM_DESC kItems[] = {
    {u"Static", nullptr, stc1, 7, 6, 266, 8, WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0},
    {u"ListBox", nullptr, lst1, 7, 18, 266, 110,
     WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT, 0},
    {u"Static", u"File &name:", stc3, 7, 137, 60, 8, WS_VISIBLE | SS_LEFT, 0},
    {u"Edit", nullptr, edt1, 70, 135, 148, 14, WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL,
     0},
    {u"Static", u"Files of &type:", stc2, 7, 155, 60, 8, WS_VISIBLE | SS_LEFT, 0},
    {u"ComboBox", nullptr, cmb1, 70, 153, 148, 100,
     WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 0},
    {u"Button", u"Open as &read-only", chx1, 70, 171, 148, 10,
     WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 0},
    {u"Button", u"&Open", IDOK, 223, 135, 50, 14, kButton | BS_DEFPUSHBUTTON, 0},
    {u"Button", u"Cancel", IDCANCEL, 223, 153, 50, 14, kButton, 0},
};
const DIALOG_TEMPLATE_DESC kTemplate = {
    DIALOG_TEMPLATE_SIGNATURE,       kStyle, 0, 0, 0, 280, 188, u"Open", u"MS Shell Dlg", 8, kItems,
    sizeof kItems / sizeof kItems[0]};

// Runs the dialog modally, so d outlives the window that points to it. Cancelling returns FALSE
// with the error still 0, which lets callers tell it from a failure.
BOOL RunFileDialog(LPOPENFILENAMEW ofn, bool save)
{
    g_lastError = 0;
    if (ofn == nullptr || ofn->lStructSize != sizeof(OPENFILENAMEW)) {
        g_lastError = CDERR_STRUCTSIZE;
        return FALSE;
    }
    if (ofn->lpstrFile == nullptr || ofn->nMaxFile == 0) {
        g_lastError = CDERR_INITIALIZATION;
        return FALSE;
    }
    // Positional initializers: they must follow the field order of FileDialog.
    FileDialog d{ofn, save, {}, {}, 0, {}, {}, {}};
    INT_PTR r = RunModalTemplate(&kTemplate, FILEOPENORD, ofn->hwndOwner, FileDialogProc,
                                 reinterpret_cast<LPARAM>(&d));
    if (r == -1) {
        g_lastError = CDERR_DIALOGFAILURE;
        return FALSE;
    }
    return r == IDOK ? TRUE : FALSE;
}

} // namespace

BOOL GetOpenFileNameW(LPOPENFILENAMEW lpofn)
{
    return RunFileDialog(lpofn, false);
}

BOOL GetSaveFileNameW(LPOPENFILENAMEW lpofn)
{
    return RunFileDialog(lpofn, true);
}

// Reports on the calling thread's latest dialog; the next file dialog there resets it to 0.
DWORD CommDlgExtendedError()
{
    return g_lastError;
}

namespace ui_internal {
// Lets code outside this file's unnamed namespace set the value that CommDlgExtendedError returns.
void SetCommDlgError(DWORD error)
{
    g_lastError = error;
}
} // namespace ui_internal
