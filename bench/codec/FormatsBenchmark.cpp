// The file operations stream: a file of ZELVANE_BENCH_FILE_MIB MiB (default 500) is encrypted,
// decrypted, hashed, signed into an attached SignedData, verified, and put into and taken out of
// an SM2 envelope; each run reports its throughput against the bare EVP cipher or
// digest over the same bytes in memory ("vs_bare", 1.0 = as fast as the primitive) and how far
// the process's peak resident memory grew ("rss_growth_MiB", 0 when memory does not grow with
// the file).
#include "sdk/codec/CMSEnvelopeOperations.h"
#include "sdk/codec/DataEncryption.h"
#include "sdk/codec/DataSigning.h"
#include "sdk/codec/FileStream.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/RSADataEncryption.h"
#include "sdk/codec/RSADataSigning.h"
#include "sdk/codec/SMAlgorithms.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

// Step size of the bare loops. The file size is a multiple of 1 MiB, so 64 steps cover each MiB
// exactly and the yardstick handles as many bytes as the file holds: 32000 steps for 500 MiB.
constexpr size_t kChunk = 16384;

// The shift by 20 turns MiB into bytes, so the default of 500 gives 524288000. The environment is
// read again on each call, so the variable must keep its value for the whole run, or the plaintext
// and the throughput figures would no longer agree.
uint64_t FileBytes()
{
    const char* mib = std::getenv("ZELVANE_BENCH_FILE_MIB");
    return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 500) << 20;
}

