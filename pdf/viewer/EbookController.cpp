/*
 * Shows a reflowable book in a window: builds the controls from a resource definition, lays the
 * book out on a background thread and turns its pages. A pass starts at the book's beginning and
 * posts pages in batches to the window thread, which gathers them in an incoming layout; that
 * replaces the shown one once the page for the kept HTML position is there. Layouts are split into
 * parts starting at formatter checkpoints, so pages far from the view can be dropped and made
 * again. A pass must be cancelled and joined before the book or the layout holding its texts is
 * freed.
 */
#include "pdf/viewer/EbookController.h"

#include "pdf/base/AppPrefs.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/ebook/EbookDoc.h"
#include "pdf/ebook/EbookFormatter.h"
#include "pdf/ebook/MobiDoc.h"
#include "platform/ui/WinGdi.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

namespace {

// Id of the RT_RCDATA resource with the text definition that CreateEbookControls parses.
constexpr UINT kDefinitionResource = 3051;

// A settings colour (0x00BBGGRR) as an opaque GDI+ colour.
Gdiplus::ARGB ArgbFromColorRef(uint32_t c)
{
    // Red and blue swap places and alpha is forced to full: 0x00112233 (blue 11, green 22, red 33)
    // becomes 0xFF332211.
    return 0xFF000000u | ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

// The value of the key among the node's lines, as a string; empty for none.
std::string NodeValue(TextTreeNode* node, const char* key)
{
    if (node == nullptr || node->children == nullptr) return {};
    // The first child with the key wins; one that has the key but no value is passed over and the
    // search goes on.
    for (size_t i = 0; i < node->children->Size(); ++i) {
        TextTreeNode* c = node->children->At(i);
        if (c->HasKey(key) && c->valStart != nullptr && c->valEnd != nullptr)
            return std::string(c->valStart, c->valEnd);
    }
    return {};
}

mui::Control* CreatePageControl(TextTreeNode* node)
{
    auto* c = new PageControl();
    std::string name = NodeValue(node, "name");
    if (!name.empty()) c->SetName(name.c_str());
    std::string style = NodeValue(node, "style");
    if (!style.empty()) c->SetStyle(mui::FindStyleByName(style.c_str()));
    return c;
}

// Both page controls must already be among the parsed controls, since they are looked up by name
// here. A missing one, or one that is not a PageControl, makes the cast null and no layout is
// created.
mui::ILayout* CreatePagesLayout(mui::ParsedMui* parsed, TextTreeNode* node)
{
    auto* p1 = dynamic_cast<PageControl*>(
        mui::FindControlNamed(*parsed, NodeValue(node, "page1").c_str()));
    auto* p2 = dynamic_cast<PageControl*>(
        mui::FindControlNamed(*parsed, NodeValue(node, "page2").c_str()));
    if (p1 == nullptr || p2 == nullptr) return nullptr;
    // The definition says "spaceDx", the record's field "space_dx": both are read.
    std::string space = NodeValue(node, "spaceDx");
    if (space.empty()) space = NodeValue(node, "space_dx");
    // No value gives a gap of 12; text that is not a number reads as 0 through atoi, and a
    // negative gap is raised to 0 below.
    int spaceDx = space.empty() ? 12 : std::atoi(space.c_str());
    auto* l = new PagesLayout(p1, p2, spaceDx < 0 ? 0 : spaceDx);
    std::string name = NodeValue(node, "name");
    if (!name.empty()) l->SetName(name.c_str());
    return l;
}

// Frees the layouts and the definition, and the controls too unless a window wrapper has taken
// them as children; passing the wrong flag would delete them twice or leak them.
void FreeParsed(mui::ParsedMui* parsed, bool controlsOwnedElsewhere)
{
    if (parsed == nullptr) return;
    if (!controlsOwnedElsewhere)
        for (size_t i = 0; i < parsed->allControls.Size(); ++i)
            delete parsed->allControls[i];
    for (size_t i = 0; i < parsed->layouts.Size(); ++i)
        delete parsed->layouts[i];
    delete parsed;
}

// Loaded once and shared by the windows; a system cursor from LoadCursorW must not be destroyed.
HCURSOR g_handCursor = nullptr;

// A formatted text as a string (the status button copies it).
template <typename... Args> std::u16string FormatText(const WCHAR* fmt, Args... args)
{
    // The formatted buffer is the caller's to free, so it is copied into the string first; a null
    // result becomes an empty string.
    WCHAR* s = str::Format(fmt, args...);
    std::u16string res = s != nullptr ? s : u"";
    std::free(s);
    return res;
}

} // namespace

// ---- page control and layout ----

PageControl::PageControl()
{
    wantedInputBits = mui::WantsMouseMoveBit;
}

// The page is only borrowed: it belongs to the controller's layout. Whoever frees that layout must
// first set null here, or the next paint would read a freed page.
void PageControl::SetPage(LayoutPage* newPage)
{
    page = newPage;
    mui::RequestRepaint(this);
}

void PageControl::Paint(mui::Graphics* gfx, int offX, int offY)
{
    mui::CachedStyle* s = cachedStyle;
    Gdiplus::RectF r(static_cast<float>(offX), static_cast<float>(offY),
                     static_cast<float>(pos.Width), static_cast<float>(pos.Height));
    // The background covers the whole control, padding included, and is painted even when there is
    // no page yet.
    if (s != nullptr && s->bgColor != nullptr) gfx->FillRectangle(s->bgColor->GetBrush(r), r);
    if (page == nullptr || s == nullptr) return;
    const mui::Padding& pad = s->padding;
    // The clip is one pixel wider than the text area on each side: with offX 0 and a left padding
    // of 10 it starts at 9, and the page is drawn from content.X + 1, which is 10 again.
    Gdiplus::RectF content(static_cast<float>(offX + pad.left - 1),
                           static_cast<float>(offY + pad.top),
                           static_cast<float>(pos.Width - pad.left - pad.right + 2),
                           static_cast<float>(pos.Height - pad.top - pad.bottom));
    Gdiplus::Region oldClip;
    gfx->GetClip(&oldClip);
    // This replaces the caller's clip instead of narrowing it, so the old region is saved above
    // and put back at the end.
    gfx->SetClip(content, Gdiplus::CombineModeReplace);
    Gdiplus::ARGB textColor = 0xFF000000u;
    uint32_t bg = 0xFFFFFF;
    if (gGlobalPrefs != nullptr) {
        textColor = gGlobalPrefs->UseSysColors ? ArgbFromColorRef(GetSysColor(COLOR_WINDOWTEXT))
                                               : ArgbFromColorRef(gGlobalPrefs->EbookUI.TextColor);
        bg = gGlobalPrefs->EbookUI.BackgroundColor;
    }
    mui::TextRenderGdi* render = mui::TextRenderGdi::Create(gfx);
    if (render != nullptr) {
        render->SetTextBgColor(ArgbFromColorRef(bg));
        DrawLayoutPage(gfx, render, page->instructions, content.X + 1, content.Y, false, textColor);
        delete render;
    }
    gfx->SetClip(&oldClip, Gdiplus::CombineModeReplace);
}

PagesLayout::PagesLayout(PageControl* page1, PageControl* page2, int spaceDx)
    : page1(page1), page2(page2), spaceDx(spaceDx)
{
}

// Takes all the room offered; the pages have no natural size, because the text is laid out to fit
// them.
mui::Size PagesLayout::Measure(const mui::Size& availableSize)
{
    desiredSize = availableSize;
    return desiredSize;
}

void PagesLayout::Arrange(const mui::Rect& finalRect)
{
    // With the second page hidden, the first gets the full width. Showing or hiding the second
    // page therefore changes the first one's size, which calls for a new layout of the book.
    if (!page2->IsVisible()) {
        page1->Arrange(finalRect);
        return;
    }
    // For a width of 800 and a gap of 12, dx is 388: the first page starts at 0 and the second at
    // 388 + 12 = 400, both 388 wide.
    int dx = finalRect.Width / 2 - spaceDx;
    if (dx <= 100) {
        // Too narrow for a gap: it goes for good and the pages share what is left.
        spaceDx = 0;
        dx = dx / 2;
    }
    page1->Arrange(mui::Rect(finalRect.X, finalRect.Y, dx, finalRect.Height));
    page2->Arrange(mui::Rect(finalRect.X + dx + spaceDx, finalRect.Y, dx, finalRect.Height));
}

// ---- controls of the window ----

EbookControls* CreateEbookControls(HWND hwnd)
{
    // The creators are registered once per process and before parsing, because the definition
    // names these two types.
    if (!mui::HasControlCreatorFor("EbookPage")) {
        mui::RegisterControlCreatorFor("EbookPage", CreatePageControl);
        mui::RegisterLayoutCreatorFor("PagesLayout", CreatePagesLayout);
    }
    if (g_handCursor == nullptr) g_handCursor = LoadCursorW(nullptr, IDC_HAND);
    HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(kDefinitionResource), RT_RCDATA);
    if (res == nullptr) return nullptr;
    auto* data = static_cast<const char*>(LockResource(LoadResource(nullptr, res)));
    if (data == nullptr) return nullptr;
    // Resource data has no terminator to rely on, so its length comes from SizeofResource.
    std::string text(data, SizeofResource(nullptr, res));

