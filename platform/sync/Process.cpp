/*
 * Starts programs with posix_spawn from a Windows-style command line and gives the caller waitable
 * handles for them. CreateProcessW splits the line, resolves the program to a path, sets up the
 * child's folder, descriptors and signal state, and only then spawns. The helpers report Win32
 * error codes, which become the last error through Fail. Each started child gets a detached thread
 * that collects its exit status and passes it to the callback from AddChildHandles; that callback
 * is what signals the process and thread handles.
 */
#include "platform/sync/Process.h"

#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/sync/ProcessObjects.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

bool IsBlank(char16_t c)
{
    return c == u' ' || c == u'\t';
}

// The program's own element: quoted up to the next quote, else up to the first blank.
std::u16string ProgramElement(const char16_t*& p)
{
    while (IsBlank(*p))
        ++p;
    // p is the caller's own cursor and is left just after the element: for "a b" c (quotes
    // included) the result is a b, and SplitArguments goes on at the blank before c. Backslashes
    // are ordinary characters here, unlike in the later arguments.
    std::u16string out;
    if (*p == u'"') {
        for (++p; *p != 0 && *p != u'"'; ++p)
            out += *p;
        // An unclosed quote runs to the end of the line, where the cursor must stay on the
        // terminator.
        if (*p == u'"') ++p;
    } else {
        for (; *p != 0 && !IsBlank(*p); ++p)
            out += *p;
    }
    return out;
}

// The C run-time's rules for the arguments after the program's element.
std::vector<std::u16string> SplitArguments(const char16_t* p)
{
    std::vector<std::u16string> args;
    for (;;) {
        while (IsBlank(*p))
            ++p;
        // Blanks at the end of the line add no empty argument; an explicit "" does, because the
        // push below happens even when nothing was collected.
        if (*p == 0) return args;
        std::u16string arg;
        bool quoted = false;
        while (*p != 0 && (quoted || !IsBlank(*p))) {
            if (*p == u'\\') {
                size_t run = 0;
                while (p[run] == u'\\')
                    ++run;
                // Backslashes matter only in front of a quote; anywhere else the whole run is
                // copied as it stands.
                if (p[run] != u'"') {
                    arg.append(run, u'\\');
                    p += run;
                    continue;
                }
                // Three backslashes and a quote give one backslash and a literal quote. Two and a
                // quote give one backslash, and the quote is left for the next pass, where it
                // opens or closes a group.
                arg.append(run / 2, u'\\');
                p += run;
                if (run % 2 == 1) {
                    arg += u'"';
                    ++p;
                }
                continue;
            }
            if (*p == u'"') {
                // The group stays open after the pair, so "a""b" becomes the single argument a"b.
                if (quoted && p[1] == u'"') { // "" inside quotes: a literal quote
                    arg += u'"';
                    p += 2;
                    continue;
                }
                quoted = !quoted;
                ++p;
                continue;
            }
            arg += *p++;
        }
        args.push_back(std::move(arg));
    }
}

