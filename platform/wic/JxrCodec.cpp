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
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace zelvane::wic {

namespace {

constexpr char kDecoderName[] = "zelvane-jxrdecode";
constexpr char kDecoderSetting[] = "ZELVANE_JXR_DECODER";

std::atomic<unsigned> g_cpuSeconds{JxrDecoderLimits{}.cpuSeconds};
std::atomic<unsigned> g_wallMilliseconds{JxrDecoderLimits{}.wallMilliseconds};
std::atomic<unsigned long long> g_addressSpace{JxrDecoderLimits{}.addressSpaceBytes};
std::atomic<unsigned> g_idleSeconds{JxrDecoderLimits{}.idleSeconds};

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

// The encoded picture as the whole content of the program's encoded file.
bool WriteEncodedFile(int fd, const std::vector<unsigned char>& data)
{
    if (ftruncate(fd, static_cast<off_t>(data.size())) != 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n =
            pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// What every program of the pool was started for; a program started for other settings, or from
// a file since replaced, is not asked again.
struct DecoderSettings {
    std::string path;
    dev_t device;
    ino_t inode;
    long long changedNs;
    unsigned cpuSeconds;
    unsigned wallMilliseconds;
    unsigned long long addressSpace;
    unsigned idleSeconds;
    bool operator==(const DecoderSettings&) const = default;
};

DecoderSettings CurrentSettings()
{
    std::string path = DecoderPath();
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) st = {};
    return {std::move(path),
            st.st_dev,
            st.st_ino,
            st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec,
            g_cpuSeconds.load(),
            g_wallMilliseconds.load(),
            g_addressSpace.load(),
            g_idleSeconds.load()};
}

// One decoding program. It is killed and waited for when it is done with, so neither it nor a
// zombie outlives its use.
class DecoderProcess {
public:
    explicit DecoderProcess(DecoderSettings settings) : m_settings(std::move(settings)) {}
    ~DecoderProcess()
    {
        if (m_socket >= 0) close(m_socket);
        if (m_pid <= 0) return;
        // A program of another process (this one forked) is not ours to end.
        if (m_owner != getpid()) return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    DecoderProcess(const DecoderProcess&) = delete;
    DecoderProcess& operator=(const DecoderProcess&) = delete;

    const DecoderSettings& Settings() const { return m_settings; }

    bool Start()
    {
        int pair[2];
        // Records keep a reply whole or absent, and carry the descriptors. A socket rather than
        // pipes: writing to a program that has died must fail with an error, not raise SIGPIPE in
        // a process whose signal handling is its host's.
        if (m_settings.path.empty() || m_encoded.Get() < 0 ||
            socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return false;
        m_socket = pair[0];
        const Descriptor theirs(pair[1]);
        // Ours only: the program reads and writes as a program does, waiting.
        const int flags = fcntl(m_socket, F_GETFL);
        if (flags < 0 || fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) != 0) return false;
        posix_spawn_file_actions_t actions;
        if (posix_spawn_file_actions_init(&actions) != 0) return false;
        // Standard input and output are the socket (dup2 clears close-on-exec), standard error
        // goes nowhere, and nothing else of this process stays open in the program. An action
        // not recorded would leave the program this process's own input or descriptors.
        posix_spawnattr_t attr;
        if (posix_spawn_file_actions_adddup2(&actions, theirs.Get(), STDIN_FILENO) != 0 ||
            posix_spawn_file_actions_adddup2(&actions, theirs.Get(), STDOUT_FILENO) != 0 ||
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) !=
                0 ||
            posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) != 0 ||
            posix_spawnattr_init(&attr) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return false;
        }
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::string idle = std::to_string(m_settings.idleSeconds);
        char* argv[] = {const_cast<char*>(kDecoderName), idle.data(), nullptr};
        // No environment: no display to reach, no library path or preload to follow.
        char* envp[] = {nullptr};
        const int rc = posix_spawn(&m_pid, m_settings.path.c_str(), &actions, &attr, argv, envp);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_pid = -1;
            return false;
        }
        m_owner = getpid();
        if (clock_getcpuclockid(m_pid, &m_cpuClock) != 0) return false;
        // The limits are in place before the program reads a byte of an image: it waits on its
        // input until then. Processor time counts over the program's life: each picture gets
        // its own allowance on top of what the program has spent (Decode), up to twice the
        // allowance for the whole life, a bound the program cannot raise; a program that has
        // spent one allowance on earlier pictures is replaced.
        const rlim_t cpu = m_settings.cpuSeconds;
        const rlim_t space = m_settings.addressSpace;
        const struct {
            __rlimit_resource resource;
            rlim_t soft, hard;
        } limits[] = {
            {RLIMIT_CPU, cpu, LifeCpuSeconds()},
            {RLIMIT_AS, space, space},
            {RLIMIT_CORE, 0, 0},
            {RLIMIT_FSIZE, 0, 0},
            {RLIMIT_NOFILE, 16, 16},
            {RLIMIT_NPROC, 0, 0},
        };
        for (const auto& l : limits) {
            // A lower limit the program was started under (a desktop's ulimit, a sandbox) is
            // kept: it cannot be raised, and the program lives within it as well.
            rlimit current{};
            if (prlimit(m_pid, l.resource, nullptr, &current) != 0) return false;
            const rlimit value{std::min({l.soft, current.rlim_cur, current.rlim_max}),
                               std::min(l.hard, current.rlim_max)};
            if (prlimit(m_pid, l.resource, &value, nullptr) != 0) return false;
        }
        m_lastUse = std::chrono::steady_clock::now();
        return true;
    }

    // True when the program can take another picture: it has pictures and processor time left
    // and, idle, has neither ended nor written anything.
    bool Usable() const
    {
        if (m_pid <= 0 || m_owner != getpid() || m_pictures >= kJxrPicturesPerDecoder) return false;
        // One that will soon end of itself is not asked: it could end with the picture unread.
        if (std::chrono::steady_clock::now() - m_lastUse >
            std::chrono::seconds(m_settings.idleSeconds) / 2)
            return false;
        pollfd p{m_socket, POLLIN, 0};
        if (poll(&p, 1, 0) != 0) return false;
        return CpuAllowance() != 0;
    }

    // One picture; null when the program refused it, failed or ran out of time, after which it is
    // not to be asked again.
    std::unique_ptr<JxrImage> Decode(const std::vector<unsigned char>& data, unsigned shrink)
    {
        ++m_pictures;
        m_deadline = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(m_settings.wallMilliseconds);
        const rlim_t allowance = CpuAllowance();
        const rlimit cpu{allowance, LifeCpuSeconds()};
        if (allowance == 0 || prlimit(m_pid, RLIMIT_CPU, &cpu, nullptr) != 0) return nullptr;
        // The picture's own pixel file: it goes with the picture, pages and all.
        const Descriptor pixels(CreateJxrPixelFile());
        std::unique_ptr<JxrImage> image;
        if (pixels.Get() >= 0 && WriteEncodedFile(m_encoded.Get(), data) &&
            SendRequest(m_encoded.Get(), pixels.Get(), shrink)) {
            unsigned char record[sizeof(JxrReplyHeader) + 1];
            const ssize_t n = ReceiveRecord(record, sizeof record);
            if (n > 0) image = JxrImage::FromReply(record, static_cast<size_t>(n), pixels.Get());
        }
        // The encoded bytes are not kept between pictures.
        if (ftruncate(m_encoded.Get(), 0) != 0) image.reset();
        m_lastUse = std::chrono::steady_clock::now();
        return image;
    }

private:
    // The processor time limit for the next picture, in whole seconds: the allowance per picture
    // on top of what the program has spent, rounded up; 0 when that passes the life's bound.
    rlim_t CpuAllowance() const
    {
        timespec spent{};
        if (clock_gettime(m_cpuClock, &spent) != 0) return 0;
        const rlim_t next =
            static_cast<rlim_t>(spent.tv_sec) + (spent.tv_nsec > 0 ? 1 : 0) + m_settings.cpuSeconds;
        return next > LifeCpuSeconds() ? 0 : next;
    }

    rlim_t LifeCpuSeconds() const { return rlim_t{m_settings.cpuSeconds} * 2; }

    bool SendRequest(int encoded, int pixels, unsigned shrink)
    {
        JxrRequest request{};
        std::memcpy(request.magic, kJxrRequestMagic, sizeof request.magic);
        request.shrink = shrink;
        const int files[2] = {encoded, pixels};
        JxrMessage<2> message(&request, sizeof request);
        cmsghdr* c = CMSG_FIRSTHDR(&message.header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof files);
        std::memcpy(CMSG_DATA(c), files, sizeof files);
        for (;;) {
            if (!Wait(POLLOUT)) return false;
            const ssize_t n = sendmsg(m_socket, &message.header, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return n == sizeof request;
        }
    }

    // One record of the program, at most `size` bytes (a longer one is cut and its length
    // reported as more); 0 at the end, on a failure or when the time ran out. Descriptors the
    // program sent along are closed: a reply carries none.
    ssize_t ReceiveRecord(unsigned char* out, size_t size)
    {
        for (;;) {
            if (!Wait(POLLIN)) return 0;
            JxrMessage<4> received(out, size);
            msghdr& message = received.header;
            const ssize_t n = recvmsg(m_socket, &message, MSG_CMSG_CLOEXEC);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            bool clean = (message.msg_flags & MSG_CTRUNC) == 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); n >= 0 && c != nullptr;
                 c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                clean = false;
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof fd, sizeof fd);
                    close(fd);
                }
            }
            if (n <= 0 || !clean) return 0;
            return (message.msg_flags & MSG_TRUNC) != 0 ? static_cast<ssize_t>(size) : n;
        }
    }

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

    DecoderSettings m_settings;
    // The encoded file serves all the program's pictures.
    const Descriptor m_encoded{memfd_create("jxr-encoded", MFD_CLOEXEC)};
    pid_t m_pid = -1;
    pid_t m_owner = -1;
    clockid_t m_cpuClock{};
    int m_socket = -1;
    unsigned m_pictures = 0;
    std::chrono::steady_clock::time_point m_deadline;
    std::chrono::steady_clock::time_point m_lastUse;
};

