// The templates of the signing dialogs (142-145, 149-151, 154). Their texts are the English
// ones; each dialog shows them through TranslateString when it opens, so one template serves
// every language.
#include "pdf/signing/SigningDialogs.h"

#include "platform/ui/DialogTemplate.h"

#include <cstddef>

namespace {

// DS_SETFONT says that the template carries a typeface and point size, which Template fills in.
// WS_SYSMENU brings a close box that sends IDCANCEL, as Esc does, so dialog code must handle that
// command even where no button carries it, as in kTips.
constexpr DWORD kDialogStyle =
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | WS_CLIPSIBLINGS;
// The button type is a number in the low four bits, not a set of flags: BS_DEFPUSHBUTTON (1)
// combined with BS_AUTOCHECKBOX (3) gives 3, a plain check box. Start a new type from WS_VISIBLE,
// not from kDefButton.
constexpr DWORD kButton = WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
constexpr DWORD kDefButton = WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON;
constexpr DWORD kText = WS_VISIBLE | SS_LEFT;
// Right-aligned so that captions of any length end at the same distance from their field: in
// kProperties a label runs from 12 to 12 + 62 = 74 and its edit box starts at 78.
constexpr DWORD kLabel = WS_VISIBLE | SS_RIGHT;
constexpr DWORD kIcon = WS_VISIBLE | SS_ICON;
constexpr DWORD kGroup = WS_VISIBLE | BS_GROUPBOX;
constexpr DWORD kEdit = WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL;
constexpr DWORD kReadOnly = WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL | ES_READONLY;
constexpr DWORD kEdge = WS_EX_CLIENTEDGE;

// Taking the array by reference lets the compiler deduce N, so the count follows when a row is
// added or removed. Only the address of the items is stored, so the array must live as long as the
// descriptor. Dialog units derive from the font, so points scales the controls along with the
// text.
template <std::size_t N>
constexpr DIALOG_TEMPLATE_DESC Template(short cx, short cy, LPCWSTR caption,
                                        const DIALOG_ITEM_DESC (&items)[N], WORD points = 8)
{
    return {DIALOG_TEMPLATE_SIGNATURE, kDialogStyle, 0,     0, 0, cx, cy, caption,
            u"MS Shell Dlg",           points,       items, N};
}

// A line of text takes about 8 units, so a height of 18 holds two lines and 26 three. The document
// line ends at 28 + 18 = 46, just above the next at 48, so a longer text needs the rows below
// moved. IDOK here means going on to the properties, not a plain confirmation.
const DIALOG_ITEM_DESC kStatus[] = {
    {u"Static", nullptr, IDC_SIG_ICON, 10, 10, 21, 20, kIcon, 0},
    {u"Static", nullptr, IDC_SIG_LINE, 40, 12, 258, 10, kText, 0},
    {u"Static", nullptr, IDC_DOC_LINE, 40, 28, 258, 18, kText, 0},
    {u"Static", nullptr, IDC_IDENTITY_LINE, 40, 48, 258, 26, kText, 0},
    {u"Static", nullptr, IDC_TIMESTAMP_LINE, 40, 76, 258, 8, kText, 0},
    {u"Button", u"Signature Properties...", IDOK, 150, 90, 90, 14, kDefButton, 0},
    {u"Button", u"Cancel", IDCANCEL, 246, 90, 50, 14, kButton, 0},
};

// The icon and line ids of kStatus return here, so the same code can fill both dialogs; ids need
// to be unique only within one dialog. Close is the default button but carries IDCANCEL, so Enter
// in a field, Esc and the close box all arrive as one command.
const DIALOG_ITEM_DESC kProperties[] = {
    {u"Static", nullptr, IDC_SIG_ICON, 10, 8, 21, 20, kIcon, 0},
    {u"Static", nullptr, IDC_SIG_LINE, 40, 14, 260, 10, kText, 0},
    {u"Static", u"Signed by:", IDC_SIGNED_BY_LABEL, 12, 48, 62, 8, kLabel, 0},
    {u"Edit", nullptr, IDC_SIGNED_BY, 78, 46, 148, 12, kReadOnly, kEdge},
    {u"Button", u"Show Certificate...", IDC_SIGNER_SHOW_CERT, 230, 45, 66, 14, kButton, 0},
    {u"Static", u"Reason:", IDC_REASON_LABEL, 12, 68, 62, 8, kLabel, 0},
    {u"Edit", nullptr, IDC_REASON, 78, 66, 218, 12, kReadOnly, kEdge},
    {u"Static", u"Location:", IDC_LOCATION_LABEL, 12, 86, 62, 8, kLabel, 0},
    {u"Edit", nullptr, IDC_LOCATION, 78, 84, 218, 12, kReadOnly, kEdge},
    {u"Static", u"Contact Info:", IDC_CONTACT_LABEL, 12, 104, 62, 8, kLabel, 0},
    {u"Edit", nullptr, IDC_CONTACT, 78, 102, 218, 12, kReadOnly, kEdge},
    {u"Static", u"Sign Date:", IDC_SIGN_DATE_LABEL, 12, 122, 62, 8, kLabel, 0},
    {u"Edit", nullptr, IDC_SIGN_DATE, 78, 120, 218, 12, kReadOnly, kEdge},
    {u"Static", nullptr, IDC_SIG_DOC_ICON, 16, 164, 11, 10, kIcon, 0},
    {u"Static", nullptr, IDC_DOC_LINE, 32, 164, 264, 26, kText, 0},
    {u"Static", nullptr, IDC_SIG_IDENTITY_ICON, 16, 196, 11, 10, kIcon, 0},
    {u"Static", nullptr, IDC_IDENTITY_LINE, 32, 196, 264, 34, kText, 0},
    {u"Static", nullptr, IDC_SIG_TIMESTAMP_ICON, 16, 236, 11, 10, kIcon, 0},
    {u"Static", nullptr, IDC_TIMESTAMP_LINE, 32, 236, 264, 18, kText, 0},
    {u"Static", u"TimeStamp Authority:", IDC_TSA_LABEL, 32, 262, 78, 8, kText, 0},
    {u"Edit", nullptr, IDC_TSA_NAME, 112, 260, 114, 12, kReadOnly, kEdge},
    {u"Button", u"Show Certificate...", IDC_TSA_SHOW_CERT, 230, 259, 66, 14, kButton, 0},
    {u"Button", u"Close", IDCANCEL, 252, 298, 50, 14, kDefButton, 0},
    {u"Button", u"Details", IDC_DETAILS_GROUP, 7, 32, 295, 110, kGroup, 0},
    {u"Button", u"Validity Summary", IDC_SUMMARY_GROUP, 7, 148, 295, 140, kGroup, 0},
};

// Leaves out WS_GROUP and WS_TABSTOP because only the first button of a set adds them: Tab then
// stops once at the set and the arrow keys move within it.
constexpr DWORD kRadio = WS_VISIBLE | BS_AUTORADIOBUTTON;
// The radio set runs from the button with WS_GROUP up to the next control with that style, the
// path label. Checking one button clears the others in that range, so a new choice belongs before
// the label, and the label must keep its WS_GROUP.
const DIALOG_ITEM_DESC kAppearance[] = {
    {u"Static", u"Signature Appearance:", -1, 10, 8, 200, 8, kText, 0},
    {u"Button", u"Invisible", IDC_APPEARANCE_INVISIBLE, 20, 21, 200, 10,
     kRadio | WS_GROUP | WS_TABSTOP, 0},
    {u"Button", u"Signer Custom Name", IDC_APPEARANCE_NAME, 20, 34, 200, 10, kRadio, 0},
    {u"Button", u"Signer Certificate Subject", IDC_APPEARANCE_SUBJECT, 20, 47, 200, 10, kRadio, 0},
    {u"Button", u"Seal Image", IDC_APPEARANCE_SEAL, 20, 60, 200, 10, kRadio, 0},
    {u"Static", u"64-bit PKCS#11 Module Path:", IDC_P11_PATH_LABEL, 10, 78, 200, 8,
     kText | WS_GROUP, 0},
    {u"Edit", nullptr, IDC_P11_PATH, 10, 89, 184, 14, kEdit, kEdge},
    {u"Button", u"Browse...", IDC_P11_BROWSE, 198, 89, 53, 14, kButton, 0},
    {u"Button", u"OK", IDOK, 145, 112, 50, 14, kDefButton, 0},
    {u"Button", u"Cancel", IDCANCEL, 201, 112, 50, 14, kButton, 0},
};

// The adjacent literals join into one text, so each piece but the last needs its trailing space.
// The check box toggles itself; its state must be read before the dialog is destroyed.
const DIALOG_ITEM_DESC kTips[] = {
    {u"Static", nullptr, IDC_INFO_ICON, 10, 10, 21, 20, kIcon, 0},
    {u"Static",
     u"Using your mouse, click and drag to draw the area where you would like the signature to "
     u"appear. Once you finish dragging out the desired area, you will be taken to the next step "
     u"of the siging process.",
     -1, 40, 10, 208, 42, kText, 0},
    {u"Button", u"Do not show this message again", IDC_TIPS_NO_MORE, 40, 56, 208, 10,
     WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 0},
    {u"Button", u"OK", IDOK, 198, 71, 50, 14, kDefButton, 0},
};

// 149 and 150 share their upper part; 149 adds the signer information below the preview.
// Group boxes come after their contents: the later a control, the lower it lies.
#define ZELVANE_SEAL_DIALOG_TOP                                                                    \
    {u"Static", u"PIN:", IDC_PIN_LABEL, 9, 13, 44, 8, kLabel, 0},                                  \
        {u"Edit", nullptr, IDC_PIN, 56, 10, 130, 14, kEdit | ES_PASSWORD, kEdge},                  \
        {u"Button", u"Login", IDC_LOGIN, 194, 10, 50, 14, kDefButton, 0},                          \
        {u"Static", u"Signer:", IDC_SIGNED_BY_LABEL, 9, 33, 44, 8, kLabel, 0},                     \
        {u"Edit", nullptr, IDC_SIGNER, 56, 30, 130, 14, kReadOnly, kEdge},                         \
        {u"Button", u"View", IDC_VIEW_CERT, 194, 30, 50, 14, kButton | WS_DISABLED, 0},            \
        {u"Static", u"Appearance:", IDC_APPEARANCE_LABEL, 9, 52, 44, 8, kLabel, 0},                \
        {u"ComboBox",                                                                              \
         nullptr,                                                                                  \
         IDC_SEAL_CHOICE,                                                                          \
         56,                                                                                       \
         50,                                                                                       \
         130,                                                                                      \
         60,                                                                                       \
         WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST,                                               \
         0},                                                                                       \
    {                                                                                              \
        u"Static", nullptr, IDC_SEAL_PREVIEW, 10, 69, 233, 86, WS_VISIBLE | SS_WHITERECT, 0        \
    }

// The heights of the combo boxes, 60 and 80, include the dropped list. The seal choice starts
// hidden and View starts disabled, so it is up to dialog code to show and enable them. Login is
// the default button and OK is not, so Enter in the PIN box presses Login.
const DIALOG_ITEM_DESC kSeal[] = {
    ZELVANE_SEAL_DIALOG_TOP,
    {u"Static", u"Reason:", IDC_REASON_LABEL, 12, 180, 50, 8, kLabel, 0},
    {u"ComboBox", nullptr, IDC_SIGN_REASON, 66, 177, 174, 80,
     WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN, 0},
    {u"Static", u"Location:", IDC_LOCATION_LABEL, 12, 202, 50, 8, kLabel, 0},
    {u"Edit", nullptr, IDC_SIGN_LOCATION, 66, 199, 174, 14, kEdit, kEdge},
    {u"Static", u"Contact Info:", IDC_CONTACT_LABEL, 12, 224, 50, 8, kLabel, 0},
    {u"Edit", nullptr, IDC_SIGN_CONTACT, 66, 221, 174, 14, kEdit, kEdge},
    {u"Button", u"OK", IDOK, 132, 270, 50, 14, kButton, 0},
    {u"Button", u"Cancel", IDCANCEL, 194, 270, 50, 14, kButton, 0},
    {u"Button", u"Additional Signature Information", IDC_ADDITIONAL_INFO, 7, 162, 239, 96, kGroup,
     0},
};

// Has no reason, location or contact controls, so code shared with kSeal must expect GetDlgItem to
// return null for them. The buttons move up by 94 units, from 270 to 176, and the dialog's height
// shrinks by the same 94, from 293 to 199.
const DIALOG_ITEM_DESC kSealOnly[] = {
    ZELVANE_SEAL_DIALOG_TOP,
    {u"Button", u"OK", IDOK, 132, 176, 50, 14, kButton, 0},
    {u"Button", u"Cancel", IDCANCEL, 194, 176, 50, 14, kButton, 0},
};
#undef ZELVANE_SEAL_DIALOG_TOP

const DIALOG_ITEM_DESC kTimeStamp[] = {
    {u"Button", u"Enable TimeStamp", IDC_TIMESTAMP_ENABLE, 10, 8, 200, 10,
     WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 0},
    {u"Static", u"Server URL:", IDC_TIMESTAMP_URL_LABEL, 10, 27, 46, 8, kText, 0},
    {u"Edit", nullptr, IDC_TIMESTAMP_URL, 58, 24, 154, 14, kEdit, kEdge},
    {u"Button", u"OK", IDOK, 106, 46, 50, 14, kDefButton, 0},
    {u"Button", u"Cancel", IDCANCEL, 162, 46, 50, 14, kButton, 0},
};

// The "v " is an item of its own that ends at 56 + 8 = 64, where the version begins, so the
// version can be set as bare text.
const DIALOG_ITEM_DESC kAbout[] = {
    {u"Static", nullptr, IDC_INFO_ICON, 10, 10, 36, 34, kIcon, 0},
    {u"Static", u"PalisorPDF", IDC_ABOUT_PRODUCT, 56, 8, 158, 20, kText, 0},
    {u"Static", u"Seal Signing Edition", -1, 56, 30, 158, 9, kText, 0},
    {u"Static", u"v ", IDC_ABOUT_V, 56, 44, 8, 9, kText, 0},
    {u"Static", nullptr, IDC_ABOUT_VERSION, 64, 44, 150, 9, kText, 0},
    {u"Static", u"PDF viewing with signatures and USB key seals", IDC_ABOUT_LINE1, 10, 62, 204, 9,
     kText, 0},
    {u"Static", u"All rights reserved.", IDC_ABOUT_LINE2, 10, 74, 204, 9, kText, 0},
    {u"Button", u"Close", IDCANCEL, 164, 96, 50, 14, kDefButton, 0},
};

// Sizes are those of the client area, without caption and frame. The buttons end at 90 + 14 = 104
// and a margin of 7 makes 111; a new row means raising the height by hand.
const DIALOG_TEMPLATE_DESC kStatusDialog =
    Template(306, 111, u"Signature Validation Status", kStatus);
const DIALOG_TEMPLATE_DESC kPropertiesDialog =
    Template(309, 320, u"Signature Properties", kProperties);
const DIALOG_TEMPLATE_DESC kAppearanceDialog =
    Template(261, 133, u"Signature Appearance Setting", kAppearance);
const DIALOG_TEMPLATE_DESC kTipsDialog = Template(258, 90, u"Signing Tips", kTips);
const DIALOG_TEMPLATE_DESC kSealDialog = Template(253, 293, u"Sign Document", kSeal);
const DIALOG_TEMPLATE_DESC kSealOnlyDialog = Template(253, 199, u"Sign Document", kSealOnly);
const DIALOG_TEMPLATE_DESC kTimeStampDialog = Template(222, 66, u"Timestamp", kTimeStamp);
const DIALOG_TEMPLATE_DESC kAboutDialog = Template(220, 116, u"About PalisorPDF", kAbout, 9);

// The size in an entry is that of the descriptor alone; the items are reached through its pointer
// and are not counted. A new dialog needs an entry here and an id line at the end of the file.
const RESOURCE_DATA_ENTRY kData[] = {
    {RT_DIALOG, IDD_SIGNATURE_STATUS, 0, &kStatusDialog, sizeof kStatusDialog},
    {RT_DIALOG, IDD_SIGNATURE_PROPERTIES, 0, &kPropertiesDialog, sizeof kPropertiesDialog},
    {RT_DIALOG, IDD_SIGNATURE_APPEARANCE, 0, &kAppearanceDialog, sizeof kAppearanceDialog},
    {RT_DIALOG, IDD_SIGNING_TIPS, 0, &kTipsDialog, sizeof kTipsDialog},
    {RT_DIALOG, IDD_SIGN_DOCUMENT_SEAL, 0, &kSealDialog, sizeof kSealDialog},
    {RT_DIALOG, IDD_SIGN_DOCUMENT_SEAL_ONLY, 0, &kSealOnlyDialog, sizeof kSealOnlyDialog},
    {RT_DIALOG, IDD_TIMESTAMP_SETTINGS, 0, &kTimeStampDialog, sizeof kTimeStampDialog},
    {RT_DIALOG, IDD_ABOUT, 0, &kAboutDialog, sizeof kAboutDialog},
};

// Must stay below kData, as statics in one file are initialised from top to bottom. Between source
// files the order is not fixed, so other static initialisers can't count on these dialogs being
// registered.
const ResourceRegistration kRegistration(nullptr, 0, kData, sizeof kData / sizeof kData[0]);

} // namespace

// The numbers 152 and 153, absent from this run, belong to the progress dialog and the handwriting
// pad, so a new id must avoid them.
DIALOG_RESOURCE_ID(IDD_SIGNATURE_STATUS, 142);
DIALOG_RESOURCE_ID(IDD_SIGNATURE_PROPERTIES, 143);
DIALOG_RESOURCE_ID(IDD_SIGNATURE_APPEARANCE, 144);
DIALOG_RESOURCE_ID(IDD_SIGNING_TIPS, 145);
DIALOG_RESOURCE_ID(IDD_SIGN_DOCUMENT_SEAL, 149);
DIALOG_RESOURCE_ID(IDD_SIGN_DOCUMENT_SEAL_ONLY, 150);
DIALOG_RESOURCE_ID(IDD_TIMESTAMP_SETTINGS, 151);
DIALOG_RESOURCE_ID(IDD_ABOUT, 154);
