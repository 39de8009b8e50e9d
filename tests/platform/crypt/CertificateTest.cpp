/*
 * Tests how single certificates are decoded: the fields of CERT_INFO, time validity, extensions,
 * properties, and names turned into text. Expected values are literals or come from OpenSSL, which
 * parses or hashes the same bytes independently. Many results vary in size, so a call is made
 * first with a null buffer to learn the size and again with a buffer of that size; NameText and
 * DisplayName wrap this pattern for strings. No store is involved: the tests work on contexts
 * created from fixtures or on bytes spelled out in the code.
 */
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "tests/platform/crypt/CryptTestSupport.h"

#include <algorithm>
#include <openssl/x509v3.h>

namespace {

// Copies the bytes in the order in which the blob holds them, so an integer comes out least
// significant byte first.
std::vector<BYTE> BlobBytes(const CRYPT_INTEGER_BLOB& blob)
{
    return std::vector<BYTE>(blob.pbData, blob.pbData + blob.cbData);
}

// The returned count includes the terminating null, so even an empty text gives 1 and cch - 1 does
// not wrap. The second call must report the same count as the first.
std::u16string NameText(const CERT_NAME_BLOB& name, DWORD type)
{
    DWORD cch = CertNameToStrW(X509_ASN_ENCODING, &name, type, nullptr, 0);
    std::u16string text(cch, u'\0');
    EXPECT_EQ(cch, CertNameToStrW(X509_ASN_ENCODING, &name, type, text.data(), cch));
    text.resize(cch - 1);
    return text;
}

// Works like NameText. What para points to depends on type: an attribute's OID string for
// CERT_NAME_ATTR_TYPE, a DWORD of string flags for CERT_NAME_RDN_TYPE, and nothing for the other
// types used here.
std::u16string DisplayName(PCCERT_CONTEXT cert, DWORD type, DWORD flags = 0,
                           const void* para = nullptr)
{
    DWORD cch = CertGetNameStringW(cert, type, flags, para, nullptr, 0);
    std::u16string text(cch, u'\0');
    CertGetNameStringW(cert, type, flags, para, text.data(), cch);
    text.resize(cch - 1);
    return text;
}

TEST(Certificate, InfoHoldsTheFieldsAsCryptoApiDoes)
{
    // Serial numbers are stored in reverse of their DER order: 0A 0B 0C becomes 0C 0B 0A. Bob's
    // ends in 00 because DER puts a zero byte before a positive number whose top bit is set, here
    // 8F, and that byte is kept. Carol's key has the general elliptic-curve OID, so of the two
    // OIDs only the signature's shows SM2.
    struct Case {
        const char* file;
        std::vector<BYTE> serial; // least significant byte first
        const char* signatureOid;
        const char* publicKeyOid;
    } cases[] = {
        {"alice-rsa.pem", {0x0C, 0x0B, 0x0A}, "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.1"},
        {"bob-rsa.pem", {0x34, 0x12, 0x8F, 0x00}, "1.2.840.113549.1.1.5", "1.2.840.113549.1.1.1"},
        {"carol-sm2.pem", {0x3C}, "1.2.156.10197.1.501", "1.2.840.10045.2.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ContextPtr cert = FixtureContext(c.file);
        ASSERT_NE(nullptr, cert);
        const CERT_INFO* info = cert->pCertInfo;
        // X.509 counts versions from zero, so 2 means version 3.
        EXPECT_EQ(2u, info->dwVersion);
        EXPECT_EQ(c.serial, BlobBytes(info->SerialNumber));
        EXPECT_STREQ(c.signatureOid, info->SignatureAlgorithm.pszObjId);
        EXPECT_STREQ(c.publicKeyOid, info->SubjectPublicKeyInfo.Algorithm.pszObjId);
        // The names are the DER as encoded in the certificate.
        std::vector<BYTE> der = FixtureDer(c.file);
        EXPECT_EQ(
            der, std::vector<BYTE>(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded));
        // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy and
        // der.data() remains the start.
        const unsigned char* p = der.data();
        std::unique_ptr<X509, decltype(&X509_free)> x509(
            d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
        // Borrowed from x509, which must stay alive until the comparison and is the one to free
        // it.
        const unsigned char* name = nullptr;
        size_t cbName = 0;
        X509_NAME_get0_der(X509_get_subject_name(x509.get()), &name, &cbName);
        EXPECT_EQ(std::vector<BYTE>(name, name + cbName), BlobBytes(info->Subject));
        // Validity from the fixtures' generation: not before today, a hundred years long.
        SYSTEMTIME from{}, to{};
        ASSERT_TRUE(FileTimeToSystemTime(&info->NotBefore, &from));
        ASSERT_TRUE(FileTimeToSystemTime(&info->NotAfter, &to));
        EXPECT_GE(from.wYear, 2024);
        EXPECT_EQ(from.wYear + 100, to.wYear);
        // A null time means the current time, and 0 means that it lies within the validity period.
        EXPECT_EQ(0, CertVerifyTimeValidity(nullptr, info));
    }
}

TEST(Certificate, TimeValidityIncludesBothEnds)
{
    ContextPtr cert = FixtureContext("alice-rsa.pem");
    ASSERT_NE(nullptr, cert);
    const CERT_INFO* info = cert->pCertInfo;
    // Shifts a time by units of 100 nanoseconds. A negative shift works through unsigned
    // wrap-around: -1 becomes 2^64 - 1, and adding that is the same as subtracting one.
    auto shifted = [](FILETIME ft, long long ticks) {
        return TicksToFileTime(FileTimeToTicks(ft) + static_cast<ULONGLONG>(ticks));
    };
    // The result gives the side as well as the fact: -1 is before the period, 1 after it. One tick
    // outside either end must already change the answer.
    struct Case {
        FILETIME when;
        LONG result;
    } cases[] = {
        {info->NotBefore, 0},
        {info->NotAfter, 0},
        {shifted(info->NotBefore, -1), -1},
        {shifted(info->NotAfter, 1), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(c.result, CertVerifyTimeValidity(&c.when, info));
    }
}

// Each input fails for a different reason: the last byte is missing, the outer tag is SET instead
// of SEQUENCE, or the DER is well-formed but holds just the integer 1.
TEST(Certificate, RejectsWhatIsNoCertificate)
{
    std::vector<BYTE> der = FixtureDer("alice-rsa.pem");
    std::vector<BYTE> truncated(der.begin(), der.end() - 1);
    std::vector<BYTE> badTag(der);
    badTag[0] = 0x31;
    std::vector<BYTE> garbage{0x30, 0x03, 0x02, 0x01, 0x01};
    const std::vector<BYTE>* cases[] = {&truncated, &badTag, &garbage};
    for (const std::vector<BYTE>* bad : cases) {
        SCOPED_TRACE(bad->size());
        // Clears the code left by earlier calls, so that the check below sees one set by this
        // failure.
        SetLastError(0);
        EXPECT_EQ(nullptr, CertCreateCertificateContext(X509_ASN_ENCODING, bad->data(),
                                                        static_cast<DWORD>(bad->size())));
        EXPECT_NE(0u, GetLastError());
    }
    EXPECT_EQ(nullptr, CertCreateCertificateContext(X509_ASN_ENCODING, nullptr, 0));
    // Bytes after the certificate are not part of it.
    std::vector<BYTE> trailing(der);
    trailing.push_back(0);
    ContextPtr cert(CertCreateCertificateContext(X509_ASN_ENCODING, trailing.data(),
                                                 static_cast<DWORD>(trailing.size())));
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(der.size(), cert->cbCertEncoded);
}

// Duplicating adds a reference and returns the same pointer, so each duplicate needs its own free
// and the context lives until the last one. Freeing null succeeds and does nothing.
TEST(Certificate, DuplicatesShareOneContext)
{
    ContextPtr cert = FixtureContext("alice-rsa.pem");
    PCCERT_CONTEXT second = CertDuplicateCertificateContext(cert.get());
    EXPECT_EQ(cert.get(), second);
    EXPECT_TRUE(CertFreeCertificateContext(second));
    EXPECT_EQ(3u, cert->pCertInfo->SerialNumber.cbData); // still alive
    EXPECT_TRUE(CertFreeCertificateContext(nullptr));
}

TEST(Certificate, ExtensionsDecode)
{
    ContextPtr alice = FixtureContext("alice-rsa.pem");
    ContextPtr bob = FixtureContext("bob-rsa.pem");
    const CERT_INFO* info = alice->pCertInfo;

    // The result points into alice's extension array; it is not freed and is valid only as long as
    // alice.
    PCERT_EXTENSION usage = CertFindExtension(szOID_KEY_USAGE, info->cExtension, info->rgExtension);
    ASSERT_NE(nullptr, usage);
    EXPECT_TRUE(usage->fCritical);
    DWORD cb = 0;
    // The size is asked for under the OID string, while the decoding below uses the constant
    // X509_KEY_USAGE. Both must choose the same decoder for the buffer to fit.
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, szOID_KEY_USAGE, usage->Value.pbData,
                                    usage->Value.cbData, CRYPT_DECODE_NOCOPY_FLAG, nullptr, nullptr,
                                    &cb));
    std::vector<BYTE> buffer(cb);
    // A separate variable, because the failing call may write the needed size back, and cb must
    // still hold the full size for the next call.
    DWORD small = cb - 1;
    EXPECT_FALSE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_KEY_USAGE, usage->Value.pbData,
                                     usage->Value.cbData, 0, nullptr, buffer.data(), &small));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_KEY_USAGE, usage->Value.pbData,
                                    usage->Value.cbData, 0, nullptr, buffer.data(), &cb));
    auto* bits = reinterpret_cast<CRYPT_BIT_BLOB*>(buffer.data());
    ASSERT_EQ(1u, bits->cbData);
    // Compares the whole byte, so a further usage bit within it would fail the test too.
    EXPECT_EQ(CERT_KEY_ENCIPHERMENT_KEY_USAGE, bits->pbData[0]);

    // The subject key identifier, as OpenSSL reads it.
    PCERT_EXTENSION ski =
        CertFindExtension(szOID_SUBJECT_KEY_IDENTIFIER, info->cExtension, info->rgExtension);
    ASSERT_NE(nullptr, ski);
    CRYPT_DATA_BLOB* id = nullptr;
    // With CRYPT_DECODE_ALLOC_FLAG the function allocates the result itself and stores its address
    // in id, which LocalFree has to release.
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_OCTET_STRING, ski->Value.pbData,
                                    ski->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &id, &cb));
    std::vector<BYTE> der = FixtureDer("alice-rsa.pem");
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x509(
        d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    const ASN1_OCTET_STRING* expected = X509_get0_subject_key_id(x509.get());
    ASSERT_NE(nullptr, expected);
    EXPECT_EQ(std::vector<BYTE>(ASN1_STRING_get0_data(expected),
                                ASN1_STRING_get0_data(expected) + ASN1_STRING_length(expected)),
              std::vector<BYTE>(id->pbData, id->pbData + id->cbData));
    LocalFree(id);

    EXPECT_EQ(nullptr, CertFindExtension(szOID_KEY_USAGE, bob->pCertInfo->cExtension,
                                         bob->pCertInfo->rgExtension));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());
    PCERT_EXTENSION basic = CertFindExtension(szOID_BASIC_CONSTRAINTS2, bob->pCertInfo->cExtension,
                                              bob->pCertInfo->rgExtension);
    ASSERT_NE(nullptr, basic);
    // Filled with values opposite to the expected ones, so a decoder that leaves defaulted fields
    // unwritten is caught.
    CERT_BASIC_CONSTRAINTS2_INFO constraints{TRUE, TRUE, 7};
    cb = sizeof constraints;
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_BASIC_CONSTRAINTS2, basic->Value.pbData,
                                    basic->Value.cbData, 0, nullptr, &constraints, &cb));
    EXPECT_FALSE(constraints.fCA);
    EXPECT_FALSE(constraints.fPathLenConstraint);
}

