// Signing through the CSPs and PKCS#7 around it, checked against the openssl command line:
// keys and certificates made by openssl and imported with the store layer into a fresh state
// root, RSA signatures compared byte for byte and verified as CMS, SM2 signatures verified with
// OpenSSL's own SM2.
#include "sdk/access/CryptoAPISigning.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/crypt/CryptProviders.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/Misc.h"
#include "tests/platform/crypt/CryptTestSupport.h"
#include "tests/support/DerElements.h"
#include "tests/support/HresultText.h"
#include "tests/support/WideText.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/pkcs7.h>
#include <sys/stat.h>

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kPassword[] = "pfx pass";

// Closing with flags 0 does not force the store's contexts away. m_rsa depends on this, as it
// outlives the "MY" handle that ImportRsa closes.
struct StoreCloser {
    void operator()(void* h) const { CertCloseStore(h, 0); }
};
using StorePtr = std::unique_ptr<void, StoreCloser>;
using Buffer = std::unique_ptr<BYTE[]>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, decltype(&PKCS7_free)>;

// Byte i is (i * 131 + seed) ^ (i >> 7), cut to eight bits. With seed 1, byte 0 is 1 and byte 128
// is 129 ^ 1 = 128, so the content does not simply repeat. Tests pass other seeds to get other
// content.
std::vector<BYTE> Pattern(size_t n, unsigned seed = 1)
{
    std::vector<BYTE> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<BYTE>((i * 131 + seed) ^ (i >> 7));
    return v;
}

// Copies and takes no ownership: the buffer behind p is still the caller's to free.
std::vector<BYTE> CopyBytes(const BYTE* p, DWORD n)
{
    return std::vector<BYTE>(p, p + n);
}

// The DER of a SignedData that came out as a Base64 BSTR.
std::vector<BYTE> DecodeBstr(BSTR bstr)
{
    // Narrows the UTF-16 units one by one, which loses nothing because Base64 text is ASCII. The
    // length comes from the BSTR itself and not from a search for a terminator.
    std::string text(bstr, bstr + SysStringLen(bstr));
    BYTE* pb = nullptr;
    DWORD cb = 0;
    EXPECT_EQ(VELM_OK, Base64DecodeEx(static_cast<int>(text.size()), &pb, text.c_str(), &cb));
    // The decoder allocates the buffer and the caller frees it, so the bytes are copied out while
    // owner still holds them. The BSTR stays with the caller.
    Buffer owner(pb);
    return CopyBytes(pb, cb);
}

std::string OidOf(const Tlv& t)
{
    // d2i_ASN1_OBJECT advances the pointer it is given, so it gets a local copy. It parses the
    // whole element, header included.
    const unsigned char* p = t.start;
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(
        d2i_ASN1_OBJECT(nullptr, &p, t.total), ASN1_OBJECT_free);
    char text[128] = {};
    // The last argument 1 asks for dotted numbers even where OpenSSL knows a name. If the element
    // is no OID, the text stays empty and the caller's comparison fails.
    if (obj) OBJ_obj2txt(text, sizeof text, obj.get(), 1);
    return text;
}

