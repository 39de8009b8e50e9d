#include "sdk/codec/FileStream.h"

#include "FormatsTestSupport.h"
#include "sdk/codec/CodecResult.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

// A staged output bears its name only once committed: while it is written, and after a
// failure, the name is free and nothing but the folder's former content is there.
TEST(NewOutputFile, StagedOutputGetsItsNameOnlyWhenWhole)
{
    TempDir dir;
    const std::string path = dir.Path() + "/plain.txt";
    auto entries = [&] {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path()))
            ++n;
        return n;
    };
    {
        CNewOutputFile out;
        ASSERT_EQ(VELM_OK, out.Create(path.c_str(), 0600, nullptr, true));
        fputs("partial", out.Stream());
        fflush(out.Stream());
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(1u, entries()); // the hidden file beside it
    }
    EXPECT_EQ(0u, entries());
    {
        CNewOutputFile out;
        ASSERT_EQ(VELM_OK, out.Create(path.c_str(), 0600, nullptr, true));
        fputs("whole", out.Stream());
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(VELM_OK, out.Commit());
    }
    EXPECT_TRUE((Bytes{'w', 'h', 'o', 'l', 'e'}) == ReadFileBytes(path));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    EXPECT_EQ(1u, entries());
    // A name that exists is refused at once; one that appears meanwhile is not replaced.
    {
        CNewOutputFile out;
        EXPECT_EQ(static_cast<ErrorCode>(0x800700B7),
                  out.Create(path.c_str(), 0600, nullptr, true));
    }
    const std::string late = dir.Path() + "/late.txt";
    {
        CNewOutputFile out;
        ASSERT_EQ(VELM_OK, out.Create(late.c_str(), 0600, nullptr, true));
        fputs("mine", out.Stream());
        WriteFileBytes(late, {'x'});
        EXPECT_EQ(CODEC_E_WRITE_FAULT, out.Commit());
    }
    EXPECT_TRUE(Bytes{'x'} == ReadFileBytes(late));
    EXPECT_EQ(2u, entries());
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

