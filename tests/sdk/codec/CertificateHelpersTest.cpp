// The certificate helpers of the signature checks: ASN.1 times in every time zone, chains made by
// the openssl command (RSA, and SM2 signed with the default identity), and subject common names.
#include "FormatsTestSupport.h"
#include "sdk/codec/CertificateOperations.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

using namespace formats_test;

namespace {

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
public:
    // Whether TZ existed is kept apart from its text, because an unset TZ and an empty one mean
    // different things to the C library.
    explicit ZoneGuard(const char* pszZone)
    {
        const char* old = std::getenv("TZ");
        m_bHad = old != nullptr;
        // getenv points into the environment, and the setenv below may overwrite or invalidate
        // that text, so it has to be copied first.
        if (m_bHad) m_old = old;
        setenv("TZ", pszZone, 1);
        // Makes the C library read TZ again. Functions such as localtime_r are not required to do
        // so themselves and could go on using the old zone.
        tzset();
    }
    // A TZ that was unset before is removed again rather than left empty. The variable belongs to
    // the whole process, so tests that run later depend on this.
    ~ZoneGuard()
    {
        if (m_bHad)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // A copy would restore the zone a second time, possibly while another guard is active.
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    bool m_bHad = false;
    std::string m_old;
};

// One row: the text is stored unchecked under the given ASN.1 type, so a row can hold a malformed
// time as well as a good one.
struct TimeCase {
    int nType;
    const char* pszText;
    long long llExpected; // -2: the conversion fails
};

// Real results can be negative, such as -631152000 for 1950, so the marker must be a value that no
// good row expects. The conversion itself reports failure with -1.
constexpr long long kFails = -2;

// A two-digit year of 49 is read as 2049 and 50 as 1950. An offset is subtracted to reach UTC:
// 12:00 at +0800 is 04:00 UTC, 1577836800 + 14400 = 1577851200, and 12:00 at -0130 is 13:30 UTC,
// 1577885400. Seconds may be left out and a fraction is dropped, but a missing Z or offset, an
// offset without minutes, or a month of 13 fails.
const TimeCase kTimeCases[] = {
    {V_ASN1_UTCTIME, "491231235959Z", 2524607999},
    {V_ASN1_UTCTIME, "700102000000Z", 86400},
    {V_ASN1_UTCTIME, "2001011200Z", 1577880000},
    {V_ASN1_UTCTIME, "200101120000+0800", 1577851200},
    {V_ASN1_UTCTIME, "200101120000-0130", 1577885400},
    {V_ASN1_UTCTIME, "500101000000Z", -631152000},
    // Summer and winter dates, where a local-time conversion would move by an hour.
    {V_ASN1_UTCTIME, "240715120000Z", 1721044800},
    {V_ASN1_UTCTIME, "240331013000Z", 1711848600},
    {V_ASN1_GENERALIZEDTIME, "20240715120000.123Z", 1721044800},
    {V_ASN1_GENERALIZEDTIME, "20491231235959Z", 2524607999},
    {V_ASN1_GENERALIZEDTIME, "205001010000Z", 2524608000},
    {V_ASN1_UTCTIME, "491231235959A", kFails},
    {V_ASN1_UTCTIME, "4912312359", kFails},
    {V_ASN1_UTCTIME, "491231235959", kFails},
    {V_ASN1_UTCTIME, "491231235959+08", kFails},
    {V_ASN1_UTCTIME, "49123123595Z", kFails},
    {V_ASN1_GENERALIZEDTIME, "204912312359", kFails},
    {V_ASN1_GENERALIZEDTIME, "20491331235959Z", kFails},
};

TEST(ASN1TimeToUTCTimeTest, SameResultInEveryZone)
{
    for (const char* zone : {"UTC", "Asia/Shanghai", "Europe/Berlin", "America/New_York"}) {
        // The guard lives for one pass of the loop, so the caller's zone is back before the next
        // zone is set.
        ZoneGuard guard(zone);
        for (const TimeCase& c : kTimeCases) {
            SCOPED_TRACE(std::string(zone) + " " + c.pszText);
            OpenSslPtr<ASN1_STRING, ASN1_STRING_free> asn1Time(ASN1_STRING_type_new(c.nType));
            ASSERT_TRUE(asn1Time);
            // ASN1_STRING_set copies the octets without checking them as a time, which is what
            // lets the malformed rows reach the conversion. The -1 makes it take the length with
            // strlen.
            ASSERT_EQ(1, ASN1_STRING_set(asn1Time.get(), c.pszText, -1));
            // A value that no row expects, so the failing rows can show that the output is left
            // untouched.
            time_t t = 12345;
            ErrorCode nResult = ASN1_TIME_To_UTCTime(asn1Time.get(), &t);
            if (c.llExpected == kFails) {
                EXPECT_EQ(-1, nResult);
                EXPECT_EQ(12345, t);
            } else {
                EXPECT_EQ(VELM_OK, nResult);
                EXPECT_EQ(c.llExpected, static_cast<long long>(t));
            }
        }
    }
}

// Agrees with OpenSSL's own reading of certificate times.
TEST(ASN1TimeToUTCTimeTest, AgreesWithOpenSSL)
{
    // A zone with summer time, so that a conversion through local time would give a wrong result
    // here.
    ZoneGuard guard("Europe/Berlin");
    // The values include the epoch, 29 February 2000 and the first second of 2100. 2524607999 and
    // 2524608000 lie on either side of the start of 2050, where ASN1_TIME_set changes from UTCTime
    // to GeneralizedTime, so both forms are read.
    for (long long llTime :
         {0LL, 951782400LL, 1711848600LL, 1721044800LL, 2524607999LL, 2524608000LL, 4102444800LL}) {
        SCOPED_TRACE(llTime);
        OpenSslPtr<ASN1_TIME, ASN1_TIME_free> asn1Time(ASN1_TIME_set(nullptr, llTime));
        ASSERT_TRUE(asn1Time);
        time_t t = 0;
        ASSERT_EQ(VELM_OK, ASN1_TIME_To_UTCTime(asn1Time.get(), &t));
        EXPECT_EQ(llTime, static_cast<long long>(t));
    }
}

// An RSA or SM2 chain root -> intermediate -> leaf made by the openssl command.
class ChainTest : public ::testing::TestWithParam<bool> {
protected:
    TempDir m_dir;

