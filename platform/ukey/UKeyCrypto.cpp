/*
 * Does the key work with OpenSSL: making, importing, exporting and matching RSA and SM2 key pairs,
 * signing and decrypting with them, and running SM4 through command bytes. Key pairs travel as
 * DER, the private half in SecureBytes and the public half in a plain vector, and each operation
 * parses the DER again and frees the OpenSSL object on return. Imported records hold raw
 * big-endian numbers, which are checked and built into an OpenSSL key before DER is written. SM4
 * state lives between calls in a CipherEngine owned by the caller: load a key first, then send a
 * chunk and fetch its result in turn.
 */
#include "platform/ukey/UKeyCrypto.h"

#include <cstring>
#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace ukey {

namespace {

constexpr ULONG kRsaBits1024 = 1024;
constexpr ULONG kRsaBits2048 = 2048;
// The exponent field has a fixed width, so 65537 is held as 00 01 00 01.
constexpr size_t kRsaExponentLen = 4;
// The bytes 00 01, at least eight FF and a closing 00 make 11, so a 1024-bit key signs at most 128
// - 11 = 117 bytes.
constexpr size_t kRsaPadding = 11; // PKCS#1 v1.5 type 1 around the data
constexpr size_t kSm2DigestLen = 32;
constexpr BYTE kUncompressed = 0x04;
constexpr size_t kSm2PointLen = 1 + 2 * kSm2CoordLen;
constexpr size_t kSm2HashLen = 32;
// Cipher APDU: B0 9B P1 P2 Lc/Le.
constexpr BYTE kCipherLoad = 0x00, kCipherSend = 0x01, kCipherFetch = 0x02;
// The top bit of P2 gives the direction and the rest the mode: 0x91 is 0x80 with 0x11, CBC
// decryption.
constexpr BYTE kP2Decrypt = 0x80;
constexpr BYTE kP2Sm4Ecb = 0x01, kP2Sm4Cbc = 0x11;
constexpr size_t kCipherChunkMax = 128;
constexpr WORD kSwOk = 0x9000, kSwWrongLength = 0x6700, kSwBadData = 0x6A80,
               kSwNotSupported = 0x6A81, kSwWrongState = 0x6985, kSwWrongP1P2 = 0x6B00;

// One deleter for all the OpenSSL types used here; overload resolution picks the matching free
// function, and a Ptr of a type without an overload does not compile. Numbers are cleared as they
// are freed because some are private key parts.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <typename T> using Ptr = std::unique_ptr<T, Free>;

bool IsRsa(ULONG ulAlg)
{
    return ulAlg == UK_ALG_RSA;
}

// The first call only returns the length and the second writes. OpenSSL moves the pointer it is
// given past the output, hence the separate p.
ULONG PrivateDer(EVP_PKEY* key, SecureBytes& der)
{
    int len = i2d_PrivateKey(key, nullptr);
    if (len <= 0) return UK_ERR_DEVICE;
    der.Resize(static_cast<size_t>(len));
    BYTE* p = der.Data();
    return i2d_PrivateKey(key, &p) == len ? UK_OK : UK_ERR_DEVICE;
}

// Written as SubjectPublicKeyInfo, which names the algorithm next to the key, so LoadPublic needs
// no type argument.
ULONG PublicDer(EVP_PKEY* key, std::vector<BYTE>& der)
{
    int len = i2d_PUBKEY(key, nullptr);
    if (len <= 0) return UK_ERR_DEVICE;
    der.resize(static_cast<size_t>(len));
    BYTE* p = der.data();
    return i2d_PUBKEY(key, &p) == len ? UK_OK : UK_ERR_DEVICE;
}

// The kind of key is found from the DER itself, which is why PrivateKeyOperation compares it with
// the algorithm it was asked for. Null when the DER does not parse.
Ptr<EVP_PKEY> LoadPrivate(const SecureBytes& der)
{
    const BYTE* p = der.Data();
    return Ptr<EVP_PKEY>(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.Size())));
}

