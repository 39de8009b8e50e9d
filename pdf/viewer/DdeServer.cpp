#include "pdf/viewer/DdeServer.h"

#include "pdf/base/FileHistory.h"
#include "pdf/base/StrUtil.h"
#include "pdf/engine/Synchronizer.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasInput.h"
#include "pdf/viewer/Commands.h"
#include "pdf/viewer/Reload.h"
#include "pdf/viewer/SourceSync.h"
#include "pdf/viewer/Toolbar.h"
#include "pdf/viewer/ViewerStartup.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/ui/ObjStream.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

// A string the pattern parser fills (it frees what it held before each read).
struct ParsedText {
    WCHAR* s = nullptr;
    ParsedText() = default;
    ParsedText(const ParsedText&) = delete;
    ParsedText& operator=(const ParsedText&) = delete;
    ~ParsedText() { std::free(s); }
    void Reset()
    {
        std::free(s);
        s = nullptr;
    }
};

constexpr float kZoomUnchanged = -99;
// The longest document path a request is answered for, in UTF-16 units with the terminator.
constexpr size_t kMaxItemName = 32768;

// Whether a command of the text being run was this viewer's to act on or refuse: one named a
// file it shows or loaded one, or was refused for what it asked. Without, the refusal says "not
// here" and the editor may ask another viewer.
bool gDdeCommandWasOurs = false;

// The longest quoted argument taken: a path of more names no file, and a text of hundreds of
// thousands of characters would only be carried through every step to fail at the end.
constexpr size_t kMaxArgument = 32767;

// The numbers of a matched command as their text has them: an unsigned one never has a sign,
// and none lies beyond its type (the pattern reader wraps and clamps as the C library does).
bool NumbersFit(const WCHAR* from, const WCHAR* to, bool signedAllowed)
{
    bool quoted = false;
    for (const WCHAR* p = from; p < to; ++p) {
        if (*p == u'"') quoted = !quoted;
        if (quoted || !(*p == u'-' || *p == u'+' || (*p >= u'0' && *p <= u'9'))) continue;
        if (p > from && ((p[-1] >= u'0' && p[-1] <= u'9') || p[-1] == u'.')) continue;
        const bool sign = *p == u'-' || *p == u'+';
        if (sign && !signedAllowed) return false;
        const bool negative = *p == u'-';
        const WCHAR* d = sign ? p + 1 : p;
        long long value = 0;
        for (; d < to && *d >= u'0' && *d <= u'9'; ++d) {
            value = value * 10 + (*d - u'0');
            if (value > 0xFFFFFFFFLL) return false;
        }
        if (negative) value = -value;
        if (signedAllowed ? (value < INT_MIN || value > INT_MAX) : value > UINT_MAX) return false;
        p = d - 1;
    }
    return true;
}

bool ArgumentsFit(const WCHAR* from, const WCHAR* to)
{
    const WCHAR* open = nullptr;
    for (const WCHAR* p = from; p < to; ++p) {
        if (*p != u'"') continue;
        if (open == nullptr) {
            open = p;
        } else {
            if (static_cast<size_t>(p - open - 1) > kMaxArgument) return false;
            open = nullptr;
        }
    }
    return true;
}

// A command whose numbers do not fit, or with an argument longer than any path, is refused
// whole: it is the command's own fault.
bool RefusedForItsArguments(const WCHAR* cmd, const WCHAR* next, bool signedAllowed)
{
    if (NumbersFit(cmd, next, signedAllowed) && ArgumentsFit(cmd, next)) return false;
    gDdeCommandWasOurs = true;
    return true;
}

WindowInfo* Load(const WCHAR* file, WindowInfo* into)
{
    gDdeCommandWasOurs = true;
    // The path may be the window's own, which the load replaces.
    std::u16string path(file);
    LoadArgs args(path.c_str(), into);
    args.showWin = true;
    args.forceReuse = false;
    return LoadDocument(args);
}

// The window of a path, its document reloaded when it shows none; null when there is still none.
WindowInfo* WindowWithDocument(const WCHAR* file)
{
    WindowInfo* win = FindWindowInfoByFile(file);
    if (win != nullptr) gDdeCommandWasOurs = true;
    if (win != nullptr && win->dm == nullptr) ReloadDocument(win, false);
    return win != nullptr && win->dm != nullptr ? win : nullptr;
}

} // namespace

