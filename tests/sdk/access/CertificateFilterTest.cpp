/*
 * Checks certificate selection against real stores and key containers, comparing the display names
 * that survive a filter with the expected ones. Each fixture first prepares the state behind
 * StateRootTest: Filter adds three certificates without keys to MY, DemoProfile runs the store
 * tool as a separate program, and ToolImports leaves the importing to its test. The selection
 * calls then hand back vectors of certificate contexts or of container records. The tests read
 * names and key specs from these before releasing them, because the contexts belong to the caller
 * until FreeCertContextVector or RemoveAllUnregisteredCertificates takes them.
 */
#include "sdk/access/CertificateFilter.h"

#include "platform/crypt/CryptProviders.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/ContainerCertificate.h"
#include "tests/platform/crypt/CryptTestSupport.h"

#include <algorithm>
#include <sys/wait.h>

namespace {

// Copies the names out as strings, so the result stays usable after the contexts are freed. It
// takes no ownership: callers still release the certificates themselves. Names longer than 127
// characters would be cut to fit the buffer with its terminator.
std::vector<std::u16string> CommonNames(const std::vector<PCCERT_CONTEXT>& certs)
{
    std::vector<std::u16string> names;
    for (PCCERT_CONTEXT cert : certs) {
        WCHAR name[128];
        CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 128);
        names.emplace_back(name);
    }
    return names;
}

// Seeds MY with two RSA certificates and one SM2 certificate and attaches no key to them. That is
// why the cases asking for a private key or for a named provider expect an empty selection.
class Filter : public StateRootTest {
protected:
    void SetUp() override
    {
        StateRootTest::SetUp();
        HCERTSTORE my =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
        for (const char* file : {"alice-rsa.pem", "bob-rsa.pem", "carol-sm2.pem"}) {
            std::vector<BYTE> der = FixtureDer(file);
            // CERT_STORE_ADD_NEW fails if the certificate is already present, so seeding depends
            // on MY not holding these certificates beforehand.
            ASSERT_TRUE(CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, der.data(),
                                                         static_cast<DWORD>(der.size()),
                                                         CERT_STORE_ADD_NEW, nullptr));
        }
        CertCloseStore(my, 0);
    }
    // The names in the store's own order (a system store enumerates by thumbprint).
    std::vector<std::u16string> InStoreOrder(const std::vector<std::u16string>& names)
    {
        // Walks the unfiltered store and keeps the wanted names, so the order of the argument does
        // not matter. A name the store lacks is dropped silently, which would turn a misspelt
        // expectation into a shorter list.
        std::vector<PCCERT_CONTEXT> certs;
        EXPECT_EQ(VELM_OK, ExtractCertificatesFromLocalStore(certs));
        std::vector<std::u16string> ordered;
        for (const std::u16string& name : CommonNames(certs)) {
            if (std::find(names.begin(), names.end(), name) != names.end()) ordered.push_back(name);
        }
        FreeCertContextVector(certs);
        return ordered;
    }
    // Runs one filter over MY and reduces the result to names, freeing the contexts once the
    // strings are copied. A null filter is passed straight through.
    std::vector<std::u16string> Select(const CertFilter* filter)
    {
        std::vector<PCCERT_CONTEXT> certs;
        EXPECT_EQ(VELM_OK, FilterCertificatesfromLocalStore(filter, certs));
        std::vector<std::u16string> names = CommonNames(certs);
        FreeCertContextVector(certs);
        return names;
    }
};

