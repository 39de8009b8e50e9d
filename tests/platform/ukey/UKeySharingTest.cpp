// Keys shared between processes, pulled out under a session, faulted on purpose, and the
// traces they leave on disk.
#include "tests/platform/ukey/UKeyTestSupport.h"
#include "tests/support/FileContents.h"

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the body in a child process with its own binding of the library; true when it
// returned true.
template <typename Body> pid_t StartChild(Body body)
{
    pid_t pid = fork();
    if (pid == 0) {
        HMODULE h = nullptr;
        UK_FUNCTION_LIST* f = BindUKeyLibrary(h);
        _exit(f != nullptr && body(f) ? 0 : 1);
    }
    return pid;
}

bool ChildSucceeded(pid_t pid)
{
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

TEST_F(UKeyTest, TwoProcessesShareOneKey)
{
    AddKey("SN1", 15);
    constexpr int kWrongEach = 7;
    auto wrongLogins = [&](UK_FUNCTION_LIST* fl) {
        UK_HANDLE h = nullptr;
        if (fl->OpenToken(Name("SN1").c_str(), &h) != UK_OK) return false;
        for (int i = 0; i < kWrongEach; ++i) {
            ULONG rv = fl->Login(h, 1, 1, reinterpret_cast<const BYTE*>(kWrongPin), 6);
            if ((rv & 0xFFFFFFF0) != UK_ERR_PIN_INCORRECT) return false;
        }
        return true;
    };
    pid_t a = StartChild(wrongLogins), b = StartChild(wrongLogins);
    EXPECT_TRUE(ChildSucceeded(a));
    EXPECT_TRUE(ChildSucceeded(b));
    // Every try the two spent is gone: none was lost between them.
    UK_HANDLE h = Open("SN1");
    EXPECT_EQ(Tries(h, UK_PIN_USER) & 0xFF, 15u - 2 * kWrongEach);

    // What one process writes the other reads.
    ASSERT_EQ(Login(h, UK_PIN_USER, kUserPin), UK_OK);
    NewContainer(h, "from the parent");
    pid_t reader = StartChild([&](UK_FUNCTION_LIST* fl) {
        UK_HANDLE hc = nullptr;
        ULONG count = 0;
        return fl->OpenToken(Name("SN1").c_str(), &hc) == UK_OK &&
               fl->EnumContainer(hc, nullptr, &count) == UK_OK && count == 1;
    });
    EXPECT_TRUE(ChildSucceeded(reader));
}

TEST_F(UKeyTest, CountersSurviveANewProcess)
{
    AddKey("SN1");
    UK_HANDLE h = Open("SN1");
    EXPECT_EQ(Login(h, UK_PIN_USER, kWrongPin), UK_ERR_PIN_INCORRECT | 5);
    EXPECT_EQ(Login(h, UK_PIN_USER, kWrongPin), UK_ERR_PIN_INCORRECT | 4);
    pid_t child = StartChild([&](UK_FUNCTION_LIST* fl) {
        UK_HANDLE hc = nullptr;
        ULONG info = 0;
        return fl->OpenToken(Name("SN1").c_str(), &hc) == UK_OK &&
               fl->GetRetryTimes(hc, 1, 1, &info) == UK_OK && (info & 0xFF) == 4 &&
               fl->Login(hc, 1, 1, reinterpret_cast<const BYTE*>(kWrongPin), 6) ==
                   (UK_ERR_PIN_INCORRECT | 3);
    });
    EXPECT_TRUE(ChildSucceeded(child));
    EXPECT_EQ(Tries(h, UK_PIN_USER) & 0xFF, 3u);
}

TEST_F(UKeyTest, RemovedKeyVanishesAndItsHandlesDie)
{
    AddKey("SN1");
    AddKey("SN2");
    UK_HANDLE h = Open("SN1");
    ASSERT_EQ(Login(h, UK_PIN_USER, kUserPin), UK_OK);
    ASSERT_EQ(UKeyRemove("SN1"), UK_OK);

    ULONG count = 4;
    std::vector<char> names(4 * UK_TOKEN_NAME_LEN);
    ASSERT_EQ(f->uk_EnumToken(names.data(), &count), UK_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(names.data(), Name("SN2").c_str());
    BYTE random[8];
    EXPECT_EQ(f->GenRandom(h, random, sizeof random), UK_ERR_KEY_REMOVED);
    EXPECT_EQ(Tries(h, UK_PIN_USER), UK_ERR_KEY_REMOVED);

    // Plugged in again, it is a new insertion: the old handle stays dead, a new one starts
    // logged out.
    ASSERT_EQ(UKeyInsert("SN1"), UK_OK);
    EXPECT_EQ(f->GenRandom(h, random, sizeof random), UK_ERR_KEY_REMOVED);
    UK_HANDLE fresh = Open("SN1");
    ULONG rv = UK_OK;
    NewContainer(fresh, "c", &rv);
    EXPECT_EQ(rv, UK_ERR_LOGIN_REQUIRED);
    EXPECT_EQ(f->CloseToken(h), UK_OK);

    // A deleted key is gone for its handles too.
    ASSERT_EQ(UKeyDelete("SN1"), UK_OK);
    EXPECT_EQ(f->GenRandom(fresh, random, sizeof random), UK_ERR_KEY_REMOVED);
    EXPECT_FALSE(Exists(Home() + "/ukey/keys/ksn1"));
}

TEST_F(UKeyTest, InjectedFaults)
{
    AddKey("SN1");
    AddKey("SN2");
    UK_HANDLE h1 = Open("SN1"), h2 = Open("SN2");
    BYTE random[8];

    // A code after N calls, M times, on one key only; the faulted calls spend no try.
    UKEY_FAULT fault;
    fault.operation = "Login";
    fault.serial = "sn1"; // serials compare without case
    fault.ulCode = UK_ERR_DEVICE;
    fault.ulAfter = 1;
    fault.ulTimes = 2;
    ASSERT_EQ(UKeyAddFault(fault), UK_OK);
    EXPECT_EQ(Login(h1, UK_PIN_USER, kWrongPin), UK_ERR_PIN_INCORRECT | 5);
    EXPECT_EQ(Login(h2, UK_PIN_USER, kUserPin), UK_OK);
    EXPECT_EQ(Login(h1, UK_PIN_USER, kWrongPin), UK_ERR_DEVICE);
    EXPECT_EQ(Login(h1, UK_PIN_USER, kUserPin), UK_ERR_DEVICE);
    EXPECT_EQ(Tries(h1, UK_PIN_USER) & 0xFF, 5u);
    EXPECT_EQ(Login(h1, UK_PIN_USER, kUserPin), UK_OK);
    std::vector<UKEY_FAULT> faults;
    ASSERT_EQ(UKeyListFaults(faults), UK_OK);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].ulSeen, 4u);
    EXPECT_EQ(faults[0].ulFired, 2u);

    // Any key.
    ASSERT_EQ(UKeyClearFaults(), UK_OK);
    fault = UKEY_FAULT{};
    fault.operation = "GenRandom";
    fault.serial = "*";
    fault.ulCode = UK_ERR_NOT_SUPPORTED;
    fault.ulTimes = 2;
    ASSERT_EQ(UKeyAddFault(fault), UK_OK);
    EXPECT_EQ(f->GenRandom(h2, random, sizeof random), UK_ERR_NOT_SUPPORTED);
    EXPECT_EQ(f->GenRandom(h1, random, sizeof random), UK_ERR_NOT_SUPPORTED);
    EXPECT_EQ(f->GenRandom(h1, random, sizeof random), UK_OK);

    // The key pulled out at the call.
    fault = UKEY_FAULT{};
    fault.operation = "ReadContainer";
    fault.serial = "SN2";
    fault.bRemove = true;
    ASSERT_EQ(UKeyAddFault(fault), UK_OK);
    UK_CONTAINER_RECORD record{};
    EXPECT_EQ(f->ReadContainer(h2, &record), UK_ERR_KEY_REMOVED);
    ULONG count = 0;
    ASSERT_EQ(f->uk_EnumToken(nullptr, &count), UK_OK);
    EXPECT_EQ(count, 1u);

    // Bad faults are refused; clearing ends them.
    fault.operation = "NoSuchSlot";
    EXPECT_EQ(UKeyAddFault(fault), UK_ERR_BAD_ARGUMENT);
    fault.operation = "Login";
    fault.serial = "../x";
    EXPECT_EQ(UKeyAddFault(fault), UK_ERR_BAD_ARGUMENT);
    ASSERT_EQ(UKeyClearFaults(), UK_OK);
    ASSERT_EQ(UKeyListFaults(faults), UK_OK);
    EXPECT_TRUE(faults.empty());
    EXPECT_EQ(f->GenRandom(h1, random, sizeof random), UK_OK);
}

