// A native-messaging host started as a browser starts it: standard input and output are pipes
// held here (standard error is inherited), and every message in either direction is a 4-byte
// little-endian length followed by that many bytes of UTF-8 JSON.
//
// The host is not trusted to behave: every wait has a deadline, a length above the cap is not
// allocated, and a host that ends inside a frame is reported as such.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace nmclient {

using Clock = std::chrono::steady_clock;

// No browser accepts a larger message from a host.
inline constexpr std::uint32_t kMaxResponseLength = 0x100000;

enum class FrameStatus {
    Ok,
    Ended,        // the host closed its output between frames (or its input, when writing)
    EndedInFrame, // the output ended inside a frame
    TooLong,      // the host's own marker 0xFFFFFFFF: it could not send the message
    AboveCap,     // a length above kMaxResponseLength
    TimedOut,
    Failed, // a read or write error (errno in the session's LastErrno)
};

const char* DescribeFrameStatus(FrameStatus status);

class HostSession {
public:
    HostSession() = default;
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Starts the program; false with the reason otherwise.
    bool Start(const std::string& path, std::string& error);

    FrameStatus WriteFrame(std::string_view message, Clock::time_point deadline);
    // length receives the frame's length field whenever one was read.
    FrameStatus ReadFrame(std::string& message, std::uint32_t& length, Clock::time_point deadline);

    // Ends the conversation as a browser does: closes the host's input, then waits for the
    // host to end until the deadline, after which it is killed.
    struct Ending {
        bool exited = false; // true: code is the exit code; false: signal ended it
        int code = 0;
        bool killed = false; // ended by this session after the deadline
        size_t unread = 0;   // output bytes left over when the conversation ended
    };
    Ending Finish(Clock::time_point deadline);

    int LastErrno() const { return m_errno; }

private:
    size_t Drain(); // reads what the host has written so far; the byte count

    FrameStatus Transfer(void* buffer, size_t size, bool write, Clock::time_point deadline,
                         size_t& done);

    pid_t m_pid = -1;
    int m_toHost = -1;
    int m_fromHost = -1;
    int m_errno = 0;
    size_t m_unread = 0;
};

} // namespace nmclient
