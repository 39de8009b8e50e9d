// Envelopes built piece by piece around a known session key: the forms that must open (the
// optional parts, RC4 as CryptoAPI salts it) and a table of malformed ones that must be refused
// with their codes, whole and byte by byte.
#include "platform/crypt/msg/BerReader.h"
#include "platform/crypt/msg/CmsEncoding.h"
#include "tests/platform/crypt/msg/CmsTestSupport.h"

#include <functional>
#include <gtest/gtest.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace {

// Assembles an encrypted message from separately encoded byte strings, damages or varies one of
// them, and checks the result code the decoder gives. The fixture fills a Parts with a valid 3DES
// envelope for one recipient; a test copies it, edits the copy and calls Build, which nests the
// pieces from the inside out. ExpectOpens then feeds the bytes to OpenEnvelope in one piece and
// again one byte at a time, expecting the same code from both. The session key, IV and plaintext
// are known to the fixture, so an envelope that opens can also be compared byte for byte.
Bytes Tlv(BYTE id, const Bytes& content)
{
    Bytes v;
    DerAppendTlv(v, id, content);
    return v;
}

// Gives the complete OBJECT IDENTIFIER element, tag and length included. A dotted string that
// cannot be converted fails the test through EXPECT but does not stop it.
Bytes Oid(const char* oid)
{
    Bytes content;
    EXPECT_EQ(OidToDer(oid, &content), S_OK);
    return Tlv(BER_OID, content);
}

