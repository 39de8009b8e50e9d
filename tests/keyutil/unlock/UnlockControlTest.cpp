// The unlock control as a page and an installer meet it: through the container harness, over
// stand-in keys, answered by the tests' issuing service as a program of its own.
#include "keyutil/UKeySettings.h"
#include "keyutil/unlock/UnlockCore.h"
#include "platform/core/WinError.h"
#include "platform/registry/Registry.h"
#include "skf/base/DeviceLibrary.h"
#include "skf/base/SkfLog.h"
#include "tests/keyutil/ControlEventsScript.h"
#include "tests/keyutil/unlock/IssuingService.h"
#include "tests/keyutil/unlock/StandInKeys.h"
#include "tests/support/AxHostRun.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <cairo.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

constexpr char kAdminPin[] = "40917362";
constexpr char kUserPin[] = "731946";
constexpr char kWrongPin[] = "118822";
// Must spell the same eight bytes as kConstant: this form goes to the service's command line, the
// bytes go to the registry. If they differed, the service's response would not match the
// control's.
constexpr char kConstantHex[] = "3c910e5ad247881f";
const std::vector<BYTE> kConstant = {0x3C, 0x91, 0x0E, 0x5A, 0xD2, 0x47, 0x88, 0x1F};

const std::string kClsid = "{54E8A6FE-0F00-4954-BB8B-A83EA0F6ABCD}";
const std::string kPageClsid = "{CE2F0087-BE66-415C-988D-579E9781DFF0}";
const std::string kLibId = "{B1E52FA4-C5F3-4B19-9BC0-87A043D8C2A7}";
const std::string kProgId = "VELM_DRAVON_UNL.VELM_Dravon_UnlCtrl.1";
const std::string kPageProgId = "VELM_DRAVON_U.VELM_Dravon_UPropPage.1";
const std::string kDispatchIid = "{5BF2AC2B-5D02-4C0B-8511-4D04621F3B96}";
const std::string kEventsIid = "{61664782-6788-43D8-9041-2B8E1D65BB07}";
const std::string kScripting = "{7DD95801-9882-11CF-9FA9-00AA006C42C4}";
const std::string kInitializing = "{7DD95802-9882-11CF-9FA9-00AA006C42C4}";

class UnlockControl : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir((m_dir.Path() + "/morrelsoft").c_str(), 0700), 0);
        InitUnlockCore();
        ASSERT_EQ(g_initTrue, 1);
        // Has to be stored before a script asks for a challenge, since the service answers from
        // the same constant.
        SetUnlockConstant(kConstant);
    }
    // Runs before the members are destroyed, so the library is unloaded while its home folder
    // still exists.
    void TearDown() override { UnloadDeviceLibrary(); }

    std::string File(const std::string& name) const { return m_dir.Path() + "/" + name; }

    // Runs a harness script; @CONTROL@ and @SERVICE@ stand for the control and the service.
    AxHostResult Run(const std::string& text, const std::string& env = "")
    {
        // The env text is passed on as it is; it is empty unless a test wants tracing.
        return RunAxHost(ZELVANE_AXHOST_PROGRAM, m_dir.Path(), text,
                         {{"@CONTROL@", ZELVANE_CONTROL}, {"@SERVICE@", ZELVANE_UNLOCK_SERVICE}},
                         env, ZELVANE_LSAN_SUPPRESSIONS);
    }

    TempDir m_dir;
    ScopedSetting m_home{"ZELVANE_HOME", m_dir.Path().c_str()};
    ScopedSetting m_library{"ZELVANE_UKEY_LIBRARY", nullptr};
};

std::string Hex(const std::vector<uint8_t>& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The high half comes first: 0x3C gives 3 and then c, the same lower-case form as
    // kConstantHex.
    for (uint8_t b : data)
        text += {digits[b >> 4], digits[b & 15]};
    return text;
}

