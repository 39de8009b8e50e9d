/*
 * Paints the canvas of a window that has no document and turns clicks and keys on it into actions.
 * Each paint clears the window's link list and fills it again while drawing, so hit testing,
 * keyboard movement and the context menu all work on what the last paint left in win->staticLinks.
 * Document links go in first and command links after them, an order the key handling counts on.
 * Since a repaint frees the link texts, code that acts on a link copies its target before doing
 * anything that may paint. InstallStartPage connects all this to the canvas and command hooks.
 */
#include "pdf/viewer/StartPage.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/AppTools.h"
#include "pdf/base/FileHistory.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/Menu.h"
#include "pdf/base/Recolor.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "pdf/engine/RenderCache.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasInput.h"
#include "pdf/viewer/Commands.h"
#include "pdf/viewer/Thumbnails.h"
#include "pdf/viewer/Toolbar.h"
#include "pdf/viewer/UiaProviders.h"
#include "pdf/viewer/ViewerHooks.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/GdiPlus.h"
#include "platform/ui/ShellApi.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

using WStr = std::unique_ptr<WCHAR, decltype(&free)>;

constexpr int kLogoStripMargin = 3;
constexpr int kTitleBandDy = 60;
constexpr int kOpenLinkBandDy = 50;
constexpr int kOpenLinkSlack = 10;
constexpr int kCornerLinkMargin = 6;

// The smallest rectangle holding both. An empty rectangle is not ignored: its position still
// stretches the result, so a caller with a possibly empty part has to leave it out itself, as
// PaintOpenLink does for a missing icon.
RectI Union(RectI a, RectI b)
{
    const int left = std::min(a.x, b.x), top = std::min(a.y, b.y);
    const int right = std::max(a.x + a.dx, b.x + b.dx), bottom = std::max(a.y + a.dy, b.y + b.dy);
    return RectI{left, top, right - left, bottom - top};
}

// Moves the edges outward by the given amount on all four sides, so each dimension grows by twice
// that: {10, 10, 20, 5} grown by 3 is {7, 7, 26, 11}.
RectI Grown(RectI r, int by)
{
    return RectI{r.x - by, r.y - by, r.dx + 2 * by, r.dy + 2 * by};
}

void FillColor(HDC hdc, RectI r, COLORREF c)
{
    FillRectColor(hdc, r.ToRECT(), c);
}

RectI ClientOf(const WindowInfo* win)
{
    RECT rc{};
    GetClientRect(win->hwndCanvas, &rc);
    return RectI::FromRECT(rc);
}

// Measures with the font currently selected into the device context, so the caller has to select
// its font first. A failed measurement leaves the size at zero.
SIZE TextSize(HDC hdc, const WCHAR* text)
{
    SIZE size{};
    GetTextExtentPoint32W(hdc, text, static_cast<int>(str::Len(text)), &size);
    return size;
}

// A line of the text's width along the bottom of its rectangle, in the colour.
void Underline(HDC hdc, RectI text, COLORREF colour)
{
    FillColor(hdc, RectI{text.x, text.y + text.dy - 1, text.dx, 1}, colour);
}

// The rounded rectangle of a thumbnail box as a GDI+ path (corner radius r).
void AddRoundedRect(Gdiplus::GraphicsPath& path, RectI box, float r)
{
    const float x = static_cast<float>(box.x), y = static_cast<float>(box.y);
    const float w = static_cast<float>(box.dx), h = static_cast<float>(box.dy);
    // A quarter circle as one cubic Bezier: control points at 0.5523 of the radius.
    const float k = r * 0.5523f;
    // The outline runs clockwise from the end of the top left corner, alternating edge and corner,
    // and each piece starts where the last one ended. The box should be at least 2 * r in both
    // directions; in a smaller one the straight edges would run backwards.
    path.StartFigure();
    path.AddLine(x + r, y, x + w - r, y);
    path.AddBezier({x + w - r, y}, {x + w - r + k, y}, {x + w, y + r - k}, {x + w, y + r});
    path.AddLine(x + w, y + r, x + w, y + h - r);
    path.AddBezier({x + w, y + h - r}, {x + w, y + h - r + k}, {x + w - r + k, y + h},
                   {x + w - r, y + h});
    path.AddLine(x + w - r, y + h, x + r, y + h);
    path.AddBezier({x + r, y + h}, {x + r - k, y + h}, {x, y + h - r + k}, {x, y + h - r});
    path.AddLine(x, y + h - r, x, y + r);
    path.AddBezier({x, y + r}, {x, y + r - k}, {x + r - k, y}, {x + r, y});
    path.CloseFigure();
}

