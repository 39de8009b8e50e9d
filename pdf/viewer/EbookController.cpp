#include "pdf/viewer/EbookController.h"

#include "pdf/base/AppPrefs.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/ebook/EbookDoc.h"
#include "pdf/ebook/EbookFormatter.h"
#include "pdf/ebook/MobiDoc.h"
#include "platform/ui/WinGdi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr UINT kDefinitionResource = 3051;

// A settings colour (0x00BBGGRR) as an opaque GDI+ colour.
Gdiplus::ARGB ArgbFromColorRef(uint32_t c)
{
    return 0xFF000000u | ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

// The value of the key among the node's lines, as a string; empty for none.
std::string NodeValue(TextTreeNode* node, const char* key)
{
    if (node == nullptr || node->children == nullptr) return {};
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
    int spaceDx = space.empty() ? 12 : std::atoi(space.c_str());
    auto* l = new PagesLayout(p1, p2, spaceDx < 0 ? 0 : spaceDx);
    std::string name = NodeValue(node, "name");
    if (!name.empty()) l->SetName(name.c_str());
    return l;
}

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

HCURSOR g_handCursor = nullptr;

// A formatted text as a string (the status button copies it).
template <typename... Args> std::u16string FormatText(const WCHAR* fmt, Args... args)
{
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
    if (s != nullptr && s->bgColor != nullptr) gfx->FillRectangle(s->bgColor->GetBrush(r), r);
    if (page == nullptr || s == nullptr) return;
    const mui::Padding& pad = s->padding;
    Gdiplus::RectF content(static_cast<float>(offX + pad.left - 1),
                           static_cast<float>(offY + pad.top),
                           static_cast<float>(pos.Width - pad.left - pad.right + 2),
                           static_cast<float>(pos.Height - pad.top - pad.bottom));
    Gdiplus::Region oldClip;
    gfx->GetClip(&oldClip);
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

mui::Size PagesLayout::Measure(const mui::Size& availableSize)
{
    desiredSize = availableSize;
    return desiredSize;
}

void PagesLayout::Arrange(const mui::Rect& finalRect)
{
    if (!page2->IsVisible()) {
        page1->Arrange(finalRect);
        return;
    }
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
    if (!mui::HasControlCreatorFor("EbookPage")) {
        mui::RegisterControlCreatorFor("EbookPage", CreatePageControl);
        mui::RegisterLayoutCreatorFor("PagesLayout", CreatePagesLayout);
    }
    if (g_handCursor == nullptr) g_handCursor = LoadCursorW(nullptr, IDC_HAND);
    HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(kDefinitionResource), RT_RCDATA);
    if (res == nullptr) return nullptr;
    auto* data = static_cast<const char*>(LockResource(LoadResource(nullptr, res)));
    if (data == nullptr) return nullptr;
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
    for (size_t i = 0; i < parsed->allControls.Size(); ++i)
        ctrls->mainWnd->AddChild(parsed->allControls[i]);
    return ctrls;
}

void DestroyEbookControls(EbookControls* ctrls)
{
    if (ctrls == nullptr) return;
    // The wrapper owns its children (the parsed controls); the layouts are the definition's.
    if (ctrls->mainWnd != nullptr) {
        ctrls->mainWnd->layout = nullptr;
        delete ctrls->mainWnd;
    }
    FreeParsed(ctrls->muiDef, ctrls->mainWnd != nullptr);
    delete ctrls;
}

// ---- formatting ----

float EbookFontSize(float setting)
{
    return setting < 7.f || setting > 32.f ? 12.5f : setting;
}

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

EbookFormattingTask::EbookFormattingTask(LayoutPage** src, size_t count, bool finished,
                                         EbookController* controller, int threadNo, LayoutCut cut)
    : pageCount(count), finished(finished), controller(controller), threadNo(threadNo), cut(cut)
{
    name = "UITask";
    for (size_t i = 0; i < count; ++i)
        pages[i] = src[i];
}

EbookFormattingTask::~EbookFormattingTask()
{
    // Pages nobody took (a closed window, a stale pass) go with the task.
    for (size_t i = 0; i < pageCount; ++i)
        delete pages[i];
}

void EbookFormattingTask::Execute()
{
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
    for (size_t i = 0; i < pageCount; ++i)
        delete pages[i];
    // The book is the controller's: only the shared reference goes.
    this->doc.doc = nullptr;
    this->doc.kind = DocRef::Kind_None;
}

void EbookFormattingThread::Send(bool finished, LayoutCut cut)
{
    EbookFormattingTask* task = nullptr;
    try {
        task = new EbookFormattingTask(pages, pageCount, finished, controller, threadNo, cut);
    } catch (const std::bad_alloc&) {
        return; // the pages stay the thread's, which frees them
    }
    uitask::Post(task);
    pageCount = 0;
}

namespace {

size_t PageBytes(const LayoutPage& page)
{
    return sizeof(LayoutPage) + page.instructions.capacity() * sizeof(LayoutInstruction);
}

} // namespace

LayoutCut EbookFormattingThread::Format()
{
    std::unique_ptr<HtmlFormatter> formatter(NewFormatterForDoc(doc, *args));
    if (formatter == nullptr) return LayoutCut::None;
    while (LayoutPage* page = formatter->NextPage()) {
        std::unique_ptr<LayoutPage> owned(page);
        if (WasCancelRequested()) return LayoutCut::None;
        layoutBytes += PageBytes(*page);
        if (layoutBytes > layoutBudget) return LayoutCut::Budget;
        pages[pageCount++] = owned.release();
        bool force = false;
        if (page->reparseIdx >= reparseIdxToKeep) force = ++pagesFromKeptIdx == 2;
        if (force || pageCount >= EbookFormattingTask::kMaxPages) Send(false);
        if (pageCount >= EbookFormattingTask::kMaxPages) return LayoutCut::NoMemory;
    }
    return LayoutCut::None;
}

void EbookFormattingThread::Run()
{
    args->reparseIdx = 0;
    pagesFromKeptIdx = 0;
    layoutBytes = 0;
    if (sideTask && !WasCancelRequested()) sideTask(doc);
    LayoutCut cut = LayoutCut::None;
    try {
        cut = Format();
    } catch (const std::bad_alloc&) {
        // The pages laid out so far stay; the pass ends as one that ran out of room.
        cut = LayoutCut::NoMemory;
    }
    if (WasCancelRequested()) {
        for (size_t i = 0; i < pageCount; ++i)
            delete pages[i];
        pageCount = 0;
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
    if (displayMode != 0 && displayMode != 1)
        pl->GetPage2()->Show();
    else
        pl->GetPage2()->Hide();
    UpdateStatus();
}

EbookController::~EbookController()
{
    StopFormattingThread();
    ctrls->mainWnd->evtMgr->DisconnectAll(this);
    CloseCurrentDocument();
    textAllocator.FreeAll();
    disconnect_all();
}

void EbookController::DeletePages(std::vector<LayoutPage*>*& list)
{
    if (list == nullptr) return;
    for (LayoutPage* p : *list)
        delete p;
    delete list;
    list = nullptr;
}

void EbookController::StopFormattingThread()
{
    if (formattingThread != nullptr) {
        formattingThread->RequestCancel();
        formattingThread->Join();
        delete formattingThread;
        formattingThread = nullptr;
        formattingThreadNo = -1;
    }
    DeletePages(incomingPages);
}

void EbookController::CloseCurrentDocument()
{
    ctrls->pagesLayout->GetPage1()->SetPage(nullptr);
    ctrls->pagesLayout->GetPage2()->SetPage(nullptr);
    StopFormattingThread();
    DeletePages(pages);
    doc.Free();
    pageSize = mui::Size{};
}

void EbookController::SetDoc(const DocRef& newDoc, int reparseIdx)
{
    size_t len = 0;
    bool isEbook = newDoc.kind >= DocRef::Kind_Epub && newDoc.kind <= DocRef::Kind_HtmlText &&
                   newDoc.doc != nullptr;
    if (isEbook) {
        std::unique_ptr<FormatterArgs> probe = MakeFormatterArgs(newDoc, 1, 1, nullptr);
        len = probe != nullptr ? probe->htmlStrLen : 0;
    }
    currPageReparseIdx = reparseIdx < 0 || static_cast<size_t>(reparseIdx) >= len ? 0 : reparseIdx;
    CloseCurrentDocument();
    doc.CopyFrom(newDoc);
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
    if (s.dx < 1 || s.dy < 1) return mui::Size{};
    return s;
}

void EbookController::TriggerLayout()
{
    mui::Size s = PageAreaSize();
    if (s.dx == 0 || s.dy == 0) return;
    if (doc.kind < DocRef::Kind_Epub || doc.kind > DocRef::Kind_HtmlText || doc.doc == nullptr)
        return;
    if (s == pageSize) return;
    std::unique_ptr<FormatterArgs> args = EbookFormatterArgs(doc, s.dx, s.dy, &textAllocator);
    if (args == nullptr) return;
    pageSize = s;
    StopFormattingThread();
    incomingPages = new std::vector<LayoutPage*>();
    incomingPages->reserve(1024);
    formattingThread = new EbookFormattingThread(doc, std::move(args), this, currPageReparseIdx);
    formattingThread->sideTask = std::move(sideTask);
    formattingThread->layoutBudget = layoutBudget;
    sideTask = nullptr;
    layoutCut = LayoutCut::None;
    formattingThreadNo = formattingThread->threadNo;
    formattingThread->Start();
    UpdateStatus();
}

void EbookController::HandlePagesFromEbookLayout(EbookFormattingTask* task)
{
    if (task->threadNo != formattingThreadNo) return;
    if (incomingPages != nullptr) {
        for (size_t i = 0; i < task->pageCount; ++i)
            incomingPages->push_back(task->pages[i]);
        task->pageCount = 0;
        int k = -1;
        for (size_t i = 0; i < incomingPages->size(); ++i) {
            int idx = (*incomingPages)[i]->reparseIdx;
            if (idx == currPageReparseIdx) {
                k = static_cast<int>(i) + 1;
                break;
            }
            if (idx > currPageReparseIdx) {
                k = static_cast<int>(i);
                break;
            }
        }
        // A book shorter than the kept index: its last page stands in once all pages are in.
        if (k < 0 && task->finished && !incomingPages->empty())
            k = static_cast<int>(incomingPages->size());
        if (k > 0) {
            ctrls->pagesLayout->GetPage1()->SetPage(nullptr);
            ctrls->pagesLayout->GetPage2()->SetPage(nullptr);
            DeletePages(pages);
            pages = incomingPages;
            incomingPages = nullptr;
            GoToPage(k);
        }
    } else if (pages != nullptr) {
        for (size_t i = 0; i < task->pageCount; ++i)
            pages->push_back(task->pages[i]);
        task->pageCount = 0;
    }
    if (task->finished) {
        layoutCut = task->cut;
        StopFormattingThread();
    }
    UpdateStatus();
    if (onPagesChanged != nullptr) onPagesChanged(this);
}

bool EbookController::IsDoublePage() const
{
    return ctrls->pagesLayout->GetPage2()->IsVisible();
}

int EbookController::GetMaxPageCount() const
{
    const std::vector<LayoutPage*>* list = incomingPages != nullptr ? incomingPages : pages;
    return list != nullptr ? static_cast<int>(list->size()) : 0;
}

void EbookController::GoToPage(int pageNo)
{
    if (incomingPages != nullptr || pages == nullptr || pages->empty()) return;
    const int count = static_cast<int>(pages->size());
    const int c = IsDoublePage() ? 1 : 0;
    if (pageNo + c > count) pageNo = count - c;
    if (pageNo < 1) pageNo = 1;
    currPageNo = pageNo;
    currPageReparseIdx = (*pages)[pageNo - 1]->reparseIdx;
    ctrls->pagesLayout->GetPage1()->SetPage((*pages)[pageNo - 1]);
    LayoutPage* second = c == 1 && pageNo < count ? (*pages)[pageNo] : nullptr;
    ctrls->pagesLayout->GetPage2()->SetPage(second);
    UpdateStatus();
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
    GoToPage(static_cast<int>(static_cast<float>(GetMaxPageCount()) * x / width) + 1);
}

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
        ctrls->progress->SetFilled(count > 0 ? static_cast<float>(currPageNo) / count : 0.f);
    }
    ctrls->status->SetText(s.c_str());
}
