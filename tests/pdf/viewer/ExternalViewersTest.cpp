// Opening the window's file in another installed viewer (commands 470 to 474): the programs come
// from desktop entries in a private XDG_DATA_HOME (a recording program under each name, the
// defaults in mimeapps.list), found through the desktop's own application database; each
// command's arguments arrive whole in the program's argv. The desktop database is read once per
// process, so the checks run in a child of this test program started with that environment.
#include "pdf/viewer/ExternalViewers.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/StrUtil.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/Commands.h"
#include "platform/core/StringConv.h"
#include "tests/support/CommandRun.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/SelfChildRun.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
constexpr const char* kChildSetting = "ZELVANE_EXTERNAL_VIEWERS_CHILD";

std::string Slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the recording program was given, once it has written it (at most 10 s).
std::string RecordedArgs(const std::string& program)
{
    const std::string file = program + ".args";
    for (int i = 0; i < 200 && !fs::exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string args = Slurp(file);
    fs::remove(file);
    return args;
}

// The test's folder: the parent of the desktop's data folder.
std::string Home()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    return data != nullptr ? fs::path(data).parent_path().string() : "";
}

void Report(const std::string& line)
{
    std::printf("child:%s\n", line.c_str());
    std::fflush(stdout);
}

// Runs inside the child: the window, the tests and the actions.
void RunChecks()
{
    const std::string bin = Home() + "/bin";
    const std::string doc = Home() + "/docs/two words.pdf";
    CreateGlobalPrefs();
    gPolicyRestrictions |= Perm_DiskAccess;
    gPluginMode = false;
    HWND frame = CreateWindowExW(0, u"Static", u"", WS_OVERLAPPEDWINDOW, 0, 0, 600, 800, nullptr,
                                 nullptr, nullptr, nullptr);
    auto win = std::make_unique<WindowInfo>(frame);
    WindowList().Append(win.get());
    win->loadedFilePath = str::Dup(Utf8ToUtf16String(doc).c_str());
    PdfEngine* engine = PdfEngine::CreateFromFile(win->loadedFilePath);
    win->dm = new DisplayModel(engine, kEngineTypePdf, win.get());
    win->dm->SetInitialViewSettings(DM_CONTINUOUS, 2, SizeI{600, 800}, 72);
    win->dm->Relayout(100.0f, 0);
    win->dm->GoToPage(2, 0);

    std::unique_ptr<WCHAR, decltype(&free)> adobe(GetAdobePath(), &free);
    Report("adobe " + (adobe ? Utf16ToUtf8String(adobe.get()) : std::string("-")));
    Report(std::string("can ") + (CanViewWithAdobe(win.get()) ? "1" : "0") +
           (CanViewWithFoxit(win.get()) ? "1" : "0") +
           (CanViewWithPDFXChange(win.get()) ? "1" : "0") +
           (CanViewWithXpsViewer(win.get()) ? "1" : "0") +
           (CanViewWithHtmlHelp(win.get()) ? "1" : "0"));
    auto record = [&](const char* what, bool started, const std::string& program) {
        std::string args = started ? RecordedArgs(program) : "";
        for (char& c : args)
            if (c == '\n') c = '|';
        Report(std::string(what) + " " + (started ? "1 " : "0 ") + args);
    };
    record("adobe", ViewWithAdobe(win.get()), bin + "/AcroRd32.exe");
    record("foxit", ViewWithFoxit(win.get()), bin + "/FoxitReader");
    record("pdfxchange", ViewWithPDFXChange(win.get()), bin + "/pdfxcview.EXE");

    // Without a document: the loaded file alone.
    delete win->dm;
    win->dm = nullptr;
    record("foxit-nodoc", ViewWithFoxit(win.get()), bin + "/FoxitReader");
    const std::string xps = Home() + "/docs/paper.xps";
    const std::string chm = Home() + "/docs/help.chm";
    free(win->loadedFilePath);
    win->loadedFilePath = str::Dup(Utf8ToUtf16String(xps).c_str());
    record("xps", ViewWithXpsViewer(win.get()), bin + "/xps-viewer");
    Report(std::string("xps-as-chm ") + (CanViewWithHtmlHelp(win.get()) ? "1" : "0"));
    free(win->loadedFilePath);
    win->loadedFilePath = str::Dup(Utf8ToUtf16String(chm).c_str());
    record("chm", ViewWithHtmlHelp(win.get()), bin + "/help-viewer");

    // A loaded file that has gone offers none.
    fs::remove(chm);
    Report(std::string("deleted ") + (CanViewWithHtmlHelp(win.get()) ? "1" : "0") +
           (CanViewWithAdobe(win.get()) ? "1" : "0"));

    WindowList().Remove(win.get());
    win.reset();
    DestroyWindow(frame);
    DeleteGlobalPrefs();
}

void WriteEntry(const std::string& apps, const std::string& id, const std::string& exec,
                const std::string& types)
{
    std::ofstream(apps + "/" + id + ".desktop")
        << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=" << exec
        << " %f\nMimeType=" << types << "\n";
}

