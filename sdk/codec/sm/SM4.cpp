#include "sdk/codec/sm/SM4.h"

#include "sdk/codec/sm/SM3.h"

#include <array>
#include <cstring>

namespace {

constexpr uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

constexpr bool IsPermutation(const uint8_t (&s)[256])
{
    bool seen[256] = {};
    for (uint8_t v : s) {
        if (seen[v]) return false;
        seen[v] = true;
    }
    return true;
}
static_assert(IsPermutation(kSbox), "the S-box is a permutation");

constexpr uint32_t kFK[4] = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

// CK_i has the bytes (4i + j) * 7 mod 256, j = 0..3.
constexpr std::array<uint32_t, 32> MakeCK()
{
    std::array<uint32_t, 32> ck{};
    for (unsigned i = 0; i < 32; ++i) {
        uint32_t v = 0;
        for (unsigned j = 0; j < 4; ++j)
            v = (v << 8) | (((4 * i + j) * 7) & 0xFF);
        ck[i] = v;
    }
    return ck;
}
constexpr std::array<uint32_t, 32> kCK = MakeCK();

constexpr uint32_t L(uint32_t b)
{
    return b ^ RotateLeft32(b, 2) ^ RotateLeft32(b, 10) ^ RotateLeft32(b, 18) ^ RotateLeft32(b, 24);
}

// The round function T = L(S-box) as four tables, one per input byte, so a round is four
// loads and XORs. kT[k][x] = L(S(x) << (24 - 8k)).
struct TTables {
    uint32_t t[4][256];
};
constexpr TTables MakeTTables()
{
    TTables tt{};
    for (unsigned x = 0; x < 256; ++x)
        for (unsigned k = 0; k < 4; ++k)
            tt.t[k][x] = L(uint32_t{kSbox[x]} << (24 - 8 * k));
    return tt;
}
alignas(64) constexpr TTables kT = MakeTTables();

inline uint32_t T(uint32_t x)
{
    return kT.t[0][x >> 24] ^ kT.t[1][(x >> 16) & 0xFF] ^ kT.t[2][(x >> 8) & 0xFF] ^
           kT.t[3][x & 0xFF];
}

inline uint32_t TKey(uint32_t x)
{
    uint32_t b = (uint32_t{kSbox[x >> 24]} << 24) | (uint32_t{kSbox[(x >> 16) & 0xFF]} << 16) |
                 (uint32_t{kSbox[(x >> 8) & 0xFF]} << 8) | kSbox[x & 0xFF];
    return b ^ RotateLeft32(b, 13) ^ RotateLeft32(b, 23);
}

// Four rounds with the state renamed rather than shifted.
#define SM4_ROUNDS4(x0, x1, x2, x3, rk, i)                                                         \
    x0 ^= T(x1 ^ x2 ^ x3 ^ (rk)[(i) + 0]);                                                         \
    x1 ^= T(x2 ^ x3 ^ x0 ^ (rk)[(i) + 1]);                                                         \
    x2 ^= T(x3 ^ x0 ^ x1 ^ (rk)[(i) + 2]);                                                         \
    x3 ^= T(x0 ^ x1 ^ x2 ^ (rk)[(i) + 3])

inline void Crypt(uint32_t& x0, uint32_t& x1, uint32_t& x2, uint32_t& x3, const uint32_t* rk)
{
    uint32_t a = x0, b = x1, c = x2, d = x3;
    for (int i = 0; i < 32; i += 4) {
        SM4_ROUNDS4(a, b, c, d, rk, i);
    }
    x0 = d;
    x1 = c;
    x2 = b;
    x3 = a;
}

// Four independent blocks at once, so their rounds overlap in the pipeline.
inline void Crypt4(uint32_t (&x)[4][4], const uint32_t* rk)
{
    uint32_t a0 = x[0][0], b0 = x[0][1], c0 = x[0][2], d0 = x[0][3];
    uint32_t a1 = x[1][0], b1 = x[1][1], c1 = x[1][2], d1 = x[1][3];
    uint32_t a2 = x[2][0], b2 = x[2][1], c2 = x[2][2], d2 = x[2][3];
    uint32_t a3 = x[3][0], b3 = x[3][1], c3 = x[3][2], d3 = x[3][3];
    for (int i = 0; i < 32; i += 4) {
        SM4_ROUNDS4(a0, b0, c0, d0, rk, i);
        SM4_ROUNDS4(a1, b1, c1, d1, rk, i);
        SM4_ROUNDS4(a2, b2, c2, d2, rk, i);
        SM4_ROUNDS4(a3, b3, c3, d3, rk, i);
    }
    x[0][0] = d0, x[0][1] = c0, x[0][2] = b0, x[0][3] = a0;
    x[1][0] = d1, x[1][1] = c1, x[1][2] = b1, x[1][3] = a1;
    x[2][0] = d2, x[2][1] = c2, x[2][2] = b2, x[2][3] = a2;
    x[3][0] = d3, x[3][1] = c3, x[3][2] = b3, x[3][3] = a3;
}

#undef SM4_ROUNDS4

} // namespace

