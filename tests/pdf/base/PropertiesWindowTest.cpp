/*
 * Puts the rows of a document's properties into a PropertiesLayout, opens them in a real window
 * over a plain popup frame and checks the text, the geometry, the painted pixels and the child
 * labels. The fixture's Gather builds the rows from a FakeEngine, and each test then hands the
 * layout to CreatePropertiesWindow, after which the window's life decides the layout's. Open
 * windows are found through the global list gPropertiesWindows, so a test has to close what it
 * opens before the next one starts. Number and date texts depend on the German locale set by the
 * fixture's members.
 */
#include "pdf/base/PropertiesWindow.h"

#include "pdf/base/DocProperties.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "platform/ui/Automation.h"
#include "tests/pdf/base/FakeEngine.h"
#include "tests/pdf/base/HeapText.h"
#include "tests/pdf/base/TestPaths.h"
#include "tests/support/ScopedSetting.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

class PropertiesWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A language chosen by an earlier test would otherwise still apply, and the first test
        // compares the title with its English text.
        FreeTranslations();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = u"PropertiesTestFrame";
        RegisterClassExW(&wc);
        m_frame = CreateWindowExW(0, u"PropertiesTestFrame", u"Frame", WS_POPUP | WS_VISIBLE, 0, 0,
                                  800, 600, nullptr, nullptr, nullptr, nullptr);
        // The result of RegisterClassExW is not checked, so a missing class shows up here as a
        // null frame.
        ASSERT_NE(nullptr, m_frame);
        m_path = u"/home/reader/" + std::u16string(30, u'x') + u"/" + std::u16string(200, u'd') +
                 u"/quarterly-report.pdf";
    }
    void TearDown() override
    {
        DestroyWindow(m_frame);
        FreeTranslations();
    }
    // The rows the properties command shows for the fake engine.
    PropertiesLayout* Gather(FakeEngine& engine)
    {
        // Ten properties are offered, but AddProperty makes no row for an empty value, so Size()
        // depends on the engine: the null author drops out, and so do the permissions when nothing
        // is denied. Values are passed as heap strings, and the test does not free them after
        // handing them over.
        auto* layout = new PropertiesLayout;
        layout->AddProperty(TranslateString("File:"), str::Dup(m_path.c_str()));
        layout->AddProperty(TranslateString("Title:"), str::Dup(u"Quarterly report"));
        layout->AddProperty(TranslateString("Author:"), nullptr);
        SYSTEMTIME created{};
        ParsePdfDate(u"D:20231105143007", &created);
        layout->AddProperty(TranslateString("Created:"), FormatSystemTime(created));
        layout->AddProperty(TranslateString("PDF Version:"), str::Dup(u"1.7"));
        layout->AddProperty(TranslateString("File Size:"), FormatFileSize(1572864));
        layout->AddProperty(TranslateString("Number of Pages:"), str::Dup(u"3"));
        layout->AddProperty(TranslateString("Page Size:"), FormatPageSize(&engine, 1, 0));
        layout->AddProperty(TranslateString("Denied Permissions:"), FormatPermissions(&engine));
        layout->AddProperty(TranslateString("PDF Optimizations:"), FormatPdfFileStructure(&engine));
        return layout;
    }
    HWND m_frame = nullptr;
    std::u16string m_path;
    // Members are initialised in the order they are declared, so the directory of the compiled
    // locales is set before the locale is named. Both are in place before SetUp runs and stay
    // until after TearDown.
    ScopedSetting m_locpath{"LOCPATH", TestLocales().c_str()};
    ScopedSetting m_all{"LC_ALL", "de_DE.UTF-8"};
};

