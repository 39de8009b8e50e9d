// CryptVerifyMessageSignature and CryptVerifyDetachedMessageSignature on messages the openssl
// command line signs, and on broken ones.
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/crypt/encode/CryptEncode.h"
#include "platform/crypt/msg/CryptMsg.h"
#include "tests/platform/crypt/CryptTestSupport.h"
#include "tests/platform/crypt/encode/Encoding.h"

#include <algorithm>
#include <map>

namespace {

// Runs the two message verification functions and the message handle calls against CMS messages
// signed by the openssl command line. The fixture makes two keys, two self-signed certificates,
// eight signed messages and one enveloped message once per suite and keeps the messages in a
// static map, from which the tests take them by name. Valid messages must yield the content and
// the right signer; broken ones are changed copies that must fail with one exact error code. The
// last test opens the same messages through a handle and checks a signature step by step. Para
// supplies default verification parameters, which single tests then adjust.
CRYPT_VERIFY_MESSAGE_PARA Para()
{
    return {sizeof(CRYPT_VERIFY_MESSAGE_PARA), kEncoding, 0, nullptr, nullptr};
}

// The suite's certificates have a subject of just "/CN=Signer a" or "/CN=Signer b", so the simple
// display name is "Signer a" or "Signer b", without the "CN=" prefix.
std::u16string CommonName(PCCERT_CONTEXT cert)
{
    WCHAR name[128] = {};
    CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 128);
    return name;
}

// Each step copes with the failure of the one before: no file gives a null bio, then a null x509,
// then n = 0 and p = null, and the result is an empty vector.
std::vector<BYTE> PemCertificateDer(const std::string& path)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    unsigned char* p = nullptr;
    // With p null on entry, i2d_X509 allocates the output buffer itself, which is why the buffer
    // is released with OPENSSL_free below.
    int n = x509 ? i2d_X509(x509.get(), &p) : 0;
    std::vector<BYTE> der(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return der;
}

// Flips one byte of a copy.
std::vector<BYTE> Flip(std::vector<BYTE> v, size_t at)
{
    // Only the lowest bit changes and the size stays the same, so the DER lengths around the byte
    // still hold and the message fails for its value, not for its structure. The index must lie
    // inside the vector.
    v[at] ^= 0x01;
    return v;
}

// Gives the offset of the first occurrence, so a needle has to be specific enough that its first
// match is the wanted place.
size_t Find(const std::vector<BYTE>& haystack, const std::vector<BYTE>& needle)
{
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    EXPECT_NE(haystack.end(), it) << "pattern not in message";
    return static_cast<size_t>(it - haystack.begin());
}

