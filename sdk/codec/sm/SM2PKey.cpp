/*
 * Signs, verifies, encrypts and decrypts with SM2 keys held in OpenSSL EVP_PKEY objects, checks
 * certificate signatures, and builds and decodes such keys. A key's group name or explicit
 * parameters decide its curve: signing and verifying hand EC keys on other curves to OpenSSL's own
 * ECDSA, while encryption and decryption refuse them. Signing and verifying work from one block of
 * facts, read on first use, attached to the key and guarded by a global lock. Small DER readers
 * and writers convert between fixed 32-byte values and the ASN.1 signature and envelope. With a
 * null output pointer the signing and cipher functions only report a buffer size.
 */
#include "sdk/codec/sm/SM2PKey.h"

#include "sdk/codec/sm/SM2.h"
#include "sdk/codec/sm/SM2ASN1.h"
#include "sdk/codec/sm/SM2Curve.h"
#include "sdk/codec/sm/SM3.h"
#include "sdk/codec/sm/SMObjects.h"

#include <cstring>
#include <mutex>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <vector>

namespace {

BNPtr GetBNParam(const EVP_PKEY* pkey, const char* pszName)
{
    // Starting from null makes OpenSSL allocate the number, so the returned BNPtr owns it.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, pszName, &bn) != 1) return nullptr;
    return BNPtr(bn);
}

bool IsECKey(const EVP_PKEY* pkey)
{
    // Both type names are needed: SM2_NewKey makes "SM2" keys for the recommended curve and "EC"
    // keys for the test curve.
    return pkey != nullptr && (EVP_PKEY_is_a(pkey, "EC") || EVP_PKEY_is_a(pkey, "SM2"));
}

// Whether the key's explicit parameters are those of the curve.
bool HasCurveParameters(const EVP_PKEY* pkey, const SM2Curve& curve)
{
    // p and n are compared as numbers because the curve holds them as BIGNUMs. Its a and b are
    // byte arrays, so the key's values are padded to 32 bytes first; a value too large for that
    // makes the padding fail and the curves differ.
    BNPtr p = GetBNParam(pkey, OSSL_PKEY_PARAM_EC_P), a = GetBNParam(pkey, OSSL_PKEY_PARAM_EC_A),
          b = GetBNParam(pkey, OSSL_PKEY_PARAM_EC_B),
          n = GetBNParam(pkey, OSSL_PKEY_PARAM_EC_ORDER);
    if (!p || !a || !b || !n) return false;
    unsigned char ab[32], bb[32];
    if (BN_cmp(p.get(), curve.p) != 0 || BN_cmp(n.get(), curve.n) != 0 ||
        BN_bn2binpad(a.get(), ab, 32) != 32 || BN_bn2binpad(b.get(), bb, 32) != 32 ||
        std::memcmp(ab, curve.a, 32) != 0 || std::memcmp(bb, curve.b, 32) != 0)
        return false;
    // Room for an uncompressed point with 66-byte coordinates: 1 + 2 * 66 = 133.
    unsigned char g[133];
    size_t cbG = 0;
    if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_EC_GENERATOR, g, sizeof(g), &cbG) !=
        1)
        return false;
    // The generator may be encoded compressed or uncompressed, so it is decoded and compared as a
    // point, not byte by byte.
    BNCtxPtr ctx(BN_CTX_new());
    ECPointPtr point(EC_POINT_new(curve.group));
    return ctx && point && EC_POINT_oct2point(curve.group, point.get(), g, cbG, ctx.get()) == 1 &&
           EC_POINT_cmp(curve.group, point.get(), EC_GROUP_get0_generator(curve.group),
                        ctx.get()) == 0;
}

// Returns the SM2 curve number or 0. A key that reports a group name is judged by that name alone;
// the parameter comparison is reached only when no name can be read.
int CurveOfKey(const EVP_PKEY* pkey)
{
    if (!IsECKey(pkey)) return 0;
    char name[64];
    size_t cbName = 0;
    if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name),
                                       &cbName) == 1) {
        // A named group is an SM2 curve only when its object is the recommended curve's.
        int nid = OBJ_txt2nid(name);
        // The NID_undef test comes first because an unknown name and an unregistered object would
        // otherwise both be NID_undef and count as equal.
        return nid != NID_undef && nid == SMObjectToOpenSSLNID(SMNID_CHINA_SM2_256)
                   ? SMNID_CHINA_SM2_256
                   : 0;
    }
    for (int nid : {SMNID_CHINA_SM2_256, SMNID_CHINA_SM2_TEST_256}) {
        const SM2Curve* curve = GetSM2Curve(nid);
        if (curve != nullptr && HasCurveParameters(pkey, *curve)) return nid;
    }
    return 0;
}

bool ToBytes32(const BIGNUM* bn, unsigned char* pb)
{
    // The sign is tested separately because BN_bn2binpad writes only the magnitude. A value of
    // 2^256 or more does not fit and gives -1, so it is refused.
    return bn != nullptr && !BN_is_negative(bn) && BN_bn2binpad(bn, pb, 32) == 32;
}

// An ASN1_INTEGER that is a non-negative number of at most 32 bytes, as 32 bytes.
bool IntegerToBytes32(const ASN1_INTEGER* ai, unsigned char* pb)
{
    // OpenSSL marks a negative INTEGER with a type of its own, so this test refuses negative
    // values too.
    if (ai == nullptr || ASN1_STRING_type(ai) != V_ASN1_INTEGER) return false;
    BNPtr bn(ASN1_INTEGER_to_BN(ai, nullptr));
    return ToBytes32(bn.get(), pb);
}

// The ECDSA route for EC keys on other curves.
int StockSign(EVP_PKEY* pkey, unsigned char* pbSig, size_t* pcbSig, const unsigned char* pbTbs,
              size_t cbTbs)
{
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return -1;
    // A null pbSig passes straight through, and EVP_PKEY_sign then reports the size in *pcbSig.
    // Its various failure codes become -1.
    return EVP_PKEY_sign(ctx.get(), pbSig, pcbSig, pbTbs, cbTbs) == 1 ? 1 : -1;
}

