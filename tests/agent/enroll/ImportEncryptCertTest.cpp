// Installing issued certificates and the authority's encryption key through the enrollment
// agent, with certificates and packages from an OpenSSL-only authority (tests/support/TestCa.h):
// each route, the malformed packages, the plain route's key checks and the signing certificate.
// What the openssl command line encrypts for an installed certificate must decrypt with the
// container's exchange key.
#include "agent/enroll/ImportEncryptCert.h"

#include "agent/enroll/CertificateRequisition.h"
#include "agent/enroll/CryptoAgent.h"
#include "platform/core/LastError.h"
#include "platform/crypt/CryptHandles.h"
#include "platform/crypt/CryptProviders.h"
#include "tests/agent/enroll/EnrollTestSupport.h"
#include "tests/support/TestCa.h"
#include "tests/support/TraceCapture.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <openssl/pem.h>

using namespace enroll;
using testca::Bytes;

namespace {

// The authority is built at first use and then shared by the tests of this process, so a setting
// changed on it stays in force for later tests until it is put back. The next serial and the key
// usage are such settings.
testca::Authority& Ca()
{
    static testca::Authority ca;
    return ca;
}

// Without the environment variable the path is taken relative to the current directory, so the key
// files are then found only when the tests run from the top of the source tree.
std::string SourcePath(const std::string& relative)
{
    const char* source = std::getenv("ZELVANE_SOURCE_DIR");
    return std::string(source != nullptr ? source : ".") + "/" + relative;
}

std::u16string B64(const Bytes& der)
{
    return testca::Widen(testca::Base64(der));
}

// Prepare has to run before the helpers: it fills provider, container, bRSA and temp, and the
// helpers open whatever container these fields name at that moment. A test that works with two
// containers must switch the fields itself. ImportKey then sends a package to the current agent
// and container, and the remaining helpers read the result back through CryptoAPI and the
// certificate store, without asking the agent.
class Import : public ::testing::Test {
protected:
    // Declared before the agent, so it is constructed first and destroyed last; the agent never
    // outlives the profile it was created under.
    EnrollProfile profile;
    std::unique_ptr<CCryptoAgent> agent = std::make_unique<CCryptoAgent>(EnrollEdition::Host);
    std::u16string provider;
    std::u16string container;
    // Decides how OpenContainer opens the container and how a ciphertext from openssl is
    // rearranged for CryptDecrypt, so it must change together with provider.
    bool bRSA = true;
    // The public key that packages are encrypted to. It has to match the exchange key in the
    // container: once an import succeeds that key is replaced, and a further package needs the
    // newly installed key here.
    testca::PKey temp = testca::NoKey();

