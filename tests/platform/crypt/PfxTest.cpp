/*
 * Checks the import of PKCS#12 files and the key code beneath it, using OpenSSL as the independent
 * peer. The import tests have the openssl command line write key, certificate and PKCS#12 file
 * into the fixture's state root, import the bytes through the CryptoAPI calls, and then ask the
 * store for a certificate whose private key can be acquired. Container files are counted
 * afterwards to tell a persisted key from one held in memory. The remaining tests need no state
 * root: they compare the key derivations and the MAC with published vectors and with libcrypto,
 * and check that encoded private keys decode as their own family.
 */
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/crypt/CryptProviders.h"
#include "platform/crypt/FastKdf.h"
#include "platform/crypt/KeyAlgorithms.h"
#include "tests/platform/crypt/CryptTestSupport.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <random>

namespace {

// The helpers share fixed file names in the state root. MakePfx leaves key.pem and cert.pem behind
// for tests that export them again with other options, and a second call in the same test replaces
// them along with file.p12.
class Pfx : public StateRootTest {
protected:
    // A PKCS#12 file made by the openssl command line: key, certificate and its issuer.
    std::vector<BYTE> MakePfx(const std::string& keyAlgorithm, const std::string& usage,
                              const std::string& password)
    {
        // The password reaches the shell inside single quotes, so it may hold spaces but no single
        // quote. The usage is not quoted and must have no spaces. A failed command does not stop
        // the helper, because a fatal assertion cannot be used in a function that returns a value;
        // a file that was not written then comes back as an empty vector.
        std::string key = File("key.pem"), cert = File("cert.pem"), p12 = File("file.p12");
        // Any algorithm other than "rsa" is taken as SM2, whose certificate is signed with SM3.
        std::string digest = keyAlgorithm == "rsa" ? "-sha256" : "-sm3";
        std::string gen = keyAlgorithm == "rsa"
                              ? "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048"
                              : "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2";
        EXPECT_TRUE(RunOpenssl(gen + " -out " + key));
        EXPECT_TRUE(RunOpenssl("req -x509 -key " + key + " " + digest +
                               " -subj /CN=Imported -days 30 -addext keyUsage=" + usage + " -out " +
                               cert));
        // The fixture root goes in as a second certificate. It did not issue this self-signed one;
        // it is there so that an import has to match the key to the right certificate of two.
        EXPECT_TRUE(RunOpenssl("pkcs12 -export -inkey " + key + " -in " + cert + " -certfile " +
                               CryptDataPath("root-rsa.pem") + " -passout 'pass:" + password + "'" +
                               " -out " + p12));
        return ReadBytes(p12);
    }
    // Imports without persisting the key, which the certificate then finds.
    void ExpectKeyInMemory(CRYPT_DATA_BLOB& blob, const char16_t* password)
    {
        HCERTSTORE store = PFXImportCertStore(&blob, password, PKCS12_NO_PERSIST_KEY);
        // A fatal failure here returns from this helper alone; the calling test carries on with
        // its next statement.
        ASSERT_NE(nullptr, store) << std::hex << GetLastError();
        // Looks at the first certificate and no further, so the file must hold a single one. The
        // callers export without -certfile for that reason.
        PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
        EXPECT_NE(nullptr, cert);
        HCRYPTPROV prov = 0;
        // The compare flag makes the call check the provider's public key against the
        // certificate's, so a key attached to the wrong certificate fails here.
        EXPECT_TRUE(CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr,
                                                      &prov, nullptr, nullptr));
        CryptReleaseContext(prov, 0);
        // The enumeration is not continued, so no later call frees this context and it has to be
        // freed by hand.
        CertFreeCertificateContext(cert);
        CertCloseStore(store, 0);
    }
    // Counts the regular files under keys whose names begin with 'c'. When the directory does not
    // exist the iterator sets ec, the loop body does not run and the result is 0, which is what
    // the tests of unpersisted keys expect.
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
    // The expected key spec shows the rule under test. An RSA key lands in AT_KEYEXCHANGE even
    // when its certificate is for signing, while an SM2 key follows the key usage:
    // digitalSignature gives AT_SIGNATURE and keyEncipherment gives AT_KEYEXCHANGE.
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
        // Passing the previous context back frees it, so neither the loop nor its continue may
        // free cert, and after the final null nothing is left to free.
        while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
            ++certificates;
            HCRYPTPROV prov = 0;
            DWORD spec = 0;
            BOOL free = FALSE;
            // Fails for the bundled root, whose private key is not in the file; that is an
            // expected outcome and not an error of the test.
            if (!CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr,
                                                   &prov, &spec, &free)) {
                continue;
            }
            ++withKey;
            EXPECT_EQ(c.keySpec, spec);
            DWORD cb = 0;
            // The first call asks for the size and the second fills the buffer. The size includes
            // the terminating zero, which is why the comparison below goes through c_str().
            ASSERT_TRUE(CryptGetProvParam(prov, PP_NAME, nullptr, &cb, 0));
            std::string name(cb, '\0');
            ASSERT_TRUE(
                CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name.data()), &cb, 0));
            EXPECT_EQ(std::string(c.provider.begin(), c.provider.end()), name.c_str());
            HCRYPTHASH hash = 0;
            ASSERT_TRUE(CryptCreateHash(prov, c.hash, 0, 0, &hash));
            cb = 0;
            // With a null buffer this asks for the signature's size, so the hash needs no data. It
            // shows that the provider can use its key under the reported spec with the algorithm's
            // own hash.
            EXPECT_TRUE(CryptSignHashW(hash, spec, nullptr, 0, nullptr, &cb));
            CryptDestroyHash(hash);
            CryptReleaseContext(prov, 0);
        }
        // The two are the generated certificate and the root added by MakePfx; the key belongs to
        // the first.
        EXPECT_EQ(2, certificates);
        EXPECT_EQ(1, withKey);
        CertCloseStore(store, 0);
    }
    // The cases share one state root, so their containers add up: three imports, three files.
    EXPECT_EQ(3u, ContainerFiles());
}

