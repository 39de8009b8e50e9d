/*
 * Provides Windows shell and path calls on top of POSIX, the environment, xdg-open, the registry
 * and GIO. Paths are UTF-16 with "/" as separator, and they are converted to UTF-8 just before a
 * system call needs them. GIO is reached through function pointers that Gio and HasApps check
 * first; without them AssocIsDangerous answers TRUE and handler lists are empty. Path functions
 * report through the thread's last error or a returned Win32 code, the COM-style ones through an
 * HRESULT. Some functions are also registered under the name shell32.dll for callers that look
 * them up at run time.
 */
#include "platform/shell/Shell.h"

#include "platform/core/GioLibrary.h"
#include "platform/core/LastError.h"
#include "platform/core/LocalMemory.h"
#include "platform/core/StateRoot.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/core/WinFile.h"
#include "platform/loader/LibLoader.h"
#include "platform/registry/Registry.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace {

// realpath returns malloc memory, which has to go back through free and not delete.
struct FreeDeleter {
    void operator()(char* p) const { free(p); }
};

std::u16string CurrentDirectory()
{
    // A current directory that does not fit in 4096 bytes, NUL included, gives an empty result,
    // which the callers turn into ERROR_PATH_NOT_FOUND.
    std::string buf(4096, '\0');
    if (getcwd(buf.data(), buf.size()) == nullptr) return {};
    return Utf8ToUtf16String(buf.c_str());
}

// Resolves ".", ".." and repeated separators of an absolute path.
std::u16string Normalize(const std::u16string& path)
{
    // Works on the text alone and never follows links. "/a/./b//../c/" collects a and b, drops b
    // at "..", adds c and gives "/a/c/".
    std::vector<std::u16string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'/', start);
        std::u16string part = path.substr(start, end == std::u16string::npos ? end : end - start);
        if (part == u"..") {
            // A ".." at the root has nothing to drop and is ignored, so "/../a" becomes "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != u".") {
            parts.push_back(part);
        }
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    std::u16string out;
    for (const std::u16string& part : parts)
        out += u"/" + part;
    // Returning here keeps the root a single "/"; the step below would otherwise be the one to
    // supply it, and only for some inputs.
    if (out.empty()) return u"/";
    // A trailing separator names a folder; it stays, as on Windows.
    if (path.size() > 1 && path.back() == u'/') out += u'/';
    return out;
}

} // namespace

// The result counts the NUL only when nothing was copied: for "/a/c" a short or null buffer
// returns 5, a sufficient one 4. The file need not exist. A short buffer leaves the last error and
// lpFilePart untouched.
DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart)
{
    if (lpFileName == nullptr || *lpFileName == 0) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::u16string path(lpFileName);
    if (path[0] != u'/') {
        std::u16string cwd = CurrentDirectory();
        if (cwd.empty()) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return 0;
        }
        path = cwd + u"/" + path;
    }
    std::u16string full = Normalize(path);
    if (full.size() + 1 > nBufferLength || lpBuffer == nullptr) {
        return static_cast<DWORD>(full.size() + 1);
    }
    std::copy(full.begin(), full.end(), lpBuffer);
    lpBuffer[full.size()] = 0;
    if (lpFilePart != nullptr) {
        // The full path starts with "/", so a separator is always found. A path ending in one, the
        // root included, has no file part and gives null.
        size_t slash = full.find_last_of(u'/');
        *lpFilePart = slash + 1 < full.size() ? lpBuffer + slash + 1 : nullptr;
    }
    return static_cast<DWORD>(full.size());
}

BOOL PathFileExistsW(LPCWSTR pszPath)
{
    std::string path;
    if (!PathToUtf8(pszPath, path)) return FALSE;
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link counts as existing even when its target
    // is gone.
    if (lstat(path.c_str(), &st) == 0) return TRUE;
    // ENOTDIR means that an element before the last is not a folder, which is reported as a bad
    // path and not a missing file.
    SetLastError(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno));
    return FALSE;
}

// Cuts the caller's buffer at the last separator: "/a/b" becomes "/a", "/a/" becomes "/a", "/a"
// becomes "/" and "a" becomes empty. The bare root stays as it is and returns FALSE.
BOOL PathRemoveFileSpecW(LPWSTR pszPath)
{
    if (pszPath == nullptr || *pszPath == 0) return FALSE;
    LPWSTR slash = nullptr;
    for (LPWSTR p = pszPath; *p != 0; ++p)
        if (*p == u'/') slash = p;
    if (slash == nullptr) {
        *pszPath = 0;
        return TRUE;
    }
    if (slash == pszPath) { // the root keeps its separator
        if (pszPath[1] == 0) return FALSE;
        pszPath[1] = 0;
        return TRUE;
    }
    *slash = 0;
    return TRUE;
}

