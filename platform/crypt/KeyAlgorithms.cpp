/*
 * Runs RSA and SM2 key work on OpenSSL EVP keys and translates between the big-endian and DER
 * forms OpenSSL uses and the little-endian blobs, signatures and RSA ciphertexts callers exchange.
 * Imported blobs and generated or decoded keys all end as an EVP key; the sign, verify, encrypt
 * and decrypt functions then build a fresh context on that key for one call. SM2 input and output
 * is repacked between fixed 32-byte fields and DER. Nothing is kept between calls, and key outputs
 * are set only once the new key exists. Private parts travel in holders that wipe themselves.
 */
#include "platform/crypt/KeyAlgorithms.h"

#include <algorithm>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

namespace crypt_detail {

namespace {

using BnPtr = OpenSslPtr<BIGNUM, BN_clear_free>;
using BnCtxPtr = OpenSslPtr<BN_CTX, BN_CTX_free>;
using EcGroupPtr = OpenSslPtr<EC_GROUP, EC_GROUP_free>;
using EcdsaSigPtr = OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free>;
using DecoderCtxPtr = OpenSslPtr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using ParamBldPtr = OpenSslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamsPtr = OpenSslPtr<OSSL_PARAM, OSSL_PARAM_free>;
// Parameters that may hold private key parts: wiped before release.
struct ClearParams {
    // An entry with a null key ends the array. The wipe has to come first, because the memory is
    // gone after OSSL_PARAM_free.
    void operator()(OSSL_PARAM* params) const
    {
        for (OSSL_PARAM* p = params; p != nullptr && p->key != nullptr; ++p) {
            if (p->data != nullptr) OPENSSL_cleanse(p->data, p->data_size);
        }
        OSSL_PARAM_free(params);
    }
};
using SecretParamsPtr = std::unique_ptr<OSSL_PARAM, ClearParams>;

// One length serves the curve coordinates, r and s, and the SM3 digest: all are 32 bytes.
constexpr size_t kSm2Field = 32;
// The array includes the terminating zero, so users of it take sizeof minus 1, which is 16 bytes.
constexpr BYTE kDefaultId[] = "1234567812345678";

// Null when OpenSSL cannot make the context; callers test it before the matching init call.
EvpPkeyCtxPtr ContextFor(EVP_PKEY* key)
{
    return EvpPkeyCtxPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, key, kDefaultProvider));
}

void Reverse(std::vector<BYTE>& v)
{
    std::reverse(v.begin(), v.end());
}

// For RSA, EVP_PKEY_get_size is the modulus length in bytes, so a 2048-bit key gives 256.
size_t ModulusBytes(EVP_PKEY* key)
{
    return static_cast<size_t>(EVP_PKEY_get_size(key));
}

// 04 || x || y of an SM2 public key.
bool Sm2Point(EVP_PKEY* key, BYTE point[1 + 2 * kSm2Field])
{
    // A point in compressed form (33 bytes, starting 02 or 03) fails the length and first-byte
    // tests, so callers can rely on x at offset 1 and y at offset 33.
    size_t len = 0;
    return EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, 1 + 2 * kSm2Field,
                                           &len) == 1 &&
           len == 1 + 2 * kSm2Field && point[0] == 0x04;
}

// BN_bn2binpad pads with zeros on the left and returns -1 when the number needs more than n bytes,
// so a value too large is reported, not cut.
bool BnToFixed(const BIGNUM* bn, BYTE* out, size_t n)
{
    return BN_bn2binpad(bn, out, static_cast<int>(n)) == static_cast<int>(n);
}

// Minimal DER INTEGER of a non-negative big-endian number.
void AppendInteger(std::vector<BYTE>& out, const BYTE* p, size_t n)
{
    // Leading zeros go, but one byte stays so that zero is encoded as 00. The caller must pass at
    // least one byte.
    while (n > 1 && p[0] == 0) {
        ++p;
        --n;
    }
    // DER integers are signed: a first byte of 80 or more would read as negative, so a zero goes
    // in front. The single byte 80 becomes 02 02 00 80.
    bool pad = (p[0] & 0x80) != 0;
    DerAppendHeader(out, 0x02, n + (pad ? 1 : 0));
    if (pad) out.push_back(0);
    out.insert(out.end(), p, p + n);
}