// Programs waiting for their next picture. One picture per program at a time: a thread takes an
// idle program, or starts one, and puts it back when it answered well.
class DecoderPool {
public:
    std::unique_ptr<DecoderProcess> Take(const DecoderSettings& settings)
    {
        std::vector<std::unique_ptr<DecoderProcess>> done;
        std::unique_ptr<DecoderProcess> found;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            while (!m_idle.empty() && !found) {
                std::unique_ptr<DecoderProcess> p = std::move(m_idle.back());
                m_idle.pop_back();
                if (p->Settings() == settings && p->Usable())
                    found = std::move(p);
                else
                    done.push_back(std::move(p));
            }
        }
        // Ended outside the lock: waiting for a program takes a while.
        done.clear();
        if (found) return found;
        auto started = std::make_unique<DecoderProcess>(settings);
        if (!started->Start()) return nullptr;
        return started;
    }

    void Return(std::unique_ptr<DecoderProcess> process)
    {
        constexpr size_t kMaxIdle = 4;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_idle.size() < kMaxIdle) m_idle.push_back(std::move(process));
        }
        // One the pool has no room for is ended here, outside the lock, as in Take.
        process.reset();
    }

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<DecoderProcess>> m_idle;
};

// Never destroyed: idle programs see their input end with this process and end too.
DecoderPool& Pool()
{
    static DecoderPool* s_pool = new DecoderPool;
    return *s_pool;
}

} // namespace

