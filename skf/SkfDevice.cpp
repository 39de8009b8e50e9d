// Device management and access control exports.
#include "skf/SkfExports.h"
#include "skf/device/UKeyIOUtils.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

namespace {

constexpr ULONG kTokenRoom = 16;    // names uk_EnumToken is offered
constexpr ULONG kStateProbeLen = 8; // random bytes that show a key answers
// Copied with its terminator, 10 bytes in all, into both Manufacturer and Issuer of DEVINFO. A
// longer text must still fit the smaller of those two fields.
constexpr char kManufacturer[] = "VELM UKey";
constexpr VERSION kVersionOne = {1, 0};
// This and the constants below are fixed answers of SKF_GetDevInfo; the key is not asked for them.
constexpr ULONG kAlgSymCap = SGD_SM1_ECB;
constexpr ULONG kAlgAsymCap = SGD_SM2_1;
constexpr ULONG kAlgHashCap = SGD_SM3;
constexpr ULONG kDevAuthAlgId = SGD_SM1_ECB;
// The two space figures, 196608 in total and 30720 free, do not move as the key fills up, so a
// caller cannot use them to measure what is left.
constexpr ULONG kTotalSpace = 0x30000;
constexpr ULONG kFreeSpace = 0x7800;
constexpr ULONG kMaxBufferSize = 0x40000000;

// The names of the keys present, each at most UK_TOKEN_NAME_LEN - 1 characters.
ULONG EnumTokens(std::vector<std::string>& names)
{
    // Cleared first, so a failed enumeration leaves an empty list and not the names of an earlier
    // one.
    names.clear();
    if (DeviceTable() == nullptr) return SAR_FAIL;
    // One block of fixed-width slots, zero-filled by the vector, so a slot the driver leaves
    // unwritten reads as an empty name.
    std::vector<char> buffer(static_cast<size_t>(kTokenRoom) * UK_TOKEN_NAME_LEN);
    // Passed in as the number of slots offered and read back as the number of keys reported.
    ULONG count = kTokenRoom;
    if (ULONG rv = DeviceTable()->uk_EnumToken(buffer.data(), &count)) return rv;
    // The reported count is capped at the slots that exist: if 20 came back, only 16 would be
    // read.
    for (ULONG i = 0; i < std::min(count, kTokenRoom); ++i) {
        const char* entry = buffer.data() + static_cast<size_t>(i) * UK_TOKEN_NAME_LEN;
        // A slot filled to its end without a terminator is cut at UK_TOKEN_NAME_LEN - 1 characters
        // and not read into the next slot. SKF_EnumDev's size calculation depends on this limit.
        names.emplace_back(entry, strnlen(entry, UK_TOKEN_NAME_LEN - 1));
    }
    return SAR_OK;
}

// Drops both cached PINs of a device. Disconnecting and clearing the secure state share it, so a
// cache added to DevCtx later needs to be cleared here too.
void ClearPinCaches(DevCtx* pDevCtx)
{
    pDevCtx->userPin.Clear();
    pDevCtx->adminPin.Clear();
}

} // namespace

// Passes all three pointers to Dev_WaitForEvent, so each is required and there is no size query
// with a null name. No device handle is involved, and a wait in progress does not hold up a
// disconnect.
ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent)
{
    ExportTrace trace(__func__);
    if (szDevName == nullptr)
        return NullArgument(__func__, __LINE__, "szDevName", SAR_INVALIDPARAMERR);
    if (pulDevNameLen == nullptr)
        return NullArgument(__func__, __LINE__, "pulDevNameLen", SAR_INVALIDPARAMERR);
    if (pulEvent == nullptr)
        return NullArgument(__func__, __LINE__, "pulEvent", SAR_INVALIDPARAMERR);
    int result = Dev_WaitForEvent(szDevName, pulDevNameLen, pulEvent);
    // Kept apart from the other failures, which all become SAR_FAIL, so the caller can tell that a
    // larger name buffer is what it needs.
    if (result == DEV_WAIT_BUFFER_TOO_SMALL) {
        WriteLog(LOG_LEVEL_ERROR, "[%s(%d)]Buffer too small: %lu", __func__, __LINE__,
                 static_cast<unsigned long>(*pulDevNameLen));
        return SAR_BUFFER_TOO_SMALL;
    }
    if (result != 0) return StepFailed("Dev_WaitForEvent err[%#x]", static_cast<ULONG>(result));
    return SAR_OK;
}