LPWSTR PathFindExtensionW(LPCWSTR pszPath)
{
    if (pszPath == nullptr) return nullptr;
    LPCWSTR dot = nullptr, p = pszPath;
    for (; *p != 0; ++p) {
        // A dot in a folder name is no extension: "/a.b/c" ends with none, while "x.tar.gz" gives
        // ".gz".
        if (*p == u'/') dot = nullptr;
        if (*p == u'.') dot = p;
    }
    // Points into the caller's string, at its terminating NUL when there is no extension, so the
    // result is null only for a null path.
    return const_cast<LPWSTR>(dot != nullptr ? dot : p);
}

// Follows links as far as the path exists and keeps the rest by name. It returns the error code
// directly, and resolved is written only on success.
DWORD ResolvePathLinksW(LPCWSTR lpFileName, std::u16string& resolved)
{
    std::string path;
    if (!PathToUtf8(lpFileName, path)) return GetLastError();
    if (path[0] != '/') {
        std::u16string cwd = CurrentDirectory();
        if (cwd.empty()) return ERROR_PATH_NOT_FOUND;
        path = Utf16ToUtf8String(cwd) + "/" + path;
    }
    // ".." elements are kept here so that realpath applies them to a link's target; folding them
    // as text first could name a different folder.
    std::vector<std::string> elements;
    for (size_t start = 0; start < path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) elements.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    // The longest prefix that resolves: a missing element (or one the system will not pass)
    // ends what can be followed; "/" always resolves.
    for (size_t n = elements.size();; --n) {
        std::string prefix;
        for (size_t i = 0; i < n; ++i)
            prefix += "/" + elements[i];
        const std::unique_ptr<char, FreeDeleter> real(
            realpath(prefix.empty() ? "/" : prefix.c_str(), nullptr));
        // Retries with one element less. The test for n ends the loop at the root, before the
        // unsigned counter could wrap.
        if (real == nullptr && n > 0) continue;
        // With /l linking to /data and no "new" inside it, "/l/new/f" fails for three and two
        // elements, resolves for one and becomes "/data/new/f".
        std::string out = real != nullptr ? real.get() : "/";
        for (size_t i = n; i < elements.size(); ++i)
            out += "/" + elements[i];
        // Folds any "." or ".." left in the unresolved tail, and the double separator that arises
        // when a name is appended to "/".
        resolved = Normalize(Utf8ToUtf16String(out.c_str()));
        return ERROR_SUCCESS;
    }
}

// The first entry matters most, since SHGetSpecialFolderPathW returns that one alone. An unknown
// csidl gives an empty list.
std::vector<std::u16string> GetSpecialFolderPaths(int csidl)
{
    switch (csidl) {
    // The library folders by name: a folder such as /libx or /library is no system folder.
    case CSIDL_SYSTEM:
        return {u"/bin", u"/sbin", u"/lib", u"/lib32", u"/lib64", u"/libx32", u"/usr"};
    case CSIDL_SYSTEMX86: return {u"/boot"};
    case CSIDL_WINDOWS: return {u"/etc", u"/dev", u"/proc", u"/sys"};
    case CSIDL_STARTUP: {
        // A relative XDG_CONFIG_HOME is ignored in favour of .config in the home folder.
        const char* config = std::getenv("XDG_CONFIG_HOME");
        std::u16string base = config != nullptr && config[0] == '/'
                                  ? Utf8ToUtf16String(config)
                                  : Utf8ToUtf16String(GetHomeFolder()) + u"/.config";
        return {Normalize(base + u"/autostart")};
    }
    case CSIDL_COMMON_STARTUP: return {u"/etc/xdg/autostart"};
    // The system's prefixes, then the user's own (~/.local), where a person installs without root.
    case CSIDL_PROGRAM_FILES: {
        std::vector<std::u16string> folders = {u"/usr", u"/opt", u"/usr/local"};
        // Indexing is valid because the profile case returns exactly one path. A home of "/" adds
        // no folder, as it would give "//.local".
        const std::u16string home = GetSpecialFolderPaths(CSIDL_PROFILE)[0];
        if (home.size() > 1) folders.push_back(home + u"/.local");
        return folders;
    }
    case CSIDL_PROFILE: {
        std::u16string home = Normalize(Utf8ToUtf16String(GetHomeFolder()));
        // Normalize keeps a trailing separator; it is removed so that a name can be appended with
        // its own "/".
        if (home.size() > 1 && home.back() == u'/') home.pop_back();
        return {home};
    }
    default: return {};
    }
}

