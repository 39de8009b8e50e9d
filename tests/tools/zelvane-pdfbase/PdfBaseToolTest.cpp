/*
 * Runs the pdfbase tool as a separate process and judges it by its exit status, its printed text
 * and the files it leaves. The tests cover settings, file watching, fetching, zone marks,
 * printers, the clipboard, window drawing and policies. Each sets up its own surroundings, such as
 * a temporary folder, a loopback server, a private print service or an X display, and some skip
 * when a needed program or file system feature is absent. Where possible, an independent program
 * such as xclip or getfattr confirms the result.
 */
#include "pdf/base/WinUtil.h"
#include "platform/ui/GdiPlus.h"
#include "tests/support/CommandRun.h"
#include "tests/support/FileContents.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/PrivateCupsd.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

// Standard error is merged into the output, so tests can compare error messages, and a failed
// assertion can print them.
CommandRun RunTool(const std::string& args)
{
    return RunCommandLine(std::string(ZELVANE_PDFBASE_PROGRAM) + " " + args + " 2>&1");
}

std::string Fixture()
{
    // Without the variable the path is taken relative to the current folder, so the tests then
    // have to start in the source folder.
    const char* src = std::getenv("ZELVANE_SOURCE_DIR");
    return ReadFile(std::string(src != nullptr ? src : ".") +
                    "/tests/data/pdfbase/default-settings.txt");
}

TEST(PdfBaseToolTest, SettingsSave)
{
    TempDir dir;
    const std::string file = dir.Path() + "/settings.txt";
    CommandRun first = RunTool("settings save '" + file + "'");
    ASSERT_EQ(0, first.status) << first.out;
    EXPECT_EQ(Fixture(), ReadFile(file));

    // A second run leaves the file alone.
    const struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    // An old time makes a rewrite visible even if it puts back the same bytes, because any write
    // would move the time forward.
    ASSERT_EQ(0, utimes(file.c_str(), old));
    ASSERT_EQ(0, RunTool("settings save '" + file + "'").status);
    struct stat st {};
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(1000000000, st.st_mtim.tv_sec);

    // Keys it does not know survive, and so does a passwords line written by hand.
    std::string text = ReadFile(file);
    // The unknown key goes in before PageSpacing. The check below finds it after PageSpacing and
    // just before the closing bracket, so saving keeps such keys but moves them behind the known
    // ones of their section.
    text.insert(text.find("\tPageSpacing = 4 4"), "\tFutureKey = 5\r\n");
    text += "TopUnknown = yes\r\nDefaultPasswords = hunter2\r\n"
            "AnnotationDefaults [\r\n\tHighlightColor = #00ff00\r\n]\r\n";
    WriteFile(file, text);
    ASSERT_EQ(0, RunTool("settings save '" + file + "'").status);
    std::string saved = ReadFile(file);
    EXPECT_NE(std::string::npos, saved.find("\tPageSpacing = 4 4\r\n\tFutureKey = 5\r\n]"));
    EXPECT_NE(std::string::npos, saved.find("\r\nTopUnknown = yes\r\n"));
    EXPECT_NE(std::string::npos,
              saved.find("AnnotationDefaults [\r\n\tHighlightColor = #00ff00\r\n]\r\n"));
    EXPECT_NE(std::string::npos, saved.find("\r\nDefaultPasswords = hunter2\r\n"));
}

