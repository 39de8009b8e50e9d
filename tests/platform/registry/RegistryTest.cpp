/*
 * Exercises the registry calls against hives stored as directories below a temporary directory,
 * which the fixture puts in ZELVANE_HOME before a test and unsets afterwards. Tests get most
 * handles from the fixture, which closes them when it is destroyed, and read back through small
 * helpers for the two-call value query and the index-by-index subkey walk. Some tests also look at
 * the directory tree itself, to play the part of another process, to check where files land or to
 * find leftovers. Concurrent use is covered by a thread that meets a held file lock and by forked
 * processes that write and read the same key.
 */
#include "platform/registry/Registry.h"

#include "platform/core/StateRoot.h"
#include "platform/core/WinError.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Gives each test an empty registry of its own. The destructor runs after TearDown, so the
// collected handles are closed with ZELVANE_HOME already unset, but while the directory still
// exists, since members are destroyed after the destructor body.
class Registry : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes the framework skip the test body, so no test runs without a
        // directory of its own.
        ASSERT_FALSE(m_dir.Path().empty());
        setenv("ZELVANE_HOME", m_dir.Path().c_str(), 1);
        // A value inherited from the shell would make writes to the machine hive fail.
        unsetenv("ZELVANE_HKLM_READONLY");
    }
    void TearDown() override
    {
        unsetenv("ZELVANE_HOME");
        unsetenv("ZELVANE_HKLM_READONLY");
    }

    // Creates (or opens) a key with full access; the fixture closes it.
    HKEY Create(HKEY root, const char16_t* path)
    {
        HKEY h = nullptr;
        // EXPECT, because the ASSERT macros need a function returning void. A failure is recorded
        // and the test carries on with whatever handle it got.
        EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                 KEY_ALL_ACCESS, nullptr, &h, nullptr));
        m_open.push_back(h);
        return h;
    }
    ~Registry() override
    {
        for (HKEY h : m_open)
            RegCloseKey(h);
    }

    TempDir m_dir;
    std::vector<HKEY> m_open;
};

// Copies n bytes, not characters, so that stored data can be compared with ==. The literal
// u"%HOME%" has six characters and a NUL, hence a size of 14.
std::vector<BYTE> Bytes(const void* p, size_t n)
{
    const auto* b = static_cast<const BYTE*>(p);
    return std::vector<BYTE>(b, b + n);
}

// The two-call query as the modules make it.
LSTATUS Query(HKEY h, const char16_t* name, DWORD& type, std::vector<BYTE>& data)
{
    DWORD cb = 0;
    // Without a buffer, the call only reports the type and the size in bytes.
    LSTATUS status = RegQueryValueExW(h, name, nullptr, &type, nullptr, &cb);
    if (status != ERROR_SUCCESS) return status;
    // The filler makes any byte that the second call leaves unwritten show up as 0xCC in a
    // comparison.
    data.assign(cb, 0xCC);
    status = RegQueryValueExW(h, name, nullptr, &type, data.data(), &cb);
    // The size now comes from the second call, so the result has the length that was reported
    // along with the data.
    data.resize(cb);
    return status;
}

// Walks upward from index 0 until the call says there are no more items. Starting at 0 takes a new
// listing, so the result reflects the key as it is now.
std::vector<std::u16string> SubkeyNames(HKEY h)
{
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[REG_MAX_KEY_NAME + 1];
        // The count goes in as capacity with the NUL and comes back as length without it, so it
        // has to be reset for each index.
        DWORD cch = REG_MAX_KEY_NAME + 1;
        LSTATUS status = RegEnumKeyExW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(ERROR_SUCCESS, status);
        // Any other error must end the loop as well, since it may repeat for every index and
        // ERROR_NO_MORE_ITEMS would not be reached.
        if (status != ERROR_SUCCESS) break;
        names.emplace_back(name, cch);
    }
    return names;
}

// Key lookup ignores case beyond ASCII too, as the Ü and ü spellings show, while a listing gives
// the spelling used when the key was created.
TEST_F(Registry, KeyNamesIgnoreCaseAndKeepIt)
{
    HKEY h = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Zelvane\\Übung", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &h, &disposition));
    EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
    RegCloseKey(h);
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\zelvane\\üBUNG\\", 0,
                                             nullptr, 0, KEY_READ, nullptr, &h, &disposition));
    // The trailing backslash is accepted and adds no empty component; the path still names the
    // existing key.
    EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
    RegCloseKey(h);

    HKEY software = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"software", 0, KEY_READ, &software));
    HKEY sub = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(software, u"ZELVANE\\ÜBUNG", 0, KEY_READ, &sub));
    RegCloseKey(sub);
    // The second creation spelled it "zelvane", but opening an existing key does not rename it.
    EXPECT_EQ(std::vector<std::u16string>{u"Zelvane"}, SubkeyNames(software));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(software, u"Other", 0, KEY_READ, &sub));
    RegCloseKey(software);
}

