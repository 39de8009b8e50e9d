// The SM2 soft-certificate kernels against OpenSSL's own SM2: file certificates made with the
// openssl command line, signatures checked by `openssl pkeyutl -verify` with the default user
// identity, and signatures made by `openssl pkeyutl -sign` checked by the kernels.
#include "agent/quessa/SM2SignatureKernels.h"

#include "agent/quessa/SM2FileCertKeyPair.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/CodecResult.h"
#include "tests/sdk/codec/SM2FileCertFixture.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace formats_test;

namespace {

// The file certificates of this fixture are locked with this PIN. The failure cases rely on
// "654321", "" and "1234567" differing from it.
constexpr char kPin[] = "123456";
// These options follow a file name directly, so the string has to begin with a space. -rawin hands
// pkeyutl the message itself, which it hashes with SM3 after the identity and key digest of SM2.
// Without the same distid on both sides a correct signature would not verify.
constexpr char kOpenSSLSM2Options[] = " -rawin -digest sm3 -pkeyopt distid:1234567812345678";
constexpr char kSigningUsage[] = "-addext keyUsage=critical,digitalSignature";

// Falls back to the current directory when the variable is unset, so the tests then have to be
// started from the source root.
std::string DataFixturePath(const std::string& name)
{
    const char* root = std::getenv("ZELVANE_SOURCE_DIR");
    return std::string(root != nullptr ? root : ".") + "/tests/data/agent/quessa/" + name;
}

// The length comes from the kernel, so the text needs no terminator. n must not be negative: the
// cast would turn it into a huge size.
std::string Text(const char* psz, int n)
{
    return std::string(psz, static_cast<size_t>(n));
}

// The decoder allocates the buffer, the Owned guard releases it once the bytes are copied, and a
// null buffer becomes an empty result. The check is an EXPECT because gtest's ASSERT macros cannot
// be used in a function that returns a value.
Bytes FromBase64(const std::string& text)
{
    unsigned char* pb = nullptr;
    int cb = 0;
    EXPECT_EQ(VELM_OK,
              Base64Utility::Base64DecodeEx(&pb, &cb, text.c_str(), static_cast<int>(text.size())));
    Owned<unsigned char> owned(pb);
    return pb != nullptr ? Bytes(pb, pb + cb) : Bytes{};
}

// Mirrors FromBase64, but the encoder takes its output length first and its output buffer last.
// The text is built from the returned length, not from a terminator.
std::string ToBase64(const Bytes& data)
{
    char* psz = nullptr;
    int n = 0;
    EXPECT_EQ(VELM_OK,
              Base64Utility::Base64EncodeEx(&n, data.data(), static_cast<int>(data.size()), &psz));
    Owned<char> owned(psz);
    return psz != nullptr ? Text(psz, n) : std::string{};
}

// A DER INTEGER of a big-endian magnitude, as a peer writes it.
Bytes DerInteger(Bytes magnitude)
{
    // Drops leading zeros that DER forbids but keeps one that serves as a sign byte: 00 00 8F
    // becomes 00 8F and stops there, because 8F alone would read as negative. The magnitude must
    // hold at least one byte, since front() is read below.
    while (magnitude.size() > 1 && magnitude.front() == 0 && magnitude[1] < 0x80)
        magnitude.erase(magnitude.begin());
    if (magnitude.front() >= 0x80) magnitude.insert(magnitude.begin(), 0);
    // One length byte is enough here: a 32-byte value with its top bit set grows to 33 content
    // bytes, far below the 0x80 where DER changes to a longer length form.
    Bytes out{0x02, static_cast<BYTE>(magnitude.size())};
    out.insert(out.end(), magnitude.begin(), magnitude.end());
    return out;
}

// SEQUENCE { r, s } of a raw r || s.
Bytes SM2Q1FromRaw(const Bytes& raw)
{
    // The split is by position, so the input has to be r in exactly 32 bytes followed by s. At
    // most the two INTEGERs take 35 bytes apiece, giving a SEQUENCE of 70 content bytes and 72 in
    // total, which still fits the short length.
    Bytes r = DerInteger(Bytes(raw.begin(), raw.begin() + 32));
    Bytes s = DerInteger(Bytes(raw.begin() + 32, raw.end()));
    Bytes out{0x30, static_cast<BYTE>(r.size() + s.size())};
    out.insert(out.end(), r.begin(), r.end());
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// The raw r || s of a DER SEQUENCE { r, s } with short lengths.
Bytes RawFromSM2Q1(const Bytes& der)
{
    Bytes raw;
    // Skips the SEQUENCE tag and its single length byte. With a 33-byte first INTEGER, its tag is
    // at 2, its length at 3, its content at 4 to 36, and pos moves on to 37, the tag of the
    // second.
    size_t pos = 2;
    for (int i = 0; i < 2 && pos + 2 <= der.size(); ++i) {
        size_t n = der[pos + 1];
        Bytes magnitude(der.begin() + static_cast<long>(pos + 2),
                        der.begin() + static_cast<long>(pos + 2 + n));
        // An INTEGER may carry 33 bytes because of a sign zero, or fewer than 32 when the value is
        // small. The raw form has fixed halves, and the caller asserts a total of 64.
        Bytes padded = Pad32(magnitude);
        raw.insert(raw.end(), padded.begin(), padded.end());
        pos += 2 + n;
    }
    return raw;
}

// gtest builds a new fixture object for each test, so keys and files are made afresh in SetUp. The
// base class supplies the openssl runner, the temporary paths and the makers of keys and file
// certificates.
class SM2KernelsTest : public ::testing::Test, protected SM2FileCertMaker {
protected:
    SM2Key m_key;
    std::string m_certPem, m_pfxPath;

    void SetUp() override
    {
        // MakeKey has to come first: the PEM copy and the file certificate are both derived from
        // the certificate file it leaves at certPath.
        m_key = MakeKey("signer", kSigningUsage);
        m_certPem = PemOf(m_key);
        m_pfxPath = WritePFX("signer", MakePFX(m_key.d, kPin, m_key.certPath));
    }

    // The certificate from MakeKey is DER. The PEM copy beside it is what OpenSSLVerifies passes
    // to pkeyutl with -certin.
    std::string PemOf(const SM2Key& key)
    {
        std::string pem = key.certPath + ".pem";
        EXPECT_EQ(0, RunOpenSSL("x509 -inform DER -in " + key.certPath + " -out " + pem));
        return pem;
    }

    // The Base64 text of an SM2 file certificate in a file of its own.
    std::string WritePFX(const std::string& name, const Bytes& der)
    {
        // The bytes need not be a real file certificate. The failure test sends a bare X.509
        // certificate through here to get valid Base64 around the wrong content.
        std::string path = Path(name + ".sm2");
        std::string text = ToBase64(der);
        WriteFileBytes(path, Bytes(text.begin(), text.end()));
        return path;
    }

    // Loops pass the same name again with other data, so a path returned earlier then shows the
    // newer content. Data that must stay available needs a name of its own, as "changed" has
    // beside "data".
    std::string WriteData(const std::string& name, const Bytes& data)
    {
        std::string path = Path(name);
        WriteFileBytes(path, data);
        return path;
    }

    // `openssl pkeyutl -verify` of a DER SEQUENCE { r, s } over a file with the certificate's key.
    bool OpenSSLVerifies(const std::string& certPem, const std::string& dataPath,
                         const Bytes& sm2q1)
    {
        // The signature file has one fixed name and is rewritten by the next check, so nothing may
        // keep this path for later use.
        std::string sig = Path("openssl.sig");
        WriteFileBytes(sig, sm2q1);
        // Any non-zero exit status gives false, including a command that failed for another
        // reason. A negative check therefore means something only beside a positive one with the
        // same certificate and data.
        return RunOpenSSL("pkeyutl -verify -certin -inkey " + certPem + kOpenSSLSM2Options +
                          " -in " + dataPath + " -sigfile " + sig) == 0;
    }

    // A signature of OpenSSL's own SM2 over a file: DER SEQUENCE { r, s }.
    Bytes OpenSSLSign(const std::string& keyPath, const std::string& dataPath)
    {
        // The signature is read back before returning, so a second call may reuse the file name.
        // keyPath names the private key, whereas OpenSSLVerifies takes the certificate.
        std::string sig = Path("openssl-made.sig");
        EXPECT_EQ(0, RunOpenSSL("pkeyutl -sign -inkey " + keyPath + kOpenSSLSM2Options + " -in " +
                                dataPath + " -out " + sig));
        return ReadFileBytes(sig);
    }

    // What `openssl asn1parse` shows of a signed data, and the signer's SEQUENCE { r, s } taken
    // out of its last OCTET STRING.
    std::string AsnParse(const Bytes& der, Bytes* pSM2Q1)
    {
        std::string p7 = Path("p7.der");
        WriteFileBytes(p7, der);
        std::string listing = Capture("openssl asn1parse -inform DER -in " + p7);
        std::istringstream lines(listing);
        // A listing line starts with the element's offset and a colon, and the part before that
        // colon is kept. Later matches overwrite earlier ones, so attached content or a message
        // digest gives way to the signature, which is the last OCTET STRING of a SignerInfo
        // without unsigned attributes.
        std::string line, offset;
        while (std::getline(lines, line))
            if (line.find("prim: OCTET STRING") != std::string::npos)
                offset = line.substr(0, line.find(':'));
        std::string sig = Path("p7-signature.der");
        // -strparse parses the inside of the OCTET STRING at that offset, and -out writes those
        // inner bytes. The result is the bare SEQUENCE { r, s } that OpenSSLVerifies expects.
        EXPECT_EQ(0, RunOpenSSL("asn1parse -inform DER -in " + p7 + " -strparse " + offset +
                                " -noout -out " + sig));
        *pSM2Q1 = ReadFileBytes(sig);
        return listing;
    }
};

// The result starts as a failure, so an object that no kernel has filled does not pass for a
// success. Form::Raw fills raw and the other forms fill text; the unused member stays empty.
struct Signed {
    ErrorCode nResult = CODEC_E_FAILED;
    std::string text; // Base64
    Bytes raw;
};

enum class Form { Raw, PKCS1, PKCS7Attached, PKCS7Detached };

// Opens the file certificate anew for each call, so the kernel reads it from the start whatever an
// earlier call consumed. A null output leaves text and raw empty, which is what the failure test
// checks.
Signed SignData(const std::string& pfxPath, const char* pszPin, const Bytes& data, Form form)
{
    FilePtr pfx = formats_test::Open(pfxPath, "rb");
    Signed s;
    const int n = static_cast<int>(data.size());
    if (form == Form::Raw) {
        BYTE* pb = nullptr;
        int cb = 0;
        s.nResult = SignData_Raw_BySM2PFX(pszPin, pfx.get(), data.data(), n, &pb, &cb);
        Owned<BYTE> owned(pb);
        if (pb != nullptr) s.raw.assign(pb, pb + cb);
        return s;
    }
    char* psz = nullptr;
    int cch = 0;
    // Both PKCS#7 forms go through one kernel that takes the choice as a flag. PKCS#1 has a
    // function of its own.
    if (form == Form::PKCS1)
        s.nResult = SignData_PKCS1_BySM2PFX(pszPin, pfx.get(), data.data(), n, &psz, &cch);
    else
        s.nResult = SignData_PKCS7_BySM2PFX(pszPin, pfx.get(), data.data(), n,
                                            form == Form::PKCS7Attached, &psz, &cch);
    Owned<char> owned(psz);
    if (psz != nullptr) s.text = Text(psz, cch);
    return s;
}

// The file kernels take the source stream before the file certificate, while the data kernels take
// the certificate first. Both are streams of the same type, so a swap would compile and show up
// only at run time.
Signed SignFile(const std::string& pfxPath, const char* pszPin, const std::string& dataPath,
                Form form)
{
    FilePtr pfx = formats_test::Open(pfxPath, "rb");
    FilePtr source = formats_test::Open(dataPath, "rb");
    Signed s;
    if (form == Form::Raw) {
        BYTE* pb = nullptr;
        int cb = 0;
        s.nResult = SignFile_Raw_BySM2PFX(pszPin, source.get(), pfx.get(), &pb, &cb);
        Owned<BYTE> owned(pb);
        if (pb != nullptr) s.raw.assign(pb, pb + cb);
        return s;
    }
    char* psz = nullptr;
    int cch = 0;
    // No attached call exists here: a form other than Raw and PKCS1 produces a detached signature.
    // Callers therefore must not pass PKCS7Attached.
    if (form == Form::PKCS1)
        s.nResult = SignFile_PKCS1_BySM2PFX(pszPin, source.get(), pfx.get(), &psz, &cch);
    else
        s.nResult = SignFile_PKCS7Detached_BySM2PFX(pszPin, source.get(), pfx.get(), &psz, &cch);
    Owned<char> owned(psz);
    if (psz != nullptr) s.text = Text(psz, cch);
    return s;
}

// Takes the signature and the certificate in binary and encodes both, since the kernel reads
// Base64 text. The signature may be DER or raw r || s.
ErrorCode VerifyPKCS1(const Bytes& signature, const Bytes& data, const Bytes& cert)
{
    std::string sig = ToBase64(signature), certText = ToBase64(cert);
    return VerifySignature_PKCS1_ByCert(sig.c_str(), static_cast<int>(sig.size()), data.data(),
                                        static_cast<int>(data.size()), certText.c_str(),
                                        static_cast<int>(certText.size()));
}

// Here the certificate comes before the source, unlike in the memory version, where the data
// precedes the certificate. The stream is opened per call, so each check hashes the file from its
// first byte.
ErrorCode VerifyFilePKCS1(const Bytes& signature, const std::string& dataPath, const Bytes& cert)
{
    std::string sig = ToBase64(signature), certText = ToBase64(cert);
    FilePtr source = formats_test::Open(dataPath, "rb");
    return VerifyFileSignature_PKCS1_ByCert(sig.c_str(), static_cast<int>(sig.size()),
                                            certText.c_str(), static_cast<int>(certText.size()),
                                            source.get());
}

ErrorCode VerifyDetached(const std::string& p7, const Bytes& data)
{
    return VerifySignature_PKCS7Detached(p7.c_str(), static_cast<int>(p7.size()), data.data(),
                                         static_cast<int>(data.size()));
}

ErrorCode VerifyFileDetached(const std::string& p7, const std::string& dataPath)
{
    FilePtr source = formats_test::Open(dataPath, "rb");
    return SM2_VerifyFileSignature_PKCS7Detached(p7.c_str(), static_cast<int>(p7.size()),
                                                 source.get());
}

// asn1parse prints a name after a colon for identifiers OpenSSL knows, hence ":sm3", and plain
// numbers for the rest. The dotted entries are the SM2 signed-data type, the signature algorithm
// and the SM2 data type; they match only while OpenSSL has no names for them.
const char* const kSM2SignedDataOIDs[] = {"1.2.156.10197.6.1.4.2.2", ":sm3",
                                          "1.2.156.10197.1.301.1", "1.2.156.10197.6.1.4.2.1"};

TEST_F(SM2KernelsTest, DataSignaturesVerifyWithOpenSSL)
{
    // Size 0 covers an empty message, which still has a valid signature because the identity and
    // key digest is hashed ahead of it.
    for (size_t size : {size_t{0}, size_t{1}, size_t{1000}}) {
        SCOPED_TRACE(size);
        Bytes data = Pattern(size, static_cast<unsigned>(size));
        std::string dataPath = WriteData("data", data);

        Signed raw = SignData(m_pfxPath, kPin, data, Form::Raw);
        ASSERT_EQ(VELM_OK, raw.nResult);
        ASSERT_EQ(64u, raw.raw.size());
        EXPECT_TRUE(OpenSSLVerifies(m_certPem, dataPath, SM2Q1FromRaw(raw.raw)));
        Bytes altered = raw.raw;
        // Byte 63 is the last byte of s, so this changes its lowest bit. The result is still
        // well-formed DER, and the refusal comes from the signature check and not from parsing.
        altered[63] ^= 1;
        EXPECT_FALSE(OpenSSLVerifies(m_certPem, dataPath, SM2Q1FromRaw(altered)));

        Signed pkcs1 = SignData(m_pfxPath, kPin, data, Form::PKCS1);
        ASSERT_EQ(VELM_OK, pkcs1.nResult);
        // A DER signature of 70 to 72 bytes makes 96 Base64 characters, more than the usual 64 or
        // 76 per line, so an encoder that wraps its lines would be caught here.
        EXPECT_EQ(std::string::npos, pkcs1.text.find_first_of("\r\n"));
        EXPECT_TRUE(OpenSSLVerifies(m_certPem, dataPath, FromBase64(pkcs1.text)));

        Signed detached = SignData(m_pfxPath, kPin, data, Form::PKCS7Detached);
        ASSERT_EQ(VELM_OK, detached.nResult);
        Bytes sm2q1;
        // sm2q1 is the signature cut out of the message. Checking it over the plain data works
        // because this form carries no signed attributes; with them the signature would cover the
        // attributes instead.
        std::string listing = AsnParse(FromBase64(detached.text), &sm2q1);
        for (const char* oid : kSM2SignedDataOIDs)
            EXPECT_NE(std::string::npos, listing.find(oid)) << oid << "\n" << listing;
        EXPECT_TRUE(OpenSSLVerifies(m_certPem, dataPath, sm2q1));
        EXPECT_EQ(VELM_OK, VerifyDetached(detached.text, data));
        EXPECT_EQ(VELM_OK, VerifyFileDetached(detached.text, dataPath));
    }
}

TEST_F(SM2KernelsTest, AttachedSignatureEmbedsTheDataAndIsNoDetachedOne)
{
    Bytes data = Pattern(300);
    Signed attached = SignData(m_pfxPath, kPin, data, Form::PKCS7Attached);
    ASSERT_EQ(VELM_OK, attached.nResult);
    Bytes der = FromBase64(attached.text), sm2q1;
    // Finding the data as one unbroken run shows that the content sits in a single OCTET STRING,
    // not in pieces.
    EXPECT_NE(der.end(), std::search(der.begin(), der.end(), data.begin(), data.end()));
    AsnParse(der, &sm2q1);
    EXPECT_TRUE(OpenSSLVerifies(m_certPem, WriteData("data", data), sm2q1));
    // The content equals the data and is still refused where none may be.
    EXPECT_EQ(VELM_E_INVALID_PKCS7_FORMAT, VerifyDetached(attached.text, data));
    // Path("data") exists because WriteData wrote it a few lines above for the OpenSSL check;
    // moving that call would leave this one without its file.
    EXPECT_EQ(VELM_E_INVALID_PKCS7_FORMAT, VerifyFileDetached(attached.text, Path("data")));

    BYTE* pbCert = nullptr;
    int cbCert = 0;
    Signed detached = SignData(m_pfxPath, kPin, data, Form::PKCS7Detached);
    Bytes detachedDER = FromBase64(detached.text);
    // A fatal check, because the lines below build a vector from pbCert. The verifier hands back
    // the signer's certificate, which has to equal the original DER file byte for byte.
    ASSERT_EQ(VELM_OK, VerifySignature_DERPKCS7Detached(
                           detachedDER.data(), static_cast<int>(detachedDER.size()), data.data(),
                           static_cast<int>(data.size()), &pbCert, &cbCert));
    Owned<BYTE> cert(pbCert);
    EXPECT_EQ(ReadFileBytes(m_key.certPath), Bytes(pbCert, pbCert + cbCert));
}

TEST_F(SM2KernelsTest, FileSignaturesVerifyWithOpenSSLAcrossBlockBoundaries)
{
    Bytes cert = ReadFileBytes(m_key.certPath);
    // The sizes lie around a 16384-byte block: empty, one byte short, exact, one byte over and
    // three whole blocks. They catch a last partial block that is lost, or an extra empty one that
    // is hashed.
    for (size_t size :
         {size_t{0}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{3 * 16384}}) {
        SCOPED_TRACE(size);
        Bytes data = Pattern(size, 7);
        std::string dataPath = WriteData("file", data);

        Signed raw = SignFile(m_pfxPath, kPin, dataPath, Form::Raw);
        ASSERT_EQ(VELM_OK, raw.nResult);
        EXPECT_TRUE(OpenSSLVerifies(m_certPem, dataPath, SM2Q1FromRaw(raw.raw)));

        Signed pkcs1 = SignFile(m_pfxPath, kPin, dataPath, Form::PKCS1);
        ASSERT_EQ(VELM_OK, pkcs1.nResult);
        Bytes sm2q1 = FromBase64(pkcs1.text);
        EXPECT_TRUE(OpenSSLVerifies(m_certPem, dataPath, sm2q1));
        // The signature made from the file is checked against the stream and then against the
        // bytes in memory, so the two ways of hashing have to agree on the same message.
        EXPECT_EQ(VELM_OK, VerifyFilePKCS1(sm2q1, dataPath, cert));
        EXPECT_EQ(VELM_OK, VerifyPKCS1(sm2q1, data, cert));

        Signed p7 = SignFile(m_pfxPath, kPin, dataPath, Form::PKCS7Detached);
        ASSERT_EQ(VELM_OK, p7.nResult);
        Bytes p7SM2Q1;
        std::string listing = AsnParse(FromBase64(p7.text), &p7SM2Q1);
        for (const char* oid : kSM2SignedDataOIDs)
            EXPECT_NE(std::string::npos, listing.find(oid)) << oid;
        EXPECT_TRUE(OpenSSLVerifies(m_certPem, dataPath, p7SM2Q1));
        EXPECT_EQ(VELM_OK, VerifyFileDetached(p7.text, dataPath));
        EXPECT_EQ(VELM_OK, VerifyDetached(p7.text, data));
    }
}

TEST_F(SM2KernelsTest, VerifiersAcceptOpenSSLSignaturesAndRefuseChangedData)
{
    // The roles are reversed here: OpenSSL signs and the kernels verify. The 20000 bytes span more
    // than one 16384-byte block, so the file routes have to join a full and a partial block.
    Bytes cert = ReadFileBytes(m_key.certPath);
    Bytes data = Pattern(20000, 3);
    std::string dataPath = WriteData("data", data);
    Bytes der = OpenSSLSign(m_key.keyPath, dataPath);
    Bytes raw = RawFromSM2Q1(der);
    ASSERT_EQ(64u, raw.size());

    Bytes changed = data;
    // Flips a single bit and leaves the length alone, so just the hash can tell the two messages
    // apart.
    changed[12345] ^= 1;
    std::string changedPath = WriteData("changed", changed);
    // Both pairs have the same type, a C string and Bytes, as the braced list requires. The PKCS#1
    // verifiers have to accept both encodings of the same signature and give the same refusal for
    // changed data.
    for (const auto& [name, signature] : {std::pair{"DER", der}, std::pair{"raw r||s", raw}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(VELM_OK, VerifyPKCS1(signature, data, cert));
        EXPECT_EQ(VELM_OK, VerifyFilePKCS1(signature, dataPath, cert));
        EXPECT_EQ(CODEC_E_FAILED, VerifyPKCS1(signature, changed, cert));
        EXPECT_EQ(CODEC_E_FAILED, VerifyFilePKCS1(signature, changedPath, cert));
    }

    // This verifier takes the public key as bare coordinates and the signature as raw r || s only.
    // The DER form of the same signature is refused as a bad parameter, not reported as a failed
    // signature.
    FilePtr source = formats_test::Open(dataPath, "rb");
    EXPECT_EQ(VELM_OK, VerifyFileSignature_Raw(source.get(), m_key.x.data(), m_key.y.data(),
                                               raw.data(), static_cast<int>(raw.size())));
    EXPECT_EQ(CODEC_E_INVALID_PARAMETER,
              VerifyFileSignature_Raw(source.get(), m_key.x.data(), m_key.y.data(), der.data(),
                                      static_cast<int>(der.size())));

    // Only the detached signature's own content is refused; changed data fails the signature.
    Signed p7 = SignData(m_pfxPath, kPin, data, Form::PKCS7Detached);
    EXPECT_EQ(CODEC_E_FAILED, VerifyDetached(p7.text, changed));
    EXPECT_EQ(CODEC_E_FAILED, VerifyFileDetached(p7.text, changedPath));
}

TEST_F(SM2KernelsTest, PKCS1SignatureOfNoSM2SizeIsRefusedBeforeTheKey)
{
    Bytes data = Pattern(10);
    std::string dataPath = WriteData("data", data);
    // Well-formed DER, a SEQUENCE holding the INTEGER 1, but no certificate. Were the key read
    // first, the error would concern the certificate, so NTE_BAD_SIGNATURE proves that the size
    // was judged earlier.
    const Bytes notACertificate{0x30, 0x03, 0x02, 0x01, 0x01};
    // 63 and 65 lie on either side of the raw form's 64 bytes. 73 is one more than the longest DER
    // form: 2 bytes of header plus two INTEGERs of 35 bytes make 72.
    for (size_t size : {size_t{63}, size_t{65}, size_t{73}}) {
        SCOPED_TRACE(size);
        Bytes signature(size, 0x30);
        EXPECT_EQ(NTE_BAD_SIGNATURE, VerifyPKCS1(signature, data, notACertificate));
        EXPECT_EQ(NTE_BAD_SIGNATURE, VerifyFilePKCS1(signature, dataPath, notACertificate));
    }
}

TEST_F(SM2KernelsTest, FileCertificateFailures)
{
    Bytes data = Pattern(10);
    std::string dataPath = WriteData("data", data);

    // Lends its private key to the "mixed" case, where it is packed with the signer's certificate
    // under the right PIN. Decryption then works, but the key does not fit the certificate, and
    // the same code as for a wrong PIN is expected.
    SM2Key other = MakeKey("other", kSigningUsage);
    SM2Key encipherOnly = MakeKey("encipher", "-addext keyUsage=critical,keyEncipherment");
    SM2Key noUsage = MakeKey("plain");
    struct Case {
        const char* name;
        std::string pfxPath;
        const char* pszPin;
        ErrorCode nExpected;
    };
    // The expected codes tell the stages apart: an empty file fails at Base64, a bare certificate
    // decodes but is no file certificate, and a wrong PIN or foreign key fails at decryption.
    const Case cases[] = {
        {"wrong PIN", m_pfxPath, "654321", VELM_E_SM2_FILE_CERT_DECRYPT_FAILED},
        {"empty PIN", m_pfxPath, "", VELM_E_SM2_FILE_CERT_DECRYPT_FAILED},
        {"key of another certificate", WritePFX("mixed", MakePFX(other.d, kPin, m_key.certPath)),
         kPin, VELM_E_SM2_FILE_CERT_DECRYPT_FAILED},
        {"no SM2 file certificate", WritePFX("cert", ReadFileBytes(m_key.certPath)), kPin,
         VELM_E_SM2_FILE_CERT_DECODE_FAILED},
        {"empty file", WriteData("empty.sm2", {}), kPin, VELM_E_BASE64_DECODE_FAILED},
        // The usage is checked before the PIN is tried: a wrong one does not show.
        {"keyEncipherment only",
         WritePFX("encipher", MakePFX(encipherOnly.d, kPin, encipherOnly.certPath)), "wrong",
         VELM_E_INVALID_KEY_USAGE},
        {"no key usage", WritePFX("plain", MakePFX(noUsage.d, kPin, noUsage.certPath)), "wrong",
         VELM_E_INVALID_KEY_USAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (Form form : {Form::Raw, Form::PKCS1, Form::PKCS7Attached, Form::PKCS7Detached}) {
            Signed s = SignData(c.pfxPath, c.pszPin, data, form);
            EXPECT_EQ(c.nExpected, s.nResult);
            // A refused call must leave no output in either member, whatever the form.
            EXPECT_TRUE(s.text.empty() && s.raw.empty());
        }
        // PKCS7Attached is left out because SignFile has no attached kernel to call.
        for (Form form : {Form::Raw, Form::PKCS1, Form::PKCS7Detached})
            EXPECT_EQ(c.nExpected, SignFile(c.pfxPath, c.pszPin, dataPath, form).nResult);
    }
}

TEST_F(SM2KernelsTest, MissingStreamsAreBadParameters)
{
    // Both streams are valid, so in the calls that use one of them the null argument beside it is
    // the reason for the refusal.
    FilePtr pfx = formats_test::Open(m_pfxPath, "rb");
    FilePtr source = formats_test::Open(WriteData("data", Pattern(5)), "rb");
    BYTE* pb = nullptr;
    int cb = 0;
    char* psz = nullptr;
    const BYTE abyData[] = {1, 2, 3};
    EXPECT_EQ(CODEC_E_INVALID_PARAMETER,
              SignData_Raw_BySM2PFX(kPin, nullptr, abyData, 3, &pb, &cb));
    EXPECT_EQ(CODEC_E_INVALID_PARAMETER, SignFile_Raw_BySM2PFX(kPin, nullptr, pfx.get(), &pb, &cb));
    EXPECT_EQ(CODEC_E_INVALID_PARAMETER,
              SignFile_Raw_BySM2PFX(kPin, source.get(), nullptr, &pb, &cb));
    EXPECT_EQ(CODEC_E_INVALID_PARAMETER,
              SignFile_PKCS7Detached_BySM2PFX(kPin, nullptr, pfx.get(), &psz, &cb));
    EXPECT_EQ(CODEC_E_INVALID_PARAMETER, SignFile_Raw_ByKeyPair(nullptr, nullptr, &pb, &cb));
    EXPECT_EQ(CODEC_E_INVALID_PARAMETER,
              VerifyFileSignature_Raw(nullptr, m_key.x.data(), m_key.y.data(), abyData, 64));
    EXPECT_EQ(CODEC_E_INVALID_PARAMETER,
              SM2_VerifyFileSignature_PKCS7Detached("MAoCAQECAQE=", 12, nullptr));
    // The refused calls above share these pointers, so finding them still null shows that none of
    // those calls allocated a result; nothing has to be released.
    EXPECT_EQ(nullptr, pb);
    EXPECT_EQ(nullptr, psz);
}

TEST_F(SM2KernelsTest, KeyPairOpensToWhatOpenSSLShows)
{
    Bytes pfx = MakePFX(m_key.d, kPin, m_key.certPath);
    CSM2KeyPairHolder pair;
    ASSERT_EQ(VELM_OK,
              DecryptKeyPairFromSM2PFX(kPin, pair.Out(), pfx.data(), static_cast<int>(pfx.size())));
    // p refers to memory held by pair, which therefore has to outlive the signing calls at the end
    // of this test.
    const SM2_KEY_PAIR& p = pair.Get();
    EXPECT_EQ(Hex(m_key.d), Hex(p.pbyPrivateKey, static_cast<size_t>(p.nPrivateKeySize)));
    EXPECT_EQ(Hex(m_key.x), Hex(p.pbyPublicKeyX, static_cast<size_t>(p.nPublicKeyXSize)));
    EXPECT_EQ(Hex(m_key.y), Hex(p.pbyPublicKeyY, static_cast<size_t>(p.nPublicKeyYSize)));

    CSM2KeyPairHolder refused;
    // The refused PIN is the right one with a digit added, so a PIN cut to the length of the
    // correct one would be noticed.
    EXPECT_EQ(VELM_E_SM2_FILE_CERT_DECRYPT_FAILED,
              DecryptKeyPairFromSM2PFX("1234567", refused.Out(), pfx.data(),
                                       static_cast<int>(pfx.size())));
    // A failed open leaves no private key behind, and the same holder then serves for the next
    // attempt.
    EXPECT_EQ(nullptr, refused.Get().pbyPrivateKey);
    Bytes cert = ReadFileBytes(m_key.certPath);
    EXPECT_EQ(
        VELM_E_SM2_FILE_CERT_DECODE_FAILED,
        DecryptKeyPairFromSM2PFX(kPin, refused.Out(), cert.data(), static_cast<int>(cert.size())));

    // A key pair signs data and files on its own.
    Bytes data = Pattern(40000, 9);
    std::string dataPath = WriteData("data", data);
    BYTE* pb = nullptr;
    int cb = 0;
    ASSERT_EQ(VELM_OK,
              SignData_Raw_ByKeyPair(data.data(), static_cast<int>(data.size()), &p, &pb, &cb));
    // The guard takes the first signature before pb is reused for the second. It keeps the old
    // pointer, so both buffers are released at the end of the test.
    Owned<BYTE> dataSignature(pb);
    EXPECT_TRUE(OpenSSLVerifies(m_certPem, dataPath, SM2Q1FromRaw(Bytes(pb, pb + cb))));
    FilePtr source = formats_test::Open(dataPath, "rb");
    ASSERT_EQ(VELM_OK, SignFile_Raw_ByKeyPair(source.get(), &p, &pb, &cb));
    Owned<BYTE> fileSignature(pb);
    EXPECT_TRUE(OpenSSLVerifies(m_certPem, dataPath, SM2Q1FromRaw(Bytes(pb, pb + cb))));
}

// One key in 128 has a coordinate that begins with a zero byte; such a key must sign and verify
// like any other.
TEST_F(SM2KernelsTest, KeyWithLeadingZeroCoordinateSignsAndVerifies)
{
    // The stored key has to be in place before MakeKey is called with the same name, so that the
    // certificate is made for it. The two asserts below confirm that this key, with its zero byte,
    // is in use.
    WriteFileBytes(Path("zero.key"), ReadFileBytes(DataFixturePath("sm2-key-x-leading-zero.pem")));
    SM2Key key = MakeKey("zero", kSigningUsage);
    // The zero has to remain as part of a full 32 bytes. A coordinate shortened to 31 would change
    // the key digest that SM2 hashes ahead of the message, and signatures would no longer match
    // OpenSSL's.
    ASSERT_EQ(32u, key.x.size());
    ASSERT_EQ(0, key.x[0]);
    std::string certPem = PemOf(key);
    std::string pfxPath = WritePFX("zero", MakePFX(key.d, kPin, key.certPath));
    Bytes cert = ReadFileBytes(key.certPath);

    Bytes data = Pattern(16385, 5);
    std::string dataPath = WriteData("data", data);
    Signed pkcs1 = SignData(pfxPath, kPin, data, Form::PKCS1);
    ASSERT_EQ(VELM_OK, pkcs1.nResult);
    EXPECT_TRUE(OpenSSLVerifies(certPem, dataPath, FromBase64(pkcs1.text)));
    Signed file = SignFile(pfxPath, kPin, dataPath, Form::PKCS1);
    ASSERT_EQ(VELM_OK, file.nResult);
    EXPECT_TRUE(OpenSSLVerifies(certPem, dataPath, FromBase64(file.text)));
    Signed p7 = SignFile(pfxPath, kPin, dataPath, Form::PKCS7Detached);
    ASSERT_EQ(VELM_OK, p7.nResult);
    EXPECT_EQ(VELM_OK, VerifyFileDetached(p7.text, dataPath));

    // The other direction: the verifiers take the public key from the certificate, so the zero
    // byte has to survive that path as well.
    Bytes theirs = OpenSSLSign(key.keyPath, dataPath);
    EXPECT_EQ(VELM_OK, VerifyPKCS1(theirs, data, cert));
    EXPECT_EQ(VELM_OK, VerifyFilePKCS1(theirs, dataPath, cert));
}

TEST_F(SM2KernelsTest, SignedDataNeedsA64OctetRawSignature)
{
    Bytes cert = ReadFileBytes(m_key.certPath);
    const BYTE abyData[] = {1};
    // One byte below and one above the required 64. The certificate and data are valid, which
    // leaves the signature's size as the reason for the refusal.
    for (int size : {63, 65}) {
        SCOPED_TRACE(size);
        Bytes signature(static_cast<size_t>(size), 0x11);
        BYTE* pb = nullptr;
        int cb = 0;
        EXPECT_EQ(CODEC_E_INVALID_PARAMETER,
                  Encode_PKCS7Signature(signature.data(), size, cert.data(),
                                        static_cast<int>(cert.size()), abyData, 1, FALSE, &pb,
                                        &cb));
        EXPECT_EQ(nullptr, pb);
    }
}

} // namespace
