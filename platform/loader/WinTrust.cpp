#include "platform/loader/WinTrust.h"

#include "platform/core/LastError.h"
#include "platform/loader/NativePath.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMaxLinks = 40; // as the kernel's own limit on links followed in one lookup

LONG FromErrno(int err)
{
    return HRESULT_FROM_WIN32(Win32ErrorFromErrno(err));
}

bool WritableByOthers(const struct stat& st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

LONG CheckFolder(const struct stat& st)
{
    return (st.st_uid != 0 || WritableByOthers(st)) ? TRUST_E_SUBJECT_NOT_TRUSTED : ERROR_SUCCESS;
}

LONG CheckFile(const struct stat& st)
{
    if (!S_ISREG(st.st_mode)) return TRUST_E_SUBJECT_FORM_UNKNOWN;
    if (st.st_uid != 0) return TRUST_E_NOSIGNATURE;
    return WritableByOthers(st) ? TRUST_E_SUBJECT_NOT_TRUSTED : ERROR_SUCCESS;
}

// Pushes the components of a path so that the first one is popped first.
void PushComponents(std::vector<std::string>& stack, const std::string& path)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        if (end > pos) parts.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    stack.insert(stack.end(), parts.rbegin(), parts.rend());
}

std::string Join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string Parent(const std::string& folder)
{
    size_t slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

// Resolves the path one component at a time from "/", following links by hand, and checks
// every folder it passes through and the file it ends on.
LONG CheckTrustedPath(const std::string& path)
{
    std::vector<std::string> pending;
    PushComponents(pending, path);
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) return FromErrno(errno);
        PushComponents(pending, cwd);
    }

    struct stat st {};
    if (lstat("/", &st) != 0) return FromErrno(errno);
    if (LONG r = CheckFolder(st); r != ERROR_SUCCESS) return r;

    std::string current = "/";
    int links = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            current = Parent(current); // already checked on the way down
            continue;
        }
        std::string next = Join(current, name);
        if (lstat(next.c_str(), &st) != 0) return FromErrno(errno);
        if (S_ISLNK(st.st_mode)) {
            // The link lies in a checked folder, so only root can have made or changed it.
            if (++links > kMaxLinks) return FromErrno(ELOOP);
            char target[PATH_MAX];
            ssize_t n = readlink(next.c_str(), target, sizeof target);
            if (n < 0) return FromErrno(errno);
            if (static_cast<size_t>(n) >= sizeof target) return FromErrno(ENAMETOOLONG);
            std::string link(target, static_cast<size_t>(n));
            if (!link.empty() && link[0] == '/') current = "/";
            PushComponents(pending, link);
            continue;
        }
        if (pending.empty()) return CheckFile(st);
        if (!S_ISDIR(st.st_mode)) return FromErrno(ENOTDIR);
        if (LONG r = CheckFolder(st); r != ERROR_SUCCESS) return r;
        current = std::move(next);
    }
    return TRUST_E_SUBJECT_FORM_UNKNOWN; // the path ends on a folder
}

} // namespace

LONG WinVerifyTrust(HWND, GUID* pgActionID, LPVOID pWVTData)
{
    if (pgActionID == nullptr || !(*pgActionID == WINTRUST_ACTION_GENERIC_VERIFY_V2))
        return TRUST_E_ACTION_UNKNOWN;
    auto* pData = static_cast<WINTRUST_DATA*>(pWVTData);
    if (pData == nullptr || pData->cbStruct < offsetof(WINTRUST_DATA, hWVTStateData))
        return E_INVALIDARG;
    switch (pData->dwStateAction) {
    case WTD_STATEACTION_CLOSE:
        // A record too short to hold the state field holds no state either.
        if (pData->cbStruct >= offsetof(WINTRUST_DATA, hWVTStateData) + sizeof(HANDLE))
            pData->hWVTStateData = nullptr;
        return ERROR_SUCCESS;
    case WTD_STATEACTION_IGNORE:
    case WTD_STATEACTION_VERIFY: break;
    default: return E_INVALIDARG;
    }
    if (pData->dwUnionChoice != WTD_CHOICE_FILE) return TRUST_E_SUBJECT_FORM_UNKNOWN;

    const WINTRUST_FILE_INFO* pFile = pData->pFile;
    if (pFile == nullptr ||
        pFile->cbStruct < offsetof(WINTRUST_FILE_INFO, hFile) + sizeof(HANDLE) ||
        pFile->pcwszFilePath == nullptr)
        return E_INVALIDARG;
    if (pFile->hFile != nullptr && pFile->hFile != INVALID_HANDLE_VALUE)
        return TRUST_E_SUBJECT_FORM_UNKNOWN;

    std::string path;
    if (!WidePathToNative(pFile->pcwszFilePath, path)) return HRESULT_FROM_WIN32(GetLastError());
    return CheckTrustedPath(path);
}
