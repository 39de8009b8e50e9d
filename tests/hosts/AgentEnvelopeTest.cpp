// Symmetric key text, file encryption and message envelopes through the host program, over
// pipes; the results are checked against the openssl command line (enc, cms -decrypt).
#include "tests/hosts/AgentCodes.h"
#include "tests/support/FileContents.h"
#include "tests/support/HostAnswer.h"
#include "tests/support/PipeProcess.h"
#include "tests/support/TempDir.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr long kSizeExceeded = -1610145754; // 0xA0072026

class AgentSymmetric : public ::testing::Test {
protected:
    std::vector<Answer> Converse(const std::vector<std::string>& requests)
    {
        PipeProcess host(ZELVANE_HOST_PROGRAM, {"LC_ALL=C", "ZELVANE_HOME=" + m_state.Path()});
        EXPECT_TRUE(host.Started());
        std::vector<Answer> answers;
        for (const std::string& request : requests) {
            EXPECT_TRUE(host.WriteFrame(request));
            answers.push_back(ParseAnswer(host.ReadFrame().value_or("<no response>")));
        }
        host.CloseInput();
        EXPECT_EQ(0, host.Wait());
        return answers;
    }
    Answer Call(const std::string& function, const std::vector<std::string>& params)
    {
        return Converse({Request(function, params)}).at(0);
    }
    std::string Path(const std::string& name) const { return m_dir.Path() + "/" + name; }

    TempDir m_state; // the host's state root, where no page file may go
    TempDir m_dir;
};

// Key text for each algorithm, the round trip at the block boundaries, and the encrypted file
// byte for byte as openssl enc writes it with the same key and IV.
TEST_F(AgentSymmetric, RoundTripMatchesOpenSSL)
{
    struct Row {
        const char* algorithm;
        const char* cipher;
        size_t cbIV;
    } rows[] = {{"3DES", "des-ede3-cbc", 8}, {"sm4", "sm4-cbc", 16}, {"SM4", "sm4-cbc", 16}};
    const size_t sizes[] = {1, 7, 8, 15, 16, 17, 16384, 16385, 40000};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.algorithm);
        const Answer key = Call("GenSymKey", {row.algorithm});
        ASSERT_EQ(0, key.errorcode);
        ASSERT_EQ(64u, key.result.size());
        EXPECT_EQ(std::string::npos, key.result.find_first_not_of("0123456789abcdef"));
        const std::string iv = key.result.substr(0, 2 * row.cbIV);
        const std::string k = key.result.substr(2 * row.cbIV);
        // One host session for every size of the row: starting the host is the costly part.
        std::vector<std::string> requests, plains, ids;
        for (size_t size : sizes) {
            std::string plain(size, '\0');
            for (size_t i = 0; i < size; ++i)
                plain[i] = static_cast<char>(i * 131 + size);
            const std::string id = std::to_string(n++);
            WriteFile(Path("in" + id), plain);
            requests.push_back(Request(
                "SymEncryptFile", {Path("in" + id), row.algorithm, key.result, Path("enc" + id)}));
            requests.push_back(Request(
                "SymDecryptFile", {Path("enc" + id), row.algorithm, key.result, Path("out" + id)}));
            plains.push_back(std::move(plain));
            ids.push_back(id);
        }
        const std::vector<Answer> a = Converse(requests);
        for (size_t j = 0; j < ids.size(); ++j) {
            const size_t size = plains[j].size();
            SCOPED_TRACE(size);
            const std::string in = Path("in" + ids[j]), enc = Path("enc" + ids[j]),
                              out = Path("out" + ids[j]), ref = Path("ref" + ids[j]);
            ASSERT_EQ(0, a[2 * j].errorcode);
            EXPECT_EQ("true", a[2 * j].result);
            ASSERT_EQ(0, a[2 * j + 1].errorcode);
            EXPECT_EQ("true", a[2 * j + 1].result);
            EXPECT_TRUE(plains[j] == ReadFile(out));
            const size_t block = row.cbIV;
            EXPECT_EQ((size / block + 1) * block, ReadFile(enc).size());
            const std::string command = std::string("openssl enc -") + row.cipher + " -K " + k +
                                        " -iv " + iv + " -in '" + in + "' -out '" + ref + "'";
            ASSERT_EQ(0, std::system(command.c_str()));
            EXPECT_TRUE(ReadFile(ref) == ReadFile(enc));
        }
    }
}

