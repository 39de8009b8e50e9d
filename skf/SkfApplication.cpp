// Application, file and container management exports, and the library's authentication code.
#include "skf/SkfExports.h"

#include <cstring>
#include <strings.h>

namespace {

// The one application; it lives in the library, not on the key.
constexpr char kApplicationName[] = "NORV-Application";
// As a multi-string: the name, its terminator and the list's.
constexpr ULONG kApplicationListLen = sizeof kApplicationName + 1;

// The library's fixed authentication code.
constexpr BYTE kAuthCode[SKF_AUTH_CODE_LEN] = {
    0x4D, 0x6F, 0x72, 0x72, 0x65, 0x6C, 0x53, 0x4B, 0x46, 0x2D, 0x56, 0x45, 0x4C, 0x4D, 0x2D,
    0x57, 0x45, 0x58, 0x4F, 0x2D, 0x31, 0x2E, 0x30, 0x2D, 0x41, 0x55, 0x54, 0x48, 0x00, 0x01};

// These numbers are what SKF_GetContainerType hands to callers. They are kept apart from the
// UK_ALG_* values stored in the container record, and the switch there maps one set to the other.
constexpr ULONG kContainerTypeNone = 0;
constexpr ULONG kContainerTypeRsa = 1;
constexpr ULONG kContainerTypeSm2 = 2;

// A container still open when its device is disconnected.
void ReleaseContainer(void* pv)
{
    // The cast must match what is registered: both RegisterHandle calls below pass a ConCtx*
    // together with this function. SKF_CloseContainer does not come through here, it calls
    // DF_FreeContainer itself.
    DF_FreeContainer(static_cast<ConCtx*>(pv));
}

} // namespace

// There is only the library's application: the handle of a created one is the device's, as
// opening the application gives.
ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR /*szAppName*/, LPSTR /*szAdminPin*/,
                            DWORD /*dwAdminPinRetryCount*/, LPSTR /*szUserPin*/,
                            DWORD /*dwUserPinRetryCount*/, DWORD /*dwCreateFileRights*/,
                            HAPPLICATION* phApplication)
{
    // The name, PINs, retry counts and rights are ignored and nothing is stored, so the call
    // succeeds for any name as long as the device handle resolves and there is somewhere to put
    // the result.
    ExportTrace trace(__func__);
    DeviceUse device(hDev);
    // The test is on the DeviceUse made from the handle, not on the raw hDev. Functions taking an
    // HAPPLICATION build the same DeviceUse from it, which works because an application handle is
    // the device handle.
    if (device == nullptr) return NullArgument(__func__, __LINE__, "hDev", SAR_INVALIDHANDLEERR);
    if (phApplication == nullptr)
        return NullArgument(__func__, __LINE__, "phApplication", SAR_INVALIDPARAMERR);
    *phApplication = hDev;
    return SAR_OK;
}

// Works in two calls: with a null szAppName it only reports the size needed, with a buffer it
// fills the list. pulSize is both input and output, the buffer's capacity going in and the list
// length coming out.
ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize)
{
    ExportTrace trace(__func__);
    DeviceUse device(hDev);
    if (device == nullptr) return NullArgument(__func__, __LINE__, "hDev", SAR_INVALIDHANDLEERR);
    if (pulSize == nullptr) return NullArgument(__func__, __LINE__, "pulSize", SAR_INVALIDPARAMERR);
    // The size query reports 18: 16 characters of the name, its terminator, and the empty string
    // that ends the list. The incoming *pulSize is not looked at here.
    if (szAppName == nullptr) {
        *pulSize = kApplicationListLen;
        return SAR_OK;
    }
    // On a short buffer neither the buffer nor *pulSize is changed, so the caller gets the needed
    // length from the null-buffer query, not from this failure.
    if (*pulSize < kApplicationListLen) {
        WriteLog(LOG_LEVEL_ERROR, "Data len too short...");
        return SAR_INDATALENERR;
    }
    // sizeof counts the terminator, so this copies 17 bytes, indexes 0 to 16. The next line writes
    // the list's own terminator at index 17, the last of the 18 bytes checked for above.
    std::memcpy(szAppName, kApplicationName, sizeof kApplicationName);
    szAppName[sizeof kApplicationName] = '\0';
    *pulSize = kApplicationListLen;
    return SAR_OK;
}

