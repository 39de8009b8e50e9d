// The seal maker's control through the container harness, as an installer and a page use it,
// and its class object asked for aggregation directly.
#include "activex/TesselAgentCtl.h"
#include "platform/com/ComApi.h"
#include "platform/loader/LibLoader.h"
#include "platform/registry/Registry.h"
#include "tests/support/FileContents.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/support/TempDir.h"
#include "tests/support/TrustedFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The three identifiers in registry spelling, braces included. The tests paste them into key paths
// and expected answers, so they have to change together with the control's own.
const std::string kClsid = "{34BA8F2A-7C92-4A4A-8450-AAD0571CD2DE}";
const std::string kLibId = "{7C927B61-DB29-43D8-BCF2-34D2604DC9C1}";
const std::string kIid = "{B8668573-DA43-4301-81D9-519AEED1D556}";

// code stays -1 when the program did not exit by itself, for example when a signal ended it; out
// holds its standard output and error together.
struct Result {
    int code = -1;
    std::string out;
};

// Each test gets a temporary folder with the script, the captured output and a home that serves as
// the program's root. The home outlasts a single Run, so a test can inspect what the program left
// there, and a test with several rows has to delete it between them.
class OrvellaControl : public testing::Test {
protected:
    std::string File(const std::string& name) const { return m_dir.Path() + "/" + name; }
    std::string Home() const { return File("home"); }

    // Runs a harness script (@CONTROL@ and @DIR@ stand for the control's path and folder);
    // env adds settings to the program's environment.
    Result Run(std::string text, const std::string& env = "",
               const std::string& control = ZELVANE_CONTROL)
    {
        const std::string dir = std::filesystem::path(control).parent_path().string();
        // Searches from the start after each replacement, so a path containing the placeholder
        // itself would never let the loop end. The 9 and the 5 are the lengths of the two
        // placeholders.
        for (size_t at; (at = text.find("@CONTROL@")) != std::string::npos;)
            text.replace(at, 9, control);
        for (size_t at; (at = text.find("@DIR@")) != std::string::npos;)
            text.replace(at, 5, dir);
        // The stream is a temporary, closed at the end of this statement, so the script is
        // completely written before the program starts.
        std::ofstream(File("script")) << text;
        // env is placed unquoted among the shell's variable assignments, so callers quote their
        // own values. Input comes from /dev/null, so the program cannot wait for a terminal.
        const std::string command = "LANG=C LSAN_OPTIONS=suppressions=" ZELVANE_LSAN_SUPPRESSIONS
                                    " ZELVANE_HOME='" +
                                    Home() + "' " + env + " " ZELVANE_AXHOST_PROGRAM " '" +
                                    File("script") + "' >" + File("out") + " 2>&1 </dev/null";
        Result r;
        const int status = std::system(command.c_str());
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadFile(File("out"));
        return r;
    }

    // The root certificates installed into the machine's registry under the test's root.
    DWORD InstalledRoots()
    {
        // The registry calls below run in the test's own process, which therefore needs the same
        // root that Run gives to the harness.
        setenv("ZELVANE_HOME", Home().c_str(), 1);
        HKEY hKey = nullptr;
        DWORD subkeys = 0;
        // A key that does not exist leaves the count at 0, the answer for a machine without
        // installed roots.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          u"SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates", 0,
                          KEY_READ, &hKey) == ERROR_SUCCESS) {
            RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr);
            RegCloseKey(hKey);
        }
        // Removed again, so that the setting does not leak into later tests.
        unsetenv("ZELVANE_HOME");
        return subkeys;
    }

    TempDir m_dir;
};

// The keys as the harness prints them: "=" is a key's default value, "=NAME" its value NAME.
std::string ClassKeys()
{
    // The placeholders stay in the text, so the result is only usable in a script that goes
    // through Run.
    return "{\"=\":\"TesselAgent Class\",\"InprocServer32\":{\"=\":\"@CONTROL@\","
           "\"=ThreadingModel\":\"Apartment\"},\"ProgID\":{\"=\":\"Orvella.TesselAgent.1\"},"
           "\"Programmable\":{},\"TypeLib\":{\"=\":\"" +
           kLibId + "\"},\"VersionIndependentProgID\":{\"=\":\"Orvella.TesselAgent\"}}";
}