// A null handle or a failed query gives 0 by 0, which the callers test before they divide or draw.
// The height is made positive because a bitmap's height can carry a sign for its row order.
SIZE BitmapSize(HBITMAP hbmp)
{
    BITMAP bm{};
    if (hbmp == nullptr || GetObjectW(hbmp, sizeof bm, &bm) == 0) return SIZE{};
    return SIZE{bm.bmWidth, std::abs(bm.bmHeight)};
}

// The thumbnail recoloured and stretched into the box, clipped to its rounded corners.
void DrawThumbnail(HDC hdc, HBITMAP thumb, RectI box, COLORREF textColor, COLORREF bgColor)
{
    const SIZE size = BitmapSize(thumb);
    if (size.cx <= 0 || size.cy <= 0) return;
    // The entry keeps its own picture: the colours change on a copy.
    std::unique_ptr<Gdiplus::Bitmap> copy(Gdiplus::Bitmap::FromHBITMAP(thumb, nullptr));
    if (!copy) return;
    HBITMAP recoloured = nullptr;
    // GetHBITMAP creates a new GDI bitmap that this function owns and must delete. The opaque
    // white is what transparent parts of the picture are blended onto.
    if (copy->GetHBITMAP(Gdiplus::Color(0xFF, 0xFF, 0xFF, 0xFF), &recoloured) != Gdiplus::Ok ||
        recoloured == nullptr)
        return;
    RecolorBitmap(recoloured, textColor, bgColor);
    std::unique_ptr<Gdiplus::Bitmap> image(Gdiplus::Bitmap::FromHBITMAP(recoloured, nullptr));
    // FromHBITMAP has copied the pixels into the new image, so the GDI bitmap can go now. Deleting
    // it before the test below also covers the path on which no image was made.
    DeleteObject(recoloured);
    if (!image) return;
    Gdiplus::Graphics g(hdc);
    Gdiplus::GraphicsPath path;
    AddRoundedRect(path, box, static_cast<float>(kThumbnailCornerRadius));
    // The clip belongs to this local Graphics object and ends with it, so what is drawn later on
    // the same device context, such as the frame, is not cut off by it.
    g.SetClip(&path);
    g.DrawImage(image.get(), box.x, box.y, box.dx, box.dy);
}

void FrameRounded(HDC hdc, RectI box)
{
    // The pen is 2 pixels wide and runs along the box's edge, so it covers the border of the
    // clipped picture. RoundRect takes the width and height of the corner ellipse, hence twice the
    // radius, and the null brush keeps the picture visible inside. The old pen is selected back
    // before the deletion, because a pen still selected into a device context must not be deleted.
    HPEN pen = CreatePen(PS_SOLID, 2, RGB(0, 0, 0));
    HGDIOBJ oldPen = SelectObject(hdc, pen);
    HGDIOBJ oldBrush = SelectObject(hdc, GetStockObject(NULL_BRUSH));
    RoundRect(hdc, box.x, box.y, box.x + box.dx, box.y + box.dy, 2 * kThumbnailCornerRadius,
              2 * kThumbnailCornerRadius);
    SelectObject(hdc, oldBrush);
    SelectObject(hdc, oldPen);
    DeleteObject(pen);
}