    std::string Path(const std::string& name) const { return m_dir.Path() + "/" + name; }

    // The parameter is true for SM2. The identity is hashed into an SM2 signature, so signer and
    // verifier must use the same one; RSA has no such input.
    std::string SignOptions() const
    {
        return GetParam() ? " -sm3 -sigopt distid:1234567812345678" : " -sha256";
    }

    // Leaves name.key in the test's directory, where MakeCert looks for subject and issuer keys.
    // It returns void because ASSERT_EQ needs that.
    void MakeKey(const std::string& name)
    {
        std::string algorithm =
            GetParam() ? "EC -pkeyopt ec_paramgen_curve:SM2" : "RSA -pkeyopt rsa_keygen_bits:2048";
        ASSERT_EQ(0,
                  RunOpenSSL("genpkey -algorithm " + algorithm + " -out " + Path(name + ".key")));
    }

    // A certificate for name's key, self-signed or signed by the issuer's key.
    void MakeCert(const std::string& name, const std::string& issuer, int nDays, bool bCA)
    {
        MakeKey(name);
        std::string ext = Path(name + ".ext");
        // The stream is a temporary that ends with this statement, so the file is flushed and
        // closed before openssl reads it.
        std::ofstream(ext) << "[v3]\nbasicConstraints=critical," << (bCA ? "CA:TRUE" : "CA:FALSE")
                           << "\nkeyUsage=critical,"
                           << (bCA ? "keyCertSign,cRLSign" : "digitalSignature")
                           << "\nsubjectKeyIdentifier=hash\n";
        std::string command = "req -x509 -new -key " + Path(name + ".key") + " -subj /CN=" + name +
                              " -days " + std::to_string(nDays) + SignOptions() + " -config " +
                              ext + " -extensions v3 -out " + Path(name + ".pem");
        // An empty issuer leaves the certificate self-signed. Otherwise the issuer's .pem and .key
        // must already exist, so issuers have to be made before the certificates they sign.
        if (!issuer.empty())
            command += " -CA " + Path(issuer + ".pem") + " -CAkey " + Path(issuer + ".key");
        ASSERT_EQ(0, RunOpenSSL(command));
    }

