// SHA256_Transform is deprecated with the rest of the low-level digest calls, yet it is the one
// call that runs a single block compression on the CPU's SHA instructions, which is all an
// iteration of these derivations needs.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "platform/crypt/FastKdf.h"

#include "platform/crypt/OpenSslPtr.h"

#include <algorithm>
#include <cstring>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/sha.h>
#include <optional>
#include <string>
#include <strings.h>
#include <vector>

namespace crypt_detail {

namespace {

constexpr size_t kBlock = SHA256_CBLOCK;
constexpr size_t kDigest = SHA256_DIGEST_LENGTH;
// Beyond this the derivations are left to OpenSSL, whose limits and errors then apply.
constexpr size_t kLargestKey = 1 << 16;

// Wipes a buffer when it goes out of scope.
class Wiped {
public:
    Wiped(void* p, size_t n) : m_p(p), m_n(n) {}
    ~Wiped() { OPENSSL_cleanse(m_p, m_n); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

private:
    void* m_p;
    size_t m_n;
};

void StoreState(const SHA256_CTX& c, unsigned char* out)
{
    for (size_t i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<unsigned char>(c.h[i] >> 24);
        out[4 * i + 1] = static_cast<unsigned char>(c.h[i] >> 16);
        out[4 * i + 2] = static_cast<unsigned char>(c.h[i] >> 8);
        out[4 * i + 3] = static_cast<unsigned char>(c.h[i]);
    }
}

// The last block of a message ending in a digest: room for the digest, then the padding and the
// length of the whole message in bits.
void PadAfterDigest(unsigned char* block, uint64_t messageBytes)
{
    std::memset(block + kDigest, 0, kBlock - kDigest);
    block[kDigest] = 0x80;
    uint64_t bits = messageBytes * 8;
    for (size_t i = 0; i < 8; ++i)
        block[kBlock - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
}

// The state after one block, the HMAC key XORed with `pad`.
void KeyedState(const unsigned char* key, unsigned char pad, SHA256_CTX& c)
{
    unsigned char block[kBlock];
    Wiped wipe(block, sizeof block);
    for (size_t i = 0; i < kBlock; ++i)
        block[i] = key[i] ^ pad;
    SHA256_Init(&c);
    SHA256_Update(&c, block, kBlock);
}

} // namespace

bool Pbkdf2HmacSha256(const unsigned char* pbPassword, size_t cbPassword,
                      const unsigned char* pbSalt, size_t cbSalt, uint64_t iterations,
                      unsigned char* pbKey, size_t cbKey)
{
    if (iterations == 0 || cbKey > kLargestKey) return false;
    unsigned char key[kBlock] = {};
    SHA256_CTX inner, outer, c;
    unsigned char innerBlock[kBlock], outerBlock[kBlock], sum[kDigest];
    Wiped wipes[] = {
        {key, sizeof key}, {&inner, sizeof inner},          {&outer, sizeof outer},
        {&c, sizeof c},    {innerBlock, sizeof innerBlock}, {outerBlock, sizeof outerBlock},
        {sum, sizeof sum}};
    if (cbPassword > kBlock) {
        SHA256(pbPassword, cbPassword, key);
    } else if (cbPassword > 0) {
        std::memcpy(key, pbPassword, cbPassword);
    }
    KeyedState(key, 0x36, inner);
    KeyedState(key, 0x5c, outer);
    // Every later message is one block after the keyed one: the previous digest, padded.
    PadAfterDigest(innerBlock, kBlock + kDigest);
    PadAfterDigest(outerBlock, kBlock + kDigest);
    for (uint32_t index = 1; cbKey > 0; ++index) {
        c = inner;
        SHA256_Update(&c, pbSalt, cbSalt);
        const unsigned char be[4] = {
            static_cast<unsigned char>(index >> 24), static_cast<unsigned char>(index >> 16),
            static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)};
        SHA256_Update(&c, be, sizeof be);
        SHA256_Final(outerBlock, &c);
        std::memcpy(c.h, outer.h, sizeof c.h);
        SHA256_Transform(&c, outerBlock);
        SHA_LONG t[8];
        std::memcpy(t, c.h, sizeof t);
        for (uint64_t i = 1; i < iterations; ++i) {
            StoreState(c, innerBlock);
            std::memcpy(c.h, inner.h, sizeof c.h);
            SHA256_Transform(&c, innerBlock);
            StoreState(c, outerBlock);
            std::memcpy(c.h, outer.h, sizeof c.h);
            SHA256_Transform(&c, outerBlock);
            for (size_t k = 0; k < 8; ++k)
                t[k] ^= c.h[k];
        }
        std::memcpy(c.h, t, sizeof t);
        OPENSSL_cleanse(t, sizeof t);
        StoreState(c, sum);
        size_t n = std::min(cbKey, kDigest);
        std::memcpy(pbKey, sum, n);
        pbKey += n;
        cbKey -= n;
    }
    return true;
}

bool Pkcs12KdfSha256(const unsigned char* pbPassword, size_t cbPassword,
                     const unsigned char* pbSalt, size_t cbSalt, int id, uint64_t iterations,
                     unsigned char* pbKey, size_t cbKey)
{
    if (iterations == 0 || cbKey > kLargestKey || cbSalt > kLargestKey ||
        cbPassword > kLargestKey) {
        return false;
    }
    auto filled = [](size_t n) { return (n + kBlock - 1) / kBlock * kBlock; };
    size_t cbS = filled(cbSalt), cbP = filled(cbPassword);
    std::vector<unsigned char> input(cbS + cbP);
    Wiped wipeInput(input.data(), input.size());
    for (size_t i = 0; i < cbS; ++i)
        input[i] = pbSalt[i % cbSalt];
    for (size_t i = 0; i < cbP; ++i)
        input[cbS + i] = pbPassword[i % cbPassword];
    unsigned char diversifier[kBlock];
    std::memset(diversifier, id, sizeof diversifier);
    SHA256_CTX initial, c;
    SHA256_Init(&initial);
    unsigned char block[kBlock], b[kBlock];
    Wiped wipes[] = {{&c, sizeof c}, {block, sizeof block}, {b, sizeof b}};
    PadAfterDigest(block, kDigest);
    for (;;) {
        c = initial;
        SHA256_Update(&c, diversifier, sizeof diversifier);
        SHA256_Update(&c, input.data(), input.size());
        SHA256_Final(block, &c);
        for (uint64_t i = 1; i < iterations; ++i) {
            std::memcpy(c.h, initial.h, sizeof c.h);
            SHA256_Transform(&c, block);
            StoreState(c, block);
        }
        size_t n = std::min(cbKey, kDigest);
        std::memcpy(pbKey, block, n);
        pbKey += n;
        cbKey -= n;
        if (cbKey == 0) return true;
        // Each block of the input becomes itself plus the digest repeated, plus one.
        for (size_t i = 0; i < kBlock; ++i)
            b[i] = block[i % kDigest];
        for (size_t j = 0; j < input.size(); j += kBlock) {
            unsigned int carry = 1;
            for (size_t k = kBlock; k-- > 0;) {
                carry += input[j + k] + b[k];
                input[j + k] = static_cast<unsigned char>(carry);
                carry >>= 8;
            }
        }
    }
}

namespace {

constexpr const char* kProviderName = "zelvane-keyfile-kdf";

template <typename F> void (*Fn(F f))()
{
    return reinterpret_cast<void (*)()>(f);
}

enum class KdfKind { Pbkdf2, Pkcs12 };

// What the caller set; what it did not set is left to the default provider's defaults.
struct KdfContext {
    KdfKind kind;
    OSSL_LIB_CTX* libctx;
    std::optional<std::vector<unsigned char>> password, salt;
    std::optional<uint64_t> iterations;
    std::optional<std::string> digest, properties;
    std::optional<int> pkcs5, id;

