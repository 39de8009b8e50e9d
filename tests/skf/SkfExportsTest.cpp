// The library's device, PIN, application, container, certificate and file exports, called as
// a program linked against MorrelSKF.so calls them, over stand-in keys; the stand-in's own table
// and journal witness what reached the key.
#include "platform/ukey/UKeyAdmin.h"
#include "skf/device/DeviceLayer.h"
#include "skf/include/skf.h"
#include "tests/support/CommandRun.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/SelfChildRun.h"
#include "tests/support/TempDir.h"
#include "tests/support/UKeyBinding.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// UKeyCreate gets these two PINs in AddKey, each with a limit of six tries. The administrator PIN
// has eight digits and the others six, so a test that passes a PIN's length, as the Login call
// with 6 does, depends on these lengths.
constexpr char kAdminPin[] = "40917362";
constexpr char kUserPin[] = "731946";
constexpr char kWrongPin[] = "118822";
constexpr char kNewUserPin[] = "265380";
constexpr char kApplication[] = "NORV-Application";
// The presence of this environment variable tells the child test that LockInChild started it. The
// value is not looked at, so a child test skips itself when the whole binary runs without it.
constexpr char kLockChildSetting[] = "ZELVANE_SKF_LOCK_CHILD";

// Builds the full device name the exports take from a bare serial: 10 characters before it and 39
// after. Name("SN-A") is therefore 10 + 4 + 39 = 53 characters long, a number the size checks on
// device lists rely on.
std::string Name(const std::string& serial)
{
    return "\\\\?\\zukey#" + serial + "#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
}

// Gives each test a key store of its own. AddKey creates and plugs in a key, Connect opens it and
// records the handle, and TearDown closes what is still recorded. The journal helpers let a test
// check what was sent to the key, not just what an export returned.
class SkfTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the handles are closed while ZELVANE_HOME still
    // names this test's folder. Results are ignored because a test may have pulled its key out
    // already. Handles closed through Disconnect are no longer in the list and are not closed
    // twice.
    void TearDown() override
    {
        for (DEVHANDLE h : m_connected)
            SKF_DisConnectDev(h);
    }

    // Creates the key and then plugs it in; a key that was only created is not yet inserted. The
    // two sixes are the try limits that SKF_GetPINInfo later reports. A failed assertion here
    // leaves AddKey only, and the calling test runs on.
    void AddKey(const std::string& serial, const std::string& label = "Test UKey")
    {
        ASSERT_EQ(UKeyCreate(serial, kAdminPin, 6, kUserPin, 6, label), 0u);
        ASSERT_EQ(UKeyInsert(serial), 0u);
    }

    // Returns null when the connection fails, having recorded a test failure. It uses EXPECT
    // because gtest's ASSERT macros cannot return from a function with a result, so a caller that
    // needs the handle must check it. The name is a local string because the export takes a
    // writable pointer.
    DEVHANDLE Connect(const std::string& serial)
    {
        DEVHANDLE h = nullptr;
        std::string name = Name(serial);
        EXPECT_EQ(SKF_ConnectDev(name.data(), &h), SAR_OK);
        if (h != nullptr) m_connected.push_back(h);
        return h;
    }

    // Closes the handle and drops it from the list, so that TearDown does not close it again.
    // Tests that expect a disconnect to be refused call SKF_DisConnectDev directly, since this
    // helper demands SAR_OK.
    void Disconnect(DEVHANDLE h)
    {
        EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
        std::erase(m_connected, h);
    }

    // Presents the user PIN and hands back the export's own result, so that wrong PINs can be
    // tested too. The count starts at 99, above any count these keys can have, so a caller that
    // gets 99 knows the export never wrote it.
    static ULONG Verify(DEVHANDLE h, const char* pin, ULONG* pulTries = nullptr)
    {
        ULONG tries = 99;
        std::string text(pin);
        ULONG rv = SKF_VerifyPIN(h, USER_TYPE, text.data(), &tries);
        if (pulTries != nullptr) *pulTries = tries;
        return rv;
    }

    // Reads the remaining user tries without presenting a PIN, so the check itself cannot change
    // the counter. The export also wants room for the maximum and the default flag, which are
    // dropped here.
    static ULONG UserTriesLeft(DEVHANDLE h)
    {
        ULONG max = 0, left = 0;
        BOOL isDefault = FALSE;
        EXPECT_EQ(SKF_GetPINInfo(h, USER_TYPE, &max, &left, &isDefault), SAR_OK);
        return left;
    }

    std::string Journal() const { return ReadFile(m_dir.Path() + "/journal"); }
    // Counts plain text matches and moves on by one character after each, so overlapping matches
    // count too. The text is not tied to a whole word: "Login serial=SN-A" would also match a
    // serial such as SN-AB, so keys in one test need serials that are not prefixes of each other.
    size_t JournalCount(const std::string& what) const
    {
        std::string journal = Journal();
        size_t n = 0;
        for (size_t at = journal.find(what); at != std::string::npos;
             at = journal.find(what, at + 1))
            ++n;
        return n;
    }

    // Splits a list of zero-terminated names that ends in one more zero. For the five bytes of
    // "f50" and two zeros, it reads "f50" at 0, moves to 4, meets a zero and stops. The size ends
    // the walk as well, but each name must have its own terminator inside the buffer.
    static std::vector<std::string> MultiString(const char* list, ULONG size)
    {
        std::vector<std::string> names;
        for (ULONG at = 0; at < size && list[at] != '\0';) {
            names.emplace_back(list + at);
            at += static_cast<ULONG>(names.back().size() + 1);
        }
        return names;
    }

    // Asks for the size first and then fills a buffer of that size. The size answered first is
    // room for names of the greatest length, so the names are taken from the list's terminators
    // and not from the size.
    std::vector<std::string> Containers(HAPPLICATION h)
    {
        ULONG size = 0;
        EXPECT_EQ(SKF_EnumContainer(h, nullptr, &size), SAR_OK);
        std::vector<char> list(size);
        EXPECT_EQ(SKF_EnumContainer(h, list.data(), &size), SAR_OK);
        return MultiString(list.data(), size);
    }

    // A self-signed certificate from openssl, DER.
    std::vector<BYTE> Certificate(const std::string& cn)
    {
        // The common name also names the certificate and key files, so two certificates in one
        // test need different names. It stands unquoted in the shell command's subject and must
        // therefore be a plain word without spaces or shell characters.
        std::string der = m_dir.Path() + "/" + cn + ".der";
        CommandRun run = RunCommandLine(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
            m_dir.Path() + "/" + cn + ".key' -subj /CN=" + cn + " -days 2 -outform DER -out '" +
            der + "' 2>&1");
        // The command's error output was joined to its normal output, so a failure shows what
        // openssl said. The certificate is still read afterwards, and after a failure the caller
        // gets whatever is in the file.
        EXPECT_EQ(run.status, 0) << run.out;
        std::string text = ReadFile(der);
        return {text.begin(), text.end()};
    }

    // Must stay ahead of the two settings below. Members are initialized in the order of their
    // declaration, and both settings read this folder's path.
    TempDir m_dir;
    ScopedSetting m_home{"ZELVANE_HOME", m_dir.Path().c_str()};
    ScopedSetting m_journal{"ZELVANE_UKEY_JOURNAL", (m_dir.Path() + "/journal").c_str()};
    // Handles opened by Connect and not yet closed by Disconnect. A handle that a test obtains
    // directly from SKF_ConnectDev is not in here and is not closed by TearDown.
    std::vector<DEVHANDLE> m_connected;
};

// Without a key, the list is not of size zero but two zero bytes: an empty name and the end of the
// list. The buffer is filled with x beforehand so that the zeros must come from the export.
TEST_F(SkfTest, EnumDevWithAndWithoutKeys)
{
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 2u);
    char two[2] = {'x', 'x'};
    size = sizeof two;
    ASSERT_EQ(SKF_EnumDev(TRUE, two, &size), SAR_OK);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(two[0], '\0');
    EXPECT_EQ(two[1], '\0');

    AddKey("SN-A");
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    // The size question answers with room for the longest name: 261 bytes for the one key and 2
    // more, 263 in all. The real list needs only 53 + 2 = 55 bytes, which the filled call reports
    // further down.
    EXPECT_EQ(size, 261u + 2);
    std::vector<char> list(size);
    // 100 bytes would hold the real 55-byte list, yet the call is refused, because the room is
    // measured against the 263 bytes of the size question. Callers must therefore offer what they
    // were told, not what they reckon the names need.
    size = 100;
    EXPECT_EQ(SKF_EnumDev(TRUE, list.data(), &size), SAR_INDATALENERR);
    size = static_cast<ULONG>(list.size());
    ASSERT_EQ(SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
    EXPECT_EQ(MultiString(list.data(), size), std::vector<std::string>{Name("SN-A")});
    EXPECT_EQ(size, Name("SN-A").size() + 2);
    EXPECT_EQ(SKF_EnumDev(TRUE, list.data(), nullptr), SAR_INVALIDPARAMERR);
}