// Six script lines, each with the expected content first and the registry query after it: the
// class, its versioned and its version-independent ProgID, the AppID key, the type library and the
// interface.
std::string Registered(const std::string& classes)
{
    // Leaves the JSON string open; each line below adds its subkey and closes it. Four backslashes
    // in the source are two in the script and, once the JSON is read, one in the key path.
    const std::string at = "{\"function\":\"@registry\",\"key\":\"" + classes;
    return "= " + ClassKeys() + " " + at + "\\\\CLSID\\\\" + kClsid +
           "\"}\n"
           "= {\"=\":\"TesselAgent Class\",\"CLSID\":{\"=\":\"" +
           kClsid + "\"}} " + at +
           "\\\\Orvella.TesselAgent.1\"}\n"
           "= {\"=\":\"TesselAgent Class\",\"CLSID\":{\"=\":\"" +
           kClsid + "\"},\"CurVer\":{\"=\":\"Orvella.TesselAgent.1\"}} " + at +
           "\\\\Orvella.TesselAgent\"}\n"
           "= {\"Orvella\":{\"=\":\"Orvella\"},\"Orvella.DLL\":{\"=AppID\":\"Orvella\"}} " +
           at +
           "\\\\AppID\"}\n"
           "= {\"1.0\":{\"=\":\"OrvellaLib\",\"=FLAGS\":\"0\",\"=HELPDIR\":\"@DIR@\",\"0\":"
           "{\"win64\":{\"=\":\"@CONTROL@\"}}}} " +
           at + "\\\\TypeLib\\\\" + kLibId +
           "\"}\n"
           "= {\"=\":\"ITesselAgent\",\"ProxyStubClsid\":{\"=\":\"{00020424-0000-0000-C000-"
           "000000000046}\"},\"ProxyStubClsid32\":{\"=\":\"{00020424-0000-0000-C000-"
           "000000000046}\"},\"TypeLib\":{\"=\":\"" +
           kLibId + "\",\"=Version\":\"1.0\"}} " + at + "\\\\Interface\\\\" + kIid + "\"}\n";
}

std::string Unregistered(const std::string& classes)
{
    // Asks for the same six places, each expected to answer 0x80070002, the HRESULT of
    // ERROR_FILE_NOT_FOUND. For the AppID only the Orvella subkey is queried, so an AppID key that
    // remains does not count as a failure.
    std::string out;
    // The std::string wrappers give all elements one type, without which the braced list could not
    // be deduced.
    for (const std::string& key :
         {"\\\\CLSID\\\\" + kClsid, std::string("\\\\Orvella.TesselAgent.1"),
          std::string("\\\\Orvella.TesselAgent"), std::string("\\\\AppID\\\\Orvella"),
          "\\\\TypeLib\\\\" + kLibId, "\\\\Interface\\\\" + kIid})
        out += "{\"function\":\"@registry\",\"key\":\"" + classes + key +
               "\",\"expect\":\"0x80070002\"}\n";
    return out;
}

// Both roots are already escaped for JSON, as the helpers above insert them into a script
// unchanged.
const std::string kMachine = "HKLM\\\\Software\\\\Classes";
const std::string kUser = "HKCU\\\\Software\\\\Classes";

TEST_F(OrvellaControl, RegistrationWritesTheClassKeysAndUnregistrationOnlyRemovesThem)
{
    // One script covers the whole cycle. After registering, the user's Software\Classes must not
    // exist; after unregistering, the six entries are gone, while the shared CLSID key is still
    // there and empty.
    const Result r =
        Run("! {\"function\":\"@register\",\"path\":\"@CONTROL@\"}\n" + Registered(kMachine) +
            "{\"function\":\"@registry\",\"key\":\"HKCU\\\\Software\\\\Classes\","
            "\"expect\":\"0x80070002\"}\n"
            "! {\"function\":\"@unregister\",\"path\":\"@CONTROL@\"}\n" +
            Unregistered(kMachine) +
            "= {} {\"function\":\"@registry\",\"key\":\"HKLM\\\\Software\\\\Classes"
            "\\\\CLSID\"}\n");
    EXPECT_EQ(0, r.code) << r.out;
    // The chains installed by the registration stay.
    EXPECT_GT(InstalledRoots(), 0u);
}

