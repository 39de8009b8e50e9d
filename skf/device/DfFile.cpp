// File operations: GM/T 0016 files are the device library's data objects.
#include "platform/core/WinError.h"
#include "skf/base/SkfLog.h"
#include "skf/device/DeviceLayer.h"

#include <algorithm>
#include <cstring>
#include <openssl/crypto.h>
#include <vector>

namespace {

// DF_GetFileInfo reports these two rights for every file. The rights given to DF_CreateFile are
// only logged, not stored in the record.
constexpr ULONG kReadRightsReported = SECURE_ANYONE_ACCOUNT;
// How long a write waits for another process's hold of the key.
constexpr ULONG kWriteWaitMs = 30000;
constexpr ULONG kWriteRightsReported = SECURE_USER_ACCOUNT;

// File contents may be anyone's secrets: the buffer is wiped when it goes.
class FileBuffer {
public:
    // The size is fixed because ReadWhole tells the device that this much room is available; the
    // two must stay equal.
    FileBuffer() : m_data(DF_FILE_BUFFER_LEN) {}
    ~FileBuffer() { OPENSSL_cleanse(m_data.data(), m_data.size()); }
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;
    BYTE* Data() { return m_data.data(); }

private:
    std::vector<BYTE> m_data;
};

// The data-object record of a name: all zero but for the name.
ULONG MakeRecord(const char* szName, UK_DATAOBJ_RECORD& record)
{
    if (szName == nullptr || szName[0] == '\0') return SAR_INVALIDPARAMERR;
    const size_t cch = strnlen(szName, sizeof record.Name);
    // A name that fills the whole field is refused, so a record made here always keeps a
    // terminating zero. In a 32-byte field the longest name would be 31 characters.
    if (cch >= sizeof record.Name) return SAR_NAMELENERR;
    record = UK_DATAOBJ_RECORD{};
    std::memcpy(record.Name, szName, cch);
    return SAR_OK;
}

ULONG ListFiles(DevCtx* pDevCtx, std::vector<UK_DATAOBJ_RECORD>& records)
{
    records.assign(DF_DATAOBJ_ROOM, UK_DATAOBJ_RECORD{});
    ULONG count = DF_DATAOBJ_ROOM;
    ULONG rv = DeviceTable()->EnumDataObj(pDevCtx->pCtx, records.data(), &count);
    if (rv != UK_OK) {
        WriteLog(LOG_LEVEL_ERROR, "EnumDataObj err[%#x]", rv);
        return rv;
    }
    // The count comes back from the device library. Capping it at the room offered keeps resize
    // from adding blank records that were never filled.
    records.resize(std::min(count, DF_DATAOBJ_ROOM));
    return SAR_OK;
}

// The length is bounded by the field, so a name without a terminator is not read past its end.
size_t RecordNameLength(const UK_DATAOBJ_RECORD& record)
{
    return strnlen(record.Name, sizeof record.Name);
}

// The match is exact and case-sensitive, and lengths are compared first so that "ab" does not find
// "abc". The result points into records and lasts only while that vector is unchanged.
const UK_DATAOBJ_RECORD* FindFile(const std::vector<UK_DATAOBJ_RECORD>& records, const char* szName)
{
    for (const UK_DATAOBJ_RECORD& record : records) {
        const size_t cch = RecordNameLength(record);
        if (std::strlen(szName) == cch && std::memcmp(record.Name, szName, cch) == 0)
            return &record;
    }
    return nullptr;
}

// Logs the user in again with the PIN the key took on this connection. Without one nothing is
// tried; a PIN the key no longer takes is dropped, so it burns one try at most.
ULONG LoginCachedUser(DevCtx* pDevCtx)
{
    if (pDevCtx->userPin.Empty()) {
        WriteLog(LOG_LEVEL_ERROR, "no verified user PIN");
        return SAR_PIN_INVALID;
    }
    const char* szPin = pDevCtx->userPin.Get();
    ULONG rv = DeviceTable()->Login(pDevCtx->pCtx, UK_PIN_USER, UK_PIN_USER,
                                    reinterpret_cast<const BYTE*>(szPin),
                                    static_cast<ULONG>(std::strlen(szPin)));
    if (rv != UK_OK) {
        WriteLog(LOG_LEVEL_ERROR, "Login err[%#x]", rv);
        // Any login error drops the PIN, not just a wrong one. Later calls then stop at the check
        // above without reaching the key.
        pDevCtx->userPin.Clear();
        return SAR_PIN_INVALID;
    }
    return SAR_OK;
}

ULONG ReadWhole(DevCtx* pDevCtx, UK_DATAOBJ_RECORD& record, FileBuffer& buffer, ULONG& len)
{
    // Goes in as the room in the buffer and comes back as the length of the file.
    len = DF_FILE_BUFFER_LEN;
    ULONG rv =
        DeviceTable()->ReadDataObj(pDevCtx->pCtx, &record, UK_DATAOBJ_FLAG, buffer.Data(), &len);
    if (rv == UK_OK) return SAR_OK;
    WriteLog(LOG_LEVEL_ERROR, "ReadDataObj err[%#x]", rv);
    // Only a missing file keeps its own code; other device errors are logged and become SAR_FAIL.
    return rv == UK_ERR_NOT_FOUND ? SAR_FILE_NOT_EXIST : SAR_FAIL;
}

// The key's mutex, held from reading a file to writing it back, so that another process's
// write of the same file (which holds it likewise) loses nothing. Taken again when this thread
// holds it already (SKF_LockDev). A key whose library made no mutex is written without.
class KeyMutexHold {
public:
    explicit KeyMutexHold(DevCtx* pDevCtx) : m_pDevCtx(pDevCtx)
    {
        m_rv = DF_WaitMutex(pDevCtx, kWriteWaitMs);
        // A missing mutex counts as success, but m_held stays false so that the destructor
        // releases nothing. Other errors stay in Result(), which the caller must check before
        // writing.
        if (m_rv == ERROR_FILE_NOT_FOUND)
            m_rv = SAR_OK;
        else if (m_rv == SAR_OK)
            m_held = true;
    }
    ~KeyMutexHold()
    {
        if (m_held) DF_ReleaseMutex(m_pDevCtx);
    }
    // A copy would release the same hold twice.
    KeyMutexHold(const KeyMutexHold&) = delete;
    KeyMutexHold& operator=(const KeyMutexHold&) = delete;
    ULONG Result() const { return m_rv; }

private:
    DevCtx* m_pDevCtx;
    ULONG m_rv = SAR_OK;
    bool m_held = false;
};

} // namespace