// Signers, content and messages made once by the openssl command line.
class VerifyMessage : public testing::Test {
protected:
    // Runs once before the first test of the suite, because generating RSA keys and starting
    // openssl for each test would be slow. The tests share the results and must change copies
    // only.
    static void SetUpTestSuite()
    {
        s_dir = new TempDir;
        s_data.resize(40000);
        // A fixed pattern, so that expected sizes and offsets are the same in each run. The
        // shifted index keeps the 256-byte blocks from being equal: byte 0 is 0, while byte 256 is
        // the low byte of 7936, which is 0, XOR 1, so 1.
        for (size_t i = 0; i < s_data.size(); ++i)
            s_data[i] = static_cast<BYTE>((i * 31) ^ (i >> 8));
        WriteBytes(Path("data"), s_data);
        // Fixed serial numbers of one length: openssl writes the signer infos as a DER set,
        // sorted by their encodings, and random serials of unlike lengths would change the order
        // of the two-signer message from run to run. So "Signer a" is always the first.
        for (const char* who : {"a", "b"}) {
            // The option -nodes leaves the keys unencrypted, so the later signing commands need no
            // passphrase. The serials are 0x1001 and 0x1002, two octets each. As the names are
            // equally long too, the two signer infos first differ at the last letter of the
            // issuer, where "a" sorts before "b".
            ASSERT_TRUE(RunOpenssl("req -x509 -newkey rsa:2048 -nodes -days 30 -set_serial " +
                                   std::string(who[0] == 'a' ? "4097" : "4098") + " -keyout " +
                                   Path(std::string(who) + ".key") + " -out " +
                                   Path(std::string(who) + ".pem") + " -subj '/CN=Signer " + who +
                                   "'"));
        }
        // Each -inkey belongs to the -signer before it, so the two strings can be joined for the
        // two-signer message without mixing up the keys.
        const std::string a = " -signer " + Path("a.pem") + " -inkey " + Path("a.key");
        const std::string b = " -signer " + Path("b.pem") + " -inkey " + Path("b.key");
        // The names serve both as file names and as map keys. Without -nodetach the content is
        // left out of the message; -noattr drops the signed attributes, so the signature covers
        // the content directly; -keyid names the signer by key identifier instead of issuer and
        // serial number; -nocerts leaves the signer's certificate out.
        const std::map<std::string, std::string> messages = {
            {"attrs-sha256", "-nodetach -md sha256" + a},
            {"noattr-sha1", "-nodetach -noattr -md sha1" + a},
            {"noattr-sha256", "-nodetach -noattr -md sha256" + a},
            {"detached-attrs-sha512", "-md sha512" + a},
            {"detached-noattr-sha384", "-noattr -md sha384" + a},
            {"keyid", "-nodetach -keyid -md sha256" + a},
            {"two-signers", "-nodetach -md sha256" + a + b},
            {"nocerts", "-nodetach -nocerts -md sha256" + a},
        };
        for (const auto& [name, args] : messages) {
            // The option -binary stops openssl from treating the content as text. The pattern
            // contains line feed bytes, and converting them would make the signed content differ
            // from s_data.
            ASSERT_TRUE(RunOpenssl("cms -sign -binary -outform DER -in " + Path("data") + " -out " +
                                   Path(name) + " " + args))
                << name;
            s_messages[name] = ReadBytes(Path(name));
        }
        // Encrypted for the first certificate but not decrypted by the tests: it stands for a
        // well-formed message of the wrong type.
        ASSERT_TRUE(RunOpenssl("cms -encrypt -binary -aes128 -outform DER -in " + Path("data") +
                               " -out " + Path("envelope") + " " + Path("a.pem")));
        s_messages["envelope"] = ReadBytes(Path("envelope"));
    }
    static void TearDownTestSuite()
    {
        // The directory object has to last until here, since the callback test still reads a.pem
        // from it after set-up.
        delete s_dir;
        s_dir = nullptr;
    }
    static std::string Path(const std::string& name) { return s_dir->Path() + "/" + name; }
    // The lookup uses operator[], so a name that set-up did not make gives an empty message, not a
    // lookup error. References stay valid when other entries are added, because map nodes do not
    // move.
    static const std::vector<BYTE>& Message(const std::string& name) { return s_messages[name]; }

    static TempDir* s_dir;
    static std::vector<BYTE> s_data;
    static std::map<std::string, std::vector<BYTE>> s_messages;
};

TempDir* VerifyMessage::s_dir = nullptr;
std::vector<BYTE> VerifyMessage::s_data;
std::map<std::string, std::vector<BYTE>> VerifyMessage::s_messages;

