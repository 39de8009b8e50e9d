// The owner-drawn certificate list of the selection dialog: 80-pixel rows (at 96 DPI) with a
// picture of a certificate or a smart card, the common name and three detail lines, a gradient
// for the selected and the hovered row, and the row's name as a tooltip.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "platform/ui/GdiPlus.h"
#include "platform/ui/WinUser.h"
#include "sdk/codec/ErrorCode.h"

#include <memory>
#include <string>
#include <vector>

// The "PNG" resources of the list.
inline constexpr UINT IDB_SYSTEM_CERTIFICATE = 105;
inline constexpr UINT IDB_KEY_CERTIFICATE = 106;
inline constexpr UINT IDB_CERTIFICATE_FRAME = 107;

// How the list sizes its rows. The selection dialog scales them with the monitor's DPI; the PDF
// control paints them at the same pixel metrics on every display (80-pixel rows, its fonts and
// offsets as at 96 DPI), whatever DPI it is given.
enum class CertificateListPainting { ScaledToDpi, FixedPixels };

// One row. The certificate is borrowed from the dialog that built the rows.
struct CertificateListItem {
    PCCERT_CONTEXT pCertContext = nullptr;
    std::u16string strDisplayName; // also the tooltip
    std::u16string strIssuer;
    std::u16string strSerialNumber;
    std::u16string strValidity;
    BOOL bKeyCertificate = FALSE; // the key is on a hardware or removable device
};

class CCertificateList {
public:
    explicit CCertificateList(
        CertificateListPainting ePainting = CertificateListPainting::ScaledToDpi);
    virtual ~CCertificateList();
    CCertificateList(const CCertificateList&) = delete;
    CCertificateList& operator=(const CCertificateList&) = delete;

    // Takes over the list box (window subclassing); FALSE when already attached or not a window.
    BOOL SubclassWindow(HWND hWnd);
    HWND m_hWnd = nullptr;

    // bVistaOrLater selects the font with Chinese glyphs ("Microsoft YaHei") over "Arial".
    ErrorCode Initialize(HINSTANCE hInstance, BOOL bVistaOrLater,
                         const std::vector<CertificateListItem>& vtrItems);
    // The DPI of the list's monitor; rows painted at fixed pixels keep their metrics.
    void SetDPI(int nDPI);
    // The images belong to GDI+, which their owner shuts down: they go first.
    void ReleaseImages();

    int GetItemUnderCursor();
    const std::vector<CertificateListItem>& GetItems() const { return m_vtrListItems; }

private:
    static LRESULT SubclassProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam,
                                UINT_PTR uIdSubclass, DWORD_PTR dwRefData);
    void OnMouseMove(UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnMouseLeave();
    void OnLButtonDblClk();
    LRESULT OnMeasureItem(MEASUREITEMSTRUCT* pMeasure);
    LRESULT DrawItem(const DRAWITEMSTRUCT* pDraw);
    // The DPI the row metrics are worked out for.
    int GetMetricsDPI() const;

    CertificateListPainting m_ePainting;
    BOOL m_bVistaOrLater = FALSE;
    int m_nDPI = USER_DEFAULT_SCREEN_DPI;
    std::unique_ptr<Gdiplus::Image> m_pSystemCertImage;
    std::unique_ptr<Gdiplus::Image> m_pKeyCertImage;
    std::unique_ptr<Gdiplus::Image> m_pFrameImage;
    std::vector<CertificateListItem> m_vtrListItems;
    HWND m_hToolTip = nullptr;
    BOOL m_bTracking = FALSE;
};
