// The viewer's settings, thumbnails and remembered state, and the registry it writes to
// (ZELVANE_HOME), in a folder of the test's own: the suites of a test program run side by side,
// and the program's folder and the user's registry would be shared by all.
#pragma once

#include "pdf/base/AppPrefs.h"
#include "pdf/base/AppTools.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"
#include "tests/support/WideText.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

class OwnSettings {
public:
    OwnSettings()
    {
        SetAppDataFolder(W(m_home.Path()).c_str());
        std::unique_ptr<WCHAR, decltype(&free)> path(GetAppDataPath(kSettingsFileName), &free);
        if (path) m_path = U8(path.get());
    }
    ~OwnSettings() { SetAppDataFolder(nullptr); }
    OwnSettings(const OwnSettings&) = delete;
    OwnSettings& operator=(const OwnSettings&) = delete;
    const std::string& Path() const { return m_path; }
    std::string Read() const
    {
        std::ifstream in(m_path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void Write(const std::string& text) const
    {
        std::ofstream(m_path, std::ios::binary | std::ios::trunc) << text;
    }
    void Append(const std::string& text) const
    {
        std::ofstream(m_path, std::ios::binary | std::ios::app) << text;
    }

private:
    TempDir m_home;
    ScopedSetting m_root{"ZELVANE_HOME", m_home.Path().c_str()};
    std::string m_path;
};
