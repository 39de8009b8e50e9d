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
#include "tests/support/StubOpener.h"
#include "tests/support/TempDir.h"
#include "tests/support/XDesktop.h"
#include "tests/tools/zelvane-pdfview/ViewAnswers.h"

#include <algorithm>
#include <atomic>
#include <cairo.h>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The tool shown on the display, its standard input and output on pipes.
class ShownViewer {
public:
    // home: a "NAME=value" setting for the program (its state folder), or nothing; more: other
    // settings (an LSAN_OPTIONS there takes the place of the suppressions).
    explicit ShownViewer(const std::string& suppressions,
                         const std::string& program = ZELVANE_PDFVIEW_PROGRAM,
                         const std::string& home = "", std::vector<std::string> more = {})
        : m_process(program, WithSettings(std::move(more), suppressions, home), "", {"--commands"})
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
    void Kill() { m_process.Kill(); }
    // Waits for the program to end by itself, its output closing with it; one still running
    // after the deadline is killed. Its exit status; -1 when it did not end by itself quietly.
    int EndOnItsOwn()
    {
        const auto start = std::chrono::steady_clock::now();
        const bool quiet = Answer(kWindowDeadline) == nullptr;
        const bool ended = std::chrono::steady_clock::now() - start < kWindowDeadline;
        if (!ended) Kill();
        const int status = Wait();
        return quiet && ended ? status : -1;
    }

private:
    static std::vector<std::string> WithSettings(std::vector<std::string> more,
                                                 const std::string& suppressions,
                                                 const std::string& home)
    {
        const bool leakOptions = std::any_of(more.begin(), more.end(), [](const std::string& s) {
            return s.rfind("LSAN_OPTIONS=", 0) == 0;
        });
        more.insert(more.end(), {"ZELVANE_UI_PRESENTER", home});
        if (!leakOptions) more.push_back("LSAN_OPTIONS=suppressions=" + suppressions);
        return more;
    }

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

// A toolbar box of the state ("pageBox", "findLabel"...).
std::vector<int> Box(const JsonPtr& state, const char* name)
{
    std::vector<int> out;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(
                                 cJSON_GetObjectItemCaseSensitive(state.get(), "boxes"), name))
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

    // A profile whose store holds signing certificates with their keys: the test key's and the
    // demo profile's; empty when it could not be made.
    std::string HomeWithSigners() const
    {
        const std::string home = File("home");
        std::filesystem::create_directories(home);
        const int made = RunProgram(
            {"sh", "-c",
             "ZELVANE_HOME=\"$1\" ZELVANE_PFX_PASSWORD=pw \"$2\" import-pfx \"$3\" >/dev/null && "
             "ZELVANE_HOME=\"$1\" \"$2\" demo >/dev/null",
             "sh", home, ZELVANE_STORE_PROGRAM, ZELVANE_SIGN_KEYS "/rsa.p12"});
        return made == 0 ? home : "";
    }

    // A program that starts the viewer outside plug-in mode, its DDE socket in the fixture's
    // runtime folder (the one Dde reaches), its settings in a folder of the fixture's own.
    std::string NoPluginViewer() const
    {
        std::filesystem::create_directory(Runtime());
        std::filesystem::permissions(Runtime(), std::filesystem::perms::owner_all);
        const std::string program = File("pdfview-no-plugin");
        std::ofstream(program) << "#!/bin/sh\nexec env XDG_RUNTIME_DIR='" << Runtime() << "' '"
                               << ZELVANE_PDFVIEW_PROGRAM << "' --no-plugin --data-dir '"
                               << File("data") << "' \"$@\"\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        return program;
    }
    // An editor's command sent with zelvane-dde: what it printed (the status word).
    std::string Dde(const std::string& text) const
    {
        std::string out;
        RunProgram(
            {"env", "XDG_RUNTIME_DIR=" + Runtime(), ZELVANE_DDE_PROGRAM, "TARVIX", "control", text},
            &out);
        return out;
    }
    std::string Runtime() const { return File("run"); }

    TempDir m_dir;
    const std::string m_supp = m_dir.Path() + "/lsan.supp";
};

// In plug-in mode a click on a web link hands it to the host, which names it in a launch line.
TEST_F(PdfViewOnScreen, WebLinkClickPrintsTheLaunchLine)
{
    const std::string doc = File("link.pdf");
    PdfWriter w = PdfWriter::Pages(1);
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [<< /Type /Annot "
             "/Subtype /Link /Rect [0 0 612 792] /Border [0 0 0] /A << /S /URI /URI "
             "(https://example.org/seal?id=7) >> >>] >>");
    ASSERT_TRUE(w.Write(doc));
    ShownViewer viewer(m_supp);
    std::optional<XWindowId> host = XDesktop::WaitForWindow(viewer.Pid(), "^zelvane-pdfview$");
    ASSERT_TRUE(host.has_value());
    ASSERT_TRUE(Bool(viewer.Ask("load " + doc), "ok"));
    // The host's title follows the document's.
    EXPECT_TRUE(XDesktop::WaitForWindow(viewer.Pid(), "^link.pdf - PalisorPDF$").has_value());
    JsonPtr state = viewer.Ask("state");
    const std::vector<int> page = Rect(state, "page");
    ASSERT_EQ(4u, page.size());
    ASSERT_TRUE(XDesktop::Click(*host, page[0] + page[2] / 2, page[1] + 40));
    JsonPtr launch = viewer.Answer();
    ASSERT_NE(nullptr, launch);
    EXPECT_EQ("https://example.org/seal?id=7", Str(launch, "launch"));
    ASSERT_NE(nullptr, viewer.Ask("quit"));
    EXPECT_EQ(0, viewer.Wait());
}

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

// The viewer's state once the banner shows (or as it is after ten seconds).
template <typename Viewer> JsonPtr StateOnceSigned(Viewer& viewer)
{
    JsonPtr state;
    for (int i = 0; i < 100; ++i) {
        state = viewer.Ask("state");
        if (state == nullptr || Bool(state, "banner")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return state;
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
    ShownViewer viewer(m_supp, ZELVANE_PDFVIEW_PROGRAM, "ZELVANE_HOME=" + home);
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
    // The signatures are looked for once the page is shown: the banner comes with them.
    JsonPtr after = StateOnceSigned(viewer);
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
    ShownViewer trusting(m_supp, ZELVANE_PDFVIEW_PROGRAM, "ZELVANE_HOME=" + home);
    ASSERT_TRUE(Bool(trusting.Ask("load " + doc), "ok"));
    JsonPtr trusted = StateOnceSigned(trusting);
    EXPECT_TRUE(Bool(trusted, "banner"));
    EXPECT_EQ(0, Num(trusted, "worstSignatureStatus"));
    ASSERT_NE(nullptr, trusting.Ask("quit"));
    EXPECT_EQ(0, trusting.Wait());
}

// A DWORD value written into the registry of a state folder as the registry keeps it on disk
// (platform/registry/Registry.h): a folder per key with its name, a file per value.
void WriteUserDword(const std::string& home, const std::vector<std::string>& keys,
                    const std::string& name, uint32_t value)
{
    const auto utf16 = [](const std::string& ascii) {
        std::string out;
        for (char c : ascii)
            out += std::string{c, '\0'};
        return out;
    };
    const auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    };
    std::filesystem::path key = std::filesystem::path(home) / "registry" / "HKEY_CURRENT_USER";
    for (const std::string& k : keys) {
        key /= "k" + lower(k);
        std::filesystem::create_directories(key);
        std::ofstream(key / ".name", std::ios::binary) << utf16(k);
    }
    const std::string wide = utf16(name);
    std::string bytes = "ZRV1";
    for (uint32_t word : {uint32_t{4} /* REG_DWORD */, static_cast<uint32_t>(wide.size())})
        bytes.append(reinterpret_cast<const char*>(&word), 4);
    bytes += wide;
    bytes.append(reinterpret_cast<const char*>(&value), 4);
    std::ofstream(key / ("v" + lower(name)), std::ios::binary) << bytes;
}

// The viewer on its own signs: Sign File with the certificate's subject as the appearance (and
// no tips), an area dragged on the page, a certificate chosen in the selection dialog (three in
// the store); the file is signed, valid for pdfsig and qpdf, shown with its signature, and a
// click on it shows its status.
TEST_F(PdfViewOnScreen, SignFilePlacesASignatureAndAClickShowsItsStatus)
{
    const std::string doc = File("sign-me.pdf");
    ASSERT_TRUE(PdfWriter::Pages(1).Write(doc));
    const std::string home = HomeWithSigners();
    ASSERT_FALSE(home.empty());
    const std::vector<std::string> sigAP{"Software", "AppDataLow", "Software",
                                         "PalisorPDF.Zozizuvi", "SigAP"};
    WriteUserDword(home, sigAP, "Appearance", 2);
    WriteUserDword(home, sigAP, "ShowTips", 0);

    ShownViewer viewer(m_supp, NoPluginViewer(), "ZELVANE_HOME=" + home);
    ASSERT_TRUE(Bool(viewer.Ask("load " + doc), "ok"));
    std::optional<XWindowId> host =
        XDesktop::WaitForWindow(viewer.Pid(), "^sign-me.pdf - PalisorPDF$");
    ASSERT_TRUE(host.has_value());
    JsonPtr state = viewer.Ask("state");
    std::vector<int> button;
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(state.get(), "toolbar"))
    {
        const cJSON* rect = cJSON_GetObjectItemCaseSensitive(entry, "rect");
        if (cJSON_GetObjectItemCaseSensitive(entry, "command")->valueint != 439 || rect == nullptr)
            continue;
        const cJSON* v = nullptr;
        cJSON_ArrayForEach(v, rect)
        {
            button.push_back(v->valueint);
        }
    }
    ASSERT_EQ(4u, button.size()) << "Sign File is on the toolbar";
    ASSERT_TRUE(XDesktop::Click(*host, button[0] + button[2] / 2, button[1] + button[3] / 2));
    const std::vector<int> page = Rect(state, "page");
    ASSERT_EQ(4u, page.size());
    const int x = page[0] + page[2] / 4, y = page[1] + page[3] / 8;
    const std::string window = std::to_string(*host);
    ASSERT_EQ(0, RunProgram({"xdotool", "mousemove", "--sync", "--window", window,
                             std::to_string(x), std::to_string(y), "mousedown", "1"}));
    ASSERT_EQ(0, RunProgram({"xdotool", "mousemove", "--sync", "--window", window,
                             std::to_string(x + page[2] / 3), std::to_string(y + page[3] / 12),
                             "mouseup", "1"}));
    std::optional<XWindowId> chooser = XDesktop::WaitForWindow(viewer.Pid(), "^Windows Security$");
    ASSERT_TRUE(chooser.has_value()) << "the selection dialog";
    ASSERT_EQ(0, RunProgram({"xdotool", "key", "Return"}));
    ASSERT_TRUE(XDesktop::WaitUntilGone(*chooser));

    JsonPtr after = StateOnceSigned(viewer);
    ASSERT_NE(nullptr, after);
    EXPECT_TRUE(Bool(after, "banner"));
    std::string report;
    RunProgram({"pdfsig", doc}, &report);
    EXPECT_NE(std::string::npos, report.find("Signature is Valid")) << report;
    EXPECT_NE(std::string::npos, report.find("Total document signed")) << report;
    EXPECT_EQ(0, RunProgram({"qpdf", "--check", doc}));

    // The signature where it was placed, on the page as it is shown now (the signatures tab
    // opened beside it).
    const std::vector<int> shown = Rect(after, "page");
    ASSERT_EQ(4u, shown.size());
    ASSERT_TRUE(XDesktop::Click(*host, shown[0] + shown[2] / 4 + shown[2] / 6,
                                shown[1] + shown[3] / 8 + shown[3] / 24));
    std::optional<XWindowId> status =
        XDesktop::WaitForWindow(viewer.Pid(), "^Signature Validation Status$");
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(0, RunProgram({"xdotool", "key", "Escape"}));
    EXPECT_TRUE(XDesktop::WaitUntilGone(*status));
    ASSERT_NE(nullptr, viewer.Ask("quit"));
    EXPECT_EQ(0, viewer.Wait());
}

// zelvane-pdftool sign --subject where several certificates of the store match: the selection
// dialog comes up on the screen as a window of its own with the keyboard, Return takes the row
// it starts on, and the file is signed with that certificate.
TEST_F(PdfViewOnScreen, PdfToolSubjectWithSeveralMatchesAsksOnTheScreen)
{
    const std::string doc = File("unsigned.pdf");
    ASSERT_TRUE(PdfWriter::Pages(1).Write(doc));
    // "Sign" is in the subjects of the test key's certificate and the demo's signing ones.
    const std::string home = HomeWithSigners();
    ASSERT_FALSE(home.empty());
    const std::string out = File("signed.pdf");
    PipeProcess sign(ZELVANE_PDFTOOL_PROGRAM,
                     {"ZELVANE_HOME=" + home, "ZELVANE_UI_PRESENTER", "ZELVANE_UI_SCRIPT",
                      "LSAN_OPTIONS=suppressions=" + m_supp},
                     File("sign.err"), {"sign", doc, out, "--subject", "Sign"});
    ASSERT_TRUE(sign.Started());
    std::optional<XWindowId> chooser = XDesktop::WaitForWindow(sign.Pid(), "^Windows Security$");
    ASSERT_TRUE(chooser.has_value()) << "the selection dialog";
    ASSERT_TRUE(XDesktop::WaitForFocus(*chooser));
    ASSERT_TRUE(XDesktop::Key("Return"));
    EXPECT_TRUE(XDesktop::WaitUntilGone(*chooser));
    std::ifstream errors(File("sign.err"));
    EXPECT_EQ(0, sign.Wait()) << std::string(std::istreambuf_iterator<char>(errors), {});
    std::string report;
    RunProgram({"pdfsig", out}, &report);
    EXPECT_NE(std::string::npos, report.find("Signature is Valid")) << report;
    EXPECT_NE(std::string::npos, report.find("Total document signed")) << report;
}

