// The document viewer's small modal dialogs: document password, go to page, find, change
// language, new version, zoom factor, options, the Advanced page of the print dialog and add
// favourite. Each runs from its template over the frame window, takes its caller's record as the
// dialog parameter, shows every text in the viewer's language and writes its answers back into
// the record before it ends. Strings handed out are new heap strings the caller frees.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/ui/WinUser.h"

struct GlobalPrefs;
struct PrintAdvancedData;

// Templates.
inline constexpr UINT IDD_DIALOG_GOTO_PAGE = 129;
inline constexpr UINT IDD_DIALOG_GET_PASSWORD = 130;
inline constexpr UINT IDD_CHANGE_LANGUAGE = 134;
inline constexpr UINT IDD_DIALOG_NEW_VERSION = 135;
inline constexpr UINT IDD_DIALOG_SETTINGS = 136;
inline constexpr UINT IDD_FIND = 137;
inline constexpr UINT IDD_DIALOG_CUSTOM_ZOOM = 138;
inline constexpr UINT IDD_PROPSHEET_PRINT_ADVANCED = 139;
inline constexpr UINT IDD_DIALOG_FAV_ADD = 140;

// Controls.
inline constexpr int IDC_GOTO_PAGE_EDIT = 1000;
inline constexpr int IDC_GOTO_PAGE_LABEL_OF = 1005;
inline constexpr int IDC_GET_PASSWORD_EDIT = 1007;
inline constexpr int IDC_GET_PASSWORD_LABEL = 1008;
inline constexpr int IDC_FAV_NAME_EDIT = 1014;
inline constexpr int IDC_ADD_PAGE_STATIC = 1016;
inline constexpr int IDC_CHANGE_LANG_LANG_LIST = 1017;
inline constexpr int IDC_YOU_HAVE = 1018;
inline constexpr int IDC_NEW_AVAILABLE = 1019;
inline constexpr int IDC_SKIP_THIS_VERSION = 1020;
inline constexpr int IDC_SECTION_VIEW = 1021;
inline constexpr int IDC_DEFAULT_LAYOUT = 1023;
inline constexpr int IDC_DEFAULT_ZOOM = 1025;
inline constexpr int IDC_SHOW_TOC = 1026;
inline constexpr int IDC_GLOBAL_PREFS_ONLY = 1027;
inline constexpr int IDC_SECTION_ADVANCED = 1028;
inline constexpr int IDC_AUTO_UPDATE_CHECKS = 1029;
inline constexpr int IDC_SET_DEFAULT_READER = 1030;
inline constexpr int IDC_REMEMBER_OPENED_FILES = 1031;
inline constexpr int IDC_FIND_EDIT = 1032;
inline constexpr int IDC_MATCH_CASE = 1033;
inline constexpr int IDC_FIND_NEXT_HINT = 1034;
inline constexpr int IDC_SECTION_INVERSESEARCH = 1040;
inline constexpr int IDC_CMDLINE_LABEL = 1041;
inline constexpr int IDC_CMDLINE = 1042;
inline constexpr int IDC_USE_SYS_COLORS = 1045;
inline constexpr int IDC_SECTION_PRINT_RANGE = 1050;
inline constexpr int IDC_PRINT_RANGE_ALL = 1051;
inline constexpr int IDC_PRINT_RANGE_EVEN = 1052;
inline constexpr int IDC_PRINT_RANGE_ODD = 1053;
inline constexpr int IDC_SECTION_PRINT_SCALE = 1060;
inline constexpr int IDC_PRINT_SCALE_SHRINK = 1061;
inline constexpr int IDC_PRINT_SCALE_FIT = 1062;
inline constexpr int IDC_PRINT_SCALE_NONE = 1063;
inline constexpr int IDC_SECTION_PRINT_COMPATIBILITY = 1070;
inline constexpr int IDC_PRINT_AS_IMAGE = 1071;
// The labels that carry no id of their own in the tables above.
inline constexpr int IDC_GOTO_PAGE_LABEL = 1101;
inline constexpr int IDC_FIND_LABEL = 1102;
inline constexpr int IDC_MAGNIFICATION_LABEL = 1103;
inline constexpr int IDC_DEFAULT_LAYOUT_LABEL = 1104;
inline constexpr int IDC_DEFAULT_ZOOM_LABEL = 1105;
// The print dialog's Apply button, which the Advanced page enables on any change.
inline constexpr int IDC_PRINT_APPLY = 12321;

