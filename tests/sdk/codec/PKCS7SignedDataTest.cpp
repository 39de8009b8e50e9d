/*
 * Checks writing, reading and verifying PKCS#7 SignedData, using OpenSSL as an independent judge
 * where it can read the result. SignFile produces attached signature files through a signer
 * callback. Parse and ParseFile run the in-memory and the file reader and copy their raw out
 * buffers into plain structs, so the tests compare values and have nothing to free. Shape and
 * SignerInfo assemble structures by hand for layouts that the writer isn't asked to produce here.
 * Fixtures supply the keys, certificates and OpenSSL-made samples.
 */
#include "DerBuilder.h"
#include "FormatsKeys.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/DataSigning.h"
#include "sdk/codec/PKCS7SignedDataOperations.h"
#include "sdk/codec/RSADataSigning.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

using namespace formats_test;

namespace {

// r || s as OpenSSL's own ECDSA_SIG encoder writes it.
Bytes OpenSSLSignatureDER(const Bytes& raw)
{
    // The caller must pass 64 octets, since the two halves are read at fixed positions. Going
    // through BIGNUM drops leading zeros, and the encoder adds a zero octet when the top bit is
    // set, so the result is minimal DER.
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // set0 hands both BIGNUMs over to sig, so ECDSA_SIG_free releases them and freeing them here
    // as well would be a double free.
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr),
                   BN_bin2bn(raw.data() + 32, 32, nullptr));
    // A null p makes i2d_ECDSA_SIG allocate the output itself. That buffer belongs to OpenSSL's
    // allocator, hence OPENSSL_free and not Owned.
    unsigned char* p = nullptr;
    const int n = i2d_ECDSA_SIG(sig, &p);
    Bytes der(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    ECDSA_SIG_free(sig);
    return der;
}

struct SignedDataParsed {
    ErrorCode nResult = -2;
    Bytes cert, signature, content;
    // Tells an empty content, where the reader returned a buffer of length 0, from a detached
    // signature, where it returned none. The content field is empty in both cases.
    bool fContent = false;
};

SignedDataParsed Parse(const Bytes& der)
{
    BYTE *pbyCert = nullptr, *pbySig = nullptr, *pbyContent = nullptr;
    int nCert = 0, nSig = 0, nContent = 0;
    SignedDataParsed p;
    p.nResult = ParsePKCS7Signature(der.data(), static_cast<int>(der.size()), &pbyCert, &nCert,
                                    &pbySig, &nSig, &pbyContent, &nContent);
    // Taking ownership straight after the call covers failures too, whatever out pointers were
    // filled by then.
    Owned<BYTE> a(pbyCert), b(pbySig), c(pbyContent);
    if (pbyCert != nullptr) p.cert.assign(pbyCert, pbyCert + nCert);
    if (pbySig != nullptr) p.signature.assign(pbySig, pbySig + nSig);
    if (pbyContent != nullptr) {
        p.fContent = true;
        p.content.assign(pbyContent, pbyContent + nContent);
        // The reader allocates one octet beyond the content and sets it to zero, without counting
        // it in nContent.
        EXPECT_EQ(0, pbyContent[nContent]);
    }
    return p;
}

struct ParsedFile {
    ErrorCode nResult = -2;
    Bytes cert, signature;
    // The file reader doesn't return the content. It reports where the content lies in the file,
    // as an offset and a length, so large files need not be loaded.
    ULONGLONG ullOffset = 0;
    DWORD nLength = 0;
    std::string digestOID, encryptionOID;
};

ParsedFile ParseFile(const std::string& path)
{
    FilePtr fp = Open(path, "rb");
    // Starting from an odd position makes the restore check below mean something; from 0, a reader
    // that simply rewound would pass too.
    fseek(fp.get(), 5, SEEK_SET);
    BYTE *pbyCert = nullptr, *pbySig = nullptr;
    int nCert = 0, nSig = 0, nDigest = 0, nEncryption = 0;
    char *pszDigest = nullptr, *pszEncryption = nullptr;
    ParsedFile p;
    p.nResult = ParsePKCS7AttachedSignatureFile(fp.get(), &pbyCert, &nCert, &pbySig, &nSig,
                                                &p.ullOffset, &p.nLength, &pszDigest, &nDigest,
                                                &pszEncryption, &nEncryption);
    Owned<BYTE> a(pbyCert), b(pbySig);
    Owned<char> c(pszDigest), d(pszEncryption);
    EXPECT_EQ(5, ftell(fp.get())); // the position is restored on every path
    if (pbyCert != nullptr) p.cert.assign(pbyCert, pbyCert + nCert);
    if (pbySig != nullptr) p.signature.assign(pbySig, pbySig + nSig);
    // The lengths are used as given, so comparing these strings with an OID later also proves that
    // the counts leave out the terminator.
    if (pszDigest != nullptr) p.digestOID.assign(pszDigest, static_cast<size_t>(nDigest));
    if (pszEncryption != nullptr)
        p.encryptionOID.assign(pszEncryption, static_cast<size_t>(nEncryption));
    return p;
}

