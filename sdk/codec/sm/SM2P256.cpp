// Arithmetic of the recommended SM2 curve y^2 = x^3 - 3x + b over
// p = 2^256 - 2^224 - 2^96 + 2^64 - 1: field elements as four 64-bit limbs in Montgomery form,
// Jacobian points. Multiplications by a secret scalar run in constant time (no branch or
// memory index depends on the scalar); verification, whose scalars are public, uses faster
// variable-time forms with the special cases handled by branches.
//
// The exceptional cases of the addition formulas (adding a point to itself or to its negative)
// cannot occur inside the scalar multiplications for scalars in [1, n - 1]: the accumulated
// multiple is always a different multiple of the same point. Scalar 0 gives the point at
// infinity, which the conversion to affine coordinates reports as a failure.
#include "sdk/codec/sm/SM2Curve.h"

#include <cstdint>
#include <cstring>
#include <memory>
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#include <x86intrin.h>
#endif
#include <openssl/crypto.h>

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

struct Fe {
    u64 v[4];
};
struct Jacobian {
    Fe X, Y, Z;
};
struct Affine {
    Fe x, y;
};

constexpr u64 kP[4] = {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFFFFFFull,
                       0xFFFFFFFEFFFFFFFFull};

// All ones when a == b, else zero, without a branch.
inline u64 EqMask(u64 a, u64 b)
{
    u64 x = a ^ b;
    return ((x | (0 - x)) >> 63) - 1;
}

inline void Select(Fe& r, u64 mask, const Fe& a, const Fe& b) // mask ? a : b
{
    for (int i = 0; i < 4; ++i)
        r.v[i] = (a.v[i] & mask) | (b.v[i] & ~mask);
}

inline void SelectJ(Jacobian& r, u64 mask, const Jacobian& a, const Jacobian& b)
{
    Select(r.X, mask, a.X, b.X);
    Select(r.Y, mask, a.Y, b.Y);
    Select(r.Z, mask, a.Z, b.Z);
}

// Additions and subtractions with carry: the compilers' intrinsics on x86-64 give plain
// adc/sbb chains, where 128-bit arithmetic yields code two to three times longer.
#if defined(__x86_64__)
inline unsigned char AddC(unsigned char c, u64 a, u64 b, u64* r)
{
    unsigned long long t;
    c = _addcarry_u64(c, a, b, &t);
    *r = t;
    return c;
}
inline unsigned char SubB(unsigned char c, u64 a, u64 b, u64* r)
{
    unsigned long long t;
    c = _subborrow_u64(c, a, b, &t);
    *r = t;
    return c;
}
#else
inline unsigned char AddC(unsigned char c, u64 a, u64 b, u64* r)
{
    u128 s = static_cast<u128>(a) + b + c;
    *r = static_cast<u64>(s);
    return static_cast<unsigned char>(s >> 64);
}
inline unsigned char SubB(unsigned char c, u64 a, u64 b, u64* r)
{
    u128 d = static_cast<u128>(a) - b - c;
    *r = static_cast<u64>(d);
    return static_cast<unsigned char>((d >> 64) & 1);
}
#endif

// The group order n, and -n^-1 mod 2^64 for Montgomery reduction modulo n.
constexpr u64 kN[4] = {0x53BBF40939D54123ull, 0x7203DF6B21C6052Bull, 0xFFFFFFFFFFFFFFFFull,
                       0xFFFFFFFEFFFFFFFFull};

constexpr u64 NegInverse64(u64 x)
{
    u64 inverse = 1; // Newton's iteration doubles the correct low bits each step
    for (int i = 0; i < 7; ++i)
        inverse *= 2 - x * inverse;
    return 0 - inverse;
}
constexpr u64 kN0 = NegInverse64(kN[0]);

// r = t - m when t (with a carry above it) is at least m, else t.
inline void ReduceOnce(u64 r[4], const u64 t[4], u64 carry, const u64 m[4])
{
    u64 s[4];
    unsigned char b = SubB(0, t[0], m[0], &s[0]);
    b = SubB(b, t[1], m[1], &s[1]);
    b = SubB(b, t[2], m[2], &s[2]);
    b = SubB(b, t[3], m[3], &s[3]);
    const u64 keep = (0 - static_cast<u64>(b)) & ~(0 - carry); // t < m and nothing above it
    for (int i = 0; i < 4; ++i)
        r[i] = (t[i] & keep) | (s[i] & ~keep);
}

inline void ReduceOnce(Fe& r, const u64 t[4], u64 carry)
{
    ReduceOnce(r.v, t, carry, kP);
}

// (a + b) mod m and (a - b) mod m for a, b below m.
inline void ModAdd(u64 r[4], const u64 a[4], const u64 b[4], const u64 m[4])
{
    u64 t[4];
    unsigned char c = AddC(0, a[0], b[0], &t[0]);
    c = AddC(c, a[1], b[1], &t[1]);
    c = AddC(c, a[2], b[2], &t[2]);
    c = AddC(c, a[3], b[3], &t[3]);
    ReduceOnce(r, t, c, m);
}

inline void ModSub(u64 r[4], const u64 a[4], const u64 b[4], const u64 m[4])
{
    u64 t[4];
    unsigned char c = SubB(0, a[0], b[0], &t[0]);
    c = SubB(c, a[1], b[1], &t[1]);
    c = SubB(c, a[2], b[2], &t[2]);
    c = SubB(c, a[3], b[3], &t[3]);
    const u64 mask = 0 - static_cast<u64>(c); // add m back after a borrow
    c = AddC(0, t[0], m[0] & mask, &r[0]);
    c = AddC(c, t[1], m[1] & mask, &r[1]);
    c = AddC(c, t[2], m[2] & mask, &r[2]);
    AddC(c, t[3], m[3] & mask, &r[3]);
}

inline void FeAdd(Fe& r, const Fe& a, const Fe& b)
{
    ModAdd(r.v, a.v, b.v, kP);
}

inline void FeSub(Fe& r, const Fe& a, const Fe& b)
{
    ModSub(r.v, a.v, b.v, kP);
}

// The 512-bit product of two 256-bit numbers, schoolbook by rows.
inline void Mul256(u64 t[8], const u64 a[4], const u64 b[4])
{
    u128 x = static_cast<u128>(a[0]) * b[0];
    t[0] = static_cast<u64>(x);
    u64 c = static_cast<u64>(x >> 64);
    for (int j = 1; j < 4; ++j) {
        x = static_cast<u128>(a[0]) * b[j] + c;
        t[j] = static_cast<u64>(x);
        c = static_cast<u64>(x >> 64);
    }
    t[4] = c;
    for (int i = 1; i < 4; ++i) {
        c = 0;
        for (int j = 0; j < 4; ++j) {
            x = static_cast<u128>(a[i]) * b[j] + t[i + j] + c;
            t[i + j] = static_cast<u64>(x);
            c = static_cast<u64>(x >> 64);
        }
        t[i + 4] = c;
    }
}

