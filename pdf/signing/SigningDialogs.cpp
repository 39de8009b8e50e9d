// The settings dialogs of signing (appearance, tips, time stamp), the About box, the warning box
// of an error code, and what every signing dialog shares.
#include "pdf/signing/SigningDialogs.h"

#include "pdf/base/AppUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "pdf/signing/SigningDialogCommon.h"
#include "platform/core/FormatMessage.h"
#include "platform/core/LocalMemory.h"
#include "platform/core/StringConv.h"
#include "platform/registry/Registry.h"
#include "platform/resources/Resources.h"
#include "platform/ui/CommDlg.h"
#include "platform/ui/WinGdi.h"

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace {

// Every English text of the templates and of the dialogs' own lines that is shown translated.
// TranslateString keeps its results by pointer, so the texts are passed as these literals.
const char* const kTemplateTexts[] = {
    "Signature Validation Status",
    "Signature Properties...",
    "Cancel",
    "OK",
    "Close",
    "Signature Properties",
    "Details",
    "Signed by:",
    "Show Certificate...",
    "Reason:",
    "Location:",
    "Contact Info:",
    "Sign Date:",
    "Validity Summary",
    "TimeStamp Authority:",
    "Signature Appearance Setting",
    "Signature Appearance:",
    "Invisible",
    "Signer Custom Name",
    "Signer Certificate Subject",
    "Seal Image",
    "64-bit PKCS#11 Module Path:",
    "Browse...",
    "Signing Tips",
    "Using your mouse, click and drag to draw the area where you would like the signature to "
    "appear. Once you finish dragging out the desired area, you will be taken to the next step "
    "of the siging process.",
    "Do not show this message again",
    "Sign Document",
    "PIN:",
    "Login",
    "Signer:",
    "Appearance:",
    "Additional Signature Information",
    "Enable TimeStamp",
    "Server URL:",
    "Timestamp",
};

// Widens one char at a time, which is right only for ASCII; the callers here pass the table's
// English literals and formatted hex codes.
std::u16string Widen(const char* ascii)
{
    return std::u16string(ascii, ascii + std::strlen(ascii));
}

// Translates by exact match: the window's present text is compared with each entry of
// kTemplateTexts, and a text that is not in the table, such as the About box's caption, stays as
// it is. A new template text therefore has to be added to the table, letter for letter, before it
// can appear translated.
void TranslateWindowText(HWND hwnd)
{
    const int n = GetWindowTextLengthW(hwnd);
    if (n <= 0) return;
    std::u16string text(static_cast<size_t>(n) + 1, u'\0');
    GetWindowTextW(hwnd, text.data(), n + 1);
    // The buffer has one place more than the text for the terminator GetWindowTextW writes. That
    // place must go before the comparison: "OK" is read into 3 characters and would not equal the
    // 2 of the widened literal.
    text.resize(static_cast<size_t>(n));
    for (const char* english : kTemplateTexts)
        if (Widen(english) == text) {
            // The literal is passed on, not the text read from the window, because TranslateString
            // keeps its results by pointer and the local buffer ends with this call.
            SetWindowTextW(hwnd, TranslateString(english));
            return;
        }
}

// The subkey is appended without a separator because kSigningSettingsKey already ends in a
// backslash; a subkey is passed without a leading one, as in "SigAP".
std::u16string SettingsPath(const WCHAR* subkey)
{
    return std::u16string(kSigningSettingsKey) + subkey;
}

} // namespace

