/*
 * Checks the JSON side of the message exchange: splitting a request into name, parameters and id,
 * reading single parameters, building a result object and turning it into response text. Most
 * tests run a table of cases, with a trace that names the failing row. Texts and trees handed out
 * by the tested functions go straight into owning wrappers, so a failed expectation does not leak
 * them. Comparisons are made on exact printed text, which also pins down member order and spacing.
 */
#include "hosts/JSONUtility.h"

#include "platform/core/WinError.h"
#include "sdk/codec/ErrorCode.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The value is above the largest int, so the cast turns it into the negative code that the readers
// return.
constexpr int kWrongType = static_cast<int>(0xA0073204);

std::string Print(cJSON* json)
{
    // Unformatted output has no optional blanks, so results can be compared as whole strings. The
    // text comes from cJSON's allocator and is copied before cJSON_free releases it.
    char* p = cJSON_PrintUnformatted(json);
    std::string s = p != nullptr ? p : "<null>";
    cJSON_free(p);
    return s;
}

TEST(ConstructResponseJSON, ResultKinds)
{
    // The flag value is a byte, and any bit set counts: 0x80 with the kind JSON_RESULT_FALSE still
    // prints true, so the byte decides and not the kind.
    const BYTE bTrue = 1, bFalse = 0, bOther = 0x80;
    const double dValue = 2.5;
    const INT nValue = -7;
    struct Row {
        const char* name;
        int code;
        int kind;
        // What this points to depends on the kind: a BYTE, a double, an INT or the characters of a
        // string. Null leaves the result member out on success.
        const void* value;
        const char* json;
    };
    const Row rows[] = {
        {"flag true", 0, JSON_RESULT_TRUE, &bTrue,
         R"({"function":"F","errorcode":0,"result":true})"},
        {"flag false", 0, JSON_RESULT_FALSE, &bFalse,
         R"({"function":"F","errorcode":0,"result":false})"},
        {"any non-zero byte", 0, JSON_RESULT_FALSE, &bOther,
         R"({"function":"F","errorcode":0,"result":true})"},
        {"double", 0, JSON_RESULT_DOUBLE, &dValue,
         R"({"function":"F","errorcode":0,"result":2.5})"},
        {"string", 0, JSON_RESULT_STRING, "a\"b",
         R"({"function":"F","errorcode":0,"result":"a\"b"})"},
        {"integer", 0, JSON_RESULT_INT, &nValue, R"({"function":"F","errorcode":0,"result":-7})"},
        {"no value", 0, JSON_RESULT_STRING, nullptr, R"({"function":"F","errorcode":0})"},
        // Any failure answers false, whatever the kind and value.
        {"failure", static_cast<int>(0xA0071001), JSON_RESULT_STRING, "ignored",
         R"({"function":"F","errorcode":-1610149887,"result":false})"},
        {"failure with a flag", -1, JSON_RESULT_TRUE, &bTrue,
         R"({"function":"F","errorcode":-1,"result":false})"},
        {"failure, unknown kind", -1, 99, &bTrue,
         R"({"function":"F","errorcode":-1,"result":false})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        cJSON* json = nullptr;
        // The assertion comes before the owner is made, so the rest of the row runs only with an
        // object that was really built.
        ASSERT_EQ(0, ConstructResponseJSON(&json, "F", row.code, row.kind, row.value));
        JSONPtr owner(json);
        EXPECT_EQ(row.json, Print(json));
    }
}

