#include "sdk/codec/sm/SM4.h"

#include "sdk/codec/sm/SM3.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <openssl/crypto.h>

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start from a deliberately undefined register, which its optimiser
// then reports as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#define SM4_HAVE_X86 1
#endif

namespace {

// The standard's S-box. Only the compiler reads it, to prove the computed forms below equal it: a
// lookup at run time, at an index derived from the key or the data, would show in the cache.
constexpr uint8_t kSboxTable[256] = {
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
static_assert(IsPermutation(kSboxTable), "the S-box is a permutation");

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

constexpr uint32_t LKey(uint32_t b)
{
    return b ^ RotateLeft32(b, 13) ^ RotateLeft32(b, 23);
}

// ---- The S-box as arithmetic ------------------------------------------------------------------
// S(x) = A * inv(A * x + c) + c, inv the inverse in GF(2^8) modulo x^8+x^7+x^6+x^5+x^4+x^2+1 (0 to
// 0), A the circulant matrix below and c = 0xD3. The same inverse in the AES field, reached through
// a field isomorphism folded into the affine maps, lets AESENCLAST and GF2P8AFFINEINVQB compute it.

constexpr unsigned kSM4FieldPoly = 0x1F5;
constexpr unsigned kAESFieldPoly = 0x11B;
// Output bit i of A * x is the parity of x AND row i.
constexpr uint8_t kAffineRows[8] = {0xA7, 0x4F, 0x9E, 0x3D, 0x7A, 0xF4, 0xE9, 0xD3};
constexpr uint8_t kAffineConst = 0xD3;

constexpr unsigned Parity(unsigned v)
{
    v ^= v >> 4;
    v ^= v >> 2;
    v ^= v >> 1;
    return v & 1;
}

constexpr uint8_t MulGF(uint8_t a, uint8_t b, unsigned poly)
{
    unsigned r = 0, x = a;
    for (; b != 0; b >>= 1) {
        if (b & 1) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= poly;
    }
    return static_cast<uint8_t>(r);
}

// x^254, which is the inverse (and 0 for 0).
constexpr uint8_t InverseGF(uint8_t x, unsigned poly)
{
    uint8_t r = 1;
    for (unsigned e = 254; e != 0; e >>= 1, x = MulGF(x, x, poly))
        if (e & 1) r = MulGF(r, x, poly);
    return r;
}

constexpr uint8_t ApplyRows(const uint8_t (&rows)[8], uint8_t x)
{
    unsigned y = 0;
    for (unsigned i = 0; i < 8; ++i)
        y |= Parity(rows[i] & x) << i;
    return static_cast<uint8_t>(y);
}

constexpr bool AffineFormHolds()
{
    for (unsigned x = 0; x < 256; ++x) {
        auto in =
            static_cast<uint8_t>(ApplyRows(kAffineRows, static_cast<uint8_t>(x)) ^ kAffineConst);
        auto out = ApplyRows(kAffineRows, InverseGF(in, kSM4FieldPoly)) ^ kAffineConst;
        if (out != kSboxTable[x]) return false;
    }
    return true;
}
static_assert(AffineFormHolds(), "the S-box is the affine inverse stated above");

// ---- Portable: eight S-boxes in a 64-bit word ---------------------------------------------------
// No table and no branch: the affine maps and squarings are linear, applied column by column under
// masks; products are shift-and-add with masks.

constexpr uint64_t kLowBits = 0x0101010101010101;

// Each byte becomes 0xFF where its lowest bit is set, else 0x00.
constexpr uint64_t Spread(uint64_t bits)
{
    return bits * 0xFF;
}

// A GF(2)-linear map on bytes as its eight columns, each repeated in all eight bytes.
struct ByteMap {
    uint64_t col[8];
};

template <class F> constexpr ByteMap MakeByteMap(F f)
{
    ByteMap m{};
    for (unsigned j = 0; j < 8; ++j)
        m.col[j] = uint64_t{f(static_cast<uint8_t>(1u << j))} * kLowBits;
    return m;
}

constexpr uint64_t Apply(const ByteMap& m, uint64_t x)
{
    uint64_t y = 0;
    for (unsigned j = 0; j < 8; ++j)
        y ^= Spread((x >> j) & kLowBits) & m.col[j];
    return y;
}

constexpr ByteMap kAffineMap = MakeByteMap([](uint8_t x) { return ApplyRows(kAffineRows, x); });
constexpr ByteMap kSquareMap = MakeByteMap([](uint8_t x) { return MulGF(x, x, kSM4FieldPoly); });

constexpr uint64_t MulBytes(uint64_t a, uint64_t b)
{
    constexpr uint64_t kReduce = kSM4FieldPoly & 0xFF;
    uint64_t r = 0;
    for (unsigned i = 0; i < 8; ++i) {
        r ^= a & Spread((b >> i) & kLowBits);
        const uint64_t carry = (a >> 7) & kLowBits;
        a = ((a << 1) & ~kLowBits) ^ (carry * kReduce);
    }
    return r;
}

constexpr uint64_t SboxBytes(uint64_t x)
{
    const uint64_t c = kAffineConst * kLowBits;
    x = Apply(kAffineMap, x) ^ c;
    // x^254 is the inverse, and 0 stays 0.
    const uint64_t x2 = Apply(kSquareMap, x);
    const uint64_t x3 = MulBytes(x2, x);
    const uint64_t x12 = Apply(kSquareMap, Apply(kSquareMap, x3));
    uint64_t x240 = MulBytes(x12, x3);
    for (int i = 0; i < 4; ++i)
        x240 = Apply(kSquareMap, x240);
    const uint64_t inv = MulBytes(MulBytes(x240, x12), x2);
    return Apply(kAffineMap, inv) ^ c;
}

constexpr bool BytesFormHolds()
{
    for (unsigned x = 0; x < 256; ++x)
        if (SboxBytes(x * kLowBits) != kSboxTable[x] * kLowBits) return false;
    return true;
}
static_assert(BytesFormHolds(), "the word-wide S-box equals the table in every byte");

uint32_t Sbox32Portable(uint32_t x)
{
    return static_cast<uint32_t>(SboxBytes(x));
}

// Blocks as big-endian words in, the reversed last state out (XORed with prev where given).
void LoadBlock(const unsigned char* p, uint32_t x[4])
{
    for (size_t i = 0; i < 4; ++i)
        x[i] = LoadBE32(p + 4 * i);
}

void StoreBlock(unsigned char* p, const uint32_t x[4])
{
    for (size_t i = 0; i < 4; ++i)
        StoreBE32(p + 4 * i, x[i]);
}

void Crypt1Portable(uint32_t x[4], const uint32_t* rk)
{
    uint32_t a = x[0], b = x[1], c = x[2], d = x[3];
    for (int i = 0; i < 32; i += 4) {
        a ^= L(Sbox32Portable(b ^ c ^ d ^ rk[i]));
        b ^= L(Sbox32Portable(c ^ d ^ a ^ rk[i + 1]));
        c ^= L(Sbox32Portable(d ^ a ^ b ^ rk[i + 2]));
        d ^= L(Sbox32Portable(a ^ b ^ c ^ rk[i + 3]));
    }
    x[0] = d;
    x[1] = c;
    x[2] = b;
    x[3] = a;
}

// Two blocks share each word-wide S-box call.
void Crypt2Portable(const unsigned char* in, unsigned char* out, const uint32_t* rk,
                    const unsigned char* prev)
{
    uint32_t x[4], y[4];
    LoadBlock(in, x);
    LoadBlock(in + 16, y);
    for (int i = 0; i < 32; ++i) {
        const uint32_t tx = x[(i + 1) & 3] ^ x[(i + 2) & 3] ^ x[(i + 3) & 3] ^ rk[i];
        const uint32_t ty = y[(i + 1) & 3] ^ y[(i + 2) & 3] ^ y[(i + 3) & 3] ^ rk[i];
        const uint64_t s = SboxBytes((uint64_t{ty} << 32) | tx);
        x[i & 3] ^= L(static_cast<uint32_t>(s));
        y[i & 3] ^= L(static_cast<uint32_t>(s >> 32));
    }
    uint32_t o[2][4] = {{x[3], x[2], x[1], x[0]}, {y[3], y[2], y[1], y[0]}};
    for (size_t b = 0; b < 2; ++b) {
        if (prev != nullptr)
            for (size_t i = 0; i < 4; ++i)
                o[b][i] ^= LoadBE32(prev + 16 * b + 4 * i);
        StoreBlock(out + 16 * b, o[b]);
    }
    OPENSSL_cleanse(x, sizeof(x));
    OPENSSL_cleanse(y, sizeof(y));
}

// ---- x86: AES-NI and GFNI
// ------------------------------------------------------------------------- GF2P8AFFINEQB with
// kGfniIn maps into the AES field (with A and c folded in); GF2P8AFFINEINVQB with kGfniOut inverts
// there and maps back. Without GFNI, AESENCLAST inverts (inside its own affine map, undone by the
// post tables), and both affine maps become two 16-entry nibble lookups done with PSHUFB, which
// reads a register, not memory.

constexpr uint64_t kGfniIn = 0x4C287DB91A22505D;
constexpr uint8_t kGfniInConst = 0x3E;
constexpr uint64_t kGfniOut = 0xF3AB34A974A6B589;
constexpr uint8_t kGfniOutConst = 0xD3;

// GF2P8AFFINEQB on one byte: output bit i is the parity of x AND byte 7 - i of the matrix.
constexpr uint8_t GfniAffine(uint64_t m, uint8_t x, uint8_t c)
{
    unsigned y = 0;
    for (unsigned i = 0; i < 8; ++i)
        y |= Parity(static_cast<unsigned>(m >> (8 * (7 - i))) & 0xFF & x) << i;
    return static_cast<uint8_t>(y ^ c);
}

constexpr uint8_t RotateLeft8(uint8_t x, unsigned n)
{
    return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

constexpr uint8_t AESSubByte(uint8_t x)
{
    const uint8_t b = InverseGF(x, kAESFieldPoly);
    return b ^ RotateLeft8(b, 1) ^ RotateLeft8(b, 2) ^ RotateLeft8(b, 3) ^ RotateLeft8(b, 4) ^ 0x63;
}

constexpr uint8_t PreAffine(uint8_t x)
{
    return GfniAffine(kGfniIn, x, kGfniInConst);
}

// From AES's S-box output back to the inverse, then on to the SM4 S-box output.
constexpr uint8_t PostAffine(uint8_t z)
{
    const auto w = static_cast<uint8_t>(z ^ 0x63);
    const uint8_t inverse = RotateLeft8(w, 1) ^ RotateLeft8(w, 3) ^ RotateLeft8(w, 6);
    return GfniAffine(kGfniOut, inverse, kGfniOutConst);
}

struct alignas(16) Nibbles {
    uint8_t lo[16], hi[16];
};

template <class F> constexpr Nibbles MakeNibbles(F f)
{
    Nibbles n{};
    for (unsigned i = 0; i < 16; ++i) {
        n.lo[i] = f(static_cast<uint8_t>(i));
        n.hi[i] = f(static_cast<uint8_t>(i << 4)) ^ f(0);
    }
    return n;
}

constexpr Nibbles kPre = MakeNibbles(PreAffine);
constexpr Nibbles kPost = MakeNibbles(PostAffine);

constexpr uint8_t ByNibbles(const Nibbles& n, uint8_t x)
{
    return n.lo[x & 15] ^ n.hi[x >> 4];
}

constexpr bool GfniFormHolds()
{
    for (unsigned x = 0; x < 256; ++x) {
        const uint8_t in = PreAffine(static_cast<uint8_t>(x));
        if (GfniAffine(kGfniOut, InverseGF(in, kAESFieldPoly), kGfniOutConst) != kSboxTable[x])
            return false;
        const uint8_t viaAES =
            ByNibbles(kPost, AESSubByte(ByNibbles(kPre, static_cast<uint8_t>(x))));
        if (viaAES != kSboxTable[x]) return false;
    }
    return true;
}
static_assert(GfniFormHolds(), "both instruction forms give the S-box");

// The serial form. The S-box input is In * (x1 ^ x2 ^ x3 ^ rk) + c, In linear on bytes, so the
// state words can be kept already mapped (y = In * x); and In * L(s), L being byte rotations of
// maps linear on bytes (a rotation by 2 is P + rot8 Q, with P = b << 2 and Q = b >> 6 on each
// byte), is
//   In(1+P)s + rot8 In(P+Q)s + rot16 In(P+Q)s + rot24 In(1+Q)s,  s = Out * inv(z) + c,
// three GF2P8AFFINEINVQB straight from z. A round is then one layer of inversions, rotations and
// XORs; the maps into and out of that form happen once per block, beside the chain.

template <class F> constexpr uint64_t GfniMatrix(F f)
{
    uint64_t m = 0;
    for (unsigned i = 0; i < 8; ++i) {
        unsigned row = 0;
        for (unsigned j = 0; j < 8; ++j)
            row |= ((f(static_cast<uint8_t>(1u << j)) >> i) & 1u) << j;
        m |= uint64_t{row} << (8 * (7 - i));
    }
    return m;
}

constexpr uint8_t InLinear(uint8_t x)
{
    return GfniAffine(kGfniIn, x, 0);
}

constexpr std::array<uint8_t, 256> MakeInLinearInverse()
{
    std::array<uint8_t, 256> inverse{};
    for (unsigned x = 0; x < 256; ++x)
        inverse[InLinear(static_cast<uint8_t>(x))] = static_cast<uint8_t>(x);
    return inverse;
}
constexpr std::array<uint8_t, 256> kInLinearInverse = MakeInLinearInverse();

// Compile time only, where it builds matrices and tables.
constexpr uint8_t InLinearInverse(uint8_t y)
{
    return kInLinearInverse[y];
}

static_assert(GfniMatrix(InLinear) == kGfniIn, "matrices are built as the instruction reads them");
constexpr uint64_t kGfniInInverse = GfniMatrix(InLinearInverse);

struct SerialTerm {
    uint64_t matrix;
    uint8_t constant;
};

// In * X * (Out * b + c) for X linear on bytes.
template <class X> constexpr SerialTerm MakeSerialTerm(X x)
{
    return {GfniMatrix([x](uint8_t b) { return InLinear(x(GfniAffine(kGfniOut, b, 0))); }),
            InLinear(x(kGfniOutConst))};
}

constexpr uint8_t Up2(uint8_t b)
{
    return static_cast<uint8_t>(b << 2);
}

constexpr uint8_t Down6(uint8_t b)
{
    return static_cast<uint8_t>(b >> 6);
}

constexpr SerialTerm kTermA = MakeSerialTerm([](uint8_t s) { return uint8_t(s ^ Up2(s)); });
constexpr SerialTerm kTermU = MakeSerialTerm([](uint8_t s) { return uint8_t(Up2(s) ^ Down6(s)); });
constexpr SerialTerm kTermV = MakeSerialTerm([](uint8_t s) { return uint8_t(s ^ Down6(s)); });
// The instruction takes the constant as an immediate, which unoptimised builds want as a plain
// name.
constexpr uint8_t kTermAConst = kTermA.constant;
constexpr uint8_t kTermUConst = kTermU.constant;
constexpr uint8_t kTermVConst = kTermV.constant;

template <class F> constexpr uint32_t EachByte(uint32_t w, F f)
{
    uint32_t r = 0;
    for (unsigned k = 0; k < 32; k += 8)
        r |= uint32_t{f(static_cast<uint8_t>(w >> k))} << k;
    return r;
}

constexpr uint32_t SerialTermWord(const SerialTerm& t, uint32_t z)
{
    return EachByte(z, [&t](uint8_t b) {
        return GfniAffine(t.matrix, InverseGF(b, kAESFieldPoly), t.constant);
    });
}

constexpr bool SerialFormHolds()
{
    uint32_t t = 0x01234567;
    for (int i = 0; i < 64; ++i, t = t * 0x9E3779B9 + 0x7F4A7C15) {
        const uint32_t z = EachByte(t, PreAffine);
        const uint32_t a = SerialTermWord(kTermA, z), u = SerialTermWord(kTermU, z),
                       v = SerialTermWord(kTermV, z);
        const uint32_t mapped = a ^ RotateLeft32(u, 8) ^ RotateLeft32(u, 16) ^ RotateLeft32(v, 24);
        const uint32_t s = EachByte(t, [](uint8_t b) { return kSboxTable[b]; });
        if (mapped != EachByte(L(s), InLinear)) return false;
    }
    return true;
}
static_assert(SerialFormHolds(), "the three terms give the mapped round output");

// The same terms from AESENCLAST's output w = AES-S(z) (its affine map undone first), as nibble
// tables; and the input map and its inverse alone, for the words entering and leaving.
constexpr uint8_t InverseFromAESSubByte(uint8_t w)
{
    const auto v = static_cast<uint8_t>(w ^ 0x63);
    return RotateLeft8(v, 1) ^ RotateLeft8(v, 3) ^ RotateLeft8(v, 6);
}

template <const SerialTerm& T> constexpr uint8_t AESSerialTerm(uint8_t w)
{
    return GfniAffine(T.matrix, InverseFromAESSubByte(w), T.constant);
}

// The A term is the sum of the other two (A = 1 + P, U = P + Q, V = 1 + Q on each byte), so a
// round looks up only U and V: In * L(s) = U + V + rot8 U + rot16 U + rot24 V. Both tables map 0
// to 0, which keeps the bytes beside a word in the serial form at zero; the constants they drop
// add up to U's (each rotation of a constant in every byte is that constant) and go into the
// round keys (see MapRoundKeysAES).
constexpr uint8_t kAESTermUZero = AESSerialTerm<kTermU>(0);
constexpr uint8_t kAESTermVZero = AESSerialTerm<kTermV>(0);

constexpr uint8_t AESSerialTermU(uint8_t w)
{
    return AESSerialTerm<kTermU>(w) ^ kAESTermUZero;
}

constexpr uint8_t AESSerialTermV(uint8_t w)
{
    return AESSerialTerm<kTermV>(w) ^ kAESTermVZero;
}

constexpr Nibbles kAESTermU = MakeNibbles(AESSerialTermU);
constexpr Nibbles kAESTermV = MakeNibbles(AESSerialTermV);
constexpr Nibbles kMapIn = MakeNibbles(InLinear);
constexpr Nibbles kMapOut = MakeNibbles(InLinearInverse);
// What the dropped constants add to every byte of a round's output.
constexpr uint8_t kAESTermsConst = kAESTermUZero;

constexpr bool AESSerialFormHolds()
{
    for (unsigned z = 0; z < 256; ++z) {
        if (ByNibbles(kMapOut, ByNibbles(kMapIn, static_cast<uint8_t>(z))) != z) return false;
    }
    uint32_t t = 0x01234567;
    for (int i = 0; i < 256; ++i, t = t * 0x9E3779B9 + 0x7F4A7C15) {
        const uint32_t w = EachByte(EachByte(t, PreAffine), AESSubByte);
        const uint32_t u = EachByte(w, [](uint8_t b) { return ByNibbles(kAESTermU, b); });
        const uint32_t v = EachByte(w, [](uint8_t b) { return ByNibbles(kAESTermV, b); });
        const uint32_t mapped = u ^ v ^ RotateLeft32(u, 8) ^ RotateLeft32(u, 16) ^
                                RotateLeft32(v, 24) ^ kAESTermsConst * 0x01010101u;
        const uint32_t s = EachByte(t, [](uint8_t b) { return kSboxTable[b]; });
        if (mapped != EachByte(L(s), InLinear)) return false;
    }
    return true;
}
static_assert(AESSerialFormHolds(), "the two nibble tables give the mapped round output");
static_assert(kAESTermU.lo[0] == 0 && kAESTermU.hi[0] == 0 && kAESTermV.lo[0] == 0 &&
                  kAESTermV.hi[0] == 0,
              "the U and V terms map 0 to 0");

struct alignas(16) ByteShuffle {
    uint8_t b[16];
};

// Undoes AESENCLAST's ShiftRows: byte (row r, column c) comes from column c - r.
constexpr ByteShuffle MakeInverseShiftRows()
{
    ByteShuffle s{};
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned r = i % 4, c = i / 4;
        s.b[i] = static_cast<uint8_t>(r + 4 * ((c + 4 - r) % 4));
    }
    return s;
}

// Rotates each 32-bit lane left by a whole number of bytes (0 swaps each lane's byte order).
constexpr ByteShuffle MakeLaneShuffle(unsigned bytes)
{
    ByteShuffle s{};
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned lane = i & ~3u, k = i & 3;
        s.b[i] = static_cast<uint8_t>(bytes == 0 ? lane + 3 - k : lane + (k + 4 - bytes) % 4);
    }
    return s;
}

// The serial form keeps a word in the first byte of each lane (byte k of the word in lane k) and
// zeros elsewhere. Word j of four lanes into that form:
constexpr ByteShuffle MakeToColumn(unsigned j)
{
    ByteShuffle s{};
    for (unsigned i = 0; i < 16; ++i)
        s.b[i] = i % 4 == 0 ? static_cast<uint8_t>(4 * j + i / 4) : 0x80;
    return s;
}

// ...and back into lane j.
constexpr ByteShuffle MakeFromColumn(unsigned j)
{
    ByteShuffle s{};
    for (unsigned i = 0; i < 16; ++i)
        s.b[i] = i / 4 == j ? static_cast<uint8_t>(4 * (i % 4)) : 0x80;
    return s;
}

// A word in that form turned left by a whole number of bytes.
constexpr ByteShuffle MakeColumnRotate(unsigned bytes)
{
    ByteShuffle s{};
    for (unsigned i = 0; i < 16; ++i)
        s.b[i] = i % 4 == 0 ? static_cast<uint8_t>(4 * ((i / 4 + 4 - bytes) % 4)) : 0x80;
    return s;
}

constexpr ByteShuffle kToColumn[4] = {MakeToColumn(0), MakeToColumn(1), MakeToColumn(2),
                                      MakeToColumn(3)};
constexpr ByteShuffle kFromColumn[4] = {MakeFromColumn(0), MakeFromColumn(1), MakeFromColumn(2),
                                        MakeFromColumn(3)};
constexpr ByteShuffle kColumnRotate8 = MakeColumnRotate(1);
constexpr ByteShuffle kColumnRotate16 = MakeColumnRotate(2);
constexpr ByteShuffle kColumnRotate24 = MakeColumnRotate(3);

// AESENCLAST's round key for that form: the zero bytes beside the word come out of the S-box as
// 0x63 and leave it as 0 again.
constexpr ByteShuffle MakeColumnKey()
{
    ByteShuffle s{};
    for (unsigned i = 0; i < 16; ++i)
        s.b[i] = i % 4 == 0 ? 0 : AESSubByte(0);
    return s;
}
constexpr ByteShuffle kColumnKey = MakeColumnKey();

constexpr ByteShuffle kInverseShiftRows = MakeInverseShiftRows();
constexpr ByteShuffle kByteSwap = MakeLaneShuffle(0);
constexpr ByteShuffle kRotate8 = MakeLaneShuffle(1);
constexpr ByteShuffle kRotate16 = MakeLaneShuffle(2);
constexpr ByteShuffle kRotate24 = MakeLaneShuffle(3);

#ifdef SM4_HAVE_X86

#define SM4_AESNI __attribute__((target("ssse3,aes")))
#define SM4_AVX2 __attribute__((target("avx2,aes")))
#define SM4_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,gfni")))
#define SM4_INLINE inline __attribute__((always_inline))

// The 32 rounds of a kernel, four at a time with the state renamed rather than shifted.
#define SM4_32_ROUNDS(ROUND)                                                                       \
    for (int i = 0; i < 32; i += 4) {                                                              \
        ROUND(a, b, c, d, i);                                                                      \
        ROUND(b, c, d, a, i + 1);                                                                  \
        ROUND(c, d, a, b, i + 2);                                                                  \
        ROUND(d, a, b, c, i + 3);                                                                  \
    }

// ---- SSSE3 + AES-NI ----

struct AESConsts {
    __m128i preLo, preHi, postLo, postHi, mask, invShiftRows, rot8, rot16, rot24;
};

SM4_INLINE __m128i Load16(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

SM4_AESNI SM4_INLINE AESConsts LoadAESConsts()
{
    return {Load16(kPre.lo),    Load16(kPre.hi),     Load16(kPost.lo),
            Load16(kPost.hi),   _mm_set1_epi8(15),   Load16(kInverseShiftRows.b),
            Load16(kRotate8.b), Load16(kRotate16.b), Load16(kRotate24.b)};
}

SM4_AESNI SM4_INLINE __m128i Lookup(__m128i lo, __m128i hi, __m128i mask, __m128i x)
{
    return _mm_shuffle_epi8(lo, x & mask) ^ _mm_shuffle_epi8(hi, _mm_srli_epi16(x, 4) & mask);
}

// The S-box on every byte of x, whose bytes must already stand where ShiftRows will move them.
SM4_AESNI SM4_INLINE __m128i SboxAES(const AESConsts& k, __m128i x)
{
    x = _mm_aesenclast_si128(Lookup(k.preLo, k.preHi, k.mask, x), _mm_setzero_si128());
    return Lookup(k.postLo, k.postHi, k.mask, x);
}

SM4_AESNI SM4_INLINE __m128i LinearAES(const AESConsts& k, __m128i s)
{
    const __m128i a = s ^ _mm_shuffle_epi8(s, k.rot8) ^ _mm_shuffle_epi8(s, k.rot16);
    return s ^ _mm_shuffle_epi8(s, k.rot24) ^ _mm_slli_epi32(a, 2) ^ _mm_srli_epi32(a, 30);
}

// The serial form on AES-NI: every word in the first byte of each lane with zeros beside it, so
// ShiftRows moves nothing that matters, the round key of AESENCLAST turns the S-box of those
// zeros back into zeros, and the high nibbles come from a 16-bit shift alone (the byte above each
// is zero). The state is kept through the input map as with GFNI, and the terms are looked up
// from AESENCLAST's output.
struct SerialAESConsts {
    __m128i uLo, uHi, vLo, vHi, mask, rot8, rot16, rot24, key;
};

// 32 mapped round keys and a spare, each in the serial form.
struct alignas(16) MappedKeysAES {
    uint32_t k[33][4];
};

SM4_AESNI SM4_INLINE __m128i ToColumn(__m128i x, unsigned j)
{
    return _mm_shuffle_epi8(x, Load16(kToColumn[j].b));
}

// Four words in the serial form into the lanes of one register.
SM4_AESNI SM4_INLINE __m128i FromColumns(__m128i w0, __m128i w1, __m128i w2, __m128i w3)
{
    return (_mm_shuffle_epi8(w0, Load16(kFromColumn[0].b)) ^
            _mm_shuffle_epi8(w1, Load16(kFromColumn[1].b))) ^
           (_mm_shuffle_epi8(w2, Load16(kFromColumn[2].b)) ^
            _mm_shuffle_epi8(w3, Load16(kFromColumn[3].b)));
}

// The round outputs leave out the tables' constant c (see kAESTermsConst). So the state words are
// kept as X_j + c_j, with c_j = c for j / 4 odd and 0 else: then X_j + c_j + delta' = X_(j+4) +
// c_(j+4) for delta' the round output without c, and the first four words and the last four are
// the plain ones. The S-box input of round i, from those words, needs the offsets of words i + 1
// to i + 3 in its key.
constexpr bool OffsetWord(size_t j)
{
    return (j / 4) % 2 == 1;
}

SM4_AESNI SM4_INLINE void MapRoundKeysAES(const uint32_t* rk, MappedKeysAES& out)
{
    const __m128i lo = Load16(kPre.lo), hi = Load16(kPre.hi), mask = _mm_set1_epi8(15);
    const __m128i offset = _mm_set1_epi32(kAESTermsConst);
    for (size_t i = 0; i < 32; i += 4) {
        const __m128i m = Lookup(lo, hi, mask, Load16(rk + i));
        for (unsigned j = 0; j < 4; ++j) {
            const size_t r = i + j;
            const bool odd = OffsetWord(r + 1) ^ OffsetWord(r + 2) ^ OffsetWord(r + 3);
            const __m128i key = ToColumn(m, j);
            _mm_store_si128(reinterpret_cast<__m128i*>(out.k[r]), odd ? key ^ offset : key);
        }
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(out.k[32]), _mm_setzero_si128());
}

// Keeps the compiler from regrouping a chain of XORs: the grouping below is what keeps a round
// short, and the compiler's own, for the register count, is two steps longer.
SM4_INLINE __m128i Grouped(__m128i x)
{
    asm("" : "+x"(x));
    return x;
}

// A round's latency is the path from z, the next S-box input, to the next z: AESENCLAST, the
// nibble split (one step for either nibble), the lookups, the byte rotations and three XORs, when
// the sum is grouped by when its terms are ready: f (long before) with the unrotated terms, then
// the rotated ones. x0 itself is off that path (z ^ g).
SM4_AESNI SM4_INLINE void SerialRoundsAES(__m128i& a, __m128i& b, __m128i& c, __m128i& d,
                                          const MappedKeysAES& keys)
{
    const SerialAESConsts k = {
        Load16(kAESTermU.lo),      Load16(kAESTermU.hi),      Load16(kAESTermV.lo),
        Load16(kAESTermV.hi),      _mm_set1_epi8(15),         Load16(kColumnRotate8.b),
        Load16(kColumnRotate16.b), Load16(kColumnRotate24.b), Load16(kColumnKey.b)};
    auto key = [&keys](int i) SM4_AESNI { return Load16(keys.k[i]); };
    __m128i z = b ^ c ^ d ^ key(0);
#define SM4_ROUND(x0, x1, x2, x3, i)                                                               \
    do {                                                                                           \
        const __m128i g = Grouped((x2 ^ x3) ^ key((i) + 1));                                       \
        const __m128i f = Grouped(x0 ^ g);                                                         \
        const __m128i w = _mm_aesenclast_si128(z, k.key);                                          \
        const __m128i lo = w & k.mask, hi = _mm_srli_epi16(w, 4);                                  \
        const __m128i tu = Grouped(_mm_shuffle_epi8(k.uLo, lo) ^ _mm_shuffle_epi8(k.uHi, hi));     \
        const __m128i tv = Grouped(_mm_shuffle_epi8(k.vLo, lo) ^ _mm_shuffle_epi8(k.vHi, hi));     \
        const __m128i p = Grouped(Grouped(Grouped(f ^ tu) ^ tv) ^ _mm_shuffle_epi8(tv, k.rot24));  \
        const __m128i q = Grouped(_mm_shuffle_epi8(tu, k.rot8) ^ _mm_shuffle_epi8(tu, k.rot16));   \
        z = p ^ q;                                                                                 \
        x0 = z ^ g;                                                                                \
    } while (0)
    SM4_32_ROUNDS(SM4_ROUND);
#undef SM4_ROUND
}

SM4_AESNI SM4_INLINE __m128i MapAES(const Nibbles& n, __m128i x)
{
    return Lookup(Load16(n.lo), Load16(n.hi), _mm_set1_epi8(15), x);
}

SM4_AESNI void Crypt1AESNI(uint32_t x[4], const uint32_t* rk)
{
    MappedKeysAES keys;
    MapRoundKeysAES(rk, keys);
    const __m128i y = MapAES(kMapIn, Load16(x));
    __m128i a = ToColumn(y, 0), b = ToColumn(y, 1), c = ToColumn(y, 2), d = ToColumn(y, 3);
    SerialRoundsAES(a, b, c, d, keys);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(x), MapAES(kMapOut, FromColumns(d, c, b, a)));
    OPENSSL_cleanse(&keys, sizeof(keys));
}

// As with GFNI: the chaining words stay mapped, and a block's first round needs only the three
// words finished before the last one of the block before.
SM4_AESNI SM4_INLINE void CBCEncryptAES(const unsigned char* in, unsigned char* out, size_t n,
                                        const uint32_t* rk, unsigned char* iv)
{
    MappedKeysAES keys;
    MapRoundKeysAES(rk, keys);
    const __m128i swap = Load16(kByteSwap.b);
    const __m128i v = MapAES(kMapIn, _mm_shuffle_epi8(Load16(iv), swap));
    __m128i v0 = ToColumn(v, 0), v1 = ToColumn(v, 1), v2 = ToColumn(v, 2), v3 = ToColumn(v, 3);
    for (; n != 0; --n, in += 16, out += 16) {
        const __m128i p = MapAES(kMapIn, _mm_shuffle_epi8(Load16(in), swap));
        __m128i a = v0 ^ ToColumn(p, 0), b = v1 ^ ToColumn(p, 1), c = v2 ^ ToColumn(p, 2),
                d = v3 ^ ToColumn(p, 3);
        SerialRoundsAES(a, b, c, d, keys);
        v0 = d;
        v1 = c;
        v2 = b;
        v3 = a;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_shuffle_epi8(MapAES(kMapOut, FromColumns(d, c, b, a)), swap));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv),
                     _mm_shuffle_epi8(MapAES(kMapOut, FromColumns(v0, v1, v2, v3)), swap));
    OPENSSL_cleanse(&keys, sizeof(keys));
}

