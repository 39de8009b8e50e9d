// The handwriting pad headless on two virtual monitors: where it opens, the ink drawn with the
// mouse and with the software pen tablet (its PNG read back by libpng), the pen track's bytes,
// Clear, Cancel and a second pad while one is open.
#include "pdf/signing/HandwritingDialog.h"

#include "pdf/signing/MonitorEnum.h"
#include "platform/ui/Automation.h"
#include "platform/ui/Wintab.h"
#include "tests/pdf/signing/GrayPng.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// The last monitor: 1920 x 1080 at (1920, 0).
constexpr RECT kPrimary{0, 0, 1920, 1080};
// Starting at x = 1920 makes a position measured from the wrong monitor show up in the expected
// coordinates.
constexpr RECT kSecond{1920, 0, 3840, 1080};

// Ink pixels (darker than mid-grey) in a column.
int InkInColumn(const Gray& g, int x)
{
    // The count equals the line's thickness only where a single horizontal stroke crosses the
    // column. Edge pixels lighter than mid-grey are left out, so callers allow about a pixel
    // either way.
    int n = 0;
    for (int y = 0; y < g.height; ++y)
        if (g.At(x, y) < 128) ++n;
    return n;
}

// Check ok before using the points: when a later record is malformed, those read before it stay in
// the list while ok is false.
struct Track {
    std::vector<HandwritingPoint> points;
    bool ok = false;
};

// Reads the pen track back: "Handwriting", then a line feed and 12 little-endian bytes a point.
Track ParseTrack(const BYTE* p, UINT n)
{
    Track t;
    // The length must be the header plus whole 13-byte records. A header alone passes and gives an
    // empty track.
    if (p == nullptr || n < HANDWRITING_TRACK_HEADER ||
        std::memcmp(p, "Handwriting", HANDWRITING_TRACK_HEADER) != 0 ||
        (n - HANDWRITING_TRACK_HEADER) % HANDWRITING_POINT_SIZE != 0)
        return t;
    // The cast to a signed type brings back negative values: the bytes FE FF read as -2.
    auto s16 = [](const BYTE* b) { return static_cast<int16_t>(b[0] | (b[1] << 8)); };
    for (UINT i = HANDWRITING_TRACK_HEADER; i < n; i += HANDWRITING_POINT_SIZE) {
        const BYTE* b = p + i;
        // Within a record the line feed is at 0, x at 1, y at 3, pressure at 5, two zero bytes at
        // 7 and 8, and the time at 9 to 12.
        if (b[0] != 0x0A || b[7] != 0 || b[8] != 0) return t;
        HandwritingPoint pt;
        pt.x = s16(b + 1);
        pt.y = s16(b + 3);
        pt.pressure = s16(b + 5);
        // The top byte is made unsigned before its shift by 24; as an int, a value of 0x80 or more
        // would run into the sign bit.
        pt.time = static_cast<uint32_t>(b[9] | (b[10] << 8) | (b[11] << 16)) |
                  (static_cast<uint32_t>(b[12]) << 24);
        t.points.push_back(pt);
    }
    t.ok = true;
    return t;
}

// Runs what the press posted, so that the pad holds the capture before the pointer moves on.
void Pump()
{
    // PeekMessageW returns at once when the queue is empty, so this ends instead of waiting for
    // input as GetMessageW would.
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&m);
}

// The tests give points in the pad's client pixels, while the mouse and tablet input is delivered
// in screen coordinates.
POINT OnScreen(HWND hwnd, int x, int y)
{
    POINT pt{x, y};
    ClientToScreen(hwnd, &pt);
    return pt;
}

