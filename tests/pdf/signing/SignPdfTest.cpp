// The signing functions over a viewer window: seal rectangles, page checks, the writer's
// failures as codes, fields found by name, and the sizes of signer-text images.
#include "pdf/signing/SignPdf.h"

#include "pdf/signing/SealImage.h"
#include "pdf/signing/SignDocument.h"
#include "platform/core/WinError.h"
#include "tests/pdf/signing/FakeSigner.h"
#include "tests/pdf/signing/SignFixtures.h"
#include "tests/pdf/signing/SigningWindow.h"
#include "tests/support/GdiPlusFixture.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <sys/stat.h>
#include <vector>

namespace sign_test {
namespace {

using namespace pdfsign;

// An image file made by ImageMagick: w x h pixels at the density (x, or xXy).
std::vector<BYTE> MakeImage(const std::string& dir, int w, int h, const std::string& density,
                            const std::string& format = "png")
{
    // The name carries only the width and the format, so a later call with the same two writes
    // over the earlier file. Callers work on the returned bytes, which a later call leaves alone.
    std::string path = dir + "/image-" + std::to_string(w) + "." + format;
    EXPECT_EQ(0, Shell("convert -size " + std::to_string(w) + "x" + std::to_string(h) +
                       " xc:red -units PixelsPerInch -density " + density + " " + Quote(path)));
    std::ifstream in(path, std::ios::binary);
    // An iterator does not convert to a BYTE, so these braces pick the vector's range constructor
    // and copy the whole file. If the file could not be opened, the result is an empty vector, not
    // a crash.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// GoogleTest builds a new fixture object for each test, so documents and images made in m_dir are
// not shared between tests.
class SignPdf : public GdiPlusFixture {
protected:
    void SetUp() override
    {
        GdiPlusFixture::SetUp();
        // Mode 0755 lets other users enter and list the folder while only its owner may write in
        // it. A failed ASSERT here keeps the test body from running.
        ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
    }
    TempDir m_dir;
};

// The position is the centre of the seal, and its size comes from pixels * 72 / resolution. 200 x
// 100 pixels at 96 per inch are 150 x 75 points, so x runs from 300 - 75 = 225 to 375 and y from
// 362.5 to 437.5. A quarter turn swaps the two sides. At 96x48 the vertical resolution alone would
// give a height of 150 points, but 75 is expected.
TEST_F(SignPdf, SealRectanglesTakeTheHorizontalResolutionBothWays)
{
    SigningWindow window(MakeClassic(m_dir.Path()));
    ASSERT_TRUE(window.Loaded());
    struct Case {
        const char* what;
        std::string density;
        int rotation;
        float x0, y0, x1, y1;
    } cases[] = {
        {"upright", "96", 0, 225, 362.5f, 375, 437.5f},
        {"turned", "96", 90, 262.5f, 325, 337.5f, 475},
        {"other vertical resolution", "96x48", 0, 225, 362.5f, 375, 437.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BYTE> png = MakeImage(m_dir.Path(), 200, 100, c.density);
        fz_image* image = nullptr;
        ASSERT_EQ(VELM_OK,
                  LoadImage(window.Win(), png.data(), static_cast<UINT>(png.size()), &image));
        SigPosList positions;
        SigPos* pos = positions.AppendNew();
        pos->pageNo = 1;
        pos->x = 300;
        pos->y = 400;
        pos->rotation = c.rotation;
        EXPECT_EQ(VELM_OK, CalculateAllSigPosRect(window.Win(), &positions, image));
        EXPECT_FLOAT_EQ(c.x0, pos->x0);
        EXPECT_FLOAT_EQ(c.y0, pos->y0);
        EXPECT_FLOAT_EQ(c.x1, pos->x1);
        EXPECT_FLOAT_EQ(c.y1, pos->y1);
        // The position must hold the very page object the engine hands out for this number, not a
        // second load of it.
        EXPECT_EQ(window.Engine()->GetPdfPage(1, false, false), pos->page);
        // The image passed as an argument serves for measuring only and is not stored in the
        // position.
        EXPECT_EQ(nullptr, pos->image);
        // The same position is used again on purpose: its page is set by the first call, so the
        // null below shows that the second call clears it.
        pos->pageNo = 2; // beyond the document: no page
        CalculateAllSigPosRect(window.Win(), &positions, image);
        EXPECT_EQ(nullptr, pos->page);
        FreeImage(window.Win(), image);
    }
}

// A PNG signature is eight bytes long, so seven bytes of it are one too few to tell the format.
// The text is longer than that and is refused for what it holds.
TEST_F(SignPdf, ImagesAreMadeOnlyOfImageBytes)
{
    SigningWindow window(MakeClassic(m_dir.Path()));
    ASSERT_TRUE(window.Loaded());
    std::vector<BYTE> png = MakeImage(m_dir.Path(), 20, 10, "96");
    std::vector<BYTE> jpeg = MakeImage(m_dir.Path(), 20, 10, "96", "jpg");
    const std::vector<BYTE> text = {'%', 'P', 'D', 'F', '-', '1', '.', '7', '\n', 'x'};
    struct Case {
        const char* what;
        std::vector<BYTE> bytes;
        ErrorCode code;
    } cases[] = {
        {"png", png, VELM_OK},
        {"jpeg", jpeg, VELM_OK},
        {"seven bytes of a png", std::vector<BYTE>(png.begin(), png.begin() + 7), kImageNotMade},
        {"no image format", text, kImageNotMade},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The pointer starts with a value that is neither null nor a real image, so that a failing
        // call which wrote even a null to it would be noticed.
        fz_image* image = reinterpret_cast<fz_image*>(1);
        fz_image* const untouched = image;
        ErrorCode ec =
            LoadImage(window.Win(), c.bytes.data(), static_cast<UINT>(c.bytes.size()), &image);
        EXPECT_EQ(c.code, ec);
        if (ec == VELM_OK) {
            EXPECT_EQ(20, image->w);
            FreeImage(window.Win(), image);
        } else {
            EXPECT_EQ(untouched, image);
        }
    }
    WindowInfo empty(nullptr);
    fz_image* image = nullptr;
    EXPECT_EQ(kNoPdfDocument, LoadImage(&empty, png.data(), static_cast<UINT>(png.size()), &image));
    FreeImage(nullptr, nullptr);
    FreeImage(window.Win(), nullptr);
    FreeImage(&empty, reinterpret_cast<fz_image*>(1)); // no document: not touched
}

// The calls column tells how far each case gets: 0 means the failure is found before the signer is
// asked, 1 that the signer's own result is handed back unchanged. The document has one page and
// pages count from 1, so 0 and 2 are the nearest numbers outside it.
TEST_F(SignPdf, FailuresComeBackAsTheirCodes)
{
    struct Case {
        const char* what;
        int code;
        int page;
        HRESULT signerResult;
        bool replaceFile;
        ErrorCode expected;
        int calls;
    } cases[] = {
        {"page 0", 1, 0, 0, false, E_INVALIDARG, 0},
        {"past the last page", 1, 2, 0, false, E_INVALIDARG, 0},
        {"signer fails", 1, 1, ZELVANE_HR(0x80090006), false, ZELVANE_HR(0x80090006), 1},
        {"SM2 without certificate", SUBFILTER_SM2_DETACHED, 1, 0, false, kSignNoCertificate, 0},
        {"SM2 policy without certificate", SUBFILTER_SM2_POLICY1_DETACHED, 1, 0, false,
         kSignNoCertificate, 0},
        {"file replaced", 1, 1, 0, true, kSignFileReplaced, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = MakeClassic(m_dir.Path());
        SigningWindow window(path);
        ASSERT_TRUE(window.Loaded());
        // The rename happens after the window has opened the document, so the path now names a
        // different file from the one loaded.
        if (c.replaceFile) std::filesystem::rename(MakeRotated(m_dir.Path()), path);
        // Read after the replacement, so the last check of the loop also covers the file that took
        // the document's place.
        std::string before = ReadFile(path);
        FakeSigner signer(c.code);
        signer.answer.result = c.signerResult;
        EXPECT_EQ(c.expected, SignPDF_Invisible(window.Win(), c.page, nullptr, &signer));
        EXPECT_EQ(c.calls, signer.answer.calls);
        EXPECT_EQ(before, ReadFile(path));
    }
}

// The signer is set up with nothing but its code, as in the test above where detached SM2 ends in
// kSignNoCertificate; the attached kinds must succeed that way.
TEST_F(SignPdf, OneSignaturePerOpeningAndNoZValueForAttachedSm2)
{
    for (int code :
         {SUBFILTER_PKCS7_DETACHED, SUBFILTER_SM2_ATTACHED, SUBFILTER_SM2_POLICY1_ATTACHED}) {
        SCOPED_TRACE(code);
        std::string path = MakeClassic(m_dir.Path());
        SigningWindow window(path);
        ASSERT_TRUE(window.Loaded());
        FakeSigner signer(code);
        ASSERT_EQ(VELM_OK, SignPDF_Invisible(window.Win(), 1, nullptr, &signer));
        EXPECT_EQ(1, signer.answer.calls);
        std::string once = ReadFile(path);
        // The window still holds the document as it was opened, before the first signature was
        // added. The second attempt must fail and leave the signed file byte for byte.
        EXPECT_EQ(kCreateSignatureFailed, SignPDF_Invisible(window.Win(), 1, nullptr, &signer));
        EXPECT_EQ(once, ReadFile(path));
    }
}

// An invisible signature draws nothing: the page is not loaded for it (loading builds the
// appearances of the page's fields, this one's without any), its object takes the widget and no
// other field is written; a page loaded already lists the new widget too.
TEST_F(SignPdf, InvisibleSignatureLeavesThePageAsItIs)
{
    for (bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "page shown" : "page not loaded");
        std::string path = MakeTextField(m_dir.Path());
        std::string before = ReadFile(path);
        SigningWindow window(path);
        ASSERT_TRUE(window.Loaded());
        PdfEngineImpl* engine = window.Engine();
        if (shown) {
            ASSERT_NE(nullptr, engine->GetPdfPage(1, false, false));
        }
        FakeSigner signer(1);
        ASSERT_EQ(VELM_OK, SignPDF_Invisible(window.Win(), 1, nullptr, &signer));
        // Signing appends to the file, so what follows the old length is the update alone.
        std::string update = ReadFile(path).substr(before.size());
        // Object 3 is the page and 5 its text field: the new widget must come after the field in
        // /Annots. The leading group keeps 3 from matching the end of a longer number such as 13.
        EXPECT_TRUE(std::regex_search(
            update, std::regex("(^|\\s)3 0 obj[\\s\\S]*?/Annots\\s*\\[\\s*5 0 R \\d+ 0 R\\s*\\]")))
            << update.substr(0, 2000);
        // With true as its second argument the call returns a page only if it is loaded already,
        // so asking does not itself load the page.
        pdf_page* page = engine->GetPdfPage(1, true, false);
        if (!shown) {
            EXPECT_EQ(nullptr, page);
            EXPECT_EQ(std::string::npos, update.find("\n5 0 obj")) << update.substr(0, 2000);
            continue;
        }
        ASSERT_NE(nullptr, page);
        fz_context* ctx = engine->Ctx();
        // The engine's lock is held for the whole walk, since the widgets and their dictionaries
        // are read directly through its context.
        std::lock_guard<LibraryLock> lock(engine->Lock());
        int signatures = 0;
        // The text field is a widget of this page too, so only those whose field type is Sig are
        // counted.
        for (pdf_annot* a = pdf_first_widget(ctx, page); a != nullptr; a = pdf_next_widget(ctx, a))
            signatures += pdf_name_eq(ctx, pdf_dict_get(ctx, pdf_annot_obj(ctx, a), PDF_NAME(FT)),
                                      PDF_NAME(Sig));
        EXPECT_EQ(1, signatures);
    }
}

// The wrong names differ by case, by a missing last character, by an extra one and by being empty,
// which rules out prefix and case-blind matching.
TEST_F(SignPdf, FieldsAreFoundByTheirExactName)
{
    SigningWindow window(MakeBlankField(m_dir.Path()));
    ASSERT_TRUE(window.Loaded());
    struct Case {
        const WCHAR* name;
        ErrorCode code;
    } cases[] = {{u"Sig1", VELM_OK},
                 {u"sig1", kFieldNotFound},
                 {u"Sig", kFieldNotFound},
                 {u"Sig12", kFieldNotFound},
                 {u"", kFieldNotFound}};
    for (const Case& c : cases) {
        // Each character is narrowed to one byte for the trace, which suits these names because
        // they are plain ASCII.
        SCOPED_TRACE(std::string(c.name, c.name + str::Len(c.name)));
        pdf_annot* widget = nullptr;
        EXPECT_EQ(c.code, FindWidgetByFieldName(window.Win(), c.name, &widget));
        EXPECT_EQ(c.code == VELM_OK, widget != nullptr);
    }
}

TEST_F(SignPdf, SignerTextImagesAreTheRectangleAt96PixelsPerInch)
{
    UINT w = 0, h = 0;
    // Points become pixels by 96 / 72: 180 gives 240 and 60 gives 80. A turn of 270 degrees swaps
    // the two.
    TextImageSize(180, 60, 0, &w, &h);
    EXPECT_EQ(240u, w);
    EXPECT_EQ(80u, h);
    TextImageSize(180, 60, 270, &w, &h);
    EXPECT_EQ(80u, w);
    EXPECT_EQ(240u, h);

    // The image written into the document has that size, turned with the view.
    for (auto [rotation, width, height] : {std::tuple{0, 240, 80}, std::tuple{90, 80, 240}}) {
        SCOPED_TRACE(rotation);
        std::string path = MakeClassic(m_dir.Path());
        std::string before = ReadFile(path);
        // The rotation belongs to the view, not to the document. The rectangle passed below stays
        // 180 x 60 in both cases, and only the image's sides change places.
        SigningWindow window(path, rotation);
        ASSERT_TRUE(window.Loaded());
        FakeSigner signer(1);
        ASSERT_EQ(VELM_OK, SignPDF_TextAppearance(window.Win(), 1, 100, 100, 180, 60, u"张三",
                                                  u"Zelvane", nullptr, &signer));
        std::string update = ReadFile(path).substr(before.size());
        EXPECT_TRUE(
            std::regex_search(update, std::regex("/Subtype/Image/Width " + std::to_string(width) +
                                                 "/Height " + std::to_string(height))))
            << update.substr(0, 2000);
    }
}

} // namespace
} // namespace sign_test
