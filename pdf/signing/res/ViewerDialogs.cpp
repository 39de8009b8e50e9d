// The viewer's dialog templates (129, 130, 134-140). Their texts are the English ones; the
// dialogs put every text through the translations when they open, so one template serves every
// language.
#include "pdf/signing/ViewerDialogs.h"

#include "platform/ui/DialogTemplate.h"

namespace {

// Not used for the print page, which is a child window; that is why Dialog takes the style as a
// parameter.
constexpr DWORD kModal = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
constexpr DWORD kButton = WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
constexpr DWORD kDefButton = WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON;
constexpr DWORD kLabel = WS_VISIBLE | SS_LEFT;
constexpr DWORD kEdit = WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
constexpr DWORD kCheck = WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX;
constexpr DWORD kGroup = WS_VISIBLE | BS_GROUPBOX;
constexpr DWORD kRadio = WS_VISIBLE | BS_AUTORADIOBUTTON;
// CBS_DROPDOWN lets the user type as well as pick, so the text may match no entry of the list.
// CBS_DROPDOWNLIST, in the next style, allows picking only, so its selection index is enough.
constexpr DWORD kEditableCombo = WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN;
constexpr DWORD kDropDownList = WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST;

// Deduces the item count from the array but keeps only its address, so the items must be static
// objects like those below, never a local array.
template <size_t N>
constexpr DIALOG_TEMPLATE_DESC Dialog(DWORD style, short cx, short cy, const WCHAR* caption,
                                      const DIALOG_ITEM_DESC (&items)[N])
{
    return DIALOG_TEMPLATE_DESC{
        DIALOG_TEMPLATE_SIGNATURE, style, 0, 0, 0, cx, cy, caption, u"MS Shell Dlg", 8, items,
        static_cast<UINT>(N)};
}

// 129: go to page.
const DIALOG_ITEM_DESC kGoToPageItems[] = {
    {u"Static", u"&Go to page:", IDC_GOTO_PAGE_LABEL, 7, 9, 48, 8, kLabel, 0},
    {u"Edit", nullptr, IDC_GOTO_PAGE_EDIT, 58, 7, 40, 14, kEdit | ES_NUMBER, 0},
    {u"Static", u"(of %d)", IDC_GOTO_PAGE_LABEL_OF, 103, 9, 60, 8, kLabel, 0},
    {u"Button", u"Go to page", IDOK, 59, 34, 50, 14, kDefButton, 0},
    {u"Button", u"Cancel", IDCANCEL, 113, 34, 50, 14, kButton, 0},
};
// A static text can't take the focus, so Alt+G goes to the next control that can: the label must
// stay right before its edit box. ES_NUMBER blocks typed letters but checks no range, so 0 or a
// page past the end can still come in. The %d must be replaced before the label is shown.
const DIALOG_TEMPLATE_DESC kGoToPage = Dialog(kModal, 170, 55, u"Go to page", kGoToPageItems);

// 130: document password.
const DIALOG_ITEM_DESC kPasswordItems[] = {
    {u"Static", u"Enter password for this document:", IDC_GET_PASSWORD_LABEL, 7, 7, 172, 8, kLabel,
     0},
    {u"Edit", nullptr, IDC_GET_PASSWORD_EDIT, 7, 19, 172, 14, kEdit | ES_PASSWORD, 0},
    {u"Button", u"OK", IDOK, 75, 42, 50, 14, kDefButton, 0},
    {u"Button", u"Cancel", IDCANCEL, 129, 42, 50, 14, kButton, 0},
};
// The size leaves 7 units beyond the outermost controls: 129 + 50 + 7 = 186 and 42 + 14 + 7 = 63.
// The other modal templates here keep the same margin.
const DIALOG_TEMPLATE_DESC kPassword = Dialog(kModal, 186, 63, u"Enter password", kPasswordItems);

// 134: change language; resizable.
const DIALOG_ITEM_DESC kLanguageItems[] = {
    {u"ListBox", nullptr, IDC_CHANGE_LANG_LANG_LIST, 7, 7, 136, 90,
     WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT, 0},
    {u"Button", u"OK", IDOK, 39, 104, 50, 14, kDefButton, 0},
    {u"Button", u"Cancel", IDCANCEL, 93, 104, 50, 14, kButton, 0},
};
// WS_THICKFRAME lets the user resize the dialog, so the item positions are only the opening layout
// and dialog code has to move the controls on WM_SIZE. LBS_NOINTEGRALHEIGHT keeps the list at the
// exact height it is given instead of cutting it to whole rows.
const DIALOG_TEMPLATE_DESC kLanguage =
    Dialog(kModal | WS_THICKFRAME, 150, 125, u"Change Language", kLanguageItems);

// 135: new version.
const DIALOG_ITEM_DESC kNewVersionItems[] = {
    {u"Static", u"You have version %s", IDC_YOU_HAVE, 7, 7, 236, 8, kLabel, 0},
    {u"Static", u"New version %s is available. Download new version?", IDC_NEW_AVAILABLE, 7, 19,
     236, 18, kLabel, 0},
    {u"Button", u"&Skip this version", IDC_SKIP_THIS_VERSION, 7, 41, 236, 10, kCheck, 0},
    {u"Button", u"Download", IDOK, 139, 58, 50, 14, kDefButton, 0},
    {u"Button", u"&No, thanks", IDCANCEL, 193, 58, 50, 14, kButton, 0},
};
// Each %s takes a version before display. IDCANCEL is the refusal, so Esc and the close box count
// as "No, thanks". The check box is independent of both buttons.
const DIALOG_TEMPLATE_DESC kNewVersion =
    Dialog(kModal, 250, 79, u"PalisorPDF Update", kNewVersionItems);

// 136: options.
const DIALOG_ITEM_DESC kOptionsItems[] = {
    {u"Button", u"View", IDC_SECTION_VIEW, 7, 7, 258, 101, kGroup, 0},
    {u"Static", u"Default &Layout:", IDC_DEFAULT_LAYOUT_LABEL, 15, 21, 70, 8, kLabel, 0},
    {u"ComboBox", nullptr, IDC_DEFAULT_LAYOUT, 90, 19, 167, 120, kDropDownList, 0},
    {u"Static", u"Default &Zoom:", IDC_DEFAULT_ZOOM_LABEL, 15, 39, 70, 8, kLabel, 0},
    {u"ComboBox", nullptr, IDC_DEFAULT_ZOOM, 90, 37, 167, 150, kEditableCombo, 0},
    {u"Button", u"Show the &sidebar when available", IDC_SHOW_TOC, 15, 57, 242, 10, kCheck, 0},
    {u"Button", u"&Remember these settings for each document", IDC_GLOBAL_PREFS_ONLY, 15, 72, 242,
     10, kCheck, 0},
    {u"Button", u"Replace document &colors with Windows color scheme", IDC_USE_SYS_COLORS, 15, 87,
     242, 10, kCheck, 0},
    {u"Button", u"Advanced", IDC_SECTION_ADVANCED, 7, 114, 258, 62, kGroup, 0},
    {u"Button", u"Automatically check for &updates", IDC_AUTO_UPDATE_CHECKS, 15, 128, 242, 10,
     kCheck, 0},
    {u"Button", u"Remember &opened files", IDC_REMEMBER_OPENED_FILES, 15, 142, 242, 10, kCheck, 0},
    {u"Button", u"Make PalisorPDF my default PDF reader", IDC_SET_DEFAULT_READER, 15, 156, 242, 14,
     kButton, 0},
    {u"Button", u"Set inverse search command-line", IDC_SECTION_INVERSESEARCH, 7, 182, 258, 52,
     kGroup, 0},
    {u"Static", u"Enter the command-line to invoke when you double-click on the PDF document:",
     IDC_CMDLINE_LABEL, 15, 195, 242, 16, kLabel, 0},
    {u"ComboBox", nullptr, IDC_CMDLINE, 15, 213, 242, 120, kEditableCombo, 0},
    {u"Button", u"OK", IDOK, 161, 241, 50, 14, kDefButton, 0},
    {u"Button", u"Cancel", IDCANCEL, 215, 241, 50, 14, kButton, 0},
};
// The group boxes don't hold their controls, they only frame them: the first ends at 7 + 101 = 108
// and the next starts at 114. A row added to it means moving everything below and raising the 262.
// The text of IDC_GLOBAL_PREFS_ONLY says the reverse of its id, so mind the sense when setting or
// reading the box.
const DIALOG_TEMPLATE_DESC kOptions =
    Dialog(kModal, 272, 262, u"PalisorPDF Options", kOptionsItems);

// 137: find.
const DIALOG_ITEM_DESC kFindItems[] = {
    {u"Static", u"&Find what:", IDC_FIND_LABEL, 7, 9, 45, 8, kLabel, 0},
    {u"Edit", nullptr, IDC_FIND_EDIT, 55, 7, 125, 14, kEdit, 0},
    {u"Button", u"&Match case", IDC_MATCH_CASE, 7, 27, 173, 10, kCheck, 0},
    {u"Static", u"Hint: Use the F3 key for finding again", IDC_FIND_NEXT_HINT, 7, 44, 173, 8,
     kLabel | WS_DISABLED, 0},
    {u"Button", u"Find", IDOK, 186, 7, 50, 14, kDefButton, 0},
    {u"Button", u"Cancel", IDCANCEL, 186, 25, 50, 14, kButton, 0},
};
const DIALOG_TEMPLATE_DESC kFind = Dialog(kModal, 243, 59, u"Find", kFindItems);

// 138: zoom factor.
const DIALOG_ITEM_DESC kZoomItems[] = {
    {u"Static", u"&Magnification:", IDC_MAGNIFICATION_LABEL, 7, 9, 55, 8, kLabel, 0},
    {u"ComboBox", nullptr, IDC_DEFAULT_ZOOM, 65, 7, 100, 150, kEditableCombo, 0},
    {u"Button", u"Zoom", IDOK, 61, 32, 50, 14, kDefButton, 0},
    {u"Button", u"Cancel", IDCANCEL, 115, 32, 50, 14, kButton, 0},
};
// Shares IDC_DEFAULT_ZOOM with the options dialog, so the same code can fill either list. Typed
// text still has to be parsed.
const DIALOG_TEMPLATE_DESC kZoom = Dialog(kModal, 172, 53, u"Zoom factor", kZoomItems);

// 139: the Advanced page of the print dialog.
const DIALOG_ITEM_DESC kPrintAdvancedItems[] = {
    {u"Button", u"Print range", IDC_SECTION_PRINT_RANGE, 7, 7, 240, 56, kGroup, 0},
    {u"Button", u"&All selected pages", IDC_PRINT_RANGE_ALL, 15, 20, 224, 10,
     kRadio | WS_GROUP | WS_TABSTOP, 0},
    {u"Button", u"&Odd pages only", IDC_PRINT_RANGE_ODD, 15, 34, 224, 10, kRadio, 0},
    {u"Button", u"&Even pages only", IDC_PRINT_RANGE_EVEN, 15, 48, 224, 10, kRadio, 0},
    {u"Button", u"Page scaling", IDC_SECTION_PRINT_SCALE, 7, 70, 240, 56, kGroup, 0},
    {u"Button", u"&Shrink pages to printable area (if necessary)", IDC_PRINT_SCALE_SHRINK, 15, 83,
     224, 10, kRadio | WS_GROUP | WS_TABSTOP, 0},
    {u"Button", u"&Fit pages to printable area", IDC_PRINT_SCALE_FIT, 15, 97, 224, 10, kRadio, 0},
    {u"Button", u"&Use original page sizes", IDC_PRINT_SCALE_NONE, 15, 111, 224, 10, kRadio, 0},
    {u"Button", u"Compatibility", IDC_SECTION_PRINT_COMPATIBILITY, 7, 133, 240, 28, kGroup, 0},
    {u"Button", u"Print as &image (requires more memory)", IDC_PRINT_AS_IMAGE, 15, 146, 224, 10,
     kCheck | WS_GROUP, 0},
};
// A property sheet page: it has no OK or Cancel because the sheet supplies the buttons. WS_GROUP
// on the first scaling button ends the range set; without it the six radio buttons would be one
// set and only one could be checked. WS_GROUP on the check box ends the second set.
const DIALOG_TEMPLATE_DESC kPrintAdvanced =
    Dialog(WS_CHILD | WS_CAPTION | DS_SETFONT, 254, 168, u"Advanced", kPrintAdvancedItems);

// 140: add favourite.
const DIALOG_ITEM_DESC kAddFavoriteItems[] = {
    {u"Static", u"Add page %s to favorites with (optional) name:", IDC_ADD_PAGE_STATIC, 7, 7, 222,
     8, kLabel, 0},
    {u"Edit", nullptr, IDC_FAV_NAME_EDIT, 7, 19, 222, 14, kEdit, 0},
    {u"Button", u"OK", IDOK, 125, 42, 50, 14, kDefButton, 0},
    {u"Button", u"Cancel", IDCANCEL, 179, 42, 50, 14, kButton, 0},
};
// The placeholder is %s, not %d, so the page goes in as text. The name is optional, so an empty
// edit box is valid input.
const DIALOG_TEMPLATE_DESC kAddFavorite =
    Dialog(kModal, 236, 63, u"Add Favorite", kAddFavoriteItems);

// An entry ties an id to a descriptor by address only; a wrong pairing still compiles and shows up
// when a dialog opens without the controls its code expects.
const RESOURCE_DATA_ENTRY kData[] = {
    {RT_DIALOG, IDD_DIALOG_GOTO_PAGE, 0, &kGoToPage, sizeof kGoToPage},
    {RT_DIALOG, IDD_DIALOG_GET_PASSWORD, 0, &kPassword, sizeof kPassword},
    {RT_DIALOG, IDD_CHANGE_LANGUAGE, 0, &kLanguage, sizeof kLanguage},
    {RT_DIALOG, IDD_DIALOG_NEW_VERSION, 0, &kNewVersion, sizeof kNewVersion},
    {RT_DIALOG, IDD_DIALOG_SETTINGS, 0, &kOptions, sizeof kOptions},
    {RT_DIALOG, IDD_FIND, 0, &kFind, sizeof kFind},
    {RT_DIALOG, IDD_DIALOG_CUSTOM_ZOOM, 0, &kZoom, sizeof kZoom},
    {RT_DIALOG, IDD_PROPSHEET_PRINT_ADVANCED, 0, &kPrintAdvanced, sizeof kPrintAdvanced},
    {RT_DIALOG, IDD_DIALOG_FAV_ADD, 0, &kAddFavorite, sizeof kAddFavorite},
};

// The count is computed from kData, so a new row is registered without a change here. The unnamed
// namespace lets the other resource files use the same names.
const ResourceRegistration kRegistration(nullptr, 0, kData, sizeof kData / sizeof kData[0]);

} // namespace

// The numbers must differ from each other and from those of the signing dialogs, 142 to 145 and
// 149 to 154.
DIALOG_RESOURCE_ID(IDD_DIALOG_GOTO_PAGE, 129);
DIALOG_RESOURCE_ID(IDD_DIALOG_GET_PASSWORD, 130);
DIALOG_RESOURCE_ID(IDD_CHANGE_LANGUAGE, 134);
DIALOG_RESOURCE_ID(IDD_DIALOG_NEW_VERSION, 135);
DIALOG_RESOURCE_ID(IDD_DIALOG_SETTINGS, 136);
DIALOG_RESOURCE_ID(IDD_FIND, 137);
DIALOG_RESOURCE_ID(IDD_DIALOG_CUSTOM_ZOOM, 138);
DIALOG_RESOURCE_ID(IDD_PROPSHEET_PRINT_ADVANCED, 139);
DIALOG_RESOURCE_ID(IDD_DIALOG_FAV_ADD, 140);
