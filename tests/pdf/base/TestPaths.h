// Where the viewer base tests find their compiled locales and leave the pictures they render.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// Locales compiled into the build tree (LOCPATH), so the machine's own set does not matter.
inline std::string TestLocales()
{
    const char* binary = std::getenv("ZELVANE_BINARY_DIR");
    return binary != nullptr ? std::string(binary) + "/tests/pdf/base/locale" : std::string();
}

// The folder of rendered windows kept after the run.
inline std::string ArtefactDir()
{
    const char* bin = std::getenv("ZELVANE_BINARY_DIR");
    std::filesystem::path dir = std::filesystem::path(bin != nullptr ? bin : ".") / "dialogs";
    std::filesystem::create_directories(dir);
    return dir.string();
}