BOOL SHGetSpecialFolderPathW(HWND /*hwnd*/, LPWSTR pszPath, int csidl, BOOL /*fCreate*/)
{
    std::vector<std::u16string> paths = GetSpecialFolderPaths(csidl);
    // The caller's buffer must hold MAX_PATH units. A path of that length or more is refused,
    // because the NUL would no longer fit. The folder is neither created nor checked.
    if (pszPath == nullptr || paths.empty() || paths[0].size() >= MAX_PATH) return FALSE;
    std::copy(paths[0].begin(), paths[0].end(), pszPath);
    pszPath[paths[0].size()] = 0;
    return TRUE;
}

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD dwFlags, HANDLE /*hToken*/,
                             PWSTR* ppszPath)
{
    if (ppszPath == nullptr) return E_INVALIDARG;
    *ppszPath = nullptr;
    // This is the one folder id supported. The output was cleared above, so every later failure
    // leaves the caller a null pointer.
    if (!(rfid == FOLDERID_LocalAppDataLow)) return E_INVALIDARG;
    std::string folder = GetZelvaneHome() + "/AppDataLow";
    struct stat st {};
    // A missing folder is created only on request, with access for its owner alone. Something else
    // at that path counts as not found.
    if (stat(folder.c_str(), &st) != 0) {
        if ((dwFlags & KF_FLAG_CREATE) == 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        DWORD dwError = CreateDirectoryTree(folder, 0700);
        if (dwError != ERROR_SUCCESS) return HRESULT_FROM_WIN32(dwError);
    } else if (!S_ISDIR(st.st_mode)) {
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    std::u16string wide = Utf8ToUtf16String(folder);
    // The caller owns this memory and releases it with CoTaskMemFree. The size is in bytes and
    // includes the NUL.
    auto* out = static_cast<PWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(WCHAR)));
    if (out == nullptr) return E_OUTOFMEMORY;
    std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    *ppszPath = out;
    return S_OK;
}