TEST_F(PropertiesWindowTest, RowsInOrderWithALongPathShortened)
{
    FakeEngine engine;
    engine.structure = u"tagged,linearized";
    PropertiesLayout* layout = Gather(engine);
    // No author, nothing denied: two rows fewer.
    ASSERT_EQ(8u, layout->Size());
    const char* names[] = {"File:",      "Title:",           "Created:",   "PDF Version:",
                           "File Size:", "Number of Pages:", "Page Size:", "PDF Optimizations:"};
    for (size_t i = 0; i < layout->Size(); ++i)
        EXPECT_EQ(TranslateString(names[i]), layout->At(i)->leftTxt);
    // 1572864 is 1.5 * 1024 * 1024, written with the German decimal comma and with dots between
    // the thousands.
    EXPECT_EQ(u"1,5 MB (1.572.864 Bytes)", std::u16string(layout->At(4)->rightTxt));
    EXPECT_EQ(u"21,0 x 29,7 cm (A4)", std::u16string(layout->At(6)->rightTxt));
    EXPECT_EQ(u"05.11.2023 14:30:07", std::u16string(layout->At(2)->rightTxt));

    ASSERT_TRUE(CreatePropertiesWindow(m_frame, layout));
    HWND hwnd = layout->hwnd;
    EXPECT_EQ(layout, FindPropertiesLayout(hwnd));
    EXPECT_EQ(m_frame, layout->hwndParent);
    WCHAR title[64];
    GetWindowTextW(hwnd, title, 64);
    EXPECT_EQ(u"Document Properties", std::u16string(title));

    // Names right-aligned in one column from x = 8, values in the next, rows 2 pixels apart.
    RECT client;
    GetClientRect(hwnd, &client);
    // The first row starts at 8, and each later one must start 2 below the bottom of the row
    // before, so y is carried forward from the measured rectangles, not from an assumed row
    // height.
    int y = 8;
    for (PropertyEl* el : *layout) {
        EXPECT_EQ(8, el->leftPos.left);
        EXPECT_EQ(layout->At(0)->leftPos.right, el->leftPos.right);
        EXPECT_EQ(el->leftPos.right + 8, el->rightPos.left);
        EXPECT_EQ(y, el->rightPos.top);
        EXPECT_EQ(el->leftPos.bottom, el->rightPos.bottom);
        y = el->rightPos.bottom + 2;
    }
    // The path is wider than the screen: the window stops at the work area and the value stops
    // 8 pixels before the edge.
    EXPECT_GT(layout->At(0)->rightPos.right, client.right);

    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bmp = CreateCompatibleBitmap(nullptr, client.right, client.bottom);
    HGDIOBJ old = SelectObject(dc, bmp);
    DrawProperties(hwnd, dc);
    const RECT& path = layout->At(0)->rightPos;
    // Pixels that differ from the grey background are counted on the path's row. The last 8
    // columns must have none, while the 52 columns before them must have some. The loops are
    // bounded by client.right because the value's own rectangle reaches beyond the window.
    int inkNearEdge = 0, inkNearEnd = 0;
    for (int py = path.top; py < path.bottom; ++py) {
        for (int px = client.right - 8; px < client.right; ++px)
            if (GetPixel(dc, px, py) != RGB(0xB0, 0xB0, 0xB0)) ++inkNearEdge;
        for (int px = client.right - 60; px < client.right - 8; ++px)
            if (GetPixel(dc, px, py) != RGB(0xB0, 0xB0, 0xB0)) ++inkNearEnd;
    }
    EXPECT_EQ(0, inkNearEdge);
    EXPECT_GT(inkNearEnd, 0); // the file name at the end is kept
    // A bitmap cannot be deleted while it is selected into a device context, so the old object
    // goes back first.
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteDC(dc);

    // Readers read windows: each name and value stands in a label of its own, in reading order,
    // over the text the window paints.
    std::vector<std::u16string> cells;
    size_t row = 0;
    for (HWND c = GetWindow(hwnd, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT), ++row) {
        WCHAR cls[16] = {}, cell[512] = {};
        GetClassNameW(c, cls, 16);
        EXPECT_EQ(u"Static", std::u16string(cls));
        GetWindowTextW(c, cell, 512);
        cells.emplace_back(cell);
        RECT r{};
        GetWindowRect(c, &r);
        // GetWindowRect gives screen coordinates, while the layout's rectangles are relative to
        // the window, so both corners are converted as two points.
        MapWindowPoints(nullptr, hwnd, reinterpret_cast<POINT*>(&r), 2);
        // Children come in pairs: row / 2 picks the property, and an even row is its name, an odd
        // one its value. Child 11, for instance, is the value of property 5, the number of pages.
        // The bound keeps At() in range if there are too many children; their count is asserted
        // after the loop.
        if (row < 2 * layout->Size()) {
            const PropertyEl* el = layout->At(row / 2);
            const RECT& want = row % 2 == 0 ? el->leftPos : el->rightPos;
            EXPECT_EQ(want.left, r.left);
            EXPECT_EQ(want.top, r.top);
            EXPECT_LE(r.right, client.right - 8);
        }
    }
    ASSERT_EQ(2 * layout->Size(), cells.size());
    EXPECT_EQ(TranslateString("File:"), cells[0]);
    EXPECT_EQ(m_path, cells[1]);
    EXPECT_EQ(TranslateString("Number of Pages:"), cells[10]);
    EXPECT_EQ(u"3", cells[11]);

    UpdateWindow(hwnd);
    std::string png = ArtefactDir() + "/document-properties.png";
    EXPECT_TRUE(RenderWindowToPng(hwnd, png.c_str())) << png;

    std::u16string text = Take(GetPropertiesText(layout));
    EXPECT_EQ(0u, text.find(u"File: /home/reader/xxx"));
    // Created follows Title directly, which shows that the author without a value left no line in
    // the copied text either.
    EXPECT_NE(std::u16string::npos, text.find(u"\r\nTitle: Quarterly report\r\nCreated: "));
    EXPECT_NE(std::u16string::npos,
              text.find(u"\r\nPDF Optimizations: Fast Web View, Tagged PDF\r\n"));

    // Escape closes the window, which takes its layout along.
    SendMessageW(hwnd, WM_CHAR, 0x1B, 0);
    // SendMessageW returns only after the message is handled, so the window is already gone here.
    // The layout pointer may no longer be dereferenced, only the handle looked up.
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(nullptr, FindPropertiesLayout(hwnd));
    EXPECT_TRUE(gPropertiesWindows.IsEmpty());
}

