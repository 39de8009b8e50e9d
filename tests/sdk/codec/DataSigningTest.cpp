/*
 * Checks SM2 digests and signatures, and attached PKCS#7 messages signed with SM2 or RSA, against
 * results that OpenSSL produces separately. Messages come from the SDK's own writer, from the
 * openssl command or from a DER builder that can lay out wrong combinations. A test then changes
 * single octets, cuts the data or swaps a field, and passes the result to the verifiers that take
 * memory, Base64 text or an open file. The expected codes are exact in most places, so they also
 * fix which check has to fail first. Messages pass through files in temporary directories, and a
 * written file must be closed before it is read back.
 */
#include "sdk/codec/DataSigning.h"

#include "DerBuilder.h"
#include "FormatsKeys.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/PKCS7SignedDataOperations.h"
#include "sdk/codec/RSADataSigning.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

using namespace formats_test;

namespace {

struct SM2PublicKey {
    Bytes x, y;
};

// Extracts the two coordinates from a certificate fixture. It uses EXPECT because a function that
// returns a value cannot use ASSERT.
SM2PublicKey PublicKeyOf(const std::string& cert)
{
    Bytes der = Fixture(cert);
    BYTE *pbyX = nullptr, *pbyY = nullptr;
    int nX = 0, nY = 0;
    EXPECT_EQ(VELM_OK, GetPublicKeyXYFromSM2Cert(der.data(), static_cast<int>(der.size()), &pbyX,
                                                 &nX, &pbyY, &nY));
    // The buffers are the caller's to free. The returned vectors copy them before these owners are
    // destroyed at the end of the function.
    Owned<BYTE> x(pbyX), y(pbyY);
    return {Bytes(pbyX, pbyX + nX), Bytes(pbyY, pbyY + nY)};
}

// e = SM3(Z || M) computed here from the curve parameters OpenSSL knows, with the default
// identity of GM/T 0009: a check that shares nothing with the code under test but SM3.
Bytes ReferenceDigest(const SM2PublicKey& key, const Bytes& message)
{
    EC_GROUP* pGroup = EC_GROUP_new_by_curve_name(NID_sm2);
    BignumPtr a(BN_new()), b(BN_new()), p(BN_new()), gx(BN_new()), gy(BN_new());
    EC_GROUP_get_curve(pGroup, p.get(), a.get(), b.get(), nullptr);
    EC_POINT_get_affine_coordinates(pGroup, EC_GROUP_get0_generator(pGroup), gx.get(), gy.get(),
                                    nullptr);
    EC_GROUP_free(pGroup);
    // Z starts with the identity's length in bits as two octets, high octet first: 16 characters
    // are 128 bits, 0x0080.
    Bytes z = {0x00, 0x80};
    const char kId[] = "1234567812345678";
    // Sixteen octets, leaving out the terminating zero that the array also holds.
    z.insert(z.end(), kId, kId + 16);
    // The order a, b, Gx, Gy is part of the definition of Z. Padding to 32 octets keeps leading
    // zeros, which a minimal encoding would drop, changing the hash.
    for (const BIGNUM* bn : {a.get(), b.get(), gx.get(), gy.get()}) {
        BYTE v[32];
        BN_bn2binpad(bn, v, 32);
        z.insert(z.end(), v, v + 32);
    }
    // The coordinates go in as they are, so they must already be 32 octets each.
    z.insert(z.end(), key.x.begin(), key.x.end());
    z.insert(z.end(), key.y.begin(), key.y.end());
    auto sm3 = [](const Bytes& in) {
        BYTE out[32];
        unsigned int n = 0;
        EVP_Digest(in.data(), in.size(), out, &n, EVP_sm3(), nullptr);
        return Bytes(out, out + 32);
    };
    // Z is hashed first and its 32-octet digest goes in front of the message. For an empty message
    // the result is SM3 of that digest alone.
    return sm3(Cat({sm3(z), message}));
}

TEST(SM2Digest, IsSM3OfZAndMessage)
{
    SM2PublicKey key = PublicKeyOf("sm2-cert.der");
    // An empty message, a short one, and lengths of exactly 16 KiB and one octet more, so that a
    // mistake at a block boundary would show in the file variant as well.
    for (size_t n : {size_t{0}, size_t{3}, size_t{16384}, size_t{16385}}) {
        SCOPED_TRACE(n);
        Bytes message = Pattern(n, 17);
        BYTE digest[32];
        ASSERT_EQ(VELM_OK, CalculateSM3Hash(key.x.data(), key.y.data(), message.data(),
                                            static_cast<int>(n), digest));
        EXPECT_EQ(Hex(ReferenceDigest(key, message)), Hex(digest, 32));

        TempDir dir;
        std::string path = dir.Path() + "/m";
        // Nine octets before the message and 100 after it show that hashing starts at the current
        // file position and stops after n octets.
        Bytes file = Cat({Pattern(9, 1), message, Pattern(100, 2)});
        WriteFileBytes(path, file);
        FilePtr fp = Open(path, "rb");
        fseek(fp.get(), 9, SEEK_SET);
        BYTE fileDigest[32];
        ASSERT_EQ(VELM_OK,
                  CalculateSM3FileHash(key.x.data(), key.y.data(), fp.get(), n, fileDigest));
        EXPECT_EQ(Hex(digest, 32), Hex(fileDigest, 32));
        // The position ends right behind the message, so a caller can go on reading from there.
        EXPECT_EQ(static_cast<long>(9 + n), ftell(fp.get()));
        fseek(fp.get(), 9, SEEK_SET);
        // From offset 9 the file holds n + 100 octets, so asking for n + 101 is one too many. A
        // short read is an error, not a digest of what was there.
        EXPECT_EQ(CODEC_E_READ_FAULT,
                  CalculateSM3FileHash(key.x.data(), key.y.data(), fp.get(), n + 101, fileDigest));
    }
}

TEST(SM2Verify, AcceptsOpenSSLSignaturesAndRefusesOthers)
{
    TempDir dir;
    SM2PublicKey key = PublicKeyOf("sm2-cert.der");
    Bytes message = Pattern(5000, 3);
    std::string msg = dir.Path() + "/msg", sig = dir.Path() + "/sig";
    WriteFileBytes(msg, message);
    // -rawin hands over the message itself, so openssl computes the SM3 digest with the identity,
    // just as the verifier has to.
    ASSERT_EQ(0, RunOpenSSL("pkeyutl -sign -inkey " + FixturePath("sm2-key.pem") +
                            " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " + msg +
                            " -out " + sig));
    Bytes der = ReadFileBytes(sig);
    BYTE* pbyRaw = nullptr;
    int nRaw = 0;
    // OpenSSL writes minimal INTEGERs; the decoder right-aligns them.
    ASSERT_EQ(VELM_OK, Decode_SM2Q1(der.data(), static_cast<int>(der.size()), &pbyRaw, &nRaw));
    Owned<BYTE> raw(pbyRaw);
    // The verifier takes the fixed-width form of the signature, which Decode_SM2Q1 has just made
    // from the DER.
    EXPECT_EQ(VELM_OK, VerifySignature_Raw(key.x.data(), key.y.data(), message.data(),
                                           static_cast<int>(message.size()), pbyRaw, nRaw));

    // One flipped bit in the message, then a different public key with the message intact: both
    // are ordinary mismatches and give -1.
    Bytes other = message;
    other[100] ^= 1;
    EXPECT_EQ(-1, VerifySignature_Raw(key.x.data(), key.y.data(), other.data(),
                                      static_cast<int>(other.size()), pbyRaw, nRaw));
    SM2PublicKey otherKey = PublicKeyOf("sm2-cert-x00.der");
    EXPECT_EQ(-1, VerifySignature_Raw(otherKey.x.data(), otherKey.y.data(), message.data(),
                                      static_cast<int>(message.size()), pbyRaw, nRaw));
    // One octet less and one more than the 64 of a raw signature. A wrong length has a code of its
    // own, 87, so callers can tell it from a signature that does not match.
    for (int n : {63, 65}) {
        SCOPED_TRACE(n);
        Bytes bad = Pattern(static_cast<size_t>(n));
        EXPECT_EQ(87, VerifySignature_Raw(key.x.data(), key.y.data(), message.data(),
                                          static_cast<int>(message.size()), bad.data(), n));
    }
}

// An attached SM2 SignedData over the content, signed by OpenSSL's SM2 through the writer.
Bytes SignAttached(const Bytes& content, const std::string& cert = "sm2-cert.der")
{
    TempDir dir;
    std::string src = dir.Path() + "/content", out = dir.Path() + "/sig";
    WriteFileBytes(src, content);
    EvpPkeyPtr key = LoadPrivateKey("sm2-key.pem");
    // The signer holds a plain pointer to the key and is handed to the writer as the callback's
    // context, so key and signer must both outlive the signing call.
    SM2Signer signer{key.get()};
    Bytes certData = Fixture(cert);
    FilePtr in = Open(src, "rb");
    FilePtr target = Open(out, "wb");
    EXPECT_EQ(VELM_OK, SignFileToPKCS7Attached(SIGN_PROFILE_SM2, certData.data(),
                                               static_cast<int>(certData.size()), in.get(),
                                               SM2Signer::Sign, &signer, target.get(), nullptr));
    // Closes the file so that buffered output reaches the disk; read any earlier, the message
    // could be incomplete.
    target.reset();
    return ReadFileBytes(out);
}

TEST(SM2Verify, AttachedSignedData)
{
    Bytes content = Pattern(20000, 5);
    Bytes der = SignAttached(content);
    // The four outputs are optional. Null for each asks for the verdict alone.
    EXPECT_EQ(VELM_OK, VerifySignature_DERPKCS7Attached(der.data(), static_cast<int>(der.size()),
                                                        nullptr, nullptr, nullptr, nullptr));
    char* pszText = nullptr;
    int nText = 0;
    ASSERT_EQ(VELM_OK, Base64Utility::Base64EncodeEx(&nText, der.data(),
                                                     static_cast<int>(der.size()), &pszText));
    Owned<char> text(pszText);
    EXPECT_EQ(VELM_OK, VerifySignature_PKCS7Attached(pszText, nText));

    TempDir dir;
    std::string path = dir.Path() + "/sig";
    WriteFileBytes(path, der);
    FilePtr fp = Open(path, "rb");
    EXPECT_EQ(VELM_OK, VerifyFileSignature_PKCS7Attached(fp.get()));

    // One changed content octet; the file cut inside the content.
    struct Case {
        const char* name;
        Bytes file;
        ErrorCode nFile;
    } cases[] = {
        {"changed content", der, -1},
        {"cut inside the content", Bytes(der.begin(), der.begin() + 5000), -1},
    };
    // Looks for the first 16 content octets to find where the content starts, so the test need not
    // know the lengths of the headers before it.
    size_t contentAt =
        std::search(der.begin(), der.end(), content.begin(), content.begin() + 16) - der.begin();
    // 777 lies well inside the 20000 content octets, so the DER structure stays intact and only
    // the signed data changes.
    cases[0].file[contentAt + 777] ^= 0x40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(path, c.file);
        FilePtr f = Open(path, "rb");
        EXPECT_EQ(c.nFile, VerifyFileSignature_PKCS7Attached(f.get()));
        // The memory variant only has to refuse. Its exact code is left open here, as it may
        // differ from the file variant's for a cut message.
        EXPECT_NE(VELM_OK,
                  VerifySignature_DERPKCS7Attached(c.file.data(), static_cast<int>(c.file.size()),
                                                   nullptr, nullptr, nullptr, nullptr));
    }
}

