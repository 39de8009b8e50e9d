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