TEST(ConstructResponseJSON, Refusals)
{
    const BYTE b = 1;
    struct Row {
        const char* name;
        const char* function;
        int kind;
        int code;
    };
    // The call below passes error code 0, and with it an unknown kind is refused with -1. With a
    // failure code the kind is not looked at, as the table of result kinds shows.
    const Row rows[] = {
        {"no name", nullptr, JSON_RESULT_TRUE, 87},
        {"empty name", "", JSON_RESULT_TRUE, 87},
        {"unknown kind", "F", 5, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        cJSON* json = nullptr;
        EXPECT_EQ(row.code, ConstructResponseJSON(&json, row.function, 0, row.kind, &b));
        EXPECT_EQ(nullptr, json);
    }
}

TEST(ParamReaders, StringsByPosition)
{
    struct Row {
        const char* params;
        int index;
        int code;
        const char* value;
    };
    // The position counts the children of an array or an object alike, so index 1 of the n1/n2
    // object gives "b". An object as item is looked into for "param", in any letter case, and the
    // first match wins: "PARAM" beats the later "param". Code 87 means that there is no such item,
    // kWrongType that it exists but holds no string. The U+0000 check covers just the item asked
    // for, so the last row still yields "b".
    const Row rows[] = {
        {R"(["a","b"])", 1, 0, "b"},
        {R"([""])", 0, 0, ""},
        {R"([{"param":"x"}])", 0, 0, "x"},
        {R"([{"other":1,"PARAM":"x","param":"y"}])", 0, 0, "x"},
        {R"({"n1":"a","n2":"b"})", 1, 0, "b"},
        {R"(["a"])", 1, 87, nullptr},
        {R"(["a"])", -1, 87, nullptr},
        {R"([])", 0, 87, nullptr},
        {R"("a")", 0, 87, nullptr},
        {R"([1])", 0, kWrongType, nullptr},
        {R"([null])", 0, kWrongType, nullptr},
        {R"([true])", 0, kWrongType, nullptr},
        {R"([["a"]])", 0, kWrongType, nullptr},
        {R"([{"param":1}])", 0, kWrongType, nullptr},
        {R"([{"value":"a"}])", 0, kWrongType, nullptr},
        // A parsed U+0000: the text is refused, not cut.
        {"[\"pay 100\xC0\x80 to Mallory\"]", 0, E_INVALIDARG, nullptr},
        {"[{\"param\":\"\xC0\x80\"}]", 0, E_INVALIDARG, nullptr},
        {"[\"\xC0\x80\",\"b\"]", 1, 0, "b"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.params);
        JSONPtr params(cJSON_Parse(row.params));
        ASSERT_TRUE(params);
        LPSTR psz = nullptr;
        EXPECT_EQ(row.code, ConverJSONArrayItemtoNULLEndString(row.index, params.get(), &psz));
        // The caller owns the returned text. Taking it over before the checks releases it even
        // when one of them fails.
        HostText owner(psz);
        if (row.value != nullptr) {
            ASSERT_NE(nullptr, psz);
            EXPECT_STREQ(row.value, psz);
        } else {
            EXPECT_EQ(nullptr, psz);
        }
    }
    // Missing parameters are answered like a missing item, with 87.
    LPSTR psz = nullptr;
    EXPECT_EQ(87, ConverJSONArrayItemtoNULLEndString(0, nullptr, &psz));
}

TEST(ParamReaders, FlagsByPosition)
{
    struct Row {
        const char* params;
        int code;
        BYTE value; // 9: left as it was
    };
    // Only JSON true and false count as flags, bare or under "param". The numbers 1 and 0 and the
    // text "true" are refused, not converted.
    const Row rows[] = {
        {R"([true])", 0, 1},           {R"([false])", 0, 0},
        {R"([{"param":true}])", 0, 1}, {R"(["true"])", kWrongType, 9},
        {R"([1])", kWrongType, 9},     {R"([0])", kWrongType, 9},
        {R"([null])", kWrongType, 9},  {R"([])", 87, 9},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.params);
        JSONPtr params(cJSON_Parse(row.params));
        // 9 is neither flag value, so a refused call that writes to the output anyway is noticed.
        BYTE b = 9;
        EXPECT_EQ(row.code, ConverJSONArrayItemtobool(0, params.get(), &b));
        EXPECT_EQ(row.value, b);
    }
}