// The first text of n characters that follows the marker.
std::string Quoted(const std::string& out, const std::string& marker, size_t n)
{
    // A marker followed by a text of another length is passed over. Looking for 24 characters
    // skips a result such as "c" and stops at the challenge; the search resumes one character on.
    for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
        const size_t from = at + marker.size(), end = out.find('"', from);
        if (end != std::string::npos && end - from == n) return out.substr(from, n);
    }
    // An empty text makes AnswerChallenge return false, so a missing challenge fails the test
    // there.
    return {};
}

std::string At(const std::string& key)
{
    return "{\"function\":\"@registry\",\"key\":\"HKCR\\\\" + key + "\"}";
}

TEST_F(UnlockControl, RegistrationLeavesItsKeysAndUnregistrationNone)
{
    const std::string clsidKeys =
        "{\"=\":\"VELM_Dravon_Unlock Control\",\"Control\":{},\"InprocServer32\":{\"=\":\"@CONTROL@"
        "\",\"=ThreadingModel\":\"Apartment\"},\"Implemented Categories\":{\"" +
        kScripting + "\":{},\"" + kInitializing +
        "\":{}},\"MiscStatus\":{\"=\":\"0\",\"1\":{\"=\":\"131217\"}},\"ProgID\":{\"=\":\"" +
        kProgId + "\"},\"ToolboxBitmap32\":{\"=\":\"@CONTROL@, 1\"},\"TypeLib\":{\"=\":\"" +
        kLibId + "\"},\"Version\":{\"=\":\"1.0\"}}";
    // An empty registered text means the key only has to exist, as for the type library. The rows
    // marked as staying are the two component categories, which are not checked for absence after
    // unregistering.
    const struct {
        std::string key, registered;
        bool stays;
    } rows[] = {
        {"CLSID\\\\" + kClsid, clsidKeys, false},
        {"CLSID\\\\" + kPageClsid,
         "{\"=\":\"VELM_Dravon_Unlock Property Page\",\"InprocServer32\":{\"=\":\"@CONTROL@\","
         "\"=ThreadingModel\":\"Apartment\"},\"ProgID\":{\"=\":\"" +
             kPageProgId + "\"}}",
         false},
        {kProgId, "{\"=\":\"VELM_Dravon_Unlock Control\",\"CLSID\":{\"=\":\"" + kClsid + "\"}}",
         false},
        {kPageProgId,
         "{\"=\":\"VELM_Dravon_Unlock Property Page\",\"CLSID\":{\"=\":\"" + kPageClsid + "\"}}",
         false},
        {"TypeLib\\\\" + kLibId, "", false},
        {"Component Categories\\\\" + kScripting, "{\"=409\":\"Controls safely scriptable!\"}",
         true},
        {"Component Categories\\\\" + kInitializing,
         "{\"=409\":\"Controls safely initializable from persistent data!\"}", true},
    };
    // One script holds both passes, so the keys are read between registering and unregistering
    // within the same run.
    std::string script = "! {\"function\":\"@register\",\"path\":\"@CONTROL@\"}\n";
    for (const auto& row : rows)
        script +=
            (row.registered.empty() ? "! " : "= " + row.registered + " ") + At(row.key) + "\n";
    script += "! {\"function\":\"@unregister\",\"path\":\"@CONTROL@\"}\n";
    for (const auto& row : rows) {
        if (row.stays) continue;
        std::string request = At(row.key);
        // Goes in just before the closing brace, the last character, so the request stays valid
        // JSON and now expects the key to be missing.
        request.insert(request.size() - 1, ",\"expect\":\"0x80070002\"");
        script += request + "\n";
    }
    AxHostResult r = Run(script);
    EXPECT_EQ(r.code, 0) << r.out;
}