int StockVerify(EVP_PKEY* pkey, const unsigned char* pbSig, size_t cbSig,
                const unsigned char* pbTbs, size_t cbTbs)
{
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return -1;
    // A signature that does not match and an operation that fails both give -1, the same
    // convention as SM2_VerifyDigestDER.
    return EVP_PKEY_verify(ctx.get(), pbSig, cbSig, pbTbs, cbTbs) == 1 ? 1 : -1;
}

// The longest DER SEQUENCE { INTEGER r, INTEGER s } of 32-byte values.
constexpr size_t kMaxSignatureDER = 2 + 2 * (2 + 33);

// An upper bound that assumes both coordinates need a sign byte. For a 16-byte message the content
// is 70 + 34 + 18 = 122 bytes, and the SEQUENCE header makes 124.
size_t MaxCipherDER(size_t cbMessage)
{
    int content = 2 * (2 + 33) + (2 + 32) +
                  ASN1_object_size(0, static_cast<int>(cbMessage), V_ASN1_OCTET_STRING);
    return static_cast<size_t>(ASN1_object_size(1, content, V_ASN1_SEQUENCE));
}

// DER SEQUENCE { INTEGER r, INTEGER s } of two 32-byte values, written without number objects.
size_t WriteSignatureDER(const unsigned char* pbR, const unsigned char* pbS, unsigned char* pbOut)
{
    // The two header bytes are filled in last, when the content length is known. It is at most 70,
    // so one length byte is enough.
    unsigned char* p = pbOut + 2;
    for (const unsigned char* v : {pbR, pbS}) {
        size_t skip = 0;
        // Stopping at 31 keeps one byte of an all-zero value, which is then written as 02 01 00
        // and not as an empty INTEGER.
        while (skip < 31 && v[skip] == 0)
            ++skip;
        const size_t pad = (v[skip] & 0x80) != 0 ? 1 : 0; // stays a positive INTEGER
        // A value starting 80 has skip 0 and pad 1, giving 33 bytes; one starting 00 7F has skip 1
        // and pad 0, giving 31.
        const size_t cb = 32 - skip + pad;
        *p++ = V_ASN1_INTEGER;
        *p++ = static_cast<unsigned char>(cb);
        if (pad != 0) *p++ = 0;
        std::memcpy(p, v + skip, 32 - skip);
        p += 32 - skip;
    }
    pbOut[0] = V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED;
    pbOut[1] = static_cast<unsigned char>(p - pbOut - 2);
    return static_cast<size_t>(p - pbOut);
}

// One element of the tag with a definite length in its shortest form; *ppb advances past it.
bool ReadElementDER(const unsigned char** ppb, const unsigned char* pbEnd, int nTag,
                    const unsigned char** ppContent, size_t* pcbContent)
{
    // Works on a copy, so the caller's pointer and outputs stay untouched when the element is
    // refused.
    const unsigned char* p = *ppb;
    // The whole identifier octet is compared, so callers must add V_ASN1_CONSTRUCTED to the tag of
    // a SEQUENCE.
    if (pbEnd - p < 2 || p[0] != nTag) return false;
    size_t cb = p[1];
    p += 2;
    if ((cb & 0x80) != 0) {
        const size_t cbLength = cb & 0x7F;
        // Refuses the indefinite form (no length bytes), lengths of more than four bytes and a
        // leading zero length byte. The count of remaining bytes is tested before p[0] is read.
        if (cbLength == 0 || cbLength > 4 || static_cast<size_t>(pbEnd - p) < cbLength || p[0] == 0)
            return false;
        cb = 0;
        for (size_t i = 0; i < cbLength; ++i)
            cb = (cb << 8) | p[i];
        p += cbLength;
        // Lengths below 128 must use the short form: 81 80 is accepted, 81 20 is not.
        if (cb < 0x80) return false;
    }
    // Comparing with the bytes left, instead of forming p + cb first, keeps a huge length from
    // producing a pointer outside the buffer.
    if (cb > static_cast<size_t>(pbEnd - p)) return false;
    *ppContent = p;
    *pcbContent = cb;
    *ppb = p + cb;
    return true;
}

// One INTEGER that is a non-negative number of at most 32 bytes, as 32 bytes; *ppb advances past
// it. Both forms peers write are read: minimal DER, and the fixed form that keeps a 32-byte
// value's leading zero octets.
bool ReadIntegerDER(const unsigned char** ppb, const unsigned char* pbEnd, unsigned char* pbOut)
{
    const unsigned char* p = nullptr;
    size_t cb = 0;
    if (!ReadElementDER(ppb, pbEnd, V_ASN1_INTEGER, &p, &cb)) return false;
    // 33 bytes are let through here because a 32-byte value with its top bit set carries a zero
    // sign byte. The cursor has already moved past the element, so callers must give up on false
    // and not retry.
    if (cb == 0 || cb > 33 || (p[0] & 0x80) != 0) return false; // empty, too long, negative
    // Drops the sign byte and any kept leading zeros but leaves at least one byte, so zero stays
    // readable.
    while (cb > 1 && p[0] == 0) {
        ++p;
        --cb;
    }
    // Catches 33 bytes that did not start with zero, which is a number above 256 bits.
    if (cb > 32) return false;
    std::memset(pbOut, 0, 32);
    // Right-aligns the number: the INTEGER 02 01 05 becomes 31 zero bytes and then 05.
    std::memcpy(pbOut + 32 - cb, p, cb);
    return true;
}

// Exactly one signature SEQUENCE { INTEGER r, INTEGER s } and nothing after it.
bool ReadSignatureDER(const unsigned char* pbSig, size_t cbSig, unsigned char* pbR,
                      unsigned char* pbS)
{
    const unsigned char* p = pbSig;
    const unsigned char* pbEnd = pbSig + cbSig;
    const unsigned char* pbContent = nullptr;
    size_t cbContent = 0;
    // The size limit is 72 bytes, enough for the fixed form as well. After the read p must stand
    // at the end, which refuses bytes that trail the SEQUENCE.
    if (cbSig > kMaxSignatureDER ||
        !ReadElementDER(&p, pbEnd, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, &pbContent, &cbContent) ||
        p != pbEnd)
        return false;
    const unsigned char* pbContentEnd = pbContent + cbContent;
    // The order matters: each read moves pbContent on, so r is taken first and s second, and the
    // last test refuses a third element.
    return ReadIntegerDER(&pbContent, pbContentEnd, pbR) &&
           ReadIntegerDER(&pbContent, pbContentEnd, pbS) && pbContent == pbContentEnd;
}