// Joins encoded elements end to end. An empty part adds nothing, which is how Parts leaves out an
// optional field.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes v;
    for (const Bytes& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

Bytes Repeat(const Bytes& b, size_t n)
{
    Bytes v;
    for (size_t i = 0; i < n; ++i)
        v.insert(v.end(), b.begin(), b.end());
    return v;
}

// The pieces of an EnvelopedData, in DER unless a test makes them otherwise.
struct Parts {
    // Holds a whole element rather than just the OID's content, so a test can put a different tag
    // or a broken encoding in its place.
    Bytes contentType = Oid(CMS_OID_ENVELOPED_DATA);
    Bytes version = {BER_INTEGER, 1, 2};
    // Empty by default, so Build leaves the optional originator element out.
    Bytes originator;
    Bytes recipients;
    Bytes innerType = Oid(CMS_OID_DATA);
    Bytes algorithm;
    Bytes content; // the [0] element, empty when absent
    // Placed inside the EnvelopedData, right after the encrypted content info; optional attributes
    // belong here, and so does any stray element a test wants to add.
    Bytes afterContentInfo;
    // Switches the four levels that Build makes to indefinite length. Recipients, algorithm and
    // content arrive already encoded and keep their own form.
    bool fIndefinite = false;

    // Works from the innermost SEQUENCE outwards, because a definite length can be written only
    // when the size of what it encloses is known. Replacing a part therefore never leaves a stale
    // outer length: damage stays where the test put it.
    Bytes Build() const
    {
        const Bytes eciBody = Cat({innerType, algorithm, content});
        const Bytes envBody =
            Cat({version, originator, recipients,
                 fIndefinite ? Wrap(BER_SEQUENCE, eciBody) : Tlv(BER_SEQUENCE, eciBody),
                 afterContentInfo});
        const Bytes env = fIndefinite ? Wrap(BER_SEQUENCE, envBody) : Tlv(BER_SEQUENCE, envBody);
        const Bytes explicit0 = fIndefinite ? Wrap(0xA0, env) : Tlv(0xA0, env);
        const Bytes body = Cat({contentType, explicit0});
        return fIndefinite ? Wrap(BER_SEQUENCE, body) : Tlv(BER_SEQUENCE, body);
    }
    // Writes the indefinite form: length octet 0x80, the content, then two zero octets as end of
    // contents. BER allows this only for constructed elements, so id must have bit 0x20 set, as
    // 0x30, 0xA0 and 0x24 do.
    static Bytes Wrap(BYTE id, const Bytes& content) { return Cat({{id, 0x80}, content, {0, 0}}); }
};

class MalformedEnvelope : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_alice.cert && m_alice.key);
        m_plain = RandomBytes(100, 4);
        // Triple DES takes three 8-byte keys, hence 24 bytes; the IV below is one 8-byte block.
        m_key = RandomBytes(24, 8);
        m_iv = RandomBytes(8, 9);
        m_valid.recipients = Tlv(BER_SET, Recipient(m_key));
        m_valid.algorithm =
            Tlv(BER_SEQUENCE, Cat({Oid(CMS_OID_DES_EDE3_CBC), Tlv(BER_OCTET_STRING, m_iv)}));
        // The 100 plaintext bytes are padded to 104. That is below 128, so the element header is
        // just two octets, a size that OpensTheFormsOtherWritersUse relies on when it cuts the
        // header off.
        m_valid.content = Tlv(BER_CONTEXT_0, Encrypt("DES-EDE3-CBC", m_key, m_iv, m_plain));
    }

    // A key-transport entry for Alice (by key identifier) carrying key.
    Bytes Recipient(const Bytes& key)
    {
        // The certificate must carry a subject key identifier, since the entry is matched through
        // it. The pointer still belongs to the certificate and must not be freed.
        const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(m_alice.cert.get());
        const Bytes keyId(ASN1_STRING_get0_data(ski),
                          ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski));
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, m_alice.key.get(), nullptr);
        // Goes in as the room in the buffer and comes back as the length written. 512 bytes hold
        // the result for RSA keys up to 4096 bits; the resize below trims the rest.
        size_t cb = 512;
        Bytes wrapped(cb);
        EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
        // PKCS #1 v1.5 padding has to agree with the rsaEncryption OID written into the entry
        // below. It can be set only after the init call.
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_encrypt(ctx, wrapped.data(), &cb, key.data(), key.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        wrapped.resize(cb);
        // Version 2 goes with a recipient named by key identifier, which is the [0] element after
        // it. The NULL is the parameter of the RSA algorithm.
        return Tlv(BER_SEQUENCE,
                   Cat({{BER_INTEGER, 1, 2},
                        Tlv(BER_CONTEXT_0, keyId),
                        Tlv(BER_SEQUENCE, Cat({Oid(CMS_OID_RSA_ENCRYPTION), {BER_NULL, 0}})),
                        Tlv(BER_OCTET_STRING, wrapped)}));
    }

    // Encrypts with OpenSSL directly, so the expected ciphertext does not come from the engine
    // under test. An empty iv means that the cipher takes none, as with RC4.
    static Bytes Encrypt(const char* cipher, const Bytes& key, const Bytes& iv, const Bytes& in)
    {
        // RC4 for the test's own envelopes, from the legacy provider beside the default one.
        static OSSL_PROVIDER* const s_pLegacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
        // The provider pointer is static: it is loaded on the first call and kept for the rest of
        // the process.
        EXPECT_NE(s_pLegacy, nullptr);
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
        if (c == nullptr) {
            ADD_FAILURE() << cipher;
            return {};
        }
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // Padding can add up to one block to the input, and 16 spare bytes cover the 8-byte blocks
        // of 3DES.
        Bytes out(in.size() + 16);
        int n1 = 0, n2 = 0;
        // The first init names only the cipher. The key length must be set before the key is
        // handed over, since RC4 accepts keys of different lengths; the second init then brings
        // key and IV.
        EXPECT_EQ(EVP_EncryptInit_ex(ctx, c, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())), 1);
        EXPECT_EQ(
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data()),
            1);
        EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())),
                  1);
        // For 3DES this writes the padded last block: 100 bytes give 96 from the update and 8
        // here. RC4 is a stream cipher and adds nothing, so n2 stays 0.
        EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2), 1);
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(c);
        out.resize(static_cast<size_t>(n1 + n2));
        return out;
    }

    // Opens whole and byte by byte; both must end alike.
    void ExpectOpens(const Bytes& envelope, HRESULT hr, const Bytes* pPlain)
    {
        // An envelope of 500 bytes is given first as one piece of 500, then as 500 pieces of 1.
        // The second run puts a piece boundary inside every header and length field.
        for (size_t piece : {envelope.size(), size_t{1}}) {
            SCOPED_TRACE(piece == 1 ? "byte by byte" : "whole");
            // An empty envelope makes the first piece size 0, so the test for 0 avoids a division
            // by zero. Both runs then have an empty list of pieces.
            const OpenResult r =
                OpenEnvelope(envelope, m_alice,
                             std::vector<size_t>(piece == 0 ? 0 : envelope.size() / piece, piece),
                             DecryptAt::HeaderObserver);
            EXPECT_EQ(r.hr, hr);
            // A refused envelope is judged by its code alone; whatever plaintext came out before
            // the error is not compared.
            if (SUCCEEDED(hr) && pPlain != nullptr) {
                EXPECT_TRUE(r.plain == *pPlain);
            }
        }
    }

    TestIdentity m_alice{"alice"};
    Bytes m_plain, m_key, m_iv;
    // The untouched starting point. Tests copy it and edit the copy, so one row cannot affect the
    // next.
    Parts m_valid;
};