TEST_F(UnlockControl, CreatedByProgIdAndClsidSafeAndDrawn)
{
    const std::string png = File("control.png");
    // Only the bits in the mask count: mask 1 with enabled 3 asks for bit 1 alone and succeeds.
    // Mask 3 with enabled 1 asks for bit 2 to be off and is refused, as is mask 4, a bit outside
    // the supported 3. An interface the control lacks gives another code, 0x80004002. No key is
    // plugged in, so CheckUKeyNum answers 0, by name and by dispid alike.
    AxHostResult r =
        Run("! {\"function\":\"@register\",\"path\":\"@CONTROL@\"}\n"
            "= \"a\" {\"function\":\"@create\",\"progid\":\"" +
            kProgId +
            "\",\"name\":\"a\"}\n"
            "= \"b\" {\"function\":\"@create\",\"clsid\":\"" +
            kClsid +
            "\",\"name\":\"b\"}\n"
            // Safe for any interface it has, whatever was asked before.
            "= {\"supported\":3,\"enabled\":3} {\"function\":\"@safety\",\"object\":\"a\","
            "\"iid\":\"" +
            kDispatchIid +
            "\"}\n"
            "= {\"supported\":3,\"enabled\":3} {\"function\":\"@safety\",\"object\":\"a\","
            "\"mask\":1,\"enabled\":3}\n"
            "{\"function\":\"@safety\",\"object\":\"a\",\"mask\":3,\"enabled\":1,"
            "\"expect\":\"0x80004005\"}\n"
            "{\"function\":\"@safety\",\"object\":\"a\",\"mask\":4,\"enabled\":4,"
            "\"expect\":\"0x80004005\"}\n"
            "{\"function\":\"@safety\",\"object\":\"b\",\"iid\":"
            "\"{00000000-1111-2222-3333-444444444444}\",\"expect\":\"0x80004002\"}\n"
            "= 0 {\"object\":\"b\",\"function\":\"CheckUKeyNum\"}\n"
            "= 0 {\"object\":\"b\",\"function\":\"CheckUKeyNum\",\"dispid\":3}\n"
            "! {\"function\":\"@draw\",\"object\":\"b\",\"png\":\"" +
            png +
            "\",\"width\":200,\"height\":100}\n"
            "! {\"function\":\"@release\",\"object\":\"a\"}\n"
            "! {\"function\":\"@release\",\"object\":\"b\"}\n"
            "! {\"function\":\"@unregister\",\"path\":\"@CONTROL@\"}\n");
    EXPECT_EQ(r.code, 0) << r.out;

    // cairo's reading of the PNG: white inside and outside, the outline where the inscribed
    // ellipse touches the edges' middles, white at the corners.
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    // The bounds and points below are fixed for 200 by 100, so a picture of another size must stop
    // the test before its pixels are read.
    ASSERT_EQ(cairo_image_surface_get_width(s), 200);
    ASSERT_EQ(cairo_image_surface_get_height(s), 100);
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    // Dark means that red, green and blue are each below 0x80; one bright channel is enough to
    // make a pixel not dark.
    auto dark = [&](int x, int y) {
        uint32_t px = 0;
        std::memcpy(&px, data + y * stride + x * 4, sizeof px);
        return (px & 0xFF) < 0x80 && ((px >> 8) & 0xFF) < 0x80 && ((px >> 16) & 0xFF) < 0x80;
    };
    // Looks at the pixel and its eight neighbours, because smoothing may move the outline by one
    // pixel. The bounds test matters for points on the edge: from (100, 0) the row above would lie
    // before the buffer.
    auto darkNear = [&](int x, int y) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (x + dx >= 0 && x + dx < 200 && y + dy >= 0 && y + dy < 100 &&
                    dark(x + dx, y + dy))
                    return true;
        return false;
    };
    // The ellipse has its centre near (100, 50) and half axes of 100 and 50. For (2, 2) the sum
    // 0.98² + 0.96² is about 1.88, above 1 and so outside; for (50, 50) it is 0.25, inside.
    const struct {
        int x, y;
        bool dark;
    } points[] = {{2, 2, false},    {197, 2, false}, {2, 97, false},  {197, 97, false},
                  {100, 50, false}, {100, 0, true},  {100, 99, true}, {0, 50, true},
                  {199, 50, true},  {50, 50, false}};
    for (const auto& p : points) {
        SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
        // A point on the outline may be a pixel off, but a white point is tested exactly where it
        // stands.
        EXPECT_EQ(p.dark ? darkNear(p.x, p.y) : dark(p.x, p.y), p.dark);
    }
    cairo_surface_destroy(s);
}