ULONG SKF_CancelWaitForDevEvent()
{
    ExportTrace trace(__func__);
    StopDeviceWatch();
    return SAR_OK;
}

// Lists the keys present as consecutive terminated names closed by one more NUL. The bPresent flag
// is ignored. Names of 5 and 7 characters take 6 + 8 + 1 = 15 bytes, which is the size reported on
// success.
ULONG SKF_EnumDev(BOOL /*bPresent*/, LPSTR szNameList, ULONG* pulSize)
{
    ExportTrace trace(__func__);
    if (pulSize == nullptr) return NullArgument(__func__, __LINE__, "pulSize", SAR_INVALIDPARAMERR);
    std::vector<std::string> names;
    if (ULONG rv = EnumTokens(names)) return StepFailed("DF_EnumDev err[%#x]", rv);
    // An upper bound, not the exact size. A name with its terminator takes at most
    // UK_TOKEN_NAME_LEN bytes, so one slot more per name leaves slack, and the final 2 covers an
    // empty list, which is written as two NULs.
    const ULONG cbNeed = static_cast<ULONG>(names.size()) * (UK_TOKEN_NAME_LEN + 1) + 2;
    if (szNameList == nullptr) {
        *pulSize = cbNeed;
        return SAR_OK;
    }
    // Compared with the upper bound, so a buffer that would just hold the actual names can still
    // be refused. Callers should allocate what the size query returned. Keys plugged in between
    // the two calls can raise the need.
    if (*pulSize < cbNeed) {
        WriteLog(LOG_LEVEL_ERROR, "data buffer too short");
        return SAR_INDATALENERR;
    }
    ULONG cb = 0;
    for (const std::string& name : names) {
        std::memcpy(szNameList + cb, name.c_str(), name.size() + 1);
        cb += static_cast<ULONG>(name.size() + 1);
    }
    // With no names the loop writes nothing, so this extra NUL makes the empty list end in two
    // NULs like any other.
    if (names.empty()) szNameList[cb++] = '\0';
    szNameList[cb++] = '\0';
    *pulSize = cb;
    return SAR_OK;
}

// Opens the named key and hands out the DevCtx pointer as its handle. *phDev is written only on
// success; on each failure after the allocation the context is deleted again.
ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev)
{
    ExportTrace trace(__func__);
    if (phDev == nullptr) return NullArgument(__func__, __LINE__, "phDev", SAR_INVALIDPARAMERR);
    if (szName == nullptr) return NullArgument(__func__, __LINE__, "szName", SAR_INVALIDPARAMERR);
    // Looking one character past the limit tells a name of exactly DEV_NAME_MAX from a longer one
    // without scanning the rest of the string.
    const size_t cch = strnlen(szName, DEV_NAME_MAX + 1);
    if (cch > DEV_NAME_MAX) return SAR_INVALIDPARAMERR;
    auto* pDevCtx = new (std::nothrow) DevCtx;
    if (pDevCtx == nullptr) {
        WriteLog(LOG_LEVEL_ERROR, "malloc err[%#x]", SAR_MEMORYERR);
        return SAR_MEMORYERR;
    }
    // Copies the characters without a terminator, so szName in a fresh DevCtx must already be zero
    // behind them.
    std::memcpy(pDevCtx->szName, szName, cch);
    ULONG rv = DeviceTable() == nullptr ? SAR_FAIL
                                        : DeviceTable()->OpenToken(pDevCtx->szName, &pDevCtx->pCtx);
    // A success code with no context also counts as failure. The log then shows code 0, but the
    // caller still gets SAR_FAIL.
    if (rv != UK_OK || pDevCtx->pCtx == nullptr) {
        delete pDevCtx;
        return StepFailed("DF_OpenDev err[%#x]", rv);
    }
    // The device is registered as its own owner and without a release callback, because
    // SKF_DisConnectDev deletes it itself.
    RegisterHandle(pDevCtx, HandleKind::Device, pDevCtx, nullptr);
    *phDev = pDevCtx;
    return SAR_OK;
}

