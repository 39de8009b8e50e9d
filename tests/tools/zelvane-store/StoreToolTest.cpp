// zelvane-store as a user meets it: the program run with arguments, its output and exit code.
#include "platform/crypt/CryptProviders.h"
#include "tests/platform/crypt/CryptTestSupport.h"
#include "tests/support/FileContents.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>

namespace {

// Holds one finished run. A code of -1 means no exit code was obtained, and the two strings are
// copies, so a result stays valid after later runs.
struct Result {
    int code = -1;
    std::string out, err;
};

// Runs the program through the shell and reads back what it printed. Runs within one test share
// their state unless env points ZELVANE_HOME elsewhere, which is how a test can import in one run
// and list in the next.
class StoreTool : public StateRootTest {
protected:
    // Both args and env go into the shell command as they stand, so a caller has to quote values
    // with spaces or braces. env comes first and so takes the form of NAME=value assignments. Each
    // run overwrites the same "out" and "err" files.
    Result Run(const std::string& args, const std::string& env = "")
    {
        // A new session has no terminal: the program never waits for a password there.
        std::string command = env + " setsid -w " ZELVANE_STORE_PROGRAM " " + args + " >" +
                              File("out") + " 2>" + File("err") + " </dev/null";
        Result r;
        // The -w makes setsid wait for the program and pass on its exit code. Without it the
        // output files could be read before the program had finished.
        int status = std::system(command.c_str());
        // std::system gives a wait status, not an exit code: an exit with 2 has to be unpacked by
        // WEXITSTATUS. Anything but a normal exit becomes -1, which no test expects.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = Text(File("out"));
        r.err = Text(File("err"));
        return r;
    }
    // A file that cannot be opened gives an empty string, not an error.
    static std::string Text(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        // The search goes on one character after the last match began, so overlapping matches
        // count too: "aa" is found twice in "aaa".
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    // The certificates of a store, written as PEM files for openssl; their names by subject.
    std::string Export(HCERTSTORE store, const char16_t* subject)
    {
        // The subject is matched as a substring and the first hit is taken, so the text must fit
        // one certificate only. "Zelvane Demo CA" does not occur in "Zelvane Demo SM2 CA", which
        // keeps the two roots apart.
        PCCERT_CONTEXT cert = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                         CERT_FIND_SUBJECT_STR_W, subject, nullptr);
        EXPECT_NE(nullptr, cert);
        // EXPECT_NE records the failure but does not stop, so this return keeps the null context
        // from being read below.
        if (cert == nullptr) return "";
        // The counter gives 0.pem, 1.pem and so on, so certificates exported in the same test do
        // not overwrite each other.
        std::string path = File(std::to_string(m_exported++) + ".pem");
        WritePem(path, cert->pbCertEncoded, cert->cbCertEncoded);
        CertFreeCertificateContext(cert);
        return path;
    }
    static void WritePem(const std::string& path, const BYTE* der, DWORD cb)
    {
        // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a copy and der
        // stays at the start.
        const unsigned char* p = der;
        X509* x509 = d2i_X509(nullptr, &p, cb);
        BIO* bio = BIO_new_file(path.c_str(), "w");
        PEM_write_bio_X509(bio, x509);
        // Freeing the BIO flushes and closes the file, which must happen before openssl is run on
        // it.
        BIO_free(bio);
        X509_free(x509);
    }
    int m_exported = 0;
};

TEST_F(StoreTool, DemoProfileIsListedAndItsChainsVerify)
{
    Result demo = Run("demo");
    ASSERT_EQ(0, demo.code) << demo.err;
    // Running it again replaces the profile instead of adding a second one.
    ASSERT_EQ(0, Run("demo").code);
    Result list = Run("list");
    ASSERT_EQ(0, list.code) << list.err;
    // The comma belongs to the searched text and ends the common name, so a longer name with the
    // same beginning is not counted. As demo has run twice by now, a count of one also shows that
    // nothing was doubled.
    for (const char* name : {"CN=Zelvane Demo CA,", "CN=Zelvane Demo SM2 CA,",
                             "CN=Zelvane Demo RSA Signing,", "CN=Zelvane Demo RSA Encryption,",
                             "CN=Zelvane Demo SM2 Signing,", "CN=Zelvane Demo SM2 Encryption,"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(1u, Count(list.out, name));
    }
    // Expected twice because the signing and the encryption certificate each name the same RSA
    // container as the place of their key.
    EXPECT_EQ(2u, Count(list.out, "Microsoft Enhanced RSA and AES Cryptographic Provider / "
                                  "Zelvane Demo RSA"));

    // Chains checked by openssl: RSA certificates from the stores, SM2 ones from the containers.
    HCERTSTORE root =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"ROOT");
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                  CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY");
    std::string rsaCa = Export(root, u"Zelvane Demo CA");
    std::string sm2Ca = Export(root, u"Zelvane Demo SM2 CA");
    std::string rsaSign = Export(my, u"Zelvane Demo RSA Signing");
    std::string rsaEnc = Export(my, u"Zelvane Demo RSA Encryption");
    // The stores can be closed here because the checks below work on the exported PEM files.
    CertCloseStore(root, 0);
    CertCloseStore(my, 0);
    // By default openssl does not check the signature of a self-signed root; -check_ss_sig adds
    // that, so the CA certificate is tested along with the two issued ones.
    EXPECT_TRUE(RunOpenssl("verify -check_ss_sig -CAfile " + rsaCa + " " + rsaSign + " " + rsaEnc));
    HCRYPTPROV prov = 0;
    std::u16string sm2 = GetSm2ProviderName();
    // With flags of 0 an existing container is opened and none is created, so this fails if demo
    // did not make it.
    ASSERT_TRUE(CryptAcquireContextW(&prov, u"Zelvane Demo SM2", sm2.c_str(), PROV_RSA_FULL, 0));
    // The container holds a signature key and an exchange key, each with its own certificate. The
    // key number goes into the file name to keep the two files apart.
    for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGetUserKey(prov, spec, &key));
        DWORD cb = 0;
        // The first call has no buffer and only returns the size in cb; the second fills a buffer
        // of that size.
        ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &cb, 0));
        std::vector<BYTE> der(cb);
        ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, der.data(), &cb, 0));
        CryptDestroyKey(key);
        std::string path = File("sm2-" + std::to_string(spec) + ".pem");
        WritePem(path, der.data(), cb);
        // An SM2 signature also covers an identifier of the signer, so openssl must be given the
        // one used when signing, or the signature does not verify.
        EXPECT_TRUE(
            RunOpenssl("verify -vfyopt distid:1234567812345678 -CAfile " + sm2Ca + " " + path));
    }
    CryptReleaseContext(prov, 0);
}