    // Gives null when the file does not open or holds no PEM certificate; callers check for that.
    static X509Ptr Load(const std::string& path)
    {
        FilePtr fp = Open(path, "r");
        return X509Ptr(fp ? PEM_read_X509(fp.get(), nullptr, nullptr, nullptr) : nullptr);
    }

    using StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;

    // Builds a store that trusts the named certificates. A tAt of 0 keeps the current time for
    // validity checks, and another value replaces it.
    StorePtr Store(const std::vector<std::string>& names, time_t tAt = 0)
    {
        StorePtr store(X509_STORE_new());
        for (const std::string& name : names) {
            X509Ptr cert = Load(Path(name + ".pem"));
            EXPECT_TRUE(cert);
            // The store takes its own reference, so the local pointer may release the certificate
            // at the end of the pass.
            if (cert) X509_STORE_add_cert(store.get(), cert.get());
        }
        if (tAt != 0) X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), tAt);
        return store;
    }

    // Issuers come first, as each signature needs the issuer's files. The leaf lasts 2 days and
    // the two above it 3650, so a check a few days ahead finds only the leaf expired.
    void SetUp() override
    {
        MakeCert("root", "", 3650, true);
        MakeCert("inter", "root", 3650, true);
        MakeCert("leaf", "inter", 2, false);
    }
};

TEST_P(ChainTest, ValidExpiredAndIncomplete)
{
    X509Ptr leaf = Load(Path("leaf.pem"));
    ASSERT_TRUE(leaf);
    // The RSA chain is good by the openssl command's own check too (its SM2 check has no way to
    // give the intermediate the identity).
    if (!GetParam()) {
        EXPECT_EQ(0, RunOpenSSL("verify -CAfile " + Path("root.pem") + " -untrusted " +
                                Path("inter.pem") + " " + Path("leaf.pem")));
    }
    EXPECT_EQ(VELM_OK, VerifyCertChainByTrustedStore(Store({"root", "inter"}).get(), leaf.get()));
    // Three days ahead is past the leaf's two days but well inside the validity of its issuers.
    EXPECT_EQ(VELM_E_CHAIN_TIME_INVALID,
              VerifyCertChainByTrustedStore(
                  Store({"root", "inter"}, std::time(nullptr) + 3 * 86400).get(), leaf.get()));
    // A day ago none of the certificates was valid yet, since they were made during SetUp. Too
    // early and too late give the same code.
    EXPECT_EQ(VELM_E_CHAIN_TIME_INVALID,
              VerifyCertChainByTrustedStore(
                  Store({"root", "inter"}, std::time(nullptr) - 86400).get(), leaf.get()));
    EXPECT_EQ(VELM_E_CHAIN_INCOMPLETE,
              VerifyCertChainByTrustedStore(Store({"root"}).get(), leaf.get()));
    // A leaf whose issuer's key signed something else is not part of the chain.
    MakeCert("stranger", "", 3650, true);
    EXPECT_EQ(VELM_E_CHAIN_INCOMPLETE,
              VerifyCertChainByTrustedStore(Store({"stranger"}).get(), leaf.get()));
}