    auto* parsed = new mui::ParsedMui();
    if (!mui::ParseMuiDefinition(text.data(), text.size(), *parsed)) {
        delete parsed;
        return nullptr;
    }
    auto* ctrls = new EbookControls();
    ctrls->muiDef = parsed;
    ctrls->status = mui::FindButtonNamed(*parsed, "statusButton");
    ctrls->progress = mui::FindScrollBarNamed(*parsed, "progressScrollBar");
    ctrls->topPart = mui::FindLayoutNamed(*parsed, "top");
    ctrls->pagesLayout = dynamic_cast<PagesLayout*>(mui::FindLayoutNamed(*parsed, "pagesLayout"));
    mui::ILayout* mainLayout = mui::FindLayoutNamed(*parsed, "mainLayout");
    // The rest of the controller uses these members without null checks, so a definition lacking
    // one of them is refused here. No wrapper exists yet, hence the controls are freed along with
    // the definition.
    if (ctrls->status == nullptr || ctrls->progress == nullptr || ctrls->topPart == nullptr ||
        ctrls->pagesLayout == nullptr || mainLayout == nullptr) {
        FreeParsed(parsed, false);
        delete ctrls;
        return nullptr;
    }
    ctrls->progress->hCursor = g_handCursor;

    ctrls->mainWnd = new mui::HwndWrapper(hwnd);
    ctrls->mainWnd->SetMinSize(mui::Size{320, 200});
    if (mui::Style* main = mui::FindStyleByName("styleMainWnd")) {
        uint32_t bg = gGlobalPrefs == nullptr      ? 0xFFFFFF
                      : gGlobalPrefs->UseSysColors ? GetSysColor(COLOR_WINDOW)
                                                   : gGlobalPrefs->EbookUI.BackgroundColor;
        main->Set(mui::Prop::AllocColorSolid(mui::PropType::BgColor, ArgbFromColorRef(bg)));
        ctrls->mainWnd->SetStyle(main);
    }
    ctrls->mainWnd->layout = mainLayout;
    // From here on the wrapper owns the controls, while parsed keeps owning the layouts,
    // mainLayout among them.
    for (size_t i = 0; i < parsed->allControls.Size(); ++i)
        ctrls->mainWnd->AddChild(parsed->allControls[i]);
    return ctrls;
}

