/*
 * Implements an OpenSSL 3 provider for the toolkit's SM3 digest and SM4-CBC cipher as tables of
 * function pointers. An init function hands OpenSSL the provider table and keeps the library
 * context; OpenSSL then asks the query function for the algorithm tables and drives each operation
 * through new, init, update and final on a context struct. The module's provider table differs
 * from the in-process one only in its query function, which adds SM2. In this process a call_once
 * adds and loads the provider, and two getters each fetch an algorithm from it once and keep the
 * result.
 */
#include "sdk/codec/sm/SMProvider.h"

#include "sdk/codec/sm/SM3.h"
#include "sdk/codec/sm/SM4.h"
#include "sdk/codec/sm/SMProviderSM2.h"

#include <cstring>
#include <mutex>
#include <new>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/proverr.h>
#include <openssl/provider.h>

namespace {

// Every entry point is called by OpenSSL: nothing may throw through it.

// ---- SM3 ------------------------------------------------------------------------------------

void* SM3NewCtx(void*)
{
    // Zeroed is not the same as started: SM3 begins from a non-zero state, so SM3DigestInit has to
    // run before the first update.
    return OPENSSL_zalloc(sizeof(SM3_CTX));
}

void SM3FreeCtx(void* vctx)
{
    // Wipes before freeing, because the state and the buffered input derive from the hashed data,
    // which may be secret.
    OPENSSL_clear_free(vctx, sizeof(SM3_CTX));
}

void* SM3DupCtx(void* vctx)
{
    return OPENSSL_memdup(vctx, sizeof(SM3_CTX));
}

int SM3DigestInit(void* vctx, const OSSL_PARAM*)
{
    return SM3_Init(static_cast<SM3_CTX*>(vctx));
}

int SM3DigestUpdate(void* vctx, const unsigned char* in, size_t inl)
{
    return SM3_Update(static_cast<SM3_CTX*>(vctx), in, inl);
}

int SM3DigestFinal(void* vctx, unsigned char* out, size_t* outl, size_t outsz)
{
    // Checked before SM3_Final, so a buffer that is too small leaves the running hash as it was.
    if (outsz < SM3_DIGEST_LENGTH) return 0;
    if (!SM3_Final(out, static_cast<SM3_CTX*>(vctx))) return 0;
    *outl = SM3_DIGEST_LENGTH;
    return 1;
}

// Hashes in one call without a context; the unused first argument is the provider context.
int SM3DigestOneShot(void*, const unsigned char* in, size_t inl, unsigned char* out, size_t* outl,
                     size_t outsz)
{
    if (outsz < SM3_DIGEST_LENGTH) return 0;
    SM3_Digest(in, inl, out);
    *outl = SM3_DIGEST_LENGTH;
    return 1;
}

// OpenSSL passes an array of the parameters it wants, and only those found in it are filled. A
// name not handled here is no error: its entry stays unset and the result is still 1.
int SM3GetParams(OSSL_PARAM params[])
{
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_BLOCK_SIZE);
    if (p != nullptr && !OSSL_PARAM_set_size_t(p, SM3_BLOCK_SIZE)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_SIZE);
    if (p != nullptr && !OSSL_PARAM_set_size_t(p, SM3_DIGEST_LENGTH)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_XOF);
    if (p != nullptr && !OSSL_PARAM_set_int(p, 0)) return 0;
    // 0 means that an AlgorithmIdentifier for this digest is written with NULL parameters and not
    // with the parameters left out.
    p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_ALGID_ABSENT);
    if (p != nullptr && !OSSL_PARAM_set_int(p, 0)) return 0;
    return 1;
}

// Has to list the names and types that SM3GetParams answers, because callers learn from it what
// they can ask for.
const OSSL_PARAM kSM3Gettable[] = {
    OSSL_PARAM_size_t(OSSL_DIGEST_PARAM_BLOCK_SIZE, nullptr),
    OSSL_PARAM_size_t(OSSL_DIGEST_PARAM_SIZE, nullptr),
    OSSL_PARAM_int(OSSL_DIGEST_PARAM_XOF, nullptr),
    OSSL_PARAM_int(OSSL_DIGEST_PARAM_ALGID_ABSENT, nullptr),
    OSSL_PARAM_END,
};

const OSSL_PARAM* SM3GettableParams(void*)
{
    return kSM3Gettable;
}