// A wrong key fails at the padding and leaves no plaintext; the same output path then works.
TEST_F(AgentSymmetric, WrongKeyRemovesOutput)
{
    const std::string in = Path("in"), enc = Path("enc"), out = Path("out");
    WriteFile(in, std::string(5000, 'x'));
    const std::string key(64, '1'); // 0x11: odd parity, a valid 3DES key
    std::string wrong = key;
    wrong[63] = '3';
    ASSERT_EQ(0, Call("SymEncryptFile", {in, "SM4", key, enc}).errorcode);
    const std::vector<Answer> a = Converse({Request("SymDecryptFile", {enc, "SM4", wrong, out}),
                                            Request("SymDecryptFile", {enc, "SM4", key, out})});
    EXPECT_EQ(kDecryptionFailed, a[0].errorcode);
    EXPECT_EQ("false", a[0].result);
    EXPECT_EQ(0, a[1].errorcode);
    EXPECT_TRUE(std::string(5000, 'x') == ReadFile(out));
}

// Requests refused before or after the output exists: no output remains, an existing file is
// left alone.
TEST_F(AgentSymmetric, RefusalsLeaveNoOutput)
{
    const std::string in = Path("in"), empty = Path("empty"), existing = Path("existing");
    WriteFile(in, "data");
    WriteFile(empty, "");
    WriteFile(existing, "keep me");
    const std::string key(64, '1');
    std::string evenParity = key;
    evenParity.replace(16, 2, "03"); // key byte 0 (byte 8 of the text): even parity
    struct Row {
        const char* name;
        std::vector<std::string> params;
        long code;
    } rows[] = {
        {"unknown algorithm", {in, "AES", key, Path("o1")}, kInvalidArg},
        {"63 characters", {in, "SM4", key.substr(1), Path("o2")}, kInvalidArg},
        {"65 characters", {in, "SM4", key + "1", Path("o3")}, kInvalidArg},
        {"not hexadecimal", {in, "SM4", key.substr(1) + "g", Path("o4")}, kInvalidArg},
        {"empty source", {empty, "SM4", key, Path("o5")}, kEmptyFile},
        {"existing output", {in, "SM4", key, existing}, kFileExists},
        {"3DES key parity", {in, "3DES", evenParity, Path("o6")}, kInvalidKeyAlg},
    };
    const char* algorithms[] = {"AES", "DES", ""};
    // One session for all: no refusal may leave anything behind for the next.
    std::vector<std::string> requests;
    for (const Row& row : rows)
        requests.push_back(Request("SymEncryptFile", row.params));
    for (const char* algorithm : algorithms)
        requests.push_back(Request("GenSymKey", {algorithm}));
    const std::vector<Answer> answers = Converse(requests);
    ASSERT_EQ(requests.size(), answers.size());
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(rows[i].code, answers[i].errorcode);
        EXPECT_EQ("false", answers[i].result);
        if (rows[i].params[3] != existing) {
            EXPECT_FALSE(Exists(rows[i].params[3]));
        }
    }
    EXPECT_EQ("keep me", ReadFile(existing));
    for (size_t i = 0; i < std::size(algorithms); ++i) {
        SCOPED_TRACE(algorithms[i]);
        const Answer& a = answers[std::size(rows) + i];
        EXPECT_EQ(kInvalidArg, a.errorcode);
        EXPECT_EQ("false", a.result); // the host's answer to any failed operation
    }
}

