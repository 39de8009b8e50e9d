// The control's document methods as a page drives them through the container harness: opening
// local and web documents, the page's header lines and body, uploads under the progress dialog,
// the temporary download files, what is refused, and the printer methods against a print
// server of the test's own.
#include "pdf/control/DocumentTransfer.h"
#include "tests/support/AxHostRun.h"
#include "tests/support/CommandRun.h"
#include "tests/support/FileContents.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/PrintQueue.h"
#include "tests/support/RunQuietly.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <csignal>
#include <curl/curl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Two Letter pages of text in a standard font.
std::string TwoPagePdf()
{
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.Set(2, "<< /Type /Pages /Kids [4 0 R 6 0 R] /Count 2 >>");
    w.Set(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (int page : {4, 6}) {
        w.Set(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                        std::to_string(page + 1) +
                        " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        w.SetStream(page + 1, "<< >>",
                    std::string("BT /F1 24 Tf 72 700 Td (Zelvane page ") +
                        (page == 4 ? "one" : "two") + ") Tj ET");
    }
    return w.Build(1);
}

// A JSON string of the text.
std::string Q(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\', out += c;
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out + "\"";
}

std::string Request(const std::string& function, const std::string& args)
{
    return "{\"object\":\"pdf\",\"function\":\"" + function + "\",\"args\":" + args + "}";
}
// The call must succeed.
std::string Ok(const std::string& function, const std::string& args = "[]")
{
    return "! " + Request(function, args) + "\n";
}
// The call must answer this result.
std::string Is(const std::string& value, const std::string& function,
               const std::string& args = "[]")
{
    return "= " + value + " " + Request(function, args) + "\n";
}
// The call must fail with this code.
std::string Fails(const std::string& code, const std::string& function,
                  const std::string& args = "[]")
{
    std::string r = Request(function, args);
    r.insert(r.size() - 1, ",\"expect\":\"" + code + "\"");
    return r + "\n";
}
// The number of "~TS" files in the temporary folder at this point of the script.
std::string TempFilesAre(int count)
{
    return "= \"" + std::to_string(count) +
           "\" {\"function\":\"@run\",\"argv\":[\"sh\",\"-c\",\"ls -A \\\"$TMPDIR\\\" | grep -c "
           "'^~TS' || true\"]}\n";
}

const std::string kCreate =
    "= \"pdf\" {\"function\":\"@create\",\"clsid\":\"{6F60FE31-F827-4295-8AC4-775EF7478A6A}\","
    "\"path\":\"@CONTROL@\",\"name\":\"pdf\"}\n";
const std::string kActivate = "! {\"function\":\"@activate\",\"object\":\"pdf\",\"page\":\"p\","
                              "\"rect\":[0,0,640,480]}\n";
const std::string kDeactivate = "! {\"function\":\"@deactivate\",\"object\":\"pdf\"}\n";
const std::string kRelease = "! {\"function\":\"@close\",\"object\":\"pdf\"}\n"
                             "! {\"function\":\"@release\",\"object\":\"pdf\"}\n";

class ControlDocuments : public testing::Test {
protected:
    void SetUp() override
    {
        m_document = TwoPagePdf();
        WriteFile(Local("doc.pdf"), m_document);
        mkdir(m_temp.c_str(), 0700);
    }

    std::string Local(const std::string& name) const { return m_files.Path() + "/" + name; }

    // Runs the script between the control's creation and activation and its release, with its
    // own temporary folder.
    AxHostResult Run(const std::string& script, const std::string& env = "")
    {
        return RunAxHost(ZELVANE_AXHOST_PROGRAM, m_dir.Path(), kCreate + script,
                         {{"@CONTROL@", ZELVANE_PDF_CONTROL}}, "TMPDIR='" + m_temp + "' " + env,
                         ZELVANE_LSAN_SUPPRESSIONS);
    }
    int TempFilesLeft() const
    {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(m_temp))
            n += e.path().filename().string().rfind("~TS", 0) == 0 ? 1 : 0;
        return n;
    }

    TempDir m_dir;
    TempDir m_files;
    std::string m_temp = m_dir.Path() + "/tmp";
    std::string m_document;
};

