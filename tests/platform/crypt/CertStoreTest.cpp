/*
 * Tests certificate stores through the Win32 certificate calls: stores held in memory, kept in the
 * registry, and read from PKCS#7 data. The free functions open stores, load fixture certificates
 * and list a store's display names, which the tests compare in order. System stores keep their
 * state in the registry, so a test can close a store, inspect or damage the keys behind it, and
 * open it again to see what loads. The last test forks processes that change one store while
 * others search it, and each sends its step counts back over a pipe.
 */
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/registry/Registry.h"
#include "tests/platform/crypt/CryptTestSupport.h"
#include "tests/support/RunQuietly.h"

#include <chrono>
#include <functional>
#include <iostream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using StorePtr = CertStorePtr;

// Gives an owning pointer, null when the open fails, with the cause left in GetLastError. The high
// word of flags picks the location (current user or local machine); the rest are options such as
// CERT_STORE_READONLY_FLAG.
StorePtr OpenSystem(const char16_t* name, DWORD flags)
{
    return StorePtr(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, name));
}

std::vector<std::u16string> Names(HCERTSTORE store)
{
    std::vector<std::u16string> names;
    PCCERT_CONTEXT cert = nullptr;
    // Each call frees the context passed in and returns the next, so nothing is left to free when
    // the loop ends. An early exit from the loop would have to free cert itself.
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        WCHAR name[128];
        CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 128);
        names.emplace_back(name);
    }
    // Null can also mean an error; CRYPT_E_NOT_FOUND says that the listing reached its end, which
    // holds for an empty store too.
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());
    return names;
}

bool Add(HCERTSTORE store, const char* file, DWORD disposition = CERT_STORE_ADD_NEW)
{
    std::vector<BYTE> der = FixtureDer(file);
    return CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                            static_cast<DWORD>(der.size()), disposition,
                                            nullptr) != FALSE;
}

// Gives the SHA-1 of the DER as 40 uppercase hex digits, the form of the registry key names below.
// The high nibble comes first: byte 0xA7 becomes "A7". Digits sort before letters, so comparing
// two such strings orders them as their raw hashes would be.
std::u16string Thumbprint(const char* file)
{
    std::vector<BYTE> der = FixtureDer(file);
    unsigned char sha1[20];
    unsigned int len = 0;
    EVP_Digest(der.data(), der.size(), sha1, &len, EVP_sha1(), nullptr);
    std::u16string hex;
    for (unsigned char b : sha1) {
        hex += u"0123456789ABCDEF"[b >> 4];
        hex += u"0123456789ABCDEF"[b & 0xF];
    }
    return hex;
}

// Adds nothing to StateRootTest. The tests count on system stores being empty at the start: they
// take the first certificate listed in MY to be the one just added.
class CertStore : public StateRootTest {};