    KdfContext(KdfKind k, OSSL_LIB_CTX* ctx) : kind(k), libctx(ctx) {}
    ~KdfContext() { Reset(); }
    void Reset()
    {
        if (password) OPENSSL_cleanse(password->data(), password->size());
        password.reset();
        salt.reset();
        iterations.reset();
        digest.reset();
        properties.reset();
        pkcs5.reset();
        id.reset();
    }
};

bool SetBytes(const OSSL_PARAM* p, std::optional<std::vector<unsigned char>>& to)
{
    if (p->data_type != OSSL_PARAM_OCTET_STRING) return false;
    if (to) OPENSSL_cleanse(to->data(), to->size());
    const auto* data = static_cast<const unsigned char*>(p->data);
    to.emplace(data, data + (data != nullptr ? p->data_size : 0));
    return true;
}

bool SetText(const OSSL_PARAM* p, std::optional<std::string>& to)
{
    const char* text = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &text)) return false;
    to = text != nullptr ? text : "";
    return true;
}

bool IsSha256(const std::string& name)
{
    for (const char* alias : {"SHA2-256", "SHA-256", "SHA256", "2.16.840.1.101.3.4.2.1"})
        if (strcasecmp(name.c_str(), alias) == 0) return true;
    return false;
}

void* NewContext(KdfKind kind, void* provctx)
{
    try {
        return new KdfContext(kind, static_cast<OSSL_LIB_CTX*>(provctx));
    } catch (...) {
        return nullptr;
    }
}

void* NewPbkdf2(void* provctx)
{
    return NewContext(KdfKind::Pbkdf2, provctx);
}

void* NewPkcs12(void* provctx)
{
    return NewContext(KdfKind::Pkcs12, provctx);
}

void FreeContext(void* vctx)
{
    delete static_cast<KdfContext*>(vctx);
}

void ResetContext(void* vctx)
{
    static_cast<KdfContext*>(vctx)->Reset();
}

int SetParams(void* vctx, const OSSL_PARAM params[])
{
    auto* k = static_cast<KdfContext*>(vctx);
    try {
        const OSSL_PARAM* p;
        if ((p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_PASSWORD)) != nullptr &&
            !SetBytes(p, k->password)) {
            return 0;
        }
        if ((p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_SALT)) != nullptr &&
            !SetBytes(p, k->salt)) {
            return 0;
        }
        if ((p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_ITER)) != nullptr) {
            uint64_t n = 0;
            if (!OSSL_PARAM_get_uint64(p, &n)) return 0;
            k->iterations = n;
        }
        if ((p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_DIGEST)) != nullptr &&
            !SetText(p, k->digest)) {
            return 0;
        }
        if ((p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_PROPERTIES)) != nullptr &&
            !SetText(p, k->properties)) {
            return 0;
        }
        const char* intName =
            k->kind == KdfKind::Pbkdf2 ? OSSL_KDF_PARAM_PKCS5 : OSSL_KDF_PARAM_PKCS12_ID;
        if ((p = OSSL_PARAM_locate_const(params, intName)) != nullptr) {
            int n = 0;
            if (!OSSL_PARAM_get_int(p, &n)) return 0;
            (k->kind == KdfKind::Pbkdf2 ? k->pkcs5 : k->id) = n;
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

// The default provider's derivation with what the caller set.
int DeriveByDefault(KdfContext& k, unsigned char* key, size_t keylen)
{
    using KdfPtr = OpenSslPtr<EVP_KDF, EVP_KDF_free>;
    using KdfCtxPtr = OpenSslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;
    KdfPtr kdf(EVP_KDF_fetch(k.libctx, k.kind == KdfKind::Pbkdf2 ? "PBKDF2" : "PKCS12KDF",
                             "provider=default"));
    if (!kdf) return 0;
    KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return 0;
    OSSL_PARAM params[8];
    OSSL_PARAM* p = params;
    if (k.password) {
        *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, k.password->data(),
                                                 k.password->size());
    }
    if (k.salt) {
        *p++ =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, k.salt->data(), k.salt->size());
    }
    if (k.iterations) *p++ = OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &*k.iterations);
    if (k.digest) {
        *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, k.digest->data(), 0);
    }
    if (k.properties) {
        *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_PROPERTIES, k.properties->data(), 0);
    }
    if (k.pkcs5) *p++ = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &*k.pkcs5);
    if (k.id) *p++ = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS12_ID, &*k.id);
    *p = OSSL_PARAM_construct_end();
    return EVP_KDF_derive(ctx.get(), key, keylen, params);
}