// Covers signatures with and without attributes, both ways of naming the signer, both signers of
// one message, and attached and detached content.
TEST_F(VerifyMessage, AcceptsWhatOpensslSigns)
{
    struct Case {
        const char* message;
        bool detached;
        DWORD signerIndex;
        const char16_t* signer;
    } cases[] = {
        {"attrs-sha256", false, 0, u"Signer a"},
        {"noattr-sha1", false, 0, u"Signer a"},
        {"keyid", false, 0, u"Signer a"},
        {"two-signers", false, 0, u"Signer a"},
        {"two-signers", false, 1, u"Signer b"},
        {"detached-attrs-sha512", true, 0, u"Signer a"},
        {"detached-noattr-sha384", true, 0, u"Signer a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.message) + " signer " + std::to_string(c.signerIndex));
        const std::vector<BYTE>& m = Message(c.message);
        CRYPT_VERIFY_MESSAGE_PARA para = Para();
        PCCERT_CONTEXT signer = nullptr;
        if (c.detached) {
            // The content in three pieces, one of them empty.
            const BYTE* pieces[] = {s_data.data(), s_data.data() + 1000, s_data.data() + 1000};
            // The sizes are 1000, 0 and 39000. The empty piece takes nothing, so the second and
            // third pointers are the same; the pieces must verify as if they were one buffer of
            // 40000 bytes.
            DWORD sizes[] = {1000, 0, static_cast<DWORD>(s_data.size() - 1000)};
            ASSERT_TRUE(CryptVerifyDetachedMessageSignature(&para, c.signerIndex, m.data(),
                                                            static_cast<DWORD>(m.size()), 3, pieces,
                                                            sizes, &signer))
                << std::hex << GetLastError();
        } else {
            // The first call passes no buffer and learns the content size, the second passes a
            // buffer of exactly that size. On input cb is the capacity, on output the length.
            DWORD cb = 0;
            ASSERT_TRUE(CryptVerifyMessageSignature(&para, c.signerIndex, m.data(),
                                                    static_cast<DWORD>(m.size()), nullptr, &cb,
                                                    nullptr))
                << std::hex << GetLastError();
            ASSERT_EQ(s_data.size(), cb);
            std::vector<BYTE> content(cb);
            ASSERT_TRUE(CryptVerifyMessageSignature(&para, c.signerIndex, m.data(),
                                                    static_cast<DWORD>(m.size()), content.data(),
                                                    &cb, &signer));
            EXPECT_EQ(s_data, content);
        }
        // Fatal, because the next lines read and free the context. The caller owns the context it
        // gets and must free it once per case.
        ASSERT_NE(nullptr, signer);
        EXPECT_EQ(c.signer, CommonName(signer));
        CertFreeCertificateContext(signer);
    }
}

TEST_F(VerifyMessage, ShortContentBufferAsksForMore)
{
    const std::vector<BYTE>& m = Message("attrs-sha256");
    CRYPT_VERIFY_MESSAGE_PARA para = Para();
    // 100 bytes for a content of 40000: the call must fail but report the full size in cb, so that
    // a caller can allocate and try again.
    std::vector<BYTE> small(100);
    DWORD cb = static_cast<DWORD>(small.size());
    // A non-null dummy address, so that the null check at the end proves the function cleared the
    // output on failure. It must not be dereferenced or freed.
    PCCERT_CONTEXT signer = reinterpret_cast<PCCERT_CONTEXT>(&cb);
    EXPECT_FALSE(CryptVerifyMessageSignature(&para, 0, m.data(), static_cast<DWORD>(m.size()),
                                             small.data(), &cb, &signer));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(s_data.size(), cb);
    EXPECT_EQ(nullptr, signer);
}

TEST_F(VerifyMessage, PaddingAfterTheMessageIsIgnored)
{
    std::vector<BYTE> padded = Message("noattr-sha1");
    // The encoding itself tells where the message ends, so the 512 zero bytes must neither make
    // the decoding fail nor count as content: the reported size stays 40000.
    padded.resize(padded.size() + 512, 0);
    CRYPT_VERIFY_MESSAGE_PARA para = Para();
    DWORD cb = 0;
    EXPECT_TRUE(CryptVerifyMessageSignature(
        &para, 0, padded.data(), static_cast<DWORD>(padded.size()), nullptr, &cb, nullptr))
        << std::hex << GetLastError();
    EXPECT_EQ(s_data.size(), cb);
}

// Reaches the callback through pvGetArg. It carries the answer to give into the callback and
// brings the signer's identity and the number of calls back out.
struct CallbackLog {
    std::vector<BYTE> issuer;
    std::vector<BYTE> serial;
    int calls = 0;
    bool answer = true;
};

PCCERT_CONTEXT FindInMessageStore(void* pvGetArg, DWORD, PCERT_INFO pSignerId, HCERTSTORE store)
{
    auto* log = static_cast<CallbackLog*>(pvGetArg);
    ++log->calls;
    // The bytes are copied because the pointers in pSignerId belong to the verifying function,
    // while the test compares them after that function has returned.
    log->issuer.assign(pSignerId->Issuer.pbData,
                       pSignerId->Issuer.pbData + pSignerId->Issuer.cbData);
    log->serial.assign(pSignerId->SerialNumber.pbData,
                       pSignerId->SerialNumber.pbData + pSignerId->SerialNumber.cbData);
    if (!log->answer) return nullptr;
    // Taking the first certificate is enough here, as the message used carries only that of
    // "Signer a". The context passes to the verifying function, which hands it on as the signer.
    return CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_ANY, nullptr, nullptr);
}