LRESULT DdeInitiate(HWND hwnd, WPARAM wp, LPARAM lp)
{
    const ATOM server = GlobalAddAtomW(kDdeServerName);
    const ATOM topic = GlobalAddAtomW(kDdeTopicControl);
    const auto words = static_cast<DWORD_PTR>(lp);
    if (LOWORD(words) == server && HIWORD(words) == topic) {
        SendMessageW(reinterpret_cast<HWND>(wp), WM_DDE_ACK, reinterpret_cast<WPARAM>(hwnd),
                     MAKELPARAM(server, 0));
    } else {
        GlobalDeleteAtom(server);
        GlobalDeleteAtom(topic);
    }
    return 0;
}

const WCHAR* DdeForwardSearch(const WCHAR* cmd, WORD& status)
{
    ParsedText pdf, source;
    UINT line = 0, col = 0, newWindow = 0, setFocus = 0;
    const WCHAR* next =
        str::Parse(cmd, u"[ForwardSearch(\"%S\",%? \"%S\",%u,%u)]", &pdf.s, &source.s, &line, &col);
    if (next == nullptr)
        next = str::Parse(cmd, u"[ForwardSearch(\"%S\",%? \"%S\",%u,%u,%u,%u)]", &pdf.s, &source.s,
                          &line, &col, &newWindow, &setFocus);
    if (next == nullptr) {
        pdf.Reset();
        next = str::Parse(cmd, u"[ForwardSearch(\"%S\",%u,%u)]", &source.s, &line, &col);
        if (next == nullptr)
            next = str::Parse(cmd, u"[ForwardSearch(\"%S\",%u,%u,%u,%u)]", &source.s, &line, &col,
                              &newWindow, &setFocus);
    }
    if (next == nullptr) return nullptr;
    if (RefusedForItsArguments(cmd, next, false)) return next;

    WindowInfo* win = nullptr;
    if (pdf.s != nullptr) {
        win = FindWindowInfoByFile(pdf.s);
        if (win != nullptr) gDdeCommandWasOurs = true;
        if (newWindow != 0 || win == nullptr)
            win = Load(pdf.s, newWindow != 0 ? nullptr : win);
        else if (win->dm == nullptr)
            ReloadDocument(win, false);
    } else {
        win = FindWindowInfoBySyncFile(source.s);
        if (win == nullptr) return next;
        gDdeCommandWasOurs = true;
        if (newWindow != 0) win = Load(win->loadedFilePath, nullptr);
    }
    Synchronizer* sync = GetSynchronizer(win);
    if (win == nullptr || win->dm == nullptr || sync == nullptr) return next;
    status |= kDdeAck;
    UINT page = 0;
    Vec<RectI> rects;
    const int ret = sync->SourceToPage(source.s, line, col, &page, rects);
    ShowForwardSearchResult(win, source.s, line, col, ret, page, rects);
    if (setFocus != 0) ActivateWindowInfo(win);
    return next;
}

const WCHAR* DdeOpen(const WCHAR* cmd, WORD& status)
{
    ParsedText file;
    UINT newWindow = 0, setFocus = 0, forceRefresh = 0;
    const WCHAR* next = str::Parse(cmd, u"[Open(\"%S\")]", &file.s);
    if (next == nullptr)
        next = str::Parse(cmd, u"[Open(\"%S\",%u,%u,%u)]", &file.s, &newWindow, &setFocus,
                          &forceRefresh);
    if (next == nullptr) return nullptr;
    if (RefusedForItsArguments(cmd, next, false)) return next;

    WindowInfo* win = FindWindowInfoByFile(file.s);
    if (win != nullptr) gDdeCommandWasOurs = true;
    if (newWindow != 0 || win == nullptr) win = Load(file.s, newWindow != 0 ? nullptr : win);
    if (win != nullptr && win->dm == nullptr) {
        ReloadDocument(win, false);
        forceRefresh = 0;
    }
    // A file that could not be opened is no success, though the window took the attempt.
    if (win == nullptr || win->dm == nullptr) return next;
    status |= kDdeAck;
    if (forceRefresh != 0) ReloadDocument(win, false);
    if (setFocus != 0) ActivateWindowInfo(win);
    return next;
}

