// A file envelope and its decryption, 500 MiB by default (ZELVANE_BENCH_MIB), through the
// streaming engine as the file envelopes drive it (4 MiB blocks, recipient chosen after the
// first block) and through OpenSSL's CMS functions as the reference (streamed encoding, whole
// message in memory when decoding). Each run is a child process, so that its peak resident
// memory is its own; the ratios ours / OpenSSL follow the table.
#include "platform/core/WinError.h"
#include "platform/crypt/msg/CryptMsgStream.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Setup {
    std::string dir, plain;
    ULONGLONG cbPlain = 0;
    X509* pCert = nullptr;
    EVP_PKEY* pKey = nullptr;
};

Setup& Shared()
{
    static Setup s;
    return s;
}

template <typename T>
T* ReadPem(const std::string& path, T* (*pfnRead)(FILE*, T**, pem_password_cb*, void*))
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    T* p = pfnRead(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return p;
}

bool Prepare()
{
    Setup& s = Shared();
    const char* mib = std::getenv("ZELVANE_BENCH_MIB");
    s.cbPlain = static_cast<ULONGLONG>(mib != nullptr ? std::atoi(mib) : 500) << 20;
    const std::string data = std::string(ZELVANE_SOURCE_DIR) + "/tests/data/crypt/msg/";
    s.pCert = ReadPem(data + "alice-cert.pem", PEM_read_X509);
    s.pKey = ReadPem(data + "alice-key.pem", PEM_read_PrivateKey);
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelvane-bench-XXXXXX").string();
    if (s.pCert == nullptr || s.pKey == nullptr || mkdtemp(tmpl.data()) == nullptr) return false;
    s.dir = tmpl;
    s.plain = s.dir + "/plain";
    FILE* f = std::fopen(s.plain.c_str(), "wb");
    std::vector<unsigned char> block(ENVELOPE_FILE_BLOCK_SIZE);
    RAND_bytes(block.data(), static_cast<int>(block.size()));
    for (ULONGLONG done = 0; f != nullptr && done < s.cbPlain; done += block.size())
        std::fwrite(block.data(), 1, std::min<ULONGLONG>(block.size(), s.cbPlain - done), f);
    return f != nullptr && std::fclose(f) == 0;
}

ULONGLONG FileSize(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<ULONGLONG>(st.st_size) : 0;
}

BOOL WriteOut(const void* pvArg, BYTE* pb, DWORD cb, BOOL)
{
    const int fd = *static_cast<const int*>(pvArg);
    for (DWORD done = 0; done < cb;) {
        const ssize_t n = write(fd, pb + done, cb - done);
        if (n <= 0) return FALSE;
        done += static_cast<DWORD>(n);
    }
    return TRUE;
}

HRESULT ToEncoder(void* pv, const BYTE* pb, DWORD cb, BOOL fFinal)
{
    return static_cast<CEnvelopeStreamEncoder*>(pv)->Update(pb, cb, fFinal);
}

// As the file envelopes open: each block fed, the recipient chosen once the header is read.
HRESULT ToDecoder(void* pv, const BYTE* pb, DWORD cb, BOOL fFinal)
{
    auto* pDecoder = static_cast<CEnvelopeStreamDecoder*>(pv);
    HRESULT hr = pDecoder->Update(pb, cb, fFinal);
    if (FAILED(hr) || !pDecoder->IsHeaderReady()) return hr;
    CEvpContentKeyDecryptor key(Shared().pKey);
    hr = pDecoder->Decrypt(0, key);
    return hr == CRYPT_E_ALREADY_DECRYPTED ? S_OK : hr;
}

bool OursEnvelope(const char* oid, const std::string& in, const std::string& out)
{
    const int fdIn = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    int fdOut = open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    CmsEnvelopeEncodeInfo info;
    info.contentEncryptionOid = oid;
    info.recipients.emplace_back();
    if (FAILED(CmsRecipientFromCertificate(Shared().pCert, CMS_RECIPIENT_ID_KEY_IDENTIFIER,
                                           &info.recipients.back())))
        return false;
    const CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, &WriteOut, &fdOut};
    std::unique_ptr<CEnvelopeStreamEncoder> encoder;
    return fdIn >= 0 && fdOut >= 0 &&
           SUCCEEDED(CEnvelopeStreamEncoder::Create(info, &stream, &encoder)) &&
           SUCCEEDED(FeedFileInBlocks(fdIn, FileSize(in), ENVELOPE_FILE_BLOCK_SIZE, &ToEncoder,
                                      encoder.get())) &&
           close(fdOut) == 0;
}

bool OursOpen(const std::string& in, const std::string& out)
{
    const int fdIn = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    int fdOut = open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, &WriteOut, &fdOut};
    CEnvelopeStreamDecoder decoder(&stream);
    return fdIn >= 0 && fdOut >= 0 &&
           SUCCEEDED(FeedFileInBlocks(fdIn, FileSize(in), ENVELOPE_FILE_BLOCK_SIZE, &ToDecoder,
                                      &decoder)) &&
           decoder.IsComplete() && close(fdOut) == 0;
}

