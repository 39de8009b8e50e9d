// The certificate records a page lists: fields, order, local times and the store walk.
#include "platform/crypt/CryptHandles.h"
#include "sdk/access/CertificateChainOperate.h"
#include "tests/support/ScopedSetting.h"

#include <cstring>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <vector>

namespace {

// The times are UTC with a two-digit year: "230102030405Z" is 2 January 2023, 03:04:05.
struct CertSpec {
    const char* cn;
    long serial;
    const char* notBefore; // ASN.1 UTCTime text
    const char* notAfter;
};

// A self-signed certificate with the given subject, serial and validity, as DER.
std::vector<BYTE> MakeCertificate(const CertSpec& spec)
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    // The encoded version counts from zero, so 2 stands for an X.509 v3 certificate.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), spec.serial);
    X509_NAME* name = X509_get_subject_name(cert);
    // The length of -1 makes OpenSSL measure the text itself, so cn must end in a NUL. The last
    // two arguments append the entry as a new name component.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.cn), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    ASN1_TIME_set_string(X509_getm_notBefore(cert), spec.notBefore);
    ASN1_TIME_set_string(X509_getm_notAfter(cert), spec.notAfter);
    X509_set_pubkey(cert, key);
    // The signature covers the encoded fields, so signing has to follow every setter above.
    X509_sign(cert, key, EVP_sha256());
    // With a null pointer i2d_X509 allocates the buffer itself, and OPENSSL_free must release it.
    // A negative result gives an empty vector.
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    std::vector<BYTE> out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

class CertificateRecords : public ::testing::Test {
protected:
    // The expected texts are in local time, so the zone is fixed. Shanghai has no daylight saving
    // on the dates used, which makes the offset eight hours throughout.
    ScopedSetting tz{"TZ", "Asia/Shanghai"};
    CertStorePtr store{CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr)};

    // Adds a fresh certificate to the store and returns a context that the caller must free. A
    // null provider sets no key property at all, while an empty string sets one whose provider
    // name is empty; the tests need both.
    PCCERT_CONTEXT Add(const CertSpec& spec, const char16_t* provider)
    {
        const std::vector<BYTE> der = MakeCertificate(spec);
        PCCERT_CONTEXT ctx = nullptr;
        // EXPECT is used here because the ASSERT macros return without a value and cannot stand in
        // a function that returns one.
        EXPECT_TRUE(CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size()),
                                                     CERT_STORE_ADD_ALWAYS, &ctx));
        if (provider != nullptr) {
            CRYPT_KEY_PROV_INFO info{};
            // The structure has non-const pointers, so the casts are needed; the literals behind
            // them must not be written to.
            info.pwszContainerName = const_cast<LPWSTR>(u"{C}");
            info.pwszProvName = const_cast<LPWSTR>(provider);
            info.dwProvType = PROV_RSA_FULL;
            info.dwKeySpec = AT_KEYEXCHANGE;
            EXPECT_TRUE(
                CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        }
        return ctx;
    }
};

TEST_F(CertificateRecords, ListingSkipsCertificatesWithoutAKeyOfTheirOwn)
{
    // Only the returned reference is given up; the certificate stays in the store for the listing.
    CertFreeCertificateContext(
        Add({"First; Alice", 0xAB12, "230102030405Z", "240102030405Z"}, u"CSP One"));
    CertFreeCertificateContext(Add({"Second", 2, "230102030405Z", "240102030405Z"}, nullptr));
    CertFreeCertificateContext(
        Add({"Third", 0x7F, "231231170000Z", "240630235959Z"}, u"CSP||Three"));
    std::u16string listing;
    // The second certificate has no key property and must be missing from the listing. The serial
    // 0xAB12 is shown as "00ab12", because its top bit is set and the encoding therefore starts
    // with a zero octet.
    ASSERT_EQ(VELM_OK, GetAllCertificatesInfoinStore(listing, store.get()));
    // UTC+8: 03:04:05 is 11:04:05 the same day; 17:00 on 31 December is the next year's first
    // day. Nothing is escaped, so ";" and "||" in a field stand as they are.
    EXPECT_EQ(u"CN=First; Alice;00ab12;2023-01-02 11:04:05;2024-01-02 11:04:05;CSP One||"
              u"CN=Third;7f;2024-01-01 01:00:00;2024-07-01 07:59:59;CSP||Three",
              listing);
}

