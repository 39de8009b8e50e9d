#include "sdk/access/PathSecurity.h"

#include "platform/core/LastError.h"
#include "platform/core/StateRoot.h"
#include "platform/core/StringConv.h"
#include "platform/core/WideString.h"
#include "platform/shell/Shell.h"
#include "sdk/access/AccessFile.h"
#include "sdk/codec/TraceHelper.h"

#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const ErrorCode kMaliciousPath = OwnErrorCode(IDS_MALICIOUS_PATH);

// In the order the check takes them.
constexpr int kProtectedFolders[] = {CSIDL_SYSTEM, CSIDL_SYSTEMX86, CSIDL_WINDOWS, CSIDL_STARTUP,
                                     CSIDL_COMMON_STARTUP};

constexpr const char16_t* kRefusedExtensions[] = {u".com", u".exe", u".bat", u".cmd",
                                                  u".vbs", u".vbe", u".js",  u".jse",
                                                  u".wsf", u".wsh", u".msc", u".dll"};

std::u16string WithoutTrailingSeparator(std::u16string path)
{
    while (path.size() > 1 && path.back() == u'/')
        path.pop_back();
    return path;
}

// Whether the path is the folder or lies below it, compared by whole elements (/usrdata is not
// in /usr) and exactly: Linux names are case-sensitive, so /USR is another folder than /usr,
// and any other spelling that reaches a protected place does so through a link, which the
// resolved form of the path shows.
bool LiesIn(const std::u16string& path, const std::u16string& folder)
{
    if (folder == u"/") return true;
    if (path.compare(0, folder.size(), folder) != 0) return false;
    return path.size() == folder.size() || path[folder.size()] == u'/';
}

// The folder as written and, when a link leads elsewhere, where it leads.
std::vector<std::u16string> WithResolvedForm(const std::u16string& folder)
{
    std::vector<std::u16string> forms{WithoutTrailingSeparator(folder)};
    std::u16string resolved;
    if (ResolvePathLinksW(folder.c_str(), resolved) == ERROR_SUCCESS &&
        WithoutTrailingSeparator(resolved) != forms[0])
        forms.push_back(WithoutTrailingSeparator(resolved));
    return forms;
}

// The first element of the path below the folder, or nothing when the path is not below it.
std::u16string FirstElementBelow(const std::u16string& path, const std::u16string& folder)
{
    if (!LiesIn(path, folder) || path.size() == folder.size()) return {};
    const size_t start = folder == u"/" ? 1 : folder.size() + 1;
    return path.substr(start, path.find(u'/', start) - start);
}

// Where the hidden entries of the home folder that are links lead: what is written there
// starts the user's session as surely as the entry itself. A link to the home folder or above
// it is left out, as it would make all of the home folder a start-up place.
std::vector<std::u16string> HiddenLinkTargets(const std::u16string& home)
{
    std::vector<std::u16string> targets;
    const std::string folder = Utf16ToUtf8String(home);
    struct DirCloser {
        void operator()(DIR* p) const { closedir(p); }
    };
    const std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) return targets;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name[0] != '.' || name == "." || name == "..") continue;
        struct stat st {};
        const std::string path = folder + (folder == "/" ? "" : "/") + name;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        std::u16string target;
        if (ResolvePathLinksW(Utf8ToUtf16String(path).c_str(), target) != ERROR_SUCCESS) continue;
        if (!LiesIn(home, target)) targets.push_back(target);
    }
    return targets;
}

// A start-up place of the home folder: every hidden entry directly in it (the shell's start-up
// files, ~/.ssh, ~/.config, ~/.local...) with all below it, and where such an entry links to.
bool IsInHiddenHomeEntry(const std::u16string& path)
{
    for (const std::u16string& profile : GetSpecialFolderPaths(CSIDL_PROFILE)) {
        for (const std::u16string& home : WithResolvedForm(profile)) {
            const std::u16string first = FirstElementBelow(path, home);
            if (!first.empty() && first[0] == u'.') {
                TraceValueW(u"IsMaliciousFileFolder", u"hidden entry of the home folder",
                            first.c_str());
                return true;
            }
            for (const std::u16string& target : HiddenLinkTargets(home)) {
                if (LiesIn(path, target)) {
                    TraceValueW(u"IsMaliciousFileFolder", u"linked from the home folder",
                                target.c_str());
                    return true;
                }
            }
        }
    }
    return false;
}