// Signs src into dst with the given certificate. The pv argument is passed on unchanged to the
// callback, which finds its key and settings there. A failed step returns its own code at once,
// and the output is then never committed.
ErrorCode SignFile(int nProfile, const std::string& cert, PFN_SIGN_DIGEST pfn, void* pv,
                   const std::string& src, const std::string& dst)
{
    Bytes certData = Fixture(cert);
    FilePtr in = Open(src, "rb");
    CNewOutputFile out;
    ErrorCode nResult = out.Create(dst.c_str());
    if (nResult != VELM_OK) return nResult;
    DWORD nWritten = 0;
    nResult = SignFileToPKCS7Attached(nProfile, certData.data(), static_cast<int>(certData.size()),
                                      in.get(), pfn, pv, out.Stream(), &nWritten);
    if (nResult != VELM_OK) return nResult;
    // Commit has to come before the size check, which reads dst back by name and compares it with
    // the count the writer reported.
    nResult = out.Commit();
    EXPECT_EQ(ReadFileBytes(dst).size(), nWritten);
    return nResult;
}

ErrorCode VerifyRSAFile(const std::string& path)
{
    FilePtr fp = Open(path, "rb");
    // The verifier gets nothing but the stream, so the signer's certificate has to be found in the
    // file itself.
    return VerifyFileRSASignature_PKCS7Attached(fp.get());
}

ErrorCode VerifySM2File(const std::string& path)
{
    FilePtr fp = Open(path, "rb");
    return VerifyFileSignature_PKCS7Attached(fp.get());
}

TEST(PKCS7SignedData, RSAProfileVerifiesWithOpenSSL)
{
    TempDir dir;
    EvpPkeyPtr key = LoadPrivateKey("rsa-key.pem");
    ASSERT_TRUE(key);
    // The content is copied in 3 MiB blocks and hashed in 16 KiB ones: both boundaries for
    // one digest, small files for the others.
    const std::vector<size_t> kAllSizes = {0, 3, 16384, 16385, 4u << 20, (4u << 20) + 1};
    const std::vector<size_t> kSmallSizes = {3, 16385};
    struct Digest {
        int nNID;
        const char* pszName;
        const std::vector<size_t>* pSizes;
    } digests[] = {{NID_sha1, "SHA1", &kSmallSizes},
                   {NID_sha256, "SHA256", &kAllSizes},
                   {NID_sha512, "SHA512", &kSmallSizes}};
    for (const Digest& d : digests) {
        for (size_t n : *d.pSizes) {
            SCOPED_TRACE(std::string(d.pszName) + " " + std::to_string(n));
            std::string content = dir.Path() + "/content", sig = dir.Path() + "/sig.p7",
                        out = dir.Path() + "/recovered";
            // Each round reuses the same names. Without the removal, a signature or recovered file
            // left by an earlier round could stand in for one that this round failed to write.
            std::filesystem::remove(sig);
            std::filesystem::remove(out);
            Bytes data = Pattern(n, static_cast<unsigned>(n + 1));
            WriteFileBytes(content, data);
            RSASigner signer{key.get(), d.pszName};
            ASSERT_EQ(VELM_OK,
                      SignFile(d.nNID, "rsa-cert.der", RSASigner::Sign, &signer, content, sig));
            // The -binary option stops OpenSSL from converting line endings, which would alter the
            // content. With -noverify only the certificate chain check is skipped; the signature
            // itself is still verified.
            EXPECT_EQ(0, RunOpenSSL("cms -verify -binary -inform DER -noverify -in " + sig +
                                    " -out " + out));
            EXPECT_TRUE(data == ReadFileBytes(out));
            // Verified as a detached signature too: the content given apart.
            EXPECT_EQ(0, RunOpenSSL("cms -verify -binary -inform DER -noverify -in " + sig +
                                    " -content " + content + " -out /dev/null"));
            EXPECT_EQ(VELM_OK, VerifyRSAFile(sig));
        }
    }
}

