/*
 * Tests PKCS#1 v1.5 signature checks and digests computed over a stretch of an open file, with the
 * openssl command as the independent source of both. MakeSignedStretch buries the content between
 * other bytes, and Verify seeks to it and passes its length, so reading from the wrong place or
 * past the end changes the digest. Calls that share a TempDir overwrite the same files, so a
 * SignedStretch is good only until the next one is made there.
 */
#include "FormatsTestSupport.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/RSADataSigning.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

using namespace formats_test;

namespace {

struct DigestCase {
    int nNID;
    const char* pszOpenSSL;
};

const DigestCase kDigests[] = {
    {NID_md5, "md5"},       {NID_sha1, "sha1"},     {NID_sha256, "sha256"},
    {NID_sha384, "sha384"}, {NID_sha512, "sha512"},
};

// A file of prefix || content || suffix, and the openssl command's PKCS#1 v1.5 signature and
// digest of the content alone.
struct SignedStretch {
    std::string path;
    long offset;
    Bytes signature;
    Bytes digest;
};

SignedStretch MakeSignedStretch(const TempDir& dir, const Bytes& content, const char* pszDigest)
{
    std::string contentPath = dir.Path() + "/content", sigPath = dir.Path() + "/sig",
                digestPath = dir.Path() + "/digest";
    WriteFileBytes(contentPath, content);
    EXPECT_EQ(0, RunOpenSSL(std::string("dgst -") + pszDigest + " -sign " +
                            FixturePath("rsa-key.pem") + " -out " + sigPath + " " + contentPath));
    EXPECT_EQ(0, RunOpenSSL(std::string("dgst -") + pszDigest + " -binary -out " + digestPath +
                            " " + contentPath));
    // The 7 must equal the length of the prefix written below. It is nonzero so that a check which
    // rewinds to the start of the file fails.
    SignedStretch s{dir.Path() + "/file", 7, ReadFileBytes(sigPath), ReadFileBytes(digestPath)};
    Bytes file = Pattern(7, 99);
    file.insert(file.end(), content.begin(), content.end());
    // With 40000 bytes after the content, a read that ignores the length finds more data instead
    // of stopping at the end of the file.
    Bytes suffix = Pattern(40000, 98);
    file.insert(file.end(), suffix.begin(), suffix.end());
    WriteFileBytes(s.path, file);
    return s;
}

ErrorCode Verify(const SignedStretch& s, uint64_t cbContent, int nNID, const Bytes& cert)
{
    FilePtr fp = Open(s.path, "rb");
    // The handle's position alone tells the verifier where the content begins.
    fseek(fp.get(), s.offset, SEEK_SET);
    return RSA_VerifyFileData_PKCS1_ByDERCertContent(
        cert.data(), fp.get(), cbContent, static_cast<int>(cert.size()), nNID, s.signature.data(),
        static_cast<int>(s.signature.size()));
}

TEST(RSAFileVerification, VerifiesOpenSSLSignaturesAcrossBlockBoundaries)
{
    TempDir dir;
    Bytes cert = Fixture("rsa-cert.der");
    for (size_t n : {size_t{0}, size_t{1}, size_t{16384}, size_t{16385}, size_t{100000}}) {
        for (const DigestCase& d : kDigests) {
            SCOPED_TRACE(std::string(d.pszOpenSSL) + " " + std::to_string(n));
            SignedStretch s =
                MakeSignedStretch(dir, Pattern(n, static_cast<unsigned>(n)), d.pszOpenSSL);
            EXPECT_EQ(VELM_OK, Verify(s, n, d.nNID, cert));

            // Verify used a handle of its own, so the digest run needs another one placed at the
            // content. Comparing the digest apart from the signature tells a hashing error from an
            // RSA one.
            FilePtr fp = Open(s.path, "rb");
            fseek(fp.get(), s.offset, SEEK_SET);
            BYTE* pbDigest = nullptr;
            int cbDigest = 0;
            ASSERT_EQ(VELM_OK, CalculateFileDataHash(&pbDigest, &cbDigest, fp.get(), n, d.nNID));
            Owned<BYTE> digest(pbDigest);
            EXPECT_EQ(Hex(s.digest), Hex(pbDigest, static_cast<size_t>(cbDigest)));
        }
    }
}

TEST(RSAFileVerification, RejectsWhatDoesNotVerify)
{
    TempDir dir;
    Bytes content = Pattern(20000);
    SignedStretch s = MakeSignedStretch(dir, content, "sha256");
    Bytes rsaCert = Fixture("rsa-cert.der");

    // An expired or unrelated certificate with the same key still verifies: trust is not judged.
    EXPECT_EQ(VELM_OK, Verify(s, content.size(), NID_sha256, Fixture("rsa-no-key-usage.der")));

    // The last row asks for 100000 bytes where the file holds 7 + 20000 + 40000 = 60007, so only
    // 60000 can be read from the offset and the result is a read fault, not a bad signature.
    struct Case {
        const char* name;
        uint64_t cbContent;
        int nNID;
        Bytes cert;
        ErrorCode nExpected;
    } cases[] = {
        {"one byte fewer", content.size() - 1, NID_sha256, rsaCert, NTE_BAD_SIGNATURE},
        {"other digest", content.size(), NID_sha1, rsaCert, NTE_BAD_SIGNATURE},
        {"SM2 certificate", content.size(), NID_sha256, Fixture("sm2-cert.der"), -1},
        {"PEM is not DER", content.size(), NID_sha256, Fixture("rsa-cert.pem"), -1},
        {"no digest for the NID", content.size(), NID_rsaEncryption, rsaCert, NTE_BAD_ALGID},
        {"content beyond the file", 100000, NID_sha256, rsaCert, CODEC_E_READ_FAULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.nExpected, Verify(s, c.cbContent, c.nNID, c.cert));
    }

    // One changed byte of the content.
    Bytes file = ReadFileBytes(s.path);
    // Index 7 + 12345 = 12352 lies inside the 20000 signed bytes; a change in the prefix or suffix
    // would not count. This step comes last because the file stays altered.
    file[s.offset + 12345] ^= 1;
    WriteFileBytes(s.path, file);
    EXPECT_EQ(NTE_BAD_SIGNATURE, Verify(s, content.size(), NID_sha256, rsaCert));
}

TEST(GetAlgOIDbyHashNID, GivesTheIdentifiers)
{
    struct Case {
        int nNID;
        const char* pszDigest;
    } cases[] = {
        {4, "1.2.840.113549.2.5"},       {64, "1.3.14.3.2.26"},
        {672, "2.16.840.1.101.3.4.2.1"}, {673, "2.16.840.1.101.3.4.2.2"},
        {674, "2.16.840.1.101.3.4.2.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nNID);
        char *pszDigest = nullptr, *pszEncryption = nullptr;
        ASSERT_EQ(VELM_OK, GetAlgOIDbyHashNID(c.nNID, &pszDigest, &pszEncryption));
        Owned<char> digest(pszDigest), encryption(pszEncryption);
        EXPECT_STREQ(c.pszDigest, pszDigest);
        EXPECT_STREQ("1.2.840.113549.1.1.1", pszEncryption);
    }
    // 675 is just past the largest NID in the table. A refusal must leave the digest pointer null.
    char *pszDigest = nullptr, *pszEncryption = nullptr;
    EXPECT_EQ(-1, GetAlgOIDbyHashNID(675, &pszDigest, &pszEncryption));
    EXPECT_EQ(nullptr, pszDigest);
}

} // namespace
