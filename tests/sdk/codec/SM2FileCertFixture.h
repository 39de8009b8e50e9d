// SM2 file certificates made with the openssl command line alone: the key and IV are SM3 of
// PIN || 00000001 from `openssl dgst -sm3`, the key is encrypted by `openssl enc -sm4-cbc`, the
// structure is laid out by `openssl asn1parse -genconf`, and the expected key pair is what
// `openssl pkey -text` shows.
#pragma once

#include "FormatsTestSupport.h"
#include "sdk/codec/Base64Utility.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace formats_test {

// What a command printed on standard output.
inline std::string Capture(const std::string& command)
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
inline std::string TextBlock(const std::string& text, const std::string& label)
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
inline Bytes Pad32(Bytes b)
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

class SM2FileCertMaker {
protected:
    TempDir m_dir;

    std::string Path(const std::string& name) const { return m_dir.Path() + "/" + name; }

    // A self-signed SM2 certificate for an SM2 key in PEM (a new one when the key file is absent);
    // reqOptions are further `openssl req` options (such as -addext).
    SM2Key MakeKey(const std::string& name, const std::string& reqOptions = "")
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
                                " -days 30 " + reqOptions + " -outform DER -out " + key.certPath));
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

} // namespace formats_test
