// The CA-chain installer, the retirement of old CAs and the chain check, on a fresh state root
// per case, with the demo authority's chains (sdk/access/res/ca-chains) and the PEMs of its
// retired CAs (tests/data/cachain), all made by scripts/make-ca-chains.sh with openssl.
#include "platform/com/ComApi.h"
#include "platform/core/WinTime.h"
#include "platform/registry/Registry.h"
#include "sdk/access/CertificateChainCheck.h"
#include "sdk/access/CertificateChainDelete.h"
#include "sdk/access/CertificateChainOperate.h"
#include "tests/support/Base64Text.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"
#include "tests/support/WideText.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The cases install, check and delete CA chains in a registry and certificate stores kept under a
// temporary ZELVANE_HOME. LoadChain splits a shipped document into thumbprints, blobs and bundle,
// and Document, Certificate and BlobEntry put such pieces, intact or altered, into new documents.
// Import and Check pass the text to the code under test, while RootKeyNames and StoreCerts read
// back the state it left. Expected encodings and hashes come from the PEM files through OpenSSL.
// The loops that open a home of their own do so before touching any store, so no row sees
// another's certificates.
std::string Source(const std::string& path)
{
    const char* top = std::getenv("ZELVANE_SOURCE_DIR");
    return std::string(top != nullptr ? top : ".") + "/" + path;
}

std::string PemPath(const std::string& name)
{
    return Source("tests/data/cachain/" + name + ".pem");
}

// Returns the DER encoding, or an empty string when the PEM can't be opened or parsed. LoadRetired
// relies on the empty result to notice an intermediate that doesn't exist.
std::string Der(const std::string& name)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(PemPath(name).c_str(), "r"),
                                                  BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    if (!cert) return "";
    unsigned char* p = nullptr;
    // With a null pointer passed in, i2d_X509 allocates the buffer itself, and it must be released
    // with OPENSSL_free. A negative count, which means failure, becomes length 0.
    const int n = i2d_X509(cert.get(), &p);
    std::string der(reinterpret_cast<char*>(p), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(p);
    return der;
}

// Writes the SHA-1 as 40 upper-case hex digits, high half of each byte first, so 0x3F gives "3F".
// This is the form of the EntryPoint texts and of the registry key names.
std::string Thumbprint(const std::string& der)
{
    unsigned char hash[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), hash);
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char b : hash) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// The SHA-1 of the certificate as 20 bytes.
std::string Sha1(const std::string& der)
{
    unsigned char hash[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), hash);
    return std::string(reinterpret_cast<char*>(hash), sizeof hash);
}

// The pieces of a shipped chain document.
struct Chain {
    std::string xml;
    // The two vectors run in step: contents[i] is the Base64 blob of the root whose thumbprint is
    // entryPoints[i].
    std::vector<std::string> entryPoints, contents;
    std::string bundle;
};

Chain LoadChain(const std::string& name)
{
    Chain chain;
    chain.xml = ReadFile(Source("sdk/access/res/ca-chains/" + name + ".xml"));
    // An entry is collected only if Content follows EntryPoint with nothing but white space
    // between, and only if the thumbprint is in upper case. Other entries are passed over
    // silently, so the cases that index into the vectors assert the count first.
    const std::regex certificate(
        "<EntryPoint>([0-9A-F]+)</EntryPoint>\\s*<Content>([^<]+)</Content>");
    for (std::sregex_iterator it(chain.xml.begin(), chain.xml.end(), certificate), end; it != end;
         ++it) {
        chain.entryPoints.push_back((*it)[1]);
        chain.contents.push_back((*it)[2]);
    }
    // Without a P7bContent element the bundle stays empty.
    std::smatch bundle;
    if (std::regex_search(chain.xml, bundle, std::regex("<P7bContent>([^<]+)</P7bContent>")))
        chain.bundle = bundle[1];
    return chain;
}

ErrorCode Import(const std::string& xml, const CertChainBuild& build = kMainCertChainBuild)
{
    return ImportCertificateChainfromBlobData(reinterpret_cast<const BYTE*>(xml.data()),
                                              static_cast<DWORD>(xml.size()), build);
}

ErrorCode Check(const std::string& xml)
{
    return CheckCertChainfromBlobData(reinterpret_cast<const BYTE*>(xml.data()),
                                      static_cast<DWORD>(xml.size()));
}