// Every file of a profile with its contents.
std::map<std::string, std::string> Snapshot(const std::string& home)
{
    std::map<std::string, std::string> files;
    for (const char* part : {"/keys", "/registry"}) {
        std::error_code ec;
        // With the error code passed in, a folder that does not exist gives an empty walk instead
        // of an exception. A profile may thus lack either part.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home + part, ec)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            // The key is the full path, so only snapshots of the same home can be compared.
            // Subfolders are entries as well, with empty contents, so an added empty folder shows
            // up as a difference.
            files[entry.path().string()] = s.str();
        }
    }
    return files;
}

// The run command's "demo --if-empty": the demo profile is made only where there is no
// profile, kept where it is already, and any other profile is left byte for byte.
TEST_F(StoreTool, DemoIfEmptyNeverTouchesAProfile)
{
    const std::string demoHome = "ZELVANE_HOME=" + File("demo");
    Result made = Run("demo --if-empty", demoHome);
    ASSERT_EQ(0, made.code) << made.err;
    EXPECT_NE(std::string::npos, made.out.find("MY: Zelvane Demo RSA Signing"));
    const auto demo = Snapshot(File("demo"));
    // Two empty snapshots would be equal, and the comparison after the second run would then prove
    // nothing.
    ASSERT_FALSE(demo.empty());
    Result kept = Run("demo --if-empty", demoHome);
    EXPECT_EQ(0, kept.code) << kept.err;
    EXPECT_NE(std::string::npos, kept.out.find("already")) << kept.out;
    EXPECT_EQ(demo, Snapshot(File("demo")));

    const std::string key = File("own.key"), cert = File("own.pem"), p12 = File("own.p12");
    ASSERT_TRUE(RunOpenssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + key));
    ASSERT_TRUE(RunOpenssl("req -x509 -key " + key + " -sm3 -subj /CN=Own -days 30 -out " + cert));
    ASSERT_TRUE(RunOpenssl("pkcs12 -export -inkey " + key + " -in " + cert +
                           " -passout pass:p -out " + p12));
    // Each row makes a profile that is not the demo one in a different place: a user store, a
    // machine store, or a key container alone.
    struct Row {
        const char* name;
        std::string command;
    } rows[] = {
        {"a root", "import-cert ROOT " + cert},
        {"a machine certificate", "import-cert --machine CA " + cert},
        {"a key container and nothing in the stores", "import-pfx " + p12},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        // Each row gets a home of its own, own-0 to own-2, so what one row imports cannot make the
        // next one count as an existing profile.
        const std::string home = File("own-" + std::to_string(i));
        ASSERT_EQ(0, Run(row.command, "ZELVANE_PFX_PASSWORD=p ZELVANE_HOME='" + home + "'").code);
        const auto before = Snapshot(home);
        Result left = Run("demo --if-empty", "ZELVANE_HOME='" + home + "'");
        // Exit code 3 is kept for a foreign profile left alone; finding the demo profile already
        // there gives 0, as checked above.
        EXPECT_EQ(3, left.code) << left.err;
        EXPECT_NE(std::string::npos, left.out.find("as it is")) << left.out;
        EXPECT_EQ(before, Snapshot(home));
    }
    EXPECT_EQ(2, Run("demo --if-full").code);
}

