// zelvane-pdfview on a real X display (Xvfb): an encrypted document (qpdf --encrypt) opened, its
// password typed into the shown dialog with xdotool; a wrong password and then Cancel; the
// window pictured with import; closing and quitting, with no leak under the sanitizers. The page
// on the screen against `mutool draw` at the window's zoom, framed by its shadow; a click on the
// scroll bar's track; a document replaced by a signed copy (zelvane-pdftool sign) and reloaded,
// its frame on the screen equal to the tool's own rendering, its signature trusted once
// zelvane-store has put the signer's root in place.
#include "pdf/viewer/CanvasPaint.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/PipeProcess.h"
#include "tests/support/PngColours.h"
#include "tests/support/TempDir.h"
#include "tests/support/XDesktop.h"
#include "tests/tools/zelvane-pdfview/ViewAnswers.h"

#include <algorithm>
#include <cairo.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The tool shown on the display, its standard input and output on pipes.
class ShownViewer {
public:
    explicit ShownViewer(const std::string& suppressions, const std::string& home = "")
        : m_process(ZELVANE_PDFVIEW_PROGRAM,
                    {"ZELVANE_UI_PRESENTER", "LSAN_OPTIONS=suppressions=" + suppressions,
                     home.empty() ? std::string("ZELVANE_UNUSED") : "ZELVANE_HOME=" + home})
    {
    }
    // Sends the command and reads its answer; null when none came.
    JsonPtr Ask(const std::string& command) { return Send(command) ? Answer() : nullptr; }
    pid_t Pid() const { return m_process.Pid(); }
    bool Send(const std::string& command)
    {
        const std::string line = command + "\n";
        return m_process.Write(line.data(), line.size());
    }
    // The next answer, or null at the deadline.
    JsonPtr Answer(std::chrono::seconds deadline = kWindowDeadline)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        std::string line;
        for (char c = 0; c != '\n';) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !m_process.WaitReadable(left) || !m_process.Read(&c, 1))
                return nullptr;
            if (c != '\n') line += c;
        }
        return JsonPtr(cJSON_Parse(line.c_str()));
    }
    int Wait() { return m_process.Wait(); }

private:
    PipeProcess m_process;
};

// Types into the password dialog once it is up and has the keyboard.
void AnswerPasswordDialog(pid_t pid, const std::string& typed, const std::string& key)
{
    std::optional<XWindowId> dialog = XDesktop::WaitForWindow(pid, "^Enter password$");
    ASSERT_TRUE(dialog.has_value());
    ASSERT_TRUE(XDesktop::WaitForFocus(*dialog));
    if (!typed.empty()) {
        ASSERT_TRUE(XDesktop::Type(typed));
    }
    ASSERT_TRUE(XDesktop::Key(key));
    EXPECT_TRUE(XDesktop::WaitUntilGone(*dialog));
}

TEST(PdfViewOnDisplay, PasswordTypedIntoTheDialog)
{
    const std::string missing = XDesktop::Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    TempDir dir;
    const std::string plain = dir.Path() + "/plain.pdf";
    ASSERT_TRUE(PdfWriter::Pages(3).Write(plain));
    const std::string enc = dir.Path() + "/enc.pdf";
    ASSERT_EQ(0, RunProgram({"qpdf", "--encrypt", "secret", "owner", "256", "--", plain, enc}));
    const std::string supp = dir.Path() + "/lsan.supp";
    ASSERT_TRUE(XDesktop::WriteToolkitSuppressions(supp));

    ShownViewer viewer(supp);
    ASSERT_GT(viewer.Pid(), 0);
    std::optional<XWindowId> host = XDesktop::WaitForWindow(viewer.Pid(), "^zelvane-pdfview$");
    ASSERT_TRUE(host.has_value());

    ASSERT_TRUE(viewer.Send("load " + enc));
    AnswerPasswordDialog(viewer.Pid(), "secret", "Return");
    JsonPtr loaded = viewer.Answer();
    ASSERT_NE(nullptr, loaded);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(loaded.get(), "ok")));

    ASSERT_TRUE(viewer.Send("state"));
    JsonPtr state = viewer.Answer();
    ASSERT_NE(nullptr, state);
    EXPECT_EQ(3, Num(state, "pageCount"));
    EXPECT_EQ("enc.pdf - PalisorPDF", Str(state, "title"));
    EXPECT_EQ(" / 3", Str(state, "pageTotal"));

    // The toolbar band with its page box and total is drawn.
    ASSERT_TRUE(XDesktop::MovePointerToScreen(0, 0));
    const std::string shot = dir.Path() + "/shown.png";
    ASSERT_TRUE(XDesktop::Capture(*host, shot));
    EXPECT_GE(ColoursIn(shot, 0, 30), 3u);

    // A wrong password, asked again, then Cancel: no document, the title names the file.
    ASSERT_TRUE(viewer.Send("load " + enc));
    AnswerPasswordDialog(viewer.Pid(), "wrong", "Return");
    AnswerPasswordDialog(viewer.Pid(), "", "Escape");
    JsonPtr refused = viewer.Answer();
    ASSERT_NE(nullptr, refused);
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(refused.get(), "ok")));
    EXPECT_EQ("enc.pdf - PalisorPDF", Str(refused, "title"));
    ASSERT_TRUE(viewer.Send("state"));
    state = viewer.Answer();
    ASSERT_NE(nullptr, state);
    EXPECT_EQ(0, Num(state, "pageCount"));

    ASSERT_TRUE(viewer.Send("close"));
    JsonPtr closed = viewer.Answer();
    ASSERT_NE(nullptr, closed);
    EXPECT_EQ("PalisorPDF", Str(closed, "title"));
    ASSERT_TRUE(viewer.Send("quit"));
    JsonPtr quit = viewer.Answer();
    ASSERT_NE(nullptr, quit);
    EXPECT_EQ(0, viewer.Wait());
}

