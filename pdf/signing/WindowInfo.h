// The record of one viewer window: the frame the control embeds, the canvas that shows the
// document, the toolbar, the sidebar with its trees, the signature cue banner, and everything the
// window knows of the document shown in it. Every live window is in the process-wide window list
// in creation order; a pointer that is no longer in the list belongs to a closed window.
// Declared here, below the viewer, because the signing code places and signs on the window it is
// handed; the viewer makes the windows and defines what they do.
#pragma once

#include "pdf/base/EngineTypes.h"
#include "pdf/base/Vec.h"
#include "pdf/engine/DisplayModel.h"
#include "platform/core/WinTypes.h"
#include "platform/ui/WinUser.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class DocTocItem;
class DocTosItem;
class Notifications;
class PageElement;
struct DisplayState;
struct PageAnnotation;

// What the window only holds and deletes: the code that makes each of these derives from its
// base and adds the creation and the release.

// Follows links and outline targets for one window.
class WindowLinkHandler {
public:
    virtual ~WindowLinkHandler() = default;
};
// Source synchronisation of the document.
class WindowSynchronizer {
public:
    virtual ~WindowSynchronizer() = default;
};
// State of the rendering stress test.
class WindowStressTest {
public:
    virtual ~WindowStressTest() = default;
};
// Controller of an e-book document shown in the window.
class WindowEbookController {
public:
    virtual ~WindowEbookController() = default;
};
// Progress display of a download, painted while no document is shown.
class WindowDownloadProgress {
public:
    virtual ~WindowDownloadProgress() = default;
};
// The seal-image cursor used while a signature is placed (its drawing objects).
class WindowSealCursor {
public:
    virtual ~WindowSealCursor() = default;
};
// The canvas' accessibility provider: told when the document goes away, released through its
// reference count.
class WindowUiaProvider {
public:
    virtual void OnDocumentUnload() {}
    virtual ULONG Release() = 0;

protected:
    virtual ~WindowUiaProvider() = default;
};

// The selection on one page: a rectangle in page units.
struct SelectionOnPage {
    int pageNo = 0;
    RectD rect;

    // On the canvas while the page is shown and visible; empty otherwise.
    RectI GetRect(DisplayModel* dm) const;
    // The shown pages' parts of a canvas rectangle, first page first; null when none is hit.
    static Vec<SelectionOnPage>* FromRectangle(DisplayModel* dm, RectI rect);
    // One entry per highlight rectangle of a text selection; null when it is empty.
    static Vec<SelectionOnPage>* FromTextSelection(const TextSel* textSel);
};

// A link of the start page: where it is on the canvas, where it leads, its tooltip.
struct StaticLinkInfo {
    RectI rect;
    WCHAR* target = nullptr;  // owned by the start page's code
    WCHAR* infotip = nullptr; // owned by the start page's code
};

// The mark shown after a forward search, faded out by the 100 ms timer.
struct ForwardSearchMark {
    bool show = false;
    Vec<RectI> rects;
    int page = 0;
    int hideStep = 0;
};

// Touch gestures: a pan in progress, its last point and start position, the last zoom distance.
struct TouchState {
    bool panStarted = false;
    int16_t panPosX = 0;
    int16_t panPosY = 0;
    int panScrollOrigX = 0;
    double startArg = 0;
};

// Sidebar policies and modes.
inline constexpr int kSidebarPolicyNever = 0;
inline constexpr int kSidebarPolicyAuto = 1;
inline constexpr int kSidebarPolicyAlways = 2;
inline constexpr int kSidebarHidden = 0;
inline constexpr int kSidebarBookmarks = 1;
inline constexpr int kSidebarFavorites = 2;
inline constexpr int kSidebarSignatures = 3;

class WindowInfo : public DisplayModelCallback {
public:
    // Every member at its initial value; the DPI of the frame, the link handler (when
    // linkHandlerFactory is set) and an empty notification stack. The canvas paints into its
    // window's own surface, which the presenter shows whole once a paint is over: it keeps no
    // bitmap of its own.
    explicit WindowInfo(HWND hwnd);
    ~WindowInfo() override;
    WindowInfo(const WindowInfo&) = delete;
    WindowInfo& operator=(const WindowInfo&) = delete;

