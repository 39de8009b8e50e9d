// SM2 file certificates made with the openssl command line alone: the key and IV are SM3 of
// PIN || 00000001 from `openssl dgst -sm3`, the key is encrypted by `openssl enc -sm4-cbc`, the
// structure is laid out by `openssl asn1parse -genconf`, and the expected key pair is what
// `openssl pkey -text` shows.
#include "FormatsTestSupport.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/DataEncryption.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "tests/support/TempDir.h"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>

using namespace formats_test;

namespace {

// What a command printed on standard output.
std::string Capture(const std::string& command)
{
    std::string out;
    FILE* fp = popen((command + " 2>/dev/null").c_str(), "r");
    if (fp == nullptr) return out;
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), fp)) > 0)
        out.append(buffer.data(), n);
    pclose(fp);
    return out;
}

// The hex digits of the block that follows a label ("priv:", "pub:") in `openssl pkey -text`.
std::string TextBlock(const std::string& text, const std::string& label)
{
    size_t pos = text.find(label + "\n");
    if (pos == std::string::npos) return {};
    std::string hex;
    for (size_t i = pos + label.size() + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' && i + 1 < text.size() && text[i + 1] != ' ') break;
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    }
    return hex;
}

// A number's bytes as 32 big-endian bytes.
Bytes Pad32(Bytes b)
{
    while (b.size() > 32 && b.front() == 0)
        b.erase(b.begin());
    b.insert(b.begin(), 32 - std::min<size_t>(32, b.size()), 0);
    return b;
}

struct SM2Key {
    std::string keyPath;
    std::string certPath; // DER
    Bytes d, x, y;        // as `openssl pkey -text` shows them, 32 bytes each
};

class SM2PFXTest : public ::testing::Test {
protected:
    TempDir m_dir;

    std::string Path(const std::string& name) const { return m_dir.Path() + "/" + name; }

    // A self-signed SM2 certificate for an SM2 key in PEM (a new one when the key file is absent).
    SM2Key MakeKey(const std::string& name)
    {
        SM2Key key;
        key.keyPath = Path(name + ".key");
        key.certPath = Path(name + ".der");
        if (!std::ifstream(key.keyPath)) {
            EXPECT_EQ(0, RunOpenSSL("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " +
                                    key.keyPath));
        }
        EXPECT_EQ(0, RunOpenSSL("req -x509 -new -key " + key.keyPath +
                                " -sm3 -sigopt distid:1234567812345678 -subj /CN=" + name +
                                " -days 30 -outform DER -out " + key.certPath));
        std::string text = Capture("openssl pkey -text -noout -in " + key.keyPath);
        key.d = Pad32(FromHex(TextBlock(text, "priv:")));
        Bytes pub = FromHex(TextBlock(text, "pub:"));
        EXPECT_EQ(65u, pub.size());
        if (pub.size() == 65) {
            key.x.assign(pub.begin() + 1, pub.begin() + 33);
            key.y.assign(pub.begin() + 33, pub.end());
        }
        return key;
    }

    // An SM2 key with the given private key (an ECPrivateKey without its public key, which
    // OpenSSL computes on reading).
    SM2Key MakeKeyFromD(const std::string& name, const std::string& dHex)
    {
        std::string conf = Path(name + ".cnf");
        std::ofstream(conf) << "asn1=SEQUENCE:ec\n[ec]\nv=INTEGER:1\n"
                               "d=FORMAT:HEX,OCTETSTRING:"
                            << dHex << "\np=EXPLICIT:0,OID:1.2.156.10197.1.301\n";
        EXPECT_EQ(0, RunOpenSSL("asn1parse -genconf " + conf + " -out " + Path(name + ".ec")));
        EXPECT_EQ(0, RunOpenSSL("pkey -inform DER -in " + Path(name + ".ec") + " -out " +
                                Path(name + ".key")));
        return MakeKey(name);
    }

    // The PIN's SM4 key (bytes 0-15) and IV (16-31).
    Bytes DeriveKeyAndIV(const std::string& pin)
    {
        Bytes input(pin.begin(), pin.end());
        input.insert(input.end(), {0, 0, 0, 1});
        WriteFileBytes(Path("kdf.in"), input);
        EXPECT_EQ(0,
                  RunOpenSSL("dgst -sm3 -binary -out " + Path("kdf.out") + " " + Path("kdf.in")));
        return ReadFileBytes(Path("kdf.out"));
    }

