/*
 * Registers and unregisters COM classes and type libraries from scripts and descriptions, then
 * compares the resulting registry keys as text. Most checks go the same way: Run or a type library
 * call changes the registry, Tree opens a key, and Dump flattens it into lines that are compared
 * whole or searched. The tests share the process environment, which the fixture points at a new
 * temporary directory before each test and resets afterwards. Expected texts therefore count on
 * starting from an empty registry and on the enumeration order Dump keeps.
 */
#include "platform/com/Registrar.h"

#include "platform/core/WinError.h"
#include "platform/registry/Registry.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

// The whole subtree of a key as "path=value" lines (default value "@", named ones "@name"),
// in enumeration order, so a test compares one text.
void Dump(HKEY hKey, const std::u16string& prefix, std::string& out)
{
    // Values come before subkeys, so a key's own values stand directly below its path line and
    // above its children. Changing that order changes the expected texts.
    for (DWORD i = 0;; ++i) {
        WCHAR name[REG_MAX_KEY_NAME + 1];
        BYTE data[1024];
        // On entry cch and cb hold the buffer sizes, and the call overwrites them with the lengths
        // found. They have to be set again for each value, or a short name would shrink the room
        // for the next one.
        DWORD cch = REG_MAX_KEY_NAME + 1, type = 0, cb = sizeof data;
        if (RegEnumValueW(hKey, i, name, &cch, nullptr, &type, data, &cb) != ERROR_SUCCESS) break;
        std::string line;
        for (char16_t c : prefix + u"@" + std::u16string(name, cch))
            line += static_cast<char>(c);
        line += "=";
        if (type == REG_SZ) {
            // Takes the UTF-16 text as little-endian byte pairs and keeps the low byte of each.
            // Zero pairs are left out, which drops the terminator stored with the string.
            for (DWORD k = 0; k + 1 < cb; k += 2)
                if (data[k] != 0 || data[k + 1] != 0) line += static_cast<char>(data[k]);
        } else if (type == REG_DWORD) {
            // Puts the four bytes together with the lowest first: 0x20191 is stored as 91 01 02 00
            // and comes out as d131473.
            line += "d" + std::to_string(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24);
        } else {
            // Other types show just their size, so the three bytes of 00FF10 read as b3 and their
            // content isn't compared.
            line += "b" + std::to_string(cb);
        }
        out += line + "\n";
    }
    for (DWORD i = 0;; ++i) {
        WCHAR name[REG_MAX_KEY_NAME + 1];
        DWORD cch = REG_MAX_KEY_NAME + 1;
        if (RegEnumKeyExW(hKey, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY hSub = nullptr;
        // ASSERT_EQ leaves the function with a plain return, which is why Dump is void and hands
        // its text back through out.
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(hKey, name, 0, KEY_READ, &hSub));
        const std::u16string path = prefix + std::u16string(name, cch);
        std::string line;
        for (char16_t c : path)
            line += static_cast<char>(c);
        // The path gets a line of its own even if the key holds nothing; without it an empty key
        // such as Programmable would not show.
        out += line + "\n";
        Dump(hSub, path + u"\\", out);
        RegCloseKey(hSub);
    }
}

// googletest builds a new fixture object for each test, so m_dir is a new directory every time and
// no test sees another's keys.
class Registrar : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        setenv("ZELVANE_HOME", m_dir.Path().c_str(), 1);
        // A value inherited from the calling environment would make the machine-wide writes fail
        // in tests that expect them to work.
        unsetenv("ZELVANE_HKLM_READONLY");
    }
    void TearDown() override
    {
        unsetenv("ZELVANE_HOME");
        unsetenv("ZELVANE_HKLM_READONLY");
    }

    // A missing key gives "(none)" and an existing but empty one gives "". The tests for NoRemove
    // and for type library removal depend on that difference.
    static std::string Tree(HKEY root, const char16_t* path)
    {
        HKEY hKey = nullptr;
        if (RegOpenKeyExW(root, path, 0, KEY_READ, &hKey) != ERROR_SUCCESS) return "(none)";
        std::string out;
        Dump(hKey, u"", out);
        RegCloseKey(hKey);
        return out;
    }
    static HRESULT Run(const char16_t* script, BOOL bRegister)
    {
        // The MODULE text has a quote, a space and braces in it, all of which mean something in a
        // script. It must arrive in the registry unchanged, so replaced text may not be parsed as
        // script again.
        static const REGISTRAR_REPLACEMENT kReplacements[] = {
            {u"MODULE", u"/opt/it's {odd}/lib.so"},
            {u"APPID", u"{11111111-2222-3333-4444-555555555555}"}};
        return RegistrarRunScript(script, kReplacements, 2, bRegister);
    }

    TempDir m_dir;
};

