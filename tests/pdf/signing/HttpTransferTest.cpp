// Transfers against servers on the loopback interface: openssl s_server over TLS with a test PKI
// whose root zelvane-store puts into the user's ROOT store, and a small HTTP server for statuses,
// redirects and what reaches the server.
#include "pdf/signing/HttpTransfer.h"

#include "platform/core/StringConv.h"
#include "platform/core/WinFile.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/RunQuietly.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <openssl/x509_vfy.h>

namespace {

// Joins a file name to the directory in ZELVANE_TLS_CERTS. The name needs its extension, so a case
// table that holds a bare "server" appends ".pem" for the certificate and ".key" for its key.
std::string Tls(const std::string& name)
{
    return std::string(ZELVANE_TLS_CERTS) + "/" + name;
}

// Reads in binary mode so that line ends and bytes above 0x7F compare unchanged. A file that
// cannot be opened yields an empty string, the same as an empty file.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// can be opened again on the next line. Opening truncates, which lets a test reuse one path.
void WriteAll(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// Gives a test its own user home for the certificate stores and a separate directory for what is
// served, uploaded and downloaded. A download test starts a server, opens the target with
// OpenTarget, transfers into that handle, closes it and reads the file back. The connect timeout
// and ZELVANE_HOME belong to the whole process, so TearDown resets both.
class HttpTransfer : public testing::Test {
protected:
    void SetUp() override
    {
        // Set ahead of the import, because the store program runs as a process of its own and
        // finds the home through the environment.
        setenv("ZELVANE_HOME", m_home.Path().c_str(), 1);
        // A failed import ends SetUp here; googletest then skips the test body but still runs
        // TearDown.
        ASSERT_TRUE(RunQuietly({ZELVANE_STORE_PROGRAM, "import-cert", "ROOT", Tls("root.pem")}));
        // The connection time covers the TLS handshake and the chain check inside it, which a
        // sanitized build on a loaded machine can take longer than the default for.
        SetHttpConnectTimeout(30000);
    }
    void TearDown() override
    {
        // -1 selects the default again, the 5000 that the HttpSettings test expects.
        SetHttpConnectTimeout(-1);
        unsetenv("ZELVANE_HOME");
    }

    // A file opened for writing that already holds `prefix`.
    HANDLE OpenTarget(const std::string& prefix)
    {
        // OPEN_EXISTING fails on a missing file, so the file is written first even when the prefix
        // is empty. The caller owns the returned handle and closes it before reading the content
        // back.
        WriteAll(Target(), prefix);
        std::u16string path = Utf8ToUtf16String(Target());
        return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    std::string Target() const { return m_files.Path() + "/target"; }

    TempDir m_home;
    TempDir m_files;
};

// Checks two values per row, since the curl code alone cannot tell the failures apart: an expired
// certificate and a wrong host name both give CURLE_PEER_FAILED_VERIFICATION, and the separate
// chain result is what distinguishes them.
TEST_F(HttpTransfer, HttpsServerChainDecidesWithTheX509Code)
{
    const std::string document = "%PDF-1.7 served over TLS\n";
    WriteAll(m_files.Path() + "/doc.pdf", document);
    struct Case {
        const char* cert;
        // A file name with its extension, or empty for a server that sends its own certificate and
        // nothing else.
        const char* chain;
        int result;
        int check;
    } cases[] = {
        {"server", "inter.pem", 0, X509_V_OK},
        // The self-signed root the server sends along anchors nothing.
        {"server", "server-fullchain.pem", 0, X509_V_OK},
        {"clientonly", "inter.pem", CURLE_PEER_FAILED_VERIFICATION,
         X509_V_ERR_APPLICATION_VERIFICATION},
        {"expired", "inter.pem", CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_HAS_EXPIRED},
        // The root the server sends is dropped: nothing leads to a root.
        {"strangerleaf", "stranger.pem", CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_UNTRUSTED},
        {"server", "", CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_UNTRUSTED},
        // The chain is good; the name is not: libcurl's own host check.
        {"otherhost", "inter.pem", CURLE_PEER_FAILED_VERIFICATION, X509_V_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " + " + c.chain);
        // The certificate is fixed when the server starts, so a row needs a server of its own; it
        // lives until the end of the iteration.
        OpensslWebServer server(m_files.Path(), Tls(std::string(c.cert) + ".pem"),
                                Tls(std::string(c.cert) + ".key"),
                                *c.chain != 0 ? Tls(c.chain) : "");
        ASSERT_NE(0, server.Port());
        HANDLE file = OpenTarget("");
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/doc.pdf";
        // The null arguments are, in order, the cookie, the extra headers, the request body and
        // the progress record; without a body this is a plain download.
        EXPECT_EQ(c.result,
                  http_get_file(url.c_str(), nullptr, nullptr, nullptr, nullptr, 0, file));
        // Read right after the transfer, because the call takes no argument that would tie the
        // result to one connection.
        EXPECT_EQ(c.check, LastServerCertificateCheck());
        CloseHandle(file);
        // A refused certificate ends the transfer during the handshake, before a byte of the
        // document could reach the target.
        EXPECT_EQ(c.result == 0 ? document : "", ReadAll(Target()));
    }
}

// Differs from the "strangerleaf" row above in where the root is found. There it came from the
// server and was dropped, which left an incomplete chain; here it comes from the user's CA store,
// so the chain is complete but ends in a root that the ROOT store lacks, and the code changes
// accordingly.
TEST_F(HttpTransfer, HttpsChainEndingInAnUntrustedRootIsInvalidCa)
{
    // The user holds the stranger's root, but not among the trusted ones.
    ASSERT_TRUE(RunQuietly({ZELVANE_STORE_PROGRAM, "import-cert", "CA", Tls("stranger.pem")}));
    WriteAll(m_files.Path() + "/doc.pdf", "%PDF");
    OpensslWebServer server(m_files.Path(), Tls("strangerleaf.pem"), Tls("strangerleaf.key"), "");
    ASSERT_NE(0, server.Port());
    HANDLE file = OpenTarget("");
    std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/doc.pdf";
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION,
              http_get_file(url.c_str(), nullptr, nullptr, nullptr, nullptr, 0, file));
    EXPECT_EQ(VERIFY_E_INVALID_CA, LastServerCertificateCheck());
    CloseHandle(file);
}

TEST_F(HttpTransfer, DownloadFailuresLeaveTheFileAsItWas)
{
    LoopbackHttpServer server([](const LoopbackRequest& r) {
        HttpReply reply;
        if (r.target == "/missing") {
            reply.status = 404;
            reply.body = "<html>not here</html>";
        } else if (r.target == "/cut") {
            // The reply breaks off after 2000 of 5000 bytes, so part of a body has already arrived
            // when the transfer fails and has to disappear from the file again.
            reply.body = std::string(5000, 'x');
            reply.cutAfter = 2000;
        } else if (r.target.rfind("/hop/", 0) == 0) {
            // Skips the five characters of "/hop/": "/hop/3" gives 3 and redirects to "/hop/4".
            // The chain has no end, so it is up to the client to stop.
            int n = std::stoi(r.target.substr(5));
            reply.status = 302;
            reply.headers.push_back("Location: /hop/" + std::to_string(n + 1));
        } else if (r.target == "/file") {
            // A redirect that leaves HTTP for a local file has to be refused, not followed.
            reply.headers.push_back("Location: file:///etc/passwd");
            reply.status = 302;
        }
        return reply;
    });
    struct Case {
        const char* path;
        int result;
    } cases[] = {
        {"/missing", HTTP_E_DOWNLOAD_STATUS},
        {"/cut", CURLE_PARTIAL_FILE},
        {"/hop/0", CURLE_TOO_MANY_REDIRECTS},
        {"/file", CURLE_UNSUPPORTED_PROTOCOL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HANDLE file = OpenTarget("kept");
        EXPECT_EQ(c.result, http_get_file(server.Url(c.path).c_str(), nullptr, nullptr, nullptr,
                                          nullptr, 0, file));
        // Writing goes on at the old end.
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(file, "!", 1, &written, nullptr));
        CloseHandle(file);
        // One comparison covers both the content and the file position: a write at offset 0 would
        // give "!ept", and leftovers of a failed body would stand between "kept" and the mark.
        EXPECT_EQ("kept!", ReadAll(Target()));
    }
    // The eleventh redirect is the one refused: ten were followed.
    std::vector<std::string> targets;
    // The server's list spans the requests of the whole table, so the hops are looked up by target
    // and not by position.
    for (const LoopbackRequest& r : server.Requests())
        targets.push_back(r.target);
    EXPECT_NE(targets.end(), std::find(targets.begin(), targets.end(), "/hop/10"));
    EXPECT_EQ(targets.end(), std::find(targets.begin(), targets.end(), "/hop/11"));
}

TEST_F(HttpTransfer, DownloadSendsBodyCookieAndHeadersAndFollowsRedirects)
{
    LoopbackHttpServer server([](const LoopbackRequest& r) {
        HttpReply reply;
        if (r.target == "/start") {
            reply.status = 307; // keeps the method and body
            reply.headers.push_back("Location: /doc");
        } else {
            reply.body = "document bytes";
        }
        return reply;
    });
    // The list stays with the test: it has to outlive the transfer and is freed afterwards.
    curl_slist* headers = curl_slist_append(nullptr, "X-Zelvane-Test: yes");
    ProgressData progress;
    progress.fPainted = -0.1f;
    HANDLE file = OpenTarget("");
    EXPECT_EQ(0, http_get_file(server.Url("/start").c_str(), "session=abc", headers, "a=1&b=2",
                               &progress, 0, file));
    CloseHandle(file);
    curl_slist_free_all(headers);
    EXPECT_EQ("document bytes", ReadAll(Target()));
    // "document bytes" has 14 characters, so the counts describe the final reply, and 14 of 14
    // makes the fraction 1.
    EXPECT_EQ(14u, progress.dwDone);
    EXPECT_EQ(14u, progress.dwTotal);
    EXPECT_FLOAT_EQ(1.0f, progress.fDone);
    std::vector<LoopbackRequest> requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    // Both hops have to carry the same method, body, cookie and extra header. The server's header
    // map is keyed in lower case, hence "x-zelvane-test" for the "X-Zelvane-Test" that was sent.
    for (const LoopbackRequest& r : requests) {
        SCOPED_TRACE(r.target);
        EXPECT_EQ("POST", r.method);
        EXPECT_EQ("a=1&b=2", r.body);
        EXPECT_EQ("session=abc", r.headers.at("cookie"));
        EXPECT_EQ("yes", r.headers.at("x-zelvane-test"));
    }
}

TEST_F(HttpTransfer, UploadSendsTheFileAsOneFormPart)
{
    // Control bytes, 0xFF, a CRLF and a line that starts with "--" like a multipart delimiter: the
    // form must carry them unchanged.
    const std::string pdf = "%PDF-1.4\n\x01\x02\xff binary\r\n--not a boundary\n%%EOF\n";
    WriteAll(m_files.Path() + "/up.pdf", pdf);
    LoopbackHttpServer server([](const LoopbackRequest& r) {
        HttpReply reply;
        if (r.target == "/fail") {
            reply.status = 500;
            reply.body = "broken";
        } else {
            reply.body = "stored";
        }
        return reply;
    });
    char* response = nullptr;
    ProgressData progress;
    ASSERT_EQ(0,
              http_post_file(server.Url("/up").c_str(), "c=1", nullptr, &progress, 0,
                             (m_files.Path() + "/up.pdf").c_str(), "Report 2026.pdf", &response));
    ASSERT_NE(nullptr, response);
    EXPECT_STREQ("stored", response);
    // The response is an array allocated by the callee and released by the caller.
    delete[] response;
    // The whole form went, the file and its framing.
    EXPECT_EQ(progress.dwTotal, progress.dwDone);
    EXPECT_GT(progress.dwDone, pdf.size());

    LoopbackRequest r = server.Requests().at(0);
    EXPECT_EQ("c=1", r.headers.at("cookie"));
    const std::string type = r.headers.at("content-type");
    ASSERT_EQ(0u, type.rfind("multipart/form-data; boundary=", 0));
    // The delimiter in the body is "--" followed by the header's boundary value; the last one has
    // a further "--" at its end.
    const std::string boundary = "--" + type.substr(type.find('=') + 1);
    const std::string expected = boundary +
                                 "\r\nContent-Disposition: form-data; name=\"fileupload\"; "
                                 "filename=\"Report 2026.pdf\"\r\nContent-Type: "
                                 "application/pdf\r\n\r\n" +
                                 pdf + "\r\n" + boundary + "--\r\n";
    // Comparing the whole body also rules out further parts and additional part headers.
    EXPECT_EQ(expected, r.body);

    // A non-null marker that points to nothing. The nullptr expected below can then come only from
    // the failing call itself, and the marker must not be deleted.
    response = reinterpret_cast<char*>(1);
    EXPECT_EQ(HTTP_E_UPLOAD_STATUS,
              http_post_file(server.Url("/fail").c_str(), nullptr, nullptr, &progress, 0,
                             (m_files.Path() + "/up.pdf").c_str(), "up.pdf", &response));
    EXPECT_EQ(nullptr, response);
    // A missing upload file surfaces as curl's read error and not as an HTTP status.
    EXPECT_EQ(CURLE_READ_ERROR,
              http_post_file(server.Url("/up").c_str(), nullptr, nullptr, &progress, 0,
                             (m_files.Path() + "/absent.pdf").c_str(), "up.pdf", &response));
}

// The accepted answer is exactly MAX_TIMESTAMP_RESPONSE bytes long, which fixes the limit as
// inclusive; the refused one is twice that size.
TEST_F(HttpTransfer, TimeStampQueryEndsOnSilenceAndOnEndlessAnswers)
{
    LoopbackHttpServer server([](const LoopbackRequest& r) {
        HttpReply reply;
        if (r.target == "/silent") reply.hang = true;
        if (r.target == "/huge") reply.body = std::string(2 * MAX_TIMESTAMP_RESPONSE, 'n');
        if (r.target == "/fail") reply.status = 500;
        if (r.target == "/ok") reply.body = std::string(MAX_TIMESTAMP_RESPONSE, 'a');
        return reply;
    });
    // Shortens the wait for the silent server to one second, well inside the five seconds allowed
    // per row. The value is process-wide and is set back to 0 after the loop.
    SetHttpStallSeconds(1);
    // The second byte is zero, so the query has to travel by its length and not as a C string.
    const BYTE query[] = {0x30, 0x00};
    struct Case {
        const char* path;
        int result;
    } cases[] = {
        {"/ok", 0},
        {"/silent", CURLE_OPERATION_TIMEDOUT},
        {"/huge", CURLE_WRITE_ERROR},
        {"/fail", HTTP_E_UPLOAD_STATUS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        BYTE* body = nullptr;
        DWORD size = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.result, RequestTimeStampHttpPost(server.Url(c.path).c_str(), 0, 0,
                                                     "Content-Type: application/timestamp-query",
                                                     query, sizeof query, &body, &size));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        // A failure leaves no partial answer: size 0 and a null body, for which the delete[] below
        // does nothing.
        EXPECT_EQ(c.result == 0 ? MAX_TIMESTAMP_RESPONSE : 0u, size);
        EXPECT_EQ(c.result == 0, body != nullptr);
        delete[] body;
    }
    SetHttpStallSeconds(0);
    LoopbackRequest first = server.Requests().at(0);
    EXPECT_EQ("application/timestamp-query", first.headers.at("content-type"));
    // The explicit length 2 keeps the zero byte; built from the literal alone, the string would
    // hold one byte.
    EXPECT_EQ(std::string("\x30\x00", 2), first.body);
}

// -1 stands for the default, while 0 is kept as a value of its own. The last call leaves 5000, the
// default, for whatever runs next in the process.
TEST(HttpSettings, ConnectTimeout)
{
    SetHttpConnectTimeout(-1);
    EXPECT_EQ(5000, GetHttpConnectTimeout());
    SetHttpConnectTimeout(0);
    EXPECT_EQ(0, GetHttpConnectTimeout());
    SetHttpConnectTimeout(1234);
    EXPECT_EQ(1234, GetHttpConnectTimeout());
    SetHttpConnectTimeout(5000);
}

} // namespace
