// The enrollment agent: its settings and their edge cases, key generation as the CSP sees it,
// and its PKCS#10 requests checked by OpenSSL.
#include "agent/enroll/CryptoAgent.h"

#include "agent/enroll/CertificateRequisition.h"
#include "agent/enroll/Misc.h"
#include "agent/enroll/PKCS10Request.h"
#include "platform/crypt/CryptProviders.h"
#include "platform/registry/Registry.h"
#include "platform/resources/Resources.h"
#include "tests/agent/enroll/EnrollTestSupport.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <sys/stat.h>

using namespace enroll;

namespace {

// The agent with its state in view.
class Probe : public CCryptoAgent {
public:
    using CCryptoAgent::CCryptoAgent;
    using CCryptoAgent::m_nKeyLength;
    using CCryptoAgent::m_nLastError;
    using CCryptoAgent::m_wstrContainerName;
    using CCryptoAgent::m_wstrCSPList;
    using CCryptoAgent::m_wstrCSPName;
    using CCryptoAgent::m_wstrKeyAlgorithm;
};

// Short names for the two codes that the tables below use most.
constexpr ErrorCode kKeyLength = VELM_E_KEY_LENGTH_NOT_SUPPORTED;
constexpr ErrorCode kKeyAlgorithm = VELM_E_INVALID_KEY_ALG;

// Each test gets a new agent, so settings do not carry over between tests; inside a test they do,
// and several tables rely on that.
class EnrollAgent : public ::testing::Test {
protected:
    EnrollProfile profile;
    Probe agent{EnrollEdition::Host};

