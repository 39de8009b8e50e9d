/*
 * Turns the name of a PKCS#11 library into a path, checks the file and initializes it. LoadModules
 * runs the steps in a fixed order: GetModulePath builds the path, the file must exist,
 * VerifyEmbeddedSignature must accept it, and only then is CkInitialize given the path. The
 * caller's set is emptied along the way, so after a call it holds the one new module or nothing.
 * CheckSingleKey then judges the tokens recorded in a key context.
 */
#include "agent/Pkcs11Modules.h"

#include "platform/core/LastError.h"
#include "platform/loader/LibLoader.h"
#include "platform/loader/NativePath.h"
#include "platform/loader/WinTrust.h"
#include "platform/shell/Shell.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/codec/TraceHelper.h"

#include <exception>
#include <string>
#include <string_view>
#include <sys/stat.h>

// A macro so that __LINE__ is the line of the failure. Each function that uses it must define its
// own kFunction.
#define AGENT_FAIL(step, reason, code)                                                             \
    TraceFailure(u"CryptoAgent", __LINE__, kFunction, step, reason, code)

namespace {

// A name from a page may only pick a file inside the module folder.
bool IsPlainFileName(std::u16string_view name)
{
    // Two dots are refused anywhere in the name, so "a..b.so" fails although it holds no
    // separator.
    return name.find_first_of(u"/\\") == std::u16string_view::npos &&
           name.find(u"..") == std::u16string_view::npos;
}

// A shared library by its name: "name.so", nothing after the suffix.
bool IsSharedLibraryName(std::u16string_view name)
{
    constexpr std::u16string_view kSuffix = u".so";
    // The size must exceed the suffix, so ".so" alone is refused. The comparison is case-sensitive
    // and looks at the end only: "p11.SO" and "p11.so.1" both fail.
    return name.size() > kSuffix.size() &&
           name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

bool ModuleFileExists(const std::u16string& strPath)
{
    std::string path;
    struct stat st {};
    return WidePathToNative(strPath.c_str(), path) && stat(path.c_str(), &st) == 0;
}

// The last error of a failed call as a failure code, never as success.
ErrorCode LastFailure()
{
    // A call can fail without setting an error; the zero would then read as success, so
    // ERROR_PATH_NOT_FOUND takes its place.
    const DWORD dwError = GetLastError();
    return ConvertLastError(dwError != ERROR_SUCCESS ? dwError : ERROR_PATH_NOT_FOUND);
}

// The folder of the given module's file.
UINT GetModuleFolder(HMODULE hModule, WCHAR* szFolder, ErrorCode& ec)
{
    static constexpr WCHAR kFunction[] = u"GetModuleFolder";
    const DWORD cch = GetModuleFileNameW(hModule, szFolder, MAX_PATH);
    // GetModuleFileNameW returns the buffer size when the path was cut, so a length of MAX_PATH is
    // a failure as much as 0.
    if (cch == 0 || cch >= MAX_PATH) {
        ec = AGENT_FAIL(u"GetModuleFileNameW", u"0 == dwLength", LastFailure());
        return 0;
    }
    if (!PathRemoveFileSpecW(szFolder)) {
        ec = AGENT_FAIL(u"PathRemoveFileSpecW", u"FALSE == bResult", LastFailure());
        return 0;
    }
    // PathRemoveFileSpecW shortens the text in place, so cch no longer fits and the length is
    // counted anew.
    UINT n = 0;
    while (szFolder[n] != 0)
        ++n;
    return n;
}

} // namespace

// Builds the path beside the given module, or in the system directory when hBesideModule is null.
// strModulePath is written only after all checks have passed.
ErrorCode GetModulePath(LPCWSTR bstrP11Name, std::u16string& strModulePath, HMODULE hBesideModule)
{
    static constexpr WCHAR kFunction[] = u"GetModulePath";
    if (bstrP11Name == nullptr || *bstrP11Name == 0)
        return AGENT_FAIL(u"Check parameter", u"bstrP11Name == NULL", E_INVALIDARG);
    std::u16string_view name(bstrP11Name);
    if (!IsPlainFileName(name))
        return AGENT_FAIL(u"Check parameter", u"bstrP11Name is no plain file name", E_INVALIDARG);
    // A control's folder may hold more than its module; only a shared library is a candidate.
    if (hBesideModule != nullptr && !IsSharedLibraryName(name))
        return AGENT_FAIL(u"Check parameter", u"bstrP11Name is no .so file name", E_INVALIDARG);

    WCHAR szFolder[MAX_PATH] = {0};
    UINT cchFolder = 0;
    if (hBesideModule != nullptr) {
        ErrorCode ec = VELM_OK;
        cchFolder = GetModuleFolder(hBesideModule, szFolder, ec);
        if (cchFolder == 0) return ec;
    } else {
        cchFolder = GetSystemDirectoryW(szFolder, MAX_PATH);
        if (cchFolder == 0)
            return AGENT_FAIL(u"GetSystemDirectoryW", u"uSize == 0",
                              ConvertLastError(GetLastError()));
    }
    // A folder that does not fit is refused, never cut into the name of another.
    if (cchFolder >= MAX_PATH)
        return AGENT_FAIL(u"GetSystemDirectoryW", u"uSize >= MAX_PATH",
                          ConvertLastError(ERROR_FILENAME_EXCED_RANGE));
    std::u16string_view folder(szFolder, cchFolder);
    // A root folder "/" already ends in a separator and gets no second one. For "/opt/x" and
    // "p11.so" the sum is 6 + 1 + 6 = 13; a sum equal to MAX_PATH is refused because the
    // terminating null needs a place.
    bool bSeparator = !folder.empty() && folder.back() != u'/';
    if (folder.size() + (bSeparator ? 1 : 0) + name.size() >= MAX_PATH)
        return AGENT_FAIL(u"Build module path", u"cchModulePath >= MAX_PATH",
                          ConvertLastError(ERROR_FILENAME_EXCED_RANGE));
    try {
        strModulePath.assign(folder);
        if (bSeparator) strModulePath += u'/';
        strModulePath += name;
    } catch (const std::exception&) {
        return AGENT_FAIL(u"Build module path", u"!strModulePath", E_OUTOFMEMORY);
    }
    return VELM_OK;
}

ErrorCode LoadModules(LPCWSTR bstrP11Name, ModuleInfoSet& vtrModuleInfo, HMODULE hBesideModule)
{
    static constexpr WCHAR kFunction[] = u"LoadModules";
    TraceHelper th(kFunction);
    std::u16string strPath;
    ErrorCode ec = GetModulePath(bstrP11Name, strPath, hBesideModule);
    if (ec == VELM_OK && !ModuleFileExists(strPath))
        ec = AGENT_FAIL(u"PathFileExistsW", u"!PathFileExistsW(wszModulePath)",
                        VELM_E_P11_LIB_NOT_EXIST);
    if (ec == VELM_OK) ec = VerifyEmbeddedSignature(strPath.c_str());
    // Runs whether or not the checks passed, so modules from an earlier call are released even
    // when the new one is refused.
    CleanupModuleInfoSet(vtrModuleInfo);
    if (ec != VELM_OK) return ec;

    try {
        vtrModuleInfo.emplace_back();
    } catch (const std::exception&) {
        return AGENT_FAIL(u"New buffer", u"!ModuleInfo", E_OUTOFMEMORY);
    }
    // The entry is created in the set first and filled in place, so the handle and key context
    // belong to the caller's set from the start.
    ModuleInfo& module = vtrModuleInfo.back();
    ec = CkInitialize(&module.hModuleHandle, strPath.c_str(), &module.stKeyContext);
    if (ec != VELM_OK) {
        // Releases whatever CkInitialize had already stored in the entry and leaves the set empty.
        CleanupModuleInfoSet(vtrModuleInfo);
        return AGENT_FAIL(u"CkInitialize (Kernel)", u"ulRetCode != VELM_OK", ec);
    }
    return VELM_OK;
}

// Asks WinVerifyTrust about the file without showing any dialog. Zero is the only result that
// counts as success.
ErrorCode VerifyEmbeddedSignature(LPCWSTR lpwszFilePath)
{
    static constexpr WCHAR kFunction[] = u"VerifyEmbeddedSignature";
    TraceHelper th(kFunction);
    WINTRUST_FILE_INFO fileInfo = {};
    fileInfo.cbStruct = sizeof fileInfo;
    fileInfo.pcwszFilePath = lpwszFilePath;
    WINTRUST_DATA trustData = {};
    trustData.cbStruct = sizeof trustData;
    trustData.dwUIChoice = WTD_UI_NONE;
    trustData.fdwRevocationChecks = WTD_REVOKE_NONE;
    trustData.dwUnionChoice = WTD_CHOICE_FILE;
    trustData.pFile = &fileInfo;
    trustData.dwStateAction = WTD_STATEACTION_VERIFY;
    trustData.dwProvFlags = WTD_REVOCATION_CHECK_NONE;
    trustData.dwUIContext = WTD_UICONTEXT_EXECUTE;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;

    // A positive result is a system error number, a negative one the trust provider's code.
    LONG lStatus = WinVerifyTrust(nullptr, &action, &trustData);
    ErrorCode ec = ConvertLastError(static_cast<DWORD>(lStatus));
    // The verify call keeps state that trustData refers to, so the closing call must use the same
    // structure and must run after a failure too. ec was taken before it, so the second call
    // cannot change the verdict.
    trustData.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &trustData);
    if (ec != VELM_OK) return AGENT_FAIL(u"WinVerifyTrust", u"lStatus != ERROR_SUCCESS", ec);
    return VELM_OK;
}

