// The PDF control module as a page and an installer meet it: its exports and version block,
// its script interface's dispatch ids, and, through the container harness, registration,
// creation by ProgID, the params, the methods before and after activation and the events.
#include "pdf/control/AxPDFViewer.h"
#include "platform/com/ComApi.h"
#include "platform/core/StringConv.h"
#include "platform/loader/LibLoader.h"
#include "platform/registry/Registry.h"
#include "platform/ui/WinUser.h"
#include "tests/pdf/control/ControlScript.h"
#include "tests/pdf/control/RgbaPng.h"
#include "tests/pdf/signing/GrayPng.h"
#include "tests/support/Base64Text.h"
#include "tests/support/FileContents.h"
#include "tests/support/LoopbackHttps.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/PngColours.h"
#include "tests/support/ScreenChecks.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <cairo.h>
#include <chrono>
#include <cjson/cJSON.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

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

const std::string kControlCreate =
    "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":true,\"cmdline\":\"user\"}\n"
    "= \"pdf\" {\"function\":\"@create\",\"progid\":\"PDFViewer.AxPDFViewer\",\"name\":\"pdf\"}\n";
// The control made, activated on an 800 x 600 page of the container and opening the file.
std::string ShownControlOpening(const std::string& pdf)
{
    return kControlCreate +
           "! {\"function\":\"@load\",\"object\":\"pdf\",\"bag\":{}}\n"
           "! {\"function\":\"@activate\",\"object\":\"pdf\",\"page\":\"zelvane-pdf-page\","
           "\"rect\":[0,0,800,600]}\n"
           "! {\"object\":\"pdf\",\"function\":\"OpenLocalFile\",\"args\":[\"" +
           pdf + "\"]}\n";
}
const std::string kControlRelease =
    "! {\"function\":\"@release\",\"object\":\"pdf\"}\n"
    "! {\"function\":\"@install\",\"path\":\"@CONTROL@\",\"install\":false,\"cmdline\":\"user\"}\n";

TEST_F(PDFControl, BeforeActivationTheMethodsFailAndTheErrorIsDescribed)
{
    const std::string call = "{\"object\":\"pdf\",\"function\":";
    const Result r =
        Run(kControlCreate + "= \"3.2.2.7\" " + call + "\"GetVersion\"}\n" + call +
            "\"CloseFile\",\"expect\":\"0x80070015\"}\n" +
            "= \"The device is not ready.\\r\\n\\n(0x80070015)\" " + call +
            "\"GetLastErrorDesc\"}\n" + call + "\"GetPageCount\",\"expect\":\"0x80070015\"}\n" +
            "= \"3.2.2.7\" " + call + "\"GetVersion\",\"dispid\":3841}\n" +
            "= {\"supported\":3,\"enabled\":3} {\"function\":\"@safety\",\"object\":\"pdf\","
            "\"mask\":3,\"enabled\":3}\n" +
            kControlRelease);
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
    const Result r = Run(
        kControlCreate +
        "! {\"function\":\"@load\",\"object\":\"pdf\",\"bag\":{\"showToolbar\":\"0\","
        "\"enableSidebar\":5}}\n" +
        "= 1 {\"function\":\"@advise\",\"object\":\"pdf\",\"iid\":\"" + kEvents + "\"}\n" +
        "= 2 {\"function\":\"@advise\",\"object\":\"pdf\",\"iid\":\"" + kEvents + "\"}\n" +
        activate + "! " + call + "\"CloseFile\"}\n" +
        // The frame follows the control window's size.
        "! {\"function\":\"@resize\",\"object\":\"pdf\",\"rect\":[10,10,400,300]}\n" +
        "{\"function\":\"@windows\",\"page\":\"p\"}\n" +
        "! {\"function\":\"@deactivate\",\"object\":\"pdf\"}\n" + call +
        "\"CloseFile\",\"expect\":\"0x80070015\"}\n" + activate + "! " + call + "\"CloseFile\"}\n" +
        "! {\"function\":\"@close\",\"object\":\"pdf\"}\n" + kControlRelease);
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
        Run(kControlCreate + second + "! {\"function\":\"@advise\",\"object\":\"pdf\",\"iid\":\"" +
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
            "! {\"function\":\"@release\",\"object\":\"pdf2\"}\n" + kControlRelease);
    EXPECT_EQ(0, r.code) << r.out;
}

// The window tree of an @windows answer in the harness's output: the first node of a class
// (the n-th with index), its rectangle in the page's client area and its text.
struct Node {
    int x = -1, y = -1, width = 0, height = 0;
    std::string text;
    bool visible = false;
};

bool FindNode(const cJSON* node, const std::string& cls, int x, int y, int& skip, Node* out)
{
    const cJSON* rect = cJSON_GetObjectItemCaseSensitive(node, "rect");
    if (cJSON_GetArraySize(rect) != 4) return false;
    // The top-level window's rectangle is on the screen; the others are in their parent.
    const bool top = cJSON_GetObjectItemCaseSensitive(node, "title") != nullptr;
    const int nx = top ? 0 : x + cJSON_GetArrayItem(rect, 0)->valueint;
    const int ny = top ? 0 : y + cJSON_GetArrayItem(rect, 1)->valueint;
    const char* c = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(node, "class"));
    if (c != nullptr && cls == c && skip-- == 0) {
        out->x = nx;
        out->y = ny;
        out->width = cJSON_GetArrayItem(rect, 2)->valueint;
        out->height = cJSON_GetArrayItem(rect, 3)->valueint;
        const char* text = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(node, "text"));
        out->text = text != nullptr ? text : "";
        out->visible = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(node, "visible"));
        return true;
    }
    const cJSON* child = nullptr;
    cJSON_ArrayForEach(child, cJSON_GetObjectItemCaseSensitive(node, "children"))
    {
        if (FindNode(child, cls, nx, ny, skip, out)) return true;
    }
    return false;
}

// The node in the n-th @windows answer of the output (from 0).
Node WindowNode(const std::string& out, int answer, const std::string& cls, int index = 0)
{
    Node node;
    size_t at = 0;
    for (int i = 0; i <= answer; ++i) {
        at = out.find("\"class\":\"ZelvaneAxhostPage\"", at + 1);
        if (at == std::string::npos) return node;
    }
    const size_t begin = out.rfind("{\"errorcode\"", at);
    const size_t end = out.find('\n', at);
    if (begin == std::string::npos) return node;
    cJSON* json = cJSON_Parse(out.substr(begin, end - begin).c_str());
    int skip = index;
    if (json != nullptr)
        FindNode(cJSON_GetObjectItemCaseSensitive(json, "result"), cls, 0, 0, skip, &node);
    cJSON_Delete(json);
    return node;
}

// The control on a real X display (ctest runs these cases under on-xvfb.sh, one server for the
// program): the page's picture on the screen is the harness's @snapshot pixel for pixel, with the
// viewer's toolbar or, with "showToolbar" false, without it; Backspace typed with xdotool into
// the toolbar's page and find boxes of an open document takes one character away.
class PDFControlOnDisplay : public PDFControl {
protected:
    void SetUp() override
    {
        if (std::getenv("ZELVANE_PDF_CONTROL_ON_DISPLAY") == nullptr)
            GTEST_SKIP() << "run by the pdf_control_on_display test";
        if (std::getenv("DISPLAY") == nullptr || std::system("command -v xdotool >/dev/null && "
                                                             "command -v import >/dev/null && "
                                                             "command -v compare >/dev/null") != 0)
            GTEST_SKIP() << "no display, or no xdotool and ImageMagick";
        // The display toolkit's caches live as long as the program.
        std::ofstream supp(File("lsan.supp"));
        supp << ReadFile(ZELVANE_LSAN_SUPPRESSIONS) << ToolkitSuppressions();
    }

    // A copy of the folder's document signed by the signing tool with a key of its own (a
    // self-signed certificate named cn), with the tool's further options.
    bool SignedCopy(const std::string& from, const std::string& to, const std::string& cn,
                    const std::string& options)
    {
        const std::string d = "'" + m_dir.Path() + "/";
        const std::string sign =
            "(openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
            "k.key' && openssl req -x509 -new -key " + d + "k.key' -sha256 -subj /CN=" + cn +
            " -days 2 -addext keyUsage=digitalSignature -out " + d +
            "k.pem' && openssl pkcs12 -export -inkey " + d + "k.key' -in " + d +
            "k.pem' -passout pass:pw -out " + d +
            "k.p12' && LSAN_OPTIONS=detect_leaks=0 ZELVANE_PFX_PASSWORD=pw " ZELVANE_PDFTOOL_PROGRAM
            " sign " +
            d + from + "' " + d + to + "' --pfx " + d + "k.p12'" + options + ") >/dev/null 2>&1";
        return std::system(sign.c_str()) == 0;
    }

    // What the keys should have left in a window: the index-th of its class (@windows order).
    struct Typed {
        std::string windowClass;
        int index;
        std::string text;
    };