TEST(ParseRequestMsgToJSON, Accepted)
{
    LPSTR pszName = nullptr, pszId = nullptr;
    cJSON* pParams = nullptr;
    // Member names match in any letter case and in any order, unknown members are skipped, and of
    // two matching names the first wins: "FUNCTION" gives "f" although "function" says "g".
    ASSERT_EQ(0,
              ParseRequestMsgToJSON(
                  &pszName, &pParams,
                  R"({"RandomID":"r","x":1,"Params":[1,{"a":[2]}],"FUNCTION":"f","function":"g"})",
                  &pszId));
    // Name, id and parameters are three separate results, each released on its own; the parameters
    // outlive the parsed request.
    HostText name(pszName), id(pszId);
    JSONPtr params(pParams);
    EXPECT_STREQ("f", pszName);
    EXPECT_STREQ("r", pszId);
    EXPECT_EQ(R"([1,{"a":[2]}])", Print(pParams));

    // Without a random id its out-pointer stays as it was; every out-pointer may be null.
    LPSTR pszUnchanged = nullptr;
    // The parameters may be of any JSON type here, even the number 0; they just have to be
    // present.
    EXPECT_EQ(0, ParseRequestMsgToJSON(nullptr, nullptr, R"({"function":"f","params":0})",
                                       &pszUnchanged));
    EXPECT_EQ(nullptr, pszUnchanged);
}

