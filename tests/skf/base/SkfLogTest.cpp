// The log writer's files: levels, the hourly name, the exact header, hex dumps, and where it
// must not write.
#include "skf/base/SkfLog.h"

#include "platform/core/StringConv.h"
#include "platform/loader/LibLoader.h"
#include "platform/sync/Threads.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char TAG[] = "WEXO_GM";
constexpr char PREFIX[] = "C:\\morrelsoft\\WEXO_VORUZ";

// The time FixedClock() hands to the log writer. SetNow() changes it in the middle of a test,
// which moves later lines to another hour's file without waiting.
struct tm g_now;

void FixedClock(struct tm* pNow)
{
    *pNow = g_now;
}

// The date stays 4 July 2017 (tm_mon counts from 0, so 6 is July), matching the names File()
// builds and the text in Header().
void SetNow(int hour, int minute, int second)
{
    g_now = {};
    g_now.tm_year = 2017 - 1900;
    g_now.tm_mon = 6;
    g_now.tm_mday = 4;
    g_now.tm_hour = hour;
    g_now.tm_min = minute;
    g_now.tm_sec = second;
}

class SkfLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        m_folder = m_dir.Path() + "/morrelsoft";
        ASSERT_EQ(mkdir(m_folder.c_str(), 0700), 0);
        SetLogClock(FixedClock);
        SetNow(8, 15, 0);
        SetLogConfig(LOG_LEVEL_ALL, TAG, PREFIX);
    }
    void TearDown() override { SetLogClock(nullptr); }

    std::string File(const char* hour = "08") const
    {
        return m_folder + "/WEXO_VORUZ_2017-07-04-" + hour + ".log";
    }

    // The number under "Pid" is the calling thread's id, so the expected text is right only when
    // built on the thread that wrote the line. "%#x" adds the 0x prefix.
    static std::string Header(const char* prefix, const char* time)
    {
        char tid[32];
        std::snprintf(tid, sizeof(tid), "%#x", static_cast<unsigned>(GetCurrentThreadId()));
        return std::string(prefix) + TAG + " 2017-07-04 " + time + " Pid:[" + tid + "] ";
    }

    TempDir m_dir;
    ScopedSetting m_home{"ZELVANE_HOME", m_dir.Path().c_str()};
    std::string m_folder;
};

TEST_F(SkfLog, LinesCarryTheHeaderAndLandInTheHoursFile)
{
    WriteLog(LOG_LEVEL_ERROR, "DF_EnumDev err[%#x]", 0x80006A82u);
    EXPECT_EQ(ReadFile(File()), Header("[ERROR] ", "08:15:00") + "DF_EnumDev err[0x80006a82]\n");
    struct stat st {};
    ASSERT_EQ(stat(File().c_str(), &st), 0);
    // Only the owner may read or write the log file, and nobody may execute it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // One second apart across the hour: 08:59:59 still goes to the 08 file, 09:00:00 opens the 09
    // file. Comparing the whole 09 file shows that "before" did not land there too.
    SetNow(8, 59, 59);
    WriteLog(LOG_LEVEL_INFO, "before");
    SetNow(9, 0, 0);
    WriteLog(LOG_LEVEL_INFO, "after");
    EXPECT_NE(ReadFile(File("08")).find("08:59:59 "), std::string::npos);
    EXPECT_EQ(ReadFile(File("09")), Header("[INFO] ", "09:00:00") + "after\n");
}

TEST_F(SkfLog, LevelsDecideWhatIsWritten)
{
    struct Case {
        int level;
        const char* expected; // the levels whose lines are written, then D for the dump
    };
    // A configured level lets through the lines from 1 up to itself, so 3 gives "123". Zero and
    // negative levels write nothing, and a line of level 0 is not written at any of these
    // settings. The hex dump appears at 5 but not at 3.
    const Case cases[] = {{0, ""}, {-1, ""}, {1, "1"}, {3, "123"}, {5, "1234D"}};
    const BYTE data[] = {0x01, 0xAB, 0xFF};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        // The writer appends, so lines left from the previous case would be counted as this one's.
        std::filesystem::remove(File());
        SetLogConfig(c.level, TAG, PREFIX);
        for (int level = 0; level <= LOG_LEVEL_ALL; ++level)
            WriteLog(level, "%d", level);
        HexDump(data, sizeof(data));
        std::string text = ReadFile(File()), seen;
        // Matching the end of the header, the digit and the line end together keeps digits in the
        // date, time or thread id from counting as a message.
        for (int level = 0; level <= LOG_LEVEL_ALL; ++level)
            if (text.find("] " + std::to_string(level) + "\n") != std::string::npos)
                seen += std::to_string(level);
        // A dump has no header to search for. It either follows another line's end or opens the
        // file, and rfind with position 0 tests just that opening.
        if (text.find("\n01ABFF\n") != std::string::npos || text.rfind("01ABFF\n", 0) == 0)
            seen += "D";
        EXPECT_EQ(seen, c.expected);
    }
}

