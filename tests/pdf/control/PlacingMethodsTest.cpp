// Seal placing in-process, over a viewer window with a two-page document: the default signature
// handlers with a recording host (the events they raise, the placing mode, the tips dialog),
// and the control's placing and position functions as a table of cases, with the preview
// objects they hand out.
#include "pdf/control/PlacingMethods.h"

#include "pdf/base/AppPrefs.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/PendingSeals.h"
#include "pdf/engine/RenderedBitmap.h"
#include "pdf/signing/CertUtils.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/signing/SealCursor.h"
#include "pdf/signing/SignatureHandlers.h"
#include "pdf/signing/SigningDialogCommon.h"
#include "pdf/signing/SigningDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "platform/com/ComObject.h"
#include "platform/core/StringConv.h"
#include "platform/ui/Automation.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/GdiPlus.h"
#include "tests/pdf/control/RgbaPng.h"
#include "tests/pdf/engine/SigFixtures.h"
#include "tests/support/CommandRun.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"
#include "tests/support/WideText.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// What the recording host heard, one line per event.
std::vector<std::string> g_events;
// What the fake toolbar answers for button 439. SetUp makes it checked before each test, and 0
// makes the sign button end placing instead of starting it.
LRESULT g_toolbarState = 0;

// Two fixed decimals let the coordinates be compared as text: 20.5f becomes "20.50". The longest
// float needs more than 32 characters, but snprintf cuts the text rather than overrun the buffer.
std::string F(float v)
{
    char b[32];
    snprintf(b, sizeof b, "%.2f", v);
    return b;
}

// Like the other three recorders, it is stored in the callback table as a bare void*, so the
// compiler cannot check its parameters. A change to the event's signature has to be made here by
// hand. The first argument is ignored.
ErrorCode RecordDragRect(void*, int page, float x0, float y0, float x1, float y1)
{
    g_events.push_back("DragRect " + std::to_string(page) + " " + F(x0) + " " + F(y0) + " " +
                       F(x1) + " " + F(y1));
    return 0;
}
ErrorCode RecordClickPoint(void*, int page, float x, float y)
{
    g_events.push_back("ClickPoint " + std::to_string(page) + " " + F(x) + " " + F(y));
    return 0;
}
ErrorCode RecordClickField(void*, LPCWSTR name)
{
    g_events.push_back("ClickField " + U8(name));
    return 0;
}
ErrorCode RecordConfirmSigning(void*, int index, LPCWSTR id)
{
    g_events.push_back("ConfirmSigning " + std::to_string(index) + " " + U8(id));
    return 0;
}
int g_placedCalls = 0;
// Stands in the table's place-signature slot. It counts the call and then runs the default
// handler, so the placing mode still ends as it would without the counter.
void CountAndPlace(WindowInfo* win)
{
    ++g_placedCalls;
    PluginDefaultHandler_OnPlaceSignature(win);
}

LRESULT FakeToolbarProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    // Only button 439 is known. Any other identifier gets -1, the toolbar control's answer for a
    // button it does not have, so asking for the wrong button does not look like an unchecked one.
    if (msg == TB_GETSTATE) return wp == 439 ? g_toolbarState : -1;
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// A blank signature field (object 5) on page 1 of two Letter pages.
std::string PlacingTwoPagesWithBlankField()
{
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R] >> >>");
    w.Set(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [5 0 R] >>");
    w.Set(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    // Field and widget share one dictionary, and there is no /V, which makes the field unsigned.
    // The clicked-field test refers to this object by its number, 5, and expects the name Blank1.
    w.Set(5, "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Blank1) /Rect [100 600 200 650] "
             "/P 3 0 R /F 4 >>");
    return w.Build();
}

std::u16string Base64(const std::vector<unsigned char>& bytes)
{
    // The encoder allocates the text with new[] and the caller frees it. If it leaves the pointer
    // null, the result is an empty string.
    LPWSTR text = nullptr;
    EncodeBase64Wide(bytes.data(), static_cast<DWORD>(bytes.size()), &text);
    std::u16string out = text != nullptr ? text : u"";
    delete[] text;
    return out;
}

// A control as the preview objects see it: a counted host that keeps the last error.
class FakeHost final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The count never deletes anything, because the host lives on the test's stack. It exists so
    // that a test can see when a preview object takes its reference and gives it back.
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    // Static so that it can be passed as a plain function pointer. The downcast holds only while
    // the host passed along with it really is a FakeHost.
    static void SetLastError(IUnknown* host, ErrorCode code)
    {
        static_cast<FakeHost*>(host)->lastError = code;
    }
    // Starts at the test's own reference, so one living preview object brings it to 2.
    ULONG refs = 1;
    // Starts at a value other than VELM_OK, so a stored success can be told from no report at all.
    ErrorCode lastError = 1;
};

