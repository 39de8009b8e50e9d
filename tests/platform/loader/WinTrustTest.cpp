/*
 * Checks WinVerifyTrust, which is expected to judge a file by the owner and write permissions
 * along its whole path. Verify wraps a path in the request records and returns the raw status,
 * where 0 means trusted. MakeFile and MakeFolder create entries with an exact mode and owner below
 * a folder that already passes, which takes root. The last test fills the records by hand to reach
 * refusals that Verify cannot trigger.
 */
#include "platform/loader/WinTrust.h"

#include "tests/support/SoftHsmToken.h"
#include "tests/support/TrustedFolder.h"
#include "tests/support/WideText.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Asks for a check of one file, with no user interface and no revocation check. The records only
// point at the path and at each other, so all of them must live until the call returns.
LONG Verify(const std::u16string& path)
{
    WINTRUST_FILE_INFO file = {sizeof file, path.c_str(), nullptr, nullptr};
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    return WinVerifyTrust(nullptr, &action, &data);
}

// chmod sets the mode exactly, whatever the umask: a file created with 0664 would end as 0644
// under a umask of 022. A failed ASSERT leaves this helper only, not the test that called it.
void MakeFile(const std::string& path, mode_t mode, uid_t owner = 0)
{
    std::ofstream(path) << "module\n";
    ASSERT_EQ(0, chmod(path.c_str(), mode));
    ASSERT_EQ(0, chown(path.c_str(), owner, 0));
}

// The folder starts private, and chmod then sets the final mode, sticky bit included, without the
// umask taking bits away.
void MakeFolder(const std::string& path, mode_t mode, uid_t owner = 0)
{
    ASSERT_EQ(0, mkdir(path.c_str(), 0700));
    ASSERT_EQ(0, chmod(path.c_str(), mode));
    ASSERT_EQ(0, chown(path.c_str(), owner, 0));
}

TEST(WinTrust, ThePackagedModuleIsTrusted)
{
    // Reached through Debian's link from /usr/lib/softhsm into the multiarch folder.
    EXPECT_EQ(0, Verify(kSoftHsmModuleW));
}

// Each row changes one thing below a folder that passes the rule, so a refusal can only come
// from that change.
TEST(WinTrust, EachFolderAndTheFileMustBeRootsAndWritableByNobodyElse)
{
    TrustedFolder base;
    // Giving entries to another owner takes root, and a base folder that broke the rule itself
    // would turn the expected successes into refusals.
    if (!base.Valid()) GTEST_SKIP() << "needs root and a folder only root can write";
    const std::string b = base.Path();
    const uid_t nobody = TrustedFolder::Nobody();
    // Rows run in order and use what earlier rows built: ok.so comes from the first row, gwdir
    // from the group-writable folder row and sub from the relative link row. Moving or removing
    // one of these breaks rows further down. The lambdas hold b and nobody by reference, and both
    // outlive the loop.
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string path;
        LONG expected;
    } cases[] = {
        {"root's file, mode 0644", [&] { MakeFile(b + "/ok.so", 0644); }, b + "/ok.so", 0},
        {"root's file, mode 0755", [&] { MakeFile(b + "/exec.so", 0755); }, b + "/exec.so", 0},
        {"group-writable file", [&] { MakeFile(b + "/gw.so", 0664); }, b + "/gw.so",
         TRUST_E_SUBJECT_NOT_TRUSTED},
        {"world-writable file", [&] { MakeFile(b + "/ww.so", 0646); }, b + "/ww.so",
         TRUST_E_SUBJECT_NOT_TRUSTED},
        {"file owned by nobody", [&] { MakeFile(b + "/nobody.so", 0644, nobody); },
         b + "/nobody.so", TRUST_E_NOSIGNATURE},
        {"group-writable folder",
         [&] {
             // The file alone would pass; the group write bit of its folder is the one thing
             // wrong.
             MakeFolder(b + "/gwdir", 0775);
             MakeFile(b + "/gwdir/m.so", 0644);
         },
         b + "/gwdir/m.so", TRUST_E_SUBJECT_NOT_TRUSTED},
        {"world-writable folder with the sticky bit",
         [&] {
             // The sticky bit keeps others from deleting the file but not from adding entries, and
             // the folder is refused all the same.
             MakeFolder(b + "/tmpdir", 01777);
             MakeFile(b + "/tmpdir/m.so", 0644);
         },
         b + "/tmpdir/m.so", TRUST_E_SUBJECT_NOT_TRUSTED},
        {"folder owned by nobody",
         [&] {
             // Mode 0755 gives write access to the owner alone, so the refusal comes from who that
             // owner is.
             MakeFolder(b + "/nobodydir", 0755, nobody);
             MakeFile(b + "/nobodydir/m.so", 0644);
         },
         b + "/nobodydir/m.so", TRUST_E_SUBJECT_NOT_TRUSTED},
        {"link to a file in a writable folder",
         [&] { ASSERT_EQ(0, symlink("gwdir/m.so", (b + "/link-out.so").c_str())); },
         b + "/link-out.so", TRUST_E_SUBJECT_NOT_TRUSTED},
        {"link in a writable folder to a trusted file",
         [&] { ASSERT_EQ(0, symlink((b + "/ok.so").c_str(), (b + "/gwdir/link.so").c_str())); },
         b + "/gwdir/link.so", TRUST_E_SUBJECT_NOT_TRUSTED},
        {"relative link to a trusted file",
         [&] {
             // A relative target starts at the link's own folder, so ../ok.so seen from sub is the
             // trusted ok.so.
             MakeFolder(b + "/sub", 0755);
             ASSERT_EQ(0, symlink("../ok.so", (b + "/sub/link.so").c_str()));
         },
         b + "/sub/link.so", 0},
        {"dot-dot through a writable folder", [] {}, b + "/gwdir/../ok.so",
         TRUST_E_SUBJECT_NOT_TRUSTED},
        {"dot-dot through trusted folders", [] {}, b + "/sub/./../ok.so", 0},
        {"a folder", [] {}, b + "/sub", TRUST_E_SUBJECT_FORM_UNKNOWN},
        {"a pipe", [&] { ASSERT_EQ(0, mkfifo((b + "/pipe.so").c_str(), 0644)); }, b + "/pipe.so",
         TRUST_E_SUBJECT_FORM_UNKNOWN},
        {"a link loop", [&] { ASSERT_EQ(0, symlink("loop.so", (b + "/loop.so").c_str())); },
         b + "/loop.so", HRESULT_FROM_WIN32(ERROR_INVALID_NAME)},
        {"missing file", [] {}, b + "/missing.so", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {"a file as a folder", [] {}, b + "/ok.so/m.so", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
    };
    // Links and dot-dot parts must be walked, not shortened as text: gwdir/../ok.so ends at a
    // trusted file but passes through a writable folder and is refused, while sub/./../ok.so is
    // accepted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        EXPECT_EQ(c.expected, Verify(Wide(c.path)));
    }

    // A relative path is checked from the root through the working folder.
    std::string cwd = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it is put back at the end. From sub,
    // ../ok.so is the 0644 file and ../gw.so the 0664 one.
    ASSERT_EQ(0, chdir((b + "/sub").c_str()));
    EXPECT_EQ(0, Verify(u"../ok.so"));
    EXPECT_EQ(TRUST_E_SUBJECT_NOT_TRUSTED, Verify(u"../gw.so"));
    ASSERT_EQ(0, chdir(cwd.c_str()));
}

