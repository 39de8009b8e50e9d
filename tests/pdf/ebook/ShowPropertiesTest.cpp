// The document-properties command over a PDF engine: the size of a file deleted after loading,
// the reference of a window's controller, and one window per frame.
#include "pdf/ebook/ShowProperties.h"

#include "pdf/base/PropertiesWindow.h"
#include "pdf/base/StrUtil.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/PdfEngine.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/TempDir.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// Writes a one-page PDF to a temporary folder, opens it as an engine and wraps that in a
// DisplayModel, from which GetControllerDocRef fills the DocRef the properties code works on. One
// test reads the rows that GetProps puts in a layout; the other opens real windows and follows
// them through the global gPropertiesWindows, counting from its size at the start.
std::u16string Wide(const std::string& s)
{
    // Each char becomes one char16_t with no decoding, so this suits ASCII only: a two-byte UTF-8
    // letter would come out as two units.
    return std::u16string(s.begin(), s.end());
}

BaseEngine* OpenSmallPdf(const std::string& path)
{
    PdfWriter w = PdfWriter::Pages(1);
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    if (!w.Write(path)) return nullptr;
    return PdfEngine::CreateFromFile(Wide(path).c_str(), nullptr);
}

// Labels are compared as strings, since == on two char16_t pointers would compare addresses. The
// first match wins, and a missing label gives "(none)", which the Title check relies on.
std::u16string Row(PropertiesLayout& layout, const char16_t* label)
{
    for (PropertyEl* el : layout)
        if (std::u16string(el->leftTxt) == label) return el->rightTxt;
    return u"(none)";
}

TEST(ShowProperties, SizeOfADeletedFileComesFromTheEngine)
{
    TempDir dir;
    const std::string path = dir.Path() + "/gone.pdf";
    BaseEngine* engine = OpenSmallPdf(path);
    ASSERT_NE(nullptr, engine);
    // Must be read before the remove below, as file_size throws once the path is gone.
    const long size = static_cast<long>(std::filesystem::file_size(path));
    DisplayModel dm(engine, kEngineTypePdf, nullptr);
    DocRef doc;
    GetControllerDocRef(ControllerHolder{&dm, nullptr}, &doc);
    EXPECT_EQ(DocRef::Kind_FixedPage + kEngineTypePdf, doc.kind);
    EXPECT_EQ(engine, doc.doc);
    EXPECT_EQ(nullptr, doc.path);
    ASSERT_EQ(0, std::remove(path.c_str()));

    PropertiesLayout layout;
    GetProps(doc, &layout, &dm);
    std::u16string sizeRow = Row(layout, u"File Size:");
    EXPECT_NE(std::u16string::npos, sizeRow.find(Wide("(" + std::to_string(size) + " Bytes)")))
        << std::string(sizeRow.begin(), sizeRow.end());
    EXPECT_EQ(u"1", Row(layout, u"Number of Pages:"));
    EXPECT_EQ(u"(none)", Row(layout, u"Title:"));

    // No controller: an empty reference; an e-book's: a copy of its own.
    DocRef none;
    GetControllerDocRef(ControllerHolder{}, &none);
    EXPECT_EQ(0u, none.kind);
    DocRef book;
    book.kind = DocRef::Kind_Epub;
    book.path = str::Dup(u"/books/a.epub");
    DocRef copy;
    GetControllerDocRef(ControllerHolder{nullptr, &book}, &copy);
    EXPECT_EQ(DocRef::Kind_Epub, copy.kind);
    EXPECT_EQ(std::u16string(u"/books/a.epub"), copy.GetFilePath());
}

TEST(ShowProperties, ASecondCommandOnlyActivatesTheOpenWindow)
{
    TempDir dir;
    BaseEngine* engine = OpenSmallPdf(dir.Path() + "/a.pdf");
    ASSERT_NE(nullptr, engine);
    DisplayModel dm(engine, kEngineTypePdf, nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"ShowPropertiesTestFrame";
    RegisterClassExW(&wc);
    HWND frame = CreateWindowExW(0, u"ShowPropertiesTestFrame", u"Frame", WS_POPUP | WS_VISIBLE, 0,
                                 0, 800, 600, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, frame);
    const size_t before = gPropertiesWindows.Size();
    // The first pass raises the count to before + 1 and the second must leave it there. The ASSERT
    // in the loop also guards the At(before) that follows.
    for (int i = 0; i < 2; i++) {
        DocRef doc;
        GetControllerDocRef(ControllerHolder{&dm, nullptr}, &doc);
        doc.path = str::Dup(u"/tmp/owned-path.pdf"); // freed by the command
        ShowProperties(frame, &doc, &dm);
        EXPECT_EQ(nullptr, doc.path);
        ASSERT_EQ(before + 1, gPropertiesWindows.Size());
    }
    // The new entry is expected at the end of the list: with 0 windows before, it is at index 0.
    PropertiesLayout* layout = gPropertiesWindows.At(before);
    EXPECT_EQ(frame, layout->hwndParent);
    EXPECT_EQ(layout->hwnd, GetActiveWindow());
    // A document of no kind gets no window.
    DocRef empty;
    // A second frame is needed here: on the first one, the window already open would by itself
    // keep the count unchanged.
    HWND other = CreateWindowExW(0, u"ShowPropertiesTestFrame", u"Other", WS_POPUP, 0, 0, 10, 10,
                                 nullptr, nullptr, nullptr, nullptr);
    ShowProperties(other, &empty, nullptr);
    EXPECT_EQ(before + 1, gPropertiesWindows.Size());
    // The layout leaves the list with its window, so it is not used after this call.
    DestroyWindow(layout->hwnd);
    EXPECT_EQ(before, gPropertiesWindows.Size());
    DestroyWindow(other);
    DestroyWindow(frame);
}

} // namespace
