// zelvane-pdftool sign over fixtures of every structure a signer meets, each result checked by
// programs nobody here wrote: cmp for the untouched prefix, pdfsig and qpdf for the file, and
// openssl over the byte ranges taken out of it (cms for RSA, SM2 with its identity for SM2).
#include "tests/pdf/signing/SignFixtures.h"
#include "tests/support/LoopbackTsa.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace sign_test {
namespace {

// The files of the folder, names only.
std::vector<std::string> FolderEntries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

TEST(SignToolTest, EachFixtureIsSignedOverItsWholeFileAndKeepsItsPrefix)
{
    TempDir dir;
    std::string seal = MakeSeal(dir.Path());
    struct Row {
        const char* name;
        std::string (*make)(const std::string& dir);
        std::string options;
        Kind kind;
    } rows[] = {
        {"classic xref, invisible", MakeClassic, "--pfx " + RsaPfx(), Kind::Rsa},
        {"text field without appearance, invisible", MakeTextField, "--pfx " + RsaPfx(), Kind::Rsa},
        {"xref stream, object streams", MakeObjectStreams, "--pfx " + RsaPfx(), Kind::Rsa},
        {"linearized", MakeLinearized, "--pfx " + RsaPfx() + " --hash sha512", Kind::Rsa},
        {"already updated", MakeUpdated, "--pfx " + RsaPfx(), Kind::Rsa},
        {"rotated 90, seal", MakeRotated,
         "--pfx " + RsaPfx() + " --rect 100,100,160,160 --image " + seal, Kind::Rsa},
        {"blank field, seal", MakeBlankField, "--pfx " + RsaPfx() + " --field Sig1 --image " + seal,
         Kind::Rsa},
        {"encrypted (AES-256)", MakeEncrypted, "--pfx " + RsaPfx() + " --reason Approved",
         Kind::Rsa},
        {"SM2 detached", MakeClassic, "--pfx " + Sm2Pfx(), Kind::Sm2Detached},
        {"SM2 attached", MakeClassic, "--pfx " + Sm2Pfx() + " --attached", Kind::Sm2Attached},
        {"SM2 policy 1 detached", MakeClassic, "--pfx " + Sm2Pfx() + " --policy 1",
         Kind::Sm2Detached},
        {"SM2 policy 1 attached", MakeClassic, "--pfx " + Sm2Pfx() + " --policy 1 --attached",
         Kind::Sm2Attached},
        {"flat page tree, page 80", MakeFlatTree, "--pfx " + RsaPfx() + " --page 80", Kind::Rsa},
        {"read where it lies", MakeLarge, "--pfx " + RsaPfx(), Kind::Rsa},
        {"read where it lies, SM2 detached", MakeLarge, "--pfx " + Sm2Pfx(), Kind::Sm2Detached},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string in = row.make(dir.Path());
        std::string out = dir.Path() + "/signed.pdf";
        std::remove(out.c_str());
        CommandRun run = Tool("sign " + Quote(in) + " " + Quote(out) + " " + row.options);
        ASSERT_EQ(run.status, 0) << run.out;
        CheckSigned(in, out, row.kind);
    }
    // IN may also be a pipe, which is read as it comes.
    std::string in = MakeClassic(dir.Path());
    std::string out = dir.Path() + "/piped.pdf";
    CommandRun run = RunCommandLine("cat " + Quote(in) + " | " + kToolEnvironment +
                                    ZELVANE_PDFTOOL " sign /dev/stdin " + Quote(out) + " --pfx " +
                                    RsaPfx() + " 2>&1");
    ASSERT_EQ(run.status, 0) << run.out;
    CheckSigned(in, out, Kind::Rsa);

    // A file IN is only read where it lies: one nobody may write, in a folder nobody may write,
    // reached through a link, keeps its inode and times, and only OUT appears beside OUT.
    const std::string locked = dir.Path() + "/locked", outs = dir.Path() + "/outs";
    ASSERT_TRUE(std::filesystem::create_directory(locked));
    ASSERT_TRUE(std::filesystem::create_directory(outs));
    in = MakeClassic(locked);
    const std::string link = dir.Path() + "/link.pdf";
    ASSERT_EQ(0, symlink(in.c_str(), link.c_str()));
    ASSERT_EQ(0, chmod(in.c_str(), 0444));
    ASSERT_EQ(0, chmod(locked.c_str(), 0555));
    struct stat before {
    }, after{};
    ASSERT_EQ(0, stat(in.c_str(), &before));
    out = outs + "/linked.pdf";
    run = Tool("sign " + Quote(link) + " " + Quote(out) + " --pfx " + RsaPfx());
    EXPECT_EQ(run.status, 0) << run.out;
    ASSERT_EQ(0, stat(in.c_str(), &after));
    chmod(locked.c_str(), 0755);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
    EXPECT_EQ(std::vector<std::string>{"linked.pdf"}, FolderEntries(outs));
    CheckSigned(in, out, Kind::Rsa);
}

// The update holds what makes a new field a field and nothing more of the document: the widget,
// its value, its page listing it in /Annots and the form listing it in /Fields (the catalogue,
// where the form lies inside it), beside a cross-reference stream after a file that ended in one.
TEST(SignToolTest, UpdateHoldsTheNewFieldWithItsPageAndFormOnly)
{
    TempDir dir;
    struct Row {
        const char* name;
        std::string (*make)(const std::string& dir);
    } rows[] = {{"classic xref", MakeClassic},
                {"xref stream, object streams", MakeObjectStreams},
                {"linearized", MakeLinearized},
                {"already updated", MakeUpdated}};
    const std::regex object(R"((\d+) 0 obj\n([\s\S]*?)\nendobj)");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string in = row.make(dir.Path());
        const std::string out = dir.Path() + "/field.pdf";
        std::remove(out.c_str());
        CommandRun run = Tool("sign " + Quote(in) + " " + Quote(out) + " --pfx " + RsaPfx());
        ASSERT_EQ(run.status, 0) << run.out;
        const std::string update = ReadFile(out).substr(ReadFile(in).size());
        std::map<int, std::string> objects; // by number, the section's own stream left out
        for (auto it = std::sregex_iterator(update.begin(), update.end(), object);
             it != std::sregex_iterator(); ++it)
            if ((*it)[2].str().find("/Type/XRef") == std::string::npos)
                objects[std::stoi((*it)[1])] = (*it)[2];
        int widget = 0, value = 0;
        for (const auto& [num, body] : objects) {
            std::smatch m;
            if (std::regex_search(body, m, std::regex(R"(/Subtype/Widget.*/V (\d+) 0 R)")))
                widget = num, value = std::stoi(m[1]);
        }
        ASSERT_NE(0, widget) << update.substr(0, 2000);
        EXPECT_NE(std::string::npos, objects[value].find("/Type/Sig"));
        const std::string listed = "[^\\]]*\\b" + std::to_string(widget) + " 0 R";
        int pages = 0, forms = 0;
        for (const auto& [num, body] : objects) {
            pages += std::regex_search(body, std::regex("/Annots\\[" + listed));
            forms += std::regex_search(body, std::regex("/Fields\\[" + listed));
        }
        EXPECT_EQ(1, pages);
        EXPECT_EQ(1, forms);
        EXPECT_EQ(4u, objects.size());
    }
}