// Follows one key from a failed connection through removal to a closed handle. SKF_GetDevState is
// asked both by name and by handle at each stage, since the same parameter takes either.
TEST_F(SkfTest, ConnectAndDeviceState)
{
    AddKey("SN-A");
    DEVHANDLE h = nullptr;
    std::string unknown = Name("SN-NONE");
    // A failed connection leaves the caller's handle as it was, here null. A null output or a null
    // name is refused as a bad parameter, a different answer from that for a name no key has.
    EXPECT_EQ(SKF_ConnectDev(unknown.data(), &h), SAR_FAIL);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(SKF_ConnectDev(unknown.data(), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ConnectDev(nullptr, &h), SAR_INVALIDPARAMERR);

    h = Connect("SN-A");
    ASSERT_NE(h, nullptr);
    ULONG state = 99;
    // The second name differs only in the case of the serial and still finds the key, so names are
    // compared without regard to case.
    std::string present = Name("SN-A"), lower = Name("sn-a");
    EXPECT_EQ(SKF_GetDevState(present.data(), &state), SAR_OK);
    EXPECT_EQ(state, DEV_PRESENT_STATE);
    EXPECT_EQ(SKF_GetDevState(lower.data(), &state), SAR_OK);
    EXPECT_EQ(state, DEV_PRESENT_STATE);
    // An unknown name is no error for this call: it succeeds and reports the key as absent. The
    // result code says whether the question could be answered, and the state carries the answer.
    EXPECT_EQ(SKF_GetDevState(unknown.data(), &state), SAR_OK);
    EXPECT_EQ(state, DEV_ABSENT_STATE);
    // A live device handle keeps its meaning: does the key answer.
    EXPECT_EQ(SKF_GetDevState(static_cast<LPSTR>(h), &state), SAR_OK);
    EXPECT_EQ(state, DEV_PRESENT_STATE);
    // The key is pulled out while its handle stays open. Both the handle and the name must then
    // report absence, and the call still returns SAR_OK for the handle, because the handle itself
    // is valid until it is disconnected.
    ASSERT_EQ(UKeyRemove("SN-A"), 0u);
    EXPECT_EQ(SKF_GetDevState(static_cast<LPSTR>(h), &state), SAR_OK);
    EXPECT_EQ(state, DEV_ABSENT_STATE);
    EXPECT_EQ(SKF_GetDevState(present.data(), &state), SAR_OK);
    EXPECT_EQ(state, DEV_ABSENT_STATE);
    // The two null arguments give different codes. The first parameter may be a handle, so a null
    // there counts as a bad handle, while a null state is a bad parameter.
    EXPECT_EQ(SKF_GetDevState(nullptr, &state), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_GetDevState(present.data(), nullptr), SAR_INVALIDPARAMERR);

    Disconnect(h);
    // A handle that was disconnected is no longer taken for one.
    EXPECT_EQ(SKF_DisConnectDev(h), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_SetLabel(h, present.data()), SAR_INVALIDHANDLEERR);
}

// Reads the answer as raw bytes at fixed offsets rather than through the structure's fields. A
// changed packing or field width would move the fields and the checks together if the names were
// used, but programs built against the interface depend on the offsets.
TEST_F(SkfTest, DevInfoAtItsOffsets)
{
    const std::string label(32, 'L');                        // the longest label the key takes
    // Three characters and 29 sevens make 32, one more than a 32-byte field can hold together with
    // its terminator. The label above has the same length for the same reason.
    const std::string serial = "SN-" + std::string(29, '7'); // the longest serial
    AddKey(serial, label);
    DEVHANDLE h = Connect(serial);
    ASSERT_NE(h, nullptr);
    // Eight bytes longer than the structure and filled with 0xEE, so a write past the end shows up
    // in the byte just behind it. The fill also shows that the zeros ending the texts were written
    // by the export.
    BYTE raw[sizeof(DEVINFO) + 8];
    std::memset(raw, 0xEE, sizeof raw);
    ASSERT_EQ(SKF_GetDevInfo(h, reinterpret_cast<DEVINFO*>(raw)), SAR_OK);
    auto text = [&](size_t at) { return std::string(reinterpret_cast<char*>(raw + at)); };
    // Copies the four bytes out instead of casting the address, because a byte array gives no
    // promise about alignment for a 32-bit read.
    auto u32 = [&](size_t at) {
        ULONG v;
        std::memcpy(&v, raw + at, sizeof v);
        return v;
    };
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[1], 0);
    EXPECT_EQ(text(2), "VELM UKey");
    EXPECT_EQ(text(66), "VELM UKey");
    // The field runs from offset 130 to 162, which is 32 bytes. Of the 32-character label, 31
    // characters and a terminator fit, and the last character is dropped rather than the
    // terminator. The serial at 162 is cut the same way.
    EXPECT_EQ(text(130), label.substr(0, 31)) << "cut to fit with its terminator";
    EXPECT_EQ(text(162), serial.substr(0, 31));
    EXPECT_EQ(raw[194], 1);
    EXPECT_EQ(raw[195], 0);
    EXPECT_EQ(raw[196], 1);
    EXPECT_EQ(raw[197], 0);
    // The bytes before end at offset 197, and the first 32-bit value starts at 200, so two bytes
    // of alignment lie between them. They are not checked, nor are the four bytes at 224.
    EXPECT_EQ(u32(200), 0x101u);
    EXPECT_EQ(u32(204), 0x20100u);
    EXPECT_EQ(u32(208), 1u);
    EXPECT_EQ(u32(212), 0x101u);
    EXPECT_EQ(u32(216), 0x30000u);
    EXPECT_EQ(u32(220), 0x7800u);
    EXPECT_EQ(u32(228), 0x40000000u);
    EXPECT_EQ(raw[sizeof(DEVINFO)], 0xEE) << "nothing past the structure";

    EXPECT_EQ(SKF_GetDevInfo(h, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GetDevInfo(nullptr, reinterpret_cast<DEVINFO*>(raw)), SAR_INVALIDHANDLEERR);
    // One character above the 32 that AddKey could set. The longer label is refused as a whole and
    // not cut, and the label that follows is accepted and read back, so the refusal leaves the
    // device usable.
    std::string tooLong(33, 'x');
    EXPECT_EQ(SKF_SetLabel(h, tooLong.data()), SAR_FAIL);
    std::string fresh = "Renamed";
    EXPECT_EQ(SKF_SetLabel(h, fresh.data()), SAR_OK);
    ASSERT_EQ(SKF_GetDevInfo(h, reinterpret_cast<DEVINFO*>(raw)), SAR_OK);
    EXPECT_EQ(text(130), "Renamed");
}

// The answer to the raw command is five bytes long, the serial SN-TX. With room for 3 the call
// must report the 5 it needs and write nothing, so that a caller can enlarge its buffer and send
// the command again.
TEST_F(SkfTest, TransmitBoundsTheAnswer)
{
    AddKey("SN-TX");
    DEVHANDLE h = Connect("SN-TX");
    BYTE getSerial[] = {0xB0, 0x61, 0x00, 0x00, 0x3F};
    BYTE answer[64] = {};
    ULONG len = 3;
    EXPECT_EQ(SKF_Transmit(h, getSerial, sizeof getSerial, answer, &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(answer[0], 0) << "nothing written";
    // The length goes in as the room and comes out as the bytes used. It has to be set again here
    // because the refused call left 5 in it.
    len = sizeof answer;
    ASSERT_EQ(SKF_Transmit(h, getSerial, sizeof getSerial, answer, &len), SAR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), len), "SN-TX");
    EXPECT_EQ(SKF_Transmit(h, getSerial, sizeof getSerial, answer, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_Transmit(h, nullptr, 5, answer, &len), SAR_INVALIDPARAMERR);
}

TEST_F(SkfTest, ApplicationIsTheLibrarys)
{
    AddKey("SN-A");
    DEVHANDLE h = Connect("SN-A");
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumApplication(h, nullptr, &size), SAR_OK);
    // The application's name has 16 characters, and its terminator and the end of the list bring
    // the size to 18. Unlike the device list, this size is exact, and 17 bytes are refused.
    EXPECT_EQ(size, 18u);
    char list[18];
    size = 17;
    EXPECT_EQ(SKF_EnumApplication(h, list, &size), SAR_INDATALENERR);
    size = 18;
    ASSERT_EQ(SKF_EnumApplication(h, list, &size), SAR_OK);
    // The two zeros are appended as characters because a string literal would end at the first of
    // them. Comparing all 18 bytes checks both terminators along with the name.
    EXPECT_EQ(std::string(list, 18), std::string(kApplication) + '\0' + '\0');

    // The name matches without regard to case but has to match in full: with the last letter left
    // off it is refused like any other name.
    struct Case {
        const char* name;
        ULONG rv;
    } cases[] = {{"NORV-Application", SAR_OK},
                 {"norv-application", SAR_OK},
                 {"NORV-Applicatio", SAR_INVALIDPARAMERR},
                 {"Other", SAR_INVALIDPARAMERR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HAPPLICATION app = nullptr;
        std::string name(c.name);
        EXPECT_EQ(SKF_OpenApplication(h, name.data(), &app), c.rv);
        // The application handle is the device handle itself, so a successful open gives back h.
        // On a refusal the output stays null.
        EXPECT_EQ(app, c.rv == SAR_OK ? h : nullptr);
    }
    std::string name(kApplication);
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_OpenApplication(h, nullptr, &app), SAR_INVALIDPARAMERR);
    // A null place for the handle is reported as a bad handle, whereas a null name is a bad
    // parameter. The checks keep the two codes apart because callers see them.
    EXPECT_EQ(SKF_OpenApplication(h, name.data(), nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_OpenApplication(nullptr, name.data(), &app), SAR_INVALIDHANDLEERR);
    // Creating the application works without any PINs and gives the device handle, as opening
    // does. After the delete the handle still closes with SAR_OK.
    EXPECT_EQ(SKF_CreateApplication(h, name.data(), nullptr, 0, nullptr, 0, 0, &app), SAR_OK);
    EXPECT_EQ(app, h);
    EXPECT_EQ(SKF_DeleteApplication(h, name.data()), SAR_OK);
    EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
}

TEST_F(SkfTest, PinsAndDeviceAuthentication)
{
    AddKey("SN-A");
    DEVHANDLE h = Connect("SN-A");
    ULONG tries = 0;
    // The key starts with six tries, so one wrong PIN leaves five. The correct PIN after it puts
    // the counter back, which is why the information read below shows six of six.
    EXPECT_EQ(Verify(h, kWrongPin, &tries), SAR_PIN_INCORRECT);
    EXPECT_EQ(tries, 5u);
    EXPECT_EQ(Verify(h, kUserPin), SAR_OK);
    ULONG max = 0, left = 0;
    BOOL isDefault = FALSE;
    ASSERT_EQ(SKF_GetPINInfo(h, USER_TYPE, &max, &left, &isDefault), SAR_OK);
    EXPECT_EQ(max, 6u);
    EXPECT_EQ(left, 6u);
    EXPECT_EQ(isDefault, TRUE);

    std::string oldPin(kUserPin), newPin(kNewUserPin), wrong(kWrongPin);
    // With a wrong old PIN, the change fails with the general SAR_FAIL and not with the code
    // SKF_VerifyPIN gives, although it uses up a try just the same and reports the five that are
    // left.
    EXPECT_EQ(SKF_ChangePIN(h, USER_TYPE, wrong.data(), newPin.data(), &tries), SAR_FAIL);
    EXPECT_EQ(tries, 5u);
    EXPECT_EQ(SKF_ChangePIN(h, USER_TYPE, oldPin.data(), newPin.data(), &tries), SAR_OK);
    // Only a login with the new PIN proves that the change reached the key; the result code alone
    // would not.
    EXPECT_EQ(Verify(h, kNewUserPin), SAR_OK);

    BYTE data[16] = {};
    EXPECT_EQ(SKF_DevAuth(h, data, sizeof data), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(SKF_ChangeDevAuthKey(h, data, sizeof data), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(SKF_VerifyPIN(nullptr, USER_TYPE, newPin.data(), &tries), SAR_INVALIDHANDLEERR);
}

// The order matters: the administrator PIN has to be accepted before the command with the new PIN
// goes out. The journal shows the difference, with no such command after the wrong PIN and exactly
// one after the right one.
TEST_F(SkfTest, UnblockWithAWrongAdministratorPinSendsNoReset)
{
    AddKey("SN-A");
    DEVHANDLE h = Connect("SN-A");
    std::string wrong(kWrongPin), admin(kAdminPin), fresh(kNewUserPin);
    ULONG tries = 0;
    EXPECT_EQ(SKF_UnblockPIN(h, wrong.data(), fresh.data(), &tries), SAR_FAIL);
    // This count belongs to the administrator PIN, which also starts at six tries, and not to the
    // user PIN being unblocked.
    EXPECT_EQ(tries, 5u);
    EXPECT_EQ(JournalCount("apdu=B0220001"), 0u);
    EXPECT_EQ(SKF_UnblockPIN(h, admin.data(), fresh.data(), &tries), SAR_OK);
    EXPECT_EQ(JournalCount("apdu=B0220001"), 1u);
    EXPECT_EQ(Verify(h, kNewUserPin), SAR_OK);
}

// The PIN cache: only a PIN the key took, only for the connection it was verified on.
TEST_F(SkfTest, FileWritesNeverBurnTriesWithAnUnverifiedPin)
{
    AddKey("SN-A");
    AddKey("SN-B");
    DEVHANDLE a = Connect("SN-A"), b = Connect("SN-B");
    std::string file = "notes";
    ASSERT_EQ(Verify(a, kWrongPin), SAR_PIN_INCORRECT);
    // Taken after the wrong PIN, whose own login may already be in the journal. Comparing with
    // this count shows that the file creation added no login of its own.
    const size_t loginsBefore = JournalCount("Login serial=SN-A");
    // Creating a file needs the user's rights, and the library would use the PIN it remembers for
    // the connection. The only PIN given so far was wrong, so nothing may be remembered: a retry
    // with it would burn another of the five tries left.
    EXPECT_EQ(SKF_CreateFile(a, file.data(), 10, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
              SAR_FAIL);
    EXPECT_EQ(UserTriesLeft(a), 5u) << "the counter stays where the wrong PIN left it";
    EXPECT_EQ(JournalCount("Login serial=SN-A"), loginsBefore) << "no login was tried";

    // Verified on A: B never logs in with it.
    ASSERT_EQ(Verify(a, kUserPin), SAR_OK);
    EXPECT_EQ(SKF_CreateFile(a, file.data(), 10, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
              SAR_OK);
    // Both keys have the same user PIN, so a login on B with the PIN remembered for A would
    // succeed. That makes the refusal meaningful, and the checks that follow confirm that B was
    // sent no login and kept all six tries.
    EXPECT_EQ(SKF_CreateFile(b, file.data(), 10, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
              SAR_FAIL);
    EXPECT_EQ(JournalCount("Login serial=SN-B"), 0u);
    EXPECT_EQ(UserTriesLeft(b), 6u);

    // Clearing the secure state and disconnecting forget it.
    BYTE byte = 1;
    // This write succeeds first, so the failure after clearing the secure state can only come from
    // the forgotten PIN and not from the file or the arguments.
    ASSERT_EQ(SKF_WriteFile(a, file.data(), 0, &byte, 1), SAR_OK);
    ASSERT_EQ(SKF_ClearSecureState(a), SAR_OK);
    EXPECT_EQ(SKF_WriteFile(a, file.data(), 0, &byte, 1), SAR_FAIL);
    ASSERT_EQ(Verify(a, kUserPin), SAR_OK);
    // The handle is replaced by a fresh connection to the same key. The PIN verified on the old
    // connection must not carry over, and the refused write costs no try, so the counter remains
    // at six.
    Disconnect(a);
    a = Connect("SN-A");
    EXPECT_EQ(SKF_WriteFile(a, file.data(), 0, &byte, 1), SAR_FAIL);
    EXPECT_EQ(UserTriesLeft(a), 6u);
}

TEST_F(SkfTest, FilesAtTheirEdges)
{
    AddKey("SN-A");
    DEVHANDLE h = Connect("SN-A");
    ASSERT_EQ(Verify(h, kUserPin), SAR_OK);
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumFiles(h, nullptr, &size), SAR_OK);
    // An empty file list is a single zero byte, unlike the two bytes an empty device or container
    // list takes.
    EXPECT_EQ(size, 1u);

    std::string name = "f50";
    ASSERT_EQ(SKF_CreateFile(h, name.data(), 50, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
              SAR_OK);
    EXPECT_EQ(SKF_CreateFile(h, name.data(), 50, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
              SAR_FAIL)
        << "exists";
    std::vector<BYTE> content(50);
    // Each byte is its own offset plus one, so a read from the wrong place gives visibly wrong
    // values: the byte at offset 30 is 31.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<BYTE>(i + 1);
    ASSERT_EQ(SKF_WriteFile(h, name.data(), 0, content.data(), 50), SAR_OK);

    FILEATTRIBUTE info{};
    ASSERT_EQ(SKF_GetFileInfo(h, name.data(), &info), SAR_OK);
    EXPECT_STREQ(info.FileName, "f50");
    EXPECT_EQ(info.FileSize, 50u);
    EXPECT_EQ(info.ReadRights, 0xFFu);
    EXPECT_EQ(info.WriteRights, 0x10u);
    char list[8];
    // The list needs five bytes: three for the name, its terminator and the end of the list. Four
    // are refused with SAR_FAIL here, where the device and application lists answer
    // SAR_INDATALENERR.
    size = 4;
    EXPECT_EQ(SKF_EnumFiles(h, list, &size), SAR_FAIL);
    size = sizeof list;
    ASSERT_EQ(SKF_EnumFiles(h, list, &size), SAR_OK);
    EXPECT_EQ(std::string(list, size), std::string("f50") + '\0' + '\0');

    // Reads are cut at the end of the 50-byte file. From offset 30, a request for 100 gives 50 -
    // 30 = 20 bytes, and from 49, a request for 5 gives one. At or past the end a read succeeds
    // with nothing, so an offset of 80 is no error.
    struct Read {
        ULONG offset, size;
        ULONG expected; // bytes copied and reported
    } reads[] = {{30, 100, 20}, {0, 50, 50}, {49, 5, 1}, {50, 10, 0}, {80, 10, 0}, {10, 0, 0}};
    for (const Read& r : reads) {
        SCOPED_TRACE(testing::Message() << "offset " << r.offset << " size " << r.size);
        ULONG len = 0;
        ASSERT_EQ(SKF_ReadFile(h, name.data(), r.offset, r.size, nullptr, &len), SAR_OK);
        EXPECT_EQ(len, r.expected);
        // Four spare bytes follow the expected ones. They catch a read that writes too much, and
        // they keep the buffer non-empty when nothing is expected, since a null pointer would turn
        // the call into a size question.
        std::vector<BYTE> out(r.expected + 4, 0xEE);
        len = static_cast<ULONG>(out.size());
        ASSERT_EQ(SKF_ReadFile(h, name.data(), r.offset, r.size, out.data(), &len), SAR_OK);
        ASSERT_EQ(len, r.expected);
        // The offset is held to 50 when the expected bytes are picked, because an iterator at
        // offset 80 would lie outside the 50 bytes of content. For such reads both sides are
        // empty.
        EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + len),
                  std::vector<BYTE>(content.begin() + std::min<ULONG>(r.offset, 50),
                                    content.begin() + std::min<ULONG>(r.offset, 50) + len));
        EXPECT_EQ(out[len], 0xEE);
        // One byte too little must be refused with the needed size reported. A read that expects
        // nothing has no smaller buffer to try, so it is left out.
        if (r.expected > 0) {
            len = r.expected - 1;
            EXPECT_EQ(SKF_ReadFile(h, name.data(), r.offset, r.size, out.data(), &len),
                      SAR_BUFFER_TOO_SMALL);
            EXPECT_EQ(len, r.expected);
        }
    }

    // A write must end within the file's 50 bytes: 45 + 10 = 55 fails and 40 + 10 = 50 passes. An
    // offset of 51 fails even with nothing to write, while 50 passes. 0xFFFFFFF0 + 32 wraps in 32
    // bits to 16, which would look valid if the sum were checked after wrapping.
    struct Write {
        ULONG offset, size;
        ULONG rv;
    } writes[] = {{45, 10, SAR_FAIL},
                  {51, 0, SAR_FAIL},
                  {0xFFFFFFF0, 32, SAR_FAIL},
                  {40, 10, SAR_OK},
                  {50, 0, SAR_OK}};
    std::vector<BYTE> ten(10, 0xAB);
    for (const Write& w : writes) {
        SCOPED_TRACE(testing::Message() << "write offset " << w.offset << " size " << w.size);
        // At least one byte is allocated so that the data pointer is not null for the writes of
        // size zero, which would otherwise test a null argument and not an empty write.
        std::vector<BYTE> data(std::max<ULONG>(w.size, 1), 0xAB);
        EXPECT_EQ(SKF_WriteFile(h, name.data(), w.offset, data.data(), w.size), w.rv);
    }
    // The size is still 50, so neither the refused writes nor the accepted ones changed the file's
    // length.
    ASSERT_EQ(SKF_GetFileInfo(h, name.data(), &info), SAR_OK);
    EXPECT_EQ(info.FileSize, 50u);
    std::vector<BYTE> whole(50);
    ULONG len = 50;
    ASSERT_EQ(SKF_ReadFile(h, name.data(), 0, 50, whole.data(), &len), SAR_OK);
    // Of the listed writes only the one at offset 40 changed anything. The expected content
    // therefore has 0xAB in its last ten bytes and the original values before them, which also
    // proves that the refused write at 45 stored no part of its data.
    std::copy(ten.begin(), ten.end(), content.begin() + 40);
    EXPECT_EQ(whole, content);

    std::string missing = "none";
    EXPECT_EQ(SKF_ReadFile(h, missing.data(), 0, 1, whole.data(), &len), SAR_FAIL);
    EXPECT_EQ(SKF_GetFileInfo(h, missing.data(), &info), SAR_FAIL);
    EXPECT_EQ(SKF_DeleteFile(h, missing.data()), SAR_FAIL);
    // One byte more than 30720, the value 0x7800 that the device information test reads at offset
    // 220. The name is not in use, so the size is what gets the call refused.
    EXPECT_EQ(SKF_CreateFile(h, missing.data(), 30721, 0, 0), SAR_FAIL);
    EXPECT_EQ(SKF_DeleteFile(h, name.data()), SAR_OK);
    EXPECT_EQ(SKF_GetFileInfo(h, name.data(), &info), SAR_FAIL);
    EXPECT_EQ(SKF_CreateFile(nullptr, name.data(), 1, 0, 0), SAR_INVALIDHANDLEERR);
}

// Creating a container under certain names removes an older one with a shorter name. The table
// covers the pairs that replace and near misses that must not, and the rest of the test covers
// list sizes and the limits on names.
TEST_F(SkfTest, ContainersReplacedByTheirNamedSuccessors)
{
    AddKey("SN-A");
    DEVHANDLE h = Connect("SN-A");
    ASSERT_EQ(Verify(h, kUserPin), SAR_OK);
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumContainer(h, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 2u);
    char empty[2] = {'x', 'x'};
    size = sizeof empty;
    ASSERT_EQ(SKF_EnumContainer(h, empty, &size), SAR_OK);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(std::string(empty, 2), std::string(2, '\0'));

    // The match is on whole names: rsa_container20480 begins like a successor of rsa_container but
    // leaves it alone, and an SM2 container does not displace an RSA one.
    struct Case {
        const char* created;
        const char* existing;
        bool existingSurvives;
    } cases[] = {
        {"rsa_container2048", "rsa_container", false},
        {"rsa_container1024", "rsa_container", false},
        {"sm2_container256", "sm2_container", false},
        {"rsa_container20480", "rsa_container", true},
        {"sm2_container", "rsa_container", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.created);
        std::string existing(c.existing), created(c.created);
        HCONTAINER old = nullptr, fresh = nullptr;
        ASSERT_EQ(SKF_CreateContainer(h, existing.data(), &old), SAR_OK);
        ASSERT_EQ(SKF_CreateContainer(h, created.data(), &fresh), SAR_OK);
        std::vector<std::string> names = Containers(h);
        // Counting the name, rather than looking for it once, also catches a container that was
        // listed twice.
        EXPECT_EQ(std::count(names.begin(), names.end(), existing), c.existingSurvives ? 1 : 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), created), 1);
        ULONG type = 99;
        EXPECT_EQ(SKF_GetContainerType(fresh, &type), SAR_OK);
        // A container without a key pair has type 0. The later tests see 1 for RSA and 2 for SM2.
        EXPECT_EQ(type, 0u);
        // The old handle closes normally even where its container has just been replaced, so a
        // program that still holds it can release it as usual.
        EXPECT_EQ(SKF_CloseContainer(old), SAR_OK);
        EXPECT_EQ(SKF_CloseContainer(fresh), SAR_OK);
        // Empties the key before the next case, which may use the same names again. It deletes
        // what the list shows and so works whether or not the older container survived.
        for (std::string& name : names)
            EXPECT_EQ(SKF_DeleteContainer(h, name.data()), SAR_OK);
    }

    for (const char* name : {"c1", "c2", "c3"}) {
        std::string text(name);
        HCONTAINER c = nullptr;
        ASSERT_EQ(SKF_CreateContainer(h, text.data(), &c), SAR_OK);
        SKF_CloseContainer(c);
    }
    ASSERT_EQ(SKF_EnumContainer(h, nullptr, &size), SAR_OK);
    // The size allows for the longest names: 128 characters and a terminator make 129, and 3 * 129
    // + 2 = 389. The three names really need 11 bytes, but 388 are still refused below.
    EXPECT_EQ(size, 389u);
    std::vector<char> list(389);
    size = 388;
    EXPECT_EQ(SKF_EnumContainer(h, list.data(), &size), SAR_FAIL);
    EXPECT_EQ(Containers(h), (std::vector<std::string>{"c1", "c2", "c3"}));

    std::string tooLong(129, 'n'), longest(128, 'n'), none = "none", blank;
    HCONTAINER c = nullptr;
    EXPECT_EQ(SKF_CreateContainer(h, tooLong.data(), &c), SAR_FAIL);
    EXPECT_EQ(SKF_CreateContainer(h, blank.data(), &c), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_CreateContainer(h, nullptr, &c), SAR_INVALIDPARAMERR);
    // A null place for the handle gives the bad-handle code. The name used is at the greatest
    // permitted length, so its length is not what the call objects to.
    EXPECT_EQ(SKF_CreateContainer(h, longest.data(), nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_OpenContainer(h, none.data(), &c), SAR_FAIL);
    EXPECT_EQ(SKF_DeleteContainer(h, none.data()), SAR_FAIL);
    EXPECT_EQ(SKF_DeleteContainer(h, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_CloseContainer(nullptr), SAR_INVALIDHANDLEERR);
}

TEST_F(SkfTest, CertificatesInAndOut)
{
    AddKey("SN-A");
    DEVHANDLE h = Connect("SN-A");
    ASSERT_EQ(Verify(h, kUserPin), SAR_OK);
    std::string name = "sm2_container256";
    HCONTAINER c = nullptr;
    ASSERT_EQ(SKF_CreateContainer(h, name.data(), &c), SAR_OK);
    std::vector<BYTE> exchange = Certificate("exchange"), sign = Certificate("sign");
    ASSERT_GT(exchange.size(), 200u);

    // Only an exchange certificate: the signature one falls back to it.
    ULONG len = 0;
    // With no certificate stored, even the size question fails. This has to come before the first
    // import, because afterwards the signature side would answer with the exchange certificate.
    EXPECT_EQ(SKF_ExportCertificate(c, TRUE, nullptr, &len), SAR_FAIL);
    ASSERT_EQ(SKF_ImportCertificate(c, FALSE, exchange.data(), static_cast<ULONG>(exchange.size())),
              SAR_OK);
    ASSERT_EQ(SKF_ExportCertificate(c, TRUE, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, exchange.size());
    std::vector<BYTE> out(len);
    // One byte short is refused with SAR_FAIL here. The length is set again before the retry so
    // that the next call does not depend on what the refusal left in it.
    len = static_cast<ULONG>(out.size() - 1);
    EXPECT_EQ(SKF_ExportCertificate(c, TRUE, out.data(), &len), SAR_FAIL);
    len = static_cast<ULONG>(out.size());
    ASSERT_EQ(SKF_ExportCertificate(c, TRUE, out.data(), &len), SAR_OK);
    EXPECT_EQ(out, exchange);

    // Trailing bytes beyond the certificate's own length are not stored.
    std::vector<BYTE> padded = sign;
    // Two bytes are added behind a valid certificate, and the caller's length includes them. The
    // export must give back the certificate without them, which shows that the stored length comes
    // from the encoding.
    padded.insert(padded.end(), {0xDE, 0xAD});
    ASSERT_EQ(SKF_ImportCertificate(c, TRUE, padded.data(), static_cast<ULONG>(padded.size())),
              SAR_OK);
    len = 4096;
    out.assign(len, 0);
    ASSERT_EQ(SKF_ExportCertificate(c, TRUE, out.data(), &len), SAR_OK);
    out.resize(len);
    EXPECT_EQ(out, sign);

    // The certificate's own DER length decides, within the caller's bytes and 2048.
    std::vector<BYTE> bigger(2100, 0x00);
    bigger[0] = 0x30;
    bigger[1] = 0x82;
    bigger[2] = 0x08;
    bigger[3] = 0x2C; // 2092 + 4
    // Each row gives bytes, the length passed and the result. A content length of 3 behind a
    // 2-byte header needs 5 and fits; 0x81 0x05 needs 3 + 5 = 8 and does not fit in 4. Refused as
    // well are a four-byte length even where it fits, the indefinite form 0x80, a tag other than
    // 0x30, and a lone tag with no length.
    struct Case {
        std::vector<BYTE> der;
        ULONG len;
        ULONG rv;
    } cases[] = {
        {sign, static_cast<ULONG>(sign.size() - 1), SAR_FAIL},
        {{0x30, 0x03, 0x01, 0x01, 0xFF}, 5, SAR_OK},
        {{0x30, 0x81, 0x01, 0x00}, 4, SAR_OK},
        {{0x30, 0x81, 0x05, 0x00}, 4, SAR_FAIL},
        {{0x30, 0x84, 0x00, 0x00, 0x00, 0x01, 0x00}, 7, SAR_FAIL},
        {{0x30, 0x80, 0x00, 0x00}, 4, SAR_FAIL},
        {{0x04, 0x02, 0x00, 0x00}, 4, SAR_FAIL},
        {{0x30}, 1, SAR_FAIL},
        {bigger, static_cast<ULONG>(bigger.size()), SAR_FAIL},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(SKF_ImportCertificate(c, TRUE, cases[i].der.data(), cases[i].len), cases[i].rv);
    }
    EXPECT_EQ(SKF_ImportCertificate(c, TRUE, nullptr, 10), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ExportCertificate(c, TRUE, out.data(), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_CloseContainer(c), SAR_OK);
}

// An RSA container hands its certificate out with two zero bytes after it.
TEST_F(SkfTest, RsaContainerCertificateTrailer)
{
    AddKey("SN-A");
    DEVHANDLE h = Connect("SN-A");
    ASSERT_EQ(Verify(h, kUserPin), SAR_OK);
    std::string name = "rsa_container2048";
    HCONTAINER c = nullptr;
    ASSERT_EQ(SKF_CreateContainer(h, name.data(), &c), SAR_OK);
    // Closed before the record is changed underneath it. The container is opened again after the
    // change, so that the new handle sees the RSA type.
    SKF_CloseContainer(c);
    {
        // The key's record says RSA, as a key pair's generation leaves it.
        HMODULE module = nullptr;
        // Goes past the exports to the key's own function list, because an ordinary certificate
        // import would leave the container's type at 0. Setting the type by hand avoids generating
        // a whole RSA pair.
        UK_FUNCTION_LIST* f = BindUKeyLibrary(module);
        ASSERT_NE(f, nullptr);
        UK_HANDLE token = nullptr;
        ASSERT_EQ(f->OpenToken(Name("SN-A").c_str(), &token), 0u);
        ASSERT_EQ(f->Login(token, 1, 1, reinterpret_cast<const BYTE*>(kUserPin), 6), 0u);
        UK_CONTAINER_RECORD records[16];
        // Goes in as the number of records the array has room for and comes back as the number
        // found. One is expected, since this test made a single container, and the code below
        // relies on it being the first.
        ULONG count = 16;
        ASSERT_EQ(f->EnumContainer(token, records, &count), 0u);
        ASSERT_EQ(count, 1u);
        records[0].AlgType = UK_ALG_RSA;
        records[0].ExchKeySize = 2;
        ASSERT_EQ(f->WriteContainer(token, &records[0], UK_WRITE_CONTAINER_FLAG), 0u);
        // Close the token and release the library before the exports use the key again, in this
        // order, because the close function lives in the library being released.
        f->CloseToken(token);
        FreeLibrary(module);
    }
    ASSERT_EQ(SKF_OpenContainer(h, name.data(), &c), SAR_OK);
    ULONG type = 0;
    ASSERT_EQ(SKF_GetContainerType(c, &type), SAR_OK);
    EXPECT_EQ(type, 1u);
    std::vector<BYTE> cert = Certificate("rsa");
    ASSERT_EQ(SKF_ImportCertificate(c, FALSE, cert.data(), static_cast<ULONG>(cert.size())),
              SAR_OK);
    ULONG len = 0;
    ASSERT_EQ(SKF_ExportCertificate(c, FALSE, nullptr, &len), SAR_OK);
    // The size question already includes the two extra bytes, so a caller that allocates what it
    // is told has room for them. The buffer is filled with 0xEE so that the trailing zeros must
    // have been written.
    EXPECT_EQ(len, cert.size() + 2);
    std::vector<BYTE> out(len, 0xEE);
    ASSERT_EQ(SKF_ExportCertificate(c, FALSE, out.data(), &len), SAR_OK);
    cert.insert(cert.end(), {0, 0});
    EXPECT_EQ(out, cert);
    SKF_CloseContainer(c);
    // A container whose device went is refused, not followed: it went with its device.
    ASSERT_EQ(SKF_OpenContainer(h, name.data(), &c), SAR_OK);
    // The device is closed while the container handle is still open. The handle now refers to
    // nothing, and the export and even the close must recognize that without using the old memory.
    Disconnect(h);
    EXPECT_EQ(SKF_ExportCertificate(c, FALSE, out.data(), &len), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_CloseContainer(c), SAR_INVALIDHANDLEERR);
}

// The length is output only: it is 0 on the first call, and the code is delivered all the same. A
// caller must therefore provide the 30 bytes without being asked, as the exactly sized second
// buffer does.
TEST_F(SkfTest, AuthCode)
{
    BYTE code[64] = {};
    ULONG len = 0;
    ASSERT_EQ(GetAuthCode(code, &len), SAR_OK);
    EXPECT_EQ(len, 30u);
    BYTE again[30] = {};
    ASSERT_EQ(GetAuthCode(again, &len), SAR_OK);
    EXPECT_EQ(std::memcmp(code, again, 30), 0);
    EXPECT_EQ(code[30], 0) << "30 bytes only";
    EXPECT_EQ(GetAuthCode(nullptr, &len), SAR_INVALIDPARAMERR);
    EXPECT_EQ(GetAuthCode(code, nullptr), SAR_INVALIDPARAMERR);
}

// What another process's 300 ms lock of the key gives: "locked", "timeout" or an error.
std::string LockInChild()
{
    // Runs the named test in a second process and returns what it printed, for example
    // "child:locked" and a line end. A second process is needed because the lock under test is
    // between processes.
    return RunSelfAsChild(kLockChildSetting, "SkfLockChild.Lock");
}

TEST_F(SkfTest, LockDevAcrossProcesses)
{
    AddKey("SN-LOCK");
    DEVHANDLE h = Connect("SN-LOCK");
    EXPECT_EQ(LockInChild(), "child:locked\n");
    // The lock counts: taken twice, it has to be released twice. The child is asked after each
    // step and gets the lock only once the second release has gone through.
    ASSERT_EQ(SKF_LockDev(h, 0), SAR_OK);
    ASSERT_EQ(SKF_LockDev(h, 0), SAR_OK) << "taken again by its owner";
    EXPECT_EQ(LockInChild(), "child:timeout\n");
    ASSERT_EQ(SKF_UnlockDev(h), SAR_OK);
    EXPECT_EQ(LockInChild(), "child:timeout\n") << "still held once";
    ASSERT_EQ(SKF_UnlockDev(h), SAR_OK);
    EXPECT_EQ(LockInChild(), "child:locked\n");
    // A release without a hold must fail; if it succeeded, the count could go wrong for a later
    // owner.
    EXPECT_EQ(SKF_UnlockDev(h), SAR_FAIL) << "not the owner";
    EXPECT_EQ(SKF_LockDev(nullptr, 0), SAR_INVALIDHANDLEERR);
}

// A wait for the lock holds no use of the device: a disconnect meanwhile returns at once rather
// than waiting for the waiter (whose wait ends only with the holder's unlock, which the
// disconnect refuses).
TEST_F(SkfTest, DisconnectDoesNotWaitForALockWaiter)
{
    AddKey("SN-LOCKWAIT");
    DEVHANDLE h = Connect("SN-LOCKWAIT");
    // Held by this thread, so the second thread really has to wait: only the thread that owns the
    // lock may take it again at once.
    ASSERT_EQ(SKF_LockDev(h, 0), SAR_OK);
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        started = true;
        SKF_LockDev(h, 3000);
    });
    // The flag says the waiter is running but not that it has reached the lock call. The pause of
    // 300 ms after it gives the waiter time to get there.
    while (!started)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    // If the disconnect waited for the waiter, it would take about the remaining 3000 - 300 = 2700
    // ms. The limit of 1500 ms below lies well under that and still leaves room for a busy
    // machine.
    Disconnect(h);
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the checks because the thread uses this function's variables by reference, and
    // a joinable thread object that is destroyed ends the program.
    waiter.join();
    EXPECT_LT(took, std::chrono::milliseconds(1500));
}

// The other process of LockDevAcrossProcesses; does nothing when run on its own.
TEST(SkfLockChild, Lock)
{
    if (std::getenv(kLockChildSetting) == nullptr) GTEST_SKIP() << "run by LockDevAcrossProcesses";
    // This is a plain test without the fixture, so it sets up no key folder. It finds the key
    // through the ZELVANE_HOME it inherits from the process that started it.
    std::string name = Name("SN-LOCK");
    DEVHANDLE h = nullptr;
    if (SKF_ConnectDev(name.data(), &h) != SAR_OK) {
        std::printf("child:connect-failed\n");
        return;
    }
    // Waits at most 300 ms, so the parent's checks end quickly while it holds the lock. Any result
    // other than SAR_OK is printed as a time-out.
    ULONG rv = SKF_LockDev(h, 300);
    std::printf("child:%s\n", rv == SAR_OK ? "locked" : "timeout");
    if (rv == SAR_OK) SKF_UnlockDev(h);
    SKF_DisConnectDev(h);
}

constexpr char kWriteChildSetting[] = "ZELVANE_SKF_WRITE_CHILD";
constexpr ULONG kRegion = 10; // bytes each process writes: the parent's first, the child's next
// Long enough for the parent's write to start and block while the child holds the key.
constexpr auto kChildHold = std::chrono::milliseconds(1500);

// A file write holds the key's mutex from reading the file to writing it back: while another
// process holds it (and patches its own part), the write waits, and neither update is lost.
TEST_F(SkfTest, AFileWriteWaitsForTheKeysMutex)
{
    AddKey("SN-FILE");
    DEVHANDLE h = Connect("SN-FILE");
    ASSERT_EQ(Verify(h, kUserPin), SAR_OK);
    std::string file = "shared";
    ASSERT_EQ(
        SKF_CreateFile(h, file.data(), 2 * kRegion, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
        SAR_OK);
    const std::string locked = m_dir.Path() + "/child-locked";
    // The child must run beside this thread, because RunSelfAsChild returns only when the child is
    // finished. The async policy is needed: a deferred task would not start until its result was
    // asked for, and the loop below would wait in vain.
    std::future<std::string> child = std::async(std::launch::async, [] {
        return RunSelfAsChild(kWriteChildSetting, "SkfWriteChild.Write");
    });
    // Waits up to 6000 * 5 ms = 30 seconds for the child's marker, which it writes once it holds
    // the lock. Writing any earlier could let the parent in first.
    for (int i = 0; i < 6000 && !std::filesystem::exists(locked); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The child's output is fetched only if the check fails. A future gives its result just once,
    // and a failed assertion leaves the test before the second fetch further down.
    ASSERT_TRUE(std::filesystem::exists(locked)) << child.get();
    std::vector<BYTE> mine(kRegion, 0xA1);
    EXPECT_EQ(SKF_WriteFile(h, file.data(), 0, mine.data(), kRegion), SAR_OK);
    // Told by the other process as it lets go rather than timed here, where a busy machine may
    // pause the test for as long as the hold.
    EXPECT_TRUE(std::filesystem::exists(m_dir.Path() + "/child-letting-go"))
        << "the write did not wait for the other process's hold of the key";
    EXPECT_EQ(child.get(), "child:written\n");
    // One byte longer than the file and then cut to the length read, so the comparison covers the
    // length as well as the bytes.
    std::vector<BYTE> content(2 * kRegion + 1);
    ULONG len = static_cast<ULONG>(content.size());
    ASSERT_EQ(SKF_ReadFile(h, file.data(), 0, 2 * kRegion, content.data(), &len), SAR_OK);
    content.resize(len);
    std::vector<BYTE> expected(kRegion, 0xA1);
    expected.insert(expected.end(), kRegion, 0xB2);
    EXPECT_EQ(content, expected);
}

// The other process of AFileWriteWaitsForTheKeysMutex: holds the key's mutex, then patches its
// part of the file, then lets go.
TEST(SkfWriteChild, Write)
{
    if (std::getenv(kWriteChildSetting) == nullptr)
        GTEST_SKIP() << "run by AFileWriteWaitsForTheKeysMutex";
    std::string name = Name("SN-FILE"), pin = kUserPin, file = "shared";
    DEVHANDLE h = nullptr;
    ULONG tries = 0;
    // The steps depend on each other and stop at the first failure. The PIN has to be verified on
    // this process's own connection, since the parent's verification does not count here, and the
    // lock comes last so that no slow step runs under it.
    if (SKF_ConnectDev(name.data(), &h) != SAR_OK ||
        SKF_VerifyPIN(h, USER_TYPE, pin.data(), &tries) != SAR_OK ||
        SKF_LockDev(h, 5000) != SAR_OK) {
        std::printf("child:lock-failed\n");
        return;
    }
    // Written only when the lock is held. The parent takes this file as its signal to start its
    // own write.
    WriteFile(std::string(std::getenv("ZELVANE_HOME")) + "/child-locked", "1");
    std::this_thread::sleep_for(kChildHold);
    std::vector<BYTE> bytes(kRegion, 0xB2);
    // Writes while this process already holds the key. The write takes the same lock again, which
    // its owner may do, so it does not block itself.
    ULONG rv = SKF_WriteFile(h, file.data(), kRegion, bytes.data(), kRegion);
    std::printf("child:%s\n", rv == SAR_OK ? "written" : "write-failed");
    // Has to come before the unlock. The parent's write can finish the moment the key is free and
    // then looks for this file at once; written after the unlock, it could appear too late.
    WriteFile(std::string(std::getenv("ZELVANE_HOME")) + "/child-letting-go", "1");
    SKF_UnlockDev(h);
    SKF_DisConnectDev(h);
}

} // namespace

// ---- cryptographic services ------------------------------------------------------------------

namespace {

// The expected result for SM4, worked out by OpenSSL. The input must be a whole number of 16-byte
// blocks, because padding is switched off and no final call is made. Callers add the padding
// themselves and so control exactly what is enciphered. In ECB mode the IV is ignored.
std::vector<BYTE> Sm4Reference(bool cbc, const BYTE* key, const BYTE* iv,
                               const std::vector<BYTE>& in, bool encrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key, cbc ? iv : nullptr,
                      encrypt ? 1 : 0);
    // With padding off, one update puts out each whole block. Left on, decryption would hold back
    // the last block for a final call, and the result would lack 16 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<BYTE> out(in.size());
    int len = 0;
    if (!in.empty())
        EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// A value of the key, right-aligned into a field of its blob.
void PutParam(const EVP_PKEY* key, const char* name, BYTE* pbField, size_t cbField)
{
    // A null pointer makes OpenSSL allocate the number. It is cleared when freed because the value
    // may be private.
    BIGNUM* bn = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    // Pads with leading zeros to the full field width and fails if the value is too large for it.
    // The exponent 65537 becomes 00 01 00 01 in a field of four bytes.
    ASSERT_EQ(BN_bn2binpad(bn, pbField, static_cast<int>(cbField)), static_cast<int>(cbField));
    BN_clear_free(bn);
}

// Makes an RSA key outside the library under test. The exponent can be chosen because several
// tests compare 65537 with 3. If generation fails, the returned pointer is empty.
PkeyPtr RsaKey(unsigned bits, unsigned exponent)
{
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits));
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    // This call copies the exponent, so the caller's number can be freed straight after it.
    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e);
    BN_free(e);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_generate(ctx.get(), &key);
    return {key, EVP_PKEY_free};
}

RSAPUBLICKEYBLOB RsaPublicBlob(const EVP_PKEY* key)
{
    RSAPUBLICKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    blob.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(key));
    // The modulus field has 256 bytes whatever the key's size, with the value at its end. For 1024
    // bits that is offset 256 - 128 = 128, and the bytes before it stay zero from the
    // initialization above.
    PutParam(key, OSSL_PKEY_PARAM_RSA_N, blob.Modulus + 256 - blob.BitLen / 8, blob.BitLen / 8);
    PutParam(key, OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, 4);
    return blob;
}

// RSA with the key's private half and the given padding, as openssl makes it.
std::vector<BYTE> RsaPrivate(EVP_PKEY* key, int padding, const std::vector<BYTE>& in)
{
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    // No digest is set, so the input is used as it is. With PKCS#1 padding it becomes the data of
    // the signature block; with no padding it must already be a whole block of the key's size,
    // which is how the forged blocks are made.
    EVP_PKEY_sign_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
    std::vector<BYTE> out(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t cb = out.size();
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), out.data(), &cb, in.data(), in.size()), 1);
    out.resize(cb);
    return out;
}

PkeyPtr Sm2Key()
{
    return {EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free};
}

ECCPUBLICKEYBLOB Sm2PublicBlob(const EVP_PKEY* key)
{
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    // The encoded point is a leading byte and then 32 bytes each for X and Y. The blob's fields
    // are 64 bytes wide with the value in the second half, hence the offset 32 on the target side.
    BYTE point[65];
    size_t cb = 0;
    EXPECT_EQ(
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &cb), 1);
    std::memcpy(blob.XCoordinate + 32, point + 1, 32);
    std::memcpy(blob.YCoordinate + 32, point + 33, 32);
    return blob;
}

ECCPRIVATEKEYBLOB Sm2PrivateBlob(const EVP_PKEY* key)
{
    ECCPRIVATEKEYBLOB blob{};
    blob.BitLen = 256;
    PutParam(key, OSSL_PKEY_PARAM_PRIV_KEY, blob.PrivateKey + 32, 32);
    return blob;
}

std::vector<BYTE> DerOf(const ECCSIGNATUREBLOB& sig)
{
    ECDSA_SIG* ecdsa = ECDSA_SIG_new();
    // Ownership of both numbers passes to the signature object, so only that object is freed. The
    // values are read from the second halves of the 64-byte fields.
    ECDSA_SIG_set0(ecdsa, BN_bin2bn(sig.r + 32, 32, nullptr), BN_bin2bn(sig.s + 32, 32, nullptr));
    std::vector<BYTE> der(static_cast<size_t>(i2d_ECDSA_SIG(ecdsa, nullptr)));
    // The encoder moves the pointer it is given past what it wrote. A separate variable is passed
    // so that the vector's own address is kept. The earlier call with null only measures the
    // length.
    BYTE* p = der.data();
    i2d_ECDSA_SIG(ecdsa, &p);
    ECDSA_SIG_free(ecdsa);
    return der;
}

// Starts each test with key SN-C plugged in, connected and unlocked with the user PIN. The device
// handle is closed by the base class, and a test that disconnects it must use Disconnect so that
// this does not happen twice.
class SkfCryptoTest : public SkfTest {
protected:
    void SetUp() override
    {
        AddKey("SN-C");
        h = Connect("SN-C");
        ASSERT_EQ(Verify(h, kUserPin), SAR_OK);
    }
    // Takes the device as an argument because one test needs a container on a second key. A failed
    // creation returns null and is already recorded as a failure.
    static HCONTAINER NewContainerOn(DEVHANDLE hDev, const char* name)
    {
        std::string text(name);
        HCONTAINER c = nullptr;
        EXPECT_EQ(SKF_CreateContainer(hDev, text.data(), &c), SAR_OK);
        return c;
    }
    HCONTAINER NewContainer(const char* name) { return NewContainerOn(h, name); }
    DEVHANDLE h = nullptr;
};

// Goes the whole way from key generation to a signature checked by openssl. The digest covers the
// identifier's value Z and the message, and the key signs just those 32 bytes. openssl computes
// its digest from the message independently, so agreement proves both the digest and the
// signature.
TEST_F(SkfCryptoTest, Sm2SignatureOfADigestWithZVerifiesWithOpenSsl)
{
    HCONTAINER c = NewContainer("sm2_container256");
    ECCPUBLICKEYBLOB blob{};
    // The container takes a signature pair only under SGD_SM2_1. The refused call must leave the
    // container empty, so that the next one can still create the pair.
    EXPECT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_2, &blob), SAR_INVALIDPARAMERR);
    ASSERT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &blob), SAR_OK);
    EXPECT_EQ(blob.BitLen, 256u);
    ULONG type = 0;
    ASSERT_EQ(SKF_GetContainerType(c, &type), SAR_OK);
    EXPECT_EQ(type, 2u);
    ULONG len = 0;
    ASSERT_EQ(SKF_ExportPublicKey(c, TRUE, nullptr, &len), SAR_OK);
    // Four bytes of bit length and two coordinates of 64 bytes: 4 + 64 + 64 = 132. With 131 the
    // SM2 export answers SAR_FAIL, whereas the RSA export reports a buffer that is too small.
    EXPECT_EQ(len, 132u);
    ECCPUBLICKEYBLOB exported{};
    len = 131;
    EXPECT_EQ(SKF_ExportPublicKey(c, TRUE, reinterpret_cast<BYTE*>(&exported), &len), SAR_FAIL);
    len = sizeof exported;
    ASSERT_EQ(SKF_ExportPublicKey(c, TRUE, reinterpret_cast<BYTE*>(&exported), &len), SAR_OK);
    EXPECT_EQ(std::memcmp(&exported, &blob, sizeof blob), 0);
    // Generation filled the signature side only. The exchange side stays empty until a pair is
    // imported, and the import tests depend on that.
    EXPECT_EQ(SKF_ExportPublicKey(c, FALSE, reinterpret_cast<BYTE*>(&exported), &len), SAR_FAIL)
        << "no exchange key";

    // The public key as DER SubjectPublicKeyInfo on the SM2 curve, for openssl.
    std::vector<BYTE> spki = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                              0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                              0xCF, 0x55, 0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04};
    // The fixed part above is 27 bytes and ends in the byte that opens an uncompressed point. With
    // two coordinates of 32 bytes the total is 91, which agrees with the outer length of 0x59 = 89
    // plus two header bytes.
    spki.insert(spki.end(), blob.XCoordinate + 32, blob.XCoordinate + 64);
    spki.insert(spki.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
    WriteFile(m_dir.Path() + "/pub.der", std::string(spki.begin(), spki.end()));

    std::string id = "1234567812345678";
    const std::string message = "a message the key signs";
    HANDLE hash = nullptr;
    // A public key and identifier make sense only with SM3, so SHA-1 together with them is
    // refused. An identifier of length zero is refused as well when the public key is given.
    EXPECT_EQ(SKF_DigestInit(h, SGD_SHA1, &blob, reinterpret_cast<BYTE*>(id.data()), 16, &hash),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_DigestInit(h, SGD_SM3, &blob, reinterpret_cast<BYTE*>(id.data()), 0, &hash),
              SAR_INVALIDPARAMERR);
    ASSERT_EQ(SKF_DigestInit(h, SGD_SM3, &blob, reinterpret_cast<BYTE*>(id.data()), 16, &hash),
              SAR_OK);
    BYTE e[32];
    // The output is one byte short on purpose. The same hash handle is used for the next call, so
    // the refusal must not have consumed the digest's starting state.
    len = 31;
    std::vector<BYTE> m(message.begin(), message.end());
    EXPECT_EQ(SKF_Digest(hash, m.data(), static_cast<ULONG>(m.size()), e, &len), SAR_INDATALENERR);
    len = sizeof e;
    ASSERT_EQ(SKF_Digest(hash, m.data(), static_cast<ULONG>(m.size()), e, &len), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);
    // In parts, the same digest.
    ASSERT_EQ(SKF_DigestInit(h, SGD_SM3, &blob, reinterpret_cast<BYTE*>(id.data()), 16, &hash),
              SAR_OK);
    // The message is cut after five bytes, away from any block boundary. The result must equal the
    // one-call digest, and the identifier's part, set up by the initialization, must be counted
    // once.
    ASSERT_EQ(SKF_DigestUpdate(hash, m.data(), 5), SAR_OK);
    ASSERT_EQ(SKF_DigestUpdate(hash, m.data() + 5, static_cast<ULONG>(m.size() - 5)), SAR_OK);
    BYTE parts[32];
    len = sizeof parts;
    ASSERT_EQ(SKF_DigestFinal(hash, parts, &len), SAR_OK);
    EXPECT_EQ(std::memcmp(parts, e, 32), 0);
    SKF_CloseHandle(hash);
    EXPECT_EQ(SKF_DigestUpdate(nullptr, m.data(), 1), 0x1000000Bu);

    ECCSIGNATUREBLOB sig{};
    // The input is a finished digest, so exactly 32 bytes are accepted; one less or one more is
    // refused rather than padded or cut.
    EXPECT_EQ(SKF_ECCSignData(c, e, 31, &sig), SAR_FAIL);
    EXPECT_EQ(SKF_ECCSignData(c, e, 33, &sig), SAR_FAIL);
    ASSERT_EQ(SKF_ECCSignData(c, e, 32, &sig), SAR_OK);
    std::vector<BYTE> der = DerOf(sig);
    WriteFile(m_dir.Path() + "/sig.der", std::string(der.begin(), der.end()));
    WriteFile(m_dir.Path() + "/m.txt", message);
    WriteFile(m_dir.Path() + "/other.txt", message + ".");
    // openssl gets the message itself and the identifier and hashes them on its own. Handing it
    // the library's digest would leave a wrong Z unnoticed.
    auto verify = [&](const char* file) {
        return RunCommandLine("openssl pkeyutl -verify -pubin -keyform DER -inkey '" +
                              m_dir.Path() + "/pub.der' -rawin -digest sm3 -pkeyopt distid:" + id +
                              " -in '" + m_dir.Path() + "/" + file + "' -sigfile '" + m_dir.Path() +
                              "/sig.der' 2>&1");
    };
    CommandRun good = verify("m.txt");
    EXPECT_EQ(good.status, 0) << good.out;
    EXPECT_NE(verify("other.txt").status, 0);

    // The library's own checks take the key's signature, and nothing with one byte changed.
    EXPECT_EQ(SKF_ECCVerify(nullptr, &blob, e, 32, &sig), SAR_OK);
    EXPECT_EQ(SKF_ExtECCVerify(nullptr, &blob, e, 32, &sig), SAR_OK);
    EXPECT_EQ(SKF_ECCVerify(nullptr, &blob, e, 31, &sig), SAR_FAIL);
    // The first and last bytes of each value in the signature: r occupies bytes 32 to 63, and s,
    // whose field begins at 64, occupies 96 to 127. The padding bytes in front are not touched, so
    // this test says nothing about them.
    for (size_t at : {size_t{32}, size_t{63}, size_t{96}, size_t{127}}) {
        SCOPED_TRACE(at);
        ECCSIGNATUREBLOB changed = sig;
        reinterpret_cast<BYTE*>(&changed)[at] ^= 0x01;
        EXPECT_EQ(SKF_ECCVerify(nullptr, &blob, e, 32, &changed), SAR_FAIL);
    }
    BYTE otherE[32];
    std::memcpy(otherE, e, 32);
    otherE[7] ^= 0x80;
    EXPECT_EQ(SKF_ECCVerify(nullptr, &blob, otherE, 32, &sig), SAR_FAIL);
    EXPECT_EQ(SKF_ExtECCVerify(nullptr, &blob, otherE, 32, &sig), SAR_FAIL);
    SKF_CloseContainer(c);
}