// How many pixels of the area [x0, x1) x [y0, y1) show white under HighlightColor #ff00ff: full
// red and blue, green between low and high (160 at the mark's first opacity, 95 of 255; lower
// opacities leave more of the white's green).
int Tinted(const Picture& shot, int x0, int y0, int x1, int y1, int low = 157, int high = 163)
{
    int n = 0;
    for (int y = std::max(y0, 0); y < std::min(y1, shot.Height()); ++y)
        for (int x = std::max(x0, 0); x < std::min(x1, shot.Width()); ++x) {
            const uint32_t c = shot.At(x, y);
            const int green = Channel(c, 8);
            n += Channel(c, 16) >= 252 && Channel(c, 0) >= 252 && green >= low && green <= high ? 1
                                                                                                : 0;
        }
    return n;
}

// A document pdflatex made with its SyncTeX file (tests/data/synctex), in the viewer outside
// plug-in mode with the inverse-search template and the mark's colour from a settings file: a
// double click on a line of text runs the template's program (a recorder of its arguments) with
// the source and the line that "synctex edit" gives for the point; a forward search asked through
// zelvane-dde, as an editor asks it, shows the line's page with the box "synctex view" gives in
// HighlightColor, which stays while HighlightPermanent is on and is gone within about a second
// otherwise.
TEST_F(PdfViewOnScreen, DoubleClickRunsTheEditorAndForwardSearchMarksTheLine)
{
    const char* source = std::getenv("ZELVANE_SOURCE_DIR");
    ASSERT_NE(nullptr, source) << "set by ctest";
    for (const char* name : {"sync.pdf", "sync.synctex.gz", "sync.tex"})
        std::filesystem::copy_file(std::string(source) + "/tests/data/synctex/" + name, File(name));
    // The SyncTeX parser keeps a buffer of every scanner it opens after the scanner is freed.
    std::ofstream(m_supp, std::ios::app) << "leak:synctex_scanner_new_with_output_file\n";
    const std::string pdf = File("sync.pdf"), tex = File("sync.tex"), editor = File("editor");
    std::filesystem::copy_file(ZELVANE_ARGV_RECORDER, editor);
    const std::string program = NoPluginViewer();
    const auto settings = [&](bool permanent) {
        const std::string path = File("settings.txt");
        std::ofstream(path) << "InverseSearchCmdLine = \"" << editor << "\" %l %f\r\n"
                            << "ForwardSearch [\r\n\tHighlightColor = #ff00ff\r\n"
                            << "\tHighlightPermanent = " << (permanent ? "true" : "false")
                            << "\r\n]\r\n";
        return "settings " + path;
    };

    ShownViewer viewer(m_supp, program);
    std::optional<XWindowId> host = XDesktop::WaitForWindow(viewer.Pid(), "^zelvane-pdfview$");
    ASSERT_TRUE(host.has_value());
    ASSERT_TRUE(Bool(viewer.Ask(settings(true)), "ok"));
    ASSERT_EQ("0x8000\n", Dde("[Open(\"" + pdf + "\")]"));
    JsonPtr state = viewer.Ask("state");
    ASSERT_EQ(1, Num(state, "currentPage"));
    std::vector<int> page = Rect(state, "page");
    ASSERT_EQ(4u, page.size());
    double zoom = cJSON_GetObjectItemCaseSensitive(state.get(), "zoom")->valuedouble;

    // "synctex edit -o 1:300:150:sync.pdf": line 12.
    ASSERT_TRUE(XDesktop::MovePointerTo(*host, page[0] + static_cast<int>(300 * zoom),
                                        page[1] + static_cast<int>(150 * zoom)));
    ASSERT_TRUE(XDesktop::DoubleClickHere());
    std::string args;
    for (int wait = 0; wait < 200 && !std::filesystem::exists(editor + ".args"); wait++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream recorded(editor + ".args");
    for (std::string line; std::getline(recorded, line);)
        args += line + "\n";
    EXPECT_EQ("12\n" + tex + "\n", args);

    // "synctex view -i 21:0:sync.tex -o sync.pdf": page 2, h 110.854279, v 154.523834,
    // W 388.542938, H 10.626775; the mark is that box rounded outward, 110 143 390 12.
    ASSERT_EQ("0x8000\n", Dde("[ForwardSearch(\"" + pdf + "\",\"" + tex + "\",21,0)]"));
    state = viewer.Ask("state");
    EXPECT_EQ(2, Num(state, "currentPage"));
    page = Rect(state, "page");
    ASSERT_EQ(4u, page.size());
    zoom = cJSON_GetObjectItemCaseSensitive(state.get(), "zoom")->valuedouble;
    const auto at = [&](double x, double y) {
        return std::pair{page[0] + static_cast<int>(std::lround(x * zoom)),
                         page[1] + static_cast<int>(std::lround(y * zoom))};
    };
    // Inside the box, two pixels in from its edges; the text's glyphs take part of it.
    const auto [left, top] = at(110, 143);
    const auto [right, bottom] = at(500, 155);
    const int inside = (right - left - 4) * (bottom - top - 4);
    ASSERT_GT(inside, 0);
    const std::string shot = File("marked.png");
    int marked = 0;
    CaptureUntil(*host, shot, [&] {
        Picture screen(shot);
        marked = screen.Ok() ? Tinted(screen, left + 2, top + 2, right - 2, bottom - 2) : 0;
        return marked * 2 > inside;
    });
    EXPECT_GT(marked * 2, inside) << "of " << inside << " pixels in the line's box; " << shot;
    // Nothing beside it: the page's margin left of the box and the white below the last line.
    Picture screen(shot);
    ASSERT_TRUE(screen.Ok());
    const auto [margin, below] = at(60, 170);
    EXPECT_EQ(0, Tinted(screen, margin, top, left - 2, bottom, 0, 250));
    EXPECT_EQ(0, Tinted(screen, left, below, right, below + 20, 0, 250));

    // Not permanent: the mark of line 19 fades (400 ms, then four steps of 100 ms) and goes.
    ASSERT_TRUE(Bool(viewer.Ask(settings(false)), "ok"));
    ASSERT_EQ("0x8000\n", Dde("[ForwardSearch(\"" + pdf + "\",\"" + tex + "\",19,0)]"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(XDesktop::Capture(*host, shot));
    Picture faded(shot);
    ASSERT_TRUE(faded.Ok());
    // Lines 19 and 21: from the top of the first box to the foot of the second.
    EXPECT_EQ(0, Tinted(faded, left, at(110, 129).second, right, bottom, 0, 250)) << shot;

    ASSERT_NE(nullptr, viewer.Ask("quit"));
    EXPECT_EQ(0, viewer.Wait());
}

// Two editors at once: one opens an encrypted document, and its command is acknowledged while
// the password dialog is still on the screen; the other's command on a document already shown
// is served meanwhile, at once. Then the person types the password and the document shows.
TEST_F(PdfViewOnScreen, AnEditorIsServedWhileThePasswordDialogIsUp)
{
    const std::string plain = File("plain.pdf"), locked = File("locked.pdf");
    ASSERT_TRUE(PdfWriter::Pages(3).Write(plain));
    ASSERT_EQ(0, RunProgram({"qpdf", "--encrypt", "secret", "owner", "256", "--", plain, locked}));
    ShownViewer viewer(m_supp, NoPluginViewer());
    ASSERT_TRUE(XDesktop::WaitForWindow(viewer.Pid(), "^zelvane-pdfview$").has_value());
    // How long an editor's call takes with no dialog up: starting the client is part of it.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ("0x8000\n", Dde("[Open(\"" + plain + "\")]"));
    const auto plainCall = std::chrono::steady_clock::now() - start;

    std::string opened;
    std::thread first([&] { opened = Dde("[Open(\"" + locked + "\")]"); });
    std::optional<XWindowId> dialog = XDesktop::WaitForWindow(viewer.Pid(), "^Enter password$");
    // The first editor has its answer while the dialog is up: its client has ended.
    first.join();
    ASSERT_TRUE(dialog.has_value());
    EXPECT_TRUE(XDesktop::IsMapped(*dialog));
    EXPECT_EQ("0x8000\n", opened);

    start = std::chrono::steady_clock::now();
    EXPECT_EQ("0x8000\n", Dde("[GotoPage(\"" + plain + "\",2)]"));
    const auto served = std::chrono::steady_clock::now() - start;
    EXPECT_LT(served, plainCall + std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::milliseconds>(served).count() << " ms, "
        << std::chrono::duration_cast<std::chrono::milliseconds>(plainCall).count()
        << " ms with no dialog";
    EXPECT_TRUE(XDesktop::IsMapped(*dialog));

    // The person comes back to the dialog and answers it.
    std::optional<XWindowGeometry> box = XDesktop::Geometry(*dialog);
    ASSERT_TRUE(box.has_value());
    ASSERT_TRUE(XDesktop::Click(*dialog, box->width / 2, 8));
    ASSERT_TRUE(XDesktop::WaitForFocus(*dialog));
    ASSERT_TRUE(XDesktop::Type("secret"));
    ASSERT_TRUE(XDesktop::Key("Return"));
    EXPECT_TRUE(XDesktop::WaitUntilGone(*dialog));
    // The document shows in a window of its own, all three pages of it.
    EXPECT_TRUE(XDesktop::WaitForWindow(viewer.Pid(), "^locked.pdf - PalisorPDF$").has_value());
    EXPECT_EQ("0x8000\n", Dde("[GotoPage(\"" + locked + "\",3)]"));
    // The first window kept the plain document, at the page the second editor asked for.
    JsonPtr state = viewer.Ask("state");
    EXPECT_EQ(plain, Str(state, "path"));
    EXPECT_EQ(2, Num(state, "currentPage"));

    ASSERT_NE(nullptr, viewer.Ask("quit"));
    // The leak checker would change the exit status: the acknowledgements left nothing behind.
    EXPECT_EQ(0, viewer.Wait());
}

// A library's stack overflow on a thread of each kind: the crash report is written and the notice
// shows on the screen, where OK opens the report's folder; the viewer then ends with exit code 1.
// An overflow on the display's own thread leaves the process nothing to show the notice with: a
// separate program shows it on the same display, and the viewer still ends.
TEST_F(PdfViewOnScreen, AStackOverflowOnAnyThreadIsReportedAndNoticed)
{
    const std::string doc = ShapesDocument(m_dir.Path());
    const char* path = std::getenv("PATH");
    const struct {
        std::string thread;
        bool notice;
    } rows[] = {{"early-thread", true}, {"std-thread", true}, {"pthread", true},
                {"glib-thread", true},  {"render", true},     {"toolkit", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.thread);
        const std::string home = File("home-" + row.thread), trigger = home + "/fault";
        const std::string data = home + "/data", program = home + "/pdfview";
        std::filesystem::create_directories(data);
        // The crash files go to the viewer's data folder.
        std::ofstream(program) << "#!/bin/sh\nexec env LD_PRELOAD='" ZELVANE_FAULT_LIBRARY "' '"
                               << ZELVANE_PDFVIEW_PROGRAM << "' --data-dir '" << data
                               << "' \"$@\"\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        ShownViewer viewer(
            m_supp, program, "ZELVANE_HOME=" + home,
            {"ZELVANE_FAULT_THREAD=" + row.thread, "ZELVANE_FAULT_TRIGGER=" + trigger,
             "PATH=" + MakeOpener(home) + ":" + (path != nullptr ? path : ""),
             // The crash handler's own signal handling is what is tried: the sanitizers keep out
             // of it (and give no thread a signal stack of theirs), and take the preloaded
             // library ahead of their runtime.
             "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:"
             "allow_user_segv_handler=1:use_sigaltstack=0:detect_leaks=0:"
             "verify_asan_link_order=0",
             "UBSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0"});
        ASSERT_TRUE(XDesktop::WaitForWindow(viewer.Pid(), "^zelvane-pdfview$").has_value());
        ASSERT_TRUE(Bool(viewer.Ask("load " + doc), "ok"));
        std::ofstream(trigger).put('\n');
        if (row.notice) {
            // The box is a program apart, whichever thread crashed, with no window manager to
            // focus it.
            std::optional<XWindowId> notice =
                XDesktop::WaitForWindow(0, "^PalisorPDF detected a crash$");
            EXPECT_TRUE(notice.has_value());
            if (notice.has_value())
                RunProgram({"xdotool", "windowfocus", "--sync", std::to_string(*notice)});
            if (notice.has_value() && XDesktop::WaitForFocus(*notice)) XDesktop::Key("Return");
        }
        EXPECT_EQ(1, viewer.EndOnItsOwn());
        std::string report, opened;
        std::getline(std::ifstream(data + "/crash.txt"), report, '\0');
        EXPECT_NE(std::string::npos, report.find("Exception: C00000FD STACK_OVERFLOW")) << report;
        EXPECT_TRUE(std::filesystem::exists(data + "/crash.dmp"));
        // The notice is a program of its own that outlives the viewer: the folder it opens on
        // Return is asked for after the viewer has ended.
        const auto noticeDeadline = std::chrono::steady_clock::now() + kWindowDeadline;
        while (row.notice && !std::filesystem::exists(home + "/tools/opened") &&
               std::chrono::steady_clock::now() < noticeDeadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::getline(std::ifstream(home + "/tools/opened"), opened);
        EXPECT_EQ(row.notice ? data : "", opened);
    }
}

// An X server of the test's own, which the test may end as a person's session ends. A number
// whose abstract socket a server this test cannot see already holds (one of another container)
// is not reached by clients: the next number is tried, the first held meanwhile.
class OwnXServer {
public:
    OwnXServer()
    {
        for (int attempt = 0; attempt < 10 && m_display.empty(); ++attempt) {
            std::string display;
            // The server's own choice first; then numbers far from the ones servers choose
            // (the first free one), since a number it chose was unreached and another server
            // of the same run may be choosing it again.
            const std::string number =
                attempt == 0 ? "" : ":" + std::to_string(300 + (getpid() + attempt * 37) % 600);
            const pid_t pid = Start(number, &display);
            if (pid == 0) break;
            std::string info;
            if (RunProgram({"xdpyinfo", "-display", display}, &info) == 0) {
                m_pid = pid;
                m_display = display;
            } else {
                m_unreached.push_back(pid);
            }
        }
    }
    ~OwnXServer()
    {
        End();
        for (const pid_t pid : m_unreached)
            Stop(pid);
    }
    // Empty when no server could be reached.
    const std::string& Display() const { return m_display; }
    void End()
    {
        Stop(m_pid);
        m_pid = 0;
    }

private:
    // The server's process (0 when it did not start), its display in *display.
    static pid_t Start(const std::string& number, std::string* display)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return 0;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<const char*> argv = {"Xvfb",        "-displayfd", "3",   "-screen", "0",
                                         "1024x768x24", "-nolisten",  "tcp", "-noreset"};
        if (!number.empty()) argv.insert(argv.begin() + 1, number.c_str());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv.data()),
                         environ) != 0)
            pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        // The server writes its number once it listens.
        pollfd p{fds[0], POLLIN, 0};
        char buf[16]{};
        if (pid != 0 && poll(&p, 1, 30000) == 1 && read(fds[0], buf, sizeof(buf) - 1) > 0)
            *display = ":" + std::string(buf, std::strcspn(buf, "\n"));
        close(fds[0]);
        if (pid != 0 && display->empty()) {
            Stop(pid);
            pid = 0;
        }
        return pid;
    }
    static void Stop(pid_t pid)
    {
        if (pid == 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    pid_t m_pid = 0;
    std::string m_display;
    std::vector<pid_t> m_unreached;
};

// The page of a file in a settings file (0 when the file has no entry there).
int RememberedPage(const std::string& settings, const std::string& doc)
{
    std::string text;
    std::getline(std::ifstream(settings), text, '\0');
    const size_t entry = text.find("FilePath = " + doc + "\r\n");
    if (entry == std::string::npos) return 0;
    const size_t end = text.find("\n\t]", entry); // the entry's own end, not a list's inside
    const size_t page = text.find("\t\tPageNo = ", entry);
    return page < end ? std::atoi(text.c_str() + page + 11) : 1;
}

// The X server ends under the viewer (the session is over, the server killed): it keeps the page
// it showed, as on quitting, and leaves no temporary file behind.
TEST_F(PdfViewOnScreen, ADisplayGoingAwayKeepsThePageShown)
{
    if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "needs Xvfb";
    const std::string doc = File("kept.pdf"), data = File("data");
    ASSERT_TRUE(PdfWriter::Pages(6).Write(doc));
    OwnXServer server;
    ASSERT_FALSE(server.Display().empty());
    ShownViewer viewer(m_supp, NoPluginViewer(), "ZELVANE_HOME=" + File("home"),
                       {"DISPLAY=" + server.Display()});
    ASSERT_TRUE(Bool(viewer.Ask("open " + doc), "ok"));
    ASSERT_EQ(4, Num(viewer.Ask("goto 4"), "currentPage"));
    const std::string settings = data + "/PalisorPDF_Settings.txt";
    // Opening remembered the file at its first page; the fourth is in no file yet.
    ASSERT_EQ(1, RememberedPage(settings, doc));
    server.End();
    EXPECT_EQ(1, viewer.EndOnItsOwn());
    std::string kept;
    std::getline(std::ifstream(settings), kept, '\0');
    EXPECT_EQ(4, RememberedPage(settings, doc)) << kept;
    for (const auto& e : std::filesystem::directory_iterator(data))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find("Settings.txt."))
            << e.path();
}

// A toolbar entry of the state (a button, or the room of the page box 434 or the find box 435).
struct ToolbarEntry {
    bool visible = false, whole = false, checked = false;
    std::vector<int> rect;
};
std::map<int, ToolbarEntry> ToolbarEntries(const JsonPtr& state)
{
    std::map<int, ToolbarEntry> out;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(state.get(), "toolbar"))
    {
        ToolbarEntry& e = out[cJSON_GetObjectItemCaseSensitive(item, "command")->valueint];
        e.visible = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "visible"));
        e.whole = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "whole"));
        e.checked = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "checked"));
        const cJSON* v = nullptr;
        cJSON_ArrayForEach(v, cJSON_GetObjectItemCaseSensitive(item, "rect"))
        {
            e.rect.push_back(v->valueint);
        }
    }
    return out;
}

