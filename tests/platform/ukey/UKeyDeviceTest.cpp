// The stand-in device library through its function table, as the SKF library and the key
// utilities call it.
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "tests/platform/ukey/UKeyTestSupport.h"

#include <dirent.h>
#include <functional>
#include <set>
#include <vector>

namespace {

// The slots the table serves.
const std::set<size_t> kServedSlots = {1,  2,  3,  4,  5,  7,  8,  9,  10, 24, 25, 27, 29,
                                       34, 35, 37, 41, 42, 49, 50, 52, 53, 59, 60, 61, 62,
                                       63, 64, 65, 66, 67, 68, 69, 76, 77, 78, 79, 80};

// Checks the table twice: by position, for which slots are filled, and by name, for which slot a
// member falls on. A member added or dropped in the middle of the struct would shift those after
// it, and the second half catches that.
TEST_F(UKeyTest, TableServesItsSlotsAtTheirOffsets)
{
    // Reading the struct as an array works because each slot is one pointer wide. With 8-byte
    // pointers, slot 27 therefore lies at byte 216.
    auto slots = reinterpret_cast<void* const*>(f);
    for (size_t n = 0; n < UK_FUNCTION_SLOTS; ++n) {
        SCOPED_TRACE("slot " + std::to_string(n));
        // The comparison holds both ways: a listed slot must be filled, and one that is not
        // listed, such as 0 or 6, must be null. Serving a new slot therefore means adding its
        // number to kServedSlots as well.
        EXPECT_EQ(slots[n] != nullptr, kServedSlots.count(n) == 1);
    }
    // The named members are the slots of those numbers.
    EXPECT_EQ(reinterpret_cast<void*>(f->uk_EnumToken), slots[3]);
    // The samples are spread from slot 3 to slot 80. A member lost between slots 7 and 27, for
    // instance, leaves this check passing and fails the next one.
    EXPECT_EQ(reinterpret_cast<void*>(f->SendAPDUCmd), slots[7]);
    EXPECT_EQ(reinterpret_cast<void*>(f->Login), slots[27]);
    EXPECT_EQ(reinterpret_cast<void*>(f->GetRetryTimes), slots[29]);
    EXPECT_EQ(reinterpret_cast<void*>(f->GenerateKeyPair), slots[35]);
    EXPECT_EQ(reinterpret_cast<void*>(f->PrikeySign), slots[53]);
    EXPECT_EQ(reinterpret_cast<void*>(f->CheckDevicePath), slots[59]);
    EXPECT_EQ(reinterpret_cast<void*>(f->WriteDataObj), slots[80]);
}

// Covers a good path, a bare file name and a path to a file that does not exist. Each setting
// lives in its own block, so its object is gone before the next one is made.
TEST_F(UKeyTest, SettingNamesTheLibraryFile)
{
    {
        ScopedSetting path("ZELVANE_UKEY_LIBRARY", ZELVANE_UKEY_LIBRARY_PATH);
        HMODULE h = LoadUKeyLibrary();
        ASSERT_NE(h, nullptr);
        EXPECT_NE(GetProcAddress(h, "ukGetFunctionList"), nullptr);
        // Nothing but the one entry point is exported.
        EXPECT_EQ(GetProcAddress(h, "UKeyFunctionTable"), nullptr);
        FreeLibrary(h);
    }
    {
        // A name without a folder is refused as a bad parameter, while the full path below gets as
        // far as a module that is not found. The two error codes keep a wrong setting apart from a
        // missing file.
        ScopedSetting bare("ZELVANE_UKEY_LIBRARY", "VELM_WEXO_LIB.so");
        EXPECT_EQ(LoadUKeyLibrary(), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    {
        ScopedSetting missing("ZELVANE_UKEY_LIBRARY", (Home() + "/none.so").c_str());
        EXPECT_EQ(LoadUKeyLibrary(), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    }
}

// Follows the count argument through its two roles: on the way in it is the room in names, on the
// way out the number of inserted keys. The keys are added out of order so that sorting by serial
// shows.
TEST_F(UKeyTest, EnumListsInsertedKeysBySerial)
{
    ULONG count = 16;
    // With no name buffer the call is a pure count query, so the 16 passed in is no limit and is
    // overwritten with 0.
    ASSERT_EQ(f->uk_EnumToken(nullptr, &count), UK_OK);
    EXPECT_EQ(count, 0u);
    AddKey("SN-B");
    AddKey("SN-A");
    AddKey("SN-C", 6, false);

    ASSERT_EQ(f->uk_EnumToken(nullptr, &count), UK_OK);
    EXPECT_EQ(count, 2u);
    // The buffer is filled with x so that a name left without its terminator would fail the string
    // comparisons below.
    std::vector<char> names(2 * UK_TOKEN_NAME_LEN, 'x');
    count = 1;
    // Room for one name is too little for two keys. The failed call still sets count to 2, which
    // is why the next call can pass the same variable and succeed.
    EXPECT_EQ(f->uk_EnumToken(names.data(), &count), UK_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(f->uk_EnumToken(names.data(), &count), UK_OK);
    ASSERT_EQ(count, 2u);
    // SN-B was added first but is listed second. Names sit at fixed steps of UK_TOKEN_NAME_LEN,
    // not packed one after the other.
    EXPECT_STREQ(names.data(), Name("SN-A").c_str());
    EXPECT_STREQ(names.data() + UK_TOKEN_NAME_LEN, Name("SN-B").c_str());

    // Names compare without case; a key that is not in answers as removed.
    UK_HANDLE h = nullptr;
    // The serial was added as SN-A and is spelled sn-a here, yet it must open the same key.
    std::string upper = "\\\\?\\ZUKEY#sn-a#{53F56308-B6BF-11D0-94F2-00A0C91EFB8B}";
    EXPECT_EQ(f->OpenToken(upper.c_str(), &h), UK_OK);
    EXPECT_EQ(f->OpenToken(Name("SN-C").c_str(), &h), UK_ERR_KEY_REMOVED);
    // SN-D was never added and gets the same code as SN-C, which exists but is not inserted.
    EXPECT_EQ(f->OpenToken(Name("SN-D").c_str(), &h), UK_ERR_KEY_REMOVED);
}

// Malformed names must be turned down by their form, before they can become a folder name. The
// test checks the return codes first and then the key folder on disk, since a code alone would not
// show a folder made by mistake.
TEST_F(UKeyTest, HostileNamesGetCodes)
{
    // One good key gives the folder listing further down a known content.
    AddKey("SN1");
    const std::string longSerial(300, 'A');
    const struct {
        const char* what;
        std::string name;
        ULONG rv;
    } rows[] = {
        {"empty", "", UK_ERR_BAD_ARGUMENT},
        {"relative path", "../x", UK_ERR_BAD_ARGUMENT},
        {"path in the serial", Name("../x"), UK_ERR_BAD_ARGUMENT},
        {"absolute path in the serial", Name("/etc/passwd"), UK_ERR_BAD_ARGUMENT},
        {"300 characters", longSerial, UK_ERR_BAD_ARGUMENT},
        {"300-character serial", Name(longSerial), UK_ERR_BAD_ARGUMENT},
        {"33-character serial", Name(std::string(33, '7')), UK_ERR_BAD_ARGUMENT},
        {"no suffix", "\\\\?\\zukey#SN1", UK_ERR_BAD_ARGUMENT},
        {"empty serial", Name(""), UK_ERR_BAD_ARGUMENT},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        UK_HANDLE h = nullptr;
        // The code is bad argument and not key removed, which a well-formed name gets when its key
        // is not in. The handle must also still be null after the refusal.
        EXPECT_EQ(f->OpenToken(row.name.c_str(), &h), row.rv);
        EXPECT_EQ(h, nullptr);
        EXPECT_NE(f->CheckDevicePath(row.name.c_str(), nullptr, nullptr), UK_OK);
    }
    // Only the key's own folder was ever made.
    std::vector<std::string> entries;
    // Lists what is really on disk. Entries that begin with a dot are skipped, which drops the
    // folder itself and its parent; what remains must be the folder of SN1, named ksn1 in small
    // letters.
    DIR* dir = opendir((Home() + "/ukey/keys").c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') entries.push_back(e->d_name);
    closedir(dir);
    EXPECT_EQ(entries, std::vector<std::string>{"ksn1"});

    ULONG vid = 0, pid = 0;
    // CheckDevicePath judges the form of the name and not the presence of the key: ANY1 was never
    // added and still passes. Both output pointers may be null, as the last call with this name
    // shows.
    EXPECT_EQ(f->CheckDevicePath(Name("ANY1").c_str(), &vid, &pid), UK_OK);
    EXPECT_EQ(vid, UK_VENDOR_ID);
    EXPECT_EQ(pid, UK_PRODUCT_ID);
    EXPECT_EQ(f->CheckDevicePath(Name("ANY1").c_str(), nullptr, nullptr), UK_OK);
    // Creating a key holds its serial to the same rule as opening one.
    EXPECT_EQ(UKeyCreate("../x", kAdminPin, 6, kUserPin, 6, ""), UK_ERR_BAD_ARGUMENT);
}

// Runs a table of calls that each have something missing or unknown. The rows with a null pointer
// that need a handle use an open one, so that the null is what gets refused; the last four rows
// turn this round and have a bad handle.
TEST_F(UKeyTest, NullPointersAndUnknownHandlesGetCodes)
{
    AddKey("SN1");
    UK_HANDLE h = Open("SN1");
    UK_HANDLE bogus = reinterpret_cast<UK_HANDLE>(static_cast<ULONG_PTR>(0xDEAD));
    // Serves twice: as the four bytes GenRandom would fill and as the count for EnumContainer.
    // Both calls are expected to fail on their handle.
    ULONG n = 4;
    // Wrapping each call in a function lets slots with different parameters share one table.
    // Nothing runs until the loop below, and the captures are references, so the rows use the
    // variables as they are at that time.
    const struct {
        const char* what;
        std::function<ULONG()> call;
        ULONG rv;
    } rows[] = {
        {"EnumToken count", [&] { return f->uk_EnumToken(nullptr, nullptr); }, UK_ERR_BAD_ARGUMENT},
        {"OpenToken name", [&] { return f->OpenToken(nullptr, &h); }, UK_ERR_BAD_ARGUMENT},
        {"OpenToken handle", [&] { return f->OpenToken(Name("SN1").c_str(), nullptr); },
         UK_ERR_BAD_ARGUMENT},
        {"APDU", [&] { return f->SendAPDUCmd(h, nullptr, 5, nullptr, nullptr); },
         UK_ERR_BAD_ARGUMENT},
        {"label length", [&] { return f->GetTokenLabel(h, nullptr, nullptr); },
         UK_ERR_BAD_ARGUMENT},
        {"label text", [&] { return f->SetTokenLabel(h, nullptr, 3); }, UK_ERR_BAD_ARGUMENT},
        {"info", [&] { return f->GetDevInfo(h, nullptr); }, UK_ERR_BAD_ARGUMENT},
        {"login PIN", [&] { return f->Login(h, 1, 1, nullptr, 6); }, UK_ERR_BAD_ARGUMENT},
        {"modify PIN", [&] { return f->ModifyPIN(h, 1, 1, nullptr, 6, nullptr, 6); },
         UK_ERR_BAD_ARGUMENT},
        {"unblock PIN", [&] { return f->UnblockPIN(h, 1, 1, nullptr, 6); }, UK_ERR_BAD_ARGUMENT},
        {"retry times", [&] { return f->GetRetryTimes(h, 1, 1, nullptr); }, UK_ERR_BAD_ARGUMENT},
        {"random", [&] { return f->GenRandom(h, nullptr, 8); }, UK_ERR_BAD_ARGUMENT},
        {"device path", [&] { return f->CheckDevicePath(nullptr, nullptr, nullptr); },
         UK_ERR_BAD_ARGUMENT},
        {"init user PIN",
         [&] { return f->InitTokenFile(h, nullptr, 0, 6, nullptr, 6, 6, nullptr, 0); },
         UK_ERR_BAD_ARGUMENT},
        {"enum containers", [&] { return f->EnumContainer(h, nullptr, nullptr); },
         UK_ERR_BAD_ARGUMENT},
        {"create container", [&] { return f->CreateContainer(h, nullptr); }, UK_ERR_BAD_ARGUMENT},
        {"delete container", [&] { return f->DeleteContainer(h, nullptr); }, UK_ERR_BAD_ARGUMENT},
        {"read container", [&] { return f->ReadContainer(h, nullptr); }, UK_ERR_BAD_ARGUMENT},
        {"write container", [&] { return f->WriteContainer(h, nullptr, 0x10000); },
         UK_ERR_BAD_ARGUMENT},
        {"write cert id", [&] { return f->WriteCert(h, nullptr, nullptr, 0); },
         UK_ERR_BAD_ARGUMENT},
        {"read cert length", [&] { return f->ReadCert(h, nullptr, nullptr, nullptr); },
         UK_ERR_BAD_ARGUMENT},
        {"enum objects", [&] { return f->EnumDataObj(h, nullptr, nullptr); }, UK_ERR_BAD_ARGUMENT},
        {"create object", [&] { return f->CreateDataObj(h, nullptr); }, UK_ERR_BAD_ARGUMENT},
        {"delete object", [&] { return f->DeleteDataObj(h, nullptr); }, UK_ERR_BAD_ARGUMENT},
        {"read object", [&] { return f->ReadDataObj(h, nullptr, 0x100000, nullptr, nullptr); },
         UK_ERR_BAD_ARGUMENT},
        {"write object", [&] { return f->WriteDataObj(h, nullptr, 0x100000, nullptr, 0); },
         UK_ERR_BAD_ARGUMENT},
        {"unknown handle", [&] { return f->GenRandom(bogus, reinterpret_cast<BYTE*>(&n), 4); },
         UK_ERR_BAD_HANDLE},
        {"null handle", [&] { return f->SelectAppDF(nullptr); }, UK_ERR_BAD_HANDLE},
        {"close unknown", [&] { return f->CloseToken(bogus); }, UK_ERR_BAD_HANDLE},
        {"list unknown", [&] { return f->EnumContainer(bogus, nullptr, &n); }, UK_ERR_BAD_HANDLE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.call(), row.rv);
    }
}

// Takes the user PIN from six tries to none, has the administrator set a new one, and then changes
// it back. The steps build on each other's counts, so a login added or removed in between changes
// the numbers expected later.
TEST_F(UKeyTest, WrongPinsLockTheKeyAndTheAdministratorUnblocksIt)
{
    AddKey("SN1");
    UK_HANDLE h = Open("SN1");
    // The value is packed: tries left in the low byte, the limit in the next, and a flag for a PIN
    // that is still the default. Six of six is 0x606 plus the flag.
    EXPECT_EQ(Tries(h, UK_PIN_USER), 6u | 6u << 8 | UK_PIN_DEFAULT_FLAG);
    // The variable is unsigned, so a test for left >= 0 would never end. After the pass with 0 it
    // wraps to its largest value, left + 1 becomes 0 and the loop stops after six passes.
    for (ULONG left = 5; left + 1 > 0; --left) {
        SCOPED_TRACE(left);
        // The tries left are part of the error code, from 5 on the first wrong PIN down to 0 on
        // the sixth. That sixth answer still says incorrect; blocked comes with the next attempt.
        EXPECT_EQ(Login(h, UK_PIN_USER, kWrongPin), UK_ERR_PIN_INCORRECT | left);
        EXPECT_EQ(Tries(h, UK_PIN_USER) & 0xFF, left);
    }
    // Once no tries are left even the right PIN is refused, so a login cannot lift the block.
    EXPECT_EQ(Login(h, UK_PIN_USER, kUserPin), UK_ERR_PIN_BLOCKED);
    EXPECT_EQ(Login(h, UK_PIN_USER, kWrongPin), UK_ERR_PIN_BLOCKED);
    // Blocking changes the count alone: the limit and the default flag stay as they were.
    EXPECT_EQ(Tries(h, UK_PIN_USER), 0u | 6u << 8 | UK_PIN_DEFAULT_FLAG);
    UKEY_INFO info;
    // This reads the key by its serial and not through the handle, and must see the same spent
    // count while the handle is still open.
    ASSERT_EQ(UKeyShow("SN1", info), UK_OK);
    EXPECT_EQ(info.user.ulTriesLeft, 0u);
    // A PIN of a bad length or type is refused before it is counted.
    ASSERT_EQ(Login(h, UK_PIN_ADMIN, std::string(33, '1')), UK_ERR_WRONG_LENGTH);
    ASSERT_EQ(Login(h, UK_PIN_ADMIN, ""), UK_ERR_WRONG_LENGTH);
    ASSERT_EQ(f->Login(h, 1, 2, reinterpret_cast<const BYTE*>(kAdminPin), 8), UK_ERR_NO_SUCH_PIN);
    ASSERT_EQ(Login(h, 3, kAdminPin), UK_ERR_NO_SUCH_PIN);
    // Four refused administrator logins have gone before, and the count is still full.
    EXPECT_EQ(Tries(h, UK_PIN_ADMIN) & 0xFF, 6u);

    // Unblocking needs the administrator.
    const auto* newPin = reinterpret_cast<const BYTE*>(kNewUserPin);
    // Asked for three times: with no administrator login, after a failed one, and after a good
    // one. The third is the one that works.
    EXPECT_EQ(f->UnblockPIN(h, 1, 1, newPin, 6), UK_ERR_LOGIN_REQUIRED);
    EXPECT_EQ(Login(h, UK_PIN_ADMIN, kWrongPin), UK_ERR_PIN_INCORRECT | 5);
    EXPECT_EQ(f->UnblockPIN(h, 1, 1, newPin, 6), UK_ERR_LOGIN_REQUIRED);
    ASSERT_EQ(Login(h, UK_PIN_ADMIN, kAdminPin), UK_OK);
    // The failed attempt above left 5 tries, and the successful login has put the count back to 6.
    EXPECT_EQ(Tries(h, UK_PIN_ADMIN) & 0xFF, 6u);
    EXPECT_EQ(f->UnblockPIN(h, 2, 2, newPin, 6), UK_ERR_NO_SUCH_PIN);
    ASSERT_EQ(f->UnblockPIN(h, 1, 1, newPin, 6), UK_OK);
    // Unblocking refills the tries and also clears the default flag, because the PIN is no longer
    // the one the key was made with.
    EXPECT_EQ(Tries(h, UK_PIN_USER), 6u | 6u << 8);
    // The old PIN now costs a try like any other wrong one. The correct login that follows refills
    // the count, which is why the next wrong PIN is answered with 5 again and not 4.
    EXPECT_EQ(Login(h, UK_PIN_USER, kUserPin), UK_ERR_PIN_INCORRECT | 5);
    EXPECT_EQ(Login(h, UK_PIN_USER, kNewUserPin), UK_OK);

    // Changing the PIN back to the one it was made with makes it the default again.
    const auto* oldPin = reinterpret_cast<const BYTE*>(kUserPin);
    // A wrong old PIN in a change counts as a failed try. The change after it succeeds and brings
    // the count back to 6.
    EXPECT_EQ(f->ModifyPIN(h, 1, 1, oldPin, 6, newPin, 6), UK_ERR_PIN_INCORRECT | 5);
    EXPECT_EQ(f->ModifyPIN(h, 1, 1, newPin, 6, oldPin, 6), UK_OK);
    EXPECT_EQ(Tries(h, UK_PIN_USER), 6u | 6u << 8 | UK_PIN_DEFAULT_FLAG);
}

// Runs one table of writing calls twice on the same handle, first with the administrator logged in
// and then with the user as well. The first round must change nothing, or the second would fail: a
// container already made in round one, for example, would be refused as existing.
TEST_F(UKeyTest, WritingSlotsNeedTheUserLogin)
{
    AddKey("SN1");
    UK_HANDLE h = Open("SN1");
    // This first session makes the container and the object that the rows work on. Closing the
    // handle afterwards ends the user login, so that the next handle starts without it.
    ASSERT_EQ(Login(h, UK_PIN_USER, kUserPin), UK_OK);
    UK_CONTAINER_RECORD kept = NewContainer(h, "kept");
    UK_DATAOBJ_RECORD object = Object("obj");
    ASSERT_EQ(f->CreateDataObj(h, &object), UK_OK);
    ASSERT_EQ(f->CloseToken(h), UK_OK);

    h = Open("SN1");
    // The administrator is not the user.
    ASSERT_EQ(Login(h, UK_PIN_ADMIN, kAdminPin), UK_OK);
    const BYTE cert[] = {0x30, 0x00};
    const BYTE data[] = {1, 2, 3};
    // The rows capture h, kept and object by reference, so they act on the handle opened second
    // and on the records made in the first session.
    const struct {
        const char* what;
        std::function<ULONG()> call;
    } rows[] = {
        {"CreateContainer",
         [&] {
             UK_CONTAINER_RECORD r{};
             std::strcpy(r.Name, "new");
             return f->CreateContainer(h, &r);
         }},
        {"WriteContainer", [&] { return f->WriteContainer(h, &kept, UK_WRITE_CONTAINER_FLAG); }},
        {"WriteCert", [&] { return f->WriteCert(h, kept.SignCertId, cert, sizeof cert); }},
        {"CreateDataObj",
         [&] {
             UK_DATAOBJ_RECORD r = Object("new");
             return f->CreateDataObj(h, &r);
         }},
        {"WriteDataObj",
         [&] { return f->WriteDataObj(h, &object, UK_DATAOBJ_FLAG, data, sizeof data); }},
        // Last: the rows above use what these delete.
        {"DeleteDataObj", [&] { return f->DeleteDataObj(h, &object); }},
        {"DeleteContainer", [&] { return f->DeleteContainer(h, &kept); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.call(), UK_ERR_LOGIN_REQUIRED);
    }
    // Reading needs no login.
    UK_CONTAINER_RECORD read{};
    // The number is the one field filled in, so it is what the container is found by.
    read.Number = kept.Number;
    EXPECT_EQ(f->ReadContainer(h, &read), UK_OK);
    ULONG cb = 0;
    // With no buffer this asks for the length, which also works without the user login.
    EXPECT_EQ(f->ReadDataObj(h, &object, UK_DATAOBJ_FLAG, nullptr, &cb), UK_OK);

    // The same calls now succeed, which shows that the missing login was the reason for the
    // refusals and not their arguments.
    ASSERT_EQ(Login(h, UK_PIN_USER, kUserPin), UK_OK);
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.what) + " after login");
        EXPECT_EQ(row.call(), UK_OK);
    }
}

// A login is tied to one handle and not to the key. The table holds two ways to end it while the
// handle stays open; the third, closing the handle, is tested after the loop.
TEST_F(UKeyTest, LoginStateBelongsToTheHandleAndEnds)
{
    AddKey("SN1");
    const BYTE clear[] = {0xB0, 0x99, 0x00, 0x00};
    // Each row gets the logged-in handle and has to leave it open but logged out.
    const struct {
        const char* what;
        std::function<void(UK_HANDLE)> end;
    } rows[] = {
        {"clear-state APDU",
         [&](UK_HANDLE h) {
             BYTE resp[8];
             ULONG cb = sizeof resp;
             EXPECT_EQ(f->SendAPDUCmd(h, clear, sizeof clear, resp, &cb), UK_OK);
             EXPECT_EQ(cb, 4u);
             EXPECT_EQ(resp[2], 0x90);
         }},
        {"failed login", [&](UK_HANDLE h) { Login(h, UK_PIN_USER, kWrongPin); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Two handles on the same key, of which one is logged in. The other must still be refused,
        // or a login would leak from one user of the library to the next.
        UK_HANDLE h = Open("SN1"), other = Open("SN1");
        ASSERT_EQ(Login(h, UK_PIN_USER, kUserPin), UK_OK);
        ULONG rv = UK_OK;
        NewContainer(other, "x", &rv);
        EXPECT_EQ(rv, UK_ERR_LOGIN_REQUIRED); // another handle of the same key
        row.end(h);
        // The name x can be reused throughout because no attempt succeeds; a container really made
        // would turn the next answer into exists.
        NewContainer(h, "x", &rv);
        EXPECT_EQ(rv, UK_ERR_LOGIN_REQUIRED);
        EXPECT_EQ(f->CloseToken(h), UK_OK);
        EXPECT_EQ(f->CloseToken(other), UK_OK);
    }
    UK_HANDLE h = Open("SN1");
    // The failed login in the last row spent a try, but the count is far from empty, so the right
    // PIN still works.
    ASSERT_EQ(Login(h, UK_PIN_USER, kUserPin), UK_OK);
    ASSERT_EQ(f->CloseToken(h), UK_OK);
    ULONG rv = UK_OK;
    NewContainer(h, "x", &rv);
    // After closing, the answer is bad handle and not login required: the handle itself is gone,
    // not just its login.
    EXPECT_EQ(rv, UK_ERR_BAD_HANDLE);
}

// Follows one container from creation through update, certificate and deletion, with the store
// filled to its limit on the way. The record in first is kept unchanged, and later steps use it to
// name the container and its certificates.
TEST_F(UKeyTest, ContainersAndCertificates)
{
    AddKey("SN1");
    UK_HANDLE h = Open("SN1");
    ASSERT_EQ(Login(h, UK_PIN_USER, kUserPin), UK_OK);
    ULONG count = 0;
    ASSERT_EQ(f->EnumContainer(h, nullptr, &count), UK_OK);
    EXPECT_EQ(count, 0u);

    UK_CONTAINER_RECORD first = NewContainer(h, "sm2_container256");
    ASSERT_EQ(first.Number, 1);
    const BYTE exch = 2, sign = 3;
    // The ids of one key pair share their second byte: 2 for exchange and 3 for signing in
    // container 1. Certificate ids carry UK_FILE_CERT in the first byte.
    EXPECT_EQ(first.ExchPubId[1], exch);
    EXPECT_EQ(first.ExchPriId[1], exch);
    EXPECT_EQ(first.SignPubId[1], sign);
    EXPECT_EQ(first.SignPriId[1], sign);
    EXPECT_EQ(first.ExchCertId[0], UK_FILE_CERT);
    EXPECT_EQ(first.ExchCertId[1], exch);
    EXPECT_EQ(first.SignCertId[0], UK_FILE_CERT);
    EXPECT_EQ(first.SignCertId[1], sign);
    EXPECT_EQ(first.AlgType, UK_ALG_NONE);

    ULONG rv = UK_OK;
    NewContainer(h, "sm2_container256", &rv);
    EXPECT_EQ(rv, UK_ERR_EXISTS);
    // One character over the limit; the name of exactly 128 below is accepted.
    NewContainer(h, std::string(129, 'c').c_str(), &rv);
    EXPECT_EQ(rv, UK_ERR_WRONG_LENGTH);
    NewContainer(h, "", &rv);
    EXPECT_EQ(rv, UK_ERR_WRONG_LENGTH);
    // The name field is filled to its end with no terminator. It has to be refused as too long,
    // without a search for the end running on into the next field.
    UK_CONTAINER_RECORD unterminated{};
    std::memset(unterminated.Name, 'n', sizeof unterminated.Name);
    EXPECT_EQ(f->CreateContainer(h, &unterminated), UK_ERR_WRONG_LENGTH);
    NewContainer(h, std::string(128, 'c').c_str());
    // Six more containers, which with the first and the 128-character one make eight. The refused
    // ones before must not have used up a place, or this would fill the key too early.
    for (int i = 2; i < 8; ++i)
        NewContainer(h, ("c" + std::to_string(i)).c_str());
    NewContainer(h, "ninth", &rv);
    EXPECT_EQ(rv, UK_ERR_FULL);

    // Writing changes the algorithm and the key sizes only, and needs its flag.
    UK_CONTAINER_RECORD update = first;
    // Two of these changes must be taken, the algorithm and the key size. The certificate id and
    // the name are altered as well, to show that they are ignored and not reported as an error.
    update.AlgType = UK_ALG_SM2;
    update.SignKeySize = 1;
    update.ExchCertId[1] = 0x77;
    std::strcpy(update.Name, "renamed");
    EXPECT_EQ(f->WriteContainer(h, &update, 0), UK_ERR_BAD_ARGUMENT);
    ASSERT_EQ(f->WriteContainer(h, &update, UK_WRITE_CONTAINER_FLAG), UK_OK);
    // An unknown algorithm is refused, and the record read back afterwards still says UK_ALG_SM2,
    // so the refused write left no trace.
    update.AlgType = 7;
    EXPECT_EQ(f->WriteContainer(h, &update, UK_WRITE_CONTAINER_FLAG), UK_ERR_BAD_DATA);
    UK_CONTAINER_RECORD read{};
    read.Number = first.Number;
    ASSERT_EQ(f->ReadContainer(h, &read), UK_OK);
    EXPECT_EQ(read.AlgType, UK_ALG_SM2);
    EXPECT_EQ(read.SignKeySize, 1);
    EXPECT_EQ(read.ExchCertId[1], exch);
    EXPECT_STREQ(read.Name, "sm2_container256");

    // Certificates: never written is not found; the two-call length protocol; deleted with
    // their container.
    ULONG cb = 2048;
    std::vector<BYTE> buffer(2048);
    EXPECT_EQ(f->ReadCert(h, first.SignCertId, buffer.data(), &cb), UK_ERR_NOT_FOUND);
    // The second byte belongs to no container made here, so there is nowhere to put the
    // certificate.
    const BYTE strayId[] = {UK_FILE_CERT, 0x40};
    const BYTE cert[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    EXPECT_EQ(f->WriteCert(h, strayId, cert, sizeof cert), UK_ERR_NOT_FOUND);
    EXPECT_EQ(f->WriteCert(h, first.SignCertId, buffer.data(), UK_CERT_MAX_SIZE + 1), UK_ERR_FULL);
    ASSERT_EQ(f->WriteCert(h, first.SignCertId, cert, sizeof cert), UK_OK);
    // With no buffer the call gives the length, 5. With room for 2 it fails but reports 5 again,
    // and with enough room it sets the length to 5 and copies the bytes.
    cb = 0;
    ASSERT_EQ(f->ReadCert(h, first.SignCertId, nullptr, &cb), UK_OK);
    EXPECT_EQ(cb, sizeof cert);
    cb = 2;
    EXPECT_EQ(f->ReadCert(h, first.SignCertId, buffer.data(), &cb), UK_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(cb, sizeof cert);
    cb = static_cast<ULONG>(buffer.size());
    ASSERT_EQ(f->ReadCert(h, first.SignCertId, buffer.data(), &cb), UK_OK);
    EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + cb),
              std::vector<BYTE>(cert, cert + sizeof cert));
    // The two certificates of a container are separate: writing the signing one does not make the
    // exchange one readable.
    EXPECT_EQ(f->ReadCert(h, first.ExchCertId, buffer.data(), &cb), UK_ERR_NOT_FOUND);

    // Room for four records against eight stored: the call fails and reports the number needed.
    count = 4;
    std::vector<UK_CONTAINER_RECORD> records(8);
    EXPECT_EQ(f->EnumContainer(h, records.data(), &count), UK_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 8u);
    // The record in first still says UK_ALG_NONE although the stored algorithm was changed, so
    // deletion does not depend on that field matching.
    ASSERT_EQ(f->DeleteContainer(h, &first), UK_OK);
    EXPECT_EQ(f->DeleteContainer(h, &first), UK_ERR_NOT_FOUND);
    // The length is set back to the full buffer so that a lack of room cannot be the reason for
    // the failure.
    cb = static_cast<ULONG>(buffer.size());
    EXPECT_EQ(f->ReadCert(h, first.SignCertId, buffer.data(), &cb), UK_ERR_NOT_FOUND);
    // The freed number is reused, its certificate slots empty.
    UK_CONTAINER_RECORD again = NewContainer(h, "again");
    EXPECT_EQ(again.Number, first.Number);
    EXPECT_EQ(f->ReadCert(h, again.SignCertId, buffer.data(), &cb), UK_ERR_NOT_FOUND);
}

// Checks names, sizes and the number of data objects. The objects made in the name table are used
// by the rest of the test, so changing a row shifts the counts and the order expected later.
TEST_F(UKeyTest, DataObjects)
{
    AddKey("SN1");
    UK_HANDLE h = Open("SN1");
    ASSERT_EQ(Login(h, UK_PIN_USER, kUserPin), UK_OK);
    // Names may have 1 to 32 characters. One that looks like a path is accepted here, unlike in a
    // key's serial. The last row repeats the third and therefore has to come after it.
    const struct {
        const char* what;
        std::string name;
        ULONG rv;
    } names[] = {
        {"empty", "", UK_ERR_WRONG_LENGTH},
        {"33 characters", std::string(33, 'o'), UK_ERR_WRONG_LENGTH},
        {"32 characters", std::string(32, 'o'), UK_OK},
        {"path-like", "../../etc/passwd", UK_OK},
        {"again", std::string(32, 'o'), UK_ERR_EXISTS},
    };
    for (const auto& row : names) {
        SCOPED_TRACE(row.what);
        UK_DATAOBJ_RECORD record = Object(row.name.c_str());
        EXPECT_EQ(f->CreateDataObj(h, &record), row.rv);
    }
    UK_DATAOBJ_RECORD record = Object("../../etc/passwd");
    // One byte longer than an object may be, so the same buffer serves both the write that is
    // refused and the largest one that is accepted.
    std::vector<BYTE> data(UK_DATAOBJ_MAX_SIZE + 1, 0x5A);
    EXPECT_EQ(f->WriteDataObj(h, &record, UK_DATAOBJ_FLAG, data.data(), UK_DATAOBJ_MAX_SIZE + 1),
              UK_ERR_FULL);
    // The data is fine here; it is the missing flag that gets the write refused.
    EXPECT_EQ(f->WriteDataObj(h, &record, 0, data.data(), 4), UK_ERR_BAD_ARGUMENT);
    ASSERT_EQ(f->WriteDataObj(h, &record, UK_DATAOBJ_FLAG, data.data(), UK_DATAOBJ_MAX_SIZE),
              UK_OK);
    ULONG cb = 0;
    ASSERT_EQ(f->ReadDataObj(h, &record, UK_DATAOBJ_FLAG, nullptr, &cb), UK_OK);
    EXPECT_EQ(cb, UK_DATAOBJ_MAX_SIZE);
    std::vector<BYTE> back(UK_DATAOBJ_MAX_SIZE);
    cb = 100;
    EXPECT_EQ(f->ReadDataObj(h, &record, UK_DATAOBJ_FLAG, back.data(), &cb),
              UK_ERR_BUFFER_TOO_SMALL);
    cb = UK_DATAOBJ_MAX_SIZE;
    ASSERT_EQ(f->ReadDataObj(h, &record, UK_DATAOBJ_FLAG, back.data(), &cb), UK_OK);
    // The comparison stops at the end of back, so the spare byte in data is not looked at.
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));

    ULONG count = 8;
    std::vector<UK_DATAOBJ_RECORD> records(8);
    ASSERT_EQ(f->EnumDataObj(h, records.data(), &count), UK_OK);
    ASSERT_EQ(count, 2u);
    // Objects are listed in the order they were made: the path-like name would come first if they
    // were sorted by name.
    EXPECT_STREQ(records[1].Name, "../../etc/passwd");
    // The size is stored in two bytes, high byte first. The other object was never written and so
    // has size 0.
    EXPECT_EQ(records[1].Size[0] << 8 | records[1].Size[1], static_cast<int>(UK_DATAOBJ_MAX_SIZE));
    EXPECT_EQ(records[0].Size[0] << 8 | records[0].Size[1], 0);

    // Six more objects join the two from the table, which makes eight; the ninth finds the key
    // full.
    for (int i = 2; i < 8; ++i) {
        UK_DATAOBJ_RECORD more = Object(("o" + std::to_string(i)).c_str());
        ASSERT_EQ(f->CreateDataObj(h, &more), UK_OK);
    }
    UK_DATAOBJ_RECORD ninth = Object("ninth");
    EXPECT_EQ(f->CreateDataObj(h, &ninth), UK_ERR_FULL);
    ASSERT_EQ(f->DeleteDataObj(h, &record), UK_OK);
    EXPECT_EQ(f->DeleteDataObj(h, &record), UK_ERR_NOT_FOUND);
    // After deletion even the length query fails, so a missing object cannot be mistaken for an
    // empty one.
    EXPECT_EQ(f->ReadDataObj(h, &record, UK_DATAOBJ_FLAG, nullptr, &cb), UK_ERR_NOT_FOUND);
}

// Wipes a key, checks what still answers, and then initialises it again. What was done before the
// wipe matters later: the container must be gone, and the administrator try spent must still be
// counted.
TEST_F(UKeyTest, DeleteMFLeavesOnlyLabelInfoRandomAndInitialisation)
{
    AddKey("SN1");
    UK_HANDLE h = Open("SN1");
    ASSERT_EQ(Login(h, UK_PIN_USER, kUserPin), UK_OK);
    NewContainer(h, "c");
    // Spends one administrator try on purpose, so that the count after initialisation can show
    // whether the wipe refilled it.
    EXPECT_EQ(Login(h, UK_PIN_ADMIN, kWrongPin), UK_ERR_PIN_INCORRECT | 5);
    ASSERT_EQ(f->DeleteMF(h), UK_OK);

    ULONG count = 8;
    BYTE random[16];
    char label[64];
    ULONG cbLabel = sizeof label;
    // The first byte of the buffer tells GetDevInfo which item to return.
    BYTE info[UK_DEVINFO_LEN] = {UK_DEVINFO_SERIAL};
    EXPECT_EQ(f->GenRandom(h, random, sizeof random), UK_OK);
    EXPECT_EQ(f->GetTokenLabel(h, label, &cbLabel), UK_OK);
    EXPECT_EQ(f->SetTokenLabel(h, "Wiped", 5), UK_OK);
    EXPECT_EQ(f->GetDevInfo(h, info), UK_OK);
    // From here on the calls need the file system. They answer not found, the logins included, so
    // a right PIN is not reported as a wrong one.
    EXPECT_EQ(f->SelectAppDF(h), UK_ERR_NOT_FOUND);
    EXPECT_EQ(f->EnumContainer(h, nullptr, &count), UK_ERR_NOT_FOUND);
    EXPECT_EQ(Login(h, UK_PIN_USER, kUserPin), UK_ERR_NOT_FOUND);
    EXPECT_EQ(Login(h, UK_PIN_ADMIN, kAdminPin), UK_ERR_NOT_FOUND);
    // With no PIN file the result is the error code itself and not a packed count.
    EXPECT_EQ(Tries(h, UK_PIN_USER), UK_ERR_NOT_FOUND);
    EXPECT_EQ(f->DeleteMF(h), UK_ERR_NOT_FOUND);
    UK_DATAOBJ_RECORD object = Object("o");
    EXPECT_EQ(f->CreateDataObj(h, &object), UK_ERR_NOT_FOUND);

    // Initialisation as the key utility does it: the administrator PIN stays, the user PIN is
    // the new default, the file system is empty.
    const auto* user = reinterpret_cast<const BYTE*>(kNewUserPin);
    // A limit of 16 tries is refused, and so is a label of 33 characters below. Neither may leave
    // the key half initialised, or the correct call after them would find it in the wrong state.
    EXPECT_EQ(f->InitTokenFile(h, nullptr, 0, 6, user, 6, 16, "X UKey", 0), UK_ERR_BAD_DATA);
    EXPECT_EQ(f->InitTokenFile(h, nullptr, 0, 6, user, 6, 6, std::string(33, 'L').c_str(), 0),
              UK_ERR_WRONG_LENGTH);
    // Initialising works on a wiped key alone: the same call repeated straight away is refused.
    // The 5 before the label becomes the user PIN's try limit, checked below as five of five.
    ASSERT_EQ(f->InitTokenFile(h, nullptr, 0, 6, user, 6, 5, "Factory UKey", 0), UK_OK);
    EXPECT_EQ(f->InitTokenFile(h, nullptr, 0, 6, user, 6, 5, "Factory UKey", 0),
              UK_ERR_WRONG_STATE);
    EXPECT_EQ(f->SelectAppDF(h), UK_OK);
    EXPECT_EQ(Tries(h, UK_PIN_USER), 5u | 5u << 8 | UK_PIN_DEFAULT_FLAG);
    // The administrator PIN kept its spent try: wiping gives no fresh guesses at it.
    EXPECT_EQ(Tries(h, UK_PIN_ADMIN), 5u | 6u << 8 | UK_PIN_DEFAULT_FLAG);
    ULONG rv = UK_OK;
    // The user was logged in on this very handle before the wipe.
    NewContainer(h, "c", &rv);
    EXPECT_EQ(rv, UK_ERR_LOGIN_REQUIRED); // the old login ended with the old file system
    EXPECT_EQ(Login(h, UK_PIN_USER, kNewUserPin), UK_OK);
    // No administrator PIN was passed to the initialisation, and the one from before still works.
    EXPECT_EQ(Login(h, UK_PIN_ADMIN, kAdminPin), UK_OK);
    count = 8;
    ASSERT_EQ(f->EnumContainer(h, nullptr, &count), UK_OK);
    EXPECT_EQ(count, 0u);
    cbLabel = sizeof label;
    ASSERT_EQ(f->GetTokenLabel(h, label, &cbLabel), UK_OK);
    EXPECT_STREQ(label, "Factory UKey");
    // After a successful read the length is that of the text, 12, without the terminator. A length
    // query with no buffer does count the terminator.
    EXPECT_EQ(cbLabel, 12u);
}

// Sends raw commands and checks both the return code and the answer bytes. An answer is a two-byte
// length, the data, and a two-byte status, so it has four bytes more than its data.
TEST_F(UKeyTest, ApduCommands)
{
    AddKey("SN-0042");
    UK_HANDLE h = Open("SN-0042");
    BYTE resp[128];
    ULONG cb = sizeof resp;
    const BYTE serial[] = {0xB0, 0x61, 0x00, 0x00, 0x3F};
    ASSERT_EQ(f->SendAPDUCmd(h, serial, sizeof serial, resp, &cb), UK_OK);
    // The serial has seven characters, so the answer has 2 + 7 + 2 = 11 bytes: the length in 0 and
    // 1, the text from 2 to 8, and the status in 9 and 10.
    ASSERT_EQ(cb, 4u + 7u);
    EXPECT_EQ(resp[0], 0);
    EXPECT_EQ(resp[1], 7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(resp + 2), 7), "SN-0042");
    EXPECT_EQ(resp[9], 0x90);
    EXPECT_EQ(resp[10], 0x00);
    cb = 5;
    EXPECT_EQ(f->SendAPDUCmd(h, serial, sizeof serial, resp, &cb), UK_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(cb, 11u);

    // In the PIN commands the fifth byte is the PIN's length. The row that runs past the end
    // announces six characters and brings one. The last row is well formed and fails for want of
    // the administrator login.
    const struct {
        const char* what;
        std::vector<BYTE> apdu;
        ULONG rv;
    } rows[] = {
        {"unknown instruction", {0xB0, 0x42, 0x00, 0x00}, UK_ERR_UNKNOWN_INS},
        {"other class", {0x00, 0x61, 0x00, 0x00, 0x3F}, UK_ERR_UNKNOWN_INS},
        {"short", {0xB0, 0x61}, UK_ERR_WRONG_LENGTH},
        {"PIN length past the end", {0xB0, 0x22, 0x00, 0x01, 0x06, 0x31}, UK_ERR_WRONG_LENGTH},
        {"empty PIN", {0xB0, 0x22, 0x00, 0x01, 0x00}, UK_ERR_WRONG_LENGTH},
        {"reset without the administrator",
         {0xB0, 0x22, 0x00, 0x01, 0x06, '2', '6', '5', '3', '8', '0'},
         UK_ERR_LOGIN_REQUIRED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        cb = sizeof resp;
        EXPECT_EQ(
            f->SendAPDUCmd(h, row.apdu.data(), static_cast<ULONG>(row.apdu.size()), resp, &cb),
            row.rv);
        // A refused command still gets an answer: no data, and a status equal to the low 16 bits
        // of the return code. The room is reset for each row because the call overwrites it.
        ASSERT_EQ(cb, 4u);
        EXPECT_EQ(static_cast<ULONG>(resp[2] << 8 | resp[3]), row.rv & 0xFFFF);
    }

    // The administrator resets the user PIN; a short answer buffer changes nothing first.
    ASSERT_EQ(Login(h, UK_PIN_ADMIN, kAdminPin), UK_OK);
    const BYTE reset[] = {0xB0, 0x22, 0x00, 0x01, 0x06, '2', '6', '5', '3', '8', '0'};
    cb = 2;
    EXPECT_EQ(f->SendAPDUCmd(h, reset, sizeof reset, resp, &cb), UK_ERR_BUFFER_TOO_SMALL);
    // A reset would have cleared the default flag, so finding it still set proves that the room
    // was checked before the command was carried out.
    EXPECT_EQ(Tries(h, UK_PIN_USER), 6u | 6u << 8 | UK_PIN_DEFAULT_FLAG);
    cb = sizeof resp;
    ASSERT_EQ(f->SendAPDUCmd(h, reset, sizeof reset, resp, &cb), UK_OK);
    EXPECT_EQ(Login(h, UK_PIN_USER, kNewUserPin), UK_OK);
    // The same bytes with enough room do reset the PIN: the flag is now gone and the new PIN logs
    // in.
    EXPECT_EQ(Tries(h, UK_PIN_USER), 6u | 6u << 8);
}

TEST_F(UKeyTest, InformationLabelAndRandom)
{
    AddKey("SN1");
    UK_HANDLE h = Open("SN1");
    BYTE info[UK_DEVINFO_LEN];
    // The filler makes sure that the terminator checked below was written by the call and was not
    // there by chance.
    std::memset(info, 0xEE, sizeof info);
    info[0] = UK_DEVINFO_SERIAL;
    ASSERT_EQ(f->GetDevInfo(h, info), UK_OK);
    uint32_t len;
    // The length is copied out byte by byte, since its offset in the buffer need not be aligned
    // for a 32-bit read.
    std::memcpy(&len, info + UK_DEVINFO_SERIAL_LEN_OFFSET, 4);
    EXPECT_EQ(len, 3u);
    // Four characters are compared for a length of three, which takes in the terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info + UK_DEVINFO_SERIAL_OFFSET), 4),
              std::string("SN1\0", 4));

    BYTE unlock[UK_DEVINFO_LEN] = {UK_DEVINFO_UNLOCK_DATA};
    ASSERT_EQ(f->GetDevInfo(h, unlock), UK_OK);
    std::memcpy(&len, unlock + UK_DEVINFO_UNLOCK_LEN_OFFSET, 4);
    EXPECT_EQ(len, UK_UNLOCK_DATA_LEN);
    EXPECT_NE(unlock[UK_DEVINFO_UNLOCK_OFFSET], 0);
    BYTE again[UK_DEVINFO_LEN] = {UK_DEVINFO_UNLOCK_DATA};
    // Asked again through a second handle, the data must be the same. Both buffers start out
    // zeroed apart from the selector, so they can be compared whole.
    ASSERT_EQ(f->GetDevInfo(Open("SN1"), again), UK_OK);
    EXPECT_EQ(std::memcmp(unlock, again, sizeof again), 0); // made once, at creation
    BYTE other[UK_DEVINFO_LEN] = {5};
    EXPECT_EQ(f->GetDevInfo(h, other), UK_ERR_NOT_SUPPORTED);

    char label[64];
    ULONG cb = 0;
    ASSERT_EQ(f->GetTokenLabel(h, nullptr, &cb), UK_OK);
    EXPECT_EQ(cb, 10u); // "Test UKey" and its terminator
    // Nine bytes would hold the text but not its terminator, so the call has to refuse.
    cb = 9;
    EXPECT_EQ(f->GetTokenLabel(h, label, &cb), UK_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(f->SetTokenLabel(h, std::string(33, 'L').c_str(), 33), UK_ERR_WRONG_LENGTH);
    // The length is passed separately, so the null in the middle is seen and refused instead of
    // cutting the label to one letter.
    EXPECT_EQ(f->SetTokenLabel(h, "a\0b", 3), UK_ERR_BAD_DATA);
    ASSERT_EQ(f->SetTokenLabel(h, std::string(32, 'L').c_str(), 32), UK_OK);
    cb = sizeof label;
    ASSERT_EQ(f->GetTokenLabel(h, label, &cb), UK_OK);
    EXPECT_EQ(std::string(label), std::string(32, 'L'));

    // Tests both ends of the range: 0 and one above the limit are refused, 1 and the limit itself
    // are served. The buffer has a spare byte so that it covers even the length that is refused.
    std::vector<BYTE> random(UK_RANDOM_MAX_LEN + 1);
    EXPECT_EQ(f->GenRandom(h, random.data(), 0), UK_ERR_WRONG_LENGTH);
    EXPECT_EQ(f->GenRandom(h, random.data(), UK_RANDOM_MAX_LEN + 1), UK_ERR_WRONG_LENGTH);
    EXPECT_EQ(f->GenRandom(h, random.data(), UK_RANDOM_MAX_LEN), UK_OK);
    EXPECT_EQ(f->GenRandom(h, random.data(), 1), UK_OK);
}

} // namespace