TEST_F(Registry, ValuesRoundTrip)
{
    HKEY h = Create(HKEY_CURRENT_USER, u"Software\\Values");
    const DWORD dword = 0x12345678;
    const char16_t sz[] = u"C:\\Program Files\\Zelvane";
    // The literal's own NUL follows the written one, giving the double NUL that ends a
    // REG_MULTI_SZ: 4 + 4 + 1 = 9 units, or 18 bytes.
    const char16_t multi[] = u"one\0two\0";
    // Zero bytes at the start and in the middle would cut the data short if it were handled as a
    // string.
    const BYTE binary[] = {0x00, 0xFF, 0x00, 0x30, 0x82};
    // Value names may be longer than key names: 300 characters work here, while RejectedArguments
    // has a key name of 256 refused.
    std::u16string longName(300, u'n');
    // Sizes are in bytes with the NUL, so u"default" takes 16 and u"中文" takes 6. The names include
    // the empty one, a non-ASCII one, and some with dots, slashes, a backslash and a percent
    // escape, all of which are plain characters in a value name.
    struct Case {
        std::u16string name;
        DWORD type;
        std::vector<BYTE> data;
    } cases[] = {
        {u"Dword", REG_DWORD, Bytes(&dword, 4)},
        {u"Path", REG_SZ, Bytes(sz, sizeof sz)},
        {u"Expand", REG_EXPAND_SZ, Bytes(u"%HOME%", 14)},
        {u"List", REG_MULTI_SZ, Bytes(multi, sizeof multi)},
        {u"Blob", REG_BINARY, Bytes(binary, sizeof binary)},
        {u"Empty", REG_BINARY, {}},
        {u"", REG_SZ, Bytes(u"default", 16)},
        {u"证书", REG_SZ, Bytes(u"中文", 6)},
        {u"..", REG_DWORD, Bytes(&dword, 4)},
        {u"a/b\\c%2f", REG_DWORD, Bytes(&dword, 4)},
        {longName, REG_DWORD, Bytes(&dword, 4)},
    };
    // All values are written before any is read, so two names that ended up in the same place
    // would be noticed as one overwriting the other.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(h, c.name.c_str(), 0, c.type, c.data.data(),
                                                static_cast<DWORD>(c.data.size())));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        std::u16string other(c.name);
        // Upper-cases ASCII letters only, by the fixed distance of 32: "a/b\c%2f" is looked up as
        // "A/B\C%2F", and the Chinese name stays as it is.
        for (char16_t& ch : other)
            ch = (ch >= u'a' && ch <= u'z') ? static_cast<char16_t>(ch - 32) : ch;
        DWORD type = 0;
        std::vector<BYTE> data;
        ASSERT_EQ(ERROR_SUCCESS, Query(h, other.c_str(), type, data));
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(c.data, data);
    }
    // The null name is the default value.
    DWORD type = 0;
    std::vector<BYTE> data;
    EXPECT_EQ(ERROR_SUCCESS, Query(h, nullptr, type, data));
    // These are the 16 bytes of u"default", stored above under the empty name.
    EXPECT_EQ(16u, data.size());
    // Overwriting replaces type and data.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(h, u"dword", 0, REG_BINARY, binary, 2));
    // Written as "dword" and read as "Dword", this is one value: the four-byte REG_DWORD is now
    // two bytes of REG_BINARY.
    EXPECT_EQ(ERROR_SUCCESS, Query(h, u"Dword", type, data));
    EXPECT_EQ(REG_BINARY, type);
    EXPECT_EQ(Bytes(binary, 2), data);
}

