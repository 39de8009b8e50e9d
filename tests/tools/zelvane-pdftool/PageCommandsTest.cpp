// zelvane-pdftool text, elements, at and save-as as a user meets them; saved copies checked
// with qpdf.
#include "tests/pdf/engine/TextFixtures.h"
#include "tests/support/CommandRun.h"
#include "tests/support/JsonPtr.h"
#include "tests/support/RunQuietly.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <chrono>
#include <cjson/cJSON.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>

namespace {

// Gives back only what the tool prints. Tests that need to know whether it succeeded use
// RunQuietly or RunCommandLine instead.
std::string Tool(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {ZELVANE_PDFTOOL_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    return RunCapturingOutput(all);
}

// One page with two kinds of link: a web address that is plain text, and a link annotation over an
// area of its own. The text, element and save tests all build on it.
std::string WriteFixture(const TempDir& dir)
{
    std::string path = dir.Path() + "/page.pdf";
    PdfWriter w = TextPages({{TextLines({"Read www.example.com now", "second line"}),
                              "/Annots [<< /Type /Annot /Subtype /Link /Rect [300 300 400 320] "
                              "/A << /S /URI /URI (http://annot.example/) >> >>]"}});
    w.Write(path);
    return path;
}

TEST(PdfToolPageCommands, TextAndBoxes)
{
    TempDir dir;
    std::string path = WriteFixture(dir);
    EXPECT_EQ("Read www.example.com now\nsecond line\n", Tool({"text", path, "1"}));
    JsonPtr j(cJSON_Parse(Tool({"text", path, "1", "--boxes"}).c_str()));
    ASSERT_TRUE(j);
    cJSON* text = cJSON_GetObjectItem(j.get(), "text");
    cJSON* boxes = cJSON_GetObjectItem(j.get(), "boxes");
    ASSERT_TRUE(cJSON_IsString(text));
    // One box for each character, line breaks included. The size counts bytes, which matches only
    // because the fixture's text is ASCII.
    EXPECT_EQ(std::string(text->valuestring).size(),
              static_cast<size_t>(cJSON_GetArraySize(boxes)));
    // The first number of a box is its left edge; the text starts 72 points from the left.
    EXPECT_EQ(72, cJSON_GetArrayItem(cJSON_GetArrayItem(boxes, 0), 0)->valueint);
    // A page past the end, page 0 (pages count from 1), a page that is no number, and a file that
    // doesn't exist.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"text", path, "2"},
                                                {"text", path, "0"},
                                                {"text", path, "x"},
                                                {"text", dir.Path() + "/missing.pdf", "1"}})
        EXPECT_FALSE(RunQuietly([&] {
            // The lambda is called at once and puts the program in front of the case's arguments.
            std::vector<std::string> all = {ZELVANE_PDFTOOL_PROGRAM};
            all.insert(all.end(), bad.begin(), bad.end());
            return all;
        }()))
            << bad[2];
}

TEST(PdfToolPageCommands, ElementsAndHitTest)
{
    TempDir dir;
    std::string path = WriteFixture(dir);
    JsonPtr list(cJSON_Parse(Tool({"elements", path, "1"}).c_str()));
    ASSERT_TRUE(cJSON_IsArray(list.get()));
    ASSERT_EQ(2, cJSON_GetArraySize(list.get()));
    EXPECT_STREQ("http://annot.example/",
                 cJSON_GetObjectItem(cJSON_GetArrayItem(list.get(), 0), "value")->valuestring);
    EXPECT_STREQ("http://www.example.com",
                 cJSON_GetObjectItem(cJSON_GetArrayItem(list.get(), 1), "value")->valuestring);
    // The tool measures y from the top of the page, /Rect from the bottom. The middle of the
    // annotation is x 350, y 310, which on a page 792 high is 792 - 310 = 482.
    JsonPtr hit(cJSON_Parse(Tool({"at", path, "1", "350", "482"}).c_str()));
    ASSERT_TRUE(hit);
    EXPECT_STREQ("link", cJSON_GetObjectItem(hit.get(), "type")->valuestring);
    // A point with nothing under it still gives valid JSON, the word null.
    EXPECT_EQ("null\n", Tool({"at", path, "1", "5", "5"}));
}

