// The PDF control module as a page and an installer meet it: its exports and version block,
// its script interface's dispatch ids, and, through the container harness, registration,
// creation by ProgID, the params, the methods before and after activation and the events.
#include "pdf/control/AxPDFViewer.h"
#include "platform/com/ComApi.h"
#include "platform/core/StringConv.h"
#include "platform/loader/LibLoader.h"
#include "platform/registry/Registry.h"
#include "tests/pdf/control/ControlScript.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

namespace {

using Result = ControlScriptResult;

TEST(PDFControlModule, ExportsOnlyTheFiveEntryPointsAndCarriesItsVersionBlock)
{
    const std::string symbols =
        Shell("nm -D --defined-only '" ZELVANE_PDF_CONTROL "' | awk '{print $3}' | sort");
    EXPECT_EQ("DllCanUnloadNow\nDllGetClassObject\nDllInstall\nDllRegisterServer\n"
              "DllUnregisterServer\n",
              symbols);
    const std::string block = Shell("readelf -p .zelvane.version '" ZELVANE_PDF_CONTROL "'");
    for (const char* entry :
         {"FileVersion=3.2.2.7", "ProductVersion=3.2.2.7",
          "FileDescription=PalisorPDFPlugin(Dazorov Orezovi)", "ProductName=PalisorPDFPlugin",
          "OriginalFilename=PalisorPDFPlugin.dll", "MIMEType=application/pdf", "FileExtents=pdf",
          "FileOpenName=PDF document"})
        EXPECT_NE(std::string::npos, block.find(entry)) << entry << "\n" << block;
}

// The interface's members by name, as a page's script finds them.
TEST(PDFControlModule, TheScriptInterfaceHasItsEightyOneDispatchIds)
{
    static const struct {
        const char16_t* name;
        DISPID id;
    } kMembers[] = {
        {u"ToggleToolbar", 0x1},
        {u"ToggleButton_SaveAs", 0x2},
        {u"ToggleButton_Print", 0x3},
        {u"EnableCueBanner", 0x4},
        {u"EnableSidebar", 0x5},
        {u"EnableRemoveSignature", 0x6},
        {u"EnableCopyContent", 0x7},
        {u"SetSM2CSPList", 0x10},
        {u"SetPKCS11Module", 0x11},
        {u"SetConnectTimeout", 0x12},
        {u"SetTimestampServer", 0x13},
        {u"SetSignatureHashAlg", 0x14},
        {u"SetImageBehindText", 0x15},
        {u"CompatibleWith2ndGenerationKey", 0x16},
        {u"SetSubFilter", 0x17},
        {u"OpenLocalFile", 0x20},
        {u"OpenWebFile", 0x21},
        {u"UploadCurrentFile", 0x22},
        {u"GetFilePath", 0x23},
        {u"CloseFile", 0x24},
        {u"AddHttpRequestHeader", 0x25},
        {u"SetHttpRequestBody", 0x26},
        {u"GetPageCount", 0x30},
        {u"GetCurrentPageNo", 0x31},
        {u"GetPageWidth", 0x32},
        {u"GetPageHeight", 0x33},
        {u"GoToPage", 0x34},
        {u"GoToPrevPage", 0x35},
        {u"GoToNextPage", 0x36},
        {u"GoToFirstPage", 0x37},
        {u"GoToLastPage", 0x38},
        {u"GoToBookmark", 0x39},
        {u"ZoomOut", 0x40},
        {u"ZoomIn", 0x41},
        {u"ZoomTo", 0x42},
        {u"ZoomValue", 0x43},
        {u"ViewRotateLeft", 0x44},
        {u"ViewRotateRigth", 0x45},
        {u"GetViewRotation", 0x46},
        {u"DuplicateDocToExtendScreen", 0x50},
        {u"RemoveDocOnExtendScreen", 0x51},
        {u"GetExtendScreenWidth", 0x52},
        {u"GetExtendScreenHeight", 0x53},
        {u"SetHandwritingDialogPosition", 0x54},
        {u"SetHandwritingDialogTransparent", 0x55},
        {u"OpenHandwritingDialog", 0x56},
        {u"GetHandwritingData", 0x57},
        {u"SelectSignCert", 0x60},
        {u"SetSignCert", 0x61},
        {u"GetSignCertInfo", 0x62},
        {u"SetUseExternalSigner", 0x63},
        {u"SignHashPKCS7", 0x64},
        {u"DragToPlaceSignature", 0x70},
        {u"ClickToPlaceSignature", 0x71},
        {u"ResetMouseAction", 0x72},
        {u"AddSignaturePosition", 0x75},
        {u"GetSignaturePositionCount", 0x76},
        {u"GetSignaturePosition", 0x77},
        {u"RemoveAllSignaturePositions", 0x78},
        {u"ReadKeyImage", 0x80},
        {u"SignFile_Invisible", 0x82},
        {u"SignFile_Text", 0x83},
        {u"SignFile_Image", 0x84},
        {u"SignFile_KeyImage", 0x85},
        {u"SignCrossPageSeal", 0x86},
        {u"GetSigFieldCount", 0x90},
        {u"GetSigFieldName", 0x91},
        {u"SignField_Text", 0x92},
        {u"SignField_Image", 0x93},
        {u"SignField_KeyImage", 0x94},
        {u"GetSignatureCount", 0xa0},
        {u"VerifySignature", 0xa1},
        {u"RemoveLastSignature", 0xa2},
        {u"RemoveAllSignatures", 0xa3},
        {u"FindKeyword", 0xb0},
        {u"GetFindResult", 0xb1},
        {u"GetDefaultPrinter", 0xc0},
        {u"PrintFile", 0xc1},
        {u"GetAllPrinters", 0xc2},
        {u"GetVersion", 0xf01},
        {u"GetLastErrorDesc", 0xf02},
    };
    static_assert(sizeof kMembers / sizeof kMembers[0] == 81);
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    const std::u16string path = Utf8ToUtf16String(ZELVANE_PDF_CONTROL);
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(nullptr, module);
    using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
    auto getClassObject =
        reinterpret_cast<GetClassObjectFn>(GetProcAddress(module, "DllGetClassObject"));
    ASSERT_NE(nullptr, getClassObject);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(S_OK, getClassObject(CLSID_AxPDFViewer, IID_IClassFactory,
                                   reinterpret_cast<void**>(&factory)));
    IDispatch* control = nullptr;
    ASSERT_EQ(S_OK,
              factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&control)));
    for (const auto& m : kMembers) {
        LPOLESTR name = const_cast<LPOLESTR>(m.name);
        DISPID id = DISPID_UNKNOWN;
        EXPECT_EQ(S_OK, control->GetIDsOfNames(IID_NULL, &name, 1, 0, &id))
            << Utf16ToUtf8String(m.name);
        EXPECT_EQ(m.id, id) << Utf16ToUtf8String(m.name);
    }
    // The spelling the interface has, and none other.
    LPOLESTR right = const_cast<LPOLESTR>(u"ViewRotateRight");
    DISPID id = 0;
    EXPECT_EQ(DISP_E_UNKNOWNNAME, control->GetIDsOfNames(IID_NULL, &right, 1, 0, &id));
    // Error information for the script interface only.
    ISupportErrorInfo* info = nullptr;
    ASSERT_EQ(S_OK,
              control->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&info)));
    EXPECT_EQ(S_OK, info->InterfaceSupportsErrorInfo(IID_IAxPDFViewer));
    EXPECT_EQ(S_FALSE, info->InterfaceSupportsErrorInfo(IID_IDispatch));
    info->Release();
    // The other classes have factories; an unknown class none.
    for (const CLSID* clsid : {&CLSID_PDFSignature, &CLSID_FindResult, &CLSID_PreviewSignature}) {
        IClassFactory* other = nullptr;
        EXPECT_EQ(S_OK,
                  getClassObject(*clsid, IID_IClassFactory, reinterpret_cast<void**>(&other)));
        if (other != nullptr) other->Release();
    }
    IClassFactory* none = nullptr;
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE,
              getClassObject(IID_IAxPDFViewer, IID_IClassFactory, reinterpret_cast<void**>(&none)));
    control->Release();
    factory->Release();
    using CanUnloadFn = HRESULT (*)();
    EXPECT_EQ(S_OK, reinterpret_cast<CanUnloadFn>(GetProcAddress(module, "DllCanUnloadNow"))());
    FreeLibrary(module);
    CoUninitialize();
}

