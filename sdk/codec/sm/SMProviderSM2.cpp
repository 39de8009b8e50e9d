/*
 * Offers SM2 to OpenSSL as three function tables: key management, signature and asymmetric
 * encryption, all on the recommended curve. A key is imported into a flat struct of bytes, and the
 * signature and cipher contexts point to it without owning it. Digest signing and verifying first
 * hash Z, which binds the identifier, the curve and the public key, then the message, and pass the
 * finished digest to the functions that also serve callers with a ready digest. The query function
 * at the end picks the table for an operation id.
 */
#include "sdk/codec/sm/SMProviderSM2.h"

#include "sdk/codec/sm/SM2.h"
#include "sdk/codec/sm/SM2Curve.h"
#include "sdk/codec/sm/SM2PKey.h"
#include "sdk/codec/sm/SM3.h"
#include "sdk/codec/sm/SMHandles.h"
#include "sdk/codec/sm/SMObjects.h"

#include <cstring>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/proverr.h>
#include <strings.h>

namespace {

// Every entry point is called by OpenSSL: nothing may throw through it.

template <typename F> void (*Fn(F f))()
{
    // The cast drops the signature, so each id in the dispatch tables below has to be paired by
    // hand with a function of the matching type.
    return reinterpret_cast<void (*)()>(f);
}

// The width of a coordinate, and in this code also of the private scalar and of the padded digest.
constexpr size_t kCoordinate = SM2_FIELD_BYTES;
// The key size follows the 256-bit curve, and the strength below is half of it, the usual figure
// for elliptic curves.
constexpr int kKeyBits = 256;
constexpr int kSecurityBits = 128;
// DER SEQUENCE { INTEGER r, INTEGER s } of two 32-byte values at their longest.
constexpr size_t kMaxSignature = 72;
// Written by export and by the key parameters. IsRecommendedCurve has to keep accepting it, or an
// exported key could not be imported again.
constexpr char kGroupName[] = "SM2";
constexpr char kDefaultDigest[] = "SM3";

// ---- Key management -------------------------------------------------------------------------

// The key as the provider holds it: the recommended curve's numbers as bytes. The private
// scalar sits in secure memory with the rest.
struct SM2ProvKey {
    // Set by KeyNew and passed on to the SM2 functions to select the curve.
    int nid;
    // x and y mean something only when this is set, and d only with hasPrivate. An import that
    // brings the private key sets both flags, while a duplicate of the private part alone has only
    // the second.
    bool hasPublic;
    bool hasPrivate;
    unsigned char x[kCoordinate], y[kCoordinate];
    // Big-endian with leading zeros, as BN_bn2binpad writes it.
    unsigned char d[kCoordinate];
};

void* KeyNew(void*)
{
    // The zeroed struct has both flags false, so a new key is empty until an import fills it.
    // OpenSSL takes the memory from its secure heap when that is set up and from the ordinary heap
    // otherwise.
    auto key = static_cast<SM2ProvKey*>(OPENSSL_secure_zalloc(sizeof(SM2ProvKey)));
    if (key != nullptr) key->nid = SMNID_CHINA_SM2_256;
    return key;
}

void KeyFree(void* vkey)
{
    // Has to be the secure counterpart of the allocation in KeyNew. The size given is what gets
    // wiped, private scalar included.
    OPENSSL_secure_clear_free(vkey, sizeof(SM2ProvKey));
}

// Copies only the selected parts. A part that is selected but absent is left out without an error,
// and a null source gives an empty key.
void* KeyDup(const void* vfrom, int selection)
{
    auto from = static_cast<const SM2ProvKey*>(vfrom);
    auto key = static_cast<SM2ProvKey*>(KeyNew(nullptr));
    if (key == nullptr || from == nullptr) return key;
    key->nid = from->nid;
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && from->hasPublic) {
        std::memcpy(key->x, from->x, kCoordinate);
        std::memcpy(key->y, from->y, kCoordinate);
        key->hasPublic = true;
    }
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && from->hasPrivate) {
        std::memcpy(key->d, from->d, kCoordinate);
        key->hasPrivate = true;
    }
    return key;
}

// Each selected part has to be present. Curve parameters are not tested, since the curve is fixed
// and a key has them from the start.
int KeyHas(const void* vkey, int selection)
{
    auto key = static_cast<const SM2ProvKey*>(vkey);
    if (key == nullptr) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && !key->hasPublic) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !key->hasPrivate) return 0;
    return 1;
}

// Whether a group name (or OID text) names the recommended curve.
bool IsRecommendedCurve(const char* pszName)
{
    // OBJ_txt2nid takes short names, long names and dotted OIDs. The test for NID_undef keeps an
    // unknown name from matching should the curve's own mapping give NID_undef too.
    const int nid = OBJ_txt2nid(pszName);
    return (nid != NID_undef && nid == SMObjectToOpenSSLNID(SMNID_CHINA_SM2_256)) ||
           strcasecmp(pszName, kGroupName) == 0;
}