// The file's small system icon at the point; nothing when there is none.
void DrawFileIcon(HDC hdc, const WCHAR* path, int x, int y)
{
    // With SHGFI_USEFILEATTRIBUTES the shell goes by the path's name and does not touch the file,
    // so an entry whose file is gone or on a slow drive still gets an icon. The returned image
    // list is the system's shared one and must not be destroyed here.
    SHFILEINFOW sfi{};
    auto list = reinterpret_cast<HIMAGELIST>(SHGetFileInfoW(
        path, 0, &sfi, sizeof sfi, SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES));
    if (list != nullptr) ImageList_Draw(list, sfi.iIcon, hdc, x, y, ILD_TRANSPARENT);
}

// One cell of the grid: the thumbnail (or an empty box), its frame, the caption with the file's
// icon, and the link over box and caption.
void PaintCell(WindowInfo* win, HDC hdc, DisplayState* ds, RectI cell, COLORREF textColor,
               COLORREF bgColor)
{
    const float f = win->uiDpiFactor;
    RectI box = cell;
    // A thumbnail already in memory is used as it is; otherwise loading is tried at each paint of
    // the cell. When that fails, the box keeps the full cell size and just the frame is drawn. The
    // lines below count on a successful load having set ds->thumbnail.
    if (ds->thumbnail != nullptr || LoadThumbnailForEntry(ds)) {
        HBITMAP thumb = ds->thumbnail->hbmp;
        const SIZE size = BitmapSize(thumb);
        if (size.cx > 0 && (size.cx != kThumbnailBoxDx || size.cy != kThumbnailBoxDy)) {
            // Keeps the width; stands on the cell's bottom line.
            const int dy =
                static_cast<int>(static_cast<long long>(size.cy) * kThumbnailBoxDx / size.cx);
            // Moving the top by the difference keeps the bottom edge fixed. In a box 150 high at y
            // 100, a picture scaled to 120 high starts at 130 and still ends at 250.
            box.y += box.dy - dy;
            box.dy = dy;
        }
        DrawThumbnail(hdc, thumb, box, textColor, bgColor);
    }
    FrameRounded(hdc, box);

    // The caption starts after the room for the icon and is narrower by the same amount, so its
    // right edge lines up with the box's. At a factor of 1.5 the icon's room and the caption's
    // height are both 30 pixels.
    const int iconDx = static_cast<int>(20 * f);
    RectI caption{cell.x + iconDx, cell.y + cell.dy + 3, kThumbnailBoxDx - iconDx,
                  static_cast<int>(20 * f)};
    const WCHAR* name = PathFileNamePart(ds->FilePath);
    {
        SelectedFont font(hdc, u"MS Shell Dlg", 14);
        SetTextColor(hdc, textColor);
        SetBkMode(hdc, TRANSPARENT);
        RECT rc = caption.ToRECT();
        DrawTextW(hdc, name, -1, &rc, DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    }
    DrawFileIcon(hdc, ds->FilePath, cell.x, caption.y);
    // The box already begins at the cell's left edge, so the union takes in the icon as well as
    // the caption. The path serves as both target and info tip. Cells are painted in list order,
    // which makes the link's index the document's place in the grid.
    StaticLinks::Add(win->staticLinks, Union(box, caption), ds->FilePath, ds->FilePath);
}

// The open icon of the toolbar (its image list's first image) at x0 and "Open a document..."
// beside it in the band starting at y; the link reaches 10 pixels round both.
void PaintOpenLink(WindowInfo* win, HDC hdc, int x0, int y)
{
    // Without a toolbar or a usable image list the icon's size stays 0 by 0; the text then starts
    // 3 pixels from x0 and the link covers the text alone.
    int iconDx = 0, iconDy = 0;
    HIMAGELIST icons = nullptr;
    if (win->hwndToolbar != nullptr) {
        icons = reinterpret_cast<HIMAGELIST>(SendMessageW(win->hwndToolbar, TB_GETIMAGELIST, 0, 0));
        if (icons == nullptr || !ImageList_GetIconSize(icons, &iconDx, &iconDy)) {
            icons = nullptr;
            iconDx = iconDy = 0;
        }
    }
    // Centres the icon in the band: one 16 pixels high starts 17 pixels below y. The text is
    // centred by the same formula, so the two share a middle line.
    const RectI icon{x0, y + (kOpenLinkBandDy - iconDy) / 2, iconDx, iconDy};
    if (icons != nullptr) ImageList_Draw(icons, 0, hdc, icon.x, icon.y, ILD_TRANSPARENT);

    SelectedFont font(hdc, u"MS Shell Dlg", 14);
    const WCHAR* text = TranslateString("Open a document...");
    const SIZE size = TextSize(hdc, text);
    const RectI textRect{x0 + iconDx + 3, y + (kOpenLinkBandDy - size.cy) / 2, size.cx, size.cy};
    SetTextColor(hdc, kStartPageLinkColor);
    SetBkMode(hdc, TRANSPARENT);
    TextOutW(hdc, textRect.x, textRect.y, text, static_cast<int>(str::Len(text)));
    Underline(hdc, textRect, kStartPageLinkColor);
    const RectI area = iconDx > 0 ? Union(icon, textRect) : textRect;
    StaticLinks::Add(win->staticLinks, Grown(area, kOpenLinkSlack), kLinkOpenFile,
                     TranslateString("Open a document..."));
}

// A ring in the link colour round the link the keys are on, 3 pixels out.
void DrawLinkFocus(HDC hdc, RectI link)
{
    const RectI ring = Grown(link, 3);
    HPEN pen = CreatePen(PS_SOLID, 2, kStartPageLinkColor);
    HGDIOBJ oldPen = SelectObject(hdc, pen);
    HGDIOBJ oldBrush = SelectObject(hdc, GetStockObject(NULL_BRUSH));
    Rectangle(hdc, ring.x, ring.y, ring.x + ring.dx, ring.y + ring.dy);
    SelectObject(hdc, oldBrush);
    SelectObject(hdc, oldPen);
    DeleteObject(pen);
}

// A '<' cannot occur in a Windows file name, so a target's first character is enough to tell
// commands such as kLinkOpenFile from paths.
bool IsDocumentLink(const StaticLinkInfo& link)
{
    return link.target != nullptr && link.target[0] != u'<';
}

// Where a key takes the keys' place among the page's links: the documents of the grid, row by
// row, then the page's commands. -1: the key does not move.
int MovedFocus(const WindowInfo* win, WPARAM key, bool back)
{
    // Counting stops at the first command link, which works because the painting adds the
    // documents first. As an example, 8 documents in 5 columns and the open link make count 9 and
    // documents 8.
    const int count = static_cast<int>(win->staticLinks.Size());
    int documents = 0;
    while (documents < count && IsDocumentLink(win->staticLinks.At(static_cast<size_t>(documents))))
        documents++;
    const int columns = std::max(1, win->startPageColumns);
    const int at = win->startPageFocus;
    // The first key that moves puts the keys on the first link.
    if (at < 0 || at >= count) return 0;
    switch (key) {
    // Tab goes round in a circle while the arrow keys stop at the ends: with 9 links, Tab on 8
    // goes to 0 and Shift+Tab on 0 goes to 8. Adding count - 1 instead of subtracting 1 keeps the
    // remainder from turning negative.
    case VK_TAB: return back ? (at + count - 1) % count : (at + 1) % count;
    case VK_LEFT: return std::max(at - 1, 0);
    case VK_RIGHT: return std::min(at + 1, count - 1);
    case VK_HOME: return 0;
    case VK_END: return count - 1;
    case VK_DOWN:
        if (at >= documents) return std::min(at + 1, count - 1);
        // With 8 documents in 5 columns, Down on 2 goes to 7, right below it. On 3 the place below
        // would be 8, which is no document, so the next line goes to the first command.
        if (at + columns < documents) return at + columns;
        // From the last row down to the commands below the grid.
        return documents < count ? documents : at;
    case VK_UP:
        // From the commands up to the first document of the grid's last row.
        if (at == documents && documents > 0) return (documents - 1) / columns * columns;
        if (at > documents) return at - 1;
        return at >= columns ? at - columns : at;
    default: return -1;
    }
}

// The new place is stored first because the paint reads it to draw the ring. UpdateWindow paints
// at once, so by the time accessibility is told of the move, the link list and the ring match the
// new place.
void MoveStartPageFocus(WindowInfo* win, int to)
{
    if (to == win->startPageFocus) return;
    win->startPageFocus = to;
    InvalidateRect(win->hwndCanvas, nullptr, FALSE);
    UpdateWindow(win->hwndCanvas);
    uia::OnStartPageFocus(win);
}

} // namespace