TEST(ParseRequestMsgToJSON, Refused)
{
    struct Row {
        const char* text;
        int code;
        const char* id; // what is handed over all the same
    };
    // Code 87 stands for no text at all, -1 for text that is not a usable request. An id that is
    // itself of the wrong type makes the request fail and is not handed over.
    const Row rows[] = {
        {nullptr, 87, nullptr},
        {"", 87, nullptr},
        {"{", -1, nullptr},
        {R"({"function":"f"})", -1, nullptr},
        {R"({"params":[]})", -1, nullptr},
        {R"({"function":["f"],"params":[]})", -1, nullptr},
        {R"({"function":"f","params":[],"randomId":{}})", -1, nullptr},
        // A page gets its answer back under its id even when the rest is refused.
        {R"({"function":"f","randomId":"r1"})", -1, "r1"},
        {R"({"function":5,"params":[],"randomId":"r2"})", -1, "r2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text != nullptr ? row.text : "(null)");
        // All three start as null, so the checks below show that a refusal leaves no name and no
        // parameters behind.
        LPSTR pszName = nullptr, pszId = nullptr;
        cJSON* pParams = nullptr;
        EXPECT_EQ(row.code, ParseRequestMsgToJSON(&pszName, &pParams, row.text, &pszId));
        HostText id(pszId);
        EXPECT_EQ(nullptr, pszName);
        EXPECT_EQ(nullptr, pParams);
        if (row.id != nullptr)
            EXPECT_STREQ(row.id, pszId);
        else
            EXPECT_EQ(nullptr, pszId);
    }
}

// What the parser would refuse or cut is rewritten first: a surrogate without its partner reads
// as U+FFFD, U+0000 as NM_ESCAPED_NUL; raw bytes are left to the conversions, but C0 and C1,
// never part of UTF-8, read as FF (alike: one U+FFFD) so that NM_ESCAPED_NUL stays unambiguous.
TEST(ParseRequestMsgToJSON, TextsTheParserCannotKeep)
{
    // The three UTF-8 bytes of U+FFFD.
    const std::string kFFFD = "\xEF\xBF\xBD";
    struct Row {
        std::string text; // inside the JSON string
        std::string value;
    };
    // In the third row the high surrogate is followed by "A", so it alone is replaced and the "A"
    // stays. In the fourth the first surrogate is alone, while the next two form a pair: 0x10000 +
    // 0x3D * 0x400 + 0x200 is U+1F600, in UTF-8 F0 9F 98 80. A doubled backslash is an escaped
    // backslash, so the "u0000" after it is plain text and must stay. The literals are split
    // before "b" because it would otherwise be read as another hex digit.
    const Row rows[] = {
        {R"(Hello \ud83d)", "Hello " + kFFFD},
        {R"(\udc00x)", kFFFD + "x"},
        {R"(\ud83d\u0041)", kFFFD + "A"},
        {R"(\uDBFF\ud83d\ude00)", kFFFD + "\xF0\x9F\x98\x80"},
        {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
        {R"(\ude00\ud83d)", kFFFD + kFFFD},
        {R"(a\u0000b\u0000)", "a\xC0\x80"
                              "b\xC0\x80"},
        {R"(\\u0000\\ud83d)", R"(\u0000\ud83d)"},
        {R"(\"\u0000)", "\"\xC0\x80"},
        {"\xC0\x80\xC1", "\xFF\x80\xFF"},
        {"\xE4\xB8\xFF", "\xE4\xB8\xFF"},
        {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // The rewriting has to work wherever a string may stand, so each text is tried as name, as
        // id and as parameter.
        for (const char* member : {"function", "randomId", "params"}) {
            SCOPED_TRACE(member);
            std::string request = R"({"function":"f","params":[],"randomId":"r"})";
            const std::string key = std::string("\"") + member + "\":";
            // The value starts right after the key's colon and runs to the next comma or brace.
            // For "function" that is position 12, and the three characters of "f" with its quotes
            // are replaced. The template's values contain neither character themselves.
            const size_t at = request.find(key) + key.size();
            request.replace(at, request.find_first_of(",}", at) - at,
                            std::string(member) == "params" ? "[\"" + row.text + "\"]"
                                                            : "\"" + row.text + "\"");
            LPSTR pszName = nullptr, pszId = nullptr;
            cJSON* pParams = nullptr;
            ASSERT_EQ(0, ParseRequestMsgToJSON(&pszName, &pParams, request.c_str(), &pszId));
            HostText name(pszName), id(pszId);
            JSONPtr params(pParams);
            const std::string got = std::string(member) == "function" ? pszName
                                    : std::string(member) == "randomId"
                                        ? pszId
                                        : cJSON_GetArrayItem(pParams, 0)->valuestring;
            EXPECT_EQ(row.value, got);
        }
    }
    // A member name holding U+0000 is another name.
    LPSTR pszName = nullptr;
    // If the name were cut at the U+0000, the first member would match and give "a".
    ASSERT_EQ(0, ParseRequestMsgToJSON(&pszName, nullptr,
                                       R"({"function\u0000":"a","function":"b","params":[]})",
                                       nullptr));
    HostText name(pszName);
    EXPECT_STREQ("b", pszName);
}

// Each small value costs the parser far more than its text; a request of very many is refused
// before parsing, while commas, colons and brackets inside strings count for nothing.
TEST(ParseRequestMsgToJSON, VeryManyValuesAreRefused)
{
    // The first zero is part of the fixed text, so the loop starts at 1 and adds one comma with
    // each further zero.
    auto request = [](size_t nZeros, const std::string& id) {
        std::string text = R"({"function":"f","randomId":")" + id + R"(","params":[0)";
        for (size_t i = 1; i < nZeros; ++i)
            text += ",0";
        return text + "]}";
    };
    // The count is a bound from above: one for the object, one for each of its three colons
    // and two commas, one for the bracket, then one for each comma between the zeros.
    const size_t nRoom = NM_MAX_REQUEST_VALUES - 6;
    // Three times the limit in commas, so counting even a part of the string's content would
    // refuse the request. The tail added in the table has an escaped quote before a brace, which
    // must not be taken for the end of the string.
    const std::string punctuation(3 * NM_MAX_REQUEST_VALUES, ',');
    struct Row {
        const char* name;
        std::string text;
        int code;
    };
    const Row rows[] = {
        {"at the limit", request(nRoom, "r"), 0},
        {"punctuation in a string", request(nRoom, punctuation + "[:\\\"{"), 0},
        {"one more", request(nRoom + 1, "r"), -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LPSTR pszName = nullptr, pszId = nullptr;
        cJSON* pParams = nullptr;
        EXPECT_EQ(row.code, ParseRequestMsgToJSON(&pszName, &pParams, row.text.c_str(), &pszId));
        HostText name(pszName), id(pszId);
        JSONPtr params(pParams);
        // Parameters are handed over exactly when the request is accepted.
        EXPECT_EQ(row.code == 0, pParams != nullptr);
    }
}

std::string Response(LPCSTR pszName, LPCSTR pszId, cJSON* pObject)
{
    LPSTR psz = nullptr;
    // Success is expected even without an object, because the function then writes a fallback
    // answer from the name and the id.
    EXPECT_EQ(0, ConvertJSONToResponseMsg(pszName, pszId, pObject, &psz));
    HostText owner(psz);
    // The return value is a copy, made before the owner releases the text.
    return psz != nullptr ? psz : "<null>";
}

TEST(ConvertJSONToResponseMsg, PrintedObjectGetsTheRandomIdLast)
{
    cJSON* pObject = nullptr;
    const BYTE b = 1;
    ASSERT_EQ(0, ConstructResponseJSON(&pObject, "F", 0, JSON_RESULT_TRUE, &b));
    JSONPtr owner(pObject);
    // The name in the object is what gets printed, "F" and not the "f" passed along, and an empty
    // id adds no member.
    EXPECT_EQ(R"({"function":"F","errorcode":0,"result":true})", Response("f", "", pObject));
    EXPECT_EQ(R"({"function":"F","errorcode":0,"result":true,"randomId":"7"})",
              Response("f", "7", pObject));
}

// The name and the id go back whole and as valid UTF-8, in the printed object as in the
// fallback.
TEST(ConvertJSONToResponseMsg, EchoesAreWholeAndValidUTF8)
{
    const std::string kFFFD = "\xEF\xBF\xBD";
    struct Row {
        std::string text;
        std::string echoed;
    };
    // A sequence that starts properly but breaks off, such as E4 B8, becomes one U+FFFD. ED A0 and
    // F4 90 are no valid starts, as they would lead to a surrogate or past U+10FFFF, so there each
    // byte is replaced by itself. In C0 C0 80 the first byte stands alone, and the other two are
    // the stored form of U+0000, which goes out as an escape.
    const Row rows[] = {
        {"a\xC0\x80"
         "b",
         R"(a\u0000b)"},
        {"\xC0\x80", R"(\u0000)"},
        {"\xFF", kFFFD},
        {"\xE4\xB8x", kFFFD + "x"},
        {"\xE4\xB8", kFFFD},
        {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
        {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
        {"\xC0\xC0\x80", kFFFD + R"(\u0000)"},
        {"\xF0\x9F\x98\x80\xE4\xB8\xAD", "\xF0\x9F\x98\x80\xE4\xB8\xAD"},
    };
    cJSON* pObject = nullptr;
    const BYTE b = 1;
    ASSERT_EQ(0, ConstructResponseJSON(&pObject, "F", 0, JSON_RESULT_TRUE, &b));
    JSONPtr owner(pObject);
    // One object serves every row, so a call must not leave its id in it: the next row would print
    // two.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.echoed);
        EXPECT_EQ(R"({"function":"F","errorcode":0,"result":true,"randomId":")" + row.echoed +
                      R"("})",
                  Response("f", row.text.c_str(), pObject));
        // The fallback takes the name from the argument, has its own fixed error code and puts a
        // blank after each comma, unlike the printer.
        EXPECT_EQ(R"({"function":")" + row.echoed +
                      R"(", "errorcode":-2146893779, "result":false, "randomId":")" + row.echoed +
                      R"("})",
                  Response(row.text.c_str(), row.text.c_str(), nullptr));
    }
}

