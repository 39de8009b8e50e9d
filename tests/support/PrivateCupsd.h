// A print server of the test's own: cupsd on a UNIX socket in a temporary folder, with queues
// made by lpadmin, reached through CUPS_SERVER while the object lives.
#pragma once

#include "tests/support/CommandRun.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

class PrivateCupsd {
public:
    // serverBin: the folder of the server's programs (filters under "filter"; its "daemon"
    // must hold the server's own helpers).
    explicit PrivateCupsd(const std::string& serverBin = "/usr/lib/cups")
    {
        const std::string d = m_dir.Path();
        if (d.empty() || access("/usr/sbin/cupsd", X_OK) != 0) return;
        for (const char* sub : {"/cache", "/state", "/spool"})
            mkdir((d + sub).c_str(), 0755);
        m_socket = d + "/cups.sock";
        WriteFile(d + "/cupsd.conf", "Listen " + m_socket + "\nLogLevel warn\nErrorLog " + d +
                                         "/error_log\nAccessLog " + d +
                                         "/access_log\nBrowsing No\nWebInterface No\n"
                                         "DefaultAuthType None\n"
                                         "<Location />\nOrder allow,deny\nAllow all\n</Location>\n"
                                         "<Policy default>\n<Limit All>\nOrder deny,allow\n"
                                         "</Limit>\n</Policy>\n");
        // FileDevice: queues that print into a file, the virtual printers of the tests.
        WriteFile(d + "/cups-files.conf",
                  "ServerRoot " + d + "\nStateDir " + d + "/state\nCacheDir " + d +
                      "/cache\nRequestRoot " + d + "/spool\nTempDir " + d + "/spool\nServerBin " +
                      serverBin + "\nDataDir /usr/share/cups\nFileDevice Yes\n");
        m_pid = fork();
        if (m_pid == 0) {
            execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", (d + "/cupsd.conf").c_str(), "-s",
                  (d + "/cups-files.conf").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        m_server = std::make_unique<ScopedSetting>("CUPS_SERVER", m_socket.c_str());
        for (int i = 0; i < 100 && !m_ready; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            m_ready =
                RunCommandLine("lpstat -r 2>/dev/null").out.find("is running") != std::string::npos;
        }
    }
    ~PrivateCupsd()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    PrivateCupsd(const PrivateCupsd&) = delete;
    PrivateCupsd& operator=(const PrivateCupsd&) = delete;

    bool Ready() const { return m_ready; }
    // The server's process (to stop it, as a server that stopped answering).
    pid_t Pid() const { return m_pid; }
    // The socket it listens on.
    const std::string& Socket() const { return m_socket; }
    // lpadmin -p NAME -v URI [-P PPD] -E; true when the queue was made.
    bool AddQueue(const std::string& name, const std::string& uri, const std::string& ppd = "")
    {
        std::string cmd = "lpadmin -p '" + name + "' -v '" + uri + "'";
        if (!ppd.empty()) cmd += " -P '" + ppd + "'";
        return RunCommandLine(cmd + " -E >/dev/null 2>&1; echo $?").out == "0\n";
    }

private:
    TempDir m_dir;
    std::string m_socket;
    pid_t m_pid = -1;
    bool m_ready = false;
    std::unique_ptr<ScopedSetting> m_server;
};