// --- Links ---

const StaticLinkInfo* StaticLinks::LinkAt(const Vec<StaticLinkInfo>& links, int x, int y)
{
    // Where rectangles overlap or touch, the link added first wins. The pointer leads into the
    // list itself, so it must not be kept across an Add or a Clear.
    if (!HasPermission(Perm_DiskAccess)) return nullptr;
    for (size_t i = 0; i < links.Size(); i++) {
        const StaticLinkInfo& link = links.At(i);
        const RectI& r = link.rect;
        if (r.x <= x && x <= r.x + r.dx && r.y <= y && y <= r.y + r.dy) return &link;
    }
    return nullptr;
}

// The returned text still belongs to the list and is freed by the next Clear, which every repaint
// of the page performs; a caller that needs it longer has to duplicate it. When no link is hit,
// *linkOut is left unchanged.
const WCHAR* StaticLinks::FindAt(const Vec<StaticLinkInfo>& links, int x, int y,
                                 StaticLinkInfo* linkOut)
{
    const StaticLinkInfo* link = LinkAt(links, x, y);
    if (link == nullptr) return nullptr;
    if (linkOut != nullptr) *linkOut = *link;
    return link->target;
}

// Both texts are duplicated, so the link does not depend on the history entry or translation they
// came from. Clear is the counterpart that releases them.
void StaticLinks::Add(Vec<StaticLinkInfo>& links, RectI rect, const WCHAR* target,
                      const WCHAR* infotip)
{
    StaticLinkInfo link;
    link.rect = rect;
    link.target = str::Dup(target);
    link.infotip = str::Dup(infotip);
    links.Append(link);
}

