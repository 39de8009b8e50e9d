// The HTML pull parser with attribute reading against libxml2's xmlTextReader over the same
// 20 MB XHTML book (ZELVANE_BENCH_BOOK_MIB to change the size), in the same run. Both walk
// every element, read every attribute's name and value and every text node. The closing table
// gives libxml2's CPU time / ours, so above 1 means the pull parser is faster.
#include "bench/common/RatioReporter.h"
#include "pdf/base/HtmlPullParser.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <libxml/xmlreader.h>
#include <string>

namespace {

constexpr size_t kDefaultBookMiB = 20;

// A well-formed XHTML book of chapters made of styled paragraphs, notes, links and images.
const std::string& Book()
{
    static const std::string book = [] {
        size_t mib = kDefaultBookMiB;
        if (const char* env = std::getenv("ZELVANE_BENCH_BOOK_MIB"))
            mib = std::strtoul(env, nullptr, 10) > 0 ? std::strtoul(env, nullptr, 10) : mib;
        std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
                        "<html xmlns=\"http://www.w3.org/1999/xhtml\" "
                        "xmlns:epub=\"http://www.idpf.org/2007/ops\"><head><title>Book</title>"
                        "<link rel=\"stylesheet\" type=\"text/css\" href=\"style.css\"/></head>"
                        "<body>\n";
        for (size_t chapter = 1; s.size() < mib * 1024 * 1024; ++chapter) {
            std::string n = std::to_string(chapter);
            s += "<div class=\"chapter\" id=\"c" + n + "\"><h2 class=\"title\">Chapter " + n +
                 "</h2>\n";
            for (int para = 0; para < 20; ++para) {
                s += "<p class=\"text\" style=\"text-indent: 1em\" align='justify'>It was the "
                     "best of times &amp; the worst of times, <em>the age of wisdom</em>, the "
                     "age of foolishness&#160;&#8212; the epoch of belief, the epoch of "
                     "incredulity<a epub:type=\"noteref\" href=\"#n" +
                     n + "\" class=\"note\">" + std::to_string(para) + "</a>.</p>\n";
            }
            s += "<p><img src=\"images/c" + n + ".png\" alt=\"plate " + n +
                 "\" width=\"600\" height=\"400\"/><br/></p></div>\n";
        }
        s += "</body></html>\n";
        return s;
    }();
    return book;
}

struct Counts {
    size_t elements = 0;
    size_t attributes = 0;
    size_t bytes = 0;
};

Counts PullParse(const std::string& book)
{
    Counts c;
    HtmlPullParser parser(book.data(), book.size());
    for (HtmlToken* t = parser.Next(); t != nullptr; t = parser.Next()) {
        if (t->IsStartTag() || t->IsEmptyElementEndTag()) {
            ++c.elements;
            c.bytes += t->nLen;
            for (AttrInfo* a = t->ReadNextAttr(); a != nullptr; a = t->ReadNextAttr()) {
                ++c.attributes;
                c.bytes += a->nameLen + a->valLen;
            }
        } else if (t->IsText()) {
            c.bytes += t->sLen;
        }
    }
    return c;
}

Counts ReaderParse(const std::string& book)
{
    Counts c;
    xmlTextReaderPtr reader =
        xmlReaderForMemory(book.data(), static_cast<int>(book.size()), nullptr, nullptr, 0);
    if (reader == nullptr) return c;
    while (xmlTextReaderRead(reader) == 1) {
        int type = xmlTextReaderNodeType(reader);
        if (type == XML_READER_TYPE_ELEMENT) {
            ++c.elements;
            c.bytes += xmlStrlen(xmlTextReaderConstName(reader));
            while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
                ++c.attributes;
                c.bytes += xmlStrlen(xmlTextReaderConstName(reader)) +
                           xmlStrlen(xmlTextReaderConstValue(reader));
            }
        } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE) {
            c.bytes += xmlStrlen(xmlTextReaderConstValue(reader));
        }
    }
    xmlFreeTextReader(reader);
    return c;
}

void Run(benchmark::State& state, Counts (*parse)(const std::string&))
{
    const std::string& book = Book();
    // Both readers must see the same document, else the comparison means nothing.
    Counts ours = PullParse(book), theirs = ReaderParse(book);
    if (ours.elements != theirs.elements || ours.attributes != theirs.attributes) {
        state.SkipWithError("the two readers see different documents");
        return;
    }
    for (auto _ : state) {
        Counts c = parse(book);
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * book.size()));
    state.counters["elements"] = static_cast<double>(ours.elements);
    state.counters["attributes"] = static_cast<double>(ours.attributes);
}

void BookPull(benchmark::State& state)
{
    Run(state, PullParse);
}
void BookLibxml2(benchmark::State& state)
{
    Run(state, ReaderParse);
}

BENCHMARK(BookPull)->Name("xhtml-book/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BookLibxml2)->Name("xhtml-book/libxml2")->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    xmlInitParser();
    RatioReporter reporter("libxml2");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    xmlCleanupParser();
    return 0;
}