TEST_F(OrvellaControl, DllInstallPerUserForTheMachineAndUninstalling)
{
    // The rows pin down how the command line is read: USER and user both select the current user,
    // so case does not matter, while users selects the machine, so a mere prefix is not enough.
    const struct {
        const char* name;
        std::string script;
        DWORD roots; // whether certificates are installed
    } cases[] = {
        {"\"USER\" registers for the current user",
         "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":true,\"cmdline\":"
         "\"USER\"}\n" +
             Registered(kUser) + Unregistered(kMachine) +
             "= \"agent\" {\"function\":\"@create\",\"progid\":\"Orvella.TesselAgent\","
             "\"name\":\"agent\"}\n"
             "! {\"function\":\"@release\",\"object\":\"agent\"}\n"
             "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":false,\"cmdline\":"
             "\"user\"}\n" +
             Unregistered(kUser),
         1},
        {"\"users\" registers for the machine",
         "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":true,\"cmdline\":"
         "\"users\"}\n" +
             Registered(kMachine) + Unregistered(kUser),
         1},
        {"uninstalling only unregisters",
         "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":false}\n" +
             Unregistered(kMachine),
         0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Every row starts from an empty registry. Otherwise the last one, which expects no
        // certificates, would find those of the rows before it.
        std::filesystem::remove_all(Home());
        const Result r = Run(row.script);
        EXPECT_EQ(0, r.code) << r.out;
        // Compares presence, not number, so adding or removing a chain does not break the test. In
        // the first row the certificates must outlast the uninstall.
        EXPECT_EQ(row.roots != 0, InstalledRoots() > 0);
    }
}

TEST_F(OrvellaControl, WithoutRightsToTheMachineOnlyPerUserRegistrationSucceeds)
{
    // 0x80070005 is access denied. The refused registration must leave none of the six entries
    // under the machine, and the per-user install that follows in the same script must still
    // succeed.
    const Result r = Run("{\"function\":\"@register\",\"path\":\"@CONTROL@\",\"expect\":"
                         "\"0x80070005\"}\n" +
                             Unregistered(kMachine) +
                             "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":"
                             "true,\"cmdline\":\"user\"}\n" +
                             Registered(kUser),
                         "ZELVANE_HKLM_READONLY=1");
    EXPECT_EQ(0, r.code) << r.out;
}

TEST_F(OrvellaControl, AFailingClassRegistrationStillInstallsTheChains)
{
    // A file where the user's hive belongs: nothing can be written for the user.
    std::filesystem::create_directories(Home() + "/registry");
    // A plain file with text that is no registry data takes the hive's place.
    std::ofstream(Home() + "/registry/HKEY_CURRENT_USER") << "not a hive";
    const Result r = Run("{\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":true,"
                         "\"cmdline\":\"user\"}\n");
    // Looks for the start of the code only: 0x8007 marks a wrapped Win32 error, and which one it
    // is does not matter here. The certificates are counted under the machine's key, which the
    // damaged user file does not touch.
    EXPECT_NE(std::string::npos, r.out.find("answered with error 0x8007")) << r.out;
    EXPECT_GT(InstalledRoots(), 0u);
}

// Creation by ProgID looks the class up in the registry, so the registration has to come first.
// The object is then known to later script lines as agent, until kRelease gives it up.
const char kCreate[] =
    "! {\"function\":\"@register\",\"path\":\"@CONTROL@\"}\n"
    "= \"agent\" "
    "{\"function\":\"@create\",\"progid\":\"Orvella.TesselAgent\",\"name\":\"agent\"}\n";
const char kRelease[] = "! {\"function\":\"@release\",\"object\":\"agent\"}\n";

