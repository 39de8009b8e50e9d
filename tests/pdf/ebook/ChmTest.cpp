// The CHM reader over archives ebook_fixtures.py writes (uncompressed section 0), checked
// against chmlib's own extract_chmLib, and over damaged copies of them.
#include "pdf/base/ChmDoc.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/engine/ChmEngine.h"
#include "platform/core/StringConv.h"
#include "tests/pdf/ebook/EbookFixtures.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct DocDeleter {
    void operator()(ChmDoc* d) const { delete d; }
};
using DocPtr = std::unique_ptr<ChmDoc, DocDeleter>;

DocPtr Open(const std::string& name)
{
    return DocPtr(ChmDoc::CreateFromFile(Fixture(name).c_str()));
}

std::string U8(const WCHAR* s)
{
    if (s == nullptr) return "(null)";
    HeapPtr<char> u(str::ToUtf8(s));
    return u.get();
}

std::string Str(const char* s)
{
    return s != nullptr ? s : "(null)";
}

struct Entry {
    std::string name, url;
    int level;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e)
{
    return os << "{" << e.name << ", " << e.url << ", " << e.level << "}";
}

class Recorder : public EbookTocVisitor {
public:
    void Visit(const WCHAR* name, const WCHAR* url, int level) override
    {
        entries.push_back({U8(name), U8(url), level});
    }
    std::vector<Entry> entries;
};

std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The texts of book.chm are code page 1252 (the system's ANSI one, which is stored as 0).
UINT Expect1252()
{
    return GetACP() == 1252 ? 0 : 1252;
}

TEST(ChmDoc, ReadsTitlePathsCodepageAndObjects)
{
    DocPtr doc = Open("book.chm");
    ASSERT_TRUE(doc);
    EXPECT_EQ(Str(doc->title), "  Sample\tbook ");
    EXPECT_EQ(Str(doc->tocPath), "toc.hhc");
    EXPECT_EQ(Str(doc->indexPath), "index.hhk");
    EXPECT_EQ(Str(doc->homePath), "intro.htm");
    EXPECT_EQ(Str(doc->creator), "Test compiler 1.0");
    EXPECT_EQ(doc->codepage, Expect1252());
    HeapPtr<WCHAR> title(doc->GetProperty(0)), creator(doc->GetProperty(6)),
        none(doc->GetProperty(1));
    EXPECT_EQ(U8(title.get()), "Sample book");
    EXPECT_EQ(U8(creator.get()), "Test compiler 1.0");
    EXPECT_EQ(none, nullptr);

    // "x", "/x" and "///x" name one object; names compare ignoring case, as chmlib does.
    for (const char* p : {"intro.htm", "/intro.htm", "///intro.htm", "/INTRO.HTM"}) {
        size_t len = 0;
        HeapPtr<unsigned char> data(doc->GetData(p, &len));
        ASSERT_TRUE(data) << p;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), len),
                  "<html><head><title>Intro</title></head><body><p>Intro text</p></body></html>");
        EXPECT_EQ(data.get()[len], 0);
        EXPECT_TRUE(doc->HasData(p));
    }
    size_t len = 7;
    EXPECT_EQ(HeapPtr<unsigned char>(doc->GetData("/missing.htm", &len)), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(doc->HasData("//intro.htm"));
    EXPECT_FALSE(doc->HasData(nullptr));
}

// Every object chmlib's own extractor writes reads back equal through GetData.
TEST(ChmDoc, ObjectsEqualExtractChmLib)
{
    if (system("command -v extract_chmLib >/dev/null") != 0) GTEST_SKIP() << "no libchm-bin";
    for (const char* book : {"book.chm", "flat.chm", "windows.chm", "defaults.chm", "show.chm"}) {
        DocPtr doc = Open(book);
        ASSERT_TRUE(doc) << book;
        fs::path dir = fs::temp_directory_path() / ("chm-extract-" + std::to_string(getpid()));
        fs::remove_all(dir);
        std::string cmd = "extract_chmLib '" + (FixtureDir() / book).string() + "' '" +
                          dir.string() + "' >/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0);
        int compared = 0;
        for (const auto& f : fs::recursive_directory_iterator(dir)) {
            if (!f.is_regular_file()) continue;
            std::string rel = "/" + fs::relative(f.path(), dir).generic_string();
            size_t len = 0;
            HeapPtr<unsigned char> data(doc->GetData(rel.c_str(), &len));
            ASSERT_TRUE(data) << book << rel;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), len), ReadFile(f.path()))
                << book << rel;
            compared++;
        }
        EXPECT_GE(compared, 3) << book;
        fs::remove_all(dir);
    }
}