// Keys, certificates and PKCS#12 files made once by openssl; each test imports them into its
// own state root.
class CryptoAPISigning : public StateRootTest {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new TempDir;
        const std::string rsaKey = Path("rsa.key"), rsaCert = Path("rsa.pem");
        // The key is left unencrypted by -nodes because the dgst, cms and pkcs12 commands read it
        // later without a passphrase.
        ASSERT_TRUE(RunOpenssl("req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -keyout " +
                               rsaKey + " -out " + rsaCert +
                               " -subj '/C=CN/O=Example/CN=RSA Signer' -addext "
                               "keyUsage=digitalSignature,nonRepudiation"));
        ASSERT_TRUE(RunOpenssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " +
                               Path("sm2.key")));
        ASSERT_TRUE(RunOpenssl("req -x509 -key " + Path("sm2.key") +
                               " -sm3 -days 30 -subj '/C=CN/O=Example/CN=SM2 Signer' -addext "
                               "keyUsage=digitalSignature,nonRepudiation -out " +
                               Path("sm2.pem")));
        for (const char* name : {"rsa", "sm2"}) {
            const std::string base = Path(name);
            // Binds key and certificate into one file that ImportPfx can read. The quotes around
            // the pass argument are needed because kPassword contains a space.
            ASSERT_TRUE(RunOpenssl("pkcs12 -export -inkey " + base + ".key -in " + base +
                                   ".pem -passout 'pass:" + kPassword + "' -out " + base + ".p12"));
        }
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    static std::string Path(const std::string& name) { return s_dir->Path() + "/" + name; }

    // The base class goes first because the imports write into the state root of this test. A
    // failed assertion in ImportRsa leaves only that helper, so ImportSm2 still runs, but
    // GoogleTest then skips the test body.
    void SetUp() override
    {
        StateRootTest::SetUp();
        ImportRsa();
        ImportSm2();
    }
    // The certificate contexts are released before the base class takes its state down. After this
    // m_sm2.pCertContext no longer points at a live context.
    void TearDown() override
    {
        m_rsa.reset();
        m_sm2Cert.reset();
        StateRootTest::TearDown();
    }

    StorePtr ImportPfx(const std::string& name)
    {
        std::vector<BYTE> pfx = ReadBytes(Path(name));
        // The blob only points into pfx, so the vector must live until the import has returned.
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
        std::u16string password = Wide(kPassword);
        StorePtr store(PFXImportCertStore(&blob, password.c_str(), CRYPT_USER_KEYSET));
        // A non-void function cannot use ASSERT, so a failure is recorded here with its error code
        // and the null store is returned. Callers have to check the result themselves.
        EXPECT_TRUE(store) << std::hex << GetLastError();
        return store;
    }

    // The RSA certificate in the user's "MY" store, its key in the software RSA provider.
    void ImportRsa()
    {
        StorePtr imported = ImportPfx("rsa.p12");
        ASSERT_TRUE(imported);
        // A null previous context asks for the first certificate. The context belongs to the
        // caller and is freed below, once the store has its own.
        PCCERT_CONTEXT cert = CertEnumCertificatesInStore(imported.get(), nullptr);
        ASSERT_NE(nullptr, cert);
        StorePtr my(CertOpenSystemStoreW(0, u"MY"));
        ASSERT_TRUE(my);
        PCCERT_CONTEXT added = nullptr;
        // The context kept for the tests is the one handed back by the "MY" store, not the one
        // from the imported PFX. Replacing an existing entry lets the import succeed even if the
        // same certificate is already there.
        EXPECT_TRUE(CertAddCertificateContextToStore(my.get(), cert,
                                                     CERT_STORE_ADD_REPLACE_EXISTING, &added));
        CertFreeCertificateContext(cert);
        m_rsa.reset(added);
        ASSERT_TRUE(m_rsa);
    }

    // The SM2 key in a container of the SM2 provider, its certificate known to no store.
    void ImportSm2()
    {
        StorePtr imported = ImportPfx("sm2.p12");
        ASSERT_TRUE(imported);
        PCCERT_CONTEXT cert = CertEnumCertificatesInStore(imported.get(), nullptr);
        ASSERT_NE(nullptr, cert);
        ContextPtr owner(cert);
        DWORD cb = 0;
        // The first call with a null buffer gives the size, the second fills it. The names in the
        // record are pointers into this same buffer, so they are copied out below before it goes
        // away.
        ASSERT_TRUE(
            CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
        std::vector<BYTE> buffer(cb);
        ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID,
                                                      buffer.data(), &cb));
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
        // Zeroing the record is what terminates the names: the copies below take length()
        // characters, without the closing zero.
        m_sm2 = {};
        std::char_traits<char16_t>::copy(m_sm2.wszProviderName, info->pwszProvName,
                                         std::char_traits<char16_t>::length(info->pwszProvName));
        std::char_traits<char16_t>::copy(
            m_sm2.wszContainerName, info->pwszContainerName,
            std::char_traits<char16_t>::length(info->pwszContainerName));
        m_sm2.dwKeySpec = info->dwKeySpec;
        // Built anew from the encoded bytes, this context carries no key property. Signing through
        // m_sm2 therefore has to find the key by the provider and container names in the record.
        m_sm2Cert.reset(
            CertCreateCertificateContext(kEncoding, cert->pbCertEncoded, cert->cbCertEncoded));
        m_sm2.pCertContext = m_sm2Cert.get();
        // Confirms that the import put the key into the SM2 provider. With another provider the
        // SM2 tests would fail later and less clearly.
        ASSERT_EQ(GetSm2ProviderName(), m_sm2.wszProviderName);
    }

    // openssl's CMS verification of a DER SignedData; the content it hands back is compared.
    bool OpensslVerifies(const std::vector<BYTE>& der, const std::vector<BYTE>& content,
                         bool detached)
    {
        WriteBytes(File("sig.p7"), der);
        WriteBytes(File("content"), content);
        // Removes the output of an earlier call, so that the comparison below cannot be met by a
        // stale file.
        std::remove(File("out").c_str());
        // With -noverify openssl skips the check of the certificate chain, which a self-signed
        // signer would fail; the signature over the content is still checked.
        std::string args = "cms -verify -noverify -binary -inform DER -in " + File("sig.p7") +
                           " -out " + File("out");
        if (detached) args += " -content " + File("content");
        // openssl writes the verified content out for detached messages too, so one comparison
        // serves both forms.
        return RunOpenssl(args) && ReadBytes(File("out")) == content;
    }

    // OpenSSL's SM2 verification (default identity) of r || s over the data.
    bool OpensslVerifiesSm2(const std::vector<BYTE>& raw, const std::vector<BYTE>& data)
    {
        EXPECT_EQ(64u, raw.size());
        // openssl expects the signature as a DER SEQUENCE of two INTEGERs, so the two 32-byte
        // halves are converted first: r from offset 0, s from offset 32.
        WriteBytes(File("sm2.sig"), CanonicalSm2Signature(raw.data(), 32, raw.data() + 32, 32));
        WriteBytes(File("sm2.data"), data);
        // With -rawin openssl computes the SM3 hash itself, including the prefix made from the
        // signer's identity and public key. The distid must equal the identity used when signing,
        // or a correct signature is refused.
        return RunOpenssl("pkeyutl -verify -certin -inkey " + Path("sm2.pem") +
                          " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " +
                          File("sm2.data") + " -sigfile " + File("sm2.sig"));
    }

    static TempDir* s_dir;
    ContextPtr m_rsa;
    // Holds copies of the provider and container names, but its certificate pointer is borrowed
    // from m_sm2Cert, which has to live as long as the record is used.
    UNREGISTERED_CERT_CONTEXT m_sm2{};
    ContextPtr m_sm2Cert;
};

TempDir* CryptoAPISigning::s_dir = nullptr;

// Ties a hash to the two OIDs its SignerInfo must show. The SHA-1 row names plain rsaEncryption as
// signature algorithm, while the SHA-2 rows name the combined hash-with-RSA identifiers.
struct HashCase {
    ALG_ID alg;
    const char* opensslName;
    LPCSTR digestOid;
    LPCSTR signatureOid;
};
// The order matters: a later test takes the SHA-512 row as kHashes[3].
constexpr HashCase kHashes[] = {
    {CALG_SHA1, "sha1", "1.3.14.3.2.26", "1.2.840.113549.1.1.1"},
    {CALG_SHA_256, "sha256", "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11"},
    {CALG_SHA_384, "sha384", "2.16.840.1.101.3.4.2.2", "1.2.840.113549.1.1.12"},
    {CALG_SHA_512, "sha512", "2.16.840.1.101.3.4.2.3", "1.2.840.113549.1.1.13"},
};

