// The windowed test control activated in place by a container made here: what it asks of the
// site and in what order, where its window goes, and that it lets everything go again.
#include "platform/com/ComApi.h"
#include "platform/com/ComObject.h"
#include "platform/com/ControlInterfaces.h"
#include "platform/core/StringConv.h"
#include "platform/loader/LibLoader.h"
#include "platform/ui/ObjStream.h"
#include "platform/ui/WinGdi.h"
#include "tests/platform/com/ComTestSupport.h"
#include "tests/platform/com/control/TestControl.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using zelvane::com::ComPtr;

// A space follows every name, the last one too, so the expected texts end in a space.
std::string Joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& x : v)
        s += x + " ";
    return s;
}

// A page's site for one control: the client site, the in-place site and frame, the control site
// and the view's advise sink, each call written to the log.
class Site final : public IOleClientSite,
                   public IOleInPlaceSite,
                   public IOleInPlaceFrame,
                   public IOleControlSite,
                   public IAdviseSink {
public:
    Site(HWND page, RECT pos) : m_pos(pos), m_page(page) {}

    std::vector<std::string> log;
    RECT m_pos;
    bool refuse = false;

    // IUnknown is inherited five times, so each answer is cast to one chosen base. IUnknown itself
    // resolves to the IOleClientSite base every time, because COM compares that pointer to tell
    // whether two interfaces belong to one object.
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IOleClientSite)
            *ppv = static_cast<IOleClientSite*>(this);
        else if (riid == IID_IOleInPlaceSite || riid == IID_IOleWindow)
            *ppv = static_cast<IOleInPlaceSite*>(this);
        else if (riid == IID_IOleInPlaceFrame || riid == IID_IOleInPlaceUIWindow)
            *ppv = static_cast<IOleInPlaceFrame*>(this);
        else if (riid == IID_IOleControlSite)
            *ppv = static_cast<IOleControlSite*>(this);
        else if (riid == IID_IAdviseSink)
            *ppv = static_cast<IAdviseSink*>(this);
        else
            *ppv = nullptr;
        if (*ppv == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; } // lives on the test's stack
    // Starts at 0 because the test takes no reference for itself. Back at 0 at the end therefore
    // means that the control has released every reference it took.
    ULONG refs = 0;

    // IOleClientSite
    HRESULT SaveObject() override { return Log("SaveObject", E_NOTIMPL); }
    HRESULT GetMoniker(DWORD, DWORD, IMoniker** ppmk) override
    {
        *ppmk = nullptr;
        return Log("GetMoniker", E_NOTIMPL);
    }
    HRESULT GetContainer(IOleContainer** pp) override
    {
        *pp = nullptr;
        return Log("GetContainer", E_NOINTERFACE);
    }
    HRESULT ShowObject() override { return Log("ShowObject", S_OK); }
    HRESULT OnShowWindow(BOOL) override { return Log("OnShowWindow", S_OK); }
    HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }
    // IOleWindow
    HRESULT GetWindow(HWND* phwnd) override
    {
        *phwnd = m_page;
        // One body serves both the in-place site and the frame, which share IOleWindow, so the log
        // does not tell which of the two was asked.
        return Log("GetWindow", S_OK);
    }
    HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    // IOleInPlaceSite
    HRESULT CanInPlaceActivate() override
    {
        return Log("CanInPlaceActivate", refuse ? S_FALSE : S_OK);
    }
    HRESULT OnInPlaceActivate() override { return Log("OnInPlaceActivate", S_OK); }
    HRESULT OnUIActivate() override { return Log("OnUIActivate", S_OK); }
    HRESULT GetWindowContext(IOleInPlaceFrame** ppFrame, IOleInPlaceUIWindow** ppDoc,
                             LPRECT lprcPosRect, LPRECT lprcClipRect,
                             OLEINPLACEFRAMEINFO* info) override
    {
        *ppFrame = this;
        // The frame goes out as a new reference that the control must release; without this AddRef
        // its Release would take refs below the true count. The null document window tells the
        // control that the frame is the document window as well.
        AddRef();
        *ppDoc = nullptr;
        *lprcPosRect = m_pos;
        *lprcClipRect = m_pos;
        info->hwndFrame = m_page;
        return Log("GetWindowContext", S_OK);
    }
    HRESULT Scroll(SIZE) override { return E_NOTIMPL; }
    HRESULT OnUIDeactivate(BOOL) override { return Log("OnUIDeactivate", S_OK); }
    HRESULT OnInPlaceDeactivate() override { return Log("OnInPlaceDeactivate", S_OK); }
    HRESULT DiscardUndoState() override { return E_NOTIMPL; }
    HRESULT DeactivateAndUndo() override { return E_NOTIMPL; }
    HRESULT OnPosRectChange(LPCRECT) override { return Log("OnPosRectChange", S_OK); }
    // IOleInPlaceUIWindow, IOleInPlaceFrame
    HRESULT GetBorder(LPRECT) override { return INPLACE_E_NOTOOLSPACE; }
    HRESULT RequestBorderSpace(LPCBORDERWIDTHS) override { return INPLACE_E_NOTOOLSPACE; }
    HRESULT SetBorderSpace(LPCBORDERWIDTHS) override { return S_OK; }
    HRESULT SetActiveObject(IOleInPlaceActiveObject* p, LPCOLESTR) override
    {
        // The caller keeps its own reference, so the site takes one before storing the pointer in
        // m_active. Null means that the control is no longer the active object, and the log gives
        // that case a name of its own.
        if (p != nullptr) p->AddRef();
        m_active = ComPtr<IOleInPlaceActiveObject>(p);
        return Log(p != nullptr ? "SetActiveObject" : "SetActiveObject(null)", S_OK);
    }
    HRESULT InsertMenus(HMENU, OLEMENUGROUPWIDTHS*) override { return E_NOTIMPL; }
    HRESULT SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
    HRESULT RemoveMenus(HMENU) override { return E_NOTIMPL; }
    HRESULT SetStatusText(LPCOLESTR) override { return S_OK; }
    HRESULT EnableModeless(BOOL) override { return S_OK; }
    HRESULT TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }
    // IOleControlSite
    HRESULT OnControlInfoChanged() override { return S_OK; }
    HRESULT LockInPlaceActive(BOOL) override { return S_OK; }
    HRESULT GetExtendedControl(IDispatch** pp) override
    {
        *pp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT TransformCoords(POINTL*, POINTF*, DWORD) override { return E_NOTIMPL; }
    HRESULT TranslateAccelerator(MSG*, DWORD) override { return S_FALSE; }
    HRESULT OnFocus(BOOL fGotFocus) override
    {
        return Log(fGotFocus ? "OnFocus(TRUE)" : "OnFocus(FALSE)", S_OK);
    }
    HRESULT ShowPropertyFrame() override { return E_NOTIMPL; }
    // IAdviseSink
    void OnDataChange(FORMATETC*, STGMEDIUM*) override {}
    // Returns nothing, so it writes to the log directly and not through Log.
    void OnViewChange(DWORD, LONG) override { log.push_back("OnViewChange"); }
    void OnRename(IMoniker*) override {}
    void OnSave() override {}
    void OnClose() override {}

    // Drops the reference the site may hold on the control's active object, at a point the test
    // chooses and not when the site goes out of scope.
    void Forget() { m_active = ComPtr<IOleInPlaceActiveObject>(); }

private:
    static constexpr HRESULT INPLACE_E_NOTOOLSPACE = ZELVANE_HR(0x800401A1);
    // Passes the result through, so a method can record its call and answer in one statement.
    HRESULT Log(const char* what, HRESULT hr)
    {
        log.push_back(what);
        return hr;
    }
    HWND m_page;
    ComPtr<IOleInPlaceActiveObject> m_active;
};

