/*
 * Runs the viewer's modal dialogs and the print dialog's Advanced page from resource templates.
 * For most dialogs, a Dialog_ function builds a data struct on its stack and RunDialog passes it
 * to the dialog procedure, which stores the pointer in the window during WM_INITDIALOG and reads
 * it back for later messages. OK writes the results into the struct before closing, and the
 * Dialog_ function then hands them out or frees them. The options dialog instead edits the
 * caller's preferences directly, and the print page writes its data when the sheet applies. The
 * zoom list code serves both the options and the zoom dialog.
 */
#include "pdf/signing/ViewerDialogs.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/AppTools.h"
#include "pdf/base/AppUtil.h"
#include "pdf/base/DialogSizer.h"
#include "pdf/base/FileHistory.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "pdf/engine/InverseSearch.h"
#include "pdf/engine/PrintAdvancedData.h"
#include "pdf/signing/SigningDialogs.h"
#include "platform/core/StringConv.h"
#include "platform/resources/Resources.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/WinGdi.h"

#include <charconv>
#include <cstdlib>
#include <memory>

namespace {

// The strings made by the str and win helpers are released with free here, not with delete[].
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using WText = std::unique_ptr<WCHAR, FreeDeleter>;

// The restricted zoom list runs from 800% (index 7) to 25% (index 14).
constexpr int kRestrictedFirst = 7;
// Both ends are included, so the restricted list has 14 - 7 + 1 = 8 rows.
constexpr int kRestrictedLast = 14;
// The row drawn as "-". It also divides the translated words before it from the percentages after
// it.
constexpr int kSeparatorIndex = 3;
// In percent. These limits apply to typed numbers only; rows picked from the list take their value
// from the table.
constexpr float kMinZoom = 10;
constexpr float kMaxZoom = 6400;

// Runs parallel to gZoomDialogValues: index 7 is "800%" here and 800 there. A row added or moved
// in one table must be added or moved in the other.
const char* const kZoomTexts[kZoomDialogValueCount] = {
    "Fit Page", "Fit Width", "Fit Content", "-",    "6400%", "3200%", "1600%", "800%", "400%",
    "200%",     "150%",      "125%",        "100%", "50%",   "25%",   "12.5%", "10%",
};

// In list order: the index is the display mode.
const char* const kDisplayModeTexts[] = {
    "Automatic",         "Single Page",          "Facing", "Book View", "Continuous",
    "Continuous Facing", "Continuous Book View",
};

// The row number is passed to GetLanguageCodeByIndex, so this order must match the order of the
// codes there.
const WCHAR* const kLanguageNames[] = {
    u"English",
    u"Chinese Simplified (简体中文)",
    u"Chinese Traditional (繁體中文)",
};

// The English text is the key for the translation. An ampersand in it marks the access key of the
// control.
void SetText(HWND hDlg, int id, const char* english)
{
    SetDlgItemTextW(hDlg, id, TranslateString(english));
}

void SetTitle(HWND hDlg, const char* english)
{
    SetWindowTextW(hDlg, TranslateString(english));
}

// A box in the indeterminate state counts as not checked.
bool IsChecked(HWND hDlg, int id)
{
    return SendDlgItemMessageW(hDlg, id, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void SetCheck(HWND hDlg, int id, bool checked)
{
    SendDlgItemMessageW(hDlg, id, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

// Checks id and clears the other buttons of first..last.
void CheckRadio(HWND hDlg, int first, int last, int id)
{
    // Relies on the resource ids from first to last being consecutive and belonging to one group.
    // An id outside the range would clear them all.
    for (int i = first; i <= last; ++i)
        SetCheck(hDlg, i, i == id);
}

void FocusEdit(HWND hDlg, int id)
{
    HWND edit = GetDlgItem(hDlg, id);
    // Selects the whole text, so that typing replaces it.
    SendMessageW(edit, EM_SETSEL, 0, -1);
    SetFocus(edit);
}

// Null until WM_INITDIALOG has stored the pointer. Windows sends some messages, such as
// WM_SETFONT, before that, so the procedures test for null.
template <typename T> T* DataOf(HWND hDlg)
{
    return reinterpret_cast<T*>(GetWindowLongPtrW(hDlg, DWLP_USER));
}

// Stores the creation parameter for DataOf. Nothing checks the type, so T must be the same in both
// calls and match what was passed to RunDialog.
template <typename T> T* TakeData(HWND hDlg, LPARAM lp)
{
    SetWindowLongPtrW(hDlg, DWLP_USER, lp);
    return reinterpret_cast<T*>(lp);
}

// Returns the value given to EndDialog, or 0 or -1 when the dialog could not be created. Callers
// therefore test for IDOK rather than for IDCANCEL. The call returns only after the dialog has
// closed, so data may live on the caller's stack.
INT_PTR RunDialog(HWND hwnd, UINT id, DLGPROC proc, void* data)
{
    return DialogBoxParamW(ZelvaneThisModule(), MAKEINTRESOURCEW(id), hwnd, proc,
                           reinterpret_cast<LPARAM>(data));
}

// The number a text begins with, read the same way in every locale; false when it begins with
// none.
bool LeadingNumber(const WCHAR* text, float* value)
{
    if (text == nullptr) return false;
    while (*text != 0 && str::IsWs(*text))
        ++text;
    // Takes at most 63 characters and stops at the first one outside ASCII, which is enough for
    // the number at the front.
    char ascii[64];
    size_t n = 0;
    for (; n + 1 < sizeof ascii && text[n] != 0 && text[n] < 0x80; ++n)
        ascii[n] = static_cast<char>(text[n]);
    ascii[n] = '\0';
    // std::from_chars does not accept a leading plus sign, so it is stepped over: "+150%" gives
    // 150.
    const char* begin = ascii[0] == '+' ? ascii + 1 : ascii;
    // Parsing stops at the first character that does not belong to the number and uses a point in
    // every locale: "12.5%" gives 12.5, while "12,5" gives 12.
    auto result = std::from_chars(begin, ascii + n, *value);
    return result.ec == std::errc() && result.ptr != begin;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Zoom list

void FillZoomCombo(HWND hDlg, bool restricted, float currZoom)
{
    // The same restricted flag must be given to ReadZoomCombo, which uses it to turn the row back
    // into a table index.
    int first = restricted ? kRestrictedFirst : 0;
    int last = restricted ? kRestrictedLast : kZoomDialogValueCount - 1;
    for (int i = first; i <= last; ++i) {
        // Only the three words before the separator are translated. The other texts are converted
        // from UTF-8, and converted keeps them alive during the call.
        const WCHAR* text = i < kSeparatorIndex ? TranslateString(kZoomTexts[i]) : nullptr;
        WText converted(text == nullptr ? str::ToWide(kZoomTexts[i], CP_UTF8) : nullptr);
        SendDlgItemMessageW(hDlg, IDC_DEFAULT_ZOOM, CB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(text != nullptr ? text : converted.get()));
    }
    for (int i = first; i <= last; ++i) {
        // A row is the table index less first: in the restricted list 100 has index 12 and becomes
        // row 12 - 7 = 5. The separator is left out because its value 0 is no zoom.
        if (i != kSeparatorIndex && gZoomDialogValues[i] == currZoom)
            SendDlgItemMessageW(hDlg, IDC_DEFAULT_ZOOM, CB_SETCURSEL, i - first, 0);
    }
    // No row matched, which also happens when the zoom lies outside the restricted range. The
    // value goes into the edit field instead, so 110 shows as "110%".
    if (SendDlgItemMessageW(hDlg, IDC_DEFAULT_ZOOM, CB_GETCURSEL, 0, 0) == CB_ERR) {
        WText text(str::Format(u"%.0f%%", static_cast<double>(currZoom)));
        SetDlgItemTextW(hDlg, IDC_DEFAULT_ZOOM, text.get());
    }
}

// Prefers the selected row and reads the typed text only when no row is selected. The fallback is
// returned for the separator and for text that does not begin with a positive number.
float ReadZoomCombo(HWND hDlg, bool restricted, float fallback)
{
    auto idx = static_cast<int>(SendDlgItemMessageW(hDlg, IDC_DEFAULT_ZOOM, CB_GETCURSEL, 0, 0));
    if (idx != CB_ERR) {
        // Undoes the shift made when filling: restricted row 5 becomes index 12, which is 100.
        idx += restricted ? kRestrictedFirst : 0;
        if (idx < 0 || idx >= kZoomDialogValueCount || idx == kSeparatorIndex) return fallback;
        return gZoomDialogValues[idx];
    }
    WText text(win::GetText(GetDlgItem(hDlg, IDC_DEFAULT_ZOOM)));
    float zoom = 0;
    // Written as a negated comparison so that it refuses NaN, which std::from_chars can produce
    // from text, along with zero and negative numbers.
    if (!LeadingNumber(text.get(), &zoom) || !(zoom > 0)) return fallback;
    // Typed values are pulled into the range: 5 becomes 10 and 9000 becomes 6400.
    if (zoom < kMinZoom) return kMinZoom;
    if (zoom > kMaxZoom) return kMaxZoom;
    return zoom;
}

// ---------------------------------------------------------------------------------------------
// Removing a control

// ---------------------------------------------------------------------------------------------
// 130: document password

namespace {

INT_PTR PasswordDlgProc(HWND hDlg, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_INITDIALOG) {
        auto* data = TakeData<Dialog_GetPassword_Data>(hDlg, lp);
        // Cleared first, so that cancelling leaves null for Dialog_GetPassword to free.
        data->pwdOut = nullptr;
        SetTitle(hDlg, "Enter password");
        SetText(hDlg, IDC_GET_PASSWORD_LABEL, "Enter password for this document:");
        SetDlgItemTextW(hDlg, IDC_GET_PASSWORD_EDIT, u"");
        // The edit field takes no more than 32 typed characters.
        SendDlgItemMessageW(hDlg, IDC_GET_PASSWORD_EDIT, EM_LIMITTEXT, 32, 0);
        SetText(hDlg, IDOK, "OK");
        SetText(hDlg, IDCANCEL, "Cancel");
        CenterDialog(hDlg);
        SetFocus(GetDlgItem(hDlg, IDC_GET_PASSWORD_EDIT));
        // FALSE tells the dialog manager that the focus has been set here; with TRUE it would move
        // the focus to its own choice. The other dialogs that set the focus do the same.
        return FALSE;
    }
    auto* data = DataOf<Dialog_GetPassword_Data>(hDlg);
    if (msg != WM_COMMAND || data == nullptr) return FALSE;
    switch (LOWORD(wp)) {
    case IDOK:
        // The text from the edit field passes to the struct and from there to the caller of
        // Dialog_GetPassword.
        data->pwdOut = win::GetText(GetDlgItem(hDlg, IDC_GET_PASSWORD_EDIT));
        // OK sets the flag whenever the caller supplied one, without asking the user. Cancel
        // leaves it as it was.
        if (data->remember != nullptr) *data->remember = true;
        EndDialog(hDlg, IDOK);
        return TRUE;
    case IDCANCEL: EndDialog(hDlg, IDCANCEL); return TRUE;
    default: return FALSE;
    }
}

} // namespace

// Returns the typed password, to be released with free, or null when the dialog was cancelled or
// could not be shown. An empty password is still a result and differs from null.
WCHAR* Dialog_GetPassword(HWND hwndParent, bool* rememberPassword)
{
    Dialog_GetPassword_Data data{nullptr, rememberPassword};
    INT_PTR res = RunDialog(hwndParent, IDD_DIALOG_GET_PASSWORD, PasswordDlgProc, &data);
    if (res != IDOK) {
        free(data.pwdOut);
        return nullptr;
    }
    return data.pwdOut;
}

// ---------------------------------------------------------------------------------------------
// 129: go to page

namespace {

INT_PTR GoToPageDlgProc(HWND hDlg, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_INITDIALOG) {
        auto* data = TakeData<Dialog_GoToPage_Data>(hDlg, lp);
        data->newPageLabel = nullptr;
        HWND edit = GetDlgItem(hDlg, IDC_GOTO_PAGE_EDIT);
        // Removes the digits-only style from the edit field, because page labels may be words or
        // roman numerals such as "iv".
        if (!data->onlyNumeric)
            SetWindowLongW(edit, GWL_STYLE,
                           static_cast<LONG>(static_cast<DWORD>(GetWindowLongW(edit, GWL_STYLE)) &
                                             ~ES_NUMBER));
        SetTitle(hDlg, "Go to page");
        SetText(hDlg, IDC_GOTO_PAGE_LABEL, "&Go to page:");
        SetDlgItemTextW(hDlg, IDC_GOTO_PAGE_EDIT, data->currPageLabel);
        // The translation is used as a format string, so it has to keep exactly one %d for the
        // page count.
        WText of(str::Format(TranslateString("(of %d)"), data->pageCount));
        SetDlgItemTextW(hDlg, IDC_GOTO_PAGE_LABEL_OF, of.get());
        SetText(hDlg, IDOK, "Go to page");
        SetText(hDlg, IDCANCEL, "Cancel");
        CenterDialog(hDlg);
        FocusEdit(hDlg, IDC_GOTO_PAGE_EDIT);
        return FALSE;
    }
    auto* data = DataOf<Dialog_GoToPage_Data>(hDlg);
    if (msg != WM_COMMAND || data == nullptr) return FALSE;
    switch (LOWORD(wp)) {
    case IDOK:
        // The text is returned as typed. Neither the page range nor the label is checked in this
        // dialog, so that is left to the caller.
        data->newPageLabel = win::GetText(GetDlgItem(hDlg, IDC_GOTO_PAGE_EDIT));
        EndDialog(hDlg, IDOK);
        return TRUE;
    case IDCANCEL: EndDialog(hDlg, IDCANCEL); return TRUE;
    default: return FALSE;
    }
}

} // namespace

// Returns the entered label, to be released with free, or null on anything but OK.
// currentPageLabel is only borrowed while the dialog is open.
WCHAR* Dialog_GoToPage(HWND hwnd, const WCHAR* currentPageLabel, int pageCount, bool onlyNumeric)
{
    Dialog_GoToPage_Data data{currentPageLabel, pageCount, onlyNumeric, nullptr};
    INT_PTR res = RunDialog(hwnd, IDD_DIALOG_GOTO_PAGE, GoToPageDlgProc, &data);
    if (res != IDOK) {
        free(data.newPageLabel);
        return nullptr;
    }
    return data.newPageLabel;
}

// ---------------------------------------------------------------------------------------------
// 137: find

namespace {

// Replaces the window procedure of the find field. ExtendedEditWndProc sees each message first and
// may consume it; the rest goes to the procedure that was there before.
LRESULT FindEditWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    // The data pointer is stored in the dialog, not in the edit field, so it is fetched through
    // the parent window.
    auto* data = DataOf<Dialog_Find_Data>(GetParent(hwnd));
    if (ExtendedEditWndProc(hwnd, msg, wp)) return 0;
    if (data == nullptr || data->editWndProc == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
    // CallWindowProcW is required because the value from SetWindowLongPtrW may be a handle rather
    // than a plain function address.
    return CallWindowProcW(data->editWndProc, hwnd, msg, wp, lp);
}

INT_PTR FindDlgProc(HWND hDlg, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_INITDIALOG) {
        auto* data = TakeData<Dialog_Find_Data>(hDlg, lp);
        SetTitle(hDlg, "Find");
        SetText(hDlg, IDC_FIND_LABEL, "&Find what:");
        SetText(hDlg, IDC_MATCH_CASE, "&Match case");
        SetText(hDlg, IDC_FIND_NEXT_HINT, "Hint: Use the F3 key for finding again");
        SetText(hDlg, IDOK, "Find");
        SetText(hDlg, IDCANCEL, "Cancel");
        // searchTerm carries text both ways: the previous search on the way in, and the newly
        // typed text on the way out.
        if (data->searchTerm != nullptr) SetDlgItemTextW(hDlg, IDC_FIND_EDIT, data->searchTerm);
        // From here on the field no longer refers to the caller's string, so after a cancel there
        // is nothing for Dialog_Find to free.
        data->searchTerm = nullptr;
        SetCheck(hDlg, IDC_MATCH_CASE, data->matchCase);
        HWND edit = GetDlgItem(hDlg, IDC_FIND_EDIT);
        // The dialog's data was stored by TakeData above, so the new procedure can find it. Until
        // this assignment is done it sees a null editWndProc and uses the default handling.
        data->editWndProc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(FindEditWndProc)));
        CenterDialog(hDlg);
        FocusEdit(hDlg, IDC_FIND_EDIT);
        return FALSE;
    }
    auto* data = DataOf<Dialog_Find_Data>(hDlg);
    if (msg != WM_COMMAND || data == nullptr) return FALSE;
    switch (LOWORD(wp)) {
    case IDOK:
        data->searchTerm = win::GetText(GetDlgItem(hDlg, IDC_FIND_EDIT));
        data->matchCase = IsChecked(hDlg, IDC_MATCH_CASE);
        EndDialog(hDlg, IDOK);
        return TRUE;
    case IDCANCEL: EndDialog(hDlg, IDCANCEL); return TRUE;
    default: return FALSE;
    }
}

} // namespace

WCHAR* Dialog_Find(HWND hwnd, const WCHAR* previousSearch, bool* matchCase)
{
    // The const_cast only fits the shared field; the previous search text is read and never
    // written. A null matchCase starts the box cleared.
    Dialog_Find_Data data{const_cast<WCHAR*>(previousSearch), matchCase != nullptr && *matchCase,
                          nullptr};
    INT_PTR res = RunDialog(hwnd, IDD_FIND, FindDlgProc, &data);
    if (res != IDOK) {
        // A dialog that was never made still holds the caller's text, which is not ours to free.
        if (data.searchTerm != previousSearch) free(data.searchTerm);
        return nullptr;
    }
    // The caller's flag changes only after OK.
    if (matchCase != nullptr) *matchCase = data.matchCase;
    return data.searchTerm;
}

// ---------------------------------------------------------------------------------------------
// 134: change language

namespace {

// Shared by OK and a double click on a row. Without a selection LB_GETCURSEL gives -1, so the code
// becomes null even though the dialog ends with IDOK.
void EndWithLanguage(HWND hDlg, Dialog_ChangeLanguage_Data* data)
{
    auto sel =
        static_cast<int>(SendDlgItemMessageW(hDlg, IDC_CHANGE_LANG_LANG_LIST, LB_GETCURSEL, 0, 0));
    data->langCode = sel >= 0 ? GetLanguageCodeByIndex(sel) : nullptr;
    EndDialog(hDlg, IDOK);
}

INT_PTR ChangeLanguageDlgProc(HWND hDlg, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_INITDIALOG) {
        auto* data = TakeData<Dialog_ChangeLanguage_Data>(hDlg, lp);
        // When the dialog is resized, the buttons move with its lower right corner and the list
        // takes up the new space. The entry with DS_EndList closes the table.
        static const DialogSizerItem kSizing[] = {
            {IDOK, DS_MoveX | DS_MoveY},
            {IDCANCEL, DS_MoveX | DS_MoveY},
            {IDC_CHANGE_LANG_LANG_LIST, DS_SizeX | DS_SizeY},
            {0, DS_EndList},
        };
        DialogSizer::Install(hDlg, kSizing);
        SetTitle(hDlg, "Change Language");
        HWND list = GetDlgItem(hDlg, IDC_CHANGE_LANG_LANG_LIST);
        int i = 0;
        for (const WCHAR* name : kLanguageNames) {
            SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
            const char* code = GetLanguageCodeByIndex(i);
            // Selects the row of the current language. With no current code, or one that is not in
            // the list, no row is selected.
            if (data->langCode != nullptr && str::Eq(code, data->langCode))
                SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(i), 0);
            ++i;
        }
        // Takes right-to-left layout off the list alone, so the language names keep their
        // left-to-right form in a mirrored dialog.
        SetWindowLongW(list, GWL_EXSTYLE,
                       static_cast<LONG>(static_cast<DWORD>(GetWindowLongW(list, GWL_EXSTYLE)) &
                                         ~WS_EX_LAYOUTRTL));
        SetText(hDlg, IDOK, "OK");
        SetText(hDlg, IDCANCEL, "Cancel");
        CenterDialog(hDlg);
        SetFocus(list);
        return FALSE;
    }
    auto* data = DataOf<Dialog_ChangeLanguage_Data>(hDlg);
    if (msg != WM_COMMAND || data == nullptr) return FALSE;
    // The notification code is in the high word. It has to be tested because the list also sends
    // WM_COMMAND for other events.
    if (LOWORD(wp) == IDC_CHANGE_LANG_LANG_LIST && HIWORD(wp) == LBN_DBLCLK) {
        EndWithLanguage(hDlg, data);
        return TRUE;
    }
    switch (LOWORD(wp)) {
    case IDOK: EndWithLanguage(hDlg, data); return TRUE;
    case IDCANCEL: EndDialog(hDlg, IDCANCEL); return TRUE;
    default: return FALSE;
    }
}

} // namespace

