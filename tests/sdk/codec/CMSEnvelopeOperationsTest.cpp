/*
 * Checks the decoders for an SM2 ciphertext and for CMS enveloped data, the latter both from
 * memory and from a FILE stream. Input is either a fixture or DER put together here from Parts by
 * Build, and the wrappers around the decoders copy the returned arrays into plain structs and free
 * them. DecodeBoth sends the same octets down both paths so that ExpectSamePieces can compare the
 * results. For the OpenSSL fixtures the decoded pieces are then used to decrypt the message
 * through EVP calls, which shows that they are the right octets and not merely consistent ones.
 */
#include "sdk/codec/CMSEnvelopeOperations.h"

#include "tests/sdk/codec/Asn1TestSupport.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>

namespace {

using namespace asn1test;

using NodePtr = std::unique_ptr<NodeEx>;

// Takes ownership of an array the decoder made with new[] and returns a copy of its first n
// octets. The null test comes before n is used, so a length still at its starting value of -1 does
// no harm when there is no array.
template <class T> Bytes Take(T* p, int n)
{
    std::unique_ptr<T[]> owner(p);
    if (p == nullptr) return {};
    const BYTE* b = reinterpret_cast<const BYTE*>(p);
    return Bytes(b, b + n);
}

// ---- Independent checks through OpenSSL ----

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Gives null both when the file cannot be opened and when its PEM does not parse; the tests assert
// on the result before using the key.
PkeyPtr LoadKey(const std::string& name)
{
    FILE* fp = std::fopen(Asn1FixturePath(name).c_str(), "r");
    if (fp == nullptr) return nullptr;
    PkeyPtr key(PEM_read_PrivateKey(fp, nullptr, nullptr, nullptr));
    std::fclose(fp);
    return key;
}

// Works for SM2 and RSA alike, since the key selects the algorithm; for SM2 the input is the whole
// DER SM2Cipher, not its raw form. An empty result means that a step failed.
Bytes PkeyDecrypt(EVP_PKEY* key, const Bytes& in)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    // The first decrypt call has no output buffer and only asks for a size, which sizes the vector
    // for the second call.
    size_t n = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in.data(), in.size()) <= 0)
        return {};
    Bytes out(n);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in.data(), in.size()) <= 0) return {};
    // The size asked for first is an upper bound: for RSA it is the modulus length, while the key
    // inside has just 16 octets. The second call sets n to the real length, so the rest is cut
    // off.
    out.resize(n);
    return out;
}

// EVP padding is left on, so the final step checks the block padding and strips it. A wrong key or
// IV therefore shows either as an empty result or as text that differs from the expected message.
Bytes CbcDecrypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // Decryption may write up to one block more than it is given, hence the spare room; the resize
    // below trims it to the n1 + n2 octets written.
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) !=
            1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
        return {};
    out.resize(n1 + n2);
    return out;
}

Bytes SubjectKeyId(const std::string& certName)
{
    Bytes der = Asn1Fixture(certName);
    const unsigned char* p = der.data();
    // The extension's octets belong to the certificate, so they are copied into Bytes before the
    // owner frees it. No certificate or no identifier gives an empty result.
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, der.size()), X509_free);
    const ASN1_OCTET_STRING* ski = cert ? X509_get0_subject_key_id(cert.get()) : nullptr;
    if (ski == nullptr) return {};
    return Bytes(ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski));
}

// ---- SM2Cipher ----

struct Raw {
    ErrorCode code;
    Bytes raw;
};

Raw DecodeCipher(const Bytes& der)
{
    // Null and zero beforehand mean that a decoder which fails without touching its outputs yields
    // an empty raw value, which the refusal test relies on.
    BYTE* p = nullptr;
    int n = 0;
    ErrorCode code = Decode_SM2Cipher(der.data(), static_cast<int>(der.size()), &p, &n);
    return {code, Take(p, n)};
}

// An INTEGER as OpenSSL writes a non-negative number: no leading zero octets, one zero octet
// before a first octet of 0x80 or more.
Bytes MinimalInteger(Bytes v)
{
    // A zero is dropped only if the next octet has its high bit clear: 00 00 7f becomes 7f, but 00
    // 90 stays, because 90 alone would read as negative. The size test keeps one octet for the
    // number zero.
    while (v.size() > 1 && v[0] == 0 && (v[1] & 0x80) == 0)
        v.erase(v.begin());
    // Needed for a full-width coordinate such as 90 .. af, which becomes 33 octets with the 00 in
    // front. The value must not be empty, as its first octet is read here.
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    return Tlv(0x02, v);
}

