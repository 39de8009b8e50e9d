// Every page of every document the engine's tests make, set against tools built apart from the
// engine: its MuPDF rendering against mutool draw of the same page, and its page text against
// pdftotext's words.
#include "pdf/engine/GdiPlusDevice.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/RenderedBitmap.h"
#include "tests/pdf/engine/EngineCorpus.h"
#include "tests/pdf/engine/EngineFixtures.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

// A binary PNM file (P6, 8 bits) as mutool draw writes it; false when it is anything else.
bool LoadPnm(const std::string& path, RgbPixels* out)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    in >> magic >> out->width >> out->height >> maxValue;
    if (!in || magic != "P6" || maxValue != 255 || out->width <= 0 || out->height <= 0)
        return false;
    in.get(); // the single white-space character before the samples
    out->rgb.resize(static_cast<size_t>(out->width) * static_cast<size_t>(out->height) * 3);
    in.read(reinterpret_cast<char*>(out->rgb.data()),
            static_cast<std::streamsize>(out->rgb.size()));
    return static_cast<size_t>(in.gcount()) == out->rgb.size();
}

struct Difference {
    int pixels = 0; // pixels with any channel off
    int worst = 0;  // the largest channel difference
};

Difference Differ(const RgbPixels& a, const RgbPixels& b)
{
    Difference d;
    if (a.rgb == b.rgb) return d;
    for (size_t i = 0; i < a.rgb.size(); i += 3) {
        int worst = 0;
        for (size_t k = 0; k < 3; ++k)
            worst = std::max(worst, std::abs(a.rgb[i + k] - b.rgb[i + k]));
        d.pixels += worst > 0 ? 1 : 0;
        d.worst = std::max(d.worst, worst);
    }
    return d;
}

std::string PageText(PdfEngineImpl& engine, int pageNo)
{
    WCHAR* text = engine.ExtractPageText(pageNo, u"\n");
    if (text == nullptr) return "";
    const std::u16string taken = text;
    std::free(text);
    return U8(taken);
}

class PdfEngineCorpus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new TempDir;
        s_docs = new std::vector<CorpusDocument>;
        s_written = WriteEngineCorpus(s_dir->Path(), s_docs);
    }
    static void TearDownTestSuite()
    {
        delete s_docs;
        delete s_dir;
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_written);
        ASSERT_FALSE(s_docs->empty());
    }
    static int PagesToCompare(const CorpusDocument& doc, PdfEngineImpl& engine)
    {
        return doc.pages > 0 ? std::min(doc.pages, engine.PageCount()) : engine.PageCount();
    }
    static TempDir* s_dir;
    static std::vector<CorpusDocument>* s_docs;
    static bool s_written;
};
TempDir* PdfEngineCorpus::s_dir = nullptr;
std::vector<CorpusDocument>* PdfEngineCorpus::s_docs = nullptr;
bool PdfEngineCorpus::s_written = false;

