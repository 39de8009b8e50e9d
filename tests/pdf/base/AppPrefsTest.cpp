/*
 * Checks that the settings record survives the way between memory, text and disk. The tests share
 * one global record, gGlobalPrefs, which the fixture creates before a test and deletes after it;
 * SerializeSettings turns it into text, and KvTreeParser with DeserializeSettings reads it back.
 * The later tests add a temporary folder, save through SavePrefsToFile and look at the raw bytes
 * to see what was merged, kept or refused. Two of them fork, so that a file size limit or a second
 * viewer's record lives in its own process.
 */
#include "pdf/base/AppPrefs.h"

#include "pdf/base/StrUtil.h"
#include "platform/core/StringConv.h"
#include "tests/pdf/base/HeapText.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Without the variable the path is relative, so the tests then have to be started from the top of
// the source tree.
std::string SourceDir()
{
    const char* dir = std::getenv("ZELVANE_SOURCE_DIR");
    return dir != nullptr ? dir : ".";
}

// The defaults file, typed by hand from the preferences table.
std::string DefaultsFixture()
{
    return ReadFile(SourceDir() + "/tests/data/pdfbase/default-settings.txt");
}

// States that a test appends to gGlobalPrefs belong to the record from then on and go with it in
// TearDown; tests do not delete them themselves.
class GlobalPrefsTest : public ::testing::Test {
protected:
    void SetUp() override { CreateGlobalPrefs(); }
    void TearDown() override { DeleteGlobalPrefs(); }

    // Stands for a save over a file that holds the given text; an empty text is passed as null,
    // meaning there was no file. The serializer hands over a buffer from malloc, which has to be
    // released with free, and its length is passed on so that the text need not end at a NUL.
    std::string Write(const std::string& previous = std::string())
    {
        size_t len = 0;
        char* text =
            SerializeSettings(&gGlobalPrefsInfo, gGlobalPrefs,
                              previous.empty() ? nullptr : previous.data(), previous.size(), &len);
        std::string s(text, len);
        std::free(text);
        return s;
    }
};

TEST_F(GlobalPrefsTest, DefaultsAreTheTable)
{
    std::string fixture = DefaultsFixture();
    // Stops here if the fixture is empty, so that a wrong source folder is not reported as a
    // difference in the defaults.
    ASSERT_FALSE(fixture.empty());
    EXPECT_EQ(fixture, Write());
    // Reading the file back gives the same record.
    KvTreeParser parser(fixture.data(), fixture.size());
    // With null for the record DeserializeSettings returns a new one, which the test owns and has
    // to give to DeletePrefs. gGlobalPrefs is not touched.
    auto* read = static_cast<GlobalPrefs*>(
        DeserializeSettings(&gGlobalPrefsInfo, parser.GetRoot(), nullptr, true));
    size_t len = 0;
    char* again = SerializeSettings(&gGlobalPrefsInfo, read, nullptr, 0, &len);
    EXPECT_EQ(fixture, std::string(again, len));
    std::free(again);
    DeletePrefs(read);
}

TEST_F(GlobalPrefsTest, AnnotationDefaultsBlockIsKept)
{
    const std::string block = "AnnotationDefaults [\r\n\tHighlightColor = #ff0000\r\n"
                              "\tSaveIntoDocument = false\r\n\tFuture = 1\r\n]\r\n";
    std::string written = Write(block);
    // The block comes back byte for byte, including the key "Future" that the record does not
    // know, and stands right after the OpenCountWeek line.
    EXPECT_NE(std::string::npos, written.find("OpenCountWeek = 0\r\n" + block));
    // It is read, too.
    KvTreeParser parser(block.data(), block.size());
    DeserializeSettings(&gGlobalPrefsInfo, parser.GetRoot(), gGlobalPrefs, false);
    // The text has red first, as in #rrggbb, while the number keeps red in its lowest byte:
    // #ff0000 becomes 0x000000FF.
    EXPECT_EQ(0x000000FFu, gGlobalPrefs->AnnotationDefaults.HighlightColor);
    EXPECT_FALSE(gGlobalPrefs->AnnotationDefaults.SaveIntoDocument);
    // Without one on disk none is written.
    EXPECT_EQ(std::string::npos, Write().find("AnnotationDefaults"));
}

