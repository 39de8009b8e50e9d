// The UI Automation providers of a viewer window, headless and through their interfaces: a
// four-page PDF made here (words and punctuation, two lines, an empty page, a last line) loaded
// into a window whose canvas answers WM_GETOBJECT, and page texts laid out here for the endpoint
// movers' tables. Objects left alive after a window is gone show up in the leak checker.
#include "pdf/viewer/UiaProviders.h"

#include "pdf/base/Notifications.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/engine/PageTextCache.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/TextSelection.h"
#include "platform/core/LocalMemory.h"
#include "platform/core/StringConv.h"
#include "platform/loader/LibLoader.h"
#include "platform/ui/CommCtrl.h"
#include "platform/uia/UiaBridge.h"
#include "tests/pdf/engine/FakeEngine.h"
#include "tests/pdf/engine/TextFixtures.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// The converted buffer is the caller's to release with free, so it is copied into the string
// first. A null result becomes an empty string, and since c_str() is passed without a length, text
// after an embedded zero is lost.
std::u16string FromUtf8(const std::string& s)
{
    WCHAR* w = str::ToWide(s.c_str(), CP_UTF8);
    std::u16string r = w != nullptr ? w : u"";
    std::free(w);
    return r;
}

// The way back from FromUtf8, under the same ownership rule. It lets expectations compare wide
// results with narrow literals and puts readable text into failure messages.
std::string Utf8(const std::u16string& s)
{
    char* n = str::ToUtf8(s.c_str());
    std::string r = n != nullptr ? n : "";
    std::free(n);
    return r;
}

// Takes ownership of b and frees it, so a caller must not use or free the BSTR afterwards. Null
// reads as "<null>" to keep it apart from an empty string: the empty third page of the PDF is
// expected to have a null value, not "".
std::string Text(BSTR b)
{
    std::string r = b != nullptr ? Utf8(std::u16string(b, SysStringLen(b))) : "<null>";
    SysFreeString(b);
    return r;
}

// Page texts laid out in a grid (ten units a character, twenty a line); "\n" has no place.
class LaidOutText : public PageTextSource {
public:
    explicit LaidOutText(std::vector<std::u16string> pages) : texts(std::move(pages))
    {
        for (const std::u16string& t : texts) {
            std::vector<RectI> b;
            int col = 0, line = 0;
            for (char16_t c : t) {
                // The box is placed before col and line are changed, so the character after a "\n"
                // is the first to use the new line and column 0. The "\n" still adds an entry, an
                // empty rectangle, as leaving it out would shift the boxes of the characters after
                // it.
                b.push_back(c == u'\n' ? RectI{} : RectI{50 + 10 * col, 100 + 20 * line, 10, 12});
                col = c == u'\n' ? 0 : col + 1;
                line += c == u'\n' ? 1 : 0;
            }
            boxes.push_back(b);
        }
    }
    // Page numbers start at 1. A page outside the range gives length 0 and null pointers, while an
    // empty page inside it gives length 0 with a text that is not null. Either out pointer may be
    // null. The pointers handed back lead into this object's vectors and last as long as it does.
    const WCHAR* GetData(int pageNo, int* lenOut, RectI** coordsOut) override
    {
        bool in = pageNo >= 1 && pageNo <= static_cast<int>(texts.size());
        if (lenOut != nullptr) *lenOut = in ? static_cast<int>(texts[pageNo - 1].size()) : 0;
        if (coordsOut != nullptr) *coordsOut = in ? boxes[pageNo - 1].data() : nullptr;
        return in ? texts[pageNo - 1].c_str() : nullptr;
    }
    bool HasData(int /*pageNo*/) override { return true; }

private:
    std::vector<std::u16string> texts;
    std::vector<std::vector<RectI>> boxes;
};

// Holds one interface reference.
template <class I> struct Ref {
    I* p = nullptr;
    Ref() = default;
    // Copying is ruled out because two holders of one counted reference would release it twice.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref()
    {
        if (p != nullptr) p->Release();
    }
    I* operator->() const { return p; }
    // Gives the address of the pointer itself, so that a Ref can be passed where a COM method
    // writes its result. It does not release what p already holds, so it is meant for a Ref that
    // is still null. A range made with new goes straight into p, and its first reference is then
    // the one the destructor drops.
    I** operator&() { return &p; }
};

// A text range in plain numbers: pages count from 1, glyphs from 0, and the end glyph is the one
// after the last in the range. "Second page" on page 2 is (2,0)-(2,11). The range that stands
// nowhere reads (-1,0)-(-1,0).
struct Range {
    int startPage, startGlyph, endPage, endGlyph;
    bool operator==(const Range& o) const
    {
        return startPage == o.startPage && startGlyph == o.startGlyph && endPage == o.endPage &&
               endGlyph == o.endGlyph;
    }
};
// GoogleTest finds this operator by the argument's type and uses it to print ranges when an
// expectation fails.
std::ostream& operator<<(std::ostream& os, const Range& r)
{
    return os << "(" << r.startPage << "," << r.startGlyph << ")-(" << r.endPage << ","
              << r.endGlyph << ")";
}

// Reads the positions behind the interface without taking or dropping a reference. Null or another
// class reads as (0,0)-(0,0), which no expectation here uses, since pages start at 1 and the empty
// range has page -1.
Range Of(ITextRangeProvider* r)
{
    auto* t = dynamic_cast<TarvixUIAutomationTextRange*>(r);
    if (t == nullptr) return Range{0, 0, 0, 0};
    return Range{t->StartPage(), t->StartGlyph(), t->EndPage(), t->EndGlyph()};
}

// The four pages of the PDF the tests make.
const std::vector<std::vector<std::string>> kPdfLines = {
    {"Hello, world!", "Foo-bar 42."}, {"Second page", "two lines"}, {}, {"Last words"}};

// One viewer window for a test. A test calls OpenPdf or OpenText, both of which go through Open,
// and then works with win, root and doc. No reference is taken on root and doc, so they must not
// be used after CloseWindow, and doc not after OnDocumentUnload either, unless the test has called
// AddRef on it before.
class UiaProvidersTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, because a window class can be registered under
    // its name only once, while each test makes windows of its own.
    static void SetUpTestSuite()
    {
        RegisterNotificationWndClass(GetModuleHandleW(nullptr));
        uitask::Initialize();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = CanvasProc;
        wc.lpszClassName = u"UiaProvidersTestCanvas";
        RegisterClassExW(&wc);
    }
    // A window procedure has no fixture object to turn to, so it finds the window through the
    // static s_win. While s_win is null, before Open has set it or after CloseWindow, OnGetObject
    // is called with a null window and answers 0.
    static LRESULT CanvasProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
    {
        if (msg == WM_GETOBJECT) return uia::OnGetObject(s_win, hwnd, wp, lp);
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    // The WindowInfo goes before the windows it refers to. A test that has already called
    // CloseWindow is no problem, as win is null by then and deleting null does nothing. Destroying
    // the frame takes the canvas, its child, along.
    void TearDown() override
    {
        CloseWindow();
        if (m_frame != nullptr) DestroyWindow(m_frame);
    }

    // A window showing the engine's pages (text from the source, else from the engine).
    void Open(BaseEngine* engine, PageTextSource* text = nullptr, DisplayMode mode = DM_CONTINUOUS)
    {
        // The helpers that make a window return nothing and leave their results in members, as the
        // ASSERT macros can be used only in functions that return void.
        m_frame = CreateWindowExW(0, u"Static", u"frame", WS_OVERLAPPEDWINDOW, 0, 0, 800, 600,
                                  nullptr, nullptr, nullptr, nullptr);
        m_canvas = CreateWindowExW(0, u"UiaProvidersTestCanvas", u"", WS_CHILD | WS_VISIBLE, 0, 0,
                                   780, 560, m_frame, nullptr, nullptr, nullptr);
        win = new WindowInfo(m_frame);
        win->hwndCanvas = m_canvas;
        // Must be set before WM_GETOBJECT is sent below, since CanvasProc hands this pointer to
        // OnGetObject.
        s_win = win;
        win->dm = new DisplayModel(engine, kEngineTypePdf, win);
        // The model uses the given text source in place of one that extracts text from the engine,
        // which lets a test choose the text and boxes of its pages exactly. The tests do not free
        // the engine or the source after handing them over here.
        win->dm->SetTextCache(text != nullptr ? text : new PageTextCache(engine));
        // The view has the size of the canvas, 780 by 560, so what the model counts as visible is
        // what the window would show.
        win->dm->SetInitialViewSettings(mode, 1, SizeI{780, 560}, 96);
        win->dm->Relayout(100.0f, 0);
        win->dm->GoToPage(1, 0);
        // The canvas's first answer to this message is what the root is taken from:
        // win->uiaProvider is read only afterwards, and the document provider comes from the root.
        ASSERT_NE(0, SendMessageW(m_canvas, WM_GETOBJECT, 0, static_cast<LPARAM>(UiaRootObjectId)));
        root = TarvixUIAutomationProvider::FromWindow(win->uiaProvider);
        ASSERT_NE(nullptr, root);
        doc = root->GetDocument();
        ASSERT_NE(nullptr, doc);
    }
    void OpenPdf(DisplayMode mode = DM_CONTINUOUS)
    {
        std::vector<TextPage> pages;
        // The page without lines is written with an empty text, so that the file has a page with
        // no glyphs between two pages that have some.
        for (const auto& lines : kPdfLines)
            pages.push_back(TextPage{lines.empty() ? "" : TextLines(lines)});
        // The file name is expected again as the document's Name property, so a change here must
        // be made in that table too.
        m_pdfPath = m_dir.Path() + "/three words.pdf";
        ASSERT_TRUE(TextPages(pages).Write(m_pdfPath));
        std::u16string path = FromUtf8(m_pdfPath);
        BaseEngine* engine = PdfEngine::CreateFromFile(path.c_str());
        ASSERT_NE(nullptr, engine);
        Open(engine, nullptr, mode);
    }
    void OpenText(std::vector<std::u16string> pages)
    {
        // The engine gets one page for each text so that page numbers agree between the two. The
        // count is read here, before the texts are moved away in the next statement.
        auto* engine = new FakeEngine(std::vector<RectD>(pages.size(), RectD{0, 0, 612, 792}));
        Open(engine, new LaidOutText(std::move(pages)));
    }
    // Deletes the WindowInfo but leaves the frame and the canvas standing until TearDown. Tests
    // rely on this when they ask a provider for the canvas's rectangle, or pump messages, after
    // the window's data is gone.
    void CloseWindow()
    {
        delete win;
        win = s_win = nullptr;
        root = nullptr;
        doc = nullptr;
    }
    // The caller owns the one reference the new range starts with, and in these tests a Ref takes
    // it over. The positions are passed on as they are.
    ITextRangeProvider* NewRange(int sp, int sg, int ep, int eg)
    {
        return new TarvixUIAutomationTextRange(doc, sp, sg, ep, eg);
    }
    // A max of -1 asks for the text without a limit. Text frees the BSTR, so nothing is left for
    // the caller to release.
    std::string GetText(ITextRangeProvider* r, int max = -1)
    {
        BSTR b = nullptr;
        EXPECT_EQ(S_OK, r->GetText(max, &b));
        return Text(b);
    }

    static inline WindowInfo* s_win = nullptr;
    TempDir m_dir;
    std::string m_pdfPath;
    HWND m_frame = nullptr;
    HWND m_canvas = nullptr;
    WindowInfo* win = nullptr;
    TarvixUIAutomationProvider* root = nullptr;
    TarvixUIAutomationDocumentProvider* doc = nullptr;
};

