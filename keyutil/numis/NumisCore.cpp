/*
 * Gets the serial number of the single key plugged in, as wide text. InitNumisCore binds the
 * device library and sets up the log; GetUNumis then lists the keys, insists on exactly one, opens
 * it and reads the serial from its device information record. Failures are logged and answered
 * with an empty text, so a caller cannot tell their causes apart.
 */
#include "keyutil/numis/NumisCore.h"

#include "keyutil/KeyDevice.h"
#include "platform/core/StringConv.h"
#include "platform/ui/WinUser.h"
#include "skf/base/SkfLog.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

// What the record's serial field holds.
constexpr size_t SERIAL_MAX = UK_DEVINFO_SERIAL_LEN_OFFSET - UK_DEVINFO_SERIAL_OFFSET;

std::u16string Ansi(const char* pText, size_t cb)
{
    if (cb == 0) return {};
    // One unit per input byte is room enough for ANSI text; the result is then cut to the units
    // really converted, or to nothing if the conversion fails.
    std::u16string wide(cb, u'\0');
    const int cch = MultiByteToWideChar(CP_ACP, 0, pText, static_cast<int>(cb), wide.data(),
                                        static_cast<int>(wide.size()));
    wide.resize(cch > 0 ? static_cast<size_t>(cch) : 0);
    return wide;
}

} // namespace

void InitNumisCore()
{
    InitDevEnv();
    SetLogConfig(NUMIS_LOG_LEVEL, NUMIS_LOG_TAG, NUMIS_LOG_PREFIX);
}

std::u16string GetUNumis()
{
    WriteLog(LOG_LEVEL_DEBUG, "%s start...", "CNumisCtrl::GetUNumis");
    if (!DeviceLibraryBound()) {
        WriteLog(LOG_LEVEL_ERROR, "%s InitTrue err", "CNumisCtrl::GetUNumis");
        // A binding that failed when the control was constructed is tried once more here.
        InitDevEnv();
        if (!DeviceLibraryBound()) return {};
    }
    TokenNames names;
    if (ULONG rv = names.Enum()) {
        WriteLog(LOG_LEVEL_ERROR, "g_FuncList->uk_EnumToken error[%d]", rv);
        return {};
    }
    if (names.count == 0) {
        MessageBoxW(nullptr, NUMIS_MSG_NO_KEY, NUMIS_MSG_CAPTION, MB_OK);
        WriteLog(LOG_LEVEL_ERROR, "There is NO key！");
        return {};
    }
    if (names.count > 1) {
        MessageBoxW(nullptr, NUMIS_MSG_ONE_KEY, NUMIS_MSG_CAPTION, MB_OK);
        WriteLog(LOG_LEVEL_ERROR, "There is more than one key！");
        return {};
    }
    OpenKey key;
    if (ULONG rv = g_FuncList->OpenToken(names.First(), &key.h)) {
        key.h = nullptr;
        WriteLog(LOG_LEVEL_ERROR, "g_FuncList->OpenToken error[%d]", rv);
        return {};
    }
    // The record goes both ways: byte 0 asks for the serial, and the call fills in the text and
    // its length at their offsets.
    std::array<BYTE, UK_DEVINFO_LEN> request{};
    request[0] = UK_DEVINFO_SERIAL;
    if (ULONG rv = g_FuncList->GetDevInfo(key.h, request.data())) {
        WriteLog(LOG_LEVEL_ERROR, "获取设备序列号失败[%#x]", rv);
        return {};
    }
    uint32_t cb = 0;
    // Copied as bytes, so the offset need not be aligned for a 32-bit read.
    std::memcpy(&cb, request.data() + UK_DEVINFO_SERIAL_LEN_OFFSET, sizeof cb);
    // Within the record's field, whatever the length says.
    cb = std::min<uint32_t>(cb, SERIAL_MAX);
    const auto* serial = reinterpret_cast<const char*>(request.data() + UK_DEVINFO_SERIAL_OFFSET);
    WriteLog(LOG_LEVEL_DEBUG, "%s end...", "CNumisCtrl::GetUNumis");
    return Ansi(serial, cb);
}
