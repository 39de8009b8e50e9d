// A small kernel device tree (sysfs) in a test's folder, laid out as the kernel lays out USB
// keys: devices/ with the real folders, bus/usb/devices/ and class/{block,hidraw}/ with links.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

class SysfsTree {
public:
    explicit SysfsTree(const std::string& root) : m_root(root)
    {
        std::filesystem::create_directories(m_root + "/bus/usb/devices");
        std::filesystem::create_directories(m_root + "/class/block");
        std::filesystem::create_directories(m_root + "/class/hidraw");
        m_hub = AddDevice(m_root + "/devices/pci0000:00/0000:00:14.0", "usb1");
        Write(m_hub + "/idVendor", "1d6b");
        Write(m_hub + "/idProduct", "0002");
        Link(m_root + "/bus/usb/devices/usb1", m_hub);
    }

    const std::string& Root() const { return m_root; }

    // A device folder with its uevent.
    static std::string AddDevice(const std::string& parent, const std::string& name)
    {
        std::string folder = parent + "/" + name;
        std::filesystem::create_directories(folder);
        Write(folder + "/uevent", "");
        return folder;
    }

    // A USB device on the root hub's port `port` ("1-3"); an empty serial gives none.
    std::string AddUsbDevice(const std::string& port, const std::string& vid,
                             const std::string& pid, const std::string& serial)
    {
        std::string folder = AddDevice(m_hub, port);
        Write(folder + "/idVendor", vid);
        Write(folder + "/idProduct", pid);
        if (!serial.empty()) Write(folder + "/serial", serial);
        AddDevice(folder, "ep_00");
        Link(m_root + "/bus/usb/devices/" + port, folder);
        return folder;
    }

    // The USB interface folder of a device ("1-3:1.0").
    std::string AddUsbInterface(const std::string& device, const std::string& name)
    {
        std::string folder = AddDevice(device, name);
        Link(m_root + "/bus/usb/devices/" + name, folder);
        AddDevice(folder, "ep_81");
        return folder;
    }

    // The SCSI chain a mass-storage interface gets, ending in the block device `node` (sr0 for
    // a CD-ROM, sdb for a disk); the SCSI device's folder.
    std::string AddScsiBlock(const std::string& usbInterface, int host, const std::string& node)
    {
        std::string h = std::to_string(host);
        std::string target = AddDevice(AddDevice(usbInterface, "host" + h), "target" + h + ":0:0");
        std::string device = AddDevice(target, h + ":0:0:0");
        std::string block = AddDevice(device + "/block", node);
        Link(m_root + "/class/block/" + node, block);
        return device;
    }

    // The HID device of an interface, with its hidraw node; the HID device's folder.
    std::string AddHid(const std::string& usbInterface, const std::string& name,
                       const std::string& node)
    {
        std::string device = AddDevice(usbInterface, name);
        std::string raw = AddDevice(device + "/hidraw", node);
        Link(m_root + "/class/hidraw/" + node, raw);
        return device;
    }

    static void Write(const std::string& path, const std::string& text)
    {
        std::ofstream(path) << text << "\n";
    }

private:
    static void Link(const std::string& link, const std::string& target)
    {
        std::filesystem::create_symlink(
            std::filesystem::relative(target, std::filesystem::path(link).parent_path()), link);
    }

    std::string m_root;
    std::string m_hub;
};