// Builds the complete expected file octet by octet and compares it with the written one, then lets
// OpenSSL and the toolkit's own verifiers accept the same file.
TEST(PKCS7SignedData, SM2ProfileIsTheExactLayoutAndVerifiesWithOpenSSL)
{
    TempDir dir;
    EvpPkeyPtr key = LoadPrivateKey("sm2-key.pem");
    ASSERT_TRUE(key);
    std::string content = dir.Path() + "/abc", sig = dir.Path() + "/sig.p7";
    WriteFileBytes(content, {'a', 'b', 'c'});
    SM2Signer signer{key.get(), true};
    Bytes raw;
    // The signer's r || s, kept to build the expected encoding.
    struct Capture {
        // SM2 signing uses a fresh random number each time, so the value can't be recomputed
        // afterwards. This wrapper forwards to the real signer and keeps a copy of what it
        // returned for building the expected file.
        SM2Signer* pSigner;
        Bytes* pRaw;
        static ErrorCode Sign(void* pv, const BYTE* pbyDigest, int nDigest, BYTE** ppbySig,
                              int* pnSig)
        {
            auto self = static_cast<Capture*>(pv);
            ErrorCode nResult = SM2Signer::Sign(self->pSigner, pbyDigest, nDigest, ppbySig, pnSig);
            // Only a copy is taken. The buffer itself goes on to the caller through ppbySig, so it
            // must not be freed here.
            if (nResult == 0) self->pRaw->assign(*ppbySig, *ppbySig + *pnSig);
            return nResult;
        }
    } capture{&signer, &raw};
    ASSERT_EQ(VELM_OK,
              SignFile(SIGN_PROFILE_SM2, "sm2-cert.der", Capture::Sign, &capture, content, sig));
    // Must hold before OpenSSLSignatureDER is called, because that splits raw at octet 32 without
    // checking its length.
    ASSERT_EQ(64u, raw.size());

    Bytes cert = Fixture("sm2-cert.der");
    BYTE *pbyIssuer = nullptr, *pbySerial = nullptr;
    int nIssuer = 0, nSerial = 0;
    ASSERT_EQ(VELM_OK,
              GetIssuerFromCert(cert.data(), static_cast<int>(cert.size()), &pbyIssuer, &nIssuer));
    ASSERT_EQ(VELM_OK, GetSerialNumberFromCert(cert.data(), static_cast<int>(cert.size()),
                                               &pbySerial, &nSerial));
    // Both getters return complete encodings, tag and length included, so joining them gives the
    // body of the issuer and serial number SEQUENCE directly.
    Bytes issuerAndSerial(pbyIssuer, pbyIssuer + nIssuer);
    issuerAndSerial.insert(issuerAndSerial.end(), pbySerial, pbySerial + nSerial);
    delete[] pbyIssuer;
    delete[] pbySerial;
    Bytes sm2q1 = OpenSSLSignatureDER(raw);
    // Tags used below: 0x30 SEQUENCE, 0x31 SET, 0x06 OBJECT IDENTIFIER, 0x02 INTEGER, 0x04 OCTET
    // STRING, 0xA0 the constructed context tag 0. Inside SignedData the order is version, digest
    // algorithms, content, certificates, signers. The signature is an SM2Q1 SEQUENCE wrapped in an
    // OCTET STRING, not a bare r || s.
    Bytes expected = Tlv(
        0x30,
        Cat({Tlv(0x06, kOidSM2SignedData),
             Tlv(0xA0,
                 Tlv(0x30,
                     Cat({Tlv(0x02, {0x01}), Tlv(0x31, AlgorithmIdentifier(kOidSM3)),
                          Tlv(0x30,
                              Cat({Tlv(0x06, kOidSM2Data), Tlv(0xA0, Tlv(0x04, {'a', 'b', 'c'}))})),
                          Tlv(0xA0, cert),
                          Tlv(0x31, Tlv(0x30, Cat({Tlv(0x02, {0x01}), Tlv(0x30, issuerAndSerial),
                                                   AlgorithmIdentifier(kOidSM3),
                                                   AlgorithmIdentifier(kOidSM2Signature),
                                                   Tlv(0x04, sm2q1)})))})))}));
    Bytes written = ReadFileBytes(sig);
    // Comparing hex text makes a mismatch readable in the test output.
    EXPECT_EQ(Hex(expected), Hex(written));
    EXPECT_GE(sm2q1.size(), 70u);
    // The longest case is 72 octets: both values have the top bit set and take 33 octets, so 2 + 2
    // * (2 + 33) = 72.
    EXPECT_LE(sm2q1.size(), 72u);

    // The openssl command reads the same structure, and OpenSSL's own SM2 accepts the value.
    std::vector<Bytes> octets = OpenSSLOctetStrings(sig);
    // The content comes before the certificate and the signature value ends the structure, so the
    // first and last OCTET STRING are the two of interest. Whatever the certificate contributes
    // lies between them.
    ASSERT_GE(octets.size(), 2u);
    EXPECT_EQ("616263", Hex(octets.front()));
    EXPECT_EQ(Hex(sm2q1), Hex(octets.back()));
    std::string sigValue = dir.Path() + "/sm2q1.der";
    WriteFileBytes(sigValue, octets.back());
    // With -rawin the command hashes the content itself instead of expecting a digest. The distid
    // is mixed into the SM2 hash, so it must equal the identity the signer used or the check
    // fails.
    EXPECT_EQ(0, RunOpenSSL("pkeyutl -verify -certin -inkey " + FixturePath("sm2-cert.pem") +
                            " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " + content +
                            " -sigfile " + sigValue));

    // And the toolkit's own readers and verifiers.
    EXPECT_EQ(VELM_OK, VerifySM2File(sig));
    BYTE* pbyContent = nullptr;
    int nContent = 0;
    BYTE* pbyCert = nullptr;
    int nCert = 0;
    ASSERT_EQ(VELM_OK,
              VerifySignature_DERPKCS7Attached(written.data(), static_cast<int>(written.size()),
                                               &pbyContent, &nContent, &pbyCert, &nCert));
    Owned<BYTE> c(pbyContent), d(pbyCert);
    EXPECT_EQ("616263", Hex(pbyContent, static_cast<size_t>(nContent)));
    EXPECT_EQ(Hex(cert), Hex(pbyCert, static_cast<size_t>(nCert)));
}