// Builds a hidden host window with frame, canvas and toolbar inside it, a WindowInfo over them and
// an opened document, all new for each test. Tests drive the code through the callback table or
// the placing functions, then read the window state, the positions and g_events.
class SealPlacing : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = u"SealPlacingTestWindow";
        RegisterClassExW(&wc);
        wc.lpfnWndProc = FakeToolbarProc;
        wc.lpszClassName = u"SealPlacingTestToolbar";
        RegisterClassExW(&wc);
        // Preferences are global to the process, so they are made only when nothing has made them
        // before.
        if (gGlobalPrefs == nullptr) CreateGlobalPrefs();
    }

    void SetUp() override
    {
        Gdiplus::GdiplusStartupInput input;
        // GDI+ has to run before any seal image is decoded, and TearDown stops it last, after the
        // images are gone.
        ASSERT_EQ(Gdiplus::Ok, Gdiplus::GdiplusStartup(&m_gdiplus, &input, nullptr));
        g_events.clear();
        g_placedCalls = 0;
        g_toolbarState = TBSTATE_CHECKED;
        g_PluginCallbackTable = {};
        SetupSignatureHandlers(&g_PluginCallbackTable);
        // The recorders go in after the default handlers have been set up. In the other order the
        // setup could overwrite them.
        g_PluginCallbackTable.pfnFireEventDragRect = reinterpret_cast<void*>(&RecordDragRect);
        g_PluginCallbackTable.pfnFireEventClickPoint = reinterpret_cast<void*>(&RecordClickPoint);
        g_PluginCallbackTable.pfnFireEventClickField = reinterpret_cast<void*>(&RecordClickField);
        g_PluginCallbackTable.pfnFireEventConfirmSigning =
            reinterpret_cast<void*>(&RecordConfirmSigning);
        // The host is never shown. Frame, canvas and toolbar are its descendants, so destroying
        // this one window in TearDown destroys all four.
        m_host = CreateWindowExW(0, u"SealPlacingTestWindow", u"host", WS_OVERLAPPEDWINDOW, 0, 0,
                                 1000, 900, nullptr, nullptr, nullptr, nullptr);
        m_frame = CreateWindowExW(0, u"SealPlacingTestWindow", u"frame", WS_CHILD | WS_VISIBLE, 0,
                                  0, 900, 850, m_host, nullptr, nullptr, nullptr);
        m_canvas = CreateWindowExW(0, u"SealPlacingTestWindow", u"", WS_CHILD | WS_VISIBLE, 0, 0,
                                   800, 800, m_frame, nullptr, nullptr, nullptr);
        m_toolbar = CreateWindowExW(0, u"SealPlacingTestToolbar", u"", WS_CHILD, 0, 0, 10, 10,
                                    m_frame, nullptr, nullptr, nullptr);
        win = new WindowInfo(m_frame);
        win->hwndFrame = m_frame;
        win->hwndCanvas = m_canvas;
        win->hwndToolbar = m_toolbar;
        // The recorders never look at their first argument, so the fixture's own address is enough
        // as a host pointer.
        win->hostObject = this;
        WindowList().Append(win);
        const std::string path = m_dir.Path() + "/doc.pdf";
        std::ofstream(path, std::ios::binary) << PlacingTwoPagesWithBlankField();
        std::u16string wpath(path.begin(), path.end());
        BaseEngine* engine = PdfEngine::CreateFromFile(wpath.c_str());
        ASSERT_NE(nullptr, engine);
        win->dm = new DisplayModel(engine, kEngineTypePdf, win);
        // With 72 here and a zoom of 100 below, one point is one pixel. The cursor test relies on
        // this when it expects a 100-point seal to be 100 pixels wide.
        win->dm->SetInitialViewSettings(DM_CONTINUOUS, 1, SizeI{800, 800}, 72);
        win->dm->Relayout(100, 0);
        win->dm->GoToPage(1, 0);
    }

    void TearDown() override
    {
        // The positions and the click image are released while the window and its engine still
        // exist, since both calls work on win. The window then leaves the global list before it is
        // deleted, so the list never holds a dead pointer.
        ClearSignaturePositions(win, &positions, false);
        DropClickImage(win, &clickImage);
        WindowList().Remove(win);
        delete win;
        DestroyWindow(m_host);
        ClearAutomationAnswers();
        ClearAutomationLog();
        // The table is global, so it is emptied to keep the recorders from being called outside
        // these tests.
        g_PluginCallbackTable = {};
        Gdiplus::GdiplusShutdown(m_gdiplus);
    }

    void SignButton()
    {
        // The slot is a void*, so the cast must repeat the handler's exact signature.
        reinterpret_cast<void (*)(WindowInfo*)>(g_PluginCallbackTable.pfnOnButtonSignDocument)(win);
    }
    void Confirm(PageElement* element)
    {
        reinterpret_cast<void (*)(WindowInfo*, PageElement*)>(
            g_PluginCallbackTable.pfnSignatureHandler13)(win, element);
    }
    // The downcast holds because SetUp opens the document through PdfEngine.
    PdfEngineImpl* Engine() const { return static_cast<PdfEngineImpl*>(win->dm->Engine()); }
    // The tips dialog, answered and counted when it shows.
    void CountTips()
    {
        // The answer stays queued if the dialog does not show, so callers clear the queue
        // afterwards. They also reset tipsShown themselves before each case.
        QueueAutomationAnswer(IDD_SIGNING_TIPS,
                              {InspectDialog([this](HWND) { ++tipsShown; }), PressButton(IDOK)});
    }
    ErrorCode Add(LONG page, float x, float y, LONG rotation = 0, LONG flags = 0,
                  LPCWSTR id = nullptr)
    {
        // Passes the fixture's current click image, so the same arguments give a preview after a
        // successful StartClickPlacing and a bare position without one.
        return AddSignaturePosition(win, &positions, clickImage, page, x, y, rotation, flags, id);
    }

    // Must stay declared before m_home, whose initialiser uses this path. Members are initialised
    // in the order of their declaration.
    TempDir m_dir;
    ScopedSetting m_home{"ZELVANE_HOME", (m_dir.Path() + "/home").c_str()};
    HWND m_host = nullptr, m_frame = nullptr, m_canvas = nullptr, m_toolbar = nullptr;
    WindowInfo* win = nullptr;
    Vec<SignaturePositionRecord*> positions;
    void* clickImage = nullptr;
    int tipsShown = 0;
    ULONG_PTR m_gdiplus = 0;
};

} // namespace

