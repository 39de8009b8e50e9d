// Signing, verifying and unpacking PKCS#7 signatures through the host program, over pipes,
// with the certificates of a "zelvane-store demo" profile. The RSA signatures are checked with
// the openssl command line, which nobody here wrote.
#include "tests/support/DemoProfileHost.h"
#include "tests/support/HostAnswer.h"
#include "tests/support/PipeProcess.h"
#include "tests/support/TempDir.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kRSACSP[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr char kSM2CSP[] = "ZELVANE SM2 CSP v1.0";

constexpr long kInvalidArg = -2147024809;       // E_INVALIDARG
constexpr long kBadHash = -2146893822;          // NTE_BAD_HASH
constexpr long kBadSignature = -2146893818;     // NTE_BAD_SIGNATURE
constexpr long kInvalidData = -2147024883;      // 0x8007000D
constexpr long kAlreadyExists = -2147024713;    // 0x800700B7
constexpr long kInvalidHashAlg = -1610145760;   // 0xA0072020
constexpr long kFileSizeExceeded = -1610145754; // 0xA0072026
constexpr long kInvalidSignType = -1610145758;  // 0xA0072022

// params is the JSON text of the parameter list, without its brackets.
std::string Request(const std::string& function, const std::string& params)
{
    return "{\"function\":\"" + function + "\",\"params\":[" + params + "]}";
}

