// A byte stream through the frame reader, each message written back through the frame writer.
#include "hosts/IOStream.h"
#include "hosts/JSONUtility.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int fd = memfd_create("frames", MFD_CLOEXEC);
    if (fd < 0 || sink < 0) std::abort();
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    lseek(fd, 0, SEEK_SET);

    for (;;) {
        LPSTR psz = nullptr;
        DWORD cb = 0;
        int result = ReadFromNativeMessaging(&psz, fd, &cb);
        if (result != 0) {
            if (psz != nullptr || cb != 0) std::abort();
            break;
        }
        if (cb == 0) {
            if (psz != nullptr) std::abort();
            break;
        }
        if (psz == nullptr || cb > NM_MAX_INCOMING_MESSAGE || psz[cb] != '\0') std::abort();
        int written = WriteToNativeMessaging(psz, sink);
        if ((written == 0) != (std::strlen(psz) <= NM_MAX_OUTGOING_MESSAGE)) std::abort();
        WipeAndDeleteBuffer(psz, cb);
    }
    close(fd);
    return 0;
}
