/*
 * Turns an existing list box into an owner-drawn list of certificates by subclassing it.
 * SubclassWindow comes first, because Initialize hangs the tooltip on that window; Initialize then
 * loads the pictures and copies the records, whose order must match the list box rows, since a
 * row's index is used as the record's index. Mouse messages only trigger repaints: the hovered row
 * is not stored, but worked out from the cursor each time a row is drawn. Measuring and drawing
 * arrive as OCM_ messages, so the parent has to reflect its owner-draw messages back to the list.
 */
#include "sdk/access/ui/CertificateListCtrl.h"

#include "platform/cryptui/CryptUI.h"
#include "platform/ui/CommCtrl.h"
#include "sdk/access/ui/FoundationLibrary.h"
#include "sdk/codec/TraceHelper.h"

#include <cstring>

namespace {

constexpr char16_t kYaHei[] = u"Microsoft YaHei";
constexpr char16_t kArial[] = u"Arial";

// Takes ownership of the raw image that the resource loader hands out.
std::unique_ptr<Gdiplus::Image> Adopt(Gdiplus::Image* p)
{
    return std::unique_ptr<Gdiplus::Image>(p);
}

} // namespace

CCertificateList::CCertificateList(CertificateListPainting ePainting) : m_ePainting(ePainting) {}

// The subclass holds this object's address, so it must be removed if the window outlives the
// object. After WM_NCDESTROY m_hWnd is null and nothing is left to do.
CCertificateList::~CCertificateList()
{
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) RemoveWindowSubclass(m_hWnd, SubclassProc, 1);
}

// One object serves one window at a time: a second call fails while the first window exists. The
// handle is stored only after the subclass is in place. The object must stay at its address from
// then on, as the subclass keeps the pointer.
BOOL CCertificateList::SubclassWindow(HWND hWnd)
{
    if (m_hWnd != nullptr || !IsWindow(hWnd)) return FALSE;
    if (!SetWindowSubclass(hWnd, SubclassProc, 1, reinterpret_cast<DWORD_PTR>(this))) return FALSE;
    m_hWnd = hWnd;
    return TRUE;
}

ErrorCode CCertificateList::Initialize(HINSTANCE hInstance, BOOL bVistaOrLater,
                                       const std::vector<CertificateListItem>& vtrItems)
{
    TraceHelper th(u"CCertificateList::Initialize");
    m_bVistaOrLater = bVistaOrLater;
    struct Load {
        UINT uID;
        std::unique_ptr<Gdiplus::Image>* pImage;
        const char16_t* pwszStep;
    };
    const Load loads[] = {
        {IDB_SYSTEM_CERTIFICATE, &m_pSystemCertImage,
         u"LoadImageFromResource (System certificate)"},
        {IDB_KEY_CERTIFICATE, &m_pKeyCertImage, u"LoadImageFromResource (Key certificate)"},
        {IDB_CERTIFICATE_FRAME, &m_pFrameImage, u"LoadImageFromResource (Certificate frame)"},
    };
    // Stops at the first image that fails: those already loaded stay, while the records and the
    // tooltip are left as they were.
    for (const Load& load : loads) {
        Gdiplus::Image* pImage = nullptr;
        ErrorCode nResult = LoadImageFromResource(hInstance, load.uID, &pImage);
        if (nResult != VELM_OK) {
            TRACE_FAIL_W(u"CCertificateList::Initialize", load.pwszStep, u"", nResult);
            return nResult;
        }
        *load.pImage = Adopt(pImage);
    }
    m_vtrListItems = vtrItems;
    // Created once; a further call replaces the images and records but keeps the tooltip.
    if (m_hToolTip == nullptr) {
        m_hToolTip =
            CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, 0, 0,
                            0, 0, m_hWnd, nullptr, hInstance, nullptr);
        // The whole list box is a single tool, identified by the parent window and the list's
        // handle. Its text starts empty and DrawItem replaces it with the name of the hovered row.
        // TTF_SUBCLASS is not set, so the tooltip sees the mouse only through the messages
        // OnMouseMove relays.
        TOOLINFOW ti{
            sizeof ti, TTF_IDISHWND, GetParent(m_hWnd),       reinterpret_cast<UINT_PTR>(m_hWnd),
            {},        hInstance,    const_cast<LPWSTR>(u""), 0,
            nullptr};
        SendMessageW(m_hToolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
        SendMessageW(m_hToolTip, TTM_ACTIVATE, TRUE, 0);
    }
    return VELM_OK;
}

