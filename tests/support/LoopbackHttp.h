// Servers on 127.0.0.1 for transfer tests, each on a port the system picks: a server program
// (openssl s_server -WWW serving a folder over TLS), and a small HTTP/1.1 server whose answers a
// test writes.
#pragma once

#include "tests/support/LoopbackPort.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

// A server program started for a test in `folder`, on a port it picks itself and names in the
// first line of its output that starts with `ready` (the number after the line's last colon);
// stopped with the object. Port() is 0 when it never said so.
class SpawnedServer {
public:
    SpawnedServer(std::vector<std::string> args, const std::string& folder,
                  const std::string& ready)
    {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        // A minute for each character: a loaded machine may take long to start the program.
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (m_pid > 0 && m_port == 0 && poll(&p, 1, 60000) == 1 && read(out[0], &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            const size_t colon = line.rfind(':');
            if (line.rfind(ready, 0) == 0 && colon != std::string::npos)
                m_port = static_cast<unsigned short>(std::atoi(line.c_str() + colon + 1));
            line.clear();
        }
        close(out[0]);
    }
    ~SpawnedServer()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    SpawnedServer(const SpawnedServer&) = delete;
    SpawnedServer& operator=(const SpawnedServer&) = delete;

    unsigned short Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    unsigned short m_port = 0;
};

// openssl s_server -WWW in `folder` with the certificate, key and the chain it sends along.
class OpensslWebServer : public SpawnedServer {
public:
    OpensslWebServer(const std::string& folder, const std::string& cert, const std::string& key,
                     const std::string& chain)
        : SpawnedServer(Args(cert, key, chain), folder, "ACCEPT")
    {
    }

private:
    // Line-buffered, so that the listening line ("ACCEPT 127.0.0.1:PORT") arrives while the
    // server runs.
    static std::vector<std::string> Args(const std::string& cert, const std::string& key,
                                         const std::string& chain)
    {
        std::vector<std::string> args = {"stdbuf",  "-oL",         "openssl", "s_server", "-WWW",
                                         "-accept", "127.0.0.1:0", "-cert",   cert,       "-key",
                                         key};
        if (!chain.empty()) {
            args.push_back("-cert_chain");
            args.push_back(chain);
        }
        return args;
    }
};

struct LoopbackRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

struct HttpReply {
    int status = 200;
    std::string body;
    std::vector<std::string> headers; // "Name: value"
    // Bytes sent before the connection is dropped; the whole reply when negative.
    long cutAfter = -1;
    // Hold the connection open without answering until the server stops.
    bool hang = false;
    // A slow link: the body goes in pieces of paceBytes, paceMs apart (all at once when 0), and
    // paced(sent, total) is called after each piece.
    size_t paceBytes = 0;
    int paceMs = 0;
    std::function<void(size_t sent, size_t total)> paced;
};

// How the server speaks over one accepted connection: plain TCP by default; a test gives another
// (TLS: LoopbackHttps.h). The functions run on the server's thread.
struct LoopbackTransport {
    // What receive answers when nothing arrived within 50 ms.
    static constexpr long kSilence = -2;
    // Sets the connection up (a handshake); null when it cannot be.
    std::function<void*(int fd)> open = [](int fd) -> void* {
        return reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1);
    };
    // Bytes read (> 0), 0 when the peer closed, -1 on an error, or kSilence.
    std::function<long(void* conn, int fd, char* buf, size_t size)> receive =
        [](void*, int fd, char* buf, size_t size) -> long {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) return kSilence;
        return static_cast<long>(recv(fd, buf, size, 0));
    };
    std::function<long(void* conn, int fd, const char* data, size_t size)> send =
        [](void*, int fd, const char* data, size_t size) -> long {
        return static_cast<long>(::send(fd, data, size, MSG_NOSIGNAL));
    };
    std::function<void(void* conn)> close = [](void*) {};
};

// Answers each request on its own connection (Connection: close) from the handler.
class LoopbackHttpServer {
public:
    using Handler = std::function<HttpReply(const LoopbackRequest&)>;