TEST_F(OrvellaControl, SafeForScriptingOnItsInterfacesOnly)
{
    // Another open JSON object: each use below adds its own arguments and the closing brace.
    const std::string safety = "{\"function\":\"@safety\",\"object\":\"agent\",";
    // Bits 1 and 2 are the two IObjectSafety options, for the caller and for the data, so 3 means
    // both. Nothing is enabled at first. Mask 4 is refused as unknown, and so is 7, although it
    // includes the two supported bits. The last query names IClassFactory, which the object does
    // not offer, and expects E_NOINTERFACE.
    const Result r = Run(
        kCreate + ("= {\"supported\":3,\"enabled\":0} " + safety + "\"iid\":\"" + kIid + "\"}\n") +
        "= {\"supported\":3,\"enabled\":3} " + safety + "\"mask\":3,\"enabled\":3}\n" + safety +
        "\"mask\":4,\"enabled\":4,\"expect\":\"0x80004005\"}\n" + safety +
        "\"mask\":7,\"expect\":\"0x80004005\"}\n" + safety +
        "\"iid\":\"{00000001-0000-0000-C000-000000000046}\",\"expect\":\"0x80004002\"}\n" +
        kRelease);
    EXPECT_EQ(0, r.code) << r.out;
}

TEST_F(OrvellaControl, MethodsByNameAndDispidAndTheModuleBesideTheControl)
{
    // The lines depend on their order: GetLastErrorDesc describes the failure of the call before
    // it. The lower-case setp11name must find the same method as SetP11Name. Setting a library
    // that is not beside the control is expected to succeed; the error appears in GetSealCount and
    // UpdateSeal, which need it. 0x80020006 is COM's code for an unknown name.
    const Result r = Run(
        kCreate +
            std::string("{\"object\":\"agent\",\"function\":\"SetP11Name\",\"args\":[\"\"],"
                        "\"expect\":\"0x80070057\"}\n"
                        "= \"The parameter is incorrect.\\n(0x80070057)\" {\"object\":\"agent\","
                        "\"function\":\"GetLastErrorDesc\",\"dispid\":99}\n"
                        "! {\"object\":\"agent\",\"function\":\"SetCSPName\",\"dispid\":3,"
                        "\"args\":[\"ZELVANE SM2 CSP v1.0\"]}\n"
                        "! {\"object\":\"agent\",\"function\":\"setp11name\",\"dispid\":1,"
                        "\"args\":[\"libsofthsm2.so\"]}\n"
                        // In the PKCS#11 module folder, but not beside the control.
                        "{\"object\":\"agent\",\"function\":\"GetSealCount\",\"expect\":"
                        "\"0xA0071604\"}\n"
                        "{\"object\":\"agent\",\"function\":\"UpdateSeal\",\"dispid\":4,"
                        "\"expect\":\"0xA0071604\"}\n"
                        "= \"The PKCS11 library do not exist.\\n(0xa0071604)\" {\"object\":"
                        "\"agent\",\"function\":\"GetLastErrorDesc\"}\n"
                        "{\"object\":\"agent\",\"function\":\"Nothing\",\"expect\":"
                        "\"0x80020006\"}\n") +
            kRelease,
        "ZELVANE_PKCS11_DIR=/usr/lib/softhsm");
    EXPECT_EQ(0, r.code) << r.out;
}

// A copy of the control with a module beside it in a folder that the trust rule accepts (or,
// with trusted false, one it refuses).
class ControlCopy {
public:
    // Puts both files into a folder owned by the caller, which must outlive the copy and removes
    // them with itself. A file that already exists there makes copy_file throw.
    ControlCopy(const std::string& folder, const char* module, const char* name)
        : m_control(folder + "/Orvella.BRAMEL.x64.so")
    {
        std::filesystem::copy_file(ZELVANE_CONTROL, m_control);
        // Resolves symbolic links first, so the folder receives the module itself under the name
        // the test wants.
        std::filesystem::copy_file(std::filesystem::canonical(module), folder + "/" + name);
        // Sets a fixed mode whatever the source files have: only the owner may write, so the
        // folder's own mode is what differs between the tests.
        chmod(m_control.c_str(), 0644);
        chmod((folder + "/" + name).c_str(), 0644);
    }
    // Handed to Run as the control, so that @CONTROL@ and @DIR@ stand for this copy and its
    // folder.
    const std::string& Path() const { return m_control; }

private:
    std::string m_control;
};

