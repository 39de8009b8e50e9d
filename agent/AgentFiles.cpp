#include "agent/AgentFiles.h"

#include "platform/core/WinError.h"
#include "platform/core/WinFile.h"

#include <cerrno>
#include <string>

ErrorCode OpenForReading(LPCWSTR lpwszPath, FilePtr& fp)
{
    std::string path;
    if (!PathToUtf8(lpwszPath, path)) return E_INVALIDARG;
    fp.reset(fopen(path.c_str(), "rb"));
    if (!fp)
        return ConvertLastError(
            static_cast<DWORD>(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED));
    return VELM_OK;
}