// Works in a fixed order: block new calls, forget the PINs, close the token, release the dependent
// handles, delete the context. Only a failing CloseToken turns back, and the handle then stays
// valid.
ULONG SKF_DisConnectDev(DEVHANDLE hDev)
{
    ExportTrace trace(__func__);
    DeviceUse device(hDev);
    // A call on the device or one of its handles still running ends first; none starts.
    if (!device.BeginClose()) return NullArgument(__func__, __LINE__, "hDev", SAR_INVALIDHANDLEERR);
    DevCtx* pDevCtx = device;
    // Done before the token is closed, so the cached PINs are gone even if the close fails and the
    // handle lives on.
    ClearPinCaches(pDevCtx);
    if (pDevCtx->pCtx != nullptr && DeviceTable() != nullptr) {
        if (ULONG rv = DeviceTable()->CloseToken(pDevCtx->pCtx)) {
            // Undoes BeginClose so the handle can be used again, for instance to retry the
            // disconnect. The context must not be deleted on this path.
            device.CancelClose();
            return StepFailed("DF_CloseDev err[%#x]", rv);
        }
    }
    // The containers, session keys and digests still open on it go with it.
    device.FinishClose();
    // Has to come after FinishClose: objects released there, such as a HashCtx, still point to
    // this context.
    delete pDevCtx;
    return SAR_OK;
}

