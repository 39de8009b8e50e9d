// The print command, printing without a dialog, and the background job of a window.
#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/signing/ViewerDialogs.h"
#include "pdf/viewer/Print.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/print/WinSpool.h"
#include "platform/sync/Threads.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/ObjStream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Carries a print request from the menu or from a settings string to PrintToDevice, either on the
// calling thread or as a background job. PrintFile and OnMenuPrint each build a PrintData; with a
// cloned engine and a window it goes to PrintThreadData::Start, unless "sync" was asked for. The
// job's thread waits for the window's previous job, prints, and posts itself back so that Execute
// can report the outcome on the window thread. The list of jobs and the notifications belong to
// the window thread, while the print thread works through atomics, the gate and posted tasks.
// EndPrinting moves jobs that are still running to a second, locked list, which PrintJobsAlive
// empties as their threads end.
std::function<bool(const WindowInfo*)> gPrintWindowStillExists = [](const WindowInfo* win) {
    return IsWindowInfoValid(win);
};
// Empty until the integrated viewer sets it, so callers test it before the call; without it the
// print command does nothing for such a document.
std::function<void(WindowInfo*, bool)> gPrintChmCurrentPage;
std::function<HRESULT(LPPRINTDLGEXW)> gPrintDialog = [](LPPRINTDLGEXW pd) {
    return PrintDlgExW(pd);
};
// May stay empty: OnMenuPrint then keeps the initial values of PrintDefaults, shrink and no image.
std::function<void(const WCHAR**, bool*)> gReadPrinterDefaults;
std::function<HANDLE(LPTHREAD_START_ROUTINE, void*)> gCreatePrintThread =
    [](LPTHREAD_START_ROUTINE proc, void* param) {
        return CreateThread(nullptr, 0, proc, param, 0, nullptr);
    };

