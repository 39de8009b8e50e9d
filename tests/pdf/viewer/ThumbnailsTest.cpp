// Start-page thumbnails: the cache file's name is the MD5 of the document's path (as md5sum
// computes it), a saved thumbnail decodes within 212 x 150, a document newer by a second drops
// it, an empty file is no thumbnail, the cleaner keeps the files of the first 20 entries only,
// and the rendering task hands its bitmap to the history entry.
#include "pdf/viewer/Thumbnails.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/AppTools.h"
#include "pdf/base/FileHistory.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/signing/WindowInfo.h"
#include "platform/core/StringConv.h"
#include "platform/ui/GdiPlus.h"
#include "tests/pdf/engine/FakeEngine.h"
#include "tests/pdf/viewer/Dib.h"
#include "tests/pdf/viewer/OwnSettings.h"
#include "tests/support/TempDir.h"
#include "tests/support/WideText.h"

#include <cairo.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utime.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the command through the shell and gathers what it prints. A command that can't be started
// and one that prints nothing both give an empty string, and the exit status is not reported, so
// callers have to check the text itself.
std::string ThumbShell(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    pclose(p);
    return out;
}

// A solid 32-bit bitmap of the size.
RenderedBitmap* SolidBitmap(int w, int h, COLORREF c)
{
    Dib dib(w, h);
    dib.Fill({0, 0, w, h}, c);
    return new RenderedBitmap(dib.Detach(), SizeI{w, h});
}

// Sets access and modification time alike, in whole seconds. With the times set by hand a test can
// age a file without waiting for the clock.
void SetMTime(const std::string& path, time_t t)
{
    utimbuf times{t, t};
    utime(path.c_str(), &times);
}

// Gives each test fresh preferences with no history and no cache directory. Tests that write into
// the cache themselves must create the directory first.
class ThumbnailsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Gdiplus::GdiplusStartupInput in;
        ASSERT_EQ(Gdiplus::GdiplusStartup(&m_gdiplus, &in, nullptr), Gdiplus::Ok);
        DeleteGlobalPrefs();
        CreateGlobalPrefs();
        // Set anew for each test, because one test takes Perm_SavePreferences away and TearDown
        // does not give it back.
        gPolicyRestrictions = Perm_All;
        // The cache directory is found by asking for the thumbnail path of an arbitrary document,
        // which need not exist, and taking its parent.
        std::unique_ptr<WCHAR, decltype(&free)> probe(GetThumbnailPath(u"/x"), &free);
        ASSERT_TRUE(probe);
        m_cache = fs::path(U8(probe.get())).parent_path().string();
        fs::remove_all(m_cache);
        uitask::Initialize();
    }
    void TearDown() override
    {
        // The walk reads the history through gGlobalPrefs, so it has to come before
        // DeleteGlobalPrefs.
        for (void* ds : *gGlobalPrefs->FileStates)
            DeleteThumbnail(static_cast<DisplayState*>(ds));
        DeleteGlobalPrefs();
        // With an error code, remove_all reports a failure there instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(m_cache, ec);
        Gdiplus::GdiplusShutdown(m_gdiplus);
    }
    // The entry belongs to the history; the returned pointer is only borrowed and is good until
    // TearDown. The open count decides the entry's place in display order.
    DisplayState* AddEntry(const std::string& path, int openCount = 1)
    {
        DisplayState* ds = NewDisplayState(W(path).c_str());
        ds->OpenCount = openCount;
        FileHistory::Append(ds);
        return ds;
    }
    std::string Document(const std::string& name)
    {
        const std::string p = m_dir.Path() + "/" + name;
        // The temporary stream closes at the end of the statement, so the file and its
        // modification time are settled before the path is returned.
        std::ofstream(p) << "%PDF-1.4\n";
        return p;
    }
    std::string ThumbFile(const std::string& doc)
    {
        std::unique_ptr<WCHAR, decltype(&free)> p(GetThumbnailPath(W(doc).c_str()), &free);
        return U8(p.get());
    }
    TempDir m_dir;
    OwnSettings m_ownSettings;
    std::string m_cache;
    ULONG_PTR m_gdiplus = 0;
};

TEST_F(ThumbnailsTest, NameIsTheMd5OfThePath)
{
    for (const std::string path : {"/tmp/a.pdf", "/home/user/Dokumente/Straße 1.pdf", "rel.pdf"}) {
        SCOPED_TRACE(path);
        // printf %s adds no newline, which would change the digest, and the quotes keep the space
        // in the second path. md5sum prints 32 hex digits and then the input's name, hence the
        // cut; if the command fails, the size check below stops the test.
        const std::string md5 = ThumbShell("printf %s '" + path + "' | md5sum").substr(0, 32);
        ASSERT_EQ(32u, md5.size());
        EXPECT_EQ(m_cache + "/" + md5 + ".png", ThumbFile(path));
    }
    EXPECT_EQ(nullptr, GetThumbnailPath(nullptr));
}