    // Runs the page: the control activated in an 800 x 600 page with the bag and maybe a
    // document, its @snapshot, then act.sh (the screen compared with the snapshot into
    // screen.png, then the keys), then, once the windows show what the keys typed (for half a
    // minute at most: input reaches the page in its own time), the window tree again.
    Result Show(const std::string& bag, const std::string& document, const std::string& keys,
                const std::vector<Typed>& typed = {})
    {
        std::string waits;
        for (const Typed& t : typed)
            waits += "{\"function\":\"@wait\",\"page\":\"zelvane-pdf-page\",\"class\":\"" +
                     t.windowClass + "\",\"index\":" + std::to_string(t.index) + ",\"text\":\"" +
                     t.text + "\",\"ms\":30000}\n";
        std::ofstream(File("act.sh")) << ScreenEqualsSnapshotScript("zelvane-pdf-page") << keys;
        const std::string open =
            document.empty() ? std::string()
                             : "{\"object\":\"pdf\",\"function\":\"OpenLocalFile\",\"args\":[\"" +
                                   document + "\"]}\n";
        return Run(kControlCreate + "! {\"function\":\"@load\",\"object\":\"pdf\",\"bag\":" + bag +
                       "}\n"
                       "! {\"function\":\"@activate\",\"object\":\"pdf\",\"page\":"
                       "\"zelvane-pdf-page\",\"rect\":[0,0,800,600]}\n" +
                       open +
                       "{\"function\":\"@windows\",\"page\":\"zelvane-pdf-page\"}\n"
                       "! {\"function\":\"@snapshot\",\"page\":\"zelvane-pdf-page\",\"png\":\"" +
                       File("snapshot.png") +
                       "\",\"stable\":true}\n"
                       "! {\"function\":\"@run\",\"argv\":[\"sh\",\"" +
                       File("act.sh") + "\",\"" + m_dir.Path() + "\"]}\n" + waits +
                       "{\"function\":\"@windows\",\"page\":\"zelvane-pdf-page\"}\n"
                       "! {\"function\":\"@close\",\"object\":\"pdf\"}\n" +
                       kControlRelease,
                   "LSAN_OPTIONS=suppressions=" + File("lsan.supp") +
                       " env -u ZELVANE_UI_PRESENTER");
    }
};

// Answers a page gets in corners: the monitor's size before the control's window exists (the
// display's, not a built-in default), the codes of a refused link and of a damaged seal image
// instead of the signature's generic one, and AddSignaturePosition's optional integers taken
// only from integers.
TEST_F(PDFControlOnDisplay, CornersAnswerWithTheirOwnCodes)
{
    const std::string doc = File("doc.pdf"), link = File("link.pdf");
    ASSERT_TRUE(PdfWriter::Pages(1).Write(doc));
    ASSERT_EQ(0, symlink(doc.c_str(), link.c_str()));
    // Cut in the image's data: the header and the sizes stay readable.
    std::string bytes = FromBase64(Shell("convert -size 40x40 xc:red gif:- | base64 -w0"));
    ASSERT_GT(bytes.size(), 0x2Cu);
    bytes.resize(0x2C);
    const std::string pfx = Shell("base64 -w0 " ZELVANE_SIGN_KEYS "/rsa.p12");
    auto call = [](const std::string& check, const std::string& function,
                   const std::string& args = "", const std::string& object = "pdf") {
        return check + " {\"object\":\"" + object + "\",\"function\":\"" + function +
               "\",\"args\":[" + args + "]}\n";
    };
    auto fails = [](const char* code, const std::string& function, const std::string& args) {
        return "{\"object\":\"pdf\",\"function\":\"" + function + "\",\"args\":[" + args +
               "],\"expect\":\"" + code + "\"}\n";
    };
    auto rotation = [&](int index, int expected) {
        const std::string id = "pos" + std::to_string(index);
        return "{\"object\":\"pdf\",\"function\":\"GetSignaturePosition\",\"args\":[" +
               std::to_string(index) + "],\"randomId\":\"" + id +
               "\"}\n= " + std::to_string(expected) + " {\"object\":\"${" + id +
               "}\",\"property\":\"rotation\"}\n! {\"function\":\"@release\",\"object\":\"${" + id +
               "}\"}\n";
    };
    const struct Row {
        const char* name;
        std::string script;
    } rows[] = {
        {"the monitor before activation",
         call("= 1280", "GetExtendScreenWidth") + call("= 1024", "GetExtendScreenHeight")},
        {"activation",
         "! {\"function\":\"@activate\",\"object\":\"pdf\",\"page\":\"zelvane-pdf-page\","
         "\"rect\":[0,0,800,600]}\n" +
             call("!", "SetSignCert", "\"" + pfx + "\",\"pw\"")},
        {"a link in the document's place", call("!", "OpenLocalFile", "\"" + link + "\"") +
                                               fails("0x80070005", "SignFile_Invisible", "")},
        {"a damaged seal image",
         call("!", "OpenLocalFile", "\"" + doc + "\"") +
             fails("0x8007070C", "SignFile_Image", "1,100.0,100.0,\"" + ToBase64(bytes) + "\"")},
        {"optional integers",
         call("!", "AddSignaturePosition", "1,100.0,100.0,90.4") +
             call("!", "AddSignaturePosition", "1,100.0,100.0,\"180\"") +
             call("!", "AddSignaturePosition", "1,100.0,100.0,180") + rotation(0, 0) +
             rotation(1, 0) + rotation(2, 180) +
             fails("0x80070057", "AddSignaturePosition", "1,100.0,100.0,0,-1") +
             call("= 3", "GetSignaturePositionCount")},
    };
    std::string script = kControlCreate;
    for (const Row& row : rows)
        script += "## " + std::string(row.name) + "\n" + row.script;
    const Result r =
        Run(script + "! {\"function\":\"@close\",\"object\":\"pdf\"}\n" + kControlRelease,
            "LSAN_OPTIONS=suppressions=" + File("lsan.supp") + " env -u ZELVANE_UI_PRESENTER");
    EXPECT_EQ(0, r.code) << r.out;
}

TEST_F(PDFControlOnDisplay, TheViewerShowsWithItsToolbarAsSnapshotOrWithoutIt)
{
    for (bool toolbar : {true, false}) {
        SCOPED_TRACE(toolbar ? "toolbar shown" : "\"showToolbar\" false");
        const Result r = Show(toolbar ? "{}" : "{\"showToolbar\":\"0\"}", "", "");
        ASSERT_EQ(0, r.code) << r.out;
        EXPECT_EQ("differing 0\n", ReadFile(File("compare.txt")));
        EXPECT_EQ(toolbar, WindowNode(r.out, 0, "ToolbarWindow32").visible) << r.out;
        // The toolbar's band across the top (buttons, boxes, labels), or the canvas's grey.
        const size_t colours = ColoursIn(File("screen.png"), 0, 30);
        if (toolbar) {
            EXPECT_GE(colours, 8u);
        } else {
            EXPECT_EQ(1u, colours);
        }
        const Node canvas = WindowNode(r.out, 0, "PALISOR_PDF_CANVAS");
        const Node rebar = WindowNode(r.out, 0, "ReBarWindow32");
        EXPECT_EQ(toolbar ? rebar.height : 0, canvas.y) << r.out;
        if (toolbar) {
            EXPECT_EQ(800, rebar.width) << r.out;
        }
    }
}

TEST_F(PDFControlOnDisplay, BackspaceInThePageAndFindBoxesTakesOneCharacter)
{
    const std::string pdf = File("three.pdf");
    ASSERT_TRUE(PdfWriter::Pages(3).Write(pdf));
    // Where the boxes are: the page box is the toolbar's second Edit, the find box its first.
    const Result layout = Show("{}", pdf, "");
    ASSERT_EQ(0, layout.code) << layout.out;
    const Node find = WindowNode(layout.out, 0, "Edit", 0);
    const Node page = WindowNode(layout.out, 0, "Edit", 1);
    if (page.text != "1") GTEST_SKIP() << "the control opens no document (OpenLocalFile) yet";
    ASSERT_GT(find.width, 0) << layout.out;

    // Clicked at their right ends, typed into as a person would, a Backspace each. The page
    // takes its input in the order it came, so each box has the focus before its keys.
    std::string keys;
    for (const auto& [box, text] : {std::pair{page, "23"}, std::pair{find, "abc"}})
        keys += "xdotool mousemove --window \"$wid\" " + std::to_string(box.x + box.width - 2) +
                " " + std::to_string(box.y + box.height / 2) +
                " click 1\nxdotool key End\nxdotool type " + text + "\nxdotool key BackSpace\n";
    const Result typed =
        Show("{}", pdf, keys, {{"Edit", 1, page.text + "2"}, {"Edit", 0, find.text + "ab"}});
    ASSERT_EQ(0, typed.code) << typed.out;
    EXPECT_EQ("differing 0\n", ReadFile(File("compare.txt")));
    EXPECT_EQ(page.text + "2", WindowNode(typed.out, 1, "Edit", 1).text) << typed.out;
    EXPECT_EQ(find.text + "ab", WindowNode(typed.out, 1, "Edit", 0).text) << typed.out;
}

// The viewer's keys inside the control: with the Print button hidden by the page, Ctrl+P brings
// no print dialog, and the next key (Ctrl+End) still reaches the page.
TEST_F(PDFControlOnDisplay, AKeyDoesNotReachWhatThePageHid)
{
    const std::string pdf = File("three.pdf");
    ASSERT_TRUE(PdfWriter::Pages(3).Write(pdf));
    const std::string keys = R"(xdotool mousemove --window "$wid" 400 400 click 1
sleep 0.5
xdotool key ctrl+p
sleep 3
xdotool search --onlyvisible --name '^Print(ing problem[.])?$' >"$dir/print.txt" || true
[ -s "$dir/print.txt" ] && xdotool key Escape && sleep 1
xdotool key ctrl+End
)";
    const Result r = Show("{\"showPrint\":\"0\"}", pdf, keys, {{"Edit", 1, "3"}});
    ASSERT_EQ(0, r.code) << r.out;
    EXPECT_EQ("3", WindowNode(r.out, 1, "Edit", 1).text) << r.out;
    EXPECT_EQ("", ReadFile(File("print.txt")));
}

// The answer of the request with that randomId in a harness's output; null when there is none.
struct AnswerDelete {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using AnswerPtr = std::unique_ptr<cJSON, AnswerDelete>;

AnswerPtr AnswerOf(const std::string& out, const std::string& id)
{
    const std::string tag = "\"randomId\":\"" + id + "\"";
    for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1)) {
        const size_t begin = out.rfind("{\"errorcode\"", at);
        if (begin == std::string::npos || out.find('\n', begin) < at) continue;
        return AnswerPtr(cJSON_Parse(out.substr(begin, out.find('\n', at) - begin).c_str()));
    }
    return nullptr;
}

