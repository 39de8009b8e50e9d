// Texts in requests that are not well-formed UTF-8 or UTF-16, or that hold U+0000, through the
// host program over pipes. Every answer is judged by Python's own JSON and UTF-8 readers; the
// U+0000 refusals run on a demo profile, where a text cut short would really be signed,
// enveloped or written.
#include "tests/hosts/AgentCodes.h"
#include "tests/support/DemoProfileHost.h"
#include "tests/support/FileContents.h"
#include "tests/support/HostAnswer.h"
#include "tests/support/PipeProcess.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

// The six characters of the JSON escape, not a zero byte: the request stays plain text, and U+0000
// appears only once the host has parsed it.
const std::string kEscapedNul = "\\u0000";

// For each case n in the folder: reads request<n> as the host should (ill-formed UTF-8 and
// surrogates without their partner as U+FFFD) and answer<n> strictly, then compares the
// answer's "function" with function<n> ("=": the request's own, echoed) and its "randomId"
// with the request's. Prints a line a case: "ok" or what is wrong.
constexpr char kJudge[] = R"py(
import json, os, re, sys
SURROGATE = re.compile('[\ud800-\udfff]')

def as_the_host_reads(text):
    return SURROGATE.sub('\ufffd', text)

def strings(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for key, item in value.items():
            yield key
            yield from strings(item)
    elif isinstance(value, list):
        for item in value:
            yield from strings(item)

def judge(folder, n):
    read = lambda name: open(os.path.join(folder, '%s%d' % (name, n)), 'rb').read()
    sent = json.loads(read('request').decode('utf-8', 'replace'), strict=False)
    try:
        answer = json.loads(read('answer').decode('utf-8', 'strict'))
    except ValueError as e:
        return 'not UTF-8 JSON: %s' % e
    problems = ['a surrogate in %r' % s for s in strings(answer) if SURROGATE.search(s)]
    function = read('function').decode()
    expected = as_the_host_reads(sent['function']) if function == '=' else function
    if answer.get('function') != expected:
        problems.append('function %r, not %r' % (answer.get('function'), expected))
    sent_id = as_the_host_reads(sent.get('randomId', ''))
    if answer.get('randomId', '') != sent_id:
        problems.append('randomId %r, not %r' % (answer.get('randomId'), sent_id))
    return '; '.join(problems) or 'ok'

for n in range(int(sys.argv[2])):
    print(judge(sys.argv[1], n))
)py";

// The request and the answer are kept as the bytes that crossed the pipe, ill-formed ones
// included, so that Python judges what was really sent.
struct Exchange {
    std::string request;
    std::string answer;
    std::string function; // the answer's, or "=" for the request's own
};

// Python's verdict on each exchange, in order.
std::vector<std::string> PythonJudges(const std::vector<Exchange>& exchanges)
{
    TempDir dir;
    WriteFile(dir.Path() + "/judge.py", kJudge);
    // The numbers in the file names are the n that the script counts through, so the verdicts come
    // back in the order of the exchanges.
    for (size_t n = 0; n < exchanges.size(); ++n) {
        WriteFile(dir.Path() + "/request" + std::to_string(n), exchanges[n].request);
        WriteFile(dir.Path() + "/answer" + std::to_string(n), exchanges[n].answer);
        WriteFile(dir.Path() + "/function" + std::to_string(n), exchanges[n].function);
    }
    // The error output is merged in, so a Python that fails shows up as lines that are not "ok" or
    // as a wrong number of verdicts.
    const std::string output = RunCommand("python3 '" + dir.Path() + "/judge.py' '" + dir.Path() +
                                          "' " + std::to_string(exchanges.size()) + " 2>&1");
    std::vector<std::string> verdicts;
    // Each verdict ends with a newline, so "ok\nok\n" gives two entries and no empty third one.
    for (size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos;
         start = end + 1)
        verdicts.push_back(output.substr(start, end - start));
    return verdicts;
}