TEST(PdfBaseToolTest, SettingsSaveWithHistoryAndShow)
{
    TempDir dir;
    const std::string file = dir.Path() + "/settings.txt";
    // Without per-document state the saved entry only says that it uses the defaults, and the page
    // number is left out.
    CommandRun save =
        RunTool("settings save --history /docs/a.pdf --no-state-per-document '" + file + "'");
    ASSERT_EQ(0, save.status) << save.out;
    std::string text = ReadFile(file);
    EXPECT_NE(std::string::npos, text.find("\t\tFilePath = /docs/a.pdf\r\n"));
    EXPECT_NE(std::string::npos, text.find("\t\tUseDefaultState = true\r\n\t]\r\n"));
    EXPECT_EQ(std::string::npos, text.find("\t\tPageNo"));

    CommandRun show = RunTool("settings show '" + file + "'");
    ASSERT_EQ(0, show.status) << show.out;
    EXPECT_NE(std::string::npos, show.out.find("RememberStatePerDocument = false\r\n"));
    // The file has no PageNo, as checked above, so this line shows that settings show fills in the
    // default of 1.
    EXPECT_NE(std::string::npos, show.out.find("\t\tPageNo = 1\r\n"));

    // A missing file gives 1, while an unknown subcommand or command is a usage error and gives 2.
    EXPECT_EQ(1, RunTool("settings show '" + dir.Path() + "/missing'").status);
    EXPECT_EQ(2, RunTool("settings frob").status);
    EXPECT_EQ(2, RunTool("nosuchcommand").status);
}

