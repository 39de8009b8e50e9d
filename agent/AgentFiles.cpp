/*
 * Opens, creates and reads the files a page names, and reduces the codes of the layers below to
 * the few an agent reports.
 */
#include "agent/AgentFiles.h"

#include "platform/core/WinError.h"
#include "platform/core/WinFile.h"

#include <string>

ErrorCode OpenForReading(LPCWSTR lpwszPath, FilePtr& fp)
{
    std::string path;
    if (!PathToUtf8(lpwszPath, path)) return E_INVALIDARG;
    const ErrorCode nResult = OpenResolvedForReading(path.c_str(), &CheckResolvedLocation, fp);
    // Success and a refused place pass through unchanged. Of the rest only a missing file keeps
    // its meaning; all others become access denied.
    if (nResult == VELM_OK || nResult == VELM_E_MALICIOUS_PATH) return nResult;
    return ConvertLastError(static_cast<DWORD>(nResult == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
                                                   ? ERROR_FILE_NOT_FOUND
                                                   : ERROR_ACCESS_DENIED));
}

ErrorCode CreateAgentOutput(LPCWSTR lpwszPath, CNewOutputFile& output, mode_t mode)
{
    // ERROR_OPEN_FAILED
    constexpr ErrorCode kOpenFailed = ConvertLastErrorPlain(110);
    const ErrorCode nResult = CreateOutput(lpwszPath, output, mode);
    return nResult == VELM_OK || nResult == VELM_E_MALICIOUS_PATH ? nResult : kOpenFailed;
}

ErrorCode ReadPKCS12File(FILE* fp, std::vector<BYTE>& data)
{
    constexpr ErrorCode kReadFault = ConvertLastErrorPlain(ERROR_READ_FAULT);
    uint64_t ullSize = 0;
    if (GetStreamSize(fp, &ullSize) != VELM_OK) return kReadFault;
    // Tested before the buffer is allocated. A file of exactly 1048576 bytes still passes, one
    // byte more does not. An empty file gives an empty vector.
    if (ullSize > MAX_PKCS12_FILE_SIZE) return CRYPT_E_BAD_ENCODE;
    data.assign(static_cast<size_t>(ullSize), 0);
    if (ReadExactly(fp, data.data(), data.size()) != VELM_OK) return kReadFault;
    return VELM_OK;
}