// An event sink whose Ask handler the test supplies.
class AskSink final : public IDispatch {
public:
    // An empty function is allowed: Invoke then goes straight to the answer.
    explicit AskSink(std::function<void()> during) : m_during(std::move(during)) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        // A dispatch event interface adds no methods to IDispatch, so the same pointer answers for
        // the events' id.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID_ITestControlEvents) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Does not delete at zero, since the sink lives on the test's stack; the count is there for
    // the test to read.
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Gives the same answer to every event, whatever its id or arguments. The caller must pass a
    // result to fill and becomes the owner of the string in it.
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                   UINT*) override
    {
        // Runs before the result is written, so the answer still has to reach the caller after the
        // handler has torn the control down.
        if (m_during) m_during();
        result->vt = VT_BSTR;
        result->bstrVal = SysAllocString(u"answered");
        return S_OK;
    }
    ULONG refs = 0;

private:
    std::function<void()> m_during;
};

// Loads and registers the control's library once for the suite, then gives each test its own page
// window and control. Tests reach the control through m_object and As, and what it did through
// Messages and the site's log.
class InPlace : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_module = LoadLibraryW(Utf8ToUtf16String(ZELVANE_TEST_CONTROL).c_str());
        ASSERT_NE(nullptr, s_module);
        auto registerServer =
            reinterpret_cast<HRESULT (*)()>(GetProcAddress(s_module, "DllRegisterServer"));
        // Writes the class entries that CoCreateInstance in SetUp looks up, so it has to come
        // before the first test.
        ASSERT_EQ(S_OK, registerServer());
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = u"ZelvaneInPlacePage";
        RegisterClassExW(&wc);
    }
    static void TearDownTestSuite()
    {
        FreeLibrary(s_module);
        s_module = nullptr;
    }
    void SetUp() override
    {
        // S_FALSE is accepted too: the thread may already be initialised, and that answer also
        // needs its CoUninitialize.
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        m_page = CreateWindowExW(0, u"ZelvaneInPlacePage", u"page", WS_OVERLAPPEDWINDOW, 0, 0, 800,
                                 600, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(m_page, nullptr);
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TestWindowed, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IOleObject, m_object.PutVoid()));
    }
    void TearDown() override
    {
        // The order matters. The control goes first, while its page still exists; then the page;
        // then the library is asked whether anything of it is alive, which must follow the release
        // of m_object. COM itself ends last.
        m_object = ComPtr<IOleObject>();
        DestroyWindow(m_page);
        auto canUnload =
            reinterpret_cast<HRESULT (*)()>(GetProcAddress(s_module, "DllCanUnloadNow"));
        EXPECT_EQ(S_OK, canUnload()) << "an object of the control is still alive";
        CoUninitialize();
    }

    // A pointer returned by As lives to the end of the statement, so it can be used directly for
    // one call and leaves no reference behind.
    template <class I> ComPtr<I> As(const IID& iid)
    {
        ComPtr<I> p;
        EXPECT_EQ(S_OK, m_object->QueryInterface(iid, p.PutVoid()));
        return p;
    }
    HWND ControlWindow()
    {
        // Starts as null and the result of GetWindow is not checked, so a control without a window
        // gives null, which the tests compare against.
        HWND hwnd = nullptr;
        As<IOleInPlaceObject>(IID_IOleInPlaceObject)->GetWindow(&hwnd);
        return hwnd;
    }
    // Reads the control's record and clears it, so each check covers just what happened since the
    // one before.
    std::u16string Messages()
    {
        BSTR text = nullptr;
        As<ITestWindowed>(IID_ITestWindowed)->get_Messages(&text);
        std::u16string s = Text(text);
        SysFreeString(text);
        As<ITestWindowed>(IID_ITestWindowed)->Clear();
        return s;
    }
    static RECT InPage(HWND hwnd)
    {
        RECT rc{};
        GetWindowRect(hwnd, &rc);
        // GetWindowRect gives screen coordinates. A RECT is laid out as two points, top left and
        // bottom right, hence the count of 2; both are moved into the parent's client area. For
        // the control that is the page, for its child the control's own window.
        MapWindowPoints(nullptr, GetParent(hwnd), reinterpret_cast<POINT*>(&rc), 2);
        return rc;
    }
    static void Pump()
    {
        MSG msg;
        // Empties the queue and returns without waiting for later messages.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    }

    static HMODULE s_module;
    HWND m_page = nullptr;
    ComPtr<IOleObject> m_object;
};