TEST(PdfToolPageCommands, ImagesWithTheirSize)
{
    TempDir dir;
    std::string path = dir.Path() + "/images.pdf";
    PdfWriter w = PdfWriter::Pages(1);
    // Puts a page of 200 by 200 that draws two images in place of the plain one. The names /A and
    // /F lead to objects 4 and 5, the content stream is object 6.
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << "
             "/A 4 0 R /F 5 0 R >> >> /Contents 6 0 R >>");
    w.SetStream(4,
                "<< /Subtype /Image /Width 20 /Height 16 /ColorSpace /DeviceGray "
                "/BitsPerComponent 8 >>",
                std::string(20 * 16, '\x80'));
    // A dictionary claiming far more pixels than the data holds or memory could.
    w.SetStream(5,
                "<< /Subtype /Image /Width 60000 /Height 60000 /ColorSpace /DeviceRGB "
                "/BitsPerComponent 8 >>",
                "x");
    // Each cm scales the unit square of an image to 40 by 40 points, the first with its lower left
    // corner at 10,10 and the second at 100,100.
    w.SetStream(6, "<< >>", "q 40 0 0 40 10 10 cm /A Do Q q 40 0 0 40 100 100 cm /F Do Q");
    ASSERT_TRUE(w.Write(path));
    JsonPtr list(cJSON_Parse(Tool({"elements", path, "1"}).c_str()));
    ASSERT_TRUE(cJSON_IsArray(list.get()));
    ASSERT_EQ(2, cJSON_GetArraySize(list.get()));
    cJSON* first = cJSON_GetArrayItem(list.get(), 0);
    EXPECT_STREQ("image", cJSON_GetObjectItem(first, "type")->valuestring);
    cJSON* size = cJSON_GetObjectItem(first, "size");
    ASSERT_EQ(2, cJSON_GetArraySize(size));
    // The size is in pixels from the image dictionary, not the 40 by 40 points it is drawn at.
    EXPECT_EQ(20, cJSON_GetArrayItem(size, 0)->valueint);
    EXPECT_EQ(16, cJSON_GetArrayItem(size, 1)->valueint);
    // The second image covers 100 to 140 both ways, so its middle is 120 from the bottom and 200 -
    // 120 = 80 from the top.
    JsonPtr forged(cJSON_Parse(Tool({"at", path, "1", "120", "80"}).c_str()));
    ASSERT_TRUE(forged);
    EXPECT_STREQ("image", cJSON_GetObjectItem(forged.get(), "type")->valuestring);
    // The image is still found by its place, but has no size. cJSON_IsNull is false for a missing
    // item, so the key must be there with the value null.
    EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(forged.get(), "size")));
}

TEST(PdfToolPageCommands, SaveAs)
{
    TempDir dir;
    std::string path = WriteFixture(dir);
    std::string out = dir.Path() + "/marked.pdf";
    // A mark is type, x, y, width, height and colour, with the page number as an optional seventh
    // part.
    ASSERT_TRUE(RunQuietly({ZELVANE_PDFTOOL_PROGRAM, "save-as", path, out, "--mark",
                            "highlight,72,80,100,14,ffff0080", "--mark",
                            "squiggly,72,95,60,14,ff0000ff,1"}));
    EXPECT_TRUE(RunQuietly({"qpdf", "--check", out}));
    // mutool's grep form prints each object on one line without spare spaces, hence
    // "/Subtype/Highlight" in one piece.
    std::string shown = RunCapturingOutput({"mutool", "show", out, "grep"});
    EXPECT_NE(std::string::npos, shown.find("/Subtype/Highlight")) << shown;
    EXPECT_NE(std::string::npos, shown.find("/Subtype/Squiggly"));
    const std::string bad = dir.Path() + "/bad.pdf";
    // An unknown type, a negative width, a colour of four digits instead of eight, and page 2 of a
    // document with one page.
    for (const char* mark : {"circle,1,1,1,1,ff0000ff", "highlight,1,1,-1,1,ff0000ff",
                             "highlight,1,1,1,1,ff00", "highlight,1,1,1,1,ff0000ff,2"}) {
        EXPECT_FALSE(RunQuietly({ZELVANE_PDFTOOL_PROGRAM, "save-as", path, bad, "--mark", mark}))
            << mark;
        // A refused mark must not leave an output file behind, not even a partial one.
        EXPECT_FALSE(std::filesystem::exists(bad)) << mark;
    }
}