// A public point in any octet form, as 32-byte coordinates on the curve.
bool DecodePoint(const unsigned char* pb, size_t cb, unsigned char* pbX, unsigned char* pbY)
{
    // EC_POINT_oct2point reads compressed, uncompressed and hybrid forms and refuses coordinates
    // that are not on the curve. Without a curve the point stays null, so the && chain stops
    // before the curve is dereferenced.
    const SM2Curve* curve = GetSM2Curve(SMNID_CHINA_SM2_256);
    BNCtxPtr ctx(BN_CTX_new());
    ECPointPtr point(curve != nullptr ? EC_POINT_new(curve->group) : nullptr);
    return ctx && point && EC_POINT_oct2point(curve->group, point.get(), pb, cb, ctx.get()) == 1 &&
           SM2PointToBytes(*curve, point.get(), pbX, pbY, ctx.get());
}

// Gathers and checks everything in local buffers and writes to the key only at the end, so a
// refused import leaves the key as it was. A private key alone is enough, because its public point
// is computed here.
int KeyImport(void* vkey, int selection, const OSSL_PARAM params[])
{
    auto key = static_cast<SM2ProvKey*>(vkey);
    if (key == nullptr) return 0;
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
    const char* group = nullptr;
    // Only the recommended curve is ours: keys on other curves stay with other providers.
    if (p != nullptr &&
        (!OSSL_PARAM_get_utf8_string_ptr(p, &group) || !IsRecommendedCurve(group))) {
        ERR_raise(ERR_LIB_PROV, PROV_R_INVALID_CURVE);
        return 0;
    }
    // With no key material selected there is only the curve to take, and then it has to be named:
    // a missing group name gives 0. When key material follows, the name may be left out.
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return group != nullptr ? 1 : 0;
    unsigned char x[kCoordinate], y[kCoordinate], d[kCoordinate];
    bool havePublic = false, havePrivate = false;
    p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PUB_KEY);
    if (p != nullptr && (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0) {
        const void* pv = nullptr;
        size_t cb = 0;
        if (!OSSL_PARAM_get_octet_string_ptr(p, &pv, &cb) ||
            !DecodePoint(static_cast<const unsigned char*>(pv), cb, x, y)) {
            ERR_raise(ERR_LIB_PROV, PROV_R_INVALID_KEY);
            return 0;
        }
        havePublic = true;
    }
    p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PRIV_KEY);
    if (p != nullptr && (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) {
        // OSSL_PARAM_get_BN fills the number it is given and allocates only for a null pointer, so
        // bn and owned keep referring to the same object and it is freed on each path.
        BIGNUM* bn = BN_secure_new();
        BNPtr owned(bn);
        // The scalar is padded on the left to 32 bytes: 5 becomes 31 zero bytes and then 05. A
        // number too long for 32 bytes makes BN_bn2binpad return -1, so the import is refused.
        const bool ok =
            bn != nullptr && OSSL_PARAM_get_BN(p, &bn) &&
            BN_bn2binpad(bn, d, static_cast<int>(kCoordinate)) == static_cast<int>(kCoordinate);
        unsigned char px[kCoordinate], py[kCoordinate];
        // The pair must agree: a private key that no longer matches its public key would sign
        // what nobody can verify.
        if (!ok || !SM2_ComputePublicKey(SMNID_CHINA_SM2_256, d, px, py) ||
            (havePublic &&
             (std::memcmp(px, x, kCoordinate) != 0 || std::memcmp(py, y, kCoordinate) != 0))) {
            // The scalar is wiped from the stack here and again after the copy into the key.
            OPENSSL_cleanse(d, sizeof(d));
            ERR_raise(ERR_LIB_PROV, PROV_R_INVALID_KEY);
            return 0;
        }
        // Supplies the public key when only the private one was given; when both were given, the
        // bytes are equal by now.
        std::memcpy(x, px, kCoordinate);
        std::memcpy(y, py, kCoordinate);
        havePublic = havePrivate = true;
    }
    // Reached with neither key when the selected part was not among the parameters.
    if (!havePublic) {
        ERR_raise(ERR_LIB_PROV, PROV_R_MISSING_KEY);
        return 0;
    }
    key->nid = SMNID_CHINA_SM2_256;
    std::memcpy(key->x, x, kCoordinate);
    std::memcpy(key->y, y, kCoordinate);
    key->hasPublic = true;
    if (havePrivate) {
        std::memcpy(key->d, d, kCoordinate);
        key->hasPrivate = true;
        OPENSSL_cleanse(d, sizeof(d));
    }
    return 1;
}