// Each answer is checked twice: byte for byte against its row, then by Python, which does not
// depend on how the row was written.
TEST(HostText, MalformedTextsStillGetAValidAnswerWithTheirRandomId)
{
    const std::string kSuccess =
        R"~("errorcode":0,"result":"The operation completed successfully.\n(0x00000000)")~";
    // Starts with the quote that closes the function name and ends inside the opened random id, so
    // a row only adds the name before it and the id after it.
    const std::string kFallback = R"(", "errorcode":-2146893779, "result":false, "randomId":")";
    // U+FFFD in UTF-8, the character that stands in for whatever cannot be decoded.
    const std::string kFFFD = "\xEF\xBF\xBD";
    struct Row {
        const char* name;
        std::string request;
        std::string function; // as answered; "=": the request's own, echoed
        std::string answer;
    };
    // The rows share one session and their order counts. In the ill-formed id, FF FE gives two
    // U+FFFD, C0 80 two, the cut sequence E4 B8 only one, and the encoded surrogate ED A0 80
    // three. A lone high surrogate before a real pair is replaced alone, and the pair still
    // becomes its emoji.
    const Row rows[] = {
        {"a text cut inside an emoji",
         R"({"function":"GetLastErrorDesc","params":[],"randomId":"Hello \ud83d"})",
         "GetLastErrorDesc",
         R"({"function":"GetLastErrorDesc",)" + kSuccess + R"(,"randomId":"Hello )" + kFFFD +
             R"("})"},
        {"a low surrogate alone, unknown command",
         R"({"function":"Nope","params":[],"randomId":"\udc00 tail"})", "=",
         R"({"function":"Nope)" + kFallback + kFFFD + R"( tail"})"},
        {"a high surrogate before another escape",
         R"({"function":"GetLastErrorDesc","params":[],"randomId":"\ud83d\u0041"})",
         "GetLastErrorDesc",
         R"({"function":"GetLastErrorDesc",)" + kSuccess + R"(,"randomId":")" + kFFFD + R"(A"})"},
        {"a high surrogate before a pair",
         R"({"function":"GetLastErrorDesc","params":[],"randomId":"\ud83d\uD83D\uDE00"})",
         "GetLastErrorDesc",
         R"({"function":"GetLastErrorDesc",)" + kSuccess + R"(,"randomId":")" + kFFFD +
             "\xF0\x9F\x98\x80\"}"},
        {"ill-formed UTF-8",
         "{\"function\":\"GetLastErrorDesc\",\"params\":[],\"randomId\":\"id-\xFF\xFE-\xC0\x80-"
         "\xE4\xB8-\xED\xA0\x80\"}",
         "GetLastErrorDesc",
         R"({"function":"GetLastErrorDesc",)" + kSuccess + R"(,"randomId":"id-)" + kFFFD + kFFFD +
             "-" + kFFFD + kFFFD + "-" + kFFFD + "-" + kFFFD + kFFFD + kFFFD + "\"}"},
        {"U+0000 in the random id",
         R"({"function":"GetLastErrorDesc","params":[],"randomId":"a\u0000b"})", "GetLastErrorDesc",
         R"({"function":"GetLastErrorDesc",)" + kSuccess + R"(,"randomId":"a\u0000b"})"},
        {"U+0000 and ill-formed UTF-8 in an unknown command",
         "{\"function\":\"Sig\xFFn\\u0000\",\"params\":[],\"randomId\":\"\\u0000\"}", "=",
         "{\"function\":\"Sig" + kFFFD + "n\\u0000" + kFallback + "\\u0000\"}"},
        {"a request refused as a whole keeps its id",
         R"({"function":5,"params":[],"randomId":"\ud83d"})", "",
         R"({"function":")" + kFallback + kFFFD + R"("})"},
        {"a command name cut by U+0000 is no command",
         R"({"function":"GetLastErrorDesc\u0000","params":[],"randomId":"x"})", "=",
         R"({"function":"GetLastErrorDesc\u0000)" + kFallback + R"(x"})"},
        {"an escaped backslash before u is no escape",
         R"({"function":"GetLastErrorDesc","params":[],"randomId":"\\ud83d\\u0000"})",
         "GetLastErrorDesc",
         R"({"function":"GetLastErrorDesc",)" + kSuccess + R"(,"randomId":"\\ud83d\\u0000"})"},
        // The agent runs: its last error is no longer that of the rows above.
        {"a surrogate alone in a parameter reaches the agent as U+FFFD",
         R"({"function":"SignMsgPKCS7","params":["Hello \ud83d","SHA-256",true],"randomId":"r"})",
         "SignMsgPKCS7",
         R"({"function":"SignMsgPKCS7","errorcode":-1610145791,"result":false,"randomId":"r"})"},
        {"U+0000 in a parameter",
         R"({"function":"SignMsgPKCS7","params":["pay 100\u0000 to Mallory","SHA-256",true],"randomId":"\u0000"})",
         "SignMsgPKCS7",
         R"({"function":"SignMsgPKCS7","errorcode":-2147024809,"result":false,"randomId":"\u0000"})"},
    };
    PipeProcess host(ZELVANE_HOST_PROGRAM, {"LC_ALL=C"});
    ASSERT_TRUE(host.Started());
    std::vector<Exchange> exchanges;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(host.WriteFrame(row.request));
        // A missing answer is recorded as a text that is no JSON, so Python reports it as well and
        // the numbering stays in step with the rows.
        exchanges.push_back({row.request, host.ReadFrame().value_or("<no answer>"), row.function});
        EXPECT_EQ(row.answer, exchanges.back().answer);
    }
    host.CloseInput();
    EXPECT_EQ("", host.ReadToEnd());
    EXPECT_EQ(0, host.Wait());

    const std::vector<std::string> verdicts = PythonJudges(exchanges);
    // The count has to match before the loop uses n as an index into the rows.
    ASSERT_EQ(std::size(rows), verdicts.size());
    for (size_t n = 0; n < verdicts.size(); ++n) {
        SCOPED_TRACE(rows[n].name);
        EXPECT_EQ("ok", verdicts[n]);
    }
}