// PKCS#1 v1.5 signatures contain no random part, so the same key and data give the same bytes and
// can be compared directly with openssl's. Equality also fixes the byte order as openssl's
// big-endian one, the reverse of CryptoAPI's own.
TEST_F(CryptoAPISigning, RsaSignaturesAreOpensslsBytes)
{
    // Around the 16 KiB hash pieces under SHA-256; one size for the other hashes.
    struct Case {
        ALG_ID alg;
        const char* md;
        size_t size;
    } cases[] = {
        {CALG_SHA_256, "sha256", 0},     {CALG_SHA_256, "sha256", 1},
        {CALG_SHA_256, "sha256", 16383}, {CALG_SHA_256, "sha256", 16384},
        {CALG_SHA_256, "sha256", 16385}, {CALG_SHA_256, "sha256", 50000},
        {CALG_SHA1, "sha1", 16385},      {CALG_SHA_384, "sha384", 16385},
        {CALG_SHA_512, "sha512", 16385}, {CALG_MD5, "md5", 16385},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.md) + " over " + std::to_string(c.size) + " bytes");
        std::vector<BYTE> data = Pattern(c.size);
        WriteBytes(File("data"), data);
        ASSERT_TRUE(RunOpenssl("dgst -" + std::string(c.md) + " -sign " + Path("rsa.key") +
                               " -out " + File("expected") + " " + File("data")));
        std::vector<BYTE> expected = ReadBytes(File("expected"));

        BYTE* pb = nullptr;
        DWORD cb = 0;
        ASSERT_EQ(VELM_OK, CalculateHashandSign(m_rsa.get(), data.data(),
                                                static_cast<DWORD>(data.size()), c.alg, &pb, &cb));
        // Takes the first signature before pb is reused for the file form below; without an owner
        // the first buffer would be lost.
        Buffer memory(pb);
        EXPECT_EQ(expected, CopyBytes(pb, cb));

        std::u16string path = Wide(File("data"));
        // Hashing the file in pieces must give the same signature as hashing the same bytes from
        // memory.
        ASSERT_EQ(VELM_OK, CalculateFileHashandSign(m_rsa.get(), path.c_str(), c.alg, &pb, &cb));
        Buffer file(pb);
        EXPECT_EQ(expected, CopyBytes(pb, cb));
    }
}

TEST_F(CryptoAPISigning, OpensslAcceptsOurSignedData)
{
    // Four hashes, two sizes and two forms make 16 messages. Size 0 covers the empty document,
    // both as content and as a detached hash.
    for (const HashCase& h : kHashes) {
        for (size_t size : {size_t{0}, size_t{5000}}) {
            for (bool attach : {true, false}) {
                SCOPED_TRACE(std::string(h.opensslName) + " " + std::to_string(size) +
                             (attach ? " attached" : " detached"));
                std::vector<BYTE> data = Pattern(size, 7);
                BSTR bstr = nullptr;
                ASSERT_EQ(VELM_OK,
                          SignBinaryData(&bstr, data.data(), static_cast<DWORD>(data.size()),
                                         m_rsa.get(), h.alg, attach));
                std::vector<BYTE> der = DecodeBstr(bstr);
                SysFreeString(bstr);
                EXPECT_TRUE(OpensslVerifies(der, data, !attach));

                // The layout: the signer's certificate alone, one SignerInfo without
                // attributes naming the hash's algorithms, content only when attached.
                const unsigned char* p = der.data();
                // d2i_PKCS7 moves p forward, so the vector's own pointer is not handed over. The
                // parsed structure is independent of the openssl command line check above.
                Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())), PKCS7_free);
                ASSERT_TRUE(p7);
                ASSERT_EQ(1, PKCS7_type_is_signed(p7.get()));
                ASSERT_EQ(1, sk_X509_num(p7->d.sign->cert));
                unsigned char* certDer = nullptr;
                // With a null target i2d_X509 allocates the output itself, which is why it is
                // released with OPENSSL_free below.
                int certLen = i2d_X509(sk_X509_value(p7->d.sign->cert, 0), &certDer);
                EXPECT_EQ(CopyBytes(m_rsa->pbCertEncoded, m_rsa->cbCertEncoded),
                          CopyBytes(certDer, static_cast<DWORD>(certLen)));
                OPENSSL_free(certDer);
                ASSERT_EQ(1, sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info));
                PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(p7->d.sign->signer_info, 0);
                char oid[64];
                OBJ_obj2txt(oid, sizeof oid, si->digest_alg->algorithm, 1);
                EXPECT_STREQ(h.digestOid, oid);
                OBJ_obj2txt(oid, sizeof oid, si->digest_enc_alg->algorithm, 1);
                EXPECT_STREQ(h.signatureOid, oid);
                // Without signed attributes the signature covers the hash of the content directly.
                EXPECT_EQ(nullptr, si->auth_attr);
                // For an attached empty document this must still be an element of length 0; it is
                // null only when the content was left out.
                ASN1_OCTET_STRING* content = p7->d.sign->contents->d.data;
                if (attach) {
                    ASSERT_NE(nullptr, content);
                    EXPECT_EQ(data, CopyBytes(content->data, static_cast<DWORD>(content->length)));
                } else {
                    EXPECT_EQ(nullptr, content);
                }
            }
        }
    }
}