TEST_F(SkfLog, HexDumpsAreOneBareLineWithinTheirLimit)
{
    const BYTE data[] = {0x01, 0xAB, 0xFF};
    HexDump(data, sizeof(data));
    EXPECT_EQ(ReadFile(File()), "01ABFF\n");
    // One byte over the limit. The dump is dropped whole rather than shortened, and so is one with
    // a null pointer, so the file still holds just the first line.
    std::vector<BYTE> large(HEX_DUMP_MAX_BYTES + 1, 0x11);
    HexDump(large.data(), static_cast<ULONG>(large.size()));
    HexDump(nullptr, 4);
    EXPECT_EQ(ReadFile(File()), "01ABFF\n");
    large.pop_back();
    HexDump(large.data(), static_cast<ULONG>(large.size()));
    // The 7 is the first dump, six digits and a line end. The second adds two digits a byte and
    // its own line end, which shows that exactly HEX_DUMP_MAX_BYTES is still accepted.
    EXPECT_EQ(ReadFile(File()).size(), 7 + large.size() * 2 + 1);
}

TEST_F(SkfLog, LongLinesAreCutButEndTheLine)
{
    std::string message(LOG_LINE_MAX * 2, 'x');
    WriteLog(LOG_LEVEL_DEBUG, "%s", message.c_str());
    std::string text = ReadFile(File());
    // The limit covers header, message and line end together; the message alone is twice as long,
    // so the cut must make room for the final newline.
    EXPECT_EQ(text.size(), LOG_LINE_MAX - 1);
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(SkfLog, NoFolderNoPrefixNoLinkNoFile)
{
    // Another stem in a folder that is not there: nothing is created.
    std::filesystem::remove_all(m_folder);
    WriteLog(LOG_LEVEL_ERROR, "lost");
    EXPECT_FALSE(Exists(m_folder));

    ASSERT_EQ(mkdir(m_folder.c_str(), 0700), 0);
    // Each prefix breaks the mapping in its own way: empty, another drive, a parent step, a
    // forward slash inside a name, and a path with no drive. An empty path means that no file is
    // written.
    for (const char* prefix : {"", "D:\\morrelsoft\\WEXO_VORUZ", "C:\\morrelsoft\\..\\x",
                               "C:\\morrelsoft\\a/b", "/tmp/WEXO_VORUZ"}) {
        SCOPED_TRACE(prefix);
        SetLogConfig(LOG_LEVEL_ALL, TAG, prefix);
        struct tm when = g_now;
        EXPECT_EQ(LogFilePath(when), "");
    }
    // The other component's prefix, in lower case, maps to the same folder.
    SetLogConfig(LOG_LEVEL_ALL, "WEXO_DLL", "c:\\morrelsoft\\WEXO_Monitor");
    WriteLog(LOG_LEVEL_ERROR, "kept");
    EXPECT_TRUE(Exists(m_folder + "/WEXO_Monitor_2017-07-04-08.log"));

    // A link planted where the hour's file goes is not followed.
    SetLogConfig(LOG_LEVEL_ALL, TAG, PREFIX);
    std::string target = m_dir.Path() + "/target";
    WriteFile(target, "");
    // This needs the hour's file to be absent, or symlink() fails. It is: the folder was made anew
    // above, and the one line written since went to the other stem.
    ASSERT_EQ(symlink(target.c_str(), File().c_str()), 0);
    WriteLog(LOG_LEVEL_ERROR, "through a link");
    EXPECT_EQ(ReadFile(target), "");
}

TEST(SkfConfig, LevelFromConfigBesideTheModule)
{
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    std::string path = dir.Path() + "/config.ini";
    std::u16string wide = Utf8ToUtf16String(path);
    // No file exists yet, so the default passed as second argument comes back. The same happens
    // below when the section line lacks its closing bracket.
    EXPECT_EQ(ReadLogLevel(wide.c_str(), LOG_LEVEL_ALL), LOG_LEVEL_ALL);
    WriteFile(path, "[Exe_Config]\nLOGLEVEL=4\n");
    EXPECT_EQ(ReadLogLevel(wide.c_str(), LOG_LEVEL_ALL), LOG_LEVEL_DEBUG);
    WriteFile(path, "[exe_config\nloglevel=4\n");
    EXPECT_EQ(ReadLogLevel(wide.c_str(), LOG_LEVEL_ALL), LOG_LEVEL_ALL);

    // The folder of this program's file.
    char self[4096] = {};
    // readlink() adds no terminator. The zeroed buffer and the byte held back supply one.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    std::string expected = std::filesystem::path(self).parent_path().string() + "/config.ini";
    EXPECT_EQ(Utf16ToUtf8String(ConfigFileBeside(ZelvaneThisModule())), expected);
}

} // namespace
