// The checked file takes a path only while it holds the bytes it is expected to hold, and never
// through a link; a refusal leaves the file as it was.
#include "pdf/engine/CheckedFile.h"

#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> FolderNames(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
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
        // Refused as the layer's files refuse a link: as access denied.
        {"link", "", "fopen() failed with EACCES"},
        {"missing", "-", "cannot open output file '" + path + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        if (c.onDisk.empty()) {
            WriteFile(dir.Path() + "/target.pdf", original);
            ASSERT_EQ(symlink("target.pdf", path.c_str()), 0);
        } else if (c.onDisk != "-") {
            WriteFile(path, c.onDisk);
        }
        // Against the document's bytes directly, as signing does: the same outcome.
        {
            FzContextPtr ctx(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
            fz_stream* bytes =
                fz_open_memory(ctx.get(), reinterpret_cast<const unsigned char*>(original.data()),
                               original.size());
            CheckedFile direct;
            EXPECT_EQ(direct.Open(path.c_str(), ctx.get(), bytes), c.error.empty());
            EXPECT_EQ(direct.Error(), c.error);
            fz_drop_stream(ctx.get(), bytes);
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
        WriteFile(dir.Path() + "/other.pdf", "other");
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
    WriteFile(path, original);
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

namespace {

struct Seen {
    std::string bytes;
    std::vector<int64_t> reads; // where each block was read
    bool inOrder = true;
};

void Collect(void* opaque, int64_t pos, const unsigned char* data, size_t size)
{
    auto* seen = static_cast<Seen*>(opaque);
    seen->inOrder = seen->inOrder && pos == static_cast<int64_t>(seen->bytes.size());
    seen->reads.push_back(pos);
    seen->bytes.append(reinterpret_cast<const char*>(data), size);
}

// A document read where it lies needs no comparison with its own file; read from another file
// (the one the path named when it was opened), it is compared block by block and the watcher
// sees each compared byte of the file once, in order.
TEST(CheckedFileTest, DocumentReadFromAFileIsComparedUnlessItIsThatVeryFile)
{
    TempDir dir;
    std::string content(kSequentialBlock * 2 + kSequentialBlock / 2, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 7919) >> 5);
    std::string path = dir.Path() + "/doc.pdf";
    std::string opened = dir.Path() + "/opened.pdf";
    struct Case {
        const char* name;
        std::string opened; // empty: the document reads the file at the path itself
        bool same;
    } cases[] = {
        {"that very file", "", true},
        {"another file, the same bytes", content, true},
        {"first byte changed", "#" + content.substr(1), false},
        {"last byte changed", content.substr(0, content.size() - 1) + "#", false},
        {"one byte shorter", content.substr(0, content.size() - 1), false},
        {"one byte longer", content + "#", false},
        {"a block longer", content + std::string(kSequentialBlock, '#'), false},
    };
    FzContextPtr ctx(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, content);
        if (!c.opened.empty()) WriteFile(opened, c.opened);
        int fd = open(c.opened.empty() ? path.c_str() : opened.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fz_stream* document = OpenDescriptorStream(ctx.get(), fd, true, kRandomAccessBlock, false);
        Seen seen;
        BlockWatcher watcher{Collect, &seen};
        CheckedFile file;
        EXPECT_EQ(file.Open(path.c_str(), ctx.get(), document, &watcher), c.same);
        EXPECT_EQ(file.Error(), c.same ? "" : kChanged);
        if (c.opened.empty()) {
            EXPECT_EQ(seen.bytes.size(), 0u);
        } else if (c.same) {
            EXPECT_TRUE(seen.inOrder);
            EXPECT_TRUE(seen.bytes == content);
        }
        fz_drop_stream(ctx.get(), document);
        EXPECT_TRUE(Read(path) == content);
    }
}

// A document read whole into memory carries the stamp of its file. The file is taken on the
// stamp alone only while it is that file, untouched since a read that began after its last
// change, and the watcher sees nothing until the caller shows it the document's bytes. Any later
// change to the file, even one that keeps its size and puts its modification time back, or a
// change just before the read, has the bytes compared again.
TEST(CheckedFileTest, StampedDocumentIsComparedOnlyWhenItsFileMayHaveChanged)
{
    TempDir dir;
    std::string path = dir.Path() + "/doc.pdf";
    std::string content(kSequentialBlock + 1000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 7919) >> 5);
    // What the document holds differs from the file in one byte: only a comparison can tell.
    std::string held = content;
    held[held.size() / 2] ^= 1;
    struct Case {
        const char* name;
        bool settled;    // the read began after the file's last change
        bool rewritten;  // the same bytes written again in place, the old times put back
        bool takenAlone; // taken on the stamp, without comparing
    } cases[] = {
        {"untouched", true, false, true},
        {"rewritten in place", true, true, false},
        {"changed just before the read", false, false, false},
    };
    FzContextPtr ctx(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, content);
        // A change just before the read: the read began in the very tick the file was changed
        // in (taken from the file itself, so a busy machine cannot let a tick pass between them).
        struct stat written {};
        ASSERT_EQ(stat(path.c_str(), &written), 0);
        struct timespec readStart = written.st_mtim;
        if (c.settled) {
            usleep(50 * 1000);
            readStart = FileClockNow();
        }
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        FileStamp stamp = StampFile(fd, readStart);
        close(fd);
        ASSERT_TRUE(stamp.valid);
        EXPECT_EQ(stamp.settled, c.settled);
        if (c.rewritten) {
            usleep(50 * 1000);
            fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, content.data(), 1, 0), 1);
            struct timespec times[2] = {{0, UTIME_OMIT}, {stamp.modified[0], stamp.modified[1]}};
            ASSERT_EQ(futimens(fd, times), 0);
            close(fd);
        }
        fz_buffer* buf = fz_new_buffer_from_copied_data(
            ctx.get(), reinterpret_cast<const unsigned char*>(held.data()), held.size());
        fz_stream* document = fz_open_buffer(ctx.get(), buf);
        fz_drop_buffer(ctx.get(), buf);
        Seen seen;
        BlockWatcher watcher{Collect, &seen};
        CheckedFile file;
        EXPECT_EQ(file.Open(path.c_str(), ctx.get(), document, &watcher, &stamp), c.takenAlone);
        EXPECT_EQ(file.Error(), c.takenAlone ? "" : kChanged);
        EXPECT_EQ(file.TakenOnStamp(), c.takenAlone);
        if (c.takenAlone) {
            EXPECT_TRUE(seen.bytes.empty());
            // The copy is made of the document's bytes, which the watcher sees on their way.
            EXPECT_FALSE(
                file.Replace(ctx.get(), document, static_cast<int64_t>(held.size()) + 1, &watcher));
            EXPECT_EQ(file.Error(), kChanged);
            EXPECT_EQ(FolderNames(dir.Path()), std::vector<std::string>{"doc.pdf"});
            seen = Seen();
            ASSERT_TRUE(
                file.Replace(ctx.get(), document, static_cast<int64_t>(held.size()), &watcher));
            EXPECT_TRUE(seen.inOrder && seen.bytes == held);
            std::string copy(held.size() + 1, '\0');
            size_t got = 0;
            ASSERT_TRUE(file.ReadAt(0, copy.data(), copy.size(), &got));
            EXPECT_TRUE(copy.substr(0, got) == held);
        }
        fz_drop_stream(ctx.get(), document);
        EXPECT_TRUE(Read(path) == content);
    }
}