    // Returns the code alone; the success flag is checked in SettersKeepTheirRules.
    ErrorCode SetCSP(LONG lLength, const char16_t* name)
    {
        VARIANT_BOOL b = VARIANT_FALSE;
        return agent.VELM_SetCSPInfo(lLength, const_cast<BSTR>(name), &b);
    }
    ErrorCode SetAlgorithm(const char16_t* name)
    {
        VARIANT_BOOL b = VARIANT_FALSE;
        return agent.VELM_SetKeyAlgorithm(const_cast<BSTR>(name), &b);
    }
    // Replaces characters outside ASCII with a question mark, so it suits the English texts; the
    // Chinese one is compared as UTF-16 instead.
    std::string Describe()
    {
        Bstr desc;
        EXPECT_EQ(VELM_OK, agent.VELM_GetLastErrorDesc(&desc));
        std::string s;
        for (char16_t c : desc.Text())
            s += c < 0x80 ? static_cast<char>(c) : '?';
        return s;
    }
};

TEST_F(EnrollAgent, SettersKeepTheirRules)
{
    // The stored columns give the agent's state after the row, not the row's own input, so a
    // refused row repeats the values of the last accepted one.
    struct Row {
        const char* what;
        LONG length;
        const char16_t* csp;
        ErrorCode expected;
        const char16_t* stored; // the CSP name afterwards
        LONG storedLength;
    };
    // The rows run on one agent and their order counts. The second asks the Base CSP for 2048
    // bits, is refused, and must still find "Vendor CSP" with 3000 from the first.
    const Row rows[] = {
        {"a vendor CSP takes any length", 3000, u"Vendor CSP", VELM_OK, u"Vendor CSP", 3000},
        {"the Base CSP refuses 2048", 2048, MS_DEF_PROV_W, kKeyLength, u"Vendor CSP", 3000},
        {"the Base CSP takes 512", 512, MS_DEF_PROV_W, VELM_OK, MS_DEF_PROV_W, 512},
        {"the Enhanced CSP takes 2048", 2048, MS_ENHANCED_PROV_W, VELM_OK, MS_ENHANCED_PROV_W,
         2048},
        {"the Enhanced CSP refuses 3000", 3000, MS_ENHANCED_PROV_W, kKeyLength, MS_ENHANCED_PROV_W,
         2048},
        {"the AES CSP takes 4096", 4096, MS_ENH_RSA_AES_PROV_W, VELM_OK, MS_ENH_RSA_AES_PROV_W,
         4096},
        {"only blanks", 1024, u"  ", E_INVALIDARG, MS_ENH_RSA_AES_PROV_W, 4096},
        {"empty", 1024, u"", E_INVALIDARG, MS_ENH_RSA_AES_PROV_W, 4096},
        {"none", 1024, nullptr, E_INVALIDARG, MS_ENH_RSA_AES_PROV_W, 4096},
        {"blanks are trimmed, tabs stay", 1024, u"  \tX CSP ", VELM_OK, u"\tX CSP", 1024},
        {"the first escaped ampersand only", 1024, u"A &amp; B &amp; C", VELM_OK, u"A & B &amp; C",
         1024},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // 7 is neither VARIANT_TRUE nor VARIANT_FALSE, so a refused call that wrote to the flag
        // would be noticed.
        VARIANT_BOOL b = 7;
        EXPECT_EQ(row.expected, agent.VELM_SetCSPInfo(row.length, const_cast<BSTR>(row.csp), &b));
        // The returned code is also kept as the last error, on success as well as on failure.
        EXPECT_EQ(row.expected, agent.m_nLastError);
        EXPECT_EQ(row.expected == VELM_OK ? VARIANT_TRUE : 7, b);
        // Name and length are compared together because they change together: a length refused for
        // the new CSP must not leave the new name behind.
        EXPECT_EQ(std::u16string(row.stored), agent.m_wstrCSPName);
        EXPECT_EQ(row.storedLength, agent.m_nKeyLength);
    }
}

// Checks that the name is trimmed of blanks and matched without regard to case but stored as
// written, then that the MD5 request refuses SM2.
TEST_F(EnrollAgent, KeyAlgorithmsAndTheRequestsThatNeedThem)
{
    struct Row {
        const char16_t* algorithm;
        ErrorCode expected;
        const char16_t* stored;
    };
    // The rows share one agent: after DSA, blanks, the empty name and the tab, the stored name is
    // still the RSA of the second row.
    const Row rows[] = {
        {u" sm2 ", VELM_OK, u"sm2"},     {u"RSA", VELM_OK, u"RSA"},
        {u"DSA", kKeyAlgorithm, u"RSA"}, {u"   ", E_INVALIDARG, u"RSA"},
        {u"", E_INVALIDARG, u"RSA"},     {u"\tRSA", kKeyAlgorithm, u"RSA"},
        {u"rsa", VELM_OK, u"rsa"},
    };
    for (const Row& row : rows) {
        // Each stored name has exactly three characters, so this range covers the whole name.
        SCOPED_TRACE(std::string(row.stored, row.stored + 3));
        EXPECT_EQ(row.expected, SetAlgorithm(row.algorithm));
        EXPECT_EQ(std::u16string(row.stored), agent.m_wstrKeyAlgorithm);
    }
    // The table ends with rsa, so SM2 has to be set again for the refusal below.
    ASSERT_EQ(VELM_OK, SetAlgorithm(u" sm2 "));
    Bstr request;
    EXPECT_EQ(kKeyAlgorithm,
              agent.VELM_PKCS10CertRequisitionwithMD5(const_cast<BSTR>(u"CN=a"), 1, 0, &request));
    // A failed request gives an empty BSTR, not a null one.
    ASSERT_NE(nullptr, request.p);
    EXPECT_EQ(u"", request.Text());
}

// Where several arguments are wrong, the one checked first decides the code.
TEST_F(EnrollAgent, RequestArgumentsAreCheckedInOrder)
{
    struct Row {
        const char* what;
        const char16_t* algorithm; // null: never set
        const char16_t* dn;
        LONG certType;
        ErrorCode expected;
    };
    // Each row gets past the checks before the one it names. The first has a null DN and a bad
    // type as well, and still reports the missing key algorithm.
    const Row rows[] = {
        {"no key algorithm comes first", nullptr, nullptr, 3, kKeyAlgorithm},
        {"then the DN", u"RSA", u"", 1, E_INVALIDARG},
        {"then the certificate type", u"RSA", u"CN=a", 3, E_INVALIDARG},
        {"type 0", u"SM2", u"CN=a", 0, E_INVALIDARG},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The first row needs an agent whose algorithm was never set, and a set one cannot be
        // unset by a refused call, so each row has its own.
        Probe fresh(EnrollEdition::Host);
        VARIANT_BOOL b = 0;
        if (row.algorithm != nullptr) {
            ASSERT_EQ(VELM_OK, fresh.VELM_SetKeyAlgorithm(const_cast<BSTR>(row.algorithm), &b));
        }
        Bstr request;
        EXPECT_EQ(row.expected, fresh.VELM_PKCS10CertRequisition(const_cast<BSTR>(row.dn),
                                                                 row.certType, 0, &request));
        EXPECT_EQ(u"", request.Text());
        // An empty container name shows that the refusal came before any container was adopted.
        EXPECT_EQ(u"", fresh.m_wstrContainerName);
    }
}

TEST_F(EnrollAgent, ListsContainersAndDescriptions)
{
    // Before any request or import the call succeeds with an empty name.
    Bstr container;
    EXPECT_EQ(VELM_OK, agent.VELM_GetContainer(&container));
    EXPECT_EQ(u"", container.Text());

    // An import that fails after its checks still names its container.
    VARIANT_BOOL b = 0;
    // Neither "key" nor "p7" is real key or certificate data, so the import must fail; its code is
    // left open and just the trimmed container name is checked.
    EXPECT_NE(VELM_OK,
              agent.VELM_ImportEncryptCert(const_cast<BSTR>(u"key"), const_cast<BSTR>(u"p7"),
                                           const_cast<BSTR>(u" {C1} "), 1, &b));
    EXPECT_EQ(u"{C1}", agent.m_wstrContainerName);
    // Here the empty certificate text is caught by the argument checks, before {C2} could replace
    // the stored name.
    EXPECT_EQ(E_INVALIDARG,
              agent.VELM_ImportEncryptCert(const_cast<BSTR>(u"key"), const_cast<BSTR>(u""),
                                           const_cast<BSTR>(u"{C2}"), 1, &b));
    EXPECT_EQ(u"{C1}", agent.m_wstrContainerName);

    // A list of blanks clears the list and succeeds.
    EXPECT_EQ(VELM_OK, agent.VELM_SetCSPList(const_cast<BSTR>(u" A&amp;B||C "), &b));
    // The outer blanks go and the escaped ampersand becomes a plain one, while the separators stay
    // in the stored text.
    EXPECT_EQ(u"A&B||C", agent.m_wstrCSPList);
    EXPECT_EQ(VELM_OK, agent.VELM_SetCSPList(const_cast<BSTR>(u"   "), &b));
    EXPECT_EQ(u"", agent.m_wstrCSPList);
    // An empty string is refused although a string of blanks is accepted, so the check for
    // emptiness comes before the trimming.
    EXPECT_EQ(E_INVALIDARG, agent.VELM_SetCSPList(const_cast<BSTR>(u""), &b));

    Bstr listing;
    // No certificate has been enrolled in this profile; the listing is then an allocated empty
    // string.
    EXPECT_EQ(VELM_OK, agent.VELM_GetAllCertInfo(&listing));
    ASSERT_NE(nullptr, listing.p);
    EXPECT_EQ(u"", listing.Text());

    b = 0;
    // The host edition answers true with no certificate selected; the plug-in returns E_NOTIMPL
    // for the same call.
    EXPECT_EQ(VELM_OK, agent.VELM_CheckCertificateChain(&b));
    EXPECT_EQ(VARIANT_TRUE, b);
}

// A description is the message text, if there is one, then a line break and the code in lower-case
// hexadecimal; the thread's UI language picks the text.
TEST_F(EnrollAgent, DescriptionsOfTheLastError)
{
    struct Row {
        LANGID language;
        const char16_t* expectedAlgorithm;
    };
    const Row rows[] = {
        {LANG_ENGLISH_US, u"Invalid key algorithm.\n(0xa0072401)"},
        {LANG_CHINESE_SIMPLIFIED, u"\u65E0\u6548\u7684\u5BC6\u94A5\u7B97\u6CD5\n(0xa0072401)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.language);
        SetThreadUILanguage(row.language);
        // The failing setter is how the code gets into the last error. It is raised anew in each
        // language round because the refusal after it replaces it.
        EXPECT_EQ(kKeyLength, SetCSP(2048, MS_DEF_PROV_W));
        // No text of its own: the code alone.
        Bstr desc;
        EXPECT_EQ(VELM_OK, agent.VELM_GetLastErrorDesc(&desc));
        EXPECT_EQ(u"\n(0xa0072400)", desc.Text());
        EXPECT_EQ(kKeyLength, agent.m_nLastError); // asking leaves it
        EXPECT_EQ(kKeyAlgorithm, SetAlgorithm(u"ECC"));
        Bstr desc2;
        EXPECT_EQ(VELM_OK, agent.VELM_GetLastErrorDesc(&desc2));
        EXPECT_EQ(row.expectedAlgorithm, desc2.Text());
    }
    // The language belongs to the thread and not to the agent, so it would otherwise carry over
    // into whatever runs next.
    SetThreadUILanguage(0);
    // The codes whose texts the enrollment deliverables never carried read as the code alone.
    for (ErrorCode code : {static_cast<ErrorCode>(0xA0071403), static_cast<ErrorCode>(0xA0071406),
                           static_cast<ErrorCode>(0xA00719FF), static_cast<ErrorCode>(0xA007FFFF),
                           static_cast<ErrorCode>(0xA0071899)}) {
        // Written straight into the member, since no call here would produce these codes.
        agent.m_nLastError = code;
        char expected[16];
        std::snprintf(expected, sizeof expected, "\n(0x%08x)", static_cast<unsigned>(code));
        EXPECT_EQ(expected, Describe());
    }
    agent.m_nLastError = E_INVALIDARG;
    // A system error code gets its text from the general messages and is laid out in the same way.
    EXPECT_EQ("The parameter is incorrect.\n(0x80070057)", Describe());
}

// The probe succeeds without a lasting trace: the container lists before and after are equal, and
// the agent has adopted no name.
TEST_F(EnrollAgent, PermissionProbeLeavesNoContainer)
{
    // The containers are compared as a set of names, so one left behind would show even if the
    // profile already held some.
    const auto before = Containers(MS_DEF_PROV_W);
    VARIANT_BOOL b = 0;
    EXPECT_EQ(VELM_OK, agent.VELM_HavePermissiontoGenerateKeyPair(&b));
    EXPECT_EQ(VARIANT_TRUE, b);
    EXPECT_EQ(before, Containers(MS_DEF_PROV_W));
    EXPECT_EQ(u"", agent.m_wstrContainerName);
}

// Compares the two editions on the calls and the provider type in which they differ.
TEST_F(EnrollAgent, ThePlugInEditionHasNoCSPListAndChecksChainsItself)
{
    // The host opens the AES provider with its own type; the plug-in with PROV_RSA_FULL.
    EXPECT_EQ(PROV_RSA_AES, GetProviderType(EnrollEdition::Host, MS_ENH_RSA_AES_PROV_W));
    EXPECT_EQ(PROV_RSA_FULL, GetProviderType(EnrollEdition::PlugIn, MS_ENH_RSA_AES_PROV_W));
    EXPECT_EQ(PROV_RSA_FULL, GetProviderType(EnrollEdition::Host, MS_ENHANCED_PROV_W));
    Probe plugin(EnrollEdition::PlugIn);
    VARIANT_BOOL b = 0;
    EXPECT_EQ(E_NOTIMPL, plugin.VELM_SetCSPList(const_cast<BSTR>(u"X"), &b));
    EXPECT_EQ(E_NOTIMPL, plugin.VELM_CheckCertificateChain(&b));
    // E_NOTIMPL leaves the flag as the caller set it.
    EXPECT_EQ(0, b);
    EXPECT_EQ(EnrollEdition::PlugIn, plugin.Edition());
}

// --- Key generation as the CSP sees it -------------------------------------------------------

struct KeyView {
    bool present = false;
    ALG_ID algId = 0;
    DWORD bits = 0;
    bool exportable = false;
};

// Opens the container directly through the CSP, apart from the agent. A container that does not
// open and a key that is not there both give a view with present false.
KeyView ReadKey(const std::u16string& container, LPCWSTR provider, DWORD keySpec)
{
    KeyView view;
    HCRYPTPROV hProv = 0;
    if (!CryptAcquireContextW(&hProv, container.c_str(), provider,
                              GetProviderType(EnrollEdition::Host, provider), 0))
        return view;
    HCRYPTKEY hKey = 0;
    if (CryptGetUserKey(hProv, keySpec, &hKey)) {
        view.present = true;
        DWORD cb = sizeof(DWORD);
        CryptGetKeyParam(hKey, KP_ALGID, reinterpret_cast<BYTE*>(&view.algId), &cb, 0);
        // The call takes the buffer size in cb and writes the returned size back, so it is set
        // again before each query.
        cb = sizeof(DWORD);
        CryptGetKeyParam(hKey, KP_KEYLEN, reinterpret_cast<BYTE*>(&view.bits), &cb, 0);
        DWORD perms = 0;
        cb = sizeof perms;
        CryptGetKeyParam(hKey, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&perms), &cb, 0);
        // The permissions are a set of bits; the key is exportable if this one is among them.
        view.exportable = (perms & CRYPT_EXPORT) != 0;
        CryptDestroyKey(hKey);
    }
    CryptReleaseContext(hProv, 0);
    return view;
}

// Generates keys through requests and reads them back from the container. Type 1 makes just an
// exchange key, type 2 an exchange key and a signing key in the same container.
TEST_F(EnrollAgent, KeysAsTheCSPHoldsThem)
{
    // The table keeps a bare pointer into this string, so it must outlive the rows.
    const std::u16string sm2 = GetSm2ProviderName();
    struct Row {
        const char* what;
        const char16_t* csp;
        LONG length;
        const char16_t* algorithm;
        LONG certType;
        LONG flags;
        KeyView exchange;
        KeyView signature;
    };
    // In the double RSA row the requested 2048 bits and the export flag reach the signing key
    // alone; the exchange key has 1024 bits and cannot be exported.
    const Row rows[] = {
        {"single RSA, exportable",
         MS_ENHANCED_PROV_W,
         2048,
         u"RSA",
         1,
         CRYPT_EXPORTABLE,
         {true, CALG_RSA_KEYX, 2048, true},
         {}},
        {"single RSA",
         MS_ENH_RSA_AES_PROV_W,
         1024,
         u"RSA",
         1,
         0,
         {true, CALG_RSA_KEYX, 1024, false},
         {}},
        {"double RSA: exchange 1024 without flags",
         MS_ENHANCED_PROV_W,
         2048,
         u"RSA",
         2,
         CRYPT_EXPORTABLE,
         {true, CALG_RSA_KEYX, 1024, false},
         {true, CALG_RSA_SIGN, 2048, true}},
        {"double SM2: two keys in one container",
         sm2.c_str(),
         256,
         u"SM2",
         2,
         0,
         {true, CALG_SM2_KEYX, 256, false},
         {true, CALG_SM2_SIGN, 256, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(VELM_OK, SetCSP(row.length, row.csp));
        ASSERT_EQ(VELM_OK, SetAlgorithm(row.algorithm));
        Bstr request;
        ASSERT_EQ(VELM_OK, agent.VELM_PKCS10CertRequisition(const_cast<BSTR>(u"CN=Key"),
                                                            row.certType, row.flags, &request));
        // Copied from the agent after the request, since each row's request makes a new container.
        const std::u16string container = agent.m_wstrContainerName;
        // 38 characters are a GUID in braces: 32 hexadecimal digits, 4 hyphens and 2 braces.
        ASSERT_EQ(38u, container.size());
        for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
            const KeyView want = spec == AT_KEYEXCHANGE ? row.exchange : row.signature;
            const KeyView got = ReadKey(container, row.csp, spec);
            EXPECT_EQ(want.present, got.present) << spec;
            // For an absent key the other fields hold defaults that say nothing, so the comparison
            // ends here.
            if (!want.present) continue;
            EXPECT_EQ(want.algId, got.algId) << spec;
            EXPECT_EQ(want.bits, got.bits) << spec;
            EXPECT_EQ(want.exportable, got.exportable) << spec;
        }
    }
}

// Looks at the CSP's containers after each kind of failure, because the agent's own container name
// is empty in all of them.
TEST_F(EnrollAgent, FailedGenerationsLeaveWhatTheyShould)
{
    // The setter accepts 100 bits for this CSP, so the error appears when the key is generated and
    // not before.
    ASSERT_EQ(VELM_OK, SetCSP(100, u"ZELVANE RSA CSP v1.0"));
    ASSERT_EQ(VELM_OK, SetAlgorithm(u"RSA"));
    const std::u16string rsa = GetVendorRsaProviderName();
    // The snapshot has to be taken before the first request, as both later comparisons count from
    // it.
    const auto before = Containers(rsa.c_str());
    Bstr request;
    // A single request's new container goes again with its failed key.
    EXPECT_EQ(NTE_BAD_FLAGS,
              agent.VELM_PKCS10CertRequisition(const_cast<BSTR>(u"CN=a"), 1, 0, &request));
    EXPECT_EQ(before, Containers(rsa.c_str()));
    EXPECT_EQ(u"", agent.m_wstrContainerName);
    // A double request keeps its exchange key when the signing key fails.
    Bstr second;
    // The exchange key of a double request does not take the configured length, so it succeeds;
    // the signing key asks for 100 bits and fails.
    EXPECT_EQ(NTE_BAD_FLAGS,
              agent.VELM_PKCS10CertRequisition(const_cast<BSTR>(u"CN=a"), 2, 0, &second));
    const auto after = Containers(rsa.c_str());
    // Exactly one container more than before: the one from the double request, the single request
    // having removed its own.
    ASSERT_EQ(before.size() + 1, after.size());
    std::u16string left;
    // The one name that was not there before is the leftover container.
    for (const std::string& name : after)
        if (before.count(name) == 0) left.assign(name.begin(), name.end());
    EXPECT_TRUE(ReadKey(left, rsa.c_str(), AT_KEYEXCHANGE).present);
    EXPECT_FALSE(ReadKey(left, rsa.c_str(), AT_SIGNATURE).present);
    // The container still exists, but the agent does not report it as the result of a request.
    EXPECT_EQ(u"", agent.m_wstrContainerName);

    // A subject the request cannot carry makes no key at all, single or double.
    ASSERT_EQ(VELM_OK, SetCSP(1024, u"ZELVANE RSA CSP v1.0"));
    for (LONG lType : {1, 2}) {
        // The first DN ends in a comma with nothing after it, the second uses a field name that is
        // not known; they fail with different codes.
        for (const char16_t* dn : {u"CN=Alice,", u"XX=1"}) {
            Bstr refused;
            // The first letter tells the two DNs apart: C for the malformed one, X for the unknown
            // field.
            EXPECT_EQ(dn[0] == u'C' ? NTE_BAD_DATA : CRYPT_E_OID_FORMAT,
                      agent.VELM_PKCS10CertRequisition(const_cast<BSTR>(dn), lType, 0, &refused));
            // The comparison is with after, which contains the container left by the double
            // request above, not with the first snapshot.
            EXPECT_EQ(after, Containers(rsa.c_str()));
        }
    }
}

TEST_F(EnrollAgent, ANonPrintableChallengePasswordFailsDoubleRequests)
{
    HKEY hKey = nullptr;
    // The agent has to find the password under this key when it builds the request, so the value
    // is written and the key closed first.
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zelvane\\CertEnrollment", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr));
    // The @ sign is not in the character set of an ASN.1 PrintableString. sizeof below counts
    // bytes and includes the terminator, as REG_SZ data should.
    const char16_t value[] = u"73@518";
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(hKey, u"ChallengePassword", 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(value), sizeof value));
    RegCloseKey(hKey);
    ASSERT_EQ(VELM_OK, SetCSP(1024, MS_ENHANCED_PROV_W));
    ASSERT_EQ(VELM_OK, SetAlgorithm(u"RSA"));
    Bstr request;
    EXPECT_EQ(CRYPT_E_INVALID_PRINTABLE_STRING,
              agent.VELM_PKCS10CertRequisition(const_cast<BSTR>(u"CN=a"), 2, 0, &request));
    // A single request has no attributes and is not touched by it.
    Bstr single;
    EXPECT_EQ(VELM_OK, agent.VELM_PKCS10CertRequisition(const_cast<BSTR>(u"CN=a"), 1, 0, &single));
}

// --- The temporary public key and its file ------------------------------------------------------

TEST_F(EnrollAgent, TemporaryPublicKeysAndTheirFiles)
{
    // keyBytes is the decoded size and also tells the two rows apart in the check of the key
    // length.
    struct Row {
        const char16_t* algorithm;
        std::u16string csp;
        size_t keyBytes;
    };
    // 140 adds up from a modulus of 3 + 129 bytes (header, then a zero byte and 128 bytes), an
    // exponent of 2 + 3, and 3 bytes for the SEQUENCE header.
    const Row rows[] = {
        {u"RSA", MS_ENHANCED_PROV_W, 140}, // RSAPublicKey of a 1024-bit modulus
        {u"SM2", GetSm2ProviderName(), SM2_CA_PUBLIC_KEY_BLOB_SIZE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.keyBytes);
        // 4096 is set on purpose: the temporary key must come out with 1024 bits for RSA and 256
        // for SM2 all the same.
        ASSERT_EQ(VELM_OK, SetCSP(4096, row.csp.c_str()));
        ASSERT_EQ(VELM_OK, SetAlgorithm(row.algorithm));
        // The folder already holds the first row's file when the second runs, so the count is
        // taken anew in each round.
        const size_t filesBefore =
            std::distance(std::filesystem::directory_iterator(profile.TmpPath()),
                          std::filesystem::directory_iterator());
        Bstr key;
        ASSERT_EQ(VELM_OK, agent.VELM_GetTempPublickey(&key));
        const std::string base64 = key.Ascii();
        // The Base64 text has to be one line, without the breaks that encoders often insert.
        EXPECT_EQ(std::string::npos, base64.find('\n'));
        // RequestDer serves here as a plain Base64 decoder; the bytes are a key and not a request.
        const std::vector<unsigned char> der = RequestDer(base64);
        EXPECT_EQ(row.keyBytes, der.size());
        // The container is named even though no request was made, so the private half can be found
        // again.
        const std::u16string container = agent.m_wstrContainerName;
        ASSERT_EQ(38u, container.size());
        const KeyView exchange = ReadKey(container, row.csp.c_str(), AT_KEYEXCHANGE);
        EXPECT_TRUE(exchange.present);
        EXPECT_EQ(row.keyBytes == 140 ? 1024u : 256u, exchange.bits);
        EXPECT_FALSE(exchange.exportable);
        // One new file in the temporary folder, named by a GUID, holding the text, owner-only.
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(profile.TmpPath()))
            files.push_back(entry.path());
        ASSERT_EQ(filesBefore + 1, files.size());
        bool found = false;
        for (const auto& file : files)
            if (ReadFile(file.string()) == base64) {
                // The new file is recognised by its content, as its GUID name cannot be foreseen.
                found = true;
                EXPECT_EQ(".VELM", file.extension().string());
                EXPECT_EQ(38u, file.stem().string().size());
                struct stat st {};
                ASSERT_EQ(0, stat(file.c_str(), &st));
                // The mask keeps the permission bits and drops the file type; 0600 lets the owner
                // read and write and gives group and others nothing.
                EXPECT_EQ(0600u, st.st_mode & 0777);
            }
        EXPECT_TRUE(found);
    }
    {
        // The RSA text is a DER RSAPublicKey OpenSSL reads.
        ASSERT_EQ(VELM_OK, SetCSP(1024, MS_ENHANCED_PROV_W));
        ASSERT_EQ(VELM_OK, SetAlgorithm(u"RSA"));
        Bstr key;
        ASSERT_EQ(VELM_OK, agent.VELM_GetTempPublickey(&key));
        const std::vector<unsigned char> der = RequestDer(key.Ascii());
        const unsigned char* p = der.data();
        // This reader takes the bare modulus and exponent, not the wrapper with an algorithm
        // identifier that certificates use. It advances p, which is why p is a copy of the start
        // address.
        EVP_PKEY* pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
        EXPECT_NE(nullptr, pkey);
        EXPECT_EQ(1024, EVP_PKEY_get_bits(pkey));
        EVP_PKEY_free(pkey);
    }
}

