// The control's handwriting methods headless on two virtual monitors: the Base64 image and pen
// track a capture hands to the page, what a cancelled capture leaves, the window guard, and the
// stored position and transparency reaching the pad.
#include "pdf/control/HandwritingMethods.h"

#include "pdf/signing/WindowInfo.h"
#include "platform/ui/Automation.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// The second monitor starts where the first ends, at x = 1920, so a pad placed 50 from its left
// edge lies at screen x 1970.
constexpr RECT kPadPrimary{0, 0, 1920, 1080};
constexpr RECT kPadSecond{1920, 0, 3840, 1080};

// Takes over the caller's BSTR: the text is copied out first, then the string is freed, so the
// pointer must not be read afterwards. Null gives an empty string.
std::u16string Take(BSTR b)
{
    std::u16string s = b != nullptr ? std::u16string(b) : std::u16string();
    SysFreeString(b);
    return s;
}

// Dispatches what is already queued for this thread and returns without waiting for more.
void PumpPad()
{
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&m);
}

// The pad of the next capture: a stroke through the points, then the button.
void AnswerPad(std::vector<POINT> stroke, int button, std::function<void(HWND)> look = nullptr)
{
    std::vector<AutomationAction> actions;
    // The lambda runs only when the dialog opens, after AnswerPad has returned, so it holds stroke
    // and look by value.
    actions.push_back(InspectDialog([stroke, look](HWND hDlg) {
        if (look) look(hDlg);
        // An empty stroke only inspects the dialog; stroke[0] and back() below need at least one
        // point.
        if (stroke.empty()) return;
        HWND pad = FindWindowExW(hDlg, nullptr, HANDWRITING_PAD_CLASS, nullptr);
        // Stroke points are in the pad's client coordinates, while the mouse input is delivered in
        // screen coordinates.
        auto at = [pad](POINT p) {
            ClientToScreen(pad, &p);
            return p;
        };
        DeliverMouseInput(WM_LBUTTONDOWN, at(stroke[0]));
        PumpPad();
        for (size_t i = 1; i < stroke.size(); ++i)
            DeliverMouseInput(WM_MOUSEMOVE, at(stroke[i]));
        // The release repeats the last point, so it brings no new position.
        DeliverMouseInput(WM_LBUTTONUP, at(stroke.back()));
    }));
    actions.push_back(PressButton(button));
    QueueAutomationAnswer(IDD_HANDWRITING, std::move(actions));
}

class HandwritingMethodsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const RECT monitors[] = {kPadPrimary, kPadSecond};
        SetVirtualMonitors(monitors, 2);
        ClearAutomationAnswers();
        m_control = CreateWindowExW(0, u"Static", u"control", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300,
                                    nullptr, nullptr, nullptr, nullptr);
        m_win = std::make_unique<WindowInfo>(m_control);
    }
    void TearDown() override
    {
        ClearAutomationAnswers();
        // The WindowInfo was built on m_control, so it goes before that window is destroyed.
        m_win.reset();
        DestroyWindow(m_control);
        SetVirtualMonitors(nullptr, 0);
    }

    HWND m_control = nullptr;
    std::unique_ptr<WindowInfo> m_win;
    // Carries the captured track and the pad's settings between calls; gtest builds a new fixture
    // for each test, so it starts fresh.
    ControlHandwriting m_state;
};