const char* Dialog_ChangeLanguge(HWND hwnd, const char* currLangCode)
{
    Dialog_ChangeLanguage_Data data{currLangCode};
    INT_PTR res = RunDialog(hwnd, IDD_CHANGE_LANGUAGE, ChangeLanguageDlgProc, &data);
    // The result has to be tested because langCode still holds the current language after a
    // cancel. Null thus means no choice, whether by cancel or by OK with no row selected.
    return res == IDOK ? data.langCode : nullptr;
}

// ---------------------------------------------------------------------------------------------
// 135: new version

namespace {

INT_PTR NewVersionDlgProc(HWND hDlg, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_INITDIALOG) {
        auto* data = TakeData<Dialog_NewVersion_Data>(hDlg, lp);
        SetTitle(hDlg, "PalisorPDF Update");
        // The version is text, so the translated format must keep its %s; the same goes for the
        // next message.
        WText have(str::Format(TranslateString("You have version %s"), data->currVersion));
        SetDlgItemTextW(hDlg, IDC_YOU_HAVE, have.get());
        WText available(
            str::Format(TranslateString("New version %s is available. Download new version?"),
                        data->newVersion));
        SetDlgItemTextW(hDlg, IDC_NEW_AVAILABLE, available.get());
        SetText(hDlg, IDC_SKIP_THIS_VERSION, "&Skip this version");
        SetCheck(hDlg, IDC_SKIP_THIS_VERSION, false);
        SetText(hDlg, IDOK, "Download");
        SetText(hDlg, IDCANCEL, "&No, thanks");
        CenterDialog(hDlg);
        SetFocus(GetDlgItem(hDlg, IDOK));
        return FALSE;
    }
    auto* data = DataOf<Dialog_NewVersion_Data>(hDlg);
    if (msg != WM_COMMAND || data == nullptr) return FALSE;
    int id = LOWORD(wp);
    // Closing the window or pressing Esc also arrives as IDCANCEL and so counts as a refusal.
    if (id != IDOK && id != IDCANCEL) return FALSE;
    // The box is honoured for both answers, so a version can be skipped while declining the
    // download.
    if (IsChecked(hDlg, IDC_SKIP_THIS_VERSION)) data->skipThisVersion = true;
    // The dialog ends with IDYES or IDNO, unlike the others here, and the caller must test for
    // those.
    EndDialog(hDlg, id == IDOK ? IDYES : IDNO);
    return TRUE;
}

} // namespace

