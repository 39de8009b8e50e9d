// Ports on the loopback interface for tests that run a server or need a refused connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Binds the socket to 127.0.0.1 on a port the system picks; returns the port (0 on failure).
inline unsigned short BindLoopback(int fd)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// A port where a connection is refused while the object lives: bound and never listened on, so
// that no other program of the machine (another test's server) can take it meanwhile, as it could
// a port given up.
class RefusingLoopbackPort {
public:
    RefusingLoopbackPort() : m_fd(socket(AF_INET, SOCK_STREAM, 0)), m_port(BindLoopback(m_fd)) {}
    ~RefusingLoopbackPort() { close(m_fd); }
    RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
    RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;
    unsigned short Port() const { return m_port; }

private:
    int m_fd;
    unsigned short m_port;
};
