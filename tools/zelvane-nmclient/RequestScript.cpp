/*
 * Turns a line-based script into request steps and later fills their "${name}" placeholders from
 * earlier answers. LoadScript picks the stream and ParseScript hands each line to ParseScriptLine,
 * carrying a pending title from a "##" line to the next request. Parsing checks only the form of
 * placeholders; whether a name has a usable value is settled in SubstituteResults, which looks it
 * up among the answers Record has stored. Both stages walk the text with NextPlaceholder, so they
 * agree on what a placeholder is.
 */
#include "tools/zelvane-nmclient/RequestScript.h"

#include <cstdio>
#include <fstream>
#include <iostream>

namespace nmclient {

namespace {

// getline removes only the newline, so "\r" is listed to let lines ending in CR LF parse alike.
constexpr std::string_view kBlank = " \t\r";

// The result points into the caller's text and is valid only as long as that is.
std::string_view Trim(std::string_view s)
{
    size_t first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    size_t last = s.find_last_not_of(kBlank);
    return s.substr(first, last - first + 1);
}

bool IsNameCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '-';
}

// The next placeholder at or after from: its name lies between at + 2 and end. False when there
// is none (at is then npos) or when it is malformed (with the reason).
bool NextPlaceholder(std::string_view text, size_t from, size_t& at, size_t& end,
                     std::string& error)
{
    at = text.find("${", from);
    if (at == std::string_view::npos) return false;
    end = at + 2;
    while (end < text.size() && IsNameCharacter(text[end]))
        ++end;
    // For "${a.b}" at is 0 and end is 5, so the name is the 3 characters from index 2. An empty
    // name, a missing brace and a foreign character all end up here.
    if (end == at + 2 || end == text.size() || text[end] != '}') {
        error = "a \"${\" must be followed by a name (letters, digits, '.', '_', ':', '-') and "
                "a \"}\"";
        return false;
    }
    return true;
}

bool CheckPlaceholders(std::string_view text, std::string& error)
{
    size_t at = 0, end = 0;
    for (size_t from = 0; NextPlaceholder(text, from, at, end, error); from = end + 1) {
    }
    // The loop stops both when nothing is left and on a malformed placeholder; only the first
    // leaves at as npos.
    return at == std::string_view::npos;
}

} // namespace

// True without a step means a blank, comment or title line; true with a step means a request. The
// title is kept across blank and comment lines until a request takes it or another "##" replaces
// it.
bool ParseScriptLine(std::string_view line, std::optional<ScriptStep>& step, std::string& title,
                     std::string& error)
{
    step.reset();
    std::string_view text = Trim(line);
    if (text.empty()) return true;
    // Must be tested before the single "#", which would swallow titles as comments.
    if (text.substr(0, 2) == "##") {
        title = std::string(Trim(text.substr(2)));
        return true;
    }
    if (text.front() == '#') return true;

    ScriptStep s;
    if (text.front() == '!') {
        s.check = Check::Success;
        text = Trim(text.substr(1));
    } else if (text.front() == '~') {
        s.check = Check::Failure;
        text = Trim(text.substr(1));
    } else if (text.front() == '=') {
        s.check = Check::Result;
        text = Trim(text.substr(1));
        // The value ends where the parser stops; the request follows it.
        const char* end = nullptr;
        // The last argument allows text after the value. In "= true {...}" parsing stops after 4
        // characters, leaving "true" as expected and the rest as the request. A placeholder in the
        // expected value has to stand inside a JSON string, or this parse fails.
        JsonPtr value(cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false));
        if (!value || end == nullptr) {
            error = "\"=\" must be followed by a JSON value and the request";
            return false;
        }
        size_t used = static_cast<size_t>(end - text.data());
        s.expected = std::string(Trim(text.substr(0, used)));
        text = Trim(text.substr(used));
    }
    // Only the opening brace is checked, since a request such as {"on":${a}} is not JSON until its
    // placeholder is filled.
    if (text.empty() || text.front() != '{') {
        error = "a request is a JSON object: it starts with \"{\"";
        return false;
    }
    if (!CheckPlaceholders(s.expected, error) || !CheckPlaceholders(text, error)) return false;
    s.request = std::string(text);
    s.title = std::move(title);
    // A moved-from string has unspecified content, so it is cleared to keep this title off the
    // next step.
    title.clear();
    step = std::move(s);
    return true;
}