// The square: each cross product once, doubled, then the squares on the diagonal.
inline void Sqr256(u64 t[8], const u64 a[4])
{
    u128 x;
    u64 c;
    // Cross products a[i] a[j], i < j, into t[1..6].
    x = static_cast<u128>(a[0]) * a[1];
    t[1] = static_cast<u64>(x);
    c = static_cast<u64>(x >> 64);
    x = static_cast<u128>(a[0]) * a[2] + c;
    t[2] = static_cast<u64>(x);
    c = static_cast<u64>(x >> 64);
    x = static_cast<u128>(a[0]) * a[3] + c;
    t[3] = static_cast<u64>(x);
    t[4] = static_cast<u64>(x >> 64);
    x = static_cast<u128>(a[1]) * a[2] + t[3];
    t[3] = static_cast<u64>(x);
    c = static_cast<u64>(x >> 64);
    x = static_cast<u128>(a[1]) * a[3] + t[4] + c;
    t[4] = static_cast<u64>(x);
    t[5] = static_cast<u64>(x >> 64);
    x = static_cast<u128>(a[2]) * a[3] + t[5];
    t[5] = static_cast<u64>(x);
    t[6] = static_cast<u64>(x >> 64);
    t[7] = t[6] >> 63;
    t[6] = (t[6] << 1) | (t[5] >> 63);
    t[5] = (t[5] << 1) | (t[4] >> 63);
    t[4] = (t[4] << 1) | (t[3] >> 63);
    t[3] = (t[3] << 1) | (t[2] >> 63);
    t[2] = (t[2] << 1) | (t[1] >> 63);
    t[1] <<= 1;
    u64 sq[8];
    for (int i = 0; i < 4; ++i) {
        x = static_cast<u128>(a[i]) * a[i];
        sq[2 * i] = static_cast<u64>(x);
        sq[2 * i + 1] = static_cast<u64>(x >> 64);
    }
    t[0] = sq[0];
    unsigned char carry = AddC(0, t[1], sq[1], &t[1]);
    for (int i = 2; i < 8; ++i)
        carry = AddC(carry, t[i], sq[i], &t[i]);
}

// Montgomery reduction t / 2^256 mod p of a product t < p^2. As p = -1 mod 2^64, each step's
// factor m is the lowest limb itself, and (t + m p) / 2^64 = (t >> 64) + m (p + 1) / 2^64 with
// (p + 1) / 2^64 = 2^192 - 2^160 - 2^32 + 1: shifts, additions and subtractions, no product.
inline void MontReduce(Fe& r, const u64 t[8])
{
    u64 r0 = t[0], r1 = t[1], r2 = t[2], r3 = t[3];
    for (int i = 0; i < 4; ++i) {
        const u64 m = r0, lo = m << 32, hi = m >> 32;
        // d = m (2^192 + 1) - m (2^160 + 2^32), never negative.
        u64 d0, d1, d2, d3;
        unsigned char b = SubB(0, m, lo, &d0);
        b = SubB(b, 0, hi, &d1);
        b = SubB(b, 0, lo, &d2);
        SubB(b, m, hi, &d3);
        // (r >> 64) + d stays below 2^256.
        unsigned char c = AddC(0, r1, d0, &r0);
        c = AddC(c, r2, d1, &r1);
        c = AddC(c, r3, d2, &r2);
        AddC(c, 0, d3, &r3);
    }
    u64 s[4];
    unsigned char c = AddC(0, t[4], r0, &s[0]);
    c = AddC(c, t[5], r1, &s[1]);
    c = AddC(c, t[6], r2, &s[2]);
    c = AddC(c, t[7], r3, &s[3]);
    ReduceOnce(r, s, c);
}