// Every file the run left, the journal included, searched for every PIN the test used.
TEST_F(UKeyTest, NoPinInTheJournalOrTheState)
{
    AddKey("SN1");
    UK_HANDLE h = Open("SN1");
    Login(h, UK_PIN_USER, kWrongPin);
    ASSERT_EQ(Login(h, UK_PIN_ADMIN, kAdminPin), UK_OK);
    const BYTE reset[] = {0xB0, 0x22, 0x00, 0x01, 0x06, '2', '6', '5', '3', '8', '0'};
    BYTE resp[16];
    ULONG cb = sizeof resp;
    ASSERT_EQ(f->SendAPDUCmd(h, reset, sizeof reset, resp, &cb), UK_OK);
    ASSERT_EQ(f->ModifyPIN(h, 1, 1, reinterpret_cast<const BYTE*>(kNewUserPin), 6,
                           reinterpret_cast<const BYTE*>(kUserPin), 6),
              UK_OK);
    ASSERT_EQ(f->DeleteMF(h), UK_OK);
    ASSERT_EQ(f->InitTokenFile(h, reinterpret_cast<const BYTE*>(kAdminPin), 8, 6,
                               reinterpret_cast<const BYTE*>(kUserPin), 6, 6, "L", 0),
              UK_OK);

    const std::string journal = ReadFile(JournalPath());
    EXPECT_NE(journal.find("Login serial=SN1 type=1 len=6 result=0x800063C5"), std::string::npos)
        << journal;
    EXPECT_NE(journal.find("SendAPDUCmd serial=SN1 apdu=B0220001 in=11 out=4 result=0x00000000"),
              std::string::npos)
        << journal;
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Home())) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string text = ReadFile(entry.path().string());
        for (const char* pin : {kAdminPin, kUserPin, kWrongPin, kNewUserPin}) {
            SCOPED_TRACE(entry.path().string() + " " + pin);
            EXPECT_EQ(text.find(pin), std::string::npos);
        }
        if (entry.path().filename() != "journal") {
            struct stat st {};
            ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
        }
    }
    EXPECT_GE(files, 4u);
    struct stat st {};
    ASSERT_EQ(stat((Home() + "/ukey/keys/ksn1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A process killed between writing a key's new state and renaming it over the old leaves its
// temporary copy, private keys and all: opening the key removes those of processes that are
// gone, and leaves a live process's and anything else.
TEST_F(UKeyTest, TemporariesOfDeadProcessesAreSwept)
{
    AddKey("SN1");
    const std::string key = Home() + "/ukey/keys/ksn1";
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    int status = 0;
    ASSERT_EQ(waitpid(gone, &status, 0), gone);
    const std::string dead = std::to_string(gone), live = std::to_string(getpid());
    const std::string stale[] = {key + "/.files.tmp-" + dead + "-0",
                                 key + "/.token.tmp-" + dead + "-12"};
    const std::string kept[] = {key + "/.files.tmp-" + live + "-3",
                                key + "/.files.tmp-" + dead + "-x",
                                key + "/files.tmp-" + dead + "-1"};
    for (const std::string& path : stale)
        WriteFile(path, ReadFile(key + "/files"));
    for (const std::string& path : kept)
        WriteFile(path, "x");
    UK_HANDLE h = Open("SN1");
    ULONG count = 8;
    EXPECT_EQ(f->EnumContainer(h, nullptr, &count), UK_OK);
    for (const std::string& path : stale)
        EXPECT_FALSE(Exists(path)) << path;
    for (const std::string& path : kept)
        EXPECT_TRUE(Exists(path)) << path;
}

// A key whose files were damaged on disk answers with a code and loses nothing more.
TEST_F(UKeyTest, DamagedStateGetsCodes)
{
    AddKey("SN1");
    AddKey("SN2");
    UK_HANDLE h = Open("SN1");
    ASSERT_EQ(Login(h, UK_PIN_USER, kUserPin), UK_OK);
    NewContainer(h, "c");
    const std::string key = Home() + "/ukey/keys/ksn1";
    const std::string token = ReadFile(key + "/token"), files = ReadFile(key + "/files");
    const struct {
        const char* what;
        std::string file;
        std::string contents;
    } rows[] = {
        {"token cut short", "/token", token.substr(0, token.size() / 2)},
        {"token with a byte more", "/token", token + "x"},
        {"token of another kind", "/token", files},
        {"empty token", "/token", ""},
        {"files cut short", "/files", files.substr(0, files.size() - 3)},
        {"files with a huge count", "/files", files.substr(0, 8) + "\xFF\xFF\xFF\xFF"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        WriteFile(key + row.file, row.contents);
        ULONG count = 8;
        ULONG rv = f->EnumContainer(h, nullptr, &count);
        EXPECT_TRUE(rv == UK_ERR_DEVICE || rv == UK_ERR_KEY_REMOVED) << std::hex << rv;
        WriteFile(key + "/token", token);
        WriteFile(key + "/files", files);
        ASSERT_EQ(f->EnumContainer(h, nullptr, &count), UK_OK);
        EXPECT_EQ(count, 1u);
    }
    // A marker that is not one marks nothing; the other key is still listed.
    WriteFile(Home() + "/ukey/present/ksn1", "not a generation\n");
    ULONG count = 0;
    ASSERT_EQ(f->uk_EnumToken(nullptr, &count), UK_OK);
    EXPECT_EQ(count, 1u);
    BYTE random[4];
    EXPECT_EQ(f->GenRandom(h, random, sizeof random), UK_ERR_KEY_REMOVED);
}

} // namespace