// Linux reports ru_maxrss in KiB, hence the division by 1024. The value is a high-water mark of
// the whole process and never falls, so a difference of two readings shows only growth beyond the
// highest peak reached before.
double PeakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The work folder with the large plaintext, made once and removed at exit.
struct WorkFiles {
    // The process id in the name keeps two runs on one machine from sharing, and at exit deleting,
    // the same folder.
    std::filesystem::path dir;
    std::string plain;
    WorkFiles()
    {
        dir =
            std::filesystem::temp_directory_path() / ("zelvane-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        plain = (dir / "plain").string();
        FilePtr fp(fopen(plain.c_str(), "wb"));
        // The plaintext is written through one 1 MiB buffer, so making it does not raise the peak
        // memory by the size of the file.
        std::vector<unsigned char> block(1 << 20);
        // A fixed seed gives the same plaintext in every run.
        unsigned x = 1;
        // The step is capped at what is left, because left is unsigned and would wrap past zero
        // instead of ending the loop.
        for (uint64_t left = FileBytes(); left > 0;
             left -= std::min<uint64_t>(left, block.size())) {
            // A linear congruential generator whose state carries over from block to block, so the
            // blocks differ. Bits 16 to 23 are taken because the low bits of such a generator
            // repeat after a short period. From x = 1 the first state is 1103527590, which gives
            // the byte 198.
            for (auto& b : block)
                b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 16);
            fwrite(block.data(), 1, std::min<uint64_t>(left, block.size()), fp.get());
        }
    }
    ~WorkFiles()
    {
        // The overload with an error code does not throw. An exception leaving this destructor
        // would terminate the process.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string Path(const char* name) const { return (dir / name).string(); }
};

// The plaintext is made on the first call, and the static object's destructor removes the folder
// when the process exits. Callers may therefore keep the reference for as long as a benchmark
// runs.
const WorkFiles& Files()
{
    static WorkFiles files;
    return files;
}

// Seconds the bare primitive needs for the file's size in 16 KiB steps over one buffer.
double BareCipherSeconds(const EVP_CIPHER* pCipher)
{
    // The library may enter a benchmark function several times while it settles the iteration
    // count, so the time is kept per cipher and measured once. The key is the pointer itself: a
    // caller must pass the same cipher object each time to hit the cache.
    static std::map<const EVP_CIPHER*, double> s_seconds;
    auto it = s_seconds.find(pCipher);
    if (it != s_seconds.end()) return it->second;
    // Key and IV are longer than the ciphers here need; EVP reads just the length the cipher asks
    // for. The 32 spare output bytes leave room for a block held back from an earlier update.
    std::vector<unsigned char> key(64, 1), iv(32, 2), in(kChunk, 3), out(kChunk + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, pCipher, nullptr, key.data(), iv.data());
    auto start = std::chrono::steady_clock::now();
    int cbOut = 0;
    // The same buffer is encrypted again and again, with no file access and no final padding
    // block, so the time is that of the cipher alone.
    for (uint64_t done = 0; done < FileBytes(); done += kChunk)
        EVP_EncryptUpdate(ctx, out.data(), &cbOut, in.data(), static_cast<int>(kChunk));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EVP_CIPHER_CTX_free(ctx);
    return s_seconds[pCipher] = seconds;
}

// With pKnownMD the digest is used as given and pszDigest serves only as the cache key; without it
// the digest is fetched by that name. Two different digests must not share a name, or the second
// would get the time of the first.
double BareDigestSeconds(const char* pszDigest, const EVP_MD* pKnownMD = nullptr)
{
    static std::map<std::string, double> s_seconds;
    auto it = s_seconds.find(pszDigest);
    if (it != s_seconds.end()) return it->second;
    std::vector<unsigned char> in(kChunk, 3);
    unsigned char digest[EVP_MAX_MD_SIZE];
    // Stays null when the caller brought a digest. EVP_MD_free accepts null, so the release below
    // fits both cases and never touches the caller's object.
    EVP_MD* pMD = pKnownMD != nullptr ? nullptr : EVP_MD_fetch(nullptr, pszDigest, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, pKnownMD != nullptr ? pKnownMD : pMD, nullptr);
    auto start = std::chrono::steady_clock::now();
    for (uint64_t done = 0; done < FileBytes(); done += kChunk)
        EVP_DigestUpdate(ctx, in.data(), kChunk);
    EVP_DigestFinal_ex(ctx, digest, nullptr);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(pMD);
    return s_seconds[pszDigest] = seconds;
}

// Runs one file operation per iteration and fills the counters.
template <typename Operation>
void RunFileOperation(benchmark::State& state, double dBareSeconds, Operation op)
{
    // The plaintext is made here at the latest, before the memory reading and the timer, so its
    // cost enters neither.
    const WorkFiles& files = Files();
    // The bare time is an argument and so was measured before this reading; its buffers do not
    // count as growth.
    double dRssBefore = PeakRssMiB();
    double dSeconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // Zero means success. On failure the function returns before the counters are set, so no
        // figures are reported for work that was not finished.
        if (op(files) != 0) {
            state.SkipWithError("operation failed");
            return;
        }
        // Wall-clock time of the operation alone, because file access is part of what is compared.
        dSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    double dPerRun = dSeconds / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(FileBytes() * state.iterations()));
    state.counters["file_MiB"] = static_cast<double>(FileBytes() >> 20);
    // Bare time over file time: 0.5 s for the primitive and 0.625 s for the file operation give
    // 0.8, that is, 80 percent of the primitive's speed.
    state.counters["vs_bare"] = dBareSeconds / dPerRun;
    state.counters["peak_rss_MiB"] = PeakRssMiB();
    state.counters["rss_growth_MiB"] = PeakRssMiB() - dRssBefore;
}