TEST_F(SkfCryptoTest, RsaSignatureWithinTheKeysLimit)
{
    HCONTAINER c = NewContainer("rsa_container1024");
    RSAPUBLICKEYBLOB blob{};
    ASSERT_EQ(SKF_GenRSAKeyPair(c, 1024, &blob), SAR_OK);
    EXPECT_EQ(blob.AlgID, 0x00010000u);
    EXPECT_EQ(blob.BitLen, 1024u);
    // The key has 1024 bits, so the first half of the 256-byte modulus field is zero.
    EXPECT_EQ(std::vector<BYTE>(blob.Modulus, blob.Modulus + 128), std::vector<BYTE>(128, 0));
    EXPECT_EQ(std::vector<BYTE>(blob.PublicExponent, blob.PublicExponent + 4),
              (std::vector<BYTE>{0, 1, 0, 1}));
    std::vector<BYTE> out(268);
    // The blob's size is 4 + 4 + 256 + 4 = 268. One byte less is refused and the needed size
    // reported, and the next call simply reuses that reported length.
    ULONG len = 267;
    EXPECT_EQ(SKF_ExportPublicKey(c, TRUE, out.data(), &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 268u);
    ASSERT_EQ(SKF_ExportPublicKey(c, TRUE, out.data(), &len), SAR_OK);
    EXPECT_EQ(std::memcmp(out.data(), &blob, 268), 0);

    // Rebuilds the public key for OpenSSL from the blob alone. If the blob's layout were wrong,
    // the signature check below would fail.
    BIGNUM* n = BN_bin2bn(blob.Modulus + 128, 128, nullptr);
    BIGNUM* ebn = BN_bin2bn(blob.PublicExponent, 4, nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, ebn);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(from);
    ASSERT_EQ(EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
    // PKCS#1 padding takes 11 bytes, so a 128-byte block carries at most 117 bytes of data. The
    // 118 are already refused at the size question, before any signature is tried.
    for (ULONG size : {117u, 118u}) {
        SCOPED_TRACE(size);
        std::vector<BYTE> data(size, 0x42), sig(128);
        ULONG cb = 0;
        ULONG rv = SKF_RSASignData(c, data.data(), size, nullptr, &cb);
        if (size == 118) {
            EXPECT_EQ(rv, SAR_FAIL);
            continue;
        }
        ASSERT_EQ(rv, SAR_OK);
        EXPECT_EQ(cb, 128u);
        ASSERT_EQ(SKF_RSASignData(c, data.data(), size, sig.data(), &cb), SAR_OK);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        // Recovering the data, instead of merely verifying, shows what the key put into the block:
        // the caller's bytes unchanged, with no digest or prefix added.
        EVP_PKEY_verify_recover_init(ctx);
        std::vector<BYTE> recovered(128);
        size_t cbRecovered = recovered.size();
        EXPECT_EQ(EVP_PKEY_verify_recover(ctx, recovered.data(), &cbRecovered, sig.data(), cb), 1);
        recovered.resize(cbRecovered);
        EXPECT_EQ(recovered, data);
        EVP_PKEY_CTX_free(ctx);
    }
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(from);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(ebn);
    SKF_CloseContainer(c);
}

TEST_F(SkfCryptoTest, RsaVerifyTakesOnlyTheWholeSignatureBlockUnderTheBlobsExponent)
{
    // A SHA-256 DigestInfo, as a caller passes it.
    std::vector<BYTE> data = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // Fills in 32 bytes as the digest, which makes 19 + 32 = 51 bytes of data. The values need not
    // be a real digest, because the library compares the data and does not hash anything here.
    for (int i = 0; i < 32; ++i)
        data.push_back(static_cast<BYTE>(i * 7));
    // With the exponent 3, a verifier that ignores the blob's exponent and assumes 65537 fails,
    // and with 65537 one that assumes 3 does. Both are needed to show that the blob decides.
    for (unsigned exponent : {65537u, 3u}) {
        SCOPED_TRACE(exponent);
        PkeyPtr key = RsaKey(1024, exponent);
        ASSERT_TRUE(key);
        RSAPUBLICKEYBLOB blob = RsaPublicBlob(key.get());
        std::vector<BYTE> sig = RsaPrivate(key.get(), RSA_PKCS1_PADDING, data);
        const auto size = static_cast<ULONG>(data.size());
        EXPECT_EQ(SKF_RSAVerify(nullptr, &blob, data.data(), size, sig.data(), 128), SAR_OK);
        EXPECT_EQ(SKF_RSAVerify(nullptr, &blob, data.data(), size, sig.data(), 127), SAR_FAIL);
        std::vector<BYTE> other = data;
        other.back() ^= 0x01;
        EXPECT_EQ(SKF_RSAVerify(nullptr, &blob, other.data(), size, sig.data(), 128), SAR_FAIL);
        // The block's tail alone is not enough.
        EXPECT_EQ(SKF_RSAVerify(nullptr, &blob, data.data() + 1, size - 1, sig.data(), 128),
                  SAR_FAIL);
        // Another exponent in the blob is another key.
        RSAPUBLICKEYBLOB swapped = blob;
        const BYTE three[4] = {0, 0, 0, 3};
        const BYTE f4[4] = {0, 1, 0, 1};
        std::memcpy(swapped.PublicExponent, exponent == 3 ? f4 : three, 4);
        EXPECT_EQ(SKF_RSAVerify(nullptr, &swapped, data.data(), size, sig.data(), 128), SAR_FAIL);

        // A type-2 block that ends in the data, and a type-1 block with too little padding.
        std::vector<BYTE> block(128, 0x5A);
        block[0] = 0x00;
        block[1] = 0x02;
        block[128 - size - 1] = 0x00;
        std::copy(data.begin(), data.end(), block.end() - size);
        std::vector<BYTE> forged = RsaPrivate(key.get(), RSA_NO_PADDING, block);
        EXPECT_EQ(SKF_RSAVerify(nullptr, &blob, data.data(), size, forged.data(), 128), SAR_FAIL);
        // 120 bytes leave 8 for the rest of the block: 00 01, five bytes of FF and a zero. PKCS#1
        // demands at least eight padding bytes, so the block must be refused although its type and
        // its data are right.
        std::vector<BYTE> longData(120, 0x11);
        block.assign(128, 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        block[7] = 0x00;
        std::copy(longData.begin(), longData.end(), block.begin() + 8);
        forged = RsaPrivate(key.get(), RSA_NO_PADDING, block);
        EXPECT_EQ(SKF_RSAVerify(nullptr, &blob, longData.data(), 120, forged.data(), 128),
                  SAR_FAIL);
    }
    EXPECT_EQ(SKF_RSAVerify(nullptr, nullptr, nullptr, 0, nullptr, 0), SAR_FAIL);
}

TEST_F(SkfCryptoTest, ExternalSm2SignatureVerifiesWithOpenSsl)
{
    PkeyPtr key = Sm2Key();
    ASSERT_TRUE(key);
    ECCPUBLICKEYBLOB pub = Sm2PublicBlob(key.get());
    ECCPRIVATEKEYBLOB priv = Sm2PrivateBlob(key.get());
    std::string id = "1234567812345678";
    const std::string message = "signed with a key the caller holds";
    std::vector<BYTE> m(message.begin(), message.end());
    HANDLE hash = nullptr;
    ASSERT_EQ(SKF_DigestInit(h, SGD_SM3, &pub, reinterpret_cast<BYTE*>(id.data()), 16, &hash),
              SAR_OK);
    // One byte longer than a digest so that the call with length 33 below has 33 real bytes to
    // point at. The digest itself fills the first 32.
    BYTE e[33] = {};
    ULONG len = 32;
    ASSERT_EQ(SKF_Digest(hash, m.data(), static_cast<ULONG>(m.size()), e, &len), SAR_OK);
    SKF_CloseHandle(hash);

    ECCSIGNATUREBLOB sig{};
    EXPECT_EQ(SKF_ExtECCSign(h, &priv, e, 31, &sig), SAR_FAIL);
    EXPECT_EQ(SKF_ExtECCSign(h, &priv, e, 33, &sig), SAR_FAIL);
    EXPECT_EQ(SKF_ExtECCSign(nullptr, &priv, e, 32, &sig), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_ExtECCSign(h, nullptr, e, 32, &sig), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_ExtECCSign(h, &priv, nullptr, 32, &sig), SAR_INVALIDHANDLEERR);
    // Filled with 0xEE first, because the export has to clear the upper half of both fields
    // itself. With a zeroed structure, bytes it left alone would go unnoticed.
    std::memset(&sig, 0xEE, sizeof sig);
    ASSERT_EQ(SKF_ExtECCSign(h, &priv, e, 32, &sig), SAR_OK);
    EXPECT_EQ(std::vector<BYTE>(sig.r, sig.r + 32), std::vector<BYTE>(32, 0));
    EXPECT_EQ(std::vector<BYTE>(sig.s, sig.s + 32), std::vector<BYTE>(32, 0));
    EXPECT_EQ(SKF_ExtECCVerify(nullptr, &pub, e, 32, &sig), SAR_OK);

    // The public key comes from OpenSSL's own key object here, not from the blob. The signature is
    // thus checked against the original key, and a mistake in the private blob's layout could not
    // cancel itself out.
    std::vector<BYTE> spki(static_cast<size_t>(i2d_PUBKEY(key.get(), nullptr)));
    BYTE* p = spki.data();
    i2d_PUBKEY(key.get(), &p);
    WriteFile(m_dir.Path() + "/pub.der", std::string(spki.begin(), spki.end()));
    std::vector<BYTE> der = DerOf(sig);
    WriteFile(m_dir.Path() + "/sig.der", std::string(der.begin(), der.end()));
    WriteFile(m_dir.Path() + "/m.txt", message);
    CommandRun run =
        RunCommandLine("openssl pkeyutl -verify -pubin -keyform DER -inkey '" + m_dir.Path() +
                       "/pub.der' -rawin -digest sm3 -pkeyopt distid:" + id + " -in '" +
                       m_dir.Path() + "/m.txt' -sigfile '" + m_dir.Path() + "/sig.der' 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
}

// Names a number and points at its big-endian bytes. The bytes are borrowed, so the blob they lie
// in has to outlive the call that uses the list.
struct RsaValue {
    const char* name;
    const BYTE* pb;
    size_t cb;
};

// An RSA key of big-endian values, for openssl.
PkeyPtr RsaKeyFrom(const std::vector<RsaValue>& values, int selection)
{
    // Collects the numbers in a builder, turns them into parameters and makes the key from those.
    // The numbers must stay alive until the parameters are built, so they are kept in a list and
    // freed at the end.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> bns;
    for (const RsaValue& v : values) {
        bns.push_back(BN_bin2bn(v.pb, static_cast<int>(v.cb), nullptr));
        OSSL_PARAM_BLD_push_BN(bld, v.name, bns.back());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &key, selection, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    // Cleared before they are freed, since the list can hold the private exponent and the primes.
    for (BIGNUM* bn : bns)
        BN_clear_free(bn);
    return {key, EVP_PKEY_free};
}

// The private key of a blob, for openssl.
PkeyPtr RsaKeyOf(const RSAPRIVATEKEYBLOB& blob)
{
    // The private values are right-aligned like the modulus: those as long as the modulus in 256
    // bytes, the primes and their companions in 128. For 1024 bits, k is 128 and half is 64, so a
    // prime starts at offset 128 - 64 = 64 of its field.
    const size_t k = blob.BitLen / 8, half = k / 2;
    return RsaKeyFrom(
        {
            {OSSL_PKEY_PARAM_RSA_N, blob.Modulus + 256 - k, k},
            {OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, 4},
            {OSSL_PKEY_PARAM_RSA_D, blob.PrivateExponent + 256 - k, k},
            {OSSL_PKEY_PARAM_RSA_FACTOR1, blob.Prime1 + 128 - half, half},
            {OSSL_PKEY_PARAM_RSA_FACTOR2, blob.Prime2 + 128 - half, half},
            {OSSL_PKEY_PARAM_RSA_EXPONENT1, blob.Prime1Exponent + 128 - half, half},
            {OSSL_PKEY_PARAM_RSA_EXPONENT2, blob.Prime2Exponent + 128 - half, half},
            {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, blob.Coefficient + 128 - half, half},
        },
        EVP_PKEY_KEYPAIR);
}

// Writes the key without a passphrase, so the openssl commands can read it without asking for one.
// The file lies in the test's temporary folder.
void WritePrivateKey(EVP_PKEY* key, const std::string& path)
{
    BIO* bio = BIO_new_file(path.c_str(), "w");
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    BIO_free(bio);
}

std::vector<BYTE> Bytes(const std::string& text)
{
    // Copies by length and not up to a zero, so binary output read from a file keeps its zero
    // bytes.
    return {text.begin(), text.end()};
}

// An ECCCIPHERBLOB with room for its cipher bytes.
struct CipherBlob {
    // The structure ends in its cipher bytes, so the memory is sized by hand: the 164 bytes before
    // them plus the ciphertext. Filling the whole with 0xEE means a header field the library does
    // not set will not pass as zero.
    explicit CipherBlob(size_t cbCipher) : bytes(offsetof(ECCCIPHERBLOB, Cipher) + cbCipher, 0xEE)
    {
    }
    // The pointer leads into this object's own vector. It must be asked for again after the object
    // was copied or replaced.
    ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes.data()); }
    BYTE* cipher() { return bytes.data() + offsetof(ECCCIPHERBLOB, Cipher); }
    std::vector<BYTE> bytes;
};

std::vector<BYTE> Tlv(BYTE tag, const std::vector<BYTE>& value)
{
    std::vector<BYTE> out{tag};
    const size_t n = value.size();
    // Lengths below 128 take one byte, those up to 255 take 0x81 and one byte, and larger ones
    // take 0x82 and two bytes: 300 is written 82 01 2C. This is enough for values up to 65535
    // bytes.
    if (n < 0x80) {
        out.push_back(static_cast<BYTE>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<BYTE>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<BYTE>(n >> 8), static_cast<BYTE>(n)});
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

std::vector<BYTE> DerInteger(const BYTE* pb, size_t cb)
{
    std::vector<BYTE> v(pb, pb + cb);
    // DER wants the shortest form. Leading zeros go as long as the next byte keeps the number
    // positive: 00 00 80 becomes 00 80 and stops there, since 80 alone would read as negative. A
    // value that starts at 0x80 or above without a zero gets one in front.
    while (v.size() > 1 && v[0] == 0 && v[1] < 0x80)
        v.erase(v.begin());
    if (v[0] >= 0x80) v.insert(v.begin(), 0x00);
    return Tlv(0x02, v);
}

// SM2 ciphertext as openssl writes it: SEQUENCE { x, y, OCTET STRING C3, OCTET STRING C2 }.
std::vector<BYTE> Sm2DerOf(CipherBlob& blob)
{
    ECCCIPHERBLOB* c = blob.get();
    // Coordinates are numbers and may lose or gain a leading byte in DER, while the hash and the
    // ciphertext are octet strings and keep their exact length. The hash goes in before the
    // ciphertext, the order the blob itself has.
    std::vector<BYTE> body = DerInteger(c->XCoordinate + 32, 32);
    std::vector<BYTE> y = DerInteger(c->YCoordinate + 32, 32);
    std::vector<BYTE> c3 = Tlv(0x04, std::vector<BYTE>(c->HASH, c->HASH + 32));
    std::vector<BYTE> c2 =
        Tlv(0x04, std::vector<BYTE>(blob.cipher(), blob.cipher() + c->CipherLen));
    body.insert(body.end(), y.begin(), y.end());
    body.insert(body.end(), c3.begin(), c3.end());
    body.insert(body.end(), c2.begin(), c2.end());
    return Tlv(0x30, body);
}

// The value of the DER element at *at, and *at moved past it.
std::vector<BYTE> ReadTlv(const std::vector<BYTE>& der, size_t* at)
{
    // Steps over the tag without looking at it, so the caller must know the order of the elements.
    // A length byte with its top bit set says how many length bytes follow: 82 01 2C gives (1 <<
    // 8) | 0x2C = 300. The element must lie completely inside the buffer.
    size_t i = *at + 1;
    size_t n = der[i++];
    if (n & 0x80) {
        const size_t bytes = n & 0x7F;
        n = 0;
        for (size_t j = 0; j < bytes; ++j)
            n = (n << 8) | der[i++];
    }
    *at = i + n;
    return {der.begin() + static_cast<ptrdiff_t>(i), der.begin() + static_cast<ptrdiff_t>(i + n)};
}

CipherBlob BlobOfSm2Der(const std::vector<BYTE>& der)
{
    size_t at = 0;
    std::vector<BYTE> body = ReadTlv(der, &at);
    // The position starts again at zero because the elements are now read from the inside of the
    // sequence, which is a vector of its own.
    at = 0;
    std::vector<BYTE> x = ReadTlv(body, &at), y = ReadTlv(body, &at);
    std::vector<BYTE> c3 = ReadTlv(body, &at), c2 = ReadTlv(body, &at);
    CipherBlob blob(c2.size());
    ECCCIPHERBLOB* c = blob.get();
    // Clears the header only. The coordinates may be shorter than 32 bytes and would otherwise
    // keep 0xEE in front, which would change their value.
    std::memset(c, 0, offsetof(ECCCIPHERBLOB, Cipher));
    // Puts the number at the right end of its 64-byte field. One of 33 bytes, with the sign zero,
    // loses its first byte; one of 31 bytes starts at offset 33.
    std::copy(x.end() - std::min<ptrdiff_t>(32, static_cast<ptrdiff_t>(x.size())), x.end(),
              c->XCoordinate + 64 - std::min<size_t>(32, x.size()));
    std::copy(y.end() - std::min<ptrdiff_t>(32, static_cast<ptrdiff_t>(y.size())), y.end(),
              c->YCoordinate + 64 - std::min<size_t>(32, y.size()));
    std::copy(c3.begin(), c3.end(), c->HASH);
    c->CipherLen = static_cast<ULONG>(c2.size());
    std::copy(c2.begin(), c2.end(), blob.cipher());
    return blob;
}

TEST_F(SkfCryptoTest, ExternalRsaKeysAgreeWithOpenSsl)
{
    RSAPRIVATEKEYBLOB blob{};
    // A key size other than the two tried below is refused with SAR_FAIL, while a null device or a
    // null blob counts as a bad handle.
    EXPECT_EQ(SKF_GenExtRSAKey(h, 1536, &blob), SAR_FAIL);
    EXPECT_EQ(SKF_GenExtRSAKey(nullptr, 1024, &blob), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_GenExtRSAKey(h, 1024, nullptr), SAR_INVALIDHANDLEERR);
    for (ULONG bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        const ULONG k = bits / 8;
        ASSERT_EQ(SKF_GenExtRSAKey(h, bits, &blob), SAR_OK);
        EXPECT_EQ(blob.AlgID, SGD_RSA);
        EXPECT_EQ(blob.BitLen, bits);
        EXPECT_EQ(std::vector<BYTE>(blob.PublicExponent, blob.PublicExponent + 4),
                  (std::vector<BYTE>{0, 1, 0, 1}));
        PkeyPtr key = RsaKeyOf(blob);
        ASSERT_TRUE(key);
        const std::string pem = m_dir.Path() + "/ext.pem";
        WritePrivateKey(key.get(), pem);
        // openssl checks that the parts belong together, such as the primes and the modulus, which
        // catches a field in the wrong place even where the operations below might not use it.
        CommandRun check = RunCommandLine("openssl rsa -check -noout -in '" + pem + "' 2>&1");
        EXPECT_EQ(check.status, 0) << check.out;

        RSAPUBLICKEYBLOB pub{};
        pub.AlgID = blob.AlgID;
        pub.BitLen = blob.BitLen;
        std::memcpy(pub.Modulus, blob.Modulus, sizeof pub.Modulus);
        std::memcpy(pub.PublicExponent, blob.PublicExponent, 4);
        std::vector<BYTE> in(k);
        for (ULONG i = 0; i < k; ++i)
            in[i] = static_cast<BYTE>(i * 29 + 1);
        // Raw RSA needs an input smaller than the modulus. The modulus has its top bit set, so a
        // first byte of 1 guarantees that for keys of both sizes.
        in[0] = 0x01; // below the modulus
        WriteFile(m_dir.Path() + "/in.bin", std::string(in.begin(), in.end()));
        // openssl's result for the same input without padding, where encrypting is the bare public
        // operation and decrypting the bare private one. Without padding the results are fixed by
        // the input, so they can be compared byte for byte.
        auto reference = [&](const char* op) {
            CommandRun run =
                RunCommandLine("openssl pkeyutl -" + std::string(op) + " -inkey '" + pem +
                               "' -pkeyopt rsa_padding_mode:none -in '" + m_dir.Path() +
                               "/in.bin' -out '" + m_dir.Path() + "/out.bin' 2>&1");
            EXPECT_EQ(run.status, 0) << run.out;
            return Bytes(ReadFile(m_dir.Path() + "/out.bin"));
        };
        ULONG len = 0;
        ASSERT_EQ(SKF_ExtRSAPubKeyOperation(h, &pub, in.data(), k, nullptr, &len), SAR_OK);
        EXPECT_EQ(len, k);
        std::vector<BYTE> out(k, 0xEE);
        // One byte short: the needed size comes back, and the output must still hold its fill. The
        // later calls reuse that size. An input one byte shorter than the modulus is refused
        // rather than padded.
        len = k - 1;
        EXPECT_EQ(SKF_ExtRSAPubKeyOperation(h, &pub, in.data(), k, out.data(), &len),
                  SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, k);
        EXPECT_EQ(out, std::vector<BYTE>(k, 0xEE));
        EXPECT_EQ(SKF_ExtRSAPubKeyOperation(h, &pub, in.data(), k - 1, out.data(), &len), SAR_FAIL);
        ASSERT_EQ(SKF_ExtRSAPubKeyOperation(h, &pub, in.data(), k, out.data(), &len), SAR_OK);
        EXPECT_EQ(out, reference("encrypt"));

        len = 0;
        ASSERT_EQ(SKF_ExtRSAPriKeyOperation(h, &blob, in.data(), k, nullptr, &len), SAR_OK);
        EXPECT_EQ(len, k);
        len = k;
        EXPECT_EQ(SKF_ExtRSAPriKeyOperation(h, &blob, in.data(), k + 1, out.data(), &len),
                  SAR_FAIL);
        ASSERT_EQ(SKF_ExtRSAPriKeyOperation(h, &blob, in.data(), k, out.data(), &len), SAR_OK);
        EXPECT_EQ(out, reference("decrypt"));
        EXPECT_EQ(SKF_ExtRSAPriKeyOperation(nullptr, &blob, in.data(), k, out.data(), &len),
                  SAR_INVALIDHANDLEERR);
    }
}

TEST_F(SkfCryptoTest, ExternalSm2EncryptionBothWaysWithOpenSsl)
{
    PkeyPtr key = Sm2Key();
    ASSERT_TRUE(key);
    ECCPUBLICKEYBLOB pub = Sm2PublicBlob(key.get());
    ECCPRIVATEKEYBLOB priv = Sm2PrivateBlob(key.get());
    const std::string pem = m_dir.Path() + "/sm2.pem";
    WritePrivateKey(key.get(), pem);
    // 927 bytes is the most the library encrypts in one call, and 928 must be refused. The single
    // byte and the 32 bytes cover a ciphertext shorter than a digest and one exactly as long.
    for (ULONG size : {1u, 32u, 927u, 928u}) {
        SCOPED_TRACE(size);
        std::vector<BYTE> plain(size);
        for (ULONG i = 0; i < size; ++i)
            plain[i] = static_cast<BYTE>(i * 11 + 5);
        CipherBlob blob(size);
        ULONG rv = SKF_ExtECCEncrypt(h, &pub, plain.data(), size, blob.get());
        if (size == 928) {
            EXPECT_EQ(rv, SAR_FAIL);
            continue;
        }
        ASSERT_EQ(rv, SAR_OK);
        ASSERT_EQ(blob.get()->CipherLen, size);
        // The unused halves of both coordinate fields must be zero. The buffer came filled with
        // 0xEE, so the library has to have cleared them.
        EXPECT_EQ(std::vector<BYTE>(blob.bytes.begin(), blob.bytes.begin() + 32),
                  std::vector<BYTE>(32, 0));
        EXPECT_EQ(std::vector<BYTE>(blob.bytes.begin() + 64, blob.bytes.begin() + 96),
                  std::vector<BYTE>(32, 0));
        std::vector<BYTE> der = Sm2DerOf(blob);
        WriteFile(m_dir.Path() + "/c.der", std::string(der.begin(), der.end()));
        CommandRun run =
            RunCommandLine("openssl pkeyutl -decrypt -inkey '" + pem + "' -in '" + m_dir.Path() +
                           "/c.der' -out '" + m_dir.Path() + "/p.bin' 2>&1");
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(Bytes(ReadFile(m_dir.Path() + "/p.bin")), plain);

        // And openssl's ciphertext of the same bytes back through the library.
        WriteFile(m_dir.Path() + "/p.bin", std::string(plain.begin(), plain.end()));
        // SM2 encryption is random, so the two ciphertexts cannot be compared with each other.
        // Each side decrypts what the other made instead.
        run = RunCommandLine("openssl pkeyutl -encrypt -inkey '" + pem + "' -in '" + m_dir.Path() +
                             "/p.bin' -out '" + m_dir.Path() + "/c.der' 2>&1");
        ASSERT_EQ(run.status, 0) << run.out;
        CipherBlob theirs = BlobOfSm2Der(Bytes(ReadFile(m_dir.Path() + "/c.der")));
        ULONG len = 0;
        EXPECT_EQ(SKF_ExtECCDecrypt(h, &priv, theirs.get(), nullptr, &len), SAR_OK);
        EXPECT_EQ(len, size) << "a null output asks the length";
        EXPECT_EQ(SKF_ExtECCDecrypt(h, &priv, nullptr, nullptr, &len), SAR_INVALIDHANDLEERR);
        std::vector<BYTE> out(size, 0xEE);
        // The refused call reports the size and leaves the output alone, and the call that follows
        // relies on the length it left behind. For a plaintext of one byte this tries a length of
        // zero.
        len = size - 1;
        EXPECT_EQ(SKF_ExtECCDecrypt(h, &priv, theirs.get(), out.data(), &len),
                  SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, size);
        EXPECT_EQ(out, std::vector<BYTE>(size, 0xEE));
        ASSERT_EQ(SKF_ExtECCDecrypt(h, &priv, theirs.get(), out.data(), &len), SAR_OK);
        EXPECT_EQ(len, size);
        EXPECT_EQ(out, plain);
        // Changes one byte of the check value while the ciphertext stays good. The plaintext can
        // be checked only after it was computed, so the library must hold it back until then, and
        // the unchanged fill shows that it does.
        theirs.get()->HASH[5] ^= 0x01;
        std::fill(out.begin(), out.end(), 0xEE);
        EXPECT_EQ(SKF_ExtECCDecrypt(h, &priv, theirs.get(), out.data(), &len), SAR_FAIL);
        EXPECT_EQ(out, std::vector<BYTE>(size, 0xEE)) << "nothing of a rejected ciphertext";
    }
    BYTE one = 1;
    CipherBlob empty(0);
    EXPECT_EQ(SKF_ExtECCEncrypt(h, &pub, &one, 0, empty.get()), SAR_FAIL);
    // A CipherLen beyond the library's buffer is refused before anything is read.
    CipherBlob huge(16);
    huge.get()->CipherLen = 1025;
    std::vector<BYTE> out(2048);
    ULONG len = static_cast<ULONG>(out.size());
    EXPECT_EQ(SKF_ExtECCDecrypt(h, &priv, huge.get(), out.data(), &len), SAR_FAIL);
}

std::string Hex(const BYTE* pb, size_t cb)
{
    // Two digits for each byte and one place for the terminator. The reported length includes the
    // terminator, which is cut off: 8 bytes give 17 and then 16 characters. The zero separator
    // means no separator at all, and the digits are upper case.
    std::string out(2 * cb + 1, '\0');
    size_t len = 0;
    OPENSSL_buf2hexstr_ex(out.data(), out.size(), &len, pb, static_cast<long>(cb), '\0');
    out.resize(len > 0 ? len - 1 : 0);
    return out;
}

PkeyPtr RsaPublicKeyOf(const RSAPUBLICKEYBLOB& blob)
{
    const size_t k = blob.BitLen / 8;
    return RsaKeyFrom({{OSSL_PKEY_PARAM_RSA_N, blob.Modulus + 256 - k, k},
                       {OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, 4}},
                      EVP_PKEY_PUBLIC_KEY);
}

PkeyPtr Sm2PublicKeyOf(const ECCPUBLICKEYBLOB& blob)
{
    // The array is only referred to by the parameters below, not copied, so it must live until the
    // key has been made from them. The first byte marks an uncompressed point.
    BYTE point[65] = {0x04};
    std::memcpy(point + 1, blob.XCoordinate + 32, 32);
    std::memcpy(point + 33, blob.YCoordinate + 32, 32);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
        OSSL_PARAM_construct_end()};
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
    return {key, EVP_PKEY_free};
}

void WritePublicKey(EVP_PKEY* key, const std::string& path)
{
    std::vector<BYTE> der(static_cast<size_t>(i2d_PUBKEY(key, nullptr)));
    BYTE* p = der.data();
    i2d_PUBKEY(key, &p);
    WriteFile(path, std::string(der.begin(), der.end()));
}

// The container's own pair also serves as its exchange pair, as an imported pair would: only
// the handle's copy of the record is changed.
void UseSignaturePairForExchange(HCONTAINER c)
{
    // Works on the record inside an open container handle and reads its internals directly, so the
    // handle must be live. The size has to be copied with the identifiers, or the exchange side
    // would still look empty.
    UK_CONTAINER_RECORD* record = static_cast<ConCtx*>(c)->pContCtx;
    record->ExchPriId[1] = record->SignPriId[1];
    record->ExchPubId[1] = record->SignPubId[1];
    record->ExchKeySize = record->SignKeySize;
}

// Adds the openssl side of key wrapping. A session key never leaves the library in the clear, so
// its value is checked by what it does: ExpectKeyIs compares an encryption, and
// ExpectDecryptsOpenSslEnc opens something openssl encrypted. The two envelope makers build what
// the imports take.
class SkfSessionKeyTest : public SkfCryptoTest {
protected:
    // A key handle holds the same key as openssl does when it encrypts the same way.
    void ExpectKeyIs(HANDLE k, const std::vector<BYTE>& key)
    {
        // The reference cipher reads 16 bytes from the key without being told a length, so a
        // shorter result of a failed unwrap must be stopped here.
        ASSERT_EQ(key.size(), 16u);
        BLOCKCIPHERPARAM param{};
        ASSERT_EQ(SKF_EncryptInit(k, param), SAR_OK);
        std::vector<BYTE> data(48);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<BYTE>(i * 3 + 1);
        std::vector<BYTE> out(48);
        ULONG len = 48;
        ASSERT_EQ(SKF_Encrypt(k, data.data(), 48, out.data(), &len), SAR_OK);
        EXPECT_EQ(out, Sm4Reference(false, key.data(), nullptr, data, true));
    }

    // openssl's enc of the data under the key, decrypted through the handle.
    void ExpectDecryptsOpenSslEnc(HANDLE k, const std::vector<BYTE>& key)
    {
        const std::string text = "what openssl enc wrapped under the session key";
        WriteFile(m_dir.Path() + "/plain.txt", text);
        CommandRun run =
            RunCommandLine("openssl enc -sm4-ecb -K " + Hex(key.data(), key.size()) + " -in '" +
                           m_dir.Path() + "/plain.txt' -out '" + m_dir.Path() + "/enc.bin' 2>&1");
        ASSERT_EQ(run.status, 0) << run.out;
        std::vector<BYTE> cipher = Bytes(ReadFile(m_dir.Path() + "/enc.bin"));
        BLOCKCIPHERPARAM param{};
        // Padding is switched on because openssl enc adds it. The text has 46 bytes, so the file
        // holds 48, and the two padding bytes must be gone from the result.
        param.PaddingType = 1;
        ASSERT_EQ(SKF_DecryptInit(k, param), SAR_OK);
        std::vector<BYTE> plain(cipher.size());
        ULONG len = static_cast<ULONG>(plain.size());
        ASSERT_EQ(
            SKF_Decrypt(k, cipher.data(), static_cast<ULONG>(cipher.size()), plain.data(), &len),
            SAR_OK);
        plain.resize(len);
        EXPECT_EQ(plain, Bytes(text));
    }

    std::vector<BYTE> OpenSslPkeyutl(const std::string& args, const std::vector<BYTE>& in)
    {
        // The same two file names serve each call, so results are read back before the next
        // command runs. The arguments go to a shell and must arrive properly quoted.
        WriteFile(m_dir.Path() + "/pk.in", std::string(in.begin(), in.end()));
        CommandRun run = RunCommandLine("openssl pkeyutl " + args + " -in '" + m_dir.Path() +
                                        "/pk.in' -out '" + m_dir.Path() + "/pk.out' 2>&1");
        EXPECT_EQ(run.status, 0) << run.out;
        return Bytes(ReadFile(m_dir.Path() + "/pk.out"));
    }

    // openssl pkeyutl's arguments that encrypt for the public key.
    std::string EncryptFor(EVP_PKEY* pub)
    {
        // The returned arguments name a file that the next call overwrites. They have to be used
        // before another key is written, or openssl would encrypt for the wrong one.
        const std::string der = m_dir.Path() + "/wrapping.der";
        WritePublicKey(pub, der);
        return "-encrypt -pubin -keyform DER -inkey '" + der + "'";
    }

    // An envelope of the SM2 pair: its private key under the session key, which openssl wraps
    // for the container's signature key.
    std::vector<BYTE> Sm2Envelope(const ECCPUBLICKEYBLOB& signPub, EVP_PKEY* exch,
                                  const std::vector<BYTE>& sessionKey)
    {
        // The envelope ends in a ciphertext of variable length, and 64 extra bytes are more than
        // enough for the 16-byte session key. The content starts at offset 208 and takes 164 + 16
        // = 180 bytes, up to 388.
        std::vector<BYTE> room(sizeof(ENVELOPEDKEYBLOB) + 64, 0);
        auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(room.data());
        CipherBlob wrapped =
            BlobOfSm2Der(OpenSslPkeyutl(EncryptFor(Sm2PublicKeyOf(signPub).get()), sessionKey));
        env->Version = 1;
        env->ulSymmAlgID = SGD_SMS4_ECB;
        env->ulBits = 256;
        ECCPRIVATEKEYBLOB exchPriv = Sm2PrivateBlob(exch);
        // The whole 64-byte private key field is encrypted, including the 32 zero bytes in front
        // of the value. That makes four full blocks, so no padding is needed.
        std::vector<BYTE> encrypted =
            Sm4Reference(false, sessionKey.data(), nullptr,
                         std::vector<BYTE>(exchPriv.PrivateKey, exchPriv.PrivateKey + 64), true);
        OPENSSL_cleanse(&exchPriv, sizeof exchPriv);
        std::copy(encrypted.begin(), encrypted.end(), env->cbEncryptedPriKey);
        env->PubKey = Sm2PublicBlob(exch);
        std::memcpy(&env->ECCCipherBlob, wrapped.bytes.data(), wrapped.bytes.size());
        return room;
    }

    // The RSA pair's DER under the session key, and the session key as openssl wraps it for the
    // container's signature key.
    struct RsaEnvelopeParts {
        // The session key wrapped for the container, and the pair's private key encrypted under
        // that session key. An RSA import takes them as two arguments and not as one structure.
        std::vector<BYTE> wrapped, encrypted;
    };
    RsaEnvelopeParts RsaEnvelope(const RSAPUBLICKEYBLOB& signPub, EVP_PKEY* exch,
                                 const std::vector<BYTE>& sessionKey)
    {
        std::vector<BYTE> der(static_cast<size_t>(i2d_PrivateKey(exch, nullptr)));
        BYTE* p = der.data();
        i2d_PrivateKey(exch, &p);
        // Rounds up to whole blocks with zeros: 607 bytes would become 608, and 608 would stay.
        // The receiver can ignore the zeros because the DER states its own length.
        der.resize((der.size() + 15) / 16 * 16, 0x00);
        RsaEnvelopeParts parts;
        parts.encrypted = Sm4Reference(false, sessionKey.data(), nullptr, der, true);
        OPENSSL_cleanse(der.data(), der.size());
        parts.wrapped = OpenSslPkeyutl(EncryptFor(RsaPublicKeyOf(signPub).get()), sessionKey);
        return parts;
    }
};

TEST_F(SkfSessionKeyTest, ExportedUnderACallersRsaKeyUnwrapsWithOpenSsl)
{
    HCONTAINER c = NewContainer("export-rsa");
    PkeyPtr key = RsaKey(1024, 65537);
    RSAPUBLICKEYBLOB pub = RsaPublicBlob(key.get());
    const std::string pem = m_dir.Path() + "/wrap.pem";
    WritePrivateKey(key.get(), pem);
    std::vector<BYTE> wrapped(128, 0xEE);
    // A wrapped key is as long as the modulus, 128 bytes. With one byte less the call gives the
    // needed size and no key handle, so there is nothing for the caller to close.
    ULONG len = 127;
    HANDLE k = nullptr;
    EXPECT_EQ(SKF_RSAExportSessionKey(c, SGD_SMS4_ECB, &pub, wrapped.data(), &len, &k),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 128u);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(SKF_RSAExportSessionKey(c, SGD_SMS4_ECB, nullptr, wrapped.data(), &len, &k),
              SAR_INVALIDPARAMERR);
    ASSERT_EQ(SKF_RSAExportSessionKey(c, SGD_SMS4_ECB, &pub, wrapped.data(), &len, &k), SAR_OK);
    EXPECT_EQ(len, 128u);
    // The wrapped bytes are opened with the private key only this test has. The handle is then
    // shown to encrypt with the same key, so what was exported is what the handle uses.
    std::vector<BYTE> sessionKey = OpenSslPkeyutl("-decrypt -inkey '" + pem + "'", wrapped);
    ExpectKeyIs(k, sessionKey);
    SKF_CloseHandle(k);

    // A 2048-bit key is refused for this export although the buffer has the right 256 bytes, so
    // the size of the key is the reason.
    PkeyPtr big = RsaKey(2048, 65537);
    RSAPUBLICKEYBLOB bigPub = RsaPublicBlob(big.get());
    wrapped.assign(256, 0);
    len = 256;
    EXPECT_EQ(SKF_RSAExportSessionKey(c, SGD_SMS4_ECB, &bigPub, wrapped.data(), &len, &k),
              SAR_FAIL);
    SKF_CloseContainer(c);
}

TEST_F(SkfSessionKeyTest, ExportedUnderACallersSm2KeyUnwrapsWithOpenSsl)
{
    HCONTAINER c = NewContainer("export-sm2");
    PkeyPtr key = Sm2Key();
    ECCPUBLICKEYBLOB pub = Sm2PublicBlob(key.get());
    const std::string pem = m_dir.Path() + "/wrap.pem";
    WritePrivateKey(key.get(), pem);
    CipherBlob blob(16);
    HANDLE k = nullptr;
    EXPECT_EQ(SKF_ECCExportSessionKey(c, SGD_SMS4_ECB, nullptr, blob.get(), &k),
              SAR_INVALIDHANDLEERR);
    ASSERT_EQ(SKF_ECCExportSessionKey(c, SGD_SMS4_ECB, &pub, blob.get(), &k), SAR_OK);
    ASSERT_EQ(blob.get()->CipherLen, 16u);
    // The blob is first rewritten as DER, the form openssl reads. The length check before it
    // matters, because the conversion copies as many bytes as the blob claims.
    std::vector<BYTE> sessionKey = OpenSslPkeyutl("-decrypt -inkey '" + pem + "'", Sm2DerOf(blob));
    ExpectKeyIs(k, sessionKey);
    SKF_CloseHandle(k);
    SKF_CloseContainer(c);
}

TEST_F(SkfSessionKeyTest, ImportedFromOpenSslRsaWrapping)
{
    HCONTAINER c = NewContainer("import-rsa");
    RSAPUBLICKEYBLOB blob{};
    ASSERT_EQ(SKF_GenRSAKeyPair(c, 1024, &blob), SAR_OK);
    std::vector<BYTE> sessionKey(16);
    for (size_t i = 0; i < 16; ++i)
        sessionKey[i] = static_cast<BYTE>(0x31 + i * 5);
    PkeyPtr pub = RsaPublicKeyOf(blob);
    const std::string der = m_dir.Path() + "/pub.der";
    WritePublicKey(pub.get(), der);
    const std::string encrypt = "-encrypt -pubin -keyform DER -inkey '" + der + "'";
    std::vector<BYTE> wrapped = OpenSslPkeyutl(encrypt, sessionKey);
    HANDLE k = nullptr;
    // The wrapped key is good, but the container has only a signature pair, and session keys are
    // opened with the exchange pair. The same bytes are accepted after the next step.
    EXPECT_EQ(SKF_ImportSessionKey(c, SGD_SMS4_ECB, wrapped.data(), 128, &k), SAR_FAIL)
        << "no exchange pair yet";
    UseSignaturePairForExchange(c);
    EXPECT_EQ(SKF_ImportSessionKey(c, SGD_SMS4_ECB, nullptr, 128, &k), SAR_INVALIDPARAMERR);
    ASSERT_EQ(SKF_ImportSessionKey(c, SGD_SMS4_ECB, wrapped.data(), 128, &k), SAR_OK);
    ExpectDecryptsOpenSslEnc(k, sessionKey);
    SKF_CloseHandle(k);

    // Blocks that merely end in sixteen bytes are not a wrapped key.
    std::vector<BYTE> seventeen = sessionKey;
    seventeen.insert(seventeen.begin(), 0x42);
    std::vector<BYTE> raw(128, 0x5A);
    std::copy(sessionKey.begin(), sessionKey.end(), raw.end() - 16);
    // A zero first byte keeps the number below the modulus, which the raw encryption requires.
    raw[0] = 0x00;
    std::vector<BYTE> typeOne(128, 0xFF);
    typeOne[0] = 0x00;
    typeOne[1] = 0x01;
    // The separating zero comes right before the key: 128 - 16 - 1 = 111. Apart from its type the
    // block is well formed.
    typeOne[111] = 0x00;
    std::copy(sessionKey.begin(), sessionKey.end(), typeOne.end() - 16);
    const std::vector<BYTE> notWrapped[] = {
        OpenSslPkeyutl(encrypt, seventeen),
        OpenSslPkeyutl(encrypt + " -pkeyopt rsa_padding_mode:none", raw),
        OpenSslPkeyutl(encrypt + " -pkeyopt rsa_padding_mode:none", typeOne),
    };
    for (const std::vector<BYTE>& bad : notWrapped) {
        SCOPED_TRACE(Hex(bad.data(), 8));
        k = nullptr;
        EXPECT_EQ(SKF_ImportSessionKey(c, SGD_SMS4_ECB, const_cast<BYTE*>(bad.data()), 128, &k),
                  SAR_FAIL);
        EXPECT_EQ(k, nullptr);
    }
    SKF_CloseContainer(c);
}

TEST_F(SkfSessionKeyTest, ImportedFromOpenSslSm2Wrapping)
{
    HCONTAINER c = NewContainer("import-sm2");
    ECCPUBLICKEYBLOB blob{};
    ASSERT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &blob), SAR_OK);
    UseSignaturePairForExchange(c);
    std::vector<BYTE> sessionKey(16);
    for (size_t i = 0; i < 16; ++i)
        sessionKey[i] = static_cast<BYTE>(0xC0 ^ (i * 9));
    PkeyPtr pub = Sm2PublicKeyOf(blob);
    ASSERT_TRUE(pub);
    const std::string der = m_dir.Path() + "/pub.der";
    WritePublicKey(pub.get(), der);
    CipherBlob wrapped = BlobOfSm2Der(
        OpenSslPkeyutl("-encrypt -pubin -keyform DER -inkey '" + der + "'", sessionKey));
    // The header of 164 bytes and 16 bytes of ciphertext, 180 in all. Passing 179 leaves the
    // stated ciphertext one byte beyond the caller's data.
    const auto size = static_cast<ULONG>(wrapped.bytes.size());
    HANDLE k = nullptr;
    ASSERT_EQ(SKF_ImportSessionKey(c, SGD_SMS4_ECB, wrapped.bytes.data(), size, &k), SAR_OK);
    ExpectDecryptsOpenSslEnc(k, sessionKey);
    SKF_CloseHandle(k);

    // CipherLen is the caller's: below a key, or past the bytes given, is refused.
    EXPECT_EQ(SKF_ImportSessionKey(c, SGD_SMS4_ECB, wrapped.bytes.data(), size - 1, &k), SAR_FAIL);
    wrapped.get()->CipherLen = 15;
    EXPECT_EQ(SKF_ImportSessionKey(c, SGD_SMS4_ECB, wrapped.bytes.data(), size, &k), SAR_FAIL);
    // Together with the 164 bytes ahead of the ciphertext, this exceeds what a signed 32-bit
    // number holds. A check that added the two that way could see a negative sum and let it
    // through.
    wrapped.get()->CipherLen = 0x7FFFFFF0;
    EXPECT_EQ(SKF_ImportSessionKey(c, SGD_SMS4_ECB, wrapped.bytes.data(), size, &k), SAR_FAIL);
    SKF_CloseContainer(c);
}

TEST_F(SkfSessionKeyTest, Sm2PairImportedFromAnEnvelope)
{
    // The offsets follow from the fields before: three 32-bit values and a 64-byte key make 76,
    // and a public key of 132 bytes brings the ciphertext to 208. The envelope arrives from other
    // programs, so its layout must not shift.
    EXPECT_EQ(offsetof(ENVELOPEDKEYBLOB, PubKey), 76u);
    EXPECT_EQ(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), 208u);
    EXPECT_EQ(offsetof(ECCCIPHERBLOB, CipherLen), 160u);
    HCONTAINER c = NewContainer("envelope-sm2");
    std::vector<BYTE> room(sizeof(ENVELOPEDKEYBLOB) + 64, 0);
    auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(room.data());
    // A valid length, so that the refusal comes from the container having no signature pair and
    // not from the zeroed structure.
    env->ECCCipherBlob.CipherLen = 16;
    EXPECT_EQ(SKF_ImportECCKeyPair(c, env), SAR_FAIL) << "no signature key to unwrap with";
    ECCPUBLICKEYBLOB signPub{};
    ASSERT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &signPub), SAR_OK);

    PkeyPtr exch = Sm2Key();
    std::vector<BYTE> sessionKey(16);
    for (size_t i = 0; i < 16; ++i)
        sessionKey[i] = static_cast<BYTE>(0x71 + i * 13);
    room = Sm2Envelope(signPub, exch.get(), sessionKey);
    // The vector was replaced above, so the old pointer is no longer valid and has to be taken
    // again.
    env = reinterpret_cast<ENVELOPEDKEYBLOB*>(room.data());
    // 15 is below a session key and 513 is above what is accepted. Both are refused without harm
    // to the container, because the import with the true length succeeds right after.
    for (ULONG bad : {15u, 513u}) {
        SCOPED_TRACE(bad);
        env->ECCCipherBlob.CipherLen = bad;
        EXPECT_EQ(SKF_ImportECCKeyPair(c, env), SAR_FAIL);
    }
    env->ECCCipherBlob.CipherLen = 16;
    ASSERT_EQ(SKF_ImportECCKeyPair(c, env), SAR_OK);

    // FALSE asks for the exchange side, which only the import can have filled. The exported key
    // must match the envelope's public key byte for byte.
    ECCPUBLICKEYBLOB exported{};
    ULONG len = sizeof exported;
    ASSERT_EQ(SKF_ExportPublicKey(c, FALSE, reinterpret_cast<BYTE*>(&exported), &len), SAR_OK);
    EXPECT_EQ(std::memcmp(&exported, &env->PubKey, sizeof exported), 0);
    // The imported private key opens what openssl wraps for its public key.
    WritePublicKey(exch.get(), m_dir.Path() + "/exch.der");
    // The exported public key could be right with a wrong private key behind it. Opening a fresh
    // session key wrapped by openssl proves the private part.
    std::vector<BYTE> next(16, 0x5C);
    CipherBlob forExchange = BlobOfSm2Der(OpenSslPkeyutl(
        "-encrypt -pubin -keyform DER -inkey '" + m_dir.Path() + "/exch.der'", next));
    HANDLE k = nullptr;
    ASSERT_EQ(SKF_ImportSessionKey(c, SGD_SMS4_ECB, forExchange.bytes.data(),
                                   static_cast<ULONG>(forExchange.bytes.size()), &k),
              SAR_OK);
    ExpectDecryptsOpenSslEnc(k, next);
    SKF_CloseHandle(k);
    SKF_CloseContainer(c);
}

