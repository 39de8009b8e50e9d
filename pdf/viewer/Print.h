// Printing the document of a viewer window: the print command with its dialog, printing without
// a dialog under a settings string, the background job with its progress notification, and the
// layout of the pages on the printer's device context.
#pragma once

#include "pdf/base/EngineTypes.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/ProgressUpdateUI.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/base/Vec.h"
#include "pdf/engine/PrintAdvancedData.h"
#include "pdf/signing/WindowInfo.h"
#include "platform/sync/Threads.h"
#include "platform/ui/CommDlg.h"
#include "platform/ui/WinGdi.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct PRINTER_INFO_2W;

// One print job; whoever prints it owns it.
class PrintData {
public:
    // Keeps a clone of engine (null when the engine cannot be cloned: a caller printing at once
    // may lend its own engine, and takes it back before the job goes). With a non-empty
    // selection the selection is printed, else the ranges.
    PrintData(BaseEngine* engine, const PRINTER_INFO_2W* printerInfo, const DEVMODEW* devMode,
              const Vec<PRINTPAGERANGE>& ranges, const PrintAdvancedData& advData, int rotation = 0,
              const Vec<SelectionOnPage>* sel = nullptr);
    ~PrintData();
    PrintData(const PrintData&) = delete;
    PrintData& operator=(const PrintData&) = delete;

    WCHAR* printerName = nullptr; // owned
    DEVMODEW* devMode = nullptr;  // owned, dmSize + dmDriverExtra bytes
    BaseEngine* engine = nullptr; // owned while it is the clone
    Vec<PRINTPAGERANGE> ranges;
    Vec<SelectionOnPage> sel;
    PrintAdvancedData advData;
    int rotation = 0;
    // Pages the printer's drawing library refused as drawn, in printing order: printed as
    // pictures instead.
    std::vector<int> degradedPages;
    // The page that could be printed neither as drawn nor as a picture; the job stopped there
    // and was not printed. 0 when there was none.
    int unprintablePage = 0;
    // The print server's own words on a document it did not take; empty for none.
    std::u16string serverMessage;
};

// The cancel handle of the render call in progress, guarded for the thread that aborts it.
class AbortCookieManager {
public:
    AbortCookieManager() = default;
    ~AbortCookieManager() { Clear(); }
    AbortCookieManager(const AbortCookieManager&) = delete;
    AbortCookieManager& operator=(const AbortCookieManager&) = delete;

    // Tells the render in progress to stop (from any thread); the cookie stays until Clear.
    void Abort();
    // Deletes the cookie: by the thread that rendered, once the render returned.
    void Clear();

    AbortCookie* cookie = nullptr;

private:
    std::mutex lock;
};

// Prints every page of the job once (copies and collation are the printer's); true when the
// document was ended, false when it could not start or was stopped (the document aborted; the
// last error says why: ERROR_CANCELLED for a cancel).
bool PrintToDevice(PrintData& pd, ProgressUpdateUI* progressUI = nullptr,
                   AbortCookieManager* abortCookie = nullptr);

// The comma-separated print settings ("1-3,5,even,2x,duplexshort,paper=A4,bin=Tray 2,sync").
void ParsePrintSettings(const WCHAR* s, int pagesCount, Vec<PRINTPAGERANGE>& ranges,
                        PrintAdvancedData& advanced, DEVMODEW* devMode, bool* isSync = nullptr);
// The DMPAPER_ number of a paper name (ignoring case), 0 for an unknown name.
short GetPaperSizeByName(const WCHAR* papername);
// The bin of the device mode's printer whose name matches (spaces and case ignored), else a
// bin number, else the device mode's current source.
short GetPaperSourceByName(const WCHAR* papername, DEVMODEW* devMode);
// The union of the selection's rectangles on the page; all zeros when there is none.
RectD BoundSelectionOnPage(const Vec<SelectionOnPage>& sel, int pageNo);
// A copy of the block in a new movable global memory object; null on failure.
HGLOBAL GlobalMemDup(const void* data, size_t len);

// Prints without a dialog to the named (null: the default) printer. With a window the job runs
// on a thread of its own unless the settings ask for "sync". True when the document was printed
// or handed to the print thread; errors are shown only with displayErrors.
bool PrintFile(WindowInfo* win, BaseEngine* engine, const WCHAR* printerName, bool displayErrors,
               const WCHAR* settings = nullptr);