TEST_F(ThumbnailsTest, SavedThumbnailDecodesAndAgesWithItsDocument)
{
    const std::string doc = Document("doc.pdf");
    // The entry must be in the history before SetFileThumbnail is called, since a bitmap for a
    // path without an entry is thrown away.
    DisplayState* ds = AddEntry(doc);
    // The render of a page 212 wide, cut to 150 high.
    SetFileThumbnail(W(doc).c_str(), SolidBitmap(212, 150, RGB(10, 200, 30)));
    ASSERT_NE(nullptr, ds->thumbnail);
    const std::string file = ThumbFile(doc);
    ASSERT_TRUE(fs::exists(file));
    // A PNG as libpng reads it, 212 x 150.
    cairo_surface_t* png = cairo_image_surface_create_from_png(file.c_str());
    EXPECT_EQ(CAIRO_STATUS_SUCCESS, cairo_surface_status(png));
    EXPECT_EQ(212, cairo_image_surface_get_width(png));
    EXPECT_EQ(150, cairo_image_surface_get_height(png));
    cairo_surface_destroy(png);

    std::unique_ptr<RenderedBitmap> loaded(LoadRenderedBitmap(W(file).c_str()));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(212, loaded->Size().dx);
    EXPECT_EQ(150, loaded->Size().dy);
    // Three different channel values, so that a swap of red and blue on the way through the file
    // would show.
    EXPECT_EQ(RGB(10, 200, 30), PixelOf(loaded->GetBitmap(), 100, 70));

    // Loaded from the file again; still current.
    DeleteThumbnail(ds);
    EXPECT_TRUE(HasThumbnail(ds));
    // The document saved a second after its thumbnail: no thumbnail until a new one.
    const time_t now = time(nullptr);
    SetMTime(file, now - 10);
    SetMTime(doc, now - 9);
    // Drops only the bitmap in memory, so that HasThumbnail has to go back to the file and compare
    // the times.
    DeleteThumbnail(ds);
    EXPECT_FALSE(HasThumbnail(ds));
    EXPECT_EQ(nullptr, ds->thumbnail);
    // Within the same second it stays.
    SetMTime(doc, now - 10);
    // No new render was made in between: the outdated file had stayed on disk and counts again
    // once the times are equal.
    EXPECT_TRUE(HasThumbnail(ds));

    // Unlike DeleteThumbnail, this takes the file away as well as the bitmap in memory.
    RemoveThumbnail(ds);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(nullptr, ds->thumbnail);
}

TEST_F(ThumbnailsTest, EmptyOrBrokenFilesAndBitmapsAreNoThumbnail)
{
    const std::string doc = Document("doc.pdf");
    DisplayState* ds = AddEntry(doc);
    fs::create_directories(m_cache);
    // Opening and closing the stream leaves a file of zero bytes.
    std::ofstream(ThumbFile(doc)).close();
    EXPECT_FALSE(LoadThumbnailForEntry(ds));
    EXPECT_FALSE(HasThumbnail(ds));
    std::ofstream(ThumbFile(doc)) << "not a png";
    EXPECT_FALSE(HasThumbnail(ds));

    // A bitmap without an entry, or an empty one, is deleted and nothing is written.
    fs::remove(ThumbFile(doc));
    SetFileThumbnail(u"/nowhere/else.pdf", SolidBitmap(10, 10, RGB(0, 0, 0)));
    SetFileThumbnail(W(doc).c_str(), new RenderedBitmap(nullptr, SizeI{0, 0}));
    SetFileThumbnail(W(doc).c_str(), nullptr);
    EXPECT_EQ(nullptr, ds->thumbnail);
    EXPECT_FALSE(fs::exists(ThumbFile(doc)));
}

TEST_F(ThumbnailsTest, CleanerKeepsTheFirstTwentyEntriesAndDeletesStrangers)
{
    fs::create_directories(m_cache);
    std::vector<std::string> docs;
    // 22 entries, opened 22 down to 1 times: the first 20 in display order keep theirs.
    for (int i = 0; i < 22; ++i) {
        docs.push_back("/docs/d" + std::to_string(i) + ".pdf");
        // Entry 0 gets 22 opens, entry 19 gets 3, and entries 20 and 21 get 2 and 1, which puts
        // those two past the limit.
        AddEntry(docs.back(), 22 - i);
        std::ofstream(ThumbFile(docs.back())) << "x";
    }
    // Two files that belong to no entry: the cleaner deletes the .png and leaves the .txt alone.
    std::ofstream(m_cache + "/stranger.png") << "x";
    std::ofstream(m_cache + "/notes.txt") << "x";
    CleanThumbnailCache();
    for (int i = 0; i < 22; ++i)
        EXPECT_EQ(i < 20, fs::exists(ThumbFile(docs[i]))) << i;
    EXPECT_FALSE(fs::exists(m_cache + "/stranger.png"));
    EXPECT_TRUE(fs::exists(m_cache + "/notes.txt"));
}

