// Reads native-messaging frames from standard input and writes each back unchanged: the least
// any host must do per request.
#include <cstdint>
#include <string>
#include <sys/uio.h>
#include <unistd.h>

namespace {

bool ReadAll(void* p, size_t cb)
{
    auto* b = static_cast<char*>(p);
    while (cb > 0) {
        ssize_t n = read(STDIN_FILENO, b, cb);
        if (n <= 0) return false;
        b += n;
        cb -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int main()
{
    std::string message;
    for (;;) {
        unsigned char length[4];
        if (!ReadAll(length, 4)) return 0;
        std::uint32_t cb = length[0] | length[1] << 8 | length[2] << 16 |
                           static_cast<std::uint32_t>(length[3]) << 24;
        if (cb == 0 || cb == 0xFFFFFFFF) return 0;
        message.resize(cb);
        if (!ReadAll(message.data(), cb)) return 1;
        iovec iov[2] = {{length, 4}, {message.data(), cb}};
        if (writev(STDOUT_FILENO, iov, 2) != static_cast<ssize_t>(cb + 4)) return 1;
    }
}
