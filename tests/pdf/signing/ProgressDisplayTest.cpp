// Byte sizes as the progress line shows them, under locales compiled into the build tree.
#include "pdf/signing/ProgressDisplay.h"

#include "tests/pdf/base/TestPaths.h"
#include "tests/support/ScopedSetting.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

TEST(FormatByteSize, UnitsAndSeparatorsOfTheUsersLocale)
{
    ScopedSetting locpath("LOCPATH", TestLocales().c_str());
    ScopedSetting lang("LANG", nullptr);
    struct Row {
        const char* locale;
        ULONGLONG bytes;
        std::u16string text;
    } rows[] = {
        {"en_US.UTF-8", 0, u"0.00 KB"},
        {"en_US.UTF-8", 1536, u"1.50 KB"},
        {"en_US.UTF-8", 1048576, u"1,024.00 KB"},
        {"en_US.UTF-8", 1048577, u"1.00 MB"},
        {"en_US.UTF-8", 1073741824, u"1,024.00 MB"},
        {"en_US.UTF-8", 1073741825, u"1.00 GB"},
        {"en_US.UTF-8", 5ULL << 40, u"5,120.00 GB"},
        {"de_DE.UTF-8", 1048576, u"1.024,00 KB"},
        {"de_DE.UTF-8", 3 * 1048576 / 2, u"1,50 MB"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.locale) + " " + std::to_string(row.bytes));
        ScopedSetting all("LC_ALL", row.locale);
        std::unique_ptr<WCHAR, decltype(&std::free)> text(FormatByteSize(row.bytes), std::free);
        ASSERT_NE(nullptr, text);
        EXPECT_EQ(row.text, std::u16string(text.get()));
    }
}

} // namespace
