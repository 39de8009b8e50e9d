// Choosing the module a seal is read through, over copies of the scripted module and SoftHSM2 in
// a folder that passes the module trust rule.
#include "pdf/signing/SealModule.h"

#include "platform/core/WinError.h"
#include "tests/sdk/access/HeldFakeCryptoki.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/support/TrustedFolder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

using pdfsign::GetAvailableModule;

// Every module loaded so far in this process has been finalised and unloaded.
bool AllModulesFinalised()
{
    // Walks the handles upwards and takes the first one without an item as the end, so it relies
    // on handles being given out without gaps. An unloaded module may keep its item, but its
    // function list must be null.
    for (DWORD h = FIRST_MODULE_HANDLE; h < MODULE_HANDLE_LIMIT; ++h) {
        const Pkcs11ResourceItem* item = GetItemFromModuleHandle(h);
        if (item == nullptr) return true;
        if (item->CkFunctionList != nullptr) return false;
    }
    return true;
}

class SealModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_base.Valid()) GTEST_SKIP() << "needs root and a folder only root can write";
        ASSERT_TRUE(m_softHsm.Ready());
        m_dir = m_base.Path() + "/modules";
        ASSERT_EQ(0, mkdir(m_dir.c_str(), 0755));
        // none.so and empty.so see no token, one.so and blank-first.so one key each (the latter
        // behind a blank token), two-keys.so is SoftHSM2 with two initialised tokens. A module
        // loads once: a list naming one file twice loads it the first time only.
        for (auto [name, present, blankFirst] :
             {std::tuple{"none.so", false, false}, std::tuple{"empty.so", false, false},
              std::tuple{"one.so", true, false}, std::tuple{"blank-first.so", true, true}}) {
            std::string file = m_dir + "/" + name;
            // Each name is a file of its own, because the loader would give one shared library,
            // with one set of globals, for the same file opened twice; the scripts could then not
            // differ.
            std::filesystem::copy_file(FAKE_CRYPTOKI_PATH, file);
            // Set explicitly, since copy_file carries over the source's mode: only the owner may
            // write, which the trust rule needs. FailuresLeaveNothingLoaded shows 0666 being
            // refused.
            ASSERT_EQ(0, chmod(file.c_str(), 0644));
            auto held = std::make_unique<HeldFakeCryptoki>(Wide(file).c_str());
            ASSERT_TRUE(held->Loaded());
            held->Script().bTokenPresent = present;
            held->Script().bBlankSlotFirst = blankFirst;
            // Kept until TearDown, so that each copy's script stays as set while the test runs.
            // These held copies do not count in AllModulesFinalised.
            m_fakes[name] = std::move(held);
        }
        std::filesystem::copy_file(kSoftHsmModule, m_dir + "/two-keys.so");
        ASSERT_EQ(0, chmod((m_dir + "/two-keys.so").c_str(), 0644));
        m_setting = std::make_unique<ScopedSetting>("ZELVANE_PKCS11_DIR", m_dir.c_str());
    }
    void TearDown() override
    {
        m_setting.reset();
        m_fakes.clear();
    }
    // Widens byte by byte, which is right only for ASCII paths.
    static std::u16string Wide(const std::string& s) { return {s.begin(), s.end()}; }

    TrustedFolder m_base;
    // Two tokens, so that two-keys.so alone already offers more than one key.
    SoftHsmToken m_softHsm{2};
    std::string m_dir;
    std::map<std::string, std::unique_ptr<HeldFakeCryptoki>> m_fakes;
    std::unique_ptr<ScopedSetting> m_setting;
};

