#include "platform/wic/JxrCodec.h"

#include "platform/core/Descriptor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelvane::wic {

namespace {

constexpr char kDecoderName[] = "zelvane-jxrdecode";
constexpr char kDecoderSetting[] = "ZELVANE_JXR_DECODER";

std::atomic<unsigned> g_cpuSeconds{JxrDecoderLimits{}.cpuSeconds};
std::atomic<unsigned> g_wallMilliseconds{JxrDecoderLimits{}.wallMilliseconds};
std::atomic<unsigned long long> g_addressSpace{JxrDecoderLimits{}.addressSpaceBytes};

// The decoding program by its full name, never through a search path: the setting, else the
// folder of the layer's own library, where the program is built and installed.
std::string DecoderPath()
{
    if (const char* set = std::getenv(kDecoderSetting); set != nullptr && *set != '\0') return set;
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&SetJxrDecoderLimits), &self) == 0 ||
        self.dli_fname == nullptr)
        return {};
    const char* slash = std::strrchr(self.dli_fname, '/');
    if (slash == nullptr) return {};
    return std::string(self.dli_fname, slash + 1) + kDecoderName;
}

// One run of the decoding program. The program is killed and waited for whatever happens, so
// neither it nor a zombie outlives the image.
class DecoderRun {
public:
    ~DecoderRun() { End(true); }

