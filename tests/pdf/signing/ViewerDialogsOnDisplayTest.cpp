// The zoom and options dialogs shown on an X server of their own (on-xvfb.sh): each is pictured
// with import and compared with the windowing layer's headless rendering of the same dialog,
// then answered from the keyboard through xdotool as a person would.
#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/signing/ViewerDialogs.h"
#include "platform/ui/Automation.h"
#include "tests/support/XDesktop.h"

#include <cairo.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::string PictureDir()
{
    const char* bin = std::getenv("ZELVANE_BINARY_DIR");
    std::filesystem::path dir =
        std::filesystem::path(bin != nullptr ? bin : ".") / "viewer-dialogs-on-display";
    std::filesystem::create_directories(dir);
    return dir.string();
}

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// The number of pixels of the shown picture that differ from the rendering at offset; -1 when
// the pictures cannot be read or the shown one does not fit in the rendering.
long DifferingPixels(const std::string& shownPath, const std::string& renderedPath, POINT offset)
{
    Surface shown(cairo_image_surface_create_from_png(shownPath.c_str()), cairo_surface_destroy);
    Surface rendered(cairo_image_surface_create_from_png(renderedPath.c_str()),
                     cairo_surface_destroy);
    if (cairo_surface_status(shown.get()) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_status(rendered.get()) != CAIRO_STATUS_SUCCESS)
        return -1;
    const int w = cairo_image_surface_get_width(shown.get());
    const int h = cairo_image_surface_get_height(shown.get());
    if (offset.x + w > cairo_image_surface_get_width(rendered.get()) ||
        offset.y + h > cairo_image_surface_get_height(rendered.get()))
        return -1;
    auto pixel = [](cairo_surface_t* s, int x, int y) {
        const unsigned char* row = cairo_image_surface_get_data(s) +
                                   static_cast<ptrdiff_t>(y) * cairo_image_surface_get_stride(s);
        return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFFu;
    };
    long differing = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            differing +=
                pixel(shown.get(), x, y) != pixel(rendered.get(), x + offset.x, y + offset.y);
    return differing;
}

class ViewerDialogsOnDisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string missing = XDesktop::Missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        // The first top-level window decides; on a display it is the presenter's.
        HWND probe = CreateWindowExW(0, WC_DIALOGW, u"probe", WS_POPUP, 0, 0, 10, 10, nullptr,
                                     nullptr, nullptr, nullptr);
        DestroyWindow(probe);
        ASSERT_FALSE(IsHeadless()) << "the display did not open";
        XDesktop::MovePointerToScreen(0, 0);
        ClearAutomationAnswers();
        DeleteGlobalPrefs();
        CreateGlobalPrefs();
        SetTranslationsLanguage("en");
    }
    void TearDown() override { DeleteGlobalPrefs(); }

    // Opens the dialog through `open` on this thread. Before a person sees it, the dialog is
    // rendered headless; another thread then finds it on the screen by its title, pictures it
    // until the picture matches the rendering (the presenter paints a little after mapping) and
    // answers it from the keyboard with `answer`.
    void ShowAndCompare(UINT id, const std::string& title, const std::function<void()>& open,
                        const std::function<void(XWindowId)>& answer)
    {
        const std::string headless = PictureDir() + "/headless-" + std::to_string(id) + ".png";
        const std::string shown = PictureDir() + "/shown-" + std::to_string(id) + ".png";
        std::promise<POINT> rendered;
        QueueAutomationAnswer(id, {InspectDialog([&](HWND hDlg) {
                                  RECT wr;
                                  POINT origin{0, 0};
                                  GetWindowRect(hDlg, &wr);
                                  ClientToScreen(hDlg, &origin);
                                  EXPECT_TRUE(RenderWindowToPng(hDlg, headless.c_str()));
                                  rendered.set_value(POINT{origin.x - wr.left, origin.y - wr.top});
                              })});
        std::thread person([&] {
            POINT offset = rendered.get_future().get();
            std::optional<XWindowId> xid = XDesktop::WaitForWindow(getpid(), "^" + title + "$");
            ASSERT_TRUE(xid.has_value()) << "no window titled " << title;
            long differing = -1;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            do {
                ASSERT_TRUE(XDesktop::Capture(*xid, shown));
                differing = DifferingPixels(shown, headless, offset);
                if (differing == 0) break;
                std::this_thread::sleep_for(kLookInterval);
            } while (std::chrono::steady_clock::now() < end);
            EXPECT_EQ(0, differing) << shown << " differs from " << headless;
            EXPECT_TRUE(XDesktop::WaitForFocus(*xid));
            answer(*xid);
            EXPECT_TRUE(XDesktop::WaitUntilGone(*xid));
        });
        open();
        person.join();
    }
};

TEST_F(ViewerDialogsOnDisplayTest, ZoomFactor)
{
    float zoom = 100;
    bool ok = false;
    ShowAndCompare(
        IDD_DIALOG_CUSTOM_ZOOM, "Zoom factor",
        [&] { ok = Dialog_CustomZoom(nullptr, false, &zoom); },
        [](XWindowId) {
            // The field's text is selected: what is typed replaces it.
            EXPECT_TRUE(XDesktop::Type("150"));
            EXPECT_TRUE(XDesktop::Key("Return"));
        });
    EXPECT_TRUE(ok);
    EXPECT_FLOAT_EQ(150, zoom);
}

TEST_F(ViewerDialogsOnDisplayTest, Options)
{
    gGlobalPrefs->EnableTeXEnhancements = true;
    gGlobalPrefs->InverseSearchCmdLine = str::Dup(u"notepad %f");
    INT_PTR r = 0;
    ShowAndCompare(
        IDD_DIALOG_SETTINGS, "PalisorPDF Options",
        [&] { r = Dialog_Settings(nullptr, gGlobalPrefs); },
        [](XWindowId) { EXPECT_TRUE(XDesktop::Key("Escape")); });
    EXPECT_EQ(IDCANCEL, r);
}

} // namespace