// Covers the file writer under the temporary public key: fresh names, no overwriting, and an unset
// path on failure.
TEST_F(EnrollAgent, TemporaryFilesAreNewEveryTimeAndNeverReplaced)
{
    const BYTE data[] = {1, 2, 3};
    std::u16string first, second;
    // The function chooses the name and returns it through the first argument, so a path that
    // stays empty means that nothing was written.
    DumpDatatoTempFile(first, data, 3);
    DumpDatatoTempFile(second, data, 3);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    // Narrowed character by character, which holds as long as the folder's path is ASCII.
    const std::string path(first.begin(), first.end());
    EXPECT_EQ(std::string("\x01\x02\x03", 3), ReadFile(path));
    EXPECT_EQ(profile.TmpPath(), path.substr(0, profile.TmpPath().size()));
    // An existing name is refused, its file left alone.
    const BYTE other[] = {9};
    // The data differs from what is in the file, so an overwrite would show in the read that
    // follows.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), WriteDataToFile(first, other, 1));
    EXPECT_EQ(std::string("\x01\x02\x03", 3), ReadFile(path));
    // Nor is a link followed.
    const std::string link = profile.TmpPath() + "link.VELM";
    // The link points to an existing file; writing through it would change that file, which is
    // read again two lines below.
    ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
    EXPECT_NE(VELM_OK, WriteDataToFile(std::u16string(link.begin(), link.end()), other, 1));
    EXPECT_EQ(std::string("\x01\x02\x03", 3), ReadFile(path));
    // An unusable folder leaves the path unset.
    ScopedSetting missing("TMPDIR", (profile.Dir() + "/missing").c_str());
    std::u16string none;
    // Called with the same data as before, so the folder is the one thing that differs.
    DumpDatatoTempFile(none, data, 3);
    EXPECT_EQ(u"", none);
}