    // Settings, then the temporary key the authority encrypts to.
    void Prepare(const std::u16string& csp, LONG lKeyLength, bool rsa)
    {
        provider = csp;
        bRSA = rsa;
        VARIANT_BOOL b = 0;
        // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore
        // wrap Prepare in ASSERT_NO_FATAL_FAILURE, or they would go on with an empty container
        // name and no temporary key.
        ASSERT_EQ(VELM_OK, agent->VELM_SetCSPInfo(lKeyLength, const_cast<BSTR>(csp.c_str()), &b));
        ASSERT_EQ(VELM_OK,
                  agent->VELM_SetKeyAlgorithm(const_cast<BSTR>(rsa ? u"RSA" : u"SM2"), &b));
        Bstr pub, name;
        ASSERT_EQ(VELM_OK, agent->VELM_GetTempPublickey(&pub));
        ASSERT_EQ(VELM_OK, agent->VELM_GetContainer(&name));
        container = name.Text();
        temp = testca::TemporaryPublicKey(testca::Base64Decode(pub.Ascii()), rsa);
        ASSERT_TRUE(temp);
    }
    // Static, with the agent and the container passed in, so that a test holding two agents can
    // address the one that is not in the fixture's fields.
    static ErrorCode ImportWith(CCryptoAgent& a, const std::u16string& name,
                                const std::u16string& package, const Bytes& cert, LONG lFlags)
    {
        // Starts as VARIANT_FALSE, so a failing call may either write the flag or leave it alone
        // and still agree with the check below.
        VARIANT_BOOL b = VARIANT_FALSE;
        std::u16string certText = B64(cert);
        ErrorCode nResult = a.VELM_ImportEncryptCert(const_cast<BSTR>(package.c_str()),
                                                     const_cast<BSTR>(certText.c_str()),
                                                     const_cast<BSTR>(name.c_str()), lFlags, &b);
        // The flag must be VARIANT_TRUE exactly when the code is VELM_OK. Because the check sits
        // here, each import made through the fixture, refused ones included, tests both ways of
        // reporting.
        EXPECT_EQ(nResult == VELM_OK, b == VARIANT_TRUE);
        return nResult;
    }
    ErrorCode ImportKey(const std::u16string& package, const Bytes& cert, LONG lFlags = 0)
    {
        return ImportWith(*agent, container, package, cert, lFlags);
    }
    // The caller owns the handle and hands it to a CryptProvHandle. The type has to suit the
    // provider: the AES provider needs PROV_RSA_AES instead of the default. An RSA container is
    // opened without flags, so a missing one is an error and is not created on the way.
    HCRYPTPROV OpenContainer(DWORD type = PROV_RSA_FULL)
    {
        HCRYPTPROV h = 0;
        EXPECT_TRUE(CryptAcquireContextW(&h, container.c_str(), provider.c_str(), type,
                                         bRSA ? 0 : CRYPT_VERIFYCONTEXT))
            << std::hex << GetLastError();
        return h;
    }
    // The container's exchange key as a PUBLICKEYBLOB.
    Bytes ExchangeKey(DWORD type = PROV_RSA_FULL)
    {
        CryptProvHandle prov(OpenContainer(type));
        CryptKeyHandle key;
        // Empty bytes mean that no exchange key could be fetched. An exported blob is never empty,
        // since it starts with a header, so the two outcomes cannot be confused.
        if (!CryptGetUserKey(prov.h, AT_KEYEXCHANGE, &key.h)) return {};
        DWORD cb = 0;
        // The first export, with a null buffer, only reports the size; the second one fills the
        // buffer.
        CryptExportKey(key.h, 0, PUBLICKEYBLOB, 0, nullptr, &cb);
        Bytes blob(cb);
        CryptExportKey(key.h, 0, PUBLICKEYBLOB, 0, blob.data(), &cb);
        return blob;
    }
    // Reads the certificate stored beside the key of the given spec. The result is empty both when
    // the container lacks that key and when the key has no certificate, which lets a test assert
    // that nothing was installed. It opens the container with the default provider type.
    Bytes ContainerCertificate(DWORD dwKeySpec = AT_KEYEXCHANGE)
    {
        CryptProvHandle prov(OpenContainer());
        CryptKeyHandle key;
        DWORD cb = 0;
        if (!CryptGetUserKey(prov.h, dwKeySpec, &key.h) ||
            !CryptGetKeyParam(key.h, KP_CERTIFICATE, nullptr, &cb, 0))
            return {};
        Bytes cert(cb);
        CryptGetKeyParam(key.h, KP_CERTIFICATE, cert.data(), &cb, 0);
        return cert;
    }
    // A copy of what the tests compare, because the certificate context itself is released when
    // the enumeration moves on. Container and provider stay empty, and the numbers zero, for a
    // certificate without key provider information.
    struct StoreEntry {
        Bytes cert;
        std::u16string container, provider;
        DWORD type = 0, keySpec = 0;
    };
    static std::vector<StoreEntry> MyStore()
    {
        std::vector<StoreEntry> entries;
        CertStorePtr store(
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY"));
        if (!store) return entries;
        PCCERT_CONTEXT p = nullptr;
        // Each call frees the context passed in as the previous one, so the loop holds a single
        // context at a time and ends with none. Leaving it early would require freeing p by hand.
        while ((p = CertEnumCertificatesInStore(store.get(), p)) != nullptr) {
            StoreEntry e;
            e.cert.assign(p->pbCertEncoded, p->pbCertEncoded + p->cbCertEncoded);
            DWORD cb = 0;
            if (CertGetCertificateContextProperty(p, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) {
                std::vector<BYTE> buffer(cb);
                CertGetCertificateContextProperty(p, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(),
                                                  &cb);
                // The two name pointers point into this same buffer, behind the structure, so the
                // strings are copied out before the buffer goes out of scope.
                auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.data());
                e.container = info->pwszContainerName;
                e.provider = info->pwszProvName;
                e.type = info->dwProvType;
                e.keySpec = info->dwKeySpec;
            }
            entries.push_back(e);
        }
        return entries;
    }
    // openssl pkeyutl encrypts a message for the certificate; the container's exchange key must
    // decrypt it.
    void ExpectDecryptsWithContainer(const Bytes& cert, DWORD type = PROV_RSA_FULL)
    {
        // The files have fixed names in the fixture's profile directory, so a later call
        // overwrites those of an earlier one, and cert.pem remains for a test that needs the
        // certificate again.
        const std::string dir = profile.Dir();
        {
            // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a copy
            // and not the vector's own pointer.
            const unsigned char* p = cert.data();
            std::unique_ptr<X509, decltype(&X509_free)> x509(
                d2i_X509(nullptr, &p, static_cast<long>(cert.size())), X509_free);
            ASSERT_TRUE(x509);
            FILE* f = std::fopen((dir + "/cert.pem").c_str(), "w");
            ASSERT_NE(nullptr, f);
            PEM_write_X509(f, x509.get());
            std::fclose(f);
            // The unnamed stream is destroyed at the end of this statement, which writes the
            // message out and closes the file before openssl reads it.
            std::ofstream(dir + "/msg.txt") << "a message for the new key";
        }
        int status = 0;
        // No padding option is given, so for RSA openssl uses PKCS #1 v1.5, which is also what
        // CryptDecrypt expects when its flags are 0.
        std::string out =
            RunCommand("openssl pkeyutl -encrypt -certin -inkey " + dir + "/cert.pem -in " + dir +
                           "/msg.txt -out " + dir + "/ct.bin",
                       &status);
        ASSERT_EQ(0, status) << out;
        std::ifstream in(dir + "/ct.bin", std::ios::binary);
        Bytes cipher((std::istreambuf_iterator<char>(in)), {});
        // CryptoAPI takes an RSA ciphertext with the least significant byte first, while openssl
        // writes the most significant byte first, so the bytes are turned round. An SM2 ciphertext
        // is no single number and goes through Sm2CipherRaw instead.
        if (bRSA)
            std::reverse(cipher.begin(), cipher.end());
        else
            cipher = testca::Sm2CipherRaw(cipher, false);
        CryptProvHandle prov(OpenContainer(type));
        CryptKeyHandle key;
        ASSERT_TRUE(CryptGetUserKey(prov.h, AT_KEYEXCHANGE, &key.h));
        // CryptDecrypt works in place and lowers cb from the ciphertext length to the plaintext
        // length. The comparison below therefore takes cb bytes and not the whole buffer.
        DWORD cb = static_cast<DWORD>(cipher.size());
        ASSERT_TRUE(CryptDecrypt(key.h, 0, TRUE, 0, cipher.data(), &cb))
            << std::hex << GetLastError();
        EXPECT_EQ("a message for the new key", std::string(cipher.begin(), cipher.begin() + cb));
    }
    // Tests take this set before and after an import: a container that the import created and did
    // not delete shows up as a difference.
    static std::set<std::string> MicrosoftContainers() { return Containers(MS_ENHANCED_PROV_W); }
};

// Runs one complete import for each provider and package form: settings and temporary key, a
// package encrypted to that key, the import, the place where the certificate ended up, and a
// decryption that succeeds only if the private key from the package is really in the container.
TEST_F(Import, EveryRouteInstallsTheKeyAndItsCertificate)
{
    // For RSA, lKeyLength serves both as the agent's setting and as the size of the issued key, so
    // the two agree in each row. The type is what the store entry must record and what the
    // decryption opens the provider with.
    struct Route {
        const char* name;
        std::u16string csp;
        LONG lKeyLength;
        bool rsa;
        bool c1c2c3;
        const char* sessionKeyType;
        bool inStore; // else with the key in the container
        DWORD type;
    } routes[] = {
        {"Microsoft Enhanced, plain", MS_ENHANCED_PROV_W, 1024, true, false, "306", true,
         PROV_RSA_FULL},
        {"Microsoft AES, plain (host: type 24)", MS_ENH_RSA_AES_PROV_W, 2048, true, false, "306",
         true, PROV_RSA_AES},
        {"vendor RSA 1024, plain", GetVendorRsaProviderName(), 1024, true, false, "306", false,
         PROV_RSA_FULL},
        {"vendor RSA 2048, encrypted format", GetVendorRsaProviderName(), 2048, true, false, "306",
         false, PROV_RSA_FULL},
        {"SM2 C1||C3||C2 (attempt 1)", GetSm2ProviderName(), 256, false, false, "306", false,
         PROV_RSA_FULL},
        {"SM2 C1||C2||C3 (attempt 3), no session key", GetSm2ProviderName(), 256, false, true, "0",
         false, PROV_RSA_FULL},
    };
    for (const Route& r : routes) {
        SCOPED_TRACE(r.name);
        // Each route gets its own profile before the agent is created, since the checks below
        // count the entries in "MY" from zero: exactly one for the Microsoft rows and none for the
        // others.
        EnrollProfile fresh;
        agent = std::make_unique<CCryptoAgent>(EnrollEdition::Host);
        ASSERT_NO_FATAL_FAILURE(Prepare(r.csp, r.lKeyLength, r.rsa));
        // Taken after Prepare, so the container that holds the temporary key is already in the set
        // and only what the import leaves behind can make a difference.
        const std::set<std::string> before = MicrosoftContainers();
        testca::PKey issued = r.rsa ? testca::GenerateRsa(r.lKeyLength) : testca::GenerateSm2();
        const Bytes cert = Ca().Issue(issued.get());
        testca::PackageOptions o;
        o.sm2C1C2C3 = r.c1c2c3;
        o.sessionKeyType = r.sessionKeyType;
        // An RSA key travels as a whole PKCS #1 structure, an SM2 key as its private scalar alone.
        // Both are packed for the temporary public key that Prepare fetched.
        const std::u16string package =
            r.rsa ? testca::RsaPackage(temp.get(), testca::Pkcs1PrivateKey(issued.get()), o)
                  : testca::Sm2Package(temp.get(), testca::Sm2Scalar(issued.get()), o);
        ASSERT_EQ(VELM_OK, ImportKey(package, cert));
        std::vector<StoreEntry> store = MyStore();
        if (r.inStore) {
            ASSERT_EQ(1u, store.size());
            EXPECT_EQ(cert, store[0].cert);
            EXPECT_EQ(container, store[0].container);
            EXPECT_EQ(r.csp, store[0].provider);
            EXPECT_EQ(r.type, store[0].type);
            EXPECT_EQ(static_cast<DWORD>(AT_KEYEXCHANGE), store[0].keySpec);
        } else {
            EXPECT_TRUE(store.empty());
            EXPECT_EQ(cert, ContainerCertificate());
        }
        ExpectDecryptsWithContainer(cert, r.type);
        // The decryption's temporary container is gone again.
        EXPECT_EQ(before, MicrosoftContainers());
    }
}

// Replaces the provider's import step by functions that count their calls, to pin down how the
// encrypted-format route goes through the possible orders of an SM2 ciphertext, which code it
// returns when all fail, and when it stops early.
TEST_F(Import, TheSecondOrderIsTriedThroughTheImportStep)
{
    ASSERT_NO_FATAL_FAILURE(Prepare(GetSm2ProviderName(), 256, false));
    testca::PKey issued = testca::GenerateSm2();
    const Bytes cert = Ca().Issue(issued.get());
    // The agent's method has no parameter for the import step, so the request is filled in by hand
    // and handed to the route's function directly.
    EncryptCertImport request;
    request.wstrCSPName = provider;
    request.wstrContainerName = container;
    request.wstrKeyAlgorithm = u"SM2";
    request.wstrPackage = testca::Sm2Package(temp.get(), testca::Sm2Scalar(issued.get()));
    request.wstrCert = B64(cert);
    // A provider that takes C1 || C2 || C3 only.
    static int s_nCalls;
    // A static local can be used in a lambda without being captured, so the three steps below
    // share this one counter. It has to be set back to zero before each of them runs.
    s_nCalls = 0;
    SM2ImportStep step = [](const ByteBuffer& c, const BYTE* pb, DWORD cb,
                            const EncryptedKeyTarget& t, LONG flags,
                            bool& bDecrypted) -> ErrorCode {
        ++s_nCalls;
        ByteBuffer native;
        ErrorCode nResult = ConvertC1C2C3ToC1C3C2(pb, cb, native);
        if (nResult != VELM_OK) return nResult;
        // The length cb is used again for the converted bytes: the step relies on the conversion
        // changing the order of the parts and not their total length.
        return ImportEncryptCertEx_SM2(c, native.data(), cb, t, flags, bDecrypted);
    };
    EXPECT_EQ(VELM_OK, ImportEncryptCertByEncryptedFormat(EnrollEdition::Host, request, step));
    // The package holds C1 || C3 || C2. On the first attempt the step's conversion puts the parts
    // out of order and the import fails. On the second it is given C1 || C2 || C3, the conversion
    // restores the order that the real import takes, and the key goes in.
    EXPECT_EQ(2, s_nCalls);
    EXPECT_EQ(cert, ContainerCertificate());

    // Refused in every order: the third attempt's code.
    s_nCalls = 0;
    // The codes returned are E_FAIL, E_FAIL and NTE_BAD_DATA. As the last one differs, the result
    // shows that the code comes from the third attempt and was not kept from the first.
    SM2ImportStep refuse = [](const ByteBuffer&, const BYTE*, DWORD, const EncryptedKeyTarget&,
                              LONG, bool&) -> ErrorCode {
        return ++s_nCalls == 3 ? NTE_BAD_DATA : E_FAIL;
    };
    EXPECT_EQ(NTE_BAD_DATA,
              ImportEncryptCertByEncryptedFormat(EnrollEdition::Host, request, refuse));
    EXPECT_EQ(3, s_nCalls);

    // An order the provider took ends the attempts with its answer.
    s_nCalls = 0;
    // Reports that the ciphertext was decrypted and fails all the same, as happens when the
    // certificate belongs to another key. A different order could not help then, and trying one
    // would hide the real code behind a decryption error.
    SM2ImportStep decrypted = [](const ByteBuffer&, const BYTE*, DWORD, const EncryptedKeyTarget&,
                                 LONG, bool& bDecrypted) -> ErrorCode {
        ++s_nCalls;
        bDecrypted = true;
        return NTE_BAD_PUBLIC_KEY;
    };
    EXPECT_EQ(NTE_BAD_PUBLIC_KEY,
              ImportEncryptCertByEncryptedFormat(EnrollEdition::Host, request, decrypted));
    EXPECT_EQ(1, s_nCalls);
}

// Sends the same package twice, first with a certificate for an unrelated key and then with the
// right one. The second import needs the temporary private key to decrypt the package, so it
// succeeds only if the refusal left that key in place.
TEST_F(Import, ACertificateForAnotherKeyLeavesTheTemporaryKeyForTheRightOne)
{
    struct Route {
        const char* name;
        std::u16string csp;
        LONG lKeyLength;
        bool rsa;
        bool c1c2c3;
    } routes[] = {
        {"vendor RSA 2048", GetVendorRsaProviderName(), 2048, true, false},
        {"SM2 C1||C3||C2", GetSm2ProviderName(), 256, false, false},
        {"SM2 C1||C2||C3", GetSm2ProviderName(), 256, false, true},
    };
    for (const Route& r : routes) {
        SCOPED_TRACE(r.name);
        EnrollProfile fresh;
        agent = std::make_unique<CCryptoAgent>(EnrollEdition::Host);
        ASSERT_NO_FATAL_FAILURE(Prepare(r.csp, r.lKeyLength, r.rsa));
        testca::PKey issued = r.rsa ? testca::GenerateRsa(r.lKeyLength) : testca::GenerateSm2();
        testca::PKey other = r.rsa ? testca::GenerateRsa(r.lKeyLength) : testca::GenerateSm2();
        testca::PackageOptions o;
        o.sm2C1C2C3 = r.c1c2c3;
        const std::u16string package =
            r.rsa ? testca::RsaPackage(temp.get(), testca::Pkcs1PrivateKey(issued.get()), o)
                  : testca::Sm2Package(temp.get(), testca::Sm2Scalar(issued.get()), o);
        const Bytes tempKey = ExchangeKey();
        // Asserted first because ExchangeKey returns empty bytes when it finds no key, and two
        // empty results would make the comparison after the refused import pass without proving
        // anything.
        ASSERT_FALSE(tempKey.empty());
        EXPECT_EQ(NTE_BAD_PUBLIC_KEY, ImportKey(package, Ca().Issue(other.get())));
        EXPECT_EQ(tempKey, ExchangeKey());
        EXPECT_TRUE(ContainerCertificate().empty());
        const Bytes cert = Ca().Issue(issued.get());
        // The package text is the one refused above, unchanged; only the certificate differs.
        ASSERT_EQ(VELM_OK, ImportKey(package, cert));
        EXPECT_EQ(cert, ContainerCertificate());
        ExpectDecryptsWithContainer(cert);
    }
}

// Sets up two agents, each with its own container, runs the table of damaged packages against
// them, and compares keys, store and containers once after the last row. A change caused by any
// refused row would still be visible at that point.
TEST_F(Import, MalformedPackagesAreRefusedAndChangeNothing)
{
    // One RSA container (the plain route) and one SM2 container (the encrypted-format route).
    ASSERT_NO_FATAL_FAILURE(Prepare(MS_ENHANCED_PROV_W, 1024, true));
    const std::u16string rsaContainer = container;
    // The second Prepare overwrites temp, so the RSA key is moved out first; the RSA rows below
    // encrypt to it.
    testca::PKey rsaTemp = std::move(temp);
    const Bytes rsaKeyBefore = ExchangeKey();
    testca::PKey rsaIssued = testca::GenerateRsa(1024);
    const Bytes rsaCert = Ca().Issue(rsaIssued.get());
    const Bytes rsaDer = testca::Pkcs1PrivateKey(rsaIssued.get());

    // The first agent is kept alive for the RSA rows, while the fixture's fields go on to describe
    // the SM2 container.
    std::unique_ptr<CCryptoAgent> rsaAgent = std::move(agent);
    agent = std::make_unique<CCryptoAgent>(EnrollEdition::Host);
    ASSERT_NO_FATAL_FAILURE(Prepare(GetSm2ProviderName(), 256, false));
    const Bytes sm2KeyBefore = ExchangeKey();
    testca::PKey sm2Issued = testca::GenerateSm2();
    const Bytes sm2Cert = Ca().Issue(sm2Issued.get());
    // Taken after both calls of Prepare, so the RSA container made above is part of the expected
    // set.
    const std::set<std::string> microsoftBefore = MicrosoftContainers();

    using O = testca::PackageOptions;
    // The flag rsa picks the package form together with the agent and container it goes to. Some
    // values sit right at a limit: 4294967396 is 2^32 + 100 and would pass for 100 if cut to 32
    // bits; the header is three numbers of 16 characters, so 47 characters are one too few and 48
    // leave no room for the fields. Device type "x1" has no leading digits, reads as 0 and is
    // accepted.
    struct Row {
        const char* name;
        bool rsa;
        ErrorCode code;
        std::function<void(O&)> change;
        const char16_t* raw = nullptr; // the package itself, when set
    } rows[] = {
        {"device type 3", true, VELM_E_INVALID_ENCRYPT_KEY_DEVICE,
         [](O& o) { o.deviceType = "3"; }},
        {"device type -1", false, VELM_E_INVALID_ENCRYPT_KEY_DEVICE,
         [](O& o) { o.deviceType = "-000000000000001"; }},
        {"device type without digits", true, VELM_OK, [](O& o) { o.deviceType = "x1"; }},
        {"encrypt type 0", true, VELM_E_INVALID_ENCRYPT_KEY_ENC_TYPE,
         [](O& o) { o.encryptType = "0"; }},
        {"encrypt type 3", false, VELM_E_INVALID_ENCRYPT_KEY_ENC_TYPE,
         [](O& o) { o.encryptType = "3"; }},
        {"session-key type 0, plain route", true, VELM_E_INVALID_SESSION_KEY_TYPE,
         [](O& o) { o.sessionKeyType = "0"; }},
        {"session-key type 305", false, VELM_E_INVALID_SESSION_KEY_TYPE,
         [](O& o) { o.sessionKeyType = "305"; }},
        {"306 with a session field of length 0", true, E_FAIL,
         [](O& o) { o.emptySessionField = true; }},
        {"306 with length 0, encrypted format", false, E_FAIL,
         [](O& o) { o.emptySessionField = true; }},
        {"private field of length 0", false, E_FAIL, [](O& o) { o.emptyPrivateField = true; }},
        {"negative length", true, VELM_E_IMPORT_ENCRYPT_CERT_FAILED,
         [](O& o) { o.sessionLengthText = "              -8"; }},
        {"length past the end", true, VELM_E_IMPORT_ENCRYPT_CERT_FAILED,
         [](O& o) { o.privateLengthText = "99999"; }},
        {"length beyond a 32-bit long", false, VELM_E_IMPORT_ENCRYPT_CERT_FAILED,
         [](O& o) { o.sessionLengthText = "4294967396"; }},
        {"no final comma", true, VELM_E_IMPORT_ENCRYPT_CERT_FAILED,
         [](O& o) { o.dropFinalComma = true; }},
        {"three-element wrapper", true, VELM_E_IMPORT_ENCRYPT_CERT_FAILED,
         [](O& o) { o.threeElementWrapper = true; }},
        {"primitive wrapper", false, VELM_E_IMPORT_ENCRYPT_CERT_FAILED,
         [](O& o) { o.primitiveWrapper = true; }},
        {"SM2 ciphertext of 96 bytes", false, VELM_E_IMPORT_ENCRYPT_CERT_FAILED,
         [](O& o) { o.sm2CipherLimit = 96; }},
        {"wrong session key", true, NTE_BAD_DATA, [](O& o) { o.wrongSessionKey = true; }},
        {"valid padding over non-DER", true, VELM_E_IMPORT_ENCRYPT_CERT_FAILED,
         [](O& o) { o.nonDerPlaintext = true; }},
        {"47 characters", true, VELM_E_IMPORT_ENCRYPT_CERT_FAILED, nullptr,
         u"00000000000000010000000000000001000000000000306"},
        {"header only", false, VELM_E_IMPORT_ENCRYPT_CERT_FAILED, nullptr,
         u"000000000000000100000000000000010000000000000306"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        O o;
        // Rows with a raw text have no change function, and calling an empty std::function would
        // throw.
        if (row.change) row.change(o);
        std::u16string package;
        if (row.raw != nullptr)
            package = row.raw;
        else if (row.rsa)
            package = testca::RsaPackage(rsaTemp.get(), rsaDer, o);
        else
            package = testca::Sm2Package(temp.get(), testca::Sm2Scalar(sm2Issued.get()), o);
        if (row.code == VELM_OK) {
            // Accepted forms are checked by the parser alone: nothing gets installed here.
            EncryptedKeyPackage parsed;
            EXPECT_EQ(VELM_OK, ParseEncryptCertPrivateKeyData(package, false, parsed));
            continue;
        }
        // An SM2 row goes through the fixture's current agent and container, an RSA row through
        // the pair set aside earlier.
        EXPECT_EQ(row.code, row.rsa ? ImportWith(*rsaAgent, rsaContainer, package, rsaCert, 0)
                                    : ImportKey(package, sm2Cert));
    }
    EXPECT_TRUE(MyStore().empty());
    EXPECT_EQ(sm2KeyBefore, ExchangeKey());
    EXPECT_EQ(microsoftBefore, MicrosoftContainers());
    // Points the helpers back at the first container. All three fields must change, since
    // ExchangeKey opens the container by name and provider and chooses the open flags by bRSA.
    provider = MS_ENHANCED_PROV_W;
    bRSA = true;
    container = rsaContainer;
    EXPECT_EQ(rsaKeyBefore, ExchangeKey());
}

// Needs no agent or container: it calls the number reader and the package parser directly, then
// composes the key structure from a package without a session key.
TEST(ImportPackage, NumbersAndFieldsAsTheCLibraryReadsThem)
{
    // Leading white space and one sign are accepted, reading stops at the first character that is
    // no digit, and a text without digits gives 0. Values out of range are held at the 32-bit
    // limits, also where long is wider: 999999999999999 gives INT32_MAX.
    struct Case {
        std::u16string text;
        long value;
    } numbers[] = {
        {u"0000000000000306", 306},
        {u"             306", 306},
        {u"306abc          ", 306},
        {u"  +12x           ", 12},
        {u"-000000000000005", -5},
        {u"xyz             ", 0},
        {u"999999999999999", INT32_MAX},
        {u"-999999999999999", INT32_MIN},
        {u"\t\n306", 306},
    };
    for (const Case& c : numbers) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        EXPECT_EQ(c.value, ReadPackageNumber(c.text, 0));
    }
    // Nothing is read past the text, nor past the field's sixteen characters.
    EXPECT_EQ(12, ReadPackageNumber(u"12", 0));
    // The first sixteen characters are fourteen zeros and "12", so the result is 12 and the "345"
    // behind them is ignored.
    EXPECT_EQ(12, ReadPackageNumber(u"0000000000000012345", 0));
    // The second argument is the position where the field starts: from 2 the reader passes over
    // "xx" and sees "0000000000000306".
    EXPECT_EQ(306, ReadPackageNumber(u"xx0000000000000306", 2));

    testca::PKey temp = testca::GenerateRsa(1024);
    // The unnamed key lives until the end of this statement, long enough for its DER form to be
    // copied out.
    const Bytes der = testca::Pkcs1PrivateKey(testca::GenerateRsa(1024).get());
    struct Accepted {
        const char* name;
        std::function<void(testca::PackageOptions&)> change;
    } accepted[] = {
        {"zero padding", [](testca::PackageOptions&) {}},
        {"space padding", [](testca::PackageOptions& o) { o.numberPad = ' '; }},
        {"commas inside the groups", [](testca::PackageOptions& o) { o.commasInGroups = true; }},
        {"trailing text", [](testca::PackageOptions& o) { o.trailing = "anything, at all"; }},
        {"device type 0", [](testca::PackageOptions& o) { o.deviceType = "0"; }},
        {"encrypt type 2", [](testca::PackageOptions& o) { o.encryptType = "2"; }},
    };
    for (const Accepted& a : accepted) {
        SCOPED_TRACE(a.name);
        testca::PackageOptions o;
        a.change(o);
        EncryptedKeyPackage plain, reference;
        ASSERT_EQ(VELM_OK, ParseEncryptCertPrivateKeyData(testca::RsaPackage(temp.get(), der, o),
                                                          false, plain));
        EXPECT_EQ(CALG_3DES, plain.algSession);
        // The parser decrypts nothing: the session key is still one RSA block, and 1024 bits are
        // 128 bytes.
        EXPECT_EQ(128u, plain.sessionKey.size());
        // The padding fills up to the next block of 8 bytes and adds a whole block when the length
        // already fits: 610 bytes become 616, and 608 become 616 as well.
        EXPECT_EQ(der.size() / 8 * 8 + 8, plain.privateKey.size());
    }
    // Type 0 on the encrypted-format route: no session key, its field not even decoded.
    testca::PackageOptions o;
    // With type 306 the same empty field is refused with E_FAIL, as the table of malformed
    // packages shows, so acceptance here proves that type 0 skips the field.
    o.sessionKeyType = "0";
    o.emptySessionField = true;
    EncryptedKeyPackage ex;
    ASSERT_EQ(VELM_OK,
              ParseEncryptCertPrivateKeyData(testca::RsaPackage(temp.get(), der, o), true, ex));
    EXPECT_FALSE(ex.bHasSessionKey);
    EXPECT_EQ(0u, ex.algSession);
    ByteBuffer structure;
    ASSERT_EQ(VELM_OK, ComposeRSAEVPPrivateKey(ex, structure));
    // ... its OCTET STRING empty: 04 00 right after the two identifiers.
    const Bytes head = {0x02, 0x01, 0x01, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                        0xF7, 0x0D, 0x01, 0x01, 0x01, 0x06, 0x09, 0x2B, 0x06,
                        0x01, 0x04, 0x01, 0xA6, 0x41, 0x01, 0x07, 0x04, 0x00};
    // The 4 is the header of the outer SEQUENCE: its content is longer than 255 bytes, so the
    // header is a tag, one byte announcing two length bytes, and those two bytes. The expected
    // bytes must follow it directly.
    ASSERT_GT(structure.size(), head.size() + 4);
    EXPECT_TRUE(std::search(structure.begin(), structure.end(), head.begin(), head.end()) ==
                structure.begin() + 4);
}

// All cases run one after the other in the same container, so their order matters. A refused case
// leaves the key for the next one; an accepted case replaces it, and temp has to follow.
TEST_F(Import, PlainRouteKeyChecks)
{
    ASSERT_NO_FATAL_FAILURE(Prepare(MS_ENHANCED_PROV_W, 1024, true));
    const std::set<std::string> before = MicrosoftContainers();
    // Gives an empty pointer when the file cannot be opened or read, which the ASSERT_TRUE below
    // turns into a clear failure before a case uses the key.
    auto pemKey = [](const std::string& path) {
        FILE* f = std::fopen(path.c_str(), "r");
        EVP_PKEY* key = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
        if (f != nullptr) std::fclose(f);
        return testca::PKey(key, EVP_PKEY_free);
    };
    testca::PKey shortCoefficient =
        pemKey(SourcePath("tests/data/enroll/short-coefficient-1024.pem"));
    testca::PKey shortExponent =
        pemKey(SourcePath("tests/data/enroll/short-private-exponent-1024.pem"));
    ASSERT_TRUE(shortCoefficient && shortExponent);
    testca::PKey exponent3 = testca::GenerateRsa(1024, 3);
    testca::PKey big = testca::GenerateRsa(2048);
    testca::PKey plain = testca::GenerateRsa(1024);
    testca::PKey other = testca::GenerateRsa(1024);
    // The key pointers are borrowed from the variables above, which must outlive the loop. A
    // private key blob has fields of fixed width, 128 bytes for the private exponent and 64 for
    // the coefficient of a 1024-bit key, so a shorter number must be filled up with zeros; the two
    // keys read from files cover that.
    struct Case {
        const char* name;
        EVP_PKEY* key;
        EVP_PKEY* certKey;
        size_t sessionKeyLength;
        ErrorCode code;
    } cases[] = {
        {"2048-bit key, setting 1024", big.get(), big.get(), 24, VELM_E_IMPORT_ENCRYPT_CERT_FAILED},
        {"certificate for another key", plain.get(), other.get(), 24, NTE_BAD_PUBLIC_KEY},
        {"32-byte session key", plain.get(), plain.get(), 32, VELM_OK},
        {"short coefficient", shortCoefficient.get(), shortCoefficient.get(), 24, VELM_OK},
        {"short private exponent", shortExponent.get(), shortExponent.get(), 24, VELM_OK},
        {"exponent 3", exponent3.get(), exponent3.get(), 24, VELM_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read again for each case, because an earlier accepted case has changed both the key and
        // possibly the store.
        const Bytes keyBefore = ExchangeKey();
        const size_t storeBefore = MyStore().size();
        testca::PackageOptions o;
        o.sessionKeyLength = c.sessionKeyLength;
        const Bytes cert = Ca().Issue(c.certKey);
        EXPECT_EQ(
            c.code,
            ImportKey(testca::RsaPackage(temp.get(), testca::Pkcs1PrivateKey(c.key), o), cert));
        EXPECT_EQ(before, MicrosoftContainers());
        if (c.code != VELM_OK) {
            EXPECT_EQ(keyBefore, ExchangeKey());
            EXPECT_EQ(storeBefore, MyStore().size());
            continue;
        }
        // Its own exponent went into the blob: the key decrypts what openssl encrypts.
        ExpectDecryptsWithContainer(cert);
        // The next case encrypts to the key now in the container.
        temp = testca::PKey(EVP_PKEY_dup(c.key), EVP_PKEY_free);
    }
}

// The RSAPrivateKey with its element at index (0: version ... 4: prime1) replaced by another
// whole element.
Bytes WithKeyElement(const Bytes& der, size_t index, const Bytes& element)
{
    // The elements point into der and are not copies, so der must stay alive while they are used.
    // The first call finds the outer SEQUENCE, the second its elements.
    const std::vector<Tlv> top = Children(der.data(), static_cast<long>(der.size()));
    const std::vector<Tlv> parts = Children(top.at(0));
    Bytes content;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i == index)
            content.insert(content.end(), element.begin(), element.end());
        else
            content.insert(content.end(), parts[i].start, parts[i].start + parts[i].total);
    }
    // The header is built anew because the replacement may have another length, and with it the
    // length bytes may change. For 600 bytes of content the result is 604 bytes: a header of 4 and
    // the content.
    Bytes out(static_cast<size_t>(ASN1_object_size(1, static_cast<int>(content.size()), 16)));
    // ASN1_put_object moves p past the header it writes, so the copy that follows starts exactly
    // at the content.
    unsigned char* p = out.data();
    ASN1_put_object(&p, 1, static_cast<int>(content.size()), 16, V_ASN1_UNIVERSAL);
    std::copy(content.begin(), content.end(), p);
    return out;
}

// Each broken package is correctly encrypted and its certificate matches the unbroken key, so only
// a check of the key's own parts can refuse it. Afterwards the key in the container must still
// decrypt, both the temporary one and the installed one.
TEST_F(Import, AKeyWhosePartsDoNotBelongTogetherIsRefusedAndTheKeyStillDecrypts)
{
    ASSERT_NO_FATAL_FAILURE(Prepare(MS_ENHANCED_PROV_W, 1024, true));
    const std::set<std::string> before = MicrosoftContainers();
    testca::PKey issued = testca::GenerateRsa(1024), other = testca::GenerateRsa(1024);
    // The serial is fixed because the envelope at the end is decrypted by naming the certificate
    // through it, as "5A17". The key usage is set for this one certificate and cleared right
    // after, since the authority is shared with other tests.
    Ca().SetNextSerial(0x5A17);
    Ca().SetKeyUsage("keyEncipherment");
    const Bytes cert = Ca().Issue(issued.get(), "Kim Consistent");
    Ca().SetKeyUsage("");
    const Bytes der = testca::Pkcs1PrivateKey(issued.get());
    const Bytes otherDer = testca::Pkcs1PrivateKey(other.get());
    // Element 4 of the other key, its first prime, with tag and length. It points into otherDer,
    // which lives to the end of the test.
    const Tlv otherPrime =
        Children(Children(otherDer.data(), static_cast<long>(otherDer.size())).at(0)).at(4);
    // The first entry is an INTEGER without any content. The other two use well-formed numbers
    // from a second key of the same size, so they can be told apart only by calculation and not by
    // form or length.
    const struct {
        const char* name;
        Bytes der;
    } broken[] = {
        {"empty prime1", WithKeyElement(der, 4, {0x02, 0x00})},
        {"p·q ≠ n",
         WithKeyElement(der, 4, Bytes(otherPrime.start, otherPrime.start + otherPrime.total))},
        {"private exponent of another key",
         WithKeyElement(
             der, 3,
             [&] {
                 const Tlv d =
                     Children(Children(otherDer.data(), static_cast<long>(otherDer.size())).at(0))
                         .at(3);
                 return Bytes(d.start, d.start + d.total);
             }())},
    };
    // Twice: against the temporary key, then against the authority's key once it is installed.
    for (int round = 0; round < 2; ++round) {
        for (const auto& b : broken) {
            SCOPED_TRACE(testing::Message() << b.name << ", round " << round);
            const size_t storeBefore = MyStore().size();
            EXPECT_EQ(VELM_E_IMPORT_ENCRYPT_CERT_FAILED,
                      ImportKey(testca::RsaPackage(temp.get(), b.der), cert));
            // Compared with a count taken just before and not with zero, because in the second
            // round the store may already hold the certificate installed at the end of the first.
            EXPECT_EQ(storeBefore, MyStore().size());
            EXPECT_EQ(before, MicrosoftContainers());
        }
        if (round == 0) {
            // The temporary key still decrypts the package's session key: the right package
            // goes in.
            ASSERT_EQ(VELM_OK, ImportKey(testca::RsaPackage(temp.get(), der), cert));
            // The container now holds the issued key. The second round must encrypt to it, or the
            // packages would fail at the session key and never reach the check of the key's parts.
            temp = testca::PKey(EVP_PKEY_dup(issued.get()), EVP_PKEY_free);
        }
    }
    // That left the certificate in cert.pem: an envelope that openssl makes for it opens with
    // the installed key.
    ExpectDecryptsWithContainer(cert);
    const std::string dir = profile.Dir();
    std::ofstream(dir + "/env-plain.txt") << "kept decryptable";
    int status = 0;
    const std::string out =
        RunCommand("openssl cms -encrypt -des3 -binary -outform DER -in " + dir +
                       "/env-plain.txt -out " + dir + "/env.der " + dir + "/cert.pem",
                   &status);
    ASSERT_EQ(0, status) << out;
    std::ifstream in(dir + "/env.der", std::ios::binary);
    const Bytes envelope((std::istreambuf_iterator<char>(in)), {});
    const std::u16string envelopeText = B64(envelope);
    Bstr plain;
    ASSERT_EQ(VELM_OK, agent->VELM_DecryptMsg(const_cast<BSTR>(envelopeText.c_str()),
                                              const_cast<BSTR>(u"5A17"), &plain));
    EXPECT_EQ(u"kept decryptable", plain.Text());
}

// Runs a successful import with tracing on and then searches the trace for pieces of the private
// key and of the session key, in the notations a dump could have used.
TEST_F(Import, NoSecretReachesTheTrace)
{
    ASSERT_NO_FATAL_FAILURE(Prepare(MS_ENHANCED_PROV_W, 1024, true));
    testca::PKey issued = testca::GenerateRsa(1024);
    const Bytes der = testca::Pkcs1PrivateKey(issued.get());
    std::string text;
    Bytes sessionKey;
    {
        testca::PackageOptions o;
        o.sessionKeyOut = &sessionKey;
        // The capture lives only in this block, so its text is copied out before the block ends;
        // the searches then work on the copy.
        TraceCapture trace(0xFFFFFFFF);
        ASSERT_EQ(VELM_OK,
                  ImportKey(testca::RsaPackage(temp.get(), der, o), Ca().Issue(issued.get())));
        text = trace.Text();
    }
    ASSERT_EQ(24u, sessionKey.size());
    // Shows that the import was traced at all. With an empty trace the searches below would find
    // nothing and prove nothing.
    ASSERT_NE(std::string::npos, text.find("ImportEncryptCert"));
    // The private exponent in every form a trace could take it: hex either way round, Base64.
    BIGNUM* d = nullptr;
    // As d is null, OpenSSL allocates the number and the test has to free it; BN_clear_free also
    // wipes it.
    EVP_PKEY_get_bn_param(issued.get(), OSSL_PKEY_PARAM_RSA_D, &d);
    Bytes dBytes(static_cast<size_t>(BN_num_bytes(d)));
    BN_bn2bin(d, dBytes.data());
    BN_clear_free(d);
    // Takes only the first 12 bytes, 24 hex digits, so that a dump cut off after a short start is
    // found too, while a chance match remains out of the question.
    auto hex = [](const Bytes& b, bool upper) {
        std::string s;
        char buf[3];
        for (size_t i = 0; i < 12; ++i) {
            std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", b[i]);
            s += buf;
        }
        return s;
    };
    // CryptoAPI blobs hold numbers with the least significant byte first, so a traced blob would
    // show the private exponent in this order.
    Bytes reversed(dBytes.rbegin(), dBytes.rend());
    Bytes keyReversed(sessionKey.rbegin(), sessionKey.rend());
    // The Base64 pieces are cut from 12 and 48 bytes, multiples of 3, so they carry no padding and
    // also match the start of a longer encoding. From the key's DER form, characters 8 to 47 are
    // used, which stand for bytes 6 to 35.
    for (const std::string& needle :
         {hex(dBytes, false), hex(dBytes, true), hex(reversed, false), hex(reversed, true),
          hex(sessionKey, false), hex(sessionKey, true), hex(keyReversed, false),
          hex(keyReversed, true),
          testca::Base64(Bytes(sessionKey.begin(), sessionKey.begin() + 12)),
          testca::Base64(Bytes(dBytes.begin(), dBytes.begin() + 12)),
          testca::Base64(Bytes(der.begin(), der.begin() + 48)).substr(8, 40)}) {
        EXPECT_EQ(std::string::npos, text.find(needle)) << needle;
    }
}

// Takes each provider through request, issue and installation. The steps build on one another: the
// store is not emptied in between, so the expected count rises from 1 to 2 with the Microsoft
// providers and then stays there while the other providers are used.
TEST_F(Import, SigningCertificates)
{
    VARIANT_BOOL b = 0;
    // Makes the agent generate a key and a PKCS #10 request, and has the authority issue a
    // certificate for it. It also sets provider, bRSA and container, so install and the reading
    // helpers refer to the latest request.
    auto request = [this, &b](const std::u16string& csp, bool rsa, LONG lType) {
        provider = csp;
        bRSA = rsa;
        EXPECT_EQ(VELM_OK,
                  agent->VELM_SetCSPInfo(rsa ? 1024 : 256, const_cast<BSTR>(csp.c_str()), &b));
        EXPECT_EQ(VELM_OK,
                  agent->VELM_SetKeyAlgorithm(const_cast<BSTR>(rsa ? u"RSA" : u"SM2"), &b));
        Bstr text, name;
        EXPECT_EQ(VELM_OK, agent->VELM_PKCS10CertRequisition(const_cast<BSTR>(u"CN=Signer"), lType,
                                                             0, &text));
        agent->VELM_GetContainer(&name);
        container = name.Text();
        return Ca().IssueForRequest(RequestDer(text.Ascii()));
    };
    auto install = [this, &b](LONG lType, const std::u16string& certText) {
        return agent->VELM_ImportSignCert(lType, const_cast<BSTR>(certText.c_str()),
                                          const_cast<BSTR>(container.c_str()), &b);
    };
    // Puts a comma first, one before the characters at positions 1, 4, 7 and so on, and two at the
    // end: "ABCD" becomes ",A,BCD,,". Installing must drop them all to get the certificate back.
    auto withCommas = [](const Bytes& cert) {
        std::u16string text = B64(cert), out = u",";
        for (size_t i = 0; i < text.size(); ++i)
            out += (i % 3 == 1) ? std::u16string(u",") + text[i] : std::u16string(1, text[i]);
        return out + u",,";
    };

    // Microsoft: into "MY" with the key's provider information; twice gives one copy.
    Bytes cert = request(MS_ENHANCED_PROV_W, true, CERT_TYPE_SINGLE);
    ASSERT_FALSE(cert.empty());
    EXPECT_EQ(VELM_OK, install(CERT_TYPE_SINGLE, withCommas(cert)));
    EXPECT_EQ(VELM_OK, install(CERT_TYPE_SINGLE, B64(cert)));
    std::vector<StoreEntry> store = MyStore();
    ASSERT_EQ(1u, store.size());
    EXPECT_EQ(cert, store[0].cert);
    EXPECT_EQ(container, store[0].container);
    EXPECT_EQ(static_cast<DWORD>(PROV_RSA_FULL), store[0].type);
    EXPECT_EQ(static_cast<DWORD>(AT_KEYEXCHANGE), store[0].keySpec);
    // The wrong key spec: the single request's container has no signature key.
    EXPECT_EQ(NTE_NO_KEY, install(CERT_TYPE_DOUBLE, B64(cert)));
    // A certificate for another key: refused, nothing installed.
    const std::u16string exchangeContainer = container;
    Bytes foreign = Ca().Issue(testca::GenerateRsa(1024).get());
    EXPECT_EQ(NTE_BAD_PUBLIC_KEY, install(CERT_TYPE_SINGLE, B64(foreign)));
    EXPECT_EQ(1u, MyStore().size());

    // The AES provider is recorded as type 24 by the host.
    cert = request(MS_ENH_RSA_AES_PROV_W, true, CERT_TYPE_SINGLE);
    EXPECT_EQ(VELM_OK, install(CERT_TYPE_SINGLE, B64(cert)));
    store = MyStore();
    ASSERT_EQ(2u, store.size());
    // The entry is looked up by its certificate, since the order in which the store lists its two
    // entries is not something to rely on.
    for (const StoreEntry& e : store)
        if (e.cert == cert) {
            EXPECT_EQ(static_cast<DWORD>(PROV_RSA_AES), e.type);
        }

    // A vendor provider keeps the certificate with the key; "MY" gets nothing.
    cert = request(GetVendorRsaProviderName(), true, CERT_TYPE_DOUBLE);
    EXPECT_EQ(VELM_OK, install(CERT_TYPE_DOUBLE, B64(cert)));
    // In a double request the certificate belongs to the signature key, so it is read back with
    // AT_SIGNATURE and not with the helper's default.
    EXPECT_EQ(cert, ContainerCertificate(AT_SIGNATURE));
    EXPECT_EQ(2u, MyStore().size());

    // SM2, the signing key of a double request.
    cert = request(GetSm2ProviderName(), false, CERT_TYPE_DOUBLE);
    // The certificate for a foreign key comes first, so the successful installation after it also
    // shows that the refusal left the signing key usable.
    EXPECT_EQ(NTE_BAD_PUBLIC_KEY,
              install(CERT_TYPE_DOUBLE, B64(Ca().Issue(testca::GenerateSm2().get()))));
    EXPECT_EQ(VELM_OK, install(CERT_TYPE_DOUBLE, withCommas(cert)));
    EXPECT_EQ(cert, ContainerCertificate(AT_SIGNATURE));
    EXPECT_EQ(2u, MyStore().size());
}

TEST_F(Import, ThePlugInUsesTypeOneAndAFreshTemporaryContainer)
{
    // Replaces the host agent from the fixture before Prepare runs, because the temporary key and
    // the container name must come from the agent that later does the import.
    agent = std::make_unique<CCryptoAgent>(EnrollEdition::PlugIn);
    ASSERT_NO_FATAL_FAILURE(Prepare(MS_ENHANCED_PROV_W, 1024, true));
    const std::set<std::string> before = MicrosoftContainers();
    testca::PKey issued = testca::GenerateRsa(1024);
    const Bytes cert = Ca().Issue(issued.get());
    // The import flags are CRYPT_EXPORTABLE here, where other tests leave them at 0, so this also
    // covers an import with a flag set.
    ASSERT_EQ(VELM_OK,
              ImportKey(testca::RsaPackage(temp.get(), testca::Pkcs1PrivateKey(issued.get())), cert,
                        CRYPT_EXPORTABLE));
    std::vector<StoreEntry> store = MyStore();
    ASSERT_EQ(1u, store.size());
    EXPECT_EQ(static_cast<DWORD>(PROV_RSA_FULL), store[0].type);
    EXPECT_EQ(before, MicrosoftContainers());
    ExpectDecryptsWithContainer(cert);
}

} // namespace