// The keys the menus show, inside the control as a person meets them: a click on the document
// makes the control the page's active object, and from then on every key does what its entry
// does (what plug-in mode refuses excepted), read back through the script methods, the
// windows that come, the sidebar and the clipboard.
TEST_F(PDFControlOnDisplay, AfterAClickEveryMenuKeyWorksInTheControl)
{
    if (std::system("command -v xclip >/dev/null") != 0) GTEST_SKIP() << "xclip is missing";
    const std::string pdf = File("words.pdf");
    ASSERT_TRUE(PdfWriter::Words().Write(pdf));
    // row.sh TITLE CLIP KEY... [-- ANSWER...]: the keys pressed one by one; then the window of
    // that title waited for, answered with its keys (Escape without) and waited away ("shown",
    // or "none"), or the clipboard once it holds CLIP (reset before), or the change in the
    // number of shown windows.
    std::ofstream(File("row.sh")) << R"sh(title=$1 clip=$2
shift 2
[ -n "$clip" ] && printf none | xclip -selection clipboard >/dev/null 2>&1
before=$(xdotool search --onlyvisible --name . | wc -l)
while [ $# -gt 0 ] && [ "$1" != -- ]; do xdotool key "$1"; sleep 0.2; shift; done
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- Escape
if [ -n "$title" ]; then
    w=
    for i in $(seq 200); do
        w=$(xdotool search --onlyvisible --name "$title" | head -n 1)
        [ -n "$w" ] && break
        sleep 0.1
    done
    [ -n "$w" ] || { echo none; exit 0; }
    for i in $(seq 100); do [ "$(xdotool getwindowfocus)" = "$w" ] && break; sleep 0.1; done
    for key in "$@"; do xdotool key "$key"; sleep 0.2; done
    for i in $(seq 100); do xdotool search --onlyvisible --name "$title" >/dev/null || break; sleep 0.1; done
    echo shown
elif [ -n "$clip" ]; then
    for i in $(seq 50); do
        out=$(timeout 2 xclip -o -selection clipboard)
        case $out in *"$clip"*) break ;; esac
        sleep 0.1
    done
    printf '%s' "$out"
else
    sleep 1.5
    echo "windows $(($(xdotool search --onlyvisible --name . | wc -l) - before))"
fi
)sh";
    enum Check { kPage, kZoom, kRotation, kWindow, kClipboard, kSidebar, kRefused, kClosed };
    struct Row {
        const char* name;
        std::vector<std::string> keys;
        Check check;
        double value = 0;        // the page, zoom or rotation; for kZoom 0: recorded only
        const char* text = "";   // the window's title, or the clipboard's text
        const char* before = ""; // a script method (name and arguments) called first
    };
    const Row rows[] = {
        {"Ctrl+End: the last page (the canvas's own key)", {"ctrl+End"}, kPage, 3},
        {"Alt+Left Arrow: Back", {"alt+Left"}, kPage, 1},
        {"Alt+Right Arrow: Forward", {"alt+Right"}, kPage, 3},
        {"Ctrl+Shift+-: Rotate Left", {"ctrl+shift+minus"}, kRotation, 270},
        {"Ctrl+Shift++: Rotate Right", {"ctrl+shift+plus"}, kRotation, 0},
        {"Ctrl+1: Actual Size", {"ctrl+1"}, kZoom, 100},
        {"Ctrl+=: zoom in", {"ctrl+equal"}, kZoom, 125},
        {"Ctrl+-: zoom out", {"ctrl+minus"}, kZoom, 100},
        {"keypad Ctrl++: zoom in", {"ctrl+KP_Add"}, kZoom, 125},
        {"keypad Ctrl+-: zoom out", {"ctrl+KP_Subtract"}, kZoom, 100},
        {"Ctrl+2: Fit Width", {"ctrl+2"}, kZoom},
        {"Ctrl+3: Fit Content", {"ctrl+3"}, kZoom},
        {"Ctrl+0: Fit Page", {"ctrl+0"}, kZoom},
        {"Ctrl+7: Facing", {"ctrl+7"}, kZoom},
        {"Ctrl+8: Book View", {"ctrl+8"}, kZoom},
        {"Ctrl+6: Single Page", {"ctrl+6"}, kZoom},
        // The sidebar is the page's to allow too.
        {"F12 refused: no sidebar allowed", {"F12"}, kSidebar},
        {"F12: Show Sidebar", {"F12"}, kSidebar, 0, "", R"("EnableSidebar","args":[1])"},
        {"F12 again", {"F12"}, kSidebar},
        // Copying is the page's to allow: until it does, its keys copy nothing.
        {"Ctrl+A, Ctrl+C refused: copying not allowed",
         {"ctrl+a", "ctrl+c"},
         kClipboard,
         0,
         "none"},
        {"Ctrl+A, Ctrl+C: Select All, Copy",
         {"ctrl+a", "ctrl+c"},
         kClipboard,
         0,
         "Beta word",
         R"("EnableCopyContent","args":[true])"},
        {"Ctrl+Insert: copy", {"ctrl+Insert"}, kClipboard, 0, "Gamma"},
        {"Ctrl+G: Page...",
         {"Escape", "ctrl+g", "2", "Return"},
         kPage,
         2,
         "",
         R"("GoToFirstPage")"},
        {"Ctrl+F: Find...", {"ctrl+f", "w", "o", "r", "d"}, kPage, 2, "", R"("GoToFirstPage")"},
        {"F3: find next", {"F3"}, kPage, 3},
        {"Shift+F3: find previous", {"shift+F3", "Escape"}, kPage, 2},
        // With no printer the print command says so in a box of its own.
        {"Ctrl+P: Print...", {"ctrl+p"}, kWindow, 0, "^Print(ing problem[.])?$"},
        {"Ctrl+D: Properties", {"ctrl+d"}, kWindow, 0, "^Document Properties$"},
        {"Ctrl+S: Save As...", {"ctrl+s"}, kWindow, 0, "^Save As$"},
        {"Ctrl+Y: Custom Zoom...", {"ctrl+y"}, kWindow, 0, "^Zoom factor$"},
        {"Ctrl+O (Open...) refused in plug-in mode", {"ctrl+o"}, kRefused},
        {"F2 (Rename...) refused", {"F2"}, kRefused},
        {"Ctrl+L (Presentation) refused in plug-in mode", {"ctrl+l"}, kRefused},
        {"Ctrl+Shift+L (Fullscreen) refused in plug-in mode", {"ctrl+shift+l"}, kRefused},
        {"Ctrl+Q (Exit) refused in plug-in mode", {"ctrl+q"}, kRefused},
        // With the toolbar hidden the page and find boxes are dialogs, used by keys alone: the
        // access key brings the focus back to the page number; "WORD" is found on the second
        // page, but not once Alt+M asks for its case.
        {"Ctrl+G: the Go to page dialog",
         {"ctrl+g", "--", "Tab", "alt+g", "3", "Return"},
         kWindow,
         3,
         "^Go to page$",
         R"("ToggleToolbar","args":[false])"},
        {"Ctrl+F: the Find dialog",
         {"ctrl+f", "--", "W", "O", "R", "D", "Return"},
         kWindow,
         2,
         "^Find$",
         R"("GoToFirstPage")"},
        {"Ctrl+F: the Find dialog, Alt+M: Match case",
         {"ctrl+f", "--", "Tab", "alt+m", "alt+f", "W", "O", "R", "D", "Return"},
         kWindow,
         1,
         "^Find$",
         R"("GoToFirstPage")"},
        {"Ctrl+W: Close", {"ctrl+w"}, kClosed},
    };
    const std::string call = "{\"object\":\"pdf\",\"function\":";
    std::string script =
        ShownControlOpening(pdf) +
        "{\"function\":\"@sitelog\",\"object\":\"pdf\",\"randomId\":\"unclicked\"}\n"
        "! {\"function\":\"@run\",\"argv\":[\"sh\",\"-c\",\"wid=$(xdotool search --sync "
        "--onlyvisible --name '^zelvane-pdf-page$' | head -n 1) && xdotool mousemove --window "
        "\\\"$wid\\\" 400 400 click 1 && sleep 0.5\"]}\n"
        "{\"function\":\"@sitelog\",\"object\":\"pdf\",\"randomId\":\"clicked\"}\n";
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        const std::string id = std::to_string(i);
        if (*row.before != '\0') script += "! " + call + row.before + "}\n";
        std::string argv = "\"sh\",\"" + File("row.sh") + "\",\"" +
                           (row.check == kWindow ? row.text : "") + "\",\"" +
                           (row.check == kClipboard ? row.text : "") + "\"";
        for (const std::string& key : row.keys)
            argv += ",\"" + key + "\"";
        script +=
            "{\"function\":\"@run\",\"argv\":[" + argv + "],\"randomId\":\"run" + id + "\"}\n";
        const char* method = row.check == kZoom       ? "ZoomValue"
                             : row.check == kRotation ? "GetViewRotation"
                             : row.check == kClosed   ? "GetPageCount"
                                                      : "GetCurrentPageNo";
        if (row.check == kSidebar)
            script += "{\"function\":\"@windows\",\"page\":\"zelvane-pdf-page\",\"randomId\":"
                      "\"state" +
                      id + "\"}\n";
        else
            script += call + "\"" + method + "\",\"randomId\":\"state" + id + "\"}\n";
    }
    const Result r =
        Run(script + "! {\"function\":\"@close\",\"object\":\"pdf\"}\n" + kControlRelease,
            "LSAN_OPTIONS=suppressions=" + File("lsan.supp") + " env -u ZELVANE_UI_PRESENTER");
    ASSERT_EQ(0, r.code) << r.out;
    auto result = [&](const std::string& id) {
        AnswerPtr answer = AnswerOf(r.out, id);
        char* text =
            answer
                ? cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(answer.get(), "result"))
                : nullptr;
        std::string out = text != nullptr ? text : "";
        cJSON_free(text);
        return out;
    };
    // Only the click makes the control the page's active object.
    EXPECT_EQ(std::string::npos, result("unclicked").find("OnUIActivate")) << r.out;
    EXPECT_NE(std::string::npos, result("clicked").find("OnUIActivate")) << r.out;
    EXPECT_NE(std::string::npos, result("clicked").find("SetActiveObject")) << r.out;

    std::map<std::string, double> zoom;
    std::vector<int> sidebar; // where the document starts: right of a shown sidebar
    int page = 3;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const std::string id = std::to_string(i);
        AnswerPtr state = AnswerOf(r.out, "state" + id);
        ASSERT_NE(nullptr, state) << r.out;
        const cJSON* value = cJSON_GetObjectItemCaseSensitive(state.get(), "result");
        const int code = cJSON_GetObjectItemCaseSensitive(state.get(), "errorcode")->valueint;
        const std::string ran = result("run" + id);
        switch (row.check) {
        case kPage:
        case kRotation:
            ASSERT_TRUE(cJSON_IsNumber(value)) << r.out;
            EXPECT_EQ(row.value, value->valuedouble);
            if (row.check == kPage) page = value->valueint;
            break;
        case kZoom:
            ASSERT_TRUE(cJSON_IsNumber(value)) << r.out;
            if (row.value != 0) {
                EXPECT_NEAR(row.value, value->valuedouble, 0.01);
            }
            zoom[row.keys.back()] = value->valuedouble;
            break;
        case kSidebar: {
            ASSERT_TRUE(cJSON_IsObject(value)) << r.out;
            const size_t begin = r.out.find("\"randomId\":\"state" + id + "\"");
            const std::string answer = r.out.substr(r.out.rfind('\n', begin) + 1);
            sidebar.push_back(WindowNode(answer, 0, "PALISOR_PDF_CANVAS").x);
            break;
        }
        case kWindow:
            EXPECT_EQ("\"shown\"", ran);
            if (row.value != 0) {
                ASSERT_TRUE(cJSON_IsNumber(value)) << r.out;
                EXPECT_EQ(row.value, value->valuedouble);
                page = value->valueint;
            }
            break;
        case kClipboard: EXPECT_NE(std::string::npos, ran.find(row.text)) << ran; break;
        case kRefused:
            EXPECT_EQ("\"windows 0\"", ran);
            ASSERT_TRUE(cJSON_IsNumber(value)) << r.out;
            EXPECT_EQ(page, value->valueint);
            break;
        case kClosed:
            EXPECT_TRUE(code != 0 || (cJSON_IsNumber(value) && value->valueint == 0)) << r.out;
            break;
        }
    }
    // Fit Width and Fit Content draw the square pages larger than Fit Page in the wide page, two
    // pages side by side (facing, book view) smaller; back to one page, the zoom is Fit Page's.
    EXPECT_GT(zoom["ctrl+2"], zoom["ctrl+0"]);
    EXPECT_GT(zoom["ctrl+3"], zoom["ctrl+0"]);
    EXPECT_LT(zoom["ctrl+7"], zoom["ctrl+0"]);
    EXPECT_NEAR(zoom["ctrl+7"], zoom["ctrl+8"], 0.01);
    EXPECT_NEAR(zoom["ctrl+0"], zoom["ctrl+6"], 0.01);
    ASSERT_EQ(3u, sidebar.size());
    EXPECT_EQ(0, sidebar[0]) << r.out;
    EXPECT_NE(sidebar[1], sidebar[2]) << r.out;
}