// A PNG read back; pixels as 0xRRGGBB.
class Picture {
public:
    explicit Picture(const std::string& path)
        : m_s(cairo_image_surface_create_from_png(path.c_str()))
    {
        if (Ok()) cairo_surface_flush(m_s);
    }
    ~Picture() { cairo_surface_destroy(m_s); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    bool Ok() const { return cairo_surface_status(m_s) == CAIRO_STATUS_SUCCESS; }
    int Width() const { return cairo_image_surface_get_width(m_s); }
    int Height() const { return cairo_image_surface_get_height(m_s); }
    uint32_t At(int x, int y) const
    {
        const unsigned char* row =
            cairo_image_surface_get_data(m_s) + y * cairo_image_surface_get_stride(m_s);
        return reinterpret_cast<const uint32_t*>(row)[x] & 0xFFFFFF;
    }

private:
    cairo_surface_t* m_s;
};

int Channel(uint32_t c, int shift)
{
    return static_cast<int>((c >> shift) & 0xFF);
}

// The largest difference of one channel between the reference's first rows and the area of the
// picture at (left, top); -1 when the area leaves the picture.
int LargestDifference(const Picture& shot, int left, int top, const Picture& ref, int rows)
{
    rows = std::min(rows, ref.Height());
    if (left + ref.Width() > shot.Width() || top + rows > shot.Height()) return -1;
    int worst = 0;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < ref.Width(); ++x) {
            const uint32_t a = shot.At(left + x, top + y), b = ref.At(x, y);
            for (int shift : {0, 8, 16})
                worst = std::max(worst, std::abs(Channel(a, shift) - Channel(b, shift)));
        }
    return worst;
}

// How many pixels two pictures of one size differ in; -1 when the sizes differ.
long DifferingPixels(const Picture& a, const Picture& b)
{
    if (a.Width() != b.Width() || a.Height() != b.Height()) return -1;
    long n = 0;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x)
            n += a.At(x, y) != b.At(x, y) ? 1 : 0;
    return n;
}

std::vector<int> Rect(const JsonPtr& state, const char* key)
{
    std::vector<int> out;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(state.get(), key))
    {
        out.push_back(item->valueint);
    }
    return out;
}

int ScrollPos(const JsonPtr& state, const char* key)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(state.get(), "vscroll");
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(v, key);
    return cJSON_IsNumber(item) ? item->valueint : -1;
}