// A command left running while the test does its own work; waited for when dropped.
class Background {
public:
    explicit Background(const std::string& command) : m_pipe(popen(command.c_str(), "r")) {}
    ~Background() { Wait(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    // Whether it ran and exited with status 0.
    bool Wait()
    {
        if (m_pipe != nullptr) {
            const int rc = pclose(m_pipe);
            m_pipe = nullptr;
            m_ok = WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
        }
        return m_ok;
    }

private:
    FILE* m_pipe;
    bool m_ok = false;
};

// Each view gets an engine of its own: MuPDF keeps decoded images in its store and draws a
// smaller rendering from a finer decode it already holds (when the page was drawn larger
// before), where mutool draw, drawing one view a run, decodes at the smaller scale. Photos
// then move a few hundred pixels by up to 20 levels: the engine's output depends on what it
// drew earlier, so only fresh engines are comparable pixel for pixel.
TEST_F(PdfEngineCorpus, RenderingsEqualMutoolDraw)
{
    struct View {
        float zoom;
        int rotation;
    };
    const View views[] = {{1, 0}, {0.5f, 90}, {2, 180}, {1.5f, 270}};
    // Reused from page to page: fresh page-sized buffers cost more than comparing them.
    RgbPixels theirs, mine;
    for (const CorpusDocument& doc : *s_docs) {
        int pages = 0;
        {
            auto engine = Open(doc.path);
            ASSERT_TRUE(engine) << doc.name;
            pages = PagesToCompare(doc, *engine);
        }
        // mutool draws every view while the engine draws them too.
        std::vector<std::unique_ptr<Background>> drawn;
        for (size_t i = 0; i < std::size(views); ++i)
            drawn.push_back(std::make_unique<Background>(
                "mutool draw -q -F pnm -c rgb -r " + std::to_string(72 * views[i].zoom) + " -R " +
                std::to_string(views[i].rotation) + " -o " +
                Quote(s_dir->Path() + "/draw" + std::to_string(i) + "-%d.pnm") + " " +
                Quote(doc.path) + " 1-" + std::to_string(pages) + " >/dev/null 2>&1"));
        for (size_t i = 0; i < std::size(views); ++i) {
            const View& v = views[i];
            auto engine = Open(doc.path);
            ASSERT_TRUE(engine) << doc.name;
            std::vector<std::unique_ptr<RenderedBitmap>> ours;
            for (int pageNo = 1; pageNo <= pages; ++pageNo)
                ours.emplace_back(engine->RenderBitmapWith(PdfEngineImpl::Rasterizer::MuPdf, pageNo,
                                                           v.zoom, v.rotation, nullptr,
                                                           RenderUsage::View, nullptr));
            ASSERT_TRUE(drawn[i]->Wait()) << doc.name;
            for (int pageNo = 1; pageNo <= pages; ++pageNo) {
                const std::string where = doc.PageName(pageNo) + " zoom " + std::to_string(v.zoom) +
                                          " rotation " + std::to_string(v.rotation);
                SCOPED_TRACE(where);
                theirs.width = theirs.height = mine.width = mine.height = 0;
                EXPECT_TRUE(LoadPnm(s_dir->Path() + "/draw" + std::to_string(i) + "-" +
                                        std::to_string(pageNo) + ".pnm",
                                    &theirs));
                const RenderedBitmap* bmp = ours[static_cast<size_t>(pageNo) - 1].get();
                EXPECT_TRUE(bmp != nullptr && RenderedBitmapPixels(*bmp, &mine));
                if (theirs.width != mine.width || theirs.height != mine.height) {
                    ADD_FAILURE() << "size " << mine.width << "x" << mine.height << " vs "
                                  << theirs.width << "x" << theirs.height;
                    continue;
                }
                const Difference d = Differ(mine, theirs);
                EXPECT_EQ(0, d.pixels) << "differing by up to " << d.worst;
            }
        }
    }
}

// How a page's text is set against pdftotext's where the two programs legitimately part.
enum class TextMatch {
    Words,       // the same words in the same order
    Letters,     // the same characters in the same order, spaces aside
    LetterCounts // the same characters, each as often
};

struct TextNote {
    const char* document; // a document's name, or a prefix of names ending in '*'
    int page;             // 0: every page
    TextMatch match;
    std::vector<std::string> engineOnly; // words only the engine reads there, dropped from both
    const char* why;
};

// Signature fields without an appearance stream: MuPDF makes one of its own (the word SIGN
// beside an arrow) for the engine and for mutool alike, where poppler draws nothing.
const std::vector<std::string> kMadeAppearance = {"SIGN"};

const TextNote kTextNotes[] = {
    {"device",
     9,
     TextMatch::LetterCounts,
     {},
     "type 3 text: \"abab\" and a clipping \"ab\" run on after it on one baseline; pdftotext "
     "joins them into one word, MuPDF keeps the content order (the clipping text last)"},
    {"cairo",
     1,
     TextMatch::Letters,
     {},
     "text turned by 0.2 radians: pdftotext reads it as upright lines and breaks its words "
     "where the baseline steps"},
    {"elements", 1, TextMatch::Words, kMadeAppearance, "an unsigned signature field"},
    {"signing blank-field", 1, TextMatch::Words, kMadeAppearance, "an unsigned signature field"},
    {"signed *",
     0,
     TextMatch::Words,
     {"SIGN", "Signed", "text"},
     "the signed fixtures' page shows \"Signed text\" in /F1 without declaring it in its "
     "resources: MuPDF draws it in a substitute font, poppler drops it; and their fields have no "
     "appearance"},
};

const TextNote* NoteFor(const CorpusDocument& doc, int pageNo)
{
    for (const TextNote& note : kTextNotes) {
        const std::string name = note.document;
        const bool named = name.back() == '*'
                               ? doc.name.compare(0, name.size() - 1, name, 0, name.size() - 1) == 0
                               : doc.name == name;
        if (named && (note.page == 0 || note.page == pageNo)) return &note;
    }
    return nullptr;
}

// The words as the note compares them.
std::vector<std::string> Compared(const std::string& text, const TextNote* note)
{
    std::vector<std::string> words = Words(text);
    if (note == nullptr) return words;
    std::erase_if(words, [&](const std::string& w) {
        return std::find(note->engineOnly.begin(), note->engineOnly.end(), w) !=
               note->engineOnly.end();
    });
    if (note->match == TextMatch::Words) return words;
    std::string letters;
    for (const std::string& w : words)
        letters += w;
    if (note->match == TextMatch::LetterCounts) std::sort(letters.begin(), letters.end());
    return {letters};
}

TEST_F(PdfEngineCorpus, WordsEqualPdftotext)
{
    for (const CorpusDocument& doc : *s_docs) {
        auto engine = Open(doc.path);
        ASSERT_TRUE(engine) << doc.name;
        const int pages = PagesToCompare(doc, *engine);
        // pdftotext ends each page's text with a form feed: one run reads them all.
        int status = -1;
        const std::string all =
            RunTool("pdftotext -q -f 1 -l " + std::to_string(pages) + " " + Quote(doc.path) + " -",
                    &status);
        ASSERT_EQ(0, status) << doc.name;
        std::vector<std::string> texts;
        for (size_t from = 0, end; (end = all.find('\f', from)) != std::string::npos;
             from = end + 1)
            texts.push_back(all.substr(from, end - from));
        ASSERT_EQ(static_cast<size_t>(pages), texts.size()) << doc.name;
        for (int pageNo = 1; pageNo <= pages; ++pageNo) {
            SCOPED_TRACE(doc.PageName(pageNo));
            const std::string& expected = texts[static_cast<size_t>(pageNo) - 1];
            const TextNote* note = NoteFor(doc, pageNo);
            const std::string ours = PageText(*engine, pageNo);
            EXPECT_EQ(Compared(expected, note), Compared(ours, note));
            // A note that no longer explains a difference goes, rather than hide a fault later.
            if (note != nullptr) {
                EXPECT_NE(Words(expected), Words(ours)) << note->why;
            }
        }
    }
}

} // namespace