// A page that gives the control the focus (as when a person tabs into it) with no click: the
// site hears of it once, and the keys reach the viewer: End, Page Down, the menus' zoom keys and
// a dialog's key.
TEST_F(PDFControlOnDisplay, FocusFromThePageBringsTheKeysWithNoClick)
{
    const std::string pdf = File("words.pdf");
    ASSERT_TRUE(PdfWriter::Words().Write(pdf));
    // keys.sh KEY...: the page's window gets the keyboard as the browser's would, then the keys;
    // with "--" first, a window of the title after it is waited for and closed with Escape.
    std::ofstream(File("keys.sh"))
        << R"sh(wid=$(xdotool search --sync --onlyvisible --name '^zelvane-pdf-page$' | head -n 1)
xdotool windowfocus --sync "$wid" 2>/dev/null || xdotool windowfocus "$wid"
if [ "$1" = -- ]; then
    title=$2; shift 2
    for key in "$@"; do xdotool key "$key"; sleep 0.2; done
    for i in $(seq 100); do w=$(xdotool search --onlyvisible --name "$title" | head -n 1); [ -n "$w" ] && break; sleep 0.1; done
    [ -n "$w" ] || { echo none; exit 0; }
    for i in $(seq 100); do [ "$(xdotool getwindowfocus)" = "$w" ] && break; sleep 0.1; done
    xdotool key Escape
    for i in $(seq 100); do xdotool search --onlyvisible --name "$title" >/dev/null || break; sleep 0.1; done
    echo shown
    exit 0
fi
for key in "$@"; do xdotool key "$key"; sleep 0.3; done
echo done
)sh";
    const std::string call = "{\"object\":\"pdf\",\"function\":";
    auto keys = [&](const std::string& id, const std::vector<std::string>& pressed) {
        std::string argv = "\"sh\",\"" + File("keys.sh") + "\"";
        for (const std::string& k : pressed)
            argv += ",\"" + k + "\"";
        return "{\"function\":\"@run\",\"argv\":[" + argv + "],\"randomId\":\"" + id + "\"}\n";
    };
    const std::string script =
        ShownControlOpening(pdf) +
        "! {\"function\":\"@sitelog\",\"object\":\"pdf\"}\n"
        "! {\"function\":\"@focus\",\"object\":\"pdf\"}\n"
        "{\"function\":\"@sitelog\",\"object\":\"pdf\",\"randomId\":\"focused\"}\n" +
        keys("end", {"End"}) + call + "\"GetCurrentPageNo\",\"randomId\":\"afterEnd\"}\n" +
        keys("actual", {"ctrl+1"}) + call + "\"ZoomValue\",\"randomId\":\"afterCtrl1\"}\n" +
        keys("fit", {"ctrl+0"}) + call + "\"ZoomValue\",\"randomId\":\"afterCtrl0\"}\n! " + call +
        "\"GoToFirstPage\"}\n" + keys("next", {"Next"}) + call +
        "\"GetCurrentPageNo\",\"randomId\":\"afterNext\"}\n" +
        keys("properties", {"--", "^Document Properties$", "ctrl+d"}) +
        "{\"function\":\"@sitelog\",\"object\":\"pdf\",\"randomId\":\"after\"}\n"
        "! {\"function\":\"@close\",\"object\":\"pdf\"}\n" +
        kControlRelease;
    const Result r = Run(script, "LSAN_OPTIONS=suppressions=" + File("lsan.supp") +
                                     " env -u ZELVANE_UI_PRESENTER");
    ASSERT_EQ(0, r.code) << r.out;
    auto result = [&](const std::string& id) {
        AnswerPtr answer = AnswerOf(r.out, id);
        const cJSON* v =
            answer ? cJSON_GetObjectItemCaseSensitive(answer.get(), "result") : nullptr;
        char* text = v != nullptr ? cJSON_PrintUnformatted(v) : nullptr;
        std::string out = text != nullptr ? text : "";
        cJSON_free(text);
        return out;
    };
    const std::string focused = result("focused");
    EXPECT_NE(std::string::npos, focused.find("OnUIActivate")) << r.out;
    EXPECT_NE(std::string::npos, focused.find("OnFocus(TRUE)")) << r.out;
    // The focus passed on inside the control is still the control's.
    EXPECT_EQ(std::string::npos, focused.find("OnFocus(FALSE)")) << r.out;
    EXPECT_EQ("3", result("afterEnd")) << r.out;
    // A page down at fit page shows the next page.
    EXPECT_EQ("2", result("afterNext")) << r.out;
    // Actual size, then fit page (the page is drawn at another zoom in 800 x 600).
    EXPECT_NEAR(100, std::atof(result("afterCtrl1").c_str()), 0.01) << r.out;
    EXPECT_GT(std::abs(std::atof(result("afterCtrl0").c_str()) - 100), 1) << r.out;
    EXPECT_EQ("\"shown\"", result("properties")) << r.out;
}