// Signing without an appearance draws nothing, so the drawing libraries (cairo and what it
// needs) stay unmapped: the dynamic loader lists every library it loads.
TEST(SignToolTest, InvisibleSigningLoadsNoDrawingLibrary)
{
    TempDir dir;
    const std::string in = MakeClassic(dir.Path());
    const std::string out = dir.Path() + "/invisible.pdf";
    CommandRun run = RunCommandLine("LD_DEBUG=files " + std::string(kToolEnvironment) +
                                    ZELVANE_PDFTOOL " sign " + Quote(in) + " " + Quote(out) +
                                    " --pfx " + RsaPfx() + " 2>&1");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("libzelvane-platform")); // the list is there
    EXPECT_EQ(std::string::npos, run.out.find("libcairo")) << run.out;
    CheckSigned(in, out, Kind::Rsa);
}

// The colour pdftoppm shows at a point of the page as displayed (72 dpi: one pixel a point).
std::string Shown(const std::string& png, int x, int y)
{
    return RunCommandLine("convert " + Quote(png) + " -format '%[pixel:p{" + std::to_string(x) +
                          "," + std::to_string(y) + "}]' info:")
        .out;
}

TEST(SignToolTest, SealIsShownUprightInsideItsRectangleOnTurnedPagesToo)
{
    TempDir dir;
    // Blue in the top-left quarter, yellow elsewhere: 225 x 112.5 points at 96 pixels per inch.
    std::string seal = dir.Path() + "/asym.png";
    ASSERT_EQ(0, Shell("convert -size 300x150 xc:yellow -fill blue -draw 'rectangle 0,0 149,74' "
                       "-units PixelsPerInch -density 96 " +
                       Quote(seal)));
    for (auto make : {MakeClassic, MakeRotated}) {
        std::string in = make(dir.Path());
        SCOPED_TRACE(in);
        std::string out = dir.Path() + "/shown.pdf";
        std::remove(out.c_str());
        // Centred in the rectangle: x 137.5 to 362.5, y 118.75 to 231.25 as displayed.
        ASSERT_EQ(0, Tool("sign " + Quote(in) + " " + Quote(out) + " --pfx " + RsaPfx() +
                          " --rect 100,100,300,150 --image " + Quote(seal))
                         .status);
        ASSERT_EQ(0, Shell("pdftoppm -r 72 -png -singlefile " + Quote(out) + " " +
                           Quote(dir.Path() + "/shown")));
        std::string png = dir.Path() + "/shown.png";
        EXPECT_EQ(Shown(png, 180, 140), "srgb(0,0,255)");
        EXPECT_EQ(Shown(png, 320, 210), "srgb(255,255,0)");
        EXPECT_EQ(Shown(png, 320, 130), "srgb(255,255,0)");
        EXPECT_EQ(Shown(png, 130, 175), "srgb(255,255,255)");
        EXPECT_EQ(Shown(png, 250, 240), "srgb(255,255,255)");
    }
}

