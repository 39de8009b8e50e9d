// The clipboard: the display's when a presenter runs (text and images offered together), else
// the process's own. Edit controls share it.
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/sync/Threads.h"
#include "platform/ui/ObjStream.h"
#include "platform/ui/Presenter.h"
#include "platform/ui/UiInternal.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

// The process's one clipboard. Its lock is held for each access to the fields, and the functions
// ending in Locked expect the caller to hold it.
struct ClipboardState {
    std::mutex lock;
    DWORD openThread = 0; // 0 while closed
    // What was set since it was last emptied.
    bool hasText = false;
    // Counts only while hasText is set, so an empty text that was set differs from no text.
    std::u16string text;
    // Owned by the clipboard once set. GetClipboardData hands out this same handle, so its caller
    // must not delete it.
    HBITMAP bitmap = nullptr;
    // The memory of the text: what SetClipboardData received or GetClipboardData handed out;
    // the clipboard frees it.
    HGLOBAL textMemory = nullptr;
};

ClipboardState& State()
{
    static auto* s = new ClipboardState; // never destroyed: a closing thread may still use it
    return *s;
}

void ReleaseTextMemoryLocked(ClipboardState& s)
{
    if (s.textMemory != nullptr) GlobalFree(s.textMemory);
    s.textMemory = nullptr;
}

// Frees what the clipboard owns but doesn't tell the display; callers follow with OfferLocked once
// the new state is complete.
void EmptyLocked(ClipboardState& s)
{
    s.hasText = false;
    s.text.clear();
    ReleaseTextMemoryLocked(s);
    if (s.bitmap != nullptr) DeleteObject(s.bitmap);
    s.bitmap = nullptr;
}

// 32-bit B, G, R, x rows, top-down.
std::vector<BYTE> BitmapPixels(HBITMAP hbm, int* cx, int* cy)
{
    std::vector<BYTE> pixels;
    BITMAP bm{};
    // An empty result means no image, and cx and cy then keep the caller's values.
    if (GetObjectW(hbm, sizeof bm, &bm) == 0 || bm.bmWidth <= 0 || bm.bmHeight <= 0) return pixels;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = bm.bmWidth;
    bi.bmiHeader.biHeight = -bm.bmHeight;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    // At 4 bytes a pixel the rows need no padding: 100x50 takes 20000 bytes.
    pixels.resize(static_cast<size_t>(bm.bmWidth) * static_cast<size_t>(bm.bmHeight) * 4);
    HDC hdc = CreateCompatibleDC(nullptr);
    int lines =
        GetDIBits(hdc, hbm, 0, static_cast<UINT>(bm.bmHeight), pixels.data(), &bi, DIB_RGB_COLORS);
    DeleteDC(hdc);
    if (lines != bm.bmHeight) pixels.clear();
    *cx = bm.bmWidth;
    *cy = bm.bmHeight;
    return pixels;
}

// Hands the display what the process offers; false when no presenter runs.
bool OfferLocked(ClipboardState& s)
{
    int cx = 0, cy = 0;
    std::vector<BYTE> pixels;
    if (s.bitmap != nullptr) pixels = BitmapPixels(s.bitmap, &cx, &cy);
    // The whole state goes out on each change, so a bitmap set after a text is offered along with
    // it. A null text pointer stands for no text.
    return ui_internal::PresenterSetClipboard(s.hasText ? &s.text : nullptr, std::move(pixels), cx,
                                              cy);
}

BOOL Fail(DWORD dwError)
{
    SetLastError(dwError);
    return FALSE;
}

bool OpenByCaller(const ClipboardState& s)
{
    return s.openThread != 0 && s.openThread == GetCurrentThreadId();
}

} // namespace

namespace {
// A second text, kept apart from the clipboard's and with its own lock. It has no open or close
// step.
struct PrimaryState {
    std::mutex lock;
    std::u16string text;
};
PrimaryState& Primary()
{
    static auto* primary = new PrimaryState;
    return *primary;
}
} // namespace

// The process's own copy is written only when the presenter doesn't take the text; GetPrimaryText
// asks in the same order.
void ui_internal::SetPrimaryText(std::u16string_view text)
{
    if (PresenterSetPrimaryText(text)) return;
    PrimaryState& p = Primary();
    std::lock_guard<std::mutex> guard(p.lock);
    p.text.assign(text);
}

bool ui_internal::GetPrimaryText(std::u16string* text)
{
    if (PresenterGetPrimaryText(text)) return true;
    PrimaryState& p = Primary();
    std::lock_guard<std::mutex> guard(p.lock);
    *text = p.text;
    return true;
}

