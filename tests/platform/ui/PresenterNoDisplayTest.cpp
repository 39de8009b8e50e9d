// A process that is meant to show its windows on a display that cannot be opened: it goes on
// headless, and the trace says which display failed, so a dialog that ends at once with
// nothing on the screen can be explained.
#include "platform/ui/Presenter.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

TEST(PresenterNoDisplayTest, FallingBackToHeadlessIsTraced)
{
    // No server listens on this display number, and the presenter decides once per process.
    const char* display = ":65000";
    std::string file =
        ::testing::TempDir() + "presenter-no-display-" + std::to_string(::getpid()) + ".trace";
    std::remove(file.c_str());
    ::setenv("DISPLAY", display, 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("ZELVANE_UI_SCRIPT");
    ::unsetenv("ZELVANE_UI_PRESENTER");
    ::setenv("ZELVANE_TRACE", "0xFFFFFFFF", 1);
    ::setenv("ZELVANE_TRACE_FILE", file.c_str(), 1);

    ui_internal::PresenterStartIfWanted();
    EXPECT_FALSE(ui_internal::PresenterActive());

    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("cannot open display \":65000\"; windows stay headless"),
              std::string::npos)
        << text.str();
    std::remove(file.c_str());
}

} // namespace