TEST_F(StoreTool, ImportsPkcs12Files)
{
    for (const char* algorithm : {"rsa", "sm2"}) {
        SCOPED_TRACE(algorithm);
        std::string key = File(std::string(algorithm) + ".key");
        std::string cert = File(std::string(algorithm) + ".pem");
        std::string p12 = File(std::string(algorithm) + ".p12");
        bool rsa = std::string(algorithm) == "rsa";
        ASSERT_TRUE(
            RunOpenssl(std::string("genpkey ") +
                       (rsa ? "-algorithm RSA" : "-algorithm EC -pkeyopt ec_paramgen_curve:SM2") +
                       " -out " + key));
        ASSERT_TRUE(RunOpenssl("req -x509 -key " + key + (rsa ? " -sha256" : " -sm3") +
                               " -subj /CN=PFX-" + algorithm + " -days 30 -out " + cert));
        ASSERT_TRUE(RunOpenssl("pkcs12 -export -inkey " + key + " -in " + cert +
                               " -passout pass:pfx-pass -out " + p12));
        Result wrong = Run("import-pfx " + p12, "ZELVANE_PFX_PASSWORD=nope");
        EXPECT_EQ(1, wrong.code);
        EXPECT_NE(std::string::npos, wrong.err.find("wrong password"));
        Result ok = Run("import-pfx " + p12, "ZELVANE_PFX_PASSWORD=pfx-pass");
        ASSERT_EQ(0, ok.code) << ok.err;
        // The two kinds end up in different places: the RSA certificate goes into the MY store,
        // while for SM2 the output names the provider and a container whose name begins with a
        // brace.
        EXPECT_NE(std::string::npos, ok.out.find(rsa ? "into MY" : "ZELVANE SM2 CSP v1.0 / {"));
    }
    Result list = Run("list");
    EXPECT_EQ(1u, Count(list.out, "CN=PFX-rsa"));
    EXPECT_EQ(1u, Count(list.out, "CN=PFX-sm2"));
    // The key was generated without a size, and openssl then makes RSA keys of 2048 bits.
    EXPECT_NE(std::string::npos, list.out.find("exchange key: RSA 2048"));
    // Without the setting and without a terminal there is nobody to ask.
    Result noPassword = Run("import-pfx " + File("rsa.p12"));
    EXPECT_EQ(1, noPassword.code);
    EXPECT_NE(std::string::npos, noPassword.err.find("ZELVANE_PFX_PASSWORD"));
    // A file that is not there is said to be missing before any password is asked for.
    Result missing = Run("import-pfx " + File("missing.p12"));
    EXPECT_EQ(1, missing.code);
    EXPECT_NE(std::string::npos, missing.err.find("cannot read " + File("missing.p12") + ": "))
        << missing.err;
    // The password never shows in what the program writes.
    EXPECT_EQ(std::string::npos, (list.out + list.err).find("pfx-pass"));
}