// The web side of the tests: documents, statuses, redirect chains and uploads.
class WebSite {
public:
    explicit WebSite(const std::string& document)
        : m_server([document](const LoopbackRequest& r) { return Answer(r, document); })
    {
    }
    std::string Url(const std::string& path) { return m_server.Url(path); }
    std::vector<LoopbackRequest> Requests() { return m_server.Requests(); }

private:
    static HttpReply Answer(const LoopbackRequest& r, const std::string& document)
    {
        HttpReply reply;
        const std::string& t = r.target;
        if (t == "/doc.pdf" || t == "/report%20final.pdf?x") {
            reply.body = document;
        } else if (t == "/missing") {
            reply.status = 404;
            reply.body = "<html>not here</html>";
        } else if (t.rfind("/hop/", 0) == 0) {
            const int left = std::stoi(t.substr(5));
            reply.status = 302;
            reply.headers.push_back("Location: " +
                                    (left > 1 ? "/hop/" + std::to_string(left - 1) : "/doc.pdf"));
        } else if (t == "/tofile") {
            reply.status = 302;
            reply.headers.push_back("Location: file:///etc/passwd");
        } else if (t == "/upload") {
            reply.body = "stored \xe2\x9c\x93";
        } else if (t == "/upload-empty") {
        } else {
            reply.status = 500;
            reply.body = "broken";
        }
        return reply;
    }

    LoopbackHttpServer m_server;
};

std::string Header(const LoopbackRequest& r, const std::string& name)
{
    auto it = r.headers.find(name);
    return it != r.headers.end() ? it->second : "(none)";
}

TEST_F(ControlDocuments, HeadersAndBodyServeOneTransferAndUploadsAnswer)
{
    WebSite site(m_document);
    const std::string doc = Q(site.Url("/doc.pdf"));
    const AxHostResult r = Run(
        // Before the window exists.
        Fails("0x80070015", "AddHttpRequestHeader", "[\"X-Early: 1\"]") + kActivate +
        Ok("AddHttpRequestHeader", "[\"X-One: 1\"]") +
        Ok("AddHttpRequestHeader", "[\"X-Two:  two words\"]") +
        Ok("SetHttpRequestBody", "[\"a=b&c\"]") + Ok("OpenWebFile", "[" + doc + ",\"sid=7\"]") +
        Ok("OpenWebFile", "[" + doc + "]") +
        // Only OpenWebFile takes the body: opening a local file leaves it.
        Ok("SetHttpRequestBody", "[\"second\"]") +
        Ok("OpenLocalFile", "[" + Q(Local("doc.pdf")) + "]") +
        Is(Q(Local("doc.pdf")), "GetFilePath") + Ok("OpenWebFile", "[" + doc + "]") +
        Ok("OpenWebFile", "[" + Q(site.Url("/report%20final.pdf?x")) + "]") +
        Ok("AddHttpRequestHeader", "[\"X-Up: u\"]") +
        Is(Q("stored \xe2\x9c\x93"), "UploadCurrentFile",
           "[" + Q(site.Url("/upload")) + ",\"k=v\"]") +
        Is("\"\"", "UploadCurrentFile", "[" + Q(site.Url("/upload-empty")) + "]") +
        Fails("0xA0071606", "UploadCurrentFile", "[" + Q(site.Url("/upload-error")) + "]") +
        Ok("OpenLocalFile", "[" + Q(Local("doc.pdf")) + "]") +
        Ok("UploadCurrentFile", "[" + Q(site.Url("/upload")) + "]") +
        // A 404 with a body, and redirect chains of 10 and 11 hops.
        Fails("0xA0071605", "OpenWebFile", "[" + Q(site.Url("/missing")) + "]") + TempFilesAre(0) +
        Ok("OpenWebFile", "[" + Q(site.Url("/hop/10")) + "]") + TempFilesAre(1) +
        Fails("0xA0071605", "OpenWebFile", "[" + Q(site.Url("/hop/11")) + "]") + TempFilesAre(0) +
        Fails("0x80070012", "GetFilePath") + kRelease);
    EXPECT_EQ(0, r.code) << r.out;

    std::vector<LoopbackRequest> got = site.Requests();
    std::vector<LoopbackRequest> seen; // without the hops
    size_t hops = 0;
    for (const LoopbackRequest& q : got)
        if (q.target.rfind("/hop/", 0) != 0)
            seen.push_back(q);
        else
            ++hops;
    // The eleventh redirect is not followed.
    EXPECT_EQ(10u + 11u, hops);
    ASSERT_EQ(10u, seen.size()) << r.out;
    EXPECT_EQ("POST", seen[0].method);
    EXPECT_EQ("a=b&c", seen[0].body);
    EXPECT_EQ("1", Header(seen[0], "x-one"));
    EXPECT_EQ("two words", Header(seen[0], "x-two"));
    EXPECT_EQ("sid=7", Header(seen[0], "cookie"));
    EXPECT_EQ("GET", seen[1].method);
    EXPECT_EQ("(none)", Header(seen[1], "x-one"));
    EXPECT_EQ("(none)", Header(seen[1], "cookie"));
    EXPECT_EQ("POST", seen[2].method);
    EXPECT_EQ("second", seen[2].body);
    EXPECT_EQ("GET", seen[3].method);
    // The uploads: the file under the name of the address it came from, the header line once.
    EXPECT_EQ("/upload", seen[4].target);
    EXPECT_EQ("u", Header(seen[4], "x-up"));
    EXPECT_EQ("k=v", Header(seen[4], "cookie"));
    EXPECT_NE(std::string::npos,
              seen[4].body.find("name=\"fileupload\"; filename=\"report final.pdf\""));
    EXPECT_NE(std::string::npos, seen[4].body.find("Content-Type: application/pdf"));
    EXPECT_NE(std::string::npos, seen[4].body.find(m_document));
    EXPECT_EQ("(none)", Header(seen[5], "x-up"));
    EXPECT_EQ("/upload-error", seen[6].target);
    EXPECT_NE(std::string::npos, seen[7].body.find("filename=\"doc.pdf\""));
    EXPECT_EQ("/missing", seen[8].target);
    EXPECT_EQ(0, TempFilesLeft());
}