void DestroyEbookControls(EbookControls* ctrls)
{
    if (ctrls == nullptr) return;
    // The wrapper owns its children (the parsed controls); the layouts are the definition's.
    if (ctrls->mainWnd != nullptr) {
        // The layout is detached first, as it is freed only afterwards, by FreeParsed.
        ctrls->mainWnd->layout = nullptr;
        delete ctrls->mainWnd;
    }
    FreeParsed(ctrls->muiDef, ctrls->mainWnd != nullptr);
    delete ctrls;
}

// ---- formatting ----

float EbookFontSize(float setting)
{
    // Sizes from 7 to 32 are taken as they are, both ends included; anything outside falls back to
    // 12.5, so 6 and 40 both give 12.5 and are not clamped to the nearest end.
    return setting < 7.f || setting > 32.f ? 12.5f : setting;
}

// Null when the document yields no formatter arguments. Without preferences, or with an empty font
// name, the defaults of MakeFormatterArgs stay.
std::unique_ptr<FormatterArgs> EbookFormatterArgs(const DocRef& doc, int dx, int dy,
                                                  Allocator* textAllocator)
{
    std::unique_ptr<FormatterArgs> args = MakeFormatterArgs(doc, dx, dy, textAllocator);
    if (args == nullptr || gGlobalPrefs == nullptr) return args;
    if (gGlobalPrefs->EbookUI.FontName != nullptr && *gGlobalPrefs->EbookUI.FontName != 0)
        args->fontName = gGlobalPrefs->EbookUI.FontName;
    args->fontSize = EbookFontSize(gGlobalPrefs->EbookUI.FontSize);
    return args;
}

size_t EbookLayoutBudget(uint64_t fileBytes)
{
    // The file size is capped before the multiplication, so the product cannot overflow size_t
    // even for a huge file or a 32-bit build.
    const uint64_t limit = std::numeric_limits<size_t>::max() / kLayoutBytesPerFileByte;
    const uint64_t byFile = std::min<uint64_t>(fileBytes, limit) * kLayoutBytesPerFileByte;
    // Despite its name, kMaxLayoutBytes acts as a floor here: small books get at least that much,
    // larger ones a budget that grows with their file.
    return std::max(kMaxLayoutBytes, static_cast<size_t>(byFile));
}

// The pages of one layout on the window thread: every page's place in the HTML, and the pages of
// the parts kept now.
struct LayoutPart {
    int firstPage = 0;
    std::shared_ptr<const FormatterCheckpoint> start; // null: the book's start
    std::vector<LayoutPage*> pages;                   // owned; null where not kept
    // The texts the formatter made while laying the part out again (the pass's own are the
    // controller's text allocator's).
    std::vector<std::unique_ptr<PoolAllocator>> texts;

    LayoutPart(int firstPage, std::shared_ptr<const FormatterCheckpoint> start)
        : firstPage(firstPage), start(std::move(start))
    {
    }
    // Moving leaves the source's vectors empty, so when the list of parts grows, the destructor of
    // the moved-from part deletes nothing.
    LayoutPart(LayoutPart&& other) noexcept = default;
    LayoutPart& operator=(LayoutPart&& other) noexcept = default;
    ~LayoutPart() { Drop(); }
    bool Held() const
    {
        return std::any_of(pages.begin(), pages.end(), [](LayoutPage* p) { return p != nullptr; });
    }
    // Deletes the pages but keeps the slots as nulls: their number tells LayOutPartAgain how many
    // pages to make. The pages go before the texts their instructions point into.
    void Drop()
    {
        for (LayoutPage*& p : pages) {
            delete p;
            p = nullptr;
        }
        texts.clear();
    }
};

// One complete layout of the book. passTexts is declared first and so destroyed last, after the
// pages and checkpoints that point into it. The pass's formatter holds the allocator's address, so
// the object stays on the heap and only its owning pointer is moved.
struct BookLayout {
    // The texts the pass's formatter makes (its pages and checkpoints point into them): they go
    // with the layout, not with the book, so that a book laid out again after each resize does
    // not keep every layout's texts.
    PoolAllocator passTexts;
    // Filled for dropped pages as well, so the page count and the place of a page in the HTML are
    // known without holding the page.
    std::vector<int> reparseIdx; // of every page
    std::vector<LayoutPart> parts;
    FormatterArgs args; // the pass's, to lay parts out again