// --- Requests checked by OpenSSL ----------------------------------------------------------------

class EnrollRequests : public EnrollAgent {
protected:
    // Makes one self-signed RSA authority for the whole suite; the tests just read its key and
    // certificate.
    static void SetUpTestSuite()
    {
        // Held by a static pointer because the suite's set-up runs before any fixture object
        // exists; TearDownTestSuite deletes it.
        s_ca = new TempDir;
        int status = 0;
        const std::string out = RunCommand(
            "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=Test-CA -days 2 -keyout '" +
                s_ca->Path() + "/ca.key' -out '" + s_ca->Path() + "/ca.pem'",
            &status);
        ASSERT_EQ(0, status) << out;
    }
    static void TearDownTestSuite()
    {
        delete s_ca;
        s_ca = nullptr;
    }

    // The request text of the agent's settings; empty on failure.
    std::string Request(const char16_t* csp, LONG length, const char16_t* algorithm, bool bMD5,
                        const char16_t* dn, LONG certType)
    {
        // The settings stay on the agent after the call, and with them the name of the new
        // container, which the double request test opens afterwards.
        EXPECT_EQ(VELM_OK, SetCSP(length, csp));
        EXPECT_EQ(VELM_OK, SetAlgorithm(algorithm));
        Bstr request;
        const ErrorCode hr =
            bMD5 ? agent.VELM_PKCS10CertRequisitionwithMD5(const_cast<BSTR>(dn), certType, 0,
                                                           &request)
                 : agent.VELM_PKCS10CertRequisition(const_cast<BSTR>(dn), certType, 0, &request);
        EXPECT_EQ(VELM_OK, hr);
        return request.Ascii();
    }