#if defined(__x86_64__)
// Montgomery multiplication in one block on processors with MULX, ADCX and ADOX: the product
// row by row with two carry chains, the four reduction steps of MontReduce, and the final
// subtraction of p by conditional moves.
inline void FeMulAdx(Fe& r, const Fe& a, const Fe& b)
{
    u64 t0, t1, t2, t3, t4, t5, t6, t7, lo, hi, x, e;
    // Each row after the first: the XOR that zeroes the row's top limb also clears both flags.
#define ZELVANE_SM2_ROW(B, T0, T1, T2, T3, T4)                                                     \
    "movq " B ", %%rdx\n\t"                                                                        \
    "xorl %k[" T4 "], %k[" T4 "]\n\t"                                                              \
    "mulxq 0(%[a]), %[lo], %[hi]\n\t"                                                              \
    "adcxq %[lo], %[" T0 "]\n\t"                                                                   \
    "adoxq %[hi], %[" T1 "]\n\t"                                                                   \
    "mulxq 8(%[a]), %[lo], %[hi]\n\t"                                                              \
    "adcxq %[lo], %[" T1 "]\n\t"                                                                   \
    "adoxq %[hi], %[" T2 "]\n\t"                                                                   \
    "mulxq 16(%[a]), %[lo], %[hi]\n\t"                                                             \
    "adcxq %[lo], %[" T2 "]\n\t"                                                                   \
    "adoxq %[hi], %[" T3 "]\n\t"                                                                   \
    "mulxq 24(%[a]), %[lo], %[hi]\n\t"                                                             \
    "adcxq %[lo], %[" T3 "]\n\t"                                                                   \
    "adoxq %[hi], %[" T4 "]\n\t"                                                                   \
    "movl $0, %k[lo]\n\t"                                                                          \
    "adcxq %[lo], %[" T4 "]\n\t"
    // One reduction step on the window (W0..W3) = (M, ., ., .): afterwards the window is
    // (W1, W2, W3, E), and W0 is free. rdx and x serve as scratch; x and e are written only
    // once the operands' addresses are no longer needed, so they may share their registers.
#define ZELVANE_SM2_REDUCE(W0, W1, W2, W3, E)                                                      \
    "movq %[" W0 "], %[lo]\n\t"                                                                    \
    "shlq $32, %[lo]\n\t"                                                                          \
    "movq %[" W0 "], %[hi]\n\t"                                                                    \
    "shrq $32, %[hi]\n\t"                                                                          \
    "movq %[" W0 "], %[" E "]\n\t"                                                                 \
    "subq %[lo], %[" W0 "]\n\t"                                                                    \
    "movl $0, %%edx\n\t"                                                                           \
    "sbbq %[hi], %%rdx\n\t"                                                                        \
    "movl $0, %k[x]\n\t"                                                                           \
    "sbbq %[lo], %[x]\n\t"                                                                         \
    "sbbq %[hi], %[" E "]\n\t"                                                                     \
    "addq %[" W0 "], %[" W1 "]\n\t"                                                                \
    "adcq %%rdx, %[" W2 "]\n\t"                                                                    \
    "adcq %[x], %[" W3 "]\n\t"                                                                     \
    "adcq $0, %[" E "]\n\t"
// The four steps on the product (t0..t7): windows (t0 t1 t2 t3) -> (t1 t2 t3 e) ->
// (t2 t3 e t0) -> (t3 e t0 t1) -> (e t0 t1 t2); then s = (t4..t7) + (e t0 t1 t2) with the carry
// in t3, and s - p into (t0 t1 t2 e) unless that borrows past the carry.
#define ZELVANE_SM2_REDUCE_ALL                                                                     \
    ZELVANE_SM2_REDUCE("t0", "t1", "t2", "t3", "e")                                                \
    ZELVANE_SM2_REDUCE("t1", "t2", "t3", "e", "t0")                                                \
    ZELVANE_SM2_REDUCE("t2", "t3", "e", "t0", "t1")                                                \
    ZELVANE_SM2_REDUCE("t3", "e", "t0", "t1", "t2")                                                \
    "addq %[e], %[t4]\n\t"                                                                         \
    "adcq %[t0], %[t5]\n\t"                                                                        \
    "adcq %[t1], %[t6]\n\t"                                                                        \
    "adcq %[t2], %[t7]\n\t"                                                                        \
    "movl $0, %k[t3]\n\t"                                                                          \
    "adcq $0, %[t3]\n\t"                                                                           \
    "movabsq $0xFFFFFFFF00000000, %[lo]\n\t"                                                       \
    "movabsq $0xFFFFFFFEFFFFFFFF, %[hi]\n\t"                                                       \
    "movq %[t4], %[t0]\n\t"                                                                        \
    "movq %[t5], %[t1]\n\t"                                                                        \
    "movq %[t6], %[t2]\n\t"                                                                        \
    "movq %[t7], %[e]\n\t"                                                                         \
    "subq $-1, %[t0]\n\t"                                                                          \
    "sbbq %[lo], %[t1]\n\t"                                                                        \
    "sbbq $-1, %[t2]\n\t"                                                                          \
    "sbbq %[hi], %[e]\n\t"                                                                         \
    "sbbq $0, %[t3]\n\t"                                                                           \
    "cmovcq %[t4], %[t0]\n\t"                                                                      \
    "cmovcq %[t5], %[t1]\n\t"                                                                      \
    "cmovcq %[t6], %[t2]\n\t"                                                                      \
    "cmovcq %[t7], %[e]\n\t"
// The product b * a into t0..t7: row 0 by a plain carry chain, rows 1-3 by ZELVANE_SM2_ROW.
#define ZELVANE_SM2_PRODUCT                                                                        \
    "movq 0(%[b]), %%rdx\n\t"                                                                      \
    "mulxq 0(%[a]), %[t0], %[t1]\n\t"                                                              \
    "mulxq 8(%[a]), %[lo], %[t2]\n\t"                                                              \
    "addq %[lo], %[t1]\n\t"                                                                        \
    "mulxq 16(%[a]), %[lo], %[t3]\n\t"                                                             \
    "adcq %[lo], %[t2]\n\t"                                                                        \
    "mulxq 24(%[a]), %[lo], %[t4]\n\t"                                                             \
    "adcq %[lo], %[t3]\n\t"                                                                        \
    "adcq $0, %[t4]\n\t" ZELVANE_SM2_ROW("8(%[b])", "t1", "t2", "t3", "t4", "t5")                  \
        ZELVANE_SM2_ROW("16(%[b])", "t2", "t3", "t4", "t5", "t6")                                  \
            ZELVANE_SM2_ROW("24(%[b])", "t3", "t4", "t5", "t6", "t7")
    asm(ZELVANE_SM2_PRODUCT ZELVANE_SM2_REDUCE_ALL
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
          [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi),
          [x] "=r"(x), [e] "=r"(e)
        // The operands are read through their addresses: a memory clobber, as "m" operands
        // would need address registers that unoptimised builds do not have to spare.
        : [a] "r"(a.v), [b] "r"(b.v)
        : "rdx", "cc", "memory");
    r.v[0] = t0;
    r.v[1] = t1;
    r.v[2] = t2;
    r.v[3] = e;
}

// The bare 512-bit product by the same rows, for arithmetic modulo n.
inline void Mul256Adx(u64 t[8], const u64 a[4], const u64 b[4])
{
    u64 t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
    asm(ZELVANE_SM2_PRODUCT
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
          [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : [a] "r"(a), [b] "r"(b)
        : "rdx", "cc", "memory");
    t[0] = t0;
    t[1] = t1;
    t[2] = t2;
    t[3] = t3;
    t[4] = t4;
    t[5] = t5;
    t[6] = t6;
    t[7] = t7;
}
#undef ZELVANE_SM2_PRODUCT
#undef ZELVANE_SM2_ROW

// The square: the six cross products once, doubled, the four squares added, then the same
// reduction.
inline void FeSqrAdx(Fe& r, const Fe& a)
{
    u64 t0, t1, t2, t3, t4, t5, t6, t7, lo, hi, x, e;
    asm("movq 0(%[a]), %%rdx\n\t"
        "mulxq 8(%[a]), %[t1], %[t2]\n\t"
        "mulxq 16(%[a]), %[lo], %[t3]\n\t"
        "addq %[lo], %[t2]\n\t"
        "mulxq 24(%[a]), %[lo], %[t4]\n\t"
        "adcq %[lo], %[t3]\n\t"
        "adcq $0, %[t4]\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "mulxq 16(%[a]), %[lo], %[hi]\n\t"
        "mulxq 24(%[a]), %[x], %[t5]\n\t"
        "addq %[lo], %[t3]\n\t"
        "adcq %[hi], %[t4]\n\t"
        "adcq $0, %[t5]\n\t"
        "addq %[x], %[t4]\n\t"
        "adcq $0, %[t5]\n\t"
        "movq 16(%[a]), %%rdx\n\t"
        "mulxq 24(%[a]), %[lo], %[t6]\n\t"
        "addq %[lo], %[t5]\n\t"
        "adcq $0, %[t6]\n\t"
        // Doubled, the top bit into t7.
        "xorl %k[t7], %k[t7]\n\t"
        "addq %[t1], %[t1]\n\t"
        "adcq %[t2], %[t2]\n\t"
        "adcq %[t3], %[t3]\n\t"
        "adcq %[t4], %[t4]\n\t"
        "adcq %[t5], %[t5]\n\t"
        "adcq %[t6], %[t6]\n\t"
        "adcq $0, %[t7]\n\t"
        // The squares on the diagonal; MULX and MOV leave the carry alone.
        "movq 0(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[t0], %[hi]\n\t"
        "addq %[hi], %[t1]\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[lo], %[hi]\n\t"
        "adcq %[lo], %[t2]\n\t"
        "adcq %[hi], %[t3]\n\t"
        "movq 16(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[lo], %[hi]\n\t"
        "adcq %[lo], %[t4]\n\t"
        "adcq %[hi], %[t5]\n\t"
        "movq 24(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[lo], %[hi]\n\t"
        "adcq %[lo], %[t6]\n\t"
        "adcq %[hi], %[t7]\n\t" ZELVANE_SM2_REDUCE_ALL
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
          [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi),
          [x] "=&r"(x), [e] "=r"(e)
        : [a] "r"(a.v)
        : "rdx", "cc", "memory");
    r.v[0] = t0;
    r.v[1] = t1;
    r.v[2] = t2;
    r.v[3] = e;
}
#undef ZELVANE_SM2_REDUCE_ALL
#undef ZELVANE_SM2_REDUCE

// Read from CPUID leaf 7 itself: clang 14 (Debian 12's) knows no "adx" for
// __builtin_cpu_supports and refuses to build the file.
bool DetectAdx()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_BMI2) != 0 && (ebx & bit_ADX) != 0;
}