TEST(SM2Verify, RefusesWhatIsNoAttachedSM2Signature)
{
    // Empty content: nothing was signed that could be shown.
    Bytes empty = SignAttached({});
    EXPECT_EQ(VELM_E_INVALID_PKCS7_FORMAT,
              VerifySignature_DERPKCS7Attached(empty.data(), static_cast<int>(empty.size()),
                                               nullptr, nullptr, nullptr, nullptr));
    // An RSA signature carries no SM2 key.
    Bytes rsa = Fixture("rsa-cms-attached.p7");
    EXPECT_EQ(-1, VerifySignature_DERPKCS7Attached(rsa.data(), static_cast<int>(rsa.size()),
                                                   nullptr, nullptr, nullptr, nullptr));
    // A detached signature has no content inside, so it fails as a format error before any
    // signature check.
    FilePtr fp = Open(FixturePath("rsa-cms-detached.p7"), "rb");
    EXPECT_EQ(VELM_E_INVALID_PKCS7_FORMAT, VerifyFileSignature_PKCS7Attached(fp.get()));
    EXPECT_EQ(VELM_E_BASE64_DECODE_FAILED, VerifySignature_PKCS7Attached("", 0));
}

TEST(RSAFileVerification, AttachedSignatureFiles)
{
    TempDir dir;
    EvpPkeyPtr key = LoadPrivateKey("rsa-key.pem");
    std::string content = dir.Path() + "/content", sig = dir.Path() + "/sig";
    Bytes data = Pattern(30000, 8);
    WriteFileBytes(content, data);
    // The digest named here has to agree with the NID_sha256 passed to the writer, or the message
    // would state one algorithm and be signed with another.
    RSASigner signer{key.get(), "SHA256"};
    Bytes cert = Fixture("rsa-cert.der");
    {
        // The inner block closes both files before the signature is read back.
        FilePtr in = Open(content, "rb");
        FilePtr out = Open(sig, "wb");
        ASSERT_EQ(VELM_OK,
                  SignFileToPKCS7Attached(NID_sha256, cert.data(), static_cast<int>(cert.size()),
                                          in.get(), RSASigner::Sign, &signer, out.get(), nullptr));
    }
    Bytes good = ReadFileBytes(sig);
    size_t contentAt =
        std::search(good.begin(), good.end(), data.begin(), data.begin() + 16) - good.begin();
    Bytes changed = good;
    // The last of the 30000 content octets, so a verifier that dropped the final partial block
    // would be noticed.
    changed[contentAt + 29999] ^= 1;

    // A digest algorithm OpenSSL does not know.
    std::string unknown = dir.Path() + "/unknown";
    {
        FilePtr in = Open(content, "rb");
        FilePtr out = Open(unknown, "wb");
        // Not a real signature, only 256 octets of the length a 2048-bit RSA key gives. The
        // unknown digest must be refused before the signature matters.
        Bytes signature = Pattern(256);
        ASSERT_EQ(VELM_OK,
                  Encode_PKCS7Signature(PKCS7_RSA_SIGNED_DATA_OID, PKCS7_RSA_DATA_OID, cert.data(),
                                        static_cast<int>(cert.size()), in.get(), "1.2.3.4.5",
                                        "1.2.840.113549.1.1.1", signature.data(), 256,
                                        PKCS7_SIGNATURE_OCTET_STRING, out.get(), nullptr));
    }
    // Each failure has its own code: NTE_BAD_SIGNATURE for changed content, -1 for a message of
    // the other key type, E_FAIL for an unknown digest and a format error for data that does not
    // parse.
    struct Case {
        const char* name;
        Bytes file;
        ErrorCode nExpected;
    } cases[] = {
        {"as written", good, VELM_OK},
        {"one changed content octet", changed, NTE_BAD_SIGNATURE},
        // The outer length then runs past the file: the reader refuses it before any hashing.
        {"cut inside the content", Bytes(good.begin(), good.begin() + 20000),
         VELM_E_INVALID_PKCS7_FORMAT},
        {"an SM2 signature file", SignAttached(Pattern(100)), -1},
        {"unknown digest", ReadFileBytes(unknown), E_FAIL},
        {"not DER", Pattern(500), VELM_E_INVALID_PKCS7_FORMAT},
    };
    std::string path = dir.Path() + "/case";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(path, c.file);
        FilePtr fp = Open(path, "rb");
        EXPECT_EQ(c.nExpected, VerifyFileRSASignature_PKCS7Attached(fp.get()));
    }
    EXPECT_EQ(E_INVALIDARG, VerifyFileRSASignature_PKCS7Attached(nullptr));
}

