/*
 * Checks the translation tables themselves and the lookup built on them. The table tests walk the
 * English array and the packed Chinese blocks side by side, since an entry's position is what
 * links the languages. The lookup tests set a language by code and then call TranslateString,
 * looking at the returned addresses as well as the text. The remaining tests map the user's locale
 * to a language code. Language and cache are shared state, so the fixture frees them around each
 * test.
 */
#include "pdf/base/Translations.h"

#include "pdf/base/TranslationsData.h"
#include "platform/core/StringConv.h"
#include "platform/resources/Resources.h"
#include "tests/support/ScopedSetting.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace {

class TranslationsTest : public testing::Test {
protected:
    // Tests count on a fresh start: one expects English before it sets a language, and another
    // needs all 64 run-time entries free.
    void SetUp() override { FreeTranslations(); }
    void TearDown() override { FreeTranslations(); }
};

// A block is kTranslationCount null-terminated strings laid end to end. An untranslated entry is a
// lone null, so "ab\0\0c\0" reads as "ab", "" and "c". The step uses the copy just stored, whose
// size plus one skips the text and its terminator.
std::vector<std::string> Block(const char* block)
{
    std::vector<std::string> texts;
    for (size_t i = 0; i < kTranslationCount; ++i) {
        texts.emplace_back(block);
        block += texts.back().size() + 1;
    }
    return texts;
}

// printf directives in order, with their flags, width and type.
std::vector<std::string> Directives(const std::string& text)
{
    // The whole directive is kept, so a changed width such as %5d for %d counts as a difference. A
    // double percent sign matches as well, with the second one taken as the type.
    static const std::regex directive(
        R"(%[-+ #0]*[0-9]*(\.[0-9]+)?(hh|h|ll|l|w)?[diouxXeEfgGcsSp%])");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), directive);
         it != std::sregex_iterator(); ++it)
        found.push_back(it->str());
    return found;
}

std::string AfterTab(const std::string& text)
{
    size_t tab = text.find('\t');
    // The tab is part of the result: "&Actual Size\tCtrl+1" gives "\tCtrl+1". The marker keeps a
    // text without a tab apart from one that ends in a tab, which gives "\t".
    return tab == std::string::npos ? std::string("<none>") : text.substr(tab);
}