int Derive(void* vctx, unsigned char* key, size_t keylen, const OSSL_PARAM params[])
{
    if (!SetParams(vctx, params)) return 0;
    auto& k = *static_cast<KdfContext*>(vctx);
    // Only what the fast derivations do exactly as the default provider does: SHA-256 from no
    // provider in particular, and for PBKDF2 without the lower bounds some callers ask for.
    bool fast = key != nullptr && keylen > 0 && keylen <= kLargestKey && k.password && k.salt &&
                k.iterations && *k.iterations > 0 && k.digest && IsSha256(*k.digest) &&
                (!k.properties || k.properties->empty()) &&
                (k.kind == KdfKind::Pbkdf2 ? k.pkcs5 && *k.pkcs5 != 0 : k.id.has_value());
    if (!fast) return DeriveByDefault(k, key, keylen);
    bool ok = k.kind == KdfKind::Pbkdf2
                  ? Pbkdf2HmacSha256(k.password->data(), k.password->size(), k.salt->data(),
                                     k.salt->size(), *k.iterations, key, keylen)
                  : Pkcs12KdfSha256(k.password->data(), k.password->size(), k.salt->data(),
                                    k.salt->size(), *k.id, *k.iterations, key, keylen);
    return ok ? 1 : 0;
}

const OSSL_PARAM kPbkdf2Settable[] = {
    OSSL_PARAM_octet_string(OSSL_KDF_PARAM_PASSWORD, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_KDF_PARAM_SALT, nullptr, 0),
    OSSL_PARAM_uint64(OSSL_KDF_PARAM_ITER, nullptr),
    OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_PROPERTIES, nullptr, 0),
    OSSL_PARAM_int(OSSL_KDF_PARAM_PKCS5, nullptr),
    OSSL_PARAM_END,
};

