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

// A signature node; the engine hands out a new tree each time it is asked.
struct FakeTosItem : DocTosItem {
    FakeTosItem(const WCHAR* title, int status, bool hasStatus = true)
        : DocTosItem(str::Dup(title), 1)
    {
        this->status = status;
        this->hasStatus = hasStatus;
    }
    PageDestination* GetLink() override { return nullptr; }
};

// An engine with signatures (top-level titles and statuses) and, when asked, an outline.
struct SignedEngine : LabelledEngine {
    struct Sig {
        const WCHAR* title;
        int status;
    };
    SignedEngine(std::vector<Sig> sigs, bool outline)
        : LabelledEngine(4), sigs(std::move(sigs)), outline(outline)
    {
    }
    bool HasTosTree() const override { return !sigs.empty(); }
    bool HasTocTree() const override { return outline; }
    DocTosItem* GetTosTree() override
    {
        DocTosItem* first = nullptr;
        int id = 1;
        for (const Sig& s : sigs) {
            auto* node = new FakeTosItem(s.title, s.status);
            node->id = id++;
            // Each signature has one detail line below it.
            node->child = new FakeTosItem(u"detail", 0, false);
            node->child->id = id++;
            if (first == nullptr)
                first = node;
            else
                first->AddSibling(node);
        }
        return first;
    }
    std::vector<Sig> sigs;
    bool outline;
};
