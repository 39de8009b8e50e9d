// The open-file dialog: not offered yet; it answers as a dialog the user cancelled.
#include "platform/ui/CommDlg.h"

BOOL GetOpenFileNameW(LPOPENFILENAMEW)
{
    return FALSE;
}

DWORD CommDlgExtendedError()
{
    return 0;
}