// Each # ends an item, so n separators give n + 1 items: "a##b" yields a, an empty item and b.
// Empty text is still one empty item, while a null pointer yields none, and spaces around an item
// are kept.
TEST(ParseFilters, ItemsAreTakenLiterally)
{
    struct Case {
        const char16_t* text;
        std::vector<std::u16string> items;
    } cases[] = {
        {u"", {u""}},
        {u"Alice#", {u"Alice", u""}},
        {u"a##b", {u"a", u"", u"b"}},
        {u" CN=x #y", {u" CN=x ", u"y"}},
    };
    for (const Case& c : cases) {
        // The text length identifies the failing case, since the four lengths 0, 6, 4 and 8 all
        // differ.
        SCOPED_TRACE(std::u16string(c.text).size());
        std::vector<std::u16string> items;
        ParseFilters(c.text, items);
        EXPECT_EQ(c.items, items);
    }
    std::vector<std::u16string> none;
    ParseFilters(nullptr, none);
    EXPECT_TRUE(none.empty());
    // The vector is still empty after the null call, so the count of one below belongs to this
    // item alone. Its 300 characters are cut to 255.
    std::u16string longItem(300, u'x');
    ParseFilters(longItem.c_str(), none);
    ASSERT_EQ(1u, none.size());
    EXPECT_EQ(255u, none[0].size());
}

TEST_F(Filter, SelectsAsTheFilterSays)
{
    const std::vector<std::u16string> all = InStoreOrder({u"Alice", u"Bob, Jr.", u"Carol SM2"});
    // Guards the baseline: InStoreOrder would hide a missing certificate, and the cases expecting
    // everything would then compare against too short a list.
    EXPECT_EQ(3u, all.size());
    EXPECT_EQ(all, Select(nullptr));
    CertFilter empty{};
    EXPECT_EQ(all, Select(&empty));
    // The largest positive signed 64-bit tick count lies far beyond the expiry of the seeded
    // certificates, so a filter with this time selects none of them.
    FILETIME late = TicksToFileTime(0x7FFFFFFFFFFFFFFFull);
    // 8 + 292 = 300 characters. Cut to 255, the item is still CN=Alice followed by 247 x
    // characters, so it does not match Alice.
    std::u16string longName = u"CN=Alice" + std::u16string(292, u'x');
    struct Case {
        const char* name;
        // The rows fill, in order, subject, issuer, provider list, an entry left null throughout,
        // serial, key usage bits, key flag, algorithm OID and time. Null or zero leaves that
        // criterion out. OIDs are given as a stem of the full identifier, so 1.2.840.113549 covers
        // the RSA certificates.
        CertFilter filter;
        // Names may be listed in any order, because the loop below rearranges them to the store's
        // order.
        std::vector<std::u16string> selected;
    } cases[] = {
        {"empty subject text",
         {u"", nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr},
         all},
        {"trailing empty item",
         {u"Alice#", nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr},
         all},
        {"alternatives",
         {u"alice#BOB", nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr},
         {u"Alice", u"Bob, Jr."}},
        {"printed order",
         {u"CN=Alice, O=Example", nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr},
         {u"Alice"}},
        {"encoded order",
         {u"O=Example, CN=Alice", nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr},
         {}},
        {"first 255 characters",
         {longName.c_str(), nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr},
         {}},
        {"issuer",
         {nullptr, u"SM2 Root", nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr},
         {u"Carol SM2"}},
        {"digital signature",
         {nullptr, nullptr, nullptr, nullptr, nullptr, 0x80, 0, nullptr, nullptr},
         {u"Carol SM2"}},
        {"encipherment or signature",
         {nullptr, nullptr, nullptr, nullptr, nullptr, 0xA0, 0, nullptr, nullptr},
         {u"Alice", u"Carol SM2"}},
        {"serial",
         {nullptr, nullptr, nullptr, nullptr, u"0a0b0c", 0, 0, nullptr, nullptr},
         {u"Alice"}},
        {"RSA",
         {nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, "1.2.840.113549", nullptr},
         {u"Alice", u"Bob, Jr."}},
        {"SM2",
         {nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, "1.2.156.10197", nullptr},
         {u"Carol SM2"}},
        {"expired by then",
         {nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, &late},
         {}},
        {"provider list",
         {nullptr, nullptr, u"Microsoft", nullptr, nullptr, 0, 0, nullptr, nullptr},
         {}},
        {"empty provider list",
         {nullptr, nullptr, u"", nullptr, nullptr, 0, 0, nullptr, nullptr},
         all},
        {"list beginning ||",
         {nullptr, nullptr, u"||Microsoft", nullptr, nullptr, 0, 0, nullptr, nullptr},
         all},
        {"private key", {nullptr, nullptr, nullptr, nullptr, nullptr, 0, 1, nullptr, nullptr}, {}},
        {"flag 2 checks nothing",
         {nullptr, nullptr, nullptr, nullptr, nullptr, 0, 2, nullptr, nullptr},
         all},
    };
    // Subject items are alternatives compared without regard to case, and an empty item matches
    // everything, so "Alice#" selects all three. Usage bits are alternatives too: 0x80 finds only
    // Carol, while 0xA0, which is 0x80 | 0x20, also finds Alice through the 0x20 bit. A provider
    // list that is empty or starts with || sets no restriction.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(InStoreOrder(c.selected), Select(&c.filter));
    }
}

