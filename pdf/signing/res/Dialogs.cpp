// The progress dialog's template (152): a pop-up with a thin border, always on top, no caption
// and no controls; the window paints everything itself, so one template serves every language.
#include "pdf/signing/ProgressDialog.h"
#include "platform/ui/DialogTemplate.h"

namespace {

constexpr DWORD kProgressStyle = WS_POPUP | WS_BORDER | DS_SETFONT;

const DIALOG_TEMPLATE_DESC kProgressDialog = {DIALOG_TEMPLATE_SIGNATURE,
                                              kProgressStyle,
                                              WS_EX_TOPMOST,
                                              0,
                                              0,
                                              270,
                                              41,
                                              nullptr,
                                              u"MS Shell Dlg",
                                              8,
                                              nullptr,
                                              0};

const RESOURCE_DATA_ENTRY kData[] = {
    {RT_DIALOG, IDD_PROGRESS, 0, &kProgressDialog, sizeof kProgressDialog},
};

const ResourceRegistration kRegistration(nullptr, 0, kData, sizeof kData / sizeof kData[0]);

} // namespace

DIALOG_RESOURCE_ID(IDD_PROGRESS, 152);