TEST_F(CertStore, MemoryStoreDispositions)
{
    StorePtr store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    ASSERT_NE(nullptr, store);
    EXPECT_TRUE(Names(store.get()).empty());
    ASSERT_TRUE(Add(store.get(), "alice-rsa.pem"));
    ASSERT_TRUE(Add(store.get(), "bob-rsa.pem"));
    EXPECT_FALSE(Add(store.get(), "alice-rsa.pem", CERT_STORE_ADD_NEW));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_EXISTS), GetLastError());
    EXPECT_TRUE(Add(store.get(), "alice-rsa.pem", CERT_STORE_ADD_USE_EXISTING));
    EXPECT_EQ((std::vector<std::u16string>{u"Alice", u"Bob, Jr."}), Names(store.get()));
    // Replacing drops the old entry and appends the new one, so Alice moves behind Bob;
    // CERT_STORE_ADD_USE_EXISTING above left her in place.
    EXPECT_TRUE(Add(store.get(), "alice-rsa.pem", CERT_STORE_ADD_REPLACE_EXISTING));
    EXPECT_EQ((std::vector<std::u16string>{u"Bob, Jr.", u"Alice"}), Names(store.get()));
    // CERT_STORE_ADD_ALWAYS accepts a duplicate: the store now holds Bob, Alice and Bob again,
    // hence three names.
    EXPECT_TRUE(Add(store.get(), "bob-rsa.pem", CERT_STORE_ADD_ALWAYS));
    EXPECT_EQ(3u, Names(store.get()).size());

    // USE_EXISTING hands back the stored context, with the new context's properties merged.
    ContextPtr carol = FixtureContext("carol-sm2.pem");
    const char16_t friendly[] = u"Carol";
    // sizeof counts the terminating null, so the blob is 6 * 2 = 12 bytes long.
    CRYPT_DATA_BLOB blob{sizeof friendly, reinterpret_cast<BYTE*>(const_cast<char16_t*>(friendly))};
    ASSERT_TRUE(
        CertSetCertificateContextProperty(carol.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    PCCERT_CONTEXT first = nullptr, second = nullptr;
    ASSERT_TRUE(
        CertAddCertificateContextToStore(store.get(), carol.get(), CERT_STORE_ADD_NEW, &first));
    EXPECT_NE(carol.get(), first);
    EXPECT_EQ(store.get(), first->hCertStore);
    ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), carol.get(),
                                                 CERT_STORE_ADD_USE_EXISTING, &second));
    // The second add returned another reference to the context stored by the first. Each reference
    // is released once: second by CertFreeCertificateContext, first by the delete.
    EXPECT_EQ(first, second);
    DWORD cb = 0;
    EXPECT_TRUE(
        CertGetCertificateContextProperty(second, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &cb));
    CertFreeCertificateContext(second);

    EXPECT_TRUE(CertDeleteCertificateFromStore(first)); // frees the context too
    EXPECT_EQ(3u, Names(store.get()).size());
}

TEST_F(CertStore, FindTypes)
{
    StorePtr store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    for (const char* file : {"root-rsa.pem", "alice-rsa.pem", "bob-rsa.pem", "carol-sm2.pem"})
        ASSERT_TRUE(Add(store.get(), file));
    ContextPtr alice = FixtureContext("alice-rsa.pem");
    ContextPtr root = FixtureContext("root-rsa.pem");
    std::vector<BYTE> sha1(20);
    DWORD cb = 20;
    CertGetCertificateContextProperty(alice.get(), CERT_SHA1_HASH_PROP_ID, sha1.data(), &cb);
    CRYPT_HASH_BLOB hash{20, sha1.data()};
    std::vector<BYTE> keyId(64);
    // cb goes in as the buffer's capacity, 64, and comes back as the identifier's real length, so
    // keyIdBlob has to be built after the call.
    cb = 64;
    CertGetCertificateContextProperty(alice.get(), CERT_KEY_IDENTIFIER_PROP_ID, keyId.data(), &cb);
    CRYPT_HASH_BLOB keyIdBlob{cb, keyId.data()};
    CERT_ID byIssuer{};
    byIssuer.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    // These blobs still point into alice's decoded data, so alice must outlive the searches.
    byIssuer.IssuerSerialNumber.Issuer = alice->pCertInfo->Issuer;
    byIssuer.IssuerSerialNumber.SerialNumber = alice->pCertInfo->SerialNumber;
    CERT_ID byKey{};
    byKey.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
    byKey.KeyId = keyIdBlob;

    // What para points to depends on the find type: a blob, a context, a CERT_INFO, a CERT_ID or
    // text. The text rows differ in case from the names ("example" against "Example"), so the text
    // search must ignore case. Three of the four certificates name the RSA root as issuer; the
    // remaining one matches "SM2 ROOT".
    struct Case {
        const char* name;
        DWORD type;
        const void* para;
        int matches;
    } cases[] = {
        {"any", CERT_FIND_ANY, nullptr, 4},
        {"sha1", CERT_FIND_SHA1_HASH, &hash, 1},
        {"existing", CERT_FIND_EXISTING, alice.get(), 1},
        {"subject cert", CERT_FIND_SUBJECT_CERT, alice->pCertInfo, 1},
        {"cert id issuer", CERT_FIND_CERT_ID, &byIssuer, 1},
        {"cert id key", CERT_FIND_CERT_ID, &byKey, 1},
        {"key identifier", CERT_FIND_KEY_IDENTIFIER, &keyIdBlob, 1},
        {"issuer name", CERT_FIND_ISSUER_NAME, &root->pCertInfo->Subject, 3},
        {"subject name", CERT_FIND_SUBJECT_NAME, &alice->pCertInfo->Subject, 1},
        {"subject text", CERT_FIND_SUBJECT_STR_W, u"example", 3},
        {"issuer text", CERT_FIND_ISSUER_STR_W, u"SM2 ROOT", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int found = 0;
        PCCERT_CONTEXT cert = nullptr;
        // Like the enumeration, the search frees the context passed in and continues after it, so
        // counting to the end leaves nothing to free.
        while ((cert = CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, c.type, c.para,
                                                  cert)) != nullptr) {
            ++found;
        }
        EXPECT_EQ(c.matches, found);
        EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());
    }
    // An unsupported find type must be distinguishable from a search without matches: it gives
    // E_INVALIDARG, not CRYPT_E_NOT_FOUND.
    EXPECT_EQ(nullptr, CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, 0x00990000,
                                                  nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GetLastError());
}

