// JPEG XR pictures (JxrEncApp, lossless, 24-bit) decoded whole in their own layout: through the
// imaging component, which hands each picture to its decoding program (started anew after a
// number of pictures) and maps the pixels it wrote, against the codec called in this process as
// the component once did.
// Both by the time on the clock, since the program's work is not this process's CPU time, and
// by the CPU time of this process and its children; the difference is what confining the codec
// costs a picture. 1000 x 1000 is the megapixel the cost is judged on; 8 x 5 shows the cost of
// the exchange with the program alone.
#include "bench/common/RatioReporter.h"
#include "platform/com/ComObject.h"
#include "platform/wic/Wincodec.h"
#include "tests/support/CommandRun.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

bool DecodeJxrInProcess(const std::string& bytes, unsigned char* pixels, int width, int height);

namespace {

struct Size {
    int width, height;
};
constexpr Size kMegapixel{1000, 1000}, kTiny{8, 5};

// The picture of that size, made once.
const std::string& Picture(Size size)
{
    static TempDir dir;
    static std::map<int, std::string> made;
    auto [it, fresh] = made.try_emplace(size.width * 100000 + size.height);
    if (fresh) {
        const std::string name = dir.Path() + "/" + std::to_string(size.width);
        RunCommandLine("convert -size " + std::to_string(size.width) + "x" +
                       std::to_string(size.height) + " -seed 7 plasma:fractal BMP3:" + name +
                       ".bmp && JxrEncApp -i " + name + ".bmp -o " + name +
                       ".jxr -q 1 >/dev/null 2>&1");
        it->second = ReadFile(name + ".jxr");
    }
    return it->second;
}

// CPU time of this process and of its children, in seconds: those waited for, and those still
// running (the component keeps its decoding programs for the next pictures), read from /proc.
double CpuSeconds()
{
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        total +=
            u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    const std::string self = std::to_string(getpid());
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // After the command's name in parentheses: state, parent, ... utime and stime are
        // fields 14 and 15 of the line.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state, parent, skip;
        fields >> state >> parent;
        if (parent != self) continue;
        for (int i = 0; i < 9; ++i)
            fields >> skip;
        double user = 0, system = 0;
        fields >> user >> system;
        total += (user + system) / tick;
    }
    return total;
}

template <typename Decode> void Timed(benchmark::State& state, Size size, Decode decode)
{
    const std::string& bytes = Picture(size);
    if (bytes.empty()) {
        state.SkipWithError("convert or JxrEncApp failed");
        return;
    }
    std::vector<unsigned char> pixels(size_t(size.width) * size.height * 3);
    const double cpuBefore = CpuSeconds();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!decode(bytes, pixels)) {
            state.SkipWithError("decoding failed");
            return;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // The program's CPU time too, which the wall time of a loaded machine hides in its noise.
    state.counters["cpu_ms_with_children"] =
        (CpuSeconds() - cpuBefore) * 1000 / static_cast<double>(state.iterations());
}

void ThroughComponent(benchmark::State& state, Size size)
{
    CoInitialize(nullptr);
    zelvane::com::ComPtr<IWICImagingFactory> factory;
    CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_ALL, IID_IWICImagingFactory,
                     factory.PutVoid());
    // The stream a caller hands in, made once: the component reads it from its start each time.
    const std::string& picture = Picture(size);
    zelvane::com::ComPtr<IStream> stream;
    ULONG written = 0;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put())) ||
        FAILED(stream->Write(picture.data(), static_cast<ULONG>(picture.size()), &written))) {
        state.SkipWithError("no stream");
        return;
    }
    Timed(state, size, [&](const std::string&, std::vector<unsigned char>& pixels) {
        zelvane::com::ComPtr<IWICBitmapDecoder> decoder;
        zelvane::com::ComPtr<IWICBitmapFrameDecode> frame;
        return SUCCEEDED(factory->CreateDecoderFromStream(
                   stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.Put())) &&
               SUCCEEDED(decoder->GetFrame(0, frame.Put())) &&
               SUCCEEDED(frame->CopyPixels(nullptr, static_cast<UINT>(size.width * 3),
                                           static_cast<UINT>(pixels.size()), pixels.data()));
    });
    factory = {};
    CoUninitialize();
}

void InThisProcess(benchmark::State& state, Size size)
{
    Timed(state, size, [size](const std::string& bytes, std::vector<unsigned char>& pixels) {
        return DecodeJxrInProcess(bytes, pixels.data(), size.width, size.height);
    });
}

} // namespace

int main(int argc, char** argv)
{
    for (Size size : {kMegapixel, kTiny}) {
        const std::string name =
            "jxr-" + std::to_string(size.width) + "x" + std::to_string(size.height);
        benchmark::RegisterBenchmark((name + "/ours").c_str(), ThroughComponent, size)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2);
        benchmark::RegisterBenchmark((name + "/in-process").c_str(), InThisProcess, size)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("in-process");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    std::printf("(the difference of the two times is the cost of decoding out of process)\n");
    benchmark::Shutdown();
    return 0;
}