// OSSL_DISPATCH stores each entry as void (*)(), and OpenSSL casts it back to the type that
// belongs to the function id. The compiler can't catch a mismatch, so a function's signature has
// to be checked by hand against its OSSL_FUNC_ id.
template <typename F> void (*Fn(F f))()
{
    return reinterpret_cast<void (*)()>(f);
}

const OSSL_DISPATCH kSM3Functions[] = {
    {OSSL_FUNC_DIGEST_NEWCTX, Fn(SM3NewCtx)},
    {OSSL_FUNC_DIGEST_FREECTX, Fn(SM3FreeCtx)},
    {OSSL_FUNC_DIGEST_DUPCTX, Fn(SM3DupCtx)},
    {OSSL_FUNC_DIGEST_INIT, Fn(SM3DigestInit)},
    {OSSL_FUNC_DIGEST_UPDATE, Fn(SM3DigestUpdate)},
    {OSSL_FUNC_DIGEST_FINAL, Fn(SM3DigestFinal)},
    {OSSL_FUNC_DIGEST_DIGEST, Fn(SM3DigestOneShot)},
    {OSSL_FUNC_DIGEST_GET_PARAMS, Fn(SM3GetParams)},
    {OSSL_FUNC_DIGEST_GETTABLE_PARAMS, Fn(SM3GettableParams)},
    {0, nullptr},
};

// ---- SM4-CBC --------------------------------------------------------------------------------

struct SM4CBCContext {
    // The expanded key, in the order that the direction in rkEnc needs.
    uint32_t rk[32];
    unsigned char iv[16];  // chaining value
    unsigned char oiv[16]; // IV as set
    unsigned char buf[16]; // input not yet processed
    // Between calls 0 to 15, or up to 16 while a padded decryption holds a whole block back.
    size_t bufsz;
    int enc;
    int rkEnc; // direction the round keys are ordered for
    // Update, final and SM4Cipher refuse to run until both this and ivSet are true.
    bool keySet;
    bool ivSet;
    // PKCS#7 padding. It changes only through OSSL_CIPHER_PARAM_PADDING and survives a
    // re-initialisation.
    bool pad;
};

void* SM4NewCtx(void*)
{
    auto ctx = static_cast<SM4CBCContext*>(OPENSSL_zalloc(sizeof(SM4CBCContext)));
    // The zeroed struct would mean no padding, while EVP ciphers pad unless told otherwise.
    if (ctx != nullptr) ctx->pad = true;
    return ctx;
}

void SM4FreeCtx(void* vctx)
{
    OPENSSL_clear_free(vctx, sizeof(SM4CBCContext));
}

void* SM4DupCtx(void* vctx)
{
    // The struct holds no pointers, so a byte copy is a complete, independent context with round
    // keys, chaining value and buffered input. A pointer member would need its own copy here and
    // its own release in SM4FreeCtx.
    return OPENSSL_memdup(vctx, sizeof(SM4CBCContext));
}

// Declared ahead of its definition because SM4Init applies the init parameters through it.
int SM4SetCtxParams(void* vctx, const OSSL_PARAM params[]);

// Serves both directions. Key and IV are optional, so a caller can set them in separate init calls
// or start a new message with the old ones.
int SM4Init(SM4CBCContext* ctx, const unsigned char* key, size_t keylen, const unsigned char* iv,
            size_t ivlen, const OSSL_PARAM params[], int enc)
{
    ctx->enc = enc;
    // Drops input left over from an unfinished message, which would otherwise lead the next one.
    ctx->bufsz = 0;
    if (iv != nullptr) {
        if (ivlen != SM4_BLOCK_SIZE) {
            ERR_raise(ERR_LIB_PROV, PROV_R_INVALID_IV_LENGTH);
            return 0;
        }
        std::memcpy(ctx->iv, iv, 16);
        // The second copy stays fixed while iv moves on with the blocks, so a restart and
        // OSSL_CIPHER_PARAM_IV can still give the original value.
        std::memcpy(ctx->oiv, iv, 16);
        ctx->ivSet = true;
    } else if (ctx->ivSet) {
        // A re-initialisation without an IV restarts from the one set before.
        std::memcpy(ctx->iv, ctx->oiv, 16);
    }
    // SM4 decrypts with the same rounds as it encrypts but takes the round keys in reverse order,
    // so the direction already matters when the key is expanded.
    if (key != nullptr) {
        if (keylen != SM4_KEY_LENGTH) {
            ERR_raise(ERR_LIB_PROV, PROV_R_INVALID_KEY_LENGTH);
            return 0;
        }
        SM4_SetKey(key, ctx->rk, enc);
        ctx->rkEnc = enc;
        ctx->keySet = true;
    } else if (ctx->keySet && ctx->rkEnc != enc) {
        // The key stays; only the direction changed.
        SM4_ReverseRoundKeys(ctx->rk);
        ctx->rkEnc = enc;
    }
    // Applied last, so a padding parameter passed with the init holds for this message.
    return SM4SetCtxParams(ctx, params);
}