// A display that scales its windows (GDK_SCALE=2) scales the viewer as a whole, as the toolkit's
// own programs are: the toolbar, its buttons, its text, its boxes and the page at actual size
// twice as large as at scale 1, the find box whole on the toolbar, the text drawn at the size of
// its box. The toolbar is then wider than the window: the find box gives up some width and the
// entries past the end are offered by the band's chevron, to the mouse and the keyboard. A
// window as narrow at scale 1 does the same.
TEST(PdfViewOnDisplay, AScaledDisplayScalesTheWholeWindow)
{
    const std::string missing = XDesktop::Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    TempDir dir;
    const std::string doc = dir.Path() + "/words.pdf";
    ASSERT_TRUE(PdfWriter::Words().Write(doc));
    const std::string supp = dir.Path() + "/lsan.supp";
    ASSERT_TRUE(XDesktop::WriteToolkitSuppressions(supp));
    struct Seen {
        JsonPtr state;
        int toolbar = 0, labelInk = 0, pageWidth = 0, pageHeight = 0;
        std::vector<int> button, findBox;
    };
    // Rows of the box that hold dark pixels: the height of its text as drawn.
    auto inkRows = [](const Picture& shot, const std::vector<int>& r) {
        int rows = 0;
        for (int y = r[1]; y < r[1] + r[3] && y < shot.Height(); ++y) {
            bool ink = false;
            for (int x = r[0]; x < r[0] + r[2] && x < shot.Width(); ++x)
                ink = ink || (Channel(shot.At(x, y), 0) < 0x60 && Channel(shot.At(x, y), 8) < 0x60);
            rows += ink;
        }
        return rows;
    };
    // The find box lies whole on the toolbar, within the frame and before the chevron; on the
    // screen its inside is left white across and its right edge is drawn. The ink of its label.
    auto findBoxShown = [&](XWindowId host, const JsonPtr& state, const std::string& shot) {
        const std::vector<int> frame = Rect(state, "frame"), canvas = Rect(state, "canvas");
        const std::vector<int> findBox = Box(state, "findBox"), findLabel = Box(state, "findLabel");
        const std::vector<int> chevron = Rect(state, "chevron");
        EXPECT_TRUE(ToolbarEntries(state)[435].whole);
        EXPECT_LE(findBox[0] + findBox[2], frame[2]);
        EXPECT_LE(findBox[1] + findBox[3], canvas[1]);
        if (chevron.size() == 4) {
            EXPECT_LE(findBox[0] + findBox[2], chevron[0]);
        }
        XDesktop::MovePointerToScreen(0, 0);
        bool drawn = false;
        int ink = 0;
        for (int i = 0; i < 50 && !drawn; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!XDesktop::Capture(host, shot)) continue;
            Picture picture(shot);
            if (!picture.Ok() || picture.Width() < findBox[0] + findBox[2]) continue;
            const int y = findBox[1] + findBox[3] / 2;
            bool white = true;
            for (int x = findBox[0] + 4; x < findBox[0] + findBox[2] - 4; ++x)
                white = white && picture.At(x, y) == 0xFFFFFF;
            drawn = white && picture.At(findBox[0] + findBox[2] - 1, y) != 0xFFFFFF;
            ink = inkRows(picture, findLabel);
        }
        EXPECT_TRUE(drawn) << shot;
        return ink;
    };
    // The entries the toolbar has no room for: the chevron offers them all, and the keyboard
    // chooses "Rotate Left", the first to go, which then turns the page. The chevron is opened
    // with a click, or byKeyboard: Tab from the document goes round the window's keyboard places
    // and reaches it after the boxes, and Enter opens it.
    auto overflow = [&](ShownViewer& viewer, XWindowId host, const JsonPtr& state,
                        bool byKeyboard) {
        std::map<int, ToolbarEntry> entries = ToolbarEntries(state);
        std::vector<int> cut;
        for (const auto& [command, e] : entries)
            if (e.visible && !e.whole) cut.push_back(command);
        const std::vector<int> chevron = Rect(state, "chevron");
        ASSERT_FALSE(cut.empty());
        ASSERT_EQ(4u, chevron.size());
        EXPECT_FALSE(entries[411].whole);
        const int rotation = Num(state, "rotation");
        if (byKeyboard) {
            ASSERT_TRUE(
                XDesktop::Click(host, (chevron[0] + 20) / 2, Rect(state, "canvas")[1] + 40));
            std::vector<std::string> places;
            for (int i = 0; i < 6 && (places.empty() || places.back() != "rebar"); ++i) {
                ASSERT_TRUE(XDesktop::Key("Tab"));
                std::string focus;
                for (int k = 0; k < 20; ++k) {
                    focus = Str(viewer.Ask("state"), "focus");
                    if (places.empty() || focus != places.back()) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                places.push_back(focus);
            }
            ASSERT_FALSE(places.empty());
            ASSERT_EQ("rebar", places.back()) << ::testing::PrintToString(places);
            ASSERT_TRUE(XDesktop::Key("Return"));
        } else {
            ASSERT_TRUE(
                XDesktop::Click(host, chevron[0] + chevron[2] / 2, chevron[1] + chevron[3] / 2));
        }
        std::vector<int> offered;
        int hot = -1;
        for (int i = 0; i < 50 && offered.empty(); ++i) {
            JsonPtr m = viewer.Ask("menu");
            const cJSON* item = nullptr;
            cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(m.get(), "items"))
            {
                offered.push_back(cJSON_GetObjectItemCaseSensitive(item, "id")->valueint);
            }
            if (offered.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::sort(offered.begin(), offered.end());
        EXPECT_EQ(cut, offered);
        for (size_t i = 0; i <= offered.size() && hot != 411; ++i) {
            ASSERT_TRUE(XDesktop::Key("Down"));
            JsonPtr m = viewer.Ask("menu");
            const cJSON* item = nullptr;
            cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(m.get(), "items"))
            {
                if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "hot")))
                    hot = cJSON_GetObjectItemCaseSensitive(item, "id")->valueint;
            }
        }
        ASSERT_EQ(411, hot);
        ASSERT_TRUE(XDesktop::Key("Return"));
        int turned = rotation;
        for (int i = 0; i < 50 && turned == rotation; ++i) {
            turned = Num(viewer.Ask("state"), "rotation");
            if (turned == rotation) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_NE(rotation, turned);
    };
    std::vector<Seen> seen;
    for (const char* scale : {"1", "2"}) {
        SCOPED_TRACE(std::string("GDK_SCALE=") + scale);
        ShownViewer viewer(supp, ZELVANE_PDFVIEW_PROGRAM, "", {std::string("GDK_SCALE=") + scale});
        std::optional<XWindowId> host = XDesktop::WaitForWindow(viewer.Pid(), "^zelvane-pdfview$");
        ASSERT_TRUE(host.has_value());
        ASSERT_TRUE(Bool(viewer.Ask("load " + doc), "ok"));
        Seen s;
        s.state = viewer.Ask("state");
        ASSERT_NE(nullptr, s.state);
        const std::vector<int> frame = Rect(s.state, "frame"), canvas = Rect(s.state, "canvas");
        ASSERT_EQ(4u, frame.size());
        ASSERT_EQ(4u, canvas.size());
        s.toolbar = canvas[1];
        s.findBox = Box(s.state, "findBox");
        ASSERT_EQ(4u, s.findBox.size());
        ASSERT_EQ(4u, Box(s.state, "findLabel").size());
        s.button = ToolbarEntries(s.state)[3012].rect;
        ASSERT_EQ(4u, s.button.size());
        s.labelInk = findBoxShown(*host, s.state, dir.Path() + "/scale" + scale + ".png");
        // A window of 1000 pixels has room for everything at scale 1, not at scale 2.
        if (scale == std::string("1")) {
            EXPECT_TRUE(Rect(s.state, "chevron").empty());
        } else {
            overflow(viewer, *host, s.state, false);
        }
        // The page at actual size.
        ASSERT_NE(nullptr, viewer.Ask("command 441"));
        JsonPtr actual;
        for (int i = 0; i < 50; ++i) {
            actual = viewer.Ask("state");
            if (Num(actual, "zoomVirtual") == 100) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const std::vector<int> page = Rect(actual, "page");
        ASSERT_EQ(4u, page.size());
        s.pageWidth = page[2];
        s.pageHeight = page[3];
        if (scale == std::string("1")) {
            // About as narrow as the window at scale 2 is in pixels of scale 1.
            SCOPED_TRACE("narrow");
            const int narrow = 600;
            ASSERT_EQ(0, RunProgram({"xdotool", "windowsize", "--sync", std::to_string(*host),
                                     std::to_string(narrow), std::to_string(frame[3])}));
            JsonPtr state;
            for (int i = 0; i < 50; ++i) {
                state = viewer.Ask("state");
                if (Rect(state, "frame").at(2) == narrow) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ASSERT_EQ(narrow, Rect(state, "frame").at(2));
            findBoxShown(*host, state, dir.Path() + "/narrow.png");
            overflow(viewer, *host, state, true);
        }
        seen.push_back(std::move(s));
        ASSERT_NE(nullptr, viewer.Ask("quit"));
        EXPECT_EQ(0, viewer.Wait());
    }
    const Seen &one = seen[0], &two = seen[1];
    // The bars keep a border of a pixel: twice as high, as are the buttons.
    EXPECT_NEAR(2 * one.toolbar, two.toolbar, 2) << one.toolbar << " " << two.toolbar;
    EXPECT_EQ(2 * one.button[2], two.button[2]);
    EXPECT_EQ(2 * one.button[3], two.button[3]);
    ASSERT_GT(one.labelInk, 4);
    EXPECT_GE(two.labelInk * 10, one.labelInk * 17) << one.labelInk << " " << two.labelInk;
    EXPECT_LE(two.labelInk * 10, one.labelInk * 23) << one.labelInk << " " << two.labelInk;
    EXPECT_NEAR(2 * one.pageWidth, two.pageWidth, 2);
    EXPECT_NEAR(2 * one.pageHeight, two.pageHeight, 2);
}

// The longest row of pixels of exactly the colour within r (x, y, width, height).
int LongestRun(const Picture& shot, const std::vector<int>& r, uint32_t colour)
{
    int longest = 0;
    for (int y = std::max(0, r[1]); y < r[1] + r[3] && y < shot.Height(); ++y)
        for (int x = std::max(0, r[0]), run = 0; x < r[0] + r[2] && x < shot.Width(); ++x) {
            run = shot.At(x, y) == colour ? run + 1 : 0;
            longest = std::max(longest, run);
        }
    return longest;
}

// The bounds (x, y, width, height) of the pixels within r whose red is at least red; empty
// without any.
std::vector<int> InkBounds(const Picture& shot, const std::vector<int>& r, int red)
{
    int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
    for (int y = std::max(0, r[1]); y < r[1] + r[3] && y < shot.Height(); ++y)
        for (int x = std::max(0, r[0]); x < r[0] + r[2] && x < shot.Width(); ++x)
            if (Channel(shot.At(x, y), 16) >= red) {
                left = std::min(left, x);
                top = std::min(top, y);
                right = std::max(right, x);
                bottom = std::max(bottom, y);
            }
    if (right < 0) return {};
    return {left, top, right - left + 1, bottom - top + 1};
}

// At GDK_SCALE=2 the parts the windows draw themselves are drawn at the scale, as the
// toolkit's own programs draw theirs: the outline's expander box, the sidebar's close box and
// its title (whole inside its band), and the check boxes of the Options dialog are twice as
// large as at scale 1.
TEST(PdfViewOnDisplay, AScaledDisplayDrawsTheControlsAtItsScale)
{
    const std::string missing = XDesktop::Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    TempDir dir;
    // The words' outline entry with an entry inside, so that it has an expander.
    PdfWriter words = PdfWriter::Words();
    words.Set(5, "<< /Title (Start) /Parent 4 0 R /Dest [10 0 R /Fit] /First 6 0 R /Last 6 0 R "
                 "/Count -1 >>");
    words.Set(6, "<< /Title (Inside) /Parent 5 0 R /Dest [12 0 R /Fit] >>");
    const std::string doc = dir.Path() + "/outline.pdf";
    ASSERT_TRUE(words.Write(doc));
    const std::string supp = dir.Path() + "/lsan.supp";
    ASSERT_TRUE(XDesktop::WriteToolkitSuppressions(supp));
    // On its own, where the sidebar has its close box; its settings in the test's folder.
    const std::string program = dir.Path() + "/pdfview-no-plugin";
    std::ofstream(program) << "#!/bin/sh\nexec '" << ZELVANE_PDFVIEW_PROGRAM
                           << "' --no-plugin --data-dir '" << dir.Path() << "/data' \"$@\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    constexpr uint32_t kExpanderEdge = 0xA0A0A0, kCheckBoxEdge = 0x333333, kStrip = 0x262626;
    struct Seen {
        int expander = 0, checkBox = 0;
        std::vector<int> title, cross;
    };
    std::vector<Seen> seen;
    for (int scale : {1, 2}) {
        SCOPED_TRACE("GDK_SCALE=" + std::to_string(scale));
        ShownViewer viewer(supp, program, "ZELVANE_HOME=" + dir.Path(),
                           {"GDK_SCALE=" + std::to_string(scale)});
        std::optional<XWindowId> host = XDesktop::WaitForWindow(viewer.Pid(), "^zelvane-pdfview$");
        ASSERT_TRUE(host.has_value());
        ASSERT_TRUE(Bool(viewer.Ask("load " + doc), "ok"));
        Seen s;
        JsonPtr state;
        std::vector<int> sidebar, tree, close;
        bool bandAbove = false;
        const std::string shot = dir.Path() + "/sidebar" + std::to_string(scale) + ".png";
        // Measured until two pictures in a row agree: the sidebar is then drawn whole.
        bool steady = false;
        for (int i = 0; i < 100 && !steady; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            state = viewer.Ask("state");
            sidebar = Rect(state, "sidebar");
            tree = Rect(state, "bookmarksTree");
            close = Rect(state, "sidebarClose");
            if (tree.size() != 4 || sidebar.size() != 4 || close.size() != 4 ||
                !XDesktop::Capture(*host, shot))
                continue;
            Picture picture(shot);
            if (!picture.Ok()) continue;
            const Seen before = s;
            // Inside the tree's edge, which is of the same colour.
            s.expander = LongestRun(picture, {tree[0] + 4, tree[1] + 4, tree[2] - 8, tree[3] - 8},
                                    kExpanderEdge);
            // The title: the light ink between the sidebar's top and the tree, left of the box.
            s.title = InkBounds(
                picture, {tree[0], sidebar[1], close[0] - tree[0], tree[1] - sidebar[1]}, 0x90);
            s.cross = InkBounds(picture, close, 0x70);
            // Above the title its band's own colour, over the title's width.
            bandAbove = s.title.size() == 4 && s.title[1] >= 2 * scale;
            for (int y = bandAbove ? s.title[1] - 2 * scale : 0; bandAbove && y < s.title[1]; ++y)
                for (int x = s.title[0]; x < s.title[0] + s.title[2]; ++x)
                    bandAbove = bandAbove && picture.At(x, y) == kStrip;
            steady = s.expander > 1 && s.title.size() == 4 && s.cross.size() == 4 &&
                     s.expander == before.expander && s.title == before.title &&
                     s.cross == before.cross;
        }
        ASSERT_TRUE(steady) << shot;
        EXPECT_TRUE(bandAbove) << shot;

        // The Options dialog's check boxes; Escape ends it and the command answers.
        ASSERT_TRUE(viewer.Send("command 552"));
        std::optional<XWindowId> options = XDesktop::WaitForWindow(viewer.Pid(), "Options$");
        ASSERT_TRUE(options.has_value());
        ASSERT_TRUE(XDesktop::WaitForFocus(*options));
        const std::string dialogShot = dir.Path() + "/options" + std::to_string(scale) + ".png";
        // Again until two pictures agree.
        for (int i = 0, last = -1; i < 100 && (s.checkBox == 0 || s.checkBox != last); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!XDesktop::Capture(*options, dialogShot)) continue;
            Picture picture(dialogShot);
            if (!picture.Ok()) continue;
            last = s.checkBox;
            s.checkBox =
                LongestRun(picture, {0, 0, picture.Width(), picture.Height()}, kCheckBoxEdge);
        }
        ASSERT_TRUE(XDesktop::Key("Escape"));
        EXPECT_TRUE(XDesktop::WaitUntilGone(*options));
        EXPECT_NE(nullptr, viewer.Answer());
        EXPECT_EQ(13 * scale, s.checkBox) << dialogShot;
        seen.push_back(std::move(s));
        ASSERT_NE(nullptr, viewer.Ask("quit"));
        EXPECT_EQ(0, viewer.Wait());
    }
    const Seen &one = seen[0], &two = seen[1];
    EXPECT_EQ(9, one.expander);
    EXPECT_EQ(2 * one.expander, two.expander);
    // Text and strokes are drawn anew at each size, not magnified: about twice as large.
    auto twice = [](int a, int b) { return b * 10 >= a * 17 && b * 10 <= a * 23; };
    EXPECT_TRUE(twice(one.title[3], two.title[3])) << one.title[3] << " " << two.title[3];
    EXPECT_TRUE(twice(one.title[2], two.title[2])) << one.title[2] << " " << two.title[2];
    EXPECT_TRUE(twice(one.cross[2], two.cross[2])) << one.cross[2] << " " << two.cross[2];
    EXPECT_TRUE(twice(one.cross[3], two.cross[3])) << one.cross[3] << " " << two.cross[3];
}

