// zelvane-nmclient: holds a conversation with a native-messaging host as a browser does and
// prints every request with its answer. The requests come from a script (see RequestScript.h);
// the program ends with 0 only when every checked answer was right and the host ended by
// itself with exit code 0.
#include "tools/common/Version.h"
#include "tools/zelvane-nmclient/HostSession.h"
#include "tools/zelvane-nmclient/RequestScript.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

using namespace nmclient;

namespace {

// The defaults are written into this text by hand, so a change to the timeout in Options has to be
// made here too. --help prints it to standard output, while Usage sends it to standard error
// behind the problem.
const char kUsage[] =
    "usage: zelvane-nmclient [--timeout SECONDS] [--full] HOST SCRIPT\n"
    "\n"
    "Starts the native-messaging host program HOST, sends it the requests of SCRIPT (a file,\n"
    "or - for standard input) in the browser's framing and prints each request and answer.\n"
    "\n"
    "SCRIPT holds one JSON request a line; blank lines and lines starting with # are skipped,\n"
    "a line starting with ## is printed as a title. A leading ! requires the answer's\n"
    "\"errorcode\" to be 0, a leading ~ one other than 0; a leading = VALUE requires\n"
    "\"errorcode\" 0 and \"result\" equal to the JSON VALUE. ${ID} in a request stands for\n"
    "the \"result\" of the latest earlier answer whose \"randomId\" was ID, escaped for a\n"
    "JSON string.\n"
    "\n"
    "  --timeout SECONDS   how long to wait for each answer and for the host to end\n"
    "                      (default 60)\n"
    "  --full              print long texts whole (they are shortened by default)\n"
    "\n"
    "Exit status: 0 when every check passed and the host ended with exit code 0; 1 when a\n"
    "check failed, an answer was missing or malformed, or the host ended otherwise;\n"
    "2 for bad arguments or a bad script.\n";

// Longer texts are shown by their beginning and length unless --full is given.
constexpr size_t kShownText = 72;

struct Options {
    // The limit for one request with its answer, applied afresh at each step and once more to the
    // host's ending, so a whole run may last much longer.
    double timeoutSeconds = 60;
    bool full = false;
    std::string host;
    std::string script;
};

int Usage(const std::string& problem)
{
    std::cerr << "zelvane-nmclient: " << problem << "\n\n" << kUsage;
    return 2;
}

bool ParseOptions(int argc, char** argv, Options& options, std::string& problem)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--full") {
            options.full = true;
        } else if (arg == "--timeout") {
            if (i + 1 >= argc) {
                problem = "--timeout needs a number of seconds";
                return false;
            }
            char* end = nullptr;
            options.timeoutSeconds = std::strtod(argv[++i], &end);
            // The first test refuses text without a number, the second trailing text as in "5s".
            // Writing !(x > 0) instead of x <= 0 also refuses NaN, and the upper bound shuts out
            // infinity and values too large to convert to Clock::duration.
            if (end == argv[i] || *end != '\0' || !(options.timeoutSeconds > 0) ||
                options.timeoutSeconds > 86400) {
                problem = "--timeout needs a number of seconds above 0 (at most a day)";
                return false;
            }
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            problem = "unknown option " + arg;
            return false;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        problem = "name the host program and the script";
        return false;
    }
    options.host = positional[0];
    options.script = positional[1];
    return true;
}

// The slack of 16 spares texts that are barely too long: 88 bytes come back whole, while 100 ASCII
// letters become the first 72 followed by "...(100 characters)".
std::string Shortened(const std::string& text)
{
    if (text.size() <= kShownText + 16) return text;
    // text[cut] is the first byte to be dropped. If a three-byte character fills bytes 70 to 72,
    // the loop steps back from 72 to its lead byte at 70, and the character is dropped whole.
    size_t cut = kShownText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut; // not inside a UTF-8 sequence
    return text.substr(0, cut) + "...(" + std::to_string(text.size()) + " characters)";
}

// Goes along the siblings by next and down through child, changing string values in place but
// leaving member names alone. Use it only on a tree parsed for display, as Display does, because
// the full texts are lost.
void ShortenStrings(cJSON* item)
{
    for (; item != nullptr; item = item->next) {
        if (cJSON_IsString(item) && item->valuestring != nullptr) {
            std::string s = item->valuestring;
            std::string shorter = Shortened(s);
            if (shorter != s) cJSON_SetValuestring(item, shorter.c_str());
        }
        ShortenStrings(item->child);
    }
}

// A request or answer as it is shown: JSON printed compactly with long texts shortened, other
// text as it came.
std::string Display(std::string_view text, bool full)
{
    JsonPtr json(cJSON_ParseWithLength(text.data(), text.size()));
    if (!json) {
        std::string raw(text);
        // Shortening comes before Printable, so the cut can't fall inside a \xNN escape and the
        // length shown is that of the text as it came.
        return Printable(full ? raw : Shortened(raw)) + "   (not JSON)";
    }
    if (!full) ShortenStrings(json.get());
    char* printed = cJSON_PrintUnformatted(json.get());
    std::string out = printed != nullptr ? Printable(printed) : Printable(text);
    cJSON_free(printed);
    return out;
}