TEST_F(PropertiesWindowTest, TranslatedRowsAndListHandling)
{
    SetTranslationsLanguage("cn");
    FakeEngine engine;
    engine.printing = false;
    PropertiesLayout* first = Gather(engine);
    // With printing denied, the permissions row exists and takes index 7, after the page size,
    // because the missing author still leaves a gap of one.
    EXPECT_EQ(u"禁止的权限:", std::u16string(first->At(7)->leftTxt));
    EXPECT_EQ(u"打印文档", std::u16string(first->At(7)->rightTxt));
    PropertiesLayout* second = new PropertiesLayout;
    second->AddProperty(TranslateString("Title:"), str::Dup(u"Second"));
    ASSERT_TRUE(CreatePropertiesWindow(m_frame, first));
    ASSERT_TRUE(CreatePropertiesWindow(m_frame, second));
    WCHAR title[64];
    GetWindowTextW(first->hwnd, title, 64);
    EXPECT_EQ(u"文档属性", std::u16string(title));
    ASSERT_EQ(2u, gPropertiesWindows.Size());
    EXPECT_EQ(first, gPropertiesWindows[0]);
    std::string png = ArtefactDir() + "/document-properties-cn.png";
    UpdateWindow(first->hwnd);
    EXPECT_TRUE(RenderWindowToPng(first->hwnd, png.c_str())) << png;

    Vec<PropertiesLayout*> other;
    // Removing a layout from a list that does not hold it reports false and leaves the global list
    // as it was, as the next checks rely on.
    EXPECT_FALSE(RemovePropertiesLayout(other, first));
    // Destroying the window directly, without the Escape key, must also take its layout out of the
    // list, and the other window's entry moves to the front.
    DestroyWindow(first->hwnd);
    ASSERT_EQ(1u, gPropertiesWindows.Size());
    EXPECT_EQ(second, gPropertiesWindows[0]);
    DestroyWindow(second->hwnd);
    EXPECT_TRUE(gPropertiesWindows.IsEmpty());
}

} // namespace