TEST_F(ControlDocuments, HostileAddressesHeadersAndPathsAreRefused)
{
    WebSite site(m_document);
    // A home folder with a document among its hidden start-up entries.
    const std::string home = m_dir.Path() + "/user";
    mkdir(home.c_str(), 0700);
    mkdir((home + "/.ssh").c_str(), 0700);
    WriteFile(home + "/.ssh/doc.pdf", m_document);
    ASSERT_EQ(0, symlink("/etc/passwd", Local("link.pdf").c_str()));
    // A server whose certificate leads to no root of the user's.
    TempDir served;
    WriteFile(served.Path() + "/doc.pdf", m_document);
    const std::string certs = ZELVANE_TLS_CERTS;
    OpensslWebServer stranger(served.Path(), certs + "/strangerleaf.pem",
                              certs + "/strangerleaf.key", "");
    ASSERT_NE(0, stranger.Port());

    // And one whose chain leads to the root the user trusts.
    ASSERT_TRUE(RunQuietly({"env", "ZELVANE_HOME=" + m_dir.Path(), ZELVANE_STORE_PROGRAM,
                            "import-cert", "ROOT", certs + "/root.pem"}));
    OpensslWebServer trusted(served.Path(), certs + "/server.pem", certs + "/server.key",
                             certs + "/inter.pem");
    ASSERT_NE(0, trusted.Port());

    std::string script = kActivate;
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1:9/doc.pdf", "data:,%25PDF-1.4",
                            "gopher://127.0.0.1/doc.pdf"})
        script += Fails("0xA0071605", "OpenWebFile", std::string("[") + Q(url) + "]");
    script += Fails("0xA0071605", "OpenWebFile", "[" + Q(site.Url("/tofile")) + "]");
    script += Is(Q("File downloading failed.\n\n(0xa0071605)"), "GetLastErrorDesc");
    script +=
        Fails("0xA0071605", "OpenWebFile",
              "[" + Q("https://127.0.0.1:" + std::to_string(stranger.Port()) + "/doc.pdf") + "]");
    for (const char* header :
         {"X: a\r\nY: b", "NoColon", "", ": value", "X:", "X: a\nb", "Bad Name: v", "X: \x7f"})
        script += Fails("0x80070057", "AddHttpRequestHeader", std::string("[") + Q(header) + "]");
    for (const std::string& path :
         {home + "/.ssh/doc.pdf", std::string("/etc/passwd"), Local("link.pdf")})
        script += Fails("0xA0071006", "OpenLocalFile", "[" + Q(path) + "]");
    script += Fails("0x80070057", "OpenLocalFile", "[\"\"]");
    // A refused address still takes the header lines and the body along.
    script +=
        Ok("AddHttpRequestHeader", "[\"X-Lost: 1\"]") + Ok("SetHttpRequestBody", "[\"lost\"]");
    script += Fails("0x80070057", "OpenWebFile", "[\"\"]");
    script += Ok("OpenWebFile",
                 "[" + Q("https://127.0.0.1:" + std::to_string(trusted.Port()) + "/doc.pdf") + "]");
    // The refused header lines were not kept: this transfer sends none.
    script += Ok("OpenWebFile", "[" + Q(site.Url("/doc.pdf")) + "]");
    for (const char* url : {"file:///tmp/upload", "ftp://127.0.0.1:9/up"})
        script += Fails("0xA0071606", "UploadCurrentFile", std::string("[") + Q(url) + "]");
    const AxHostResult r = Run(script + kRelease, "HOME='" + home + "'");
    EXPECT_EQ(0, r.code) << r.out;

    const std::vector<LoopbackRequest> got = site.Requests();
    ASSERT_EQ(2u, got.size()) << r.out;
    EXPECT_EQ("/tofile", got[0].target);
    EXPECT_EQ("/doc.pdf", got[1].target);
    EXPECT_EQ("GET", got[1].method);
    EXPECT_EQ("(none)", Header(got[1], "x-lost"));
    for (const auto& [name, value] : got[1].headers)
        EXPECT_TRUE(name != "x" && name != "y" && name != "nocolon") << name;
    EXPECT_FALSE(std::filesystem::exists("/tmp/upload"));
    EXPECT_EQ(0, TempFilesLeft());
}