// Chosen once from the processor; until set (static initialisation) the portable code runs.
bool g_bAdx = DetectAdx();
#endif

// Montgomery multiplication a * b / 2^256 mod p.
inline void FeMul(Fe& r, const Fe& a, const Fe& b)
{
#if defined(__x86_64__)
    if (g_bAdx) {
        FeMulAdx(r, a, b);
        return;
    }
#endif
    u64 t[8];
    Mul256(t, a.v, b.v);
    MontReduce(r, t);
}

inline void FeSqr(Fe& r, const Fe& a)
{
#if defined(__x86_64__)
    if (g_bAdx) {
        FeSqrAdx(r, a);
        return;
    }
#endif
    u64 t[8];
    Sqr256(t, a.v);
    MontReduce(r, t);
}

inline void FeSqrN(Fe& r, const Fe& a, int n)
{
    FeSqr(r, a);
    for (int i = 1; i < n; ++i)
        FeSqr(r, r);
}

struct Constants {
    Fe one;   // 1 in Montgomery form (2^256 mod p)
    Fe r2;    // 2^512 mod p, to enter Montgomery form
    Fe b;     // the curve's b, Montgomery form
    Fe three; // 3, Montgomery form
    Affine g; // the generator, Montgomery form
};

void FeFromBytes(Fe& r, const unsigned char* pb)
{
    for (int i = 0; i < 4; ++i) {
        u64 w = 0;
        for (int j = 0; j < 8; ++j)
            w = (w << 8) | pb[(3 - i) * 8 + j];
        r.v[i] = w;
    }
}

void FeToBytes(unsigned char* pb, const Fe& a)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j)
            pb[(3 - i) * 8 + j] = static_cast<unsigned char>(a.v[i] >> (56 - 8 * j));
}

// Whether the 32 bytes are a number below p.
bool IsFieldElement(const unsigned char* pb)
{
    Fe a;
    FeFromBytes(a, pb);
    u64 ignored;
    unsigned char b = 0;
    for (int i = 0; i < 4; ++i)
        b = SubB(b, a.v[i], kP[i], &ignored);
    return b == 1;
}

const Constants& K();

void ToMont(Fe& r, const Fe& a)
{
    FeMul(r, a, K().r2);
}

void FromMont(Fe& r, const Fe& a)
{
    const Fe one = {{1, 0, 0, 0}};
    FeMul(r, a, one);
}

// a^(p - 2) by a fixed addition chain (256 squarings, 15 multiplications): the exponent is
// public, so the sequence of operations does not depend on a. In bits p - 2 is 31 ones, a
// zero, 128 ones, 32 zeros, 62 ones, a zero and a one.
void FeInv(Fe& r, const Fe& a)
{
    Fe x2, x3, x6, x12, x24, x30, x31, x32, t;
    FeSqr(t, a);
    FeMul(x2, t, a);
    FeSqr(t, x2);
    FeMul(x3, t, a);
    FeSqrN(t, x3, 3);
    FeMul(x6, t, x3);
    FeSqrN(t, x6, 6);
    FeMul(x12, t, x6);
    FeSqrN(t, x12, 12);
    FeMul(x24, t, x12);
    FeSqrN(t, x24, 6);
    FeMul(x30, t, x6);
    FeSqr(t, x30);
    FeMul(x31, t, a);
    FeSqr(t, x31);
    FeMul(x32, t, a);
    FeSqr(t, x31); // the zero
    for (int i = 0; i < 4; ++i) {
        FeSqrN(t, t, 32);
        FeMul(t, t, x32);
    }
    FeSqrN(t, t, 32 + 32); // 32 zeros, then room for 32 ones
    FeMul(t, t, x32);
    FeSqrN(t, t, 30);
    FeMul(t, t, x30);
    FeSqrN(t, t, 2); // a zero and a one
    FeMul(r, t, a);
}

u64 IsZeroVartime(const Fe& a)
{
    return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0;
}

// Point doubling for a = -3 (dbl-2001-b); the point at infinity (Z = 0) stays there.
void Dbl(Jacobian& r, const Jacobian& p)
{
    Fe delta, gamma, beta, alpha, t1, t2;
    FeSqr(delta, p.Z);
    FeSqr(gamma, p.Y);
    FeMul(beta, p.X, gamma);
    FeSub(t1, p.X, delta);
    FeAdd(t2, p.X, delta);
    FeMul(t1, t1, t2);
    FeAdd(alpha, t1, t1);
    FeAdd(alpha, alpha, t1);
    Fe z3;
    FeAdd(z3, p.Y, p.Z);
    FeSqr(z3, z3);
    FeSub(z3, z3, gamma);
    FeSub(z3, z3, delta);
    Fe beta4, beta8, x3;
    FeAdd(beta4, beta, beta);
    FeAdd(beta4, beta4, beta4);
    FeAdd(beta8, beta4, beta4);
    FeSqr(x3, alpha);
    FeSub(x3, x3, beta8);
    Fe y3, gamma2;
    FeSub(y3, beta4, x3);
    FeMul(y3, y3, alpha);
    FeSqr(gamma2, gamma);
    FeAdd(gamma2, gamma2, gamma2);
    FeAdd(gamma2, gamma2, gamma2);
    FeAdd(gamma2, gamma2, gamma2);
    FeSub(y3, y3, gamma2);
    r.X = x3;
    r.Y = y3;
    r.Z = z3;
}

// The common end of both additions: X3 = r^2 - J - 2V, Y3 = r (V - X3) - 2 S1 J.
inline void AddTail(Jacobian& out, const Fe& rr, const Fe& j, const Fe& v, const Fe& s1)
{
    Fe t;
    FeSqr(out.X, rr);
    FeSub(out.X, out.X, j);
    FeSub(out.X, out.X, v);
    FeSub(out.X, out.X, v);
    FeSub(t, v, out.X);
    FeMul(out.Y, rr, t);
    FeMul(t, s1, j);
    FeAdd(t, t, t);
    FeSub(out.Y, out.Y, t);
}