// Accepts either a key's name or, passed through the same pointer, a connected device handle. A
// name that matches no key is not an error: the call succeeds and the state is DEV_ABSENT_STATE.
ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState)
{
    ExportTrace trace(__func__);
    if (szDevName == nullptr)
        return NullArgument(__func__, __LINE__, "szDevName", SAR_INVALIDHANDLEERR);
    if (pulDevState == nullptr)
        return NullArgument(__func__, __LINE__, "pulDevState", SAR_INVALIDPARAMERR);
    // Callers that hand a connected device's handle keep their answer: does the key answer.
    if (DeviceUse pDevCtx(szDevName); pDevCtx != nullptr) {
        // The bytes are thrown away; only whether DF_GenRandom succeeds matters. Any failure of it
        // is reported as an absent key, with SAR_OK as the return value.
        BYTE probe[kStateProbeLen];
        *pulDevState = DF_GenRandom(pDevCtx, probe, sizeof probe) == SAR_OK ? DEV_PRESENT_STATE
                                                                            : DEV_ABSENT_STATE;
        return SAR_OK;
    }
    std::vector<std::string> names;
    if (ULONG rv = EnumTokens(names)) return StepFailed("DF_EnumDev err[%#x]", rv);
    // Keeps one character more than a listed name can have. A name that is too long therefore
    // stays longer than every entry and cannot match one by being cut short.
    const std::string name(szDevName, strnlen(szDevName, UK_TOKEN_NAME_LEN));
    *pulDevState = DEV_ABSENT_STATE;
    for (const std::string& present : names) {
        // Upper and lower case are treated as equal, so a name in different case still finds its
        // key.
        if (strcasecmp(present.c_str(), name.c_str()) == 0) *pulDevState = DEV_PRESENT_STATE;
    }
    return SAR_OK;
}

ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel)
{
    ExportTrace trace(__func__);
    DeviceUse pDevCtx(hDev);
    if (pDevCtx == nullptr) return NullArgument(__func__, __LINE__, "hDev", SAR_INVALIDHANDLEERR);
    if (szLabel == nullptr) return NullArgument(__func__, __LINE__, "szLabel", SAR_INVALIDPARAMERR);
    if (ULONG rv = DF_SetDevLabel(pDevCtx, szLabel))
        return StepFailed("DF_SetDevLabel err[%#x]", rv);
    return SAR_OK;
}

ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo)
{
    ExportTrace trace(__func__);
    DeviceUse pDevCtx(hDev);
    if (pDevCtx == nullptr) return NullArgument(__func__, __LINE__, "hDev", SAR_INVALIDHANDLEERR);
    if (pDevInfo == nullptr)
        return NullArgument(__func__, __LINE__, "pDevInfo", SAR_INVALIDPARAMERR);
    // Filled locally and copied out at the end, so a failed read of label or serial number leaves
    // the caller's structure untouched. Those two fields are the only ones read from the key.
    DEVINFO info{};
    info.Version = kVersionOne;
    std::memcpy(info.Manufacturer, kManufacturer, sizeof kManufacturer);
    std::memcpy(info.Issuer, kManufacturer, sizeof kManufacturer);
    if (ULONG rv = DF_GetDevLabel(pDevCtx, info.Label, sizeof info.Label))
        return StepFailed("DF_GetDevLabel ERR[%#x]", rv);
    if (ULONG rv = DF_GetDevSN(pDevCtx, info.SerialNumber, sizeof info.SerialNumber))
        return StepFailed("DF_GetDevLabel ERR[%#x]", rv);
    info.HWVersion = kVersionOne;
    info.FirmwareVersion = kVersionOne;
    info.AlgSymCap = kAlgSymCap;
    info.AlgAsymCap = kAlgAsymCap;
    info.AlgHashCap = kAlgHashCap;
    info.DevAuthAlgId = kDevAuthAlgId;
    info.TotalSpace = kTotalSpace;
    info.FreeSpace = kFreeSpace;
    info.MaxBufferSize = kMaxBufferSize;
    *pDevInfo = info;
    return SAR_OK;
}

ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut)
{
    // The wait, endless perhaps, holds no use of the device, so a disconnect meanwhile does not
    // wait for it (nor for the holder's unlock, which the disconnect refuses); the mutex handle
    // opened under the use keeps the mutex alive.
    HANDLE hMutex = nullptr;
    // OnDevice has already logged a failure and turned it into SAR_FAIL, so the code is returned
    // without another log line. Its trace also ends here, so the export's "end..." line appears
    // before the wait and does not show that the lock was obtained.
    if (ULONG rv = OnDevice(__func__, hDev, "hDev", "DF_OpenMutex ERR[%#x]",
                            [&](DevCtx* pDevCtx) { return DF_OpenMutex(pDevCtx, &hMutex); }))
        return rv;
    if (ULONG rv = DF_WaitOpenedMutex(hMutex, ulTimeOut))
        return StepFailed("DF_WaitMutex ERR[%#x]", rv);
    return SAR_OK;
}

ULONG SKF_UnlockDev(DEVHANDLE hDev)
{
    // Needs a live handle, unlike the wait in SKF_LockDev, so the holder should unlock before it
    // disconnects.
    return OnDevice(__func__, hDev, "hDev", "DF_ReleaseMutex ERR[%#x]",
                    [&](DevCtx* pDevCtx) { return DF_ReleaseMutex(pDevCtx); });
}

ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                   ULONG* pulDataLen)
{
    ExportTrace trace(__func__);
    DeviceUse pDevCtx(hDev);
    if (pDevCtx == nullptr) return NullArgument(__func__, __LINE__, "hDev", SAR_INVALIDHANDLEERR);
    if (pbCommand == nullptr)
        return NullArgument(__func__, __LINE__, "pbCommand", SAR_INVALIDPARAMERR);
    if (pulDataLen == nullptr)
        return NullArgument(__func__, __LINE__, "pulDataLen", SAR_INVALIDPARAMERR);
    ULONG rv = DF_Transmit(pDevCtx, pbCommand, ulCommandLen, pbData, pulDataLen);
    // The reason this export does not use OnDevice, which would turn this code into SAR_FAIL and
    // hide from the caller that its buffer is too small.
    if (rv == SAR_BUFFER_TOO_SMALL) return rv;
    if (rv != SAR_OK) return StepFailed("DF_Transmit ERR[%#x]", rv);
    return SAR_OK;
}