// Follows one certificate from the store into the registry, through a second process, and out
// again. The spellings MY, my and My must all open the same store.
TEST_F(CertStore, SystemStoresLiveInTheRegistry)
{
    {
        StorePtr my = OpenSystem(u"MY", CERT_SYSTEM_STORE_CURRENT_USER);
        ASSERT_NE(nullptr, my);
        ASSERT_TRUE(Add(my.get(), "alice-rsa.pem"));
        PCCERT_CONTEXT alice = CertEnumCertificatesInStore(my.get(), nullptr);
        ASSERT_NE(nullptr, alice);
        std::u16string container = u"c1";
        std::u16string provider = MS_ENH_RSA_AES_PROV_W;
        CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), PROV_RSA_AES, 0, 0,
                                 nullptr,          AT_KEYEXCHANGE};
        ASSERT_TRUE(CertSetCertificateContextProperty(alice, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        CertFreeCertificateContext(alice);
    }
    // Where it is kept: one key per thumbprint, the "Blob" ending in the certificate entry.
    std::u16string path = u"Software\\Microsoft\\SystemCertificates\\MY\\Certificates\\" +
                          Thumbprint("alice-rsa.pem");
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key));
    DWORD cb = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"Blob", nullptr, nullptr, nullptr, &cb));
    std::vector<BYTE> blob(cb);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"Blob", nullptr, nullptr, blob.data(), &cb));
    RegCloseKey(key);
    std::vector<BYTE> der = FixtureDer("alice-rsa.pem");
    // The strict comparison requires something ahead of the certificate entry, such as the key
    // information set above.
    ASSERT_GT(blob.size(), der.size() + 12);
    // Counts back from the end over the data and its 12-byte header. A blob of 1000 bytes holding
    // an 800-byte certificate has its last entry at 1000 - 800 - 12 = 188.
    const BYTE* entry = blob.data() + blob.size() - der.size() - 12;
    EXPECT_EQ(32, entry[0]);
    EXPECT_EQ(1, entry[4]);
    // Lengths are little-endian: bytes 45 03 give 0x0345 = 837. Two of the four bytes are read,
    // enough for a certificate below 65536 bytes.
    EXPECT_EQ(der.size(), static_cast<size_t>(entry[8] | (entry[9] << 8)));
    EXPECT_EQ(0, std::memcmp(entry + 12, der.data(), der.size()));

    // A second process sees the certificate and its key information.
    pid_t child = fork();
    if (child == 0) {
        StorePtr my = OpenSystem(u"my", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG);
        PCCERT_CONTEXT alice = my ? CertEnumCertificatesInStore(my.get(), nullptr) : nullptr;
        DWORD size = 0;
        bool ok = alice != nullptr && CertGetCertificateContextProperty(
                                          alice, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size);
        CertFreeCertificateContext(alice);
        // _exit skips destructors and exit handlers, so the child neither runs the rest of the
        // test program nor flushes output buffered by the parent a second time.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    StorePtr my = OpenSystem(u"My", CERT_SYSTEM_STORE_CURRENT_USER);
    PCCERT_CONTEXT alice = CertEnumCertificatesInStore(my.get(), nullptr);
    ASSERT_NE(nullptr, alice);
    // The delete frees the context and must remove the thumbprint's whole key, not just its value,
    // for the open below to report ERROR_FILE_NOT_FOUND.
    ASSERT_TRUE(CertDeleteCertificateFromStore(alice));
    EXPECT_EQ(static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND),
              RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key));
    // The temporary store lives until the end of the full expression, so it is still open while
    // Names walks it.
    EXPECT_TRUE(Names(OpenSystem(u"MY", CERT_SYSTEM_STORE_CURRENT_USER).get()).empty());
}