INT_PTR Dialog_NewVersionAvailable(HWND hwnd, const WCHAR* currentVersion, const WCHAR* newVersion,
                                   bool* skipThisVersion)
{
    Dialog_NewVersion_Data data{currentVersion, newVersion, false};
    INT_PTR res = RunDialog(hwnd, IDD_DIALOG_NEW_VERSION, NewVersionDlgProc, &data);
    // The flag is only ever raised. A box left clear does not reset a true value the caller
    // already had.
    if (skipThisVersion != nullptr && data.skipThisVersion) *skipThisVersion = true;
    return res;
}

// ---------------------------------------------------------------------------------------------
// 138: zoom factor

namespace {

INT_PTR ZoomDlgProc(HWND hDlg, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_INITDIALOG) {
        auto* data = TakeData<Dialog_CustomZoom_Data>(hDlg, lp);
        // forChm selects the short list from 800% to 25%. The same flag is used again when
        // reading, so that rows map back to the right values.
        FillZoomCombo(hDlg, data->forChm, data->zoomArg);
        SetTitle(hDlg, "Zoom factor");
        SetText(hDlg, IDC_MAGNIFICATION_LABEL, "&Magnification:");
        SetText(hDlg, IDOK, "Zoom");
        SetText(hDlg, IDCANCEL, "Cancel");
        CenterDialog(hDlg);
        SetFocus(GetDlgItem(hDlg, IDC_DEFAULT_ZOOM));
        return FALSE;
    }
    auto* data = DataOf<Dialog_CustomZoom_Data>(hDlg);
    if (msg != WM_COMMAND || data == nullptr) return FALSE;
    switch (LOWORD(wp)) {
    case IDOK:
        // The zoom passed in is the fallback, so unusable text keeps the current zoom and still
        // counts as OK.
        data->zoomResult = ReadZoomCombo(hDlg, data->forChm, data->zoomArg);
        EndDialog(hDlg, IDOK);
        return TRUE;
    case IDCANCEL: EndDialog(hDlg, IDCANCEL); return TRUE;
    default: return FALSE;
    }
}

} // namespace

