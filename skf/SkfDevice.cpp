// Device management exports.
#include "skf/SkfExports.h"
#include "skf/base/SkfLog.h"
#include "skf/device/UKeyIOUtils.h"

ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent)
{
    WriteLog(LOG_LEVEL_DEBUG, "%s start...", __func__);
    ULONG rv = SAR_OK;
    if (szDevName == nullptr || pulDevNameLen == nullptr || pulEvent == nullptr) {
        WriteLog(LOG_LEVEL_ERROR, "[%s(%d)]Null Pointer: %s", __func__, __LINE__,
                 szDevName == nullptr       ? "szDevName"
                 : pulDevNameLen == nullptr ? "pulDevNameLen"
                                            : "pulEvent");
        rv = SAR_INVALIDPARAMERR;
    } else if (int result = Dev_WaitForEvent(szDevName, pulDevNameLen, pulEvent);
               result == DEV_WAIT_BUFFER_TOO_SMALL) {
        WriteLog(LOG_LEVEL_ERROR, "[%s(%d)]Buffer too small: %lu", __func__, __LINE__,
                 static_cast<unsigned long>(*pulDevNameLen));
        rv = SAR_BUFFER_TOO_SMALL;
    } else if (result != 0) {
        WriteLog(LOG_LEVEL_ERROR, "Dev_WaitForEvent err[%#x]", static_cast<unsigned>(result));
        rv = SAR_FAIL;
    }
    WriteLog(LOG_LEVEL_DEBUG, "%s end...", __func__);
    return rv;
}

ULONG SKF_CancelWaitForDevEvent()
{
    WriteLog(LOG_LEVEL_DEBUG, "%s start...", __func__);
    StopDeviceWatch();
    WriteLog(LOG_LEVEL_DEBUG, "%s end...", __func__);
    return SAR_OK;
}
