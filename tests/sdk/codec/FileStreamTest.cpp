#include "sdk/codec/FileStream.h"

#include "FormatsTestSupport.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace formats_test;

namespace {

TEST(NewOutputFile, NeverWritesThroughWhatExists)
{
    TempDir dir;
    std::string existing = dir.Path() + "/existing", link = dir.Path() + "/link",
                dangling = dir.Path() + "/dangling";
    WriteFileBytes(existing, {'a'});
    ASSERT_EQ(0, symlink(existing.c_str(), link.c_str()));
    ASSERT_EQ(0, symlink((dir.Path() + "/nowhere").c_str(), dangling.c_str()));
    for (const std::string& path : {existing, link, dangling}) {
        SCOPED_TRACE(path);
        CNewOutputFile out;
        EXPECT_EQ(static_cast<ErrorCode>(0x800700B7), out.Create(path.c_str()));
        EXPECT_EQ(nullptr, out.Stream());
    }
    EXPECT_TRUE(Bytes{'a'} == ReadFileBytes(existing));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/nowhere"));
}

TEST(NewOutputFile, KeepsOnlyCommittedOutput)
{
    TempDir dir;
    std::string path = dir.Path() + "/out";
    {
        CNewOutputFile out;
        ASSERT_EQ(VELM_OK, out.Create(path.c_str()));
        fputs("partial", out.Stream());
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    {
        CNewOutputFile out;
        ASSERT_EQ(VELM_OK, out.Create(path.c_str()));
        fputs("whole", out.Stream());
        EXPECT_EQ(VELM_OK, out.Commit());
    }
    EXPECT_TRUE((Bytes{'w', 'h', 'o', 'l', 'e'}) == ReadFileBytes(path));
}

TEST(NewOutputFile, LeavesAFileThatReplacedItsOwn)
{
    TempDir dir;
    std::string path = dir.Path() + "/out", other = dir.Path() + "/other";
    CNewOutputFile out;
    ASSERT_EQ(VELM_OK, out.Create(path.c_str()));
    WriteFileBytes(other, {'b'});
    ASSERT_EQ(0, rename(other.c_str(), path.c_str()));
    out.Discard();
    EXPECT_TRUE(Bytes{'b'} == ReadFileBytes(path));
}

} // namespace
