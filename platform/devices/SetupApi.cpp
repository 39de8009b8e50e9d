/*
 * Answers Windows-style questions about present devices and their interfaces from the Linux sysfs
 * tree. A class query lists candidate folders, gives each an instance id and an interface path,
 * and keeps the results in a heap-allocated set whose address is the handle. The enumeration and
 * detail calls read only that set, while opening a device by id reads the tree again and can add
 * to the set. A handle comes from SetupDiGetClassDevsW and is good until
 * SetupDiDestroyDeviceInfoList. The CM_ calls use no set: they resolve a parent's id to its folder
 * and list the children afresh on each call.
 */
#include "platform/devices/SetupApi.h"

#include "platform/core/Guid.h"
#include "platform/core/LastError.h"
#include "platform/core/StateRoot.h"
#include "platform/core/StringConv.h"
#include "platform/core/WideString.h"
#include "platform/core/WinError.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr char SYSFS_ROOT_SETTING[] = "ZELVANE_SYSFS_ROOT";
constexpr char SYSFS_ROOT_DEFAULT[] = "/sys";
constexpr size_t ATTRIBUTE_MAX = 256;
// Longer serials, or ones with characters an id cannot carry, are not used in ids.
constexpr size_t SERIAL_ID_MAX = 126;
// Counts the enumerator too, so a SYSFS id can reach at most 63 folders below the devices folder.
constexpr size_t ID_COMPONENTS_MAX = 64;
constexpr char16_t USB_ENUMERATOR[] = u"USB";
constexpr char16_t SYSFS_ENUMERATOR[] = u"SYSFS";

struct Device {
    std::u16string id;
    // A path with its links resolved, so that comparing strings is enough to tell whether two
    // entries are the same device.
    std::string folder;
};

struct Interface {
    size_t device; // index into the set's devices
    std::u16string path;
};

// Both vectors only grow while the set lives. The indices handed out to callers as DevInst and
// Reserved therefore keep their meaning until the set is destroyed.
struct DeviceInfoSet {
    GUID classGuid;
    std::vector<Device> devices;
    std::vector<Interface> interfaces;
};

// Guards membership in g_sets, not the contents of a set; callers must not destroy or extend a set
// while another thread is using it.
std::mutex g_setsLock;
std::set<DeviceInfoSet*> g_sets;

// Compares the handle as a pointer value without following it, so null, INVALID_HANDLE_VALUE or a
// handle already destroyed gives null instead of a bad read.
DeviceInfoSet* FindSet(HDEVINFO h)
{
    std::lock_guard lock(g_setsLock);
    auto it = g_sets.find(static_cast<DeviceInfoSet*>(h));
    return it == g_sets.end() ? nullptr : *it;
}

// The environment is read on each call, so a changed setting applies to the next query; an empty
// value counts as unset.
std::string SysfsRoot()
{
    const char* root = std::getenv(SYSFS_ROOT_SETTING);
    return root != nullptr && root[0] != '\0' ? root : SYSFS_ROOT_DEFAULT;
}

// The entries under bus and class are links into the devices folder. Resolving them gives each
// device one path however it was found; a dangling link or a non-folder gives nullopt.
std::optional<std::string> RealFolder(const std::string& path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
    struct stat st {};
    if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return std::string(resolved);
}

