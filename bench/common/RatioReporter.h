// Shows every benchmark run as usual and keeps the CPU times for a closing table of ratios:
// for each pair "<what>/<ours>" and "<what>/<reference>", reference time / our time, so a ratio
// above 1 means ours is faster. With repetitions the median stands for a benchmark, or its
// "best" statistic where it computes one. A benchmark that times itself (manual time, such as a
// child process it waits for) is taken by the time it reports, as its CPU time is not its own.
#pragma once

#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::string reference) : m_reference(std::move(reference)) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            const double time = run.run_name.time_type == "manual_time" ? run.GetAdjustedRealTime()
                                                                        : run.GetAdjustedCPUTime();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "best")
                m_best[name] = time;
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                m_medians[name] = time;
            else if (run.run_type == Run::RT_Iteration)
                m_times[name] = time;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios()
    {
        for (const auto& [name, time] : m_medians)
            m_times[name] = time;
        for (const auto& [name, time] : m_best)
            m_times[name] = time;
        std::printf("\n%s CPU time / our CPU time (above 1: ours is faster)\n",
                    m_reference.c_str());
        for (const auto& [name, time] : m_times) {
            auto slash = name.rfind('/');
            if (slash == std::string::npos || name.substr(slash + 1) == m_reference) continue;
            auto reference = m_times.find(name.substr(0, slash) + "/" + m_reference);
            if (reference == m_times.end() || time <= 0) continue;
            std::printf("  %-34s %6.2f\n", name.c_str(), reference->second / time);
        }
    }

private:
    std::string m_reference;
    std::map<std::string, double> m_times, m_medians, m_best;
};
