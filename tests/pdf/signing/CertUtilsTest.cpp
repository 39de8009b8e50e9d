// Opening the certificate of a PKCS#12 or SM2 soft-certificate file, and the information texts
// of a certificate against what the openssl command line shows of it.
#include "pdf/signing/CertUtils.h"

#include "tests/pdf/signing/SigningTestSupport.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

namespace signing_test {
namespace {

// A certificate not meant for signing has two codes here: the PKCS#12 path reports kNoCertificate
// and the SM2 path kInvalidKeyUsage. kBadSoftCert is expected both for a wrong PIN and for data
// that is no soft certificate, so the code does not tell these apart.
constexpr ErrorCode kNoCertificate = ZELVANE_HR(0xA0071001);
constexpr ErrorCode kBadSoftCert = ZELVANE_HR(0x8007000D);
constexpr ErrorCode kTimeInvalid = ZELVANE_HR(0xA0071031);
constexpr ErrorCode kInvalidKeyUsage = ZELVANE_HR(0xA0072021);
constexpr ErrorCode kUnknownAlgorithm = ZELVANE_HR(0xA0072401);

using CertUtils = SigningTest;

std::u16string Info(PCCERT_CONTEXT cert, const char16_t* type, ErrorCode* code = nullptr)
{
    LPWSTR text = nullptr;
    ErrorCode result = GetCertInfo(cert, type, &text);
    if (code != nullptr) *code = result;
    std::unique_ptr<WCHAR[]> owned(text);
    return text != nullptr ? std::u16string(text) : u"<none>";
}

std::u16string Wide(const std::string& s)
{
    // Widens char by char, which is right for ASCII only; that covers the dates, base64 and plain
    // names compared here.
    return std::u16string(s.begin(), s.end());
}

// "notAfter=Jan 13 19:55:00 2027 GMT" as "2027/01/13 19:55:00", in UTC or shifted by hours.
std::string OpensslDate(const std::string& line, int shiftHours)
{
    std::tm tm{};
    char month[4] = {};
    // The suppressed %*[^=] skips the label and is not counted, so a complete date gives exactly
    // six conversions.
    if (sscanf(line.c_str(), "%*[^=]=%3s %d %d:%d:%d %d", month, &tm.tm_mday, &tm.tm_hour,
               &tm.tm_min, &tm.tm_sec, &tm.tm_year) != 6) {
        return "<bad date>";
    }
    // The position in the joined names divided by three is the zero-based month: "Mar" is found at
    // 6 and gives 2.
    tm.tm_mon =
        static_cast<int>(std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(month) / 3);
    tm.tm_year -= 1900;
    // timegm and gmtime_r ignore the TZ setting, so the expected text does not depend on the zone
    // under test. With a shift of 8, 2027/01/13 19:55:00 becomes 2027/01/14 03:55:00, the day
    // rolling over by itself.
    time_t t = timegm(&tm) + shiftHours * 3600;
    std::tm out{};
    gmtime_r(&t, &out);
    char text[32];
    strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &out);
    return text;
}

std::string Line(const std::string& text, const std::string& prefix)
{
    size_t pos = text.find(prefix);
    if (pos == std::string::npos) return {};
    size_t end = text.find('\n', pos);
    // The prefix stays in the result. If no newline follows, end is npos and substr stops at the
    // end of the text.
    return text.substr(pos, end - pos);
}

TEST_F(CertUtils, PfxGivesItsSigningCertificateWithAKeyInMemory)
{
    struct Case {
        const char* algorithm;
        bool legacy;
    } cases[] = {{"rsa:1024", false}, {"rsa:3072", true}, {"sm2", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + (c.legacy ? " legacy" : ""));
        Bytes pfx = MakePfx("holder", c.algorithm, "", c.legacy);
        CRYPT_DATA_BLOB blob = Blob(pfx);
        PCCERT_CONTEXT cert = nullptr;
        ASSERT_EQ(VELM_OK, CreateCertContextFromPFX(&blob, u"pw", &cert));
        CertContextPtr owned(cert);
        HCRYPTPROV prov = 0;
        // The compare flag has the provider's public key checked against the one in the
        // certificate, so success shows that the key belongs to it and not merely that some key
        // exists.
        EXPECT_TRUE(CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr,
                                                      &prov, nullptr, nullptr));
        CryptReleaseContext(prov, 0);
        EXPECT_EQ(u"holder", Info(cert, u"SubjectCN"));
    }
    // Opening the files above must not leave key containers on disk.
    EXPECT_EQ(0u, ContainerFiles());