TEST_F(MalformedEnvelope, OpensTheFormsOtherWritersUse)
{
    // RC4 as CryptoAPI makes it with a 40-bit key: eleven bytes of salt in the parameters,
    // appended to the key.
    const Bytes rc4Key = RandomBytes(5, 1);
    // 5 key bytes and 11 salt bytes make the 16-byte RC4 key used for the content. The recipient
    // entry carries only the first 5, so the reader has to find the salt in the algorithm
    // parameters and append it in that order.
    const Bytes salt = RandomBytes(11, 2);
    Parts salted = m_valid;
    salted.recipients = Tlv(BER_SET, Recipient(rc4Key));
    salted.algorithm = Tlv(BER_SEQUENCE, Cat({Oid(CMS_OID_RC4), Tlv(BER_OCTET_STRING, salt)}));
    salted.content = Tlv(BER_CONTEXT_0, Encrypt("RC4", Cat({rc4Key, salt}), {}, m_plain));
    // RC4 with NULL parameters and a 128-bit key.
    const Bytes key16 = RandomBytes(16, 3);
    Parts nullRc4 = m_valid;
    nullRc4.recipients = Tlv(BER_SET, Recipient(key16));
    nullRc4.algorithm = Tlv(BER_SEQUENCE, Cat({Oid(CMS_OID_RC4), {BER_NULL, 0}}));
    nullRc4.content = Tlv(BER_CONTEXT_0, Encrypt("RC4", key16, {}, m_plain));
    // Optional parts that are read past: originator information, unprotected attributes; a
    // ciphertext in nested constructed pieces; everything indefinite.
    Parts optional = m_valid;
    // The 40 zero bytes are no certificate, so this opens only if the originator's content is
    // skipped without being interpreted.
    optional.originator = Tlv(0xA0, Tlv(0xA0, Tlv(BER_OCTET_STRING, Bytes(40, 0x00))));
    optional.afterContentInfo = Tlv(0xA1, Tlv(BER_SEQUENCE, Oid("1.2.3.4")));
    // Drops the tag and the single length octet, leaving the 104 bytes of ciphertext.
    const Bytes cipher(m_valid.content.begin() + 2, m_valid.content.end());
    // Splits the ciphertext into 3 bytes, then 101 bytes one level deeper, then an empty piece.
    // Since 3 is not a multiple of the 8-byte block, the reader must carry a partial block from
    // one piece to the next.
    optional.content = Parts::Wrap(
        0xA0,
        Cat({Tlv(BER_OCTET_STRING, Bytes(cipher.begin(), cipher.begin() + 3)),
             Parts::Wrap(0x24, Tlv(BER_OCTET_STRING, Bytes(cipher.begin() + 3, cipher.end()))),
             Tlv(BER_OCTET_STRING, {})}));
    optional.fIndefinite = true;
    // No content in the envelope (sent apart): nothing to open.
    Parts detached = m_valid;
    // With the element gone, the encrypted content info ends after the algorithm. The expected
    // result is success with empty plaintext.
    detached.content.clear();
    const Bytes empty;
    // Rows hold references, so the Parts and the byte strings they name must live until the loop
    // is done.
    struct Row {
        const char* name;
        const Parts& parts;
        const Bytes& plain;
    } rows[] = {
        {"DER, 3DES", m_valid, m_plain},
        {"RC4 with salt", salted, m_plain},
        {"RC4 with NULL parameters", nullRc4, m_plain},
        {"optional parts and indefinite lengths", optional, m_plain},
        {"detached content", detached, empty},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ExpectOpens(row.parts.Build(), S_OK, &row.plain);
    }
}