// Works without OpenClipboard and replaces everything: a bitmap set earlier is dropped too, as is
// the memory last handed out for the text.
void ui_internal::SetClipboardText(std::u16string_view text)
{
    ClipboardState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    EmptyLocked(s);
    s.hasText = true;
    s.text.assign(text);
    OfferLocked(s);
}

// Succeeds even when nothing was set; the text is then empty.
bool ui_internal::GetClipboardText(std::u16string* text)
{
    if (PresenterGetClipboardText(text)) return true;
    ClipboardState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    *text = s.text;
    return true;
}

BOOL OpenClipboard(HWND /*hWndNewOwner*/)
{
    // The display's clipboard needs the presenter, window or not.
    ui_internal::PresenterStartIfWanted();
    ClipboardState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    const DWORD self = GetCurrentThreadId();
    // Ownership goes by thread, not by window. The same thread may open again, but opens aren't
    // counted: one CloseClipboard ends them all.
    if (s.openThread != 0 && s.openThread != self) return Fail(ERROR_ACCESS_DENIED);
    s.openThread = self;
    return TRUE;
}

BOOL CloseClipboard()
{
    ClipboardState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!OpenByCaller(s)) return Fail(ERROR_CLIPBOARD_NOT_OPEN);
    s.openThread = 0;
    return TRUE;
}

BOOL EmptyClipboard()
{
    ClipboardState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!OpenByCaller(s)) return Fail(ERROR_CLIPBOARD_NOT_OPEN);
    EmptyLocked(s);
    // Offers the empty state, so the display doesn't go on showing the old content.
    OfferLocked(s);
    return TRUE;
}

// On success the clipboard owns hMem; on failure the caller keeps it and the previous content
// stands. Setting one format leaves the other in place.
HANDLE SetClipboardData(UINT uFormat, HANDLE hMem)
{
    ClipboardState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!OpenByCaller(s)) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return nullptr;
    }
    if (hMem == nullptr || (uFormat != CF_UNICODETEXT && uFormat != CF_BITMAP)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (uFormat == CF_UNICODETEXT) {
        const auto* p = static_cast<const WCHAR*>(GlobalLock(hMem));
        if (p == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        // The block's size bounds the search for the end, so a text without a terminator is still
        // read safely: 10 bytes give at most 5 characters.
        const size_t cch = GlobalSize(hMem) / sizeof(WCHAR);
        size_t n = 0;
        while (n < cch && p[n] != 0)
            ++n;
        s.text.assign(p, n);
        GlobalUnlock(hMem);
        s.hasText = true;
        // Setting the same handle again must not free the block that is about to be kept; the
        // bitmap branch guards against the same.
        if (s.textMemory != hMem) ReleaseTextMemoryLocked(s);
        s.textMemory = hMem;
    } else {
        if (GetObjectType(static_cast<HGDIOBJ>(hMem)) != OBJ_BITMAP) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        if (s.bitmap != nullptr && s.bitmap != hMem) DeleteObject(s.bitmap);
        s.bitmap = static_cast<HBITMAP>(hMem);
    }
    OfferLocked(s);
    return hMem;
}

// The text comes as a fresh block that stays the clipboard's. It lasts past CloseClipboard, until
// the text is next fetched or set or the clipboard is emptied.
HANDLE GetClipboardData(UINT uFormat)
{
    ClipboardState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!OpenByCaller(s)) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return nullptr;
    }
    if (uFormat == CF_BITMAP) return s.bitmap;
    if (uFormat != CF_UNICODETEXT) return nullptr;
    std::u16string text;
    // From the presenter only a non-empty text counts as present; the process's own counts once
    // set, even when empty.
    bool has = ui_internal::PresenterGetClipboardText(&text) ? !text.empty() : s.hasText;
    if (!has) return nullptr;
    if (!ui_internal::PresenterActive()) text = s.text;
    // One more character for the terminator, which c_str() supplies to the copy below: 5
    // characters take 12 bytes.
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(WCHAR));
    if (mem == nullptr) return nullptr;
    auto* p = static_cast<WCHAR*>(GlobalLock(mem));
    std::char_traits<char16_t>::copy(p, text.c_str(), text.size() + 1);
    GlobalUnlock(mem);
    // The old block is released only now, so a failed allocation leaves it valid.
    ReleaseTextMemoryLocked(s);
    s.textMemory = mem;
    return const_cast<void*>(mem);
}

// Needs no OpenClipboard. It judges the text by the same rule as GetClipboardData, and a bitmap by
// the process's own handle alone.
BOOL IsClipboardFormatAvailable(UINT format)
{
    ClipboardState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (format == CF_BITMAP) return s.bitmap != nullptr;
    if (format != CF_UNICODETEXT) return FALSE;
    std::u16string text;
    if (ui_internal::PresenterGetClipboardText(&text)) return !text.empty();
    return s.hasText;
}
