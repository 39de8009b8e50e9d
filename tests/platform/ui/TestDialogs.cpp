// A dialog template for the windowing layer's tests.
#include "tests/platform/ui/TestDialogs.h"

#include "platform/ui/DialogTemplate.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// A centred modal dialog, 160 dialog units wide, in the shell's dialog face.
template <std::size_t N>
constexpr DIALOG_TEMPLATE_DESC TestTemplate(short cy, LPCWSTR caption,
                                            const DIALOG_ITEM_DESC (&items)[N])
{
    // The values follow the field order of DIALOG_TEMPLATE_DESC. DS_SETFONT belongs with the face
    // name and the size 8 further down, and DS_CENTER decides the position. N is deduced from the
    // array, so the item count follows when a row is added. The item arrays sit at namespace scope
    // and so outlive the templates built on them.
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

// Order matters here: it is the tab order, and the mnemonic of the "&Name:" label leads to the
// control after it, the edit box. The disabled button has WS_TABSTOP too, so tabbing has a stop
// that it must pass over.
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

// The height leaves 6 units under the last row: the buttons end at 72 + 14 = 86 of 92. The other
// two templates keep the same margin, 60 of 66 and 70 of 76.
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

// WS_GROUP starts a group that runs to the next control with that style: One to Three, then Plain
// A and Plain B, ended by the icon. Within each radio group the first button alone is a tab stop.
// Plain B is the one BS_RADIOBUTTON, so a click does not check it by itself; the program has to.
const DIALOG_ITEM_DESC kRadioItems[] = {
    {u"Button", u"One", IDC_TEST_RADIO_FIRST, 7, 7, 60, 10,
     WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 0},
    {u"Button", u"Two", IDC_TEST_RADIO_FIRST + 1, 7, 19, 60, 10, WS_VISIBLE | BS_AUTORADIOBUTTON,
     0},
    {u"Button", u"Three", IDC_TEST_RADIO_FIRST + 2, 7, 31, 60, 10, WS_VISIBLE | BS_AUTORADIOBUTTON,
     0},
    {u"Button", u"Plain A", IDC_TEST_RADIO_PLAIN, 80, 7, 60, 10,
     WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 0},
    {u"Button", u"Plain B", IDC_TEST_RADIO_PLAIN + 1, 80, 19, 60, 10, WS_VISIBLE | BS_RADIOBUTTON,
     0},
    {u"Static", nullptr, IDC_TEST_ICON, 80, 31, 20, 20, WS_VISIBLE | WS_GROUP | SS_ICON, 0},
    {u"Button", u"OK", IDOK, 60, 56, 45, 14, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0},
    {u"Button", u"Cancel", IDCANCEL, 107, 56, 45, 14, WS_VISIBLE | WS_TABSTOP, 0},
};

const DIALOG_TEMPLATE_DESC kRadioDialog = TestTemplate(76, u"Radio test", kRadioItems);

// One RT_ICON image: a 32-bit DIB of one colour, twice its height with an all-opaque mask.
std::vector<BYTE> SolidIconImage(int size, uint32_t bgra)
{
    // Mask rows hold one bit per pixel, padded to 32 bits: 16 pixels take 4 bytes, 48 pixels take
    // 8.
    const size_t maskStride = ((static_cast<size_t>(size) + 31) / 32) * 4;
    // Header, colour pixels, then mask: 40 + 1024 + 64 = 1128 bytes for size 16. The zero fill
    // supplies the header fields not set below as well as the opaque mask.
    std::vector<BYTE> dib(40 + static_cast<size_t>(size) * size * 4 + maskStride * size, 0);
    // Writes the low n bytes of v, lowest first, as the DIB format wants its numbers.
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int k = 0; k < n; ++k)
            dib[at + k] = static_cast<BYTE>(v >> (8 * k));
    };
    put(0, 40, 4);
    put(4, static_cast<uint32_t>(size), 4);
    put(8, static_cast<uint32_t>(size * 2), 4);
    put(12, 1, 2);
    put(14, 32, 2);
    // 0xFFFF0000 is stored as 00 00 FF FF, that is blue 0, green 0, red 255, alpha 255. With one
    // colour throughout, the order of the rows does not matter.
    for (int k = 0; k < size * size; ++k)
        put(40 + static_cast<size_t>(k) * 4, bgra, 4);
    return dib;
}

const std::vector<BYTE> kSmallIcon = SolidIconImage(16, 0xFFFF0000); // red
const std::vector<BYTE> kLargeIcon = SolidIconImage(48, 0xFF0000FF); // blue
// The group: header (reserved, type 1, count 2), then per image its width, height, colours,
// reserved, planes, bits, byte count and image id.
const BYTE kTwoSizes[] = {0,  0,  1, 0, 2, 0,                                //
                          16, 16, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0, 0xF9, 0x01, //
                          48, 48, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0, 0xFA, 0x01};

// The table takes pointers and sizes from the icon vectors, so it must stay below them: objects in
// one source file are initialised in the order they are defined. Ids 505 and 506 are the ones the
// group names in its last two bytes per image (0xF9, 0x01 is 505). The dialog entries point at
// descriptor structs and give the struct's size; the malformed one gives 15 bytes, the text and
// its terminator.
const RESOURCE_DATA_ENTRY kData[] = {
    {RT_DIALOG, IDD_TEST_RADIO, 0, &kRadioDialog, sizeof kRadioDialog},
    {RT_ICON, 505, 0, kSmallIcon.data(), static_cast<DWORD>(kSmallIcon.size())},
    {RT_ICON, 506, 0, kLargeIcon.data(), static_cast<DWORD>(kLargeIcon.size())},
    {RT_GROUP_ICON, IDI_TEST_TWO_SIZES, 0, kTwoSizes, sizeof kTwoSizes},
    {RT_DIALOG, IDD_TEST, 0, &kDialog, sizeof kDialog},
    {RT_DIALOG, IDD_TEST_PIN, 0, &kPinDialog, sizeof kPinDialog},
    // Right type, wrong layout: must be refused.
    {RT_DIALOG, IDD_TEST_MALFORMED, 0, "not a template", 15},
};

// Constructed during static initialisation, so no test has to call anything to register the table.
// It must come after kData, and the count is computed so that a new row is picked up.
const ResourceRegistration kRegistration(nullptr, 0, kData, sizeof kData / sizeof kData[0]);

} // namespace
