// The layout engine over a generated book of about 1,000 pages of 636 x 450 pixels (Georgia at
// 12.5): chapters of headers and justified paragraphs with emphasis, links and indents. Each run
// lays out the whole book from its start, measuring text with GDI ("gdi") and with GDI+'s
// accurate measuring ("gdiplus"); the counters give the pages and pages per second. The closing
// table gives the GDI+ time / the GDI time.
#include "bench/common/RatioReporter.h"
#include "pdf/base/mui/Mui.h"
#include "pdf/ebook/HtmlFormatter.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr float kPageDx = 636;
constexpr float kPageDy = 450;
// About 1,000 pages with GDI measuring (ZELVANE_BENCH_CHAPTERS to change).
constexpr int kDefaultChapters = 222;

const std::string& Book()
{
    static const std::string book = [] {
        int chapters = kDefaultChapters;
        if (const char* env = std::getenv("ZELVANE_BENCH_CHAPTERS"))
            chapters = std::atoi(env) > 0 ? std::atoi(env) : chapters;
        std::string s = "<html><head><title>Book</title><style>p { text-indent: 1.5em }"
                        " .c { text-align: center }</style></head><body>";
        for (int c = 1; c <= chapters; ++c) {
            std::string n = std::to_string(c);
            s += "<h2 id=\"c" + n + "\">Chapter " + n + "</h2>";
            for (int p = 0; p < 24; ++p) {
                s += "<p>It was the best of times, it was the worst of times, it was the age of "
                     "<i>wisdom</i>, it was the age of foolishness, it was the epoch of belief, "
                     "it was the epoch of incredulity, it was the season of <b>Light</b>, it "
                     "was the season of Darkness &amp; it was the spring of hope<a href=\"#n" +
                     n + "\">" + std::to_string(p) + "</a>.</p>";
            }
            s += "<p class=\"c\">* * *</p>";
        }
        return s + "</body></html>";
    }();
    return book;
}

int LayOut(mui::TextRenderMethod method)
{
    const std::string& book = Book();
    PoolAllocator pool;
    FormatterArgs args;
    args.pageDx = kPageDx;
    args.pageDy = kPageDy;
    args.htmlStr = book.data();
    args.htmlStrLen = book.size();
    args.textAllocator = &pool;
    args.textRenderMethod = method;
    HtmlFormatter formatter(args);
    int pages = 0;
    for (LayoutPage* p = formatter.NextPage(); p != nullptr; p = formatter.NextPage()) {
        delete p;
        ++pages;
    }
    return pages;
}

void Run(benchmark::State& state, mui::TextRenderMethod method)
{
    int pages = 0;
    for (auto _ : state)
        pages = LayOut(method);
    state.counters["pages"] = pages;
    state.counters["pages/s"] = benchmark::Counter(static_cast<double>(pages),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void LayoutGdi(benchmark::State& state)
{
    Run(state, mui::TextRenderMethod::Gdi);
}
void LayoutGdiplus(benchmark::State& state)
{
    Run(state, mui::TextRenderMethod::Gdiplus);
}

BENCHMARK(LayoutGdi)->Name("book-636x450/gdi")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LayoutGdiplus)
    ->Name("book-636x450/gdiplus")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ULONG_PTR gdiplus = 0;
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&gdiplus, &input, nullptr);
    mui::Initialize();
    RatioReporter reporter("gdiplus");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    mui::Destroy();
    Gdiplus::GdiplusShutdown(gdiplus);
    benchmark::Shutdown();
    return 0;
}