// Pins down how the size argument behaves: capacity on the way in, actual size on the way out,
// whether the buffer fits, is too small or is absent.
TEST_F(Registry, TwoCallQueries)
{
    HKEY h = Create(HKEY_CURRENT_USER, u"Software\\Query");
    const BYTE data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(h, u"v", 0, REG_BINARY, data, sizeof data));

    DWORD cb = 0, type = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(h, u"v", nullptr, &type, nullptr, &cb));
    EXPECT_EQ(8u, cb);
    BYTE small[4];
    cb = sizeof small;
    // The 4-byte buffer is too small, and the size comes back as the 8 that a retry needs.
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(h, u"v", nullptr, nullptr, small, &cb));
    EXPECT_EQ(8u, cb);
    BYTE big[16] = {};
    cb = sizeof big;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(h, u"v", nullptr, nullptr, big, &cb));
    EXPECT_EQ(8u, cb);
    EXPECT_EQ(0, std::memcmp(big, data, 8));
    // With data and size both null, the call is a query for the type alone.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(h, u"v", nullptr, &type, nullptr, nullptr));
    EXPECT_EQ(REG_BINARY, type);

    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegQueryValueExW(h, u"missing", nullptr, nullptr, nullptr, &cb));
    // A buffer without a size is refused, because the call could not know how much it may write.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExW(h, u"v", nullptr, nullptr, big, nullptr));
    // Deletion ignores case too: "V" removes "v", and the second attempt finds nothing.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(h, u"V"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(h, u"v"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(h, u"v", nullptr, nullptr, nullptr, &cb));
}

TEST_F(Registry, Enumeration)
{
    HKEY h = Create(HKEY_CURRENT_USER, u"Software\\Enum");
    // "gamma\delta" also creates the missing parent, so the key gains the direct subkey gamma, and
    // delta is not part of its listing.
    for (const char16_t* name : {u"beta", u"Alpha", u"gamma\\delta", u"_under"})
        Create(h, name);
    const DWORD one = 1;
    const BYTE blob[300] = {};
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(h, u"Zeta", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(h, u"alphabet", 0, REG_BINARY, blob, sizeof blob));

    // The order ignores case and compares as lower case: '_' (0x5F) sorts before 'a' (0x61).
    // Compared as upper case it would follow 'Z' (0x5A) and come last.
    EXPECT_EQ((std::vector<std::u16string>{u"_under", u"Alpha", u"beta", u"gamma"}),
              SubkeyNames(h));

    DWORD subkeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
    FILETIME written{};
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subkeys, &maxSub, nullptr, &values,
                               &maxName, &maxData, nullptr, &written));
    EXPECT_EQ(4u, subkeys);
    // Name lengths are in characters without the NUL: 6 for "_under" and, among the values, 8 for
    // "alphabet". The largest data size is in bytes, the 300 of the blob.
    EXPECT_EQ(6u, maxSub);
    EXPECT_EQ(2u, values);
    EXPECT_EQ(8u, maxName);
    EXPECT_EQ(300u, maxData);
    // A FILETIME counts 100-nanosecond steps from 1601, so the high half of any present-day time
    // is not zero.
    EXPECT_NE(0u, written.dwHighDateTime);

    WCHAR name[16];
    DWORD cch = 5; // "Alpha" needs 6 with its NUL
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExW(h, 1, name, &cch, nullptr, nullptr, nullptr, nullptr));
    cch = 6;
    EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyExW(h, 1, name, &cch, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(5u, cch);
    cch = 16;
    // Four subkeys have the indexes 0 to 3, so 4 is the first past the end.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS,
              RegEnumKeyExW(h, 4, name, &cch, nullptr, nullptr, nullptr, nullptr));

    DWORD type = 0, cb = 4;
    BYTE data[4];
    cch = 16;
    // Only the data is too big here. The name is still filled in and the size set to 300, so a
    // caller knows which value needs the larger buffer. Ignoring case also puts "alphabet" before
    // "Zeta"; plain code order would reverse them.
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(h, 0, name, &cch, nullptr, &type, data, &cb));
    EXPECT_EQ(std::u16string(u"alphabet"), name);
    EXPECT_EQ(300u, cb);
    cch = 16;
    // Exactly the size of a DWORD, which is enough.
    cb = 4;
    EXPECT_EQ(ERROR_SUCCESS, RegEnumValueW(h, 1, name, &cch, nullptr, &type, data, &cb));
    EXPECT_EQ(std::u16string(u"Zeta"), std::u16string(name, cch));
    EXPECT_EQ(REG_DWORD, type);
    cch = 16;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS,
              RegEnumValueW(h, 2, name, &cch, nullptr, nullptr, nullptr, nullptr));

    // A change made between two walks shows in the second.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(h, u"BETA"));
    EXPECT_EQ((std::vector<std::u16string>{u"_under", u"Alpha", u"gamma"}), SubkeyNames(h));
}

