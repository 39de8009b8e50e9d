// Container and certificate operations.
#include "skf/base/SkfLog.h"
#include "skf/device/DeviceLayer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Keeps a key's containers and the certificates in them, addressing each container by the record
// the device library lists. Opening or creating one ends in a ConCtx that owns its own copy of
// that record; the certificate calls take their certificate ids from the copy, so they need no new
// listing. Deleting and opening find a record by listing the containers and comparing names.
// Certificates are measured by their DER header on the way in, and read into a local buffer on the
// way out before the caller's size is tested.
constexpr BYTE kDerSequence = 0x30;
constexpr BYTE kDerLongForm = 0x80;
constexpr ULONG kDerMaxLengthBytes = 2; // certificates stay below 64 KiB
constexpr ULONG kRsaCertTrailer = 2;    // zero bytes after an RSA container's certificate

// Names whose creation replaces an older container of the shorter name.
struct Replacement {
    // Compared with the whole requested name, so another name that merely starts like it replaces
    // nothing.
    const char* created;
    const char* replaced;
};
constexpr Replacement kReplacements[] = {
    {"sm2_container256", "sm2_container"},
    {"rsa_container1024", "rsa_container"},
    {"rsa_container2048", "rsa_container"},
};

// A name may fill all UK_CONTAINER_NAME_MAX_LEN bytes with no terminator among them, so the count
// is bounded and callers must not treat Name as a C string.
size_t RecordNameLength(const UK_CONTAINER_RECORD& record)
{
    return strnlen(record.Name, UK_CONTAINER_NAME_MAX_LEN);
}

bool RecordNamed(const UK_CONTAINER_RECORD& record, const char* szName)
{
    // Lengths are compared first, so sm2_container does not match a record named sm2_container256.
    size_t cch = RecordNameLength(record);
    return std::strlen(szName) == cch && std::memcmp(record.Name, szName, cch) == 0;
}

ULONG ListContainers(DevCtx* pDevCtx, std::vector<UK_CONTAINER_RECORD>& records)
{
    records.assign(DF_CONTAINER_ROOM, UK_CONTAINER_RECORD{});
    // Goes in as the room in records and comes back as the library's count.
    ULONG count = DF_CONTAINER_ROOM;
    ULONG rv = DeviceTable()->EnumContainer(pDevCtx->pCtx, records.data(), &count);
    if (rv != UK_OK) {
        WriteLog(LOG_LEVEL_ERROR, "EnumContainer err[%#x]", rv);
        return rv;
    }
    // The count is capped at the room, so that resize never adds blank records that were not
    // listed.
    records.resize(std::min(count, DF_CONTAINER_ROOM));
    return SAR_OK;
}

// The record is copied because the caller's one lives in a local variable or list. The new ConCtx
// owns the copy, and DF_FreeContainer gives both back; *ppConCtx is set on success alone.
ULONG NewConCtx(DevCtx* pDevCtx, const UK_CONTAINER_RECORD& record, ConCtx** ppConCtx)
{
    auto* pConCtx = new (std::nothrow) ConCtx;
    auto* pRecord = new (std::nothrow) UK_CONTAINER_RECORD(record);
    // Both allocations are tried before the test, so one branch covers either failing; deleting
    // the null one does nothing.
    if (pConCtx == nullptr || pRecord == nullptr) {
        delete pConCtx;
        delete pRecord;
        WriteLog(LOG_LEVEL_ERROR, "malloc err[%#x]", SAR_MEMORYERR);
        return SAR_MEMORYERR;
    }
    pConCtx->pDevCtx = pDevCtx;
    pConCtx->pContCtx = pRecord;
    *ppConCtx = pConCtx;
    return SAR_OK;
}

} // namespace

// Header and contents together, or 0 when the header is malformed or the element runs past cbData.
// The tag is not looked at. Bytes 30 82 03 10 have two length bytes, 0x0310 = 784, so the result
// is 4 + 784 = 788 if cbData is at least that.
ULONG DerElementLength(const BYTE* pbData, ULONG cbData)
{
    if (pbData == nullptr || cbData < 2) return 0;
    ULONG cbHeader = 2, cbContents = pbData[1];
    if ((pbData[1] & kDerLongForm) != 0) {
        const ULONG cbLength = pbData[1] & ~kDerLongForm;
        // A count of 0 is DER's forbidden indefinite form. The last test keeps the loop below
        // inside the data and the subtraction at the end from wrapping.
        if (cbLength == 0 || cbLength > kDerMaxLengthBytes || cbData < 2 + cbLength) return 0;
        cbContents = 0;
        for (ULONG i = 0; i < cbLength; ++i)
            cbContents = (cbContents << 8) | pbData[2 + i];
        cbHeader += cbLength;
    }
    return cbContents <= cbData - cbHeader ? cbHeader + cbContents : 0;
}

