#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/crypt/CryptProviders.h"
#include "tests/platform/crypt/CryptTestSupport.h"

#include <filesystem>

namespace {

class Pfx : public StateRootTest {
protected:
    // A PKCS#12 file made by the openssl command line: key, certificate and its issuer.
    std::vector<BYTE> MakePfx(const std::string& keyAlgorithm, const std::string& usage,
                              const std::string& password)
    {
        std::string key = File("key.pem"), cert = File("cert.pem"), p12 = File("file.p12");
        std::string digest = keyAlgorithm == "rsa" ? "-sha256" : "-sm3";
        std::string gen = keyAlgorithm == "rsa"
                              ? "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048"
                              : "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2";
        EXPECT_TRUE(RunOpenssl(gen + " -out " + key));
        EXPECT_TRUE(RunOpenssl("req -x509 -key " + key + " " + digest +
                               " -subj /CN=Imported -days 30 -addext keyUsage=" + usage + " -out " +
                               cert));
        EXPECT_TRUE(RunOpenssl("pkcs12 -export -inkey " + key + " -in " + cert + " -certfile " +
                               CryptDataPath("root-rsa.pem") + " -passout 'pass:" + password + "'" +
                               " -out " + p12));
        return ReadBytes(p12);
    }
    size_t ContainerFiles()
    {
        size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(m_dir.Path() + "/keys", ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); ++it) {
            if (it->is_regular_file() && it->path().filename().string()[0] == 'c') ++n;
        }
        return n;
    }
};

TEST_F(Pfx, ImportsKeysIntoTheProviderOfTheirAlgorithm)
{
    struct Case {
        const char* algorithm;
        const char* usage;
        std::u16string provider;
        DWORD keySpec;
        ALG_ID hash;
    } cases[] = {
        {"rsa", "digitalSignature", MS_ENH_RSA_AES_PROV_W, AT_KEYEXCHANGE, CALG_SHA_256},
        {"sm2", "digitalSignature,nonRepudiation", GetSm2ProviderName(), AT_SIGNATURE, CALG_SM3},
        {"sm2", "keyEncipherment", GetSm2ProviderName(), AT_KEYEXCHANGE, CALG_SM3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + " " + c.usage);
        std::vector<BYTE> pfx = MakePfx(c.algorithm, c.usage, "s3cret pass");
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
        EXPECT_TRUE(PFXIsPFXBlob(&blob));
        HCERTSTORE store = PFXImportCertStore(&blob, u"s3cret pass", CRYPT_USER_KEYSET);
        ASSERT_NE(nullptr, store) << std::hex << GetLastError();
        int certificates = 0, withKey = 0;
        PCCERT_CONTEXT cert = nullptr;
        while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
            ++certificates;
            HCRYPTPROV prov = 0;
            DWORD spec = 0;
            BOOL free = FALSE;
            if (!CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr,
                                                   &prov, &spec, &free)) {
                continue;
            }
            ++withKey;
            EXPECT_EQ(c.keySpec, spec);
            DWORD cb = 0;
            ASSERT_TRUE(CryptGetProvParam(prov, PP_NAME, nullptr, &cb, 0));
            std::string name(cb, '\0');
            ASSERT_TRUE(
                CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name.data()), &cb, 0));
            EXPECT_EQ(std::string(c.provider.begin(), c.provider.end()), name.c_str());
            HCRYPTHASH hash = 0;
            ASSERT_TRUE(CryptCreateHash(prov, c.hash, 0, 0, &hash));
            cb = 0;
            EXPECT_TRUE(CryptSignHashW(hash, spec, nullptr, 0, nullptr, &cb));
            CryptDestroyHash(hash);
            CryptReleaseContext(prov, 0);
        }
        EXPECT_EQ(2, certificates);
        EXPECT_EQ(1, withKey);
        CertCloseStore(store, 0);
    }
    EXPECT_EQ(3u, ContainerFiles());
}

TEST_F(Pfx, RejectsWrongPasswordsAndOtherData)
{
    std::vector<BYTE> pfx = MakePfx("rsa", "digitalSignature", "right");
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
    for (const char16_t* wrong : {u"wrong", u"", static_cast<const char16_t*>(nullptr)}) {
        EXPECT_EQ(nullptr, PFXImportCertStore(&blob, wrong, 0));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PASSWORD), GetLastError());
    }
    std::vector<BYTE> der = FixtureDer("alice-rsa.pem");
    CRYPT_DATA_BLOB notPfx{static_cast<DWORD>(der.size()), der.data()};
    EXPECT_FALSE(PFXIsPFXBlob(&notPfx));
    EXPECT_EQ(nullptr, PFXImportCertStore(&notPfx, u"right", 0));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_BAD_ENCODE), GetLastError());
    std::vector<BYTE> cut(pfx.begin(), pfx.begin() + static_cast<long>(pfx.size() / 2));
    CRYPT_DATA_BLOB truncated{static_cast<DWORD>(cut.size()), cut.data()};
    EXPECT_EQ(nullptr, PFXImportCertStore(&truncated, u"right", 0));
    EXPECT_EQ(0u, ContainerFiles());
}

} // namespace