// ---- Signed attributes -------------------------------------------------------------------------

const Bytes kOidContentTypeAttr = FromHex("2a864886f70d010903");
const Bytes kOidMessageDigestAttr = FromHex("2a864886f70d010904");
const Bytes kOidSigningTimeAttr = FromHex("2a864886f70d010905");

// An attribute is a SEQUENCE of its OID and a SET of values; here the SET holds a single value.
Bytes Attribute(const Bytes& oid, const Bytes& value)
{
    return Tlv(0x30, Cat({Tlv(0x06, oid), Tlv(0x31, value)}));
}

// Uses the openssl command so that the expected digest does not come from the code under test.
// -binary gives the raw octets, ready to be put into an attribute.
Bytes OpenSSLDigest(const TempDir& dir, const std::string& name, const Bytes& data)
{
    std::string in = dir.Path() + "/digest-in", out = dir.Path() + "/digest-out";
    WriteFileBytes(in, data);
    EXPECT_EQ(0, RunOpenSSL("dgst -" + name + " -binary -out " + out + " " + in));
    return ReadFileBytes(out);
}

// The openssl command's SM2 signature (DER) over data, with the default identity.
Bytes OpenSSLSM2Sign(const TempDir& dir, const Bytes& data)
{
    std::string in = dir.Path() + "/sign-in", out = dir.Path() + "/sign-out";
    WriteFileBytes(in, data);
    EXPECT_EQ(0, RunOpenSSL("dgst -sm3 -sign " + FixturePath("sm2-key.pem") +
                            " -sigopt distid:1234567812345678 -out " + out + " " + in));
    return ReadFileBytes(out);
}