void SetJxrDecoderLimits(const JxrDecoderLimits& limits)
{
    g_cpuSeconds = limits.cpuSeconds;
    g_wallMilliseconds = limits.wallMilliseconds;
    g_addressSpace = limits.addressSpaceBytes;
    g_idleSeconds = std::max(1u, limits.idleSeconds);
}

int CreateJxrPixelFile()
{
    Descriptor fd(memfd_create("jxr-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd.Get() < 0 || ftruncate(fd.Get(), static_cast<off_t>(kJxrMaxImageBytes)) != 0 ||
        fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0)
        return -1;
    return fd.Release();
}

JxrImage::~JxrImage()
{
    if (m_mapping != nullptr) munmap(m_mapping, m_mappingBytes);
}

void JxrPixelToBgra(JxrLayout layout, const unsigned char* s, unsigned char* d)
{
    constexpr unsigned char kOpaque = 0xFF;
    auto unpremultiply = [](unsigned c, unsigned a) {
        return a == 0 ? 0 : static_cast<unsigned char>(std::min(255u, (c * 255u + a / 2u) / a));
    };
    switch (layout) {
    case JxrLayout::Bgr24:
    case JxrLayout::Bgr32: d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = kOpaque; break;
    case JxrLayout::Rgb24: d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = kOpaque; break;
    case JxrLayout::Bgra32: std::memcpy(d, s, 4); break;
    case JxrLayout::Rgba32: d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3]; break;
    case JxrLayout::Pbgra32:
        for (int i = 0; i < 3; ++i)
            d[i] = unpremultiply(s[i], s[3]);
        d[3] = s[3];
        break;
    case JxrLayout::Gray8: d[0] = d[1] = d[2] = s[0], d[3] = kOpaque; break;
    case JxrLayout::Unsupported: break;
    }
}