TEST_F(GlobalPrefsTest, FileTimeHalvesRoundTrip)
{
    // Both halves have their top bit set, the case where signed and unsigned text differ. The file
    // has signed numbers, high half first: 0x90000000 is 2415919104, and less 4294967296 that is
    // -1879048192.
    gGlobalPrefs->TimeOfLastUpdateCheck.dwHighDateTime = 0x90000000;
    gGlobalPrefs->TimeOfLastUpdateCheck.dwLowDateTime = 0x80000000;
    std::string written = Write();
    EXPECT_NE(std::string::npos,
              written.find("\r\nTimeOfLastUpdateCheck = -1879048192 -2147483648\r\n"));
    KvTreeParser parser(written.data(), written.size());
    auto* read = static_cast<GlobalPrefs*>(
        DeserializeSettings(&gGlobalPrefsInfo, parser.GetRoot(), nullptr, true));
    EXPECT_EQ(0x90000000u, read->TimeOfLastUpdateCheck.dwHighDateTime);
    EXPECT_EQ(0x80000000u, read->TimeOfLastUpdateCheck.dwLowDateTime);
    DeletePrefs(read);
}

TEST_F(GlobalPrefsTest, NewRecordsTakeTheirDefaults)
{
    DisplayState* ds = NewDisplayState(u"/docs/a.pdf");
    EXPECT_EQ(u"/docs/a.pdf", W(ds->FilePath));
    EXPECT_EQ(1, ds->PageNo);
    EXPECT_STREQ("fit page", ds->Zoom);
    EXPECT_EQ(u"automatic", W(ds->DisplayMode));
    EXPECT_EQ(0u, ds->Favorites->Size());
    // The list takes over the favorite, so DeleteDisplayState at the end is the only release
    // needed.
    ds->Favorites->Append(NewFavorite(7, u"Intro", nullptr));
    auto* fav = static_cast<Favorite*>(ds->Favorites->At(0));
    EXPECT_EQ(7, fav->PageNo);
    EXPECT_EQ(u"Intro", W(fav->Name));
    // A label that was not given stays null and does not become an empty string.
    EXPECT_EQ(nullptr, fav->PageLabel);
    DeleteDisplayState(ds);
}

// The element block of the first history entry in a written file.
std::string FirstHistoryEntry(const std::string& text)
{
    // Cuts out the fields between the first entry's opening and closing brackets. The closing one
    // is found by its single tab, so the deeper bracket that ends Favorites does not match. The 2
    // added at the end keeps the line end of the last field.
    size_t start = text.find("FileStates [\r\n\t[\r\n");
    if (start == std::string::npos) return "<none>";
    start += std::strlen("FileStates [\r\n\t[\r\n");
    size_t end = text.find("\r\n\t]\r\n", start);
    return text.substr(start, end - start + 2);
}

class SaveTest : public GlobalPrefsTest {
protected:
    std::string Path() const { return dir.Path() + "/settings.txt"; }
    bool Save() { return SavePrefsToFile(U(Path()).c_str()); }
    // The order of a directory listing is unspecified, so the callers compare either a single name
    // or only the count.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.Path()))
            names.push_back(entry.path().filename().string());
        return names;
    }
    TempDir dir;
};

