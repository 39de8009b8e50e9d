// The viewer's DDE server, as a TeX editor reaches it: zelvane-dde against zelvane-pdfview
// --no-plugin over the per-user socket folder of a private XDG_RUNTIME_DIR; the window's state
// read back through the viewer's own commands.
#include "tests/support/CommandRun.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/PipeProcess.h"
#include "tests/support/TempDir.h"
#include "tests/tools/zelvane-pdfview/ViewAnswers.h"

#include <atomic>
#include <chrono>
#include <cjson/cJSON.h>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <iterator>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string ShellQuote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A viewer outside plug-in mode (or inside it) with its own runtime folder, and a five-page
// document "five.pdf" with a ".pdfsync" file that puts line 12 of five.tex on page 3.
class DdeViewer {
public:
    // runtimeDir: a runtime folder shared with another viewer; by default one of its own.
    explicit DdeViewer(bool pluginMode = false, const std::string& runtimeDir = "")
    {
        runtime = runtimeDir.empty() ? dir.Path() + "/run" : runtimeDir;
        mkdir(runtime.c_str(), 0700);
        doc = dir.Path() + "/five.pdf";
        EXPECT_TRUE(PdfWriter::Pages(5).Write(doc));
        // 100 and 400 points from the page's foot, in scaled points.
        std::ofstream(dir.Path() + "/five.pdfsync")
            << "five\nversion 1\nl 1 12 0\ns 3\np 1 6578176 26312704\n";
        std::vector<std::string> args{"--commands"};
        // Outside plug-in mode the viewer reads the settings it finds: its own folder.
        if (!pluginMode) args.insert(args.end(), {"--no-plugin", "--data-dir", dir.Path()});
        viewer = std::make_unique<PipeProcess>(
            ZELVANE_PDFVIEW_PROGRAM,
            std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime,
                                     "LSAN_OPTIONS=suppressions=" ZELVANE_LSAN_SUPPRESSIONS},
            dir.Path() + "/viewer.err", args);
        socket = runtime + "/zelvane-dde/" + std::to_string(viewer->Pid());
        // The window is up once the first answer comes.
        EXPECT_TRUE(Ask("state") != nullptr);
    }
    ~DdeViewer()
    {
        if (viewer) {
            Ask("quit");
            viewer->CloseInput();
        }
    }

    JsonPtr Ask(const std::string& command)
    {
        const std::string line = command + "\n";
        if (!viewer->Write(line.data(), line.size())) return nullptr;
        std::string answer;
        char c = 0;
        while (viewer->WaitReadable(std::chrono::seconds(30)) && viewer->Read(&c, 1) && c != '\n')
            answer += c;
        return JsonPtr(cJSON_Parse(answer.c_str()));
    }

    // zelvane-dde with the text, run with the viewer's runtime folder; prefix goes before it.
    CommandRun Dde(const std::string& text, const std::string& service = "TARVIX",
                   const std::string& topic = "control", const std::string& prefix = "") const
    {
        return RunCommandLine("XDG_RUNTIME_DIR=" + ShellQuote(runtime) + " " + prefix + " " +
                              ZELVANE_DDE_PROGRAM " " + ShellQuote(service) + " " +
                              ShellQuote(topic) + " " + ShellQuote(text) + " 2>&1");
    }

    TempDir dir;
    std::string runtime;
    std::string doc;
    std::string socket;
    std::unique_ptr<PipeProcess> viewer;
};