TEST_F(Filter, EmptyStoreGivesNothing)
{
    HCERTSTORE my =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    PCCERT_CONTEXT cert = nullptr;
    // Both calls consume a reference: the enumeration frees the context it is given as the
    // previous one, and the deletion frees its argument even on failure. Duplicating gives the
    // deletion its own reference and leaves the other for the next step of the loop.
    while ((cert = CertEnumCertificatesInStore(my, cert)) != nullptr)
        CertDeleteCertificateFromStore(CertDuplicateCertificateContext(cert));
    CertCloseStore(my, 0);
    EXPECT_TRUE(Select(nullptr).empty());
    // A null store handle is reported as an error, unlike an empty store, which succeeds with no
    // certificates.
    EXPECT_EQ(E_INVALIDARG, [] {
        std::vector<PCCERT_CONTEXT> certs;
        return ExtractCertificatesFromStore(nullptr, certs);
    }());
}

// The demo profile of zelvane-store, found as the selection operations look for it.
class DemoProfile : public StateRootTest {
protected:
    // The demo data is written by another process, so the tests see only what it persisted. A
    // nonzero exit status is a fatal failure here, and the test body is then not run.
    void SetUp() override
    {
        StateRootTest::SetUp();
        std::string command = std::string(ZELVANE_STORE_PROGRAM) + " demo >/dev/null 2>&1";
        ASSERT_EQ(0, std::system(command.c_str()));
    }
};

TEST_F(DemoProfile, StoreAndContainerCertificates)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // Criteria of different kinds must all hold. Two demo certificates in MY match this subject
    // and have a key, and the digital signature bit narrows them to one.
    CertFilter signing{
        u"Zelvane Demo",  nullptr, nullptr, nullptr, nullptr, CERT_DIGITAL_SIGNATURE_KEY_USAGE, 1,
        "1.2.840.113549", &now};
    std::vector<PCCERT_CONTEXT> certs;
    ASSERT_EQ(VELM_OK, FilterCertificatesfromLocalStore(&signing, certs));
    EXPECT_EQ(std::vector<std::u16string>{u"Zelvane Demo RSA Signing"}, CommonNames(certs));
    FreeCertContextVector(certs);
    // Selects the other RSA certificate by issuer, key provider and usage instead of subject. The
    // null time leaves validity unchecked.
    CertFilter encryption{nullptr,
                          u"Zelvane Demo CA",
                          MS_ENH_RSA_AES_PROV_W,
                          nullptr,
                          nullptr,
                          CERT_KEY_ENCIPHERMENT_KEY_USAGE,
                          1,
                          nullptr,
                          nullptr};
    ASSERT_EQ(VELM_OK, FilterCertificatesfromLocalStore(&encryption, certs));
    EXPECT_EQ(std::vector<std::u16string>{u"Zelvane Demo RSA Encryption"}, CommonNames(certs));
    FreeCertContextVector(certs);

    // SM2 certificates live in the SM2 provider's container: the exchange key's comes first.
    std::vector<PUNREGISTERED_CERT_CONTEXT> records;
    CertFilter sm2{nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, "1.2.156.10197", &now};
    // A null provider list still reaches the SM2 provider, whereas the empty string further down
    // searches nothing.
    ASSERT_EQ(VELM_OK, FilterUnregisteredCertificatesfromCSP(nullptr, &sm2, records));
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(AT_KEYEXCHANGE, records[0]->dwKeySpec);
    EXPECT_EQ(AT_SIGNATURE, records[1]->dwKeySpec);
    EXPECT_EQ(GetSm2ProviderName(), records[0]->wszProviderName);
    EXPECT_EQ(std::u16string(u"Zelvane Demo SM2"), records[1]->wszContainerName);
    // Borrows the context pointers held by the records, so this vector is not freed separately and
    // its names must be read before the records are released.
    std::vector<PCCERT_CONTEXT> found{records[0]->pCertContext, records[1]->pCertContext};
    EXPECT_EQ(
        (std::vector<std::u16string>{u"Zelvane Demo SM2 Encryption", u"Zelvane Demo SM2 Signing"}),
        CommonNames(found));
    RemoveAllUnregisteredCertificates(records);
    CertFilter sm2Signing{nullptr, nullptr, nullptr,
                          nullptr, nullptr, CERT_DIGITAL_SIGNATURE_KEY_USAGE,
                          0,       nullptr, nullptr};
    std::u16string list = GetSm2ProviderName();
    // A single provider name without any || is a valid list. The usage bit then drops the exchange
    // key's certificate and keeps the signing one.
    ASSERT_EQ(VELM_OK, FilterUnregisteredCertificatesfromCSP(list.c_str(), &sm2Signing, records));
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(AT_SIGNATURE, records[0]->dwKeySpec);
    RemoveAllUnregisteredCertificates(records);
    // Providers named "Microsoft" are never searched; an empty list searches none.
    ASSERT_EQ(VELM_OK, FilterUnregisteredCertificatesfromCSP(u"x Microsoft x||", nullptr, records));
    ASSERT_EQ(VELM_OK, FilterUnregisteredCertificatesfromCSP(u"", nullptr, records));
    EXPECT_TRUE(records.empty());
}

