// The layout engine over arbitrary HTML: the first two bytes give the page's width and height
// (0 to 255 pixels), the rest is the text, laid out by the formatter of in-memory texts with
// fixed metrics (every character half the font size wide) so that runs are fast. Every page
// must hold something to show, a string must lie inside the input or be an entity-resolved
// copy, and the cuts of a valid UTF-8 text must stay valid. A formatter restored from a
// checkpoint taken between two pages must go on with the very pages that followed it.
#include "fuzz/pdf/base/FuzzCheck.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/mui/Mui.h"
#include "pdf/ebook/EbookFormatter.h"

#include <memory>
#include <string>
#include <vector>

using namespace fuzzbase;

namespace {

class FixedMetrics : public mui::ITextRender {
public:
    void SetFont(mui::CachedFont* font) override { m_size = font != nullptr ? font->sizePt : 0; }
    void SetTextColor(Gdiplus::ARGB) override {}
    void SetTextBgColor(Gdiplus::ARGB) override {}
    float GetCurrFontLineSpacing() override { return m_size * 1.25f; }
    Gdiplus::RectF Measure(const WCHAR*, size_t len) override
    {
        return Gdiplus::RectF{0, 0, static_cast<float>(len) * m_size / 2, m_size * 1.25f};
    }
    Gdiplus::RectF Measure(const char*, size_t len) override
    {
        return Gdiplus::RectF{0, 0, static_cast<float>(len) * m_size / 2, m_size * 1.25f};
    }
    void Lock() override {}
    void Unlock() override {}
    void Draw(const WCHAR*, size_t, const Gdiplus::RectF&, bool) override {}
    void Draw(const char*, size_t, const Gdiplus::RectF&, bool) override {}

private:
    float m_size = 12.5f;
};

// A page as its instructions: kind, text, font and box (texts by value: a restored formatter
// resolves entities into new copies).
std::string Describe(const LayoutPage& page)
{
    std::string out = std::to_string(page.reparseIdx);
    for (const LayoutInstruction& i : page.instructions) {
        out += static_cast<char>('0' + static_cast<int>(i.type));
        if (i.type != InstrType::Image && i.str != nullptr) out.append(i.str, i.len);
        out.append(reinterpret_cast<const char*>(&i.font), sizeof i.font);
        out.append(reinterpret_cast<const char*>(&i.bbox), sizeof i.bbox);
    }
    return out;
}

} // namespace

// Fontconfig keeps its process-wide cache until exit, by design (as the tests know): not a leak
// of the layout's.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = [] {
        ULONG_PTR token = 0;
        Gdiplus::GdiplusStartupInput input;
        Gdiplus::GdiplusStartup(&token, &input, nullptr);
        mui::Initialize();
        return true;
    }();
    (void)started;
    if (size < 2 || size > kMaxInput) return 0;
    std::vector<char> html = Copy(data + 2, size - 2, false);
    const bool validUtf8 = str::IsValidUtf8(html.data(), html.size());
    FixedMetrics metrics;
    PoolAllocator pool;
    FormatterArgs args;
    args.pageDx = data[0];
    args.pageDy = data[1];
    args.htmlStr = html.data();
    args.htmlStrLen = html.size();
    args.textAllocator = &pool;
    args.textRender = &metrics;
    MobiFormatter formatter(args, nullptr);
    size_t pages = 0;
    const size_t checkpointAt = 1 + data[0] % 4;
    std::unique_ptr<FormatterCheckpoint> checkpoint;
    std::vector<std::string> afterCheckpoint;
    for (;;) {
        if (checkpoint == nullptr && pages >= checkpointAt && formatter.CanCheckpoint())
            checkpoint = formatter.Checkpoint();
        std::unique_ptr<LayoutPage> page(formatter.NextPage());
        if (page == nullptr) break;
        if (checkpoint != nullptr) afterCheckpoint.push_back(Describe(*page));
        Check(++pages <= html.size(), "every page shows a part of the text");
        bool shows = false;
        for (const LayoutInstruction& i : page->instructions) {
            if (i.type != InstrType::String && i.type != InstrType::RtlString) continue;
            shows = true;
            Check(i.len > 0, "no empty strings");
            if (Inside(i.str, i.len, html.data(), html.data() + html.size()) && validUtf8)
                Check(str::IsValidUtf8(i.str, i.len), "cuts between characters");
        }
        Check(shows, "no empty page handed out");
    }
    if (checkpoint != nullptr) {
        MobiFormatter again(args, nullptr);
        Check(again.Restore(*checkpoint), "a checkpoint restores");
        size_t k = 0;
        for (std::unique_ptr<LayoutPage> page(again.NextPage()); page != nullptr;
             page.reset(again.NextPage()), ++k)
            Check(k < afterCheckpoint.size() && Describe(*page) == afterCheckpoint[k],
                  "a restored formatter lays out the pages that followed its checkpoint");
        Check(k == afterCheckpoint.size(), "and all of them");
    }
    return 0;
}