ULONG DF_CreateFile(DevCtx* pDevCtx, const char* szName, ULONG ulFileSize, ULONG ulReadRights,
                    ULONG ulWriteRights)
{
    if (ULONG rv = CheckDevice(pDevCtx, __func__)) return rv;
    UK_DATAOBJ_RECORD record;
    if (ULONG rv = MakeRecord(szName, record)) return rv;
    WriteLog(LOG_LEVEL_DEBUG, "file[%s] size[%u] rights[%#x][%#x]", szName, ulFileSize,
             ulReadRights, ulWriteRights);
    // Checked before the login, so a request that cannot succeed does not touch the PIN.
    // DF_ReadFile and DF_WriteFile could not load a larger file either.
    if (ulFileSize > DF_FILE_BUFFER_LEN) return SAR_INDATALENERR;
    if (ULONG rv = LoginCachedUser(pDevCtx)) return rv;
    std::vector<UK_DATAOBJ_RECORD> records;
    if (ListFiles(pDevCtx, records) != SAR_OK) return SAR_FAIL;
    if (FindFile(records, szName) != nullptr) {
        WriteLog(LOG_LEVEL_ERROR, "SAR_FILE_ALREADY_EXIST %s\n", szName);
        return SAR_FILE_ALREADY_EXIST;
    }
    if (ULONG rv = DeviceTable()->CreateDataObj(pDevCtx->pCtx, &record)) {
        WriteLog(LOG_LEVEL_ERROR, "CreateDataObj err[%#x]", rv);
        return SAR_FAIL;
    }
    // CreateDataObj is given no size, so the size is set by writing that many zero bytes. It
    // matters later: DF_WriteFile stays within the existing length.
    const std::vector<BYTE> zeros(ulFileSize);
    if (ULONG rv = DeviceTable()->WriteDataObj(pDevCtx->pCtx, &record, UK_DATAOBJ_FLAG,
                                               zeros.data(), ulFileSize)) {
        WriteLog(LOG_LEVEL_ERROR, "WriteDataObj err[%#x]", rv);
        // A file without its size is no file: it goes again.
        DeviceTable()->DeleteDataObj(pDevCtx->pCtx, &record);
        return SAR_FAIL;
    }
    return SAR_OK;
}

