// Dynamic data exchange: global atoms, the packed lParam of DDE messages, and conversations
// between processes over per-user UNIX-domain sockets.
//
// A process opens its socket when it makes its first top-level window. A client's connection is
// one conversation, served on a thread of its own: that thread makes a hidden window standing for
// the client, offers the service and topic to the process's top-level windows with WM_DDE_INITIATE
// (as Windows broadcasts it), posts each command text as WM_DDE_EXECUTE in global memory to the
// window that answered, and hands the status of its WM_DDE_ACK back; an item asked for is posted
// as WM_DDE_REQUEST, and whether WM_DDE_DATA came back is handed on. Closing the connection ends
// the conversation with WM_DDE_TERMINATE.
//
// Wire format, both ways: a frame is a 32-bit kind, a 32-bit byte count and that many bytes.
// The client sends kInitiate (service, NUL, topic in UTF-16), then kExecute (the command in
// UTF-16) or kRequest (an item's name in UTF-16) any number of times, then kTerminate; the server
// answers each but kTerminate with kAck holding a 32-bit value (1 or 0 for the initiate and for a
// request: the data came or not; the status word, or kNoAck, for an execute). A connection past
// the server's limit of conversations waits its turn: until it comes, the server sends kQueued
// (the number of connections ahead) now and every few seconds, and the client waits on; with no
// room left even to wait, the server answers kBusy and closes.
#include "platform/ui/Dde.h"

#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/ui/ObjStream.h"
#include "platform/ui/UiInternal.h"
#include "platform/ui/WinUser.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// ---- global atoms ----

constexpr ATOM kFirstAtom = 0xC000;

struct AtomEntry {
    std::u16string name;
    unsigned refs = 0;
};

std::mutex g_atomLock;
std::vector<AtomEntry>& Atoms()
{
    static auto* atoms = new std::vector<AtomEntry>;
    return *atoms;
}

bool SameNameI(const std::u16string& a, LPCWSTR b)
{
    size_t i = 0;
    for (; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (y == 0) return false;
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return b[i] == 0;
}

// The index of a live atom's entry; SIZE_MAX for none.
size_t AtomIndex(ATOM atom)
{
    if (atom < kFirstAtom) return SIZE_MAX;
    const size_t i = atom - kFirstAtom;
    return i < Atoms().size() && Atoms()[i].refs > 0 ? i : SIZE_MAX;
}

ATOM FindAtomLocked(LPCWSTR name)
{
    for (size_t i = 0; i < Atoms().size(); ++i)
        if (Atoms()[i].refs > 0 && SameNameI(Atoms()[i].name, name))
            return static_cast<ATOM>(kFirstAtom + i);
    return 0;
}

// ---- packed lParams ----

struct PackedPair {
    UINT_PTR lo;
    UINT_PTR hi;
};

std::mutex g_packLock;
std::set<PackedPair*>& Packs()
{
    static auto* packs = new std::set<PackedPair*>;
    return *packs;
}

bool IsPackedMessage(UINT msg)
{
    return msg == WM_DDE_ACK || msg == WM_DDE_ADVISE || msg == WM_DDE_DATA || msg == WM_DDE_POKE;
}

PackedPair* FindPack(LPARAM lParam)
{
    auto* p = reinterpret_cast<PackedPair*>(lParam);
    std::lock_guard<std::mutex> guard(g_packLock);
    return Packs().count(p) != 0 ? p : nullptr;
}

// ---- sockets ----

enum : uint32_t {
    kInitiate = 1,
    kExecute = 2,
    kTerminate = 3,
    kAck = 4,
    kRequest = 5,
    kQueued = 6,
    kBusy = 7
};
constexpr uint32_t kNoAck = 0xFFFFFFFF;
// A command text longer than this is not taken.
constexpr uint32_t kMaxFrame = 1U << 20;
constexpr int kInitiateTimeoutMs = 10000;
// Loading a document may take a while before the acknowledgement comes.
constexpr int kExecuteTimeoutMs = 60000;
constexpr const char16_t* kClientClass = u"ZelvaneDdeClient";

std::string SocketFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return {};
    return std::string(runtime) + "/zelvane-dde";
}