    // The password is right and the key is present, but the key usage allows only key
    // encipherment, so no signing certificate is found.
    Bytes pfx = MakePfx("encrypts", "rsa:2048", "-addext keyUsage=keyEncipherment");
    CRYPT_DATA_BLOB blob = Blob(pfx);
    // Any non-null address serves as a marker here and is never dereferenced; it lets the check
    // below notice even a null written on failure.
    PCCERT_CONTEXT cert = reinterpret_cast<PCCERT_CONTEXT>(&blob);
    EXPECT_EQ(kNoCertificate, CreateCertContextFromPFX(&blob, u"pw", &cert));
    EXPECT_EQ(reinterpret_cast<PCCERT_CONTEXT>(&blob), cert); // untouched
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PASSWORD),
              CreateCertContextFromPFX(&blob, u"wrong", &cert));
    // The octets begin like a SEQUENCE with 48 octets of content, so the data has to be refused
    // for what it holds and not for its first tag.
    Bytes junk(100, 0x30);
    CRYPT_DATA_BLOB notPfx = Blob(junk);
    EXPECT_EQ(CRYPT_E_BAD_ENCODE, CreateCertContextFromPFX(&notPfx, u"pw", &cert));
}

TEST_F(CertUtils, SoftCertificateOpensWithItsPinForSigningOnly)
{
    Bytes good = MakeSoftCert("soft", "1234");
    Bytes noSigning = MakeSoftCert("encrypting", "1234", "-addext keyUsage=keyEncipherment");
    // A key whose certificate ran out a year ago.
    formats_test::SM2Key old = MakeKey("expired");
    // "openssl ca" is used because it takes explicit start and end dates, both of which must lie
    // in the past. It needs the database and serial files to exist beforehand. Each temporary
    // stream closes at the end of its statement, so the files are complete before the commands
    // run.
    std::ofstream(Path("ca.cnf")) << "[ca]\ndefault_ca=d\n[d]\ndatabase=" << Path("index.txt")
                                  << "\nnew_certs_dir=" << m_dir.Path()
                                  << "\nserial=" << Path("serial") << "\npolicy=p\ndefault_md=sm3\n"
                                  << "x509_extensions=e\n[p]\ncommonName=supplied\n"
                                  << "[e]\nkeyUsage=digitalSignature\n";
    std::ofstream(Path("index.txt"));
    std::ofstream(Path("serial")) << "01\n";
    ASSERT_EQ(0, RunOpenSSL("req -new -key " + old.keyPath + " -subj /CN=expired -sm3 -out " +
                            Path("expired.csr")));
    ASSERT_EQ(0, RunOpenSSL("ca -batch -config " + Path("ca.cnf") + " -selfsign -keyfile " +
                            old.keyPath + " -in " + Path("expired.csr") +
                            " -startdate 20200101000000Z -enddate 20210101000000Z -out " +
                            Path("expired.pem")));
    // Writes the expired certificate over the key's own certificate file, which must happen before
    // MakePFX packs that path.
    ASSERT_EQ(0,
              RunOpenSSL("x509 -in " + Path("expired.pem") + " -outform DER -out " + old.certPath));
    Bytes expired = MakePFX(old.d, "1234", old.certPath);

    // The same good file is used with both PINs, so only the PIN can explain the different result;
    // the other two rows have the right PIN and fail because of the certificate.
    struct Case {
        const char* what;
        Bytes* data;
        const char16_t* pin;
        ErrorCode code;
    } cases[] = {{"right PIN", &good, u"1234", VELM_OK},
                 {"wrong PIN", &good, u"4321", kBadSoftCert},
                 {"expired", &expired, u"1234", kTimeInvalid},
                 {"no digital signatures", &noSigning, u"1234", kInvalidKeyUsage}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CRYPT_DATA_BLOB blob = Blob(*c.data);
        SM2SoftCert* soft = nullptr;
        EXPECT_EQ(c.code, CreateSM2SoftCertFromSM2(&blob, c.pin, &soft));
        if (c.code != VELM_OK) {
            // soft starts as null and must still be null after a failure, so a caller is not left
            // with a half-built object.
            EXPECT_EQ(nullptr, soft);
            continue;
        }
        ASSERT_NE(nullptr, soft);
        EXPECT_EQ(u"soft", Info(soft->pCertContext, u"SubjectCN"));
        // The key is the one openssl made.
        formats_test::SM2Key key = MakeKey("soft");
        // Compares the raw private key, which shows that the PIN really decrypted it; reading the
        // subject above needs only the certificate.
        EXPECT_EQ(0, std::memcmp(key.d.data(), soft->pbyPrivateKey, SM2_PRIVATE_KEY_SIZE));
        CertHandle handle;
        AssignToCertHandle(&handle, soft);
        EXPECT_EQ(1, IsSM2Cert(&handle));
        // Once assigned, soft is released through the handle and not separately.
        CleanupCertHandle(&handle);
    }
    // Ten octets of 0x30 announce 48 octets of content where only eight follow, so the data is cut
    // short as well as meaningless.
    Bytes junk(10, 0x30);
    CRYPT_DATA_BLOB blob = Blob(junk);
    SM2SoftCert* soft = nullptr;
    EXPECT_EQ(kBadSoftCert, CreateSM2SoftCertFromSM2(&blob, u"1234", &soft));
}