std::unique_ptr<JxrImage> JxrImage::FromReply(const unsigned char* record, size_t size,
                                              int pixelFile)
{
    JxrReplyHeader header{};
    if (size != sizeof header) return nullptr;
    std::memcpy(&header, record, sizeof header);
    if (std::memcmp(header.magic, kJxrReplyMagic, sizeof header.magic) != 0 || header.width == 0 ||
        header.height == 0 || header.reserved != 0 || header.layout > JxrLayout::Gray8 ||
        !std::isfinite(header.dpiX) || !std::isfinite(header.dpiY))
        return nullptr;
    const uint64_t bytes =
        JxrImageBytes(header.width, header.height, JxrBytesPerPixel(header.layout));
    std::unique_ptr<JxrImage> image(new JxrImage);
    switch (header.status) {
    case JxrReplyStatus::NoPixels: break;
    case JxrReplyStatus::Pixels: {
        // The pixels' pages must all have been written: a reply that claims a large image
        // costs no more than what the program made.
        constexpr int kFixedSize = F_SEAL_SHRINK | F_SEAL_GROW;
        const int seals = fcntl(pixelFile, F_GET_SEALS);
        const off_t hole = seals < 0 ? -1 : lseek(pixelFile, 0, SEEK_HOLE);
        if (bytes == 0 || seals < 0 || (seals & kFixedSize) != kFixedSize || hole < 0 ||
            static_cast<uint64_t>(hole) < bytes)
            return nullptr;
        // What is checked is what is shown, whatever the program does to the file later: sealed
        // against writing, which only succeeds once no mapping can write to it, the pages are
        // taken as they are; else they are copied out.
        if (fcntl(pixelFile, F_ADD_SEALS, F_SEAL_WRITE) == 0) {
            void* p = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, pixelFile, 0);
            if (p == MAP_FAILED) return nullptr;
            image->m_mapping = p;
            image->m_mappingBytes = static_cast<size_t>(bytes);
            image->m_pixels = static_cast<const unsigned char*>(p);
        } else {
            image->m_copy = std::make_unique_for_overwrite<unsigned char[]>(bytes);
            size_t done = 0;
            while (done < bytes) {
                const ssize_t n = pread(pixelFile, image->m_copy.get() + done, bytes - done,
                                        static_cast<off_t>(done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return nullptr;
                done += static_cast<size_t>(n);
            }
            image->m_pixels = image->m_copy.get();
        }
        image->m_pixelBytes = static_cast<size_t>(bytes);
        break;
    }
    default: return nullptr;
    }
    image->m_width = header.width;
    image->m_height = header.height;
    image->m_dpiX = header.dpiX;
    image->m_dpiY = header.dpiY;
    image->m_layout = header.layout;
    return image;
}

std::unique_ptr<JxrImage> JxrImage::Open(std::vector<unsigned char> data, unsigned shrink)
{
    if (data.empty() || shrink > kJxrMaxShrink) return nullptr;
    DecoderPool& pool = Pool();
    std::unique_ptr<DecoderProcess> process = pool.Take(CurrentSettings());
    if (!process) return nullptr;
    std::unique_ptr<JxrImage> image = process->Decode(data, shrink);
    // A program that failed in any way may have been taken over by the file: it is ended. So is
    // one whose codec gave no pixels: its error paths are where a hostile file does harm.
    if (image && !image->Pixels().empty()) pool.Return(std::move(process));
    return image;
}

} // namespace zelvane::wic
