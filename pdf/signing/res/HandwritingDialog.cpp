// The handwriting pad's template (153): a pop-up with a thin border and the three buttons. The
// pad places it (topmost, on the last monitor), sizes and lays it out when it opens (the pad's
// window is its own class), and translates the texts, so one template serves every language.
#include "pdf/signing/HandwritingDialog.h"

#include "platform/ui/DialogTemplate.h"

namespace {

constexpr DWORD kStyle = WS_POPUP | WS_BORDER | WS_CLIPCHILDREN | DS_SETFONT;
constexpr DWORD kButton = WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;

const DIALOG_ITEM_DESC kItems[] = {
    {u"Button", u"OK", IDOK, 20, 138, 53, 14, kButton | BS_DEFPUSHBUTTON, 0},
    {u"Button", u"Clear", IDC_HANDWRITING_CLEAR, 80, 138, 53, 14, kButton, 0},
    {u"Button", u"Cancel", IDCANCEL, 140, 138, 53, 14, kButton, 0},
};

const DIALOG_TEMPLATE_DESC kHandwritingDialog = {DIALOG_TEMPLATE_SIGNATURE,
                                                 kStyle,
                                                 0,
                                                 0,
                                                 0,
                                                 267,
                                                 156,
                                                 u"Handwriting",
                                                 u"MS Shell Dlg",
                                                 8,
                                                 kItems,
                                                 sizeof kItems / sizeof kItems[0]};

const RESOURCE_DATA_ENTRY kData[] = {
    {RT_DIALOG, IDD_HANDWRITING, 0, &kHandwritingDialog, sizeof kHandwritingDialog},
};

const ResourceRegistration kRegistration(nullptr, 0, kData, sizeof kData / sizeof kData[0]);

} // namespace

DIALOG_RESOURCE_ID(IDD_HANDWRITING, 153);