// Four pages of 300 x 400 points with shapes whose edges meet pixel rows at no zoom in particular.
std::string ShapesDocument(const std::string& dir)
{
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.Set(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R] /Count 4 >>");
    for (int i = 0; i < 4; ++i)
        w.Set(3 + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents 7 0 R >>");
    w.SetStream(7, "<< >>",
                "1 0 0 rg 20 20 100 50 re f 0 0 1 rg 50 150 80 80 re f "
                "0 0.5 0 RG 5 w 10 380 m 290 200 l S");
    const std::string path = dir + "/shapes.pdf";
    EXPECT_TRUE(w.Write(path));
    return path;
}

class PdfViewOnScreen : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = XDesktop::Missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        if (std::system("command -v mutool >/dev/null") != 0) GTEST_SKIP() << "needs mutool";
        ASSERT_TRUE(XDesktop::WriteToolkitSuppressions(m_supp));
    }
    std::string File(const std::string& name) const { return m_dir.Path() + "/" + name; }

    // Takes pictures of the host until check() accepts one (the presenter shows a frame a little
    // after it is painted); the last picture is left in path.
    template <typename Check>
    bool CaptureUntil(XWindowId host, const std::string& path, Check check)
    {
        XDesktop::MovePointerToScreen(0, 0);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            if (XDesktop::Capture(host, path) && check()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    TempDir m_dir;
    const std::string m_supp = m_dir.Path() + "/lsan.supp";
};

TEST_F(PdfViewOnScreen, PageEqualsMutoolDrawAndATrackClickMovesNinetyFivePercent)
{
    const std::string doc = ShapesDocument(m_dir.Path());
    ShownViewer viewer(m_supp);
    std::optional<XWindowId> host = XDesktop::WaitForWindow(viewer.Pid(), "^zelvane-pdfview$");
    ASSERT_TRUE(host.has_value());
    JsonPtr loaded = viewer.Ask("load " + doc);
    ASSERT_TRUE(Bool(loaded, "ok"));
    ASSERT_TRUE(Bool(viewer.Ask("snapshot " + File("rendered.png")), "ok"));
    JsonPtr state = viewer.Ask("state");
    ASSERT_NE(nullptr, state);
    const std::vector<int> page = Rect(state, "page");
    ASSERT_EQ(4u, page.size());
    const double zoom = cJSON_GetObjectItemCaseSensitive(state.get(), "zoom")->valuedouble;

    // The first page as mutool draws it at the window's zoom, against what the screen shows.
    char dpi[32];
    std::snprintf(dpi, sizeof dpi, "%.4f", 72.0 * zoom);
    ASSERT_EQ(0,
              RunProgram({"mutool", "draw", "-q", "-r", dpi, "-o", File("mutool.png"), doc, "1"}));
    Picture ref(File("mutool.png"));
    ASSERT_TRUE(ref.Ok());
    // Pages are laid out in whole pixels: mutool's may be a pixel larger.
    EXPECT_LE(std::abs(ref.Width() - page[2]), 1);
    EXPECT_LE(std::abs(ref.Height() - page[3]), 1);
    const int visible =
        std::min(page[3], Rect(state, "canvas")[1] + Rect(state, "canvas")[3] - page[1]);
    int worst = -1;
    const std::string shot = File("shown.png");
    CaptureUntil(*host, shot, [&] {
        Picture screen(shot);
        if (!screen.Ok()) return false;
        // The part of the page the canvas shows.
        worst = LargestDifference(screen, page[0], page[1], ref, visible);
        return worst >= 0 && worst <= 2;
    });
    EXPECT_TRUE(worst >= 0 && worst <= 2)
        << "largest channel difference from mutool draw: " << worst;
    // Framed by the shadow: its rings at 1 and 4 pixels left of the page, the background beyond.
    Picture screen(shot);
    ASSERT_TRUE(screen.Ok());
    const int mid = page[1] + 100;
    EXPECT_EQ(kShadowColors[0], screen.At(page[0] - 1, mid));
    EXPECT_EQ(kShadowColors[3], screen.At(page[0] - 4, mid));
    EXPECT_EQ(kShadowColors[3], screen.At(page[0] + page[2] + 3, mid));

    // A click on the track below the thumb scrolls one page of the bar: 95 % of the view.
    const std::vector<int> bar = Rect(state, "vscrollBar");
    const std::vector<int> view = Rect(state, "viewPort");
    ASSERT_EQ(4u, bar.size());
    ASSERT_EQ(4u, view.size());
    EXPECT_EQ(0, ScrollPos(state, "pos"));
    const int step = ScrollPos(state, "page");
    EXPECT_EQ(static_cast<int>(view[3] * 0.95), step);
    ASSERT_TRUE(XDesktop::Click(*host, bar[0] + bar[2] / 2, bar[1] + bar[3] - bar[2] - 6));
    JsonPtr moved;
    for (int i = 0; i < 100; ++i) {
        moved = viewer.Ask("state");
        if (ScrollPos(moved, "pos") != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(step, ScrollPos(moved, "pos"));
    EXPECT_EQ(step, Rect(moved, "viewPort")[1]);

    ASSERT_NE(nullptr, viewer.Ask("quit"));
    EXPECT_EQ(0, viewer.Wait());
}

// The open file replaced by a copy zelvane-pdftool signed: reload shows its signature with the
// page and the chosen zoom kept. The frame (toolbar with page and find boxes, signatures tab,
// banner) on the screen equals the tool's own rendering; both are kept in the build's viewer-frame
// folder. The signature's worst status is 4 while its signer's root is unknown, 0 once
// zelvane-store has put the root among the user's trusted roots.
TEST_F(PdfViewOnScreen, ReloadShowsTheSignatureOfTheReplacedFileAndTheFrameAsRendered)
{
    const std::string doc = File("contract.pdf");
    ASSERT_TRUE(PdfWriter::Pages(3).Write(doc));
    const std::string home = File("home");
    std::filesystem::create_directories(home);
    ShownViewer viewer(m_supp, home);
    std::optional<XWindowId> host = XDesktop::WaitForWindow(viewer.Pid(), "^zelvane-pdfview$");
    ASSERT_TRUE(host.has_value());
    ASSERT_TRUE(Bool(viewer.Ask("load " + doc), "ok"));
    ASSERT_TRUE(Bool(viewer.Ask("goto 2"), "ok"));
    JsonPtr before = viewer.Ask("state");
    ASSERT_NE(nullptr, before);
    EXPECT_FALSE(Bool(before, "banner"));

    const std::string copy = File("signed.pdf");
    ASSERT_EQ(
        0,
        RunProgram({"sh", "-c",
                    "ZELVANE_HOME=\"$1\" ZELVANE_PFX_PASSWORD=pw \"$2\" sign \"$3\" \"$4\" "
                    "--pfx \"$5\" >/dev/null",
                    "sh", home, ZELVANE_PDFTOOL_PROGRAM, doc, copy, ZELVANE_SIGN_KEYS "/rsa.p12"}));
    ASSERT_EQ(0, RunProgram({"mv", copy, doc}));
    JsonPtr reloaded = viewer.Ask("reload");
    EXPECT_TRUE(Bool(reloaded, "ok"));
    JsonPtr after = viewer.Ask("state");
    ASSERT_NE(nullptr, after);
    EXPECT_EQ(2, Num(after, "currentPage"));
    // The zoom chosen (fit width) is kept; the signatures tab makes the canvas narrower.
    EXPECT_EQ(-2, Num(before, "zoomVirtual"));
    EXPECT_EQ(-2, Num(after, "zoomVirtual"));
    EXPECT_TRUE(Bool(after, "banner"));
    EXPECT_EQ(3, Num(after, "sidebarMode"));
    EXPECT_EQ(4, Num(after, "worstSignatureStatus"));

    // As rendered by the tool and as shown on the screen: the same pixels.
    const std::string rendered = File("rendered.png"), shown = File("shown.png");
    ASSERT_TRUE(Bool(viewer.Ask("snapshot " + rendered), "ok"));
    Picture own(rendered);
    ASSERT_TRUE(own.Ok());
    long differing = -1;
    CaptureUntil(*host, shown, [&] {
        Picture screen(shown);
        differing = screen.Ok() ? DifferingPixels(own, screen) : -1;
        return differing == 0;
    });
    EXPECT_EQ(0, differing) << "pixels of the screen that differ from the tool's rendering";
    const std::filesystem::path keep = ZELVANE_VIEWER_FRAME_DIR;
    std::filesystem::create_directories(keep);
    std::filesystem::copy_file(rendered, keep / "rendered.png",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(shown, keep / "shown.png",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_NE(nullptr, viewer.Ask("quit"));
    EXPECT_EQ(0, viewer.Wait());

    ASSERT_EQ(
        0, RunProgram({"sh", "-c", "ZELVANE_HOME=\"$1\" \"$2\" import-cert ROOT \"$3\" >/dev/null",
                       "sh", home, ZELVANE_STORE_PROGRAM, ZELVANE_SIGN_KEYS "/rsa.pem"}));
    ShownViewer trusting(m_supp, home);
    ASSERT_TRUE(Bool(trusting.Ask("load " + doc), "ok"));
    JsonPtr trusted = trusting.Ask("state");
    EXPECT_TRUE(Bool(trusted, "banner"));
    EXPECT_EQ(0, Num(trusted, "worstSignatureStatus"));
    ASSERT_NE(nullptr, trusting.Ask("quit"));
    EXPECT_EQ(0, trusting.Wait());
}

} // namespace