// Guards the casts and dereferences in CodeText and Judge: a missing member, a fraction or a
// number outside the signed 32-bit range is refused. The code 0x80004005 therefore has to arrive
// as -2147467259; written as 2147500037 it is no code.
bool IsCode(const cJSON* item)
{
    if (!cJSON_IsNumber(item)) return false;
    const double code = item->valuedouble;
    return code >= INT32_MIN && code <= INT32_MAX && code == std::floor(code);
}

// Shows the same 32 bits twice, so -1 gives "-1 (0xffffffff)". The item must have passed IsCode,
// since converting an out-of-range double to an integer is undefined.
std::string CodeText(const cJSON* item)
{
    const auto value = static_cast<std::int32_t>(item->valuedouble);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId32 " (0x%08" PRIx32 ")", value,
                  static_cast<std::uint32_t>(value));
    return buf;
}

// A missing member, one that is not a string and a null object all give "", so callers can't tell
// an absent member from an empty one. Step relies on this when it compares randomIds.
std::string StringMember(const cJSON* object, const char* name)
{
    const char* s = cJSON_GetStringValue(cJSON_GetObjectItem(object, name));
    return s != nullptr ? s : "";
}

struct Tally {
    size_t sent = 0;
    size_t answered = 0;
    // Counted only once the placeholders of a checked step are filled. A step that could not be
    // made adds to failed alone, so passed and failed need not add up to checks.
    size_t checks = 0;
    size_t passed = 0;
    size_t failed = 0; // failed checks, malformed answers and requests that could not be made
};

// Keeps one request under way at a time: Step writes a frame and waits for its answer before the
// next may start. The options and the host are held by reference and must outlive the object.
class Conversation {
public:
    Conversation(const Options& options, HostSession& host) : m_options(options), m_host(host) {}

    // False when the conversation cannot go on (the host stopped answering properly).
    bool Step(size_t number, const ScriptStep& step);
    const Tally& Counts() const { return m_tally; }

private:
    // Counts and prints a failure; the conversation goes on.
    bool Fail(const std::string& why)
    {
        std::cout << "   FAILED: " << why << "\n";
        ++m_tally.failed;
        // Lets Step end with "return Fail(...)" and still go on to the next request. Where the
        // exchange itself broke down, Step ignores this value and returns false.
        return true;
    }
    void Judge(const ScriptStep& step, const std::string& expected, const cJSON* response);

    const Options& m_options;
    HostSession& m_host;
    ResultTable m_results;
    Tally m_tally;
};

bool Conversation::Step(size_t number, const ScriptStep& step)
{
    if (!step.title.empty()) std::cout << "\n== " << Printable(step.title) << "\n";
    std::string request, expected, error;
    // The expected value is filled in before the answer is recorded, so ${ID} in a VALUE means an
    // earlier answer even when this request carries the same randomId. The && keeps the first
    // reason in error.
    bool made = SubstituteResults(step.request, m_results, request, error) &&
                SubstituteResults(step.expected, m_results, expected, error);
    // Parsed only to learn the function and randomId. A request that is not JSON is still sent as
    // it stands, with "" taken as its randomId.
    JsonPtr parsed(made ? cJSON_Parse(request.c_str()) : nullptr);
    std::string function = parsed ? StringMember(parsed.get(), "function") : "";
    std::cout << "\n[" << number << "] "
              << (function.empty() ? "(no function)" : Printable(function)) << "   (line "
              << step.line;
    if (step.check == Check::Success) std::cout << "; must succeed";
    if (step.check == Check::Failure) std::cout << "; must fail";
    if (step.check == Check::Result) std::cout << "; must answer " << Display(step.expected, false);
    std::cout << ")\n";
    if (!made) return Fail("not sent: " + error);
    if (step.check != Check::None) ++m_tally.checks;

    std::cout << "   request : " << Display(request, m_options.full) << "\n";
    // One deadline covers both the write and the read, so a host slow to take the request leaves
    // less time for its answer.
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(m_options.timeoutSeconds));
    FrameStatus status = m_host.WriteFrame(request, deadline);
    if (status == FrameStatus::Ok) ++m_tally.sent;
    std::string answer;
    std::uint32_t length = 0;
    if (status == FrameStatus::Ok) status = m_host.ReadFrame(answer, length, deadline);
    if (status != FrameStatus::Ok) {
        std::string why = DescribeFrameStatus(status);
        if (status == FrameStatus::Failed)
            why += std::string(": ") + std::strerror(m_host.LastErrno());
        Fail(why);
        // After a failed or late frame, the next bytes could belong to this answer, so later
        // answers could no longer be matched to their requests.
        return false;
    }
    ++m_tally.answered;
    std::cout << "   response: " << Display(answer, m_options.full) << "\n";

    JsonPtr response(cJSON_ParseWithLength(answer.data(), answer.size()));
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(response.get(), "errorcode");
    // An answer that is not JSON leaves response null; the cJSON lookups and type tests accept
    // null, so that case ends here as well.
    if (!cJSON_IsObject(response.get()) || !IsCode(code)) {
        return Fail("not an answer: a JSON object with a 32-bit \"errorcode\" was expected");
    }
    // The host echoes a non-empty randomId and adds none of its own.
    const std::string askedId = parsed ? StringMember(parsed.get(), "randomId") : "";
    const std::string answeredId = StringMember(response.get(), "randomId");
    if (askedId != answeredId) {
        return Fail("the answer carries the randomId \"" + Printable(answeredId) + "\", not \"" +
                    Printable(askedId) + "\"");
    }
    // Recorded before judging and whatever the verdict, so later placeholders see the latest
    // answer. An answer with the wrong randomId has already returned above and leaves the table as
    // it was.
    m_results.Record(askedId, response.get());
    Judge(step, expected, response.get());
    return true;
}

