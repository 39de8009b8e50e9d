#include "pdf/viewer/Reload.h"

#include "pdf/base/AppPrefs.h"
#include "pdf/base/EngineTypes.h"
#include "pdf/base/FileHistory.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Vec.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/Thumbnails.h"
#include "pdf/viewer/ViewerHooks.h"
#include "pdf/viewer/WindowLife.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int WindowStateOf(const WindowInfo* win)
{
    if (win->fullscreen) return 3;
    const LONG style = win->hwndFrame != nullptr ? GetWindowLongW(win->hwndFrame, GWL_STYLE) : 0;
    if (style & WS_MAXIMIZE) return 2;
    if (style & WS_MINIMIZE) return 4;
    return 1;
}

// The marks the person made and has not saved live only in the window: loading the document again
// reads the side file, which holds the saved ones. They are kept aside while the document loads
// and put back over what was read, so a reload never drops them; a load that kept the old
// document (or showed none) leaves them where they were.
class UnsavedMarks {
public:
    explicit UnsavedMarks(WindowInfo* win) : m_win(win)
    {
        if (win->annotationsModified && win->userAnnotations != nullptr)
            m_marks = std::make_unique<Vec<PageAnnotation>>(*win->userAnnotations);
    }
    UnsavedMarks(const UnsavedMarks&) = delete;
    UnsavedMarks& operator=(const UnsavedMarks&) = delete;

    void PutBack()
    {
        WindowInfo* win = m_win;
        if (!m_marks || !IsWindowInfoValid(win) || win->annotationsModified || win->dm == nullptr ||
            win->dm->engineType != kEngineTypePdf)
            return;
        delete win->userAnnotations;
        win->userAnnotations = m_marks.release();
        win->annotationsModified = true;
        win->dm->Engine()->UpdateUserAnnotations(win->userAnnotations);
        win->RepaintCanvas();
    }

private:
    WindowInfo* m_win;
    std::unique_ptr<Vec<PageAnnotation>> m_marks;
};

} // namespace

bool ParseDecryptionKey(const char* keyText, unsigned char key[32])
{
    std::memset(key, 0, 32);
    if (keyText == nullptr) return false;
    const size_t len = std::strlen(keyText);
    const char* s = keyText + std::min<size_t>(len, 32);
    for (int i = 0; i < 32 && s[0] != 0 && s[1] != 0; ++i, s += 2) {
        const int hi = HexDigit(s[0]), lo = HexDigit(s[1]);
        if (hi < 0 || lo < 0) break;
        key[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

void ReloadDocument(WindowInfo* win, bool autoRefresh)
{
    if (win == nullptr) return;
    UnsavedMarks unsaved(win);
    if (win->dm == nullptr) {
        if (win->loadedFilePath == nullptr || gLoadDocumentHook == nullptr) return;
        // The watch on a document that did not load (its file was gone, or half written, when it
        // was read) opens it again once the file is there: nothing else would.
        if (autoRefresh && !file::Exists(win->loadedFilePath)) return;
        ViewerLoadArgs args;
        args.fileName = win->loadedFilePath;
        args.window = win;
        args.showWin = true;
        args.forceReuse = true;
        args.isNewWindow = false;
        args.allowFailure = true;
        args.placeWindow = true;
        gLoadDocumentHook(args);
        unsaved.PutBack();
        return;
    }
    if (win->loadedFilePath == nullptr) return;

    std::unique_ptr<DisplayState, decltype(&DeleteDisplayState)> ds(
        NewDisplayState(win->loadedFilePath), &DeleteDisplayState);
    win->dm->GetDisplayState(ds.get());
    if (gRememberWindowStateHook != nullptr) gRememberWindowStateHook(win);
    if (gGlobalPrefs != nullptr) {
        ds->WindowState = gGlobalPrefs->WindowState;
        ds->WindowPos = gGlobalPrefs->WindowPos;
        ds->SidebarDx = gGlobalPrefs->SidebarDx;
    }
    SaveSidebarState(win, ds.get());
    ds->WindowState = WindowStateOf(win);

    // The key the engine opened the document with replays the password; it and its text are
    // wiped once the load is over.
    unsigned char key[32] = {};
    std::unique_ptr<PasswordCloner> cloner;
    if (char* keyText = win->dm->engine->GetDecryptionKeyText()) {
        if (ParseDecryptionKey(keyText, key)) cloner = std::make_unique<PasswordCloner>(key);
        OPENSSL_cleanse(keyText, std::strlen(keyText));
        free(keyText);
    }

    std::unique_ptr<WCHAR, decltype(&free)> path(str::Dup(win->loadedFilePath), &free);
    ViewerLoadArgs args;
    args.fileName = path.get();
    args.window = win;
    args.showWin = true;
    args.forceReuse = false;
    args.isNewWindow = false;
    args.allowFailure = !autoRefresh;
    args.placeWindow = false;
    const bool ok =
        gLoadDocIntoWindowHook != nullptr && gLoadDocIntoWindowHook(args, cloner.get(), ds.get());
    OPENSSL_cleanse(key, sizeof key);
    unsaved.PutBack();

    if (ok && gGlobalPrefs != nullptr && gGlobalPrefs->ShowStartPage &&
        win->loadedFilePath != nullptr) {
        if (DisplayState* entry = FileHistory::Find(win->loadedFilePath))
            RenderThumbnailForWindow(win, entry);
    }
}