// Nothing is removed: any name is accepted for a device that resolves, and the application can
// still be enumerated and opened afterwards.
ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR /*szAppName*/)
{
    ExportTrace trace(__func__);
    DeviceUse device(hDev);
    if (device == nullptr) return NullArgument(__func__, __LINE__, "hDev", SAR_INVALIDHANDLEERR);
    return SAR_OK;
}

ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication)
{
    ExportTrace trace(__func__);
    DeviceUse device(hDev);
    if (device == nullptr) return NullArgument(__func__, __LINE__, "hDev", SAR_INVALIDHANDLEERR);
    if (szAppName == nullptr)
        return NullArgument(__func__, __LINE__, "szAppName", SAR_INVALIDPARAMERR);
    if (phApplication == nullptr)
        return NullArgument(__func__, __LINE__, "phApplication", SAR_INVALIDHANDLEERR);
    // The comparison ignores case, so "norv-application" opens it too. Any other name is refused
    // and *phApplication stays unwritten.
    if (strcasecmp(szAppName, kApplicationName) != 0) {
        WriteLog(LOG_LEVEL_ERROR, "AppName Err");
        return SAR_INVALIDPARAMERR;
    }
    *phApplication = hDev;
    return SAR_OK;
}

// An application handle has no state of its own, so there is nothing to release. The value is not
// checked, and the device it stands for stays open and usable.
ULONG SKF_CloseApplication(HAPPLICATION /*hApplication*/)
{
    ExportTrace trace(__func__);
    return SAR_OK;
}

ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                     ULONG ulReadRights, ULONG ulWriteRights)
{
    // The lambda captures the parameters by reference, so it must run before this function
    // returns. szFileName is not checked here and reaches DF_CreateFile as given.
    return OnDevice(
        __func__, hApplication, "hApplication", "DF_CreateFile ERR[%#x]", [&](DevCtx* pDevCtx) {
            return DF_CreateFile(pDevCtx, szFileName, ulFileSize, ulReadRights, ulWriteRights);
        });
}

ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName)
{
    return OnDevice(__func__, hApplication, "hApplication", "DF_DeleteFile ERR[%#x]",
                    [&](DevCtx* pDevCtx) { return DF_DeleteFile(pDevCtx, szFileName); });
}

ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize)
{
    // Neither szFileList nor pulSize is checked here; how a null list or a short buffer is
    // answered is up to DF_EnumFiles, not the rules of SKF_EnumApplication.
    return OnDevice(__func__, hApplication, "hApplication", "DF_EnumFiles ERR[%#x]",
                    [&](DevCtx* pDevCtx) { return DF_EnumFiles(pDevCtx, szFileList, pulSize); });
}

ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo)
{
    return OnDevice(
        __func__, hApplication, "hApplication", "DF_GetFileInfo ERR[%#x]",
        [&](DevCtx* pDevCtx) { return DF_GetFileInfo(pDevCtx, szFileName, pFileInfo); });
}

ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                   BYTE* pbOutData, ULONG* pulOutLen)
{
    // This export handles the result itself because one code, SAR_BUFFER_TOO_SMALL, has to leave
    // without passing through StepFailed.
    ExportTrace trace(__func__);
    DeviceUse pDevCtx(hApplication);
    if (pDevCtx == nullptr)
        return NullArgument(__func__, __LINE__, "hApplication", SAR_INVALIDHANDLEERR);
    ULONG rv = DF_ReadFile(pDevCtx, szFileName, ulOffset, ulSize, pbOutData, pulOutLen);
    // The caller learns the length it needs, and that its buffer was short.
    if (rv == SAR_BUFFER_TOO_SMALL) return rv;
    if (rv != SAR_OK) return StepFailed("DF_GetFileInfo ERR[%#x]", rv);
    return SAR_OK;
}

ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                    ULONG ulSize)
{
    return OnDevice(__func__, hApplication, "hApplication", "DF_GetFileInfo ERR[%#x]",
                    [&](DevCtx* pDevCtx) {
                        return DF_WriteFile(pDevCtx, szFileName, ulOffset, pbData, ulSize);
                    });
}

ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer)
{
    ExportTrace trace(__func__);
    DeviceUse pDevCtx(hApplication);
    if (pDevCtx == nullptr)
        return NullArgument(__func__, __LINE__, "hApplication", SAR_INVALIDHANDLEERR);
    if (szContainerName == nullptr)
        return NullArgument(__func__, __LINE__, "szContainerName", SAR_INVALIDPARAMERR);
    if (phContainer == nullptr)
        return NullArgument(__func__, __LINE__, "phContainer", SAR_INVALIDHANDLEERR);
    // An empty name is stopped here before a container can be made under it. SKF_OpenContainer and
    // SKF_DeleteContainer have no such test and pass the name on.
    if (szContainerName[0] == '\0') {
        WriteLog(LOG_LEVEL_ERROR, "containername len is 0");
        return SAR_INVALIDPARAMERR;
    }
    // The result is collected in a local, so a failed creation leaves the caller's *phContainer
    // untouched.
    ConCtx* pConCtx = nullptr;
    if (ULONG rv = DF_CreateContainer(pDevCtx, szContainerName, &pConCtx))
        return StepFailed("DF_CreateContainer ERR[%#x]", rv);
    // Registration comes before the handle is given out. It ties the container to its device and
    // names ReleaseContainer as the way to free it if the caller never closes it.
    RegisterHandle(pConCtx, HandleKind::Container, pDevCtx, ReleaseContainer);
    *phContainer = pConCtx;
    return SAR_OK;
}

ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName)
{
    ExportTrace trace(__func__);
    DeviceUse pDevCtx(hApplication);
    if (pDevCtx == nullptr)
        return NullArgument(__func__, __LINE__, "hApplication", SAR_INVALIDHANDLEERR);
    if (szContainerName == nullptr)
        return NullArgument(__func__, __LINE__, "szContainerName", SAR_INVALIDPARAMERR);
    if (ULONG rv = DF_DeleteContainer(pDevCtx, szContainerName))
        return StepFailed("DF_DeleteContainer ERR[%#x]", rv);
    return SAR_OK;
}

ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer)
{
    ExportTrace trace(__func__);
    DeviceUse pDevCtx(hApplication);
    if (pDevCtx == nullptr)
        return NullArgument(__func__, __LINE__, "hApplication", SAR_INVALIDHANDLEERR);
    if (szContainerName == nullptr)
        return NullArgument(__func__, __LINE__, "szContainerName", SAR_INVALIDPARAMERR);
    if (phContainer == nullptr)
        return NullArgument(__func__, __LINE__, "phContainer", SAR_INVALIDHANDLEERR);
    ConCtx* pConCtx = nullptr;
    if (ULONG rv = DF_OpenContainer(pDevCtx, szContainerName, &pConCtx))
        return StepFailed("DF_OpenContainer ERR[%#x]", rv);
    // Registered the same way as a newly created container, so handles from both calls are closed
    // through SKF_CloseContainer.
    RegisterHandle(pConCtx, HandleKind::Container, pDevCtx, ReleaseContainer);
    *phContainer = pConCtx;
    return SAR_OK;
}