SM4_AESNI void CBCEncryptAESNI(const unsigned char* in, unsigned char* out, size_t n,
                               const uint32_t* rk, unsigned char* iv)
{
    CBCEncryptAES(in, out, n, rk, iv);
}

// The same with VEX encodings, which spare the register copies of the two-operand forms.
SM4_AVX2 void CBCEncryptAVX2(const unsigned char* in, unsigned char* out, size_t n,
                             const uint32_t* rk, unsigned char* iv)
{
    CBCEncryptAES(in, out, n, rk, iv);
}

SM4_AESNI uint32_t Sbox32AESNI(uint32_t x)
{
    const AESConsts k = LoadAESConsts();
    return static_cast<uint32_t>(
        _mm_cvtsi128_si32(SboxAES(k, _mm_set1_epi32(static_cast<int>(x)))));
}

// Word i of four blocks into register i, and back (the transposition is its own inverse).
#define SM4_TRANSPOSE(suffix, r0, r1, r2, r3)                                                      \
    do {                                                                                           \
        const auto t0 = suffix##unpacklo_epi32(r0, r1), t1 = suffix##unpacklo_epi32(r2, r3);       \
        const auto t2 = suffix##unpackhi_epi32(r0, r1), t3 = suffix##unpackhi_epi32(r2, r3);       \
        r0 = suffix##unpacklo_epi64(t0, t1);                                                       \
        r1 = suffix##unpackhi_epi64(t0, t1);                                                       \
        r2 = suffix##unpacklo_epi64(t2, t3);                                                       \
        r3 = suffix##unpackhi_epi64(t2, t3);                                                       \
    } while (0)