TEST_F(SkfSessionKeyTest, RsaPairImportedFromAnEnvelope)
{
    // e of one byte as well as three: each value reaches the key right-aligned in its width.
    for (unsigned exponent : {65537u, 3u}) {
        SCOPED_TRACE(exponent);
        // Both rounds work on the same plugged-in key, so each needs a container name of its own.
        HCONTAINER c = NewContainer(exponent == 3 ? "envelope-rsa3" : "envelope-rsa");
        RSAPUBLICKEYBLOB signPub{};
        ASSERT_EQ(SKF_GenRSAKeyPair(c, 1024, &signPub), SAR_OK);
        PkeyPtr exch = RsaKey(1024, exponent);
        std::vector<BYTE> sessionKey(16);
        for (size_t i = 0; i < 16; ++i)
            sessionKey[i] = static_cast<BYTE>(0x0F + i * 17);
        auto [wrapped, encrypted] = RsaEnvelope(signPub, exch.get(), sessionKey);
        // Writes the same wrapping key as the envelope maker did just before, and no other key is
        // written until these arguments are used.
        const std::string toSign = EncryptFor(RsaPublicKeyOf(signPub).get());
        const auto size = static_cast<ULONG>(encrypted.size());
        // 2064 is 129 * 16, a whole number of blocks, so the refusal is due to the length and not
        // to a part block. The call with one byte less than the real size covers the part block.
        std::vector<BYTE> tooLong(2064);
        std::vector<BYTE> seventeen = sessionKey;
        // A seventeenth byte makes the wrapped value too long for an SM4 key. It is correctly
        // padded and encrypted, so it fails on its length alone.
        seventeen.push_back(0x01);
        std::vector<BYTE> wrongWrap = OpenSslPkeyutl(toSign, seventeen);
        EXPECT_EQ(
            SKF_ImportRSAKeyPair(c, SGD_SMS4_ECB, wrapped.data(), 128, encrypted.data(), size - 1),
            SAR_FAIL);
        EXPECT_EQ(SKF_ImportRSAKeyPair(c, SGD_SMS4_ECB, wrapped.data(), 128, tooLong.data(), 2064),
                  SAR_FAIL);
        EXPECT_EQ(
            SKF_ImportRSAKeyPair(c, SGD_SMS4_ECB, wrongWrap.data(), 128, encrypted.data(), size),
            SAR_FAIL);
        ASSERT_EQ(
            SKF_ImportRSAKeyPair(c, SGD_SMS4_ECB, wrapped.data(), 128, encrypted.data(), size),
            SAR_OK);

        RSAPUBLICKEYBLOB exported{};
        ULONG len = sizeof exported;
        ASSERT_EQ(SKF_ExportPublicKey(c, FALSE, reinterpret_cast<BYTE*>(&exported), &len), SAR_OK);
        RSAPUBLICKEYBLOB expected = RsaPublicBlob(exch.get());
        // The export is the pair's own public key, exponent 3 included.
        EXPECT_EQ(exported.BitLen, expected.BitLen);
        // Compares the whole 256-byte field, and so the zeros in front of the 1024-bit modulus as
        // well.
        EXPECT_EQ(std::memcmp(exported.Modulus, expected.Modulus, sizeof exported.Modulus), 0);
        EXPECT_EQ(Hex(exported.PublicExponent, 4), Hex(expected.PublicExponent, 4));
        // The imported private key, d and all, opens what openssl wraps for its public key.
        WritePublicKey(exch.get(), m_dir.Path() + "/exch.der");
        std::vector<BYTE> next(16, 0xA7);
        std::vector<BYTE> forExchange = OpenSslPkeyutl(
            "-encrypt -pubin -keyform DER -inkey '" + m_dir.Path() + "/exch.der'", next);
        HANDLE k = nullptr;
        ASSERT_EQ(SKF_ImportSessionKey(c, SGD_SMS4_ECB, forExchange.data(), 128, &k), SAR_OK);
        ExpectDecryptsOpenSslEnc(k, next);
        SKF_CloseHandle(k);
        SKF_CloseContainer(c);
    }
}

