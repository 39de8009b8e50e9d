// The key utility's exports over stand-in keys, and its USB key search over small sysfs trees.
#include "keyutil/KeyUtil.h"

#include "keyutil/KeyUtilInternal.h"
#include "keyutil/UKeySettings.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/registry/Registry.h"
#include "platform/ukey/UKeyAdmin.h"
#include "platform/ukey/UKeyFunctionList.h"
#include "skf/base/DeviceLibrary.h"
#include "skf/base/SkfLog.h"
#include "tests/support/CommandRun.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/SysfsTree.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr char kAdminPin[] = "40917362";
// AddContainer passes this PIN's length as a literal 6, so the two have to change together.
constexpr char kUserPin[] = "731946";
constexpr char kWrongPin[] = "118822";
constexpr char kNewUserPin[] = "265380";

// Stands still at 10 o'clock on 9 March 2021: tm_year counts from 1900 and tm_mon from 0, so March
// is 2. The log file's name carries this hour, which is why Log() can name the file outright.
void FixedClock(struct tm* pNow)
{
    *pNow = {};
    pNow->tm_year = 2021 - 1900;
    pNow->tm_mon = 2;
    pNow->tm_mday = 9;
    pNow->tm_hour = 10;
}

using Bytes = std::vector<BYTE>;