TEST_F(SaveTest, HistoryWithoutStatePerDocument)
{
    DisplayState* ds = NewDisplayState(u"/docs/a.pdf");
    ds->PageNo = 9;
    ds->Favorites->Append(NewFavorite(3, u"Three", u"iii"));
    gGlobalPrefs->FileStates->Append(ds);
    // The page number 9 set above must be missing from the entry now, while the favorite keeps its
    // own page 3: the switch drops the view state, not what the user marked.
    gGlobalPrefs->RememberStatePerDocument = false;
    ASSERT_TRUE(Save());
    EXPECT_EQ("\t\tFilePath = /docs/a.pdf\r\n"
              "\t\tFavorites [\r\n"
              "\t\t\t[\r\n"
              "\t\t\t\tName = Three\r\n"
              "\t\t\t\tPageNo = 3\r\n"
              "\t\t\t\tPageLabel = iii\r\n"
              "\t\t\t]\r\n"
              "\t\t]\r\n"
              "\t\tIsPinned = false\r\n"
              "\t\tIsMissing = false\r\n"
              "\t\tOpenCount = 0\r\n"
              "\t\tUseDefaultState = true\r\n",
              FirstHistoryEntry(ReadFile(Path())));
    // With it on, all twenty fields.
    gGlobalPrefs->RememberStatePerDocument = true;
    // This save meets the shorter entry written a moment ago and has to fill in the fields it
    // lacks.
    ASSERT_TRUE(Save());
    std::string entry = FirstHistoryEntry(ReadFile(Path()));
    EXPECT_NE(std::string::npos, entry.find("\t\tPageNo = 9\r\n"));
    EXPECT_NE(std::string::npos, entry.find("\t\tWindowPos = 0 0 0 0\r\n"));
}