TEST(ChmDoc, ContentsAndIndexEntries)
{
    DocPtr doc = Open("book.chm");
    ASSERT_TRUE(doc);
    Recorder toc;
    EXPECT_TRUE(doc->ParseToc(&toc, doc->tocPath, false));
    std::vector<Entry> wantToc = {{"Intro", "intro.htm", 1},
                                  {"Part A", "a.htm#x", 2},
                                  {"Again intro", "intro.htm", 2}, // "ms-its:book.chm::/intro.htm"
                                  {"Web", "http://example.org/", 1},
                                  {"B & C", "sub/b%20c.htm", 1}};
    EXPECT_EQ(toc.entries, wantToc);

    // One keyword with two name/URL pairs: the keyword without URL, the pairs one level deeper.
    Recorder index;
    EXPECT_TRUE(doc->ParseToc(&index, doc->indexPath, true));
    std::vector<Entry> wantIndex = {{"alpha", "intro.htm", 1},
                                    {"beta", "(null)", 1},
                                    {"One", "a.htm", 2},
                                    {"Two", "sub/b%20c.htm", 2}};
    EXPECT_EQ(index.entries, wantIndex);

    Recorder none;
    EXPECT_FALSE(doc->ParseToc(&none, "/missing.hhc", false));
    EXPECT_FALSE(doc->ParseToc(&none, nullptr, false));
    EXPECT_TRUE(none.entries.empty());
}

// Japanese (code page 932) and Chinese (GBK) contents and index names, their bytes decoded
// once in the file's code page: 0x81, 0x8D, 0x8F, 0x90 and 0x9D lead many of their characters
// and are not characters of code page 1252.
TEST(ChmDoc, JapaneseAndChineseNames)
{
    const struct {
        const char* file;
        UINT codepage;
        const char* title;
        const char* word;
    } books[] = {
        {"ja.chm", 932, "項目の処理と性質、表示ソフト", "索引語"},
        {"zh.chm", 936, "丂与乐：中文目录、亐亖", "关键词"},
    };
    for (const auto& b : books) {
        SCOPED_TRACE(b.file);
        DocPtr doc = Open(b.file);
        ASSERT_TRUE(doc);
        EXPECT_EQ(doc->codepage, GetACP() == b.codepage ? 0u : b.codepage);
        EXPECT_EQ(Str(doc->homePath), "b.htm");
        Recorder toc;
        ASSERT_TRUE(doc->ParseToc(&toc, doc->tocPath, false));
        std::vector<Entry> want = {{b.title, "表示.htm", 1},
                                   {std::string("B & ") + b.word, "b.htm", 1}};
        EXPECT_EQ(toc.entries, want);
        Recorder index;
        ASSERT_TRUE(doc->ParseToc(&index, doc->indexPath, true));
        want = {{b.word, "表示.htm", 1}};
        EXPECT_EQ(index.entries, want);
        // The page the contents name is found by its decoded name.
        size_t len = 0;
        EXPECT_NE(HeapPtr<unsigned char>(doc->GetData("/表示.htm", &len)), nullptr);
    }
}

TEST(ChmDoc, HomePageDefaultsWindowsDataAndLcid)
{
    // No start page in the system data: the last default name present wins.
    DocPtr defaults = Open("defaults.chm");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(Str(defaults->homePath), "/default.html");

    DocPtr windows = Open("windows.chm");
    ASSERT_TRUE(windows);
    EXPECT_EQ(Str(windows->title), "Windows title");
    EXPECT_EQ(Str(windows->tocPath), "win.hhc");
    EXPECT_EQ(Str(windows->indexPath), "(null)");
    EXPECT_EQ(Str(windows->homePath), "start.htm");

    // LCID 1049 in the header: code page 1251, and the contents file's texts decoded in it. A
    // contents file without lists yields its sitemap objects at level 1.
    DocPtr flat = Open("flat.chm");
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->codepage, GetACP() == 1251 ? 0u : 1251u);
    Recorder toc;
    EXPECT_TRUE(flat->ParseToc(&toc, flat->tocPath, false));
    std::vector<Entry> want = {{"\xD0\x9F\xD1\x80\xD0\xB8", "a.htm", 1}, {"Second", "b.htm", 1}};
    EXPECT_EQ(toc.entries, want);

    for (auto [lcid, cp] : std::vector<std::pair<DWORD, UINT>>{
             {1049, 1251}, {2052, 936}, {1041, 932}, {1026, 1251}, {1033, 1252}, {0, 1252}})
        EXPECT_EQ(ChmLcidToCodepage(lcid), cp) << lcid;
}

