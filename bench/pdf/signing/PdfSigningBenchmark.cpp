// Signing a PDF with RSA-2048 and SHA-256 through the whole path a user takes (the engine opens
// the file, the writer appends the update, the file is digested, its kept bytes as the save
// reads them and the update through the segment reader, the key signs, the PKCS#7 is patched
// in) against the floor no signer can beat: SHA-256 of the file, one RSA-2048 signature with
// OpenSSL and the update's bytes written. Two documents of about 10 MiB (ZELVANE_BENCH_MIB):
// one built like a real manual of 1,000 pages (ZELVANE_BENCH_PAGES) with text, fonts, images,
// links, an outline and form fields on several pages, and one page holding an image of random
// bytes; with ZELVANE_BENCH_FILE, also a document of the user's (a real manual). The key and
// certificate come from the openssl command line. A third line per document, "durable", adds to
// the floor the signed file written out as a new file and synced, as ours must.
//
// Every line is charged the same way, as `zelvane-pdftool sign IN OUT` and `openssl dgst -sign`
// run: the document lies on the disk and is only read; the key is read from its file before the
// timed part, and its first signature (with the setup a fresh key needs) is timed; a signed
// file goes under a new name, its hidden file renamed into place, so no line pays for freeing an
// earlier file's cached pages (what a signature over the same name also pays, and the tool
// never does). The file a line made is removed before its next round, outside the time.
#include "bench/common/RatioReporter.h"
#include "pdf/base/StrUtil.h"
#include "pdf/signing/CertUtils.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/signing/SignDocument.h"
#include "platform/core/StringConv.h"
#include "tests/support/ManualPdf.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kUpdateBytes = 12 * 1024; // about what a signature's update adds

struct Setup {
    TempDir dir;
    std::string manual, noise, given, signedOut, pending, scratch, durable, pfxPath, keyPath;
    std::vector<unsigned char> pfx;
    bool ok = false;
};

Setup& Shared()
{
    static Setup s;
    return s;
}

// One page and an image stream of random bytes, so that nothing compresses the file away.
bool WriteNoise(const std::string& path, size_t bytes)
{
    std::string noise(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(noise.data()), static_cast<int>(noise.size()));
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.Set(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
             "/Resources << /XObject << /Im0 5 0 R >> >> >>");
    w.SetStream(4, "<< >>", "q 100 0 0 100 0 0 cm /Im0 Do Q");
    size_t side = 1;
    while ((side + 1) * (side + 1) * 3 <= noise.size())
        ++side;
    w.SetStream(5,
                "<< /Type /XObject /Subtype /Image /Width " + std::to_string(side) + " /Height " +
                    std::to_string(side) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 >>",
                noise);
    return w.Write(path);
}

// The manual of the given pages, its images sized so that the whole file has about the bytes.
bool WriteManual(const std::string& path, int pages, size_t bytes)
{
    ManualLayout layout;
    layout.pages = pages;
    layout.imageBytes = 0;
    const size_t rest = BuildManual(layout).size();
    layout.imageBytes = bytes > rest ? (bytes - rest) / static_cast<size_t>(pages) : 0;
    std::string file = BuildManual(layout);
    std::ofstream out(path, std::ios::binary);
    out << file;
    std::printf("manual: %d pages, %zu bytes\n", pages, file.size());
    return static_cast<bool>(out);
}

// A document as a user's file is: on the disk, not only in the page cache, where its dirty
// pages would be written out during some line's timed part.
bool SyncFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// The key from its file, as `openssl dgst -sign` reads it: a key of its own for one signature.
EVP_PKEY* LoadKey()
{
    FILE* f = std::fopen(Shared().keyPath.c_str(), "r");
    if (f == nullptr) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return key;
}

