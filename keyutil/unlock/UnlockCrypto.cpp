/*
 * Turns challenge bytes into Base64 and back, and encrypts single blocks with SM4 and two-key
 * triple DES. des3_enc has DES_KeySchedule build one schedule for each direction, packed by
 * DES_PackKeys, and sends the block through DES_Block three times. The DES code holds bits in
 * integers with the first bit on top, so that Permute can use tables that count from 1 at the most
 * significant end. Nothing but constant tables outlives a call: input, output and schedules belong
 * to the caller.
 */
#include "keyutil/unlock/UnlockCrypto.h"

#include "sdk/codec/sm/SM4.h"

#include <openssl/crypto.h>

namespace {

// The index is the 6-bit value, so the order must agree with the ranges in Base64Value.
constexpr char BASE64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The tables of FIPS 46-3, bit 1 being the most significant of the input.
constexpr uint8_t INITIAL_PERMUTATION[64] = {
    58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};
// The inverse of INITIAL_PERMUTATION: that table puts input bit 1 at place 40, and this one starts
// by fetching bit 40.
constexpr uint8_t FINAL_PERMUTATION[64] = {
    40, 8,  48, 16, 56, 24, 64, 32, 39, 7,  47, 15, 55, 23, 63, 31, 38, 6,  46, 14, 54, 22,
    62, 30, 37, 5,  45, 13, 53, 21, 61, 29, 36, 4,  44, 12, 52, 20, 60, 28, 35, 3,  43, 11,
    51, 19, 59, 27, 34, 2,  42, 10, 50, 18, 58, 26, 33, 1,  41, 9,  49, 17, 57, 25};
// Widens 32 bits to 48 by letting neighbouring groups of six share their edge bits: 32,1,2,3,4,5,
// then 4,5,6,7,8,9, and so on round to bit 1.
constexpr uint8_t EXPANSION[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                                   12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                                   22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
// Scatters the four bits of one S-box, so that in the next round they reach several boxes.
constexpr uint8_t PERMUTATION[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                     2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Positions 8, 16, 24 and so on to 64 do not occur, which is why a key's parity bits have no
// effect. The first 28 entries form C, the other 28 form D.
constexpr uint8_t PERMUTED_CHOICE_1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                           10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                           63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                           14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// The first 24 entries lie in 1 to 28 and so draw on C, the last 24 in 29 to 56 and draw on D.
constexpr uint8_t PERMUTED_CHOICE_2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, a full turn, so C and D end where they began.
constexpr uint8_t KEY_SHIFTS[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// A box is four rows of 16 laid end to end, indexed as row * 16 + column.
constexpr uint8_t S_BOXES[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};
constexpr uint64_t HALF_KEY_MASK = (uint64_t{1} << 28) - 1;
constexpr uint64_t ROUND_KEY_MASK = (uint64_t{1} << 48) - 1;
constexpr uint32_t HALF_ROUND_KEY_MASK = (uint32_t{1} << 24) - 1;

// The table's bits of an input of nInBits bits, most significant first.
template <size_t N> uint64_t Permute(uint64_t in, unsigned nInBits, const uint8_t (&table)[N])
{
    // Position p sits at shift nInBits - p: in a 32-bit input position 1 is shift 31 and position
    // 32 is shift 0. The input must be right-aligned, and the N result bits come out right-aligned
    // too.
    uint64_t out = 0;
    for (uint8_t position : table)
        out = (out << 1) | ((in >> (nInBits - position)) & 1);
    return out;
}

uint64_t LoadBE64(const uint8_t* pb)
{
    // Byte 0 ends up on top, which makes its highest bit the tables' bit 1.
    uint64_t v = 0;
    for (size_t i = 0; i < DES_BLOCK_BYTES; ++i)
        v = (v << 8) | pb[i];
    return v;
}

void StoreBE64(uint64_t v, uint8_t* pb)
{
    for (size_t i = DES_BLOCK_BYTES; i > 0; --i) {
        pb[i - 1] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

uint64_t RotateHalf(uint64_t half, unsigned n)
{
    // Rotates within 28 bits, so the input must have nothing above them. 0x8000001 turned by 1
    // gives 0x0000003: the top bit comes round to the bottom and the mask drops its shifted copy.
    return ((half << n) | (half >> (28 - n))) & HALF_KEY_MASK;
}

uint32_t Feistel(uint32_t right, uint64_t roundKey)
{
    uint64_t x = Permute(right, 32, EXPANSION) ^ roundKey;
    uint32_t s = 0;
    for (int box = 0; box < 8; ++box) {
        // Box 0 takes the top six bits at shift 42, box 7 the lowest at shift 0.
        auto six = static_cast<unsigned>((x >> (42 - 6 * box)) & 0x3F);
        // The outer two bits choose the row and the inner four the column. For 011011 that is row
        // 1, column 13, so box 0 yields entry 29, which is 5.
        unsigned row = ((six >> 4) & 2) | (six & 1);
        unsigned column = (six >> 1) & 0xF;
        s = (s << 4) | S_BOXES[box][row * 16 + column];
    }
    return static_cast<uint32_t>(Permute(s, 32, PERMUTATION));
}

} // namespace

// The mask lets callers pass a shifted group with higher bits still in it.
char Base64Char(unsigned nValue)
{
    return BASE64_ALPHABET[nValue & 0x3F];
}

// Padding, blanks and line breaks all give -1, which Base64Decode takes as a sign to skip them.
int Base64Value(char ch)
{
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
}

void Base64Encode16(const uint8_t pbIn[16], char szOut[UNLOCK_CHALLENGE_CHARS + 1])
{
    size_t o = 0;
    // Fifteen bytes make five groups and 20 characters. The sixteenth byte makes two more, and
    // "==" brings the text to 24.
    for (size_t i = 0; i < 15; i += 3) {
        uint32_t group = (uint32_t{pbIn[i]} << 16) | (uint32_t{pbIn[i + 1]} << 8) | pbIn[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            szOut[o++] = Base64Char(group >> shift);
    }
    szOut[o++] = Base64Char(pbIn[15] >> 2);
    // The last two bits move to the top of a 6-bit value, with zeros below. A final byte of 0xFF
    // gives 63 and 48, the characters "/w".
    szOut[o++] = Base64Char((pbIn[15] & 0x3) << 4);
    szOut[o++] = '=';
    szOut[o++] = '=';
    szOut[o] = '\0';
}

size_t Base64Decode(const char* pszIn, size_t cchIn, uint8_t* pbOut, size_t cbOut)
{
    size_t total = 0;
    uint32_t group = 0;
    unsigned count = 0;
    // Counts bytes that no longer fit as well, so the caller can see from the total that the text
    // was too long.
    auto put = [&](uint32_t byte) {
        if (total < cbOut) pbOut[total] = static_cast<uint8_t>(byte);
        ++total;
    };
    for (size_t i = 0; i < cchIn; ++i) {
        int value = Base64Value(pszIn[i]);
        if (value < 0) continue;
        group = (group << 6) | static_cast<uint32_t>(value);
        if (++count == 4) {
            put(group >> 16);
            put(group >> 8);
            put(group);
            group = 0;
            count = 0;
        }
    }
    // Two characters hold 12 bits, so one byte lies above 4 spare bits. Three hold 18, so the
    // bytes lie at shifts 10 and 2. The spare bits are dropped, and a single leftover character
    // gives nothing.
    if (count >= 2) put(group >> (count == 2 ? 4 : 10));
    if (count == 3) put(group >> 2);
    return total;
}

void sm4_enc(const uint8_t pbKey[16], const uint8_t pbIn[16], uint8_t pbOut[16])
{
    // The round keys are expanded afresh for the block and wiped afterwards, since they reveal the
    // key as well as the key itself does.
    uint32_t rk[SM4_ROUNDS];
    SM4_SetKey(pbKey, rk, 1);
    SM4_CryptBlock(pbIn, pbOut, rk);
    OPENSSL_cleanse(rk, sizeof rk);
}

void DES_PackKeys(const uint64_t roundKeys[DES_ROUNDS], uint32_t schedule[DES_SCHEDULE_WORDS])
{
    for (size_t i = 0; i < DES_ROUNDS; ++i) {
        // The upper half goes first: 0x123456789ABC becomes 0x123456 and 0x789ABC. DES_Block joins
        // them in the same order.
        schedule[2 * i] = static_cast<uint32_t>(roundKeys[i] >> 24) & HALF_ROUND_KEY_MASK;
        schedule[2 * i + 1] = static_cast<uint32_t>(roundKeys[i]) & HALF_ROUND_KEY_MASK;
    }
}

void DES_KeySchedule(const uint8_t pbKey[DES_BLOCK_BYTES], bool bDecrypt,
                     uint32_t schedule[DES_SCHEDULE_WORDS])
{
    uint64_t cd = Permute(LoadBE64(pbKey), 64, PERMUTED_CHOICE_1);
    uint64_t c = cd >> 28, d = cd & HALF_KEY_MASK;
    uint64_t roundKeys[DES_ROUNDS];
    for (size_t i = 0; i < DES_ROUNDS; ++i) {
        // The rotations build up from round to round, so the keys have to be derived in encryption
        // order even for decryption.
        c = RotateHalf(c, KEY_SHIFTS[i]);
        d = RotateHalf(d, KEY_SHIFTS[i]);
        uint64_t key = Permute((c << 28) | d, 56, PERMUTED_CHOICE_2) & ROUND_KEY_MASK;
        // Decryption is the same cipher with the keys reversed, so the first key goes to slot 15
        // and DES_Block needs no direction of its own.
        roundKeys[bDecrypt ? DES_ROUNDS - 1 - i : i] = key;
    }
    DES_PackKeys(roundKeys, schedule);
    OPENSSL_cleanse(roundKeys, sizeof roundKeys);
    OPENSSL_cleanse(&cd, sizeof cd);
    OPENSSL_cleanse(&c, sizeof c);
    OPENSSL_cleanse(&d, sizeof d);
}

void DES_Block(const uint32_t schedule[DES_SCHEDULE_WORDS], const uint8_t pbIn[DES_BLOCK_BYTES],
               uint8_t pbOut[DES_BLOCK_BYTES])
{
    // The input is read in full before anything is written, so pbIn and pbOut may be the same
    // buffer.
    uint64_t block = Permute(LoadBE64(pbIn), 64, INITIAL_PERMUTATION);
    auto left = static_cast<uint32_t>(block >> 32), right = static_cast<uint32_t>(block);
    for (size_t i = 0; i < DES_ROUNDS; ++i) {
        uint64_t key = (uint64_t{schedule[2 * i]} << 24) | schedule[2 * i + 1];
        // The right half passes through unchanged and the left is xored with a function of it.
        // That is why the rounds can be undone without inverting Feistel.
        uint32_t next = left ^ Feistel(right, key);
        left = right;
        right = next;
    }
    // The halves leave the last round swapped.
    block = (uint64_t{right} << 32) | left;
    StoreBE64(Permute(block, 64, FINAL_PERMUTATION), pbOut);
}

void des3_enc(const uint8_t pbK1[DES_BLOCK_BYTES], const uint8_t pbK2[DES_BLOCK_BYTES],
              const uint8_t pbIn[DES_BLOCK_BYTES], uint8_t pbOut[DES_BLOCK_BYTES])
{
    // K1 serves the first and third pass, so two schedules are enough. If K1 equals K2, the first
    // two passes cancel and a single DES encryption remains.
    uint32_t encrypt1[DES_SCHEDULE_WORDS], decrypt2[DES_SCHEDULE_WORDS];
    DES_KeySchedule(pbK1, false, encrypt1);
    DES_KeySchedule(pbK2, true, decrypt2);
    uint8_t a[DES_BLOCK_BYTES], b[DES_BLOCK_BYTES];
    DES_Block(encrypt1, pbIn, a);
    DES_Block(decrypt2, a, b);
    DES_Block(encrypt1, b, pbOut);
    OPENSSL_cleanse(encrypt1, sizeof encrypt1);
    OPENSSL_cleanse(decrypt2, sizeof decrypt2);
    OPENSSL_cleanse(a, sizeof a);
    OPENSSL_cleanse(b, sizeof b);
}