// The NID picks the cipher both for the file operation and for the yardstick. nKeySize must be the
// key length in bytes that this cipher expects, since the key buffer is made exactly that long.
void BM_SymFileEncrypt(benchmark::State& state, int nNID, int nKeySize)
{
    const EVP_CIPHER* pCipher = nullptr;
    GetEVPCipherbyNID(nNID, &pCipher);
    // The IV buffer has 16 bytes, but the length passed on is the cipher's own: 16 for SM4-CBC, 8
    // for triple DES in CBC mode and 0 for AES-ECB and RC4.
    std::vector<BYTE> key(static_cast<size_t>(nKeySize), 0x5A), iv(16, 0xA5);
    RunFileOperation(state, BareCipherSeconds(pCipher), [&](const WorkFiles& files) {
        std::string out = files.Path("encrypted");
        // Each iteration starts without the output of the one before; removing a file that does
        // not exist is no error here.
        std::filesystem::remove(out);
        FilePtr in(fopen(files.plain.c_str(), "rb"));
        CNewOutputFile target;
        if (target.Create(out.c_str()) != 0) return -1;
        int nResult =
            SymFileEncrypt(key.data(), nKeySize, iv.data(), EVP_CIPHER_get_iv_length(pCipher), nNID,
                           in.get(), target.Stream());
        // The output is committed only after the encryption succeeded. The commit lies inside the
        // timed operation, and its result decides whether the iteration counts as a success.
        return nResult != 0 ? nResult : target.Commit();
    });
}

void BM_SymFileDecrypt(benchmark::State& state, int nNID, int nKeySize)
{
    const EVP_CIPHER* pCipher = nullptr;
    GetEVPCipherbyNID(nNID, &pCipher);
    std::vector<BYTE> key(static_cast<size_t>(nKeySize), 0x5A), iv(16, 0xA5);
    int nIVSize = EVP_CIPHER_get_iv_length(pCipher);
    const WorkFiles& files = Files();
    // The ciphertext is made once, outside the timed part, and read by each iteration. It has its
    // own name, so the output of the encryption benchmark does not collide with it.
    std::string encrypted = files.Path("encrypted-for-decrypt");
    {
        // The inner scope ends both file objects before the timed runs open the ciphertext by
        // name; data still buffered in the output stream would be missing there.
        std::filesystem::remove(encrypted);
        FilePtr in(fopen(files.plain.c_str(), "rb"));
        FilePtr out(fopen(encrypted.c_str(), "wb"));
        SymFileEncrypt(key.data(), nKeySize, iv.data(), nIVSize, nNID, in.get(), out.get());
    }
    RunFileOperation(state, BareCipherSeconds(pCipher), [&](const WorkFiles& f) {
        std::string out = f.Path("decrypted");
        std::filesystem::remove(out);
        FilePtr in(fopen(encrypted.c_str(), "rb"));
        CNewOutputFile target;
        if (target.Create(out.c_str(), 0600) != 0) return -1;
        int nResult = SymFileDecrypt(key.data(), nKeySize, iv.data(), nIVSize, nNID, in.get(),
                                     target.Stream());
        return nResult != 0 ? nResult : target.Commit();
    });
    // The ciphertext is as large as the plaintext, so it is dropped as soon as the runs are over.
    // A further call of this function makes it anew.
    std::filesystem::remove(encrypted);
}

// nNID selects the digest of the file operation and pszDigest that of the yardstick. Both must
// name the same algorithm, or vs_bare compares unlike things.
void BM_CalculateFileDataHash(benchmark::State& state, int nNID, const char* pszDigest)
{
    RunFileOperation(state, BareDigestSeconds(pszDigest), [&](const WorkFiles& files) {
        FilePtr in(fopen(files.plain.c_str(), "rb"));
        // Starts as null so that the delete[] below is valid even if the call fails before it has
        // set a buffer.
        BYTE* pbDigest = nullptr;
        int cbDigest = 0;
        int nResult = CalculateFileDataHash(&pbDigest, &cbDigest, in.get(), FileBytes(), nNID);
        delete[] pbDigest;
        return nResult;
    });
}