// Thousands of nested lists are walked without deep recursion; the levels stay exact.
TEST(ChmDoc, DeeplyNestedContents)
{
    DocPtr doc = Open("deep.chm");
    ASSERT_TRUE(doc);
    Recorder toc;
    EXPECT_TRUE(doc->ParseToc(&toc, doc->tocPath, false));
    ASSERT_EQ(toc.entries.size(), 5000u);
    for (size_t i = 0; i < toc.entries.size(); i += 997)
        EXPECT_EQ(toc.entries[i].level, int(i) + 1);
    EXPECT_EQ(toc.entries.back().level, 5000);
}

fs::path WriteTemp(const std::string& name, const std::string& bytes)
{
    fs::path p = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()) + ".chm");
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
}

DocPtr OpenPath(const fs::path& p)
{
    HeapPtr<WCHAR> wide(str::ToWide(p.c_str(), CP_UTF8));
    return DocPtr(ChmDoc::CreateFromFile(wide.get()));
}

// A damage done to a book: the little-endian value of size bytes written at offset at.
struct Patch {
    const char* what;
    size_t at;
    uint64_t value;
    int size;
};

void PutLe(std::string& s, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        s[at + i] = static_cast<char>(v >> (8 * i));
}

// Damaged archives are no documents, or documents whose reads stay inside their data: never a
// crash, a hang or a read past a buffer.
TEST(ChmDoc, DamagedArchives)
{
    // A system record longer than what remains ends the walk: no start page, no document.
    EXPECT_FALSE(Open("badsystem.chm"));
    EXPECT_FALSE(Open("missing.chm"));
    EXPECT_FALSE(DocPtr(ChmDoc::CreateFromFile(nullptr)));
    EXPECT_FALSE(Open("book.epub"));

    const std::string book = ReadFile(FixtureDir() / "book.chm");
    const Patch patches[] = {
        {"ITSF version", 4, 9, 4},
        {"directory offset past the end", 0x48, 0x7FFFFFFF, 8},
        {"huge directory length", 0x50, 0xFFFFFFFFull, 8},
        {"data offset past the end", 0x58, 1ull << 40, 8},
        {"huge block length", 0x60 + 0x10, 0xFFFFFFF0u, 4},
        {"tiny block length", 0x60 + 0x10, 4, 4},
        {"PMGL free space too large", 0x60 + 0x54 + 4, 0xFFFFFFFFu, 4},
        {"object length huge", 0, 0, 0}, // below: the directory entry's length
    };
    for (const Patch& p : patches) {
        std::string bytes = book;
        if (p.size > 0) PutLe(bytes, p.at, p.value, p.size);
        fs::path f = WriteTemp("damaged", bytes);
        DocPtr doc = OpenPath(f);
        if (doc) {
            Recorder r;
            doc->ParseToc(&r, doc->tocPath, false);
        }
        fs::remove(f);
    }
    // Every truncation, and bytes flipped all over the headers and directory.
    for (size_t len = 0; len < book.size(); len += (len < 0x200 ? 7 : 131)) {
        fs::path f = WriteTemp("truncated", book.substr(0, len));
        DocPtr doc = OpenPath(f);
        if (doc) {
            Recorder r;
            doc->ParseToc(&r, doc->tocPath, false);
        }
        fs::remove(f);
    }
    std::mt19937 rng(87);
    for (int round = 0; round < 300; round++) {
        std::string bytes = book;
        for (int k = 0; k < 4; k++)
            bytes[rng() % (0x60 + 0x54 + 0x200)] = static_cast<char>(rng());
        fs::path f = WriteTemp("flipped", bytes);
        DocPtr doc = OpenPath(f);
        if (doc) {
            Recorder r;
            doc->ParseToc(&r, doc->tocPath, false);
            doc->ParseToc(&r, doc->indexPath, true);
        }
        fs::remove(f);
    }
}

std::string CompiledChm()
{
    return ReadFile(DataDir() / "compiled.chm");
}

// Opens the bytes as an archive and reads its contents and the given pages through the LZX
// decoder, keeping the first page read in page; false when the archive is refused.
bool ReadsPages(const std::string& bytes, std::initializer_list<const char*> paths,
                std::string* page = nullptr)
{
    fs::path f = WriteTemp("compiled", bytes);
    DocPtr doc = OpenPath(f);
    if (doc) {
        Recorder r;
        doc->ParseToc(&r, doc->tocPath, false);
        for (const char* p : paths) {
            size_t len = 0;
            HeapPtr<unsigned char> data(doc->GetData(p, &len));
            if (page != nullptr && data && page->empty())
                page->assign(reinterpret_cast<char*>(data.get()), len);
        }
    }
    fs::remove(f);
    return static_cast<bool>(doc);
}