// Covers the syntax in one script: '' for a quote inside a quoted text, %% for a percent sign,
// numbers in hex and decimal, and both key modifiers. Several tests register it, so changing a key
// here affects their expected trees too.
const char16_t kThingScript[] = uR"(
HKCR
{
    Thing.Object.1 = s 'Thing Object'
    {
        CLSID = s '{01234567-89AB-CDEF-0123-456789ABCDEF}'
    }
    NoRemove CLSID
    {
        ForceRemove {01234567-89AB-CDEF-0123-456789ABCDEF} = s 'Thing''s Class'
        {
            ForceRemove 'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
                val Flags = d '0x20191'
                val Level = d '7'
                val Blob = b '00FF10'
            }
            AppID = s '%APPID%'
            Percent = s '100%%'
        }
    }
}
)";

TEST_F(Registrar, RegistersTheScriptsTreeWithReplacementsAndQuotedQuotes)
{
    ASSERT_EQ(S_OK, Run(kThingScript, TRUE));
    // Values are expected in name order, Blob to ThreadingModel, although the script lists
    // ThreadingModel first. The script writes to HKCR, and the keys are looked up below the
    // machine's Software\Classes, where they have to land.
    EXPECT_EQ("{01234567-89AB-CDEF-0123-456789ABCDEF}\n"
              "{01234567-89AB-CDEF-0123-456789ABCDEF}\\@=Thing's Class\n"
              "{01234567-89AB-CDEF-0123-456789ABCDEF}\\AppID\n"
              "{01234567-89AB-CDEF-0123-456789ABCDEF}\\AppID\\@={11111111-2222-3333-4444-"
              "555555555555}\n"
              "{01234567-89AB-CDEF-0123-456789ABCDEF}\\InprocServer32\n"
              "{01234567-89AB-CDEF-0123-456789ABCDEF}\\InprocServer32\\@=/opt/it's {odd}/lib.so\n"
              "{01234567-89AB-CDEF-0123-456789ABCDEF}\\InprocServer32\\@Blob=b3\n"
              "{01234567-89AB-CDEF-0123-456789ABCDEF}\\InprocServer32\\@Flags=d131473\n"
              "{01234567-89AB-CDEF-0123-456789ABCDEF}\\InprocServer32\\@Level=d7\n"
              "{01234567-89AB-CDEF-0123-456789ABCDEF}\\InprocServer32\\@ThreadingModel=Apartment\n"
              "{01234567-89AB-CDEF-0123-456789ABCDEF}\\Percent\n"
              "{01234567-89AB-CDEF-0123-456789ABCDEF}\\Percent\\@=100%\n"
              "{01234567-89AB-CDEF-0123-456789ABCDEF}\\Programmable\n",
              Tree(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID"));
    EXPECT_EQ("@=Thing Object\nCLSID\nCLSID\\@={01234567-89AB-CDEF-0123-456789ABCDEF}\n",
              Tree(HKEY_CLASSES_ROOT, u"Thing.Object.1"));
}

TEST_F(Registrar, ForceRemoveReplacesTheOldSubtree)
{
    HKEY hKey = nullptr;
    // Creates the missing parents as well, so the class key already exists with a nested subtree.
    // ForceRemove then has to delete more than a single leaf key.
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_CLASSES_ROOT,
                              u"CLSID\\{01234567-89AB-CDEF-0123-456789ABCDEF}\\Stale\\Deep", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr));
    RegCloseKey(hKey);
    ASSERT_EQ(S_OK, Run(kThingScript, TRUE));
    const std::string tree =
        Tree(HKEY_CLASSES_ROOT, u"CLSID\\{01234567-89AB-CDEF-0123-456789ABCDEF}");
    EXPECT_EQ(std::string::npos, tree.find("Stale")) << tree;
    EXPECT_NE(std::string::npos, tree.find("InprocServer32")) << tree;
}

