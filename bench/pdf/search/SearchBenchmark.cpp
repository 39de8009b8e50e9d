// Text search over a document of ZELVANE_BENCH_PAGES pages (300 by default) of dense text, for a
// word it does not hold, so that every page is looked at:
// - "first/ours": opening the document and the first pass, each page's text extracted on the
//   way, against "first/pdftotext": `pdftotext FILE /dev/null` as a whole process, start-up
//   included, by its CPU time (the best of three runs each);
// - "repeat/ours": the same search again over the extracted texts (the pages known to hold no
//   match are skipped).
#include "bench/common/RatioReporter.h"
#include "pdf/engine/PageTextCache.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/TextSearch.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kDefaultPages = 300;
constexpr int kRuns = 3;
constexpr const char16_t* kAbsent = u"zyzzogeton";

struct Setup {
    TempDir dir;
    std::string path;
};

Setup& Shared()
{
    static Setup s;
    return s;
}

// Fifty lines of a dozen words a page, in the base font.
bool MakeDocument(const std::string& path, int pages)
{
    static const char* const kWords[] = {"search", "the",   "text",  "of",     "every", "page",
                                         "for",    "words", "that",  "appear", "once",  "again",
                                         "quick",  "brown", "lines", "signed", "seal",  "form"};
    PdfWriter w = PdfWriter::Pages(pages);
    const int font = 3 + 2 * pages;
    unsigned seed = 1;
    for (int i = 0; i < pages; i++) {
        std::string content = "BT /F1 9 Tf 11 TL 50 760 Td";
        for (int line = 0; line < 50; line++) {
            std::string text;
            for (int word = 0; word < 12; word++) {
                seed = seed * 1103515245 + 12345;
                text += std::string(word ? " " : "") + kWords[(seed >> 16) % std::size(kWords)];
            }
            content += " (" + text + ") Tj T*";
        }
        content += " ET\n";
        w.Set(3 + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
                     "<< /F1 " +
                         std::to_string(font) + " 0 R >> >> /Contents " +
                         std::to_string(3 + pages + i) + " 0 R >>");
        w.SetStream(3 + pages + i, "<< >>", content);
    }
    w.Set(font, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    return w.Write(path);
}

std::u16string Wide(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

// The document, or null after marking the benchmark failed.
std::unique_ptr<BaseEngine> Open(benchmark::State& state)
{
    std::unique_ptr<BaseEngine> engine(
        PdfEngine::CreateFromFile(Wide(Shared().path).c_str(), nullptr));
    if (!engine) state.SkipWithError("cannot open the document");
    return engine;
}

void FirstPass(benchmark::State& state)
{
    for (auto _ : state) {
        std::unique_ptr<BaseEngine> engine = Open(state);
        if (!engine) return;
        PageTextCache cache(engine.get());
        TextSearch search(engine.get(), &cache);
        if (search.FindFirst(1, kAbsent) != nullptr) state.SkipWithError("found the absent word");
    }
}

void RepeatedPass(benchmark::State& state)
{
    std::unique_ptr<BaseEngine> engine = Open(state);
    if (!engine) return;
    PageTextCache cache(engine.get());
    TextSearch search(engine.get(), &cache);
    search.FindFirst(1, kAbsent);
    for (auto _ : state)
        benchmark::DoNotOptimize(search.FindFirst(1, kAbsent));
}

// The CPU time of pdftotext writing the file's text to /dev/null.
void Pdftotext(benchmark::State& state)
{
    for (auto _ : state) {
        const pid_t pid = fork();
        if (pid < 0) {
            state.SkipWithError("cannot start pdftotext");
            return;
        }
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, STDERR_FILENO);
            execlp("pdftotext", "pdftotext", "-q", Shared().path.c_str(), "/dev/null", nullptr);
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("pdftotext failed");
            return;
        }
        const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
        state.SetIterationTime(seconds(usage.ru_utime) + seconds(usage.ru_stime));
    }
}

double Best(const std::vector<double>& v)
{
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const char* pagesText = std::getenv("ZELVANE_BENCH_PAGES");
    const int pages = pagesText != nullptr ? std::max(1, std::atoi(pagesText)) : kDefaultPages;
    Shared().path = Shared().dir.Path() + "/search.pdf";
    if (!MakeDocument(Shared().path, pages)) {
        std::fprintf(stderr, "bench_pdf_search: cannot make the document\n");
        return 1;
    }
    benchmark::RegisterBenchmark("first/ours", FirstPass)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(kRuns)
        ->ComputeStatistics("best", Best)
        ->ReportAggregatesOnly();
    benchmark::RegisterBenchmark("first/pdftotext", Pdftotext)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(kRuns)
        ->ComputeStatistics("best", Best)
        ->ReportAggregatesOnly();
    benchmark::RegisterBenchmark("repeat/ours", RepeatedPass)->Unit(benchmark::kMicrosecond);
    RatioReporter reporter("pdftotext");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
