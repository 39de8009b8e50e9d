// The file operations stream: a file of ZELVANE_BENCH_FILE_MIB MiB (default 500) is encrypted,
// decrypted and hashed, and each run reports its throughput against the bare EVP cipher or
// digest over the same bytes in memory ("vs_bare", 1.0 = as fast as the primitive) and how far
// the process's peak resident memory grew ("rss_growth_MiB", 0 when memory does not grow with
// the file).
#include "sdk/codec/FileStream.h"
#include "sdk/codec/RSADataEncryption.h"
#include "sdk/codec/RSADataSigning.h"
#include "sdk/codec/SMAlgorithms.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr size_t kChunk = 16384;

uint64_t FileBytes()
{
    const char* mib = std::getenv("ZELVANE_BENCH_FILE_MIB");
    return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 500) << 20;
}

double PeakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The work folder with the large plaintext, made once and removed at exit.
struct WorkFiles {
    std::filesystem::path dir;
    std::string plain;
    WorkFiles()
    {
        dir =
            std::filesystem::temp_directory_path() / ("zelvane-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        plain = (dir / "plain").string();
        FilePtr fp(fopen(plain.c_str(), "wb"));
        std::vector<unsigned char> block(1 << 20);
        unsigned x = 1;
        for (uint64_t left = FileBytes(); left > 0;
             left -= std::min<uint64_t>(left, block.size())) {
            for (auto& b : block)
                b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 16);
            fwrite(block.data(), 1, std::min<uint64_t>(left, block.size()), fp.get());
        }
    }
    ~WorkFiles()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string Path(const char* name) const { return (dir / name).string(); }
};

const WorkFiles& Files()
{
    static WorkFiles files;
    return files;
}

// Seconds the bare primitive needs for the file's size in 16 KiB steps over one buffer.
double BareCipherSeconds(const EVP_CIPHER* pCipher)
{
    static std::map<const EVP_CIPHER*, double> s_seconds;
    auto it = s_seconds.find(pCipher);
    if (it != s_seconds.end()) return it->second;
    std::vector<unsigned char> key(64, 1), iv(32, 2), in(kChunk, 3), out(kChunk + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, pCipher, nullptr, key.data(), iv.data());
    auto start = std::chrono::steady_clock::now();
    int cbOut = 0;
    for (uint64_t done = 0; done < FileBytes(); done += kChunk)
        EVP_EncryptUpdate(ctx, out.data(), &cbOut, in.data(), static_cast<int>(kChunk));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EVP_CIPHER_CTX_free(ctx);
    return s_seconds[pCipher] = seconds;
}

double BareDigestSeconds(const char* pszDigest)
{
    static std::map<std::string, double> s_seconds;
    auto it = s_seconds.find(pszDigest);
    if (it != s_seconds.end()) return it->second;
    std::vector<unsigned char> in(kChunk, 3);
    unsigned char digest[EVP_MAX_MD_SIZE];
    EVP_MD* pMD = EVP_MD_fetch(nullptr, pszDigest, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, pMD, nullptr);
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
    const WorkFiles& files = Files();
    double dRssBefore = PeakRssMiB();
    double dSeconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (op(files) != 0) {
            state.SkipWithError("operation failed");
            return;
        }
        dSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    double dPerRun = dSeconds / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(FileBytes() * state.iterations()));
    state.counters["file_MiB"] = static_cast<double>(FileBytes() >> 20);
    state.counters["vs_bare"] = dBareSeconds / dPerRun;
    state.counters["peak_rss_MiB"] = PeakRssMiB();
    state.counters["rss_growth_MiB"] = PeakRssMiB() - dRssBefore;
}

void BM_SymFileEncrypt(benchmark::State& state, int nNID, int nKeySize)
{
    const EVP_CIPHER* pCipher = nullptr;
    GetEVPCipherbyNID(nNID, &pCipher);
    std::vector<BYTE> key(static_cast<size_t>(nKeySize), 0x5A), iv(16, 0xA5);
    RunFileOperation(state, BareCipherSeconds(pCipher), [&](const WorkFiles& files) {
        std::string out = files.Path("encrypted");
        std::filesystem::remove(out);
        FilePtr in(fopen(files.plain.c_str(), "rb"));
        CNewOutputFile target;
        if (target.Create(out.c_str()) != 0) return -1;
        int nResult =
            SymFileEncrypt(key.data(), nKeySize, iv.data(), EVP_CIPHER_get_iv_length(pCipher), nNID,
                           in.get(), target.Stream());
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
    std::string encrypted = files.Path("encrypted-for-decrypt");
    {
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
    std::filesystem::remove(encrypted);
}

void BM_CalculateFileDataHash(benchmark::State& state, int nNID, const char* pszDigest)
{
    RunFileOperation(state, BareDigestSeconds(pszDigest), [&](const WorkFiles& files) {
        FilePtr in(fopen(files.plain.c_str(), "rb"));
        BYTE* pbDigest = nullptr;
        int cbDigest = 0;
        int nResult = CalculateFileDataHash(&pbDigest, &cbDigest, in.get(), FileBytes(), nNID);
        delete[] pbDigest;
        return nResult;
    });
}

} // namespace

BENCHMARK_CAPTURE(BM_SymFileEncrypt, sm4_cbc, NID_CHINA_SM4_CBC, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SymFileDecrypt, sm4_cbc, NID_CHINA_SM4_CBC, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SymFileEncrypt, des_ede3_cbc, NID_des_ede3_cbc, 24)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SymFileEncrypt, aes_256_ecb, NID_aes_256_ecb, 32)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SymFileEncrypt, rc4, NID_rc4, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CalculateFileDataHash, sha256, NID_sha256, "SHA256")
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