namespace sigdlg {

// Visits the caption and the direct children only; windows nested inside a control are not
// reached. The dialog procedures call it in WM_INITDIALOG before they centre the dialog.
void TranslateDialog(HWND hDlg)
{
    TranslateWindowText(hDlg);
    for (HWND h = GetWindow(hDlg, GW_CHILD); h != nullptr; h = GetWindow(h, GW_HWNDNEXT))
        TranslateWindowText(h);
}

HICON SetDialogIcon(HWND hDlg, int ctrl, UINT id, int size)
{
    // Loaded without LR_SHARED, so the icon belongs to the module's code and has to be destroyed
    // by it, through DestroyDialogIcon or by the next SetDialogIcon on the same control.
    auto icon = static_cast<HICON>(
        LoadImageW(ZelvaneThisModule(), MAKEINTRESOURCEW(id), IMAGE_ICON, size, size, 0));
    // STM_SETICON hands back the icon the control showed before. If loading failed, icon is null,
    // and the control is left without an icon.
    HICON old = reinterpret_cast<HICON>(
        SendDlgItemMessageW(hDlg, ctrl, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0));
    if (old != nullptr) DestroyIcon(old);
    return icon;
}

void DestroyDialogIcon(HWND hDlg, int ctrl)
{
    // Setting a null icon detaches the current one first, so the control no longer refers to the
    // handle when it is destroyed.
    HICON old = reinterpret_cast<HICON>(SendDlgItemMessageW(hDlg, ctrl, STM_SETICON, 0, 0));
    if (old != nullptr) DestroyIcon(old);
}

bool ReadSettingDword(const WCHAR* subkey, const WCHAR* value, DWORD* data)
{
    return ReadRegDword(HKEY_CURRENT_USER, SettingsPath(subkey).c_str(), value, data);
}

// A value that cannot be read and an empty one both give an empty string, so callers cannot tell
// them apart. The C string from ReadRegStr is released here with free(), which accepts null.
std::u16string ReadSettingString(const WCHAR* subkey, const WCHAR* value)
{
    WCHAR* s = ReadRegStr(HKEY_CURRENT_USER, SettingsPath(subkey).c_str(), value);
    std::u16string out = s != nullptr ? s : u"";
    free(s);
    return out;
}

void WriteSettingDword(const WCHAR* subkey, const WCHAR* value, DWORD data)
{
    HKEY key = nullptr;
    // Creates the key if it does not exist yet, so the first write needs no preparation. A failure
    // is silent: the setting is simply not stored.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, SettingsPath(subkey).c_str(), 0, nullptr, 0, KEY_WRITE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
    RegCloseKey(key);
}

void WriteSettingString(const WCHAR* subkey, const WCHAR* value, const std::u16string& data)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, SettingsPath(subkey).c_str(), 0, nullptr, 0, KEY_WRITE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    // REG_SZ data is measured in bytes and includes the terminator: "true" is stored as (4 + 1) *
    // 2 = 10 bytes.
    RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                   static_cast<DWORD>((data.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
}

// Gives an empty string both for a control that does not exist in the dialog and for one without
// text.
std::u16string ItemText(HWND hDlg, int id)
{
    HWND h = GetDlgItem(hDlg, id);
    const int n = h != nullptr ? GetWindowTextLengthW(h) : 0;
    if (n <= 0) return {};
    std::u16string text(static_cast<size_t>(n) + 1, u'\0');
    GetWindowTextW(h, text.data(), n + 1);
    text.resize(static_cast<size_t>(n));
    return text;
}

int WarningBox(HWND hDlg, const char* text)
{
    return MessageBoxW(hDlg, TranslateString(text), TranslateString("Warning"),
                       MB_OK | MB_ICONWARNING);
}

} // namespace sigdlg

using namespace sigdlg;

// Resetting the pointers to null after freeing makes a second call on the same record harmless.
// The record itself is not freed.
void FreeSignInfoTexts(SignInfoTexts* texts)
{
    if (texts == nullptr) return;
    free(texts->reason);
    free(texts->location);
    free(texts->contactInfo);
    *texts = SignInfoTexts{};
}

// ---------------------------------------------------------------------------------------------
// Appearance settings (144)

namespace {

constexpr WCHAR kSigAP[] = u"SigAP";
constexpr WCHAR kP11Path[] = u"x64P11Path";

// The module path matters only for the seal image appearance, so the edit field and its Browse
// button are switched together with that choice.
void EnablePathControls(HWND hDlg, bool enable)
{
    EnableWindow(GetDlgItem(hDlg, IDC_P11_PATH), enable);
    EnableWindow(GetDlgItem(hDlg, IDC_P11_BROWSE), enable);
}

bool PathExists(const std::u16string& path)
{
    char* narrow = str::ToMultiByte(path.c_str(), CP_UTF8);
    struct stat st {};
    const bool exists = narrow != nullptr && stat(narrow, &st) == 0;
    free(narrow);
    return exists;
}

void BrowseForModule(HWND hDlg)
{
    WCHAR file[MAX_PATH] = {};
    std::u16string current = ItemText(hDlg, IDC_P11_PATH);
    // The current path becomes the file dialog's initial name. At most MAX_PATH - 1 characters are
    // copied, so the last element of the zeroed array remains as terminator.
    current.copy(file, std::min<size_t>(current.size(), MAX_PATH - 1));
    // "DLL files\0*.dll\0All files\0*.*\0\0", translated names.
    std::u16string filter = TranslateString("DLL files");
    // The length is given explicitly because append would otherwise stop at the leading null. It
    // counts both nulls: 1 + 5 + 1 = 7 here, and 1 + 3 + 2 = 6 for the closing piece, whose double
    // null ends the filter list.
    filter.append(u"\0*.dll\0", 7);
    filter.append(TranslateString("All files"));
    filter.append(u"\0*.*\0\0", 6);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = hDlg;
    ofn.lpstrFilter = filter.c_str();
    ofn.lpstrFile = file;
    ofn.nMaxFile = MAX_PATH;
    ofn.Flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    // On cancel the function returns false and the path field keeps its text.
    if (GetOpenFileNameW(&ofn)) SetDlgItemTextW(hDlg, IDC_P11_PATH, file);
}

} // namespace

INT_PTR AppearanceSettingDlgProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM)
{
    switch (msg) {
    case WM_INITDIALOG: {
        DWORD kind = SIG_APPEARANCE_SEAL_IMAGE;
        // With no stored value the seal image is preselected; kind is set again in case the failed
        // read changed it.
        if (!ReadSettingDword(kSigAP, u"Appearance", &kind)) kind = SIG_APPEARANCE_SEAL_IMAGE;
        // The stored kind is kept with the dialog so that IDOK has a value to start from when no
        // radio button is checked.
        SetWindowLongPtrW(hDlg, DWLP_USER, static_cast<LONG_PTR>(kind));
        // The radio buttons' ids follow the order of the kinds without gaps, so kind 2 selects
        // 1323 + 2 = 1325, the certificate subject. A larger stored value than the seal image's
        // checks no button.
        if (kind <= SIG_APPEARANCE_SEAL_IMAGE)
            CheckRadioButton(hDlg, IDC_APPEARANCE_INVISIBLE, IDC_APPEARANCE_SEAL,
                             IDC_APPEARANCE_INVISIBLE + static_cast<int>(kind));
        EnablePathControls(hDlg, kind == SIG_APPEARANCE_SEAL_IMAGE);
        SetDlgItemTextW(hDlg, IDC_P11_PATH, ReadSettingString(kP11Path, u"Path").c_str());
        TranslateDialog(hDlg);
        CenterDialog(hDlg, GetParent(hDlg));
        return TRUE;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_APPEARANCE_INVISIBLE:
        case IDC_APPEARANCE_NAME:
        case IDC_APPEARANCE_SUBJECT: EnablePathControls(hDlg, false); return TRUE;
        case IDC_APPEARANCE_SEAL: EnablePathControls(hDlg, true); return TRUE;
        case IDC_P11_BROWSE: BrowseForModule(hDlg); return TRUE;
        case IDOK: {
            auto kind = static_cast<DWORD>(GetWindowLongPtrW(hDlg, DWLP_USER));
            // Turns the checked button back into a kind by the same offset, 1325 - 1323 = 2. If
            // none is checked, the kind read at the start is kept. Adding a kind means keeping ids
            // and enum values in step.
            for (int id = IDC_APPEARANCE_INVISIBLE; id <= IDC_APPEARANCE_SEAL; ++id)
                if (IsDlgButtonChecked(hDlg, id) == BST_CHECKED)
                    kind = static_cast<DWORD>(id - IDC_APPEARANCE_INVISIBLE);
            WriteSettingDword(kSigAP, u"Appearance", kind);
            if (kind == SIG_APPEARANCE_SEAL_IMAGE) {
                const std::u16string path = ItemText(hDlg, IDC_P11_PATH);
                if (!path.empty() && !PathExists(path)) {
                    WarningBox(hDlg, "P11 module path is not exist");
                    SetFocus(GetDlgItem(hDlg, IDC_P11_PATH));
                    return TRUE;
                }
                WriteSettingString(kP11Path, u"Path", path);
            }
            EndDialog(hDlg, IDOK);
            return TRUE;
        }
        case IDCANCEL: EndDialog(hDlg, IDCANCEL); return TRUE;
        default: return FALSE;
        }
    default: return FALSE;
    }
}