bool OpenAndRead(const std::string& bytes, std::string* page = nullptr)
{
    return ReadsPages(bytes,
                      {"/topic-with-a-long-name-042.htm", "/topic-with-a-long-name-160.htm",
                       "/#STRINGS", "/#SYSTEM"},
                      page);
}

// A help file from chmcmd (pages in the LZX section; an index chunk over two listing chunks),
// and copies with one field of its container changed that chmlib would divide by zero on,
// decode with no decoder, or follow for ever: all refused before chmlib opens them.
TEST(ChmDoc, CompiledArchiveAndDamagedContainers)
{
    const std::string book = CompiledChm();
    ASSERT_GT(book.size(), 0x4000u);
    std::string page;
    ASSERT_TRUE(OpenAndRead(book, &page));
    EXPECT_NE(page.find("Topic 042: the text of a page."), std::string::npos) << page;
    {
        // A reader that finds no object says why: missing, or there and unreadable.
        fs::path f = WriteTemp("compiled", book);
        DocPtr doc = OpenPath(f);
        ASSERT_TRUE(doc);
        size_t len = 0;
        ChmDoc::ReadFailure why = ChmDoc::ReadFailure::Damaged;
        EXPECT_TRUE(
            HeapPtr<unsigned char>(doc->GetData("/topic-with-a-long-name-001.htm", &len, &why)));
        EXPECT_EQ(why, ChmDoc::ReadFailure::None);
        EXPECT_FALSE(HeapPtr<unsigned char>(doc->GetData("/missing.htm", &len, &why)));
        EXPECT_EQ(why, ChmDoc::ReadFailure::Missing);
        fs::remove(f);
    }

    size_t lzxc = book.find("LZXC");
    size_t pmgi = book.find("PMGI");
    size_t resetTable = book.find(std::string("\x08\0\0\0\x28\0\0\0", 8)) - 8;
    ASSERT_NE(lzxc, std::string::npos);
    ASSERT_NE(pmgi, std::string::npos);
    ASSERT_EQ(book[resetTable], 2);
    {
        // A frame whose first block is of no LZX type fails every read of it, the first and
        // each after: chmlib keeps the frame it could not decode and would hand it out as whole.
        // chmcmd writes the compressed stream last.
        uint64_t compressedLen = 0;
        for (int i = 7; i >= 0; i--)
            compressedLen =
                (compressedLen << 8) | static_cast<unsigned char>(book[resetTable + 24 + i]);
        ASSERT_LT(compressedLen, book.size());
        std::string bytes = book;
        PutLe(bytes, book.size() - compressedLen, 0, 4);
        fs::path f = WriteTemp("damaged", bytes);
        DocPtr doc = OpenPath(f);
        ASSERT_TRUE(doc);
        for (int read = 0; read < 2; read++) {
            for (const char* path :
                 {"/topic-with-a-long-name-001.htm", "/topic-with-a-long-name-002.htm"}) {
                SCOPED_TRACE(testing::Message() << path << " " << read);
                size_t len = 7;
                ChmDoc::ReadFailure why = ChmDoc::ReadFailure::None;
                EXPECT_FALSE(HeapPtr<unsigned char>(doc->GetData(path, &len, &why)));
                EXPECT_EQ(why, ChmDoc::ReadFailure::Damaged);
                EXPECT_EQ(len, 0u);
            }
        }
        fs::remove(f);
    }
    size_t directory = 0x78 + 0x54;
    const std::string controlName = "::DataSpace/Storage/MSCompressed/ControlData";
    size_t controlSpace = book.find(controlName) + controlName.size();
    const Patch patches[] = {
        {"LZX window size 0", lzxc + 12, 0, 4},
        {"LZX window size 0x40000000", lzxc + 12, 0x40000000, 4},
        {"LZX window not a power of two", lzxc + 12, 3, 4},
        {"LZX control data version 9", lzxc + 4, 9, 4},
        {"LZX reset interval 0", lzxc + 8, 0, 4},
        {"LZX resets after no window", lzxc + 16, 0, 4},
        {"LZX control data in a space read as compressed", controlSpace, 0x40, 1},
        {"reset table frame length 0", resetTable + 32, 0, 8},
        {"reset table frame larger than the window", resetTable + 32, 0x100000, 8},
        {"reset table version 1", resetTable, 1, 4},
        {"index entry leading to its own chunk", pmgi + 10, 2, 1},
        {"index entry past the last chunk", pmgi + 10, 3, 1},
        {"listing chain back to its start", directory + 0x1000 + 16, 0, 4},
        {"index root past the last chunk", 0x78 + 0x1C, 7, 4},
        {"listing chunk's free space past its start", directory + 4, 0x2000, 4},
    };
    for (const Patch& p : patches) {
        SCOPED_TRACE(p.what);
        std::string bytes = book;
        PutLe(bytes, p.at, p.value, p.size);
        EXPECT_FALSE(OpenAndRead(bytes));
    }
    // Bytes flipped in the headers, the directory and the section's control data and reset
    // table: refused or read, never a crash or a hang.
    std::mt19937 rng(112);
    const size_t regions[][2] = {{0, directory + 3 * 0x1000}, {lzxc - 4, 0x1C}, {resetTable, 0x50}};
    for (int round = 0; round < 200; round++) {
        std::string bytes = book;
        const auto& region = regions[round % 3];
        for (int k = 0; k < 3; k++)
            bytes[region[0] + rng() % region[1]] = static_cast<char>(rng());
        OpenAndRead(bytes);
    }
}

