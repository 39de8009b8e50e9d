// The byte forms of the key-identifier and serial filters, and filtering a given store: a
// PKCS#12 file made by openssl, imported into a memory store, searched for its signing
// certificate as the PDF signer does.
#include "platform/core/WinTime.h"
#include "sdk/access/CertificateFilter.h"
#include "sdk/access/CertificateQuery.h"
#include "tests/platform/crypt/CryptTestSupport.h"
#include "tests/support/TempDir.h"

#include <memory>

namespace {

using Bytes = std::vector<BYTE>;

// The cases test byte-valued certificate filters, first against one certificate and then through a
// whole store. Fetch reads the key identifier or serial number out of a certificate, and Check
// hands that value, or an altered copy, back to the matching check function, so the expected bytes
// come from the certificate itself. For the store cases SetUp builds a PKCS#12 file and imports
// it, and Select turns a filter into the sorted names of the certificates it lets through.
struct Fetched {
    ErrorCode nResult;
    Bytes value;
};

Fetched Fetch(PCCERT_CONTEXT cert, bool bKeyID)
{
    BYTE* pb = nullptr;
    DWORD cb = 0;
    ErrorCode nResult = bKeyID ? GetCertSubjectKeyID(cert, &pb, &cb)
                               : QueryCertContextInfo(cert, QUERYID_SERIALNUMBER, &pb, &cb);
    // The array is taken over before the result is looked at, so it is freed on success and on
    // failure alike. A failure leaves the value empty.
    std::unique_ptr<BYTE[]> owned(pb);
    return {nResult, nResult == VELM_OK ? Bytes(pb, pb + cb) : Bytes{}};
}

// Checks the certificate with a filter value held in an array of exactly its own size, so that a
// check that reads past the filter's length is caught by the address sanitizer.
ErrorCode Check(PCCERT_CONTEXT cert, bool bKeyID, const Bytes& filter)
{
    // An empty filter becomes a non-null pointer with length 0. That must match nothing, whereas a
    // null pointer means no restriction.
    std::unique_ptr<BYTE[]> exact(new BYTE[filter.empty() ? 1 : filter.size()]);
    std::copy(filter.begin(), filter.end(), exact.get());
    const DWORD cb = static_cast<DWORD>(filter.size());
    return bKeyID ? CheckCertSubjectKeyID(cert, exact.get(), cb)
                  : CheckCertSerialNumber(cert, exact.get(), cb);
}

TEST(ByteFilters, MatchOnlyTheSameLengthAndBytes)
{
    ContextPtr alice = FixtureContext("alice-rsa.pem");
    ASSERT_TRUE(alice);
    for (bool bKeyID : {true, false}) {
        SCOPED_TRACE(bKeyID ? "subject key identifier" : "serial number");
        Fetched own = Fetch(alice.get(), bKeyID);
        ASSERT_EQ(VELM_OK, own.nResult);
        // With two bytes or more, cutting one off either end still leaves a filter that isn't the
        // empty case.
        ASSERT_GE(own.value.size(), 2u);
        Bytes longer = own.value;
        longer.insert(longer.begin(), 0x0A); // "0A" || value must not select value
        Bytes appended = own.value;
        appended.push_back(0x00);
        // For a value 01 02 03 the filters are 0A 01 02 03, 01 02 03 00, 02 03, 01 02 and, with
        // the lowest bit flipped, 01 02 02. The last has the right length, so only a comparison of
        // the bytes can refuse it.
        Bytes shorter(own.value.begin() + 1, own.value.end());
        Bytes head(own.value.begin(), own.value.end() - 1);
        Bytes changed = own.value;
        changed.back() ^= 1;
        const struct {
            const char* name;
            Bytes filter;
            ErrorCode expected;
        } cases[] = {
            {"same", own.value, VELM_OK},
            {"extra leading byte", longer, E_FAIL},
            {"extra trailing byte", appended, E_FAIL},
            {"tail only", shorter, E_FAIL},
            {"head only", head, E_FAIL},
            {"one bit changed", changed, E_FAIL},
            {"empty", Bytes{}, E_FAIL},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.expected, Check(alice.get(), bKeyID, c.filter));
        }
        // No value: no restriction.
        EXPECT_EQ(VELM_OK, bKeyID ? CheckCertSubjectKeyID(alice.get(), nullptr, 0)
                                  : CheckCertSerialNumber(alice.get(), nullptr, 0));
    }
}

// A signing certificate with its key and its CA, in a PKCS#12 file made by openssl.
class StoreFilter : public StateRootTest {
protected:
    // The space in the password is why the openssl command puts it in single quotes.
    static constexpr char kPassword[] = "p12 pass";