// An SM2 key container's certificates registered into MY: the store certificate names the
// container, and the key is reached through it.
TEST_F(StoreTool, RegistersAContainersCertificates)
{
    const std::string key = File("sm2.key"), cert = File("sm2.pem"), p12 = File("sm2.p12");
    ASSERT_TRUE(RunOpenssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + key));
    ASSERT_TRUE(RunOpenssl("req -x509 -key " + key +
                           " -sm3 -subj /CN=Registered-sm2 -addext keyUsage=digitalSignature"
                           " -days 30 -out " +
                           cert));
    ASSERT_TRUE(RunOpenssl("pkcs12 -export -inkey " + key + " -in " + cert +
                           " -passout pass:p -out " + p12));
    Result imported = Run("import-pfx " + p12, "ZELVANE_PFX_PASSWORD=p");
    ASSERT_EQ(0, imported.code) << imported.err;
    const std::string marker = "ZELVANE SM2 CSP v1.0 / ";
    const size_t at = imported.out.find(marker);
    ASSERT_NE(std::string::npos, at);
    // The container name is a GUID in braces: 36 characters and two braces make 38.
    const std::string container = imported.out.substr(at + marker.size(), 38);
    // The import alone leaves the certificate in the container, so the MY store found later can
    // only come from register.
    EXPECT_EQ(std::string::npos, Run("list").out.find("CurrentUser\\MY"));

    Result registered = Run("register 'ZELVANE SM2 CSP v1.0' '" + container + "'");
    ASSERT_EQ(0, registered.code) << registered.err;
    EXPECT_NE(std::string::npos, registered.out.find("CN=Registered-sm2 in MY"));
    Result list = Run("list");
    const size_t my = list.out.find("CurrentUser\\MY");
    ASSERT_NE(std::string::npos, my);
    // The search starts at the MY heading, so a mention of the container earlier in the listing
    // does not satisfy it.
    EXPECT_NE(std::string::npos,
              list.out.find("key:        " + marker + container + " (signature key)", my));
    // Again: the certificate is replaced, not added twice.
    ASSERT_EQ(0, Run("register 'ZELVANE SM2 CSP v1.0' '" + container + "'").code);
    // One match is the certificate in the container's own entry and the other its copy in MY; a
    // second copy in MY would make three.
    EXPECT_EQ(2u, Count(Run("list").out, "CN=Registered-sm2"));

    EXPECT_NE(std::string::npos, Run("--help").out.find("register PROVIDER CONTAINER"));
}

