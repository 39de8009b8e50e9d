/*
 * Checks the library-loading layer: loading and freeing modules, finding functions and modules,
 * and the last error each kind of failure leaves. Several tests load the real SoftHSM module,
 * compare handles obtained in different ways, and give back each reference they took with
 * FreeLibrary. The tests of the system directory change ZELVANE_PKCS11_DIR for one scope and then
 * see which folder the layer reports or searches. Builtin libraries come last: resolver functions
 * are registered under names first and then loaded through those names.
 */
#include "platform/loader/LibLoader.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/support/TempDir.h"
#include "tests/support/WideText.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// The system's PKCS#11 module folder as p11-kit's own configuration names it.
std::string P11KitModuleFolder()
{
    // The pclose deleter closes the pipe on each return path. When pkg-config is absent the shell
    // writes nothing to the pipe, so fgets gives null and the folder comes back empty.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(
        popen("pkg-config --variable=p11_module_path p11-kit-1", "r"), pclose);
    char line[512] = {0};
    if (!pipe || fgets(line, sizeof line, pipe.get()) == nullptr) return {};
    std::string folder(line);
    // pkg-config ends its line with a newline, which would spoil the later comparison of length
    // and text.
    while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r'))
        folder.pop_back();
    return folder;
}

TEST(LibLoader, LoadsBindsAndFreesARealModule)
{
    HMODULE hModule = LoadLibraryW(kSoftHsmModuleW);
    ASSERT_NE(nullptr, hModule) << GetLastError();
    EXPECT_NE(nullptr, GetProcAddress(hModule, "C_GetFunctionList"));
    // This lookup takes no reference, so the single FreeLibrary below balances the single load.
    EXPECT_EQ(hModule, GetModuleHandleW(kSoftHsmModuleW));

    // Cleared first, so that the code read below can only come from this failed lookup.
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
    // A bare name has no folder, so with this flag the search has to use the folder from the
    // setting. The handle equals that of the full path because both name one loaded module.
    HMODULE hModule = LoadLibraryExW(u"libsofthsm2.so", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(nullptr, hModule) << GetLastError();
    EXPECT_EQ(hModule, GetModuleHandleW(kSoftHsmModuleW));
    EXPECT_TRUE(FreeLibrary(hModule));
}

TEST(LibLoader, FailuresCarryTheWindowsLastError)
{
    TempDir dir;
    std::string text = dir.Path() + "/not-a-library.so";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // loader opens it.
    std::ofstream(text) << "plain text\n";
    // 0xD800 opens a surrogate pair that u'x' cannot close, so the name is not valid UTF-16.
    const char16_t lone[] = {u'/', 0xD800, u'x', 0};
    // The unknown flag is paired with a module that does load, so its refusal can only come from
    // the flag. The two missing names differ in that one has a path and the other is bare.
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
        // Without the reset, the second missing-file row could pass on the code left by the first.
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
        // The result leaves out the terminator: /opt (4), /tokens (7) and /pkcs11 (7) make 18.
        EXPECT_EQ(18u, GetSystemDirectoryW(buffer, MAX_PATH));
        EXPECT_EQ(u"/opt/tokens/pkcs11", std::u16string(buffer));
        // Too small: the size needed with the terminator, the buffer untouched.
        buffer[0] = u'?';
        // 18 places hold the text but not its terminator. The answer 19 is larger than the size
        // passed in, which is how a caller tells a short buffer from success.
        EXPECT_EQ(19u, GetSystemDirectoryW(buffer, 18));
        EXPECT_EQ(u'?', buffer[0]);
        EXPECT_EQ(19u, GetSystemDirectoryW(nullptr, 0));
    }
    // With the setting absent, the layer has to fall back to the folder p11-kit names.
    ScopedSetting unset("ZELVANE_PKCS11_DIR", nullptr);
    std::string expected = P11KitModuleFolder();
    // An empty answer from pkg-config leaves nothing to compare with, so the test stops here.
    ASSERT_FALSE(expected.empty());
    UINT cch = GetSystemDirectoryW(buffer, MAX_PATH);
    EXPECT_EQ(expected.size(), cch);
    EXPECT_EQ(Wide(expected), std::u16string(buffer));
}

} // namespace