TEST_F(CryptoAPISigning, FileSignaturesWithEveryHashIncludingSha512AndPeersThatRefuse)
{
    // 70000 bytes are four full 16384-byte pieces and a rest of 4464, so the file is hashed and
    // attached across several reads.
    std::vector<BYTE> data = Pattern(70000, 3);
    WriteBytes(File("document"), data);
    std::u16string path = Wide(File("document"));
    for (const HashCase& h : kHashes) {
        for (bool attach : {true, false}) {
            SCOPED_TRACE(std::string(h.opensslName) + (attach ? " attached" : " detached"));
            BYTE* pb = nullptr;
            DWORD cb = 0;
            ASSERT_EQ(VELM_OK,
                      CalculateFileHashandSign(m_rsa.get(), path.c_str(), h.alg, &pb, &cb));
            Buffer signature(pb);
            BSTR bstr = nullptr;
            DWORD cch = 0;
            // The signature is made first and wrapped here as a second step. The memory arguments
            // are null and 0 because the flag after the path says that the content comes from the
            // file.
            ASSERT_EQ(VELM_OK, EncapsulatePKCS7(m_rsa.get(), h.digestOid, h.signatureOid, nullptr,
                                                0, path.c_str(), true, attach, signature.get(), cb,
                                                ATL_BASE64_FLAG_NOCRLF, &bstr, &cch));
            // The reported count is the length of the string without its terminator.
            EXPECT_EQ(SysStringLen(bstr), cch);
            std::vector<BYTE> der = DecodeBstr(bstr);
            SysFreeString(bstr);
            EXPECT_TRUE(OpensslVerifies(der, data, !attach));
        }
    }
    // The peers do refuse: a changed signature, a changed document.
    BSTR bstr = nullptr;
    BYTE* pb = nullptr;
    DWORD cb = 0;
    ASSERT_EQ(VELM_OK, CalculateFileHashandSign(m_rsa.get(), path.c_str(), CALG_SHA_512, &pb, &cb));
    Buffer signature(pb);
    // Changes one bit in the last byte; the length stays right, so only the signature check can
    // notice.
    signature[cb - 1] ^= 1;
    // Succeeds although the signature is wrong: the call wraps what it is given and does not
    // verify it. A detached message needs no document, so both the memory and the path are null.
    // The character count is optional.
    ASSERT_EQ(VELM_OK, EncapsulatePKCS7(m_rsa.get(), kHashes[3].digestOid, kHashes[3].signatureOid,
                                        nullptr, 0, nullptr, false, false, signature.get(), cb,
                                        ATL_BASE64_FLAG_NOCRLF, &bstr, nullptr));
    std::vector<BYTE> der = DecodeBstr(bstr);
    SysFreeString(bstr);
    EXPECT_FALSE(OpensslVerifies(der, data, true));
    // pb is reused, which is possible because signature already owns the buffer it pointed to.
    ASSERT_EQ(VELM_OK,
              SM2CalculateFileHashandSignbyUnregisteredCert(&m_sm2, path.c_str(), &pb, &cb));
    Buffer raw(pb);
    EXPECT_TRUE(OpensslVerifiesSm2(CopyBytes(pb, cb), data));
    // The same signature has just been accepted, so the refusal after this one-bit change comes
    // from the data alone.
    data[500] ^= 1;
    EXPECT_FALSE(OpensslVerifiesSm2(CopyBytes(pb, cb), data));
}

TEST_F(CryptoAPISigning, VerifiesOurSignaturesAndOpenssls)
{
    std::vector<BYTE> data = Pattern(3000, 9);
    WriteBytes(File("data"), data);
    BSTR ours = nullptr;
    ASSERT_EQ(VELM_OK, SignBinaryData(&ours, data.data(), static_cast<DWORD>(data.size()),
                                      m_rsa.get(), CALG_SHA_256, true));
    // Copied by length into an own string before the BSTR is freed.
    std::u16string oursText(ours, SysStringLen(ours));
    SysFreeString(ours);

    struct Case {
        const char* name;
        std::u16string base64;
    };
    std::vector<Case> cases = {{"ours", oursText}};
    // The options cover messages with signed attributes (SHA-256 and SHA-1) and without them
    // (SHA-512). Content is embedded through -nodetach because the verification call takes no
    // separate document.
    for (const char* args : {"-md sha256", "-noattr -md sha512", "-md sha1"}) {
        ASSERT_TRUE(RunOpenssl("cms -sign -binary -nodetach -outform PEM -in " + File("data") +
                               " -signer " + Path("rsa.pem") + " -inkey " + Path("rsa.key") + " " +
                               args + " -out " + File("openssl.pem")));
        // The Base64 body of the PEM, line breaks and all.
        std::vector<BYTE> pem = ReadBytes(File("openssl.pem"));
        std::string text(pem.begin(), pem.end());
        // The body starts behind the first line break, which ends the BEGIN line, and stops where
        // the END line starts.
        size_t begin = text.find('\n') + 1, end = text.find("-----END");
        cases.push_back({args, Wide(text.substr(begin, end - begin))});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BYTE* pb = nullptr;
        DWORD cb = 0;
        PCCERT_CONTEXT signer = nullptr;
        ASSERT_EQ(VELM_OK, VerifySignatureBase64(c.base64.c_str(), &pb, &cb, &signer));
        // Content and signer both belong to the caller, so they are given owners before the
        // comparisons.
        Buffer content(pb);
        ContextPtr signerOwner(signer);
        EXPECT_EQ(data, CopyBytes(pb, cb));
        EXPECT_EQ(0, pb[cb]); // the zero byte behind the content
        ASSERT_NE(nullptr, signer);
        // The messages were signed with the same key pair and certificate, whether here or by
        // openssl, so one expected signer fits every case.
        EXPECT_EQ(CopyBytes(m_rsa->pbCertEncoded, m_rsa->cbCertEncoded),
                  CopyBytes(signer->pbCertEncoded, signer->cbCertEncoded));
    }
}