class PDFControl : public testing::Test {
protected:
    std::string File(const std::string& name) const { return m_dir.Path() + "/" + name; }

    // Runs a harness script; @CONTROL@ stands for the module's path.
    Result Run(std::string text, const std::string& env = "")
    {
        return RunControlScript(m_dir.Path(), std::move(text), env);
    }

    // The certificates of one of the machine's stores under the test's root.
    DWORD Installed(const char16_t* store)
    {
        setenv("ZELVANE_HOME", File("home").c_str(), 1);
        const std::u16string key = u"SOFTWARE\\Microsoft\\SystemCertificates\\" +
                                   std::u16string(store) + u"\\Certificates";
        HKEY hKey = nullptr;
        DWORD subkeys = 0;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &hKey) == ERROR_SUCCESS) {
            RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr);
            RegCloseKey(hKey);
        }
        unsetenv("ZELVANE_HOME");
        return subkeys;
    }

    TempDir m_dir;
};

const std::string kClsid = "{6F60FE31-F827-4295-8AC4-775EF7478A6A}";
const std::string kLibId = "{3A85969E-7C6E-41CB-B7DC-812A0A0C5FD8}";
const std::string kEvents = "{34F31DCD-108F-4A6B-BC30-BA6253075940}";

std::string At(const std::string& classes, const std::string& key)
{
    return "{\"function\":\"@registry\",\"key\":\"" + classes + "\\\\" + key + "\"}";
}

