// The request scripts of zelvane-nmclient: line syntax and the ${ID} placeholders.
#include "tools/zelvane-nmclient/RequestScript.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace nmclient;

namespace {

// Feeds script text and recorded answers straight to the parser and the placeholder substitution,
// with no host involved. ParseScriptLine turns one line into a step or into nothing, and
// ParseScript does so for a stream, adding line numbers and titles. Parsing leaves each ${ID} as
// written; SubstituteResults fills it in later from a ResultTable holding the answers recorded so
// far. Most tests walk a table of rows, and both parsing and substitution must explain a refusal
// in the error text.
TEST(RequestScript, LinesAreRead)
{
    struct Row {
        const char* line;
        bool isStep;
        Check check;
        const char* expected;
        const char* request;
    };
    // Blank lines and comments succeed without giving a step. Spaces after a mark are optional,
    // and trailing blanks and a carriage return are dropped. An expected string ends at its real
    // closing quote, so the braces and the escaped quote inside "a {b} \" c" do not start the
    // request early.
    const Row rows[] = {
        {"", false, Check::None, "", ""},
        {"   \t", false, Check::None, "", ""},
        {"# a comment {\"function\":\"x\"}", false, Check::None, "", ""},
        {"{\"function\":\"F\",\"params\":[]}", true, Check::None, "",
         "{\"function\":\"F\",\"params\":[]}"},
        {"  !{\"function\":\"F\"}  ", true, Check::Success, "", "{\"function\":\"F\"}"},
        {"! {\"function\":\"F\"}\r", true, Check::Success, "", "{\"function\":\"F\"}"},
        {"~ {\"function\":\"F\"}", true, Check::Failure, "", "{\"function\":\"F\"}"},
        {"= true {\"function\":\"F\"}", true, Check::Result, "true", "{\"function\":\"F\"}"},
        {"=\"a {b} \\\" c\"{\"function\":\"F\"}", true, Check::Result, "\"a {b} \\\" c\"",
         "{\"function\":\"F\"}"},
        {"= \"${msg}\" {\"params\":[\"${sig}\"]}", true, Check::Result, "\"${msg}\"",
         "{\"params\":[\"${sig}\"]}"},
        // A request that is not JSON is still sent as written: the host's answer to it shows.
        {"{\"function\":\"GetLastErrorDesc\",\"params\":", true, Check::None, "",
         "{\"function\":\"GetLastErrorDesc\",\"params\":"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        std::optional<ScriptStep> step;
        std::string title, error;
        ASSERT_TRUE(ParseScriptLine(row.line, step, title, error)) << error;
        ASSERT_EQ(row.isStep, step.has_value());
        // Without a step there is nothing to compare, and the row's remaining columns are only
        // fillers.
        if (!step) continue;
        EXPECT_EQ(row.check, step->check);
        EXPECT_EQ(row.expected, step->expected);
        EXPECT_EQ(row.request, step->request);
    }
}

TEST(RequestScript, BadLinesAreRefused)
{
    // An array is refused although an unfinished object passes in the test above. Malformed
    // placeholders are caught while reading, in the expected value as well as in the request.
    const char* rows[] = {
        "function=F",
        "!",
        "! [1,2]",
        "= {\"function\":\"F\"}", // the value is there, the request is not
        "= tru {\"function\":\"F\"}",
        "{\"params\":[\"${sig\"]}",
        "{\"params\":[\"${}\"]}",
        "= \"${x\" {\"function\":\"F\"}",
    };
    for (const char* line : rows) {
        SCOPED_TRACE(line);
        std::optional<ScriptStep> step;
        std::string title, error;
        EXPECT_FALSE(ParseScriptLine(line, step, title, error));
        EXPECT_FALSE(error.empty());
    }
    std::vector<ScriptStep> steps;
    std::string error;
    // Comments and blank lines count towards the line number, so the bad line is the fourth
    // although it would be only the second request.
    std::istringstream script("# fine\n{\"function\":\"F\"}\n\nnot a request\n");
    EXPECT_FALSE(ParseScript(script, steps, error));
    EXPECT_EQ(0u, error.find("line 4: ")) << error;
}

TEST(RequestScript, TitlesAndLineNumbersBelongToTheirRequests)
{
    std::istringstream script("## First\n# not shown\n\n! {\"function\":\"A\"}\n"
                              "{\"function\":\"B\"}\n## Second\n{\"function\":\"C\"}\n");
    std::vector<ScriptStep> steps;
    std::string error;
    ASSERT_TRUE(ParseScript(script, steps, error)) << error;
    ASSERT_EQ(3u, steps.size());
    EXPECT_EQ(4, steps[0].line);
    EXPECT_EQ("First", steps[0].title);
    EXPECT_EQ(5, steps[1].line);
    EXPECT_EQ("", steps[1].title);
    EXPECT_EQ(7, steps[2].line);
    EXPECT_EQ("Second", steps[2].title);
}

JsonPtr Answer(const char* text)
{
    return JsonPtr(cJSON_Parse(text));
}

TEST(RequestScript, PlaceholdersTakeEarlierResults)
{
    ResultTable results;
    // Each temporary answer lives until the end of its statement, so the pointer from get() is
    // good for the Record call and no longer.
    results.Record("sig", Answer(R"({"errorcode":0,"result":"MIIB+/=","randomId":"sig"})").get());
    // Decoded, this result holds quotes, a backslash, a line break and the byte 1, all of which
    // must be escaped again when put into a request.
    results.Record("desc", Answer(R"({"errorcode":0,"result":"a \"b\"\\c\nd\u0001"})").get());
    results.Record("flag", Answer(R"({"errorcode":0,"result":true})").get());
    // The same ID is recorded twice; the later answer wins, so ${old} gives "second".
    results.Record("old", Answer(R"({"errorcode":0,"result":"first"})").get());
    results.Record("old", Answer(R"({"errorcode":0,"result":"second"})").get());
    results.Record("", Answer(R"({"errorcode":0,"result":"nobody"})").get());
    struct Row {
        const char* text;
        const char* substituted;
    };
    // A string result goes in without quotes of its own, since the script's quotes already
    // surround the placeholder, while a boolean goes in as the bare word. A dollar sign or braces
    // that do not form "${" stay as they are.
    const Row rows[] = {
        {"no placeholder", "no placeholder"},
        {"[\"${sig}\",\"RSA\"]", "[\"MIIB+/=\",\"RSA\"]"},
        {"${sig}${sig}", "MIIB+/=MIIB+/="},
        {"\"${desc}\"", "\"a \\\"b\\\"\\\\c\\nd\\u0001\""},
        {"${flag}", "true"},
        {"${old}", "second"},
        {"$ {sig} $sig {sig}", "$ {sig} $sig {sig}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string out, error;
        ASSERT_TRUE(SubstituteResults(row.text, results, out, error)) << error;
        EXPECT_EQ(row.substituted, out);
    }
    // The substituted text parses back to the very result.
    std::string out, error;
    ASSERT_TRUE(SubstituteResults("[\"${desc}\"]", results, out, error));
    JsonPtr parsed(cJSON_Parse(out.c_str()));
    // Had the quotes in the result gone in unescaped, the JSON string would end after "a " and the
    // array would not parse.
    ASSERT_TRUE(parsed);
    EXPECT_STREQ("a \"b\"\\c\nd\x01", cJSON_GetArrayItem(parsed.get(), 0)->valuestring);
}

TEST(RequestScript, PlaceholdersWithoutAUsableResultAreRefused)
{
    // The "failed" answer does carry a boolean, which would be usable but for its nonzero
    // errorcode. "empty" succeeded without a result, and a number is refused where strings and
    // booleans are taken.
    ResultTable results;
    results.Record("failed", Answer(R"({"errorcode":-1,"result":false})").get());
    results.Record("empty", Answer(R"({"errorcode":0})").get());
    results.Record("number", Answer(R"({"errorcode":0,"result":5})").get());
    // "unknown" was never recorded, and the last text opens a placeholder that it does not close.
    const char* rows[] = {"${unknown}", "${failed}", "${empty}", "${number}", "x ${open"};
    for (const char* text : rows) {
        SCOPED_TRACE(text);
        std::string out, error;
        EXPECT_FALSE(SubstituteResults(text, results, out, error));
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
