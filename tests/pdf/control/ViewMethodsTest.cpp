// The control's settings, page, zoom and rotation methods, its keyword search and its signature
// objects, as a page's script meets them through the container harness; page sizes, texts and
// word boxes are checked against poppler's pdfinfo and pdftotext.
#include "pdf/control/ControlParams.h"
#include "tests/pdf/control/ControlScript.h"
#include "tests/pdf/engine/SigFixtures.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <string>

namespace {

std::string Json(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// One call of the control ("pdf") or of a result object (${id}) with its arguments (JSON).
std::string Call(const std::string& function, const std::string& args = "",
                 const std::string& check = "", const std::string& object = "pdf")
{
    std::string line = check.empty() ? "" : check + " ";
    line += "{\"object\":\"" + object + "\",\"function\":\"" + function + "\"";
    if (!args.empty()) line += ",\"args\":[" + args + "]";
    return line + "}\n";
}
std::string Expect(const std::string& function, const std::string& args, const char* code,
                   const std::string& object = "pdf")
{
    std::string line = Call(function, args, "", object);
    line.insert(line.size() - 2, std::string(",\"expect\":\"") + code + "\"");
    return line;
}

const std::string kViewCreate =
    "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":true,\"cmdline\":\"user\"}\n"
    "= \"pdf\" {\"function\":\"@create\",\"progid\":\"PDFViewer.AxPDFViewer\",\"name\":\"pdf\"}\n";
const std::string kViewActivate =
    "! {\"function\":\"@activate\",\"object\":\"pdf\",\"page\":\"p\",\"rect\":[0,0,800,600]}\n";
const std::string kEnd =
    "! {\"function\":\"@close\",\"object\":\"pdf\"}\n"
    "! {\"function\":\"@release\",\"object\":\"pdf\"}\n"
    "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":false,\"cmdline\":\"user\"}\n";

const char* const kInvalidArg = "0x80070057";

class ControlViewMethods : public testing::Test {
protected:
    std::string File(const std::string& name) const { return m_dir.Path() + "/" + name; }
    ControlScriptResult Run(const std::string& text, const std::string& env = "")
    {
        return RunControlScript(m_dir.Path(), text, env);
    }
    // Documents reach the control through OpenLocalFile; without it there is nothing to show.
    bool CanOpen(const std::string& path)
    {
        const ControlScriptResult r =
            Run(kViewCreate + kViewActivate + Call("OpenLocalFile", Json(path)) + kEnd);
        return r.out.find("\"errorcode\":-2147467263") == std::string::npos;
    }
    // The number a request with that randomId answered.
    static double Number(const std::string& out, const std::string& id)
    {
        const std::string key = "\"randomId\":\"" + id + "\"";
        size_t at = out.find("response:", out.find(key));
        at = out.find("\"result\":", at);
        if (at == std::string::npos) return NAN;
        return std::strtod(out.c_str() + at + 9, nullptr);
    }

    TempDir m_dir;
};

// Three pages: letter with four lines of text, a 300 x 500 page turned by /Rotate 90 (reached
// through the outline's "Chapter Two"), and a landscape A4 page.
std::string WriteMixedDocument(const std::string& path)
{
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R /Outlines 10 0 R >>");
    w.Set(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>");
    const std::string res = "/Resources << /Font << /F1 9 0 R >> >>";
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + res + " /Contents 6 0 R >>");
    w.Set(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 500] /Rotate 90 " + res +
                 " /Contents 7 0 R >>");
    w.Set(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] " + res + " /Contents 8 0 R >>");
    w.SetStream(6, "<< >>",
                "BT /F1 12 Tf 72 720 Td (The quick brown fox jumps) Tj 0 -20 Td "
                "(over the lazy dog. Fox hunting) Tj 0 -20 Td "
                "(is a foxtrot and an outfox at the end) Tj 0 -20 Td (of the book) Tj ET");
    w.SetStream(7, "<< >>", "BT /F1 12 Tf 20 450 Td (Chapter Two has a fox) Tj ET");
    w.SetStream(8, "<< >>", "BT /F1 12 Tf 72 500 Td (The last FOX page) Tj ET");
    w.Set(9, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    w.Set(10, "<< /Type /Outlines /First 11 0 R /Last 11 0 R /Count 1 >>");
    w.Set(11, "<< /Title (Chapter Two) /Parent 10 0 R /Dest [4 0 R /Fit] >>");
    w.Write(path);
    return path;
}

TEST(ControlNameLists, OneBarOrTwoSeparateNames)
{
    const struct {
        const char16_t* in;
        const char16_t* out;
    } rows[] = {{u"A|B||C", u"A||B||C"}, {u"A", u"A"}, {u"A||B", u"A||B"}, {u"|A|", u"||A||"}};
    for (const auto& row : rows) {
        WCHAR* list = NormalizeNameList(row.in);
        ASSERT_NE(nullptr, list);
        EXPECT_EQ(std::u16string(row.out), std::u16string(list));
        free(list);
    }
}

// The edge cases of the settings that need no document, before and after the window exists.
TEST_F(ControlViewMethods, SettingsTakeTheirValuesAndRefuseOthers)
{
    const std::string longHost = "http://" + std::string(300, 'h') + ".example/tsr";
    std::string script = kViewCreate;
    // Before the window: the policies may be set, the window's settings not.
    script += Call("EnableRemoveSignature", "2", "!") + Call("EnableCopyContent", "true", "!") +
              Expect("EnableSidebar", "1", "0x80070015") +
              Expect("ToggleToolbar", "true", "0x80070015");
    script += kViewActivate;
    const struct {
        const char* function;
        std::string args;
        const char* code; // null: succeeds
    } rows[] = {
        {"SetConnectTimeout", "-1", nullptr},
        {"SetConnectTimeout", "0", nullptr},
        {"SetTimestampServer", "\"\"", nullptr},
        {"SetTimestampServer", "\"http://tsa.example/tsr\"", nullptr},
        {"SetTimestampServer", "\"not a url\"", kInvalidArg},
        {"SetTimestampServer", Json(longHost), kInvalidArg},
        {"SetSignatureHashAlg", "\"sha256\"", nullptr},
        {"SetSignatureHashAlg", "\"SHA512\"", nullptr},
        {"SetSignatureHashAlg", "\"SM3\"", kInvalidArg},
        {"SetSM2CSPList", "\"A|B||C\"", nullptr},
        {"SetSM2CSPList", "\"\"", kInvalidArg},
        {"SetPKCS11Module", "\"\"", nullptr},
        {"SetSubFilter", "1", nullptr},
        {"SetSubFilter", "2", kInvalidArg},
        {"EnableSidebar", "3", kInvalidArg},
        {"EnableSidebar", "2", nullptr},
        {"EnableRemoveSignature", "3", kInvalidArg},
        {"SetImageBehindText", "true", nullptr},
        {"CompatibleWith2ndGenerationKey", "{\"bool\":1}", nullptr},
        // Without a document the view has nothing to show.
        {"ZoomTo", "100", "0x80070012"},
        {"GetPageCount", "", "0x80070012"},
        {"FindKeyword", "\"fox\",false", "0x80070012"},
    };
    for (const auto& row : rows)
        script +=
            row.code ? Expect(row.function, row.args, row.code) : Call(row.function, row.args, "!");
    // 1 is not VARIANT_TRUE: the toolbar goes, while any non-zero value shows a button.
    const std::string windows = "{\"function\":\"@windows\",\"page\":\"p\"}\n";
    script += Call("ToggleButton_Print", "false", "!") +
              Call("ToggleButton_SaveAs", "{\"bool\":2}", "!") + windows +
              Call("ToggleButton_Print", "{\"bool\":1}", "!") +
              Call("ToggleToolbar", "{\"bool\":1}", "!") + windows + kEnd;
    const ControlScriptResult r = Run(script);
    EXPECT_EQ(0, r.code) << r.out;
    const size_t before = r.out.find("\"class\":\"ToolbarWindow32\"");
    const size_t after = r.out.find("\"class\":\"ToolbarWindow32\"", before + 1);
    ASSERT_NE(std::string::npos, after) << r.out;
    const std::string shown = r.out.substr(before, after - before), hidden = r.out.substr(after);
    // Save As (the control's first button, 399) and Print (400) as asked; the toolbar itself
    // hidden.
    EXPECT_NE(std::string::npos, shown.find("{\"command\":399,\"hidden\":false}")) << shown;
    EXPECT_NE(std::string::npos, shown.find("{\"command\":400,\"hidden\":true}")) << shown;
    EXPECT_NE(std::string::npos, hidden.find("{\"command\":400,\"hidden\":false}")) << hidden;
    EXPECT_EQ(shown.find("\"visible\":true"), shown.find("\"visible\":")) << shown;
    EXPECT_EQ(hidden.find("\"visible\":false"), hidden.find("\"visible\":")) << hidden;
}

TEST_F(ControlViewMethods, PagesZoomAndRotationOfAMixedDocument)
{
    const std::string pdf = WriteMixedDocument(File("mixed.pdf"));
    if (!CanOpen(pdf)) GTEST_SKIP() << "OpenLocalFile is not there yet";
    // pdfinfo: the page count, each page's media box and rotation.
    const std::string info = Shell("pdfinfo -f 1 -l 3 '" + pdf + "'");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)"))) << info;
    const int pages = std::stoi(m[1]);
    std::string script = kViewCreate + kViewActivate + Call("OpenLocalFile", Json(pdf), "!") +
                         Call("GetPageCount", "", "= " + std::to_string(pages));
    for (int page = 1; page <= pages; ++page) {
        const std::string n = std::to_string(page);
        ASSERT_TRUE(std::regex_search(
            info, m, std::regex("Page\\s+" + n + " size:\\s+([0-9.]+) x ([0-9.]+) pts")))
            << info;
        std::string w = m[1], h = m[2];
        ASSERT_TRUE(std::regex_search(info, m, std::regex("Page\\s+" + n + " rot:\\s+(\\d+)")));
        if (std::stoi(m[1]) % 180 == 90) std::swap(w, h);
        script += Call("GetPageWidth", n, "= " + w) + Call("GetPageHeight", n, "= " + h);
    }
    script += Expect("GetPageWidth", "0", kInvalidArg) +
              Expect("GetPageHeight", std::to_string(pages + 1), kInvalidArg);
    // Moves: clamped numbers, steps, the outline's title.
    script += Call("GoToPage", "0", "!") + Call("GetCurrentPageNo", "", "= 1") +
              Call("GoToPage", "100000", "!") +
              Call("GetCurrentPageNo", "", "= " + std::to_string(pages)) +
              Call("GoToPrevPage", "", "!") + Call("GetCurrentPageNo", "", "= 2") +
              Call("GoToFirstPage", "", "!") + Call("GoToNextPage", "", "!") +
              Call("GetCurrentPageNo", "", "= 2") + Call("GoToLastPage", "", "!") +
              Call("GoToBookmark", "\"chapter two\"", "!") + Call("GetCurrentPageNo", "", "= 2") +
              Expect("GoToBookmark", "\"\"", kInvalidArg);
    // Zoom: the bounds, the fit modes and the steps.
    for (const char* bad : {"1", "9.98", "6401", "-4"})
        script += Expect("ZoomTo", bad, kInvalidArg);
    const auto zoomValue = [](const char* id) {
        return std::string("{\"object\":\"pdf\",\"function\":\"ZoomValue\",\"randomId\":\"") + id +
               "\"}\n";
    };
    script += Call("ZoomTo", "10", "!") + zoomValue("z10") + Call("ZoomTo", "6400", "!") +
              zoomValue("z6400") + Call("ZoomIn", "", "!") + zoomValue("in") +
              Call("ZoomTo", "150", "!") + zoomValue("z150") + Call("ZoomOut", "", "!") +
              zoomValue("out") + Call("ZoomTo", "-2", "!") + Call("ZoomTo", "-1", "!") +
              Call("ZoomTo", "-3", "!");
    // Rotation in steps of 90 degrees, both ways round.
    script += Call("GetViewRotation", "", "= 0");
    for (const auto& [step, angle] : {std::pair{"ViewRotateRigth", 90},
                                      {"ViewRotateRigth", 180},
                                      {"ViewRotateLeft", 90},
                                      {"ViewRotateLeft", 0},
                                      {"ViewRotateLeft", 270}})
        script += Call(step, "", "!") + Call("GetViewRotation", "", "= " + std::to_string(angle));
    // Closed, the document's methods fail again.
    script += Call("CloseFile", "", "!") + Expect("GetPageCount", "", "0x80070012") +
              Expect("GoToPage", "1", "0x80070012") + kEnd;
    const ControlScriptResult r = Run(script);
    EXPECT_EQ(0, r.code) << r.out;
    // Percent of the document's size, in float: 6400 is as far in as it goes.
    for (const auto& [id, zoom] :
         {std::pair{"z10", 10.0}, {"z6400", 6400.0}, {"in", 6400.0}, {"z150", 150.0}})
        EXPECT_NEAR(zoom, Number(r.out, id), zoom * 1e-4) << id;
    const double out = Number(r.out, "out");
    EXPECT_LT(out, 149.9) << r.out;
    EXPECT_GE(out, 10) << r.out;
}

// The number of places the keyword starts in the text (the lines joined by blanks), in any case
// or in its own, optionally only at the start of a word.
int CountInText(std::string text, std::string keyword, bool sensitive, bool wordStart)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    if (!sensitive) {
        for (std::string* s : {&text, &keyword})
            std::transform(s->begin(), s->end(), s->begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    int n = 0;
    for (size_t at = text.find(keyword); at != std::string::npos; at = text.find(keyword, at + 1))
        if (!wordStart || at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]))) ++n;
    return n;
}