TEST_F(SealPlacing, TheSignButtonStartsPlacingAsTheAppearanceSettingSays)
{
    g_PluginCallbackTable.pfnOnPlaceSignature = CountAndPlace;
    const struct {
        int appearance; // -1: no SigAP key
        int showTips;   // -1: no value
        // The expected signatureAreaMode. The appearance is taken over as it is for 0, 1 and 2,
        // while a missing key or the unknown value 9 gives 3.
        int kind;
        // Tips belong to kinds 1 and 2 and count as switched on when no value is stored: {2, -1}
        // shows them, {1, 0} does not. Kind 3 shows none even with ShowTips at 1, as the last case
        // has it.
        int tips;
        int placed;
        int mouse;
    } cases[] = {
        {-1, -1, 3, 0, 0, 7}, // nothing stored: the seal image, no tips
        {1, 0, 1, 0, 0, 7},   {2, -1, 2, 1, 0, 7},
        {1, 1, 1, 1, 0, 7},   {0, 1, 0, 0, 1, 0}, // invisible: placed at once, which ends the mode
        {9, 1, 3, 0, 0, 7},
    };
    for (const auto& c : cases) {
        // Gives each case its own number: {2, -1} is 19 and {1, 1} is 11.
        SCOPED_TRACE(c.appearance * 10 + c.showTips);
        // Each case gets an empty settings folder, so a value written for one case cannot reach
        // the next.
        TempDir home;
        ScopedSetting setting("ZELVANE_HOME", home.Path().c_str());
        if (c.appearance >= 0) sigdlg::WriteSettingDword(kSigAPKey, u"Appearance", c.appearance);
        if (c.showTips >= 0) sigdlg::WriteSettingDword(kSigAPKey, u"ShowTips", c.showTips);
        tipsShown = 0;
        g_placedCalls = 0;
        CountTips();
        // Starting from 0 proves that a 7 afterwards was set by the handler.
        win->mouseAction = 0;
        SignButton();
        ClearAutomationAnswers();
        EXPECT_EQ(c.kind, win->signatureAreaMode);
        EXPECT_EQ(c.tips, tipsShown);
        EXPECT_EQ(c.placed, g_placedCalls);
        EXPECT_EQ(c.mouse, win->mouseAction);
        if (c.kind == 3) {
            EXPECT_NE(nullptr, CurrentSealCursor());
        }
    }
    // Unchecked: placing ends.
    g_toolbarState = 0;
    win->mouseAction = 7;
    SignButton();
    EXPECT_EQ(0, win->mouseAction);
    // Nothing was raised in any case, although the invisible one went through the default placing
    // handler: kind 0 has neither a rectangle nor a point to report.
    EXPECT_TRUE(g_events.empty());
}