int SM4EncryptInit(void* vctx, const unsigned char* key, size_t keylen, const unsigned char* iv,
                   size_t ivlen, const OSSL_PARAM params[])
{
    return SM4Init(static_cast<SM4CBCContext*>(vctx), key, keylen, iv, ivlen, params, 1);
}

int SM4DecryptInit(void* vctx, const unsigned char* key, size_t keylen, const unsigned char* iv,
                   size_t ivlen, const OSSL_PARAM params[])
{
    return SM4Init(static_cast<SM4CBCContext*>(vctx), key, keylen, iv, ivlen, params, 0);
}

// len has to be a multiple of 16, since the division drops a remainder. Successive calls form one
// CBC chain through ctx->iv.
void CBCBlocks(SM4CBCContext* ctx, const unsigned char* in, unsigned char* out, size_t len)
{
    if (ctx->enc)
        SM4_CBC_Encrypt(in, out, len / 16, ctx->rk, ctx->iv);
    else
        SM4_CBC_Decrypt(in, out, len / 16, ctx->rk, ctx->iv);
}

// Compares half-open ranges: 16 bytes at 100 and 16 bytes at 116 only touch, as 116 < 100 + 16 is
// false. It works on integers because C++ does not define an order for pointers into different
// arrays.
bool Overlaps(const unsigned char* a, size_t alen, const unsigned char* b, size_t blen)
{
    auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y + blen && y < x + alen;
}