const EVP_CIPHER* ReferenceCipher(const char* oid)
{
    return std::string(oid) == CMS_OID_RC4 ? EVP_CIPHER_fetch(nullptr, "RC4", nullptr)
                                           : EVP_des_ede3_cbc();
}

bool ReferenceEnvelope(const char* oid, const std::string& in, const std::string& out)
{
    BIO* bin = BIO_new_file(in.c_str(), "rb");
    BIO* bout = BIO_new_file(out.c_str(), "wb");
    STACK_OF(X509)* certs = sk_X509_new_null();
    sk_X509_push(certs, Shared().pCert);
    const int flags = CMS_BINARY | CMS_STREAM;
    CMS_ContentInfo* cms = CMS_encrypt(certs, bin, ReferenceCipher(oid), flags);
    const bool ok =
        cms != nullptr && i2d_CMS_bio_stream(bout, cms, bin, flags) == 1 && BIO_flush(bout) == 1;
    CMS_ContentInfo_free(cms);
    sk_X509_free(certs);
    BIO_free(bin);
    BIO_free(bout);
    return ok;
}

bool ReferenceOpen(const std::string& in, const std::string& out)
{
    BIO* bin = BIO_new_file(in.c_str(), "rb");
    BIO* bout = BIO_new_file(out.c_str(), "wb");
    CMS_ContentInfo* cms = d2i_CMS_bio(bin, nullptr);
    const bool ok = cms != nullptr &&
                    CMS_decrypt(cms, Shared().pKey, Shared().pCert, nullptr, bout, CMS_BINARY) == 1;
    CMS_ContentInfo_free(cms);
    BIO_free(bin);
    BIO_free(bout);
    return ok;
}

struct Measure {
    double seconds = 0;
    double peakMiB = 0;
};
std::map<std::string, Measure>& Results()
{
    static std::map<std::string, Measure> m;
    return m;
}

// Runs fn in a child; the wall time and the child's peak resident memory.
template <typename Fn> bool RunChild(Fn fn, Measure* pMeasure)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) _exit(fn() ? 0 : 1);
    int status = 0;
    struct rusage ru {};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return false;
    pMeasure->seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pMeasure->peakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const char* const kCiphers[] = {CMS_OID_DES_EDE3_CBC, CMS_OID_RC4};
const char* const kCipherNames[] = {"3DES", "RC4"};

void BM_FileEnvelope(benchmark::State& state, bool fReference)
{
    const Setup& s = Shared();
    const auto i = static_cast<size_t>(state.range(0));
    const std::string name = std::string(kCipherNames[i]) + (fReference ? "/openssl" : "/ours");
    const std::string env = s.dir + "/env-" + std::to_string(i) + (fReference ? "-ref" : "");
    const std::string back = env + ".plain";
    for (auto _ : state) {
        std::filesystem::remove(env);
        std::filesystem::remove(back);
        Measure enc, dec;
        const bool ok =
            RunChild(
                [&] {
                    return fReference ? ReferenceEnvelope(kCiphers[i], s.plain, env)
                                      : OursEnvelope(kCiphers[i], s.plain, env);
                },
                &enc) &&
            RunChild([&] { return fReference ? ReferenceOpen(env, back) : OursOpen(env, back); },
                     &dec) &&
            FileSize(back) == s.cbPlain;
        if (!ok) {
            state.SkipWithError("envelope or decryption failed");
            break;
        }
        state.SetIterationTime(enc.seconds + dec.seconds);
        const double mib = static_cast<double>(s.cbPlain) / (1 << 20);
        state.counters["envelope_s"] = enc.seconds;
        state.counters["decrypt_s"] = dec.seconds;
        state.counters["envelope_MiB_per_s"] = mib / enc.seconds;
        state.counters["decrypt_MiB_per_s"] = mib / dec.seconds;
        state.counters["envelope_peak_RSS_MiB"] = enc.peakMiB;
        state.counters["decrypt_peak_RSS_MiB"] = dec.peakMiB;
        Results()[name + "/envelope"] = enc;
        Results()[name + "/decrypt"] = dec;
    }
    std::filesystem::remove(env);
    std::filesystem::remove(back);
}

} // namespace

BENCHMARK_CAPTURE(BM_FileEnvelope, ours, false)
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_FileEnvelope, openssl, true)
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    // RC4 for the reference comes from the legacy provider, next to the default one.
    OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    benchmark::Initialize(&argc, argv);
    if (!Prepare()) {
        std::fprintf(stderr, "cannot prepare the benchmark files\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nratios ours / openssl (time, peak memory):\n");
    for (const char* cipher : kCipherNames)
        for (const char* step : {"envelope", "decrypt"}) {
            const std::string tail = std::string("/") + step;
            const auto ours = Results().find(std::string(cipher) + "/ours" + tail);
            const auto ref = Results().find(std::string(cipher) + "/openssl" + tail);
            if (ours == Results().end() || ref == Results().end()) continue;
            std::printf("  %-4s %-8s time %.2f  peak memory %.3f  (%.0f MiB vs %.0f MiB)\n", cipher,
                        step, ours->second.seconds / ref->second.seconds,
                        ours->second.peakMiB / ref->second.peakMiB, ours->second.peakMiB,
                        ref->second.peakMiB);
        }
    std::filesystem::remove_all(Shared().dir);
    return 0;
}