TEST(ConvertJSONToResponseMsg, FallbackEscapesAsThePrinterDoes)
{
    // Every byte that the printer escapes, and some it does not.
    std::string name;
    // Starts at 1 because a zero byte would end the C string.
    for (int c = 1; c < 0x20; ++c)
        name += static_cast<char>(c);
    name += "\"\\/ab\xE4\xB8\xAD\x7F";
    std::string fallback = Response(name.c_str(), name.c_str(), nullptr);

    // The printer's own output for the same bytes is the yardstick. It includes the surrounding
    // quotes, which is why the expected text adds none.
    JSONPtr nameJSON(cJSON_CreateString(name.c_str()));
    const std::string escaped = Print(nameJSON.get());
    EXPECT_EQ("{\"function\":" + escaped + ", \"errorcode\":-2146893779, \"result\":false, " +
                  "\"randomId\":" + escaped + "}",
              fallback);
    // Reading the fallback back must give the original bytes, which shows that it is valid JSON as
    // well as equal text.
    JSONPtr parsed(cJSON_Parse(fallback.c_str()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(name, cJSON_GetObjectItem(parsed.get(), "function")->valuestring);

    // A missing name becomes an empty string, while an id that is null or empty is left out
    // altogether.
    EXPECT_EQ(R"({"function":"", "errorcode":-2146893779, "result":false})",
              Response(nullptr, nullptr, nullptr));
    EXPECT_EQ(R"({"function":"x", "errorcode":-2146893779, "result":false})",
              Response("x", "", nullptr));
}

} // namespace