// Gives each test a home folder, log and device tree of its own. Tests create keys through the
// UKey administration calls, fill them through g_FuncList, call the exports and then compare the
// answers with the key's state from Show(), openssl's reading or the log.
class KeyUtil : public ::testing::Test {
protected:
    // The log folder, clock and level come before InitDevEnv(), so that whatever it logs lands in
    // the file Log() reads. AddContainer calls through g_FuncList and counts on this having
    // succeeded.
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        ASSERT_EQ(mkdir((m_dir.Path() + "/morrelsoft").c_str(), 0700), 0);
        SetLogClock(FixedClock);
        SetLogConfig(LOG_LEVEL_WARN, KEYUTIL_LOG_TAG, KEYUTIL_LOG_PREFIX);
        ASSERT_EQ(InitDevEnv(), 0u);
    }
    // The loaded library and the clock belong to the process, not to the fixture, so they are
    // reset for the next test. This runs while the scoped settings still hold, as members are
    // destroyed later.
    void TearDown() override
    {
        UnloadDeviceLibrary();
        SetLogClock(nullptr);
    }

    std::string Log() const
    {
        return ReadFile(m_dir.Path() + "/morrelsoft/WEXO_Monitor_2021-03-09-10.log");
    }

    // Creates the key and then inserts it, two separate steps. A small ulUserTries lets a test
    // reach a blocked PIN quickly. A failed ASSERT leaves just this helper, not the calling test.
    static void AddKey(const std::string& serial, ULONG ulUserTries = 6)
    {
        ASSERT_EQ(UKeyCreate(serial, kAdminPin, 6, kUserPin, ulUserTries, "Test UKey"), UK_OK);
        ASSERT_EQ(UKeyInsert(serial), UK_OK);
    }

    static UKEY_INFO Show(const std::string& serial)
    {
        UKEY_INFO info;
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_EQ(UKeyShow(serial, info), UK_OK);
        return info;
    }

    // A self-signed certificate with that serial (hex), made by openssl; its DER.
    Bytes MakeCertificate(const std::string& serialHex)
    {
        std::string path = m_dir.Path() + "/cert-" + serialHex + ".der";
        CommandRun run = RunCommandLine(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
            "/dev/null -subj /CN=KeyUtilTest -days 30 -set_serial 0x" +
            serialHex + " -outform DER -out " + path + " 2>/dev/null");
        EXPECT_EQ(run.status, 0);
        std::string der = ReadFile(path);
        // Kept in the order of making, so tests name a certificate's file by index.
        m_certFiles.push_back(path);
        return Bytes(der.begin(), der.end());
    }

    // The serial openssl reads from the certificate file, in lower case.
    static std::string OpensslSerial(const std::string& path)
    {
        CommandRun run = RunCommandLine("openssl x509 -inform DER -serial -noout -in " + path);
        EXPECT_EQ(run.status, 0);
        std::string text = run.out;
        EXPECT_EQ(text.rfind("serial=", 0), 0u) << text;
        text = text.substr(std::strlen("serial="));
        // Without this the newline that openssl prints would stay in the expected text.
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    }

    // Writes one container holding the certificates given (an empty one: no key pair).
    static void AddContainer(const std::string& serial, const std::string& name,
                             const Bytes& exchange, const Bytes& signature)
    {
        std::string device = "\\\\?\\zukey#" + serial + "#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
        UK_HANDLE h = nullptr;
        ASSERT_EQ(g_FuncList->OpenToken(device.c_str(), &h), UK_OK);
        ASSERT_EQ(g_FuncList->Login(h, UK_PIN_USER, UK_PIN_USER,
                                    reinterpret_cast<const BYTE*>(kUserPin), 6),
                  UK_OK);
        UK_CONTAINER_RECORD record{};
        // The record was zeroed above, so leaving out the last byte keeps the name terminated even
        // when it is cut.
        std::strncpy(record.Name, name.c_str(), sizeof record.Name - 1);
        ASSERT_EQ(g_FuncList->CreateContainer(h, &record), UK_OK);
        record.AlgType = UK_ALG_SM2;
        // The two sizes are set to 1 or 0 to mark which key pairs the container has, and have to
        // agree with the certificates written below.
        record.ExchKeySize = exchange.empty() ? 0 : 1;
        record.SignKeySize = signature.empty() ? 0 : 1;
        ASSERT_EQ(g_FuncList->WriteContainer(h, &record, UK_WRITE_CONTAINER_FLAG), UK_OK);
        if (!exchange.empty()) {
            ASSERT_EQ(g_FuncList->WriteCert(h, record.ExchCertId, exchange.data(),
                                            static_cast<ULONG>(exchange.size())),
                      UK_OK);
        }
        if (!signature.empty()) {
            ASSERT_EQ(g_FuncList->WriteCert(h, record.SignCertId, signature.data(),
                                            static_cast<ULONG>(signature.size())),
                      UK_OK);
        }
        g_FuncList->CloseToken(h);
    }

    // Asks twice, as a caller would: with a null buffer for the length, then with a buffer of
    // exactly that size. A caller that passes pResult gets the code to judge; without it a failure
    // fails the test. The text is empty after a failure.
    static std::string CertSerials(const std::string& serial, uint32_t* pResult = nullptr)
    {
        uint32_t len = 0;
        uint32_t rv = GetKeyCertSN(serial.c_str(), &len, nullptr);
        std::string text(len, '\0');
        if (rv == KEY_OK) rv = GetKeyCertSN(serial.c_str(), &len, text.data());
        if (pResult != nullptr)
            *pResult = rv;
        else
            EXPECT_EQ(rv, KEY_OK);
        text.resize(rv == KEY_OK ? len : 0);
        return text;
    }

    // Declared first because the settings below take its path while they are constructed; it is
    // also destroyed after them.
    TempDir m_dir;
    ScopedSetting m_home{"ZELVANE_HOME", m_dir.Path().c_str()};
    ScopedSetting m_library{"ZELVANE_UKEY_LIBRARY", nullptr};
    // SetUp doesn't create this folder, so a test that builds no tree sees no USB device, and keys
    // plugged into the machine have no influence.
    ScopedSetting m_sysfs{"ZELVANE_SYSFS_ROOT", (m_dir.Path() + "/sys").c_str()};
    std::vector<std::string> m_certFiles;
};

// ---- finding keys among the USB devices -----------------------------------------------

struct TreeCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*build)(SysfsTree& tree);
    uint32_t inserted;
};

// Host and block numbers come from the port's last character: "1-1" gives host 6 + 1 = 7 and sr1.
// Ports therefore have to end in a single digit that isn't used twice in one tree.
void KeyWithCdRom(SysfsTree& tree, const std::string& port, const std::string& serial)
{
    std::string key = tree.AddUsbDevice(port, "287f", "00df", serial);
    tree.AddScsiBlock(tree.AddUsbInterface(key, port + ":1.0"), 6 + port.back() - '0',
                      std::string("sr") + port.back());
}