Ptr<EVP_PKEY> LoadPublic(const std::vector<BYTE>& der)
{
    const BYTE* p = der.data();
    return Ptr<EVP_PKEY>(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// The builder holds pointers to the big numbers and byte strings pushed into it until
// OSSL_PARAM_BLD_to_param copies them, so callers must keep those values alive until this returns.
// The selection says whether a public key or a whole pair is built; null means that OpenSSL
// refused the values.
Ptr<EVP_PKEY> FromData(const char* type, OSSL_PARAM_BLD* bld, int selection)
{
    Ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld));
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
        return nullptr;
    }
    return Ptr<EVP_PKEY>(key);
}

// Big-endian fixed-width values as numbers; null for a missing pointer.
Ptr<BIGNUM> Number(const BYTE* pb, size_t cb)
{
    if (pb == nullptr) return nullptr;
    return Ptr<BIGNUM>(BN_bin2bn(pb, static_cast<int>(cb), nullptr));
}

// The SM2 public point of d, uncompressed.
bool Sm2PublicOf(const BIGNUM* d, std::array<BYTE, kSm2PointLen>& point)
{
    Ptr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
    if (!group) return false;
    Ptr<EC_POINT> pub(EC_POINT_new(group.get()));
    // With no second point given, EC_POINT_mul yields d times the generator of the curve.
    return pub && EC_POINT_mul(group.get(), pub.get(), d, nullptr, nullptr, nullptr) == 1 &&
           EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(),
                              point.size(), nullptr) == point.size();
}

// Accepts 1 to n - 2, where n is the order of the group. SM2 signing needs the inverse of 1 + d
// modulo n, and for d = n - 1 that sum is zero and has none.
bool Sm2OrderContains(const BIGNUM* d)
{
    Ptr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
    if (!group || BN_is_zero(d) || BN_is_negative(d)) return false;
    Ptr<BIGNUM> limit(BN_dup(EC_GROUP_get0_order(group.get())));
    return limit && BN_sub_word(limit.get(), 1) == 1 && BN_cmp(d, limit.get()) < 0;
}

Ptr<EVP_PKEY> Sm2Public(const BYTE* x, const BYTE* y)
{
    std::array<BYTE, kSm2PointLen> point{};
    point[0] = kUncompressed;
    std::memcpy(point.data() + 1, x, kSm2CoordLen);
    std::memcpy(point.data() + 1 + kSm2CoordLen, y, kSm2CoordLen);
    Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1) {
        return nullptr;
    }
    Ptr<EVP_PKEY> key = FromData("SM2", bld.get(), EVP_PKEY_PUBLIC_KEY);
    if (!key) return nullptr;
    // Building the key is not relied on to prove the point valid; the explicit check refuses
    // coordinates that do not lie on the curve.
    Ptr<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new(key.get(), nullptr));
    return check && EVP_PKEY_public_check(check.get()) == 1 ? std::move(key) : nullptr;
}

ULONG ImportRsaPrivate(const UK_RSA_PRIVATE_KEY& r, Ptr<EVP_PKEY>& key)
{
    if (r.Bits != kRsaBits1024 && r.Bits != kRsaBits2048) return UK_ERR_BAD_DATA;
    const size_t full = r.Bits / 8, half = r.Bits / 16;
    // The widths follow from Bits: at 2048 the modulus and private exponent take 256 bytes each,
    // the primes and CRT values 128. A null pointer in the record gives a null number and is
    // reported as a bad argument.
    Ptr<BIGNUM> n = Number(r.Modulus, full), e = Number(r.PublicExponent, kRsaExponentLen),
                d = Number(r.PrivateExponent, full), p = Number(r.Prime1, half),
                q = Number(r.Prime2, half), dp = Number(r.Exponent1, half),
                dq = Number(r.Exponent2, half), qinv = Number(r.Coefficient, half);
    if (!n || !e || !d || !p || !q || !dp || !dq || !qinv) return UK_ERR_BAD_ARGUMENT;
    // The top bit of the modulus must be set. With leading zero bits the key would be shorter than
    // Bits claims, and sizes later taken from the key would not agree with the record.
    if (static_cast<ULONG>(BN_num_bits(n.get())) != r.Bits) return UK_ERR_BAD_DATA;
    Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) != 1) {
        return UK_ERR_DEVICE;
    }
    key = FromData("RSA", bld.get(), EVP_PKEY_KEYPAIR);
    if (!key) return UK_ERR_BAD_DATA;
    // Tests that the parts belong together, for instance that the private exponent fits the
    // primes. The key is already assigned when this fails, so the caller must go by the return
    // code and not by the pointer.
    Ptr<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new(key.get(), nullptr));
    return check && EVP_PKEY_check(check.get()) == 1 ? UK_OK : UK_ERR_BAD_DATA;
}