// p + q with q affine (madd-2007-bl). Not for p = ±q or p at infinity.
void MAdd(Jacobian& r, const Jacobian& p, const Affine& q)
{
    Fe z1z1, u2, s2, h, hh, i, j, rr, v;
    FeSqr(z1z1, p.Z);
    FeMul(u2, q.x, z1z1);
    FeMul(s2, q.y, p.Z);
    FeMul(s2, s2, z1z1);
    FeSub(h, u2, p.X);
    FeSqr(hh, h);
    FeAdd(i, hh, hh);
    FeAdd(i, i, i);
    FeMul(j, h, i);
    FeSub(rr, s2, p.Y);
    FeAdd(rr, rr, rr);
    FeMul(v, p.X, i);
    Jacobian out;
    AddTail(out, rr, j, v, p.Y);
    FeAdd(out.Z, p.Z, h);
    FeSqr(out.Z, out.Z);
    FeSub(out.Z, out.Z, z1z1);
    FeSub(out.Z, out.Z, hh);
    r = out;
}

// p + q (add-2007-bl). Not for p = ±q or either at infinity. Sets *pDegenerate (when given) to
// whether H and r both vanished, that is p = q.
void Add(Jacobian& r, const Jacobian& p, const Jacobian& q, bool* pDegenerate = nullptr)
{
    Fe z1z1, z2z2, u1, u2, s1, s2, h, i, j, rr, v;
    FeSqr(z1z1, p.Z);
    FeSqr(z2z2, q.Z);
    FeMul(u1, p.X, z2z2);
    FeMul(u2, q.X, z1z1);
    FeMul(s1, p.Y, q.Z);
    FeMul(s1, s1, z2z2);
    FeMul(s2, q.Y, p.Z);
    FeMul(s2, s2, z1z1);
    FeSub(h, u2, u1);
    FeAdd(i, h, h);
    FeSqr(i, i);
    FeMul(j, h, i);
    FeSub(rr, s2, s1);
    FeAdd(rr, rr, rr);
    if (pDegenerate != nullptr) *pDegenerate = IsZeroVartime(h) && IsZeroVartime(rr);
    FeMul(v, u1, i);
    Jacobian out;
    AddTail(out, rr, j, v, s1);
    FeAdd(out.Z, p.Z, q.Z);
    FeSqr(out.Z, out.Z);
    FeSub(out.Z, out.Z, z1z1);
    FeSub(out.Z, out.Z, z2z2);
    FeMul(out.Z, out.Z, h);
    r = out;
}

// p + q on public points, every case included.
void AddVartime(Jacobian& r, const Jacobian& p, const Jacobian& q)
{
    if (IsZeroVartime(p.Z)) {
        r = q;
        return;
    }
    if (IsZeroVartime(q.Z)) {
        r = p;
        return;
    }
    bool degenerate = false;
    Jacobian sum;
    Add(sum, p, q, &degenerate);
    if (degenerate)
        Dbl(r, p);
    else
        r = sum; // p = -q gives Z = 0, the point at infinity
}

bool ToAffine(Affine& r, const Jacobian& p)
{
    if (IsZeroVartime(p.Z)) return false;
    Fe zi, zi2;
    FeInv(zi, p.Z);
    FeSqr(zi2, zi);
    FeMul(r.x, p.X, zi2);
    FeMul(zi2, zi2, zi);
    FeMul(r.y, p.Y, zi2);
    return true;
}

// The 4-bit digit i (0 = least significant) of a 32-byte big-endian scalar.
inline u64 Nibble(const unsigned char* pbK, int i)
{
    return (pbK[31 - i / 2] >> (4 * (i & 1))) & 0xF;
}

// The generator table for signed 6-bit digits: row i holds d * 2^(6i) * G for d = 1..32,
// affine, Montgomery form (88 KiB). 43 rows cover the 257 bits that the recoding may need.
constexpr int kBaseWindow = 6;
constexpr int kBaseRows = 43;
constexpr int kBaseEntries = 1 << (kBaseWindow - 1);
struct BaseTable {
    Affine row[kBaseRows][kBaseEntries];
};

const BaseTable& Table();

