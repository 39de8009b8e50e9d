// The seal cursor: while a seal is placed by clicking, the pointer over the document is the seal
// itself, at the size it will have on the page at the current zoom, its near-white background
// see-through and its hot spot in the middle. The seal's bytes become a cursor record once; a new
// cursor is made from the record whenever the zoom changes. One cursor is current for the whole
// process, and every rebuild destroys the one before. Everything runs on the window thread.
#pragma once

#include "pdf/signing/WindowInfo.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"
#include "sdk/codec/ErrorCode.h"

// The cursor resource shown without a seal image of the window's own: 256 x 256, hot spot in
// the middle.
inline constexpr UINT IDC_SEAL_CURSOR = 201;

inline constexpr ErrorCode SEAL_CURSOR_E_IMAGE = static_cast<ErrorCode>(0x8007054F);
inline constexpr ErrorCode SEAL_CURSOR_E_MASKS = static_cast<ErrorCode>(0x80280058);

// A window's seal: the image flattened onto white, its two cursor masks at the image's size, and
// the image's vertical resolution. The window owns it through its cursor-record field.
class CursorInfo : public WindowSealCursor {
public:
    CursorInfo(HBITMAP color, HBITMAP andMask, HBITMAP xorMask, float dpi)
        : hbmColor(color), hbmAnd(andMask), hbmXor(xorMask), resolution(dpi)
    {
    }
    // Deletes the three bitmaps.
    ~CursorInfo() override;
    CursorInfo(const CursorInfo&) = delete;
    CursorInfo& operator=(const CursorInfo&) = delete;

    HBITMAP hbmColor;
    HBITMAP hbmAnd; // white where the seal is see-through, black elsewhere
    HBITMAP hbmXor; // black where see-through, the seal's colour elsewhere
    float resolution;
};

// A new record of PNG or JPEG bytes (any image GDI+ reads); 0x8007054F when none can be read.
// On failure nothing is handed out and every bitmap made on the way is deleted.
ErrorCode CreateCursorInfo(const BYTE* pbData, UINT cbData, CursorInfo** ppInfo);
// Deletes the record and sets the pointer to null; nothing for a null record.
void FreeCursorInfo(CursorInfo** ppInfo);
// The window's record, or null.
CursorInfo* WindowCursorInfo(const WindowInfo* win);

// Makes the window's seal the current seal cursor at its zoom (real zoom x 72 / the image's
// resolution); without a record, or when that fails, the resource cursor sized real zoom x 100.
// Reports nothing: failing both, there is no current seal cursor.
void UpdateSealCursor(WindowInfo* win);
// The current seal cursor, or null.
HCURSOR CurrentSealCursor();
// Shows the seal cursor for placing on the window: the current one, made first when there is
// none.
void GetSignatureCursor(WindowInfo* win);

// The record's seal scaled by the factor as the current seal cursor: at 1 and above the masks
// are scaled, below 1 the image is shrunk and its masks made anew (so thin lines survive).
ErrorCode CreateCursorByZoom(const CursorInfo* pInfo, double dFactor, HCURSOR* phCursor);
// The image flattened onto white (each channel c with alpha a becomes c * a / 255 + 255 - a) as a
// bitmap, with the image's vertical resolution.
ErrorCode LoadBitmapFromData(const BYTE* pbData, UINT cbData, HBITMAP* phBitmap,
                             float* pfResolution);
// The two masks of a colour bitmap: a pixel whose red, green and blue are all at least 206 is
// see-through (AND white, XOR black); any other is shown (AND black, XOR its colour).
ErrorCode GetMaskBitmaps(HBITMAP hbmColor, HBITMAP* phbmAnd, HBITMAP* phbmXor);
// The bitmap stretched by the factor (each side truncated).
ErrorCode ZoomBitmap(HBITMAP hbm, double dFactor, HBITMAP* phbmZoomed);
// A cursor of the two masks with its hot spot in the middle of the AND mask.
ErrorCode CreateCursorFromBitmap(HBITMAP hbmAnd, HBITMAP hbmXor, HCURSOR* phCursor);
