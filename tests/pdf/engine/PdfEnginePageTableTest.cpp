// The page table read by one thread while another loads pages into it: readers see a page
// either not yet there or with its elements whole.
#include "tests/pdf/engine/EngineFixtures.h"
#include "tests/pdf/engine/TextFixtures.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace {

// One thread loads pages into the engine while the main thread keeps asking for the same pages'
// elements, until an atomic flag says loading is over. Each page carries two links, a web address
// in its text and an annotation, so a list with just one was caught half built. After the join the
// pages are read once more, and now both links are required.
constexpr int kPages = 24;

TEST(PdfEnginePageTable, ReadersSeeWholePagesWhileAnotherThreadLoadsThem)
{
    TempDir dir;
    std::string path = dir.Path() + "/table.pdf";
    std::vector<TextPage> pages;
    for (int i = 0; i < kPages; ++i)
        pages.push_back({TextLines({"page http://p" + std::to_string(i) + ".example/"}),
                         "/Annots [" + std::to_string(100 + i) + " 0 R]"});
    PdfWriter w = TextPages(pages);
    for (int i = 0; i < kPages; ++i)
        w.Set(100 + i, "<< /Type /Annot /Subtype /Link /Rect [300 300 400 340] /A << /S /URI "
                       "/URI (http://annot.example/) >> >>");
    ASSERT_TRUE(w.Write(path));
    auto engine = Open(path);
    ASSERT_TRUE(engine);

    std::atomic<bool> done{false};
    std::thread loader([&] {
        for (int p = 1; p <= kPages; ++p)
            engine->GetPdfPage(p, false, true);
        done = true;
    });
    // Recorded but not checked, as the loader may finish before the first read and leave it at 0.
    int whole = 0;
    while (!done) {
        for (int p = 1; p <= kPages; ++p) {
            engine->GetPdfPage(p, true, false);
            std::unique_ptr<Vec<PageElement*>> elements(engine->GetElements(p));
            size_t count = elements ? elements->Size() : 0;
            for (size_t i = 0; i < count; ++i)
                delete elements->At(i);
            // Nothing or both links: never a list caught half built.
            EXPECT_TRUE(count == 0 || count == 2) << "page " << p << ": " << count;
            // The annotation's middle is 320 up, so 792 - 320 = 472 down. With an empty list the
            // hit may go either way, since the page can arrive between the two calls.
            std::unique_ptr<PageElement> hit(engine->GetElementAtPos(p, PointD{350, 472}));
            if (count == 2) {
                EXPECT_TRUE(hit) << "page " << p;
                whole++;
            }
        }
    }
    loader.join();
    for (int p = 1; p <= kPages; ++p) {
        std::unique_ptr<Vec<PageElement*>> elements(engine->GetElements(p));
        ASSERT_TRUE(elements);
        EXPECT_EQ(2u, elements->Size());
        for (size_t i = 0; i < elements->Size(); ++i)
            delete elements->At(i);
    }
    RecordProperty("whole pages seen while loading", whole);
}

} // namespace