// The test fixtures: certificates and keys made by the openssl command.
std::vector<BYTE> Fixture(const char* pszName)
{
    // ZELVANE_SOURCE_DIR is a string literal joined at compile time, so the fixtures are found
    // from any working directory. A file that cannot be opened yields an empty vector, not an
    // error.
    std::ifstream in(std::string(ZELVANE_SOURCE_DIR "/tests/data/codec/formats/") + pszName,
                     std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns an empty pointer when the file does not open or holds no readable key. The joined path
// is a temporary, which lives until BIO_new_file has returned.
EvpPkeyPtr LoadKey(const char* pszName)
{
    BioPtr bio(BIO_new_file(
        (std::string(ZELVANE_SOURCE_DIR "/tests/data/codec/formats/") + pszName).c_str(), "r"));
    return EvpPkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                          : nullptr);
}

// The private-key step, done by OpenSSL: one RSA or SM2 signature per file.
ErrorCode SignDigest(void* pv, const BYTE* pbyDigest, int nDigest, BYTE** ppbySig, int* pnSig)
{
    // SignFile hands its EVP_PKEY through the signing call as this untyped pointer; it is borrowed
    // here and not freed.
    auto pKey = static_cast<EVP_PKEY*>(pv);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pKey, nullptr));
    EvpMdPtr md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    // For RSA the digest type must be set, so that PKCS #1 padding wraps the value as a SHA-256
    // DigestInfo. For SM2 nothing is set and the digest is signed as it comes. No path hashes
    // again.
    bool fRSA = EVP_PKEY_is_a(pKey, "RSA");
    size_t cbSig = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        (fRSA && EVP_PKEY_CTX_set_signature_md(ctx.get(), md.get()) != 1) ||
        EVP_PKEY_sign(ctx.get(), nullptr, &cbSig, pbyDigest, static_cast<size_t>(nDigest)) != 1)
        return -1;
    // The first signing call gave an upper bound for the length. The second one sets cbSig to the
    // real length, which for a DER-encoded SM2 signature varies from one signature to the next.
    std::vector<BYTE> sig(cbSig);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &cbSig, pbyDigest, static_cast<size_t>(nDigest)) != 1)
        return -1;
    // The outputs are written only once nothing can fail any more, so a return of -1 leaves both
    // untouched. On success the caller receives an array made with new[].
    if (fRSA) {
        *ppbySig = new BYTE[cbSig];
        std::memcpy(*ppbySig, sig.data(), cbSig);
        *pnSig = static_cast<int>(cbSig);
        return 0;
    }
    // d2i_ECDSA_SIG moves the pointer it is given, so it gets a copy.
    const unsigned char* p = sig.data();
    ECDSA_SIG* pSig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(cbSig));
    if (pSig == nullptr) return -1;
    *ppbySig = new BYTE[64];
    // The DER pair becomes 64 fixed bytes, r in 0 to 31 and s in 32 to 63, both big-endian. The
    // padding matters: DER drops leading zeros, so an r of 31 bytes needs a zero byte in front, or
    // s would be read from the wrong place.
    BN_bn2binpad(ECDSA_SIG_get0_r(pSig), *ppbySig, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(pSig), *ppbySig + 32, 32);
    ECDSA_SIG_free(pSig);
    *pnSig = 64;
    return 0;
}

// Values that belong together: the certificate must match the key, and the bare digest must be the
// one the profile signs with.
struct SignerSetup {
    // Holds either an OpenSSL digest NID or SIGN_PROFILE_SM2; the code below compares it with the
    // latter to tell the two cases apart.
    int nProfile;
    const char* pszCert;
    const char* pszKey;
    const char* pszBareDigest;
};
// The registrations keep pointers to these two objects, so they need static lifetime.
const SignerSetup kRSASigner{NID_sha256, "rsa-cert.der", "rsa-key.pem", "SHA256"};
const SignerSetup kSM2Signer{SIGN_PROFILE_SM2, "sm2-cert.der", "sm2-key.pem", "SM3"};

