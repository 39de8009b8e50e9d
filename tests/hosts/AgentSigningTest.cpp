// Signing, verifying and unpacking PKCS#7 signatures through the host program, over pipes,
// with the certificates of a "zelvane-store demo" profile. The RSA signatures are checked with
// the openssl command line and the SM2 ones with OpenSSL's own SM2, which nobody here wrote.
#include "tests/hosts/AgentCodes.h"
#include "tests/support/DemoProfileHost.h"
#include "tests/support/DerElements.h"
#include "tests/support/FileContents.h"
#include "tests/support/HostAnswer.h"
#include "tests/support/LinkedStartUpPlaces.h"
#include "tests/support/PipeProcess.h"
#include "tests/support/TempDir.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr long kBadHash = -2146893822;          // NTE_BAD_HASH
constexpr long kBadSignature = -2146893818;     // NTE_BAD_SIGNATURE
constexpr long kAlreadyExists = -2147024713;    // 0x800700B7
constexpr long kInvalidHashAlg = -1610145760;   // 0xA0072020
constexpr long kFileSizeExceeded = -1610145754; // 0xA0072026
constexpr long kInvalidSignType = -1610145758;  // 0xA0072022
constexpr long kHashValue = -2146889721;        // CRYPT_E_HASH_VALUE
constexpr long kOpenFailed = -2147024786;       // 0x8007006E

// params is the JSON text of the parameter list, without its brackets.
std::string JsonRequest(const std::string& function, const std::string& params)
{
    return "{\"function\":\"" + function + "\",\"params\":[" + params + "]}";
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

// What OpenSSL's reader finds in an SM2 SignedData: the attached content (empty when
// detached), the signer's certificate and the signature value.
struct SM2SignedData {
    std::string content;
    std::vector<unsigned char> certificate;
    std::vector<unsigned char> signature; // SEQUENCE { r, s }
};

// ContentInfo { type, [0] SignedData { version, digestAlgorithms, encapContentInfo { type
// [, [0] { OCTET STRING content }] }, [0] { certificate }, SET { SignerInfo } } }. The SignerInfo
// must carry no signed attributes, so the signature is over the content itself.
std::optional<SM2SignedData> ReadSM2SignedData(const std::string& der)
{
    const std::vector<Tlv> root =
        Children(reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size()));
    if (root.size() != 1) return std::nullopt;
    const std::vector<Tlv> info = Children(root[0]);
    if (info.size() != 2) return std::nullopt;
    const std::vector<Tlv> explicit0 = Children(info[1]);
    if (explicit0.size() != 1) return std::nullopt;
    const std::vector<Tlv> signedData = Children(explicit0[0]);
    if (signedData.size() != 5) return std::nullopt;
    SM2SignedData out;
    const std::vector<Tlv> encapsulated = Children(signedData[2]);
    if (encapsulated.size() == 2) {
        const std::vector<Tlv> octets = Children(encapsulated[1]);
        if (octets.size() != 1 || octets[0].tag != V_ASN1_OCTET_STRING) return std::nullopt;
        out.content.assign(reinterpret_cast<const char*>(octets[0].content),
                           static_cast<size_t>(octets[0].length));
    }
    const std::vector<Tlv> certificates = Children(signedData[3]);
    const std::vector<Tlv> signers = Children(signedData[4]);
    if (certificates.size() != 1 || signers.size() != 1) return std::nullopt;
    out.certificate.assign(certificates[0].start, certificates[0].start + certificates[0].total);
    // version, issuerAndSerialNumber, digestAlgorithm, digestEncryptionAlgorithm, signature
    const std::vector<Tlv> signer = Children(signers[0]);
    if (signer.size() != 5 || signer[4].tag != V_ASN1_OCTET_STRING) return std::nullopt;
    const std::vector<Tlv> value = Children(signer[4]);
    const std::vector<Tlv> rs = value.size() == 1 ? Children(value[0]) : std::vector<Tlv>();
    if (rs.size() != 2) return std::nullopt;
    // Taken as it stands: OpenSSL refuses INTEGERs that are not DER.
    out.signature.assign(value[0].start, value[0].start + value[0].total);
    return out;
}