// A page's saved properties are the base's alone, the extent; what a bag lacks or cannot give
// as a number starts from its default.
TEST_F(UnlockControl, ItsPropertiesAreTheExtent)
{
    // The list the first load returns names only the two extents, so the _Version in the bag is
    // not read, and no save writes one. The last bag has a word for _ExtentY and no _ExtentX; both
    // return to their defaults, not to the 5000 and 2500 loaded before.
    AxHostResult r =
        Run("= \"a\" {\"function\":\"@create\",\"clsid\":\"" + kClsid +
            "\",\"path\":\"@CONTROL@\",\"name\":\"a\"}\n"
            "= {\"_ExtentX\":2646,\"_ExtentY\":1323} {\"function\":\"@save\",\"object\":\"a\"}\n"
            "= [\"_ExtentX\",\"_ExtentY\"] {\"function\":\"@load\",\"object\":\"a\",\"bag\":"
            "{\"_Version\":65536,\"_ExtentX\":5000,\"_ExtentY\":2500}}\n"
            "= {\"_ExtentX\":5000,\"_ExtentY\":2500} {\"function\":\"@save\",\"object\":\"a\"}\n"
            "! {\"function\":\"@load\",\"object\":\"a\",\"bag\":{\"_ExtentY\":\"tall\"}}\n"
            "= {\"_ExtentX\":2646,\"_ExtentY\":1323} {\"function\":\"@save\",\"object\":\"a\"}\n"
            "! {\"function\":\"@release\",\"object\":\"a\"}\n");
    EXPECT_EQ(r.code, 0) << r.out;
}

TEST_F(UnlockControl, APageAdvisesAndUnadvisesItsEvents)
{
    AxHostResult r = Run(ControlEventsScript(kClsid, kEventsIid, kDispatchIid));
    EXPECT_EQ(r.code, 0) << r.out;
}

// A page that asks again and again whether the setting opens a key whose administrator PIN is
// another never blocks that PIN: the last two tries stay its holder's.
TEST_F(UnlockControl, APageAskingTenTimesLeavesTheAdministratorPinTwoTries)
{
    // The administrator PIN here is not kAdminPin, so CheckUnlock answers 1, where the test below
    // gets 0.
    AddBlockedStandIn("K1", "55667788", kUserPin, kWrongPin);
    std::string script = "! {\"function\":\"@register\",\"path\":\"@CONTROL@\"}\n"
                         "= \"c\" {\"function\":\"@create\",\"progid\":\"" +
                         kProgId + "\",\"name\":\"c\"}\n";
    for (int i = 0; i < 10; ++i)
        script += "= 1 {\"object\":\"c\",\"function\":\"CheckUnlock\"}\n";
    script += "! {\"function\":\"@release\",\"object\":\"c\"}\n"
              "! {\"function\":\"@unregister\",\"path\":\"@CONTROL@\"}\n";
    AxHostResult r = Run(script);
    EXPECT_EQ(r.code, 0) << r.out;
    // The key starts with six administrator tries, so the ten calls together cost four. The count
    // is read before the login below, which could change it.
    EXPECT_EQ(StandInAdminTries("K1"), 2u);
    UK_HANDLE h = OpenStandIn("K1");
    EXPECT_EQ(LoginStandIn(h, UK_PIN_ADMIN, "55667788"), UK_OK) << "its holder still opens it";
    g_FuncList->CloseToken(h);
}