TEST(WinTrust, RefusesWhatItCannotCheck)
{
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    GUID other = {0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEF}};
    WINTRUST_FILE_INFO file = {sizeof file, kSoftHsmModuleW, nullptr, nullptr};
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof data;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;

    // The request passes as it stands, so the refusals after it come from what is changed in
    // between.
    EXPECT_EQ(0, WinVerifyTrust(nullptr, &action, &data));
    EXPECT_EQ(TRUST_E_ACTION_UNKNOWN, WinVerifyTrust(nullptr, &other, &data));
    EXPECT_EQ(TRUST_E_ACTION_UNKNOWN, WinVerifyTrust(nullptr, nullptr, &data));
    EXPECT_EQ(E_INVALIDARG, WinVerifyTrust(nullptr, &action, nullptr));

    data.dwUnionChoice = WTD_CHOICE_CATALOG;
    EXPECT_EQ(TRUST_E_SUBJECT_FORM_UNKNOWN, WinVerifyTrust(nullptr, &action, &data));
    // Put back before the handle is tested: a wrong choice gives the same code and would hide that
    // check.
    data.dwUnionChoice = WTD_CHOICE_FILE;

    int fd = 3;
    file.hFile = &fd; // an open handle would be checked in place of the path: not offered
    EXPECT_EQ(TRUST_E_SUBJECT_FORM_UNKNOWN, WinVerifyTrust(nullptr, &action, &data));
    file.hFile = nullptr;
    // hFile is null again, so the missing path is what gets refused.
    file.pcwszFilePath = nullptr;
    EXPECT_EQ(E_INVALIDARG, WinVerifyTrust(nullptr, &action, &data));

    // Closing holds nothing to release, whatever the file.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    // The path is still null here, so success shows that closing does not look at the file.
    EXPECT_EQ(0, WinVerifyTrust(nullptr, &action, &data));
    data.dwStateAction = 7;
    EXPECT_EQ(E_INVALIDARG, WinVerifyTrust(nullptr, &action, &data));

    // A record that ends before the state field: nothing is written past its end (a heap block
    // of exactly that size, so that AddressSanitizer sees any write beyond it).
    constexpr size_t kShort = offsetof(WINTRUST_DATA, hWVTStateData);
    auto* pShort = static_cast<WINTRUST_DATA*>(std::malloc(kShort));
    ASSERT_NE(nullptr, pShort);
    std::memcpy(pShort, &data, kShort);
    // The size field tells the callee that this record stops before hWVTStateData.
    pShort->cbStruct = kShort;
    // The copy still holds the refused action 7, so it needs a valid one.
    pShort->dwStateAction = WTD_STATEACTION_CLOSE;
    EXPECT_EQ(0, WinVerifyTrust(nullptr, &action, pShort));
    std::free(pShort);
}

} // namespace