ULONG DF_DeleteFile(DevCtx* pDevCtx, const char* szName)
{
    if (ULONG rv = CheckDevice(pDevCtx, __func__)) return rv;
    UK_DATAOBJ_RECORD record;
    if (ULONG rv = MakeRecord(szName, record)) return rv;
    // No listing is needed first, because the device's own answer tells a missing file from other
    // failures.
    ULONG rv = DeviceTable()->DeleteDataObj(pDevCtx->pCtx, &record);
    if (rv == UK_OK) return SAR_OK;
    WriteLog(LOG_LEVEL_ERROR, "DeleteDataObj err[%#x]", rv);
    return rv == UK_ERR_NOT_FOUND ? SAR_FILE_NOT_EXIST : SAR_FAIL;
}

ULONG DF_GetFileInfo(DevCtx* pDevCtx, const char* szName, FILEATTRIBUTE* pFileInfo)
{
    if (ULONG rv = CheckDevice(pDevCtx, __func__)) return rv;
    if (szName == nullptr || pFileInfo == nullptr) return DF_ERR_NULL_ARGUMENT;
    std::vector<UK_DATAOBJ_RECORD> records;
    // Listing errors are passed on unchanged here, while DF_CreateFile and DF_WriteFile turn them
    // into SAR_FAIL.
    if (ULONG rv = ListFiles(pDevCtx, records)) return rv;
    const UK_DATAOBJ_RECORD* record = FindFile(records, szName);
    if (record == nullptr) {
        WriteLog(LOG_LEVEL_ERROR, "%s NO FILE\n", szName);
        return SAR_FILE_NOT_EXIST;
    }
    *pFileInfo = FILEATTRIBUTE{};
    // Cut to leave at least one byte of the zeroed FileName as its terminator.
    const size_t cch = std::min(RecordNameLength(*record), sizeof pFileInfo->FileName - 1);
    std::memcpy(pFileInfo->FileName, record->Name, cch);
    // The record holds the size as two bytes, high byte first: 01 2C is 256 + 44 = 300.
    pFileInfo->FileSize = static_cast<ULONG>((record->Size[0] << 8) | record->Size[1]);
    pFileInfo->ReadRights = kReadRightsReported;
    pFileInfo->WriteRights = kWriteRightsReported;
    return SAR_OK;
}

ULONG DF_EnumFiles(DevCtx* pDevCtx, char* szList, ULONG* pulSize)
{
    if (ULONG rv = CheckDevice(pDevCtx, __func__)) return rv;
    if (pulSize == nullptr) return DF_ERR_NULL_ARGUMENT;
    std::vector<UK_DATAOBJ_RECORD> records;
    if (ULONG rv = ListFiles(pDevCtx, records)) return rv;
    std::vector<char> list;
    for (const UK_DATAOBJ_RECORD& record : records) {
        list.insert(list.end(), record.Name, record.Name + RecordNameLength(record));
        list.push_back('\0');
    }
    // Each name ends in a zero and one more ends the list: "a" and "bc" take 2 + 3 + 1 = 6 bytes.
    // With no files the list is a single zero.
    list.push_back('\0');
    if (list.size() > DF_FILE_LIST_MAX) return SAR_FAIL;
    // The caller's room has to be saved first, since *pulSize is overwritten with the needed size
    // on the query, the error and the success path alike.
    const ULONG cbRoom = *pulSize;
    *pulSize = static_cast<ULONG>(list.size());
    if (szList == nullptr) return SAR_OK;
    if (cbRoom < list.size()) return SAR_NO_ROOM;
    std::memcpy(szList, list.data(), list.size());
    return SAR_OK;
}