TEST_F(Registrar, UnregisteringKeepsNoRemoveKeysAndOthersEntries)
{
    HKEY hKey = nullptr;
    // A sibling below CLSID stands for a class some other module registered.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{OTHER}", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &hKey, nullptr));
    RegCloseKey(hKey);
    ASSERT_EQ(S_OK, Run(kThingScript, TRUE));
    ASSERT_EQ(S_OK, Run(kThingScript, FALSE));
    // CLSID itself survives through NoRemove, with the foreign entry as its one remaining child.
    // Thing.Object.1 has no such modifier and goes together with its subkey.
    EXPECT_EQ("{OTHER}\n", Tree(HKEY_CLASSES_ROOT, u"CLSID"));
    EXPECT_EQ("(none)", Tree(HKEY_CLASSES_ROOT, u"Thing.Object.1"));
    // A second removal finds nothing to remove and is no failure.
    EXPECT_EQ(S_OK, Run(kThingScript, FALSE));
    // A NoRemove key stays even when it is left empty.
    ASSERT_EQ(S_OK, Run(u"HKCU { NoRemove Keep { Inner } }", TRUE));
    ASSERT_EQ(S_OK, Run(u"HKCU { NoRemove Keep { Inner } }", FALSE));
    EXPECT_EQ("", Tree(HKEY_CURRENT_USER, u"Keep"));
}

TEST_F(Registrar, DeleteRemovesAKeyWhenRegistering)
{
    // Old gets a child first, so Delete has to remove a whole subtree.
    ASSERT_EQ(S_OK, Run(u"HKCU { Old { Child = s 'x' } }", TRUE));
    ASSERT_EQ(S_OK, Run(u"HKCU { Delete Old New }", TRUE));
    // The empty path dumps the root of the user's hive, so this also shows that nothing besides
    // New was left there.
    EXPECT_EQ("New\n", Tree(HKEY_CURRENT_USER, u""));
}

TEST_F(Registrar, MalformedScriptsWriteNothing)
{
    // Each script starts with a valid Good key and goes wrong after it. A registrar that wrote
    // while it was still parsing would leave Good behind, so the whole text has to be checked
    // before the first write. 4294967296 is 2^32, one more than a DWORD can hold.
    const char16_t* const kBad[] = {
        u"HKCR { Good = s 'x' } HKXX { Bad }",          // unknown root
        u"HKCR { Good = s 'x' Bad = s 'unterminated }", // open quote
        u"HKCR { Good = s 'x' Bad = q 'type' }",        // unknown value type
        u"HKCR { Good = s 'x' Bad = s '%NOSUCH%' }",    // replacement nobody gave
        u"HKCR { Good = s 'x' Bad = d '4294967296' }",  // number past 32 bits
        u"HKCR { Good = s 'x' Bad = d '12z' }",         // not a number
        u"HKCR { Good = s 'x' Bad = b 'ABC' }",         // odd hex
        u"HKCR { Good = s 'x' { val = s 'y' } ",        // no closing brace, val without name
        u"HKCR { Good = s 'x' } }",                     // stray brace
        u"HKCR { Good = s 'x' 'a\\b' }",                // a path where a name belongs
    };
    for (const char16_t* script : kBad) {
        std::string narrow;
        for (const char16_t* p = script; *p != 0; ++p)
            narrow += static_cast<char>(*p);
        SCOPED_TRACE(narrow);
        EXPECT_EQ(DISP_E_EXCEPTION, Run(script, TRUE));
        EXPECT_EQ("(none)", Tree(HKEY_CLASSES_ROOT, u"Good"));
    }
}

TEST_F(Registrar, ReadOnlyMachineFailsWithAccessDeniedWhileTheUsersClassesTakeIt)
{
    setenv("ZELVANE_HKLM_READONLY", "1", 1);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), Run(kThingScript, TRUE));
    HKEY hClasses = nullptr;
    // The override needs an open key to map to, and the user's Software\Classes may not exist yet.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &hClasses, nullptr));
    // From here on HKCR means the user's classes, so the same script avoids the read-only machine
    // branch. The handle is closed before the script runs, so the mapping may not depend on it.
    ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CLASSES_ROOT, hClasses));
    RegCloseKey(hClasses);
    EXPECT_EQ(S_OK, Run(kThingScript, TRUE));
    // Null restores the normal meaning of HKCR. The mapping holds for the whole process, so later
    // tests would inherit it, and the merged view could not be read below.
    ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr));
    EXPECT_NE("(none)", Tree(HKEY_CURRENT_USER, u"Software\\Classes\\Thing.Object.1"));
    // Read back through the merged view, the user's key is the one seen.
    EXPECT_NE("(none)", Tree(HKEY_CLASSES_ROOT, u"Thing.Object.1"));
}