    // The DER of an SM2 file certificate holding `plainKey` encrypted under the PIN.
    Bytes MakePFX(const Bytes& plainKey, const std::string& pin, const std::string& certPath)
    {
        Bytes keyAndIV = DeriveKeyAndIV(pin);
        EXPECT_EQ(32u, keyAndIV.size());
        WriteFileBytes(Path("plain"), plainKey);
        EXPECT_EQ(0, RunOpenSSL("enc -sm4-cbc -K " + Hex(keyAndIV.data(), 16) + " -iv " +
                                Hex(keyAndIV.data() + 16, 16) + " -in " + Path("plain") + " -out " +
                                Path("enc")));
        std::ofstream(Path("pfx.cnf"))
            << "asn1=SEQUENCE:pfx\n[pfx]\nversion=INTEGER:1\npriv=SEQUENCE:priv\n"
               "pub=SEQUENCE:pub\n[priv]\nid=OID:1.2.156.10197.6.1.4.2.1\n"
               "alg=OID:1.2.156.10197.1.104\nkey=FORMAT:HEX,OCTETSTRING:"
            << Hex(ReadFileBytes(Path("enc")))
            << "\n[pub]\nid=OID:1.2.156.10197.6.1.4.2.1\ncert=FORMAT:HEX,OCTETSTRING:"
            << Hex(ReadFileBytes(certPath)) << "\n";
        EXPECT_EQ(0, RunOpenSSL("asn1parse -genconf " + Path("pfx.cnf") + " -out " + Path("pfx")));
        // Pages hand the file certificate over as Base64 text: go through that form too.
        EXPECT_EQ(0, RunOpenSSL("base64 -A -in " + Path("pfx") + " -out " + Path("pfx.b64")));
        Bytes text = ReadFileBytes(Path("pfx.b64"));
        unsigned char* pbDER = nullptr;
        int cbDER = 0;
        text.push_back(0);
        EXPECT_EQ(VELM_OK, Base64Utility::Base64DecodeEx(&pbDER, &cbDER,
                                                         reinterpret_cast<const char*>(text.data()),
                                                         static_cast<int>(text.size() - 1)));
        Owned<unsigned char> der(pbDER);
        Bytes result(pbDER, pbDER + cbDER);
        EXPECT_EQ(ReadFileBytes(Path("pfx")), result);
        return result;
    }
};

struct Opened {
    ErrorCode nResult = VELM_OK;
    Bytes d, x, y, cert;
};

Opened Open(const Bytes& pfx, const char* pszPin)
{
    SM2_KEY_PAIR pair{};
    BYTE* pbCert = nullptr;
    int cbCert = 0;
    Opened o;
    o.nResult =
        DecryptSM2PFX(pfx.data(), static_cast<int>(pfx.size()), pszPin, &pair, &pbCert, &cbCert);
    Owned<BYTE> cert(pbCert);
    if (o.nResult == VELM_OK) {
        o.d.assign(pair.pbyPrivateKey, pair.pbyPrivateKey + pair.nPrivateKeySize);
        o.x.assign(pair.pbyPublicKeyX, pair.pbyPublicKeyX + pair.nPublicKeyXSize);
        o.y.assign(pair.pbyPublicKeyY, pair.pbyPublicKeyY + pair.nPublicKeyYSize);
        o.cert.assign(pbCert, pbCert + cbCert);
    } else {
        EXPECT_EQ(nullptr, pair.pbyPrivateKey);
        EXPECT_EQ(nullptr, pbCert);
    }
    FreeSM2KeyPair(&pair);
    return o;
}

TEST_F(SM2PFXTest, OpensWithItsPinToTheKeyOpenSSLShows)
{
    SM2Key key = MakeKey("holder");
    ASSERT_EQ(32u, key.d.size());
    for (const char* pin : {"123456", "", "\xe5\xaf\x86\xe7\xa0\x81"}) {
        SCOPED_TRACE(pin);
        Bytes pfx = MakePFX(key.d, pin, key.certPath);
        Opened o = Open(pfx, pin);
        ASSERT_EQ(VELM_OK, o.nResult);
        EXPECT_EQ(Hex(key.d), Hex(o.d));
        EXPECT_EQ(Hex(key.x), Hex(o.x));
        EXPECT_EQ(Hex(key.y), Hex(o.y));
        EXPECT_EQ(ReadFileBytes(key.certPath), o.cert);
    }
}

