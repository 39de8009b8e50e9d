// One round trip of a large file (ZELVANE_BENCH_FILE_MIB MiB, default 1024) through the SM2 file
// envelope of the extended edition: EncryptFileToDerCMSEnvelope to the certificate of an SM2 file
// certificate, then DecryptDerCMSEnvelopeFile with that file certificate, in both session-key
// forms. Reports the time per round trip, the process's peak resident memory and how far it grew
// during the runs ("rss_growth_MiB": 0 when memory does not grow with the file). The file
// certificate is made with the openssl command line at start.
#include "agent/quessa/SM2EnvelopeKernels.h"
#include "sdk/codec/DataEncryption.h"
#include "sdk/codec/FileStream.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kPin[] = "bench-pin";

uint64_t FileBytes()
{
    const char* mib = std::getenv("ZELVANE_BENCH_FILE_MIB");
    return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

double PeakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::vector<BYTE> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The plaintext, an SM2 recipient certificate (DER) and its SM2 file certificate (Base64 text of
// the key under SM4-CBC with SM3(PIN || 00000001) as key and IV, beside the certificate).
struct Work {
    std::filesystem::path dir;
    bool bReady = false;
    Work()
    {
        dir = std::filesystem::temp_directory_path() /
              ("zelvane-quessa-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::string script = R"SH(set -e; cd '@DIR@'
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out r.key 2>/dev/null
openssl req -x509 -new -key r.key -sm3 -subj /CN=bench -days 2 -outform DER -out r.der \
    -addext keyUsage=critical,keyEncipherment -addext subjectKeyIdentifier=hash 2>/dev/null
d=$(openssl pkey -in r.key -text -noout | awk '/^priv:/{p=1;next} /^pub:/{p=0} p' | tr -d ' :\n')
d=$(printf '%064s' "$d" | tr ' ' 0 | tail -c 64)
kdf=$({ printf '%s' '@PIN@'; printf '\x00\x00\x00\x01'; } | openssl dgst -sm3 -binary | xxd -p -c 64)
printf '%s' "$d" | xxd -r -p | openssl enc -sm4-cbc -K "${kdf:0:32}" -iv "${kdf:32:32}" -out d.enc
printf '%s\n' asn1=SEQUENCE:pfx [pfx] version=INTEGER:1 priv=SEQUENCE:priv pub=SEQUENCE:pub \
    [priv] id=OID:1.2.156.10197.6.1.4.2.1 alg=OID:1.2.156.10197.1.104 \
    "key=FORMAT:HEX,OCTETSTRING:$(xxd -p -c 1000 d.enc)" [pub] id=OID:1.2.156.10197.6.1.4.2.1 \
    "cert=FORMAT:HEX,OCTETSTRING:$(xxd -p -c 100000 r.der)" >pfx.cnf
openssl asn1parse -genconf pfx.cnf -out pfx.der >/dev/null
base64 -w0 pfx.der >r.sm2
head -c @BYTES@ /dev/urandom >plain
)SH";
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"@DIR@", dir.string()},
                                       {"@PIN@", kPin},
                                       {"@BYTES@", std::to_string(FileBytes())}})
            script.replace(script.find(from), from.size(), to);
        const std::string path = Path("make.sh");
        std::ofstream(path) << script;
        bReady = std::system(("bash '" + path + "'").c_str()) == 0;
    }
    ~Work()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string Path(const char* name) const { return (dir / name).string(); }
};

void BM_SM2FileEnvelopeRoundTrip(benchmark::State& state, int fSM2EncEncodedType)
{
    static Work work;
    if (!work.bReady) {
        state.SkipWithError("the SM2 file certificate or the plaintext was not made");
        return;
    }
    const std::vector<BYTE> cert = ReadAll(work.Path("r.der"));
    const double dRssBefore = PeakRssMiB();
    for (auto _ : state) {
        const std::string envelope = work.Path("envelope"), back = work.Path("back");
        std::filesystem::remove(envelope);
        std::filesystem::remove(back);
        FilePtr plain(fopen(work.Path("plain").c_str(), "rb"));
        FilePtr out(fopen(envelope.c_str(), "wb"));
        if (EncryptFileToDerCMSEnvelope(cert.data(), static_cast<int>(cert.size()), plain.get(),
                                        out.get(), fSM2EncEncodedType) != 0 ||
            fflush(out.get()) != 0) {
            state.SkipWithError("EncryptFileToDerCMSEnvelope failed");
            return;
        }
        out.reset();
        FilePtr in(fopen(envelope.c_str(), "rb"));
        FilePtr pfx(fopen(work.Path("r.sm2").c_str(), "rb"));
        FilePtr target(fopen(back.c_str(), "wb"));
        if (DecryptDerCMSEnvelopeFile(kPin, target.get(), in.get(), pfx.get(),
                                      fSM2EncEncodedType) != 0) {
            state.SkipWithError("DecryptDerCMSEnvelopeFile failed");
            return;
        }
        target.reset();
        if (std::filesystem::file_size(back) != FileBytes()) {
            state.SkipWithError("the plaintext came back with another size");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(FileBytes() * state.iterations()));
    state.counters["file_MiB"] = static_cast<double>(FileBytes() >> 20);
    state.counters["peak_rss_MiB"] = PeakRssMiB();
    state.counters["rss_growth_MiB"] = PeakRssMiB() - dRssBefore;
}

BENCHMARK_CAPTURE(BM_SM2FileEnvelopeRoundTrip, raw_key, SM2_ENC_ENCODED_RAW)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_SM2FileEnvelopeRoundTrip, der_key, SM2_ENC_ENCODED_DER)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
