#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/core/WinFile.h"
#include "platform/crypt/msg/CryptMsgStream.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <unistd.h>

namespace {

// Reads up to cb bytes into pb: S_OK with the count in *pcbRead (0 at the end of the file).
using PFN_READ = HRESULT (*)(void* pvSource, BYTE* pb, size_t cb, size_t* pcbRead);

HRESULT ReadDescriptor(void* pvSource, BYTE* pb, size_t cb, size_t* pcbRead)
{
    const int fd = *static_cast<const int*>(pvSource);
    ssize_t n;
    do {
        n = read(fd, pb, cb);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return HRESULT_FROM_WIN32(Win32ErrorFromErrno(errno));
    *pcbRead = static_cast<size_t>(n);
    return S_OK;
}

HRESULT ReadHandle(void* pvSource, BYTE* pb, size_t cb, size_t* pcbRead)
{
    DWORD cbRead = 0;
    if (!ReadFile(static_cast<HANDLE>(pvSource), pb, static_cast<DWORD>(cb), &cbRead, nullptr))
        return HRESULT_FROM_WIN32(GetLastError());
    *pcbRead = cbRead;
    return S_OK;
}

HRESULT FeedBlocks(PFN_READ pfnRead, void* pvSource, ULONGLONG cbSize, DWORD cbBlock,
                   PFN_ENVELOPE_BLOCK pfnBlock, void* pvArg)
{
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[cbBlock]);
    if (!buffer) return E_OUTOFMEMORY;
    if (cbSize == 0) return pfnBlock(pvArg, buffer.get(), 0, TRUE);
    for (ULONGLONG cbDone = 0; cbDone < cbSize;) {
        const size_t cbWant = static_cast<size_t>(std::min<ULONGLONG>(cbBlock, cbSize - cbDone));
        size_t cbGot = 0;
        // A block is filled completely unless the file ends, so that the final flag can be
        // given with the block that reaches the size.
        while (cbGot < cbWant) {
            size_t n = 0;
            const HRESULT hr = pfnRead(pvSource, buffer.get() + cbGot, cbWant - cbGot, &n);
            if (FAILED(hr)) return hr;
            // The file shrank while being read: fail instead of asking again for ever.
            if (n == 0) return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
            cbGot += n;
        }
        cbDone += cbGot;
        const HRESULT hr =
            pfnBlock(pvArg, buffer.get(), static_cast<DWORD>(cbGot), cbDone == cbSize);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

} // namespace

HRESULT FeedFileInBlocks(int fd, ULONGLONG cbSize, DWORD cbBlock, PFN_ENVELOPE_BLOCK pfnBlock,
                         void* pvArg)
{
    if (fd < 0 || cbBlock == 0 || pfnBlock == nullptr) return E_INVALIDARG;
    return FeedBlocks(&ReadDescriptor, &fd, cbSize, cbBlock, pfnBlock, pvArg);
}

HRESULT FeedFileHandleInBlocks(HANDLE hFile, ULONGLONG cbSize, DWORD cbBlock,
                               PFN_ENVELOPE_BLOCK pfnBlock, void* pvArg)
{
    if (hFile == nullptr || hFile == INVALID_HANDLE_VALUE || cbBlock == 0 || pfnBlock == nullptr)
        return E_INVALIDARG;
    return FeedBlocks(&ReadHandle, hFile, cbSize, cbBlock, pfnBlock, pvArg);
}
