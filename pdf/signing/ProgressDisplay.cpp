/*
 * Formats byte counts for people and paints a transfer's message and bar. PaintProgress draws
 * everything into an offscreen buffer, asks BarText for the label, which in turn uses
 * FormatByteSize, and copies the finished picture to the window in one go. The drawing order
 * matters, since each layer covers the one before: background, message, empty bar, filled part,
 * label. The small classes at the top give GDI objects and strings back on every way out.
 */
#include "pdf/signing/ProgressDisplay.h"

#include "pdf/base/StrUtil.h"
#include "pdf/base/WinUtil.h"
#include "pdf/signing/HttpTransfer.h"
#include "platform/core/WinNls.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

constexpr ULONGLONG kKiB = 1024;
constexpr ULONGLONG kMiB = kKiB * 1024;
constexpr ULONGLONG kGiB = kMiB * 1024;
// Windows allows a decimal separator of at most three characters plus the terminating null.
constexpr int kDecimalSeparatorLength = 4;

constexpr COLORREF kBackground = RGB(160, 160, 160);
constexpr COLORREF kBarEmpty = RGB(255, 255, 255);
constexpr COLORREF kBarFilled = RGB(48, 204, 48);
constexpr COLORREF kText = RGB(0, 0, 0);
constexpr WCHAR kFontFace[] = u"MS Shell Dlg";
constexpr int kFontSize = 15;
constexpr int kMessageRaise = 15;
constexpr int kMinBarWidth = 300;
// The bar starts this far below the message line's top edge, measured from the centred text.
constexpr int kBarOffset = 11;
constexpr int kBarExtraHeight = 4;

struct FreeDeleter {
    void operator()(WCHAR* p) const { std::free(p); }
};
using TextPtr = std::unique_ptr<WCHAR, FreeDeleter>;

class WindowDC {
public:
    explicit WindowDC(HWND hwnd) : m_hwnd(hwnd), m_hdc(GetDC(hwnd)) {}
    ~WindowDC()
    {
        if (m_hdc != nullptr) ReleaseDC(m_hwnd, m_hdc);
    }
    WindowDC(const WindowDC&) = delete;
    WindowDC& operator=(const WindowDC&) = delete;
    HDC Get() const { return m_hdc; }

private:
    HWND m_hwnd;
    HDC m_hdc;
};

// Takes ownership of the font. The old font goes back into the context first, as a font must not
// be deleted while selected. With a null font the context keeps the one it had.
class SelectedFont {
public:
    SelectedFont(HDC hdc, HFONT font)
        : m_hdc(hdc), m_font(font), m_old(font != nullptr ? SelectObject(hdc, font) : nullptr)
    {
    }
    ~SelectedFont()
    {
        if (m_old != nullptr) SelectObject(m_hdc, m_old);
        if (m_font != nullptr) DeleteObject(m_font);
    }
    SelectedFont(const SelectedFont&) = delete;
    SelectedFont& operator=(const SelectedFont&) = delete;

private:
    HDC m_hdc;
    HFONT m_font;
    HGDIOBJ m_old;
};

void Fill(HDC hdc, RectI r, COLORREF color)
{
    if (r.dx <= 0 || r.dy <= 0) return;
    HBRUSH brush = CreateSolidBrush(color);
    if (brush == nullptr) return;
    const RECT rc = r.ToRECT();
    FillRect(hdc, &rc, brush);
    DeleteObject(brush);
}

// "done of total", or done alone when the total says nothing.
TextPtr BarText(const ProgressData& progress)
{
    TextPtr done(FormatByteSize(progress.dwDone));
    if (!done || progress.dwTotal == 0 || progress.dwTotal < progress.dwDone) return done;
    TextPtr total(FormatByteSize(progress.dwTotal));
    // Null for lack of memory; PaintProgress then leaves the bar without a label.
    if (!total) return nullptr;
    return TextPtr(str::Format(u"%s of %s", done.get(), total.get()));
}

} // namespace