// Relies on Step having checked "errorcode" with IsCode, and so reads it without a null test. A
// checked step adds to exactly one of passed and failed; an unchecked one adds to neither.
void Conversation::Judge(const ScriptStep& step, const std::string& expected, const cJSON* response)
{
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(response, "errorcode");
    if (step.check == Check::None) {
        std::cout << "   "
                  << (code->valuedouble == 0 ? "answered" : "answered with error " + CodeText(code))
                  << " (not checked)\n";
        return;
    }
    if (step.check == Check::Failure) {
        if (code->valuedouble == 0) {
            Fail("errorcode 0, where a failure was expected");
            return;
        }
    } else if (code->valuedouble != 0) {
        Fail("errorcode " + CodeText(code) + ", not 0");
        return;
    }
    if (step.check == Check::Result) {
        JsonPtr want(cJSON_Parse(expected.c_str()));
        const cJSON* result = cJSON_GetObjectItemCaseSensitive(response, "result");
        // Values are compared, not texts: spacing and the order of members don't matter, and 1
        // equals 1.0, while member names must match in case. An expected text that is not valid
        // JSON fails the check.
        if (!want || result == nullptr || !cJSON_Compare(want.get(), result, true)) {
            char* got = result != nullptr ? cJSON_PrintUnformatted(result) : nullptr;
            std::string shown = got != nullptr ? Display(got, m_options.full) : "nothing";
            cJSON_free(got);
            Fail("the result is " + shown + ", not " + Display(expected, m_options.full));
            return;
        }
    }
    std::cout << "   ok\n";
    ++m_tally.passed;
}

int Run(const Options& options)
{
    std::vector<ScriptStep> steps;
    std::string error;
    // The script is read before the host is started, so a bad script ends with status 2 and leaves
    // no process behind.
    if (!LoadScript(options.script, steps, error)) return Usage(error);

    HostSession host;
    if (!host.Start(options.host, error)) {
        std::cerr << "zelvane-nmclient: cannot start " << options.host << ": " << error << "\n";
        return 1;
    }
    std::cout << "Native-messaging host: " << options.host << "\n";
    Conversation conversation(options, host);
    size_t done = 0;
    // When Step returns false, done stays at the index of that step: if the third request breaks
    // the conversation, done is 2 and the summary names request 3.
    while (done < steps.size() && conversation.Step(done + 1, steps[done]))
        ++done;
    const bool stopped = done < steps.size();

    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options.timeoutSeconds));
    HostSession::Ending ending = host.Finish(deadline);
    const Tally& tally = conversation.Counts();
    std::ostringstream end;
    // The killed flag is tested first so that a host stopped for lateness is not reported as ended
    // by a signal of its own. In the other two cases code is an exit code or a signal number,
    // depending on exited.
    if (ending.killed) {
        end << "The host did not end in time and was stopped";
    } else if (ending.exited) {
        end << "The host ended with exit code " << ending.code;
    } else {
        end << "The host was ended by signal " << ending.code;
    }
    if (ending.unread > 0) end << "; " << ending.unread << " bytes of its output were left unread";

    std::cout << "\nSummary: " << tally.sent << " of " << steps.size() << " requests sent, "
              << tally.answered << " answered; " << tally.passed << " of " << tally.checks
              << " checks passed; failures: " << tally.failed;
    if (stopped) std::cout << "; the conversation stopped at request " << done + 1;
    std::cout << ".\n" << end.str() << ".\n";
    // Output left unread fails the run even after exit code 0, because the host then wrote more
    // than the answers that were read.
    const bool ok = tally.failed == 0 && !stopped && ending.exited && ending.code == 0 &&
                    !ending.killed && ending.unread == 0;
    std::cout << (ok ? "All went well." : "FAILED.") << "\n";
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (AnswerVersion(argc, argv, "zelvane-nmclient")) return 0;
    Options options;
    std::string problem;
    // Help is recognised only as the sole argument; next to others, --help reaches ParseOptions
    // and is refused as an unknown option.
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    if (!ParseOptions(argc, argv, options, problem)) return Usage(problem);
    return Run(options);
}