// Covers PEM and DER input and store names in either case: "root" is listed as ROOT, and
// "addressbook" deletes from ADDRESSBOOK.
TEST_F(StoreTool, ImportsAndDeletesCertificates)
{
    Result pem = Run("import-cert root " + CryptDataPath("root-rsa.pem"));
    ASSERT_EQ(0, pem.code) << pem.err;
    std::vector<BYTE> der = FixtureDer("alice-rsa.pem");
    WriteBytes(File("alice.der"), der);
    ASSERT_EQ(0, Run("import-cert ADDRESSBOOK " + File("alice.der")).code);
    Result list = Run("list");
    EXPECT_NE(std::string::npos, list.out.find("CurrentUser\\ROOT"));
    EXPECT_NE(std::string::npos, list.out.find("CurrentUser\\ADDRESSBOOK"));

    unsigned char sha1[20];
    unsigned int len = 0;
    EVP_Digest(der.data(), der.size(), sha1, &len, EVP_sha1(), nullptr);
    std::string thumbprint;
    // The thumbprint is the SHA-1 of the DER bytes, written as hex pairs with colons. Twenty bytes
    // give 60 characters, and dropping the last colon leaves 59.
    for (unsigned char b : sha1) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x:", b);
        thumbprint += hex;
    }
    thumbprint.pop_back();
    EXPECT_EQ(1, Run("delete MY " + thumbprint).code); // not there
    Result deleted = Run("delete addressbook " + thumbprint);
    EXPECT_EQ(0, deleted.code) << deleted.err;
    // This was the only certificate in the store, and an emptied store is no longer listed.
    EXPECT_EQ(std::string::npos, Run("list").out.find("ADDRESSBOOK"));

    // Code 2 stands for a command line that is wrong in itself, 1 for a well-formed command that
    // fails. File("out") serves as a file that exists but holds no certificate: the shell empties
    // it for the output before the program starts.
    struct Case {
        std::string args;
        int code;
    } rejected[] = {
        {"", 2},
        {"frobnicate", 2},
        {"import-cert TRUSTME " + File("alice.der"), 2},
        {"import-cert ROOT " + File("missing.pem"), 1},
        {"import-cert ROOT " + File("out"), 1},
        {"delete ROOT 1234", 2},
        {"list extra", 2},
        {"register 'ZELVANE SM2 CSP v1.0'", 2},
        {"register --machine 'ZELVANE SM2 CSP v1.0' any", 2},
        {"register 'ZELVANE SM2 CSP v1.0' '{no such container}'", 1},
        {"register 'No Such Provider' any", 1},
    };
    for (const Case& c : rejected) {
        SCOPED_TRACE(c.args);
        Result r = Run(c.args);
        EXPECT_EQ(c.code, r.code);
        EXPECT_FALSE(r.err.empty());
        EXPECT_TRUE(r.out.empty());
    }
    Result help = Run("--help");
    EXPECT_EQ(0, help.code);
    EXPECT_NE(std::string::npos, help.out.find("usage: zelvane-store"));

    // The machine's stores need administrator rights.
    Result denied = Run("import-cert --machine ROOT " + CryptDataPath("root-sm2.pem"),
                        "ZELVANE_HKLM_READONLY=1");
    EXPECT_EQ(1, denied.code);
    EXPECT_NE(std::string::npos, denied.err.find("0x00000005"));
    // The same command succeeds without the setting, so the refusal above came from the read-only
    // machine stores and not from the certificate.
    EXPECT_EQ(0, Run("import-cert --machine ROOT " + CryptDataPath("root-sm2.pem")).code);
}

} // namespace

namespace {

TEST_F(StoreTool, ImportsAndChecksCAChains)
{
    const std::string source = std::getenv("ZELVANE_SOURCE_DIR");
    for (const char* name : {"rsa-production", "sm2-test"}) {
        SCOPED_TRACE(name);
        const std::string xml = source + "/sdk/access/res/ca-chains/" + name + ".xml";
        // The check has to fail before the import, or its success afterwards would show nothing.
        // Both chains go into the same state, so this also shows that the first does not satisfy
        // the check for the second.
        Result before = Run("check-chain " + xml);
        EXPECT_EQ(1, before.code);
        EXPECT_EQ("0x80092004\n", before.out);
        Result imported = Run("import-chain " + xml);
        EXPECT_EQ(0, imported.code) << imported.err;
        EXPECT_EQ("0x00000000\n", imported.out);
        Result after = Run("check-chain " + xml);
        EXPECT_EQ(0, after.code);
        EXPECT_EQ("0x00000000\n", after.out);
    }
    Result list = Run("list");
    EXPECT_EQ(1U, Count(list.out, "Zelvane Demo RSA Root CA 2"));
    EXPECT_EQ(1U, Count(list.out, "Zelvane Demo SM2 Test Sub CA 3"));
    // The elements are never closed, so the file can be read but not parsed. The code expected for
    // it differs from the one for a chain that is not installed.
    WriteFile(File("broken.xml"), "<root><P7bContent>");
    Result broken = Run("check-chain " + File("broken.xml"));
    EXPECT_EQ(1, broken.code);
    EXPECT_EQ("0x80004005\n", broken.out);
    EXPECT_EQ(1, Run("import-chain " + File("missing.xml")).code);
    // import-chain does not take --machine, and this is reported as a usage error, 2, even though
    // the file is broken as well.
    EXPECT_EQ(2, Run("import-chain --machine " + File("broken.xml")).code);
}

} // namespace