void StaticLinks::Clear(Vec<StaticLinkInfo>& links)
{
    for (size_t i = 0; i < links.Size(); i++) {
        free(links.At(i).target);
        free(links.At(i).infotip);
    }
    links.Clear();
}

// --- Painting ---

StartPageGrid LayoutStartPageGrid(int left, int clientDx, int heightBelowStrip, bool listEmpty)
{
    StartPageGrid grid;
    // A client area 1000 wide gives (1000 - 50) / 242 = 3 columns. One 200 wide would give 0,
    // which the clamp raises to 1, and this also keeps the division for the rows from dividing by
    // zero.
    grid.columns = std::clamp((clientDx - 50) / kStartPageCellDx, 1, kStartPageMaxColumns);
    // The rows are limited by height and by the cell total. With 3 columns and 700 pixels below
    // the strip, the height allows (700 - 100) / 200 = 3 and the total 10 / 3 = 3, so there are 3
    // rows; 5 columns never get more than 2. The outer max keeps a very low window from giving a
    // negative count.
    grid.rows = std::max(0, std::min((heightBelowStrip - 100) / kStartPageCellDy,
                                     kStartPageMaxCells / grid.columns));
    // Centres the grid with an offset: 1000 wide with 3 columns gives (1000 - 726 - 50) / 2 + 40 =
    // 152 from the left. In a window 200 wide the sum is -6, so the left edge is set to 6 below.
    // With an empty list there is no grid to centre, and the title and open link start at 40.
    grid.x0 = left + (clientDx - grid.columns * kStartPageCellDx - 50) / 2 + 40;
    if (grid.x0 <= 5)
        grid.x0 = 6;
    else if (listEmpty)
        grid.x0 = 40;
    return grid;
}

bool ShowsStartPage()
{
    return HasPermission(Perm_DiskAccess | Perm_SavePreferences) && gGlobalPrefs != nullptr &&
           gGlobalPrefs->RememberOpenedFiles && gGlobalPrefs->ShowStartPage;
}