TEST_F(Pfx, RejectsWrongPasswordsAndOtherData)
{
    std::vector<BYTE> pfx = MakePfx("rsa", "digitalSignature", "right");
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
    // The cast gives the null entry the same type as the two literals; a bare nullptr would keep
    // the compiler from deducing one element type for the list.
    for (const char16_t* wrong : {u"wrong", u"", static_cast<const char16_t*>(nullptr)}) {
        EXPECT_EQ(nullptr, PFXImportCertStore(&blob, wrong, 0));
        // The error is read straight after the import, before another call can replace it.
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PASSWORD), GetLastError());
    }
    // A certificate is well-formed DER but no PKCS#12 structure. The password that fits the real
    // file is passed, so the failure must be reported as bad encoding and not as a wrong password.
    std::vector<BYTE> der = FixtureDer("alice-rsa.pem");
    CRYPT_DATA_BLOB notPfx{static_cast<DWORD>(der.size()), der.data()};
    EXPECT_FALSE(PFXIsPFXBlob(&notPfx));
    EXPECT_EQ(nullptr, PFXImportCertStore(&notPfx, u"right", 0));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_BAD_ENCODE), GetLastError());
    // Half a file still begins like a PKCS#12 file. Just the failure is checked here, not the
    // error code.
    std::vector<BYTE> cut(pfx.begin(), pfx.begin() + static_cast<long>(pfx.size() / 2));
    CRYPT_DATA_BLOB truncated{static_cast<DWORD>(cut.size()), cut.data()};
    EXPECT_EQ(nullptr, PFXImportCertStore(&truncated, u"right", 0));
    // Flags of 0 do not ask for an in-memory key, so this shows that the failed imports left no
    // container behind.
    EXPECT_EQ(0u, ContainerFiles());
}