// A copy of the recording program, with a version block when a version is given.
void Install(const std::string& bin, const std::string& name, const std::string& version = "")
{
    const std::string target = bin + "/" + name;
    fs::copy_file(ZELVANE_ARGV_RECORDER, target, fs::copy_options::overwrite_existing);
    if (!version.empty()) {
        const std::string block = bin + "/version.txt";
        std::ofstream(block) << "FileVersion=" << version << '\0';
        ASSERT_EQ(0, RunCommandLine("objcopy --add-section .zelvane.version='" + block + "' '" +
                                    target + "' 2>&1")
                         .status);
    }
    chmod(target.c_str(), 0755);
}

// The desktop: the five programs, their entries, the defaults and the documents.
std::string MakeDesktop(const TempDir& dir, const std::string& adobeVersion)
{
    const std::string bin = dir.Path() + "/bin";
    const std::string apps = dir.Path() + "/data/applications";
    fs::create_directories(bin);
    fs::create_directories(apps);
    fs::create_directories(dir.Path() + "/config");
    fs::create_directories(dir.Path() + "/docs");
    Install(bin, "AcroRd32.exe", adobeVersion);
    Install(bin, "FoxitReader");
    Install(bin, "pdfxcview.EXE");
    Install(bin, "xps-viewer");
    Install(bin, "help-viewer");
    Install(bin, "other-pdf");
    WriteEntry(apps, "other", bin + "/other-pdf", "application/pdf;");
    WriteEntry(apps, "adobe", bin + "/AcroRd32.exe", "application/pdf;");
    WriteEntry(apps, "foxit", bin + "/FoxitReader", "application/pdf;");
    WriteEntry(apps, "pdfxchange", bin + "/pdfxcview.EXE", "application/pdf;");
    WriteEntry(apps, "xps", bin + "/xps-viewer",
               "application/oxps;application/vnd.ms-xpsdocument;");
    WriteEntry(apps, "chm", bin + "/help-viewer", "application/vnd.ms-htmlhelp;");
    // The index of the entries by type, as the desktop's database tool writes it on install.
    std::ofstream(apps + "/mimeinfo.cache")
        << "[MIME Cache]\napplication/pdf=other.desktop;adobe.desktop;foxit.desktop;"
           "pdfxchange.desktop;\napplication/oxps=xps.desktop;\n"
           "application/vnd.ms-xpsdocument=xps.desktop;\n"
           "application/vnd.ms-htmlhelp=chm.desktop;\n";
    std::ofstream(dir.Path() + "/config/mimeapps.list")
        << "[Default Applications]\napplication/oxps=xps.desktop\n"
           "application/vnd.ms-xpsdocument=xps.desktop\n"
           "application/vnd.ms-htmlhelp=chm.desktop\n";
    EXPECT_TRUE(PdfWriter::Pages(3).Write(dir.Path() + "/docs/two words.pdf"));
    std::ofstream(dir.Path() + "/docs/paper.xps") << "PK";
    std::ofstream(dir.Path() + "/docs/help.chm") << "ITSF";
    return RunSelfAsChild("XDG_DATA_HOME='" + dir.Path() + "/data' XDG_CONFIG_HOME='" + dir.Path() +
                              "/config' XDG_DATA_DIRS=/usr/share " + kChildSetting,
                          "ExternalViewers.*");
}

TEST(ExternalViewers, EachCommandGetsItsArgumentsWhole)
{
    if (std::getenv(kChildSetting) != nullptr) {
        RunChecks();
        return;
    }
    TempDir dir;
    const std::string out = MakeDesktop(dir, "6.0.0.0");
    const std::string docs = dir.Path() + "/docs/";
    const std::string expected = "child:adobe " + dir.Path() + "/bin/AcroRd32.exe\n" +
                                 "child:can 11100\n"
                                 "child:adobe 1 /A|page=2|" +
                                 docs + "two words.pdf|\n" + "child:foxit 1 " + docs +
                                 "two words.pdf|-n|2|\n" + "child:pdfxchange 1 /A|page=2|" + docs +
                                 "two words.pdf|\n" + "child:foxit-nodoc 1 " + docs +
                                 "two words.pdf|\n" + "child:xps 1 " + docs + "paper.xps|\n" +
                                 "child:xps-as-chm 0\n"
                                 "child:chm 1 " +
                                 docs + "help.chm|\n" + "child:deleted 00\n";
    EXPECT_EQ(expected, out);
}

TEST(ExternalViewers, AdobeBeforeVersionSixGetsTheFileOnly)
{
    if (std::getenv(kChildSetting) != nullptr) return; // the first test's child does the work
    TempDir dir;
    const std::string out = MakeDesktop(dir, "5.1.0.0");
    EXPECT_NE(std::string::npos, out.find("child:adobe 1 " + dir.Path() + "/docs/two words.pdf|\n"))
        << out;
}

} // namespace
