// The pieces behind an e-book window: the controller that owns the book, its pages and the page
// display; the formatting thread that lays the book out for the current page size and the UI task
// that carries its pages to the window thread; the page control and the two-page layout of the
// window's definition text, and the controls built from that text.
#pragma once

#include "pdf/base/BaseUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/base/mui/Mui.h"
#include "pdf/ebook/DocRef.h"
#include "pdf/ebook/HtmlFormatter.h"

#include <functional>
#include <memory>
#include <vector>

class EbookController;

// Shows one laid-out page ("EbookPage" in the definition text).
class PageControl : public mui::Control {
public:
    PageControl();
    void SetPage(LayoutPage* newPage);
    LayoutPage* GetPage() const { return page; }
    void Paint(mui::Graphics* gfx, int offX, int offY) override;

    LayoutPage* page = nullptr; // not owned
};

// One page, or two side by side with a gap between them ("PagesLayout").
class PagesLayout : public mui::ILayout {
public:
    PagesLayout(PageControl* page1, PageControl* page2, int spaceDx = 12);
    mui::Size Measure(const mui::Size& availableSize) override;
    mui::Size DesiredSize() override { return desiredSize; }
    void Arrange(const mui::Rect& finalRect) override;

    PageControl* GetPage1() const { return page1; }
    PageControl* GetPage2() const { return page2; }
    int GetSpaceDx() const { return spaceDx; }

    mui::Size desiredSize;
    PageControl* page1;
    PageControl* page2;
    int spaceDx;
};

// The parsed window definition and the controls the controller drives.
struct EbookControls {
    mui::ParsedMui* muiDef = nullptr;
    mui::HwndWrapper* mainWnd = nullptr;
    mui::ScrollBar* progress = nullptr;
    mui::Button* status = nullptr;
    mui::ILayout* topPart = nullptr;
    PagesLayout* pagesLayout = nullptr;
};

// Reads definition 3051 into controls for the window; null when it is missing or broken.
EbookControls* CreateEbookControls(HWND hwnd);
void DestroyEbookControls(EbookControls* ctrls);

// Why a formatting pass ended before the book's end: the pages reached the layout's budget,
// or memory ran out.
enum class LayoutCut { None, Budget, NoMemory };

// The most memory a book's laid-out pages may take (their instructions): a book that needs
// more shows the pages that fit and says that the rest is left out.
inline constexpr size_t kMaxLayoutBytes = size_t{128} << 20;

// Pages produced by a formatting pass, on their way to the window thread.
class EbookFormattingTask : public UITask {
public:
    static constexpr size_t kMaxPages = 256;
    EbookFormattingTask(LayoutPage** pages, size_t count, bool finished,
                        EbookController* controller, int threadNo, LayoutCut cut = LayoutCut::None);
    ~EbookFormattingTask() override;
    // Delivered only while an e-book window still holds the controller.
    void Execute() override;

    LayoutPage* pages[kMaxPages] = {}; // owned until handed over
    size_t pageCount = 0;
    bool finished;
    EbookController* controller; // compared, dereferenced only when found alive
    int threadNo;
    LayoutCut cut; // with the last task of a pass
};

class EbookFormattingThread : public ThreadBase {
public:
    EbookFormattingThread(const DocRef& doc, std::unique_ptr<FormatterArgs> args,
                          EbookController* controller, int reparseIdxToKeep);
    ~EbookFormattingThread() override;
    void Run() override;

    // Run on the thread with the book before it is laid out (the history's picture of it).
    std::function<void(const DocRef&)> sideTask;
    size_t layoutBudget = kMaxLayoutBytes;

private:
    void Send(bool finished, LayoutCut cut = LayoutCut::None);
    // The pass itself, up to the book's end, the budget or a cancel request.
    LayoutCut Format();

    DocRef doc; // shares the controller's book
    std::unique_ptr<FormatterArgs> args;
    EbookController* controller;
    LayoutPage* pages[EbookFormattingTask::kMaxPages] = {};
    size_t pageCount = 0;
    int reparseIdxToKeep;
    int pagesFromKeptIdx = 0;
    size_t layoutBytes = 0; // of the pages of this pass
};

