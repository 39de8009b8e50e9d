// The elements UI Automation gives the standard controls that hand out no provider of their
// own: a button, check or radio box, edit, static text, combo and list box, tree view, tab
// control, toolbar (each of its buttons an element named by its text, which is its tooltip when
// it shows only an icon), rebar (a button for its chevron, the one part of it that takes the
// keyboard, named by the rebar's text and shown only while a band has a chevron) and dialog,
// each with its kind, name, state and place, and a click for what can be pressed. They answer on
// their window's thread, as every provider does.
#include "platform/ui/CommCtrl.h"
#include "platform/ui/WebView.h"
#include "platform/uia/UiaBridge.h"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <new>
#include <optional>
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
    if (cls == REBARCLASSNAMEW) return UIA_ButtonControlTypeId;
    if (cls == u"msctls_progress32") return UIA_ProgressBarControlTypeId;
    if (cls == u"#32770") return UIA_WindowControlTypeId;
    if (cls == u"#32768") return UIA_MenuControlTypeId;
    if (cls == kWebViewClassName) return UIA_DocumentControlTypeId;
    return 0;
}

// Whether a rebar shows a chevron: a band has less room than its child wants.
bool ShowsChevron(HWND rebar)
{
    const LRESULT bands = SendMessageW(rebar, RB_GETBANDCOUNT, 0, 0);
    for (LRESULT i = 0; i < bands; ++i) {
        REBARBANDINFOW band{};
        band.cbSize = sizeof band;
        band.fMask = RBBIM_CHEVRONLOCATION;
        if (SendMessageW(rebar, RB_GETBANDINFOW, static_cast<WPARAM>(i),
                         reinterpret_cast<LPARAM>(&band)) &&
            !IsRectEmpty(&band.rcChevronLocation))
            return true;
    }
    return false;
}

// A radio or check box's label also names the edit that follows it on its row ("Pages: [   ]").
bool IsChoice(HWND hwnd)
{
    if (ClassOf(hwnd) != u"Button") return false;
    switch (static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE)) & BS_TYPEMASK) {
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON: return true;
    default: return false;
    }
}

// The edit of a combo box one types into, which stands under the combo box's element; null when
// there is none.
HWND ComboEdit(HWND combo)
{
    if (ClassOf(combo) != u"ComboBox") return nullptr;
    for (HWND c = GetWindow(combo, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT))
        if (ClassOf(c) == u"Edit") return c;
    return nullptr;
}