// Processes the whole blocks that buffer and input give together and buffers the rest. With 5
// bytes buffered and 30 new ones, total is 35 and process 32: 11 bytes complete the buffered
// block, 16 go straight from the input, and 3 stay in buf.
int SM4Update(void* vctx, unsigned char* out, size_t* outl, size_t outsize, const unsigned char* in,
              size_t inl)
{
    auto ctx = static_cast<SM4CBCContext*>(vctx);
    if (!ctx->keySet || !ctx->ivSet) {
        ERR_raise(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
        return 0;
    }
    // Decryption with padding keeps the last whole block back for the final call.
    const bool holdBack = !ctx->enc && ctx->pad;
    const size_t total = ctx->bufsz + inl;
    size_t process = total / 16 * 16;
    // The last block may carry the padding, which SM4Final has to see. Decrypting 32 bytes from an
    // empty buffer writes 16 and keeps 16; another 16 bytes release the kept block and take its
    // place.
    if (holdBack && process == total && process != 0) process -= 16;
    // Tested before the context changes, so the caller can repeat the call with a larger buffer.
    if (outsize < process) {
        ERR_raise(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
        return 0;
    }
    // Output runs ahead of input by the buffered bytes: work from a copy when they share
    // memory, so no output overwrites input not yet read. OpenSSL's allocator makes it: a failed
    // allocation must not throw through OpenSSL.
    unsigned char* copy = nullptr;
    // inl shrinks below, but wiping the copy needs its full length.
    const size_t cbCopy = inl;
    if (ctx->bufsz != 0 && process != 0 && Overlaps(out, process, in, inl)) {
        copy = static_cast<unsigned char*>(OPENSSL_memdup(in, cbCopy));
        if (copy == nullptr) return 0;
        in = copy;
    }
    size_t written = 0;
    if (process != 0 && ctx->bufsz != 0) {
        // 0 when a held-back block already fills the buffer; that block is then processed without
        // taking any input.
        size_t take = 16 - ctx->bufsz;
        std::memcpy(ctx->buf + ctx->bufsz, in, take);
        CBCBlocks(ctx, ctx->buf, out, 16);
        in += take;
        inl -= take;
        ctx->bufsz = 0;
        written = 16;
    }
    // The remaining whole blocks go from input to output without passing through buf.
    if (process > written) {
        size_t n = process - written;
        CBCBlocks(ctx, in, out + written, n);
        in += n;
        inl -= n;
        written = process;
    }
    // The rest fits into buf: with what is already there it comes to at most 16 bytes, and to
    // exactly 16 only when a block is held back.
    std::memcpy(ctx->buf + ctx->bufsz, in, inl);
    ctx->bufsz += inl;
    // The copy may be plaintext, so it is wiped; when none was made the pointer is null and this
    // does nothing.
    OPENSSL_clear_free(copy, cbCopy);
    *outl = written;
    return 1;
}

// Ends the message. The chaining value is not rewound here: the next message needs an init call,
// which puts the IV back.
int SM4Final(void* vctx, unsigned char* out, size_t* outl, size_t outsize)
{
    auto ctx = static_cast<SM4CBCContext*>(vctx);
    if (!ctx->keySet || !ctx->ivSet) {
        ERR_raise(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
        return 0;
    }
    // Without padding there is nothing to write, and leftover bytes mean that the input was not a
    // whole number of blocks.
    if (!ctx->pad) {
        if (ctx->bufsz != 0) {
            ERR_raise(ERR_LIB_PROV, PROV_R_WRONG_FINAL_BLOCK_LENGTH);
            return 0;
        }
        *outl = 0;
        return 1;
    }
    if (ctx->enc) {
        if (outsize < 16) {
            ERR_raise(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
            return 0;
        }
        // PKCS#7 fills n missing bytes with the value n. 3 buffered bytes are followed by 13 bytes
        // of 0x0D, and an empty buffer becomes a full block of sixteen 0x10, so decryption finds
        // padding for every length.
        const auto v = static_cast<unsigned char>(16 - ctx->bufsz);
        std::memset(ctx->buf + ctx->bufsz, v, v);
        CBCBlocks(ctx, ctx->buf, out, 16);
        ctx->bufsz = 0;
        *outl = 16;
        return 1;
    }
    // SM4Update holds back a full block when the ciphertext is a non-empty multiple of 16, so any
    // other count means empty or cut-off input.
    if (ctx->bufsz != 16) {
        ERR_raise(ERR_LIB_PROV, PROV_R_WRONG_FINAL_BLOCK_LENGTH);
        return 0;
    }
    unsigned char block[16];
    CBCBlocks(ctx, ctx->buf, block, 16);
    ctx->bufsz = 0;
    // Check the padding without branching on its bytes.
    const unsigned v = block[15];
    // Valid padding values are 1 to 16. This test alone catches the others, because the loop then
    // flags no byte: for 0 the limit is 16, and above 16 the unsigned subtraction wraps to a huge
    // limit.
    unsigned bad = static_cast<unsigned>(v == 0) | static_cast<unsigned>(v > 16);
    for (unsigned i = 0; i < 16; ++i) {
        auto inPad = static_cast<unsigned>(i >= 16 - v);
        bad |= inPad & static_cast<unsigned>(block[i] != v);
    }
    // A last byte of 13 leaves 3 bytes of plaintext; 16 means that the block was all padding and
    // nothing is written.
    size_t n = bad ? 0 : 16 - v;
    if (bad || outsize < n) {
        OPENSSL_cleanse(block, sizeof(block));
        ERR_raise(ERR_LIB_PROV, bad ? PROV_R_BAD_DECRYPT : PROV_R_OUTPUT_BUFFER_TOO_SMALL);
        return 0;
    }
    std::memcpy(out, block, n);
    OPENSSL_cleanse(block, sizeof(block));
    *outl = n;
    return 1;
}

// EVP_Cipher: whole blocks, no padding, no buffering.
int SM4Cipher(void* vctx, unsigned char* out, size_t* outl, size_t outsize, const unsigned char* in,
              size_t inl)
{
    auto ctx = static_cast<SM4CBCContext*>(vctx);
    if (!ctx->keySet || !ctx->ivSet || inl % 16 != 0 || outsize < inl) {
        ERR_raise(ERR_LIB_PROV, PROV_R_INVALID_INPUT_LENGTH);
        return 0;
    }
    // Continues the same chain as SM4Update but does not look at buf, so bytes waiting there stay
    // out of the output.
    CBCBlocks(ctx, in, out, inl);
    *outl = inl;
    return 1;
}

int SM4GetParams(OSSL_PARAM params[])
{
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_MODE);
    if (p != nullptr && !OSSL_PARAM_set_uint(p, EVP_CIPH_CBC_MODE)) return 0;
    // Key, IV and block are all 16 bytes long, so one loop answers for the three.
    for (const char* name :
         {OSSL_CIPHER_PARAM_KEYLEN, OSSL_CIPHER_PARAM_IVLEN, OSSL_CIPHER_PARAM_BLOCK_SIZE}) {
        p = OSSL_PARAM_locate(params, name);
        if (p != nullptr && !OSSL_PARAM_set_size_t(p, 16)) return 0;
    }
    for (const char* name :
         {OSSL_CIPHER_PARAM_AEAD, OSSL_CIPHER_PARAM_CUSTOM_IV, OSSL_CIPHER_PARAM_CTS,
          OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, OSSL_CIPHER_PARAM_HAS_RAND_KEY}) {
        p = OSSL_PARAM_locate(params, name);
        if (p != nullptr && !OSSL_PARAM_set_int(p, 0)) return 0;
    }
    return 1;
}

const OSSL_PARAM kSM4Gettable[] = {
    OSSL_PARAM_uint(OSSL_CIPHER_PARAM_MODE, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_BLOCK_SIZE, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_AEAD, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_CUSTOM_IV, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_CTS, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_HAS_RAND_KEY, nullptr),
    OSSL_PARAM_END,
};

const OSSL_PARAM* SM4GettableParams(void*)
{
    return kSM4Gettable;
}

int SM4GetCtxParams(void* vctx, OSSL_PARAM params[])
{
    auto ctx = static_cast<SM4CBCContext*>(vctx);
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN);
    if (p != nullptr && !OSSL_PARAM_set_size_t(p, 16)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN);
    if (p != nullptr && !OSSL_PARAM_set_size_t(p, 16)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_PADDING);
    if (p != nullptr && !OSSL_PARAM_set_uint(p, ctx->pad ? 1 : 0)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_NUM);
    if (p != nullptr && !OSSL_PARAM_set_uint(p, 0)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IV);
    // The caller may want a copy in its own buffer or a pointer, depending on the parameter's
    // type, so the second setter is tried when the first refuses. A pointer handed out refers into
    // the context and is valid only as long as the context.
    if (p != nullptr && !OSSL_PARAM_set_octet_string(p, ctx->oiv, 16) &&
        !OSSL_PARAM_set_octet_ptr(p, ctx->oiv, 16))
        return 0;
    // The running chaining value, in contrast to the IV as it was set.
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_UPDATED_IV);
    if (p != nullptr && !OSSL_PARAM_set_octet_string(p, ctx->iv, 16) &&
        !OSSL_PARAM_set_octet_ptr(p, ctx->iv, 16))
        return 0;
    return 1;
}

// Called by OpenSSL and as the last step of SM4Init, where params may be null. Names it does not
// know are ignored.
int SM4SetCtxParams(void* vctx, const OSSL_PARAM params[])
{
    auto ctx = static_cast<SM4CBCContext*>(vctx);
    if (params == nullptr) return 1;
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_PADDING);
    if (p != nullptr) {
        unsigned int pad = 0;
        if (!OSSL_PARAM_get_uint(p, &pad)) return 0;
        ctx->pad = pad != 0;
    }
    // The length can't be changed; 16 is accepted without effect so that generic code which sets
    // it does not fail.
    p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_KEYLEN);
    if (p != nullptr) {
        size_t keylen = 0;
        if (!OSSL_PARAM_get_size_t(p, &keylen) || keylen != SM4_KEY_LENGTH) {
            ERR_raise(ERR_LIB_PROV, PROV_R_INVALID_KEY_LENGTH);
            return 0;
        }
    }
    p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_NUM);
    if (p != nullptr) {
        unsigned int num = 0;
        if (!OSSL_PARAM_get_uint(p, &num) || num != 0) return 0;
    }
    return 1;
}