TEST_F(SkfCryptoTest, Sm4OnTheKeyMatchesOpenSsl)
{
    BYTE key[16], iv[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<BYTE>(0xA0 + i);
        iv[i] = static_cast<BYTE>(0x10 * i + 3);
    }
    // Each mode uses one key handle for all sizes and both padding settings, so an initialization
    // must wipe whatever the run before it left in the handle.
    for (ULONG alg : {ULONG{SGD_SMS4_ECB}, ULONG{SGD_SMS4_CBC}}) {
        HANDLE k = nullptr;
        ASSERT_EQ(SKF_SetSymmKey(h, key, alg, &k), SAR_OK);
        for (ULONG padding : {0u, 1u}) {
            // The sizes are chosen for their edges: nothing, a part block, one whole block, 128
            // bytes with neighbours further down, and 20480, the largest output one call gives.
            for (size_t size : {size_t{0}, size_t{1}, size_t{16}, size_t{100}, size_t{128},
                                size_t{300}, size_t{20480}}) {
                SCOPED_TRACE(testing::Message()
                             << "alg " << alg << " padding " << padding << " size " << size);
                std::vector<BYTE> data(size);
                for (size_t i = 0; i < size; ++i)
                    data[i] = static_cast<BYTE>(i * 13 + 7);
                BLOCKCIPHERPARAM param{};
                std::memcpy(param.IV, iv, 16);
                param.IVLen = 16;
                param.PaddingType = padding;
                ASSERT_EQ(SKF_EncryptInit(k, param), SAR_OK);
                std::vector<BYTE> padded = data;
                // Padding is added when asked for, and also to a part block without being asked.
                // 100 bytes get 12 bytes of value 12 and become 112; 16 bytes become 32 with the
                // flag and stay 16 without it.
                if (padding != 0 || size % 16 != 0)
                    padded.insert(padded.end(), 16 - size % 16, static_cast<BYTE>(16 - size % 16));
                ULONG len = 0;
                ULONG rv = SKF_Encrypt(k, data.data(), static_cast<ULONG>(size), nullptr, &len);
                // 20480 bytes with padding would become 20496, above the limit, so even the size
                // question is refused. Without padding the same data pass.
                if (padded.size() > 20480) {
                    EXPECT_EQ(rv, SAR_INDATALENERR);
                    continue;
                }
                ASSERT_EQ(rv, SAR_OK);
                ASSERT_EQ(len, padded.size());
                std::vector<BYTE> cipher(len + 16, 0xEE);
                if (len > 0) {
                    // Neither the size question nor this refused call may advance the cipher. In
                    // CBC mode the real call that follows would otherwise start from a wrong
                    // chaining value and differ from the reference.
                    ULONG small = len - 1;
                    EXPECT_EQ(SKF_Encrypt(k, data.data(), static_cast<ULONG>(size), cipher.data(),
                                          &small),
                              SAR_BUFFER_TOO_SMALL);
                    EXPECT_EQ(small, len);
                }
                len = static_cast<ULONG>(cipher.size());
                ASSERT_EQ(
                    SKF_Encrypt(k, data.data(), static_cast<ULONG>(size), cipher.data(), &len),
                    SAR_OK);
                cipher.resize(len);
                const bool cbc = alg == SGD_SMS4_CBC;
                EXPECT_EQ(cipher, Sm4Reference(cbc, key, iv, padded, true));

                ASSERT_EQ(SKF_DecryptInit(k, param), SAR_OK);
                std::vector<BYTE> plain(cipher.size() + 16, 0xEE);
                len = static_cast<ULONG>(plain.size());
                ASSERT_EQ(SKF_Decrypt(k, cipher.data(), static_cast<ULONG>(cipher.size()),
                                      plain.data(), &len),
                          SAR_OK);
                plain.resize(len);
                // Without the flag, the padding that was added to a part block is not taken off
                // again: 100 bytes come back as 112. The caller must know the real length.
                EXPECT_EQ(plain, padding != 0 ? data : padded);
            }
        }
        SKF_CloseHandle(k);
    }

    HANDLE k = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(h, key, SGD_SMS4_ECB, &k), SAR_OK);
    BLOCKCIPHERPARAM param{};
    param.PaddingType = 1;
    ULONG len = 0;

    // A last block that is not padding is refused and nothing is handed out.
    ASSERT_EQ(SKF_DecryptInit(k, param), SAR_OK);
    std::vector<BYTE> notPadding(16, 0x01);
    notPadding[15] = 0x03; // claims three bytes of 3, but two of them are 1
    // Encrypted by the reference without padding, since the library would add a correct padding
    // block of its own.
    std::vector<BYTE> block = Sm4Reference(false, key, iv, notPadding, true);
    std::vector<BYTE> plain(32, 0xEE);
    len = static_cast<ULONG>(plain.size());
    EXPECT_EQ(SKF_Decrypt(k, block.data(), 16, plain.data(), &len), SAR_FAIL);
    EXPECT_EQ(plain, std::vector<BYTE>(32, 0xEE));
    // A final after a one-call run has nothing to hand out.
    len = 32;
    // The failed one-call decryption must not leave its block behind for a final to release.
    EXPECT_EQ(SKF_DecryptFinal(k, plain.data(), &len), SAR_OK);
    EXPECT_EQ(len, 0u);
    // So does the same block through update and final.
    len = 32;
    // An update cannot know whether more data will come. It therefore keeps the last block, and
    // the final can check it for padding before any of it is handed out.
    ASSERT_EQ(SKF_DecryptUpdate(k, block.data(), 16, plain.data(), &len), SAR_OK);
    EXPECT_EQ(len, 0u) << "the last block waits: it may be padding";
    len = 32;
    EXPECT_EQ(SKF_DecryptFinal(k, plain.data(), &len), SAR_FAIL);
    EXPECT_EQ(plain, std::vector<BYTE>(32, 0xEE));
    SKF_CloseHandle(k);

    // SM1 is not on this key; MACs are not offered.
    ASSERT_EQ(SKF_SetSymmKey(h, key, SGD_SM1_ECB, &k), SAR_OK);
    EXPECT_EQ(SKF_EncryptInit(k, param), SAR_FAIL);
    HANDLE mac = nullptr;
    EXPECT_EQ(SKF_MacInit(k, &param, &mac), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(SKF_CloseHandle(k), SAR_OK);
    // Closing null is accepted, while the handle that was just closed is recognized as dead by the
    // next call.
    EXPECT_EQ(SKF_CloseHandle(nullptr), SAR_OK);
    EXPECT_EQ(SKF_EncryptInit(k, param), SAR_INVALIDHANDLEERR) << "closed";
}

