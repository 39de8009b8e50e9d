// Device and interface listing over small sysfs trees laid out as the kernel lays out USB keys.
#include "platform/devices/SetupApi.h"

#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/SysfsTree.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

// The closing part of the expected USB paths, braces and lower case included. It has to name the
// same class as GUID_DEVINTERFACE_USB_DEVICE, which the tests pass to Paths.
constexpr char kUsbClass[] = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

// Gives the tests a sysfs tree under a temporary folder and the two-step calls a real caller
// makes. Paths lists a whole class, InterfaceOf starts from an instance id, and both fetch the
// text through Detail; Children walks the tree downwards by id. The helpers check the error codes
// on the way, so a test that just compares paths also covers the end of the enumeration and the
// buffer sizing.
class SetupApi : public ::testing::Test {
protected:
    // Interface paths of the class, as a caller walks the list.
    static std::vector<std::string> Paths(const GUID& classGuid)
    {
        std::vector<std::string> paths;
        HDEVINFO set = SetupDiGetClassDevsW(&classGuid, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        // EXPECT_NE records the failure but lets the code run on, so this return keeps the loop
        // from working on a bad set.
        if (set == INVALID_HANDLE_VALUE) return paths;
        // The size field must be filled in before the enumeration; with 0 there the call fails
        // with ERROR_INVALID_USER_BUFFER, as BadArgumentsFailWithTheirCodes shows.
        SP_DEVICE_INTERFACE_DATA data{sizeof data, {}, 0, 0};
        for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &classGuid, i, &data); ++i)
            paths.push_back(Detail(set, data));
        // FALSE ends the loop both at the end of the list and on an error, and the last error
        // tells the two apart. With a non-empty list, Detail has left ERROR_INSUFFICIENT_BUFFER
        // behind, so the final enumeration must set its own code.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
        return paths;
    }

    // Fetches the path by asking twice: once without a buffer to learn the size, then with one of
    // that size. In between it offers one byte too few, which must be refused.
    static std::string Detail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data)
    {
        DWORD needed = 0;
        // The size query counts as a failure even when it works: it returns FALSE with
        // ERROR_INSUFFICIENT_BUFFER and leaves the byte count in needed.
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::vector<BYTE> buffer(needed);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
        // cbSize takes the size of the fixed structure, not of the buffer; the path runs on past
        // the structure into the rest of the vector.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        EXPECT_FALSE(
            SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed - 1, nullptr, nullptr));
        EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, nullptr));
        return Utf16ToUtf8String(detail->DevicePath);
    }

    // The device's first interface of the class, as a caller finds it by instance id.
    static std::optional<std::string> InterfaceOf(const std::string& id, const GUID& classGuid)
    {
        HDEVINFO set = SetupDiGetClassDevsW(&classGuid, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        std::optional<std::string> path;
        SP_DEVINFO_DATA device{sizeof device, {}, 0, 0};
        SP_DEVICE_INTERFACE_DATA data{sizeof data, {}, 0, 0};
        // Opening by id fills in device, which then narrows the enumeration to that one device,
        // index 0 being its first interface. If either call fails, the path stays empty, so an
        // unknown id and a device without this class both give nullopt.
        if (SetupDiOpenDeviceInfoW(set, Utf8ToUtf16String(id).c_str(), nullptr, 0, &device) &&
            SetupDiEnumDeviceInterfaces(set, &device, &classGuid, 0, &data)) {
            path = Detail(set, data);
        }
        SetupDiDestroyDeviceInfoList(set);
        return path;
    }

    // Lists the ids directly below a device. A refused id gives an empty list just as a childless
    // device does, so a test that must tell them apart passes pcr and looks at the code.
    static std::vector<std::string> Children(const std::string& id, CONFIGRET* pcr = nullptr)
    {
        std::u16string filter = Utf8ToUtf16String(id);
        ULONG size = 0;
        CONFIGRET cr =
            CM_Get_Device_ID_List_SizeW(&size, filter.c_str(), CM_GETIDLIST_FILTER_BUSRELATIONS);
        if (pcr != nullptr) *pcr = cr;
        if (cr != CR_SUCCESS) return {};
        // The size is in characters and includes the terminators; one less is refused with
        // CR_BUFFER_SMALL in the last test.
        std::vector<WCHAR> list(size);
        EXPECT_EQ(CM_Get_Device_ID_ListW(filter.c_str(), list.data(), size,
                                         CM_GETIDLIST_FILTER_BUSRELATIONS),
                  CR_SUCCESS);
        std::vector<std::string> ids;
        // The list is a run of null-terminated strings closed by an empty one. For "AB", "CD" and
        // the closing null, p stands at 0, then 3, then 6, where the empty string ends the loop.
        for (const WCHAR* p = list.data(); *p != 0; p += std::u16string_view(p).size() + 1)
            ids.push_back(Utf16ToUtf8String(p));
        return ids;
    }

    // These three are built in this order and torn down in reverse: the tree needs the folder's
    // path, and the setting needs the tree's root.
    TempDir m_dir;
    SysfsTree m_tree{m_dir.Path() + "/sys"};
    ScopedSetting m_root{"ZELVANE_SYSFS_ROOT", m_tree.Root().c_str()};
};