TEST(SignToolTest, RefusesWhatItCannotSignAndLeavesNoOutput)
{
    TempDir dir;
    std::string broken = MakeBroken(dir.Path());
    std::string before = ReadFile(broken);
    std::string out = dir.Path() + "/signed.pdf";
    CommandRun run = Tool("sign " + Quote(broken) + " " + Quote(out) + " --pfx " + RsaPfx());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("repair mode"), std::string::npos) << run.out;
    EXPECT_FALSE(Exists(out));
    EXPECT_EQ(ReadFile(broken), before);

    // OUT must be new: an existing file is never overwritten.
    std::string classic = MakeClassic(dir.Path());
    WriteFile(out, "keep");
    run = Tool("sign " + Quote(classic) + " " + Quote(out) + " --pfx " + RsaPfx());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("File exists"), std::string::npos) << run.out;
    EXPECT_EQ(ReadFile(out), "keep");
}

// A document with a user password is opened with ZELVANE_PDF_PASSWORD, as the other commands
// open it; ZELVANE_TRACE traces the signing as it does in the other programs.
TEST(SignToolTest, UserPasswordFromTheEnvironmentAndTracing)
{
    TempDir dir;
    std::string in = FromQpdf(dir.Path(), "locked", "--encrypt user owner 256 --");
    std::string out = dir.Path() + "/signed.pdf", trace = dir.Path() + "/trace.txt";
    CommandRun run = RunCommandLine("ZELVANE_PDF_PASSWORD=wrong " + std::string(kToolEnvironment) +
                                    ZELVANE_PDFTOOL " sign " + Quote(in) + " " + Quote(out) +
                                    " --pfx " + RsaPfx() + " 2>&1");
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_FALSE(Exists(out));
    run = RunCommandLine("ZELVANE_PDF_PASSWORD=user ZELVANE_TRACE=0xF ZELVANE_TRACE_FILE=" +
                         Quote(trace) + " " + kToolEnvironment + ZELVANE_PDFTOOL " sign " +
                         Quote(in) + " " + Quote(out) + " --pfx " + RsaPfx() + " 2>&1");
    ASSERT_EQ(0, run.status) << run.out;
    std::string report = RunCommandLine("pdfsig -upw user -nocert " + Quote(out) + " 2>&1").out;
    EXPECT_NE(report.find("Signature is Valid."), std::string::npos) << report;
    EXPECT_EQ(0, Shell("qpdf --password=user --check " + Quote(out)));
    EXPECT_NE(std::string::npos, ReadFile(trace).find("SignPDF")) << ReadFile(trace);
}

