/*
 * Builds each of the two supported curves on first request and runs point operations on them by
 * one of two routes. GetSM2Curve hands out a shared curve, whose bFast flag sends an operation
 * either to the SM2P256 byte-string routines or to OpenSSL points. On the OpenSSL route, input
 * coordinates enter through SM2PointFromBytes and results leave through SM2PointToBytes, so
 * callers see 32-byte big-endian strings either way. The caller supplies the BN_CTX, as the shared
 * curve holds no scratch space.
 */
#include "sdk/codec/sm/SM2Curve.h"

#include "sdk/codec/sm/SMObjects.h"

#include <cstring>
#include <memory>
#include <openssl/err.h>

namespace {

struct CurveText {
    const char *p, *a, *b, *xG, *yG, *n;
};

// GM/T 0003.5: the recommended 256-bit curve.
constexpr CurveText kRecommended = {
    "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF",
    "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
    "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
    "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
    "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0",
    "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123",
};

// GM/T 0003 worked examples: the 256-bit prime-field test curve.
constexpr CurveText kTest = {
    "8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3",
    "787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498",
    "63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A",
    "421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D",
    "0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2",
    "8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7",
};

BNPtr FromHex(const char* psz)
{
    // BN_hex2bn allocates a number only when handed a null pointer; the BNPtr then owns it.
    BIGNUM* bn = nullptr;
    if (BN_hex2bn(&bn, psz) == 0) return nullptr;
    return BNPtr(bn);
}

// Built once and kept while the code lives: every operation shares it read-only.
SM2Curve* MakeCurve(int nid, const CurveText& t, bool bFast)
{
    BNCtxPtr ctx(BN_CTX_new());
    BNPtr p = FromHex(t.p), a = FromHex(t.a), b = FromHex(t.b), x = FromHex(t.xG),
          y = FromHex(t.yG), n = FromHex(t.n), h(BN_new());
    if (!ctx || !p || !a || !b || !x || !y || !n || !h || !BN_one(h.get())) return nullptr;
    EC_GROUP* group = EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get());
    if (group == nullptr) return nullptr;
    ECPointPtr g(EC_POINT_new(group));
    // EC_GROUP_set_generator copies the point, the order and the cofactor h = 1, so the local
    // handles can free theirs on return.
    if (!g || !EC_POINT_set_affine_coordinates(group, g.get(), x.get(), y.get(), ctx.get()) ||
        !EC_GROUP_set_generator(group, g.get(), n.get(), h.get())) {
        EC_GROUP_free(group);
        return nullptr;
    }
    BN_MONT_CTX* montN = BN_MONT_CTX_new();
    if (montN == nullptr || !BN_MONT_CTX_set(montN, n.get(), ctx.get())) {
        BN_MONT_CTX_free(montN);
        EC_GROUP_free(group);
        return nullptr;
    }
    auto curve = new SM2Curve{};
    curve->nid = nid;
    curve->group = group;
    // Borrowed from the group: it stays valid as long as the group does and must not be freed
    // separately.
    curve->n = EC_GROUP_get0_order(group);
    curve->montN = montN;
    // Ownership passes to the curve only here, after the last failure return, so no earlier exit
    // has to free p by hand.
    curve->p = p.release();
    BN_bn2binpad(a.get(), curve->a, 32);
    BN_bn2binpad(b.get(), curve->b, 32);
    BN_bn2binpad(x.get(), curve->xG, 32);
    BN_bn2binpad(y.get(), curve->yG, 32);
    curve->bFast = bFast;
    return curve;
}

// Frees a curve MakeCurve made: the kept curves go with the program, or with a module holding
// this code when that is unloaded (while the library is still there).
struct CurveFree {
    void operator()(SM2Curve* curve) const
    {
        if (curve == nullptr) return;
        BN_MONT_CTX_free(curve->montN);
        BN_free(const_cast<BIGNUM*>(curve->p));
        EC_GROUP_free(curve->group);
        delete curve;
    }
};
using CurvePtr = std::unique_ptr<SM2Curve, CurveFree>;

bool ToBytes(const BIGNUM* bn, unsigned char* pb)
{
    // BN_bn2binpad returns -1 for a number longer than 32 bytes and left-pads a shorter one: 5
    // becomes 31 zero bytes and 05.
    return BN_bn2binpad(bn, pb, 32) == 32;
}

} // namespace

const SM2Curve* GetSM2Curve(int nid)
{
    switch (NormalizeSMObjectNumber(nid)) {
    case SMNID_CHINA_SM2_256: {
        // The local static is initialised once even when threads race for it. SM2P256_Available
        // runs first, as an argument, so the fast tables exist before a curve with bFast set is
        // handed out. A failed build is kept as null and not tried again.
        static const CurvePtr s_curve(
            MakeCurve(SMNID_CHINA_SM2_256, kRecommended, SM2P256_Available()));
        return s_curve.get();
    }
    case SMNID_CHINA_SM2_TEST_256: {
        // The fast arithmetic has the recommended curve's prime and b built in, so this curve must
        // keep bFast false.
        static const CurvePtr s_curve(MakeCurve(SMNID_CHINA_SM2_TEST_256, kTest, false));
        return s_curve.get();
    }
    default: return nullptr;
    }
}