bool IsDevice(const std::string& folder)
{
    struct stat st {};
    return stat((folder + "/uevent").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Entry names of a folder in name order, hidden ones aside.
std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    // A folder that cannot be opened reads as empty, which lets callers probe for subfolders such
    // as block without checking first.
    if (dir == nullptr) return names;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(dir);
    // readdir promises no order. Sorting makes the member numbering repeatable for an unchanged
    // tree; it goes by bytes, so 1-10 comes before 1-2.
    std::sort(names.begin(), names.end());
    return names;
}

// Uses lstat so that a link to a folder does not count. Device folders hold links to other parts
// of the tree, which would otherwise pass for children.
bool IsPlainFolder(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> ReadAttribute(const std::string& folder, const char* name)
{
    std::vector<BYTE> data;
    if (ReadSmallFile(folder + "/" + name, data, ATTRIBUTE_MAX) != ERROR_SUCCESS)
        return std::nullopt;
    std::string text(data.begin(), data.end());
    // Sysfs ends attribute text with a newline, which must not end up in an id. An attribute with
    // nothing else in it comes back as an empty string, not as nullopt.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Accepts exactly four hex digits of either case: "1a2B" gives 0x1A2B, or 6699. The length check
// also rules out overflow and keeps the value within the four digits that UsbDeviceId prints.
std::optional<unsigned> ReadHexId(const std::string& folder, const char* name)
{
    std::optional<std::string> text = ReadAttribute(folder, name);
    if (!text || text->size() != 4) return std::nullopt;
    unsigned value = 0;
    for (char c : *text) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
}

// A serial a device reports is outside input: it names the device only when it is plain
// printable text without the separators of ids and paths.
bool SerialFitsId(const std::string& serial)
{
    if (serial.empty() || serial.size() > SERIAL_ID_MAX) return false;
    return std::all_of(serial.begin(), serial.end(), [](char c) {
        // Bytes above 0x7F fail whether char is signed or not: they are either negative, and so
        // below the space, or not less than 0x7F.
        return c > ' ' && c < 0x7F && c != '\\' && c != '#' && c != '/' && c != ',';
    });
}

std::string BaseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ParentFolder(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Vendor 1234 and product abcd in folder 1-2, with no usable serial, give
// USB\VID_1234&PID_ABCD\1-2. Nullopt means the folder is no USB device, which other methods use as
// their test for one.
std::optional<std::u16string> UsbDeviceId(const std::string& folder)
{
    std::optional<unsigned> vid = ReadHexId(folder, "idVendor");
    std::optional<unsigned> pid = ReadHexId(folder, "idProduct");
    if (!vid || !pid) return std::nullopt;
    std::optional<std::string> serial = ReadAttribute(folder, "serial");
    // The folder name stands for the port, so an id built from it changes when the device is
    // plugged in elsewhere; one built from a serial does not.
    std::string instance = serial && SerialFitsId(*serial) ? *serial : BaseName(folder);
    char hwid[32];
    // Needs 19 characters and the terminator, as both numbers are at most 0xFFFF.
    std::snprintf(hwid, sizeof hwid, "\\VID_%04X&PID_%04X\\", *vid, *pid);
    return USB_ENUMERATOR + Utf8ToUtf16String(hwid + instance);
}

// A USB device is named by its ids, any other by its path: with the root /sys/devices, the folder
// /sys/devices/pci0000:00/0000:00:14.0 becomes SYSFS\pci0000:00\0000:00:14.0. ResolveId is the
// reverse and must change together with this.
std::optional<std::u16string> DeviceId(const std::string& devicesRoot, const std::string& folder)
{
    if (std::optional<std::u16string> usb = UsbDeviceId(folder)) return usb;
    // The length test comes first because the last test indexes just past the root. The slash test
    // keeps a sibling such as /sys/devices2 from matching the root as a mere prefix.
    if (folder.size() <= devicesRoot.size() + 1 ||
        folder.compare(0, devicesRoot.size(), devicesRoot) != 0 ||
        folder[devicesRoot.size()] != '/') {
        return std::nullopt;
    }
    std::string relative = folder.substr(devicesRoot.size() + 1);
    std::replace(relative.begin(), relative.end(), '/', '\\');
    return std::u16string(SYSFS_ENUMERATOR) + u"\\" + Utf8ToUtf16String(relative);
}

bool SameText(const std::u16string& a, const std::u16string& b)
{
    return _wcsicmp(a.c_str(), b.c_str()) == 0;
}

// Empty parts are kept, so a doubled or trailing backslash shows up as an empty part that
// ResolveId can refuse. There is at least one part, even for an empty id.
std::vector<std::u16string> SplitId(const std::u16string& id)
{
    std::vector<std::u16string> parts;
    size_t start = 0;
    while (true) {
        size_t end = id.find(u'\\', start);
        parts.push_back(id.substr(start, end == std::u16string::npos ? end : end - start));
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    return parts;
}

// The USB devices of the tree, in the order of bus/usb/devices; root hubs are no devices of
// the USB device class.
std::vector<std::string> UsbDeviceFolders(const std::string& root)
{
    std::vector<std::string> folders;
    std::string bus = root + "/bus/usb/devices";
    for (const std::string& name : Entries(bus)) {
        if (name.rfind("usb", 0) == 0) continue;
        std::optional<std::string> folder = RealFolder(bus + "/" + name);
        // The bus folder also lists the interfaces of each device, such as 1-2:1.0. They carry no
        // idVendor and drop out here.
        if (folder && IsDevice(*folder) && UsbDeviceId(*folder)) folders.push_back(*folder);
    }
    return folders;
}

// The device folder of an instance id, when the device is present.
std::optional<std::string> ResolveId(const std::u16string& id)
{
    std::string root = SysfsRoot();
    std::vector<std::u16string> parts = SplitId(id);
    if (parts.size() < 2 || parts.size() > ID_COMPONENTS_MAX) return std::nullopt;
    // A USB id does not tell the folder, so the id of each present device is built again and
    // compared without regard to case. If two devices share an id, the first in bus order is
    // taken.
    if (SameText(parts[0], USB_ENUMERATOR)) {
        for (const std::string& folder : UsbDeviceFolders(root))
            if (SameText(*UsbDeviceId(folder), id)) return folder;
        return std::nullopt;
    }
    if (!SameText(parts[0], SYSFS_ENUMERATOR)) return std::nullopt;
    std::optional<std::string> devicesRoot = RealFolder(root + "/devices");
    if (!devicesRoot) return std::nullopt;
    // Walked one plain folder at a time, so that no "..", link or separator leads elsewhere.
    std::string folder = *devicesRoot;
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::u16string& part = parts[i];
        if (part.empty() || part == u"." || part == u".." || part.find(u'/') != part.npos)
            return std::nullopt;
        std::string exact = Utf16ToUtf8String(part);
        std::optional<std::string> next;
        // The exact name is tried first, so it wins over a name that differs only in case;
        // otherwise the first such match in name order is taken.
        if (IsPlainFolder(folder + "/" + exact)) {
            next = folder + "/" + exact;
        } else {
            for (const std::string& name : Entries(folder)) {
                if (SameText(Utf8ToUtf16String(name), part) && IsPlainFolder(folder + "/" + name)) {
                    next = folder + "/" + name;
                    break;
                }
            }
        }
        if (!next) return std::nullopt;
        folder = *next;
    }
    // Only the last folder has to be a device. Folders on the way, such as block, may be mere
    // groupings.
    if (!IsDevice(folder)) return std::nullopt;
    return folder;
}

// Whether the device's folder holds a class device of the interface class.
bool HasInterface(const std::string& folder, const GUID& classGuid)
{
    auto holds = [&](const char* sub, auto match) {
        for (const std::string& name : Entries(folder + "/" + sub))
            if (match(name)) return true;
        return false;
    };
    if (classGuid == GUID_DEVINTERFACE_USB_DEVICE) return UsbDeviceId(folder).has_value();
    if (classGuid == GUID_DEVINTERFACE_CDROM)
        return holds("block", [](const std::string& n) { return n.rfind("sr", 0) == 0; });
    if (classGuid == GUID_DEVINTERFACE_DISK) {
        return holds("block", [](const std::string& n) {
            // Whole disks only: sda and sdab match, while sda1 and a bare sd do not.
            return n.size() > 2 && n.rfind("sd", 0) == 0 &&
                   std::all_of(n.begin() + 2, n.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        });
    }
    if (classGuid == GUID_DEVINTERFACE_HID)
        return holds("hidraw", [](const std::string& n) { return n.rfind("hidraw", 0) == 0; });
    // A class not handled above has no interfaces, so a query for it yields an empty set rather
    // than an error.
    return false;
}

// Device folders that may have an interface of the class, in the order of their listing.
std::vector<std::string> ClassCandidates(const std::string& root, const GUID& classGuid)
{
    if (classGuid == GUID_DEVINTERFACE_USB_DEVICE) return UsbDeviceFolders(root);
    // Any class other than HID falls to the block listing; for an unknown one HasInterface then
    // rejects each entry.
    const char* classFolder = classGuid == GUID_DEVINTERFACE_HID ? "/class/hidraw" : "/class/block";
    std::vector<std::string> folders;
    std::string listing = root + classFolder;
    for (const std::string& name : Entries(listing)) {
        std::optional<std::string> node = RealFolder(listing + "/" + name);
        if (!node) continue;
        // <device>/block/sr0, <device>/hidraw/hidraw0
        std::string device = ParentFolder(ParentFolder(*node));
        // A partition sits one folder deeper than its disk, so two steps up from it end at the
        // block folder, which is no device. The search through folders lists a device with several
        // matching nodes once.
        if (IsDevice(device) && HasInterface(device, classGuid) &&
            std::find(folders.begin(), folders.end(), device) == folders.end()) {
            folders.push_back(device);
        }
    }
    return folders;
}

// Interface paths carry the class in lower case.
std::u16string GuidText(const GUID& g)
{
    WCHAR text[GUID_STRING_CHARS + 1];
    StringFromGUID2(g, text, GUID_STRING_CHARS + 1);
    for (WCHAR& c : text)
        c = ToLowerW(c);
    return text;
}

// \\?\<enumerator>#<hardware id>#<instance...>#{class}, the first two in lower case.
std::u16string InterfacePath(const std::u16string& id, const GUID& classGuid)
{
    std::vector<std::u16string> parts = SplitId(id);
    std::u16string path = u"\\\\?\\";
    for (size_t i = 0; i < parts.size(); ++i) {
        std::u16string part = parts[i];
        if (i < 2)
            for (char16_t& c : part)
                c = ToLowerW(c);
        path += part + u"#";
    }
    return path + GuidText(classGuid);
}

// Adds the device (once) and its interface of the set's class; its index.
size_t AddDevice(DeviceInfoSet& set, const std::u16string& id, const std::string& folder)
{
    // Opening a device that is already in the set returns its old index, so its DevInst stays the
    // same and its interface is not listed twice.
    for (size_t i = 0; i < set.devices.size(); ++i)
        if (set.devices[i].folder == folder) return i;
    set.devices.push_back(Device{id, folder});
    size_t index = set.devices.size() - 1;
    // A device opened by id may lack the set's class; it then joins the devices but adds no
    // interface to enumerate.
    if (HasInterface(folder, set.classGuid))
        set.interfaces.push_back(Interface{index, InterfacePath(id, set.classGuid)});
    return index;
}

// DevInst is the index plus one, which leaves 0 to mean no device. cbSize is not touched, so
// callers check it beforehand.
void FillDevInfo(size_t index, PSP_DEVINFO_DATA data)
{
    data->ClassGuid = GUID{};
    data->DevInst = static_cast<DEVINST>(index + 1);
    data->Reserved = 0;
}

// Reverses FillDevInfo: in a set of two devices, DevInst 1 and 2 give index 0 and 1, and 0 or 3
// gives nullopt. The number does not tell which set it came from, so a record belongs with its own
// set.
std::optional<size_t> DeviceIndex(const DeviceInfoSet& set, const SP_DEVINFO_DATA* data)
{
    if (data->cbSize != sizeof(SP_DEVINFO_DATA) || data->DevInst == 0 ||
        data->DevInst > set.devices.size()) {
        return std::nullopt;
    }
    return data->DevInst - 1;
}

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// The bus-relation children of the device the filter names.
CONFIGRET ChildIds(LPCWSTR pszFilter, ULONG ulFlags, std::u16string& list)
{
    if (pszFilter == nullptr) return CR_INVALID_POINTER;
    if (ulFlags != CM_GETIDLIST_FILTER_BUSRELATIONS) return CR_INVALID_FLAG;
    std::optional<std::string> folder = ResolveId(pszFilter);
    if (!folder) return CR_NO_SUCH_DEVNODE;
    std::optional<std::string> devicesRoot = RealFolder(SysfsRoot() + "/devices");
    list.clear();
    for (const std::string& name : Entries(*folder)) {
        std::string child = *folder + "/" + name;
        // The ep_ folders describe USB endpoints, which have a uevent file as devices do and would
        // otherwise be listed as children.
        if (name.rfind("ep_", 0) == 0 || !IsPlainFolder(child) || !IsDevice(child)) continue;
        std::optional<std::u16string> id = DeviceId(devicesRoot.value_or(""), child);
        if (id) list += *id + u'\0';
    }
    // Closes the list with a second NUL: ids of 10 and 12 characters make 11 + 13 + 1 = 25. A
    // device without children gives a single NUL and still succeeds.
    list += u'\0';
    return CR_SUCCESS;
}

} // namespace

// Takes a snapshot: devices that come or go later do not change the set. Finding none still
// returns a valid handle, which must be destroyed like any other.
HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, LPCWSTR /*Enumerator*/, HWND /*hwndParent*/,
                              DWORD Flags)
{
    if (Flags != (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    if (ClassGuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_unique<DeviceInfoSet>();
    set->classGuid = *ClassGuid;
    std::string root = SysfsRoot();
    std::optional<std::string> devicesRoot = RealFolder(root + "/devices");
    for (const std::string& folder : ClassCandidates(root, *ClassGuid)) {
        std::optional<std::u16string> id = DeviceId(devicesRoot.value_or(""), folder);
        if (id) AddDevice(*set, *id, folder);
    }
    std::lock_guard lock(g_setsLock);
    // Inserted before release, so that the unique_ptr still frees the set if the insertion throws.
    g_sets.insert(set.get());
    return set.release();
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    ::DeviceInfoSet* set = FindSet(DeviceInfoSet);
    if (set == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    std::optional<size_t> device;
    if (DeviceInfoData != nullptr) {
        device = DeviceIndex(*set, DeviceInfoData);
        if (!device) return Fail(ERROR_INVALID_PARAMETER);
    }
    // A class other than the set's own is answered as an enumeration that has ended, not as a bad
    // argument.
    if (!(*InterfaceClassGuid == set->classGuid)) return Fail(ERROR_NO_MORE_ITEMS);
    // Counts only interfaces that pass the device filter. If the interfaces belong to devices 0,
    // 1, 1 and the filter is device 1, MemberIndex 1 skips the first, counts the second as 0 and
    // returns the third.
    DWORD seen = 0;
    for (size_t i = 0; i < set->interfaces.size(); ++i) {
        if (device && set->interfaces[i].device != *device) continue;
        if (seen++ != MemberIndex) continue;
        DeviceInterfaceData->InterfaceClassGuid = set->classGuid;
        DeviceInterfaceData->Flags = SPINT_ACTIVE;
        // The position plus one is the link to SetupDiGetDeviceInterfaceDetailW, which refuses 0;
        // callers must pass the record on unchanged.
        DeviceInterfaceData->Reserved = i + 1;
        return TRUE;
    }
    return Fail(ERROR_NO_MORE_ITEMS);
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet,
                                      PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData)
{
    ::DeviceInfoSet* set = FindSet(DeviceInfoSet);
    if (set == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (DeviceInterfaceData == nullptr ||
        DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        DeviceInterfaceData->Reserved == 0 ||
        DeviceInterfaceData->Reserved > set->interfaces.size()) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const Interface& item = set->interfaces[DeviceInterfaceData->Reserved - 1];
    size_t needed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                    (item.path.size() + 1) * sizeof(WCHAR);
    // Written before the buffer is looked at, so that a call failing for lack of space still tells
    // the caller how much to allocate.
    if (RequiredSize != nullptr) *RequiredSize = static_cast<DWORD>(needed);
    // The usual first call passes no buffer and size 0; ERROR_INSUFFICIENT_BUFFER is its expected
    // answer. A missing buffer with a nonzero size is a caller's mistake and gets a different
    // error.
    if (DeviceInterfaceDetailData == nullptr) {
        if (DeviceInterfaceDetailDataSize != 0) return Fail(ERROR_INVALID_USER_BUFFER);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // cbSize is the fixed size of the structure, not the length of the buffer, which comes in its
    // own parameter.
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (DeviceInterfaceDetailDataSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(DeviceInterfaceDetailData->DevicePath, item.path.c_str(),
                (item.path.size() + 1) * sizeof(WCHAR));
    if (DeviceInfoData != nullptr) {
        if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
            return Fail(ERROR_INVALID_USER_BUFFER);
        FillDevInfo(item.device, DeviceInfoData);
    }
    return TRUE;
}

BOOL SetupDiOpenDeviceInfoW(HDEVINFO DeviceInfoSet, LPCWSTR DeviceInstanceId, HWND /*hwndParent*/,
                            DWORD /*OpenFlags*/, PSP_DEVINFO_DATA DeviceInfoData)
{
    ::DeviceInfoSet* set = FindSet(DeviceInfoSet);
    if (set == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (DeviceInstanceId == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // Checked before the device is added, so a refused call leaves the set as it was.
    if (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    std::optional<std::string> folder = ResolveId(DeviceInstanceId);
    if (!folder) return Fail(ERROR_NO_SUCH_DEVINST);
    std::optional<std::string> devicesRoot = RealFolder(SysfsRoot() + "/devices");
    // Built from the folder rather than copied from the caller, so the stored id has the tree's
    // own spelling even when the request differed in case.
    std::optional<std::u16string> id = DeviceId(devicesRoot.value_or(""), *folder);
    if (!id) return Fail(ERROR_NO_SUCH_DEVINST);
    size_t index = AddDevice(*set, *id, *folder);
    if (DeviceInfoData != nullptr) FillDevInfo(index, DeviceInfoData);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    ::DeviceInfoSet* set = nullptr;
    {
        // Finding and erasing happen under one lock, so of two calls with the same handle only one
        // gets the pointer to delete; the other reports ERROR_INVALID_HANDLE.
        std::lock_guard lock(g_setsLock);
        auto it = g_sets.find(static_cast<::DeviceInfoSet*>(DeviceInfoSet));
        if (it != g_sets.end()) {
            set = *it;
            g_sets.erase(it);
        }
    }
    if (set == nullptr) return Fail(ERROR_INVALID_HANDLE);
    delete set;
    return TRUE;
}

// The length is in characters, not bytes, and includes the NUL after each id and the closing one.
CONFIGRET CM_Get_Device_ID_List_SizeW(ULONG* pulLen, LPCWSTR pszFilter, ULONG ulFlags)
{
    if (pulLen == nullptr) return CR_INVALID_POINTER;
    *pulLen = 0;
    std::u16string list;
    CONFIGRET cr = ChildIds(pszFilter, ulFlags, list);
    if (cr == CR_SUCCESS) *pulLen = static_cast<ULONG>(list.size());
    return cr;
}

CONFIGRET CM_Get_Device_ID_ListW(LPCWSTR pszFilter, WCHAR* Buffer, ULONG BufferLen, ULONG ulFlags)
{
    if (Buffer == nullptr || BufferLen == 0) return CR_INVALID_POINTER;
    // Leaves an empty string in the buffer for the failures below.
    Buffer[0] = u'\0';
    std::u16string list;
    CONFIGRET cr = ChildIds(pszFilter, ulFlags, list);
    if (cr != CR_SUCCESS) return cr;
    // The list already contains its terminators, so a buffer of exactly its size is enough. The
    // children are read anew here, so one that arrived after the size call can lead to
    // CR_BUFFER_SMALL, and the caller should ask for the size again.
    if (list.size() > BufferLen) return CR_BUFFER_SMALL;
    std::memcpy(Buffer, list.data(), list.size() * sizeof(WCHAR));
    return CR_SUCCESS;
}