// ---------------------------------------------------------------------------------------------
// Signing tips (145)

INT_PTR SigningTipsDlgProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM)
{
    switch (msg) {
    case WM_INITDIALOG:
        // This is a shared system icon, unlike those from SetDialogIcon, and must not be
        // destroyed; that is why closing this dialog does not call DestroyDialogIcon.
        SendDlgItemMessageW(hDlg, IDC_INFO_ICON, STM_SETICON,
                            reinterpret_cast<WPARAM>(LoadIconW(nullptr, IDI_INFORMATION)), 0);
        CheckDlgButton(hDlg, IDC_TIPS_NO_MORE, BST_UNCHECKED);
        TranslateDialog(hDlg);
        CenterDialog(hDlg, GetParent(hDlg));
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            // The choice counts only when the dialog is closed with OK; cancelling discards the
            // tick. Only 0 is ever written here, so nothing in this dialog turns the tips back on.
            if (IsDlgButtonChecked(hDlg, IDC_TIPS_NO_MORE) == BST_CHECKED)
                WriteSettingDword(kSigAP, u"ShowTips", 0);
            EndDialog(hDlg, IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(hDlg, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    default: return FALSE;
    }
}

bool Dialog_SigningTips(HWND hParent)
{
    DialogBoxParamW(ZelvaneThisModule(), MAKEINTRESOURCEW(IDD_SIGNING_TIPS), hParent,
                    SigningTipsDlgProc, 0);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Time-stamp settings (151)

namespace {
constexpr WCHAR kTimeStamp[] = u"TimeStamp";
}

INT_PTR TimeStampSettingDlgProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM)
{
    switch (msg) {
    case WM_INITDIALOG: {
        SetDlgItemTextW(hDlg, IDC_TIMESTAMP_URL, ReadSettingString(kTimeStamp, u"URL").c_str());
        const std::u16string enable = ReadSettingString(kTimeStamp, u"Enable");
        // The switch is stored as text, not as a DWORD. Case is ignored, and anything but "true",
        // including a missing value, means off.
        const bool on = str::EqI(enable.c_str(), u"true");
        CheckDlgButton(hDlg, IDC_TIMESTAMP_ENABLE, on ? BST_CHECKED : BST_UNCHECKED);
        EnableWindow(GetDlgItem(hDlg, IDC_TIMESTAMP_URL), on);
        TranslateDialog(hDlg);
        CenterDialog(hDlg, GetParent(hDlg));
        SetFocus(GetDlgItem(hDlg, IDC_TIMESTAMP_ENABLE));
        // FALSE tells the dialog manager that the focus has been set here; with TRUE it would move
        // the focus to its own default control.
        return FALSE;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_TIMESTAMP_ENABLE:
            EnableWindow(GetDlgItem(hDlg, IDC_TIMESTAMP_URL),
                         IsDlgButtonChecked(hDlg, IDC_TIMESTAMP_ENABLE) == BST_CHECKED);
            return TRUE;
        case IDOK: {
            const bool on = IsDlgButtonChecked(hDlg, IDC_TIMESTAMP_ENABLE) == BST_CHECKED;
            const std::u16string url = ItemText(hDlg, IDC_TIMESTAMP_URL);
            // An empty URL is refused only while time stamping is enabled; the dialog then stays
            // open and neither value has been written.
            if (on && url.empty()) {
                WarningBox(hDlg, "Please input TimeStamp service URL");
                return TRUE;
            }
            WriteSettingString(kTimeStamp, u"Enable", on ? u"true" : u"false");
            // The URL is saved even when time stamping is off, so it is there again when the user
            // enables it later.
            WriteSettingString(kTimeStamp, u"URL", url);
            EndDialog(hDlg, IDOK);
            return TRUE;
        }
        case IDCANCEL: EndDialog(hDlg, IDCANCEL); return TRUE;
        default: return FALSE;
        }
    default: return FALSE;
    }
}

bool Dialog_TimeStampSettings(HWND hParent)
{
    // DialogBoxParamW returns -1 when the dialog cannot be created, so the comparison with IDOK
    // reports that as false, just like a cancel.
    return DialogBoxParamW(ZelvaneThisModule(), MAKEINTRESOURCEW(IDD_TIMESTAMP_SETTINGS), hParent,
                           TimeStampSettingDlgProc, 0) == IDOK;
}

bool Dialog_SignatureAppearance(HWND hParent)
{
    return DialogBoxParamW(ZelvaneThisModule(), MAKEINTRESOURCEW(IDD_SIGNATURE_APPEARANCE), hParent,
                           AppearanceSettingDlgProc, 0) == IDOK;
}

// ---------------------------------------------------------------------------------------------
// About (154)

INT_PTR AboutDlgProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_INITDIALOG: {
        SetWindowTextW(hDlg, u"About PalisorPDF");
        SetDialogIcon(hDlg, IDC_INFO_ICON, IDI_ABOUT, 64);
        LOGFONTW lf{};
        // A negative height asks for a character height of 32 pixels rather than a cell height.
        lf.lfHeight = -32;
        lf.lfWeight = FW_BOLD;
        std::u16string_view face = u"Arial";
        // copy does not add a terminator; the zero-initialised LOGFONTW supplies it.
        face.copy(lf.lfFaceName, face.size());
        HFONT font = CreateFontIndirectW(&lf);
        // The control does not own a font set with WM_SETFONT, so the handle is kept as a window
        // property until the dialog closes and can delete it.
        SetPropW(hDlg, u"ZelvaneAboutFont", font);
        SendDlgItemMessageW(hDlg, IDC_ABOUT_PRODUCT, WM_SETFONT, reinterpret_cast<WPARAM>(font),
                            TRUE);
        const auto* version = reinterpret_cast<const WCHAR*>(lParam);
        SetDlgItemTextW(hDlg, IDC_ABOUT_VERSION, version != nullptr ? version : u"");
        TranslateDialog(hDlg);
        CenterDialog(hDlg, GetParent(hDlg));
        return TRUE;
    }
    case WM_COMMAND:
        // The close box also arrives here as IDCANCEL, so this one branch releases the icon and
        // the font on either way out. Both end the dialog with IDCANCEL.
        if (LOWORD(wParam) == IDCANCEL || LOWORD(wParam) == IDOK) {
            DestroyDialogIcon(hDlg, IDC_INFO_ICON);
            // The font is taken off the control before it is deleted, so the control never holds a
            // deleted handle. The property must be removed before the window is destroyed.
            SendDlgItemMessageW(hDlg, IDC_ABOUT_PRODUCT, WM_SETFONT, 0, FALSE);
            if (auto font = static_cast<HFONT>(RemovePropW(hDlg, u"ZelvaneAboutFont")))
                DeleteObject(font);
            EndDialog(hDlg, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    default: return FALSE;
    }
}

// ---------------------------------------------------------------------------------------------
// The warning box of an error code

namespace {

constexpr ErrorCode kSmartCardCancelled = static_cast<ErrorCode>(0x8010006E);
constexpr ErrorCode kOperationCancelled = static_cast<ErrorCode>(0x800704C7);
constexpr DWORD kCustomerBit = 0x20000000;
constexpr DWORD kNoOwnText = 0x80280009;
constexpr size_t kMaxErrorText = 511;

// FormatMessageW allocates the text and stores its address in the pointer, hence the cast of
// &text; LocalFree releases it. Inserts are ignored because no arguments are passed. When the
// system has no text for the code the pointer stays null and the result is empty.
std::u16string SystemText(DWORD code)
{
    LPWSTR text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::u16string out = text != nullptr ? text : u"";
    LocalFree(text);
    return out;
}

// The formatted result must fit 31 characters. The longer of the two formats used gives 4 for the
// line breaks plus 12 for "(0x" to ")", 16 in all.
std::u16string HexCode(const char* fmt, DWORD code)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, code);
    return Widen(buf);
}

} // namespace