HMODULE InPlace::s_module = nullptr;

std::string Str(const RECT& r)
{
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
           "," + std::to_string(r.bottom);
}

TEST_F(InPlace, ActivationResizeFocusDeactivationAndReactivation)
{
    // The extent a container sizes a new control by: 5080 HIMETRIC is 192 pixels at 96 DPI.
    SIZEL extent{};
    ASSERT_EQ(S_OK, m_object->GetExtent(DVASPECT_CONTENT, &extent));
    EXPECT_EQ(extent.cx, 5080);
    // A HIMETRIC is a hundredth of a millimetre, 2540 to the inch: 5080 / 2540 * 96 = 192.
    EXPECT_EQ(HiMetricToPixel(extent.cx, 96), 192);
    DWORD misc = 0;
    EXPECT_EQ(S_OK, m_object->GetMiscStatus(DVASPECT_CONTENT, &misc));
    EXPECT_EQ(misc, kTestWindowedMiscStatus);

    Site site(m_page, RECT{10, 20, 10 + 192, 20 + 192});
    ASSERT_EQ(S_OK, m_object->SetClientSite(&site));
    RECT pos = site.m_pos;
    ASSERT_EQ(S_OK, m_object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, m_page, &pos));
    // Permission is asked before anything is announced, and the position is fetched last. Nothing
    // about the UI or focus appears, because this verb stops at in-place activation.
    EXPECT_EQ(Joined(site.log), "CanInPlaceActivate OnInPlaceActivate GetWindow GetWindowContext ");
    HWND hwnd = ControlWindow();
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(GetParent(hwnd), m_page);
    // The sum of WS_CHILD 0x40000000, WS_VISIBLE 0x10000000, WS_CLIPSIBLINGS 0x04000000 and
    // WS_CLIPCHILDREN 0x02000000.
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE)), 0x56000000u);
    EXPECT_EQ(Str(InPage(hwnd)), "10,20,202,212");
    HWND child = GetWindow(hwnd, GW_CHILD);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(Str(InPage(child)), "0,0,192,192");
    // Reading the record here also clears it, so the check after the resize sees the new size
    // alone.
    EXPECT_EQ(Messages(), u"create;size 192x192;");

    // Resizing moves the window, and the control keeps its child filling it.
    site.log.clear();
    // Right and bottom are edges, not lengths: 330 - 30 gives a width of 300 and 140 - 40 a height
    // of 100.
    const RECT moved{30, 40, 330, 140};
    ASSERT_EQ(S_OK, As<IOleInPlaceObject>(IID_IOleInPlaceObject)->SetObjectRects(&moved, &moved));
    EXPECT_EQ(Str(InPage(hwnd)), "30,40,330,140");
    EXPECT_EQ(Str(InPage(child)), "0,0,300,100");
    EXPECT_EQ(Messages(), u"size 300x100;");

    // The window's own focus UI-activates the control and tells the site.
    SetFocus(hwnd);
    // SetFocus delivers its messages before it returns, so the log is complete without pumping.
    EXPECT_EQ(Joined(site.log), "OnUIActivate GetWindowContext SetActiveObject OnFocus(TRUE) ");
    EXPECT_EQ(Messages(), u"setfocus;");

    // The control's hook sees what is taken for its windows.
    PostMessageW(child, WM_USER, 0, 0);
    Pump();
    LONG seen = 0;
    As<ITestWindowed>(IID_ITestWindowed)->get_HookSeen(&seen);
    EXPECT_GE(seen, 1);

    // Deactivation: the window is destroyed once, the site told.
    site.log.clear();
    ASSERT_EQ(S_OK, As<IOleInPlaceObject>(IID_IOleInPlaceObject)->InPlaceDeactivate());
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(ControlWindow(), nullptr);
    // The UI state is undone first and the in-place state last, the reverse of activation.
    EXPECT_EQ(Joined(site.log), "SetActiveObject(null) OnUIDeactivate OnInPlaceDeactivate ");
    EXPECT_EQ(Messages(), u"destroy;");
    // Deactivating a control that is already inactive succeeds and destroys nothing a second time.
    ASSERT_EQ(S_OK, As<IOleInPlaceObject>(IID_IOleInPlaceObject)->InPlaceDeactivate());
    EXPECT_EQ(Messages(), u"");

    // A second activation makes a new window; Close takes it down again.
    site.log.clear();
    ASSERT_EQ(S_OK, m_object->DoVerb(OLEIVERB_UIACTIVATE, nullptr, &site, 0, m_page, &pos));
    ASSERT_NE(ControlWindow(), nullptr);
    // This verb does both steps in one call, window and focus. The size is 192x192 again because
    // pos still holds the first rectangle, not the one set by SetObjectRects.
    EXPECT_EQ(Messages(), u"create;size 192x192;setfocus;");
    ASSERT_EQ(S_OK, m_object->Close(OLECLOSE_NOSAVE));
    EXPECT_EQ(ControlWindow(), nullptr);
    EXPECT_EQ(Messages(), u"destroy;");
    // The site's hold on the control and the control's hold on the site are both undone before the
    // count is read.
    site.Forget();
    ASSERT_EQ(S_OK, m_object->SetClientSite(nullptr));
    EXPECT_EQ(site.refs, 0u) << "the control still holds its site";
}