// Monitors, queued answers, software tablets and the missing entry point are set through global
// functions and outlive a dialog, so they are reset around each test to keep one from affecting
// the next.
class HandwritingDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const RECT monitors[] = {kPrimary, kSecond};
        // The order matters: the pad opens on the last monitor of the list.
        SetVirtualMonitors(monitors, 2);
        ClearAutomationAnswers();
    }
    void TearDown() override
    {
        ClearAutomationAnswers();
        SetVirtualMonitors(nullptr, 0);
        RemoveSoftwareTablets();
        SetWintabMissingEntryPoint(nullptr);
    }

    // Runs the pad; each step is one idle turn of its loop, given the dialog.
    ErrorCode Run(CHandwritingDialog* dlg,
                  std::vector<std::function<void(CHandwritingDialog*)>> steps,
                  AutomationAction last)
    {
        // The steps run inside DoModal, on the dialog's own loop. What they capture by reference
        // must live until Run returns, and window handles are to be fetched within a step, while
        // the dialog exists.
        std::vector<AutomationAction> actions;
        for (auto& step : steps)
            actions.push_back(InspectDialog([dlg, step](HWND) { step(dlg); }));
        // The last action presses the button that ends the loop; without it DoModal would not
        // return.
        actions.push_back(std::move(last));
        // Queued before DoModal, which blocks until the dialog closes.
        QueueAutomationAnswer(IDD_HANDWRITING, std::move(actions));
        return dlg->DoModal();
    }

    // A mouse stroke on the pad: press at the first point, a move to each next one, release.
    static std::function<void(CHandwritingDialog*)> Stroke(std::vector<POINT> pts)
    {
        // The points are copied into the closure because it runs later, from the dialog's loop.
        // There must be at least one point, since the first and the last are read unchecked.
        return [pts](CHandwritingDialog* dlg) {
            HWND pad = dlg->GetPadWindow();
            DeliverMouseInput(WM_LBUTTONDOWN, OnScreen(pad, pts[0].x, pts[0].y));
            Pump();
            for (size_t i = 1; i < pts.size(); ++i)
                DeliverMouseInput(WM_MOUSEMOVE, OnScreen(pad, pts[i].x, pts[i].y));
            // The release comes at the last point, so it adds no further segment to the line.
            POINT end = pts.back();
            DeliverMouseInput(WM_LBUTTONUP, OnScreen(pad, end.x, end.y));
        };
    }
};