    bool Start(const std::string& path)
    {
        int pair[2];
        // A socket rather than pipes: writing to a program that has died must fail with an
        // error, not raise SIGPIPE in a process whose signal handling is its host's.
        if (path.empty() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return false;
        m_socket = pair[0];
        const Descriptor theirs(pair[1]);
        // A picture's bytes in a few large steps rather than many small ones, each a switch
        // between the two processes (the system may cap the sizes asked for).
        constexpr int kBuffer = 4 << 20;
        for (int fd : pair) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBuffer, sizeof kBuffer);
        }
        // Ours only: the program reads and writes as a program does, waiting.
        const int flags = fcntl(m_socket, F_GETFL);
        if (flags < 0 || fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) != 0) return false;
        posix_spawn_file_actions_t actions;
        if (posix_spawn_file_actions_init(&actions) != 0) return false;
        // Standard input and output are the socket (dup2 clears close-on-exec), standard error
        // goes nowhere, and nothing else of this process stays open in the program.
        posix_spawn_file_actions_adddup2(&actions, theirs.Get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, theirs.Get(), STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        char* argv[] = {const_cast<char*>(kDecoderName), nullptr};
        // No environment: no display to reach, no library path or preload to follow.
        char* envp[] = {nullptr};
        const int rc = posix_spawn(&m_pid, path.c_str(), &actions, &attr, argv, envp);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_pid = -1;
            return false;
        }
        m_deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(g_wallMilliseconds.load());
        // The limits are in place before the program reads a byte of the image: it waits on its
        // input until then.
        const rlim_t cpu = g_cpuSeconds.load();
        const rlim_t space = g_addressSpace.load();
        const struct {
            __rlimit_resource resource;
            rlim_t value;
        } limits[] = {
            {RLIMIT_CPU, cpu}, {RLIMIT_AS, space},  {RLIMIT_CORE, 0},
            {RLIMIT_FSIZE, 0}, {RLIMIT_NOFILE, 16}, {RLIMIT_NPROC, 0},
        };
        for (const auto& l : limits) {
            const rlimit value{l.value, l.value};
            if (prlimit(m_pid, l.resource, &value, nullptr) != 0) return false;
        }
        return true;
    }

    // All of `data` to the program, then the end of its input; false when the program stopped
    // taking it or the time ran out.
    bool Send(const std::vector<unsigned char>& data)
    {
        size_t sent = 0;
        while (sent < data.size()) {
            if (!Wait(POLLOUT)) return false;
            const ssize_t n = send(m_socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return shutdown(m_socket, SHUT_WR) == 0;
    }

    // Up to `size` bytes of the reply; 0 at its end, on a failure or when the time ran out.
    size_t Receive(unsigned char* out, size_t size)
    {
        size_t got = 0;
        while (got < size) {
            if (!Wait(POLLIN)) return got;
            const ssize_t n = recv(m_socket, out + got, size - got, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return got;
            got += static_cast<size_t>(n);
        }
        return got;
    }

    // True when the program ended by itself with status 0 within its time.
    bool Finish() { return End(false); }

private:
    bool Wait(short events)
    {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                m_deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_socket, events, 0};
            const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (n > 0) return true; // ready, ended or failed: the call that follows tells
            if (n < 0 && errno != EINTR) return false;
        }
    }

    bool End(bool kill)
    {
        if (m_socket >= 0) {
            close(m_socket);
            m_socket = -1;
        }
        if (m_pid <= 0) return false;
        int status = 0;
        pid_t done = 0;
        // The program has its whole reply out; it has until the deadline to exit.
        while (!kill && (done = waitpid(m_pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < m_deadline)
            usleep(200);
        if (done != m_pid) {
            ::kill(m_pid, SIGKILL);
            while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            status = -1;
        }
        m_pid = -1;
        return status == 0;
    }

    pid_t m_pid = -1;
    int m_socket = -1;
    std::chrono::steady_clock::time_point m_deadline;
};

} // namespace

void SetJxrDecoderLimits(const JxrDecoderLimits& limits)
{
    g_cpuSeconds = limits.cpuSeconds;
    g_wallMilliseconds = limits.wallMilliseconds;
    g_addressSpace = limits.addressSpaceBytes;
}

JxrImage::~JxrImage() = default;

std::unique_ptr<JxrImage>
JxrImage::ReadReply(const std::function<size_t(unsigned char*, size_t)>& read)
{
    JxrReplyHeader header{};
    if (read(reinterpret_cast<unsigned char*>(&header), sizeof header) != sizeof header ||
        std::memcmp(header.magic, kJxrReplyMagic, sizeof header.magic) != 0 || header.width == 0 ||
        header.height == 0 || header.reserved != 0 || header.layout > JxrLayout::Gray8 ||
        !std::isfinite(header.dpiX) || !std::isfinite(header.dpiY))
        return nullptr;
    const uint64_t bytes =
        JxrImageBytes(header.width, header.height, JxrBytesPerPixel(header.layout));
    std::unique_ptr<JxrImage> image(new JxrImage);
    switch (header.status) {
    case JxrReplyStatus::NoPixels: break;
    case JxrReplyStatus::Pixels: {
        if (bytes == 0) return nullptr;
        // Grown as the bytes arrive, so that a reply that claims a large image and ends early
        // costs no more than what it sent.
        constexpr size_t kStep = size_t{1} << 24;
        std::vector<unsigned char>& pixels = image->m_pixels;
        while (pixels.size() < bytes) {
            const size_t at = pixels.size();
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kStep, bytes - at));
            pixels.resize(at + want);
            if (read(pixels.data() + at, want) != want) return nullptr;
        }
        break;
    }
    default: return nullptr;
    }
    unsigned char extra = 0;
    if (read(&extra, 1) != 0) return nullptr;
    image->m_width = header.width;
    image->m_height = header.height;
    image->m_dpiX = header.dpiX;
    image->m_dpiY = header.dpiY;
    image->m_layout = header.layout;
    return image;
}

std::unique_ptr<JxrImage> JxrImage::Open(std::vector<unsigned char> data)
{
    if (data.empty()) return nullptr;
    DecoderRun run;
    if (!run.Start(DecoderPath()) || !run.Send(data)) return nullptr;
    data = {};
    std::unique_ptr<JxrImage> image =
        ReadReply([&](unsigned char* out, size_t size) { return run.Receive(out, size); });
    if (!run.Finish()) return nullptr;
    return image;
}

} // namespace zelvane::wic