TEST_F(UiaProvidersTest, BuiltinLibraryOffersTheFiveFunctions)
{
    HMODULE h = LoadLibraryExW(u"uiautomationcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(nullptr, h);
    for (const char* name :
         {"UiaReturnRawElementProvider", "UiaHostProviderFromHwnd", "UiaRaiseAutomationEvent",
          "UiaRaiseStructureChangedEvent", "UiaGetReservedNotSupportedValue"})
        EXPECT_NE(nullptr, GetProcAddress(h, name)) << name;
    // A name the library does not offer must give null. Without this check a loader that answers
    // to every name would pass the loop above.
    EXPECT_EQ(nullptr, GetProcAddress(h, "UiaClientsAreListening"));

    // Only the root object id is answered with a provider, and only for a window.
    OpenText({u"a"});
    // The refusal is checked on each way in: the message with another object id, the library
    // function with that id and with no window, and OnGetObject without a WindowInfo. An answer of
    // 0 means no provider was handed out.
    EXPECT_EQ(0, SendMessageW(m_canvas, WM_GETOBJECT, 0, static_cast<LPARAM>(-4)));
    EXPECT_EQ(0, UiaReturnRawElementProvider(m_canvas, 0, -4, root));
    EXPECT_EQ(0, UiaReturnRawElementProvider(nullptr, 0, UiaRootObjectId, root));
    EXPECT_EQ(0, uia::OnGetObject(nullptr, m_canvas, 0, UiaRootObjectId));
    IRawElementProviderSimple* host = nullptr;
    EXPECT_EQ(E_INVALIDARG, UiaHostProviderFromHwnd(nullptr, &host));
    EXPECT_EQ(nullptr, host);
    // Asked again, the canvas hands out the same root.
    EXPECT_NE(0, SendMessageW(m_canvas, WM_GETOBJECT, 0, static_cast<LPARAM>(UiaRootObjectId)));
    // The second request must not replace the root, as root and doc in the fixture, and any
    // client, still point at the first one.
    EXPECT_EQ(root, TarvixUIAutomationProvider::FromWindow(win->uiaProvider));
}

// The page texts as the engine extracts them, and the document's text through its range.
TEST_F(UiaProvidersTest, PagesAndDocumentText)
{
    OpenPdf();
    Ref<ITextRangeProvider> all;
    ASSERT_EQ(S_OK, doc->get_DocumentRange(&all));
    // "Last words" has 10 characters and its "\n" makes 11, so the document ends at glyph 11 of
    // page 4.
    EXPECT_EQ((Range{1, 0, 4, 11}), Of(all.p));
    // Glyph for glyph the pages' texts, "\n" between pages (the third page has none).
    EXPECT_EQ("Hello, world!\nFoo-bar 42.\n\nSecond page\ntwo lines\n\n\nLast words\n",
              GetText(all.p));
    // Each line ends with "\n", the last one too.
    const char* values[] = {"Hello, world!\nFoo-bar 42.\n", "Second page\ntwo lines\n", "<null>",
                            "Last words\n"};
    // The values leave out the "\n" that the document's text has between two pages: page 2 ends
    // with one "\n" here, while in the document's text three follow "two lines", its own and those
    // on either side of the empty page 3.
    for (int p = 1; p <= 4; ++p) {
        TarvixUIAutomationPageProvider* page = doc->PageProvider(p);
        ASSERT_NE(nullptr, page);
        BSTR v = nullptr;
        ASSERT_EQ(S_OK, page->get_Value(&v));
        EXPECT_EQ(values[p - 1], Text(v)) << p;
        VARIANT name;
        ASSERT_EQ(S_OK, page->GetPropertyValue(UIA_NamePropertyId, &name));
        ASSERT_EQ(VT_BSTR, name.vt);
        EXPECT_EQ("Page " + std::to_string(p), Text(name.bstrVal));
    }
}

// The cases the providers must get right at the edges of pages and of the document.
TEST_F(UiaProvidersTest, EdgesOfPagesAndDocument)
{
    OpenPdf();
    int moved = 0;
    // The end, one character on from the end of page 2, is at page 3's first glyph; from the
    // end of the last page it does not move.
    Ref<ITextRangeProvider> r;
    // Page 2 has 22 glyphs: 11 for "Second page", 9 for "two lines" and a "\n" after each.
    r.p = NewRange(2, 0, 2, 22);
    ASSERT_EQ(S_OK,
              r->MoveEndpointByUnit(TextPatternRangeEndpoint_End, TextUnit_Character, 1, &moved));
    EXPECT_EQ(1, moved);
    // The end of page 2 and the start of page 3 are two positions, even with no glyph between
    // them, and the step from one to the other counts as one character.
    EXPECT_EQ((Range{2, 0, 3, 0}), Of(r.p));
    Ref<ITextRangeProvider> last;
    last.p = NewRange(4, 0, 4, 11);
    ASSERT_EQ(S_OK, last->MoveEndpointByUnit(TextPatternRangeEndpoint_End, TextUnit_Character, 1,
                                             &moved));
    EXPECT_EQ(0, moved);
    EXPECT_EQ((Range{4, 0, 4, 11}), Of(last.p));
    // The start moved a page on, past the end, takes the end with it.
    Ref<ITextRangeProvider> word;
    // The start goes from (1,0) to (2,0), which lies behind the end at (1,5). A range must not end
    // before it starts, so it becomes empty at (2,0).
    word.p = NewRange(1, 0, 1, 5);
    ASSERT_EQ(S_OK,
              word->MoveEndpointByUnit(TextPatternRangeEndpoint_Start, TextUnit_Page, 1, &moved));
    EXPECT_EQ(1, moved);
    EXPECT_EQ((Range{2, 0, 2, 0}), Of(word.p));
    // Page steps stop at the document's end: moving on from there moves nothing.
    ASSERT_EQ(S_OK,
              last->MoveEndpointByUnit(TextPatternRangeEndpoint_Start, TextUnit_Page, 5, &moved));
    // Five pages were asked for, but there is none after page 4. The step from its start to the
    // document's end, glyph 11, counts as one and the other four are not counted.
    EXPECT_EQ(1, moved);
    EXPECT_EQ((Range{4, 11, 4, 11}), Of(last.p));
    ASSERT_EQ(S_OK,
              last->MoveEndpointByUnit(TextPatternRangeEndpoint_Start, TextUnit_Page, 1, &moved));
    EXPECT_EQ(0, moved);
    // Move, which shifts both ends, must report 0 as well when the range already stands at the
    // document's end.
    ASSERT_EQ(S_OK, last->Move(TextUnit_Page, 3, &moved));
    EXPECT_EQ(0, moved);

    // GetText of "Second page": five characters, all, and a length below -1.
    Ref<ITextRangeProvider> line;
    // Glyphs 0 to 11 are the first line without its "\n", so a limit of 11 gives the same text as
    // no limit.
    line.p = NewRange(2, 0, 2, 11);
    EXPECT_EQ("Secon", GetText(line.p, 5));
    EXPECT_EQ("Second page", GetText(line.p, -1));
    EXPECT_EQ("Second page", GetText(line.p, 11));
    EXPECT_EQ("", GetText(line.p, 0));
    BSTR b = nullptr;
    // -1 is the one negative length with a meaning. Others are refused, and the out parameter
    // stays null so that there is nothing to free.
    EXPECT_EQ(E_INVALIDARG, line->GetText(-2, &b));
    EXPECT_EQ(nullptr, b);
    Ref<ITextRangeProvider> across;
    across.p = NewRange(1, 7, 2, 6);
    EXPECT_EQ("world!\nFoo-bar 42.\n\nSecond", GetText(across.p));

    // The children of pages 2 to 4: exactly their three providers, in order.
    Ref<ITextRangeProvider> three;
    // The range covers pages 2 and 4 only in part and page 3 has no glyphs, yet each of the three
    // counts as a child, since a page belongs to the range as soon as it lies between the range's
    // two ends.
    three.p = NewRange(2, 3, 4, 2);
    SAFEARRAY* children = nullptr;
    ASSERT_EQ(S_OK, three->GetChildren(&children));
    LONG lo = 0, hi = 0;
    SafeArrayGetLBound(children, 1, &lo);
    SafeArrayGetUBound(children, 1, &hi);
    ASSERT_EQ(0, lo);
    ASSERT_EQ(2, hi);
    for (LONG i = 0; i <= hi; ++i) {
        IUnknown* item = nullptr;
        ASSERT_EQ(S_OK, SafeArrayGetElement(children, &i, &item));
        // The array stores plain IUnknown pointers, and the provider has several interfaces as
        // bases. The cast must first name the base the pointer was stored through,
        // IRawElementProviderSimple, before dynamic_cast can find the class.
        auto* page = dynamic_cast<TarvixUIAutomationPageProvider*>(
            static_cast<IRawElementProviderSimple*>(item));
        ASSERT_NE(nullptr, page);
        EXPECT_EQ(doc->PageProvider(2 + i), page);
        // SafeArrayGetElement adds a reference to the interface it copies out. Destroying the
        // array drops only the array's own.
        item->Release();
    }
    SafeArrayDestroy(children);
    Ref<ITextRangeProvider> empty;
    empty.p = new TarvixUIAutomationTextRange(doc);
    ASSERT_EQ(S_OK, empty->GetChildren(&children));
    // A range that stands nowhere gives an array with no elements rather than a null one, so its
    // bounds can be read.
    EXPECT_EQ(0u, children->rgsabound[0].cElements);
    SafeArrayDestroy(children);
}

// A document whose document was freed answers E_FAIL where it needs the document, and has no
// children; the providers clients still hold are freed when they let go of them.
TEST_F(UiaProvidersTest, ReleasedDocumentAndClientsAfterTheWindow)
{
    OpenPdf();
    // The references taken here stand for those of a client. They keep the document and page
    // providers alive through the unload and through the end of the window, and are dropped at the
    // end of the test.
    doc->AddRef();
    TarvixUIAutomationDocumentProvider* held = doc;
    TarvixUIAutomationPageProvider* page = doc->PageProvider(2);
    page->AddRef();
    Ref<ITextRangeProvider> range;
    ASSERT_EQ(S_OK, held->get_DocumentRange(&range));

    // Cuts the providers off from the document and takes the document out of the root, while the
    // objects themselves live on for whoever holds them.
    win->uiaProvider->OnDocumentUnload();
    EXPECT_EQ(nullptr, root->GetDocument());
    SAFEARRAY* psa = nullptr;
    EXPECT_EQ(E_FAIL, held->GetSelection(&psa));
    EXPECT_EQ(E_FAIL, held->GetVisibleRanges(&psa));
    Ref<ITextRangeProvider> none;
    EXPECT_EQ(E_FAIL, held->get_DocumentRange(&none));
    EXPECT_EQ(nullptr, none.p);
    // Starts as a value that is not null, so the check for null shows that Navigate wrote its
    // result and did not merely leave the pointer alone.
    IRawElementProviderFragment* child = reinterpret_cast<IRawElementProviderFragment*>(1);
    EXPECT_EQ(S_OK, held->Navigate(NavigateDirection_FirstChild, &child));
    EXPECT_EQ(nullptr, child);
    VARIANT v;
    EXPECT_EQ(E_FAIL, held->GetPropertyValue(UIA_NamePropertyId, &v));
    BSTR b = nullptr;
    EXPECT_EQ(E_FAIL, range->GetText(-1, &b));
    EXPECT_EQ(E_FAIL, page->get_Value(&b));
    // The page has lost its way to the parent and to the root too, so these calls fail. The
    // document's Navigate to its first child succeeded above, with null for no child.
    EXPECT_EQ(E_FAIL, page->Navigate(NavigateDirection_Parent, &child));
    IRawElementProviderFragmentRoot* fragmentRoot = nullptr;
    EXPECT_EQ(E_FAIL, page->get_FragmentRoot(&fragmentRoot));
    UiaRect rect;
    EXPECT_EQ(E_FAIL, page->get_BoundingRectangle(&rect));
    // The root is empty until a document is loaded again.
    EXPECT_EQ(S_OK, root->Navigate(NavigateDirection_FirstChild, &child));
    EXPECT_EQ(nullptr, child);
    uia::OnDocumentLoaded(win);
    ASSERT_NE(nullptr, root->GetDocument());
    // The provider of the new load must be another object. Comparing addresses proves that because
    // the old one is still held, so its memory cannot have been used again. The fixture's doc
    // still points at the old one.
    EXPECT_NE(held, root->GetDocument());
    EXPECT_EQ(S_OK, root->Navigate(NavigateDirection_FirstChild, &child));
    // The cast picks the interface that child was returned as, since pointers to different bases
    // of one object can have different addresses.
    EXPECT_EQ(static_cast<IRawElementProviderFragment*>(root->GetDocument()), child);
    child->Release();

    // The window goes; what the client holds still answers, then goes with its last release.
    CloseWindow();
    EXPECT_EQ(E_FAIL, held->GetSelection(&psa));
    // The document's parent is the root, which must still be there for a client that holds only
    // the document, although the window's data has been deleted.
    EXPECT_EQ(S_OK, held->Navigate(NavigateDirection_Parent, &child));
    ASSERT_NE(nullptr, child);
    EXPECT_EQ(S_OK, child->get_BoundingRectangle(&rect)) << "the canvas is still there";
    child->Release();
    page->Release();
    held->Release();
}

// Events the core passes to the accessibility bridge: the root handed out and withdrawn with
// the window, and the root's children invalidated with each document.
struct SinkLog {
    // The sink is a table of plain functions, so what they record has to be static. It is shared
    // by the tests that set the sink, and each clears a list before it checks it.
    static inline std::vector<std::string> events;
    static inline IUnknown* rootIdentity = nullptr;
    static void RootChanged(HWND /*top*/, HWND /*hwnd*/, IRawElementProviderSimple* provider)
    {
        events.push_back(provider != nullptr ? "root" : "no root");
        // The provider comes with a reference that the receiver has to drop.
        if (provider != nullptr) provider->Release();
    }
    static void ChildrenInvalidated(IUnknown* identity)
    {
        // The element is told apart by its pointer alone, so rootIdentity must be the address of
        // the same interface that the core passes as identity.
        events.push_back(identity == rootIdentity ? "root children" : "other children");
    }
    static void AutomationEvent(IUnknown* /*identity*/, EVENTID id)
    {
        events.push_back(id == UIA_Text_TextSelectionChangedEventId ? "selection" : "event");
    }
    static void FocusChanged(HWND top, HWND hwnd, LONG /*child*/)
    {
        // Both windows have to match. Focus on the frame itself comes with another hwnd than the
        // canvas and is logged as "other focus".
        events.push_back(top == focusTop && hwnd == focusWindow ? "focus" : "other focus");
    }
    // Kept apart: standard controls change as the test drives them.
    static void ElementsChanged(HWND hwnd, bool structure)
    {
        changes.emplace_back(hwnd, structure);
    }
    static inline std::vector<std::pair<HWND, bool>> changes;
    static void EditTextChanged(HWND /*hwnd*/, size_t at, size_t removed, std::u16string inserted,
                                size_t length)
    {
        // The entry lists the place of the change, the characters removed there, the text put in
        // and the length afterwards. "text 1 -1 + 2" is one character taken out at 1, nothing put
        // in and two left.
        edits.push_back("text " + std::to_string(at) + " -" + std::to_string(removed) + " +" +
                        Utf16ToUtf8String(inserted) + " " + std::to_string(length));
    }
    static void EditCaretMoved(HWND /*hwnd*/, size_t anchor, size_t caret)
    {
        edits.push_back("caret " + std::to_string(anchor) + " " + std::to_string(caret));
    }
    static inline std::vector<std::string> edits;
    static inline HWND focusTop = nullptr;
    static inline HWND focusWindow = nullptr;
};

TEST_F(UiaProvidersTest, BridgeEventsAndCallsOnTheWindowThread)
{
    static const uia_internal::BridgeSink sink = {
        SinkLog::RootChanged,   SinkLog::ChildrenInvalidated, SinkLog::AutomationEvent,
        SinkLog::FocusChanged,  SinkLog::ElementsChanged,     SinkLog::EditTextChanged,
        SinkLog::EditCaretMoved};
    // The log is emptied and the sink set before the window opens, because opening it already
    // sends events. The sink is static since SetBridgeSink is given its address and not a copy
    // made here.
    SinkLog::events.clear();
    uia_internal::SetBridgeSink(&sink);
    OpenPdf();
    // The identity can be set only now that the root exists. The event sent while the window was
    // opening was therefore compared with an earlier value, which is why the first expected entry
    // is "other children".
    SinkLog::rootIdentity = static_cast<IRawElementProviderFragmentRoot*>(root);
    EXPECT_EQ((std::vector<std::string>{"other children", "root"}), SinkLog::events);

    // The selection's changes, and the focus moving to the canvas and away, reach the bridge.
    SinkLog::events.clear();
    SinkLog::focusTop = m_frame;
    SinkLog::focusWindow = m_canvas;
    uia::OnSelectionChanged(win);
    SetFocus(m_canvas);
    SetFocus(m_frame);
    EXPECT_EQ((std::vector<std::string>{"selection", "focus", "other focus"}), SinkLog::events);
    // From here the log runs on to the check of the whole list near the end of the test. A step
    // added in between that sends events changes that list.
    SinkLog::events.clear();
    win->uiaProvider->OnDocumentUnload();
    uia::OnDocumentLoaded(win);

    // From another thread: the window's providers, and calls run on the window's thread.
    DWORD windowThread = GetCurrentUiThreadId();
    DWORD ranOn = 0;
    bool called = false;
    // Written by the other thread and read in the loop below, hence atomic. The plain variables
    // ranOn, called and roots are read only after join.
    std::atomic<bool> done{false};
    std::vector<uia_internal::RootProvider> roots;
    std::thread other([&] {
        roots = uia_internal::CollectRootProviders(m_frame, 5000);
        called = uia_internal::CallOnWindowThread(
            m_canvas, [&] { ranOn = GetCurrentUiThreadId(); }, 5000);
        done = true;
    });
    // The other thread's requests are carried out while this thread handles its messages. Joining
    // straight away would leave them waiting until their time was up, so the loop pumps until the
    // other thread reports that it is done.
    while (!done) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    other.join();
    EXPECT_TRUE(called);
    EXPECT_EQ(windowThread, ranOn);
    // The canvas hands out its root; the standard controls beside it their default elements.
    int canvases = 0;
    for (const uia_internal::RootProvider& r : roots) {
        if (r.hwnd == m_canvas) {
            ++canvases;
            EXPECT_EQ(static_cast<IRawElementProviderSimple*>(root), r.provider);
        }
        // Each entry of the list carries a reference of its own, which the caller has to drop.
        r.provider->Release();
    }
    EXPECT_EQ(1, canvases);

    // A window thread that does not answer in time: the caller gives up, the call runs later.
    bool late = false;
    std::thread impatient([&] {
        called = uia_internal::CallOnWindowThread(
            m_canvas, [&late] { late = true; }, 50);
    });
    // Joining without pumping is the point here: the window's thread handles no message meanwhile,
    // so the call cannot run before its 50 is over.
    impatient.join();
    EXPECT_FALSE(called);
    EXPECT_FALSE(late);
    MSG msg;
    // The late call writes to a variable on this function's stack, so it has to be run here, while
    // the variable still exists.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
    EXPECT_TRUE(late);

    // A call still waiting when the window withdraws its provider ends then, without running.
    bool ranDropped = false;
    std::thread dropped([&] {
        called = uia_internal::CallOnWindowThread(
            m_canvas, [&ranDropped] { ranDropped = true; }, 20000);
    });
    // Gives the other thread time to have its call queued, so that CloseWindow meets a call that
    // is already waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto closing = std::chrono::steady_clock::now();
    CloseWindow();
    dropped.join();
    EXPECT_FALSE(called);
    // The call was allowed to wait for 20000. Coming back in under 10 seconds shows that
    // withdrawing the provider ended it and not its own limit.
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(10));
    // The message that was meant to run the call may still be in the queue. Pumping it now must
    // not run the function after its caller has been told that it did not run.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
    EXPECT_FALSE(ranDropped);
    // Unloaded, loaded (the standard control beside the canvas handing out its default element
    // when collected), unloaded with the window, which then withdraws the root.
    EXPECT_EQ((std::vector<std::string>{"root children", "root children", "root", "root children",
                                        "no root"}),
              SinkLog::events);
    std::thread gone([&] {
        called = uia_internal::CallOnWindowThread(
            m_canvas, [] {}, 50);
    });
    gone.join();
    EXPECT_FALSE(called) << "the provider was withdrawn with the window";
    uia_internal::SetBridgeSink(nullptr);
}

