// A fake engine of letter-sized pages, labelled "i", "ii", ... when asked to, that may refuse
// printing.
#pragma once

#include "pdf/base/StrUtil.h"
#include "tests/pdf/engine/FakeEngine.h"

struct LabelledEngine : FakeEngine {
    explicit LabelledEngine(int pages, bool labelled = false)
        : FakeEngine(std::vector<RectD>(static_cast<size_t>(pages), RectD{0, 0, 612, 792})),
          labelled(labelled)
    {
    }
    bool HasPageLabels() const override { return labelled; }
    WCHAR* GetPageLabel(int pageNo) const override
    {
        if (!labelled) return FakeEngine::GetPageLabel(pageNo);
        static const WCHAR* roman[] = {u"i",  u"ii",  u"iii",  u"iv", u"v",
                                       u"vi", u"vii", u"viii", u"ix", u"x"};
        return str::Dup(roman[(pageNo - 1) % 10]);
    }
    bool AllowsPrinting() const override { return printing; }
    bool labelled;
    bool printing = true;
};