WCHAR* FormatByteSize(ULONGLONG ullBytes)
{
    // The comparisons are strict, so exactly 1 MiB still reads as 1,024.00 KB. Smaller counts stay
    // in KB too: 1536 bytes make 150 hundredths, shown as 1.50 KB, and 5 bytes round to 0.00 KB.
    const ULONGLONG unit = ullBytes > kGiB ? kGiB : ullBytes > kMiB ? kMiB : kKiB;
    const WCHAR* name = unit == kGiB ? u"GB" : unit == kMiB ? u"MB" : u"KB";
    // Hundredths, rounded half up, so that the two decimals always show.
    const ULONGLONG hundredths = static_cast<ULONGLONG>(
        static_cast<double>(ullBytes) * 100 / static_cast<double>(unit) + 0.5);
    WCHAR* whole = str::FormatNumWithThousandSep(hundredths / 100);
    if (whole == nullptr) return nullptr;
    WCHAR point[kDecimalSeparatorLength] = u".";
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, point, kDecimalSeparatorLength) == 0)
        point[0] = u'.', point[1] = 0;
    // The padding matters: 105 hundredths must read 1.05, not 1.5.
    WCHAR* text =
        str::Format(u"%s%s%02d %s", whole, point, static_cast<int>(hundredths % 100), name);
    std::free(whole);
    return text;
}

void PaintProgress(ProgressData* pProgress)
{
    if (pProgress == nullptr || pProgress->hWnd == nullptr) return;
    RECT client{};
    if (!GetClientRect(pProgress->hWnd, &client)) return;
    const RectI area = RectI::FromRECT(client);
    OffscreenBuffer buffer(pProgress->hWnd, area);
    HDC hdc = buffer.GetDC();
    if (hdc == nullptr) return;
    Fill(hdc, area, kBackground);

    // Declared after the buffer and so destroyed before it, while the context is still there to
    // take the old font back.
    SelectedFont font(hdc, CreateScaledFont(hdc, kFontFace, kFontSize));
    SetTextColor(hdc, kText);
    SetBkMode(hdc, TRANSPARENT);
    const WCHAR* message = pProgress->pwszMessage != nullptr ? pProgress->pwszMessage : u"";
    DrawCenteredText(hdc, RectI{area.x, area.y - kMessageRaise, area.dx, area.dy}, message);

    SIZE text{};
    GetTextExtentPoint32W(hdc, message, static_cast<int>(str::Len(message)), &text);
    // The bar is as wide as the message but at least 300 pixels. In a 400 by 100 area with a 200
    // by 16 message, a is 50 and b is 42, which puts the bar at x 50, y 47, 300 wide and 20 high.
    // In a window narrower than the bar, a turns negative and both ends are cut off evenly.
    const int tw = std::max(static_cast<int>(text.cx), kMinBarWidth);
    const int th = static_cast<int>(text.cy);
    const int a = (area.dx - tw) / 2;
    const int b = (area.dy - th) / 2;
    const RectI bar{area.x + a, area.y - kBarOffset + b + th, area.dx - 2 * a,
                    area.dy - 2 * b + kBarExtraHeight};
    Fill(hdc, bar, kBarEmpty);
    // A fraction of 0, above 1 or not a number leaves the bar empty; 0.25 of a 300 pixel bar fills
    // 75.
    if (pProgress->fDone > 0 && pProgress->fDone <= 1)
        Fill(hdc,
             RectI{bar.x, bar.y, static_cast<int>(static_cast<float>(bar.dx) * pProgress->fDone),
                   bar.dy},
             kBarFilled);
    if (TextPtr label = BarText(*pProgress)) DrawCenteredText(hdc, bar, label.get());

    // Taken with GetDC rather than from BeginPaint, so painting also works outside WM_PAINT and
    // covers the whole client area.
    WindowDC window(pProgress->hWnd);
    if (window.Get() != nullptr) buffer.Flush(window.Get());
}