// The elements standard controls give a screen reader: a frame's menu bar with its menus, a
// tree's items with their depth and whether they open, a list's and a tab row's items with the
// one selected, read as the bridge reads them (first child, next sibling, properties); and the
// changes the bridge hears of: a question is none, a setting or an item more is.
std::string Describe(IRawElementProviderFragment* element, int depth)
{
    // The properties are read through IRawElementProviderSimple and the moves made through the
    // fragment interface. QueryInterface adds a reference, dropped once the properties have been
    // read.
    IRawElementProviderSimple* simple = nullptr;
    element->QueryInterface(IID_IRawElementProviderSimple, reinterpret_cast<void**>(&simple));
    std::string line(static_cast<size_t>(depth) * 2, ' ');
    // The order of the table is the order within the printed line. The control type comes first
    // and without a label, so a line starts with its number.
    const std::pair<PROPERTYID, const char*> shown[] = {
        {UIA_ControlTypePropertyId, ""},
        {UIA_NamePropertyId, " "},
        {UIA_AcceleratorKeyPropertyId, " key="},
        {UIA_LevelPropertyId, " level="},
        {UIA_ExpandCollapseExpandCollapseStatePropertyId, " expand="},
        {UIA_SelectionItemIsSelectedPropertyId, " selected="},
        {UIA_ToggleToggleStatePropertyId, " checked="},
        {UIA_IsEnabledPropertyId, " enabled="},
    };
    for (const auto& [id, label] : shown) {
        VARIANT v;
        VariantInit(&v);
        simple->GetPropertyValue(id, &v);
        // A property an element does not have comes back as VT_EMPTY and prints nothing, so a
        // level or a selected state appears only where the element offers it. IsEnabled is printed
        // only when false, which keeps the usual case out of the expected lines.
        if (v.vt == VT_I4) line += label + std::to_string(v.lVal);
        if (v.vt == VT_BOOL && (id != UIA_IsEnabledPropertyId || v.boolVal == VARIANT_FALSE))
            line += label + std::to_string(v.boolVal != VARIANT_FALSE ? 1 : 0);
        if (v.vt == VT_BSTR && SysStringLen(v.bstrVal) > 0)
            line += label + Utf8(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)));
        VariantClear(&v);
    }
    simple->Release();
    IRawElementProviderFragment* child = nullptr;
    element->Navigate(NavigateDirection_FirstChild, &child);
    // Goes through the children in order, each with its own children below it and one step further
    // in. The next sibling is asked for while the current child is still held, and only then is
    // that child released.
    while (child != nullptr) {
        line += "\n" + Describe(child, depth + 1);
        IRawElementProviderFragment* next = nullptr;
        child->Navigate(NavigateDirection_NextSibling, &next);
        child->Release();
        child = next;
    }
    return line;
}