// Any failure to open the key counts as absent, not just a missing key.
bool RootKeyExists(const std::string& thumbprint)
{
    const std::u16string path = std::u16string(ROOT_CERTIFICATES_PATH) + u"\\" + Wide(thumbprint);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Returns the subkey names under the machine's root certificates. A key that can't be opened gives
// an empty set, which is also what a home without roots looks like.
std::set<std::string> RootKeyNames()
{
    std::set<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ROOT_CERTIFICATES_PATH, 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[REG_MAX_KEY_NAME + 1];
        // RegEnumKeyExW replaces cch with the length of the name it returned, so the full buffer
        // size has to be set again on each pass.
        DWORD cch = REG_MAX_KEY_NAME + 1;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.insert(std::string(name, name + cch));
    }
    RegCloseKey(key);
    return names;
}

// The encodings of a system store's certificates (the current user's view of "CA" and "ROOT"
// includes the machine's).
std::multiset<std::string> StoreCerts(DWORD location, const char16_t* name)
{
    // A multiset keeps duplicates, so a certificate that was added twice makes a comparison fail.
    std::multiset<std::string> certs;
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | CERT_STORE_READONLY_FLAG, name);
    if (store == nullptr) return certs;
    PCCERT_CONTEXT cert = nullptr;
    // Each call frees the context passed to it, and the loop ends on null, so no context is left
    // to free.
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr)
        certs.insert(
            std::string(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded));
    CertCloseStore(store, 0);
    return certs;
}

// Adds one certificate to a system store. CERT_STORE_ADD_NEW fails when the store already shows
// the certificate, so the order of calls matters: a user's copy has to go in before the machine's.
// The ASSERT leaves only this helper, not the test that called it.
void Plant(DWORD location, const char16_t* name, const std::string& der)
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, name);
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(
        store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
    CertCloseStore(store, 0);
}

constexpr DWORD kMachine = CERT_SYSTEM_STORE_LOCAL_MACHINE;
constexpr DWORD kUser = CERT_SYSTEM_STORE_CURRENT_USER;

// A fresh state root, and COM on the test's thread as an installer program has it.
class CertChainTest : public ::testing::Test {
protected:
    // COM has to be started on this thread, since import and check return CO_E_NOTINITIALIZED
    // without it.
    void SetUp() override { ASSERT_EQ(CoInitialize(nullptr), S_OK); }
    void TearDown() override
    {
        // The clock override outlives the test body that set it, so it is cleared here before the
        // next case runs.
        SetSystemTimeOverride(nullptr);
        CoUninitialize();
    }

    // The directory comes first because the setting below takes its path. Members are destroyed in
    // reverse order, so the setting goes before the directory it names.
    TempDir m_home;
    ScopedSetting m_homeSetting{"ZELVANE_HOME", m_home.Path().c_str()};
    ScopedSetting m_readOnly{"ZELVANE_HKLM_READONLY", nullptr};
    ScopedSetting m_version{"ZELVANE_WINDOWS_VERSION", nullptr};
};

// The XML declaration and its newline are 39 characters long. The external entity row cuts off
// exactly these, because a declaration may not follow the DOCTYPE it puts in front.
std::string Document(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a test chain -->\n<root>" + body +
           "</root>";
}

// The children stand in the order ImportPath, EntryPoint, Content. The order matters, as the
// importer goes by position and not by element name. The attributes are filler.
std::string Certificate(const std::string& path, const std::string& thumbprint,
                        const std::string& content)
{
    return "<Certificate SerialNum=\"01\" SubjectDN=\"CN=x\"><ImportPath>" + path +
           "</ImportPath>\n <EntryPoint>" + thumbprint + "</EntryPoint>\n <Content>" + content +
           "</Content></Certificate>";
}

// Builds one entry of a registry certificate blob: the id, the number 1 and the length as 32-bit
// little-endian words, then the data. Id 32 with length 20 starts 20 00 00 00 01 00 00 00 14 00 00
// 00. The length is an argument of its own so that a case can state one that disagrees with the
// data.
std::string BlobEntry(uint32_t id, uint32_t length, const std::string& data)
{
    std::string entry(12, '\0');
    const uint32_t words[3] = {id, 1, length};
    // Shifting by 8 * b and keeping the low byte writes the words in little-endian order whatever
    // the byte order of the host.
    for (int w = 0; w < 3; ++w)
        for (int b = 0; b < 4; ++b)
            entry[static_cast<size_t>(4 * w + b)] = static_cast<char>(words[w] >> (8 * b));
    return entry + data;
}