TEST_F(MalformedEnvelope, RefusesMalformedInput)
{
    using Edit = std::function<void(Parts&)>;
    // Tag 0x80, then 0x88 saying that eight length octets follow, which spell 2^62 - 1. The length
    // itself is definite; only the levels around it are indefinite.
    const Bytes bigIndefiniteContent =
        Cat({{0x80, 0x88, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}});
    // An edit changes one thing in a valid envelope, so the expected code has a single cause.
    struct Row {
        const char* name;
        Edit edit;
        HRESULT hr;
    } rows[] = {
        {"signed data, not enveloped",
         [](Parts& p) { p.contentType = Oid("1.2.840.113549.1.7.2"); }, CRYPT_E_INVALID_MSG_TYPE},
        {"content type that is not an OID",
         [](Parts& p) {
             // A well-formed INTEGER, so it is the tag that is refused and not the length.
             p.contentType = {BER_INTEGER, 1, 0};
         },
         CRYPT_E_ASN1_BADTAG},
        {"padded OID arc",
         [](Parts& p) {
             // The arc starts with 0x80, which contributes only zero bits. BER requires the
             // shortest form, so the value 1 may not be written this way.
             p.contentType = {BER_OID, 2, 0x80, 0x01};
         },
         CRYPT_E_ASN1_CORRUPT},
        {"version beyond 32 bits", [](Parts& p) { p.version = {BER_INTEGER, 5, 1, 0, 0, 0, 0}; },
         CRYPT_E_ASN1_LARGE},
        {"negative version",
         [](Parts& p) {
             // A single 0xFF octet is -1 in two's complement. It gets the same code as the row
             // above, whose five octets spell 2^32: both lie outside an unsigned 32-bit range.
             p.version = {BER_INTEGER, 1, 0xFF};
         },
         CRYPT_E_ASN1_LARGE},
        {"empty version",
         [](Parts& p) {
             // An INTEGER needs at least one content octet.
             p.version = {BER_INTEGER, 0};
         },
         CRYPT_E_ASN1_CORRUPT},
        {"recipients in a SEQUENCE", [](Parts& p) { p.recipients[0] = BER_SEQUENCE; },
         CRYPT_E_ASN1_BADTAG},
        {"recipient of no known kind",
         [](Parts& p) {
             p.recipients = Tlv(BER_SET, {BER_NULL, 0});
         },
         CRYPT_E_ASN1_BADTAG},
        {"recipient entry with an extra element",
         [](Parts& p) {
             // Unpacks the SET and its one entry, adds a NULL to the entry and encodes both again.
             // The lengths then match, leaving the surplus element as the only fault.
             const BYTE* pb = p.recipients.data();
             size_t cb = p.recipients.size();
             BerTlv set, entry;
             ASSERT_EQ(ReadBerTlv(pb, cb, &set), S_OK);
             pb = set.pbContent;
             cb = set.cbContent;
             ASSERT_EQ(ReadBerTlv(pb, cb, &entry), S_OK);
             // A copy is needed because entry points into p.recipients, which is replaced below.
             Bytes body(entry.pbContent, entry.pbContent + entry.cbContent);
             body.insert(body.end(), {BER_NULL, 0});
             p.recipients = Tlv(BER_SET, Tlv(BER_SEQUENCE, body));
         },
         CRYPT_E_ASN1_CORRUPT},
        {"RC2, not offered",
         [](Parts& p) {
             // The parameter is well formed, so the OID alone decides the result.
             p.algorithm =
                 Tlv(BER_SEQUENCE,
                     Cat({Oid("1.2.840.113549.3.2"), Tlv(BER_OCTET_STRING, Bytes(8, 1))}));
         },
         CRYPT_E_UNKNOWN_ALGO},
        {"IV of 7 bytes",
         [](Parts& p) {
             // CBC needs an IV of exactly one block, 8 bytes for 3DES.
             p.algorithm =
                 Tlv(BER_SEQUENCE,
                     Cat({Oid(CMS_OID_DES_EDE3_CBC), Tlv(BER_OCTET_STRING, Bytes(7, 1))}));
         },
         CRYPT_E_BAD_ENCODE},
        {"no IV", [](Parts& p) { p.algorithm = Tlv(BER_SEQUENCE, Oid(CMS_OID_DES_EDE3_CBC)); },
         CRYPT_E_BAD_ENCODE},
        {"algorithm with two parameters",
         [](Parts& p) {
             p.algorithm = Tlv(BER_SEQUENCE, Cat({Oid(CMS_OID_DES_EDE3_CBC),
                                                  Tlv(BER_OCTET_STRING, Bytes(8, 1)),
                                                  {BER_NULL, 0}}));
         },
         CRYPT_E_ASN1_CORRUPT},
        {"ciphertext not a whole block",
         [](Parts& p) { p.content = Tlv(BER_CONTEXT_0, Bytes(7, 1)); }, NTE_BAD_DATA},
        {"piece that is not an OCTET STRING",
         [](Parts& p) {
             // The constructed form of [0] may hold only OCTET STRING pieces.
             p.content = Tlv(0xA0, {BER_INTEGER, 1, 0});
         },
         CRYPT_E_ASN1_BADTAG},
        {"ciphertext pieces nested too deep",
         [](Parts& p) {
             // The outer [0] and BER_MAX_DEPTH constructed strings inside it give BER_MAX_DEPTH +
             // 1 open levels, closed by as many end-of-contents pairs. The framing balances, so
             // only the depth can be refused.
             p.content = Cat({{0xA0, 0x80},
                              Repeat({0x24, 0x80}, BER_MAX_DEPTH),
                              {0x04, 0x00},
                              Repeat({0x00, 0x00}, BER_MAX_DEPTH + 1)});
         },
         CRYPT_E_ASN1_LARGE},
        {"wrapped key that does not open",
         [](Parts& p) { p.recipients[p.recipients.size() - 100] ^= 0x55; }, NTE_BAD_DATA},
        {"element after the encrypted content",
         [](Parts& p) {
             // A NULL stands where only the optional attributes may follow.
             p.afterContentInfo = {BER_NULL, 0};
         },
         CRYPT_E_ASN1_CORRUPT},
        {"content claimed far longer than given",
         [&](Parts& p) {
             // With definite lengths the enclosing levels would contradict the claim. Here nothing
             // does, and the four end-of-contents pairs that Build appends fall within the claimed
             // length, so input runs out inside the ciphertext.
             p.fIndefinite = true;
             p.content = bigIndefiniteContent;
         },
         CRYPT_E_STREAM_INSUFFICIENT_DATA},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh copy for each row keeps edits from piling up.
        Parts parts = m_valid;
        row.edit(parts);
        ExpectOpens(parts.Build(), row.hr, nullptr);
    }
}

