// ZelvaneHost.BRAMEL.x86 driven over real pipes with framed JSON, as a browser drives it.
#include "hosts/JSONUtility.h"
#include "tests/support/FileContents.h"
#include "tests/support/PipeProcess.h"
#include "tests/support/TempDir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The English system texts, whatever the machine's locale.
const std::vector<std::string> kEnglish = {"LC_ALL=C"};

// The bytes of a refusal: this form has a space after each comma, while the answers of a known
// command have none. A comparison with it therefore also tells which of the two ways the host took
// to build the response.
constexpr std::string_view kFallback =
    R"({"function":"", "errorcode":-2146893779, "result":false})";
// The raw string needs the ~ delimiter because the text itself holds )" after the code, which
// would end a plain R"( literal. The \n in it is a backslash and an n, the JSON escape as it
// travels over the pipe.
constexpr std::string_view kSuccessDesc =
    R"~({"function":"GetLastErrorDesc","errorcode":0,"result":"The operation completed successfully.\n(0x00000000)"})~";
constexpr std::string_view kCertNotReadyDesc =
    R"~({"function":"GetLastErrorDesc","errorcode":0,"result":"Certificate is not ready.\n(0xa0072001)"})~";
constexpr std::string_view kDescRequest = R"({"function":"GetLastErrorDesc","params":[]})";

// One whole run of the host. The exit code has no value until Converse has waited for the process.
struct Conversation {
    std::vector<std::string> responses;
    std::string trailing; // anything after the last expected response
    int exitCode;
};

// Sends each request and reads its response before the next, then closes the input.
Conversation Converse(const std::vector<std::string>& requests,
                      const std::vector<std::string>& env = kEnglish)
{
    // A new process for each call, so the host's last error and its exit code belong to this
    // conversation alone.
    PipeProcess host(ZELVANE_HOST_PROGRAM, env);
    // EXPECT rather than ASSERT, here and below: a gtest ASSERT returns without a value, which a
    // function that returns a Conversation cannot do.
    EXPECT_TRUE(host.Started());
    Conversation c;
    for (const std::string& request : requests) {
        EXPECT_TRUE(host.WriteFrame(request));
        // A missing response leaves a marker text in its place, so the list keeps one entry per
        // request and the callers can match responses[i] with row i.
        c.responses.push_back(host.ReadFrame().value_or("<no response>"));
    }
    // The order matters: the end of the input is what makes the host finish, its output is then
    // drained to the end, and only after that is the process waited for. Waiting first could hang
    // on a host blocked by a full output pipe.
    host.CloseInput();
    c.trailing = host.ReadToEnd();
    c.exitCode = host.Wait();
    return c;
}

// Each request's response from one session, which ends cleanly after them. The requests of a
// table share a session, as a page's do: starting the host costs more than the answers.
std::vector<std::string> Respond(const std::vector<std::string>& requests)
{
    Conversation c = Converse(requests);
    EXPECT_EQ(0, c.exitCode);
    EXPECT_EQ("", c.trailing);
    return c.responses;
}

// An input that ends between two frames is a normal end with exit code 0. An end inside a frame
// gives 253, as BrokenFramesEndTheConversationWithAnError shows.
TEST(HostProgram, EndsQuietlyWhenTheInputEndsAtOnce)
{
    Conversation c = Converse({});
    EXPECT_EQ("", c.trailing);
    EXPECT_EQ(0, c.exitCode);
}