// The keys the four scripts write under one classes root.
std::string Registered(const std::string& classes)
{
    std::string out =
        "= {\"=\":\"AxPDFViewer Class\",\"=AppID\":\"\",\"Control\":{},\"InprocServer32\":"
        "{\"=\":\"@CONTROL@\",\"=ThreadingModel\":\"Apartment\"},\"MiscStatus\":{\"=\":\"0\","
        "\"1\":{\"=\":\"131473\"}},\"ProgID\":{\"=\":\"PDFViewer.AxPDFViewer.1\"},"
        "\"Programmable\":{},\"ToolboxBitmap32\":{\"=\":\"@CONTROL@, 102\"},\"TypeLib\":{\"=\":\"" +
        kLibId +
        "\"},\"Version\":{\"=\":\"1.0\"},\"VersionIndependentProgID\":{\"=\":"
        "\"PDFViewer.AxPDFViewer\"}} " +
        At(classes, "CLSID\\\\" + kClsid) + "\n" +
        "= {\"=\":\"AxPDFViewer Class\",\"CLSID\":{\"=\":\"" + kClsid +
        "\"},\"CurVer\":{\"=\":\"PDFViewer.AxPDFViewer.1\"}} " +
        At(classes, "PDFViewer.AxPDFViewer") + "\n" +
        "= {\"=\":\"AxPDFViewer Class\",\"CLSID\":{\"=\":\"" + kClsid + "\"}} " +
        At(classes, "PDFViewer.AxPDFViewer.1") + "\n";
    const struct {
        const char* name;
        const char* clsid;
    } results[] = {{"PDFSignature", "{0E8972BB-044F-403F-A524-F7546A1E03E8}"},
                   {"FindResult", "{76A0E0B1-83D0-46E5-9C67-643001984E21}"},
                   {"PreviewSignature", "{86F4DA8E-462A-4B90-9740-E5445BE36E98}"}};
    for (const auto& c : results) {
        const std::string name = c.name;
        out += "= {\"=\":\"" + name +
               " Class\",\"InprocServer32\":{\"=\":\"@CONTROL@\","
               "\"=ThreadingModel\":\"Apartment\"},\"ProgID\":{\"=\":\"PDFViewer." +
               name + ".1\"},\"Programmable\":{},\"TypeLib\":{\"=\":\"" + kLibId +
               "\"},\"Version\":{\"=\":\"1.0\"},\"VersionIndependentProgID\":{\"=\":\"PDFViewer." +
               name + "\"}} " + At(classes, "CLSID\\\\" + std::string(c.clsid)) + "\n";
        // The version-independent ProgID names only its current version.
        out += "= {\"=\":\"" + name + " Class\",\"CurVer\":{\"=\":\"PDFViewer." + name + ".1\"}} " +
               At(classes, "PDFViewer." + name) + "\n";
    }
    return out;
}

std::string Unregistered(const std::string& classes)
{
    std::string out;
    for (const std::string& key : {"CLSID\\\\" + kClsid, std::string("PDFViewer.AxPDFViewer"),
                                   std::string("PDFViewer.PDFSignature.1"), "TypeLib\\\\" + kLibId})
        out += "{\"function\":\"@registry\",\"key\":\"" + classes + "\\\\" + key +
               "\",\"expect\":\"0x80070002\"}\n";
    return out;
}

const std::string kMachine = "HKLM\\\\Software\\\\Classes";
const std::string kUser = "HKCU\\\\Software\\\\Classes";