TEST_F(InPlace, QuickActivationPersistenceAndWhatIsNotOffered)
{
    Site site(m_page, RECT{0, 0, 100, 50});
    AskSink events(nullptr);
    // QuickActivate takes the client site, the advise sink and the event sink in one call, so this
    // test needs neither SetClientSite nor Advise.
    QACONTAINER container{};
    container.cbSize = sizeof container;
    container.pClientSite = &site;
    container.pAdviseSink = &site;
    container.pUnkEventSink = &events;
    QACONTROL control{};
    control.cbSize = sizeof control;
    ASSERT_EQ(S_OK, As<IQuickActivate>(IID_IQuickActivate)->QuickActivate(&container, &control));
    EXPECT_EQ(control.dwMiscStatus, kTestWindowedMiscStatus);
    EXPECT_EQ(control.dwViewStatus, VIEWSTATUS_OPAQUE | VIEWSTATUS_SOLIDBKGND);
    // A cookie other than zero says that the event sink was connected; the end of the test needs
    // it for Unadvise.
    EXPECT_NE(control.dwEventCookie, 0u);
    RECT pos = site.m_pos;
    ASSERT_EQ(S_OK, m_object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, m_page, &pos));
    EXPECT_EQ(Str(InPage(ControlWindow())), "0,0,100,50");

    // An event raised inside a method is answered by the page.
    BSTR answer = nullptr;
    BSTR question = SysAllocString(u"Why?");
    ASSERT_EQ(S_OK, As<ITestWindowed>(IID_ITestWindowed)->Ask(question, &answer));
    SysFreeString(question);
    EXPECT_EQ(Text(answer), u"answered");
    SysFreeString(answer);

    // The extent travels through a stream.
    SIZEL extent{1000, 2000};
    ASSERT_EQ(S_OK, As<IQuickActivate>(IID_IQuickActivate)->SetContentExtent(&extent));
    IStream* stream = nullptr;
    // TRUE makes the stream own its memory and free it on the last Release.
    ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, &stream));
    auto persist = As<IPersistStreamInit>(IID_IPersistStreamInit);
    ASSERT_EQ(S_OK, persist->Save(stream, TRUE));
    // Puts the default extent back between Save and Load. Without it the control would still hold
    // 1000 by 2000, and the check after Load would pass even if Load read nothing.
    ASSERT_EQ(S_OK, persist->InitNew());
    ASSERT_EQ(S_OK, m_object->GetExtent(DVASPECT_CONTENT, &extent));
    EXPECT_EQ(extent.cx, 5080);
    // Save leaves the position behind the data it wrote, so Load needs it back at the start.
    ASSERT_EQ(S_OK, stream->Seek(0, STREAM_SEEK_SET, nullptr));
    ASSERT_EQ(S_OK, persist->Load(stream));
    ASSERT_EQ(S_OK, m_object->GetExtent(DVASPECT_CONTENT, &extent));
    EXPECT_EQ(extent.cx, 1000);
    EXPECT_EQ(extent.cy, 2000);
    stream->Release();

    GUID guid{};
    auto classInfo = As<IProvideClassInfo2>(IID_IProvideClassInfo2);
    EXPECT_EQ(S_OK, classInfo->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &guid));
    EXPECT_EQ(guid, DIID_ITestControlEvents);
    ITypeInfo* info = nullptr;
    EXPECT_EQ(E_NOTIMPL, classInfo->GetClassInfo(&info));
    // The interface is there to be queried, but the method behind it is not implemented; the same
    // goes for the storage call below.
    EXPECT_EQ(E_NOTIMPL, As<IDataObject>(IID_IDataObject)->GetData(nullptr, nullptr));
    EXPECT_EQ(E_NOTIMPL, As<IPersistStorage>(IID_IPersistStorage)->InitNew(nullptr));

    // Drawing for the container: the pattern's four quadrants.
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateCompatibleBitmap(nullptr, 40, 40);
    HGDIOBJ old = SelectObject(dc, bitmap);
    const RECTL bounds{0, 0, 40, 40};
    ASSERT_EQ(S_OK, As<IViewObject>(IID_IViewObject)
                        ->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds,
                               nullptr, nullptr, 0));
    // One point well inside each 20-pixel quadrant, clockwise from the top left. The order must
    // match that of kTestWindowedColors, as k indexes both.
    const POINT corners[4] = {{5, 5}, {35, 5}, {35, 35}, {5, 35}};
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(GetPixel(dc, corners[k].x, corners[k].y), kTestWindowedColors[k]) << k;
    // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
    // back first.
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);

    ASSERT_EQ(S_OK, m_object->Close(OLECLOSE_NOSAVE));
    site.Forget();
    ASSERT_EQ(S_OK, m_object->SetClientSite(nullptr));
    EXPECT_EQ(site.refs, 0u);
    ComPtr<IConnectionPointContainer> points =
        As<IConnectionPointContainer>(IID_IConnectionPointContainer);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(S_OK, points->FindConnectionPoint(DIID_ITestControlEvents, point.Put()));
    // The event connection is separate from the site: it is still there after Close and
    // SetClientSite(nullptr), and Unadvise with the cookie is what releases the sink.
    EXPECT_EQ(S_OK, point->Unadvise(control.dwEventCookie));
    EXPECT_EQ(events.refs, 0u);
}