TEST(UiaDefaultElementsTest, ItemsMenusAndTheirChanges)
{
    static const uia_internal::BridgeSink sink = {
        SinkLog::RootChanged,   SinkLog::ChildrenInvalidated, SinkLog::AutomationEvent,
        SinkLog::FocusChanged,  SinkLog::ElementsChanged,     SinkLog::EditTextChanged,
        SinkLog::EditCaretMoved};
    uia_internal::SetBridgeSink(&sink);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"UiaDefaultsFrame";
    RegisterClassExW(&wc);
    HWND frame = CreateWindowExW(0, u"UiaDefaultsFrame", u"Frame", WS_OVERLAPPEDWINDOW, 0, 0, 400,
                                 300, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, frame);
    HMENU bar = CreateMenu();
    HMENU file = CreatePopupMenu();
    HMENU view = CreatePopupMenu();
    // The part after the tab is expected as the accelerator key and the "&" is expected to be gone
    // from the name. The separator below must not appear among the items.
    AppendMenuW(file, MF_STRING, 1, u"&Open...\tCtrl+O");
    AppendMenuW(file, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(file, MF_STRING | MF_GRAYED, 2, u"&Close");
    AppendMenuW(view, MF_STRING | MF_CHECKED, 3, u"&Toolbar");
    AppendMenuW(view, MF_STRING, 4, u"&Sidebar");
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), u"&File");
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(view), u"&View");
    SetMenu(frame, bar);

    // The children share one size and are stacked by y in steps of 60, so none covers another. The
    // class name and style are what sets them apart.
    auto child = [frame](LPCWSTR cls, DWORD style, int y) {
        return CreateWindowExW(0, cls, u"", WS_CHILD | WS_VISIBLE | style, 0, y, 200, 60, frame,
                               nullptr, nullptr, nullptr);
    };
    HWND tree = child(WC_TREEVIEWW, 0, 0);
    // TVI_LAST adds behind the items already there, so the tree keeps the order of the calls. The
    // returned handle is what a child item names as its parent. The cast drops const because the
    // structure has one text field for reading and for writing.
    auto insert = [tree](HTREEITEM parent, LPCWSTR text) {
        TVINSERTSTRUCTW is{};
        is.hParent = parent;
        is.hInsertAfter = TVI_LAST;
        is.item.mask = TVIF_TEXT;
        is.item.pszText = const_cast<LPWSTR>(text);
        return reinterpret_cast<HTREEITEM>(
            SendMessageW(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&is)));
    };
    HTREEITEM one = insert(TVI_ROOT, u"One");
    insert(one, u"One.1");
    insert(one, u"One.2");
    HTREEITEM two = insert(TVI_ROOT, u"Two");
    SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(two));
    HWND list = child(u"ListBox", 0, 60);
    SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"Alpha"));
    SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"Beta"));
    SendMessageW(list, LB_SETCURSEL, 1, 0);
    HWND tabs = child(WC_TABCONTROLW, 0, 120);
    for (LPCWSTR text : {u"General", u"Advanced"}) {
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = const_cast<LPWSTR>(text);
        // The present number of tabs is the index of the new one, which puts it at the end. No tab
        // is selected by the test, and the first one is expected to be the selected one.
        SendMessageW(tabs, TCM_INSERTITEMW, SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0),
                     reinterpret_cast<LPARAM>(&item));
    }

    HWND field = child(u"Edit", 0, 180);
    HWND pin = child(u"Edit", ES_PASSWORD, 240);
    // A combo box one types into: its edit stands under it, not among the window's roots, and
    // still tells its changes.
    HWND combo = CreateWindowExW(0, u"ComboBox", u"", WS_CHILD | WS_VISIBLE | CBS_DROPDOWN, 260, 0,
                                 100, 100, frame, nullptr, nullptr, nullptr);
    // The first child window of a combo box of this style is its edit field.
    HWND comboEdit = GetWindow(combo, GW_CHILD);
    ASSERT_NE(nullptr, comboEdit);
    // Building the controls may have sent events. The count of "root" entries below is to cover
    // only the reading that follows.
    SinkLog::events.clear();

    std::vector<uia_internal::RootProvider> roots = uia_internal::CollectRootProviders(frame, 1000);
    std::map<HWND, std::string> seen;
    IUnknown* comboIdentity = nullptr;
    for (const uia_internal::RootProvider& r : roots) {
        IRawElementProviderFragment* fragment = nullptr;
        // A provider without the fragment interface is left out of seen, but its reference is
        // dropped in either case.
        if (SUCCEEDED(r.provider->QueryInterface(IID_IRawElementProviderFragment,
                                                 reinterpret_cast<void**>(&fragment)))) {
            seen[r.hwnd] = Describe(fragment, 0);
            fragment->Release();
        }
        // Asking an object for IUnknown gives the same pointer each time by the rules of COM,
        // whichever interface one starts from. That makes it fit for comparing this element with
        // the one reached from the edit below.
        if (r.hwnd == combo)
            r.provider->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&comboIdentity));
        r.provider->Release();
    }
    EXPECT_EQ(0u, seen.count(comboEdit));
    // The edit leads back to its combo box: the same element the window's roots hold.
    IRawElementProviderSimple* own = uia_internal::WindowProvider(comboEdit);
    ASSERT_NE(nullptr, own);
    IRawElementProviderFragment* ownFragment = nullptr;
    own->QueryInterface(IID_IRawElementProviderFragment, reinterpret_cast<void**>(&ownFragment));
    ASSERT_NE(nullptr, ownFragment);
    IRawElementProviderFragment* up = nullptr;
    ownFragment->Navigate(NavigateDirection_Parent, &up);
    ASSERT_NE(nullptr, up);
    IUnknown* upIdentity = nullptr;
    up->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&upIdentity));
    EXPECT_EQ(comboIdentity, upIdentity);
    // Drops the five references gained above: two identities, the parent, and the edit's element
    // through both its interfaces. comboIdentity is null if the combo box was not among the roots,
    // hence the check.
    for (IUnknown* u : {upIdentity, comboIdentity, static_cast<IUnknown*>(up),
                        static_cast<IUnknown*>(ownFragment), static_cast<IUnknown*>(own)})
        if (u != nullptr) u->Release();
    // Neither reading the roots nor the combo box's children made the edit a root of its own: the
    // bridge heard of the windows listed only.
    EXPECT_EQ(static_cast<std::ptrdiff_t>(seen.size()),
              std::count(SinkLog::events.begin(), SinkLog::events.end(), "root"));
    // The number that starts a line is the UI Automation control type, such as 50023 for a tree
    // and 50024 for a tree item. An expand of 0 is collapsed and 3 is an item with nothing below
    // it. The children of "One" are listed although it is collapsed.
    const std::pair<HWND, std::string> expected[] = {
        {frame, "50010\n"
                "  50009 File expand=0\n"
                "    50011 Open... key=Ctrl+O\n"
                "    50011 Close enabled=0\n"
                "  50009 View expand=0\n"
                "    50011 Toolbar checked=1\n"
                "    50011 Sidebar"},
        {tree, "50023\n"
               "  50024 One level=1 expand=0 selected=0\n"
               "    50024 One.1 level=2 expand=3 selected=0\n"
               "    50024 One.2 level=2 expand=3 selected=0\n"
               "  50024 Two level=1 expand=3 selected=1"},
        {list, "50008\n  50007 Alpha selected=0\n  50007 Beta selected=1"},
        {tabs, "50018\n  50019 General selected=1\n  50019 Advanced selected=0"},
        {combo, "50003\n  50004"},
    };
    for (const auto& [hwnd, lines] : expected) {
        // The first five characters are the control type, which names the control in a failure
        // message.
        SCOPED_TRACE(lines.substr(0, 5));
        // A window that was not among the roots gives an empty string here and so a readable
        // mismatch.
        EXPECT_EQ(lines, seen[hwnd]);
    }

    // What the bridge is told: nothing for a question, the state for a setting, the structure
    // for an item more.
    SinkLog::changes.clear();
    // Of the four messages this one only asks, so the list must not appear below. Expanding an
    // item changes the state of the tree, the new item its structure, and the choice of a tab the
    // state of the tab row.
    SendMessageW(list, LB_GETCURSEL, 0, 0);
    SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(one));
    insert(TVI_ROOT, u"Three");
    SendMessageW(tabs, TCM_SETCURSEL, 1, 0);
    EXPECT_EQ((std::vector<std::pair<HWND, bool>>{{tree, false}, {tree, true}, {tabs, false}}),
              SinkLog::changes);

    // An edit tells each change where it happens and where its caret goes then; a password
    // field tells marks only.
    SinkLog::edits.clear();
    for (char16_t c : std::u16string_view(u"ab"))
        SendMessageW(field, WM_CHAR, c, 1);
    // Moving the caret without changing text gives a caret entry alone. The "X" then goes in
    // between "a" and "b", making a length of 3, and the backspace takes it out again at 1.
    SendMessageW(field, EM_SETSEL, 1, 1);
    SendMessageW(field, WM_CHAR, u'X', 1);
    SendMessageW(field, WM_CHAR, 0x08, 1);
    SendMessageW(pin, WM_CHAR, u'7', 1);
    SendMessageW(comboEdit, WM_CHAR, u'5', 1);
    EXPECT_EQ((std::vector<std::string>{"text 0 -0 +a 1", "caret 1 1", "text 1 -0 +b 2",
                                        "caret 2 2", "caret 1 1", "text 1 -0 +X 3", "caret 2 2",
                                        "text 1 -1 + 2", "caret 1 1", "text 0 -0 +\u25CF 1",
                                        "caret 1 1", "text 0 -0 +5 1", "caret 1 1"}),
              SinkLog::edits);
    DestroyWindow(frame);
    DestroyMenu(bar);
    uia_internal::SetBridgeSink(nullptr);
}