TEST(Certificate, DecodingRejectsMalformedValues)
{
    // The two rows without a note fail inside the outer SEQUENCE: a BOOLEAN announces 2 bytes
    // where 1 is left, and an object identifier has length 0. No buffer is passed, so even the
    // size query has to check the value.
    struct Case {
        LPCSTR type;
        std::vector<BYTE> der;
    } cases[] = {
        {X509_KEY_USAGE, {0x04, 0x02, 0x05, 0xA0}}, // not a BIT STRING
        {X509_KEY_USAGE, {0x03, 0x02, 0x08, 0xA0}}, // 8 unused bits
        {X509_KEY_USAGE, {0x03, 0x05, 0x00}},       // length past the end
        {X509_OCTET_STRING, {0x04, 0x81}},          // truncated length
        {X509_BASIC_CONSTRAINTS2, {0x30, 0x03, 0x01, 0x02, 0xFF}},
        {X509_ENHANCED_KEY_USAGE, {0x30, 0x02, 0x06, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.der.size());
        DWORD cb = 0;
        EXPECT_FALSE(CryptDecodeObjectEx(X509_ASN_ENCODING, c.type, c.der.data(),
                                         static_cast<DWORD>(c.der.size()), 0, nullptr, nullptr,
                                         &cb));
    }
    // An empty bit string reads as no bits.
    const BYTE empty[] = {0x03, 0x01, 0x00};
    // The decoded structures hold pointers and are read in place, so the raw bytes need their
    // alignment.
    alignas(8) BYTE buffer[128];
    DWORD cb = sizeof buffer;
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_KEY_USAGE, empty, sizeof empty, 0,
                                    nullptr, buffer, &cb));
    EXPECT_EQ(0u, reinterpret_cast<CRYPT_BIT_BLOB*>(buffer)->cbData);
    // A SEQUENCE of 0x14 = 20 bytes: two object identifiers of 10 bytes each, tag and length
    // included. The first content byte, 0x2B = 43 = 1 * 40 + 3, stands for "1.3".
    const BYTE usage[] = {0x30, 0x14, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03,
                          0x01, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};
    // The previous call replaced cb with the size it used, so the capacity is set again.
    cb = sizeof buffer;
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, szOID_ENHANCED_KEY_USAGE, usage,
                                    sizeof usage, 0, nullptr, buffer, &cb));
    auto* eku = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer);
    ASSERT_EQ(2u, eku->cUsageIdentifier);
    EXPECT_STREQ("1.3.6.1.5.5.7.3.1", eku->rgpszUsageIdentifier[0]);
    EXPECT_STREQ("1.3.6.1.5.5.7.3.2", eku->rgpszUsageIdentifier[1]);
}