ULONG ImportSm2Private(const UK_SM2_PRIVATE_KEY& r, Ptr<EVP_PKEY>& key)
{
    if (r.Bits != UK_SM2_BITS) return UK_ERR_BAD_DATA;
    Ptr<BIGNUM> d = Number(r.D, kSm2CoordLen);
    if (!d) return UK_ERR_BAD_ARGUMENT;
    std::array<BYTE, kSm2PointLen> point{};
    // The record holds only the private number, so the public point is computed from it and stored
    // too; KeysMatch and the public DER depend on it.
    if (!Sm2OrderContains(d.get()) || !Sm2PublicOf(d.get(), point)) return UK_ERR_BAD_DATA;
    Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1) {
        return UK_ERR_DEVICE;
    }
    key = FromData("SM2", bld.get(), EVP_PKEY_KEYPAIR);
    return key ? UK_OK : UK_ERR_BAD_DATA;
}

// A big-endian value right-aligned in a field of cb bytes.
bool PutNumber(const EVP_PKEY* key, const char* name, BYTE* pb, size_t cb)
{
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
    Ptr<BIGNUM> value(raw);
    // Pads with zeros on the left, and returns -1 when the value needs more than cb bytes, which
    // makes this false.
    return BN_bn2binpad(value.get(), pb, static_cast<int>(cb)) == static_cast<int>(cb);
}

// The SM2 ciphertext C1 C2 C3 as the DER OpenSSL reads: SEQUENCE { x, y, C3, C2 }.
void DerLength(std::vector<BYTE>& out, size_t len)
{
    if (len < 0x80) {
        out.push_back(static_cast<BYTE>(len));
    } else if (len <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<BYTE>(len));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<BYTE>(len >> 8));
        out.push_back(static_cast<BYTE>(len));
    }
}

void DerElement(std::vector<BYTE>& out, BYTE tag, const BYTE* pb, size_t cb)
{
    out.push_back(tag);
    DerLength(out, cb);
    out.insert(out.end(), pb, pb + cb);
}

// DER integers are signed and as short as possible. Leading zeros go unless the next byte has its
// top bit set, and a zero is put in front of a value that would otherwise read as negative: 00 00
// 7F becomes 7F, 00 80 stays, and 80 01 becomes 00 80 01. A value of zero keeps one byte.
void DerInteger(std::vector<BYTE>& out, const BYTE* pb, size_t cb)
{
    while (cb > 1 && pb[0] == 0 && (pb[1] & 0x80) == 0) {
        ++pb;
        --cb;
    }
    std::vector<BYTE> value;
    if ((pb[0] & 0x80) != 0) value.push_back(0);
    value.insert(value.end(), pb, pb + cb);
    DerElement(out, 0x02, value.data(), value.size());
}

// The input must be longer than the point and hash together, which PrivateKeyOperation checks;
// otherwise the subtraction for cbC2 would wrap. Of 100 bytes, the first 65 are the point, the
// next 100 - 65 - 32 = 3 are C2 and the last 32 are C3. The hash goes before C2 in the DER, so the
// two change places.
std::vector<BYTE> Sm2CipherDer(const BYTE* pbIn, size_t cbIn)
{
    const BYTE* x = pbIn + 1;
    const BYTE* y = x + kSm2CoordLen;
    const BYTE* c2 = y + kSm2CoordLen;
    const size_t cbC2 = cbIn - kSm2PointLen - kSm2HashLen;
    const BYTE* c3 = c2 + cbC2;
    std::vector<BYTE> body;
    DerInteger(body, x, kSm2CoordLen);
    DerInteger(body, y, kSm2CoordLen);
    DerElement(body, 0x04, c3, kSm2HashLen);
    DerElement(body, 0x04, c2, cbC2);
    std::vector<BYTE> der;
    DerElement(der, 0x30, body.data(), body.size());
    return der;
}