// The constants and the base table are made once and kept while the code lives; they go with
// the program, or with a module holding this code when that is unloaded.
const Constants& K()
{
    static const std::unique_ptr<const Constants> s_k([] {
        auto k = new Constants{};
        // 2^256 and 2^512 mod p by doubling 1.
        Fe x = {{1, 0, 0, 0}};
        for (int i = 0; i < 256; ++i)
            FeAdd(x, x, x);
        k->one = x;
        for (int i = 0; i < 256; ++i)
            FeAdd(x, x, x);
        k->r2 = x;
        static const unsigned char b[32] = {0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34,
                                            0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
                                            0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92,
                                            0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93};
        static const unsigned char gx[32] = {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19,
                                             0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
                                             0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1,
                                             0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
        static const unsigned char gy[32] = {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C,
                                             0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
                                             0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40,
                                             0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};
        Fe t;
        FeFromBytes(t, b);
        FeMul(k->b, t, k->r2);
        Fe three = {{3, 0, 0, 0}};
        FeMul(k->three, three, k->r2);
        FeFromBytes(t, gx);
        FeMul(k->g.x, t, k->r2);
        FeFromBytes(t, gy);
        FeMul(k->g.y, t, k->r2);
        return k;
    }());
    return *s_k;
}

const BaseTable& Table()
{
    static const std::unique_ptr<const BaseTable> s_table([] {
        constexpr int kCount = kBaseRows * kBaseEntries;
        auto jac = new Jacobian[kCount];
        Jacobian base = {K().g.x, K().g.y, K().one};
        for (int i = 0; i < kBaseRows; ++i) {
            Jacobian* row = jac + static_cast<ptrdiff_t>(kBaseEntries * i);
            row[0] = base;
            for (int d = 1; d < kBaseEntries; ++d)
                AddVartime(row[d], row[d - 1], base);
            Dbl(base, row[kBaseEntries - 1]); // 2^6 * base
        }
        // One inversion for all: Z_i^-1 from the running products.
        auto prefix = new Fe[kCount];
        prefix[0] = jac[0].Z;
        for (int i = 1; i < kCount; ++i)
            FeMul(prefix[i], prefix[i - 1], jac[i].Z);
        Fe inv;
        FeInv(inv, prefix[kCount - 1]);
        auto table = new BaseTable;
        for (int i = kCount - 1; i >= 0; --i) {
            Fe zi;
            if (i > 0) {
                FeMul(zi, inv, prefix[i - 1]);
                FeMul(inv, inv, jac[i].Z);
            } else {
                zi = inv;
            }
            Fe zi2, zi3;
            FeSqr(zi2, zi);
            FeMul(zi3, zi2, zi);
            Affine& a = table->row[i / kBaseEntries][i % kBaseEntries];
            FeMul(a.x, jac[i].X, zi2);
            FeMul(a.y, jac[i].Y, zi3);
        }
        delete[] prefix;
        delete[] jac;
        return table;
    }());
    return *s_table;
}

// A 32-byte big-endian string as little-endian limbs, with a zero limb above for the recoding.
void ScalarFromBytes(u64 k[5], const unsigned char* pb)
{
    for (int i = 0; i < 4; ++i) {
        u64 w = 0;
        for (int j = 0; j < 8; ++j)
            w = (w << 8) | pb[(3 - i) * 8 + j];
        k[i] = w;
    }
    k[4] = 0;
}

// Digit i of the signed 6-bit recoding of k: bits 6i - 1 .. 6i + 5 give a magnitude in 0..32
// and a sign, without a branch on the bits.
inline void BoothDigit(const u64 k[5], int i, u64* pMagnitude, u64* pNegative)
{
    u64 bits;
    if (i == 0) {
        bits = (k[0] << 1) & 0x7F;
    } else {
        const int at = kBaseWindow * i - 1, limb = at / 64, shift = at % 64;
        const u128 pair = (static_cast<u128>(k[limb + 1]) << 64) | k[limb];
        bits = static_cast<u64>(pair >> shift) & 0x7F;
    }
    const u64 negative = 0 - (bits >> kBaseWindow);          // all ones when the top bit is set
    u64 d = ((0x7F - bits) & negative) | (bits & ~negative); // 127 - bits when negative
    d = (d >> 1) + (d & 1);
    *pMagnitude = d;
    *pNegative = negative;
}

// Entry d (1..32) of a table row, or zeros for d = 0, reading every entry of the row so that
// nothing in the memory traffic depends on d.
void SelectBaseEntryPortable(Affine& sel, const Affine* row, u64 d)
{
    sel = Affine{};
    for (u64 j = 0; j < kBaseEntries; ++j) {
        const u64 mask = EqMask(j + 1, d);
        for (int l = 0; l < 4; ++l) {
            sel.x.v[l] |= row[j].x.v[l] & mask;
            sel.y.v[l] |= row[j].y.v[l] & mask;
        }
    }
}

#if defined(__x86_64__)
// The same scan 256 bits at a time.
__attribute__((target("avx2"))) void SelectBaseEntryAVX2(Affine& sel, const Affine* row, u64 d)
{
    const __m256i want = _mm256_set1_epi64x(static_cast<long long>(d));
    const __m256i one = _mm256_set1_epi64x(1);
    __m256i index = one, x = _mm256_setzero_si256(), y = _mm256_setzero_si256();
    for (int j = 0; j < kBaseEntries; ++j) {
        const __m256i mask = _mm256_cmpeq_epi64(index, want);
        x = _mm256_or_si256(
            x, _mm256_and_si256(mask,
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row[j].x.v))));
        y = _mm256_or_si256(
            y, _mm256_and_si256(mask,
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row[j].y.v))));
        index = _mm256_add_epi64(index, one);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sel.x.v), x);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sel.y.v), y);
}

bool DetectAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool g_bAvx2 = DetectAvx2();
#endif

inline void SelectBaseEntry(Affine& sel, const Affine* row, u64 d)
{
#if defined(__x86_64__)
    if (g_bAvx2) {
        SelectBaseEntryAVX2(sel, row, d);
        return;
    }
#endif
    SelectBaseEntryPortable(sel, row, d);
}

// [k]G by the comb over signed 6-bit digits: one table row per digit, looked up by scanning the
// whole row, the negation chosen by mask. For k in [1, n - 1] no step adds a point to itself or
// to its negative: the digits below row i sum to less than 2^(6i - 1) in magnitude, row i's
// point is a multiple of 2^(6i), and the last row's check against n leaves no case either.
void MulBaseJ(Jacobian& acc, const unsigned char* pbK)
{
    const BaseTable& table = Table();
    u64 k[5];
    ScalarFromBytes(k, pbK);
    acc = Jacobian{K().one, K().one, Fe{}};
    u64 accInfinity = ~u64{0};
    for (int i = 0; i < kBaseRows; ++i) {
        u64 d, negative;
        BoothDigit(k, i, &d, &negative);
        Affine sel;
        SelectBaseEntry(sel, table.row[i], d);
        Fe minusY;
        FeSub(minusY, Fe{}, sel.y);
        Select(sel.y, negative, minusY, sel.y);
        Jacobian sum;
        MAdd(sum, acc, sel);
        const Jacobian lone = {sel.x, sel.y, K().one};
        SelectJ(sum, accInfinity, lone, sum);
        const u64 zero = EqMask(d, 0);
        SelectJ(acc, zero, acc, sum);
        accInfinity &= zero;
    }
    OPENSSL_cleanse(k, sizeof(k));
}

// [k]P by a 4-bit window from the top, the multiples of P looked up by scanning.
void MulPointJ(Jacobian& acc, const unsigned char* pbK, const Affine& p)
{
    Jacobian table[16];
    table[1] = Jacobian{p.x, p.y, K().one};
    Dbl(table[2], table[1]);
    for (int d = 3; d < 16; ++d)
        MAdd(table[d], table[d - 1], p);
    acc = Jacobian{K().one, K().one, Fe{}};
    u64 accInfinity = ~u64{0};
    for (int i = 63; i >= 0; --i) {
        if (i != 63)
            for (int j = 0; j < 4; ++j)
                Dbl(acc, acc);
        const u64 d = Nibble(pbK, i);
        Jacobian sel{};
        for (u64 j = 1; j < 16; ++j)
            SelectJ(sel, EqMask(j, d), table[j], sel);
        Jacobian sum;
        Add(sum, acc, sel);
        SelectJ(sum, accInfinity, sel, sum);
        const u64 zero = EqMask(d, 0);
        SelectJ(acc, zero, acc, sum);
        accInfinity &= zero;
    }
    OPENSSL_cleanse(table, sizeof(table));
}

// [s]G for a public s: the comb with the table entries indexed directly.
void MulBaseJVartime(Jacobian& acc, const unsigned char* pbS)
{
    const BaseTable& table = Table();
    u64 k[5];
    ScalarFromBytes(k, pbS);
    acc = Jacobian{K().one, K().one, Fe{}};
    for (int i = 0; i < kBaseRows; ++i) {
        u64 d, negative;
        BoothDigit(k, i, &d, &negative);
        if (d == 0) continue;
        Affine a = table.row[i][d - 1];
        if (negative != 0) FeSub(a.y, Fe{}, a.y);
        if (IsZeroVartime(acc.Z))
            acc = Jacobian{a.x, a.y, K().one};
        else
            MAdd(acc, acc, a);
    }
}