TEST(PdfBaseToolTest, WatchPrintsALineSoonAfterAWrite)
{
    TempDir dir;
    const std::string file = dir.Path() + "/doc.pdf";
    WriteFile(file, "one");
    // popen lets the tool run beside the test, which has to write the file while the tool is
    // watching it.
    FILE* p = popen(
        (std::string(ZELVANE_PDFBASE_PROGRAM) + " watch --count 1 '" + file + "'").c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::this_thread::sleep_for(std::chrono::seconds(3)); // started and subscribed, usually
    // On a loaded machine the tool may subscribe later than that, and a write before it does is
    // never reported: write again each second until a line comes, for half a minute at most.
    auto written = std::chrono::steady_clock::now();
    bool reported = false;
    for (int attempt = 0; attempt < 30 && !reported; ++attempt) {
        // Taken again before each write, so the delay checked below counts from the latest write
        // and not from the start of the waiting.
        written = std::chrono::steady_clock::now();
        WriteFile(file, "two"); // as another process would: the tool only sees the file
        pollfd ready{fileno(p), POLLIN, 0};
        // Polling the descriptor under the FILE is sound because nothing has been read through p
        // yet, so no line can be hidden in its buffer. A pause of up to a second between writes
        // comes from here too.
        reported = poll(&ready, 1, 1000) > 0;
    }
    ASSERT_TRUE(reported);
    char line[512] = {};
    ASSERT_NE(nullptr, fgets(line, sizeof line, p));
    auto seen = std::chrono::steady_clock::now();
    EXPECT_EQ("modified " + file + "\n", std::string(line));
    // At most a second may pass between the write and the line, although starting the tool may
    // take much longer.
    EXPECT_LT(seen - written, std::chrono::seconds(1));
    // With --count 1 the tool ends by itself after one line, so pclose doesn't wait forever and
    // can report a normal exit.
    EXPECT_EQ(0, pclose(p));
    EXPECT_EQ(1, RunTool("watch '" + dir.Path() + "/missing'").status);
}

// What python3 -m http.server serves, fetched as a user would.
TEST(PdfBaseToolTest, FetchPrintsWhatAServerServes)
{
    TempDir dir;
    WriteFile(dir.Path() + "/latest.txt", "3.2.1.1\n");
    {
        // Port 0: the server takes a free port and names it ("Serving HTTP on ... port N
        // (http://127.0.0.1:N/) ..."); unbuffered, so that the line comes at once.
        SpawnedServer server({"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "0"},
                             dir.Path(), "Serving HTTP");
        // Port 0 means that the server never named one, and there would be nothing to fetch from.
        ASSERT_NE(0, server.Port()) << "python3 -m http.server did not start";
        const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
        CommandRun ok = RunTool("fetch " + base + "/latest.txt");
        EXPECT_EQ(0, ok.status);
        EXPECT_EQ("3.2.1.1\n", ok.out);
        CommandRun missing = RunTool("fetch " + base + "/nothing-here");
        EXPECT_EQ(0, missing.status); // the error page is the body
        // Only the body tells the missing page apart, since an answered request counts as success
        // whatever the server says.
        EXPECT_NE(std::string::npos, missing.out.find("404"));
    }

    // Has to stay alive while the tool runs, as its port is the one that must refuse the
    // connection. Unlike the 404 above, a connection that fails gives an error status and a
    // message.
    RefusingLoopbackPort nobody;
    CommandRun refused = RunTool("fetch http://127.0.0.1:" + std::to_string(nobody.Port()) + "/");
    EXPECT_NE(0, refused.status);
    EXPECT_EQ("zelvane-pdfbase fetch: error 12029\n", refused.out);
}

TEST(PdfBaseToolTest, ZoneMark)
{
    TempDir dir;
    const std::string file = dir.Path() + "/a.pdf";
    WriteFile(file, "%PDF-1.7\n");
    CommandRun before = RunTool("zone '" + file + "'");
    ASSERT_EQ(0, before.status) << before.out;
    // A file without a mark reads as zone -1, and reading it is no error.
    EXPECT_EQ("zone -1\nuntrusted no\n", before.out);
    CommandRun marked = RunTool("zone --mark '" + file + "'");
    // Skips only when setfattr fails on the same file as well. If the file system does take user
    // attributes, a tool that can't mark the file is a real failure and reaches the assertion
    // below.
    if (marked.status == 1 && marked.out.find("cannot mark") != std::string::npos &&
        RunCommandLine("setfattr -n user.probe -v 1 '" + file + "' 2>&1").status != 0)
        GTEST_SKIP() << "the temporary folder keeps no user attributes";
    ASSERT_EQ(0, marked.status) << marked.out;
    EXPECT_EQ("zone 3\nuntrusted yes\n", marked.out);
    // Read back with another program, so the tool isn't just confirming its own idea of the
    // format.
    CommandRun shown = RunCommandLine("getfattr -n user.Zone.Identifier '" + file + "'");
    EXPECT_NE(std::string::npos, shown.out.find("[ZoneTransfer]")) << shown.out;
    EXPECT_NE(std::string::npos, shown.out.find("ZoneId=3")) << shown.out;
}

TEST(PdfBaseToolTest, Printers)
{
    PrivateCupsd cupsd;
    // The print service belongs to this test, so the printers of the machine can't change the
    // expected lists.
    if (!cupsd.Ready()) GTEST_SKIP() << "no cupsd to start";
    // Asked before any queue is added: having no printer is status 1 with a message, not an empty
    // list.
    CommandRun none = RunTool("printers");
    EXPECT_EQ(1, none.status);
    EXPECT_EQ("zelvane-pdfbase: no printer\n", none.out);
    ASSERT_TRUE(cupsd.AddQueue("Office", "ipp://127.0.0.1:9/printers/office",
                               std::string(std::getenv("ZELVANE_SOURCE_DIR")) +
                                   "/tests/data/pdfbase/media-types.ppd"));
    // A queue that prints to a file is the one that counts as virtual. It is added second but
    // listed first, and --exclude-virtual leaves only Office.
    ASSERT_TRUE(cupsd.AddQueue("Archive", "file:///dev/null"));
    CommandRun all = RunTool("printers");
    EXPECT_EQ(0, all.status);
    EXPECT_EQ("Archive|Office\n", all.out);
    CommandRun real = RunTool("printers --exclude-virtual");
    EXPECT_EQ(0, real.status);
    EXPECT_EQ("Office\n", real.out);
}

// On an X display of its own: what clip-text and clip-image hold is pasted by xclip, as by any
// other program of the desktop.
TEST(PdfBaseToolTest, ClipboardOnADisplay)
{
    // The chain succeeds only if all three programs are found, so one that is missing skips the
    // test.
    if (RunCommandLine("command -v Xvfb && command -v xclip && command -v convert").status != 0)
        GTEST_SKIP() << "Xvfb, xclip or ImageMagick missing";
    TempDir dir;
    const std::string in = dir.Path() + "/in.png";
    const std::string out = dir.Path() + "/out.png";
    // Seven by five, one colour, two pixels of another (ImageMagick draws it).
    ASSERT_EQ(0, RunCommandLine("convert -size 7x5 'xc:rgb(10,200,30)' -fill 'rgb(250,0,0)' "
                                "-draw 'point 1,1' -draw 'point 6,4' '" +
                                in + "'")
                     .status);
    // The presenter takes a moment to start, several seconds on a loaded machine under the
    // sanitizers: xclip asks for up to a minute until the clipboard has an owner. An owner that
    // goes away while xclip waits for its answer leaves xclip waiting for good, so each ask has
    // its own time limit.
    const std::string paste =
        "for i in $(seq 300); do timeout 5 xclip -o -selection clipboard $T > '" + dir.Path() +
        "/pasted' 2>/dev/null && break; sleep 0.2; done";
    // An X clipboard lives only as long as its owner, so each clip command runs in the background
    // while xclip pastes, and is killed afterwards. T holds the extra xclip options: none for
    // text, and for the image a type that the unquoted $T splits into two words. The text paste is
    // printed with a newline from echo; the image paste is copied to the output file for the
    // comparison.
    const std::string script =
        "'" + std::string(ZELVANE_PDFBASE_PROGRAM) +
        "' clip-text '\u4e2d\u6587 and text' & P=$!; " + "T=; " + paste +
        "; kill $P 2>/dev/null; cat '" + dir.Path() + "/pasted'; echo; '" +
        ZELVANE_PDFBASE_PROGRAM + "' clip-image '" + in + "' & P=$!; T='-t image/png'; " + paste +
        "; kill $P 2>/dev/null; cp '" + dir.Path() + "/pasted' '" + out + "'";
    WriteFile(dir.Path() + "/paste.sh", script + "\n");
    // Both variables are removed so that settings inherited from the test run can't change how the
    // tool reaches the display.
    CommandRun run =
        RunCommandLine("env -u ZELVANE_UI_PRESENTER -u ZELVANE_UI_SCRIPT '" +
                       std::string(ZELVANE_ON_XVFB) + "' sh '" + dir.Path() + "/paste.sh' 2>&1");
    EXPECT_EQ("\u4e2d\u6587 and text\n", run.out);
    // The AE metric counts the pixels that differ, and compare prints it on standard error, hence
    // 2>&1. Comparing pixels and not bytes allows the PNG to be encoded differently.
    CommandRun diff = RunCommandLine("compare -metric AE '" + in + "' '" + out + "' null: 2>&1");
    EXPECT_EQ("0", diff.out) << "the pasted image differs in that many pixels";
}

} // namespace

namespace {

// Drawing text reaches fontconfig, whose caches the leak checker reports.
std::string WithFontconfigLeaksAllowed()
{
    const char* src = std::getenv("ZELVANE_SOURCE_DIR");
    // Meant to be put straight before a command: the shell sets the variable for that command
    // alone, and the space at the end separates the two.
    return "LSAN_OPTIONS=suppressions='" + std::string(src != nullptr ? src : ".") +
           "/tests/support/lsan.supp' ";
}

// Drops alpha so that expected values can be written as plain RGB.
Gdiplus::ARGB PixelAt(Gdiplus::Bitmap& bmp, int x, int y)
{
    Gdiplus::Color c;
    bmp.GetPixel(x, y, &c);
    return c.GetValue() & 0xFFFFFF;
}

} // namespace

TEST(PdfBaseToolTest, MuiDrawsTheEbookWindow)
{
    TempDir dir;
    const std::string png = dir.Path() + "/ebook.png";
    // Built by hand and not with RunTool, because the leak checker's variable has to stand before
    // the program name.
    CommandRun run = RunCommandLine(
        WithFontconfigLeaksAllowed() + ZELVANE_PDFBASE_PROGRAM +
        " mui res:3051 --style styleMainWnd --placeholder EbookPage --placeholder PagesLayout"
        " --size 400x300 --png '" +
        png + "' 2>&1");
    ASSERT_EQ(0, run.status) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("size nextButton 26 ")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("size progressScrollBar 400 12")) << run.out;
    std::string bytes = ReadFile(png);
    ASSERT_FALSE(bytes.empty());
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartupInput input;
    // GDI+ must be started before the first Bitmap is made and shut down after the last one is
    // gone.
    ASSERT_EQ(Gdiplus::Ok, Gdiplus::GdiplusStartup(&token, &input, nullptr));
    IStream* stream = CreateStreamFromData(bytes.data(), bytes.size());
    ASSERT_NE(nullptr, stream);
    {
        // The bitmap lives in a block of its own, so that it is destroyed before its stream is
        // released and GDI+ is shut down.
        Gdiplus::Bitmap bmp(stream);
        ASSERT_EQ(400u, bmp.GetWidth());
        ASSERT_EQ(300u, bmp.GetHeight());
        EXPECT_EQ(0xFBF0D9u, PixelAt(bmp, 200, 100)); // sepia
        // The arrows, gray, in the middle of the 26-pixel buttons at both edges.
        const int mid = (300 - 12 - 19) / 2;
        // The middle row is (300 - 12 - 19) / 2 = 134, and the arrows are read at columns 14 and
        // 386. Column 30 is already past the left button, so it shows the page colour.
        EXPECT_EQ(0x808080u, PixelAt(bmp, 26 / 2 + 1, mid));
        EXPECT_EQ(0x808080u, PixelAt(bmp, 400 - 26 / 2 - 1, mid));
        EXPECT_EQ(0xFBF0D9u, PixelAt(bmp, 30, mid));
        // The progress and status bars at the bottom.
        EXPECT_EQ(0xF0F0F0u, PixelAt(bmp, 200, 299));
        // The status bar takes rows 281 to 299 and the progress bar the twelve above it, 269 to
        // 280, so row 278 is in the progress bar.
        EXPECT_EQ(0xF0F0F0u, PixelAt(bmp, 200, 300 - 19 - 3));
    }
    stream->Release();
    Gdiplus::GdiplusShutdown(token);

    // A definition or layout that can't be found is a failure with status 1; a size with a zero
    // side is a usage error with status 2.
    EXPECT_EQ(1, RunTool("mui '" + dir.Path() + "/missing'").status);
    EXPECT_EQ(1, RunTool("mui res:3051 --layout nosuch").status);
    EXPECT_EQ(2, RunTool("mui res:3051 --size 0x9").status);
}

