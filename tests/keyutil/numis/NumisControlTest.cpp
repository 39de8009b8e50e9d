// The serial-number control through the container harness: registration, creation, no safety
// claim, the About box and the serial of a stand-in key.
#include "platform/ukey/UKeyAdmin.h"
#include "platform/ukey/UKeyFunctionList.h"
#include "tests/keyutil/ControlEventsScript.h"
#include "tests/support/AxHostRun.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cairo.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Drives the built control from outside, through a harness program that runs a script of one
// request per line. A line opening with = gives the expected result before its request, one
// opening with ! gives none, and a bare line names the failure code it expects. Run fills in the
// control's path, and a zero exit code is taken as the whole script having held. The test process
// and the harness share one temporary home: a key plugged in here is the one the control finds
// there, and the dialogs it raises come back as pictures in the shots folder.
const std::string kClsid = "{6DB9B7D1-C41A-4679-AD35-6F2131DA0134}";
const std::string kPageClsid = "{EB727233-6615-496F-9095-AF9C9E9C65FD}";
const std::string kLibId = "{EDEB9796-3A76-4D6E-BC3D-5A6B1415062E}";
const std::string kEventsIid = "{6B9234CF-FD6F-42A3-BF5E-6F8C37CF3579}";
const std::string kDispatchIid = "{556EECA1-A6D7-4276-ADF7-4AB0B2D594AB}";

// The backslashes are escaped for C++ and again for JSON, so a caller writes four to get one in
// the key. The extra text lands just before the closing brace and must begin with its own comma,
// as in ,"expect":"0x80070002".
std::string At(const std::string& key, const std::string& extra = "")
{
    return "{\"function\":\"@registry\",\"key\":\"HKCR\\\\" + key + "\"" + extra + "}";
}

class NumisControl : public testing::Test {
protected:
    // Runs a harness script (@CONTROL@ is the control) with ZELVANE_UI_SCRIPT's answers; the
    // dialogs the automation meets are rendered into "shots".
    int Run(const std::string& text, const std::string& answers, std::string& out)
    {
        // An existing folder is no error here, so a test may call Run more than once.
        std::filesystem::create_directories(m_dir.Path() + "/shots");
        // Both values stand in single quotes, which keeps the semicolon of 1:press=ok;1:press=ok
        // inside one setting; an answer with a single quote in it would end the value early.
        const AxHostResult r = RunAxHost(
            ZELVANE_AXHOST_PROGRAM, m_dir.Path(), text, {{"@CONTROL@", ZELVANE_CONTROL}},
            "ZELVANE_UI_SNAPSHOTS='" + m_dir.Path() + "/shots' ZELVANE_UI_SCRIPT='" + answers + "'",
            ZELVANE_LSAN_SUPPRESSIONS);
        // The output is handed back on failure too, because the tests print it beside the exit
        // code.
        out = r.out;
        return r.code;
    }