// The big-endian INTEGER content as exactly n bytes.
bool IntegerToFixed(const DerElement& e, BYTE* out, size_t n)
{
    const BYTE* p = e.content;
    size_t len = e.length;
    // Empty content is not a valid INTEGER, and a set top bit means a negative number.
    if (len == 0 || (p[0] & 0x80) != 0) return false;
    // The sign byte has to go before the length test: a 32-byte coordinate starting with 80
    // arrives as 33 bytes and still fits n = 32. Zero leaves len at 0 and the output all zeros.
    while (len > 0 && p[0] == 0) {
        ++p;
        --len;
    }
    if (len > n) return false;
    std::memset(out, 0, n - len);
    std::memcpy(out + n - len, p, len);
    return true;
}

// RSA: PKCS#1 v1.5 or OAEP padding. SM2: its SM3 pinned to OpenSSL's own.
bool SetCipherParameters(EVP_PKEY_CTX* ctx, KeyFamily family, DWORD dwFlags)
{
    // Must run after the encrypt or decrypt init, since the settings belong to the operation that
    // init starts. dwFlags matters for RSA alone.
    if (family == KeyFamily::Rsa) {
        int padding = (dwFlags & CRYPT_OAEP) != 0 ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING;
        return EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
    }
    // A size of 0 makes OpenSSL measure the string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_DIGEST,
                                                            const_cast<char*>("SM3"), 0),
                           OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_PROPERTIES,
                                                            const_cast<char*>(kDefaultProvider), 0),
                           OSSL_PARAM_construct_end()};
    return EVP_PKEY_CTX_set_params(ctx, params) == 1;
}

// With bn null on entry OpenSSL allocates the number and the caller owns it. If the key lacks the
// parameter the result is null, which AppendLe and AppendRsaPublic turn into a failure.
BnPtr GetBn(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    return BnPtr(bn);
}

// Writes bn as exactly n bytes, least significant first, padded with zeros at the end. The vector
// has grown by n even when this returns false, so a caller must drop the buffer on failure.
bool AppendLe(std::vector<BYTE>& out, const BIGNUM* bn, size_t n)
{
    size_t at = out.size();
    out.resize(at + n);
    return bn != nullptr &&
           BN_bn2lebinpad(bn, out.data() + at, static_cast<int>(n)) == static_cast<int>(n);
}

// Eight bytes in all: type, version, two reserved zeros and the algorithm. This is why the
// importers find their first own field at offset 8.
void PutHeader(std::vector<BYTE>& out, BYTE type, ALG_ID algId)
{
    out.push_back(type);
    out.push_back(CUR_BLOB_VERSION);
    out.push_back(0);
    out.push_back(0);
    PutU32(out, algId);
}

// PKCS#1 v1.5 signatures over the digest named by hashAlg, or over bare data with bNoHashOid
// (md stays empty then).
HRESULT SetRsaSignatureParameters(EVP_PKEY_CTX* ctx, ALG_ID hashAlg, bool bNoHashOid, EvpMdPtr& md)
{
    // Without a digest set on the context, OpenSSL pads the data as it is and adds no DigestInfo.
    // The caller owns md, which also gives SignDigest the length to check.
    if (!bNoHashOid) {
        const char* name = DigestName(hashAlg);
        md.reset(name != nullptr ? EVP_MD_fetch(nullptr, name, kDefaultProvider) : nullptr);
        if (!md) return NTE_BAD_ALGID;
    }
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        (md && EVP_PKEY_CTX_set_signature_md(ctx, md.get()) != 1)) {
        return NTE_BAD_ALGID;
    }
    return S_OK;
}

// The RSA blob up to and including the modulus: header, magic, bit length, exponent.
bool AppendRsaPublic(std::vector<BYTE>& out, EVP_PKEY* key, ALG_ID algId, bool isPrivate,
                     DWORD& bits)
{
    PutHeader(out, isPrivate ? PRIVATEKEYBLOB : PUBLICKEYBLOB, algId);
    BnPtr n = GetBn(key, OSSL_PKEY_PARAM_RSA_N), e = GetBn(key, OSSL_PKEY_PARAM_RSA_E);
    // The blob has a 32-bit field for the exponent, so a longer one cannot be written.
    if (!n || !e || BN_num_bits(e.get()) > 32) return false;
    // Rounded up to whole bytes: a 1023-bit modulus takes 128 bytes and is recorded as 1024 bits.
    // The private export derives its field lengths from this value.
    bits = static_cast<DWORD>(BN_num_bytes(n.get())) * 8;
    PutU32(out, isPrivate ? RSA2_MAGIC : RSA1_MAGIC);
    PutU32(out, bits);
    PutU32(out, static_cast<DWORD>(BN_get_word(e.get())));
    return AppendLe(out, n.get(), bits / 8);
}