// One path for signing and decrypting, for both kinds of key. A padding of 0 means that none is
// set, as SM2 keys take no RSA padding.
ULONG RunPkey(EVP_PKEY* key, bool sign, int padding, const BYTE* pbIn, size_t cbIn,
              SecureBytes& out)
{
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx) return UK_ERR_DEVICE;
    if ((sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1)
        return UK_ERR_DEVICE;
    if (padding != 0 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) return UK_ERR_DEVICE;
    size_t cbOut = 0;
    auto run = [&](BYTE* pbOut) {
        return sign ? EVP_PKEY_sign(ctx.get(), pbOut, &cbOut, pbIn, cbIn)
                    : EVP_PKEY_decrypt(ctx.get(), pbOut, &cbOut, pbIn, cbIn);
    };
    // With no output buffer OpenSSL only reports the largest size the result can have, and leaves
    // it in cbOut as the capacity for the second call.
    if (run(nullptr) != 1) return UK_ERR_BAD_DATA;
    out.Resize(cbOut);
    if (run(out.Data()) != 1) {
        // A failed decryption may have written part of its output, so the buffer is wiped before
        // returning.
        out.Wipe();
        return UK_ERR_BAD_DATA;
    }
    // The second call sets cbOut to the bytes really written, which can be fewer than the
    // estimate.
    out.Resize(cbOut);
    return UK_OK;
}

} // namespace

ULONG GenerateKeyFiles(ULONG ulAlg, ULONG ulBits, SecureBytes& privateDer,
                       std::vector<BYTE>& publicDer)
{
    Ptr<EVP_PKEY> key;
    if (IsRsa(ulAlg)) {
        if (ulBits != kRsaBits1024 && ulBits != kRsaBits2048) return UK_ERR_BAD_DATA;
        // The cast matters: the bit count is a variadic argument that OpenSSL reads as size_t, and
        // a narrower type there would be undefined behaviour.
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(ulBits)));
    } else if (ulAlg == UK_ALG_SM2) {
        if (ulBits != UK_SM2_BITS) return UK_ERR_BAD_DATA;
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    } else {
        return UK_ERR_NOT_SUPPORTED;
    }
    if (!key) return UK_ERR_DEVICE;
    if (ULONG rv = PrivateDer(key.get(), privateDer)) return rv;
    return PublicDer(key.get(), publicDer);
}

ULONG ImportPrivateKeyFiles(ULONG ulAlg, const void* pvRecord, SecureBytes& privateDer,
                            std::vector<BYTE>& publicDer)
{
    if (pvRecord == nullptr) return UK_ERR_BAD_ARGUMENT;
    Ptr<EVP_PKEY> key;
    // The algorithm alone decides which struct pvRecord is read as, so the caller must pass the
    // record that belongs to it.
    ULONG rv = IsRsa(ulAlg)
                   ? ImportRsaPrivate(*static_cast<const UK_RSA_PRIVATE_KEY*>(pvRecord), key)
               : ulAlg == UK_ALG_SM2
                   ? ImportSm2Private(*static_cast<const UK_SM2_PRIVATE_KEY*>(pvRecord), key)
                   : UK_ERR_NOT_SUPPORTED;
    if (rv != UK_OK) return rv;
    if (ULONG err = PrivateDer(key.get(), privateDer)) return err;
    return PublicDer(key.get(), publicDer);
}

