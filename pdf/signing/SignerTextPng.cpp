/*
 * Renders one or two texts in black on white and returns the picture as PNG bytes.
 * TransTextToPngImageData prepares a memory bitmap and has DrawTextLines fill it; that asks
 * FitTextFontHeight for a font height and the wrapped lines, which come from SplitTextToLines run
 * at falling heights. The bitmap is then encoded by GDI+ into a memory stream and copied to an
 * array the caller releases with delete[]. GDI+ has to be started beforehand, since nothing here
 * does it. Measuring and drawing depend on the font selected in the DC, so both take it from
 * SignerFont.
 */
#include "pdf/signing/SignerTextPng.h"

#include "pdf/base/WinUtil.h"
#include "platform/ui/ObjStream.h"
#include "platform/ui/WinUser.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

namespace {

constexpr WCHAR kSignerFace[] = u"KaiTi";
constexpr int kSignerFontSize = 11;
constexpr COLORREF kWhite = 0xFFFFFF;
constexpr COLORREF kBlack = 0x000000;
// Shared by measuring and drawing so that the widths agree; DT_NOPREFIX keeps an ampersand in a
// name as a character instead of an underline mark.
constexpr UINT kLineFormat = DT_SINGLELINE | DT_NOPREFIX;
constexpr int kRoomPerLine = 2; // each line needs its own height again below it

struct DcDeleter {
    void operator()(HDC dc) const { DeleteDC(dc); }
};
using OwnedDc = std::unique_ptr<std::remove_pointer_t<HDC>, DcDeleter>;

struct GdiObjectDeleter {
    void operator()(void* h) const { DeleteObject(static_cast<HGDIOBJ>(h)); }
};
using OwnedBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiObjectDeleter>;
using OwnedFont = std::unique_ptr<std::remove_pointer_t<HFONT>, GdiObjectDeleter>;

struct StreamReleaser {
    void operator()(IStream* s) const { s->Release(); }
};

// Selects an object into a DC for the scope and puts the previous one back.
class ScopedSelect {
public:
    // Declare it after the owner of the object: destruction runs backwards, so the object leaves
    // the DC before it is deleted. GDI does not delete a bitmap or font properly while it is
    // selected.
    ScopedSelect(HDC dc, HGDIOBJ obj) : m_dc(dc), m_old(SelectObject(dc, obj)) {}
    ~ScopedSelect() { SelectObject(m_dc, m_old); }
    ScopedSelect(const ScopedSelect&) = delete;
    ScopedSelect& operator=(const ScopedSelect&) = delete;

private:
    HDC m_dc;
    HGDIOBJ m_old;
};

// A DC from GetDC goes back through ReleaseDC, not DeleteDC, hence a class apart from OwnedDc.
class ScreenDc {
public:
    ScreenDc() : m_dc(GetDC(nullptr)) {}
    ~ScreenDc()
    {
        if (m_dc != nullptr) ReleaseDC(nullptr, m_dc);
    }
    ScreenDc(const ScreenDc&) = delete;
    ScreenDc& operator=(const ScreenDc&) = delete;
    HDC Get() const { return m_dc; }

private:
    HDC m_dc;
};

// The signer face at the character height in pixels.
OwnedFont SignerFont(HDC hdc, int height)
{
    LOGFONTW lf{};
    HFONT base = CreateScaledFont(hdc, kSignerFace, kSignerFontSize);
    if (base != nullptr) {
        GetObjectW(base, sizeof lf, &lf);
        DeleteObject(base);
    } else {
        // Without the scaled font, the stock GUI font supplies the attributes; either way the size
        // is replaced below.
        GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof lf, &lf);
    }
    // A negative height asks for the character height rather than the cell height, and width 0
    // lets GDI pick the matching width.
    lf.lfHeight = -height;
    lf.lfWidth = 0;
    return OwnedFont(CreateFontIndirectW(&lf));
}

SIZE MeasureLine(HDC hdc, const WCHAR* text, size_t length)
{
    RECT r{0, 0, 0, 0};
    DrawTextW(hdc, text, static_cast<int>(length), &r, kLineFormat | DT_CALCRECT);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

// Letters, digits and punctuation of ASCII keep together; a line may end after anything else.
bool BreaksAfter(WCHAR c)
{
    return c < 33 || c > 126;
}

// Null counts as empty.
size_t Length(const WCHAR* s)
{
    size_t n = 0;
    while (s != nullptr && s[n] != 0)
        ++n;
    return n;
}

} // namespace

