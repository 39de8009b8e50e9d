// The control's texts and its property page's form, in the Chinese the control was made in.
#include "keyutil/unlock/res/Resource.h"
#include "platform/ui/DialogTemplate.h"

namespace {

// 2052 is 0x0804: sublanguage 2 shifted left by ten bits, plus primary language 4, which is
// simplified Chinese.
constexpr LANGID kChinese = 2052;

const RESOURCE_STRING_ENTRY kStrings[] = {
    {IDS_VELM_DRAVON_UNLOCK, kChinese, u"VELM_Dravon_Unlock Control"},
    {IDS_VELM_DRAVON_UNLOCK_PPG, kChinese, u"VELM_Dravon_Unlock Property Page"},
    {IDS_VELM_DRAVON_UNLOCK_PPG_CAPTION, kChinese, u"常规"},
};

// The text starts at 7 and is 236 wide, so it ends at 243 and leaves the same margin of 7 in the
// page's width of 250.
const DIALOG_ITEM_DESC kPageItems[] = {
    {u"Static", u"TODO: 将用于操作 VELM_Dravon_Unlock Control 的属性的控件放置在此对话框上。", -1,
     7, 25, 236, 16, WS_VISIBLE | SS_CENTER, 0},
};
const DIALOG_TEMPLATE_DESC kPage = {DIALOG_TEMPLATE_SIGNATURE,
                                    WS_CHILD | DS_SETFONT,
                                    0,
                                    0,
                                    0,
                                    250,
                                    62,
                                    nullptr,
                                    u"宋体",
                                    9,
                                    kPageItems,
                                    1};

// sizeof kPage covers the descriptor only; the items are reached through its pointer, so
// kPageItems must live as long as it does.
const RESOURCE_DATA_ENTRY kData[] = {
    {RT_DIALOG, IDD_PROPPAGE_VELM_DRAVON_UNLOCK, 0, &kPage, sizeof kPage},
};
// The string count follows the array, but the data count is a literal to raise with kData.
const ResourceRegistration kRegistration(kStrings, sizeof kStrings / sizeof kStrings[0], kData, 1);

} // namespace
