// The ciphers and the text form of the unlock control's challenge and response: Base64 of the
// standard alphabet, one SM4 block, and two-key triple DES on one block.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t UNLOCK_CHALLENGE_BYTES = 16;
inline constexpr size_t UNLOCK_CHALLENGE_CHARS = 24;
inline constexpr size_t DES_BLOCK_BYTES = 8;
inline constexpr size_t DES_ROUNDS = 16;
// A packed schedule: each round key as two 24-bit halves.
inline constexpr size_t DES_SCHEDULE_WORDS = 2 * DES_ROUNDS;

// The character of a 6-bit value, and the value of a character (-1 outside the alphabet).
char Base64Char(unsigned nValue);
int Base64Value(char ch);
// 16 bytes as 24 characters ending "==", and a terminating zero.
void Base64Encode16(const uint8_t pbIn[16], char szOut[UNLOCK_CHALLENGE_CHARS + 1]);
// Skips every character outside the alphabet; four characters give three bytes, a final two or
// three give one or two. Writes at most cbOut bytes and returns how many the text holds.
size_t Base64Decode(const char* pszIn, size_t cchIn, uint8_t* pbOut, size_t cbOut);

// One SM4 block encrypted under the 16-byte key (the system's SM4 core).
void sm4_enc(const uint8_t pbKey[16], const uint8_t pbIn[16], uint8_t pbOut[16]);

// The 16 round keys of a DES key (parity bits ignored), in encryption order or, with
// bDecrypt, in decryption order, packed for DES_Block.
void DES_KeySchedule(const uint8_t pbKey[DES_BLOCK_BYTES], bool bDecrypt,
                     uint32_t schedule[DES_SCHEDULE_WORDS]);
// Packs 16 round keys of 48 bits (in the low bits) into the schedule's words.
void DES_PackKeys(const uint64_t roundKeys[DES_ROUNDS], uint32_t schedule[DES_SCHEDULE_WORDS]);
// One block through the 16 rounds of the schedule.
void DES_Block(const uint32_t schedule[DES_SCHEDULE_WORDS], const uint8_t pbIn[DES_BLOCK_BYTES],
               uint8_t pbOut[DES_BLOCK_BYTES]);
// Encryption under K1, decryption under K2, encryption under K1, of one block.
void des3_enc(const uint8_t pbK1[DES_BLOCK_BYTES], const uint8_t pbK2[DES_BLOCK_BYTES],
              const uint8_t pbIn[DES_BLOCK_BYTES], uint8_t pbOut[DES_BLOCK_BYTES]);