ULONG ImportPublicKeyFile(ULONG ulAlg, const void* pvRecord, std::vector<BYTE>& publicDer)
{
    if (pvRecord == nullptr) return UK_ERR_BAD_ARGUMENT;
    Ptr<EVP_PKEY> key;
    if (IsRsa(ulAlg)) {
        const auto& r = *static_cast<const UK_RSA_PUBLIC_KEY*>(pvRecord);
        if (r.Bits != kRsaBits1024 && r.Bits != kRsaBits2048) return UK_ERR_BAD_DATA;
        Ptr<BIGNUM> n = Number(r.Modulus, r.Bits / 8),
                    e = Number(r.PublicExponent, kRsaExponentLen);
        if (!n || !e) return UK_ERR_BAD_ARGUMENT;
        // A public key has no private parts to check against, so the exponent is tested by itself.
        // An even one shares the factor 2 with (p - 1)(q - 1) and has no inverse, and 1 would
        // leave the data unchanged.
        if (static_cast<ULONG>(BN_num_bits(n.get())) != r.Bits || !BN_is_odd(e.get()) ||
            BN_is_one(e.get()))
            return UK_ERR_BAD_DATA;
        Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
        if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
            return UK_ERR_DEVICE;
        key = FromData("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
    } else if (ulAlg == UK_ALG_SM2) {
        const auto& r = *static_cast<const UK_SM2_PUBLIC_KEY*>(pvRecord);
        if (r.Bits != UK_SM2_BITS) return UK_ERR_BAD_DATA;
        if (r.X == nullptr || r.Y == nullptr) return UK_ERR_BAD_ARGUMENT;
        key = Sm2Public(r.X, r.Y);
    } else {
        return UK_ERR_NOT_SUPPORTED;
    }
    // Covers both branches: OpenSSL refused the RSA numbers, or the SM2 point failed its check.
    if (!key) return UK_ERR_BAD_DATA;
    return PublicDer(key.get(), publicDer);
}

ULONG ExportPublicKeyFile(ULONG ulAlg, const std::vector<BYTE>& publicDer, void* pvRecord)
{
    if (pvRecord == nullptr) return UK_ERR_BAD_ARGUMENT;
    Ptr<EVP_PKEY> key = LoadPublic(publicDer);
    if (!key) return UK_ERR_DEVICE;
    const ULONG bits = static_cast<ULONG>(EVP_PKEY_get_bits(key.get()));
    if (IsRsa(ulAlg)) {
        auto& r = *static_cast<UK_RSA_PUBLIC_KEY*>(pvRecord);
        // Bits is input here: the caller states the key size its buffers were made for, and
        // nothing is written unless the stored key has that size.
        if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || r.Bits != bits)
            return UK_ERR_BAD_DATA;
        if (r.Modulus == nullptr) return UK_ERR_BAD_ARGUMENT;
        if (!PutNumber(key.get(), OSSL_PKEY_PARAM_RSA_N, r.Modulus, bits / 8)) return UK_ERR_DEVICE;
        // The exponent may be left out by passing null, unlike the modulus.
        if (r.PublicExponent != nullptr &&
            !PutNumber(key.get(), OSSL_PKEY_PARAM_RSA_E, r.PublicExponent, kRsaExponentLen))
            return UK_ERR_DEVICE;
        return UK_OK;
    }
    if (ulAlg != UK_ALG_SM2) return UK_ERR_NOT_SUPPORTED;
    auto& r = *static_cast<UK_SM2_PUBLIC_KEY*>(pvRecord);
    // Key files made in this code are RSA or SM2, so a key that is not RSA is taken as SM2.
    if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA || r.Bits != UK_SM2_BITS)
        return UK_ERR_BAD_DATA;
    if (r.X == nullptr || r.Y == nullptr) return UK_ERR_BAD_ARGUMENT;
    return PutNumber(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, r.X, kSm2CoordLen) &&
                   PutNumber(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, r.Y, kSm2CoordLen)
               ? UK_OK
               : UK_ERR_DEVICE;
}

