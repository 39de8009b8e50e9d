// A dialog template for the windowing layer's tests.
#include "tests/platform/ui/TestDialogs.h"

#include "platform/ui/DialogTemplate.h"

#include <cstddef>

namespace {

// A centred modal dialog, 160 dialog units wide, in the shell's dialog face.
template <std::size_t N>
constexpr DIALOG_TEMPLATE_DESC TestTemplate(short cy, LPCWSTR caption,
                                            const DIALOG_ITEM_DESC (&items)[N])
{
    return {DIALOG_TEMPLATE_SIGNATURE,
            WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER,
            0,
            0,
            0,
            160,
            cy,
            caption,
            u"MS Shell Dlg",
            8,
            items,
            N};
}

const DIALOG_ITEM_DESC kItems[] = {
    {u"Static", u"&Name:", -1, 7, 9, 40, 8, WS_VISIBLE | SS_RIGHT, 0},
    {u"Edit", nullptr, IDC_TEST_EDIT, 50, 7, 100, 14, WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL,
     WS_EX_CLIENTEDGE},
    {u"ListBox", nullptr, IDC_TEST_LIST, 7, 26, 143, 40,
     WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT, WS_EX_CLIENTEDGE},
    {u"Button", u"Disabled", IDC_TEST_DISABLED, 7, 72, 50, 14,
     WS_VISIBLE | WS_TABSTOP | WS_DISABLED, 0},
    {u"Button", u"OK", IDOK, 60, 72, 45, 14, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0},
    {u"Button", u"Cancel", IDCANCEL, 107, 72, 45, 14, WS_VISIBLE | WS_TABSTOP, 0},
};

const DIALOG_TEMPLATE_DESC kDialog = TestTemplate(92, u"Test dialog", kItems);

// A secret and a plain field, as a PIN prompt has them.
const DIALOG_ITEM_DESC kPinItems[] = {
    {u"Static", u"PIN:", -1, 7, 9, 40, 8, WS_VISIBLE | SS_RIGHT, 0},
    {u"Edit", nullptr, IDC_TEST_PIN, 50, 7, 100, 14,
     WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD, WS_EX_CLIENTEDGE},
    {u"Edit", nullptr, IDC_TEST_EDIT, 50, 26, 100, 14, WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL,
     WS_EX_CLIENTEDGE},
    {u"Button", u"OK", IDOK, 60, 46, 45, 14, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0},
    {u"Button", u"Cancel", IDCANCEL, 107, 46, 45, 14, WS_VISIBLE | WS_TABSTOP, 0},
};

const DIALOG_TEMPLATE_DESC kPinDialog = TestTemplate(66, u"PIN test", kPinItems);

const RESOURCE_DATA_ENTRY kData[] = {
    {RT_DIALOG, IDD_TEST, 0, &kDialog, sizeof kDialog},
    {RT_DIALOG, IDD_TEST_PIN, 0, &kPinDialog, sizeof kPinDialog},
    // Right type, wrong layout: must be refused.
    {RT_DIALOG, IDD_TEST_MALFORMED, 0, "not a template", 15},
};

const ResourceRegistration kRegistration(nullptr, 0, kData, sizeof kData / sizeof kData[0]);

} // namespace