// Changes *currZoomInOut only when the dialog ends with OK; false means that the value is
// untouched.
bool Dialog_CustomZoom(HWND hwnd, bool forChm, float* currZoomInOut)
{
    if (currZoomInOut == nullptr) return false;
    Dialog_CustomZoom_Data data{*currZoomInOut, *currZoomInOut, forChm};
    if (RunDialog(hwnd, IDD_DIALOG_CUSTOM_ZOOM, ZoomDlgProc, &data) != IDOK) return false;
    *currZoomInOut = data.zoomResult;
    return true;
}

// ---------------------------------------------------------------------------------------------
// 136: options

namespace {

// Takes ownership of text, which may be null, and frees the old string. The two must not be the
// same pointer, or the field would be left pointing at freed memory.
void ReplaceText(WCHAR** field, WCHAR* text)
{
    free(*field);
    *field = text;
}

// The first matching state wins: already the default, then portable mode, then changeable. The
// button works only in the last one, and there only with permission to use the registry.
void ShowDefaultReaderButton(HWND hDlg)
{
    HWND button = GetDlgItem(hDlg, IDC_SET_DEFAULT_READER);
    if (IsExeAssociatedWithPdfExtension()) {
        SetText(hDlg, IDC_SET_DEFAULT_READER, "PalisorPDF is your default PDF reader");
        EnableWindow(button, FALSE);
    } else if (IsRunningInPortableMode()) {
        SetText(hDlg, IDC_SET_DEFAULT_READER,
                "Default PDF reader can't be changed in portable mode");
        EnableWindow(button, FALSE);
    } else {
        SetText(hDlg, IDC_SET_DEFAULT_READER, "Make PalisorPDF my default PDF reader");
        EnableWindow(button, HasPermission(Perm_RegistryAccess));
    }
}

void FillInverseSearch(HWND hDlg, const GlobalPrefs* prefs)
{
    HWND combo = GetDlgItem(hDlg, IDC_CMDLINE);
    // A stored command is used as it is. Without one, detection gets the combo box too and
    // supplies the text to select.
    WText cmd(prefs->InverseSearchCmdLine != nullptr ? str::Dup(prefs->InverseSearchCmdLine)
                                                     : AutoDetectInverseSearchCommands(combo));
    if (cmd == nullptr) return;
    // Start index -1 makes the search cover the whole list.
    LRESULT idx = SendMessageW(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                               reinterpret_cast<LPARAM>(cmd.get()));
    // Added only when it is not listed yet, so the command does not show up twice.
    if (idx == CB_ERR)
        idx = SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(cmd.get()));
    SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(idx), 0);
}