// Page texts for the movers: punctuation, a run of "\n", a short page and an empty last one.
const std::vector<std::u16string> kMoverPages = {u"Hi, you!\n\nNew line", u"end", u""};

TEST_F(UiaProvidersTest, EndpointMoversForwardAndBack)
{
    // Page 1 has 18 characters: "Hi" is 0 to 1, "you" 4 to 6, the two "\n" are 8 and 9, "New" is
    // 10 to 12 and "line" 14 to 17. Page 2 has 3 characters and page 3 none, so the document ends
    // at (3,0).
    OpenText(kMoverPages);
    // The count is signed, with minus for backward, and so is moved, which holds the steps really
    // taken. It can be nearer to 0 than count when the document ends first.
    struct Row {
        TextPatternRangeEndpoint endpoint;
        TextUnit unit;
        Range before;
        int count;
        Range after;
        int moved;
    };
    constexpr auto S = TextPatternRangeEndpoint_Start;
    constexpr auto E = TextPatternRangeEndpoint_End;
    // From (1,2) a word forward skips the comma and the space and stops behind "you" at 7. From 7
    // it skips "!" and both "\n" and stops behind "New" at 13. Two words from there take the end
    // to 18 and then over to (2,0), as going on to the next page is a step of its own.
    const Row rows[] = {
        // Words: forward to just after a word, over punctuation and line ends.
        {E, TextUnit_Word, {1, 0, 1, 0}, 1, {1, 0, 1, 2}, 1},
        {E, TextUnit_Word, {1, 0, 1, 2}, 1, {1, 0, 1, 7}, 1},
        {E, TextUnit_Word, {1, 0, 1, 7}, 1, {1, 0, 1, 13}, 1},
        {E, TextUnit_Word, {1, 0, 1, 13}, 2, {1, 0, 2, 0}, 2},
        {E, TextUnit_Word, {1, 0, 2, 3}, 1, {1, 0, 3, 0}, 1},
        {E, TextUnit_Word, {1, 0, 3, 0}, 1, {1, 0, 3, 0}, 0},
        // Words backward: onto the character before the word, never before the page.
        {E, TextUnit_Word, {1, 0, 1, 18}, -1, {1, 0, 1, 13}, -1},
        {E, TextUnit_Word, {1, 0, 1, 13}, -1, {1, 0, 1, 9}, -1},
        {E, TextUnit_Word, {1, 0, 1, 9}, -1, {1, 0, 1, 3}, -1},
        {E, TextUnit_Word, {1, 0, 1, 3}, -1, {1, 0, 1, 0}, -1},
        {S, TextUnit_Word, {1, 0, 2, 0}, -1, {1, 0, 2, 0}, 0},
        {S, TextUnit_Word, {2, 0, 2, 3}, -2, {1, 13, 2, 3}, -2},
        // Lines: to the next "\n" or the page's end, back onto the "\n" before the line.
        {E, TextUnit_Line, {1, 0, 1, 0}, 1, {1, 0, 1, 8}, 1},
        {E, TextUnit_Line, {1, 0, 1, 8}, 1, {1, 0, 1, 18}, 1},
        {E, TextUnit_Line, {1, 0, 1, 18}, 1, {1, 0, 2, 0}, 1},
        {E, TextUnit_Paragraph, {1, 0, 2, 0}, 1, {1, 0, 2, 3}, 1},
        {E, TextUnit_Line, {1, 0, 1, 18}, -1, {1, 0, 1, 9}, -1},
        {E, TextUnit_Line, {1, 0, 1, 9}, -1, {1, 0, 1, 0}, -1},
        {S, TextUnit_Line, {2, 3, 2, 3}, -3, {1, 9, 2, 3}, -3},
        // Characters over page ends, both ways.
        {E, TextUnit_Character, {1, 0, 1, 17}, 2, {1, 0, 2, 0}, 2},
        {E, TextUnit_Format, {1, 0, 2, 0}, -1, {1, 0, 1, 18}, -1},
        {S, TextUnit_Character, {1, 1, 3, 0}, -5, {1, 0, 3, 0}, -1},
        // Pages and the document.
        {S, TextUnit_Page, {1, 5, 3, 0}, 1, {2, 0, 3, 0}, 1},
        {E, TextUnit_Page, {1, 5, 2, 2}, -1, {1, 0, 1, 0}, -1},
        {E, TextUnit_Document, {1, 5, 1, 6}, 1, {1, 5, 3, 0}, 1},
        {E, TextUnit_Document, {1, 5, 3, 0}, 1, {1, 5, 3, 0}, 0},
        {S, TextUnit_Document, {1, 5, 3, 0}, -1, {1, 0, 3, 0}, -1},
        {S, TextUnit_Document, {2, 1, 2, 2}, 1, {3, 0, 3, 0}, 1},
    };
    for (const Row& row : rows) {
        Ref<ITextRangeProvider> r;
        r.p = NewRange(row.before.startPage, row.before.startGlyph, row.before.endPage,
                       row.before.endGlyph);
        // Starts as a number no row expects, so a call that leaves its out parameter alone fails
        // the check.
        int moved = 99;
        ASSERT_EQ(S_OK, r->MoveEndpointByUnit(row.endpoint, row.unit, row.count, &moved));
        EXPECT_EQ(row.after, Of(r.p)) << row.before << " unit " << row.unit << " by " << row.count;
        EXPECT_EQ(row.moved, moved) << row.before << " unit " << row.unit << " by " << row.count;
    }
    Ref<ITextRangeProvider> r;
    r.p = NewRange(1, 0, 1, 2);
    int moved = 0;
    // The values 2 and 7 are the first ones past the last endpoint and the last unit.
    EXPECT_EQ(E_INVALIDARG, r->MoveEndpointByUnit(static_cast<TextPatternRangeEndpoint>(2),
                                                  TextUnit_Word, 1, &moved));
    EXPECT_EQ(E_INVALIDARG, r->MoveEndpointByUnit(TextPatternRangeEndpoint_End,
                                                  static_cast<TextUnit>(7), 1, &moved));
    Ref<ITextRangeProvider> empty;
    empty.p = new TarvixUIAutomationTextRange(doc);
    // The range that stands nowhere takes any move as a success of no steps and keeps its page of
    // -1.
    EXPECT_EQ(S_OK,
              empty->MoveEndpointByUnit(TextPatternRangeEndpoint_End, TextUnit_Page, 1, &moved));
    EXPECT_EQ(0, moved);
    EXPECT_EQ((Range{-1, 0, -1, 0}), Of(empty.p));
}

TEST_F(UiaProvidersTest, ExpandAndMoveByUnits)
{
    OpenText(kMoverPages);
    // The unit is an int here so that the table can hold values outside the enumeration.
    struct Row {
        int unit;
        Range after;
        HRESULT hr;
    };
    // Each row starts from (1,5)-(2,1), with the start inside "you". Word and line are taken
    // around the start alone and drop the part on page 2, and the line leaves out its "\n". Page
    // keeps both pages, from the start of the first to the end of the second. A refused unit
    // leaves the range as it was.
    const Row rows[] = {
        {TextUnit_Character, {1, 5, 2, 1}, S_OK}, {TextUnit_Format, {1, 5, 2, 1}, S_OK},
        {TextUnit_Word, {1, 4, 1, 7}, S_OK},      {TextUnit_Line, {1, 0, 1, 8}, S_OK},
        {TextUnit_Paragraph, {1, 0, 1, 8}, S_OK}, {TextUnit_Page, {1, 0, 2, 3}, S_OK},
        {TextUnit_Document, {1, 0, 3, 0}, S_OK},  {7, {1, 5, 2, 1}, E_INVALIDARG},
        {-1, {1, 5, 2, 1}, E_INVALIDARG},
    };
    for (const Row& row : rows) {
        Ref<ITextRangeProvider> r;
        r.p = NewRange(1, 5, 2, 1);
        EXPECT_EQ(row.hr, r->ExpandToEnclosingUnit(static_cast<TextUnit>(row.unit))) << row.unit;
        EXPECT_EQ(row.after, Of(r.p)) << row.unit;
    }
    // The empty range stays as it is, whatever the unit.
    Ref<ITextRangeProvider> empty;
    empty.p = new TarvixUIAutomationTextRange(doc);
    EXPECT_EQ(S_OK, empty->ExpandToEnclosingUnit(TextUnit_Document));
    EXPECT_EQ((Range{-1, 0, -1, 0}), Of(empty.p));

    // Move: the range becomes the unit, then both ends go on by it.
    Ref<ITextRangeProvider> r;
    // The empty range first becomes "Hi", (1,0)-(1,2). Then each end goes on by a word, the start
    // from 0 to 2 and the end from 2 to 7, so the result is ", you" and not the bare word.
    r.p = NewRange(1, 0, 1, 0);
    int moved = 0;
    ASSERT_EQ(S_OK, r->Move(TextUnit_Word, 1, &moved));
    EXPECT_EQ(1, moved);
    EXPECT_EQ((Range{1, 2, 1, 7}), Of(r.p));
    Ref<ITextRangeProvider> you;
    // The range becomes "you", 4 to 7. A word back takes the end from 7 to the space at 3 and the
    // start from 4 over the space and comma to 0.
    you.p = NewRange(1, 5, 1, 5);
    ASSERT_EQ(S_OK, you->Move(TextUnit_Word, -1, &moved));
    EXPECT_EQ(-1, moved);
    EXPECT_EQ((Range{1, 0, 1, 3}), Of(you.p));
    Ref<ITextRangeProvider> chars;
    // The end goes from (2,2) to (2,3) and on to (3,0), where the document stops it. The start is
    // moved by the same two steps, from (2,1) to (2,3), and not by the five asked for.
    chars.p = NewRange(2, 1, 2, 2);
    ASSERT_EQ(S_OK, chars->Move(TextUnit_Character, 5, &moved));
    EXPECT_EQ(2, moved) << "the end reaches the document's end after two characters";
    EXPECT_EQ((Range{2, 3, 3, 0}), Of(chars.p));
    EXPECT_EQ(E_INVALIDARG, chars->Move(static_cast<TextUnit>(9), 1, &moved));
}

