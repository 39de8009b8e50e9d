/*
 * Drives LoadModules and CleanupModuleInfoSet against a real SoftHSM2 token, with the module
 * folder chosen through the ZELVANE_PKCS11_DIR setting. One ModuleInfoSet is carried through each
 * test, so a later load meets what an earlier one left in it. The tests look at the returned code,
 * the size of the set and the handle lookups, and the last one also asks the loader whether the
 * library is in the process.
 */
#include "agent/Pkcs11Modules.h"

#include "platform/loader/LibLoader.h"
#include "platform/loader/WinTrust.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/support/TrustedFolder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char16_t kModuleName[] = u"libsofthsm2.so";

class ModuleLoading : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_token.Ready()); }

    SoftHsmToken m_token;
    ModuleInfoSet m_set;
};

TEST_F(ModuleLoading, LoadsTheTrustedModuleOfTheFolderAndReplacesTheSet)
{
    ScopedSetting folder("ZELVANE_PKCS11_DIR", kSoftHsmFolder);
    ASSERT_EQ(VELM_OK, LoadModules(kModuleName, m_set));
    ASSERT_EQ(1u, m_set.size());
    DWORD hFirst = m_set[0].hModuleHandle;
    // Handles count up from FIRST_MODULE_HANDLE; the exact value depends on what was loaded
    // earlier in the process, hence GE.
    EXPECT_GE(hFirst, FIRST_MODULE_HANDLE);
    EXPECT_GE(m_set[0].stKeyContext.SlotCount, 1u);
    CK_SESSION_HANDLE hSession = 0;
    ASSERT_EQ(VELM_OK, CkConnect(&hSession, hFirst, kUserPin));
    m_set[0].hSessionHandle = hSession; // left open: the cleanup closes it

    // Loading into a filled set releases the old entry first: its open session goes, and the new
    // entry gets the next handle, not the old one again.
    ASSERT_EQ(VELM_OK, LoadModules(kModuleName, m_set));
    ASSERT_EQ(1u, m_set.size());
    EXPECT_EQ(hFirst + 1, m_set[0].hModuleHandle);
    // A retired module handle still yields an item, with its function list null, while a closed
    // session handle yields no item at all.
    EXPECT_EQ(nullptr, GetItemFromModuleHandle(hFirst)->CkFunctionList);
    EXPECT_EQ(nullptr, GetItemFromSessionHandle(hSession));

    EXPECT_EQ(VELM_OK, CleanupModuleInfoSet(m_set));
    EXPECT_TRUE(m_set.empty());
    EXPECT_EQ(nullptr, GetItemFromModuleHandle(hFirst + 1)->CkFunctionList);
}

TEST_F(ModuleLoading, ANameMustBeAFileOfTheFolder)
{
    ScopedSetting folder("ZELVANE_PKCS11_DIR", kSoftHsmFolder);
    struct Case {
        const char* what;
        const char16_t* name;
        ErrorCode code;
    } cases[] = {
        {"null", nullptr, E_INVALIDARG},
        {"empty", u"", E_INVALIDARG},
        {"absolute path", kSoftHsmModuleW, E_INVALIDARG},
        {"up and back in", u"../softhsm/libsofthsm2.so", E_INVALIDARG},
        {"a folder below", u"sub/libsofthsm2.so", E_INVALIDARG},
        {"backslash", u"..\\libsofthsm2.so", E_INVALIDARG},
        {"dot-dot", u"..", E_INVALIDARG},
        {"missing file", u"libzelvane-none.so", VELM_E_P11_LIB_NOT_EXIST},
        {"a list is one name", u"libsofthsm2.so||libsofthsm2.so", VELM_E_P11_LIB_NOT_EXIST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A good load comes before each refused one, so the empty set afterwards shows that a
        // refusal also drops what was loaded.
        ASSERT_EQ(VELM_OK, LoadModules(kModuleName, m_set));
        EXPECT_EQ(c.code, LoadModules(c.name, m_set));
        EXPECT_TRUE(m_set.empty());
    }
}

TEST_F(ModuleLoading, APathLongerThanMaxPathIsRefusedNotCut)
{
    std::string longFolder = "/" + std::string(MAX_PATH, 'f');
    ScopedSetting tooLong("ZELVANE_PKCS11_DIR", longFolder.c_str());
    EXPECT_EQ(ZELVANE_HR(0x800700CE), LoadModules(kModuleName, m_set));

    // Here the folder fits and the joined path does not: with MAX_PATH at 260 the folder has 251
    // characters, and the slash and the 14 of the file name make 266.
    std::string nearlyFull = "/" + std::string(MAX_PATH - 10, 'f');
    ScopedSetting full("ZELVANE_PKCS11_DIR", nearlyFull.c_str());
    EXPECT_EQ(ZELVANE_HR(0x800700CE), LoadModules(kModuleName, m_set));
    EXPECT_TRUE(m_set.empty());
}

// Copies of the real module below a trusted folder: the root-owned one loads, each one made
// untrusted in a single respect is refused with the trust provider's code and never loaded.
TEST_F(ModuleLoading, OnlyATrustedCopyIsLoaded)
{
    TrustedFolder base;
    if (!base.Valid()) GTEST_SKIP() << "needs root and a folder only root can write";
    const uid_t nobody = TrustedFolder::Nobody();
    struct Case {
        const char* folder;
        mode_t folderMode;
        uid_t folderOwner;
        mode_t fileMode;
        uid_t fileOwner;
        ErrorCode code;
    } cases[] = {
        {"trusted", 0755, 0, 0644, 0, VELM_OK},
        {"group-writable-file", 0755, 0, 0664, 0, TRUST_E_SUBJECT_NOT_TRUSTED},
        {"world-writable-file", 0755, 0, 0646, 0, TRUST_E_SUBJECT_NOT_TRUSTED},
        {"file-of-nobody", 0755, 0, 0644, nobody, TRUST_E_NOSIGNATURE},
        {"group-writable-folder", 0775, 0, 0644, 0, TRUST_E_SUBJECT_NOT_TRUSTED},
        {"world-writable-folder", 01777, 0, 0644, 0, TRUST_E_SUBJECT_NOT_TRUSTED},
        {"folder-of-nobody", 0755, nobody, 0644, 0, TRUST_E_SUBJECT_NOT_TRUSTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        std::string folder = base.Path() + "/" + c.folder;
        std::string file = folder + "/libsofthsm2.so";
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        std::filesystem::copy_file(kSoftHsmModule, file);
        // Modes are set by chmod because copy_file carries over the source's mode and mkdir's is
        // cut by the umask, which could turn a 0775 folder into 0755 and void the row.
        ASSERT_EQ(0, chmod(file.c_str(), c.fileMode));
        ASSERT_EQ(0, chown(file.c_str(), c.fileOwner, 0));
        ASSERT_EQ(0, chmod(folder.c_str(), c.folderMode));
        ASSERT_EQ(0, chown(folder.c_str(), c.folderOwner, 0));

        ScopedSetting setting("ZELVANE_PKCS11_DIR", folder.c_str());
        std::u16string path(file.begin(), file.end());
        EXPECT_EQ(c.code, LoadModules(kModuleName, m_set));
        EXPECT_EQ(c.code == VELM_OK ? 1u : 0u, m_set.size());
        // Asked by full path, so another copy of the library in the process does not count.
        EXPECT_EQ(c.code == VELM_OK, GetModuleHandleW(path.c_str()) != nullptr);
        CleanupModuleInfoSet(m_set);
        EXPECT_EQ(nullptr, GetModuleHandleW(path.c_str()));
    }
}

} // namespace
