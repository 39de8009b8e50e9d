// The certificate dialogs: geometry, row texts and order, the selection and PIN dialogs driven
// by the automation, images, and PNG renderings of every dialog in both languages.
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
    EXPECT_EQ(GetCertificateDisplayName(u"O=Example, C=CN"), u"");
    EXPECT_EQ(GetCertificateDisplayName(std::u16string(u"CN=").append(200, u'x').c_str()).size(),
              127u);
    std::u16string line;
    ASSERT_EQ(FormatCertificateIssuer(nullptr, u"CN=Example Root CA, O=Example Trust, C=CN", line),
              VELM_OK);
    EXPECT_EQ(line, u"Issuer: Example Trust");
    ASSERT_EQ(FormatCertificateIssuer(nullptr, u"CN=Test CA, C=CN", line), VELM_OK);
    EXPECT_EQ(line, u"Issuer: Test CA");
    const BYTE serial[] = {0x0C, 0x0B, 0x0A, 0x00}; // as stored: least significant byte first
    ASSERT_EQ(FormatCertificateSerial(nullptr, serial, 4, line), VELM_OK);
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
    SortCertificateListItems(items);
    std::vector<std::u16string> order;
    for (const auto& it : items)
        order.push_back(it.strDisplayName);
    EXPECT_EQ(order, (std::vector<std::u16string>{u"Carol", u"Dave", u"alice", u"bob"}));
}

// ---------------------------------------------------------------------------------------------
// The selection dialog

class FakeRows : public CertificateRowSource {
public:
    FakeRows()
    {
        struct Cert {
            const char16_t* subject;
            const char16_t* issuer;
            std::vector<BYTE> serial;
            BOOL key;
        };
        const Cert certs[] = {
            {u"CN=bob, O=Example",
             u"CN=Example Root CA, O=Example Trust",
             {0x0C, 0x0B, 0x0A},
             FALSE},
            {u"CN=Alice Zhang, O=Example", u"CN=Test CA", {0x01, 0xFF, 0x00}, FALSE},
            {u"CN=张三, O=示例单位",
             u"CN=示例根证书, O=示例认证中心",
             {0x99, 0x88, 0x77, 0x66},
             TRUE},
        };
        const int from[3] = {2024, 1, 1}, to[3] = {2027, 6, 30};
        for (size_t i = 0; i < 3; ++i) {
            CertificateListItem item;
            item.pCertContext = &m_certs[i];
            item.strDisplayName = GetCertificateDisplayName(certs[i].subject);
            FormatCertificateIssuer(nullptr, certs[i].issuer, item.strIssuer);
            FormatCertificateSerial(nullptr, certs[i].serial.data(),
                                    static_cast<DWORD>(certs[i].serial.size()),
                                    item.strSerialNumber);
            FormatCertificateValidity(nullptr, from, to, item.strValidity);
            item.bKeyCertificate = certs[i].key;
            m_rows.push_back(item);
        }
    }
    ErrorCode LoadRows(std::vector<CertificateListItem>& vtrItems) override
    {
        vtrItems = m_rows;
        return VELM_OK;
    }
    LPCVOID DuplicateCertificate(LPCVOID p) override
    {
        ++m_duplicates;
        return p;
    }
    void ReleaseRows() override { m_released = true; }

    int m_certs[3] = {};
    std::vector<CertificateListItem> m_rows;
    int m_duplicates = 0;
    bool m_released = false;
};