    // The display model's callbacks.
    void PageChanged(int pageNo) override;
    void PageNoChanged(int pageNo) { PageChanged(pageNo); }
    bool LaunchBrowser(const WCHAR* url) override;
    void ReturnFocusToFrame(bool always) override { FocusFrame(always); }
    void FocusFrame(bool always);
    // Bytes a page of the help viewer offered from url: the person saves them through the
    // frame's save dialog, under the file name the address ends in ("#" and "?" parts cut off,
    // %XX escapes decoded).
    void SaveLinkData(const WCHAR* url, const unsigned char* data, size_t len) override;
    void Repaint() override;
    void PageRendered(int pageNo) override;
    void UpdateScrollBars(SizeI canvas) override;
    void UpdateScrollbars(SizeI canvas) { UpdateScrollBars(canvas); }
    void RequestRendering(int pageNo) override;
    void ReleaseRenderRequests(DisplayModel* model) override;
    void CleanUp(DisplayModel* model) { ReleaseRenderRequests(model); }

    // Invalidates the whole canvas without erasing; with updateNow it is painted at once.
    void RepaintCanvas(bool updateNow = false) const;

    // Makes the link handler of a new window; null leaves windows without one.
    static WindowLinkHandler* (*linkHandlerFactory)(WindowInfo* win);

    // Document.
    WCHAR* sourceUrl = nullptr;      // owned; shown instead of the path in plug-in mode
    WCHAR* loadedFilePath = nullptr; // owned; null while the start page is shown
    bool ebookLoading = false;       // stands in for an e-book being read: no error to show
    DisplayModel* dm = nullptr;      // owned
    void* hostObject = nullptr;      // the control object that made the window
    WindowEbookController* ebookController = nullptr;   // owned
    WindowDownloadProgress* downloadProgress = nullptr; // owned
    WindowSealCursor* cursorInfo = nullptr;             // owned

    // Windows of the frame (not owned: they die with the frame).
    HWND hwndFrame = nullptr;
    HWND hwndCanvas = nullptr;
    HWND hwndExtend = nullptr;
    HWND hwndMenuBar = nullptr;
    HWND hwndToolbar = nullptr;
    // Toolbar entries (a bit per index) that its layout put behind the band's chevron for want
    // of room.
    uint32_t toolbarOverflow = 0;
    bool cueBannerEnabled = true;
    bool cueBannerVisible = false;
    HWND hwndCueBanner = nullptr;
    int worstSignatureStatus = 0;
    HWND hwndReBar = nullptr;
    HWND findLabel = nullptr;
    HWND findBox = nullptr;
    HWND findBackground = nullptr;
    HWND pageLabel = nullptr;
    HWND pageBox = nullptr;
    HWND pageBackground = nullptr;
    HWND pageTotalLabel = nullptr;

    // Sidebar.
    int sidebarPolicy = kSidebarPolicyAuto;
    int sidebarMode = kSidebarHidden;
    HWND sidebarBox = nullptr;
    HWND bookmarksTree = nullptr;
    bool bookmarksLoaded = false;
    bool followingBookmark = false;
    Vec<int> bookmarksExpanded;
    DocTocItem* bookmarksRoot = nullptr; // owned
    HWND signaturesTree = nullptr;
    bool signaturesLoaded = false;
    Vec<int> signaturesExpanded;
    DocTosItem* signaturesRoot = nullptr; // deleted by the sidebar code when the tree reloads
    HWND favoritesTree = nullptr;
    Vec<DisplayState*> favoritesExpanded;
    HWND sidebarSplitter = nullptr;

    // Small windows, menu and scale.
    HWND hwndInfotip = nullptr;
    bool infotipVisible = false;
    HMENU menu = nullptr;
    bool menuBarHidden = false;
    int dpi = 96;
    float uiDpiFactor = 1.0f;

    // Mouse interaction and selection.
    int mouseAction = 0;
    bool dragStartPending = false;
    bool selectingSignatureArea = false;
    int signatureAreaMode = 2;
    PointI dragPrevPos;
    PointI dragStart;
    int xScrollSpeed = 0;
    int yScrollSpeed = 0;
    bool showSelection = false;
    RectI selectionRect;
    Vec<SelectionOnPage>* selectionOnPage = nullptr; // owned
    Vec<StaticLinkInfo> staticLinks;
    // The start page's link the keys are on (an index into staticLinks; -1 none until a key
    // moves there) and the columns of its grid as last painted, for Up and Down.
    int startPageFocus = -1;
    int startPageColumns = 1;