// The print command of a viewer window.
void OnMenuPrint(WindowInfo* win);
// Cancels every print job of the window and waits for their threads, a moment at most: a job
// the print system holds up goes on to its cancelled end while the window goes on.
void AbortPrinting(WindowInfo* win);
// The window goes: its jobs are cancelled as AbortPrinting does, and those still held up in
// the print system end alone on their threads, with nothing of the window's, counted by
// PrintJobsAlive until then.
void EndPrinting(WindowInfo* win);
// What the person is told when a job was not printed for the reason why (a last-error code).
const WCHAR* PrintFailureText(DWORD why);
// What the person is told when the job was not printed: the page that could not be printed,
// else the reason why (a last-error code).
std::u16string JobFailureText(const PrintData& pd, DWORD why);
// What the person is told of a printed job's degraded pages; empty when there are none.
std::u16string DegradedPagesText(const PrintData& pd);

// Asks for a printer with the print dialog (no page choices) owned by owner; false when the
// person cancels or the dialog cannot be shown.
bool AskForPrinter(HWND owner, std::u16string* printer);

// Opened once a job has been handed to the print system or has given up; waited for by the
// window's next job.
class PrintJobGate {
public:
    void Open();
    // Whether it opened within the time.
    bool WaitFor(std::chrono::milliseconds limit);

private:
    std::mutex m_lock;
    std::condition_variable m_opened;
    bool m_open = false;
};

// The background job of a window, reporting to a progress notification on its canvas. A job
// started while others of the window run waits for the last of them, so that the jobs reach the
// print system in the order they were started.
class PrintThreadData : public ProgressUpdateUI, public NotificationWndCallback, public UITask {
public:
    PrintThreadData(WindowInfo* win, PrintData* data);
    ~PrintThreadData() override;

    void UpdateProgress(int current, int total) override;
    bool WasCanceled() override;
    void RemoveNotification(NotificationWnd* wnd) override;
    void Execute() override;

    // Ownership of data passes to the job. False (the person told in the window) when the job's
    // thread could not be started.
    static bool Start(WindowInfo* win, PrintData* data);

    // Set once, on the window thread; what the print thread names the job by.
    const uint64_t serial;
    // The progress notification: read and cleared on the window thread only.
    NotificationWnd* wnd = nullptr;
    AbortCookieManager cookie;
    std::atomic<bool> isCanceled{false};
    WindowInfo* win;
    PrintData* data;
    HANDLE thread = nullptr; // owned
    DWORD failure = 0;       // why the job was not printed (not cancelled); 0 when it was
    std::shared_ptr<PrintJobGate> done = std::make_shared<PrintJobGate>();
    std::shared_ptr<PrintJobGate> after; // the window's job before this one; null for none
    // Who takes the job's end: the window thread, to which the thread posts it, or (once the
    // window went while the print system still held the job up) whoever counts the jobs alive
    // after the thread ended. Settled by whichever of the two comes first.
    enum End { kRunning, kPosted, kAlone };
    std::atomic<int> end{kRunning};

private:
    static DWORD ThreadProc(void* data);
};

// The print jobs alive: started, and their end not yet taken on the window thread (or, for a
// job whose window went, their thread not yet ended: such ended jobs are let go here). Their
// code is the module's, so the module stays loaded while there is one.
size_t PrintJobsAlive();

// Hooks into the rest of the viewer. Whether the window is still alive, asked from the print
// thread: by default the window list is read as it is; the integrated viewer points this at the
// look-up under the window list's lock.
extern std::function<bool(const WindowInfo*)> gPrintWindowStillExists;
// Prints the current page of a help-file document (engine type 8), with or without prompting.
extern std::function<void(WindowInfo*, bool showUI)> gPrintChmCurrentPage;
// Starts a job's thread (CreateThread by default); null when it cannot.
extern std::function<HANDLE(LPTHREAD_START_ROUTINE, void*)> gCreatePrintThread;
// Runs the print dialog (through the activation context where there is one).
extern std::function<HRESULT(LPPRINTDLGEXW)> gPrintDialog;
// Reads the settings section "PrinterDefaults" for the first print command: its "PrintScale"
// text (null when unset) and "PrintAsImage" flag. Unset: "shrink" and no image.
extern std::function<void(const WCHAR** printScale, bool* printAsImage)> gReadPrinterDefaults;