// The INTEGER of a 32-byte coordinate with every byte kept (33 with a sign byte).
unsigned char* WriteCoordinateDER(const unsigned char* pbValue, unsigned char* p)
{
    // Without the sign byte a coordinate with its top bit set would read back as a negative
    // number.
    const int cbSign = (pbValue[0] & 0x80) != 0 ? 1 : 0;
    // Writes the tag and length and moves p to where the content starts.
    ASN1_put_object(&p, 0, 32 + cbSign, V_ASN1_INTEGER, V_ASN1_UNIVERSAL);
    if (cbSign != 0) *p++ = 0;
    std::memcpy(p, pbValue, 32);
    return p + 32;
}

// Returns the position after the element so that calls can be chained. The length is narrowed to
// int, so the caller must bound it, as SM2CipherRawToDER does.
unsigned char* WriteOctetStringDER(const unsigned char* pbValue, size_t cbValue, unsigned char* p)
{
    ASN1_put_object(&p, 0, static_cast<int>(cbValue), V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL);
    std::memcpy(p, pbValue, cbValue);
    return p + cbValue;
}

// What a key's SM2 operations need, read once and kept with the key: reading parameters through
// the provider costs more than a signature, and Z more than a verification's hashing.
struct SM2KeyFacts {
    int nid; // 0: no SM2 key
    // x and y hold the public point, padded to 32 bytes each, only while this is true.
    bool havePublic;
    unsigned char x[32], y[32];
    bool haveZ; // Z of the default identity, on the recommended curve
    unsigned char z[32];
    bool haveSignKey; // the recommended curve's prepared private key
    // Derived from the private key, which is why the whole structure lives in OpenSSL's secure
    // heap and is wiped when freed.
    SM2P256SignKey signKey;
};

// OpenSSL calls this when it frees the key. The pointer is null for a key whose facts were never
// read, and freeing null does nothing.
void FreeKeyFacts(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*)
{
    OPENSSL_secure_clear_free(ptr, sizeof(SM2KeyFacts));
}

// A copied key reads its own facts again.
int DupKeyFacts(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** ppFrom, int, long, void*)
{
    *ppFrom = nullptr;
    // OpenSSL stores the null set above in the copy. Handing on the pointer would leave two keys
    // owning one block and free it twice; returning 0 would make the copying of the key fail.
    return 1;
}

// Expects a zeroed block, so the early return below leaves each flag false.
void ReadKeyFacts(const EVP_PKEY* pkey, SM2KeyFacts* f)
{
    f->nid = GetSM2CurveOfKey(pkey);
    if (f->nid == 0) return;
    // The mark lets the reads below fail without leaving entries in the caller's error queue.
    ERR_set_mark();
    f->havePublic = GetSM2PublicKeyBytes(pkey, f->x, f->y) == 1;
    // Z is prepared for the recommended curve only; on the test curve SM2_VerifySignedData hashes
    // the data without it.
    f->haveZ = f->havePublic && f->nid == SMNID_CHINA_SM2_256 &&
               _SM2_CalculateDefaultZValue(f->x, f->y, f->z) == 1;
    const SM2Curve* curve = GetSM2Curve(f->nid);
    // Only a curve with the fast implementation gets a prepared key. For others d stays null,
    // haveSignKey is false, and pkey_ec_sign reads the private key again for each signature.
    BNPtr d(curve != nullptr && curve->bFast ? GetSM2PrivateKey(pkey) : nullptr);
    unsigned char db[32];
    // The conditions run in order: the scalar must fit 32 bytes and be in range before a signing
    // key is prepared from it.
    f->haveSignKey = d && BN_bn2binpad(d.get(), db, 32) == 32 && SM2P256_IsScalarInRange(db) &&
                     SM2P256_PrepareSignKey(db, &f->signKey);
    OPENSSL_cleanse(db, sizeof(db));
    // A public key has no private part to read: an answer, not a failure.
    ERR_pop_to_mark();
}

// One lock serves the facts of every key. It is held only to look up or attach a pointer, never
// while facts are read, so slow provider calls on one key do not block the others.
std::mutex g_keyFactsLock;

// The key's facts, read on first use; null only when memory runs out. The facts never change
// once attached, and live as long as the key.
const SM2KeyFacts* KeyFacts(const EVP_PKEY* pkey)
{
    // The index is registered once, on the first call, and the language makes that initialisation
    // thread-safe. If it fails, later calls return null as well.
    static const int s_index =
        EVP_PKEY_get_ex_new_index(0, nullptr, nullptr, DupKeyFacts, FreeKeyFacts);
    if (s_index < 0) return nullptr;
    // OpenSSL's ex_data is per object but not locked: every access goes under one lock.
    auto key = const_cast<EVP_PKEY*>(pkey);
    {
        std::lock_guard<std::mutex> lock(g_keyFactsLock);
        if (void* known = EVP_PKEY_get_ex_data(key, s_index))
            return static_cast<const SM2KeyFacts*>(known);
    }
    // Zeroed memory is required, since ReadKeyFacts sets only what it finds.
    auto facts = static_cast<SM2KeyFacts*>(OPENSSL_secure_zalloc(sizeof(SM2KeyFacts)));
    if (facts == nullptr) return nullptr;
    ReadKeyFacts(pkey, facts);
    std::lock_guard<std::mutex> lock(g_keyFactsLock);
    // The lookup is repeated because the lock was free during the reading. The block attached
    // first must win: other threads may already hold a pointer to it.
    if (void* known = EVP_PKEY_get_ex_data(key, s_index)) {
        // Another thread was first.
        OPENSSL_secure_clear_free(facts, sizeof(SM2KeyFacts));
        return static_cast<const SM2KeyFacts*>(known);
    }
    if (EVP_PKEY_set_ex_data(key, s_index, facts) != 1) {
        OPENSSL_secure_clear_free(facts, sizeof(SM2KeyFacts));
        return nullptr;
    }
    return facts;
}

} // namespace

int GetSM2CurveOfKey(const EVP_PKEY* pkey)
{
    ERR_set_mark();
    int nid = CurveOfKey(pkey);
    // Missing parameters are an answer here, not an error.
    ERR_pop_to_mark();
    return nid;
}