std::string Q(const std::string& text)
{
    return "\"" + text + "\"";
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The content of a DER SignedData whose signature openssl verifies (chains not judged), or
// "<refused>".
std::string OpenSSLVerify(const std::string& derFile, const std::string& detachedContent = "")
{
    std::string command = "openssl cms -verify -noverify -binary -inform DER -in '" + derFile + "'";
    if (!detachedContent.empty()) command += " -content '" + detachedContent + "'";
    command += " 2>/dev/null; echo \":$?\"";
    std::string out = RunCommand(command);
    const size_t mark = out.rfind(':');
    if (mark == std::string::npos || out.substr(mark) != ":0\n") return "<refused>";
    return out.substr(0, mark);
}

std::string Base64ToFile(const std::string& base64, const std::string& path)
{
    std::ofstream(path + ".b64") << base64 << "\n";
    std::system(("openssl base64 -d -A -in '" + path + ".b64' -out '" + path + "'").c_str());
    return path;
}

std::string FileToBase64(const std::string& path)
{
    std::string out = RunCommand("openssl base64 -A -in '" + path + "'");
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

class AgentSigning : public DemoProfileHost {
protected:
    static std::string Select(const char* subject, const char* csp)
    {
        return Request("SelectCertificate", Q(subject) + ",\"\",\"\"," + Q(csp));
    }
};

// A page's sequence in one session on the RSA certificate: messages attached and detached,
// a given hash, a file; each checked by openssl and by the agent's own verification.
TEST_F(AgentSigning, RSASignaturesVerifyWithOpenSSL)
{
    TempDir dir;
    const std::string source = dir.Path() + "/report.txt";
    const std::string content = "Quarterly report\n" + std::string(100000, 'x');
    std::ofstream(source, std::ios::binary) << content;
    const std::string signedFile = dir.Path() + "/report.p7s";
    const std::string extracted = dir.Path() + "/report.out";
    // SHA-256 of "hello", from the standard tools.
    const std::string hash =
        RunCommand("printf hello | openssl dgst -sha256 -binary | openssl base64 -A");
    const std::vector<Answer> a = Converse({
        Select("RSA Signing", kRSACSP),
        Request("SignMsgPKCS7", "\"hello\",\"sha-256\",true"),
        Request("SignMsgPKCS7", "\"hello\",\"SHA-1\",false"),
        Request("SignHashMsgPKCS7Detached", Q(hash) + ",\"SHA-256\""),
        Request("SignFilePKCS7Attached", Q(source) + ",\"SHA-512\"," + Q(signedFile)),
        Request("VerifyFileSignaturePKCS7Attached", Q(signedFile) + ",\"rsa\""),
        Request("ParseFileSignaturePKCS7Attached", Q(signedFile) + "," + Q(extracted)),
    });
    ASSERT_EQ(7u, a.size());
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(0, a[i].errorcode) << i;
    std::ofstream(dir.Path() + "/hello", std::ios::binary) << "hello";
    EXPECT_EQ("hello", OpenSSLVerify(Base64ToFile(a[1].result, dir.Path() + "/attached.der")));
    EXPECT_EQ("hello", OpenSSLVerify(Base64ToFile(a[2].result, dir.Path() + "/detached.der"),
                                     dir.Path() + "/hello"));
    EXPECT_EQ("hello", OpenSSLVerify(Base64ToFile(a[3].result, dir.Path() + "/hash.der"),
                                     dir.Path() + "/hello"));
    EXPECT_EQ(content, OpenSSLVerify(signedFile));
    EXPECT_EQ("true", a[5].result);
    EXPECT_EQ(content, ReadFile(extracted));

    // The attached message verifies in a new session, without a selection; named by the
    // wrong kind it is refused before any check.
    const std::vector<Answer> v = Converse({
        Request("VerifyMsgSignaturePKCS7Attached", Q(a[1].result) + ",\"RSA\""),
        Request("VerifyMsgSignaturePKCS7Attached", Q(a[1].result) + ",\"SM2\""),
    });
    EXPECT_EQ(0, v[0].errorcode);
    EXPECT_EQ("true", v[0].result);
    EXPECT_EQ(kInvalidSignType, v[1].errorcode);
}

TEST_F(AgentSigning, SM2SignaturesVerify)
{
    TempDir dir;
    const std::string source = dir.Path() + "/contract.txt";
    const std::string content(5000, 'c');
    std::ofstream(source, std::ios::binary) << content;
    const std::string signedFile = dir.Path() + "/contract.p7s";
    const std::string extracted = dir.Path() + "/contract.out";
    const std::vector<Answer> a = Converse({
        Select("SM2 Signing", kSM2CSP),
        // The SM2 path signs with SM3 whatever hash the page names.
        Request("SignMsgPKCS7", "\"hello\",\"\",true"),
        Request("SignHashMsgPKCS7Detached",
                "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\"\""),
        Request("SignFilePKCS7Attached", Q(source) + ",\"whatever\"," + Q(signedFile)),
        Request("VerifyFileSignaturePKCS7Attached", Q(signedFile) + ",\"SM2\""),
        Request("VerifyFileSignaturePKCS7Attached", Q(signedFile) + ",\"RSA\""),
        Request("ParseFileSignaturePKCS7Attached", Q(signedFile) + "," + Q(extracted)),
    });
    ASSERT_EQ(7u, a.size());
    for (int i : {0, 1, 2, 3, 4, 6})
        EXPECT_EQ(0, a[static_cast<size_t>(i)].errorcode) << i;
    EXPECT_EQ("true", a[4].result);
    EXPECT_NE(0, a[5].errorcode); // an SM2 file named RSA fails in the RSA verification
    EXPECT_EQ(content, ReadFile(extracted));
    const std::vector<Answer> v = Converse({
        Request("VerifyMsgSignaturePKCS7Attached", Q(a[1].result) + ",\"sm2\""),
        Request("VerifyMsgSignaturePKCS7Attached", Q(a[1].result) + ",\"RSA\""),
    });
    EXPECT_EQ(0, v[0].errorcode);
    EXPECT_EQ(kInvalidSignType, v[1].errorcode);
    // A signature turned into another one's content does not verify.
    const std::string der = Base64ToFile(a[1].result, dir.Path() + "/msg.der");
    std::string bytes = ReadFile(der);
    const size_t at = bytes.find("hello");
    ASSERT_NE(std::string::npos, at);
    bytes[at] = 'j';
    std::ofstream(der, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(kBadSignature, Converse({Request("VerifyMsgSignaturePKCS7Attached",
                                               Q(FileToBase64(der)) + ",\"SM2\"")})[0]
                                 .errorcode);
}

// Inputs that must be refused, each leaving nothing behind.
TEST_F(AgentSigning, BadInputsAreRefused)
{
    TempDir dir;
    const std::string source = dir.Path() + "/in.txt";
    std::ofstream(source) << "data";
    const std::string existing = dir.Path() + "/existing.p7s";
    std::ofstream(existing) << "keep me";
    const std::string out = dir.Path() + "/out.p7s";
    const std::string sha1 =
        RunCommand("printf hello | openssl dgst -sha1 -binary | openssl base64 -A");
    const std::vector<Answer> a = Converse({
        Select("RSA Signing", kRSACSP),
        // A SHA-1 value named SHA-256 is not a SHA-256 hash.
        Request("SignHashMsgPKCS7Detached", Q(sha1) + ",\"SHA-256\""),
        Request("SignHashMsgPKCS7Detached", Q(sha1) + ",\"MD5\""),
        Request("SignMsgPKCS7", "\"data\",\"\",true"),
        Request("SignMsgPKCS7", "\"\",\"SHA-1\",true"),
        Request("SignFilePKCS7Attached", Q(source) + ",\"SHA-384\"," + Q(out)),
        Request("SignFilePKCS7Attached", Q(dir.Path() + "/missing.txt") + ",\"SHA-1\"," + Q(out)),
        Request("SignFilePKCS7Attached", Q(source) + ",\"SHA-1\"," + Q(existing)),
        Request("VerifyMsgSignaturePKCS7Attached", "\"not base64 !\",\"RSA\""),
        // Base64 of a DER SEQUENCE { OID 1.2.840.113549.1.7.1, NULL }: plain data.
        Request("VerifyMsgSignaturePKCS7Attached", "\"MA0GCSqGSIb3DQEHAQUA\",\"RSA\""),
        Request("ParseFileSignaturePKCS7Attached", Q(existing) + "," + Q(out)),
    });
    ASSERT_EQ(11u, a.size());
    EXPECT_EQ(0, a[0].errorcode);
    EXPECT_EQ(kBadHash, a[1].errorcode);
    EXPECT_EQ(kInvalidHashAlg, a[2].errorcode);
    EXPECT_EQ(kInvalidArg, a[3].errorcode);
    EXPECT_EQ(kInvalidArg, a[4].errorcode);
    EXPECT_EQ(kInvalidHashAlg, a[5].errorcode);
    EXPECT_NE(0, a[6].errorcode);
    EXPECT_EQ(kAlreadyExists, a[7].errorcode);
    EXPECT_NE(0, a[8].errorcode);
    EXPECT_EQ(kInvalidData, a[9].errorcode);
    EXPECT_EQ(kInvalidData, a[10].errorcode);
    for (size_t i = 1; i < a.size(); ++i)
        EXPECT_NE("true", a[i].result) << i;
    EXPECT_FALSE(Exists(out));
    EXPECT_EQ("keep me", ReadFile(existing));

    // One byte above the 500 MiB limit (a sparse file) is refused before anything is written.
    const std::string large = dir.Path() + "/large.bin";
    std::ofstream(large).close();
    ASSERT_EQ(0, truncate(large.c_str(), 524288001));
    const std::vector<Answer> l = Converse({
        Select("RSA Signing", kRSACSP),
        Request("SignFilePKCS7Attached", Q(large) + ",\"SHA-256\"," + Q(out)),
    });
    EXPECT_EQ(kFileSizeExceeded, l[1].errorcode);
    EXPECT_FALSE(Exists(out));

    // Content is never written over an existing file.
    const std::string signedFile = dir.Path() + "/in.p7s";
    const std::vector<Answer> b = Converse({
        Select("RSA Signing", kRSACSP),
        Request("SignFilePKCS7Attached", Q(source) + ",\"SHA-256\"," + Q(signedFile)),
        Request("ParseFileSignaturePKCS7Attached", Q(signedFile) + "," + Q(existing)),
    });
    EXPECT_EQ(0, b[1].errorcode);
    EXPECT_EQ(kAlreadyExists, b[2].errorcode);
    EXPECT_EQ("keep me", ReadFile(existing));
}

} // namespace