// Serves import and export alike. Both query functions ignore their selection argument and name
// the full set.
const OSSL_PARAM kKeyTypes[] = {
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_PRIV_KEY, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM* KeyImportTypes(int)
{
    return kKeyTypes;
}

// Writes 65 bytes: 0x04, then x, then y. The caller provides the room and has to check hasPublic
// first, since an empty key would give a point of zeros.
void UncompressedPoint(const SM2ProvKey* key, unsigned char* pbPoint)
{
    pbPoint[0] = POINT_CONVERSION_UNCOMPRESSED;
    std::memcpy(pbPoint + 1, key->x, kCoordinate);
    std::memcpy(pbPoint + 1 + kCoordinate, key->y, kCoordinate);
}

// Packs the selected parts into a parameter array and passes it to the callback. The array is
// freed on return, so the callback has to take what it needs during the call. A selected part the
// key lacks is left out without an error.
int KeyExport(void* vkey, int selection, OSSL_CALLBACK* cb, void* cbarg)
{
    auto key = static_cast<const SM2ProvKey*>(vkey);
    if (key == nullptr || cb == nullptr) return 0;
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1)
        return 0;
    // Declared outside the block that fills it, because the builder keeps only a pointer to the
    // bytes and reads them in OSSL_PARAM_BLD_to_param.
    unsigned char point[1 + 2 * kCoordinate];
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && key->hasPublic) {
        UncompressedPoint(key, point);
        if (OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                             sizeof(point)) != 1)
            return 0;
    }
    // The builder keeps a reference to this number as well, so it has to live until
    // OSSL_PARAM_BLD_to_param has run and can't move into the block below.
    BNPtr d;
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && key->hasPrivate) {
        d.reset(BN_secure_new());
        if (!d || !BN_bin2bn(key->d, static_cast<int>(kCoordinate), d.get()) ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1)
            return 0;
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    return params && cb(params.get(), cbarg);
}

const OSSL_PARAM* KeyExportTypes(int)
{
    return kKeyTypes;
}

// All answers but the encoded point are constants, so a null or empty key fails only when the
// point is asked for.
int KeyGetParams(void* vkey, OSSL_PARAM params[])
{
    auto key = static_cast<const SM2ProvKey*>(vkey);
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS);
    if (p != nullptr && !OSSL_PARAM_set_int(p, kKeyBits)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS);
    if (p != nullptr && !OSSL_PARAM_set_int(p, kSecurityBits)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE);
    if (p != nullptr && !OSSL_PARAM_set_int(p, static_cast<int>(kMaxSignature))) return 0;
    // This is the default digest and not OpenSSL's mandatory one, so a caller may choose another;
    // AcceptedDigest decides which names pass.
    p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_DEFAULT_DIGEST);
    if (p != nullptr && !OSSL_PARAM_set_utf8_string(p, kDefaultDigest)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_GROUP_NAME);
    if (p != nullptr && !OSSL_PARAM_set_utf8_string(p, kGroupName)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
    if (p != nullptr) {
        if (key == nullptr || !key->hasPublic) return 0;
        unsigned char point[1 + 2 * kCoordinate];
        UncompressedPoint(key, point);
        if (!OSSL_PARAM_set_octet_string(p, point, sizeof(point))) return 0;
    }
    return 1;
}

const OSSL_PARAM kKeyGettable[] = {
    OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM* KeyGettableParams(void*)
{
    return kKeyGettable;
}

int KeyMatch(const void* va, const void* vb, int selection)
{
    auto a = static_cast<const SM2ProvKey*>(va);
    auto b = static_cast<const SM2ProvKey*>(vb);
    if (a == nullptr || b == nullptr || a->nid != b->nid) return 0;
    // With no key material selected the comparison is about the curve alone, and the nid test
    // above has settled that.
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 1;
    // The public point follows from the private key: comparing the points compares the pairs.
    return a->hasPublic && b->hasPublic && std::memcmp(a->x, b->x, kCoordinate) == 0 &&
                   std::memcmp(a->y, b->y, kCoordinate) == 0
               ? 1
               : 0;
}

// Signature and encryption are registered under the same name, so the operation id makes no
// difference to the answer.
const char* KeyQueryOperationName(int)
{
    return kGroupName;
}

// There is no generation entry, so a key gets its contents here by import or by duplication.
const OSSL_DISPATCH kKeyMgmtFunctions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, Fn(KeyNew)},
    {OSSL_FUNC_KEYMGMT_FREE, Fn(KeyFree)},
    {OSSL_FUNC_KEYMGMT_DUP, Fn(KeyDup)},
    {OSSL_FUNC_KEYMGMT_HAS, Fn(KeyHas)},
    {OSSL_FUNC_KEYMGMT_IMPORT, Fn(KeyImport)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, Fn(KeyImportTypes)},
    {OSSL_FUNC_KEYMGMT_EXPORT, Fn(KeyExport)},
    {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, Fn(KeyExportTypes)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, Fn(KeyGetParams)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, Fn(KeyGettableParams)},
    {OSSL_FUNC_KEYMGMT_MATCH, Fn(KeyMatch)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, Fn(KeyQueryOperationName)},
    {0, nullptr},
};

// ---- Signature ------------------------------------------------------------------------------

// The signing digests the EC key method accepts: the SHA-1 and SHA-2 family and SM3. MD5 and
// every other digest are refused. 0 for a refused name.
int AcceptedDigest(const char* pszName)
{
    if (pszName == nullptr) return 0;
    // OBJ_txt2nid knows SHA256 but not spellings such as SHA2-256 or SHA-256, so those are mapped
    // here. Case is ignored.
    static const struct {
        const char* pszName;
        int nid;
    } kAliases[] = {
        {"SHA1", NID_sha1},       {"SHA-1", NID_sha1},      {"SHA2-224", NID_sha224},
        {"SHA-224", NID_sha224},  {"SHA2-256", NID_sha256}, {"SHA-256", NID_sha256},
        {"SHA2-384", NID_sha384}, {"SHA-384", NID_sha384},  {"SHA2-512", NID_sha512},
        {"SHA-512", NID_sha512},  {"SM3", NID_sm3},         {"tls1-sm3", NID_sm3},
        {"ChinaSM3", NID_sm3},    {"sm2-sm3", NID_sm3},     {"ChinaSM2withSM3", NID_sm3},
    };
    int nid = NID_undef;
    for (const auto& alias : kAliases)
        if (strcasecmp(alias.pszName, pszName) == 0) nid = alias.nid;
    // Takes OpenSSL's own names and dotted OIDs. An unknown name gives NID_undef, which is 0, so
    // the result is 0 whatever the check below says about it.
    if (nid == NID_undef) nid = OBJ_txt2nid(pszName);
    return SM2_IsSigningDigest(nid) ? nid : 0;
}