    BookLayout() { parts.emplace_back(0, nullptr); }
    int PageCount() const { return static_cast<int>(reparseIdx.size()); }
    // The part holding the page (0-based).
    size_t PartOf(int pageIdx) const
    {
        // Finds the first part starting after the page and steps back one: with parts starting at
        // 0, 20 and 45, page 30 stops at 45 and gives part 1.
        auto it = std::upper_bound(parts.begin(), parts.end(), pageIdx,
                                   [](int idx, const LayoutPart& p) { return idx < p.firstPage; });
        return it == parts.begin() ? 0 : static_cast<size_t>(it - parts.begin()) - 1;
    }
    LayoutPage* Page(int pageIdx) const
    {
        // Null means either a number out of range or a page that is not held now; PageForView
        // tells the two apart.
        if (pageIdx < 0 || pageIdx >= PageCount()) return nullptr;
        const LayoutPart& part = parts[PartOf(pageIdx)];
        const size_t k = static_cast<size_t>(pageIdx - part.firstPage);
        return k < part.pages.size() ? part.pages[k] : nullptr;
    }
};

// Takes over the pages; the array itself stays the caller's. This form carries no part starts, so
// its pages join the last part of the layout.
EbookFormattingTask::EbookFormattingTask(LayoutPage** src, size_t count, bool finished,
                                         EbookController* controller, int threadNo, LayoutCut cut)
    : finished(finished), controller(controller), threadNo(threadNo), cut(cut)
{
    name = "UITask";
    entries.reserve(count);
    for (size_t i = 0; i < count; ++i)
        entries.push_back(PageEntry{src[i]->reparseIdx, src[i]});
}

EbookFormattingTask::EbookFormattingTask(std::vector<PageEntry> entries,
                                         std::vector<PartStart> parts, bool finished,
                                         EbookController* controller, int threadNo, LayoutCut cut)
    : entries(std::move(entries)), parts(std::move(parts)), finished(finished),
      controller(controller), threadNo(threadNo), cut(cut)
{
    name = "UITask";
}

EbookFormattingTask::~EbookFormattingTask()
{
    // Pages nobody took (a closed window, a stale pass) go with the task.
    for (PageEntry& e : entries)
        delete e.page;
}

void EbookFormattingTask::Execute()
{
    // The controller may have been destroyed between posting and running, so the pointer is
    // checked before it is used.
    if (!IsEbookControllerAlive(controller)) return;
    controller->HandlePagesFromEbookLayout(this);
}

EbookFormattingThread::EbookFormattingThread(const DocRef& doc, std::unique_ptr<FormatterArgs> a,
                                             EbookController* controller, int reparseIdxToKeep)
    : args(std::move(a)), controller(controller), reparseIdxToKeep(reparseIdxToKeep)
{
    this->doc.CopyFrom(doc);
}

EbookFormattingThread::~EbookFormattingThread()
{
    for (PageEntry& e : entries)
        delete e.page;
    // The book is the controller's: only the shared reference goes.
    this->doc.doc = nullptr;
    this->doc.kind = DocRef::Kind_None;
}

void EbookFormattingThread::Send(bool finished, LayoutCut cut)
{
    EbookFormattingTask* task = nullptr;
    try {
        task = new EbookFormattingTask(std::move(entries), std::move(parts), finished, controller,
                                       threadNo, cut);
    } catch (const std::bad_alloc&) {
        return; // the pages stay the thread's, which frees them
    }
    entries.clear();
    parts.clear();
    uitask::Post(task);
}

namespace {

size_t PageBytes(const LayoutPage& page)
{
    return sizeof(LayoutPage) + page.instructions.capacity() * sizeof(LayoutInstruction);
}

} // namespace

// Called when a part ends, to free pages that will not be shown soon. The part with the kept index
// and the one after it are left alone; for others the entry stays with a null page, so the
// numbering is not disturbed.
void EbookFormattingThread::EndPart(int part, int partFirst)
{
    if (keptPart >= 0 && part <= keptPart + 1) return;
    // Entries not yet sent are the last ones made: those of this part are at the end.
    const size_t fromPart = static_cast<size_t>(pagesProduced - partFirst);
    // If the part made 10 pages and 30 entries are waiting, the loop starts at entry 20; if only 4
    // are waiting, the minimum keeps the start at 0 instead of wrapping below it.
    for (size_t i = entries.size() - std::min(entries.size(), fromPart); i < entries.size(); ++i) {
        delete entries[i].page;
        entries[i].page = nullptr;
    }
}