// Returns 1 only when both coordinates were written. On 0 the contents of pbX must not be used,
// since x may have been stored before y failed.
int GetSM2PublicKeyBytes(const EVP_PKEY* pkey, unsigned char* pbX, unsigned char* pbY)
{
    if (!IsECKey(pkey) || pbX == nullptr || pbY == nullptr) return 0;
    BNPtr x = GetBNParam(pkey, OSSL_PKEY_PARAM_EC_PUB_X);
    BNPtr y = GetBNParam(pkey, OSSL_PKEY_PARAM_EC_PUB_Y);
    return ToBytes32(x.get(), pbX) && ToBytes32(y.get(), pbY) ? 1 : 0;
}

// The caller owns the result and must free it. Null means there is no EC key, no private part or
// no memory.
BIGNUM* GetSM2PrivateKey(const EVP_PKEY* pkey)
{
    if (!IsECKey(pkey)) return nullptr;
    BNPtr d = GetBNParam(pkey, OSSL_PKEY_PARAM_PRIV_KEY);
    if (!d) return nullptr;
    // The private number is moved to the secure heap, and the flag below asks OpenSSL's number
    // routines to take their constant-time paths with it.
    BNPtr secure(BN_secure_new());
    if (!secure || !BN_copy(secure.get(), d.get())) return nullptr;
    BN_set_flags(secure.get(), BN_FLG_CONSTTIME);
    return secure.release();
}