const OSSL_PARAM kSM4CtxGettable[] = {
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
    OSSL_PARAM_uint(OSSL_CIPHER_PARAM_PADDING, nullptr),
    OSSL_PARAM_uint(OSSL_CIPHER_PARAM_NUM, nullptr),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_IV, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_UPDATED_IV, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM kSM4CtxSettable[] = {
    OSSL_PARAM_uint(OSSL_CIPHER_PARAM_PADDING, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
    OSSL_PARAM_uint(OSSL_CIPHER_PARAM_NUM, nullptr),
    OSSL_PARAM_END,
};

const OSSL_PARAM* SM4GettableCtxParams(void*, void*)
{
    return kSM4CtxGettable;
}

const OSSL_PARAM* SM4SettableCtxParams(void*, void*)
{
    return kSM4CtxSettable;
}

const OSSL_DISPATCH kSM4CBCFunctions[] = {
    {OSSL_FUNC_CIPHER_NEWCTX, Fn(SM4NewCtx)},
    {OSSL_FUNC_CIPHER_FREECTX, Fn(SM4FreeCtx)},
    {OSSL_FUNC_CIPHER_DUPCTX, Fn(SM4DupCtx)},
    {OSSL_FUNC_CIPHER_ENCRYPT_INIT, Fn(SM4EncryptInit)},
    {OSSL_FUNC_CIPHER_DECRYPT_INIT, Fn(SM4DecryptInit)},
    {OSSL_FUNC_CIPHER_UPDATE, Fn(SM4Update)},
    {OSSL_FUNC_CIPHER_FINAL, Fn(SM4Final)},
    {OSSL_FUNC_CIPHER_CIPHER, Fn(SM4Cipher)},
    {OSSL_FUNC_CIPHER_GET_PARAMS, Fn(SM4GetParams)},
    {OSSL_FUNC_CIPHER_GETTABLE_PARAMS, Fn(SM4GettableParams)},
    {OSSL_FUNC_CIPHER_GET_CTX_PARAMS, Fn(SM4GetCtxParams)},
    {OSSL_FUNC_CIPHER_SET_CTX_PARAMS, Fn(SM4SetCtxParams)},
    {OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, Fn(SM4GettableCtxParams)},
    {OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, Fn(SM4SettableCtxParams)},
    {0, nullptr},
};

// ---- The provider ---------------------------------------------------------------------------

// The names OpenSSL's default provider uses for the same algorithms come first, so both share
// one entry of the name map and "SM3" or "SM4-CBC" with our property finds ours.
const OSSL_ALGORITHM kDigests[] = {
    // "sm2-sm3" and "ChinaSM2withSM3" are the names of the SM2-with-SM3 signature object that
    // reach the digest as well, as a signature NID's names reach its digest.
    {"SM3:tls1-sm3:ChinaSM3:sm2-sm3:ChinaSM2withSM3:1.2.156.10197.1.401", "provider=zelvane_sm",
     kSM3Functions, "SM3 (GM/T 0004)"},
    {nullptr, nullptr, nullptr, nullptr},
};

// The colon-separated names all stand for one algorithm. The property has to agree with
// ZELVANE_SM_PROPQUERY, or the getters below would find nothing.
const OSSL_ALGORITHM kCiphers[] = {
    {"SM4-CBC:SM4:ChinaSM4-CBC:1.2.156.10197.1.104.2:1.2.156.10197.1.104", "provider=zelvane_sm",
     kSM4CBCFunctions, "SM4 in CBC mode (GM/T 0002)"},
    {nullptr, nullptr, nullptr, nullptr},
};

// The tables are static and don't change, so no_cache is 0 and OpenSSL may keep the answer. Null
// means that the operation is not offered.
const OSSL_ALGORITHM* QueryOperation(void*, int operation_id, int* no_cache)
{
    *no_cache = 0;
    switch (operation_id) {
    case OSSL_OP_DIGEST: return kDigests;
    case OSSL_OP_CIPHER: return kCiphers;
    default: return nullptr;
    }
}

// SM2 is asked only for operations that have no table here. The two sets use different operation
// ids, so neither hides the other.
const OSSL_ALGORITHM* QueryOperationWithSM2(void* provctx, int operation_id, int* no_cache)
{
    const OSSL_ALGORITHM* algorithms = QueryOperation(provctx, operation_id, no_cache);
    return algorithms != nullptr ? algorithms : ZelvaneSM_SM2Algorithms(operation_id);
}

const OSSL_PARAM kProviderGettable[] = {
    OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
    OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_VERSION, nullptr, 0),
    OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_BUILDINFO, nullptr, 0),
    OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr),
    OSSL_PARAM_END,
};

