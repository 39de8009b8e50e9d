#include "sdk/codec/DataSigning.h"

#include "DerBuilder.h"
#include "FormatsKeys.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/PKCS7SignedDataOperations.h"
#include "sdk/codec/RSADataSigning.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

using namespace formats_test;

namespace {

struct SM2PublicKey {
    Bytes x, y;
};

SM2PublicKey PublicKeyOf(const std::string& cert)
{
    Bytes der = Fixture(cert);
    BYTE *pbyX = nullptr, *pbyY = nullptr;
    int nX = 0, nY = 0;
    EXPECT_EQ(VELM_OK, GetPublicKeyXYFromSM2Cert(der.data(), static_cast<int>(der.size()), &pbyX,
                                                 &nX, &pbyY, &nY));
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
    Bytes z = {0x00, 0x80};
    const char kId[] = "1234567812345678";
    z.insert(z.end(), kId, kId + 16);
    for (const BIGNUM* bn : {a.get(), b.get(), gx.get(), gy.get()}) {
        BYTE v[32];
        BN_bn2binpad(bn, v, 32);
        z.insert(z.end(), v, v + 32);
    }
    z.insert(z.end(), key.x.begin(), key.x.end());
    z.insert(z.end(), key.y.begin(), key.y.end());
    auto sm3 = [](const Bytes& in) {
        BYTE out[32];
        unsigned int n = 0;
        EVP_Digest(in.data(), in.size(), out, &n, EVP_sm3(), nullptr);
        return Bytes(out, out + 32);
    };
    return sm3(Cat({sm3(z), message}));
}

TEST(SM2Digest, IsSM3OfZAndMessage)
{
    SM2PublicKey key = PublicKeyOf("sm2-cert.der");
    for (size_t n : {size_t{0}, size_t{3}, size_t{16384}, size_t{16385}}) {
        SCOPED_TRACE(n);
        Bytes message = Pattern(n, 17);
        BYTE digest[32];
        ASSERT_EQ(VELM_OK, CalculateSM3Hash(key.x.data(), key.y.data(), message.data(),
                                            static_cast<int>(n), digest));
        EXPECT_EQ(Hex(ReferenceDigest(key, message)), Hex(digest, 32));

        TempDir dir;
        std::string path = dir.Path() + "/m";
        Bytes file = Cat({Pattern(9, 1), message, Pattern(100, 2)});
        WriteFileBytes(path, file);
        FilePtr fp = Open(path, "rb");
        fseek(fp.get(), 9, SEEK_SET);
        BYTE fileDigest[32];
        ASSERT_EQ(VELM_OK,
                  CalculateSM3FileHash(key.x.data(), key.y.data(), fp.get(), n, fileDigest));
        EXPECT_EQ(Hex(digest, 32), Hex(fileDigest, 32));
        EXPECT_EQ(static_cast<long>(9 + n), ftell(fp.get()));
        fseek(fp.get(), 9, SEEK_SET);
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
    ASSERT_EQ(0, RunOpenSSL("pkeyutl -sign -inkey " + FixturePath("sm2-key.pem") +
                            " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " + msg +
                            " -out " + sig));
    Bytes der = ReadFileBytes(sig);
    BYTE* pbyRaw = nullptr;
    int nRaw = 0;
    // OpenSSL writes minimal INTEGERs; the decoder right-aligns them.
    ASSERT_EQ(VELM_OK, Decode_SM2Q1(der.data(), static_cast<int>(der.size()), &pbyRaw, &nRaw));
    Owned<BYTE> raw(pbyRaw);
    EXPECT_EQ(VELM_OK, VerifySignature_Raw(key.x.data(), key.y.data(), message.data(),
                                           static_cast<int>(message.size()), pbyRaw, nRaw));

    Bytes other = message;
    other[100] ^= 1;
    EXPECT_EQ(-1, VerifySignature_Raw(key.x.data(), key.y.data(), other.data(),
                                      static_cast<int>(other.size()), pbyRaw, nRaw));
    SM2PublicKey otherKey = PublicKeyOf("sm2-cert-x00.der");
    EXPECT_EQ(-1, VerifySignature_Raw(otherKey.x.data(), otherKey.y.data(), message.data(),
                                      static_cast<int>(message.size()), pbyRaw, nRaw));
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
    SM2Signer signer{key.get()};
    Bytes certData = Fixture(cert);
    FilePtr in = Open(src, "rb");
    FilePtr target = Open(out, "wb");
    EXPECT_EQ(VELM_OK, SignFileToPKCS7Attached(SIGN_PROFILE_SM2, certData.data(),
                                               static_cast<int>(certData.size()), in.get(),
                                               SM2Signer::Sign, &signer, target.get(), nullptr));
    target.reset();
    return ReadFileBytes(out);
}

TEST(SM2Verify, AttachedSignedData)
{
    Bytes content = Pattern(20000, 5);
    Bytes der = SignAttached(content);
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
    size_t contentAt =
        std::search(der.begin(), der.end(), content.begin(), content.begin() + 16) - der.begin();
    cases[0].file[contentAt + 777] ^= 0x40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(path, c.file);
        FilePtr f = Open(path, "rb");
        EXPECT_EQ(c.nFile, VerifyFileSignature_PKCS7Attached(f.get()));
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
    RSASigner signer{key.get(), "SHA256"};
    Bytes cert = Fixture("rsa-cert.der");
    {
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
    changed[contentAt + 29999] ^= 1;

    // A digest algorithm OpenSSL does not know.
    std::string unknown = dir.Path() + "/unknown";
    {
        FilePtr in = Open(content, "rb");
        FilePtr out = Open(unknown, "wb");
        Bytes signature = Pattern(256);
        ASSERT_EQ(VELM_OK,
                  Encode_PKCS7Signature(PKCS7_RSA_SIGNED_DATA_OID, PKCS7_RSA_DATA_OID, cert.data(),
                                        static_cast<int>(cert.size()), in.get(), "1.2.3.4.5",
                                        "1.2.840.113549.1.1.1", signature.data(), 256,
                                        PKCS7_SIGNATURE_OCTET_STRING, out.get(), nullptr));
    }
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

} // namespace