ECPointPtr SM2PointFromBytes(const SM2Curve& curve, const unsigned char* pbX,
                             const unsigned char* pbY, BN_CTX* ctx)
{
    BNPtr x(BN_bin2bn(pbX, 32, nullptr)), y(BN_bin2bn(pbY, 32, nullptr));
    ECPointPtr point(EC_POINT_new(curve.group));
    if (!x || !y || !point) return nullptr;
    // Coordinates must be field elements, not merely congruent to one.
    if (BN_cmp(x.get(), curve.p) >= 0 || BN_cmp(y.get(), curve.p) >= 0) return nullptr;
    // Also checks that the point is on the curve.
    if (!EC_POINT_set_affine_coordinates(curve.group, point.get(), x.get(), y.get(), ctx))
        return nullptr;
    return point;
}

bool SM2PointToBytes(const SM2Curve& curve, const EC_POINT* point, unsigned char* pbX,
                     unsigned char* pbY, BN_CTX* ctx)
{
    // Infinity has no affine coordinates; [k]G reaches it when k = n, for example.
    if (EC_POINT_is_at_infinity(curve.group, point)) return false;
    BN_CTX_start(ctx);
    BIGNUM* x = BN_CTX_get(ctx);
    BIGNUM* y = BN_CTX_get(ctx);
    // Once BN_CTX_get fails, later calls fail too, so testing y covers x as well.
    bool ok = y != nullptr && EC_POINT_get_affine_coordinates(curve.group, point, x, y, ctx) == 1 &&
              ToBytes(x, pbX) && ToBytes(y, pbY);
    BN_CTX_end(ctx);
    return ok;
}

bool SM2IsOnCurve(const SM2Curve& curve, const unsigned char* pbX, const unsigned char* pbY,
                  BN_CTX* ctx)
{
    if (curve.bFast) return SM2P256_IsOnCurve(pbX, pbY);
    // Entries queued before this mark survive the pop below.
    ERR_set_mark();
    bool ok = SM2PointFromBytes(curve, pbX, pbY, ctx) != nullptr;
    // An answer, not a failure: drop what the point check queued.
    ERR_pop_to_mark();
    return ok;
}

bool SM2MulBase(const SM2Curve& curve, const BIGNUM* k, unsigned char* pbX, unsigned char* pbY,
                BN_CTX* ctx)
{
    if (curve.bFast) {
        unsigned char kb[32];
        bool ok = BN_bn2binpad(k, kb, 32) == 32 && SM2P256_MulBase(kb, pbX, pbY);
        // Wiped on both outcomes, since kb holds the secret scalar.
        OPENSSL_cleanse(kb, sizeof(kb));
        return ok;
    }
    // A lone generator multiple runs OpenSSL's constant-time ladder.
    ECPointPtr r(EC_POINT_new(curve.group));
    return r && EC_POINT_mul(curve.group, r.get(), k, nullptr, nullptr, ctx) &&
           SM2PointToBytes(curve, r.get(), pbX, pbY, ctx);
}

bool SM2MulPoint(const SM2Curve& curve, const BIGNUM* k, const unsigned char* pbPX,
                 const unsigned char* pbPY, unsigned char* pbX, unsigned char* pbY, BN_CTX* ctx)
{
    // The fast route computes with whatever coordinates it is given, while the OpenSSL route
    // rejects a point off the curve. Callers must therefore have checked P, as with SM2IsOnCurve,
    // before coming here.
    if (curve.bFast) {
        unsigned char kb[32];
        bool ok = BN_bn2binpad(k, kb, 32) == 32 && SM2P256_MulPoint(kb, pbPX, pbPY, pbX, pbY);
        OPENSSL_cleanse(kb, sizeof(kb));
        return ok;
    }
    ECPointPtr p = SM2PointFromBytes(curve, pbPX, pbPY, ctx);
    ECPointPtr r(EC_POINT_new(curve.group));
    // A single point times a secret scalar also runs the ladder.
    return p && r && EC_POINT_mul(curve.group, r.get(), nullptr, p.get(), k, ctx) &&
           SM2PointToBytes(curve, r.get(), pbX, pbY, ctx);
}

bool SM2MulBaseAddPoint(const SM2Curve& curve, const BIGNUM* s, const BIGNUM* t,
                        const unsigned char* pbPX, const unsigned char* pbPY, unsigned char* pbX,
                        unsigned char* pbY, BN_CTX* ctx)
{
    if (curve.bFast) {
        // Both scalars are public, so these copies are not wiped.
        unsigned char sb[32], tb[32];
        return BN_bn2binpad(s, sb, 32) == 32 && BN_bn2binpad(t, tb, 32) == 32 &&
               SM2P256_MulBaseAddPoint(sb, tb, pbPX, pbPY, pbX, pbY);
    }
    ECPointPtr p = SM2PointFromBytes(curve, pbPX, pbPY, ctx);
    ECPointPtr r(EC_POINT_new(curve.group));
    // Computes both terms in one call; when [s]G = -[t]P the sum is infinity and SM2PointToBytes
    // returns false.
    return p && r && EC_POINT_mul(curve.group, r.get(), s, p.get(), t, ctx) &&
           SM2PointToBytes(curve, r.get(), pbX, pbY, ctx);
}
