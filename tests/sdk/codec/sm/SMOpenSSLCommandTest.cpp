// The stock openssl command with zelvane_sm.so loaded gives what its default provider gives.
#include "sdk/codec/sm/SM2PKey.h"
#include "tests/sdk/codec/sm/SMTestSupport.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <openssl/pem.h>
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
    // The arguments that load OpenSSL's default provider beside ours and prefer ours: the stock
    // command reads key and certificate files through the default provider's store and
    // decoders, which a strict query for ours would leave out.
    std::vector<std::string> OursFirst(std::vector<std::string> args) const
    {
        args.insert(args.begin() + 1,
                    {"-provider-path", m_modules, "-provider", "default", "-provider", "zelvane_sm",
                     "-propquery", "?provider=zelvane_sm"});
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
    EXPECT_NE(std::string::npos, listed.find("sm2-sm3")) << listed;
    EXPECT_NE(std::string::npos, listed.find("ChinaSM2withSM3")) << listed;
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

// The identity both sides agree on; OpenSSL's default provider takes an empty one when none
// is given, ours the standard's default identity.
const char kDistIdOption[] = "distid:1234567812345678";

class SMOpenSSLCommandSM2 : public SMOpenSSLCommand {
protected:
    void SetUp() override
    {
        SMOpenSSLCommand::SetUp();
        for (const char* key : {"ca.key", "leaf.key"})
            ASSERT_TRUE(RunOpenSSL({"genpkey", "-algorithm", "EC", "-pkeyopt",
                                    "ec_paramgen_curve:SM2", "-out", File(key)}));
        ASSERT_TRUE(RunOpenSSL({"pkey", "-in", File("ca.key"), "-pubout", "-out", File("ca.pub")}));
    }
    // Whether "openssl req -verify" found the request's signature good (its exit status does
    // not say).
    bool RequestVerifies(const std::vector<std::string>& args)
    {
        const std::string err = File("req-verify.txt");
        return RunOpenSSL(args, "/dev/null", err) &&
               ReadFile(err).find("verify OK") != std::string::npos;
    }
};

TEST_F(SMOpenSSLCommandSM2, PkeyutlSignsVerifiesEncryptsAndDecryptsBothWays)
{
    const std::string e = File("e.bin"), key = File("ca.key"), pub = File("ca.pub");
    WriteFile(e, RandomBytes(32));
    // Ours signs, both verify; the default provider signs, ours verifies.
    ASSERT_TRUE(RunOpenSSL(
        OursFirst({"pkeyutl", "-sign", "-inkey", key, "-in", e, "-out", File("ours.sig")})));
    EXPECT_TRUE(RunOpenSSL(
        {"pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in", e, "-sigfile", File("ours.sig")}));
    EXPECT_TRUE(RunOpenSSL(OursFirst(
        {"pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in", e, "-sigfile", File("ours.sig")})));
    ASSERT_TRUE(
        RunOpenSSL({"pkeyutl", "-sign", "-inkey", key, "-in", e, "-out", File("default.sig")}));
    EXPECT_TRUE(RunOpenSSL(OursFirst({"pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in", e,
                                      "-sigfile", File("default.sig")})));
    const std::string other = File("other.bin");
    WriteFile(other, RandomBytes(32));
    EXPECT_FALSE(RunOpenSSL(OursFirst({"pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in", other,
                                       "-sigfile", File("default.sig")})));

    for (size_t len : {1u, 16u, 200u}) {
        SCOPED_TRACE(len);
        const std::string plain = File("plain.bin");
        WriteFile(plain, RandomBytes(len));
        ASSERT_TRUE(RunOpenSSL(OursFirst({"pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-in",
                                          plain, "-out", File("ours.enc")})));
        ASSERT_TRUE(RunOpenSSL({"pkeyutl", "-decrypt", "-inkey", key, "-in", File("ours.enc"),
                                "-out", File("default.dec")}));
        EXPECT_EQ(ReadFile(plain), ReadFile(File("default.dec")));
        ASSERT_TRUE(RunOpenSSL({"pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-in", plain,
                                "-out", File("default.enc")}));
        ASSERT_TRUE(RunOpenSSL(OursFirst({"pkeyutl", "-decrypt", "-inkey", key, "-in",
                                          File("default.enc"), "-out", File("ours.dec")})));
        EXPECT_EQ(ReadFile(plain), ReadFile(File("ours.dec")));
    }
}

TEST_F(SMOpenSSLCommandSM2, SigningDigestsFollowTheKeyMethodsRules)
{
    const std::string key = File("ca.key"), pub = File("ca.pub");
    const std::string sha1 = File("sha1.bin");
    WriteFile(sha1, RandomBytes(20));
    // SHA-1 is a signing digest of ours (OpenSSL's own SM2 takes SM3-sized digests only): that
    // it signs shows ours is what ran.
    ASSERT_TRUE(RunOpenSSL(OursFirst({"pkeyutl", "-sign", "-inkey", key, "-pkeyopt", "digest:sha1",
                                      "-in", sha1, "-out", File("sha1.sig")})));
    EXPECT_TRUE(RunOpenSSL(OursFirst({"pkeyutl", "-verify", "-pubin", "-inkey", pub, "-pkeyopt",
                                      "digest:sha1", "-in", sha1, "-sigfile", File("sha1.sig")})));
    const std::string e = File("e.bin");
    WriteFile(e, RandomBytes(32));
    for (const char* digest : {"digest:sm3", "digest:sha256", "digest:sha512"}) {
        SCOPED_TRACE(digest);
        EXPECT_TRUE(RunOpenSSL(OursFirst({"pkeyutl", "-sign", "-inkey", key, "-pkeyopt", digest,
                                          "-in", e, "-out", File("d.sig")})));
    }
    for (const char* digest : {"digest:md5", "digest:md5-sha1", "digest:ripemd160"}) {
        SCOPED_TRACE(digest);
        EXPECT_FALSE(RunOpenSSL(OursFirst({"pkeyutl", "-sign", "-inkey", key, "-pkeyopt", digest,
                                           "-in", e, "-out", File("d.sig")})));
    }
}

TEST_F(SMOpenSSLCommandSM2, RequestsAndCertificatesBothWays)
{
    const std::string caKey = File("ca.key"), leafKey = File("leaf.key");
    // A request signed by ours verifies with the default provider given the same identity, and
    // with ours without one.
    ASSERT_TRUE(RunOpenSSL(OursFirst(
        {"req", "-new", "-key", leafKey, "-subj", "/CN=ours", "-sm3", "-out", File("ours.req")})));
    EXPECT_TRUE(RequestVerifies(
        {"req", "-in", File("ours.req"), "-verify", "-noout", "-vfyopt", kDistIdOption}));
    EXPECT_TRUE(RequestVerifies(OursFirst({"req", "-in", File("ours.req"), "-verify", "-noout"})));
    // Without the identity OpenSSL's default provider hashes another Z.
    EXPECT_FALSE(RequestVerifies({"req", "-in", File("ours.req"), "-verify", "-noout"}));
    ASSERT_TRUE(RunOpenSSL({"req", "-new", "-key", leafKey, "-subj", "/CN=default", "-sm3",
                            "-sigopt", kDistIdOption, "-out", File("default.req")}));
    EXPECT_TRUE(
        RequestVerifies(OursFirst({"req", "-in", File("default.req"), "-verify", "-noout"})));

    // A CA certificate and a leaf certificate issued by ours; the leaf verifies under the CA
    // with the default provider and with ours, and with the toolkit's own verification.
    ASSERT_TRUE(RunOpenSSL(OursFirst({"req", "-new", "-x509", "-key", caKey, "-subj", "/CN=CA",
                                      "-sm3", "-days", "2", "-out", File("ca.pem")})));
    ASSERT_TRUE(
        RunOpenSSL(OursFirst({"x509", "-req", "-in", File("default.req"), "-CA", File("ca.pem"),
                              "-CAkey", caKey, "-sm3", "-days", "2", "-out", File("leaf.pem")})));
    EXPECT_TRUE(RunOpenSSL(
        {"verify", "-vfyopt", kDistIdOption, "-CAfile", File("ca.pem"), File("leaf.pem")}));
    EXPECT_TRUE(RunOpenSSL(OursFirst({"verify", "-CAfile", File("ca.pem"), File("leaf.pem")})));
    {
        BioPtr caBio(BIO_new_file(File("ca.pem").c_str(), "r")),
            leafBio(BIO_new_file(File("leaf.pem").c_str(), "r"));
        ASSERT_TRUE(caBio && leafBio);
        X509Ptr ca(PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr)),
            leaf(PEM_read_bio_X509(leafBio.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(ca && leaf);
        EXPECT_EQ(1, SM2_VerifyCertificate(leaf.get(), X509_get0_pubkey(ca.get())));
    }

    // The default provider issues with the agreed identity; ours verifies.
    ASSERT_TRUE(RunOpenSSL({"x509", "-req", "-in", File("ours.req"), "-vfyopt", kDistIdOption,
                            "-CA", File("ca.pem"), "-CAkey", caKey, "-sm3", "-sigopt",
                            kDistIdOption, "-days", "2", "-out", File("leaf2.pem")}));
    EXPECT_TRUE(RunOpenSSL(OursFirst({"verify", "-CAfile", File("ca.pem"), File("leaf2.pem")})));
    // With one bit of its signature changed, it does not verify.
    ASSERT_TRUE(RunOpenSSL(
        {"x509", "-in", File("leaf2.pem"), "-outform", "DER", "-out", File("leaf2.der")}));
    std::string der = ReadFile(File("leaf2.der"));
    ASSERT_FALSE(der.empty());
    der.back() ^= 1;
    WriteFile(File("forged.der"), Bytes(der.begin(), der.end()));
    ASSERT_TRUE(RunOpenSSL(
        {"x509", "-inform", "DER", "-in", File("forged.der"), "-out", File("forged.pem")}));
    EXPECT_FALSE(RunOpenSSL(OursFirst({"verify", "-CAfile", File("ca.pem"), File("forged.pem")})));
}

} // namespace