// The size limit holds at exactly 500 MiB and is enforced before any output exists.
TEST_F(AgentSymmetric, SizeLimit)
{
    const std::string atLimit = Path("limit"), over = Path("over");
    std::filesystem::resize_file((WriteFile(atLimit, "x"), atLimit), 524288000);
    std::filesystem::resize_file((WriteFile(over, "x"), over), 524288001);
    const std::string key(64, '1');
    const Answer refused = Call("SymEncryptFile", {over, "SM4", key, Path("o-over")});
    EXPECT_EQ(kSizeExceeded, refused.errorcode);
    EXPECT_FALSE(Exists(Path("o-over")));
    const Answer accepted = Call("SymEncryptFile", {atLimit, "SM4", key, Path("o-limit")});
    EXPECT_EQ(0, accepted.errorcode);
    EXPECT_EQ(524288016u, std::filesystem::file_size(Path("o-limit")));
}

} // namespace

namespace {

// The certificate's DER as one line of Base64.
std::string CertificateBase64(const std::string& pem)
{
    std::string text = RunCommand("openssl x509 -in '" + pem + "' -outform DER | base64 -w0");
    return text;
}

// An envelope to a certificate the page passes opens with openssl cms and the certificate's
// key; the message is its UTF-8 bytes, nothing more.
TEST_F(AgentSymmetric, MessageEnvelopeToAPassedRSACertificate)
{
    const std::string key = Path("key.pem"), cert = Path("cert.pem"), noEnc = Path("sign.pem");
    ASSERT_EQ(0, std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key +
                              "' -out '" + cert +
                              "' -subj /CN=Recipient -days 30 -addext "
                              "keyUsage=keyEncipherment 2>/dev/null")
                                 .c_str()));
    ASSERT_EQ(0, std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key +
                              ".2' -out '" + noEnc +
                              "' -subj /CN=Signer -days 30 -addext "
                              "keyUsage=digitalSignature 2>/dev/null")
                                 .c_str()));
    const std::string base64 = CertificateBase64(cert);
    for (const char* message : {"A", "Envelope \\u00e9t\\u00e9"}) {
        SCOPED_TRACE(message);
        const Answer a = Call("EncryptMsgCMSEnvelope_ByCert", {base64, "rsa", message, "3des"});
        ASSERT_EQ(0, a.errorcode);
        EXPECT_EQ(std::string::npos, a.result.find_first_of("\r\n\\"));
        WriteFile(Path("env.b64"), a.result);
        const std::string plain =
            RunCommand("base64 -d '" + Path("env.b64") + "' | openssl cms -decrypt -inform DER " +
                       "-inkey '" + key + "' -recip '" + cert + "'");
        EXPECT_EQ(std::string(message) == "A" ? "A" : "Envelope \xC3\xA9t\xC3\xA9", plain);
    }
    struct Row {
        const char* name;
        std::vector<std::string> params;
        long code;
    } rows[] = {
        {"RC4", {base64, "RSA", "m", "RC4"}, -2146893816},               // NTE_BAD_ALGID
        {"type SM2 for RSA", {base64, "SM2", "m", "3DES"}, -1610144767}, // 0xA0072401
        {"empty message", {base64, "RSA", "", "3DES"}, kInvalidArg},
        {"no key encipherment", {CertificateBase64(noEnc), "RSA", "m", "3DES"}, -1610145759},
    };
    std::vector<std::string> requests;
    for (const Row& row : rows)
        requests.push_back(Request("EncryptMsgCMSEnvelope_ByCert", row.params));
    requests.push_back(Request("EncryptMsgCMSEnvelope", {"m", "3DES"}));
    const std::vector<Answer> answers = Converse(requests);
    ASSERT_EQ(requests.size(), answers.size());
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(rows[i].code, answers[i].errorcode);
    }
    EXPECT_EQ(-1610145791, answers.back().errorcode); // not ready: no certificate selected
}

} // namespace