TEST_F(SealPlacing, DragPlacingShowsTheTipsUnlessTheUserSwitchedThemOff)
{
    // -1 stores no value, which counts as switched on, so the tips show for -1 and 1 and stay away
    // only for 0.
    for (int showTips : {-1, 1, 0}) {
        SCOPED_TRACE(showTips);
        TempDir home;
        ScopedSetting setting("ZELVANE_HOME", home.Path().c_str());
        if (showTips >= 0) sigdlg::WriteSettingDword(kSigAPKey, u"ShowTips", showTips);
        tipsShown = 0;
        CountTips();
        win->mouseAction = 0;
        EXPECT_EQ(VELM_OK, StartDragPlacing(win, m_host));
        ClearAutomationAnswers();
        EXPECT_EQ(showTips != 0 ? 1 : 0, tipsShown);
        EXPECT_EQ(7, win->mouseAction);
        // Drag placing sets kind 1 by itself, with no Appearance value stored.
        EXPECT_EQ(1, win->signatureAreaMode);
    }
}

TEST_F(SealPlacing, PlacingEndsWithTheDraggedRectangleOrTheClickedPoint)
{
    // Both drag kinds must raise the same event, which is why the expected list holds the DragRect
    // line twice.
    for (int kind : {1, 2}) {
        win->mouseAction = 7;
        win->signatureAreaMode = kind;
        win->selectionOnPage = new Vec<SelectionOnPage>();
        // The rectangle is given as x, y, width and height, but the event carries corners: 10.25 +
        // 100 = 110.25 and 20.5 + 50.75 = 71.25.
        win->selectionOnPage->Append(SelectionOnPage{2, RectD{10.25, 20.5, 100, 50.75}});
        // A second selection on another page. Only the first one is raised, so page 1 must not
        // appear among the events.
        win->selectionOnPage->Append(SelectionOnPage{1, RectD{1, 2, 3, 4}});
        g_PluginCallbackTable.pfnOnPlaceSignature(win);
        EXPECT_EQ(0, win->mouseAction);
        DeleteSelectionInfo(win, false);
    }
    win->mouseAction = 7;
    win->signatureAreaMode = 3;
    win->dragStart = win->dm->CvtToScreen(2, PointD{150, 300});
    g_PluginCallbackTable.pfnOnPlaceSignature(win);
    EXPECT_EQ(0, win->mouseAction);
    // Going to screen coordinates and back can shift the point by a fraction. The expected event
    // is therefore built from the converted point and not from 150 and 300, which are checked with
    // a tolerance of 1.
    const PointD at = win->dm->CvtFromScreen(win->dragStart);
    EXPECT_NEAR(150, at.x, 1);
    EXPECT_NEAR(300, at.y, 1);
    EXPECT_EQ(
        (std::vector<std::string>{
            "DragRect 2 10.25 20.50 110.25 71.25", "DragRect 2 10.25 20.50 110.25 71.25",
            "ClickPoint 2 " + F(static_cast<float>(at.x)) + " " + F(static_cast<float>(at.y))}),
        g_events);
}