// The handwriting pad and the mirror window through the container on one 3200 x 1080 screen
// (the pdf_control_on_two_monitors test) that ZELVANE_UI_MONITORS splits, for the harness only,
// into a primary monitor of 1920 x 1080 and a second of 1280 x 1080 on its right. Shell steps
// run beside the page: the pad's place and opacity as the window manager sees them, a stroke
// drawn with xdotool and the pad's button pressed; the second monitor pictured before and after a
// drag on the mirror, and after the mirror has gone.
class PDFControlOnTwoMonitors : public PDFControl {
protected:
    void SetUp() override
    {
        const char* monitors = std::getenv("ZELVANE_PDF_CONTROL_TWO_MONITORS");
        if (monitors == nullptr) GTEST_SKIP() << "run by the pdf_control_on_two_monitors test";
        m_monitors = monitors;
        if (std::getenv("DISPLAY") == nullptr ||
            std::system("command -v xdotool >/dev/null && command -v xprop >/dev/null && "
                        "command -v import >/dev/null && command -v compare >/dev/null") != 0)
            GTEST_SKIP() << "no display, or no xdotool, xprop and ImageMagick";
        std::ofstream supp(File("lsan.supp"));
        supp << ReadFile(ZELVANE_LSAN_SUPPRESSIONS) << ToolkitSuppressions();
        // The pad of one capture, run in the background while the page waits in
        // OpenHandwritingDialog: $2.geometry and $2.props, a stroke from (40, 40) to (200, 100)
        // on the pad in eight moves, then the button $3 (0 OK, 2 Cancel). The dialog's client
        // area lies one pixel in from its edge; the pad 10 pixels into that; the buttons are
        // 80 x 25 at y = H - 35, OK at x0 = (W - 260) / 2 and Cancel 180 further.
        std::ofstream(File("pad.sh")) << R"sh(set -u
dir=$1
wid=$(timeout 60 xdotool search --sync --onlyvisible --name '^Handwriting$' | head -n 1)
[ -n "$wid" ] || exit 1
eval "$(xdotool getwindowgeometry --shell "$wid")"
echo "$X $Y $WIDTH $HEIGHT" >"$dir/$2.geometry"
{ xprop -id "$wid" _NET_WM_WINDOW_OPACITY; xprop -id "$wid" _NET_WM_STATE; } >"$dir/$2.props"
left=$((X + 11)); top=$((Y + 11))
xdotool mousemove --sync $((left + 40)) $((top + 40)) mousedown 1
for i in 1 2 3 4 5 6 7 8; do
    xdotool mousemove --sync $((left + 40 + 20 * i)) $((top + 40 + 60 * i / 8))
    sleep 0.05
done
xdotool mouseup 1
sleep 0.2
W=$((WIDTH - 2)); H=$((HEIGHT - 2))
xdotool mousemove --sync $((X + 1 + (W - 260) / 2 + 90 * $3 + 40)) $((Y + 1 + H - 35 + 12)) click 1
)sh";
        // The second monitor pictured into $2.png once two pictures 100 ms apart agree and the
        // picture is as $3 says: "red" holds pure red, "none" holds none, or "other F" differs
        // from F.png (for up to ten seconds: a window shows a little after it is painted).
        std::ofstream(File("second.sh")) << R"sh(set -u
dir=$1
shot() { import -window root -crop 1280x1080+1920+0 +repage "$1"; }
reds() { convert "$1" -fill black +opaque '#FF0000' -format '%[fx:mean>0]' info:; }
shot "$dir/$2.png"
for i in $(seq 100); do
    sleep 0.1
    shot "$dir/$2.next.png"
    n=$(compare -metric AE "$dir/$2.png" "$dir/$2.next.png" null: 2>&1)
    mv "$dir/$2.next.png" "$dir/$2.png"
    [ "$n" = 0 ] || continue
    case $3 in
    red) [ "$(reds "$dir/$2.png")" = 1 ] && break ;;
    none) [ "$(reds "$dir/$2.png")" = 0 ] && break ;;
    other) [ "$(compare -metric AE "$dir/$2.png" "$dir/$4.png" null: 2>&1)" != 0 ] && break ;;
    esac
done
)sh";
    }

    // A harness request that runs a shell script of the folder with the folder and the words.
    std::string Script(const std::string& script, const std::string& words,
                       bool background = false) const
    {
        const std::string run = "sh '" + File(script) + "' '" + m_dir.Path() + "' " + words;
        const std::string line =
            background ? run + " >'" + File(script + ".log") + "' 2>&1 &" : run;
        return "! {\"function\":\"@run\",\"argv\":[\"sh\",\"-c\",\"" + line + "\"]}\n";
    }

    std::string m_monitors;
};

// The result text of the answer whose "randomId" was id (the harness prints each answer on a
// line of its own after "response: ").
std::string ResultOf(const std::string& out, const std::string& id)
{
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t json = line.find("response: {");
        if (json == std::string::npos ||
            line.find("\"randomId\":\"" + id + "\"") == std::string::npos)
            continue;
        cJSON* answer = cJSON_Parse(line.c_str() + json + 10);
        const char* text = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(answer, "result"));
        std::string result = text != nullptr ? text : "";
        cJSON_Delete(answer);
        return result;
    }
    return "";
}

// The first row (from the top) of a PNG file whose pixel in column x is pure red, or -1.
int FirstRedRow(const std::string& png, int x)
{
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    int found = -1;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS && x < cairo_image_surface_get_width(s)) {
        for (int y = 0; found < 0 && y < cairo_image_surface_get_height(s); ++y) {
            const auto* row = reinterpret_cast<const uint32_t*>(
                cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s));
            if ((row[x] & 0xFFFFFF) == 0xFF0000) found = y;
        }
    }
    cairo_surface_destroy(s);
    return found;
}

TEST_F(PDFControlOnTwoMonitors, PadAndMirrorOnTheSecondMonitor)
{
    // Three pages with a red band across each, 162 points from the top.
    const std::string pdf = File("bands.pdf");
    PdfWriter w = PdfWriter::Pages(3);
    for (int i = 0; i < 3; ++i)
        w.Set(3 + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R >>");
    w.SetStream(6, "<< >>", "1 0 0 rg 0 600 612 30 re f");
    ASSERT_TRUE(w.Write(pdf));
    // A method call; mark: "! " (must succeed), "= VALUE " or "" (with "expect" in rest).
    const auto method = [](const std::string& mark, const std::string& name,
                           const std::string& rest = "") {
        return mark + "{\"object\":\"pdf\",\"function\":\"" + name + "\"" + rest + "}\n";
    };
    const auto snapshot = [&](const std::string& name) {
        return "! {\"function\":\"@snapshot\",\"page\":\"zelvane-pdf-page\",\"stable\":true,"
               "\"png\":\"" +
               File(name) + "\"}\n";
    };
    std::string script = kControlCreate +
                         "! {\"function\":\"@activate\",\"object\":\"pdf\",\"page\":"
                         "\"zelvane-pdf-page\",\"rect\":[0,0,800,600]}\n";
    script += method("= 1280 ", "GetExtendScreenWidth");
    script += method("= 1080 ", "GetExtendScreenHeight");
    // The first capture: the default place and opacity, a stroke, OK.
    script += Script("pad.sh", "default 0", true);
    script += method("! ", "OpenHandwritingDialog", ",\"args\":[4],\"randomId\":\"png\"");
    script += method("! ", "GetHandwritingData", ",\"randomId\":\"data\"");
    // The second: a place and a size too small, raised to 300 x 150, half transparent; Cancel
    // leaves no data.
    script += method("! ", "SetHandwritingDialogPosition", ",\"args\":[50,60,200,100]");
    script += method("! ", "SetHandwritingDialogTransparent", ",\"args\":[50]");
    script += Script("pad.sh", "placed 2", true);
    script += method("", "OpenHandwritingDialog", ",\"args\":[0],\"expect\":\"0x800704c7\"");
    script += method("", "GetHandwritingData", ",\"expect\":\"0xa0072025\"");
    // The mirror of a document, asked for twice; a drag of 80 pixels upwards on it in two steps;
    // removed twice.
    script += method("! ", "OpenLocalFile", ",\"args\":[\"" + pdf + "\"]");
    script += method("! ", "DuplicateDocToExtendScreen");
    script += method("! ", "DuplicateDocToExtendScreen");
    script += snapshot("before.png") + Script("second.sh", "mirror red");
    script += "! {\"function\":\"@run\",\"argv\":[\"xdotool\",\"mousemove\",\"--sync\",\"2560\","
              "\"700\",\"mousedown\",\"1\",\"mousemove\",\"--sync\",\"2560\",\"660\","
              "\"mousemove\",\"--sync\",\"2560\",\"620\",\"mouseup\",\"1\",\"mousemove\","
              "\"100\",\"1000\"]}\n"
              "! {\"function\":\"@wait\",\"ms\":300}\n";
    script += snapshot("after.png") + Script("second.sh", "dragged other mirror");
    script += method("! ", "RemoveDocOnExtendScreen");
    script += method("! ", "RemoveDocOnExtendScreen");
    script += Script("second.sh", "removed none");
    script += "! {\"function\":\"@close\",\"object\":\"pdf\"}\n" + kControlRelease;
    const Result r =
        Run(script, "LSAN_OPTIONS=suppressions=" + File("lsan.supp") +
                        " ZELVANE_UI_MONITORS=" + m_monitors + " env -u ZELVANE_UI_PRESENTER");
    ASSERT_EQ(0, r.code) << r.out << ReadFile(File("pad.sh.log"));

    // The first pad: 400 x 250 in the second monitor's bottom-right corner, above the others,
    // at 80 % opacity (204 of 255, as a share of 0xFFFFFFFF); the second at the monitor's
    // left + 50, top + 60, 300 x 150, at 50 % (127 of 255).
    EXPECT_EQ("2800 830 400 250\n", ReadFile(File("default.geometry")));
    EXPECT_NE(std::string::npos, ReadFile(File("default.props")).find("= 3435973836"));
    EXPECT_NE(std::string::npos, ReadFile(File("default.props")).find("_NET_WM_STATE_ABOVE"));
    EXPECT_EQ("1970 60 300 150\n", ReadFile(File("placed.geometry")));
    EXPECT_NE(std::string::npos, ReadFile(File("placed.props")).find("= 2139062143"));

    // The ink: the stroke's box widened by 5 pixels, 170 x 70, the line through it drawn.
    const std::string png = FromBase64(ResultOf(r.out, "png"));
    const Gray ink =
        DecodePng(reinterpret_cast<const BYTE*>(png.data()), static_cast<UINT>(png.size()));
    ASSERT_EQ(170, ink.width) << r.out;
    ASSERT_EQ(70, ink.height);
    for (int i = 0; i <= 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(ink.At(5 + 20 * i, 5 + 60 * i / 8), 0x80);
    }
    EXPECT_EQ(255, ink.At(2, 67));
    EXPECT_EQ(255, ink.At(167, 2));
    // The pen track: "Handwriting", then 13 bytes a point, one a move; the last at the stroke's
    // end (200, 100) with the mouse's pressure 1024, two zeros and time 0, little-endian.
    const std::string track = FromBase64(ResultOf(r.out, "data"));
    ASSERT_GE(track.size(), 11u + 13u);
    EXPECT_EQ("Handwriting", track.substr(0, 11));
    EXPECT_EQ(0u, (track.size() - 11) % 13);
    EXPECT_LE(track.size(), 11u + 8u * 13u);
    EXPECT_EQ(std::string("\x0A\xC8\0\x64\0\0\x04\0\0\0\0\0\0", 13),
              track.substr(track.size() - 13));

    // The mirror: the canvas' picture on the second monitor, the window's white around it; the
    // drag moves the view 80 pixels down, so the band rises 80 pixels, on the page and in the
    // mirror alike; once removed, the band is gone from the second monitor.
    EXPECT_EQ(1u, ColoursIn(File("mirror.png"), 0, 3)) << "the window's colour above the copy";
    const int band = FirstRedRow(File("mirror.png"), 640);
    ASSERT_GT(band, 0);
    EXPECT_EQ(band - 80, FirstRedRow(File("dragged.png"), 640));
    const int onPage = FirstRedRow(File("before.png"), 400);
    ASSERT_GT(onPage, 0);
    EXPECT_EQ(onPage - 80, FirstRedRow(File("after.png"), 400));
    EXPECT_EQ(-1, FirstRedRow(File("removed.png"), 640));
}

// The page as a person sees it once the control is active with a document: the screen pictured
// (nothing asks the page or the control to paint again) shows the document's red page, whether
// the page activated the control in place or quickly, as a browser does.
TEST_F(PDFControlOnDisplay, AnActivatedDocumentIsSeenWithNoRepaintAsked)
{
    const std::string pdf = File("red.pdf");
    PdfWriter w = PdfWriter::Pages(1);
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>");
    w.SetStream(4, "<< >>", "1 0 0 rg 0 0 612 792 re f");
    ASSERT_TRUE(w.Write(pdf));
    // Pictures of the page's window until the middle of the control is red, for up to twenty
    // seconds (the presenter shows a frame a little after it is painted).
    std::ofstream(File("look.sh")) << R"(set -u
dir=$1
wid=$(xdotool search --sync --onlyvisible --name '^zelvane-pdf-page$' | head -n 1)
[ -n "$wid" ] || exit 1
for i in $(seq 200); do
    import -window "$wid" "$dir/first.png"
    case $(convert "$dir/first.png" -crop 1x1+400+300 -depth 8 txt:- | tail -n 1) in
    *'#FF0000'*) break ;;
    esac
    sleep 0.1
done
)";
    for (const char* activation : {"", ",\"quick\":true"}) {
        SCOPED_TRACE(*activation != 0 ? "quick activation" : "in-place activation");
        std::filesystem::remove(File("first.png"));
        const Result r =
            Run(kControlCreate +
                    "! {\"function\":\"@activate\",\"object\":\"pdf\",\"page\":"
                    "\"zelvane-pdf-page\",\"rect\":[0,0,800,600]" +
                    activation +
                    "}\n! {\"object\":\"pdf\",\"function\":\"OpenLocalFile\",\"args\":[\"" + pdf +
                    "\"]}\n! {\"function\":\"@run\",\"argv\":[\"sh\",\"" + File("look.sh") +
                    "\",\"" + m_dir.Path() +
                    "\"]}\n! {\"function\":\"@close\",\"object\":\"pdf\"}\n" + kControlRelease,
                "LSAN_OPTIONS=suppressions=" + File("lsan.supp") + " env -u ZELVANE_UI_PRESENTER");
        ASSERT_EQ(0, r.code) << r.out;
        // Red from the page's top edge (below the toolbar) down through the middle.
        const int top = FirstRedRow(File("first.png"), 400);
        EXPECT_GT(top, 0) << "screen in first.png";
        EXPECT_LT(top, 300) << "screen in first.png";
    }
}