// Checks that the user's ROOT lists its own certificates and then the machine's, that the
// machine's ROOT does not show the user's, and that MY is not combined in this way.
TEST_F(CertStore, UserRootIncludesTheMachineRoot)
{
    {
        StorePtr machine = OpenSystem(u"ROOT", CERT_SYSTEM_STORE_LOCAL_MACHINE);
        ASSERT_TRUE(Add(machine.get(), "root-rsa.pem"));
        StorePtr user = OpenSystem(u"ROOT", CERT_SYSTEM_STORE_CURRENT_USER);
        ASSERT_TRUE(Add(user.get(), "root-sm2.pem"));
        // This is the machine's MY, whatever the variable's name. Bob goes in to show below that
        // the user's MY stays empty.
        StorePtr userMy = OpenSystem(u"MY", CERT_SYSTEM_STORE_LOCAL_MACHINE);
        ASSERT_TRUE(Add(userMy.get(), "bob-rsa.pem"));
    }
    EXPECT_EQ((std::vector<std::u16string>{u"Zelvane SM2 Root", u"Zelvane Test Root"}),
              Names(OpenSystem(u"ROOT", CERT_SYSTEM_STORE_CURRENT_USER).get()));
    EXPECT_EQ(std::vector<std::u16string>{u"Zelvane Test Root"},
              Names(OpenSystem(u"ROOT", CERT_SYSTEM_STORE_LOCAL_MACHINE).get()));
    EXPECT_TRUE(Names(OpenSystem(u"MY", CERT_SYSTEM_STORE_CURRENT_USER).get()).empty());

    // Without administrator rights the machine's stores open only for reading.
    setenv("ZELVANE_HKLM_READONLY", "1", 1);
    EXPECT_EQ(nullptr, OpenSystem(u"ROOT", CERT_SYSTEM_STORE_LOCAL_MACHINE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    StorePtr readOnly =
        OpenSystem(u"ROOT", CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG);
    ASSERT_NE(nullptr, readOnly);
    // The codes differ by step: opening for writing and deleting report the Win32
    // ERROR_ACCESS_DENIED, while adding to a store opened read-only reports the HRESULT
    // E_ACCESSDENIED.
    EXPECT_FALSE(Add(readOnly.get(), "alice-rsa.pem"));
    EXPECT_EQ(static_cast<DWORD>(E_ACCESSDENIED), GetLastError());
    // The user's view still works; its machine certificates cannot be deleted from there.
    StorePtr user = OpenSystem(u"ROOT", CERT_SYSTEM_STORE_CURRENT_USER);
    ASSERT_NE(nullptr, user);
    ContextPtr root = FixtureContext("root-rsa.pem");
    PCCERT_CONTEXT found = CertFindCertificateInStore(user.get(), X509_ASN_ENCODING, 0,
                                                      CERT_FIND_EXISTING, root.get(), nullptr);
    ASSERT_NE(nullptr, found);
    // The delete takes over the context even when it fails, so found must not be freed or used
    // afterwards.
    EXPECT_FALSE(CertDeleteCertificateFromStore(found));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_EQ(2u, Names(user.get()).size());
}

TEST_F(CertStore, OpeningRules)
{
    // With CERT_STORE_OPEN_EXISTING_FLAG an unknown store is refused instead of created.
    // ADDRESSBOOK opens under the same flag although the test has put nothing in it.
    EXPECT_EQ(nullptr, OpenSystem(u"Custom",
                                  CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_NE(nullptr, OpenSystem(u"ADDRESSBOOK",
                                  CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG));
    // A store's name becomes part of a registry path, so a backslash would lead to another key:
    // the second name would land one level below the MY store.
    for (const char16_t* bad : {u"", u"MY\\Certificates", u"..\\..\\x"}) {
        SCOPED_TRACE(std::u16string(bad).size());
        EXPECT_EQ(nullptr, OpenSystem(bad, CERT_SYSTEM_STORE_CURRENT_USER));
    }
    EXPECT_EQ(nullptr, OpenSystem(u"MY", 0x00030000)); // a location without a hive here
    EXPECT_EQ(nullptr, CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                                     nullptr));

    // A store stays until its last context goes.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(Add(store, "alice-rsa.pem"));
    PCCERT_CONTEXT alice = CertEnumCertificatesInStore(store, nullptr);
    // The check flag makes the close report contexts still in use. The caller's handle is given up
    // even though the call returns FALSE; alice alone keeps the store's memory from here on.
    EXPECT_FALSE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_PENDING_CLOSE), GetLastError());
    EXPECT_EQ(store, alice->hCertStore);
    EXPECT_EQ(3u, alice->pCertInfo->SerialNumber.cbData);
    CertFreeCertificateContext(alice);
}

// Opens a store from PKCS#7 bytes and checks the order of its certificates. Input that is cut
// short or of another kind must give null, not an empty store.
TEST_F(CertStore, Pkcs7Store)
{
    std::vector<BYTE> p7b = ReadBytes(CryptDataPath("chain-rsa.p7b"));
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(p7b.size()), p7b.data()};
    StorePtr store(CertOpenStore(CERT_STORE_PROV_PKCS7, 0, 0, 0, &blob));
    ASSERT_NE(nullptr, store);
    EXPECT_EQ((std::vector<std::u16string>{u"Zelvane Test Root", u"Alice"}), Names(store.get()));

    std::vector<BYTE> cut(p7b.begin(), p7b.begin() + static_cast<long>(p7b.size() / 2));
    CRYPT_DATA_BLOB bad{static_cast<DWORD>(cut.size()), cut.data()};
    EXPECT_EQ(nullptr, CertOpenStore(CERT_STORE_PROV_PKCS7, 0, 0, 0, &bad));
    // A certificate is well-formed DER, so it must be turned down for what it contains, not for a
    // broken encoding.
    std::vector<BYTE> der = FixtureDer("alice-rsa.pem");
    CRYPT_DATA_BLOB notPkcs7{static_cast<DWORD>(der.size()), der.data()};
    EXPECT_EQ(nullptr, CertOpenStore(CERT_STORE_PROV_PKCS7, 0, 0, 0, &notPkcs7));
}