namespace {

constexpr int kChmEngineType = 8;

const WCHAR* ProblemCaption()
{
    const WCHAR* caption = TranslateString("Printing problem.");
    return caption != nullptr ? caption : u"Warning";
}

// The field is written on the window thread and read on the print thread.
HANDLE PrintThreadOf(WindowInfo* win)
{
    // Every access to the field in this code goes through an atomic_ref, here and in
    // SetPrintThread; a plain read or write beside them would be a data race.
    return std::atomic_ref<HANDLE>(win->printThread).load();
}
void SetPrintThread(WindowInfo* win, HANDLE h)
{
    std::atomic_ref<HANDLE>(win->printThread).store(h);
}

struct PrinterCloser {
    void operator()(void* h) const { ClosePrinter(h); }
};

// Reports one page to the job's notification, on the window thread. The print thread names the
// job by its serial number alone: the job's notification is the window thread's, which may take
// it away meanwhile, and a job gone by the time this runs is found no more.
class PrintThreadUpdateTask : public UITask {
public:
    PrintThreadUpdateTask(uint64_t job, int current, int total)
        : job(job), current(current), total(total)
    {
    }
    void Execute() override;

private:
    uint64_t job;
    int current;
    int total;
};

// The print command's memory: the device mode of the last dialog and the Advanced defaults.
struct PrintDefaults {
    // Must come from malloc or MemDup, since both the destructor and OnMenuPrint release it with
    // std::free.
    DEVMODEW* devMode = nullptr; // malloc'd, dmSize + dmDriverExtra bytes
    PrintScaleAdv scale = PrintScaleShrink;
    bool asImage = false;
    // Set at the first print command, so the settings are read once and later dialogs start from
    // what the person last chose.
    bool read = false;
    ~PrintDefaults() { std::free(devMode); }
};
PrintDefaults& Defaults()
{
    static PrintDefaults d;
    return d;
}

// The jobs alive, touched on the window thread only; their number is also read elsewhere.
std::vector<PrintThreadData*>& Jobs()
{
    static std::vector<PrintThreadData*> jobs;
    return jobs;
}
// Counts the jobs of both lists: raised in the constructor and lowered in the destructor, so
// moving a job from Jobs to AloneJobs leaves it unchanged.
std::atomic<size_t> g_jobsAlive{0};
// Incremented before use, so the first job gets 1 and a serial is not used again; a late progress
// task cannot hit a newer job that happens to have the same address.
uint64_t g_lastJobSerial = 0; // window thread

// The jobs whose window went while the print system held them up, until their threads ended.
std::mutex g_aloneLock;
std::vector<PrintThreadData*>& AloneJobs()
{
    static std::vector<PrintThreadData*> jobs;
    return jobs;
}

// How long a window's abort or close waits for its jobs' threads: a job between pages stops
// well within it, one the print system holds up is left to end alone.
constexpr DWORD kAbortWaitMs = 750;
// How often a job waiting for the one before it asks whether it was cancelled.
constexpr auto kQueuePoll = std::chrono::milliseconds(50);

// The window's jobs, in the order they were started.
std::vector<PrintThreadData*> JobsOf(const WindowInfo* win)
{
    std::vector<PrintThreadData*> jobs;
    for (PrintThreadData* job : Jobs())
        if (job->win == win) jobs.push_back(job);
    return jobs;
}

size_t DevModeSize(const DEVMODEW* dm)
{
    // The driver's private data follows the public structure, so copying sizeof(DEVMODEW) alone
    // would cut it off. With dmSize 220 and dmDriverExtra 1000 the block is 1220 bytes.
    return static_cast<size_t>(dm->dmSize) + dm->dmDriverExtra;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The background job

void PrintJobGate::Open()
{
    {
        // The flag is set under the lock so that a waiter cannot test it, find it false and then
        // miss the notification. The gate is never closed again, so a job that starts waiting
        // later passes at once.
        std::lock_guard<std::mutex> guard(m_lock);
        m_open = true;
    }
    m_opened.notify_all();
}

bool PrintJobGate::WaitFor(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // The predicate covers spurious wake-ups and a gate opened before the wait began; the result
    // is the flag's state when the wait ends, false on a timeout.
    return m_opened.wait_for(guard, limit, [this] { return m_open; });
}

void PrintThreadUpdateTask::Execute()
{
    for (PrintThreadData* j : Jobs()) {
        if (j->serial != job) continue;
        WindowInfo* win = j->win;
        // The notification is touched only if the job still has one, the window lives and its list
        // still contains it; the person may have closed it since the task was posted.
        if (j->wnd != nullptr && gPrintWindowStillExists(win) && win->notifications != nullptr &&
            win->notifications->Contains(j->wnd))
            static_cast<ProgressUpdateUI*>(j->wnd)->UpdateProgress(current, total);
        return;
    }
}

// Must run on the window thread: it takes the next serial, creates the notification on the canvas
// and enters the job in Jobs(), none of which is locked.
PrintThreadData::PrintThreadData(WindowInfo* win, PrintData* data)
    : serial(++g_lastJobSerial), win(win), data(data)
{
    wnd =
        new NotificationWnd(this, true, true, false, TranslateString("Printing page %d of %d..."));
    wnd->Create(win->hwndCanvas, u"");
    if (win->notifications != nullptr) win->notifications->Add(wnd, 0);
    Jobs().push_back(this);
    ++g_jobsAlive;
}

PrintThreadData::~PrintThreadData()
{
    // The thread posted this end as its last act, or ended before it was let go.
    if (thread != nullptr) {
        // The wait has to come before the deletes below, because the thread uses data and cookie
        // while it prints. It is short for a posted job, whose thread has only the gate left to
        // open.
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    delete data;
    // RemoveNotification clears wnd, so a notification the person closed, or one EndPrinting took
    // away, is not removed a second time.
    if (wnd != nullptr) RemoveNotification(wnd);
    cookie.Clear();
    // EndPrinting has already taken a kAlone job out of Jobs(), so deleting one leaves the window
    // thread's list untouched.
    if (end.load() != kAlone) std::erase(Jobs(), this);
    --g_jobsAlive;
}

size_t PrintJobsAlive()
{
    std::vector<PrintThreadData*> ended;
    {
        std::lock_guard<std::mutex> guard(g_aloneLock);
        // Ended jobs are only collected under the lock and deleted after it is released, so that
        // no destructor runs while g_aloneLock is held.
        std::erase_if(AloneJobs(), [&ended](PrintThreadData* job) {
            // A zero timeout only asks whether the thread has ended. The handle is not null here:
            // Start deletes a job whose thread could not be created, so such a job never reaches
            // this list.
            if (WaitForSingleObject(job->thread, 0) != WAIT_OBJECT_0) return false;
            ended.push_back(job);
            return true;
        });
    }
    for (PrintThreadData* job : ended)
        delete job;
    return g_jobsAlive.load();
}

void PrintThreadData::UpdateProgress(int current, int total)
{
    // Called on the print thread, so it passes the serial and two numbers by value and touches
    // neither wnd nor the window.
    uitask::Post(new PrintThreadUpdateTask(serial, current, total));
}

bool PrintThreadData::WasCanceled()
{
    // The window's own cancel reaches the job through its flag: a job left alone reads nothing
    // of a window that may be gone.
    return isCanceled.load() || !gPrintWindowStillExists(win);
}

// Taking the notification away cancels the job, whether the person closes it or the code removes
// it. The flag is set before the render is aborted, so that once the render returns early the
// print thread already finds the job cancelled.
void PrintThreadData::RemoveNotification(NotificationWnd* removed)
{
    isCanceled.store(true);
    cookie.Abort();
    wnd = nullptr;
    if (removed != nullptr && gPrintWindowStillExists(win) && win->notifications != nullptr)
        win->notifications->RemoveNotification(removed);
}

void PrintThreadData::Execute()
{
    if (!gPrintWindowStillExists(win)) return;
    // The window prints while any of its jobs runs.
    if (PrintThreadOf(win) == thread) {
        HANDLE next = nullptr;
        // The loop goes on to the end, so the last started job still running wins. Jobs that have
        // posted their end are passed over, since their handles are about to be closed. With none
        // left the field becomes null, and the print command no longer asks about a job in
        // progress.
        for (PrintThreadData* other : JobsOf(win))
            if (other != this && other->end.load() == kRunning) next = other->thread;
        SetPrintThread(win, next);
    }
    // The progress went away with the job: without a word the person would take the job as
    // printed.
    if (failure != 0 && win->notifications != nullptr)
        ShowNotification(*win->notifications, win->hwndCanvas,
                         JobFailureText(*data, failure).c_str(), false, true,
                         NG_RESPONSE_TO_ACTION);
    const std::u16string degraded = DegradedPagesText(*data);
    if (failure == 0 && !degraded.empty() && win->notifications != nullptr)
        ShowNotification(*win->notifications, win->hwndCanvas, degraded.c_str(), false, true,
                         NG_RESPONSE_TO_ACTION);
}

DWORD PrintThreadData::ThreadProc(void* param)
{
    auto* job = static_cast<PrintThreadData*>(param);
    // A reference of its own keeps the gate alive after the window thread has deleted the job.
    const std::shared_ptr<PrintJobGate> done = job->done;
    bool go = true;
    if (job->after != nullptr)
        while (go && !job->after->WaitFor(kQueuePoll))
            go = !job->WasCanceled();
    // Cancellation is asked before printing, so a job cancelled in the queue never starts a
    // document, and again after a failure, so that a stop by cancel is not recorded as an error.
    if (go && !job->WasCanceled() && !PrintToDevice(*job->data, job, &job->cookie) &&
        !job->WasCanceled()) {
        const DWORD why = GetLastError();
        // 0 in failure means there is nothing to report, so a failed print with no last error is
        // given a general code; otherwise Execute would stay silent.
        job->failure = why != 0 ? why : ERROR_GEN_FAILURE;
    }
    int running = PrintThreadData::kRunning;
    // The exchange succeeds for just one side. If EndPrinting set kAlone first, nothing is posted
    // and PrintJobsAlive deletes the job after the thread has ended.
    if (job->end.compare_exchange_strong(running, PrintThreadData::kPosted)) uitask::Post(job);
    // The job may be gone from here on: only the gate is this thread's.
    done->Open();
    return 0;
}

bool PrintThreadData::Start(WindowInfo* win, PrintData* data)
{
    // A job started while the window prints waits for the last one started before it: the
    // page's or the person's earlier job is printed, not silently dropped (the print menu asks
    // first and aborts what runs).
    const std::vector<PrintThreadData*> earlier = JobsOf(win);
    auto* job = new PrintThreadData(win, data);
    // Has to be set before the thread is created, because ThreadProc reads after without a lock.
    if (!earlier.empty()) job->after = earlier.back()->done;
    // The thread never reads its handle: the job's end runs on this thread, after this.
    job->thread = gCreatePrintThread(ThreadProc, job);
    if (job->thread != nullptr) {
        SetPrintThread(win, job->thread);
        return true;
    }
    // Without its thread the job never prints: the person is told rather than left waiting.
    delete job;
    if (win->notifications != nullptr)
        ShowNotification(*win->notifications, win->hwndCanvas,
                         TranslateString("Printing failed: the print job could not be started."),
                         false, true, NG_RESPONSE_TO_ACTION);
    return false;
}

std::u16string JobFailureText(const PrintData& pd, DWORD why)
{
    // An unprintable page takes precedence over the server's message, and that over the plain
    // reason. If the text cannot be formatted, the plain reason is still given.
    if (pd.unprintablePage == 0 && !pd.serverMessage.empty()) {
        // The server's reason (a queue set to refuse jobs says why) is what the person can act
        // on.
        const std::unique_ptr<WCHAR, decltype(&std::free)> said(
            str::Format(TranslateString("The print server said: %s"), pd.serverMessage.c_str()),
            &std::free);
        if (said) return std::u16string(PrintFailureText(why)) + u" " + said.get();
    }
    if (pd.unprintablePage == 0) return PrintFailureText(why);
    const std::unique_ptr<WCHAR, decltype(&std::free)> text(
        str::Format(TranslateString("Printing failed: page %d could not be printed, not even as "
                                    "a picture. Nothing was printed."),
                    pd.unprintablePage),
        &std::free);
    return text ? std::u16string(text.get()) : PrintFailureText(why);
}

std::u16string DegradedPagesText(const PrintData& pd)
{
    if (pd.degradedPages.empty()) return {};
    std::u16string pages;
    // Pages 3 and 7 give "3, 7". The digits are plain ASCII, so widening them one char at a time
    // is exact.
    for (const int page : pd.degradedPages) {
        if (!pages.empty()) pages += u", ";
        for (const char c : std::to_string(page))
            pages += static_cast<char16_t>(c);
    }
    const std::unique_ptr<WCHAR, decltype(&std::free)> text(
        str::Format(TranslateString("Some pages could not be printed as drawn and were printed "
                                    "as pictures: pages %s."),
                    pages.c_str()),
        &std::free);
    // If formatting fails the bare list of pages is returned, so the result is empty only when no
    // page was degraded.
    return text ? std::u16string(text.get()) : pages;
}

const WCHAR* PrintFailureText(DWORD why)
{
    switch (why) {
    case ERROR_FILE_TOO_LARGE:
    case ERROR_DISK_FULL:
    case ERROR_CANTWRITE:
        return TranslateString("Printing failed: the print job could not be written (disk full "
                               "or file size limit).");
    case ERROR_INVALID_PRINTER_NAME:
    case RPC_S_SERVER_UNAVAILABLE:
        return TranslateString("Printing failed: the printer is no longer available.");
    default: return TranslateString("Printing failed: the document could not be printed.");
    }
}

void AbortPrinting(WindowInfo* win)
{
    // Each job's own flag and cookie are set before any waiting starts, so all the jobs wind down
    // together and not one after another.
    const std::vector<PrintThreadData*> jobs = JobsOf(win);
    win->printCanceled = true;
    for (PrintThreadData* job : jobs) {
        job->isCanceled = true;
        job->cookie.Abort();
    }
    // The window's thread handle names its last job (or, in a window made without the print
    // command, a worker of the caller's that watches the window's flag).
    std::vector<HANDLE> threads;
    for (PrintThreadData* job : jobs)
        threads.push_back(job->thread);
    if (const HANDLE h = PrintThreadOf(win); h != nullptr) threads.push_back(h);
    // One deadline is shared by all the threads. If the first takes 500 of the 750 ms, the second
    // gets 250, and once the time is up the rest are only polled with 0, so the window is held
    // about 750 ms however many jobs it has.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAbortWaitMs);
    for (const HANDLE h : threads) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (h != nullptr)
            WaitForSingleObject(h, static_cast<DWORD>(std::max<long long>(0, left.count())));
    }
    // Only the window's flag is reset, so that it does not cancel later work; isCanceled stays set
    // in each job, and one still held up ends as cancelled.
    win->printCanceled = false;
}

void EndPrinting(WindowInfo* win)
{
    AbortPrinting(win);
    for (PrintThreadData* job : JobsOf(win)) {
        // Declared anew for each job, because a failed exchange overwrites it with the value it
        // found.
        int running = PrintThreadData::kRunning;
        // A job that posted its end already is ended there, finding no window.
        if (!job->end.compare_exchange_strong(running, PrintThreadData::kAlone)) continue;
        // Done while the window still exists. It also clears wnd, so deleting the job later asks
        // nothing of the window.
        if (job->wnd != nullptr) job->RemoveNotification(job->wnd);
        // Off this list, the job is no longer found by progress tasks that are still queued.
        std::erase(Jobs(), job);
        std::lock_guard<std::mutex> guard(g_aloneLock);
        AloneJobs().push_back(job);
    }
    SetPrintThread(win, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Printing without a dialog

bool PrintFile(WindowInfo* win, BaseEngine* engine, const WCHAR* printerName, bool displayErrors,
               const WCHAR* settings)
{
    if (!HasPermission(Perm_PrinterAccess)) return false;
    if (engine == nullptr || !engine->AllowsPrinting()) {
        if (displayErrors)
            MessageBoxW(nullptr, TranslateString("Cannot print this file"), ProblemCaption(),
                        MB_ICONEXCLAMATION);
        return false;
    }
    std::unique_ptr<WCHAR, decltype(&std::free)> defaultName(nullptr, &std::free);
    if (printerName == nullptr) {
        defaultName.reset(GetDefaultPrinterName());
        printerName = defaultName.get();
    }
    HANDLE opened = nullptr;
    std::u16string name = printerName != nullptr ? printerName : u"";
    if (!OpenPrinterW(name.data(), &opened, nullptr)) {
        if (displayErrors)
            MessageBoxWarning(nullptr, TranslateString("Printer with given name doesn't exist"),
                              ProblemCaption());
        return false;
    }
    std::unique_ptr<void, PrinterCloser> printer(opened);

    DWORD needed = 0;
    // The first call only asks for the size. The strings lie behind the structure in the same
    // buffer, so a size no larger than the structure cannot be a usable answer.
    GetPrinterW(printer.get(), 2, nullptr, 0, &needed);
    if (needed <= sizeof(PRINTER_INFO_2W)) return false;
    // Holds the strings that info points to, so it must live until PrintData has been constructed.
    auto infoData = std::make_unique<BYTE[]>(needed);
    std::memset(infoData.get(), 0, needed);
    if (!GetPrinterW(printer.get(), 2, infoData.get(), needed, &needed)) return false;
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(infoData.get());

    // Mode 0 returns the size of the device mode including the driver's part, or a negative value
    // on failure; the signed comparison below turns that away before it could become a huge
    // allocation.
    const LONG dmSize =
        DocumentPropertiesW(nullptr, printer.get(), name.data(), nullptr, nullptr, 0);
    std::unique_ptr<BYTE[]> dmData;
    if (dmSize >= static_cast<LONG>(sizeof(DEVMODEW))) {
        dmData = std::make_unique<BYTE[]>(static_cast<size_t>(dmSize));
        std::memset(dmData.get(), 0, static_cast<size_t>(dmSize));
    }
    auto* devMode = reinterpret_cast<DEVMODEW*>(dmData.get());
    if (devMode == nullptr || DocumentPropertiesW(nullptr, printer.get(), name.data(), devMode,
                                                  nullptr, DM_OUT_BUFFER) != IDOK) {
        if (displayErrors)
            MessageBoxWarning(nullptr, TranslateString("Could not obtain Printer properties"),
                              ProblemCaption());
        return false;
    }
    printer.reset();

    PrintAdvancedData advanced;
    advanced.range = PrintRangeAll;
    advanced.scale = PrintScaleShrink;
    advanced.asImage = false;
    Vec<PRINTPAGERANGE> ranges;
    bool sync = false;
    // Writes into devMode as well, for instance for "paper=A4", so it must run after the printer's
    // defaults were fetched and before PrintData takes its copy.
    ParsePrintSettings(settings, engine->PageCount(), ranges, advanced, devMode, &sync);

    auto pd = std::make_unique<PrintData>(engine, info, devMode, ranges, advanced);
    // Without a clone the job uses the caller's engine, which could go away while a thread still
    // printed from it; such a job is therefore printed here, even with a window and without
    // "sync".
    const bool borrowed = pd->engine == nullptr;
    if (borrowed) pd->engine = engine;
    if (win != nullptr && !sync && !borrowed) return PrintThreadData::Start(win, pd.release());
    const bool ok = PrintToDevice(*pd);
    // Read at once, since the calls that build and show the message may change the last error.
    const DWORD why = GetLastError();
    if (!ok && displayErrors)
        MessageBoxWarning(nullptr,
                          pd->unprintablePage != 0 || !pd->serverMessage.empty()
                              ? JobFailureText(*pd, why).c_str()
                              : TranslateString("Couldn't initialize printer"),
                          ProblemCaption());
    if (ok && displayErrors && !pd->degradedPages.empty())
        MessageBoxWarning(nullptr, DegradedPagesText(*pd).c_str(), ProblemCaption());
    // The destructor of PrintData would otherwise delete an engine that belongs to the caller.
    if (borrowed) pd->engine = nullptr;
    return ok;
}

// ---------------------------------------------------------------------------------------------
// The print command

void OnMenuPrint(WindowInfo* win)
{
    PrintDefaults& defaults = Defaults();
    if (!defaults.read) {
        defaults.read = true;
        const WCHAR* scale = nullptr;
        bool asImage = false;
        if (gReadPrinterDefaults) gReadPrinterDefaults(&scale, &asImage);
        defaults.asImage = asImage;
        if (scale != nullptr && str::EqI(scale, u"fit"))
            defaults.scale = PrintScaleFit;
        else if (scale != nullptr && str::EqI(scale, u"none"))
            defaults.scale = PrintScaleNone;
    }
    if (!HasPermission(Perm_PrinterAccess) || win == nullptr || win->dm == nullptr) return;
    DisplayModel* dm = win->dm;
    BaseEngine* engine = dm->Engine();
    if (engine == nullptr || !engine->AllowsPrinting()) return;

    if (PrintThreadOf(win) != nullptr) {
        if (MessageBoxW(win->hwndFrame,
                        TranslateString("Printing is still in progress. Abort and start over?"),
                        TranslateString("Printing in progress."),
                        MB_YESNO | MB_ICONEXCLAMATION) == IDNO)
            return;
        // Returns after its time limit even if a job is still held up. The new job then finds the
        // old one in Jobs() and waits behind its gate.
        AbortPrinting(win);
    }
    const bool chm = dm->engineType == kChmEngineType;
    // Without disk access no dialog is shown. The null window makes PrintFile print on this
    // thread, to the default printer, with errors in message boxes.
    if (!HasPermission(Perm_DiskAccess)) {
        if (chm) {
            if (gPrintChmCurrentPage) gPrintChmCurrentPage(win, false);
        } else {
            PrintFile(nullptr, engine, nullptr, true, nullptr);
        }
        return;
    }
    if (chm) {
        if (gPrintChmCurrentPage) gPrintChmCurrentPage(win, true);
        return;
    }

    const bool hasSelection = win->selectionOnPage != nullptr;
    const int pageCount = dm->PageCount();
    PRINTDLGEXW pd{};
    pd.lStructSize = sizeof pd;
    pd.hwndOwner = win->hwndFrame;
    pd.Flags = PD_USEDEVMODECOPIESANDCOLLATE | PD_COLLATE;
    if (!hasSelection) pd.Flags |= PD_NOSELECTION;
    pd.nCopies = 1;
    // Room for ten ranges, the number told to the dialog in nMaxPageRanges. The first is preset to
    // the whole document, {1, 12} for twelve pages.
    auto ranges = std::make_unique<PRINTPAGERANGE[]>(10);
    std::memset(ranges.get(), 0, 10 * sizeof(PRINTPAGERANGE));
    ranges[0] = PRINTPAGERANGE{1, static_cast<DWORD>(pageCount)};
    pd.nPageRanges = 1;
    pd.nMaxPageRanges = 10;
    pd.lpPageRanges = ranges.get();
    pd.nMinPage = 1;
    pd.nMaxPage = static_cast<DWORD>(pageCount);
    pd.nStartPage = START_PAGE_GENERAL;

    PrintAdvancedData advanced;
    advanced.range = PrintRangeAll;
    advanced.scale = defaults.scale;
    advanced.asImage = defaults.asImage;
    PROPSHEETPAGEW page;
    FillPrintAdvancedPage(&page, &advanced);
    PROPSHEETPAGEW* pages[1] = {&page};
    pd.nPropertyPages = 1;
    pd.lphPropertyPages = pages;
    // The dialog gets a copy in global memory because it may change or replace the block; the
    // remembered one stays as it was if the person cancels.
    if (defaults.devMode != nullptr)
        pd.hDevMode = GlobalMemDup(defaults.devMode, DevModeSize(defaults.devMode));

    // hDevMode and hDevNames are released on every path.
    struct Release {
        // A reference, so the handles freed are those in pd when the function returns, including
        // any the dialog put there.
        PRINTDLGEXW& pd;
        ~Release()
        {
            if (pd.hDevNames != nullptr) GlobalFree(pd.hDevNames);
            if (pd.hDevMode != nullptr) GlobalFree(pd.hDevMode);
        }
    } release{pd};

    if (gPrintDialog(&pd) != S_OK) {
        if (CommDlgExtendedError() != 0)
            MessageBoxWarning(win->hwndFrame, TranslateString("Couldn't initialize printer"),
                              TranslateString("Printing problem."));
        return;
    }
    // Apply goes on to store the settings below but prints nothing; closing the dialog any other
    // way leaves the defaults as they were.
    if (pd.dwResultAction != PD_RESULT_PRINT && pd.dwResultAction != PD_RESULT_APPLY) return;

    auto* devMode =
        pd.hDevMode != nullptr ? static_cast<DEVMODEW*>(GlobalLock(pd.hDevMode)) : nullptr;
    if (devMode != nullptr) {
        std::free(defaults.devMode);
        // A copy of its own, as the dialog's block is freed when this function returns.
        defaults.devMode = static_cast<DEVMODEW*>(MemDup(devMode, DevModeSize(devMode)));
    }
    defaults.scale = advanced.scale;
    defaults.asImage = advanced.asImage;

    if (pd.dwResultAction == PD_RESULT_PRINT) {
        Vec<PRINTPAGERANGE> chosen;
        // The current page takes precedence over a selection, a selection over page numbers, and
        // with none of these the whole document is printed. For a selection chosen stays empty.
        const bool printSelection =
            (pd.Flags & PD_SELECTION) != 0 && hasSelection && (pd.Flags & PD_CURRENTPAGE) == 0;
        if ((pd.Flags & PD_CURRENTPAGE) != 0) {
            const DWORD cur = static_cast<DWORD>(dm->CurrentPageNo());
            chosen.Append(PRINTPAGERANGE{cur, cur});
        } else if (!printSelection && (pd.Flags & PD_PAGENUMS) != 0) {
            // Bounded by both counts, so the loop cannot run past the ten allocated entries.
            for (DWORD i = 0; i < pd.nPageRanges && i < pd.nMaxPageRanges; ++i)
                chosen.Append(pd.lpPageRanges[i]);
        } else if (!printSelection) {
            chosen.Append(PRINTPAGERANGE{1, static_cast<DWORD>(pageCount)});
        }
        const WCHAR* printerName = nullptr;
        if (pd.hDevNames != nullptr) {
            auto* names = static_cast<const DEVNAMES*>(GlobalLock(pd.hDevNames));
            if (names != nullptr)
                printerName = reinterpret_cast<const WCHAR*>(names) + names->wDeviceOffset;
        }
        PRINTER_INFO_2W printerInfo{};
        printerInfo.pPrinterName = const_cast<WCHAR*>(printerName);
        auto job = std::make_unique<PrintData>(engine, &printerInfo, devMode, chosen, advanced,
                                               dm->Rotation(),
                                               printSelection ? win->selectionOnPage : nullptr);
        if (pd.hDevNames != nullptr) GlobalUnlock(pd.hDevNames);
        if (job->engine != nullptr) {
            // Start owns the job from here and tells the person itself if the thread cannot be
            // started, so its result is not needed.
            PrintThreadData::Start(win, job.release());
        } else {
            job->engine = engine;
            if (!PrintToDevice(*job))
                MessageBoxWarning(win->hwndFrame, JobFailureText(*job, GetLastError()).c_str(),
                                  ProblemCaption());
            else if (!job->degradedPages.empty())
                MessageBoxWarning(win->hwndFrame, DegradedPagesText(*job).c_str(),
                                  ProblemCaption());
            // The engine was only lent for this print and still belongs to the display model, so
            // it is taken back before job is destroyed.
            job->engine = nullptr;
        }
    }
    if (devMode != nullptr) GlobalUnlock(pd.hDevMode);
}

bool AskForPrinter(HWND owner, std::u16string* printer)
{
    if (printer == nullptr) return false;
    PRINTDLGEXW pd{};
    pd.lStructSize = sizeof(pd);
    pd.hwndOwner = owner;
    pd.Flags = PD_NOPAGENUMS | PD_NOSELECTION | PD_NOCURRENTPAGE;
    pd.nStartPage = START_PAGE_GENERAL;
    struct Release {
        PRINTDLGEXW& pd;
        ~Release()
        {
            if (pd.hDevNames != nullptr) GlobalFree(pd.hDevNames);
            if (pd.hDevMode != nullptr) GlobalFree(pd.hDevMode);
        }
    } release{pd};
    // Only the Print button counts as an answer: Apply and Cancel both give false, and printer is
    // left unchanged.
    if (gPrintDialog(&pd) != S_OK || pd.dwResultAction != PD_RESULT_PRINT ||
        pd.hDevNames == nullptr)
        return false;
    const auto* names = static_cast<const DEVNAMES*>(GlobalLock(pd.hDevNames));
    if (names == nullptr) return false;
    *printer = reinterpret_cast<const WCHAR*>(names) + names->wDeviceOffset;
    GlobalUnlock(pd.hDevNames);
    // A device name that is empty also gives false, though printer has been overwritten by then;
    // callers should go by the result.
    return !printer->empty();
}