// params: the JSON texts of the parameters.
std::string Call(const std::string& function, const std::vector<std::string>& params)
{
    // The parameters are joined as they are, so a string must come with its quotes, through Q,
    // while a flag is passed as plain true. Call("GetLastErrorDesc", {}) gives an empty array.
    std::string request = "{\"function\":\"" + function + "\",\"params\":[";
    for (size_t i = 0; i < params.size(); ++i)
        request += (i != 0 ? "," : "") + params[i];
    return request + "]}";
}

class HostTextOnProfile : public DemoProfileHost {};

// Cut at its U+0000, the message would be signed, or enveloped, as "pay 100".
TEST_F(HostTextOnProfile, AMessageHoldingU0000IsRefusedNotCut)
{
    Session page;
    const std::string mallory = Q("pay 100" + kEscapedNul + " to Mallory");
    // Signing works with the certificate selected earlier in the same session; without one it
    // would fail as not ready, whatever the message holds.
    EXPECT_EQ(
        "true",
        page.Ask(Call("SelectCertificate", {Q("RSA Signing"), Q(""), Q(""), Q(kRSACSP)})).result);
    // The harmless part alone is signed, so the refusal that follows can only come from what is
    // appended to it.
    EXPECT_EQ(0, page.Ask(Call("SignMsgPKCS7", {Q("pay 100"), Q("SHA-256"), "true"})).errorcode);
    const Answer sign = page.Ask(Call("SignMsgPKCS7", {mallory, Q("SHA-256"), "true"}));
    EXPECT_EQ(kInvalidArg, sign.errorcode);
    EXPECT_EQ("false", sign.result);

    // Enveloping uses a certificate selected by a command of its own, so the one chosen for
    // signing does not serve here.
    EXPECT_EQ("true",
              page.Ask(Call("SelectEncryptCert", {Q("RSA Encryption"), Q(""), Q(""), Q(kRSACSP)}))
                  .result);
    // The same control as for signing: the short message goes through before the long one is
    // refused.
    EXPECT_EQ(0, page.Ask(Call("EncryptMsgCMSEnvelope", {Q("pay 100"), Q("3des")})).errorcode);
    const Answer envelope = page.Ask(Call("EncryptMsgCMSEnvelope", {mallory, Q("3des")}));
    EXPECT_EQ(kInvalidArg, envelope.errorcode);
    EXPECT_EQ("false", envelope.result);
}