// With no position given, the pad is 400 x 250 in the bottom right corner of the last monitor:
// 3840 - 400 = 3440 and 1080 - 250 = 830. The 80 is an opacity in percent, and 80% of 255 is the
// alpha of 204.
TEST_F(HandwritingDialogTest, OpensAtTheLastMonitorsCornerTopmostAndSeeThrough)
{
    CHandwritingDialog dlg(IDD_HANDWRITING, nullptr, nullptr, 80, 0);
    RECT placed{};
    DWORD exStyle = 0;
    BYTE alpha = 0;
    // These start with the opposite of the expected values, so the checks fail if the step never
    // runs.
    bool okEnabled = true, clearEnabled = true;
    ErrorCode result = Run(&dlg, {[&](CHandwritingDialog* d) {
        HWND h = d->GetDialogWindow();
        GetWindowRect(h, &placed);
        exStyle = static_cast<DWORD>(GetWindowLongPtrW(h, GWL_EXSTYLE));
        GetLayeredWindowAttributes(h, nullptr, &alpha, nullptr);
        okEnabled = IsWindowEnabled(GetDlgItem(h, IDOK)) != FALSE;
        clearEnabled = IsWindowEnabled(GetDlgItem(h, IDC_HANDWRITING_CLEAR)) != FALSE;
    }},
                           PressButton(IDCANCEL));
    EXPECT_EQ(HANDWRITING_E_CANCELLED, result);
    EXPECT_EQ(3440, placed.left);
    EXPECT_EQ(830, placed.top);
    EXPECT_EQ(3840, placed.right);
    EXPECT_EQ(1080, placed.bottom);
    EXPECT_TRUE(exStyle & WS_EX_TOPMOST);
    EXPECT_TRUE(exStyle & WS_EX_LAYERED);
    EXPECT_EQ(204, alpha);
    EXPECT_FALSE(okEnabled);
    EXPECT_FALSE(clearEnabled);
    // Starts at 1 to show that GetPng sets the length to 0 when there is no picture.
    UINT n = 1;
    EXPECT_EQ(nullptr, dlg.GetPng(&n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(nullptr, dlg.GetTrack(&n));
}

TEST_F(HandwritingDialogTest, APositionIsTakenFromTheMonitorAndRaisedToTheMinimumSize)
{
    // 200 x 100 is below the minimum of 300 x 150, so both sides are raised while the position
    // stays as given.
    HandwritingDlgPos pos{50, 60, 200, 100};
    CHandwritingDialog dlg(IDD_HANDWRITING, nullptr, &pos, 100, 0);
    RECT placed{};
    Run(&dlg, {[&](CHandwritingDialog* d) { GetWindowRect(d->GetDialogWindow(), &placed); }},
        PressButton(IDCANCEL));
    // The record's x counts from the left edge of the last monitor, not from the desktop's origin.
    EXPECT_EQ(1920 + 50, placed.left);
    EXPECT_EQ(60, placed.top);
    EXPECT_EQ(300, placed.right - placed.left);
    EXPECT_EQ(150, placed.bottom - placed.top);
    // The caller's record is raised too.
    EXPECT_EQ(300, pos.nWidth);
    EXPECT_EQ(150, pos.nHeight);
}

// The picture is cut to the points' bounding box plus 5 pixels on each side: 125 - 15 = 110 wide
// and 85 - 25 = 60 high. Pixel (0, 0) of the PNG is therefore (15, 25) on the pad, and the line's
// middle, (70, 55), is found at (55, 30).
TEST_F(HandwritingDialogTest, AMouseStrokeGivesThePngCutToTheInkAndThePenTrack)
{
    CHandwritingDialog dlg(IDD_HANDWRITING, nullptr, nullptr, 80, 0);
    bool okAfterStroke = false;
    ErrorCode result =
        Run(&dlg,
            {Stroke({{20, 30}, {120, 80}}),
             [&](CHandwritingDialog* d) {
                 okAfterStroke = IsWindowEnabled(GetDlgItem(d->GetDialogWindow(), IDOK)) != FALSE;
             }},
            PressButton(IDOK));
    ASSERT_EQ(VELM_OK, result);
    EXPECT_TRUE(okAfterStroke);
    UINT cbPng = 0, cbTrack = 0;
    const BYTE* png = dlg.GetPng(&cbPng);
    Gray g = DecodePng(png, cbPng);
    // x from 15 to 125, y from 25 to 85.
    EXPECT_EQ(110, g.width);
    EXPECT_EQ(60, g.height);
    ASSERT_FALSE(g.px.empty());
    EXPECT_LT(g.At(55, 30), 128) << "the line's middle is inked";
    EXPECT_EQ(255, g.At(0, 0));
    EXPECT_EQ(255, g.At(109, 59));
    // This is (115, 30) on the pad, where the line has already come down to about y = 77.
    EXPECT_EQ(255, g.At(100, 5)) << "above the line";

    const BYTE* track = dlg.GetTrack(&cbTrack);
    // The press adds no point of its own, nor does the release: the track holds just the move to
    // (120, 80). A mouse point gets pressure 1024, the bytes 00 04, and time 0.
    ASSERT_EQ(HANDWRITING_TRACK_HEADER + HANDWRITING_POINT_SIZE, cbTrack);
    const BYTE expected[] = {'H', 'a', 'n', 'd', 'w',  'r',  'i', 't', 'i', 'n', 'g', 0x0A,
                             120, 0,   80,  0,   0x00, 0x04, 0,   0,   0,   0,   0,   0};
    EXPECT_EQ(0, std::memcmp(expected, track, sizeof expected));
}

// A horizontal stroke is cropped to 10 rows, 5 on each side of it, so at width 10 the ink fills
// practically the whole column. The middle column is used because it is far from the line's ends.
TEST_F(HandwritingDialogTest, TheLineWidthFollowsThePenWidth)
{
    struct Case {
        float penWidth;
        int minInk;
        int maxInk;
    };
    // 0 is taken as 3.5.
    const Case cases[] = {{0, 3, 5}, {3.5f, 3, 5}, {10, 9, 11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.penWidth);
        CHandwritingDialog dlg(IDD_HANDWRITING, nullptr, nullptr, 80, c.penWidth);
        ASSERT_EQ(VELM_OK, Run(&dlg, {Stroke({{20, 60}, {80, 60}, {160, 60}})}, PressButton(IDOK)));
        UINT cb = 0;
        const BYTE* png = dlg.GetPng(&cb);
        Gray g = DecodePng(png, cb);
        // Guards the column read below: an undecodable picture has width 0 and no pixels.
        ASSERT_GT(g.width, 100);
        int ink = InkInColumn(g, g.width / 2);
        EXPECT_GE(ink, c.minInk);
        EXPECT_LE(ink, c.maxInk);
    }
}

// The stroke runs to x = 600 on a dialog only 400 wide. The left side is cropped at 300 - 5 = 295
// as usual, but the right side stops at the pad's edge instead of 5 pixels past the last point.
TEST_F(HandwritingDialogTest, StrokesToThePadsEdgeAreCroppedThere)
{
    CHandwritingDialog dlg(IDD_HANDWRITING, nullptr, nullptr, 80, 0);
    int padWidth = 0;
    ErrorCode result = Run(&dlg,
                           {[&](CHandwritingDialog* d) {
                                RECT rc{};
                                GetClientRect(d->GetPadWindow(), &rc);
                                // The client area starts at 0, so its right side is the width. It
                                // is measured here because the pad's window exists only while the
                                // dialog runs.
                                padWidth = rc.right;
                            },
                            Stroke({{300, 100}, {600, 100}})},
                           PressButton(IDOK));
    ASSERT_EQ(VELM_OK, result);
    UINT cb = 0;
    const BYTE* png = dlg.GetPng(&cb);
    Gray g = DecodePng(png, cb);
    EXPECT_EQ(padWidth - 295, g.width);
    EXPECT_EQ(10, g.height);
}

// Draws, clears, looks at the state and draws again. The look is taken in a step of its own before
// the second stroke, since that stroke enables OK again.
TEST_F(HandwritingDialogTest, ClearEmptiesThePadAndDisablesOkAndClear)
{
    CHandwritingDialog dlg(IDD_HANDWRITING, nullptr, nullptr, 80, 0);
    bool okAfterClear = true, clearAfterClear = true;
    size_t pointsAfterClear = 1;
    ErrorCode result =
        Run(&dlg,
            {Stroke({{20, 30}, {120, 80}}),
             [](CHandwritingDialog* d) {
                 // Sends the command the Clear button would send; SendMessageW returns only after
                 // the dialog has handled it.
                 SendMessageW(d->GetDialogWindow(), WM_COMMAND, IDC_HANDWRITING_CLEAR, 0);
             },
             [&](CHandwritingDialog* d) {
                 HWND h = d->GetDialogWindow();
                 okAfterClear = IsWindowEnabled(GetDlgItem(h, IDOK)) != FALSE;
                 clearAfterClear = IsWindowEnabled(GetDlgItem(h, IDC_HANDWRITING_CLEAR)) != FALSE;
                 pointsAfterClear = d->GetPoints().size();
             },
             Stroke({{40, 40}, {90, 40}})},
            PressButton(IDOK));
    EXPECT_FALSE(okAfterClear);
    EXPECT_FALSE(clearAfterClear);
    EXPECT_EQ(0u, pointsAfterClear);
    ASSERT_EQ(VELM_OK, result);
    // Only the second stroke: (40, 40)-(90, 40) and its 5-pixel margin.
    UINT cb = 0;
    const BYTE* png = dlg.GetPng(&cb);
    Gray g = DecodePng(png, cb);
    EXPECT_EQ(60, g.width);
    EXPECT_EQ(10, g.height);
    // One record is left, so Clear dropped the first stroke from the track as well as from the
    // picture.
    dlg.GetTrack(&cb);
    EXPECT_EQ(HANDWRITING_TRACK_HEADER + HANDWRITING_POINT_SIZE, cb);
}

// The stroke is drawn first so that there is something to discard: after Cancel neither the
// picture nor the track can be fetched.
TEST_F(HandwritingDialogTest, CancelLeavesNoResultAndASecondPadIsRefusedMeanwhile)
{
    CHandwritingDialog dlg(IDD_HANDWRITING, nullptr, nullptr, 80, 0);
    ErrorCode second = 0;
    ErrorCode result = Run(&dlg,
                           {Stroke({{20, 30}, {120, 80}}),
                            [&](CHandwritingDialog*) {
                                CHandwritingDialog other(IDD_HANDWRITING, nullptr, nullptr, 80, 0);
                                // This DoModal is called from within the first dialog's loop. It
                                // has to return at once with the busy code; if it opened a second
                                // pad, the test would wait inside this step.
                                second = other.DoModal();
                            }},
                           PressButton(IDCANCEL));
    EXPECT_EQ(HANDWRITING_E_CANCELLED, result);
    EXPECT_EQ(HANDWRITING_E_BUSY, second);
    UINT cb = 1;
    EXPECT_EQ(nullptr, dlg.GetPng(&cb));
    EXPECT_EQ(nullptr, dlg.GetTrack(&cb));
    EXPECT_EQ(0u, cb);
}

// ---------------------------------------------------------------------------------------------
// The software tablet.

constexpr LONG kMaxPressure = 2048;

// Full pressure draws at 1.5 times the pen width and half pressure at 0.75 times, so a pen of 8
// gives lines of 12 and 6 pixels.
TEST_F(HandwritingDialogTest, PenPressureSetsTheLineWidthAndTheTrackKeepsTimeAndPressure)
{
    AddSoftwareTablet("test pen", 32767, 32767, kMaxPressure);
    struct Case {
        UINT pressure;
        float factor;
    };
    const Case cases[] = {{kMaxPressure, 1.5f}, {kMaxPressure / 2, 0.75f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pressure);
        const float pen = 8.0f;
        CHandwritingDialog dlg(IDD_HANDWRITING, nullptr, nullptr, 80, pen);
        float width = 0;
        bool context = false;
        ErrorCode result =
            Run(&dlg,
                {[&](CHandwritingDialog* d) {
                     // A context shows that the pad found the software tablet; without one the
                     // packets below would test nothing.
                     context = d->GetTabletContext() != nullptr;
                     HWND pad = d->GetPadWindow();
                     // The pointer over the pad enables the context; the pen then hovers, writes.
                     DeliverMouseInput(WM_MOUSEMOVE, OnScreen(pad, 10, 10));
                 },
                 [&](CHandwritingDialog* d) {
                     HWND pad = d->GetPadWindow();
                     // The arguments are the time, the pen's button state, the screen position and
                     // the pressure. With button and pressure 0 the pen only hovers.
                     EXPECT_TRUE(InjectTabletPacket(1000, 0, OnScreen(pad, 20, 60), 0));
                     EXPECT_TRUE(InjectTabletPacket(1005, 1, OnScreen(pad, 20, 60), c.pressure));
                     EXPECT_TRUE(InjectTabletPacket(1010, 1, OnScreen(pad, 90, 60), c.pressure));
                     EXPECT_TRUE(InjectTabletPacket(1020, 1, OnScreen(pad, 160, 60), c.pressure));
                     // Up and down again, so that the crop (the points and 5 pixels) holds the
                     // whole width of the horizontal line.
                     EXPECT_TRUE(InjectTabletPacket(1030, 1, OnScreen(pad, 160, 20), c.pressure));
                     // The vertical part stretches the crop to y 15 to 125. The horizontal line
                     // alone would be cut to 10 rows, too few for the 12-pixel case.
                     EXPECT_TRUE(InjectTabletPacket(1040, 1, OnScreen(pad, 160, 120), c.pressure));
                 },
                 [&](CHandwritingDialog* d) { width = d->GetCurrentPenWidth(); }},
                PressButton(IDOK));
        ASSERT_TRUE(context);
        ASSERT_EQ(VELM_OK, result);
        EXPECT_FLOAT_EQ(pen * c.factor, width);

        UINT cb = 0;
        const BYTE* png = dlg.GetPng(&cb);
        Gray g = DecodePng(png, cb);
        // From 20 - 5 to 160 + 5 is 150 pixels. Column 40 is x = 55 on the pad, clear of the
        // vertical line at 160, so only the horizontal line is counted.
        ASSERT_EQ(150, g.width);
        int ink = InkInColumn(g, 40);
        EXPECT_NEAR(pen * c.factor, ink, 1.0);

        const BYTE* bytes = dlg.GetTrack(&cb);
        Track t = ParseTrack(bytes, cb);
        ASSERT_TRUE(t.ok);
        // Six packets went in and five points come out. Unlike a mouse press, the packet that puts
        // the pen down is itself recorded.
        ASSERT_EQ(5u, t.points.size()) << "the hovering packet draws nothing";
        EXPECT_EQ(20, t.points[0].x);
        EXPECT_EQ(1005u, t.points[0].time);
        EXPECT_EQ(90, t.points[1].x);
        EXPECT_EQ(60, t.points[1].y);
        // The track keeps the pressure as the tablet reported it, 2048 or 1024, not the line width
        // made from it.
        EXPECT_EQ(static_cast<int16_t>(c.pressure), t.points[1].pressure);
        EXPECT_EQ(1010u, t.points[1].time);
        EXPECT_EQ(160, t.points[2].x);
        EXPECT_EQ(1020u, t.points[2].time);
    }
}

// The result of InjectTabletPacket tells whether the context is enabled. Each change is followed
// by a new step, which gives the dialog's loop a turn to act on it before the next packet.
TEST_F(HandwritingDialogTest, APenOutsideThePadDisablesTheContextUntilTheMouseIsBack)
{
    AddSoftwareTablet("test pen", 32767, 32767, kMaxPressure);
    CHandwritingDialog dlg(IDD_HANDWRITING, nullptr, nullptr, 80, 0);
    // Both start with the opposite of what is expected, so a step that does not run makes the test
    // fail.
    BOOL whileOutside = TRUE, afterMouse = FALSE;
    Run(&dlg,
        {[](CHandwritingDialog* d) {
             DeliverMouseInput(WM_MOUSEMOVE, OnScreen(d->GetPadWindow(), 10, 10));
         },
         [](CHandwritingDialog* d) {
             // Left of the pad, on the dialog's frame.
             InjectTabletPacket(5, 0, OnScreen(d->GetPadWindow(), -5, 10), 0);
         },
         [&](CHandwritingDialog* d) {
             // The pen is back over the pad, yet its packet is still refused: only the mouse move
             // on the next line enables the context again.
             whileOutside = InjectTabletPacket(6, 0, OnScreen(d->GetPadWindow(), 10, 10), 0);
             DeliverMouseInput(WM_MOUSEMOVE, OnScreen(d->GetPadWindow(), 12, 12));
         },
         [&](CHandwritingDialog* d) {
             afterMouse = InjectTabletPacket(7, 0, OnScreen(d->GetPadWindow(), 10, 10), 0);
         }},
        PressButton(IDCANCEL));
    EXPECT_FALSE(whileOutside);
    EXPECT_TRUE(afterMouse);
}

// Having no tablet and having a Wintab library without one of its functions must end the same way:
// no context, and a mouse stroke that still gives a result.
TEST_F(HandwritingDialogTest, WithoutADeviceOrAnEntryPointTheMouseWrites)
{
    struct Case {
        const char* name;
        bool device;
        const char* missing;
    };
    const Case cases[] = {{"no device", false, nullptr}, {"no WTDataPeek", true, "WTDataPeek"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier row may have added, so the rows do not depend on their order.
        RemoveSoftwareTablets();
        if (c.device) AddSoftwareTablet("test pen", 32767, 32767, kMaxPressure);
        SetWintabMissingEntryPoint(c.missing);
        CHandwritingDialog dlg(IDD_HANDWRITING, nullptr, nullptr, 80, 0);
        bool context = true;
        ErrorCode result =
            Run(&dlg,
                {[&](CHandwritingDialog* d) { context = d->GetTabletContext() != nullptr; },
                 Stroke({{20, 30}, {120, 80}})},
                PressButton(IDOK));
        EXPECT_FALSE(context);
        ASSERT_EQ(VELM_OK, result);
        UINT cb = 0;
        // One record, as in the plain mouse test, shows that the stroke was recorded without the
        // tablet.
        dlg.GetTrack(&cb);
        EXPECT_EQ(HANDWRITING_TRACK_HEADER + HANDWRITING_POINT_SIZE, cb);
    }
}

TEST(HandwritingTrackTest, PointsAreLittleEndianAfterALineFeed)
{
    // Builds the bytes directly, without a dialog, so that values a mouse stroke does not produce,
    // such as a negative x and a four-byte time, can be checked.
    std::vector<BYTE> bytes = BuildHandwritingTrack(
        {HandwritingPoint{-2, 300, 1024, 0x01020304u}, HandwritingPoint{5, 6, 7, 8}});
    ASSERT_EQ(11u + 26u, bytes.size());
    // -2 is FE FF, 300 is 0x012C and so 2C 01, 1024 is 00 04, then come two zero bytes and the
    // time with its lowest byte first.
    const BYTE first[] = {0x0A, 0xFE, 0xFF, 0x2C, 0x01, 0x00, 0x04, 0, 0, 4, 3, 2, 1};
    EXPECT_EQ(0, std::memcmp(first, bytes.data() + 11, sizeof first));
    // The second record starts at 11 + 13 = 24, and its time at 24 + 9 = 33.
    EXPECT_EQ(0x0A, bytes[24]);
    EXPECT_EQ(8, bytes[33]);
}

} // namespace