// [t]P for a public t by its width-5 NAF: about one addition per six doublings, with the odd
// multiples P, 3P, ..., 15P.
void MulPointJVartime(Jacobian& acc, const unsigned char* pbT, const Affine& p)
{
    // The scalar as little-endian limbs with room for the carries of the recoding.
    u64 k[5] = {};
    for (int i = 0; i < 32; ++i)
        k[i / 8] |= static_cast<u64>(pbT[31 - i]) << (8 * (i % 8));
    int naf[258] = {};
    int top = -1;
    for (int i = 0; i < 258 && (k[0] | k[1] | k[2] | k[3] | k[4]) != 0; ++i) {
        int d = 0;
        if (k[0] & 1) {
            d = static_cast<int>(k[0] & 31);
            if (d >= 16) d -= 32;
            // k -= d
            if (d > 0) {
                u64 borrow = static_cast<u64>(d);
                for (int l = 0; l < 5 && borrow != 0; ++l) {
                    const u64 old = k[l];
                    k[l] = old - borrow;
                    borrow = old < borrow ? 1 : 0;
                }
            } else {
                u64 carry = static_cast<u64>(-d);
                for (int l = 0; l < 5 && carry != 0; ++l) {
                    k[l] += carry;
                    carry = k[l] < carry ? 1 : 0;
                }
            }
        }
        naf[i] = d;
        if (d != 0) top = i;
        for (int l = 0; l < 4; ++l)
            k[l] = (k[l] >> 1) | (k[l + 1] << 63);
        k[4] >>= 1;
    }
    Jacobian odd[8];
    odd[0] = Jacobian{p.x, p.y, K().one};
    Jacobian twice;
    Dbl(twice, odd[0]);
    for (int j = 1; j < 8; ++j)
        AddVartime(odd[j], odd[j - 1], twice);
    acc = Jacobian{K().one, K().one, Fe{}};
    for (int i = top; i >= 0; --i) {
        if (!IsZeroVartime(acc.Z)) Dbl(acc, acc);
        const int d = naf[i];
        if (d == 0) continue;
        Jacobian q = odd[(d < 0 ? -d : d) / 2];
        if (d < 0) FeSub(q.Y, Fe{}, q.Y);
        AddVartime(acc, acc, q);
    }
}

void AffineFromBytes(Affine& r, const unsigned char* pbX, const unsigned char* pbY);

// [s]G + [t]P for public s, t and P.
void MulBaseAddPointJVartime(Jacobian& sum, const unsigned char* pbS, const unsigned char* pbT,
                             const unsigned char* pbPX, const unsigned char* pbPY)
{
    Affine p;
    AffineFromBytes(p, pbPX, pbPY);
    Jacobian sg, tp;
    MulBaseJVartime(sg, pbS);
    MulPointJVartime(tp, pbT, p);
    AddVartime(sum, sg, tp);
}

bool AffineToBytes(const Jacobian& p, unsigned char* pbX, unsigned char* pbY)
{
    Affine a;
    if (!ToAffine(a, p)) return false;
    Fe x, y;
    FromMont(x, a.x);
    FromMont(y, a.y);
    FeToBytes(pbX, x);
    FeToBytes(pbY, y);
    return true;
}

void AffineFromBytes(Affine& r, const unsigned char* pbX, const unsigned char* pbY)
{
    Fe t;
    FeFromBytes(t, pbX);
    ToMont(r.x, t);
    FeFromBytes(t, pbY);
    ToMont(r.y, t);
}

// Montgomery multiplication a * b / 2^256 mod n (operands below n): the product, then four
// word-wise reduction steps, the work fixed by the size alone.
void ScMul(u64 r[4], const u64 a[4], const u64 b[4])
{
    u64 t[8];
#if defined(__x86_64__)
    if (g_bAdx)
        Mul256Adx(t, a, b);
    else
        Mul256(t, a, b);
#else
    Mul256(t, a, b);
#endif
    u64 top = 0; // the carry out of t[i + 4], owed to t[i + 5]
    for (int i = 0; i < 4; ++i) {
        const u64 m = t[i] * kN0;
        u64 c = 0;
        for (int j = 0; j < 4; ++j) {
            const u128 x = static_cast<u128>(m) * kN[j] + t[i + j] + c;
            t[i + j] = static_cast<u64>(x);
            c = static_cast<u64>(x >> 64);
        }
        const u128 x = static_cast<u128>(t[i + 4]) + c + top;
        t[i + 4] = static_cast<u64>(x);
        top = static_cast<u64>(x >> 64);
    }
    ReduceOnce(r, t + 4, top, kN);
}

// 2^512 mod n, to enter Montgomery form modulo n.
const u64* ScR2()
{
    static const struct R2 {
        u64 v[4];
        R2() : v{1, 0, 0, 0}
        {
            for (int i = 0; i < 512; ++i)
                ModAdd(v, v, v, kN);
        }
    } s_r2;
    return s_r2.v;
}

// a^(n - 2) = a^-1 mod n (n is prime), in Montgomery form, by a fixed 4-bit window: the
// exponent is public, so neither the operations nor the table positions depend on a.
void ScInvMont(u64 r[4], const u64 aM[4], const u64 oneM[4])
{
    static const unsigned char kExponent[32] = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B,
                                                0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x21};
    u64 table[16][4];
    std::memcpy(table[0], oneM, sizeof(table[0]));
    std::memcpy(table[1], aM, sizeof(table[1]));
    for (int i = 2; i < 16; ++i)
        ScMul(table[i], table[i - 1], aM);
    u64 acc[4];
    std::memcpy(acc, oneM, sizeof(acc));
    for (int i = 0; i < 64; ++i) {
        if (i != 0)
            for (int j = 0; j < 4; ++j)
                ScMul(acc, acc, acc);
        const int nibble = (kExponent[i / 2] >> ((i & 1) ? 0 : 4)) & 0xF;
        ScMul(acc, acc, table[nibble]);
    }
    std::memcpy(r, acc, sizeof(acc));
    OPENSSL_cleanse(table, sizeof(table));
    OPENSSL_cleanse(acc, sizeof(acc));
}

// a mod n for a below 2^256 (< 2n).
void ScReduce(u64 r[4], const u64 a[4])
{
    ReduceOnce(r, a, 0, kN);
}

bool IsZeroVartime(const u64 a[4])
{
    return (a[0] | a[1] | a[2] | a[3]) == 0;
}

void ScToBytes(unsigned char* pb, const u64 a[4])
{
    Fe t;
    std::memcpy(t.v, a, sizeof(t.v));
    FeToBytes(pb, t);
}

} // namespace

bool SM2P256_IsScalarInRange(const unsigned char* pbK)
{
    // In constant time: a k rejected here is drawn again, and nothing else about it may show.
    u64 k[5];
    ScalarFromBytes(k, pbK);
    u64 ignored;
    unsigned char b = 0;
    for (int i = 0; i < 4; ++i)
        b = SubB(b, k[i], kN[i], &ignored);
    const u64 any = k[0] | k[1] | k[2] | k[3];
    const u64 nonzero = (any | (0 - any)) >> 63;
    const bool ok = (static_cast<u64>(b) & nonzero) != 0;
    OPENSSL_cleanse(k, sizeof(k));
    return ok;
}