TEST_F(ControlDocuments, TheDownloadFileIsPrivateAndGoesWithItsDocument)
{
    WebSite site(m_document);
    const std::string open = Ok("OpenWebFile", "[" + Q(site.Url("/doc.pdf")) + "]");
    const std::string mode = "= \"600\" {\"function\":\"@run\",\"argv\":[\"sh\",\"-c\",\"stat -c "
                             "%a \\\"$TMPDIR\\\"/~TS*\"]}\n";
    const AxHostResult r =
        Run(kActivate + open + TempFilesAre(1) + mode + Ok("CloseFile") + TempFilesAre(0) +
            // Deactivation closes the document; a new window opens another.
            open + kDeactivate + TempFilesAre(0) + kActivate + open + TempFilesAre(1) +
            // Opening another document removes the file of the last one.
            Ok("OpenLocalFile", "[" + Q(Local("doc.pdf")) + "]") + TempFilesAre(0) + open +
            "! {\"function\":\"@release\",\"object\":\"pdf\"}\n");
    EXPECT_EQ(0, r.code) << r.out;
    EXPECT_EQ(0, TempFilesLeft());
}

TEST_F(ControlDocuments, PrintersAndPrinting)
{
    PrintQueue queue;
    ASSERT_TRUE(queue.Ready());
    ASSERT_TRUE(queue.AddFileQueue("Q"));
    const std::string home = m_dir.Path() + "/user";
    mkdir(home.c_str(), 0700);
    const std::string env = "HOME='" + home + "'";
    const std::string printers = Is("\"Q\"", "GetAllPrinters", "[0]") +
                                 Fails("0x80070057", "GetAllPrinters", "[2]") +
                                 Fails("0x80070057", "GetAllPrinters", "[-1]");
    AxHostResult r = Run(Fails("0x80070BC4", "GetDefaultPrinter") + printers +
                             "! {\"function\":\"@release\",\"object\":\"pdf\"}\n",
                         env);
    EXPECT_EQ(0, r.code) << r.out;

    r = Run(Is("\"Q\"", "GetDefaultPrinter") + kActivate +
                Fails("0x80070012", "PrintFile", "[\"Q\"]") +
                Ok("OpenLocalFile", "[" + Q(Local("doc.pdf")) + "]") +
                Fails("0x80070709", "PrintFile", "[\"NoSuchPrinter\",\"sync\"]") +
                Ok("PrintFile", "[{\"missing\":true},\"sync\"]") + kRelease,
            env + " LPDEST=Q");
    EXPECT_EQ(0, r.code) << r.out;
    queue.Jobs("Q");
    // The job holds the document's two pages (printed as pictures at the queue's resolution).
    const std::string printed = queue.Output("Q");
    EXPECT_EQ("2\n", RunCommandLine("pdfinfo '" + printed + "' | awk '/^Pages:/{print $2}'").out);
    auto page = [&printed](int n) {
        const std::string p = std::to_string(n);
        return RunCommandLine("pdftoppm -r 18 -gray -f " + p + " -l " + p + " '" + printed +
                              "' | md5sum")
            .out;
    };
    EXPECT_NE(page(1), page(2));
}

