// The certificate dialogs: geometry, row texts and order, the PIN dialog driven by the
// automation, images, and PNG renderings of the dialogs in both languages (the selection
// dialog over a real store has its own test).
#include "sdk/access/ui/CertificateDialogs.h"

#include "platform/core/LastError.h"
#include "platform/ui/Automation.h"
#include "platform/ui/CommCtrl.h"
#include "sdk/access/ui/FoundationLibrary.h"
#include "sdk/access/ui/InputPinDlg.h"
#include "sdk/access/ui/SelectCertificateDlg.h"
#include "tests/sdk/access/ui/DialogTestSupport.h"
#include "tests/support/SealImages.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

// The id picks the string table language for the thread, and the tag ends up in the names of the
// rendered files.
struct Language {
    LANGID id;
    const char* tag;
};
const Language kLanguages[] = {{LANG_ENGLISH_US, "en"}, {LANG_CHINESE_SIMPLIFIED, "zh"}};

using UiTest = DialogTest;

// ---------------------------------------------------------------------------------------------
// Geometry

TEST(GeometryTest, RowLayoutScalesWithDpi)
{
    // At 144 DPI the frame side is 62 * 144 / 96 = 93, and the frame is centred in the 120 pixel
    // row: (120 - 93) / 2 gives 13, rounded down. The name's character size does not grow in step:
    // its height goes from 16 to 21, not 24, so it has to be listed for each DPI.
    struct Row {
        int dpi;
        int rowHeight, picture, pictureSide, frame, frameSide, textLeft, nameWidth, nameHeight;
    };
    const Row rows[] = {
        {96, 80, 14, 48, 9, 62, 80, 8, 16},
        {144, 120, 22, 72, 13, 93, 120, 11, 21},
        {192, 160, 30, 96, 18, 124, 160, 15, 28},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.dpi);
        CertificateRowLayout l = GetCertificateRowLayout(r.dpi, FALSE, 62, 62);
        EXPECT_EQ(l.nRowHeight, r.rowHeight);
        EXPECT_EQ(l.rcPicture.left, r.picture);
        EXPECT_EQ(l.rcPicture.top, r.picture);
        EXPECT_EQ(l.rcPicture.right - l.rcPicture.left, r.pictureSide);
        EXPECT_EQ(l.rcFrame.left, r.frame);
        EXPECT_EQ(l.rcFrame.top, r.frame);
        EXPECT_EQ(l.rcFrame.bottom - l.rcFrame.top, r.frameSide);
        EXPECT_EQ(l.nTextLeft, r.textLeft);
        EXPECT_EQ(l.nNameCharWidth, r.nameWidth);
        EXPECT_EQ(l.nNameHeight, r.nameHeight);
    }
    // The Chinese-capable face is taller.
    EXPECT_EQ(GetCertificateRowLayout(96, TRUE, 62, 62).nNameHeight, 20);
    EXPECT_EQ(GetCertificateRowLayout(96, TRUE, 62, 62).nDetailHeight, 18);
}

TEST(GeometryTest, ListRowsFitTheMonitor)
{
    // The result is limited both by the monitor and by the number of certificates: with room for 7
    // rows, 20 certificates give 7, 3 give 3 and none give 0. Doubling height and DPI together
    // keeps the 7, since the rows double too.
    struct Row {
        int monitor, dpi;
        size_t certificates;
        int rows;
    };
    const Row rows[] = {
        {1080, 96, 20, 7},  {1080, 96, 3, 3}, {1080, 144, 20, 2},
        {2160, 192, 20, 7}, {400, 96, 5, 1},  {1080, 96, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.monitor * 1000 + r.dpi);
        EXPECT_EQ(GetCertificateListRows(r.monitor, r.dpi, r.certificates), r.rows);
    }
}

TEST(GeometryTest, SealImagesShrinkToFitAndCentre)
{
    // An image that is too large is scaled by its tighter side and then centred: 600 x 100 in 300
    // x 120 is halved to 300 x 50, with (120 - 50) / 2 = 35 above it. A smaller one keeps its
    // size, as 100 x 50 does, and is just centred.
    struct Row {
        UINT w, h;
        int W, H;
        RECT expected;
    };
    const Row rows[] = {
        {600, 100, 300, 120, {0, 35, 300, 85}},
        {100, 50, 300, 120, {100, 35, 200, 85}},
        {400, 100, 300, 120, {0, 23, 300, 97}}, // 100 / (400/300) falls below 75 in single
                                                // precision
        {100, 600, 300, 120, {140, 0, 160, 120}},
        {300, 120, 300, 120, {0, 0, 300, 120}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.w * 1000 + r.h);
        RECT got = GetSealImageRect(r.w, r.h, r.W, r.H);
        EXPECT_TRUE(EqualRect(&got, &r.expected))
            << got.left << "," << got.top << "," << got.right << "," << got.bottom;
    }
}