// Compares the public halves, so the private DER must carry its own. EVP_PKEY_eq gives 0 or a
// negative number for keys that differ or cannot be compared, hence the test for exactly 1.
bool KeysMatch(const SecureBytes& privateDer, const std::vector<BYTE>& publicDer)
{
    Ptr<EVP_PKEY> priv = LoadPrivate(privateDer), pub = LoadPublic(publicDer);
    return priv && pub && EVP_PKEY_eq(priv.get(), pub.get()) == 1;
}

// The kind of key and the two mode bytes together choose the operation. A known mode on the wrong
// kind of key falls through to UK_ERR_NOT_SUPPORTED, while a key that does not fit ulAlg is
// refused earlier as bad data.
ULONG PrivateKeyOperation(const SecureBytes& privateDer, ULONG ulAlg, const BYTE mode[2],
                          const BYTE* pbIn, ULONG ulInLen, SecureBytes& out)
{
    Ptr<EVP_PKEY> key = LoadPrivate(privateDer);
    if (!key) return UK_ERR_DEVICE;
    const bool rsa = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
    if (rsa != IsRsa(ulAlg)) return UK_ERR_BAD_DATA;
    const size_t k = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
    if (rsa && std::memcmp(mode, UK_MODE_RSA_DECRYPT, 2) == 0) {
        // The block must be exactly as long as the modulus, 128 bytes for 1024 bits. No padding is
        // removed, so the output is the whole block and unpadding is left to the caller.
        if (ulInLen != k) return UK_ERR_WRONG_LENGTH;
        return RunPkey(key.get(), false, RSA_NO_PADDING, pbIn, ulInLen, out);
    }
    if (rsa && std::memcmp(mode, UK_MODE_SIGN, 2) == 0) {
        if (ulInLen > k - kRsaPadding) return UK_ERR_WRONG_LENGTH;
        return RunPkey(key.get(), true, RSA_PKCS1_PADDING, pbIn, ulInLen, out);
    }
    if (!rsa && std::memcmp(mode, UK_MODE_SIGN, 2) == 0) {
        // The input is signed as it stands, so the caller must already have hashed the message.
        if (ulInLen != kSm2DigestLen) return UK_ERR_WRONG_LENGTH;
        SecureBytes der;
        if (ULONG rv = RunPkey(key.get(), true, 0, pbIn, ulInLen, der)) return rv;
        const BYTE* p = der.Data();
        // OpenSSL returns the signature as DER, whose length varies with r and s. It is taken
        // apart and written as r followed by s, each padded to full width, so the result has a
        // fixed length.
        Ptr<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.Size())));
        if (!sig) return UK_ERR_DEVICE;
        out.Resize(2 * kSm2CoordLen);
        if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.Data(), kSm2CoordLen) < 0 ||
            BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.Data() + kSm2CoordLen, kSm2CoordLen) < 0)
            return UK_ERR_DEVICE;
        return UK_OK;
    }
    if (!rsa && std::memcmp(mode, UK_MODE_SM2_DECRYPT, 2) == 0) {
        // At least 65 + 32 + 1 = 98 bytes: point, hash and one byte of ciphertext. The length is
        // tested first, so the first byte is read only when it exists.
        if (ulInLen < kSm2PointLen + kSm2HashLen + 1 || pbIn[0] != kUncompressed)
            return UK_ERR_BAD_DATA;
        std::vector<BYTE> der = Sm2CipherDer(pbIn, ulInLen);
        return RunPkey(key.get(), false, 0, der.data(), der.size(), out);
    }
    return UK_ERR_NOT_SUPPORTED;
}

// Drops the key, the chaining block and any unfetched result. The direction and mode flags may
// stay, since nothing is processed until the next load sets them again.
void CipherEngine::Clear()
{
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(chain.data(), chain.size());
    pending.Wipe();
    hasPending = false;
    loaded = false;
}