// Tells SaveOptions whether the inverse search section is in use. The style bit of the control
// itself is read, and a control that no longer exists gives 0 and thus false.
bool InverseSearchShown(HWND hDlg)
{
    return (static_cast<DWORD>(
                GetWindowLongW(GetDlgItem(hDlg, IDC_SECTION_INVERSESEARCH), GWL_STYLE)) &
            WS_VISIBLE) != 0;
}

// Fills the controls from the preferences without changing them. Sections that do not apply are
// taken out at the end, once their texts and states have been set.
void InitOptions(HWND hDlg, const GlobalPrefs* prefs)
{
    SetTitle(hDlg, "PalisorPDF Options");
    SetText(hDlg, IDC_SECTION_VIEW, "View");
    SetText(hDlg, IDC_DEFAULT_LAYOUT_LABEL, "Default &Layout:");
    SetText(hDlg, IDC_DEFAULT_ZOOM_LABEL, "Default &Zoom:");
    SetText(hDlg, IDC_SECTION_ADVANCED, "Advanced");
    SetText(hDlg, IDC_SECTION_INVERSESEARCH, "Set inverse search command-line");
    SetText(hDlg, IDC_CMDLINE_LABEL,
            "Enter the command-line to invoke when you double-click on the PDF document:");
    SetText(hDlg, IDOK, "OK");
    SetText(hDlg, IDCANCEL, "Cancel");

    for (const char* mode : kDisplayModeTexts)
        SendDlgItemMessageW(hDlg, IDC_DEFAULT_LAYOUT, CB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(TranslateString(mode)));
    // The mode doubles as the row number, which works because the texts were added in the order of
    // the modes.
    DisplayMode mode = DisplayModeFromString(prefs->DefaultDisplayMode, DM_AUTOMATIC);
    SendDlgItemMessageW(hDlg, IDC_DEFAULT_LAYOUT, CB_SETCURSEL, static_cast<WPARAM>(mode), 0);
    FillZoomCombo(hDlg, false, GetDefaultZoom(prefs));

    SetText(hDlg, IDC_SHOW_TOC, "Show the &sidebar when available");
    SetCheck(hDlg, IDC_SHOW_TOC, prefs->EnableSidebar != 0);
    SetText(hDlg, IDC_GLOBAL_PREFS_ONLY, "&Remember these settings for each document");
    SetCheck(hDlg, IDC_GLOBAL_PREFS_ONLY, prefs->RememberStatePerDocument);
    // Remembering settings for each document depends on remembering opened files, so the box is
    // greyed when that is off. OptionsDlgProc repeats this when the user clicks the other box.
    EnableWindow(GetDlgItem(hDlg, IDC_GLOBAL_PREFS_ONLY), prefs->RememberOpenedFiles);
    SetText(hDlg, IDC_USE_SYS_COLORS, "Replace document &colors with Windows color scheme");
    SetCheck(hDlg, IDC_USE_SYS_COLORS, prefs->UseSysColors);
    SetText(hDlg, IDC_AUTO_UPDATE_CHECKS, "Automatically check for &updates");
    SetCheck(hDlg, IDC_AUTO_UPDATE_CHECKS, prefs->CheckForUpdates);
    // The box shows the stored value but can't be changed, and SaveOptions writes false whatever
    // it shows.
    EnableWindow(GetDlgItem(hDlg, IDC_AUTO_UPDATE_CHECKS), FALSE);
    SetText(hDlg, IDC_REMEMBER_OPENED_FILES, "Remember &opened files");
    SetCheck(hDlg, IDC_REMEMBER_OPENED_FILES, prefs->RememberOpenedFiles);
    ShowDefaultReaderButton(hDlg);

    // Black text on white: document colours and Windows colours are the same.
    if (GetSysColor(COLOR_WINDOWTEXT) == RGB(0, 0, 0) &&
        GetSysColor(COLOR_WINDOW) == RGB(255, 255, 255))
        RemoveDialogItem(hDlg, IDC_USE_SYS_COLORS, IDC_GLOBAL_PREFS_ONLY);

    // The inverse search section needs both the preference and disk access; otherwise it is taken
    // out of the dialog.
    if (prefs->EnableTeXEnhancements && HasPermission(Perm_DiskAccess))
        FillInverseSearch(hDlg, prefs);
    else
        RemoveDialogItem(hDlg, IDC_SECTION_INVERSESEARCH, IDC_SECTION_ADVANCED);

    CenterDialog(hDlg);
    SetFocus(GetDlgItem(hDlg, IDC_DEFAULT_LAYOUT));
}

