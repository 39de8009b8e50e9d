#include "platform/core/WinFile.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "tests/support/TempDir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

class WinFile : public testing::Test {
protected:
    std::u16string In(const std::string& name) const
    {
        std::string path = m_dir.Path() + "/" + name;
        return std::u16string(path.begin(), path.end());
    }
    HANDLE Open(const std::string& name, DWORD access, DWORD disposition)
    {
        return CreateFileW(In(name).c_str(), access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    }
    TempDir m_dir;
};

TEST_F(WinFile, WriteReadAndSize)
{
    HANDLE h = Open("f.bin", GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &written, nullptr));
    EXPECT_EQ(10u, written);
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());

    h = Open("f.bin", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(10, size.QuadPart);
    char buf[16] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(h, buf, 4, &read, nullptr));
    EXPECT_EQ(std::string("0123"), std::string(buf, read));
    ASSERT_TRUE(ReadFile(h, buf, 16, &read, nullptr));
    EXPECT_EQ(6u, read);
    ASSERT_TRUE(ReadFile(h, buf, 16, &read, nullptr));
    EXPECT_EQ(0u, read); // the end
    CloseHandle(h);
    EXPECT_TRUE(DeleteFileW(In("f.bin").c_str()));
    EXPECT_FALSE(DeleteFileW(In("f.bin").c_str()));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}

TEST_F(WinFile, NothingIsWrittenThroughOrOver)
{
    std::ofstream(m_dir.Path() + "/exists") << "keep";
    ASSERT_EQ(0, symlink((m_dir.Path() + "/exists").c_str(), (m_dir.Path() + "/link").c_str()));
    ASSERT_EQ(0, symlink((m_dir.Path() + "/target").c_str(), (m_dir.Path() + "/dangling").c_str()));
    struct Case {
        const char* name;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {"exists", CREATE_NEW, ERROR_FILE_EXISTS},
        {"link", CREATE_NEW, ERROR_FILE_EXISTS},
        {"dangling", CREATE_NEW, ERROR_FILE_EXISTS},
        {"link", CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {"dangling", OPEN_ALWAYS, ERROR_ACCESS_DENIED},
        {"missing", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"", OPEN_EXISTING, ERROR_ACCESS_DENIED}, // the folder itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(INVALID_HANDLE_VALUE, Open(c.name, GENERIC_WRITE, c.disposition));
        EXPECT_EQ(c.error, GetLastError());
    }
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileW(u"", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    std::ifstream in(m_dir.Path() + "/exists");
    std::string content;
    in >> content;
    EXPECT_EQ("keep", content);
    EXPECT_NE(0, access((m_dir.Path() + "/target").c_str(), F_OK));
}

} // namespace