struct SM2SigContext {
    OSSL_LIB_CTX* libctx; // the provider's
    SM2ProvKey* key;      // the key object's own data, which outlives the operation
    // SM3 in a new context. Re-initialising keeps the last choice unless a parameter or a digest
    // name replaces it.
    int mdNid;
    unsigned char* id; // distinguishing identifier; the default identity when none
    size_t cbId;
    // Set only by the digest init functions, so update and final refuse a context prepared for
    // plain sign or verify.
    bool digesting;
    // True from the moment Z is hashed until the final. While it is set, digest and identifier
    // can't change, since Z was computed with both.
    bool zFed;
    // The running hash when mdNid is SM3; for the SHA digests other takes its place.
    SM3_CTX sm3;
    EVP_MD_CTX* other; // a SHA digest fetched from another provider
};

void* SigNewCtx(void* provctx, const char*)
{
    auto ctx = static_cast<SM2SigContext*>(OPENSSL_zalloc(sizeof(SM2SigContext)));
    if (ctx == nullptr) return nullptr;
    ctx->libctx = static_cast<OSSL_LIB_CTX*>(provctx);
    ctx->mdNid = NID_sm3;
    return ctx;
}

// Frees what the context owns, the identifier and the digest context. The key is borrowed and
// stays untouched.
void SigFreeCtx(void* vctx)
{
    auto ctx = static_cast<SM2SigContext*>(vctx);
    if (ctx == nullptr) return;
    OPENSSL_free(ctx->id);
    EVP_MD_CTX_free(ctx->other);
    OPENSSL_clear_free(ctx, sizeof(*ctx));
}

void* SigDupCtx(void* vfrom)
{
    auto from = static_cast<const SM2SigContext*>(vfrom);
    // The byte copy takes over the shared key pointer and the SM3 state. id and other are owned,
    // so they are set to null at once and copied one by one; otherwise SigFreeCtx on the failure
    // path would free the buffers of the source context.
    auto ctx = static_cast<SM2SigContext*>(OPENSSL_memdup(from, sizeof(*from)));
    if (ctx == nullptr) return nullptr;
    ctx->id = nullptr;
    ctx->other = nullptr;
    const bool idCopied =
        from->id == nullptr ||
        (ctx->id = static_cast<unsigned char*>(OPENSSL_memdup(from->id, from->cbId))) != nullptr;
    const bool digestCopied =
        from->other == nullptr || ((ctx->other = EVP_MD_CTX_new()) != nullptr &&
                                   EVP_MD_CTX_copy_ex(ctx->other, from->other) == 1);
    if (!idCopied || !digestCopied) {
        SigFreeCtx(ctx);
        return nullptr;
    }
    return ctx;
}

int SigSetDigest(SM2SigContext* ctx, const char* pszName)
{
    // A refused name leaves the digest chosen before in place.
    const int nid = AcceptedDigest(pszName);
    if (nid == 0) {
        ERR_raise(ERR_LIB_PROV, PROV_R_INVALID_DIGEST);
        return 0;
    }
    ctx->mdNid = nid;
    return 1;
}

// Applies only what is present; null params succeed without change. It is also the last step of
// SigInit, so a digest or identifier can come with the init or in a later call before the first
// data.
int SigSetCtxParams(void* vctx, const OSSL_PARAM params[])
{
    auto ctx = static_cast<SM2SigContext*>(vctx);
    if (ctx == nullptr) return 0;
    if (params == nullptr) return 1;
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST);
    if (p != nullptr) {
        const char* name = nullptr;
        // The digest is fixed once hashing has begun.
        if (ctx->zFed || !OSSL_PARAM_get_utf8_string_ptr(p, &name) || !SigSetDigest(ctx, name))
            return 0;
    }
    p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_DIST_ID);
    if (p != nullptr) {
        void* id = nullptr;
        size_t cbId = 0;
        // With a null pointer passed in, OSSL_PARAM_get_octet_string allocates the buffer itself.
        // The context takes it over, and the old identifier is freed only once the new one has
        // been read.
        if (ctx->zFed || !OSSL_PARAM_get_octet_string(p, &id, 0, &cbId)) return 0;
        OPENSSL_free(ctx->id);
        ctx->id = static_cast<unsigned char*>(id);
        ctx->cbId = cbId;
    }
    return 1;
}