    // The dialogs the automation met, by file name.
    std::vector<std::string> Snapshots() const
    {
        std::vector<std::string> names;
        // With an error code the iterator does not throw on a missing folder but starts at its
        // end, so the list comes back empty.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(m_dir.Path() + "/shots", ec))
            names.push_back(e.path().filename().string());
        // Directory order is unspecified, and the tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay above m_home, which takes its path from here; destruction runs the other way, so
    // the setting goes before the folder does.
    TempDir m_dir;
    ScopedSetting m_home{"ZELVANE_HOME", m_dir.Path().c_str()};
};

TEST_F(NumisControl, APageReadsTheSerialOfItsKey)
{
    // The key has to be plugged in before the script starts, since the script itself has no
    // request that adds one.
    ASSERT_EQ(UKeyCreate("NUMIS-0042", "40917362", 6, "582904", 6, "Test UKey"), UK_OK);
    ASSERT_EQ(UKeyInsert("NUMIS-0042"), UK_OK);
    std::string out;
    // In the expected trees "=" is a key's default value, "=Name" a named value and a plain name a
    // subkey. Control a is created by ProgID and b by class id, so both registry routes are used.
    // AboutBox is called by name and again by dispid, which makes two dialogs for the two queued
    // answers. The controls are released before unregistering, and the closing lines expect the
    // keys to be gone.
    const int code = Run(
        "! {\"function\":\"@register\",\"path\":\"@CONTROL@\"}\n"
        "= {\"=\":\"Numis Control\",\"Control\":{},\"InprocServer32\":{\"=\":\"@CONTROL@\","
        "\"=ThreadingModel\":\"Apartment\"},\"MiscStatus\":{\"=\":\"0\",\"1\":{\"=\":\"131473\"}},"
        "\"ProgID\":{\"=\":\"NUMIS.NumisCtrl.1\"},\"ToolboxBitmap32\":{\"=\":\"@CONTROL@, 1\"},"
        "\"TypeLib\":{\"=\":\"" +
            kLibId + "\"},\"Version\":{\"=\":\"1.0\"}} " + At("CLSID\\\\" + kClsid) +
            "\n"
            "= {\"=\":\"Numis Property Page\",\"InprocServer32\":{\"=\":\"@CONTROL@\","
            "\"=ThreadingModel\":\"Apartment\"},\"ProgID\":{\"=\":\"NUMIS.NumisPropPage.1\"}} " +
            At("CLSID\\\\" + kPageClsid) +
            "\n"
            "= {\"=\":\"Numis Control\",\"CLSID\":{\"=\":\"" +
            kClsid + "\"}} " + At("NUMIS.NumisCtrl.1") +
            "\n"
            "= \"a\" {\"function\":\"@create\",\"progid\":\"NUMIS.NumisCtrl.1\",\"name\":\"a\"}\n"
            "= \"b\" {\"function\":\"@create\",\"clsid\":\"" +
            kClsid +
            "\",\"name\":\"b\"}\n"
            "{\"function\":\"@safety\",\"object\":\"a\",\"expect\":\"0x80004002\"}\n"
            "= \"NUMIS-0042\" {\"object\":\"a\",\"function\":\"GetUNumis\"}\n"
            "! {\"object\":\"b\",\"function\":\"AboutBox\"}\n"
            "! {\"object\":\"b\",\"function\":\"AboutBox\",\"dispid\":-552}\n"
            "! {\"function\":\"@release\",\"object\":\"a\"}\n"
            "! {\"function\":\"@release\",\"object\":\"b\"}\n"
            "! {\"function\":\"@unregister\",\"path\":\"@CONTROL@\"}\n" +
            At("CLSID\\\\" + kClsid, ",\"expect\":\"0x80070002\"") + "\n" +
            At("CLSID\\\\" + kPageClsid, ",\"expect\":\"0x80070002\"") + "\n" +
            At("NUMIS.NumisCtrl.1", ",\"expect\":\"0x80070002\"") + "\n" +
            At("NUMIS.NumisPropPage.1", ",\"expect\":\"0x80070002\"") + "\n" +
            At("TypeLib\\\\" + kLibId, ",\"expect\":\"0x80070002\"") + "\n",
        "1:press=ok;1:press=ok", out);
    EXPECT_EQ(code, 0) << out;
    // The whole list is compared, so a message box raised while reading the serial would fail here
    // as well.
    EXPECT_EQ(Snapshots(), (std::vector<std::string>{"dialog-1-1.png", "dialog-1-2.png"}));

    // The About box shows icon 1, whose inside is a light yellow nothing else in the dialog has
    // (cairo's reading of the snapshot).
    cairo_surface_t* shot =
        cairo_image_surface_create_from_png((m_dir.Path() + "/shots/dialog-1-1.png").c_str());
    // cairo reports a failed load through the status of the surface, not by a null pointer, and
    // such a surface has no pixels to read.
    ASSERT_EQ(cairo_surface_status(shot), CAIRO_STATUS_SUCCESS);
    cairo_surface_flush(shot);
    const unsigned char* data = cairo_image_surface_get_data(shot);
    // Rows are stepped by the stride, which may be larger than four bytes times the width.
    const int stride = cairo_image_surface_get_stride(shot);
    // Starting at the width, one past the last column, lets the first match always replace it.
    int iconPixels = 0, leftmost = cairo_image_surface_get_width(shot);
    for (int y = 0; y < cairo_image_surface_get_height(shot); ++y)
        for (int x = 0; x < cairo_image_surface_get_width(shot); ++x) {
            uint32_t px = 0;
            std::memcpy(&px, data + y * stride + x * 4, sizeof px);
            // The mask drops the top byte, leaving red FF, green FF and blue E0. The pixel is a
            // native 32-bit number, so byte order does not matter.
            if ((px & 0xFFFFFF) == 0xFFFFE0) {
                ++iconPixels;
                leftmost = std::min(leftmost, x);
            }
        }
    cairo_surface_destroy(shot);
    // An 18 by 18 patch has 324 pixels and passes, while a few blended ones at an edge do not.
    EXPECT_GT(iconPixels, 300);
    EXPECT_LT(leftmost, 40); // left of the text, where the template puts it
}

// Named by its file, as a page's codebase names it, without registration.
TEST_F(NumisControl, WithoutAKeyAMessageAndNothing)
{
    std::string out;
    // The empty string is the expected serial with no key plugged in, and the one queued answer
    // closes the message box that comes with it.
    const int code = Run("= \"a\" {\"function\":\"@create\",\"clsid\":\"" + kClsid +
                             "\",\"path\":\"@CONTROL@\",\"name\":\"a\"}\n"
                             "= \"\" {\"object\":\"a\",\"function\":\"GetUNumis\"}\n"
                             "! {\"function\":\"@release\",\"object\":\"a\"}\n",
                         "msgbox:press=ok", out);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(Snapshots(), std::vector<std::string>{"dialog-msgbox-1.png"});
}

// A page's saved properties: the form's version, then the extent; what a bag lacks or cannot
// give as a number starts from its default, and a save writes the current version whatever
// version was loaded.
TEST_F(NumisControl, ItsPropertiesKeepTheirVersionAndExtent)
{
    std::string out;
    // The loaded version 65537 is one above the 65536 that the next save must write. The last load
    // gives a word for one extent and leaves out the other, and both fall back to 2646 and 1323
    // instead of keeping 5000 and 2500 from the load before.
    const int code =
        Run("= \"a\" {\"function\":\"@create\",\"clsid\":\"" + kClsid +
                "\",\"path\":\"@CONTROL@\",\"name\":\"a\"}\n"
                "= {\"_Version\":65536,\"_ExtentX\":2646,\"_ExtentY\":1323} "
                "{\"function\":\"@save\",\"object\":\"a\"}\n"
                "= [\"_Version\",\"_ExtentX\",\"_ExtentY\"] {\"function\":\"@load\",\"object\":"
                "\"a\",\"bag\":{\"_Version\":65537,\"_ExtentX\":5000,\"_ExtentY\":2500}}\n"
                "= {\"_Version\":65536,\"_ExtentX\":5000,\"_ExtentY\":2500} "
                "{\"function\":\"@save\",\"object\":\"a\"}\n"
                "! {\"function\":\"@load\",\"object\":\"a\",\"bag\":{\"_ExtentX\":\"wide\"}}\n"
                "= {\"_Version\":65536,\"_ExtentX\":2646,\"_ExtentY\":1323} "
                "{\"function\":\"@save\",\"object\":\"a\"}\n"
                "! {\"function\":\"@release\",\"object\":\"a\"}\n",
            "", out);
    EXPECT_EQ(code, 0) << out;
}

TEST_F(NumisControl, APageAdvisesAndUnadvisesItsEvents)
{
    std::string out;
    EXPECT_EQ(Run(ControlEventsScript(kClsid, kEventsIid, kDispatchIid), "", out), 0) << out;
}

} // namespace