// Registered, created by ProgID, a challenge from the one key, the service's response: the
// user PIN is unblocked and set; the same response again unlocks nothing.
TEST_F(UnlockControl, APageUnlocksAKeyOnce)
{
    // The user PIN starts out blocked with no tries left, so the tries and the login checked
    // afterwards can only come from the unlock.
    AddBlockedStandIn("K1", kAdminPin, kUserPin, kWrongPin);
    // A randomId keeps a result under a name that later lines insert as ${ch} or ${re}, so the
    // order is fixed: challenge, service, verification. The early call with "AAAA" must fail, and
    // it leaves the error line looked for in the trace. The response is then sent twice and is
    // accepted only the first time.
    AxHostResult r =
        Run("! {\"function\":\"@register\",\"path\":\"@CONTROL@\"}\n"
            "= \"c\" {\"function\":\"@create\",\"progid\":\"" +
                kProgId +
                "\",\"name\":\"c\"}\n"
                "= 1 {\"object\":\"c\",\"function\":\"CheckUKeyNum\"}\n"
                "= 0 {\"object\":\"c\",\"function\":\"CheckUnlock\"}\n"
                // Written to the log, and so to the trace.
                "= 1 {\"object\":\"c\",\"function\":\"UKeyVerifyUnlock\",\"args\":[\"AAAA\"]}\n"
                "! {\"object\":\"c\",\"function\":\"UKeyGetChallenge\",\"randomId\":\"ch\"}\n"
                "! {\"function\":\"@run\",\"argv\":[\"@SERVICE@\",\"" +
                kConstantHex +
                "\",\"${ch}\"],\"randomId\":\"re\"}\n"
                "= 0 {\"object\":\"c\",\"function\":\"UKeyVerifyUnlock\",\"args\":[\"${re}\"]}\n"
                "= 1 {\"object\":\"c\",\"function\":\"UKeyVerifyUnlock\",\"args\":[\"${re}\"]}\n"
                "! {\"function\":\"@release\",\"object\":\"c\"}\n"
                "! {\"function\":\"@unregister\",\"path\":\"@CONTROL@\"}\n",
            "ZELVANE_TRACE=0xFFFFFFFF ZELVANE_TRACE_FILE='" + File("trace") + "'");
    EXPECT_EQ(r.code, 0) << r.out;
    // The full count given by AddBlockedStandIn, back from 0.
    EXPECT_EQ(StandInUserTries("K1"), 3u);
    UK_HANDLE h = OpenStandIn("K1");
    // The unlock sets the default user PIN and does not bring back kUserPin.
    EXPECT_EQ(LoginStandIn(h, UK_PIN_USER, UKEY_USER_PIN_DEFAULT), UK_OK);
    g_FuncList->CloseToken(h);

    // With every trace flag on, neither the trace nor the log holds a secret of the exchange.
    const std::string challenge = Quoted(r.out, "\"result\":\"", 24);
    ServiceAnswer answer;
    // Works out the response again in this process, which also yields the two halves of the
    // challenge to search for.
    ASSERT_TRUE(AnswerChallenge(challenge, kConstant, answer)) << r.out;
    const std::string response = ServiceBase64(answer.response);
    std::string written = ReadFile(File("trace"));
    // Makes sure the trace has content; in an empty file the searches below would find nothing and
    // pass.
    EXPECT_NE(written.find("[ERROR] WEXO_UNLOCK "), std::string::npos) << "nothing traced";
    // The log files are added to the same text, so one search covers both places.
    for (const auto& e : std::filesystem::directory_iterator(File("morrelsoft")))
        written += ReadFile(e.path().string());
    // The first ten characters of the challenge are searched for on their own, to catch a line
    // that holds only part of it. The binary values are looked for as lower-case hex.
    for (const std::string& secret :
         {std::string(kAdminPin), std::string(UKEY_USER_PIN_DEFAULT), challenge, response,
          challenge.substr(0, 10), Hex(answer.d), Hex(answer.r), std::string(kConstantHex),
          Hex(answer.response)}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(written.find(secret), std::string::npos);
    }
}

} // namespace