// A chmcmd book whose LZX section spans several frames, two of them text that hardly
// compresses (make-frames-chm.sh), and copies with entries of its reset table moved: chmlib
// would read a frame's compressed bytes by the step between two entries into a buffer of one
// frame's bound, so each of these is refused before chmlib opens the file.
TEST(ChmDoc, ResetTableEntriesChecked)
{
    const std::string book = ReadFile(DataDir() / "frames.chm");
    ASSERT_GT(book.size(), 0x8000u);
    size_t rt = book.find(std::string("\x08\0\0\0\x28\0\0\0", 8)) - 8;
    ASSERT_EQ(book[rt], 2);
    auto le64 = [&](size_t at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--)
            v = (v << 8) | static_cast<unsigned char>(book[at + i]);
        return v;
    };
    const uint64_t frames = le64(rt + 4) & 0xFFFFFFFF, compressedLen = le64(rt + 24);
    const size_t entry = rt + 0x28;
    std::vector<uint64_t> e;
    for (uint64_t i = 0; i < frames; i++)
        e.push_back(le64(entry + 8 * i));
    ASSERT_GE(e.size(), 4u);
    // Both noise pages are whole frames' worth: the first two frames compress to more than
    // one frame's bound together, so the patches below are what they say.
    ASSERT_GT(e[2] - e[0], 0x8000u + 6144);
    ASSERT_LE(e[2] - e[1], 0x8000u + 6144);

    std::string page;
    ASSERT_TRUE(ReadsPages(book, {"/three.htm"}, &page));
    EXPECT_NE(page.find("End of Three."), std::string::npos) << page;
    page.clear();
    ASSERT_TRUE(ReadsPages(book, {"/two.htm"}, &page));
    EXPECT_NE(page.find("End of Noise two."), std::string::npos);

    const Patch patches[] = {
        {"an entry moved forward by 60,000", entry + 8, e[1] + 60000, 8},
        {"an entry past the next one", entry + 8, e[2] + 1, 8},
        {"an entry before the previous one", entry + 16, e[1] - 1, 8},
        {"a step of two frames", entry + 8, e[0], 8},
        {"the last entry past the compressed length", entry + 8 * (frames - 1), compressedLen + 1,
         8},
        {"the last frame longer than the bound", entry + 8 * (frames - 1), e[frames - 3], 8},
        {"the compressed length before the last entry", rt + 24, e[frames - 1] - 1, 8},
        {"fewer frames than the section's pages", rt + 4, 2, 4},
    };
    for (const Patch& p : patches) {
        SCOPED_TRACE(p.what);
        std::string bytes = book;
        PutLe(bytes, p.at, p.value, p.size);
        EXPECT_FALSE(ReadsPages(bytes, {"/one.htm", "/two.htm", "/three.htm"}));
    }
    // Entries moved by any amount, one or two at a time: refused or read, never a read past
    // chmlib's buffer.
    std::mt19937 rng(126);
    for (int round = 0; round < 60; round++) {
        std::string bytes = book;
        for (int k = 0; k < 1 + round % 2; k++) {
            size_t i = rng() % frames;
            int64_t delta = static_cast<int64_t>(rng() % 120000) - 60000;
            PutLe(bytes, entry + 8 * i, e[i] + static_cast<uint64_t>(delta), 8);
        }
        ReadsPages(bytes, {"/one.htm", "/two.htm", "/three.htm"});
    }
}