TEST_F(MalformedEnvelope, RefusesBrokenFraming)
{
    const Bytes valid = m_valid.Build();
    Parts indefinite = m_valid;
    indefinite.fIndefinite = true;
    const Bytes validIndefinite = indefinite.Build();
    // The content is the last element of the DER form, so everything before it counts as header.
    // The row that cuts at cbHeader + 5 keeps the two octets of the content's own header and 3
    // bytes of ciphertext.
    const size_t cbHeader = valid.size() - m_valid.content.size();
    struct Row {
        const char* name;
        // Held by value, because the rows are built from temporaries. The row with the overlong
        // outer length replaces the first four octets (tag, 0x82 and two length octets) with a
        // header claiming 2^31 - 1 bytes, so valid must be between 256 and 65535 bytes long for
        // the cut to fit.
        Bytes in;
        // Input that stops before the header is complete gives CRYPT_E_STREAM_MSG_NOT_READY. Once
        // the content has been reached, a missing end gives CRYPT_E_STREAM_INSUFFICIENT_DATA, even
        // if only the last two zero octets are absent.
        HRESULT hr;
    } rows[] = {
        {"nothing", {}, CRYPT_E_STREAM_MSG_NOT_READY},
        {"a SET outside", Cat({{BER_SET}, Bytes(valid.begin() + 1, valid.end())}),
         CRYPT_E_ASN1_BADTAG},
        {"cut in the header", Bytes(valid.begin(), valid.begin() + 40),
         CRYPT_E_STREAM_MSG_NOT_READY},
        {"cut in the content", Bytes(valid.begin(), valid.begin() + cbHeader + 5),
         CRYPT_E_STREAM_INSUFFICIENT_DATA},
        {"indefinite, cut before the last end of contents",
         Bytes(validIndefinite.begin(), validIndefinite.end() - 2),
         CRYPT_E_STREAM_INSUFFICIENT_DATA},
        {"bytes after the message", Cat({valid, {0x00}}), CRYPT_E_ASN1_CORRUPT},
        {"a second message after the first", Cat({valid, valid}), CRYPT_E_ASN1_CORRUPT},
        {"outer length beyond the bytes given",
         Cat({{0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF}, Bytes(valid.begin() + 4, valid.end())}),
         CRYPT_E_STREAM_INSUFFICIENT_DATA},
        {"reserved length octet", {0x30, 0xFF}, CRYPT_E_ASN1_CORRUPT},
        {"end of contents at once", {0x30, 0x80, 0x00, 0x00}, CRYPT_E_ASN1_CORRUPT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ExpectOpens(row.in, row.hr, nullptr);
    }
}

} // namespace
