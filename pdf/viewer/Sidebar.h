// The frame's sidebar (a tab control with the outline tree and the signatures tree), the
// signature cue banner under the toolbar, and the layout of sidebar, banner and canvas.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/WinGdi.h"

class DocTosItem;
class PageDestination;
class WindowInfo;

// Control ids of the sidebar's pieces and the banner.
inline constexpr int IdSidebarBox = 1013;
inline constexpr int IdSidebarClose = 1100;
inline constexpr int IdTocTree = 1101;
inline constexpr int IdTosTree = 1103;
inline constexpr int IdCueBanner = 1108;
inline constexpr int IdCueBannerClose = 1109;
// The splitter's width and the sidebar's least width at 96 DPI; a window at another DPI scales
// them (DpiScaled).
inline constexpr int kSplitterDx = 5;
inline constexpr int kMinSidebarDx = 200;
inline constexpr const WCHAR* kSidebarSplitterClass = u"SidebarSplitter";

// The outline tree.
void CreateTocTreeView(WindowInfo* win);
void LoadTocTree(WindowInfo* win);
void ClearTocTree(WindowInfo* win);
void SelectTocItemForPage(WindowInfo* win, int pageNo);
void CollectTocToggles(WindowInfo* win, HTREEITEM hItem);

// The sidebar and the signatures tree.
void CreateSidebar(WindowInfo* win);
void CreateSignaturesTree(WindowInfo* win);
void InsertSidebarTab(HWND tabBox, const WCHAR* text, int index);
void UpdateSidebarTabs(WindowInfo* win);
void LoadSignaturesTree(WindowInfo* win);
void ClearSignaturesTree(WindowInfo* win);
void CollectToggledSignatureIds(WindowInfo* win, HTREEITEM hItem);
// The tree image of a signature node: 0 valid, 1 unsigned field, 2 a problem, 3 invalid; none
// (-2) for a node without a status.
int SignatureImageIndex(bool hasStatus, int status);

// The banner and the layout it drives.
void CreateSignatureBanner(WindowInfo* win);
void ShowSignatureBanner(WindowInfo* win, bool requested);
void UpdateCueBanner(WindowInfo* win);

// Once the first page is shown: every page's size and the signature fields are read on a thread
// of their own, then the layout and the sidebar follow what was found.
void StartDocumentPasses(WindowInfo* win);

void SetSidebarVisibility(WindowInfo* win, int mode);
void UpdateSidebar(WindowInfo* win);
inline void UpdateSidebarDisplayState(WindowInfo* win)
{
    UpdateSidebar(win);
}

// Mouse, keyboard and painting of the sidebar, its trees, its splitter and the cue banner.
inline constexpr COLORREF kCueBannerColor = RGB(0xA1, 0xC5, 0xD8);
inline constexpr int kIconRowCollapsed = 117;
inline constexpr int kIconRowExpanded = 118;

// Install the procedures below on the tab box, its close button and the two trees, and on the
// banner (once each, when they are made).
void SubclassSidebar(WindowInfo* win);
void SubclassCueBanner(WindowInfo* win);
LRESULT SidebarWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// The close button and the trees in the tab box's display area.
void LayoutSidebar(HWND tabBox);
void PaintSidebarTabs(HWND tabBox, HDC hdc);
LRESULT SidebarCloseButtonWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// The window procedure of the "SidebarSplitter" class.
LRESULT SplitterWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// Moves the splitter to the cursor; false (and the "no" cursor) where the sidebar may not end.
bool DragSidebarSplitter(WindowInfo* win);
// Hides the sidebar, or shows the bookmarks (else the signatures) with the focus in the tree.
void ToggleSidebarBox(WindowInfo* win);
// The trees' notifications to the tab box: a result, or -1 when not handled.
LRESULT BookmarkTreeNotify(WindowInfo* win, NMHDR* hdr);
LRESULT SignatureTreeNotify(WindowInfo* win, NMHDR* hdr);
LRESULT BookmarkTreeWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT SignatureTreeWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
void FillTreeInfoTip(NMTVGETINFOTIPW* info);
// Navigates to the row (null: the selected one). From the keyboard, only rows that lead into
// the document are followed.
void OpenBookmarkRow(WindowInfo* win, HWND tree, HTREEITEM row, bool byMouse);
// A row that stands for a signature opens its properties instead.
void OpenSignatureRow(WindowInfo* win, HWND tree, HTREEITEM row, bool byMouse);
// The expand code on the row and all below it; unless thisRowOnly, on its later siblings too.
void ApplyExpandRecursively(HWND tree, HTREEITEM row, UINT code, bool thisRowOnly);
LRESULT SignatureTreeCustomDraw(HWND tree, NMTVCUSTOMDRAW* cd);
LRESULT CueBannerWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
void PlaceCueBannerCloseButton(HWND banner);
// The state's icon and text (none for a state outside 0 to 7) and the bottom line.
void PaintCueBanner(HWND banner, HDC hdc, int state);
const WCHAR* CueBannerText(int state, int* iconId);