// Bit 29, the customer bit, separates two kinds of code: with it the text comes from the module's
// own string table, without it from the system. Either way the code follows in hex.
void FormatErrorMessage(ErrorCode code, WCHAR (&text)[512])
{
    const auto value = static_cast<DWORD>(code);
    std::u16string message;
    if (value & kCustomerBit) {
        const WCHAR* own = nullptr;
        // With a buffer size of 0 LoadStringW returns a pointer into the resource itself. That
        // text is not null-terminated, so it has to be copied by the returned length. The string
        // id is the low 16 bits: 0xA0000005 looks up string 5.
        const int n =
            LoadStringW(ZelvaneThisModule(), value & 0xFFFF, reinterpret_cast<LPWSTR>(&own), 0);
        message = n > 0 && own != nullptr ? std::u16string(own, static_cast<size_t>(n))
                                          : SystemText(kNoOwnText);
        message += HexCode("\r\n\r\n(0x%08X)", value);
    } else {
        // A code the system has no text for shows the general one, never the number alone.
        message = SystemText(value);
        if (message.empty()) message = SystemText(kNoOwnText);
        // One line break is enough here because system messages usually end with one of their own,
        // which leaves an empty line before the code.
        message += HexCode("\r\n(0x%08X)", value);
    }
    // The limit leaves room for the terminator in the 512 characters. An overlong message is cut
    // at its end, which is where the hex code stands.
    const size_t n = std::min(message.size(), kMaxErrorText);
    message.copy(text, n);
    text[n] = 0;
}

