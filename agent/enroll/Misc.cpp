#include "agent/enroll/Misc.h"

#include "platform/core/Guid.h"
#include "platform/core/LastError.h"
#include "platform/core/WinFile.h"
#include "sdk/codec/TraceHelper.h"

namespace enroll {

namespace {

constexpr LPCWSTR kModule = u"Misc";
constexpr char16_t kTempFileExtension[] = u".VELM";
constexpr int kGuidBufferChars = 64;

ErrorCode Fail(LPCWSTR lpwszStep, LPCWSTR lpwszReason, ErrorCode nCode)
{
    TRACE_FAIL_W(kModule, lpwszStep, lpwszReason, nCode);
    return nCode;
}

// The last error as 0x8007xxxx, without the customer bit, and never success.
ErrorCode PlainLastError()
{
    const DWORD e = GetLastError();
    return e == 0 ? E_FAIL : ConvertLastErrorPlain(e);
}

} // namespace

ErrorCode CreateGUIDStr(std::u16string& wstrGUID)
{
    GUID guid{};
    HRESULT hr = CoCreateGuid(&guid);
    if (FAILED(hr)) return Fail(u"CoCreateGuid", u"FAILED(hResult)", hr);
    WCHAR wszGUID[kGuidBufferChars] = {0};
    if (StringFromGUID2(guid, wszGUID, kGuidBufferChars) == 0)
        return Fail(u"StringFromGUID2", u"0 == nLength", PlainLastError());
    wstrGUID = wszGUID;
    return VELM_OK;
}

ErrorCode GetTempDirPath(std::u16string& wstrPath)
{
    WCHAR wszPath[MAX_PATH + 1] = {0};
    const DWORD cch = GetTempPathW(MAX_PATH, wszPath);
    if (cch == 0) return Fail(u"GetTempPathW", u"0 == nLength", PlainLastError());
    if (cch > MAX_PATH)
        return Fail(u"GetTempPathW", u"nLength > MAX_PATH",
                    HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
    wstrPath.assign(wszPath, cch);
    return VELM_OK;
}

ErrorCode WriteDataToFile(const std::u16string& wstrPath, const BYTE* pbData, DWORD cbData)
{
    // A new file only: deleting whatever stood at the name and then creating it would let
    // another user's file or link there be replaced between the two steps.
    HANDLE hFile = CreateFileW(wstrPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return Fail(u"CreateFile", u"INVALID_HANDLE_VALUE == hFile", PlainLastError());
    DWORD cbWritten = 0;
    const BOOL bWritten = WriteFile(hFile, pbData, cbData, &cbWritten, nullptr);
    const ErrorCode nWriteError = bWritten ? VELM_OK : PlainLastError();
    CloseHandle(hFile);
    if (!bWritten || cbWritten != cbData) {
        // A part of the data is worse than none: the reader could not tell.
        DeleteFileW(wstrPath.c_str());
        return Fail(u"WriteFile", u"bRetCode == FALSE",
                    nWriteError != VELM_OK ? nWriteError : HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
    }
    return VELM_OK;
}

void DumpDatatoTempFile(std::u16string& wstrPath, const BYTE* pbData, DWORD cbData)
{
    TraceHelper th(u"DumpDatatoTempFile");
    std::u16string wstrGUID, wstrDir;
    if (CreateGUIDStr(wstrGUID) != VELM_OK || GetTempDirPath(wstrDir) != VELM_OK) return;
    std::u16string wstrFile = wstrDir + wstrGUID + kTempFileExtension;
    if (WriteDataToFile(wstrFile, pbData, cbData) != VELM_OK) return;
    TraceValueW(u"DumpDatatoTempFile", u"path", wstrFile.c_str());
    wstrPath = std::move(wstrFile);
}

} // namespace enroll