// Keys imported without persisting them sign and decrypt from memory, leave no container file,
// and stay usable through any context of their certificate until the last one goes.
TEST_F(Pfx, KeysNotPersistedStayInMemoryWithTheirCertificate)
{
    // An SM2 signature covers the signer's identity as well as the message, so openssl must be
    // given the same distid that the provider signed with or the check fails. The RSA usage
    // includes keyEncipherment because that case also decrypts.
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
        // The public key is taken from the certificate, so the later openssl check ties the
        // signature to the certificate and not just to the key file.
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
            // The enumeration frees cert on its next step, so a duplicate is kept. The provider
            // acquired above served to find the certificate and is already released.
            withKey.reset(CertDuplicateCertificateContext(cert));
        }
        ASSERT_TRUE(withKey);
        DWORD cb = 0;
        // A persisted key is found through this property, which names its container. An in-memory
        // key has no container to name, so the property must be absent.
        EXPECT_FALSE(CertGetCertificateContextProperty(withKey.get(), CERT_KEY_PROV_INFO_PROP_ID,
                                                       nullptr, &cb));
        // A copy in another memory store carries the key along.
        HCERTSTORE other = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        PCCERT_CONTEXT copy = nullptr;
        // From here copy is a context of its own. Both stores are closed and the original context
        // is dropped next, which leaves copy as the one thing that can keep the key alive.
        ASSERT_TRUE(
            CertAddCertificateContextToStore(other, withKey.get(), CERT_STORE_ADD_NEW, &copy));
        CertCloseStore(store, 0);
        CertCloseStore(other, 0);
        withKey.reset();

        HCRYPTPROV prov = 0;
        DWORD spec = 0;
        BOOL callerFree = FALSE;
        // With no flags the provider is not cached on the certificate, so the caller owns it, as
        // callerFree confirms, and releases it at the end of the loop.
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
        // CryptoAPI returns signatures little-endian. OpenSSL wants an RSA signature big-endian,
        // so reversing the bytes is enough, but it wants an SM2 signature as a DER sequence of r
        // and s, each of which has to be reversed separately.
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
        // Decryption is tried with RSA alone. The openssl command and CryptDecrypt with flags 0
        // both use PKCS#1 v1.5 padding, and the ciphertext is reversed because CryptoAPI expects
        // it little-endian.
        if (c.hash == CALG_SHA_256) {
            ASSERT_TRUE(RunOpenssl("pkeyutl -encrypt -pubin -inkey " + File("pub.pem") + " -in " +
                                   File("data.bin") + " -out " + File("ct.bin")));
            std::vector<BYTE> buffer = ReadBytes(File("ct.bin"));
            std::reverse(buffer.begin(), buffer.end());
            HCRYPTKEY key = 0;
            ASSERT_TRUE(CryptGetUserKey(prov, spec, &key));
            // The length goes in as the ciphertext size and comes back as the plaintext size: 256
            // bytes for the 2048-bit key, then 16 for the message. The rest of the buffer is not
            // part of the result.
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
    // Called for the key.pem and cert.pem it leaves behind; the returned file is not used.
    MakePfx("rsa", "digitalSignature", "pw");
    // The -legacy option makes the command load OpenSSL's legacy provider, so that provider must
    // be installed where the test runs.
    ASSERT_TRUE(RunOpenssl("pkcs12 -export -legacy -inkey " + File("key.pem") + " -in " +
                           File("cert.pem") + " -passout pass:pw -out " + File("legacy.p12")));
    std::vector<BYTE> pfx = ReadBytes(File("legacy.p12"));
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
    ExpectKeyInMemory(blob, u"pw");
    EXPECT_EQ(0u, ContainerFiles());
}

// Files made with other derivations, ciphers, passwords, none of their bags encrypted or no MAC
// import as those of the defaults do. A wrong password is told wherever something in the file
// can tell it: a MAC, or bags that do not decrypt.
TEST_F(Pfx, FilesOfOtherDerivationsImport)
{
    // Each password is given twice, as UTF-16 for the import and as UTF-8 for the command line,
    // and the two must spell the same text. In the last case neither a MAC nor an encrypted bag
    // can contradict a wrong password, so wrongTold is false; unencrypted bags with a MAC, or
    // encrypted bags without one, still give it away.
    struct Case {
        const char* options;
        std::u16string password;
        const char* utf8;
        bool wrongTold;
    } cases[] = {
        {"-macalg sha512", u"pw", "pw", true},
        {"-macalg sha1 -keypbe DES-EDE3-CBC -certpbe AES-128-CBC", u"pw", "pw", true},
        {"-iter 1 -maciter", u"pw", "pw", true},
        {"-keypbe NONE -certpbe NONE", u"pw", "pw", true},
        {"", u"p\u00e4ssw\u00f6rd \u4e2d\u6587", "p\xc3\xa4ssw\xc3\xb6rd \xe4\xb8\xad\xe6\x96\x87",
         true},
        {"-nomac", u"pw", "pw", true},
        {"-nomac", u"", "", true},
        {"-nomac -legacy", u"pw", "pw", true},
        {"-nomac -keypbe NONE -certpbe NONE", u"pw", "pw", false},
    };
    // One key and certificate serve every case, so the export options and the password are all
    // that differs between them.
    MakePfx("rsa", "digitalSignature", "pw");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        ASSERT_TRUE(RunOpenssl("pkcs12 -export " + std::string(c.options) + " -inkey " +
                               File("key.pem") + " -in " + File("cert.pem") +
                               " -passout 'pass:" + c.utf8 + "' -out " + File("other.p12")));
        std::vector<BYTE> pfx = ReadBytes(File("other.p12"));
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
        // The wrong password goes first, so the import that follows also shows that a refused
        // attempt leaves the blob usable.
        if (c.wrongTold) {
            EXPECT_EQ(nullptr, PFXImportCertStore(&blob, u"wrong", PKCS12_NO_PERSIST_KEY));
            EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PASSWORD), GetLastError());
        }
        ExpectKeyInMemory(blob, c.password.c_str());
    }
}