// The name at an index of a walk, or "" once the walk is over.
std::u16string SubkeyAt(HKEY h, DWORD index)
{
    // Reads a single index, so that a test can change the key between two steps of a walk, which
    // SubkeyNames leaves no room for.
    WCHAR name[REG_MAX_KEY_NAME + 1];
    DWORD cch = REG_MAX_KEY_NAME + 1;
    LSTATUS status = RegEnumKeyExW(h, index, name, &cch, nullptr, nullptr, nullptr, nullptr);
    // Any other status fails the test but still returns an empty string, so the caller can go on.
    EXPECT_TRUE(status == ERROR_SUCCESS || status == ERROR_NO_MORE_ITEMS) << status;
    return status == ERROR_SUCCESS ? std::u16string(name, cch) : std::u16string();
}

// An enumeration works on a listing that belongs to the handle and is taken when the walk starts.
// Subkeys and values have separate listings, and index 0 or a count query takes a fresh one.
TEST_F(Registry, AWalkKeepsItsListingWhileTheKeyChanges)
{
    HKEY h = Create(HKEY_CURRENT_USER, u"Software\\Walk");
    // A second handle to the same key, so that changes can come from outside the handle that
    // walks.
    HKEY other = Create(HKEY_CURRENT_USER, u"Software\\Walk");
    for (const char16_t* name : {u"a", u"b", u"c", u"d"})
        Create(h, name);
    auto set = [](HKEY key, const char16_t* name, DWORD v) {
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4));
    };
    set(h, u"va", 1);
    set(h, u"vb", 2);

    // Another handle deletes the entry just walked, then adds entries before it: the next
    // indexes still give the entries they gave when the walk began.
    EXPECT_EQ(u"a", SubkeyAt(h, 0));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(other, u"a"));
    // Read live, the key would hold b, c and d by now, index 1 would give "c", and "b" would be
    // skipped.
    EXPECT_EQ(u"b", SubkeyAt(h, 1));
    Create(other, u"0");
    Create(other, u"00");
    // Walking the values meanwhile starts their own listing and leaves this one alone.
    WCHAR name[16];
    DWORD cch = 16, type = 0, v = 0, cb = 4;
    ASSERT_EQ(ERROR_SUCCESS,
              RegEnumValueW(h, 0, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb));
    EXPECT_EQ(u"va", std::u16string(name, cch));
    // The value at index 0 goes away and the next one is rewritten in the middle of the walk;
    // index 1 must still give "vb" with its old data.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(other, u"va"));
    set(other, u"vb", 20);
    cch = 16;
    cb = 4;
    ASSERT_EQ(ERROR_SUCCESS,
              RegEnumValueW(h, 1, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb));
    EXPECT_EQ(u"vb", std::u16string(name, cch));
    EXPECT_EQ(2u, v) << "the value as listed";
    // The key now holds 0, 00, b, c and d, so a live read at index 2 would return "b" a second
    // time.
    EXPECT_EQ(u"c", SubkeyAt(h, 2));
    EXPECT_EQ(u"d", SubkeyAt(h, 3));
    // The listing had four entries, so index 4 ends the walk although the key itself has five by
    // now.
    EXPECT_EQ(u"", SubkeyAt(h, 4));

    // Starting again shows every change, those of other handles and the handle's own.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(h, u"d"));
    EXPECT_EQ((std::vector<std::u16string>{u"0", u"00", u"b", u"c"}), SubkeyNames(h));
    cch = 16;
    cb = 4;
    ASSERT_EQ(ERROR_SUCCESS,
              RegEnumValueW(h, 0, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb));
    // With "va" deleted, index 0 is "vb", and the new listing carries the rewritten data.
    EXPECT_EQ(u"vb", std::u16string(name, cch));
    EXPECT_EQ(20u, v);

    // The counts start a walk too: walking down from the last index while deleting each entry
    // empties the key.
    DWORD subkeys = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr));
    // Fatal, because the loop below takes its indexes from this count.
    ASSERT_EQ(4u, subkeys);
    // The decrement inside the test gives 3, 2, 1, 0 and stops before the unsigned index is used
    // after wrapping. The deletions go c, b, 00, 0.
    for (DWORD i = subkeys; i-- > 0;)
        EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(h, SubkeyAt(h, i).c_str())) << i;
    EXPECT_TRUE(SubkeyNames(other).empty());
}

