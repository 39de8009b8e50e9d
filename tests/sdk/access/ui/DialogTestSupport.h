// What the dialog tests share: a fixture that gives each test a clean automation, English, a
// 1920 x 1080 monitor at 96 DPI, GDI+ and a state root of its own (empty certificate stores),
// and the folder the renderings go to.
#pragma once

#include "platform/resources/Resources.h"
#include "platform/ui/Automation.h"
#include "platform/ui/GdiPlus.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

// build/.../dialogs: where a person finds the PNG renderings.
inline std::string DialogOutputDir()
{
    const char* bin = std::getenv("ZELVANE_BINARY_DIR");
    std::filesystem::path dir = std::filesystem::path(bin != nullptr ? bin : ".") / "dialogs";
    std::filesystem::create_directories(dir);
    return dir.string();
}

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_home.Path().empty());
        setenv("ZELVANE_HOME", m_home.Path().c_str(), 1);
        ClearAutomationAnswers();
        ClearAutomationLog();
        SetThreadUILanguage(LANG_ENGLISH_US);
        SetVirtualMonitor(1920, 1080, 96);
        Gdiplus::GdiplusStartupInput in;
        Gdiplus::GdiplusStartup(&m_gdiplusToken, &in, nullptr);
    }
    void TearDown() override
    {
        Gdiplus::GdiplusShutdown(m_gdiplusToken);
        ClearAutomationAnswers();
        SetThreadUILanguage(0);
        SetVirtualMonitor(1920, 1080, 96);
        unsetenv("ZELVANE_HOME");
    }
    TempDir m_home;
    ULONG_PTR m_gdiplusToken = 0;
};