TEST_F(PDFControl, InstallPerUserForTheMachineAndUninstalling)
{
    const struct {
        const char* name;
        std::string script;
        const char* env;
        bool chains; // the CA chains are installed in ROOT and CA
    } cases[] = {
        {"\"USER\" registers for the current user",
         "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":true,\"cmdline\":"
         "\"USER\"}\n" +
             Registered(kUser) + Unregistered(kMachine) +
             "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":false,\"cmdline\":"
             "\"user\"}\n" +
             Unregistered(kUser),
         "", true},
        {"\"users\" registers for the machine",
         "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":true,\"cmdline\":"
         "\"users\"}\n" +
             Registered(kMachine) + Unregistered(kUser) +
             "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":false}\n" +
             Unregistered(kMachine),
         "", true},
        {"without rights to the machine nothing is left",
         "{\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":true,\"expect\":"
         "\"0x80070005\"}\n" +
             Unregistered(kMachine) + Unregistered(kUser),
         "ZELVANE_HKLM_READONLY=1", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(File("home"));
        const Result r = Run(row.script, row.env);
        EXPECT_EQ(0, r.code) << r.out;
        EXPECT_EQ(row.chains, Installed(u"ROOT") > 0);
        EXPECT_EQ(row.chains, Installed(u"CA") > 0);
    }
}

const std::string kCreate =
    "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":true,\"cmdline\":\"user\"}\n"
    "= \"pdf\" {\"function\":\"@create\",\"progid\":\"PDFViewer.AxPDFViewer\",\"name\":\"pdf\"}\n";
const std::string kRelease =
    "! {\"function\":\"@release\",\"object\":\"pdf\"}\n"
    "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":false,\"cmdline\":\"user\"}\n";

TEST_F(PDFControl, BeforeActivationTheMethodsFailAndTheErrorIsDescribed)
{
    const std::string call = "{\"object\":\"pdf\",\"function\":";
    const Result r =
        Run(kCreate + "= \"3.2.2.7\" " + call + "\"GetVersion\"}\n" + call +
            "\"CloseFile\",\"expect\":\"0x80070015\"}\n" +
            "= \"The device is not ready.\\r\\n\\n(0x80070015)\" " + call +
            "\"GetLastErrorDesc\"}\n" + call + "\"GetPageCount\",\"expect\":\"0x80070015\"}\n" +
            "= \"3.2.2.7\" " + call + "\"GetVersion\",\"dispid\":3841}\n" +
            "= {\"supported\":3,\"enabled\":3} {\"function\":\"@safety\",\"object\":\"pdf\","
            "\"mask\":3,\"enabled\":3}\n" +
            kRelease);
    EXPECT_EQ(0, r.code) << r.out;
}

TEST_F(PDFControl, ActivationStartsTheViewerAndRaisesNotifyCtrlReadyEachTime)
{
    const std::string call = "{\"object\":\"pdf\",\"function\":";
    // Both sinks hear NotifyCtrlReady once per window creation, in connection order.
    const std::string activate =
        "! {\"function\":\"@activate\",\"object\":\"pdf\",\"page\":\"p\",\"rect\":[0,0,800,600]}\n"
        "= [{\"object\":\"pdf\",\"dispid\":1,\"args\":[]},{\"object\":\"pdf\",\"dispid\":1,"
        "\"args\":[]}] {\"function\":\"@events\"}\n";
    const Result r =
        Run(kCreate +
            "! {\"function\":\"@load\",\"object\":\"pdf\",\"bag\":{\"showToolbar\":\"0\","
            "\"enableSidebar\":5}}\n" +
            "= 1 {\"function\":\"@advise\",\"object\":\"pdf\",\"iid\":\"" + kEvents + "\"}\n" +
            "= 2 {\"function\":\"@advise\",\"object\":\"pdf\",\"iid\":\"" + kEvents + "\"}\n" +
            activate + "! " + call + "\"CloseFile\"}\n" +
            // The frame follows the control window's size.
            "! {\"function\":\"@resize\",\"object\":\"pdf\",\"rect\":[10,10,400,300]}\n" +
            "{\"function\":\"@windows\",\"page\":\"p\"}\n" +
            "! {\"function\":\"@deactivate\",\"object\":\"pdf\"}\n" + call +
            "\"CloseFile\",\"expect\":\"0x80070015\"}\n" + activate + "! " + call +
            "\"CloseFile\"}\n" + "! {\"function\":\"@close\",\"object\":\"pdf\"}\n" + kRelease);
    EXPECT_EQ(0, r.code) << r.out;
    // "showToolbar" "0": the toolbar is hidden.
    const size_t toolbar = r.out.find("\"class\":\"ToolbarWindow32\"");
    ASSERT_NE(std::string::npos, toolbar) << r.out;
    EXPECT_EQ(r.out.find("\"visible\":false", toolbar), r.out.find("\"visible\":", toolbar));
    // The viewer's frame covers the control window after the resize.
    EXPECT_NE(std::string::npos,
              r.out.find("\"class\":\"AtlAxPDFViewer\",\"text\":\"\",\"rect\":[10,10,400,300],"
                         "\"visible\":true,\"children\":[{\"class\":\"PALISOR_PDF_FRAME\",\"text\":"
                         "\"PalisorPDF\",\"rect\":[0,0,400,300]"))
        << r.out;
}

