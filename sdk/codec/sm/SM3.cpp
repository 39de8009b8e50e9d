/*
 * Computes SM3 digests, either incrementally or in one call. SM3_Init loads the starting chaining
 * value, SM3_Update compresses whole blocks straight from the caller's memory and buffers only the
 * remainder, and SM3_Final pads, appends the bit length and writes the result. Every compression
 * passes through SM3_CompressBlocks, which reads a process-wide atomic path and calls one of the
 * builds of the same body, so switching paths changes the speed and not the digest. A finished
 * context still holds its old chaining value and block count, so it needs SM3_Init before the next
 * message.
 */
#include "sdk/codec/sm/SM3.h"

#include <array>
#include <atomic>
#include <cstring>
#include <iterator>
#include <openssl/crypto.h>

namespace {

// Applied to the new E at the end of each round; P1 serves the message expansion instead.
inline uint32_t P0(uint32_t x)
{
    return x ^ RotateLeft32(x, 9) ^ RotateLeft32(x, 17);
}
inline uint32_t P1(uint32_t x)
{
    return x ^ RotateLeft32(x, 15) ^ RotateLeft32(x, 23);
}

// T_j <<< (j mod 32), computed once by the compiler so no round rotates its constant.
constexpr std::array<uint32_t, 64> MakeRoundConstants()
{
    std::array<uint32_t, 64> t{};
    for (unsigned j = 0; j < 64; ++j)
        t[j] = RotateLeft32(j < 16 ? 0x79CC4519u : 0x7A879D8Au, j);
    // RotateLeft32 reduces its count mod 32, so j is passed as it is: j = 33 turns 0x7A879D8A by
    // one bit, giving 0xF50F3B14.
    return t;
}
constexpr std::array<uint32_t, 64> kT = MakeRoundConstants();

constexpr uint32_t kIV[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                             0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

// Message expansion, word by word just before a round needs it: computed as a separate loop
// the compiler vectorises it two words wide, and the stores then stall the loads that follow.
#define SM3_EXPAND(j)                                                                              \
    (P1(w[(j)-16] ^ w[(j)-9] ^ RotateLeft32(w[(j)-3], 15)) ^ RotateLeft32(w[(j)-13], 7) ^ w[(j)-6])

// One round; the sums are ordered so that the terms of the new A and E come last. The eight
// registers are renamed between rounds instead of moved: after the round
// D holds the new A, H the new E, B and F their rotated forms.
#define SM3_ROUND(A, B, C, D, E, F, G, H, j, FF, GG)                                               \
    do {                                                                                           \
        if ((j) >= 12) w[(j) + 4] = SM3_EXPAND((j) + 4);                                           \
        const uint32_t a12 = RotateLeft32(A, 12);                                                  \
        const uint32_t ss1 = RotateLeft32(a12 + ((E) + kT[j]), 7);                                 \
        const uint32_t ss2 = ss1 ^ a12;                                                            \
        D = ((D) + FF(A, B, C) + (w[j] ^ w[(j) + 4])) + ss2;                                       \
        H = ((H) + GG(E, F, G) + w[j]) + ss1;                                                      \
        B = RotateLeft32(B, 9);                                                                    \
        F = RotateLeft32(F, 19);                                                                   \
        H = P0(H);                                                                                 \
    } while (0)

#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_GG0(x, y, z) ((x) ^ (y) ^ (z))
// Bitwise majority: a result bit is 1 when at least two of the inputs have it set.
#define SM3_FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
// Bitwise choice without a NOT: where x is 1 the two z terms cancel and leave y, where x is 0 only
// z remains.
#define SM3_GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))

// The register names shift by one place per round and return to their starting order after four,
// so A to H again hold their own values at the end of each group of eight. The final XOR into the
// digest depends on that.
#define SM3_ROUNDS8(j, FF, GG)                                                                     \
    SM3_ROUND(A, B, C, D, E, F, G, H, (j) + 0, FF, GG);                                            \
    SM3_ROUND(D, A, B, C, H, E, F, G, (j) + 1, FF, GG);                                            \
    SM3_ROUND(C, D, A, B, G, H, E, F, (j) + 2, FF, GG);                                            \
    SM3_ROUND(B, C, D, A, F, G, H, E, (j) + 3, FF, GG);                                            \
    SM3_ROUND(A, B, C, D, E, F, G, H, (j) + 4, FF, GG);                                            \
    SM3_ROUND(D, A, B, C, H, E, F, G, (j) + 5, FF, GG);                                            \
    SM3_ROUND(C, D, A, B, G, H, E, F, (j) + 6, FF, GG);                                            \
    SM3_ROUND(B, C, D, A, F, G, H, E, (j) + 7, FF, GG)

// The compression function's body, compiled once for any x86-64 and once with BMI2, whose
// RORX rotates into another register without a copy: a third of the round's instructions are
// rotations.
[[gnu::always_inline]] inline void CompressBlocks(uint32_t digest[8], const unsigned char* pbBlocks,
                                                  size_t nBlocks)
{
    // Round j reads w[j + 4], so round 63 needs w[67]. Rounds 0 to 11 use only the 16 loaded
    // words; round 12 is the first to expand one, w[16].
    uint32_t w[68];
    for (; nBlocks != 0; --nBlocks, pbBlocks += SM3_BLOCK_SIZE) {
        for (size_t j = 0; j < 16; ++j)
            w[j] = LoadBE32(pbBlocks + 4 * j);

        uint32_t A = digest[0], B = digest[1], C = digest[2], D = digest[3];
        uint32_t E = digest[4], F = digest[5], G = digest[6], H = digest[7];
        SM3_ROUNDS8(0, SM3_FF0, SM3_GG0);
        SM3_ROUNDS8(8, SM3_FF0, SM3_GG0);
        SM3_ROUNDS8(16, SM3_FF1, SM3_GG1);
        SM3_ROUNDS8(24, SM3_FF1, SM3_GG1);
        SM3_ROUNDS8(32, SM3_FF1, SM3_GG1);
        SM3_ROUNDS8(40, SM3_FF1, SM3_GG1);
        SM3_ROUNDS8(48, SM3_FF1, SM3_GG1);
        SM3_ROUNDS8(56, SM3_FF1, SM3_GG1);
        // The old chaining value is XORed in, not added as in SHA-256, and the result is the input
        // of the next block.
        digest[0] ^= A;
        digest[1] ^= B;
        digest[2] ^= C;
        digest[3] ^= D;
        digest[4] ^= E;
        digest[5] ^= F;
        digest[6] ^= G;
        digest[7] ^= H;
    }
}

void CompressBlocksPortable(uint32_t digest[8], const unsigned char* pbBlocks, size_t nBlocks)
{
    CompressBlocks(digest, pbBlocks, nBlocks);
}

#if defined(__x86_64__)
// Call this only where SM3_PathSupported accepts BMI2, since another processor may fault on its
// instructions. Forced inlining is what gets the shared body compiled for this target.
__attribute__((target("bmi2"))) void
CompressBlocksBmi2(uint32_t digest[8], const unsigned char* pbBlocks, size_t nBlocks)
{
    CompressBlocks(digest, pbBlocks, nBlocks);
}
#endif

using CompressFn = void (*)(uint32_t*, const unsigned char*, size_t);

CompressFn PathFunction(SM3Path path)
{
    switch (path) {
#if defined(__x86_64__)
    case SM3Path::BMI2: return CompressBlocksBmi2;
#endif
    default: return CompressBlocksPortable;
    }
}

// Searches SM3_PATHS from the back, so that array must stay ordered from slowest to fastest.
SM3Path BestPath()
{
    for (auto it = std::rbegin(SM3_PATHS); it != std::rend(SM3_PATHS); ++it)
        if (SM3_PathSupported(*it)) return *it;
    return SM3Path::Portable;
}

// A function-local static is set up on first use, and thread-safely, so hashing from another
// file's static initialiser also finds a valid path.
std::atomic<SM3Path>& ActivePath()
{
    static std::atomic<SM3Path> s_path{BestPath()};
    return s_path;
}

} // namespace

const char* SM3_PathName(SM3Path path)
{
    switch (path) {
    case SM3Path::Portable: return "portable";
    case SM3Path::BMI2: return "bmi2";
    }
    return "unknown";
}

bool SM3_PathSupported(SM3Path path)
{
#if defined(__x86_64__)
    // Needed before __builtin_cpu_supports when this runs ahead of ordinary constructors.
    __builtin_cpu_init();
    switch (path) {
    case SM3Path::Portable: return true;
    case SM3Path::BMI2: return __builtin_cpu_supports("bmi2");
    }
    return false;
#else
    return path == SM3Path::Portable;
#endif
}

bool SM3_UsePath(SM3Path path)
{
    if (!SM3_PathSupported(path)) return false;
    // Relaxed order is enough because the value guards no other data; a call already running
    // finishes on the path it loaded.
    ActivePath().store(path, std::memory_order_relaxed);
    return true;
}

SM3Path SM3_ActivePath()
{
    return ActivePath().load(std::memory_order_relaxed);
}

void SM3_CompressBlocks(uint32_t digest[8], const unsigned char* pbBlocks, size_t nBlocks)
{
    PathFunction(SM3_ActivePath())(digest, pbBlocks, nBlocks);
}

#undef SM3_ROUNDS8
#undef SM3_GG1
#undef SM3_FF1
#undef SM3_GG0
#undef SM3_FF0
#undef SM3_ROUND
#undef SM3_EXPAND

// Since nblocks is untouched, a later SM3_Final would encode a length that leaves this block out.
void SM3_Compress(SM3_CTX* ctx, const unsigned char* pbBlock)
{
    SM3_CompressBlocks(ctx->digest, pbBlock, 1);
}

int SM3_Init(SM3_CTX* ctx)
{
    if (ctx == nullptr) return 0;
    std::memcpy(ctx->digest, kIV, sizeof(kIV));
    ctx->nblocks = 0;
    ctx->num = 0;
    std::memset(ctx->block, 0, sizeof(ctx->block));
    return 1;
}

int SM3_Update(SM3_CTX* ctx, const void* pvData, size_t cbData)
{
    if (ctx == nullptr) return 0;
    // Returns before the pointer is used, so null data with zero length is accepted.
    if (cbData == 0) return 1;
    auto p = static_cast<const unsigned char*>(pvData);
    if (ctx->num != 0) {
        size_t take = SM3_BLOCK_SIZE - ctx->num;
        // Strictly less: input that exactly fills the block is compressed at once. This keeps num
        // at 63 or below, which SM3_Final relies on when it stores the 0x80 byte. With num = 60
        // and 70 new bytes, 4 complete the block, 64 are compressed in place and 2 stay buffered.
        if (cbData < take) {
            std::memcpy(ctx->block + ctx->num, p, cbData);
            ctx->num += static_cast<uint32_t>(cbData);
            return 1;
        }
        std::memcpy(ctx->block + ctx->num, p, take);
        SM3_CompressBlocks(ctx->digest, ctx->block, 1);
        ++ctx->nblocks;
        p += take;
        cbData -= take;
        ctx->num = 0;
    }
    size_t n = cbData / SM3_BLOCK_SIZE;
    if (n != 0) {
        SM3_CompressBlocks(ctx->digest, p, n);
        ctx->nblocks += n;
        p += n * SM3_BLOCK_SIZE;
        cbData -= n * SM3_BLOCK_SIZE;
    }
    if (cbData != 0) std::memcpy(ctx->block, p, cbData);
    ctx->num = static_cast<uint32_t>(cbData);
    return 1;
}

int SM3_Final(unsigned char* pbDigest, SM3_CTX* ctx)
{
    if (ctx == nullptr) return 0;
    // Taken before padding changes the buffer; the count wraps modulo 2^64 bits.
    const uint64_t bits = (ctx->nblocks * SM3_BLOCK_SIZE + ctx->num) * 8;
    ctx->block[ctx->num] = 0x80;
    // The marker must leave 8 bytes for the length. With num = 55 it ends at byte 56 and one block
    // suffices; with num = 56 the length moves to a second block.
    if (ctx->num + 1 > 56) {
        std::memset(ctx->block + ctx->num + 1, 0, SM3_BLOCK_SIZE - ctx->num - 1);
        SM3_CompressBlocks(ctx->digest, ctx->block, 1);
        std::memset(ctx->block, 0, 56);
    } else {
        std::memset(ctx->block + ctx->num + 1, 0, 56 - ctx->num - 1);
    }
    StoreBE32(ctx->block + 56, static_cast<uint32_t>(bits >> 32));
    StoreBE32(ctx->block + 60, static_cast<uint32_t>(bits));
    SM3_CompressBlocks(ctx->digest, ctx->block, 1);
    // With a null output the context is still finished and wiped, and the digest is not written.
    if (pbDigest != nullptr)
        for (size_t i = 0; i < 8; ++i)
            StoreBE32(pbDigest + 4 * i, ctx->digest[i]);
    OPENSSL_cleanse(ctx->block, sizeof(ctx->block));
    ctx->num = 0;
    return 1;
}

void SM3_Digest(const void* pvData, size_t cbData, unsigned char* pbDigest)
{
    SM3_CTX ctx;
    SM3_Init(&ctx);
    SM3_Update(&ctx, pvData, cbData);
    SM3_Final(pbDigest, &ctx);
    // SM3_Final wipes only the buffered block, so the chaining value is cleared here.
    OPENSSL_cleanse(&ctx, sizeof(ctx));
}