TEST(DdeServer, OpenThenGotoPageAndUnknownCommandsBetween)
{
    DdeViewer v;
    CommandRun run = v.Dde("[Open(\"" + v.doc + "\")][GotoPage(\"" + v.doc + "\",3)]");
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ("0x8000\n", run.out);
    JsonPtr state = v.Ask("state");
    EXPECT_EQ(v.doc, Str(state, "path"));
    EXPECT_EQ(3, Num(state, "currentPage"));

    // An unknown bracketed command is skipped; the ones around it still run.
    run = v.Dde("[Open(\"" + v.doc + "\")][Frobnicate(\"x\",1)][GotoPage(\"" + v.doc + "\",5)]");
    EXPECT_EQ("0x8000\n", run.out);
    EXPECT_EQ(5, Num(v.Ask("state"), "currentPage"));

    // The socket folder and the socket are the user's alone.
    struct stat st {};
    ASSERT_EQ(0, stat((v.runtime + "/zelvane-dde").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(v.socket.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST(DdeServer, EveryFormAndItsAcknowledgement)
{
    DdeViewer v;
    ASSERT_EQ("0x8000\n", v.Dde("[Open(\"" + v.doc + "\")]").out);
    const std::string d = v.doc;
    const std::string tex = v.dir.Path() + "/five.tex";
    struct Case {
        std::string text;
        const char* status;
        int page; // the current page afterwards; 0: not checked
    } cases[] = {
        {"[GotoPage(\"" + d + "\",2)]", "0x8000\n", 2},
        {"[GotoPage(\"" + d + "\",6)]", "0x0000\n", 2},
        // A sign or a number past its type is the command's fault, whatever it would wrap to.
        {"[GotoPage(\"" + d + "\",-1)]", "0x0000\n", 2},
        {"[GotoPage(\"" + d + "\",-4294967290)]", "0x0000\n", 2},
        {"[GotoPage(\"" + d + "\",+3)]", "0x0000\n", 2},
        {"[GotoPage(\"" + d + "\",4294967299)]", "0x0000\n", 2},
        {"[Open(\"" + d + "\",-1,0,0)]", "0x0000\n", 2},
        {"[SetView(\"" + d + "\",\"continuous\",100,99999999999,0)]", "0x0000\n", 2},
        {"[GotoPage(\"" + d + "\",4294967295)]", "0x0000\n", 2},
        {"[GotoPage(\"" + d + "\",0)]", "0x0000\n", 2},
        // Refused as "not here": no window shows that file, nothing was done.
        {"[GotoPage(\"" + v.dir.Path() + "/none.pdf\",1)]", "0x0001\n", 2},
        {"[Open(\"" + d + "\",0,1,1)]", "0x8000\n", 0},
        // A file that cannot be opened is not acknowledged.
        {"[Open(\"" + v.dir.Path() + "/none.pdf\")]", "0x0000\n", 0},
        {"[Open(\"" + d + "\")]", "0x8000\n", 0},
        {"[GotoNamedDest(\"" + d + "\",\"nowhere\")]", "0x8000\n", 0},
        {"[GotoNamedDest(\"" + d + "\", \"nowhere\")]", "0x8000\n", 0},
        {"[SetView(\"" + d + "\",\"continuous\",100)]", "0x8000\n", 0},
        // An unknown mode word changes the zoom and the scroll position only.
        {"[SetView(\"" + d + "\",\"sideways\",200,0,0)]", "0x8000\n", 0},
        {"[ForwardSearch(\"" + d + "\",\"" + tex + "\",12,0)]", "0x8000\n", 3},
        {"[GotoPage(\"" + d + "\",1)][ForwardSearch(\"" + d + "\",\"five.tex\",12,0,0,1)]",
         "0x8000\n", 3},
        {"[GotoPage(\"" + d + "\",1)][ForwardSearch(\"" + tex + "\",12,0)]", "0x8000\n", 3},
        {"[ForwardSearch(\"" + tex + "\",12,0,0,1)]", "0x8000\n", 3},
        // No window's synchroniser knows this source.
        {"[ForwardSearch(\"" + v.dir.Path() + "/other.tex\",12,0)]", "0x0001\n", 3},
        {"[Nothing]", "0x0001\n", 3},
        // A signed scroll position is the form's own.
        {"[SetView(\"" + d + "\",\"continuous\",100,-1,-1)]", "0x8000\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CommandRun run = v.Dde(c.text);
        EXPECT_EQ(0, run.status) << run.out;
        EXPECT_EQ(c.status, run.out);
        if (c.page != 0) {
            EXPECT_EQ(c.page, Num(v.Ask("state"), "currentPage"));
        }
    }
}

// A connection to the viewer's socket; with an offer, the offer's first answer has been read:
// of the kind and with the value given (by default: taken).
int ConnectToViewer(const std::string& socketPath, bool offer, uint32_t kind = 4,
                    uint32_t value = 1)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    if (offer) {
        // The service, NUL, the topic (written whole: GCC 12 at -O2 misreads a concatenation).
        const std::u16string text(u"TARVIX\0control", 14);
        const uint32_t head[2] = {1, static_cast<uint32_t>(text.size() * 2)};
        EXPECT_EQ(static_cast<ssize_t>(sizeof head), write(fd, head, sizeof head));
        EXPECT_EQ(static_cast<ssize_t>(text.size() * 2), write(fd, text.data(), text.size() * 2));
        uint32_t reply[3] = {};
        EXPECT_EQ(static_cast<ssize_t>(sizeof reply), recv(fd, reply, sizeof reply, MSG_WAITALL));
        EXPECT_EQ(kind, reply[0]);
        EXPECT_EQ(value, reply[2]) << "kind " << reply[0];
    }
    return fd;
}

TEST(DdeServer, AnEditorIsServedWhileOtherClientsHoldTheirConversations)
{
    DdeViewer v;
    ASSERT_EQ("0x8000\n", v.Dde("[Open(\"" + v.doc + "\")]").out);
    // One client that connected and says nothing, one that made its offer and stays idle.
    const int silent = ConnectToViewer(v.socket, false);
    const int idle = ConnectToViewer(v.socket, true);
    const auto start = std::chrono::steady_clock::now();
    CommandRun run = v.Dde("[GotoPage(\"" + v.doc + "\",4)]");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ("0x8000\n", run.out);
    EXPECT_EQ(4, Num(v.Ask("state"), "currentPage"));
    // Their conversations time out after 10 and 60 seconds; this one was not queued behind them.
    EXPECT_LT(seconds, 5.0);
    close(silent);
    close(idle);
}

TEST(DdeServer, AnOpenThatAsksForAPasswordIsAcknowledgedBeforeTheDialog)
{
    DdeViewer v;
    const std::string encrypted = v.dir.Path() + "/locked.pdf";
    ASSERT_EQ(0, RunCommandLine("qpdf --encrypt user owner 256 -- " + ShellQuote(v.doc) + " " +
                                ShellQuote(encrypted) + " 2>&1")
                     .status);
    // The acknowledgement goes out before the password is asked for, as accepted: the editor
    // is not held while a person answers (here, with no display, the dialog ends unanswered).
    CommandRun run = v.Dde("[Open(\"" + encrypted + "\")]");
    EXPECT_EQ("0x8000\n", run.out);
    // The acknowledgement reached the conversation once; the viewer goes on serving editors.
    CommandRun other = v.Dde("[Open(\"" + v.doc + "\")][GotoPage(\"" + v.doc + "\",2)]");
    EXPECT_EQ("0x8000\n", other.out);
}

// Two viewers sharing one runtime folder, each showing its own document, opened by the person
// (not over DDE).
struct TwoViewers {
    TwoViewers()
    {
        for (DdeViewer* v : {&first, &second})
            EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(v->Ask("open " + v->doc).get(), "ok")));
    }
    TempDir shared;
    DdeViewer first{false, shared.Path() + "/run"};
    DdeViewer second{false, shared.Path() + "/run"};
};

TEST(DdeServer, CommandsReachTheViewerShowingTheFile)
{
    TwoViewers both;
    DdeViewer& first = both.first;
    DdeViewer& second = both.second;
    TempDir& shared = both.shared;
    // Whichever process is asked first, the command ends in the one that shows the file.
    for (DdeViewer* v : {&second, &first, &second}) {
        SCOPED_TRACE(v == &first ? "first" : "second");
        const int page = Num(v->Ask("state"), "currentPage") % 5 + 1;
        EXPECT_EQ("0x8000\n",
                  v->Dde("[GotoPage(\"" + v->doc + "\"," + std::to_string(page) + ")]").out);
        EXPECT_EQ(page, Num(v->Ask("state"), "currentPage"));
        EXPECT_EQ("0x8000\n", v->Dde("[SetView(\"" + v->doc + "\",\"continuous\",100)]").out);
        // A forward search opens its document where none shows it: here it is shown (read
        // whole, small as it is, so not held open), and goes to page 3 there.
        ASSERT_EQ("0x8000\n", v->Dde("[GotoPage(\"" + v->doc + "\",1)]").out);
        EXPECT_EQ("0x8000\n", v->Dde("[ForwardSearch(\"" + v->doc + "\",\"" + v->dir.Path() +
                                     "/five.tex\",12,0)]")
                                  .out);
        EXPECT_EQ(3, Num(v->Ask("state"), "currentPage"));
    }
    // A file neither shows is refused by both.
    EXPECT_EQ("0x0001\n", first.Dde("[GotoPage(\"" + shared.Path() + "/none.pdf\",1)]").out);
    // Neither opened the other's document.
    EXPECT_EQ(first.doc, Str(first.Ask("state"), "path"));
    EXPECT_EQ(second.doc, Str(second.Ask("state"), "path"));
}

TEST(DdeServer, OtherServiceTopicAndPluginModeAreNotAnswered)
{
    {
        DdeViewer v;
        for (auto [service, topic] : {std::pair{"OTHER", "control"}, std::pair{"TARVIX", "x"}}) {
            CommandRun run = v.Dde("[Open(\"" + v.doc + "\")]", service, topic);
            EXPECT_EQ(1, run.status) << run.out;
            EXPECT_NE(std::string::npos, run.out.find("no window answered")) << run.out;
        }
        // Names are compared as atoms are: ignoring case.
        EXPECT_EQ("0x8000\n", v.Dde("[Open(\"" + v.doc + "\")]", "tarvix", "CONTROL").out);
    }
    DdeViewer inside(true);
    CommandRun run = inside.Dde("[Open(\"" + inside.doc + "\")]");
    EXPECT_EQ(1, run.status) << run.out;
}

// The user "nobody", or none when it is not there or this process cannot become another user.
const passwd* Nobody()
{
    const passwd* pw = getpwnam("nobody");
    return pw != nullptr && geteuid() == 0 ? pw : nullptr;
}

TEST(DdeServer, AnotherUserIsRefused)
{
    const passwd* nobody = Nobody();
    if (nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
    DdeViewer v;
    // Through the folder: nobody cannot even reach the socket.
    CommandRun run = v.Dde("[GotoPage(\"" + v.doc + "\",2)]", "TARVIX", "control",
                           "setpriv --reuid=" + std::to_string(nobody->pw_uid) +
                               " --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups");
    EXPECT_NE(0, run.status) << run.out;

    // With the folder and the socket opened up, the server still hears only its own user: a
    // client of another uid gets no answer to its offer.
    ASSERT_EQ(0, chmod(v.dir.Path().c_str(), 0755));
    ASSERT_EQ(0, chmod(v.runtime.c_str(), 0755));
    ASSERT_EQ(0, chmod((v.runtime + "/zelvane-dde").c_str(), 0755));
    ASSERT_EQ(0, chmod(v.socket.c_str(), 0666));
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 ||
            setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
            setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0)
            _exit(10);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, v.socket.c_str(), sizeof addr.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(11);
        // The offer: kind 1, then "TARVIX", NUL, "control" in UTF-16.
        const std::u16string offer(u"TARVIX\0control", 14);
        const uint32_t head[2] = {1, static_cast<uint32_t>(offer.size() * 2)};
        // The server closes the connection unanswered: the offer may not even get through.
        if (write(fd, head, sizeof head) != sizeof head ||
            write(fd, offer.data(), offer.size() * 2) != static_cast<ssize_t>(offer.size() * 2))
            _exit(0);
        uint32_t reply[3];
        _exit(read(fd, reply, sizeof reply) > 0 ? 13 : 0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "10, 11: the client could not run; 13: it was answered";
    // The user's own editor is still served.
    ASSERT_EQ(0, chmod((v.runtime + "/zelvane-dde").c_str(), 0700));
    EXPECT_EQ("0x8000\n", v.Dde("[Open(\"" + v.doc + "\")]").out);
}

TEST(DdeServer, SocketsOfEndedProcessesAreRemoved)
{
    TempDir dir;
    const std::string folder = dir.Path() + "/zelvane-dde";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    // A socket bound by a process that is gone: nobody listens there, no such process runs.
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    waitpid(ended, nullptr, 0);
    const std::string stale = folder + "/" + std::to_string(ended);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    close(fd);
    CommandRun run = RunCommandLine("XDG_RUNTIME_DIR=" + ShellQuote(dir.Path()) +
                                    " " ZELVANE_DDE_PROGRAM " TARVIX control '[Open(\"x\")]' 2>&1");
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_NE(0, access(stale.c_str(), F_OK));

    // A socket nobody listens on, named after a running process that started after it was
    // made (its number taken again by another program), is stale too.
    const std::string reused = folder + "/" + std::to_string(getpid());
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    std::strncpy(addr.sun_path, reused.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    close(fd);
    const timespec longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, reused.c_str(), longAgo, AT_SYMLINK_NOFOLLOW));
    run = RunCommandLine("XDG_RUNTIME_DIR=" + ShellQuote(dir.Path()) +
                         " " ZELVANE_DDE_PROGRAM " TARVIX control '[Open(\"x\")]' 2>&1");
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_NE(0, access(reused.c_str(), F_OK));

    // A folder others may enter is not used.
    ASSERT_EQ(0, chmod(folder.c_str(), 0755));
    run = RunCommandLine("XDG_RUNTIME_DIR=" + ShellQuote(dir.Path()) +
                         " " ZELVANE_DDE_PROGRAM " TARVIX control '[Open(\"x\")]' 2>&1");
    EXPECT_EQ(3, run.status) << run.out;
}

// Two viewers: a command is acted on by one of them only. A refusal for the command itself (a
// document that fails to open, one without synchronisation data) is not passed on, so nothing
// opens twice; a refusal that says "not here" is, so a forward search by its source finds the
// viewer that knows it whichever is asked first.
TEST(DdeServer, ACommandIsActedOnAtMostOnceAcrossViewers)
{
    TwoViewers both;
    DdeViewer& first = both.first;
    DdeViewer& second = both.second;
    TempDir& shared = both.shared;
    const auto windows = [&] {
        return Num(first.Ask("state"), "windowCount") + Num(second.Ask("state"), "windowCount");
    };
    ASSERT_EQ(2, windows());
    const std::string broken = shared.Path() + "/broken.pdf";
    std::ofstream(broken) << "%PDF-1.7\nnot a document\n";
    const std::string plain = shared.Path() + "/plain.pdf";
    ASSERT_TRUE(PdfWriter::Pages(2).Write(plain));
    struct Case {
        const char* name;
        std::string text;
        const char* status;
        int newWindows; // at most this many windows more, over both viewers
    } cases[] = {
        {"a document that fails to open", "[Open(\"" + broken + "\")]", "0x0000\n", 1},
        {"a forward search without synchronisation data",
         "[ForwardSearch(\"" + plain + "\",\"" + shared.Path() + "/plain.tex\",1,0)]", "0x0000\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = windows();
        EXPECT_EQ(c.status, first.Dde(c.text).out);
        EXPECT_LE(windows(), before + c.newWindows);
    }
    // By its source alone: the first viewer asked does not know it and says so.
    for (DdeViewer* v : {&first, &second}) {
        SCOPED_TRACE(v == &first ? "first" : "second");
        ASSERT_EQ("0x8000\n", v->Dde("[GotoPage(\"" + v->doc + "\",1)]").out);
        EXPECT_EQ("0x8000\n",
                  v->Dde("[ForwardSearch(\"" + v->dir.Path() + "/five.tex\",12,0)]").out);
        EXPECT_EQ(3, Num(v->Ask("state"), "currentPage"));
    }
}

// Editors past the server's limit of conversations at once are served in turn, not refused:
// forty that hold their conversations open and silent do not keep the next one out. With all 256
// places held and forty more connections waiting (each told at once how many are ahead), an
// editor waits as long as the server says it waits, past the ten seconds a client gives an
// answer, and is served once the places come free.
TEST(DdeServer, EditorsPastTheLimitAreServedInTurn)
{
    DdeViewer v;
    ASSERT_EQ("0x8000\n", v.Dde("[Open(\"" + v.doc + "\")]").out);
    std::vector<int> held;
    for (int i = 0; i < 40; i++)
        held.push_back(ConnectToViewer(v.socket, true));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("0x8000\n", v.Dde("[GotoPage(\"" + v.doc + "\",2)]").out);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    EXPECT_EQ(2, Num(v.Ask("state"), "currentPage"));

    constexpr uint32_t kQueued = 6;
    while (held.size() < 256)
        held.push_back(ConnectToViewer(v.socket, true));
    std::vector<int> waiting;
    for (uint32_t ahead = 0; ahead < 40; ahead++)
        waiting.push_back(ConnectToViewer(v.socket, true, kQueued, ahead));
    CommandRun run;
    std::atomic<bool> finished{false};
    std::thread editor([&] {
        run = v.Dde("[GotoPage(\"" + v.doc + "\",4)]");
        finished = true;
    });
    // The clock is what is tested: longer than a client waits for an answer it is not told of.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    EXPECT_FALSE(finished.load()) << run.out;
    for (int fd : held)
        close(fd);
    editor.join();
    EXPECT_EQ("0x8000\n", run.out);
    EXPECT_EQ(4, Num(v.Ask("state"), "currentPage"));
    for (int fd : waiting)
        close(fd);
}

// The viewer that shows the file has no room even to let a conversation wait: the editor is told
// it is busy, never the other viewer's "not here" (which would read as done, with nothing done).
TEST(DdeServer, ABusyViewerIsNotAnsweredForByAnother)
{
    TwoViewers both;
    constexpr uint32_t kQueued = 6;
    std::vector<int> held;
    for (int i = 0; i < 256; i++)
        held.push_back(ConnectToViewer(both.first.socket, true));
    for (uint32_t ahead = 0; ahead < 256; ahead++)
        held.push_back(ConnectToViewer(both.first.socket, true, kQueued, ahead));
    const int page = Num(both.first.Ask("state"), "currentPage") % 5 + 1;
    CommandRun run =
        both.first.Dde("[GotoPage(\"" + both.first.doc + "\"," + std::to_string(page) + ")]");
    EXPECT_EQ(4, run.status) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("busy")) << run.out;
    for (int fd : held)
        close(fd);
    // With room again, the command reaches it.
    run = both.first.Dde("[GotoPage(\"" + both.first.doc + "\"," + std::to_string(page) + ")]");
    EXPECT_EQ("0x8000\n", run.out);
    EXPECT_EQ(page, Num(both.first.Ask("state"), "currentPage"));
}

// A hundred editors at once, ten commands each on a conversation of its own: every command is
// acknowledged as carried out (the server sets the bit after the page was shown) and none lost.
TEST(DdeServer, AHundredParallelEditorsLoseNoCommand)
{
    DdeViewer v;
    ASSERT_EQ("0x8000\n", v.Dde("[Open(\"" + v.doc + "\")]").out);
    constexpr int kEditors = 100, kCommands = 10;
    std::atomic<int> acknowledged{0}, answered{0};
    std::vector<std::thread> editors;
    for (int e = 0; e < kEditors; e++) {
        editors.emplace_back([&, e] {
            const int fd = ConnectToViewer(v.socket, true);
            timeval tv{60, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            for (int c = 0; c < kCommands; c++) {
                const std::string cmd =
                    "[GotoPage(\"" + v.doc + "\"," + std::to_string((e + c) % 5 + 1) + ")]";
                std::u16string text(cmd.begin(), cmd.end());
                const uint32_t head[2] = {2, static_cast<uint32_t>(text.size() * 2)};
                if (write(fd, head, sizeof head) != static_cast<ssize_t>(sizeof head) ||
                    write(fd, text.data(), text.size() * 2) !=
                        static_cast<ssize_t>(text.size() * 2))
                    break;
                uint32_t reply[3] = {};
                if (recv(fd, reply, sizeof reply, MSG_WAITALL) !=
                    static_cast<ssize_t>(sizeof reply))
                    break;
                answered++;
                if (reply[0] == 4 && (reply[2] & 0x8000) != 0) acknowledged++;
            }
            const uint32_t end[2] = {3, 0};
            (void)!write(fd, end, sizeof end);
            close(fd);
        });
    }
    for (std::thread& t : editors)
        t.join();
    EXPECT_EQ(kEditors * kCommands, answered.load());
    EXPECT_EQ(kEditors * kCommands, acknowledged.load());
}

// The processor time a running process has spent so far (user and system), from /proc.
double ViewerCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which may hold spaces and brackets itself.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The processor time of this process's children that were waited for.
double ChildrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A 400,000-character path is refused at once, not carried through every step.
TEST(DdeServer, AnOverlongArgumentIsRefusedQuickly)
{
    DdeViewer v;
    ASSERT_EQ("0x8000\n", v.Dde("[Open(\"" + v.doc + "\")]").out);
    // The processor time the client and the viewer spend on a command file, not the time on the
    // clock, which a loaded machine stretches; beside a file of the second command alone, so
    // that what any command costs (the client's start, more of it under load) is not counted:
    // carrying the long path through every step costs seconds more.
    auto cost = [&](const std::string& commands) {
        const std::string file = v.dir.Path() + "/commands.txt";
        // Through a file: the text is longer than a command line may be.
        std::ofstream(file) << commands;
        const double before = ViewerCpuSeconds(v.viewer->Pid()) + ChildrenCpuSeconds();
        CommandRun run =
            RunCommandLine("XDG_RUNTIME_DIR=" + ShellQuote(v.runtime) + " " +
                           ZELVANE_DDE_PROGRAM " TARVIX control - < " + ShellQuote(file) + " 2>&1");
        EXPECT_EQ("0x8000\n", run.out) << "the command after it still ran";
        return ViewerCpuSeconds(v.viewer->Pid()) + ChildrenCpuSeconds() - before;
    };
    const std::string path = "/" + std::string(400000, 'd') + ".pdf";
    const double alone = cost("[GotoPage(\"" + v.doc + "\",3)]");
    EXPECT_EQ(3, Num(v.Ask("state"), "currentPage"));
    const double withLong = cost("[Open(\"" + path + "\")][GotoPage(\"" + v.doc + "\",2)]");
    EXPECT_LT(withLong, alone + 1.0) << "the second command alone: " << alone << " s";
    EXPECT_EQ(2, Num(v.Ask("state"), "currentPage"));
    EXPECT_EQ(1, Num(v.Ask("state"), "windowCount"));
}

} // namespace