TEST_F(PDFControl, TwoControlsOnOnePageEachShowAViewer)
{
    const std::string second =
        "= \"pdf2\" {\"function\":\"@create\",\"progid\":\"PDFViewer.AxPDFViewer.1\","
        "\"name\":\"pdf2\"}\n";
    const std::string activate = "! {\"function\":\"@activate\",\"page\":\"p\",\"object\":";
    const Result r =
        Run(kCreate + second + "! {\"function\":\"@advise\",\"object\":\"pdf\",\"iid\":\"" +
            kEvents + "\"}\n" + "! {\"function\":\"@advise\",\"object\":\"pdf2\",\"iid\":\"" +
            kEvents + "\"}\n" + activate + "\"pdf\",\"rect\":[0,0,400,300]}\n" + activate +
            "\"pdf2\",\"rect\":[400,0,400,300]}\n" +
            "= [{\"object\":\"pdf\",\"dispid\":1,\"args\":[]},{\"object\":\"pdf2\",\"dispid\":1,"
            "\"args\":[]}] {\"function\":\"@events\"}\n" +
            // The first goes; the second keeps its viewer.
            "! {\"function\":\"@deactivate\",\"object\":\"pdf\"}\n" +
            "{\"object\":\"pdf\",\"function\":\"CloseFile\",\"expect\":\"0x80070015\"}\n" +
            "! {\"object\":\"pdf2\",\"function\":\"CloseFile\"}\n" +
            "! {\"function\":\"@close\",\"object\":\"pdf2\"}\n" +
            "! {\"function\":\"@close\",\"object\":\"pdf\"}\n" +
            "! {\"function\":\"@release\",\"object\":\"pdf2\"}\n" + kRelease);
    EXPECT_EQ(0, r.code) << r.out;
}

} // namespace

// The placing methods through the container: the window guard before activation, the document
// guard after it (no document is open), and a preview signature made by its ProgID, which has
// no values to give.
TEST_F(PDFControl, PlacingMethodsGuardTheViewerAndADirectPreviewHasNoValues)
{
    const std::string call = "{\"object\":\"pdf\",\"function\":";
    const std::string preview = "{\"object\":\"prev\",\"property\":";
    const Result r = Run(
        kCreate +
        "= \"prev\" {\"function\":\"@create\",\"progid\":\"PDFViewer.PreviewSignature.1\","
        "\"name\":\"prev\"}\n" +
        preview + "\"pageNo\",\"expect\":\"0x80070011\"}\n" + preview +
        "\"identifier\",\"expect\":\"0x80070011\"}\n" + call +
        "\"GetSignaturePositionCount\",\"expect\":\"0x80070015\"}\n" + call +
        "\"ResetMouseAction\",\"expect\":\"0x80070015\"}\n" + call +
        "\"ClickToPlaceSignature\",\"expect\":\"0x80070015\"}\n" +
        "! "
        "{\"function\":\"@activate\",\"object\":\"pdf\",\"page\":\"p\",\"rect\":[0,0,800,600]}\n" +
        "= 0 " + call + "\"GetSignaturePositionCount\"}\n" + "! " + call +
        "\"ResetMouseAction\"}\n" + call + "\"DragToPlaceSignature\",\"expect\":\"0x80070012\"}\n" +
        call + "\"ClickToPlaceSignature\",\"expect\":\"0x80070012\"}\n" + call +
        "\"AddSignaturePosition\",\"args\":[1,10,10],\"expect\":\"0x80070012\"}\n" + call +
        "\"GetSignaturePosition\",\"args\":[0],\"expect\":\"0x80070012\"}\n" + call +
        "\"RemoveAllSignaturePositions\",\"expect\":\"0x80070012\"}\n" +
        "! {\"function\":\"@release\",\"object\":\"prev\"}\n" +
        "! {\"function\":\"@close\",\"object\":\"pdf\"}\n" + kRelease);
    EXPECT_EQ(0, r.code) << r.out;
}