void CCertificateList::SetDPI(int nDPI)
{
    m_nDPI = nDPI;
    LRESULT nCount = SendMessageW(m_hWnd, LB_GETCOUNT, 0, 0);
    // Rows already in the list keep the height they were measured with, so each is set anew. The
    // formula must stay the same as in OnMeasureItem, or old and new rows would differ.
    for (LRESULT i = 0; i < nCount; ++i)
        SendMessageW(m_hWnd, LB_SETITEMHEIGHT, static_cast<WPARAM>(i),
                     MAKELPARAM(static_cast<WORD>(ScaleForDpi(80, GetMetricsDPI())), 0));
    SendMessageW(m_hWnd, LB_SETTOPINDEX,
                 static_cast<WPARAM>(SendMessageW(m_hWnd, LB_GETTOPINDEX, 0, 0)), 0);
}

// With FixedPixels the answer is 96 whatever SetDPI stored, so row height and row layout agree as
// long as both ask here.
int CCertificateList::GetMetricsDPI() const
{
    return m_ePainting == CertificateListPainting::FixedPixels ? USER_DEFAULT_SCREEN_DPI : m_nDPI;
}

// GDI+ objects must be gone before GDI+ is shut down, which can be earlier than this object's
// destruction. Drawing copes with the missing images and still shows the text.
void CCertificateList::ReleaseImages()
{
    m_pSystemCertImage.reset();
    m_pKeyCertImage.reset();
    m_pFrameImage.reset();
}

// Uses the cursor's position at the time of the call, not that of a message, and returns -1 when
// no row is hit. PtInRect leaves out the right and bottom edges, so a point on the border of two
// rows belongs to the lower one.
int CCertificateList::GetItemUnderCursor()
{
    POINT pt;
    GetCursorPos(&pt);
    ScreenToClient(m_hWnd, &pt);
    LRESULT nCount = SendMessageW(m_hWnd, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < nCount; ++i) {
        RECT rc;
        if (SendMessageW(m_hWnd, LB_GETITEMRECT, static_cast<WPARAM>(i),
                         reinterpret_cast<LPARAM>(&rc)) == LB_ERR)
            continue;
        if (PtInRect(&rc, pt)) return static_cast<int>(i);
    }
    return -1;
}

void CCertificateList::OnMouseMove(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // A TME_LEAVE request is used up by one WM_MOUSELEAVE. The flag avoids asking on each move,
    // and OnMouseLeave clears it so that the next entry asks again.
    if (!m_bTracking) {
        TRACKMOUSEEVENT tme{sizeof tme, TME_LEAVE, m_hWnd, 0};
        if (TrackMouseEvent(&tme)) m_bTracking = TRUE;
    }
    MSG msg{m_hWnd, uMsg, wParam, lParam, 0, {}};
    if (m_hToolTip != nullptr)
        SendMessageW(m_hToolTip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&msg));
    // The row under the mouse may have changed, and only a repaint moves the highlight.
    InvalidateRect(m_hWnd, nullptr, FALSE);
}

void CCertificateList::OnMouseLeave()
{
    m_bTracking = FALSE;
    InvalidateRect(m_hWnd, nullptr, FALSE);
}

void CCertificateList::OnLButtonDblClk()
{
    int nItem = GetItemUnderCursor();
    // Covers both -1 and a list box row that has no record.
    if (nItem < 0 || static_cast<size_t>(nItem) >= m_vtrListItems.size()) return;
    CRYPTUI_VIEWCERTIFICATE_STRUCTW view{};
    view.dwSize = sizeof view;
    view.hwndParent = m_hWnd;
    view.pCertContext = m_vtrListItems[static_cast<size_t>(nItem)].pCertContext;
    BOOL bChanged = FALSE;
    CryptUIDlgViewCertificateW(&view, &bChanged);
}