ErrorCode CleanupModuleInfoSet(ModuleInfoSet& vtrModuleInfo)
{
    static constexpr WCHAR kFunction[] = u"CleanupModuleInfoSet";
    TraceHelper th(kFunction);
    // Each module is released before clear() destroys the entries. An empty set is allowed, and
    // the result is always VELM_OK.
    for (ModuleInfo& module : vtrModuleInfo)
        module.Release();
    vtrModuleInfo.clear();
    return VELM_OK;
}

size_t CountKeys(const KeyContext& stKeyContext)
{
    // A module may keep a blank token in a free slot (SoftHSM always does), which nobody can log
    // in to, and which the kernel puts after the key it logs in to, wherever the module lists it.
    size_t nKeys = 0;
    // Counts only tokens flagged as initialized: a list with one initialized and one blank token
    // gives 1.
    for (const CK_TOKEN_INFO& token : stKeyContext.TokenInfoList)
        if ((token.flags & CKF_TOKEN_INITIALIZED) != 0) ++nKeys;
    return nKeys;
}

// Succeeds only for exactly one initialized token. None and several have separate codes, so the
// caller can tell an absent key from an ambiguous choice.
ErrorCode CheckSingleKey(const KeyContext& stKeyContext)
{
    static constexpr WCHAR kFunction[] = u"CheckSingleKey";
    const size_t nKeys = CountKeys(stKeyContext);
    if (nKeys == 0)
        return AGENT_FAIL(u"Check slot count", u"ulSlotCount == 0", SCARD_E_NO_SMARTCARD);
    if (nKeys > 1)
        return AGENT_FAIL(u"Check slot count", u"ulSlotCount > 1", VELM_E_TOO_MANY_SLOTS);
    return VELM_OK;
}
