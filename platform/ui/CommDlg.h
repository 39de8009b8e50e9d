// The common file dialogs: choosing a file to open or a name to save under. Both are one
// dialog of the windowing core (resource id 1536, the file-name edit 1152), so an automation
// answer types the name as a person would.
#pragma once

#include "platform/ui/WinUser.h"

using LPOFNHOOKPROC = UINT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

struct OPENFILENAMEW {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    LPCWSTR lpstrFilter;
    LPWSTR lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;
    LPWSTR lpstrFile;
    DWORD nMaxFile;
    LPWSTR lpstrFileTitle;
    DWORD nMaxFileTitle;
    LPCWSTR lpstrInitialDir;
    LPCWSTR lpstrTitle;
    DWORD Flags;
    WORD nFileOffset;
    WORD nFileExtension;
    LPCWSTR lpstrDefExt;
    LPARAM lCustData;
    LPOFNHOOKPROC lpfnHook;
    LPCWSTR lpTemplateName;
    void* pvReserved;
    DWORD dwReserved;
    DWORD FlagsEx;
};
using LPOPENFILENAMEW = OPENFILENAMEW*;

inline constexpr DWORD OFN_READONLY = 0x00000001;
inline constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
inline constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
inline constexpr DWORD OFN_NOCHANGEDIR = 0x00000008;
inline constexpr DWORD OFN_NOVALIDATE = 0x00000100;
inline constexpr DWORD OFN_EXTENSIONDIFFERENT = 0x00000400;
inline constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
inline constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;
inline constexpr DWORD OFN_CREATEPROMPT = 0x00002000;
inline constexpr DWORD OFN_NOREADONLYRETURN = 0x00008000;
inline constexpr DWORD OFN_EXPLORER = 0x00080000;
inline constexpr DWORD OFN_ENABLESIZING = 0x00800000;

// CommDlgExtendedError values.
inline constexpr DWORD CDERR_DIALOGFAILURE = 0xFFFF;
inline constexpr DWORD CDERR_STRUCTSIZE = 0x0001;
inline constexpr DWORD CDERR_INITIALIZATION = 0x0002;
inline constexpr DWORD CDERR_NOTEMPLATE = 0x0003;
inline constexpr DWORD FNERR_SUBCLASSFAILURE = 0x3001;
inline constexpr DWORD FNERR_INVALIDFILENAME = 0x3002;
inline constexpr DWORD FNERR_BUFFERTOOSMALL = 0x3003;

// The dialog's resource id and its controls.
inline constexpr UINT FILEOPENORD = 1536;
inline constexpr int stc1 = 0x0440; // the current folder
inline constexpr int stc2 = 0x0441; // "Files of type:"
inline constexpr int stc3 = 0x0442; // "File name:"
inline constexpr int lst1 = 0x0460; // the folder's contents: folders, then the matching files
inline constexpr int cmb1 = 0x0470; // the filters
inline constexpr int edt1 = 0x0480; // the file name
inline constexpr int chx1 = 0x0410; // "Open as read-only"

// TRUE when a name was chosen (lpstrFile holds the full path); FALSE on cancel or failure,
// CommDlgExtendedError telling which (0 for cancel).
BOOL GetOpenFileNameW(LPOPENFILENAMEW lpofn);
BOOL GetSaveFileNameW(LPOPENFILENAMEW lpofn);
// The calling thread's last file-dialog error.
DWORD CommDlgExtendedError();

// The print dialog: a dialog of the windowing core (resource id 1538) with the printers of the
// server (the default first), copies and collation, the page choice (all, current page,
// selection, pages "1-3,5") and the caller's property pages on tabs of their own. Headless, an
// automation answer fills it in as a person would; without one it ends as cancelled.
struct PRINTPAGERANGE {
    DWORD nFromPage;
    DWORD nToPage;
};
using LPPRINTPAGERANGE = PRINTPAGERANGE*;
struct PROPSHEETPAGEW;
struct PRINTDLGEXW {
    DWORD lStructSize;
    HWND hwndOwner;
    HGLOBAL hDevMode;
    HGLOBAL hDevNames;
    HDC hDC;
    DWORD Flags;
    DWORD Flags2;
    DWORD ExclusionFlags;
    DWORD nPageRanges;
    DWORD nMaxPageRanges;
    LPPRINTPAGERANGE lpPageRanges;
    DWORD nMinPage;
    DWORD nMaxPage;
    DWORD nCopies;
    HINSTANCE hInstance;
    LPCWSTR lpPrintTemplateName;
    void* lpCallback;
    DWORD nPropertyPages;
    PROPSHEETPAGEW** lphPropertyPages; // HPROPSHEETPAGE: the layer's pages are their records
    DWORD nStartPage;
    DWORD dwResultAction;
};
static_assert(sizeof(PRINTDLGEXW) == 136);
using LPPRINTDLGEXW = PRINTDLGEXW*;
// Offsets in characters from the start of the block.
struct DEVNAMES {
    WORD wDriverOffset;
    WORD wDeviceOffset;
    WORD wOutputOffset;
    WORD wDefault;
};
inline constexpr DWORD PD_ALLPAGES = 0x00000000;
inline constexpr DWORD PD_SELECTION = 0x00000001;
inline constexpr DWORD PD_PAGENUMS = 0x00000002;
inline constexpr DWORD PD_NOSELECTION = 0x00000004;
inline constexpr DWORD PD_NOPAGENUMS = 0x00000008;
inline constexpr DWORD PD_COLLATE = 0x00000010;
inline constexpr DWORD PD_PRINTTOFILE = 0x00000020;
inline constexpr DWORD PD_USEDEVMODECOPIESANDCOLLATE = 0x00040000;
inline constexpr DWORD PD_CURRENTPAGE = 0x00400000;
inline constexpr DWORD PD_NOCURRENTPAGE = 0x00800000;
inline constexpr DWORD START_PAGE_GENERAL = 0xFFFFFFFF;
inline constexpr DWORD PD_RESULT_CANCEL = 0;
inline constexpr DWORD PD_RESULT_PRINT = 1;
inline constexpr DWORD PD_RESULT_APPLY = 2;
inline constexpr DWORD PDERR_NODEFAULTPRN = 0x1008;
inline constexpr DWORD PDERR_PRINTERNOTFOUND = 0x100B;
inline constexpr DWORD PDERR_LOADDRVFAILURE = 0x1004;
// The dialog's resource id and its controls.
inline constexpr UINT PRINTDLGORD = 1538;
inline constexpr int kPrintDlgPrinters = 0x0470;  // cmb1: the printers
inline constexpr int kPrintDlgCopies = 0x0480;    // edt1: copies
inline constexpr int kPrintDlgPages = 0x0481;     // edt2: the pages ("1-3,5")
inline constexpr int kPrintDlgCollate = 0x0410;   // chx1: collate
inline constexpr int kPrintDlgAll = 0x0420;       // rad1: all pages
inline constexpr int kPrintDlgSelection = 0x0421; // rad2: the selection
inline constexpr int kPrintDlgPageNums = 0x0422;  // rad3: the pages typed
inline constexpr int kPrintDlgCurrent = 0x0423;   // rad4: the current page
inline constexpr int kPrintDlgTabs = 0x3020;      // the tabs of the property pages
// S_OK with dwResultAction set (PD_RESULT_CANCEL when the user cancelled); E_INVALIDARG for a
// bad structure, E_FAIL with CommDlgExtendedError (PDERR_NODEFAULTPRN without printers).
// hDevMode and hDevNames come back as new GlobalAlloc blocks the caller frees.
HRESULT PrintDlgExW(LPPRINTDLGEXW pPD);