const IID kLibId = {0x7C927B61, 0xDB29, 0x43D8, {0xBC, 0xF2, 0x34, 0xD2, 0x60, 0x4D, 0xC9, 0xC1}};
// The last eight bytes print as two and then six, so this id becomes
// {11111111-1111-1111-0101-010101010101} in key names.
const IID kItfA = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
const IID kItfB = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
const TYPELIB_INTERFACE kInterfaces[] = {{&kItfA, u"IA"}, {&kItfB, u"IB"}};
// The closing 2 is the number of entries in kInterfaces and has to grow with that array.
const TYPELIB_DESCRIPTION kLib = {&kLibId, u"ThingLib", nullptr, 1, 0, 0, 0, kInterfaces, 2};

TEST_F(Registrar, TypeLibraryKeysAndTheirRemoval)
{
    // No help directory is passed, and HELPDIR is expected to be the module's own directory,
    // /opt/things.
    ASSERT_EQ(S_OK, RegisterTypeLib(&kLib, u"/opt/things/thing.so", nullptr));
    EXPECT_EQ("1.0\n1.0\\@=ThingLib\n1.0\\@FLAGS=0\n1.0\\@HELPDIR=/opt/things\n1.0\\0\n"
              "1.0\\0\\win64\n1.0\\0\\win64\\@=/opt/things/thing.so\n",
              Tree(HKEY_LOCAL_MACHINE,
                   u"Software\\Classes\\TypeLib\\{7C927B61-DB29-43D8-BCF2-34D2604DC9C1}"));
    EXPECT_EQ("@=IA\nProxyStubClsid\nProxyStubClsid\\@={00020424-0000-0000-C000-000000000046}\n"
              "ProxyStubClsid32\nProxyStubClsid32\\@={00020424-0000-0000-C000-000000000046}\n"
              "TypeLib\nTypeLib\\@={7C927B61-DB29-43D8-BCF2-34D2604DC9C1}\nTypeLib\\@Version=1.0\n",
              Tree(HKEY_CLASSES_ROOT, u"Interface\\{11111111-1111-1111-0101-010101010101}"));
    // An interface another library took over since stays registered.
    HKEY hKey = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_CLASSES_ROOT,
                            u"Interface\\{22222222-2222-2222-0202-020202020202}\\TypeLib", 0,
                            KEY_ALL_ACCESS, &hKey));
    const char16_t other[] = u"{00000000-0000-0000-0000-000000000001}";
    // sizeof counts bytes and includes the terminator, as REG_SZ data should: 39 characters make
    // 78 bytes.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(hKey, nullptr, 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(other), sizeof other));
    RegCloseKey(hKey);
    ASSERT_EQ(S_OK, UnRegisterTypeLib(&kLib, SYS_WIN64));
    // IA is gone, while IB keeps all its keys because its TypeLib value now names a different
    // library. Removal has to compare that value before it deletes an interface.
    EXPECT_EQ("{22222222-2222-2222-0202-020202020202}\n"
              "{22222222-2222-2222-0202-020202020202}\\@=IB\n"
              "{22222222-2222-2222-0202-020202020202}\\ProxyStubClsid\n"
              "{22222222-2222-2222-0202-020202020202}\\ProxyStubClsid\\@={00020424-0000-0000-C000-"
              "000000000046}\n"
              "{22222222-2222-2222-0202-020202020202}\\ProxyStubClsid32\n"
              "{22222222-2222-2222-0202-020202020202}\\ProxyStubClsid32\\@={00020424-0000-0000-"
              "C000-000000000046}\n"
              "{22222222-2222-2222-0202-020202020202}\\TypeLib\n"
              "{22222222-2222-2222-0202-020202020202}\\TypeLib\\@={00000000-0000-0000-0000-"
              "000000000001}\n"
              "{22222222-2222-2222-0202-020202020202}\\TypeLib\\@Version=1.0\n",
              Tree(HKEY_CLASSES_ROOT, u"Interface"));
    // The library's own key is removed, but the shared TypeLib parent stays, empty.
    EXPECT_EQ("", Tree(HKEY_CLASSES_ROOT, u"TypeLib"));

    // The per-user variants do the same below HKCU, so the machine branch isn't needed for them.
    ASSERT_EQ(S_OK, RegisterTypeLibForUser(&kLib, u"/home/u/thing.so", u"/home/u"));
    EXPECT_NE("(none)", Tree(HKEY_CURRENT_USER, u"Software\\Classes\\TypeLib\\{7C927B61-DB29-"
                                                u"43D8-BCF2-34D2604DC9C1}\\1.0\\0\\win64"));
    ASSERT_EQ(S_OK, UnRegisterTypeLibForUser(&kLib, SYS_WIN64));
    EXPECT_EQ("", Tree(HKEY_CURRENT_USER, u"Software\\Classes\\TypeLib"));
}

} // namespace