TEST_F(CertStore, DamagedRegistryEntriesArePassedOver)
{
    StorePtr my = OpenSystem(u"MY", CERT_SYSTEM_STORE_CURRENT_USER);
    ASSERT_TRUE(Add(my.get(), "alice-rsa.pem"));
    // The rows after the empty one mimic the stored layout, a 12-byte header and then the data. In
    // the second row the length bytes FF FF 00 00 mean 65535, but one byte follows. In the last
    // row the length of 2 is correct and 30 00 is an empty SEQUENCE, so only parsing it as a
    // certificate can reject it.
    const std::vector<BYTE> blobs[] = {
        {},                                                // empty
        {32, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0x30}, // length past the end
        {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},              // no certificate entry
        {32, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0x30, 0x00}, // not a certificate
    };
    int n = 0;
    for (const std::vector<BYTE>& blob : blobs) {
        // Names the keys BAD0 to BAD3; a single digit is appended, which suffices for ten rows.
        std::u16string path = u"Software\\Microsoft\\SystemCertificates\\MY\\Certificates\\BAD" +
                              std::u16string(1, static_cast<char16_t>(u'0' + n++));
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &key, nullptr));
        RegSetValueExW(key, u"Blob", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
        RegCloseKey(key);
    }
    // Opens the store afresh so that the damaged entries are read; my was opened before they
    // existed.
    EXPECT_EQ(std::vector<std::u16string>{u"Alice"},
              Names(OpenSystem(u"MY", CERT_SYSTEM_STORE_CURRENT_USER).get()));
}

