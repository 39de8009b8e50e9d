#include "platform/loader/LibLoader.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/support/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

std::u16string Wide(const std::string& s)
{
    return std::u16string(s.begin(), s.end()); // ASCII paths only
}

// The system's PKCS#11 module folder as p11-kit's own configuration names it.
std::string P11KitModuleFolder()
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(
        popen("pkg-config --variable=p11_module_path p11-kit-1", "r"), pclose);
    char line[512] = {0};
    if (!pipe || fgets(line, sizeof line, pipe.get()) == nullptr) return {};
    std::string folder(line);
    while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r'))
        folder.pop_back();
    return folder;
}

TEST(LibLoader, LoadsBindsAndFreesARealModule)
{
    HMODULE hModule = LoadLibraryW(kSoftHsmModuleW);
    ASSERT_NE(nullptr, hModule) << GetLastError();
    EXPECT_NE(nullptr, GetProcAddress(hModule, "C_GetFunctionList"));
    EXPECT_EQ(hModule, GetModuleHandleW(kSoftHsmModuleW));

    SetLastError(0);
    EXPECT_EQ(nullptr, GetProcAddress(hModule, "C_NoSuchFunction"));
    EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError());
    EXPECT_EQ(nullptr, GetProcAddress(hModule, reinterpret_cast<LPCSTR>(1))); // an ordinal
    EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError());

    EXPECT_TRUE(FreeLibrary(hModule));
    EXPECT_NE(nullptr, GetModuleHandleW(nullptr)); // the program itself
}

TEST(LibLoader, SearchSystem32LoadsABareNameFromTheModuleFolder)
{
    ScopedSetting folder("ZELVANE_PKCS11_DIR", kSoftHsmFolder);
    HMODULE hModule = LoadLibraryExW(u"libsofthsm2.so", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(nullptr, hModule) << GetLastError();
    EXPECT_EQ(hModule, GetModuleHandleW(kSoftHsmModuleW));
    EXPECT_TRUE(FreeLibrary(hModule));
}

TEST(LibLoader, FailuresCarryTheWindowsLastError)
{
    TempDir dir;
    std::string text = dir.Path() + "/not-a-library.so";
    std::ofstream(text) << "plain text\n";
    const char16_t lone[] = {u'/', 0xD800, u'x', 0};
    struct Case {
        const char* what;
        std::u16string name;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {"missing file", Wide(dir.Path() + "/missing.so"), 0, ERROR_MOD_NOT_FOUND},
        {"unknown bare name", u"libzelvane-none.so", 0, ERROR_MOD_NOT_FOUND},
        {"not a library", Wide(text), 0, ERROR_BAD_EXE_FORMAT},
        {"a folder", Wide(dir.Path()), 0, ERROR_BAD_EXE_FORMAT},
        {"empty name", u"", 0, ERROR_INVALID_PARAMETER},
        {"unknown flag", kSoftHsmModuleW, 0x2, ERROR_INVALID_PARAMETER},
        {"lone surrogate", lone, 0, ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(nullptr, LoadLibraryExW(c.name.c_str(), nullptr, c.flags));
        EXPECT_EQ(c.error, GetLastError());
    }
    EXPECT_EQ(nullptr, LoadLibraryW(nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(nullptr, GetModuleHandleW(u"libzelvane-none.so"));
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
    EXPECT_FALSE(FreeLibrary(nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_EQ(nullptr, GetProcAddress(nullptr, "C_GetFunctionList"));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(LibLoader, SystemDirectoryIsTheSettingOrTheSystemModuleFolder)
{
    WCHAR buffer[MAX_PATH];
    {
        ScopedSetting folder("ZELVANE_PKCS11_DIR", "/opt/tokens/pkcs11");
        EXPECT_EQ(18u, GetSystemDirectoryW(buffer, MAX_PATH));
        EXPECT_EQ(u"/opt/tokens/pkcs11", std::u16string(buffer));
        // Too small: the size needed with the terminator, the buffer untouched.
        buffer[0] = u'?';
        EXPECT_EQ(19u, GetSystemDirectoryW(buffer, 18));
        EXPECT_EQ(u'?', buffer[0]);
        EXPECT_EQ(19u, GetSystemDirectoryW(nullptr, 0));
    }
    ScopedSetting unset("ZELVANE_PKCS11_DIR", nullptr);
    std::string expected = P11KitModuleFolder();
    ASSERT_FALSE(expected.empty());
    UINT cch = GetSystemDirectoryW(buffer, MAX_PATH);
    EXPECT_EQ(expected.size(), cch);
    EXPECT_EQ(Wide(expected), std::u16string(buffer));
}

} // namespace