const WCHAR* DdeGotoNamedDest(const WCHAR* cmd, WORD& status)
{
    ParsedText file, dest;
    const WCHAR* next = str::Parse(cmd, u"[GotoNamedDest(\"%S\",%? \"%S\")]", &file.s, &dest.s);
    if (next == nullptr) return nullptr;
    if (RefusedForItsArguments(cmd, next, false)) return next;
    WindowInfo* win = WindowWithDocument(file.s);
    if (win == nullptr) return next;
    GoToBookmarkByTitle(win, dest.s);
    status |= kDdeAck;
    ActivateWindowInfo(win);
    return next;
}

const WCHAR* DdeGotoPage(const WCHAR* cmd, WORD& status)
{
    ParsedText file;
    UINT page = 0;
    const WCHAR* next = str::Parse(cmd, u"[GotoPage(\"%S\",%u)]", &file.s, &page);
    if (next == nullptr) return nullptr;
    if (RefusedForItsArguments(cmd, next, false)) return next;
    WindowInfo* win = WindowWithDocument(file.s);
    if (win == nullptr) return next;
    if (page < 1 || page > static_cast<UINT>(win->dm->PageCount())) return next;
    win->dm->GoToPage(static_cast<int>(page), 0, true);
    status |= kDdeAck;
    ActivateWindowInfo(win);
    return next;
}

const WCHAR* DdeSetView(const WCHAR* cmd, WORD& status)
{
    ParsedText file, mode;
    float zoom = kZoomUnchanged;
    int scrollX = -1, scrollY = -1;
    const WCHAR* next = str::Parse(cmd, u"[SetView(\"%S\",%? \"%S\",%f)]", &file.s, &mode.s, &zoom);
    if (next == nullptr)
        next = str::Parse(cmd, u"[SetView(\"%S\",%? \"%S\",%f,%d,%d)]", &file.s, &mode.s, &zoom,
                          &scrollX, &scrollY);
    if (next == nullptr) return nullptr;
    if (RefusedForItsArguments(cmd, next, true)) return next;
    WindowInfo* win = WindowWithDocument(file.s);
    if (win == nullptr) return next;

    const DisplayMode displayMode = DisplayModeFromString(mode.s, DM_AUTOMATIC);
    if (displayMode != DM_AUTOMATIC) {
        win->dm->ChangeDisplayMode(displayMode);
        UpdateToolbarButtonStates(win);
    }
    if (zoom != kZoomUnchanged) ZoomToSelection(win, zoom);
    if (scrollX != -1 || scrollY != -1) {
        ScrollState ss = win->dm->GetScrollState();
        ss.x = scrollX;
        ss.y = scrollY;
        win->dm->SetScrollState(ss);
    }
    status |= kDdeAck;
    return next;
}

LRESULT DdeRequest(HWND hwnd, WPARAM wp, LPARAM lp)
{
    const auto client = reinterpret_cast<HWND>(wp);
    const auto words = static_cast<DWORD_PTR>(lp);
    const ATOM item = HIWORD(words);
    std::u16string name(kMaxItemName, u'\0');
    name.resize(GlobalGetAtomNameW(item, name.data(), static_cast<int>(name.size())));
    const WindowInfo* win = LOWORD(words) == CF_UNICODETEXT && !name.empty()
                                ? FindWindowInfoByFile(name.c_str())
                                : nullptr;
    if (win != nullptr) {
        const std::u16string shown(win->loadedFilePath);
        const SIZE_T bytes = offsetof(DDEDATA, Value) + (shown.size() + 1) * sizeof(WCHAR);
        HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
        if (auto* data = static_cast<DDEDATA*>(GlobalLock(mem))) {
            data->fResponse = 1;
            data->fRelease = 1;
            data->cfFormat = static_cast<short>(CF_UNICODETEXT);
            std::memcpy(data->Value, shown.c_str(), (shown.size() + 1) * sizeof(WCHAR));
            GlobalUnlock(mem);
            const LPARAM answer = PackDDElParam(WM_DDE_DATA, reinterpret_cast<UINT_PTR>(mem), item);
            if (PostMessageW(client, WM_DDE_DATA, reinterpret_cast<WPARAM>(hwnd), answer)) return 0;
            FreeDDElParam(WM_DDE_DATA, answer);
        }
        // The conversation has ended: nobody takes the item's atom or the memory.
        if (mem != nullptr) GlobalFree(mem);
        GlobalDeleteAtom(item);
        return 0;
    }
    const LPARAM refusal = PackDDElParam(WM_DDE_ACK, 0, item);
    if (!PostMessageW(client, WM_DDE_ACK, reinterpret_cast<WPARAM>(hwnd), refusal)) {
        FreeDDElParam(WM_DDE_ACK, refusal);
        GlobalDeleteAtom(item);
    }
    return 0;
}