TEST_F(CertChainTest, DocumentCases)
{
    const Chain chain = LoadChain("rsa-test");
    // The rows use indexes 0 to 2, so all three roots must have been read.
    ASSERT_EQ(chain.entryPoints.size(), 3U);
    const std::string path = "SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates";
    const std::string der = Der("rsa-test-root-1");
    const std::string bundle = "<P7bContent>" + chain.bundle + "</P7bContent>";
    // Pairs the thumbprint and the blob of the same root. Rows that need a mismatch call
    // Certificate themselves.
    auto root = [&](int i) { return Certificate(path, chain.entryPoints[i], chain.contents[i]); };
    auto roots = [&](const std::string& certs, const std::string& element = "RootCACertificate") {
        return "<" + element + ">" + certs + "</" + element + ">";
    };
    // The file holds the valid blob of root 0. If the parser did read the entity, root 0 would be
    // installed and the row would fail.
    const std::string secret = m_home.Path() + "/entity.txt";
    WriteFile(secret, chain.contents[0]);
    // Blobs that a reader masking ids and lengths to 24 bits, or taking the first certificate,
    // would read otherwise than one that masks nothing or takes the last: A checked, B loaded.
    const std::string other = Der("rsa-production-root-1");
    // The thumbprint is that of der in each crafted row, so only the blob can cause the refusal.
    // Cut to 24 bits, the id 0x01000020 becomes 0x20, which is 32: a reader that masks would take
    // der from the first entry, and one that doesn't would take the other certificate from the
    // second. In the length row, masking 0x01000000 away gives back the true size of der.
    auto crafted = [&](const std::string& blob) {
        return Document(roots(Certificate(path, Thumbprint(der), ToBase64(blob))) + bundle);
    };
    // Registry key names ignore case, so the root is still found under its upper-case name.
    std::string lower = chain.entryPoints[0];
    for (char& c : lower)
        c = static_cast<char>(std::tolower(c));

    // The main build passes over a Certificate it can't use and still succeeds: with the children
    // out of order, root 0 is refused, root 1 after it is installed and the code is VELM_OK. Rows
    // that are about the code of the refusal therefore run as the older builds.
    const struct {
        const char* what;
        std::string xml;
        ErrorCode code;
        // Holds the indexes of the roots whose keys must exist afterwards. It can be non-empty
        // beside an error, because roots are written before the bundle is dealt with.
        std::set<int> installed;
        bool older = false; // run as the older builds, which report a Certificate's code
    } rows[] = {
        {"the shipped form", Document(roots(root(0)) + bundle), VELM_OK, {0}},
        {"children out of order: taken by position",
         Document(roots("<Certificate><Content>" + chain.contents[0] + "</Content><ImportPath>" +
                        path + "</ImportPath><EntryPoint>" + chain.entryPoints[0] +
                        "</EntryPoint></Certificate>" + root(1)) +
                  bundle),
         VELM_OK,
         {1}},
        {"a name that contains RootCACertificate",
         Document(roots(root(0), "MyRootCACertificates") + bundle),
         VELM_OK,
         {0}},
        {"the name in lower case",
         Document(roots(root(0), "rootcacertificate") + bundle),
         VELM_OK,
         {0}},
        {"the first match wins", Document(roots(root(1)) + roots(root(0)) + bundle), VELM_OK, {1}},
        {"a thumbprint in lower case",
         Document(roots(Certificate(path, lower, chain.contents[0])) + bundle),
         VELM_OK,
         {0}},
        {"fewer than three children",
         Document(roots("<Certificate><ImportPath>" + path + "</ImportPath><EntryPoint>" +
                        chain.entryPoints[0] + "</EntryPoint></Certificate>") +
                  bundle),
         CERTIFICATE_NODE_INCOMPLETE,
         {},
         true},
        {"a blob without entry 32",
         Document(roots(Certificate(path, chain.entryPoints[0],
                                    ToBase64(BlobEntry(3, 20, std::string(20, 'h'))))) +
                  bundle),
         E_FAIL,
         {},
         true},
        {"entry 32 running past the blob",
         Document(roots(Certificate(
                      path, chain.entryPoints[0],
                      ToBase64(BlobEntry(32, static_cast<uint32_t>(der.size() + 1), der)))) +
                  bundle),
         E_FAIL,
         {},
         true},
        {"Base64 that yields nothing",
         Document(roots(Certificate(path, chain.entryPoints[0], "")) + bundle),
         E_FAIL,
         {},
         true},
        {"a thumbprint that is not the certificate's",
         Document(roots(Certificate(path, chain.entryPoints[1], chain.contents[0])) + bundle),
         CRYPT_E_HASH_VALUE,
         {},
         true},
        {"a thumbprint that leads elsewhere in the registry",
         Document(roots(Certificate(path, "..\\..\\MY\\Certificates\\" + chain.entryPoints[0],
                                    chain.contents[0])) +
                  bundle),
         CRYPT_E_HASH_VALUE,
         {},
         true},
        {"a second certificate entry",
         crafted(BlobEntry(3, 20, Sha1(der)) +
                 BlobEntry(32, static_cast<uint32_t>(der.size()), der) +
                 BlobEntry(32, static_cast<uint32_t>(other.size()), other)),
         CRYPT_E_HASH_VALUE,
         {},
         true},
        {"an id with bits above the low 24",
         crafted(BlobEntry(0x01000020, static_cast<uint32_t>(der.size()), der) +
                 BlobEntry(32, static_cast<uint32_t>(other.size()), other)),
         CRYPT_E_HASH_VALUE,
         {},
         true},
        {"a length with bits above the low 24",
         crafted(BlobEntry(32, 0x01000000 | static_cast<uint32_t>(der.size()), der)),
         CRYPT_E_HASH_VALUE,
         {},
         true},
        {"no P7bContent: roots written stay", Document(roots(root(0))), E_INVALIDARG, {0}},
        {"no RootCACertificate", Document(bundle), E_INVALIDARG, {}},
        {"text that does not parse", Document(roots(root(0)) + bundle + "<unclosed>"), E_FAIL, {}},
        {"an external entity stays unread",
         "<!DOCTYPE root [<!ENTITY blob SYSTEM \"file://" + secret + "\">]>" +
             Document(roots(Certificate(path, chain.entryPoints[0], "&blob;")) + bundle).substr(39),
         E_FAIL,
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets an empty home, since roots left by an earlier row would upset the counts.
        TempDir home;
        ScopedSetting homeSetting("ZELVANE_HOME", home.Path().c_str());
        EXPECT_EQ(Import(row.xml, row.older ? kOlderCertChainBuild : kMainCertChainBuild),
                  row.code);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(RootKeyExists(chain.entryPoints[i]), row.installed.count(i) == 1) << i;
        // The loop above looks only for the three known names. Comparing the total also catches a
        // key written under some other name.
        EXPECT_EQ(RootKeyNames().size(), row.installed.size());
        // Every row that succeeds carries the full bundle, so its three intermediates must be in
        // the machine's store.
        if (row.code == VELM_OK) {
            EXPECT_EQ(StoreCerts(kMachine, u"CA").size(), 3U);
        }
    }
}

TEST_F(CertChainTest, TheStoreComputesTheThumbprintOfWhatItLoads)
{
    // Entries written by someone else: one whose stored hash names another certificate, and one
    // with two certificates, which the store does not load at all.
    const std::string der = Der("rsa-test-root-1"), other = Der("rsa-production-root-1");
    // Not const, because the hash blob for the search below needs a pointer to writable bytes.
    std::string otherHash = Sha1(other);
    const std::string stale =
        BlobEntry(3, 20, otherHash) + BlobEntry(32, static_cast<uint32_t>(der.size()), der);
    // Both entries are complete and well formed; what is wrong is that there are two of them.
    const std::string twice = BlobEntry(32, static_cast<uint32_t>(der.size()), der) +
                              BlobEntry(32, static_cast<uint32_t>(other.size()), other);
    for (const auto& [name, blob] :
         {std::pair{Thumbprint(other), stale}, std::pair{std::string(40, 'A'), twice}}) {
        // The values are written straight to the registry because the importer would refuse them.
        ASSERT_EQ(VELM_OK, RegWriteBinaryValue(ROOT_CERTIFICATES_PATH, Wide(name).c_str(),
                                               reinterpret_cast<const BYTE*>(blob.data()),
                                               static_cast<DWORD>(blob.size())));
    }
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, kMachine | CERT_STORE_READONLY_FLAG, u"ROOT");
    ASSERT_NE(store, nullptr);
    std::vector<std::string> loaded;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        loaded.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded),
                            cert->cbCertEncoded);
        BYTE hash[20];
        DWORD cb = sizeof hash;
        ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &cb));
        // The stored hash property names the other certificate, so this holds only if the store
        // hashes the encoding itself.
        EXPECT_EQ(Sha1(der), std::string(reinterpret_cast<char*>(hash), cb));
    }
    // Comparing the whole list also shows that the entry with two certificates contributed
    // nothing, neither its first nor its second.
    EXPECT_EQ(std::vector<std::string>{der}, loaded);
    // Nor is it found under the hash it was stored with.
    CRYPT_HASH_BLOB staleHash{20, reinterpret_cast<BYTE*>(otherHash.data())};
    EXPECT_EQ(nullptr, CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH,
                                                  &staleHash, nullptr));
    CertCloseStore(store, 0);
}

