// Helpers of the PDF signature library's tests: the openssl command as the peer, and a test
// time-stamping authority served by "openssl ts -reply" from the configuration in the build tree.
#pragma once

#include "sdk/codec/DataSigning.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "tests/sdk/codec/FormatsKeys.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace pdfsdk_test {

using namespace formats_test;

// Runs a shell command line; its exit status (0 for success).
inline int Shell(const std::string& command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What the openssl command prints on standard output (errors dropped), or "" when it fails.
inline std::string OpenSSLOutput(const TempDir& dir, const std::string& args)
{
    std::string out = dir.Path() + "/openssl-output.txt";
    if (Shell("openssl " + args + " >" + out + " 2>/dev/null") != 0) return "";
    return ReadText(out);
}

// SEQUENCE { content } in DER.
inline Bytes DerSequence(const Bytes& content)
{
    Bytes out{0x30};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<BYTE>(n));
    } else {
        Bytes length;
        for (; n > 0; n >>= 8)
            length.insert(length.begin(), static_cast<BYTE>(n));
        out.push_back(static_cast<BYTE>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// e = SM3(Z || data) for the certificate's SM2 key, the digest an SM2 signer signs; empty when
// the certificate has no such key.
inline Bytes SM2DigestOf(const Bytes& cert, const Bytes& data)
{
    BYTE *pbyX = nullptr, *pbyY = nullptr;
    int nX = 0, nY = 0;
    if (GetPublicKeyXYFromSM2Cert(cert.data(), static_cast<int>(cert.size()), &pbyX, &nX, &pbyY,
                                  &nY) != VELM_OK)
        return {};
    Owned<BYTE> x(pbyX), y(pbyY);
    Bytes e(SM2_DIGEST_SIZE);
    if (CalculateSM3Hash(pbyX, pbyY, data.data(), static_cast<int>(data.size()), e.data()) !=
        VELM_OK)
        return {};
    return e;
}

// One authority for a whole test suite: a fresh RSA key and a self-signed certificate with the
// critical timeStamping usage.
class TestTSA {
public:
    TestTSA()
    {
        setenv("ZELVANE_TSA_DIR", m_dir.Path().c_str(), 1);
        WriteFileBytes(m_dir.Path() + "/serial", Bytes{'0', '1', '\n'});
        m_fReady =
            RunOpenSSL("req -new -x509 -newkey rsa:2048 -nodes -days 3650 -config " + Config() +
                       " -extensions tsa_cert_ext -keyout " + Key() + " -out " + Cert()) == 0;
    }
    TestTSA(const TestTSA&) = delete;
    TestTSA& operator=(const TestTSA&) = delete;

    bool Ready() const { return m_fReady; }
    static std::string Config() { return ZELVANE_TSA_CONFIG; }
    std::string Key() const { return m_dir.Path() + "/tsa-key.pem"; }
    std::string Cert() const { return m_dir.Path() + "/tsa-cert.pem"; }

    // The authority's TimeStampResp to a DER request; empty when the command fails.
    Bytes Reply(const Bytes& request, const std::string& name = "reply") const
    {
        std::string in = m_dir.Path() + "/" + name + ".tsq";
        std::string out = m_dir.Path() + "/" + name + ".tsr";
        WriteFileBytes(in, request);
        if (RunOpenSSL("ts -reply -config " + Config() + " -queryfile " + in + " -out " + out) != 0)
            return {};
        return ReadFileBytes(out);
    }

    // Whether "openssl ts -verify" accepts a token for the request it answers.
    bool VerifyToken(const Bytes& token, const Bytes& request) const
    {
        std::string tokenFile = m_dir.Path() + "/verify.tst";
        std::string requestFile = m_dir.Path() + "/verify.tsq";
        WriteFileBytes(tokenFile, token);
        WriteFileBytes(requestFile, request);
        return RunOpenSSL("ts -verify -token_in -in " + tokenFile + " -queryfile " + requestFile +
                          " -CAfile " + Cert() + " -untrusted " + Cert()) == 0;
    }

private:
    TempDir m_dir;
    bool m_fReady = false;
};

} // namespace pdfsdk_test
