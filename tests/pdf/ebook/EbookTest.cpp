// The e-book readers over books made by ebook_fixtures.py (zipfile archives and a small Palm
// database writer with PalmDoc and HUFF/CDIC encoders), written once into a temporary folder.
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrHash.h"
#include "pdf/base/StrUtil.h"
#include "pdf/ebook/DocRef.h"
#include "pdf/ebook/EbookDoc.h"
#include "pdf/ebook/EbookUtil.h"
#include "pdf/ebook/MobiDoc.h"
#include "pdf/ebook/ZipUtil.h"
#include "tests/pdf/ebook/EbookFixtures.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so the bytes arrive unchanged, zeros included. A file that cannot be
// opened gives an empty string and no error, so a test that depends on the contents has to check
// the size or the result itself.
std::string ReadFixture(const std::string& name)
{
    std::ifstream in(FixtureDir() / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Building a std::string from a null pointer is undefined, so null becomes the text "(null)". A
// missing name or property then shows up as a failed comparison instead of ending the whole test
// program.
std::string Utf8Str(const char* s)
{
    return s != nullptr ? s : "(null)";
}

// The string is built from the pointer and the length, so a zero byte inside the text would not
// cut it short. Being a copy, it stays usable after the book is deleted.
std::string Html(EpubDoc* doc)
{
    size_t len = 0;
    const char* html = doc->GetHtmlData(&len);
    return std::string(html, len);
}

// ---- base helpers

TEST(WStrHashList, FindsIgnoringCaseAndOwnsItsStrings)
{
    WStrHashList list;
    // The copies made by str::Dup are handed over to the list and not freed here; freeing them in
    // the test as well would release them twice.
    list.Append(str::Dup(u"OEBPS/Text/Ch1.xhtml"));
    list.Append(str::Dup(u"\u00c9t\u00e9.png"));
    list.Append(str::Dup(u"second"));
    EXPECT_EQ(0, list.FindI(u"oebps/text/CH1.XHTML"));
    // Case is ignored beyond ASCII too: the stored name has a capital and then a small e-acute,
    // the one looked for has them the other way round.
    EXPECT_EQ(1, list.FindI(u"\u00e9T\u00c9.PNG"));
    // The list's own stored pointer is a valid thing to look for.
    EXPECT_EQ(2, list.FindI(list.At(2)));
    // The whole string has to match. This is the tail of the first entry, and a search that
    // accepted endings would return 0.
    EXPECT_EQ(-1, list.FindI(u"ch1.xhtml"));
    EXPECT_EQ(-1, list.FindI(nullptr));
    EXPECT_EQ(3u, list.Count());
}

TEST(EbookFileNames, ByExtensionIgnoringCase)
{
    // Only the end of the name counts: "a.fb2.bak" and "a.epub.txt" belong to no kind, while the
    // double ending ".fb2.zip" does. The last row checks that a null path is answered with false
    // by all three functions.
    struct Row {
        const char16_t* path;
        bool epub, fb2, mobi;
    } rows[] = {
        {u"a.EPUB", true, false, false},      {u"a.fb2", false, true, false},
        {u"b/A.FB2.ZIP", false, true, false}, {u"a.fb2z", false, true, false},
        {u"a.ZFB2", false, true, false},      {u"a.fb2.bak", false, false, false},
        {u"a.mobi", false, false, true},      {u"a.PRC", false, false, true},
        {u"a.epub.txt", false, false, false}, {nullptr, false, false, false},
    };
    for (const Row& r : rows) {
        HeapPtr<char> name(str::ToUtf8(r.path));
        SCOPED_TRACE(Utf8Str(name.get()));
        EXPECT_EQ(r.epub, IsEpubFileName(r.path));
        EXPECT_EQ(r.fb2, IsFb2FileName(r.path));
        EXPECT_EQ(r.mobi, IsMobiFileName(r.path));
    }
}

TEST(DecodeTextToUtf8, MarksDeclarationsAndGuesses)
{
    // The UTF-16 rows give their length because a literal holding zero bytes would otherwise be
    // cut at the first one. In the first row FE FF marks big-endian text: 00 68 is "h", 00 E9
    // becomes C3 A9, and the pair 00 00 ends the text, so "zz" is dropped. In the windows-1251 row
    // the byte C0 is U+0410, written D0 90, and the declaration itself is left as it was.
    struct Row {
        std::string in;
        bool xml;
        std::string out;
    } rows[] = {
        {std::string("\xfe\xff\x00h\x00\xe9\x00\x00zz", 10), false, "h\xc3\xa9"},
        {std::string("\xff\xfeh\x00\xe9\x00", 6), false, "h\xc3\xa9"},
        {"\xef\xbb\xbfh\xc3\xa9", false, "h\xc3\xa9"},
        {"<?xml version=\"1.0\" encoding=\"windows-1251\"?>\xc0", true,
         "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\xd0\x90"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\xc3\xa9", true,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\xc3\xa9"},
        // The declaration is not read without the flag: the bytes are valid UTF-8.
        {"<?xml encoding=\"windows-1251\"?>\xd0\x90", false,
         "<?xml encoding=\"windows-1251\"?>\xd0\x90"},
        {"valid \xc3\xa9 \xe2\x82\xac", false, "valid \xc3\xa9 \xe2\x82\xac"},
        {"up to the zero\0not this", false, "up to the zero"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.out);
        HeapPtr<char> out(DecodeTextToUtf8(r.in.data(), r.in.size(), r.xml));
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(r.out, out.get());
    }
    // Invalid UTF-8 without a mark is converted from the code page the detector guesses:
    // whatever it guesses, the result is valid UTF-8 and keeps the ASCII text.
    std::string latin = "Caf\xe9 cr\xe8me br\xfbl\xe9\x65, na\xefve fa\xe7\x61\x64\x65";
    HeapPtr<char> out(DecodeTextToUtf8(latin.data(), latin.size(), false));
    ASSERT_NE(nullptr, out);
    EXPECT_TRUE(str::IsValidUtf8(out.get(), std::strlen(out.get())));
    EXPECT_EQ(0u, std::string(out.get()).find("Caf"));
    // E9 followed by a blank is not valid UTF-8, so a result equal to the input would mean that
    // nothing had been converted.
    EXPECT_NE(latin, out.get());
}

TEST(GetCodepageFromXmlDecl, EncodingNames)
{
    // Zero stands for "no usable encoding": a name that is not recognised, a declaration without
    // one, a declaration that never reaches its "?>", or one that does not start at the very first
    // character. UTF-16 is answered with CP_UTF8, the same as UTF-8.
    struct Row {
        const char* text;
        UINT cp;
    } rows[] = {
        {"<?xml version='1.0' encoding='utf-8'?>", CP_UTF8},
        {"<?xml encoding=\"UTF-16\"?><a/>", CP_UTF8},
        {"<?xml encoding=\"windows-1252\"?>", 1252},
        {"<?xml encoding=\"cp1251\"?>", 1251},
        {"<?xml encoding=\"koi8-r\"?>", 0},
        {"<?xml version=\"1.0\"?>", 0},
        {"<?xml encoding=\"utf-8\"", 0},
        {" <?xml encoding=\"utf-8\"?>", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.cp, GetCodepageFromXmlDecl(r.text));
    }
}

TEST(NormalizeUrl, ResolvesAgainstThePagesFolder)
{
    // The base is a page, so its last part is dropped before the address is joined on: from
    // "a/b/c/d.html" the folder is a/b/c, and two steps up leave a. Steps beyond the root are
    // ignored, as in the last row. The fragment has to go first, since the slash in "#frag/z"
    // would otherwise make "y.html#frag" look like a folder. Absolute paths and full URLs pass
    // through unchanged.
    struct Row {
        const char *url, *base, *out;
    } rows[] = {
        {"../images/a.png", "OEBPS/text/ch1.xhtml", "OEBPS/images/a.png"},
        {"./a.png", "x/y.html", "x/a.png"},
        {"a.png", "x/y.html#frag/z", "x/a.png"},
        {"a.png", "page.html", "a.png"},
        {"/abs/a.png", "x/y.html", "/abs/a.png"},
        {"http://host/a.png", "x/y.html", "http://host/a.png"},
        {"../../a.png", "a/b/c/d.html", "a/a.png"},
        {"../../../a.png", "a/b.html", "a.png"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.url) + " from " + r.base);
        HeapPtr<char> out(NormalizeUrl(r.url, r.base));
        EXPECT_EQ(std::string(r.out), Utf8Str(out.get()));
    }
}

TEST(DecodeBase64Text, BlanksSkippedBadCharactersRefused)
{
    // Groups of four characters are split by a line break, a tab and a blank: SGVs gives "Hel",
    // bG8g "lo ", V29y "Wor" and bGQ= "ld". The padding sign ends the data, so the word after it
    // is not decoded.
    std::string text = "SGVs\r\nbG8g\tV29y bGQ=ignored";
    size_t len = 0;
    HeapPtr<char> out(DecodeBase64Text(text.data(), text.size(), &len));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ("Hello World", std::string(out.get(), len));
    // One character outside the alphabet refuses the whole text; the three good bytes before it
    // are not returned.
    std::string bad = "SGVs*bG8=";
    EXPECT_EQ(nullptr, HeapPtr<char>(DecodeBase64Text(bad.data(), bad.size(), &len)));
    // Missing padding is accepted: YWJj gives "abc" and the two characters left over, ZA, give the
    // one byte "d".
    std::string partial = "YWJjZA";
    out.reset(DecodeBase64Text(partial.data(), partial.size(), &len));
    EXPECT_EQ("abcd", std::string(out.get(), len));
}

// ---- ZIP archives

TEST(ZipFile, RefusesBombsCrcErrorsAndHugeEntries)
{
    ZipFile bomb(Fixture("bomb.zip").c_str());
    ASSERT_EQ(2u, bomb.GetFileCount());
    // The result is wrapped in a HeapPtr even where null is expected, so a buffer returned by
    // mistake is freed when the check fails. The entry is still counted and listed; only its data
    // is refused.
    EXPECT_EQ(nullptr, HeapPtr<char>(bomb.GetFileData(u"bomb.bin")));
    size_t len = 0;
    HeapPtr<char> fine(bomb.GetFileData(u"FINE.TXT", &len));
    ASSERT_NE(nullptr, fine);
    EXPECT_EQ(500u, len);
    // A zero byte stands just past the reported length, so callers may treat the data as a C
    // string. It is not part of len.
    EXPECT_EQ(0, fine.get()[len]);

    ZipFile crc(Fixture("crc.zip").c_str());
    ASSERT_EQ(1u, crc.GetFileCount());
    // The cast picks the overload that takes an index: a plain 0 converts equally well to a null
    // name, and the call would be ambiguous.
    EXPECT_EQ(nullptr, HeapPtr<char>(crc.GetFileData(static_cast<size_t>(0))));

    ZipFile zip64(Fixture("zip64.zip").c_str());
    ASSERT_EQ(1u, zip64.GetFileCount());
    EXPECT_EQ(nullptr, HeapPtr<char>(zip64.GetFileData(static_cast<size_t>(0))));

    // Encrypted entries are refused even when their bytes read as plain text.
    ZipFile encrypted(Fixture("encrypted.zip").c_str());
    ASSERT_EQ(1u, encrypted.GetFileCount());
    EXPECT_EQ(nullptr, HeapPtr<char>(encrypted.GetFileData(u"plain.txt")));

    // A file that is not an archive makes an object with no entries, and asking it for entry 0
    // gives null instead of reading past the list.
    ZipFile none(Fixture("book.fb2").c_str());
    EXPECT_EQ(0u, none.GetFileCount());
    EXPECT_EQ(nullptr, HeapPtr<char>(none.GetFileData(static_cast<size_t>(0))));
}

TEST(ZipFile, NamesByTheUtf8Flag)
{
    ZipFile zip(Fixture("names.zip").c_str());
    ASSERT_EQ(3u, zip.GetFileCount());
    EXPECT_EQ(u"utf8-\u00e9.txt", std::u16string(zip.GetFileName(0)));
    EXPECT_EQ(u"cp437-\u00e9.txt", std::u16string(zip.GetFileName(1)));
    size_t len = 0;
    HeapPtr<char> data(zip.GetFileData(u"CP437-\u00c9.TXT", &len));
    ASSERT_NE(nullptr, data);
    EXPECT_EQ("cp437", std::string(data.get(), len));
    // The same bytes read from memory.
    std::string bytes = ReadFixture("names.zip");
    // The bytes are held by a string declared before the reader, so they outlive it.
    ZipFile mem(bytes.data(), bytes.size());
    ASSERT_EQ(3u, mem.GetFileCount());
    data.reset(mem.GetFileData(u"utf8-\u00e9.txt", &len));
    ASSERT_NE(nullptr, data);
    EXPECT_EQ("utf8", std::string(data.get(), len));
    EXPECT_EQ(0, mem.GetFileIndex(u"UTF8-\u00c9.txt"));
    // Only case is folded, not accents: a plain "e" does not find the e-acute.
    EXPECT_EQ(-1, mem.GetFileIndex(u"utf8-e.txt"));
}

// ---- EPUB

TEST(EpubDoc, PagesInSpineOrderWithoutMissingAndEncryptedItems)
{
    std::unique_ptr<EpubDoc> doc(EpubDoc::CreateFromFile(Fixture("book.epub").c_str()));
    ASSERT_NE(nullptr, doc);
    std::string html = Html(doc.get());
    // Each page starts with a marker that carries its path inside the archive, so searching for
    // the markers shows both which pages were loaded and in which order.
    size_t p1 = html.find("<pagebreak page_path=\"OEBPS/text/ch1.xhtml\" page_marker />");
    size_t p2 = html.find("<pagebreak page_path=\"OEBPS/text/ch2.xhtml\" page_marker />");
    size_t p3 = html.find("<pagebreak page_path=\"OEBPS/text/q'x.xhtml\" page_marker />");
    // Nothing may come before the first page's marker.
    EXPECT_EQ(0u, p1);
    ASSERT_NE(std::string::npos, p2);
    ASSERT_NE(std::string::npos, p3);
    EXPECT_LT(p2, p3);
    EXPECT_NE(std::string::npos, html.find("Chapter two \xc3\xa9"));
    // Neither the text of the encrypted page nor a marker with its path may appear: the page is
    // left out as a whole, not shown empty.
    EXPECT_EQ(std::string::npos, html.find("encrypted"));
    EXPECT_EQ(std::string::npos, html.find("enc.xhtml"));

    EXPECT_EQ(u"OEBPS/toc.ncx", std::u16string(doc->GetTocPath()));
    EXPECT_TRUE(doc->IsTocNcx());
    EXPECT_FALSE(doc->IsRtl());
    EXPECT_EQ(Fixture("book.epub"), std::u16string(doc->GetFileName()));

    // a.png and gone.png are listed (gone.png not in the archive), secret.png is encrypted.
    ASSERT_EQ(2u, doc->ImageCount());
    EXPECT_EQ("OEBPS/images/a.png", Utf8Str(doc->ImageAt(0)->name));
    EXPECT_EQ("OEBPS/images/gone.png", Utf8Str(doc->ImageAt(1)->name));
    // An index of -1 marks an image that the manifest names but the archive does not hold; it
    // keeps its place in the list.
    EXPECT_EQ(-1, doc->ImageAt(1)->idx);
    EXPECT_EQ(nullptr, doc->GetImageData("secret.png", nullptr));
    EXPECT_EQ(nullptr, doc->GetImageData("gone.png", nullptr));

    ImageData* a = doc->GetImageData("../images/a.png", "OEBPS/text/ch1.xhtml");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(67u, a->len);
    // The pointers are compared, not the contents: a second lookup returns the same object.
    // Without a page path the name is found without its OEBPS folder, and in either case.
    EXPECT_EQ(a, doc->GetImageData("IMAGES/A.PNG", nullptr));
    // Not in the manifest but in the archive: found there and kept.
    ImageData* b = doc->GetImageData("../extra\\b.png", "OEBPS/text/ch1.xhtml");
    ASSERT_NE(nullptr, b);
    // The backslash is read as a slash and the path is resolved from the page's folder:
    // OEBPS/text, one step up, then extra/b.png.
    EXPECT_EQ("OEBPS/extra/b.png", Utf8Str(b->name));
    // The lookup itself changed the book: the list grew from two images to three.
    EXPECT_EQ(3u, doc->ImageCount());
    EXPECT_EQ(b, doc->GetImageData("../extra/b.png", "OEBPS/text/ch1.xhtml"));
    // The address of the first image still holds after the list has grown, so a caller may keep an
    // ImageData pointer across later lookups.
    EXPECT_EQ(a, doc->GetImageData("../images/a.png", "OEBPS/text/ch1.xhtml"));
}

TEST(EpubDoc, PropertiesFirstValueWins)
{
    std::unique_ptr<EpubDoc> doc(EpubDoc::CreateFromFile(Fixture("book.epub").c_str()));
    ASSERT_NE(nullptr, doc);
    EXPECT_EQ("Turtle & Hare", Utf8Str(doc->GetProperty(Prop_Title)));
    EXPECT_EQ("First Author", Utf8Str(doc->GetProperty(Prop_Author)));
    EXPECT_EQ("2019-03-07", Utf8Str(doc->GetProperty(Prop_CreationDate)));
    EXPECT_EQ("2020-11-02T10:20:30Z", Utf8Str(doc->GetProperty(Prop_ModificationDate)));
    EXPECT_EQ("A race", Utf8Str(doc->GetProperty(Prop_Subject)));
    EXPECT_EQ("Public domain", Utf8Str(doc->GetProperty(Prop_Copyright)));
    // A property the book does not give is null, not an empty string.
    EXPECT_EQ(nullptr, doc->GetProperty(Prop_CreatorApp));
}

TEST(EpubDoc, Epub3NavAndRightToLeft)
{
    std::unique_ptr<EpubDoc> doc(EpubDoc::CreateFromFile(Fixture("three.epub").c_str()));
    ASSERT_NE(nullptr, doc);
    EXPECT_EQ(u"nav.xhtml", std::u16string(doc->GetTocPath()));
    EXPECT_FALSE(doc->IsTocNcx());
    EXPECT_TRUE(doc->IsRtl());
    EXPECT_EQ("Three", Utf8Str(doc->GetProperty(Prop_Title)));
    EXPECT_EQ(0u, Html(doc.get()).find("<pagebreak page_path=\"p1.xhtml\" page_marker />"));
}

TEST(EpubDoc, BooksThatDoNotLoad)
{
    // A failed load is reported by null alone. The last name is a FictionBook file, which is no
    // archive at all.
    for (const char* name :
         {"allmissing.epub", "nocontainer.epub", "nomanifest.epub", "book.fb2"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(nullptr,
                  std::unique_ptr<EpubDoc>(EpubDoc::CreateFromFile(Fixture(name).c_str())));
    }
}

// The processor time of the calling thread: what a load costs, whatever else the machine runs.
std::chrono::duration<double> ThreadCpuTime()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    // Seconds and nanoseconds are joined into one fraction: 2 s and 500000000 ns make 2.5.
    return std::chrono::duration<double>(static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9);
}

// Pages of a long spine are found by id in constant time: the load stays linear.
TEST(EpubDoc, LongSpineLoadsQuickly)
{
    auto start = ThreadCpuTime();
    std::unique_ptr<EpubDoc> doc(EpubDoc::CreateFromFile(Fixture("longspine.epub").c_str()));
    // Measured before the text is copied and searched, so that only the load counts towards the
    // limit.
    auto took = ThreadCpuTime() - start;
    ASSERT_NE(nullptr, doc);
    std::string html = Html(doc.get());
    size_t pages = 0;
    size_t texts = 0;
    // The search assigns the position of the hit to "at", and the step of one moves past its first
    // character, so the same hit is not counted twice.
    for (size_t at = 0; (at = html.find("page_marker", at)) != std::string::npos; ++at)
        ++pages;
    for (size_t at = 0; (at = html.find("<p>p</p>", at)) != std::string::npos; ++at)
        ++texts;
    EXPECT_EQ(60000u, pages);
    // The one page is read once and its text given to every spine item that names it.
    EXPECT_EQ(60000u, texts);
    // A quarter of a second in an optimised build and under three seconds of processor time
    // with the sanitizers; a scan of the manifest or of the archive for each spine item takes
    // many times that.
    EXPECT_LT(took.count(), 8.0);
}

// The peak resident memory since the last reset, in bytes (0 where unknown).
size_t PeakRssSinceReset()
{
    std::ifstream status("/proc/self/status");
    // no comment
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// The kernel keeps the highest value of the whole process, so without a reset the peak of an
// earlier test would hide what this load takes.
void ResetPeakRss()
{
    // Writing 5 sets the recorded peak back to the present resident size. The temporary stream is
    // flushed and closed at the end of the statement, so the reset has happened on return.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A few kilobytes that ask for gigabytes of text fail as books that could not be loaded,
// quickly and without taking the memory they ask for.
TEST(DocRef, BombsFailQuicklyInBoundedMemory)
{
    for (const char* name : {"spinebomb.epub", "bomb.fb2.zip"}) {
        SCOPED_TRACE(name);
        ResetPeakRss();
        // Taken right after the reset, so this is the present size. The peak can only grow from
        // here, and the unsigned difference below does not wrap.
        size_t before = PeakRssSinceReset();
        auto start = std::chrono::steady_clock::now();
        DocRef ref;
        ref.LoadFromFile(Fixture(name).c_str());
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(1u, ref.error);
        EXPECT_EQ(nullptr, ref.doc);
        EXPECT_LT(took, std::chrono::seconds(5));
        // The limit is 300 MiB, 314572800 bytes, above what the process held before the load.
        EXPECT_LT(PeakRssSinceReset() - before, size_t{300} << 20);
    }
}

// ---- FictionBook

TEST(Fb2Doc, BodiesPropertiesAndImages)
{
    for (const char* name : {"book.fb2", "book.fb2.zip", "single.zfb2"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<Fb2Doc> doc(Fb2Doc::CreateFromFile(Fixture(name).c_str()));
        ASSERT_NE(nullptr, doc);
        // The same book comes as plain XML and in two archive forms. Everything after this line
        // must be equal for all three; only this flag differs.
        EXPECT_EQ(std::string(name) != "book.fb2", doc->IsZipped());
        size_t len = 0;
        const char* data = doc->GetHtmlData(&len);
        std::string html(data, len);
        // Bodies verbatim (the nested one inside the first), joined by the page break; the
        // text converted from windows-1251.
        EXPECT_EQ("<body><title><p>\xd0\x90\xd0\xb1</p></title><section><p>First body</p>"
                  "<body>inner</body></section></body><pagebreak /><body name=\"notes\"><p>"
                  "Second body</p></body>",
                  html);
        EXPECT_EQ("Povesti & rasskazy", Utf8Str(doc->GetProperty(Prop_Title)));
        EXPECT_EQ("Ivan Petrovich Belkin", Utf8Str(doc->GetProperty(Prop_Author)));
        EXPECT_EQ("1831-10-30", Utf8Str(doc->GetProperty(Prop_CreationDate)));
        EXPECT_EQ("2005-01-02T03:04:05Z", Utf8Str(doc->GetProperty(Prop_ModificationDate)));
        EXPECT_EQ("Writer 1.0", Utf8Str(doc->GetProperty(Prop_CreatorApp)));
        EXPECT_EQ("#cover.png", Utf8Str(doc->GetCoverImage()));
        // The binary with a bad character is left out.
        ASSERT_EQ(1u, doc->ImageCount());
        // Images are looked up by the reference as the text writes it, "#" included; the last
        // check of this loop shows that the bare name finds nothing.
        ImageData* cover = doc->GetImageData("#cover.png");
        ASSERT_NE(nullptr, cover);
        EXPECT_EQ(67u, cover->len);
        EXPECT_EQ(0, std::memcmp(cover->data, "\x89PNG", 4));
        EXPECT_EQ(nullptr, doc->GetImageData("cover.png"));
    }
    // An EPUB is a ZIP archive too, but being one is not enough for this reader.
    for (const char* name : {"bad.fb2.zip", "two.fb2.zip", "book.epub"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(nullptr, std::unique_ptr<Fb2Doc>(Fb2Doc::CreateFromFile(Fixture(name).c_str())));
    }
}

// A binary larger than any picture is left out; the book and its other pictures load.
TEST(Fb2Doc, OversizedBinaryLeftOut)
{
    // The large binary is valid base64, so nothing but its size can refuse it: 24 MiB of
    // characters, four for every three bytes, would decode to 18 MiB. The small one holds 8 bytes.
    std::string book = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><FictionBook><body><p>Text</p>"
                       "</body><binary id=\"small\">iVBORw0KGgo=</binary><binary id=\"big\">" +
                       std::string(24u << 20, 'A') + "</binary></FictionBook>";
    std::unique_ptr<Fb2Doc> doc(Fb2Doc::CreateFromData(book.data(), book.size()));
    ASSERT_NE(nullptr, doc);
    EXPECT_EQ(1u, doc->ImageCount());
    EXPECT_NE(nullptr, doc->GetImageData("#small"));
    EXPECT_EQ(nullptr, doc->GetImageData("#big"));
}

// ---- DocRef

TEST(DocRef, LoadsByNameAndKeepsThePathOfAFailure)
{
    struct Row {
        const char* name;
        UINT kind;
    } rows[] = {
        {"book.epub", DocRef::Kind_Epub},  {"book.fb2.zip", DocRef::Kind_Fb2},
        {"single.zfb2", DocRef::Kind_Fb2}, {"palm.prc", DocRef::Kind_Mobi},
        {"book.mobi", DocRef::Kind_Mobi},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        DocRef ref;
        ref.LoadFromFile(Fixture(r.name).c_str());
        EXPECT_EQ(r.kind, ref.kind);
        EXPECT_EQ(0u, ref.error);
        // The path is kept only for a failure; after a successful load it is null, and GetFilePath
        // still has to give the file's name.
        EXPECT_EQ(nullptr, ref.path);
        EXPECT_EQ(Fixture(r.name), std::u16string(ref.GetFilePath()));
        DocRef copy;
        // A copy refers to the same document object; the book is not loaded a second time.
        copy.CopyFrom(ref);
        EXPECT_EQ(ref.doc, copy.doc);
        // Freed while the copy still refers to the document. The reference itself must come out
        // empty, with no kind and no pointer left behind.
        ref.Free();
        EXPECT_EQ(DocRef::Kind_None, ref.kind);
        EXPECT_EQ(nullptr, ref.doc);
    }
    // Upper-case extension, a book that fails, a name of no e-book kind.
    fs::path dir = fs::temp_directory_path() / ("zelvane-ebook-" + std::to_string(getpid()));
    // The process id in the folder's name keeps test programs that run at the same time apart.
    fs::create_directories(dir);
    fs::copy_file(FixtureDir() / "book.epub", dir / "UPPER.EPUB",
                  fs::copy_options::overwrite_existing);
    HeapPtr<WCHAR> upperPath(str::ToWide((dir / "UPPER.EPUB").c_str(), CP_UTF8));
    DocRef upper;
    upper.LoadFromFile(upperPath.get());
    EXPECT_EQ(DocRef::Kind_Epub, upper.kind);
    upper.Free();
    fs::remove_all(dir);
    // Three ways to fail, an EPUB, a MOBI and an extension of no known kind, must look the same to
    // the caller: no kind, no document, error 1, and the path still there to be shown.
    for (const char* name : {"allmissing.epub", "drm.mobi", "book.txt"}) {
        SCOPED_TRACE(name);
        DocRef ref;
        ref.LoadFromFile(Fixture(name).c_str());
        EXPECT_EQ(DocRef::Kind_None, ref.kind);
        EXPECT_EQ(1u, ref.error);
        EXPECT_EQ(nullptr, ref.doc);
        EXPECT_EQ(Fixture(name), std::u16string(ref.GetFilePath()));
        DocRef copy;
        copy.CopyFrom(ref);
        // Here the path belongs to the reference itself, so a copy needs a string of its own; with
        // a shared pointer, freeing one would leave the other dangling.
        EXPECT_NE(ref.path, copy.path);
        EXPECT_EQ(Fixture(name), std::u16string(copy.GetFilePath()));
    }
}

// ---- Palm databases and MOBI

std::unique_ptr<MobiDoc> LoadMobi(const char* name)
{
    // Null when the book cannot be loaded; tests that go on to use it have to check first.
    return std::unique_ptr<MobiDoc>(MobiDoc::CreateFromFile(Fixture(name).c_str()));
}

std::string Text(const MobiDoc& doc)
{
    size_t len = 0;
    const char* text = doc.GetHtmlData(&len);
    return std::string(text, len);
}

TEST(MobiDoc, PalmDocAndHeaderRules)
{
    auto palm = LoadMobi("palm.prc");
    ASSERT_NE(nullptr, palm);
    EXPECT_EQ(PdbDocType::PalmDoc, palm->docType);
    // Zero bytes become blanks; the text is taken as UTF-8 and 0xE9 stays invalid there.
    EXPECT_EQ(std::string("Hello PalmDoc. Hello PalmDoc. \xe9t\xe9 end"), Text(*palm));

    auto all = LoadMobi("countall.prc");
    ASSERT_NE(nullptr, all);
    EXPECT_EQ(1u, all->textRecordCount);
    EXPECT_EQ("abcde", Text(*all));

    for (const char* name : {"mobi16.mobi", "dist0.prc", "before.prc", "run.prc", "decreasing.prc",
                             "unknown.prc", "drm.mobi"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(nullptr, LoadMobi(name));
    }
}

TEST(MobiDoc, ExthImagesTrailingEntriesAndCodePage)
{
    auto doc = LoadMobi("book.mobi");
    ASSERT_NE(nullptr, doc);
    EXPECT_EQ(1252u, doc->textEncoding);
    // This flag and the count on the next line are separate facts about the text records:
    // flags2.mobi, further down, has the same count with the flag off.
    EXPECT_TRUE(doc->multibyte);
    EXPECT_EQ(1, doc->trailersCount);
    // 0xE9 in code page 1252 is C3 A9; the zero byte is a blank.
    EXPECT_EQ("<p>Caf\xc3\xa9 ol\xc3\xa9</p>", Text(*doc));
    // FLIS, an image, FCIS, an image, then the end marker: the image after it is not read.
    const auto& images = doc->Images();
    ASSERT_EQ(4u, images.size());
    // A record that is no picture keeps its slot, with null data and its kind in "skipped".
    // Dropping it would shift the pictures behind it away from their record numbers.
    EXPECT_EQ(nullptr, images[0].data);
    EXPECT_STREQ("FLIS", images[0].skipped);
    EXPECT_NE(nullptr, images[1].data);
    EXPECT_STREQ("FCIS", images[2].skipped);
    EXPECT_NE(nullptr, images[3].data);
    // This is a record number in the database, not an index: record 6 is the picture at index 3,
    // so the list begins at record 3.
    EXPECT_EQ(6u, doc->coverImageRec);
    // Compares addresses, which works only because "images" is a reference to the book's own list
    // and not a copy of it.
    EXPECT_EQ(&images[3], doc->GetCoverImage());
    // Properties in EXTH order; the first of a kind is the one shown.
    ASSERT_EQ(5u, doc->Props().size());
    // The caller owns the returned string. The temporary HeapPtr lives until the end of the whole
    // statement, long enough for Utf8Str to copy the text, and then frees it.
    EXPECT_EQ("Le caf\xc3\xa9", Utf8Str(HeapPtr<char>(doc->GetPropertyUtf8(Prop_Title)).get()));
    EXPECT_EQ("Auteur One", Utf8Str(HeapPtr<char>(doc->GetPropertyUtf8(Prop_Author)).get()));
    EXPECT_EQ(nullptr, HeapPtr<char>(doc->GetPropertyUtf8(Prop_Subject)));

    auto flags2 = LoadMobi("flags2.mobi");
    ASSERT_NE(nullptr, flags2);
    EXPECT_FALSE(flags2->multibyte);
    EXPECT_EQ(1, flags2->trailersCount);
    EXPECT_EQ("hello", Text(*flags2));
}

TEST(MobiDoc, PalmDocAndHuffCdicBooksDecodeToTheirSource)
{
    std::string source = ReadFixture("big.txt");
    // Stops the test if the fixture could not be read, since ReadFixture would then give an empty
    // string to compare with.
    ASSERT_EQ(1u << 20, source.size());
    for (const char* name : {"big-palmdoc.mobi", "huff.mobi"}) {
        SCOPED_TRACE(name);
        auto doc = LoadMobi(name);
        ASSERT_NE(nullptr, doc);
        // Compared inside EXPECT_TRUE, so that a mismatch does not print two texts of a megabyte
        // each.
        EXPECT_TRUE(Text(*doc) == source);
    }
}

TEST(MobiDoc, HuffCdicFaultsFailFast)
{
    // This book must load while nest33.mobi in the list below must not: together they hold the
    // limit from both sides, and moving it either way fails one of the checks.
    auto nest32 = LoadMobi("nest32.mobi");
    ASSERT_NE(nullptr, nest32);
    EXPECT_EQ("deep", Text(*nest32));
    for (const char* name : {"huffhdr.mobi", "huffcache.mobi", "cdichdr.mobi", "selfref.mobi",
                             "nest33.mobi", "bomb.mobi", "emptybomb.mobi"}) {
        SCOPED_TRACE(name);
        // Started anew for every book, so one slow load cannot use up the time of the others. The
        // steady clock is not moved by changes to the system's time.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(nullptr, LoadMobi(name));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

TEST(PdbReader, RecordsFromMemory)
{
    std::string bytes = ReadFixture("book.mobi");
    PdbReader pdb(bytes.data(), bytes.size());
    EXPECT_STREQ("BOOKMOBI", pdb.GetDbType());
    ASSERT_EQ(9u, pdb.GetRecordCount());
    size_t size = 0;
    // With nine records the last index is 8; index 9, one past it, must give null.
    EXPECT_NE(nullptr, pdb.GetRecord(8, &size));
    EXPECT_EQ(67u, size);
    EXPECT_EQ(nullptr, pdb.GetRecord(9, &size));
    // A Palm database header is 78 bytes long and ends with the two-byte record count, so 77 bytes
    // cut that count in half. The reader must then report no records.
    PdbReader tiny(bytes.data(), 77);
    EXPECT_EQ(0u, tiny.GetRecordCount());
}

} // namespace
