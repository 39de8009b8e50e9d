// What "file" links may open: judged by the file's permissions and its content type, as the
// shared MIME database tells it.
#include "pdf/base/AppPolicy.h"

#include "tests/pdf/base/HeapText.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(AppPolicyTest, SafeFileLinks)
{
    TempDir dir;
    struct Case {
        const char* name;
        const char* content;
        mode_t mode;
        bool safe;
    };
    // The ELF literal is split after \x7F because the E that follows is a hex digit and would be
    // read as part of the escape. The content is passed as a C string, so the file ends before the
    // first NUL, with the ELF magic and three more bytes.
    const Case cases[] = {
        {"doc.pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n", 0644, true},
        {"notes.txt", "plain words\n", 0600, true},
        {"doc-x.pdf", "%PDF-1.7\n", 0755, false}, // execute permission
        {"run.sh", "#!/bin/sh\necho hi\n", 0644, false},
        {"script.pdf", "#!/bin/sh\necho hi\n", 0644, false}, // the name hides a script
        {"tool.py", "#!/usr/bin/env python3\nprint(1)\n", 0644, false},
        {"launch.desktop", "[Desktop Entry]\nType=Application\nExec=xterm\n", 0644, false},
        {"prog",
         "\x7F"
         "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0",
         0644, false},
    };
    gPolicyRestrictions = Perm_All;
    gPluginMode = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Path() + "/" + c.name;
        WriteFile(path, c.content);
        // The mode is set explicitly because the one a new file gets depends on the umask.
        ASSERT_EQ(0, chmod(path.c_str(), c.mode));
        EXPECT_EQ(c.safe, IsSafeFileLink(U(path).c_str()));
    }
    const std::u16string pdf = U(dir.Path() + "/doc.pdf");
    // A link to a safe file is judged by its target; a link to a script is not.
    ASSERT_EQ(0, symlink((dir.Path() + "/doc.pdf").c_str(), (dir.Path() + "/l.pdf").c_str()));
    // The link's own name ends in .pdf, so only following it to run.sh can reveal the script.
    ASSERT_EQ(0, symlink((dir.Path() + "/run.sh").c_str(), (dir.Path() + "/l2.pdf").c_str()));
    EXPECT_TRUE(IsSafeFileLink(U(dir.Path() + "/l.pdf").c_str()));
    EXPECT_FALSE(IsSafeFileLink(U(dir.Path() + "/l2.pdf").c_str()));
    EXPECT_FALSE(IsSafeFileLink(U(dir.Path() + "/missing.pdf").c_str()));
    EXPECT_FALSE(IsSafeFileLink(U(dir.Path()).c_str()));
    EXPECT_FALSE(IsSafeFileLink(nullptr));

    // doc.pdf was accepted in the table above, so each refusal from here on comes from the one
    // global that was changed.
    gPolicyRestrictions = Perm_All & ~static_cast<uint32_t>(Perm_DiskAccess);
    EXPECT_FALSE(IsSafeFileLink(pdf.c_str()));
    gPolicyRestrictions = Perm_All;
    gPluginMode = true;
    EXPECT_FALSE(IsSafeFileLink(pdf.c_str()));
    // Both globals are shared by the whole process, so they go back to the open state for the
    // tests that follow.
    gPluginMode = false;
}

TEST(AppPolicyTest, PluginSetUpAndTheControlsBits)
{
    gPolicyRestrictions = Perm_All;
    gPluginMode = false;
    SetupPluginMode();
    EXPECT_TRUE(gPluginMode);
    EXPECT_EQ(0x1FFFFBFu, gPolicyRestrictions);
    SetCopySelectionAllowed(false);
    SetRemoveSignatureAllowed(false);
    // The step from 0x1FFFFBF to 0x1FFFF1F clears 0x20 and 0x80, one bit for each of the two
    // setters; bit 0x40 was already cleared by SetupPluginMode.
    EXPECT_EQ(0x1FFFF1Fu, gPolicyRestrictions);
    EXPECT_FALSE(HasPermission(Perm_CopySelection));
    // Plugin mode leaves the disk permission in place. The refusal of file links in that mode,
    // seen in the test above, therefore comes from gPluginMode itself.
    EXPECT_TRUE(HasPermission(Perm_DiskAccess | Perm_PrinterAccess));
    SetRemoveSignatureAllowed(true);
    EXPECT_TRUE(HasPermission(Perm_RemoveSignature));
    gPolicyRestrictions = Perm_All;
    gPluginMode = false;
}

} // namespace