TEST_F(SM2PFXTest, ShortKeyIsLeftPaddedAndLongOneRefused)
{
    const std::string dHex = "00" + Times(31, "5a");
    SM2Key key = MakeKeyFromD("short", dHex);
    ASSERT_EQ(dHex, Hex(key.d));
    Bytes shortKey(key.d.begin() + 1, key.d.end());
    Opened o = Open(MakePFX(shortKey, "1111", key.certPath), "1111");
    ASSERT_EQ(VELM_OK, o.nResult);
    EXPECT_EQ(dHex, Hex(o.d));

    Bytes longKey = key.d;
    longKey.insert(longKey.begin(), 0);
    EXPECT_EQ(VELM_E_SM2_FILE_CERT_DECRYPT_FAILED,
              Open(MakePFX(longKey, "1111", key.certPath), "1111").nResult);
}

TEST_F(SM2PFXTest, WrongPinOrKeyOfAnotherCertificateIsRefused)
{
    SM2Key key = MakeKey("holder");
    SM2Key other = MakeKey("other");
    Bytes pfx = MakePFX(key.d, "123456", key.certPath);
    for (const char* pin : {"123457", "", "1234567"}) {
        SCOPED_TRACE(pin);
        EXPECT_EQ(VELM_E_SM2_FILE_CERT_DECRYPT_FAILED, Open(pfx, pin).nResult);
    }
    // Padding and length pass; only the public key tells the keys apart.
    EXPECT_EQ(VELM_E_SM2_FILE_CERT_DECRYPT_FAILED,
              Open(MakePFX(other.d, "123456", key.certPath), "123456").nResult);
    // The key pair and certificate are optional.
    EXPECT_EQ(VELM_OK, DecryptSM2PFX(pfx.data(), static_cast<int>(pfx.size()), "123456", nullptr,
                                     nullptr, nullptr));
}

TEST_F(SM2PFXTest, ParseCopiesWhatIsAskedFor)
{
    SM2Key key = MakeKey("holder");
    Bytes pfx = MakePFX(key.d, "123456", key.certPath);
    BYTE *pbKey = nullptr, *pbCert = nullptr;
    int cbKey = 0, cbCert = 0;
    ASSERT_EQ(VELM_OK, ParseSM2PFX(pfx.data(), static_cast<int>(pfx.size()), &pbKey, &cbKey,
                                   &pbCert, &cbCert));
    Owned<BYTE> encrypted(pbKey), cert(pbCert);
    EXPECT_EQ(ReadFileBytes(Path("enc")), Bytes(pbKey, pbKey + cbKey));
    EXPECT_EQ(ReadFileBytes(key.certPath), Bytes(pbCert, pbCert + cbCert));

    BYTE* pbPlain = nullptr;
    int cbPlain = 0;
    ASSERT_EQ(VELM_OK, SM4DecryptByPin(pbKey, cbKey, "123456", &pbPlain, &cbPlain));
    Owned<BYTE> plain(pbPlain);
    EXPECT_EQ(Hex(key.d), Hex(pbPlain, static_cast<size_t>(cbPlain)));

    EXPECT_EQ(VELM_OK, ParseSM2PFX(pfx.data(), static_cast<int>(pfx.size()), nullptr, nullptr,
                                   nullptr, nullptr));
}

TEST_F(SM2PFXTest, NotAnSM2FileCertificateIsADecodeFailure)
{
    SM2Key key = MakeKey("holder");
    Bytes pfx = MakePFX(key.d, "123456", key.certPath);
    Bytes truncated(pfx.begin(), pfx.end() - 1);
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"certificate", ReadFileBytes(key.certPath)},
        {"truncated", truncated},
        {"text", Bytes{'M', 'I', 'I'}},
        {"zero byte", Bytes{0}},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(VELM_E_SM2_FILE_CERT_DECODE_FAILED, Open(bytes, "123456").nResult);
    }
}

} // namespace
