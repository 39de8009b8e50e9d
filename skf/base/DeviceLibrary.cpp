#include "skf/base/DeviceLibrary.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/loader/LibLoader.h"
#include "platform/ukey/UKeyLoader.h"
#include "skf/base/SkfLog.h"

UK_FUNCTION_LIST* g_FuncList = nullptr;
int g_initTrue = 0;

namespace {

HMODULE g_hDeviceLibrary = nullptr;
// A constant: the library's constructors log with it before its dynamic initialisation ran.
constexpr const char* LIBRARY_NAME = kUKeyLibraryNameA;

// Loads the library and takes its table. 0, or the error; the library stays loaded only with
// its table. bReportCodes logs both failures with their codes, else only the load failure.
DWORD BindDeviceLibrary(bool bReportCodes)
{
    HMODULE h = LoadUKeyLibrary();
    if (h == nullptr) {
        DWORD error = GetLastError();
        if (bReportCodes)
            WriteLog(LOG_LEVEL_ERROR, "LoadLibrary[%s] err[%#x]", LIBRARY_NAME, error);
        else
            WriteLog(LOG_LEVEL_ERROR, "无法加载动态库[%s]", LIBRARY_NAME);
        return error != ERROR_SUCCESS ? error : ERROR_MOD_NOT_FOUND;
    }
    auto get = reinterpret_cast<UK_GetFunctionList>(GetProcAddress(h, "ukGetFunctionList"));
    UK_FUNCTION_LIST* table = nullptr;
    if (get == nullptr || get(&table) != UK_OK || table == nullptr) {
        DWORD error = get == nullptr ? GetLastError() : ERROR_PROC_NOT_FOUND;
        FreeLibrary(h);
        if (bReportCodes)
            WriteLog(LOG_LEVEL_ERROR, "GetProcAddress[ukGetFunctionList] err[%#x]", error);
        return error != ERROR_SUCCESS ? error : ERROR_PROC_NOT_FOUND;
    }
    g_hDeviceLibrary = h;
    g_FuncList = table;
    return ERROR_SUCCESS;
}

} // namespace

void LoadDeviceLibrary()
{
    if (BindDeviceLibrary(false) != ERROR_SUCCESS) return;
    if (g_FuncList->Initialize != nullptr) g_FuncList->Initialize(UK_APPLICATION_NAME);
}

void UnloadDeviceLibrary()
{
    if (g_FuncList != nullptr && g_FuncList->Finalize != nullptr) g_FuncList->Finalize(0);
    g_FuncList = nullptr;
    g_initTrue = 0;
    if (g_hDeviceLibrary != nullptr) FreeLibrary(g_hDeviceLibrary);
    g_hDeviceLibrary = nullptr;
}

DWORD InitDevEnv()
{
    g_initTrue = 0;
    // Bound before: the library is never unloaded, so the table still holds.
    if (g_FuncList != nullptr && g_hDeviceLibrary != nullptr) {
        g_initTrue = 1;
        return ERROR_SUCCESS;
    }
    DWORD error = BindDeviceLibrary(true);
    if (error == ERROR_SUCCESS) g_initTrue = 1;
    return error;
}