const OSSL_PARAM kSigSettable[] = {
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_DIST_ID, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM* SigSettableCtxParams(void*, void*)
{
    return kSigSettable;
}

// AlgorithmIdentifier { 1.2.156.10197.1.501 } (SM2 with SM3), without parameters.
constexpr unsigned char kSM2WithSM3AlgorithmId[] = {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x81,
                                                    0x1C, 0xCF, 0x55, 0x01, 0x83, 0x75};

// Fills only the parameters asked for. Asking for the algorithm identifier with a SHA digest makes
// the whole call fail.
int SigGetCtxParams(void* vctx, OSSL_PARAM params[])
{
    auto ctx = static_cast<SM2SigContext*>(vctx);
    if (ctx == nullptr) return 0;
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID);
    // Only SM3 has an SM2 signature algorithm identifier here.
    if (p != nullptr &&
        (ctx->mdNid != NID_sm3 ||
         !OSSL_PARAM_set_octet_string(p, kSM2WithSM3AlgorithmId, sizeof(kSM2WithSM3AlgorithmId))))
        return 0;
    p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST);
    if (p != nullptr && !OSSL_PARAM_set_utf8_string(p, OBJ_nid2sn(ctx->mdNid))) return 0;
    p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST_SIZE);
    if (p != nullptr) {
        // The size belongs to the chosen digest, for example 20 for SHA-1 and 32 for SM3, and is
        // not the size of a signature.
        const EVP_MD* md = EVP_get_digestbynid(ctx->mdNid);
        const int cb = md != nullptr ? EVP_MD_get_size(md) : 0;
        if (cb <= 0 || !OSSL_PARAM_set_size_t(p, static_cast<size_t>(cb))) return 0;
    }
    return 1;
}

const OSSL_PARAM kSigGettable[] = {
    OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_size_t(OSSL_SIGNATURE_PARAM_DIGEST_SIZE, nullptr),
    OSSL_PARAM_END,
};

const OSSL_PARAM* SigGettableCtxParams(void*, void*)
{
    return kSigGettable;
}

