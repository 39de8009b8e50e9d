// The control's texts, its About box and its property page's form.
#include "keyutil/numis/res/Resource.h"
#include "platform/ui/DialogTemplate.h"

namespace {

// 1033 is 0x409, the identifier of US English. The three entries of kStrings carry it as their
// language.
constexpr LANGID kEnglish = 1033;

const RESOURCE_STRING_ENTRY kStrings[] = {
    {IDS_NUMIS, kEnglish, u"Numis Control"},
    {IDS_NUMIS_PPG, kEnglish, u"Numis Property Page"},
    {IDS_NUMIS_PPG_CAPTION, kEnglish, u"General"},
};

// An SS_ICON static takes its text as the name of an icon resource, and "#1" means the icon with
// number 1. The texts have id -1 because no code needs to address them, while IDOK is the id a
// dialog also gets for the Enter key. The button ends at 186 + 50 = 236, ten units inside the
// width of 246.
const DIALOG_ITEM_DESC kAboutItems[] = {
    {u"Static", u"#1", -1, 10, 10, 20, 20, WS_VISIBLE | SS_ICON, 0},
    {u"Static", u"Numis Control, Version 1.0", -1, 40, 10, 170, 8, WS_VISIBLE, 0},
    {u"Button", u"OK", IDOK, 186, 26, 50, 14, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0},
};
// DS_SETFONT is what makes the font name and size count. The closing 3 is the number of rows in
// kAboutItems and must change along with them.
const DIALOG_TEMPLATE_DESC kAbout = {DIALOG_TEMPLATE_SIGNATURE,
                                     DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU |
                                         DS_SETFONT,
                                     0,
                                     0,
                                     0,
                                     246,
                                     47,
                                     u"About Numis Control",
                                     u"MS Sans Serif",
                                     8,
                                     kAboutItems,
                                     3};

// The text starts at 7 and is 236 wide, so it ends at 243 and leaves the same margin of 7 on the
// right of the 250-unit page.
const DIALOG_ITEM_DESC kPageItems[] = {
    {u"Static", u"TODO: Place controls to manipulate properties of Numis Control on this dialog.",
     -1, 7, 25, 236, 16, WS_VISIBLE | SS_CENTER, 0},
};
// WS_CHILD without a caption, and a null title, because a property page sits inside a frame that
// belongs to someone else. The closing 1 counts kPageItems.
const DIALOG_TEMPLATE_DESC kPage = {DIALOG_TEMPLATE_SIGNATURE,
                                    WS_CHILD | DS_SETFONT,
                                    0,
                                    0,
                                    0,
                                    250,
                                    62,
                                    nullptr,
                                    u"MS Sans Serif",
                                    8,
                                    kPageItems,
                                    1};

// The rows point at the templates and do not copy them, so the templates and their item arrays
// must have static storage, as they do here.
const RESOURCE_DATA_ENTRY kData[] = {
    {RT_DIALOG, IDD_ABOUTBOX_NUMIS, 0, &kAbout, sizeof kAbout},
    {RT_DIALOG, IDD_PROPPAGE_NUMIS, 0, &kPage, sizeof kPage},
};
// Nothing calls this object: its constructor does the work while the library's statics are
// initialised. It stands last so that the tables it points to come before it, and the counts
// follow the arrays by themselves.
const ResourceRegistration kRegistration(kStrings, sizeof kStrings / sizeof kStrings[0], kData,
                                         sizeof kData / sizeof kData[0]);

} // namespace