// Lays the book out page by page until it ends, the budget runs out or the pass is cancelled. The
// return value says why it was cut; None also covers a cancel, which Run checks for itself.
LayoutCut EbookFormattingThread::Format()
{
    std::unique_ptr<HtmlFormatter> formatter(NewFormatterForDoc(doc, *args));
    if (formatter == nullptr) return LayoutCut::None;
    int part = 0, partFirst = 0;
    for (;;) {
        // A part may grow past partPages: it ends only where the formatter can be checkpointed,
        // and that is asked before the next page is made, so the checkpoint describes the state at
        // the start of the new part.
        if (pagesProduced - partFirst >= partPages && formatter->CanCheckpoint()) {
            std::shared_ptr<const FormatterCheckpoint> cp = formatter->Checkpoint();
            // Checkpoints are kept for the whole book: they count as layout.
            if (cp != nullptr) layoutBytes += cp->Bytes();
            if (layoutBytes > layoutBudget) {
                EndPart(part, partFirst);
                return LayoutCut::Budget;
            }
            if (cp != nullptr) {
                EndPart(part, partFirst);
                ++part;
                partFirst = pagesProduced;
                parts.push_back(PartStart{partFirst, std::move(cp)});
                // EndPart has just freed what is not to be kept, so a long run of pages before the
                // kept index can be sent here as bare positions.
                if (entries.size() >= EbookFormattingTask::kMaxPages) Send(false);
            }
        }
        std::unique_ptr<LayoutPage> page(formatter->NextPage());
        if (page == nullptr) break;
        if (WasCancelRequested()) return LayoutCut::None;
        layoutBytes += PageBytes(*page);
        // The page that breaks the budget is not added; its unique_ptr frees it on return.
        if (layoutBytes > layoutBudget) {
            EndPart(part, partFirst);
            return LayoutCut::Budget;
        }
        // The first page at or past the kept index fixes keptPart, and from then on which parts
        // are held.
        const bool pastKept = page->reparseIdx >= reparseIdxToKeep;
        if (keptPart < 0 && pastKept) keptPart = part;
        const int idx = page->reparseIdx;
        // Pages of parts past the ones kept are never held; those of a part before the kept
        // index is known wait for its end.
        const bool hold = keptPart < 0 || part <= keptPart + 1;
        entries.push_back(PageEntry{idx, hold ? page.release() : nullptr});
        ++pagesProduced;
        // The second page from the kept index sends the batch at once, however small, so that a
        // view of two pages can be filled without waiting for a full batch.
        const bool force = pastKept && ++pagesFromKeptIdx == 2;
        // Until the kept index is found, pages are not sent from here: EndPart can only free pages
        // that are still in entries.
        if (keptPart >= 0 && (force || entries.size() >= EbookFormattingTask::kMaxPages))
            Send(false);
    }
    EndPart(part, partFirst);
    return LayoutCut::None;
}

void EbookFormattingThread::Run()
{
    // The pass begins at the start of the book even when the reader is far into it, because page
    // numbers need all the pages before.
    args->reparseIdx = 0;
    pagesFromKeptIdx = 0;
    layoutBytes = 0;
    pagesProduced = 0;
    keptPart = -1;
    // Runs on this thread before the formatter is made, so the two do not use the book at the same
    // time.
    if (sideTask && !WasCancelRequested()) sideTask(doc);
    LayoutCut cut = LayoutCut::None;
    try {
        cut = Format();
    } catch (const std::bad_alloc&) {
        // The pages laid out so far stay; the pass ends as one that ran out of room.
        cut = LayoutCut::NoMemory;
    }
    // Pages of a cancelled pass are not wanted, but the finishing task is still posted; the
    // controller knows it by its thread number and ignores it.
    if (WasCancelRequested()) {
        for (PageEntry& e : entries)
            delete e.page;
        entries.clear();
        parts.clear();
        cut = LayoutCut::None;
    }
    Send(true, cut);
}

// ---- controller ----

EbookController::EbookController(EbookControls* ctrls, int displayMode) : ctrls(ctrls)
{
    mui::EventMgr* em = ctrls->mainWnd->evtMgr;
    em->EventsForName("next")->connect(this, &EbookController::ClickedNext);
    em->EventsForName("prev")->connect(this, &EbookController::ClickedPrev);
    em->EventsForControl(ctrls->progress)->clicked.connect(this, &EbookController::ClickedProgress);
    PagesLayout* pl = ctrls->pagesLayout;
    em->EventsForControl(pl->GetPage1())
        ->sizeChanged.connect(this, &EbookController::OnPageSizeChanged);
    em->EventsForControl(pl->GetPage2())
        ->sizeChanged.connect(this, &EbookController::OnPageSizeChanged);
    // Modes 0 and 1 show a single page, any other value shows two.
    if (displayMode != 0 && displayMode != 1)
        pl->GetPage2()->Show();
    else
        pl->GetPage2()->Hide();
    UpdateStatus();
}

// The thread goes first, then the event connections, so that neither can reach a controller whose
// document and layout are being freed.
EbookController::~EbookController()
{
    StopFormattingThread();
    ctrls->mainWnd->evtMgr->DisconnectAll(this);
    CloseCurrentDocument();
    textAllocator.FreeAll();
    disconnect_all();
}

void EbookController::StopFormattingThread()
{
    if (formattingThread != nullptr) {
        // The join must come before incoming is reset: the thread may still be allocating texts
        // from that layout until it has ended.
        formattingThread->RequestCancel();
        formattingThread->Join();
        delete formattingThread;
        formattingThread = nullptr;
        formattingThreadNo = -1;
    }
    incoming.reset();
}