ULONG SKF_CloseContainer(HCONTAINER hContainer)
{
    ExportTrace trace(__func__);
    ContainerUse container(hContainer);
    // A call on the container still running ends first.
    if (!container.BeginClose())
        return NullArgument(__func__, __LINE__, "hContainer", SAR_INVALIDHANDLEERR);
    // The pointer is taken out before FinishClose ends the handle, because it is still needed for
    // the free. Freeing comes last, so the context is not released while its handle is still being
    // closed. If BeginClose fails, nothing is freed.
    ConCtx* pConCtx = container;
    container.FinishClose();
    DF_FreeContainer(pConCtx);
    return SAR_OK;
}

ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize)
{
    return OnDevice(
        __func__, hApplication, "hApplication", "DF_OpenContainer ERR[%#x]",
        [&](DevCtx* pDevCtx) { return DF_EnumContainer(pDevCtx, szContainerName, pulSize); });
}

ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType)
{
    ExportTrace trace(__func__);
    ContainerUse pConCtx(hContainer);
    if (pConCtx == nullptr)
        return NullArgument(__func__, __LINE__, "hContainer", SAR_INVALIDHANDLEERR);
    if (pulContainerType == nullptr)
        return NullArgument(__func__, __LINE__, "pulContainerType", SAR_INVALIDPARAMERR);
    // The reference points into the container's own context, so it is only good while pConCtx is
    // in scope.
    const UK_CONTAINER_RECORD& record = *pConCtx->pContCtx;
    switch (record.AlgType) {
    case UK_ALG_NONE: *pulContainerType = kContainerTypeNone; return SAR_OK;
    // The RSA mark alone is not enough: at least one key must have a size. With ExchKeySize 0 and
    // SignKeySize 2048 the answer is 1; with both 0 it is 0, as for a container without an
    // algorithm.
    case UK_ALG_RSA:
        *pulContainerType = record.ExchKeySize != 0 || record.SignKeySize != 0 ? kContainerTypeRsa
                                                                               : kContainerTypeNone;
        return SAR_OK;
    // SM2 is reported from AlgType alone, without looking at key sizes.
    case UK_ALG_SM2: *pulContainerType = kContainerTypeSm2; return SAR_OK;
    // An unknown algorithm value is logged and fails the call, leaving *pulContainerType
    // unwritten.
    default: WriteLog(LOG_LEVEL_ERROR, "获取算法信息失败[%#x]", record.AlgType); return SAR_FAIL;
    }
}

ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen)
{
    ExportTrace trace(__func__);
    ContainerUse pConCtx(hContainer);
    if (pConCtx == nullptr)
        return NullArgument(__func__, __LINE__, "hContainer", SAR_INVALIDHANDLEERR);
    if (pbCert == nullptr) return NullArgument(__func__, __LINE__, "pbCert", SAR_INVALIDPARAMERR);
    if (ULONG rv = DF_ImportCert(pConCtx, bSignFlag, pbCert, ulCertLen))
        return StepFailed("DF_ImportCert ERR[%#x]", rv);
    return SAR_OK;
}

ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen)
{
    ExportTrace trace(__func__);
    ContainerUse pConCtx(hContainer);
    if (pConCtx == nullptr)
        return NullArgument(__func__, __LINE__, "hContainer", SAR_INVALIDHANDLEERR);
    // Only the length pointer is required here; a null pbCert is passed on to DF_ExportCert.
    if (pulCertLen == nullptr)
        return NullArgument(__func__, __LINE__, "pulCertLen", SAR_INVALIDPARAMERR);
    if (ULONG rv = DF_ExportCert(pConCtx, bSignFlag, pbCert, pulCertLen))
        return StepFailed("DF_ExportCert ERR[%#x]", rv);
    return SAR_OK;
}

// *pulLen is output only: its incoming value is not read as a capacity, so pbAuthCode must already
// have room for SKF_AUTH_CODE_LEN bytes.
ULONG GetAuthCode(BYTE* pbAuthCode, ULONG* pulLen)
{
    if (pbAuthCode == nullptr || pulLen == nullptr) return SAR_INVALIDPARAMERR;
    std::memcpy(pbAuthCode, kAuthCode, sizeof kAuthCode);
    *pulLen = sizeof kAuthCode;
    return SAR_OK;
}
