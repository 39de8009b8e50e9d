#include "hosts/IOStream.h"

#include "hosts/JSONUtility.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The first allocation for a message; it doubles as more of the message arrives.
constexpr size_t kInitialCapacity = 0x10000;

// Reads until cb bytes have arrived or the input ends; interrupted and short reads are
// continued. Returns the bytes read, or -1 with errno when a read fails.
ssize_t ReadFully(int fd, void* pvBuffer, size_t cb)
{
    auto* p = static_cast<BYTE*>(pvBuffer);
    size_t cbDone = 0;
    while (cbDone < cb) {
        ssize_t n = read(fd, p + cbDone, cb - cbDone);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        cbDone += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(cbDone);
}

// Writes all of the pieces, continuing after interruptions and short writes.
bool WriteFully(int fd, iovec* pIov, int cIov)
{
    while (cIov > 0) {
        ssize_t n = writev(fd, pIov, cIov);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto cbLeft = static_cast<size_t>(n);
        while (cIov > 0 && cbLeft >= pIov->iov_len) {
            cbLeft -= pIov->iov_len;
            ++pIov;
            --cIov;
        }
        if (cIov > 0) {
            pIov->iov_base = static_cast<BYTE*>(pIov->iov_base) + cbLeft;
            pIov->iov_len -= cbLeft;
        }
    }
    return true;
}

} // namespace

int SetTranslationMode()
{
    if (fcntl(STDIN_FILENO, F_GETFL) == -1) {
        TRACE_FAIL_A("fcntl(stdin)", -1, "-1 == nResult");
        return -1;
    }
    if (fcntl(STDOUT_FILENO, F_GETFL) == -1) {
        TRACE_FAIL_A("fcntl(stdout)", -1, "-1 == nResult");
        return -1;
    }
    return 0;
}

int TakeProtocolOutput()
{
    int fdProtocol = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (fdProtocol == -1) {
        TRACE_FAIL_A("fcntl(F_DUPFD_CLOEXEC)", -1, "-1 == fdProtocol");
        return -1;
    }
    int fdSink = STDERR_FILENO;
    if (fcntl(STDERR_FILENO, F_GETFL) == -1) fdSink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    bool bMoved = fdSink != -1 && dup2(fdSink, STDOUT_FILENO) != -1;
    if (fdSink != STDERR_FILENO && fdSink != -1) close(fdSink);
    if (!bMoved) {
        TRACE_FAIL_A("dup2(stdout)", -1, "-1 == nResult");
        close(fdProtocol);
        return -1;
    }
    return fdProtocol;
}

int ReadFromNativeMessaging(LPSTR* ppszInputMsg, int fd, DWORD* pnMsgLen)
{
    if (ppszInputMsg != nullptr) *ppszInputMsg = nullptr;
    if (pnMsgLen != nullptr) *pnMsgLen = 0;

    BYTE abLength[4] = {0};
    ssize_t cbRead = ReadFully(fd, abLength, sizeof abLength);
    if (cbRead < 0) {
        // Not the end of the conversation but a failure (an input that is a folder, say): the
        // exit code tells which.
        int nResult = errno;
        TRACE_FAIL_A("read(length)", nResult, "nRead < 0");
        return nResult;
    }
    if (cbRead == 0) return 0;
    if (cbRead < static_cast<ssize_t>(sizeof abLength)) {
        TRACE_FAIL_A("read(length)", NM_E_TRUNCATED_FRAME, "nRead < 4");
        return NM_E_TRUNCATED_FRAME;
    }
    DWORD cbMsg = static_cast<DWORD>(abLength[0]) | static_cast<DWORD>(abLength[1]) << 8 |
                  static_cast<DWORD>(abLength[2]) << 16 | static_cast<DWORD>(abLength[3]) << 24;
    if (cbMsg == 0 || cbMsg == NM_END_OF_STREAM) return 0;
    if (cbMsg > NM_MAX_INCOMING_MESSAGE) {
        TRACE_FAIL_A("Check length", NM_E_FRAME_TOO_LARGE, "nLength > NM_MAX_INCOMING_MESSAGE");
        return NM_E_FRAME_TOO_LARGE;
    }

    // The buffer grows with what arrives, so a length that the data never follows holds no
    // more memory than the data did.
    size_t cbCapacity = std::min<size_t>(cbMsg, kInitialCapacity);
    LPSTR pszMsg = new (std::nothrow) char[cbCapacity + 1];
    size_t cbDone = 0;
    while (pszMsg != nullptr && cbDone < cbMsg) {
        if (cbDone == cbCapacity) {
            cbCapacity = std::min<size_t>(cbMsg, cbCapacity * 2);
            LPSTR pszGrown = new (std::nothrow) char[cbCapacity + 1];
            if (pszGrown != nullptr) std::memcpy(pszGrown, pszMsg, cbDone);
            WipeAndDeleteBuffer(pszMsg, cbDone);
            pszMsg = pszGrown;
            continue;
        }
        ssize_t n = ReadFully(fd, pszMsg + cbDone, cbCapacity - cbDone);
        if (n <= 0 || static_cast<size_t>(n) < cbCapacity - cbDone) {
            int nResult = n < 0 ? errno : NM_E_TRUNCATED_FRAME;
            WipeAndDeleteBuffer(pszMsg, cbDone + (n > 0 ? static_cast<size_t>(n) : 0));
            TRACE_FAIL_A("read(message)", nResult, "nRead != nLength");
            return nResult;
        }
        cbDone += static_cast<size_t>(n);
    }
    if (pszMsg == nullptr) {
        TRACE_FAIL_A("New memory", -1, "NULL == pszMsg");
        return -1;
    }
    pszMsg[cbMsg] = '\0';
    if (ppszInputMsg != nullptr)
        *ppszInputMsg = pszMsg;
    else
        WipeAndDeleteBuffer(pszMsg, cbMsg);
    if (pnMsgLen != nullptr) *pnMsgLen = cbMsg;
    return 0;
}

int WriteToNativeMessaging(LPCSTR pszText, int fd)
{
    if (pszText == nullptr) return -1;
    size_t cbText = std::strlen(pszText);
    if (cbText > NM_MAX_OUTGOING_MESSAGE) {
        BYTE abMarker[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        iovec iov = {abMarker, sizeof abMarker};
        WriteFully(fd, &iov, 1);
        TRACE_FAIL_A("Check length", -1, "nLength > NM_MAX_OUTGOING_MESSAGE");
        return -1;
    }
    BYTE abLength[4] = {static_cast<BYTE>(cbText), static_cast<BYTE>(cbText >> 8),
                        static_cast<BYTE>(cbText >> 16), static_cast<BYTE>(cbText >> 24)};
    // The length and the text go out together without being copied into a frame buffer.
    iovec aIov[2] = {{abLength, sizeof abLength}, {const_cast<char*>(pszText), cbText}};
    if (!WriteFully(fd, aIov, 2)) {
        TRACE_FAIL_A("writev", -1, "nWritten != nLength + 4");
        return -1;
    }
    return 0;
}