    // Puts a file into the test's own directory and returns its path for the command line. The
    // same name in a later row replaces the earlier file.
    std::string Write(const std::string& name, const std::string& data)
    {
        const std::string path = profile.Dir() + "/" + name;
        WriteFile(path, data);
        return path;
    }

    static TempDir* s_ca;
};

TempDir* EnrollRequests::s_ca = nullptr;

// An SM2 signature covers the signer's identity, so openssl must be told the one used for signing.
// The leading blank lets the option be appended to a finished command.
constexpr char kSm2VerifyOption[] = " -vfyopt distid:1234567812345678";

// Sends one long subject through each CSP and hash, then has OpenSSL check the signature, read the
// subject back and issue a certificate.
TEST_F(EnrollRequests, SingleRequestsVerifyAndAreIssued)
{
    const std::u16string vendorRsa = GetVendorRsaProviderName();
    const std::u16string sm2 = GetSm2ProviderName();
    // The name in the last column is spelled as openssl prints it, since it is searched for in the
    // text output.
    struct Row {
        const char* what;
        std::u16string csp;
        LONG length;
        const char16_t* algorithm;
        bool bMD5;
        const char* signatureName;
    };
    const Row rows[] = {
        {"Base, SHA-1", MS_DEF_PROV_W, 1024, u"RSA", false, "sha1WithRSAEncryption"},
        {"Base, MD5", MS_DEF_PROV_W, 512, u"RSA", true, "md5WithRSAEncryption"},
        {"Enhanced, SHA-1", MS_ENHANCED_PROV_W, 2048, u"RSA", false, "sha1WithRSAEncryption"},
        {"Enhanced, MD5", MS_ENHANCED_PROV_W, 2048, u"rsa", true, "md5WithRSAEncryption"},
        {"AES, SHA-1", MS_ENH_RSA_AES_PROV_W, 2048, u"RSA", false, "sha1WithRSAEncryption"},
        {"vendor RSA, SHA-1", vendorRsa, 3072, u"RSA", false, "sha1WithRSAEncryption"},
        {"vendor RSA, MD5", vendorRsa, 1024, u"RSA", true, "md5WithRSAEncryption"},
        {"SM2", sm2, 256, u"SM2", false, "SM2-with-SM3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The DN has a blank after the common name and one before OU. The first belongs to the
        // value and must survive; the second follows a comma and is dropped.
        const std::string text =
            Request(row.csp.c_str(), row.length, row.algorithm, row.bMD5,
                    u"CN=\u5F20\u4E09 ,O=Org, OU=Unit,L=Hangzhou,ST=Zhejiang,C=CN,E=a@b.example,"
                    u"SERIALNUMBER=110101,STREET=1 Main St",
                    1);
        ASSERT_FALSE(text.empty());
        const std::string pem = Write("req.pem", Pem(text));
        // The SM2 row is the one whose algorithm starts with a capital S; "rsa" in lower case
        // therefore still counts as RSA.
        const bool bSM2 = row.algorithm[0] == u'S';
        int status = 0;
        std::string out = RunCommand("openssl req -in '" + pem + "' -verify -noout" +
                                         (bSM2 ? kSm2VerifyOption : ""),
                                     &status);
        EXPECT_EQ(0, status) << out;
        // The printed verdict is checked as well as the exit status.
        EXPECT_NE(std::string::npos, out.find("verify OK")) << out;
        out = RunCommand("openssl req -in '" + pem + "' -noout -text", &status);
        EXPECT_NE(std::string::npos,
                  out.find("Signature Algorithm: " + std::string(row.signatureName)))
            << out;

        // The subject, field by field, as OpenSSL reads it: the reverse order of the text.
        const std::vector<unsigned char> der = RequestDer(text);
        // d2i_X509_REQ advances the pointer, so it gets a copy and der stays usable for
        // SplitRequest below.
        const unsigned char* p = der.data();
        X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(nullptr, req);
        // A single request carries no attributes field at all.
        EXPECT_EQ(3u, Children(SplitRequest(der).info).size());
        const X509_NAME* name = X509_REQ_get_subject_name(req);
        struct Field {
            int nid;
            int type;
            const char* value;
        };
        // The list runs from STREET back to CN. Country and serial number are PrintableString, the
        // e-mail address is IA5String and the rest UTF8String; the common name keeps its trailing
        // blank.
        const Field fields[] = {
            {NID_streetAddress, V_ASN1_UTF8STRING, "1 Main St"},
            {NID_serialNumber, V_ASN1_PRINTABLESTRING, "110101"},
            {NID_pkcs9_emailAddress, V_ASN1_IA5STRING, "a@b.example"},
            {NID_countryName, V_ASN1_PRINTABLESTRING, "CN"},
            {NID_stateOrProvinceName, V_ASN1_UTF8STRING, "Zhejiang"},
            {NID_localityName, V_ASN1_UTF8STRING, "Hangzhou"},
            {NID_organizationalUnitName, V_ASN1_UTF8STRING, "Unit"},
            {NID_organizationName, V_ASN1_UTF8STRING, "Org"},
            {NID_commonName, V_ASN1_UTF8STRING, "\xE5\xBC\xA0\xE4\xB8\x89 "},
        };
        // An ASSERT, because the loop reads nine entries by index.
        ASSERT_EQ(9, X509_NAME_entry_count(name));
        for (int i = 0; i < 9; ++i) {
            const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
            const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
            EXPECT_EQ(fields[i].nid, OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))) << i;
            EXPECT_EQ(fields[i].type, ASN1_STRING_type(value)) << i;
            // Built from pointer and length, as the data of an ASN1_STRING need not be used as a
            // terminated string.
            EXPECT_EQ(fields[i].value,
                      std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                  static_cast<size_t>(ASN1_STRING_length(value))))
                << i;
        }
        X509_REQ_free(req);

        // A CA issues it.
        const std::string cert = profile.Dir() + "/issued.pem";
        // The serial file goes into the test's own directory, so the authority's shared folder is
        // not written to. The RSA authority issues for the SM2 key too, once the request's own
        // signature verifies.
        out = RunCommand("openssl x509 -req -in '" + pem + "' -CA '" + s_ca->Path() +
                             "/ca.pem' -CAkey '" + s_ca->Path() + "/ca.key' -CAcreateserial " +
                             "-CAserial '" + profile.Dir() + "/ca.srl' -days 1 -out '" + cert +
                             "'" + (bSM2 ? kSm2VerifyOption : ""),
                         &status);
        EXPECT_EQ(0, status) << out;
        out = RunCommand(
            "openssl x509 -in '" + cert + "' -noout -subject -nameopt RFC2253,-esc_msb", &status);
        // RFC 2253 output runs from the last field to the first, so the common name leads again.
        // The blank at its end is escaped with a backslash, and -esc_msb leaves the UTF-8 bytes
        // unescaped.
        EXPECT_NE(std::string::npos, out.find("CN=\xE5\xBC\xA0\xE4\xB8\x89\\ ,O=Org")) << out;
    }
}

