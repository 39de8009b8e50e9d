// The toolkit's SM3, SM4-CBC and SM2 against OpenSSL's built-ins (default provider), in the
// same run. Each pair is named "<what>/ours" and "<what>/openssl"; the closing table gives
// openssl CPU time / our CPU time, so a ratio above 1 means ours is faster. CPU time, because
// other work may share the machine; there, run with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true and the ratios use the medians.
#include "bench/common/RatioReporter.h"
#include "sdk/codec/sm/SM2.h"
#include "sdk/codec/sm/SM2Curve.h"
#include "sdk/codec/sm/SM2PKey.h"
#include "sdk/codec/sm/SM3.h"
#include "sdk/codec/sm/SM4.h"
#include "sdk/codec/sm/SMProvider.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string>
#include <vector>

namespace {

// A whole number of blocks for both algorithms: 1024 SM4 blocks of 16 bytes and 256 SM3 blocks of
// 64 bytes. CipherEVP depends on this, because it switches padding off.
constexpr size_t kBufferSize = 16 * 1024;

std::vector<unsigned char> Random(size_t n)
{
    std::vector<unsigned char> b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// The property query pins the fetch to OpenSSL's own provider, so the baseline stays OpenSSL's
// code even after the toolkit has registered its algorithms. The digest is fetched once and kept
// for the life of the process.
const EVP_MD* OpenSSLSM3()
{
    static EVP_MD* s_md = EVP_MD_fetch(nullptr, "SM3", "provider=default");
    return s_md;
}

// Pinned to the default provider and kept in the same way as the digest; main checks both for null
// before a benchmark runs.
const EVP_CIPHER* OpenSSLSM4()
{
    static EVP_CIPHER* s_cipher = EVP_CIPHER_fetch(nullptr, "SM4-CBC", "provider=default");
    return s_cipher;
}

// A short message is what signing hashes: Z, then a digest or a small document.
constexpr size_t kShortMessage = 64;

// Calls the hash function without the EVP layer. The input is made before the loop, so random
// generation is not timed.
void SM3Direct(benchmark::State& state, size_t cbData)
{
    auto data = Random(cbData);
    unsigned char out[32];
    for (auto _ : state) {
        SM3_Digest(data.data(), data.size(), out);
        // Keeps the compiler from dropping a call whose result nobody reads.
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cbData));
}

// Both the toolkit's digest and OpenSSL's go through this one function, so a difference in time
// comes from md and not from the calling code.
void DigestEVP(benchmark::State& state, const EVP_MD* md, size_t cbData)
{
    auto data = Random(cbData);
    unsigned char out[32];
    unsigned int n = 0;
    // One context for all iterations, so its allocation is not measured. The init inside the loop
    // is needed, since a finished context takes no more data until it is initialised again.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, &n);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cbData));
}

void SM3Ours(benchmark::State& state)
{
    SM3Direct(state, kBufferSize);
}

// Set against SM3Ours, this shows what the EVP layer adds to the same 16 KiB.
void SM3OursEVP(benchmark::State& state)
{
    DigestEVP(state, GetSM3Digest(), kBufferSize);
}

void SM3OpenSSL(benchmark::State& state)
{
    DigestEVP(state, OpenSSLSM3(), kBufferSize);
}

// At 64 bytes the fixed costs dominate: the message fills one block, and the padding with its
// length field needs a second, so two blocks are compressed for 64 bytes of data.
void SM3ShortOurs(benchmark::State& state)
{
    SM3Direct(state, kShortMessage);
}

void SM3ShortOursEVP(benchmark::State& state)
{
    DigestEVP(state, GetSM3Digest(), kShortMessage);
}

void SM3ShortOpenSSL(benchmark::State& state)
{
    DigestEVP(state, OpenSSLSM3(), kShortMessage);
}

// enc is 1 to encrypt and 0 to decrypt. Random input serves for decryption as well, because
// without padding there is nothing in the result to check.
void CipherEVP(benchmark::State& state, const EVP_CIPHER* cipher, int enc)
{
    auto data = Random(kBufferSize), key = Random(16), iv = Random(16);
    std::vector<unsigned char> out(kBufferSize + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The key is expanded here, once; the loop measures the data path and not the key schedule.
    EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.data(), enc, nullptr);
    // Whole blocks without padding, so decryption measures the same work as encryption.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int n = 0;
        // Null for cipher and key keeps both and sets only the IV back, so each iteration does the
        // same work and does not chain on from the last.
        EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv.data(), enc, nullptr);
        EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
        // Writes behind what the update produced. With whole blocks and no padding nothing is left
        // over, so this adds the call's cost but no data.
        EVP_CipherFinal_ex(ctx, out.data() + n, &n);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

// The bulk ECB core under CBC decryption, against OpenSSL's SM4-ECB; the provider offers CBC
// only, so this one calls the core directly.
void SM4ECBOurs(benchmark::State& state)
{
    auto data = Random(kBufferSize), key = Random(16);
    std::vector<unsigned char> out(kBufferSize);
    // SM4 has 32 rounds with one 32-bit round key each.
    uint32_t rk[32];
    SM4_SetKey(key.data(), rk, 1);
    // The label puts the code path in use beside the result, as the speed depends on the
    // processor.
    state.SetLabel(SM4_PathName(SM4_ActivePath()));
    for (auto _ : state) {
        // The length is counted in blocks, not bytes: 16384 / 16 = 1024.
        SM4_ECB(data.data(), out.data(), kBufferSize / SM4_BLOCK_SIZE, rk);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}
void SM4ECBOpenSSL(benchmark::State& state)
{
    // The same 16 KiB through the EVP interface, so this side also carries the cost of the EVP
    // calls, which is small against 1024 blocks. ECB has no use for the IV that CipherEVP passes.
    static EVP_CIPHER* s_cipher = EVP_CIPHER_fetch(nullptr, "SM4-ECB", "provider=default");
    CipherEVP(state, s_cipher, 1);
}

void SM4EncryptOurs(benchmark::State& state)
{
    state.SetLabel(SM4_PathName(SM4_ActivePath()));
    CipherEVP(state, GetSM4CBCCipher(), 1);
}
void SM4EncryptOpenSSL(benchmark::State& state)
{
    CipherEVP(state, OpenSSLSM4(), 1);
}
void SM4DecryptOurs(benchmark::State& state)
{
    state.SetLabel(SM4_PathName(SM4_ActivePath()));
    CipherEVP(state, GetSM4CBCCipher(), 0);
}
void SM4DecryptOpenSSL(benchmark::State& state)
{
    CipherEVP(state, OpenSSLSM4(), 0);
}

// One SM2 key of OpenSSL's making, shared by both sides.
struct SM2Fixture {
    // A default member initializer runs before the constructor body, so the key exists when its
    // parts are read out there.
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    // The private scalar, the two public coordinates and the value to be signed, each as 32 bytes.
    // e is random and stands in the place of a finished digest, so no hashing enters the signature
    // times.
    unsigned char d[32], x[32], y[32], e[32];
    SM2Fixture()
    {
        BIGNUM* bn = GetSM2PrivateKey(pkey);
        // Pads on the left to 32 bytes, so a scalar with leading zeros still sits at the right
        // position.
        BN_bn2binpad(bn, d, 32);
        // Wipes the private number before freeing it; the copy in d stays for the benchmarks.
        BN_clear_free(bn);
        GetSM2PublicKeyBytes(pkey, x, y);
        RAND_bytes(e, 32);
    }
};

// Made on the first call and then shared, so both sides sign and verify with the same key and the
// same e.
SM2Fixture& Key()
{
    static SM2Fixture s_key;
    return s_key;
}

void SM2SignOurs(benchmark::State& state)
{
    unsigned char r[32], s[32];
    for (auto _ : state) {
        // Takes the raw scalar and gives raw r and s, with neither DER nor an EVP_PKEY in between.
        // 1 means success.
        if (_SM2_sign_ex(Key().e, Key().d, r, s) != 1) state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(r);
    }
}

// The key prepared once by the caller: the floor for signing with one key again and again.
void SM2SignOursPrepared(benchmark::State& state)
{
    SM2P256SignKey key;
    // What can be computed from the private key alone is done once here, outside the loop;
    // SM2SignOurs passes the bare scalar each time.
    if (!SM2P256_PrepareSignKey(Key().d, &key)) state.SkipWithError("prepare failed");
    unsigned char r[32], s[32];
    for (auto _ : state) {
        if (SM2_SignPrepared(key, Key().e, 32, r, s) != 1) state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(r);
    }
    // The prepared key is derived from the private scalar, so it is wiped like one.
    OPENSSL_cleanse(&key, sizeof(key));
}

void SM2SignOursPKey(benchmark::State& state)
{
    // Room for the longest DER form, 72 bytes: two integers of at most 33 bytes with 2 bytes of
    // header each, inside a 2-byte sequence header.
    unsigned char sig[80];
    for (auto _ : state) {
        // The length goes in as the buffer size and comes out as the signature's length, so it
        // must be set again for each call.
        size_t n = sizeof(sig);
        if (pkey_ec_sign(Key().pkey, sig, &n, Key().e, 32) != 1) state.SkipWithError("failed");
        benchmark::DoNotOptimize(sig);
    }
}

void SM2SignOpenSSL(benchmark::State& state)
{
    // The context is bound to the default provider and initialised once; the loop times the
    // signing call. It signs the 32 bytes of e as a digest, as the toolkit's side does.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, Key().pkey, "provider=default");
    EVP_PKEY_sign_init(ctx);
    unsigned char sig[80];
    for (auto _ : state) {
        size_t n = sizeof(sig);
        if (EVP_PKEY_sign(ctx, sig, &n, Key().e, 32) != 1) state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(sig);
    }
    EVP_PKEY_CTX_free(ctx);
}

void SM2VerifyOurs(benchmark::State& state)
{
    unsigned char r[32], s[32];
    // One signature is made before the loop and verified over and over, so signing is not timed.
    _SM2_sign_ex(Key().e, Key().d, r, s);
    for (auto _ : state) {
        if (_SM2_verify_ex(r, s, Key().x, Key().y, Key().e) != 1)
            state.SkipWithError("verify failed");
    }
}

// The route the codecs take: DER signature, key parameters read from the EVP_PKEY.
void SM2VerifyOursPKey(benchmark::State& state)
{
    unsigned char sig[80];
    // After the signing call n holds the true DER length, which the verification needs in place of
    // the buffer size.
    size_t n = sizeof(sig);
    pkey_ec_sign(Key().pkey, sig, &n, Key().e, 32);
    for (auto _ : state) {
        if (pkey_ec_verify(Key().pkey, sig, n, Key().e, 32) != 1)
            state.SkipWithError("verify failed");
    }
}

void SM2VerifyOpenSSL(benchmark::State& state)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, Key().pkey, "provider=default");
    EVP_PKEY_sign_init(ctx);
    unsigned char sig[80];
    size_t n = sizeof(sig);
    EVP_PKEY_sign(ctx, sig, &n, Key().e, 32);
    EVP_PKEY_CTX_free(ctx);
    // A context is initialised for one operation, so verification gets its own, again bound to the
    // default provider.
    ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, Key().pkey, "provider=default");
    EVP_PKEY_verify_init(ctx);
    for (auto _ : state) {
        if (EVP_PKEY_verify(ctx, sig, n, Key().e, 32) != 1) state.SkipWithError("verify failed");
    }
    EVP_PKEY_CTX_free(ctx);
}