// The parts of an SM2 SignedData as GM/T 0010 lays it out; Build() writes the DER.
struct SM2SignedData {
    Bytes content;
    // The signer's own digest algorithm. Build() writes SM3 into the outer list of algorithms
    // whatever this holds, so changing it makes the two disagree.
    Bytes digestAlgorithm = AlgorithmIdentifier(kOidSM3);
    Bytes signedAttributes; // the SET's content; empty for none
    Bytes signature;        // DER SEQUENCE { r, s }

    // Nothing is checked or signed here: the fields go in as they are, which lets a test combine
    // content, attributes and signature that do not belong together.
    Bytes Build() const
    {
        Bytes cert = Fixture("sm2-cert.der");
        // issuerAndSerialNumber as OpenSSL reads them from the certificate.
        const unsigned char* p = cert.data();
        // d2i_X509 moves p past what it has read, so it works on a copy of the pointer and cert
        // can still be embedded whole below.
        X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(cert.size())));
        // Given a null pointer, the i2d functions allocate the output, which must go back through
        // OPENSSL_free. A negative result gives an empty vector.
        auto encode = [](auto* item, auto i2d) {
            unsigned char* der = nullptr;
            const int n = i2d(item, &der);
            Bytes out(der, der + (n > 0 ? n : 0));
            OPENSSL_free(der);
            return out;
        };
        const Bytes issuer = encode(X509_get_issuer_name(x509.get()), i2d_X509_NAME);
        const Bytes serial = encode(X509_get0_serialNumber(x509.get()), i2d_ASN1_INTEGER);
        // The field order is fixed: version 1, issuer and serial number, digest algorithm,
        // optional attributes under tag [0], signature algorithm, signature. Without attributes
        // the [0] element is left out entirely, not written empty.
        Bytes signerInfo =
            Tlv(0x30, Cat({FromHex("020101"), Tlv(0x30, Cat({issuer, serial})), digestAlgorithm,
                           signedAttributes.empty() ? Bytes{} : Tlv(0xA0, signedAttributes),
                           AlgorithmIdentifier(kOidSM2Signature), Tlv(0x04, signature)}));
        // The content sits in an OCTET STRING inside an explicit [0]. The certificate follows
        // directly under its own [0], and the single signer is wrapped in a SET.
        Bytes signedData =
            Tlv(0x30, Cat({FromHex("020101"), Tlv(0x31, AlgorithmIdentifier(kOidSM3)),
                           Tlv(0x30, Cat({Tlv(0x06, kOidSM2Data), Tlv(0xA0, Tlv(0x04, content))})),
                           Tlv(0xA0, cert), Tlv(0x31, signerInfo)}));
        return Tlv(0x30, Cat({Tlv(0x06, kOidSM2SignedData), Tlv(0xA0, signedData)}));
    }
};

