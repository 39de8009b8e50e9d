// zelvane-ukey as a user meets it, judged by its exit status and what it prints, with the keys
// it makes used through the device library.
#include "platform/loader/LibLoader.h"
#include "platform/ukey/UKeyFunctionList.h"
#include "platform/ukey/UKeyLoader.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"
#include "tests/support/UKeyBinding.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the tool as a separate process against a temporary key store and checks its exit status,
// standard output and standard error. The fixture also loads the device library into the test
// process on the same store, so a key made by the tool can be opened, logged into or found removed
// through the library. Ordinary runs go through Run, which gives the tool no terminal and passes
// PINs in the environment; the terminal test forks the tool on a pseudo-terminal and types at it.
// The tests create and then insert a key before they open it.
constexpr char kAdminPin[] = "52719034";
// Six digits, like kWrongPin, since the Login calls below pass a written-out length of 6; a PIN of
// another length means changing those calls too.
constexpr char kUserPin[] = "864213";
constexpr char kWrongPin[] = "975310";

struct Result {
    // Stays -1 when there is no exit status, as after a signal; real statuses are 0 to 255, so the
    // two cannot be confused.
    int code = -1;
    std::string out;
    std::string err;
};

class UKeyTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        f = BindUKeyLibrary(m_module);
        ASSERT_NE(f, nullptr);
    }
    void TearDown() override
    {
        // TearDown runs even when an assertion in SetUp failed, so both pointers may be null.
        // Finalize goes first, while the library it is called in is still loaded.
        if (f != nullptr) f->Finalize(0);
        if (m_module != nullptr) FreeLibrary(m_module);
    }

    // Runs the tool without a controlling terminal, so a PIN it would ask for has no source.
    Result Run(const std::string& args, const std::string& env = "")
    {
        const std::string out = m_dir.Path() + "/out", err = m_dir.Path() + "/err";
        // The shell reads this line, so env has to be empty or NAME=value assignments, and quotes
        // inside args work as they would when typed. setsid -w waits for the tool and hands on its
        // exit status.
        const std::string command = "ZELVANE_HOME='" + m_dir.Path() + "/home' " + env +
                                    " setsid -w " ZELVANE_UKEY_PROGRAM " " + args + " >" + out +
                                    " 2>" + err + " </dev/null";
        Result r;
        int status = std::system(command.c_str());
        // std::system returns a wait status, not the exit code: on Linux an exit with 2 arrives as
        // 512, and WEXITSTATUS gives the 2 back.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadFile(out);
        r.err = ReadFile(err);
        return r;
    }

    static std::string Pins()
    {
        std::string pins = "ZELVANE_UKEY_ADMIN_PIN=";
        pins.append(kAdminPin).append(" ZELVANE_UKEY_USER_PIN=").append(kUserPin);
        return pins;
    }

    UK_HANDLE Open(const std::string& serial)
    {
        UK_HANDLE h = nullptr;
        std::string name = "\\\\?\\zukey#" + serial + "#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the
        // caller goes on even if the token was not opened.
        EXPECT_EQ(f->OpenToken(name.c_str(), &h), UK_OK);
        return h;
    }

    // Declared before m_home, whose initializer needs the path; members are constructed in the
    // order of declaration.
    TempDir m_dir;
    // The same directory that Run names on its command line, so library and tool see the same
    // keys. The terminal test starts the tool without Run and relies on this setting alone.
    ScopedSetting m_home{"ZELVANE_HOME", (m_dir.Path() + "/home").c_str()};
    ScopedSetting m_library{"ZELVANE_UKEY_LIBRARY", ZELVANE_UKEY_LIBRARY_PATH};
    HMODULE m_module = nullptr;
    UK_FUNCTION_LIST* f = nullptr;
};

