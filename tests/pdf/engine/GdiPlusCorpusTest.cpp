// Every page of a corpus drawn through the GDI+ device, set against mutool draw of the same
// MuPDF at 72 and 144 dpi.
//
// Tolerance: the two renderers rasterise the same geometry with different antialiasing (the
// device's clips are whole pixels, GDI+ images are resampled by cairo), so edges differ by up
// to a full level step while areas agree. A page passes when its mean error per channel is at
// most 3 levels and at most 1% of its pixels have a channel more than 64 levels off: a missing
// shape, a wrong colour, blend mode or mask moves far more than that.
#include "tests/pdf/engine/GdiPlusCorpus.h"

#include "tests/pdf/engine/EngineFixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

struct Worst {
    double mean = 0;
    double far = 0;
    std::string page;
};

// Each page of the file through the device and through mutool, at 72 and 144 dpi.
void CompareWithMutool(const std::string& pdf, const std::vector<std::string>& names,
                       const std::string& work, Worst* worst, double maxMean = kMaxMeanError,
                       double maxFar = kMaxFarFraction)
{
    std::unique_ptr<PdfEngineImpl> engine = Open(pdf);
    ASSERT_TRUE(engine);
    ASSERT_EQ(engine->PageCount(), static_cast<int>(names.size()));
    // Kept when a page fails, for a person to look at.
    const std::string keep =
        (std::filesystem::temp_directory_path() / "zelvane-gdiplus-corpus").string();
    std::filesystem::create_directories(work);
    for (int dpi : {72, 144}) {
        const std::string theirsPattern = work + "/m" + std::to_string(dpi) + "-";
        int status = -1;
        RunTool("mutool draw -q -r " + std::to_string(dpi) + " -o " +
                    Quote(theirsPattern + "%d.png") + " " + Quote(pdf) + " 2>&1",
                &status);
        ASSERT_EQ(status, 0);
        for (int page = 1; page <= engine->PageCount(); ++page) {
            const std::string name = names[page - 1] + " at " + std::to_string(dpi) + " dpi";
            SCOPED_TRACE(name);
            RgbPixels theirs, ours;
            ASSERT_TRUE(LoadPng(theirsPattern + std::to_string(page) + ".png", &theirs));
            ASSERT_TRUE(RenderPageThroughGdiPlus(engine.get(), page, dpi / 72.0f, 0, &ours));
            ASSERT_EQ(ours.width, theirs.width);
            ASSERT_EQ(ours.height, theirs.height);
            const PixelDifference d = Compare(ours, theirs);
            std::printf("%-32s mean %.3f levels, %.4f%% far off, worst channel %d\n", name.c_str(),
                        d.meanError, d.farFraction * 100, d.worstChannel);
            if (d.meanError > worst->mean) {
                worst->mean = d.meanError;
                worst->page = name;
            }
            worst->far = std::max(worst->far, d.farFraction);
            if (d.meanError <= maxMean && d.farFraction <= maxFar) continue;
            std::filesystem::create_directories(keep);
            std::string stem = keep + "/" + name;
            std::replace(stem.begin() + static_cast<ptrdiff_t>(keep.size()) + 1, stem.end(), ' ',
                         '-');
            SaveRgbPng(ours, (stem + "-gdiplus.png").c_str());
            SaveRgbPng(theirs, (stem + "-mutool.png").c_str());
            SaveRgbPng(DiffPicture(ours, theirs), (stem + "-diff.png").c_str());
            ADD_FAILURE() << "mean error " << d.meanError << ", " << d.farFraction * 100
                          << "% of pixels far off; pictures in " << stem << "-*.png";
        }
    }
}

TEST(GdiPlusCorpusTest, EveryPageIsWithinToleranceOfMutool)
{
    TempDir dir;
    Worst worst;
    {
        SCOPED_TRACE("written by hand");
        std::vector<std::string> names;
        const std::string pdf = dir.Path() + "/corpus.pdf";
        ASSERT_TRUE(WriteCorpus(pdf, &names));
        CompareWithMutool(pdf, names, dir.Path(), &worst);
    }
    {
        SCOPED_TRACE("written by cairo");
        std::vector<std::string> names;
        const std::string pdf = dir.Path() + "/cairo.pdf";
        ASSERT_TRUE(WriteCairoCorpus(pdf, &names));
        CompareWithMutool(pdf, names, dir.Path() + "/c", &worst);
    }
    {
        // Text in TeX's own Type 1 fonts, as pdflatex embeds them. Each glyph lies on the
        // pixels where MuPDF puts it, so only the two rasterisers' rounding tells them apart.
        SCOPED_TRACE("made by pdflatex");
        const char* source = std::getenv("ZELVANE_SOURCE_DIR");
        ASSERT_NE(nullptr, source);
        CompareWithMutool(std::string(source) + "/tests/data/synctex/sync.pdf",
                          {"TeX page 1", "TeX page 2"}, dir.Path() + "/t", &worst, 0.25, 0.0);
    }
    std::printf("worst page: %s (mean %.3f levels); most pixels far off: %.4f%%\n",
                worst.page.c_str(), worst.mean, worst.far * 100);
}

} // namespace
