// What the canvas of a viewer window shows without a document outside plug-in mode: the start
// page with the most read documents as a grid of thumbnails, or a bare page with a corner link
// that brings the start page back; their clickable links, what a click on one does, and the
// start page's context menu.
#pragma once

#include "pdf/base/RectI.h"
#include "pdf/base/Vec.h"
#include "platform/core/WinTypes.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

struct DisplayState;
struct StaticLinkInfo;
class WindowInfo;

// Link targets that are commands rather than files.
inline constexpr const WCHAR* kLinkOpenFile = u"<File,Open>";
inline constexpr const WCHAR* kLinkShowList = u"<View,ShowList>";

// Colours and metrics of the start page.
inline constexpr COLORREF kStartPageLinkColor = RGB(0x00, 0x20, 0xA0);
inline constexpr int kStartPageCellDx = 242; // a box and its gap, for the column count
inline constexpr int kStartPageCellDy = 200; // a box with its caption and gap, for the row count
inline constexpr int kStartPageMaxColumns = 5;
inline constexpr int kStartPageMaxCells = 10;
inline constexpr int kThumbnailCornerRadius = 10;

// The window's start-page links. Each link owns copies of its target and info tip.
struct StaticLinks {
    // With DiskAccess: the target of the first link whose rectangle holds the point (edges
    // included), else null; *linkOut gets that link when asked for.
    static const WCHAR* FindAt(const Vec<StaticLinkInfo>& links, int x, int y,
                               StaticLinkInfo* linkOut = nullptr);
    // The same link itself (null without DiskAccess or when none is there).
    static const StaticLinkInfo* LinkAt(const Vec<StaticLinkInfo>& links, int x, int y);
    static void Add(Vec<StaticLinkInfo>& links, RectI rect, const WCHAR* target,
                    const WCHAR* infotip);
    // Frees every link's texts and empties the list.
    static void Clear(Vec<StaticLinkInfo>& links);
};

// The grid of the start page for a client area: columns (1 to 5), rows that fit below the logo
// strip (at most 10 cells in all) and the left edge x0 of the title and the first column.
struct StartPageGrid {
    int columns = 1;
    int rows = 0;
    int x0 = 0;
};
StartPageGrid LayoutStartPageGrid(int left, int clientDx, int heightBelowStrip, bool listEmpty);

// Whether a window without a document shows the start page (else the bare page): DiskAccess,
// SavePreferences, RememberOpenedFiles and ShowStartPage.
bool ShowsStartPage();

// The logo strip, the "Frequently Read" grid of the list in order (thumbnails recoloured from
// black..white to textColor..bgColor) and the "Open a document..." link; the window's links are
// rebuilt.
void PaintStartPage(WindowInfo* win, HDC hdc, const Vec<DisplayState*>& list, COLORREF textColor,
                    COLORREF bgColor);
// The background and, when opened files are remembered, the "Show frequently read" corner link.
void PaintBarePage(WindowInfo* win, HDC hdc);
// The text in the link font and colour, underlined, 6 pixels from the client area's bottom right
// corner; the text's rectangle grown by 6 pixels on every side.
RectI DrawCornerLink(WindowInfo* win, HDC hdc, const WCHAR* text);
// WM_PAINT of a canvas without a document outside plug-in mode: start page or bare page,
// through the window's double buffer.
void PaintNoDocumentPage(WindowInfo* win, HDC hdc, PAINTSTRUCT* ps);

// A left click released over the link it started on.
void OnStartPageLinkClicked(WindowInfo* win, const WCHAR* target);
// A key on a window without a document (WM_KEYDOWN, or WM_CHAR with isChar): Tab, Shift+Tab,
// the arrows, Home and End move the keys among the page's links (drawn with a ring; the first
// key puts them on the first link), Return and Space act on that link as a click does. True
// when the key was taken.
bool OnStartPageKey(WindowInfo* win, WPARAM key, bool isChar);
// The start page's context menu over the document link at the canvas point.
void ShowStartPageContextMenu(WindowInfo* win, int x, int y);
// Command 480, 481 or 482 of that menu for the document path.
void OnStartPageCommand(WindowInfo* win, const WCHAR* path, int cmd);

// Command 551: the About window.
void OnMenuAbout(WindowInfo* win);

// Points the canvas's painting, link clicks and context menu, the rendering of the history's
// thumbnails and the About command here.
void InstallStartPage();