// Names only, without descending into subfolders. A set, because the order in which a folder is
// read is unspecified and two listings have to compare equal.
std::set<std::string> Listing(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Every text parameter of every command, each in turn holding U+0000 while the others are
// sound: refused with E_INVALIDARG before the agent runs (its last error stays), and no file
// is written, neither under the name given nor under the name cut short.
TEST_F(HostTextOnProfile, EveryTextParameterHoldingU0000IsRefused)
{
    TempDir dir;
    // Gives a path as a quoted JSON text, ready to be a parameter.
    auto path = [&dir](const std::string& name) { return Q(dir.Path() + "/" + name); };
    WriteFile(dir.Path() + "/source.txt", "pay 100");
    Session page;
    // Makes the sound inputs for the rows below. Later code picks the results by position: 2 is
    // the signature, 4 the certificate, 5 the envelope and 6 the key, so a call added in between
    // shifts them.
    const std::vector<Answer> made = page.Ask({
        Call("SelectCertificate", {Q("RSA Signing"), Q(""), Q(""), Q(kRSACSP)}),
        Call("SelectEncryptCert", {Q("RSA Encryption"), Q(""), Q(""), Q(kRSACSP)}),
        Call("SignMsgPKCS7", {Q("pay 100"), Q("SHA-256"), "true"}),
        Call("SignFilePKCS7Attached", {path("source.txt"), Q("SHA-256"), path("signed.p7s")}),
        Call("GetEncryptCertInfo", {Q("CertContent")}),
        Call("EncryptMsgCMSEnvelope", {Q("pay 100"), Q("3des")}),
        Call("GenSymKey", {Q("SM4")}),
    });
    // All of these have to succeed, or a later refusal might be due to a bad input and not to
    // U+0000.
    for (const Answer& answer : made)
        ASSERT_EQ(0, answer.errorcode) << answer.result;
    const std::string signature = Q(made[2].result), cert = Q(made[4].result),
                      envelope = Q(made[5].result), key = Q(made[6].result);
    const std::vector<Answer> files = page.Ask({
        Call("EncryptFileCMSEnvelope_ByCert",
             {cert, Q("RSA"), path("source.txt"), Q("3des"), path("envelope.p7e")}),
        Call("SymEncryptFile", {path("source.txt"), Q("SM4"), key, path("encrypted.bin")}),
        // The agent's last error, which a refused request must leave as it is.
        Call("GetSealImage", {Q("libzelvane-none.so")}),
    });
    ASSERT_EQ(0, files[0].errorcode);
    ASSERT_EQ(0, files[1].errorcode);
    // This failure is intended: it leaves the agent with an error that differs both from success
    // and from the code of the refusals, so any later run of the agent would show.
    ASSERT_EQ(-1610148348, files[2].errorcode); // 0xA0071604
    const std::string kLastError = "P11 lib not exist.\\n(0xa0071604)";
    // Taken once the preparation has written its last file, so each name that appears afterwards
    // comes from a request that should have been refused.
    const std::set<std::string> before = Listing(dir.Path());

    // 43 Base64 digits of six bits and one padding sign: 258 bits, of which 256 count.
    const std::string hash = Q(std::string(43, 'A') + "="); // 32 bytes
    struct Row {
        const char* function;
        std::vector<std::string> params; // the JSON texts of sound parameters
    };
    // The output names out1 to out6 do not exist yet, so a file written under any of them changes
    // the listing.
    const Row rows[] = {
        {"SelectCertificate", {Q("RSA Signing"), Q(""), Q(""), Q(kRSACSP)}},
        {"GetSignCertInfo", {Q("SubjectCN")}},
        {"SignMsgPKCS7", {Q("pay 100"), Q("SHA-256"), "true"}},
        {"VerifyMsgSignaturePKCS7Attached", {signature, Q("RSA")}},
        {"SignHashMsgPKCS7Detached", {hash, Q("SHA-256")}},
        {"SignFilePKCS7Attached", {path("source.txt"), Q("SHA-256"), path("out1.p7s")}},
        {"VerifyFileSignaturePKCS7Attached", {path("signed.p7s"), Q("RSA")}},
        {"ParseFileSignaturePKCS7Attached", {path("signed.p7s"), path("out2.txt")}},
        {"SelectEncryptCert", {Q("RSA Encryption"), Q(""), Q(""), Q(kBothCSPs)}},
        {"GetEncryptCertInfo", {Q("CertContent")}},
        {"EncryptMsgCMSEnvelope", {Q("pay 100"), Q("3des")}},
        {"EncryptMsgCMSEnvelope_ByCert", {cert, Q("RSA"), Q("pay 100"), Q("3des")}},
        {"DecryptMsgCMSEnvelope", {envelope, Q(kSM2CSP)}},
        {"EncryptFileCMSEnvelope_ByCert",
         {cert, Q("RSA"), path("source.txt"), Q("3des"), path("out3.p7e")}},
        {"DecryptFileCMSEnvelope", {Q(kSM2CSP), path("envelope.p7e"), Q("RSA"), path("out4.txt")}},
        {"GenSymKey", {Q("SM4")}},
        {"SymEncryptFile", {path("source.txt"), Q("SM4"), key, path("out5.bin")}},
        {"SymDecryptFile", {path("encrypted.bin"), Q("SM4"), key, path("out6.txt")}},
        {"GetSealImage", {Q("libsofthsm2.so")}},
        {"SelectSealImage", {Q("libsofthsm2.so"), Q(kSM2CSP)}},
    };
    int nRefusals = 0;
    for (const Row& row : rows) {
        for (size_t i = 0; i < row.params.size(); ++i) {
            // A text parameter starts with its quote; the bare true of SignMsgPKCS7 cannot hold
            // U+0000.
            if (row.params[i].front() != '"') continue; // the flag
            std::vector<std::string> params = row.params;
            params[i].insert(params[i].size() - 1, kEscapedNul + ".txt");
            const std::string request = Call(row.function, params);
            // Signatures, certificates and envelopes make some requests very long; the beginning
            // is enough to tell the row.
            SCOPED_TRACE(request.substr(0, 200));
            const Answer answer = page.Ask(request);
            EXPECT_EQ(kInvalidArg, answer.errorcode);
            EXPECT_EQ("false", answer.result);
            // Asked after each refusal, so the failure points at the very request that let the
            // agent run.
            EXPECT_EQ(kLastError, page.Ask(Call("GetLastErrorDesc", {})).result);
            ++nRefusals;
        }
    }
    // The count keeps the loops honest: if parameters were skipped by mistake, the checks inside
    // would pass without having run. A row added to the table changes it.
    EXPECT_EQ(52, nRefusals); // every text parameter of the 20 commands that take one
    // Compared once at the end, which covers the files of all the refused requests together.
    EXPECT_EQ(before, Listing(dir.Path()));
}

} // namespace