// The place is checked where the file is really made: with the folder's links resolved.
TEST(NewOutputFile, AsksTheCheckAboutTheResolvedPlace)
{
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir.Path() + "/real").c_str(), 0700));
    ASSERT_EQ(0, symlink((dir.Path() + "/real").c_str(), (dir.Path() + "/lnk").c_str()));
    static std::string s_asked;
    const PFN_LOCATION_CHECK refuse = [](const char* pszPlace) -> ErrorCode {
        s_asked = pszPlace;
        return static_cast<ErrorCode>(0xA0071006);
    };
    CNewOutputFile out;
    EXPECT_EQ(static_cast<ErrorCode>(0xA0071006),
              out.Create((dir.Path() + "/lnk/../lnk/out").c_str(), 0600, refuse));
    EXPECT_EQ(dir.Path() + "/real/out", s_asked);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/real/out"));
    const PFN_LOCATION_CHECK allow = [](const char*) -> ErrorCode { return VELM_OK; };
    ASSERT_EQ(VELM_OK, out.Create((dir.Path() + "/lnk/out").c_str(), 0600, allow));
    EXPECT_EQ(VELM_OK, out.Commit());
    struct stat st {};
    ASSERT_EQ(0, stat((dir.Path() + "/real/out").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // A name that is no file.
    for (const char* name : {"/real/", "/real/..", "/real/."}) {
        SCOPED_TRACE(name);
        EXPECT_NE(VELM_OK, out.Create((dir.Path() + name).c_str()));
        EXPECT_EQ(nullptr, out.Stream());
    }
    EXPECT_NE(VELM_OK, out.Create((dir.Path() + "/missing/out").c_str()));
}

// A folder on the way swapped for a link after the place was checked: the file is not made
// where the link leads.
TEST(NewOutputFile, DoesNotFollowALinkThatAppearsAfterTheCheck)
{
    TempDir dir;
    static std::string s_base;
    s_base = dir.Path();
    ASSERT_EQ(0, mkdir((s_base + "/a").c_str(), 0700));
    ASSERT_EQ(0, mkdir((s_base + "/a/b").c_str(), 0700));
    ASSERT_EQ(0, mkdir((s_base + "/elsewhere").c_str(), 0700));
    ASSERT_EQ(0, mkdir((s_base + "/elsewhere/b").c_str(), 0700));
    // The check runs between the folder's resolution and its opening: the moment to swap.
    const PFN_LOCATION_CHECK swap = [](const char*) -> ErrorCode {
        rename((s_base + "/a").c_str(), (s_base + "/a.old").c_str());
        symlink((s_base + "/elsewhere").c_str(), (s_base + "/a").c_str());
        return VELM_OK;
    };
    CNewOutputFile out;
    EXPECT_NE(VELM_OK, out.Create((s_base + "/a/b/out").c_str(), 0600, swap));
    EXPECT_EQ(nullptr, out.Stream());
    EXPECT_FALSE(std::filesystem::exists(s_base + "/elsewhere/b/out"));
    EXPECT_FALSE(std::filesystem::exists(s_base + "/a.old/b/out"));
}

// Reading goes where the path leads, to the place the check saw, and never through a link that
// appears after the check.
TEST(ResolvedForReading, ReadsWhatWasChecked)
{
    TempDir dir;
    static std::string s_base, s_asked;
    s_base = dir.Path();
    ASSERT_EQ(0, mkdir((s_base + "/a").c_str(), 0700));
    ASSERT_EQ(0, mkdir((s_base + "/secret").c_str(), 0700));
    WriteFileBytes(s_base + "/a/in", {'i'});
    WriteFileBytes(s_base + "/secret/in", {'s'});
    ASSERT_EQ(0, symlink((s_base + "/a").c_str(), (s_base + "/lnk").c_str()));
    const PFN_LOCATION_CHECK record = [](const char* pszPlace) -> ErrorCode {
        s_asked = pszPlace;
        return VELM_OK;
    };
    FilePtr fp;
    ASSERT_EQ(VELM_OK, OpenResolvedForReading((s_base + "/lnk/../lnk/in").c_str(), record, fp));
    EXPECT_EQ(s_base + "/a/in", s_asked);
    EXPECT_EQ('i', fgetc(fp.get()));
    EXPECT_EQ(static_cast<ErrorCode>(0x80070002),
              OpenResolvedForReading((s_base + "/a/missing").c_str(), record, fp));
    EXPECT_EQ(nullptr, fp.get());
    const PFN_LOCATION_CHECK refuse = [](const char*) -> ErrorCode {
        return static_cast<ErrorCode>(0xA0071006);
    };
    EXPECT_EQ(static_cast<ErrorCode>(0xA0071006),
              OpenResolvedForReading((s_base + "/a/in").c_str(), refuse, fp));
    EXPECT_EQ(nullptr, fp.get());
    // The folder swapped for a link to another one between the check and the opening.
    const PFN_LOCATION_CHECK swap = [](const char*) -> ErrorCode {
        rename((s_base + "/a").c_str(), (s_base + "/a.old").c_str());
        symlink((s_base + "/secret").c_str(), (s_base + "/a").c_str());
        return VELM_OK;
    };
    EXPECT_NE(VELM_OK, OpenResolvedForReading((s_base + "/a/in").c_str(), swap, fp));
    EXPECT_EQ(nullptr, fp.get());
}

// A failed output is removed from the folder it was made in, even when that folder has moved
// and another file now has the name it was made under.
TEST(NewOutputFile, RemovesItsFileWhereverItsFolderWent)
{
    TempDir dir;
    const std::string sub = dir.Path() + "/sub", moved = dir.Path() + "/moved";
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    CNewOutputFile out;
    ASSERT_EQ(VELM_OK, out.Create((sub + "/out").c_str()));
    ASSERT_EQ(0, rename(sub.c_str(), moved.c_str()));
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    WriteFileBytes(sub + "/out", {'o'});
    out.Discard();
    EXPECT_FALSE(std::filesystem::exists(moved + "/out"));
    EXPECT_TRUE(Bytes{'o'} == ReadFileBytes(sub + "/out"));
}

} // namespace
