// The windowed test control (see TestControl.h), built on the class library's windowed control
// as a real control is: its message map before the framework's, a child filling its window that
// follows every SetObjectRects, a thread hook while its window exists, and an event raised
// inside a method whose handler may deactivate or release the control.
#include "platform/com/Dispatch.h"
#include "platform/com/InPlaceControl.h"
#include "platform/core/StringConv.h"
#include "platform/ui/WinGdi.h"
#include "tests/platform/com/control/TestControl.h"

#include <string>

using namespace zelvane::com;

HRESULT FireAskEvent(ConnectionPoint& events, BSTR question, BSTR* pAnswer); // TestControl.cpp

namespace {

// The four rectangles share the midpoint, and as a RECT leaves out its right and bottom edges they
// neither overlap nor leave a gap. The halving rounds down, so an odd pixel goes to the right or
// bottom: for left 0 and right 5, midX is 2, and the columns are 2 and 3 pixels wide. The order
// must stay that of kTestWindowedColors, clockwise from the top left.
void DrawPattern(HDC hdc, const RECT& rc)
{
    const LONG midX = rc.left + (rc.right - rc.left) / 2;
    const LONG midY = rc.top + (rc.bottom - rc.top) / 2;
    const RECT quadrants[4] = {{rc.left, rc.top, midX, midY},
                               {midX, rc.top, rc.right, midY},
                               {midX, midY, rc.right, rc.bottom},
                               {rc.left, midY, midX, rc.bottom}};
    for (int k = 0; k < 4; ++k) {
        HBRUSH brush = CreateSolidBrush(kTestWindowedColors[k]);
        FillRect(hdc, &quadrants[k], brush);
        DeleteObject(brush);
    }
}

std::u16string Wide(const std::string& s)
{
    return Utf8ToUtf16String(s);
}

class CTestWindowed;

// The hook of the most recently created control window, as one process-wide handle.
HHOOK g_hook = nullptr;
// The control whose messages CountingHook counts. It holds no reference, so it must be null before
// the object is gone; WM_DESTROY and FinalRelease both see to that.
CTestWindowed* g_hooked = nullptr;
LRESULT CountingHook(int code, WPARAM wParam, LPARAM lParam);

class CTestWindowed
    : public ComObjectRoot,
      public DispatchImpl<CTestWindowed, ITestWindowed>,
      public ConnectionPointContainerImpl<CTestWindowed>,
      public WindowedControl<CTestWindowed, &CLSID_TestWindowed, &DIID_ITestControlEvents> {
public:
    static constexpr bool kAggregatable = false;
    static constexpr const WCHAR* kWindowClass = kTestWindowedClass;
    static const InterfaceEntry* Interfaces()
    {
        using C = CTestWindowed;
        // Where an interface is a base of another one listed, the third argument names the one it
        // is reached through. IOleWindow, for example, is a base of both IOleInPlaceObject and
        // IOleInPlaceActiveObject, so a plain conversion to it would be ambiguous. Only a pointer
        // is returned, without a count, so the empty entry has to stay last.
        static const InterfaceEntry table[] = {
            Entry<C, ITestWindowed>(IID_ITestWindowed),
            Entry<C, IDispatch, ITestWindowed>(IID_IDispatch),
            Entry<C, IConnectionPointContainer>(IID_IConnectionPointContainer),
            Entry<C, IOleObject>(IID_IOleObject),
            Entry<C, IOleInPlaceObject>(IID_IOleInPlaceObject),
            Entry<C, IOleWindow, IOleInPlaceObject>(IID_IOleWindow),
            Entry<C, IOleInPlaceActiveObject>(IID_IOleInPlaceActiveObject),
            Entry<C, IOleControl>(IID_IOleControl),
            Entry<C, IViewObjectEx>(IID_IViewObjectEx),
            Entry<C, IViewObject2, IViewObjectEx>(IID_IViewObject2),
            Entry<C, IViewObject, IViewObjectEx>(IID_IViewObject),
            Entry<C, IPersistStreamInit>(IID_IPersistStreamInit),
            Entry<C, IPersist, IPersistStreamInit>(IID_IPersist),
            Entry<C, IPersistStorage>(IID_IPersistStorage),
            Entry<C, IQuickActivate>(IID_IQuickActivate),
            Entry<C, IDataObject>(IID_IDataObject),
            Entry<C, IProvideClassInfo2>(IID_IProvideClassInfo2),
            Entry<C, IProvideClassInfo, IProvideClassInfo2>(IID_IProvideClassInfo),
            {}};
        return table;
    }
    static DispTable Members()
    {
        using C = CTestWindowed;
        // Each parameter list mirrors the C++ signature in order, with the result last as FOUT and
        // FRETVAL. A changed signature in ITestWindowed needs the same change here.
        static const DispMember members[] = {
            {u"Messages",
             DISPID_TW_MESSAGES,
             DISPATCH_PROPERTYGET,
             Call<C, &C::get_Messages>,
             {{VT_BSTR, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}}},
            {u"Ask",
             DISPID_TW_ASK,
             DISPATCH_METHOD,
             Call<C, &C::Ask>,
             {{VT_BSTR, PARAMFLAG_FIN}, {VT_BSTR, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}}},
            {u"HookSeen",
             DISPID_TW_HOOKSEEN,
             DISPATCH_PROPERTYGET,
             Call<C, &C::get_HookSeen>,
             {{VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}}},
            {u"Clear", DISPID_TW_CLEAR, DISPATCH_METHOD, Call<C, &C::Clear>, {}},
        };
        return members;
    }

    ConnectionPoint* ConnectionPointFor(REFIID riid)
    {
        return riid == DIID_ITestControlEvents ? &m_events : nullptr;
    }
    void FinalRelease()
    {
        WindowedControl::FinalRelease();
        // Still set if SetWindowsHookExW failed: WM_DESTROY clears g_hooked only together with a
        // hook. Another control's pointer is left alone.
        if (g_hooked == this) g_hooked = nullptr;
    }

    void OnDraw(HDC hdc, const RECT& rc) { DrawPattern(hdc, rc); }

    // True means the message is dealt with and result is its answer; false hands it on to the
    // framework after it has been recorded here. Size, focus and destroy messages must therefore
    // return false, or the framework would miss them.
    bool ProcessWindowMessage(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result)
    {
        switch (msg) {
        case WM_CREATE: Record("create"); return CreateChild(hWnd, result);
        case WM_DESTROY:
            Record("destroy");
            if (g_hook != nullptr) {
                UnhookWindowsHookEx(g_hook);
                g_hook = nullptr;
                g_hooked = nullptr;
            }
            // A parent gets WM_DESTROY before its children do, so the child still exists here.
            // Forgetting it now keeps SetObjectRects and Owns from using a window that is about to
            // go.
            m_child = nullptr;
            if (m_cursor != nullptr) {
                // A cursor must not be destroyed while it is the current one, so the arrow takes
                // its place first.
                if (GetCursor() == m_cursor) SetCursor(LoadCursorW(nullptr, IDC_ARROW));
                DestroyCursor(m_cursor);
                m_cursor = nullptr;
            }
            return false;
        case WM_SIZE:
            // The low word is the client width and the high word the height: an lParam of
            // 0x00C80140 is recorded as "size 320x200".
            Record("size " + std::to_string(LOWORD(lParam)) + "x" + std::to_string(HIWORD(lParam)));
            return false;
        case WM_SETFOCUS: Record("setfocus"); return false; // the framework UI-activates
        case WM_KILLFOCUS: Record("killfocus"); return false;
        case WM_LBUTTONDOWN:
            Click(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
            result = 0;
            return true;
        default: (void)wParam; return false;
        }
    }

    // The child covers the whole control window whatever the container makes of it.
    HRESULT SetObjectRects(LPCRECT lprcPosRect, LPCRECT lprcClipRect) override
    {
        // The base call comes first, so that the client area read below already has its new size.
        // A client rectangle starts at 0,0, which makes right and bottom its width and height.
        const HRESULT hr = WindowedControl::SetObjectRects(lprcPosRect, lprcClipRect);
        RECT rc{};
        if (m_child != nullptr && GetClientRect(Window(), &rc))
            MoveWindow(m_child, 0, 0, rc.right, rc.bottom, TRUE);
        return hr;
    }

    void Click(int x, int y) { Record("click " + std::to_string(x) + "," + std::to_string(y)); }
    void Hooked() { ++m_hookSeen; }
    // The null test matters: messages posted to a thread have no window, and they would otherwise
    // match m_child while there is no child.
    bool Owns(HWND hwnd) const { return hwnd != nullptr && (hwnd == Window() || hwnd == m_child); }

    HRESULT get_Messages(BSTR* pText) override
    {
        // Reading leaves the record as it is; only Clear empties it. The caller owns the returned
        // string and must free it.
        if (pText == nullptr) return E_POINTER;
        *pText = SysAllocStringLen(m_record.data(), static_cast<UINT>(m_record.size()));
        return *pText != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT Ask(BSTR question, BSTR* pAnswer) override
    {
        // The handler may deactivate or release the control: it stays until the method ends.
        ComPtr<IUnknown> hold(static_cast<ITestWindowed*>(this));
        // The reference must be in place before the event is fired: m_events is a member, so a
        // last release inside the handler would otherwise destroy the connection point during the
        // call.
        hold->AddRef();
        return FireAskEvent(m_events, question, pAnswer);
    }
    HRESULT get_HookSeen(LONG* pCount) override
    {
        if (pCount == nullptr) return E_POINTER;
        *pCount = m_hookSeen;
        return S_OK;
    }
    HRESULT Clear() override
    {
        m_record.clear();
        m_hookSeen = 0;
        return S_OK;
    }

private:
    void Record(const std::string& entry) { m_record += Wide(entry) + u";"; }

    // Sets up what lasts as long as the control window: cursor, child and hook. WM_DESTROY takes
    // them down again, so anything added here needs its counterpart there.
    bool CreateChild(HWND hWnd, LRESULT& result)
    {
        // Made again while no child exists: a class left by an earlier load of the module
        // names a procedure gone with it.
        if (UnregisterClassW(kTestWindowedChildClass, ZelvaneThisModule()) ||
            GetLastError() == ERROR_CLASS_DOES_NOT_EXIST) {
            // Reached when the class was just removed or was not registered. While a window of the
            // class exists, UnregisterClassW fails with another error, and the present
            // registration stays in use.
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = ChildProc;
            wc.hInstance = ZelvaneThisModule();
            wc.lpszClassName = kTestWindowedChildClass;
            RegisterClassExW(&wc);
        }
        m_cursor = MakeCursor();
        RECT rc{};
        GetClientRect(hWnd, &rc);
        // The last argument carries this object to ChildProc, which picks it up in WM_NCCREATE.
        // The cursor is made earlier so that it is ready once the child can be pointed at.
        m_child = CreateWindowExW(0, kTestWindowedChildClass, u"pattern", WS_CHILD | WS_VISIBLE, 0,
                                  0, rc.right, rc.bottom, hWnd, nullptr, ZelvaneThisModule(), this);
        // The newest control takes over the counting even when a hook is already in place, as that
        // hook is then reused.
        g_hooked = this;
        if (g_hook == nullptr)
            g_hook = SetWindowsHookExW(WH_GETMESSAGE, CountingHook, ZelvaneThisModule(),
                                       GetCurrentUiThreadId());
        // Answering WM_CREATE with -1 makes the creation of the control window fail, so there is
        // no control window without its child.
        result = m_child != nullptr ? 0 : -1;
        return true;
    }

    static LRESULT ChildProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam)
    {
        // A window procedure has no object of its own, so the pointer is kept in the window's user
        // data. Messages that come before this one find null there, hence the checks of self
        // below. WM_NCCREATE still goes on to DefWindowProcW, whose answer lets the creation
        // continue.
        if (msg == WM_NCCREATE)
            SetWindowLongPtrW(hWnd, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(
                                  reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
        auto* self = reinterpret_cast<CTestWindowed*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
        switch (msg) {
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC hdc = BeginPaint(hWnd, &ps);
            RECT rc{};
            GetClientRect(hWnd, &rc);
            if (hdc != nullptr) DrawPattern(hdc, rc);
            EndPaint(hWnd, &ps);
            return 0;
        }
        // Claims the background as erased, since WM_PAINT covers the whole client area; erasing
        // first would only flicker.
        case WM_ERASEBKGND: return 1;
        case WM_SETCURSOR:
            if (self != nullptr && self->m_cursor != nullptr) {
                // TRUE ends the choice of cursor here; DefWindowProcW could otherwise put another
                // one in its place.
                SetCursor(self->m_cursor);
                return TRUE;
            }
            break;
        case WM_LBUTTONDOWN: {
            POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            // Converted to the control window's client coordinates, so a click on the child is
            // recorded just like one the control window gets itself.
            MapWindowPoints(hWnd, GetParent(hWnd), &pt, 1);
            if (self != nullptr) self->Click(pt.x, pt.y);
            return 0;
        }
        case WM_NCDESTROY: SetWindowLongPtrW(hWnd, GWLP_USERDATA, 0); break;
        default: break;
        }
        return DefWindowProcW(hWnd, msg, wParam, lParam);
    }

    // The pointer over the pattern: a magenta square with a see-through border, its hot spot
    // in the middle, made from masks as a control makes its own cursors.
    static HCURSOR MakeCursor()
    {
        const int side = kTestWindowedCursorSide;
        HBITMAP mask = CreateCompatibleBitmap(nullptr, side, side);
        HBITMAP color = CreateCompatibleBitmap(nullptr, side, side);
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, mask);
        // With a side of 24, inner runs from 4 to 20, a square of 16 pixels. Where the mask is
        // white and the colour black the screen shows through; where the mask is black the colour
        // replaces it. That gives the clear border and the solid middle.
        const RECT all{0, 0, side, side}, inner{4, 4, side - 4, side - 4};
        HBRUSH white = CreateSolidBrush(0xFFFFFF), black = CreateSolidBrush(0);
        HBRUSH magenta = CreateSolidBrush(kTestWindowedCursorColor);
        FillRect(dc, &all, white);
        FillRect(dc, &inner, black);
        SelectObject(dc, color);
        FillRect(dc, &all, black);
        FillRect(dc, &inner, magenta);
        // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back
        // before the DC and the bitmaps are released.
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(white);
        DeleteObject(black);
        DeleteObject(magenta);
        // FALSE asks for a cursor and not an icon, which makes the hot spot count: 12,12 here.
        // CreateIconIndirect copies both bitmaps, so they are deleted below, while the cursor
        // belongs to the caller.
        ICONINFO info{FALSE, side / 2, side / 2, mask, color};
        HCURSOR cursor = CreateIconIndirect(&info);
        DeleteObject(mask);
        DeleteObject(color);
        return cursor;
    }

    ConnectionPoint m_events{this, DIID_ITestControlEvents};
    HCURSOR m_cursor = nullptr;
    std::u16string m_record;
    // Null until CreateChild has run and again from WM_DESTROY on.
    HWND m_child = nullptr;
    LONG m_hookSeen = 0;
};

LRESULT CountingHook(int code, WPARAM wParam, LPARAM lParam)
{
    const auto* msg = reinterpret_cast<const MSG*>(lParam);
    // Only messages being removed from the queue count. One that is first peeked at with
    // PM_NOREMOVE passes the hook then too, and would be counted twice.
    if (code == HC_ACTION && wParam == PM_REMOVE && g_hooked != nullptr &&
        g_hooked->Owns(msg->hwnd))
        g_hooked->Hooked();
    return CallNextHookEx(g_hook, code, wParam, lParam);
}

} // namespace

HRESULT GetTestWindowedClassObject(REFIID riid, void** ppv)
{
    return Class<CTestWindowed>(CLSID_TestWindowed).getClassObject(riid, ppv);
}
