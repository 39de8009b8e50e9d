// Text search in a viewer window: the find box, the find commands and the search thread. The
// thread searches page by page through the document's TextSearch and reports to the window
// thread with UI tasks; the window thread shows the hit and a short status notification.
#pragma once

#include "pdf/base/ProgressUpdateUI.h"
#include "platform/core/WinTypes.h"

#include <atomic>
#include <chrono>

class DisplayModel;
class NotificationWnd;
class TextSearch;
class WindowInfo;

// Commands of the find.
inline constexpr int CmdFindNextSelection = 581;
inline constexpr int CmdFindPrevSelection = 582;

inline constexpr int kFindForward = 1;
inline constexpr int kFindBackward = 0;

// What one search works with; made by the window thread, read by the search thread, deleted by
// the end task of its search.
class FindThreadData : public ProgressUpdateUI {
public:
    FindThreadData(WindowInfo* win, int direction, bool wasModified, WCHAR* text);
    ~FindThreadData() override;
    FindThreadData(const FindThreadData&) = delete;
    FindThreadData& operator=(const FindThreadData&) = delete;

    // With showProgress a "Searching %d of %d..." notification; the find buttons disabled.
    void BeginStatus(bool showProgress);
    // On the search thread: the progress handed to the window thread.
    void ReportProgress(int current, int total);
    // From any thread: the window has closed or its search was stopped.
    bool IsCanceled();
    // On the window thread: the find buttons enabled again and the final status text.
    void EndStatus(bool found, bool loopedAround);

    void UpdateProgress(int current, int total) override { ReportProgress(current, total); }
    bool WasCanceled() override { return IsCanceled(); }

    WindowInfo* win;
    int direction;
    bool wasModified;
    WCHAR* text; // owned
    NotificationWnd* wnd = nullptr;
    // Taken by the window thread when the search starts, so that the thread reads nothing of
    // the window's layout: the current page and whether the page of the last hit is on screen.
    int startPage = 1;
    bool lastHitVisible = false;
    // The document searched: an end task for a document closed since shows nothing.
    DisplayModel* dm = nullptr;
    // Tells this search's progress tasks from those of the window's later searches.
    unsigned search = 0;
    // The search thread's handle, published by the window thread once it is stored.
    std::atomic<HANDLE> thread{nullptr};
    // When the search thread last handed progress over (search thread only).
    std::chrono::steady_clock::time_point lastReport{};
    bool reported = false;
};

// Whether the window shows a document that can be searched (not images, not a help file).
bool IsSearchable(const WindowInfo* win);
// Command 435 and "/" on the canvas: the find box gets the focus (or the "Find" dialog runs).
void OnFindCommand(WindowInfo* win);
// Commands 581 and 582: searches for the selected text.
void FindSelectedText(WindowInfo* win, int direction);
// Commands 436 and 437, while their button is enabled.
void OnFindNextCommand(WindowInfo* win, int direction);
// Command 438: the search's case follows the button; the next search starts afresh.
void OnMatchCaseCommand(WindowInfo* win);
// Cancels a running search, waits for it and starts one for the find box's text; nothing
// more for an empty box.
void StartFindThread(WindowInfo* win, int direction, bool noProgress);
// Stops a running search and waits for its thread (the cancel flag is cleared afterwards).
// The window thread calls it before it closes the document or destroys the window.
void AbortFinding(WindowInfo* win);
// Selects the hit, going to its page when needed, and scrolls it into view.
void ShowFoundText(WindowInfo* win, TextSearch* hit, bool wasModified);