// The location rule on a path that is absolute and has no "." or ".." elements.
ErrorCode CheckLocation(LPCWSTR lpwszStep, const std::u16string& path)
{
    const ErrorCode nResult = IsMaliciousFileFolder(path.c_str());
    if (nResult != VELM_OK)
        TRACE_FAIL_W(u"IsMaliciousFilePathName", lpwszStep, path.c_str(), nResult);
    return nResult;
}

} // namespace

ErrorCode IsMaliciousFileFolder(LPCWSTR lpwszFolder)
{
    TraceHelper th(u"IsMaliciousFileFolder");
    if (lpwszFolder == nullptr) return E_INVALIDARG;
    const std::u16string folder = WithoutTrailingSeparator(lpwszFolder);
    for (int csidl : kProtectedFolders) {
        std::vector<std::u16string> folders = GetSpecialFolderPaths(csidl);
        if (folders.empty()) {
            TRACE_FAIL_W(u"IsMaliciousFileFolder", u"SHGetSpecialFolderPath", u"no such folder",
                         E_FAIL);
        }
        for (const std::u16string& special : folders) {
            for (const std::u16string& form : WithResolvedForm(special)) {
                TraceValueW(u"IsMaliciousFileFolder", u"protected folder", form.c_str());
                if (LiesIn(folder, form)) {
                    TRACE_FAIL_W(u"IsMaliciousFileFolder", u"StrStrIW", form.c_str(),
                                 kMaliciousPath);
                    return kMaliciousPath;
                }
            }
        }
    }
    // The state root holds the registry, the certificate stores and the key containers: a file
    // a page had written there could plant a setting or a certificate. Under the home folder
    // it is a hidden entry already; a root set elsewhere is protected all the same.
    for (const std::u16string& root : WithResolvedForm(Utf8ToUtf16String(GetZelvaneHome()))) {
        if (LiesIn(folder, root)) {
            TRACE_FAIL_W(u"IsMaliciousFileFolder", u"StrStrIW", u"state root", kMaliciousPath);
            return kMaliciousPath;
        }
    }
    if (IsInHiddenHomeEntry(folder)) {
        TRACE_FAIL_W(u"IsMaliciousFileFolder", u"StrStrIW", u"start-up place", kMaliciousPath);
        return kMaliciousPath;
    }
    return VELM_OK;
}

ErrorCode IsMaliciousFileExtention(LPCWSTR lpwszExtension)
{
    TraceHelper th(u"IsMaliciousFileExtention");
    if (lpwszExtension == nullptr) return VELM_OK;
    for (const char16_t* refused : kRefusedExtensions) {
        if (_wcsicmp(lpwszExtension, refused) == 0) {
            TRACE_FAIL_W(u"IsMaliciousFileExtention", u"_wcsicmp", refused, kMaliciousPath);
            return kMaliciousPath;
        }
    }
    return VELM_OK;
}

ErrorCode CheckFileAvailability(LPCWSTR lpwszPath)
{
    TraceHelper th(u"CheckFileAvailability");
    SourceFile file;
    ErrorCode nResult = file.Open(lpwszPath);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(u"CheckFileAvailablity", u"CreateFileW", u"INVALID_HANDLE_VALUE", nResult);
        return nResult;
    }
    if (file.Size() == 0) {
        nResult = OwnErrorCode(IDS_EMPTY_FILE);
        TRACE_FAIL_W(u"CheckFileAvailablity", u"GetFileSizeEx", u"0 == size", nResult);
        return nResult;
    }
    return VELM_OK;
}