// The policy word of a copy of the tool that finds the restrictions file beside itself.
TEST(PdfBaseToolTest, PoliciesFromTheRestrictionsFileBesideTheProgram)
{
    struct Case {
        const char* name;
        std::string ini; // empty: no file
        const char* args;
        const char* json; // without white space
    };
    // Builds UTF-16LE by hand: the byte order mark FF FE, then each ASCII character followed by a
    // zero byte. The zeros are appended one at a time because a string literal would end at the
    // first.
    const std::string utf16 = [] {
        std::string bytes = "\xFF\xFE";
        for (char c : std::string("[Policies]\r\nPrinterAccess=1\r\nDiskAccess=1\r\n")) {
            bytes += c;
            bytes += '\0';
        }
        return bytes;
    }();
    // Each access key set to 1 adds one bit to the word: DiskAccess 0x2, PrinterAccess 0x10,
    // FullscreenAccess 0x40. Disk and printer access thus give 0x1000012 in the UTF-16LE row. With
    // --plugin the 0x40 bit is taken away, so all seven keys give 0x100003F and not 0x100007F. A
    // value of 2 counts as set, "yes" does not. Both lists stay empty without disk access, even
    // when the file names entries; otherwise they are split, lower-cased and stripped of empty
    // items.
    const Case cases[] = {
        {"no file", "", "",
         R"({"policy":"0xFFFFFF","pluginMode":false,"linkProtocols":["http","https","mailto",)"
         R"("file"],"safeFileTypes":["audio","video"]})"},
        {"no file, restricted use", "", "--restricted",
         R"({"policy":"0x1000000","pluginMode":false,"linkProtocols":[],"safeFileTypes":[]})"},
        {"no file, plug-in", "", "--plugin",
         R"({"policy":"0x1FFFFBF","pluginMode":true,"linkProtocols":["http","https","mailto",)"
         R"("file"],"safeFileTypes":["audio","video"]})"},
        {"header only", "[Policies]\n", "",
         R"({"policy":"0x1000000","pluginMode":false,"linkProtocols":[],"safeFileTypes":[]})"},
        {"no section", "DiskAccess = 1\n", "",
         R"({"policy":"0x1000000","pluginMode":false,"linkProtocols":[],"safeFileTypes":[]})"},
        {"2 and yes", "[Policies]\nDiskAccess = 2\nInternetAccess = yes\n", "",
         R"({"policy":"0x1000002","pluginMode":false,"linkProtocols":[],"safeFileTypes":[]})"},
        {"scheme list", "[policies]\ndiskaccess=1\nLinkProtocols = HTTP;Mailto: ftp\n", "",
         R"({"policy":"0x1000002","pluginMode":false,"linkProtocols":["http","mailto","ftp"],)"
         R"("safeFileTypes":[]})"},
        {"no disk access, no lists",
         "[Policies]\nDiskAccess=0\nPrinterAccess=1\nLinkProtocols=http\nSafeFileTypes=*\n", "",
         R"({"policy":"0x1000010","pluginMode":false,"linkProtocols":[],"safeFileTypes":[]})"},
        {"two sections: the first decides",
         "[Policies]\nDiskAccess=1\n[Policies]\nPrinterAccess=1\n", "",
         R"({"policy":"0x1000002","pluginMode":false,"linkProtocols":[],"safeFileTypes":[]})"},
        {"a plain value named like the section first",
         "Policies = 1\nPolicies [\nCopySelection=1\nSafeFileTypes=Audio\n]\n", "",
         R"({"policy":"0x1000020","pluginMode":false,"linkProtocols":[],"safeFileTypes":[]})"},
        {"a sub-list key is ignored",
         "[Policies]\nDiskAccess [\nx=1\n]\nDiskAccess=1\nFullscreenAccess=1\n", "",
         R"({"policy":"0x1000040","pluginMode":false,"linkProtocols":[],"safeFileTypes":[]})"},
        {"UTF-16LE, plug-in", utf16, "--plugin",
         R"({"policy":"0x1000012","pluginMode":true,"linkProtocols":[],"safeFileTypes":[]})"},
        {"all seven, plug-in",
         "[Policies]\nInternetAccess=1\nDiskAccess=1\nSavePreferences=1\nRegistryAccess=1\n"
         "PrinterAccess=1\nCopySelection=1\nFullscreenAccess=1\nSafeFileTypes=audio,,*\n",
         "--plugin",
         R"({"policy":"0x100003F","pluginMode":true,"linkProtocols":[],)"
         R"("safeFileTypes":["audio","*"]})"},
    };
    TempDir dir;
    // The tool looks for the restrictions file in its own folder, so a copy is run from the
    // temporary folder, where the file can be changed freely.
    const std::string program = dir.Path() + "/zelvane-pdfbase";
    ASSERT_EQ(0,
              RunCommandLine("cp '" + std::string(ZELVANE_PDFBASE_PROGRAM) + "' '" + program + "'")
                  .status);
    const std::string ini = dir.Path() + "/PalisorPDF_Restrict.ini";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row left, so that a row with no file really runs without one.
        std::remove(ini.c_str());
        if (!c.ini.empty()) WriteFile(ini, c.ini);
        CommandRun run = RunCommandLine("'" + program + "' policies " + c.args + " 2>&1");
        ASSERT_EQ(0, run.status) << run.out;
        // White space is stripped so that the layout of the JSON doesn't matter, only its content
        // and the order of its keys.
        std::string compact;
        for (char ch : run.out)
            if (ch != ' ' && ch != '\t' && ch != '\n') compact += ch;
        EXPECT_EQ(c.json, compact);
    }
    // A folder of that name is no file.
    std::remove(ini.c_str());
    // The folder must be treated as if the file were absent: with --restricted the word is the
    // same 0x1000000 as in the row without a file.
    ASSERT_EQ(0, mkdir(ini.c_str(), 0700));
    CommandRun folder = RunCommandLine("'" + program + "' policies --restricted");
    EXPECT_NE(std::string::npos, folder.out.find("\"0x1000000\""));
    rmdir(ini.c_str());
}