// Reads two digits at a time, so "55ac" gives 0x55 and 0xac. An odd last digit is dropped, and
// std::stoi throws on a pair that does not start with a hex digit.
std::vector<BYTE> Hex(const std::string& hex)
{
    std::vector<BYTE> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// PBKDF2-HMAC-SHA-256 vectors of RFC 7914, section 11.
TEST(KeyFileDerivations, Pbkdf2MatchesTheStandardsVectors)
{
    // Each expected key is 64 bytes, two SHA-256 outputs, so the second output block of the
    // derivation is checked as well as the first.
    struct Case {
        std::string password, salt;
        uint64_t iterations;
        std::string key;
    } cases[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        // The key buffer takes its size from expected, so expected has to be declared first.
        std::vector<BYTE> expected = Hex(c.key), key(expected.size());
        ASSERT_TRUE(crypt_detail::Pbkdf2HmacSha256(
            reinterpret_cast<const BYTE*>(c.password.data()), c.password.size(),
            reinterpret_cast<const BYTE*>(c.salt.data()), c.salt.size(), c.iterations, key.data(),
            key.size()));
        EXPECT_EQ(expected, key);
    }
}

// Both derivations and the MAC give OpenSSL's own results on random passwords (keys), salts
// (data), counts and lengths around the block sizes.
TEST(KeyFileDerivations, MatchOpenSslOnRandomInputs)
{
    // Runs one of OpenSSL's derivations by name, "PBKDF2" or "PKCS12KDF". A failure gives an empty
    // vector, which cannot equal the result under test because each requested length is at least
    // 1.
    auto derive = [](const char* name, std::vector<BYTE>& password, std::vector<BYTE>& salt,
                     int iterations, int id, size_t length) {
        std::vector<BYTE> out(length);
        EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
        EVP_KDF_CTX* kctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
        // Setting the PKCS5 parameter to 1 turns off OpenSSL's lower limits on salt length,
        // iteration count and key length. Without it the short salts and low counts used below
        // would be refused.
        int mode = 1;
        // The entries point at the caller's buffers and at the locals iterations, id and mode
        // instead of copying them, so those must stay alive until the derivation has run.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, password.data(),
                                              password.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
            OSSL_PARAM_construct_int(OSSL_KDF_PARAM_ITER, &iterations),
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
            std::string(name) == "PBKDF2" ? OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &mode)
                                          : OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS12_ID, &id),
            OSSL_PARAM_construct_end(),
        };
        bool ok = kctx != nullptr && EVP_KDF_derive(kctx, out.data(), out.size(), params) == 1;
        EVP_KDF_CTX_free(kctx);
        EVP_KDF_free(kdf);
        return ok ? out : std::vector<BYTE>();
    };
    // The fixed seed gives the same inputs on every run, so a round named in a failure message can
    // be repeated.
    std::mt19937 random(20261217);
    // The lengths sit around the 32-byte digest and the 64-byte block of SHA-256; an HMAC key
    // longer than a block is hashed first. The draws below use % 9, which has to follow the size
    // of this table.
    const size_t lengths[] = {0, 1, 31, 32, 33, 63, 64, 65, 130};
    for (int round = 0; round < 24; ++round) {
        // The added 1 keeps the salt from being empty, while the password may be: salts run from 1
        // to 131 bytes and passwords from 0 to 130.
        std::vector<BYTE> password(lengths[random() % 9]), salt(lengths[random() % 9] + 1);
        for (BYTE& b : password)
            b = static_cast<BYTE>(random());
        for (BYTE& b : salt)
            b = static_cast<BYTE>(random());
        // Rounds 0 to 3 use the counts 1 to 4, so the smallest loops are covered for certain;
        // later rounds draw from 1 to 3000.
        int iterations = round < 4 ? 1 + round : 1 + static_cast<int>(random() % 3000);
        // Cycles through 1, 2 and 3, the PKCS#12 purposes of encryption key, IV and MAC key.
        // PBKDF2 does not take it.
        int id = 1 + round % 3;
        size_t length = 1 + random() % 100;
        SCOPED_TRACE(::testing::Message()
                     << "round " << round << ", password " << password.size() << " bytes, salt "
                     << salt.size() << ", count " << iterations << ", key " << length);
        std::vector<BYTE> expected = derive("PBKDF2", password, salt, iterations, id, length);
        std::vector<BYTE> key(length);
        ASSERT_TRUE(crypt_detail::Pbkdf2HmacSha256(password.data(), password.size(), salt.data(),
                                                   salt.size(), iterations, key.data(), length));
        EXPECT_EQ(expected, key);
        BYTE mac[32], theirs[32];
        unsigned int cbTheirs = 0;
        // Here the password serves as the HMAC key and the salt as the data, so keys shorter than,
        // equal to and longer than a block all occur.
        ASSERT_TRUE(crypt_detail::HmacSha256(password.data(), password.size(), salt.data(),
                                             salt.size(), mac));
        ASSERT_NE(nullptr, HMAC(EVP_sha256(), password.data(), static_cast<int>(password.size()),
                                salt.data(), salt.size(), theirs, &cbTheirs));
        EXPECT_EQ(0, std::memcmp(mac, theirs, sizeof mac));
        expected = derive("PKCS12KDF", password, salt, iterations, id, length);
        // The id comes before the iteration count here. Both are integers, so swapping them would
        // still compile. The password goes to both sides as raw bytes, with no conversion to the
        // UTF-16 form that PKCS#12 files use.
        ASSERT_TRUE(crypt_detail::Pkcs12KdfSha256(password.data(), password.size(), salt.data(),
                                                  salt.size(), id, iterations, key.data(), length));
        EXPECT_EQ(expected, key);
    }
}

