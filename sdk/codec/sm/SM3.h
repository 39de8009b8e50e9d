// SM3, the Chinese commercial hash (GM/T 0004, GB/T 32905): 256-bit digest over 64-byte blocks.
// One implementation serves every deliverable; its length count is 64-bit, so inputs of 4 GiB
// and more hash correctly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr size_t SM3_DIGEST_LENGTH = 32;
inline constexpr size_t SM3_BLOCK_SIZE = 64;

struct SM3_CTX {
    uint32_t digest[8]; // chaining value
    uint64_t nblocks;   // 64-byte blocks compressed so far
    uint8_t block[64];  // bytes waiting for a whole block
    uint32_t num;       // how many of them (0 to 63)
};

// Results are 1 for success, 0 for a null context.
int SM3_Init(SM3_CTX* ctx);
int SM3_Update(SM3_CTX* ctx, const void* pvData, size_t cbData);
// Writes 32 bytes and wipes the buffered input.
int SM3_Final(unsigned char* pbDigest, SM3_CTX* ctx);

// One application of the compression function to the context's chaining value (no counting).
void SM3_Compress(SM3_CTX* ctx, const unsigned char* pbBlock);
// The compression function over consecutive whole blocks.
void SM3_CompressBlocks(uint32_t digest[8], const unsigned char* pbBlocks, size_t nBlocks);

// The compression function's implementations. The fastest one the processor runs is chosen at
// start-up; tests and benchmarks may force another.
enum class SM3Path {
    Portable, // any processor
    BMI2,     // rotations by RORX into another register
};
inline constexpr SM3Path SM3_PATHS[] = {SM3Path::Portable, SM3Path::BMI2};
const char* SM3_PathName(SM3Path path);
bool SM3_PathSupported(SM3Path path);
// False, and nothing changes, when the processor lacks the path's instructions.
bool SM3_UsePath(SM3Path path);
SM3Path SM3_ActivePath();

// One-shot digest.
void SM3_Digest(const void* pvData, size_t cbData, unsigned char* pbDigest);

// 32-bit left rotation by n mod 32; shared by the SM3 and SM4 code.
constexpr uint32_t RotateLeft32(uint32_t x, unsigned n)
{
    n &= 31;
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

// Big-endian 32-bit words, as both algorithms read and write their blocks.
inline uint32_t LoadBE32(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline void StoreBE32(unsigned char* p, uint32_t v)
{
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