// Deleting a single key needs it to have no subkeys, while deleting a tree takes everything below
// it. Handles left open on a deleted key stay closable but report the deletion.
TEST_F(Registry, Deletion)
{
    HKEY h = Create(HKEY_CURRENT_USER, u"Software\\Del");
    HKEY leaf = Create(h, u"Parent\\Leaf");
    const DWORD one = 1;
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(leaf, u"x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4));

    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(h, u"Parent")); // it has a subkey
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(h, u"Nothing"));
    // Only the last component is removed; Parent remains and is still listed further down.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(h, u"parent\\leaf"));
    // An open handle to a deleted key reports it.
    EXPECT_EQ(ERROR_KEY_DELETED,
              RegSetValueExW(leaf, u"y", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4));
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExW(leaf, u"x", nullptr, nullptr, nullptr, nullptr));
    HKEY again = Create(h, u"Parent\\Leaf");
    DWORD cb = 0;
    // A key created again at the same path starts empty and does not get back the old value "x".
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(again, u"x", nullptr, nullptr, nullptr, &cb));

    Create(h, u"Tree\\A\\B\\C");
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(h, u"kept?", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4));
    // Removes Tree and the three levels below it, but not the values of the key the handle refers
    // to.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(h, u"Tree"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteTreeW(h, u"Tree"));
    EXPECT_EQ(std::vector<std::u16string>{u"Parent"}, SubkeyNames(h));
    // A null subkey empties the key itself.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(h, nullptr));
    EXPECT_TRUE(SubkeyNames(h).empty());
    // The value survived the deletion of Tree and is removed only by the call with the null
    // subkey.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(h, u"kept?", nullptr, nullptr, nullptr, &cb));
    HKEY probe = nullptr;
    // Emptying a key leaves the key itself in place, so it can still be opened.
    EXPECT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Del", 0, KEY_READ, &probe));
    RegCloseKey(probe);
    // An empty subkey means the handle's own key, and a predefined root cannot be deleted.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_CURRENT_USER, u""));
}

// Another process deletes a key while this one is about to create a subkey through a handle
// to it: the creation waits for that writer's lock and must then find the key gone, not
// bring it back empty.
TEST_F(Registry, ASubkeyIsNotCreatedUnderAKeyDeletedMeanwhile)
{
    HKEY gone = Create(HKEY_CURRENT_USER, u"Software\\Gone");
    const DWORD one = 1;
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(gone, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4));
    const std::string registry = m_dir.Path() + "/registry";
    // Written by the thread and read after the join, which orders the two accesses, so it needs no
    // atomic.
    LSTATUS status = ERROR_SUCCESS;
    // Declared outside the block so that it can be joined after the lock is released. Joining
    // while the lock is held would wait for ever, since the creator waits for that lock.
    std::thread creator;
    {
        FileLock writer(registry + "/HKEY_CURRENT_USER.lock");
        // Checked before the thread starts: leaving the test with a thread not yet joined would
        // terminate the process.
        ASSERT_EQ(ERROR_SUCCESS, writer.Error());
        creator = std::thread([&] {
            HKEY sub = nullptr;
            status = RegCreateKeyExW(gone, u"Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub,
                                     nullptr);
            if (status == ERROR_SUCCESS) RegCloseKey(sub);
        });
        // Time for the creator to reach the lock; were it slower, it would see the key gone
        // before the lock, which passes as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // What a deleting writer does while it holds the lock.
        std::filesystem::rename(registry + "/HKEY_CURRENT_USER/ksoftware/kgone",
                                registry + "/HKEY_CURRENT_USER/.trash-test");
        // The rename takes the whole key away in one step, and only then are its contents removed.
        // The path relies on the stored form of the names, lower case with a leading k.
        std::filesystem::remove_all(registry + "/HKEY_CURRENT_USER/.trash-test");
    }
    creator.join();
    EXPECT_EQ(ERROR_KEY_DELETED, status);
    HKEY probe = nullptr;
    // The failed creation must not have left a new, empty Gone behind either.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Gone", 0, KEY_READ, &probe));
}

