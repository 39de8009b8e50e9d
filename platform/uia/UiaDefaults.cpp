// The elements UI Automation gives the standard controls that hand out no provider of their
// own: a button, check or radio box, edit, static text, combo and list box, tree view, tab
// control, toolbar (each of its buttons an element named by its text, which is its tooltip when
// it shows only an icon) and dialog, each with its kind, name, state and place, and a click for
// what can be pressed. They answer on their window's thread, as every provider does.
#include "platform/ui/CommCtrl.h"
#include "platform/uia/UiaBridge.h"

#include <atomic>
#include <new>
#include <string>

namespace {

std::u16string ClassOf(HWND hwnd)
{
    WCHAR name[64] = {};
    int n = GetClassNameW(hwnd, name, 64);
    return std::u16string(name, n > 0 ? static_cast<size_t>(n) : 0);
}

std::u16string TextOf(HWND hwnd)
{
    int n = GetWindowTextLengthW(hwnd);
    if (n <= 0) return {};
    std::u16string text(static_cast<size_t>(n) + 1, u'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(hwnd, text.data(), n + 1)));
    return text;
}

// A label as it is read: without its mnemonic marks ("&&" is one "&").
std::u16string Spoken(const std::u16string& label)
{
    std::u16string out;
    for (size_t i = 0; i < label.size(); ++i) {
        if (label[i] == u'&' && i + 1 < label.size()) ++i;
        out.push_back(label[i]);
    }
    return out;
}

// The kind of a standard window; 0 for a window of the program's own class.
int KindOf(HWND hwnd)
{
    const std::u16string cls = ClassOf(hwnd);
    const DWORD style = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
    if (cls == u"Button") {
        switch (style & BS_TYPEMASK) {
        case BS_CHECKBOX:
        case BS_AUTOCHECKBOX:
        case 0x5: // BS_3STATE
        case 0x6: // BS_AUTO3STATE
            return UIA_CheckBoxControlTypeId;
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON: return UIA_RadioButtonControlTypeId;
        case BS_GROUPBOX: return UIA_GroupControlTypeId;
        default: return UIA_ButtonControlTypeId;
        }
    }
    if (cls == u"Edit" || cls == u"RICHEDIT50W") return UIA_EditControlTypeId;
    if (cls == u"Static") return UIA_TextControlTypeId;
    if (cls == u"ComboBox" || cls == u"ComboBoxEx32") return UIA_ComboBoxControlTypeId;
    if (cls == u"ListBox" || cls == u"SysListView32") return UIA_ListControlTypeId;
    if (cls == WC_TREEVIEWW) return UIA_TreeControlTypeId;
    if (cls == WC_TABCONTROLW) return UIA_TabControlTypeId;
    if (cls == TOOLBARCLASSNAMEW) return UIA_ToolBarControlTypeId;
    if (cls == u"msctls_progress32") return UIA_ProgressBarControlTypeId;
    if (cls == u"#32770") return UIA_WindowControlTypeId;
    return 0;
}

// An edit or list has no text of its own to be named by: the label that stands before it names
// it, on its left on the same row, else the last one above it.
std::u16string LabelBefore(HWND hwnd)
{
    HWND parent = GetParent(hwnd);
    RECT own{};
    if (parent == nullptr || !GetWindowRect(hwnd, &own)) return {};
    HWND best = nullptr;
    LONG bestDistance = 0;
    for (HWND c = GetWindow(parent, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
        RECT r{};
        if (c == hwnd || ClassOf(c) != u"Static" || !IsWindowVisible(c) ||
            GetWindowTextLengthW(c) <= 0 || !GetWindowRect(c, &r))
            continue;
        const bool sameRow = r.top < own.bottom && own.top < r.bottom && r.right <= own.left + 2;
        const bool above = r.bottom <= own.top + 2 && r.left < own.right && own.left < r.right;
        if (!sameRow && !above) continue;
        const LONG distance = sameRow ? own.left - r.right : 10000 + own.top - r.bottom;
        if (best == nullptr || distance < bestDistance) {
            best = c;
            bestDistance = distance;
        }
    }
    return best != nullptr ? Spoken(TextOf(best)) : std::u16string();
}

HRESULT SetBstr(VARIANT* v, const std::u16string& s)
{
    BSTR b = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    if (b == nullptr) return E_OUTOFMEMORY;
    v->vt = VT_BSTR;
    v->bstrVal = b;
    return S_OK;
}

void SetBool(VARIANT* v, bool value)
{
    v->vt = VT_BOOL;
    v->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

void SetInt(VARIANT* v, int value)
{
    v->vt = VT_I4;
    v->lVal = value;
}

// A standard window, or one button of a toolbar (index >= 0).
class DefaultElement final : public IRawElementProviderSimple,
                             public IRawElementProviderFragment,
                             public IValueProvider,
                             public IInvokeProvider {
public:
    DefaultElement(HWND hwnd, int kind, int button) : m_hwnd(hwnd), m_kind(kind), m_button(button)
    {
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IRawElementProviderSimple)
            *ppv = static_cast<IRawElementProviderSimple*>(this);
        else if (riid == IID_IRawElementProviderFragment)
            *ppv = static_cast<IRawElementProviderFragment*>(this);
        else if (riid == IID_IValueProvider && HasValue())
            *ppv = static_cast<IValueProvider*>(this);
        else if (riid == IID_IInvokeProvider && CanInvoke())
            *ppv = static_cast<IInvokeProvider*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

    // IRawElementProviderSimple
    HRESULT get_ProviderOptions(ProviderOptions* pRetVal) override
    {
        if (pRetVal == nullptr) return E_POINTER;
        *pRetVal = ProviderOptions_ClientSideProvider;
        return S_OK;
    }
    HRESULT GetPatternProvider(PATTERNID patternId, IUnknown** pRetVal) override
    {
        if (pRetVal == nullptr) return E_POINTER;
        *pRetVal = nullptr;
        if ((patternId == UIA_ValuePatternId && HasValue()) ||
            (patternId == UIA_InvokePatternId && CanInvoke())) {
            *pRetVal = static_cast<IRawElementProviderSimple*>(this);
            AddRef();
        }
        return S_OK;
    }
    HRESULT GetPropertyValue(PROPERTYID propertyId, VARIANT* pRetVal) override
    {
        if (pRetVal == nullptr) return E_POINTER;
        pRetVal->vt = VT_EMPTY;
        if (!IsWindow(m_hwnd)) return S_OK;
        TBBUTTON tb{};
        if (m_button >= 0 && !SendMessageW(m_hwnd, TB_GETBUTTON, static_cast<WPARAM>(m_button),
                                           reinterpret_cast<LPARAM>(&tb)))
            return S_OK;
        switch (propertyId) {
        case UIA_ControlTypePropertyId:
            SetInt(pRetVal, m_button < 0                ? m_kind
                            : (tb.fsStyle & BTNS_CHECK) ? UIA_CheckBoxControlTypeId
                                                        : UIA_ButtonControlTypeId);
            break;
        case UIA_NamePropertyId: return SetBstr(pRetVal, Name(tb));
        case UIA_IsEnabledPropertyId:
            SetBool(pRetVal, IsWindowEnabled(m_hwnd) &&
                                 (m_button < 0 || (tb.fsState & TBSTATE_ENABLED) != 0));
            break;
        case UIA_HasKeyboardFocusPropertyId:
            SetBool(pRetVal, m_button < 0 && GetFocus() == m_hwnd);
            break;
        case UIA_IsKeyboardFocusablePropertyId:
            SetBool(pRetVal, m_button < 0 && m_kind != UIA_TextControlTypeId &&
                                 m_kind != UIA_GroupControlTypeId &&
                                 m_kind != UIA_ToolBarControlTypeId &&
                                 m_kind != UIA_WindowControlTypeId);
            break;
        case UIA_ToggleToggleStatePropertyId:
            if (m_button >= 0 && (tb.fsStyle & BTNS_CHECK))
                SetInt(pRetVal, (tb.fsState & TBSTATE_CHECKED) ? 1 : 0);
            else if (m_kind == UIA_CheckBoxControlTypeId || m_kind == UIA_RadioButtonControlTypeId)
                SetInt(pRetVal, static_cast<int>(SendMessageW(m_hwnd, BM_GETCHECK, 0, 0)));
            break;
        case UIA_NativeWindowHandlePropertyId:
            if (m_button < 0)
                SetInt(pRetVal, static_cast<int>(reinterpret_cast<UINT_PTR>(m_hwnd) & 0x7FFFFFFFu));
            break;
        case UIA_IsOffscreenPropertyId: SetBool(pRetVal, !IsWindowVisible(m_hwnd)); break;
        case UIA_IsControlElementPropertyId:
        case UIA_IsContentElementPropertyId: SetBool(pRetVal, true); break;
        default: break;
        }
        return S_OK;
    }
    HRESULT get_HostRawElementProvider(IRawElementProviderSimple** pRetVal) override
    {
        if (pRetVal == nullptr) return E_POINTER;
        *pRetVal = nullptr;
        return S_OK;
    }

    // IRawElementProviderFragment: a toolbar's children are its buttons.
    HRESULT Navigate(NavigateDirection direction, IRawElementProviderFragment** pRetVal) override
    {
        if (pRetVal == nullptr) return E_POINTER;
        *pRetVal = nullptr;
        int button = -1;
        switch (direction) {
        case NavigateDirection_FirstChild:
            if (m_button < 0 && m_kind == UIA_ToolBarControlTypeId) button = NextButton(0, 1);
            break;
        case NavigateDirection_LastChild:
            if (m_button < 0 && m_kind == UIA_ToolBarControlTypeId)
                button = NextButton(ButtonCount() - 1, -1);
            break;
        case NavigateDirection_NextSibling:
            if (m_button >= 0) button = NextButton(m_button + 1, 1);
            break;
        case NavigateDirection_PreviousSibling:
            if (m_button >= 0) button = NextButton(m_button - 1, -1);
            break;
        case NavigateDirection_Parent:
            if (m_button >= 0) {
                *pRetVal = new (std::nothrow) DefaultElement(m_hwnd, m_kind, -1);
                return *pRetVal != nullptr ? S_OK : E_OUTOFMEMORY;
            }
            return S_OK;
        default: return E_INVALIDARG;
        }
        if (button < 0) return S_OK;
        *pRetVal = new (std::nothrow) DefaultElement(m_hwnd, m_kind, button);
        return *pRetVal != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetRuntimeId(SAFEARRAY** pRetVal) override
    {
        if (pRetVal == nullptr) return E_POINTER;
        *pRetVal = nullptr;
        return S_OK;
    }
    HRESULT get_BoundingRectangle(UiaRect* pRetVal) override
    {
        if (pRetVal == nullptr) return E_POINTER;
        *pRetVal = UiaRect{0, 0, 0, 0};
        RECT rc{};
        if (m_button < 0) {
            if (!GetWindowRect(m_hwnd, &rc)) return S_OK;
        } else {
            if (!SendMessageW(m_hwnd, TB_GETITEMRECT, static_cast<WPARAM>(m_button),
                              reinterpret_cast<LPARAM>(&rc)))
                return S_OK;
            POINT origin{0, 0};
            ClientToScreen(m_hwnd, &origin);
            OffsetRect(&rc, origin.x, origin.y);
        }
        *pRetVal = UiaRect{static_cast<double>(rc.left), static_cast<double>(rc.top),
                           static_cast<double>(rc.right - rc.left),
                           static_cast<double>(rc.bottom - rc.top)};
        return S_OK;
    }
    HRESULT GetEmbeddedFragmentRoots(SAFEARRAY** pRetVal) override
    {
        if (pRetVal == nullptr) return E_POINTER;
        *pRetVal = nullptr;
        return S_OK;
    }
    HRESULT SetFocus() override
    {
        if (m_button < 0) ::SetFocus(m_hwnd);
        return S_OK;
    }
    HRESULT get_FragmentRoot(IRawElementProviderFragmentRoot** pRetVal) override
    {
        if (pRetVal == nullptr) return E_POINTER;
        *pRetVal = nullptr;
        return S_OK;
    }

    // IValueProvider: an edit's text.
    HRESULT SetValue(LPCWSTR val) override
    {
        if (val == nullptr) return E_INVALIDARG;
        BOOL readOnly = FALSE;
        get_IsReadOnly(&readOnly);
        if (readOnly) return E_ACCESSDENIED;
        return SetWindowTextW(m_hwnd, val) ? S_OK : E_FAIL;
    }
    HRESULT get_Value(BSTR* pRetVal) override
    {
        if (pRetVal == nullptr) return E_POINTER;
        std::u16string text = TextOf(m_hwnd);
        *pRetVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return *pRetVal != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT get_IsReadOnly(BOOL* pRetVal) override
    {
        if (pRetVal == nullptr) return E_POINTER;
        *pRetVal =
            (GetWindowLongW(m_hwnd, GWL_STYLE) & ES_READONLY) != 0 || !IsWindowEnabled(m_hwnd);
        return S_OK;
    }

    // IInvokeProvider: a click, as the window's own input would make it (posted: a click may
    // open a modal dialog, which must not run inside the caller's question).
    HRESULT Invoke() override
    {
        if (!IsWindowEnabled(m_hwnd)) return E_FAIL;
        if (m_button < 0) return PostMessageW(m_hwnd, BM_CLICK, 0, 0) ? S_OK : E_FAIL;
        TBBUTTON tb{};
        if (!SendMessageW(m_hwnd, TB_GETBUTTON, static_cast<WPARAM>(m_button),
                          reinterpret_cast<LPARAM>(&tb)) ||
            !(tb.fsState & TBSTATE_ENABLED))
            return E_FAIL;
        return PostMessageW(GetParent(m_hwnd), WM_COMMAND,
                            MAKEWPARAM(static_cast<WORD>(tb.idCommand), 0),
                            reinterpret_cast<LPARAM>(m_hwnd))
                   ? S_OK
                   : E_FAIL;
    }

private:
    ~DefaultElement() = default;

    bool HasValue() const { return m_button < 0 && m_kind == UIA_EditControlTypeId; }
    bool CanInvoke() const
    {
        return m_button >= 0 || m_kind == UIA_ButtonControlTypeId ||
               m_kind == UIA_CheckBoxControlTypeId || m_kind == UIA_RadioButtonControlTypeId;
    }
    int ButtonCount() const { return static_cast<int>(SendMessageW(m_hwnd, TB_BUTTONCOUNT, 0, 0)); }
    // The first button from index on in the direction step that a person can see.
    int NextButton(int index, int step) const
    {
        for (int i = index, n = ButtonCount(); i >= 0 && i < n; i += step) {
            TBBUTTON tb{};
            if (SendMessageW(m_hwnd, TB_GETBUTTON, static_cast<WPARAM>(i),
                             reinterpret_cast<LPARAM>(&tb)) &&
                !(tb.fsStyle & BTNS_SEP) && !(tb.fsState & TBSTATE_HIDDEN))
                return i;
        }
        return -1;
    }
    std::u16string Name(const TBBUTTON& tb) const
    {
        if (m_button >= 0) {
            LRESULT n =
                SendMessageW(m_hwnd, TB_GETBUTTONTEXTW, static_cast<WPARAM>(tb.idCommand), 0);
            if (n <= 0) return {};
            std::u16string text(static_cast<size_t>(n) + 1, u'\0');
            SendMessageW(m_hwnd, TB_GETBUTTONTEXTW, static_cast<WPARAM>(tb.idCommand),
                         reinterpret_cast<LPARAM>(text.data()));
            text.resize(static_cast<size_t>(n));
            return Spoken(text);
        }
        switch (m_kind) {
        case UIA_EditControlTypeId:
        case UIA_ComboBoxControlTypeId:
        case UIA_ListControlTypeId:
        case UIA_TreeControlTypeId:
        case UIA_TabControlTypeId: return LabelBefore(m_hwnd);
        default: return Spoken(TextOf(m_hwnd));
        }
    }

    std::atomic<ULONG> m_refs{1};
    const HWND m_hwnd;
    const int m_kind;
    const int m_button;
};

} // namespace

namespace uia_internal {

IRawElementProviderSimple* NewDefaultProvider(HWND hwnd)
{
    const int kind = IsWindow(hwnd) ? KindOf(hwnd) : 0;
    if (kind == 0) return nullptr;
    return new (std::nothrow) DefaultElement(hwnd, kind, -1);
}

} // namespace uia_internal
