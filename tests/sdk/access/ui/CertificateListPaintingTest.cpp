// The certificate list painted at fixed pixel metrics, as the PDF control shows it: the same
// pixels on a 96-DPI and a 144-DPI display (where the selection dialog's list grows), and the
// tooltip following the row under the mouse.
#include "platform/ui/Automation.h"
#include "platform/ui/CommCtrl.h"
#include "sdk/access/ui/CertificateListCtrl.h"
#include "tests/sdk/access/ui/DialogTestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Builds an owner-drawn list box inside a bare host window, attaches CCertificateList to it and
// reads back what it paints. Paint runs the whole cycle for one mix of painting mode, DPI, font
// and hovered row: it creates the windows, fills the rows, moves the mouse, samples pixels, saves
// a PNG, reads the tooltip and destroys the windows again. The tests compare the Painted values it
// returns, or the PNG files read back by ReadPng. HostProc must be the host's window procedure,
// because an owner-drawn list asks its parent for row heights and drawing.
constexpr int kListId = 1001;
constexpr int kListWidth = 360;
constexpr int kRows = 3;
constexpr WCHAR kHostClass[] = u"CertificateListHost";

// Hands the list's owner-draw messages back to the list, as its dialog does.
LRESULT HostProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // Both messages carry the control's id in wParam, which is how the list is found again. Adding
    // OCM__BASE turns the parent's message into the reflected form that the subclassed list
    // handles itself.
    if (uMsg == WM_DRAWITEM || uMsg == WM_MEASUREITEM) {
        HWND hList = GetDlgItem(hWnd, static_cast<int>(wParam));
        if (hList != nullptr) return SendMessageW(hList, OCM__BASE + uMsg, wParam, lParam);
    }
    return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

std::vector<CertificateListItem> Items()
{
    std::vector<CertificateListItem> items(kRows);
    // kRows sizes this array as well as the vector, so raising it without adding names leaves null
    // entries here.
    const char16_t* names[kRows] = {u"张三", u"Alice Zhang", u"bob"};
    for (int i = 0; i < kRows; ++i) {
        items[i].strDisplayName = names[i];
        items[i].strIssuer = u"Issuer: Example CA";
        items[i].strSerialNumber = u"Serial number: 0a0b0c";
        items[i].strValidity = u"Valid from 2026-01-01 to 2027-01-01";
        // Only the first row is a key certificate, so a single painting covers both kinds of row.
        items[i].bKeyCertificate = i == 0 ? TRUE : FALSE;
    }
    return items;
}

std::string ReadPng(const std::string& name)
{
    // A file that cannot be opened reads as an empty string, so a caller has to check for that
    // before comparing two files.
    std::ifstream in(DialogOutputDir() + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Painted {
    int nItemHeight = 0;
    std::vector<COLORREF> pixels; // the first two rows at 80 pixels each
    std::u16string strTip;
};

class CertificateListPaintingTest : public DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = HostProc;
        wc.lpszClassName = kHostClass;
        RegisterClassExW(&wc);
    }

    // Paints the list on a display of the given DPI with the mouse over one row.
    Painted Paint(CertificateListPainting ePainting, int nDPI, BOOL bChineseFont, int nHoveredRow,
                  const std::string& pngName)
    {
        SetVirtualMonitor(1920, 1080, static_cast<UINT>(nDPI));
        Painted painted;
        HWND hHost = CreateWindowExW(0, kHostClass, u"", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300,
                                     nullptr, nullptr, nullptr, nullptr);
        HWND hList = CreateWindowExW(
            0, WC_LISTBOXW, nullptr,
            WS_CHILD | WS_VISIBLE | LBS_OWNERDRAWVARIABLE | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT, 0, 0,
            kListWidth, 280, hHost, reinterpret_cast<HMENU>(kListId), nullptr, nullptr);
        // EXPECT is used throughout because a fatal assertion can only return from a function that
        // returns void.
        EXPECT_NE(hList, nullptr);
        {
            // The inner block ends this object's life while the list window still exists; the
            // windows are destroyed after it.
            CCertificateList list(ePainting);
            EXPECT_TRUE(list.SubclassWindow(hList));
            EXPECT_EQ(VELM_OK, list.Initialize(nullptr, bChineseFont, Items()));
            // The DPI is set before any row is added, since a variable-height list asks for a
            // row's height as the row is added.
            list.SetDPI(nDPI);
            for (int i = 0; i < kRows; ++i)
                SendMessageW(hList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u""));
            // Taken from row 0 only; the tests expect 80 at fixed metrics and 120 when scaled to
            // 144 DPI.
            painted.nItemHeight = static_cast<int>(SendMessageW(hList, LB_GETITEMHEIGHT, 0, 0));

            RECT row{};
            SendMessageW(hList, LB_GETITEMRECT, static_cast<WPARAM>(nHoveredRow),
                         reinterpret_cast<LPARAM>(&row));
            // A point well inside the row: for row 2 at 80 pixels a row, y is 160 + 10 = 170, and
            // all three rows (240 pixels) fit the 280-pixel list without scrolling.
            POINT pt{row.left + 200, row.top + 10};
            ClientToScreen(hList, &pt);
            SetCursorPos(pt.x, pt.y);
            // The mouse is already in place, so this repaint includes the hover look. UpdateWindow
            // makes it happen at once, before the pixels are read.
            InvalidateRect(hList, nullptr, FALSE);
            UpdateWindow(hList);

            HDC dc = GetDC(hList);
            for (int y = 0; y < 160; ++y)
                for (int x = 0; x < kListWidth; ++x)
                    painted.pixels.push_back(GetPixel(dc, x, y));
            ReleaseDC(hList, dc);
            EXPECT_TRUE(RenderWindowToPng(hList, (DialogOutputDir() + "/" + pngName).c_str()));

            HWND hTip = FindWindowExW(nullptr, nullptr, TOOLTIPS_CLASSW, nullptr);
            WCHAR buf[256] = {};
            // A tool is identified by its owner window together with its id, here the host and the
            // list's handle; both must match for the text to be found.
            TOOLINFOW ti{sizeof ti, 0, hHost,  reinterpret_cast<UINT_PTR>(hList), {}, nullptr,
                         buf,       0, nullptr};
            SendMessageW(hTip, TTM_GETTEXTW, 256, reinterpret_cast<LPARAM>(&ti));
            painted.strTip = buf;
            list.ReleaseImages();
        }
        DestroyWindow(hHost);
        // A tooltip its owner left behind would answer for the next list.
        while (HWND hTip = FindWindowExW(nullptr, nullptr, TOOLTIPS_CLASSW, nullptr))
            DestroyWindow(hTip);
        return painted;
    }
};