// The viewer outside plug-in mode: documents opened and closed leave their thumbnails on the
// start page, a click on one opens it, a right click brings the start page's menu; the About
// window's copy and the properties window's reach the X clipboard.
class StartPageOnDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = XDesktop::Missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        if (RunProgram({"sh", "-c", "command -v xclip >/dev/null"}) != 0)
            GTEST_SKIP() << "xclip is missing";
        m_supp = m_dir.Path() + "/lsan.supp";
        ASSERT_TRUE(XDesktop::WriteToolkitSuppressions(m_supp));
        // The tool with --no-plugin, and a state folder and a folder for its own files of this
        // test's own.
        m_program = m_dir.Path() + "/pdfview-no-plugin";
        const std::string data = m_dir.Path() + "/data";
        std::ofstream(m_program) << "#!/bin/sh\nexec '" << ZELVANE_PDFVIEW_PROGRAM
                                 << "' --no-plugin --data-dir '" << data << "' \"$@\"\n";
        std::filesystem::permissions(m_program, std::filesystem::perms::owner_all);
        m_home = m_dir.Path() + "/home";
        std::filesystem::create_directories(m_home);
        m_cache = std::filesystem::path(data) / "PalisorPDF_Cache";
    }
    size_t Thumbnails() const
    {
        size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(m_cache, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            n += it->path().extension() == ".png";
        return n;
    }
    // The clipboard's text once it holds the part (the owner answers on its own thread), or as
    // it is after 10 seconds.
    static std::string Clipboard(const std::string& part)
    {
        std::string out;
        for (int wait = 0; wait < 100; wait++) {
            out.clear();
            RunProgram({"xclip", "-o", "-selection", "clipboard"}, &out);
            if (out.find(part) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return out;
    }
    TempDir m_dir;
    std::string m_supp, m_program, m_home;
    std::filesystem::path m_cache;
};

TEST_F(StartPageOnDisplay, ThumbnailsClickMenuAndCopies)
{
    std::vector<std::string> docs;
    for (int i = 1; i <= 3; i++) {
        docs.push_back(m_dir.Path() + "/doc" + std::to_string(i) + ".pdf");
        ASSERT_TRUE(PdfWriter::Pages(i).Write(docs.back()));
    }
    ShownViewer viewer(m_supp, m_program, "ZELVANE_HOME=" + m_home);
    ASSERT_GT(viewer.Pid(), 0);
    std::optional<XWindowId> host = XDesktop::WaitForWindow(viewer.Pid(), "^zelvane-pdfview$");
    ASSERT_TRUE(host.has_value());

    for (size_t i = 0; i < docs.size(); i++) {
        ASSERT_TRUE(viewer.Send("open " + docs[i]));
        JsonPtr opened = viewer.Answer();
        ASSERT_NE(nullptr, opened);
        EXPECT_TRUE(Bool(opened, "ok"));
        // The first page is rendered into the history's thumbnail before the document goes.
        for (int wait = 0; wait < 600 && Thumbnails() < i + 1; wait++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(i + 1, Thumbnails());
        ASSERT_TRUE(viewer.Send("close"));
        ASSERT_NE(nullptr, viewer.Answer());
    }

    // The empty window shows the three as a grid: links at one height, 242 pixels apart.
    ASSERT_TRUE(XDesktop::MovePointerToScreen(0, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(viewer.Send("links"));
    JsonPtr links = viewer.Answer();
    ASSERT_NE(nullptr, links);
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(links.get(), "links");
    ASSERT_EQ(4, cJSON_GetArraySize(list));
    struct Link {
        std::string target;
        int x, y, dx, dy;
    };
    std::vector<Link> shown;
    for (const cJSON* l = list->child; l != nullptr; l = l->next) {
        auto num = [l](const char* k) { return cJSON_GetObjectItemCaseSensitive(l, k)->valueint; };
        shown.push_back({cJSON_GetObjectItemCaseSensitive(l, "target")->valuestring, num("x"),
                         num("y"), num("dx"), num("dy")});
    }
    EXPECT_EQ("<File,Open>", shown[3].target);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(shown[0].y + shown[0].dy, shown[i].y + shown[i].dy);
        EXPECT_EQ(shown[0].x + 242 * i, shown[i].x);
    }
    const std::string shot = m_dir.Path() + "/start.png";
    ASSERT_TRUE(XDesktop::Capture(*host, shot));
    EXPECT_GE(ColoursIn(shot, 100, 400), 4u) << "thumbnails, frames and captions are drawn";

    // A right click on one opens the start page's menu; Escape closes it.
    const std::vector<XWindowId> before = XDesktop::WindowsOf(viewer.Pid());
    ASSERT_TRUE(XDesktop::MovePointerToScreen(shown[0].x + 100, shown[0].y + 60));
    ASSERT_EQ(0, RunProgram({"xdotool", "click", "3"}));
    std::optional<XWindowId> menu = XDesktop::WaitForNewWindowOf(viewer.Pid(), before);
    ASSERT_TRUE(menu.has_value()) << "no start page menu";
    ASSERT_TRUE(XDesktop::Key("Escape"));
    EXPECT_TRUE(XDesktop::WaitUntilGone(*menu));

    // A click on the second opens it.
    ASSERT_TRUE(XDesktop::MovePointerToScreen(shown[1].x + 100, shown[1].y + 60));
    ASSERT_TRUE(XDesktop::ClickHere());
    std::string path;
    for (int wait = 0; wait < 200 && path != shown[1].target; wait++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(viewer.Send("state"));
        JsonPtr state = viewer.Answer();
        ASSERT_NE(nullptr, state);
        path = Str(state, "path");
    }
    EXPECT_EQ(shown[1].target, path);

    // The properties window's rows reach the X clipboard.
    ASSERT_TRUE(viewer.Send("command 405"));
    ASSERT_NE(nullptr, viewer.Answer());
    ASSERT_TRUE(XDesktop::WaitForWindow(viewer.Pid(), "^Document Properties$").has_value());
    ASSERT_TRUE(viewer.Send("command 416 properties"));
    JsonPtr copied = viewer.Answer();
    ASSERT_NE(nullptr, copied);
    EXPECT_TRUE(Bool(copied, "ok"));
    const std::string name = shown[1].target.substr(shown[1].target.rfind('/') + 1);
    EXPECT_NE(std::string::npos, Clipboard(name).find(name));

    // The About window: its copy in the layout of the about text; Escape closes it.
    ASSERT_TRUE(viewer.Send("command 551"));
    ASSERT_NE(nullptr, viewer.Answer());
    std::optional<XWindowId> about = XDesktop::WaitForWindow(viewer.Pid(), "^About PalisorPDF$");
    ASSERT_TRUE(about.has_value());
    ASSERT_TRUE(viewer.Send("command 416 about"));
    copied = viewer.Answer();
    ASSERT_NE(nullptr, copied);
    EXPECT_TRUE(Bool(copied, "ok"));
    const std::string text = Clipboard("PalisorPDF v3.2.1.0");
    EXPECT_EQ(0u, text.find("PalisorPDF v3.2.1.0\r\n-------------------\r\n"));
    EXPECT_NE(std::string::npos, text.find("\r\n     website: https://"));
    EXPECT_NE(std::string::npos, text.find("\r\ntranslations: https://"));
    ASSERT_TRUE(XDesktop::WaitForFocus(*about));
    ASSERT_TRUE(XDesktop::Key("Escape"));
    EXPECT_TRUE(XDesktop::WaitUntilGone(*about));

    ASSERT_TRUE(viewer.Send("quit"));
    ASSERT_NE(nullptr, viewer.Answer());
    EXPECT_EQ(0, viewer.Wait());
}

// Started as a person starts it, with a file and nothing on its input: the window stays until it
// is closed, and the next run offers the file in its history and opens it at its last page.
TEST_F(StartPageOnDisplay, LaunchedWithAFileRunsUntilClosedAndRemembersIt)
{
    const std::string doc = m_dir.Path() + "/kept.pdf";
    ASSERT_TRUE(PdfWriter::Pages(5).Write(doc));
    const std::string launcher = m_dir.Path() + "/launch";
    std::ofstream(launcher) << "#!/bin/sh\nexec '" << m_program << "' '" << doc << "' </dev/null\n";
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    {
        PipeProcess person(launcher, {"ZELVANE_UI_PRESENTER", "LSAN_OPTIONS=suppressions=" + m_supp,
                                      "ZELVANE_HOME=" + m_home});
        ASSERT_GT(person.Pid(), 0);
        std::optional<XWindowId> host =
            XDesktop::WaitForWindow(person.Pid(), "^kept.pdf - PalisorPDF$");
        ASSERT_TRUE(host.has_value());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_TRUE(XDesktop::IsMapped(*host)) << "gone at the end of its input";
        ASSERT_TRUE(XDesktop::Click(*host, 400, 400));
        ASSERT_TRUE(XDesktop::Key("End"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_TRUE(XDesktop::RequestClose(*host));
        EXPECT_TRUE(XDesktop::WaitUntilGone(*host));
        EXPECT_EQ(0, person.Wait());
    }

    ShownViewer viewer(m_supp, m_program, "ZELVANE_HOME=" + m_home);
    ASSERT_TRUE(XDesktop::WaitForWindow(viewer.Pid(), "^zelvane-pdfview$").has_value());
    JsonPtr links = viewer.Ask("links");
    ASSERT_NE(nullptr, links);
    bool offered = false;
    const cJSON* l = nullptr;
    cJSON_ArrayForEach(l, cJSON_GetObjectItemCaseSensitive(links.get(), "links"))
    {
        const cJSON* target = cJSON_GetObjectItemCaseSensitive(l, "target");
        offered = offered || (cJSON_IsString(target) && target->valuestring == doc);
    }
    EXPECT_TRUE(offered);
    ASSERT_TRUE(Bool(viewer.Ask("open " + doc), "ok"));
    EXPECT_EQ(5, Num(viewer.Ask("state"), "currentPage"));
    ASSERT_NE(nullptr, viewer.Ask("quit"));
    EXPECT_EQ(0, viewer.Wait());
}

// Documents opened beside the first come up in windows of their own with their menu strip and
// toolbar drawn at once: no black band left where nothing was painted.
TEST_F(StartPageOnDisplay, NewWindowsPaintTheirBarsOnFirstShow)
{
    ShownViewer viewer(m_supp, m_program, "ZELVANE_HOME=" + m_home);
    ASSERT_TRUE(XDesktop::WaitForWindow(viewer.Pid(), "^zelvane-pdfview$").has_value());
    for (const char* name : {"first", "second", "third"}) {
        SCOPED_TRACE(name);
        const std::string doc = m_dir.Path() + "/" + name + ".pdf";
        ASSERT_TRUE(PdfWriter::Pages(2).Write(doc));
        ASSERT_TRUE(Bool(viewer.Ask("open " + doc), "ok"));
        std::optional<XWindowId> shown =
            XDesktop::WaitForWindow(viewer.Pid(), std::string("^") + name + "\\.pdf - PalisorPDF$");
        ASSERT_TRUE(shown.has_value());
        const std::string shot = m_dir.Path() + "/" + name + ".png";
        // Rows of the bars that are (nearly) all black: text and icons are only a part of one.
        int blackRows = -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        do {
            if (!XDesktop::Capture(*shown, shot)) continue;
            Picture picture(shot);
            if (!picture.Ok()) continue;
            blackRows = 0;
            for (int y = 0; y < std::min(60, picture.Height()); ++y) {
                int black = 0;
                for (int x = 0; x < picture.Width(); ++x)
                    black += picture.At(x, y) == 0;
                blackRows += black * 10 > picture.Width() * 9;
            }
        } while (blackRows != 0 && std::chrono::steady_clock::now() < end);
        EXPECT_EQ(0, blackRows) << shot;
    }
    // The pages rendered before the end (a render cut short at the end is another matter).
    ASSERT_TRUE(Bool(viewer.Ask("snapshot " + m_dir.Path() + "/last.png"), "ok"));
    ASSERT_NE(nullptr, viewer.Ask("quit"));
    EXPECT_EQ(0, viewer.Wait());
}

// Full screen and presentation, in the first window (whose frame fills the program's window) and
// in a window of its own, several times over: the window covers the monitor with the page alone,
// and Escape gives back the same rectangle and the same picture as before. Also run under a
// window manager, which must grant the full screen itself (a window merely placed over the
// monitor keeps the manager's title bar and is pushed down by it).
TEST_F(StartPageOnDisplay, FullScreenFillsTheMonitorAndEscapeGivesTheLayoutBack)
{
    ShownViewer viewer(m_supp, m_program, "ZELVANE_HOME=" + m_home);
    ASSERT_TRUE(XDesktop::WaitForWindow(viewer.Pid(), "^zelvane-pdfview$").has_value());
    std::string size;
    ASSERT_EQ(0, RunProgram({"xdotool", "getdisplaygeometry"}, &size));
    std::optional<XWindowGeometry> screen = XWindowGeometry{};
    ASSERT_EQ(2, std::sscanf(size.c_str(), "%d %d", &screen->width, &screen->height));
    for (const char* name : {"first", "second"}) {
        SCOPED_TRACE(name);
        const std::string doc = m_dir.Path() + "/" + name + ".pdf";
        ASSERT_TRUE(PdfWriter::Pages(3).Write(doc));
        ASSERT_TRUE(Bool(viewer.Ask("open " + doc), "ok"));
        std::optional<XWindowId> shown =
            XDesktop::WaitForWindow(viewer.Pid(), std::string("^") + name + "\\.pdf - PalisorPDF$");
        ASSERT_TRUE(shown.has_value());
        ASSERT_TRUE(XDesktop::WaitForFocus(*shown));
        const std::optional<XWindowGeometry> before = XDesktop::Geometry(*shown);
        ASSERT_TRUE(before.has_value());
        const std::vector<int> frameBefore = Rect(viewer.Ask("state"), "frame");
        const std::string was = m_dir.Path() + "/" + name + "-before.png";
        const std::string now = m_dir.Path() + "/" + name + "-after.png";
        // The picture once it holds still (the presenter shows a frame a little after it is
        // painted).
        auto settled = [&](const std::string& path) {
            std::string last;
            for (int i = 0; i < 50; ++i) {
                XDesktop::MovePointerToScreen(screen ? screen->width - 1 : 0, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                if (!XDesktop::Capture(*shown, path)) continue;
                std::ifstream in(path, std::ios::binary);
                std::string bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
                if (bytes == last) return true;
                last = std::move(bytes);
            }
            return false;
        };
        ASSERT_TRUE(settled(was));
        const bool managed = XDesktop::WindowManagerRuns();
        // The rectangle, and the manager's full-screen state when one runs.
        auto geometryIs = [&](int x, int y, int w, int h, bool full) {
            for (int i = 0; i < 100; ++i) {
                std::optional<XWindowGeometry> g = XDesktop::Geometry(*shown);
                if (g && g->x == x && g->y == y && g->width == w && g->height == h &&
                    (!managed ||
                     XDesktop::HasWindowState(*shown, "_NET_WM_STATE_FULLSCREEN") == full))
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return false;
        };
        // The viewer's state once its frame has that rectangle (keys reach it in their own
        // time), or as it is after ten seconds.
        auto frameIs = [&](const std::vector<int>& want) {
            JsonPtr state;
            for (int i = 0; i < 100; ++i) {
                state = viewer.Ask("state");
                if (state == nullptr || Rect(state, "frame") == want) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return state;
        };
        for (int round = 0; round < 3; ++round) {
            for (const char* key : {"ctrl+shift+l", "ctrl+l"}) {
                SCOPED_TRACE(std::string(key) + " round " + std::to_string(round));
                ASSERT_TRUE(XDesktop::Key(key));
                ASSERT_TRUE(screen.has_value());
                EXPECT_TRUE(geometryIs(0, 0, screen->width, screen->height, true));
                if (std::string(name) == "first") {
                    // The frame fills the monitor, the page alone on it.
                    const std::vector<int> full{0, 0, screen->width, screen->height};
                    JsonPtr state = frameIs(full);
                    EXPECT_EQ(full, Rect(state, "frame"));
                    // The canvas over all of it, less its scroll bar when one is shown.
                    const std::vector<int> canvas = Rect(state, "canvas");
                    const std::vector<int> bar = Rect(state, "vscrollBar");
                    ASSERT_EQ(4u, canvas.size());
                    ASSERT_EQ(4u, bar.size());
                    EXPECT_EQ(0, canvas[0]);
                    EXPECT_EQ(0, canvas[1]);
                    EXPECT_EQ(screen->height, canvas[3]);
                    EXPECT_TRUE(canvas[2] == screen->width || canvas[2] + bar[2] == screen->width)
                        << canvas[2];
                }
                ASSERT_TRUE(XDesktop::Key("Escape"));
                EXPECT_TRUE(geometryIs(before->x, before->y, before->width, before->height, false));
                if (std::string(name) == "first") {
                    EXPECT_EQ(frameBefore, Rect(frameIs(frameBefore), "frame"));
                }
                ASSERT_TRUE(settled(now));
                Picture a(was), b(now);
                ASSERT_TRUE(a.Ok() && b.Ok());
                EXPECT_EQ(0, DifferingPixels(a, b)) << was << " " << now;
            }
        }
    }
    ASSERT_NE(nullptr, viewer.Ask("quit"));
    EXPECT_EQ(0, viewer.Wait());
}

// The first window (its frame in the program's window) as any other: Alt alone and F10 open its
// menu bar's File menu with Down, the frame follows the window down to its smallest size, and
// closing it closes that window only.
TEST_F(StartPageOnDisplay, TheFirstWindowHasItsMenuKeysSizeAndCloseOfItsOwn)
{
    ShownViewer viewer(m_supp, m_program, "ZELVANE_HOME=" + m_home);
    std::optional<XWindowId> host = XDesktop::WaitForWindow(viewer.Pid(), "^zelvane-pdfview$");
    ASSERT_TRUE(host.has_value());
    const std::string first = m_dir.Path() + "/first.pdf", second = m_dir.Path() + "/second.pdf";
    ASSERT_TRUE(PdfWriter::Pages(2).Write(first));
    ASSERT_TRUE(PdfWriter::Pages(2).Write(second));
    ASSERT_TRUE(Bool(viewer.Ask("open " + first), "ok"));
    ASSERT_TRUE(XDesktop::WaitForWindow(viewer.Pid(), "^first\\.pdf - PalisorPDF$").has_value());
    ASSERT_TRUE(XDesktop::WaitForFocus(*host));

    for (const char* key : {"Alt_L", "F10"}) {
        SCOPED_TRACE(key);
        // A click on the page leaves the menu bar's keyboard mode of the key before.
        ASSERT_TRUE(XDesktop::Click(*host, 500, 400));
        const std::vector<XWindowId> before = XDesktop::WindowsOf(viewer.Pid());
        ASSERT_TRUE(XDesktop::Key(key));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(XDesktop::Key("Down"));
        std::optional<XWindowId> menu =
            XDesktop::WaitForNewWindowOf(viewer.Pid(), before, std::chrono::seconds(20));
        ASSERT_TRUE(menu.has_value()) << "no File menu";
        ASSERT_TRUE(XDesktop::Key("Escape"));
        EXPECT_TRUE(XDesktop::WaitUntilGone(*menu));
        ASSERT_TRUE(XDesktop::Key("Escape"));
    }

    // Made smaller than the frame can be laid out, the window stops at the frame's smallest
    // size, and the frame fills it.
    ASSERT_EQ(0, RunProgram({"xdotool", "windowsize", std::to_string(*host), "200", "150"}));
    std::optional<XWindowGeometry> small;
    JsonPtr state;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        small = XDesktop::Geometry(*host);
        state = viewer.Ask("state");
        const std::vector<int> frame = Rect(state, "frame");
        if (small && frame.size() == 4 && frame[2] == small->width && frame[3] == small->height &&
            small->width < 992)
            break;
    }
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(480, small->width);
    EXPECT_EQ(320, small->height);
    const std::vector<int> frame = Rect(state, "frame");
    ASSERT_EQ(4u, frame.size());
    EXPECT_EQ(small->width, frame[2]);
    EXPECT_EQ(small->height, frame[3]);

    // A second window; closing the first leaves it, and the program runs on.
    ASSERT_TRUE(Bool(viewer.Ask("open " + second), "ok"));
    std::optional<XWindowId> other =
        XDesktop::WaitForWindow(viewer.Pid(), "^second\\.pdf - PalisorPDF$");
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(XDesktop::RequestClose(*host));
    EXPECT_TRUE(XDesktop::WaitUntilGone(*host));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(XDesktop::IsMapped(*other));
    ASSERT_TRUE(XDesktop::RequestClose(*other));
    EXPECT_TRUE(XDesktop::WaitUntilGone(*other));
    EXPECT_EQ(0, viewer.Wait());
}

// The desktop entry names the types the viewer opens and becomes the default for PDF.
TEST(PdfViewDesktopEntry, NamesItsTypesAndBecomesTheDefault)
{
    if (RunProgram({"sh", "-c", "command -v xdg-mime >/dev/null"}) != 0)
        GTEST_SKIP() << "xdg-mime is missing";
    TempDir dir;
    const std::string apps = dir.Path() + "/data/applications";
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(dir.Path() + "/config");
    std::filesystem::copy_file(std::string(ZELVANE_SOURCE_DIR_FOR_ENTRY) +
                                   "/tools/zelvane-pdfview/zelvane-pdfview.desktop",
                               apps + "/zelvane-pdfview.desktop");
    const std::string env = "XDG_DATA_HOME='" + dir.Path() + "/data' XDG_CONFIG_HOME='" +
                            dir.Path() + "/config' XDG_DATA_DIRS='" + dir.Path() + "/data' ";
    ASSERT_EQ(0, RunProgram({"sh", "-c",
                             env + "xdg-mime default zelvane-pdfview.desktop application/pdf"}));
    std::string out;
    ASSERT_EQ(0, RunProgram({"sh", "-c", env + "xdg-mime query default application/pdf"}, &out));
    EXPECT_EQ("zelvane-pdfview.desktop\n", out);
    std::ifstream entry(apps + "/zelvane-pdfview.desktop");
    const std::string text((std::istreambuf_iterator<char>(entry)),
                           std::istreambuf_iterator<char>());
    for (const char* type :
         {"application/pdf;", "application/epub+zip;", "application/x-fictionbook+xml;",
          "application/x-mobipocket-ebook;", "application/vnd.ms-htmlhelp;"})
        EXPECT_NE(std::string::npos, text.find(type)) << type;
    EXPECT_NE(std::string::npos, text.find("\nExec=zelvane-pdfview --no-plugin %f\n"));
}

// The keyboard alone: every key a menu of the viewer shows (and its usual alternates) does what
// its menu entry does, in plug-in mode and outside it; after a dialog the keys reach the page
// again with no click; the viewer's dialogs answer their access keys.
class KeysOnDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = XDesktop::Missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        if (RunProgram({"sh", "-c", "command -v xclip >/dev/null"}) != 0)
            GTEST_SKIP() << "xclip is missing";
        m_supp = m_dir.Path() + "/lsan.supp";
        ASSERT_TRUE(XDesktop::WriteToolkitSuppressions(m_supp));
        m_noPlugin = m_dir.Path() + "/pdfview-no-plugin";
        std::ofstream(m_noPlugin) << "#!/bin/sh\nexec '" << ZELVANE_PDFVIEW_PROGRAM
                                  << "' --no-plugin --data-dir '" << m_dir.Path()
                                  << "/data' \"$@\"\n";
        std::filesystem::permissions(m_noPlugin, std::filesystem::perms::owner_all);
        m_home = m_dir.Path() + "/home";
        std::filesystem::create_directories(m_home);
        m_doc = m_dir.Path() + "/words.pdf";
        ASSERT_TRUE(PdfWriter::Words().Write(m_doc));
    }
    // The viewer's state once check holds for it (keys reach the window in their own time), or
    // as it is after ten seconds.
    template <class Check> static JsonPtr StateWhen(ShownViewer& viewer, Check check)
    {
        JsonPtr state;
        for (int i = 0; i < 100; ++i) {
            state = viewer.Ask("state");
            if (state == nullptr || check(state)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return state;
    }
    static JsonPtr StateWith(ShownViewer& viewer, const char* member, int value)
    {
        return StateWhen(viewer, [&](const JsonPtr& s) { return Num(s, member) == value; });
    }
    static void Keys(const std::vector<std::string>& keys)
    {
        for (const std::string& k : keys) {
            XDesktop::Key(k);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    }
    static std::string Clipboard(const std::string& part)
    {
        std::string out;
        for (int wait = 0; wait < 50; wait++) {
            out.clear();
            RunProgram({"xclip", "-o", "-selection", "clipboard"}, &out);
            if (out.find(part) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return out;
    }
    // The viewer shown with the document (the fixture's words without one) loaded into its
    // window, or opened as its own open command does; its frame keyed.
    std::unique_ptr<ShownViewer> Start(bool pluginMode, const std::string& document = "",
                                       const std::string& how = "load",
                                       std::vector<std::string> more = {})
    {
        auto viewer =
            std::make_unique<ShownViewer>(m_supp, pluginMode ? ZELVANE_PDFVIEW_PROGRAM : m_noPlugin,
                                          "ZELVANE_HOME=" + m_home, std::move(more));
        if (viewer->Pid() <= 0 ||
            !XDesktop::WaitForWindow(viewer->Pid(), "^zelvane-pdfview$").has_value())
            return nullptr;
        JsonPtr loaded = viewer->Ask(how + " " + (document.empty() ? m_doc : document));
        if (loaded == nullptr || !Bool(loaded, "ok")) return nullptr;
        return viewer;
    }
    static void Quit(ShownViewer& viewer)
    {
        JsonPtr quit = viewer.Ask("quit");
        EXPECT_NE(nullptr, quit);
        EXPECT_EQ(0, viewer.Wait());
    }
    TempDir m_dir;
    std::string m_supp, m_noPlugin, m_home, m_doc;
};

TEST_F(KeysOnDisplay, EveryMenuKeyDoesWhatItsEntryDoes)
{
    enum Mode { kBoth, kPluginOnly, kStandaloneOnly };
    // A row: tool commands first, then the keys; then a state member's value, or a window of
    // that title (closed again), or the clipboard's text; with none of these the key is
    // refused: no window comes and the page stays.
    struct Row {
        const char* name;
        Mode mode;
        std::vector<std::string> before;
        std::vector<std::string> keys;
        const char* member = nullptr;
        int value = 0;
        const char* window = nullptr;
        const char* clipboard = nullptr;
    };
    const Row kRows[] = {
        {"Ctrl+End: the last page", kBoth, {"goto 1"}, {"ctrl+End"}, "currentPage", 3},
        {"Home: First Page", kBoth, {"goto 3"}, {"Home"}, "currentPage", 1},
        {"End: Last Page", kBoth, {"goto 1"}, {"End"}, "currentPage", 3},
        {"Right Arrow: Next Page", kBoth, {"goto 1"}, {"Right"}, "currentPage", 2},
        {"Left Arrow: Previous Page", kBoth, {"goto 2"}, {"Left"}, "currentPage", 1},
        {"Alt+Left Arrow: Back", kBoth, {"goto 1"}, {"ctrl+End", "alt+Left"}, "currentPage", 1},
        {"Alt+Right Arrow: Forward", kBoth, {}, {"alt+Right"}, "currentPage", 3},
        {"Ctrl+7: Facing", kBoth, {}, {"ctrl+7"}, "displayMode", 2},
        {"Ctrl+8: Book View", kBoth, {}, {"ctrl+8"}, "displayMode", 3},
        {"Ctrl+6: Single Page", kBoth, {}, {"ctrl+6"}, "displayMode", 1},
        {"Ctrl+Shift+-: Rotate Left", kBoth, {}, {"ctrl+shift+minus"}, "rotation", 270},
        {"Ctrl+Shift++: Rotate Right", kBoth, {}, {"ctrl+shift+plus"}, "rotation", 0},
        {"Ctrl+1: Actual Size", kBoth, {}, {"ctrl+1"}, "zoomVirtual", 100},
        {"Ctrl+=: zoom in", kBoth, {}, {"ctrl+equal"}, "zoomVirtual", 125},
        {"Ctrl+-: zoom out", kBoth, {}, {"ctrl+minus"}, "zoomVirtual", 100},
        {"keypad Ctrl++: zoom in", kBoth, {}, {"ctrl+KP_Add"}, "zoomVirtual", 125},
        {"keypad Ctrl+-: zoom out", kBoth, {}, {"ctrl+KP_Subtract"}, "zoomVirtual", 100},
        {"Ctrl+0: Fit Page", kBoth, {}, {"ctrl+0"}, "zoomVirtual", -1},
        {"Ctrl+3: Fit Content", kBoth, {}, {"ctrl+3"}, "zoomVirtual", -3},
        {"Ctrl+2: Fit Width", kBoth, {}, {"ctrl+2"}, "zoomVirtual", -2},
        {"F12: Show Sidebar (hidden)", kBoth, {}, {"F12"}, "sidebarMode", 0},
        {"F12: Show Sidebar (shown)", kBoth, {}, {"F12"}, "sidebarMode", 1},
        {"F12 again, back to the frame", kBoth, {}, {"F12"}, "sidebarMode", 0},
        {"Ctrl+A, Ctrl+C: Select All, Copy",
         kBoth,
         {},
         {"ctrl+a", "ctrl+c"},
         nullptr,
         0,
         nullptr,
         "Beta word"},
        {"Ctrl+Insert: copy", kBoth, {}, {"ctrl+Insert"}, nullptr, 0, nullptr, "Gamma"},
        {"Ctrl+G: Page...", kBoth, {"goto 1"}, {"ctrl+g", "2", "Return"}, "currentPage", 2},
        // One page at a time, so that the page shown is the page of the match; the find box
        // finds as it is typed into (Escape first clears the selection of everything).
        {"Ctrl+F: Find...",
         kBoth,
         {"command 409", "goto 1"},
         {"Escape", "ctrl+f", "w", "o", "r", "d"},
         "currentPage",
         2},
        {"F3: find next", kBoth, {}, {"F3"}, "currentPage", 3},
        {"Shift+F3: find previous", kBoth, {}, {"shift+F3", "Escape"}, "currentPage", 2},
        // With no printer the print command says so in a box of its own.
        {"Ctrl+P: Print...", kBoth, {}, {"ctrl+p"}, nullptr, 0, "^Print(ing problem\\.)?$"},
        {"Ctrl+D: Properties", kBoth, {}, {"ctrl+d"}, nullptr, 0, "^Document Properties$"},
        {"Ctrl+S: Save As...", kBoth, {}, {"ctrl+s"}, nullptr, 0, "^Save As$"},
        {"Ctrl+Y: Custom Zoom...", kBoth, {}, {"ctrl+y"}, nullptr, 0, "^Zoom factor$"},
        {"Ctrl+O: Open...", kStandaloneOnly, {}, {"ctrl+o"}, nullptr, 0, "^Open$"},
        {"Ctrl+O refused in plug-in mode", kPluginOnly, {}, {"ctrl+o"}},
        {"F2 (Rename...) refused in plug-in mode", kPluginOnly, {}, {"F2"}},
        {"F2: Rename...", kStandaloneOnly, {}, {"F2"}, nullptr, 0, "^Rename$"},
        {"Ctrl+L (Presentation) refused in plug-in mode", kPluginOnly, {}, {"ctrl+l"}},
        {"Ctrl+Shift+L (Fullscreen) refused in plug-in mode", kPluginOnly, {}, {"ctrl+shift+l"}},
        {"Ctrl+Q (Exit) refused in plug-in mode", kPluginOnly, {}, {"ctrl+q"}},
        {"Ctrl+W: Close", kBoth, {"goto 2"}, {"ctrl+w"}, "pageCount", 0},
    };
    for (bool pluginMode : {true, false}) {
        SCOPED_TRACE(pluginMode ? "plug-in mode" : "--no-plugin");
        std::unique_ptr<ShownViewer> viewer = Start(pluginMode);
        ASSERT_NE(nullptr, viewer);
        JsonPtr first = viewer->Ask("state");
        ASSERT_NE(nullptr, first);
        // The display modes' continuous forms are 3 above the others.
        const int continuous = Num(first, "displayMode") >= 4 ? 3 : 0;
        for (const Row& row : kRows) {
            if ((row.mode == kPluginOnly && !pluginMode) ||
                (row.mode == kStandaloneOnly && pluginMode))
                continue;
            SCOPED_TRACE(row.name);
            for (const std::string& command : row.before)
                ASSERT_NE(nullptr, viewer->Ask(command));
            if (row.clipboard != nullptr)
                RunProgram(
                    {"sh", "-c", "printf none | xclip -selection clipboard >/dev/null 2>&1"});
            const std::vector<XWindowId> windows = XDesktop::WindowsOf(viewer->Pid());
            JsonPtr before = viewer->Ask("state");
            ASSERT_NE(nullptr, before);
            Keys(row.keys);
            if (row.member != nullptr) {
                const int want =
                    row.value + (std::string(row.member) == "displayMode" ? continuous : 0);
                JsonPtr after = StateWith(*viewer, row.member, want);
                ASSERT_NE(nullptr, after);
                EXPECT_EQ(want, Num(after, row.member));
            } else if (row.window != nullptr) {
                std::optional<XWindowId> shown =
                    XDesktop::WaitForWindow(viewer->Pid(), row.window, std::chrono::seconds(20));
                ASSERT_TRUE(shown.has_value());
                ASSERT_TRUE(XDesktop::WaitForFocus(*shown));
                XDesktop::Key("Escape");
                EXPECT_TRUE(XDesktop::WaitUntilGone(*shown));
            } else if (row.clipboard != nullptr) {
                EXPECT_NE(std::string::npos, Clipboard(row.clipboard).find(row.clipboard));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                EXPECT_EQ(windows, XDesktop::WindowsOf(viewer->Pid()));
                JsonPtr after = viewer->Ask("state");
                ASSERT_NE(nullptr, after);
                EXPECT_EQ(Num(before, "currentPage"), Num(after, "currentPage"));
                EXPECT_EQ(Num(before, "pageCount"), Num(after, "pageCount"));
            }
        }
        Quit(*viewer);
    }
}

// Every menu of both windows outside plug-in mode, opened with Alt and its letter, and every
// entry chosen with the arrows and Enter: the entries the menu shows (a disabled one chosen
// leaves the menu open), and what each does: a state of the window, a dialog opened and closed
// again, a toggle switched and back, full screen entered and left, the selection copied. The
// document frame first, then the e-book window, Exit last.
TEST_F(KeysOnDisplay, EveryMenuEntryOfBothWindowsDoesWhatItSays)
{
    enum Effect { kState, kWindow, kToggle, kEscapeBack, kClipboard, kNothing, kNotRun };
    constexpr int kLastPage = -99; // a value: the e-book's page count
    // probe: a member of the state ("canvasTop" the canvas's top, "frameWidth" the frame's
    // width; "ebook." a member of the first e-book window); value: its value afterwards (for
    // displayMode in the continuous or single form of the mode the window is in).
    struct Entry {
        int id;
        Effect effect = kNothing;
        const char* probe = nullptr;
        int value = 0;
        std::vector<std::string> before = {}; // tool commands
        std::vector<std::string> after = {};  // keys into what the entry opened
        bool enabled = true;
    };
    struct Menu {
        const char* letter;
        std::vector<Entry> entries;
    };
    const std::string load = "load " + m_doc;
    const std::vector<Menu> kFrame = {
        {"f",
         {{397, kWindow},
          {398, kState, "pageCount", 0},
          {399, kWindow, nullptr, 0, {load}},
          {580, kWindow},
          {400, kWindow},
          {404, kNothing, nullptr, 0, {}, {}, false},
          {405, kWindow},
          {401, kNotRun}}},
        {"v",
         {{406, kState, "displayMode", 1},
          {407, kState, "displayMode", 2},
          {408, kState, "displayMode", 3},
          {409, kToggle, "displayMode"},
          {411, kState, "rotation", 270},
          {412, kState, "rotation", 0},
          {414, kEscapeBack, "frameWidth"},
          {417, kEscapeBack, "frameWidth"},
          {413, kToggle, "sidebarMode"},
          {415, kToggle, "canvasTop"},
          {418, kNothing},
          {416, kClipboard}}},
        {"g",
         // One page at a time (the continuous layout off), so that the page shown is exact.
         {{430, kState, "currentPage", 2, {"command 406", "command 409", "goto 1"}},
          {431, kState, "currentPage", 1},
          {432, kState, "currentPage", 1, {"goto 3"}},
          {433, kState, "currentPage", 3},
          {434, kState, "currentPage", 2, {"goto 1"}, {"2", "Return"}},
          {558, kState, "currentPage", 1, {"goto 1", "goto 3"}},
          {559, kState, "currentPage", 3},
          {435,
           kState,
           "currentPage",
           3,
           {"goto 1"},
           {"G", "a", "m", "m", "a", "Return", "Escape"}}}},
        {"z",
         {{440, kState, "zoomVirtual", -1},
          {441, kState, "zoomVirtual", 100},
          {442, kState, "zoomVirtual", -2},
          {456, kState, "zoomVirtual", -3},
          {457, kWindow},
          {443, kState, "zoomVirtual", 6400},
          {444, kState, "zoomVirtual", 3200},
          {445, kState, "zoomVirtual", 1600},
          {446, kState, "zoomVirtual", 800},
          {447, kState, "zoomVirtual", 400},
          {448, kState, "zoomVirtual", 200},
          {449, kState, "zoomVirtual", 150},
          {450, kState, "zoomVirtual", 125},
          {451, kState, "zoomVirtual", 100},
          {452, kState, "zoomVirtual", 50},
          {453, kState, "zoomVirtual", 25},
          {454, kState, "zoomVirtual", 12},
          {455, kState, "zoomVirtual", 10}}},
        {"s", {{553, kWindow}, {801, kWindow}, {802, kWindow}, {552, kWindow}}},
        {"h", {{551, kWindow}}},
    };
    const std::string book = std::string(ZELVANE_EBOOK_FIXTURES) + "/pages.epub";
    // Its File menu last: Close and Exit are chosen after the walk.
    const std::vector<Menu> kEbook = {
        {"v",
         {{406, kState, "ebook.pagesShown", 1},
          {407, kState, "ebook.pagesShown", 2},
          {417, kEscapeBack, "ebook.fullScreen"}}},
        {"g",
         {{430, kState, "ebook.currentPage", 2, {"ebook-command 406"}},
          {431, kState, "ebook.currentPage", 1},
          {432, kState, "ebook.currentPage", 1},
          {433, kState, "ebook.currentPage", kLastPage},
          {434, kWindow}}},
        {"s", {{553, kWindow}, {801, kWindow}, {802, kWindow}, {552, kWindow}}},
        // Close and Exit are chosen after the walk; the book among the recent files is not (opened
        // again it comes in a second window).
        {"f", {{397, kWindow}, {398, kNotRun}, {405, kWindow}, {510, kNotRun}, {401, kNotRun}}},
    };
    std::unique_ptr<ShownViewer> viewer = Start(false);
    ASSERT_NE(nullptr, viewer);
    const int continuous = Num(viewer->Ask("state"), "displayMode") >= 4 ? 3 : 0;
    auto probe = [&](const char* name) {
        const std::string n = name;
        if (n.rfind("ebook.", 0) == 0) {
            JsonPtr e = viewer->Ask("ebook");
            const cJSON* list = cJSON_GetObjectItemCaseSensitive(e.get(), "windows");
            if (n == "ebook.windows") return cJSON_GetArraySize(list);
            const cJSON* item =
                cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(list, 0), n.c_str() + 6);
            return cJSON_IsBool(item)     ? static_cast<int>(cJSON_IsTrue(item))
                   : cJSON_IsNumber(item) ? item->valueint
                                          : -1;
        }
        JsonPtr state = viewer->Ask("state");
        if (n == "canvasTop") return Rect(state, "canvas").at(1);
        if (n == "frameWidth") return Rect(state, "frame").at(2);
        return Num(state, name);
    };
    // The probe once it has the value (or differs from it, with differs), or as it is after ten
    // seconds.
    auto probeUntil = [&](const char* name, int value, bool differs = false) {
        int now = probe(name);
        for (int i = 0; i < 100 && (now == value) == differs; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            now = probe(name);
        }
        return now;
    };
    // The open menu's entries, once it is open (with wait).
    auto menuItems = [&](bool wait, int* hot = nullptr) {
        std::vector<std::pair<int, bool>> items;
        for (int i = 0; i < (wait ? 50 : 1) && items.empty(); ++i) {
            JsonPtr m = viewer->Ask("menu");
            const cJSON* item = nullptr;
            cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(m.get(), "items"))
            {
                if (hot != nullptr && cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "hot")))
                    *hot = static_cast<int>(items.size());
                items.emplace_back(cJSON_GetObjectItemCaseSensitive(item, "id")->valueint,
                                   cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "enabled")));
            }
            if (items.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return items;
    };
    // Opens the menu and chooses the entry at the position with the arrows and Enter.
    auto choose = [&](const Menu& menu, size_t position) {
        XDesktop::Key("alt+" + std::string(menu.letter));
        // A menu bar's menu opens with its first entry selected, a drop-down with none.
        int hot = -1;
        std::vector<std::pair<int, bool>> shown = menuItems(true, &hot);
        std::vector<std::pair<int, bool>> want;
        for (const Entry& e : menu.entries)
            want.emplace_back(e.id, e.enabled);
        EXPECT_EQ(want, shown) << "the " << menu.letter << " menu";
        for (int i = hot; i < static_cast<int>(position); ++i)
            XDesktop::Key("Down");
        XDesktop::Key("Return");
    };
    auto walk = [&](const std::vector<Menu>& menus, XWindowId window) {
        for (const Menu& menu : menus) {
            for (size_t position = 0; position < menu.entries.size(); ++position) {
                const Entry& e = menu.entries[position];
                if (e.effect == kNotRun) continue;
                SCOPED_TRACE(std::string(menu.letter) + " menu, command " + std::to_string(e.id));
                ASSERT_TRUE(XDesktop::WaitForFocus(window));
                for (const std::string& command : e.before)
                    ASSERT_NE(nullptr, viewer->Ask(command));
                if (e.effect == kClipboard)
                    RunProgram(
                        {"sh", "-c", "printf none | xclip -selection clipboard >/dev/null 2>&1"});
                const std::vector<XWindowId> windows = XDesktop::WindowsOf(viewer->Pid());
                const int was = e.probe != nullptr ? probe(e.probe) : 0;
                choose(menu, position);
                Keys(e.after);
                if (!e.enabled) {
                    // Chosen, a disabled entry leaves its menu open; Escape twice closes it.
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    EXPECT_FALSE(menuItems(false).empty());
                    Keys({"Escape", "Escape"});
                    continue;
                }
                switch (e.effect) {
                case kState: {
                    const bool mode = std::string(e.probe) == "displayMode";
                    const int want = e.value == kLastPage ? probe("ebook.pageCount")
                                                          : e.value + (mode ? continuous : 0);
                    EXPECT_EQ(want, probeUntil(e.probe, want));
                    break;
                }
                case kWindow: {
                    std::optional<XWindowId> shown = XDesktop::WaitForNewWindowOf(
                        viewer->Pid(), windows, std::chrono::seconds(20));
                    ASSERT_TRUE(shown.has_value());
                    ASSERT_TRUE(XDesktop::WaitForFocus(*shown));
                    XDesktop::Key("Escape");
                    EXPECT_TRUE(XDesktop::WaitUntilGone(*shown));
                    break;
                }
                case kToggle:
                    EXPECT_NE(was, probeUntil(e.probe, was, true));
                    choose(menu, position);
                    EXPECT_EQ(was, probeUntil(e.probe, was));
                    break;
                case kEscapeBack:
                    EXPECT_NE(was, probeUntil(e.probe, was, true));
                    XDesktop::Key("Escape");
                    EXPECT_EQ(was, probeUntil(e.probe, was));
                    break;
                case kClipboard:
                    EXPECT_NE(std::string::npos, Clipboard("Beta").find("Beta"));
                    break;
                case kNothing:
                case kNotRun:
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    EXPECT_TRUE(menuItems(false).empty());
                    EXPECT_EQ(windows, XDesktop::WindowsOf(viewer->Pid()));
                    break;
                }
            }
        }
    };
    std::optional<XWindowId> frame = XDesktop::WaitForWindow(viewer->Pid(), "PalisorPDF$");
    ASSERT_TRUE(frame.has_value());
    walk(kFrame, *frame);

    ASSERT_TRUE(Bool(viewer->Ask("open " + book), "ok"));
    ASSERT_TRUE(Bool(viewer->Ask("wait-ebook 1"), "ok"));
    std::optional<XWindowId> ebook =
        XDesktop::WaitForWindow(viewer->Pid(), "^pages\\.epub - PalisorPDF$");
    ASSERT_TRUE(ebook.has_value());
    // Opened by the tool rather than by the person's keys, it takes the keyboard with a click.
    std::optional<XWindowGeometry> size = XDesktop::Geometry(*ebook);
    ASSERT_TRUE(size.has_value());
    ASSERT_TRUE(XDesktop::Click(*ebook, size->width / 2, size->height - 10));
    walk(kEbook, *ebook);

    // File > Close of the e-book window closes it; File > Exit of the document frame ends the
    // program (the last entry: the frame's menu now lists the book among its recent files).
    // The book opened again from the recent files is laid out first.
    ASSERT_TRUE(Bool(viewer->Ask("wait-ebook 1"), "ok"));
    ebook = XDesktop::WaitForWindow(viewer->Pid(), "^pages\\.epub - PalisorPDF$");
    ASSERT_TRUE(ebook.has_value());
    if (!XDesktop::WaitForFocus(*ebook, std::chrono::seconds(2))) {
        ASSERT_TRUE(XDesktop::Click(*ebook, size->width / 2, size->height - 10));
    }
    choose(kEbook.back(), 1);
    EXPECT_TRUE(XDesktop::WaitUntilGone(*ebook));
    EXPECT_EQ(0, probeUntil("ebook.windows", 0));
    ASSERT_TRUE(XDesktop::WaitForFocus(*frame));
    Keys({"alt+f", "Up", "Return"});
    EXPECT_EQ(0, viewer->Wait());
}

// A help file opens in the window, its pages in a browser view; the page takes the keyboard when
// clicked, and the frame still translates the menu keys before the page's own view sees them:
// Ctrl+W closes the help file.
TEST_F(KeysOnDisplay, TheMenuKeysWorkInAHelpFilesPage)
{
    const char* source = std::getenv("ZELVANE_SOURCE_DIR");
    if (source == nullptr) GTEST_SKIP() << "ZELVANE_SOURCE_DIR is not set";
    std::unique_ptr<ShownViewer> viewer =
        Start(false, std::string(source) + "/tests/data/ebook/compiled.chm", "open",
              {XDesktop::WebViewLeakOptions(m_dir.Path() + "/lsan-webview.supp")});
    ASSERT_NE(nullptr, viewer);
    // The host window takes the title of the help file it shows, and gives it up with it.
    std::optional<XWindowId> shown = XDesktop::WaitForWindow(
        viewer->Pid(), "^compiled\\.chm - \\[Compiled book\\] - PalisorPDF$");
    ASSERT_TRUE(shown.has_value());
    std::optional<XWindowGeometry> size = XDesktop::Geometry(*shown);
    ASSERT_TRUE(size.has_value());
    ASSERT_TRUE(XDesktop::Click(*shown, size->width / 2, size->height / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Keys({"ctrl+w"});
    std::optional<XWindowId> emptied =
        XDesktop::WaitForWindow(viewer->Pid(), "^zelvane-pdfview$", std::chrono::seconds(20));
    ASSERT_TRUE(emptied.has_value());
    EXPECT_EQ(*shown, *emptied);
    Quit(*viewer);
}

// A help file started as the desktop entry starts it (its name on the command line), the pointer
// moving over where the window comes up, shows its page every time: the browser is loaded while
// the display's toolkit makes its first widgets for the pointer, and neither may wait for the
// other's lock. Also run under a window manager, as from a desktop.
TEST_F(KeysOnDisplay, AHelpFileStartedFromTheDesktopShowsItsPage)
{
    const char* source = std::getenv("ZELVANE_SOURCE_DIR");
    if (source == nullptr) GTEST_SKIP() << "ZELVANE_SOURCE_DIR is not set";
    const std::string entry = m_dir.Path() + "/pdfview-entry";
    std::ofstream(entry) << "#!/bin/sh\nexec '" << ZELVANE_PDFVIEW_PROGRAM
                         << "' --no-plugin --data-dir '" << m_dir.Path() << "/data' \"$@\" '"
                         << source << "/tests/data/ebook/compiled.chm'\n";
    std::filesystem::permissions(entry, std::filesystem::perms::owner_all);
    // Over the screen until the test ends, whichever way it ends.
    struct Pointer {
        std::atomic<bool> moving{true};
        std::thread thread{[this] {
            for (int i = 0; moving; ++i) {
                XDesktop::MovePointerToScreen(100 + (i * 97) % 900, 100 + (i * 61) % 700);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }};
        ~Pointer()
        {
            moving = false;
            thread.join();
        }
    } pointer;
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        ShownViewer viewer(m_supp, entry, "ZELVANE_HOME=" + m_home,
                           {XDesktop::WebViewLeakOptions(m_dir.Path() + "/lsan-webview.supp")});
        std::optional<XWindowId> shown = XDesktop::WaitForWindow(
            viewer.Pid(), "^compiled\\.chm - \\[Compiled book\\] - PalisorPDF$");
        ASSERT_TRUE(shown.has_value());
        // The page's text, dark on white, right of the contents and below the bars.
        const std::string shot = m_dir.Path() + "/help-" + std::to_string(start) + ".png";
        // The start page the window shows meanwhile is grey, with a black rule under its
        // caption: the page is its white paper, its text at the top.
        auto pageShown = [&] {
            if (!XDesktop::Capture(*shown, shot)) return false;
            Picture p(shot);
            if (!p.Ok()) return false;
            const int left = p.Width() * 3 / 10;
            long dark = 0, white = 0, below = 0;
            for (int y = p.Height() / 10; y < p.Height(); ++y)
                for (int x = left; x < p.Width(); ++x) {
                    const uint32_t c = p.At(x, y);
                    if (y < p.Height() / 4) {
                        dark +=
                            Channel(c, 16) < 0x60 && Channel(c, 8) < 0x60 && Channel(c, 0) < 0x60;
                    } else {
                        white += c == 0xFFFFFF;
                        below++;
                    }
                }
            return dark > 50 && white * 10 > below * 9;
        };
        bool page = false;
        const auto deadline = std::chrono::steady_clock::now() + kWindowDeadline;
        while (!(page = pageShown()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(kLookInterval);
        EXPECT_TRUE(page) << shot;
        if (!page) {
            viewer.Kill();
            viewer.Wait();
            break;
        }
        Quit(viewer);
    }
}

// Save As, the page dialog and a password box each closed: the next key reaches the page.
TEST_F(KeysOnDisplay, AfterADialogTheNextKeyReachesThePageWithNoClick)
{
    const std::string enc = m_dir.Path() + "/enc.pdf";
    ASSERT_EQ(0, RunProgram({"qpdf", "--encrypt", "secret", "owner", "256", "--", m_doc, enc}));
    ShownViewer viewer(m_supp);
    ASSERT_GT(viewer.Pid(), 0);
    ASSERT_TRUE(XDesktop::WaitForWindow(viewer.Pid(), "^zelvane-pdfview$").has_value());

    ASSERT_TRUE(viewer.Send("load " + enc));
    AnswerPasswordDialog(viewer.Pid(), "secret", "Return");
    JsonPtr loaded = viewer.Answer();
    ASSERT_NE(nullptr, loaded);
    ASSERT_TRUE(Bool(loaded, "ok"));
    XDesktop::Key("ctrl+End");
    EXPECT_EQ(3, Num(StateWith(viewer, "currentPage", 3), "currentPage")) << "password box";

    // The toolbar hidden, Ctrl+G asks for the page in a dialog.
    ASSERT_NE(nullptr, viewer.Ask("command 415"));
    for (const char* dialog : {"^Save As$", "^Go to page$"}) {
        SCOPED_TRACE(dialog);
        ASSERT_NE(nullptr, viewer.Ask("goto 1"));
        XDesktop::Key(std::string(dialog) == "^Save As$" ? "ctrl+s" : "ctrl+g");
        std::optional<XWindowId> shown = XDesktop::WaitForWindow(viewer.Pid(), dialog);
        ASSERT_TRUE(shown.has_value());
        ASSERT_TRUE(XDesktop::WaitForFocus(*shown));
        XDesktop::Key("Escape");
        ASSERT_TRUE(XDesktop::WaitUntilGone(*shown));
        XDesktop::Key("ctrl+End");
        EXPECT_EQ(3, Num(StateWith(viewer, "currentPage", 3), "currentPage"));
    }
    Quit(viewer);
}

// The page and find dialogs (the toolbar hidden) answer their access keys: Alt+G brings the
// focus back to the page number, Alt+M switches case matching on.
TEST_F(KeysOnDisplay, ThePageAndFindDialogsAnswerTheirAccessKeys)
{
    std::unique_ptr<ShownViewer> viewer = Start(true);
    ASSERT_NE(nullptr, viewer);
    ASSERT_NE(nullptr, viewer->Ask("command 415"));
    ASSERT_NE(nullptr, viewer->Ask("goto 1"));
    XDesktop::Key("ctrl+g");
    std::optional<XWindowId> page = XDesktop::WaitForWindow(viewer->Pid(), "^Go to page$");
    ASSERT_TRUE(page.has_value());
    ASSERT_TRUE(XDesktop::WaitForFocus(*page));
    // Away to the buttons; the access key brings the focus to the number, which is typed over.
    Keys({"Tab", "alt+g", "3", "Return"});
    EXPECT_TRUE(XDesktop::WaitUntilGone(*page));
    EXPECT_EQ(3, Num(StateWith(*viewer, "currentPage", 3), "currentPage"));

    // "WORD" found without case matching; with Alt+M it is not.
    for (bool matchCase : {false, true}) {
        SCOPED_TRACE(matchCase ? "Alt+M" : "as typed");
        ASSERT_NE(nullptr, viewer->Ask("goto 1"));
        XDesktop::Key("ctrl+f");
        std::optional<XWindowId> find = XDesktop::WaitForWindow(viewer->Pid(), "^Find$");
        ASSERT_TRUE(find.has_value());
        ASSERT_TRUE(XDesktop::WaitForFocus(*find));
        if (matchCase) {
            Keys({"Tab", "alt+m", "alt+f"});
        }
        Keys({"W", "O", "R", "D", "Return"});
        EXPECT_TRUE(XDesktop::WaitUntilGone(*find));
        JsonPtr state = StateWith(*viewer, "currentPage", 2);
        ASSERT_NE(nullptr, state);
        EXPECT_EQ(matchCase ? 1 : 2, Num(state, "currentPage"));
    }
    Quit(*viewer);
}

// The toolbar's page and find boxes and their labels as a person sees them through a search and
// the pointer passing over the buttons on both sides: no separator line across the boxes (a
// column of its colour inside a box's frame), the labels' text still there, the page number at
// the right of its box.
TEST_F(KeysOnDisplay, TheToolbarBoxesAndLabelsStayDrawnThroughASearch)
{
    std::unique_ptr<ShownViewer> viewer = Start(true);
    ASSERT_NE(nullptr, viewer);
    std::optional<XWindowId> host = XDesktop::WaitForWindow(viewer->Pid(), "PalisorPDF$");
    ASSERT_TRUE(host.has_value());
    ASSERT_NE(nullptr, viewer->Ask("goto 1"));
    JsonPtr state = viewer->Ask("state");
    auto rect = [&state](const char* name) { return Box(state, name); };
    const std::vector<int> pageBox = rect("pageBox"), findBox = rect("findBox");
    const std::vector<int> pageLabel = rect("pageLabel"), findLabel = rect("findLabel");
    for (const auto* r : {&pageBox, &findBox, &pageLabel, &findLabel})
        ASSERT_EQ(4u, r->size());

    // Typed into (find as you type), Enter for the next match; the pointer over the buttons left
    // of the page box and right of the find box, then away.
    ASSERT_TRUE(XDesktop::Click(*host, findBox[0] + findBox[2] / 2, findBox[1] + findBox[3] / 2));
    Keys({"w", "o", "r", "d", "Return"});
    EXPECT_EQ(3, Num(StateWith(*viewer, "currentPage", 3), "currentPage"));
    const int buttonY = findBox[1] + findBox[3] / 2;
    for (int x : {pageLabel[0] - 20, findBox[0] + findBox[2] + 15, findBox[0] + findBox[2] + 45}) {
        XDesktop::MovePointerTo(*host, x, buttonY);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    XDesktop::MovePointerToScreen(0, 0);

    constexpr uint32_t kSeparator = 0xA0A0A0;
    auto faults = [&](const Picture& shot) {
        std::vector<std::string> out;
        for (const auto& [name, r] :
             {std::pair{"page box", pageBox}, std::pair{"find box", findBox}}) {
            // Inside the frame: a column of the separator's colour over half the height.
            for (int x = r[0] + 2; x < r[0] + r[2] - 2; ++x) {
                int line = 0;
                for (int y = r[1] + 2; y < r[1] + r[3] - 2; ++y)
                    line += shot.At(x, y) == kSeparator;
                if (2 * line > r[3] - 4) {
                    out.push_back(std::string("a line across the ") + name);
                    break;
                }
            }
        }
        for (const auto& [name, r] :
             {std::pair{"page label", pageLabel}, std::pair{"find label", findLabel}}) {
            int ink = 0;
            for (int y = r[1]; y < r[1] + r[3]; ++y)
                for (int x = r[0]; x < r[0] + r[2]; ++x)
                    ink += Channel(shot.At(x, y), 0) < 0x60 && Channel(shot.At(x, y), 8) < 0x60;
            if (ink < 10) out.push_back(std::string("no text in the ") + name);
        }
        // The page number stands at the right of its box.
        int firstInk = -1;
        for (int x = pageBox[0] + 2; x < pageBox[0] + pageBox[2] - 2 && firstInk < 0; ++x)
            for (int y = pageBox[1] + 2; y < pageBox[1] + pageBox[3] - 2; ++y)
                if (Channel(shot.At(x, y), 0) < 0x60) firstInk = x;
        if (firstInk < pageBox[0] + pageBox[2] / 2)
            out.push_back("the page number not at the right");
        return out;
    };
    // The presenter shows a frame a little after it is painted.
    const std::string shot = m_dir.Path() + "/toolbar.png";
    std::vector<std::string> seen{"no picture"};
    for (int i = 0; i < 50 && !seen.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!XDesktop::Capture(*host, shot)) continue;
        Picture picture(shot);
        if (picture.Ok()) seen = faults(picture);
    }
    EXPECT_EQ(std::vector<std::string>{}, seen) << shot;
    Quit(*viewer);
}

} // namespace