// The bytes the key enciphers for a message: PKCS#7 padding when the flag is set, and also for
// a part block without it.
std::vector<BYTE> LibraryPadded(std::vector<BYTE> data, bool padding)
{
    // The flag adds a full block to data that already end on a boundary: 32 bytes become 48.
    // Without it they stay 32, and 20 bytes become 32 either way.
    const size_t rest = data.size() % 16;
    if (padding || rest != 0) data.insert(data.end(), 16 - rest, static_cast<BYTE>(16 - rest));
    return data;
}

using CipherUpdate = ULONG (*)(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
using CipherFinal = ULONG (*)(HANDLE, BYTE*, ULONG*);

// The input through updates of the given sizes (the last takes the rest) and the final, each
// asked its output's length first; the output, or nothing when a call failed.
std::vector<BYTE> MultiPart(HANDLE k, bool decrypt, std::vector<BYTE> in,
                            const std::vector<size_t>& sizes)
{
    // Runs one multi-part operation on a handle whose initialization was done by the caller. The
    // input is a copy of the caller's because the exports take a writable pointer.
    const CipherUpdate update = decrypt ? SKF_DecryptUpdate : SKF_EncryptUpdate;
    const CipherFinal final = decrypt ? SKF_DecryptFinal : SKF_EncryptFinal;
    std::vector<BYTE> out;
    size_t at = 0;
    // Goes round once more than there are sizes, and the last round takes all that is left. With
    // {150} and 300 bytes it makes two updates of 150. A size larger than the rest is cut, so
    // later rounds may be empty.
    for (size_t i = 0; i <= sizes.size(); ++i) {
        const size_t n = i < sizes.size() ? std::min(sizes[i], in.size() - at) : in.size() - at;
        // The size question is asked before each real call and must not change the handle, or the
        // output would no longer match the reference.
        ULONG asked = 0;
        EXPECT_EQ(update(k, in.data() + at, static_cast<ULONG>(n), nullptr, &asked), SAR_OK);
        // The extra byte keeps the pointer from being null when no output is expected. A null
        // output would make the second call another size question, and the data would never be
        // processed.
        std::vector<BYTE> part(asked + 1, 0xEE);
        ULONG len = asked;
        if (update(k, in.data() + at, static_cast<ULONG>(n), part.data(), &len) != SAR_OK)
            return {};
        EXPECT_EQ(len, asked) << "an update hands out what its size question answered";
        out.insert(out.end(), part.begin(), part.begin() + len);
        at += n;
    }
    ULONG asked = 0;
    EXPECT_EQ(final(k, nullptr, &asked), SAR_OK);
    std::vector<BYTE> last(asked + 1, 0xEE);
    ULONG len = asked;
    if (final(k, last.data(), &len) != SAR_OK) return {};
    // The final's answer is only an upper limit. When decrypting with padding, it cannot say how
    // many bytes remain until the padding has been taken off.
    EXPECT_LE(len, asked);
    out.insert(out.end(), last.begin(), last.begin() + len);
    return out;
}

// Sizes of updates that split n bytes at random, now and then with an empty one.
std::vector<size_t> RandomSplit(std::mt19937& rng, size_t n)
{
    std::vector<size_t> sizes;
    // Between none and four sizes, each anywhere from 0 to n. Their sum may exceed n, because
    // MultiPart cuts them to what is left.
    const size_t parts = std::uniform_int_distribution<size_t>(0, 4)(rng);
    for (size_t i = 0; i < parts; ++i)
        sizes.push_back(std::uniform_int_distribution<size_t>(0, n)(rng));
    return sizes;
}

TEST_F(SkfCryptoTest, MultiPartRunsEqualOpenSslWhereverTheDataIsSplit)
{
    // The seed is fixed so that a failing split can be repeated. A change in the order of the
    // random draws changes all the data after it.
    std::mt19937 rng(93);
    auto random = [&](size_t n) {
        std::vector<BYTE> bytes(n);
        for (BYTE& b : bytes)
            b = static_cast<BYTE>(rng());
        return bytes;
    };
    // The lengths sit around 16, 32, 128 and 256 bytes, one below and one above, where a wrong
    // decision on holding back a block would show. Ten random lengths are added.
    std::vector<size_t> sizes = {1,   15,  16,  17,  31,  32,  127, 128,
                                 129, 150, 255, 256, 257, 299, 300};
    for (int i = 0; i < 10; ++i)
        sizes.push_back(std::uniform_int_distribution<size_t>(1, 300)(rng));
    for (ULONG alg : {ULONG{SGD_SMS4_ECB}, ULONG{SGD_SMS4_CBC}}) {
        for (bool padding : {false, true}) {
            std::vector<BYTE> key = random(16), iv = random(16);
            HANDLE k = nullptr;
            ASSERT_EQ(SKF_SetSymmKey(h, key.data(), alg, &k), SAR_OK);
            BLOCKCIPHERPARAM param{};
            std::memcpy(param.IV, iv.data(), 16);
            param.IVLen = 16;
            param.PaddingType = padding ? 1 : 0;
            for (size_t size : sizes) {
                std::vector<BYTE> data = random(size);
                std::vector<size_t> encryptSplit = RandomSplit(rng, size);
                SCOPED_TRACE(testing::Message()
                             << "alg " << alg << " padding " << padding << " size " << size
                             << " parts " << encryptSplit.size() + 1);
                const std::vector<BYTE> padded = LibraryPadded(data, padding);
                const std::vector<BYTE> expected =
                    Sm4Reference(alg == SGD_SMS4_CBC, key.data(), iv.data(), padded, true);
                ASSERT_EQ(SKF_EncryptInit(k, param), SAR_OK);
                EXPECT_EQ(MultiPart(k, false, data, encryptSplit), expected);
                ASSERT_EQ(SKF_DecryptInit(k, param), SAR_OK);
                // Decryption is split differently from encryption, so the two need not meet the
                // same boundaries. Without the padding flag, the bytes added to a part block
                // remain in the result.
                EXPECT_EQ(MultiPart(k, true, expected, RandomSplit(rng, expected.size())),
                          padding ? data : padded);
            }
            SKF_CloseHandle(k);
        }
    }

    // Two updates of 150 bytes and the final: 304 bytes, as openssl enc -sm4-cbc makes them.
    const std::vector<BYTE> key = random(16), iv = random(16), data = random(300);
    HANDLE k = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(h, const_cast<BYTE*>(key.data()), SGD_SMS4_CBC, &k), SAR_OK);
    BLOCKCIPHERPARAM param{};
    // The IV's length field stays zero here, and the result still has to match openssl's, which
    // uses all 16 bytes.
    std::memcpy(param.IV, iv.data(), 16);
    param.PaddingType = 1;
    ASSERT_EQ(SKF_EncryptInit(k, param), SAR_OK);
    std::vector<BYTE> cipher = MultiPart(k, false, data, {150});
    EXPECT_EQ(cipher.size(), 304u);
    WriteFile(m_dir.Path() + "/plain.bin", std::string(data.begin(), data.end()));
    CommandRun run = RunCommandLine("openssl enc -sm4-cbc -K " + Hex(key.data(), 16) + " -iv " +
                                    Hex(iv.data(), 16) + " -in '" + m_dir.Path() +
                                    "/plain.bin' -out '" + m_dir.Path() + "/cipher.bin' 2>&1");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(Bytes(ReadFile(m_dir.Path() + "/cipher.bin")), cipher);

    // Plaintext whose blocks end in bytes that look like padding, decrypted block by block:
    // only the final takes padding off.
    std::vector<BYTE> looksPadded(48, 0x41);
    looksPadded[15] = 0x01;
    looksPadded[31] = 0x01;
    looksPadded[47] = 0x02;
    ASSERT_EQ(SKF_EncryptInit(k, param), SAR_OK);
    cipher = MultiPart(k, false, looksPadded, {16, 16, 16});
    ASSERT_EQ(cipher.size(), 64u);
    ASSERT_EQ(SKF_DecryptInit(k, param), SAR_OK);
    EXPECT_EQ(MultiPart(k, true, cipher, {16, 16, 16}), looksPadded);

    // A final whose buffer is short keeps the block for the next try.
    ASSERT_EQ(SKF_DecryptInit(k, param), SAR_OK);
    std::vector<BYTE> plain(64);
    ULONG len = 64;
    // The first three blocks come out, and the fourth waits. It holds nothing but padding, so the
    // final has no bytes to deliver and succeeds even with no room.
    ASSERT_EQ(SKF_DecryptUpdate(k, cipher.data(), 64, plain.data(), &len), SAR_OK);
    ASSERT_EQ(len, 48u);
    len = 0;
    EXPECT_EQ(SKF_DecryptFinal(k, plain.data() + 48, &len), SAR_OK);
    EXPECT_EQ(len, 0u) << "a whole block of padding leaves nothing";
    ASSERT_EQ(SKF_EncryptInit(k, param), SAR_OK);
    // 20 bytes are padded with 12 to 32. The update releases 16, and the final holds the other 4:
    // with room for 3 it reports 4 and keeps them, and the second try delivers them.
    cipher = MultiPart(k, false, std::vector<BYTE>(data.begin(), data.begin() + 20), {});
    ASSERT_EQ(SKF_DecryptInit(k, param), SAR_OK);
    len = 32;
    ASSERT_EQ(SKF_DecryptUpdate(k, cipher.data(), 32, plain.data(), &len), SAR_OK);
    ASSERT_EQ(len, 16u);
    len = 3;
    EXPECT_EQ(SKF_DecryptFinal(k, plain.data() + 16, &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(SKF_DecryptFinal(k, plain.data() + 16, &len), SAR_OK);
    EXPECT_EQ(std::vector<BYTE>(plain.begin(), plain.begin() + 20),
              std::vector<BYTE>(data.begin(), data.begin() + 20));
    // A key set up for decryption does not encrypt.
    len = 64;
    EXPECT_EQ(SKF_EncryptUpdate(k, plain.data(), 16, cipher.data(), &len), SAR_FAIL);
    SKF_CloseHandle(k);
}

// Gathers a container, a session key and a hash on one device, closes the device and connects
// another. None of the old handles may work or reach the new key, even if it now occupies the
// memory the old one had.
TEST_F(SkfCryptoTest, HandlesOfADisconnectedDeviceAreRefusedWhateverConnectsLater)
{
    HCONTAINER c = NewContainer("sm2_container256");
    ECCPUBLICKEYBLOB pub{};
    ASSERT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &pub), SAR_OK);
    BYTE key[16] = {1, 2, 3};
    HANDLE k = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(h, key, SGD_SMS4_ECB, &k), SAR_OK);
    BYTE id[] = "1234567812345678";
    HANDLE hash = nullptr;
    ASSERT_EQ(SKF_DigestInit(h, SGD_SM3, &pub, id, 16, &hash), SAR_OK);
    Disconnect(h);

    // Another key with a pair of its own is connected in its place.
    AddKey("SN-OTHER");
    DEVHANDLE other = Connect("SN-OTHER");
    ASSERT_EQ(Verify(other, kUserPin), SAR_OK);
    // The same container name and a pair of its own, so that a stale handle that reached this
    // device would succeed and be noticed.
    HCONTAINER otherContainer = NewContainerOn(other, "sm2_container256");
    ECCPUBLICKEYBLOB otherPub{};
    ASSERT_EQ(SKF_GenECCKeyPair(otherContainer, SGD_SM2_1, &otherPub), SAR_OK);

    BYTE blob[sizeof(ECCPUBLICKEYBLOB)];
    ULONG len = sizeof blob;
    EXPECT_EQ(SKF_ExportPublicKey(c, TRUE, blob, &len), SAR_INVALIDHANDLEERR);
    BYTE digest[32] = {};
    ECCSIGNATUREBLOB sig{};
    EXPECT_EQ(SKF_ECCSignData(c, digest, 32, &sig), SAR_INVALIDHANDLEERR);
    ULONG type = 0;
    EXPECT_EQ(SKF_GetContainerType(c, &type), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &pub), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_EncryptInit(k, BLOCKCIPHERPARAM{}), SAR_INVALIDHANDLEERR);
    BYTE out[32];
    len = sizeof out;
    EXPECT_EQ(SKF_Encrypt(k, key, 16, out, &len), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_EncryptFinal(k, out, &len), SAR_INVALIDHANDLEERR);
    len = sizeof out;
    EXPECT_EQ(SKF_Digest(hash, key, 16, out, &len), SAR_INVALIDHANDLEERR);
    // The digest update answers with a code from another set than the other exports, so a caller
    // that looks only for SAR_INVALIDHANDLEERR does not catch this one.
    EXPECT_EQ(SKF_DigestUpdate(hash, key, 16), DF_ERR_NULL_ARGUMENT);
    // The container went with its device and cannot be closed any more. The key and hash handles
    // still belong to the caller, refuse to work, and have to be closed, which succeeds.
    EXPECT_EQ(SKF_CloseContainer(c), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_CloseHandle(k), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);
    // The other key's own handles are untouched.
    len = sizeof blob;
    ASSERT_EQ(SKF_ExportPublicKey(otherContainer, TRUE, blob, &len), SAR_OK);
    EXPECT_EQ(std::memcmp(blob, &otherPub, sizeof otherPub), 0);
    EXPECT_EQ(SKF_CloseContainer(otherContainer), SAR_OK);
}