// Made to keep its block across seeks inside it, the descriptor stream still serves the file's
// bytes wherever it is sent, to the file's end.
TEST(CheckedFileTest, DescriptorStreamServesTheFilesBytesAfterAnySeek)
{
    TempDir dir;
    std::string content(3 * 4096 + 100, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 31 + (i >> 8));
    std::string path = dir.Path() + "/bytes.bin";
    WriteFile(path, content);
    FzContextPtr ctx(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Seen seen;
    BlockWatcher watcher{Collect, &seen};
    fz_stream* stm = OpenDescriptorStream(ctx.get(), fd, true, 4096, true, &watcher);
    struct Step {
        int64_t offset;
        int whence;
        size_t want;
    } steps[] = {
        {0, SEEK_SET, 256},   {0, SEEK_SET, 256},   {256, SEEK_SET, 4000}, {100, SEEK_SET, 50},
        {-10, SEEK_END, 100}, {4090, SEEK_SET, 20}, {-30, SEEK_CUR, 10},   {0, SEEK_END, 10},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.offset) + "/" + std::to_string(step.whence));
        unsigned char buf[4096];
        size_t got = 0;
        int64_t at = 0;
        ASSERT_TRUE(FzGuard(ctx.get(), [&] {
            fz_seek(ctx.get(), stm, step.offset, step.whence);
            at = fz_tell(ctx.get(), stm);
            got = fz_read(ctx.get(), stm, buf, step.want);
        }));
        ASSERT_LE(at, static_cast<int64_t>(content.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got),
                  content.substr(static_cast<size_t>(at), step.want));
    }
    // Only seeks outside the block in hand read the file again.
    EXPECT_EQ(seen.reads, (std::vector<int64_t>{0, 4096, 100, 12378, 4090, 4080}));
    fz_drop_stream(ctx.get(), stm);
}

