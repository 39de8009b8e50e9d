// The progress dialog run headless: its worker's result, the ways a person might try to close it,
// and tearing it down while an upload hangs on a loopback server that never answers.
#include "pdf/signing/ProgressDialog.h"

#include "platform/sync/Threads.h"
#include "platform/ui/Automation.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/TempDir.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs CProgressDialog's modal loop with worker functions whose return value becomes DoModal's
// result. Each worker gets a ProgressWorkerState and reports back through its pParam, which points
// to a Probe or a HangingUpload owned by the test. The teardown test also has a timer that ends
// the dialog while its worker is still blocked, then times the destructor. The last test goes
// through UploadFileWithProgress, with and without a parent window.
long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Filled by the worker and read after DoModal returns. The initial values differ from the expected
// ones, so a worker that never ran, or a failed attribute read, shows up as a mismatch.
struct Probe {
    bool sawRunning = false;
    void* param = nullptr;
    BYTE alpha = 0;
    DWORD layeredFlags = 0;
};

DWORD ReportAfterAMoment(ProgressWorkerState* pState)
{
    auto* probe = static_cast<Probe*>(pState->pParam);
    probe->sawRunning = pState->bRunning;
    probe->param = pState->pParam;
    GetLayeredWindowAttributes(pState->progress.hWnd, nullptr, &probe->alpha, &probe->layeredFlags);
    // Long enough for the modal loop to go idle several times: an unanswered dialog would be
    // cancelled by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The top bit is set, so with a 64-bit INT_PTR a result passed through a signed 32-bit value
    // would come back negative and fail the comparison.
    return 0xA0071606;
}

TEST(ProgressDialog, ReturnsTheWorkersResultAfterTheCloseDelay)
{
    ClearAutomationLog();
    Probe probe;
    CProgressDialog dialog(nullptr, IDD_PROGRESS, nullptr, ReportAfterAMoment, &probe);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(static_cast<INT_PTR>(0xA0071606), dialog.DoModal());
    const long long elapsed = MsSince(start);
    // The worker sleeps 300 ms and the default close delay adds 1000, so the run takes at least
    // 1300 ms; the upper bound leaves 2000 ms for slow machines.
    EXPECT_GE(elapsed, 300 + 1000);
    EXPECT_LT(elapsed, 300 + 1000 + 2000);
    EXPECT_TRUE(probe.sawRunning);
    EXPECT_EQ(&probe, probe.param);
    // See-through, so that what is under it stays visible.
    EXPECT_EQ(PROGRESS_DIALOG_ALPHA, probe.alpha);
    EXPECT_EQ(LWA_ALPHA, probe.layeredFlags);
    // front() is evaluated only when the check fails, that is, when the log has an entry.
    EXPECT_TRUE(GetAutomationLog().empty()) << GetAutomationLog().front();

    // A second run on the same object starts a fresh worker.
    probe = Probe{};
    // With the probe cleared, sawRunning can only become true again through the second run's
    // worker.
    dialog.SetCloseDelay(0);
    EXPECT_EQ(static_cast<INT_PTR>(0xA0071606), dialog.DoModal());
    EXPECT_TRUE(probe.sawRunning);
}

// Everything a person can do to close a window, sent before the worker finishes.
DWORD KnockAtTheDialog(ProgressWorkerState* pState)
{
    HWND hDlg = pState->progress.hWnd;
    const struct {
        UINT message;
        WPARAM wParam;
    } knocks[] = {
        {WM_KEYDOWN, VK_ESCAPE},
        {WM_KEYDOWN, VK_RETURN},
        {WM_CLOSE, 0},
        {WM_SYSCOMMAND, SC_CLOSE},
        {WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED)},
        {WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED)},
    };
    // Posting puts the messages in the dialog's own queue without blocking the worker. A failed
    // post returns 1, which the test's expected 42 rejects.
    for (const auto& knock : knocks)
        if (!PostMessageW(hDlg, knock.message, knock.wParam, 0)) return 1;
    // Queued after the knocks, so the dialog has met every one of them before the result.
    return 42;
}

TEST(ProgressDialog, EscapeCloseAndButtonsDoNothing)
{
    CProgressDialog dialog(nullptr, IDD_PROGRESS, nullptr, KnockAtTheDialog, nullptr);
    dialog.SetCloseDelay(0);
    // A dialog closed by one of the knocks would normally return IDOK (1) or IDCANCEL (2), so 42
    // shows that the worker's result ended it.
    EXPECT_EQ(42, dialog.DoModal());
}

TEST(ProgressDialog, MissingTemplateFailsWithoutStartingTheWorker)
{
    Probe probe;
    // No template has this id, so DoModal must fail before a worker exists, and the probe keeps
    // its initial false.
    CProgressDialog dialog(nullptr, IDD_PROGRESS + 1000, nullptr, ReportAfterAMoment, &probe);
    EXPECT_EQ(-1, dialog.DoModal());
    EXPECT_FALSE(probe.sawRunning);
}

// url and path are set before the worker starts. The other fields are atomic because the worker
// writes them while the dialog's thread may read them; result stays -1 until the upload call
// returns.
struct HangingUpload {
    std::string url;
    std::string path;
    std::atomic<HWND> dialog{nullptr};
    std::atomic<int> result{-1};
    std::atomic<bool> finished{false};
};