TEST_F(UiTest, SelectionDialogOffersTheRowsInOrderAndReturnsTheChosenOne)
{
    FakeRows rows;
    SelectCertificateDlgInit init{nullptr, &rows, nullptr, nullptr, nullptr, nullptr, nullptr};
    std::vector<std::u16string> shown;
    int listHeight = 0;
    QueueAutomationAnswer(IDD_SELECT_CERTIFICATE,
                          {InspectDialog([&](HWND hDlg) {
                               HWND list = GetDlgItem(hDlg, IDC_CERTIFICATE_LIST);
                               RECT rc;
                               GetWindowRect(list, &rc);
                               listHeight = rc.bottom - rc.top;
                               EXPECT_EQ(SendMessageW(list, LB_GETCOUNT, 0, 0), 3);
                               EXPECT_EQ(SendMessageW(list, LB_GETCURSEL, 0, 0), 0);
                               EXPECT_EQ(SendMessageW(list, LB_GETITEMHEIGHT, 1, 0), 80);
                           }),
                           ChooseRow(2), PressButton(IDOK)});
    LPCVOID chosen = nullptr;
    ErrorCode error = -1;
    EXPECT_EQ(RunSelectCertificateDialog(&init, &chosen, &error), IDOK);
    EXPECT_EQ(error, VELM_OK);
    EXPECT_EQ(chosen, &rows.m_certs[0]); // bob: after the key-device row and Alice
    EXPECT_EQ(rows.m_duplicates, 1);
    EXPECT_TRUE(rows.m_released);
    // Three rows of 80 pixels and the frame: the dialog shrank to them.
    EXPECT_EQ(listHeight, 3 * 80 + 2 * 3);
    (void)shown;
}

TEST_F(UiTest, SelectionDialogCancelledGivesTheUserCancelledCode)
{
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered);
        FakeRows rows;
        SelectCertificateDlgInit init{nullptr, &rows, nullptr, nullptr, nullptr, nullptr, nullptr};
        if (answered)
            QueueAutomationAnswer(IDD_SELECT_CERTIFICATE, {ChooseRow(1), PressButton(IDCANCEL)});
        LPCVOID chosen = &rows;
        ErrorCode error = 0;
        EXPECT_EQ(RunSelectCertificateDialog(&init, &chosen, &error), IDCANCEL);
        EXPECT_EQ(chosen, nullptr);
        EXPECT_EQ(static_cast<DWORD>(error), SELECT_CERTIFICATE_CANCELLED);
        EXPECT_EQ(ConvertLastError(static_cast<DWORD>(error)), VELM_E_USER_CANCELED);
        EXPECT_EQ(rows.m_duplicates, 0);
    }
    // No record at all: the dialog closes as cancelled.
    LPCVOID chosen = nullptr;
    ErrorCode error = 0;
    EXPECT_EQ(RunSelectCertificateDialog(nullptr, &chosen, &error), IDCANCEL);
    EXPECT_EQ(static_cast<DWORD>(error), SELECT_CERTIFICATE_CANCELLED);
}

TEST_F(UiTest, SelectionDialogCaptionButtonsAndHeadingComeFromTheRecord)
{
    FakeRows rows;
    SelectCertificateDlgInit init{
        nullptr, &rows,     nullptr, u"Sign the form", u"Choose your signing certificate",
        u"Sign", u"Not now"};
    std::u16string caption, ok, cancel;
    QueueAutomationAnswer(IDD_SELECT_CERTIFICATE, {InspectDialog([&](HWND hDlg) {
                                                       WCHAR buf[64];
                                                       GetWindowTextW(hDlg, buf, 64);
                                                       caption = buf;
                                                       GetDlgItemTextW(hDlg, IDOK, buf, 64);
                                                       ok = buf;
                                                       GetDlgItemTextW(hDlg, IDCANCEL, buf, 64);
                                                       cancel = buf;
                                                   }),
                                                   PressKey(VK_RETURN)});
    LPCVOID chosen = nullptr;
    ErrorCode error = -1;
    EXPECT_EQ(RunSelectCertificateDialog(&init, &chosen, &error), IDOK);
    EXPECT_EQ(chosen, &rows.m_certs[2]); // Enter takes the highlighted first row
    EXPECT_EQ(caption, u"Sign the form");
    EXPECT_EQ(ok, u"Sign");
    EXPECT_EQ(cancel, u"Not now");
}