// A request is refused as a whole if it does not parse, is no object, lacks a string "function" or
// any "params", or has a "randomId" that is no string. The response then names no function, even
// where the request had a valid one.
TEST(HostProgram, UnparsableRequestsGetTheFallback)
{
    // Pins the length of the literal itself, so that a space lost from it while editing is noticed
    // here and not taken for a change in the host.
    ASSERT_EQ(56u, kFallback.size());
    const char* requests[] = {
        "not json",
        "{\"function\":\"GetLastErrorDesc\",\"params\":",
        "{}",
        "[\"GetLastErrorDesc\",[]]",
        "\"GetLastErrorDesc\"",
        R"({"params":[]})",
        R"({"function":5,"params":[]})",
        R"({"function":null,"params":[]})",
        R"({"function":"GetLastErrorDesc"})",
        // A random id that is not a string spoils a request whose function was valid.
        R"({"function":"GetLastErrorDesc","params":[],"randomId":7})",
        R"({"function":"GetLastErrorDesc","params":[],"randomId":null})",
    };
    // A string random id still brings the answer back to the page under it.
    const char* withId[] = {R"({"randomId":"r","params":[]})",
                            R"({"function":5,"params":[],"randomId":"r"})",
                            R"({"function":"GetLastErrorDesc","randomId":"r"})"};
    // The plain requests go first, so the index alone tells which answer is due: 0 to 10 expect
    // the bare fallback, 11 to 13 the one that carries the id "r".
    std::vector<std::string> all(std::begin(requests), std::end(requests));
    all.insert(all.end(), std::begin(withId), std::end(withId));
    const std::vector<std::string> responses = Respond(all);
    ASSERT_EQ(all.size(), responses.size());
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i]);
        EXPECT_EQ(
            i < std::size(requests)
                ? std::string(kFallback)
                : R"({"function":"", "errorcode":-2146893779, "result":false, "randomId":"r"})",
            responses[i]);
    }
}

// Unlike a request refused as a whole, a well-formed request for an unknown command gets its own
// name back in the fallback.
TEST(HostProgram, UnknownCommandsGetTheFallbackWithTheirNameAndId)
{
    struct Row {
        std::string request;
        std::string response;
    };
    // The name is compared whole: a trailing space or an extra letter makes it unknown, and it is
    // echoed untrimmed. An empty random id is left out of the response, and quotes, backslashes
    // and control characters must come back escaped.
    const Row rows[] = {
        {R"({"function":"Sign","params":[],"randomId":"r1"})",
         R"({"function":"Sign", "errorcode":-2146893779, "result":false, "randomId":"r1"})"},
        {R"({"function":"SignMsgPKCS7 ","params":[]})",
         R"({"function":"SignMsgPKCS7 ", "errorcode":-2146893779, "result":false})"},
        {R"({"function":"GetLastErrorDescX","params":[],"randomId":""})",
         R"({"function":"GetLastErrorDescX", "errorcode":-2146893779, "result":false})"},
        {R"({"function":"","params":[]})",
         R"({"function":"", "errorcode":-2146893779, "result":false})"},
        {R"({"function":"Sig\"n\\x\u0001\n","params":[],"randomId":"a\"b"})",
         R"({"function":"Sig\"n\\x\u0001\n", "errorcode":-2146893779, "result":false, "randomId":"a\"b"})"},
    };
    std::vector<std::string> requests;
    for (const Row& row : rows)
        requests.push_back(row.request);
    const std::vector<std::string> responses = Respond(requests);
    ASSERT_EQ(std::size(rows), responses.size());
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].request);
        EXPECT_EQ(rows[i].response, responses[i]);
        // The row already fixes the bytes; parsing them also catches an expected text that was
        // itself written with a wrong escape.
        EXPECT_TRUE(JSONPtr(cJSON_Parse(responses[i].c_str()))) << "not JSON";
    }
}

// Case is ignored both in the member names of the request and in the command name.
TEST(HostProgram, NamesMatchWithoutRegardToCase)
{
    const char* requests[] = {
        R"({"FUNCTION":"getlasterrordesc","PARAMS":[]})",
        R"({"Function":"GETLASTERRORDESC","params":[]})",
        // The first of two equal names counts; text after the first value is ignored.
        R"({"function":"GetLastErrorDesc","function":"Nothing","params":[]})",
        R"({"function":"GetLastErrorDesc","params":[]} trailing {"function":)",
    };
    const std::vector<std::string> responses =
        Respond(std::vector<std::string>(std::begin(requests), std::end(requests)));
    ASSERT_EQ(std::size(requests), responses.size());
    for (size_t i = 0; i < std::size(requests); ++i) {
        SCOPED_TRACE(requests[i]);
        // A known command is answered under its own spelling, so "getlasterrordesc" comes back as
        // "GetLastErrorDesc". Only unknown names are echoed as they were sent.
        EXPECT_EQ(kSuccessDesc, responses[i]);
    }
}