// An edit or list has no text of its own to be named by: the label that stands before it names
// it, on its left on the same row (a text, or a choice's), else a text right above it.
std::u16string LabelBefore(HWND hwnd)
{
    HWND parent = GetParent(hwnd);
    // The edit of a combo box one can type into is part of the combo box: its label names both.
    if (parent != nullptr && ClassOf(parent) == u"ComboBox") return LabelBefore(parent);
    RECT own{};
    if (parent == nullptr || !GetWindowRect(hwnd, &own)) return {};
    HWND best = nullptr;
    LONG bestDistance = 0;
    for (HWND c = GetWindow(parent, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
        RECT r{};
        const bool text = ClassOf(c) == u"Static";
        if (c == hwnd || (!text && !IsChoice(c)) || !IsWindowVisible(c) ||
            GetWindowTextLengthW(c) <= 0 || !GetWindowRect(c, &r))
            continue;
        const bool sameRow = r.top < own.bottom && own.top < r.bottom && r.right <= own.left + 2;
        // Right above: no farther than the label is high.
        const bool above = text && r.bottom <= own.top + 2 &&
                           own.top - r.bottom <= r.bottom - r.top && r.left < own.right &&
                           own.left < r.right;
        if (!sameRow && !above) continue;
        const LONG distance = sameRow ? own.left - r.right : 10000 + own.top - r.bottom;
        if (best == nullptr || distance < bestDistance) {
            best = c;
            bestDistance = distance;
        }
    }
    if (best != nullptr) return Spoken(TextOf(best));
    // A control on a tab's page (a sidebar's tree under its "Bookmarks" tab) is named by the tab
    // that shows it: a tab control it stands in or over.
    HWND tabs = nullptr;
    for (HWND up = parent; up != nullptr && tabs == nullptr; up = GetParent(up))
        if (ClassOf(up) == WC_TABCONTROLW) tabs = up;
    for (HWND c = GetWindow(parent, GW_CHILD); c != nullptr && tabs == nullptr;
         c = GetWindow(c, GW_HWNDNEXT)) {
        RECT r{};
        if (c != hwnd && ClassOf(c) == WC_TABCONTROLW && IsWindowVisible(c) &&
            GetWindowRect(c, &r) && own.left >= r.left && own.right <= r.right &&
            own.top >= r.top && own.bottom <= r.bottom)
            tabs = c;
    }
    const LRESULT current = tabs != nullptr ? SendMessageW(tabs, TCM_GETCURSEL, 0, 0) : -1;
    WCHAR text[256] = {};
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = text;
    item.cchTextMax = 256;
    if (current >= 0 && SendMessageW(tabs, TCM_GETITEMW, static_cast<WPARAM>(current),
                                     reinterpret_cast<LPARAM>(&item)))
        return Spoken(text);
    return {};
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

// What of a window an element stands for: the window itself, or one of its items (a toolbar
// button, a tab, a list box line, a tree view item, a menu item).
enum class Part { Window, Button, Tab, ListItem, TreeItem, MenuItem };

// The text of a menu item as it is read and its shortcut ("&Open\tCtrl+O": "Open", "Ctrl+O").
std::u16string MenuText(HMENU menu, int index)
{
    int n = GetMenuStringW(menu, static_cast<UINT>(index), nullptr, 0, MF_BYPOSITION);
    if (n <= 0) return {};
    std::u16string text(static_cast<size_t>(n) + 1, u'\0');
    text.resize(static_cast<size_t>(
        GetMenuStringW(menu, static_cast<UINT>(index), text.data(), n + 1, MF_BYPOSITION)));
    return text;
}

// The first item of a menu from index on in the direction step that is not a separator.
int NextMenuItem(HMENU menu, int index, int step)
{
    for (int i = index, n = GetMenuItemCount(menu); i >= 0 && i < n; i += step) {
        UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
        if (state != static_cast<UINT>(-1) && ((state & MF_POPUP) || !(state & MF_SEPARATOR)))
            return i;
    }
    return -1;
}

HTREEITEM TreeNext(HWND tree, UINT code, HTREEITEM item)
{
    return reinterpret_cast<HTREEITEM>(
        SendMessageW(tree, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(item)));
}

std::u16string ItemKey(Part part, INT_PTR item, HMENU menu)
{
    std::string k = std::to_string(static_cast<int>(part)) + ":" +
                    std::to_string(reinterpret_cast<UINT_PTR>(menu)) + ":" +
                    std::to_string(static_cast<long long>(item));
    return std::u16string(k.begin(), k.end());
}

class DefaultElement final : public IRawElementProviderSimple,
                             public IRawElementProviderFragment,
                             public IValueProvider,
                             public IInvokeProvider {
public:
    // kind: the window's control type; for a menu bar's items menu is the menu that holds them.
    DefaultElement(HWND hwnd, int kind, Part part = Part::Window, INT_PTR item = -1,
                   HMENU menu = nullptr)
        : m_hwnd(hwnd), m_kind(kind), m_part(part), m_item(item), m_menu(menu)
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
        if (m_part == Part::Window) return WindowProperty(propertyId, pRetVal);
        if (propertyId == uia_internal::kDefaultItemKeyPropertyId)
            return SetBstr(pRetVal, ItemKey(m_part, m_item, m_menu));
        // An item is no window of its own: nothing to read for that (a big tree is read item by
        // item).
        if (propertyId == uia_internal::kDefaultWindowPropertyId) return S_OK;
        Item item;
        if (!ReadItem(&item, propertyId)) return S_OK;
        switch (propertyId) {
        case UIA_ControlTypePropertyId: SetInt(pRetVal, item.type); break;
        case UIA_NamePropertyId: return SetBstr(pRetVal, Spoken(item.name));
        case UIA_AcceleratorKeyPropertyId:
            if (!item.shortcut.empty()) return SetBstr(pRetVal, item.shortcut);
            break;
        case UIA_IsEnabledPropertyId:
            SetBool(pRetVal, IsWindowEnabled(m_hwnd) && item.enabled);
            break;
        case UIA_HasKeyboardFocusPropertyId:
            SetBool(pRetVal, item.selected == 1 && GetFocus() == m_hwnd);
            break;
        case UIA_IsKeyboardFocusablePropertyId: SetBool(pRetVal, item.selected >= 0); break;
        case UIA_ToggleToggleStatePropertyId:
            if (item.toggle >= 0) SetInt(pRetVal, item.toggle);
            break;
        case UIA_SelectionItemIsSelectedPropertyId:
            if (item.selected >= 0) SetBool(pRetVal, item.selected == 1);
            break;
        case UIA_ExpandCollapseExpandCollapseStatePropertyId:
            if (item.expand >= 0) SetInt(pRetVal, item.expand);
            break;
        case UIA_LevelPropertyId:
            if (item.level > 0) SetInt(pRetVal, item.level);
            break;
        case UIA_IsOffscreenPropertyId: SetBool(pRetVal, item.offscreen); break;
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

    // IRawElementProviderFragment: the window's items are its children; a tree item's children
    // are the items under it, a menu item's those of its sub-menu.
    HRESULT Navigate(NavigateDirection direction, IRawElementProviderFragment** pRetVal) override
    {
        if (pRetVal == nullptr) return E_POINTER;
        *pRetVal = nullptr;
        if (!IsWindow(m_hwnd)) return S_OK;
        // A combo box's edit is its only child, a window's element of its own.
        if (m_part == Part::Window) {
            const bool down = direction == NavigateDirection_FirstChild ||
                              direction == NavigateDirection_LastChild;
            HWND other =
                down ? ComboEdit(m_hwnd)
                : direction == NavigateDirection_Parent && uia_internal::StandsInParent(m_hwnd)
                    ? GetParent(m_hwnd)
                    : nullptr;
            if (other != nullptr) return WindowFragment(other, pRetVal);
        }
        std::optional<Target> to;
        switch (direction) {
        case NavigateDirection_Parent: to = Parent(); break;
        case NavigateDirection_FirstChild: to = Child(true); break;
        case NavigateDirection_LastChild: to = Child(false); break;
        case NavigateDirection_NextSibling: to = Sibling(1); break;
        case NavigateDirection_PreviousSibling: to = Sibling(-1); break;
        default: return E_INVALIDARG;
        }
        if (!to) return S_OK;
        *pRetVal = new (std::nothrow) DefaultElement(m_hwnd, m_kind, to->part, to->item, to->menu);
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
        if (!ItemRect(&rc)) return S_OK;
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
        if (m_part == Part::Window && m_kind != UIA_MenuBarControlTypeId) ::SetFocus(m_hwnd);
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
        // What is typed into a password field is shown to nobody, readers included: only as
        // many marks as it has characters, as on the screen.
        std::u16string text =
            Secret() ? std::u16string(
                           static_cast<size_t>(std::max(GetWindowTextLengthW(m_hwnd), 0)), Mark())
                     : TextOf(m_hwnd);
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
        if (m_part == Part::Window) return PostMessageW(m_hwnd, BM_CLICK, 0, 0) ? S_OK : E_FAIL;
        Item item;
        if (!ReadItem(&item) || !item.enabled || item.command < 0) return E_FAIL;
        // An open pop-up's item is chosen in its menu's own loop: a click on it there.
        if (m_part == Part::MenuItem && m_kind != UIA_MenuBarControlTypeId) {
            RECT rc{};
            if (!GetMenuItemRect(m_hwnd, m_menu, static_cast<UINT>(m_item), &rc)) return E_FAIL;
            POINT at{(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
            ScreenToClient(m_hwnd, &at);
            return PostMessageW(m_hwnd, WM_LBUTTONUP, 0, MAKELPARAM(at.x, at.y)) ? S_OK : E_FAIL;
        }
        // A toolbar tells its parent; a menu its window.
        HWND target = m_part == Part::Button ? GetParent(m_hwnd) : m_hwnd;
        LPARAM from = m_part == Part::Button ? reinterpret_cast<LPARAM>(m_hwnd) : 0;
        return PostMessageW(target, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(item.command), 0),
                            from)
                   ? S_OK
                   : E_FAIL;
    }

private:
    ~DefaultElement() = default;

    // What an item shows, read from its window.
    struct Item {
        int type = 0;
        std::u16string name;
        std::u16string shortcut;
        bool enabled = true;
        bool offscreen = false;
        int toggle = -1;   // no check state
        int selected = -1; // cannot be selected
        int expand = -1;   // neither expands nor collapses
        int level = 0;
        int command = -1; // what a click sends
    };

    // Where a navigation leads: a part of the same window.
    struct Target {
        Part part;
        INT_PTR item;
        HMENU menu;
    };

    static HRESULT WindowFragment(HWND hwnd, IRawElementProviderFragment** out)
    {
        IRawElementProviderSimple* provider = uia_internal::WindowProvider(hwnd);
        if (provider == nullptr) return S_OK;
        if (FAILED(provider->QueryInterface(IID_IRawElementProviderFragment,
                                            reinterpret_cast<void**>(out))))
            *out = nullptr;
        provider->Release();
        return S_OK;
    }

    static std::optional<Target> TreeTarget(HTREEITEM h)
    {
        if (h == nullptr) return std::nullopt;
        return Target{Part::TreeItem, reinterpret_cast<INT_PTR>(h), nullptr};
    }

    bool HasValue() const { return m_part == Part::Window && m_kind == UIA_EditControlTypeId; }
    bool IsRebar() const { return m_part == Part::Window && ClassOf(m_hwnd) == REBARCLASSNAMEW; }
    bool Secret() const
    {
        return HasValue() && ((GetWindowLongW(m_hwnd, GWL_STYLE) & ES_PASSWORD) ||
                              SendMessageW(m_hwnd, EM_GETPASSWORDCHAR, 0, 0) != 0);
    }
    char16_t Mark() const
    {
        const LRESULT mark = SendMessageW(m_hwnd, EM_GETPASSWORDCHAR, 0, 0);
        return mark != 0 ? static_cast<char16_t>(mark) : u'\u25CF';
    }
    bool CanInvoke() const
    {
        if (m_part == Part::Button) return true;
        if (m_part == Part::MenuItem) return !(MenuState() & MF_POPUP);
        return m_part == Part::Window &&
               (m_kind == UIA_ButtonControlTypeId || m_kind == UIA_CheckBoxControlTypeId ||
                m_kind == UIA_RadioButtonControlTypeId);
    }
    // The menu a menu bar or an open pop-up shows.
    HMENU Menu() const
    {
        constexpr UINT MN_GETHMENU = 0x01E1;
        if (m_menu != nullptr) return m_menu;
        if (m_kind == UIA_MenuControlTypeId)
            return reinterpret_cast<HMENU>(SendMessageW(m_hwnd, MN_GETHMENU, 0, 0));
        return GetMenu(m_hwnd);
    }
    UINT MenuState() const
    {
        return GetMenuState(m_menu, static_cast<UINT>(m_item), MF_BYPOSITION);
    }
    HTREEITEM TreeItem() const { return reinterpret_cast<HTREEITEM>(m_item); }
    int Count() const
    {
        LRESULT n = 0;
        switch (m_kind) {
        case UIA_ToolBarControlTypeId: n = SendMessageW(m_hwnd, TB_BUTTONCOUNT, 0, 0); break;
        case UIA_TabControlTypeId: n = SendMessageW(m_hwnd, TCM_GETITEMCOUNT, 0, 0); break;
        case UIA_ListControlTypeId: n = SendMessageW(m_hwnd, LB_GETCOUNT, 0, 0); break;
        default: break;
        }
        return n > 0 ? static_cast<int>(n) : 0;
    }
    // The first button from index on in the direction step that a person can see.
    int NextButton(int index, int step) const
    {
        for (int i = index, n = Count(); i >= 0 && i < n; i += step) {
            TBBUTTON tb{};
            if (SendMessageW(m_hwnd, TB_GETBUTTON, static_cast<WPARAM>(i),
                             reinterpret_cast<LPARAM>(&tb)) &&
                !(tb.fsStyle & BTNS_SEP) && !(tb.fsState & TBSTATE_HIDDEN))
                return i;
        }
        return -1;
    }
    // The item at index of the window's own kind of items, when there is one.
    std::optional<Target> Indexed(int index) const
    {
        if (index < 0 || (m_kind != UIA_ToolBarControlTypeId && index >= Count()))
            return std::nullopt;
        Part part = m_kind == UIA_ToolBarControlTypeId ? Part::Button
                    : m_kind == UIA_TabControlTypeId   ? Part::Tab
                                                       : Part::ListItem;
        return Target{part, index, nullptr};
    }
    std::optional<Target> MenuChild(HMENU menu, bool first) const
    {
        int i =
            first ? NextMenuItem(menu, 0, 1) : NextMenuItem(menu, GetMenuItemCount(menu) - 1, -1);
        if (i < 0) return std::nullopt;
        return Target{Part::MenuItem, i, menu};
    }
    std::optional<Target> Child(bool first) const
    {
        switch (m_part) {
        case Part::Window:
            switch (m_kind) {
            case UIA_ToolBarControlTypeId:
                return Indexed(first ? NextButton(0, 1) : NextButton(Count() - 1, -1));
            case UIA_TabControlTypeId:
            case UIA_ListControlTypeId: return Indexed(first ? 0 : Count() - 1);
            case UIA_TreeControlTypeId: {
                HTREEITEM h = TreeNext(m_hwnd, TVGN_ROOT, nullptr);
                for (HTREEITEM n = h; !first && n != nullptr; n = TreeNext(m_hwnd, TVGN_NEXT, n))
                    h = n;
                return TreeTarget(h);
            }
            case UIA_MenuBarControlTypeId:
            case UIA_MenuControlTypeId: return MenuChild(Menu(), first);
            default: return std::nullopt;
            }
        case Part::TreeItem: {
            HTREEITEM h = TreeNext(m_hwnd, TVGN_CHILD, TreeItem());
            for (HTREEITEM n = h; !first && n != nullptr; n = TreeNext(m_hwnd, TVGN_NEXT, n))
                h = n;
            return TreeTarget(h);
        }
        case Part::MenuItem: {
            HMENU sub = GetSubMenu(m_menu, static_cast<int>(m_item));
            if (sub == nullptr) return std::nullopt;
            return MenuChild(sub, first);
        }
        default: return std::nullopt;
        }
    }
    std::optional<Target> Sibling(int step) const
    {
        const int at = static_cast<int>(m_item) + step;
        switch (m_part) {
        case Part::Button: return Indexed(NextButton(at, step));
        case Part::Tab:
        case Part::ListItem: return Indexed(at);
        case Part::TreeItem: {
            HTREEITEM h = TreeNext(m_hwnd, step > 0 ? TVGN_NEXT : TVGN_PREVIOUS, TreeItem());
            return TreeTarget(h);
        }
        case Part::MenuItem: {
            int i = NextMenuItem(m_menu, at, step);
            if (i < 0) return std::nullopt;
            return Target{Part::MenuItem, i, m_menu};
        }
        default: return std::nullopt;
        }
    }
    std::optional<Target> Parent() const
    {
        if (m_part == Part::Window) return std::nullopt;
        if (m_part == Part::TreeItem) {
            HTREEITEM up = TreeNext(m_hwnd, TVGN_PARENT, TreeItem());
            if (up != nullptr) return TreeTarget(up);
        }
        // A sub-menu's items lead back to the menu bar: the item that opens it is not known here.
        return Target{Part::Window, -1, nullptr};
    }

    // want: the property asked for, when only one is (0: all of them).
    bool ReadItem(Item* out, PROPERTYID want = 0) const
    {
        Item& it = *out;
        switch (m_part) {
        case Part::Button: {
            TBBUTTON tb{};
            if (!SendMessageW(m_hwnd, TB_GETBUTTON, static_cast<WPARAM>(m_item),
                              reinterpret_cast<LPARAM>(&tb)))
                return false;
            const bool check = (tb.fsStyle & BTNS_CHECK) != 0;
            it.type = check ? UIA_CheckBoxControlTypeId : UIA_ButtonControlTypeId;
            LRESULT n =
                SendMessageW(m_hwnd, TB_GETBUTTONTEXTW, static_cast<WPARAM>(tb.idCommand), 0);
            if (n > 0) {
                it.name.assign(static_cast<size_t>(n) + 1, u'\0');
                SendMessageW(m_hwnd, TB_GETBUTTONTEXTW, static_cast<WPARAM>(tb.idCommand),
                             reinterpret_cast<LPARAM>(it.name.data()));
                it.name.resize(static_cast<size_t>(n));
            }
            it.enabled = (tb.fsState & TBSTATE_ENABLED) != 0;
            it.offscreen = !IsWindowVisible(m_hwnd);
            if (check) it.toggle = (tb.fsState & TBSTATE_CHECKED) ? 1 : 0;
            it.command = tb.idCommand;
            return true;
        }
        case Part::Tab: {
            if (m_item >= Count()) return false;
            WCHAR text[256] = {};
            TCITEMW tc{};
            tc.mask = TCIF_TEXT;
            tc.pszText = text;
            tc.cchTextMax = 256;
            SendMessageW(m_hwnd, TCM_GETITEMW, static_cast<WPARAM>(m_item),
                         reinterpret_cast<LPARAM>(&tc));
            it.type = UIA_TabItemControlTypeId;
            it.name = text;
            it.offscreen = !IsWindowVisible(m_hwnd);
            it.selected = SendMessageW(m_hwnd, TCM_GETCURSEL, 0, 0) == m_item ? 1 : 0;
            return true;
        }
        case Part::ListItem: {
            if (m_item >= Count()) return false;
            const DWORD style = static_cast<DWORD>(GetWindowLongW(m_hwnd, GWL_STYLE));
            const bool strings =
                (style & LBS_HASSTRINGS) || !(style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE));
            LRESULT n = SendMessageW(m_hwnd, LB_GETTEXTLEN, static_cast<WPARAM>(m_item), 0);
            if (strings && n > 0) {
                it.name.assign(static_cast<size_t>(n) + 1, u'\0');
                n = SendMessageW(m_hwnd, LB_GETTEXT, static_cast<WPARAM>(m_item),
                                 reinterpret_cast<LPARAM>(it.name.data()));
                it.name.resize(n > 0 ? static_cast<size_t>(n) : 0);
            }
            it.type = UIA_ListItemControlTypeId;
            RECT rc{}, client{};
            GetClientRect(m_hwnd, &client);
            it.offscreen = !IsWindowVisible(m_hwnd) ||
                           SendMessageW(m_hwnd, LB_GETITEMRECT, static_cast<WPARAM>(m_item),
                                        reinterpret_cast<LPARAM>(&rc)) == LB_ERR ||
                           rc.bottom <= client.top || rc.top >= client.bottom;
            it.selected = SendMessageW(m_hwnd, LB_GETCURSEL, 0, 0) == m_item ? 1 : 0;
            return true;
        }
        case Part::TreeItem: {
            // Only what is asked for is read: a big outline is read item by item, property by
            // property.
            auto asked = [want](std::initializer_list<PROPERTYID> ids) {
                return want == 0 || std::find(ids.begin(), ids.end(), want) != ids.end();
            };
            WCHAR text[512] = {};
            TVITEMW tv{};
            tv.mask = TVIF_STATE | TVIF_CHILDREN | TVIF_HANDLE;
            if (asked({UIA_NamePropertyId})) tv.mask |= TVIF_TEXT;
            tv.hItem = TreeItem();
            tv.stateMask = TVIS_SELECTED | TVIS_EXPANDED;
            tv.pszText = text;
            tv.cchTextMax = 512;
            if (!SendMessageW(m_hwnd, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&tv))) return false;
            it.type = UIA_TreeItemControlTypeId;
            it.name = text;
            if (asked({UIA_ExpandCollapseExpandCollapseStatePropertyId})) {
                const bool parent =
                    tv.cChildren > 0 || TreeNext(m_hwnd, TVGN_CHILD, TreeItem()) != nullptr;
                it.expand = !parent                      ? ExpandCollapseState_LeafNode
                            : (tv.state & TVIS_EXPANDED) ? ExpandCollapseState_Expanded
                                                         : ExpandCollapseState_Collapsed;
            }
            if (!asked({UIA_SelectionItemIsSelectedPropertyId, UIA_HasKeyboardFocusPropertyId,
                        UIA_IsKeyboardFocusablePropertyId, UIA_LevelPropertyId,
                        UIA_IsOffscreenPropertyId}))
                return true;
            it.selected = TreeNext(m_hwnd, TVGN_CARET, nullptr) == TreeItem() ? 1 : 0;
            // Its depth, and whether a closed item above hides it.
            it.offscreen = !IsWindowVisible(m_hwnd);
            if (!asked({UIA_LevelPropertyId, UIA_IsOffscreenPropertyId})) return true;
            it.level = 1;
            for (HTREEITEM up = TreeNext(m_hwnd, TVGN_PARENT, TreeItem());
                 up != nullptr && it.level < 1000; up = TreeNext(m_hwnd, TVGN_PARENT, up)) {
                ++it.level;
                TVITEMW above{};
                above.mask = TVIF_STATE | TVIF_HANDLE;
                above.hItem = up;
                above.stateMask = TVIS_EXPANDED;
                if (SendMessageW(m_hwnd, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&above)) &&
                    !(above.state & TVIS_EXPANDED))
                    it.offscreen = true;
            }
            return true;
        }
        case Part::MenuItem: {
            const UINT state = MenuState();
            if (state == static_cast<UINT>(-1)) return false;
            std::u16string text = MenuText(m_menu, static_cast<int>(m_item));
            const size_t tab = text.find(u'\t');
            if (tab != std::u16string::npos) {
                it.shortcut = text.substr(tab + 1);
                text.resize(tab);
            }
            it.name = std::move(text);
            it.enabled = !(state & (MF_GRAYED | MF_DISABLED));
            const bool top = m_menu == GetMenu(m_hwnd);
            if (state & MF_POPUP) {
                it.type = UIA_MenuControlTypeId;
                it.expand = ExpandCollapseState_Collapsed;
            } else {
                it.type = UIA_MenuItemControlTypeId;
                // A radio item always has its mark's state; another only while it is checked.
                if ((state & MFT_RADIOCHECK) || (state & MF_CHECKED))
                    it.toggle = (state & MF_CHECKED) ? 1 : 0;
                it.command = static_cast<int>(GetMenuItemID(m_menu, static_cast<int>(m_item)));
            }
            // The drop-downs are shown only while they are open.
            RECT rc{};
            it.offscreen = !IsWindowVisible(m_hwnd) ||
                           !GetMenuItemRect(m_hwnd, m_menu, static_cast<UINT>(m_item), &rc) ||
                           (!top && rc.right <= rc.left);
            return true;
        }
        default: return false;
        }
    }

    bool ItemRect(RECT* rc) const
    {
        bool client = true;
        switch (m_part) {
        case Part::Window:
            if (m_kind == UIA_MenuBarControlTypeId) {
                HMENU menu = Menu();
                RECT first{}, last{};
                const int n = GetMenuItemCount(menu);
                if (n <= 0 || !GetMenuItemRect(m_hwnd, menu, 0, &first) ||
                    !GetMenuItemRect(m_hwnd, menu, static_cast<UINT>(n - 1), &last))
                    return false;
                RECT window{};
                GetWindowRect(m_hwnd, &window);
                *rc = RECT{window.left, first.top, window.right, last.bottom};
                return true;
            }
            return GetWindowRect(m_hwnd, rc) != FALSE;
        case Part::Button:
            if (!SendMessageW(m_hwnd, TB_GETITEMRECT, static_cast<WPARAM>(m_item),
                              reinterpret_cast<LPARAM>(rc)))
                return false;
            break;
        case Part::Tab:
            if (!SendMessageW(m_hwnd, TCM_GETITEMRECT, static_cast<WPARAM>(m_item),
                              reinterpret_cast<LPARAM>(rc)))
                return false;
            break;
        case Part::ListItem:
            if (SendMessageW(m_hwnd, LB_GETITEMRECT, static_cast<WPARAM>(m_item),
                             reinterpret_cast<LPARAM>(rc)) == LB_ERR)
                return false;
            break;
        case Part::TreeItem:
            *reinterpret_cast<HTREEITEM*>(rc) = TreeItem();
            if (!SendMessageW(m_hwnd, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(rc)))
                return false;
            break;
        case Part::MenuItem:
            // Menu rectangles are on the screen already.
            if (!GetMenuItemRect(m_hwnd, m_menu, static_cast<UINT>(m_item), rc)) return false;
            client = false;
            break;
        }
        if (client) {
            POINT origin{0, 0};
            ClientToScreen(m_hwnd, &origin);
            OffsetRect(rc, origin.x, origin.y);
        }
        return true;
    }

    HRESULT WindowProperty(PROPERTYID propertyId, VARIANT* pRetVal) const
    {
        switch (propertyId) {
        case UIA_ControlTypePropertyId: SetInt(pRetVal, m_kind); break;
        case UIA_NamePropertyId: return SetBstr(pRetVal, Name());
        case uia_internal::kDefaultSelectedKeyPropertyId: {
            LRESULT at = -1;
            if (m_kind == UIA_TreeControlTypeId) {
                HTREEITEM caret = TreeNext(m_hwnd, TVGN_CARET, nullptr);
                if (caret != nullptr)
                    return SetBstr(pRetVal, ItemKey(Part::TreeItem,
                                                    reinterpret_cast<INT_PTR>(caret), nullptr));
            } else if (m_kind == UIA_ListControlTypeId) {
                at = SendMessageW(m_hwnd, LB_GETCURSEL, 0, 0);
            } else if (m_kind == UIA_TabControlTypeId) {
                at = SendMessageW(m_hwnd, TCM_GETCURSEL, 0, 0);
            }
            if (at >= 0)
                return SetBstr(pRetVal,
                               ItemKey(m_kind == UIA_ListControlTypeId ? Part::ListItem : Part::Tab,
                                       at, nullptr));
            break;
        }
        case uia_internal::kDefaultWebViewPropertyId:
            if (m_kind == UIA_DocumentControlTypeId) SetBool(pRetVal, true);
            break;
        case UIA_IsEnabledPropertyId: SetBool(pRetVal, IsWindowEnabled(m_hwnd)); break;
        case UIA_IsPasswordPropertyId: SetBool(pRetVal, Secret()); break;
        case UIA_HasKeyboardFocusPropertyId:
            SetBool(pRetVal, m_kind != UIA_MenuBarControlTypeId && GetFocus() == m_hwnd);
            break;
        case UIA_IsKeyboardFocusablePropertyId:
            SetBool(pRetVal,
                    m_kind != UIA_TextControlTypeId && m_kind != UIA_GroupControlTypeId &&
                        m_kind != UIA_ToolBarControlTypeId && m_kind != UIA_WindowControlTypeId &&
                        m_kind != UIA_MenuBarControlTypeId && (!IsRebar() || ShowsChevron(m_hwnd)));
            break;
        case UIA_ToggleToggleStatePropertyId:
            if (m_kind == UIA_CheckBoxControlTypeId || m_kind == UIA_RadioButtonControlTypeId)
                SetInt(pRetVal, static_cast<int>(SendMessageW(m_hwnd, BM_GETCHECK, 0, 0)));
            break;
        case UIA_NativeWindowHandlePropertyId:
            SetInt(pRetVal, static_cast<int>(reinterpret_cast<UINT_PTR>(m_hwnd) & 0x7FFFFFFFu));
            break;
        case uia_internal::kDefaultWindowPropertyId:
            pRetVal->vt = VT_UI8;
            pRetVal->ullVal = reinterpret_cast<UINT_PTR>(m_hwnd);
            break;
        case UIA_IsOffscreenPropertyId:
            SetBool(pRetVal,
                    !IsWindowVisible(m_hwnd) ||
                        (m_kind == UIA_MenuBarControlTypeId && GetMenu(m_hwnd) == nullptr) ||
                        (IsRebar() && !ShowsChevron(m_hwnd)));
            break;
        case UIA_IsControlElementPropertyId:
        case UIA_IsContentElementPropertyId: SetBool(pRetVal, true); break;
        default: break;
        }
        return S_OK;
    }
    std::u16string Name() const
    {
        switch (m_kind) {
        case UIA_EditControlTypeId:
        case UIA_ComboBoxControlTypeId:
        case UIA_ListControlTypeId:
        case UIA_TreeControlTypeId:
        case UIA_TabControlTypeId: return LabelBefore(m_hwnd);
        case UIA_MenuBarControlTypeId: return {};
        case UIA_DocumentControlTypeId: {
            // A web page by its title, which has no mnemonic marks.
            std::u16string title = TextOf(m_hwnd);
            return title.empty() ? u"Page" : title;
        }
        default: return Spoken(TextOf(m_hwnd));
        }
    }

    std::atomic<ULONG> m_refs{1};
    const HWND m_hwnd;
    const int m_kind;
    const Part m_part;
    const INT_PTR m_item;
    const HMENU m_menu;
};

} // namespace

namespace uia_internal {

bool StandsInParent(HWND hwnd)
{
    HWND parent = GetParent(hwnd);
    return parent != nullptr && ComboEdit(parent) == hwnd;
}

IRawElementProviderSimple* NewDefaultProvider(HWND hwnd)
{
    if (!IsWindow(hwnd)) return nullptr;
    int kind = KindOf(hwnd);
    // A window of the program's own that holds a menu bar stands for it.
    if (kind == 0 && GetMenu(hwnd) != nullptr &&
        !(GetWindowLongW(hwnd, GWL_STYLE) & static_cast<LONG>(WS_CHILD)))
        kind = UIA_MenuBarControlTypeId;
    if (kind == 0) return nullptr;
    return new (std::nothrow) DefaultElement(hwnd, kind);
}

} // namespace uia_internal