// Reads the layout that AppendRsaPublic and ExportRsaPrivateKeyBlob write; a change to one side
// needs the same change on the other.
HRESULT ImportRsaBlob(const BYTE* pb, size_t cb, bool isPrivate, EvpPkeyPtr& key)
{
    // The 8-byte header plus magic, bit length and exponent make 20 bytes, all read before the
    // size of the rest is known.
    if (cb < 20) return NTE_BAD_DATA;
    DWORD magic = GetU32(pb + 8), bits = GetU32(pb + 12), exponent = GetU32(pb + 16);
    // The magic must agree with the blob type. A multiple of 16 bits makes both the modulus and
    // its half whole bytes, and the upper bound keeps the lengths computed below small.
    if (magic != (isPrivate ? RSA2_MAGIC : RSA1_MAGIC) || bits == 0 || bits % 16 != 0 ||
        bits > 16384) {
        return NTE_BAD_DATA;
    }
    // For 2048 bits n is 256 and half is 128, so a public blob has 20 + 256 = 276 bytes and a
    // private one 276 + 5 * 128 + 256 = 1172.
    size_t n = bits / 8, half = bits / 16;
    size_t need = 20 + n + (isPrivate ? 5 * half + n : 0);
    // The exact match keeps each read by next() inside the blob and refuses trailing bytes.
    if (cb != need) return NTE_BAD_DATA;
    const BYTE* p = pb + 20;
    // Takes the next little-endian number and moves on, so the calls have to follow the order of
    // the fields in the blob.
    auto next = [&p](size_t len) {
        BIGNUM* bn = BN_lebin2bn(p, static_cast<int>(len), nullptr);
        p += len;
        return BnPtr(bn);
    };
    BnPtr e(BN_new());
    if (!e || BN_set_word(e.get(), exponent) != 1) return NTE_NO_MEMORY;
    BnPtr mod = next(n);
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !mod || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, mod.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return NTE_NO_MEMORY;
    }
    // The builder keeps pointers to the numbers and copies them only in OSSL_PARAM_BLD_to_param.
    // The array therefore lives outside the if block; numbers freed earlier would leave the
    // builder with dangling pointers.
    BnPtr parts[6];
    if (isPrivate) {
        static const char* const kNames[] = {
            OSSL_PKEY_PARAM_RSA_FACTOR1,      OSSL_PKEY_PARAM_RSA_FACTOR2,
            OSSL_PKEY_PARAM_RSA_EXPONENT1,    OSSL_PKEY_PARAM_RSA_EXPONENT2,
            OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_D};
        // The names stand in blob order. The two primes, two exponents and the coefficient take
        // half the modulus length each, the private exponent the full length.
        for (int i = 0; i < 6; ++i) {
            parts[i] = next(i < 5 ? half : n);
            if (!parts[i] || OSSL_PARAM_BLD_push_BN(bld.get(), kNames[i], parts[i].get()) != 1) {
                return NTE_NO_MEMORY;
            }
        }
    }
    // The finished parameters hold copies of the private numbers, hence the holder that wipes
    // them.
    SecretParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", kDefaultProvider));
    EVP_PKEY* out = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &out, isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1) {
        return NTE_BAD_DATA;
    }
    key.reset(out);
    return S_OK;
}

HRESULT ImportSm2PublicBlob(const BYTE* pb, size_t cb, EvpPkeyPtr& key)
{
    // The field after the header is the bit length, fixed at 256 for this curve.
    if (cb != SM2_PUBLICKEYBLOB_SIZE || GetU32(pb + 8) != 256) return NTE_BAD_DATA;
    BYTE point[1 + 2 * kSm2Field];
    point[0] = 0x04;
    // Each coordinate is little-endian at the start of a 64-byte slot, x at offset 12 and y at 76.
    // For i = 0 the top byte of x comes from pb[43] and that of y from pb[107].
    for (size_t i = 0; i < kSm2Field; ++i) {
        point[1 + i] = pb[12 + kSm2Field - 1 - i];
        point[1 + kSm2Field + i] = pb[12 + 64 + kSm2Field - 1 - i];
    }
    return Sm2KeyFromPoint(point, nullptr, key);
}

} // namespace