TEST_F(UKeyTool, CreateInsertShowAndTheCountersAfterWrongPins)
{
    Result r = Run("create SN2024-01 --label 'Office UKey' --user-tries 5", Pins());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "created SN2024-01\n");
    ASSERT_EQ(Run("insert SN2024-01").code, 0);

    UK_HANDLE h = Open("SN2024-01");
    auto login = [&](const char* pin) {
        return f->Login(h, UK_PIN_USER, UK_PIN_USER, reinterpret_cast<const BYTE*>(pin), 6);
    };
    // The low bits of the error carry the tries left: of 5, the first wrong PIN leaves 4 and the
    // second 3, which is the count show must print from another process.
    EXPECT_EQ(login(kWrongPin), UK_ERR_PIN_INCORRECT | 4);
    EXPECT_EQ(login(kWrongPin), UK_ERR_PIN_INCORRECT | 3);

    r = Run("show SN2024-01");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "serial: SN2024-01\n"
                     "label: Office UKey\n"
                     "inserted: yes (generation 1)\n"
                     "file system: yes\n"
                     "user PIN: 3 of 5 tries left, default\n"
                     "admin PIN: 6 of 6 tries left, default\n"
                     "containers: 0\n"
                     "data objects: 0\n");
    // Uses up the 3 tries left. The results are not checked here; the count of 0 and the word
    // "blocked" in show are the proof.
    for (int i = 0; i < 3; ++i)
        login(kWrongPin);
    EXPECT_NE(Run("show SN2024-01").out.find("user PIN: 0 of 5 tries left, blocked, default\n"),
              std::string::npos);

    ASSERT_EQ(Run("create SN2 --admin-tries 3", Pins()).code, 0);
    r = Run("list");
    // SN2 was made second but is listed first. It was not inserted, so it shows as removed, and
    // having no label it leaves the last column empty.
    EXPECT_EQ(r.out, "SN2\tremoved\t\nSN2024-01\tinserted\tOffice UKey\n");
    // h was opened before this removal by another process; the handle has to notice it on its next
    // call.
    ASSERT_EQ(Run("remove SN2024-01").code, 0);
    EXPECT_EQ(f->GenRandom(h, reinterpret_cast<BYTE*>(&r), 4), UK_ERR_KEY_REMOVED);
    EXPECT_NE(Run("show SN2024-01").out.find("inserted: no\n"), std::string::npos);
    ASSERT_EQ(Run("delete SN2").code, 0);
    EXPECT_EQ(Run("list").out, "SN2024-01\tremoved\tOffice UKey\n");

    // The PINs reached the key through the environment and are nowhere on disk.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir.Path())) {
        // The walk covers the captured output of the last Run as well as the key store, since both
        // lie under m_dir.
        if (!entry.is_regular_file()) continue;
        const std::string text = ReadFile(entry.path().string());
        for (const char* pin : {kAdminPin, kUserPin, kWrongPin}) {
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(text.find(pin), std::string::npos);
        }
    }
}

// A person at a terminal: each new PIN is asked twice without echo, and two that differ create
// nothing. The tool runs on a pseudo-terminal of its own; each answer is typed only once its
// prompt is shown, as the tool flushes what was typed before it asks.
TEST_F(UKeyTool, NewPinsAreAskedTwiceAtTheTerminal)
{
    struct Session {
        int status = -1;
        std::string screen; // all the terminal showed
    };
    auto type = [&](const std::string& serial, const std::vector<std::string>& answers) {
        Session s;
        int master = -1;
        // The child gets a new session with the pseudo-terminal as its controlling terminal, which
        // is what lets it open /dev/tty.
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            execl(ZELVANE_UKEY_PROGRAM, ZELVANE_UKEY_PROGRAM, "create", serial.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only if execl failed. _exit ends the child at once, without running the test
            // program's exit handlers a second time.
            _exit(127);
        }
        EXPECT_GT(pid, 0);
        if (pid <= 0) return s;
        // Reads until the terminal shows `until` after `from` (or, for an empty `until`, until
        // the tool ends); the end of what was found, or npos.
        auto readUntil = [&](const std::string& until, size_t from) {
            for (;;) {
                // The search covers all the text since `from`, not just the latest read, so a
                // prompt split over two reads is still found.
                const size_t at = until.empty() ? std::string::npos : s.screen.find(until, from);
                if (at != std::string::npos) return at + until.size();
                pollfd p{master, POLLIN, 0};
                // Each wait is limited to 30 seconds, so a tool that hangs fails the test instead
                // of blocking it.
                if (poll(&p, 1, 30000) <= 0) return std::string::npos;
                char buffer[256];
                const ssize_t n = read(master, buffer, sizeof buffer);
                // On Linux, reading the master fails once the tool has ended and its side is
                // closed; that is the normal way out for an empty `until`.
                if (n <= 0) return std::string::npos;
                s.screen.append(buffer, static_cast<size_t>(n));
            }
        };
        const char* prompts[] = {
            "Administrator PIN: ", "Administrator PIN again: ", "User PIN: ", "User PIN again: "};
        size_t from = 0;
        for (size_t i = 0; i < answers.size(); ++i) {
            // The search resumes behind the prompt just answered: "Administrator PIN: " at the
            // very start of the screen gives 19. There are four prompts, so answers may hold four
            // entries at most.
            from = readUntil(prompts[i], from);
            if (from == std::string::npos) break;
            const std::string line = answers[i] + "\n";
            EXPECT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        }
        // Collects the tool's last messages and keeps the terminal drained until it ends.
        readUntil("", 0);
        // Closed before waitpid: the hangup reaches a tool still waiting for input, which could
        // otherwise keep waitpid from returning.
        close(master);
        int status = 0;
        waitpid(pid, &status, 0);
        s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return s;
    };

    // The last answer swaps the final two digits of kUserPin, so only the comparison of the two
    // entries can catch it.
    Session typo = type("SN-T1", {kAdminPin, kAdminPin, kUserPin, "864231"});
    EXPECT_EQ(typo.status, 1) << typo.screen;
    EXPECT_NE(typo.screen.find("the two PINs typed differ; nothing was created"), std::string::npos)
        << typo.screen;
    EXPECT_EQ(Run("show SN-T1").code, 1);

    Session made = type("SN-T2", {kAdminPin, kAdminPin, kUserPin, kUserPin});
    ASSERT_EQ(made.status, 0) << made.screen;
    EXPECT_NE(made.screen.find("User PIN again: "), std::string::npos) << made.screen;
    EXPECT_NE(made.screen.find("created SN-T2"), std::string::npos) << made.screen;
    // Nothing typed was shown.
    for (const char* pin : {kAdminPin, kUserPin})
        EXPECT_EQ(made.screen.find(pin), std::string::npos) << made.screen;
    // The PIN typed is the key's.
    ASSERT_EQ(Run("insert SN-T2").code, 0);
    UK_HANDLE h = Open("SN-T2");
    EXPECT_EQ(f->Login(h, UK_PIN_USER, UK_PIN_USER, reinterpret_cast<const BYTE*>(kUserPin), 6),
              UK_OK);
}