// find --all on ten pages counts what grep -o -i -w counts in pdftotext's text and exits as grep
// does; select gives the text between two points with "\r\n" between lines.
TEST(PdfToolTextCommands, FindAllAgreesWithPdftotextAndSelectGivesTheText)
{
    TempDir dir;
    const std::string path = dir.Path() + "/ten.pdf";
    // As whole words in any case, "cat" stands four times on each page: once in the first line,
    // twice in the second ("cat," and "CAT") and once in the third. That makes 40, with "cats",
    // "concatenate" and "bobcat" left out.
    std::vector<TextPage> pages;
    for (int i = 0; i < 10; i++)
        pages.push_back({TextLines({"Page " + std::to_string(i + 1) + " of the cat story",
                                    "a cat, two cats and CAT", "concatenate bobcat cat"})});
    ASSERT_TRUE(TextPages(pages).Write(path));
    for (const char* word : {"cat", "page", "story", "cats", "bobcat", "dog"}) {
        SCOPED_TRACE(word);
        // The path and the word reach sh as $0 and $1, so neither needs quoting within the script.
        // wc ends the pipe and prints 0 where grep finds nothing, so "dog" has a number to compare
        // too.
        std::string expected = RunCapturingOutput(
            {"sh", "-c", "pdftotext -q \"$0\" - | grep -o -i -w \"$1\" | wc -l", path, word});
        // The spaces around the word ask for whole words, the counterpart of grep's -w.
        JsonPtr hits(
            cJSON_Parse(Tool({"find", path, std::string(" ") + word + " ", "--all"}).c_str()));
        ASSERT_TRUE(cJSON_IsArray(hits.get()));
        EXPECT_EQ(std::stoi(expected), cJSON_GetArraySize(hits.get()));
    }
    // As grep: found exits 0, nothing found 1 (with its empty list printed), not any failure.
    EXPECT_TRUE(RunQuietly({ZELVANE_PDFTOOL_PROGRAM, "find", path, "cat"}));
    // Run through RunCommandLine because both the exact status and the printed list are needed.
    const CommandRun none =
        RunCommandLine(std::string("'") + ZELVANE_PDFTOOL_PROGRAM + "' find '" + path + "' dog");
    EXPECT_EQ(1, none.status) << none.out;
    JsonPtr noHits(cJSON_Parse(none.out.c_str()));
    EXPECT_TRUE(cJSON_IsArray(noHits.get()) && cJSON_GetArraySize(noHits.get()) == 0) << none.out;
    // The first match only, each with its page and rectangles; with case; backwards.
    JsonPtr first(cJSON_Parse(Tool({"find", path, "CAT", "--case", "--from", "3"}).c_str()));
    // Without --all the search ends at its first hit. With --case only the "CAT" of the second
    // line counts, and page 3, where the search starts, has one.
    ASSERT_EQ(1, cJSON_GetArraySize(first.get()));
    cJSON* hit = cJSON_GetArrayItem(first.get(), 0);
    EXPECT_EQ(3, cJSON_GetObjectItem(hit, "page")->valueint);
    EXPECT_EQ(1, cJSON_GetArraySize(cJSON_GetObjectItem(hit, "rects")));
    JsonPtr last(cJSON_Parse(Tool({"find", path, "story", "--backward"}).c_str()));
    // Backwards the search begins at the end of the document, so the last page answers first.
    EXPECT_EQ(10, cJSON_GetObjectItem(cJSON_GetArrayItem(last.get(), 0), "page")->valueint);

    // From the start of "of" (page 1, line 1) to before "two" (line 2).
    JsonPtr sel(cJSON_Parse(Tool({"select", path, "1", "115", "87", "1", "105", "101"}).c_str()));
    ASSERT_TRUE(sel);
    // The points are page, x and y. The end lies left of the start (105 against 115) but one line
    // lower, so the selection runs over the line break and gives one rectangle for each line.
    EXPECT_STREQ("of the cat story\r\na cat, ",
                 cJSON_GetObjectItem(sel.get(), "text")->valuestring);
    EXPECT_EQ(2, cJSON_GetArraySize(cJSON_GetObjectItem(sel.get(), "rects")));
    // Page 11 of ten.
    EXPECT_FALSE(
        RunQuietly({ZELVANE_PDFTOOL_PROGRAM, "select", path, "1", "1", "1", "11", "1", "1"}));
}