// With d null the result is a public key, otherwise a key pair. The builder refers to d until the
// parameters are made, so d stays the caller's and is not freed here.
HRESULT Sm2KeyFromPoint(const BYTE point[SM2_POINT_BYTES], const BIGNUM* d, EvpPkeyPtr& key)
{
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                         SM2_POINT_BYTES) != 1 ||
        (d != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1)) {
        return NTE_NO_MEMORY;
    }
    // Wiped on release because it may contain a copy of d.
    SecretParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", kDefaultProvider));
    EVP_PKEY* out = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &out, d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1) {
        return NTE_BAD_PUBLIC_KEY;
    }
    key.reset(out);
    return S_OK;
}

// dwBits counts for RSA only. A size OpenSSL refuses comes back as NTE_BAD_FLAGS, and on failure
// key keeps what it had.
HRESULT GenerateKeyPair(KeyFamily family, DWORD dwBits, EvpPkeyPtr& key)
{
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, family == KeyFamily::Rsa ? "RSA" : "SM2",
                                                 kDefaultProvider));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return NTE_FAIL;
    if (family == KeyFamily::Rsa) {
        if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(dwBits)) != 1) {
            return NTE_BAD_FLAGS;
        }
    } else if (EVP_PKEY_CTX_set_group_name(ctx.get(), "SM2") != 1) {
        return NTE_FAIL;
    }
    EVP_PKEY* out = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &out) != 1) return NTE_FAIL;
    key.reset(out);
    return S_OK;
}

HRESULT EncodePrivateKey(EVP_PKEY* key, SecretBytes& der)
{
    P8Ptr p8(EVP_PKEY2PKCS8(key));
    if (!p8) return NTE_BAD_KEY;
    // A first call without a buffer gives the length, so the secret buffer gets its full size at
    // once and the encoding is written into it directly.
    int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
    if (len <= 0) return NTE_BAD_KEY;
    der.Get().resize(static_cast<size_t>(len));
    // i2d moves the pointer it is given past the data, so it gets a copy of the buffer's address.
    unsigned char* p = der.Get().data();
    if (i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p) != len) return NTE_BAD_KEY;
    return S_OK;
}

EvpPkeyPtr KeyFromPkcs8Der(const BYTE* pb, size_t cb, bool rsa)
{
    const unsigned char* p = pb;
    if (rsa) {
        // Told the type, the decoder leaves out every other type's chain, most of its cost.
        EVP_PKEY* raw = nullptr;
        // The context holds the address of raw, and the decoder stores the key there; raw stays
        // null if nothing was decoded.
        DecoderCtxPtr dctx(OSSL_DECODER_CTX_new_for_pkey(
            &raw, "DER", "PrivateKeyInfo", "RSA", EVP_PKEY_KEYPAIR, nullptr, kDefaultProvider));
        size_t len = cb;
        // Input that is not an RSA key is an ordinary answer here, given as null, so its errors
        // are not left in OpenSSL's queue for a later caller to find.
        if (dctx && OSSL_DECODER_from_data(dctx.get(), &p, &len) != 1) ERR_clear_error();
        return EvpPkeyPtr(raw);
    }
    // Without a type the structure is parsed first and OpenSSL picks the key type from the
    // algorithm inside. An SM2 key may come out as an EC key, which FamilyOf and AsSm2Key handle.
    P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(cb)));
    return EvpPkeyPtr(p8 ? EVP_PKCS82PKEY_ex(p8.get(), nullptr, kDefaultProvider) : nullptr);
}

HRESULT DecodePrivateKey(const SecretBytes& der, KeyFamily family, EvpPkeyPtr& key)
{
    EvpPkeyPtr decoded =
        KeyFromPkcs8Der(der.Get().data(), der.Get().size(), family == KeyFamily::Rsa);
    // FamilyOf sets this only when it returns true, so the order of the tests matters. A readable
    // key of the other family is refused like an unreadable one.
    KeyFamily actual;
    if (!decoded || !FamilyOf(decoded.get(), actual) || actual != family) {
        return NTE_KEYSET_ENTRY_BAD;
    }
    if (family == KeyFamily::Sm2) {
        // A private scalar that no longer gives the stored public point signs without a
        // complaint and every signature fails: the pair is checked before the key is used.
        EvpPkeyCtxPtr check = ContextFor(decoded.get());
        // The mark lets the errors of a failed check be dropped while those queued before it stay.
        ERR_set_mark();
        const bool bPair = check && EVP_PKEY_pairwise_check(check.get()) == 1;
        ERR_pop_to_mark();
        if (!bPair) return NTE_BAD_KEY;
        // The decoded key may still be of type EC, which SM2 signing cannot use.
        return AsSm2Key(decoded.get(), key);
    }
    key = std::move(decoded);
    return S_OK;
}