// Shows that a container certificate stops counting as unregistered once MY holds it with a link
// to its key. The same lookup succeeds before the registration and fails after it.
TEST_F(DemoProfile, ContainerCertificatesKnownToTheStoreAreNotUnregistered)
{
    // Register the SM2 signing certificate in MY with its key: CryptoAPI now reaches the key.
    std::u16string provider = GetSm2ProviderName(), container = u"Zelvane Demo SM2";
    PUNREGISTERED_CERT_CONTEXT record = nullptr;
    ASSERT_EQ(VELM_OK, GetUnregisteredCertfromContainer(provider.c_str(), container.c_str(),
                                                        AT_SIGNATURE, &record));
    HCERTSTORE my =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(
        CertAddCertificateContextToStore(my, record->pCertContext, CERT_STORE_ADD_NEW, &added));
    // The structure only points into the two local strings, so both must stay alive and unchanged
    // until the property has been set.
    CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), PROV_RSA_FULL, 0, 0,
                             nullptr,          AT_SIGNATURE};
    // The property goes on the context returned by the store, not on the record's own: only the
    // former is tied to MY, where later lookups can find the key link.
    ASSERT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    CertFreeCertificateContext(added);
    CertCloseStore(my, 0);
    CertFreeUnregisteredCertContext(record);

    EXPECT_EQ(ZELVANE_HR(0xA0071009),
              GetUnregisteredCertfromContainer(provider.c_str(), container.c_str(), AT_SIGNATURE,
                                               &record));
    std::vector<PUNREGISTERED_CERT_CONTEXT> records;
    ASSERT_EQ(VELM_OK, FilterUnregisteredCertificatesfromCSP(provider.c_str(), nullptr, records));
    // The container held two certificates. The signing one is now registered, so only the exchange
    // key's is left.
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(AT_KEYEXCHANGE, records[0]->dwKeySpec);
    RemoveAllUnregisteredCertificates(records);
}

// Certificates and a PKCS#12 file made by the openssl command line, imported with the tool.
class ToolImports : public StateRootTest {};

