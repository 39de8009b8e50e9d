// Where the e-book tests find the books ebook_fixtures.py writes into the build tree.
#pragma once

#include "pdf/base/StrUtil.h"
#include "pdf/ebook/EbookUtil.h"

#include <cstdlib>
#include <filesystem>
#include <string>

// Written by the build, read only.
inline std::filesystem::path FixtureDir()
{
    const char* bin = std::getenv("ZELVANE_BINARY_DIR");
    return std::filesystem::path(bin != nullptr ? bin : ".") / "tests/pdf/ebook/fixtures";
}

// Books made once by other programs and kept in the tree (tests/data/ebook, with the scripts
// that made them), so that the tests need none of those programs.
inline std::filesystem::path DataDir()
{
    const char* source = std::getenv("ZELVANE_SOURCE_DIR");
    return std::filesystem::path(source != nullptr ? source : ".") / "tests/data/ebook";
}

// A name in FixtureDir(), or an absolute path (DataDir()'s books).
inline std::u16string Fixture(const std::string& name)
{
    HeapPtr<WCHAR> wide(str::ToWide((FixtureDir() / name).c_str(), CP_UTF8));
    return wide.get();
}