// family is left untouched when the result is false.
bool FamilyOf(EVP_PKEY* key, KeyFamily& family)
{
    if (EVP_PKEY_is_a(key, "RSA")) {
        family = KeyFamily::Rsa;
        return true;
    }
    char group[32] = {};
    size_t len = 0;
    // An EC key counts as SM2 only if its curve is SM2; a P-256 key gives false.
    if (EVP_PKEY_is_a(key, "SM2") ||
        (EVP_PKEY_is_a(key, "EC") && EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1 &&
         std::strcmp(group, "SM2") == 0)) {
        family = KeyFamily::Sm2;
        return true;
    }
    return false;
}

HRESULT AsSm2Key(EVP_PKEY* key, EvpPkeyPtr& sm2)
{
    if (EVP_PKEY_is_a(key, "SM2")) {
        // The smart pointer will free one reference and the caller still holds its own, so another
        // is taken first. Without it the key would be freed while in use.
        EVP_PKEY_up_ref(key);
        sm2.reset(key);
        return S_OK;
    }
    // OpenSSL decodes SM2 keys as EC keys on the SM2 curve; SM2 signing and encryption need
    // the key under its own algorithm.
    int selection = EVP_PKEY_KEYPAIR;
    OSSL_PARAM* raw = nullptr;
    // The whole pair is asked for first so that a private scalar is carried over. Only if that
    // export fails is the public part tried alone, and selection remembers which one worked, since
    // the import below must ask for the same parts.
    if (EVP_PKEY_todata(key, selection, &raw) != 1) {
        selection = EVP_PKEY_PUBLIC_KEY;
        if (EVP_PKEY_todata(key, selection, &raw) != 1) return NTE_BAD_KEY;
    }
    // Owned from here on, so the exported scalar is wiped on each way out.
    SecretParamsPtr params(raw);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", kDefaultProvider));
    EVP_PKEY* out = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &out, selection, params.get()) != 1) {
        return NTE_BAD_KEY;
    }
    sm2.reset(out);
    return S_OK;
}

// MD5-SHA1 is the 36-byte MD5 and SHA-1 pair used by older TLS signatures.
// SetRsaSignatureParameters answers NTE_BAD_ALGID for a null name.
const char* DigestName(ALG_ID algId)
{
    switch (algId) {
    case CALG_MD5: return "MD5";
    case CALG_SHA1: return "SHA1";
    case CALG_SHA_256: return "SHA256";
    case CALG_SHA_384: return "SHA384";
    case CALG_SHA_512: return "SHA512";
    case CALG_SSL3_SHAMD5: return "MD5-SHA1";
    case CALG_SM3: return "SM3";
    default: return nullptr;
    }
}

// Hashes, with SM3, the identity's bit length, the identity, the curve's a and b, its generator
// and the public point, in this order. That is 2 + 16 + 4 * 32 + 64 = 210 bytes; a change in order
// or width gives a different Z, and signatures based on it no longer verify elsewhere.
HRESULT Sm2ZValue(EVP_PKEY* key, std::vector<BYTE>& z)
{
    BYTE point[1 + 2 * kSm2Field];
    if (!Sm2Point(key, point)) return NTE_BAD_KEY;
    EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
    BnCtxPtr bnctx(BN_CTX_new());
    BnPtr p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
    if (!group || !bnctx || !p || !a || !b || !gx || !gy ||
        EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), bnctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx.get(),
                                        gy.get(), bnctx.get()) != 1) {
        return NTE_FAIL;
    }
    std::vector<BYTE> input;
    // 16 characters are 128 bits, written as the two bytes 00 80.
    const size_t idBits = (sizeof kDefaultId - 1) * 8;
    input.push_back(static_cast<BYTE>(idBits >> 8));
    input.push_back(static_cast<BYTE>(idBits & 0xFF));
    input.insert(input.end(), kDefaultId, kDefaultId + sizeof kDefaultId - 1);
    // Padded to full width: a number with a leading zero byte would otherwise shift everything
    // after it.
    for (const BIGNUM* bn : {a.get(), b.get(), gx.get(), gy.get()}) {
        size_t at = input.size();
        input.resize(at + kSm2Field);
        if (!BnToFixed(bn, input.data() + at, kSm2Field)) return NTE_FAIL;
    }
    // Skips the leading 04, leaving x and y.
    input.insert(input.end(), point + 1, point + sizeof point);
    z = Digest("SM3", input.data(), input.size());
    // A digest of any other length, an empty one included, counts as failure.
    return z.size() == kSm2Field ? S_OK : NTE_FAIL;
}

