/*
 * Helpers for the interface language, a warning box, path checks, window placement and edit
 * controls. Most of them stand alone. The edit handler instead posts its own messages back to the
 * control, so selecting and deleting run in a later call, and it carries one flag from button down
 * through focus to button up.
 */
#include "pdf/base/AppUtil.h"

#include "pdf/base/AppPrefs.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

namespace {

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
template <typename T> using HeapPtr = std::unique_ptr<T, FreeDeleter>;

// 0 missing, 1 file, 2 folder (or another kind of entry).
int EntryKind(const WCHAR* path)
{
    HeapPtr<char> utf8(str::ToUtf8(path));
    struct stat st {};
    if (!utf8 || stat(utf8.get(), &st) != 0) return 0;
    return S_ISREG(st.st_mode) ? 1 : 2;
}

// One flag for every edit control that uses the handler; button down sets it anew and button up
// clears it.
bool gFocusedByClick = false;

} // namespace

void SetCurrentLanguage(const char* code)
{
    if (code == nullptr) return;
    // Compares pointers, not text: passing the preference's own string skips the replacement, so
    // it isn't freed before the last line uses it.
    if (gGlobalPrefs != nullptr && gGlobalPrefs->UiLanguage != code) {
        char* copy = str::Dup(code);
        free(gGlobalPrefs->UiLanguage);
        gGlobalPrefs->UiLanguage = copy;
    }
    SetTranslationsLanguage(code);
}

int MessageBoxWarning(HWND hwnd, const WCHAR* msg, const WCHAR* title)
{
    if (title == nullptr) title = TranslateString("Warning");
    return MessageBoxW(hwnd, msg, title, MB_OK | MB_ICONEXCLAMATION);
}

bool FileOrStreamExists(const WCHAR* path)
{
    if (path == nullptr) return false;
    if (EntryKind(path) != 0) return true;
    const size_t len = str::Len(path);
    if (len <= 2) return false;
    // Starts at index 2 to pass over a drive colon. The first later colon decides: "C:\a.pdf:x"
    // tests "C:\a.pdf", which must be a regular file, not a folder.
    for (const WCHAR* colon = path + 2; *colon != 0; ++colon) {
        if (*colon != u':') continue;
        HeapPtr<WCHAR> file(str::DupN(path, static_cast<size_t>(colon - path)));
        return EntryKind(file.get()) == 1;
    }
    return false;
}

void EnsureRectVisible(RectI& r)
{
    const RectI work = GetWorkAreaRect(r);
    // Size is settled before the overlap test, which depends on the width. A 1920 by 1040 work
    // area gives 803 (1040 * 17 / 22, cut).
    if (r.dx < 50 || r.dx > work.dx)
        r.dx = static_cast<int>(std::min(static_cast<double>(work.dx), work.dy * 17.0 / 22.0));
    if (r.dy < 50 || r.dy > work.dy) r.dy = work.dy;
    const int caption = GetSystemMetrics(SM_CYCAPTION);
    const int overlapX = std::min(r.x + r.dx, work.x + work.dx) - std::max(r.x, work.x);
    // Only the lower half of the caption counts as reachable. With a caption of 23 and a work area
    // from 0, y = -21 leaves one row and stays; y = -22 leaves none, so the window moves to the
    // corner.
    const int bandTop = r.y + caption / 2;
    const int bandBottom = r.y + 2 * (caption / 2);
    const int overlapY = std::min(bandBottom, work.y + work.dy) - std::max(bandTop, work.y);
    if (overlapX > 0 && overlapY > 0) return;
    r.x = work.x;
    r.y = work.y;
}

RectI GetDefaultWindowRect()
{
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const RectI w = RectI::FromRECT(work).Normalized();
    RectI r;
    r.dx = static_cast<int>(std::min(static_cast<double>(w.dx), w.dy * 17.0 / 22.0));
    r.dy = w.dy;
    r.x = (w.dx - r.dx) / 2;
    r.y = w.y;
    return r;
}

bool ExtendedEditWndProc(HWND hwnd, UINT msg, WPARAM wp)
{
    switch (msg) {
    case WM_SETFOCUS:
        if (!gFocusedByClick) PostMessageW(hwnd, WM_EDIT_SELECT_ALL, 0, 0);
        return false;
    case WM_KEYDOWN:
        if (wp != VK_BACK || GetKeyState(VK_CONTROL) >= 0 || GetKeyState(VK_SHIFT) < 0)
            return false;
        PostMessageW(hwnd, WM_EDIT_DELETE_WORD, 0, 0);
        return true;
    case WM_LBUTTONDOWN: gFocusedByClick = GetFocus() != hwnd; return false;
    case WM_LBUTTONUP:
        if (gFocusedByClick) {
            DWORD start = 0, end = 0;
            SendMessageW(hwnd, EM_GETSEL, reinterpret_cast<WPARAM>(&start),
                         reinterpret_cast<LPARAM>(&end));
            // A plain click selects everything; a selection dragged during that click is kept.
            if (start == end) PostMessageW(hwnd, WM_EDIT_SELECT_ALL, 0, 0);
        }
        gFocusedByClick = false;
        return false;
    case WM_EDIT_SELECT_ALL: SendMessageW(hwnd, EM_SETSEL, 0, -1); return true;
    case WM_EDIT_DELETE_WORD: {
        DWORD selStart = 0, selEnd = 0;
        SendMessageW(hwnd, EM_GETSEL, reinterpret_cast<WPARAM>(&selStart),
                     reinterpret_cast<LPARAM>(&selEnd));
        HeapPtr<WCHAR> text(win::GetText(hwnd));
        if (!text) return true;
        // Only the selection's end matters, held within the text actually read.
        size_t end = std::min<size_t>(selEnd, str::Len(text.get()));
        // Ctrl+Backspace typed as a character leaves U+007F behind.
        if (end > 0 && text.get()[end - 1] == 0x7F) {
            WCHAR* t = text.get();
            // Moves the tail, terminator included, one place left over the U+007F.
            std::copy(t + end, t + str::Len(t) + 1, t + end - 1);
            SetWindowTextW(hwnd, t);
            end--;
        }
        // Blanks go first, then the word: "foo bar " with the caret at 8 clears 4 to 8, leaving
        // "foo ".
        size_t start = end;
        while (start > 0 && str::IsWs(text.get()[start - 1]))
            start--;
        while (start > 0 && !str::IsWs(text.get()[start - 1]))
            start--;
        SendMessageW(hwnd, EM_SETSEL, start, static_cast<LPARAM>(end));
        SendMessageW(hwnd, WM_CLEAR, 0, 0);
        return true;
    }
    default: return false;
    }
}