// Which code each side runs on this processor, so that a ratio can be read against the right
// pair.
void PrintPaths()
{
    // Fills the processor data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    auto has = [](bool b) { return b ? "yes" : "no"; };
    std::printf("processor: AES-NI %s, AVX2 %s, AVX-512 (F, BW, VL) with GFNI %s\n",
                has(__builtin_cpu_supports("aes")), has(__builtin_cpu_supports("avx2")),
                has(SM4_PathSupported(SM4Path::AVX512)));
    const char* path = SM4_PathName(SM4_ActivePath());
    std::printf("SM4 ours: path \"%s\" (the best of those this processor runs:", path);
    for (SM4Path p : SM4_PATHS)
        if (SM4_PathSupported(p)) std::printf(" %s", SM4_PathName(p));
    // The text has three cases: AVX512, Portable, and one shared by the remaining paths. A new
    // path would get the AESENCLAST wording unless it is given a case here.
    std::printf("); CBC encryption one block at a time on its serial form (state kept through the "
                "S-box's input map, %s), CBC decryption and ECB many blocks per pass\n",
                SM4_ActivePath() == SM4Path::AVX512 ? "S-box by GF2P8AFFINEINVQB"
                : SM4_ActivePath() == SM4Path::Portable
                    ? "S-box computed in a 64-bit word"
                    : "S-box by AESENCLAST, the round's terms by PSHUFB");
    // Reports the library loaded at run time, which can differ from the headers used to build.
    std::printf("SM4 openssl: %s, the default provider's own SM4\n",
                OpenSSL_version(OPENSSL_VERSION));
}