TEST_F(VerifyMessage, SignerCertificateCallback)
{
    // The expected issuer and serial number come from the certificate file, independently of the
    // message, so the comparison does not rest on the message decoder.
    std::vector<BYTE> der = PemCertificateDer(Path("a.pem"));
    ContextPtr expected(
        CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
    ASSERT_TRUE(expected);
    const std::vector<BYTE>& m = Message("attrs-sha256");
    CallbackLog log;
    CRYPT_VERIFY_MESSAGE_PARA para = Para();
    para.pfnGetSignerCertificate = FindInMessageStore;
    para.pvGetArg = &log;
    PCCERT_CONTEXT signer = nullptr;
    // With both the content buffer and its size null, the call only verifies and finds the signer.
    ASSERT_TRUE(CryptVerifyMessageSignature(&para, 0, m.data(), static_cast<DWORD>(m.size()),
                                            nullptr, nullptr, &signer));
    CertFreeCertificateContext(signer);
    EXPECT_EQ(1, log.calls);
    const CERT_INFO* info = expected->pCertInfo;
    EXPECT_EQ(std::vector<BYTE>(info->Issuer.pbData, info->Issuer.pbData + info->Issuer.cbData),
              log.issuer);
    // Both sides are in the form that CERT_INFO uses for serial numbers, so the byte order needs
    // no conversion.
    EXPECT_EQ(std::vector<BYTE>(info->SerialNumber.pbData,
                                info->SerialNumber.pbData + info->SerialNumber.cbData),
              log.serial);

    // The certificate is still in the message, yet the call must fail with the code used for a
    // missing certificate: the callback replaces the built-in search and has no fallback to it.
    log.answer = false;
    EXPECT_FALSE(CryptVerifyMessageSignature(&para, 0, m.data(), static_cast<DWORD>(m.size()),
                                             nullptr, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());
}

TEST_F(VerifyMessage, RejectsBrokenMessagesWithTheirCodes)
{
    const std::vector<BYTE>& attrs = Message("attrs-sha256");
    const std::vector<BYTE>& noattr = Message("noattr-sha1");
    // The first 32 content bytes serve to find the content inside a message. Adding 5 to that
    // offset then changes the sixth content byte, well away from the length octets.
    std::vector<BYTE> contentStart(s_data.begin(), s_data.begin() + 32);
    // Both patterns include tag and length octets, so they match a whole object identifier
    // element. In the first, 0x06 is the tag, 0x05 the length and the final 0x1A the last arc, 26.
    std::vector<BYTE> sha1Oid = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};
    std::vector<BYTE> messageDigestOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                          0xF7, 0x0D, 0x01, 0x09, 0x04};
    std::vector<BYTE> unknownDigest = noattr;
    // Replaces each occurrence, since the digest algorithm is named for the whole message and
    // again for the signer. The search can resume at the same place because the changed bytes no
    // longer match.
    for (auto it = unknownDigest.begin();
         (it = std::search(it, unknownDigest.end(), sha1Oid.begin(), sha1Oid.end())) !=
         unknownDigest.end();) {
        it[static_cast<long>(sha1Oid.size()) - 1] = 0x1B; // 1.3.14.3.2.27 is no digest
    }
    std::vector<BYTE> noMessageDigest = attrs;
    // Find gives the tag's offset, and adding 11 - 1 reaches the last octet of the identifier. The
    // attribute then has another type. This also spoils the signature over the attributes, so the
    // expected code shows that the missing attribute is reported in preference to the bad
    // signature.
    noMessageDigest[Find(attrs, messageDigestOid) + messageDigestOid.size() - 1] = 0x3F;
    // The outer length still promises the full message, so the reader runs out of data halfway.
    std::vector<BYTE> cut(attrs.begin(), attrs.begin() + static_cast<long>(attrs.size() / 2));
    // A SEQUENCE holding the INTEGER 5, where a ContentInfo must start with an object identifier.
    std::vector<BYTE> notContentInfo = {0x30, 0x03, 0x02, 0x01, 0x05};
    std::vector<BYTE> certsOnly = ReadBytes(CryptDataPath("chain-rsa.p7b"));

    // The signature is the last field of these messages, so changing the last byte hits the
    // signature. Changed content gives two different codes: without attributes the signature
    // itself fails, while with them the signature over the attributes still holds and only the
    // messageDigest comparison fails. Index 2 is the first invalid one for two signers, whose
    // indexes are 0 and 1.
    struct Case {
        const char* name;
        std::vector<BYTE> message;
        DWORD signerIndex;
        DWORD error;
    } cases[] = {
        {"empty", {}, 0, static_cast<DWORD>(CRYPT_E_ASN1_EOD)},
        {"not a ContentInfo", notContentInfo, 0, static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)},
        {"truncated", cut, 0, static_cast<DWORD>(CRYPT_E_ASN1_EOD)},
        {"enveloped data", Message("envelope"), 0, static_cast<DWORD>(CRYPT_E_UNEXPECTED_MSG_TYPE)},
        {"certificates only", certsOnly, 0, static_cast<DWORD>(CRYPT_E_NO_SIGNER)},
        {"signer index beyond", Message("two-signers"), 2, static_cast<DWORD>(CRYPT_E_NO_SIGNER)},
        {"no signer certificate", Message("nocerts"), 0, static_cast<DWORD>(CRYPT_E_NOT_FOUND)},
        {"signature changed", Flip(noattr, noattr.size() - 1), 0, STATUS_INVALID_SIGNATURE},
        {"content changed", Flip(noattr, Find(noattr, contentStart) + 5), 0,
         STATUS_INVALID_SIGNATURE},
        {"signature over attributes changed", Flip(attrs, attrs.size() - 1), 0,
         STATUS_INVALID_SIGNATURE},
        {"content differs from messageDigest", Flip(attrs, Find(attrs, contentStart) + 5), 0,
         static_cast<DWORD>(CRYPT_E_HASH_VALUE)},
        {"no messageDigest attribute", noMessageDigest, 0,
         static_cast<DWORD>(CRYPT_E_AUTH_ATTR_MISSING)},
        {"unknown digest algorithm", unknownDigest, 0, static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRYPT_VERIFY_MESSAGE_PARA para = Para();
        DWORD cb = 0;
        // Preset to a non-null dummy, so that the null check below shows each failure path
        // clearing the output.
        PCCERT_CONTEXT signer = reinterpret_cast<PCCERT_CONTEXT>(&cb);
        // Clears the code left by the previous case, so that the comparison below cannot pass on a
        // stale value.
        SetLastError(0);
        EXPECT_FALSE(CryptVerifyMessageSignature(&para, c.signerIndex, c.message.data(),
                                                 static_cast<DWORD>(c.message.size()), nullptr, &cb,
                                                 &signer));
        EXPECT_EQ(c.error, GetLastError()) << std::hex << GetLastError();
        EXPECT_EQ(nullptr, signer);
    }
}