void EbookController::CloseCurrentDocument()
{
    // The controls let go of their pages before layout is reset, and the thread is joined before
    // both the layout and the book go.
    ctrls->pagesLayout->GetPage1()->SetPage(nullptr);
    ctrls->pagesLayout->GetPage2()->SetPage(nullptr);
    StopFormattingThread();
    layout.reset();
    doc.Free();
    // An empty size makes the next TriggerLayout start a pass even if the window has not changed
    // its size.
    pageSize = mui::Size{};
}

void EbookController::SetDoc(const DocRef& newDoc, int reparseIdx)
{
    size_t len = 0;
    bool isEbook = newDoc.kind >= DocRef::Kind_Epub && newDoc.kind <= DocRef::Kind_HtmlText &&
                   newDoc.doc != nullptr;
    if (isEbook) {
        // Made only to learn the length of the HTML; the 1 by 1 page and the missing allocator do
        // not matter, as nothing is formatted with it.
        std::unique_ptr<FormatterArgs> probe = MakeFormatterArgs(newDoc, 1, 1, nullptr);
        len = probe != nullptr ? probe->htmlStrLen : 0;
    }
    // A position at or past the end starts the book from 0: with a length of 5000, 4999 is kept
    // and 5000 is not. It is set before TriggerLayout, which hands it to the new pass.
    currPageReparseIdx = reparseIdx < 0 || static_cast<size_t>(reparseIdx) >= len ? 0 : reparseIdx;
    CloseCurrentDocument();
    doc.CopyFrom(newDoc);
    // The book's size on disk; a text in memory counts by its length.
    const WCHAR* path = newDoc.kind == DocRef::Kind_HtmlText ? nullptr : newDoc.GetFilePath();
    const LONGLONG fileBytes = path != nullptr ? file::GetSize(path) : -1;
    // When there is no path, or the file's size cannot be had, the length of the HTML stands in
    // for it.
    bookBytes = fileBytes > 0 ? static_cast<uint64_t>(fileBytes) : len;
    TriggerLayout();
}

mui::Size EbookController::PageAreaSize() const
{
    PageControl* p = ctrls->pagesLayout->GetPage1();
    mui::Size s{p->pos.Width, p->pos.Height};
    if (p->cachedStyle != nullptr) {
        const mui::Padding& pad = p->cachedStyle->padding;
        s.dx -= pad.left + pad.right;
        s.dy -= pad.top + pad.bottom;
    }
    // A window not yet arranged, or smaller than its padding, gives an empty size, which
    // TriggerLayout takes as nothing to do.
    if (s.dx < 1 || s.dy < 1) return mui::Size{};
    return s;
}

// Starts a new pass for the current page size. The layout on show is kept meanwhile, so the reader
// still sees the old pages until the new ones reach the same place.
void EbookController::TriggerLayout()
{
    mui::Size s = PageAreaSize();
    if (s.dx == 0 || s.dy == 0) return;
    if (doc.kind < DocRef::Kind_Epub || doc.kind > DocRef::Kind_HtmlText || doc.doc == nullptr)
        return;
    // Repeated size events with no real change end here and do not restart a running pass.
    if (s == pageSize) return;
    auto next = std::make_unique<BookLayout>();
    std::unique_ptr<FormatterArgs> args = EbookFormatterArgs(doc, s.dx, s.dy, &next->passTexts);
    if (args == nullptr) return;
    pageSize = s;
    // Stopping also resets incoming, so the new layout may be stored there only after this call.
    StopFormattingThread();
    next->args = *args;
    incoming = std::move(next);
    formattingThread = new EbookFormattingThread(doc, std::move(args), this, currPageReparseIdx);
    formattingThread->sideTask = std::move(sideTask);
    formattingThread->layoutBudget =
        layoutBudget != 0 ? layoutBudget : EbookLayoutBudget(bookBytes);
    formattingThread->partPages = partPages;
    // The side task goes with one pass only; later passes run without it.
    sideTask = nullptr;
    layoutCut = LayoutCut::None;
    formattingThreadNo = formattingThread->threadNo;
    formattingThread->Start();
    UpdateStatus();
}