// Two independent groups of four blocks, so one group's rounds fill the other's latency.
SM4_AESNI void Crypt8AESNI(const unsigned char* in, unsigned char* out, const uint32_t* rk,
                           const unsigned char* prev)
{
    const AESConsts k = LoadAESConsts();
    const __m128i swap = Load16(kByteSwap.b);
    auto load = [&](size_t i) SM4_AESNI { return _mm_shuffle_epi8(Load16(in + 16 * i), swap); };
    __m128i a0 = load(0), b0 = load(1), c0 = load(2), d0 = load(3);
    __m128i a1 = load(4), b1 = load(5), c1 = load(6), d1 = load(7);
    SM4_TRANSPOSE(_mm_, a0, b0, c0, d0);
    SM4_TRANSPOSE(_mm_, a1, b1, c1, d1);
    auto round = [&](__m128i t) SM4_AESNI {
        return LinearAES(k, SboxAES(k, _mm_shuffle_epi8(t, k.invShiftRows)));
    };
#define SM4_ROUND(x0, x1, x2, x3, i)                                                               \
    do {                                                                                           \
        const __m128i key = _mm_set1_epi32(static_cast<int>(rk[i]));                               \
        x0##0 ^= round(x1##0 ^ x2##0 ^ x3##0 ^ key);                                               \
        x0##1 ^= round(x1##1 ^ x2##1 ^ x3##1 ^ key);                                               \
    } while (0)
    SM4_32_ROUNDS(SM4_ROUND);
#undef SM4_ROUND
    SM4_TRANSPOSE(_mm_, d0, c0, b0, a0);
    SM4_TRANSPOSE(_mm_, d1, c1, b1, a1);
    __m128i o[8] = {d0, c0, b0, a0, d1, c1, b1, a1};
    for (size_t i = 0; i < 8; ++i) {
        o[i] = _mm_shuffle_epi8(o[i], swap);
        if (prev != nullptr) o[i] ^= Load16(prev + 16 * i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), o[i]);
    }
}