// A double request is signed with the signing key and carries the exchange key in an attribute;
// both are checked against independent sources.
TEST_F(EnrollRequests, DoubleRequestsCarryThePasswordAndTheExchangeKey)
{
    const std::u16string sm2 = GetSm2ProviderName();
    struct Row {
        const char* what;
        std::u16string csp;
        LONG length;
        const char16_t* algorithm;
    };
    const Row rows[] = {
        {"RSA", MS_ENHANCED_PROV_W, 2048, u"RSA"},
        {"SM2", sm2, 256, u"SM2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const bool bSM2 = row.algorithm[0] == u'S';
        const std::string text =
            Request(row.csp.c_str(), row.length, row.algorithm, false, u"CN=Double,C=CN", 2);
        ASSERT_FALSE(text.empty());
        const std::string pem = Write("double.pem", Pem(text));
        int status = 0;
        // asn1parse shows the structure without judging it, so it works even where openssl req
        // will not take the attributes.
        std::string out = RunCommand("openssl asn1parse -in '" + pem + "' -inform PEM", &status);
        ASSERT_EQ(0, status) << out;
        EXPECT_NE(std::string::npos, out.find("cont [ 0 ]")) << out;
        EXPECT_NE(std::string::npos, out.find(":challengePassword")) << out;
        // 730518 is the password used when no other is configured; it has to be a PrintableString.
        EXPECT_NE(std::string::npos, out.find("PRINTABLESTRING   :730518")) << out;
        EXPECT_NE(std::string::npos, out.find(":1.2.840.113549.1.9.63")) << out;

        // The signature over the CertificationRequestInfo, checked apart from the request.
        const std::vector<unsigned char> der = RequestDer(text);
        const RequestParts parts = SplitRequest(der);
        ASSERT_TRUE(parts.ok);
        // The signature covers the complete encoding of this part, tag and length included, hence
        // start and total instead of content and length.
        const std::string info =
            Write("info.der",
                  std::string(reinterpret_cast<const char*>(parts.info.start), parts.info.total));
        // The first content byte of a BIT STRING counts unused bits and is not part of the
        // signature, so it is skipped and at least one byte must remain after it.
        ASSERT_GE(parts.signature.length, 2);
        const std::string signature = Write(
            "signature.bin", std::string(reinterpret_cast<const char*>(parts.signature.content + 1),
                                         parts.signature.length - 1));
        // The subject key: the request's own, taken out with openssl.
        const std::string publicKey = profile.Dir() + "/subject.pem";
        out = RunCommand("openssl req -in '" + pem + "' -noout -pubkey -out '" + publicKey + "'",
                         &status);
        if (status != 0) {
            // OpenSSL refuses the attributes' shape; the key comes out of the info instead.
            const std::vector<Tlv> fields = Children(parts.info);
            ASSERT_GE(fields.size(), 3u);
            // The third field after version and subject is the public key structure, written out
            // with its header because openssl pkey expects the whole of it.
            const std::string spki =
                Write("subject.der",
                      std::string(reinterpret_cast<const char*>(fields[2].start), fields[2].total));
            out = RunCommand("openssl pkey -pubin -inform DER -in '" + spki + "' -out '" +
                                 publicKey + "'",
                             &status);
            ASSERT_EQ(0, status) << out;
        }
        // The SM2 branch lets openssl hash the file with SM3 and the signer's identity; the RSA
        // branch checks a SHA-1 signature over the same bytes.
        out = RunCommand(bSM2 ? "openssl pkeyutl -verify -pubin -inkey '" + publicKey +
                                    "' -rawin -digest sm3 -in '" + info + "' -sigfile '" +
                                    signature + "' -pkeyopt distid:1234567812345678"
                              : "openssl dgst -sha1 -verify '" + publicKey + "' -signature '" +
                                    signature + "' '" + info + "'",
                         &status);
        EXPECT_EQ(0, status) << out;

        // The attribute's key is the container's exchange key.
        const std::vector<Tlv> fields = Children(parts.info);
        // Four fields here against three in a single request: the attributes are the additional
        // one.
        ASSERT_EQ(4u, fields.size());
        const std::vector<Tlv> attributes = Children(fields[3]);
        ASSERT_EQ(2u, attributes.size());
        // Peels the second attribute layer by layer: an identifier and a value, one element inside
        // the value, and in that a version and the key. Each count is asserted before it is
        // indexed.
        const std::vector<Tlv> keyAttribute = Children(attributes[1]);
        ASSERT_EQ(2u, keyAttribute.size());
        const std::vector<Tlv> wrapped = Children(keyAttribute[1].content, keyAttribute[1].length);
        ASSERT_EQ(1u, wrapped.size());
        const std::vector<Tlv> versionAndKey = Children(wrapped[0]);
        ASSERT_EQ(2u, versionAndKey.size());
        const std::vector<BYTE> attributeKey(versionAndKey[1].content,
                                             versionAndKey[1].content + versionAndKey[1].length);

        HCRYPTPROV hProv = 0;
        // The container is the one the agent named while making this row's request, so the key
        // read from it is the one the attribute should hold.
        ASSERT_TRUE(CryptAcquireContextW(&hProv, agent.m_wstrContainerName.c_str(), row.csp.c_str(),
                                         PROV_RSA_FULL, 0));
        std::vector<BYTE> expected;
        if (bSM2) {
            HCRYPTKEY hKey = 0;
            ASSERT_TRUE(CryptGetUserKey(hProv, AT_KEYEXCHANGE, &hKey));
            DWORD cb = 0;
            // The first call asks for the size alone, the second fills the buffer.
            ASSERT_TRUE(CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, nullptr, &cb));
            expected.resize(cb);
            ASSERT_TRUE(CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, expected.data(), &cb));
            CryptDestroyKey(hKey);
            // The conversion works in place and may change the length, so the vector is cut to cb
            // afterwards; otherwise leftover bytes would spoil the comparison.
            ASSERT_EQ(VELM_OK, ConvertSM2TmpPublicKeyStructtoCANeeded(expected.data(), &cb));
            expected.resize(cb);
        } else {
            DWORD cb = 0;
            ASSERT_TRUE(
                CryptExportPublicKeyInfo(hProv, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &cb));
            std::vector<BYTE> buffer(cb);
            // The structure's pointers lead into the same buffer, so the key bytes are copied out
            // while the buffer is still alive.
            auto* pInfo = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(buffer.data());
            ASSERT_TRUE(
                CryptExportPublicKeyInfo(hProv, AT_KEYEXCHANGE, X509_ASN_ENCODING, pInfo, &cb));
            expected.assign(pInfo->PublicKey.pbData,
                            pInfo->PublicKey.pbData + pInfo->PublicKey.cbData);
        }
        CryptReleaseContext(hProv, 0);
        // Equality shows that the private half of the attribute's key is in the container under
        // AT_KEYEXCHANGE, ready for the certificate issued for it.
        EXPECT_EQ(expected, attributeKey);
    }
}

} // namespace