// Steps are appended, and those before a bad line remain in the vector on failure. Blank and
// comment lines count towards the line number.
bool ParseScript(std::istream& in, std::vector<ScriptStep>& steps, std::string& error)
{
    std::string line, title;
    for (int number = 1; std::getline(in, line); ++number) {
        std::optional<ScriptStep> step;
        if (!ParseScriptLine(line, step, title, error)) {
            error = "line " + std::to_string(number) + ": " + error;
            return false;
        }
        if (!step) continue;
        step->line = number;
        steps.push_back(std::move(*step));
    }
    // getline also stops at the normal end of input; bad() singles out a real read error.
    if (in.bad()) {
        error = "the script cannot be read";
        return false;
    }
    return true;
}

bool LoadScript(const std::string& path, std::vector<ScriptStep>& steps, std::string& error)
{
    // Declared outside the branch because in may point to it until parsing is done.
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
        file.open(path);
        if (!file) {
            error = "cannot open the script " + path;
            return false;
        }
        in = &file;
    }
    if (ParseScript(*in, steps, error)) return true;
    error = path + ", " + error;
    return false;
}

// Control bytes become visible, a tab as \x09, while bytes from 0x80 up pass through so UTF-8
// stays intact. The unsigned cast matters: as a negative char those bytes would count as below
// 0x20.
std::string Printable(std::string_view text)
{
    std::string out;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", b);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

// Adds no surrounding quotes, because the placeholder it replaces is expected to stand between
// quotes in the script.
std::string EscapeJsonString(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out;
}

// Unusable answers are stored too, so Lookup can say why a value is missing. An absent or
// non-numeric errorcode counts as a failure.
void ResultTable::Record(const std::string& randomId, const cJSON* response)
{
    if (randomId.empty()) return;
    Entry entry;
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(response, "errorcode");
    const cJSON* result = cJSON_GetObjectItemCaseSensitive(response, "result");
    if (!cJSON_IsNumber(code) || code->valuedouble != 0) {
        entry.text = "its answer reports a failure";
    } else if (cJSON_IsString(result)) {
        entry.usable = true;
        entry.text = EscapeJsonString(result->valuestring);
    } else if (cJSON_IsBool(result)) {
        entry.usable = true;
        entry.text = cJSON_IsTrue(result) ? "true" : "false";
    } else {
        entry.text = "its answer carries no text or flag";
    }
    // A later answer with the same randomId replaces the earlier one, even a usable one.
    m_entries[randomId] = std::move(entry);
}

bool ResultTable::Lookup(const std::string& randomId, std::string& escaped,
                         std::string& error) const
{
    auto it = m_entries.find(randomId);
    if (it == m_entries.end()) {
        error = "no earlier answer has the randomId \"" + randomId + "\"";
        return false;
    }
    if (!it->second.usable) {
        error = "${" + randomId + "}: " + it->second.text;
        return false;
    }
    escaped = it->second.text;
    return true;
}

bool SubstituteResults(std::string_view text, const ResultTable& results, std::string& out,
                       std::string& error)
{
    out.clear();
    size_t from = 0, at = 0, end = 0;
    // In {"k":"${a}"} at is 6 and end is 9, so copying resumes at 10. The search runs over text
    // and not out, so a "${" inside an inserted value is never expanded.
    for (; NextPlaceholder(text, from, at, end, error); from = end + 1) {
        std::string value;
        if (!results.Lookup(std::string(text.substr(at + 2, end - at - 2)), value, error))
            return false;
        out.append(text.substr(from, at - from));
        out += value;
    }
    // A malformed placeholder also ends the loop, with at still set and error filled; out may then
    // hold a partial result.
    if (at != std::string_view::npos) return false;
    out.append(text.substr(from));
    return true;
}

} // namespace nmclient