TEST_F(CertChainTest, NotAfterIsCheckedNotBeforeIsNot)
{
    const Chain chain = LoadChain("rsa-production");
    const std::string der = Der("rsa-production-root-1");
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                     static_cast<DWORD>(der.size()));
    ASSERT_NE(cert, nullptr);
    const auto ticks = [](const FILETIME& ft) {
        return static_cast<ULONGLONG>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
    };
    // FILETIME counts units of 100 nanoseconds, so a second is 10,000,000 of them.
    constexpr ULONGLONG kSecond = 10000000;
    // Both times are copied out here because the context that holds them is freed just below.
    const ULONGLONG notAfter = ticks(cert->pCertInfo->NotAfter);
    const ULONGLONG notBefore = ticks(cert->pCertInfo->NotBefore);
    CertFreeCertificateContext(cert);
    // The document has a single root but the whole bundle, so the rows can watch the root and the
    // three intermediates separately.
    const std::string xml =
        Document("<RootCACertificate>" +
                 Certificate("SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates",
                             chain.entryPoints[0], chain.contents[0]) +
                 "</RootCACertificate><P7bContent>" + chain.bundle + "</P7bContent>");
    // The first two rows stand on either side of the limit: a root is still written at the exact
    // moment of its NotAfter and no longer one second later. A certificate that has ended is left
    // out without an error, so the import reports VELM_OK in every row.
    const struct {
        const char* what;
        ULONGLONG now;
        bool written;
        size_t intermediates;
    } rows[] = {
        // The intermediates end before the roots.
        {"one second past its end", notAfter + kSecond, false, 0},
        {"at its end", notAfter, true, 0},
        {"a day before its start", notBefore - 86400 * kSecond, true, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir home;
        ScopedSetting homeSetting("ZELVANE_HOME", home.Path().c_str());
        // The low half comes first in FILETIME. The first cast drops the upper 32 bits and the
        // shift brings them down for the second.
        const FILETIME now{static_cast<DWORD>(row.now), static_cast<DWORD>(row.now >> 32)};
        SetSystemTimeOverride(&now);
        EXPECT_EQ(Import(xml), VELM_OK);
        EXPECT_EQ(RootKeyExists(chain.entryPoints[0]), row.written);
        EXPECT_EQ(StoreCerts(kMachine, u"CA").size(), row.intermediates);
    }
}