// Checks which malformed paths, stale handles and missing rights are refused, and with which
// status.
TEST_F(Registry, RejectedArguments)
{
    HKEY h = nullptr;
    // A leading or doubled backslash leaves an empty component, which is an error, unlike one at
    // the end. The 256-character name is one over the limit of 255.
    struct Case {
        std::u16string path;
        LSTATUS status;
    } cases[] = {
        {u"\\Leading", ERROR_BAD_PATHNAME},
        {u"a\\\\b", ERROR_BAD_PATHNAME},
        {std::u16string(256, u'k'), ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.size());
        EXPECT_EQ(c.status, RegCreateKeyExW(HKEY_CURRENT_USER, c.path.c_str(), 0, nullptr, 0,
                                            KEY_ALL_ACCESS, nullptr, &h, nullptr));
        // Opening validates the path before looking for it, so the answer is the same as for
        // creation and not ERROR_FILE_NOT_FOUND.
        EXPECT_EQ(c.status, RegOpenKeyExW(HKEY_CURRENT_USER, c.path.c_str(), 0, KEY_READ, &h));
    }
    HKEY bogus = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x1234));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(bogus));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegSetValueExW(bogus, u"v", 0, REG_SZ, nullptr, 0));
    HKEY once = Create(HKEY_CURRENT_USER, u"Software\\Once");
    // The test closes this handle itself, so it is taken off the list that the destructor closes.
    m_open.pop_back();
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(once));
    // A handle that has been closed is recognised as invalid and can be reported.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(once));

    // Rights follow the handle.
    HKEY reader = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &reader));
    const DWORD one = 1;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegSetValueExW(reader, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4));
    // The rights of the parent handle decide, even though the new key is requested for reading
    // only.
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegCreateKeyExW(reader, u"New", 0, nullptr, 0, KEY_READ, nullptr, &h, nullptr));
    RegCloseKey(reader);
}

// Names that look like paths are stored as plain names. Only the backslash separates keys, so dots
// and slashes must not lead out of the hive's directory.
TEST_F(Registry, HostileNamesStayInsideTheHive)
{
    // Creates three nested keys, each named "..", with "escape" inside the innermost.
    HKEY h = Create(HKEY_CURRENT_USER, u"..\\..\\..\\escape");
    Create(HKEY_CURRENT_USER, u"/tmp\\.\\..");
    const DWORD one = 1;
    for (const char16_t* name : {u"../../../../x", u"/etc/passwd", u".name", u".."}) {
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4));
    }
    namespace fs = std::filesystem;
    const fs::path hive = fs::path(m_dir.Path()) / "registry" / "HKEY_CURRENT_USER";
    for (const auto& entry : fs::recursive_directory_iterator(m_dir.Path())) {
        std::string rel = fs::relative(entry.path(), m_dir.Path()).string();
        SCOPED_TRACE(rel);
        // A reverse search limited to position 0 finds the text only at the start, so this is a
        // prefix test.
        EXPECT_EQ(0u, rel.rfind("registry", 0));
        // Lock files lie beside the hive's directory, as in registry/HKEY_CURRENT_USER.lock, so
        // they are exempt from the stricter prefix.
        if (entry.is_regular_file() && rel.find(".lock") == std::string::npos) {
            EXPECT_EQ(0u, rel.rfind("registry/HKEY_CURRENT_USER/", 0));
        }
    }
    DWORD cb = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(h, u".NAME", nullptr, nullptr, nullptr, &cb));
    HKEY reopened = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_CURRENT_USER, u"..\\..\\..\\ESCAPE", 0, KEY_READ, &reopened));
    RegCloseKey(reopened);
    // Both paths have a single top-level key each. '.' (0x2E) sorts before '/' (0x2F).
    EXPECT_EQ((std::vector<std::u16string>{u"..", u"/tmp"}), SubkeyNames(HKEY_CURRENT_USER));
}

// Fills the machine hive while it is writable, then turns the setting on and expects each kind of
// write to be refused while reads go on. TearDown removes the setting for the next test.
TEST_F(Registry, MachineHiveCanBeReadOnly)
{
    HKEY writable = Create(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\SystemCertificates\\ROOT");
    const BYTE blob[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(writable, u"Blob", 0, REG_BINARY, blob, sizeof blob));
    // HKEY_CLASSES_ROOT is the machine's Software\Classes.
    HKEY clsid = Create(HKEY_CLASSES_ROOT, u"CLSID\\{6F60FE31-F827-4295-8AC4-775EF7478A6A}");
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(clsid, nullptr, 0, REG_BINARY, blob, sizeof blob));
    HKEY viaMachine = nullptr;
    // Finds the class through the machine root with different case, which shows that both paths
    // lead to one key.
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                            u"SOFTWARE\\Classes\\clsid\\{6f60fe31-f827-4295-8ac4-775ef7478a6a}", 0,
                            KEY_READ, &viaMachine));
    RegCloseKey(viaMachine);

    setenv("ZELVANE_HKLM_READONLY", "1", 1);
    HKEY h = nullptr;
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\New", 0, nullptr,
                                                   0, KEY_ALL_ACCESS, nullptr, &h, nullptr));
    // Asking for write access is enough to be refused; no write has to be tried.
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_WRITE, &h));
    // This handle was opened with full access before the setting changed, so the rights it was
    // granted do not decide alone.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExW(writable, u"Blob", 0, REG_BINARY, blob, 1));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteValueW(writable, u"Blob"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExW(HKEY_CLASSES_ROOT, u"x", 0, REG_BINARY, blob, 1));
    // Reading still works, through an existing handle and a new one.
    DWORD type = 0;
    std::vector<BYTE> data;
    EXPECT_EQ(ERROR_SUCCESS, Query(writable, u"Blob", type, data));
    // All five bytes are still there, so the refused one-byte write and the refused deletion
    // changed nothing.
    EXPECT_EQ(Bytes(blob, sizeof blob), data);
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\SystemCertificates\\ROOT", 0,
                            KEY_READ, &h));
    RegCloseKey(h);
    // The user's hive is unaffected.
    Create(HKEY_CURRENT_USER, u"Software\\Still");
}