ErrorCode IsMaliciousFilePathName(LPCWSTR lpwszPath, int bTargetFile)
{
    TraceHelper th(u"IsMaliciousFilePathName");
    TraceValueW(u"IsMaliciousFilePathName", u"path", lpwszPath);
    TraceValueW(u"IsMaliciousFilePathName", u"bTargetFile", bTargetFile == 1 ? u"TRUE" : u"FALSE");
    WCHAR wszFullPath[MAX_PATH] = {};
    SetLastError(ERROR_SUCCESS);
    DWORD cch = GetFullPathNameW(lpwszPath, MAX_PATH, wszFullPath, nullptr);
    if (cch == 0 || cch >= MAX_PATH) {
        DWORD dwError = GetLastError();
        ErrorCode nResult = dwError != ERROR_SUCCESS ? ConvertLastError(dwError) : kMaliciousPath;
        TRACE_FAIL_W(u"IsMaliciousFilePathName", u"GetFullPathName", u"length", nResult);
        return nResult;
    }
    // Where the system will really go: a link among the existing elements, even one followed
    // by "..", which the full path took away lexically, may lead elsewhere.
    std::u16string resolved;
    if (const DWORD dwError = ResolvePathLinksW(lpwszPath, resolved); dwError != ERROR_SUCCESS) {
        const ErrorCode nResult = ConvertFailureLastError(dwError);
        TRACE_FAIL_W(u"IsMaliciousFilePathName", u"ResolvePathLinks", lpwszPath, nResult);
        return nResult;
    }
    const bool fLinked =
        WithoutTrailingSeparator(resolved) != WithoutTrailingSeparator(wszFullPath);
    if (fLinked) TraceValueW(u"IsMaliciousFilePathName", u"resolved path", resolved.c_str());
    if (bTargetFile == 1 &&
        (PathFileExistsW(wszFullPath) || (fLinked && PathFileExistsW(resolved.c_str())))) {
        ErrorCode nResult = ConvertLastError(ERROR_ALREADY_EXISTS);
        TRACE_FAIL_W(u"IsMaliciousFilePathName", u"PathFileExists", u"target exists", nResult);
        return nResult;
    }
    // The entry itself is checked, not only its folder: a hidden entry directly in the home
    // folder is a start-up place whose folder is none.
    ErrorCode nResult = CheckLocation(u"IsMaliciousFileFolder", wszFullPath);
    if (nResult == VELM_OK && fLinked) nResult = CheckLocation(u"IsMaliciousFileFolder", resolved);
    if (nResult != VELM_OK) return nResult;
    LPCWSTR lpwszExtension = PathFindExtensionW(wszFullPath);
    if (lpwszExtension == nullptr) {
        TRACE_FAIL_W(u"IsMaliciousFilePathName", u"CheckFileFolderSecurity", u"no extension",
                     kMaliciousPath);
        return kMaliciousPath;
    }
    if ((nResult = IsMaliciousFileExtention(lpwszExtension)) != VELM_OK) {
        TRACE_FAIL_W(u"IsMaliciousFilePathName", u"IsMaliciousFileExtention", lpwszExtension,
                     nResult);
        return nResult;
    }
    // The file the caller will open: where its own text leads, which after a link and ".." is
    // not where the full path points.
    if (bTargetFile == 0 && (nResult = CheckFileAvailability(resolved.c_str())) != VELM_OK) {
        TRACE_FAIL_W(u"IsMaliciousFilePathName", u"CheckFileAvailablity", u"source", nResult);
        return nResult;
    }
    return VELM_OK;
}

ErrorCode CheckResolvedLocation(const char* pszResolvedPath)
{
    if (pszResolvedPath == nullptr) return E_INVALIDARG;
    return CheckLocation(u"CheckResolvedLocation", Utf8ToUtf16String(pszResolvedPath));
}

ErrorCode CreateOutput(LPCWSTR lpwszPath, CNewOutputFile& out, mode_t mode, bool fStaged)
{
    std::string path;
    if (!PathToUtf8(lpwszPath, path)) return E_INVALIDARG;
    return out.Create(path.c_str(), mode, &CheckResolvedLocation, fStaged);
}