// A code from the agent, such as kCertNotReady or kLibNotExist, shows that the parameters passed
// the handler's checks; -1 and kWrongType show that they did not.
TEST(HostProgram, ParameterCountsAndTypes)
{
    struct Row {
        std::string function;
        std::string params;
        int errorcode;
    };
    // The host prints its codes as signed 32-bit numbers: 0xA0073204 is 2684826116, and less
    // 4294967296 that is -1610141180.
    constexpr int kWrongType = -1610141180;    // 0xA0073204
    constexpr int kInvalidArg = -2147024809;   // E_INVALIDARG
    constexpr int kLibNotExist = -1610148348;  // 0xA0071604: the agent looked for the module
    constexpr int kCertNotReady = -1610145791; // 0xA0072001: the agent ran, nothing selected
    // A wrong count gives -1, except for GetLastErrorDesc, which answers kInvalidArg. A parameter
    // may be wrapped in an object whose member is "param" in any case, so {"PARAM":false} passes
    // where {"other":...} is a wrong type. No value is converted: neither "true" nor 1 stands for
    // the flag.
    const Row rows[] = {
        {"SignMsgPKCS7", R"(["data","SHA-256",true])", kCertNotReady},
        {"SignMsgPKCS7", R"([{"param":"data"},"SHA-256",{"PARAM":false}])", kCertNotReady},
        {"SignMsgPKCS7", R"(["data","SHA-256"])", -1},
        {"SignMsgPKCS7", R"(["data","SHA-256",true,"extra"])", -1},
        {"SignMsgPKCS7", R"(["data","SHA-256","true"])", kWrongType},
        {"SignMsgPKCS7", R"(["data","SHA-256",1])", kWrongType},
        {"SignMsgPKCS7", R"(["data",null,true])", kWrongType},
        {"SelectCertificate", R"([1,"","",""])", kWrongType},
        {"SelectCertificate", R"(["","","",""])", kInvalidArg}, // an empty CSP list
        {"GetSealImage", R"([{"param":"libzelvane-none.so"}])", kLibNotExist},
        {"GetSealImage", R"([{"other":"libsofthsm2.so"}])", kWrongType},
        {"GetSealImage", R"([["libsofthsm2.so"]])", kWrongType},
        // Members of an object are read in order, their names ignored.
        {"GetSignCertInfo", R"({"a":"SubjectDN"})", kCertNotReady},
        // A value without children counts no parameters.
        {"GetSignCertInfo", R"("SubjectDN")", -1},
        {"GetSignCertInfo", R"(null)", -1},
        {"GetSignCertInfo", R"([])", -1},
        {"EncryptFileCMSEnvelope_ByCert", R"(["","","","",""])", kInvalidArg}, // the agent ran
        {"GetLastErrorDesc", R"(["x"])", kInvalidArg},
        {"GetLastErrorDesc", R"({"a":1})", kInvalidArg},
    };
    // The params text is spliced in as it is, so a row can give an array, an object or a bare
    // value such as null.
    std::vector<std::string> requests;
    for (const Row& row : rows)
        requests.push_back(R"({"function":")" + row.function + R"(","params":)" + row.params + "}");
    const std::vector<std::string> responses = Respond(requests);
    ASSERT_EQ(std::size(rows), responses.size());
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(requests[i]);
        // No spaces after the commas: these failures come from a known command and are printed
        // objects, not the fallback.
        EXPECT_EQ(R"({"function":")" + rows[i].function + R"(","errorcode":)" +
                      std::to_string(rows[i].errorcode) + R"(,"result":false})",
                  responses[i]);
    }
}

// "params" has to be present, but for a command without parameters any value that has no children
// will do. Leaving the member out altogether gives the fallback instead.
TEST(HostProgram, GetLastErrorDescAcceptsParamsWithoutChildren)
{
    const char* params[] = {"[]", "\"text\"", "{}", "null", "0", "false"};
    std::vector<std::string> requests;
    for (const char* p : params)
        requests.push_back(std::string(R"({"function":"GetLastErrorDesc","params":)") + p + "}");
    const std::vector<std::string> responses = Respond(requests);
    ASSERT_EQ(std::size(params), responses.size());
    for (size_t i = 0; i < std::size(params); ++i) {
        SCOPED_TRACE(params[i]);
        EXPECT_EQ(kSuccessDesc, responses[i]);
    }
}

