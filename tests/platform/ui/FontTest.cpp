// Which fonts a face name gets: the machine's face when it has it, otherwise the families the
// font table states, whatever the machine's fontconfig configuration would rank first; and the
// fonts the tests run with.
#include "platform/ui/WinGdi.h"

#include <cstdio>
#include <cstdlib>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <string>

namespace {

// The fonts scripts/install-deps.sh installs, as tests/support/fonts.conf.in names them.
const std::set<std::string> kTestFontFiles = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/truetype/arphic/ukai.ttc",
};

// The tests' configuration plus rules of a desktop whose fontconfig prefers a CJK face for the
// generic sans-serif family and for "Arial" (as a browser's font packages can make it): with
// such rules a missing "Arial" used to come out in the CJK face.
const char kCjkFirstDesktop[] = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include>%s</include>
  <alias binding="strong">
    <family>sans-serif</family>
    <prefer><family>WenQuanYi Micro Hei</family></prefer>
  </alias>
  <alias binding="same">
    <family>Arial</family>
    <prefer><family>WenQuanYi Micro Hei</family></prefer>
  </alias>
</fontconfig>
)";

class Fonts : public testing::Test {
protected:
    void SetUp() override
    {
        const char* file = std::getenv("FONTCONFIG_FILE");
        if (file == nullptr) GTEST_SKIP() << "FONTCONFIG_FILE is set by ctest";
        m_testConfig = file;
        m_dc = CreateCompatibleDC(nullptr);
    }
    void TearDown() override
    {
        if (m_dc != nullptr) DeleteDC(m_dc);
        if (m_saved != nullptr) {
            FcConfigSetCurrent(m_saved);
            FcConfigDestroy(m_saved);
        }
    }

    // Makes fontconfig's current configuration the tests' one with the rules above, until the
    // test ends.
    bool UseCjkFirstDesktop()
    {
        std::string xml(sizeof kCjkFirstDesktop + m_testConfig.size(), '\0');
        xml.resize(static_cast<size_t>(
            std::snprintf(xml.data(), xml.size(), kCjkFirstDesktop, m_testConfig.c_str())));
        FcConfig* config = FcConfigCreate();
        bool ok = FcConfigParseAndLoadFromMemory(
                      config, reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue) &&
                  FcConfigBuildFonts(config);
        if (ok) {
            m_saved = FcConfigReference(nullptr);
            ok = FcConfigSetCurrent(config);
        }
        FcConfigDestroy(config);
        return ok;
    }

    // How a face draws a line mixing Latin and Chinese text: its extent and its metrics.
    struct Drawn {
        SIZE extent{};
        LONG height = 0;
        LONG aveCharWidth = 0;
        bool operator==(const Drawn& o) const
        {
            return extent.cx == o.extent.cx && extent.cy == o.extent.cy && height == o.height &&
                   aveCharWidth == o.aveCharWidth;
        }
    };
    // The layer keeps one font per LOGFONTW for the process: a height of its own per
    // configuration makes each resolve afresh.
    Drawn Draw(const char16_t* face, int height)
    {
        HFONT font =
            CreateFontW(height, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, face);
        HGDIOBJ old = SelectObject(m_dc, font);
        const char16_t text[] = u"Select a Certificate 选择证书 2024/01/01";
        Drawn drawn;
        GetTextExtentPoint32W(m_dc, text, static_cast<int>(std::size(text) - 1), &drawn.extent);
        TEXTMETRICW tm{};
        GetTextMetricsW(m_dc, &tm);
        drawn.height = tm.tmHeight;
        drawn.aveCharWidth = tm.tmAveCharWidth;
        SelectObject(m_dc, old);
        DeleteObject(font);
        return drawn;
    }

    std::string m_testConfig;
    FcConfig* m_saved = nullptr;
    HDC m_dc = nullptr;
};

TEST_F(Fonts, TestsSeeOnlyTheFontsTheDependencyScriptInstalls)
{
    FcPattern* all = FcPatternCreate();
    FcObjectSet* os = FcObjectSetBuild(FC_FILE, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, all, os);
    ASSERT_NE(nullptr, fonts);
    std::set<std::string> seen;
    for (int i = 0; i < fonts->nfont; ++i) {
        FcChar8* file = nullptr;
        if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) == FcResultMatch)
            seen.insert(reinterpret_cast<const char*>(file));
    }
    FcFontSetDestroy(fonts);
    FcObjectSetDestroy(os);
    FcPatternDestroy(all);
    EXPECT_EQ(kTestFontFiles, seen);
}

TEST_F(Fonts, AMissingFaceGetsTheTablesFamiliesWhateverTheDesktopPrefers)
{
    struct Row {
        const char16_t* face;
        const char16_t* standIn; // the installed family the table puts first
    };
    const Row rows[] = {
        {u"Arial", u"DejaVu Sans"},
        {u"MS Shell Dlg", u"DejaVu Sans"},
        {u"Microsoft Sans Serif", u"DejaVu Sans"},
        {u"Segoe UI", u"DejaVu Sans"},
        {u"tahoma", u"DejaVu Sans"},
        {u"Times New Roman", u"DejaVu Serif"},
        {u"Courier New", u"DejaVu Sans Mono"},
        {u"宋体", u"WenQuanYi Micro Hei"},
        {u"SimSun", u"WenQuanYi Micro Hei"},
        {u"微软雅黑", u"WenQuanYi Micro Hei"},
        {u"Microsoft YaHei", u"WenQuanYi Micro Hei"},
        {u"No Such Face", u"DejaVu Sans"},
        {u"", u"DejaVu Sans"},
    };
    for (bool desktop : {false, true}) {
        SCOPED_TRACE(desktop ? "a desktop preferring a CJK face" : "the tests' fonts");
        if (desktop) {
            ASSERT_TRUE(UseCjkFirstDesktop());
        }
        const int height = desktop ? -17 : -16;
        auto draw = [&](const char16_t* face) { return Draw(face, height); };
        // A face that is installed is used as it is: the measurements tell the faces apart.
        EXPECT_FALSE(draw(u"DejaVu Sans") == draw(u"WenQuanYi Micro Hei"));
        EXPECT_FALSE(draw(u"DejaVu Sans") == draw(u"DejaVu Serif"));
        EXPECT_TRUE(draw(u"文泉驿微米黑") == draw(u"WenQuanYi Micro Hei")) << "another name";
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::PrintToString(std::u16string(row.face)));
            EXPECT_TRUE(draw(row.face) == draw(row.standIn));
        }
        // A narrowed "Arial" still wraps this line: in a CJK face it fitted on one.
        HFONT thin =
            CreateFontW(height, 4, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"Arial");
        HGDIOBJ old = SelectObject(m_dc, thin);
        TEXTMETRICW tm{};
        GetTextMetricsW(m_dc, &tm);
        RECT wrap{0, 0, 60, 0};
        int lines = DrawTextW(m_dc, u"one two three four", -1, &wrap, DT_CALCRECT | DT_WORDBREAK) /
                    tm.tmHeight;
        EXPECT_GT(lines, 1);
        SelectObject(m_dc, old);
        DeleteObject(thin);
    }
}

} // namespace