namespace {

WORD LoadEngine(CipherEngine& engine, const BYTE* pbCommand, ULONG ulCommandLen)
{
    const BYTE p2 = pbCommand[3];
    const BYTE mode = p2 & static_cast<BYTE>(~kP2Decrypt);
    if (mode != kP2Sm4Ecb && mode != kP2Sm4Cbc) return kSwNotSupported; // SM1, SSF33
    const bool cbc = mode == kP2Sm4Cbc;
    const size_t lc = cbc ? 2 * kSm4BlockLen : kSm4BlockLen;
    // The data is the key, followed by the starting block for CBC: 16 bytes and a command of 21
    // for ECB, 32 and 37 for CBC. These checks come before Clear, so a refused load leaves the
    // previous key and result in place.
    if (ulCommandLen != 5 + lc || pbCommand[4] != lc) return kSwWrongLength;
    engine.Clear();
    engine.decrypt = (p2 & kP2Decrypt) != 0;
    engine.cbc = cbc;
    std::memcpy(engine.key.data(), pbCommand + 5, kSm4BlockLen);
    if (cbc) std::memcpy(engine.chain.data(), pbCommand + 5 + kSm4BlockLen, kSm4BlockLen);
    engine.loaded = true;
    return kSwOk;
}

WORD SendChunk(CipherEngine& engine, const BYTE* pbCommand, ULONG ulCommandLen)
{
    if (!engine.loaded) return kSwWrongState;
    const size_t n = pbCommand[4];
    // Whole blocks only, from 16 to 128 bytes, because nothing is padded or held back between
    // chunks.
    if (n == 0 || n > kCipherChunkMax || n % kSm4BlockLen != 0 || ulCommandLen != 5 + n)
        return kSwWrongLength;
    const BYTE* in = pbCommand + 5;
    // The context is new for each chunk; what carries over is the key and chaining block kept in
    // the engine.
    Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = engine.cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
    if (!ctx || cipher == nullptr ||
        EVP_CipherInit_ex(ctx.get(), cipher, nullptr, engine.key.data(),
                          engine.cbc ? engine.chain.data() : nullptr,
                          engine.decrypt ? 0 : 1) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return 0x6F00;
    }
    // The result is built apart, so a failure leaves the chaining block and the pending result as
    // they were.
    SecureBytes out;
    out.Resize(n);
    int len = 0;
    // With padding off, whole blocks come out at once, so the output is as long as the input and
    // no final call is needed.
    if (EVP_CipherUpdate(ctx.get(), out.Data(), &len, in, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(len) != n)
        return 0x6F00;
    // CBC runs on from the last ciphertext block, into the next chunk and the next call.
    if (engine.cbc)
        std::memcpy(engine.chain.data(), (engine.decrypt ? in : out.Data()) + n - kSm4BlockLen,
                    kSm4BlockLen);
    // Replaces a result that has not been fetched, so each chunk must be fetched before the next
    // is sent.
    engine.pending = std::move(out);
    engine.hasPending = true;
    return kSwOk;
}

} // namespace

// P1, the third byte, picks the step; the first two bytes are not looked at here. The length test
// guarantees the five header bytes that the steps read. Only a successful fetch changes data.
WORD CipherApdu(CipherEngine& engine, const BYTE* pbCommand, ULONG ulCommandLen, SecureBytes& data)
{
    if (ulCommandLen < 5) return kSwWrongLength;
    switch (pbCommand[2]) {
    case kCipherLoad: return LoadEngine(engine, pbCommand, ulCommandLen);
    case kCipherSend:
        if (pbCommand[3] != 0) return kSwWrongP1P2;
        return SendChunk(engine, pbCommand, ulCommandLen);
    case kCipherFetch:
        if (pbCommand[3] != 0) return kSwWrongP1P2;
        if (ulCommandLen != 5) return kSwWrongLength;
        if (!engine.hasPending) return kSwWrongState;
        // The length asked for must match exactly: after a 32-byte chunk the fetch has to say
        // 0x20. A mismatch keeps the result, so the fetch can be repeated.
        if (pbCommand[4] != engine.pending.Size()) return kSwWrongLength;
        data = std::move(engine.pending);
        // A fresh object is assigned so that nothing depends on the state the move left behind;
        // each result can be fetched once.
        engine.pending = SecureBytes();
        engine.hasPending = false;
        return kSwOk;
    default: return kSwWrongP1P2;
    }
}

} // namespace ukey