TEST_F(CertChainTest, BundleAddsIntermediatesOnceAndRootsGoToTheRegistry)
{
    const Chain chain = LoadChain("rsa-test");
    // The second run repeats the import over its own result and must leave the same certificates
    // and keys, with no duplicates.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(Import(chain.xml), VELM_OK);
        EXPECT_EQ(StoreCerts(kMachine, u"CA"),
                  (std::multiset<std::string>{Der("rsa-test-sub-1"), Der("rsa-test-sub-2"),
                                              Der("rsa-test-sub-3")}));
        EXPECT_EQ(StoreCerts(kMachine, u"ROOT"),
                  (std::multiset<std::string>{Der("rsa-test-root-1"), Der("rsa-test-root-2"),
                                              Der("rsa-test-root-3")}));
        // Each key is named as openssl names the root.
        std::set<std::string> fingerprints;
        // The names are compared with the output of the openssl program and not with Thumbprint,
        // so a mistake in that helper can't hide one in the importer.
        for (int i = 1; i <= 3; ++i) {
            const std::string command = "openssl x509 -noout -fingerprint -sha1 -in " +
                                        PemPath("rsa-test-root-" + std::to_string(i));
            std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
            ASSERT_TRUE(pipe);
            char line[256] = {};
            ASSERT_NE(std::fgets(line, sizeof line, pipe.get()), nullptr);
            std::string text = line;
            // The label before the equals sign has to go first, because it contains letters that
            // would pass as hex digits. What follows, such as AB:CD, then becomes ABCD once the
            // colons are dropped.
            text = text.substr(text.find('=') + 1);
            std::string hex;
            for (char c : text)
                if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
            fingerprints.insert(hex);
        }
        EXPECT_EQ(RootKeyNames(), fingerprints);
    }
    // CA certificates have no place among the user's own certificates.
    EXPECT_EQ(StoreCerts(kUser, u"MY").size(), 0U);
}