// ---------------------------------------------------------------------------------------------
// Rows

TEST_F(UiTest, RowTextsFollowTheStringTable)
{
    EXPECT_EQ(GetCertificateDisplayName(u"CN=Alice, O=Example"), u"Alice");
    EXPECT_EQ(GetCertificateDisplayName(u"O=Example, CN=Bob"), u"Bob");
    // The value CN of the country attribute must not be taken for a common name, so this subject
    // has no display name.
    EXPECT_EQ(GetCertificateDisplayName(u"O=Example, C=CN"), u"");
    EXPECT_EQ(GetCertificateDisplayName(std::u16string(u"CN=").append(200, u'x').c_str()).size(),
              127u);
    std::u16string line;
    // The issuer line prefers the organization and falls back to the common name when the issuer
    // has none, as in the second call.
    ASSERT_EQ(FormatCertificateIssuer(nullptr, u"CN=Example Root CA, O=Example Trust, C=CN", line),
              VELM_OK);
    EXPECT_EQ(line, u"Issuer: Example Trust");
    ASSERT_EQ(FormatCertificateIssuer(nullptr, u"CN=Test CA, C=CN", line), VELM_OK);
    EXPECT_EQ(line, u"Issuer: Test CA");
    const BYTE serial[] = {0x0C, 0x0B, 0x0A, 0x00}; // as stored: least significant byte first
    ASSERT_EQ(FormatCertificateSerial(nullptr, serial, 4, line), VELM_OK);
    // The bytes are printed from last to first with two digits each, so the zero byte stored last
    // shows up as the leading 00.
    EXPECT_EQ(line, u"SN: 000a0b0c");
    const int from[3] = {2023, 12, 31}, to[3] = {2026, 1, 2};
    ASSERT_EQ(FormatCertificateValidity(nullptr, from, to, line), VELM_OK);
    EXPECT_EQ(line, u"Valid From: 2023/12/31 to 2026/01/02");
    SetThreadUILanguage(LANG_CHINESE_SIMPLIFIED);
    ASSERT_EQ(FormatCertificateValidity(nullptr, from, to, line), VELM_OK);
    EXPECT_EQ(line, u"有效期: 2023/12/31 至 2026/01/02");
    ASSERT_EQ(FormatCertificateSerial(nullptr, serial, 4, line), VELM_OK);
    EXPECT_EQ(line, u"序列号: 000a0b0c");
}

TEST(RowOrderTest, KeyDevicesFirstThenNamesIgnoringCase)
{
    std::vector<CertificateListItem> items(4);
    const char16_t* names[] = {u"bob", u"Carol", u"alice", u"Dave"};
    const BOOL keys[] = {FALSE, TRUE, FALSE, TRUE};
    for (size_t i = 0; i < 4; ++i) {
        items[i].strDisplayName = names[i];
        items[i].bKeyCertificate = keys[i];
    }
    // The key flag outranks the name: Dave comes before alice because he is on a key device, and
    // names decide just within each of the two groups.
    SortCertificateListItems(items);
    std::vector<std::u16string> order;
    for (const auto& it : items)
        order.push_back(it.strDisplayName);
    EXPECT_EQ(order, (std::vector<std::u16string>{u"Carol", u"Dave", u"alice", u"bob"}));
}

// ---------------------------------------------------------------------------------------------
// The PIN dialog

