/*
 * Runs HttpGet, HttpRequest and the version comparison against a small server inside the test
 * process, so no outside network is needed. TestServer answers one connection at a time on its own
 * thread, choosing a canned reply by path, and the tests compare the error code and the collected
 * bytes. The atomic flag m_stop is shared between that thread and the destructor, which has to
 * stop the thread before the object goes away.
 */
#include "pdf/base/HttpUtil.h"

#include "platform/core/StringConv.h"
#include "platform/sync/Threads.h"
#include "platform/wininet/WinInet.h"
#include "tests/support/LoopbackPort.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A one-thread HTTP/1.0 server on the loopback interface that answers each path its own way.
class TestServer {
public:
    TestServer()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        m_port = BindLoopback(m_fd);
        // Listening starts before the constructor returns, so a client may connect at once: the
        // connection waits in the queue until the thread accepts it.
        listen(m_fd, 8);
        m_thread = std::thread([this] { Serve(); });
    }
    ~TestServer()
    {
        // Set before the socket is shut down, so the thread finds the flag once it wakes.
        m_stop = true;
        // On Linux this wakes a thread blocked in accept, which then fails and lets Serve return.
        // Without it the join below could wait forever.
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::u16string Url(const std::string& path) const
    {
        return Utf8ToUtf16String("http://127.0.0.1:" + std::to_string(m_port) + path);
    }
    static std::string BigBody()
    {
        // Counting numbers instead of a repeated filler, so a lost, doubled or swapped piece
        // changes the text.
        std::string body;
        for (int i = 0; body.size() < 1024 * 1024; ++i)
            body += std::to_string(i) + ",";
        return body;
    }

private:
    void Serve()
    {
        while (!m_stop) {
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            std::string request;
            char buf[1024];
            // The request may arrive in pieces; the blank line marks the end of its headers.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            // Skips the four characters of "GET " and stops at the next blank: in "GET /ok
            // HTTP/1.0" that is 7 - 4 = 3 characters, "/ok".
            std::string path = request.substr(4, request.find(' ', 4) - 4);
            std::string answer;
            if (path == "/ok")
                answer = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
            else if (path == "/missing")
                answer = "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!";
            else if (path == "/to-file")
                answer = "HTTP/1.0 302 Found\r\nLocation: file:///etc/passwd\r\n\r\n";
            else if (path == "/to-ok")
                answer = "HTTP/1.0 302 Found\r\nLocation: /ok\r\nContent-Length: 0\r\n\r\n";
            else if (path == "/big")
                answer = "HTTP/1.0 200 OK\r\n\r\n" + BigBody();
            else if (path == "/agent")
                answer = "HTTP/1.0 200 OK\r\n\r\n" +
                         request.substr(request.find("User-Agent: ") + 12,
                                        request.find("\r\n", request.find("User-Agent: ")) -
                                            request.find("User-Agent: ") - 12);
            // One write may take just part of a large body, so it goes on from where the last one
            // stopped.
            for (size_t at = 0; at < answer.size();) {
                ssize_t n = write(c, answer.data() + at, answer.size() - at);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            // "/big" and "/agent" send no Content-Length, so closing the connection is what ends
            // their bodies.
            close(c);
        }
    }

    int m_fd = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

std::string Text(const Vec<char>& v)
{
    return std::string(v.LendData(), v.Size());
}

TEST(HttpGetTest, AnswersAndFailures)
{
    TestServer server;
    RefusingLoopbackPort nobody;
    struct Row {
        std::u16string url;
        DWORD result;
        std::string body;
    };
    // Zero means that an answer arrived, whatever its HTTP status. A redirect is followed within
    // HTTP but refused when it leads to a file URL.
    const Row rows[] = {
        {server.Url("/ok"), 0, "hello"},
        {server.Url("/missing"), 0, "not here!"}, // an error status still hands out its body
        {server.Url("/to-ok"), 0, "hello"},
        {server.Url("/agent"), 0, "BaseHTTP"},
        {server.Url("/to-file"), ERROR_INTERNET_UNRECOGNIZED_SCHEME, ""},
        {u"http://127.0.0.1:" + Utf8ToUtf16String(std::to_string(nobody.Port())) + u"/",
         ERROR_INTERNET_CANNOT_CONNECT, ""},
        {u"file:///etc/passwd", ERROR_INTERNET_UNRECOGNIZED_SCHEME, ""},
        {u"http://", ERROR_INTERNET_INVALID_URL, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Utf16ToUtf8String(row.url));
        Vec<char> out;
        // Text already in the buffer shows that HttpGet appends, and that a failure leaves the
        // buffer as it was.
        out.Append("kept:", 5);
        EXPECT_EQ(row.result, HttpGet(row.url.c_str(), &out));
        EXPECT_EQ("kept:" + row.body, Text(out));
    }
}

TEST(HttpGetTest, LargeBodiesStream)
{
    TestServer server;
    Vec<char> out;
    EXPECT_EQ(0u, HttpGet(server.Url("/big").c_str(), &out));
    EXPECT_EQ(TestServer::BigBody(), Text(out));
}

class Done : public HttpReqCallback {
public:
    void Callback(HttpRequest* request) override
    {
        thread = GetCurrentThreadId();
        body = Text(*request->data);
        error = request->error;
        // Set last, after the fields a reader of the flag would look at.
        called = true;
    }
    std::atomic<bool> called{false};
    DWORD thread = 0;
    std::string body;
    // Starts at 1, so a later 0 must have come from the callback.
    DWORD error = 1;
};

TEST(HttpRequestTest, WithAndWithoutCallback)
{
    TestServer server;
    // Without a callback the constructor does the whole transfer itself, so the results can be
    // read on the next line and there is no thread.
    HttpRequest now(nullptr, server.Url("/ok").c_str());
    EXPECT_EQ(nullptr, now.hThread);
    EXPECT_EQ(0u, now.error);
    EXPECT_EQ("hello", Text(*now.data));

    // Declared before the request, so it is destroyed after it.
    Done done;
    HttpRequest later(&done, server.Url("/missing").c_str());
    ASSERT_NE(nullptr, later.hThread);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(later.hThread, 10000));
    EXPECT_TRUE(done.called);
    EXPECT_NE(GetCurrentThreadId(), done.thread);
    EXPECT_EQ(0u, done.error);
    EXPECT_EQ("not here!", done.body);

    EXPECT_NE(std::u16string::npos, std::u16string(kUpdateInfoUrl).find(u"?v=3.2.1.0"));
}

TEST(HttpRequestTest, CompareVersionWithCurrent)
{
    struct Row {
        const char* version;
        int sign;
    };
    // The current version is 3.2.1.0. Missing parts count as zero, and parts compare as numbers,
    // so "3.10" is newer than 3.2.
    const Row rows[] = {
        {"3.2.1.0", 0}, {"3.2.1", 0}, {"3.2.1.1", 1}, {"3.2", -1},
        {"4", 1},       {"3.10", 1},  {"", -1},       {"x.y", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.version);
        int r = CompareVersionWithCurrent(row.version);
        // Reduces the result to -1, 0 or 1, as just its sign matters.
        EXPECT_EQ(row.sign, (r > 0) - (r < 0));
    }
}

} // namespace
