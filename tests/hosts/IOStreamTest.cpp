/*
 * Exercises the length-prefixed message reader and writer over real pipes. On the read side a
 * thread feeds prepared bytes into a pipe in small pieces while the test thread calls the reader
 * and gathers its code, length, text and buffer in one record. On the write side the roles are
 * turned round: the test thread writes and a helper thread collects what comes out. In both
 * directions, closing the write end is what tells the reading side that the input is over.
 */
#include "hosts/IOStream.h"

#include "hosts/JSONUtility.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// The length goes first, lowest byte first: 70000 is 0x11170, so its frame starts with the bytes
// 70 11 01 00.
std::string Frame(const std::string& message)
{
    std::string f(4, '\0');
    for (int i = 0; i < 4; ++i)
        f[i] = static_cast<char>(message.size() >> (8 * i));
    return f + message;
}

// A pipe whose write side is fed by a thread in pieces of random size.
class FedPipe {
public:
    FedPipe(std::string bytes, unsigned seed)
    {
        int fds[2];
        // On failure m_read stays -1 and no thread starts; the destructor checks for both.
        if (pipe(fds) != 0) return;
        m_read = fds[0];
        m_writer = std::thread([fd = fds[1], bytes = std::move(bytes), seed] {
            std::mt19937 rng(seed);
            size_t pos = 0;
            while (pos < bytes.size()) {
                // Pieces of 1 to 7 bytes, so even the four length bytes can arrive split; the seed
                // makes the sizes repeatable.
                size_t n = std::min<size_t>(bytes.size() - pos, 1 + rng() % 7);
                if (write(fd, bytes.data() + pos, n) <= 0) break;
                pos += n;
            }
            // Without this close a reader past the last byte would wait instead of seeing the end
            // of input.
            close(fd);
        });
    }
    ~FedPipe()
    {
        // The read end stays open until the writer is done, or its next write would raise SIGPIPE.
        // Bytes a test leaves unread must fit in the pipe, otherwise this join would not return.
        if (m_writer.joinable()) m_writer.join();
        if (m_read >= 0) close(m_read);
    }
    int Fd() const { return m_read; }

private:
    int m_read = -1;
    std::thread m_writer;
};

struct ReadResult {
    int code;
    std::string message;
    DWORD length;
    bool buffer;
};

ReadResult ReadOne(int fd)
{
    LPSTR psz = nullptr;
    // A length no test expects, so a call that leaves it unset shows up.
    DWORD len = 12345;
    // Braced initialisers run left to right, so the call has filled psz and len before the later
    // members copy them.
    ReadResult r{ReadFromNativeMessaging(&psz, fd, &len), "", len, psz != nullptr};
    if (psz != nullptr) {
        r.message.assign(psz, len);
        EXPECT_EQ('\0', psz[len]);
        WipeAndDeleteBuffer(psz, len);
    }
    return r;
}

TEST(IOStream, FramesArriveWhateverTheReadsDeliver)
{
    const std::string messages[] = {"{}", std::string(70000, 'x'), std::string("a\0b", 3)};
    std::string stream;
    for (const std::string& m : messages)
        stream += Frame(m);
    for (unsigned seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(seed);
        FedPipe pipe(stream, seed);
        for (const std::string& m : messages) {
            ReadResult r = ReadOne(pipe.Fd());
            EXPECT_EQ(0, r.code);
            EXPECT_EQ(m.size(), r.length);
            EXPECT_EQ(m, r.message);
        }
        ReadResult end = ReadOne(pipe.Fd());
        EXPECT_EQ(0, end.code);
        EXPECT_EQ(0u, end.length);
        EXPECT_FALSE(end.buffer);
    }
}

TEST(IOStream, EndsAndRefusals)
{
    struct Row {
        const char* name;
        std::string bytes;
        int code;
    };
    // Bytes with embedded NULs need their explicit sizes. The row above the limit announces
    // 0x10000001 and sends no message, yet is not reported as truncated: the length alone decides.
    // In the last row 5 bytes are announced and 4 follow.
    const Row rows[] = {
        {"no input", "", 0},
        {"length 0", std::string(4, '\0'), 0},
        {"length 0xFFFFFFFF", std::string(4, '\xFF'), 0},
        {"above the limit", std::string("\x01\x00\x00\x10", 4), NM_E_FRAME_TOO_LARGE},
        {"length cut short", std::string("\x05\x00\x00", 3), NM_E_TRUNCATED_FRAME},
        {"message cut short",
         std::string("\x05\x00\x00\x00"
                     "abcd",
                     8),
         NM_E_TRUNCATED_FRAME},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FedPipe pipe(row.bytes, 1);
        ReadResult r = ReadOne(pipe.Fd());
        EXPECT_EQ(row.code, r.code);
        EXPECT_EQ(0u, r.length);
        EXPECT_FALSE(r.buffer);
    }
}

// A read that fails (here of a folder) is no end of input: its error number is the result.
TEST(IOStream, AFailedReadOfTheLengthIsAFailure)
{
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ReadResult r = ReadOne(fd);
    close(fd);
    EXPECT_EQ(EISDIR, r.code);
    EXPECT_EQ(0u, r.length);
    EXPECT_FALSE(r.buffer);
}

TEST(IOStream, OutPointersMayBeNull)
{
    FedPipe pipe(Frame("abc") + Frame("de"), 1);
    DWORD len = 0;
    // This call must still take "abc" off the pipe, or the next one would read message bytes as a
    // length.
    EXPECT_EQ(0, ReadFromNativeMessaging(nullptr, pipe.Fd(), &len));
    EXPECT_EQ(3u, len);
    EXPECT_EQ(0, ReadFromNativeMessaging(nullptr, pipe.Fd(), nullptr));
}

// Everything the writer sends, read by a thread so that large frames do not block.
std::string WriteAndCollect(const std::string& text, int& result)
{
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    std::string collected;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            collected.append(buf, static_cast<size_t>(n));
    });
    result = WriteToNativeMessaging(text.c_str(), fds[1]);
    // The reader's loop ends only once the write end is closed, so this has to come before the
    // join.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    return collected;
}

TEST(IOStream, WriterFramesUpToTheLimit)
{
    for (size_t size : {size_t{0}, size_t{1}, size_t{0x100000}}) {
        SCOPED_TRACE(size);
        std::string text(size, 'r');
        int result = -5;
        EXPECT_EQ(Frame(text), WriteAndCollect(text, result));
        EXPECT_EQ(0, result);
    }
    int result = 0;
    // One byte over 0x100000 sends no text, just the length 0xFFFFFFFF, which the reader treats as
    // an end without error.
    EXPECT_EQ(std::string(4, '\xFF'), WriteAndCollect(std::string(0x100001, 'r'), result));
    EXPECT_EQ(-1, result);
}

TEST(IOStream, WriterReportsAClosedPeer)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    close(fds[0]);
    // With the default action the signal would end the test process before the write could report
    // its error.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(-1, WriteToNativeMessaging("{}", fds[1]));
    close(fds[1]);
}

} // namespace
