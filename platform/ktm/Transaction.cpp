/*
 * Emulates file transactions by writing each file under a temporary name in its target's folder
 * and moving it into place at commit. A handle leads through the table to a Transaction, which
 * CreateFileTransactedW and DeleteFileTransactedW fill with pending renames and removals. Commit
 * carries them out in that order, while a rollback or closing the handle deletes the temporary
 * files and forgets the removals. All of this state is guarded by g_lock. Static initialisers
 * register the closer for handles and publish the functions by name under two builtin libraries.
 */
#include "platform/ktm/Transaction.h"

#include "platform/core/HandleTable.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/loader/LibLoader.h"
#include "platform/sync/Process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct PendingFile {
    std::string temp;
    std::string target;
};

struct Transaction {
    // In order of creation, with at most one entry per target; an entry stays until its file is
    // renamed, discarded or replaced.
    std::vector<PendingFile> files;
    std::vector<std::string> deletions;
};

// Guards the table and the contents of its transactions. A pointer from FindLocked holds good only
// while this stays locked, since another thread may close the handle.
std::mutex g_lock;
HandleTable<std::unique_ptr<Transaction>>& Transactions()
{
    // Allocated once and never freed, so the table still exists while static objects are being
    // destroyed at exit.
    static auto* all = new HandleTable<std::unique_ptr<Transaction>>(HandleKind::Transaction);
    return *all;
}

// Under g_lock.
Transaction* FindLocked(HANDLE h)
{
    std::unique_ptr<Transaction>* tx = Transactions().Find(h);
    return tx != nullptr ? tx->get() : nullptr;
}

// Empties the transaction but leaves it in the table, which is why a handle stays usable after a
// rollback or a failed commit.
void DiscardLocked(Transaction& tx)
{
    for (const PendingFile& f : tx.files)
        unlink(f.temp.c_str());
    tx.files.clear();
    tx.deletions.clear();
}

bool CloseTransaction(HANDLE h)
{
    std::lock_guard guard(g_lock);
    Transaction* tx = FindLocked(h);
    if (tx == nullptr) return false;
    DiscardLocked(*tx);
    Transactions().Remove(h);
    return true;
}

const bool g_closerRegistered = [] {
    RegisterHandleCloser(CloseTransaction);
    return true;
}();

std::string FolderOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    // For example "/a/b" gives "/a", "/a" gives "/", and a bare "b" gives ".".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool SyncPath(const std::string& path, int flags)
{
    // fsync works on a read-only descriptor, so this serves files and, with O_DIRECTORY, folders.
    int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

BOOL Fail(DWORD dwError)
{
    SetLastError(dwError);
    return FALSE;
}

// A name beside the target that nobody else picks: hidden, with 64 random bits.
std::string TempNameFor(const std::string& target)
{
    unsigned char random[8] = {};
    if (getrandom(random, sizeof random, 0) != sizeof random) return {};
    std::string folder = FolderOf(target);
    size_t slash = target.find_last_of('/');
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // For "/etc/app.conf" this makes "/etc/.app.conf.tx" plus 16 hex digits. The root folder
    // becomes empty here, as "/" would otherwise give a double slash.
    std::string temp = (folder == "/" ? "" : folder) + "/." + name + ".tx";
    char hex[3];
    for (unsigned char b : random) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        temp += hex;
    }
    return temp;
}

struct Export {
    const char* name;
    FARPROC proc;
};

template <size_t N> FARPROC FindExport(const Export (&exports)[N], LPCSTR lpProcName)
{
    for (const Export& e : exports)
        if (lpProcName != nullptr && std::strcmp(e.name, lpProcName) == 0) return e.proc;
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

FARPROC KtmProcAddress(LPCSTR lpProcName)
{
    static const Export exports[] = {
        {"CreateTransaction", reinterpret_cast<FARPROC>(&CreateTransaction)},
        {"CommitTransaction", reinterpret_cast<FARPROC>(&CommitTransaction)},
        {"RollbackTransaction", reinterpret_cast<FARPROC>(&RollbackTransaction)},
    };
    return FindExport(exports, lpProcName);
}

FARPROC Kernel32ProcAddress(LPCSTR lpProcName)
{
    static const Export exports[] = {
        {"CreateFileTransactedW", reinterpret_cast<FARPROC>(&CreateFileTransactedW)},
        {"DeleteFileTransactedW", reinterpret_cast<FARPROC>(&DeleteFileTransactedW)},
        {"SetProcessDEPPolicy", reinterpret_cast<FARPROC>(&SetProcessDEPPolicy)},
    };
    return FindExport(exports, lpProcName);
}

const BOOL g_bKtmRegistered = RegisterBuiltinLibrary(u"ktmw32.dll", KtmProcAddress);
const BOOL g_bKernel32Registered = RegisterBuiltinLibrary(u"kernel32.dll", Kernel32ProcAddress);

} // namespace