// ---- AVX2 + AES-NI: two 128-bit halves, each through AESENCLAST ----

SM4_AVX2 SM4_INLINE __m256i Broadcast16(const void* p)
{
    return _mm256_broadcastsi128_si256(Load16(p));
}

SM4_AVX2 SM4_INLINE __m256i Lookup(__m256i lo, __m256i hi, __m256i mask, __m256i x)
{
    return _mm256_shuffle_epi8(lo, x & mask) ^
           _mm256_shuffle_epi8(hi, _mm256_srli_epi16(x, 4) & mask);
}

// Two independent groups of eight blocks, so one group's rounds fill the other's latency.
SM4_AVX2 void Crypt16AVX2(const unsigned char* in, unsigned char* out, const uint32_t* rk,
                          const unsigned char* prev)
{
    const __m256i preLo = Broadcast16(kPre.lo), preHi = Broadcast16(kPre.hi),
                  postLo = Broadcast16(kPost.lo), postHi = Broadcast16(kPost.hi),
                  mask = _mm256_set1_epi8(15), invShiftRows = Broadcast16(kInverseShiftRows.b),
                  rot8 = Broadcast16(kRotate8.b), rot16 = Broadcast16(kRotate16.b),
                  rot24 = Broadcast16(kRotate24.b), swap = Broadcast16(kByteSwap.b);
    const __m128i zero = _mm_setzero_si128();
    auto load = [&](size_t i) SM4_AVX2 {
        return _mm256_shuffle_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * i)), swap);
    };
    __m256i a0 = load(0), b0 = load(1), c0 = load(2), d0 = load(3);
    __m256i a1 = load(4), b1 = load(5), c1 = load(6), d1 = load(7);
    SM4_TRANSPOSE(_mm256_, a0, b0, c0, d0);
    SM4_TRANSPOSE(_mm256_, a1, b1, c1, d1);
    auto round = [&](__m256i t) SM4_AVX2 {
        t = Lookup(preLo, preHi, mask, _mm256_shuffle_epi8(t, invShiftRows));
        const __m128i lo = _mm_aesenclast_si128(_mm256_castsi256_si128(t), zero);
        const __m128i hi = _mm_aesenclast_si128(_mm256_extracti128_si256(t, 1), zero);
        const __m256i s = Lookup(postLo, postHi, mask, _mm256_set_m128i(hi, lo));
        const __m256i m = s ^ _mm256_shuffle_epi8(s, rot8) ^ _mm256_shuffle_epi8(s, rot16);
        return s ^ _mm256_shuffle_epi8(s, rot24) ^ _mm256_slli_epi32(m, 2) ^
               _mm256_srli_epi32(m, 30);
    };