// Writes the same content with each signature type and reads it back from memory and from the
// file. The signature octets are made up and nothing is verified cryptographically, so only the
// encoding is under test. The OIDs are written as passed, which is why the octet string case can
// carry SM2 algorithm names.
TEST(PKCS7SignedData, EverySignatureFormReadsBack)
{
    TempDir dir;
    Bytes cert = Fixture("sm2-cert.der");
    Bytes raw = Pattern(64, 3);
    // As an INTEGER, an r starting with 0x80 would be negative, so it is written with 33 octets.
    // The reader must remove that extra octet and return exactly 64 octets again.
    raw[0] = 0x80; // r needs a sign octet; s keeps its 32 octets
    raw[32] = 0x00;
    std::string content = dir.Path() + "/content";
    Bytes data = Pattern(40000, 4);
    WriteFileBytes(content, data);
    struct Case {
        int nType;
        const char* pszContentType;
        Bytes expectedSignature;
    } cases[] = {
        {PKCS7_SIGNATURE_OCTET_STRING, PKCS7_RSA_SIGNED_DATA_OID, Pattern(256, 5)},
        {PKCS7_SIGNATURE_SM2_INTEGERS, PKCS7_SM2_SIGNED_DATA_OID, raw},
        {PKCS7_SIGNATURE_SM2Q1, PKCS7_SM2_SIGNED_DATA_OID, raw},
        {PKCS7_SIGNATURE_SM2Q1_OCTET_STRING, PKCS7_SM2_SIGNED_DATA_OID, raw},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nType);
        std::string path = dir.Path() + "/sig" + std::to_string(c.nType);
        FilePtr in = Open(content, "rb");
        FilePtr out = Open(path, "wb");
        ASSERT_EQ(VELM_OK,
                  Encode_PKCS7Signature(c.pszContentType, PKCS7_SM2_DATA_OID, cert.data(),
                                        static_cast<int>(cert.size()), in.get(), PKCS7_SM3_OID,
                                        PKCS7_SM2_SIGNATURE_OID, c.expectedSignature.data(),
                                        static_cast<int>(c.expectedSignature.size()), c.nType,
                                        out.get(), nullptr));
        // Closing the stream pushes buffered output to disk; reading the path before that could
        // see a truncated file.
        out.reset();
        SignedDataParsed p = Parse(ReadFileBytes(path));
        ASSERT_EQ(VELM_OK, p.nResult);
        EXPECT_EQ(Hex(c.expectedSignature), Hex(p.signature));
        EXPECT_EQ(Hex(cert), Hex(p.cert));
        EXPECT_TRUE(data == p.content);

        ParsedFile f = ParseFile(path);
        ASSERT_EQ(VELM_OK, f.nResult);
        EXPECT_EQ(Hex(c.expectedSignature), Hex(f.signature));
        EXPECT_EQ(Hex(cert), Hex(f.cert));
        EXPECT_EQ(data.size(), f.nLength);
        Bytes file = ReadFileBytes(path);
        // The slice is taken from the start of the file, so the offset is absolute and doesn't
        // count from position 5, where ParseFile left the stream before the call.
        EXPECT_TRUE(Bytes(file.begin() + static_cast<long>(f.ullOffset),
                          file.begin() + static_cast<long>(f.ullOffset + f.nLength)) == data);
        EXPECT_EQ(PKCS7_SM3_OID, f.digestOID);
        EXPECT_EQ(PKCS7_SM2_SIGNATURE_OID, f.encryptionOID);
    }
}