TEST_F(SaveTest, OnlyThePasswordsLineThePersonWroteIsWritten)
{
    // A line written by hand stays as it was, whatever the record learnt since; a file
    // without one never gets one; decryption keys are never written.
    struct Row {
        const char* passwordsLine;
        const char16_t* learnt;
    };
    const Row rows[] = {
        {"DefaultPasswords = secret \"two words\"\r\n", u"secret other"},
        {"", u"learnt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.passwordsLine);
        WriteFile(Path(), std::string(row.passwordsLine) +
                              "FileStates [\r\n\t[\r\n"
                              "\t\tFilePath = a.pdf\r\n\t\tDecryptionKey = 00ff\r\n\t]\r\n]\r\n");
        KvTreeParser parser(ReadFile(Path()).c_str());
        DeserializeSettings(&gGlobalPrefsInfo, parser.GetRoot(), gGlobalPrefs, false);
        // Both rows load into the same record, and it still has one entry on the second: reading a
        // file replaces the list and does not add to it.
        ASSERT_EQ(1u, gGlobalPrefs->FileStates->Size());
        // Changes the record after the file was read, as a password learnt during the session
        // would, so that the record and the line on disk disagree.
        str::ReplacePtr(&gGlobalPrefs->DefaultPasswords, row.learnt);
        ASSERT_TRUE(Save());
        // The second save starts from a file the program wrote itself, where the hand-written line
        // has to survive again.
        ASSERT_TRUE(Save());
        std::string text = ReadFile(Path());
        if (*row.passwordsLine != 0)
            EXPECT_NE(std::string::npos, text.find(row.passwordsLine)) << text;
        else
            EXPECT_EQ(std::string::npos, text.find("DefaultPasswords")) << text;
        EXPECT_EQ(std::string::npos, text.find("other"));
        EXPECT_EQ(std::string::npos, text.find("learnt"));
        EXPECT_EQ(std::string::npos, text.find("DecryptionKey"));
        // Shows that the entry itself was written, so the missing DecryptionKey is not just a
        // missing entry.
        EXPECT_NE(std::string::npos, text.find("FilePath = a.pdf"));
        // The record keeps what it holds.
        EXPECT_EQ(std::u16string(row.learnt), W(gGlobalPrefs->DefaultPasswords));
        // The key is held back from the file only; the record in memory still has it after both
        // saves.
        EXPECT_STREQ("00ff",
                     static_cast<DisplayState*>(gGlobalPrefs->FileStates->At(0))->DecryptionKey);
        str::ReplacePtr(&gGlobalPrefs->DefaultPasswords, nullptr);
    }
}

TEST_F(SaveTest, UnchangedTextKeepsTheFileAndItsTime)
{
    ASSERT_TRUE(Save());
    EXPECT_EQ(DefaultsFixture(), ReadFile(Path()));
    struct stat st {};
    ASSERT_EQ(0, stat(Path().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // A time far in the past makes a rewrite visible at once. Two saves within the same second
    // could otherwise show equal times.
    const struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, utimes(Path().c_str(), old));
    ASSERT_TRUE(Save());
    ASSERT_EQ(0, stat(Path().c_str(), &st));
    EXPECT_EQ(1000000000, st.st_mtim.tv_sec);
    // A change is written.
    gGlobalPrefs->EscToExit = true;
    ASSERT_TRUE(Save());
    ASSERT_EQ(0, stat(Path().c_str(), &st));
    EXPECT_NE(1000000000, st.st_mtim.tv_sec);
    EXPECT_NE(std::string::npos, ReadFile(Path()).find("EscToExit = true\r\n"));
}

TEST_F(SaveTest, FailedWriteLeavesTheOldFileWhole)
{
    // A key the program does not know marks the old file, so that even a partly merged result
    // would differ from it.
    const std::string old = "Unknown = keep me\r\n";
    WriteFile(Path(), old);
    for (int i = 0; i < 2000; ++i)
        gGlobalPrefs->FileStates->Append(NewDisplayState(u"/a/rather/long/path/to/a/document.pdf"));
    // The size limit is set in a child because it holds for the whole process and, without
    // privileges, a lowered hard limit cannot be raised again.
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        // The new text is far larger than this; the limit's signal keeps its default action.
        std::signal(SIGXFSZ, SIG_DFL);
        struct rlimit limit = {1024, 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        // _exit ends the child on the spot: it does not return into the test's cleanup, which
        // would touch the parent's folder, nor flush output buffers copied by the fork.
        _exit(Save() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // By default SIGXFSZ kills the process, so a normal exit shows that the save dealt with the
    // signal and reported a failed write instead.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_EQ(old, ReadFile(Path()));
    // Any temporary file the save began must be gone again.
    EXPECT_EQ(std::vector<std::string>{"settings.txt"}, Names());
}

// Two viewers on one settings folder, each a process of its own: both read the file, then save
// one after the other with their own history. The file keeps both, an entry only one of them
// changed keeps that change, one both changed keeps the last saver's.
TEST_F(SaveTest, TwoViewersKeepBothHistories)
{
    WriteFile(Path(), "\xEF\xBB\xBF"
                      "FileStates [\r\n\t[\r\n\t\tFilePath = /docs/shared.pdf\r\n"
                      "\t\tPageNo = 1\r\n\t]\r\n\t[\r\n\t\tFilePath = /docs/both.pdf\r\n"
                      "\t\tPageNo = 1\r\n\t]\r\n]\r\n");
    struct Viewer {
        const char16_t* own; // opened by this viewer only
        int ownPage;
        bool turnsShared; // turns /docs/shared.pdf to page 7
        int bothPage;     // the page of /docs/both.pdf it leaves
    };
    const Viewer viewers[] = {{u"/docs/a.pdf", 5, true, 2}, {u"/docs/b.pdf", 20, false, 3}};
    // One pipe per child to release it, and one shared pipe on which both children report that
    // they have read the file.
    int go[2][2];
    pid_t children[2];
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    for (int v = 0; v < 2; v++) {
        ASSERT_EQ(0, pipe(go[v]));
        children[v] = fork();
        ASSERT_NE(-1, children[v]);
        if (children[v] != 0) continue;
        // The fork copied the parent's default record; the child drops it and loads the file, as a
        // viewer does when it starts.
        DeleteGlobalPrefs();
        gGlobalPrefs = LoadPrefsFromFile(U(Path()).c_str());
        // The byte is sent only after loading. Since the parent waits for two of them, both
        // viewers hold the old file before either one saves.
        if (gGlobalPrefs == nullptr || write(ready[1], "r", 1) != 1) _exit(2);
        char c = 0;
        // Blocks until the parent lets this child go on, which fixes the order of the saves.
        if (read(go[v][0], &c, 1) != 1) _exit(3);
        const Viewer& me = viewers[v];
        DisplayState* ds = NewDisplayState(me.own);
        ds->PageNo = me.ownPage;
        gGlobalPrefs->FileStates->InsertAt(0, ds);
        for (void* el : *gGlobalPrefs->FileStates) {
            auto* state = static_cast<DisplayState*>(el);
            if (me.turnsShared && W(state->FilePath) == u"/docs/shared.pdf") state->PageNo = 7;
            if (W(state->FilePath) == u"/docs/both.pdf") state->PageNo = me.bothPage;
        }
        _exit(Save() ? 0 : 1);
    }
    char c = 0;
    // One byte for each child; which of the two comes first does not matter.
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ(1, read(ready[0], &c, 1));
    for (int v = 0; v < 2; v++) {
        ASSERT_EQ(1, write(go[v][1], "g", 1));
        int status = 0;
        // Waiting for the first child's exit before releasing the second makes /docs/b.pdf's
        // viewer the last saver.
        ASSERT_EQ(children[v], waitpid(children[v], &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (int fd : {ready[0], ready[1], go[0][0], go[0][1], go[1][0], go[1][1]})
        close(fd);

    GlobalPrefs* saved = LoadPrefsFromFile(U(Path()).c_str());
    ASSERT_NE(nullptr, saved);
    std::map<std::u16string, int> pages;
    for (void* el : *saved->FileStates) {
        auto* state = static_cast<DisplayState*>(el);
        pages[W(state->FilePath)] = state->PageNo;
    }
    DeletePrefs(saved);
    // Shared.pdf stays at 7 although the second viewer saved later with page 1, because that
    // viewer had not changed the page since reading it. Both.pdf was changed to 2 and then to 3,
    // so the later save decides.
    const std::map<std::u16string, int> expected = {{u"/docs/a.pdf", 5},
                                                    {u"/docs/b.pdf", 20},
                                                    {u"/docs/shared.pdf", 7},
                                                    {u"/docs/both.pdf", 3}};
    EXPECT_EQ(expected, pages);
}

// Global because the lambdas set as gSettingsFileNotice capture nothing and need a place to leave
// the text.
std::vector<std::string> g_notices;

// The settings file as the person keeps it: through their own links, damaged, read-only. Each
// row names what the file (and what it leads to) holds before the save; the bytes the person
// had are checked after it, where they must be.
TEST_F(SaveTest, PersonsFileIsFollowedKeptAsideOrLeftAlone)
{
    const std::string bom = "\xEF\xBB\xBF";
    const std::string kept = "Unknown = keep me\r\n";
    struct Row {
        const char* name;
        std::string before; // the bytes of the file the name leads to; empty: none
        const char* link;   // "": the name is the file; else the link's text ("+" two hops)
        bool readOnly;
        bool saved;     // the save succeeds
        bool keptAside; // the old bytes are copied to "<file>.damaged"
    };
    // Only input that cannot be read whole is copied aside. A last line without its line end still
    // counts as whole if it has a key and a value, unlike "EscToEx". The byte E9 alone and the
    // pair C3 28 are not valid UTF-8, because 28 cannot continue a sequence. The UTF-16 row has a
    // two-byte mark and five more bytes, so its last unit is half a character; its length is given
    // as 7 because the literal contains NULs.
    const Row rows[] = {
        {"plain", bom + kept, "", false, true, false},
        {"link to a dotfiles folder", bom + kept, "dotfiles/settings.txt", false, true, false},
        {"relative link of two hops", bom + kept, "+dotfiles/settings.txt", false, true, false},
        {"link to nothing yet", "", "dotfiles/settings.txt", false, true, false},
        {"hand-written without mark or last line end", "EscToExit = true", "", false, true, false},
        {"an editor dropped the last line end", bom + kept + "OpenCountWeek = 0", "", false, true,
         false},
        {"a foreign byte in an unknown key", bom + "Unknown = caf\xE9\r\n", "", false, true, true},
        {"NUL byte", bom + "EscToExit = true\r\n" + std::string(1, '\0') + kept, "", false, true,
         true},
        {"broken UTF-8", bom + "VersionToSkip = \xC3\x28\r\n" + kept, "", false, true, true},
        {"cut in a block", bom + kept + "FileStates [\r\n\t[\r\n\t\tFilePath = /a.pdf\r\n", "",
         false, true, true},
        {"cut in a line", bom + kept + "EscToEx", "", false, true, true},
        {"UTF-16 cut in a unit",
         std::string("\xFF\xFE"
                     "E\0s\0c",
                     7),
         "", false, true, true},
        {"read-only", bom + kept, "", true, false, false},
        {"read-only behind a link", bom + kept, "dotfiles/settings.txt", true, false, false},
    };
    gSettingsFileNotice = [](const WCHAR* text) { g_notices.push_back(Utf16ToUtf8String(text)); };
    // A history entry that none of the files has, so a save that succeeds must change the text and
    // cannot pass by leaving the file alone.
    gGlobalPrefs->FileStates->Append(NewDisplayState(u"/docs/history.pdf"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_notices.clear();
        TempDir home;
        const std::string name = home.Path() + "/settings.txt";
        std::string file = name;
        if (*row.link != 0) {
            const bool twoHops = row.link[0] == '+';
            // Adding 1 to the pointer skips the "+" that marks two hops, leaving the path inside
            // the folder.
            const std::string to = row.link + (twoHops ? 1 : 0);
            fs::create_directories(home.Path() + "/dotfiles");
            file = home.Path() + "/" + to;
            if (twoHops) {
                // The chain is settings.txt to hop to dotfiles/settings.txt, with relative texts
                // that have to be resolved against the folder of the link. The one-hop rows use an
                // absolute target.
                fs::create_symlink(to, home.Path() + "/hop");
                fs::create_symlink("hop", name);
            } else {
                fs::create_symlink(file, name);
            }
        }
        // Without earlier bytes no file is made, so the link leads nowhere and the save has to
        // create its target.
        if (!row.before.empty()) WriteFile(file, row.before);
        if (row.readOnly) {
            ASSERT_EQ(0, chmod(file.c_str(), 0444));
        }
        gGlobalPrefs->EscToExit = false;

        // For a damaged file only the first attempt meets the damage, since that save replaces the
        // file; for a read-only one all five fail alike. Either way only one notice is expected
        // below.
        for (int attempt = 0; attempt < 5; attempt++)
            EXPECT_EQ(row.saved, SavePrefsToFile(U(name).c_str())) << attempt;
        // The same damage met again (another session, the same editor) is not copied twice.
        if (row.keptAside) {
            // Brings back the same bytes after the repair. The existing copy already holds them,
            // so neither a second copy nor a second notice may appear.
            WriteFile(file, row.before);
            EXPECT_TRUE(SavePrefsToFile(U(name).c_str()));
        }

        if (*row.link != 0) {
            EXPECT_TRUE(fs::is_symlink(name)) << "the link stays a link";
        }
        const std::string after = ReadFile(file);
        // A refused save must leave both the bytes and the read-only mode as they were.
        if (!row.saved) {
            EXPECT_EQ(row.before, after);
            struct stat st {};
            ASSERT_EQ(0, stat(file.c_str(), &st));
            EXPECT_EQ(0444u, st.st_mode & 0777);
        } else {
            // Two rows have EscToExit = true on disk while the record says false, so this also
            // shows that the record wins over the file for keys it knows.
            EXPECT_NE(std::string::npos, after.find("EscToExit = false\r\n")) << after;
            EXPECT_NE(std::string::npos, after.find("FilePath = /docs/history.pdf\r\n"));
            EXPECT_TRUE(str::IsValidUtf8(after.data(), after.size()));
            // Unknown keys the file held whole are still there.
            if (!row.keptAside && row.before.find(kept) != std::string::npos) {
                EXPECT_NE(std::string::npos, after.find(kept)) << after;
            }
        }
        // The copy lies beside the real file at the end of the links, not beside the link.
        const std::string aside = file + ".damaged";
        EXPECT_EQ(row.keptAside, fs::exists(aside));
        if (row.keptAside) {
            EXPECT_EQ(row.before, ReadFile(aside)) << "kept byte for byte";
        }
        // Told once, however often it is met; nothing to tell for a file read whole.
        EXPECT_EQ(row.keptAside || row.readOnly ? 1u : 0u, g_notices.size());
        // Nothing else is left beside the file or the name.
        for (const std::string& folder : {home.Path(), home.Path() + "/dotfiles"}) {
            if (!fs::exists(folder)) continue;
            for (const auto& entry : fs::directory_iterator(folder)) {
                const std::string leaf = entry.path().filename().string();
                EXPECT_TRUE(leaf == "settings.txt" || leaf == "settings.txt.damaged" ||
                            leaf == "hop" || leaf == "dotfiles")
                    << leaf;
            }
        }
        if (row.readOnly) chmod(file.c_str(), 0644);
    }
    // The hook is a global that outlives this test, so it is cleared for the ones that follow.
    gSettingsFileNotice = nullptr;
}

// With every name beside the file taken by other bytes, no copy can be kept: the file stays as
// it is and the person is told, once.
TEST_F(SaveTest, DamagedFileWithoutRoomForACopyIsToldAndKept)
{
    const std::string damaged = "\xEF\xBB\xBFUnknown = caf\xE9\r\n";
    WriteFile(Path(), damaged);
    // Takes ".damaged" and ".damaged-1" to ".damaged-99". Each holds only its own number, so none
    // of them can pass for an existing copy of the damaged bytes.
    for (int i = 0; i < 100; i++)
        WriteFile(Path() + ".damaged" + (i == 0 ? std::string() : "-" + std::to_string(i)),
                  std::to_string(i));
    g_notices.clear();
    gSettingsFileNotice = [](const WCHAR* text) { g_notices.push_back(Utf16ToUtf8String(text)); };
    EXPECT_FALSE(Save());
    EXPECT_FALSE(Save());
    gSettingsFileNotice = nullptr;
    EXPECT_EQ(damaged, ReadFile(Path()));
    ASSERT_EQ(1u, g_notices.size());
    // The notice must say that nothing was saved, since here the user's changes did not reach the
    // disk.
    EXPECT_NE(std::string::npos, g_notices[0].find("not saved")) << g_notices[0];
    // The settings file and the 100 names taken above; the two failed saves added nothing.
    EXPECT_EQ(101u, Names().size());
}

// A link somebody else owns is not followed: a shared folder cannot steer the writes.
TEST_F(SaveTest, LinkThatIsNotThePersonsOwnIsNotFollowed)
{
    // Giving a link to another owner takes root rights, so the test is skipped for other users.
    if (geteuid() != 0) GTEST_SKIP() << "needs a link of another owner";
    const std::string victim = dir.Path() + "/victim";
    WriteFile(victim, "untouched");
    fs::create_symlink(victim, Path());
    // lchown changes the owner of the link itself; chown would follow it and change the victim's
    // owner.
    ASSERT_EQ(0, lchown(Path().c_str(), 12345, 12345));
    ASSERT_TRUE(Save());
    // The save succeeds by putting a regular file in the link's place. Its text is exactly the
    // defaults, so nothing was taken over from the link's target either.
    EXPECT_FALSE(fs::is_symlink(Path()));
    EXPECT_EQ(DefaultsFixture(), ReadFile(Path()));
    EXPECT_EQ("untouched", ReadFile(victim));
}

} // namespace
