// The pull parser with attribute reading on arbitrary bytes: every token, name and attribute is
// a slice of the input, and the lookups of each name give a valid number.
#include "fuzz/pdf/base/FuzzCheck.h"
#include "pdf/base/HtmlPullParser.h"

using namespace fuzzbase;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput) return 0;
    std::vector<char> buf = Copy(data, size, false);
    const char* begin = buf.data();
    const char* end = begin + size;
    HtmlPullParser parser(begin, size);
    for (HtmlToken* t = parser.Next(); t != nullptr; t = parser.Next()) {
        if (t->IsError()) {
            Check(t->s > begin && t->s <= end, "error context after a \"<\"");
            Check(parser.Next() == nullptr, "nothing after an error");
            break;
        }
        Check(Inside(t->s, t->sLen, begin, end), "token inside the input");
        if (!t->IsTag()) continue;
        Check(t->nLen <= t->sLen, "name inside the token");
        Check(t->tag >= Tag_A && t->tag <= Tag_NotFound, "tag number");
        for (AttrInfo* a = t->ReadNextAttr(); a != nullptr; a = t->ReadNextAttr()) {
            Check(Inside(a->name, a->nameLen, t->s, t->s + t->sLen), "attribute name in token");
            Check(Inside(a->val, a->valLen, t->s, t->s + t->sLen), "attribute value in token");
            Check(FindAlignAttr(a->val, a->valLen) <= Align_NotFound, "alignment number");
        }
        (void)t->GetAttrByLocalName("href");
    }
    return 0;
}
