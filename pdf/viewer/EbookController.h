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

#include <cstdint>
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

// The least layout a pass may do (the memory its pages' instructions would take if all were
// kept): a book small on disk may still be long.
inline constexpr size_t kMaxLayoutBytes = size_t{128} << 20;
// Beyond that a pass may do this much layout per byte of the book's file. Real books need far
// less (a Chinese novel packed in an EPUB about 90 bytes, an FB2 about 17); a book that needs
// more holds far more text than its file's size tells, and only its start is shown.
inline constexpr size_t kLayoutBytesPerFileByte = 256;
// The budget of a book whose file (or text, for a text in memory) takes fileBytes.
size_t EbookLayoutBudget(uint64_t fileBytes);

// The pages of a layout are kept a part (this many pages, or a few more where a page ends inside
// a long text) at a time: the parts around the pages shown, each laid out again from the
// formatter's checkpoint at its start when it is needed again.
inline constexpr int kLayoutPartPages = 32;

// A page a formatting pass made: its place in the HTML, and the page itself when it lies near
// the page to keep (null otherwise).
struct PageEntry {
    int reparseIdx = 0;
    LayoutPage* page = nullptr; // owned by whoever holds the entry
};

// Where a part of the layout starts, and how to lay it out again.
struct PartStart {
    int firstPage = 0; // 0-based
    std::shared_ptr<const FormatterCheckpoint> checkpoint;
};

// Pages produced by a formatting pass, on their way to the window thread.
class EbookFormattingTask : public UITask {
public:
    static constexpr size_t kMaxPages = 256;
    // Whole pages of the book's first part.
    EbookFormattingTask(LayoutPage** pages, size_t count, bool finished,
                        EbookController* controller, int threadNo, LayoutCut cut = LayoutCut::None);
    EbookFormattingTask(std::vector<PageEntry> entries, std::vector<PartStart> parts, bool finished,
                        EbookController* controller, int threadNo, LayoutCut cut = LayoutCut::None);
    ~EbookFormattingTask() override;
    // Delivered only while an e-book window still holds the controller.
    void Execute() override;

    std::vector<PageEntry> entries; // in page order; their pages owned until handed over
    std::vector<PartStart> parts;   // the parts that start among (or right after) the entries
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
    int partPages = kLayoutPartPages;

private:
    void Send(bool finished, LayoutCut cut = LayoutCut::None);
    // The pass itself, up to the book's end, the budget or a cancel request.
    LayoutCut Format();
    // The part that began at the page partFirst ends: its pages go unless it is the part of the
    // kept index or the one after it.
    void EndPart(int part, int partFirst);

    DocRef doc; // shares the controller's book
    std::unique_ptr<FormatterArgs> args;
    EbookController* controller;
    std::vector<PageEntry> entries; // not yet sent
    std::vector<PartStart> parts;   // not yet sent
    int pagesProduced = 0;
    int keptPart = -1; // the part of the first page at or past the kept index; -1 before it
    int reparseIdxToKeep;
    int pagesFromKeptIdx = 0;
    size_t layoutBytes = 0; // of the pages of this pass
};

struct BookLayout;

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
    // The pages of the finished or running layout the window shows: their count, and a page
    // when it is laid out (null for a page of a part not kept now).
    int ShownPageCount() const;
    LayoutPage* ShownPage(int pageNo) const;
    // The pages of the shown layout held now (those of the parts around the view).
    int PagesHeld() const;
    int CurrentReparseIdx() const { return currPageReparseIdx; }
    bool IsFormatting() const { return formattingThread != nullptr; }
    // The pages are formatted for the page area's present size: no pass runs and none is due.
    bool IsLaidOut() const { return !IsFormatting() && PageAreaSize() == pageSize; }
    const WCHAR* StatusText() const;
    const DocRef& GetDoc() const { return doc; }
    EbookControls* Controls() const { return ctrls; }

    // Runs task once on the next formatting thread, with the book, before it lays the book out:
    // work on the book that must not hold up the window thread.
    void SetSideTask(std::function<void(const DocRef&)> task) { sideTask = std::move(task); }
    // Why the last finished pass stopped before the book's end.
    LayoutCut LastLayoutCut() const { return layoutCut; }
    // The layout the next passes may do (EbookLayoutBudget of the book's size unless set).
    void SetLayoutBudget(size_t bytes) { layoutBudget = bytes; }
    // The pages per part of the next passes (kLayoutPartPages unless set).
    void SetPartPages(int n) { partPages = n > 0 ? n : kLayoutPartPages; }

    void TriggerLayout();
    // Lays out the part after the pages shown when it is not held, unless the view has left
    // pageNo (the look-ahead GoToPage asks for once the window thread is idle).
    void LayOutAhead(int pageNo);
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
    mui::Size PageAreaSize() const;
    // The page of the shown layout, its part laid out again when it is not kept.
    LayoutPage* PageForView(int pageNo);
    void LayOutPartAgain(size_t part);
    // Only the parts around the pages shown keep their pages.
    void DropPartsAwayFromView();

    EbookControls* ctrls;
    DocRef doc;
    PoolAllocator textAllocator;
    std::unique_ptr<BookLayout> layout;   // shown
    std::unique_ptr<BookLayout> incoming; // of a running re-format, until its kept page comes
    int currPageNo = 1;
    int currPageReparseIdx = 0;
    mui::Size pageSize;
    EbookFormattingThread* formattingThread = nullptr;
    int formattingThreadNo = -1;
    std::function<void(const DocRef&)> sideTask;
    LayoutCut layoutCut = LayoutCut::None;
    size_t layoutBudget = 0; // 0: by the book's size
    uint64_t bookBytes = 0;
    int partPages = kLayoutPartPages;
};

// The font size the book is laid out with: the setting's, or 12.5 outside 7 to 32.
float EbookFontSize(float setting);
// Formatter arguments for the book with the user's font (MakeFormatterArgs and the settings).
std::unique_ptr<FormatterArgs> EbookFormatterArgs(const DocRef& doc, int dx, int dy,
                                                  Allocator* textAllocator);

// Whether an open e-book window holds the controller (the e-book window code answers).
bool IsEbookControllerAlive(const EbookController* ctrl);