// The retired demo CAs as the deletion tables name them.
struct RetiredCerts {
    // Both lists are filled hierarchy by hierarchy, and the case for the older SM2 table relies on
    // that order for its indexes.
    std::vector<std::string> intermediates, roots;
};

// Reads hierarchies 1 up to the given number, each with one root and at most two intermediates. An
// intermediate whose file is missing is skipped, because some hierarchies have just one; callers
// that need them all check the count.
RetiredCerts LoadRetired(const std::string& prefix, int hierarchies)
{
    RetiredCerts retired;
    for (int h = 1; h <= hierarchies; ++h) {
        const std::string base = "retired-" + prefix + "-" + std::to_string(h);
        retired.roots.push_back(Der(base + "-root"));
        for (int s = 1; s <= 2; ++s)
            if (std::string der = Der(base + "-sub-" + std::to_string(s)); !der.empty())
                retired.intermediates.push_back(der);
    }
    return retired;
}

TEST_F(CertChainTest, RetiredCAsAreRemovedAndTheUsersRootStays)
{
    RetiredCerts retired = LoadRetired("rsa", 4);
    const RetiredCerts sm2 = LoadRetired("sm2", 3);
    // Four roots and five intermediates; the SM2 set has three and five. A lost intermediate file
    // would otherwise just make the case test less.
    ASSERT_EQ(retired.intermediates.size() + retired.roots.size(), 9U);
    ASSERT_EQ(sm2.intermediates.size() + sm2.roots.size(), 8U);
    retired.intermediates.insert(retired.intermediates.end(), sm2.intermediates.begin(),
                                 sm2.intermediates.end());
    retired.roots.insert(retired.roots.end(), sm2.roots.begin(), sm2.roots.end());
    // A current intermediate that must survive; without it, a deletion that emptied the whole
    // store would pass too.
    const std::string kept = Der("rsa-production-sub-1");
    for (const std::string& der : retired.intermediates) {
        // The user's view holds the machine's certificates: the user's copy goes in first.
        Plant(kUser, u"CA", der);
        Plant(kMachine, u"CA", der);
    }
    // Roots are planted in three places. The deletions must clear the machine's two and leave the
    // copy in the user's own ROOT store.
    for (const std::string& der : retired.roots) {
        Plant(kUser, u"ROOT", der);
        Plant(kMachine, u"CA", der);
        Plant(kMachine, u"ROOT", der);
    }
    Plant(kMachine, u"CA", kept);
    // Four RSA and three SM2 roots. The user's copies don't count here, as they aren't under the
    // machine's key.
    ASSERT_EQ(RootKeyNames().size(), 7U);

    EXPECT_EQ(DeleteRSADiscardCert(), VELM_OK);
    EXPECT_EQ(DeleteSM2DiscardCert(), VELM_OK);
    EXPECT_EQ(StoreCerts(kMachine, u"CA"), std::multiset<std::string>{kept});
    // The kept certificate was planted for the machine only and appears here through the user's
    // view. The user's own copies of the retired intermediates are gone.
    EXPECT_EQ(StoreCerts(kUser, u"CA"), std::multiset<std::string>{kept});
    EXPECT_TRUE(RootKeyNames().empty());
    // The machine's roots are gone by now, so what this view still shows are the user's own
    // copies.
    EXPECT_EQ(StoreCerts(kUser, u"ROOT"),
              std::multiset<std::string>(retired.roots.begin(), retired.roots.end()));
    // A second run finds nothing more.
    EXPECT_EQ(DeleteRSADiscardCert(), VELM_OK);
    EXPECT_EQ(StoreCerts(kMachine, u"CA"), std::multiset<std::string>{kept});
}

TEST_F(CertChainTest, OlderSM2TableStopsAtItsFifthRow)
{
    // The five intermediates are in order of hierarchy, so the last two, at indexes 3 and 4,
    // belong to the third.
    const RetiredCerts sm2 = LoadRetired("sm2", 3);
    for (const std::string& der : sm2.intermediates)
        Plant(kMachine, u"CA", der);
    EXPECT_EQ(DeleteSM2DiscardCert(kQuessaCertChainBuild), VELM_OK);
    // The third hierarchy's two intermediates are beyond the first five rows.
    EXPECT_EQ(StoreCerts(kMachine, u"CA"),
              (std::multiset<std::string>{sm2.intermediates[3], sm2.intermediates[4]}));
}