// The results for one message from the memory and the file verifier, which the test expects to be
// equal.
struct Verdicts {
    ErrorCode nMessage;
    ErrorCode nFile;
};

// Writes the message to disk and checks the same octets through both verifiers, so a rule kept by
// only one of them shows up.
Verdicts VerifyBothWays(const TempDir& dir, const Bytes& der)
{
    std::string path = dir.Path() + "/signed";
    WriteFileBytes(path, der);
    FilePtr fp = Open(path, "rb");
    return {VerifySignature_DERPKCS7Attached(der.data(), static_cast<int>(der.size()), nullptr,
                                             nullptr, nullptr, nullptr),
            VerifyFileSignature_PKCS7Attached(fp.get())};
}

TEST(SM2Verify, SignedAttributesAreCheckedAndCovered)
{
    TempDir dir;
    const Bytes content = Pattern(20000, 21);
    const Bytes contentSM3 = OpenSSLDigest(dir, "sm3", content);
    const Bytes contentType = Attribute(kOidContentTypeAttr, Tlv(0x06, kOidSM2Data));
    const Bytes signingTime =
        Attribute(kOidSigningTimeAttr,
                  Tlv(0x17, {'2', '6', '1', '2', '1', '4', '0', '0', '0', '0', '0', '0', 'Z'}));
    // Makes a message whose attributes are properly signed, whatever digest they state. A wrong
    // digest therefore fails by its value and not by the signature.
    auto withAttributes = [&](const Bytes& messageDigest, const Bytes& extra) {
        SM2SignedData sd;
        sd.content = content;
        sd.signedAttributes =
            Cat({contentType, extra, Attribute(kOidMessageDigestAttr, Tlv(0x04, messageDigest))});
        // The signature covers the attributes encoded as a SET, tag 0x31, although Build() writes
        // the same octets under 0xA0. A verifier has to put the SET tag back before hashing.
        sd.signature = OpenSSLSM2Sign(dir, Tlv(0x31, sd.signedAttributes));
        return sd;
    };
    const SM2SignedData good = withAttributes(contentSM3, signingTime);

    // Signed over the content alone, then given attributes nobody signed.
    SM2SignedData unsignedAdded;
    unsignedAdded.content = content;
    unsignedAdded.signature = OpenSSLSM2Sign(dir, content);
    // Copied before the attributes are added, so this one stays a valid message signed over its
    // content alone.
    SM2SignedData plain = unsignedAdded;
    unsignedAdded.signedAttributes =
        Cat({signingTime, Attribute(kOidMessageDigestAttr, Tlv(0x04, contentSM3))});
    SM2SignedData unsignedZeroDigest = unsignedAdded;
    unsignedZeroDigest.signedAttributes =
        Cat({signingTime, Attribute(kOidMessageDigestAttr, Tlv(0x04, Bytes(32, 0)))});

    // The attributes and their signature still match each other. Only the stated digest no longer
    // fits the content, hence CRYPT_E_HASH_VALUE.
    SM2SignedData otherContent = good;
    otherContent.content[19999] ^= 1;
    SM2SignedData otherTime = good;
    // Finds the 13 characters of the time inside the attributes. The change there keeps the length
    // and a plausible date, so only the signature can reveal it.
    const auto year =
        std::search(otherTime.signedAttributes.begin(), otherTime.signedAttributes.end(),
                    signingTime.end() - 13, signingTime.end());
    ASSERT_NE(otherTime.signedAttributes.end(), year);
    *(year + 1) ^= 1; // 2026 becomes 2027
    SM2SignedData sha256 = good;
    sha256.digestAlgorithm = AlgorithmIdentifier(kOidSHA256);
    // The signature over these attributes is valid, so the zeros have to be compared with the real
    // digest and cannot pass as a value not filled in.
    const SM2SignedData zeroDigest = withAttributes(Bytes(32, 0), {});
    // Properly signed attributes that say nothing about the content: without a message digest the
    // signature does not cover it, so the message is refused.
    SM2SignedData noDigest;
    noDigest.content = content;
    noDigest.signedAttributes = Cat({contentType, signingTime});
    noDigest.signature = OpenSSLSM2Sign(dir, Tlv(0x31, noDigest.signedAttributes));

    const struct {
        const char* name;
        // A reference to the messages built above, which live until the end of the test.
        const SM2SignedData& sd;
        ErrorCode nExpected;
    } kCases[] = {
        {"signed attributes", good, VELM_OK},
        {"no attributes", plain, VELM_OK},
        // Attributes without a content type bind no content: refused before any digest.
        {"unsigned attributes added", unsignedAdded, CRYPT_E_AUTH_ATTR_MISSING},
        {"unsigned attributes with a zero digest added", unsignedZeroDigest,
         CRYPT_E_AUTH_ATTR_MISSING},
        {"content changed", otherContent, CRYPT_E_HASH_VALUE},
        {"a signed attribute changed", otherTime, -1},
        {"digest algorithm changed", sha256, NTE_BAD_ALGID},
        {"message digest of zeros, signed", zeroDigest, CRYPT_E_HASH_VALUE},
        {"no message digest", noDigest, CRYPT_E_AUTH_ATTR_MISSING},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Verdicts v = VerifyBothWays(dir, c.sd.Build());
        EXPECT_EQ(c.nExpected, v.nMessage);
        EXPECT_EQ(c.nExpected, v.nFile);
    }
}

