// The desktop's recently used list: a file added is listed by its URI with its type and this
// program; what is no document is not added; a list that cannot be read is left as it is.
#include "platform/shell/RecentDocs.h"

#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(RecentDocs, FilesAreListedAndBrokenListsKept)
{
    TempDir dir;
    ScopedSetting dataHome("XDG_DATA_HOME", (dir.Path() + "/share").c_str());
    const std::string doc = dir.Path() + "/a b.pdf";
    std::ofstream(doc) << "%PDF-1.7\n";
    const std::string list = dir.Path() + "/share/recently-used.xbel";

    SHAddToRecentDocs(SHARD_PATHW, nullptr);
    SHAddToRecentDocs(SHARD_PATHW, u"/no/such/file.pdf");
    SHAddToRecentDocs(SHARD_PATHA, dir.Path().c_str()); // a folder is no document
    EXPECT_FALSE(std::filesystem::exists(list));

    const std::u16string wide(doc.begin(), doc.end());
    SHAddToRecentDocs(SHARD_PATHW, wide.c_str());
    const std::string text = ReadFile(list);
    EXPECT_NE(std::string::npos, text.find("href=\"file://" + dir.Path() + "/a%20b.pdf\""));
    EXPECT_NE(std::string::npos, text.find("application/pdf"));
    EXPECT_NE(std::string::npos, text.find("name=\"PalisorPDF\""));
    const std::string other = dir.Path() + "/b.pdf";
    std::ofstream(other) << "%PDF-1.7\n";
    SHAddToRecentDocs(SHARD_PATHA, other.c_str());
    const std::string both = ReadFile(list);
    EXPECT_NE(std::string::npos, both.find("a%20b.pdf"));
    EXPECT_NE(std::string::npos, both.find("/b.pdf\""));

    std::ofstream(list, std::ios::trunc) << "<xbel version=\"1.0\"><bookmark";
    SHAddToRecentDocs(SHARD_PATHW, wide.c_str());
    EXPECT_EQ("<xbel version=\"1.0\"><bookmark", ReadFile(list));
}

} // namespace