// For SM2 the digest is signed as it stands: Z is not mixed in here, so it must already be part of
// what the caller hashed.
HRESULT SignDigest(KeyFamily family, EVP_PKEY* key, ALG_ID hashAlg, const std::vector<BYTE>& digest,
                   bool bNoHashOid, std::vector<BYTE>& signature)
{
    EvpPkeyCtxPtr ctx = ContextFor(key);
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return NTE_BAD_KEY;
    if (family == KeyFamily::Rsa) {
        EvpMdPtr md;
        HRESULT hr = SetRsaSignatureParameters(ctx.get(), hashAlg, bNoHashOid, md);
        if (FAILED(hr)) return hr;
        // Bare data has no digest to compare with, so its length is left to OpenSSL.
        if (md && digest.size() != static_cast<size_t>(EVP_MD_get_size(md.get())))
            return NTE_BAD_HASH;
    } else if (digest.size() != kSm2Field) {
        return NTE_BAD_HASH;
    }
    // The first call gives an upper bound. The second sets the true length, which for SM2's DER
    // form can be shorter, so the buffer is cut afterwards.
    size_t len = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
        return NTE_BAD_KEY;
    }
    std::vector<BYTE> out(len);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &len, digest.data(), digest.size()) != 1) {
        return NTE_BAD_HASH;
    }
    out.resize(len);
    if (family == KeyFamily::Rsa) {
        // OpenSSL returns the signature most significant byte first.
        Reverse(out);
        signature = std::move(out);
        return S_OK;
    }
    const unsigned char* p = out.data();
    EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(out.size())));
    // ECDSA_SIG_get0 lends these pointers; they are valid while sig lives and must not be freed.
    const BIGNUM *r = nullptr, *s = nullptr;
    if (!sig) return NTE_FAIL;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    signature.assign(2 * kSm2Field, 0);
    // The DER numbers vary in length, so each is padded to 32 bytes before its order is turned.
    if (!BnToFixed(r, signature.data(), kSm2Field) ||
        !BnToFixed(s, signature.data() + kSm2Field, kSm2Field)) {
        return NTE_FAIL;
    }
    // Each half is reversed on its own; reversing all 64 bytes at once would also swap r and s.
    std::reverse(signature.begin(), signature.begin() + kSm2Field);
    std::reverse(signature.begin() + kSm2Field, signature.end());
    return S_OK;
}

// Undoes the conversion made in SignDigest, then lets OpenSSL compare.
HRESULT VerifyDigest(KeyFamily family, EVP_PKEY* key, ALG_ID hashAlg,
                     const std::vector<BYTE>& digest, bool bNoHashOid, const BYTE* pbSignature,
                     size_t cbSignature)
{
    EvpPkeyCtxPtr ctx = ContextFor(key);
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return NTE_BAD_KEY;
    std::vector<BYTE> sig;
    if (family == KeyFamily::Rsa) {
        EvpMdPtr md;
        HRESULT hr = SetRsaSignatureParameters(ctx.get(), hashAlg, bNoHashOid, md);
        if (FAILED(hr)) return hr;
        // The length is not tested here; a signature of the wrong size fails in EVP_PKEY_verify
        // and gives NTE_BAD_SIGNATURE.
        sig.assign(pbSignature, pbSignature + cbSignature);
        Reverse(sig);
    } else {
        if (cbSignature != 2 * kSm2Field || digest.size() != kSm2Field) return NTE_BAD_SIGNATURE;
        BYTE half[kSm2Field];
        std::reverse_copy(pbSignature, pbSignature + kSm2Field, half);
        BnPtr r(BN_bin2bn(half, kSm2Field, nullptr));
        std::reverse_copy(pbSignature + kSm2Field, pbSignature + 2 * kSm2Field, half);
        BnPtr s(BN_bin2bn(half, kSm2Field, nullptr));
        EcdsaSigPtr ecsig(ECDSA_SIG_new());
        // ECDSA_SIG_set0 takes over r and s only when it succeeds. They are released from their
        // holders after that, so a failure still frees them and a success does not free them
        // twice.
        if (!r || !s || !ecsig || ECDSA_SIG_set0(ecsig.get(), r.get(), s.get()) != 1) {
            return NTE_NO_MEMORY;
        }
        r.release();
        s.release();
        // OpenSSL verifies SM2 signatures in DER form, so the pair is encoded again, with the
        // length asked for first.
        int len = i2d_ECDSA_SIG(ecsig.get(), nullptr);
        if (len <= 0) return NTE_FAIL;
        sig.resize(static_cast<size_t>(len));
        unsigned char* p = sig.data();
        i2d_ECDSA_SIG(ecsig.get(), &p);
    }
    // The call returns 0 for a mismatch and a negative value for other errors; only 1 may count as
    // success.
    return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1
               ? S_OK
               : NTE_BAD_SIGNATURE;
}