TEST_F(UiTest, HoveringARowHighlightsItAndSetsTheTooltip)
{
    FakeRows rows;
    SelectCertificateDlgInit init{nullptr, &rows, nullptr, nullptr, nullptr, nullptr, nullptr};
    std::u16string tip;
    COLORREF hovered = 0, plain = 0;
    QueueAutomationAnswer(
        IDD_SELECT_CERTIFICATE,
        {InspectDialog([&](HWND hDlg) {
             HWND list = GetDlgItem(hDlg, IDC_CERTIFICATE_LIST);
             RECT row;
             SendMessageW(list, LB_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&row));
             POINT pt{row.left + 40, row.top + 70};
             ClientToScreen(list, &pt);
             SetCursorPos(pt.x, pt.y);
         }),
         InspectDialog([&](HWND hDlg) {
             HWND list = GetDlgItem(hDlg, IDC_CERTIFICATE_LIST);
             UpdateWindow(list);
             HDC dc = GetDC(list);
             hovered = GetPixel(dc, 300, 80 + 70); // near the bottom of row 1
             plain = GetPixel(dc, 300, 160 + 70);  // row 2
             ReleaseDC(list, dc);
             HWND tipWnd = FindWindowExW(nullptr, nullptr, TOOLTIPS_CLASSW, nullptr);
             WCHAR buf[256] = {};
             TOOLINFOW ti{sizeof ti, 0, hDlg,   reinterpret_cast<UINT_PTR>(list), {}, nullptr,
                          buf,       0, nullptr};
             SendMessageW(tipWnd, TTM_GETTEXTW, 256, reinterpret_cast<LPARAM>(&ti));
             tip = buf;
             RenderWindowToPng(hDlg,
                               (DialogOutputDir() + "/select-certificate-hover-en.png").c_str());
         }),
         PressButton(IDCANCEL)});
    RunSelectCertificateDialog(&init, nullptr, nullptr);
    EXPECT_EQ(tip, u"Alice Zhang");
    EXPECT_NE(hovered, RGB(255, 255, 255));
    EXPECT_EQ(plain, RGB(255, 255, 255));
    SetCursorPos(0, 0);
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
        if (!row.answer.empty()) QueueAutomationAnswer(IDD_INPUT_PIN, row.answer);
        InputPinDlg dlg;
        EXPECT_EQ(dlg.CreatInputPinDlg(nullptr), row.confirmed);
        EXPECT_STREQ(dlg.GetPin(), row.pin);
        // Zero bytes after the text, to the end of the buffer.
        size_t n = std::strlen(row.pin);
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
    QueueAutomationAnswer(
        IDD_INPUT_PIN, {InspectDialog([&](HWND h) { GetWindowRect(h, &dlg); }), PressButton(IDOK)});
    InputPinDlg pin;
    EXPECT_TRUE(pin.CreatInputPinDlg(parent));
    GetClientRect(parent, &client);
    POINT origin{0, 0};
    ClientToScreen(parent, &origin);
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
    SetVirtualMonitor(0, 0, 144);
    EXPECT_EQ(GetWindowDPI(h), 144);
    EXPECT_EQ(GetSystemMetricsWithDpi(SM_CXICON, 192), 64);
    SetDpiFunctionsAvailable(false);
    EXPECT_EQ(GetWindowDPI(h), 144);                        // the screen's pixels per inch
    EXPECT_EQ(GetSystemMetricsWithDpi(SM_CXICON, 192), 48); // unscaled for the asked DPI
    SetDpiFunctionsAvailable(true);
    EXPECT_EQ(GetMonitorHeight(h), 1080);
    EXPECT_EQ(GetMonitorHeight(nullptr), 1080);
    DestroyWindow(h);
}

TEST_F(UiTest, SealImagesAreDrawnShrunkAndCentred)
{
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
            return InspectDialog([path = base + name + "-" + lang.tag + ".png"](HWND h) {
                EXPECT_TRUE(RenderWindowToPng(h, path.c_str())) << path;
            });
        };
        FakeRows rows;
        SelectCertificateDlgInit init{nullptr, &rows, nullptr, nullptr, nullptr, nullptr, nullptr};
        QueueAutomationAnswer(IDD_SELECT_CERTIFICATE,
                              {render("select-certificate"), PressButton(IDCANCEL)});
        RunSelectCertificateDialog(&init, nullptr, nullptr);

        QueueAutomationAnswer(IDD_INPUT_PIN, {TypeText(IDC_PIN_EDIT, u"123456"),
                                              render("input-pin"), PressButton(IDOK)});
        InputPinDlg pin;
        EXPECT_TRUE(pin.CreatInputPinDlg(nullptr));

        for (const char* name : {"select-certificate", "input-pin"})
            EXPECT_TRUE(std::filesystem::exists(base + name + "-" + lang.tag + ".png")) << name;
    }
}

} // namespace