LRESULT CCertificateList::OnMeasureItem(MEASUREITEMSTRUCT* pMeasure)
{
    pMeasure->itemHeight = static_cast<UINT>(ScaleForDpi(80, GetMetricsDPI()));
    return TRUE;
}

LRESULT CCertificateList::DrawItem(const DRAWITEMSTRUCT* pDraw)
{
    // itemID is unsigned, so the -1 sent for an empty list box becomes a huge value and is
    // rejected here too.
    if (pDraw->itemID >= m_vtrListItems.size()) return TRUE;
    const CertificateListItem& item = m_vtrListItems[pDraw->itemID];
    int w = pDraw->rcItem.right - pDraw->rcItem.left, h = pDraw->rcItem.bottom - pDraw->rcItem.top;
    if (w <= 0 || h <= 0) return TRUE;

    // Composed off screen and copied in one piece, so the row never flickers.
    HDC hMemDC = CreateCompatibleDC(pDraw->hDC);
    HBITMAP hBitmap = CreateCompatibleBitmap(pDraw->hDC, w, h);
    HGDIOBJ hOldBitmap = SelectObject(hMemDC, hBitmap);
    {
        Gdiplus::Graphics graphics(hMemDC);
        RECT rcAll{0, 0, w, h};
        HBRUSH hWhite = CreateSolidBrush(RGB(255, 255, 255));
        FillRect(hMemDC, &rcAll, hWhite);
        DeleteObject(hWhite);

        int nHovered = GetItemUnderCursor();
        bool bSelected = (pDraw->itemState & ODS_SELECTED) != 0;
        bool bHovered = nHovered == static_cast<int>(pDraw->itemID);
        if (bSelected || bHovered) {
            // Selection wins over hovering when a row is both.
            COLORREF crTop = bSelected ? RGB(221, 236, 253) : RGB(253, 254, 255);
            COLORREF crBottom = bSelected ? RGB(194, 220, 253) : RGB(185, 215, 252);
            // TRIVERTEX channels have 16 bits, so each colour byte moves into the high half: 221
            // becomes 221 * 256 = 56576. The fill leaves out its right and bottom edges, so from 1
            // to w - 1 and h - 1 it keeps a one-pixel rim free for the border.
            TRIVERTEX vertices[2] = {{1, 1, static_cast<COLOR16>(GetRValue(crTop) << 8),
                                      static_cast<COLOR16>(GetGValue(crTop) << 8),
                                      static_cast<COLOR16>(GetBValue(crTop) << 8), 0},
                                     {w - 1, h - 1, static_cast<COLOR16>(GetRValue(crBottom) << 8),
                                      static_cast<COLOR16>(GetGValue(crBottom) << 8),
                                      static_cast<COLOR16>(GetBValue(crBottom) << 8), 0}};
            GRADIENT_RECT gradient{0, 1};
            GradientFill(hMemDC, vertices, 2, &gradient, 1, GRADIENT_FILL_RECT_V);
            HPEN hPen = CreatePen(PS_SOLID, 1, bSelected ? RGB(125, 182, 206) : RGB(243, 248, 255));
            HGDIOBJ hOldPen = SelectObject(hMemDC, hPen);
            // RoundRect fills its inside with the current brush; the null brush keeps the gradient
            // visible.
            HGDIOBJ hOldBrush = SelectObject(hMemDC, GetStockObject(NULL_BRUSH));
            RoundRect(hMemDC, 0, 0, w, h, 6, 6);
            SelectObject(hMemDC, hOldBrush);
            SelectObject(hMemDC, hOldPen);
            DeleteObject(hPen);
        }

        // Without a frame image the layout is computed with a size of 0 by 0.
        int nFrameW = m_pFrameImage ? static_cast<int>(m_pFrameImage->GetWidth()) : 0;
        int nFrameH = m_pFrameImage ? static_cast<int>(m_pFrameImage->GetHeight()) : 0;
        CertificateRowLayout layout =
            GetCertificateRowLayout(GetMetricsDPI(), m_bVistaOrLater, nFrameW, nFrameH);
        Gdiplus::Image* pPicture =
            item.bKeyCertificate ? m_pKeyCertImage.get() : m_pSystemCertImage.get();
        // Scales the complete image into the rectangle; a null image is skipped.
        auto drawWhole = [&](Gdiplus::Image* pImage, const RECT& rc) {
            if (pImage == nullptr) return;
            graphics.DrawImage(
                pImage, Gdiplus::Rect{rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top}, 0,
                0, static_cast<INT>(pImage->GetWidth()), static_cast<INT>(pImage->GetHeight()),
                Gdiplus::UnitPixel);
        };
        drawWhole(pPicture, layout.rcPicture);
        // Drawn after the picture so that the frame lies on top of it.
        drawWhole(m_pFrameImage.get(), layout.rcFrame);

        LPCWSTR pwszFace = m_bVistaOrLater ? kYaHei : kArial;
        int nRight = w - layout.nRightMargin;
        DrawTextWithFont(pwszFace, hMemDC, item.strDisplayName.c_str(), layout.nTextLeft,
                         layout.nNameTop, nRight, layout.nNameCharWidth, layout.nNameHeight, 0);
        DrawTextWithFont(pwszFace, hMemDC, item.strIssuer.c_str(), layout.nTextLeft,
                         layout.nIssuerTop, nRight, layout.nDetailCharWidth, layout.nDetailHeight,
                         0);
        DrawTextWithFont(pwszFace, hMemDC, item.strSerialNumber.c_str(), layout.nTextLeft,
                         layout.nSerialTop, nRight, layout.nDetailCharWidth, layout.nDetailHeight,
                         0);
        DrawTextWithFont(pwszFace, hMemDC, item.strValidity.c_str(), layout.nTextLeft,
                         layout.nValidityTop, nRight, layout.nDetailCharWidth, layout.nDetailHeight,
                         0);
        BitBlt(pDraw->hDC, pDraw->rcItem.left, pDraw->rcItem.top, w, h, hMemDC, 0, 0, SRCCOPY);

        if (bHovered && m_hToolTip != nullptr) {
            WCHAR wszTip[256] = {};
            TOOLINFOW ti{sizeof ti,
                         0,
                         GetParent(m_hWnd),
                         reinterpret_cast<UINT_PTR>(m_hWnd),
                         {},
                         nullptr,
                         wszTip,
                         0,
                         nullptr};
            // The window and id must equal those given in Initialize for the tooltip to find its
            // tool. The current text is fetched first because each mouse move repaints the row,
            // and an unchanged name needs no update.
            SendMessageW(m_hToolTip, TTM_GETTEXTW, 256, reinterpret_cast<LPARAM>(&ti));
            if (item.strDisplayName != wszTip) {
                ti.lpszText = const_cast<LPWSTR>(item.strDisplayName.c_str());
                SendMessageW(m_hToolTip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
            }
        }
    }
    // The bitmap must be deselected before it can be deleted.
    SelectObject(hMemDC, hOldBitmap);
    DeleteObject(hBitmap);
    DeleteDC(hMemDC);
    return TRUE;
}

LRESULT CCertificateList::SubclassProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam,
                                       UINT_PTR uIdSubclass, DWORD_PTR dwRefData)
{
    auto* self = reinterpret_cast<CCertificateList*>(dwRefData);
    switch (uMsg) {
    // The mouse handlers leave the message to the list box too (selection, its own notices).
    case WM_MOUSEMOVE: self->OnMouseMove(uMsg, wParam, lParam); break;
    case WM_LBUTTONDBLCLK: self->OnLButtonDblClk(); break;
    case WM_MOUSELEAVE: self->OnMouseLeave(); break;
    // Answered here and not passed on, unlike the mouse messages above.
    case OCM_DRAWITEM: return self->DrawItem(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
    case OCM_MEASUREITEM: return self->OnMeasureItem(reinterpret_cast<MEASUREITEMSTRUCT*>(lParam));
    case WM_NCDESTROY:
        // Last message of the window: the subclass goes and both handles are forgotten, so the
        // destructor leaves the dead window alone. The tooltip is an owned popup, which Windows
        // destroys with its owner.
        RemoveWindowSubclass(hWnd, SubclassProc, uIdSubclass);
        self->m_hWnd = nullptr;
        self->m_hToolTip = nullptr;
        break;
    default: break;
    }
    return DefSubclassProc(hWnd, uMsg, wParam, lParam);
}
