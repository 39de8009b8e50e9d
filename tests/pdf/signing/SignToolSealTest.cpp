// The sign command's text, seal, field and cross-page signatures: each output passes pdfsig and
// qpdf, and its pages rendered by pdftoppm show the seal where it was put.
#include "tests/pdf/signing/RenderedPages.h"
#include "tests/pdf/signing/SignFixtures.h"
#include "tests/support/SealRecords.h"
#include "tests/support/SoftHsmToken.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace sign_test {
namespace {

// A red square of 300 pixels at 96 per inch: 225 points, every strip of it red to its edges.
constexpr double kSealArea = 225.0 * 225.0;

std::string MakeSquareSeal(const std::string& dir, int pixels = 300)
{
    const std::string size = std::to_string(pixels);
    std::string path = dir + "/square-seal-" + size + ".png";
    EXPECT_EQ(0, Shell("convert -size " + size + "x" + size +
                       " xc:red -units PixelsPerInch -density 96 " + Quote(path)));
    return path;
}

struct Ink {
    long red = 0;
    int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1; // box of what is not white
};

Ink Measure(const Page& page)
{
    Ink ink;
    for (int y = 0; y < page.h; ++y)
        for (int x = 0; x < page.w; ++x) {
            const unsigned char* p = page.At(x, y);
            if (!Inked(p)) continue;
            if (Red(p)) ++ink.red;
            ink.x0 = std::min(ink.x0, x);
            ink.y0 = std::min(ink.y0, y);
            ink.x1 = std::max(ink.x1, x);
            ink.y1 = std::max(ink.y1, y);
        }
    return ink;
}

TEST(SignToolSealTest, TextSealAndFieldSignaturesShowWhereTheyWerePut)
{
    TempDir dir;
    const std::string seal = MakeSeal(dir.Path());
    const std::string small = MakeSquareSeal(dir.Path(), 40); // 30 points
    struct Case {
        const char* what;
        std::string (*make)(const std::string&);
        std::string options;
        int x0, y0, x1, y1; // where the ink must lie (pixels, y down)
        bool red;
    } cases[] = {
        {"text", MakeClassic, "--rect 100,300,180,60 --text 张三 --text2 Zelvane", 100, 300, 280,
         360, false},
        {"seal at a centre", MakeClassic, "--image " + seal + " --center 300,500", 187, 387, 413,
         613, true},
        {"field with a text", MakeBlankField, "--field Sig1 --text 李四", 300, 167, 450, 242,
         false},
        // A seal larger than the field is shrunk into it, a smaller one centred in it.
        {"field with a seal", MakeBlankField, "--field Sig1 --image " + seal, 300, 167, 450, 242,
         true},
        {"field with a small seal", MakeBlankField, "--field Sig1 --image " + small, 360, 190, 390,
         220, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string in = c.make(dir.Path());
        std::string out = dir.Path() + "/signed.pdf";
        std::remove(out.c_str());
        CommandRun run =
            Tool("sign " + Quote(in) + " " + Quote(out) + " --pfx " + RsaPfx() + " " + c.options);
        ASSERT_EQ(0, run.status) << run.out;
        CheckSigned(in, out, Kind::Rsa);
        Page page = RenderPage(out, 1);
        ASSERT_GT(page.w, 0);
        // The page's own line of text lies above row 100; all else is the signature's.
        constexpr int kBelowPageText = 100;
        auto kind = c.red ? Red : Dark;
        EXPECT_GT(Count(page, kind, c.x0, c.y0, c.x1, c.y1), 100);
        EXPECT_EQ(0,
                  Count(page, kind, c.x0 - 1, c.y0 - 1, c.x1 + 1, c.y1 + 1, true, kBelowPageText));
    }
}

TEST(SignToolSealTest, CrossPageSealsSplitTheSealOverTheirPages)
{
    TempDir dir;
    const std::string seal = MakeSquareSeal(dir.Path());
    const std::string in = MakePages(dir.Path(), 5);
    // Pages (bit n for page n) whose strips lie on each edge.
    struct Case {
        const char* layout;
        int seals; // whole seals the strips add up to
        unsigned right, left, bottom, top;
    } cases[] = {{"right", 1, 0x3E, 0, 0, 0},
                 {"left", 1, 0, 0x3E, 0, 0},
                 {"leftright", 4, 0x1E, 0x3C, 0, 0},
                 {"topbottom", 4, 0, 0, 0x1E, 0x3C}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        std::string out = dir.Path() + "/cross-" + c.layout + ".pdf";
        CommandRun run = Tool("sign " + Quote(in) + " " + Quote(out) + " --pfx " + RsaPfx() +
                              " --image " + seal + " --cross-page " + c.layout + " --pages 1-5");
        ASSERT_EQ(0, run.status) << run.out;
        CheckSigned(in, out, Kind::Rsa);
        EXPECT_EQ(0, Shell("mutool draw -o /dev/null -r 36 " + Quote(out)));
        long red = 0;
        for (int page = 1; page <= 5; ++page) {
            SCOPED_TRACE(page);
            const unsigned bit = 1u << page;
            Ink ink = Measure(RenderPage(out, page));
            red += ink.red;
            ASSERT_GT(ink.red, 0);
            EXPECT_EQ((c.right & bit) != 0, ink.x1 >= 593);
            EXPECT_EQ((c.left & bit) != 0, ink.x0 <= 1);
            EXPECT_EQ((c.bottom & bit) != 0, ink.y1 >= 840);
            EXPECT_EQ((c.top & bit) != 0, ink.y0 <= 1);
        }
        // The strips laid side by side make up the seals again.
        EXPECT_NEAR(c.seals * kSealArea, static_cast<double>(red), 0.02 * c.seals * kSealArea);
    }
}

TEST(SignToolSealTest, ASealReadFromAKeyIsSigned)
{
    SoftHsmToken token;
    ASSERT_TRUE(token.Ready());
    TempDir dir;
    std::string png = dir.Path() + "/small-seal.png";
    ASSERT_EQ(0, Shell("convert -size 96x96 xc:white -fill red -draw 'circle 48,48 48,4' "
                       "-units PixelsPerInch -density 96 " +
                       Quote(png)));
    std::ifstream pngIn(png, std::ios::binary);
    std::string image{std::istreambuf_iterator<char>(pngIn), std::istreambuf_iterator<char>()};
    ASSERT_TRUE(token.PlantDataObject(
        EncodeSealRecord(MakeSealRecord(image, "User", "Org", "Seal one", "CN=User"))));
    std::string in = MakeClassic(dir.Path());
    std::string out = dir.Path() + "/token-seal.pdf";
    const std::string env = std::string("ZELVANE_PKCS11_DIR=") + kSoftHsmFolder +
                            " ZELVANE_TOKEN_PIN=" + kUserPin + " " + kToolEnvironment;
    CommandRun run =
        RunCommandLine(env + ZELVANE_PDFTOOL " sign " + Quote(in) + " " + Quote(out) + " --pfx " +
                       RsaPfx() + " --seal-from-token libsofthsm2.so --center 200,400 2>&1");
    ASSERT_EQ(0, run.status) << run.out;
    CheckSigned(in, out, Kind::Rsa);
    // A disc of 66 points across, centred where asked.
    EXPECT_GT(Count(RenderPage(out, 1), Red, 167, 367, 233, 433), 3000);
    run = RunCommandLine(env + ZELVANE_PDFTOOL " sign " + Quote(in) + " " + Quote(out + "2") +
                         " --pfx " + RsaPfx() +
                         " --seal-from-token libsofthsm2.so --seal 2 --center 200,400 2>&1");
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_FALSE(Exists(out + "2"));
    // A PIN the key refuses is named so, with what the key tells of the tries left.
    const std::string wrongPin = std::string("ZELVANE_PKCS11_DIR=") + kSoftHsmFolder +
                                 " ZELVANE_TOKEN_PIN=" + kUserPin + "0 " + kToolEnvironment;
    run = RunCommandLine(wrongPin + ZELVANE_PDFTOOL " sign " + Quote(in) + " " + Quote(out + "3") +
                         " --pfx " + RsaPfx() +
                         " --seal-from-token libsofthsm2.so --center 200,400 2>&1");
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_NE(std::string::npos, run.out.find(": PIN incorrect")) << run.out;
    EXPECT_FALSE(Exists(out + "3"));
}

} // namespace
} // namespace sign_test