// Registration happens before main, but the functions run only from RunSpecifiedBenchmarks, after
// the algorithms are registered. The part before the slash joins the two sides of a pair, so it
// must be spelled the same for both.
BENCHMARK(SM3Ours)->Name("SM3-16KiB/ours");
BENCHMARK(SM3OursEVP)->Name("SM3-16KiB/ours-evp");
BENCHMARK(SM3OpenSSL)->Name("SM3-16KiB/openssl");
BENCHMARK(SM3ShortOurs)->Name("SM3-64B/ours");
BENCHMARK(SM3ShortOursEVP)->Name("SM3-64B/ours-evp");
BENCHMARK(SM3ShortOpenSSL)->Name("SM3-64B/openssl");
BENCHMARK(SM4EncryptOurs)->Name("SM4-CBC-encrypt-16KiB/ours");
BENCHMARK(SM4EncryptOpenSSL)->Name("SM4-CBC-encrypt-16KiB/openssl");
BENCHMARK(SM4DecryptOurs)->Name("SM4-CBC-decrypt-16KiB/ours");
BENCHMARK(SM4DecryptOpenSSL)->Name("SM4-CBC-decrypt-16KiB/openssl");
BENCHMARK(SM4ECBOurs)->Name("SM4-ECB-16KiB/ours");
BENCHMARK(SM4ECBOpenSSL)->Name("SM4-ECB-16KiB/openssl");
BENCHMARK(SM2SignOurs)->Name("SM2-sign/ours");
BENCHMARK(SM2SignOursPrepared)->Name("SM2-sign/ours-prepared");
BENCHMARK(SM2SignOursPKey)->Name("SM2-sign/ours-pkey");
BENCHMARK(SM2SignOpenSSL)->Name("SM2-sign/openssl");
BENCHMARK(SM2VerifyOurs)->Name("SM2-verify/ours");
BENCHMARK(SM2VerifyOursPKey)->Name("SM2-verify/ours-pkey");
BENCHMARK(SM2VerifyOpenSSL)->Name("SM2-verify/openssl");

} // namespace

int main(int argc, char** argv)
{
    // Takes the library's own flags out of argv, so whatever remains is unknown and ends the
    // program in the next step.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Registration comes first, before the benchmarks ask for the toolkit's digest and cipher. The
    // two null checks also perform the OpenSSL fetches, so these lookups do not fall into a timed
    // run.
    if (RegisterSMAlgorithms() != 1 || OpenSSLSM3() == nullptr || OpenSSLSM4() == nullptr) {
        std::fprintf(stderr, "the SM algorithms are not available\n");
        return 1;
    }
    PrintPaths();
    RatioReporter reporter("openssl");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The ratios need the results of both sides, so they are printed after all benchmarks have
    // run.
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