TEST_F(CertificateListPaintingTest, FixedPixelsLookTheSameAtAnyDpi)
{
    for (BOOL bChinese : {TRUE, FALSE}) {
        SCOPED_TRACE(bChinese);
        std::string tag = bChinese ? "zh" : "en";
        Painted at96 = Paint(CertificateListPainting::FixedPixels, 96, bChinese, 0,
                             "certificate-list-fixed-96-" + tag + ".png");
        Painted at144 = Paint(CertificateListPainting::FixedPixels, 144, bChinese, 0,
                              "certificate-list-fixed-144-" + tag + ".png");
        EXPECT_EQ(at96.nItemHeight, 80);
        EXPECT_EQ(at144.nItemHeight, 80);
        ASSERT_EQ(at96.pixels.size(), at144.pixels.size());
        EXPECT_TRUE(at96.pixels == at144.pixels);
        std::string png96 = ReadPng("certificate-list-fixed-96-" + tag + ".png");
        // Two missing files would compare equal in the next check, so at least one is required to
        // have content.
        EXPECT_FALSE(png96.empty());
        EXPECT_TRUE(png96 == ReadPng("certificate-list-fixed-144-" + tag + ".png"));
        // Something was drawn: the hovered row's gradient and the text.
        EXPECT_NE(at96.pixels[10 * kListWidth + 300], RGB(255, 255, 255));
    }
    // The dialog's list, by contrast, grows with the display.
    Painted scaled96 =
        Paint(CertificateListPainting::ScaledToDpi, 96, TRUE, 0, "certificate-list-scaled-96.png");
    Painted scaled144 = Paint(CertificateListPainting::ScaledToDpi, 144, TRUE, 0,
                              "certificate-list-scaled-144.png");
    // 80 pixels at 96 DPI become 80 * 144 / 96 = 120.
    EXPECT_EQ(scaled144.nItemHeight, 120);
    // Both vectors hold 360 * 160 pixels whatever the row height, so a difference here comes from
    // the colours and not from the size.
    EXPECT_FALSE(scaled96.pixels == scaled144.pixels);
    // At 96 DPI the two ways paint alike.
    Painted fixed96 = Paint(CertificateListPainting::FixedPixels, 96, TRUE, 0, "unused.png");
    EXPECT_TRUE(fixed96.pixels == scaled96.pixels);
}

TEST_F(CertificateListPaintingTest, TooltipFollowsTheHoveredRow)
{
    const std::vector<CertificateListItem> items = Items();
    for (int nRow = 0; nRow < kRows; ++nRow) {
        SCOPED_TRACE(nRow);
        Painted painted = Paint(CertificateListPainting::FixedPixels, 144, TRUE, nRow,
                                "certificate-list-hover-" + std::to_string(nRow) + ".png");
        EXPECT_EQ(painted.strTip, items[static_cast<size_t>(nRow)].strDisplayName);
    }
}

} // namespace
