/*
 * Finds the plugged-in keys by their USB vendor and product ids and gives a device path for each.
 * UK_USB_EnumDevice goes through the present USB interfaces, ParseVidPid takes the ids out of a
 * path, and GetChildDevicePath turns a match into the path of the CD-ROM, HID or disk device below
 * it, with the help of GetInterfacePath. The paths are gathered as UTF-16 first and become
 * fixed-size byte entries at the end, once the caller's room has been checked.
 */
#include "keyutil/KeyUtilInternal.h"
#include "platform/core/StringConv.h"
#include "platform/core/WideString.h"
#include "platform/core/WinVersion.h"
#include "platform/devices/SetupApi.h"
#include "skf/base/SkfLog.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr DWORD WINDOWS_2000_MAJOR = 5;
// The walk down the bus relations stops here whatever the tree says.
constexpr int DESCENDANT_DEPTH_MAX = 32;
// Interface classes of the key's own device, in the order they are looked for.
const GUID* const KEY_INTERFACE_CLASSES[] = {&GUID_DEVINTERFACE_CDROM, &GUID_DEVINTERFACE_HID,
                                             &GUID_DEVINTERFACE_DISK};

struct DevInfoListFree {
    void operator()(void* h) const { SetupDiDestroyDeviceInfoList(h); }
};
using DevInfoList = std::unique_ptr<void, DevInfoListFree>;