TEST_F(CertificateRecords, RecordsOfStoreAndContainerCertificates)
{
    CertContextPtr withKey(Add({"Alice", 0x0102, "230102030405Z", "240102030405Z"}, u"CSP"));
    CertContextPtr without(Add({"Bob", 3, "230102030405Z", "240102030405Z"}, nullptr));
    CertContextPtr emptyProvider(Add({"Carol", 4, "230102030405Z", "240102030405Z"}, u""));
    std::u16string record = u"old";
    // The record is replaced and not appended to, so "old" must be gone. The serial keeps two
    // digits per octet: 0x0102 becomes "0102".
    ASSERT_EQ(VELM_OK, GetCertificateInfo(record, withKey.get()));
    EXPECT_EQ(u"CN=Alice;0102;2023-01-02 11:04:05;2024-01-02 11:04:05;CSP", record);
    // Without a provider the record stops before the last field.
    EXPECT_EQ(CRYPT_E_NOT_FOUND, GetCertificateInfo(record, without.get()));
    EXPECT_EQ(u"CN=Bob;03;2023-01-02 11:04:05;2024-01-02 11:04:05;", record);
    // An empty provider name counts as having none.
    EXPECT_EQ(CRYPT_E_NOT_FOUND, GetCertificateInfo(record, emptyProvider.get()));
    EXPECT_EQ(E_INVALIDARG, GetCertificateInfo(record, nullptr));
    EXPECT_EQ(u"", record);

    PUNREGISTERED_CERT_CONTEXT pHeld = nullptr;
    // The certificate is the one without a key property, so the provider in the record below can
    // only come from the name passed here.
    ASSERT_EQ(VELM_OK, CertCreateUnregisteredCertContext(u"{K}", u"ZELVANE SM2 CSP v1.0",
                                                         without.get(), AT_SIGNATURE, &pHeld));
    ASSERT_EQ(VELM_OK, GetCertificateInfoUnregisteredCert(record, pHeld));
    EXPECT_EQ(u"CN=Bob;03;2023-01-02 11:04:05;2024-01-02 11:04:05;ZELVANE SM2 CSP v1.0", record);
    CertFreeUnregisteredCertContext(pHeld);
    EXPECT_EQ(E_INVALIDARG, GetCertificateInfoUnregisteredCert(record, nullptr));
    EXPECT_EQ(E_INVALIDARG, GetAllCertificatesInfoinStore(record, nullptr));
}

TEST_F(CertificateRecords, TimesAndTheirConversion)
{
    // SYSTEMTIME puts the day of the week before the day, so this is Monday, 2 January 2023,
    // 03:04:05.678 UTC.
    SYSTEMTIME st{2023, 1, 1, 2, 3, 4, 5, 678};
    ASSERT_EQ(VELM_OK, ConvertUTCtimetoLocalTime(&st));
    std::u16string text;
    ASSERT_EQ(VELM_OK, GetTimeString(&st, text));
    // The milliseconds are dropped without rounding: 5.678 seconds stay "05".
    EXPECT_EQ(u"2023-01-02 11:04:05", text);
    EXPECT_EQ(E_INVALIDARG, GetTimeString(nullptr, text));
    // Month 13 and day 40 cannot be converted. The copy shows that a failed conversion writes
    // nothing back, not even in part.
    SYSTEMTIME bad{2023, 13, 0, 40, 0, 0, 0, 0};
    const SYSTEMTIME copy = bad;
    EXPECT_NE(VELM_OK, ConvertUTCtimetoLocalTime(&bad));
    EXPECT_EQ(0, std::memcmp(&copy, &bad, sizeof bad)); // left as it was
}

} // namespace