// Sets, reads, lists and removes properties on one context. The steps build on each other: the key
// specification and the listing depend on the key information set first.
TEST(Certificate, PropertiesRoundTrip)
{
    ContextPtr cert = FixtureContext("alice-rsa.pem");
    DWORD cb = 0;
    EXPECT_FALSE(
        CertGetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());

    BYTE paramData[] = {1, 2, 3};
    CRYPT_KEY_PROV_PARAM param{7, paramData, sizeof paramData, 0};
    // The characters outside ASCII show that the name passes through as UTF-16 without a detour
    // through a narrow code page.
    std::u16string container = u"{8D1C-容器}";
    std::u16string provider = MS_ENH_RSA_AES_PROV_W;
    CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), PROV_RSA_AES, 0, 1,
                             &param,           AT_KEYEXCHANGE};
    ASSERT_TRUE(
        CertSetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    ASSERT_TRUE(
        CertGetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
    // The fill pattern makes bytes that the call leaves unwritten show up as wrong values instead
    // of plausible zeros.
    std::vector<BYTE> buffer(cb, 0xCC);
    DWORD small = cb - 1;
    EXPECT_FALSE(CertGetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID,
                                                   buffer.data(), &small));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    ASSERT_TRUE(CertGetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID,
                                                  buffer.data(), &cb));
    // The strings and parameters are reached through pointers in the returned structure, so buffer
    // must be kept as long as read is used.
    auto* read = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.data());
    EXPECT_EQ(container, read->pwszContainerName);
    EXPECT_EQ(provider, read->pwszProvName);
    EXPECT_EQ(PROV_RSA_AES, read->dwProvType);
    EXPECT_EQ(AT_KEYEXCHANGE, read->dwKeySpec);
    ASSERT_EQ(1u, read->cProvParam);
    EXPECT_EQ(7u, read->rgProvParam[0].dwParam);
    EXPECT_EQ(std::vector<BYTE>(paramData, paramData + 3),
              std::vector<BYTE>(read->rgProvParam[0].pbData, read->rgProvParam[0].pbData + 3));
    // This property was never set here; its value has to be taken from the key information.
    DWORD spec = 0;
    cb = sizeof spec;
    ASSERT_TRUE(CertGetCertificateContextProperty(cert.get(), CERT_KEY_SPEC_PROP_ID, &spec, &cb));
    EXPECT_EQ(AT_KEYEXCHANGE, spec);

    // The SHA-1 thumbprint is the hash of the encoding.
    BYTE sha1[20];
    cb = sizeof sha1;
    ASSERT_TRUE(CertGetCertificateContextProperty(cert.get(), CERT_SHA1_HASH_PROP_ID, sha1, &cb));
    unsigned char expected[20];
    unsigned int len = 0;
    EVP_Digest(cert->pbCertEncoded, cert->cbCertEncoded, expected, &len, EVP_sha1(), nullptr);
    EXPECT_EQ(0, std::memcmp(expected, sha1, 20));

    const char16_t friendly[] = u"Alice's key";
    CRYPT_DATA_BLOB blob{sizeof friendly, reinterpret_cast<BYTE*>(const_cast<char16_t*>(friendly))};
    ASSERT_TRUE(
        CertSetCertificateContextProperty(cert.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    EXPECT_EQ(u"Alice's key", DisplayName(cert.get(), CERT_NAME_FRIENDLY_DISPLAY_TYPE));
    // Starting from 0 gives the first property, and passing an id gives the one after it. The
    // friendly name follows directly, so the hash and key specification read above are not listed.
    EXPECT_EQ(CERT_KEY_PROV_INFO_PROP_ID, CertEnumCertificateContextProperties(cert.get(), 0));
    EXPECT_EQ(CERT_FRIENDLY_NAME_PROP_ID,
              CertEnumCertificateContextProperties(cert.get(), CERT_KEY_PROV_INFO_PROP_ID));
    // Null data removes the property.
    ASSERT_TRUE(
        CertSetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
    EXPECT_FALSE(
        CertGetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
}

// Alice's name is encoded with O before CN, so the plain form starts with O and the reversed one
// with CN. Bob's has a part with two values, joined by a plus sign, and a comma that calls for
// quotes.
TEST(CertName, X500TextFollowsTheNameStringRules)
{
    ContextPtr alice = FixtureContext("alice-rsa.pem");
    ContextPtr bob = FixtureContext("bob-rsa.pem");
    ContextPtr carol = FixtureContext("carol-sm2.pem");
    const DWORD reverse = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    // Without quoting, the comma in "Bob, Jr." looks like a separator, so this text cannot be
    // split back reliably.
    const DWORD agent = reverse | CERT_NAME_STR_NO_QUOTING_FLAG; // what the filters read
    struct Case {
        PCCERT_CONTEXT cert;
        DWORD type;
        const char16_t* text;
    } cases[] = {
        {alice.get(), CERT_X500_NAME_STR, u"O=Example, CN=Alice"},
        {alice.get(), agent, u"CN=Alice, O=Example"},
        {alice.get(), CERT_SIMPLE_NAME_STR, u"Example, Alice"},
        {alice.get(), CERT_OID_NAME_STR, u"2.5.4.10=Example, 2.5.4.3=Alice"},
        {bob.get(), reverse, u"CN=\"Bob, Jr.\", OU=Dev + OU=Ops, O=Example, C=CN"},
        {bob.get(), agent, u"CN=Bob, Jr., OU=Dev + OU=Ops, O=Example, C=CN"},
        {bob.get(), agent | CERT_NAME_STR_SEMICOLON_FLAG | CERT_NAME_STR_NO_PLUS_FLAG,
         u"CN=Bob, Jr.; OU=Dev; OU=Ops; O=Example; C=CN"},
        {carol.get(), agent | CERT_NAME_STR_CRLF_FLAG, u"CN=Carol SM2\r\nO=Example\r\nC=CN"},
    };
    for (const Case& c : cases) {
        // The cast to narrow characters loses nothing, as the expected texts are ASCII.
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
        EXPECT_EQ(c.text, NameText(c.cert->pCertInfo->Subject, c.type));
    }
    EXPECT_EQ(u"CN=Zelvane Test Root, O=Zelvane Test, C=CN",
              NameText(alice->pCertInfo->Issuer, agent));
    // A short buffer is filled and cut.
    WCHAR buf[6];
    // The size counts the terminating null: of 6 characters, 5 are text, "CN=Al", and the return
    // value is 6.
    EXPECT_EQ(6u, CertNameToStrW(X509_ASN_ENCODING, &alice->pCertInfo->Subject, agent, buf, 6));
    EXPECT_EQ(std::u16string(u"CN=Al"), buf);
}

TEST(CertName, ValueTypesAndUnknownAttributes)
{
    // Names built by hand: one RDN each, value types the system meets.
    auto name = [](std::vector<BYTE> oid, BYTE tag, std::vector<BYTE> value) {
        std::vector<BYTE> atv{0x06, static_cast<BYTE>(oid.size())};
        atv.insert(atv.end(), oid.begin(), oid.end());
        atv.push_back(tag);
        atv.push_back(static_cast<BYTE>(value.size()));
        atv.insert(atv.end(), value.begin(), value.end());
        std::vector<BYTE> seq{0x30, static_cast<BYTE>(atv.size())};
        seq.insert(seq.end(), atv.begin(), atv.end());
        std::vector<BYTE> set{0x31, static_cast<BYTE>(seq.size())};
        set.insert(set.end(), seq.begin(), seq.end());
        std::vector<BYTE> out{0x30, static_cast<BYTE>(set.size())};
        out.insert(out.end(), set.begin(), set.end());
        return out;
    };
    const std::vector<BYTE> cn{0x55, 0x04, 0x03};
    // The first three rows spell the same two characters, U+5F20 and U+4E09, in three encodings.
    // E9 41 is not valid UTF-8, since E9 needs two continuation bytes, so it falls back to
    // Latin-1. A value that is no string is written as # and the hex of its whole encoding, tag
    // and length included.
    struct Case {
        std::vector<BYTE> der;
        const char16_t* text;
    } cases[] = {
        {name(cn, 0x0C, {0xE5, 0xBC, 0xA0, 0xE4, 0xB8, 0x89}), u"CN=张三"}, // UTF8String
        {name(cn, 0x1E, {0x5F, 0x20, 0x4E, 0x09}), u"CN=张三"},             // BMPString
        {name(cn, 0x1C, {0, 0, 0x5F, 0x20, 0, 0, 0x4E, 0x09}), u"CN=张三"}, // UniversalString
        {name(cn, 0x14, {0xE9, 0x41}), u"CN=éA"},                   // T61, not UTF-8: Latin-1
        {name(cn, 0x14, {0xC3, 0xA9}), u"CN=é"},                    // T61 holding UTF-8
        {name(cn, 0x13, {' ', 'x'}), u"CN=\" x\""},                 // outer blank: quoted
        {name(cn, 0x13, {'a', '"', 'b', '='}), u"CN=\"a\"\"b=\""},  // quotes doubled
        {name({0x55, 0x04, 0x0F}, 0x13, {'x'}), u"OID.2.5.4.15=x"}, // no key for the type
        {name(cn, 0x04, {0x01, 0xFF}), u"CN=#040201FF"},            // not a string
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.der.size());
        CERT_NAME_BLOB blob{static_cast<DWORD>(c.der.size()), const_cast<BYTE*>(c.der.data())};
        EXPECT_EQ(c.text, NameText(blob, CERT_X500_NAME_STR));
    }
    // Names that do not decode give the empty text.
    const std::vector<BYTE> bad[] = {{0x30, 0x05, 0x31}, {0x31, 0x00}, {0x30, 0x02, 0x30, 0x00}};
    for (const std::vector<BYTE>& der : bad) {
        SCOPED_TRACE(der.size());
        CERT_NAME_BLOB blob{static_cast<DWORD>(der.size()), const_cast<BYTE*>(der.data())};
        EXPECT_EQ(u"", NameText(blob, CERT_X500_NAME_STR));
    }
}

TEST(CertName, DisplayNames)
{
    ContextPtr alice = FixtureContext("alice-rsa.pem");
    ContextPtr bob = FixtureContext("bob-rsa.pem");
    // The common name is chosen even though the organization comes first in Alice's encoded name.
    EXPECT_EQ(u"Alice", DisplayName(alice.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE));
    EXPECT_EQ(u"Bob, Jr.", DisplayName(bob.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE));
    EXPECT_EQ(u"Zelvane Test Root",
              DisplayName(alice.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG));
    // Alice's subject holds only O and CN, as the name tests above show, so the address has to
    // come from outside the subject.
    EXPECT_EQ(u"alice@example.com", DisplayName(alice.get(), CERT_NAME_EMAIL_TYPE));
    EXPECT_EQ(u"", DisplayName(bob.get(), CERT_NAME_EMAIL_TYPE));
    EXPECT_EQ(u"Example",
              DisplayName(alice.get(), CERT_NAME_ATTR_TYPE, 0, szOID_ORGANIZATION_NAME));
    DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    EXPECT_EQ(u"CN=Alice, O=Example", DisplayName(alice.get(), CERT_NAME_RDN_TYPE, 0, &type));
    // A missing name is not an error: the count is 1, for the terminating null alone.
    EXPECT_EQ(1u, CertGetNameStringW(bob.get(), CERT_NAME_EMAIL_TYPE, 0, nullptr, nullptr, 0));
}

} // namespace
