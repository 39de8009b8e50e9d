// The CSS pull parser on arbitrary bytes, as a style sheet and as a style attribute: every
// selector, class and value is a slice of the input and every number is in range.
#include "fuzz/pdf/base/FuzzCheck.h"
#include "pdf/base/CssParser.h"

using namespace fuzzbase;

namespace {

void CheckProperties(CssPullParser& parser, const char* begin, const char* end)
{
    for (const CssProp* p = parser.NextProperty(); p != nullptr; p = parser.NextProperty()) {
        Check(Inside(p->s, p->sLen, begin, end), "value inside the input");
        Check(p->type >= Css_Color && p->type <= Css_Unknown, "property number");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput) return 0;
    std::vector<char> buf = Copy(data, size, false);
    const char* begin = buf.data();
    const char* end = begin + size;

    CssPullParser sheet(begin, size);
    while (sheet.NextRule()) {
        for (const CssSelector* s = sheet.ReadSelector(); s != nullptr; s = sheet.ReadSelector()) {
            Check(Inside(s->s, s->sLen, begin, end), "selector inside the input");
            Check(s->clazz == nullptr || Inside(s->clazz, s->clazzLen, s->s, s->s + s->sLen),
                  "class inside its selector");
            Check(s->tag >= Tag_Any && s->tag <= Tag_NotFound, "tag number");
        }
        CheckProperties(sheet, begin, end);
    }

    CssPullParser style(begin, size);
    CheckProperties(style, begin, end);
    Check(!style.NextRule(), "a style attribute has no rules");
    return 0;
}