// props: the rows of the properties window against pdfinfo; without /Info only the rows of
// the file remain.
TEST(PdfToolTextCommands, PropertiesRowsAgreeWithPdfinfo)
{
    TempDir dir;
    const std::string withInfo = dir.Path() + "/info.pdf", without = dir.Path() + "/plain.pdf";
    PdfWriter w = TextPages({{TextLines({"properties"})}, {TextLines({"two"})}});
    // The trailer entry given to Write below is what makes object 20 the document's information;
    // without it the object would be there but unused.
    w.Set(20, "<< /Title (Quarterly report) /Author (R. Reader) /Subject (Figures) /Creator "
              "(Writer 2) /Producer (Maker 9) /CreationDate (D:20231105143007Z) >>");
    ASSERT_TRUE(w.Write(withInfo, 1, "/Info 20 0 R"));
    ASSERT_TRUE(TextPages({{TextLines({"plain"})}}).Write(without));

    // The tool prints an array of [label, value] pairs. The labels keep their colon, so the keys
    // here are "Title:" where pdfinfo's are "Title". Output that is no array gives an empty map.
    auto rows = [&](const std::string& path) {
        std::map<std::string, std::string> out;
        JsonPtr j(cJSON_Parse(Tool({"props", path}).c_str()));
        for (int i = 0; i < cJSON_GetArraySize(j.get()); i++) {
            cJSON* row = cJSON_GetArrayItem(j.get(), i);
            out[cJSON_GetArrayItem(row, 0)->valuestring] = cJSON_GetArrayItem(row, 1)->valuestring;
        }
        return out;
    };
    auto pdfinfo = [&](const std::string& path) {
        std::map<std::string, std::string> out;
        std::istringstream in(RunCapturingOutput({"pdfinfo", path}));
        for (std::string line; std::getline(in, line);) {
            // Splits at the first colon only, so a value with colons of its own, such as a time,
            // stays whole.
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            size_t v = line.find_first_not_of(' ', colon + 1);
            // A label with nothing after it gets an empty value; substr would throw on npos.
            out[line.substr(0, colon)] = v == std::string::npos ? "" : line.substr(v);
        }
        return out;
    };
    // "2,451 KB (2,451 Bytes)" -> "2451".
    auto bytes = [](std::string s) {
        // Cuts to "2,451 Bytes)", then to "2,451" at the space, and last drops the commas.
        s = s.substr(s.find('(') + 1);
        s = s.substr(0, s.find(' '));
        s.erase(std::remove(s.begin(), s.end(), ','), s.end());
        return s;
    };
    std::map<std::string, std::string> got = rows(withInfo), ref = pdfinfo(withInfo);
    EXPECT_EQ(ref["Title"], got["Title:"]);
    EXPECT_EQ(ref["Subject"], got["Subject:"]);
    EXPECT_EQ(ref["Author"], got["Author:"]);
    EXPECT_EQ(ref["Creator"], got["Application:"]);
    EXPECT_EQ(ref["Producer"], got["PDF Producer:"]);
    EXPECT_EQ(ref["PDF version"], got["PDF Version:"]);
    EXPECT_EQ(ref["Pages"], got["Number of Pages:"]);
    // pdfinfo writes the size as "2451 bytes", so only the digits are taken from the tool's row.
    EXPECT_EQ(ref["File size"], bytes(got["File Size:"]) + " bytes");
    EXPECT_EQ(withInfo, got["File:"]);
    // Only the hour and minute of D:20231105143007Z are looked for, which leaves the rest of the
    // date's format open.
    EXPECT_NE(std::string::npos, got["Created:"].find("14:30")) << got["Created:"];

    got = rows(without);
    // Collected before got is indexed again, because operator[] would add any label that isn't
    // there. The map sorts its keys, and a space comes before a colon, so "File Size:" stands
    // ahead of "File:".
    std::vector<std::string> labels;
    for (const auto& [label, value] : got)
        labels.push_back(label);
    EXPECT_EQ((std::vector<std::string>{
                  "File Size:", "File:", "Number of Pages:", "PDF Version:", "Page Size:"}),
              labels);
    EXPECT_EQ(pdfinfo(without)["File size"], bytes(got["File Size:"]) + " bytes");
}