int ShowErrorMessageBox(ErrorCode code, HWND hParent)
{
    // The user's own cancelling, of a smart card prompt or of an operation, is not reported as an
    // error.
    if (code == kSmartCardCancelled || code == kOperationCancelled) return 0;
    WCHAR text[512];
    FormatErrorMessage(code, text);
    TraceLogF(u"Error description: %ws", text);
    return MessageBoxW(hParent, text, TranslateString("Warning"), MB_OK | MB_ICONWARNING);
}

// ---------------------------------------------------------------------------------------------
// Removing a control and its room

void RemoveDialogItem(HWND hDlg, int id, int idAbove)
{
    HWND item = GetDlgItem(hDlg, id);
    if (item == nullptr) return;
    // Without idAbove the previous sibling is taken, which depends on the order of the controls in
    // the template. If idAbove is given but not found, above is null and only the item's own
    // height is closed up.
    HWND above = idAbove != 0 ? GetDlgItem(hDlg, idAbove) : GetWindow(item, GW_HWNDPREV);
    auto clientRect = [hDlg](HWND h) {
        RECT rc;
        GetWindowRect(h, &rc);
        // The two corners are mapped as two points from screen to dialog client coordinates, the
        // coordinates SetWindowPos expects when it moves a child.
        MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&rc), 2);
        return rc;
    };
    const RECT removed = clientRect(item);
    const int top = above != nullptr ? clientRect(above).bottom : removed.top;
    // The gap above the control is removed with it: for a control from 100 to 120 below one ending
    // at 94, the amount is 120 - 94 = 26, not 20.
    const int amount = removed.bottom - top;
    if (amount <= 0) {
        ShowWindow(item, SW_HIDE); // nothing to close up, but the control still goes
        return;
    }
    // Each rectangle is read just before its control is changed, and compared with the item's
    // original one in removed. SWP_NOZORDER keeps the sibling order, on which this walk depends.
    for (HWND h = GetWindow(hDlg, GW_CHILD); h != nullptr; h = GetWindow(h, GW_HWNDNEXT)) {
        const RECT rc = clientRect(h);
        // This test comes first because the item, and a control with exactly its rectangle, would
        // also satisfy the containing test below and be shortened instead of hidden.
        if (h == item || (rc.left >= removed.left && rc.right <= removed.right &&
                          rc.top >= removed.top && rc.bottom <= removed.bottom)) {
            ShowWindow(h, SW_HIDE);
        } else if (rc.left <= removed.left && rc.right >= removed.right && rc.top <= removed.top &&
                   rc.bottom >= removed.bottom) {
            // SWP_NOMOVE makes the zero position irrelevant; a surrounding group box keeps its top
            // left corner and loses height only.
            SetWindowPos(h, nullptr, 0, 0, rc.right - rc.left, rc.bottom - rc.top - amount,
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        } else if (rc.top >= removed.bottom) {
            // Controls starting at or below the removed bottom move up, whatever their horizontal
            // position. With an amount of 26, one at 130 goes to 104. A control that only partly
            // overlaps the item's height stays where it is.
            SetWindowPos(h, nullptr, rc.left, rc.top - amount, 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
    }
    RECT dlg;
    GetWindowRect(hDlg, &dlg);
    // The outer window size is reduced, so caption and frame keep their height and the client area
    // loses exactly the amount. The position does not change, so a dialog centred before this call
    // is no longer centred.
    SetWindowPos(hDlg, nullptr, 0, 0, dlg.right - dlg.left, dlg.bottom - dlg.top - amount,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}