// What a worker process did before its deadline.
struct Tally {
    unsigned done = 0;
    unsigned failed = 0;
};

// Runs work in a child process until the deadline; Collect waits for it and returns its tally.
class Worker {
public:
    // The pipe is made before the fork so that both processes hold it. In the child the
    // constructor never returns: it loops over work and exits. If pipe or fork fails, m_pid is -1
    // and Collect reports a failure.
    Worker(std::chrono::steady_clock::time_point deadline, std::function<bool()> work)
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            Tally tally;
            // The clock is read between steps only, so a step begun just before the deadline still
            // runs to its end.
            while (std::chrono::steady_clock::now() < deadline)
                ++(work() ? tally.done : tally.failed);
            _exit(write(fds[1], &tally, sizeof tally) == sizeof tally ? 0 : 1);
        }
        // The parent must close its write end, or the read in Collect would wait forever on a
        // child that died without writing.
        close(fds[1]);
        m_fd = fds[0];
    }
    // To be called once per worker, since it closes the descriptor and reaps the child.
    Tally Collect()
    {
        // Starts with one failed step, so a worker that never ran, or whose tally did not arrive
        // whole, breaks the test's demand for zero failures.
        Tally tally{0, 1};
        if (m_pid <= 0) return tally;
        if (read(m_fd, &tally, sizeof tally) != sizeof tally) tally = Tally{0, 1};
        close(m_fd);
        int status = 0;
        waitpid(m_pid, &status, 0);
        return tally;
    }

private:
    // The class has no destructor, so a growing vector can copy workers without closing anything.
    // Copies share the process and the descriptor; just one of them may be collected.
    pid_t m_pid = -1;
    int m_fd = -1;
};