TEST_F(SealPlacing, AClickedBlankFieldRaisesItsNameWhenItHasOne)
{
    fz_context* ctx = Engine()->Ctx();
    pdf_document* doc = Engine()->GetDocument();
    // The real field through slot 10: unsigned, so slot 11 names it.
    PdfSignature sig;
    sig.engine = Engine();
    // Makes a new reference to object 5 of the open document. Dropping it later releases the
    // reference and leaves the field in the file.
    sig.widget = pdf_new_indirect(ctx, doc, 5, 0);
    win->mouseAction = 7;
    g_PluginCallbackTable.pfnOnClickSignature(win, &sig);
    EXPECT_EQ(0, win->mouseAction);
    pdf_drop_obj(ctx, sig.widget);
    // A field that cannot be verified shows nothing and raises nothing.
    PdfSignature broken;
    // This signature has neither engine nor widget set. The empty automation log shows that no
    // dialog came up, and the event list at the end shows that no name was raised.
    g_PluginCallbackTable.pfnOnClickSignature(win, &broken);
    EXPECT_TRUE(GetAutomationLog().empty());

    // /T as the handler meets it: UTF-8 text, empty, indirect, not a string, starting with 0.
    pdf_obj* text = pdf_new_string(ctx, "Seal \xC3\xA9", 7);
    // UTF-16 with a byte order mark: FE FF, 00 57, 00 E9. The length is passed because the text
    // contains zero bytes, and the event must carry the same name as UTF-8.
    pdf_obj* utf16 = pdf_new_string(ctx, "\xFE\xFF\x00W\x00\xE9", 6);
    pdf_obj* far = pdf_new_string(ctx, "Far", 3);
    // Adding the string to the document gives back an indirect reference, so the handler has to
    // resolve /T before reading it. The direct object is no longer needed after that.
    pdf_obj* indirect = pdf_add_object(ctx, doc, far);
    pdf_drop_obj(ctx, far);
    pdf_obj* values[] = {text,
                         utf16,
                         pdf_new_string(ctx, "", 0),
                         indirect,
                         pdf_new_name(ctx, "Name"),
                         pdf_new_string(ctx, "\0x", 2),
                         nullptr};
    // Only text, utf16 and indirect raise an event. The empty string, the name object, the string
    // starting with 0 and the missing /T raise none, yet each of them still ends placing.
    for (pdf_obj* t : values) {
        pdf_obj* widget = pdf_new_dict(ctx, doc, 2);
        if (t != nullptr) pdf_dict_put(ctx, widget, PDF_NAME(T), t);
        win->mouseAction = 7;
        reinterpret_cast<PFN_OnClickBlankSignature>(g_PluginCallbackTable.pfnOnClickBlankSignature)(
            win, widget);
        EXPECT_EQ(0, win->mouseAction);
        // The dictionary holds its own reference to the value, so widget and value are dropped
        // separately. Dropping null, as in the last round, does nothing.
        pdf_drop_obj(ctx, widget);
        pdf_drop_obj(ctx, t);
    }
    EXPECT_EQ((std::vector<std::string>{"ClickField Blank1", "ClickField Seal \xC3\xA9",
                                        "ClickField W\xC3\xA9", "ClickField Far"}),
              g_events);
}

TEST_F(SealPlacing, AClickedSignedFieldShowsItsStatusAndFromThereItsProperties)
{
    const std::string path = m_dir.Path() + "/signed.pdf";
    std::ofstream(path, std::ios::binary) << ReadWholeFile(SigFixture("rsa1.pdf"));
    std::u16string wpath(path.begin(), path.end());
    // A second engine beside the one in the window. The signature taken from its list is used only
    // while this pointer lives.
    std::unique_ptr<PdfEngineImpl> signedDoc(
        static_cast<PdfEngineImpl*>(PdfEngine::CreateFromFile(wpath.c_str())));
    ASSERT_NE(nullptr, signedDoc);
    ASSERT_NE(nullptr, signedDoc->GetSignedSignatures());
    ASSERT_EQ(1u, signedDoc->GetSignedSignatures()->Size());
    PdfSignature* sig = signedDoc->GetSignedSignatures()->At(0);
    for (bool properties : {true, false}) {
        SCOPED_TRACE(properties);
        int shown = 0;
        // OK in the status dialog leads on to the properties, Cancel does not. Status adds 1 and
        // properties 10, so the sum tells which were shown: 11 for both, 1 for the status alone.
        QueueAutomationAnswer(IDD_SIGNATURE_STATUS, {InspectDialog([&](HWND) { ++shown; }),
                                                     PressButton(properties ? IDOK : IDCANCEL)});
        QueueAutomationAnswer(IDD_SIGNATURE_PROPERTIES,
                              {InspectDialog([&](HWND) { shown += 10; }), CloseDialog()});
        g_PluginCallbackTable.pfnOnClickSignature(win, sig);
        // After Cancel the answer for the properties dialog is still queued and would be left for
        // the next round.
        ClearAutomationAnswers();
        EXPECT_EQ(properties ? 11 : 1, shown);
    }
    EXPECT_TRUE(g_events.empty());
}

