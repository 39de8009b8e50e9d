// A small request's round trip through the running host, against a program that only echoes
// the frame back, both over a pipe. Prints the ratio host / echo.
#include "tests/support/PipeProcess.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr std::string_view kRequest =
    R"({"function":"GetLastErrorDesc","params":[],"randomId":"bench-0001"})";

void RoundTrip(benchmark::State& state, const char* program)
{
    PipeProcess peer(program, {"LC_ALL=C"});
    if (!peer.Started()) {
        state.SkipWithError("cannot start the program");
        return;
    }
    // One exchange before the clock runs: the host's start (its modules, its profile) is no
    // part of a round trip, and would be the whole of the first timed one.
    if (!peer.WriteFrame(kRequest) || !peer.ReadFrame()) {
        state.SkipWithError("the conversation broke off");
        return;
    }
    for (auto _ : state) {
        if (!peer.WriteFrame(kRequest) || !peer.ReadFrame()) {
            state.SkipWithError("the conversation broke off");
            break;
        }
    }
    peer.CloseInput();
    peer.Wait();
}

void BM_HostRoundTrip(benchmark::State& state)
{
    RoundTrip(state, ZELVANE_HOST_PROGRAM);
}
void BM_EchoRoundTrip(benchmark::State& state)
{
    RoundTrip(state, ZELVANE_ECHO_PROGRAM);
}
BENCHMARK(BM_HostRoundTrip)->MinTime(2.0);
BENCHMARK(BM_EchoRoundTrip)->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            m_times[name.substr(0, name.find('/'))] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double Time(const std::string& name) const
    {
        auto it = m_times.find(name);
        return it != m_times.end() ? it->second : 0;
    }

private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double host = reporter.Time("BM_HostRoundTrip");
    double echo = reporter.Time("BM_EchoRoundTrip");
    if (host > 0 && echo > 0)
        std::printf("round trip host / echo: %.2f (goal: within 2)\n", host / echo);
    benchmark::Shutdown();
    return 0;
}