TEST_F(UiTest, PinDialogReturnsTheTypedPin)
{
    struct Row {
        std::vector<AutomationAction> answer;
        BOOL confirmed;
        const char* pin;
    };
    // An empty PIN that was confirmed and a cancelled dialog both leave an empty text, so a caller
    // has to use the return value to tell them apart. Text typed before Escape or closing is not
    // handed out, and overlong input is cut.
    std::vector<Row> rows;
    rows.push_back({{TypeText(IDC_PIN_EDIT, u"1234"), PressButton(IDOK)}, TRUE, "1234"});
    rows.push_back({{TypeText(IDC_PIN_EDIT, std::u16string(40, u'7')), PressKey(VK_RETURN)},
                    TRUE,
                    "7777777777777777777777777777777"});
    rows.push_back({{PressButton(IDOK)}, TRUE, ""});
    rows.push_back({{TypeText(IDC_PIN_EDIT, u"1234"), PressKey(VK_ESCAPE)}, FALSE, ""});
    rows.push_back({{TypeText(IDC_PIN_EDIT, u"1234"), CloseDialog()}, FALSE, ""});
    rows.push_back({{}, FALSE, ""}); // nobody answers
    for (Row& row : rows) {
        SCOPED_TRACE(row.pin);
        // The answer has to be waiting before the dialog opens, because the call below returns
        // only once the dialog has closed. The row without actions queues nothing and must come
        // back as not confirmed.
        if (!row.answer.empty()) QueueAutomationAnswer(IDD_INPUT_PIN, row.answer);
        InputPinDlg dlg;
        EXPECT_EQ(dlg.CreatInputPinDlg(nullptr), row.confirmed);
        EXPECT_STREQ(dlg.GetPin(), row.pin);
        // Zero bytes after the text, to the end of the buffer.
        size_t n = std::strlen(row.pin);
        // Checks the whole buffer and not just the terminator, so that no typed character stays
        // behind the end of the returned PIN.
        for (size_t i = n; i < sizeof dlg.m_szPin; ++i)
            ASSERT_EQ(dlg.m_szPin[i], 0);
        dlg.WipePin();
        EXPECT_EQ(dlg.m_szPin[0], 0);
    }
    // The typed PIN never reaches the automation's log.
    for (const std::string& line : GetAutomationLog())
        EXPECT_EQ(line.find("1234"), std::string::npos) << line;
}

TEST_F(UiTest, PinDialogIsCentredOverTheParentsClientArea)
{
    HWND parent = CreateWindowExW(0, WC_DIALOGW, u"Parent", WS_POPUP | WS_CAPTION | WS_VISIBLE, 100,
                                  100, 800, 600, nullptr, nullptr, nullptr, nullptr);
    RECT dlg{}, client{};
    // The rectangle is measured from inside the dialog, since the window is gone when the call
    // returns. Actions run in order, so the inspection has to stand before the button press.
    QueueAutomationAnswer(
        IDD_INPUT_PIN, {InspectDialog([&](HWND h) { GetWindowRect(h, &dlg); }), PressButton(IDOK)});
    InputPinDlg pin;
    EXPECT_TRUE(pin.CreatInputPinDlg(parent));
    GetClientRect(parent, &client);
    POINT origin{0, 0};
    ClientToScreen(parent, &origin);
    // The client rectangle starts at 0, so its right and bottom are the width and height. The
    // origin is converted to screen coordinates because the caption pushes the client area below
    // the window's own top edge.
    EXPECT_EQ(dlg.left, origin.x + (client.right - (dlg.right - dlg.left)) / 2);
    EXPECT_EQ(dlg.top, origin.y + (client.bottom - (dlg.bottom - dlg.top)) / 2);
    DestroyWindow(parent);
}

// ---------------------------------------------------------------------------------------------
// Images

TEST_F(UiTest, ImagesLoadFromDataAndResources)
{
    Gdiplus::Image* image = nullptr;
    BYTE one = 0;
    EXPECT_EQ(LoadImageFromData(0, &one, &image), E_INVALIDARG);
    EXPECT_EQ(LoadImageFromData(4, nullptr, &image), E_INVALIDARG);
    const BYTE junk[] = "not an image at all";
    // Success means just that an image object was made, not that the data could be decoded; the
    // caller must also ask the image for its status. The object belongs to the caller even then
    // and has to be deleted.
    ASSERT_EQ(LoadImageFromData(sizeof junk, junk, &image), VELM_OK);
    EXPECT_NE(image->GetLastStatus(), Gdiplus::Ok);
    delete image;
    for (UINT id : {IDB_SYSTEM_CERTIFICATE, IDB_KEY_CERTIFICATE, IDB_CERTIFICATE_FRAME}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(LoadImageFromResource(nullptr, id, &image), VELM_OK);
        EXPECT_EQ(image->GetLastStatus(), Gdiplus::Ok);
        EXPECT_EQ(image->GetWidth(), id == IDB_CERTIFICATE_FRAME ? 62u : 128u);
        delete image;
    }
    EXPECT_EQ(LoadImageFromResource(nullptr, 4242, &image),
              ConvertLastError(ERROR_RESOURCE_NAME_NOT_FOUND));
}