HRESULT DecryptData(KeyFamily family, EVP_PKEY* key, const BYTE* pb, size_t cb, DWORD dwFlags,
                    SecretBytes& plain)
{
    EvpPkeyCtxPtr ctx = ContextFor(key);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) return NTE_BAD_KEY;
    std::vector<BYTE> input;
    if (family == KeyFamily::Rsa) {
        // Ciphertext must be as long as the modulus, leading zeros included.
        if (cb != ModulusBytes(key)) return NTE_BAD_LEN;
        input.assign(pb, pb + cb);
        Reverse(input);
    } else {
        // x1 || y1 || C3 || C2 becomes the DER form OpenSSL reads.
        if (cb < 3 * kSm2Field + 1) return NTE_BAD_DATA;
        // The 97-byte minimum is x1, y1 and C3 at 32 bytes each plus one byte of C2. The body is
        // built first because the SEQUENCE header must state its length.
        std::vector<BYTE> body;
        AppendInteger(body, pb, kSm2Field);
        AppendInteger(body, pb + kSm2Field, kSm2Field);
        DerAppendHeader(body, 0x04, kSm2Field);
        body.insert(body.end(), pb + 2 * kSm2Field, pb + 3 * kSm2Field);
        DerAppendHeader(body, 0x04, cb - 3 * kSm2Field);
        body.insert(body.end(), pb + 3 * kSm2Field, pb + cb);
        DerAppendHeader(input, 0x30, body.size());
        input.insert(input.end(), body.begin(), body.end());
    }
    if (!SetCipherParameters(ctx.get(), family, dwFlags)) return NTE_BAD_FLAGS;
    // The first length is an upper bound, since the padding is not yet removed. The buffer is cut
    // to the real length after the second call.
    size_t len = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, input.data(), input.size()) != 1) {
        return NTE_BAD_DATA;
    }
    plain.Get().assign(len, 0);
    if (EVP_PKEY_decrypt(ctx.get(), plain.Get().data(), &len, input.data(), input.size()) != 1) {
        return NTE_BAD_DATA;
    }
    plain.Get().resize(len);
    return S_OK;
}

// cb has no influence for RSA, where one block comes out. For SM2, 16 bytes of plaintext need 96 +
// 16 = 112.
size_t EncryptedSize(KeyFamily family, EVP_PKEY* key, size_t cb)
{
    return family == KeyFamily::Rsa ? ModulusBytes(key) : 3 * kSm2Field + cb;
}

HRESULT EncryptData(KeyFamily family, EVP_PKEY* key, const BYTE* pb, size_t cb, DWORD dwFlags,
                    std::vector<BYTE>& cipher)
{
    EvpPkeyCtxPtr ctx = ContextFor(key);
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1) return NTE_BAD_KEY;
    if (!SetCipherParameters(ctx.get(), family, dwFlags)) return NTE_BAD_FLAGS;
    size_t len = 0;
    // With RSA, plaintext too long for the modulus and padding fails in one of the two calls and
    // is reported as NTE_BAD_LEN.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, pb, cb) != 1) return NTE_BAD_LEN;
    std::vector<BYTE> out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, pb, cb) != 1) return NTE_BAD_LEN;
    out.resize(len);
    if (family == KeyFamily::Rsa) {
        Reverse(out);
        cipher = std::move(out);
        return S_OK;
    }
    // SM2 output is a DER SEQUENCE of x1, y1, the hash and the ciphertext, which is taken apart
    // here and joined as plain fields; DecryptData does the reverse.
    DerReader top(out.data(), out.size());
    DerElement seq, x, y, hash, text;
    if (!top.Expect(0x30, seq)) return NTE_FAIL;
    DerReader r(seq);
    if (!r.Expect(0x02, x) || !r.Expect(0x02, y) || !r.Expect(0x04, hash) ||
        !r.Expect(0x04, text) || hash.length != kSm2Field) {
        return NTE_FAIL;
    }
    cipher.assign(3 * kSm2Field, 0);
    // The integers may be shorter than 32 bytes or carry a sign byte, so they cannot be copied
    // directly.
    if (!IntegerToFixed(x, cipher.data(), kSm2Field) ||
        !IntegerToFixed(y, cipher.data() + kSm2Field, kSm2Field)) {
        return NTE_FAIL;
    }
    std::memcpy(cipher.data() + 2 * kSm2Field, hash.content, kSm2Field);
    cipher.insert(cipher.end(), text.content, text.content + text.length);
    return S_OK;
}