// Runs fn in a child process; true when it exits with 0.
pid_t Spawn(const std::function<int()>& fn)
{
    // The child leaves through _exit, which skips destructors and exit handlers. Otherwise it
    // could remove the shared temporary directory or report test results of its own.
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    return pid;
}

bool Succeeded(pid_t pid)
{
    int status = 0;
    // Death by a signal counts as failure too. The exit code is all a child can report, so the
    // functions below return a different number for each step that fails.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Two writers and a reader share one key. Afterwards each value and subkey must be present, and no
// temporary entry may remain.
TEST_F(Registry, TwoProcessesWritingAtOnceLoseNothing)
{
    constexpr int kValues = 200;
    constexpr DWORD kShared = 2048;
    // Made before the forks, so that the reader can open the key however early it runs.
    Create(HKEY_CURRENT_USER, u"Software\\Shared");
    auto writer = [&](char16_t tag) {
        // Captures by value, because the tag is a parameter that is gone once the outer lambda has
        // returned.
        return [=]() {
            HKEY h = nullptr;
            if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &h, nullptr) != ERROR_SUCCESS) {
                return 1;
            }
            for (int i = 0; i < kValues; ++i) {
                // The tag keeps the writers apart: one makes "a-0" to "a-199", the other "b-0" to
                // "b-199".
                std::u16string name = std::u16string(1, tag) + u"-";
                for (char c : std::to_string(i))
                    name += static_cast<char16_t>(c);
                DWORD v = static_cast<DWORD>(i);
                if (RegSetValueExW(h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                                   4) != ERROR_SUCCESS) {
                    return 2;
                }
                // Both also rewrite one shared value and create keys side by side.
                std::vector<BYTE> fill(kShared, static_cast<BYTE>(i));
                // One version consists of 2048 copies of a single byte, so a mixture of two
                // versions can be recognised. The counter stays below 200 and fits in a byte.
                if (RegSetValueExW(h, u"shared", 0, REG_BINARY, fill.data(), kShared) !=
                    ERROR_SUCCESS) {
                    return 3;
                }
                HKEY sub = nullptr;
                std::u16string key = u"Sub\\" + name;
                // Sub does not exist at first, so both processes may try to create it at the same
                // moment.
                if (RegCreateKeyExW(h, key.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &sub,
                                    nullptr) != ERROR_SUCCESS) {
                    return 4;
                }
                RegCloseKey(sub);
            }
            RegCloseKey(h);
            return 0;
        };
    };
    // A reader meanwhile must only ever see whole versions of the shared value.
    auto reader = [&]() {
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0, KEY_READ, &h) != 0) return 1;
        for (int i = 0; i < 2000; ++i) {
            BYTE buf[kShared];
            DWORD cb = kShared;
            LSTATUS status = RegQueryValueExW(h, u"shared", nullptr, nullptr, buf, &cb);
            // Normal until one of the writers has stored the value for the first time.
            if (status == ERROR_FILE_NOT_FOUND) continue;
            // A short read means a partly written value, just as differing bytes do.
            if (status != ERROR_SUCCESS || cb != kShared) return 2;
            for (BYTE b : buf)
                if (b != buf[0]) return 3;
        }
        RegCloseKey(h);
        return 0;
    };
    pid_t a = Spawn(writer(u'a'));
    pid_t b = Spawn(writer(u'b'));
    pid_t r = Spawn(reader);
    // EXPECT, so that all three children are waited for even if one fails. The checks below need
    // the writers to be finished.
    EXPECT_TRUE(Succeeded(a));
    EXPECT_TRUE(Succeeded(b));
    EXPECT_TRUE(Succeeded(r));

    HKEY h = Create(HKEY_CURRENT_USER, u"Software\\Shared");
    DWORD values = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr));
    // 2 * 200 values of their own plus the shared one make 401.
    EXPECT_EQ(2u * kValues + 1, values);
    for (char16_t tag : {u'a', u'b'}) {
        for (int i = 0; i < kValues; ++i) {
            std::u16string name = std::u16string(1, tag) + u"-";
            for (char c : std::to_string(i))
                name += static_cast<char16_t>(c);
            DWORD v = 0, cb = 4;
            ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(h, name.c_str(), nullptr, nullptr,
                                                      reinterpret_cast<BYTE*>(&v), &cb));
            EXPECT_EQ(static_cast<DWORD>(i), v);
        }
    }
    HKEY sub = Create(h, u"Sub");
    // The 400 keys made side by side; a lost creation would lower the count.
    EXPECT_EQ(2u * kValues, SubkeyNames(sub).size());
    // Nothing half-made is left behind.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir.Path())) {
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".tmp-"));
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".new-"));
    }
}

} // namespace