TEST_F(SealModule, TheModuleOfTheOneKeyIsChosenWhereverItStands)
{
    // The index counts places in the set of loaded modules, not in the list. In
    // "none.so||empty.so|blank-first.so" the empty entry takes no place, so the key is at 2 of 3;
    // in "missing.so|one.so" the file that fails to load takes none either, giving 0. Modules
    // after the match are loaded too, as a second key there would have to be noticed.
    struct Case {
        std::u16string list;
        UINT index;
        size_t loaded;
    } cases[] = {
        {u"one.so", 0, 1},
        {u"|one.so|", 0, 1},
        {u"none.so|one.so|empty.so", 1, 3},
        {u"none.so||empty.so|blank-first.so", 2, 3},
        {u"none.so|none.so|one.so", 1, 2},
        {u"missing.so|one.so", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list.begin(), c.list.end()));
        ModuleInfoSet set;
        // A value no case expects, so a match proves that the call wrote the index.
        UINT index = 99;
        ASSERT_EQ(VELM_OK, GetAvailableModule(c.list.c_str(), set, &index));
        EXPECT_EQ(c.index, index);
        EXPECT_EQ(c.loaded, set.size());
        EXPECT_NE(nullptr, GetItemFromModuleHandle(set[index].hModuleHandle)->CkFunctionList);
        // After success the modules are still loaded and the caller has to release them; after a
        // failure the call has done so itself.
        CleanupModuleInfoSet(set);
        EXPECT_TRUE(AllModulesFinalised());
    }
}

TEST_F(SealModule, FailuresLeaveNothingLoaded)
{
    // The same bytes as the accepted copies; only the mode differs, so the refusal can come from
    // nothing else.
    const std::string untrusted = m_dir + "/writable.so";
    std::filesystem::copy_file(FAKE_CRYPTOKI_PATH, untrusted);
    ASSERT_EQ(0, chmod(untrusted.c_str(), 0666));
    // Names a file that is accepted as plain "one.so", so it is the form of the name that is
    // refused. The "../modules/one.so" case leads back to that same file.
    const std::u16string absolute = Wide(m_dir + "/one.so");
    const std::u16string tooLong = std::u16string(300, u'm') + u".so";
    // Three outcomes are told apart: no module could be loaded, modules loaded but none has a key,
    // and more than one key, whether spread over two modules or within one.
    struct Case {
        const char* what;
        std::u16string list;
        ErrorCode code;
    } cases[] = {
        {"separators only", u"|||", VELM_E_P11_LIB_NOT_EXIST},
        {"empty", u"", VELM_E_P11_LIB_NOT_EXIST},
        {"an absolute path", absolute, VELM_E_P11_LIB_NOT_EXIST},
        {"out of the folder", u"../modules/one.so", VELM_E_P11_LIB_NOT_EXIST},
        {"untrusted file", u"writable.so", VELM_E_P11_LIB_NOT_EXIST},
        {"longer than a path may be", tooLong, VELM_E_P11_LIB_NOT_EXIST},
        {"no key", u"none.so|empty.so", SCARD_E_NO_SMARTCARD},
        {"one key seen twice", u"one.so|blank-first.so", VELM_E_TOO_MANY_SLOTS},
        {"two keys in one module", u"none.so|two-keys.so", VELM_E_TOO_MANY_SLOTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModuleInfoSet set;
        UINT index = 99;
        EXPECT_EQ(c.code, GetAvailableModule(c.list.c_str(), set, &index));
        // A failure leaves the caller's index untouched.
        EXPECT_EQ(99u, index);
        EXPECT_TRUE(set.empty());
        EXPECT_TRUE(AllModulesFinalised());
    }
}

TEST(SealModuleList, TheDefaultListIsASetting)
{
    {
        // A null value stands for the setting being absent, which brings the built-in list. The
        // inner block ends this override before the next one begins.
        ScopedSetting unset(pdfsign::kPkcs11ModuleListSetting, nullptr);
        EXPECT_EQ(u"QuorinPKCS11.Enterprise.dll|QuorinPKCS11.dll|VELM_UKEY_P11.dll",
                  pdfsign::DefaultPkcs11ModuleList());
    }
    ScopedSetting set(pdfsign::kPkcs11ModuleListSetting, "a.so|b.so");
    EXPECT_EQ(u"a.so|b.so", pdfsign::DefaultPkcs11ModuleList());
}

} // namespace