TEST_F(ThumbnailsTest, NeedsThumbnailOnlyForFrequentEntriesWithout)
{
    std::vector<DisplayState*> entries;
    // Open counts run from 30 down to 10, so entries[19] is the twentieth in display order and
    // entries[20] the first one beyond the limit. None of them has a thumbnail file.
    for (int i = 0; i < 21; ++i)
        entries.push_back(AddEntry("/docs/n" + std::to_string(i) + ".pdf", 30 - i));
    EXPECT_TRUE(NeedsThumbnail(entries[0]));
    EXPECT_TRUE(NeedsThumbnail(entries[19]));
    EXPECT_FALSE(NeedsThumbnail(entries[20]));
    // Without the permission to save preferences not even the most opened entry needs a thumbnail.
    gPolicyRestrictions = Perm_All & ~Perm_SavePreferences;
    EXPECT_FALSE(NeedsThumbnail(entries[0]));
}

// A page drawn as one colour, so that the render thread has something to hand over.
struct ColourEngine : FakeEngine {
    // One page 424 wide, twice the thumbnail's 212, which makes the expected zoom exactly 0.5.
    ColourEngine() : FakeEngine(std::vector<RectD>(1, RectD{0, 0, 424, 600})) {}
    RenderedBitmap* RenderBitmap(int, float zoom, int, const RectD* pageRect, RenderUsage,
                                 AbortCookie**) override
    {
        asked = pageRect != nullptr ? *pageRect : RectD{};
        askedZoom = zoom;
        // Adding 0.5 before the cast rounds to the nearest pixel: 424 x 300 points at zoom 0.5
        // give 212 x 150. Without a page rectangle the size is 0 x 0.
        return SolidBitmap(static_cast<int>(asked.dx * zoom + 0.5),
                           static_cast<int>(asked.dy * zoom + 0.5), RGB(200, 0, 0));
    }
    RectD asked;
    float askedZoom = 0;
};

TEST_F(ThumbnailsTest, WindowThumbnailIsRenderedOnTheRenderThread)
{
    // The render thread must be there before a thumbnail is asked for, and it is stopped last,
    // after the window and its model are gone.
    ASSERT_TRUE(InitializeRenderCache(RGB(0, 0, 0), RGB(255, 255, 255)));
    const std::string doc = Document("page.pdf");
    DisplayState* ds = AddEntry(doc);
    HWND frame = CreateWindowExW(0, u"Static", u"", WS_OVERLAPPEDWINDOW, 0, 0, 300, 300, nullptr,
                                 nullptr, nullptr, nullptr);
    auto win = std::make_unique<WindowInfo>(frame);
    win->loadedFilePath = str::Dup(W(doc).c_str());
    auto* engine = new ColourEngine();
    win->dm = new DisplayModel(engine, kEngineTypePdf, win.get());
    win->dm->SetInitialViewSettings(DM_CONTINUOUS, 1, SizeI{300, 300}, 72);
    RenderThumbnailForWindow(win.get(), ds);
    // The finished bitmap reaches the entry through a task on this thread's queue, so the loop
    // must drain it as well as wait. It gives up after 400 rounds of 5 ms, about 2 s.
    for (int i = 0; i < 400 && ds->thumbnail == nullptr; ++i) {
        uitask::DrainQueue();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(nullptr, ds->thumbnail);
    // 212 wide at zoom 212/424 = 0.5; the top 300 points of the page (150 pixels).
    EXPECT_FLOAT_EQ(0.5f, engine->askedZoom);
    EXPECT_DOUBLE_EQ(300.0, engine->asked.dy);
    // The same hand-over must also have written the cache file, so that is read back too.
    std::unique_ptr<RenderedBitmap> saved(LoadRenderedBitmap(W(ThumbFile(doc)).c_str()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(212, saved->Size().dx);
    EXPECT_EQ(150, saved->Size().dy);
    EXPECT_EQ(RGB(200, 0, 0), PixelOf(saved->GetBitmap(), 5, 5));
    // The engine's recorded values are read above, before the model goes. The pointer is then
    // cleared so that WindowInfo's destructor does not find a dangling one.
    delete win->dm;
    win->dm = nullptr;
    win.reset();
    DestroyWindow(frame);
    UninitializeRenderCache();
}

} // namespace