// The zoom list: fit page, fit width, fit content, a separator, then 6400% down to 10%.
inline constexpr int kZoomDialogValueCount = 17;
extern const float gZoomDialogValues[kZoomDialogValueCount];

// The options dialog's default zoom (fit page when the word names none) and display mode (an
// index 0-6; another leaves the preferences alone), as the preferences keep them.
float GetDefaultZoom(const GlobalPrefs* prefs);
void SetDefaultZoom(GlobalPrefs* prefs, float zoom);
void SetDefaultDisplayMode(GlobalPrefs* prefs, int mode);

// Combo box 1025 of the dialog gets the zoom list (only 800% to 25% when restricted) with the
// entry of currZoom chosen, or currZoom shown as "%.0f%%" in its field.
void FillZoomCombo(HWND hDlg, bool restricted, float currZoom);
// The zoom of combo box 1025: the chosen entry's value, else the typed number clamped to 10..6400;
// the separator, a number not above 0 and other text give fallback.
float ReadZoomCombo(HWND hDlg, bool restricted, float fallback);
// RemoveDialogItem, which the options dialog uses, is the signing dialogs' (SigningDialogs.h).

// 130. The typed password (null on cancel); *rememberPassword (when given) is set on OK.
struct Dialog_GetPassword_Data {
    WCHAR* pwdOut;
    bool* remember;
};
WCHAR* Dialog_GetPassword(HWND hwndParent, bool* rememberPassword);

// 129. The text typed (null on cancel); letters are accepted only when the labels are no
// plain numbers.
struct Dialog_GoToPage_Data {
    const WCHAR* currPageLabel;
    int pageCount;
    bool onlyNumeric;
    WCHAR* newPageLabel;
};
WCHAR* Dialog_GoToPage(HWND hwnd, const WCHAR* currentPageLabel, int pageCount,
                       bool onlyNumeric = true);

// 137. The search text (null on cancel) and *matchCase (in and out).
struct Dialog_Find_Data {
    WCHAR* searchTerm;
    bool matchCase;
    WNDPROC editWndProc;
};
WCHAR* Dialog_Find(HWND hwnd, const WCHAR* previousSearch, bool* matchCase);

// 134. The chosen language's code (a static string), null on cancel.
struct Dialog_ChangeLanguage_Data {
    const char* langCode;
};
const char* Dialog_ChangeLanguge(HWND hwnd, const char* currLangCode);

// 135. IDYES (download), IDNO or IDCANCEL; *skipThisVersion is set when the box was ticked.
struct Dialog_NewVersion_Data {
    const WCHAR* currVersion;
    const WCHAR* newVersion;
    bool skipThisVersion;
};
INT_PTR Dialog_NewVersionAvailable(HWND hwnd, const WCHAR* currentVersion, const WCHAR* newVersion,
                                   bool* skipThisVersion);

// 138. True on OK with *currZoomInOut set; restricted offers only 800% to 25%.
struct Dialog_CustomZoom_Data {
    float zoomArg;
    float zoomResult;
    bool forChm;
};
bool Dialog_CustomZoom(HWND hwnd, bool forChm, float* currZoomInOut);

// 136. Edits the preferences in place on OK; IDOK or IDCANCEL. What it offers follows the
// viewer's policy word.
INT_PTR Dialog_Settings(HWND hwnd, GlobalPrefs* prefs);

// 140. True on OK, with *nameOut the name with blanks trimmed at both ends, or null when
// nothing is left.
struct Dialog_AddFav_Data {
    const WCHAR* pageNo;
    const WCHAR* favName;
    WCHAR* favNameOut;
};
bool Dialog_AddFavorite(HWND hwnd, const WCHAR* pageNo, const WCHAR* defaultName, WCHAR** nameOut);

// 139, a page of the print dialog: PROPSHEETPAGEW::lParam points to the PrintAdvancedData that
// PSN_APPLY writes back.
INT_PTR PrintAdvancedPageProc(HWND hDlg, UINT msg, WPARAM wp, LPARAM lp);
// The page's description for the print dialog (template 139, title "Advanced").
struct PROPSHEETPAGEW;
void FillPrintAdvancedPage(PROPSHEETPAGEW* psp, PrintAdvancedData* data);
