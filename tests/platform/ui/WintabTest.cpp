// The pen-tablet library by name: its sixteen entry points, the devices it reports, a context's
// mapping of the tablet onto the last monitor, packets as messages and their reading; and
// SetWindowPos making an existing window topmost.
#include "platform/ui/Wintab.h"

#include "platform/core/LastError.h"
#include "platform/loader/LibLoader.h"
#include "platform/ui/Automation.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// The layout must match the lcPktData mask set in Open: Wintab writes only the selected fields,
// packed in its own fixed order, so a mask bit added or dropped there needs the same change here
// or later fields read wrong values.
struct Packet {
    DWORD time;
    DWORD buttons;
    LONG x;
    LONG y;
    UINT pressure;
};

// Filled by PacketWindowProc and read by the tests. SetUp empties it, so messages from an earlier
// test don't count.
std::vector<MSG> g_packets;

LRESULT PacketWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WT_PACKET) {
        // Keeps wParam, the packet's serial number, and lParam, the context handle; the test needs
        // both to fetch the packet. Time and point stay zero.
        g_packets.push_back(MSG{hwnd, msg, wParam, lParam, 0, {}});
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void PumpTablet()
{
    MSG m;
    // The null window takes messages for any window of this thread. PeekMessageW returns false on
    // an empty queue, so the loop ends even when no packet came, where GetMessageW would block.
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&m);
}

class WintabTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The last monitor, where tablets draw: 1280 x 1024 at (1920, 0).
        const RECT monitors[] = {{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}};
        SetVirtualMonitors(monitors, 2);
        m_lib = LoadLibraryW(u"Wintab32.dll");
        // A failure here skips the rest of SetUp and the test body, but TearDown still runs.
        ASSERT_NE(nullptr, m_lib);
        m_info = reinterpret_cast<WTINFOA>(GetProcAddress(m_lib, "WTInfoA"));
        m_open = reinterpret_cast<WTOPENA>(GetProcAddress(m_lib, "WTOpenA"));
        m_packet = reinterpret_cast<WTPACKET>(GetProcAddress(m_lib, "WTPacket"));
        m_enable = reinterpret_cast<WTENABLE>(GetProcAddress(m_lib, "WTEnable"));
        m_close = reinterpret_cast<WTCLOSE>(GetProcAddress(m_lib, "WTClose"));
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = PacketWindowProc;
        wc.lpszClassName = u"WintabTestWindow";
        // The class is never unregistered, so for later tests in the same process this call fails
        // and the first registration, with the same window procedure, serves them.
        RegisterClassExW(&wc);
        m_hwnd = CreateWindowExW(0, u"WintabTestWindow", u"", WS_POPUP, 0, 0, 100, 100, nullptr,
                                 nullptr, nullptr, nullptr);
        g_packets.clear();
    }
    // Tablets, the missing entry point and the monitors outlive the fixture object, so they are
    // reset here; the device test, for one, expects to start with no tablet.
    void TearDown() override
    {
        DestroyWindow(m_hwnd);
        RemoveSoftwareTablets();
        SetWintabMissingEntryPoint(nullptr);
        SetVirtualMonitors(nullptr, 0);
        FreeLibrary(m_lib);
    }
    // The pad's context: monitor pixels, y downwards.
    HCTX Open(BOOL enable)
    {
        LOGCONTEXTA lc{};
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_GT(m_info(WTI_DEFCONTEXT, 0, &lc), 0u);
        AXIS x{}, y{};
        m_info(WTI_DEVICES, DVC_X, &x);
        m_info(WTI_DEVICES, DVC_Y, &y);
        // Without this option the context posts no WT_PACKET messages and the window procedure
        // records nothing.
        lc.lcOptions |= CXO_MESSAGES;
        // The first mask chooses the fields in each packet, the second the fields whose change
        // produces one.
        lc.lcPktData = lc.lcMoveMask = PK_TIME | PK_BUTTONS | PK_X | PK_Y | PK_NORMAL_PRESSURE;
        lc.lcInOrgX = lc.lcInOrgY = 0;
        // The input area is the whole tablet, taken from the device's axes, so it follows whatever
        // size the test added.
        lc.lcInExtX = x.axMax;
        lc.lcInExtY = y.axMax;
        lc.lcOutOrgX = lc.lcOutOrgY = 0;
        lc.lcOutExtX = 1280;
        // Tablet y grows upwards, so the negative extent flips it: the top of the tablet gives 0
        // and values grow downwards as on screen.
        lc.lcOutExtY = -1024;
        return m_open(m_hwnd, &lc, enable);
    }

    HMODULE m_lib = nullptr;
    HWND m_hwnd = nullptr;
    WTINFOA m_info = nullptr;
    WTOPENA m_open = nullptr;
    WTPACKET m_packet = nullptr;
    WTENABLE m_enable = nullptr;
    WTCLOSE m_close = nullptr;
};