TEST_F(SealPlacing, ConfirmingAPreviewRaisesItsIndexAndIdentifier)
{
    const auto png = PlainPng(100, 100, 0xFFCC2020, 72);
    // The click image is what puts the positions on the engine's pending list, and the raised
    // index is the place in that list.
    ASSERT_EQ(VELM_OK, StartClickPlacing(win, &clickImage, Base64(png).c_str()));
    ASSERT_EQ(VELM_OK, Add(1, 200, 200, 0, 0, u"first"));
    ASSERT_EQ(VELM_OK, Add(2, 300, 300, 0, 1, u"second"));
    // Confirmed in reverse, so the index must come from the position itself and not from the order
    // of the calls.
    for (int i : {1, 0}) {
        PdfPreviewSig preview(positions.At(i));
        Confirm(&preview);
    }
    // A position that is not on the list still raises the event, with index -1 and an empty
    // identifier.
    SigPos stranger{};
    PdfPreviewSig unknown(&stranger);
    Confirm(&unknown);
    // Without a pending list nothing is raised.
    win->dm->SetPendingSignature(nullptr);
    Confirm(&unknown);
    EXPECT_EQ((std::vector<std::string>{"ConfirmSigning 1 second", "ConfirmSigning 0 first",
                                        "ConfirmSigning -1 "}),
              g_events);
}

TEST_F(SealPlacing, PositionsAreCheckedKeptOnThePageAndSnapshotByPreviewObjects)
{
    // Without a click image: clamped to the page, no preview.
    const ErrorCode E_ARG = E_INVALIDARG;
    // Pages run from 1 to 2, rotations are multiples of 90 and flags reach at most 7. A point off
    // the page is moved to its edge, (700, 900) to (612, 792), and -90 is kept as 270. NaN needs
    // its own refusal, because every ordering comparison with it is false and clamping would let
    // it through.
    const struct {
        LONG page;
        float x, y;
        LONG rotation, flags;
        ErrorCode code;
        float wantX, wantY;
        LONG wantRotation;
    } plain[] = {
        {1, -50, -50, 0, 0, VELM_OK, 0, 0, 0},
        {2, 700, 900, -90, 7, VELM_OK, 612, 792, 270},
        {1, 10, 10, 45, 0, E_ARG, 0, 0, 0},
        {1, 10, 10, 0, 8, E_ARG, 0, 0, 0},
        {0, 10, 10, 0, 0, E_ARG, 0, 0, 0},
        {3, 10, 10, 0, 0, E_ARG, 0, 0, 0},
        {1, std::nanf(""), 10, 0, 0, E_ARG, 0, 0, 0},
    };
    for (const auto& c : plain) {
        SCOPED_TRACE(c.page * 1000 + c.rotation + c.flags);
        const size_t before = positions.Size();
        ASSERT_EQ(c.code, Add(c.page, c.x, c.y, c.rotation, c.flags, u"id"));
        if (c.code != VELM_OK) {
            // A refused call must leave the list as it was. The index checks below count on
            // exactly two positions being there.
            EXPECT_EQ(before, positions.Size());
            continue;
        }
        const SigPos* pos = positions.Last();
        EXPECT_EQ(c.wantX, pos->x);
        EXPECT_EQ(c.wantY, pos->y);
        EXPECT_EQ(c.wantRotation, pos->rotation);
        EXPECT_EQ(nullptr, pos->image);
    }
    // Positions without an image never reach the engine, so it has no pending list to draw.
    EXPECT_EQ(nullptr, Engine()->GetPendingSignature());

    // Snapshots: they keep their values after the list is cleared; the index must exist.
    FakeHost host;
    IDispatch* object = nullptr;
    EXPECT_EQ(E_INVALIDARG,
              NewPreviewSignature(&host, FakeHost::SetLastError, &positions, 2, &object));
    EXPECT_EQ(E_INVALIDARG,
              NewPreviewSignature(&host, FakeHost::SetLastError, &positions, -1, &object));
    ASSERT_EQ(VELM_OK, NewPreviewSignature(&host, FakeHost::SetLastError, &positions, 1, &object));
    // The preview object holds one reference to its host. The count falls back to 1 when the
    // object is released below.
    EXPECT_EQ(2u, host.refs);
    EXPECT_EQ(VELM_OK, RemoveAllSignaturePositions(win, &positions));
    EXPECT_EQ(0u, positions.Size());
    // 0x80070490 is the HRESULT form of ERROR_NOT_FOUND: clearing a list that is already empty is
    // reported and not taken as success.
    EXPECT_EQ(static_cast<ErrorCode>(0x80070490), RemoveAllSignaturePositions(win, &positions));
    // IDispatch is only a base of the interface, so the cast goes down in two steps, first to the
    // interface and then to the class.
    auto* preview = static_cast<CPreviewSignature*>(static_cast<IPreviewSignature*>(object));
    LONG n = 0;
    float f = 0;
    BSTR id = nullptr;
    EXPECT_EQ(S_OK, preview->get_pageNo(&n));
    EXPECT_EQ(2, n);
    EXPECT_EQ(S_OK, preview->get_x(&f));
    EXPECT_EQ(612.0f, f);
    EXPECT_EQ(S_OK, preview->get_rotation(&n));
    EXPECT_EQ(270, n);
    EXPECT_EQ(S_OK, preview->get_flags(&n));
    EXPECT_EQ(7, n);
    EXPECT_EQ(S_OK, preview->get_identifier(&id));
    EXPECT_EQ(std::u16string(u"id"), std::u16string(id));
    // The getter hands over a string that the caller must free.
    SysFreeString(id);
    EXPECT_EQ(VELM_OK, host.lastError);
    object->Release();
    EXPECT_EQ(1u, host.refs);

    // Made by ProgID: never initialised, every getter refuses.
    zelvane::com::ComObject<CPreviewSignature>* bare = nullptr;
    ASSERT_EQ(S_OK, zelvane::com::ComObject<CPreviewSignature>::Create(&bare));
    EXPECT_EQ(static_cast<HRESULT>(0x80070011), bare->get_pageNo(&n));
    // n still held 7 from the flags above, so 0 shows that a refused getter clears its output. The
    // same goes for id, which still pointed to the freed string.
    EXPECT_EQ(0, n);
    EXPECT_EQ(static_cast<HRESULT>(0x80070011), bare->get_identifier(&id));
    EXPECT_EQ(nullptr, id);
    bare->Release();
}