HANDLE CreateTransaction(SECURITY_ATTRIBUTES* /*lpTransactionAttributes*/, GUID* /*UOW*/,
                         DWORD /*CreateOptions*/, DWORD /*IsolationLevel*/,
                         DWORD /*IsolationFlags*/, DWORD /*Timeout*/, LPWSTR /*Description*/)
{
    std::lock_guard guard(g_lock);
    HANDLE h = Transactions().Add(std::make_unique<Transaction>());
    if (h != nullptr) return h;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
}

BOOL CommitTransaction(HANDLE TransactionHandle)
{
    std::lock_guard guard(g_lock);
    Transaction* tx = FindLocked(TransactionHandle);
    if (tx == nullptr) return Fail(ERROR_INVALID_HANDLE);
    while (!tx->files.empty()) {
        // A copy, because the target is still needed after the entry is erased.
        PendingFile f = tx->files.front();
        // The data must be on disk before the rename; otherwise a crash could leave the target's
        // name on an incomplete file.
        if (!SyncPath(f.temp, O_RDONLY) || rename(f.temp.c_str(), f.target.c_str()) != 0) {
            DWORD dwError = Win32ErrorFromErrno(errno);
            DiscardLocked(*tx);
            return Fail(dwError);
        }
        // Dropped at once, so that a failure on a later file discards only what has not been
        // moved.
        tx->files.erase(tx->files.begin());
        // Makes the rename itself durable; its result does not change the outcome of the commit.
        SyncPath(FolderOf(f.target), O_RDONLY | O_DIRECTORY);
    }
    for (const std::string& path : tx->deletions) {
        // A file that has vanished since it was listed counts as deleted.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            DWORD dwError = Win32ErrorFromErrno(errno);
            tx->deletions.clear();
            return Fail(dwError);
        }
        SyncPath(FolderOf(path), O_RDONLY | O_DIRECTORY);
    }
    tx->deletions.clear();
    return TRUE;
}

BOOL RollbackTransaction(HANDLE TransactionHandle)
{
    std::lock_guard guard(g_lock);
    Transaction* tx = FindLocked(TransactionHandle);
    if (tx == nullptr) return Fail(ERROR_INVALID_HANDLE);
    DiscardLocked(*tx);
    return TRUE;
}

HANDLE CreateFileTransactedW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                             SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                             DWORD dwFlagsAndAttributes, HANDLE hTemplateFile, HANDLE hTransaction,
                             USHORT* /*pusMiniVersion*/, PVOID /*lpExtendedParameter*/)
{
    {
        // Only an early check: the lock is not held during the file work below, so the transaction
        // is looked up again before the file is recorded.
        std::lock_guard guard(g_lock);
        if (FindLocked(hTransaction) == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return INVALID_HANDLE_VALUE;
        }
    }
    if ((dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL)) == 0)
        return CreateFileW(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                           dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
    if (dwCreationDisposition != CREATE_ALWAYS && dwCreationDisposition != CREATE_NEW) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    std::string target;
    if (!PathToUtf8(lpFileName, target)) return INVALID_HANDLE_VALUE;
    struct stat st {};
    // lstat does not follow a link, so a dangling one still counts as existing, and a link to a
    // folder does not count as a folder.
    if (lstat(target.c_str(), &st) == 0) {
        if (dwCreationDisposition == CREATE_NEW) {
            SetLastError(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        if (S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
    }
    struct stat folder {};
    if (stat(FolderOf(target).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string temp = TempNameFor(target);
        if (temp.empty()) break;
        std::u16string wideTemp = Utf8ToUtf16String(temp);
        // Beside the target, because rename cannot cross file systems. The caller's sharing,
        // security and flags are not applied to this handle.
        HANDLE h = CreateFileW(wideTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            return INVALID_HANDLE_VALUE;
        }
        std::lock_guard guard(g_lock);
        Transaction* tx = FindLocked(hTransaction);
        if (tx == nullptr) { // closed meanwhile
            CloseHandle(h);
            unlink(temp.c_str());
            SetLastError(ERROR_INVALID_HANDLE);
            return INVALID_HANDLE_VALUE;
        }
        // A second write of one target inside a transaction replaces the first.
        for (auto it = tx->files.begin(); it != tx->files.end(); ++it) {
            if (it->target == target) {
                // A handle still open on the earlier file can go on writing, but what it writes no
                // longer reaches the target.
                unlink(it->temp.c_str());
                tx->files.erase(it);
                break;
            }
        }
        tx->files.push_back({temp, target});
        SetLastError(ERROR_SUCCESS);
        return h;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

BOOL DeleteFileTransactedW(LPCWSTR lpFileName, HANDLE hTransaction)
{
    std::string path;
    if (!PathToUtf8(lpFileName, path)) return FALSE;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return Fail(ERROR_FILE_NOT_FOUND);
    if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard guard(g_lock);
    Transaction* tx = FindLocked(hTransaction);
    if (tx == nullptr) return Fail(ERROR_INVALID_HANDLE);
    // Nothing is removed yet, and a path may be listed twice: the second unlink then meets ENOENT,
    // which commit accepts.
    tx->deletions.push_back(path);
    return TRUE;
}