// Keys kept as PKCS#8 come back as they went in, and only as the family they were kept as.
TEST(StoredKeys, DecodeAsTheirFamilyOnly)
{
    using namespace crypt_detail;
    EvpPkeyPtr rsa, sm2, back;
    ASSERT_EQ(S_OK, GenerateKeyPair(KeyFamily::Rsa, 2048, rsa));
    ASSERT_EQ(S_OK, GenerateKeyPair(KeyFamily::Sm2, 256, sm2));
    SecretBytes rsaDer, sm2Der, cut, pss;
    ASSERT_EQ(S_OK, EncodePrivateKey(rsa.get(), rsaDer));
    ASSERT_EQ(S_OK, EncodePrivateKey(sm2.get(), sm2Der));
    ASSERT_EQ(S_OK, DecodePrivateKey(rsaDer, KeyFamily::Rsa, back));
    // Compared with 1 because EVP_PKEY_eq returns negative values for keys of different types,
    // which a plain truth test would accept.
    EXPECT_EQ(1, EVP_PKEY_eq(rsa.get(), back.get()));
    ASSERT_EQ(S_OK, DecodePrivateKey(sm2Der, KeyFamily::Sm2, back));
    EXPECT_EQ(1, EVP_PKEY_eq(sm2.get(), back.get()));
    // Dropping the last 40 bytes leaves the outer DER header stating a length beyond the end of
    // the data.
    cut.Get().assign(rsaDer.Get().begin(), rsaDer.Get().end() - 40);
    // An RSA-PSS key has the same kind of numbers as a plain RSA key but another algorithm
    // identifier in its PKCS#8 form, so the decoder must tell them apart by more than the key's
    // contents.
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr));
    EVP_PKEY* made = nullptr;
    ASSERT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
                EVP_PKEY_generate(ctx.get(), &made) == 1);
    // Takes ownership of the generated key, which the raw pointer held until now.
    EvpPkeyPtr pssKey(made);
    ASSERT_EQ(S_OK, EncodePrivateKey(pssKey.get(), pss));
    struct Case {
        const char* what;
        const SecretBytes* der;
        KeyFamily family;
    } rejected[] = {
        {"SM2 kept as RSA", &sm2Der, KeyFamily::Rsa},
        {"RSA kept as SM2", &rsaDer, KeyFamily::Sm2},
        {"RSA cut short", &cut, KeyFamily::Rsa},
        {"RSA-PSS kept as RSA", &pss, KeyFamily::Rsa},
    };
    for (const Case& c : rejected) {
        SCOPED_TRACE(c.what);
        // A fresh pointer for each case, so the null check shows that the failed decode handed out
        // no key.
        EvpPkeyPtr none;
        EXPECT_EQ(NTE_KEYSET_ENTRY_BAD, DecodePrivateKey(*c.der, c.family, none));
        EXPECT_EQ(nullptr, none);
    }
}

} // namespace
