// Signing with a time-stamp server: the token in the PKCS#7 must be what `openssl ts -verify`
// accepts over the signature value, and a failing authority must leave no signature.
#include "tests/pdf/signing/SignFixtures.h"
#include "tests/support/LoopbackTsa.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

namespace sign_test {
namespace {

constexpr long kTimeStampedRoom = 16384;

struct Stamp {
    std::string signatureValue; // what the imprint covers
    std::string token;
};

// The signer's signature value and its time-stamp token attribute.
Stamp StampOf(const std::string& der)
{
    Stamp stamp;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(
        d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())), PKCS7_free);
    if (!p7 || !PKCS7_type_is_signed(p7.get())) return stamp;
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    if (si == nullptr) return stamp;
    stamp.signatureValue.assign(
        reinterpret_cast<const char*>(ASN1_STRING_get0_data(si->enc_digest)),
        ASN1_STRING_length(si->enc_digest));
    ASN1_TYPE* attr = PKCS7_get_attribute(si, NID_id_smime_aa_timeStampToken);
    if (attr != nullptr && attr->type == V_ASN1_SEQUENCE)
        stamp.token.assign(reinterpret_cast<const char*>(attr->value.sequence->data),
                           attr->value.sequence->length);
    return stamp;
}

TEST(TimeStampSignTest, TokenOverTheSignatureValuePassesOpensslTsVerify)
{
    TempDir dir;
    LoopbackTsa tsa(ZELVANE_TSA_FILES);
    std::string in = MakeClassic(dir.Path());
    std::string out = dir.Path() + "/signed.pdf";
    CommandRun run = Tool("sign " + Quote(in) + " " + Quote(out) + " --pfx " + RsaPfx() +
                          " --tsa " + tsa.Url() + " --connect-timeout 2000");
    ASSERT_EQ(0, run.status) << run.out;
    SignedParts parts = CheckSigned(in, out, Kind::Rsa, kTimeStampedRoom);
    Stamp stamp = StampOf(parts.der);
    ASSERT_FALSE(stamp.token.empty());
    WriteFile(dir.Path() + "/value", stamp.signatureValue);
    WriteFile(dir.Path() + "/token.der", stamp.token);
    // The imprint is SHA-1 of the signature value, whatever the document digest.
    std::string digest =
        RunCommandLine("openssl dgst -sha1 -r " + Quote(dir.Path() + "/value") + " | cut -c1-40")
            .out;
    digest.erase(digest.find_last_not_of("\n ") + 1);
    EXPECT_EQ(0, Shell("openssl ts -verify -digest " + digest + " -in " +
                       Quote(dir.Path() + "/token.der") + " -token_in -CAfile " +
                       Quote(tsa.Folder() + "/tsaca.pem") + " -untrusted " +
                       Quote(tsa.Folder() + "/tsa.pem")));
}

// libcurl and the libraries it maps are loaded with the first transfer: a signature without a
// time stamp loads none of them, one with a time stamp loads them and gets its token.
TEST(TimeStampSignTest, LibcurlComesWithTheTimeStampOnly)
{
    TempDir dir;
    LoopbackTsa tsa(ZELVANE_TSA_FILES);
    std::string in = MakeClassic(dir.Path());
    for (bool stamped : {false, true}) {
        SCOPED_TRACE(stamped ? "time stamp" : "no time stamp");
        const std::string logs = dir.Path() + (stamped ? "/ld-stamped" : "/ld-plain");
        ASSERT_TRUE(std::filesystem::create_directory(logs));
        std::string out = dir.Path() + "/signed.pdf";
        std::remove(out.c_str());
        // The dynamic loader names every library it maps, at start and on demand.
        CommandRun run =
            RunCommandLine(std::string(kToolEnvironment) +
                           "LD_DEBUG=files LD_DEBUG_OUTPUT=" + Quote(logs + "/maps") +
                           " " ZELVANE_PDFTOOL " sign " + Quote(in) + " " + Quote(out) + " --pfx " +
                           RsaPfx() + (stamped ? " --tsa " + tsa.Url() : std::string()) + " 2>&1");
        ASSERT_EQ(0, run.status) << run.out;
        std::string mapped;
        for (const auto& entry : std::filesystem::directory_iterator(logs))
            mapped += ReadFile(entry.path().string());
        EXPECT_NE(std::string::npos, mapped.find("libzelvane-platform.so"));
        EXPECT_EQ(stamped, mapped.find("libcurl.so") != std::string::npos);
        SignedParts parts = CheckSigned(in, out, Kind::Rsa, stamped ? kTimeStampedRoom : 5120);
        EXPECT_EQ(stamped, !StampOf(parts.der).token.empty());
    }
}