    void SetUp() override
    {
        StateRootTest::SetUp();
        const std::string dir = m_files.Path() + "/";
        // The CA has to exist before the signer, whose request names the CA's certificate and key
        // files.
        ASSERT_TRUE(RunOpenssl("req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -keyout " + dir +
                               "ca.key -out " + dir + "ca.pem -subj /CN=Filter-CA -addext " +
                               "keyUsage=critical,keyCertSign,cRLSign"));
        ASSERT_TRUE(RunOpenssl("req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -keyout " + dir +
                               "signer.key -out " + dir + "signer.pem -CA " + dir +
                               "ca.pem -CAkey " + dir + "ca.key -subj /CN=Filter-Signer -addext " +
                               "keyUsage=critical,digitalSignature,nonRepudiation"));
        // Only the signer's key goes into the file. The CA comes along as a bare certificate,
        // which is what the private-key filter tells apart.
        ASSERT_TRUE(RunOpenssl(
            "pkcs12 -export -inkey " + dir + "signer.key -in " + dir + "signer.pem -certfile " +
            dir + "ca.pem -passout 'pass:" + kPassword + "' -out " + dir + "signer.p12"));
        std::vector<BYTE> pfx = ReadBytes(dir + "signer.p12");
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
        // sizeof counts the terminating null, so one is taken off to keep it out of the password.
        std::u16string password(kPassword, kPassword + sizeof kPassword - 1);
        m_store.reset(PFXImportCertStore(&blob, password.c_str(), CRYPT_USER_KEYSET));
        ASSERT_TRUE(m_store);
    }

    // Gives the display names behind a filter; a null filter selects the whole store. The names
    // are copied before the contexts are freed, and sorted so that no case depends on the store's
    // order.
    std::vector<std::u16string> Select(const CertFilter* pFilter)
    {
        std::vector<PCCERT_CONTEXT> certs;
        EXPECT_EQ(VELM_OK, FilterCertificatesFromStore(m_store.get(), pFilter, certs));
        std::vector<std::u16string> names;
        for (PCCERT_CONTEXT cert : certs) {
            WCHAR name[128];
            CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 128);
            names.emplace_back(name);
        }
        FreeCertContextVector(certs);
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir m_files;
    CertStorePtr m_store;
};

TEST_F(StoreFilter, FindsTheSigningCertificateOfAPKCS12File)
{
    EXPECT_EQ((std::vector<std::u16string>{u"Filter-CA", u"Filter-Signer"}), Select(nullptr));

    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // Value initialization leaves the other conditions null or zero, so they restrict nothing.
    CertFilter signing{};
    signing.dwKeyUsage = CERT_DIGITAL_SIGNATURE_KEY_USAGE;
    signing.bNeedPrivateKey = 1;
    signing.pftValidTime = &now;
    EXPECT_EQ(std::vector<std::u16string>{u"Filter-Signer"}, Select(&signing));

    // The key condition alone is enough to drop the CA, without help from the key usage.
    CertFilter keyed{};
    keyed.bNeedPrivateKey = 1;
    EXPECT_EQ(std::vector<std::u16string>{u"Filter-Signer"}, Select(&keyed));

    // This is the largest positive 64-bit tick count, far beyond the 30 days the certificates
    // last, so the filter that just found the signer now finds nothing.
    FILETIME late = TicksToFileTime(0x7FFFFFFFFFFFFFFFull);
    signing.pftValidTime = &late;
    EXPECT_TRUE(Select(&signing).empty());
}

TEST_F(StoreFilter, ByteFiltersSelectByIdentifierAndSerial)
{
    std::vector<PCCERT_CONTEXT> all;
    ASSERT_EQ(VELM_OK, ExtractCertificatesFromStore(m_store.get(), all));
    ASSERT_EQ(2u, all.size());
    for (PCCERT_CONTEXT cert : all) {
        WCHAR name[128];
        CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 128);
        // The trace shows the length of the name, which is enough to tell the two apart: 9 for
        // Filter-CA and 13 for Filter-Signer.
        SCOPED_TRACE(std::u16string(name).size());
        Fetched keyID = Fetch(cert, true);
        Fetched serial = Fetch(cert, false);
        ASSERT_EQ(VELM_OK, keyID.nResult);
        ASSERT_EQ(VELM_OK, serial.nResult);
        CertFilter byKeyID{};
        // The filter points into the fetched bytes, so these must outlive the call to Select.
        byKeyID.pbSubjectKeyID = keyID.value.data();
        byKeyID.cbSubjectKeyID = static_cast<DWORD>(keyID.value.size());
        EXPECT_EQ(std::vector<std::u16string>{name}, Select(&byKeyID));
        CertFilter bySerial{};
        bySerial.pbSerialNumber = serial.value.data();
        bySerial.cbSerialNumber = static_cast<DWORD>(serial.value.size());
        EXPECT_EQ(std::vector<std::u16string>{name}, Select(&bySerial));
        // The pointer stays the same and only the length shrinks, so a match on the leading bytes
        // alone would show up here.
        bySerial.cbSerialNumber -= 1;
        EXPECT_TRUE(Select(&bySerial).empty());
    }
    FreeCertContextVector(all);
}

TEST(StoreFilterFailure, NoStoreIsAnError)
{
    std::vector<PCCERT_CONTEXT> certs;
    // The null filter is valid by itself, as the first store case shows, so the error comes from
    // the missing store.
    EXPECT_EQ(E_INVALIDARG, FilterCertificatesFromStore(nullptr, nullptr, certs));
    EXPECT_TRUE(certs.empty());
}

} // namespace