TEST_F(UiaProvidersTest, ComparingAndMovingByRanges)
{
    OpenText(kMoverPages);
    Ref<ITextRangeProvider> a, b, c, clone;
    a.p = NewRange(1, 2, 2, 1);
    b.p = NewRange(1, 5, 3, 0);
    c.p = NewRange(1, 1, 1, 1);
    ASSERT_EQ(S_OK, a->Clone(&clone));
    BOOL same = FALSE;
    EXPECT_EQ(S_OK, a->Compare(clone.p, &same));
    EXPECT_TRUE(same);
    EXPECT_EQ(S_OK, a->Compare(b.p, &same));
    EXPECT_FALSE(same);

    struct Row {
        TextPatternRangeEndpoint mine, theirs;
        int expected;
    };
    constexpr auto S = TextPatternRangeEndpoint_Start;
    constexpr auto E = TextPatternRangeEndpoint_End;
    // On one page the result is the distance in glyphs, 2 - 5 = -3 for the two starts. Across
    // pages it is only the sign: page 1 against page 3 gives -1 and not -2.
    for (const Row& row : {Row{S, S, -3}, Row{E, S, 1}, Row{S, E, -1}, Row{E, E, -1}}) {
        int result = 0;
        ASSERT_EQ(S_OK, a->CompareEndpoints(row.mine, b.p, row.theirs, &result));
        EXPECT_EQ(row.expected, result) << row.mine << row.theirs;
    }
    int result = 0;
    EXPECT_EQ(E_INVALIDARG,
              a->CompareEndpoints(static_cast<TextPatternRangeEndpoint>(2), b.p, S, &result));
    // The other range's endpoint is checked as well as this range's own. The call must not change
    // a, as the steps below go on from its first position.
    EXPECT_EQ(E_INVALIDARG,
              a->MoveEndpointByRange(S, b.p, static_cast<TextPatternRangeEndpoint>(-1)));

    // The end to b's start: still after a's start.
    ASSERT_EQ(S_OK, a->MoveEndpointByRange(E, b.p, S));
    // The steps work on the same range one after another, so each starts from the result of the
    // one before.
    EXPECT_EQ((Range{1, 2, 1, 5}), Of(a.p));
    // The start to b's end: past a's end, which follows it.
    ASSERT_EQ(S_OK, a->MoveEndpointByRange(S, b.p, E));
    EXPECT_EQ((Range{3, 0, 3, 0}), Of(a.p));
    // The end to c's start: before a's start, which follows it.
    ASSERT_EQ(S_OK, a->MoveEndpointByRange(E, c.p, S));
    EXPECT_EQ((Range{1, 1, 1, 1}), Of(a.p));
    // Half of an empty range leaves an empty range.
    Ref<ITextRangeProvider> empty;
    empty.p = new TarvixUIAutomationTextRange(doc);
    ASSERT_EQ(S_OK, b->MoveEndpointByRange(S, empty.p, S));
    EXPECT_EQ((Range{-1, 0, -1, 0}), Of(b.p));
    EXPECT_EQ("", GetText(b.p));
}

TEST_F(UiaProvidersTest, IdentitiesPropertiesAndPatterns)
{
    OpenPdf();
    // Runtime ids are made of LONGs, so a 64-bit window handle appears in them with its lower 32
    // bits only.
    const LONG low = static_cast<LONG>(reinterpret_cast<UINT_PTR>(m_canvas) & 0xFFFFFFFFu);
    auto runtimeId = [](IRawElementProviderFragment* f) {
        SAFEARRAY* psa = nullptr;
        EXPECT_EQ(S_OK, f->GetRuntimeId(&psa));
        std::vector<LONG> ids;
        VARTYPE vt = VT_EMPTY;
        SafeArrayGetVartype(psa, &vt);
        EXPECT_EQ(VT_I4, vt);
        // EXPECT does not stop the function, so the loop has to cope with a null array after a
        // failed call.
        for (LONG i = 0; psa != nullptr && i < static_cast<LONG>(psa->rgsabound[0].cElements);
             ++i) {
            LONG v = 0;
            SafeArrayGetElement(psa, &i, &v);
            ids.push_back(v);
        }
        SafeArrayDestroy(psa);
        return ids;
    };
    // The ids must differ within one window: the document has 2 behind the window's part, and page
    // 3 has 103.
    EXPECT_EQ((std::vector<LONG>{low, 2}), runtimeId(doc));
    EXPECT_EQ((std::vector<LONG>{low, 103}), runtimeId(doc->PageProvider(3)));

    struct Prop {
        IRawElementProviderSimple* element;
        PROPERTYID id;
        VARTYPE vt;
        std::string value;
    };
    IRawElementProviderSimple* d = doc;
    IRawElementProviderSimple* p2 = doc->PageProvider(2);
    // A property that is not supported is a success with VT_EMPTY, not an error. True is written
    // as -1, because the check prints boolVal as it is and VARIANT_TRUE is -1.
    const Prop props[] = {
        {d, UIA_ControlTypePropertyId, VT_I4, "50030"},
        {d, UIA_NamePropertyId, VT_BSTR, "three words.pdf"},
        {d, UIA_AutomationIdPropertyId, VT_BSTR, "Document"},
        {d, UIA_IsControlElementPropertyId, VT_BOOL, "-1"},
        {d, UIA_IsContentElementPropertyId, VT_BOOL, "-1"},
        {d, UIA_IsTextPatternAvailablePropertyId, VT_BOOL, "-1"},
        {d, UIA_NativeWindowHandlePropertyId, VT_I4, "0"},
        {d, UIA_ClassNamePropertyId, VT_EMPTY, ""},
        {p2, UIA_NamePropertyId, VT_BSTR, "Page 2"},
        {p2, UIA_IsValuePatternAvailablePropertyId, VT_BOOL, "-1"},
        {p2, UIA_ControlTypePropertyId, VT_EMPTY, ""},
    };
    for (const Prop& prop : props) {
        VARIANT v;
        ASSERT_EQ(S_OK, prop.element->GetPropertyValue(prop.id, &v)) << prop.id;
        EXPECT_EQ(prop.vt, v.vt) << prop.id;
        // Text frees the string, so the variant must not be cleared afterwards.
        std::string value = v.vt == VT_BSTR   ? Text(v.bstrVal)
                            : v.vt == VT_I4   ? std::to_string(v.lVal)
                            : v.vt == VT_BOOL ? std::to_string(v.boolVal)
                                              : "";
        EXPECT_EQ(prop.value, value) << prop.id;
    }
    struct Pattern {
        IRawElementProviderSimple* element;
        PATTERNID id;
        IUnknown* expected;
    };
    // The expected pointers name the interface of the pattern, as this is the base the caller will
    // use. A pattern the element does not have gives S_OK and null.
    const Pattern patterns[] = {
        {d, UIA_TextPatternId, static_cast<ITextProvider*>(doc)},
        {d, UIA_ValuePatternId, nullptr},
        {p2, UIA_ValuePatternId, static_cast<IValueProvider*>(doc->PageProvider(2))},
        {p2, UIA_TextPatternId, nullptr},
    };
    for (const Pattern& pattern : patterns) {
        IUnknown* unk = nullptr;
        ASSERT_EQ(S_OK, pattern.element->GetPatternProvider(pattern.id, &unk));
        EXPECT_EQ(pattern.expected, unk) << pattern.id;
        if (unk != nullptr) unk->Release();
    }
    ProviderOptions options{};
    EXPECT_EQ(S_OK, d->get_ProviderOptions(&options));
    EXPECT_EQ(ProviderOptions_ServerSideProvider, options);
    void* itf = nullptr;
    EXPECT_EQ(S_OK, doc->QueryInterface(IID_IAccIdentity, &itf));
    static_cast<IUnknown*>(itf)->Release();
    EXPECT_EQ(E_NOINTERFACE, doc->QueryInterface(IID_IValueProvider, &itf));
    EXPECT_EQ(E_ACCESSDENIED, doc->PageProvider(2)->SetValue(u"x"));
    BOOL readOnly = FALSE;
    EXPECT_EQ(S_OK, doc->PageProvider(2)->get_IsReadOnly(&readOnly));
    EXPECT_TRUE(readOnly);

    // Navigation: the root, the document, the pages as siblings.
    struct Nav {
        // The direction is an int so that the table can hold 5 and -1, which lie just outside the
        // enumeration and have to be refused.
        IRawElementProviderFragment* from;
        int direction;
        IRawElementProviderFragment* to;
        HRESULT hr;
    };
    // These are borrowed pointers, kept in variables of the fragment type so that the comparison
    // with the result of Navigate is between pointers to the same base.
    IRawElementProviderFragment* p1 = doc->PageProvider(1);
    IRawElementProviderFragment* p2f = doc->PageProvider(2);
    IRawElementProviderFragment* p3 = doc->PageProvider(3);
    IRawElementProviderFragment* p4 = doc->PageProvider(4);
    IRawElementProviderFragment* rf = root;
    const Nav navs[] = {
        {rf, NavigateDirection_FirstChild, doc, S_OK},
        {rf, NavigateDirection_Parent, nullptr, S_OK},
        {doc, NavigateDirection_Parent, rf, S_OK},
        {doc, NavigateDirection_FirstChild, p1, S_OK},
        {doc, NavigateDirection_LastChild, p4, S_OK},
        {doc, NavigateDirection_NextSibling, nullptr, S_OK},
        {doc, 5, nullptr, E_INVALIDARG},
        {p2f, NavigateDirection_Parent, doc, S_OK},
        {p2f, NavigateDirection_NextSibling, p3, S_OK},
        {p2f, NavigateDirection_PreviousSibling, p1, S_OK},
        {p1, NavigateDirection_PreviousSibling, nullptr, S_OK},
        {p4, NavigateDirection_NextSibling, nullptr, S_OK},
        {p2f, NavigateDirection_FirstChild, nullptr, S_OK},
        {p2f, -1, nullptr, E_INVALIDARG},
    };
    for (const Nav& nav : navs) {
        IRawElementProviderFragment* found = nullptr;
        EXPECT_EQ(nav.hr,
                  nav.from->Navigate(static_cast<NavigateDirection>(nav.direction), &found));
        EXPECT_EQ(nav.to, found) << nav.direction;
        if (found != nullptr) found->Release();
    }
    IRawElementProviderFragmentRoot* fragmentRoot = nullptr;
    ASSERT_EQ(S_OK, doc->PageProvider(4)->get_FragmentRoot(&fragmentRoot));
    EXPECT_EQ(static_cast<IRawElementProviderFragmentRoot*>(root), fragmentRoot);
    fragmentRoot->Release();

    // The root stands on the canvas: its host names the window, its rectangle is the canvas's.
    IRawElementProviderSimple* host = nullptr;
    ASSERT_EQ(S_OK, root->get_HostRawElementProvider(&host));
    ASSERT_NE(nullptr, host);
    VARIANT v;
    ASSERT_EQ(S_OK, host->GetPropertyValue(UIA_NativeWindowHandlePropertyId, &v));
    EXPECT_EQ(VT_I4, v.vt);
    EXPECT_EQ(low, v.lVal);
    host->Release();
    UiaRect rootRect{}, docRect{}, pageRect{};
    ASSERT_EQ(S_OK, root->get_BoundingRectangle(&rootRect));
    ASSERT_EQ(S_OK, doc->get_BoundingRectangle(&docRect));
    RECT client;
    GetClientRect(m_canvas, &client);
    // A client rectangle starts at 0,0, so its right and bottom are its width and height.
    EXPECT_EQ(client.right, rootRect.width);
    EXPECT_EQ(client.bottom, rootRect.height);
    EXPECT_EQ(rootRect.left, docRect.left);
    ASSERT_EQ(S_OK, doc->PageProvider(1)->get_BoundingRectangle(&pageRect));
    PageInfo* info = win->dm->GetPageInfo(1);
    // The model counts a page's position from the corner of the canvas, while providers answer in
    // screen coordinates, so the root's corner is added.
    EXPECT_EQ(rootRect.left + info->pageOnScreen.x, pageRect.left);
    EXPECT_EQ(rootRect.top + info->pageOnScreen.y, pageRect.top);
    EXPECT_EQ(info->pageOnScreen.dx, pageRect.width);
}