const OSSL_PARAM kPkcs12Settable[] = {
    OSSL_PARAM_octet_string(OSSL_KDF_PARAM_PASSWORD, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_KDF_PARAM_SALT, nullptr, 0),
    OSSL_PARAM_uint64(OSSL_KDF_PARAM_ITER, nullptr),
    OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_PROPERTIES, nullptr, 0),
    OSSL_PARAM_int(OSSL_KDF_PARAM_PKCS12_ID, nullptr),
    OSSL_PARAM_END,
};

const OSSL_PARAM kGettable[] = {
    OSSL_PARAM_size_t(OSSL_KDF_PARAM_SIZE, nullptr),
    OSSL_PARAM_END,
};

const OSSL_PARAM* Pbkdf2Settable(void*, void*)
{
    return kPbkdf2Settable;
}

const OSSL_PARAM* Pkcs12Settable(void*, void*)
{
    return kPkcs12Settable;
}

const OSSL_PARAM* Gettable(void*, void*)
{
    return kGettable;
}

int GetParams(void*, OSSL_PARAM params[])
{
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_KDF_PARAM_SIZE);
    return p == nullptr ? -2 : OSSL_PARAM_set_size_t(p, SIZE_MAX);
}

const OSSL_DISPATCH kPbkdf2Functions[] = {
    {OSSL_FUNC_KDF_NEWCTX, Fn(NewPbkdf2)},
    {OSSL_FUNC_KDF_FREECTX, Fn(FreeContext)},
    {OSSL_FUNC_KDF_RESET, Fn(ResetContext)},
    {OSSL_FUNC_KDF_DERIVE, Fn(Derive)},
    {OSSL_FUNC_KDF_SETTABLE_CTX_PARAMS, Fn(Pbkdf2Settable)},
    {OSSL_FUNC_KDF_SET_CTX_PARAMS, Fn(SetParams)},
    {OSSL_FUNC_KDF_GETTABLE_CTX_PARAMS, Fn(Gettable)},
    {OSSL_FUNC_KDF_GET_CTX_PARAMS, Fn(GetParams)},
    {0, nullptr},
};