// The raw form is 04, x, y, message, hash; the DER form is x, y, hash, message, so the last two
// parts change places. *pcbDER is the capacity on entry and the written length on return.
int SM2CipherRawToDER(const unsigned char* pbRaw, size_t cbRaw, unsigned char* pbDER,
                      size_t* pcbDER)
{
    // An empty message is refused by the <= test. The upper limit keeps the int sizes below from
    // overflowing once headers are added.
    if (pbRaw == nullptr || pcbDER == nullptr || cbRaw <= SM2_CIPHER_OVERHEAD || pbRaw[0] != 0x04 ||
        cbRaw > 0x7FFFFFFF - 256)
        return 0;
    const size_t cbMessage = cbRaw - SM2_CIPHER_OVERHEAD;
    // This answer is the upper bound; the call that writes reports the exact length.
    if (pbDER == nullptr) {
        *pcbDER = MaxCipherDER(cbMessage);
        return 1;
    }
    // The coordinates keep their leading zero octets, so a 16-byte key always gives 122 to 124
    // bytes: the layout peers of the envelope format read.
    const unsigned char* pbX = pbRaw + 1;
    const unsigned char* pbY = pbRaw + 33;
    const unsigned char* pbC2 = pbRaw + 65;
    const unsigned char* pbC3 = pbRaw + 65 + cbMessage;
    // The exact size, known before anything is written. With a 16-byte message and both top bits
    // clear it is 34 + 34 + 34 + 18 = 120, or 122 with the SEQUENCE header; each sign byte adds
    // one.
    const int cbContent = (2 + 32 + ((pbX[0] & 0x80) != 0 ? 1 : 0)) +
                          (2 + 32 + ((pbY[0] & 0x80) != 0 ? 1 : 0)) + (2 + 32) +
                          ASN1_object_size(0, static_cast<int>(cbMessage), V_ASN1_OCTET_STRING);
    const int cb = ASN1_object_size(1, cbContent, V_ASN1_SEQUENCE);
    if (*pcbDER < static_cast<size_t>(cb)) {
        ERR_raise(ERR_LIB_EC, EC_R_BUFFER_TOO_SMALL);
        return 0;
    }
    unsigned char* p = pbDER;
    ASN1_put_object(&p, 1, cbContent, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    p = WriteCoordinateDER(pbX, p);
    p = WriteCoordinateDER(pbY, p);
    p = WriteOctetStringDER(pbC3, 32, p);
    p = WriteOctetStringDER(pbC2, cbMessage, p);
    *pcbDER = static_cast<size_t>(p - pbDER);
    return 1;
}

// The reverse of SM2CipherRawToDER. The input is parsed in full even for a size query, so that
// answer is exact and malformed input fails at once.
int SM2CipherDERToRaw(const unsigned char* pbDER, size_t cbDER, unsigned char* pbRaw,
                      size_t* pcbRaw)
{
    if (pbDER == nullptr || pcbRaw == nullptr || cbDER == 0 || cbDER > 0x7FFFFFFF) return 0;
    const unsigned char* p = pbDER;
    const unsigned char* pbEnd = pbDER + cbDER;
    const unsigned char *pbContent = nullptr, *pbHash = nullptr, *pbC2 = nullptr;
    size_t cbContent = 0, cbHash = 0, cbC2 = 0;
    unsigned char x[32], y[32];
    if (!ReadElementDER(&p, pbEnd, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, &pbContent, &cbContent) ||
        p != pbEnd) {
        ERR_raise(ERR_LIB_EC, EC_R_DECODE_ERROR);
        return 0;
    }
    const unsigned char* pbContentEnd = pbContent + cbContent;
    // Each read continues where the one before stopped, so the order of the conditions is the
    // order of the fields. The hash must be 32 bytes and the message not empty.
    if (!ReadIntegerDER(&pbContent, pbContentEnd, x) ||
        !ReadIntegerDER(&pbContent, pbContentEnd, y) ||
        !ReadElementDER(&pbContent, pbContentEnd, V_ASN1_OCTET_STRING, &pbHash, &cbHash) ||
        !ReadElementDER(&pbContent, pbContentEnd, V_ASN1_OCTET_STRING, &pbC2, &cbC2) ||
        pbContent != pbContentEnd || cbHash != 32 || cbC2 == 0) {
        ERR_raise(ERR_LIB_EC, EC_R_INVALID_ENCODING);
        return 0;
    }
    const size_t cbRaw = SM2_CIPHER_OVERHEAD + cbC2;
    if (pbRaw == nullptr) {
        *pcbRaw = cbRaw;
        return 1;
    }
    if (*pcbRaw < cbRaw) {
        ERR_raise(ERR_LIB_EC, EC_R_BUFFER_TOO_SMALL);
        return 0;
    }
    pbRaw[0] = 0x04;
    std::memcpy(pbRaw + 1, x, 32);
    std::memcpy(pbRaw + 33, y, 32);
    // The message goes before the hash here, although the DER form holds them the other way round.
    std::memcpy(pbRaw + 65, pbC2, cbC2);
    std::memcpy(pbRaw + 65 + cbC2, pbHash, 32);
    *pcbRaw = cbRaw;
    return 1;
}

// Returns 1 on success. On an SM2 curve a buffer that is too small gives 0 and other failures give
// -1.
int pkey_ec_sign(EVP_PKEY* pkey, unsigned char* pbSig, size_t* pcbSig, const unsigned char* pbTbs,
                 size_t cbTbs)
{
    if (!IsECKey(pkey) || pcbSig == nullptr || (pbTbs == nullptr && cbTbs != 0)) return -1;
    const SM2KeyFacts* facts = KeyFacts(pkey);
    if (facts == nullptr) return -1;
    const int nid = facts->nid;
    if (nid == 0) return StockSign(pkey, pbSig, pcbSig, pbTbs, cbTbs);
    // The buffer must hold the longest signature, 72 bytes, even though the one written may be
    // shorter, because the length is known only after signing.
    const bool fits = pbSig != nullptr && *pcbSig >= kMaxSignatureDER;
    if (fits && facts->haveSignKey && cbTbs <= 32) {
        unsigned char r[32], s[32];
        if (SM2_SignPrepared(facts->signKey, pbTbs, cbTbs, r, s) != 1) return -1;
        *pcbSig = WriteSignatureDER(r, s, pbSig);
        return 1;
    }
    // Size queries, short buffers and keys without a prepared form.
    unsigned char db[32];
    // The private key is fetched only when a signature can be written. SM2_SignDigestDER settles
    // size queries and short buffers before it looks for the key, so null is fine for those.
    BNPtr d(fits ? GetSM2PrivateKey(pkey) : nullptr);
    const bool haveD = d && BN_bn2binpad(d.get(), db, 32) == 32;
    const int result = SM2_SignDigestDER(nid, haveD ? db : nullptr, pbTbs, cbTbs, pbSig, pcbSig);
    OPENSSL_cleanse(db, sizeof(db));
    return result;
}

// Returns 1 for a good signature and -1 for anything else, so callers cannot tell a mismatch from
// a failure.
int pkey_ec_verify(EVP_PKEY* pkey, const unsigned char* pbSig, size_t cbSig,
                   const unsigned char* pbTbs, size_t cbTbs)
{
    if (!IsECKey(pkey) || pbSig == nullptr || pbTbs == nullptr) return -1;
    const SM2KeyFacts* facts = KeyFacts(pkey);
    if (facts == nullptr) return -1;
    const int nid = facts->nid;
    if (nid == 0) return StockVerify(pkey, pbSig, cbSig, pbTbs, cbTbs);
    return facts->havePublic
               ? SM2_VerifyDigestDER(nid, facts->x, facts->y, pbSig, cbSig, pbTbs, cbTbs)
               : -1;
}

int SM2_IsSigningDigest(int nDigestNid)
{
    switch (nDigestNid) {
    case NID_sha1:
    case NID_sha224:
    case NID_sha256:
    case NID_sha384:
    case NID_sha512: return 1;
    // The OpenSSL number of SM3 is looked up at run time, so it cannot be a case label. The
    // NID_undef test keeps an unknown digest from matching a failed lookup.
    default: return nDigestNid != NID_undef && nDigestNid == SMObjectToOpenSSLNID(SMNID_SM3);
    }
}

int pkey_ec_ctrl(int nType, int, void* p2)
{
    // -2 is OpenSSL's customary answer for a control that is not supported. The digest control is
    // only checked here and nothing is stored.
    if (nType != EVP_PKEY_CTRL_MD) return -2;
    const auto* md = static_cast<const EVP_MD*>(p2);
    if (md == nullptr || !SM2_IsSigningDigest(EVP_MD_get_type(md))) {
        ERR_raise(ERR_LIB_EC, EC_R_INVALID_DIGEST_TYPE);
        return 0;
    }
    return 1;
}

// Returns 1 or -1, never 0. The digest must have at least 32 bytes, and only its first 32 are
// used.
int SM2_VerifyDigestDER(int nid, const unsigned char* pbX, const unsigned char* pbY,
                        const unsigned char* pbSig, size_t cbSig, const unsigned char* pbE,
                        size_t cbE)
{
    unsigned char r[32], s[32];
    const SM2Curve* curve = GetSM2Curve(nid);
    if (curve == nullptr || pbX == nullptr || pbY == nullptr || pbSig == nullptr ||
        pbE == nullptr || cbE < 32 || !ReadSignatureDER(pbSig, cbSig, r, s))
        return -1;
    // The fast route works on the bytes directly; the rest of the function builds number objects
    // for the general one.
    if (curve->bFast) return SM2P256_Verify(pbE, r, s, pbX, pbY) ? 1 : -1;
    ECDSASigPtr sig(ECDSA_SIG_new());
    BNPtr br(BN_bin2bn(r, 32, nullptr)), bs(BN_bin2bn(s, 32, nullptr));
    BNPtr xA(BN_bin2bn(pbX, 32, nullptr)), yA(BN_bin2bn(pbY, 32, nullptr)),
        e(BN_bin2bn(pbE, 32, nullptr));
    if (!sig || !br || !bs || !xA || !yA || !e ||
        ECDSA_SIG_set0(sig.get(), br.get(), bs.get()) != 1)
        return -1;
    // ECDSA_SIG_set0 took ownership of r and s when it succeeded. Releasing them earlier would
    // leak them on failure, and not at all would free them twice.
    br.release();
    bs.release();
    return _SM2_verify(sig.get(), xA.get(), yA.get(), e.get(), curve->nid) == 1 ? 1 : -1;
}

// The checks run in a fixed order: size query, buffer, then private key. pkey_ec_sign relies on
// this when it passes a null pbD.
int SM2_SignDigestDER(int nid, const unsigned char* pbD, const unsigned char* pbE, size_t cbE,
                      unsigned char* pbSig, size_t* pcbSig)
{
    if (GetSM2Curve(nid) == nullptr || pcbSig == nullptr) return -1;
    if (pbSig == nullptr) {
        *pcbSig = kMaxSignatureDER;
        return 1;
    }
    if (*pcbSig < kMaxSignatureDER) {
        ERR_raise(ERR_LIB_EC, EC_R_BUFFER_TOO_SMALL);
        return 0;
    }
    if (pbD == nullptr) {
        ERR_raise(ERR_LIB_EC, EC_R_MISSING_PRIVATE_KEY);
        return -1;
    }
    unsigned char r[32], s[32];
    if (SM2_SignBytes(nid, pbE, cbE, pbD, nullptr, r, s) != 1) return -1;
    *pcbSig = WriteSignatureDER(r, s, pbSig);
    return 1;
}

// A size query needs neither the curve nor the public point and gives an upper bound. Otherwise
// the message is encrypted to the raw form first and then rewritten as DER.
int SM2_EncryptToDER(int nid, const unsigned char* pbX, const unsigned char* pbY,
                     const unsigned char* pbIn, size_t cbIn, unsigned char* pbOut, size_t* pcbOut)
{
    if (pcbOut == nullptr || pbIn == nullptr || cbIn == 0 || cbIn > 0x7FFFFF00) return -1;
    if (pbOut == nullptr) {
        *pcbOut = MaxCipherDER(cbIn);
        return 1;
    }
    BNPtr xP(pbX != nullptr ? BN_bin2bn(pbX, 32, nullptr) : nullptr),
        yP(pbY != nullptr ? BN_bin2bn(pbY, 32, nullptr) : nullptr);
    std::vector<unsigned char> raw(cbIn + SM2_CIPHER_OVERHEAD);
    if (!xP || !yP || !_SM2_encrypt(nid, pbIn, cbIn, xP.get(), yP.get(), raw.data())) return -1;
    // Carries the capacity in and the written length out, so the caller's *pcbOut changes only on
    // success.
    size_t cb = *pcbOut;
    if (!SM2CipherRawToDER(raw.data(), raw.size(), pbOut, &cb)) {
        // SM2CipherRawToDER returns 0 for each kind of failure, so the newest queued error tells a
        // short buffer (0) from the rest (-1).
        return ERR_GET_REASON(ERR_peek_last_error()) == EC_R_BUFFER_TOO_SMALL ? 0 : -1;
    }
    *pcbOut = cb;
    return 1;
}

int SM2_DecryptDER(int nid, const BIGNUM* d, const unsigned char* pbIn, size_t cbIn,
                   unsigned char* pbOut, size_t* pcbOut)
{
    if (pcbOut == nullptr || pbIn == nullptr) return -1;
    size_t cbRaw = 0;
    // The first pass checks the encoding and yields the raw size. The message length follows from
    // it exactly, so a size query needs no private key.
    if (!SM2CipherDERToRaw(pbIn, cbIn, nullptr, &cbRaw)) return -1;
    const size_t cbMessage = cbRaw - SM2_CIPHER_OVERHEAD;
    if (pbOut == nullptr) {
        *pcbOut = cbMessage;
        return 1;
    }
    if (*pcbOut < cbMessage) {
        ERR_raise(ERR_LIB_EC, EC_R_BUFFER_TOO_SMALL);
        return 0;
    }
    if (d == nullptr) {
        ERR_raise(ERR_LIB_EC, EC_R_MISSING_PRIVATE_KEY);
        return -1;
    }
    std::vector<unsigned char> raw(cbRaw);
    // The second pass fills the raw buffer, whose size came from the same input.
    if (!SM2CipherDERToRaw(pbIn, cbIn, raw.data(), &cbRaw) ||
        !_SM2_decrypt(nid, raw.data(), cbRaw, d, pbOut))
        return -1;
    *pcbOut = cbMessage;
    return 1;
}

int pkey_sm2_encrypt(EVP_PKEY* pkey, unsigned char* pbOut, size_t* pcbOut,
                     const unsigned char* pbIn, size_t cbIn)
{
    const int nid = GetSM2CurveOfKey(pkey);
    if (nid == 0) {
        ERR_raise(ERR_LIB_EC, EC_R_INVALID_CURVE);
        return -1;
    }
    unsigned char x[32], y[32];
    // In a size query x and y stay unfilled; SM2_EncryptToDER returns before it would read them.
    if (pbOut != nullptr && !GetSM2PublicKeyBytes(pkey, x, y)) return -1;
    return SM2_EncryptToDER(nid, x, y, pbIn, cbIn, pbOut, pcbOut);
}

int pkey_sm2_decrypt(EVP_PKEY* pkey, unsigned char* pbOut, size_t* pcbOut,
                     const unsigned char* pbIn, size_t cbIn)
{
    const int nid = GetSM2CurveOfKey(pkey);
    if (nid == 0) {
        ERR_raise(ERR_LIB_EC, EC_R_INVALID_CURVE);
        return -1;
    }
    // A size query leaves d null, so the private key is not copied when only the length is wanted.
    BNPtr d(pbOut != nullptr ? GetSM2PrivateKey(pkey) : nullptr);
    return SM2_DecryptDER(nid, d.get(), pbIn, cbIn, pbOut, pcbOut);
}

namespace {

// The extent of the first element inside a DER SEQUENCE: the to-be-signed part of a
// certificate. False when the outer element or the first inner one is not well formed.
bool FirstElement(const unsigned char* pb, size_t cb, const unsigned char** ppElement,
                  size_t* pcbElement)
{
    // Reads one tag and length within n bytes and sets the header and content sizes. 30 82 01 0A
    // gives a header of 4 and a content of 266. Unlike ReadElementDER it accepts any single-byte
    // tag and does not insist on the shortest length form.
    auto header = [](const unsigned char* p, size_t n, size_t* pcbHeader, size_t* pcbContent) {
        if (n < 2 || (p[0] & 0x1F) == 0x1F) return false;
        size_t len = p[1], h = 2;
        if (len & 0x80) {
            const size_t bytes = len & 0x7F;
            if (bytes == 0 || bytes > 4 || n < 2 + bytes) return false;
            len = 0;
            for (size_t i = 0; i < bytes; ++i)
                len = (len << 8) | p[2 + i];
            h += bytes;
        }
        // n - h cannot wrap, because n was already shown to cover the whole header.
        if (len > n - h) return false;
        *pcbHeader = h;
        *pcbContent = len;
        return true;
    };
    size_t h = 0, len = 0;
    if (cb == 0 || pb[0] != 0x30 || !header(pb, cb, &h, &len)) return false;
    const unsigned char* inner = pb + h;
    size_t ih = 0, ilen = 0;
    // The limit is the outer content length, not cb, so the inner element cannot reach past its
    // parent.
    if (!header(inner, len, &ih, &ilen)) return false;
    *ppElement = inner;
    *pcbElement = ih + ilen;
    return true;
}

} // namespace

// Returns 1 for a good signature, 0 for one that is refused, malformed encoding included, and -1
// when the arguments or the key do not allow a check.
int SM2_VerifySignedData(EVP_PKEY* pkey, const unsigned char* pbData, size_t cbData,
                         const unsigned char* pbSig, size_t cbSig)
{
    if (!IsECKey(pkey) || pbData == nullptr || pbSig == nullptr) return -1;
    const SM2KeyFacts* facts = KeyFacts(pkey);
    if (facts == nullptr || facts->nid == 0 || !facts->havePublic) return -1;
    unsigned char e[32];
    SM3_CTX ctx;
    SM3_Init(&ctx);
    // On the recommended curve the digest is SM3(Z || data) with Z of the default identity; on the
    // test curve it is SM3(data).
    if (facts->nid == SMNID_CHINA_SM2_256) {
        if (!facts->haveZ) return -1;
        SM3_Update(&ctx, facts->z, sizeof(facts->z));
    }
    SM3_Update(&ctx, pbData, cbData);
    SM3_Final(e, &ctx);
    // This looks up the same facts again, but they are attached by now, so only the lock is paid
    // for.
    return pkey_ec_verify(pkey, pbSig, cbSig, e, sizeof(e)) == 1 ? 1 : 0;
}

int SM2_VerifyCertificate(const X509* cert, EVP_PKEY* issuerKey)
{
    if (cert == nullptr) return -1;
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(&sig, &alg, cert);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    // Other signature algorithms are turned away with -1 before the certificate is encoded.
    if (sig == nullptr || oid == nullptr || OBJ_obj2nid(oid) != SMObjectToOpenSSLNID(SMNID_SM2_SM3))
        return -1;
    // The certificate as it was read (OpenSSL keeps that encoding), so the signed bytes are
    // exactly the issuer's.
    unsigned char* der = nullptr;
    const int cbDer = i2d_X509(cert, &der);
    // i2d_X509 allocated the buffer, and tbs points into it, so it must stay alive until the
    // verification below has returned.
    OpenSSLBytes owned(der);
    const unsigned char* tbs = nullptr;
    size_t cbTbs = 0;
    if (cbDer <= 0 || !FirstElement(der, static_cast<size_t>(cbDer), &tbs, &cbTbs)) return -1;
    return SM2_VerifySignedData(issuerKey, tbs, cbTbs, ASN1_STRING_get0_data(sig),
                                static_cast<size_t>(ASN1_STRING_length(sig)));
}

namespace {

// The curve named by the parameters of an SM2_PRIVATEKEY: an OID or explicit parameters.
int CurveOfParameters(const ASN1_TYPE* params)
{
    if (params == nullptr) return 0;
    if (params->type == V_ASN1_OBJECT) {
        char oid[64];
        // The final 1 asks for the dotted number instead of a name, which also works for an OID
        // that OpenSSL has no name for.
        if (OBJ_obj2txt(oid, sizeof(oid), params->value.object, 1) <= 0) return 0;
        const SMObjectInfo* o = FindSMObjectByOID(oid);
        // The table may know the OID as something other than a curve, so both curve numbers are
        // checked explicitly.
        return o != nullptr &&
                       (o->nNumber == SMNID_CHINA_SM2_256 || o->nNumber == SMNID_CHINA_SM2_TEST_256)
                   ? o->nNumber
                   : 0;
    }
    if (params->type != V_ASN1_SEQUENCE) return 0;
    unsigned char* der = nullptr;
    const int cb = i2d_ASN1_TYPE(params, &der);
    OpenSSLBytes owned(der);
    // The decoder advances p, so a second pointer is used and der keeps the address that must be
    // freed.
    const unsigned char* p = der;
    ECGroupPtr group(cb > 0 ? d2i_ECPKParameters(nullptr, &p, cb) : nullptr);
    if (!group) return 0;
    for (int nid : {SMNID_CHINA_SM2_256, SMNID_CHINA_SM2_TEST_256}) {
        const SM2Curve* curve = GetSM2Curve(nid);
        if (curve != nullptr && EC_GROUP_cmp(group.get(), curve->group, nullptr) == 0) return nid;
    }
    return 0;
}

} // namespace

// The caller owns the returned key. With pbD the public point is computed, and a given point must
// match it; without pbD the point is required and the key is public only. When pbD is given, pbY
// must accompany pbX, since both are compared.
EVP_PKEY* SM2_NewKey(int nid, const unsigned char* pbD, const unsigned char* pbX,
                     const unsigned char* pbY)
{
    const SM2Curve* curve = GetSM2Curve(nid);
    if (curve == nullptr || (pbD == nullptr && (pbX == nullptr || pbY == nullptr))) return nullptr;
    BNCtxPtr ctx(BN_CTX_new());
    if (!ctx) return nullptr;
    // 04 marks an uncompressed point; x goes to bytes 1 to 32 and y to bytes 33 to 64.
    unsigned char pub[65] = {0x04};
    if (pbD != nullptr) {
        // Also refuses d = 0 and d >= n - 1.
        if (!SM2_ComputePublicKey(curve->nid, pbD, pub + 1, pub + 33)) return nullptr;
        if (pbX != nullptr &&
            (std::memcmp(pbX, pub + 1, 32) != 0 || std::memcmp(pbY, pub + 33, 32) != 0)) {
            ERR_raise(ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY);
            return nullptr;
        }
    } else {
        // A bare public point has no private key to be compared with, so it must at least satisfy
        // the curve equation.
        if (!SM2IsOnCurve(*curve, pbX, pbY, ctx.get())) {
            ERR_raise(ERR_LIB_EC, EC_R_POINT_IS_NOT_ON_CURVE);
            return nullptr;
        }
        std::memcpy(pub + 1, pbX, 32);
        std::memcpy(pub + 33, pbY, 32);
    }
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    // A number on the secure heap makes the parameter builder keep its copy in secure memory too.
    BNPtr d(pbD != nullptr ? BN_secure_new() : nullptr);
    if (!bld || (pbD != nullptr && (!d || !BN_bin2bn(pbD, 32, d.get())))) return nullptr;
    bool ok = OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub,
                                               sizeof(pub)) == 1 &&
              (!d || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) == 1);
    // The builder keeps pointers, not copies, until the parameters are made.
    const char* keyType = "SM2";
    // g, a, b and h are declared outside the branch because the builder still refers to them when
    // the parameters are made.
    unsigned char g[65] = {0x04};
    BNPtr a, b, h;
    if (curve->nid == SMNID_CHINA_SM2_256) {
        ok = ok &&
             OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) == 1;
    } else {
        // OpenSSL knows no test curve: its parameters go in whole.
        keyType = "EC";
        std::memcpy(g + 1, curve->xG, 32);
        std::memcpy(g + 33, curve->yG, 32);
        a.reset(BN_bin2bn(curve->a, 32, nullptr));
        b.reset(BN_bin2bn(curve->b, 32, nullptr));
        h.reset(BN_new());
        ok = ok && a && b && h && BN_one(h.get()) &&
             OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_EC_FIELD_TYPE,
                                             SN_X9_62_prime_field, 0) == 1 &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_EC_P, curve->p) == 1 &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_EC_A, a.get()) == 1 &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_EC_B, b.get()) == 1 &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_EC_ORDER, curve->n) == 1 &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_EC_COFACTOR, h.get()) == 1 &&
             OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_EC_GENERATOR, g,
                                              sizeof(g)) == 1;
    }
    // If any push failed, params stays null, then pctx does too, and the single test below covers
    // the whole chain.
    ParamsPtr params(ok ? OSSL_PARAM_BLD_to_param(bld.get()) : nullptr);
    EvpPkeyCtxPtr pctx(params ? EVP_PKEY_CTX_new_from_name(nullptr, keyType, nullptr) : nullptr);
    EVP_PKEY* pkey = nullptr;
    if (!pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
        EVP_PKEY_fromdata(pctx.get(), &pkey,
                          pbD != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1)
        return nullptr;
    return pkey;
}

