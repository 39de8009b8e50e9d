// zelvane-pdfbase mui on a real X display (Xvfb): the e-book window's definition shown, the
// pointer moved onto its right arrow and clicked with xdotool, the window pictured with import
// and compared with the tool's own headless drawing of the same state.
#include "tests/support/TempDir.h"
#include "tests/support/XDesktop.h"

#include <cairo.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int kDx = 400;
constexpr int kDy = 300;
// The status bar (one line of 8-point text and 3 + 3 padding) and the progress bar.
constexpr int kBottomBars = 19 + 12;

// The tool with its output on a pipe read line by line.
class ShownTool {
public:
    // Starts the tool with a changed environment and its standard output on a pipe. When the pipe
    // or the spawn fails, m_pid stays or becomes -1, so callers check Pid() before going on.
    ShownTool(const std::vector<std::string>& args, const std::string& suppressions)
    {
        int out[2];
        // Close-on-exec keeps both pipe ends out of the tool; the copy that dup2 makes on its
        // standard output doesn't carry the flag and stays open.
        if (pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string s(*e);
            // Neither inherited value may reach the tool: the first is dropped, and the second is
            // replaced below, since a second entry of the same name would leave it open which one
            // counts.
            if (s.rfind("ZELVANE_UI_PRESENTER=", 0) == 0 || s.rfind("LSAN_OPTIONS=", 0) == 0)
                continue;
            env.push_back(s);
        }
        env.push_back("LSAN_OPTIONS=suppressions=" + suppressions);
        std::vector<char*> envp, argv;
        // The pointers refer into the strings of env, so they are taken only once env is complete;
        // adding to it later could move the strings. The same holds for all and argv.
        for (std::string& s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> all = {ZELVANE_PDFBASE_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        for (std::string& s : all)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent's copy of the write end has to go, or read would never report end of file
        // after the tool ends.
        close(out[1]);
        m_out = out[0];
    }
    ~ShownTool()
    {
        // Leaves the tool a second to end by itself, then kills and reaps it so that no process
        // outlives the test. After a successful Wait m_pid is -1, so a number the system may have
        // reused is never signalled.
        if (m_pid > 0 && Wait(std::chrono::seconds(1)) < 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
    }
    pid_t Pid() const { return m_pid; }

    // Reads until a line starting with the prefix came; that line, or empty at the deadline.
    std::string WaitForLine(const std::string& prefix,
                            std::chrono::seconds deadline = kWindowDeadline)
    {
        // One deadline covers all reads, so a stream of lines that don't match can't prolong the
        // wait.
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            size_t nl;
            while ((nl = m_buffer.find('\n')) != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                // Lines passed over are consumed as well, so a later call won't find them. Callers
                // must wait for lines in the order the tool prints them.
                m_buffer.erase(0, nl + 1);
                lines.push_back(line);
                if (line.rfind(prefix, 0) == 0) return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char buf[512];
            ssize_t n = read(m_out, buf, sizeof buf);
            // End of file or a read error: no further line can come, so there is no point in
            // waiting for the deadline.
            if (n <= 0) return "";
            // A read may stop in the middle of a line; the rest stays in the buffer until its
            // newline arrives.
            m_buffer.append(buf, static_cast<size_t>(n));
        }
    }

    // The exit status, or -1 when it has not ended by the deadline.
    int Wait(std::chrono::seconds deadline)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            // WNOHANG returns at once while the tool still runs, which lets the loop keep its own
            // deadline.
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                // Once reaped, the process number no longer belongs to this object, and the
                // destructor must not touch it.
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(kLookInterval);
        }
        return -1;
    }

    std::vector<std::string> lines;

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

// Owns a cairo surface read from a PNG file. A failed load still gives a surface, in an error
// state, so Ok() has to be checked before the size or a pixel is used.
struct Picture {
    cairo_surface_t* s = nullptr;
    explicit Picture(const std::string& path) : s(cairo_image_surface_create_from_png(path.c_str()))
    {
    }
    ~Picture() { cairo_surface_destroy(s); }
    bool Ok() const { return cairo_surface_status(s) == CAIRO_STATUS_SUCCESS; }
    int Width() const { return cairo_image_surface_get_width(s); }
    int Height() const { return cairo_image_surface_get_height(s); }
    uint32_t At(int x, int y) const
    {
        const unsigned char* row =
            cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
        // Reads a pixel as one 32-bit word and drops the top byte, which is alpha or unused, so
        // that pictures with and without alpha compare by colour alone.
        return reinterpret_cast<const uint32_t*>(row)[x] & 0xFFFFFF;
    }
};

TEST(MuiOnDisplayTest, RightArrowHoverClickAndResize)
{
    const std::string missing = XDesktop::Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    TempDir dir;
    const std::string png = dir.Path() + "/state.png";
    const std::string supp = dir.Path() + "/lsan.supp";
    ASSERT_TRUE(XDesktop::WriteToolkitSuppressions(supp));
    // With --png the tool also writes its own drawing, which is compared with the screen at the
    // end of the test.
    ShownTool tool({"mui", "res:3051", "--style", "styleMainWnd", "--placeholder", "EbookPage",
                    "--placeholder", "PagesLayout", "--size",
                    std::to_string(kDx) + "x" + std::to_string(kDy), "--show", "--png", png},
                   supp);
    ASSERT_GT(tool.Pid(), 0);
    std::optional<XWindowId> w = XDesktop::WaitForWindow(tool.Pid(), "^mui$");
    ASSERT_TRUE(w.has_value());
    // (300 - 31) / 2 = 134, the middle of the area above the two bars.
    const int midY = (kDy - kBottomBars) / 2;
    // 400 - 13 - 1 = 386, near the middle of the 26-pixel button that covers columns 374 to 399.
    const int arrowX = kDx - 26 / 2 - 1;

    const std::string before = dir.Path() + "/before.png";
    ASSERT_TRUE(XDesktop::Capture(*w, before));
    {
        Picture p(before);
        ASSERT_TRUE(p.Ok());
        // Gray is the arrow at rest and the other colour is the page. Checking both first shows
        // that the black seen later comes from the pointer.
        EXPECT_EQ(0x808080u, p.At(arrowX, midY));
        EXPECT_EQ(0xFBF0D9u, p.At(kDx / 2, midY));
    }

    ASSERT_TRUE(XDesktop::MovePointerTo(*w, arrowX, midY));
    EXPECT_EQ("enter nextButton", tool.WaitForLine("enter "));
    const std::string hovered = dir.Path() + "/hovered.png";
    // The repaint follows the event: look until it shows.
    uint32_t arrow = 0;
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(XDesktop::Capture(*w, hovered));
        Picture p(hovered);
        ASSERT_TRUE(p.Ok());
        arrow = p.At(arrowX, midY);
        // Black is the hovered arrow. If it never shows, the loop ends after 40 looks and the
        // check below reports the last colour seen.
        if (arrow == 0) break;
        std::this_thread::sleep_for(kLookInterval);
    }
    EXPECT_EQ(0x000000u, arrow);

    ASSERT_TRUE(XDesktop::ClickHere());
    const std::string clicked = tool.WaitForLine("clicked ");
    // The position is relative to the button: 386 - 374 = 12 across, while 134 down stays the same
    // because the button starts at the top.
    EXPECT_EQ("clicked next 12 " + std::to_string(midY), clicked);

    // Wider, with the pointer away: the arrows stay at the edges.
    ASSERT_TRUE(XDesktop::MovePointerTo(*w, kDx / 2, midY));
    EXPECT_EQ("leave nextButton", tool.WaitForLine("leave "));
    const int wider = kDx + 100;
    ASSERT_EQ(0, RunProgram({"xdotool", "windowsize", std::to_string(*w), std::to_string(wider),
                             std::to_string(kDy)}));
    // The page area gets what the two 26-pixel buttons leave: 500 - 52 = 448.
    EXPECT_NE("", tool.WaitForLine("size pagesLayout " + std::to_string(wider - 2 * 26) + " "));
    const std::string resized = dir.Path() + "/resized.png";
    // Starts with a colour that is not expected, so the checks fail if no picture of the new width
    // ever comes.
    uint32_t right = 1, left = 1;
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(XDesktop::Capture(*w, resized));
        Picture p(resized);
        ASSERT_TRUE(p.Ok());
        // A capture may still show the old size, and column 486 would lie outside a picture 400
        // pixels wide, so the width is tested before a pixel is read.
        if (p.Width() == wider) {
            right = p.At(wider - 26 / 2 - 1, midY);
            left = p.At(26 / 2 + 1, midY);
            if (right == 0x808080u && left == 0x808080u) break;
        }
        std::this_thread::sleep_for(kLookInterval);
    }
    EXPECT_EQ(0x808080u, right);
    EXPECT_EQ(0x808080u, left);

