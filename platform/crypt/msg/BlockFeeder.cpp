#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/crypt/msg/CryptMsgStream.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <unistd.h>

HRESULT FeedFileInBlocks(int fd, ULONGLONG cbSize, DWORD cbBlock, PFN_ENVELOPE_BLOCK pfnBlock,
                         void* pvArg)
{
    if (fd < 0 || cbBlock == 0 || pfnBlock == nullptr) return E_INVALIDARG;
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[cbBlock]);
    if (!buffer) return E_OUTOFMEMORY;
    if (cbSize == 0) return pfnBlock(pvArg, buffer.get(), 0, TRUE);
    for (ULONGLONG cbDone = 0; cbDone < cbSize;) {
        const size_t cbWant = static_cast<size_t>(std::min<ULONGLONG>(cbBlock, cbSize - cbDone));
        size_t cbGot = 0;
        // A block is filled completely unless the file ends, so that the final flag can be
        // given with the block that reaches the size.
        while (cbGot < cbWant) {
            const ssize_t n = read(fd, buffer.get() + cbGot, cbWant - cbGot);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return HRESULT_FROM_WIN32(Win32ErrorFromErrno(errno));
            // The file shrank while being read: fail instead of asking again for ever.
            if (n == 0) return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
            cbGot += static_cast<size_t>(n);
        }
        cbDone += cbGot;
        const HRESULT hr =
            pfnBlock(pvArg, buffer.get(), static_cast<DWORD>(cbGot), cbDone == cbSize);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}