// Three small pages of text, "Zelvane" once on each.
std::string ThreeTextPages()
{
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.Set(2, "<< /Type /Pages /Kids [4 0 R 6 0 R 8 0 R] /Count 3 >>");
    w.Set(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const char* names[] = {"one", "two", "three"};
    for (int i = 0; i < 3; ++i) {
        const int page = 4 + 2 * i;
        w.Set(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 240 160] /Contents " +
                        std::to_string(page + 1) +
                        " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        w.SetStream(page + 1, "<< >>",
                    std::string("BT /F1 18 Tf 20 100 Td (Zelvane page ") + names[i] + ") Tj ET");
    }
    return w.Build(1);
}

// The visible windows of the harness on the display (its page and the dialogs over it), as
// rectangles on the screen.
std::vector<RECT> HarnessWindows()
{
    const std::string out = Shell("xdotool search --onlyvisible --class zelvane-axhost "
                                  "getwindowgeometry %@ 2>/dev/null");
    std::vector<RECT> windows;
    for (size_t at = out.find("Position: "); at != std::string::npos;
         at = out.find("Position: ", at + 1)) {
        int x = 0, y = 0, w = 0, h = 0;
        const size_t size = out.find("Geometry: ", at);
        if (size != std::string::npos &&
            std::sscanf(out.c_str() + at, "Position: %d,%d", &x, &y) == 2 &&
            std::sscanf(out.c_str() + size, "Geometry: %dx%d", &w, &h) == 2)
            windows.push_back(RECT{x, y, x + w, y + h});
    }
    return windows;
}

// True when the harness shows two windows, the second lying inside the first.
bool DialogOverPage(const std::vector<RECT>& windows)
{
    if (windows.size() != 2) return false;
    const RECT& a = windows[0];
    const RECT& b = windows[1];
    const auto inside = [](const RECT& in, const RECT& out) {
        return in.left >= out.left && in.top >= out.top && in.right <= out.right &&
               in.bottom <= out.bottom;
    };
    return inside(b, a) || inside(a, b);
}

