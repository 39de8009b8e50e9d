// zelvane-pdfview on a real X display (Xvfb): an encrypted document (qpdf --encrypt) opened, its
// password typed into the shown dialog with xdotool; a wrong password and then Cancel; the
// window pictured with import; closing and quitting, with no leak under the sanitizers.
#include "tests/support/PdfWriter.h"
#include "tests/support/PipeProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/XDesktop.h"
#include "tests/tools/zelvane-pdfview/ViewAnswers.h"

#include <algorithm>
#include <cairo.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The tool shown on the display, its standard input and output on pipes.
class ShownViewer {
public:
    // home: a "NAME=value" setting for the program (its state folder), or nothing.
    explicit ShownViewer(const std::string& suppressions,
                         const std::string& program = ZELVANE_PDFVIEW_PROGRAM,
                         const std::string& home = "")
        : m_process(program,
                    {"ZELVANE_UI_PRESENTER", "LSAN_OPTIONS=suppressions=" + suppressions, home})
    {
    }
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

// How many different colours a band of rows of the picture holds (up to a limit).
size_t ColoursIn(const std::string& png, int top, int bottom)
{
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    std::vector<uint32_t> seen;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        const int w = cairo_image_surface_get_width(s);
        bottom = std::min(bottom, cairo_image_surface_get_height(s));
        for (int y = top; y < bottom && seen.size() < 16; y++) {
            const auto* row = reinterpret_cast<const uint32_t*>(
                cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s));
            for (int x = 0; x < w && seen.size() < 16; x++) {
                uint32_t c = row[x] & 0xFFFFFF;
                if (std::find(seen.begin(), seen.end(), c) == seen.end()) seen.push_back(c);
            }
        }
    }
    cairo_surface_destroy(s);
    return seen.size();
}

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
        // The tool with --no-plugin, and a state folder of this test's own.
        m_program = m_dir.Path() + "/pdfview-no-plugin";
        std::ofstream(m_program) << "#!/bin/sh\nexec '" << ZELVANE_PDFVIEW_PROGRAM
                                 << "' --no-plugin \"$@\"\n";
        std::filesystem::permissions(m_program, std::filesystem::perms::owner_all);
        m_home = m_dir.Path() + "/home";
        std::filesystem::create_directories(m_home);
        // The tool outside an install folder runs portable: its cache lies beside it.
        m_cache = std::filesystem::path(ZELVANE_PDFVIEW_PROGRAM).parent_path() / "PalisorPDF_Cache";
        std::filesystem::remove_all(m_cache);
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(m_cache, ec);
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

} // namespace