// Runs on OK only and copies the controls into the preferences in memory. Writing them to disk is
// not done here.
void SaveOptions(HWND hDlg, GlobalPrefs* prefs)
{
    auto mode = static_cast<int>(SendDlgItemMessageW(hDlg, IDC_DEFAULT_LAYOUT, CB_GETCURSEL, 0, 0));
    // With no row selected the mode is -1, which SetDefaultDisplayMode ignores, so the old
    // preference stays.
    SetDefaultDisplayMode(prefs, mode);
    // The present default is the fallback, so choosing the separator or typing a word leaves the
    // zoom unchanged.
    SetDefaultZoom(prefs, ReadZoomCombo(hDlg, false, GetDefaultZoom(prefs)));
    prefs->EnableSidebar = IsChecked(hDlg, IDC_SHOW_TOC) ? 1 : 0;
    // Read even when the box is greyed, so its state survives while opened files are not being
    // remembered.
    prefs->RememberStatePerDocument = IsChecked(hDlg, IDC_GLOBAL_PREFS_ONLY);
    prefs->UseSysColors = IsChecked(hDlg, IDC_USE_SYS_COLORS);
    prefs->RememberOpenedFiles = IsChecked(hDlg, IDC_REMEMBER_OPENED_FILES);
    prefs->CheckForUpdates = false;
    // When the section was taken out its field says nothing about the user's wish, so the stored
    // command is left alone.
    if (InverseSearchShown(hDlg))
        ReplaceText(&prefs->InverseSearchCmdLine, win::GetText(GetDlgItem(hDlg, IDC_CMDLINE)));
}