TEST_F(ControlViewMethods, FindKeywordCountsWhatPdftotextReads)
{
    const std::string pdf = WriteMixedDocument(File("mixed.pdf"));
    if (!CanOpen(pdf)) GTEST_SKIP() << "OpenLocalFile is not there yet";
    const std::string text = Shell("pdftotext -layout '" + pdf + "' -");
    ASSERT_NE(std::string::npos, text.find("outfox")) << text;
    std::string raw = Shell("pdftotext -raw '" + pdf + "' -");
    raw.erase(std::remove(raw.begin(), raw.end(), '\f'), raw.end());
    const struct {
        const char* keyword;
        bool sensitive;
        bool wordStart;
    } rows[] = {{"fox", false, false}, {"fox", true, false},     {"FOX", true, false},
                {" fox", false, true}, {"end of", false, false}, {"nothing", false, false}};
    std::string script = kViewCreate + kViewActivate + Call("OpenLocalFile", Json(pdf), "!");
    for (const auto& row : rows) {
        const std::string keyword =
            row.wordStart ? std::string(row.keyword).substr(1) : row.keyword;
        const int expected = CountInText(raw, keyword, row.sensitive, row.wordStart);
        script += Call("FindKeyword", Json(row.keyword) + "," + (row.sensitive ? "true" : "false"),
                       "= " + std::to_string(expected));
    }
    // No match leaves nothing to fetch; an empty keyword keeps the results before it.
    script +=
        Expect("GetFindResult", "0", kInvalidArg) + Call("FindKeyword", "\"end of\",false", "= 1") +
        Expect("FindKeyword", "\"\",false", kInvalidArg) +
        "{\"object\":\"pdf\",\"function\":\"GetFindResult\",\"args\":[0],"
        "\"randomId\":\"hit\"}\n" +
        Expect("GetFindResult", "1", kInvalidArg) + Expect("GetFindResult", "-1", kInvalidArg);
    for (const char* p : {"pageNo", "x0", "y0", "x1", "y1"})
        script += std::string("{\"object\":\"${hit}\",\"property\":\"") + p + "\",\"randomId\":\"" +
                  p + "\"}\n";
    // A found object keeps its values after the next search and after the document went.
    // On the page turned by /Rotate 90 the place is in the page as shown.
    script += Call("FindKeyword", "\"Chapter\",true", "= 1") +
              "{\"object\":\"pdf\",\"function\":\"GetFindResult\",\"args\":[0],"
              "\"randomId\":\"turned\"}\n" +
              "= 2 {\"object\":\"${turned}\",\"property\":\"pageNo\"}\n";
    for (const char* p : {"x0", "y0", "x1", "y1"})
        script += std::string("{\"object\":\"${turned}\",\"property\":\"") + p +
                  "\",\"randomId\":\"t" + p + "\"}\n";
    script += "! {\"function\":\"@release\",\"object\":\"${turned}\"}\n";
    script += Call("FindKeyword", "\"fox\",false", "!") + Call("CloseFile", "", "!") +
              "= 1 {\"object\":\"${hit}\",\"property\":\"pageNo\"}\n" +
              "! {\"function\":\"@release\",\"object\":\"${hit}\"}\n" +
              // One made by its ProgID belongs to no search.
              "= \"lone\" {\"function\":\"@create\",\"progid\":\"PDFViewer.FindResult\","
              "\"name\":\"lone\"}\n" +
              "{\"object\":\"lone\",\"property\":\"pageNo\",\"expect\":\"0x80070011\"}\n" +
              "! {\"function\":\"@release\",\"object\":\"lone\"}\n" + kEnd;
    const ControlScriptResult r = Run(script);
    EXPECT_EQ(0, r.code) << r.out;
    // The match over two lines is the first line's part: from "end" to the line's end.
    const std::string bbox = Shell("pdftotext -bbox '" + pdf + "' -");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        bbox, m,
        std::regex("xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">"
                   "end<")))
        << bbox;
    EXPECT_EQ(1, Number(r.out, "pageNo"));
    EXPECT_NEAR(std::stod(m[1]), Number(r.out, "x0"), 2.0) << r.out;
    EXPECT_NEAR(std::stod(m[3]), Number(r.out, "x1"), 2.0) << r.out;
    // Glyph heights differ between the two readers (font box or ascent); the next line is 20
    // points further down.
    EXPECT_NEAR(std::stod(m[2]), Number(r.out, "y0"), 5.0) << r.out;
    EXPECT_NEAR(std::stod(m[4]), Number(r.out, "y1"), 5.0) << r.out;
    ASSERT_TRUE(std::regex_search(
        bbox, m,
        std::regex("xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">"
                   "Chapter<")))
        << bbox;
    // Turned, the glyphs' heights run along x.
    EXPECT_NEAR(std::stod(m[1]), Number(r.out, "tx0"), 5.0) << r.out;
    EXPECT_NEAR(std::stod(m[2]), Number(r.out, "ty0"), 2.0) << r.out;
    EXPECT_NEAR(std::stod(m[3]), Number(r.out, "tx1"), 5.0) << r.out;
    EXPECT_NEAR(std::stod(m[4]), Number(r.out, "ty1"), 2.0) << r.out;
}