    // Document watching and full screen.
    void* fileWatch = nullptr;
    bool fullscreen = false;
    int presentation = 0;
    int sidebarBeforeFullScreen = 0;
    int stateBeforePresentation = 0;
    unsigned int styleBeforeFullScreen = 0;
    RectI frameRectBeforeFullScreen;
    float prevZoomVirtual = INVALID_ZOOM;
    int prevDisplayMode = 0;
    RectI canvasRc;
    int currPageNo = 0;
    int wheelAccumDelta = 0;
    UINT_PTR delayedRepaintTimer = 0;
    Notifications* notifications = nullptr; // owned
    HANDLE printThread = nullptr;
    std::atomic<bool> printCanceled{false}; // written by the window thread, read by the print job
    HANDLE findThread = nullptr;
    std::atomic<bool> findCanceled{false};    // written by the window thread, read by the search
    WindowLinkHandler* linkHandler = nullptr; // owned
    PageElement* draggedElement = nullptr;    // owned
    const WCHAR* urlUnderCursor = nullptr;
    WindowSynchronizer* pdfSync = nullptr; // owned
    ForwardSearchMark fwdSearchMark;
    WindowStressTest* stressTest = nullptr; // owned
    TouchState touchState;
    Vec<PageAnnotation>* userAnnotations = nullptr; // owned
    bool annotationsModified = false;
    WindowUiaProvider* uiaProvider = nullptr; // released
};

// The process-wide list of live windows, in creation order. Only the window thread changes it,
// and it does so through AddWindowInfo and RemoveWindowInfo, under WindowListLock; a worker
// thread that asks whether its window still lives holds the lock while it looks.
Vec<WindowInfo*>& WindowList();
std::mutex& WindowListLock();
void AddWindowInfo(WindowInfo* win);
// False when the window was not in the list.
bool RemoveWindowInfo(WindowInfo* win);
// From any thread: whether the window is in the list, looked up under the lock.
bool IsWindowInfoLive(const WindowInfo* win);
// Whether the pointer is a live window (in the list).
bool IsWindowInfoValid(const WindowInfo* win);
// Whether the pointer is a live window whose model is still the one numbered loadNumber
// (DisplayModel::loadNumber): work that waited (a dialog, a task, a worker's report) may find
// the document reloaded, and the model of the next load at the old one's address.
bool ShowsLoad(const WindowInfo* win, unsigned long long loadNumber);
// The first window whose document is the file (path normalised first); start pages are skipped.
WindowInfo* FindWindowInfoByFile(const WCHAR* path);
// The first window whose frame is hwnd, or whose frame, canvas, rebar, toolbar or sidebar tab
// control is hwnd's parent.
WindowInfo* FindWindowInfoByHwnd(HWND hwnd);
// Frees the selection; with reset, the display model's text selection is emptied too.
void DeleteSelectionInfo(WindowInfo* win, bool reset);

// The canvas timer of a delayed repaint.
inline constexpr UINT_PTR kRepaintTimerId = 1;
// Posts a repaint of the canvas: at once for delay 0, else after delayMs unless a delayed repaint
// is pending already. A task for a closed window does nothing.
void RepaintAsync(WindowInfo* win, UINT delayMs);
// Timer 1 of the canvas: stops the timer and invalidates the whole canvas without erasing.
void OnCanvasRepaintTimer(WindowInfo* win);

// dwData of the WM_COPYDATA that hands a link to the host window in plug-in mode: "URL".
inline constexpr ULONG_PTR kCopyDataUrl = 0x4C5255;
// The longest link (UTF-8 bytes, without the terminator) handed to the host window.
inline constexpr size_t kMaxHostUrlBytes = 4096;
// Opens a link. In plug-in mode the host window (the parent of the first window's frame) gets it
// as WM_COPYDATA and decides; the result is its answer. Otherwise, with disk access, the link is
// opened with the desktop's handler when its scheme is in the allowed list; file links only to
// files that are safe to open.
bool LaunchBrowser(const WCHAR* url);
