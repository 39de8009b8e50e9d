// The parent window of the certificate selection dialog going away while the dialog is being
// made, against the demo profile that zelvane-store makes (two candidates, so the dialog is
// needed). The signing selection parents the dialog on the foreground window and, when the
// dialog cannot be made, tries once more on the thread's active window; the encryption
// selection takes the active window from the start and does not try again.
#include "agent/CryptoAgent.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/ui/Automation.h"
#include "platform/ui/WinUser.h"
#include "sdk/access/ui/SelectCertificateDlg.h"
#include "tests/sdk/access/ui/DialogTestSupport.h"

#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

namespace {

// The dialog could not be made (1406 converted).
constexpr ErrorCode kDialogNotCreated = ZELVANE_HR(0x8007057E);

constexpr char16_t kWindowClass[] = u"ZelvaneClosingWindow";

// A top-level window that closes as soon as a modal dialog disables it: its handle was good
// when the agent took it and is no window by the time the dialog is created on it.
LRESULT ClosingWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_ENABLE && wParam == FALSE) {
        DestroyWindow(hWnd);
        return 0;
    }
    return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

// A closing window, made active on the calling thread (and so the foreground window).
HWND OpenClosingWindow()
{
    HWND h = CreateWindowExW(0, kWindowClass, u"Page", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10,
                             400, 300, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(nullptr, h);
    SetActiveWindow(h);
    return h;
}

// The browser's window as the host meets it: the foreground window, of another thread (as it
// is of another program), which serves it until the test ends.
class ForegroundWindow {
public:
    ForegroundWindow()
    {
        std::promise<std::pair<HWND, DWORD>> opened;
        m_thread = std::thread([&opened] {
            HWND h = OpenClosingWindow();
            opened.set_value({h, GetCurrentUiThreadId()});
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0)
                DispatchMessageW(&msg);
            if (IsWindow(h)) DestroyWindow(h);
        });
        std::tie(m_hWnd, m_threadId) = opened.get_future().get();
    }
    ~ForegroundWindow()
    {
        PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
        m_thread.join();
    }
    ForegroundWindow(const ForegroundWindow&) = delete;
    ForegroundWindow& operator=(const ForegroundWindow&) = delete;
    HWND Handle() const { return m_hWnd; }

private:
    std::thread m_thread;
    HWND m_hWnd = nullptr;
    DWORD m_threadId = 0;
};

class ParentWindowGone : public DialogTest {
protected:
    static void SetUpTestSuite()
    {
        WNDCLASSEXW wc{sizeof(WNDCLASSEXW),
                       0,
                       ClosingWindowProc,
                       0,
                       0,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       kWindowClass,
                       nullptr};
        ASSERT_NE(RegisterClassExW(&wc), 0);
    }
    void SetUp() override
    {
        DialogTest::SetUp();
        const std::string command = std::string(ZELVANE_STORE_PROGRAM) + " demo >/dev/null 2>&1";
        ASSERT_EQ(0, std::system(command.c_str()));
    }
};

// The kind of the held signing or encryption certificate; empty when none is held.
std::u16string HeldCertType(CCryptoAgent& agent, bool bSigning)
{
    std::u16string type = u"CertType";
    BSTR info = nullptr;
    const ErrorCode code = bSigning ? agent.GetSignCertInfo(type.data(), &info)
                                    : agent.GetEncryptCertInfo(type.data(), &info);
    std::u16string text = code == VELM_OK && info != nullptr ? info : u"";
    SysFreeString(info);
    return text;
}

TEST_F(ParentWindowGone, OnlyTheSigningSelectionTriesTheActiveWindowOnce)
{
    struct Row {
        const char* what;
        bool bSigning;
        bool bClosingActiveWindow; // on the agent's thread, besides the foreground window
        ErrorCode code;
        std::u16string held; // the kind of certificate held afterwards
    };
    const Row rows[] = {
        // The thread has no active window: the second try makes the dialog without a parent.
        {"signing", true, false, VELM_OK, u"SM2"},
        // The active window goes the same way, and that second failure is the answer (a second
        // try on the foreground window, gone by then, would have made the dialog).
        {"signing, active window closing", true, true, kDialogNotCreated, u""},
        // The encryption selection takes the active window and does not try again.
        {"encryption, active window closing", false, true, kDialogNotCreated, u""},
    };
    std::u16string subject = u"Zelvane Demo", empty;
    std::u16string csps = u"ZELVANE SM2 CSP v1.0||Microsoft Enhanced RSA and AES Cryptographic "
                          u"Provider";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ClearAutomationAnswers();
        QueueAutomationAnswer(IDD_SELECT_CERTIFICATE, {ChooseRow(1), PressButton(IDOK)});
        HWND hActive = row.bClosingActiveWindow ? OpenClosingWindow() : nullptr;
        ForegroundWindow foreground;
        ASSERT_EQ(foreground.Handle(), GetForegroundWindow());
        ASSERT_EQ(hActive, GetActiveWindow());

        CCryptoAgent agent;
        VARIANT_BOOL selected = VARIANT_FALSE;
        const ErrorCode code = row.bSigning
                                   ? agent.SelectCertificate(subject.data(), empty.data(),
                                                             empty.data(), csps.data(), &selected)
                                   : agent.SelectEncryptCert(subject.data(), empty.data(),
                                                             empty.data(), csps.data(), &selected);
        EXPECT_EQ(row.code, code);
        EXPECT_EQ(row.code == VELM_OK ? VARIANT_TRUE : VARIANT_FALSE, selected);
        EXPECT_EQ(row.held, HeldCertType(agent, row.bSigning));
        // The dialog (and the answer) was used only by a try that had a usable parent.
        EXPECT_EQ(row.code == VELM_OK ? 0u : 1u, GetQueuedAutomationAnswerCount());
        EXPECT_EQ(row.bSigning, !IsWindow(foreground.Handle()));
        EXPECT_FALSE(hActive != nullptr && IsWindow(hActive));
    }
}

} // namespace