TEST(HostProgram, RandomIdIsEchoedOnlyWhenNotEmpty)
{
    // The second request puts the id before "params"; the response still carries it as its last
    // member.
    const std::vector<std::string> responses =
        Respond({R"({"function":"GetLastErrorDesc","params":[],"randomId":""})",
                 R"({"function":"GetLastErrorDesc","randomId":"r-\"1\"","params":[]})"});
    ASSERT_EQ(2u, responses.size());
    EXPECT_EQ(kSuccessDesc, responses[0]);
    // Takes the closing brace off the plain answer so that the id can be added as one more member.
    // The quotes inside the id must come back escaped.
    std::string withId(kSuccessDesc.substr(0, kSuccessDesc.size() - 1));
    EXPECT_EQ(withId + R"(,"randomId":"r-\"1\""})", responses[1]);
}

// The last error belongs to the agent. It changes when an operation reaches the agent, and neither
// a refusal by the handler nor asking for the description touches it.
TEST(HostProgram, LastErrorDescribesTheAgentsLastOperation)
{
    Conversation c = Converse({
        std::string(kDescRequest),
        R"({"function":"SignMsgPKCS7","params":["data","SHA-256"]})", // refused by the handler
        std::string(kDescRequest),
        R"({"function":"SignMsgPKCS7","params":["data","SHA-256",false]})", // the agent fails
        std::string(kDescRequest),
        std::string(kDescRequest),
    });
    EXPECT_EQ(0, c.exitCode);
    ASSERT_EQ(6u, c.responses.size());
    EXPECT_EQ(kSuccessDesc, c.responses[0]);
    EXPECT_EQ(R"({"function":"SignMsgPKCS7","errorcode":-1,"result":false})", c.responses[1]);
    // Still success, although the request before it was answered with -1: that one never got as
    // far as the agent.
    EXPECT_EQ(kSuccessDesc, c.responses[2]);
    EXPECT_EQ(R"({"function":"SignMsgPKCS7","errorcode":-1610145791,"result":false})",
              c.responses[3]);
    EXPECT_EQ(kCertNotReadyDesc, c.responses[4]);
    // Asking a second time gives the same text, so reading the last error does not reset it.
    EXPECT_EQ(kCertNotReadyDesc, c.responses[5]);
}

// Both ways a response is made, grown to the limit: the fallback by the command name, the
// printed object by the random id.
TEST(HostProgram, ResponsesUpToTheLimitAreSent)
{
    // 1048576 bytes, counted over the JSON text of the response without its four length bytes.
    constexpr size_t kLimit = 0x100000;
    // Both base texts are complete responses with an empty name or id, so their size is the fixed
    // part of a response and the rest can be filled up exactly.
    const std::string fallbackBase = R"({"function":"", "errorcode":-2146893779, "result":false})";
    const std::string printedBase =
        std::string(kSuccessDesc.substr(0, kSuccessDesc.size() - 1)) + R"(,"randomId":""})";
    struct Row {
        const char* name;
        std::function<std::string(size_t)> request; // a request whose response has this size
    };
    const Row rows[] = {
        {"fallback",
         [&](size_t size) {
             // At the limit the name is 1048576 - 56 = 1048520 letters long. Each F is one byte
             // that needs no escape, so the response grows by one byte per letter.
             return R"({"function":")" + std::string(size - fallbackBase.size(), 'F') +
                    R"(","params":[]})";
         }},
        {"printed object",
         [&](size_t size) {
             // The base is 122 bytes here, so the id takes 1048454 letters at the limit.
             return R"({"function":"GetLastErrorDesc","params":[],"randomId":")" +
                    std::string(size - printedBase.size(), 'R') + R"("})";
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            // Exactly at the limit: sent, and the conversation goes on.
            Conversation c = Converse({row.request(kLimit), std::string(kDescRequest)});
            ASSERT_EQ(2u, c.responses.size());
            EXPECT_EQ(kLimit, c.responses[0].size());
            EXPECT_EQ(kSuccessDesc, c.responses[1]);
            EXPECT_EQ(0, c.exitCode);
        }
        {
            // One byte more: the end marker alone, and the program ends with -1.
            PipeProcess host(ZELVANE_HOST_PROGRAM, kEnglish);
            ASSERT_TRUE(host.WriteFrame(row.request(kLimit + 1)));
            // A missing length reads as 0, which cannot be mistaken for the marker.
            EXPECT_EQ(0xFFFFFFFFu, host.ReadLength().value_or(0));
            // The result is not checked, because the host may already have closed its end. The
            // empty read that follows shows that this request gets no answer.
            host.WriteFrame(kDescRequest);
            EXPECT_EQ("", host.ReadToEnd());
            // An exit status keeps only the low eight bits, so -1 arrives as 255.
            EXPECT_EQ(255, host.Wait());
        }
    }
}