TEST_F(CertChainTest, WithoutAdministratorRightsNothingMachineWideChanges)
{
    const std::string retiredSub = Der("retired-rsa-1-sub-1");
    const std::string retiredRoot = Der("retired-rsa-1-root");
    Plant(kMachine, u"CA", retiredRoot);
    Plant(kMachine, u"ROOT", retiredRoot);
    Plant(kUser, u"CA", retiredSub); // only in the user's store
    // The state is recorded after planting, to be compared once the calls without rights have run.
    const auto machineCA = StoreCerts(kMachine, u"CA");
    const auto roots = RootKeyNames();
    {
        // The setting lasts until the end of the block, so the deletion after it runs with rights
        // again.
        ScopedSetting readOnly("ZELVANE_HKLM_READONLY", "1");
        // The deletion returns VELM_OK although it could remove nothing, so its result doesn't
        // tell a caller whether the certificates are gone. The import does report an error.
        EXPECT_EQ(DeleteRSADiscardCert(), VELM_OK);
        EXPECT_EQ(Import(LoadChain("rsa-production").xml), static_cast<ErrorCode>(0x80070005));
        EXPECT_EQ(StoreCerts(kMachine, u"CA"), machineCA);
        EXPECT_EQ(RootKeyNames(), roots);
        // The machine step failed, so the user's step was not tried.
        EXPECT_EQ(StoreCerts(kUser, u"CA").count(retiredSub), 1U);
    }
    // The same call now gets through the machine step and goes on to the user's store, which shows
    // that only the missing rights held it back.
    EXPECT_EQ(DeleteRSADiscardCert(), VELM_OK);
    EXPECT_EQ(StoreCerts(kUser, u"CA").count(retiredSub), 0U);
    EXPECT_TRUE(RootKeyNames().empty());
}

TEST_F(CertChainTest, WithoutComTheDeletionsHappenAndImportsFail)
{
    Plant(kMachine, u"CA", Der("retired-sm2-2-sub-1"));
    ErrorCode nImport = VELM_OK, nCheck = VELM_OK;
    // COM is started per thread and SetUp did so only for the test's own, so this new thread runs
    // without it. The results are written through references and may be read only after the join.
    std::thread([&] {
        DeleteSM2DiscardCert();
        nImport = Import(LoadChain("sm2-test").xml);
        nCheck = Check(LoadChain("sm2-test").xml);
    }).join();
    EXPECT_EQ(nImport, CO_E_NOTINITIALIZED);
    EXPECT_EQ(nCheck, CO_E_NOTINITIALIZED);
    // The planted intermediate is gone, so the deletion did its work without COM. The store being
    // empty also shows that the failed import added nothing.
    EXPECT_TRUE(StoreCerts(kMachine, u"CA").empty());
    EXPECT_TRUE(RootKeyNames().empty());
}

TEST_F(CertChainTest, ChainCheck)
{
    const Chain production = LoadChain("rsa-production");
    const Chain test = LoadChain("rsa-test");
    const Chain sm2 = LoadChain("sm2-test");
    // Nothing has been installed yet, so the chain must be reported as missing.
    EXPECT_EQ(Check(production.xml), CRYPT_E_NOT_FOUND);
    ASSERT_EQ(Import(production.xml), VELM_OK);
    ASSERT_EQ(Import(test.xml), VELM_OK);
    const auto machineCA = StoreCerts(kMachine, u"CA");
    const auto roots = RootKeyNames();
    // Checking twice shows that the first check neither changes nor remembers anything that would
    // alter the second. The SM2 chain was never imported and has to stay missing both times.
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(Check(production.xml), VELM_OK);
        EXPECT_EQ(Check(test.xml), VELM_OK);
        EXPECT_EQ(Check(sm2.xml), CRYPT_E_NOT_FOUND);
    }
    // The check installs nothing.
    EXPECT_EQ(StoreCerts(kMachine, u"CA"), machineCA);
    EXPECT_EQ(RootKeyNames(), roots);
    // The user's view includes the machine's certificates, so equal sizes mean that the user's own
    // store gained none.
    EXPECT_TRUE(StoreCerts(kUser, u"CA").size() == machineCA.size());

    // The SM2 chain present: a root only in "CA", or an intermediate only in "ROOT", is missing.
    const struct {
        const char* what;
        const char* rootStore;
        const char* subStore;
        ErrorCode code;
    } rows[] = {
        {"as installed", "ROOT", "CA", VELM_OK},
        {"root only in CA", "CA", "CA", CRYPT_E_NOT_FOUND},
        {"intermediate only in ROOT", "ROOT", "ROOT", CRYPT_E_NOT_FOUND},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir home;
        ScopedSetting homeSetting("ZELVANE_HOME", home.Path().c_str());
        // The certificates are planted directly because an import would put each in its proper
        // store, and the last two rows need them in the wrong one.
        for (int i = 1; i <= 3; ++i) {
            const std::string n = std::to_string(i);
            Plant(kMachine, Wide(row.rootStore).c_str(), Der("sm2-test-root-" + n));
            Plant(kMachine, Wide(row.subStore).c_str(), Der("sm2-test-sub-" + n));
        }
        EXPECT_EQ(Check(sm2.xml), row.code);
    }
}