TEST(ChmTocBuilder, NumbersPagesByFirstAppearance)
{
    DocPtr doc = Open("book.chm");
    ASSERT_TRUE(doc);
    PoolAllocator pool;
    WStrHashList pages;
    pages.Append(str::Dup(u"intro.htm"));
    Vec<ChmTocBuilder::TraceItem> trace;
    {
        ChmTocBuilder builder(doc.get(), &pages, &trace, &pool);
        EXPECT_TRUE(doc->ParseToc(&builder, doc->tocPath, false));
        EXPECT_EQ(builder.PageNoForUrl(nullptr), 0);
        EXPECT_EQ(builder.PageNoForUrl(u"MAILTO:x@example.org"), 0);
        EXPECT_EQ(builder.PageNoForUrl(u"a.htm?q=1"), 2);
    }
    ASSERT_EQ(pages.Count(), 3u);
    EXPECT_EQ(U8(pages.At(0)), "intro.htm");
    EXPECT_EQ(U8(pages.At(1)), "a.htm");
    EXPECT_EQ(U8(pages.At(2)), "sub/b c.htm");
    ASSERT_EQ(trace.Size(), 5u);
    int wantPages[] = {1, 2, 1, 0, 3};
    int wantLevels[] = {1, 2, 2, 1, 1};
    for (size_t i = 0; i < trace.Size(); i++) {
        EXPECT_EQ(trace.At(i).pageNo, wantPages[i]) << i;
        EXPECT_EQ(trace.At(i).level, wantLevels[i]) << i;
    }
    EXPECT_EQ(U8(trace.At(3).url), "http://example.org/");
    EXPECT_EQ(U8(trace.At(4).title), "B & C");
}

struct EngineDeleter {
    void operator()(ChmEngine* e) const { delete e; }
};
using EnginePtr = std::unique_ptr<ChmEngine, EngineDeleter>;

class NavRecorder : public ChmNavigationCallback {
public:
    void PageChanged(int pageNo) override { events.push_back("page " + std::to_string(pageNo)); }
    bool LaunchBrowser(const WCHAR* url) override
    {
        events.push_back("browser " + U8(url));
        return opens;
    }
    void ReturnFocusToFrame(bool always) override { events.push_back(always ? "focus!" : "focus"); }
    void SaveLinkData(const WCHAR* url, const unsigned char*, size_t len) override
    {
        events.push_back("save " + U8(url) + " " + std::to_string(len));
    }
    std::vector<std::string> events;
    bool opens = true; // the answer of LaunchBrowser
};

TEST(ChmEngine, PagesTocAndProperties)
{
    EXPECT_FALSE(EnginePtr(ChmEngine::CreateFromFile(Fixture("book.epub").c_str())));
    EXPECT_FALSE(EnginePtr(ChmEngine::CreateFromFile(Fixture("badsystem.chm").c_str())));
    EXPECT_FALSE(EnginePtr(ChmEngine::CreateFromFile(nullptr)));

    EnginePtr engine(ChmEngine::CreateFromFile(Fixture("book.chm").c_str()));
    ASSERT_TRUE(engine);
    // The start page, then the topics by their first appearance; the repeated one and the web
    // link add none.
    EXPECT_EQ(engine->PageCount(), 3);
    EXPECT_EQ(engine->CurrentPageNo(), 1);
    EXPECT_EQ(U8(engine->GetDefaultFileExt()), ".chm");
    HeapPtr<WCHAR> title(engine->GetProperty(DocProperty::Title));
    EXPECT_EQ(U8(title.get()), "Sample book");
    HeapPtr<WCHAR> author(engine->GetProperty(DocProperty::Author));
    EXPECT_EQ(author, nullptr);
    RectD box = engine->PageMediabox(1);
    EXPECT_TRUE(box.x == 0 && box.y == 0 && box.dx == 0 && box.dy == 0);
    size_t len = 0;
    HeapPtr<unsigned char> data(engine->GetFileData(&len));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), len),
              ReadFile(FixtureDir() / "book.chm"));

    ASSERT_TRUE(engine->HasTocTree());
    std::unique_ptr<DocTocItem> toc(engine->GetTocTree());
    ASSERT_TRUE(toc);
    struct Want {
        DocTocItem* item;
        const char* title;
        int pageNo;
        int id;
    };
    DocTocItem* intro = toc.get();
    ASSERT_TRUE(intro->child && intro->child->next && intro->next && intro->next->next);
    for (const Want& w : {Want{intro, "Intro", 1, 1}, Want{intro->child, "Part A", 2, 2},
                          Want{intro->child->next, "Again intro", 1, 3},
                          Want{intro->next, "Web", 0, 4}, Want{intro->next->next, "B & C", 3, 5}}) {
        EXPECT_EQ(U8(w.item->title), w.title);
        EXPECT_EQ(w.item->pageNo, w.pageNo) << w.title;
        EXPECT_EQ(w.item->id, w.id) << w.title;
        EXPECT_FALSE(w.item->open) << w.title; // three top-level entries: none open
    }
    PageDestination* web = intro->next->GetLink();
    EXPECT_EQ(web->GetDestType(), DestKind::OpenUrl);
    HeapPtr<WCHAR> webUrl(web->GetDestValue());
    EXPECT_EQ(U8(webUrl.get()), "http://example.org/");
    PageDestination* partA = intro->child->GetLink();
    EXPECT_EQ(partA->GetDestType(), DestKind::GoToPosition);
    EXPECT_EQ(partA->GetDestValue(), nullptr);
    EXPECT_EQ(partA->GetDestRect().x, -999.9);

    std::unique_ptr<PageDestination> named(engine->GetNamedDest(u"sub/b%20c.htm#top"));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->GetDestPageNo(), 3);
    EXPECT_EQ(named->GetDestRect().dy, -999.9);
    EXPECT_FALSE(std::unique_ptr<PageDestination>(engine->GetNamedDest(u"outside.htm")));

    // One top-level entry is opened.
    EnginePtr windows(ChmEngine::CreateFromFile(Fixture("windows.chm").c_str()));
    ASSERT_TRUE(windows);
    std::unique_ptr<DocTocItem> one(windows->GetTocTree());
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->open);
    EXPECT_EQ(windows->PageCount(), 1);

    EnginePtr clone(static_cast<ChmEngine*>(engine->Clone()));
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->PageCount(), 3);
}