TEST_F(CryptoAPISigning, RejectsMalformedSignatures)
{
    std::vector<BYTE> data = Pattern(2000, 11);
    auto sign = [&](bool attach) {
        BSTR bstr = nullptr;
        EXPECT_EQ(VELM_OK, SignBinaryData(&bstr, data.data(), static_cast<DWORD>(data.size()),
                                          m_rsa.get(), CALG_SHA_256, attach));
        std::vector<BYTE> der = DecodeBstr(bstr);
        SysFreeString(bstr);
        return der;
    };
    std::vector<BYTE> attached = sign(true);
    std::vector<BYTE> detached = sign(false);
    BSTR sm2 = nullptr;
    ASSERT_EQ(VELM_OK, SM2SignBinaryDatabyUnregisteredCert(&m_sm2, data.data(),
                                                           static_cast<DWORD>(data.size()), true,
                                                           szOID_SM2_SM3_SIGN, &sm2));
    std::vector<BYTE> sm2Der = DecodeBstr(sm2);
    SysFreeString(sm2);
    // Takes the vector by value, so the original message stays usable for the next case.
    auto flip = [](std::vector<BYTE> v, size_t at) {
        v[at] ^= 0x80;
        return v;
    };
    // Finds the content inside the DER by its first 16 bytes. If they are not found the result
    // equals attached.size(), which the assertion below catches.
    size_t contentAt = static_cast<size_t>(
        std::search(attached.begin(), attached.end(), data.begin(), data.begin() + 16) -
        attached.begin());
    ASSERT_LT(contentAt, attached.size());

    // The signature is the last field of the message, so flipping the last byte damages it without
    // touching the structure. Cutting 40 bytes leaves outer lengths that promise more than is
    // there, hence the early-end code. The five-byte case is a SEQUENCE with an INTEGER where the
    // content type OID belongs.
    struct Case {
        const char* name;
        std::vector<BYTE> der;
        ErrorCode code;
    } cases[] = {
        {"signature changed", flip(attached, attached.size() - 1), NTE_BAD_SIGNATURE},
        {"content changed", flip(attached, contentAt + 100), NTE_BAD_SIGNATURE},
        {"detached, so no content to verify", detached, NTE_BAD_SIGNATURE},
        {"truncated", std::vector<BYTE>(attached.begin(), attached.end() - 40), CRYPT_E_ASN1_EOD},
        {"not a ContentInfo", {0x30, 0x03, 0x02, 0x01, 0x01}, CRYPT_E_ASN1_BADTAG},
        {"SM2 signed data", sm2Der, CRYPT_E_UNEXPECTED_MSG_TYPE},
        {"certificates only", ReadBytes(CryptDataPath("chain-rsa.p7b")), CRYPT_E_NO_SIGNER},
        {"empty", {}, CRYPT_E_ASN1_EOD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BYTE* pb = nullptr;
        DWORD cb = 0;
        PCCERT_CONTEXT signer = nullptr;
        ErrorCode code =
            VerifySignature(c.der.data(), static_cast<DWORD>(c.der.size()), &pb, &cb, &signer);
        EXPECT_EQ(Hex(c.code), Hex(code));
        // After a failure nothing is handed out, neither content nor signer, so the caller has
        // nothing to free.
        EXPECT_EQ(nullptr, pb);
        EXPECT_EQ(nullptr, signer);
    }
    BYTE* pb = nullptr;
    DWORD cb = 0;
    // An empty text gives E_FAIL, unlike the CRYPT_E_ASN1_EOD that VerifySignature returns for
    // zero bytes of DER.
    EXPECT_EQ(E_FAIL, VerifySignatureBase64(u"", &pb, &cb, nullptr));
    EXPECT_EQ(nullptr, pb);
}

// SM2 signatures contain a random value, so two runs differ and cannot be compared byte for byte
// as the RSA ones are. They are verified by OpenSSL instead.
TEST_F(CryptoAPISigning, Sm2SignaturesVerifyWithOpensslsSm2)
{
    std::u16string path = Wide(File("data"));
    for (size_t size : {size_t{0}, size_t{100}, size_t{16384}, size_t{16385}}) {
        SCOPED_TRACE(size);
        std::vector<BYTE> data = Pattern(size, 5);
        WriteBytes(File("data"), data);
        BYTE* pb = nullptr;
        DWORD cb = 0;
        ASSERT_EQ(VELM_OK, SM2CalculateHashandSignbyUnregisteredCert(
                               &m_sm2, data.data(), static_cast<DWORD>(data.size()), &pb, &cb));
        Buffer memory(pb);
        // The raw form has a fixed width: r and s with 32 bytes each, leading zeros kept.
        ASSERT_EQ(64u, cb);
        EXPECT_TRUE(OpensslVerifiesSm2(CopyBytes(pb, cb), data));

        ASSERT_EQ(VELM_OK,
                  SM2CalculateFileHashandSignbyUnregisteredCert(&m_sm2, path.c_str(), &pb, &cb));
        Buffer file(pb);
        ASSERT_EQ(64u, cb);
        EXPECT_TRUE(OpensslVerifiesSm2(CopyBytes(pb, cb), data));
    }
}

// The store-certificate form: the certificate's key provider information leads to the same
// SM2 container, and failures come back as codes with nothing handed out.
TEST_F(CryptoAPISigning, Sm2SignaturesThroughTheCertificatesKey)
{
    StorePtr imported = ImportPfx("sm2.p12");
    ASSERT_TRUE(imported);
    // Unlike m_sm2Cert this context comes from the imported store and carries the key provider
    // information. It is declared after the store, so it is freed before the store is closed.
    ContextPtr cert(CertEnumCertificatesInStore(imported.get(), nullptr));
    ASSERT_TRUE(cert);
    for (size_t size : {size_t{0}, size_t{100}, size_t{16384}, size_t{40000}}) {
        SCOPED_TRACE(size);
        std::vector<BYTE> data = Pattern(size, 9);
        BYTE* pb = nullptr;
        DWORD cb = 0;
        ASSERT_EQ(VELM_OK, SM2CalculateHashandSign(cert.get(), data.data(),
                                                   static_cast<DWORD>(data.size()), &pb, &cb));
        Buffer owner(pb);
        ASSERT_EQ(64u, cb);
        EXPECT_TRUE(OpensslVerifiesSm2(CopyBytes(pb, cb), data));
    }

    // A fixture certificate that has no key attached, used for the CRYPT_E_NO_KEY_PROPERTY case.
    ContextPtr noKey = FixtureContext("alice-rsa.pem");
    ASSERT_TRUE(noKey);
    std::vector<BYTE> data = Pattern(100);
    struct Case {
        const char* name;
        PCCERT_CONTEXT cert;
        ErrorCode code;
    } cases[] = {
        {"no certificate", nullptr, E_INVALIDARG},
        {"no key", noKey.get(), CRYPT_E_NO_KEY_PROPERTY},
        {"RSA key: its provider knows no SM3", m_rsa.get(), NTE_BAD_ALGID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BYTE* pb = nullptr;
        DWORD cb = 0;
        EXPECT_EQ(Hex(c.code), Hex(SM2CalculateHashandSign(c.cert, data.data(), 100, &pb, &cb)));
        // Both outputs must show that nothing was produced: a null pointer and a length of 0.
        EXPECT_EQ(nullptr, pb);
        EXPECT_EQ(0u, cb);
    }
}

TEST_F(CryptoAPISigning, Sm2SignedDataLayout)
{
    std::vector<BYTE> data = Pattern(1000, 13);
    for (bool attach : {true, false}) {
        SCOPED_TRACE(attach ? "attached" : "detached");
        BSTR bstr = nullptr;
        ASSERT_EQ(VELM_OK, SM2SignBinaryDatabyUnregisteredCert(&m_sm2, data.data(),
                                                               static_cast<DWORD>(data.size()),
                                                               attach, szOID_SM2_SM3_SIGN, &bstr));
        std::vector<BYTE> der = DecodeBstr(bstr);
        SysFreeString(bstr);

        // Walks the DER from the outside in. The ContentInfo is an OID and an explicit [0]
        // wrapper, and the SignedData inside has five parts: version, digest algorithms, content
        // info, certificates and signer infos.
        std::vector<Tlv> top = Children(der.data(), static_cast<long>(der.size()));
        ASSERT_EQ(1u, top.size());
        std::vector<Tlv> outer = Children(top[0]);
        ASSERT_EQ(2u, outer.size());
        EXPECT_EQ(szOID_SM2_SIGNED_DATA, OidOf(outer[0]));
        std::vector<Tlv> explicit0 = Children(outer[1]);
        ASSERT_EQ(1u, explicit0.size());
        std::vector<Tlv> signedData = Children(explicit0[0]);
        ASSERT_EQ(5u, signedData.size());
        // The complete INTEGER element for version 1: tag 02, length 01, value 01.
        EXPECT_EQ((std::vector<BYTE>{0x02, 0x01, 0x01}),
                  CopyBytes(signedData[0].start, static_cast<DWORD>(signedData[0].total)));
        std::vector<Tlv> digestAlgs = Children(signedData[1]);
        ASSERT_EQ(1u, digestAlgs.size());
        std::vector<Tlv> digestAlg = Children(digestAlgs[0]);
        ASSERT_EQ(2u, digestAlg.size());
        EXPECT_EQ(szOID_SM3, OidOf(digestAlg[0]));
        // The algorithm parameters must be present as an explicit NULL, not left out.
        EXPECT_EQ(V_ASN1_NULL, digestAlg[1].tag);

        std::vector<Tlv> contentInfo = Children(signedData[2]);
        EXPECT_EQ(szOID_SM2_DATA, OidOf(contentInfo[0]));
        if (attach) {
            ASSERT_EQ(2u, contentInfo.size());
            std::vector<Tlv> octets = Children(contentInfo[1]);
            ASSERT_EQ(1u, octets.size());
            EXPECT_EQ(V_ASN1_OCTET_STRING, octets[0].tag);
            // Here the element's content is compared, without tag and length. The certificate
            // further down is compared from its start, because its own header belongs to the
            // encoded certificate.
            EXPECT_EQ(data, CopyBytes(octets[0].content, static_cast<DWORD>(octets[0].length)));
        } else {
            // A detached message keeps the content type OID but has no second element, not even an
            // empty one.
            EXPECT_EQ(1u, contentInfo.size());
        }
        std::vector<Tlv> certificates = Children(signedData[3]);
        ASSERT_EQ(1u, certificates.size());
        EXPECT_EQ(CopyBytes(m_sm2Cert->pbCertEncoded, m_sm2Cert->cbCertEncoded),
                  CopyBytes(certificates[0].start, static_cast<DWORD>(certificates[0].total)));

        std::vector<Tlv> signerInfos = Children(signedData[4]);
        ASSERT_EQ(1u, signerInfos.size());
        std::vector<Tlv> signer = Children(signerInfos[0]);
        // Version, issuer with serial number, digest algorithm, signature algorithm and signature.
        // A sixth element would mean that attributes were written.
        ASSERT_EQ(5u, signer.size());
        std::vector<Tlv> issuerSerial = Children(signer[1]);
        ASSERT_EQ(2u, issuerSerial.size());
        const CERT_INFO* info = m_sm2Cert->pCertInfo;
        // The issuer in CERT_INFO is already a DER name, so it must appear in the message byte for
        // byte, header included.
        EXPECT_EQ(CopyBytes(info->Issuer.pbData, info->Issuer.cbData),
                  CopyBytes(issuerSerial[0].start, static_cast<DWORD>(issuerSerial[0].total)));
        std::vector<BYTE> serial = CopyBytes(info->SerialNumber.pbData, info->SerialNumber.cbData);
        // CryptoAPI stores serial numbers with the lowest byte first and DER writes the highest
        // first, so the expected value is reversed before the comparison.
        std::reverse(serial.begin(), serial.end());
        EXPECT_EQ(serial,
                  CopyBytes(issuerSerial[1].content, static_cast<DWORD>(issuerSerial[1].length)));
        EXPECT_EQ(szOID_SM3, OidOf(Children(signer[2])[0]));
        EXPECT_EQ(szOID_SM2_SM3_SIGN, OidOf(Children(signer[3])[0]));

        // OCTET STRING { SEQUENCE { r, s } }, verified by OpenSSL over the data.
        ASSERT_EQ(V_ASN1_OCTET_STRING, signer[4].tag);
        // The signature's OCTET STRING contains DER of its own, so its content is parsed once more
        // to reach the SEQUENCE.
        std::vector<Tlv> sequence = Children(signer[4]);
        ASSERT_EQ(1u, sequence.size());
        std::vector<Tlv> rs = Children(sequence[0]);
        ASSERT_EQ(2u, rs.size());
        // The value goes to OpenSSL as it stands: its INTEGERs must already be DER.
        std::vector<BYTE> canonical(sequence[0].start, sequence[0].start + sequence[0].total);
        WriteBytes(File("sm2.sig"), canonical);
        WriteBytes(File("sm2.data"), data);
        // Calls openssl directly and not through OpensslVerifiesSm2, which would build a fresh DER
        // signature from the raw halves and so hide a wrongly encoded INTEGER.
        EXPECT_TRUE(RunOpenssl("pkeyutl -verify -certin -inkey " + Path("sm2.pem") +
                               " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " +
                               File("sm2.data") + " -sigfile " + File("sm2.sig")));
    }
}

TEST(Sm2Encoding, RawSignaturesAsIntegersOfTheirHalves)
{
    // Each case sets the first octets of r and s; the INTEGERs are in DER, as a strict
    // verifier reads them.
    struct Case {
        const char* name;
        std::vector<BYTE> r, s;
        std::vector<BYTE> rValue, sValue; // the INTEGERs' leading content octets
        size_t rLength, sLength;
    } cases[] = {
        {"both below 0x80", {0x7F}, {0x01}, {0x7F}, {0x01}, 32, 32},
        {"r with its top bit set", {0x80}, {0x12}, {0x00, 0x80}, {0x12}, 33, 32},
        {"s with its top bit set", {0x12}, {0xFF}, {0x12}, {0x00, 0xFF}, 32, 33},
        {"s starting with a zero octet", {0x12}, {0x00, 0x34}, {0x12}, {0x34}, 32, 31},
        {"r with two zero octets, then the top bit",
         {0x00, 0x00, 0x90},
         {0x12},
         {0x00, 0x90},
         {0x12},
         31,
         32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pattern fills both halves and the case then overwrites their first octets, so the
        // remaining octets are known and serve as the expected tail.
        std::vector<BYTE> raw = Pattern(64);
        std::copy(c.r.begin(), c.r.end(), raw.begin());
        std::copy(c.s.begin(), c.s.end(), raw.begin() + 32);
        BYTE* pb = nullptr;
        DWORD cb = 0;
        ASSERT_EQ(VELM_OK, SM2EncodeRawSignature(&cb, raw.data(), 64, &pb));
        Buffer owner(pb);
        // Two INTEGER headers of two octets each plus both contents: for 32 and 32 this is 68, so
        // the expected value starts 04 46 30 44. The totals here stay below 128, so one length
        // octet is enough.
        size_t body = 4 + c.rLength + c.sLength;
        std::vector<BYTE> expected = {0x04, static_cast<BYTE>(body + 2), 0x30,
                                      static_cast<BYTE>(body)};
        // Appends tag, length, the leading octets, and the tail of the half that they do not
        // cover. For r starting 00 00 90 the length is 31 and two octets are leading, so the
        // remaining 29 are taken from half + 3.
        auto integer = [&](const std::vector<BYTE>& leading, const BYTE* half, size_t length) {
            expected.push_back(0x02);
            expected.push_back(static_cast<BYTE>(length));
            expected.insert(expected.end(), leading.begin(), leading.end());
            expected.insert(expected.end(), half + 32 - (length - leading.size()), half + 32);
        };
        integer(c.rValue, raw.data(), c.rLength);
        integer(c.sValue, raw.data() + 32, c.sLength);
        EXPECT_EQ(expected, CopyBytes(pb, cb));
        // OpenSSL's strict DER reader takes the pair as it stands.
        const unsigned char* p = pb + 2;
        std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
            d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(cb - 2)), ECDSA_SIG_free);
        EXPECT_TRUE(sig);
    }
    // As long as the largest length tried below, so a call that did read that many octets would
    // stay inside the vector.
    std::vector<BYTE> longer(72, 0x30);
    // Exactly 64 octets are accepted. Empty input, one octet less, one more and a longer value are
    // refused alike, with nothing allocated for the caller.
    for (DWORD length : {0u, 63u, 65u, 72u}) {
        SCOPED_TRACE(length);
        BYTE* pb = nullptr;
        DWORD cb = 0;
        EXPECT_EQ(ZELVANE_HR(0x8007000D), SM2EncodeRawSignature(&cb, longer.data(), length, &pb));
        EXPECT_EQ(nullptr, pb);
    }
}

TEST(Sm2Encoding, AlgorithmIdentifiersWithNullAsOpensslWritesThem)
{
    // The two SHA hashes show that the encoder works from the OID text it is given and is not tied
    // to SM3.
    for (int nid : {NID_sm3, NID_sha256, NID_sha1}) {
        SCOPED_TRACE(OBJ_nid2sn(nid));
        char oid[64];
        OBJ_obj2txt(oid, sizeof oid, OBJ_nid2obj(nid), 1);
        std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)> alg(X509_ALGOR_new(),
                                                                    X509_ALGOR_free);
        // V_ASN1_NULL makes OpenSSL write the NULL parameter explicitly, which gives the reference
        // bytes. The object from OBJ_nid2obj is a built-in one and needs no separate free.
        X509_ALGOR_set0(alg.get(), OBJ_nid2obj(nid), V_ASN1_NULL, nullptr);
        unsigned char* der = nullptr;
        int n = i2d_X509_ALGOR(alg.get(), &der);
        std::vector<BYTE> expected(der, der + n);
        OPENSSL_free(der);
        BYTE* pb = nullptr;
        DWORD cb = 0;
        ASSERT_EQ(VELM_OK, SM2EncodeOID(oid, &pb, &cb));
        Buffer owner(pb);
        EXPECT_EQ(expected, CopyBytes(pb, cb));
    }
    BYTE* pb = nullptr;
    DWORD cb = 0;
    // An arc that is not a number is refused as a badly formed OID and no buffer is handed out.
    EXPECT_EQ(CRYPT_E_OID_FORMAT, SM2EncodeOID("1.2.three", &pb, &cb));
    EXPECT_EQ(nullptr, pb);
}