// The signed files of the verification tests, with their test root in the user's ROOT store.
TEST_F(ControlViewMethods, SignatureObjectsReportTheVerification)
{
    if (!CanOpen(SigFixture("rsa1.pdf"))) GTEST_SKIP() << "OpenLocalFile is not there yet";
    ASSERT_EQ(0, std::system(("ZELVANE_HOME='" + File("home") +
                              "' " ZELVANE_STORE_PROGRAM " import-cert ROOT '" +
                              SigFixture("root.der") + "' >/dev/null")
                                 .c_str()));
    const struct {
        const char* file;
        int index;
        int signature, certificate, timestamp;
    } rows[] = {
        {"rsa1.pdf", 0, 0, 0, -1},        {"trailing3.pdf", 0, 1, 0, -1},
        {"repaired.pdf", 0, 2, 0, -1},    {"expired-now.pdf", 0, 0, 1, -1},
        {"stranger.pdf", 0, 0, 2, -1},    {"rsa1-ts.pdf", 0, 0, 0, 0},
        {"ts-untrusted.pdf", 0, 0, 0, 2}, {"ts-copied.pdf", 0, 0, 0, 3},
        {"two.pdf", 1, 0, 0, -1},
    };
    std::string script = kViewCreate + kViewActivate;
    int n = 0;
    for (const auto& row : rows) {
        const std::string id = "s" + std::to_string(n++);
        const std::string obj = "${" + id + "}";
        script += Call("OpenLocalFile", Json(SigFixture(row.file)), "!") +
                  "{\"object\":\"pdf\",\"function\":\"VerifySignature\",\"args\":[" +
                  std::to_string(row.index) + "],\"randomId\":\"" + id + "\"}\n" +
                  Call("GetSignatureStatus", "", "= " + std::to_string(row.signature), obj) +
                  Call("GetSignCertStatus", "", "= " + std::to_string(row.certificate), obj) +
                  Call("GetTimestampStatus", "", "= " + std::to_string(row.timestamp), obj) +
                  "! {\"function\":\"@release\",\"object\":\"" + obj + "\"}\n";
    }
    // One signature with a time stamp, read whole; then the same object after CloseFile.
    const std::string s = "${ts}";
    script += Call("OpenLocalFile", Json(SigFixture("rsa1-ts.pdf")), "!") +
              Call("GetSignatureCount", "", "= 1") + Call("GetSigFieldCount", "", "= 2") +
              Expect("VerifySignature", "-1", "0x80070490") +
              Expect("VerifySignature", "1", "0x80070490") +
              Expect("GetSigFieldName", "2", "0x80070490") +
              "{\"object\":\"pdf\",\"function\":\"VerifySignature\",\"args\":[0],"
              "\"randomId\":\"ts\"}\n" +
              Call("GetSignCertInfo", "\"SubjectCN\"", "= \"RSA Signer\"", s) +
              Expect("GetSignCertInfo", "\"cspname\"", kInvalidArg, s) +
              Expect("GetSignCertInfo", "\"\"", kInvalidArg, s) +
              Call("GetTSACertInfo", "\"SubjectCN\"", "= \"Zelvane Test TSA\"", s) +
              Expect("GetSignTime", "\"Other\"", kInvalidArg, s) + "{\"object\":\"" + s +
              "\",\"function\":\"GetSignTime\",\"randomId\":\"any\"}\n" + "{\"object\":\"" + s +
              "\",\"function\":\"GetSignTime\",\"args\":[\"timestamp\"],\"randomId\":\"tst\"}\n" +
              "{\"object\":\"" + s +
              "\",\"function\":\"GetSignTime\",\"args\":[\"LocalTime\"],\"randomId\":\"m\"}\n" +
              Call("CloseFile", "", "!") + Expect("GetSignatureStatus", "", "0x80070012", s) +
              Call("OpenLocalFile", Json(SigFixture("rsa1-ts.pdf")), "!") +
              Expect("GetSignCertInfo", "\"SubjectCN\"", "0x80070012", s) +
              "! {\"function\":\"@release\",\"object\":\"" + s + "\"}\n";
    // Without a time stamp: the TSA has nothing, "Timestamp" gives nothing, no type the date.
    const std::string p = "${plain}";
    script += Call("OpenLocalFile", Json(SigFixture("rsa1.pdf")), "!") +
              "{\"object\":\"pdf\",\"function\":\"VerifySignature\",\"args\":[0],"
              "\"randomId\":\"plain\"}\n" +
              Expect("GetTSACertInfo", "\"SubjectCN\"", "0x80070490", p) +
              Call("GetSignTime", "\"Timestamp\"", "= \"\"", p) + "{\"object\":\"" + p +
              "\",\"function\":\"GetSignTime\",\"randomId\":\"date\"}\n" +
              "! {\"function\":\"@release\",\"object\":\"" + p + "\"}\n";
    // Three blank fields, the first one named, and no signature.
    script += Call("OpenLocalFile", Json(SigFixture("blank.pdf")), "!") +
              Call("GetSignatureCount", "", "= 0") + Call("GetSigFieldCount", "", "= 3") +
              "{\"object\":\"pdf\",\"function\":\"GetSigFieldName\",\"args\":[0],"
              "\"randomId\":\"name\"}\n" +
              Expect("GetSigFieldName", "3", "0x80070490") +
              "= \"lone\" {\"function\":\"@create\",\"progid\":\"PDFViewer.PDFSignature\","
              "\"name\":\"lone\"}\n" +
              Expect("GetSignatureStatus", "", "0x80070011", "lone") +
              "! {\"function\":\"@release\",\"object\":\"lone\"}\n" + kEnd;
    const ControlScriptResult r = Run(script);
    EXPECT_EQ(0, r.code) << r.out;
    // The sign time: the token's time with the local offset; the /M date in its display form.
    const std::regex stamped(
        "\"result\":\"\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d\\d'\\d\\d'\"");
    for (const char* id : {"any", "tst", "m", "date"}) {
        const size_t at = r.out.find("response:", r.out.find("\"randomId\":\"" + std::string(id)));
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_TRUE(std::regex_search(line, stamped)) << id << ": " << line;
    }
    EXPECT_NE(std::string::npos, r.out.find("\"result\":\"Sig1\"")) << r.out;
}

} // namespace