TEST_F(CertUtils, InformationTextsAgreeWithOpenssl)
{
    // The serial is chosen with a leading zero digit and letters, so the expected "0a1b" shows
    // that whole octets are written in lower case.
    Bytes pfx =
        MakePfx("InfoHolder", "rsa:2048", "-set_serial 0x0A1B -addext keyUsage=digitalSignature");
    CRYPT_DATA_BLOB blob = Blob(pfx);
    PCCERT_CONTEXT cert = nullptr;
    ASSERT_EQ(VELM_OK, CreateCertContextFromPFX(&blob, u"pw", &cert));
    CertContextPtr owned(cert);
    std::string shown = Capture("openssl x509 -noout -nameopt RFC2253 -subject -issuer -serial "
                                "-dates -in " +
                                Path("InfoHolder.pem"));
    // RFC 2253 lists the attributes last first, as the X.500 text does, without the spaces.
    auto dn = [](std::string line) {
        // Cuts at the first equals sign only, so "subject=CN=InfoHolder" keeps its "CN=". Each
        // comma is then taken as a separator, which holds only while no value contains one.
        line = line.substr(line.find('=') + 1);
        std::string out;
        for (char ch : line)
            out += ch == ',' ? std::string(", ") : std::string(1, ch);
        return out;
    };
    EXPECT_EQ(Wide(dn(Line(shown, "subject="))), Info(cert, u"SubjectDN"));
    EXPECT_EQ(Wide(dn(Line(shown, "issuer="))), Info(cert, u"IssuerDN"));
    EXPECT_EQ(u"0a1b", Info(cert, u"SerialNumber"));
    // Names of information types are matched without regard to case, as the calls with "SUBJECTCN"
    // and "validfrom" also show.
    EXPECT_EQ(u"0a1b", Info(cert, u"serialnumber"));
    EXPECT_EQ(u"InfoHolder", Info(cert, u"SUBJECTCN"));
    EXPECT_EQ(u"RSA", Info(cert, u"CertAlgorithm"));
    EXPECT_EQ(u"Microsoft Enhanced RSA and AES Cryptographic Provider", Info(cert, u"CSPName"));
    // -A keeps the base64 on one line, since CertContent is expected without line breaks.
    std::string der =
        Capture("openssl x509 -outform DER -in " + Path("InfoHolder.pem") + " | openssl base64 -A");
    EXPECT_EQ(Wide(der), Info(cert, u"CertContent"));
    EXPECT_EQ(Wide(OpensslDate(Line(shown, "notBefore="), 0)), Info(cert, u"UTCValidFrom"));
    EXPECT_EQ(Wide(OpensslDate(Line(shown, "notAfter="), 0)), Info(cert, u"UTCValidTo"));
    {
        const char* before = std::getenv("TZ");
        // The value is copied because setenv may invalidate what getenv returned; afterwards the
        // old pointer is only tested for null, to tell an unset TZ from an empty one.
        std::string saved = before != nullptr ? before : "";
        setenv("TZ", "Asia/Shanghai", 1);
        // tzset makes the C library take up the changed zone. ValidFrom and ValidTo are local
        // times, so they must now be eight hours ahead of the UTC texts.
        tzset();
        EXPECT_EQ(Wide(OpensslDate(Line(shown, "notAfter="), 8)), Info(cert, u"ValidTo"));
        EXPECT_EQ(Wide(OpensslDate(Line(shown, "notBefore="), 8)), Info(cert, u"validfrom"));
        if (before != nullptr)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        // Restores the zone for later tests. The checks in this block are EXPECT and not ASSERT,
        // so a mismatch cannot return before this point.
        tzset();
    }
    ErrorCode code = VELM_OK;
    // One name is the start of a known one, one is empty and one runs past a known one, so only a
    // match of the full name may succeed.
    for (const char16_t* unknown : {u"Serial", u"", u"SubjectCNX"}) {
        EXPECT_EQ(u"<none>", Info(cert, unknown, &code));
        EXPECT_EQ(E_INVALIDARG, code);
    }

    // SM2 and neither.
    Bytes sm2 = MakePfx("sm2holder", "sm2");
    CRYPT_DATA_BLOB sm2Blob = Blob(sm2);
    PCCERT_CONTEXT sm2Cert = nullptr;
    ASSERT_EQ(VELM_OK, CreateCertContextFromPFX(&sm2Blob, u"pw", &sm2Cert));
    CertContextPtr sm2Owned(sm2Cert);
    EXPECT_EQ(u"SM2", Info(sm2Cert, u"CertAlgorithm"));
    // A P-256 key is also an elliptic curve key, so this certificate shows that SM2 is recognised
    // by its curve and not by the general EC key type.
    ASSERT_EQ(0, RunOpenSSL(
                     "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                     Path("ec.key") + " -subj /CN=ec -days 3 -outform DER -out " + Path("ec.der")));
    Bytes ecDer = ReadFileBytes(Path("ec.der"));
    CertContextPtr ec(CertCreateCertificateContext(X509_ASN_ENCODING, ecDer.data(),
                                                   static_cast<DWORD>(ecDer.size())));
    ASSERT_TRUE(ec);
    EXPECT_EQ(u"<none>", Info(ec.get(), u"CertAlgorithm", &code));
    // The type name is valid here and the key is what cannot be named, hence a code other than
    // E_INVALIDARG.
    EXPECT_EQ(kUnknownAlgorithm, code);
}

} // namespace
} // namespace signing_test