ULONG DF_CreateContainer(DevCtx* pDevCtx, const char* szName, ConCtx** ppConCtx)
{
    if (ULONG rv = CheckDevice(pDevCtx, __func__)) return rv;
    if (szName == nullptr || ppConCtx == nullptr) return DF_ERR_NULL_ARGUMENT;
    // Looking one byte past the limit tells a name of exactly the maximum length, which is
    // accepted, from a longer one.
    const size_t cch = strnlen(szName, UK_CONTAINER_NAME_MAX_LEN + 1);
    if (cch > UK_CONTAINER_NAME_MAX_LEN) {
        WriteLog(LOG_LEVEL_ERROR, "ContainerName too long...");
        return SAR_NAMELENERR;
    }
    for (const Replacement& r : kReplacements) {
        // The result is dropped on purpose of the flow: with no older container the deletion
        // fails, and the creation goes on all the same.
        if (std::strcmp(szName, r.created) == 0) DF_DeleteContainer(pDevCtx, r.replaced);
    }
    // Zeroed first, so a shorter name is followed by zeros, which is where RecordNameLength stops.
    UK_CONTAINER_RECORD record{};
    std::memcpy(record.Name, szName, cch);
    if (ULONG rv = DeviceTable()->CreateContainer(pDevCtx->pCtx, &record)) {
        WriteLog(LOG_LEVEL_ERROR, "CreateContainer ERR[%#x]", rv);
        return SAR_FAIL;
    }
    return NewConCtx(pDevCtx, record, ppConCtx);
}

// The library deletes by record rather than by name, so the listed record with the matching name
// is handed back to it. Its code is returned unchanged, while a name not in the list gives
// SAR_FAIL.
ULONG DF_DeleteContainer(DevCtx* pDevCtx, const char* szName)
{
    if (ULONG rv = CheckDevice(pDevCtx, __func__)) return rv;
    if (szName == nullptr || szName[0] == '\0') {
        WriteLog(LOG_LEVEL_ERROR, "ContainerName len is 0");
        return DF_ERR_NULL_ARGUMENT;
    }
    std::vector<UK_CONTAINER_RECORD> records;
    if (ULONG rv = ListContainers(pDevCtx, records)) return rv;
    for (UK_CONTAINER_RECORD& record : records) {
        if (RecordNamed(record, szName))
            return DeviceTable()->DeleteContainer(pDevCtx->pCtx, &record);
    }
    WriteLog(LOG_LEVEL_ERROR, "Not Found the cont[%s]", szName);
    return SAR_FAIL;
}

// On success the caller owns the new ConCtx. Nothing is opened on the device: the handle is the
// listed record as it stood at this moment.
ULONG DF_OpenContainer(DevCtx* pDevCtx, const char* szName, ConCtx** ppConCtx)
{
    if (ULONG rv = CheckDevice(pDevCtx, __func__)) return rv;
    if (szName == nullptr || szName[0] == '\0' || ppConCtx == nullptr) return SAR_INVALIDPARAMERR;
    std::vector<UK_CONTAINER_RECORD> records;
    if (ULONG rv = ListContainers(pDevCtx, records)) return rv;
    for (const UK_CONTAINER_RECORD& record : records) {
        if (RecordNamed(record, szName)) return NewConCtx(pDevCtx, record, ppConCtx);
    }
    WriteLog(LOG_LEVEL_ERROR, "Not Found the cont[%s]", szName);
    return SAR_FAIL;
}

void DF_FreeContainer(ConCtx* pConCtx)
{
    if (pConCtx == nullptr) return;
    // The record goes first, since its pointer is read from the ConCtx that the next line frees.
    delete pConCtx->pContCtx;
    delete pConCtx;
}