TEST_F(SealPlacing, TheHundredThousandAndFirstPositionIsRefused)
{
    for (size_t i = 0; i < kMaxSignaturePositions; ++i) {
        // The list is filled directly, without going through Add. A zeroed record has no image or
        // identifier, and TearDown clears these records like any others.
        auto* pos = static_cast<SigPos*>(calloc(1, sizeof(SignaturePositionRecord)));
        pos->pageNo = 1;
        positions.Append(pos);
    }
    // Page and point are valid, so the full list is the only reason left to refuse.
    EXPECT_EQ(E_OUTOFMEMORY, Add(1, 10, 10));
    EXPECT_EQ(kMaxSignaturePositions, positions.Size());
}

TEST_F(SealPlacing, ClickPlacingWithASealImageShowsItAndPreviewsThePositions)
{
    // A GIF is refused: no click image, no cursor record, no preview afterwards.
    const CommandRun gif = RunCommandLine("convert -size 8x8 xc:red gif:- 2>/dev/null");
    // The test images come from the external convert tool. Empty output means it did not run, and
    // the test stops here instead of passing no data on.
    ASSERT_FALSE(gif.out.empty());
    const std::vector<unsigned char> gifBytes(gif.out.begin(), gif.out.end());
    win->mouseAction = 0;
    EXPECT_EQ(static_cast<ErrorCode>(0x8007070C),
              StartClickPlacing(win, &clickImage, Base64(gifBytes).c_str()));
    EXPECT_EQ(nullptr, clickImage);
    EXPECT_EQ(nullptr, win->cursorInfo);
    EXPECT_EQ(0, win->mouseAction);
    // Placing still works after the refused image, but the position gets no picture.
    ASSERT_EQ(VELM_OK, Add(1, 100, 100));
    EXPECT_EQ(nullptr, positions.Last()->image);
    // Not Base64 at all.
    EXPECT_NE(VELM_OK, StartClickPlacing(win, &clickImage, u"@@@"));
    EXPECT_EQ(nullptr, clickImage);

    // PNG (100 x 100 points) and JPEG: placing by clicking, the window's cursor the seal at the
    // zoom.
    const CommandRun jpeg = RunCommandLine("convert -size 48x32 xc:navy jpg:- 2>/dev/null");
    ASSERT_FALSE(jpeg.out.empty());
    const std::vector<unsigned char> jpegBytes(jpeg.out.begin(), jpeg.out.end());
    // The side is the width in points: 48 pixels at 96 per inch are 48 * 72 / 96 = 36, and 100
    // pixels at 72 per inch are 100. The PNG comes last because its seal stays the click image for
    // the positions below.
    for (const auto& [bytes, side] :
         {std::pair{jpegBytes, 36}, std::pair{PlainPng(100, 100, 0xFFCC2020, 72), 100}}) {
        SCOPED_TRACE(side);
        win->mouseAction = 0;
        ASSERT_EQ(VELM_OK, StartClickPlacing(win, &clickImage, Base64(bytes).c_str()));
        EXPECT_NE(nullptr, clickImage);
        EXPECT_NE(nullptr, WindowCursorInfo(win));
        EXPECT_EQ(7, win->mouseAction);
        EXPECT_EQ(3, win->signatureAreaMode);
        EXPECT_EQ(CurrentSealCursor(), GetCursor());
        std::vector<uint32_t> argb;
        SIZE size{};
        POINT hot{};
        ASSERT_TRUE(GetCursorPicture(GetCursor(), &argb, &size, &hot));
        EXPECT_NEAR(side, size.cx, 1);
        // The hot spot lies in the middle, so the clicked point becomes the centre of the seal.
        EXPECT_NEAR(side / 2, hot.x, 1);
    }
    // With the 100-point seal the position stays inside the page, and shows as a preview.
    ASSERT_EQ(VELM_OK, Add(1, -50, -50, 0, 0, u"a"));
    const SigPos* pos = positions.Last();
    // Half the seal is 50 points and one point is kept free at the edge, so the centre cannot go
    // below 51. The rectangle then runs from 1 to 101.
    EXPECT_EQ(51.0f, pos->x);
    EXPECT_EQ(51.0f, pos->y);
    EXPECT_NE(nullptr, pos->image);
    EXPECT_EQ(1.0f, pos->x0);
    EXPECT_EQ(101.0f, pos->x1);
    // The engine points to the fixture's own list, not to a copy, so later changes to the list are
    // what it draws.
    EXPECT_EQ(&positions, static_cast<Vec<SigPos*>*>(Engine()->GetPendingSignature()));
    // The page now shows the seal there: its colour inside the rectangle, paper outside.
    {
        // At zoom 1.0 a pixel is a point, so pixel (51, 51) is the seal's centre and (150, 150)
        // lies beyond its edge at 101.
        std::unique_ptr<RenderedBitmap> page(Engine()->RenderBitmap(1, 1.0f, 0));
        ASSERT_NE(nullptr, page);
        auto colourAt = [&](int x, int y) {
            HDC hdc = CreateCompatibleDC(nullptr);
            HGDIOBJ old = SelectObject(hdc, page->GetBitmap());
            const COLORREF c = GetPixel(hdc, x, y);
            // A bitmap can be selected into only one device context at a time, so it is taken out
            // before the context is deleted. The lambda runs twice on the same bitmap.
            SelectObject(hdc, old);
            DeleteDC(hdc);
            return c;
        };
        EXPECT_EQ(RGB(0xCC, 0x20, 0x20), colourAt(51, 51));
        EXPECT_EQ(RGB(0xFF, 0xFF, 0xFF), colourAt(150, 150));
    }
    ASSERT_EQ(VELM_OK, Add(2, 700, 900, 90));
    // The same margin at the far edges: 612 - 51 = 561 and 792 - 51 = 741. A quarter turn leaves
    // the half size of a square seal at 50.
    EXPECT_EQ(612.0f - 51, positions.Last()->x);
    EXPECT_EQ(792.0f - 51, positions.Last()->y);

    // An empty image ends with no seal: the resource cursor at the zoom.
    ASSERT_EQ(VELM_OK, StartClickPlacing(win, &clickImage, nullptr));
    // The earlier seal must be dropped as well, or the next position would still get its picture.
    EXPECT_EQ(nullptr, clickImage);
    EXPECT_EQ(nullptr, win->cursorInfo);
    std::vector<uint32_t> argb;
    SIZE size{};
    POINT hot{};
    ASSERT_TRUE(GetCursorPicture(GetCursor(), &argb, &size, &hot));
    EXPECT_EQ(100, size.cx);
}