TEST_F(HandwritingMethodsTest, ACaptureGivesTheImageAndKeepsTheTrack)
{
    BSTR out = nullptr;
    // There is no data yet either, so this code shows that the window is checked before the data.
    EXPECT_EQ(CONTROL_E_WINDOW_NOT_READY, GetHandwritingData(&m_state, nullptr, &out));
    EXPECT_EQ(CONTROL_E_DATA_NOT_READY, GetHandwritingData(&m_state, m_win.get(), &out));
    EXPECT_EQ(nullptr, out);

    // Three recorded points: 11 + 39 = 50 bytes, 68 Base64 characters.
    AnswerPad({{20, 30}, {60, 40}, {90, 60}, {120, 80}}, IDOK);
    BSTR image = nullptr;
    ASSERT_EQ(VELM_OK, OpenHandwritingDialog(&m_state, m_control, 0, &image));
    std::u16string png = Take(image);
    // Eleven characters carry 66 bits: the 8 signature bytes and two zero bits of the byte that
    // follows.
    EXPECT_EQ(u"iVBORw0KGgo", png.substr(0, 11)) << "a PNG's signature in Base64";
    EXPECT_EQ(50u, m_state.m_nHandwritingDataLen);
    ASSERT_EQ(VELM_OK, GetHandwritingData(&m_state, m_win.get(), &out));
    std::u16string data = Take(out);
    EXPECT_EQ(68u, data.size());
    EXPECT_EQ(u"SGFuZHdyaXRpbmc", data.substr(0, 15)) << "\"Handwriting\"";
    // The data stays for another call.
    ASSERT_EQ(VELM_OK, GetHandwritingData(&m_state, m_win.get(), &out));
    EXPECT_EQ(data, Take(out));
}

TEST_F(HandwritingMethodsTest, ACancelledCaptureDropsTheEarlierData)
{
    AnswerPad({{20, 30}, {120, 80}}, IDOK);
    BSTR image = nullptr;
    ASSERT_EQ(VELM_OK, OpenHandwritingDialog(&m_state, m_control, 0, &image));
    Take(image);
    // Without data here, the "not ready" answer after the cancel would prove nothing.
    ASSERT_NE(nullptr, m_state.m_pbyHandwritingData);

    AnswerPad({{20, 30}, {120, 80}}, IDCANCEL);
    EXPECT_EQ(HANDWRITING_E_CANCELLED, OpenHandwritingDialog(&m_state, m_control, 0, &image));
    // Take freed the first image but left the pointer set, so null here means the cancelled call
    // cleared it.
    EXPECT_EQ(nullptr, image);
    BSTR out = nullptr;
    EXPECT_EQ(CONTROL_E_DATA_NOT_READY, GetHandwritingData(&m_state, m_win.get(), &out));
    EXPECT_EQ(nullptr, out);
}

TEST_F(HandwritingMethodsTest, ThePositionAndTransparencyReachThePad)
{
    struct Case {
        LONG set;
        BYTE alpha;
    };
    // The percentage is clamped to 0..100 and scaled to 255, rounding down: 150 counts as 100 and
    // gives 255, -5 gives 0, and 50 gives 127.5, hence 127.
    const Case cases[] = {{80, 204}, {150, 255}, {-5, 0}, {50, 127}};
    ASSERT_EQ(VELM_OK, SetHandwritingDialogPosition(&m_state, 50, 60, 200, 100));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        ASSERT_EQ(VELM_OK, SetHandwritingDialogTransparent(&m_state, c.set));
        RECT placed{};
        // No case expects 1, so a look that never ran fails even where the alpha should be 0.
        BYTE alpha = 1;
        // Capturing by reference works because the look runs inside the OpenHandwritingDialog call
        // below, while placed and alpha still exist.
        AnswerPad({}, IDCANCEL, [&](HWND hDlg) {
            GetWindowRect(hDlg, &placed);
            GetLayeredWindowAttributes(hDlg, nullptr, &alpha, nullptr);
        });
        BSTR image = nullptr;
        EXPECT_EQ(HANDWRITING_E_CANCELLED, OpenHandwritingDialog(&m_state, m_control, 0, &image));
        EXPECT_EQ(c.alpha, alpha);
        // The stored position counts from the second monitor's corner: 1920 + 50 = 1970, and 0 +
        // 60 = 60.
        EXPECT_EQ(1970, placed.left);
        EXPECT_EQ(60, placed.top);
        // The 200 x 100 asked for is below the pad's smallest size, so it comes up as 300 x 150.
        EXPECT_EQ(300, placed.right - placed.left);
        EXPECT_EQ(150, placed.bottom - placed.top);
    }
    // The control's record was raised with the pad.
    EXPECT_EQ(300, m_state.m_pHandwritingDlgPos->nWidth);
    EXPECT_EQ(150, m_state.m_pHandwritingDlgPos->nHeight);
}

} // namespace
