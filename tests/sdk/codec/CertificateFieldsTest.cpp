/*
 * Checks the functions that pull single fields out of a certificate, and the ASN.1 types of the
 * SM2 key file. Get and GetXY call a getter, free what it returns and keep the result code with a
 * copy of the bytes, so PEM and DER forms, good and bad input can be compared in the same way.
 * Expected values come from the openssl command run on the same fixture or are written out in the
 * test. The last test has openssl encode a key file from a configuration and expects the types to
 * reproduce it byte for byte.
 */
#include "FormatsTestSupport.h"
#include "sdk/codec/CertificateOperations.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "tests/support/TempDir.h"

#include <cctype>
#include <gtest/gtest.h>
#include <openssl/x509.h>

using namespace formats_test;

namespace {

struct Field {
    ErrorCode nResult = VELM_OK;
    Bytes value;
};

using Getter = ErrorCode (*)(const BYTE*, int, BYTE**, int*);

// The getters share one signature, so the tests can loop over them. The bytes are copied whenever
// a pointer comes back, whatever the result code says.
Field Get(Getter pfn, const Bytes& cert)
{
    BYTE* pb = nullptr;
    int cb = 0;
    Field f;
    f.nResult = pfn(cert.data(), static_cast<int>(cert.size()), &pb, &cb);
    Owned<BYTE> owned(pb);
    if (pb != nullptr) f.value.assign(pb, pb + cb);
    return f;
}

Field GetXY(const Bytes& cert)
{
    BYTE *pbX = nullptr, *pbY = nullptr;
    int cbX = 0, cbY = 0;
    Field f;
    f.nResult = GetPublicKeyXYFromSM2Cert(cert.data(), static_cast<int>(cert.size()), &pbX, &cbX,
                                          &pbY, &cbY);
    Owned<BYTE> x(pbX), y(pbY);
    // The coordinates are looked at only on success. Both must be 32 bytes wide, which is what
    // makes the joined value X || Y comparable with the end of a public key.
    if (f.nResult == VELM_OK) {
        EXPECT_EQ(32, cbX);
        EXPECT_EQ(32, cbY);
        f.value.assign(pbX, pbX + cbX);
        f.value.insert(f.value.end(), pbY, pbY + cbY);
    }
    return f;
}

// X || Y as the openssl command reads them: the last 64 bytes of the public key's DER.
Bytes OpenSSLPublicXY(const std::string& name)
{
    TempDir dir;
    std::string out = dir.Path() + "/spki.der";
    std::string cmd = "openssl x509 -in " + FixturePath(name + ".pem") +
                      " -pubkey -noout | openssl pkey -pubin -outform DER -out " + out;
    EXPECT_EQ(0, std::system(cmd.c_str()));
    Bytes spki = ReadFileBytes(out);
    // A public key in DER ends with its point, written as 04, X and Y. On a 256-bit curve X and Y
    // take 32 bytes each, hence 64; a shorter file gives an empty value.
    return spki.size() < 64 ? Bytes{} : Bytes(spki.end() - 64, spki.end());
}

// The key identifier as the openssl command prints it (hex with colons).
std::string OpenSSLSubjectKeyID(const std::string& name)
{
    TempDir dir;
    std::string out = dir.Path() + "/skid.txt";
    std::string cmd = "openssl x509 -in " + FixturePath(name + ".pem") +
                      " -noout -ext subjectKeyIdentifier > " + out;
    EXPECT_EQ(0, std::system(cmd.c_str()));
    std::string hex;
    std::ifstream in(out);
    std::string line;
    // This line has to go, because letters of the name such as b, d and e would pass as hex digits
    // below.
    std::getline(in, line); // the extension's name
    // Reads on to the end, since a long identifier may be spread over several lines. Colons and
    // blanks drop out, and lower case matches what Hex writes.
    while (std::getline(in, line))
        for (char ch : line)
            if (std::isxdigit(static_cast<unsigned char>(ch)))
                hex += static_cast<char>(std::tolower(ch));
    return hex;
}

TEST(CertificateFields, PEMAndDERGiveTheSameFields)
{
    const char* kNames[] = {"rsa-cert",  "sm2-cert",    "sm2-cert-x00",  "p256-cert",
                            "p384-cert", "rsa-no-skid", "sm2-long-skid", "rsa-serial-1"};
    for (const char* name : kNames) {
        SCOPED_TRACE(name);
        Bytes pem = Fixture(std::string(name) + ".pem"), der = Fixture(std::string(name) + ".der");
        // Without this, a missing fixture could go unnoticed: empty input fails in the same way on
        // both sides and would compare as equal.
        ASSERT_FALSE(pem.empty());
        for (Getter pfn : {GetIssuerFromCert, GetSerialNumberFromCert, GetSubjectKeyIDFromCert}) {
            // Result codes are compared as well, because some of these certificates lack a field:
            // rsa-no-skid has no key identifier, and the RSA and P-384 ones have no coordinates to
            // give. Both forms must then fail alike.
            Field a = Get(pfn, pem), b = Get(pfn, der);
            EXPECT_EQ(a.nResult, b.nResult);
            EXPECT_EQ(Hex(a.value), Hex(b.value));
        }
        Field a = GetXY(pem), b = GetXY(der);
        EXPECT_EQ(a.nResult, b.nResult);
        EXPECT_EQ(Hex(a.value), Hex(b.value));
        EXPECT_EQ(CheckCertKeyUsage(pem.data(), static_cast<int>(pem.size())),
                  CheckCertKeyUsage(der.data(), static_cast<int>(der.size())));
    }
}

TEST(CertificateFields, PublicKeyCoordinates)
{
    // The curve is not judged here: a P-256 key yields its coordinates too.
    for (const char* name : {"sm2-cert", "sm2-cert-x00", "p256-cert"}) {
        SCOPED_TRACE(name);
        Field xy = GetXY(Fixture(std::string(name) + ".der"));
        ASSERT_EQ(VELM_OK, xy.nResult);
        EXPECT_EQ(Hex(OpenSSLPublicXY(name)), Hex(xy.value));
    }
    // The X of this certificate begins with a zero byte, which must be kept; dropping it would
    // leave 31 bytes and shift Y.
    EXPECT_EQ(0, GetXY(Fixture("sm2-cert-x00.der")).value[0]);
    // Coordinates of 48 bytes and an RSA key are refused.
    for (const char* name : {"p384-cert", "rsa-cert"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(-1, GetXY(Fixture(std::string(name) + ".der")).nResult);
    }
}

TEST(CertificateFields, SubjectKeyIdentifierIsTheOctetStringContent)
{
    // The 130-byte identifier needs a length in the long form, 81 82, where 20 fits in the single
    // octet 14. A reader that assumed a two-byte header would return one byte too many at the
    // front.
    struct Case {
        const char* name;
        size_t cbExpected;
    } cases[] = {{"rsa-cert", 20}, {"sm2-cert", 20}, {"sm2-long-skid", 130}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Field f = Get(GetSubjectKeyIDFromCert, Fixture(std::string(c.name) + ".der"));
        ASSERT_EQ(VELM_OK, f.nResult);
        EXPECT_EQ(c.cbExpected, f.value.size());
        EXPECT_EQ(OpenSSLSubjectKeyID(c.name), Hex(f.value));
    }
    EXPECT_EQ(-1, Get(GetSubjectKeyIDFromCert, Fixture("rsa-no-skid.der")).nResult);
}

TEST(CertificateFields, IssuerAndSerialNumber)
{
    // The serial number comes back as a whole INTEGER element, not as the bare number: tag 02,
    // length 01, value 01. In the next line the length is 04.
    EXPECT_EQ("020101", Hex(Get(GetSerialNumberFromCert, Fixture("rsa-serial-1.der")).value));
    EXPECT_EQ("02041234abcd", Hex(Get(GetSerialNumberFromCert, Fixture("rsa-cert.der")).value));

    Field issuer = Get(GetIssuerFromCert, Fixture("rsa-cert.der"));
    ASSERT_EQ(VELM_OK, issuer.nResult);
    const unsigned char* p = issuer.value.data();
    X509_NAME* pName = d2i_X509_NAME(nullptr, &p, static_cast<long>(issuer.value.size()));
    ASSERT_NE(nullptr, pName);
    // Parsing moves p past what it read, so this shows that the issuer is exactly one name with
    // nothing behind it.
    EXPECT_EQ(issuer.value.data() + issuer.value.size(), p);
    char text[256];
    X509_NAME_oneline(pName, text, sizeof(text));
    EXPECT_STREQ("/CN=Zelvane RSA test/O=Zelvane", text);
    X509_NAME_free(pName);

    // Both from one reading of the certificate (walked in its DER, read whole from PEM): the
    // same bytes as each alone.
    for (const char* name : {"rsa-cert.der", "sm2-cert.der", "sm2-cert.pem"}) {
        SCOPED_TRACE(name);
        Bytes der = Fixture(name);
        BYTE* pbyIssuer = nullptr;
        BYTE* pbySerial = nullptr;
        int nIssuer = 0, nSerial = 0;
        ASSERT_EQ(VELM_OK,
                  GetIssuerAndSerialNumberFromCert(der.data(), static_cast<int>(der.size()),
                                                   &pbyIssuer, &nIssuer, &pbySerial, &nSerial));
        // One owner per array, as the function returns two separate ones.
        std::unique_ptr<BYTE[]> ownIssuer(pbyIssuer), ownSerial(pbySerial);
        EXPECT_EQ(Hex(Get(GetIssuerFromCert, der).value),
                  Hex(Bytes(pbyIssuer, pbyIssuer + nIssuer)));
        EXPECT_EQ(Hex(Get(GetSerialNumberFromCert, der).value),
                  Hex(Bytes(pbySerial, pbySerial + nSerial)));
    }
}

// A certificate without the key usage extension is refused with the same code as one whose usages
// do not allow it, so a missing extension does not count as permission.
TEST(CertificateFields, KeyEncipherment)
{
    struct Case {
        const char* name;
        ErrorCode nExpected;
    } cases[] = {
        {"rsa-cert", VELM_OK},
        {"rsa-all-usages", VELM_OK},
        {"sm2-cert", VELM_OK},
        {"sm2-sign-only", VELM_E_INVALID_KEY_USAGE},
        {"rsa-no-key-usage", VELM_E_INVALID_KEY_USAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes der = Fixture(std::string(c.name) + ".der");
        EXPECT_EQ(c.nExpected, CheckCertKeyUsage(der.data(), static_cast<int>(der.size())));
    }
    // The code has its top bit set, so it is cast to an unsigned type before being compared with
    // the literal.
    EXPECT_EQ(0xA0072021u, static_cast<DWORD>(VELM_E_INVALID_KEY_USAGE));
}

TEST(CertificateFields, RejectsWhatIsNoCertificate)
{
    Bytes der = Fixture("sm2-cert.der");
    Bytes pem = Fixture("sm2-cert.pem");
    // In order: nothing, a lone tag, a DER cut in half so that its outer length promises more than
    // there is, a PEM cut off before its END line, and 500 bytes that are no certificate.
    const Bytes kBad[] = {
        {},
        {0x30},
        Bytes(der.begin(), der.begin() + static_cast<long>(der.size() / 2)),
        Bytes(pem.begin(), pem.begin() + 40),
        Pattern(500),
    };
    for (const Bytes& bad : kBad) {
        SCOPED_TRACE(bad.size());
        X509* pX509 = nullptr;
        EXPECT_EQ(-1, ConvertCertDataToX509(bad.data(), static_cast<int>(bad.size()), &pX509));
        // A failed call must leave the output null, here and for the issuer and serial number
        // below, so a caller has nothing to free.
        EXPECT_EQ(nullptr, pX509);
        EXPECT_EQ(-1, CheckCertKeyUsage(bad.data(), static_cast<int>(bad.size())));
        for (Getter pfn : {GetIssuerFromCert, GetSerialNumberFromCert, GetSubjectKeyIDFromCert})
            EXPECT_EQ(-1, Get(pfn, bad).nResult);
        BYTE* pbyIssuer = nullptr;
        BYTE* pbySerial = nullptr;
        int nIssuer = 0, nSerial = 0;
        EXPECT_EQ(-1, GetIssuerAndSerialNumberFromCert(bad.data(), static_cast<int>(bad.size()),
                                                       &pbyIssuer, &nIssuer, &pbySerial, &nSerial));
        EXPECT_EQ(nullptr, pbyIssuer);
        EXPECT_EQ(nullptr, pbySerial);
        EXPECT_EQ(-1, GetXY(bad).nResult);
    }
}

// The SM2 file certificate types against an encoding made by the openssl command.
TEST(SMFileCertTypes, RoundTripOpenSSLEncoding)
{
    TempDir dir;
    std::string conf = dir.Path() + "/pfx.cnf", out = dir.Path() + "/pfx.der";
    // The stream is a temporary, so it is closed at the end of this statement and the file is
    // complete before openssl reads it.
    std::ofstream(conf)
        << "asn1 = SEQUENCE:pfx\n"
           "[pfx]\nversion = INTEGER:1\nprivate = SEQUENCE:priv\n"
           "public = SEQUENCE:pub\n"
           "[priv]\nid = OID:1.2.156.10197.6.1.4.2.1\n"
           "alg = OID:1.2.156.10197.1.104\nkey = FORMAT:HEX,OCTETSTRING:0011223344\n"
           "[pub]\nid = OID:1.2.156.10197.6.1.4.2.1\n"
           "cert = FORMAT:HEX,OCTETSTRING:"
        << Hex(Fixture("sm2-cert.der")) << "\n";
    ASSERT_EQ(0, RunOpenSSL("asn1parse -genconf " + conf + " -out " + out));
    Bytes der = ReadFileBytes(out);
    const unsigned char* p = der.data();
    // Parsing advances p, while der stays as it was for the comparison further down.
    SM2_PFX* pPfx = d2i_SM2_PFX(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(nullptr, pPfx);
    EXPECT_EQ(1, ASN1_INTEGER_get(pPfx->version));
    // The configuration gives the key as 0011223344, which is five bytes.
    EXPECT_EQ(5, ASN1_STRING_length(pPfx->privateData->encryptedSM2PrivateKey));
    EXPECT_EQ(static_cast<int>(Fixture("sm2-cert.der").size()),
              ASN1_STRING_length(pPfx->publicData->SM2Certificate));
    unsigned char* pbOut = nullptr;
    // With a null output pointer the encoder allocates the buffer itself, and it has to be
    // released with OPENSSL_free.
    int cbOut = i2d_SM2_PFX(pPfx, &pbOut);
    ASSERT_GT(cbOut, 0);
    EXPECT_EQ(Hex(der), Hex(pbOut, static_cast<size_t>(cbOut)));
    OPENSSL_free(pbOut);

    // Every field is required: the public half does not read as a private half.
    unsigned char* pbPublic = nullptr;
    int cbPublic = i2d_SM2_PUBLIC_DATA(pPfx->publicData, &pbPublic);
    ASSERT_GT(cbPublic, 0);
    // A second pointer is needed because the parser may move it, and pbPublic must still point at
    // the start when it is freed.
    const unsigned char* q = pbPublic;
    // The public half has an identifier and one OCTET STRING, while the private half needs an
    // algorithm between the two, so parsing must give null.
    EXPECT_EQ(nullptr, d2i_SM2_PRIVATE_DATA(nullptr, &q, cbPublic));
    OPENSSL_free(pbPublic);
    EXPECT_NE(nullptr, SM2_PRIVATE_DATA_it());
    EXPECT_NE(nullptr, SM2_PUBLIC_DATA_it());
    // Frees both halves too, as they belong to the outer structure.
    SM2_PFX_free(pPfx);
}

} // namespace