// Each row pairs a tree with the answer expected from CheckKeyInsert(); KEY_FAIL is also the
// answer when there is simply no key.
const TreeCase kTrees[] = {
    {"no device", [](SysfsTree&) {}, KEY_FAIL},
    {"a key with its CD-ROM", [](SysfsTree& t) { KeyWithCdRom(t, "1-1", "K0001"); }, KEY_OK},
    {"a key with only a HID device",
     [](SysfsTree& t) {
         // Upper-case ids and an empty serial: neither may keep the key from being recognised.
         std::string key = t.AddUsbDevice("1-1", "287F", "00DF", "");
         t.AddHid(t.AddUsbInterface(key, "1-1:1.0"), "0003:287F:00DF.0001", "hidraw0");
     },
     KEY_OK},
    {"a key without children", [](SysfsTree& t) { t.AddUsbDevice("1-1", "287f", "00df", "K"); },
     KEY_OK},
    {"another product of the maker",
     [](SysfsTree& t) {
         // The product id differs from the key's in its last digit alone, so the maker's id by
         // itself must not count as a match.
         std::string key = t.AddUsbDevice("1-1", "287f", "00de", "K0001");
         t.AddScsiBlock(t.AddUsbInterface(key, "1-1:1.0"), 6, "sr0");
     },
     KEY_FAIL},
    {"a key behind eight other devices",
     [](SysfsTree& t) {
         for (int i = 1; i <= 8; ++i)
             t.AddUsbDevice("1-" + std::to_string(i), "046d", "c52b", "");
         // The ninth device in the tree. The search ends after eight, so the key goes unnoticed
         // although it is there.
         t.AddUsbDevice("1-9", "287f", "00df", "K0009");
     },
     KEY_FAIL},
};

TEST_F(KeyUtil, CheckKeyInsertLooksAtTheUsbDevices)
{
    for (const TreeCase& c : kTrees) {
        // Each tree is tried with and without the device library, and the expected answer is the
        // same, because the search relies on the device tree alone.
        for (bool library : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (library ? "" : ", without the device library"));
            TempDir dir;
            SysfsTree tree(dir.Path() + "/sys");
            c.build(tree);
            ScopedSetting root("ZELVANE_SYSFS_ROOT", tree.Root().c_str());
            ScopedSetting nowhere("ZELVANE_UKEY_LIBRARY",
                                  library ? nullptr : (dir.Path() + "/none.so").c_str());
            // The path set above matters just when the library is loaded anew; one that is already
            // bound would stay in use.
            if (!library) UnloadDeviceLibrary();
            EXPECT_EQ(CheckKeyInsert(), c.inserted);
        }
    }
}

TEST_F(KeyUtil, TheKeysOwnInterfacePathsAreKept)
{
    SysfsTree tree(m_dir.Path() + "/sys");
    // Nine keys, one more than the search takes in, so the count of eight below shows the limit.
    for (int i = 1; i <= 9; ++i)
        KeyWithCdRom(tree, "1-" + std::to_string(i), "K000" + std::to_string(i));

    // Filled with 'x' so that the string comparison also shows that a terminator was written.
    std::vector<char> names(16 * UKLR_PATH_LEN, 'x');
    ULONG count = 16;
    ASSERT_EQ(UK_USB_EnumDevice(&count, names.data()), UKLR_OK);
    // Only the first eight interfaces of the list are examined.
    EXPECT_EQ(count, 8u);
    // The path follows the tree from the PCI root down to the SCSI device with # in place of
    // slashes; host7 comes from KeyWithCdRom for port 1-1.
    EXPECT_STREQ(names.data(),
                 "\\\\?\\sysfs#pci0000:00#0000:00:14.0#usb1#1-1#1-1:1.0#host7#target7:0:0#"
                 "7:0:0:0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}");

    // count is the room in entries on the way in and the number needed on the way out, so 7 is
    // refused and comes back as 8.
    count = 7;
    EXPECT_EQ(UK_USB_EnumDevice(&count, names.data()), UKLR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 8u);
    // With no buffer the call merely counts, and a room of 0 is no error.
    count = 0;
    EXPECT_EQ(UK_USB_EnumDevice(&count, nullptr), UKLR_OK);
    EXPECT_EQ(count, 8u);
}