TEST(PKCS7SignedData, ReadsWhatOpenSSLWrites)
{
    Bytes cert = Fixture("rsa-cert.der");
    Bytes content = Fixture("content.txt");
    struct Case {
        const char* name;
        bool fAttached;
        // Expected from the file verifier only. Reading from memory succeeds for each sample, and
        // the detached one then merely reports no content, while the file verifier refuses it as a
        // format error.
        ErrorCode nFileVerify;
    } cases[] = {
        {"rsa-cms-attached.p7", true, VELM_OK},
        // Signed attributes: the signature is over them, the content is their message digest.
        {"rsa-cms-attached-attrs.p7", true, VELM_OK},
        {"rsa-cms-two-certs.p7", true, VELM_OK},
        {"rsa-cms-detached.p7", false, VELM_E_INVALID_PKCS7_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignedDataParsed p = Parse(Fixture(c.name));
        ASSERT_EQ(VELM_OK, p.nResult);
        // With two certificates of the same serial number, the signer's is the one whose
        // issuer matches too; the other sorts first in the set.
        EXPECT_EQ(Hex(cert), Hex(p.cert));
        // 256 octets is the signature size of a 2048-bit RSA key.
        EXPECT_EQ(256u, p.signature.size());
        EXPECT_EQ(c.fAttached, p.fContent);
        if (c.fAttached) {
            EXPECT_TRUE(content == p.content);
        }
        EXPECT_EQ(c.nFileVerify, VerifyRSAFile(FixturePath(c.name)));
    }
    ParsedFile f = ParseFile(FixturePath("rsa-cms-attached-attrs.p7"));
    ASSERT_EQ(VELM_OK, f.nResult);
    // These are SHA-256 and plain rsaEncryption: the digest is named separately and not as part of
    // a combined signature algorithm.
    EXPECT_EQ("2.16.840.1.101.3.4.2.1", f.digestOID);
    EXPECT_EQ("1.2.840.113549.1.1.1", f.encryptionOID);
}

TEST(SM2Q1, EncodesAndDecodes)
{
    // SM2Q1 is minimal DER (strict verifiers refuse a kept leading zero octet).
    const struct Case {
        const char* name;
        // Each of r and s is 32 octets, and expected follows from two rules: drop leading zeros,
        // then put one back if the top bit would be set. In the first case r shrinks to 31 octets
        // (1F) and s grows to 33 (21), so the SEQUENCE holds 2 + 31 + 2 + 33 = 68 octets, which is
        // 44 in hex. In the last case both grow to 33, giving 70, or 46.
        std::string r, s, expected;
    } cases[] = {
        {"r beginning with 0x00", "007F" + Times(30, "11"), "80" + Times(31, "22"),
         "3044"
         "021F"
         "7F" +
             Times(30, "11") +
             "0221"
             "0080" +
             Times(31, "22")},
        {"r beginning with 0x00 then 0x80 keeps the zero", "0080" + Times(30, "11"),
         "12" + Times(31, "22"),
         "3044"
         "0220"
         "0080" +
             Times(30, "11") +
             "0220"
             "12" +
             Times(31, "22")},
        {"s beginning with two zero octets", Times(32, "11"), "000001" + Times(29, "22"),
         "3042"
         "0220" +
             Times(32, "11") +
             "021E"
             "01" +
             Times(29, "22")},
        {"both with the top bit set", Times(32, "FF"), Times(32, "80"),
         "3046"
         "0221"
         "00" +
             Times(32, "FF") +
             "0221"
             "00" +
             Times(32, "80")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes raw = FromHex(c.r + c.s);
        ASSERT_EQ(64u, raw.size());
        BYTE* pbyDER = nullptr;
        int nDER = 0;
        ASSERT_EQ(VELM_OK, Encode_SM2Q1(raw.data(), raw.data() + 32, &pbyDER, &nDER));
        Owned<BYTE> der(pbyDER);
        // The expected text is converted to octets and back so that both sides are spelled by the
        // same formatter.
        EXPECT_EQ(Hex(FromHex(c.expected)), Hex(pbyDER, static_cast<size_t>(nDER)));
        BYTE* pbyRaw = nullptr;
        int nRaw = 0;
        // Decoding must undo both rules and restore full 32-octet halves, including the zeros that
        // encoding dropped.
        ASSERT_EQ(VELM_OK, Decode_SM2Q1(pbyDER, nDER, &pbyRaw, &nRaw));
        Owned<BYTE> back(pbyRaw);
        EXPECT_EQ(Hex(raw), Hex(pbyRaw, static_cast<size_t>(nRaw)));
    }
    // A short INTEGER is right-aligned: leading zeros come back.
    Bytes half = Pattern(31, 9), longS = Pattern(33, 8);
    Bytes shortR = Tlv(0x30, Cat({Tlv(0x02, half), Tlv(0x02, longS)}));
    BYTE* pbyRaw = nullptr;
    int nRaw = 0;
    ASSERT_EQ(VELM_OK,
              Decode_SM2Q1(shortR.data(), static_cast<int>(shortR.size()), &pbyRaw, &nRaw));
    Owned<BYTE> back(pbyRaw);
    EXPECT_EQ("00" + Hex(half), Hex(pbyRaw, 32));
    // An INTEGER of 33 octets loses its first octet and keeps the last 32.
    EXPECT_EQ(Hex(Bytes(longS.begin() + 1, longS.end())), Hex(pbyRaw + 32, 32));

    Bytes r = Pattern(32, 1), s = Pattern(32, 2);
    // A first octet of 0x11 is neither zero nor negative, so r and s are well formed by themselves
    // and the third INTEGER is the only thing wrong in that case.
    r[0] = s[0] = 0x11;
    // The one-element case is 70 octets long, 2 + 2 + 66, exactly as long as two plain 32-octet
    // INTEGERs in a SEQUENCE. Its total length therefore doesn't give it away; the number of
    // elements does.
    const Bytes kRejected[] = {
        Bytes(65, 0x30), Bytes(73, 0x30),
        Tlv(0x30, Cat({Tlv(0x02, r), Tlv(0x02, s), Tlv(0x02, {0x01})})), // three INTEGERs
        Tlv(0x30, Tlv(0x02, Pattern(66, 3))),                            // one element
    };
    for (const Bytes& bad : kRejected) {
        SCOPED_TRACE(Hex(bad));
        // Cleared for each round so that the null check speaks about this call. The earlier buffer
        // is still owned by back.
        pbyRaw = nullptr;
        EXPECT_EQ(-1, Decode_SM2Q1(bad.data(), static_cast<int>(bad.size()), &pbyRaw, &nRaw));
        EXPECT_EQ(nullptr, pbyRaw);
    }
}

// SignedData built by hand around one SignerInfo, for the shapes the readers must refuse.
struct Shape {
    Bytes contentType = kOidSM2SignedData;
    // False leaves the certificates element out altogether, which makes SignedData four elements
    // long instead of five. An empty certificates list with true still writes the element, just
    // without contents.
    bool fCertificates = true;
    std::vector<Bytes> certificates;
    // False keeps the content type OID but drops the content, which is the detached form.
    bool fAttached = true;
    Bytes content = {'d', 'a', 't', 'a'};
    // Complete SignerInfo encodings, written in this order. An empty list gives an empty SET, not
    // a missing one.
    std::vector<Bytes> signerInfos;

    // Assembles the parts from the inside out, so each enclosing length is computed from what it
    // really holds and the result is well-formed DER whatever the fields say.
    Bytes Encode() const
    {
        Bytes certs;
        for (const Bytes& c : certificates)
            certs = Cat({certs, c});
        Bytes infos;
        for (const Bytes& i : signerInfos)
            infos = Cat({infos, i});
        Bytes encapsulated =
            fAttached ? Tlv(0x30, Cat({Tlv(0x06, kOidSM2Data), Tlv(0xA0, Tlv(0x04, content))}))
                      : Tlv(0x30, Tlv(0x06, kOidSM2Data));
        Bytes body =
            Cat({Tlv(0x02, {0x01}), Tlv(0x31, AlgorithmIdentifier(kOidSM3)), encapsulated});
        if (fCertificates) body = Cat({body, Tlv(0xA0, certs)});
        body = Cat({body, Tlv(0x31, infos)});
        return Tlv(0x30, Cat({Tlv(0x06, contentType), Tlv(0xA0, Tlv(0x30, body))}));
    }
};

// The signature elements are appended as they come, so the caller chooses the form: a SEQUENCE of
// two INTEGERs, an OCTET STRING, or INTEGERs placed directly in the SignerInfo. The issuer and
// serial number come from sm2-cert.der in each case, so a Shape without that certificate has no
// match for its signer.
Bytes SignerInfo(const Bytes& signatureElements, BYTE version = 0x01, bool fAttributes = false)
{
    Bytes cert = Fixture("sm2-cert.der");
    BYTE *pbyIssuer = nullptr, *pbySerial = nullptr;
    int nIssuer = 0, nSerial = 0;
    GetIssuerFromCert(cert.data(), static_cast<int>(cert.size()), &pbyIssuer, &nIssuer);
    GetSerialNumberFromCert(cert.data(), static_cast<int>(cert.size()), &pbySerial, &nSerial);
    Bytes ias(pbyIssuer, pbyIssuer + nIssuer);
    ias.insert(ias.end(), pbySerial, pbySerial + nSerial);
    delete[] pbyIssuer;
    delete[] pbySerial;
    // Without attributes this is an empty value, which adds nothing when joined. With them, an
    // element tagged 0xA0 sits between the two algorithms, and a reader has to step over it to
    // find the signature.
    Bytes attributes = fAttributes ? Tlv(0xA0, Tlv(0x30, Tlv(0x06, kOidSM2Data))) : Bytes{};
    return Tlv(0x30, Cat({Tlv(0x02, {version}), Tlv(0x30, ias), AlgorithmIdentifier(kOidSM3),
                          attributes, AlgorithmIdentifier(kOidSM2Signature), signatureElements}));
}

// Covers unusual layouts that the reader must accept. Success means that the signature came out as
// 64 raw octets and that the certificate matches the signer, or is empty when none does.
TEST(PKCS7SignedData, ReadsTheShapesThePartAllows)
{
    Bytes cert = Fixture("sm2-cert.der");
    Bytes r = Pattern(32, 11), s = Pattern(32, 12);
    // The top bit of r is set and that of s is not, so one INTEGER carries a sign octet and the
    // other doesn't.
    r[0] = 0x91;
    s[0] = 0x12;
    Bytes raw = Cat({r, s});
    Bytes sequenceForm = OpenSSLSignatureDER(raw);

    struct Case {
        const char* name;
        Shape shape;
        Bytes expectedSignature;
        bool fExpectCert;
    };
    Shape twoSigners;
    twoSigners.certificates = {cert};
    // The second signer has a different signature in a different form, so picking the wrong one
    // can't go unnoticed.
    twoSigners.signerInfos = {SignerInfo(sequenceForm), SignerInfo(Tlv(0x04, Pattern(10)))};
    Shape attributes;
    attributes.certificates = {cert};
    attributes.signerInfos = {SignerInfo(sequenceForm, 0x01, true)};
    Shape envelopedType;
    envelopedType.contentType = kOidEnvelopedData;
    envelopedType.certificates = {cert};
    envelopedType.signerInfos = {SignerInfo(sequenceForm)};
    Shape noMatch;
    // Certificates are present, but neither is the one the signer names. Reading still succeeds
    // and returns no certificate, so callers must check for that and not rely on the result code.
    noMatch.certificates = {Fixture("rsa-cert.der"), Fixture("p256-cert.der")};
    noMatch.signerInfos = {SignerInfo(sequenceForm)};
    Case cases[] = {
        {"first of two signers", twoSigners, raw, true},
        {"authenticated attributes", attributes, raw, true},
        {"SEQUENCE form under another content type", envelopedType, raw, true},
        {"no certificate of the signer", noMatch, raw, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignedDataParsed p = Parse(c.shape.Encode());
        ASSERT_EQ(VELM_OK, p.nResult);
        EXPECT_EQ(Hex(c.expectedSignature), Hex(p.signature));
        EXPECT_EQ(c.fExpectCert ? Hex(cert) : "", Hex(p.cert));
    }
}

TEST(PKCS7SignedData, RefusesOtherShapes)
{
    Bytes cert = Fixture("sm2-cert.der");
    Bytes r = Pattern(32, 11), s = Pattern(32, 12);
    Bytes sequenceForm = Tlv(0x30, Cat({Tlv(0x02, r), Tlv(0x02, s)}));
    Bytes shortR = Tlv(0x30, Cat({Tlv(0x02, Pattern(27)), Tlv(0x02, s)}));

    struct Case {
        const char* name;
        Shape shape;
        ErrorCode nExpected;
    };
    Shape noCertificates;
    // The signer is valid here, so the missing certificates element is the only departure from an
    // accepted shape. The following cases also start from acceptable parts and change what their
    // name says.
    noCertificates.fCertificates = false;
    noCertificates.signerInfos = {SignerInfo(sequenceForm)};
    Shape version3;
    version3.certificates = {cert, Fixture("rsa-cert.der")};
    version3.signerInfos = {SignerInfo(sequenceForm, 0x03)};
    Shape octetUnderEnveloped;
    octetUnderEnveloped.contentType = kOidEnvelopedData;
    octetUnderEnveloped.certificates = {cert};
    // The content type matters for this form: the test above accepts a SEQUENCE signature under
    // the same type, while an OCTET STRING is refused.
    octetUnderEnveloped.signerInfos = {SignerInfo(Tlv(0x04, Pattern(71)))};
    Shape rTooShort;
    rTooShort.certificates = {cert};
    rTooShort.signerInfos = {SignerInfo(shortR)};
    Shape threeIntegers;
    threeIntegers.certificates = {cert};
    // The INTEGERs stand directly in the SignerInfo, as in the two-INTEGER form, with one too
    // many.
    threeIntegers.signerInfos = {SignerInfo(Cat({Tlv(0x02, r), Tlv(0x02, s), Tlv(0x02, {0x01})}))};
    Shape noSigner;
    noSigner.certificates = {cert};
    Case cases[] = {
        {"SignedData of four elements", noCertificates, VELM_E_INVALID_PKCS7_FORMAT},
        {"two certificates, version 3", version3, VELM_E_INVALID_PKCS7_FORMAT},
        {"OCTET STRING under envelopedData", octetUnderEnveloped, VELM_E_INVALID_PKCS7_FORMAT},
        {"27-octet r", rTooShort, VELM_E_INVALID_PKCS7_FORMAT},
        {"three INTEGERs", threeIntegers, VELM_E_INVALID_PKCS7_FORMAT},
        {"no SignerInfo", noSigner, VELM_E_INVALID_PKCS7_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.nExpected, Parse(c.shape.Encode()).nResult);
    }
    Shape good;
    good.certificates = {cert};
    good.signerInfos = {SignerInfo(sequenceForm)};
    Bytes der = good.Encode();
    // With the last octet cut off, the outer length points past the end of the data. Input that
    // isn't complete DER gives -1, unlike the format error for complete DER of the wrong shape.
    EXPECT_EQ(-1, Parse(Bytes(der.begin(), der.end() - 1)).nResult);
    EXPECT_EQ(-1, Parse({}).nResult);

    // A detached signature has no content in memory and is refused as a file.
    Shape detached = good;
    detached.fAttached = false;
    TempDir dir;
    std::string path = dir.Path() + "/detached.p7";
    WriteFileBytes(path, detached.Encode());
    SignedDataParsed p = Parse(detached.Encode());
    EXPECT_EQ(VELM_OK, p.nResult);
    EXPECT_FALSE(p.fContent);
    EXPECT_EQ(VELM_E_INVALID_PKCS7_FORMAT, ParseFile(path).nResult);
    EXPECT_EQ(VELM_E_INVALID_PKCS7_FORMAT, VerifySM2File(path));
}

// Each case spoils one argument and expects both a particular code and an untouched target.
TEST(PKCS7SignedData, WriterRefusesBadArguments)
{
    TempDir dir;
    Bytes cert = Fixture("sm2-cert.der");
    std::string content = dir.Path() + "/content", out = dir.Path() + "/out";
    WriteFileBytes(content, Pattern(100));
    // One known octet is placed in the target beforehand. The file is opened for appending, so a
    // size still at 1 shows that the writer refused before putting out anything.
    WriteFileBytes(out, {'x'});
    Bytes raw64 = Pattern(64), raw63 = Pattern(63);
    struct Case {
        const char* name;
        Bytes cert;
        bool fSource;
        Bytes signature;
        int nType;
        ErrorCode nExpected;
    } cases[] = {
        {"unknown signature type", cert, true, raw64, 7, 87},
        {"63-octet SM2 signature", cert, true, raw63, PKCS7_SIGNATURE_SM2Q1, 87},
        {"no source file", cert, false, raw64, PKCS7_SIGNATURE_SM2Q1, -1},
        {"no certificate", Pattern(300), true, raw64, PKCS7_SIGNATURE_SM2Q1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilePtr in = Open(content, "rb");
        FilePtr target = Open(out, "ab");
        EXPECT_EQ(c.nExpected, Encode_PKCS7Signature(PKCS7_SM2_SIGNED_DATA_OID, PKCS7_SM2_DATA_OID,
                                                     c.cert.data(), static_cast<int>(c.cert.size()),
                                                     c.fSource ? in.get() : nullptr, PKCS7_SM3_OID,
                                                     PKCS7_SM2_SIGNATURE_OID, c.signature.data(),
                                                     static_cast<int>(c.signature.size()), c.nType,
                                                     target.get(), nullptr));
        // Closing first makes any buffered output count towards the size checked next.
        target.reset();
        EXPECT_EQ(1u, ReadFileBytes(out).size());
    }
    // A target that takes nothing: the writer fails.
    FilePtr in = Open(content, "rb");
    // On Linux, writes to this device fail as if the disk were full. Stdio may hold small output
    // in memory, so the error can surface as late as a flush, and the writer must still report it.
    // No particular code is required, only that it isn't success.
    FilePtr full = Open("/dev/full", "wb");
    EXPECT_NE(VELM_OK, Encode_PKCS7Signature(PKCS7_SM2_SIGNED_DATA_OID, PKCS7_SM2_DATA_OID,
                                             cert.data(), static_cast<int>(cert.size()), in.get(),
                                             PKCS7_SM3_OID, PKCS7_SM2_SIGNATURE_OID, raw64.data(),
                                             64, PKCS7_SIGNATURE_SM2Q1, full.get(), nullptr));
}

} // namespace