TEST(Sm2Encoding, SignerInfoAsTheGeneralEncoderWritesIt)
{
    // Bob's serial needs a leading zero octet, which the reversal must keep.
    for (const char* name : {"alice-rsa.pem", "bob-rsa.pem"}) {
        SCOPED_TRACE(name);
        ContextPtr cert = FixtureContext(name);
        ASSERT_TRUE(cert);
        std::vector<BYTE> raw = Pattern(64, 21);
        BYTE* pbValue = nullptr;
        DWORD cbValue = 0;
        ASSERT_EQ(VELM_OK, SM2EncodeRawSignature(&cbValue, raw.data(), 64, &pbValue));
        Buffer value(pbValue);

        // The record borrows its memory: issuer and serial from cert, the signature from value.
        // Both owners must outlive the two encoder calls below.
        CMSG_SIGNER_INFO info{};
        info.dwVersion = 1;
        info.Issuer = cert->pCertInfo->Issuer;
        info.SerialNumber = cert->pCertInfo->SerialNumber;
        info.HashAlgorithm.pszObjId = const_cast<LPSTR>(szOID_SM3);
        info.HashEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(szOID_SM2_SM3_SIGN);
        // The SM2 encoder expects the signature already wrapped in its OCTET STRING, as
        // SM2EncodeRawSignature returns it.
        info.EncryptedHash = {cbValue, pbValue};
        BYTE* pb = nullptr;
        DWORD cb = 0;
        ASSERT_EQ(VELM_OK, SM2EncodeSignerInfo(&info, &pb, &cb));
        Buffer sm2(pb);
        std::vector<BYTE> serial =
            CopyBytes(cert->pCertInfo->SerialNumber.pbData, cert->pCertInfo->SerialNumber.cbData);
        // The serial has to be written in reverse order, so this comparison shows that the
        // caller's bytes were not left reversed. The second encoder call below reads the same
        // record.
        EXPECT_EQ(serial, CopyBytes(info.SerialNumber.pbData, info.SerialNumber.cbData))
            << "the record is left as it was";

        // The general encoder wraps the signature in the OCTET STRING itself.
        info.EncryptedHash = {cbValue - 2, pbValue + 2};
        BYTE* pbGeneral = nullptr;
        DWORD cbGeneral = 0;
        ASSERT_EQ(VELM_OK, EncodeObject(&info, &cbGeneral, PKCS7_SIGNER_INFO_TYPE, &pbGeneral));
        Buffer general(pbGeneral);
        EXPECT_EQ(CopyBytes(pbGeneral, cbGeneral), CopyBytes(pb, cb));
    }
}