TEST_F(VerifyMessage, DetachedSignatureOverOtherContent)
{
    CRYPT_VERIFY_MESSAGE_PARA para = Para();
    // One changed byte inside the content; size and message stay as they were, so only the hash
    // can tell.
    std::vector<BYTE> other = Flip(s_data, 12345);
    const BYTE* pieces[] = {other.data()};
    DWORD sizes[] = {static_cast<DWORD>(other.size())};
    struct Case {
        const char* message;
        // With attributes, the content hash is compared with messageDigest and that comparison
        // fails; without them, the signature check is the one that fails.
        DWORD error;
    } cases[] = {
        {"detached-attrs-sha512", static_cast<DWORD>(CRYPT_E_HASH_VALUE)},
        {"detached-noattr-sha384", STATUS_INVALID_SIGNATURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::vector<BYTE>& m = Message(c.message);
        EXPECT_FALSE(CryptVerifyDetachedMessageSignature(
            &para, 0, m.data(), static_cast<DWORD>(m.size()), 1, pieces, sizes, nullptr));
        EXPECT_EQ(c.error, GetLastError());
    }
    // With eight-byte pointers the structure takes 32 bytes, so 20 is no valid size. The content
    // is still the changed one, so getting E_INVALIDARG instead of a signature error shows that
    // the parameters are checked first.
    para.cbSize = 20;
    const std::vector<BYTE>& m = Message("detached-noattr-sha384");
    EXPECT_FALSE(CryptVerifyDetachedMessageSignature(
        &para, 0, m.data(), static_cast<DWORD>(m.size()), 1, pieces, sizes, nullptr));
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GetLastError());
}

} // namespace