namespace {

std::u16string ModuleFileName(HMODULE h)
{
    WCHAR buffer[4096];
    DWORD n = GetModuleFileNameW(h, buffer, 4096);
    return std::u16string(buffer, n);
}

bool EndsWith(const std::u16string& text, const std::u16string& tail)
{
    // The size test must come first: with a tail longer than the text the unsigned subtraction
    // would wrap, and compare would throw std::out_of_range.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

TEST(LibLoader, ModulesAreFoundByAddressAndName)
{
    char self[4096] = {0};
    // readlink writes no terminator, so the last byte of the zeroed buffer is kept out of its
    // reach.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(Wide(self), ModuleFileName(nullptr));
    // Code of the program is the program's module.
    EXPECT_EQ(GetModuleHandleW(nullptr), ZelvaneThisModule());
    EXPECT_EQ(Wide(self), ModuleFileName(ZelvaneThisModule()));

    // The layer is a library of its own: one copy of its state whatever loads it.
    HMODULE hPlatform = nullptr;
    // An address inside a library selects its module. The unchanged-refcount flag means no
    // reference is taken, so hPlatform is not freed.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                       GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(&GetModuleFileNameW), &hPlatform));
    EXPECT_NE(ZelvaneThisModule(), hPlatform);
    EXPECT_TRUE(EndsWith(ModuleFileName(hPlatform), u"/libzelvane-platform.so"));

    HMODULE hModule = LoadLibraryW(kSoftHsmModuleW);
    ASSERT_NE(nullptr, hModule);
    HMODULE hCounted = nullptr;
    // Without the unchanged-refcount flag this lookup adds a reference. Freeing hCounted gives it
    // back, and hModule stays usable until its own FreeLibrary.
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
        reinterpret_cast<LPCWSTR>(GetProcAddress(hModule, "C_GetFunctionList")), &hCounted));
    EXPECT_EQ(hModule, hCounted);
    EXPECT_TRUE(FreeLibrary(hCounted));
    EXPECT_EQ(Wide(kSoftHsmModule), ModuleFileName(hModule));
    EXPECT_TRUE(FreeLibrary(hModule));

    // A buffer too small keeps a cut, terminated path.
    WCHAR small[5];
    // Four characters and the terminator fill the five places. A result equal to the buffer size
    // is the sign of a cut path.
    EXPECT_EQ(5u, GetModuleFileNameW(nullptr, small, 5));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(Wide(std::string(self, 4)), std::u16string(small));

    // The non-null start value shows that a failed lookup writes null to the handle.
    HMODULE hNone = reinterpret_cast<HMODULE>(1);
    int onStack = 0;
    EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                    reinterpret_cast<LPCWSTR>(&onStack), &hNone));
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
    EXPECT_EQ(nullptr, hNone);
    EXPECT_FALSE(GetModuleHandleExW(0x100, nullptr, &hNone));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

namespace {

// Each N gives a separate function with its own static, so the number behind the returned pointer
// tells which resolver answered. The pointer leads to an int, so it may be read but not called.
template <int N> FARPROC NumberedResolver(LPCSTR lpProcName)
{
    static int value = N;
    return std::string(lpProcName) == "Value" ? reinterpret_cast<FARPROC>(&value) : nullptr;
}

// Builtins by name and by their name in the system directory, and room for more than four.
TEST(LibLoader, BuiltinsByNameAndInTheSystemDirectory)
{
    ScopedSetting folder("ZELVANE_PKCS11_DIR", "/opt/Tokens");
    const BUILTIN_PROC_RESOLVER resolvers[] = {NumberedResolver<1>, NumberedResolver<2>,
                                               NumberedResolver<3>, NumberedResolver<4>,
                                               NumberedResolver<5>, NumberedResolver<6>};
    // Pairs BuiltinA.dll with the value 1 and so on, up to BuiltinF.dll with 6.
    for (int i = 0; i < 6; ++i) {
        std::u16string name =
            u"Builtin" + std::u16string(1, static_cast<char16_t>(u'A' + i)) + u".dll";
        ASSERT_TRUE(RegisterBuiltinLibrary(name.c_str(), resolvers[i])) << i;
    }
    struct Row {
        const WCHAR* name;
        int value; // 0: not a builtin
    };
    // Matching ignores letter case, the kind of slash and a doubled slash. Once a path is given
    // its folder counts too, so the same file name in another folder or in a subfolder is not the
    // builtin.
    const Row rows[] = {
        {u"builtina.dll", 1},
        {u"/opt/Tokens/BuiltinF.dll", 6},
        {u"/opt/tokens\\builtinc.dll", 3},
        {u"/opt/Tokens//BuiltinD.dll", 4},
        {u"/opt/Other/BuiltinA.dll", 0},
        {u"/opt/Tokens/sub/BuiltinA.dll", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "row " << &row - rows);
        HMODULE h = LoadLibraryW(row.name);
        if (row.value == 0) {
            EXPECT_EQ(nullptr, h);
            continue;
        }
        ASSERT_NE(nullptr, h);
        auto* value = reinterpret_cast<int*>(GetProcAddress(h, "Value"));
        ASSERT_NE(nullptr, value);
        EXPECT_EQ(row.value, *value);
        EXPECT_TRUE(FreeLibrary(h));
    }
}

} // namespace