// Works on the caller's GlobalPrefs rather than on a copy. Cancel leaves them unchanged because
// nothing is written before OK; the default reader button is the exception, as it acts at once.
INT_PTR OptionsDlgProc(HWND hDlg, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_INITDIALOG) {
        InitOptions(hDlg, TakeData<GlobalPrefs>(hDlg, lp));
        return FALSE;
    }
    auto* prefs = DataOf<GlobalPrefs>(hDlg);
    if (msg != WM_COMMAND || prefs == nullptr) return FALSE;
    switch (LOWORD(wp)) {
    case IDOK:
        SaveOptions(hDlg, prefs);
        EndDialog(hDlg, IDOK);
        return TRUE;
    case IDCANCEL: EndDialog(hDlg, IDCANCEL); return TRUE;
    case IDC_REMEMBER_OPENED_FILES:
        EnableWindow(GetDlgItem(hDlg, IDC_GLOBAL_PREFS_ONLY),
                     IsChecked(hDlg, IDC_REMEMBER_OPENED_FILES));
        return TRUE;
    case IDC_SET_DEFAULT_READER:
        // The permission is checked again at the moment of use and not just when the button was
        // set up.
        if (!HasPermission(Perm_RegistryAccess)) return TRUE;
        AssociateWithPdfFiles();
        // Asks again instead of assuming success, since the association may not have taken effect;
        // in that case the button stays enabled.
        if (IsExeAssociatedWithPdfExtension()) {
            SetText(hDlg, IDC_SET_DEFAULT_READER, "PalisorPDF is your default PDF reader");
            EnableWindow(GetDlgItem(hDlg, IDC_SET_DEFAULT_READER), FALSE);
            // The button just disabled had the focus, so it moves to OK to keep the keyboard
            // working.
            SetFocus(GetDlgItem(hDlg, IDOK));
        } else {
            SetText(hDlg, IDC_SET_DEFAULT_READER,
                    "PalisorPDF should now be your default PDF reader");
        }
        return TRUE;
    default: return FALSE;
    }
}

} // namespace

// IDOK means that prefs has been updated. Null preferences give IDCANCEL without showing a dialog.
INT_PTR Dialog_Settings(HWND hwnd, GlobalPrefs* prefs)
{
    if (prefs == nullptr) return IDCANCEL;
    return RunDialog(hwnd, IDD_DIALOG_SETTINGS, OptionsDlgProc, prefs);
}

// ---------------------------------------------------------------------------------------------
// 139: the print dialog's Advanced page

INT_PTR PrintAdvancedPageProc(HWND hDlg, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_INITDIALOG: {
        // A property sheet passes its page description here, not the data itself. The data pointer
        // is in the lParam that FillPrintAdvancedPage set, which is why TakeData is not used.
        auto* page = reinterpret_cast<const PROPSHEETPAGEW*>(lp);
        auto* data = page != nullptr ? reinterpret_cast<PrintAdvancedData*>(page->lParam) : nullptr;
        SetWindowLongPtrW(hDlg, DWLP_USER, reinterpret_cast<LONG_PTR>(data));
        SetText(hDlg, IDC_SECTION_PRINT_RANGE, "Print range");
        SetText(hDlg, IDC_PRINT_RANGE_ALL, "&All selected pages");
        SetText(hDlg, IDC_PRINT_RANGE_EVEN, "&Even pages only");
        SetText(hDlg, IDC_PRINT_RANGE_ODD, "&Odd pages only");
        SetText(hDlg, IDC_SECTION_PRINT_SCALE, "Page scaling");
        SetText(hDlg, IDC_PRINT_SCALE_SHRINK, "&Shrink pages to printable area (if necessary)");
        SetText(hDlg, IDC_PRINT_SCALE_FIT, "&Fit pages to printable area");
        SetText(hDlg, IDC_PRINT_SCALE_NONE, "&Use original page sizes");
        SetText(hDlg, IDC_SECTION_PRINT_COMPATIBILITY, "Compatibility");
        SetText(hDlg, IDC_PRINT_AS_IMAGE, "Print as &image (requires more memory)");
        // The labels are already set by now, so a page without data still shows its texts, only
        // without any preset choice.
        if (data == nullptr) return TRUE;
        // A range that is neither even nor odd selects all pages, so one button is always checked.
        CheckRadio(hDlg, IDC_PRINT_RANGE_ALL, IDC_PRINT_RANGE_ODD,
                   data->range == PrintRangeEven  ? IDC_PRINT_RANGE_EVEN
                   : data->range == PrintRangeOdd ? IDC_PRINT_RANGE_ODD
                                                  : IDC_PRINT_RANGE_ALL);
        // In the same way, a scale that is neither fit nor shrink selects the original page sizes.
        CheckRadio(hDlg, IDC_PRINT_SCALE_SHRINK, IDC_PRINT_SCALE_NONE,
                   data->scale == PrintScaleFit      ? IDC_PRINT_SCALE_FIT
                   : data->scale == PrintScaleShrink ? IDC_PRINT_SCALE_SHRINK
                                                     : IDC_PRINT_SCALE_NONE);
        SetCheck(hDlg, IDC_PRINT_AS_IMAGE, data->asImage);
        return TRUE;
    }
    case WM_NOTIFY: {
        auto* hdr = reinterpret_cast<const NMHDR*>(lp);
        auto* data = DataOf<PrintAdvancedData>(hDlg);
        // Only PSN_APPLY stores the choices. Until it arrives the data keeps its old values, so a
        // cancelled sheet changes nothing.
        if (hdr == nullptr || hdr->code != PSN_APPLY || data == nullptr) return FALSE;
        // All pages is the result when neither of the other buttons is checked, the mirror of the
        // presetting above.
        data->range = IsChecked(hDlg, IDC_PRINT_RANGE_EVEN)  ? PrintRangeEven
                      : IsChecked(hDlg, IDC_PRINT_RANGE_ODD) ? PrintRangeOdd
                                                             : PrintRangeAll;
        data->scale = IsChecked(hDlg, IDC_PRINT_SCALE_FIT)      ? PrintScaleFit
                      : IsChecked(hDlg, IDC_PRINT_SCALE_SHRINK) ? PrintScaleShrink
                                                                : PrintScaleNone;
        data->asImage = IsChecked(hDlg, IDC_PRINT_AS_IMAGE);
        // A dialog procedure's return value only says that the message was handled. The answer to
        // the sheet has to go through DWLP_MSGRESULT.
        SetWindowLongPtrW(hDlg, DWLP_MSGRESULT, PSNRET_NOERROR);
        return TRUE;
    }
    case WM_COMMAND: {
        int id = LOWORD(wp);
        // Depends on the ids within each radio group being consecutive, as CheckRadio does.
        bool ours = (id >= IDC_PRINT_RANGE_ALL && id <= IDC_PRINT_RANGE_ODD) ||
                    (id >= IDC_PRINT_SCALE_SHRINK && id <= IDC_PRINT_SCALE_NONE) ||
                    id == IDC_PRINT_AS_IMAGE;
        if (!ours || HIWORD(wp) != BN_CLICKED) return FALSE;
        HWND sheet = GetParent(hDlg);
        // Marks the page as changed, so that the sheet sends it PSN_APPLY.
        PropSheet_Changed(sheet, hDlg);
        // The apply button belongs to the sheet and not to this page, so it is looked up in the
        // parent.
        EnableWindow(GetDlgItem(sheet, IDC_PRINT_APPLY), TRUE);
        return TRUE;
    }
    default: return FALSE;
    }
}