TEST_F(TranslationsTest, EnglishTableKeepsItsPositions)
{
    struct Row {
        int position;
        const char* text;
    };
    // A text inserted or removed in the English array alone would shift the entries after it
    // against the Chinese blocks, so these samples pin positions from start to end.
    const Row rows[] = {
        {0, "&About"},
        {1, "&Actual Size\tCtrl+1"},
        {12, "&File"},
        {66, "Show Sidebar\tF12"},
        {71, "Bytes"},
        {221, "The log file path:\n%s\n%s"},
        {236, "Warning"},
        {262, "Contact Info:"},
        {345, "Digitally signed by: "},
        {363, "Unsigned preview seal"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_STREQ(row.text, gEnglishTexts[row.position]);
    }
    // The duplicates answer their first position: the later copy gives the same text.
    EXPECT_STREQ("Warning", gEnglishTexts[250]);
    EXPECT_STREQ("Contact Info:", gEnglishTexts[314]);
    SetTranslationsLanguage("cn");
    // Both sides are WCHAR pointers, so this compares addresses: the literal and the later
    // duplicate must reach the very same translated string.
    EXPECT_EQ(TranslateString("Warning"), TranslateString(gEnglishTexts[250]));
    EXPECT_EQ(TranslateString("Contact Info:"), TranslateString(gEnglishTexts[314]));
}

TEST_F(TranslationsTest, ChineseTextsKeepDirectivesAcceleratorsAndHotKeys)
{
    for (const char* block : {gTranslationsCn, gTranslationsTw}) {
        std::vector<std::string> texts = Block(block);
        size_t translated = 0;
        for (size_t i = 0; i < kTranslationCount; ++i) {
            const std::string english = gEnglishTexts[i];
            const std::string& text = texts[i];
            SCOPED_TRACE(english);
            if (text.empty()) continue;
            ++translated;
            // Order matters as well as content, because the arguments passed to a format do not
            // change with the language.
            EXPECT_EQ(Directives(english), Directives(text));
            EXPECT_EQ(AfterTab(english), AfterTab(text));
            size_t amp = english.find('&');
            if (amp == std::string::npos) {
                EXPECT_EQ(std::string::npos, text.find('&'));
            } else {
                // Chinese texts carry the English access key in brackets and in upper case:
                // "&File" must contain "(&F)". The cast to unsigned char keeps toupper defined for
                // bytes above 127.
                char key =
                    static_cast<char>(std::toupper(static_cast<unsigned char>(english[amp + 1])));
                EXPECT_NE(std::string::npos, text.find(std::string("(&") + key + ")"));
            }
        }
        // Only the unit abbreviations stay English.
        EXPECT_EQ(kTranslationCount - 3, translated);
    }
}

TEST_F(TranslationsTest, LanguageList)
{
    EXPECT_STREQ("en", GetLanguageCodeByIndex(0));
    EXPECT_STREQ("cn", GetLanguageCodeByIndex(1));
    EXPECT_STREQ("tw", GetLanguageCodeByIndex(2));
    // Past the end the code is an empty string, not null, while an unknown or null code gives
    // index -1.
    EXPECT_STREQ("", GetLanguageCodeByIndex(3));
    EXPECT_EQ(0, GetLanguageIndex("en"));
    EXPECT_EQ(2, GetLanguageIndex("tw"));
    EXPECT_EQ(-1, GetLanguageIndex("de"));
    EXPECT_EQ(-1, GetLanguageIndex(nullptr));
}

TEST_F(TranslationsTest, TranslatesAndKeepsPointersAcrossLanguages)
{
    EXPECT_EQ(u"&File", std::u16string(TranslateString("&File")));
    SetTranslationsLanguage("cn");
    const WCHAR* cn = TranslateString("&File");
    EXPECT_EQ(u"文件(&F)", std::u16string(cn));
    EXPECT_EQ(cn, TranslateString("&File"));
    // An empty entry falls back to the English text.
    EXPECT_EQ(u"MB", std::u16string(TranslateString("MB")));
    SetTranslationsLanguage("tw");
    EXPECT_EQ(u"檔案(&F)", std::u16string(TranslateString("&File")));
    SetTranslationsLanguage("cn");
    // An address comparison again: switching to "tw" and back must not free or rebuild the earlier
    // string, so callers may hold on to it across a language change.
    EXPECT_EQ(cn, TranslateString("&File"));
    // A code outside the list leaves the language alone.
    SetTranslationsLanguage("de");
    EXPECT_EQ(cn, TranslateString("&File"));
}

TEST_F(TranslationsTest, RunTimeTextsFillSixtyFourEntries)
{
    // The strings are all in place before the first lookup, because their c_str() addresses serve
    // as cache keys and must not move afterwards.
    std::vector<std::string> texts;
    texts.reserve(65);
    for (int i = 0; i < 65; ++i)
        texts.push_back("run-time text " + std::to_string(i));
    const WCHAR* first = TranslateString(texts[0].c_str());
    EXPECT_EQ(u"run-time text 0", std::u16string(first));
    // The cache knows pointers, not contents: the same pointer hits, a copy does not.
    EXPECT_EQ(first, TranslateString(texts[0].c_str()));
    for (int i = 1; i < 64; ++i)
        EXPECT_EQ(Utf8ToUtf16String(texts[static_cast<size_t>(i)]),
                  std::u16string(TranslateString(texts[static_cast<size_t>(i)].c_str())));
    // Texts 0 to 63 have used up the entries, so the 65th gets the fixed message. Nothing is
    // evicted to make room, which is why text 0 still answers with its old pointer below.
    EXPECT_EQ(u"missing translation", std::u16string(TranslateString(texts[64].c_str())));
    EXPECT_EQ(first, TranslateString(texts[0].c_str()));
}

TEST_F(TranslationsTest, LanguageCodeForUser)
{
    ScopedSetting messages("LC_MESSAGES", nullptr);
    ScopedSetting lang("LANG", nullptr);
    SetThreadUILanguage(0);
    struct Row {
        const char* locale;
        const char* code;
    };
    // Hong Kong shares the "tw" texts and Singapore the "cn" ones. A language without a table,
    // such as German, falls back to "en".
    const Row rows[] = {{"zh_CN.UTF-8", "cn"}, {"zh_TW.UTF-8", "tw"}, {"zh_HK.UTF-8", "tw"},
                        {"zh_SG.UTF-8", "cn"}, {"en_GB.UTF-8", "en"}, {"de_DE.UTF-8", "en"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.locale);
        // LC_ALL outranks LC_MESSAGES and LANG, so each row's locale decides the outcome.
        ScopedSetting all("LC_ALL", row.locale);
        EXPECT_STREQ(row.code, GetLanguageCodeForUser());
    }
}

TEST_F(TranslationsTest, TaiwanUserGetsTraditionalTexts)
{
    ScopedSetting all("LC_ALL", nullptr);
    ScopedSetting messages("LC_MESSAGES", nullptr);
    // LANG has the lowest rank of the three, so it counts only with the other two out of the way.
    // The code found from it then goes straight into SetTranslationsLanguage, joining both halves.
    ScopedSetting lang("LANG", "zh_TW.UTF-8");
    SetThreadUILanguage(0);
    EXPECT_EQ(LANG_CHINESE_TAIWAN, GetUserDefaultUILanguage());
    SetTranslationsLanguage(GetLanguageCodeForUser());
    EXPECT_EQ(u"檔案(&F)", std::u16string(TranslateString("&File")));
}

} // namespace