TEST_F(CertChainTest, OldSystemsSkipSha256Certificates)
{
    const Chain production = LoadChain("rsa-production");
    const Chain sm2 = LoadChain("sm2-test");
    // Everything but one intermediate.
    ASSERT_EQ(Import(production.xml), VELM_OK);
    // The import above installed the full chain; one intermediate is now taken out, so a check
    // that looks at every certificate must fail.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, kMachine, u"CA");
    ASSERT_NE(store, nullptr);
    const std::string missing = Der("rsa-production-sub-2");
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
    // Enumeration frees the context it moves on from. Breaking out keeps the one that matched,
    // which the deletion below needs.
    for (; cert != nullptr; cert = CertEnumCertificatesInStore(store, cert))
        if (std::string(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded) ==
            missing)
            break;
    ASSERT_NE(cert, nullptr);
    // The call frees the context whether or not it succeeds, so it must not be freed again.
    ASSERT_TRUE(CertDeleteCertificateFromStore(cert));
    CertCloseStore(store, 0);

    // The versions come in pairs around the points where support begins: 5.1.2 lacks it and 5.1.3
    // has it, 5.2.2 server lacks it and 6.0 server has it.
    const struct {
        const char* version;
        bool supportsSha256;
        // VELM_OK for the RSA chain means that the missing intermediate was not looked for. The
        // SM2 chain was never installed, so it has to be reported missing whatever the version.
        ErrorCode rsa, sm2;
    } rows[] = {
        {nullptr, true, CRYPT_E_NOT_FOUND, CRYPT_E_NOT_FOUND},
        {"5.1.2", false, VELM_OK, CRYPT_E_NOT_FOUND},
        {"5.1.3", true, CRYPT_E_NOT_FOUND, CRYPT_E_NOT_FOUND},
        {"5.2.2 server", false, VELM_OK, CRYPT_E_NOT_FOUND},
        {"6.0 server", true, CRYPT_E_NOT_FOUND, CRYPT_E_NOT_FOUND},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version != nullptr ? row.version : "(default)");
        ScopedSetting version("ZELVANE_WINDOWS_VERSION", row.version);
        EXPECT_EQ(CheckIsSystemSupportSHA256(), row.supportsSha256);
        EXPECT_EQ(Check(production.xml), row.rsa);
        // SM2 certificates are looked at on every system.
        EXPECT_EQ(Check(sm2.xml), row.sm2);
    }
}

TEST_F(CertChainTest, EveryShippedRootIsNamedByItsThumbprint)
{
    // The order of the roots in a document matches the numbers in the PEM names, counted from 1:
    // entryPoints[0] belongs to root-1.
    const struct {
        const char* name;
        size_t roots;
    } chains[] = {{"rsa-production", 3}, {"rsa-test", 3}, {"sm2-production", 4}, {"sm2-test", 3}};
    for (const auto& c : chains) {
        SCOPED_TRACE(c.name);
        const Chain chain = LoadChain(c.name);
        ASSERT_EQ(chain.entryPoints.size(), c.roots);
        for (size_t i = 0; i < c.roots; ++i)
            EXPECT_EQ(chain.entryPoints[i],
                      Thumbprint(Der(std::string(c.name) + "-root-" + std::to_string(i + 1))));
        // The four chains go into the same home one after another, so each import also has to cope
        // with what the earlier ones left.
        EXPECT_EQ(Import(chain.xml), VELM_OK);
        EXPECT_EQ(Check(chain.xml), VELM_OK);
    }
    // The roots add up to 3 + 3 + 4 + 3 = 13. Reaching the full sum shows that no two chains share
    // a root and that no import removed another's.
    EXPECT_EQ(RootKeyNames().size(), 13U);
    EXPECT_EQ(StoreCerts(kMachine, u"CA").size(), 13U);
}

} // namespace