TEST_F(UKeyTool, RefusesBadRequests)
{
    // Code 2 goes with a command line the tool does not accept, code 1 with a well-formed request
    // that fails. The bad serial without PINs must report the serial and not the missing terminal,
    // so the serial has to be checked before PINs are asked for.
    const struct {
        const char* what;
        std::string args;
        std::string env;
        int code;
        std::string err;
    } rows[] = {
        {"no command", "", "", 2, "no command"},
        {"unknown command", "frobnicate", "", 2, "bad arguments for frobnicate"},
        {"PIN as an argument", "create SN1 --user-pin 1234", Pins(), 2, "unknown option"},
        {"no PIN and no terminal", "create SN1", "", 1, "no terminal"},
        {"hostile serial", "create ../x", Pins(), 1, "0xE0000001"},
        {"hostile serial, no PINs", "create ../x", "", 1, "0xE0000001"},
        {"long serial", "create " + std::string(300, 'S'), Pins(), 1, "0xE0000001"},
        {"too many tries", "create SN1 --user-tries 16", Pins(), 2, "tries are 1 to 15"},
        {"short PIN", "create SN1", "ZELVANE_UKEY_ADMIN_PIN= ZELVANE_UKEY_USER_PIN=1", 1,
         "0x80006700"},
        {"missing key", "show SN9", "", 1, "0x80006A82"},
        {"insert missing key", "insert SN9", "", 1, "0x80006A82"},
        {"unknown operation", "fault Frobnicate any 0x80006F00", "", 1, "0xE0000001"},
        {"zero code", "fault Login any 0", "", 2, "nonzero"},
        {"bad count", "fault Login any 0x80006F00 --after x", "", 2, "bad number"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Result r = Run(row.args, row.env);
        EXPECT_EQ(r.code, row.code);
        // Looks for a fragment, so the rest of the message may change freely.
        EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    }
    Result help = Run("--help");
    EXPECT_EQ(help.code, 0);
    for (const char* command : {"create", "delete", "insert", "remove", "list", "show", "fault",
                                "clear-faults", "ZELVANE_UKEY_USER_PIN"}) {
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
    }
}

TEST_F(UKeyTool, FaultsReachTheDeviceLibrary)
{
    ASSERT_EQ(Run("create SN1", Pins()).code, 0);
    ASSERT_EQ(Run("insert SN1").code, 0);
    UK_HANDLE h = Open("SN1");
    BYTE random[8];
    // With after 1 and times 2 the first call passes and the next two would fail. Two calls are
    // made, hence "seen 2, fired 1" in the list below.
    ASSERT_EQ(Run("fault GenRandom any 0x80006A81 --after 1 --times 2").code, 0);
    EXPECT_EQ(f->GenRandom(h, random, sizeof random), UK_OK);
    EXPECT_EQ(f->GenRandom(h, random, sizeof random), UK_ERR_NOT_SUPPORTED);
    EXPECT_EQ(
        Run("list").out,
        "SN1\tinserted\t\nfault GenRandom any 0x80006A81 after 1 times 2 (seen 2, fired 1)\n");
    // One failure is still unspent at this point, so the success that follows comes from the
    // clearing and not from a fault that had run out.
    ASSERT_EQ(Run("clear-faults").code, 0);
    EXPECT_EQ(f->GenRandom(h, random, sizeof random), UK_OK);

    // Names one serial instead of any, and "remove" in place of a code: the call fails and the key
    // also ends up removed, as show confirms from another process.
    ASSERT_EQ(Run("fault SelectAppDF SN1 remove").code, 0);
    EXPECT_EQ(f->SelectAppDF(h), UK_ERR_KEY_REMOVED);
    EXPECT_NE(Run("show SN1").out.find("inserted: no\n"), std::string::npos);
}

} // namespace
