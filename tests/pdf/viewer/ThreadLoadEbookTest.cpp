// The e-book loading thread over the books the e-book tests write (ebook_fixtures.py): what it
// hands to the window on the window thread, and that a book nobody takes is freed.
#include "pdf/viewer/ThreadLoadEbook.h"

#include "pdf/base/StrUtil.h"
#include "platform/core/StringConv.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

struct Opened {
    int calls = 0;
    UINT kind = 0;
    UINT error = 0;
    bool hasDoc = false;
    std::u16string path;
    LoadingWindowRef win;
    std::thread::id thread;
};
Opened g_opened;

std::u16string Fixture(const std::string& name)
{
    const char* bin = std::getenv("ZELVANE_BINARY_DIR");
    std::filesystem::path p =
        std::filesystem::path(bin != nullptr ? bin : ".") / "tests/pdf/ebook/fixtures" / name;
    WCHAR* wide = str::ToWide(p.c_str(), CP_UTF8);
    std::u16string s = wide;
    std::free(wide);
    return s;
}

// The e-book window's part, recorded; the book it is handed is its own to free.
void RecordOpen(const DocRef& doc, const LoadingWindowRef& win)
{
    ++g_opened.calls;
    g_opened.kind = doc.kind;
    g_opened.error = doc.error;
    g_opened.hasDoc = doc.doc != nullptr;
    g_opened.path = doc.GetFilePath() != nullptr ? doc.GetFilePath() : u"";
    g_opened.win = win;
    g_opened.thread = std::this_thread::get_id();
    DocRef owned;
    owned.CopyFrom(doc);
    owned.Free();
}

class ThreadLoadEbookTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        uitask::Initialize();
        g_opened = Opened{};
        gOpenLoadedEbook = RecordOpen;
    }
    void TearDown() override { gOpenLoadedEbook = OpenEbookInWindow; }
    // Runs the window thread's side until the task has run (at most 10 s).
    static bool WaitForOpen()
    {
        for (int i = 0; i < 1000 && g_opened.calls == 0; ++i) {
            uitask::DrainQueue();
            if (g_opened.calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return g_opened.calls == 1;
    }
};

TEST_F(ThreadLoadEbookTest, MadeWithCopiesAndTheNextThreadNumber)
{
    std::u16string path = Fixture("book.epub");
    int window = 0;
    ThreadLoadEbook first(path.c_str(), LoadingWindowRef{LoadingWindowRef::Kind_Ebook, &window});
    ThreadLoadEbook second(path.c_str(), LoadingWindowRef{});
    EXPECT_EQ(second.threadNo, first.threadNo + 1);
    EXPECT_NE(first.fileName, path.c_str());
    EXPECT_EQ(path, std::u16string(first.fileName));
    EXPECT_EQ(LoadingWindowRef::Kind_Ebook, first.win.kind);
    EXPECT_EQ(&window, first.win.win);
    EXPECT_EQ(nullptr, first.hThread);
    EXPECT_FALSE(first.WasCancelRequested());
    EXPECT_EQ(DocRef::Kind_None, first.doc.kind);
    EXPECT_EQ(nullptr, first.doc.doc);
    EXPECT_STREQ("UITask", first.name);
}

// Each book is loaded on the thread and handed over on the window thread: a MOBI book as such,
// a Palm database of another kind and a missing file as a failed load that names the file.
TEST_F(ThreadLoadEbookTest, TheWindowGetsTheBookOrTheFailure)
{
    const struct {
        const char* file;
        UINT kind;
        UINT error;
        bool hasDoc;
        bool pathIsOwn; // a failed load keeps the path it tried
    } cases[] = {
        {"book.epub", DocRef::Kind_Epub, 0, true, false},
        {"book.mobi", DocRef::Kind_Mobi, 0, true, false},
        {"palm.prc", DocRef::Kind_None, 1, false, true},
        {"missing.epub", DocRef::Kind_None, 1, false, true},
    };
    int window = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        g_opened = Opened{};
        const std::u16string path = Fixture(c.file);
        auto* t = new ThreadLoadEbook(path.c_str(),
                                      LoadingWindowRef{LoadingWindowRef::Kind_Viewer, &window});
        t->Start();
        ASSERT_TRUE(WaitForOpen());
        EXPECT_EQ(std::this_thread::get_id(), g_opened.thread);
        EXPECT_EQ(c.kind, g_opened.kind);
        EXPECT_EQ(c.error, g_opened.error);
        EXPECT_EQ(c.hasDoc, g_opened.hasDoc);
        EXPECT_EQ(path, g_opened.path);
        EXPECT_EQ(LoadingWindowRef::Kind_Viewer, g_opened.win.kind);
        EXPECT_EQ(&window, g_opened.win.win);
    }
}

// Without a window thread to take it the task is dropped, and the book it loaded goes with it
// (the leak checker sees one left behind).
TEST_F(ThreadLoadEbookTest, ABookNobodyTakesIsFreed)
{
    uitask::Destroy();
    const std::u16string path = Fixture("book.mobi");
    auto* t = new ThreadLoadEbook(path.c_str(), LoadingWindowRef{});
    t->Run();
    EXPECT_EQ(0, g_opened.calls);
    uitask::Initialize();
}

} // namespace