TEST(Decode_SM2Cipher, ReturnsTheRawFormOfWhatOpensslEncrypts)
{
    for (const char* name : {"sm2-cipher.der", "sm2-cipher-short.der"}) {
        SCOPED_TRACE(name);
        Bytes der = Asn1Fixture(name);
        Raw r = DecodeCipher(der);
        ASSERT_EQ(VELM_OK, r.code);
        // Two coordinates and the hash, 32 octets apiece, make up the 96; the other 16 are C2,
        // which in SM2 is as long as the plaintext.
        ASSERT_EQ(96u + 16, r.raw.size());
        // x1 || y1 || C2 || C3 put back in SM2Cipher order gives openssl's octets again.
        Bytes x(r.raw.begin(), r.raw.begin() + 32), y(r.raw.begin() + 32, r.raw.begin() + 64);
        // C2 has no fixed length, so it is found as whatever lies between the 64 octets of
        // coordinates and the last 32. The DER has the hash before C2, so the two change places
        // when it is rebuilt.
        Bytes c2(r.raw.begin() + 64, r.raw.end() - 32), c3(r.raw.end() - 32, r.raw.end());
        EXPECT_EQ(ToHex(der), ToHex(Tlv(0x30, Cat({MinimalInteger(x), MinimalInteger(y),
                                                   Tlv(0x04, c3), Tlv(0x04, c2)}))));
    }
}

