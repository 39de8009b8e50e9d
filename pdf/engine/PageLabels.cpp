// Page labels from the /PageLabels number tree.
#include "pdf/base/StrUtil.h"
#include "pdf/engine/PdfEngine.h"
#include "platform/core/StringConv.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace {

// startAt is the 1-based page where the range begins, countFrom the number that page gets.
struct PageLabelInfo {
    int startAt;
    int countFrom;
    char style[8];
    WCHAR* prefix; // owned
};

void FreeRanges(Vec<PageLabelInfo>& ranges)
{
    for (PageLabelInfo& r : ranges)
        free(r.prefix);
    ranges.Clear();
}

// Walks the number tree without recursion. Every node with /Kids is marked when first met and
// not entered again, so a cycle or a shared subtree costs one visit.
void CollectRanges(fz_context* ctx, pdf_obj* root, Vec<PageLabelInfo>& ranges,
                   Vec<pdf_obj*>& marked, Vec<pdf_obj*>& stack)
{
    stack.Append(root);
    while (!stack.IsEmpty()) {
        pdf_obj* node = stack.Last();
        stack.RemoveAt(stack.Size() - 1);
        pdf_obj* kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
        if (kids != nullptr) {
            // Marks set here stay on the objects until BuildPageLabels clears them, after an error
            // too.
            if (pdf_mark_obj(ctx, node)) continue;
            marked.Append(node);
            // Last kid first onto the stack, so that kids are read in order.
            for (int i = pdf_array_len(ctx, kids) - 1; i >= 0; --i)
                stack.Append(pdf_array_get(ctx, kids, i));
            continue;
        }
        pdf_obj* nums = pdf_dict_get(ctx, node, PDF_NAME(Nums));
        int len = pdf_array_len(ctx, nums);
        for (int i = 0; i + 1 < len; i += 2) {
            // Keys are 0-based page indices; the sum is taken in 64 bits because a key of
            // 2147483647 has no int successor.
            long long startAt =
                static_cast<long long>(pdf_to_int(ctx, pdf_array_get(ctx, nums, i))) + 1;
            if (startAt <= 0) continue;
            pdf_obj* value = pdf_array_get(ctx, nums, i + 1);
            PageLabelInfo info{};
            info.startAt = startAt > 0x7fffffff ? 0x7fffffff : static_cast<int>(startAt);
            const char* style = pdf_to_name(ctx, pdf_dict_get(ctx, value, PDF_NAME(S)));
            std::snprintf(info.style, sizeof info.style, "%s", style);
            int countFrom = pdf_to_int(ctx, pdf_dict_gets(ctx, value, "St"));
            info.countFrom = countFrom < 1 ? 1 : countFrom;
            pdf_obj* prefix = pdf_dict_get(ctx, value, PDF_NAME(P));
            // Appended before the prefix is read, so that the list owns the prefix at once and
            // FreeRanges finds it if a later read raises.
            ranges.Append(info);
            if (prefix != nullptr) {
                const char* text = pdf_to_text_string(ctx, prefix);
                ranges.Last().prefix = str::ToWide(text, CP_UTF8);
            }
        }
    }
}

} // namespace

// number must be at least 1. A style other than D, R, r, A or a, or none, gives the prefix alone.
WCHAR* FormatPageLabel(const char* style, int number, const WCHAR* prefix)
{
    if (prefix == nullptr) prefix = u"";
    if (str::Eq(style, "D")) return str::Format(u"%s%d", prefix, number);
    if (str::EqI(style, "R")) {
        WCHAR* roman = str::FormatRomanNumeral(number);
        if (roman != nullptr && style[0] == 'r')
            for (WCHAR* p = roman; *p != 0; ++p)
                *p = str::ToLower(*p);
        WCHAR* label = str::Format(u"%s%s", prefix, roman != nullptr ? roman : u"");
        free(roman);
        return label;
    }
    if (str::EqI(style, "A")) {
        // A..Z, then AA..ZZ, AAA..: the letter repeated. Very large numbers would make
        // megabyte labels; past a page count no document reaches, the run is cut.
        constexpr int kMaxRepeat = 1000;
        // 28 gives 27 / 26 + 1 = 2 letters and index 27 % 26 = 1, so "BB".
        int repeat = std::min((number - 1) / 26 + 1, kMaxRepeat);
        WCHAR letter = static_cast<WCHAR>((style[0] == 'a' ? u'a' : u'A') + (number - 1) % 26);
        std::u16string letters(static_cast<size_t>(repeat), letter);
        return str::Format(u"%s%s", prefix, letters.c_str());
    }
    return str::Dup(prefix);
}