int SM4_KeySchedule(const uint32_t mk[4], uint32_t rk[32])
{
    uint32_t k[4] = {mk[0] ^ kFK[0], mk[1] ^ kFK[1], mk[2] ^ kFK[2], mk[3] ^ kFK[3]};
    for (int i = 0; i < 32; ++i) {
        uint32_t next = k[i & 3] ^ TKey(k[(i + 1) & 3] ^ k[(i + 2) & 3] ^ k[(i + 3) & 3] ^ kCK[i]);
        k[i & 3] = next;
        rk[i] = next;
    }
    return 1;
}

int SM4_ReverseRoundKeys(uint32_t rk[32])
{
    for (int i = 0; i < 16; ++i) {
        uint32_t t = rk[i];
        rk[i] = rk[31 - i];
        rk[31 - i] = t;
    }
    return 1;
}

void SM4_Block(const uint32_t in[4], const uint32_t rk[32], uint32_t out[4])
{
    uint32_t x0 = in[0], x1 = in[1], x2 = in[2], x3 = in[3];
    Crypt(x0, x1, x2, x3, rk);
    out[0] = x0;
    out[1] = x1;
    out[2] = x2;
    out[3] = x3;
}

int SM4_CBC_Step(const uint32_t in[4], const uint32_t rk[32], uint32_t iv[4], uint32_t out[4],
                 int nEncrypt)
{
    if (nEncrypt != 0) {
        uint32_t x[4] = {in[0] ^ iv[0], in[1] ^ iv[1], in[2] ^ iv[2], in[3] ^ iv[3]};
        SM4_Block(x, rk, out);
        std::memcpy(iv, out, 16);
    } else {
        uint32_t kept[4] = {in[0], in[1], in[2], in[3]};
        uint32_t y[4];
        SM4_Block(kept, rk, y);
        for (size_t i = 0; i < 4; ++i)
            out[i] = y[i] ^ iv[i];
        std::memcpy(iv, kept, 16);
    }
    return 1;
}

int SM4_CBC_Block(const unsigned char* pbIn, const uint32_t rk[32], unsigned char* pbIV,
                  unsigned char* pbOut, int nEncrypt)
{
    uint32_t in[4], iv[4], out[4];
    for (size_t i = 0; i < 4; ++i) {
        in[i] = LoadBE32(pbIn + 4 * i);
        iv[i] = LoadBE32(pbIV + 4 * i);
    }
    SM4_CBC_Step(in, rk, iv, out, nEncrypt);
    for (size_t i = 0; i < 4; ++i) {
        StoreBE32(pbOut + 4 * i, out[i]);
        StoreBE32(pbIV + 4 * i, iv[i]);
    }
    return 1;
}