const OSSL_PARAM* ProviderGettableParams(void*)
{
    return kProviderGettable;
}

int ProviderGetParams(void*, OSSL_PARAM params[])
{
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME);
    if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, "Zelvane SM2/SM3/SM4 provider")) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION);
    if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, "1.0")) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_BUILDINFO);
    if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, "zelvane")) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS);
    // 1 reports the provider as running.
    if (p != nullptr && !OSSL_PARAM_set_int(p, 1)) return 0;
    return 1;
}

// Nothing to release: the provider context is a borrowed library context and the tables are
// static.
void ProviderTeardown(void*) {}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, Fn(ProviderTeardown)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, Fn(ProviderGettableParams)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, Fn(ProviderGetParams)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, Fn(QueryOperation)},
    {0, nullptr},
};

const OSSL_DISPATCH kModuleProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, Fn(ProviderTeardown)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, Fn(ProviderGettableParams)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, Fn(ProviderGetParams)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, Fn(QueryOperationWithSM2)},
    {0, nullptr},
};

std::once_flag g_registerOnce;
// Written only inside the call_once, which also makes the value visible to each thread returning
// from it. It stays null when adding or loading failed.
OSSL_PROVIDER* g_provider = nullptr;

void Register()
{
    // The name has to be known to the library context before it can be loaded; null selects the
    // default context.
    if (OSSL_PROVIDER_add_builtin(nullptr, ZELVANE_SM_PROVIDER_NAME, ZelvaneSM_ProviderInit) != 1)
        return;
    // Kept loaded for the life of the process; fallbacks stay so the default provider still
    // loads on its own when nothing else has been configured.
    g_provider = OSSL_PROVIDER_try_load(nullptr, ZELVANE_SM_PROVIDER_NAME, 1);
}

} // namespace