// The folder exists (made when asked to), is a folder and not a link, belongs to this user and
// is open to nobody else.
bool CheckFolder(const std::string& folder, bool create)
{
    if (create && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool PeerIsSameUser(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
           cred.uid == geteuid();
}

void SetTimeouts(int fd, int ms)
{
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool WriteAll(int fd, const void* data, size_t len)
{
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void* data, size_t len)
{
    auto* p = static_cast<char*>(data);
    while (len > 0) {
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteFrame(int fd, uint32_t kind, const void* data, uint32_t len)
{
    const uint32_t head[2] = {kind, len};
    return WriteAll(fd, head, sizeof head) && (len == 0 || WriteAll(fd, data, len));
}

bool WriteValue(int fd, uint32_t kind, uint32_t value)
{
    return WriteFrame(fd, kind, &value, sizeof value);
}

bool ReadFrame(int fd, uint32_t& kind, std::vector<char>& data)
{
    uint32_t head[2];
    if (!ReadAll(fd, head, sizeof head) || head[1] > kMaxFrame) return false;
    kind = head[0];
    data.resize(head[1]);
    return head[1] == 0 || ReadAll(fd, data.data(), head[1]);
}

std::u16string WideOf(const std::vector<char>& data, size_t from, size_t to)
{
    std::u16string s((to - from) / sizeof(char16_t), u'\0');
    std::memcpy(s.data(), data.data() + from, s.size() * sizeof(char16_t));
    return s;
}

// ---- the server side: one conversation per connection ----

struct Conversation {
    HWND client = nullptr;
    HWND server = nullptr;
    bool initiating = false;
    // The item's atom of the request waiting for its answer.
    ATOM item = 0;
    bool answered = false;
    WORD status = 0;
    bool data = false;
};

LRESULT ClientWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    auto* conv = reinterpret_cast<Conversation*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (conv == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
    const auto from = reinterpret_cast<HWND>(wp);
    if (msg == WM_DDE_ACK && conv->initiating) {
        // The answers to the offer carry the atoms the server added for them.
        GlobalDeleteAtom(LOWORD(static_cast<DWORD_PTR>(lp)));
        if (HIWORD(static_cast<DWORD_PTR>(lp)) != 0)
            GlobalDeleteAtom(HIWORD(static_cast<DWORD_PTR>(lp)));
        // The first answer names the server; other windows that answered are let go.
        if (conv->server == nullptr)
            conv->server = from;
        else if (from != conv->server)
            PostMessageW(from, WM_DDE_TERMINATE, reinterpret_cast<WPARAM>(hwnd), 0);
        return 0;
    }
    if (msg == WM_DDE_ACK) {
        UINT_PTR lo = 0, hi = 0;
        if (from == conv->server && UnpackDDElParam(WM_DDE_ACK, lp, &lo, &hi)) {
            conv->status = static_cast<WORD>(lo);
            conv->answered = true;
            // A refusal of a request carries its atom; the acknowledgement of a command, its
            // memory (never as low as an atom).
            if (hi >= kFirstAtom && hi <= 0xFFFF) {
                GlobalDeleteAtom(static_cast<ATOM>(hi));
                if (hi == conv->item) conv->item = 0;
            } else {
                GlobalFree(reinterpret_cast<HGLOBAL>(hi));
            }
        }
        FreeDDElParam(WM_DDE_ACK, lp);
        return 0;
    }
    if (msg == WM_DDE_DATA) {
        UINT_PTR lo = 0, hi = 0;
        if (UnpackDDElParam(WM_DDE_DATA, lp, &lo, &hi)) {
            auto mem = reinterpret_cast<HGLOBAL>(lo);
            bool release = false;
            if (const auto* d = static_cast<const DDEDATA*>(GlobalLock(mem))) {
                release = d->fRelease != 0;
                GlobalUnlock(mem);
            }
            if (from == conv->server && conv->item != 0 && hi == conv->item) {
                conv->data = true;
                conv->answered = true;
                conv->item = 0;
            }
            if (release) GlobalFree(mem);
            if (hi != 0) GlobalDeleteAtom(static_cast<ATOM>(hi));
        }
        FreeDDElParam(WM_DDE_DATA, lp);
        return 0;
    }
    if (msg == WM_DDE_TERMINATE) return 0;
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Runs the thread's messages until the server answered, went away, or the time is up.
void WaitForAnswer(Conversation& conv, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!conv.answered && IsWindow(conv.server) && std::chrono::steady_clock::now() < deadline) {
        MSG m;
        bool any = false;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&m);
            any = true;
        }
        if (!any && !conv.answered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The stand-ins of other conversations are no servers, and their threads may be waiting for
// their client's next frame, not for messages.
bool IsConversationWindow(HWND h)
{
    WCHAR name[32] = {};
    return GetClassNameW(h, name, 32) > 0 && std::u16string_view(name) == kClientClass;
}

bool Offer(Conversation& conv, const std::u16string& service, const std::u16string& topic)
{
    ATOM aService = GlobalAddAtomW(service.c_str());
    ATOM aTopic = GlobalAddAtomW(topic.c_str());
    conv.initiating = true;
    for (HWND h : ui_internal::TopLevelWindows()) {
        if (h == conv.client || !IsWindow(h) || IsConversationWindow(h)) continue;
        SendMessageW(h, WM_DDE_INITIATE, reinterpret_cast<WPARAM>(conv.client),
                     MAKELPARAM(aService, aTopic));
    }
    conv.initiating = false;
    if (aService != 0) GlobalDeleteAtom(aService);
    if (aTopic != 0) GlobalDeleteAtom(aTopic);
    return conv.server != nullptr;
}

WORD Execute(Conversation& conv, const std::u16string& command, bool& answered)
{
    answered = false;
    const SIZE_T bytes = (command.size() + 1) * sizeof(char16_t);
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (mem == nullptr) return 0;
    void* p = GlobalLock(mem);
    std::memcpy(p, command.c_str(), bytes);
    GlobalUnlock(mem);
    conv.answered = false;
    if (!PostMessageW(conv.server, WM_DDE_EXECUTE, reinterpret_cast<WPARAM>(conv.client),
                      PackDDElParam(WM_DDE_EXECUTE, 0, reinterpret_cast<UINT_PTR>(mem)))) {
        GlobalFree(mem);
        return 0;
    }
    WaitForAnswer(conv, kExecuteTimeoutMs);
    // Without an acknowledgement the memory may still be in use: it is left to the server.
    answered = conv.answered;
    return conv.status;
}

// Whether the server has the item as text: it answers with the data, or refuses.
bool Request(Conversation& conv, const std::u16string& item)
{
    const ATOM atom = GlobalAddAtomW(item.c_str());
    if (atom == 0) return false;
    conv.item = atom;
    conv.answered = false;
    conv.data = false;
    if (!PostMessageW(conv.server, WM_DDE_REQUEST, reinterpret_cast<WPARAM>(conv.client),
                      MAKELPARAM(CF_UNICODETEXT, atom))) {
        GlobalDeleteAtom(atom);
        conv.item = 0;
        return false;
    }
    WaitForAnswer(conv, kInitiateTimeoutMs);
    return conv.data;
}

void Serve(int fd)
{
    SetTimeouts(fd, kInitiateTimeoutMs);
    uint32_t kind = 0;
    std::vector<char> data;
    if (!PeerIsSameUser(fd) || !ReadFrame(fd, kind, data) || kind != kInitiate) return;
    size_t split = 0;
    while (split + 1 < data.size() && (data[split] != 0 || data[split + 1] != 0))
        split += 2;
    if (split + 1 >= data.size()) return;
    const std::u16string service = WideOf(data, 0, split);
    const std::u16string topic = WideOf(data, split + 2, data.size());

    Conversation conv;
    conv.client = CreateWindowExW(0, kClientClass, u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  nullptr, nullptr);
    if (conv.client == nullptr) return;
    SetWindowLongPtrW(conv.client, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&conv));
    const bool found = Offer(conv, service, topic);
    if (WriteValue(fd, kAck, found ? 1 : 0) && found) {
        SetTimeouts(fd, kExecuteTimeoutMs);
        while (ReadFrame(fd, kind, data) && (kind == kExecute || kind == kRequest)) {
            uint32_t value = 0;
            if (kind == kRequest) {
                value = Request(conv, WideOf(data, 0, data.size())) ? 1 : 0;
            } else {
                bool answered = false;
                const WORD status = Execute(conv, WideOf(data, 0, data.size()), answered);
                value = answered ? status : kNoAck;
            }
            if (!WriteValue(fd, kAck, value)) break;
        }
        if (IsWindow(conv.server))
            PostMessageW(conv.server, WM_DDE_TERMINATE, reinterpret_cast<WPARAM>(conv.client), 0);
    }
    SetWindowLongPtrW(conv.client, GWLP_USERDATA, 0);
    DestroyWindow(conv.client);
}

std::string g_socketPath;
pid_t g_socketOwner = 0;

void RemoveSocket()
{
    if (getpid() == g_socketOwner) unlink(g_socketPath.c_str());
}

// Conversations served at once; the ones past this wait their turn in the socket's queue (a
// client waits for its initiate's answer meanwhile). Many more than the editors a person runs,
// so that clients which keep a conversation open and silent hold up nobody.
constexpr int kMaxConversations = 256;
// Connections waiting for their turn, told so every kQueuedNoticeMs (well within the client's
// wait for an answer); past this many the next is told the server is busy.
constexpr size_t kMaxWaiting = 256;
constexpr int kQueuedNoticeMs = 2000;
std::mutex g_conversationLock;
std::condition_variable g_waitingChanged;
int g_conversations = 0;
std::deque<int> g_waiting;

// Tells a waiting client how many are ahead of it; false when it is gone (or its socket will
// not take a whole frame now, which would cut the stream).
bool TellQueued(int fd, uint32_t ahead)
{
    const uint32_t frame[3] = {kQueued, sizeof(uint32_t), ahead};
    return send(fd, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(sizeof frame);
}

void EndServing();

// Each conversation on a thread of its own, as the platform keeps many at once: a client that is
// slow, silent or waiting on a person holds up nobody else.
void StartServing(int fd)
{
    try {
        std::thread([fd] {
            Serve(fd);
            close(fd);
            EndServing();
        }).detach();
    } catch (const std::system_error&) {
        close(fd);
        EndServing();
    }
}

// A conversation ended: the next waiting connection takes its place.
void EndServing()
{
    int next = -1;
    {
        std::lock_guard guard(g_conversationLock);
        if (!g_waiting.empty()) {
            next = g_waiting.front();
            g_waiting.pop_front();
        } else {
            --g_conversations;
        }
    }
    if (next >= 0) StartServing(next);
}

// Tells the waiting connections, now and then, that they still wait; lets go of those whose
// clients left.
void TellWaiting()
{
    std::unique_lock lock(g_conversationLock);
    for (;;) {
        g_waitingChanged.wait_for(lock, std::chrono::milliseconds(kQueuedNoticeMs));
        uint32_t ahead = 0;
        for (auto it = g_waiting.begin(); it != g_waiting.end();) {
            if (TellQueued(*it, ahead)) {
                ++it;
                ++ahead;
                continue;
            }
            close(*it);
            it = g_waiting.erase(it);
        }
    }
}

void Listen(int listener)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ClientWndProc;
    wc.lpszClassName = kClientClass;
    RegisterClassExW(&wc);
    try {
        std::thread(TellWaiting).detach();
    } catch (const std::system_error&) {
    }
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors for now: the connections already here end in time.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            return;
        }
        // Past the limit a connection waits for a conversation to end: served in turn, and
        // told meanwhile that it waits; with no room to wait either, told the server is busy.
        std::unique_lock lock(g_conversationLock);
        if (g_conversations < kMaxConversations) {
            ++g_conversations;
            lock.unlock();
            StartServing(fd);
        } else if (g_waiting.size() < kMaxWaiting &&
                   TellQueued(fd, static_cast<uint32_t>(g_waiting.size()))) {
            g_waiting.push_back(fd);
        } else {
            lock.unlock();
            const uint32_t frame[3] = {kBusy, sizeof(uint32_t), 0};
            send(fd, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
            close(fd);
        }
    }
}

std::atomic<bool> g_listening{false};

// ---- the client side ----

// How the start of a conversation ended when it gave no conversation.
enum class NoConversation {
    None,
    Gone,     // nobody listens there: the connection was refused
    NoWindow, // no window took the offer
    Busy,     // the server has no room even to let it wait
    Unheard,  // no answer came (in time), or the connection broke
};

// A conversation with a window of one process: the connected socket, or -1 and why not. While
// the server says the connection waits its turn, it waits on.
int OpenConversation(const std::string& path, const std::vector<char>& offer, NoConversation& why)
{
    why = NoConversation::Unheard;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == ECONNREFUSED) why = NoConversation::Gone;
        close(fd);
        return -1;
    }
    SetTimeouts(fd, kInitiateTimeoutMs);
    uint32_t kind = 0;
    std::vector<char> reply;
    // A server with no room answers kBusy and closes, perhaps before the offer reached it: the
    // answer is read even when the offer could not be written.
    bool answered = PeerIsSameUser(fd);
    if (answered) WriteFrame(fd, kInitiate, offer.data(), static_cast<uint32_t>(offer.size()));
    while (answered && (answered = ReadFrame(fd, kind, reply)) && kind == kQueued) {
    }
    if (answered && kind == kBusy) why = NoConversation::Busy;
    if (answered && kind == kAck && reply.size() == 4) {
        if (reply[0] == 1) {
            why = NoConversation::None;
            return fd;
        }
        why = NoConversation::NoWindow;
    }
    close(fd);
    return -1;
}

// One frame of the conversation and the value of the server's answer; false when none came.
bool Ask(int fd, uint32_t kind, const std::u16string& text, int timeoutMs, uint32_t& value)
{
    SetTimeouts(fd, timeoutMs);
    uint32_t replyKind = 0;
    std::vector<char> reply;
    if (!WriteFrame(fd, kind, text.data(), static_cast<uint32_t>(text.size() * sizeof(char16_t))) ||
        !ReadFrame(fd, replyKind, reply) || replyKind != kAck || reply.size() != 4)
        return false;
    std::memcpy(&value, reply.data(), 4);
    return true;
}

void EndConversation(int fd)
{
    WriteFrame(fd, kTerminate, nullptr, 0);
    close(fd);
}

// The fAck bit of a status word: the server carried the command out.
constexpr WORD kAckBit = 0x8000;

// The texts between double quotes in a command that name existing files, as absolute paths.
std::vector<std::u16string> QuotedPaths(const std::u16string& command)
{
    std::vector<std::u16string> paths;
    for (size_t open = command.find(u'"'); open != std::u16string::npos;) {
        const size_t close = command.find(u'"', open + 1);
        if (close == std::u16string::npos) break;
        const std::string text = Utf16ToUtf8String(command.substr(open + 1, close - open - 1));
        char resolved[PATH_MAX];
        if (!text.empty() && realpath(text.c_str(), resolved) != nullptr)
            paths.push_back(Utf8ToUtf16String(resolved));
        open = command.find(u'"', close + 1);
    }
    return paths;
}

// When the process of that number started, in clock ticks after boot; 0 when none runs.
unsigned long long ProcessStartTicks(pid_t pid)
{
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return 0;
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // The fields after the command's closing parenthesis: state is the 3rd, start time the 22nd.
    const char* p = read ? std::strrchr(line, ')') : nullptr;
    if (p == nullptr) return 0;
    ++p;
    for (int field = 3; field < 22 && p != nullptr; ++field)
        p = std::strchr(p + 1, ' ');
    return p != nullptr ? std::strtoull(p + 1, nullptr, 10) : 0;
}

// A socket nobody listens on is stale when its process ended, or when the process now running
// under its number started after the socket was made.
bool IsStaleSocket(const std::string& path, pid_t pid)
{
    if (pid <= 0) return false;
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    const unsigned long long started = ProcessStartTicks(pid);
    struct stat st {};
    timespec now{}, uptime{};
    if (started == 0 || lstat(path.c_str(), &st) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0 ||
        clock_gettime(CLOCK_BOOTTIME, &uptime) != 0)
        return false;
    const long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return false;
    const double bootTime = static_cast<double>(now.tv_sec) - static_cast<double>(uptime.tv_sec);
    const double startTime = bootTime + static_cast<double>(started) / static_cast<double>(ticks);
    // A second's slack for the clocks' rounding.
    return startTime > static_cast<double>(st.st_mtim.tv_sec) + 1.0;
}

} // namespace

// ---- global atoms ----

ATOM GlobalAddAtomW(LPCWSTR lpString)
{
    if (lpString == nullptr || *lpString == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> guard(g_atomLock);
    if (ATOM found = FindAtomLocked(lpString)) {
        Atoms()[found - kFirstAtom].refs++;
        return found;
    }
    std::vector<AtomEntry>& atoms = Atoms();
    size_t i = 0;
    while (i < atoms.size() && atoms[i].refs > 0)
        ++i;
    if (i >= 0x4000) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (i == atoms.size()) atoms.emplace_back();
    atoms[i] = AtomEntry{lpString, 1};
    return static_cast<ATOM>(kFirstAtom + i);
}

ATOM GlobalFindAtomW(LPCWSTR lpString)
{
    if (lpString == nullptr) return 0;
    std::lock_guard<std::mutex> guard(g_atomLock);
    return FindAtomLocked(lpString);
}

ATOM GlobalDeleteAtom(ATOM nAtom)
{
    std::lock_guard<std::mutex> guard(g_atomLock);
    const size_t i = AtomIndex(nAtom);
    if (i == SIZE_MAX) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nAtom;
    }
    if (--Atoms()[i].refs == 0) Atoms()[i].name.clear();
    return 0;
}

UINT GlobalGetAtomNameW(ATOM nAtom, LPWSTR lpBuffer, int nSize)
{
    std::lock_guard<std::mutex> guard(g_atomLock);
    const size_t i = AtomIndex(nAtom);
    if (i == SIZE_MAX || lpBuffer == nullptr || nSize <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string& name = Atoms()[i].name;
    const size_t n = std::min(name.size(), static_cast<size_t>(nSize - 1));
    std::memcpy(lpBuffer, name.data(), n * sizeof(char16_t));
    lpBuffer[n] = 0;
    return static_cast<UINT>(n);
}

// ---- packed lParams ----

LPARAM PackDDElParam(UINT msg, UINT_PTR uiLo, UINT_PTR uiHi)
{
    if (!IsPackedMessage(msg)) return static_cast<LPARAM>(uiHi);
    auto* p = new PackedPair{uiLo, uiHi};
    std::lock_guard<std::mutex> guard(g_packLock);
    Packs().insert(p);
    return reinterpret_cast<LPARAM>(p);
}

BOOL UnpackDDElParam(UINT msg, LPARAM lParam, UINT_PTR* puiLo, UINT_PTR* puiHi)
{
    if (!IsPackedMessage(msg)) {
        if (puiLo != nullptr) *puiLo = 0;
        if (puiHi != nullptr) *puiHi = static_cast<UINT_PTR>(lParam);
        return TRUE;
    }
    PackedPair* p = FindPack(lParam);
    if (p == nullptr) return FALSE;
    if (puiLo != nullptr) *puiLo = p->lo;
    if (puiHi != nullptr) *puiHi = p->hi;
    return TRUE;
}

BOOL FreeDDElParam(UINT msg, LPARAM lParam)
{
    if (!IsPackedMessage(msg)) return TRUE;
    auto* p = reinterpret_cast<PackedPair*>(lParam);
    {
        std::lock_guard<std::mutex> guard(g_packLock);
        if (Packs().erase(p) == 0) return FALSE;
    }
    delete p;
    return TRUE;
}

LPARAM ReuseDDElParam(LPARAM lParam, UINT msgIn, UINT msgOut, UINT_PTR uiLo, UINT_PTR uiHi)
{
    if (IsPackedMessage(msgIn) && IsPackedMessage(msgOut)) {
        if (PackedPair* p = FindPack(lParam)) {
            p->lo = uiLo;
            p->hi = uiHi;
            return lParam;
        }
    }
    FreeDDElParam(msgIn, lParam);
    return PackDDElParam(msgOut, uiLo, uiHi);
}

// ---- sockets ----

namespace ui_internal {

void StartDdeListener()
{
    if (g_listening.exchange(true)) return;
    const std::string folder = SocketFolder();
    if (folder.empty() || !CheckFolder(folder, true)) return;
    const std::string path = folder + "/" + std::to_string(getpid());
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A socket left by an ended process of the same number.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(fd, SOMAXCONN) != 0) {
        close(fd);
        return;
    }
    g_socketPath = path;
    g_socketOwner = getpid();
    std::atexit(RemoveSocket);
    std::thread(Listen, fd).detach();
}

} // namespace ui_internal

DWORD DdeSocketExecute(LPCWSTR service, LPCWSTR topic, LPCWSTR command, WORD* status)
{
    if (service == nullptr || topic == nullptr || command == nullptr || status == nullptr)
        return ERROR_INVALID_PARAMETER;
    const std::string folder = SocketFolder();
    if (folder.empty()) return ERROR_FILE_NOT_FOUND;
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
    if (!CheckFolder(folder, false)) return ERROR_ACCESS_DENIED;

    const std::u16string s(service), t(topic), c(command);
    std::vector<char> offer((s.size() + 1 + t.size()) * sizeof(char16_t), 0);
    std::memcpy(offer.data(), s.data(), s.size() * sizeof(char16_t));
    std::memcpy(offer.data() + (s.size() + 1) * sizeof(char16_t), t.data(),
                t.size() * sizeof(char16_t));

    std::vector<pid_t> pids;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.empty() || name.size() > 9 ||
                name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            pids.push_back(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
        }
        closedir(dir);
    }
    // Processes that show a file the command names take it first, the rest in the order of
    // their numbers. A viewer need not hold its document open (a small one is read whole), so
    // what it shows is asked of it, not read from the files it has open.
    const std::vector<std::u16string> files = QuotedPaths(c);
    std::sort(pids.begin(), pids.end());
    struct Peer {
        std::string path;
        pid_t pid;
        int fd = -1;
        bool shows = false;
    };
    std::vector<Peer> peers;
    // Whether a process that may show the command's files could not be asked: busy, or silent.
    bool unheard = false, busy = false;
    const auto open = [&](Peer& peer) {
        NoConversation why = NoConversation::None;
        peer.fd = OpenConversation(peer.path, offer, why);
        // Nobody listens there: the socket was left by an ended process, or by one whose
        // number a later process took (which started after the socket was made).
        if (why == NoConversation::Gone && IsStaleSocket(peer.path, peer.pid))
            unlink(peer.path.c_str());
        busy = busy || why == NoConversation::Busy;
        unheard = unheard || why == NoConversation::Busy || why == NoConversation::Unheard;
        return peer.fd >= 0;
    };
    for (pid_t pid : pids) {
        Peer peer{folder + "/" + std::to_string(pid), pid};
        if (peer.path.size() >= sizeof(sockaddr_un{}.sun_path)) continue;
        if (!files.empty() && !open(peer)) continue;
        bool heard = true;
        for (size_t i = 0; i < files.size() && !peer.shows; ++i) {
            uint32_t data = 0;
            if (!Ask(peer.fd, kRequest, files[i], kInitiateTimeoutMs + 5000, data)) {
                // A late answer would be taken for the next one's: the conversation ends.
                EndConversation(peer.fd);
                peer.fd = -1;
                unheard = true;
                heard = false;
                break;
            }
            peer.shows = data == 1;
        }
        if (heard) peers.push_back(std::move(peer));
    }
    std::stable_partition(peers.begin(), peers.end(), [](const Peer& p) { return p.shows; });

    // The command is acted on at most once: the first process that takes the conversation
    // gets it, and only a refusal that says "not here" (or no answer to the conversation's
    // start) passes it on. A refusal for the command itself, an acknowledgement, and a silence
    // after the command went out (it may still be carried out) all end the round.
    DWORD result = ERROR_FILE_NOT_FOUND;
    WORD notHere = 0;
    bool done = false;
    for (Peer& peer : peers) {
        if (!done && (peer.fd >= 0 || (files.empty() && open(peer)))) {
            uint32_t value = kNoAck;
            if (!Ask(peer.fd, kExecute, c, kExecuteTimeoutMs + 5000, value) || value == kNoAck) {
                result = ERROR_TIMEOUT;
                done = true;
            } else if ((value & kAckBit) == 0 && (value & 0xFF) == kDdeNotShownHere) {
                notHere = static_cast<WORD>(value);
                result = ERROR_SUCCESS;
            } else {
                *status = static_cast<WORD>(value);
                result = ERROR_SUCCESS;
                done = true;
            }
        }
        if (peer.fd >= 0) EndConversation(peer.fd);
    }
    // A "not here" is the answer only when every process that may show the files was heard: the
    // one that shows them may be the one that was busy.
    if (!done && (unheard || busy) && (result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND))
        return busy ? ERROR_BUSY : ERROR_TIMEOUT;
    if (!done && result == ERROR_SUCCESS) *status = notHere;
    return result;
}