extern char** environ;

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo)
{
    if (pExecInfo == nullptr || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOW) ||
        pExecInfo->lpFile == nullptr || *pExecInfo->lpFile == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    LPCWSTR verb = pExecInfo->lpVerb;
    // A null or empty verb means open. The comparison is case-sensitive, so "Open" is refused like
    // any other verb.
    if (verb != nullptr && *verb != 0 && std::u16string(verb) != u"open") {
        SetLastError(ERROR_NO_ASSOCIATION);
        return FALSE;
    }
    // xdg-open receives just the file, so parameters are refused rather than silently dropped.
    if (pExecInfo->lpParameters != nullptr && *pExecInfo->lpParameters != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::string file;
    if (!PathToUtf8(pExecInfo->lpFile, file)) return FALSE;
    // xdg-open would read a leading "-" as one of its options.
    if (file[0] == '-') file = "./" + file;
    std::string program = "xdg-open";
    // The name travels as one argument and not through a command line, so spaces and quotes in it
    // need no escaping.
    char* argv[] = {program.data(), file.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number instead of setting errno, hence the mapping from rc.
    // Success means that xdg-open was started, not that the document opened.
    int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) {
        SetLastError(rc == ENOENT ? ERROR_NO_ASSOCIATION : Win32ErrorFromErrno(rc));
        return FALSE;
    }
    // The handler may live as long as the document is open; only its exit is collected here.
    std::thread([pid] {
        // Without this wait the finished child would remain a zombie. A signal can interrupt
        // waitpid, so EINTR repeats it; pid is captured by value because the thread outlives the
        // call.
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    // Windows callers take an hInstApp above 32 as success.
    pExecInfo->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(33));
    return TRUE;
}

namespace {

// shell32.dll as the layer offers it to callers that look its functions up by name.
FARPROC Shell32ProcAddress(LPCSTR lpProcName)
{
    if (std::strcmp(lpProcName, "SHGetKnownFolderPath") == 0)
        return reinterpret_cast<FARPROC>(&SHGetKnownFolderPath);
    if (std::strcmp(lpProcName, "SHGetSpecialFolderPathW") == 0)
        return reinterpret_cast<FARPROC>(&SHGetSpecialFolderPathW);
    if (std::strcmp(lpProcName, "ShellExecuteExW") == 0)
        return reinterpret_cast<FARPROC>(&ShellExecuteExW);
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

// The initialiser is there for its effect: it registers the lookup function while the statics are
// being set up.
const BOOL g_bShell32Registered = RegisterBuiltinLibrary(u"shell32.dll", Shell32ProcAddress);

} // namespace

namespace {

// The functions this file calls: none without content types.
const GioFunctions* Gio()
{
    const GioFunctions& gio = GioLibrary();
    // All three pointers are required together, so callers test one result for null. The
    // application functions are checked separately in HasApps.
    return gio.contentTypeGuess != nullptr && gio.contentTypeIsA != nullptr && gio.free != nullptr
               ? &gio
               : nullptr;
}

bool IsDangerousContentType(const GioFunctions& gio, const char* type)
{
    // Programs and libraries, scripts of every interpreter, desktop entries and what a runtime
    // or an installer opens by running it.
    static const char* const kDangerous[] = {
        "application/x-executable",
        "application/x-sharedlib",
        "application/x-shellscript",
        "application/x-desktop",
        "application/x-ms-dos-executable",
        "application/x-msdownload",
        "application/x-msi",
        "application/x-java-archive",
        "application/x-perl",
        "application/x-ruby",
        "text/x-python",
        "text/x-python3",
        "application/x-php",
        "application/x-ms-shortcut",
        "application/x-deb",
        "application/x-rpm",
        "application/vnd.flatpak.ref",
        "application/x-appimage",
    };
    // A type that could not be determined counts as dangerous.
    if (type == nullptr) return true;
    // contentTypeIsA also accepts subtypes, so an entry covers the types derived from it in the
    // MIME database.
    for (const char* d : kDangerous)
        if (gio.contentTypeIsA(type, d)) return true;
    // Catches script types that the list does not name, such as application/javascript. It matches
    // by substring, so application/postscript is caught too.
    return std::strstr(type, "script") != nullptr;
}

} // namespace

// Answers TRUE whenever it cannot decide: no name, no GIO, or a file that cannot be opened or
// read. An absolute path is judged by name and content, anything else by name alone.
BOOL AssocIsDangerous(LPCWSTR pszAssoc)
{
    if (pszAssoc == nullptr || *pszAssoc == 0) return TRUE;
    const GioFunctions* gio = Gio();
    if (gio == nullptr) return TRUE;
    std::string name = Utf16ToUtf8String(pszAssoc);
    // An extension alone is guessed as the name of a file of that type.
    if (name[0] == '.') name = "file" + name;
    unsigned char head[4096];
    size_t headLen = 0;
    bool isFile = false;
    if (pszAssoc[0] == u'/') {
        // O_NOFOLLOW makes the open fail when the last element is a symbolic link, so a link is
        // answered with TRUE.
        int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return TRUE;
        // The first 4096 bytes at most are examined. Reading a folder fails and gives TRUE; an
        // empty file leaves headLen 0, so only its name is judged.
        ssize_t n = read(fd, head, sizeof head);
        close(fd);
        if (n < 0) return TRUE;
        headLen = static_cast<size_t>(n);
        isFile = true;
    }
    auto guess = [gio](const char* file, const unsigned char* data, size_t len) {
        std::unique_ptr<char, void (*)(void*)> type(gio->contentTypeGuess(file, data, len, nullptr),
                                                    gio->free);
        return IsDangerousContentType(*gio, type.get());
    };
    if (guess(name.c_str(), isFile ? head : nullptr, headLen)) return TRUE;
    // The bytes alone as well: the name must not hide what the content is.
    if (isFile && headLen > 0 && guess(nullptr, head, headLen)) return TRUE;
    return FALSE;
}

namespace {

// Accepts null, so the result of Gio can be passed straight in; callers may use the application
// functions only after this returned true.
bool HasApps(const GioFunctions* gio)
{
    return gio != nullptr && gio->appsForType != nullptr && gio->recommendedForType != nullptr &&
           gio->defaultForType != nullptr && gio->appExecutable != nullptr &&
           gio->appName != nullptr && gio->findProgram != nullptr && gio->listFree != nullptr &&
           gio->unref != nullptr;
}

// The content type of an extension (".pdf") as the shared MIME database knows it; empty when
// it knows nothing of it.
std::string ContentTypeOf(const GioFunctions& gio, LPCWSTR ext)
{
    // ".pdf" is looked up as "file.pdf" with no data, so the name alone decides.
    std::string name = "file" + Utf16ToUtf8String(ext);
    int uncertain = 0;
    std::unique_ptr<char, void (*)(void*)> guess(
        gio.contentTypeGuess(name.c_str(), nullptr, 0, &uncertain), gio.free);
    // Nothing known about the name gives the generic type, which says nothing.
    if (!guess || std::strcmp(guess.get(), "application/octet-stream") == 0) return {};
    return guess.get();
}

// The full path of an application's program; empty when it is not found.
std::u16string ProgramOf(const GioFunctions& gio, void* app)
{
    // This string belongs to the application object and is not freed, while findProgram returns a
    // new one that is. The result is a copy and outlives the application's release.
    const char* exe = app != nullptr ? gio.appExecutable(app) : nullptr;
    if (exe == nullptr || *exe == 0) return {};
    std::unique_ptr<char, void (*)(void*)> found(gio.findProgram(exe), gio.free);
    return found ? Utf8ToUtf16String(found.get()) : std::u16string();
}

// Copies a string, NUL included, into task memory that the caller must free; null when the
// allocation fails.
LPWSTR TaskString(const std::u16string& s)
{
    auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
    if (p != nullptr) std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    return p;
}

constexpr GUID kIIDUnknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Reference counting shared by the COM objects below. An object starts with one reference, owned
// by whoever created it, and deletes itself at the last Release. It must therefore be made with
// new, and the protected destructor keeps others from deleting it.
template <typename Interface> class Counted : public Interface {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == kIIDUnknown || riid == Iid()) {
            *ppv = static_cast<Interface*>(this);
            // The pointer handed out is a further reference, which the caller has to release.
            this->AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        // The new count is kept in a local because m_refs is gone after the delete. The atomic
        // decrement lets just one thread see zero.
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~Counted() = default;
    virtual const GUID& Iid() const = 0;

private:
    std::atomic<ULONG> m_refs{1};
};

// One application: GetName gives the full path of its program, GetUIName its display name. Both
// return a fresh copy for the caller to free.
class AssocHandler : public Counted<IAssocHandler> {
public:
    AssocHandler(std::u16string program, std::u16string name)
        : m_program(std::move(program)), m_name(std::move(name))
    {
    }
    HRESULT GetName(LPWSTR* ppsz) override { return Give(m_program, ppsz); }
    HRESULT GetUIName(LPWSTR* ppsz) override { return Give(m_name, ppsz); }

private:
    const GUID& Iid() const override { return IID_IAssocHandler; }
    static HRESULT Give(const std::u16string& s, LPWSTR* ppsz)
    {
        if (ppsz == nullptr) return E_POINTER;
        *ppsz = TaskString(s);
        return *ppsz != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    std::u16string m_program;
    std::u16string m_name;
};

// Walks a list fixed at construction, so applications installed later do not appear. m_next only
// moves forward.
class EnumAssocHandlers : public Counted<IEnumAssocHandlers> {
public:
    explicit EnumAssocHandlers(std::vector<std::pair<std::u16string, std::u16string>> apps)
        : m_apps(std::move(apps))
    {
    }
    HRESULT Next(ULONG celt, IAssocHandler** rgelt, ULONG* pceltFetched) override
    {
        // The count may be left out only when at most one item is requested, since the return
        // value then tells whether it was delivered.
        if (rgelt == nullptr || (celt > 1 && pceltFetched == nullptr)) return E_INVALIDARG;
        ULONG n = 0;
        // With three applications, Next(2) gives two and S_OK, and a second Next(2) gives one and
        // S_FALSE. The caller releases each handler.
        for (; n < celt && m_next < m_apps.size(); ++n, ++m_next)
            rgelt[n] = new AssocHandler(m_apps[m_next].first, m_apps[m_next].second);
        if (pceltFetched != nullptr) *pceltFetched = n;
        return n == celt ? S_OK : S_FALSE;
    }

private:
    const GUID& Iid() const override { return IID_IEnumAssocHandlers; }
    std::vector<std::pair<std::u16string, std::u16string>> m_apps;
    size_t m_next = 0;
};

} // namespace

HRESULT SHAssocEnumHandlers(LPCWSTR pszExtra, ASSOC_FILTER afFilter,
                            IEnumAssocHandlers** ppEnumHandler)
{
    if (ppEnumHandler == nullptr) return E_POINTER;
    *ppEnumHandler = nullptr;
    if (pszExtra == nullptr || pszExtra[0] != u'.') return E_INVALIDARG;
    std::vector<std::pair<std::u16string, std::u16string>> apps;
    const GioFunctions* gio = Gio();
    // Missing application support or an unknown extension leaves the type empty; the call then
    // still succeeds, with an enumerator that has no items.
    const std::string type = HasApps(gio) ? ContentTypeOf(*gio, pszExtra) : std::string();
    if (!type.empty()) {
        GioList* list = afFilter == ASSOC_FILTER_RECOMMENDED ? gio->recommendedForType(type.c_str())
                                                             : gio->appsForType(type.c_str());
        for (GioList* l = list; l != nullptr; l = l->next) {
            std::u16string program = ProgramOf(*gio, l->data);
            const char* name = gio->appName(l->data);
            // Applications whose program cannot be found are left out. Path and name are copied
            // here, before the object they come from is released.
            if (!program.empty())
                apps.emplace_back(std::move(program),
                                  Utf8ToUtf16String(name != nullptr ? name : ""));
            // Every element carries its own reference, skipped ones included; listFree below
            // releases only the list nodes.
            gio->unref(l->data);
        }
        gio->listFree(list);
    }
    *ppEnumHandler = new EnumAssocHandlers(std::move(apps));
    return S_OK;
}

HRESULT AssocQueryStringW(ASSOCF /*flags*/, ASSOCSTR str, LPCWSTR pszAssoc, LPCWSTR /*pszExtra*/,
                          LPWSTR pszOut, DWORD* pcchOut)
{
    // Only an extension with its dot is accepted, and only the content type or the program can be
    // asked for.
    if ((str != ASSOCSTR_CONTENTTYPE && str != ASSOCSTR_EXECUTABLE) || pszAssoc == nullptr ||
        pszAssoc[0] != u'.' || pcchOut == nullptr)
        return E_INVALIDARG;
    std::u16string type;
    if (str == ASSOCSTR_EXECUTABLE) {
        const GioFunctions* gio = Gio();
        const std::string contentType = HasApps(gio) ? ContentTypeOf(*gio, pszAssoc) : "";
        if (!contentType.empty()) {
            if (void* app = gio->defaultForType(contentType.c_str(), 0)) {
                type = ProgramOf(*gio, app);
                gio->unref(app);
            }
        }
    }
    HKEY key = nullptr;
    // A content type in the registry takes precedence over the MIME database, which is asked only
    // when this yields nothing.
    if (str == ASSOCSTR_CONTENTTYPE &&
        RegOpenKeyExW(HKEY_CLASSES_ROOT, pszAssoc, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD kind = 0, cb = 0;
        // The first query learns type and size without data, so the string can be sized before the
        // second one fills it.
        if (RegQueryValueExW(key, u"Content Type", nullptr, &kind, nullptr, &cb) == ERROR_SUCCESS &&
            kind == REG_SZ && cb >= sizeof(WCHAR)) {
            std::u16string value(cb / sizeof(WCHAR), u'\0');
            if (RegQueryValueExW(key, u"Content Type", nullptr, &kind,
                                 reinterpret_cast<LPBYTE>(value.data()), &cb) == ERROR_SUCCESS) {
                // The value may have become shorter between the queries, so the second size
                // counts. Stored NULs are then stripped: "text/plain" saved with its NUL is 22
                // bytes, 11 units, and ends up as 10.
                value.resize(std::min<size_t>(value.size(), cb / sizeof(WCHAR)));
                while (!value.empty() && value.back() == 0)
                    value.pop_back();
                type = value;
            }
        }
        RegCloseKey(key);
    }
    if (type.empty() && str == ASSOCSTR_CONTENTTYPE) {
        const GioFunctions* gio = Gio();
        if (gio != nullptr) type = Utf8ToUtf16String(ContentTypeOf(*gio, pszAssoc));
    }
    if (type.empty()) return HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION);
    DWORD need = static_cast<DWORD>(type.size() + 1);
    // Sizes are in units with the NUL, so "application/pdf" needs 16. A null or short buffer gets
    // that number along with E_POINTER, and the caller can try again.
    if (pszOut == nullptr || *pcchOut < need) {
        *pcchOut = need;
        return E_POINTER;
    }
    std::memcpy(pszOut, type.c_str(), need * sizeof(WCHAR));
    *pcchOut = need;
    return S_OK;
}