class EbookController : public sigslot::has_slots {
public:
    // displayMode: 0 automatic and 1 single page hide the second page control.
    EbookController(EbookControls* ctrls, int displayMode);
    ~EbookController() override;
    EbookController(const EbookController&) = delete;
    EbookController& operator=(const EbookController&) = delete;

    // The controller takes the book; reparseIdx < 0 (or beyond the text) starts at the beginning.
    void SetDoc(const DocRef& newDoc, int reparseIdx = -1);
    void GoToPage(int pageNo);
    void GoOnePageForward() { GoToPage(currPageNo + PageStep()); }
    void GoOnePageBack() { GoToPage(currPageNo - PageStep()); }
    void GoToLastPage() { GoToPage(GetMaxPageCount()); }
    void SetSinglePage();
    void SetDoublePage();
    bool IsDoublePage() const;
    int PageStep() const { return IsDoublePage() ? 2 : 1; }
    int CurrentPageNo() const { return currPageNo; }
    int GetMaxPageCount() const;
    int CurrentReparseIdx() const { return currPageReparseIdx; }
    bool IsFormatting() const { return formattingThread != nullptr; }
    // The pages are formatted for the page area's present size: no pass runs and none is due.
    bool IsLaidOut() const { return !IsFormatting() && PageAreaSize() == pageSize; }
    const WCHAR* StatusText() const;
    const DocRef& GetDoc() const { return doc; }
    EbookControls* Controls() const { return ctrls; }
    // The pages of the finished or running layout the window shows (null before the first).
    const std::vector<LayoutPage*>* ShownPages() const { return pages; }

    // Runs task once on the next formatting thread, with the book, before it lays the book out:
    // work on the book that must not hold up the window thread.
    void SetSideTask(std::function<void(const DocRef&)> task) { sideTask = std::move(task); }
    // Why the last finished pass stopped before the book's end.
    LayoutCut LastLayoutCut() const { return layoutCut; }
    // The memory the next passes' pages may take (kMaxLayoutBytes unless changed).
    void SetLayoutBudget(size_t bytes) { layoutBudget = bytes; }

    void TriggerLayout();
    void StopFormattingThread();
    void UpdateStatus();
    void HandlePagesFromEbookLayout(EbookFormattingTask* task);

    // Signals of the controls.
    void ClickedNext(mui::Control* c, int x, int y);
    void ClickedPrev(mui::Control* c, int x, int y);
    void ClickedProgress(mui::Control* c, int x, int y);
    void OnPageSizeChanged(mui::Control* c, int dx, int dy);

    // Restarts the window's relayout timer (timer 1); set by the e-book window.
    void (*onRelayoutNeeded)(EbookController* ctrl) = nullptr;
    // Told after pages were added to or replaced the shown ones; set by the e-book window.
    void (*onPagesChanged)(EbookController* ctrl) = nullptr;
    // Told after GoToPage showed a page; set by the e-book window.
    void (*onPageShown)(EbookController* ctrl) = nullptr;

private:
    void CloseCurrentDocument();
    void DeletePages(std::vector<LayoutPage*>*& pages);
    mui::Size PageAreaSize() const;

    EbookControls* ctrls;
    DocRef doc;
    PoolAllocator textAllocator;
    std::vector<LayoutPage*>* pages = nullptr;
    std::vector<LayoutPage*>* incomingPages = nullptr;
    int currPageNo = 1;
    int currPageReparseIdx = 0;
    mui::Size pageSize;
    EbookFormattingThread* formattingThread = nullptr;
    int formattingThreadNo = -1;
    std::function<void(const DocRef&)> sideTask;
    LayoutCut layoutCut = LayoutCut::None;
    size_t layoutBudget = kMaxLayoutBytes;
};

// The font size the book is laid out with: the setting's, or 12.5 outside 7 to 32.
float EbookFontSize(float setting);
// Formatter arguments for the book with the user's font (MakeFormatterArgs and the settings).
std::unique_ptr<FormatterArgs> EbookFormatterArgs(const DocRef& doc, int dx, int dy,
                                                  Allocator* textAllocator);

// Whether an open e-book window holds the controller (the e-book window code answers).
bool IsEbookControllerAlive(const EbookController* ctrl);