// OpenSSL's SM2 (its default provider) on the signature: over a message, e = SM3(Z || message)
// with the standard's default identity; over a given digest, that digest is e itself.
bool OpenSSLVerifiesSM2(const SM2SignedData& sm2, const std::string& signedBytes, bool isDigest)
{
    const unsigned char* p = sm2.certificate.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &p, static_cast<long>(sm2.certificate.size())), X509_free);
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    if (key == nullptr || !EVP_PKEY_is_a(key, "SM2")) return false;
    const auto* data = reinterpret_cast<const unsigned char*>(signedBytes.data());
    if (isDigest) {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_from_pkey(nullptr, key, "provider=default"), EVP_PKEY_CTX_free);
        return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
               EVP_PKEY_verify(ctx.get(), sm2.signature.data(), sm2.signature.size(), data,
                               signedBytes.size()) == 1;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    static const unsigned char kDefaultId[] = "1234567812345678";
    return md &&
           EVP_DigestVerifyInit_ex(md.get(), &pctx, "SM3", nullptr, "provider=default", key,
                                   nullptr) == 1 &&
           EVP_PKEY_CTX_set1_id(pctx, kDefaultId, 16) == 1 &&
           EVP_DigestVerify(md.get(), sm2.signature.data(), sm2.signature.size(), data,
                            signedBytes.size()) == 1;
}

class AgentSigning : public DemoProfileHost {
protected:
    static std::string Select(const char* subject, const char* csp)
    {
        return JsonRequest("SelectCertificate", Q(subject) + ",\"\",\"\"," + Q(csp));
    }
    // The page verifies, in its session, the attached message signature it got; named by the
    // other kind it is refused before any check.
    static void ExpectMessageVerifies(Session& page, const std::string& signature, const char* kind,
                                      const char* otherKind)
    {
        const Answer verified =
            page.Ask(JsonRequest("VerifyMsgSignaturePKCS7Attached", Q(signature) + "," + Q(kind)));
        EXPECT_EQ(0, verified.errorcode);
        EXPECT_EQ("true", verified.result);
        EXPECT_EQ(kInvalidSignType, page.Ask(JsonRequest("VerifyMsgSignaturePKCS7Attached",
                                                         Q(signature) + "," + Q(otherKind)))
                                        .errorcode);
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
    Session page;
    const std::vector<Answer> a = page.Ask({
        Select("RSA Signing", kRSACSP),
        JsonRequest("SignMsgPKCS7", "\"hello\",\"sha-256\",true"),
        JsonRequest("SignMsgPKCS7", "\"hello\",\"SHA-1\",false"),
        JsonRequest("SignHashMsgPKCS7Detached", Q(hash) + ",\"SHA-256\""),
        JsonRequest("SignFilePKCS7Attached", Q(source) + ",\"SHA-512\"," + Q(signedFile)),
        JsonRequest("VerifyFileSignaturePKCS7Attached", Q(signedFile) + ",\"rsa\""),
        JsonRequest("ParseFileSignaturePKCS7Attached", Q(signedFile) + "," + Q(extracted)),
    });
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

    ExpectMessageVerifies(page, a[1].result, "RSA", "SM2");
}

// Attached signatures as the openssl command writes them (signed attributes by default, other
// digests, key identifiers, streamed BER, smime) verify through the message and the file
// commands alike; a changed content is refused by both with the same code.
TEST_F(AgentSigning, OpenSSLSignaturesVerifyThroughBothCommands)
{
    TempDir dir;
    const std::string key = dir.Path() + "/key.pem", cert = dir.Path() + "/cert.pem";
    ASSERT_EQ("", RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=Signer -days 30 "
                             "-keyout '" +
                             key + "' -out '" + cert + "' 2>/dev/null"));
    const std::string content = "signed by openssl " + std::string(3000, 'o');
    const std::string source = dir.Path() + "/content";
    std::ofstream(source, std::ios::binary) << content;
    const char* kCommands[] = {
        "cms -sign",         "cms -sign -md sha512", "cms -sign -keyid",
        "cms -sign -stream", "cms -sign -noattr",    "smime -sign",
    };
    for (const char* command : kCommands) {
        SCOPED_TRACE(command);
        const std::string signedFile = dir.Path() + "/signed.der";
        ASSERT_EQ("",
                  RunCommand("openssl " + std::string(command) +
                             " -nodetach -binary -outform DER -signer '" + cert + "' -inkey '" +
                             key + "' -in '" + source + "' -out '" + signedFile + "' 2>/dev/null"));
        std::string changed = ReadFile(signedFile);
        const size_t at = changed.find("signed by openssl");
        ASSERT_NE(std::string::npos, at);
        changed[at] = 'S';
        const std::string changedFile = dir.Path() + "/changed.der";
        std::ofstream(changedFile, std::ios::binary) << changed;
        const std::vector<Answer> a = Converse({
            JsonRequest("VerifyMsgSignaturePKCS7Attached",
                        Q(FileToBase64(signedFile)) + ",\"RSA\""),
            JsonRequest("VerifyFileSignaturePKCS7Attached", Q(signedFile) + ",\"RSA\""),
            JsonRequest("VerifyMsgSignaturePKCS7Attached",
                        Q(FileToBase64(changedFile)) + ",\"RSA\""),
            JsonRequest("VerifyFileSignaturePKCS7Attached", Q(changedFile) + ",\"RSA\""),
        });
        EXPECT_EQ(0, a[0].errorcode);
        EXPECT_EQ("true", a[0].result);
        EXPECT_EQ(0, a[1].errorcode);
        EXPECT_EQ("true", a[1].result);
        const bool fAttributes = std::string(command).find("noattr") == std::string::npos;
        const long changedCode = fAttributes ? kHashValue : kBadSignature;
        EXPECT_EQ(changedCode, a[2].errorcode);
        EXPECT_EQ(changedCode, a[3].errorcode);
        std::filesystem::remove(signedFile);
    }
}

