/*
 * Pins down the functions that read and check fields of a certificate context, using three fixture
 * certificates: two with RSA keys and one with SM2. The text getters come first, then the same
 * data fetched by query id, then the checks that answer with a result code, and last the provider
 * list and the helpers that release whole vectors. Text and byte results arrive in buffers the
 * caller must delete, so two small helpers copy and free them. Two tests attach key provider
 * information to one context and use another context without it for the failing case.
 */
#include "sdk/access/CertificateQuery.h"

#include "platform/crypt/CryptProviders.h"
#include "sdk/access/CertificateChainOperate.h"
#include "tests/platform/crypt/CryptTestSupport.h"

#include <algorithm>
#include <openssl/x509v3.h>

namespace {

// Takes over the buffer: the text is copied up to its NUL before the array is deleted. A null
// pointer gives an empty string, so a getter that produced nothing shows up as a text mismatch and
// not as a crash.
std::u16string Owned(LPWSTR p)
{
    std::u16string s(p != nullptr ? p : u"");
    delete[] p;
    return s;
}

// Takes over the buffer as well, but the length has to come from the same call that filled it. The
// tests reuse one cb for query after query, so this must run before the next one.
std::vector<BYTE> OwnedBytes(BYTE* p, DWORD cb)
{
    std::vector<BYTE> v(p, p + cb);
    delete[] p;
    return v;
}

// The subject key identifier as OpenSSL reads it, in encoded order.
std::vector<BYTE> SubjectKeyId(PCCERT_CONTEXT cert)
{
    // d2i_X509 moves the pointer it is given past what it has read, so it gets a local copy and
    // the context keeps its own.
    const unsigned char* p = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &p, cert->cbCertEncoded);
    // The string is borrowed from x509, which is why its octets are copied out before X509_free.
    // It is null when the extension is absent, so only a certificate that has a key identifier may
    // be passed.
    const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(x509);
    std::vector<BYTE> out(ASN1_STRING_get0_data(id),
                          ASN1_STRING_get0_data(id) + ASN1_STRING_length(id));
    X509_free(x509);
    return out;
}

// Writes two lower-case digits per octet, high half first. The vector is taken by value, so
// reversing it leaves the caller's bytes alone: {0x0A, 0xB1} gives "0ab1", or "b10a" when
// reversed.
std::u16string HexText(std::vector<BYTE> bytes, bool reverse)
{
    if (reverse) std::reverse(bytes.begin(), bytes.end());
    std::u16string out;
    for (BYTE b : bytes) {
        out += u"0123456789abcdef"[b >> 4];
        out += u"0123456789abcdef"[b & 0xF];
    }
    return out;
}

// The contexts are loaded while the fixture object is built, and GoogleTest builds a new object
// for each test.
class CertificateQuery : public StateRootTest {
protected:
    ContextPtr alice = FixtureContext("alice-rsa.pem");
    ContextPtr bob = FixtureContext("bob-rsa.pem");
    ContextPtr carol = FixtureContext("carol-sm2.pem");
};

TEST_F(CertificateQuery, NameGetters)
{
    LPWSTR text = nullptr;
    DWORD cch = 0;
    ASSERT_EQ(VELM_OK, GetCertSubject(alice.get(), &text, &cch, CERT_X500_NAME_STR));
    EXPECT_EQ(20u, cch); // with the NUL, as CryptoAPI counts it
    EXPECT_EQ(u"CN=Alice, O=Example", Owned(text));
    ASSERT_EQ(VELM_OK, GetCertSubject(bob.get(), &text, &cch, CERT_X500_NAME_STR));
    EXPECT_EQ(u"CN=Bob, Jr., OU=Dev + OU=Ops, O=Example, C=CN", Owned(text)); // no quotes
    ASSERT_EQ(VELM_OK, GetCertSubject(bob.get(), &text, &cch, CERT_SIMPLE_NAME_STR));
    EXPECT_EQ(u"Bob, Jr., Dev + Ops, Example, CN", Owned(text));
    ASSERT_EQ(VELM_OK, GetCertIssuer(carol.get(), &text, &cch));
    EXPECT_EQ(u"CN=Zelvane SM2 Root, O=Zelvane Test, C=CN", Owned(text));
    ASSERT_EQ(VELM_OK, GetCertCN(bob.get(), &text, &cch));
    // Eight characters and the NUL. The comma belongs to the name itself and must not end it
    // early.
    EXPECT_EQ(9u, cch);
    EXPECT_EQ(u"Bob, Jr.", Owned(text));
}