ULONG DF_ReadFile(DevCtx* pDevCtx, const char* szName, ULONG ulOffset, ULONG ulSize, BYTE* pbOut,
                  ULONG* pulOutLen)
{
    if (ULONG rv = CheckDevice(pDevCtx, __func__)) return rv;
    if (pulOutLen == nullptr) return DF_ERR_NULL_ARGUMENT;
    UK_DATAOBJ_RECORD record;
    if (ULONG rv = MakeRecord(szName, record)) return rv;
    FileBuffer buffer;
    ULONG len = 0;
    if (ULONG rv = ReadWhole(pDevCtx, record, buffer, len)) return rv;
    // A read past the end is shortened, not refused. Of a 100-byte file, offset 90 and size 20
    // give 10 bytes, and offset 100 or more gives none. Testing the offset first keeps len -
    // ulOffset from wrapping.
    const ULONG n = ulOffset >= len ? 0 : std::min(ulSize, len - ulOffset);
    // Even a size query has read the whole file by now, since the answer depends on its length.
    if (pbOut == nullptr) {
        *pulOutLen = n;
        return SAR_OK;
    }
    if (*pulOutLen < n) {
        WriteLog(LOG_LEVEL_ERROR, "Data Len Too small......\n");
        *pulOutLen = n;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (n > 0) std::memcpy(pbOut, buffer.Data() + ulOffset, n);
    *pulOutLen = n;
    return SAR_OK;
}

// Changes part of a file by reading all of it, patching the buffer and writing all of it back.
ULONG DF_WriteFile(DevCtx* pDevCtx, const char* szName, ULONG ulOffset, const BYTE* pbData,
                   ULONG ulSize)
{
    if (ULONG rv = CheckDevice(pDevCtx, __func__)) return rv;
    if (pbData == nullptr && ulSize > 0) return DF_ERR_NULL_ARGUMENT;
    UK_DATAOBJ_RECORD record;
    if (ULONG rv = MakeRecord(szName, record)) return rv;
    // Taken before the file is read and released by the destructor on every return, so the read
    // and the write back fall under one hold.
    KeyMutexHold hold(pDevCtx);
    if (hold.Result() != SAR_OK) {
        WriteLog(LOG_LEVEL_ERROR, "DF_WaitMutex ERR[%#x]", hold.Result());
        return SAR_FAIL;
    }
    if (ULONG rv = LoginCachedUser(pDevCtx)) return rv;
    std::vector<UK_DATAOBJ_RECORD> records;
    if (ListFiles(pDevCtx, records) != SAR_OK) return SAR_FAIL;
    if (FindFile(records, szName) == nullptr) {
        WriteLog(LOG_LEVEL_ERROR, "SAR_FILE_NOT_EXIST-%s\n", szName);
        return SAR_FILE_NOT_EXIST;
    }
    FileBuffer buffer;
    ULONG len = 0;
    if (ULONG rv = ReadWhole(pDevCtx, record, buffer, len)) return rv;
    // A write must stay inside the file: in 100 bytes, offset 90 with size 20 fails because 20 >
    // 10. Two comparisons are used because ulOffset + ulSize could overflow.
    if (ulOffset > len || ulSize > len - ulOffset) {
        WriteLog(LOG_LEVEL_ERROR, "Write file is too ig.... \n");
        return SAR_NO_ROOM;
    }
    if (ulSize > 0) std::memcpy(buffer.Data() + ulOffset, pbData, ulSize);
    // Writes back exactly the length that was read, so the file keeps its size and the bytes
    // outside the patch keep their values.
    if (ULONG rv = DeviceTable()->WriteDataObj(pDevCtx->pCtx, &record, UK_DATAOBJ_FLAG,
                                               buffer.Data(), len)) {
        WriteLog(LOG_LEVEL_ERROR, "WriteDataObj err[%#x]", rv);
        return SAR_FAIL;
    }
    return SAR_OK;
}