bool IsExecutableFile(const std::string& path)
{
    // Folders usually carry the execute bit too, so access alone would accept one; hence the test
    // for a regular file.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program's path: absolute, so that the child's own folder does not change what runs.
DWORD FindProgram(const std::string& name, std::string& path)
{
    if (name.empty()) return ERROR_FILE_NOT_FOUND;
    // A name with a slash is not tested for existence here; a missing file shows up as the error
    // of posix_spawn.
    if (name.find('/') != std::string::npos) {
        if (name[0] == '/') {
            path = name;
        } else {
            char* cwd = getcwd(nullptr, 0);
            if (cwd == nullptr) return Win32ErrorFromErrno(errno);
            path = std::string(cwd) + "/" + name;
            std::free(cwd);
        }
        return ERROR_SUCCESS;
    }
    // Only absolute folders: an empty or relative element of PATH would run a program from
    // wherever the caller happens to be.
    const char* pathVar = std::getenv("PATH");
    std::string folders = pathVar != nullptr ? pathVar : "/usr/local/bin:/usr/bin:/bin";
    // Moving start past the last separator ends the loop: "/a:/b" is looked at from 0 and from 3,
    // then start becomes 6, beyond the length of 5.
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        std::string folder = folders.substr(start, end - start);
        start = end + 1;
        if (folder.empty() || folder[0] != '/') continue;
        std::string candidate = folder + "/" + name;
        if (IsExecutableFile(candidate)) {
            path = candidate;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

DWORD SpawnError(int err)
{
    // ENOTDIR means that a leading part of the path is no folder, which to the caller is the same
    // as a missing program.
    switch (err) {
    case ENOENT:
    case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    default: return Win32ErrorFromErrno(err);
    }
}

// Owns the spawn attributes and file actions for one start.
class SpawnSetup {
public:
    SpawnSetup()
    {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup()
    {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    // A copy would destroy the same attributes and actions twice.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
};

BOOL Fail(DWORD dwError)
{
    SetLastError(dwError);
    return FALSE;
}

} // namespace

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                    SECURITY_ATTRIBUTES* /*lpProcessAttributes*/,
                    SECURITY_ATTRIBUTES* /*lpThreadAttributes*/, BOOL bInheritHandles,
                    DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                    LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation)
{
    constexpr DWORD kKnownFlags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
    if (lpStartupInfo == nullptr || lpProcessInformation == nullptr ||
        (lpApplicationName == nullptr && lpCommandLine == nullptr) ||
        (dwCreationFlags & ~kKnownFlags) != 0)
        return Fail(ERROR_INVALID_PARAMETER);
    if (bInheritHandles || lpEnvironment != nullptr) return Fail(ERROR_NOT_SUPPORTED);

    const char16_t* cursor = lpCommandLine != nullptr ? lpCommandLine : u"";
    std::u16string first = ProgramElement(cursor);
    std::vector<std::u16string> wideArgs = SplitArguments(cursor);
    std::string program;
    // lpApplicationName decides what runs, but argv[0] still comes from the command line when
    // there is one: "/bin/ls" with the line "foo -l" runs /bin/ls with the arguments foo and -l.
    DWORD dwError = FindProgram(
        Utf16ToUtf8String(lpApplicationName != nullptr ? std::u16string(lpApplicationName) : first),
        program);
    if (dwError != ERROR_SUCCESS) return Fail(dwError);

    std::vector<std::string> args;
    args.push_back(Utf16ToUtf8String(lpCommandLine != nullptr ? first : lpApplicationName));
    for (const std::u16string& a : wideArgs)
        args.push_back(Utf16ToUtf8String(a));
    // These pointers lead into the strings of args, which must not change or move until
    // posix_spawn has returned.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    std::string folder;
    if (lpCurrentDirectory != nullptr) {
        if (!PathToUtf8(lpCurrentDirectory, folder)) return FALSE;
        struct stat st {};
        // Tested up front because a failed change of folder in the child would come back as ENOENT
        // and be reported as a missing program.
        if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
        posix_spawn_file_actions_addchdir_np(&setup.actions, folder.c_str());
    }
    // File actions run in the order they were added: 0 to 2 are replaced first, then everything
    // from 3 up is closed.
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                         fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals survive an exec, so without this the child would inherit the
    // calling thread's mask and the process's ignored signals.
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setflags(&setup.attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) return Fail(SpawnError(rc));

    // Made only after a successful spawn, so the failure paths above have no handles to close.
    ChildHandles child = AddChildHandles();
    // The exit is collected whether or not anyone waits for it, so no child is left a zombie.
    std::thread([pid, exited = child.exited] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // An exit with 3 gives 3; an end by signal 9 gives 137.
        exited(WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status))
                                 : 128 + static_cast<DWORD>(WTERMSIG(status)));
    }).detach();
    lpProcessInformation->hProcess = child.hProcess;
    lpProcessInformation->hThread = child.hThread;
    lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
    // On Linux the first thread of a process has the process's id as its thread id.
    lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetProcessDEPPolicy(DWORD dwFlags)
{
    if ((dwFlags & PROCESS_DEP_ENABLE) == 0) return Fail(ERROR_ACCESS_DENIED); // it stays on
    return TRUE;
}