// A signed message opened as a message handle: its signers and certificates as the file
// verifiers read them, the signer's certificate found in the message's own store, and the
// signer's encrypted hash checked with the certificate's public key imported into a provider.
TEST_F(VerifyMessage, SignedMessageHandleGivesSignersAndCertificates)
{
    // The fields hash and hashOid name the same algorithm, once for the provider and once as the
    // message spells it. The signer count doubles as the first index that is out of range.
    struct Case {
        const char* message;
        DWORD signers;
        DWORD attributes; // of the first signer: openssl signs four unless told not to
        ALG_ID hash;
        const char* hashOid;
    } cases[] = {
        {"detached-noattr-sha384", 1, 0, CALG_SHA_384, "2.16.840.1.101.3.4.2.2"},
        {"detached-attrs-sha512", 1, 4, CALG_SHA_512, "2.16.840.1.101.3.4.2.3"},
        {"two-signers", 2, 4, CALG_SHA_256, "2.16.840.1.101.3.4.2.1"},
        {"noattr-sha1", 1, 0, CALG_SHA1, "1.3.14.3.2.26"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::vector<BYTE>& m = Message(c.message);
        // The detached flag is set in all four cases, although "two-signers" and "noattr-sha1"
        // carry their content; signers and certificates must be readable either way.
        HCRYPTMSG msg =
            CryptMsgOpenToDecode(kEncoding, CMSG_DETACHED_FLAG, CMSG_SIGNED, 0, nullptr, nullptr);
        ASSERT_NE(nullptr, msg);
        DWORD count = 0, cb = sizeof count;
        // Before the final update nothing can be queried, not even the number of signers.
        EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &count, &cb));
        EXPECT_EQ(static_cast<DWORD>(CRYPT_E_STREAM_MSG_NOT_READY), GetLastError());
        // In two pieces, as a reader that is handed the message in parts feeds it.
        ASSERT_TRUE(CryptMsgUpdate(msg, m.data(), 10, FALSE));
        // Only the TRUE in this call marks the end of the input and makes the parameters
        // available.
        ASSERT_TRUE(CryptMsgUpdate(msg, m.data() + 10, static_cast<DWORD>(m.size() - 10), TRUE));
        ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &count, &cb));
        EXPECT_EQ(c.signers, count);

        cb = 0;
        ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &cb));
        std::vector<BYTE> infoBuffer(cb);
        // A separate variable, so that the failing call cannot disturb the correct size in cb.
        // This function reports the short buffer as an HRESULT, unlike
        // CryptVerifyMessageSignature, which gives the plain ERROR_MORE_DATA.
        DWORD shortSize = cb - 1;
        EXPECT_FALSE(
            CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, infoBuffer.data(), &shortSize));
        EXPECT_EQ(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_MORE_DATA)), GetLastError());
        ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, infoBuffer.data(), &cb));
        // The pointers inside the structure refer to the same buffer, so infoBuffer has to live as
        // long as info is used.
        const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(infoBuffer.data());
        EXPECT_STREQ(c.hashOid, info->HashAlgorithm.pszObjId);
        EXPECT_EQ(c.attributes, info->AuthAttrs.cAttr);
        // A 2048-bit RSA key gives a signature of 2048 / 8 = 256 bytes.
        EXPECT_EQ(256u, info->EncryptedHash.cbData);

        cb = 0;
        ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &cb));
        std::vector<BYTE> certInfoBuffer(cb);
        ASSERT_TRUE(
            CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, certInfoBuffer.data(), &cb));
        auto* certInfo = reinterpret_cast<CERT_INFO*>(certInfoBuffer.data());
        // One past the last signer, for example index 2 for "two-signers".
        EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, c.signers, nullptr, &cb));
        EXPECT_EQ(static_cast<DWORD>(CRYPT_E_INVALID_INDEX), GetLastError());

        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, msg);
        ASSERT_NE(nullptr, store);
        // Searches by the issuer and serial number in certInfo, so in the two-signer message it
        // must pick the certificate of signer 0 from the two in the store.
        PCCERT_CONTEXT signer = CertGetSubjectCertificateFromStore(store, kEncoding, certInfo);
        ASSERT_NE(nullptr, signer);
        EXPECT_EQ(u"Signer a", CommonName(signer));

        // Without attributes the encrypted hash signs the content's hash itself.
        if (c.attributes == 0) {
            // A verification context is enough, as only a public key is imported and no stored key
            // container is needed.
            HCRYPTPROV prov = 0;
            ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                             CRYPT_VERIFYCONTEXT));
            HCRYPTKEY key = 0;
            ASSERT_TRUE(CryptImportPublicKeyInfo(prov, kEncoding,
                                                 &signer->pCertInfo->SubjectPublicKeyInfo, &key));
            std::vector<BYTE> signature(info->EncryptedHash.pbData,
                                        info->EncryptedHash.pbData + info->EncryptedHash.cbData);
            // The message stores the RSA signature with the most significant byte first, while
            // CryptVerifySignatureW expects the least significant byte first.
            std::reverse(signature.begin(), signature.end());
            // The second round, with one content byte changed, shows that the check depends on the
            // data. Each round needs a new hash object, because verifying finishes the hash and no
            // more data can be added.
            for (bool changed : {false, true}) {
                HCRYPTHASH hash = 0;
                ASSERT_TRUE(CryptCreateHash(prov, c.hash, 0, 0, &hash));
                std::vector<BYTE> data = changed ? Flip(s_data, 7) : s_data;
                ASSERT_TRUE(CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0));
                EXPECT_EQ(!changed, CryptVerifySignatureW(hash, signature.data(),
                                                          static_cast<DWORD>(signature.size()), key,
                                                          nullptr, 0) != FALSE);
                CryptDestroyHash(hash);
            }
            // The key goes before the provider it was imported into, and likewise further down the
            // certificate before its store and the store before the message.
            CryptDestroyKey(key);
            CryptReleaseContext(prov, 0);
        }
        CertFreeCertificateContext(signer);
        CertCloseStore(store, 0);
        CryptMsgClose(msg);
    }

    // Not a signed message: refused when it is decoded, and no store is made of it.
    HCRYPTMSG envelope = CryptMsgOpenToDecode(kEncoding, 0, CMSG_SIGNED, 0, nullptr, nullptr);
    const std::vector<BYTE>& e = Message("envelope");
    EXPECT_FALSE(CryptMsgUpdate(envelope, e.data(), static_cast<DWORD>(e.size()), TRUE));
    // The handle reports a wrong type with another code than CryptVerifyMessageSignature, which
    // gives CRYPT_E_UNEXPECTED_MSG_TYPE for the same envelope.
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE), GetLastError());
    EXPECT_EQ(nullptr, CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, envelope));
    // A failed update does not release the handle, so it is closed here as well.
    CryptMsgClose(envelope);
}