// A page that prints twice and goes at once, twenty times, the browser then unloading what it
// may: the second job waits behind the first, the control's close cancels both, and the module
// goes only once both ended.
TEST_F(ControlDocuments, PrintingThenLeavingTwentyTimes)
{
    PrintQueue queue;
    ASSERT_TRUE(queue.Ready());
    ASSERT_TRUE(queue.AddFileQueue("Q"));
    const std::string home = m_dir.Path() + "/user";
    mkdir(home.c_str(), 0700);
    std::string script;
    for (int run = 0; run < 20; ++run)
        script += std::string(run > 0 ? kCreate : "") + kActivate +
                  Ok("OpenLocalFile", "[" + Q(Local("doc.pdf")) + "]") +
                  Ok("PrintFile", "[\"Q\"]") + Ok("PrintFile", "[\"Q\"]") + kRelease +
                  "= 1 {\"function\":\"@freeunused\",\"ms\":30000}\n";
    const AxHostResult r = Run(script, "HOME='" + home + "'");
    EXPECT_EQ(0, r.code) << FailedSteps(r.out);
    EXPECT_EQ(std::string::npos, r.out.find("Sanitizer"));
}

// A shell command for @run, as a JSON argv.
std::string ShellStep(const std::string& command)
{
    return "! {\"function\":\"@run\",\"argv\":[\"sh\",\"-c\"," + Q(command) + "]}\n";
}

// Jobs a page starts while another runs all reach the server, in the order they were started:
// to one queue, to another, to the first again.
TEST_F(ControlDocuments, JobsStartedWhileOneRunsAreQueuedBehindIt)
{
    PrintQueue queue;
    ASSERT_TRUE(queue.Ready());
    ASSERT_TRUE(queue.AddFileQueue("Q"));
    ASSERT_TRUE(queue.AddFileQueue("Q2"));
    const std::string home = m_dir.Path() + "/user";
    mkdir(home.c_str(), 0700);
    // The page stays until the server completed all three.
    const AxHostResult r = Run(
        kActivate + Ok("OpenLocalFile", "[" + Q(Local("doc.pdf")) + "]") +
            Ok("PrintFile", "[\"Q\",\"1-2,1-2,1-2,compat\"]") + Ok("PrintFile", "[\"Q2\",\"2\"]") +
            Ok("PrintFile", "[\"Q\",\"1\"]") +
            ShellStep("timeout 60 sh -c 'until [ \"$(lpstat -W completed -o | wc -l)\" -ge 3 ]; "
                      "do sleep 0.1; done'") +
            kRelease,
        "HOME='" + home + "'");
    EXPECT_EQ(0, r.code) << r.out;
    const std::vector<PrintQueue::Job> first = queue.CompletedJobs("Q");
    const std::vector<PrintQueue::Job> second = queue.CompletedJobs("Q2");
    ASSERT_EQ(2u, first.size());
    ASSERT_EQ(1u, second.size());
    EXPECT_LT(first[0].id, second[0].id);
    EXPECT_LT(second[0].id, first[1].id);
    // The queue's file holds the last job: one page.
    EXPECT_EQ(
        "1\n",
        RunCommandLine("pdfinfo '" + queue.Output("Q") + "' | awk '/^Pages:/{print $2}'").out);
}