TEST_F(UiaProvidersTest, IdentityStrings)
{
    OpenPdf();
    // Children count from 0 and pages from 1, so child 3 is page 4 and child 4 is the first one
    // too many. The two large values are those where adding 1 goes wrong: 0xFFFFFFFF wraps to 0
    // and 0x7FFFFFFF leaves the range of a signed int.
    struct Row {
        DWORD child;
        HRESULT hr;
        int page; // 0: none
    };
    for (const Row& row : {Row{0, S_OK, 1}, Row{3, S_OK, 4}, Row{4, E_FAIL, 0},
                           Row{0xFFFFFFFFu, E_FAIL, 0}, Row{0x7FFFFFFFu, E_FAIL, 0}}) {
        // Both results start with values that are not empty, so the checks for null and 0 show
        // that a failed call clears them.
        BYTE* buffer = reinterpret_cast<BYTE*>(1);
        DWORD len = 99;
        EXPECT_EQ(row.hr, doc->GetIdentityString(row.child, &buffer, &len)) << row.child;
        if (row.page == 0) {
            EXPECT_EQ(nullptr, buffer);
            EXPECT_EQ(0u, len);
            continue;
        }
        // The identity is the page provider's address as raw bytes, 8 on a 64-bit system. It is
        // copied out with memcpy because a byte buffer is not a pointer object, and the buffer is
        // then the caller's to free.
        ASSERT_EQ(8u, len);
        void* pointer = nullptr;
        std::memcpy(&pointer, buffer, sizeof pointer);
        EXPECT_EQ(static_cast<void*>(doc->PageProvider(row.page)), pointer);
        CoTaskMemFree(buffer);
    }
    DWORD len = 0;
    EXPECT_EQ(E_POINTER, doc->GetIdentityString(0, nullptr, &len));
}

TEST_F(UiaProvidersTest, VisibleRangesFollowTheLayout)
{
    OpenPdf(DM_SINGLE_PAGE);
    // Lists what the provider reports for the present state of the model, so it has to be called
    // again after each change of page, mode or zoom. The references copied out of the array are
    // dropped one by one.
    auto visiblePages = [this] {
        SAFEARRAY* psa = nullptr;
        EXPECT_EQ(S_OK, doc->GetVisibleRanges(&psa));
        std::vector<Range> ranges;
        for (LONG i = 0; psa != nullptr && i < static_cast<LONG>(psa->rgsabound[0].cElements);
             ++i) {
            IUnknown* unk = nullptr;
            SafeArrayGetElement(psa, &i, &unk);
            ranges.push_back(Of(static_cast<ITextRangeProvider*>(unk)));
            unk->Release();
        }
        SafeArrayDestroy(psa);
        return ranges;
    };
    // A page is off the screen exactly while it has no range in view.
    auto offscreen = [this](int pageNo) {
        VARIANT v;
        EXPECT_EQ(S_OK, doc->PageProvider(pageNo)->GetPropertyValue(UIA_IsOffscreenPropertyId, &v));
        EXPECT_EQ(VT_BOOL, v.vt);
        return v.boolVal != VARIANT_FALSE;
    };
    // Page 1 has 26 glyphs: 13 and 11 for its lines and a "\n" after each. A visible page is given
    // as a whole.
    EXPECT_EQ((std::vector<Range>{{1, 0, 1, 26}}), visiblePages());
    EXPECT_FALSE(offscreen(1));
    EXPECT_TRUE(offscreen(4));
    win->dm->GoToPage(4, 0);
    EXPECT_EQ((std::vector<Range>{{4, 0, 4, 11}}), visiblePages());
    EXPECT_TRUE(offscreen(1));
    EXPECT_FALSE(offscreen(4));
    // Continuous at a small zoom: the first pages one after another, each whole.
    win->dm->ChangeDisplayMode(DM_CONTINUOUS);
    // At a quarter of the size more than one page fits into the 560 high view, which the checks
    // below need.
    win->dm->ZoomTo(25.0f);
    win->dm->GoToPage(1, 0);
    std::vector<Range> ranges = visiblePages();
    // Must stop the test when it fails, since ranges[1] is read below.
    ASSERT_GE(ranges.size(), 2u);
    for (size_t i = 0; i < ranges.size(); ++i)
        EXPECT_EQ(static_cast<int>(i) + 1, ranges[i].startPage);
    EXPECT_EQ((Range{2, 0, 2, 22}), ranges[1]);
}

TEST_F(UiaProvidersTest, SelectionBothWays)
{
    OpenPdf();
    Ref<ITextRangeProvider> r;
    // Runs from the "w" of "world!" over the end of page 1 to the end of "Second", so the
    // selection has to carry on from one page to the next.
    r.p = NewRange(1, 7, 2, 6);
    ASSERT_EQ(S_OK, r->Select());
    // Copying joins the lines as the clipboard wants them; the range counts glyphs.
    WCHAR* selected = win->dm->textSelection->ExtractText(u"\r\n");
    EXPECT_EQ("world!\nFoo-bar 42.\n\nSecond", GetText(r.p));
    // Between the pages the copied text has a single line break, while the range's text has the
    // "\n" that ends page 1 and another that parts the pages.
    EXPECT_EQ("world!\r\nFoo-bar 42.\r\nSecond", Utf8(selected));
    std::free(selected);
    SAFEARRAY* psa = nullptr;
    ASSERT_EQ(S_OK, doc->GetSelection(&psa));
    ASSERT_EQ(1u, psa->rgsabound[0].cElements);
    LONG zero = 0;
    IUnknown* unk = nullptr;
    SafeArrayGetElement(psa, &zero, &unk);
    EXPECT_EQ((Range{1, 7, 2, 6}), Of(static_cast<ITextRangeProvider*>(unk)));
    unk->Release();
    SafeArrayDestroy(psa);
    // An empty range clears the selection: what is left is where reading goes on, the start of
    // the current page.
    Ref<ITextRangeProvider> empty;
    empty.p = NewRange(2, 3, 2, 3);
    ASSERT_EQ(S_OK, empty->Select());
    ASSERT_EQ(S_OK, doc->GetSelection(&psa));
    SafeArrayGetElement(psa, &zero, &unk);
    // Taken from the model rather than written as 2, because the expected place depends on the
    // page being shown and not on the empty range that was selected.
    const int reading = win->dm->CurrentPageNo();
    EXPECT_EQ((Range{reading, 0, reading, 0}), Of(static_cast<ITextRangeProvider*>(unk)));
    unk->Release();
    SafeArrayDestroy(psa);
    // There is one selection at a time, set by Select. Adding a range to it or taking one out
    // fails.
    EXPECT_EQ(E_FAIL, r->AddToSelection());
    EXPECT_EQ(E_FAIL, r->RemoveFromSelection());

    // What ranges do not offer, and the reserved value for attributes.
    EXPECT_EQ(E_NOTIMPL, r->ScrollIntoView(TRUE));
    Ref<ITextRangeProvider> found;
    EXPECT_EQ(E_NOTIMPL, r->FindText(nullptr, FALSE, FALSE, &found));
    VARIANT none;
    VariantInit(&none);
    EXPECT_EQ(S_OK, r->FindAttribute(0, none, FALSE, &found));
    EXPECT_EQ(nullptr, found.p);
    // A character's rectangle is its box on the screen, and the point in its middle gives the
    // empty range before it.
    Ref<ITextRangeProvider> w;
    // Glyph 7 of page 1 is the "w" of "world!", which is why the text cache is read at index 7
    // below.
    w.p = NewRange(1, 7, 1, 8);
    ASSERT_EQ(S_OK, w->GetBoundingRectangles(&psa));
    // A rectangle is four numbers in a row: left, top, width and height.
    ASSERT_EQ(4u, psa->rgsabound[0].cElements);
    double box[4] = {};
    for (LONG i = 0; i < 4; ++i)
        SafeArrayGetElement(psa, &i, &box[i]);
    SafeArrayDestroy(psa);
    RectI* coords = nullptr;
    win->dm->TextCache()->GetData(1, nullptr, &coords);
    const RectI& g = coords[7];
    // The glyph's box is in page coordinates. CvtToScreen brings it to the canvas, and the
    // canvas's own place on the screen is added in the comparisons.
    RectI drawn =
        win->dm->CvtToScreen(1, RectD{static_cast<double>(g.x), static_cast<double>(g.y),
                                      static_cast<double>(g.dx), static_cast<double>(g.dy)});
    POINT origin{0, 0};
    ClientToScreen(m_canvas, &origin);
    EXPECT_EQ(drawn.x + origin.x, box[0]);
    EXPECT_EQ(drawn.y + origin.y, box[1]);
    // A box overlapping the next glyph's ends where that one starts, as the highlight does.
    EXPECT_GT(box[2], 0);
    EXPECT_LE(box[2], drawn.dx);
    EXPECT_EQ(drawn.dy, box[3]);
    Ref<ITextRangeProvider> at;
    ASSERT_EQ(S_OK, doc->RangeFromPoint(UiaPoint{box[0] + box[2] / 2, box[1] + box[3] / 2}, &at));
    EXPECT_EQ((Range{1, 7, 1, 7}), Of(at.p));
    ASSERT_EQ(S_OK, r->GetBoundingRectangles(&psa));
    // The range touches three lines on two pages, so there are at least two rectangles, eight
    // numbers, and never a part of one.
    EXPECT_EQ(0u, psa->rgsabound[0].cElements % 4);
    EXPECT_GE(psa->rgsabound[0].cElements, 8u);
    SafeArrayDestroy(psa);
    Ref<ITextRangeProvider> nothing;
    nothing.p = new TarvixUIAutomationTextRange(doc);
    ASSERT_EQ(S_OK, nothing->GetBoundingRectangles(&psa));
    EXPECT_EQ(0u, psa->rgsabound[0].cElements);
    SafeArrayDestroy(psa);
    VARIANT attr;
    ASSERT_EQ(S_OK, r->GetAttributeValue(40000, &attr));
    IUnknown* reserved = nullptr;
    UiaGetReservedNotSupportedValue(&reserved);
    EXPECT_EQ(VT_UNKNOWN, attr.vt);
    // The reserved value is one object, recognised by its address. A client compares the pointer
    // to learn that the attribute is not supported.
    EXPECT_EQ(reserved, attr.punkVal);
    IRawElementProviderSimple* enclosing = nullptr;
    ASSERT_EQ(S_OK, r->GetEnclosingElement(&enclosing));
    EXPECT_EQ(static_cast<IRawElementProviderSimple*>(doc), enclosing);
    enclosing->Release();
    Ref<ITextRangeProvider> page;
    ASSERT_EQ(S_OK, doc->RangeFromChild(doc->PageProvider(4), &page));
    EXPECT_EQ((Range{4, 0, 4, 11}), Of(page.p));
    // The document is not a child of itself, so it is refused although it is a provider of the
    // same window.
    EXPECT_EQ(E_INVALIDARG, doc->RangeFromChild(doc, &found));
}
} // namespace

