/*
 * Writes a whole file inside a Windows file transaction, so that the new content takes effect at
 * the commit. The transaction functions are looked up at run time, once per process, and an
 * ordinary write takes over when they are not there or no transaction can be started. WriteAll
 * creates the transaction, opens the file in it, writes, closes the file and then commits.
 */
#include "pdf/base/FileTransaction.h"

#include "pdf/base/FileUtil.h"
#include "pdf/base/WinUtil.h"
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/core/WinFile.h"
#include "platform/loader/LibLoader.h"

#include <climits>
#include <mutex>

namespace {

using CreateTransactionFn = HANDLE (*)(SECURITY_ATTRIBUTES*, GUID*, DWORD, DWORD, DWORD, DWORD,
                                       LPWSTR);
using TransactionFn = BOOL (*)(HANDLE);
using CreateFileTransactedFn = HANDLE (*)(LPCWSTR, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD,
                                          HANDLE, HANDLE, USHORT*, PVOID);
using DeleteFileTransactedFn = BOOL (*)(LPCWSTR, HANDLE);

struct Api {
    CreateTransactionFn createTransaction = nullptr;
    TransactionFn commitTransaction = nullptr;
    TransactionFn rollbackTransaction = nullptr;
    CreateFileTransactedFn createFileTransacted = nullptr;
    DeleteFileTransactedFn deleteFileTransacted = nullptr;
    bool available = false;
};

Api g_api;
std::once_flag g_apiLoaded;

// Gives null when the library has no such export. The cast is unchecked, so Fn must match the
// function's real signature.
template <typename Fn> Fn Resolve(HMODULE h, const char* name)
{
    return reinterpret_cast<Fn>(GetProcAddress(h, name));
}

// Both libraries stay loaded, because g_api keeps pointers into them. An early return leaves
// available false.
void LoadOnce()
{
    HMODULE ktm = LoadSystemLibrary(u"ktmw32.dll");
    HMODULE kernel = LoadSystemLibrary(u"kernel32.dll");
    if (ktm == nullptr || kernel == nullptr) return;
    g_api.createTransaction = Resolve<CreateTransactionFn>(ktm, "CreateTransaction");
    g_api.commitTransaction = Resolve<TransactionFn>(ktm, "CommitTransaction");
    g_api.rollbackTransaction = Resolve<TransactionFn>(ktm, "RollbackTransaction");
    g_api.createFileTransacted = Resolve<CreateFileTransactedFn>(kernel, "CreateFileTransactedW");
    g_api.deleteFileTransacted = Resolve<DeleteFileTransactedFn>(kernel, "DeleteFileTransactedW");
    // One missing function is enough to turn transactions off, so callers need to test only this
    // flag.
    g_api.available = g_api.createTransaction != nullptr && g_api.commitTransaction != nullptr &&
                      g_api.rollbackTransaction != nullptr &&
                      g_api.createFileTransacted != nullptr &&
                      g_api.deleteFileTransacted != nullptr;
}

} // namespace

bool FileTransaction::LoadApi()
{
    // Threads that arrive during the first load wait for it, so none sees g_api half filled. A
    // failed load is not tried again.
    std::call_once(g_apiLoaded, LoadOnce);
    return g_api.available;
}

bool FileTransaction::IsAvailable()
{
    return LoadApi();
}

// Without a transaction, or when the transacted open fails for a reason not listed below, the file
// is opened directly, and writes to that handle are not part of the transaction.
HANDLE FileTransaction::CreateFile(HANDLE hTransaction, const WCHAR* path)
{
    if (hTransaction != nullptr && LoadApi()) {
        HANDLE h = g_api.createFileTransacted(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                              FILE_ATTRIBUTE_NORMAL, nullptr, hTransaction, nullptr,
                                              nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        DWORD dwError = GetLastError();
        // These errors concern the file itself, so they are reported as they are instead of being
        // tried again with an ordinary open.
        if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_ACCESS_DENIED ||
            dwError == ERROR_FILE_EXISTS || dwError == ERROR_ALREADY_EXISTS)
            return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

bool FileTransaction::WriteAll(const WCHAR* path, const void* data, size_t n)
{
    if (!LoadApi()) return file::WriteAll(path, data, n);
    HANDLE hTransaction = g_api.createTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    // CreateTransaction reports failure with INVALID_HANDLE_VALUE, not with null.
    if (hTransaction == INVALID_HANDLE_VALUE) return file::WriteAll(path, data, n);
    bool ok = false;
    HANDLE h = CreateFile(hTransaction, path);
    if (h != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        // WriteFile takes a 32-bit length: 4294967296 bytes would be cast to 0. A larger size
        // fails before anything is written, and a short write counts as a failure too.
        ok = n <= UINT_MAX && WriteFile(h, data, static_cast<DWORD>(n), &written, nullptr) &&
             written == n;
        // CloseHandle stands first so that the file is closed even after a failed write. It must
        // be closed before the commit, and a failed close prevents the commit.
        ok = CloseHandle(h) && ok;
        if (ok) ok = g_api.commitTransaction(hTransaction) != FALSE;
    }
    // Closing an uncommitted transaction discards what it wrote.
    CloseHandle(hTransaction);
    return ok;
}