RectI DrawCornerLink(WindowInfo* win, HDC hdc, const WCHAR* text)
{
    const RectI client = ClientOf(win);
    SelectedFont font(hdc, u"MS Shell Dlg", 14);
    const SIZE size = TextSize(hdc, text);
    // In a client area of 800 by 600, a text of 100 by 16 is drawn at (694, 578). The returned
    // rectangle is {688, 572, 112, 28}, which reaches exactly into the corner, so a click there
    // still hits the link.
    const RectI r{client.x + client.dx - kCornerLinkMargin - size.cx,
                  client.y + client.dy - kCornerLinkMargin - size.cy, size.cx, size.cy};
    SetTextColor(hdc, kStartPageLinkColor);
    SetBkMode(hdc, TRANSPARENT);
    TextOutW(hdc, r.x, r.y, text, static_cast<int>(str::Len(text)));
    Underline(hdc, r, kStartPageLinkColor);
    return Grown(r, kCornerLinkMargin);
}

void PaintStartPage(WindowInfo* win, HDC hdc, const Vec<DisplayState*>& list, COLORREF textColor,
                    COLORREF bgColor)
{
    const RectI client = ClientOf(win);
    const SIZE logo = MeasureLogo(hdc);
    FillColor(hdc, client, MainWindowBackgroundColor());
    const RectI strip{client.x + client.dx - logo.cx - kLogoStripMargin, client.y, logo.cx,
                      logo.cy};
    DrawLogo(hdc, strip.ToRECT());
    FillColor(hdc, RectI{client.x, client.y + logo.cy, client.dx, 2}, RGB(0, 0, 0));
    // The 2 is the height of the black line just drawn under the logo strip; the title and the
    // grid are placed from here.
    const int stripBottom = client.y + logo.cy + 2;

    // Has to come before the cells are painted, since each adds its own link; without it the links
    // of the previous paint would stay and pile up.
    StaticLinks::Clear(win->staticLinks);
    const StartPageGrid grid = LayoutStartPageGrid(
        client.x, client.dx, client.y + client.dy - stripBottom, list.IsEmpty());
    // Kept for MovedFocus, so that Up and Down step by the number of columns last painted, even
    // after a resize.
    win->startPageColumns = grid.columns;
    {
        SelectedFont font(hdc, u"MS Shell Dlg", 24);
        SetTextColor(hdc, textColor);
        SetBkMode(hdc, TRANSPARENT);
        RECT title{grid.x0, stripBottom, client.x + client.dx, stripBottom + kTitleBandDy};
        DrawTextW(hdc, TranslateString("Frequently Read"), -1, &title,
                  DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    }

    const float f = win->uiDpiFactor;
    // The distance from one cell to the next is a box plus a scaled gap, with the caption inside
    // the vertical one. At a factor of 1.5 the gaps are 45 and 75 pixels.
    const int pitchX = kThumbnailBoxDx + static_cast<int>(30 * f);
    const int pitchY = kThumbnailBoxDy + static_cast<int>(50 * f);
    int rowsUsed = 0;
    size_t next = 0;
    // The index into the list runs on across the rows, and both loops stop when the list ends.
    // Seven documents in a grid of 3 by 3 fill rows of 3, 3 and 1; documents beyond the last cell
    // are not shown.
    for (int row = 0; row < grid.rows && next < list.Size(); row++) {
        rowsUsed++;
        for (int col = 0; col < grid.columns && next < list.Size(); col++, next++) {
            const RectI cell{grid.x0 + col * pitchX, stripBottom + kTitleBandDy + row * pitchY,
                             kThumbnailBoxDx, kThumbnailBoxDy};
            PaintCell(win, hdc, list.At(next), cell, textColor, bgColor);
        }
    }
    // Goes by the rows really filled and not by those that would fit, so the link follows the last
    // documents: 4 documents in 3 columns use 2 rows and put the band 450 pixels below the strip.
    // It is added last, after all document links.
    PaintOpenLink(win, hdc, grid.x0, stripBottom + rowsUsed * kStartPageCellDy + 50);
}

void PaintBarePage(WindowInfo* win, HDC hdc)
{
    const RectI client = ClientOf(win);
    LayoutAboutRows(hdc, client.ToRECT());
    FillAboutBackground(win->hwndCanvas, hdc);
    // Cleared even when no link follows, or the start page's links would still react to clicks on
    // the bare page.
    StaticLinks::Clear(win->staticLinks);
    // These are the conditions of ShowsStartPage without the ShowStartPage setting, so the link is
    // offered just when turning that setting on is enough to bring the start page back.
    if (HasPermission(Perm_DiskAccess | Perm_SavePreferences) && gGlobalPrefs != nullptr &&
        gGlobalPrefs->RememberOpenedFiles) {
        const WCHAR* text = TranslateString("Show frequently read");
        const RectI link = DrawCornerLink(win, hdc, text);
        StaticLinks::Add(win->staticLinks, link, kLinkShowList, text);
    }
}

void PaintNoDocumentPage(WindowInfo* win, HDC hdc, PAINTSTRUCT* /*ps*/)
{
    const RectI client = ClientOf(win);
    OffscreenBuffer buffer(win->hwndCanvas, client);
    HDC dc = buffer.GetDC();
    if (ShowsStartPage()) {
        Vec<DisplayState*> list;
        FileHistory::FrequentlyReadOrder(list);
        // Black on white serves while there is no render cache; otherwise the thumbnails take the
        // same two colours as the cache's colour range.
        COLORREF text = RGB(0, 0, 0), bg = RGB(0xFF, 0xFF, 0xFF);
        if (gRenderCache != nullptr) {
            text = gRenderCache->colorRange[0].load();
            bg = gRenderCache->colorRange[1].load();
        }
        PaintStartPage(win, dc, list, text, bg);
    } else {
        PaintBarePage(win, dc);
    }
    // The links may be fewer now (a document removed from the list): the keys stay in them.
    const int count = static_cast<int>(win->staticLinks.Size());
    if (win->startPageFocus >= count) win->startPageFocus = count - 1;
    // With no links the clamp above leaves -1, so no ring is drawn and no link is indexed. The
    // ring is drawn last, on top of the page but still in the buffer.
    if (win->startPageFocus >= 0)
        DrawLinkFocus(dc, win->staticLinks.At(static_cast<size_t>(win->startPageFocus)).rect);
    buffer.Flush(hdc);
    uia::OnStartPageLinks(win);
}

// --- Acting on links ---

void OnStartPageLinkClicked(WindowInfo* win, const WCHAR* target)
{
    if (win == nullptr || target == nullptr) return;
    if (str::Eq(target, kLinkOpenFile)) {
        SendMessageW(win->hwndFrame, WM_COMMAND, 397, 0);
    } else if (str::Eq(target, kLinkShowList)) {
        // The setting is changed in memory and not saved here. The immediate repaint then chooses
        // the start page, and because that paint frees the old links, target must not be used
        // after it.
        if (gGlobalPrefs != nullptr) gGlobalPrefs->ShowStartPage = true;
        InvalidateRect(win->hwndCanvas, nullptr, FALSE);
        UpdateWindow(win->hwndCanvas);
    } else if (target[0] != u'<') {
        // Loading rebuilds the window's links, which own the target.
        WStr path(str::Dup(target), &free);
        ViewerLoadArgs args;
        args.fileName = path.get();
        args.window = win;
        args.showWin = true;
        args.allowFailure = true;
        args.placeWindow = true;
        gLoadDocumentHook(args);
    }
}

bool OnStartPageKey(WindowInfo* win, WPARAM key, bool isChar)
{
    // Not taken while a document is open, when there are no links, or with Ctrl or Alt held down,
    // so that shortcuts reach their own handlers. A negative GetKeyState means the key is down.
    if (win == nullptr || win->dm != nullptr || win->staticLinks.IsEmpty() ||
        !HasPermission(Perm_DiskAccess) || GetKeyState(VK_CONTROL) < 0 || GetKeyState(VK_MENU) < 0)
        return false;
    if (isChar && (key == VK_RETURN || key == VK_SPACE)) {
        const int at = win->startPageFocus;
        if (at < 0 || static_cast<size_t>(at) >= win->staticLinks.Size()) return false;
        // Acting on the link may paint the page again, which frees the links' texts.
        WStr target(str::Dup(win->staticLinks.At(static_cast<size_t>(at)).target), &free);
        OnStartPageLinkClicked(win, target.get());
        return true;
    }
    // Tab is taken as a character and the other moving keys as key-down messages, so one press
    // never moves twice. The distinction also matters because character codes overlap with key
    // codes: a typed '%' has the value of VK_LEFT and would otherwise move the keys to the left.
    if (isChar != (key == VK_TAB)) return false;
    const int to = MovedFocus(win, key, GetKeyState(VK_SHIFT) < 0);
    if (to < 0) return false;
    MoveStartPageFocus(win, to);
    return true;
}

void OnStartPageCommand(WindowInfo* win, const WCHAR* path, int cmd)
{
    // Opening goes the same way as a click and needs no history entry, so it comes before the
    // lookup.
    if (cmd == 480) {
        OnStartPageLinkClicked(win, path);
        return;
    }
    DisplayState* ds = FileHistory::Find(path);
    // Also ends here when the menu was dismissed, since the command is then 0, and nothing is
    // saved or repainted.
    if (ds == nullptr || (cmd != 481 && cmd != 482)) return;
    if (cmd == 481) {
        // An entry that has favourites is marked instead of deleted, because they hang on the
        // entry. Otherwise it is taken out of the list before being deleted, so that the list
        // never holds a freed pointer; ds must not be used after that.
        ds->IsPinned = !ds->IsPinned;
    } else if (ds->Favorites != nullptr && !ds->Favorites->IsEmpty()) {
        FileHistory::MarkFileInexistent(ds->FilePath, true);
    } else {
        gGlobalPrefs->FileStates->Remove(ds);
        DisplayState::Delete(ds);
    }
    if (cmd == 482) CleanThumbnailCache();
    gSavePrefsHook();
    // The info tip may belong to a cell that the repaint below removes or moves.
    HideInfotip(win);
    InvalidateRect(win->hwndCanvas, nullptr, FALSE);
    UpdateWindow(win->hwndCanvas);
}

void ShowStartPageContextMenu(WindowInfo* win, int x, int y)
{
    if (win == nullptr || !ShowsStartPage()) return;
    const WCHAR* target = StaticLinks::FindAt(win->staticLinks, x, y);
    // Command links have no context menu, as its commands act on a document path.
    if (target == nullptr || target[0] == u'<') return;
    DisplayState* ds = FileHistory::Find(target);
    if (ds == nullptr) return;
    // The menu runs a loop of its own, in which the page may be painted again.
    WStr path(str::Dup(target), &free);
    HMENU menu = BuildMenuFromDefs(menuDefContextStart, 4, CreatePopupMenu(), 0);
    // The entry is last used here, before the menu's loop. OnStartPageCommand looks it up again by
    // path, so an entry that disappears in the meantime is simply not found.
    CheckMenuItem(menu, 481, MF_BYCOMMAND | (ds->IsPinned ? MF_CHECKED : MF_UNCHECKED));
    POINT pt{x, y};
    // The hit test above needs canvas coordinates, while the menu is placed in screen coordinates.
    ClientToScreen(win->hwndCanvas, &pt);
    // With TPM_RETURNCMD the choice comes back as the result instead of being sent to the frame as
    // WM_COMMAND; 0 means nothing was chosen.
    const int cmd = TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, pt.x, pt.y,
                                     win->hwndFrame, nullptr);
    DestroyMenu(menu);
    OnStartPageCommand(win, path.get(), cmd);
}

void OnMenuAbout(WindowInfo* /*win*/)
{
    ShowAboutWindow();
}

void InstallStartPage()
{
    gPaintStartPageHook = PaintNoDocumentPage;
    gRenderThumbnailForWindow = RenderThumbnailForWindow;
    gCanvasInputHooks.startPageLinkClicked = OnStartPageLinkClicked;
    gCanvasInputHooks.startPageContextMenu = ShowStartPageContextMenu;
    gCanvasInputHooks.startPageKey = OnStartPageKey;
    gCommandHooks.about = OnMenuAbout;
}