void MakeLabelsUnique(WStrList& labels)
{
    std::unordered_set<std::u16string> taken;
    for (WCHAR* label : labels)
        taken.insert(label);
    std::unordered_set<std::u16string> seen;
    std::unordered_map<std::u16string, int> nextSuffix;
    for (size_t i = 0; i < labels.Size(); ++i) {
        std::u16string label = labels[i];
        if (seen.insert(label).second) continue;
        // Counting goes on from the last suffix tried for this label, so a long run of equal
        // labels does not start from 1 each time.
        int& k = nextSuffix[label];
        WCHAR* unique = nullptr;
        do {
            free(unique);
            unique = str::Format(u"%s.%d", label.c_str(), ++k);
        } while (taken.count(unique) != 0);
        taken.insert(unique);
        free(labels[i]);
        labels[i] = unique;
    }
}

WStrList* BuildPageLabels(fz_context* ctx, pdf_obj* root, int pageCount)
{
    Vec<PageLabelInfo> ranges;
    Vec<pdf_obj*> marked;
    Vec<pdf_obj*> stack;
    bool ok = FzGuard(ctx, [&] { CollectRanges(ctx, root, ranges, marked, stack); });
    // Done before an error is passed on: to the next walk, a mark left behind would look like a
    // node already visited.
    for (pdf_obj* node : marked)
        pdf_unmark_obj(ctx, node);
    if (!ok) {
        FreeRanges(ranges);
        fz_throw(ctx, FZ_ERROR_GENERIC, "broken page label tree");
    }
    // The loop below ends each range where the next begins, so it needs them in page order, which
    // a file need not keep.
    ranges.Sort([](const PageLabelInfo* a, const PageLabelInfo* b) {
        return a->startAt < b->startAt ? -1 : a->startAt > b->startAt ? 1 : 0;
    });
    // One decimal range from page 1, counting from 1 without a prefix, is plain page numbering;
    // null makes GetPageLabel use the base engine's labels.
    if (ranges.IsEmpty() ||
        (ranges.Size() == 1 && ranges[0].startAt == 1 && ranges[0].countFrom == 1 &&
         ranges[0].prefix == nullptr && str::Eq(ranges[0].style, "D"))) {
        FreeRanges(ranges);
        return nullptr;
    }
    WStrList* labels = new WStrList();
    labels->InsertGap(0, static_cast<size_t>(pageCount));
    for (size_t r = 0; r < ranges.Size(); ++r) {
        const PageLabelInfo& range = ranges[r];
        if (range.startAt > pageCount) break;
        int end = pageCount + 1;
        // With ranges at 1 and 5 in 10 pages, the first covers 1 to 4 and the second 5 to 10. Of
        // two that start on the same page, the one sorted first covers none.
        if (r + 1 < ranges.Size()) end = std::min(ranges[r + 1].startAt, pageCount + 1);
        for (int page = range.startAt; page < end; ++page) {
            long long number = static_cast<long long>(range.countFrom) + (page - range.startAt);
            int n = number > 0x7fffffff ? 0x7fffffff : static_cast<int>(number);
            WCHAR*& slot = labels->At(static_cast<size_t>(page - 1));
            free(slot);
            slot = FormatPageLabel(range.style, n, range.prefix);
        }
    }
    // Pages before the first range have no label yet, and MakeLabelsUnique builds a string from
    // every entry.
    for (WCHAR*& label : *labels)
        if (label == nullptr) label = str::Dup(u"");
    FreeRanges(ranges);
    MakeLabelsUnique(*labels);
    return labels;
}