// Common to the four init functions. A null key reuses the one from an earlier init. The public
// part is required for signing too, because FeedZ hashes it.
int SigInit(SM2SigContext* ctx, void* vkey, const OSSL_PARAM params[], bool needPrivate)
{
    auto key = static_cast<SM2ProvKey*>(vkey);
    if (ctx == nullptr) return 0;
    if (key != nullptr) ctx->key = key;
    if (ctx->key == nullptr || !ctx->key->hasPublic || (needPrivate && !ctx->key->hasPrivate)) {
        ERR_raise(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
        return 0;
    }
    // Has to come before SigSetCtxParams, which refuses a new digest or identifier while zFed is
    // set. Otherwise an unfinished message would block the next init.
    ctx->digesting = false;
    ctx->zFed = false;
    return SigSetCtxParams(ctx, params);
}

int SigSignInit(void* vctx, void* vkey, const OSSL_PARAM params[])
{
    return SigInit(static_cast<SM2SigContext*>(vctx), vkey, params, true);
}

int SigVerifyInit(void* vctx, void* vkey, const OSSL_PARAM params[])
{
    return SigInit(static_cast<SM2SigContext*>(vctx), vkey, params, false);
}

// Sign and verify take the input as the digest e = H(Z || message), as the key method does.
int SigSign(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize,
            const unsigned char* tbs, size_t tbslen)
{
    auto ctx = static_cast<SM2SigContext*>(vctx);
    if (ctx == nullptr || ctx->key == nullptr || !ctx->key->hasPrivate) return 0;
    // cb carries the capacity in and the length out. A null sig asks for the length and goes in
    // with capacity 0.
    size_t cb = sig != nullptr ? sigsize : 0;
    if (SM2_SignDigestDER(ctx->key->nid, ctx->key->d, tbs, tbslen, sig, &cb) != 1) return 0;
    *siglen = cb;
    return 1;
}

int SigVerify(void* vctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
              size_t tbslen)
{
    auto ctx = static_cast<SM2SigContext*>(vctx);
    if (ctx == nullptr || ctx->key == nullptr || tbs == nullptr) return 0;
    // A shorter digest (SHA-1) is the number signing read: left-padded to 32 bytes.
    unsigned char e[kCoordinate] = {};
    // The 20 bytes of SHA-1 go to offset 12, behind twelve zero bytes. A digest of 32 bytes or
    // more is passed on unchanged.
    if (tbslen < kCoordinate) {
        std::memcpy(e + kCoordinate - tbslen, tbs, tbslen);
        tbs = e;
        tbslen = kCoordinate;
    }
    const int valid =
        SM2_VerifyDigestDER(ctx->key->nid, ctx->key->x, ctx->key->y, sig, siglen, tbs, tbslen);
    // Any result but 1, errors included, counts as not verified.
    return valid == 1 ? 1 : 0;
}

// Z of the key and the identifier, computed with the context's digest on the recommended
// curve's parameters: the first input of H(Z || message).
bool FeedZ(SM2SigContext* ctx)
{
    // Called ahead of each update and by the final, but does its work once per message. Waiting
    // for the first data lets the caller still set digest and identifier after the init.
    if (ctx->zFed) return true;
    const SM2Curve* curve = GetSM2Curve(ctx->key->nid);
    if (curve == nullptr) return false;
    const unsigned char* id = ctx->id != nullptr ? ctx->id : SM2_DEFAULT_USER_ID;
    const size_t cbId = ctx->id != nullptr ? ctx->cbId : SM2_DEFAULT_USER_ID_LENGTH;
    // An identifier of 16 bytes is 128 bits, so ENTL is 00 80. The longest one accepted, 8191
    // bytes, gives 65528 bits or FF F8; one byte more would need 65536, which does not fit.
    if (cbId >= 0x2000) return false; // ENTL is 16 bits of bit length
    const unsigned char entl[2] = {static_cast<unsigned char>((cbId * 8) >> 8),
                                   static_cast<unsigned char>(cbId * 8)};
    // The order is part of the SM2 standard: a, b, the base point, then the public key. Signer and
    // verifier reach the same Z only when they hash the same bytes in the same order.
    const unsigned char* parts[] = {curve->a,  curve->b,    curve->xG,
                                    curve->yG, ctx->key->x, ctx->key->y};
    unsigned char z[EVP_MAX_MD_SIZE];
    unsigned int cbZ = 0;
    if (ctx->mdNid == NID_sm3) {
        SM3_CTX h;
        SM3_Init(&h);
        SM3_Update(&h, entl, sizeof(entl));
        SM3_Update(&h, id, cbId);
        for (const unsigned char* part : parts)
            SM3_Update(&h, part, kCoordinate);
        SM3_Final(z, &h);
        cbZ = SM3_DIGEST_LENGTH;
        // Z becomes the first input of the message hash, so SigDigestUpdate only has to append the
        // message.
        SM3_Init(&ctx->sm3);
        SM3_Update(&ctx->sm3, z, cbZ);
    } else {
        // The SHA digests come from another provider than this one.
        EvpMdPtr md(EVP_MD_fetch(ctx->libctx, OBJ_nid2sn(ctx->mdNid), "provider!=zelvane_sm"));
        // h computes Z, while ctx->other will run over the message. Both are started from md,
        // which can be released at the end of this block because a digest context holds its own
        // reference.
        EvpMdCtxPtr h(EVP_MD_CTX_new());
        // Drops the context left from an earlier message, which may have used another digest.
        EVP_MD_CTX_free(ctx->other);
        ctx->other = EVP_MD_CTX_new();
        if (!md || !h || ctx->other == nullptr ||
            EVP_DigestInit_ex(h.get(), md.get(), nullptr) != 1 ||
            EVP_DigestUpdate(h.get(), entl, sizeof(entl)) != 1 ||
            EVP_DigestUpdate(h.get(), id, cbId) != 1)
            return false;
        for (const unsigned char* part : parts)
            if (EVP_DigestUpdate(h.get(), part, kCoordinate) != 1) return false;
        if (EVP_DigestFinal_ex(h.get(), z, &cbZ) != 1 ||
            EVP_DigestInit_ex(ctx->other, md.get(), nullptr) != 1 ||
            EVP_DigestUpdate(ctx->other, z, cbZ) != 1)
            return false;
    }
    // Reached only when each step worked. After a failure the update and the final return 0, so no
    // message is hashed without its Z.
    ctx->zFed = true;
    return true;
}

int SigDigestInit(void* vctx, const char* mdname, void* vkey, const OSSL_PARAM params[],
                  bool needPrivate)
{
    auto ctx = static_cast<SM2SigContext*>(vctx);
    // Parameters are applied first, so a digest given as mdname replaces one given in params. A
    // null or empty name keeps the digest the context already has.
    if (!SigInit(ctx, vkey, params, needPrivate)) return 0;
    if (mdname != nullptr && mdname[0] != '\0' && !SigSetDigest(ctx, mdname)) return 0;
    ctx->digesting = true;
    return 1;
}

int SigDigestSignInit(void* vctx, const char* mdname, void* vkey, const OSSL_PARAM params[])
{
    return SigDigestInit(vctx, mdname, vkey, params, true);
}

int SigDigestVerifyInit(void* vctx, const char* mdname, void* vkey, const OSSL_PARAM params[])
{
    return SigDigestInit(vctx, mdname, vkey, params, false);
}

// Serves signing and verifying, since both only hash here. The test on mdNid has to agree with the
// one in FeedZ, which prepared either sm3 or other.
int SigDigestUpdate(void* vctx, const unsigned char* data, size_t datalen)
{
    auto ctx = static_cast<SM2SigContext*>(vctx);
    if (ctx == nullptr || !ctx->digesting || !FeedZ(ctx)) return 0;
    if (ctx->mdNid == NID_sm3) return SM3_Update(&ctx->sm3, data, datalen);
    return EVP_DigestUpdate(ctx->other, data, datalen);
}

// e = H(Z || message); the context can then take a new message with the same Z.
bool DigestFinal(SM2SigContext* ctx, unsigned char* pbE, unsigned int* pcbE)
{
    // For an empty message no update may have come, so Z is fed here if it is still missing and e
    // is H(Z).
    if (!ctx->digesting || !FeedZ(ctx)) return false;
    ctx->zFed = false;
    if (ctx->mdNid == NID_sm3) {
        *pcbE = SM3_DIGEST_LENGTH;
        return SM3_Final(pbE, &ctx->sm3) == 1;
    }
    return EVP_DigestFinal_ex(ctx->other, pbE, pcbE) == 1;
}

int SigDigestSignFinal(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize)
{
    auto ctx = static_cast<SM2SigContext*>(vctx);
    if (ctx == nullptr) return 0;
    // Asking for the length must not finish the hash, because the caller comes back for the
    // signature itself. The answer is an upper bound: each INTEGER takes 2 bytes of header and up
    // to 33 of value, as a zero byte leads when the top bit is set, which gives 2 + 2 * 35 = 72.
    if (sig == nullptr) {
        *siglen = kMaxSignature;
        return 1;
    }
    unsigned char e[EVP_MAX_MD_SIZE];
    unsigned int cbE = 0;
    if (!DigestFinal(ctx, e, &cbE)) return 0;
    // Signs through the same function as a ready digest. The length it reports can be below the
    // bound given before.
    return SigSign(ctx, sig, siglen, sigsize, e, cbE);
}

int SigDigestVerifyFinal(void* vctx, const unsigned char* sig, size_t siglen)
{
    auto ctx = static_cast<SM2SigContext*>(vctx);
    unsigned char e[EVP_MAX_MD_SIZE];
    unsigned int cbE = 0;
    // Finishing the hash also ends the message, so a second call without new data would verify
    // against the digest of an empty message.
    if (ctx == nullptr || !DigestFinal(ctx, e, &cbE)) return 0;
    return SigVerify(ctx, sig, siglen, e, cbE);
}

// One update function stands in both the sign and the verify sequence. Plain sign and verify have
// entries of their own for callers that bring a finished digest.
const OSSL_DISPATCH kSignatureFunctions[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, Fn(SigNewCtx)},
    {OSSL_FUNC_SIGNATURE_FREECTX, Fn(SigFreeCtx)},
    {OSSL_FUNC_SIGNATURE_DUPCTX, Fn(SigDupCtx)},
    {OSSL_FUNC_SIGNATURE_SIGN_INIT, Fn(SigSignInit)},
    {OSSL_FUNC_SIGNATURE_SIGN, Fn(SigSign)},
    {OSSL_FUNC_SIGNATURE_VERIFY_INIT, Fn(SigVerifyInit)},
    {OSSL_FUNC_SIGNATURE_VERIFY, Fn(SigVerify)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, Fn(SigDigestSignInit)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, Fn(SigDigestUpdate)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, Fn(SigDigestSignFinal)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, Fn(SigDigestVerifyInit)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, Fn(SigDigestUpdate)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, Fn(SigDigestVerifyFinal)},
    {OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, Fn(SigGetCtxParams)},
    {OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, Fn(SigGettableCtxParams)},
    {OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, Fn(SigSetCtxParams)},
    {OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, Fn(SigSettableCtxParams)},
    {0, nullptr},
};