// Shared by both signature benchmarks: the signing one times it, the verifying one calls it once
// as preparation. The private key goes along as the context argument of SignDigest. The output is
// committed only if signing returned 0.
int SignFile(const SignerSetup& setup, EVP_PKEY* pKey, const std::vector<BYTE>& cert,
             const std::string& source, const std::string& signature)
{
    std::filesystem::remove(signature);
    FilePtr in(fopen(source.c_str(), "rb"));
    CNewOutputFile out;
    if (out.Create(signature.c_str()) != 0) return -1;
    int nResult =
        SignFileToPKCS7Attached(setup.nProfile, cert.data(), static_cast<int>(cert.size()),
                                in.get(), SignDigest, pKey, out.Stream(), nullptr);
    return nResult != 0 ? nResult : out.Commit();
}

// Null makes BareDigestSeconds fetch the digest by name, as for RSA with SHA256. For SM2 the
// object from FetchSM3 is used directly.
const EVP_MD* BareDigestOf(const SignerSetup& setup)
{
    return setup.nProfile == SIGN_PROFILE_SM2 ? FetchSM3() : nullptr;
}

void BM_SignFileToPKCS7Attached(benchmark::State& state, const SignerSetup* pSetup)
{
    EvpPkeyPtr key = LoadKey(pSetup->pszKey);
    std::vector<BYTE> cert = Fixture(pSetup->pszCert);
    // Key and certificate are loaded before this call, so reading and parsing them is not part of
    // the timed operation.
    RunFileOperation(state, BareDigestSeconds(pSetup->pszBareDigest, BareDigestOf(*pSetup)),
                     [&](const WorkFiles& files) {
                         return SignFile(*pSetup, key.get(), cert, files.plain,
                                         files.Path("signed.p7"));
                     });
}

void BM_VerifyFileSignature(benchmark::State& state, const SignerSetup* pSetup)
{
    EvpPkeyPtr key = LoadKey(pSetup->pszKey);
    std::vector<BYTE> cert = Fixture(pSetup->pszCert);
    const WorkFiles& files = Files();
    std::string signature = files.Path("verify.p7");
    // Without a signed file there is nothing to verify, so the benchmark is skipped and not timed
    // on an error path.
    if (SignFile(*pSetup, key.get(), cert, files.plain, signature) != 0) {
        state.SkipWithError("signing failed");
        return;
    }
    RunFileOperation(state, BareDigestSeconds(pSetup->pszBareDigest, BareDigestOf(*pSetup)),
                     [&](const WorkFiles&) {
                         // The file is opened anew in each iteration, so every verification reads
                         // from the start.
                         FilePtr fp(fopen(signature.c_str(), "rb"));
                         return pSetup->nProfile == SIGN_PROFILE_SM2
                                    ? VerifyFileSignature_PKCS7Attached(fp.get())
                                    : VerifyFileRSASignature_PKCS7Attached(fp.get());
                     });
    std::filesystem::remove(signature);
}

void BM_EncryptFileToDerCMSEnvelope(benchmark::State& state)
{
    std::vector<BYTE> cert = Fixture("sm2-cert.der");
    // The yardstick covers the content cipher alone. Wrapping the session key for the recipient
    // and encoding the envelope are part of the timed call and lower vs_bare, though their share
    // shrinks as the file grows.
    RunFileOperation(state, BareCipherSeconds(FetchSM4CBC()), [&](const WorkFiles& files) {
        std::string out = files.Path("envelope");
        std::filesystem::remove(out);
        FilePtr in(fopen(files.plain.c_str(), "rb"));
        CNewOutputFile target;
        if (target.Create(out.c_str()) != 0) return -1;
        int nResult = EncryptFileToDerCMSEnvelope(cert.data(), static_cast<int>(cert.size()),
                                                  in.get(), target.Stream());
        return nResult != 0 ? nResult : target.Commit();
    });
}