namespace {

// The provider's context is the library context it was loaded into (null for the default one):
// what its SM2 operations fetch other providers' digests from.
void* LibraryContextOf(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in)
{
    // The core's function table ends with id 0, so the search stops there when the core offers no
    // such function.
    for (; in != nullptr && in->function_id != 0; ++in)
        if (in->function_id == OSSL_FUNC_CORE_GET_LIBCTX)
            return OSSL_FUNC_core_get_libctx(in)(handle);
    return nullptr;
}

} // namespace

// Only hands out a static table and a borrowed context, so there is no allocation that could fail
// or need undoing.
extern "C" int ZelvaneSM_ProviderInit(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in,
                                      const OSSL_DISPATCH** out, void** provctx)
{
    *out = kProviderFunctions;
    *provctx = LibraryContextOf(handle, in);
    return 1;
}

extern "C" int ZelvaneSM_ModuleProviderInit(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in,
                                            const OSSL_DISPATCH** out, void** provctx)
{
    *out = kModuleProviderFunctions;
    *provctx = LibraryContextOf(handle, in);
    return 1;
}

// A failed attempt is not repeated: the call_once has run, so later calls return 0 as well.
int RegisterSMAlgorithms()
{
    std::call_once(g_registerOnce, Register);
    return g_provider != nullptr ? 1 : 0;
}

const EVP_MD* GetSM3Digest()
{
    // A function-local static is initialised once and thread-safely, so concurrent first callers
    // share one fetch. A null from a failed fetch is kept too. The reference is held for the life
    // of the process and is not the caller's to free.
    static const EVP_MD* s_md =
        RegisterSMAlgorithms() ? EVP_MD_fetch(nullptr, "SM3", ZELVANE_SM_PROPQUERY) : nullptr;
    return s_md;
}

const EVP_CIPHER* GetSM4CBCCipher()
{
    // Fetched and kept in the same way as the digest in GetSM3Digest, with the same rules for
    // failure and ownership.
    static const EVP_CIPHER* s_cipher =
        RegisterSMAlgorithms() ? EVP_CIPHER_fetch(nullptr, "SM4-CBC", ZELVANE_SM_PROPQUERY)
                               : nullptr;
    return s_cipher;
}