void SM4_SetKey(const unsigned char* pbKey, uint32_t rk[32], int nEncrypt)
{
    uint32_t mk[4];
    for (size_t i = 0; i < 4; ++i)
        mk[i] = LoadBE32(pbKey + 4 * i);
    SM4_KeySchedule(mk, rk);
    if (nEncrypt == 0) SM4_ReverseRoundKeys(rk);
    // The key words are as secret as the key.
    volatile uint32_t* p = mk;
    for (size_t i = 0; i < 4; ++i)
        p[i] = 0;
}

void SM4_CryptBlock(const unsigned char* pbIn, unsigned char* pbOut, const uint32_t rk[32])
{
    uint32_t x0 = LoadBE32(pbIn), x1 = LoadBE32(pbIn + 4), x2 = LoadBE32(pbIn + 8),
             x3 = LoadBE32(pbIn + 12);
    Crypt(x0, x1, x2, x3, rk);
    StoreBE32(pbOut, x0);
    StoreBE32(pbOut + 4, x1);
    StoreBE32(pbOut + 8, x2);
    StoreBE32(pbOut + 12, x3);
}

void SM4_CBC_Encrypt(const unsigned char* pbIn, unsigned char* pbOut, size_t nBlocks,
                     const uint32_t rk[32], unsigned char* pbIV)
{
    uint32_t v0 = LoadBE32(pbIV), v1 = LoadBE32(pbIV + 4), v2 = LoadBE32(pbIV + 8),
             v3 = LoadBE32(pbIV + 12);
    for (; nBlocks != 0; --nBlocks, pbIn += 16, pbOut += 16) {
        v0 ^= LoadBE32(pbIn);
        v1 ^= LoadBE32(pbIn + 4);
        v2 ^= LoadBE32(pbIn + 8);
        v3 ^= LoadBE32(pbIn + 12);
        Crypt(v0, v1, v2, v3, rk);
        StoreBE32(pbOut, v0);
        StoreBE32(pbOut + 4, v1);
        StoreBE32(pbOut + 8, v2);
        StoreBE32(pbOut + 12, v3);
    }
    StoreBE32(pbIV, v0);
    StoreBE32(pbIV + 4, v1);
    StoreBE32(pbIV + 8, v2);
    StoreBE32(pbIV + 12, v3);
}

void SM4_CBC_Decrypt(const unsigned char* pbIn, unsigned char* pbOut, size_t nBlocks,
                     const uint32_t rk[32], unsigned char* pbIV)
{
    uint32_t iv[4];
    for (size_t i = 0; i < 4; ++i)
        iv[i] = LoadBE32(pbIV + 4 * i);
    while (nBlocks >= 4) {
        uint32_t c[4][4], x[4][4];
        for (size_t b = 0; b < 4; ++b)
            for (size_t i = 0; i < 4; ++i)
                c[b][i] = x[b][i] = LoadBE32(pbIn + 16 * b + 4 * i);
        Crypt4(x, rk);
        for (size_t b = 0; b < 4; ++b) {
            const uint32_t* prev = b == 0 ? iv : c[b - 1];
            for (size_t i = 0; i < 4; ++i)
                StoreBE32(pbOut + 16 * b + 4 * i, x[b][i] ^ prev[i]);
        }
        std::memcpy(iv, c[3], sizeof(iv));
        pbIn += 64;
        pbOut += 64;
        nBlocks -= 4;
    }
    for (; nBlocks != 0; --nBlocks, pbIn += 16, pbOut += 16) {
        uint32_t c[4], x[4];
        for (size_t i = 0; i < 4; ++i)
            c[i] = x[i] = LoadBE32(pbIn + 4 * i);
        Crypt(x[0], x[1], x[2], x[3], rk);
        for (size_t i = 0; i < 4; ++i)
            StoreBE32(pbOut + 4 * i, x[i] ^ iv[i]);
        std::memcpy(iv, c, sizeof(iv));
    }
    for (size_t i = 0; i < 4; ++i)
        StoreBE32(pbIV + 4 * i, iv[i]);
}