namespace {

// Returns a marker in parentheses when the key cannot be opened or has no default value, so that a
// test can compare every outcome as text.
std::u16string DefaultText(HKEY root, const char16_t* path)
{
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &h) != ERROR_SUCCESS) return u"(none)";
    DWORD type = 0;
    std::vector<BYTE> data;
    LSTATUS status = Query(h, nullptr, type, data);
    // Closed before the status is looked at, so that both returns below leave no handle open.
    RegCloseKey(h);
    if (status != ERROR_SUCCESS) return u"(no value)";
    std::u16string text(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2);
    // The stored size includes the NUL, which would make the comparison with a literal fail.
    while (!text.empty() && text.back() == 0)
        text.pop_back();
    return text;
}

// Creates the key if needed and stores the text with its NUL, counted in bytes: "user" takes (4 +
// 1) * 2 = 10.
void SetDefault(HKEY root, const char16_t* path, const char16_t* text)
{
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr));
    ASSERT_EQ(
        ERROR_SUCCESS,
        RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                       static_cast<DWORD>((std::char_traits<char16_t>::length(text) + 1) * 2)));
    RegCloseKey(h);
}

} // namespace

// HKEY_CLASSES_ROOT shows the user's classes over the machine's, and an override can point it at
// some other key for a time.
TEST_F(Registry, ClassesRootPrefersTheUsersKeyAndCanBeMapped)
{
    // The user has no such key yet, so the write goes to the machine's classes.
    SetDefault(HKEY_CLASSES_ROOT, u"Thing", u"machine");
    EXPECT_EQ(u"machine", DefaultText(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Thing"));
    SetDefault(HKEY_CURRENT_USER, u"Software\\Classes\\Thing", u"user");
    EXPECT_EQ(u"user", DefaultText(HKEY_CLASSES_ROOT, u"Thing"));
    // A key the user has is also where writes through the merged view go.
    SetDefault(HKEY_CLASSES_ROOT, u"Thing", u"user again");
    EXPECT_EQ(u"machine", DefaultText(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Thing"));
    EXPECT_EQ(u"user again", DefaultText(HKEY_CURRENT_USER, u"Software\\Classes\\Thing"));
    // Only the user's key is deleted, and the machine's shows through again.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_CLASSES_ROOT, u"Thing"));
    EXPECT_EQ(u"machine", DefaultText(HKEY_CLASSES_ROOT, u"Thing"));

    // Mapped to a key of its own until the mapping is dropped.
    HKEY hTarget = Create(HKEY_CURRENT_USER, u"Elsewhere");
    // The first argument has to be a predefined root; an ordinary open key is refused.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegOverridePredefKey(hTarget, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CLASSES_ROOT, hTarget));
    SetDefault(HKEY_CLASSES_ROOT, u"Mapped", u"mapped");
    // The mapping replaces the merged view entirely, so the machine's Thing is out of sight while
    // it lasts.
    EXPECT_EQ(u"(none)", DefaultText(HKEY_CLASSES_ROOT, u"Thing"));
    ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr));
    // What was written through the mapping stays in the target key after the mapping is gone.
    EXPECT_EQ(u"mapped", DefaultText(HKEY_CURRENT_USER, u"Elsewhere\\Mapped"));
    EXPECT_EQ(u"machine", DefaultText(HKEY_CLASSES_ROOT, u"Thing"));
}
