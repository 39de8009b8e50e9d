// Fixtures of the CryptoAPI tests: certificates from tests/data/crypt, a fresh state root, and
// the openssl command line as the independent peer.
#pragma once

#include "platform/crypt/CryptHandles.h"
#include "platform/crypt/WinCrypt.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <string>
#include <vector>

inline std::string CryptDataPath(const std::string& name)
{
    const char* source = std::getenv("ZELVANE_SOURCE_DIR");
    return std::string(source != nullptr ? source : ".") + "/tests/data/crypt/" + name;
}

inline std::vector<BYTE> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const std::vector<BYTE>& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

// The DER of the certificate in a PEM file; empty when there is none.
inline std::vector<BYTE> PemCertificateDer(const std::string& path)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    if (!x509) return {};
    unsigned char* der = nullptr;
    int len = i2d_X509(x509.get(), &der);
    std::vector<BYTE> out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// The DER of a PEM certificate fixture.
inline std::vector<BYTE> FixtureDer(const std::string& name)
{
    return PemCertificateDer(CryptDataPath(name));
}

using ContextPtr = CertContextPtr;

inline ContextPtr FixtureContext(const std::string& name)
{
    std::vector<BYTE> der = FixtureDer(name);
    return ContextPtr(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                   der.data(), static_cast<DWORD>(der.size())));
}

// r || s, each 32 bytes little-endian, as DER SEQUENCE { r, s }.
inline std::vector<BYTE> Sm2SignatureDer(const std::vector<BYTE>& raw)
{
    std::vector<BYTE> r(raw.begin(), raw.begin() + 32), s(raw.begin() + 32, raw.end());
    std::reverse(r.begin(), r.end());
    std::reverse(s.begin(), s.end());
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), 32, nullptr), BN_bin2bn(s.data(), 32, nullptr));
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    std::vector<BYTE> out(der, der + len);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

// Runs the openssl command line; true when it exits with 0.
inline bool RunOpenssl(const std::string& args)
{
    std::string command = "openssl " + args + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A test with its own state root (registry hives and key containers).
class StateRootTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        setenv("ZELVANE_HOME", m_dir.Path().c_str(), 1);
        unsetenv("ZELVANE_HKLM_READONLY");
        unsetenv("ZELVANE_SM2_CSP_NAME");
        unsetenv("ZELVANE_RSA_CSP_NAME");
    }
    void TearDown() override
    {
        unsetenv("ZELVANE_HOME");
        unsetenv("ZELVANE_HKLM_READONLY");
    }
    std::string File(const std::string& name) const { return m_dir.Path() + "/" + name; }

    TempDir m_dir;
};
