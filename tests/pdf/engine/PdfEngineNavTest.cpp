// Navigation data: page labels, the outline with attachments, links and named destinations,
// document properties and signature fields.
#include "pdf/base/StrUtil.h"
#include "tests/pdf/engine/EngineFixtures.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::u16string> Labels(const std::string& nums, int pages, TempDir& dir)
{
    PdfWriter w = PdfWriter::Pages(pages, "/PageLabels << /Nums [" + nums + "] >>");
    std::string path = dir.Path() + "/labels.pdf";
    w.Write(path);
    auto engine = Open(path);
    std::vector<std::u16string> out;
    if (!engine) return out;
    if (!engine->HasPageLabels()) return out;
    for (int i = 1; i <= pages; ++i)
        out.push_back(Take(engine->GetPageLabel(i)));
    return out;
}

TEST(PdfEngineNav, PageLabels)
{
    TempDir dir;
    using L = std::vector<std::u16string>;
    struct Case {
        std::string nums;
        int pages;
        L labels; // empty: no labels
    } cases[] = {
        {"0 << /S /r >> 4 << /S /D /St 1 >>", 6, {u"i", u"ii", u"iii", u"iv", u"1", u"2"}},
        {"0 << /S /D >>", 3, {}},
        {"0 << /P (A-) >>", 3, {u"A-", u"A-.1", u"A-.2"}},
        {"0 << /S /A >> 1 << /S /A /St 26 >> 2 << /S /A /St 27 >> 3 << /S /a /St 52 >>",
         4,
         {u"A", u"Z", u"AA", u"zz"}},
        {"0 << /S /D >> 1 << /S /D /St 1 >> 2 << /P (1.1) >>", 3, {u"1", u"1.2", u"1.1"}},
        {"0 << /S /D /St 0 >> 9 << /S /R >>", 2, {u"1", u"2"}},
        {"-5 << /S /R >> 0 << /S /R /St 4 >>", 2, {u"IV", u"V"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nums);
        EXPECT_EQ(c.labels, Labels(c.nums, c.pages, dir));
    }
}

TEST(PdfEngineNav, ManyEqualLabelsAreMadeUniqueQuickly)
{
    WStrList labels;
    constexpr int kCount = 100000;
    for (int i = 0; i < kCount; ++i)
        labels.Append(str::Dup(u"x"));
    MakeLabelsUnique(labels);
    EXPECT_EQ(u"x", std::u16string(labels[0]));
    EXPECT_EQ(u"x.1", std::u16string(labels[1]));
    EXPECT_EQ(u"x.99999", std::u16string(labels[kCount - 1]));
}

} // namespace
