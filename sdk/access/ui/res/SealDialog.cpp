// The template of the seal-choice dialog (149), in English (1033) and Chinese (2052): apart from
// the other templates of the library, so that a deliverable that signs documents with its own
// dialog of that id links the others without it.
#include "platform/ui/DialogTemplate.h"
#include "sdk/access/ui/CertificateDialogs.h"

namespace {

// Describes the seal-choice dialog as constant tables, one set per language, and registers both
// under the id IDD_SELECT_SEAL. The tables also set the state the dialog opens in: the PIN field
// and Login are usable at once, while the certificate view button is disabled and the seal list
// hidden until code changes them.
constexpr DWORD kButton = WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
constexpr DWORD kDefButton = WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON;

// Equals 0x80C800C0 plus DS_FIXEDSYS (0x08), which together with DS_SETFONT (0x40) makes
// DS_SHELLFONT, the style that goes with the face name MS Shell Dlg.
constexpr DWORD kSealStyle = 0x80C800C8; // popup, caption, system menu, modal frame, font
constexpr DWORD kSealExStyle = 0x20100;  // static and window edges
// Right-aligned in a box that ends at 9 + 44 = 53, so captions of any length stop 3 units before
// the fields at 56.
constexpr DWORD kLabel = WS_VISIBLE | SS_RIGHT;

// Login, not OK, is the default button, so Enter after typing the PIN logs in. The combo box lacks
// WS_VISIBLE and starts hidden; its height of 30 includes the dropped-down list. The signer field
// is read-only and no tab stop.
const DIALOG_ITEM_DESC kSealEn[] = {
    {u"Edit", nullptr, IDC_SEAL_PIN, 56, 10, 130, 14,
     WS_VISIBLE | WS_TABSTOP | ES_PASSWORD | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE},
    {u"Button", u"Login", IDC_SEAL_LOGIN, 194, 10, 50, 14, kDefButton, 0},
    {u"Button", u"View", IDC_SEAL_VIEW, 194, 30, 50, 14, kButton | WS_DISABLED, 0},
    {u"ComboBox", nullptr, IDC_SEAL_LIST, 56, 50, 130, 30,
     WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL, 0},
    {u"Button", u"OK", IDOK, 132, 176, 50, 14, kButton, 0},
    {u"Button", u"Cancel", IDCANCEL, 194, 176, 50, 14, kButton, 0},
    {u"Static", u"PIN:", IDC_SEAL_PIN_LABEL, 9, 13, 44, 8, kLabel, 0},
    {u"Static", u"Signer:", IDC_SEAL_SIGNER_LABEL, 9, 33, 44, 8, kLabel, 0},
    {u"Static", u"Appearance:", IDC_SEAL_APPEARANCE_LABEL, 9, 52, 44, 8, kLabel, 0},
    {u"Edit", nullptr, IDC_SEAL_SIGNER, 56, 30, 130, 14, WS_VISIBLE | ES_READONLY | ES_AUTOHSCROLL,
     WS_EX_CLIENTEDGE},
    {u"Static", nullptr, IDC_SEAL_PICTURE, 10, 69, 233, 86, WS_VISIBLE | SS_WHITERECT, 0},
    {u"Static", nullptr, IDC_STATIC, 10, 163, 234, 1, WS_VISIBLE | SS_ETCHEDHORZ, 0},
};
// Same ids, order, positions and styles as the English table; only the texts differ. A change to
// one table belongs in the other as well.
const DIALOG_ITEM_DESC kSealZh[] = {
    {u"Edit", nullptr, IDC_SEAL_PIN, 56, 10, 130, 14,
     WS_VISIBLE | WS_TABSTOP | ES_PASSWORD | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE},
    {u"Button", u"登入", IDC_SEAL_LOGIN, 194, 10, 50, 14, kDefButton, 0},
    {u"Button", u"查看证书", IDC_SEAL_VIEW, 194, 30, 50, 14, kButton | WS_DISABLED, 0},
    {u"ComboBox", nullptr, IDC_SEAL_LIST, 56, 50, 130, 30,
     WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL, 0},
    {u"Button", u"确定", IDOK, 132, 176, 50, 14, kButton, 0},
    {u"Button", u"取消", IDCANCEL, 194, 176, 50, 14, kButton, 0},
    {u"Static", u"密码:", IDC_SEAL_PIN_LABEL, 9, 13, 44, 8, kLabel, 0},
    {u"Static", u"签名者:", IDC_SEAL_SIGNER_LABEL, 9, 33, 44, 8, kLabel, 0},
    {u"Static", u"印章外观:", IDC_SEAL_APPEARANCE_LABEL, 9, 52, 44, 8, kLabel, 0},
    {u"Edit", nullptr, IDC_SEAL_SIGNER, 56, 30, 130, 14, WS_VISIBLE | ES_READONLY | ES_AUTOHSCROLL,
     WS_EX_CLIENTEDGE},
    {u"Static", nullptr, IDC_SEAL_PICTURE, 10, 69, 233, 86, WS_VISIBLE | SS_WHITERECT, 0},
    {u"Static", nullptr, IDC_STATIC, 10, 163, 234, 1, WS_VISIBLE | SS_ETCHEDHORZ, 0},
};
// The closing 12 must match the rows of the item table.
const DIALOG_TEMPLATE_DESC kSealDialogEn = {
    DIALOG_TEMPLATE_SIGNATURE, kSealStyle, kSealExStyle, 0, 0, 253, 200, u"Select Seal",
    u"MS Shell Dlg",           8,          kSealEn,      12};
const DIALOG_TEMPLATE_DESC kSealDialogZh = {
    DIALOG_TEMPLATE_SIGNATURE, kSealStyle, kSealExStyle, 0, 0, 253, 200, u"选择印章",
    u"MS Shell Dlg",           8,          kSealZh,      12};

const RESOURCE_DATA_ENTRY kData[] = {
    {RT_DIALOG, IDD_SELECT_SEAL, LANG_ENGLISH_US, &kSealDialogEn, sizeof kSealDialogEn},
    {RT_DIALOG, IDD_SELECT_SEAL, LANG_CHINESE_SIMPLIFIED, &kSealDialogZh, sizeof kSealDialogZh},
};

// Registers dialogs only; the string part is empty.
const ResourceRegistration kRegistration(nullptr, 0, kData, sizeof kData / sizeof kData[0]);

} // namespace

DIALOG_RESOURCE_ID(IDD_SELECT_SEAL, 149);
