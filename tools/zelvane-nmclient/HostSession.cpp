/*
 * Runs a child process over two pipes and exchanges length-prefixed frames with it. Start comes
 * first and leaves this side's pipe ends non-blocking, so Transfer tries each read or write at
 * once and polls only when it would block; one deadline thus covers a whole frame. WriteFrame and
 * ReadFrame build on Transfer, while Finish closes the host's input, reaps the process and has
 * Drain count leftover output. A descriptor of -1 means closed and an m_pid of -1 means nothing to
 * reap; the destructor relies on both.
 */
#include "tools/zelvane-nmclient/HostSession.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace nmclient {

namespace {

// A deadline already past gives 0, so poll looks once and returns; a negative value would make it
// wait forever. The upper bound, about 12 days, keeps the count within int.
int RemainingMilliseconds(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

// Setting -1 makes a second call harmless, since the number may by then belong to another open
// file.
void CloseFd(int& fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

} // namespace

const char* DescribeFrameStatus(FrameStatus status)
{
    switch (status) {
    case FrameStatus::Ok: return "ok";
    case FrameStatus::Ended: return "the host ended the conversation";
    case FrameStatus::EndedInFrame: return "the host's output ended inside a frame";
    case FrameStatus::TooLong:
        return "the host sent the length 0xFFFFFFFF: its answer was too long to be sent";
    case FrameStatus::AboveCap: return "the host sent a length above 1 MiB";
    case FrameStatus::TimedOut: return "no answer in time";
    case FrameStatus::Failed: return "reading or writing failed";
    }
    return "?";
}

// Does the work only when Finish has not already reaped the host. The kill comes first so that
// waitpid cannot block on a running host.
HostSession::~HostSession()
{
    CloseFd(m_toHost);
    CloseFd(m_fromHost);
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

bool HostSession::Start(const std::string& path, std::string& error)
{
    // A host that has ended makes a write fail with EPIPE instead of ending this program.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    // Without O_CLOEXEC the host would inherit a copy of in[1] and never see its input end when
    // m_toHost is closed. The copies made by dup2 for descriptors 0 and 1 do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        close(in[0]);
        close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The host gets SIGPIPE back as a browser would leave it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The signal set takes effect only with this flag; an ignored signal otherwise stays ignored
    // across exec.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::string program = path;
    char* argv[] = {program.data(), nullptr};
    int rc = posix_spawn(&m_pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The host's ends must be closed here, or a read would never report the end of its output.
    close(in[0]);
    close(out[1]);
    m_toHost = in[1];
    m_fromHost = out[0];
    if (rc != 0) {
        // A failed spawn leaves m_pid unspecified, and the destructor must not signal a stray
        // process. The pipe ends stay in the members for it to close.
        m_pid = -1;
        error = std::strerror(rc);
        return false;
    }
    fcntl(m_toHost, F_SETFL, fcntl(m_toHost, F_GETFL) | O_NONBLOCK);
    fcntl(m_fromHost, F_SETFL, fcntl(m_fromHost, F_GETFL) | O_NONBLOCK);
    return true;
}

// On return done holds the bytes moved even when the status is not Ok, which ReadFrame uses to
// tell a clean end from a cut frame. The deadline matters only when the pipe would block, so data
// already waiting is still taken after it.
FrameStatus HostSession::Transfer(void* buffer, size_t size, bool write, Clock::time_point deadline,
                                  size_t& done)
{
    done = 0;
    auto* p = static_cast<char*>(buffer);
    const int fd = write ? m_toHost : m_fromHost;
    if (fd < 0) return FrameStatus::Ended;
    while (done < size) {
        ssize_t n = write ? ::write(fd, p + done, size - done) : ::read(fd, p + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return FrameStatus::Ended; // only a read returns 0
        if (errno == EINTR) continue;
        if (errno == EPIPE) return FrameStatus::Ended;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            m_errno = errno;
            return FrameStatus::Failed;
        }
        pollfd waiting{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
        // A hangup or error also wakes poll, and the next read or write then reports it. After
        // EINTR the loop comes back with the time left computed afresh.
        int ready = poll(&waiting, 1, RemainingMilliseconds(deadline));
        if (ready == 0) return FrameStatus::TimedOut;
        if (ready < 0 && errno != EINTR) {
            m_errno = errno;
            return FrameStatus::Failed;
        }
    }
    return FrameStatus::Ok;
}

FrameStatus HostSession::WriteFrame(std::string_view message, Clock::time_point deadline)
{
    // 0xFFFFFFFF is not a length but the end marker.
    if (message.size() >= 0xFFFFFFFF) {
        m_errno = EMSGSIZE;
        return FrameStatus::Failed;
    }
    const auto n = static_cast<std::uint32_t>(message.size());
    // Lowest byte first: 300 bytes is 0x12C, sent as 2C 01 00 00.
    std::string frame = {static_cast<char>(n), static_cast<char>(n >> 8),
                         static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
    frame.append(message);
    size_t done = 0;
    return Transfer(frame.data(), frame.size(), true, deadline, done);
}

// After AboveCap the body is not consumed, so the stream is no longer at a frame boundary and
// another call would take body bytes for a length.
FrameStatus HostSession::ReadFrame(std::string& message, std::uint32_t& length,
                                   Clock::time_point deadline)
{
    message.clear();
    unsigned char field[4];
    size_t done = 0;
    FrameStatus status = Transfer(field, sizeof field, false, deadline, done);
    if (status == FrameStatus::Ended && done > 0) return FrameStatus::EndedInFrame;
    if (status != FrameStatus::Ok) return status;
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow
    // a signed int.
    length = static_cast<std::uint32_t>(field[0]) | static_cast<std::uint32_t>(field[1]) << 8 |
             static_cast<std::uint32_t>(field[2]) << 16 |
             static_cast<std::uint32_t>(field[3]) << 24;
    if (length == 0xFFFFFFFF) return FrameStatus::TooLong;
    if (length > kMaxResponseLength) return FrameStatus::AboveCap;
    message.resize(length);
    status = Transfer(message.data(), length, false, deadline, done);
    // The length has been read, so an end here cuts the frame even if no body byte came. A length
    // of 0 gives Ok with an empty message.
    if (status == FrameStatus::Ended) status = FrameStatus::EndedInFrame;
    if (status != FrameStatus::Ok) message.resize(done);
    return status;
}

// Never blocks, as the pipe is non-blocking: an empty pipe, the end of output and an error all
// stop the loop. The return value covers this call only, while m_unread adds up across calls.
size_t HostSession::Drain()
{
    size_t total = 0;
    char rest[4096];
    while (m_fromHost >= 0) {
        ssize_t n = read(m_fromHost, rest, sizeof rest);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<size_t>(n);
        // A host that never stops writing gets its output closed (and SIGPIPE).
        if (m_unread + total > kMaxResponseLength) CloseFd(m_fromHost);
    }
    m_unread += total;
    return total;
}

HostSession::Ending HostSession::Finish(Clock::time_point deadline)
{
    CloseFd(m_toHost);
    Ending ending;
    if (m_pid <= 0) return ending;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) break;
        if (r < 0 && errno != EINTR) break;
        // Checked after waitpid, so a host that has already ended is not reported as killed even
        // when the deadline is past.
        if (Clock::now() >= deadline) {
            kill(m_pid, SIGKILL);
            ending.killed = true;
            while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        // Output nobody reads could keep the host from ending.
        pollfd output{m_fromHost, POLLIN, 0};
        // At the end of output poll returns at once and Drain gives 0, so the sleep keeps this
        // loop from spinning. When bytes did arrive it goes round without a pause.
        if (m_fromHost < 0 || poll(&output, 1, 10) == 0 || Drain() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Once reaped, the process number may be reused, so the destructor must not signal it.
    m_pid = -1;
    ending.exited = WIFEXITED(status);
    ending.code = ending.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    // Picks up what the host wrote just before ending; it has to run before the close.
    Drain();
    CloseFd(m_fromHost);
    ending.unread = m_unread;
    return ending;
}

} // namespace nmclient