#define SM4_ROUND(x0, x1, x2, x3, i)                                                               \
    do {                                                                                           \
        const __m256i k = _mm256_set1_epi32(static_cast<int>(rk[i]));                              \
        x0##0 ^= round(x1##0 ^ x2##0 ^ x3##0 ^ k);                                                 \
        x0##1 ^= round(x1##1 ^ x2##1 ^ x3##1 ^ k);                                                 \
    } while (0)
    SM4_32_ROUNDS(SM4_ROUND);
#undef SM4_ROUND
    SM4_TRANSPOSE(_mm256_, d0, c0, b0, a0);
    SM4_TRANSPOSE(_mm256_, d1, c1, b1, a1);
    __m256i o[8] = {d0, c0, b0, a0, d1, c1, b1, a1};
    for (size_t i = 0; i < 8; ++i) {
        o[i] = _mm256_shuffle_epi8(o[i], swap);
        if (prev != nullptr)
            o[i] ^= _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev + 32 * i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), o[i]);
    }
}

// ---- AVX-512 + GFNI ----

SM4_AVX512 SM4_INLINE __m128i SboxGFNI(__m128i x)
{
    x = _mm_gf2p8affine_epi64_epi8(x, _mm_set1_epi64x(static_cast<long long>(kGfniIn)),
                                   kGfniInConst);
    return _mm_gf2p8affineinv_epi64_epi8(x, _mm_set1_epi64x(static_cast<long long>(kGfniOut)),
                                         kGfniOutConst);
}