// A copy made along a reader's pass: the reader is served the bytes wherever it seeks, and each
// byte goes to the watcher and to the copy once and in order however the reader steps (back and
// forth, 256 bytes a seek, as the save's check does, or stopping halfway); the finish copies the
// rest. A stream that holds more or fewer bytes than said leaves no copy, and the file as it was.
TEST(CheckedFileTest, CopyMadeAlongAReadHoldsEveryByteOnce)
{
    TempDir dir;
    std::string content(600 * 1024 + 77, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 7919) >> 7);
    const std::string path = dir.Path() + "/doc.pdf";
    const auto size = static_cast<int64_t>(content.size());
    struct Case {
        const char* name;
        int64_t said;
        size_t reach;
        bool ok;
    } cases[] = {
        {"not read", size, 0, true},
        {"read halfway", size, 300 * 1024, true},
        {"read whole", size, content.size(), true},
        {"a byte more than said", size - 1, content.size(), false},
        {"a byte fewer than said", size + 1, content.size(), false},
    };
    FzContextPtr ctx(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, content);
        fz_buffer* buf = fz_new_buffer_from_copied_data(
            ctx.get(), reinterpret_cast<const unsigned char*>(content.data()), content.size());
        fz_stream* document = fz_open_buffer(ctx.get(), buf);
        fz_drop_buffer(ctx.get(), buf);
        CheckedFile file;
        ASSERT_TRUE(file.Open(path.c_str(), ctx.get(), document));
        Seen seen;
        BlockWatcher watcher{Collect, &seen};
        fz_stream* along = file.ReplaceAlong(ctx.get(), document, c.said, &watcher);
        ASSERT_NE(along, nullptr) << file.Error();
        bool served = true;
        ASSERT_TRUE(FzGuard(ctx.get(), [&] {
            // A look at the end first, then the pass.
            std::vector<size_t> places{content.size() - 16};
            for (size_t at = 0; at < c.reach; at += 256)
                places.insert(places.end(), {at, at});
            for (size_t at : places) {
                unsigned char block[256];
                fz_seek(ctx.get(), along, static_cast<int64_t>(at), SEEK_SET);
                const size_t got = fz_read(ctx.get(), along, block, sizeof block);
                served = served && got == std::min(sizeof block, content.size() - at) &&
                         std::memcmp(block, content.data() + at, got) == 0;
            }
            fz_drop_stream(ctx.get(), along);
        }));
        EXPECT_TRUE(served);
        EXPECT_EQ(file.FinishReplace(ctx.get()), c.ok);
        if (c.ok) {
            EXPECT_TRUE(seen.inOrder && seen.bytes == content);
            EXPECT_EQ(file.Size(), size);
            EXPECT_TRUE(file.Commit()) << file.Error();
        } else {
            EXPECT_EQ(file.Error(), kChanged);
            EXPECT_EQ(FolderNames(dir.Path()), std::vector<std::string>{"doc.pdf"});
        }
        fz_drop_stream(ctx.get(), document);
        EXPECT_TRUE(Read(path) == content);
    }
}

} // namespace

namespace {

struct stat StatOf(const std::string& path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

class CheckedReplacementTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.Path() + "/doc.pdf";
        WriteFile(path, original);
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        Md5(original, md5);
    }
    bool Open(CheckedFile& file)
    {
        return file.Open(path.c_str(), static_cast<int64_t>(original.size()), md5);
    }

    TempDir dir;
    std::string path;
    const std::string original = "%PDF-1.4 original bytes\n%%EOF\n";
    unsigned char md5[kMd5Size];
};

// Appends, patches and cuts land in a new file that takes the old one's place only when
// committed: another inode with the old mode, and nothing else left in the folder.
TEST_F(CheckedReplacementTest, CommittedCopyTakesThePlaceOfTheFile)
{
    const struct stat before = StatOf(path);
    // A hard link keeps the old file reachable: it must never change.
    ASSERT_EQ(link(path.c_str(), (dir.Path() + "/old").c_str()), 0);
    CheckedFile file;
    ASSERT_TRUE(Open(file));
    ASSERT_TRUE(file.Replace());
    EXPECT_TRUE(file.Replacing());
    EXPECT_EQ(file.Size(), static_cast<int64_t>(original.size()));
    EXPECT_TRUE(file.WriteAt(file.Size(), "tail", 4));
    EXPECT_TRUE(file.WriteAt(0, "%Q", 2));
    EXPECT_TRUE(file.Truncate(static_cast<int64_t>(original.size()) + 2));
    EXPECT_EQ(Read(path), original);
    EXPECT_EQ(FolderNames(dir.Path()).size(), 3u); // the file, the link and the copy
    ASSERT_TRUE(file.Commit()) << file.Error();
    const struct stat after = StatOf(path);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(Read(path), "%Q" + original.substr(2) + "ta");
    EXPECT_EQ(Read(dir.Path() + "/old"), original);
    EXPECT_EQ(FolderNames(dir.Path()), (std::vector<std::string>{"doc.pdf", "old"}));
}