TEST_P(ChainTest, UntrustedCertificatesCompleteButNeverAnchor)
{
    X509Ptr leaf = Load(Path("leaf.pem"));
    ASSERT_TRUE(leaf);
    struct StackFree {
        // Frees the stack alone. The certificates in it still belong to their X509Ptr, and
        // sk_X509_pop_free would release them twice.
        void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
    };
    using StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;
    auto stack = [](std::initializer_list<X509*> certs) {
        StackPtr s(sk_X509_new_null());
        for (X509* c : certs)
            sk_X509_push(s.get(), c);
        return s;
    };
    X509Ptr inter = Load(Path("inter.pem")), root = Load(Path("root.pem"));
    ASSERT_TRUE(inter && root);
    // The store trusts the root alone; the intermediate comes from the extra stack and only links
    // the leaf to it.
    EXPECT_EQ(VELM_OK, VerifyCertChainByTrustedStore(Store({"root"}).get(), leaf.get(),
                                                     stack({inter.get()}).get()));
    // A self-signed certificate offered as an intermediate is no anchor.
    EXPECT_EQ(VELM_E_CHAIN_INCOMPLETE,
              VerifyCertChainByTrustedStore(Store({}).get(), leaf.get(),
                                            stack({inter.get(), root.get()}).get()));
}

TEST_P(ChainTest, SignatureUnderAnotherIdentityIsRefused)
{
    if (!GetParam()) GTEST_SKIP() << "identities are an SM2 matter";
    // A leaf signed with an identity other than the default one does not verify.
    MakeKey("odd");
    std::string ext = Path("odd.ext");
    std::ofstream(ext) << "[v3]\nbasicConstraints=CA:FALSE\n";
    // Issuer, signing key and digest are as for the ordinary leaf, so it is the identity in the
    // signature that makes the difference. The result is the code for a missing issuer, not one of
    // its own.
    ASSERT_EQ(0, RunOpenSSL("req -x509 -new -key " + Path("odd.key") + " -subj /CN=odd -days 2" +
                            " -sm3 -sigopt distid:0000000000000000 -config " + ext +
                            " -extensions v3 -CA " + Path("inter.pem") + " -CAkey " +
                            Path("inter.key") + " -out " + Path("odd.pem")));
    X509Ptr odd = Load(Path("odd.pem"));
    ASSERT_TRUE(odd);
    EXPECT_EQ(VELM_E_CHAIN_INCOMPLETE,
              VerifyCertChainByTrustedStore(Store({"root", "inter"}).get(), odd.get()));
}

INSTANTIATE_TEST_SUITE_P(RSAAndSM2, ChainTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SM2" : "RSA"; });

TEST(GetX509SubjectCNTest, FirstCommonNameAsUTF8)
{
    TempDir dir;
    const std::string key = dir.Path() + "/k.pem";
    ASSERT_EQ(0, RunOpenSSL("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key));
    struct Case {
        const char* pszSubject;
        const char* pszCN; // null: no common name
    };
    // With two common names the first is returned, as UTF-8. Its length counts octets, so the two
    // characters of the first row give 6.
    const Case cases[] = {
        {"/O=Org/CN=\xe5\xbc\xa0\xe4\xb8\x89/CN=second", "\xe5\xbc\xa0\xe4\xb8\x89"},
        {"/CN=plain", "plain"},
        {"/O=Org/OU=Unit", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszSubject);
        const std::string cert = dir.Path() + "/c.pem";
        ASSERT_EQ(0, RunOpenSSL("req -x509 -new -utf8 -key " + key + " -subj '" + c.pszSubject +
                                "' -days 1 -out " + cert));
        FilePtr fp = Open(cert, "r");
        X509Ptr x509(fp ? PEM_read_X509(fp.get(), nullptr, nullptr, nullptr) : nullptr);
        ASSERT_TRUE(x509);
        char* pszCN = nullptr;
        // Another value to be left alone: a subject without a common name must not change the
        // length.
        int nLength = 77;
        ErrorCode nResult = GetX509SubjectCN(x509.get(), &pszCN, &nLength);
        // Takes the buffer before the checks, so it is freed even when an ASSERT leaves the test
        // early.
        Owned<char> owned(pszCN);
        if (c.pszCN == nullptr) {
            EXPECT_EQ(-1, nResult);
            EXPECT_EQ(nullptr, pszCN);
            EXPECT_EQ(77, nLength);
        } else {
            ASSERT_EQ(VELM_OK, nResult);
            EXPECT_STREQ(c.pszCN, pszCN);
            EXPECT_EQ(static_cast<int>(std::strlen(c.pszCN)), nLength);
        }
    }
}

} // namespace