void EbookController::HandlePagesFromEbookLayout(EbookFormattingTask* task)
{
    // A batch of a pass stopped meanwhile no longer matches, since stopping sets the number to -1
    // and a new pass has its own. The task's destructor then frees its pages.
    if (task->threadNo != formattingThreadNo) return;
    BookLayout* target = incoming != nullptr ? incoming.get() : layout.get();
    if (target != nullptr) {
        size_t nextPart = 0;
        // Opens a new part just before the page it starts with: with 40 pages present and a part
        // starting at 45, five more pages go to the old part and the sixth to the new one. The
        // call after the loop catches a part whose first page comes only with the next batch.
        auto addParts = [&] {
            for (; nextPart < task->parts.size() &&
                   task->parts[nextPart].firstPage <= target->PageCount();
                 ++nextPart) {
                const PartStart& s = task->parts[nextPart];
                if (s.firstPage == target->PageCount() && s.firstPage > 0)
                    target->parts.emplace_back(s.firstPage, s.checkpoint);
            }
        };
        for (PageEntry& e : task->entries) {
            addParts();
            target->reparseIdx.push_back(e.reparseIdx);
            target->parts.back().pages.push_back(e.page);
            // The page is now the layout's; clearing the entry keeps the task's destructor from
            // deleting it.
            e.page = nullptr;
        }
        addParts();
    }
    if (incoming != nullptr) {
        const std::vector<int>& idx = incoming->reparseIdx;
        // Finds the page, counted from 1, that contains the kept position. With pages starting at
        // 0, 500 and 1200, position 500 gives page 2, and 700 also gives page 2, the one before
        // the first later start. Position 1500 has no answer yet and waits for more pages.
        int k = -1;
        for (size_t i = 0; i < idx.size(); ++i) {
            if (idx[i] == currPageReparseIdx) {
                k = static_cast<int>(i) + 1;
                break;
            }
            if (idx[i] > currPageReparseIdx) {
                k = static_cast<int>(i);
                break;
            }
        }
        // A book shorter than the kept index: its last page stands in once all pages are in.
        if (k < 0 && task->finished && !idx.empty()) k = static_cast<int>(idx.size());
        // The shown layout is replaced: the controls drop their pages first, as the assignment
        // frees the old layout. Moving incoming away also makes it null, without which GoToPage
        // would refuse to act.
        if (k > 0) {
            ctrls->pagesLayout->GetPage1()->SetPage(nullptr);
            ctrls->pagesLayout->GetPage2()->SetPage(nullptr);
            layout = std::move(incoming);
            GoToPage(k);
        }
    } else if (layout != nullptr) {
        // The view is already on this layout, so pages that arrived for distant parts need not
        // stay.
        DropPartsAwayFromView();
    }
    if (task->finished) {
        layoutCut = task->cut;
        // The last task has been posted, so the join is short. If the pass brought no pages,
        // incoming is discarded here and the old layout stays on show.
        StopFormattingThread();
    }
    UpdateStatus();
    if (onPagesChanged != nullptr) onPagesChanged(this);
}

bool EbookController::IsDoublePage() const
{
    return ctrls->pagesLayout->GetPage2()->IsVisible();
}

// Counts the incoming layout while there is one, so the status follows the running pass;
// ShownPageCount gives the count of what can be turned to.
int EbookController::GetMaxPageCount() const
{
    const BookLayout* l = incoming != nullptr ? incoming.get() : layout.get();
    return l != nullptr ? l->PageCount() : 0;
}

int EbookController::ShownPageCount() const
{
    return layout != nullptr ? layout->PageCount() : 0;
}

LayoutPage* EbookController::ShownPage(int pageNo) const
{
    return layout != nullptr ? layout->Page(pageNo - 1) : nullptr;
}

int EbookController::PagesHeld() const
{
    int n = 0;
    if (layout != nullptr)
        for (const LayoutPart& part : layout->parts)
            for (const LayoutPage* p : part.pages)
                n += p != nullptr ? 1 : 0;
    return n;
}

// Makes the dropped pages of one part again from its checkpoint. It uses the same arguments as the
// pass, so the pages break at the same places and fit their slots in order.
void EbookController::LayOutPartAgain(size_t partNo)
{
    LayoutPart& part = layout->parts[partNo];
    auto texts = std::make_unique<PoolAllocator>();
    FormatterArgs args = layout->args;
    // A separate allocator per run lets Drop free these texts with the part, while passTexts stays
    // for the checkpoints.
    args.textAllocator = texts.get();
    // From the checkpoint's place: at 0 the formatters would lay out the book's cover first.
    args.reparseIdx = part.start != nullptr ? part.start->reparseIdx : 0;
    try {
        std::unique_ptr<HtmlFormatter> f(NewFormatterForDoc(doc, args));
        if (f == nullptr || (part.start != nullptr && !f->Restore(*part.start))) return;
        for (LayoutPage*& slot : part.pages) {
            std::unique_ptr<LayoutPage> page(f->NextPage());
            if (page == nullptr) break;
            // A page still held is kept, since a control may be showing it; the fresh copy is
            // freed by its unique_ptr.
            if (slot == nullptr) slot = page.release();
        }
    } catch (const std::bad_alloc&) {
        // The pages made so far are kept; the others stay empty.
    }
    // Reached after running out of memory too, because pages already stored point into these
    // texts.
    part.texts.push_back(std::move(texts));
}

// May lay out a whole part on the window thread when the page was dropped; null if the number is
// out of range or the page could not be made.
LayoutPage* EbookController::PageForView(int pageNo)
{
    if (layout == nullptr || pageNo < 1 || pageNo > layout->PageCount()) return nullptr;
    LayoutPage* page = layout->Page(pageNo - 1);
    if (page != nullptr) return page;
    LayOutPartAgain(layout->PartOf(pageNo - 1));
    return layout->Page(pageNo - 1);
}

void EbookController::DropPartsAwayFromView()
{
    if (layout == nullptr || layout->PageCount() == 0) return;
    // In a two-page view the pages may lie in different parts, so the range kept runs from the
    // first page's part to the second's.
    const int last = std::min(currPageNo + (IsDoublePage() ? 1 : 0), layout->PageCount());
    const size_t from = layout->PartOf(std::max(currPageNo, 1) - 1);
    const size_t to = layout->PartOf(last - 1);
    for (size_t i = 0; i < layout->parts.size(); ++i) {
        // The parts shown and one on each side, for the next turn of a page either way.
        if (i + 1 >= from && i <= to + 1) continue;
        if (layout->parts[i].Held()) layout->parts[i].Drop();
    }
}

