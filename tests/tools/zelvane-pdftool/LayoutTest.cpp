// zelvane-pdftool layout over documents written here: the paddings of the default settings, the
// paper of a page without a box under the user's locale, and steps applied in order.
#include "tests/pdf/base/TestPaths.h"
#include "tests/support/JsonPtr.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/RunQuietly.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Runs the tool's layout command on path with the options appended in the order given, since the
// order of steps matters. Only the output is kept, not the exit status: text that is no JSON
// parses to null, which is how the tests below recognise a refusal.
JsonPtr Layout(const std::string& path, const std::vector<std::string>& options)
{
    std::vector<std::string> args = {ZELVANE_PDFTOOL_PROGRAM, "layout", path};
    args.insert(args.end(), options.begin(), options.end());
    return JsonPtr(cJSON_Parse(RunCapturingOutput(args).c_str()));
}

// Copies the values out, so the result outlives the JSON tree. cJSON_ArrayForEach takes a null
// array as empty, so a missing key gives an empty vector and a failed comparison instead of a
// crash.
std::vector<double> Numbers(const cJSON* array)
{
    std::vector<double> out;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) out.push_back(item->valuedouble);
    return out;
}

// Page numbers count from 1 as in the tool's options, array items from 0. A page outside the array
// gives null.
const cJSON* Page(const cJSON* layout, int pageNo)
{
    return cJSON_GetArrayItem(Get(layout, "pages"), pageNo - 1);
}

// At 100 percent and 72 dpi one PDF point is one pixel, so the expected positions can be written
// in the page's own units.
const std::vector<std::string> kAtNaturalSize = {
    "--mode", "continuous", "--zoom", "100", "--rotate", "0", "--view", "800x600", "--dpi", "72"};

TEST(PdfToolLayout, MarginsAndGapOfTheDefaultSettings)
{
    TempDir dir;
    std::string path = dir.Path() + "/two.pdf";
    ASSERT_TRUE(PdfWriter::Pages(2).Write(path));
    JsonPtr j = Layout(path, kAtNaturalSize);
    ASSERT_NE(nullptr, j);
    EXPECT_EQ((std::vector<double>{8, 8, 8, 8}), Numbers(Get(j.get(), "margins")));
    EXPECT_EQ((std::vector<double>{11, 11}), Numbers(Get(j.get(), "spacing")));
    // 800 less the vertical scroll bar, and the pages centred in it.
    EXPECT_EQ((std::vector<double>{0, 0, 783, 600}), Numbers(Get(j.get(), "viewPort")));
    // The height is both margins, both pages and one gap: 8 + 792 + 11 + 792 + 8 = 1611.
    EXPECT_EQ((std::vector<double>{783, 8 + 792 + 11 + 792 + 8}), Numbers(Get(j.get(), "canvas")));
    // 628 is the page with its side margins, 8 + 612 + 8. The integer division drops the half
    // pixel: (783 - 628) / 2 = 77, so the page starts at x = 85.
    EXPECT_EQ((std::vector<double>{(783 - 628) / 2 + 8, 8, 612, 792}),
              Numbers(Get(Page(j.get(), 1), "pos")));
    EXPECT_EQ((std::vector<double>{(783 - 628) / 2 + 8, 8 + 792 + 11, 612, 792}),
              Numbers(Get(Page(j.get(), 2), "pos")));
    // The page begins 8 below the top of a view 600 high, which leaves 592 of its 792 rows in
    // sight.
    EXPECT_NEAR(592.0 / 792, Get(Page(j.get(), 1), "visibleRatio")->valuedouble, 1e-6);
    EXPECT_EQ(1, Get(j.get(), "currentPage")->valueint);
}