// A page that goes while its job waits for a print server that stopped answering: the
// deactivation returns at once, the module stays while the job lives, and once the server
// answers again the job ends, cancelled, and the module may go.
TEST_F(ControlDocuments, LeavingWhileThePrintServerStallsReturnsAtOnce)
{
    PrintQueue queue;
    ASSERT_TRUE(queue.Ready());
    ASSERT_TRUE(queue.AddFileQueue("Q"));
    const std::string home = m_dir.Path() + "/user";
    mkdir(home.c_str(), 0700);
    const std::string pid = std::to_string(queue.Server().Pid());
    const std::string before = m_dir.Path() + "/before", after = m_dir.Path() + "/after";
    // Twenty pages drawn as pictures: the server is stopped while they are drawn, and the job
    // then waits for it (its connection waits in the stopped server's backlog).
    std::string pages = "compat";
    for (int i = 0; i < 10; ++i)
        pages += ",1-2";
    const AxHostResult r =
        Run(kActivate + Ok("OpenLocalFile", "[" + Q(Local("doc.pdf")) + "]") +
                Ok("PrintFile", "[\"Q\"," + Q(pages) + "]") + ShellStep("kill -STOP " + pid) +
                ShellStep("timeout 60 sh -c 'until [ \"$(ss -xlH src " + queue.Server().Socket() +
                          " | awk \"{print \\$3}\")\" -ge 1 ]; do sleep 0.05; done'") +
                ShellStep("date +%s%N > '" + before + "'") + kDeactivate +
                ShellStep("date +%s%N > '" + after + "'") + kRelease +
                "= 0 {\"function\":\"@freeunused\"}\n" + ShellStep("kill -CONT " + pid) +
                "= 1 {\"function\":\"@freeunused\",\"ms\":60000}\n",
            "HOME='" + home + "'");
    kill(queue.Server().Pid(), SIGCONT);
    EXPECT_EQ(0, r.code) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Sanitizer"));
    const long long ms =
        (std::stoll("0" + ReadFile(after)) - std::stoll("0" + ReadFile(before))) / 1000000;
    EXPECT_GT(ms, 0);
    EXPECT_LT(ms, 2000);
    EXPECT_FALSE(std::filesystem::exists(queue.Output("Q"))) << r.out;
}

// The colours of an image's pixels, as ImageMagick counts them ("#30CC30"...).
std::string Colours(const std::string& png)
{
    return RunCommandLine("convert '" + png + "' -format %c histogram:info:-").out;
}

// The white of a picture (pixels of #FFFFFF), as ImageMagick counts them.
long WhitePixels(const std::string& png)
{
    const std::string out =
        RunCommandLine("convert '" + png + "' -format %c histogram:info:- | grep '#FFFFFF'").out;
    return out.empty() ? 0 : std::stol(out);
}

// The canvas paints the download's progress: after a failure its message stays over an empty
// (white) bar until the window is emptied.
TEST_F(ControlDocuments, AFailedDownloadIsShownInTheCanvasUntilClosed)
{
    WebSite site(m_document);
    const std::string failed = m_dir.Path() + "/failed.png", closed = m_dir.Path() + "/closed.png";
    auto snapshot = [](const std::string& png) {
        return "! {\"function\":\"@snapshot\",\"page\":\"p\",\"png\":\"" + png +
               "\",\"stable\":true}\n";
    };
    const AxHostResult r =
        Run(kActivate + Fails("0xA0071605", "OpenWebFile", "[" + Q(site.Url("/missing")) + "]") +
            snapshot(failed) + Ok("CloseFile") + snapshot(closed) + kRelease);
    EXPECT_EQ(0, r.code) << r.out;
    const long bar = WhitePixels(failed) - WhitePixels(closed);
    EXPECT_GT(bar, 300 * 10) << Colours(failed) << Colours(closed);
}

// The hostile servers of hostile-http.py, on the loopback while the test runs.
class HostileServer {
public:
    HostileServer()
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]})
                close(fd);
            execlp("python3", "python3", Script().c_str(), "serve", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        char port[16] = {};
        for (size_t n = 0;
             n + 1 < sizeof port && read(out[0], port + n, 1) == 1 && port[n] != '\n';)
            ++n;
        close(out[0]);
        m_port = std::atoi(port);
    }
    ~HostileServer()
    {
        if (m_stdin >= 0) close(m_stdin); // the server's end
        if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    }
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    static std::string Script()
    {
        const char* source = std::getenv("ZELVANE_SOURCE_DIR");
        return std::string(source != nullptr ? source : ".") + "/tests/pdf/control/hostile-http.py";
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_port = 0;
};