// Where the lines of a page end their blocks, from the glyphs' boxes: each case is a page of
// lines (left edge, top, glyph height, text; glyphs half as wide as high) and the lines that end
// a block.
TEST(UiaBlockEndsTest, ParagraphsHeadingsAndDisplayedLines)
{
    struct Line {
        int left, top, height;
        const char* text;
    };
    struct Case {
        const char* what;
        std::vector<Line> lines;
        std::vector<int> ends; // line indices
    };
    // In the ragged case the second line has 29 characters of width 6 and ends at 224, and a space
    // and "them:" would take it to 260, past the first line's end at 242: no block ends there. In
    // the case with the indented paragraph, "short line." ends at 116 with plenty of room for the
    // next word, so it does end its block.
    const Case cases[] = {
        {"a paragraph wrapped over justified lines",
         {{50, 100, 12, "The lines of one paragraph run"},
          {50, 112, 12, "on from one to the next, all of"},
          {50, 124, 12, "them full but the last one."}},
         {}},
        {"a heading in a larger size, then its text",
         {{50, 100, 16, "1.1 LP problem"},
          {50, 120, 12, "In linear programming the objective"},
          {50, 132, 12, "is a linear function of the values."}},
         {0}},
        {"a heading of the text's size, short before a full line",
         {{50, 100, 12, "DESCRIPTION"},
          {50, 112, 12, "Bash is a command language that runs"},
          {50, 124, 12, "commands read from the standard input."}},
         {0}},
        {"a lead-in, two displayed lines, then the text goes on",
         {{50, 100, 12, "The problem is stated in the form of"},
          {110, 118, 12, "z = c1x1 + c2x2"},
          {110, 136, 12, "x1 = a11x1"},
          {50, 154, 12, "where: the z is called objective."}},
         {0, 1, 2}},
        {"displayed lines of one width, one under the other",
         {{50, 100, 12, "The constraints are the following ones"},
          {110, 112, 12, "x1 = a11 y1"},
          {110, 124, 12, "x2 = a21 y1"},
          {50, 136, 12, "and so on for the other rows of it."}},
         {0, 1, 2}},
        {"the last line of a paragraph, then the next paragraph indented",
         {{50, 100, 12, "The first paragraph ends on this"},
          {50, 112, 12, "short line."},
          {62, 124, 12, "A second paragraph starts here and"},
          {50, 136, 12, "runs on to the next line as well."}},
         {1}},
        {"ragged lines whose next word would not have fitted",
         {{50, 100, 12, "Left aligned lines end where the"},
          {50, 112, 12, "following word did not fit on"},
          {50, 124, 12, "them: all one sentence here."}},
         {}},
        {"an item whose wrapped line hangs under its text",
         {{50, 100, 12, "-  An item of a list that wraps its"},
          {68, 112, 12, "text under the first word of it."}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::u16string text;
        std::vector<RectI> boxes;
        std::vector<int> breaks; // glyph index of each line's "\n"
        for (size_t i = 0; i < c.lines.size(); ++i) {
            const Line& l = c.lines[i];
            const int w = l.height / 2;
            for (size_t k = 0; l.text[k] != 0; ++k) {
                text.push_back(static_cast<char16_t>(l.text[k]));
                boxes.push_back(RectI{l.left + static_cast<int>(k) * w, l.top, w, l.height});
            }
            // The last line gets no "\n" and so has no entry in breaks, which means a case must
            // not list its last line among the ends.
            if (i + 1 < c.lines.size()) {
                breaks.push_back(static_cast<int>(text.size()));
                text.push_back(u'\n');
                // The "\n" gets a box without width just behind the last glyph, taken from the box
                // added before it, so a line must have at least one character.
                boxes.push_back(RectI{boxes.back().x + w, l.top, 0, l.height});
            }
        }
        std::vector<int> want;
        for (int line : c.ends)
            want.push_back(breaks[static_cast<size_t>(line)]);
        EXPECT_EQ(want, uia::BlockEnds(text.c_str(), static_cast<int>(text.size()), boxes.data()));
    }
}

// A range on one page tells where its lines end their blocks, from its start; the grid's short
// second line ends its paragraph.
TEST_F(UiaProvidersTest, RangesTellWhereBlocksEnd)
{
    // The "\n" are at 18, 23 and 44, and the text has 55 characters. "five" would not have fitted
    // behind the first line's 18 characters in a page 20 wide, so that line goes on, while "six"
    // would have fitted behind "five", so that one ends its block.
    OpenText({u"one two three four\nfive\nsix seven eight nine\nten eleven"});
    auto ends = [](ITextRangeProvider* r) {
        VARIANT v;
        VariantInit(&v);
        std::vector<LONG> out;
        EXPECT_EQ(S_OK, r->GetAttributeValue(kLayerBlockEndsAttributeId, &v));
        EXPECT_EQ(VT_ARRAY | VT_I4, v.vt);
        // EXPECT does not stop the lambda, so another type has to return here before parray is
        // read.
        if (v.vt != (VT_ARRAY | VT_I4)) return out;
        for (LONG i = 0; i < static_cast<LONG>(v.parray->rgsabound[0].cElements); ++i) {
            LONG at = 0;
            SafeArrayGetElement(v.parray, &i, &at);
            out.push_back(at);
        }
        VariantClear(&v);
        return out;
    };
    Ref<ITextRangeProvider> page, tail;
    page.p = NewRange(1, 0, 1, 55);
    tail.p = NewRange(1, 19, 1, 55);
    EXPECT_EQ((std::vector<LONG>{23}), ends(page.p));
    // Positions count from the start of the range: glyph 23 of the page is 23 - 19 = 4 in a range
    // that starts at 19.
    EXPECT_EQ((std::vector<LONG>{4}), ends(tail.p));
}

// A file that could not be opened stands under the canvas's root as a text to be told at once,
// named with the message, before the document a window may still show, and goes with it.
TEST_F(UiaProvidersTest, LoadFailureStandsInPlaceOfTheDocument)
{
    OpenPdf();
    // Returns a reference that the caller has to release, or null when the root has no child.
    auto child = [this](NavigateDirection d) {
        IRawElementProviderFragment* f = nullptr;
        EXPECT_EQ(S_OK, root->Navigate(d, &f));
        return f;
    };
    // Gives a property as text whatever its type, with an empty string for one the element does
    // not have, so the checks can compare strings. It leaves the caller's reference to the element
    // alone.
    auto property = [](IRawElementProviderFragment* f, PROPERTYID id) {
        IRawElementProviderSimple* simple = nullptr;
        f->QueryInterface(IID_IRawElementProviderSimple, reinterpret_cast<void**>(&simple));
        VARIANT v;
        VariantInit(&v);
        simple->GetPropertyValue(id, &v);
        simple->Release();
        std::string r = v.vt == VT_BSTR   ? Utf8(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)))
                        : v.vt == VT_I4   ? std::to_string(v.lVal)
                        : v.vt == VT_BOOL ? (v.boolVal != VARIANT_FALSE ? "true" : "false")
                                          : "";
        VariantClear(&v);
        return r;
    };
    // Beside a document still shown: first, with the document after it.
    uia::OnLoadFailed(win, u"File /x/gone.pdf not found");
    IRawElementProviderFragment* first = child(NavigateDirection_FirstChild);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ("File /x/gone.pdf not found", property(first, UIA_NamePropertyId));
    EXPECT_EQ(std::to_string(UIA_TextControlTypeId), property(first, UIA_ControlTypePropertyId));
    EXPECT_EQ(std::to_string(Assertive), property(first, UIA_LiveSettingPropertyId));
    EXPECT_EQ("true", property(first, UIA_IsKeyboardFocusablePropertyId));
    IRawElementProviderFragment* next = nullptr;
    EXPECT_EQ(S_OK, first->Navigate(NavigateDirection_NextSibling, &next));
    EXPECT_EQ(static_cast<IRawElementProviderFragment*>(doc), next);
    if (next != nullptr) next->Release();
    // The failure is added in front and does not replace the document, which therefore stays the
    // last child.
    IRawElementProviderFragment* last = child(NavigateDirection_LastChild);
    EXPECT_EQ(static_cast<IRawElementProviderFragment*>(doc), last);
    if (last != nullptr) last->Release();
    // In place of the document that failed: the text the canvas paints.
    win->uiaProvider->OnDocumentUnload();
    // Unloading removes the failure message together with the document, so the root is left
    // without children.
    IRawElementProviderFragment* none = child(NavigateDirection_FirstChild);
    EXPECT_EQ(nullptr, none);
    delete win->dm;
    // Cleared because win stays in use for the rest of the test and is deleted only in TearDown.
    win->dm = nullptr;
    win->loadedFilePath = str::Dup(u"/tmp/broken.pdf");
    // Without a message the text is made from loadedFilePath, so the path has to be set before
    // this call.
    uia::OnLoadFailed(win);
    IRawElementProviderFragment* told = child(NavigateDirection_FirstChild);
    ASSERT_NE(nullptr, told);
    EXPECT_EQ("Error loading /tmp/broken.pdf", property(told, UIA_NamePropertyId));
    IRawElementProviderFragment* alone = child(NavigateDirection_LastChild);
    // First and last child are the same element, so the message stands alone under the root.
    EXPECT_EQ(told, alone);
    if (alone != nullptr) alone->Release();
    // The window closes its document: nothing stands there, and the old element answers no more.
    win->uiaProvider->OnDocumentUnload();
    EXPECT_EQ(nullptr, child(NavigateDirection_FirstChild));
    IRawElementProviderFragment* parent = nullptr;
    // The test's reference keeps the element alive, but it no longer belongs to the root: asking
    // for its parent succeeds and gives null.
    EXPECT_EQ(S_OK, told->Navigate(NavigateDirection_Parent, &parent));
    EXPECT_EQ(nullptr, parent);
    told->Release();
    // This is the message of the first failure, held since then although the root dropped it at
    // the first unload.
    first->Release();
}