// Opens an envelope file: the session key through OpenSSL's SM2, the content streamed.
void BM_DecryptFileEnvelopeContent(benchmark::State& state)
{
    std::vector<BYTE> cert = Fixture("sm2-cert.der");
    EvpPkeyPtr key = LoadKey("sm2-key.pem");
    const WorkFiles& files = Files();
    std::string envelope = files.Path("envelope-for-decrypt");
    {
        // Makes the envelope once, untimed, and ends both file objects before the runs read it.
        std::filesystem::remove(envelope);
        FilePtr in(fopen(files.plain.c_str(), "rb"));
        FilePtr out(fopen(envelope.c_str(), "wb"));
        EncryptFileToDerCMSEnvelope(cert.data(), static_cast<int>(cert.size()), in.get(),
                                    out.get());
    }
    RunFileOperation(state, BareCipherSeconds(FetchSM4CBC()), [&](const WorkFiles& f) {
        // This stream serves both steps: the decoder reads the envelope's structure from it, and
        // the content decryption later gets the same stream with the content node. It must stay
        // open until then.
        FilePtr in(fopen(envelope.c_str(), "rb"));
        BYTE *pbyKey = nullptr, *pbyIV = nullptr;
        int nKey = 0, nIV = 0;
        NodeEx* pContent = nullptr;
        int nResult = Decode_CMSEnvelopeFile(in.get(), nullptr, nullptr, &pbyKey, &nKey, nullptr,
                                             nullptr, nullptr, nullptr, &pbyIV, &nIV, &pContent);
        // Ownership is taken before the result is checked, so whatever the decoder has allocated
        // is released on failure too. The arrays need delete[] and the node plain delete, as these
        // types provide.
        std::unique_ptr<BYTE[]> encryptedKey(pbyKey), iv(pbyIV);
        std::unique_ptr<NodeEx> content(pContent);
        if (nResult != 0) return nResult;
        BYTE abySessionKey[64];
        // In: the room in the buffer. Out: the real length of the session key, which is what the
        // content decryption is given.
        size_t cbSessionKey = sizeof(abySessionKey);
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
        if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
            EVP_PKEY_decrypt(ctx.get(), abySessionKey, &cbSessionKey, pbyKey,
                             static_cast<size_t>(nKey)) != 1)
            return -1;
        std::string out = f.Path("opened");
        std::filesystem::remove(out);
        CNewOutputFile target;
        if (target.Create(out.c_str(), 0600) != 0) return -1;
        nResult =
            DecryptFileEnvelopeContent(pbyIV, nIV, abySessionKey, static_cast<int>(cbSessionKey),
                                       in.get(), content.get(), target.Stream());
        // A plain memset on an array about to go out of scope may be optimised away;
        // OPENSSL_cleanse is not.
        OPENSSL_cleanse(abySessionKey, sizeof(abySessionKey));
        return nResult != 0 ? nResult : target.Commit();
    });
    std::filesystem::remove(envelope);
}

} // namespace

BENCHMARK_CAPTURE(BM_SignFileToPKCS7Attached, rsa_sha256, &kRSASigner)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SignFileToPKCS7Attached, sm2_sm3, &kSM2Signer)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VerifyFileSignature, rsa_sha256, &kRSASigner)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VerifyFileSignature, sm2_sm3, &kSM2Signer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptFileToDerCMSEnvelope)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptFileEnvelopeContent)->Unit(benchmark::kMillisecond);
// The last argument is the key length in bytes: 16 for SM4, 24 for the three 8-byte DES keys, 32
// for AES-256, and 16 for RC4, which accepts other lengths as well.
BENCHMARK_CAPTURE(BM_SymFileEncrypt, sm4_cbc, SMNID_SM4_CBC, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SymFileDecrypt, sm4_cbc, SMNID_SM4_CBC, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SymFileEncrypt, des_ede3_cbc, NID_des_ede3_cbc, 24)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SymFileEncrypt, aes_256_ecb, NID_aes_256_ecb, 32)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SymFileEncrypt, rc4, NID_rc4, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CalculateFileDataHash, sha256, NID_sha256, "SHA256")
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
