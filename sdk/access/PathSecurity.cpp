#include "sdk/access/PathSecurity.h"

#include "platform/core/LastError.h"
#include "platform/core/WideString.h"
#include "platform/shell/Shell.h"
#include "sdk/access/AccessFile.h"
#include "sdk/codec/TraceHelper.h"

#include <string>

namespace {

const ErrorCode kMaliciousPath = OwnErrorCode(IDS_MALICIOUS_PATH);

// In the order the check takes them.
constexpr int kProtectedFolders[] = {CSIDL_SYSTEM, CSIDL_SYSTEMX86, CSIDL_WINDOWS, CSIDL_STARTUP,
                                     CSIDL_COMMON_STARTUP};

constexpr const char16_t* kRefusedExtensions[] = {u".com", u".exe", u".bat", u".cmd",
                                                  u".vbs", u".vbe", u".js",  u".jse",
                                                  u".wsf", u".wsh", u".msc", u".dll"};

} // namespace

ErrorCode IsMaliciousFileFolder(LPCWSTR lpwszFolder)
{
    TraceHelper th(u"IsMaliciousFileFolder");
    if (lpwszFolder == nullptr) return E_INVALIDARG;
    for (int csidl : kProtectedFolders) {
        std::vector<std::u16string> folders = GetSpecialFolderPaths(csidl);
        if (folders.empty()) {
            TRACE_FAIL_W(u"IsMaliciousFileFolder", u"SHGetSpecialFolderPath", u"no such folder",
                         E_FAIL);
        }
        for (const std::u16string& folder : folders) {
            TraceValueW(u"IsMaliciousFileFolder", u"protected folder", folder.c_str());
            // The protected folder must begin the folder checked. Linux keeps its system
            // folders at the top of the tree under short names, so a match anywhere inside
            // the path would refuse /home/alice/library for containing /lib.
            if (_wcsnicmp(lpwszFolder, folder.c_str(), folder.size()) == 0) {
                TRACE_FAIL_W(u"IsMaliciousFileFolder", u"StrStrIW", folder.c_str(), kMaliciousPath);
                return kMaliciousPath;
            }
        }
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
    if (bTargetFile == 1 && PathFileExistsW(wszFullPath)) {
        ErrorCode nResult = ConvertLastError(ERROR_ALREADY_EXISTS);
        TRACE_FAIL_W(u"IsMaliciousFilePathName", u"PathFileExists", u"target exists", nResult);
        return nResult;
    }
    WCHAR wszFolder[MAX_PATH];
    std::copy(wszFullPath, wszFullPath + MAX_PATH, wszFolder);
    PathRemoveFileSpecW(wszFolder); // a root has nothing to remove and is its own folder
    ErrorCode nResult = IsMaliciousFileFolder(wszFolder);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(u"IsMaliciousFilePathName", u"IsMaliciousFileFolder", wszFolder, nResult);
        return nResult;
    }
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
    if (bTargetFile == 0 && (nResult = CheckFileAvailability(wszFullPath)) != VELM_OK) {
        TRACE_FAIL_W(u"IsMaliciousFilePathName", u"CheckFileAvailablity", u"source", nResult);
        return nResult;
    }
    return VELM_OK;
}