// Coordinates of 31, 32 and 33 octets must all come out as 32. The element tags play no part: four
// OCTET STRINGs decode just as INTEGERs do.
TEST(Decode_SM2Cipher, AlignsCoordinatesAndIgnoresTags)
{
    Bytes x31, x32, x33, y32, hash, c2 = Hex("c1 c2 c3");
    // The patterns start with different octets (12, 90, 00, f0 and 40), so a swapped part or a
    // shift by one shows up in the compared hex.
    for (int i = 0; i < 33; ++i) {
        x33.push_back(static_cast<BYTE>(0x12 + i));
        if (i < 32)
            x32.push_back(static_cast<BYTE>(0x90 + i)), y32.push_back(static_cast<BYTE>(i)),
                hash.push_back(static_cast<BYTE>(0xF0 ^ i));
        if (i < 31) x31.push_back(static_cast<BYTE>(0x40 + i));
    }
    // The expected raw values put C2 before the hash, the reverse of the DER beside them. With an
    // empty C2 the result is still a success and is 96 octets long.
    const struct {
        const char* what;
        Bytes der;
        Bytes raw;
    } cases[] = {
        {"31-octet x1 gets a leading zero",
         Tlv(0x30, Cat({Tlv(0x02, x31), Tlv(0x02, y32), Tlv(0x04, hash), Tlv(0x04, c2)})),
         Cat({Hex("00"), x31, y32, c2, hash})},
        {"33-octet x1 loses its first octet whatever it is",
         Tlv(0x30, Cat({Tlv(0x02, x33), Tlv(0x02, y32), Tlv(0x04, hash), Tlv(0x04, c2)})),
         Cat({Bytes(x33.begin() + 1, x33.end()), y32, c2, hash})},
        {"four OCTET STRINGs",
         Tlv(0x30, Cat({Tlv(0x04, x32), Tlv(0x04, y32), Tlv(0x04, hash), Tlv(0x04, c2)})),
         Cat({x32, y32, c2, hash})},
        {"empty C2",
         Tlv(0x30, Cat({Tlv(0x02, x32), Tlv(0x02, y32), Tlv(0x04, hash), Hex("04 00")})),
         Cat({x32, y32, hash})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Raw r = DecodeCipher(c.der);
        ASSERT_EQ(VELM_OK, r.code);
        EXPECT_EQ(ToHex(c.raw), ToHex(r.raw));
    }
}

TEST(Decode_SM2Cipher, RefusesOtherShapes)
{
    // These lengths sit just outside what is accepted: 34 is one more than the longest coordinate
    // that gets trimmed, and a 31-octet hash is refused although a 31-octet coordinate would be
    // padded.
    Bytes x32(32, 0x11), x34(34, 0x11), hash(32, 0x22), hash31(31, 0x22), c2 = Hex("33");
    // Two kinds of failure are told apart. Input that parses but is not four elements of the right
    // sizes gives the ASN.1 decode error, while input that yields no tree gives -1. The two octets
    // 30 00 fall in the second group although they are a well-formed empty SEQUENCE.
    const struct {
        const char* what;
        Bytes der;
        ErrorCode code;
    } cases[] = {
        {"fifth element",
         Tlv(0x30,
             Cat({Tlv(0x02, x32), Tlv(0x02, x32), Tlv(0x04, hash), Tlv(0x04, c2), Hex("05 00")})),
         VELM_E_ASN1_DECODE_FAILED},
        {"three elements", Tlv(0x30, Cat({Tlv(0x02, x32), Tlv(0x02, x32), Tlv(0x04, hash)})),
         VELM_E_ASN1_DECODE_FAILED},
        {"31-octet HASH",
         Tlv(0x30, Cat({Tlv(0x02, x32), Tlv(0x02, x32), Tlv(0x04, hash31), Tlv(0x04, c2)})),
         VELM_E_ASN1_DECODE_FAILED},
        {"34-octet x1",
         Tlv(0x30, Cat({Tlv(0x02, x34), Tlv(0x02, x32), Tlv(0x04, hash), Tlv(0x04, c2)})),
         VELM_E_ASN1_DECODE_FAILED},
        {"34-octet y1",
         Tlv(0x30, Cat({Tlv(0x02, x32), Tlv(0x02, x34), Tlv(0x04, hash), Tlv(0x04, c2)})),
         VELM_E_ASN1_DECODE_FAILED},
        {"a leaf", Tlv(0x04, x32), VELM_E_ASN1_DECODE_FAILED},
        {"not DER", Hex("30 80 02 01"), -1},
        {"too short", Hex("30 00"), -1},
        {"empty", {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Raw r = DecodeCipher(c.der);
        EXPECT_EQ(c.code, r.code);
        EXPECT_TRUE(r.raw.empty());
    }
}

TEST(Decode_SM2Cipher, TracesTheStepThatFailed)
{
    // The capture has to exist before the decoder runs, or the trace lines would be missed.
    TraceCapture capture(0xF);
    // Three elements, one short of the four required, so parsing succeeds and the element count is
    // what fails.
    Raw r = DecodeCipher(Tlv(0x30, Hex("02 01 01 02 01 01 04 00")));
    EXPECT_EQ(VELM_E_ASN1_DECODE_FAILED, r.code);
    const std::string text = capture.Text();
    EXPECT_NE(std::string::npos, text.find("(Decode_SM2Cipher -- Invalid SM2Cipher nodes number.)"
                                           "\t\t--Failed:(0xa0071041)"));
    EXPECT_NE(std::string::npos, text.find("--> ParseNodeEx"));
}

// ---- Envelopes ----

struct Envelope {
    ErrorCode code = 0;
    // Filled from whichever decoder ran. An empty value may mean a null pointer or an array of
    // length zero, because Take turns both into empty Bytes.
    Bytes rid, encryptedKey, parameters, content;
    std::string keyAlgorithm, contentAlgorithm;
    // Keeps the difference that Take loses: for empty parameters the memory decoder returns null
    // and the file decoder an array.
    bool parametersNull = false;
    // Set only by the memory path, to the octet just behind the content. It starts out nonzero so
    // that a decoder returning no content cannot pass the check for a closing zero.
    BYTE afterContent = 0xFF;
    // Set only by the file path, which returns a node describing where the content lies instead of
    // the content itself.
    NodePtr contentNode;
    long positionAfter = -1; // of the file decoder's stream, right after the call
};

// Frees the decoder's string after copying it, and checks that n leaves out the terminator, which
// must stand at p[n]. The check is an EXPECT because a fatal gtest assertion cannot be used in a
// function that returns a value.
std::string Text(char* p, int n)
{
    std::unique_ptr<char[]> owner(p);
    EXPECT_TRUE(p == nullptr || p[n] == 0);
    return p ? std::string(p, n) : std::string();
}

// The out-parameters both decoders share, collected into an Envelope after the call.
struct Outputs {
    BYTE *rid = nullptr, *key = nullptr, *params = nullptr;
    char *keyAlg = nullptr, *contentAlg = nullptr;
    int nRid = -1, nKey = -1, nParams = -1, nKeyAlg = -1, nContentAlg = -1;

    // Call this once per decode: it hands the arrays to owners that free them, and the pointers
    // here are not reset. It runs after failures too, so the tests can see that nothing was
    // returned.
    void CollectInto(Envelope* e)
    {
        e->rid = Take(rid, nRid);
        e->encryptedKey = Take(key, nKey);
        e->parametersNull = params == nullptr;
        e->parameters = Take(params, nParams);
        e->keyAlgorithm = Text(keyAlg, nKeyAlg);
        e->contentAlgorithm = Text(contentAlg, nContentAlg);
    }
};

Envelope DecodeData(const Bytes& der)
{
    Envelope e;
    Outputs o;
    BYTE* content = nullptr;
    int nContent = -1;
    e.code = Decode_CMSEnvelopeData(der.data(), static_cast<int>(der.size()), &o.rid, &o.nRid,
                                    &o.key, &o.nKey, &o.keyAlg, &o.nKeyAlg, &o.contentAlg,
                                    &o.nContentAlg, &o.params, &o.nParams, &content, &nContent);
    // Has to come before Take, which frees the array that this octet belongs to.
    if (content != nullptr) e.afterContent = content[nContent];
    e.content = Take(content, nContent);
    o.CollectInto(&e);
    return e;
}

Envelope DecodeFile(FILE* fp)
{
    Envelope e;
    Outputs o;
    NodeEx* node = nullptr;
    e.code = Decode_CMSEnvelopeFile(fp, &o.rid, &o.nRid, &o.key, &o.nKey, &o.keyAlg, &o.nKeyAlg,
                                    &o.contentAlg, &o.nContentAlg, &o.params, &o.nParams, &node);
    // Taken before the content is read below, so that it shows where the decoder itself left the
    // stream.
    e.positionAfter = fp != nullptr ? std::ftell(fp) : -1;
    o.CollectInto(&e);
    e.contentNode.reset(node);
    // The values must be read here, while the stream is open; in DecodeBoth the file goes out of
    // scope before the caller gets the node.
    if (node != nullptr) {
        // The content as the file decryption streams it: the values the node points at.
        auto read = [&](const NodeEx* n) {
            Bytes v(n->nValueLength);
            EXPECT_EQ(VELM_OK, ReadNodeSourceEx(n, n->ullValueOffset, n->nValueLength, v.data()));
            e.content.insert(e.content.end(), v.begin(), v.end());
        };
        // A primitive node holds the content itself. In a constructed one the content is the
        // children's values joined in order, without their headers: 04 02 cc dd and 04 01 ee give
        // cc dd ee.
        if (node->vetNodes.empty()) read(node);
        for (const auto& child : node->vetNodes)
            read(child.get());
    }
    return e;
}

// The return value is the result from memory, and the one from the file goes through the pointer.
Envelope DecodeBoth(const Bytes& der, Envelope* fromFile)
{
    TempFile file(der);
    *fromFile = DecodeFile(file.Get());
    return DecodeData(der);
}

// Leaves out the null flag for the parameters, the octet after the content, the node and the
// position, since the two paths differ there or only one of them sets the field.
void ExpectSamePieces(const Envelope& memory, const Envelope& file)
{
    EXPECT_EQ(memory.code, file.code);
    EXPECT_EQ(memory.rid, file.rid);
    EXPECT_EQ(memory.encryptedKey, file.encryptedKey);
    EXPECT_EQ(memory.keyAlgorithm, file.keyAlgorithm);
    EXPECT_EQ(memory.contentAlgorithm, file.contentAlgorithm);
    EXPECT_EQ(memory.parameters, file.parameters);
    EXPECT_EQ(memory.content, file.content);
}

TEST(Decode_CMSEnvelope, OpensTheSm2EnvelopeThatOpensslAssembled)
{
    Envelope file;
    Envelope e = DecodeBoth(Asn1Fixture("sm2-env.der"), &file);
    ASSERT_EQ(VELM_OK, e.code);
    ExpectSamePieces(e, file);
    // The recipient is named by subject key identifier, and rid is the bare identifier without its
    // tag and length.
    EXPECT_EQ(ToHex(SubjectKeyId("sm2-cert.der")), ToHex(e.rid));
    EXPECT_EQ("1.2.156.10197.1.301.3", e.keyAlgorithm);
    EXPECT_EQ("1.2.156.10197.1.104", e.contentAlgorithm);
    EXPECT_EQ("00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f", ToHex(e.parameters));
    // The encrypted key is the value of its OCTET STRING, which for SM2 is a complete SM2Cipher in
    // DER. That is why it can go straight to OpenSSL here and to DecodeCipher below.
    EXPECT_EQ(ToHex(Asn1Fixture("sm2-cipher.der")), ToHex(e.encryptedKey));
    EXPECT_EQ(0, e.afterContent);

    // The pieces open the envelope: SM2 gives the session key, SM4-CBC the message.
    PkeyPtr key = LoadKey("sm2-key.pem");
    ASSERT_NE(nullptr, key);
    Bytes sessionKey = PkeyDecrypt(key.get(), e.encryptedKey);
    EXPECT_EQ("01 23 45 67 89 ab cd ef fe dc ba 98 76 54 32 10", ToHex(sessionKey));
    EXPECT_EQ(Asn1Fixture("message.txt"),
              CbcDecrypt(EVP_sm4_cbc(), sessionKey, e.parameters, e.content));

    Raw raw = DecodeCipher(e.encryptedKey);
    ASSERT_EQ(VELM_OK, raw.code);
    EXPECT_EQ(96u + 16, raw.raw.size());
}

// The BER fixture has its content in several pieces, so decrypting it also proves that the pieces
// are joined in the right order and without their headers.
TEST(Decode_CMSEnvelope, OpensOpensslRsaEnvelopesInDerAndBer)
{
    PkeyPtr key = LoadKey("rsa-key.pem");
    ASSERT_NE(nullptr, key);
    const struct {
        const char* envelope;
        const char* plaintext;
    } cases[] = {{"rsa-env.der", "message.txt"}, {"rsa-env-ber.der", "content.txt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.envelope);
        Envelope file;
        Envelope e = DecodeBoth(Asn1Fixture(c.envelope), &file);
        ASSERT_EQ(VELM_OK, e.code);
        ExpectSamePieces(e, file);
        EXPECT_EQ(ToHex(SubjectKeyId("rsa-cert.der")), ToHex(e.rid));
        EXPECT_EQ("1.2.840.113549.1.1.1", e.keyAlgorithm);
        EXPECT_EQ("2.16.840.1.101.3.4.1.2", e.contentAlgorithm);
        // One AES block, the IV length that CBC needs.
        EXPECT_EQ(16u, e.parameters.size());
        Bytes contentKey = PkeyDecrypt(key.get(), e.encryptedKey);
        EXPECT_EQ(Asn1Fixture(c.plaintext),
                  CbcDecrypt(EVP_aes_128_cbc(), contentKey, e.parameters, e.content));
    }
    Envelope file;
    // Decoded again because the results in the loop are gone. Only the children are counted: the
    // file behind the node has already gone out of scope, so its values must not be read now.
    DecodeBoth(Asn1Fixture("rsa-env-ber.der"), &file);
    EXPECT_EQ(3u, file.contentNode->vetNodes.size()); // the pieces of the stream, kept
}

// The toolkit's layout, with one part replaced per row.
struct Parts {
    // These members are complete elements with tag and length, so a test can change a tag or a
    // shape as well as a value. Members left empty add nothing to the encoding.
    Bytes rid = Tlv(0x80, Hex("01 02 03 04"));
    // The identifier reads 1.2.156.10197.1.301.3: 2a is 1*40+2, 81 1c is 1*128+28 = 156, cf 55 is
    // 79*128+85 = 10197, and 82 2d is 2*128+45 = 301. The NULL behind it matters, as an algorithm
    // without a second element is refused.
    Bytes keyAlgorithm =
        Tlv(0x30, Cat({Tlv(0x06, Hex("2a 81 1c cf 55 01 82 2d 03")), Hex("05 00")}));
    Bytes encryptedKey = Tlv(0x04, Hex("aa bb"));
    Bytes contentAlgorithm =
        Tlv(0x30, Cat({Tlv(0x06, Hex("2a 81 1c cf 55 01 68")), Tlv(0x04, Hex("10 11 12 13"))}));
    Bytes content = Tlv(0x80, Hex("cc dd"));
    Bytes beforeRecipients; // an originatorInfo
    int recipients = 1;
    Bytes afterContent; // an extra element of EncryptedContentInfo
};

// Built from the inside out, because an element's length can be written only once its value is
// complete. The fixed 02 01 02 is a version number, INTEGER 2, in the recipient and again in the
// enveloped data.
Bytes Build(const Parts& p)
{
    Bytes recipient = Tlv(0x30, Cat({Hex("02 01 02"), p.rid, p.keyAlgorithm, p.encryptedKey}));
    Bytes recipients;
    // Repeats the same recipient, so a count of two differs from the accepted layout in nothing
    // but the number of recipients.
    for (int i = 0; i < p.recipients; ++i)
        recipients = Cat({recipients, recipient});
    Bytes encryptedContentInfo = Tlv(0x30, Cat({Tlv(0x06, Hex("2a 81 1c cf 55 06 01 04 02 01")),
                                                p.contentAlgorithm, p.content, p.afterContent}));
    Bytes envelopedData = Tlv(0x30, Cat({Hex("02 01 02"), p.beforeRecipients, Tlv(0x31, recipients),
                                         encryptedContentInfo}));
    return Tlv(0x30,
               Cat({Tlv(0x06, Hex("2a 81 1c cf 55 06 01 04 02 03")), Tlv(0xA0, envelopedData)}));
}

TEST(Decode_CMSEnvelope, ReadsTheLayoutsItAccepts)
{
    Parts plain;
    Parts constructed;
    constructed.content = Tlv(0xA0, Cat({Tlv(0x04, Hex("cc dd")), Tlv(0x04, Hex("ee"))}));
    // One piece inside a constructed element must give the same content as a primitive one, so the
    // number of children cannot be what decides the form.
    Parts single;
    single.content = Tlv(0xA0, Tlv(0x04, Hex("cc dd ee")));
    // The IV element is present but has length zero. That is accepted, unlike an algorithm with no
    // IV element at all.
    Parts emptyParameters;
    emptyParameters.contentAlgorithm =
        Tlv(0x30, Cat({Tlv(0x06, Hex("2a 81 1c cf 55 01 68")), Hex("04 00")}));
    Parts otherTags; // tags and versions are the caller's concern
    otherTags.rid = Tlv(0x04, Hex("01 02 03 04"));
    otherTags.content = Tlv(0x04, Hex("cc dd"));
    const struct {
        const char* what;
        Parts parts;
        const char* content;
        bool parameters;
    } cases[] = {
        {"plain", plain, "cc dd", true},
        {"constructed content, two pieces", constructed, "cc dd ee", true},
        {"constructed content, one piece", single, "cc dd ee", true},
        {"empty parameters", emptyParameters, "cc dd", false},
        {"other tags", otherTags, "cc dd", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Envelope file;
        Envelope e = DecodeBoth(Build(c.parts), &file);
        ASSERT_EQ(VELM_OK, e.code);
        ExpectSamePieces(e, file);
        EXPECT_EQ("01 02 03 04", ToHex(e.rid));
        EXPECT_EQ("aa bb", ToHex(e.encryptedKey));
        EXPECT_EQ("1.2.156.10197.1.301.3", e.keyAlgorithm);
        EXPECT_EQ("1.2.156.10197.1.104", e.contentAlgorithm);
        EXPECT_EQ(c.content, ToHex(e.content));
        EXPECT_EQ(c.parameters ? "10 11 12 13" : "", ToHex(e.parameters));
        // Empty parameters: none from memory, an empty array from a file.
        EXPECT_EQ(!c.parameters, e.parametersNull);
        EXPECT_FALSE(file.parametersNull);
    }
}

// Nearly all the hand-built rows change one thing in a layout that is otherwise accepted, so the
// refusal can be put down to that change.
TEST(Decode_CMSEnvelope, RefusesOtherShapes)
{
    Parts originator;
    originator.beforeRecipients = Tlv(0xA0, Tlv(0x30, Hex("05 00")));
    Parts two;
    two.recipients = 2;
    Parts issuerSerial;
    issuerSerial.rid = Tlv(0x30, Cat({Tlv(0x30, Hex("05 00")), Hex("02 01 07")}));
    Parts noKeyParameters;
    noKeyParameters.keyAlgorithm = Tlv(0x30, Tlv(0x06, Hex("2a 81 1c cf 55 01 82 2d 03")));
    // Tag 24 is a constructed OCTET STRING. The content may come in pieces like this, but the
    // encrypted key may not.
    Parts constructedKey;
    constructedKey.encryptedKey = Tlv(0x24, Tlv(0x04, Hex("aa bb")));
    Parts noIv;
    noIv.contentAlgorithm = Tlv(0x30, Tlv(0x06, Hex("2a 81 1c cf 55 01 68")));
    Parts constructedIv;
    constructedIv.contentAlgorithm =
        Tlv(0x30, Cat({Tlv(0x06, Hex("2a 81 1c cf 55 01 68")), Tlv(0x30, Hex("04 00"))}));
    Parts extraContent;
    extraContent.afterContent = Hex("05 00");
    Parts badOid;
    badOid.keyAlgorithm = Tlv(0x30, Cat({Hex("06 00"), Hex("05 00")}));
    // The octets 2a 03 would be a valid identifier, 1.2.3, so only the tag is wrong. Other tags
    // are accepted on the recipient identifier and the content, but not here.
    Parts notAnOid;
    notAnOid.contentAlgorithm =
        Tlv(0x30, Cat({Tlv(0x04, Hex("2a 03")), Tlv(0x04, Hex("10 11 12 13"))}));

    // The envelope error stands for a tree that parses but has the wrong shape, and -1 for octets
    // that do not parse or an identifier that cannot be turned into text. The row "not DER"
    // announces 256 octets and has two.
    const struct {
        const char* what;
        Bytes der;
        ErrorCode code;
    } cases[] = {
        {"issuer and serial number (openssl)", Asn1Fixture("rsa-env-issuer.der"),
         VELM_E_INVALID_CMS_ENVELOPE},
        {"two recipients (openssl)", Asn1Fixture("rsa-env-two.der"), VELM_E_INVALID_CMS_ENVELOPE},
        {"originatorInfo", Build(originator), VELM_E_INVALID_CMS_ENVELOPE},
        {"two recipients", Build(two), VELM_E_INVALID_CMS_ENVELOPE},
        {"rid a SEQUENCE", Build(issuerSerial), VELM_E_INVALID_CMS_ENVELOPE},
        {"key algorithm without parameters", Build(noKeyParameters), VELM_E_INVALID_CMS_ENVELOPE},
        {"constructed encryptedKey", Build(constructedKey), VELM_E_INVALID_CMS_ENVELOPE},
        {"content algorithm without IV", Build(noIv), VELM_E_INVALID_CMS_ENVELOPE},
        {"constructed IV", Build(constructedIv), VELM_E_INVALID_CMS_ENVELOPE},
        {"four elements of encryptedContentInfo", Build(extraContent), VELM_E_INVALID_CMS_ENVELOPE},
        {"signed data (openssl)", Asn1Fixture("rsa-signed.der"), VELM_E_INVALID_CMS_ENVELOPE},
        {"a certificate (openssl)", Asn1Fixture("rsa-cert.der"), VELM_E_INVALID_CMS_ENVELOPE},
        {"empty object identifier", Build(badOid), -1},
        {"OCTET STRING for an object identifier", Build(notAnOid), -1},
        {"not DER", Hex("30 82 01 00 06 03"), -1},
        {"empty", {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Envelope file;
        Envelope e = DecodeBoth(c.der, &file);
        EXPECT_EQ(c.code, e.code);
        EXPECT_EQ(c.code, file.code);
        // No piece may come back from a failed call, even when the fault lies in a later element
        // than the pieces already seen.
        EXPECT_TRUE(e.rid.empty() && e.encryptedKey.empty() && e.keyAlgorithm.empty() &&
                    e.content.empty());
        EXPECT_TRUE(file.rid.empty() && !file.contentNode);
    }
}

// Null is allowed for an output and its length. The memory call asks for the content alone, and
// the file call for nothing, which leaves it a pure check of the shape.
TEST(Decode_CMSEnvelope, ReturnsOnlyThePiecesAskedFor)
{
    Bytes der = Build(Parts());
    BYTE* content = nullptr;
    int nContent = 0;
    ASSERT_EQ(VELM_OK, Decode_CMSEnvelopeData(der.data(), static_cast<int>(der.size()), nullptr,
                                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, &content, &nContent));
    EXPECT_EQ("cc dd", ToHex(Take(content, nContent)));
    TempFile file(der);
    EXPECT_EQ(VELM_OK,
              Decode_CMSEnvelopeFile(file.Get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

// A tag and a definite length of n, without the value.
Bytes Header(BYTE tag, uint64_t n)
{
    // Writes the header alone, so a length can be claimed without holding the value in memory.
    // Below 0x80 the length is one octet; above, a count comes first: 300 gives 82 01 2c and 1 GiB
    // gives 84 40 00 00 00.
    Bytes out{tag};
    if (n < 0x80) {
        out.push_back(static_cast<BYTE>(n));
        return out;
    }
    Bytes len;
    for (; n != 0; n >>= 8)
        len.insert(len.begin(), static_cast<BYTE>(n));
    out.push_back(static_cast<BYTE>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
    return out;
}

// An envelope file whose recipient identifier (or encrypted key) claims cbHuge octets: the
// file is sparse, a hundred octets on disk around a hole of that size.
void WriteHugeItemEnvelope(FILE* fp, bool fHugeKey, uint64_t cbHuge)
{
    const Parts p;
    const Bytes hugeHeader = Header(fHugeKey ? 0x04 : 0x80, cbHuge);
    // What stands in the recipient ahead of the huge item; the next line has what follows it.
    // Together they keep the field order the same whichever of the two items is huge.
    const Bytes before = Cat({Hex("02 01 02"), fHugeKey ? Cat({p.rid, p.keyAlgorithm}) : Bytes{}});
    const Bytes after = fHugeKey ? Bytes{} : Cat({p.keyAlgorithm, p.encryptedKey});
    // From here outwards the sizes are added up by hand, each including cbHuge, because Tlv would
    // need the value itself. The lengths must agree with the file, or it would be refused as
    // malformed and not for its size.
    const uint64_t cbRecipient = before.size() + hugeHeader.size() + cbHuge + after.size();
    const Bytes encryptedContentInfo =
        Tlv(0x30,
            Cat({Tlv(0x06, Hex("2a 81 1c cf 55 06 01 04 02 01")), p.contentAlgorithm, p.content}));
    const Bytes recipientHeader = Header(0x30, cbRecipient);
    const uint64_t cbRecipients = recipientHeader.size() + cbRecipient;
    const Bytes recipientsHeader = Header(0x31, cbRecipients);
    // The 3 is the version element 02 01 02 written in head below.
    const uint64_t cbEnveloped =
        3 + recipientsHeader.size() + cbRecipients + encryptedContentInfo.size();
    const Bytes envelopedHeader = Header(0x30, cbEnveloped);
    const uint64_t cbExplicit = envelopedHeader.size() + cbEnveloped;
    const Bytes type = Tlv(0x06, Hex("2a 81 1c cf 55 06 01 04 02 03"));
    const Bytes explicitHeader = Header(0xA0, cbExplicit);
    const uint64_t cbRoot = type.size() + explicitHeader.size() + cbExplicit;
    const Bytes head =
        Cat({Header(0x30, cbRoot), type, explicitHeader, envelopedHeader, Hex("02 01 02"),
             recipientsHeader, recipientHeader, before, hugeHeader});
    const Bytes tail = Cat({after, encryptedContentInfo});
    ASSERT_EQ(head.size(), std::fwrite(head.data(), 1, head.size(), fp));
    // Skips the value without writing it. Seeking does not lengthen the file by itself; writing
    // the tail behind the gap does, and the gap reads as zeros.
    ASSERT_EQ(0, fseeko(fp, static_cast<off_t>(cbHuge), SEEK_CUR));
    ASSERT_EQ(tail.size(), std::fwrite(tail.data(), 1, tail.size(), fp));
    // Rewinding cannot report a failed write, so the flush is checked first.
    ASSERT_EQ(0, std::fflush(fp));
    std::rewind(fp);
}

TEST(Decode_CMSEnvelopeFile, RefusesHugeKeyItemsBeforeAllocatingThem)
{
    constexpr uint64_t kGiB = 1ull << 30;
    for (bool fHugeKey : {false, true}) {
        SCOPED_TRACE(fHugeKey ? "encrypted key of 1 GiB" : "identifier of 1 GiB");
        TempFile file;
        WriteHugeItemEnvelope(file.Get(), fHugeKey, kGiB);
        EXPECT_EQ(VELM_E_INVALID_CMS_ENVELOPE, DecodeFile(file.Get()).code);
    }
    // The same file with items of an ordinary size opens.
    TempFile file;
    // The same writer with a 20-octet identifier is accepted, which shows that the layout is sound
    // and that the size caused the refusal above.
    WriteHugeItemEnvelope(file.Get(), false, 20);
    EXPECT_EQ(VELM_OK, DecodeFile(file.Get()).code);
}

// Here the items are really present, so both decoders see well-formed input and must refuse it for
// its size alone. The sizes lie over the limits without marking exactly where these are.
TEST(Decode_CMSEnvelope, RefusesOversizedItems)
{
    Parts bigId, bigKey, bigIv, bigOid;
    bigId.rid = Tlv(0x80, Bytes(9000, 0x11));
    bigKey.encryptedKey = Tlv(0x04, Bytes(9000, 0x22));
    bigIv.contentAlgorithm =
        Tlv(0x30, Cat({Tlv(0x06, Hex("2a 81 1c cf 55 01 68")), Tlv(0x04, Bytes(9000, 0x33))}));
    // Each 01 is a complete arc, so this is a valid identifier of 1101 octets, and as text it
    // would run to over 2200 characters. It gets the envelope error, not the -1 of an unreadable
    // identifier.
    Bytes longOid = Hex("2a");
    longOid.insert(longOid.end(), 1100, 0x01);
    bigOid.keyAlgorithm = Tlv(0x30, Cat({Tlv(0x06, longOid), Hex("05 00")}));
    const struct {
        const char* name;
        Parts parts;
    } kCases[] = {{"identifier", bigId}, {"encrypted key", bigKey}, {"IV", bigIv}, {"OID", bigOid}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Envelope fromFile;
        Envelope fromMemory = DecodeBoth(Build(c.parts), &fromFile);
        EXPECT_EQ(VELM_E_INVALID_CMS_ENVELOPE, fromMemory.code);
        EXPECT_EQ(VELM_E_INVALID_CMS_ENVELOPE, fromFile.code);
    }
}

TEST(Decode_CMSEnvelopeFile, LeavesTheStreamWhereItWas)
{
    // One envelope that opens, one refused for its shape, and one that ends in the middle of its
    // length, so the position is checked on success and on two kinds of failure.
    for (const Bytes& der :
         {Asn1Fixture("sm2-env.der"), Asn1Fixture("rsa-env-two.der"), Hex("30 81")}) {
        SCOPED_TRACE(der.size());
        TempFile file(der);
        // Starting at 1 tells restoring the position apart from merely rewinding to 0.
        ASSERT_EQ(0, std::fseek(file.Get(), 1, SEEK_SET));
        Envelope e = DecodeFile(file.Get());
        EXPECT_EQ(1, e.positionAfter);
        // Running into the end of the file while decoding must not leave an error set on the
        // caller's stream either.
        EXPECT_EQ(0, std::ferror(file.Get()));
    }
    EXPECT_EQ(-1, DecodeFile(nullptr).code);
}

} // namespace