constexpr int kXor3 = 0x96; // VPTERNLOGD truth table of a ^ b ^ c

// The 32 rounds on mapped words (lane 0 of each register); rkMapped holds the round keys mapped
// the same way, and one more word (read, not used). Each round also forms the next one's input,
// z, from what it already has, and that input turned by a byte, z8, so the term that would need a
// rotation after the inversion comes out of an inversion of z8 instead: from one inversion to the
// next the chain is then the inversion and two layers of XOR.
SM4_AVX512 SM4_INLINE void SerialRoundsGFNI(__m128i& a, __m128i& b, __m128i& c, __m128i& d,
                                            const uint32_t* rkMapped)
{
    const __m128i ma = _mm_set1_epi64x(static_cast<long long>(kTermA.matrix)),
                  mu = _mm_set1_epi64x(static_cast<long long>(kTermU.matrix)),
                  mv = _mm_set1_epi64x(static_cast<long long>(kTermV.matrix));
    auto key = [rkMapped](int i)
                   SM4_AVX512 { return _mm_cvtsi32_si128(static_cast<int>(rkMapped[i])); };
    __m128i z = _mm_ternarylogic_epi32(b, c, d, kXor3) ^ key(0);
    __m128i z8 = _mm_rol_epi32(z, 8);
    // With s the round's output before the map, delta = In*L(s) = ta + rot8 tu + rot16 tu +
    // rot24 tv, where rot8 tu = su, and rot8 delta = sa + tv + rot16 tu + rot16 su.
#define SM4_ROUND(x0, x1, x2, x3, i)                                                               \
    do {                                                                                           \
        const __m128i f = _mm_ternarylogic_epi32(x0, x2, key((i) + 1), kXor3) ^ x3;                \
        const __m128i f8 = _mm_rol_epi32(f, 8);                                                    \
        const __m128i ta = _mm_gf2p8affineinv_epi64_epi8(z, ma, kTermAConst);                      \
        const __m128i tu = _mm_gf2p8affineinv_epi64_epi8(z, mu, kTermUConst);                      \
        const __m128i tv = _mm_gf2p8affineinv_epi64_epi8(z, mv, kTermVConst);                      \
        const __m128i sa = _mm_gf2p8affineinv_epi64_epi8(z8, ma, kTermAConst);                     \
        const __m128i su = _mm_gf2p8affineinv_epi64_epi8(z8, mu, kTermUConst);                     \
        const __m128i r16u = _mm_rol_epi32(tu, 16), r24v = _mm_rol_epi32(tv, 24),                  \
                      r16s = _mm_rol_epi32(su, 16);                                                \
        x0 = _mm_ternarylogic_epi32(_mm_ternarylogic_epi32(x0, ta, su, kXor3), r16u, r24v, kXor3); \
        z = _mm_ternarylogic_epi32(_mm_ternarylogic_epi32(f, ta, su, kXor3), r16u, r24v, kXor3);   \
        z8 = _mm_ternarylogic_epi32(_mm_ternarylogic_epi32(f8, sa, tv, kXor3), r16u, r16s, kXor3); \
    } while (0)
    SM4_32_ROUNDS(SM4_ROUND);
#undef SM4_ROUND
}

constexpr size_t kMappedKeys = 36; // 32 and the spare word, rounded up to whole registers

SM4_AVX512 SM4_INLINE void MapRoundKeys(const uint32_t* rk, uint32_t (&rkMapped)[kMappedKeys])
{
    const __m128i in = _mm_set1_epi64x(static_cast<long long>(kGfniIn));
    for (size_t i = 0; i < 32; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rkMapped + i),
                         _mm_gf2p8affine_epi64_epi8(Load16(rk + i), in, kGfniInConst));
    std::fill(rkMapped + 32, rkMapped + kMappedKeys, 0);
}

SM4_AVX512 SM4_INLINE __m128i MapIn(__m128i x)
{
    return _mm_gf2p8affine_epi64_epi8(x, _mm_set1_epi64x(static_cast<long long>(kGfniIn)), 0);
}