// Appends to lines without clearing them, and sets the line height even when no line results. The
// widths hold for the font selected in the DC at the time of the call.
void SplitTextToLines(HDC hdc, const WCHAR* text, const RECT& rect,
                      std::vector<std::u16string>* lines, int* lineHeight)
{
    TraceHelper th(u"SplitTextToLines");
    const size_t length = Length(text);
    const LONG width = rect.right - rect.left;
    SIZE whole = MeasureLine(hdc, text, length);
    *lineHeight = whole.cy;
    if (length == 0 || whole.cx <= 0) return;
    if (whole.cx <= width) {
        lines->emplace_back(text, length);
        return;
    }
    // A first guess from the average character width: 20 characters measuring 400 pixels give 5
    // for a width of 100. The product is taken in 64 bits so that long texts do not overflow.
    const size_t perLine =
        width <= 0 ? 0 : static_cast<size_t>(static_cast<int64_t>(length) * width / whole.cx);
    for (size_t start = 0; start < length;) {
        size_t n = std::min(perLine, length - start);
        // The guess is corrected downwards only, so a line of narrow characters may end before the
        // edge.
        while (n > 0 && MeasureLine(hdc, text + start, n).cx > width)
            --n;
        if (n == 0) break; // not one character fits: nothing more can be drawn
        // Moves the end back to the last allowed break: of "ab cd" cut from "ab cdefgh", "ab "
        // stays and the next line starts at "c". A word without a break is split where the width
        // ends.
        size_t breakAt = n;
        while (breakAt > 0 && !BreaksAfter(text[start + breakAt - 1]))
            --breakAt;
        if (breakAt > 0) n = breakAt;
        lines->emplace_back(text + start, n);
        start += n;
    }
}

// Wraps the text anew at each height, because a smaller font puts more characters on a line. When
// even height 1 is too tall, its lines are still what the caller gets.
void FitTextFontHeight(HDC hdc, const WCHAR* text, const RECT& rect,
                       std::vector<std::u16string>* lines, int* fontHeight)
{
    TraceHelper th(u"FitTextFontHeight");
    const LONG height = rect.bottom - rect.top;
    for (int h = kSignerTextMaxHeight; h >= 1; --h) {
        lines->clear();
        OwnedFont font = SignerFont(hdc, h);
        if (!font) continue;
        ScopedSelect select(hdc, font.get());
        int lineHeight = 0;
        SplitTextToLines(hdc, text, rect, lines, &lineHeight);
        *fontHeight = h;
        // Three lines of 16 pixels need 3 * 16 * 2 = 96 pixels of height.
        if (static_cast<int64_t>(lines->size()) * lineHeight * kRoomPerLine <= height) return;
    }
}

void DrawTextLines(HDC hdc, const RECT& rect, const WCHAR* text)
{
    TraceHelper th(u"DrawTextLines");
    std::vector<std::u16string> lines;
    int fontHeight = 1;
    FitTextFontHeight(hdc, text, rect, &lines, &fontHeight);
    // Also keeps the division by the number of lines below from dividing by zero.
    if (lines.empty()) return;
    OwnedFont font = SignerFont(hdc, fontHeight);
    if (!font) return;
    ScopedSelect select(hdc, font.get());
    SetTextColor(hdc, kBlack);
    SetBkMode(hdc, TRANSPARENT);
    // Equal slots, rounded down: 100 pixels for 3 lines give 33 each and leave one pixel at the
    // bottom.
    const LONG slot = (rect.bottom - rect.top) / static_cast<LONG>(lines.size());
    const UINT align = lines.size() == 1 ? DT_CENTER : DT_LEFT;
    for (size_t i = 0; i < lines.size(); ++i) {
        RECT r{rect.left, rect.top + static_cast<LONG>(i) * slot, rect.right,
               rect.top + static_cast<LONG>(i + 1) * slot};
        DrawTextW(hdc, lines[i].c_str(), static_cast<int>(lines[i].size()), &r,
                  kLineFormat | DT_VCENTER | align);
    }
}

