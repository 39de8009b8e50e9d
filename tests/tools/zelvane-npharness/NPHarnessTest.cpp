// zelvane-npharness as its user meets it: its exit status for scripts that pass, checks that
// fail, plug-ins that keep what the browser lent them, and bad arguments.
#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

namespace {

// Runs the harness through the shell, so callers must quote paths themselves. Its output is thrown
// away and only the exit status counts.
int RunHarness(const std::string& arguments)
{
    const int status =
        std::system(("'" ZELVANE_NPHARNESS_PROGRAM "' " + arguments + " >/dev/null 2>&1").c_str());
    // A harness that dies from a signal gives -1, which no test expects, so a crash can't pass for
    // a refusal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(NPHarness, ExitStatusJudgesChecksAndWhatThePluginKeeps)
{
    TempDir dir;
    struct Row {
        const char* what;
        const char* script;
        // 0 when the checks hold and nothing is kept, 1 when a check or the bookkeeping fails, 2
        // when the script itself can't be read as one.
        int status;
    };
    // The mark before a call sets what is required of it: "= value" wants that result, "!" wants
    // success and "~" wants failure. Without a mark a failing call is accepted, as the last line
    // of the first row shows, where "nothing" fails and the status is still 0. The unmarked
    // "leak", "keep" and "badfree" rows therefore get their 1 from what the plug-in did to the
    // browser's memory and references.
    const Row rows[] = {
        // Checks that pass, of every kind, in one page.
        {"passing checks",
         "= 1 {\"function\":\"fine\",\"params\":[]}\n"
         "~ {\"function\":\"nothing\",\"params\":[\"a\",2,2.5,true,null]}\n"
         "= true {\"function\":\"@HasMethod\",\"params\":[\"leak\"]}\n"
         "{\"function\":\"nothing\",\"params\":[]}",
         0},
        {"a wrong result", "= 2 {\"function\":\"fine\",\"params\":[]}", 1},
        {"a failure where success was required", "! {\"function\":\"nothing\",\"params\":[]}", 1},
        {"a success where failure was required", "~ {\"function\":\"fine\",\"params\":[]}", 1},
        {"memory kept", "{\"function\":\"leak\",\"params\":[]}", 1},
        {"a reference kept", "{\"function\":\"keep\",\"params\":[]}", 1},
        {"memory freed that was not lent", "{\"function\":\"badfree\",\"params\":[]}", 1},
        {"an unknown browser function", "{\"function\":\"@fly\",\"params\":[]}", 1},
        // The page thread's COM model: set, told, refused in the other model, balanced.
        {"the COM model",
         "= \"none\" {\"function\":\"@CoGetApartmentType\",\"params\":[]}\n"
         "= \"0x00000000\" {\"function\":\"@CoInitializeEx\",\"params\":[\"multithreaded\"]}\n"
         "= \"multithreaded\" {\"function\":\"@CoGetApartmentType\",\"params\":[]}\n"
         "~ {\"function\":\"@CoInitializeEx\",\"params\":[\"apartment\"]}\n"
         "{\"function\":\"@CoUninitialize\",\"params\":[]}\n"
         "= \"0x00000000\" {\"function\":\"@CoInitializeEx\",\"params\":[\"apartment\"]}\n"
         "= \"apartment\" {\"function\":\"@CoGetApartmentType\",\"params\":[]}\n"
         "{\"function\":\"@CoUninitialize\",\"params\":[]}\n"
         "= \"none\" {\"function\":\"@CoGetApartmentType\",\"params\":[]}",
         0},
        {"a COM model that does not exist",
         "{\"function\":\"@CoInitializeEx\",\"params\":[\"free\"]}", 1},
        {"a script error", "? {\"function\":\"fine\"}", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string script = dir.Path() + "/page";
        // The same file is overwritten for each row, and the newline ends the last script line,
        // which the rows leave open.
        WriteFile(script, std::string(row.script) + "\n");
        EXPECT_EQ(row.status, RunHarness("'" FAULTY_PLUGIN "' '" + script + "'"));
    }
}

TEST(NPHarness, BadArgumentsAreRefused)
{
    TempDir dir;
    const std::string script = dir.Path() + "/page";
    // A script that passes with the faulty plug-in, so a status of 2 below comes from the
    // arguments and not from the page.
    WriteFile(script, "= 1 {\"function\":\"fine\",\"params\":[]}\n");
    EXPECT_EQ(0, RunHarness("--help"));
    // An option with a good value leaves the result alone, while the zero timeout below is refused
    // as a bad argument.
    EXPECT_EQ(0, RunHarness("--timeout 5 '" FAULTY_PLUGIN "' '" + script + "'"));
    EXPECT_EQ(2, RunHarness("'" FAULTY_PLUGIN "'"));
    EXPECT_EQ(2, RunHarness("--timeout 0 '" FAULTY_PLUGIN "' '" + script + "'"));
    EXPECT_EQ(2, RunHarness("--bogus '" FAULTY_PLUGIN "' '" + script + "'"));
    EXPECT_EQ(2, RunHarness("'" FAULTY_PLUGIN "' '" + dir.Path() + "/missing'"));
    // A file that is no library, said in the loader's words, and a library that is no plug-in.
    EXPECT_EQ(2, RunHarness("'" + script + "' '" + script + "'"));
    // Run once more through popen, because RunHarness discards the message; 2>&1 brings in what
    // goes to standard error.
    FILE* run = popen(
        ("'" ZELVANE_NPHARNESS_PROGRAM "' '" + script + "' '" + script + "' 2>&1").c_str(), "r");
    ASSERT_NE(nullptr, run);
    std::string said;
    char buf[512];
    // Reads to the end before pclose, so that the harness can finish writing and the whole message
    // is there to compare.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, run)) > 0;)
        said.append(buf, n);
    pclose(run);
    EXPECT_NE(std::string::npos, said.find("cannot load " + script + ": ")) << said;
    // The loader's own wording for a file smaller than an ELF header: the script has 36 bytes and
    // a 64-bit header needs 64.
    EXPECT_NE(std::string::npos, said.find(": file too short")) << said;
    // This library loads by its bare name through the loader's search path, so the refusal comes
    // from its lack of plug-in entry points.
    EXPECT_EQ(2, RunHarness("libz.so.1 '" + script + "'"));
}

} // namespace
