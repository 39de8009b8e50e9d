/*
 * Exercises records that tie a certificate to the provider, container and key it belongs to, for
 * certificates held in key containers. One test takes a record through creation, duplication and
 * release and tries the inputs that must be refused. The other fills containers of the SM2
 * provider with keys and certificates and checks that a walk over them finds one record per
 * certificate, with and without a filter. The caller owns the records it gets and frees them one
 * by one, or together through the function that also empties the vector.
 */
#include "sdk/access/ContainerCertificate.h"

#include "platform/crypt/CryptProviders.h"
#include "tests/platform/crypt/CryptTestSupport.h"

namespace {

class ContainerCertificate : public StateRootTest {
protected:
    ContextPtr carol = FixtureContext("carol-sm2.pem");
};

TEST_F(ContainerCertificate, RecordsOwnTheirCertificate)
{
    PUNREGISTERED_CERT_CONTEXT record = nullptr;
    ASSERT_EQ(VELM_OK, CertCreateUnregisteredCertContext(u"container", u"provider", carol.get(),
                                                         AT_SIGNATURE, &record));
    EXPECT_EQ(carol.get(), record->pCertContext); // a duplicate: the same context
    PUNREGISTERED_CERT_CONTEXT copy = nullptr;
    ASSERT_EQ(VELM_OK, CertDuplicateUnregisteredCertContext(record, &copy));
    EXPECT_NE(record, copy);
    // Wrapping the expected text in a string compares characters; two bare pointers would be
    // compared as addresses.
    EXPECT_EQ(std::u16string(u"container"), copy->wszContainerName);
    // The copy holds its own reference to the certificate, so freeing it must not take away the
    // one the source relies on.
    CertFreeUnregisteredCertContext(copy);
    // The source and its certificate are intact.
    EXPECT_EQ(std::u16string(u"provider"), record->wszProviderName);
    EXPECT_EQ(1u, record->pCertContext->pCertInfo->SerialNumber.cbData);

    // The limit is 260 characters including the NUL, so 259 is the longest name that fits and 260
    // is one too many.
    std::u16string tooLong(260, u'n'), fits(259, u'n');
    struct Case {
        const char* name;
        const char16_t* container;
        const char16_t* provider;
        PCCERT_CONTEXT cert;
        ErrorCode expected;
    } cases[] = {
        {"null certificate first", nullptr, nullptr, nullptr, E_INVALIDARG},
        {"no provider", u"c", u"", carol.get(), E_INVALIDARG},
        {"no container", nullptr, u"p", carol.get(), E_INVALIDARG},
        {"provider too long", u"c", tooLong.c_str(), carol.get(), E_INVALIDARG},
        {"container too long", tooLong.c_str(), u"p", carol.get(), E_INVALIDARG},
        {"longest that fits", fits.c_str(), fits.c_str(), carol.get(), VELM_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PUNREGISTERED_CERT_CONTEXT made = nullptr;
        EXPECT_EQ(c.expected,
                  CertCreateUnregisteredCertContext(c.container, c.provider, c.cert, 1, &made));
        // The output is set exactly when the call succeeds. On the refused rows the release below
        // therefore gets a null pointer, which it has to accept.
        EXPECT_EQ(c.expected == VELM_OK, made != nullptr);
        CertFreeUnregisteredCertContext(made);
    }
    // A zeroed record has no certificate to duplicate and is refused just as a null record is.
    UNREGISTERED_CERT_CONTEXT bare{};
    EXPECT_EQ(E_INVALIDARG, CertDuplicateUnregisteredCertContext(&bare, &copy));
    EXPECT_EQ(E_INVALIDARG, CertDuplicateUnregisteredCertContext(nullptr, &copy));

    // The vector takes over the record made at the start, so it must not be freed again
    // afterwards.
    std::vector<PUNREGISTERED_CERT_CONTEXT> records{record, nullptr};
    RemoveAllUnregisteredCertificates(records);
    EXPECT_TRUE(records.empty());
    CertFreeUnregisteredCertContext(nullptr);
}

TEST_F(ContainerCertificate, WalksEveryContainerOfTheProvider)
{
    // Containers whose names differ in length; one without a certificate, one with two keys.
    std::u16string sm2 = GetSm2ProviderName();
    std::vector<BYTE> cert = FixtureDer("carol-sm2.pem");
    // Lists the key specs that get a certificate. Both keys are generated in each container
    // regardless, so "keys-only" is not empty: it has two keys and no certificate.
    struct Container {
        const char16_t* name;
        std::vector<DWORD> specsWithCertificate;
    } containers[] = {
        {u"a", {AT_SIGNATURE}},
        {u"a-much-longer-container-name", {AT_KEYEXCHANGE, AT_SIGNATURE}},
        {u"keys-only", {}},
    };
    for (const Container& c : containers) {
        HCRYPTPROV prov = 0;
        ASSERT_TRUE(
            CryptAcquireContextW(&prov, c.name, sm2.c_str(), PROV_RSA_FULL, CRYPT_NEWKEYSET));
        for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
            HCRYPTKEY key = 0;
            ASSERT_TRUE(CryptGenKey(prov, spec, 0, &key));
            for (DWORD withCert : c.specsWithCertificate) {
                if (withCert == spec) {
                    // No length is passed for the certificate, because the DER encoding states its
                    // own.
                    ASSERT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, cert.data(), 0));
                }
            }
            CryptDestroyKey(key);
        }
        CryptReleaseContext(prov, 0);
    }
    std::vector<PUNREGISTERED_CERT_CONTEXT> records;
    ASSERT_EQ(VELM_OK,
              FilterUnregisteredCertificatesfromSpecifiedCSP(sm2.c_str(), nullptr, records));
    // One from "a", two from the long name and none from "keys-only".
    EXPECT_EQ(3u, records.size());
    size_t exchange = 0;
    for (PUNREGISTERED_CERT_CONTEXT r : records)
        exchange += r->dwKeySpec == AT_KEYEXCHANGE;
    EXPECT_EQ(1u, exchange);
    // Frees the records and empties the vector, so that the filtered walk below starts from
    // nothing.
    RemoveAllUnregisteredCertificates(records);
    // A filter that the certificate fails leaves nothing; a provider without containers fails.
    CertFilter other{
        u"CN=Somebody Else", nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr};
    ASSERT_EQ(VELM_OK,
              FilterUnregisteredCertificatesfromSpecifiedCSP(sm2.c_str(), &other, records));
    EXPECT_TRUE(records.empty());
    EXPECT_NE(VELM_OK, FilterUnregisteredCertificatesfromSpecifiedCSP(
                           GetVendorRsaProviderName().c_str(), nullptr, records));
    EXPECT_EQ(E_INVALIDARG, FilterUnregisteredCertificatesfromSpecifiedCSP(u"", nullptr, records));
    PUNREGISTERED_CERT_CONTEXT none = nullptr;
    // The key exists but has no certificate, so the lookup must fail and leave the output null.
    EXPECT_NE(VELM_OK,
              GetUnregisteredCertfromContainer(sm2.c_str(), u"keys-only", AT_SIGNATURE, &none));
    EXPECT_EQ(nullptr, none);
}

} // namespace