DWORD Upload(ProgressWorkerState* pState)
{
    auto* upload = static_cast<HangingUpload*>(pState->pParam);
    // Must come before the blocking call, since the timer needs this handle to end the dialog.
    upload->dialog = pState->progress.hWnd;
    char* response = nullptr;
    upload->result = http_post_file(upload->url.c_str(), nullptr, nullptr, &pState->progress, 0,
                                    upload->path.c_str(), "doc.pdf", &response);
    delete[] response;
    // Set last, so whoever sees finished as true also sees the final result.
    upload->finished = true;
    return static_cast<DWORD>(upload->result.load());
}

// A timer callback gets no user pointer, so the test hands over its local objects here before it
// creates the timer.
HangingUpload* g_upload = nullptr;
LoopbackHttpServer* g_server = nullptr;

// Ends the dialog from outside (as the control's window going away would) once the server holds
// the upload.
void EndWhenTheServerHoldsTheUpload(HWND, UINT, UINT_PTR id, DWORD)
{
    // Both conditions matter: the handle is needed for EndDialog, and a recorded request means the
    // upload is really under way. Until then the timer simply fires again 20 ms later.
    if (g_upload->dialog == nullptr || g_server->Requests().empty()) return;
    // The timer belongs to no window, so it is stopped by the id that SetTimer chose. Stopping it
    // first keeps a later tick from ending the dialog twice.
    KillTimer(nullptr, id);
    EndDialog(g_upload->dialog, 77);
}

TEST(ProgressDialog, TornDownDuringAHangingUploadJoinsTheWorkerInTime)
{
    constexpr LONG kConnectTimeoutMs = 1000;
    SetHttpConnectTimeout(kConnectTimeoutMs);
    TempDir files;
    HangingUpload upload;
    upload.path = files.Path() + "/doc.pdf";
    std::ofstream(upload.path, std::ios::binary) << "%PDF-1.7 never acknowledged\n";
    HttpReply hang;
    hang.hang = true;
    // The handler captures hang by reference, so hang has to be declared before the server and
    // outlive it.
    LoopbackHttpServer server([&](const LoopbackRequest&) { return hang; });
    upload.url = server.Url("/upload");
    g_upload = &upload;
    g_server = &server;

    // Held by pointer so that the destructor can be run and timed on its own. Being declared after
    // upload and server, it is also destroyed before them if an assertion returns early.
    auto dialog =
        std::make_unique<CProgressDialog>(nullptr, IDD_PROGRESS, nullptr, Upload, &upload);
    const UINT_PTR timer = SetTimer(nullptr, 0, 20, EndWhenTheServerHoldsTheUpload);
    ASSERT_NE(0u, timer);
    EXPECT_EQ(77, dialog->DoModal());
    // DoModal has returned while the worker is still stuck in its request.
    EXPECT_FALSE(upload.finished);

    const Clock::time_point start = Clock::now();
    dialog.reset();
    // The destructor has to wait for the worker, but not on the silent server: the limit is the
    // 1000 ms connect timeout plus 1000 ms of slack.
    EXPECT_LT(MsSince(start), kConnectTimeoutMs + 1000);
    EXPECT_TRUE(upload.finished);
    // This code means a callback stopped the transfer, as opposed to a timeout or a closed
    // connection.
    EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK, upload.result);
    // The timeout is not tied to the dialog, so without this the 1000 ms would carry over to later
    // tests in the process.
    SetHttpConnectTimeout(-1);
}

TEST(UploadFileWithProgress, UnderTheDialogWithAWindowAndHeadlessWithout)
{
    TempDir files;
    // The name on disk differs from the one sent, so the filename check below proves that the
    // argument is used and not the path.
    const std::string path = files.Path() + "/local name.pdf";
    const std::string document = "%PDF-1.7 uploaded\n";
    std::ofstream(path, std::ios::binary) << document;
    HWND parent = CreateWindowExW(0, u"Static", u"viewer", WS_POPUP, 0, 0, 600, 400, nullptr,
                                  nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, parent);
    const ProgressUploadTexts texts{u"Document uploading...", u"Document uploading failed!",
                                    u"Document uploading completed!"};
    struct Row {
        bool window;
        int status;
        int result;
        const char* response;
    } rows[] = {
        {true, 200, 0, "stored"},
        {true, 500, HTTP_E_UPLOAD_STATUS, nullptr},
        {false, 200, 0, "stored"},
        {false, 500, HTTP_E_UPLOAD_STATUS, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.window ? "dialog " : "headless ") +
                     std::to_string(row.status));
        // A new server for each row keeps the request count at one. It sends the body "stored"
        // with status 500 as well, so the null response in those rows shows that a failed upload's
        // body is not handed back.
        LoopbackHttpServer server([&](const LoopbackRequest&) {
            HttpReply reply;
            reply.status = row.status;
            reply.body = "stored";
            return reply;
        });
        char* response = nullptr;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(row.result, UploadFileWithProgress(nullptr, row.window ? parent : nullptr, texts,
                                                     server.Url("/up").c_str(), nullptr, nullptr,
                                                     path.c_str(), "doc.pdf", &response));
        // The dialog keeps the last word on screen a second; without a window nothing waits.
        if (row.window)
            EXPECT_GE(MsSince(start), 1000);
        else
            EXPECT_LT(MsSince(start), 1000);
        // The caller owns the response and frees it with delete[]; null is fine here.
        std::unique_ptr<char[]> owned(response);
        if (row.response == nullptr)
            EXPECT_EQ(nullptr, response);
        else
            EXPECT_STREQ(row.response, response);
        const std::vector<LoopbackRequest> requests = server.Requests();
        ASSERT_EQ(1u, requests.size());
        EXPECT_NE(std::string::npos, requests[0].body.find(document));
        EXPECT_NE(std::string::npos, requests[0].body.find("filename=\"doc.pdf\""));
    }
    DestroyWindow(parent);
}

} // namespace