namespace {

// Lays out the part after the pages shown once the window thread has nothing else to do, so that
// reading on does not wait for it at the end of the part.
class EbookLookAheadTask : public UITask {
public:
    EbookLookAheadTask(EbookController* controller, int pageNo)
        : controller(controller), pageNo(pageNo)
    {
        name = "UITask";
    }
    void Execute() override
    {
        if (IsEbookControllerAlive(controller)) controller->LayOutAhead(pageNo);
    }

private:
    EbookController* controller; // compared, dereferenced only when found alive
    int pageNo;
};

} // namespace

void EbookController::LayOutAhead(int pageNo)
{
    // The view has moved on meanwhile: its own task comes after this one.
    if (pageNo != currPageNo || incoming != nullptr || layout == nullptr) return;
    const int last = std::min(currPageNo + (IsDoublePage() ? 1 : 0), layout->PageCount());
    const size_t next = layout->PartOf(last - 1) + 1;
    if (next >= layout->parts.size()) return;
    const std::vector<LayoutPage*>& pages = layout->parts[next].pages;
    // Does nothing when the part is fully held, or when it has been opened but has no pages yet,
    // as then there is no empty slot to find.
    if (std::find(pages.begin(), pages.end(), nullptr) != pages.end()) LayOutPartAgain(next);
}

// Does nothing while an incoming layout waits, since page numbers would then refer to two
// different layouts.
void EbookController::GoToPage(int pageNo)
{
    if (incoming != nullptr || layout == nullptr || layout->PageCount() == 0) return;
    const int count = layout->PageCount();
    const int c = IsDoublePage() ? 1 : 0;
    // In a two-page view the last position shows the last two pages: asking for page 10 of 10
    // gives 9. A book of one page would give 0, which the next line raises to 1.
    if (pageNo + c > count) pageNo = count - c;
    if (pageNo < 1) pageNo = 1;
    currPageNo = pageNo;
    // The HTML position is what survives a new layout, where page numbers change; the next pass
    // uses it to find this place again.
    currPageReparseIdx = layout->reparseIdx[pageNo - 1];
    // Must follow the change of currPageNo, which decides the parts to keep, and precedes the
    // lookups below, which may fill the new parts.
    DropPartsAwayFromView();
    ctrls->pagesLayout->GetPage1()->SetPage(PageForView(pageNo));
    LayoutPage* second = c == 1 && pageNo < count ? PageForView(pageNo + 1) : nullptr;
    ctrls->pagesLayout->GetPage2()->SetPage(second);
    UpdateStatus();
    uitask::Post(new EbookLookAheadTask(this, currPageNo));
    if (onPageShown != nullptr) onPageShown(this);
}

void EbookController::ClickedNext(mui::Control*, int, int)
{
    GoOnePageForward();
}

void EbookController::ClickedPrev(mui::Control*, int, int)
{
    GoOnePageBack();
}

void EbookController::ClickedProgress(mui::Control* c, int x, int)
{
    const int width = c != nullptr ? c->pos.Width : 0;
    if (width <= 0) return;
    // Maps the click to a page: with 200 pages and a width of 400, x = 100 gives 50 + 1 = 51. A
    // click at the right end gives 201, which GoToPage brings back to the last page.
    GoToPage(static_cast<int>(static_cast<float>(GetMaxPageCount()) * x / width) + 1);
}

// Only passes the change on; the receiver decides when to call TriggerLayout. Both pages report
// here, so one resize may arrive twice.
void EbookController::OnPageSizeChanged(mui::Control*, int, int)
{
    if (onRelayoutNeeded != nullptr) onRelayoutNeeded(this);
}

void EbookController::SetSinglePage()
{
    ctrls->pagesLayout->GetPage2()->Hide();
}

void EbookController::SetDoublePage()
{
    if (!ctrls->pagesLayout->GetPage2()->IsVisible()) ctrls->pagesLayout->GetPage2()->Show();
    mui::RequestLayout(ctrls->mainWnd);
}

const WCHAR* EbookController::StatusText() const
{
    return ctrls->status->text != nullptr ? ctrls->status->text : u"";
}

// Follows the running pass first, so it has to be called after the thread is started or stopped,
// not before. The progress bar stays empty during a pass, since the final count is not known yet.
void EbookController::UpdateStatus()
{
    const int count = GetMaxPageCount();
    std::u16string s;
    if (formattingThread != nullptr) {
        s = FormatText(TranslateString("Formatting the book... %d pages"), count);
        ctrls->progress->SetFilled(0.f);
    } else if (count == 0 && layoutCut == LayoutCut::NoMemory) {
        s = TranslateString("Not enough memory to lay out the book");
        ctrls->progress->SetFilled(0.f);
    } else {
        s = FormatText(u"%s %d / %d", TranslateString("Page:"), currPageNo, count);
        if (layoutCut != LayoutCut::None)
            s += FormatText(u" (%s)",
                            TranslateString("the book is too long: only its start is shown"));
        // Page 25 of 100 fills a quarter of the bar; a count of 0 is handled apart to avoid
        // dividing by it.
        ctrls->progress->SetFilled(count > 0 ? static_cast<float>(currPageNo) / count : 0.f);
    }
    ctrls->status->SetText(s.c_str());
}
