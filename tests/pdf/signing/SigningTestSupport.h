// Keys and certificates for the signing tests, made by the openssl command line in a fresh state
// root: PKCS#12 files (RSA or SM2, also in the legacy format) and SM2 soft-certificate files.
#pragma once

#include "platform/crypt/CryptHandles.h"
#include "tests/sdk/codec/SM2FileCertFixture.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace signing_test {

using formats_test::Bytes;
using formats_test::Capture;
using formats_test::ReadFileBytes;
using formats_test::RunOpenSSL;
using formats_test::WriteFileBytes;

class SigningTest : public ::testing::Test, protected formats_test::SM2FileCertMaker {
protected:
    void SetUp() override
    {
        setenv("ZELVANE_HOME", m_dir.Path().c_str(), 1);
        unsetenv("ZELVANE_SM2_CSP_NAME");
        unsetenv("ZELVANE_RSA_CSP_NAME");
    }
    void TearDown() override { unsetenv("ZELVANE_HOME"); }

    // name.key, name.pem and name.p12 (password "pw"); algorithm "rsa:BITS" or "sm2".
    Bytes MakePfx(const std::string& name, const std::string& algorithm,
                  const std::string& reqOptions = "", bool legacy = false)
    {
        std::string key = Path(name + ".key"), cert = Path(name + ".pem");
        if (algorithm == "sm2") {
            EXPECT_EQ(
                0, RunOpenSSL("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + key));
        } else {
            EXPECT_EQ(0, RunOpenSSL("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" +
                                    algorithm.substr(4) + " -out " + key));
        }
        std::string digest =
            algorithm == "sm2" ? "-sm3 -sigopt distid:1234567812345678" : "-sha256";
        std::string options = reqOptions.empty() ? "-addext keyUsage=digitalSignature" : reqOptions;
        EXPECT_EQ(0,
                  RunOpenSSL("req -x509 -new -key " + key + " " + digest + " -subj '/CN=" + name +
                             "/O=Signing Test/C=CN' -days 30 " + options + " -out " + cert));
        EXPECT_EQ(0, RunOpenSSL(std::string("pkcs12 -export ") + (legacy ? "-legacy " : "") +
                                "-inkey " + key + " -in " + cert + " -passout pass:pw -out " +
                                Path(name + ".p12")));
        return ReadFileBytes(Path(name + ".p12"));
    }

    // An SM2 soft-certificate file of a new key, opened with pin.
    Bytes MakeSoftCert(const std::string& name, const std::string& pin,
                       const std::string& reqOptions = "-addext keyUsage=digitalSignature")
    {
        formats_test::SM2Key key = MakeKey(name, reqOptions);
        return MakePFX(key.d, pin, key.certPath);
    }

    // Files of key containers under the state root.
    size_t ContainerFiles()
    {
        size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(m_dir.Path() + "/keys", ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); ++it) {
            if (it->is_regular_file()) ++n;
        }
        return n;
    }
};

inline CRYPT_DATA_BLOB Blob(Bytes& data)
{
    return CRYPT_DATA_BLOB{static_cast<DWORD>(data.size()), data.data()};
}

} // namespace signing_test