// smx: added marks shown back exactly, a save without change leaves the file untouched, a removed
// mark is gone.
TEST(PdfToolTextCommands, SideFileMarks)
{
    TempDir dir;
    const std::string doc = WriteFixture(dir), side = doc + ".smx";
    // With no side file yet, show prints null and not an empty list.
    EXPECT_EQ("null\n", Tool({"smx", "show", doc}));
    // The first mark names no page and lands on page 1. The second goes to page 2 although the
    // document has one page: smx add accepts that, where save-as refuses it.
    ASSERT_TRUE(RunQuietly({ZELVANE_PDFTOOL_PROGRAM, "smx", "add", doc, "--mark",
                            "highlight,72.25,100.5,200,12,ffff0005", "--mark",
                            "squiggly,1,2,3,4,12345680,2"}));
    // The whole output is compared, so the order of the marks, the fractions and all eight digits
    // of the colours must survive the side file.
    const std::string both = "[{\"type\":\"highlight\",\"page\":1,\"rect\":[72.25,100.5,200,12],"
                             "\"color\":\"ffff0005\"},{\"type\":\"squiggly\",\"page\":2,\"rect\":"
                             "[1,2,3,4],\"color\":\"12345680\"}]\n";
    EXPECT_EQ(both, Tool({"smx", "show", doc}));

    // Set back an hour so that a rewrite shows in the time stamp even where the file system keeps
    // coarse times.
    const auto old = std::filesystem::last_write_time(side) - std::chrono::hours(1);
    std::filesystem::last_write_time(side, old);
    // Adding without a --mark is the save that changes nothing.
    ASSERT_TRUE(RunQuietly({ZELVANE_PDFTOOL_PROGRAM, "smx", "add", doc}));
    EXPECT_EQ(old, std::filesystem::last_write_time(side));
    EXPECT_EQ(both, Tool({"smx", "show", doc}));

    // Marks count from 1 in the order show lists them, so this removes the highlight. The squiggly
    // mark then becomes number 1, and removing number 2 below has to fail.
    ASSERT_TRUE(RunQuietly({ZELVANE_PDFTOOL_PROGRAM, "smx", "remove", doc, "1"}));
    EXPECT_EQ("[{\"type\":\"squiggly\",\"page\":2,\"rect\":[1,2,3,4],\"color\":\"12345680\"}]\n",
              Tool({"smx", "show", doc}));
    EXPECT_FALSE(RunQuietly({ZELVANE_PDFTOOL_PROGRAM, "smx", "remove", doc, "2"}));
    EXPECT_FALSE(RunQuietly({ZELVANE_PDFTOOL_PROGRAM, "smx", "add", doc, "--mark", "bad"}));
}

} // namespace