TEST_F(SkfCryptoTest, DisconnectWaitsForTheCallsOnItsHandles)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The first round uses the connection made by SetUp. Each round ends with a disconnect, so
        // the later ones connect and verify the PIN again.
        if (round > 0) {
            h = Connect("SN-C");
            ASSERT_EQ(Verify(h, kUserPin), SAR_OK);
        }
        HCONTAINER c = NewContainer(("c" + std::to_string(round)).c_str());
        ASSERT_NE(c, nullptr);
        BYTE key[16] = {9};
        HANDLE k = nullptr;
        ASSERT_EQ(SKF_SetSymmKey(h, key, SGD_SMS4_CBC, &k), SAR_OK);
        ASSERT_EQ(SKF_EncryptInit(k, BLOCKCIPHERPARAM{}), SAR_OK);
        std::atomic<int> pairs{0}, blocks{0}, unexpected{0};
        // Runs until its handle is refused, which only the disconnect brings about. Any other
        // failure is counted: a call caught in the middle must either finish normally or be
        // refused cleanly.
        std::thread generate([&] {
            for (;;) {
                ECCPUBLICKEYBLOB pub{};
                ULONG rv = SKF_GenECCKeyPair(c, SGD_SM2_1, &pub);
                if (rv == SAR_INVALIDHANDLEERR) break;
                if (rv != SAR_OK) ++unexpected;
                ++pairs;
            }
        });
        std::thread encrypt([&] {
            // 128 bytes are whole blocks, so each update can run on without a final. The loop
            // stops in the same way as the one above.
            BYTE block[128] = {}, out[128];
            for (;;) {
                ULONG len = sizeof out;
                ULONG rv = SKF_EncryptUpdate(k, block, sizeof block, out, &len);
                if (rv == SAR_INVALIDHANDLEERR) break;
                if (rv != SAR_OK) ++unexpected;
                ++blocks;
            }
        });
        // Both threads must have finished at least two calls, so that they are really at work when
        // the device is closed. The deadline keeps a stuck thread from holding the loop for ever.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((pairs.load() < 2 || blocks.load() < 2) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Disconnect(h);
        generate.join();
        encrypt.join();
        EXPECT_EQ(unexpected.load(), 0);
    }
}