// ---- Asymmetric cipher ----------------------------------------------------------------------

struct SM2CipherContext {
    // Borrowed from the key object and set by the init functions. As it is the only member,
    // freeing the struct is enough and a byte copy is a full duplicate.
    SM2ProvKey* key;
};

void* CipherNewCtx(void*)
{
    return OPENSSL_zalloc(sizeof(SM2CipherContext));
}

void CipherFreeCtx(void* vctx)
{
    OPENSSL_free(vctx);
}

void* CipherDupCtx(void* vctx)
{
    return OPENSSL_memdup(vctx, sizeof(SM2CipherContext));
}

int CipherSetCtxParams(void*, const OSSL_PARAM params[])
{
    // SM3 is the only digest of the ciphertext's C3.
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_ASYM_CIPHER_PARAM_DIGEST);
    const char* name = nullptr;
    // AcceptedDigest is used for its spellings: ChinaSM3 passes as SM3, while SHA256 is a digest
    // it knows and is still refused here. Nothing is stored, since there is no choice to remember.
    if (p != nullptr &&
        (!OSSL_PARAM_get_utf8_string_ptr(p, &name) || AcceptedDigest(name) != NID_sm3)) {
        ERR_raise(ERR_LIB_PROV, PROV_R_INVALID_DIGEST);
        return 0;
    }
    return 1;
}

// Also returned as the list of readable parameters, since the digest is the only one in either
// direction.
const OSSL_PARAM kCipherSettable[] = {
    OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM* CipherSettableCtxParams(void*, void*)
{
    return kCipherSettable;
}

int CipherGetCtxParams(void*, OSSL_PARAM params[])
{
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_ASYM_CIPHER_PARAM_DIGEST);
    // Groups as (p == nullptr || set) ? 1 : 0, so a call that does not ask for the digest
    // succeeds.
    return p == nullptr || OSSL_PARAM_set_utf8_string(p, kDefaultDigest) ? 1 : 0;
}

const OSSL_PARAM* CipherGettableCtxParams(void*, void*)
{
    return kCipherSettable;
}

