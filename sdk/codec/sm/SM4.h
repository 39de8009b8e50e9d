// SM4, the Chinese commercial block cipher (GM/T 0002, GB/T 32907): 128-bit blocks and keys,
// 32 rounds. Blocks, keys and IVs are read and written as four big-endian 32-bit words.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t SM4_BLOCK_SIZE = 16;
inline constexpr size_t SM4_KEY_LENGTH = 16;
inline constexpr size_t SM4_ROUNDS = 32;

// The key expansion; returns 1.
int SM4_KeySchedule(const uint32_t mk[4], uint32_t rk[32]);
// Turns encryption round keys into decryption round keys and back; returns 1.
int SM4_ReverseRoundKeys(uint32_t rk[32]);
// The 32 rounds and the final reversal; encrypts or decrypts by the order of the round keys.
void SM4_Block(const uint32_t in[4], const uint32_t rk[32], uint32_t out[4]);

// One CBC step on words. Encrypting: out = SM4(in ^ iv), iv = out. Decrypting:
// out = SM4(in) ^ iv, iv = in (so in and out may be the same array). Returns 1.
int SM4_CBC_Step(const uint32_t in[4], const uint32_t rk[32], uint32_t iv[4], uint32_t out[4],
                 int nEncrypt);
// The same on 16-byte blocks; the IV buffer receives the new chaining value. Returns 1.
int SM4_CBC_Block(const unsigned char* pbIn, const uint32_t rk[32], unsigned char* pbIV,
                  unsigned char* pbOut, int nEncrypt);

// Key bytes to round keys (reversed for decryption).
void SM4_SetKey(const unsigned char* pbKey, uint32_t rk[32], int nEncrypt);
// One block in bytes.
void SM4_CryptBlock(const unsigned char* pbIn, unsigned char* pbOut, const uint32_t rk[32]);
// CBC over whole blocks; pbIn and pbOut may be the same buffer. The IV buffer receives the new
// chaining value. Decryption expects reversed round keys.
void SM4_CBC_Encrypt(const unsigned char* pbIn, unsigned char* pbOut, size_t nBlocks,
                     const uint32_t rk[32], unsigned char* pbIV);
void SM4_CBC_Decrypt(const unsigned char* pbIn, unsigned char* pbOut, size_t nBlocks,
                     const uint32_t rk[32], unsigned char* pbIV);

// Independent blocks (ECB), in and out possibly the same buffer; decryption expects reversed round
// keys. CBC decryption is built on it.
void SM4_ECB(const unsigned char* pbIn, unsigned char* pbOut, size_t nBlocks,
             const uint32_t rk[32]);

// The implementations of the cipher. All of them are free of table lookups at addresses derived
// from the key or the data; they differ in how many blocks they carry at once. The best one the
// processor offers is chosen from CPUID at first use.
enum class SM4Path {
    Portable, // any processor: the S-box computed on eight bytes at once in a 64-bit word
    AESNI,    // SSSE3 and AES-NI: the S-box through AESENCLAST, four blocks per register
    AVX2,     // AVX2 and AES-NI: eight blocks per register
    AVX512,   // AVX-512 (F, BW, VL) and GFNI: the S-box through GF2P8AFFINE, 16 blocks per register
};
inline constexpr SM4Path SM4_PATHS[] = {SM4Path::Portable, SM4Path::AESNI, SM4Path::AVX2,
                                        SM4Path::AVX512};
const char* SM4_PathName(SM4Path path);
bool SM4_PathSupported(SM4Path path);
// Switches the whole process to the given path, where the processor can run it (so tests can
// compare them); returns false and changes nothing otherwise.
bool SM4_UsePath(SM4Path path);
SM4Path SM4_ActivePath();
