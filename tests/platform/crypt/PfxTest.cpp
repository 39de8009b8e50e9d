#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/crypt/CryptProviders.h"
#include "tests/platform/crypt/CryptTestSupport.h"

#include <algorithm>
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

// Keys imported without persisting them sign and decrypt from memory, leave no container file,
// and stay usable through any context of their certificate until the last one goes.
TEST_F(Pfx, KeysNotPersistedStayInMemoryWithTheirCertificate)
{
    struct Case {
        const char* algorithm;
        const char* usage;
        ALG_ID hash;
        const char* digest;
    } cases[] = {
        {"rsa", "digitalSignature,keyEncipherment", CALG_SHA_256, "-sha256"},
        {"sm2", "digitalSignature", CALG_SM3, "-sm3 -sigopt distid:1234567812345678"},
    };
    const std::string message = "signed in memory";
    WriteBytes(File("data.bin"), std::vector<BYTE>(message.begin(), message.end()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm);
        std::vector<BYTE> pfx = MakePfx(c.algorithm, c.usage, "pw");
        ASSERT_TRUE(
            RunOpenssl("x509 -in " + File("cert.pem") + " -pubkey -noout -out " + File("pub.pem")));
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
        HCERTSTORE store = PFXImportCertStore(&blob, u"pw", PKCS12_NO_PERSIST_KEY);
        ASSERT_NE(nullptr, store) << std::hex << GetLastError();
        ContextPtr withKey;
        PCCERT_CONTEXT cert = nullptr;
        while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
            HCRYPTPROV prov = 0;
            if (!CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr,
                                                   &prov, nullptr, nullptr)) {
                continue;
            }
            CryptReleaseContext(prov, 0);
            withKey.reset(CertDuplicateCertificateContext(cert));
        }
        ASSERT_TRUE(withKey);
        DWORD cb = 0;
        EXPECT_FALSE(CertGetCertificateContextProperty(withKey.get(), CERT_KEY_PROV_INFO_PROP_ID,
                                                       nullptr, &cb));
        // A copy in another memory store carries the key along.
        HCERTSTORE other = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        PCCERT_CONTEXT copy = nullptr;
        ASSERT_TRUE(
            CertAddCertificateContextToStore(other, withKey.get(), CERT_STORE_ADD_NEW, &copy));
        CertCloseStore(store, 0);
        CertCloseStore(other, 0);
        withKey.reset();

        HCRYPTPROV prov = 0;
        DWORD spec = 0;
        BOOL callerFree = FALSE;
        ASSERT_TRUE(CryptAcquireCertificatePrivateKey(copy, 0, nullptr, &prov, &spec, &callerFree));
        EXPECT_TRUE(callerFree);
        CertFreeCertificateContext(copy);
        // The provider outlives every context of the certificate.
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(prov, c.hash, 0, 0, &hash));
        ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(message.data()),
                                  static_cast<DWORD>(message.size()), 0));
        cb = 0;
        ASSERT_TRUE(CryptSignHashW(hash, spec, nullptr, 0, nullptr, &cb));
        std::vector<BYTE> sig(cb);
        ASSERT_TRUE(CryptSignHashW(hash, spec, nullptr, 0, sig.data(), &cb))
            << std::hex << GetLastError();
        CryptDestroyHash(hash);
        if (c.hash == CALG_SM3) {
            sig = Sm2SignatureDer(sig);
        } else {
            std::reverse(sig.begin(), sig.end());
        }
        WriteBytes(File("sig.bin"), sig);
        EXPECT_TRUE(RunOpenssl(std::string("dgst ") + c.digest + " -verify " + File("pub.pem") +
                               " -signature " + File("sig.bin") + " " + File("data.bin")));
        // Nothing can be written into the in-memory container.
        HCRYPTKEY generated = 0;
        EXPECT_FALSE(CryptGenKey(prov, AT_SIGNATURE, 0, &generated));
        if (c.hash == CALG_SHA_256) {
            ASSERT_TRUE(RunOpenssl("pkeyutl -encrypt -pubin -inkey " + File("pub.pem") + " -in " +
                                   File("data.bin") + " -out " + File("ct.bin")));
            std::vector<BYTE> buffer = ReadBytes(File("ct.bin"));
            std::reverse(buffer.begin(), buffer.end());
            HCRYPTKEY key = 0;
            ASSERT_TRUE(CryptGetUserKey(prov, spec, &key));
            DWORD len = static_cast<DWORD>(buffer.size());
            ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, buffer.data(), &len))
                << std::hex << GetLastError();
            EXPECT_EQ(message, std::string(buffer.begin(), buffer.begin() + len));
            CryptDestroyKey(key);
        }
        CryptReleaseContext(prov, 0);
    }
    EXPECT_EQ(0u, ContainerFiles());
}

// Files of older tools, protected with the legacy provider's ciphers, import the same way.
TEST_F(Pfx, LegacyFilesImportWithoutPersistingKeys)
{
    MakePfx("rsa", "digitalSignature", "pw");
    ASSERT_TRUE(RunOpenssl("pkcs12 -export -legacy -inkey " + File("key.pem") + " -in " +
                           File("cert.pem") + " -passout pass:pw -out " + File("legacy.p12")));
    std::vector<BYTE> pfx = ReadBytes(File("legacy.p12"));
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
    HCERTSTORE store = PFXImportCertStore(&blob, u"pw", PKCS12_NO_PERSIST_KEY);
    ASSERT_NE(nullptr, store) << std::hex << GetLastError();
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(nullptr, cert);
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr,
                                                  &prov, nullptr, nullptr));
    CryptReleaseContext(prov, 0);
    CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
    EXPECT_EQ(0u, ContainerFiles());
}

} // namespace