SM4_AVX512 SM4_INLINE __m128i MapOut(__m128i y)
{
    return _mm_gf2p8affine_epi64_epi8(y, _mm_set1_epi64x(static_cast<long long>(kGfniInInverse)),
                                      0);
}

// Four mapped words from the lanes of one register, and the reversed last state back into one.
SM4_AVX512 SM4_INLINE void SerialBlockGFNI(__m128i& y, const uint32_t* rkMapped)
{
    __m128i a = y, b = _mm_shuffle_epi32(y, 1), c = _mm_shuffle_epi32(y, 2),
            d = _mm_shuffle_epi32(y, 3);
    SerialRoundsGFNI(a, b, c, d, rkMapped);
    y = _mm_unpacklo_epi64(_mm_unpacklo_epi32(d, c), _mm_unpacklo_epi32(b, a));
}

SM4_AVX512 void Crypt1AVX512(uint32_t x[4], const uint32_t* rk)
{
    uint32_t rkMapped[kMappedKeys];
    MapRoundKeys(rk, rkMapped);
    __m128i y = MapIn(Load16(x));
    SerialBlockGFNI(y, rkMapped);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(x), MapOut(y));
    OPENSSL_cleanse(rkMapped, sizeof(rkMapped));
}

// The chaining value stays mapped from block to block, word by word: the maps in and out touch
// only the plaintext and the stored ciphertext, and the first round of a block, which needs only
// the three words finished before the last one, can start while the last round of the block
// before is still running.
SM4_AVX512 void CBCEncryptAVX512(const unsigned char* in, unsigned char* out, size_t n,
                                 const uint32_t* rk, unsigned char* iv)
{
    uint32_t rkMapped[kMappedKeys];
    MapRoundKeys(rk, rkMapped);
    const __m128i swap = Load16(kByteSwap.b);
    const __m128i v = MapIn(_mm_shuffle_epi8(Load16(iv), swap));
    // The chaining words, in the order the next block XORs them in.
    __m128i v0 = v, v1 = _mm_shuffle_epi32(v, 1), v2 = _mm_shuffle_epi32(v, 2),
            v3 = _mm_shuffle_epi32(v, 3);
    for (; n != 0; --n, in += 16, out += 16) {
        const __m128i p = MapIn(_mm_shuffle_epi8(Load16(in), swap));
        __m128i a = v0 ^ p, b = v1 ^ _mm_shuffle_epi32(p, 1), c = v2 ^ _mm_shuffle_epi32(p, 2),
                d = v3 ^ _mm_shuffle_epi32(p, 3);
        SerialRoundsGFNI(a, b, c, d, rkMapped);
        v0 = d;
        v1 = c;
        v2 = b;
        v3 = a;
        const __m128i y = _mm_unpacklo_epi64(_mm_unpacklo_epi32(d, c), _mm_unpacklo_epi32(b, a));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(MapOut(y), swap));
    }
    const __m128i y = _mm_unpacklo_epi64(_mm_unpacklo_epi32(v0, v1), _mm_unpacklo_epi32(v2, v3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), _mm_shuffle_epi8(MapOut(y), swap));
    OPENSSL_cleanse(rkMapped, sizeof(rkMapped));
}

SM4_AVX512 uint32_t Sbox32AVX512(uint32_t x)
{
    return static_cast<uint32_t>(
        _mm_cvtsi128_si32(SboxGFNI(_mm_cvtsi32_si128(static_cast<int>(x)))));
}

// Two independent groups of sixteen blocks, so one group's rounds fill the other's latency.
SM4_AVX512 void Crypt32AVX512(const unsigned char* in, unsigned char* out, const uint32_t* rk,
                              const unsigned char* prev)
{
    const __m512i swap = _mm512_broadcast_i32x4(Load16(kByteSwap.b));
    const __m512i gfIn = _mm512_set1_epi64(static_cast<long long>(kGfniIn));
    const __m512i gfOut = _mm512_set1_epi64(static_cast<long long>(kGfniOut));
    auto load = [&](size_t i) SM4_AVX512 {
        return _mm512_shuffle_epi8(_mm512_loadu_si512(in + 64 * i), swap);
    };
    __m512i a0 = load(0), b0 = load(1), c0 = load(2), d0 = load(3);
    __m512i a1 = load(4), b1 = load(5), c1 = load(6), d1 = load(7);
    SM4_TRANSPOSE(_mm512_, a0, b0, c0, d0);
    SM4_TRANSPOSE(_mm512_, a1, b1, c1, d1);
    auto mix = [&](__m512i x0, __m512i t) SM4_AVX512 {
        const __m512i s = _mm512_gf2p8affineinv_epi64_epi8(
            _mm512_gf2p8affine_epi64_epi8(t, gfIn, kGfniInConst), gfOut, kGfniOutConst);
        const __m512i p = _mm512_ternarylogic_epi32(x0, s, _mm512_rol_epi32(s, 2), kXor3);
        const __m512i q = _mm512_ternarylogic_epi32(
            _mm512_rol_epi32(s, 10), _mm512_rol_epi32(s, 18), _mm512_rol_epi32(s, 24), kXor3);
        return _mm512_xor_si512(p, q);
    };
#define SM4_ROUND(x0, x1, x2, x3, i)                                                               \
    do {                                                                                           \
        const __m512i key = _mm512_set1_epi32(static_cast<int>(rk[i]));                            \
        x0##0 = mix(x0##0, _mm512_ternarylogic_epi32(x1##0, x2##0, x3##0, kXor3) ^ key);           \
        x0##1 = mix(x0##1, _mm512_ternarylogic_epi32(x1##1, x2##1, x3##1, kXor3) ^ key);           \
    } while (0)
    SM4_32_ROUNDS(SM4_ROUND);
#undef SM4_ROUND
    SM4_TRANSPOSE(_mm512_, d0, c0, b0, a0);
    SM4_TRANSPOSE(_mm512_, d1, c1, b1, a1);
    __m512i o[8] = {d0, c0, b0, a0, d1, c1, b1, a1};
    for (size_t i = 0; i < 8; ++i) {
        o[i] = _mm512_shuffle_epi8(o[i], swap);
        if (prev != nullptr) o[i] = _mm512_xor_si512(o[i], _mm512_loadu_si512(prev + 64 * i));
        _mm512_storeu_si512(out + 64 * i, o[i]);
    }
}

#undef SM4_TRANSPOSE
#undef SM4_32_ROUNDS
#endif // SM4_HAVE_X86

// ---- Choosing a path --------------------------------------------------------------------------

struct Kernels {
    SM4Path path;
    const char* name;
    size_t width; // blocks per call of cryptN
    uint32_t (*sbox32)(uint32_t x);
    void (*crypt1)(uint32_t x[4], const uint32_t* rk);
    // width blocks; in and out may be the same buffer, prev (optional, XORed into the output) not.
    void (*cryptN)(const unsigned char* in, unsigned char* out, const uint32_t* rk,
                   const unsigned char* prev);
    // CBC encryption of n blocks where the path has its own; else one crypt1 after another.
    void (*cbcEncrypt)(const unsigned char* in, unsigned char* out, size_t n, const uint32_t* rk,
                       unsigned char* iv);
};

constexpr size_t kMaxWidth = 32;