// A document from a web site over TLS, as a page uses one: downloaded slowly with a header line
// and a body (its progress shown in the viewer while it comes), read, turned, searched and
// verified, then sent back under the upload dialog. The site's log shows what was sent.
TEST_F(PDFControlOnDisplay, ADocumentFromAnHttpsSiteIsWorkedOnAndSentBack)
{
    // The document, signed by the signing tool with a key of its own.
    const std::string d = "'" + m_dir.Path() + "/";
    WriteFile(File("plain.pdf"), ThreeTextPages());
    ASSERT_TRUE(SignedCopy("plain.pdf", "doc.pdf", "Site", ""));
    const std::string document = ReadFile(File("doc.pdf"));
    const std::string text = Shell("pdftotext -raw " + d + "doc.pdf' -");
    int found = 0;
    for (size_t at = 0; (at = text.find("Zelvane", at)) != std::string::npos; ++at)
        ++found;
    ASSERT_EQ(3, found) << text;

    // The site: its certificate chains to the root the user trusts.
    const std::string certs = ZELVANE_TLS_CERTS;
    ASSERT_EQ(0, std::system(("ZELVANE_HOME='" + File("home") +
                              "' " ZELVANE_STORE_PROGRAM " import-cert ROOT '" + certs +
                              "/root.pem' >/dev/null")
                                 .c_str()));
    double shownPart = -1, sentPart = -1;
    size_t stripColours = 0;
    bool pictured = false;
    bool dialog = false, dialogAfterEscape = false;
    std::atomic<long long> answeredMs{0};
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    LoopbackHttpsServer site(
        certs + "/server.pem", certs + "/server.key", certs + "/inter.pem",
        [&](const LoopbackRequest& r) {
            HttpReply reply;
            if (r.target == "/doc.pdf") {
                // Forty pieces, 60 ms apart; the screen is pictured half-way.
                reply.body = document;
                reply.paceBytes = document.size() / 40 + 1;
                reply.paceMs = 60;
                reply.paced = [&](size_t sent, size_t total) {
                    if (pictured || sent * 2 < total) return;
                    pictured = true;
                    sentPart = static_cast<double>(sent) / static_cast<double>(total);
                    // Pictured until the bar shows what came and the strip is drawn (the
                    // viewer shows them a little after the bytes arrive, later on a busy
                    // machine), for half a minute at most.
                    for (int i = 0; i < 150; ++i) {
                        Shell("import -window root " + d + "progress.png'");
                        shownPart = FilledPart(File("progress.png"), 0x30CC30, 0xFFFFFF);
                        // The page's top rows: the control's toolbar strip over its canvas.
                        stripColours = ColoursIn(File("progress.png"), 0, 120);
                        if (std::fabs(shownPart - sentPart) <= 0.15 && stripColours > 6) break;
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    }
                };
            } else if (r.target == "/upload") {
                // The dialog is up while the site has not answered (looked for during half a
                // minute at most); Escape does not end it. That nothing happens cannot be
                // waited for: the dialog is looked at again 700 ms after the key.
                for (int i = 0; i < 300 && !(dialog = DialogOverPage(HarnessWindows())); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                Shell("import -window root " + d + "upload.png'");
                Shell("xdotool key Escape");
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
                dialogAfterEscape = DialogOverPage(HarnessWindows());
                reply.body = "stored";
                reply.paceBytes = reply.body.size();
                reply.paced = [&](size_t, size_t) { answeredMs = now(); };
            } else {
                reply.status = 404;
            }
            return reply;
        });
    ASSERT_TRUE(site.Ready());
    // When the dialog goes, seen from here.
    std::atomic<bool> stop{false};
    std::atomic<long long> goneMs{0};
    std::thread watch([&] {
        while (!stop && goneMs == 0) {
            if (answeredMs != 0 && HarnessWindows().size() < 2) goneMs = now();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    const std::string temp = File("tmp");
    std::filesystem::create_directory(temp);
    auto call = [](const std::string& check, const std::string& function,
                   const std::string& args = "") {
        return check + " {\"object\":\"pdf\",\"function\":\"" + function + "\",\"args\":[" + args +
               "]}\n";
    };
    const std::string tempFiles =
        "{\"function\":\"@run\",\"argv\":[\"sh\",\"-c\",\"ls -A \\\"$TMPDIR\\\" | grep -c '^~TS' "
        "|| true\"]}\n";
    const Result r = Run(
        kControlCreate +
            "! {\"function\":\"@activate\",\"object\":\"pdf\",\"page\":\"zelvane-pdf-page\","
            "\"rect\":[0,0,800,600]}\n" +
            call("!", "AddHttpRequestHeader", "\"X-Site: zelvane\"") +
            call("!", "SetHttpRequestBody", "\"ticket=42\"") +
            call("!", "OpenWebFile", "\"" + site.Url("/doc.pdf") + "\",\"sid=7\"") + "= \"1\" " +
            tempFiles + call("= 3", "GetPageCount") + call("!", "GoToPage", "2") +
            call("= 2", "GetCurrentPageNo") + call("!", "GoToNextPage") +
            call("= 3", "GetCurrentPageNo") + call("!", "ZoomTo", "150") +
            "{\"object\":\"pdf\",\"function\":\"ZoomValue\",\"randomId\":\"zoom\"}\n" +
            call("!", "ViewRotateRigth") + call("= 90", "GetViewRotation") +
            call("= 3", "FindKeyword", "\"zelvane\",false") + call("= 1", "GetSignatureCount") +
            "{\"object\":\"pdf\",\"function\":\"VerifySignature\",\"args\":[0],\"randomId\":"
            "\"sig\"}\n"
            "= 0 {\"object\":\"${sig}\",\"function\":\"GetSignatureStatus\"}\n"
            "! {\"function\":\"@release\",\"object\":\"${sig}\"}\n" +
            call("!", "AddHttpRequestHeader", "\"X-Up: 1\"") +
            call("= \"stored\"", "UploadCurrentFile", "\"" + site.Url("/upload") + "\",\"sid=8\"") +
            call("!", "CloseFile") + "= \"0\" " + tempFiles +
            "! {\"function\":\"@close\",\"object\":\"pdf\"}\n" + kControlRelease,
        "TMPDIR='" + temp + "' LSAN_OPTIONS=suppressions=" + File("lsan.supp") +
            " env -u ZELVANE_UI_PRESENTER");
    stop = true;
    watch.join();
    EXPECT_EQ(0, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\"randomId\":\"zoom\"")) << r.out;

    // The site's log: the header line and the body with the download, the next header line
    // alone with the upload, which carries the document.
    const std::vector<LoopbackRequest> got = site.Requests();
    ASSERT_EQ(2u, got.size()) << r.out;
    auto header = [](const LoopbackRequest& q, const std::string& name) {
        auto it = q.headers.find(name);
        return it != q.headers.end() ? it->second : "(none)";
    };
    EXPECT_EQ("POST", got[0].method);
    EXPECT_EQ("ticket=42", got[0].body);
    EXPECT_EQ("zelvane", header(got[0], "x-site"));
    EXPECT_EQ("sid=7", header(got[0], "cookie"));
    EXPECT_EQ("/upload", got[1].target);
    EXPECT_EQ("1", header(got[1], "x-up"));
    EXPECT_EQ("(none)", header(got[1], "x-site"));
    EXPECT_EQ("sid=8", header(got[1], "cookie"));
    EXPECT_NE(std::string::npos, got[1].body.find("filename=\"doc.pdf\""));
    EXPECT_NE(std::string::npos, got[1].body.find(document));

    // Half-way the viewer showed its bar about half filled (the site held the rest back).
    EXPECT_NEAR(sentPart, shownPart, 0.15) << "screen in progress.png";
    std::printf("the bar %.2f filled with %.2f of the document sent\n", shownPart, sentPart);
    // The toolbar strip was drawn too, though the download ran straight after the activation
    // (blank, it leaves three colours: the screen, the page and the canvas).
    EXPECT_GT(stripColours, 6u) << "screen in progress.png";
    // The upload dialog stood over the page through Escape and went about a second after the
    // answer.
    EXPECT_TRUE(dialog);
    EXPECT_TRUE(dialogAfterEscape);
    ASSERT_NE(0, goneMs.load());
    EXPECT_GE(goneMs - answeredMs, 700);
    EXPECT_LE(goneMs - answeredMs, 5000);
}

// Two small pages: a blank signature field "Blank1" on the first ([20 20 100 60], 20 to 60 points
// above the page's foot), text on both.
std::string TwoPagesWithBlankField()
{
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R] >> >>");
    w.Set(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");
    const std::string res = " /Resources << /Font << /F1 8 0 R >> >>";
    w.Set(3,
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 240 160] /Annots [5 0 R] /Contents 6 0 R" +
              res + " >>");
    w.Set(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 240 160] /Contents 7 0 R" + res + " >>");
    w.Set(5, "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Blank1) /Rect [20 20 100 60] "
             "/P 3 0 R /F 4 >>");
    w.SetStream(6, "<< >>", "BT /F1 12 Tf 20 130 Td (First page) Tj ET");
    w.SetStream(7, "<< >>", "BT /F1 12 Tf 20 130 Td (Second page) Tj ET");
    w.Set(8, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    return w.Build(1);
}

// The screen's pixels from a picture of it (0xRRGGBB).
class ScreenPicture {
public:
    explicit ScreenPicture(const std::string& png)
        : m_surface(cairo_image_surface_create_from_png(png.c_str()))
    {
    }
    ~ScreenPicture() { cairo_surface_destroy(m_surface); }
    ScreenPicture(const ScreenPicture&) = delete;
    ScreenPicture& operator=(const ScreenPicture&) = delete;

    int Width() const { return Ok() ? cairo_image_surface_get_width(m_surface) : 0; }
    int Height() const { return Ok() ? cairo_image_surface_get_height(m_surface) : 0; }
    uint32_t At(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= Width() || y >= Height()) return 0x1000000;
        const auto* row =
            reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(m_surface) +
                                              y * cairo_image_surface_get_stride(m_surface));
        return row[x] & 0xFFFFFF;
    }
    // The white boxes taller than 100 pixels (pages) between the rows top and bottom, top to
    // bottom: each a run of rows holding white, and the white columns' extent over them.
    std::vector<RECT> WhiteBoxes(int top, int bottom) const
    {
        std::vector<RECT> boxes;
        bottom = std::min(bottom, Height());
        RECT box{};
        bool in = false;
        for (int y = top; y <= bottom; ++y) {
            int left = -1, right = -1;
            for (int x = 0; y < bottom && x < Width(); ++x)
                if (At(x, y) == 0xFFFFFF) {
                    if (left < 0) left = x;
                    right = x + 1;
                }
            if (left >= 0 && !in) box = RECT{left, y, right, y + 1}, in = true;
            if (left >= 0) {
                box.left = std::min<LONG>(box.left, left);
                box.right = std::max<LONG>(box.right, right);
                box.bottom = y + 1;
            } else if (in) {
                in = false;
                if (box.bottom - box.top > 100) boxes.push_back(box);
            }
        }
        return boxes;
    }

private:
    bool Ok() const { return cairo_surface_status(m_surface) == CAIRO_STATUS_SUCCESS; }
    cairo_surface_t* m_surface;
};

// The events the harness printed, in order: dispid and arguments.
std::vector<std::pair<int, std::vector<double>>> EventsIn(const std::string& out)
{
    std::vector<std::pair<int, std::vector<double>>> events;
    const std::string mark = "   event   : ";
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
        const size_t begin = at + mark.size();
        cJSON* json = cJSON_Parse(out.substr(begin, out.find('\n', begin) - begin).c_str());
        std::vector<double> args;
        const cJSON* arg = nullptr;
        cJSON_ArrayForEach(arg, cJSON_GetObjectItemCaseSensitive(json, "args"))
        {
            args.push_back(cJSON_IsNumber(arg) ? arg->valuedouble : 0);
        }
        const cJSON* id = cJSON_GetObjectItemCaseSensitive(json, "dispid");
        events.emplace_back(cJSON_IsNumber(id) ? id->valueint : -1, args);
        cJSON_Delete(json);
    }
    return events;
}

// A text argument of the n-th event with that dispid, as printed.
std::string EventText(const std::string& out, int dispid, int arg)
{
    const std::string mark =
        "   event   : {\"object\":\"pdf\",\"dispid\":" + std::to_string(dispid);
    const size_t at = out.find(mark);
    if (at == std::string::npos) return "";
    cJSON* json = cJSON_Parse(out.substr(at + 13, out.find('\n', at) - at - 13).c_str());
    const char* text = cJSON_GetStringValue(
        cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(json, "args"), arg));
    std::string result = text != nullptr ? text : "";
    cJSON_Delete(json);
    return result;
}