TEST_F(SkfCryptoTest, SessionKeysOnOneDeviceNeverGetAnothersOutput)
{
    // Two keys in turn: each call runs on from its own key's chaining value.
    struct Session {
        BYTE key[16];
        BYTE iv[16];
        HANDLE k = nullptr;
        std::vector<BYTE> plain, cipher;
    } sessions[2];
    for (int s = 0; s < 2; ++s) {
        for (int i = 0; i < 16; ++i) {
            // Each session has its own key and IV, so a chaining value taken from the other
            // session gives a wrong ciphertext.
            sessions[s].key[i] = static_cast<BYTE>(0x30 * s + i);
            sessions[s].iv[i] = static_cast<BYTE>(0x70 + 5 * s * i);
        }
        ASSERT_EQ(SKF_SetSymmKey(h, sessions[s].key, SGD_SMS4_CBC, &sessions[s].k), SAR_OK);
        BLOCKCIPHERPARAM param{};
        std::memcpy(param.IV, sessions[s].iv, 16);
        ASSERT_EQ(SKF_EncryptInit(sessions[s].k, param), SAR_OK);
    }
    std::mt19937 bytes(2);
    // Four rounds of 48 bytes for each session without a new initialization, alternating between
    // the one-call and the update export. Each session's output must be one unbroken CBC run of
    // 192 bytes. Only whole blocks are used, so nothing is held back between calls.
    for (int round = 0; round < 4; ++round) {
        for (Session& s : sessions) {
            std::vector<BYTE> data(48);
            for (BYTE& b : data)
                b = static_cast<BYTE>(bytes());
            std::vector<BYTE> out(48);
            ULONG len = 48;
            ULONG rv = round % 2 == 0 ? SKF_Encrypt(s.k, data.data(), 48, out.data(), &len)
                                      : SKF_EncryptUpdate(s.k, data.data(), 48, out.data(), &len);
            ASSERT_EQ(rv, SAR_OK);
            ASSERT_EQ(len, 48u);
            s.plain.insert(s.plain.end(), data.begin(), data.end());
            s.cipher.insert(s.cipher.end(), out.begin(), out.end());
        }
    }
    for (Session& s : sessions) {
        EXPECT_EQ(s.cipher, Sm4Reference(true, s.key, s.iv, s.plain, true));
        SKF_CloseHandle(s.k);
    }

    // Eight threads, each with keys of its own on the one device handle.
    constexpr int kThreads = 8, kRuns = 25;
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own generator because the type may not be shared without a lock.
            // The thread's number as seed makes its data repeatable.
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int run = 0; run < kRuns; ++run) {
                BYTE key[16], iv[16];
                for (int i = 0; i < 16; ++i) {
                    key[i] = static_cast<BYTE>(rng());
                    iv[i] = static_cast<BYTE>(rng());
                }
                const ULONG alg = run % 2 == 0 ? SGD_SMS4_CBC : SGD_SMS4_ECB;
                HANDLE k = nullptr;
                BLOCKCIPHERPARAM param{};
                std::memcpy(param.IV, iv, 16);
                param.PaddingType = 1;
                std::vector<BYTE> data(std::uniform_int_distribution<size_t>(1, 300)(rng));
                for (BYTE& b : data)
                    b = static_cast<BYTE>(rng());
                // Failures are counted and the run is skipped, since there would be no output to
                // compare. Wrong results are counted separately, to tell a refused call from
                // another session's data.
                if (SKF_SetSymmKey(h, key, alg, &k) != SAR_OK ||
                    SKF_EncryptInit(k, param) != SAR_OK) {
                    ++failed;
                    continue;
                }
                std::vector<BYTE> cipher = MultiPart(k, false, data, {data.size() / 3});
                if (cipher !=
                    Sm4Reference(alg == SGD_SMS4_CBC, key, iv, LibraryPadded(data, true), true))
                    ++wrong;
                std::vector<BYTE> plain(cipher.size());
                ULONG len = static_cast<ULONG>(plain.size());
                if (SKF_DecryptInit(k, param) != SAR_OK ||
                    SKF_Decrypt(k, cipher.data(), static_cast<ULONG>(cipher.size()), plain.data(),
                                &len) != SAR_OK) {
                    ++failed;
                } else if (std::vector<BYTE>(plain.begin(), plain.begin() + len) != data) {
                    ++wrong;
                }
                SKF_CloseHandle(k);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Each run gives two results, one for encryption and one for decryption: 2 * 8 * 25 = 400.
    EXPECT_EQ(wrong.load(), 0) << "of " << 2 * kThreads * kRuns << " results";
    EXPECT_EQ(failed.load(), 0);
}

std::vector<BYTE> RandomBytes(size_t n)
{
    std::vector<BYTE> bytes(n);
    EXPECT_EQ(RAND_bytes(bytes.data(), static_cast<int>(n)), 1);
    return bytes;
}

// A value of the key as openssl prints it, without leading zeros.
std::vector<BYTE> KeyValue(const EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    // As many bytes as the value needs and no zeros in front. The log search depends on this: a
    // run of zeros from a padded field could turn up in a log without giving anything away.
    std::vector<BYTE> value(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, value.data());
    BN_clear_free(bn);
    return value;
}

std::string Lower(std::string text)
{
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char can have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return text;
}

// Adds an encryption round trip whose plaintext is returned, so that it can be searched for as a
// secret, and a reader for the library's log files.
class SkfLogTest : public SkfSessionKeyTest {
protected:
    // Fresh plaintext through the key both ways, checked against openssl; returns the plaintext.
    std::vector<BYTE> RoundTrip(HANDLE k, const std::vector<BYTE>& key, bool cbc)
    {
        constexpr size_t kPlainLen = 100;
        // 100 bytes leave 4 in the last block, so 12 bytes of padding are added and the ciphertext
        // has 112.
        constexpr size_t kPad = 16 - kPlainLen % 16;
        std::vector<BYTE> plain = RandomBytes(kPlainLen);
        BLOCKCIPHERPARAM param{};
        // A fixed IV is enough here, since it is no secret. With ECB keys it is set too and makes
        // no difference to the result.
        for (size_t i = 0; i < 16; ++i)
            param.IV[i] = static_cast<BYTE>(0x90 + i);
        param.IVLen = 16;
        param.PaddingType = 1;
        EXPECT_EQ(SKF_EncryptInit(k, param), SAR_OK);
        std::vector<BYTE> cipher(kPlainLen + kPad);
        auto len = static_cast<ULONG>(cipher.size());
        EXPECT_EQ(SKF_Encrypt(k, plain.data(), kPlainLen, cipher.data(), &len), SAR_OK);
        std::vector<BYTE> padded = plain;
        padded.insert(padded.end(), kPad, static_cast<BYTE>(kPad));
        EXPECT_EQ(cipher, Sm4Reference(cbc, key.data(), param.IV, padded, true));
        EXPECT_EQ(SKF_DecryptInit(k, param), SAR_OK);
        std::vector<BYTE> back(cipher.size());
        len = static_cast<ULONG>(back.size());
        EXPECT_EQ(
            SKF_Decrypt(k, cipher.data(), static_cast<ULONG>(cipher.size()), back.data(), &len),
            SAR_OK);
        back.resize(len);
        EXPECT_EQ(back, plain);
        return plain;
    }

    // Everything the library wrote into its log folder.
    std::string Logs() const
    {
        // Joins the files in no particular order, which does not matter for a search. The folder
        // must exist, because iterating over an absent one throws.
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path() + "/morrelsoft"))
            all += ReadFile(entry.path().string());
        return all;
    }
};

// Keys made, imported and used, data encrypted, decrypted and signed, all at the most verbose
// level: no part of a key or of the plaintext reaches the log, as bytes or as hex.
TEST_F(SkfLogTest, NoSecretReachesTheMostVerboseLog)
{
    // Without a config.ini beside it the library writes every line and every dump.
    Dl_info library{};
    // Finds the file the export was loaded from. A config.ini beside it could lower the log level,
    // and the search would then pass simply because little was written.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&SKF_EnumDev), &library), 0);
    ASSERT_FALSE(std::filesystem::exists(std::filesystem::path(library.dli_fname).parent_path() /
                                         "config.ini"));
    // The log folder is made before the calls of interest, since their output is what the search
    // needs.
    ASSERT_EQ(mkdir((m_dir.Path() + "/morrelsoft").c_str(), 0700), 0);
    std::vector<std::pair<std::string, std::vector<BYTE>>> secrets;

    // SM2: a pair made on the key signs; a pair from an envelope opens a session key.
    HCONTAINER sm2 = NewContainer("log-sm2");
    ECCPUBLICKEYBLOB signPub{};
    ASSERT_EQ(SKF_GenECCKeyPair(sm2, SGD_SM2_1, &signPub), SAR_OK);
    HANDLE hash = nullptr;
    BYTE id[] = "1234567812345678";
    ASSERT_EQ(SKF_DigestInit(h, SGD_SM3, &signPub, id, 16, &hash), SAR_OK);
    std::vector<BYTE> message = RandomBytes(64);
    BYTE e[32];
    ULONG eLen = sizeof e;
    ASSERT_EQ(SKF_Digest(hash, message.data(), 64, e, &eLen), SAR_OK);
    SKF_CloseHandle(hash);
    ECCSIGNATUREBLOB sig{};
    ASSERT_EQ(SKF_ECCSignData(sm2, e, eLen, &sig), SAR_OK);
    PkeyPtr sm2Pair = Sm2Key();
    std::vector<BYTE> envelopeKey = RandomBytes(16);
    std::vector<BYTE> env = Sm2Envelope(signPub, sm2Pair.get(), envelopeKey);
    ASSERT_EQ(SKF_ImportECCKeyPair(sm2, reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data())), SAR_OK);
    secrets.emplace_back("SM2 envelope's session key", envelopeKey);
    // The private value is taken from the OpenSSL key that went into the envelope. The pair
    // generated on the key cannot be listed, because its private part is never seen here.
    secrets.emplace_back("SM2 d", KeyValue(sm2Pair.get(), OSSL_PKEY_PARAM_PRIV_KEY));
    std::vector<BYTE> sessionKey = RandomBytes(16);
    CipherBlob wrapped = BlobOfSm2Der(OpenSslPkeyutl(EncryptFor(sm2Pair.get()), sessionKey));
    HANDLE k = nullptr;
    ASSERT_EQ(SKF_ImportSessionKey(sm2, SGD_SMS4_ECB, wrapped.bytes.data(),
                                   static_cast<ULONG>(wrapped.bytes.size()), &k),
              SAR_OK);
    secrets.emplace_back("SM2-wrapped session key", sessionKey);
    // Encrypts fresh data with the imported key and adds the plaintext to the list, so the buffers
    // of encryption and decryption are covered as well as those of the import.
    secrets.emplace_back("plaintext under it", RoundTrip(k, sessionKey, false));
    SKF_CloseHandle(k);
    SKF_CloseContainer(sm2);

    // RSA: the same with a pair made on the key and one from an envelope.
    HCONTAINER rsa = NewContainer("log-rsa");
    RSAPUBLICKEYBLOB rsaPub{};
    ASSERT_EQ(SKF_GenRSAKeyPair(rsa, 1024, &rsaPub), SAR_OK);
    std::vector<BYTE> digestInfo = RandomBytes(51);
    std::vector<BYTE> signature(128);
    auto sigLen = static_cast<ULONG>(signature.size());
    ASSERT_EQ(SKF_RSASignData(rsa, digestInfo.data(), 51, signature.data(), &sigLen), SAR_OK);
    PkeyPtr rsaPair = RsaKey(1024, 65537);
    envelopeKey = RandomBytes(16);
    auto [rsaWrapped, encrypted] = RsaEnvelope(rsaPub, rsaPair.get(), envelopeKey);
    ASSERT_EQ(SKF_ImportRSAKeyPair(rsa, SGD_SMS4_ECB, rsaWrapped.data(), 128, encrypted.data(),
                                   static_cast<ULONG>(encrypted.size())),
              SAR_OK);
    secrets.emplace_back("RSA envelope's session key", envelopeKey);
    // Every private number of the RSA pair is listed on its own, because each stands in the
    // decrypted envelope and any of them would be enough to rebuild the key.
    for (const char* name : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
                             OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                             OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
        secrets.emplace_back(std::string("RSA ") + name, KeyValue(rsaPair.get(), name));
    sessionKey = RandomBytes(16);
    std::vector<BYTE> rsaSession = OpenSslPkeyutl(EncryptFor(rsaPair.get()), sessionKey);
    ASSERT_EQ(SKF_ImportSessionKey(rsa, SGD_SMS4_ECB, rsaSession.data(), 128, &k), SAR_OK);
    secrets.emplace_back("RSA-wrapped session key", sessionKey);
    secrets.emplace_back("plaintext under it", RoundTrip(k, sessionKey, false));
    SKF_CloseHandle(k);
    SKF_CloseContainer(rsa);

    // A key the caller hands over in the clear.
    sessionKey = RandomBytes(16);
    // Here the key itself is an argument of the export, so logging the call's parameters would be
    // enough to reveal it.
    ASSERT_EQ(SKF_SetSymmKey(h, sessionKey.data(), SGD_SMS4_CBC, &k), SAR_OK);
    secrets.emplace_back("key set in the clear", sessionKey);
    secrets.emplace_back("plaintext under it", RoundTrip(k, sessionKey, true));
    SKF_CloseHandle(k);

    const std::string logs = Logs();
    // The search below succeeds trivially on an empty log. These checks make sure that the calls
    // were logged, and at the debug level.
    ASSERT_NE(logs.find("SKF_ImportSessionKey start..."), std::string::npos) << "not logged";
    ASSERT_NE(logs.find("[DEBUG] "), std::string::npos);
    // Any eight bytes of a secret, at any offset, stand for it.
    constexpr size_t kWindow = 8;
    for (const auto& [what, secret] : secrets) {
        SCOPED_TRACE(what);
        ASSERT_GE(secret.size(), kWindow);
        // Slides over the secret one byte at a time, so a dump that starts in the middle or is cut
        // short is found too. A 16-byte key gives nine windows.
        for (size_t at = 0; at + kWindow <= secret.size(); ++at) {
            const BYTE* part = secret.data() + at;
            const std::string hex = Hex(part, kWindow);
            // Looks for the eight bytes as upper-case hex, as lower-case hex and as raw bytes. Hex
            // with separators between the bytes would not be matched.
            const bool found = logs.find(hex) != std::string::npos ||
                               logs.find(Lower(hex)) != std::string::npos ||
                               logs.find(std::string(part, part + kWindow)) != std::string::npos;
            // The message gives the position and not the bytes, so a failure does not print the
            // secret into the test's own output.
            ASSERT_FALSE(found) << "bytes " << at << ".." << at + kWindow << " in the log";
        }
    }
}

} // namespace
