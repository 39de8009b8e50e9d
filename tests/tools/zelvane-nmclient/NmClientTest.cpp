// zelvane-nmclient as a user meets it: run against the real host on a demo profile, and against
// hosts that misbehave, judged by its exit status and what it prints.
#include "tests/support/TempDir.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// Starts the client program through the shell and compares its exit status and its printed text
// with what each test expects. A test writes a request script with WriteScript, picks the real
// host or a shell script standing in for one, and hands both to Run, which returns the status and
// the output as a Result. All files live in the fixture's temporary directory, so consecutive runs
// in one test share a home, and a profile made there beforehand is found by later runs. The tests
// expect 0 for a passing conversation, 1 for a failed one and 2 for unusable arguments or scripts.
struct Result {
    int code = -1;
    std::string out;
};

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, so a missing output shows up as a
    // failed text search and not as an error here.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class NmClient : public ::testing::Test {
protected:
    std::string File(const std::string& name) const { return m_dir.Path() + "/" + name; }

    std::string WriteScript(const std::string& text, const std::string& name = "requests")
    {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before its path is used. A second call with the same name overwrites the first
        // script, so two scripts needed together must have different names.
        std::ofstream(File(name)) << text;
        return File(name);
    }

    Result Run(const std::string& host, const std::string& script, const std::string& options = "")
    {
        // Fontconfig's caches outlive a sanitized host that drew text: not a leak of ours.
        std::ofstream(File("lsan.supp")) << "leak:libfontconfig.so\n";
        // The options stay unquoted so that "--timeout 0.5" splits into two words, while the host
        // and script paths are single-quoted and must hold no quote themselves. Stderr is joined
        // after stdout is redirected, so messages from both land in the one file.
        const std::string command = "LSAN_OPTIONS=suppressions=" + File("lsan.supp") +
                                    " ZELVANE_HOME='" + File("home") +
                                    "' " ZELVANE_NMCLIENT_PROGRAM " " + options + " '" + host +
                                    "' '" + script + "' >" + File("out") + " 2>&1 </dev/null";
        Result r;
        int status = std::system(command.c_str());
        // A shell that ended by a signal, or could not be started, has no exit status; -1 matches
        // none of the codes the tests expect.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadFile(File("out"));
        return r;
    }

    // A host that answers every conversation with the given bytes and closes its output, then
    // waits for its input to end and exits with the given code.
    std::string FakeHost(const std::string& bytes, int exitCode = 0)
    {
        // The bytes go through a file and cat because they may hold zeros and control characters
        // that the text of a shell script cannot carry. The script answers without reading the
        // request first, and drains its input afterwards so that it is still there while the
        // client writes.
        const std::string answer = File("answer.bin"), host = File("fake-host");
        std::ofstream(answer, std::ios::binary) << bytes;
        std::ofstream(host) << "#!/bin/sh\ncat '" << answer << "'\nexec >&-\ncat >/dev/null\nexit "
                            << exitCode << "\n";
        // A file made by ofstream is not executable, and the host is given to the client as a
        // program path.
        chmod(host.c_str(), 0755);
        return host;
    }

    // Puts the message's length in front of it as four bytes, lowest first, whatever the machine's
    // own byte order: "hello" becomes 05 00 00 00 and then the five letters. Each cast keeps the
    // low eight bits of the shifted length.
    static std::string Frame(const std::string& message)
    {
        const size_t n = message.size();
        return std::string{static_cast<char>(n), static_cast<char>(n >> 8),
                           static_cast<char>(n >> 16), static_cast<char>(n >> 24)} +
               message;
    }

    TempDir m_dir;
};

// A signature made in one request is verified in the next through ${ID}, and the answers are
// checked; the same conversation with a wrong expectation fails.
TEST_F(NmClient, LaterRequestsUseEarlierResults)
{
    // The demo profile must be made in the same home that Run passes on, and before the first run,
    // or there would be no certificate to select.
    ASSERT_EQ(0, std::system(
                     ("ZELVANE_HOME='" + File("home") + "' " ZELVANE_STORE_TOOL " demo >/dev/null")
                         .c_str()));
    const std::string select =
        "= true {\"function\":\"SelectCertificate\",\"params\":[\"Zelvane Demo RSA Signing\","
        "\"\",\"\",\"Microsoft Enhanced RSA and AES Cryptographic "
        "Provider\"],\"randomId\":\"s\"}\n";
    // After the C++ escapes the script holds "quote \" and backslash \\", which as JSON is a text
    // with one quote and one backslash, so escaping is exercised on the way to the host.
    const std::string sign = "! {\"function\":\"SignMsgPKCS7\",\"params\":[\"quote \\\" and "
                             "backslash \\\\\",\"SHA-256\",true],\"randomId\":\"sig\"}\n";
    // No check mark stands in front, so each run below can put its own "= true" or "= false"
    // before the same request.
    const std::string verify = "{\"function\":\"VerifyMsgSignaturePKCS7Attached\",\"params\":["
                               "\"${sig}\",\"RSA\"],\"randomId\":\"v\"}\n";
    Result ok = Run(ZELVANE_HOST_PROGRAM, WriteScript(select + sign + "= true " + verify));
    EXPECT_EQ(0, ok.code) << ok.out;
    EXPECT_NE(std::string::npos, ok.out.find("3 of 3 requests sent, 3 answered; 3 of 3 checks "
                                             "passed; failures: 0."))
        << ok.out;
    EXPECT_NE(std::string::npos, ok.out.find("The host ended with exit code 0."));

    Result wrong = Run(ZELVANE_HOST_PROGRAM, WriteScript(select + sign + "= false " + verify));
    EXPECT_EQ(1, wrong.code) << wrong.out;
    EXPECT_NE(std::string::npos, wrong.out.find("FAILED: the result is true, not false"))
        << wrong.out;

    // A request built on a failed one is not sent, and a failed required step fails the run
    // though every later one passes.
    Result unsent =
        Run(ZELVANE_HOST_PROGRAM,
            WriteScript("! {\"function\":\"SignMsgPKCS7\",\"params\":[\"x\",\"SHA-256\","
                        "true],\"randomId\":\"sig\"}\n" +
                        verify + select));
    EXPECT_EQ(1, unsent.code) << unsent.out;
    EXPECT_NE(std::string::npos, unsent.out.find("not sent: ${sig}: its answer reports a failure"))
        << unsent.out;
    // The signing comes before any certificate is selected and fails; the verification that needs
    // its result is held back, and the selection is still sent, which makes two of three.
    EXPECT_NE(std::string::npos, unsent.out.find("2 of 3 requests sent")) << unsent.out;
}