// Attached RSA signatures as the openssl command writes them, with and without signed
// attributes, verified through the file path; tampered ones are refused.
TEST(RSAFileVerification, OpenSSLSignaturesWithSignedAttributes)
{
    TempDir dir;
    const Bytes content = Pattern(40000, 22);
    const std::string in = dir.Path() + "/content";
    WriteFileBytes(in, content);
    // Certificate and key options shared by all the commands; input and output are added in the
    // loop.
    const std::string signer =
        " -signer " + FixturePath("rsa-cert.pem") + " -inkey " + FixturePath("rsa-key.pem");
    // Signers with SHA-512, a key identifier instead of issuer and serial number, no attributes,
    // and the older smime command. -binary keeps the content octets unchanged, so they can be
    // found again in the output.
    const struct {
        const char* name;
        std::string command;
    } kSigners[] = {
        {"cms -sign", "cms -sign -nodetach -binary -outform DER" + signer},
        {"cms -sign -md sha512", "cms -sign -nodetach -binary -md sha512 -outform DER" + signer},
        {"cms -sign -keyid", "cms -sign -nodetach -binary -keyid -outform DER" + signer},
        {"cms -sign -noattr", "cms -sign -nodetach -binary -noattr -outform DER" + signer},
        {"smime -sign", "smime -sign -nodetach -binary -outform DER" + signer},
    };
    // The content-type OID followed by its value, without the SEQUENCE around them. The value
    // comes last, so the final octet of this pattern is the final octet of the type OID.
    const Bytes contentTypeData =
        Cat({Tlv(0x06, kOidContentTypeAttr), Tlv(0x31, Tlv(0x06, kOidRSAData))});
    auto verify = [&](const Bytes& der) {
        std::string path = dir.Path() + "/case";
        WriteFileBytes(path, der);
        FilePtr fp = Open(path, "rb");
        return VerifyFileRSASignature_PKCS7Attached(fp.get());
    };
    for (const auto& s : kSigners) {
        SCOPED_TRACE(s.name);
        const std::string out = dir.Path() + "/signed";
        ASSERT_EQ(0, RunOpenSSL(s.command + " -in " + in + " -out " + out));
        const Bytes good = ReadFileBytes(out);
        EXPECT_EQ(VELM_OK, verify(good));

        Bytes otherContent = good;
        const size_t contentAt =
            std::search(good.begin(), good.end(), content.begin(), content.begin() + 16) -
            good.begin();
        // Without a match the offset would be the size of the message, and the change below would
        // write past its end.
        ASSERT_LT(contentAt, good.size());
        otherContent[contentAt + 30000] ^= 1;
        // Taken from the name of the case, so a signer without attributes must keep "noattr" in
        // its name.
        const bool fAttributes = std::string(s.name).find("noattr") == std::string::npos;
        // With attributes the content is compared with the stated digest and fails there. Without
        // them the signature covers the content directly, so the signature itself fails.
        EXPECT_EQ(fAttributes ? CRYPT_E_HASH_VALUE : NTE_BAD_SIGNATURE, verify(otherContent));
        if (!fAttributes) continue;
        // The content-type attribute made to say signed data: no longer the content's type.
        Bytes otherType = good;
        const auto at = std::search(otherType.begin(), otherType.end(), contentTypeData.begin(),
                                    contentTypeData.end());
        ASSERT_NE(otherType.end(), at);
        *(at + static_cast<long>(contentTypeData.size()) - 1) = 0x02;
        // The changed octet also breaks the signature over the attributes, yet the expected code
        // is for the type, so the type has to be checked before the signature.
        EXPECT_EQ(CRYPT_E_UNEXPECTED_MSG_TYPE, verify(otherType));
    }
}

} // namespace