TEST_F(CertificateQuery, QueryIds)
{
    // A key container for Alice's provider and container queries.
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&prov, u"alice-keys", MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                     CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0;
    // CryptGenKey takes the key length in the upper 16 bits of its flags, so the shift asks for a
    // 1024-bit key.
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 1024u << 16, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    // The structure wants writable pointers, hence strings with storage of their own in place of
    // literals. They have to stay alive until the property has been set.
    std::u16string container = u"alice-keys", provider = MS_ENH_RSA_AES_PROV_W;
    CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), PROV_RSA_AES, 0, 0,
                             nullptr,          AT_KEYEXCHANGE};
    ASSERT_TRUE(
        CertSetCertificateContextProperty(alice.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));

    // The expected length is in characters, although it is received in cb. Most texts count the
    // NUL, so "Alice" reports 6, while the provider and container names do not, so "alice-keys"
    // reports 10.
    struct TextCase {
        DWORD id;
        const char16_t* text;
        DWORD length;
    } texts[] = {
        {QUERYID_SUBJECT_FULL, u"CN=Alice, O=Example", 20},
        {QUERYID_SUBJECT_SIMPLE, u"Alice, Example", 15},
        {QUERYID_ISSUER, u"CN=Zelvane Test Root, O=Zelvane Test, C=CN", 43},
        {QUERYID_PROVIDERNAME, MS_ENH_RSA_AES_PROV_W, 53}, // provider texts count no NUL
        {QUERYID_CONTAINERNAME, u"alice-keys", 10},
        {QUERYID_COMMONNAME, u"Alice", 6},
    };
    for (const TextCase& c : texts) {
        SCOPED_TRACE(c.id);
        LPWSTR text = nullptr;
        DWORD cb = 0;
        ASSERT_EQ(VELM_OK, QueryCertContextInfo(alice.get(), c.id, &text, &cb));
        EXPECT_EQ(c.text, Owned(text));
        EXPECT_EQ(c.length, cb);
    }
    BYTE* bytes = nullptr;
    DWORD cb = 0;
    ASSERT_EQ(VELM_OK, QueryCertContextInfo(alice.get(), QUERYID_SERIALNUMBER, &bytes, &cb));
    // The serial number comes least significant octet first: 0x0A0B0C is returned as 0C 0B 0A.
    EXPECT_EQ((std::vector<BYTE>{0x0C, 0x0B, 0x0A}), OwnedBytes(bytes, cb));
    ASSERT_EQ(VELM_OK, QueryCertContextInfo(bob.get(), QUERYID_SERIALNUMBER, &bytes, &cb));
    // A DER integer is signed, so a serial starting with 0x8F carries a zero octet in front. That
    // octet is kept and, with the order turned round, comes last.
    EXPECT_EQ((std::vector<BYTE>{0x34, 0x12, 0x8F, 0x00}), OwnedBytes(bytes, cb));
    ASSERT_EQ(VELM_OK, QueryCertContextInfo(alice.get(), QUERYID_SUBJECTKEYID, &bytes, &cb));
    EXPECT_EQ(SubjectKeyId(alice.get()), OwnedBytes(bytes, cb));
    DWORD usage = 0;
    // Here the result is written straight into the caller's variable, with nothing to delete. The
    // date queries below work the same way, and cb reports the size of the DWORD or SYSTEMTIME.
    ASSERT_EQ(VELM_OK, QueryCertContextInfo(alice.get(), QUERYID_KEYUSAGE, &usage, &cb));
    EXPECT_EQ(0x20u, usage);
    EXPECT_EQ(4u, cb);
    SYSTEMTIME from{}, to{};
    ASSERT_EQ(VELM_OK, QueryCertContextInfo(alice.get(), QUERYID_FROMDATE, &from, &cb));
    EXPECT_EQ(16u, cb);
    ASSERT_EQ(VELM_OK, QueryCertContextInfo(alice.get(), QUERYID_TODATE, &to, &cb));
    EXPECT_EQ(from.wYear + 100, to.wYear);

    for (DWORD id : {0u, 12u}) {
        SCOPED_TRACE(id);
        LPWSTR untouched = nullptr;
        // An id that names no query must fail without touching the output, so the caller has
        // nothing to free.
        EXPECT_EQ(ZELVANE_HR(0xA0071003), QueryCertContextInfo(alice.get(), id, &untouched, &cb));
        EXPECT_EQ(nullptr, untouched);
    }
    // Without key provider information there is no provider to name.
    LPWSTR none = nullptr;
    EXPECT_EQ(CRYPT_E_NO_KEY_PROPERTY,
              QueryCertContextInfo(bob.get(), QUERYID_PROVIDERNAME, &none, &cb));
    EXPECT_EQ(nullptr, none);
    // A missing extension has its own code for each kind, which tells it apart from a missing key
    // provider property.
    EXPECT_EQ(ZELVANE_HR(0xA0071021),
              QueryCertContextInfo(bob.get(), QUERYID_SUBJECTKEYID, &bytes, &cb));
    EXPECT_EQ(ZELVANE_HR(0xA0071020),
              QueryCertContextInfo(bob.get(), QUERYID_KEYUSAGE, &usage, &cb));
    EXPECT_EQ(VELM_OK, GetCertSubjectKeyID(alice.get(), nullptr, nullptr)); // existence test
}

