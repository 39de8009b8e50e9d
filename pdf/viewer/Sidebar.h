// The frame's sidebar (a tab control with the outline tree and the signatures tree), the
// signature cue banner under the toolbar, and the layout of sidebar, banner and canvas.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/ui/CommCtrl.h"

class WindowInfo;

// Control ids of the sidebar's pieces and the banner.
inline constexpr int IdSidebarBox = 1013;
inline constexpr int IdSidebarClose = 1100;
inline constexpr int IdTocTree = 1101;
inline constexpr int IdTosTree = 1103;
inline constexpr int IdCueBanner = 1108;
inline constexpr int IdCueBannerClose = 1109;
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

void SetSidebarVisibility(WindowInfo* win, int mode);
void UpdateSidebar(WindowInfo* win);
inline void UpdateSidebarDisplayState(WindowInfo* win)
{
    UpdateSidebar(win);
}