// Names go out one after another, each with its terminator, and one more zero ends the list: "ab"
// and "c" become ab\0c\0\0, 6 bytes.
ULONG DF_EnumContainer(DevCtx* pDevCtx, char* szList, ULONG* pulSize)
{
    if (ULONG rv = CheckDevice(pDevCtx, __func__)) return rv;
    if (pulSize == nullptr) return DF_ERR_NULL_ARGUMENT;
    std::vector<UK_CONTAINER_RECORD> records;
    if (ULONG rv = ListContainers(pDevCtx, records)) return rv;
    // A fixed room for each record, not the sum of the real name lengths. The size told for a null
    // szList can therefore be larger than the one set after the names are written.
    const ULONG cbNeed = static_cast<ULONG>(records.size()) * DF_ENUM_CONTAINER_ENTRY + 2;
    if (szList == nullptr) {
        *pulSize = cbNeed;
        return SAR_OK;
    }
    if (*pulSize < cbNeed) {
        WriteLog(LOG_LEVEL_ERROR, "Data len too short...");
        return SAR_INDATALENERR;
    }
    ULONG cb = 0;
    for (const UK_CONTAINER_RECORD& record : records) {
        const size_t cch = RecordNameLength(record);
        std::memcpy(szList + cb, record.Name, cch);
        cb += static_cast<ULONG>(cch);
        szList[cb++] = '\0';
    }
    // An empty list still ends in two zeros, which the + 2 in cbNeed has room for.
    if (records.empty()) szList[cb++] = '\0';
    szList[cb++] = '\0';
    *pulSize = cb;
    return SAR_OK;
}

ULONG DF_ImportCert(ConCtx* pConCtx, BOOL bSignFlag, const BYTE* pbCert, ULONG ulCertLen)
{
    if (ULONG rv = CheckContainer(pConCtx, __func__)) return rv;
    if (pbCert == nullptr) return DF_ERR_NULL_ARGUMENT;
    const UK_CONTAINER_RECORD& record = *pConCtx->pContCtx;
    // The value TRUE itself picks the signing certificate; any other value picks the exchange one.
    const BYTE* pbId = bSignFlag == TRUE ? record.SignCertId : record.ExchCertId;
    // What is written is the certificate as its own DER header measures it, within the bytes
    // the caller gave.
    const ULONG cbCert = pbCert[0] == kDerSequence ? DerElementLength(pbCert, ulCertLen) : 0;
    WriteLog(LOG_LEVEL_DEBUG, "ulCertLen[%u] der[%u]", ulCertLen, cbCert);
    // Zero stands for a first byte other than SEQUENCE, a bad length or a cut-off certificate. The
    // upper limit is the size of the buffer DF_ExportCert reads into.
    if (cbCert == 0 || cbCert > DF_CERT_BUFFER_LEN) {
        WriteLog(LOG_LEVEL_ERROR, "Cert len err[%u]", cbCert);
        return SAR_FAIL;
    }
    HexDump(pbCert, cbCert);
    if (ULONG rv = DeviceTable()->WriteCert(pConCtx->pDevCtx->pCtx, pbId, pbCert, cbCert)) {
        WriteLog(LOG_LEVEL_ERROR, "WriteCert ERR[%#x]", rv);
        return rv;
    }
    return SAR_OK;
}

ULONG DF_ExportCert(ConCtx* pConCtx, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen)
{
    if (ULONG rv = CheckContainer(pConCtx, __func__)) return rv;
    if (pulCertLen == nullptr) return DF_ERR_NULL_ARGUMENT;
    const UK_CONTAINER_RECORD& record = *pConCtx->pContCtx;
    UK_HANDLE hToken = pConCtx->pDevCtx->pCtx;
    std::vector<BYTE> cert(DF_CERT_BUFFER_LEN);
    ULONG len = DF_CERT_BUFFER_LEN;
    const BYTE* pbId = bSignFlag == TRUE ? record.SignCertId : record.ExchCertId;
    if (DeviceTable()->ReadCert(hToken, pbId, cert.data(), &len) != UK_OK) {
        // The failed read may have changed len, so the buffer's full size is set again. The second
        // try falls back to the exchange certificate when the signing one cannot be read.
        len = DF_CERT_BUFFER_LEN;
        if (ULONG rv = DeviceTable()->ReadCert(hToken, record.ExchCertId, cert.data(), &len)) {
            WriteLog(LOG_LEVEL_ERROR, "ReadCert ERR[%#x]", rv);
            return rv;
        }
    }
    if (len == 0) {
        WriteLog(LOG_LEVEL_ERROR, "No Cert can read...");
        return SAR_CERTNOTFOUNTERR;
    }
    // An RSA container's certificate grows by the trailer, so 800 bytes read are reported and
    // handed out as 802; for other types cbOut equals len.
    const ULONG cbOut = len + (record.AlgType == UK_ALG_RSA ? kRsaCertTrailer : 0);
    if (pbCert == nullptr) {
        *pulCertLen = cbOut;
        return SAR_OK;
    }
    if (*pulCertLen < cbOut) {
        WriteLog(LOG_LEVEL_ERROR, "cert buffer too small...");
        *pulCertLen = cbOut;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pbCert, cert.data(), len);
    // Writes the trailer, and nothing at all when cbOut equals len.
    std::memset(pbCert + len, 0, cbOut - len);
    *pulCertLen = cbOut;
    return SAR_OK;
}