TEST(ChmEngine, NavigationAndDataWithoutWindow)
{
    EnginePtr engine(ChmEngine::CreateFromFile(Fixture("book.chm").c_str()));
    ASSERT_TRUE(engine);
    auto* html = dynamic_cast<HtmlWindowCallback*>(engine.get());
    ASSERT_TRUE(html);
    NavRecorder nav;
    engine->SetNavigationCallback(&nav);

    engine->DisplayPage(2);
    EXPECT_EQ(engine->CurrentPageNo(), 2);
    html->OnDocumentComplete(u"/sub/b%20c.htm#x");
    EXPECT_EQ(engine->CurrentPageNo(), 3);
    html->OnDocumentComplete(u"/outside.htm"); // keeps the page number
    EXPECT_EQ(engine->CurrentPageNo(), 3);
    std::unique_ptr<DocTocItem> toc(engine->GetTocTree());
    engine->GoToDestination(toc->next->GetLink()); // "Web"
    engine->GoToDestination(toc->GetLink());
    EXPECT_EQ(engine->CurrentPageNo(), 1);
    EXPECT_TRUE(html->OnBeforeNavigate(u"its://1/a.htm", false));
    // A new window is never opened: the address goes out, opened there or not.
    EXPECT_FALSE(html->OnBeforeNavigate(u"https://example.org/new", true));
    nav.opens = false;
    EXPECT_FALSE(html->OnBeforeNavigate(u"https://example.org/refused", true));
    EXPECT_FALSE(html->OnBeforeNavigate(nullptr, true));
    html->OnLButtonDown();
    const unsigned char bytes[] = "xyz";
    html->DownloadData(u"its://1/file.bin", bytes, 3);
    std::vector<std::string> want = {"page 3",
                                     "browser http://example.org/",
                                     "focus",
                                     "focus",
                                     "browser https://example.org/new",
                                     "focus",
                                     "browser https://example.org/refused",
                                     "focus",
                                     "focus!",
                                     "save its://1/file.bin 3"};
    EXPECT_EQ(nav.events, want);

    // Objects are read once and kept; missing ones give null and are not kept.
    size_t len = 0;
    const unsigned char* a1 = html->GetDataForUrl(u"a.htm#frag", &len);
    ASSERT_NE(a1, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a1), len),
              "<html><head><title>Part A</title></head><body><p>Part A text</p></body></html>");
    EXPECT_EQ(html->GetDataForUrl(u"a.htm", &len), a1);
    EXPECT_NE(html->GetDataForUrl(u"sub/b%20c.htm", &len), nullptr);
    EXPECT_EQ(html->GetDataForUrl(u"missing.htm", &len), nullptr);
    EXPECT_EQ(len, 0u);

    // Without a browser window: nothing, false, 0.
    EXPECT_FALSE(engine->CreateHtmlWindow(nullptr));
    EXPECT_FALSE(engine->CanNavigate(-1));
    EXPECT_FALSE(engine->CanNavigate(1));
    engine->Navigate(-3);
    engine->ZoomTo(150);
    engine->SelectAll();
    engine->CopySelection();
    engine->PrintCurrentPage(true);
    engine->FindInCurrentPage();
    EXPECT_EQ(engine->PassUIMsg(0x100, 0, 0), 0);
    EXPECT_EQ(engine->TakeScreenshot(RectI{0, 0, 10, 10}, SizeI{5, 5}), nullptr);
    EXPECT_EQ(engine->CurrentPageNo(), 1);
}