// Unlike SigInit, a null key is refused even when the context has one from before. Decryption asks
// for both halves of the key, encryption only for the public one.
int CipherInit(void* vctx, void* vkey, const OSSL_PARAM params[], bool needPrivate)
{
    auto ctx = static_cast<SM2CipherContext*>(vctx);
    auto key = static_cast<SM2ProvKey*>(vkey);
    if (ctx == nullptr || key == nullptr || !key->hasPublic || (needPrivate && !key->hasPrivate)) {
        ERR_raise(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
        return 0;
    }
    ctx->key = key;
    return CipherSetCtxParams(ctx, params);
}

int CipherEncryptInit(void* vctx, void* vkey, const OSSL_PARAM params[])
{
    return CipherInit(vctx, vkey, params, false);
}

int CipherDecryptInit(void* vctx, void* vkey, const OSSL_PARAM params[])
{
    return CipherInit(vctx, vkey, params, true);
}

int CipherEncrypt(void* vctx, unsigned char* out, size_t* outlen, size_t outsize,
                  const unsigned char* in, size_t inlen)
{
    auto ctx = static_cast<SM2CipherContext*>(vctx);
    if (ctx == nullptr || ctx->key == nullptr) return 0;
    // Capacity in and length out, as in SigSign: a null out asks for the size of the ciphertext.
    size_t cb = out != nullptr ? outsize : 0;
    if (SM2_EncryptToDER(ctx->key->nid, ctx->key->x, ctx->key->y, in, inlen, out, &cb) != 1)
        return 0;
    *outlen = cb;
    return 1;
}

int CipherDecrypt(void* vctx, unsigned char* out, size_t* outlen, size_t outsize,
                  const unsigned char* in, size_t inlen)
{
    auto ctx = static_cast<SM2CipherContext*>(vctx);
    if (ctx == nullptr || ctx->key == nullptr || !ctx->key->hasPrivate) return 0;
    // The private scalar is loaded only when there is output to write; a length request passes a
    // null number instead. The copy sits in a secure BIGNUM that is released on return.
    BNPtr d(out != nullptr ? BN_secure_new() : nullptr);
    if (out != nullptr && (!d || !BN_bin2bn(ctx->key->d, static_cast<int>(kCoordinate), d.get())))
        return 0;
    size_t cb = out != nullptr ? outsize : 0;
    if (SM2_DecryptDER(ctx->key->nid, d.get(), in, inlen, out, &cb) != 1) return 0;
    *outlen = cb;
    return 1;
}

const OSSL_DISPATCH kAsymCipherFunctions[] = {
    {OSSL_FUNC_ASYM_CIPHER_NEWCTX, Fn(CipherNewCtx)},
    {OSSL_FUNC_ASYM_CIPHER_FREECTX, Fn(CipherFreeCtx)},
    {OSSL_FUNC_ASYM_CIPHER_DUPCTX, Fn(CipherDupCtx)},
    {OSSL_FUNC_ASYM_CIPHER_ENCRYPT_INIT, Fn(CipherEncryptInit)},
    {OSSL_FUNC_ASYM_CIPHER_ENCRYPT, Fn(CipherEncrypt)},
    {OSSL_FUNC_ASYM_CIPHER_DECRYPT_INIT, Fn(CipherDecryptInit)},
    {OSSL_FUNC_ASYM_CIPHER_DECRYPT, Fn(CipherDecrypt)},
    {OSSL_FUNC_ASYM_CIPHER_GET_CTX_PARAMS, Fn(CipherGetCtxParams)},
    {OSSL_FUNC_ASYM_CIPHER_GETTABLE_CTX_PARAMS, Fn(CipherGettableCtxParams)},
    {OSSL_FUNC_ASYM_CIPHER_SET_CTX_PARAMS, Fn(CipherSetCtxParams)},
    {OSSL_FUNC_ASYM_CIPHER_SETTABLE_CTX_PARAMS, Fn(CipherSettableCtxParams)},
    {0, nullptr},
};

// OpenSSL's default provider uses the same names, so the key moves between the two.
constexpr char kSM2Names[] = "SM2:1.2.156.10197.1.301";
// The same text as ZELVANE_SM_PROPQUERY, and the provider that FeedZ excludes when it fetches a
// SHA digest. A rename has to reach all of these places.
constexpr char kProperties[] = "provider=zelvane_sm";

// The entry of nulls ends the table, here and in the two tables below.
const OSSL_ALGORITHM kKeyMgmt[] = {
    {kSM2Names, kProperties, kKeyMgmtFunctions, "SM2 keys on the recommended curve"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kSignatures[] = {
    {kSM2Names, kProperties, kSignatureFunctions, "SM2 signature (GM/T 0003.2)"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kAsymCiphers[] = {
    {kSM2Names, kProperties, kAsymCipherFunctions, "SM2 encryption (GM/T 0003.4)"},
    {nullptr, nullptr, nullptr, nullptr},
};

} // namespace

// Answers by operation id for QueryOperationWithSM2, which asks here last, so a null from here is
// what OpenSSL gets for an operation the provider does not offer.
const OSSL_ALGORITHM* ZelvaneSM_SM2Algorithms(int operation_id)
{
    switch (operation_id) {
    case OSSL_OP_KEYMGMT: return kKeyMgmt;
    case OSSL_OP_SIGNATURE: return kSignatures;
    case OSSL_OP_ASYM_CIPHER: return kAsymCiphers;
    default: return nullptr;
    }
}