bool Prepare()
{
    Setup& s = Shared();
    setenv("ZELVANE_HOME", s.dir.Path().c_str(), 1);
    size_t mib = 10;
    if (const char* v = std::getenv("ZELVANE_BENCH_MIB")) mib = std::strtoul(v, nullptr, 10);
    int pages = 1000;
    if (const char* v = std::getenv("ZELVANE_BENCH_PAGES")) pages = std::atoi(v);
    if (const char* v = std::getenv("ZELVANE_BENCH_FILE")) s.given = v;
    s.manual = s.dir.Path() + "/manual.pdf";
    s.noise = s.dir.Path() + "/noise.pdf";
    s.signedOut = s.dir.Path() + "/signed.pdf";
    s.pending = s.dir.Path() + "/.signed.pdf.pending";
    s.durable = s.dir.Path() + "/durable.pdf";
    s.scratch = s.dir.Path() + "/scratch.bin";
    s.keyPath = s.dir.Path() + "/rsa.key";
    s.pfxPath = s.dir.Path() + "/rsa.p12";
    std::string pem = s.dir.Path() + "/rsa.pem";
    std::string make = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                       s.keyPath + " 2>/dev/null && openssl req -x509 -new -key " + s.keyPath +
                       " -sha256 -subj /CN=Bench -days 30 -addext keyUsage=digitalSignature -out " +
                       pem + " && openssl pkcs12 -export -inkey " + s.keyPath + " -in " + pem +
                       " -passout pass:pw -out " + s.pfxPath;
    if (std::system(make.c_str()) != 0) return false;
    std::ifstream in(s.pfxPath, std::ios::binary);
    s.pfx.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    s.ok = !s.pfx.empty() && pages > 0 && WriteManual(s.manual, pages, mib << 20) &&
           WriteNoise(s.noise, mib << 20) && SyncFile(s.manual) && SyncFile(s.noise);
    g_PluginCallbackTable = {};
    SetupSigningCallbacks(&g_PluginCallbackTable);
    return s.ok;
}

// The document: 0 the manual, 1 the page of noise, 2 the user's.
const std::string& Document(const benchmark::State& state)
{
    if (state.range(0) == 2) return Shared().given;
    return state.range(0) == 0 ? Shared().manual : Shared().noise;
}

// False, the benchmark skipped, without the fixture or the document.
bool Runnable(benchmark::State& state)
{
    if (!Shared().ok) {
        state.SkipWithError("no fixture");
        return false;
    }
    if (Document(state).empty()) {
        state.SkipWithError("no ZELVANE_BENCH_FILE");
        return false;
    }
    return true;
}

// One RSA signature over the digest, as openssl's dgst -sign makes it.
void SignDigestFloor(EVP_PKEY* key, const unsigned char* digest, unsigned int digestLen)
{
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    unsigned char sig[512];
    size_t sigLen = sizeof sig;
    EVP_PKEY_sign_init(pctx);
    EVP_PKEY_CTX_set_signature_md(pctx, EVP_sha256());
    EVP_PKEY_sign(pctx, sig, &sigLen, digest, digestLen);
    EVP_PKEY_CTX_free(pctx);
    benchmark::DoNotOptimize(sig);
}

// A floor's key for the round, read outside the timed part (and freed inside it, as ours frees
// its signer's); null, the benchmark skipped, without it.
EVP_PKEY* FreshKey(benchmark::State& state)
{
    EVP_PKEY* key = LoadKey();
    if (key == nullptr) state.SkipWithError("cannot read the key");
    return key;
}

// As `zelvane-pdftool sign IN OUT` signs: IN opened where it lies and only read, the signed
// copy written beside the hidden file the tool makes for OUT and renamed over it, which then
// takes OUT's name.
void SignOurs(benchmark::State& state)
{
    Setup& s = Shared();
    if (!Runnable(state)) return;
    const std::string& in = Document(state);
    for (auto _ : state) {
        state.PauseTiming();
        unlink(s.signedOut.c_str());
        int pending = open(s.pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (pending < 0 || close(pending) != 0) {
            state.SkipWithError("cannot make the hidden file");
            return;
        }
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(s.pfx.size()), s.pfx.data()};
        PCCERT_CONTEXT cert = nullptr;
        if (CreateCertContextFromPFX(&blob, u"pw", &cert) != VELM_OK) {
            state.SkipWithError("cannot import the key");
            return;
        }
        auto* handle = new CertHandle;
        AssignToCertHandle(handle, cert);
        LocalPKCS7Signer signer(&handle, HASH_NID_SHA256, 0, 0);
        state.ResumeTiming();
        WCHAR* wpath = str::ToWide(in.c_str(), CP_UTF8);
        std::unique_ptr<PdfEngineImpl> engine(
            static_cast<PdfEngineImpl*>(PdfEngine::CreateFromFile(wpath, nullptr)));
        free(wpath);
        if (engine) engine->SigningState()->signedCopyTarget = s.pending;
        // As an invisible signature is placed: into page 1's object, the page not loaded.
        SigPos pos{.pageObject = engine ? engine->GetPdfPageObject(1) : nullptr, .pageNo = 1};
        SigPos* positions[] = {&pos, nullptr};
        pdfsign::SignatureAppearance look{};
        std::string message = "cannot open the document";
        ErrorCode rc = engine ? SignDocument(engine.get(), in.c_str(), &signer, positions, nullptr,
                                             0, &look, nullptr, &message)
                              : E_FAIL;
        if (rc == VELM_OK && renameat2(AT_FDCWD, s.pending.c_str(), AT_FDCWD, s.signedOut.c_str(),
                                       RENAME_NOREPLACE) != 0) {
            rc = E_FAIL;
            message = "cannot rename the signed file";
        }
        if (rc != VELM_OK) {
            std::fprintf(stderr, "signing failed (0x%08X): %s\n", static_cast<unsigned>(rc),
                         message.c_str());
            state.SkipWithError("signing failed");
            return;
        }
    }
}