namespace {

// The acknowledgement of the command being run. A command that comes to wait for a person (a
// password) is acknowledged before it waits, so the editor's conversation is not held for as
// long as the dialog stays up; commands that arrive meanwhile run nested, each with its own.
struct PendingDdeAck {
    HWND client;
    HWND server;
    LPARAM lp;
    UINT_PTR mem;
    bool posted;
};
PendingDdeAck* gPendingDdeAck = nullptr;

void PostDdeAck(PendingDdeAck& ack, WORD status)
{
    if (ack.posted) return;
    ack.posted = true;
    LPARAM lp = ReuseDDElParam(ack.lp, WM_DDE_EXECUTE, WM_DDE_ACK, status, ack.mem);
    // A conversation that ended meanwhile takes nothing: what the message carried is freed here.
    if (!PostMessageW(ack.client, WM_DDE_ACK, reinterpret_cast<WPARAM>(ack.server), lp)) {
        GlobalFree(reinterpret_cast<HGLOBAL>(ack.mem));
        FreeDDElParam(WM_DDE_ACK, lp);
    }
}

} // namespace

void AcknowledgeDdeCommandBeforeAsking()
{
    if (gPendingDdeAck != nullptr) PostDdeAck(*gPendingDdeAck, kDdeAck);
}

LRESULT DdeExecute(HWND hwnd, WPARAM wp, LPARAM lp)
{
    UINT_PTR lo = 0, hi = 0;
    if (!UnpackDDElParam(WM_DDE_EXECUTE, lp, &lo, &hi)) return 0;
    auto mem = reinterpret_cast<HGLOBAL>(hi);
    std::u16string text;
    if (const auto* p = static_cast<const WCHAR*>(GlobalLock(mem))) {
        // The text ends at its terminator, and never past the memory.
        const size_t limit = GlobalSize(mem) / sizeof(WCHAR);
        size_t n = 0;
        while (n < limit && p[n] != 0)
            ++n;
        text.assign(p, n);
        GlobalUnlock(mem);
    }

    PendingDdeAck ack{reinterpret_cast<HWND>(wp), hwnd, lp, hi, false};
    PendingDdeAck* outer = std::exchange(gPendingDdeAck, &ack);
    const bool outerOurs = std::exchange(gDdeCommandWasOurs, false);
    WORD status = 0;
    for (const WCHAR* cmd = text.c_str(); cmd != nullptr && *cmd != 0;) {
        const WCHAR* next = DdeForwardSearch(cmd, status);
        if (next == nullptr) next = DdeOpen(cmd, status);
        if (next == nullptr) next = DdeGotoNamedDest(cmd, status);
        if (next == nullptr) next = DdeGotoPage(cmd, status);
        if (next == nullptr) next = DdeSetView(cmd, status);
        if (next == nullptr) {
            // Anything else is skipped up to and including the next "]".
            ParsedText skipped;
            next = str::Parse(cmd, u"%S]", &skipped.s);
        }
        cmd = next;
    }

    if ((status & kDdeAck) == 0 && !gDdeCommandWasOurs) status |= kDdeNotShownHere;
    gDdeCommandWasOurs = outerOurs;
    gPendingDdeAck = outer;
    PostDdeAck(ack, status);
    return 0;
}