// Paths take the form usb#vid_x&pid_y#name#class. The name is the serial if it is usable; an empty
// serial, or one holding # or a backslash, gives way to the sysfs name, here 1-2 and 1-3. The hex
// digits come out in lower case (287F becomes 287f), while the serial K0001 keeps its case.
TEST_F(SetupApi, UsbDevicesAreNamedBySerialElseBySysfsName)
{
    m_tree.AddUsbDevice("1-1", "287f", "00df", "K0001");
    m_tree.AddUsbDevice("1-2", "046d", "c52b", "");
    // A serial carrying separators is outside input an id cannot hold.
    m_tree.AddUsbDevice("1-3", "287F", "00DE", "a#b\\c");
    EXPECT_EQ(
        Paths(GUID_DEVINTERFACE_USB_DEVICE),
        (std::vector<std::string>{std::string("\\\\?\\usb#vid_287f&pid_00df#K0001#") + kUsbClass,
                                  std::string("\\\\?\\usb#vid_046d&pid_c52b#1-2#") + kUsbClass,
                                  std::string("\\\\?\\usb#vid_287f&pid_00de#1-3#") + kUsbClass}));
}

TEST_F(SetupApi, AnEmptyOrMissingTreeListsNothing)
{
    EXPECT_TRUE(Paths(GUID_DEVINTERFACE_USB_DEVICE).empty());
    EXPECT_TRUE(Paths(GUID_DEVINTERFACE_CDROM).empty());
    // Overrides the fixture's root for the rest of this test. A root that does not exist must
    // still yield a valid, empty set, because Paths expects a good handle and ERROR_NO_MORE_ITEMS.
    ScopedSetting missing("ZELVANE_SYSFS_ROOT", (m_dir.Path() + "/none").c_str());
    EXPECT_TRUE(Paths(GUID_DEVINTERFACE_USB_DEVICE).empty());
}

TEST_F(SetupApi, BusRelationsLeadFromTheKeyToItsCdRom)
{
    std::string key = m_tree.AddUsbDevice("1-1", "287f", "00df", "K0001");
    std::string scsi = m_tree.AddScsiBlock(m_tree.AddUsbInterface(key, "1-1:1.0"), 6, "sr0");
    // Below the USB device the ids are SYSFS followed by the folder path under devices, with
    // backslashes for slashes.
    const std::string base = "SYSFS\\pci0000:00\\0000:00:14.0\\usb1\\1-1\\1-1:1.0";

    // The caller lower-cases the id it took from the interface path; endpoints are no children.
    EXPECT_EQ(Children("usb\\vid_287f&pid_00df\\k0001"), std::vector<std::string>{base});
    EXPECT_EQ(Children(base), std::vector<std::string>{base + "\\host6"});
    std::string device = base + "\\host6\\target6:0:0\\6:0:0:0";
    EXPECT_EQ(Children(base + "\\host6\\target6:0:0"), std::vector<std::string>{device});
    EXPECT_TRUE(Children(device).empty());

    // The interface path is the id with each backslash turned into #, the prefix in lower case and
    // the class GUID at the end.
    EXPECT_EQ(InterfaceOf(device, GUID_DEVINTERFACE_CDROM),
              "\\\\?\\sysfs#pci0000:00#0000:00:14.0#usb1#1-1#1-1:1.0#host6#target6:0:0#6:0:0:0#"
              "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}");
    // The drive belongs to the CD-ROM class alone, so asking the same device for HID or disk finds
    // nothing.
    EXPECT_EQ(InterfaceOf(device, GUID_DEVINTERFACE_HID), std::nullopt);
    EXPECT_EQ(InterfaceOf(device, GUID_DEVINTERFACE_DISK), std::nullopt);
    EXPECT_EQ(Paths(GUID_DEVINTERFACE_CDROM).size(), 1u);
}

TEST_F(SetupApi, HidAndDiskInterfaces)
{
    std::string key = m_tree.AddUsbDevice("1-1", "287f", "00df", "K0001");
    std::string hid =
        m_tree.AddHid(m_tree.AddUsbInterface(key, "1-1:1.0"), "0003:287F:00DF.0001", "hidraw0");
    std::string disk = m_tree.AddUsbDevice("1-2", "0781", "5581", "D1");
    std::string scsi = m_tree.AddScsiBlock(m_tree.AddUsbInterface(disk, "1-2:1.0"), 7, "sdb");
    // A partition is no disk of its own.
    SysfsTree::AddDevice(scsi + "/block/sdb", "sdb1");

    const std::string hidId =
        "SYSFS\\pci0000:00\\0000:00:14.0\\usb1\\1-1\\1-1:1.0\\0003:287F:00DF.0001";
    // Ids compare without case.
    EXPECT_EQ(
        InterfaceOf("sysfs\\pci0000:00\\0000:00:14.0\\usb1\\1-1\\1-1:1.0\\0003:287f:00df.0001",
                    GUID_DEVINTERFACE_HID),
        "\\\\?\\sysfs#pci0000:00#0000:00:14.0#usb1#1-1#1-1:1.0#0003:287F:00DF.0001#"
        "{4d1e55b2-f16f-11cf-88cb-001111000030}");
    // The device has a hidraw node, but that node is not reported as a child device.
    EXPECT_EQ(Children(hidId), std::vector<std::string>{});
    EXPECT_EQ(Paths(GUID_DEVINTERFACE_HID).size(), 1u);
    EXPECT_EQ(Paths(GUID_DEVINTERFACE_DISK).size(), 1u);
    EXPECT_EQ(Paths(GUID_DEVINTERFACE_CDROM).size(), 0u);
}