// Beyond the file size limit the update cannot be written: the tool fails (SIGXFSZ does not
// end it halfway) and leaves neither OUT nor its copy; IN stays as it was.
TEST(SignToolTest, FileSizeLimitLeavesNoOutput)
{
    TempDir dir;
    std::string in = MakeManual(dir.Path(), 40);
    const std::string before = ReadFile(in);
    std::string out = dir.Path() + "/signed.pdf";
    CommandRun run = RunCommandLine(std::string(kToolEnvironment) +
                                    "prlimit --fsize=" + std::to_string(before.size() + 2048) +
                                    " " ZELVANE_PDFTOOL " sign " + Quote(in) + " " + Quote(out) +
                                    " --pfx " + RsaPfx() + " 2>&1");
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("File too large")) << run.out;
    EXPECT_FALSE(Exists(out));
    EXPECT_EQ(std::vector<std::string>{"manual.pdf"}, FolderEntries(dir.Path()));
    EXPECT_EQ(before, ReadFile(in));
}

// A process of the test's own, ended with the test.
class Sleeper {
public:
    Sleeper()
    {
        const char* argv[] = {"sleep", "600", nullptr};
        if (posix_spawnp(&m_pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            m_pid = -1;
    }
    ~Sleeper()
    {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// Killed while the time-stamp authority keeps it waiting, after the update is written: no OUT,
// IN unchanged; SIGTERM and SIGINT also take the copy away, SIGKILL cannot, and the next signing
// in the folder removes what SIGKILL left, but neither another signing's copy nor other files.
// A copy whose process number now belongs to a younger process (started after the copy last
// changed) was left by a writer that is gone too, and goes with the first signing.
TEST(SignToolTest, KilledSignLeavesNoOutput)
{
    TempDir dir;
    LoopbackTsa tsa(ZELVANE_TSA_FILES);
    tsa.SetMode(LoopbackTsa::Mode::Silent);
    std::string in = MakeManual(dir.Path(), 40);
    const std::string before = ReadFile(in);
    const std::string live = ".signed.pdf.signing-" + std::to_string(getppid()) + "-Ab3dE9";
    WriteFile(dir.Path() + "/" + live, "a copy a running signing writes");
    Sleeper younger;
    ASSERT_GT(younger.Pid(), 0);
    const std::string reused =
        dir.Path() + "/.signed.pdf.signing-" + std::to_string(younger.Pid()) + "-Zz9Yy8";
    WriteFile(reused, "a copy whose writer's number went to another process");
    const timespec hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, reused.c_str(), hourAgo, 0));
    WriteFile(dir.Path() + "/.signed.pdf.notes", "not a copy");
    std::vector<std::string> kept = {".signed.pdf.notes", live, "manual.pdf"};
    std::sort(kept.begin(), kept.end());
    for (int sig : {SIGKILL, SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        std::string out = dir.Path() + "/signed.pdf";
        std::string command = std::string("exec env ") + kToolEnvironment + ZELVANE_PDFTOOL +
                              " sign " + Quote(in) + " " + Quote(out) + " --pfx " + RsaPfx() +
                              " --tsa " + tsa.Url() + " 2>/dev/null";
        // What an earlier case left is not this run's copy.
        const std::vector<std::string> earlier = FolderEntries(dir.Path());
        const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(
            0, posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ));
        // The copy grows beyond IN once the update is written; the digest and the request
        // to the authority follow.
        auto waitUntil = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool written = false;
        while (!written && std::chrono::steady_clock::now() < waitUntil) {
            for (const std::string& name : FolderEntries(dir.Path()))
                written =
                    written || (name.rfind(".signed.pdf.", 0) == 0 &&
                                std::find(earlier.begin(), earlier.end(), name) == earlier.end() &&
                                ReadFile(dir.Path() + "/" + name).size() > before.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(written);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_FALSE(Exists(out));
        EXPECT_EQ(before, ReadFile(in));
        EXPECT_FALSE(Exists(reused));
        std::vector<std::string> left = FolderEntries(dir.Path());
        std::sort(left.begin(), left.end());
        // What SIGKILL left stays until the next signing here (the next case) takes it away.
        if (sig != SIGKILL)
            EXPECT_EQ(kept, left);
        else
            EXPECT_LT(kept.size(), left.size());
    }
}

} // namespace
} // namespace sign_test