int FindPngEncoder(CLSID* clsid)
{
    UINT count = 0, size = 0;
    if (Gdiplus::GdipGetImageEncodersSize(&count, &size) != Gdiplus::Ok || size == 0) return -1;
    // The size is in bytes and exceeds count entries, because the strings the entries point to lie
    // in the same block.
    std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[size]);
    if (!block) return -1;
    auto* codecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(block.get());
    if (Gdiplus::GdipGetImageEncoders(count, size, codecs) != Gdiplus::Ok) return -1;
    for (UINT i = 0; i < count; ++i) {
        if (codecs[i].MimeType != nullptr &&
            std::u16string_view(codecs[i].MimeType) == u"image/png") {
            *clsid = codecs[i].Clsid;
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Returns 0 or -1; png and length are written on success only.
int GetPNGStreamFromHBITMAP(HBITMAP bitmap, BYTE** png, UINT* length)
{
    TraceHelper th(u"GetPNGStreamFromHBITMAP");
    std::unique_ptr<Gdiplus::Bitmap> image(Gdiplus::Bitmap::FromHBITMAP(bitmap, nullptr));
    CLSID encoder{};
    if (!image || image->GetLastStatus() != Gdiplus::Ok || FindPngEncoder(&encoder) < 0) return -1;
    IStream* raw = nullptr;
    // TRUE ties the memory to the stream's last release, which is why the bytes are copied out
    // below.
    if (CreateStreamOnHGlobal(nullptr, TRUE, &raw) != S_OK || raw == nullptr) return -1;
    std::unique_ptr<IStream, StreamReleaser> stream(raw);
    if (image->Save(stream.get(), &encoder, nullptr) != Gdiplus::Ok) return -1;
    ULONGLONG size = 0;
    if (stream->GetSize(&size) != S_OK || size == 0 || size > UINT32_MAX) return -1;
    // Saving leaves the position after the data; without going back the read would find nothing.
    if (stream->Seek(0, STREAM_SEEK_SET, nullptr) != S_OK) return -1;
    std::unique_ptr<BYTE[]> bytes(new (std::nothrow) BYTE[size]);
    if (!bytes) return -1;
    ULONG read = 0;
    if (stream->Read(bytes.get(), static_cast<ULONG>(size), &read) != S_OK || read != size)
        return -1;
    *png = bytes.release();
    *length = static_cast<UINT>(size);
    return 0;
}

// Returns 0 or -1. Two empty texts are no error and give a plain white picture.
int TransTextToPngImageData(const WCHAR* text1, const WCHAR* text2, UINT width, UINT height,
                            BYTE** png, UINT* length)
{
    TraceHelper th(u"TransTextToPngImageData");
    if (png == nullptr || length == nullptr || width == 0 || height == 0 || width > INT32_MAX ||
        height > INT32_MAX)
        return -1;
    ScreenDc screen;
    OwnedDc dc(CreateCompatibleDC(screen.Get()));
    if (!dc) return -1;
    // Made from the screen DC because a new memory DC holds a monochrome bitmap, and one
    // compatible with it would have no colours.
    OwnedBitmap bitmap(
        CreateCompatibleBitmap(screen.Get(), static_cast<int>(width), static_cast<int>(height)));
    if (!bitmap) return -1;
    {
        // The scope ends before the encoding, since GDI+ requires a bitmap that is not selected
        // into a DC.
        ScopedSelect select(dc.get(), bitmap.get());
        const RECT all{0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
        HBRUSH white = CreateSolidBrush(kWhite);
        FillRect(dc.get(), &all, white);
        DeleteObject(white);
        const bool has1 = Length(text1) > 0, has2 = Length(text2) > 0;
        if (has1 && has2) {
            RECT first = all, second = all;
            // The texts share the longer side: 301 by 100 gives columns 0 to 150 and 150 to 301.
            // Each half is fitted alone, so the font heights can differ.
            if (width >= height) {
                first.right = second.left = static_cast<LONG>(width / 2);
            } else {
                first.bottom = second.top = static_cast<LONG>(height / 2);
            }
            DrawTextLines(dc.get(), first, text1);
            DrawTextLines(dc.get(), second, text2);
        } else if (has1 || has2) {
            DrawTextLines(dc.get(), all, has1 ? text1 : text2);
        }
    }
    return GetPNGStreamFromHBITMAP(bitmap.get(), png, length);
}
