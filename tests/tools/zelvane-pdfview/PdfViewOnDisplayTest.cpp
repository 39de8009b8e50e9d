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
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

// The tool shown on the display, its standard input and output on pipes.
class ShownViewer {
public:
    explicit ShownViewer(const std::string& suppressions)
        : m_process(ZELVANE_PDFVIEW_PROGRAM,
                    {"ZELVANE_UI_PRESENTER", "LSAN_OPTIONS=suppressions=" + suppressions})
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

} // namespace