// The copy made in one pass shows the watcher every byte of the file once, in order, across
// blocks of any size (a file of several parts the kernel copies, ending within a page, too),
// and holds exactly those bytes.
TEST_F(CheckedReplacementTest, CopyMadeInOnePassShowsEachByteOnce)
{
    for (size_t size : {size_t{0}, size_t{30}, size_t{256 * 1024}, size_t{600 * 1024 + 7},
                        size_t{9 * 1024 * 1024 + 4099}}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>(i * 7 + (i >> 9));
        WriteFile(path, content);
        unsigned char sum[kMd5Size];
        Md5(content, sum);
        CheckedFile file;
        ASSERT_TRUE(file.Open(path.c_str(), static_cast<int64_t>(size), sum));
        Seen seen;
        BlockWatcher watcher{Collect, &seen};
        ASSERT_TRUE(file.Replace(&watcher)) << file.Error();
        EXPECT_TRUE(seen.inOrder);
        EXPECT_TRUE(seen.bytes == content);
        EXPECT_TRUE(file.WriteAt(file.Size(), "tail", 4));
        ASSERT_TRUE(file.Commit()) << file.Error();
        EXPECT_TRUE(Read(path) == content + "tail");
        EXPECT_EQ(FolderNames(dir.Path()), std::vector<std::string>{"doc.pdf"});
    }
}

// A file put at the path after opening is not replaced: both files keep their bytes and the
// copy goes away.
TEST_F(CheckedReplacementTest, FileReplacedAfterOpeningStays)
{
    ASSERT_EQ(link(path.c_str(), (dir.Path() + "/old").c_str()), 0);
    CheckedFile file;
    ASSERT_TRUE(Open(file));
    ASSERT_TRUE(file.Replace());
    EXPECT_TRUE(file.WriteAt(file.Size(), "tail", 4));
    WriteFile(dir.Path() + "/other.pdf", "other");
    std::filesystem::rename(dir.Path() + "/other.pdf", path);
    EXPECT_FALSE(file.Commit());
    EXPECT_EQ(file.Error(), kChanged);
    EXPECT_EQ(Read(path), "other");
    EXPECT_EQ(Read(dir.Path() + "/old"), original);
    EXPECT_EQ(FolderNames(dir.Path()), (std::vector<std::string>{"doc.pdf", "old"}));
}

// Without room for the copy (a file size limit stands in for a full or read-only folder, which
// root would write anyway) the file stays byte for byte and nothing is left beside it. Without
// the right to make a file in the folder, the same.
TEST_F(CheckedReplacementTest, CopyThatCannotBeMadeLeavesTheFile)
{
    for (int run = 0; run < 4; ++run) {
        const bool readOnlyFolder = run % 2 == 1;
        const bool watched = run >= 2; // the copy made in one pass of our own
        SCOPED_TRACE(std::string(readOnlyFolder ? "read-only folder" : "file size limit") +
                     (watched ? ", watched" : ""));
        if (readOnlyFolder) {
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        }
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (readOnlyFolder) {
                if (chmod(dir.Path().c_str(), 0555) != 0 || setgid(65534) != 0 ||
                    setuid(65534) != 0)
                    _exit(2);
            } else {
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit limit {};
                getrlimit(RLIMIT_FSIZE, &limit);
                limit.rlim_cur = 8;
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
            }
            CheckedFile file;
            if (!Open(file)) _exit(3);
            Seen seen;
            BlockWatcher watcher{Collect, &seen};
            bool refused =
                !(watched ? file.Replace(&watcher) : file.Replace()) && !file.Error().empty();
            _exit(refused ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        chmod(dir.Path().c_str(), 0755);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(Read(path), original);
        EXPECT_EQ(FolderNames(dir.Path()), (std::vector<std::string>{"doc.pdf"}));
    }
}

} // namespace