// Device authentication runs SM1 on the key, which this key cannot do: nothing is accepted.
ULONG SKF_ChangeDevAuthKey(DEVHANDLE /*hDev*/, BYTE* /*pbKeyValue*/, ULONG /*ulKeyLen*/)
{
    ExportTrace trace(__func__);
    return SAR_NOTSUPPORTYETERR;
}

// Refused like SKF_ChangeDevAuthKey, whatever the handle or data: neither is looked at, so even an
// invalid handle gets SAR_NOTSUPPORTYETERR.
ULONG SKF_DevAuth(DEVHANDLE /*hDev*/, BYTE* /*pbAuthData*/, ULONG /*ulLen*/)
{
    ExportTrace trace(__func__);
    return SAR_NOTSUPPORTYETERR;
}

ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                    ULONG* pulRetryCount)
{
    // The application handle is resolved as a device handle; here and in the other PIN exports the
    // two are interchangeable. A failure of the step reaches the caller as SAR_FAIL, with the
    // device layer's code only in the log.
    return OnDevice(__func__, hApplication, "hApplication", "DF_ChangePIN ERR[%#x]",
                    [&](DevCtx* pDevCtx) {
                        return DF_ChangePIN(pDevCtx, ulPINType, szOldPin, szNewPin, pulRetryCount);
                    });
}

ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                     ULONG* pulRemainRetryCount, BOOL* pbDefaultPin)
{
    return OnDevice(__func__, hApplication, "hApplication", "DF_GetPINInfo ERR[%#x]",
                    [&](DevCtx* pDevCtx) {
                        return DF_GetPINInfo(pDevCtx, ulPINType, pulMaxRetryCount,
                                             pulRemainRetryCount, pbDefaultPin);
                    });
}

ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount)
{
    ExportTrace trace(__func__);
    DeviceUse pDevCtx(hApplication);
    if (pDevCtx == nullptr)
        return NullArgument(__func__, __LINE__, "hApplication", SAR_INVALIDHANDLEERR);
    // Written out in place of OnDevice because a failure has its own answer here: whatever code
    // DF_VerifyPIN gives, the caller receives SAR_PIN_INCORRECT, and the real code is found only
    // in the log line.
    if (ULONG rv = DF_VerifyPIN(pDevCtx, ulPINType, szPIN, pulRetryCount)) {
        WriteLog(LOG_LEVEL_ERROR, "DF_VerifyPIN ERR[%#x][pulRetryCount:%#x]", rv,
                 pulRetryCount != nullptr ? *pulRetryCount : 0);
        return SAR_PIN_INCORRECT;
    }
    return SAR_OK;
}

ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                     ULONG* pulRetryCount)
{
    return OnDevice(__func__, hApplication, "hApplication", "DF_UnblockPIN ERR[%#x]",
                    [&](DevCtx* pDevCtx) {
                        return DF_UnblockPIN(pDevCtx, szAdminPIN, szNewUserPIN, pulRetryCount);
                    });
}

ULONG SKF_ClearSecureState(HAPPLICATION hApplication)
{
    ExportTrace trace(__func__);
    DeviceUse pDevCtx(hApplication);
    if (pDevCtx == nullptr)
        return NullArgument(__func__, __LINE__, "hApplication", SAR_INVALIDHANDLEERR);
    // The key forgets the logins; so does the library.
    ClearPinCaches(pDevCtx);
    // The caches are already empty at this point, so a failure on the key does not bring the
    // library's copies of the PINs back.
    if (ULONG rv = DF_ClearSecureState(pDevCtx)) return StepFailed("DF_VerifyPIN ERR[%#x]", rv);
    return SAR_OK;
}