TEST_F(WintabTest, TheLibraryBindsSixteenNamesAndCanLackOne)
{
    const char* names[] = {"WTOpenA",  "WTInfoA",        "WTGetA",     "WTSetA",
                           "WTPacket", "WTClose",        "WTEnable",   "WTOverlap",
                           "WTSave",   "WTConfig",       "WTRestore",  "WTExtSet",
                           "WTExtGet", "WTQueueSizeSet", "WTDataPeek", "WTPacketsGet"};
    for (const char* name : names)
        EXPECT_NE(nullptr, GetProcAddress(m_lib, name)) << name;
    SetWintabMissingEntryPoint("WTOverlap");
    EXPECT_EQ(nullptr, GetProcAddress(m_lib, "WTOverlap"));
    // Read straight after the failed lookup, before another call can replace the error code.
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
    EXPECT_NE(nullptr, GetProcAddress(m_lib, "WTOpenA"));
}

TEST_F(WintabTest, DevicesAreTheTestsTabletsWithTheirAxes)
{
    // A nonzero start, so that the 0 below shows that the library wrote the count.
    UINT n = 99;
    // WTInfoA returns the number of bytes it copied, hence the comparison with sizeof.
    ASSERT_EQ(sizeof(UINT), m_info(WTI_INTERFACE, IFC_NDEVICES, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(nullptr, Open(TRUE)) << "no device, no context";
    EXPECT_EQ(0u, AddSoftwareTablet("pen", 20000, 15000, 1023));
    m_info(WTI_INTERFACE, IFC_NDEVICES, &n);
    EXPECT_EQ(1u, n);
    AXIS a{};
    ASSERT_EQ(sizeof(AXIS), m_info(WTI_DEVICES, DVC_NPRESSURE, &a));
    EXPECT_EQ(1023, a.axMax);
    m_info(WTI_DEVICES, DVC_X, &a);
    EXPECT_EQ(20000, a.axMax);
    m_info(WTI_DEVICES, DVC_Y, &a);
    EXPECT_EQ(15000, a.axMax);
    EXPECT_EQ(0u, m_info(WTI_DEVICES + 1, DVC_X, &a)) << "no second device";
}

TEST_F(WintabTest, PacketsArriveInMonitorPixelsAsMessagesAndAreReadOnce)
{
    AddSoftwareTablet("pen", 20000, 15000, 1023);
    HCTX ctx = Open(FALSE);
    ASSERT_NE(nullptr, ctx);
    EXPECT_FALSE(InjectTabletPacket(1, 1, POINT{2000, 100}, 10)) << "not enabled yet";
    ASSERT_TRUE(m_enable(ctx, TRUE));
    struct Case {
        POINT screen;
        LONG x, y;
    };
    // The output is relative to the last monitor, whose left edge is 1920: 2020 - 1920 = 100, and
    // the last pixel 3199 - 1920 = 1279. Its top is 0, so y is unchanged.
    const Case cases[] = {{{1920, 0}, 0, 0}, {{2020, 200}, 100, 200}, {{3199, 1023}, 1279, 1023}};
    DWORD time = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        g_packets.clear();
        ASSERT_TRUE(InjectTabletPacket(time, 1, c.screen, 512));
        PumpTablet();
        ASSERT_EQ(1u, g_packets.size());
        EXPECT_EQ(m_hwnd, g_packets[0].hwnd);
        EXPECT_EQ(reinterpret_cast<LPARAM>(ctx), g_packets[0].lParam);
        Packet p{};
        auto serial = static_cast<UINT>(g_packets[0].wParam);
        ASSERT_TRUE(m_packet(ctx, serial, &p));
        EXPECT_EQ(time, p.time);
        EXPECT_EQ(1u, p.buttons);
        EXPECT_EQ(c.x, p.x);
        EXPECT_EQ(c.y, p.y);
        EXPECT_EQ(512u, p.pressure);
        EXPECT_FALSE(m_packet(ctx, serial, &p)) << "read once";
        // Each case gets its own time, so a packet left from the previous one would fail the time
        // check.
        ++time;
    }
    // The pressure is cut to the device's range.
    g_packets.clear();
    InjectTabletPacket(1, 0, POINT{2000, 10}, 5000);
    PumpTablet();
    ASSERT_EQ(1u, g_packets.size());
    Packet p{};
    ASSERT_TRUE(m_packet(ctx, static_cast<UINT>(g_packets[0].wParam), &p));
    EXPECT_EQ(1023u, p.pressure);
    // Closing works once; a second close of the same handle fails, and with no context left an
    // injected packet is refused.
    EXPECT_TRUE(m_close(ctx));
    EXPECT_FALSE(m_close(ctx));
    EXPECT_FALSE(InjectTabletPacket(1, 1, POINT{2000, 100}, 10));
}

TEST(WindowTopmostTest, SetWindowPosMakesAnExistingWindowTopmostAndBack)
{
    HWND hwnd = CreateWindowExW(0, u"Static", u"", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr,
                                nullptr, nullptr);
    ASSERT_NE(nullptr, hwnd);
    EXPECT_FALSE(GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
    // The flags make the call ignore the zero position and size, so only the stacking changes and
    // the window keeps its 50 x 50.
    ASSERT_TRUE(SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    EXPECT_TRUE(GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
    ASSERT_TRUE(SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    EXPECT_FALSE(GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
    DestroyWindow(hwnd);
}

} // namespace
