#include "platform/shell/RecentDocs.h"

#include "platform/core/GioLibrary.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// GLib's bookmark file (through GIO, which also guesses the MIME type).
const GioFunctions* Glib()
{
    const GioFunctions& g = GioLibrary();
    return g.bookmarkNew && g.bookmarkLoad && g.setMimeType && g.addApplication && g.bookmarkSave &&
                   g.bookmarkFree && g.filenameToUri && g.shellQuote && g.contentTypeGuess &&
                   g.contentTypeMime && g.errorFree && g.free
               ? &g
               : nullptr;
}

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share; empty without a home.
std::string DataHome()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return {};
    return std::string(home) + "/.local/share";
}

bool MakeDirs(const std::string& dir)
{
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at < dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

std::string ProgramPath()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Several threads may add at once; the list is read, changed and written by one at a time.
std::mutex gRecentLock;

void AddRecent(const std::string& file)
{
    const GioFunctions* g = Glib();
    if (g == nullptr) return;
    std::unique_ptr<char, void (*)(char*)> full(realpath(file.c_str(), nullptr),
                                                [](char* p) { std::free(p); });
    struct stat st {};
    if (full == nullptr || stat(full.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const std::string dataHome = DataHome();
    if (dataHome.empty()) return;
    const std::string listPath = dataHome + "/recently-used.xbel";

    GioError* err = nullptr;
    char* uri = g->filenameToUri(full.get(), nullptr, &err);
    if (uri == nullptr) {
        if (err != nullptr) g->errorFree(err);
        return;
    }
    int uncertain = 0;
    char* type = g->contentTypeGuess(full.get(), nullptr, 0, &uncertain);
    char* mime = type != nullptr ? g->contentTypeMime(type) : nullptr;
    const std::string exe = ProgramPath();
    char* quoted = g->shellQuote(exe.empty() ? "zelvane" : exe.c_str());
    const std::string exec = std::string(quoted != nullptr ? quoted : "") + " %u";

    std::lock_guard<std::mutex> guard(gRecentLock);
    GioBookmarkFile* list = g->bookmarkNew();
    struct stat listStat {};
    bool usable = true;
    if (stat(listPath.c_str(), &listStat) == 0) {
        // A list that cannot be read is left as it is rather than replaced by one entry.
        usable = g->bookmarkLoad(list, listPath.c_str(), &err) != 0;
        if (err != nullptr) g->errorFree(err);
        err = nullptr;
    } else {
        usable = MakeDirs(dataHome);
    }
    if (usable) {
        g->setMimeType(list, uri, mime != nullptr ? mime : "application/octet-stream");
        g->addApplication(list, uri, "PalisorPDF", exec.c_str());
        // Past the file size limit the list is not saved; the process goes on.
        FileSizeSignalHeld held;
        g->bookmarkSave(list, listPath.c_str(), &err);
        if (err != nullptr) g->errorFree(err);
    }
    g->bookmarkFree(list);
    g->free(quoted);
    g->free(mime);
    g->free(type);
    g->free(uri);
}

} // namespace

void SHAddToRecentDocs(UINT uFlags, LPCVOID pv)
{
    if (pv == nullptr) return;
    if (uFlags == SHARD_PATHW)
        AddRecent(Utf16ToUtf8String(static_cast<const char16_t*>(pv)));
    else if (uFlags == SHARD_PATHA)
        AddRecent(static_cast<const char*>(pv));
}
