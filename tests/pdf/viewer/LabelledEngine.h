// A fake engine of letter-sized pages, labelled "i", "ii", ... when asked to, that may refuse
// printing.
#pragma once

#include "pdf/base/StrUtil.h"
#include "tests/pdf/engine/FakeEngine.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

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
    int GetPageByLabel(const WCHAR* label) const override
    {
        if (!labelled) return FakeEngine::GetPageByLabel(label);
        for (int i = 1; i <= PageCount(); i++) {
            WCHAR* own = GetPageLabel(i);
            const bool same = str::Eq(own, label);
            std::free(own);
            if (same) return i;
        }
        return -1;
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

// An engine whose pages hold the given texts (one character cell of 6 by 10 per character, in
// one row); it can be slowed down or held at a page, and counts the pages whose text was taken.
struct TextEngine : LabelledEngine {
    TextEngine(std::vector<std::u16string> texts, bool labelled = true)
        : LabelledEngine(static_cast<int>(texts.size()), labelled), texts(std::move(texts))
    {
    }
    WCHAR* ExtractPageText(int pageNo, const WCHAR* /*lineSep*/, RectI** coordsOut,
                           RenderUsage /*usage*/) override
    {
        extracted++;
        while (holdPage && holdPage(pageNo))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        const std::u16string& t = texts.at(static_cast<size_t>(pageNo - 1));
        auto* coords = static_cast<RectI*>(std::calloc(t.size() + 1, sizeof(RectI)));
        for (size_t i = 0; i < t.size(); i++)
            coords[i] = RectI{72 + 6 * static_cast<int>(i), 100, 6, 10};
        if (coordsOut != nullptr)
            *coordsOut = coords;
        else
            std::free(coords);
        return str::Dup(t.c_str());
    }
    std::vector<std::u16string> texts;
    int delayMs = 0;
    // Asked once the page is counted, again and again while it says to hold the page back: a
    // search stays at that page for as long as a test needs, however slow the machine.
    std::function<bool(int pageNo)> holdPage;
    std::atomic<int> extracted{0};
};