TEST_F(OrvellaControl, AModuleBesideTheControlInAnUntrustedFolderIsNotLoaded)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the folder's owner decides the code";
    TempDir untrusted;
    // Lets everybody write to the folder while the files in it stay at 0644. The refusal expected
    // below, 0x800B0004, is therefore due to the folder alone.
    chmod(untrusted.Path().c_str(), 0777);
    ControlCopy copy(untrusted.Path(), kSoftHsmModule, "libsofthsm2.so");
    const Result r =
        Run(kCreate +
                std::string("! {\"object\":\"agent\",\"function\":\"SetP11Name\","
                            "\"args\":[\"libsofthsm2.so\"]}\n"
                            "{\"object\":\"agent\",\"function\":\"GetSealCount\",\"expect\":"
                            "\"0x800B0004\"}\n") +
                kRelease,
            "", copy.Path());
    EXPECT_EQ(0, r.code) << r.out;
}

TEST_F(OrvellaControl, TokenCountsAndCodesFromAModuleBesideTheControl)
{
    TrustedFolder trusted;
    if (!trusted.Valid()) GTEST_SKIP() << "needs root and a folder only root can write";
    ControlCopy copy(trusted.Path(), kSoftHsmModule, "libsofthsm2.so");
    // Both modules lie beside the control during all rows; the name given to SetP11Name decides
    // which one a row uses.
    std::filesystem::copy_file(FAILING_SLOTS_CRYPTOKI_PATH, trusted.Path() + "/libfailing.so");
    chmod((trusted.Path() + "/libfailing.so").c_str(), 0644);
    // Supplies the input for the PIN prompt, typing the user PIN and pressing ok, since nobody is
    // there to answer it.
    const std::string pin =
        std::string("ZELVANE_UI_SCRIPT='210:type=211/") + kUserPin + ",press=ok'";
    // This string and the next end before their closing brackets, so that a row can add a library
    // name, or an expected code, and close them itself.
    const std::string set = "! {\"object\":\"agent\",\"function\":\"SetP11Name\",\"args\":[";
    const std::string count = "{\"object\":\"agent\",\"function\":\"GetSealCount\"";
    const std::string describe = "{\"object\":\"agent\",\"function\":\"GetLastErrorDesc\"}\n";
    // Exactly one token is required: one without seals gives 0, none gives 0x8010000C and two give
    // 0xA0071601. In the last row a code without a text of its own yields a description with an
    // empty first line and the code after it.
    const struct {
        const char* name;
        int tokens;
        std::string script;
    } cases[] = {
        {"one token", 1, set + "\"libsofthsm2.so\"]}\n= 0 " + count + "}\n"},
        {"no token", 0, set + "\"libsofthsm2.so\"]}\n" + count + ",\"expect\":\"0x8010000C\"}\n"},
        {"two tokens", 2,
         set + "\"libsofthsm2.so\"]}\n" + count + ",\"expect\":\"0xA0071601\"}\n" +
             "= \"More than one USBKey.\\n(0xa0071601)\" " + describe},
        {"a PKCS#11 code without a text", 1,
         set + "\"libfailing.so\"]}\n" + count + ",\"expect\":\"0xA0071806\"}\n" +
             "= \"\\n(0xa0071806)\" " + describe},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Created before the harness runs and destroyed at the end of the row, so every row sees
        // exactly its own number of tokens.
        SoftHsmToken token(row.tokens);
        ASSERT_TRUE(token.Ready());
        std::filesystem::remove_all(Home());
        const Result r = Run(std::string("! {\"function\":\"@register\",\"path\":\"@CONTROL@\"}\n"
                                         "= \"agent\" {\"function\":\"@create\",\"progid\":"
                                         "\"Orvella.TesselAgent\",\"name\":\"agent\"}\n") +
                                 row.script + kRelease,
                             pin, copy.Path());
        EXPECT_EQ(0, r.code) << r.out;
    }
}