// The same sequence on the SM2 certificate. The signature values are checked with OpenSSL's
// SM2 against the embedded certificate's key, each with a one-byte change as control.
TEST_F(AgentSigning, SM2SignaturesVerifyWithOpenSSL)
{
    TempDir dir;
    const std::string source = dir.Path() + "/contract.txt";
    std::string content(5000, 'c');
    content += "end of contract";
    std::ofstream(source, std::ios::binary) << content;
    const std::string signedFile = dir.Path() + "/contract.p7s";
    const std::string extracted = dir.Path() + "/contract.out";
    // Any 32 bytes stand for the page's SM3 value; the standard tools make them.
    const std::string digestFile = dir.Path() + "/digest";
    std::system(("printf hello | openssl dgst -sm3 -binary > '" + digestFile + "'").c_str());
    const std::string digest = ReadFile(digestFile);
    ASSERT_EQ(32u, digest.size());
    Session page;
    const std::vector<Answer> a = page.Ask({
        Select("SM2 Signing", kSM2CSP),
        // The SM2 path signs with SM3 whatever hash the page names.
        JsonRequest("SignMsgPKCS7", "\"hello\",\"\",true"),
        JsonRequest("SignMsgPKCS7", "\"hello\",\"SHA-1\",false"),
        JsonRequest("SignHashMsgPKCS7Detached", Q(FileToBase64(digestFile)) + ",\"\""),
        JsonRequest("SignFilePKCS7Attached", Q(source) + ",\"whatever\"," + Q(signedFile)),
        JsonRequest("VerifyFileSignaturePKCS7Attached", Q(signedFile) + ",\"SM2\""),
        JsonRequest("VerifyFileSignaturePKCS7Attached", Q(signedFile) + ",\"RSA\""),
        JsonRequest("ParseFileSignaturePKCS7Attached", Q(signedFile) + "," + Q(extracted)),
    });
    for (int i : {0, 1, 2, 3, 4, 5, 7})
        EXPECT_EQ(0, a[static_cast<size_t>(i)].errorcode) << i;
    EXPECT_EQ("true", a[5].result);
    // An SM2 file named RSA fails in the RSA verification, at its key.
    EXPECT_EQ(kBadSignature, a[6].errorcode);
    EXPECT_EQ(content, ReadFile(extracted));

    struct Row {
        const char* what;
        std::string der;
        std::string attached;    // the content the SignedData carries
        std::string signedBytes; // what the signature covers
        bool isDigest;
    };
    const Row rows[] = {
        {"message attached", ReadFile(Base64ToFile(a[1].result, dir.Path() + "/attached.der")),
         "hello", "hello", false},
        {"message detached", ReadFile(Base64ToFile(a[2].result, dir.Path() + "/detached.der")), "",
         "hello", false},
        {"given hash", ReadFile(Base64ToFile(a[3].result, dir.Path() + "/hash.der")), "", digest,
         true},
        {"file", ReadFile(signedFile), content, content, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::optional<SM2SignedData> sm2 = ReadSM2SignedData(row.der);
        ASSERT_TRUE(sm2.has_value());
        EXPECT_EQ(row.attached, sm2->content);
        EXPECT_TRUE(OpenSSLVerifiesSM2(*sm2, row.signedBytes, row.isDigest));
        std::string changed = row.signedBytes;
        changed[changed.size() / 2] ^= 0x01;
        EXPECT_FALSE(OpenSSLVerifiesSM2(*sm2, changed, row.isDigest));
    }

    ExpectMessageVerifies(page, a[1].result, "sm2", "RSA");

    // A signature turned into another one's content does not verify (in a session without a
    // selection: verification needs none).
    const std::string der = dir.Path() + "/attached.der";
    std::string bytes = ReadFile(der);
    const size_t at = bytes.find("hello");
    ASSERT_NE(std::string::npos, at);
    bytes[at] = 'j';
    std::ofstream(der, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(kBadSignature, Converse({JsonRequest("VerifyMsgSignaturePKCS7Attached",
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
    const std::string empty = dir.Path() + "/empty.txt";
    std::ofstream(empty).close();
    const std::string out = dir.Path() + "/out.p7s";
    const std::string sha1 =
        RunCommand("printf hello | openssl dgst -sha1 -binary | openssl base64 -A");
    const std::vector<Answer> a = Converse({
        Select("RSA Signing", kRSACSP),
        // A SHA-1 value named SHA-256 is not a SHA-256 hash.
        JsonRequest("SignHashMsgPKCS7Detached", Q(sha1) + ",\"SHA-256\""),
        JsonRequest("SignHashMsgPKCS7Detached", Q(sha1) + ",\"MD5\""),
        JsonRequest("SignMsgPKCS7", "\"data\",\"\",true"),
        JsonRequest("SignMsgPKCS7", "\"\",\"SHA-1\",true"),
        JsonRequest("SignFilePKCS7Attached", Q(source) + ",\"SHA-384\"," + Q(out)),
        JsonRequest("SignFilePKCS7Attached",
                    Q(dir.Path() + "/missing.txt") + ",\"SHA-1\"," + Q(out)),
        JsonRequest("SignFilePKCS7Attached", Q(source) + ",\"SHA-1\"," + Q(existing)),
        JsonRequest("VerifyMsgSignaturePKCS7Attached", "\"not base64 !\",\"RSA\""),
        // Base64 of a DER SEQUENCE { OID 1.2.840.113549.1.7.1, NULL }: plain data.
        JsonRequest("VerifyMsgSignaturePKCS7Attached", "\"MA0GCSqGSIb3DQEHAQUA\",\"RSA\""),
        JsonRequest("ParseFileSignaturePKCS7Attached", Q(existing) + "," + Q(out)),
        JsonRequest("SignFilePKCS7Attached", Q(empty) + ",\"SHA-1\"," + Q(out)),
        // A signed file that cannot be created.
        JsonRequest("SignFilePKCS7Attached",
                    Q(source) + ",\"SHA-1\"," + Q(dir.Path() + "/no-such-folder/out.p7s")),
    });
    ASSERT_EQ(13u, a.size());
    EXPECT_EQ(0, a[0].errorcode);
    EXPECT_EQ(kBadHash, a[1].errorcode);
    EXPECT_EQ(kInvalidHashAlg, a[2].errorcode);
    EXPECT_EQ(kInvalidArg, a[3].errorcode);
    EXPECT_EQ(kInvalidArg, a[4].errorcode);
    EXPECT_EQ(kInvalidHashAlg, a[5].errorcode);
    EXPECT_EQ(kFileNotFound, a[6].errorcode);
    EXPECT_EQ(kAlreadyExists, a[7].errorcode);
    // The Base64 reader skips what is no Base64; the rest is no DER.
    EXPECT_EQ(kInvalidData, a[8].errorcode);
    EXPECT_EQ(kInvalidData, a[9].errorcode);
    EXPECT_EQ(kInvalidData, a[10].errorcode);
    EXPECT_EQ(kEmptyFile, a[11].errorcode);
    EXPECT_EQ(kOpenFailed, a[12].errorcode);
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
        JsonRequest("SignFilePKCS7Attached", Q(large) + ",\"SHA-256\"," + Q(out)),
    });
    EXPECT_EQ(kFileSizeExceeded, l[1].errorcode);
    EXPECT_FALSE(Exists(out));

    // Content is never written over an existing file.
    const std::string signedFile = dir.Path() + "/in.p7s";
    const std::vector<Answer> b = Converse({
        Select("RSA Signing", kRSACSP),
        JsonRequest("SignFilePKCS7Attached", Q(source) + ",\"SHA-256\"," + Q(signedFile)),
        JsonRequest("ParseFileSignaturePKCS7Attached", Q(signedFile) + "," + Q(existing)),
    });
    EXPECT_EQ(0, b[1].errorcode);
    EXPECT_EQ(kAlreadyExists, b[2].errorcode);
    EXPECT_EQ("keep me", ReadFile(existing));
}

// Paths into protected folders are refused before anything is read or created: the system
// folders and the user's start-up folder, for the signature, its source and extracted content.
TEST_F(AgentSigning, ProtectedFoldersAreRefused)
{
    TempDir dir;
    const std::string config = dir.Path() + "/config";
    const std::string autostart = config + "/autostart";
    ASSERT_EQ(0, mkdir(config.c_str(), 0700));
    ASSERT_EQ(0, mkdir(autostart.c_str(), 0700));
    const std::string source = dir.Path() + "/in.txt";
    std::ofstream(source) << "data";
    const std::string signedFile = dir.Path() + "/in.p7s";
    const std::string inSystemFolder = "/etc/zelvane-signing-test.p7s";
    struct Row {
        const char* what;
        std::string request;
        std::string mustNotExist;
    };
    const Row rows[] = {
        {"signature into the start-up folder",
         JsonRequest("SignFilePKCS7Attached",
                     Q(source) + ",\"SHA-256\"," + Q(autostart + "/in.p7s")),
         autostart + "/in.p7s"},
        {"signature into a system folder",
         JsonRequest("SignFilePKCS7Attached", Q(source) + ",\"SHA-256\"," + Q(inSystemFolder)),
         inSystemFolder},
        {"source in a system folder",
         JsonRequest("SignFilePKCS7Attached",
                     "\"/etc/passwd\",\"SHA-256\"," + Q(dir.Path() + "/passwd.p7s")),
         dir.Path() + "/passwd.p7s"},
        {"content into the start-up folder",
         JsonRequest("ParseFileSignaturePKCS7Attached",
                     Q(signedFile) + "," + Q(autostart + "/in.txt")),
         autostart + "/in.txt"},
    };
    Session page("", {"XDG_CONFIG_HOME=" + config});
    ASSERT_EQ(0, page.Ask(Select("RSA Signing", kRSACSP)).errorcode);
    ASSERT_EQ(0, page.Ask(JsonRequest("SignFilePKCS7Attached",
                                      Q(source) + ",\"SHA-256\"," + Q(signedFile)))
                     .errorcode);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Answer a = page.Ask(row.request);
        EXPECT_EQ(kMaliciousPath, a.errorcode);
        EXPECT_NE("true", a.result);
        EXPECT_FALSE(Exists(row.mustNotExist));
    }
    unlink(inSystemFolder.c_str()); // were it made after all
}

// A link in the folder part of a path, even one followed by "..", and the start-up places of
// the home folder: refused for files written and read, with nothing made anywhere.
TEST_F(AgentSigning, LinksAndStartUpPlacesAreRefused)
{
    TempDir dir;
    const LinkedStartUpPlaces places(dir.Path());
    ASSERT_TRUE(places.made);
    const std::string &home = places.home, &work = places.work, &autostart = places.autostart;
    std::ofstream(home + "/.ssh/id_ed25519") << "private key";
    const std::string source = work + "/in.txt", signedFile = work + "/in.p7s";
    std::ofstream(source) << "data";
    struct Row {
        const char* what;
        std::string request;
        std::vector<std::string> mustNotExist;
    };
    const auto sign = [&](const std::string& from, const std::string& to) {
        return JsonRequest("SignFilePKCS7Attached", Q(from) + ",\"SHA-256\"," + Q(to));
    };
    const auto extract = [&](const std::string& to) {
        return JsonRequest("ParseFileSignaturePKCS7Attached", Q(signedFile) + "," + Q(to));
    };
    const Row rows[] = {
        {"signature through a linked folder",
         sign(source, work + "/lnk/evil.desktop"),
         {autostart + "/evil.desktop"}},
        {"signature through a link and ..",
         sign(source, work + "/lnk2/../x.desktop"),
         {autostart + "/x.desktop", work + "/x.desktop"}},
        {"content into the login script",
         extract(home + "/.bash_profile"),
         {home + "/.bash_profile"}},
        {"content into the authorized keys",
         extract(home + "/.ssh/authorized_keys"),
         {home + "/.ssh/authorized_keys"}},
        {"content into the autostart folder",
         extract(autostart + "/x.desktop"),
         {autostart + "/x.desktop"}},
        {"content into the common autostart folder",
         extract("/etc/xdg/autostart/x.desktop"),
         {"/etc/xdg/autostart/x.desktop"}},
        {"a key as the source",
         sign(home + "/.ssh/id_ed25519", work + "/key.p7s"),
         {work + "/key.p7s"}},
    };
    Session page("", places.Environment());
    ASSERT_EQ(0, page.Ask(Select("RSA Signing", kRSACSP)).errorcode);
    ASSERT_EQ(0, page.Ask(sign(source, signedFile)).errorcode);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Answer a = page.Ask(row.request);
        EXPECT_EQ(kMaliciousPath, a.errorcode);
        EXPECT_NE("true", a.result);
        for (const std::string& path : row.mustNotExist)
            EXPECT_FALSE(Exists(path)) << path;
    }
    // The same folders written to plainly still work.
    EXPECT_EQ(0, page.Ask(sign(source, work + "/out.p7s")).errorcode);
}

// Files around the 4 MiB copy block of the content extraction, signed, checked by openssl and
// unpacked again in one session.
TEST_F(AgentSigning, FilesAroundTheCopyBlockSize)
{
    TempDir dir;
    constexpr size_t kBlock = 4 * 1024 * 1024;
    Session page;
    ASSERT_EQ(0, page.Ask(Select("RSA Signing", kRSACSP)).errorcode);
    for (size_t size : {kBlock - 1, kBlock, kBlock + 1}) {
        SCOPED_TRACE(size);
        // Bytes that differ with their offset, so a piece copied twice or dropped shows.
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>((i * 131) ^ (i >> 11));
        const std::string base = dir.Path() + "/" + std::to_string(size);
        std::ofstream(base + ".bin", std::ios::binary) << content;
        const Answer made = page.Ask(JsonRequest(
            "SignFilePKCS7Attached", Q(base + ".bin") + ",\"SHA-256\"," + Q(base + ".p7s")));
        const Answer extracted = page.Ask(JsonRequest("ParseFileSignaturePKCS7Attached",
                                                      Q(base + ".p7s") + "," + Q(base + ".out")));
        EXPECT_EQ(0, made.errorcode);
        EXPECT_EQ(0, extracted.errorcode);
        // Compared as flags: a mismatch of megabytes is no use in the log.
        EXPECT_TRUE(OpenSSLVerify(base + ".p7s") == content);
        EXPECT_TRUE(ReadFile(base + ".out") == content);
    }
}

} // namespace