// chmcmd books whose pages, picture and style sheet have Japanese or Chinese names: the browser
// asks for them by URLs whose escapes are the names' UTF-8 bytes.
TEST(ChmEngine, EscapedCjkNamesFindPagesPicturesAndSheets)
{
    auto escaped = [](const std::string& utf8) {
        std::u16string out;
        for (unsigned char c : utf8) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += Utf8ToUtf16String(hex);
        }
        return out;
    };
    const struct {
        const char* file;
        const char* first;
        const char* second;
        const char* picture;
        const char* sheet;
    } books[] = {
        {"ja-names.chm", "表示", "説明", "画像", "様式"},
        {"zh-names.chm", "显示", "说明", "图片", "样式"},
    };
    for (const auto& b : books) {
        SCOPED_TRACE(b.file);
        EnginePtr engine(ChmEngine::CreateFromFile(
            Utf8ToUtf16String((DataDir() / b.file).string().c_str()).c_str()));
        ASSERT_TRUE(engine);
        ASSERT_EQ(engine->PageCount(), 2);
        auto* html = dynamic_cast<HtmlWindowCallback*>(engine.get());
        ASSERT_TRUE(html);
        const std::string first = std::string(b.first) + ".htm",
                          second = std::string(b.second) + ".htm";
        for (const std::string& file :
             {first, second, std::string(b.picture) + ".png", std::string(b.sheet) + ".css"}) {
            size_t len = 0;
            EXPECT_NE(html->GetDataForUrl(escaped(file).c_str(), &len), nullptr) << file;
            EXPECT_GT(len, 0u) << file;
        }
        html->OnDocumentComplete((u"/" + escaped(second) + u"#top").c_str());
        EXPECT_EQ(engine->CurrentPageNo(), 2);
        html->OnDocumentComplete((u"/" + escaped(first)).c_str());
        EXPECT_EQ(engine->CurrentPageNo(), 1);
    }
}

// The model of a help file moves and zooms through its engine, which tells the model's window.
class ModelWindow : public DisplayModelCallback {
public:
    void PageChanged(int pageNo) override { events.push_back("page " + std::to_string(pageNo)); }
    bool LaunchBrowser(const WCHAR* url) override
    {
        events.push_back("browser " + U8(url));
        return true;
    }
    void Repaint() override { events.push_back("repaint"); }
    void UpdateScrollBars(SizeI) override { events.push_back("scroll bars"); }
    void RequestRendering(int) override { events.push_back("render"); }
    void ReleaseRenderRequests(DisplayModel*) override {}
    std::vector<std::string> events;
};

TEST(ChmEngine, DisplayModelDrivesTheEngine)
{
    ChmEngine* engine = ChmEngine::CreateFromFile(Fixture("book.chm").c_str());
    ASSERT_TRUE(engine);
    ModelWindow window;
    DisplayModel model(engine, kEngineTypeChm, &window);
    model.SetInitialViewSettings(DM_AUTOMATIC, 1, SizeI{400, 300}, 96);
    model.Relayout(ZOOM_FIT_PAGE, 0);
    EXPECT_EQ(model.GetZoomVirtual(), 100); // a virtual zoom becomes 100 per cent

    model.GoToPage(3, 0);
    EXPECT_EQ(engine->CurrentPageNo(), 3);
    EXPECT_EQ(model.CurrentPageNo(), 3);
    EXPECT_EQ(model.FirstVisiblePageNo(), 3);
    model.GoToPage(4, 0); // past the end: nothing
    EXPECT_EQ(model.CurrentPageNo(), 3);
    EXPECT_TRUE(model.GoToPrevPage(0));
    EXPECT_EQ(model.CurrentPageNo(), 2);
    EXPECT_TRUE(model.GoToFirstPage());
    EXPECT_EQ(model.CurrentPageNo(), 1);
    EXPECT_FALSE(model.GoToPrevPage(0));
    EXPECT_TRUE(model.GoToNextPage(0));
    EXPECT_EQ(model.CurrentPageNo(), 2);
    model.Navigate(-1); // no browser: nowhere to go
    EXPECT_EQ(model.CurrentPageNo(), 2);
    EXPECT_TRUE(model.navHistory.IsEmpty());

    // The model is the engine's navigation callback: an external entry reaches the window.
    std::unique_ptr<DocTocItem> toc(engine->GetTocTree());
    engine->GoToDestination(toc->next->GetLink());
    // Without a browser no document completes: the window hears no page change, and the model
    // lays out nothing of its own.
    EXPECT_EQ(window.events, std::vector<std::string>{"browser http://example.org/"});
}

} // namespace