// Runs each id through both lookups, the child list and the opening by instance id. The refused
// ones include an unknown serial, a climb by "..", a symbolic link, an empty path component, a
// slash inside a component and unknown or incomplete prefixes. The last row is a real device,
// which proves that the refusals come from the ids and not from the tree.
TEST_F(SetupApi, IdsThatNameNoPresentDeviceAreRefused)
{
    std::string key = m_tree.AddUsbDevice("1-1", "287f", "00df", "K0001");
    m_tree.AddUsbInterface(key, "1-1:1.0");
    // A plain folder outside the device tree, which ".." or a link would reach.
    SysfsTree::AddDevice(m_dir.Path(), "outside");
    std::filesystem::create_symlink(m_dir.Path() + "/outside",
                                    m_tree.Root() + "/devices/pci0000:00/linked");
    const struct {
        const char* id;
        CONFIGRET cr;
    } cases[] = {
        {"USB\\VID_287F&PID_00DF\\K0002", CR_NO_SUCH_DEVNODE},
        {"SYSFS\\pci0000:00\\..\\..\\outside", CR_NO_SUCH_DEVNODE},
        {"SYSFS\\pci0000:00\\linked", CR_NO_SUCH_DEVNODE},
        {"SYSFS\\pci0000:00\\\\0000:00:14.0", CR_NO_SUCH_DEVNODE},
        {"SYSFS\\pci0000:00/0000:00:14.0", CR_NO_SUCH_DEVNODE},
        {"PCI\\VEN_8086", CR_NO_SUCH_DEVNODE},
        {"USB", CR_NO_SUCH_DEVNODE},
        // No uevent: no device.
        {"SYSFS\\pci0000:00", CR_NO_SUCH_DEVNODE},
        {"SYSFS\\pci0000:00\\0000:00:14.0\\usb1\\1-1\\1-1:1.0", CR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        CONFIGRET cr = CR_SUCCESS;
        Children(c.id, &cr);
        EXPECT_EQ(cr, c.cr);
        // For the last row the id is good, and nullopt comes from the device having no CD-ROM
        // interface.
        EXPECT_EQ(InterfaceOf(c.id, GUID_DEVINTERFACE_CDROM), std::nullopt);
    }
}

TEST_F(SetupApi, BadArgumentsFailWithTheirCodes)
{
    std::string key = m_tree.AddUsbDevice("1-1", "287f", "00df", "K0001");
    m_tree.AddUsbInterface(key, "1-1:1.0");
    const GUID usb = GUID_DEVINTERFACE_USB_DEVICE;
    // Without DIGCF_DEVICEINTERFACE the call is refused, since listing is by interface class.
    EXPECT_EQ(SetupDiGetClassDevsW(&usb, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    EXPECT_EQ(
        SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
        INVALID_HANDLE_VALUE);

    HDEVINFO set =
        SetupDiGetClassDevsW(&usb, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{0, {}, 0, 0};
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &usb, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    data.cbSize = sizeof data;
    const GUID hid = GUID_DEVINTERFACE_HID;
    // A set made for USB holds nothing of the HID class, so this reads as the end of a list and
    // not as a bad argument.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &hid, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_FALSE(SetupDiOpenDeviceInfoW(set, u"USB\\VID_0000&PID_0000\\X", nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // Destroying the set ends its handle, and a second destroy must notice that.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    const char16_t* id = u"USB\\VID_287F&PID_00DF\\K0001";
    ULONG size = 0;
    EXPECT_EQ(CM_Get_Device_ID_List_SizeW(&size, id, 0), CR_INVALID_FLAG);
    EXPECT_EQ(CM_Get_Device_ID_List_SizeW(nullptr, id, CM_GETIDLIST_FILTER_BUSRELATIONS),
              CR_INVALID_POINTER);
    // A hard assertion, because size - 1 below would wrap around if size were still 0.
    ASSERT_EQ(CM_Get_Device_ID_List_SizeW(&size, id, CM_GETIDLIST_FILTER_BUSRELATIONS), CR_SUCCESS);
    std::vector<WCHAR> list(size);
    EXPECT_EQ(CM_Get_Device_ID_ListW(id, list.data(), size - 1, CM_GETIDLIST_FILTER_BUSRELATIONS),
              CR_BUFFER_SMALL);
}

} // namespace
