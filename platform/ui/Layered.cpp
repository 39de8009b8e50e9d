// Layered windows: a top-level window shown see-through with a constant alpha.
#include "platform/core/LastError.h"
#include "platform/ui/Presenter.h"
#include "platform/ui/UiInternal.h"

using namespace ui_internal;

namespace {

// Stores a layered window's alpha, colour key and flags in its Window object and turns them into
// an opacity. SetLayeredWindowAttributes fills the fields and calls PresentOpacity, LayeredOpacity
// computes the value, and ForgetLayeredAttributes resets them. layeredSet tells whether the other
// fields were set.
constexpr DWORD kKnownFlags = LWA_COLORKEY | LWA_ALPHA;
constexpr double kOpaque = 255.0;

} // namespace

void ui_internal::ForgetLayeredAttributes(const WindowPtr& w)
{
    // The style is gone already, so what was shown is told by the attributes alone.
    const bool wasSeeThrough = w->layeredSet && (w->layeredFlags & LWA_ALPHA) != 0;
    w->layeredSet = false;
    w->layeredKey = 0;
    w->layeredAlpha = 255;
    w->layeredFlags = 0;
    if (wasSeeThrough) PresentOpacity(w);
}

// Opaque unless the window is layered and LWA_ALPHA was given; then 128 gives 128 / 255, about
// 0.5. The colour key plays no part here.
double ui_internal::LayeredOpacity(const Window& w)
{
    if (!w.layeredSet || !(w.exStyle & WS_EX_LAYERED) || !(w.layeredFlags & LWA_ALPHA)) return 1.0;
    return w.layeredAlpha / kOpaque;
}

BOOL SetLayeredWindowAttributes(HWND hwnd, COLORREF crKey, BYTE bAlpha, DWORD dwFlags)
{
    WindowPtr w = FindWindowObject(hwnd);
    if (!w) return FALSE;
    if (!(w->exStyle & WS_EX_LAYERED) || (dwFlags & ~kKnownFlags) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    w->layeredSet = true;
    w->layeredKey = crKey;
    w->layeredAlpha = bAlpha;
    w->layeredFlags = dwFlags;
    PresentOpacity(w);
    return TRUE;
}

// Fails until SetLayeredWindowAttributes has been called. Each output pointer may be null.
BOOL GetLayeredWindowAttributes(HWND hwnd, COLORREF* pcrKey, BYTE* pbAlpha, DWORD* pdwFlags)
{
    WindowPtr w = FindWindowObject(hwnd);
    if (!w) return FALSE;
    if (!(w->exStyle & WS_EX_LAYERED) || !w->layeredSet) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (pcrKey != nullptr) *pcrKey = w->layeredKey;
    if (pbAlpha != nullptr) *pbAlpha = w->layeredAlpha;
    if (pdwFlags != nullptr) *pdwFlags = w->layeredFlags;
    return TRUE;
}