    // Hovered again, then closed: the tool's drawing of that state is the picture on screen.
    const int wideArrowX = wider - 26 / 2 - 1;
    ASSERT_TRUE(XDesktop::MovePointerTo(*w, wideArrowX, midY));
    tool.WaitForLine("enter nextButton");
    // The event line comes before the repaint, and nothing here looks for the new colour, so the
    // window gets time to settle before it is pictured.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string shown = dir.Path() + "/shown.png";
    ASSERT_TRUE(XDesktop::Capture(*w, shown));
    ASSERT_TRUE(XDesktop::RequestClose(*w));
    // The tool's PNG is opened only after it has exited with 0, when the file is complete.
    ASSERT_EQ(0, tool.Wait(kWindowDeadline));
    Picture a(shown), b(png);
    ASSERT_TRUE(a.Ok());
    ASSERT_TRUE(b.Ok());
    ASSERT_EQ(a.Width(), b.Width());
    ASSERT_EQ(a.Height(), b.Height());
    // Both pictures have the same size by now, so one pair of coordinates is valid in each.
    int differing = 0;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x)
            differing += a.At(x, y) != b.At(x, y);
    EXPECT_EQ(0, differing);
    // Two pictures without the hover would also be equal; the black arrow proves that the compared
    // state is the intended one.
    EXPECT_EQ(0x000000u, b.At(wideArrowX, midY));
}

} // namespace