HRESULT ExportPublicKeyBlob(KeyFamily family, EVP_PKEY* key, ALG_ID algId, std::vector<BYTE>& blob)
{
    // After a failure the blob may hold a partial result, so only the return value tells whether
    // to use it.
    blob.clear();
    if (family == KeyFamily::Sm2) {
        PutHeader(blob, PUBLICKEYBLOB, algId);
        BYTE point[1 + 2 * kSm2Field];
        if (!Sm2Point(key, point)) return NTE_BAD_KEY;
        PutU32(blob, 256);
        // Filling with zeros leaves the unused upper 32 bytes of both 64-byte slots zero. This has
        // to follow the header and bit length, which occupy the first 12 bytes.
        blob.resize(SM2_PUBLICKEYBLOB_SIZE, 0);
        std::reverse_copy(point + 1, point + 1 + kSm2Field, blob.data() + 12);
        std::reverse_copy(point + 1 + kSm2Field, point + 1 + 2 * kSm2Field, blob.data() + 12 + 64);
        return S_OK;
    }
    DWORD bits = 0;
    return AppendRsaPublic(blob, key, algId, false, bits) ? S_OK : NTE_BAD_KEY;
}

HRESULT ExportRsaPrivateKeyBlob(EVP_PKEY* key, ALG_ID algId, SecretBytes& blob)
{
    std::vector<BYTE>& out = blob.Get();
    out.clear();
    // Sized once: a buffer that grew would leave copies of the private parts behind, unwiped.
    const size_t n = ModulusBytes(key);
    // For 2048 bits this is 8 + 12 + 512 + 5 * 128 = 1172, the size ImportRsaBlob expects. Fields
    // added to the blob must be added here too.
    out.reserve(sizeof(BLOBHEADER) + 12 + 2 * n + 5 * ((n + 1) / 2));
    DWORD bits = 0;
    if (!AppendRsaPublic(out, key, algId, true, bits)) return NTE_BAD_KEY;
    // The order is the one ImportRsaBlob reads. A prime longer than half the modulus does not fit
    // its field and ends in NTE_BAD_KEY.
    for (const char* name :
         {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        if (!AppendLe(out, GetBn(key, name).get(), bits / 16)) return NTE_BAD_KEY;
    }
    return AppendLe(out, GetBn(key, OSSL_PKEY_PARAM_RSA_D).get(), bits / 8) ? S_OK : NTE_BAD_KEY;
}

// algId and isPrivate are filled in before the checks are complete, so they mean something only on
// success.
HRESULT ImportKeyBlob(const BYTE* pb, size_t cb, EvpPkeyPtr& key, KeyFamily& family, ALG_ID& algId,
                      bool& isPrivate)
{
    if (pb == nullptr || cb < sizeof(BLOBHEADER)) return NTE_BAD_DATA;
    BYTE type = pb[0];
    algId = GetU32(pb + 4);
    if (pb[1] != CUR_BLOB_VERSION && pb[1] != 3) return NTE_BAD_VER;
    isPrivate = type == PRIVATEKEYBLOB;
    if (type != PUBLICKEYBLOB && type != PRIVATEKEYBLOB) return NTE_BAD_TYPE;
    if (algId == CALG_RSA_KEYX || algId == CALG_RSA_SIGN) {
        family = KeyFamily::Rsa;
        return ImportRsaBlob(pb, cb, isPrivate, key);
    }
    // SM2 blobs are taken as public keys only; a private one falls through to NTE_BAD_ALGID.
    if ((algId == CALG_SM2_KEYX || algId == CALG_SM2_SIGN) && !isPrivate) {
        family = KeyFamily::Sm2;
        return ImportSm2PublicBlob(pb, cb, key);
    }
    return NTE_BAD_ALGID;
}

// The family is not needed: i2d_PUBKEY writes the algorithm from the key itself.
HRESULT PublicKeyInfoDer(KeyFamily /*family*/, EVP_PKEY* key, std::vector<BYTE>& der)
{
    int len = i2d_PUBKEY(key, nullptr);
    if (len <= 0) return NTE_BAD_KEY;
    der.resize(static_cast<size_t>(len));
    unsigned char* p = der.data();
    return i2d_PUBKEY(key, &p) == len ? S_OK : NTE_BAD_KEY;
}

} // namespace crypt_detail
