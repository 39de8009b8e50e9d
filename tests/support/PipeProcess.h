// A program driven over pipes, as a browser drives a native-messaging host: its standard input
// and output are pipes held here, standard error is inherited or goes to a file.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

class PipeProcess {
public:
    // Starts the program with the current environment plus the given NAME=value settings (a
    // bare NAME takes that variable out of the program's environment); with stderrPath, its
    // standard error is written to that file.
    explicit PipeProcess(const std::string& path, const std::vector<std::string>& extraEnv = {},
                         const std::string& stderrPath = "",
                         const std::vector<std::string>& args = {})
    {
        // A child that has ended makes writes fail instead of ending this process.
        std::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        std::vector<std::string> env;
        for (const std::string& setting : extraEnv)
            if (setting.find('=') != std::string::npos) env.push_back(setting);
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view inherited(*e);
            const std::string_view name = inherited.substr(0, inherited.find('='));
            bool overridden = false;
            for (const std::string& setting : extraEnv)
                overridden |= name == std::string_view(setting).substr(0, setting.find('='));
            if (!overridden) env.emplace_back(inherited);
        }
        std::vector<char*> envp;
        for (std::string& s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (!stderrPath.empty())
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> words{path};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~PipeProcess()
    {
        CloseInput();
        if (m_out >= 0) close(m_out);
        Wait();
    }
    PipeProcess(const PipeProcess&) = delete;
    PipeProcess& operator=(const PipeProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    // True when output is there to read (or the output has ended) within the time.
    bool WaitReadable(std::chrono::milliseconds timeout)
    {
        pollfd p{m_out, POLLIN, 0};
        int n;
        while ((n = poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
        }
        return n > 0;
    }
    // Ends a program that no longer answers.
    void Kill()
    {
        if (m_pid > 0) kill(m_pid, SIGKILL);
    }

    bool Write(const void* pv, size_t cb)
    {
        const auto* p = static_cast<const char*>(pv);
        while (cb > 0) {
            ssize_t n = write(m_in, p, cb);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            cb -= static_cast<size_t>(n);
        }
        return true;
    }
    bool WriteLength(std::uint32_t length)
    {
        unsigned char b[4] = {
            static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
            static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
        return Write(b, 4);
    }
    bool WriteFrame(std::string_view message)
    {
        return WriteLength(static_cast<std::uint32_t>(message.size())) &&
               Write(message.data(), message.size());
    }
    void CloseInput()
    {
        if (m_in >= 0) close(m_in);
        m_in = -1;
    }

    // Exactly cb bytes; false when the output ends first.
    bool Read(void* pv, size_t cb)
    {
        auto* p = static_cast<char*>(pv);
        while (cb > 0) {
            ssize_t n = read(m_out, p, cb);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            cb -= static_cast<size_t>(n);
        }
        return true;
    }
    std::optional<std::uint32_t> ReadLength()
    {
        unsigned char b[4];
        if (!Read(b, 4)) return std::nullopt;
        return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
               static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }
    // One frame's message; nothing when the output ends.
    std::optional<std::string> ReadFrame()
    {
        std::optional<std::uint32_t> length = ReadLength();
        if (!length) return std::nullopt;
        std::string message(*length, '\0');
        if (!Read(message.data(), message.size())) return std::nullopt;
        return message;
    }
    // Whatever the program writes until it closes its output.
    std::string ReadToEnd()
    {
        std::string all;
        char buf[65536];
        for (;;) {
            ssize_t n = read(m_out, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }

    // The exit code (0 to 255), or 128 + the signal that ended the program.
    int Wait()
    {
        if (m_pid <= 0) return m_status;
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_status = -1;
};