bool SM2P256_PrepareSignKey(const unsigned char* pbD, SM2P256SignKey* pKey)
{
    u64 d[5];
    ScalarFromBytes(d, pbD);
    const u64 one[4] = {1, 0, 0, 0};
    u64 onePlusD[4], oneM[4], x[4];
    ScMul(pKey->dM, d, ScR2());
    ModAdd(onePlusD, d, one, kN);
    ScMul(oneM, one, ScR2());
    ScMul(x, onePlusD, ScR2());
    ScInvMont(pKey->inverseM, x, oneM);
    const bool ok = !IsZeroVartime(onePlusD);
    OPENSSL_cleanse(d, sizeof(d));
    OPENSSL_cleanse(onePlusD, sizeof(onePlusD));
    OPENSSL_cleanse(x, sizeof(x));
    return ok;
}

int SM2P256_SignWithK(const SM2P256SignKey& key, const unsigned char* pbE, const unsigned char* pbK,
                      unsigned char* pbR, unsigned char* pbS)
{
    Jacobian p;
    MulBaseJ(p, pbK);
    if (IsZeroVartime(p.Z)) return -1;
    // Only x1 is needed: X / Z^2.
    Fe zi, x1;
    FeInv(zi, p.Z);
    FeSqr(zi, zi);
    FeMul(x1, p.X, zi);
    FromMont(x1, x1);
    u64 e[5], k[5], r[4], t[4], s[4];
    ScalarFromBytes(e, pbE);
    ScalarFromBytes(k, pbK);
    ScReduce(e, e);
    ScReduce(x1.v, x1.v);
    ModAdd(r, e, x1.v, kN);
    int result = 0;
    ModAdd(t, r, k, kN);
    // r = 0 or r + k = n: draw again.
    if (!IsZeroVartime(r) && !IsZeroVartime(t)) {
        // s = (1 + d)^-1 (k - r d): products of a plain and a Montgomery factor are plain.
        ScMul(t, r, key.dM);
        ModSub(t, k, t, kN);
        ScMul(s, t, key.inverseM);
        if (!IsZeroVartime(s)) {
            ScToBytes(pbR, r);
            ScToBytes(pbS, s);
            result = 1;
        }
    }
    OPENSSL_cleanse(&p, sizeof(p));
    OPENSSL_cleanse(k, sizeof(k));
    OPENSSL_cleanse(t, sizeof(t));
    return result;
}

bool SM2P256_UseProcessorExtensions(bool bUse)
{
#if defined(__x86_64__)
    g_bAdx = bUse && DetectAdx();
    g_bAvx2 = bUse && DetectAvx2();
    return g_bAdx || g_bAvx2;
#else
    return !bUse;
#endif
}

bool SM2P256_Available()
{
    // Builds the constants and the generator table before any thread shares them.
    K();
    Table();
    return true;
}

bool SM2P256_IsOnCurve(const unsigned char* pbX, const unsigned char* pbY)
{
    if (!IsFieldElement(pbX) || !IsFieldElement(pbY)) return false;
    Affine a;
    AffineFromBytes(a, pbX, pbY);
    Fe lhs, rhs, t;
    FeSqr(lhs, a.y);
    FeSqr(rhs, a.x);
    FeMul(rhs, rhs, a.x);
    FeMul(t, a.x, K().three);
    FeSub(rhs, rhs, t);
    FeAdd(rhs, rhs, K().b);
    return std::memcmp(lhs.v, rhs.v, sizeof(lhs.v)) == 0;
}

bool SM2P256_MulBase(const unsigned char* pbK, unsigned char* pbX, unsigned char* pbY)
{
    Jacobian r;
    MulBaseJ(r, pbK);
    bool ok = AffineToBytes(r, pbX, pbY);
    OPENSSL_cleanse(&r, sizeof(r));
    return ok;
}

bool SM2P256_MulPoint(const unsigned char* pbK, const unsigned char* pbPX,
                      const unsigned char* pbPY, unsigned char* pbX, unsigned char* pbY)
{
    Affine p;
    AffineFromBytes(p, pbPX, pbPY);
    Jacobian r;
    MulPointJ(r, pbK, p);
    bool ok = AffineToBytes(r, pbX, pbY);
    OPENSSL_cleanse(&r, sizeof(r));
    return ok;
}

bool SM2P256_MulBaseAddPoint(const unsigned char* pbS, const unsigned char* pbT,
                             const unsigned char* pbPX, const unsigned char* pbPY,
                             unsigned char* pbX, unsigned char* pbY)
{
    Jacobian sum;
    MulBaseAddPointJVartime(sum, pbS, pbT, pbPX, pbPY);
    return AffineToBytes(sum, pbX, pbY);
}

bool SM2P256_Verify(const unsigned char* pbE, const unsigned char* pbR, const unsigned char* pbS,
                    const unsigned char* pbPX, const unsigned char* pbPY)
{
    if (!SM2P256_IsScalarInRange(pbR) || !SM2P256_IsScalarInRange(pbS) ||
        !SM2P256_IsOnCurve(pbPX, pbPY))
        return false;
    u64 r[5], s[5], e[5], t[4];
    ScalarFromBytes(r, pbR);
    ScalarFromBytes(s, pbS);
    ScalarFromBytes(e, pbE);
    ModAdd(t, r, s, kN);
    if (IsZeroVartime(t)) return false;
    unsigned char tb[32];
    ScToBytes(tb, t);
    Jacobian sum;
    MulBaseAddPointJVartime(sum, pbS, tb, pbPX, pbPY);
    if (IsZeroVartime(sum.Z)) return false;
    // Valid when (e + x1) mod n = r, x1 = X / Z^2 in [0, p): x1 is c = (r - e) mod n or, when
    // that stays below p, c + n. Comparing X with c Z^2 spares the inversion.
    ScReduce(e, e);
    u64 c[4];
    ModSub(c, r, e, kN);
    Fe z2, cz2, cM;
    FeSqr(z2, sum.Z);
    std::memcpy(cM.v, c, sizeof(c));
    ToMont(cM, cM);
    FeMul(cz2, cM, z2);
    if (std::memcmp(cz2.v, sum.X.v, sizeof(cz2.v)) == 0) return true;
    u64 cn[4];
    unsigned char carry = AddC(0, c[0], kN[0], &cn[0]);
    for (int i = 1; i < 4; ++i)
        carry = AddC(carry, c[i], kN[i], &cn[i]);
    u64 ignored;
    unsigned char b = 0;
    for (int i = 0; i < 4; ++i)
        b = SubB(b, cn[i], kP[i], &ignored);
    if (carry != 0 || b == 0) return false; // c + n is not below p
    std::memcpy(cM.v, cn, sizeof(cn));
    ToMont(cM, cM);
    FeMul(cz2, cM, z2);
    return std::memcmp(cz2.v, sum.X.v, sizeof(cz2.v)) == 0;
}