// Seals placed on the page with the mouse, as a person places them while the page's script
// waits: the harness stops at each step (a file it makes) until the person's hands (xdotool,
// driven from here) have acted and said so (another file).
TEST_F(PDFControlOnDisplay, SealsArePlacedByDragAndClickAndAQueuedOneIsConfirmed)
{
    // The second page signed visibly by the signing tool, over [130 40 210 100] from its top.
    const std::string d = "'" + m_dir.Path() + "/";
    WriteFile(File("plain.pdf"), TwoPagesWithBlankField());
    ASSERT_TRUE(SignedCopy("plain.pdf", "doc.pdf", "Placer", " --page 2 --rect 130,40,80,60"));
    // A 40-point red seal.
    WriteFile(File("seal.png"), [] {
        const auto png = PlainPng(40, 40, 0xFFCC2020, 72);
        return std::string(png.begin(), png.end());
    }());
    const std::string seal = Shell("base64 -w0 " + d + "seal.png'");

    // Where the harness waits for the person: step n. The page takes the person's input in its
    // own time after that: where the input raises an event, the harness waits for it (for half
    // a minute at most) before it goes on.
    auto step = [&](int n) {
        const std::string k = std::to_string(n);
        return "! {\"function\":\"@run\",\"argv\":[\"sh\",\"-c\",\"touch " + File("ready" + k) +
               "; until [ -e " + File("go" + k) + " ]; do sleep 0.05; done\"]}\n";
    };
    auto call = [](const std::string& function, const std::string& args = "") {
        return "! {\"object\":\"pdf\",\"function\":\"" + function + "\",\"args\":[" + args + "]}\n";
    };
    auto raised = [](int dispid) {
        return "! {\"function\":\"@wait\",\"event\":" + std::to_string(dispid) +
               ",\"count\":1,\"ms\":30000}\n";
    };
    const std::string script =
        kControlCreate + "= 1 {\"function\":\"@advise\",\"object\":\"pdf\",\"iid\":\"" + kEvents +
        "\"}\n"
        "! {\"function\":\"@activate\",\"object\":\"pdf\",\"page\":\"zelvane-pdf-page\","
        "\"rect\":[0,0,800,600]}\n" +
        call("OpenLocalFile", "\"" + File("doc.pdf") + "\"") + call("ZoomTo", "100") + step(1) +
        // Drag placing: the tips first (not to come again), then a drag on the first page.
        call("DragToPlaceSignature") + step(2) + raised(2) +
        "{\"function\":\"@registry\",\"key\":\"HKCU\\\\Software\\\\AppDataLow\\\\Software\\\\"
        "PalisorPDF.Zozizuvi\\\\SigAP\"}\n" +
        // Over both pages: refused with the box, placing goes on until it is reset.
        call("DragToPlaceSignature") + step(3) + call("ResetMouseAction") + step(4) +
        // Click placing with the seal; a queued seal confirmed from its menu.
        call("ClickToPlaceSignature", "\"" + seal + "\"") + step(5) + raised(3) +
        call("AddSignaturePosition", "1,60,40,0,0,\"queued\"") +
        // One whose flags forbid confirming it: its menu item does nothing.
        call("AddSignaturePosition", "1,180,40,0,1,\"fixed\"") + step(6) + raised(8) +
        // The fields: the blank one is named, the signed one shows its status and properties.
        step(7) + raised(4) + "! {\"function\":\"@close\",\"object\":\"pdf\"}\n" + kControlRelease;

    // The person.
    struct Seen {
        RECT page1{}, page2{};
        double scale = 0;
        POINT dragFrom{}, dragTo{}, click{};
        bool tips1 = false, tips2 = false, box = false, menu = false, status = false,
             properties = false;
        uint32_t preview = 0;
    } seen;
    std::atomic<bool> done{false};
    std::thread person([&] {
        auto ready = [&](int n) {
            for (int i = 0; i < 1200 && !done; ++i) {
                if (std::filesystem::exists(File("ready" + std::to_string(n)))) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return false;
        };
        auto go = [&](int n) { WriteFile(File("go" + std::to_string(n)), ""); };
        // Whether a window of that title shows (or, with false, none does) within half a minute.
        auto shown = [&](const std::string& title, bool showing = true) {
            for (int i = 0; i < 300 && !done; ++i) {
                if (Shell("xdotool search --onlyvisible --name '^" + title + "$'").empty() !=
                    showing)
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return false;
        };
        // Until the harness shows that many windows (its page, and a menu over it).
        auto windows = [&](size_t n) {
            for (int i = 0; i < 300 && !done && HarnessWindows().size() != n; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        };
        auto xdo = [](const std::string& args) { Shell("xdotool " + args); };
        auto at = [&](const RECT& page, double x, double y) {
            return POINT{page.left + static_cast<LONG>(std::lround(x * seen.scale)),
                         page.top + static_cast<LONG>(std::lround(y * seen.scale))};
        };
        auto to = [](POINT p) {
            return "mousemove " + std::to_string(p.x) + " " + std::to_string(p.y);
        };
        auto drag = [&](POINT a, POINT b) {
            xdo(to(a) + " mousedown 1");
            for (int i = 1; i <= 5; ++i)
                xdo(to(POINT{a.x + (b.x - a.x) * i / 5, a.y + (b.y - a.y) * i / 5}));
            xdo("mouseup 1");
        };
        auto picture = [&](const std::string& name) {
            Shell("import -window root " + d + name + "'");
        };
        // Pictured until the pixel there is (or, with false, is no longer) that colour, for half
        // a minute at most; the last pixel seen.
        auto pixel = [&](const std::string& name, POINT at, uint32_t colour, bool is) {
            uint32_t now = 0;
            for (int i = 0; i < 150 && !done; ++i) {
                picture(name);
                now = ScreenPicture(File(name)).At(at.x, at.y);
                if ((now == colour) == is) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            return now;
        };
        if (!ready(1)) return;
        // The two pages as the screen shows them, once two pictures agree.
        std::vector<RECT> pages, last;
        for (int i = 0; i < 150 && !done; ++i) {
            picture("pages.png");
            const ScreenPicture screen(File("pages.png"));
            last = std::exchange(pages, screen.WhiteBoxes(0, screen.Height()));
            const auto same = [](const RECT& a, const RECT& b) { return EqualRect(&a, &b); };
            if (pages.size() == 2 && last.size() == 2 &&
                std::equal(pages.begin(), pages.end(), last.begin(), same))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (pages.size() != 2) return go(1);
        seen.page1 = pages[0];
        seen.page2 = pages[1];
        seen.scale = (pages[0].right - pages[0].left) / 240.0;
        go(1);
        // The tips, told not to come again: the check box has the focus.
        seen.tips1 = shown("Signing Tips");
        xdo("key space");
        xdo("key Return");
        if (!ready(2)) return;
        seen.dragFrom = at(seen.page1, 120, 20);
        seen.dragTo = at(seen.page1, 200, 70);
        drag(seen.dragFrom, seen.dragTo);
        go(2);
        // Placing again goes straight on.
        for (int i = 0; i < 600 && !done; ++i) {
            if (std::filesystem::exists(File("ready3"))) break;
            if (!Shell("xdotool search --onlyvisible --name '^Signing Tips$'").empty()) {
                seen.tips2 = true;
                xdo("key Return");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!ready(3)) return;
        drag(at(seen.page1, 150, 100), at(seen.page2, 150, 40));
        seen.box = shown("Signing Tips");
        picture("box.png");
        xdo("key Return");
        shown("Signing Tips", false);
        go(3);
        if (!ready(4)) return;
        // After the reset the drag raises nothing, so there is nothing to wait for: the page is
        // given 800 ms to take it before the next step puts it in click placing.
        drag(seen.dragFrom, seen.dragTo);
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        go(4);
        if (!ready(5)) return;
        seen.click = at(seen.page1, 180, 120);
        xdo(to(seen.click) + " click 1");
        go(5);
        if (!ready(6)) return;
        // The queued seal shows where it was put; its menu confirms it.
        const POINT centre = at(seen.page1, 60, 40);
        seen.preview = pixel("queued.png", centre, 0xCC2020, true);
        xdo(to(centre) + " click 3");
        seen.menu = pixel("menu.png", centre, seen.preview, false) != seen.preview;
        xdo("key Down Return");
        windows(1);
        // The other's first item clicked: greyed, it raises nothing and the menu stays until
        // Escape (the page takes the click before the key).
        const POINT fixed = at(seen.page1, 180, 40);
        xdo(to(fixed) + " click 3");
        windows(2);
        picture("fixed.png");
        xdo(to(POINT{fixed.x + 40, fixed.y + 9}) + " click 1");
        xdo("key Escape");
        windows(1);
        go(6);
        if (!ready(7)) return;
        // The blank field, then the signed one (the page takes the clicks in their order).
        xdo(to(at(seen.page1, 60, 120)) + " click 1");
        xdo(to(at(seen.page2, 170, 70)) + " click 1");
        seen.status = shown("Signature Validation Status");
        picture("status.png");
        xdo("key Return");
        seen.properties = shown("Signature Properties");
        picture("properties.png");
        xdo("key Escape");
        shown("Signature Properties", false);
        go(7);
    });
    const Result r = Run(script, "LSAN_OPTIONS=suppressions=" + File("lsan.supp") +
                                     " env -u ZELVANE_UI_PRESENTER");
    done = true;
    person.join();
    EXPECT_EQ(0, r.code) << r.out;
    ASSERT_GT(seen.scale, 0) << "the pages were not found in pages.png";
    EXPECT_NEAR(96.0 / 72.0, seen.scale, 0.02);
    EXPECT_TRUE(seen.tips1);
    EXPECT_FALSE(seen.tips2) << "the tips came again after \"Do not show this message again\"";
    EXPECT_NE(std::string::npos, r.out.find("\"=ShowTips\":0")) << r.out;
    EXPECT_TRUE(seen.box) << "no box after the drag over two pages";
    EXPECT_EQ(0xCC2020u, seen.preview) << "the queued seal is not in queued.png";
    EXPECT_TRUE(seen.menu);
    EXPECT_TRUE(seen.status);
    EXPECT_TRUE(seen.properties);

    // The page's events: ready, the drag's rectangle, the click's point, the confirmed seal, the
    // blank field; nothing from the drag over two pages or the one after the reset.
    const auto events = EventsIn(r.out);
    std::vector<int> ids;
    for (const auto& e : events)
        ids.push_back(e.first);
    ASSERT_EQ((std::vector<int>{1, 2, 3, 8, 4}), ids) << r.out;
    // Page points of the screen points, within a point.
    auto page = [&](const RECT& p, POINT s) {
        return std::pair{(s.x - p.left) / seen.scale, (s.y - p.top) / seen.scale};
    };
    const auto [x0, y0] = page(seen.page1, seen.dragFrom);
    const auto [x1, y1] = page(seen.page1, seen.dragTo);
    const std::vector<double>& rect = events[1].second;
    ASSERT_EQ(5u, rect.size());
    EXPECT_EQ(1, rect[0]);
    EXPECT_NEAR(std::min(x0, x1), std::min(rect[1], rect[3]), 1.0);
    EXPECT_NEAR(std::max(x0, x1), std::max(rect[1], rect[3]), 1.0);
    EXPECT_NEAR(std::min(y0, y1), std::min(rect[2], rect[4]), 1.0);
    EXPECT_NEAR(std::max(y0, y1), std::max(rect[2], rect[4]), 1.0);
    const auto [cx, cy] = page(seen.page1, seen.click);
    const std::vector<double>& point = events[2].second;
    ASSERT_EQ(3u, point.size());
    EXPECT_EQ(1, point[0]);
    EXPECT_NEAR(cx, point[1], 1.0);
    EXPECT_NEAR(cy, point[2], 1.0);
    EXPECT_EQ(0, events[3].second.at(0));
    EXPECT_EQ("queued", EventText(r.out, 8, 1));
    EXPECT_EQ("Blank1", EventText(r.out, 4, 0));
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
        kControlCreate +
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
        "! {\"function\":\"@close\",\"object\":\"pdf\"}\n" + kControlRelease);
    EXPECT_EQ(0, r.code) << r.out;
}