// Both length values end the session without a payload, and as a normal end with exit code 0. When
// the host itself sends the marker for a response that is too long, it ends with 255.
TEST(HostProgram, EndMarkersEndTheConversation)
{
    for (std::uint32_t marker : {0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(marker);
        PipeProcess host(ZELVANE_HOST_PROGRAM, kEnglish);
        ASSERT_TRUE(host.WriteFrame(kDescRequest));
        // An answer first, so that the silence afterwards is due to the marker and not to a host
        // that never worked.
        EXPECT_EQ(kSuccessDesc, host.ReadFrame().value_or(""));
        ASSERT_TRUE(host.WriteLength(marker));
        // Nothing after the marker is read.
        host.WriteFrame(kDescRequest);
        // The input is still open here: the host has to end because of the marker alone, not
        // because the pipe was closed.
        EXPECT_EQ("", host.ReadToEnd());
        EXPECT_EQ(0, host.Wait());
    }
}

TEST(HostProgram, BrokenFramesEndTheConversationWithAnError)
{
    struct Row {
        const char* name;
        // The rows give the length of their bytes explicitly, because a string built from the
        // literal alone would stop at the first zero byte.
        std::string bytes;
        int exitCode;
    };
    // Lengths are four bytes, lowest first: 01 00 00 10 is 0x10000001. 0xFFFFFFFE lies just below
    // the end marker and must not be taken for one. The cut message announces 0x64 = 100 bytes and
    // brings 11; the cut length brings two bytes of its four.
    const Row rows[] = {
        // Far above any real request: refused before anything is allocated or read.
        {"256 MiB + 1", std::string("\x01\x00\x00\x10", 4), 254},
        {"0xFFFFFFFE", std::string("\xFE\xFF\xFF\xFF", 4), 254},
        // The input ends inside a frame: the loop ends instead of waiting for ever.
        {"message cut short", std::string("\x64\x00\x00\x00{\"function\"", 15), 253},
        {"length cut short", std::string("\x10\x00", 2), 253},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PipeProcess host(ZELVANE_HOST_PROGRAM, kEnglish);
        // Raw bytes through Write, since WriteFrame would put a length of its own before them.
        ASSERT_TRUE(host.Write(row.bytes.data(), row.bytes.size()));
        host.CloseInput();
        EXPECT_EQ("", host.ReadToEnd());
        EXPECT_EQ(row.exitCode, host.Wait());
    }
}

// A standard input that cannot be read is a failure, not an end: the exit code is the read's
// error number.
TEST(HostProgram, UnreadableInputEndsWithItsErrorNumber)
{
    // The folder serves as the standard input: the shell can open it for reading, but reading from
    // it fails with EISDIR.
    TempDir dir;
    const std::string out = dir.Path() + "/out";
    const std::string command =
        "LC_ALL=C '" ZELVANE_HOST_PROGRAM "' <'" + dir.Path() + "' >'" + out + "' 2>/dev/null";
    const int status = std::system(command.c_str());
    // The status of std::system also encodes a death by signal, so it has to be a normal exit
    // before its code means anything.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(EISDIR, WEXITSTATUS(status));
    // Not even an end marker is written.
    EXPECT_EQ("", ReadFile(out));
}

TEST(HostProgram, ManyRequestsInOneSession)
{
    PipeProcess host(ZELVANE_HOST_PROGRAM, kEnglish);
    // Sent in batches, so that requests queue up in the pipe while responses are pending.
    constexpr int kBatches = 50;
    // 50 batches of 20 make 1000 requests, numbered 0 to 999 across the batches; the number is
    // also the random id.
    constexpr int kBatch = 20;
    // The middle format takes the number twice, in the name and in the id, which is why the loop
    // below handles i % 3 == 1 apart.
    const char* kinds[] = {
        R"({"function":"GetLastErrorDesc","params":[],"randomId":"%d"})",
        R"({"function":"Unknown%d","params":[],"randomId":"%d"})",
        R"({"function":"SignMsgPKCS7","params":["m","SHA-1",true],"randomId":"%d"})",
    };
    for (int b = 0; b < kBatches; ++b) {
        for (int i = b * kBatch; i < (b + 1) * kBatch; ++i) {
            // The longest request, SignMsgPKCS7 with a three-digit id, is 72 characters, so none
            // is cut to fit.
            char request[128];
            if (i % 3 == 1)
                std::snprintf(request, sizeof request, kinds[1], i, i);
            else
                std::snprintf(request, sizeof request, kinds[i % 3], i);
            ASSERT_TRUE(host.WriteFrame(request));
        }
        // Responses must come in the order of the requests: each one read has to carry the id i of
        // its turn.
        for (int i = b * kBatch; i < (b + 1) * kBatch; ++i) {
            SCOPED_TRACE(i);
            std::string response = host.ReadFrame().value_or("");
            JSONPtr json(cJSON_Parse(response.c_str()));
            ASSERT_TRUE(json) << response;
            // The item points into the tree that json owns, so it is valid only as long as json
            // is.
            const cJSON* id = cJSON_GetObjectItem(json.get(), "randomId");
            ASSERT_TRUE(cJSON_IsString(id));
            EXPECT_EQ(std::to_string(i), id->valuestring);
            const char* function = cJSON_GetObjectItem(json.get(), "function")->valuestring;
            // The string built for "Unknown" lives until the whole comparison has been evaluated,
            // so its c_str() is still valid there. For i = 7 the name is "Unknown7", for i = 8
            // "SignMsgPKCS7".
            EXPECT_STREQ(i % 3 == 0   ? "GetLastErrorDesc"
                         : i % 3 == 1 ? ("Unknown" + std::to_string(i)).c_str()
                                      : "SignMsgPKCS7",
                         function);
        }
    }
    host.CloseInput();
    EXPECT_EQ("", host.ReadToEnd());
    EXPECT_EQ(0, host.Wait());
}

TEST(HostProgram, TracesDataAndKeysByLengthOnly)
{
    TempDir dir;
    const std::string traceFile = dir.Path() + "/trace.txt";
    // An environment passed here takes the place of kEnglish, so LC_ALL has to be given again.
    Conversation c = Converse(
        {
            R"({"function":"SymEncryptFile","params":["/tmp/in.txt","SM4","00112233445566778899aabbccddeeff","/tmp/out.bin"]})",
            R"({"function":"SignMsgPKCS7","params":["SECRET-MESSAGE-TEXT","SHA-256",true]})",
            R"({"function":"EncryptMsgCMSEnvelope","params":["PLAIN-SECRET","3DES"]})",
        },
        {"LC_ALL=C", "ZELVANE_TRACE=0xF", "ZELVANE_TRACE_FILE=" + traceFile});
    EXPECT_EQ(0, c.exitCode);
    // Read only after Converse has seen the host exit, when no more trace lines can follow.
    const std::string trace = ReadFile(traceFile);
    // Beginnings of the secrets, so that a trace which prints only the first part of a value is
    // caught as well.
    for (const char* secret : {"00112233445566778899", "SECRET-MESSAGE", "PLAIN-SECRET"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(std::string::npos, trace.find(secret));
    }
    // These lines prove that tracing was on; without them an empty trace would pass the check
    // above. The lengths are those of the texts sent: 32 key digits, 19 characters of
    // SECRET-MESSAGE-TEXT and 12 of PLAIN-SECRET.
    for (const char* line : {"HexSymKey length = 32", "SrcData length = 19", "Message length = 12",
                             "SymEncAlgorithm = SM4", "HashAlg = SHA-256"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(std::string::npos, trace.find(line));
    }
}

// A browser starts the host for every page that talks to it: its answers need no display
// toolkit, which only a window brings in, even in a session that has a display, no browser,
// which only a web view brings in, no libcurl, which only a transfer brings in, no libdw,
// which only a crash handler brings in, and none of the drawing, image, XML and Unicode
// libraries the layer loads with their first use.
TEST(HostProgram, AnswersWithoutTheDisplayToolkitOrTheNetworkLibrary)
{
    PipeProcess host(ZELVANE_HOST_PROGRAM, {"LC_ALL=C", "DISPLAY=:97"});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.WriteFrame(kDescRequest));
    // The answer has to come before the look at the maps: by then whatever the host loads for it
    // is loaded.
    EXPECT_EQ(kSuccessDesc, host.ReadFrame().value_or("<no response>"));
    // The process must still be running, so its input is closed only after this.
    const std::string maps = ReadFile("/proc/" + std::to_string(host.Pid()) + "/maps");
    // Shows that the maps were really read; an empty text would contain none of the libraries
    // below either.
    EXPECT_NE(std::string::npos, maps.find("libzelvane-platform.so"));
    for (const char* library :
         {"libgtk-3.so", "libgdk-3.so", "libzelvane-presenter.so", "libzelvane-webview.so",
          "libwebkit2gtk", "libjavascriptcoregtk", "libcurl.so", "libdw", "libcairo.so",
          "libX11.so", "libfontconfig.so", "libpng16.so", "libtiff.so", "libxml2.so", "libicuuc.so",
          "libuchardet.so"})
        EXPECT_EQ(std::string::npos, maps.find(library)) << library;
    host.CloseInput();
    EXPECT_EQ("", host.ReadToEnd());
    EXPECT_EQ(0, host.Wait());
}

// Runs the script with HOME set to the given folder, so that the manifests land there. The args go
// into the command unquoted, so a caller can pass several options and must quote them for the
// shell itself. A script that did not exit normally gives -1.
int RunManifestScript(const std::string& home, const std::string& args)
{
    std::string command = "HOME='" + home + "' '" ZELVANE_HOST_MANIFEST_SCRIPT "' --host '" +
                          ZELVANE_HOST_PROGRAM "' " + args + " 2>/dev/null";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HostManifest, OneManifestPerBrowserFamily)
{
    TempDir home;
    ASSERT_EQ(0,
              RunManifestScript(home.Path(), "--chrome-extension abcdefghijklmnopabcdefghijklmnop "
                                             "--firefox-extension zelvane@example.org"));
    struct Row {
        const char* file;
        const char* key;
        const char* extension;
    };
    const Row rows[] = {
        {"/.config/google-chrome/NativeMessagingHosts/com.zelvane.bramel.json", "allowed_origins",
         "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
        {"/.config/chromium/NativeMessagingHosts/com.zelvane.bramel.json", "allowed_origins",
         "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
        {"/.mozilla/native-messaging-hosts/com.zelvane.bramel.json", "allowed_extensions",
         "zelvane@example.org"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        JSONPtr manifest(cJSON_Parse(ReadFile(home.Path() + row.file).c_str()));
        // A manifest that is missing reads as an empty text, which does not parse, so the test
        // stops here before it uses the tree.
        ASSERT_TRUE(manifest);
        EXPECT_STREQ("com.zelvane.bramel",
                     cJSON_GetObjectItem(manifest.get(), "name")->valuestring);
        EXPECT_STREQ("stdio", cJSON_GetObjectItem(manifest.get(), "type")->valuestring);
        EXPECT_STREQ(ZELVANE_HOST_PROGRAM,
                     cJSON_GetObjectItem(manifest.get(), "path")->valuestring);
        const cJSON* allowed = cJSON_GetObjectItem(manifest.get(), row.key);
        ASSERT_EQ(1, cJSON_GetArraySize(allowed));
        EXPECT_STREQ(row.extension, cJSON_GetArrayItem(allowed, 0)->valuestring);
    }
    // Uninstalling needs no extension ids and takes back the files of all three folders.
    EXPECT_EQ(0, RunManifestScript(home.Path(), "--uninstall"));
    for (const Row& row : rows)
        EXPECT_EQ("", ReadFile(home.Path() + row.file));
}

// The ids end up inside JSON text, where a double quote would end the string. A call without any
// extension is refused too.
TEST(HostManifest, RefusesWhatIsNotAnExtensionId)
{
    TempDir home;
    // The single quotes are for the shell, which hands the double quote on to the script. A proper
    // id, as in the test above, has 32 letters, not three.
    for (const char* args : {"", "--chrome-extension abc", "--chrome-extension 'x\"y'",
                             "--firefox-extension 'a\"@b'"}) {
        SCOPED_TRACE(args);
        EXPECT_NE(0, RunManifestScript(home.Path(), args));
        EXPECT_EQ("", ReadFile(home.Path() +
                               "/.config/chromium/NativeMessagingHosts/com.zelvane.bramel.json"));
    }
}

} // namespace