const OSSL_DISPATCH kPkcs12Functions[] = {
    {OSSL_FUNC_KDF_NEWCTX, Fn(NewPkcs12)},
    {OSSL_FUNC_KDF_FREECTX, Fn(FreeContext)},
    {OSSL_FUNC_KDF_RESET, Fn(ResetContext)},
    {OSSL_FUNC_KDF_DERIVE, Fn(Derive)},
    {OSSL_FUNC_KDF_SETTABLE_CTX_PARAMS, Fn(Pkcs12Settable)},
    {OSSL_FUNC_KDF_SET_CTX_PARAMS, Fn(SetParams)},
    {OSSL_FUNC_KDF_GETTABLE_CTX_PARAMS, Fn(Gettable)},
    {OSSL_FUNC_KDF_GET_CTX_PARAMS, Fn(GetParams)},
    {0, nullptr},
};

const OSSL_ALGORITHM kKdfs[] = {
    {"PBKDF2", "provider=zelvane-keyfile-kdf", kPbkdf2Functions, nullptr},
    {"PKCS12KDF", "provider=zelvane-keyfile-kdf", kPkcs12Functions, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* QueryOperation(void*, int operation, int* noCache)
{
    *noCache = 0;
    return operation == OSSL_OP_KDF ? kKdfs : nullptr;
}

void Teardown(void*) {}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, Fn(Teardown)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, Fn(QueryOperation)},
    {0, nullptr},
};

int ProviderInit(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out,
                 void** provctx)
{
    OSSL_FUNC_core_get_libctx_fn* getLibctx = nullptr;
    for (; in != nullptr && in->function_id != 0; ++in)
        if (in->function_id == OSSL_FUNC_CORE_GET_LIBCTX) getLibctx = OSSL_FUNC_core_get_libctx(in);
    if (getLibctx == nullptr) return 0;
    *provctx = getLibctx(handle);
    *out = kProviderFunctions;
    return 1;
}

} // namespace

OSSL_LIB_CTX* KeyFileLibraryContext()
{
    struct Holder {
        OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new();
        OSSL_PROVIDER* byDefault = nullptr;
        OSSL_PROVIDER* fast = nullptr;
        Holder()
        {
            // Ours is preferred where both offer an algorithm; the default provider does the rest.
            bool ok = libctx != nullptr &&
                      OSSL_PROVIDER_add_builtin(libctx, kProviderName, ProviderInit) == 1 &&
                      (byDefault = OSSL_PROVIDER_load(libctx, "default")) != nullptr &&
                      (fast = OSSL_PROVIDER_load(libctx, kProviderName)) != nullptr &&
                      EVP_set_default_properties(libctx, "?provider=zelvane-keyfile-kdf") == 1;
            if (!ok) Release();
        }
        ~Holder() { Release(); }
        void Release()
        {
            if (fast != nullptr) OSSL_PROVIDER_unload(fast);
            if (byDefault != nullptr) OSSL_PROVIDER_unload(byDefault);
            OSSL_LIB_CTX_free(libctx);
            fast = byDefault = nullptr;
            libctx = nullptr;
        }
    };
    static Holder holder;
    return holder.libctx;
}

} // namespace crypt_detail