// Keeps only the pointer to data, which must therefore outlive the sheet. The structure is zeroed
// first so that unused members hold no leftovers.
void FillPrintAdvancedPage(PROPSHEETPAGEW* psp, PrintAdvancedData* data)
{
    *psp = PROPSHEETPAGEW{};
    psp->dwSize = sizeof(PROPSHEETPAGEW);
    // PSP_PREMATURE creates the page together with the sheet instead of on its first showing.
    // PSP_USETITLE makes pszTitle replace the caption in the template.
    psp->dwFlags = PSP_USETITLE | PSP_PREMATURE;
    psp->hInstance = ZelvaneThisModule();
    psp->pszTemplate = MAKEINTRESOURCEW(IDD_PROPSHEET_PRINT_ADVANCED);
    psp->pszTitle = TranslateString("Advanced");
    psp->pfnDlgProc = PrintAdvancedPageProc;
    psp->lParam = reinterpret_cast<LPARAM>(data);
}

// ---------------------------------------------------------------------------------------------
// 140: add favourite

namespace {

INT_PTR AddFavoriteDlgProc(HWND hDlg, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_INITDIALOG) {
        auto* data = TakeData<Dialog_AddFav_Data>(hDlg, lp);
        data->favNameOut = nullptr;
        SetTitle(hDlg, "Add Favorite");
        // The page is given as text, so labels that are not numbers fit as well. The translation
        // must keep the %s.
        WText label(str::Format(TranslateString("Add page %s to favorites with (optional) name:"),
                                data->pageNo));
        SetDlgItemTextW(hDlg, IDC_ADD_PAGE_STATIC, label.get());
        if (data->favName != nullptr) SetDlgItemTextW(hDlg, IDC_FAV_NAME_EDIT, data->favName);
        SetText(hDlg, IDOK, "OK");
        SetText(hDlg, IDCANCEL, "Cancel");
        CenterDialog(hDlg);
        FocusEdit(hDlg, IDC_FAV_NAME_EDIT);
        return FALSE;
    }
    auto* data = DataOf<Dialog_AddFav_Data>(hDlg);
    if (msg != WM_COMMAND || data == nullptr) return FALSE;
    switch (LOWORD(wp)) {
    case IDOK: {
        WCHAR* name = win::GetText(GetDlgItem(hDlg, IDC_FAV_NAME_EDIT));
        if (name != nullptr) {
            str::TrimWhitespace(name);
            // A name of nothing but blanks is turned into null after trimming, so there is just
            // one form of "no name".
            if (*name == 0) {
                free(name);
                name = nullptr;
            }
        }
        data->favNameOut = name;
        EndDialog(hDlg, IDOK);
        return TRUE;
    }
    case IDCANCEL: EndDialog(hDlg, IDCANCEL); return TRUE;
    default: return FALSE;
    }
}

} // namespace

// True means that the favourite was confirmed, even when *nameOut is null because no name was
// entered. The name is released with free. On false *nameOut is not written.
bool Dialog_AddFavorite(HWND hwnd, const WCHAR* pageNo, const WCHAR* defaultName, WCHAR** nameOut)
{
    Dialog_AddFav_Data data{pageNo, defaultName, nullptr};
    INT_PTR res = RunDialog(hwnd, IDD_DIALOG_FAV_ADD, AddFavoriteDlgProc, &data);
    if (res != IDOK) {
        free(data.favNameOut);
        return false;
    }
    // A caller that does not want the name passes null, and the string is then freed here.
    if (nameOut != nullptr)
        *nameOut = data.favNameOut;
    else
        free(data.favNameOut);
    return true;
}
