// The request scripts of zelvane-nmclient: one native-messaging request a line, each optionally
// marked as a check, and the ${ID} placeholders through which a request uses the result of an
// earlier one.
//
//   # a comment                      skipped
//   ## a title                       printed before the next request
//   {"function":...}                 a request, sent as written; its answer is not judged
//   ! {"function":...}               the answer must have "errorcode" 0
//   ~ {"function":...}               the answer must have an "errorcode" other than 0
//   = VALUE {"function":...}         "errorcode" 0 and "result" equal to the JSON VALUE
//
// Before a request is sent, every ${ID} in it (and in its VALUE) becomes the "result" of the
// latest earlier answer whose "randomId" was ID (letters, digits, ".", "_", ":" and "-"),
// written as the inside of a JSON string (quotes and backslashes escaped), so that it can stand
// inside "...". A literal "${" is written "\u0024{" in the JSON text.
#pragma once

#include <cJSON.h>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nmclient {

struct JsonDeleter {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

enum class Check {
    None,    // the answer is shown, not judged
    Success, // "errorcode" must be 0
    Result,  // "errorcode" 0 and "result" equal to the expected value
    Failure, // "errorcode" other than 0
};

struct ScriptStep {
    int line = 0;
    std::string title; // a "##" line before the request, or empty
    Check check = Check::None;
    std::string expected; // the JSON value text of Check::Result
    std::string request;  // the request text as written
};

// Reads a whole script. On a syntax error returns false with a message naming the line.
bool ParseScript(std::istream& in, std::vector<ScriptStep>& steps, std::string& error);

// Reads the script in the file at path, or standard input for "-". On failure returns false
// with a message naming the script.
bool LoadScript(const std::string& path, std::vector<ScriptStep>& steps, std::string& error);

// One line of a script; nothing for a blank line or a comment. A "##" title is handed back in
// title and then belongs to the next request.
bool ParseScriptLine(std::string_view line, std::optional<ScriptStep>& step, std::string& title,
                     std::string& error);

// The results of the answers seen so far, by "randomId". An answer that failed or carried no
// result is remembered as such, so that a request built on it is not sent.
class ResultTable {
public:
    void Record(const std::string& randomId, const cJSON* response);
    // The result text for ${ID}, escaped for a JSON string; false with the reason otherwise.
    bool Lookup(const std::string& randomId, std::string& escaped, std::string& error) const;

private:
    struct Entry {
        bool usable = false;
        std::string text; // the escaped result, or why it cannot be used
    };
    std::map<std::string, Entry, std::less<>> m_entries;
};

// Replaces every ${ID} in text. False with the reason when an ID has no usable result or a
// placeholder is not closed.
bool SubstituteResults(std::string_view text, const ResultTable& results, std::string& out,
                       std::string& error);

// The text with control characters shown as \xNN, so that what a peer sends cannot drive the
// terminal it is printed on.
std::string Printable(std::string_view text);

// The inside of a JSON string holding text: quotes, backslashes and control characters escaped.
std::string EscapeJsonString(std::string_view text);

} // namespace nmclient