void SignFloor(benchmark::State& state)
{
    Setup& s = Shared();
    if (!Runnable(state)) return;
    std::vector<unsigned char> block(1 << 16), update(kUpdateBytes, '0');
    for (auto _ : state) {
        state.PauseTiming();
        unlink(s.scratch.c_str());
        EVP_PKEY* key = FreshKey(state);
        state.ResumeTiming();
        if (key == nullptr) break;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLen = 0;
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
        FILE* f = std::fopen(Document(state).c_str(), "rb");
        for (size_t n; f != nullptr && (n = std::fread(block.data(), 1, block.size(), f)) > 0;)
            EVP_DigestUpdate(md, block.data(), n);
        if (f != nullptr) std::fclose(f);
        EVP_DigestFinal_ex(md, digest, &digestLen);
        EVP_MD_CTX_free(md);
        SignDigestFloor(key, digest, digestLen);
        EVP_PKEY_free(key);
        FILE* out = std::fopen(s.scratch.c_str(), "wb");
        if (out != nullptr) {
            std::fwrite(update.data(), 1, update.size(), out);
            std::fclose(out);
        }
    }
}

// What the floor leaves out and a signer that never changes IN cannot: the signed file written
// out whole as a new file (the document's bytes, as digested, and the update), synced and
// renamed to its name, with its folder synced. Its line among the ratios tells how much of ours
// is that copy alone.
void SignDurableFloor(benchmark::State& state)
{
    Setup& s = Shared();
    if (!Runnable(state)) return;
    const std::string copy = s.durable + ".part";
    std::vector<unsigned char> block(1 << 16), update(kUpdateBytes, '0');
    auto writeAll = [](int fd, const unsigned char* data, size_t n) {
        for (ssize_t w; n > 0; data += w, n -= static_cast<size_t>(w))
            if ((w = write(fd, data, n)) <= 0) return false;
        return true;
    };
    for (auto _ : state) {
        state.PauseTiming();
        unlink(s.durable.c_str());
        EVP_PKEY* key = FreshKey(state);
        state.ResumeTiming();
        if (key == nullptr) break;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLen = 0;
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
        int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        FILE* f = std::fopen(Document(state).c_str(), "rb");
        bool ok = out >= 0 && f != nullptr;
        for (size_t n; ok && (n = std::fread(block.data(), 1, block.size(), f)) > 0;) {
            EVP_DigestUpdate(md, block.data(), n);
            ok = writeAll(out, block.data(), n);
        }
        if (f != nullptr) std::fclose(f);
        EVP_DigestFinal_ex(md, digest, &digestLen);
        EVP_MD_CTX_free(md);
        SignDigestFloor(key, digest, digestLen);
        EVP_PKEY_free(key);
        ok = ok && writeAll(out, update.data(), update.size()) && fsync(out) == 0;
        if (out >= 0) close(out);
        ok = ok && rename(copy.c_str(), s.durable.c_str()) == 0;
        int folder = open(s.dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            fsync(folder);
            close(folder);
        }
        if (!ok) {
            unlink(copy.c_str());
            state.SkipWithError("cannot write the copy");
            break;
        }
    }
}

BENCHMARK(SignOurs)->Name("sign-manual/ours")->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SignFloor)
    ->Name("sign-manual/floor")
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(SignDurableFloor)
    ->Name("sign-manual/durable")
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(SignOurs)->Name("sign-noise/ours")->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SignFloor)
    ->Name("sign-noise/floor")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(SignDurableFloor)
    ->Name("sign-noise/durable")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(SignOurs)->Name("sign-file/ours")->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SignFloor)->Name("sign-file/floor")->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SignDurableFloor)
    ->Name("sign-file/durable")
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!Prepare()) std::fprintf(stderr, "bench_pdf_signing: cannot make the fixture\n");
    RatioReporter reporter("floor");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