TEST_F(OrvellaControl, OnlyASharedLibraryNameBesideTheControlIsEverLoaded)
{
    TrustedFolder trusted;
    if (!trusted.Valid()) GTEST_SKIP() << "needs root and a folder only root can write";
    // Whatever else sits beside the control, under a name that is no shared library's.
    ControlCopy copy(trusted.Path(), kSoftHsmModule, "libsofthsm2.so");
    // The probe's constructor writes this file as soon as the library is loaded. It therefore
    // reveals a load even when the control rejects the module afterwards, which a result code
    // alone could not show.
    const std::string marker = File("constructor-ran");
    const struct {
        const char* name;
        bool loaded;
    } cases[] = {
        {"probe", false},
        {"libprobe.so.1", false},
        {"libprobe.txt", false},
        {"libprobe.so.", false},
        {".so", false},
        // The same library as a .so is loaded, constructor and all: only PKCS#11 modules may
        // sit beside the control.
        {"libprobe.so", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = trusted.Path() + "/" + c.name;
        std::filesystem::copy_file(CONSTRUCTOR_PROBE_PATH, path);
        chmod(path.c_str(), 0755);
        // A marker left by an earlier row would make this one look loaded. Removing a file that
        // does not exist is no error.
        std::filesystem::remove(marker);
        // SetP11Name is expected to take each of these names; the refusal, 0x80070057, comes from
        // GetSealCount.
        const Result r = Run(kCreate +
                                 std::string("! {\"object\":\"agent\",\"function\":"
                                             "\"SetP11Name\",\"args\":[\"") +
                                 c.name +
                                 "\"]}\n"
                                 "{\"object\":\"agent\",\"function\":\"GetSealCount\"" +
                                 (c.loaded ? "" : ",\"expect\":\"0x80070057\"") + "}\n" + kRelease,
                             "ZELVANE_PROBE_MARKER='" + marker + "'", copy.Path());
        // For the loadable name the script states no expected result for GetSealCount, so the exit
        // code is left open and only the marker counts.
        if (!c.loaded) {
            EXPECT_EQ(0, r.code) << r.out;
        }
        EXPECT_EQ(c.loaded, std::filesystem::exists(marker)) << r.out;
        // Leaves a single probe beside the control at a time, so a marker can only come from the
        // name under test.
        std::filesystem::remove(path);
    }
}

// An installer from outside calls the install entries on a thread without COM: the chains are
// installed all the same, and the check finds them.
TEST_F(OrvellaControl, InstallEntriesOnAThreadWithoutCom)
{
    const char* source = std::getenv("ZELVANE_SOURCE_DIR");
    // Checked before use, because building a std::string from a null pointer is undefined.
    ASSERT_NE(nullptr, source);
    const std::string chain = std::string(source) + "/sdk/access/res/ca-chains/rsa-test.xml";
    // NP_Install has no result, so nothing may be printed. For DllRegisterServer the program
    // prints the HRESULT, which must be 0.
    const struct {
        const char* library;
        const char* entry;
        const char* printed;
    } cases[] = {
        {ZELVANE_PLUGIN, "NP_Install", ""},
        {ZELVANE_CONTROL, "DllRegisterServer", "0x00000000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        // Without this the second entry would start with the chain the first one installed, and
        // the check that it is missing would fail.
        std::filesystem::remove_all(Home());
        const std::string env = "LSAN_OPTIONS=suppressions=" ZELVANE_LSAN_SUPPRESSIONS
                                " ZELVANE_HOME='" +
                                Home() + "' ";
        // The chain must be missing beforehand, or its presence later would prove nothing.
        // std::system returns a wait status with the exit code in the upper byte: 256 >> 8 = 1.
        EXPECT_EQ(1, std::system((env + ZELVANE_STORE_PROGRAM " check-chain '" + chain +
                                  "' >/dev/null 2>&1")
                                     .c_str()) >>
                         8);
        const int status = std::system((env + INSTALL_ON_THREAD_PROGRAM " " + c.library + " " +
                                        c.entry + " >" + File("out") + " 2>&1")
                                           .c_str());
        EXPECT_EQ(0, WEXITSTATUS(status)) << ReadFile(File("out"));
        // The file also holds the error output, so any stray message makes the comparison fail. It
        // has to be read here, before the next command overwrites it.
        EXPECT_EQ(c.printed, ReadFile(File("out")));
        // The same check as before the installation, now expected to succeed with status 0.
        EXPECT_EQ(0, std::system((env + ZELVANE_STORE_PROGRAM " check-chain '" + chain + "' >" +
                                  File("out") + " 2>&1")
                                     .c_str()))
            << ReadFile(File("out"));
    }
}

// An outer object that aggregates the control: it keeps the inner unknown and hands out the
// control's interfaces as its own.
class Outer final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        // Identity stays with the outer object, so IUnknown is answered here and never forwarded.
        // Other interfaces come from the inner unknown, and before that is set there are none.
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return inner != nullptr ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Only counts and never deletes, because the object lives on the test's stack.
    ULONG Release() override { return --refs; }

    // A counted reference that the test has to release itself; there is no destructor to do it.
    IUnknown* inner = nullptr;
    // The first reference stands for the test, which holds the object as a local variable.
    ULONG refs = 1;
};

TEST_F(OrvellaControl, AggregatesAndUnloadsAfterTheLastRelease)
{
    // The control is loaded into this process, so the root has to be set here instead of through
    // Run.
    setenv("ZELVANE_HOME", Home().c_str(), 1);
    // Widens the path character by character, which is right for ASCII paths only.
    HMODULE hModule = LoadLibraryW(
        std::u16string(ZELVANE_CONTROL,
                       ZELVANE_CONTROL + std::char_traits<char>::length(ZELVANE_CONTROL))
            .c_str());
    ASSERT_NE(nullptr, hModule);
    auto getClassObject =
        reinterpret_cast<PFN_DLLGETCLASSOBJECT>(GetProcAddress(hModule, "DllGetClassObject"));
    auto canUnload =
        reinterpret_cast<PFN_DLLCANUNLOADNOW>(GetProcAddress(hModule, "DllCanUnloadNow"));
    ASSERT_NE(nullptr, getClassObject);
    ASSERT_NE(nullptr, canUnload);
    {
        IClassFactory* pFactory = nullptr;
        ASSERT_EQ(S_OK, getClassObject(CLSID_TesselAgent, IID_IClassFactory,
                                       reinterpret_cast<void**>(&pFactory)));
        Outer outer;
        void* p = nullptr;
        // An aggregate is asked for its inner unknown and nothing else.
        EXPECT_EQ(CLASS_E_NOAGGREGATION, pFactory->CreateInstance(&outer, IID_ITesselAgent, &p));
        // Fills outer.inner, which the QueryInterface calls on the outer object below depend on.
        ASSERT_EQ(S_OK, pFactory->CreateInstance(&outer, IID_IUnknown,
                                                 reinterpret_cast<void**>(&outer.inner)));
        // The factory is no longer needed. From here on the aggregated object is what keeps the
        // library in use.
        pFactory->Release();

        ITesselAgent* pAgent = nullptr;
        ASSERT_EQ(S_OK, outer.QueryInterface(IID_ITesselAgent, reinterpret_cast<void**>(&pAgent)));
        EXPECT_EQ(2u, outer.refs); // the control's interfaces count on the outer object
        IUnknown* pIdentity = nullptr;
        // Asking the control's interface for IUnknown must lead back to the outer object. Each
        // such query adds a reference to it, which the Release below returns.
        ASSERT_EQ(S_OK, pAgent->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pIdentity)));
        EXPECT_EQ(static_cast<IUnknown*>(&outer), pIdentity);
        pIdentity->Release();
        // The failed call leaves its error behind for GetLastErrorDesc, whose text ends with the
        // same code in hexadecimal.
        EXPECT_EQ(E_INVALIDARG, pAgent->SetP11Name(nullptr));
        BSTR bstr = nullptr;
        EXPECT_EQ(S_OK, pAgent->GetLastErrorDesc(&bstr));
        EXPECT_EQ(u"The parameter is incorrect.\n(0x80070057)", std::u16string(bstr));
        // The string belongs to the caller, who frees it.
        SysFreeString(bstr);
        pAgent->Release();
        // The interface pointer is gone, but the inner unknown still holds the control, so the
        // library must refuse to unload.
        EXPECT_EQ(S_FALSE, canUnload());
        // Drops the last reference to the control. The pointer is not cleared, so nothing may be
        // requested from outer after this.
        outer.inner->Release();
    }
    EXPECT_EQ(S_OK, canUnload());
    // Comes after the check, since canUnload points into the library and is invalid once it is
    // unloaded.
    FreeLibrary(hModule);
    unsetenv("ZELVANE_HOME");
}

} // namespace