const Kernels kKernels[] = {
    {SM4Path::Portable, "portable", 2, Sbox32Portable, Crypt1Portable, Crypt2Portable, nullptr},
#ifdef SM4_HAVE_X86
    {SM4Path::AESNI, "aesni", 8, Sbox32AESNI, Crypt1AESNI, Crypt8AESNI, CBCEncryptAESNI},
    {SM4Path::AVX2, "avx2", 16, Sbox32AESNI, Crypt1AESNI, Crypt16AVX2, CBCEncryptAVX2},
    {SM4Path::AVX512, "avx512-gfni", 32, Sbox32AVX512, Crypt1AVX512, Crypt32AVX512,
     CBCEncryptAVX512},
#endif
};

const Kernels* Find(SM4Path path)
{
    for (const Kernels& k : kKernels)
        if (k.path == path) return &k;
    return nullptr;
}

bool CPUHas(SM4Path path)
{
#ifdef SM4_HAVE_X86
    __builtin_cpu_init();
    const bool aesni = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("aes");
    switch (path) {
    case SM4Path::Portable: return true;
    case SM4Path::AESNI: return aesni;
    case SM4Path::AVX2: return aesni && __builtin_cpu_supports("avx2");
    case SM4Path::AVX512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("gfni");
    }
    return false;
#else
    return path == SM4Path::Portable;
#endif
}

std::atomic<const Kernels*>& Active()
{
    static std::atomic<const Kernels*> s_active{[] {
        const Kernels* best = &kKernels[0];
        for (const Kernels& k : kKernels)
            if (CPUHas(k.path)) best = &k; // the table runs from slowest to fastest
        return best;
    }()};
    return s_active;
}

const Kernels& Current()
{
    return *Active().load(std::memory_order_acquire);
}

void CryptWords(uint32_t x[4], const uint32_t* rk)
{
    Current().crypt1(x, rk);
}

void ECBBlocks(const Kernels& k, const unsigned char* in, unsigned char* out, size_t n,
               const uint32_t* rk)
{
    for (; n >= k.width; n -= k.width, in += 16 * k.width, out += 16 * k.width)
        k.cryptN(in, out, rk, nullptr);
    if (n == 1) {
        uint32_t x[4];
        LoadBlock(in, x);
        k.crypt1(x, rk);
        StoreBlock(out, x);
        OPENSSL_cleanse(x, sizeof(x));
    } else if (n != 0) {
        // The tail goes through one full-width pass over a padded copy, which beats taking its
        // blocks one at a time from two or three blocks on.
        unsigned char buf[16 * kMaxWidth] = {};
        std::memcpy(buf, in, 16 * n);
        k.cryptN(buf, buf, rk, nullptr);
        std::memcpy(out, buf, 16 * n);
        OPENSSL_cleanse(buf, sizeof(buf));
    }
}

void CBCDecryptBlocks(const Kernels& k, const unsigned char* in, unsigned char* out, size_t n,
                      const uint32_t* rk, unsigned char* iv)
{
    // The chaining value, then the chunk's ciphertext: a copy, so out may overwrite in.
    unsigned char chain[16 * (kMaxWidth + 1)] = {};
    unsigned char buf[16 * kMaxWidth];
    std::memcpy(chain, iv, 16);
    while (n != 0) {
        const size_t m = std::min(n, k.width);
        std::memcpy(chain + 16, in, 16 * m);
        if (m == k.width) {
            k.cryptN(chain + 16, out, rk, chain);
        } else if (m == 1) {
            uint32_t x[4], prev[4];
            LoadBlock(chain + 16, x);
            LoadBlock(chain, prev);
            k.crypt1(x, rk);
            for (size_t i = 0; i < 4; ++i)
                x[i] ^= prev[i];
            StoreBlock(out, x);
            OPENSSL_cleanse(x, sizeof(x));
        } else {
            std::memset(chain + 16 + 16 * m, 0, 16 * (k.width - m));
            k.cryptN(chain + 16, buf, rk, chain);
            std::memcpy(out, buf, 16 * m);
            OPENSSL_cleanse(buf, sizeof(buf));
        }
        std::memcpy(chain, chain + 16 * m, 16);
        in += 16 * m;
        out += 16 * m;
        n -= m;
    }
    std::memcpy(iv, chain, 16);
}

} // namespace

int SM4_KeySchedule(const uint32_t mk[4], uint32_t rk[32])
{
    const Kernels& k = Current();
    uint32_t w[4] = {mk[0] ^ kFK[0], mk[1] ^ kFK[1], mk[2] ^ kFK[2], mk[3] ^ kFK[3]};
    for (int i = 0; i < 32; ++i) {
        uint32_t next =
            w[i & 3] ^ LKey(k.sbox32(w[(i + 1) & 3] ^ w[(i + 2) & 3] ^ w[(i + 3) & 3] ^ kCK[i]));
        w[i & 3] = next;
        rk[i] = next;
    }
    OPENSSL_cleanse(w, sizeof(w));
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
    uint32_t x[4] = {in[0], in[1], in[2], in[3]};
    CryptWords(x, rk);
    std::memcpy(out, x, sizeof(x));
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
    LoadBlock(pbIn, in);
    LoadBlock(pbIV, iv);
    SM4_CBC_Step(in, rk, iv, out, nEncrypt);
    StoreBlock(pbOut, out);
    StoreBlock(pbIV, iv);
    return 1;
}

void SM4_SetKey(const unsigned char* pbKey, uint32_t rk[32], int nEncrypt)
{
    uint32_t mk[4];
    LoadBlock(pbKey, mk);
    SM4_KeySchedule(mk, rk);
    if (nEncrypt == 0) SM4_ReverseRoundKeys(rk);
    OPENSSL_cleanse(mk, sizeof(mk));
}

void SM4_CryptBlock(const unsigned char* pbIn, unsigned char* pbOut, const uint32_t rk[32])
{
    uint32_t x[4];
    LoadBlock(pbIn, x);
    CryptWords(x, rk);
    StoreBlock(pbOut, x);
}

void SM4_ECB(const unsigned char* pbIn, unsigned char* pbOut, size_t nBlocks, const uint32_t rk[32])
{
    ECBBlocks(Current(), pbIn, pbOut, nBlocks, rk);
}

void SM4_CBC_Encrypt(const unsigned char* pbIn, unsigned char* pbOut, size_t nBlocks,
                     const uint32_t rk[32], unsigned char* pbIV)
{
    // Each block needs the one before: one block at a time, on the lowest-latency form.
    const Kernels& k = Current();
    if (k.cbcEncrypt != nullptr) {
        k.cbcEncrypt(pbIn, pbOut, nBlocks, rk, pbIV);
        return;
    }
    uint32_t v[4];
    LoadBlock(pbIV, v);
    for (; nBlocks != 0; --nBlocks, pbIn += 16, pbOut += 16) {
        for (size_t i = 0; i < 4; ++i)
            v[i] ^= LoadBE32(pbIn + 4 * i);
        k.crypt1(v, rk);
        StoreBlock(pbOut, v);
    }
    StoreBlock(pbIV, v);
}

void SM4_CBC_Decrypt(const unsigned char* pbIn, unsigned char* pbOut, size_t nBlocks,
                     const uint32_t rk[32], unsigned char* pbIV)
{
    CBCDecryptBlocks(Current(), pbIn, pbOut, nBlocks, rk, pbIV);
}

const char* SM4_PathName(SM4Path path)
{
    const Kernels* k = Find(path);
    return k != nullptr ? k->name : "unknown";
}

bool SM4_PathSupported(SM4Path path)
{
    return Find(path) != nullptr && CPUHas(path);
}

bool SM4_UsePath(SM4Path path)
{
    if (!SM4_PathSupported(path)) return false;
    Active().store(Find(path), std::memory_order_release);
    return true;
}

SM4Path SM4_ActivePath()
{
    return Current().path;
}