// A handler that deactivates the control and lets go of it while the method still runs.
TEST_F(InPlace, AHandlerMayDeactivateAndReleaseTheControlDuringAMethod)
{
    Site site(m_page, RECT{0, 0, 64, 64});
    ASSERT_EQ(S_OK, m_object->SetClientSite(&site));
    RECT pos = site.m_pos;
    ASSERT_EQ(S_OK, m_object->DoVerb(OLEIVERB_SHOW, nullptr, &site, 0, m_page, &pos));
    ComPtr<ITestWindowed> control = As<ITestWindowed>(IID_ITestWindowed);
    // Captures by reference, so it clears the test's own m_object and control. Once it has run,
    // the reference taken for raw below is the one the test has left.
    AskSink events([&] {
        As<IOleInPlaceObject>(IID_IOleInPlaceObject)->InPlaceDeactivate();
        m_object->Close(OLECLOSE_NOSAVE);
        m_object->SetClientSite(nullptr);
        m_object = ComPtr<IOleObject>();
        control = ComPtr<ITestWindowed>();
    });
    DWORD cookie = 0;
    {
        // The inner block releases both connection pointers before Ask is called; held any longer,
        // they could keep the count from reaching 0 at the last Release.
        ComPtr<IConnectionPointContainer> points;
        ASSERT_EQ(S_OK, control->QueryInterface(IID_IConnectionPointContainer, points.PutVoid()));
        ComPtr<IConnectionPoint> point;
        ASSERT_EQ(S_OK, points->FindConnectionPoint(DIID_ITestControlEvents, point.Put()));
        ASSERT_EQ(S_OK, point->Advise(&events, &cookie));
    }
    // The call goes through a plain pointer because the handler sets control to null while Ask is
    // still running.
    ITestWindowed* raw = control.Get();
    raw->AddRef(); // the call's own reference, as a script engine holds one
    BSTR answer = nullptr;
    BSTR question = SysAllocString(u"Go?");
    // Ask raises the event, the handler deactivates and closes the control, and control then
    // returns into the method, which must still deliver the answer.
    EXPECT_EQ(S_OK, raw->Ask(question, &answer));
    SysFreeString(question);
    EXPECT_EQ(Text(answer), u"answered");
    SysFreeString(answer);
    EXPECT_EQ(raw->Release(), 0u); // the last reference: the control goes with its sink
    // No Unadvise was made, so this shows that the control's end released the sink.
    EXPECT_EQ(events.refs, 0u);
    site.Forget();
    EXPECT_EQ(site.refs, 0u);
}

} // namespace