// Authorities commonly send their chain: three certificates with 4096-bit keys take the PKCS#7
// past the usual 5120 bytes, and a multi-page document still takes the signature.
TEST(TimeStampSignTest, TokenWithTheAuthoritysChainFits)
{
    TempDir dir;
    LoopbackTsa tsa(ZELVANE_TSA_FILES);
    tsa.SetMode(LoopbackTsa::Mode::Chain);
    std::string in = MakeManual(dir.Path(), 40);
    for (const std::string& key : {RsaPfx(), Sm2Pfx()}) {
        SCOPED_TRACE(key);
        std::string out = dir.Path() + "/signed.pdf";
        std::remove(out.c_str());
        CommandRun run = Tool("sign " + Quote(in) + " " + Quote(out) + " --pfx " + key + " --tsa " +
                              tsa.Url() + " --connect-timeout 2000");
        ASSERT_EQ(0, run.status) << run.out;
        SignedParts parts =
            CheckSigned(in, out, key == RsaPfx() ? Kind::Rsa : Kind::Sm2Detached, kTimeStampedRoom);
        EXPECT_GT(parts.der.size(), 5120u);
        std::string token = StampOf(parts.der).token;
        if (key != RsaPfx()) continue;
        ASSERT_FALSE(token.empty());
        WriteFile(dir.Path() + "/token.der", token);
        std::string certs = RunCommandLine("openssl pkcs7 -inform DER -in " +
                                           Quote(dir.Path() + "/token.der") + " -print_certs")
                                .out;
        int count = 0;
        for (size_t at = 0; (at = certs.find("BEGIN CERTIFICATE", at)) != std::string::npos; ++at)
            ++count;
        EXPECT_EQ(3, count) << certs;
    }
}

// A PKCS#7 larger than its room fails with a code and a text of its own, naming both sizes.
TEST(TimeStampSignTest, SignatureTooLargeForItsRoomIsToldApart)
{
    TempDir dir;
    // A signer certificate of some 7 KB: a long list of alternative names.
    std::string names = "DNS:a0.example";
    for (int i = 1; i < 400; ++i)
        names += ",DNS:a" + std::to_string(i) + ".example";
    std::string key = dir.Path() + "/fat.key", cert = dir.Path() + "/fat.pem";
    std::string pfx = dir.Path() + "/fat.p12";
    ASSERT_EQ(
        0,
        Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Quote(key) +
              " -subj /CN=Fat -days 30 -addext keyUsage=digitalSignature -addext subjectAltName=" +
              names + " -out " + Quote(cert) + " && openssl pkcs12 -export -inkey " + Quote(key) +
              " -in " + Quote(cert) + " -passout pass:pw -out " + Quote(pfx)));
    std::string in = MakeClassic(dir.Path());
    std::string out = dir.Path() + "/signed.pdf";
    CommandRun run = Tool("sign " + Quote(in) + " " + Quote(out) + " --pfx " + Quote(pfx));
    EXPECT_EQ(1, run.status);
    EXPECT_NE(std::string::npos, run.out.find("0x8007007A")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("does not fit the 5120 bytes reserved")) << run.out;
    EXPECT_FALSE(Exists(out));
}

TEST(TimeStampSignTest, FailingAuthorityLeavesNoSignature)
{
    TempDir dir;
    LoopbackTsa tsa(ZELVANE_TSA_FILES);
    std::string in = MakeClassic(dir.Path());
    for (LoopbackTsa::Mode mode : {LoopbackTsa::Mode::ServerError, LoopbackTsa::Mode::Reject}) {
        SCOPED_TRACE(static_cast<int>(mode));
        tsa.SetMode(mode);
        std::string out = dir.Path() + "/signed.pdf";
        CommandRun run = Tool("sign " + Quote(in) + " " + Quote(out) + " --pfx " + RsaPfx() +
                              " --tsa " + tsa.Url());
        EXPECT_EQ(1, run.status);
        EXPECT_NE(std::string::npos, run.out.find("0xA0071112")) << run.out;
        EXPECT_FALSE(Exists(out));
    }
    CommandRun run = Tool("sign " + Quote(in) + " " + Quote(dir.Path() + "/x.pdf") + " --pfx " +
                          RsaPfx() + " --tsa ftp://127.0.0.1/");
    EXPECT_EQ(1, run.status);
    EXPECT_FALSE(Exists(dir.Path() + "/x.pdf"));
}

} // namespace
} // namespace sign_test
