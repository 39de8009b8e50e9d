// Seal images: MuPDF images of the window's open document, made under its library lock from the
// bytes of a PNG or JPEG a page passed, a rendered signer text or a seal record's image.
#pragma once

#include "pdf/engine/Fitz.h"
#include "pdf/engine/SigPos.h"
#include "pdf/signing/WindowInfo.h"
#include "sdk/codec/ErrorCode.h"

class PdfEngineImpl;

namespace pdfsign {

inline constexpr ErrorCode kImageNotMade = static_cast<ErrorCode>(0x8007070C);
inline constexpr ErrorCode kNoPdfDocument = static_cast<ErrorCode>(0x8007054F);

// The window's open PDF engine, or null.
PdfEngineImpl* WindowPdfEngine(const WindowInfo* win);

// A new image (PNG, JPEG, JPEG XR, TIFF) of the bytes in the document's context, stored only on
// success; 0x8007054F without a PDF document, 0x8007070C when no image can be made of them.
ErrorCode LoadImage(const WindowInfo* win, const BYTE* bytes, UINT length, fz_image** image);

// Drops an image LoadImage made for a window showing the same document; nothing without one.
void FreeImage(const WindowInfo* win, fz_image* image);

// A seal image of the window, given back to it when the scope ends.
class ScopedSealImage {
public:
    explicit ScopedSealImage(const WindowInfo* win) : m_win(win) {}
    ~ScopedSealImage() { FreeImage(m_win, m_image); }
    ScopedSealImage(const ScopedSealImage&) = delete;
    ScopedSealImage& operator=(const ScopedSealImage&) = delete;
    fz_image** Put() { return &m_image; }
    fz_image* Get() const { return m_image; }

private:
    const WindowInfo* m_win;
    fz_image* m_image = nullptr;
};

} // namespace pdfsign