    explicit LoopbackHttpServer(Handler handler, LoopbackTransport transport = {})
        : m_handler(std::move(handler)), m_transport(std::move(transport))
    {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        m_port = BindLoopback(m_listen);
        if (m_port == 0 || listen(m_listen, 16) != 0) return;
        m_thread = std::thread([this] { Run(); });
    }
    ~LoopbackHttpServer()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        close(m_listen);
    }
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    unsigned short Port() const { return m_port; }
    std::string Url(const std::string& path = "/") const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // The requests answered so far.
    std::vector<LoopbackRequest> Requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    void Run()
    {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0) continue;
            if (void* conn = m_transport.open(fd)) {
                Serve(conn, fd);
                m_transport.close(conn);
            }
            close(fd);
        }
    }

    // Reads until the headers and the announced body are in; false when the peer left.
    bool Read(void* conn, int fd, LoopbackRequest& request)
    {
        std::string data;
        size_t headerEnd = std::string::npos;
        size_t length = 0;
        char buf[4096];
        while (!m_stop) {
            if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + length) break;
            const long n = m_transport.receive(conn, fd, buf, sizeof buf);
            if (n == LoopbackTransport::kSilence) continue;
            if (n <= 0) return false;
            data.append(buf, static_cast<size_t>(n));
            if (headerEnd == std::string::npos &&
                (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
                size_t lineEnd = data.find("\r\n");
                std::string first = data.substr(0, lineEnd);
                request.method = first.substr(0, first.find(' '));
                request.target = first.substr(first.find(' ') + 1);
                request.target = request.target.substr(0, request.target.find(' '));
                size_t pos = lineEnd + 2;
                while (pos < headerEnd) {
                    size_t end = data.find("\r\n", pos);
                    std::string line = data.substr(pos, end - pos);
                    size_t colon = line.find(':');
                    std::string name = line.substr(0, colon);
                    for (char& ch : name)
                        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
                    value.erase(0, value.find_first_not_of(' '));
                    request.headers[name] = value;
                    pos = end + 2;
                }
                auto it = request.headers.find("content-length");
                if (it != request.headers.end()) length = std::stoul(it->second);
                if (request.headers.count("expect") != 0) {
                    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                    m_transport.send(conn, fd, kContinue, sizeof kContinue - 1);
                }
            }
        }
        if (headerEnd == std::string::npos) return false;
        request.body = data.substr(headerEnd + 4, length);
        return true;
    }

    void Serve(void* conn, int fd)
    {
        LoopbackRequest request;
        if (!Read(conn, fd, request)) return;
        HttpReply reply = m_handler(request);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(request);
        }
        if (reply.hang) {
            // Until the client gives up or the server stops.
            char c;
            while (!m_stop) {
                const long n = m_transport.receive(conn, fd, &c, 1);
                if (n != LoopbackTransport::kSilence && n <= 0) break;
            }
            return;
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Answer\r\n";
        for (const std::string& h : reply.headers)
            out += h + "\r\n";
        out += "Content-Length: " + std::to_string(reply.body.size()) +
               "\r\nConnection: close\r\n\r\n" + reply.body;
        if (reply.cutAfter >= 0 && static_cast<size_t>(reply.cutAfter) < out.size())
            out.resize(static_cast<size_t>(reply.cutAfter));
        // The head at once, the body in its pieces.
        const size_t head = out.size() - std::min(out.size(), reply.body.size());
        size_t sent = 0;
        while (sent < out.size() && !m_stop) {
            size_t end = out.size();
            if (reply.paceBytes > 0 && sent >= head) end = std::min(end, sent + reply.paceBytes);
            if (reply.paceBytes > 0 && sent < head) end = head;
            if (!SendAll(conn, fd, out.data() + sent, end - sent)) break;
            sent = end;
            if (reply.paceBytes == 0 || sent <= head) continue;
            if (reply.paced) reply.paced(sent - head, out.size() - head);
            if (sent < out.size())
                std::this_thread::sleep_for(std::chrono::milliseconds(reply.paceMs));
        }
    }

    bool SendAll(void* conn, int fd, const char* data, size_t size)
    {
        for (size_t sent = 0; sent < size && !m_stop;) {
            const long n = m_transport.send(conn, fd, data + sent, size - sent);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    Handler m_handler;
    LoopbackTransport m_transport;
    int m_listen = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<LoopbackRequest> m_requests;
};