// The harness's peak memory as the wrapper of HostileServer::Script reports it, in MiB.
long PeakMiB(const std::string& out)
{
    const size_t at = out.rfind("peak-kib ");
    return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 9) / 1024;
}

// Servers that stop, trickle, or send without end: a download gives up after the stall time
// (here 2 seconds) with the transfer's code, and at the size limit; an upload's answer stops at
// its own limit. Each leaves no file in the temporary folder (nor does a killed program for
// long), the window's thread handles its messages meanwhile, and the harness stays small.
TEST_F(ControlDocuments, HostileServersEndAtTheStallTimeAndTheSizeLimits)
{
    HostileServer server;
    const std::string peak = "python3 '" + HostileServer::Script() + "' peak";
    // The file of a download whose program was killed two minutes ago: the next one removes it.
    const std::string abandoned = m_temp + "/~TS4F2A.TMP";
    WriteFile(abandoned, "%PDF-1.7 half");
    const struct timeval old[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
    ASSERT_EQ(0, utimes(abandoned.c_str(), old));
    auto download = [&](const std::string& path) {
        return Fails("0xA0071605", "OpenWebFile", "[" + Q(server.Url(path)) + "]") +
               TempFilesAre(0);
    };
    const auto start = std::chrono::steady_clock::now();
    AxHostResult r =
        Run(kActivate + download("/stall") + download("/trickle") + download("/endless") +
                download("/huge") + Ok("OpenLocalFile", "[" + Q(Local("doc.pdf")) + "]") +
                Fails("0xA0071606", "UploadCurrentFile", "[" + Q(server.Url("/upload")) + "]") +
                Ok("OpenWebFile", "[" + Q(server.Url("/pdf?path=" + Local("doc.pdf"))) + "]") +
                Is("2", "GetPageCount") + kRelease,
            "ZELVANE_HTTP_STALL_SECONDS=2 ZELVANE_HTTP_DOWNLOAD_LIMIT=16777216 " + peak);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(0, r.code) << r.out;
    EXPECT_LT(seconds, 40) << r.out;
    const long hostile = PeakMiB(r.out);
    // The limits that stand without settings: 2 GiB announced fails before a byte is written.
    r = Run(kActivate + download("/huge") + kRelease, peak);
    EXPECT_EQ(0, r.code) << r.out;
    EXPECT_EQ(0, TempFilesLeft());
    // Against the same harness showing a document: the sanitizers' own share is the same in both.
    r = Run(kActivate + Ok("OpenLocalFile", "[" + Q(Local("doc.pdf")) + "]") + kRelease, peak);
    const long shown = PeakMiB(r.out);
    ASSERT_GT(shown, 0) << r.out;
    EXPECT_LT(hostile, shown + 48) << hostile << " MiB against " << shown << " MiB";
}

TEST(ControlHeaderLines, OnlyWholeHeaderLinesAreKept)
{
    curl_slist* list = nullptr;
    EXPECT_EQ(VELM_OK, AddHttpRequestHeader(&list, nullptr, 0));
    EXPECT_EQ(nullptr, list);
    const std::u16string withNul(u"X: a\0Y: b", 9);
    EXPECT_EQ(E_INVALIDARG, AddHttpRequestHeader(&list, withNul.data(), withNul.size()));
    EXPECT_EQ(nullptr, list);
    const std::u16string good(u"Accept-Language: zh-CN,\u4e2d");
    EXPECT_EQ(VELM_OK, AddHttpRequestHeader(&list, good.data(), good.size()));
    ASSERT_NE(nullptr, list);
    EXPECT_STREQ("Accept-Language: zh-CN,\xe4\xb8\xad", list->data);
    EXPECT_EQ(nullptr, list->next);
    curl_slist_free_all(list);
    for (const char* line : {"X-A: 1", "x!#$%&'*+-.^_`|~:v", "A:\tb c"})
        EXPECT_TRUE(IsHttpHeaderLine(line)) << line;
    for (const char* line : {"", ":", "A", "A:", "A: \t", "A : b", "A:\rb", "(A): b", "A: b\x01"})
        EXPECT_FALSE(IsHttpHeaderLine(line)) << line;
}

} // namespace
