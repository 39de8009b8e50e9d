// The templates of the certificate selection (101) and PIN (210) dialogs, in English (1033) and
// Chinese (2052).
#include "platform/ui/DialogTemplate.h"
#include "sdk/access/ui/CertificateDialogs.h"
#include "sdk/access/ui/InputPinDlg.h"
#include "sdk/access/ui/SelectCertificateDlg.h"

namespace {

// Describes two modal dialogs as constant tables and registers them as RT_DIALOG resources through
// the static object kRegistration. For each language a dialog has an item table, a template that
// points to that table, and a row in kData that points to the template. The English and Chinese
// rows of a dialog share its id and differ in language, so both item tables must keep the same
// control ids.
constexpr DWORD kButton = WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
constexpr DWORD kDefButton = WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON;

// 101: the certificate selection dialog.
constexpr DWORD kSelectStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME |
                               WS_CLIPCHILDREN | WS_CLIPSIBLINGS | DS_CENTER | DS_SETFOREGROUND |
                               DS_SETFONT;
// Owner-drawn without LBS_HASSTRINGS, so a row holds a data value instead of text and the parent
// window is asked to measure and paint it. Without LBS_SORT the rows stay in the order they were
// inserted.
constexpr DWORD kListStyle = WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_TABSTOP |
                             LBS_OWNERDRAWVARIABLE | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT;

const DIALOG_ITEM_DESC kSelectEn[] = {
    {u"Button", u"OK", IDOK, 170, 308, 50, 14, kDefButton, 0},
    {u"Button", u"Cancel", IDCANCEL, 225, 308, 50, 14, kButton, 0},
    {u"ListBox", nullptr, IDC_CERTIFICATE_LIST, 13, 37, 255, 264, kListStyle, 0},
    {u"Static", nullptr, IDC_STATIC, 7, 27, 268, 1, WS_VISIBLE | SS_BLACKFRAME, WS_EX_STATICEDGE},
};
const DIALOG_ITEM_DESC kSelectZh[] = {
    {u"Button", u"确定", IDOK, 170, 308, 50, 14, kDefButton, 0},
    {u"Button", u"取消", IDCANCEL, 225, 308, 50, 14, kButton, 0},
    {u"ListBox", nullptr, IDC_CERTIFICATE_LIST, 13, 37, 255, 264, kListStyle, 0},
    {u"Static", nullptr, IDC_STATIC, 7, 27, 268, 1, WS_VISIBLE | SS_BLACKFRAME, WS_EX_STATICEDGE},
};
// The closing 4 is the hand-written row count of the item table; a control added to either
// language needs its count raised too. Positions are in dialog units: Cancel ends at 225 + 50 =
// 275, which leaves a margin of 7 in the width of 282.
const DIALOG_TEMPLATE_DESC kSelectDialogEn = {
    DIALOG_TEMPLATE_SIGNATURE, kSelectStyle,    0, 0,         0, 282, 329,
    u"Windows Security",       u"MS Shell Dlg", 8, kSelectEn, 4};
const DIALOG_TEMPLATE_DESC kSelectDialogZh = {
    DIALOG_TEMPLATE_SIGNATURE, kSelectStyle,    0, 0,         0, 282, 329,
    u"Windows 安全",           u"MS Shell Dlg", 8, kSelectZh, 4};

// 210: the PIN dialog. No Cancel button: Escape and the close box cancel.
constexpr DWORD kPinStyle = 0x80C800C0; // popup, caption, system menu, modal frame, font

// Tab order follows the table, so the password field, as the first tab stop, gets the default
// focus. Enter then presses OK, the default button.
const DIALOG_ITEM_DESC kPinEn[] = {
    {u"Edit", nullptr, IDC_PIN_EDIT, 46, 11, 95, 14,
     WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_PASSWORD | ES_AUTOHSCROLL, 0},
    {u"Button", u"OK", IDOK, 148, 11, 50, 14, kDefButton, 0},
    {u"Static", u"Password:", IDC_STATIC, 7, 14, 35, 8, WS_VISIBLE | SS_LEFT, 0},
};
const DIALOG_ITEM_DESC kPinZh[] = {
    {u"Edit", nullptr, IDC_PIN_EDIT, 46, 11, 95, 14,
     WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_PASSWORD | ES_AUTOHSCROLL, 0},
    {u"Button", u"确认", IDOK, 148, 11, 50, 14, kDefButton, 0},
    {u"Static", u"密码：", IDC_STATIC, 7, 14, 35, 8, WS_VISIBLE | SS_LEFT, 0},
};
const DIALOG_TEMPLATE_DESC kPinDialogEn = {
    DIALOG_TEMPLATE_SIGNATURE, kPinStyle, 0,      0, 0, 205, 36, u"Please input the password",
    u"Microsoft Sans Serif",   9,         kPinEn, 3};
const DIALOG_TEMPLATE_DESC kPinDialogZh = {
    DIALOG_TEMPLATE_SIGNATURE, kPinStyle, 0,      0, 0, 205, 36, u"请输入密码",
    u"Microsoft Sans Serif",   9,         kPinZh, 3};

// Each size covers the template descriptor alone, not the items and texts it points to.
const RESOURCE_DATA_ENTRY kData[] = {
    {RT_DIALOG, IDD_SELECT_CERTIFICATE, LANG_ENGLISH_US, &kSelectDialogEn, sizeof kSelectDialogEn},
    {RT_DIALOG, IDD_SELECT_CERTIFICATE, LANG_CHINESE_SIMPLIFIED, &kSelectDialogZh,
     sizeof kSelectDialogZh},
    {RT_DIALOG, IDD_INPUT_PIN, LANG_ENGLISH_US, &kPinDialogEn, sizeof kPinDialogEn},
    {RT_DIALOG, IDD_INPUT_PIN, LANG_CHINESE_SIMPLIFIED, &kPinDialogZh, sizeof kPinDialogZh},
};

// The string table, passed first, is empty here.
const ResourceRegistration kRegistration(nullptr, 0, kData, sizeof kData / sizeof kData[0]);

} // namespace

// The literal must equal the IDD constant beside it.
DIALOG_RESOURCE_ID(IDD_SELECT_CERTIFICATE, 101);
DIALOG_RESOURCE_ID(IDD_INPUT_PIN, 210);