// Other processes import and delete certificates whose thumbprints sort before the watched
// one, so every change shifts its position in the store's listing; hosts selecting it meanwhile
// must find it every time.
TEST_F(CertStore, ACertificateIsFoundWhileOthersComeAndGo)
{
    const std::string watched = "alice-rsa.pem";
    const char* churned[][2] = {{"root-sm2.pem", "carol-sm2.pem"}, {"bob-rsa.pem", "root-rsa.pem"}};
    // Guards the premise of the test: with other fixtures the order could change, and the churn
    // would no longer move the watched certificate.
    for (const auto& pair : churned)
        for (const char* file : pair)
            ASSERT_LT(Thumbprint(file), Thumbprint(watched.c_str())) << file;
    {
        StorePtr my = OpenSystem(u"MY", CERT_SYSTEM_STORE_CURRENT_USER);
        ASSERT_TRUE(Add(my.get(), watched.c_str()));
    }
    std::vector<BYTE> sha1(20);
    unsigned int cb = 0;
    std::vector<BYTE> der = FixtureDer(watched);
    EVP_Digest(der.data(), der.size(), sha1.data(), &cb, EVP_sha1(), nullptr);

    // Bounded in time, so that the suite stays quick on two cores.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // One churner is the store tool as a user runs it; the other makes its changes through the
    // store functions directly, which is quicker, so that the selections meet many changes.
    std::vector<Worker> churners, selectors;
    // One run of the tool a step (imports of both, then deletions of both), so that a loaded
    // machine overshoots the deadline by one run only.
    churners.emplace_back(deadline, [&churned, step = 0]() mutable {
        // Steps 0 and 1 import the first and second file, steps 2 and 3 delete them, and step 4
        // starts over. The counter lives in the closure, so it lasts for the child's whole run.
        const char* file = churned[0][step % 2];
        bool import = step++ % 4 < 2;
        std::u16string thumbprint = Thumbprint(file);
        return import
                   ? RunQuietly({ZELVANE_STORE_PROGRAM, "import-cert", "MY", CryptDataPath(file)})
                   : RunQuietly({ZELVANE_STORE_PROGRAM, "delete", "MY",
                                 std::string(thumbprint.begin(), thumbprint.end())});
    });
    churners.emplace_back(deadline, [&churned]() {
        StorePtr my = OpenSystem(u"MY", CERT_SYSTEM_STORE_CURRENT_USER);
        bool ok = my != nullptr;
        for (const char* file : churned[1])
            ok = ok && Add(my.get(), file);
        for (const char* file : churned[1]) {
            ContextPtr cert = FixtureContext(file);
            // Once ok is false nothing more is looked up or deleted. Add refuses duplicates, so a
            // certificate left behind makes the next step fail as well.
            PCCERT_CONTEXT stored =
                ok ? CertFindCertificateInStore(my.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                cert.get(), nullptr)
                   : nullptr;
            ok = stored != nullptr && CertDeleteCertificateFromStore(stored);
        }
        return ok;
    });
    // And one rewrites the watched certificate's own entry, its blob alternately growing and
    // shrinking by a friendly name, so that a load meets it between its size and its read.
    churners.emplace_back(deadline, [&sha1]() {
        StorePtr my = OpenSystem(u"MY", CERT_SYSTEM_STORE_CURRENT_USER);
        CRYPT_HASH_BLOB hash{20, sha1.data()};
        PCCERT_CONTEXT cert = my ? CertFindCertificateInStore(my.get(), X509_ASN_ENCODING, 0,
                                                              CERT_FIND_SHA1_HASH, &hash, nullptr)
                                 : nullptr;
        // Only the size matters: 512 bytes enter the stored blob, and setting the property to null
        // takes them out again.
        std::vector<BYTE> name(512, 'n');
        CRYPT_DATA_BLOB friendly{static_cast<DWORD>(name.size()), name.data()};
        bool ok =
            cert != nullptr &&
            CertSetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, 0, &friendly) &&
            CertSetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, 0, nullptr);
        CertFreeCertificateContext(cert);
        return ok;
    });
    for (int i = 0; i < 2; ++i) {
        selectors.emplace_back(deadline, [&sha1]() {
            // Opens the store anew for each selection, so that each one loads the entries while
            // they change.
            StorePtr my =
                OpenSystem(u"MY", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG);
            CRYPT_HASH_BLOB hash{20, sha1.data()};
            PCCERT_CONTEXT cert =
                my ? CertFindCertificateInStore(my.get(), X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH,
                                                &hash, nullptr)
                   : nullptr;
            CertFreeCertificateContext(cert);
            return cert != nullptr;
        });
    }
    unsigned changes = 0, found = 0, missed = 0;
    // The workers share one deadline and finished tallies wait in their pipes, so the order of
    // collecting does not matter.
    for (Worker& churner : churners) {
        Tally t = churner.Collect();
        changes += t.done;
        // Without this check, a churner that did nothing would let the selectors succeed against a
        // store at rest.
        EXPECT_GT(t.done, 0u);
        EXPECT_EQ(0u, t.failed) << "a change of the churned certificates failed";
    }
    for (Worker& selector : selectors) {
        Tally t = selector.Collect();
        found += t.done;
        missed += t.failed;
    }
    EXPECT_GT(found, 0u);
    EXPECT_EQ(0u, missed) << "of " << found + missed << " selections during " << changes
                          << " steps of changes";
    std::cout << "selections: " << found + missed << ", steps of changes: " << changes << "\n";
}

} // namespace