TEST(PdfToolLayout, PageWithoutABoxTakesThePaperOfTheLocale)
{
    TempDir dir;
    std::string path = dir.Path() + "/dangling.pdf";
    // The second page of the tree is missing: the engine has no box for it.
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    // /Count still says 2 although object 9 is never written, so the document has a second page
    // with nothing behind it.
    w.Set(2, "<< /Type /Pages /Kids [3 0 R 9 0 R] /Count 2 >>");
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] >>");
    ASSERT_TRUE(w.Write(path));

    // glibc looks for compiled locales in LOCPATH, so the test doesn't depend on those installed.
    // LC_ALL outranks LC_MEASUREMENT and would hide the locale of each case.
    ScopedSetting locpath("LOCPATH", TestLocales().c_str());
    ScopedSetting all("LC_ALL", nullptr);
    ScopedSetting lsan("LSAN_OPTIONS", "suppressions=" ZELVANE_LSAN_SUPPRESSIONS);
    struct Case {
        const char* locale;
        std::vector<double> box;
    } cases[] = {
        {"de_DE.UTF-8", {0, 0, 595.275590551181, 841.889763779528}}, // A4
        {"en_US.UTF-8", {0, 0, 612, 792}},                           // US Letter
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        // Scoped to one turn of the loop, so a case doesn't leave its locale to the next.
        ScopedSetting measure("LC_MEASUREMENT", c.locale);
        JsonPtr j = Layout(path, kAtNaturalSize);
        ASSERT_NE(nullptr, j);
        std::vector<double> box = Numbers(Get(Page(j.get(), 2), "box"));
        // Stops here on a missing or short box, before the loop below indexes four values.
        ASSERT_EQ(4u, box.size());
        for (size_t i = 0; i < 4; i++)
            EXPECT_NEAR(c.box[i], box[i], 1e-6);
        // A page with its own /MediaBox keeps it under either locale.
        EXPECT_EQ((std::vector<double>{0, 0, 300, 400}), Numbers(Get(Page(j.get(), 1), "box")));
        // The top of page 2 depends only on what lies above it, 8 + 400 + 11 = 419, whatever paper
        // it takes.
        EXPECT_EQ(8 + 400 + 11, Numbers(Get(Page(j.get(), 2), "pos"))[1]);
    }
}

TEST(PdfToolLayout, StepsInOrder)
{
    TempDir dir;
    std::string path = dir.Path() + "/six.pdf";
    ASSERT_TRUE(PdfWriter::Pages(6).Write(path));
    JsonPtr j = Layout(path, {"--mode", "facing", "--zoom", "fit page", "--rotate", "90", "--view",
                              "1000x700", "--goto", "4"});
    ASSERT_NE(nullptr, j);
    // Facing mode pairs 1-2, 3-4 and 5-6. Going to page 4 shows the row 3-4, and the current page
    // is the first of that row.
    EXPECT_EQ(3, Get(j.get(), "currentPage")->valueint);
    EXPECT_EQ(90, Get(j.get(), "rotation")->valueint);
    // The fit page zoom is reported as -1, not as the percentage it works out to.
    EXPECT_EQ(-1, Get(j.get(), "zoomVirtual")->valueint);
    EXPECT_TRUE(cJSON_IsTrue(Get(Page(j.get(), 3), "shown")));
    EXPECT_TRUE(cJSON_IsTrue(Get(Page(j.get(), 4), "shown")));
    EXPECT_TRUE(cJSON_IsFalse(Get(Page(j.get(), 5), "shown")));
    // Turned: each page is wider than high.
    std::vector<double> pos = Numbers(Get(Page(j.get(), 3), "pos"));
    EXPECT_GT(pos[2], pos[3]);

    j = Layout(path, {"--mode", "continuous", "--zoom", "100", "--rotate", "0", "--view", "800x600",
                      "--dpi", "72", "--next", "--next", "--prev", "--zoom-step", "6400"});
    ASSERT_NE(nullptr, j);
    // From page 1 the steps go to 2, to 3 and back to 2.
    EXPECT_EQ(2, Get(j.get(), "currentPage")->valueint);
    // The 6400 is the zoom to step towards, not the result: one step up from 100 ends at 125.
    EXPECT_EQ(125, Get(j.get(), "zoomVirtual")->valueint);

    // Refused before anything is shown.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--mode", "sideways", "--zoom", "100", "--rotate", "0", "--view", "800x600"},
             {"--mode", "facing", "--zoom", "5", "--rotate", "0", "--view", "800x600"},
             {"--mode", "facing", "--zoom", "100", "--rotate", "0", "--view", "800x"},
             {"--mode", "facing", "--zoom", "100", "--rotate", "0", "--view", "800x600", "--goto",
              "7"},
         }) {
        // Each case starts with the same four options, so items 1, 3 and 7 are the mode, zoom and
        // view. The cases are an unknown mode, a zoom of 5, a view without a height and page 7 of
        // six.
        SCOPED_TRACE(bad[1] + " " + bad[3] + " " + bad[7]);
        EXPECT_EQ(nullptr, Layout(path, bad));
    }
}

} // namespace