DevInfoList OpenClassList(const GUID& classGuid)
{
    // INVALID_HANDLE_VALUE is not null, so it is turned into null: callers can then test the list
    // with ! and the deleter does not run on it.
    HDEVINFO h =
        SetupDiGetClassDevsW(&classGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    return DevInfoList(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// Copies the text, cut to fit UKLR_PATH_LEN units with its NUL.
void CopyPath(WCHAR* szTo, const std::u16string& from)
{
    size_t cch = std::min(from.size(), UKLR_PATH_LEN - 1);
    from.copy(szTo, cch);
    szTo[cch] = u'\0';
}

// The interface's path, or empty.
std::u16string InterfaceDetail(HDEVINFO hList, SP_DEVICE_INTERFACE_DATA& data)
{
    DWORD needed = 0;
    // This call has no buffer and is expected to fail; it is made for the size it puts in needed,
    // so its result is not checked.
    SetupDiGetDeviceInterfaceDetailW(hList, &data, nullptr, 0, &needed, nullptr);
    if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return {};
    std::vector<BYTE> buffer(needed);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
    // cbSize is the size of the fixed structure, not of the allocation, or the call is refused.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(hList, &data, detail, needed, nullptr, nullptr))
        return {};
    return detail->DevicePath;
}

// The bus-relation children of the device, in order.
std::vector<std::u16string> Children(const std::u16string& id)
{
    std::vector<std::u16string> children;
    ULONG cch = 0;
    if (CM_Get_Device_ID_List_SizeW(&cch, id.c_str(), CM_GETIDLIST_FILTER_BUSRELATIONS) !=
            CR_SUCCESS ||
        cch == 0) {
        return children;
    }
    std::vector<WCHAR> list(cch);
    if (CM_Get_Device_ID_ListW(id.c_str(), list.data(), cch, CM_GETIDLIST_FILTER_BUSRELATIONS) !=
        CR_SUCCESS) {
        return children;
    }
    list.back() = u'\0';
    // The list holds strings with a NUL after each and an empty string at the end, so one step is
    // the text's length plus 1.
    for (const WCHAR* p = list.data(); *p != u'\0'; p += std::u16string_view(p).size() + 1)
        children.emplace_back(p);
    return children;
}

} // namespace

DWORD ParseVidPid(LPCWSTR szDevicePath, ULONG* pulVendorId, ULONG* pulProductId)
{
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (GetVersionExW(&version) && version.dwMajorVersion < WINDOWS_2000_MAJOR) {
        WriteLog(LOG_LEVEL_ERROR, "---->This isn't win2k or later system......");
        return UKLR_OLD_SYSTEM;
    }
    std::u16string path = szDevicePath != nullptr ? szDevicePath : u"";
    size_t first = path.find(u'#');
    if (first == std::u16string::npos) {
        WriteLog(LOG_LEVEL_ERROR, "---->Device name invalid......");
        return UKLR_DEVICE_NAME_INVALID;
    }
    size_t second = path.find(u'#', first + 1);
    std::u16string part = path.substr(
        first + 1, second == std::u16string::npos ? std::u16string::npos : second - first - 1);
    // The literal parts of the sscanf format match lower case only.
    for (WCHAR& c : part)
        c = ToLowerW(c);
    unsigned vid = 0, pid = 0;
    // A part that does not match leaves the ids 0, which are no key.
    std::sscanf(Utf16ToUtf8String(part).c_str(), "vid_%04x&pid_%04x", &vid, &pid);
    *pulVendorId = vid;
    *pulProductId = pid;
    return UKLR_OK;
}

DWORD GetInterfacePath(LPCWSTR szInstanceId, const GUID& classGuid, WCHAR* szPath)
{
    DevInfoList list = OpenClassList(classGuid);
    if (!list) return UKLR_DEVICE_LIST_FAILED;
    SP_DEVINFO_DATA device{sizeof device, {}, 0, 0};
    if (!SetupDiOpenDeviceInfoW(list.get(), szInstanceId, nullptr, 0, &device))
        return UKLR_NO_INTERFACE;
    SP_DEVICE_INTERFACE_DATA data{sizeof data, {}, 0, 0};
    // Index 0 together with the device asks for that device's first interface of the class; a
    // device without one ends here.
    if (!SetupDiEnumDeviceInterfaces(list.get(), &device, &classGuid, 0, &data))
        return UKLR_NO_INTERFACE;
    std::u16string path = InterfaceDetail(list.get(), data);
    if (path.empty()) return UKLR_NO_INTERFACE;
    // szPath is written on success only, and GetChildDevicePath relies on that to keep its
    // fallback.
    CopyPath(szPath, path);
    return UKLR_OK;
}

DWORD GetChildDevicePath(WCHAR* szResult, LPCWSTR szUsbDevicePath)
{
    std::u16string path = szUsbDevicePath;
    for (WCHAR& c : path)
        c = ToLowerW(c);
    // The lower-cased USB path is the answer until a better one is found. It stays when no id can
    // be cut from it or no interface class matches, and the result is UKLR_OK then too.
    CopyPath(szResult, path);
    size_t u = path.find(u'u');
    size_t hash = path.rfind(u'#');
    if (u == std::u16string::npos || hash == std::u16string::npos || hash <= u) return UKLR_OK;
    std::u16string id = path.substr(u, hash - u);
    for (WCHAR& c : id)
        if (c == u'#') c = u'\\';
    // Follows the first child at each level until a device has no children; siblings are not
    // looked at.
    for (int depth = 0; depth < DESCENDANT_DEPTH_MAX; ++depth) {
        std::vector<std::u16string> children = Children(id);
        if (children.empty()) break;
        id = children.front();
    }
    for (const GUID* classGuid : KEY_INTERFACE_CLASSES)
        if (GetInterfacePath(id.c_str(), *classGuid, szResult) == UKLR_OK) return UKLR_OK;
    return UKLR_OK;
}

DWORD UK_USB_EnumDevice(ULONG* pulCount, char* pszNames)
{
    WriteLog(LOG_LEVEL_DEBUG, "UK_USB_EnumDevice Start......");
    DevInfoList list = OpenClassList(GUID_DEVINTERFACE_USB_DEVICE);
    if (!list) {
        WriteLog(LOG_LEVEL_ERROR, "---->SetupDiGetClassDevs ......");
        return UKLR_DEVICE_LIST_FAILED;
    }
    std::vector<std::u16string> keys;
    // The index counts USB interfaces of any kind, so other devices use up the eight as well.
    for (DWORD i = 0; i < UKLR_MAX_DEVICES; ++i) {
        SP_DEVICE_INTERFACE_DATA data{sizeof data, {}, 0, 0};
        if (!SetupDiEnumDeviceInterfaces(list.get(), nullptr, &GUID_DEVINTERFACE_USB_DEVICE, i,
                                         &data)) {
            break;
        }
        std::u16string path = InterfaceDetail(list.get(), data);
        ULONG vid = 0, pid = 0;
        if (path.empty() || ParseVidPid(path.c_str(), &vid, &pid) != UKLR_OK) continue;
        if (vid != UK_VENDOR_ID || pid != UK_PRODUCT_ID) continue;
        WCHAR child[UKLR_PATH_LEN];
        GetChildDevicePath(child, path.c_str());
        keys.emplace_back(child);
    }
    ULONG found = static_cast<ULONG>(keys.size());
    // A null pszNames asks for the count alone, and *pulCount is then not read. When the room is
    // short, the names stay untouched.
    if (pszNames != nullptr && *pulCount < found) {
        WriteLog(LOG_LEVEL_ERROR, "---->UKLR_BUFFER_TOO_SMALL ......");
        *pulCount = found;
        return UKLR_BUFFER_TOO_SMALL;
    }
    if (pszNames != nullptr) {
        for (ULONG i = 0; i < found; ++i) {
            // Entry i starts at byte i * 260, so the third key's path is at 520.
            char* entry = pszNames + i * UKLR_PATH_LEN;
            std::fill(entry, entry + UKLR_PATH_LEN, '\0');
            // At most UKLR_PATH_LEN - 1 bytes, so that the entry keeps its NUL.
            int cb = WideCharToMultiByte(CP_ACP, 0, keys[i].c_str(), -1, entry, UKLR_PATH_LEN,
                                         nullptr, nullptr);
            // The conversion gives 0 when it fails, for instance because the text does not fit the
            // entry; the UTF-8 form, cut to 259 bytes, then takes its place.
            if (cb == 0) {
                std::string text = Utf16ToUtf8String(keys[i]);
                text.resize(std::min(text.size(), UKLR_PATH_LEN - 1));
                text.copy(entry, text.size());
            }
            entry[UKLR_PATH_LEN - 1] = '\0';
        }
    }
    *pulCount = found;
    WriteLog(LOG_LEVEL_DEBUG, "UK_USB_EnumDevice End ......");
    return UKLR_OK;
}