TEST_F(NmClient, MisbehavingHostsFailTheRun)
{
    // The request carries no check of its own, so a failed run comes from how the host behaved and
    // not from an unmet expectation.
    const std::string script =
        WriteScript("{\"function\":\"F\",\"params\":[],\"randomId\":\"a\"}\n");
    const std::string good =
        Frame(R"({"function":"F","errorcode":0,"result":true,"randomId":"a"})");
    struct Row {
        const char* name;
        std::string bytes;
        int exitCode;
        const char* printed;
    };
    // Lengths are lowest byte first: 01 00 10 00 is 0x100001, one more than 1 MiB, and that many
    // bytes do follow, so the length alone is the ground for refusal. The explicit counts 4 and 8
    // keep the bytes after the first zero in the string; the row with 8 announces 16 bytes and
    // delivers 4.
    const Row rows[] = {
        {"length above the cap", "\xff\xff\xff\x7f", 0, "a length above 1 MiB"},
        {"just above the cap", std::string("\x01\x00\x10\x00", 4) + std::string(0x100001, 'x'), 0,
         "a length above 1 MiB"},
        {"too-long marker", "\xff\xff\xff\xff", 0, "too long to be sent"},
        {"output ends in the length", "\x10\x00", 0, "ended inside a frame"},
        {"output ends in the message", std::string("\x10\x00\x00\x00{\"a\"", 8), 0,
         "ended inside a frame"},
        {"no answer at all", "", 0, "the host ended the conversation"},
        {"not JSON", Frame("hello"), 0, "not an answer"},
        {"no errorcode", Frame(R"({"result":true,"randomId":"a"})"), 0, "not an answer"},
        {"another randomId", Frame(R"({"errorcode":0,"result":true,"randomId":"b"})"), 0,
         "carries the randomId \"b\", not \"a\""},
        {"control characters", Frame("\x1b[2J"), 0, "\\x1b[2J"},
        {"a code out of range", Frame(R"({"errorcode":1e300,"result":false,"randomId":"a"})"), 0,
         "not an answer"},
        {"more than was asked for", good + good, 0, "bytes of its output were left unread"},
        {"exit code", good, 3, "The host ended with exit code 3."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result r = Run(FakeHost(row.bytes, row.exitCode), script);
        EXPECT_EQ(1, r.code) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(row.printed)) << r.out;
        // A raw escape character would act on the user's terminal, so the host's bytes must be
        // printed as visible text such as \x1b.
        EXPECT_EQ(std::string::npos, r.out.find("\x1b"));
    }
    // The same script passes with one good answer and exit code 0, which shows that the rows above
    // fail by their bytes or exit code.
    Result fine = Run(FakeHost(good), script);
    EXPECT_EQ(0, fine.code) << fine.out;
}

TEST_F(NmClient, SilentHostTimesOut)
{
    const std::string host = File("silent-host");
    // With exec the sleep takes the shell's place, so the process the client stops is the sleeping
    // one and no child is left behind.
    std::ofstream(host) << "#!/bin/sh\nexec sleep 60\n";
    chmod(host.c_str(), 0755);
    const auto start = std::chrono::steady_clock::now();
    Result r = Run(host, WriteScript("! {\"function\":\"F\",\"params\":[]}\n"), "--timeout 0.5");
    // The limit lies well below the host's 60 seconds, so it is met only if the client gave up by
    // itself, and well above the half second asked for, to allow for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(1, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("no answer in time")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("did not end in time and was stopped")) << r.out;
}

TEST_F(NmClient, BadArgumentsAndScriptsExitWithTwo)
{
    const std::string host = FakeHost("");
    const std::string good = WriteScript("{\"function\":\"F\"}\n");
    EXPECT_EQ(2, Run(host, good, "--timeout 0").code);
    EXPECT_EQ(2, Run(host, good, "--timeout x").code);
    EXPECT_EQ(2, Run(host, good, "--verbose").code);
    EXPECT_EQ(2, Run(host, File("missing")).code);
    // The separate name keeps the good script intact for the last check.
    Result bad = Run(host, WriteScript("{\"function\":\"F\"}\nfunction=G\n", "bad"));
    EXPECT_EQ(2, bad.code);
    EXPECT_NE(std::string::npos, bad.out.find("line 2: ")) << bad.out;
    // A host that cannot be started counts as a failed run, not as a bad argument.
    EXPECT_EQ(1, Run(File("no-such-host"), good).code);
}

} // namespace
