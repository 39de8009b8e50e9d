// The stock openssl command with zelvane_sm.so loaded gives what its default provider gives.
#include "tests/sdk/codec/sm/SMTestSupport.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

// Runs openssl with the arguments, no shell in between, its standard output and error going to
// the files given (or nowhere); true when it exits with 0.
bool RunOpenSSL(std::vector<std::string> args, const std::string& stdoutFile = "/dev/null",
                const std::string& stderrFile = "/dev/null")
{
    args.insert(args.begin(), "openssl");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

class SMOpenSSLCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_modules = ZELVANE_SM_MODULE_DIR;
        ASSERT_FALSE(ReadFile(m_modules + "/zelvane_sm.so").empty());
        ASSERT_FALSE(m_dir.Path().empty());
    }
    // The arguments that load only our provider and make every fetch ask for it.
    std::vector<std::string> Ours(std::vector<std::string> args) const
    {
        args.insert(args.begin() + 1, {"-provider-path", m_modules, "-provider", "zelvane_sm",
                                       "-propquery", "provider=zelvane_sm"});
        return args;
    }
    std::string File(const char* name) const { return m_dir.Path() + "/" + name; }

    std::string m_modules;
    TempDir m_dir;
};

TEST_F(SMOpenSSLCommand, ListsOurAlgorithms)
{
    const std::string out = File("list.txt");
    ASSERT_TRUE(RunOpenSSL({"list", "-provider-path", m_modules, "-provider", "zelvane_sm",
                            "-digest-algorithms", "-cipher-algorithms"},
                           out));
    const std::string listed = ReadFile(out);
    EXPECT_NE(std::string::npos, listed.find("tls1-sm3")) << listed;
    EXPECT_NE(std::string::npos, listed.find("SM4-CBC")) << listed;
    EXPECT_NE(std::string::npos, listed.find("@ zelvane_sm")) << listed;
}

TEST_F(SMOpenSSLCommand, DigestsAndCiphertextsEqualTheDefaultProviders)
{
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 64u, 1000u, 100000u}) {
        SCOPED_TRACE(len);
        const std::string in = File("in.bin");
        WriteFile(in, RandomBytes(len));

        ASSERT_TRUE(RunOpenSSL(Ours({"dgst", "-sm3", "-r", "-out", File("ours.sm3"), in})));
        ASSERT_TRUE(RunOpenSSL({"dgst", "-sm3", "-r", "-out", File("default.sm3"), in}));
        EXPECT_EQ(ReadFile(File("default.sm3")), ReadFile(File("ours.sm3")));
        EXPECT_EQ(64u + 2 + in.size() + 1, ReadFile(File("ours.sm3")).size());

        const std::string key = ToHex(RandomBytes(16)), iv = ToHex(RandomBytes(16));
        ASSERT_TRUE(RunOpenSSL(
            Ours({"enc", "-sm4-cbc", "-K", key, "-iv", iv, "-in", in, "-out", File("ours.enc")})));
        ASSERT_TRUE(RunOpenSSL(
            {"enc", "-sm4-cbc", "-K", key, "-iv", iv, "-in", in, "-out", File("default.enc")}));
        EXPECT_EQ(ReadFile(File("default.enc")), ReadFile(File("ours.enc")));
        EXPECT_EQ(len / 16 * 16 + 16, ReadFile(File("ours.enc")).size());

        ASSERT_TRUE(RunOpenSSL(Ours({"enc", "-d", "-sm4-cbc", "-K", key, "-iv", iv, "-in",
                                     File("default.enc"), "-out", File("ours.dec")})));
        EXPECT_EQ(ReadFile(in), ReadFile(File("ours.dec")));
    }
}

TEST_F(SMOpenSSLCommand, OnlyOurProviderAnswersTheQuery)
{
    const std::string in = File("in.bin");
    WriteFile(in, RandomBytes(10));
    // Our provider has no SHA-256: with the query in force the command must fail.
    EXPECT_FALSE(RunOpenSSL(Ours({"dgst", "-sha256", "-out", File("out"), in})));
    // A wrong key fails the padding check rather than producing output.
    const std::string key = ToHex(RandomBytes(16)), iv = ToHex(RandomBytes(16));
    ASSERT_TRUE(
        RunOpenSSL({"enc", "-sm4-cbc", "-K", key, "-iv", iv, "-in", in, "-out", File("c.enc")}));
    std::string wrong = key;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    // One in about 256 wrong keys yields a valid-looking pad; use several to make that moot.
    int failures = 0;
    for (char c : std::string("0123")) {
        wrong[1] = c;
        if (wrong == key) continue;
        failures += RunOpenSSL(Ours({"enc", "-d", "-sm4-cbc", "-K", wrong, "-iv", iv, "-in",
                                     File("c.enc"), "-out", File("p.dec")}))
                        ? 0
                        : 1;
    }
    EXPECT_GE(failures, 2);
}

} // namespace