TEST_F(ToolImports, FoundByTheFilters)
{
    const std::string tool = ZELVANE_STORE_PROGRAM;
    ASSERT_EQ(
        0,
        std::system(
            (tool + " import-cert MY " + CryptDataPath("alice-rsa.pem") + " >/dev/null").c_str()));
    std::string key = File("sm2.key"), cert = File("sm2.pem"), p12 = File("sm2.p12");
    // Builds a self-signed SM2 certificate with a chosen serial and usage, so that the last filter
    // can match on known values.
    ASSERT_TRUE(RunOpenssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + key));
    ASSERT_TRUE(RunOpenssl("req -x509 -key " + key + " -sm3 -subj /O=Example/CN=Dora -days 30 " +
                           "-set_serial 0x0A0B0C -addext keyUsage=digitalSignature -out " + cert));
    ASSERT_TRUE(RunOpenssl("pkcs12 -export -inkey " + key + " -in " + cert +
                           " -passout pass:dora -out " + p12));
    // The tool reads the password from its environment, and it must equal the one given to the
    // export above.
    ASSERT_EQ(
        0,
        std::system(
            ("ZELVANE_PFX_PASSWORD=dora " + tool + " import-pfx " + p12 + " >/dev/null").c_str()));

    // "CN=Alice, O=Example" is how the subject O=Example, CN=Alice reads.
    CertFilter alice{
        u"CN=Alice, O=Example", nullptr, nullptr, nullptr, u"0a0b0c", 0, 0, nullptr, nullptr};
    std::vector<PCCERT_CONTEXT> certs;
    ASSERT_EQ(VELM_OK, FilterCertificatesfromLocalStore(&alice, certs));
    ASSERT_EQ(1u, certs.size());
    const CRYPT_INTEGER_BLOB& serial = certs[0]->pCertInfo->SerialNumber;
    // CryptoAPI stores serial numbers with the least significant byte first, so the filter text
    // 0a0b0c appears as 0C 0B 0A. The filter takes the usual written order.
    EXPECT_EQ((std::vector<BYTE>{0x0C, 0x0B, 0x0A}),
              std::vector<BYTE>(serial.pbData, serial.pbData + serial.cbData));
    FreeCertContextVector(certs);
    CertFilter reversed{
        u"O=Example, CN=Alice", nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr};
    ASSERT_EQ(VELM_OK, FilterCertificatesfromLocalStore(&reversed, certs));
    EXPECT_TRUE(certs.empty());

    std::vector<PUNREGISTERED_CERT_CONTEXT> records;
    // Combines subject, serial, usage and algorithm in one filter. The serial is in upper case
    // here and in lower case for Alice, and both forms match.
    CertFilter dora{u"CN=Dora, O=Example",
                    nullptr,
                    nullptr,
                    nullptr,
                    u"0A0B0C",
                    CERT_DIGITAL_SIGNATURE_KEY_USAGE,
                    0,
                    "1.2.156.10197",
                    nullptr};
    ASSERT_EQ(VELM_OK, FilterUnregisteredCertificatesfromCSP(nullptr, &dora, records));
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(AT_SIGNATURE, records[0]->dwKeySpec);
    RemoveAllUnregisteredCertificates(records);
}

TEST_F(DemoProfile, ASecondProcessSeesTheProfile)
{
    // The child gets the inherited fixture state but has to read the profile itself. A failed
    // assertion there would not reach the parent, so the outcome travels only in the exit status.
    pid_t child = fork();
    if (child == 0) {
        std::vector<PCCERT_CONTEXT> certs;
        CertFilter demo{u"Zelvane Demo", nullptr, nullptr, nullptr, nullptr, 0, 1,
                        nullptr,         nullptr};
        // Two are expected: the RSA signing and RSA encryption certificates, which both have keys
        // in MY.
        bool ok = FilterCertificatesfromLocalStore(&demo, certs) == VELM_OK && certs.size() == 2;
        FreeCertContextVector(certs);
        // _exit skips exit handlers and the fixture's teardown, so the child does not clean up
        // state the parent still uses.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // WEXITSTATUS has meaning only after a normal exit, so WIFEXITED is tested first. A child
    // killed by a signal therefore fails the test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