TEST_F(UiTest, DpiHelpersFallBackWhereTheFunctionsAreMissing)
{
    EXPECT_EQ(GetWindowDPI(nullptr), 96);
    HWND h = CreateWindowExW(0, WC_DIALOGW, nullptr, WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                             nullptr, nullptr);
    // The zeros leave the monitor's height at the 1080 checked further down; just the DPI changes.
    SetVirtualMonitor(0, 0, 144);
    EXPECT_EQ(GetWindowDPI(h), 144);
    EXPECT_EQ(GetSystemMetricsWithDpi(SM_CXICON, 192), 64);
    SetDpiFunctionsAvailable(false);
    EXPECT_EQ(GetWindowDPI(h), 144);                        // the screen's pixels per inch
    // An icon is 32 pixels wide at 96 DPI. With the functions present, 192 DPI gives 64; without
    // them the answer follows the screen's 144 DPI: 32 * 144 / 96 = 48.
    EXPECT_EQ(GetSystemMetricsWithDpi(SM_CXICON, 192), 48); // unscaled for the asked DPI
    // The switch takes no window and so is not undone by destroying this one; it is turned back on
    // before anything else relies on it.
    SetDpiFunctionsAvailable(true);
    EXPECT_EQ(GetMonitorHeight(h), 1080);
    EXPECT_EQ(GetMonitorHeight(nullptr), 1080);
    DestroyWindow(h);
}

TEST_F(UiTest, SealImagesAreDrawnShrunkAndCentred)
{
    // A popup without caption or border, so the client area is the full 300 x 120 and the pixel
    // positions below can be worked out from it.
    HWND top = CreateWindowExW(0, WC_DIALOGW, nullptr, WS_POPUP | WS_VISIBLE, 0, 0, 300, 120,
                               nullptr, nullptr, nullptr, nullptr);
    std::vector<BYTE> png = SealPng(600, 100);
    ASSERT_EQ(DrawImageOnWindow(png.data(), top, static_cast<DWORD>(png.size())), VELM_OK);
    HDC dc = GetDC(top);
    EXPECT_EQ(GetPixel(dc, 150, 20), RGB(255, 255, 255)); // above the 300 x 50 band at top 35
    EXPECT_NE(GetPixel(dc, 150, 60), RGB(255, 255, 255)); // the seal's centre mark
    ReleaseDC(top, dc);
    EXPECT_EQ(DrawImageOnWindow(png.data(), top, 0), E_INVALIDARG);
    DestroyWindow(top);
}

// ---------------------------------------------------------------------------------------------
// Renderings for a person to look at: build/.../dialogs/*.png

TEST_F(UiTest, EveryDialogRendersLegiblyInBothLanguages)
{
    std::string dir = DialogOutputDir();
    for (const Language& lang : kLanguages) {
        SCOPED_TRACE(lang.tag);
        SetThreadUILanguage(lang.id);
        std::string base = dir + "/";
        auto render = [&](const std::string& name) {
            // The action runs later, while the dialog is open, when the temporary name passed to
            // render no longer exists. The path is therefore built now and stored by value in the
            // inner lambda.
            return InspectDialog([path = base + name + "-" + lang.tag + ".png"](HWND h) {
                EXPECT_TRUE(RenderWindowToPng(h, path.c_str())) << path;
            });
        };
        // The text is typed before the rendering so that the picture shows a filled field, and OK
        // comes last because it closes the window being drawn.
        QueueAutomationAnswer(IDD_INPUT_PIN, {TypeText(IDC_PIN_EDIT, u"123456"),
                                              render("input-pin"), PressButton(IDOK)});
        InputPinDlg pin;
        EXPECT_TRUE(pin.CreatInputPinDlg(nullptr));

        // Looks for the file from outside as well, because the expectation inside the action
        // reports nothing if the action is not run. For English the name is input-pin-en.png.
        for (const char* name : {"input-pin"})
            EXPECT_TRUE(std::filesystem::exists(base + name + "-" + lang.tag + ".png")) << name;
    }
}

} // namespace