TEST_F(CertificateQuery, Predicates)
{
    using Items = std::vector<std::u16string>;
    // The calls in the table run while the array is being built, before the loop and before Carol
    // is given a provider below. Items are alternatives, so one match is enough, and an empty list
    // or an empty item accepts. A usage passes when one bit is shared: against Alice's 0x20, 0x80
    // fails and 0xA0 passes. Serials are written most significant octet first and must match
    // whole, while key identifiers are expected in reversed order.
    struct Case {
        const char* name;
        ErrorCode expected;
        ErrorCode actual;
    } cases[] = {
        {"no items", VELM_OK, CheckCertSubjectName(alice.get(), CERT_X500_NAME_STR, Items{})},
        {"empty item", VELM_OK,
         CheckCertSubjectName(alice.get(), CERT_X500_NAME_STR, Items{u"abc", u""})},
        {"case-insensitive substring", VELM_OK,
         CheckCertSubjectName(alice.get(), CERT_X500_NAME_STR, Items{u"cn=ALICE"})},
        {"reversed order matches", VELM_OK,
         CheckCertSubjectName(alice.get(), CERT_X500_NAME_STR, Items{u"CN=Alice, O=Example"})},
        {"encoded order does not", E_FAIL,
         CheckCertSubjectName(alice.get(), CERT_X500_NAME_STR, Items{u"O=Example, CN=Alice"})},
        {"issuer", VELM_OK, CheckCertIssuer(carol.get(), Items{u"x", u"SM2 Root"})},
        {"issuer mismatch", E_FAIL, CheckCertIssuer(carol.get(), Items{u"Test Root"})},
        {"usage 0", VELM_OK, CheckCertKeyUsage(0, bob.get())},
        {"no usage extension", ZELVANE_HR(0xA0071020), CheckCertKeyUsage(0x80, bob.get())},
        {"usage not shared", ZELVANE_HR(0xA0072021), CheckCertKeyUsage(0x80, alice.get())},
        {"usage shared", VELM_OK, CheckCertKeyUsage(0xA0, alice.get())},
        {"serial lower case", VELM_OK, CheckCertSerialNumber(u"0a0b0c", alice.get())},
        {"serial upper case", VELM_OK, CheckCertSerialNumber(u"0A0B0C", alice.get())},
        {"serial too short", E_FAIL, CheckCertSerialNumber(u"0a0b", alice.get())},
        {"serial reversed", E_FAIL, CheckCertSerialNumber(u"0c0b0a", alice.get())},
        {"serial with its zero octet", VELM_OK, CheckCertSerialNumber(u"008F1234", bob.get())},
        {"serial without it", E_FAIL, CheckCertSerialNumber(u"8F1234", bob.get())},
        {"serial odd length", E_INVALIDARG, CheckCertSerialNumber(u"a0b0c", alice.get())},
        {"serial empty", VELM_OK, CheckCertSerialNumber(u"", alice.get())},
        {"key id reversed", VELM_OK,
         CheckCertSubjectKeyID(HexText(SubjectKeyId(alice.get()), true).c_str(), alice.get())},
        {"key id natural order", E_FAIL,
         CheckCertSubjectKeyID(HexText(SubjectKeyId(alice.get()), false).c_str(), alice.get())},
        {"key id odd length", E_INVALIDARG, CheckCertSubjectKeyID(u"abc", alice.get())},
        {"key id not hex", E_INVALIDARG, CheckCertSubjectKeyID(u"zz", alice.get())},
        {"no key id", ZELVANE_HR(0xA0071021), CheckCertSubjectKeyID(u"00", bob.get())},
        {"RSA prefix", VELM_OK, CheckCertSignatureAlg("1.2.840.113549", alice.get())},
        {"RSA prefix on SM2", E_FAIL, CheckCertSignatureAlg("1.2.840.113549", carol.get())},
        {"SM2 prefix", VELM_OK, CheckCertSignatureAlg("1.2.156.10197", carol.get())},
        {"null prefix", VELM_OK, CheckCertSignatureAlg(nullptr, carol.get())},
        {"empty prefix", VELM_OK, CheckCertSignatureAlg("", carol.get())},
        {"no time", VELM_OK, CheckCertTimeValidity(nullptr, alice.get())},
        {"no key property", CRYPT_E_NOT_FOUND, CheckCSPName(alice.get(), Items{u"Microsoft"})},
        {"no provider items", VELM_OK, CheckCSPName(alice.get(), Items{})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, c.actual);
    }
    // The end of the validity period is inclusive: NotAfter itself passes and a single tick later
    // fails.
    FILETIME late = TicksToFileTime(FileTimeToTicks(alice->pCertInfo->NotAfter) + 1);
    EXPECT_EQ(E_FAIL, CheckCertTimeValidity(&late, alice.get()));
    EXPECT_EQ(VELM_OK, CheckCertTimeValidity(&alice->pCertInfo->NotAfter, alice.get()));

    // This test creates no container named "c", so the provider check has to work from the
    // property alone.
    std::u16string container = u"c", provider = GetSm2ProviderName();
    CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), PROV_RSA_FULL, 0, 0,
                             nullptr,          AT_SIGNATURE};
    ASSERT_TRUE(
        CertSetCertificateContextProperty(carol.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    EXPECT_EQ(VELM_OK, CheckCSPName(carol.get(), std::vector<std::u16string>{u"x", u"sm2 csp"}));
    EXPECT_EQ(E_FAIL, CheckCSPName(carol.get(), std::vector<std::u16string>{u"Microsoft"}));
}

TEST_F(CertificateQuery, ProviderListAndVectors)
{
    LPWSTR list = nullptr;
    ASSERT_EQ(VELM_OK, GetAllCSPName(&list));
    std::u16string names = Owned(list);
    // Position 0 means that the list starts with this provider and has no separator in front of
    // it.
    EXPECT_EQ(0u, names.find(u"Microsoft Base Cryptographic Provider v1.0||"));
    EXPECT_NE(u'|', names.back());
    EXPECT_NE(std::u16string::npos, names.find(u"||ZELVANE SM2 CSP v1.0"));
    // Names are joined by "||", so the bars are halved: ten bars are five separators, hence six
    // providers. A provider name with a bar in it would upset this count.
    EXPECT_EQ(5u, static_cast<size_t>(std::count(names.begin(), names.end(), u'|')) / 2);

    // The vector gets a reference of its own, so releasing it leaves the fixture's context valid.
    // The null entry must be passed over.
    std::vector<PCCERT_CONTEXT> certs{CertDuplicateCertificateContext(alice.get()), nullptr};
    FreeCertContextVector(certs);
    EXPECT_TRUE(certs.empty());
    // The vector is the only holder of this store, so closing it here is its one release.
    std::vector<HCERTSTORE> stores{CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr),
                                   nullptr};
    CloseCertStoreVector(stores);
    EXPECT_TRUE(stores.empty());
}

} // namespace