TEST_F(KeyUtil, PathsOfKeysWithoutACdRom)
{
    SysfsTree tree(m_dir.Path() + "/sys");
    std::string hidKey = tree.AddUsbDevice("1-1", "287f", "00df", "H1");
    tree.AddHid(tree.AddUsbInterface(hidKey, "1-1:1.0"), "0003:287F:00DF.0001", "hidraw0");
    // The ids and the serial are given with capitals here and come back in lower case in the path
    // expected below.
    tree.AddUsbDevice("1-2", "287F", "00DF", "Bare");
    // So deep that the CD-ROM's path is longer than a name entry holds.
    std::string deep = tree.AddUsbDevice("1-3", "287f", "00df", "D1");
    std::string chain = tree.AddUsbInterface(deep, "1-3:1.0");
    // Each level adds a name of 67 characters and a separator, so three of them lengthen the path
    // by 204.
    for (int i = 0; i < 3; ++i)
        chain = SysfsTree::AddDevice(chain, "bridge" + std::to_string(i) + std::string(60, 'b'));
    tree.AddScsiBlock(chain, 9, "sr1");

    std::vector<char> names(16 * UKLR_PATH_LEN);
    ULONG count = 16;
    ASSERT_EQ(UK_USB_EnumDevice(&count, names.data()), UKLR_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(names.data(), "\\\\?\\sysfs#pci0000:00#0000:00:14.0#usb1#1-1#1-1:1.0#"
                               "0003:287F:00DF.0001#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    // Without a device below it, the USB device's own path, in lower case.
    EXPECT_STREQ(names.data() + UKLR_PATH_LEN,
                 "\\\\?\\usb#vid_287f&pid_00df#bare#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    // The third entry starts two entry lengths in. The long path is cut to the entry's size less
    // its terminator, and the key still counts instead of failing the whole search.
    std::string cut = names.data() + 2 * UKLR_PATH_LEN;
    EXPECT_EQ(cut.size(), UKLR_PATH_LEN - 1);
    EXPECT_EQ(cut.rfind("\\\\?\\sysfs#pci0000:00#0000:00:14.0#usb1#1-3#1-3:1.0#bridge0", 0), 0u);
}

TEST_F(KeyUtil, DevicePathsThatAreNoUsbPaths)
{
    const struct {
        const char16_t* path;
        DWORD rv;
        ULONG vid, pid;
    } cases[] = {
        {u"\\\\?\\usb#vid_287f&pid_00df#K1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", UKLR_OK, 0x287F,
         0x00DF},
        {u"\\\\?\\USB#VID_287F&PID_00DF", UKLR_OK, 0x287F, 0x00DF},
        {u"\\\\?\\usb#something else#x", UKLR_OK, 0, 0},
        {u"no separator", UKLR_DEVICE_NAME_INVALID, 0xFFFF, 0xFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8String(c.path));
        // The preset 0xFFFF tells two outcomes apart: a path with separators but no ids succeeds
        // with zeros, while a path without a separator is refused and leaves both values as they
        // were.
        ULONG vid = 0xFFFF, pid = 0xFFFF;
        EXPECT_EQ(ParseVidPid(c.path, &vid, &pid), c.rv);
        EXPECT_EQ(vid, c.vid);
        EXPECT_EQ(pid, c.pid);
    }
}

// ---- serials, CSP name and certificate serials ----------------------------------------

TEST_F(KeyUtil, GetNumisJoinsTheSerialsOfTheKeysPresent)
{
    // With no key present the call succeeds and replaces the 99 with 0.
    uint32_t len = 99;
    EXPECT_EQ(GetNumis(&len, nullptr), KEY_OK);
    EXPECT_EQ(len, 0u);

    // SN-B02 is added before SN-A01, yet the expected text lists SN-A01 first.
    AddKey("SN-B02");
    AddKey("SN-A01");
    // A serial of the device's full length is cut to the room the library keeps.
    AddKey(std::string(32, 'Z'));
    // 6 + 1 + 6 + 1 + 31 = 45 characters; the last serial has lost one of its 32.
    const std::string all = "SN-A01|SN-B02|" + std::string(31, 'Z');
    EXPECT_EQ(GetNumis(&len, nullptr), KEY_OK);
    EXPECT_EQ(len, all.size());

    // The extra '#' shows whether anything is written behind the text.
    std::string text(all.size() + 1, '#');
    len = static_cast<uint32_t>(all.size() - 1);
    EXPECT_EQ(GetNumis(&len, text.data()), KEY_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, all.size());
    // Uses the length that the refused call just stored, which is how a caller is meant to
    // recover.
    EXPECT_EQ(GetNumis(&len, text.data()), KEY_OK);
    EXPECT_EQ(text, all + "#"); // no terminator
    EXPECT_EQ(GetNumis(nullptr, text.data()), KEY_FAIL);

    // The cut serial is what GetNumis hands out, so it has to be accepted as a key's name by the
    // other exports too.
    uint32_t sn = 0;
    CertSerials(std::string(31, 'Z'), &sn);
    EXPECT_EQ(sn, KEY_OK);
}

TEST_F(KeyUtil, GetCSPNameNeedsRoomForTheWholeName)
{
    const std::string name = "WEXO FOR UKEY CSP v1.1.0";
    uint32_t len = 0;
    EXPECT_EQ(GetCSPName(&len, nullptr), KEY_OK);
    EXPECT_EQ(len, 24u);
    // One character more than the name needs, again to catch a terminator or an overrun.
    std::string text(25, '#');
    len = 23;
    EXPECT_EQ(GetCSPName(&len, text.data()), KEY_BUFFER_TOO_SMALL);
    // A refused call must not leave part of the name in the buffer.
    EXPECT_EQ(text, std::string(25, '#'));
    len = 24;
    EXPECT_EQ(GetCSPName(&len, text.data()), KEY_OK);
    EXPECT_EQ(len, 24u);
    EXPECT_EQ(text, name + "#");
}

TEST_F(KeyUtil, GetKeyCertSNListsExchangeBeforeSignaturePerContainer)
{
    AddKey("K1");
    // The order of these three calls fixes the indexes in m_certFiles: 0 for sign1, 1 for exch2
    // and 2 for sign2.
    Bytes sign1 = MakeCertificate("1A2B3C4D5E6F7081");
    Bytes exch2 = MakeCertificate("0102");
    // A serial whose top bit is set: DER gives it a leading zero byte, openssl prints none.
    Bytes sign2 = MakeCertificate("A1B2C3D4E5F60718293A");
    AddContainer("K1", "only-signature", {}, sign1);
    AddContainer("K1", "both", exch2, sign2);
    AddContainer("K1", "empty", {}, {});

    // Three serials from three containers: the empty container adds neither text nor a separator.
    EXPECT_EQ(CertSerials("K1"), OpensslSerial(m_certFiles[0]) + "|" +
                                     OpensslSerial(m_certFiles[1]) + "|" +
                                     OpensslSerial(m_certFiles[2]));
    // Compared with literals as well, so that a mistake in OpensslSerial can't hide behind the
    // comparison above.
    EXPECT_EQ(OpensslSerial(m_certFiles[0]), "1a2b3c4d5e6f7081");
    EXPECT_EQ(OpensslSerial(m_certFiles[2]), "a1b2c3d4e5f60718293a");

    uint32_t len = 5;
    std::string text(5, '#');
    EXPECT_EQ(GetKeyCertSN("K1", &len, text.data()), KEY_BUFFER_TOO_SMALL);
    // Three serials of 16, 4 and 20 digits and two separators make 42, the size needed and not the
    // 5 offered.
    EXPECT_EQ(len, 16u + 1 + 4 + 1 + 20);

    const struct {
        const char* serial;
        uint32_t rv;
    } refused[] = {{nullptr, KEY_FAIL}, {"K2", KEY_FAIL}, {"k1", KEY_FAIL}};
    // Null, an unknown serial and the right serial in the wrong case are refused alike, so a
    // serial has to match exactly.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.serial != nullptr ? c.serial : "null");
        len = 0;
        EXPECT_EQ(GetKeyCertSN(c.serial, &len, nullptr), c.rv);
    }
    EXPECT_NE(Log().find("[ERROR] WEXO_DLL "), std::string::npos);
    EXPECT_NE(Log().find("pszNumis is null..."), std::string::npos);
}

TEST_F(KeyUtil, GetKeyCertSNWithoutKeysOrWithABadCertificate)
{
    uint32_t len = 7;
    // With no key at all the answer is success and an empty text; an unknown serial is refused
    // once some key is present, as the test above shows with K2.
    EXPECT_EQ(GetKeyCertSN("K1", &len, nullptr), KEY_OK);
    EXPECT_EQ(len, 0u);

    AddKey("K1");
    EXPECT_EQ(CertSerials("K1"), "");
    // Five bytes that are no certificate. The device stores them as they are, so the failure
    // arises when the serial is read.
    AddContainer("K1", "broken", Bytes{0x30, 0x03, 0x02, 0x01, 0x05}, {});
    uint32_t rv = 0;
    CertSerials("K1", &rv);
    EXPECT_EQ(rv, KEY_FAIL);
    EXPECT_NE(Log().find(" ExKeyLen-->GetCertSN[0x"), std::string::npos);
}

// ---- status, PIN change and initialisation ---------------------------------------------

TEST_F(KeyUtil, GetKeyStatusInfoFollowsTheKey)
{
    KEY_STATUS_INFO status{7, 7, 7};
    EXPECT_EQ(GetKeyStatusInfo("K1", &status), KEY_OK);
    EXPECT_EQ(status.ulDefaultPIN, 7u); // no key: untouched

    // Two tries, so that two wrong PINs are enough to block the key further down.
    AddKey("K1", 2);
    // The fields start at 9, which is never expected, so one that the call leaves unset shows up.
    const auto expect = [](uint32_t def, uint32_t tries, uint32_t cert) {
        KEY_STATUS_INFO s{9, 9, 9};
        EXPECT_EQ(GetKeyStatusInfo("K1", &s), KEY_OK);
        EXPECT_EQ(s.ulDefaultPIN, def);
        EXPECT_EQ(s.ulTriesLeft, tries);
        EXPECT_EQ(s.ulHasCert, cert);
    };
    {
        SCOPED_TRACE("new key");
        expect(1, 1, 0);
    }
    // A signature certificate without an exchange one is enough for ulHasCert.
    AddContainer("K1", "c", {}, MakeCertificate("11"));
    {
        SCOPED_TRACE("with a certificate");
        expect(1, 1, 1);
    }
    uint32_t tries = 0;
    ASSERT_EQ(ChangePIN("K1", kUserPin, kNewUserPin, &tries), KEY_OK);
    {
        SCOPED_TRACE("PIN changed");
        expect(0, 1, 1);
    }
    // Two wrong PINs in a row take the count from 2 to 0; the first still leaves ulTriesLeft at 1,
    // the second turns it to 0.
    EXPECT_EQ(ChangePIN("K1", kWrongPin, kUserPin, &tries), KEY_FAIL);
    EXPECT_EQ(ChangePIN("K1", kWrongPin, kUserPin, &tries), KEY_FAIL);
    EXPECT_EQ(tries, 0u);
    {
        SCOPED_TRACE("PIN blocked");
        expect(0, 0, 1);
    }

    EXPECT_EQ(GetKeyStatusInfo(nullptr, &status), KEY_FAIL);
    EXPECT_EQ(GetKeyStatusInfo("K2", &status), KEY_FAIL);
    // Makes the device answer one operation on this key with an error, which the export has to
    // report as a failure and log with its code.
    UKEY_FAULT fault;
    fault.operation = "GetRetryTimes";
    fault.serial = "K1";
    fault.ulCode = UK_ERR_DEVICE;
    ASSERT_EQ(UKeyAddFault(fault), UK_OK);
    EXPECT_EQ(GetKeyStatusInfo("K1", &status), KEY_FAIL);
    EXPECT_NE(Log().find("IsDefaultPIN error[0x80006f00]"), std::string::npos);
}

TEST_F(KeyUtil, ChangePINReportsTheTriesLeft)
{
    AddKey("K1", 4);
    uint32_t tries = 99;
    EXPECT_EQ(ChangePIN("K1", kWrongPin, kNewUserPin, &tries), KEY_FAIL);
    EXPECT_EQ(tries, 3u);
    EXPECT_EQ(Show("K1").user.ulTriesLeft, 3u);

    // Longer than the device takes: the key is not asked, so no try is spent.
    const std::string longPin(33, '1');
    // Set back to 99 to show that these three refusals leave the caller's count alone, unlike a
    // PIN the key itself rejects.
    tries = 99;
    EXPECT_EQ(ChangePIN("K1", longPin.c_str(), kNewUserPin, &tries), KEY_FAIL);
    EXPECT_EQ(ChangePIN("K1", kUserPin, longPin.c_str(), &tries), KEY_FAIL);
    EXPECT_EQ(ChangePIN("K1", nullptr, kNewUserPin, &tries), KEY_FAIL);
    EXPECT_EQ(tries, 99u);
    EXPECT_EQ(Show("K1").user.ulTriesLeft, 3u);

    EXPECT_EQ(ChangePIN("K1", kUserPin, kNewUserPin, &tries), KEY_OK);
    // After a success the export reports 6, although this key was created with four tries; the
    // key's own count is checked separately below.
    EXPECT_EQ(tries, 6u);
    UKEY_INFO info = Show("K1");
    EXPECT_EQ(info.user.ulTriesLeft, 4u);
    EXPECT_FALSE(info.user.bDefault);

    // An unknown serial does write the count, as 0, in contrast to the refusals by length above.
    EXPECT_EQ(ChangePIN("K2", kNewUserPin, kUserPin, &tries), KEY_FAIL);
    EXPECT_EQ(tries, 0u);
    // The PINs themselves never reach the log.
    EXPECT_NE(Log().find("g_FuncList->ModifyPIN[0x800063c3]"), std::string::npos);
    EXPECT_EQ(Log().find(kWrongPin), std::string::npos);
    EXPECT_EQ(Log().find(kNewUserPin), std::string::npos);
}

TEST_F(KeyUtil, ChangePINWithoutAnyKey)
{
    // Both exports that change a key refuse when none is present, while GetKeyCertSN and
    // GetKeyStatusInfo answer KEY_OK in that case.
    uint32_t tries = 99;
    EXPECT_EQ(ChangePIN("K1", kUserPin, kNewUserPin, &tries), KEY_FAIL);
    EXPECT_EQ(tries, 0u);
    EXPECT_EQ(InitializeUSBKey("K1"), KEY_FAIL);
    EXPECT_NE(Log().find("There is NO key！"), std::string::npos);
}

// The type is a parameter so that a test can store a value that isn't text. The size counts bytes
// with the terminator: six characters give (6 + 1) * 2 = 14.
void SetUserPinSetting(DWORD type, const std::u16string& value)
{
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, UKEY_SETTINGS_KEY, 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(hKey, UKEY_USER_PIN_VALUE, 0, type,
                             reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    RegCloseKey(hKey);
}

TEST_F(KeyUtil, InitializeUSBKeyLeavesAnEmptyKeyWithTheConfiguredPin)
{
    const struct {
        const char* name;
        const char16_t* setting; // null: none
        const char* pin;
    } cases[] = {{"no setting", nullptr, "582904"}, {"a setting", u"135790", "135790"}};
    // The order of the cases matters: the setting written in the second isn't taken back, so the
    // case without one has to come first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string serial = std::string("K-") + (c.setting != nullptr ? "S" : "D");
        AddKey(serial);
        // Gives the key a container and a certificate, so that the zero counts below show that
        // initialisation removed them.
        AddContainer(serial, "c", MakeCertificate("21"), {});
        if (c.setting != nullptr) SetUserPinSetting(REG_SZ, c.setting);
        ASSERT_EQ(InitializeUSBKey(serial.c_str()), KEY_OK);

        UKEY_INFO info = Show(serial);
        EXPECT_TRUE(info.bInitialised);
        EXPECT_EQ(info.ulContainers, 0u);
        EXPECT_EQ(info.label, "VELM UKey");
        EXPECT_TRUE(info.user.bDefault);
        EXPECT_EQ(info.user.ulTriesLeft, 6u);
        EXPECT_EQ(info.user.ulMaxTries, 6u);
        KEY_STATUS_INFO status{};
        EXPECT_EQ(GetKeyStatusInfo(serial.c_str(), &status), KEY_OK);
        EXPECT_EQ(status.ulDefaultPIN, 1u);
        EXPECT_EQ(status.ulHasCert, 0u);
        uint32_t tries = 0;
        // The change succeeds just when c.pin is the key's present PIN, so this proves which PIN
        // was set; the state above says no more than that it is a default one.
        EXPECT_EQ(ChangePIN(serial.c_str(), c.pin, kNewUserPin, &tries), KEY_OK);
        EXPECT_EQ(Log().find(c.pin), std::string::npos);
    }
}

TEST_F(KeyUtil, ASettingThatIsNoPinLeavesTheKeyAlone)
{
    AddKey("K1");
    AddContainer("K1", "c", MakeCertificate("31"), {});
    // Three ways to be no PIN: no characters, one more than the 32 a key takes, and a value of the
    // wrong registry type.
    const struct {
        const char* name;
        DWORD type;
        std::u16string value;
    } cases[] = {{"empty", REG_SZ, u""},
                 {"too long", REG_SZ, std::u16string(33, u'7')},
                 {"no text", REG_DWORD, u"12"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUserPinSetting(c.type, c.value);
        EXPECT_EQ(InitializeUSBKey("K1"), KEY_FAIL);
        // The container is still there, so the setting is judged before anything on the key is
        // erased.
        EXPECT_EQ(Show("K1").ulContainers, 1u);
    }
}

TEST_F(KeyUtil, WithoutTheDeviceLibraryEveryExportButCheckKeyInsertAnswers2)
{
    // A key is present, so the answers below can't be put down to a missing key.
    AddKey("K1");
    UnloadDeviceLibrary();
    // Names a file that doesn't exist, so that each export's own attempt to load the library fails
    // as well.
    ScopedSetting nowhere("ZELVANE_UKEY_LIBRARY", (m_dir.Path() + "/none.so").c_str());
    uint32_t len = 64;
    char text[64];
    KEY_STATUS_INFO status{};
    uint32_t tries = 0;
    EXPECT_EQ(GetNumis(&len, text), KEY_NO_DEVICE_LIBRARY);
    EXPECT_EQ(GetCSPName(&len, text), KEY_NO_DEVICE_LIBRARY);
    EXPECT_EQ(GetKeyCertSN("K1", &len, text), KEY_NO_DEVICE_LIBRARY);
    EXPECT_EQ(GetKeyStatusInfo("K1", &status), KEY_NO_DEVICE_LIBRARY);
    EXPECT_EQ(ChangePIN("K1", kUserPin, kNewUserPin, &tries), KEY_NO_DEVICE_LIBRARY);
    EXPECT_EQ(InitializeUSBKey("K1"), KEY_NO_DEVICE_LIBRARY);
    // Looks at the device tree and not at the device library; the answer is KEY_FAIL because this
    // test builds no tree, even though K1 was inserted.
    EXPECT_EQ(CheckKeyInsert(), KEY_FAIL);
    EXPECT_NE(Log().find("GetNumis InitTrue err"), std::string::npos);
    EXPECT_NE(Log().find("LoadLibrary[VELM_WEXO_LIB.so] err[0x"), std::string::npos);

    // Bound again as soon as the library is there.
    ScopedSetting back("ZELVANE_UKEY_LIBRARY", nullptr);
    // No call to InitDevEnv() comes before this, so the export itself has to try the binding again
    // after the earlier failure.
    EXPECT_EQ(GetCSPName(&len, text), KEY_OK);
}

TEST_F(KeyUtil, TheLogLevelIsAtMostWarnings)
{
    // The level is held between 0 and 2, so 4 becomes 2 and -3 becomes 0. A missing file, a
    // missing entry or an entry in another section gives 1.
    const struct {
        const char* text; // null: no file
        int level;
    } cases[] = {{nullptr, 1},
                 {"[exe_config]\n", 1},
                 {"[exe_config]\nloglevel=4\n", 2},
                 {"[exe_config]\nloglevel=2\n", 2},
                 {"[exe_config]\nloglevel=1\n", 1},
                 {"[exe_config]\nloglevel=0\n", 0},
                 {"[exe_config]\nloglevel=-3\n", 0},
                 {"[other]\nloglevel=4\n", 1}};
    const std::string path = m_dir.Path() + "/config.ini";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "no file");
        // Clears the file of the previous case, so that a null text really means no file.
        std::remove(path.c_str());
        // The stream is a temporary, closed at the end of the statement, so the text is in the
        // file before the level is read.
        if (c.text != nullptr) std::ofstream(path) << c.text;
        EXPECT_EQ(KeyUtilLogLevel(Utf8ToUtf16String(path).c_str()), c.level);
    }
}

} // namespace