TEST_F(CryptoAPISigning, FailuresCarryTheirCodes)
{
    ContextPtr noKey = FixtureContext("alice-rsa.pem");
    ASSERT_TRUE(noKey);
    std::vector<BYTE> data = Pattern(100);
    BSTR bstr = nullptr;
    // The algorithm is checked before the key is looked for.
    EXPECT_EQ(Hex(NTE_BAD_ALGID),
              Hex(SignBinaryData(&bstr, data.data(), 100, noKey.get(), CALG_RC4, true)));
    EXPECT_EQ(Hex(CRYPT_E_NO_KEY_PROPERTY),
              Hex(SignBinaryData(&bstr, data.data(), 100, noKey.get(), CALG_SHA_256, true)));
    // Covers both calls above: neither failure may leave a string behind.
    EXPECT_EQ(nullptr, bstr);

    std::string fifo = File("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // A copy, so that changing the container name does not touch m_sm2, which the file cases below
    // still use.
    UNREGISTERED_CERT_CONTEXT unknownContainer = m_sm2;
    // 17 characters and the closing zero. The zero has to be copied too, because the name already
    // in the array may be longer and would otherwise show behind the new one.
    std::char_traits<char16_t>::copy(unknownContainer.wszContainerName, u"no such container", 18);
    struct Case {
        const char* name;
        std::u16string path;
        ErrorCode code;
    } files[] = {
        {"missing file", Wide(File("missing")), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {"folder", Wide(m_dir.Path()), E_ACCESSDENIED},
        {"FIFO, refused without waiting for a writer", Wide(fifo), E_ACCESSDENIED},
    };
    for (const Case& c : files) {
        SCOPED_TRACE(c.name);
        BYTE* pb = nullptr;
        DWORD cb = 0;
        EXPECT_EQ(Hex(c.code), Hex(CalculateFileHashandSign(m_rsa.get(), c.path.c_str(),
                                                            CALG_SHA_256, &pb, &cb)));
        // The SM2 path must report the same code for the same file as the RSA path. pb starts as
        // null and is checked after both calls, so neither may set it.
        EXPECT_EQ(Hex(c.code), Hex(SM2CalculateFileHashandSignbyUnregisteredCert(
                                   &m_sm2, c.path.c_str(), &pb, &cb)));
        EXPECT_EQ(nullptr, pb);
    }
    BYTE* pb = nullptr;
    DWORD cb = 0;
    // The hash is a real one, but the software RSA provider behind m_rsa does not offer SM3.
    EXPECT_EQ(Hex(NTE_BAD_ALGID),
              Hex(CalculateHashandSign(m_rsa.get(), data.data(), 100, CALG_SM3, &pb, &cb)));
    // The provider name is still valid here; only the container is unknown, which gives
    // NTE_BAD_KEYSET.
    EXPECT_EQ(Hex(NTE_BAD_KEYSET), Hex(SM2CalculateHashandSignbyUnregisteredCert(
                                       &unknownContainer, data.data(), 100, &pb, &cb)));
    EXPECT_EQ(nullptr, pb);
}

// Files of the kernel's sysfs report a size (a page) larger than what reading them gives, as a
// file does that shrinks while it is read.
TEST_F(CryptoAPISigning, AFileThatEndsEarlyFailsInsteadOfLooping)
{
    std::string shrinking;
    for (const char* candidate :
         {"/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
        struct stat st {};
        // A candidate qualifies only if it is a regular file and reading it really gives fewer
        // bytes than its reported size. This is tried on the running system and not assumed.
        if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode) &&
            ReadBytes(candidate).size() < static_cast<size_t>(st.st_size)) {
            shrinking = candidate;
            break;
        }
    }
    // Without such a file the early end cannot be produced here, so the test is skipped and does
    // not pass unproven.
    if (shrinking.empty()) GTEST_SKIP() << "no file here ends before its size";
    std::u16string path = Wide(shrinking);
    const ErrorCode kEnded = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
    BYTE* pb = nullptr;
    DWORD cb = 0;
    // Waiting for the reported size to be reached would loop forever, because further reads keep
    // returning 0 bytes. The code expected is that of an early end of file.
    EXPECT_EQ(Hex(kEnded),
              Hex(CalculateFileHashandSign(m_rsa.get(), path.c_str(), CALG_SHA_256, &pb, &cb)));
    EXPECT_EQ(Hex(kEnded),
              Hex(SM2CalculateFileHashandSignbyUnregisteredCert(&m_sm2, path.c_str(), &pb, &cb)));
    EXPECT_EQ(nullptr, pb);
    BYTE signature[256] = {};
    BSTR bstr = nullptr;
    // Attaching reads the file a second way, as content to embed and not as input to a hash. It
    // must end with the same code, and no partly built message may come out.
    EXPECT_EQ(Hex(kEnded),
              Hex(EncapsulatePKCS7(m_rsa.get(), szOID_SM3, szOID_SM2_SM3_SIGN, nullptr, 0,
                                   path.c_str(), true, true, signature, sizeof signature,
                                   ATL_BASE64_FLAG_NOCRLF, &bstr, nullptr)));
    EXPECT_EQ(nullptr, bstr);
}

} // namespace