// Follows OpenSSL's d2i habits: *pp moves past the key only on success, and a non-null a has its
// old key freed and replaced. The returned pointer and *a are then the same single reference, so
// it must be freed once.
EVP_PKEY* d2i_SM2PrivateKey(EVP_PKEY** a, const unsigned char** pp, long length)
{
    if (pp == nullptr || *pp == nullptr || length <= 0) return nullptr;
    const unsigned char* p = *pp;
    SM2PrivateKeyPtr der(d2i_SM2_PRIVATEKEY(nullptr, &p, length));
    if (!der) return nullptr;
    const int nid = CurveOfParameters(der->parameters);
    unsigned char d[32];
    if (nid == 0 || !IntegerToBytes32(der->privateKey, d)) {
        OPENSSL_cleanse(d, sizeof(d));
        ERR_raise(ERR_LIB_EC, nid == 0 ? EC_R_MISSING_PARAMETERS : EC_R_INVALID_PRIVATE_KEY);
        return nullptr;
    }
    unsigned char x[32], y[32];
    bool havePublic = false;
    if (der->publicKey != nullptr) {
        // Any point form (uncompressed, compressed, hybrid) the bit string may hold.
        const SM2Curve* curve = GetSM2Curve(nid);
        BNCtxPtr ctx(BN_CTX_new());
        // nid is not 0 here, so it is one of the two curves for which CurveOfParameters answers.
        ECPointPtr point(EC_POINT_new(curve->group));
        if (!ctx || !point ||
            EC_POINT_oct2point(curve->group, point.get(), ASN1_STRING_get0_data(der->publicKey),
                               static_cast<size_t>(ASN1_STRING_length(der->publicKey)),
                               ctx.get()) != 1 ||
            !SM2PointToBytes(*curve, point.get(), x, y, ctx.get())) {
            OPENSSL_cleanse(d, sizeof(d));
            ERR_raise(ERR_LIB_EC, EC_R_DECODE_ERROR);
            return nullptr;
        }
        havePublic = true;
    }
    ERR_set_mark();
    // Passing the stored point makes SM2_NewKey check that it belongs to d; without one the point
    // is computed.
    EVP_PKEY* pkey = SM2_NewKey(nid, d, havePublic ? x : nullptr, havePublic ? y : nullptr);
    OPENSSL_cleanse(d, sizeof(d));
    if (pkey == nullptr) {
        // Removes the mark but keeps the errors, so the caller can see why the key was refused.
        ERR_clear_last_mark();
        return nullptr;
    }
    // What OpenSSL noted while it looked for a key form is no failure of this one.
    ERR_pop_to_mark();
    *pp = p;
    if (a != nullptr) {
        EVP_PKEY_free(*a);
        *a = pkey;
    }
    return pkey;
}

// Tries the private key forms OpenSSL recognises first and the SM2_PRIVATEKEY structure second.
// The first try can return a key of another type or curve, so a caller that needs SM2 must check
// with GetSM2CurveOfKey.
EVP_PKEY* DecodeSM2PrivateKey(const unsigned char* pbDER, size_t cbDER)
{
    // The limit keeps the length positive where long has 32 bits.
    if (pbDER == nullptr || cbDER == 0 || cbDER > 0x7FFFFFFF) return nullptr;
    ERR_set_mark();
    const unsigned char* p = pbDER;
    EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(cbDER));
    if (pkey == nullptr) {
        // Starts again from the first byte, whatever the failed attempt did to p.
        p = pbDER;
        pkey = d2i_SM2PrivateKey(nullptr, &p, static_cast<long>(cbDER));
    }
    // Success drops the errors of a failed first attempt; failure keeps those of both.
    if (pkey != nullptr)
        ERR_pop_to_mark();
    else
        ERR_clear_last_mark();
    return pkey;
}
