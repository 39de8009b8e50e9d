// The checked file takes a path only while it holds the bytes it is expected to hold, and never
// through a link; a refusal leaves the file as it was.
#include "pdf/engine/CheckedFile.h"

#include "tests/support/TempDir.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void Write(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Md5(const std::string& bytes, unsigned char md5[kMd5Size])
{
    fz_md5 state;
    fz_md5_init(&state);
    fz_md5_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    fz_md5_final(&state, md5);
}

const char kChanged[] = "The file changed on disk since the document was opened.";

TEST(CheckedFileTest, TakesOnlyTheExpectedBytesAndChangesThemThroughItsDescriptor)
{
    TempDir dir;
    const std::string original = "%PDF-1.4 original bytes\n%%EOF\n";
    unsigned char md5[kMd5Size];
    Md5(original, md5);
    std::string path = dir.Path() + "/doc.pdf";

    struct Case {
        const char* name;
        std::string onDisk; // empty: a link to another file with the original bytes
        std::string error;
    } cases[] = {
        {"same bytes", original, ""},
        {"other length", original + " ", kChanged},
        {"same length, other bytes", "%PDF-1.4 original bytez\n%%EOF\n", kChanged},
        {"link", "", "cannot open output file '" + path + "'"},
        {"missing", "-", "cannot open output file '" + path + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        if (c.onDisk.empty()) {
            Write(dir.Path() + "/target.pdf", original);
            ASSERT_EQ(symlink("target.pdf", path.c_str()), 0);
        } else if (c.onDisk != "-") {
            Write(path, c.onDisk);
        }
        CheckedFile file;
        bool opened = file.Open(path.c_str(), static_cast<int64_t>(original.size()), md5);
        EXPECT_EQ(opened, c.error.empty());
        EXPECT_EQ(file.Error(), c.error);
        if (!opened) {
            if (c.onDisk.empty()) {
                EXPECT_EQ(Read(dir.Path() + "/target.pdf"), original);
            } else if (c.onDisk != "-") {
                EXPECT_EQ(Read(path), c.onDisk);
            }
            continue;
        }
        // Another file renamed over the path after opening is not what gets written.
        Write(dir.Path() + "/other.pdf", "other");
        std::filesystem::rename(dir.Path() + "/other.pdf", path);
        EXPECT_TRUE(file.WriteAt(file.Size(), "tail", 4));
        EXPECT_TRUE(file.WriteAt(0, "%Q", 2));
        char head[3] = {};
        size_t got = 0;
        EXPECT_TRUE(file.ReadAt(0, head, 2, &got));
        EXPECT_EQ(std::string(head, got), "%Q");
        EXPECT_EQ(file.Size(), static_cast<int64_t>(original.size()) + 4);
        EXPECT_TRUE(file.Truncate(static_cast<int64_t>(original.size())));
        EXPECT_EQ(file.Size(), static_cast<int64_t>(original.size()));
        EXPECT_EQ(Read(path), "other");
    }
}

TEST(CheckedFileTest, ReadOnlyFileIsReportedAsLackOfAccess)
{
    TempDir dir;
    std::string path = dir.Path() + "/doc.pdf";
    const std::string original = "%PDF-1.4\n%%EOF\n";
    Write(path, original);
    unsigned char md5[kMd5Size];
    Md5(original, md5);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    // Root opens read-only files anyway: check as an unprivileged user in a child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        CheckedFile file;
        bool refused = !file.Open(path.c_str(), static_cast<int64_t>(original.size()), md5) &&
                       file.Error() == "fopen() failed with EACCES";
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Read(path), original);
}

} // namespace
