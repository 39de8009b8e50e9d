// The presenter's accessibility bridge. Each top-level window's drawing area has an accessible
// whose children are the UI Automation roots of the windows under it (asked for with
// WM_GETOBJECT the first time a client looks); each provider becomes an ATK object: its role from
// the control type, its name from UIA_NamePropertyId, its text (AtkText) from the text pattern's
// document range or the value pattern, its children from the fragment navigation. A structure
// change raised by a provider re-reads its children and says so (children-changed). Each
// element's place (AtkComponent) is its bounding rectangle.
//
// The ATK objects live on the presenter's thread; the providers are asked on their windows'
// threads, each question waiting a bounded time (a busy window gives an empty answer rather
// than a frozen desktop). The window threads never wait for the presenter here.
#include "platform/uia/PresenterAtk.h"

#include "platform/ui/DefaultObject.h"
#include "platform/ui/WebViewModule.h"
#include "platform/uia/UiaBridge.h"

#include <algorithm>
#include <chrono>
#include <gtk/gtk-a11y.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

using namespace uia_internal;

namespace {

constexpr DWORD kAskTimeoutMs = 1000;

std::string Utf8(const WCHAR* s, size_t n)
{
    glong written = 0;
    gchar* u = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(s), static_cast<glong>(n),
                               nullptr, &written, nullptr);
    std::string r = u != nullptr ? std::string(u, static_cast<size_t>(written)) : std::string();
    g_free(u);
    return r;
}

std::string TakeBstr(BSTR b)
{
    if (b == nullptr) return {};
    std::string r = Utf8(b, SysStringLen(b));
    SysFreeString(b);
    return r;
}

// A provider reference that may be dropped on any thread.
using ProviderRef = std::shared_ptr<IRawElementProviderSimple>;
ProviderRef Hold(IRawElementProviderSimple* counted)
{
    return ProviderRef(counted, [](IRawElementProviderSimple* p) {
        if (p != nullptr) p->Release();
    });
}

// What the bridge reads of an element, on its window's thread.
struct Props {
    ProviderRef provider;
    IUnknown* identity = nullptr; // not counted: only compared
    int controlType = 0;
    std::string name;
    bool textPattern = false;
    bool valuePattern = false;
    bool invokePattern = false;
    bool enabled = true;
    bool focusable = false;
    bool focused = false;
    bool offscreen = false;
    bool password = false; // what it holds is never handed out, only its marks
    bool webView = false;  // a web page: the browser's accessible stands under it
    int toggle = -1;       // -1: no check state; 0 off, 1 on, 2 neither
    int selected = -1;     // -1: cannot be selected; 0 no, 1 yes
    int expand = -1;       // -1: none; else an ExpandCollapseState
    int level = 0;         // a tree item's depth from 1; 0 none
    int live = 0;          // a LiveSetting: Assertive for what must be told at once (an alert)
    std::string shortcut;
    std::string itemKey;     // the same part of the same window keeps it (default elements only)
    std::string selectedKey; // a list's, tree's or tab row's selected item's key
    HWND window = nullptr;   // a window's own default element's window
};

VARIANT Property(IRawElementProviderSimple* p, PROPERTYID id)
{
    VARIANT v;
    VariantInit(&v);
    if (FAILED(p->GetPropertyValue(id, &v))) VariantClear(&v);
    return v;
}

Props ReadProps(const ProviderRef& provider)
{
    Props props;
    props.provider = provider;
    IRawElementProviderSimple* p = provider.get();
    IUnknown* identity = nullptr;
    if (SUCCEEDED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)))) {
        props.identity = identity;
        identity->Release();
    }
    IRawElementProviderSimple* host = nullptr;
    p->get_HostRawElementProvider(&host);
    // What the element does not say, its host (the window it stands on) may.
    for (IRawElementProviderSimple* source : {p, host}) {
        if (source == nullptr) continue;
        VARIANT type = Property(source, UIA_ControlTypePropertyId);
        if (props.controlType == 0 && type.vt == VT_I4) props.controlType = type.lVal;
        VariantClear(&type);
        VARIANT name = Property(source, UIA_NamePropertyId);
        if (props.name.empty() && name.vt == VT_BSTR)
            props.name = Utf8(name.bstrVal, SysStringLen(name.bstrVal));
        VariantClear(&name);
    }
    if (host != nullptr) host->Release();
    for (PATTERNID pattern : {UIA_TextPatternId, UIA_ValuePatternId, UIA_InvokePatternId}) {
        IUnknown* unk = nullptr;
        if (SUCCEEDED(p->GetPatternProvider(pattern, &unk)) && unk != nullptr) {
            (pattern == UIA_TextPatternId    ? props.textPattern
             : pattern == UIA_ValuePatternId ? props.valuePattern
                                             : props.invokePattern) = true;
            unk->Release();
        }
    }
    auto flag = [p](PROPERTYID id, bool* out) {
        VARIANT v = Property(p, id);
        if (v.vt == VT_BOOL) *out = v.boolVal != VARIANT_FALSE;
        VariantClear(&v);
    };
    flag(UIA_IsEnabledPropertyId, &props.enabled);
    flag(UIA_IsKeyboardFocusablePropertyId, &props.focusable);
    flag(UIA_HasKeyboardFocusPropertyId, &props.focused);
    flag(UIA_IsOffscreenPropertyId, &props.offscreen);
    flag(UIA_IsPasswordPropertyId, &props.password);
    flag(kDefaultWebViewPropertyId, &props.webView);
    auto integer = [p](PROPERTYID id, int* out) {
        VARIANT v = Property(p, id);
        if (v.vt == VT_I4) *out = v.lVal;
        if (v.vt == VT_BOOL) *out = v.boolVal != VARIANT_FALSE ? 1 : 0;
        VariantClear(&v);
    };
    auto text = [p](PROPERTYID id, std::string* out) {
        VARIANT v = Property(p, id);
        if (v.vt == VT_BSTR) *out = Utf8(v.bstrVal, SysStringLen(v.bstrVal));
        VariantClear(&v);
    };
    integer(UIA_ToggleToggleStatePropertyId, &props.toggle);
    integer(UIA_SelectionItemIsSelectedPropertyId, &props.selected);
    integer(UIA_ExpandCollapseExpandCollapseStatePropertyId, &props.expand);
    integer(UIA_LevelPropertyId, &props.level);
    integer(UIA_LiveSettingPropertyId, &props.live);
    text(UIA_AcceleratorKeyPropertyId, &props.shortcut);
    text(kDefaultItemKeyPropertyId, &props.itemKey);
    text(kDefaultSelectedKeyPropertyId, &props.selectedKey);
    VARIANT window = Property(p, kDefaultWindowPropertyId);
    if (window.vt == VT_UI8) props.window = reinterpret_cast<HWND>(window.ullVal);
    VariantClear(&window);
    return props;
}

// A fragment reference that may be dropped on any thread.
using FragmentRef = std::shared_ptr<IRawElementProviderFragment>;

// Children read in one visit to the window thread, and the one to go on from at the next.
struct ChildrenRead {
    std::vector<Props> children;
    FragmentRef next; // none: all read
};

// The children of provider from next on (the first child when none), for as long as a window
// thread may be kept: an element with thousands of children is read over many short visits.
ChildrenRead ReadChildren(const ProviderRef& provider, const FragmentRef& next)
{
    constexpr auto kVisit = std::chrono::milliseconds(20);
    const auto began = std::chrono::steady_clock::now();
    ChildrenRead read;
    IRawElementProviderFragment* child = nullptr;
    if (next) {
        child = next.get();
        child->AddRef();
    } else {
        IRawElementProviderFragment* fragment = nullptr;
        if (FAILED(provider->QueryInterface(IID_IRawElementProviderFragment,
                                            reinterpret_cast<void**>(&fragment))))
            return read;
        fragment->Navigate(NavigateDirection_FirstChild, &child);
        fragment->Release();
    }
    while (child != nullptr) {
        if (std::chrono::steady_clock::now() - began > kVisit) {
            read.next = FragmentRef(child, [](IRawElementProviderFragment* f) { f->Release(); });
            return read;
        }
        IRawElementProviderSimple* simple = nullptr;
        if (SUCCEEDED(child->QueryInterface(IID_IRawElementProviderSimple,
                                            reinterpret_cast<void**>(&simple))))
            read.children.push_back(ReadProps(Hold(simple)));
        IRawElementProviderFragment* after = nullptr;
        child->Navigate(NavigateDirection_NextSibling, &after);
        child->Release();
        child = after;
    }
    return read;
}

// ---------------------------------------------------------------------------------------------
// Text. A node's text is read piece by piece: a document's pieces are its pages (its children
// with a value), each read as the text range the document gives for it, with what stands
// between two pages; an element with text and no such children is one piece, its document
// range; a page is one piece, its range in its document. Every question about where words,
// lines and paragraphs lie goes to the text range provider (ExpandToEnclosingUnit), one page at
// a time; only sentences, which it does not know, come from Pango's breaks of the same text.

// A stretch of a piece's text in UTF-16 units (window threads) or characters (presenter).
struct Span {
    int start;
    int end;
};

// Counted interface pointers that release themselves.
template <typename T> class Com {
public:
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com()
    {
        if (p != nullptr) p->Release();
    }
    T** Out() { return &p; }
    T* operator->() const { return p; }
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }

private:
    T* p = nullptr;
};

template <typename T>
bool QueryPattern(IRawElementProviderSimple* element, PATTERNID id, REFIID iid, Com<T>* out)
{
    Com<IUnknown> unk;
    if (element == nullptr || FAILED(element->GetPatternProvider(id, unk.Out())) || !unk)
        return false;
    return SUCCEEDED(unk->QueryInterface(iid, reinterpret_cast<void**>(out->Out()))) && *out;
}

std::u16string RangeText(ITextRangeProvider* range)
{
    BSTR b = nullptr;
    if (FAILED(range->GetText(-1, &b)) || b == nullptr) return {};
    std::u16string text(b, SysStringLen(b));
    SysFreeString(b);
    return text;
}

// The range of a piece: the page's range in its document, or the document's whole range.
bool PieceRange(ITextProvider* tp, IRawElementProviderSimple* element, Com<ITextRangeProvider>* out)
{
    HRESULT hr = element != nullptr ? tp->RangeFromChild(element, out->Out())
                                    : tp->get_DocumentRange(out->Out());
    return SUCCEEDED(hr) && *out;
}

// The empty range at a place of a piece (UTF-16 units from its start).
bool RangeAt(ITextProvider* tp, IRawElementProviderSimple* element, int unit,
             Com<ITextRangeProvider>* out)
{
    if (!PieceRange(tp, element, out)) return false;
    ITextRangeProvider* r = out->get();
    r->MoveEndpointByRange(TextPatternRangeEndpoint_End, r, TextPatternRangeEndpoint_Start);
    int moved = 0;
    if (unit > 0) {
        r->MoveEndpointByUnit(TextPatternRangeEndpoint_End, TextUnit_Character, unit, &moved);
        r->MoveEndpointByRange(TextPatternRangeEndpoint_Start, r, TextPatternRangeEndpoint_End);
    }
    return true;
}

// Where an endpoint of a range stands from the start of the piece range (same page).
int Distance(ITextRangeProvider* range, TextPatternRangeEndpoint endpoint,
             ITextRangeProvider* piece)
{
    int d = 0;
    if (FAILED(range->CompareEndpoints(endpoint, piece, TextPatternRangeEndpoint_Start, &d)))
        return 0;
    return d;
}

struct PieceText {
    std::u16string text;
    std::u16string gap;         // between it and the next piece
    std::vector<int> blockEnds; // the line breaks (UTF-16 units) that end a block of its text
};

// Where the lines of a range end their blocks, as its provider tells; none when it cannot.
std::vector<int> BlockEnds(ITextRangeProvider* range)
{
    std::vector<int> ends;
    VARIANT v;
    VariantInit(&v);
    if (SUCCEEDED(range->GetAttributeValue(kLayerBlockEndsAttributeId, &v)) &&
        v.vt == (VT_ARRAY | VT_I4) && v.parray != nullptr) {
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(v.parray, 1, &lower);
        SafeArrayGetUBound(v.parray, 1, &upper);
        for (LONG i = lower; i <= upper; ++i) {
            LONG at = 0;
            if (SUCCEEDED(SafeArrayGetElement(v.parray, &i, &at))) ends.push_back(at);
        }
    }
    VariantClear(&v);
    return ends;
}

// The texts of the pieces from `from` on, for as long as a window thread may be kept (at least
// one piece): a large document is read over many short visits.
std::vector<PieceText> ReadPieces(IRawElementProviderSimple* owner,
                                  const std::vector<ProviderRef>& elements, size_t from)
{
    constexpr auto kVisit = std::chrono::milliseconds(20);
    const auto began = std::chrono::steady_clock::now();
    std::vector<PieceText> read;
    Com<ITextProvider> tp;
    if (!QueryPattern(owner, UIA_TextPatternId, IID_ITextProvider, &tp)) return read;
    const size_t count = std::max<size_t>(elements.size(), 1);
    for (size_t i = from; i < count; ++i) {
        IRawElementProviderSimple* element = elements.empty() ? nullptr : elements[i].get();
        Com<ITextRangeProvider> range;
        if (!PieceRange(tp.get(), element, &range)) break;
        PieceText piece{RangeText(range.get()), {}, BlockEnds(range.get())};
        Com<ITextRangeProvider> next;
        if (i + 1 < count && PieceRange(tp.get(), elements[i + 1].get(), &next)) {
            range->MoveEndpointByRange(TextPatternRangeEndpoint_Start, range.get(),
                                       TextPatternRangeEndpoint_End);
            range->MoveEndpointByRange(TextPatternRangeEndpoint_End, next.get(),
                                       TextPatternRangeEndpoint_Start);
            piece.gap = RangeText(range.get());
        }
        read.push_back(std::move(piece));
        if (std::chrono::steady_clock::now() - began > kVisit) break;
    }
    return read;
}

// The units (words, lines, paragraphs) of a piece of len UTF-16 units, as the provider expands
// an empty range at each place to them; gaps between words are no unit, empty lines are.
std::vector<Span> ReadUnits(IRawElementProviderSimple* owner, const ProviderRef& element,
                            TextUnit unit, int len)
{
    std::vector<Span> units;
    Com<ITextProvider> tp;
    if (!QueryPattern(owner, UIA_TextPatternId, IID_ITextProvider, &tp)) return units;
    Com<ITextRangeProvider> piece, cursor;
    if (!PieceRange(tp.get(), element.get(), &piece) ||
        !RangeAt(tp.get(), element.get(), 0, &cursor))
        return units;
    const bool emptyCounts = unit != TextUnit_Word;
    for (int at = 0; at <= len;) {
        Com<ITextRangeProvider> probe;
        if (FAILED(cursor->Clone(probe.Out())) || !probe) break;
        probe->ExpandToEnclosingUnit(unit);
        Span u{Distance(probe.get(), TextPatternRangeEndpoint_Start, piece.get()),
               Distance(probe.get(), TextPatternRangeEndpoint_End, piece.get())};
        u.start = std::clamp(u.start, 0, len);
        u.end = std::clamp(u.end, u.start, len);
        bool fresh = units.empty() || units.back().start != u.start;
        if (fresh && (u.end > u.start || (emptyCounts && u.start == at))) units.push_back(u);
        const int next = std::max(u.end, at) + 1;
        if (next > len) break;
        int moved = 0;
        cursor->MoveEndpointByUnit(TextPatternRangeEndpoint_End, TextUnit_Character, next - at,
                                   &moved);
        cursor->MoveEndpointByRange(TextPatternRangeEndpoint_Start, cursor.get(),
                                    TextPatternRangeEndpoint_End);
        at = next;
    }
    return units;
}

// A place in a node's text as the window thread knows it: a piece and a UTF-16 unit in it.
struct Place {
    int piece = -1;
    int unit = 0;
};

// Where an endpoint of a range lies among the pieces (binary search by comparing endpoints).
Place Locate(ITextProvider* tp, const std::vector<ProviderRef>& elements, ITextRangeProvider* range,
             TextPatternRangeEndpoint endpoint)
{
    if (elements.empty()) {
        Com<ITextRangeProvider> whole;
        if (!PieceRange(tp, nullptr, &whole)) return {};
        return Place{0, Distance(range, endpoint, whole.get())};
    }
    size_t lo = 0, hi = elements.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        Com<ITextRangeProvider> page;
        if (!PieceRange(tp, elements[mid].get(), &page)) return {};
        int before = 0, after = 0;
        range->CompareEndpoints(endpoint, page.get(), TextPatternRangeEndpoint_Start, &before);
        range->CompareEndpoints(endpoint, page.get(), TextPatternRangeEndpoint_End, &after);
        if (before < 0)
            hi = mid;
        else if (after > 0)
            lo = mid + 1;
        else
            return Place{static_cast<int>(mid), before};
    }
    return {};
}

// The range between two places; false when one cannot be made.
bool RangeBetween(ITextProvider* tp, const std::vector<ProviderRef>& elements, Place from, Place to,
                  Com<ITextRangeProvider>* out)
{
    auto element = [&elements](Place p) {
        return elements.empty() ? nullptr : elements[static_cast<size_t>(p.piece)].get();
    };
    Com<ITextRangeProvider> end;
    if (!RangeAt(tp, element(from), from.unit, out) || !RangeAt(tp, element(to), to.unit, &end))
        return false;
    (*out)->MoveEndpointByRange(TextPatternRangeEndpoint_End, end.get(),
                                TextPatternRangeEndpoint_Start);
    return true;
}

struct SelectionRead {
    bool known = false;
    Place start, end;
};

SelectionRead ReadSelection(IRawElementProviderSimple* owner,
                            const std::vector<ProviderRef>& elements)
{
    SelectionRead read;
    Com<ITextProvider> tp;
    SAFEARRAY* ranges = nullptr;
    if (!QueryPattern(owner, UIA_TextPatternId, IID_ITextProvider, &tp) ||
        FAILED(tp->GetSelection(&ranges)) || ranges == nullptr)
        return read;
    read.known = true;
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(ranges, 1, &lower);
    SafeArrayGetUBound(ranges, 1, &upper);
    if (upper >= lower) {
        IUnknown* item = nullptr;
        Com<ITextRangeProvider> range;
        if (SUCCEEDED(SafeArrayGetElement(ranges, &lower, &item)) && item != nullptr) {
            item->QueryInterface(IID_ITextRangeProvider, reinterpret_cast<void**>(range.Out()));
            item->Release();
        }
        if (range) {
            read.start = Locate(tp.get(), elements, range.get(), TextPatternRangeEndpoint_Start);
            read.end = Locate(tp.get(), elements, range.get(), TextPatternRangeEndpoint_End);
        }
    }
    SafeArrayDestroy(ranges);
    return read;
}

// The pieces of a node's text and what the bridge learnt of them; presenter thread only.
struct Piece {
    std::u16string text;
    std::u16string gap;
    glong start = 0;  // characters before the piece in the node's text
    glong length = 0; // its characters
    glong gapLength = 0;
    bool plain = true;                      // one UTF-16 unit per character
    std::map<int, std::vector<Span>> units; // by TextUnit, in characters
    std::vector<PangoLogAttr> breaks;
    std::vector<PangoLogAttr> sentenceBreaks; // with lines joined
    std::vector<int> blockEnds;               // line breaks that end a block (UTF-16 units)

    glong End() const { return start + length + gapLength; }
};

struct TextModel {
    bool set = false;                  // owner and elements decided
    bool complete = false;             // every piece read
    ProviderRef owner;                 // the element with the text pattern, null for a value only
    std::vector<ProviderRef> elements; // the pieces' elements; none: the owner's whole range
    std::vector<Piece> pieces;
    glong caret = 0;
    Span selected{0, 0}; // as last told to the listeners
};

// The value of an element with the value pattern; a password field's only as marks, whatever
// its provider gives.
std::string ReadValue(const ProviderRef& provider)
{
    Com<IValueProvider> vp;
    BSTR b = nullptr;
    if (!QueryPattern(provider.get(), UIA_ValuePatternId, IID_IValueProvider, &vp) ||
        FAILED(vp->get_Value(&b)))
        return {};
    VARIANT password = Property(provider.get(), UIA_IsPasswordPropertyId);
    const bool secret = password.vt == VT_BOOL && password.boolVal != VARIANT_FALSE;
    VariantClear(&password);
    if (!secret) return TakeBstr(b);
    std::string marks;
    for (UINT i = 0, n = b != nullptr ? SysStringLen(b) : 0; i < n; ++i)
        if (!(b[i] >= 0xDC00 && b[i] < 0xE000)) marks += "\u25CF";
    SysFreeString(b);
    return marks;
}

// The element's rectangle on the screen (layer pixels); empty when it has none.
UiaRect ReadRect(const ProviderRef& provider)
{
    UiaRect rect{0, 0, 0, 0};
    IRawElementProviderFragment* fragment = nullptr;
    if (SUCCEEDED(provider->QueryInterface(IID_IRawElementProviderFragment,
                                           reinterpret_cast<void**>(&fragment)))) {
        if (FAILED(fragment->get_BoundingRectangle(&rect))) rect = UiaRect{0, 0, 0, 0};
        fragment->Release();
    }
    return rect;
}

// Runs fn(provider) on the window's thread and hands back its result; none when the thread did
// not answer in time.
template <typename T, typename Fn>
std::optional<T> TryAsk(HWND hwnd, const ProviderRef& provider, Fn fn)
{
    auto answer = std::make_shared<T>();
    if (!CallOnWindowThread(
            hwnd, [answer, provider, fn] { *answer = fn(provider); }, kAskTimeoutMs))
        return std::nullopt;
    return std::move(*answer);
}

// The same with an empty answer for a thread that did not answer in time.
template <typename T, typename Fn> T Ask(HWND hwnd, const ProviderRef& provider, Fn fn)
{
    return TryAsk<T>(hwnd, provider, std::move(fn)).value_or(T{});
}

// ---------------------------------------------------------------------------------------------
// The ATK objects.

struct Node;

struct ZelvaneUiaNode {
    AtkObject parent;
    Node* node;
};
struct ZelvaneUiaNodeClass {
    AtkObjectClass parent_class;
};

// A count held on an accessible for the length of a piece of work: the listeners a signal
// reaches run at once and may drop what the bridge works on.
class Held {
public:
    explicit Held(gpointer obj) : p(obj != nullptr ? g_object_ref(obj) : nullptr) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held(Held&& other) noexcept : p(other.p) { other.p = nullptr; }
    Held& operator=(Held&&) = delete;
    ~Held()
    {
        if (p != nullptr) g_object_unref(p);
    }
    AtkObject* get() const { return static_cast<AtkObject*>(p); }

private:
    gpointer p;
};

struct AreaState {
    HWND top = nullptr;
    bool fetched = false;             // every window answered
    bool asked = false;               // a client looked (and may keep what it saw)
    std::vector<AtkObject*> children; // each counted
    bool busy = false;                // its children being worked out (see ChildList)
};
struct ZelvaneAreaAccessible {
    GtkWidgetAccessible parent;
    AreaState* state;
};
struct ZelvaneAreaAccessibleClass {
    GtkWidgetAccessibleClass parent_class;
};

struct ZelvaneArea {
    GtkDrawingArea parent;
    HWND top;
};
struct ZelvaneAreaClass {
    GtkDrawingAreaClass parent_class;
};

GType zelvane_uia_node_get_type();
GType zelvane_area_accessible_get_type();
GType zelvane_area_get_type();

struct Node {
    AtkObject* self = nullptr;
    HWND hwnd = nullptr; // whose thread answers for the element
    Props props;
    AtkRole role = ATK_ROLE_UNKNOWN;
    TextModel text;
    bool childrenKnown = false;
    std::vector<AtkObject*> children; // each counted
    bool childrenBusy = false;        // being worked out (see ChildList)
    bool defunct = false;
    std::string keybinding; // as last handed out
    // A document's: when its pages were last asked whether they are in view.
    std::chrono::steady_clock::time_point showingRead{};
    // An edit that tells its changes itself, where they happen: its value is not compared.
    bool tellsText = false;
    // A web page's: the browser's accessible of the page (counted), its last child, once the
    // browser made it; and whether a client was told how many children there are before.
    AtkObject* embedded = nullptr;
    bool countTold = false;
};

// Presenter thread only.
std::unordered_map<HWND, ZelvaneAreaAccessible*>& Areas()
{
    static auto* m = new std::unordered_map<HWND, ZelvaneAreaAccessible*>;
    return *m;
}
std::vector<Node*>& LiveNodes()
{
    static auto* v = new std::vector<Node*>;
    return *v;
}

Node* NodeOf(AtkObject* obj)
{
    return reinterpret_cast<ZelvaneUiaNode*>(obj)->node;
}

AtkRole RoleFor(int controlType, AtkObject* parent)
{
    switch (controlType) {
    case UIA_DocumentControlTypeId: return ATK_ROLE_DOCUMENT_FRAME;
    case UIA_PaneControlTypeId: return ATK_ROLE_PANEL;
    case UIA_ButtonControlTypeId: return ATK_ROLE_PUSH_BUTTON;
    case UIA_CheckBoxControlTypeId: return ATK_ROLE_CHECK_BOX;
    case UIA_RadioButtonControlTypeId: return ATK_ROLE_RADIO_BUTTON;
    case UIA_ComboBoxControlTypeId: return ATK_ROLE_COMBO_BOX;
    case UIA_EditControlTypeId: return ATK_ROLE_ENTRY;
    case UIA_HyperlinkControlTypeId: return ATK_ROLE_LINK;
    case UIA_TextControlTypeId: return ATK_ROLE_LABEL;
    case UIA_ListControlTypeId: return ATK_ROLE_LIST;
    case UIA_TreeControlTypeId: return ATK_ROLE_TREE;
    case UIA_TabControlTypeId: return ATK_ROLE_PAGE_TAB_LIST;
    case UIA_ToolBarControlTypeId: return ATK_ROLE_TOOL_BAR;
    case UIA_MenuControlTypeId: return ATK_ROLE_MENU;
    case UIA_MenuBarControlTypeId: return ATK_ROLE_MENU_BAR;
    case UIA_MenuItemControlTypeId: return ATK_ROLE_MENU_ITEM;
    case UIA_TabItemControlTypeId: return ATK_ROLE_PAGE_TAB;
    case UIA_ListItemControlTypeId: return ATK_ROLE_LIST_ITEM;
    case UIA_TreeItemControlTypeId: return ATK_ROLE_TREE_ITEM;
    case UIA_ProgressBarControlTypeId: return ATK_ROLE_PROGRESS_BAR;
    case UIA_GroupControlTypeId: return ATK_ROLE_PANEL;
    case UIA_WindowControlTypeId: return ATK_ROLE_DIALOG;
    case 0:
        // A part of a document with no type of its own is one of its pages.
        return parent != nullptr && atk_object_get_role(parent) == ATK_ROLE_DOCUMENT_FRAME
                   ? ATK_ROLE_PAGE
                   : ATK_ROLE_UNKNOWN;
    default: return ATK_ROLE_UNKNOWN;
    }
}

// An edit a person types into: its text changes and has a caret.
bool IsEditable(AtkRole role)
{
    return role == ATK_ROLE_ENTRY || role == ATK_ROLE_PASSWORD_TEXT;
}

AtkObject* NewNode(HWND hwnd, Props props, AtkObject* parent)
{
    auto* obj = static_cast<AtkObject*>(g_object_new(zelvane_uia_node_get_type(), nullptr));
    Node* n = NodeOf(obj);
    // A window's element read as another's child (a combo box's edit) keeps its own window: what
    // that window tells (its text, its caret, the focus) comes to it.
    n->hwnd = props.window != nullptr ? props.window : hwnd;
    n->role = RoleFor(props.controlType, parent);
    if (n->role == ATK_ROLE_ENTRY && props.password) n->role = ATK_ROLE_PASSWORD_TEXT;
    // A text to be told at once (a file that could not be opened) is an alert, as toolkits'
    // message areas are.
    if (n->role == ATK_ROLE_LABEL && props.live == Assertive) n->role = ATK_ROLE_ALERT;
    n->props = std::move(props);
    atk_object_set_parent(obj, parent);
    return obj;
}

// The node leaves the tree: it and its children drop their providers and say they are gone.
// The node that has the keyboard focus (counted); null when the focus is on none of them.
AtkObject*& Focused()
{
    static AtkObject* focused = nullptr;
    return focused;
}

// Moves the focus to obj (null: to no node) and tells the listeners, as GTK's own widgets do.
void FocusNode(AtkObject* obj, bool again = false)
{
    AtkObject* old = Focused();
    if (old == obj && obj != nullptr && again) {
        // Told once more: the toolkit's own focus went to the window's area meanwhile.
        atk_object_notify_state_change(obj, ATK_STATE_FOCUSED, TRUE);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        atk_focus_tracker_notify(obj);
        G_GNUC_END_IGNORE_DEPRECATIONS
        return;
    }
    if (old == obj) return;
    Focused() = obj != nullptr ? static_cast<AtkObject*>(g_object_ref(obj)) : nullptr;
    if (old != nullptr) {
        atk_object_notify_state_change(old, ATK_STATE_FOCUSED, FALSE);
        g_object_unref(old);
    }
    if (obj == nullptr) return;
    atk_object_notify_state_change(obj, ATK_STATE_FOCUSED, TRUE);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    atk_focus_tracker_notify(obj);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// Runs fn on the presenter's thread when it is next idle.
template <typename Fn> void OnPresenterThread(Fn fn)
{
    auto* heap = new Fn(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<Fn*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<Fn*>(p); });
}

// The top-level window whose area a node (or the area itself) hangs under; null once it left
// the tree.
HWND TopOf(AtkObject* obj)
{
    for (AtkObject* p = obj; p != nullptr; p = atk_object_get_parent(p))
        if (G_TYPE_CHECK_INSTANCE_TYPE(p, zelvane_area_accessible_get_type())) {
            auto* area = reinterpret_cast<ZelvaneAreaAccessible*>(p);
            return area->state != nullptr ? area->state->top : nullptr;
        }
    return nullptr;
}

void FocusAgain(HWND top, bool again);

// The focus goes where the window's keyboard focus is, once the tree holds what stands for it
// now (a document read anew, a book laid out again, an alert in place of a document).
void RefocusLater(AtkObject* obj)
{
    if (HWND top = TopOf(obj)) OnPresenterThread([top] { FocusAgain(top, false); });
}

void Detach(AtkObject* obj)
{
    Node* n = NodeOf(obj);
    if (n->defunct) return;
    Held hold(obj);
    if (Focused() == obj) {
        FocusNode(nullptr);
        RefocusLater(obj);
    }
    n->defunct = true;
    // Its listeners may ask for its children while they hear of each one going.
    std::vector<AtkObject*> children = std::move(n->children);
    n->children.clear();
    for (AtkObject* child : children) {
        Detach(child);
        g_object_unref(child);
    }
    if (AtkObject* page = std::exchange(n->embedded, nullptr)) {
        g_signal_emit_by_name(obj, "children-changed::remove",
                              static_cast<gint>(n->children.size()), page);
        g_object_unref(page);
    }
    n->props.provider.reset();
    n->props.identity = nullptr;
    atk_object_notify_state_change(obj, ATK_STATE_DEFUNCT, TRUE);
}

// What makes two readings the same element: the same object, or the same part of a standard
// control; empty for an element that cannot be told again.
std::string ElementKey(const Props& p)
{
    if (!p.itemKey.empty()) return p.itemKey;
    if (p.identity == nullptr) return {};
    return "@" + std::to_string(reinterpret_cast<uintptr_t>(p.identity));
}

// A parent's list of children and whether it is being worked out. While it is, nobody else
// changes it: the listeners of the signals sent meanwhile (an accessible made says who its parent
// is) may ask for the children again, and a second reading would go into a list about to be
// replaced.
struct ChildList {
    std::vector<AtkObject*>* items = nullptr;
    bool* busy = nullptr;
};
ChildList ChildrenOf(AtkObject* parent)
{
    if (G_TYPE_CHECK_INSTANCE_TYPE(parent, zelvane_uia_node_get_type())) {
        Node* n = NodeOf(parent);
        return ChildList{&n->children, &n->childrenBusy};
    }
    auto* area = reinterpret_cast<ZelvaneAreaAccessible*>(parent);
    if (area->state == nullptr) return {};
    return ChildList{&area->state->children, &area->state->busy};
}

// Replaces a parent's children by what was read, keeping the objects of elements still there,
// and then tells the parent's listeners what left and what came. Looked up by key: a tree's
// thousands of items are matched in one pass. The new list is in place before anyone hears of
// it; the listeners, who may drop the last count on the parent or on a child, or read the list
// again, are told from copies that hold their own counts. False (nothing done) while the list
// is being worked out already.
bool UpdateChildren(AtkObject* parent, HWND hwnd, std::vector<Props> fresh)
{
    Held holdParent(parent);
    ChildList list = ChildrenOf(parent);
    if (list.items == nullptr || *list.busy) return false;
    *list.busy = true;
    std::unordered_map<std::string, AtkObject*> kept;
    for (AtkObject* o : *list.items) {
        std::string key = ElementKey(NodeOf(o)->props);
        if (!key.empty()) kept.emplace(std::move(key), o);
    }
    std::vector<AtkObject*> result;
    std::vector<bool> added;
    for (Props& p : fresh) {
        std::string key = ElementKey(p);
        auto old = key.empty() ? kept.end() : kept.find(key);
        if (old != kept.end()) {
            result.push_back(static_cast<AtkObject*>(g_object_ref(old->second)));
            kept.erase(old);
            added.push_back(false);
        } else {
            result.push_back(NewNode(hwnd, std::move(p), parent));
            added.push_back(true);
        }
    }
    std::vector<AtkObject*> was = std::move(*list.items);
    *list.items = result;
    *list.busy = false;
    // From here on only the copies are used: the list may change under any signal.
    std::unordered_map<AtkObject*, bool> staying;
    for (AtkObject* o : result)
        staying.emplace(o, true);
    std::vector<std::pair<gint, Held>> gone, came;
    for (size_t i = was.size(); i-- > 0;) {
        if (staying.count(was[i]) == 0) gone.emplace_back(static_cast<gint>(i), Held(was[i]));
        g_object_unref(was[i]);
    }
    for (size_t i = 0; i < result.size(); ++i)
        if (added[i]) came.emplace_back(static_cast<gint>(i), Held(result[i]));
    for (auto& [index, obj] : gone) {
        g_signal_emit_by_name(parent, "children-changed::remove", index, obj.get());
        Detach(obj.get());
    }
    for (auto& [index, obj] : came)
        g_signal_emit_by_name(parent, "children-changed::add", index, obj.get());
    // The focus stood on the parent, or nowhere, while what it goes to was not there yet.
    if (!came.empty() && (Focused() == nullptr || Focused() == parent)) RefocusLater(parent);
    return true;
}

void FetchChildren(AtkObject* obj)
{
    Held hold(obj);
    Node* n = NodeOf(obj);
    if (n->defunct || !n->props.provider) return;
    if (n->childrenBusy) {
        // Asked again while its children are being worked out: once that is done.
        g_object_ref(obj);
        OnPresenterThread([obj] {
            Held again(obj);
            g_object_unref(obj);
            if (NodeOf(obj)->childrenKnown) FetchChildren(obj);
        });
        return;
    }
    std::vector<Props> fresh;
    FragmentRef next;
    do {
        std::optional<ChildrenRead> read =
            TryAsk<ChildrenRead>(n->hwnd, n->props.provider, [next](const ProviderRef& provider) {
                return ReadChildren(provider, next);
            });
        // A window too busy to answer leaves the children as they were known, to be asked again.
        if (!read || n->defunct) return;
        for (Props& p : read->children)
            fresh.push_back(std::move(p));
        next = std::move(read->next);
    } while (next);
    if (n->childrenKnown) {
        UpdateChildren(obj, n->hwnd, std::move(fresh));
        return;
    }
    n->childrenBusy = true;
    std::vector<AtkObject*> made;
    for (Props& p : fresh)
        made.push_back(NewNode(n->hwnd, std::move(p), obj));
    n->children = std::move(made);
    n->childrenKnown = true;
    n->childrenBusy = false;
}

// --- Text, on the presenter's side -----------------------------------------------------------

glong CharCount(const std::u16string& s)
{
    glong n = 0;
    for (size_t i = 0; i < s.size(); ++i, ++n)
        if (s[i] >= 0xD800 && s[i] < 0xDC00 && i + 1 < s.size()) ++i;
    return n;
}

// Characters to UTF-16 units of a text and back.
int UnitOfChar(const std::u16string& s, bool plain, glong c)
{
    if (plain) return static_cast<int>(std::clamp<glong>(c, 0, static_cast<glong>(s.size())));
    size_t i = 0;
    for (glong n = 0; n < c && i < s.size(); ++n)
        i += s[i] >= 0xD800 && s[i] < 0xDC00 && i + 1 < s.size() ? 2 : 1;
    return static_cast<int>(i);
}
glong CharOfUnit(const std::u16string& s, bool plain, int u)
{
    if (plain) return std::clamp<glong>(u, 0, static_cast<glong>(s.size()));
    return CharCount(
        s.substr(0, static_cast<size_t>(std::clamp<int>(u, 0, static_cast<int>(s.size())))));
}

glong TotalChars(const TextModel& t)
{
    return t.pieces.empty() ? 0 : t.pieces.back().End();
}

// The piece holding a character (the last one for the text's end); -1 when there is none.
int PieceAt(const TextModel& t, glong offset)
{
    auto it = std::upper_bound(t.pieces.begin(), t.pieces.end(), offset,
                               [](glong o, const Piece& p) { return o < p.start; });
    if (it == t.pieces.begin()) return -1;
    return static_cast<int>(it - t.pieces.begin()) - 1;
}

void AddPiece(TextModel& t, PieceText read)
{
    Piece p;
    p.start = TotalChars(t);
    p.text = std::move(read.text);
    p.gap = std::move(read.gap);
    p.blockEnds = std::move(read.blockEnds);
    p.length = CharCount(p.text);
    p.gapLength = CharCount(p.gap);
    p.plain = p.length == static_cast<glong>(p.text.size());
    t.pieces.push_back(std::move(p));
}

// A value's text as the one piece of a node's text.
PieceText ValuePiece(const std::string& value)
{
    glong written = 0;
    gunichar2* wide = g_utf8_to_utf16(value.c_str(), -1, nullptr, &written, nullptr);
    PieceText piece;
    if (wide != nullptr) piece.text.assign(reinterpret_cast<char16_t*>(wide), written);
    g_free(wide);
    return piece;
}

// Decides where the node's text comes from (once its children are known).
void DecideText(Node* n)
{
    TextModel& t = n->text;
    if (t.set || n->defunct || !n->props.provider) return;
    t.set = true;
    if (n->props.textPattern) {
        t.owner = n->props.provider;
        if (!n->childrenKnown) FetchChildren(n->self);
        for (AtkObject* child : n->children)
            if (NodeOf(child)->props.valuePattern)
                t.elements.push_back(NodeOf(child)->props.provider);
        return;
    }
    AtkObject* parent = atk_object_get_parent(n->self);
    if (parent != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(parent, zelvane_uia_node_get_type()) &&
        NodeOf(parent)->props.textPattern && NodeOf(parent)->props.provider) {
        // A page: a piece of its document's text.
        t.owner = NodeOf(parent)->props.provider;
        t.elements.push_back(n->props.provider);
    }
}

// Reads more of the node's text, for at most about budget; true when it is whole. An answer
// that did not come in time leaves the text as far as it was, to be read on at the next call.
bool ReadText(Node* n, std::chrono::milliseconds budget)
{
    DecideText(n);
    TextModel& t = n->text;
    if (t.complete || n->defunct || !n->props.provider) return t.complete;
    if (!t.owner) {
        std::optional<std::string> value = TryAsk<std::string>(
            n->hwnd, n->props.provider, [](const ProviderRef& p) { return ReadValue(p); });
        if (!value) return false;
        AddPiece(t, ValuePiece(*value));
        t.complete = true;
        return true;
    }
    const auto until = std::chrono::steady_clock::now() + budget;
    const size_t count = std::max<size_t>(t.elements.size(), 1);
    while (t.pieces.size() < count) {
        const size_t from = t.pieces.size();
        std::vector<ProviderRef> elements = t.elements;
        std::optional<std::vector<PieceText>> read = TryAsk<std::vector<PieceText>>(
            n->hwnd, t.owner, [elements, from](const ProviderRef& owner) {
                return ReadPieces(owner.get(), elements, from);
            });
        if (!read || read->empty()) return false;
        for (PieceText& piece : *read)
            AddPiece(t, std::move(piece));
        if (std::chrono::steady_clock::now() > until) break;
    }
    t.complete = t.pieces.size() >= count;
    return t.complete;
}

// How long one question may read text before it answers with what it has.
constexpr auto kTextBudget = std::chrono::milliseconds(4000);

TextModel& Text(Node* n)
{
    if (!n->text.complete) ReadText(n, kTextBudget);
    return n->text;
}

// Pango's breaks of a piece's text. For sentences a line's end inside a block is a space: a
// sentence wrapped over lines is one sentence. The end of a block (a paragraph's last line, a
// heading, the line before a displayed one) and an empty line still end one.
const std::vector<PangoLogAttr>& Breaks(Piece& p, bool sentences = false)
{
    std::vector<PangoLogAttr>& breaks = sentences ? p.sentenceBreaks : p.breaks;
    if (breaks.empty()) {
        std::u16string text = p.text;
        if (sentences) {
            std::vector<bool> ends(text.size(), false);
            for (int at : p.blockEnds)
                if (at >= 0 && static_cast<size_t>(at) < text.size())
                    ends[static_cast<size_t>(at)] = true;
            for (size_t i = 0; i < text.size(); ++i)
                if (text[i] == u'\n' && !ends[i] &&
                    (i + 1 >= text.size() || text[i + 1] != u'\n') &&
                    (i == 0 || text[i - 1] != u'\n'))
                    text[i] = u' ';
        }
        std::string utf8 = Utf8(text.data(), text.size());
        breaks.resize(static_cast<size_t>(p.length) + 1);
        pango_get_log_attrs(utf8.c_str(), static_cast<int>(utf8.size()), -1,
                            pango_language_get_default(), breaks.data(),
                            static_cast<int>(breaks.size()));
    }
    return breaks;
}

// The piece's units in characters from its start; read from the provider on first use.
const std::vector<Span>& Units(Node* n, int k, TextUnit unit)
{
    Piece& p = n->text.pieces[static_cast<size_t>(k)];
    auto found = p.units.find(unit);
    if (found != p.units.end()) return found->second;
    std::vector<Span> chars;
    if (n->text.owner) {
        ProviderRef element =
            n->text.elements.empty() ? ProviderRef() : n->text.elements[static_cast<size_t>(k)];
        const int len = static_cast<int>(p.text.size());
        std::optional<std::vector<Span>> units = TryAsk<std::vector<Span>>(
            n->hwnd, n->text.owner, [element, unit, len](const ProviderRef& owner) {
                return ReadUnits(owner.get(), element, unit, len);
            });
        if (!units) {
            static const std::vector<Span> none;
            return none;
        }
        for (Span u : *units)
            chars.push_back(Span{static_cast<int>(CharOfUnit(p.text, p.plain, u.start)),
                                 static_cast<int>(CharOfUnit(p.text, p.plain, u.end))});
    } else {
        // A value without a text provider: lines end at "\n", words are Pango's.
        glong at = 0;
        std::u16string::size_type i = 0;
        for (glong c = 0; c <= p.length; ++c) {
            bool end = c == p.length || p.text[i] == u'\n';
            if (end && unit != TextUnit_Word) {
                chars.push_back(Span{static_cast<int>(at), static_cast<int>(c)});
                at = c + 1;
            }
            if (c < p.length) i += p.text[i] >= 0xD800 && p.text[i] < 0xDC00 ? 2 : 1;
        }
        if (unit == TextUnit_Word) {
            const std::vector<PangoLogAttr>& breaks = Breaks(p);
            int start = -1;
            for (int c = 0; c <= p.length; ++c) {
                if (breaks[static_cast<size_t>(c)].is_word_end && start >= 0) {
                    chars.push_back(Span{start, c});
                    start = -1;
                }
                if (breaks[static_cast<size_t>(c)].is_word_start) start = c;
            }
        }
    }
    return p.units.emplace(unit, std::move(chars)).first->second;
}

// The places in piece k where a boundary of the kind stands, from the node's start, with the
// piece's own start and end.
std::vector<glong> Boundaries(Node* n, int k, AtkTextBoundary boundary)
{
    Piece& p = n->text.pieces[static_cast<size_t>(k)];
    std::vector<glong> at{p.start, p.End()};
    auto units = [&](TextUnit unit, bool ends) {
        for (Span u : Units(n, k, unit))
            at.push_back(p.start + (ends ? u.end : u.start));
    };
    switch (boundary) {
    case ATK_TEXT_BOUNDARY_WORD_START: units(TextUnit_Word, false); break;
    case ATK_TEXT_BOUNDARY_WORD_END: units(TextUnit_Word, true); break;
    case ATK_TEXT_BOUNDARY_LINE_START: units(TextUnit_Line, false); break;
    case ATK_TEXT_BOUNDARY_LINE_END: units(TextUnit_Line, true); break;
    case ATK_TEXT_BOUNDARY_SENTENCE_START:
    case ATK_TEXT_BOUNDARY_SENTENCE_END: {
        const std::vector<PangoLogAttr>& breaks =
            Breaks(n->text.pieces[static_cast<size_t>(k)], true);
        for (size_t c = 0; c < breaks.size(); ++c)
            if (boundary == ATK_TEXT_BOUNDARY_SENTENCE_START ? breaks[c].is_sentence_start
                                                             : breaks[c].is_sentence_end)
                at.push_back(p.start + static_cast<glong>(c));
        break;
    }
    default: break;
    }
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    return at;
}

struct Segment {
    glong start;
    glong end;
};

// The stretch between two boundaries of the kind that holds the character at offset.
Segment SegmentAt(Node* n, glong offset, AtkTextBoundary boundary)
{
    const glong total = TotalChars(n->text);
    if (offset >= total) return Segment{total, total};
    if (boundary == ATK_TEXT_BOUNDARY_CHAR) return Segment{offset, offset + 1};
    const int k = PieceAt(n->text, offset);
    if (k < 0) return Segment{total, total};
    std::vector<glong> at = Boundaries(n, k, boundary);
    auto next = std::upper_bound(at.begin(), at.end(), offset);
    if (next == at.begin() || next == at.end()) return Segment{offset, offset};
    return Segment{*(next - 1), *next};
}

std::string TextBetween(const TextModel& t, glong start, glong end)
{
    std::string out;
    for (int k = std::max(PieceAt(t, start), 0); k < static_cast<int>(t.pieces.size()); ++k) {
        const Piece& p = t.pieces[static_cast<size_t>(k)];
        if (p.start >= end) break;
        auto take = [&](const std::u16string& s, bool plain, glong from) {
            glong a = std::max(start, from) - from;
            glong b = std::min(end, from + CharCount(s)) - from;
            if (b <= a) return;
            int ua = UnitOfChar(s, plain, a);
            int ub = UnitOfChar(s, plain, b);
            out += Utf8(s.data() + ua, static_cast<size_t>(ub - ua));
        };
        take(p.text, p.plain, p.start);
        take(p.gap, CharCount(p.gap) == static_cast<glong>(p.gap.size()), p.start + p.length);
    }
    return out;
}

// A character offset of the node's text as the window thread's place, and back.
Place PlaceOf(const TextModel& t, glong offset)
{
    int k = PieceAt(t, offset);
    if (k < 0) return Place{t.pieces.empty() ? -1 : 0, 0};
    const Piece& p = t.pieces[static_cast<size_t>(k)];
    return Place{k, UnitOfChar(p.text, p.plain, std::min(offset - p.start, p.length))};
}
glong OffsetOf(const TextModel& t, Place place)
{
    if (place.piece < 0 || static_cast<size_t>(place.piece) >= t.pieces.size()) return -1;
    const Piece& p = t.pieces[static_cast<size_t>(place.piece)];
    return p.start + CharOfUnit(p.text, p.plain, place.unit);
}

// --- ZelvaneUiaNode ---------------------------------------------------------------------------

const gchar* NodeGetName(AtkObject* obj)
{
    Node* n = NodeOf(obj);
    return n->props.name.empty() ? nullptr : n->props.name.c_str();
}

AtkRole NodeGetRole(AtkObject* obj)
{
    return NodeOf(obj)->role;
}

// A web page's node takes the browser's accessible of the page as its last child once the
// browser made it (the view is made on the presenter's thread a moment after its window); a
// client that counted the children before hears of it.
// The page's places are the browser's answers (a reader asks the web process itself), which
// it takes from where its view stands on the display: the view is told the window that shows
// its picture each time, as the node may have been embedded before it was under an area.
GtkWidget* AreaWidgetOf(AtkObject* obj);
void Embed(AtkObject* obj)
{
    Node* n = NodeOf(obj);
    if (!n->props.webView || n->defunct) return;
    if (n->embedded == nullptr) {
        auto* page = static_cast<AtkObject*>(ui_internal::WebViewAccessible(n->hwnd));
        if (page == nullptr) return;
        n->embedded = static_cast<AtkObject*>(g_object_ref(page));
        atk_object_set_parent(page, obj);
        if (n->countTold)
            g_signal_emit_by_name(obj, "children-changed::add",
                                  static_cast<gint>(n->children.size()), page);
    }
    GtkWidget* area = AreaWidgetOf(obj);
    if (area != nullptr && gtk_widget_get_window(area) != nullptr)
        ui_internal::WebViewShownIn(n->hwnd, gtk_widget_get_window(area));
}

gint NodeGetNChildren(AtkObject* obj)
{
    Node* n = NodeOf(obj);
    if (!n->childrenKnown) FetchChildren(obj);
    Embed(obj);
    n->countTold = true;
    return static_cast<gint>(n->children.size()) + (n->embedded != nullptr ? 1 : 0);
}

AtkObject* NodeRefChild(AtkObject* obj, gint i)
{
    Node* n = NodeOf(obj);
    if (!n->childrenKnown) FetchChildren(obj);
    Embed(obj);
    if (i >= 0 && static_cast<size_t>(i) == n->children.size() && n->embedded != nullptr)
        return static_cast<AtkObject*>(g_object_ref(n->embedded));
    if (i < 0 || static_cast<size_t>(i) >= n->children.size()) return nullptr;
    return static_cast<AtkObject*>(g_object_ref(n->children[static_cast<size_t>(i)]));
}

gint NodeGetIndexInParent(AtkObject* obj)
{
    AtkObject* parent = atk_object_get_parent(obj);
    const std::vector<AtkObject*>* list = nullptr;
    if (parent != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(parent, zelvane_uia_node_get_type()))
        list = &NodeOf(parent)->children;
    else if (parent != nullptr &&
             G_TYPE_CHECK_INSTANCE_TYPE(parent, zelvane_area_accessible_get_type()) &&
             reinterpret_cast<ZelvaneAreaAccessible*>(parent)->state != nullptr)
        list = &reinterpret_cast<ZelvaneAreaAccessible*>(parent)->state->children;
    if (list == nullptr) return -1;
    auto it = std::find(list->begin(), list->end(), obj);
    return it == list->end() ? -1 : static_cast<gint>(it - list->begin());
}

// A page shows while it is in view, which scrolling changes without a word: its document's
// pages are asked again, all in one visit, when a state is read a while after the last time.
void ReadShowing(Node* doc)
{
    constexpr auto kFresh = std::chrono::milliseconds(250);
    const auto now = std::chrono::steady_clock::now();
    if (doc->defunct || now - doc->showingRead < kFresh || doc->children.empty()) return;
    doc->showingRead = now;
    std::vector<ProviderRef> pages;
    for (AtkObject* c : doc->children)
        pages.push_back(NodeOf(c)->props.provider);
    std::optional<std::vector<bool>> offscreen =
        TryAsk<std::vector<bool>>(doc->hwnd, doc->props.provider, [pages](const ProviderRef&) {
            std::vector<bool> off;
            for (const ProviderRef& p : pages) {
                VARIANT v = p ? Property(p.get(), UIA_IsOffscreenPropertyId) : VARIANT{};
                off.push_back(v.vt == VT_BOOL && v.boolVal != VARIANT_FALSE);
                VariantClear(&v);
            }
            return off;
        });
    if (!offscreen || offscreen->size() != doc->children.size()) return;
    for (size_t i = 0; i < doc->children.size(); ++i)
        if (NodeOf(doc->children[i])->props.provider == pages[i])
            NodeOf(doc->children[i])->props.offscreen = (*offscreen)[i];
}

AtkStateSet* NodeRefStateSet(AtkObject* obj)
{
    AtkStateSet* set = atk_state_set_new();
    if (NodeOf(obj)->defunct) {
        atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
        return set;
    }
    Node* n = NodeOf(obj);
    AtkObject* parent = atk_object_get_parent(obj);
    if (n->role == ATK_ROLE_PAGE && parent != nullptr &&
        G_TYPE_CHECK_INSTANCE_TYPE(parent, zelvane_uia_node_get_type()))
        ReadShowing(NodeOf(parent));
    const Props& props = n->props;
    if (!props.offscreen || n->role == ATK_ROLE_PAGE)
        atk_state_set_add_state(set, ATK_STATE_VISIBLE);
    if (!props.offscreen) atk_state_set_add_state(set, ATK_STATE_SHOWING);
    if (props.enabled) {
        atk_state_set_add_state(set, ATK_STATE_ENABLED);
        atk_state_set_add_state(set, ATK_STATE_SENSITIVE);
    }
    const AtkRole role = NodeOf(obj)->role;
    if (props.textPattern || (props.valuePattern && !IsEditable(role)))
        atk_state_set_add_state(set, ATK_STATE_READ_ONLY);
    if (IsEditable(role)) {
        atk_state_set_add_state(set, ATK_STATE_EDITABLE);
        atk_state_set_add_state(set, ATK_STATE_SINGLE_LINE);
    }
    if (role == ATK_ROLE_DOCUMENT_FRAME || props.focusable)
        atk_state_set_add_state(set, ATK_STATE_FOCUSABLE);
    // A tree's or list's items are read when a client asks for them, not walked ahead by the
    // desktop's bridge: an outline may have thousands.
    if (role == ATK_ROLE_TREE || role == ATK_ROLE_LIST)
        atk_state_set_add_state(set, ATK_STATE_MANAGES_DESCENDANTS);
    if (Focused() == obj) atk_state_set_add_state(set, ATK_STATE_FOCUSED);
    if (props.toggle >= 0) {
        atk_state_set_add_state(set, ATK_STATE_CHECKABLE);
        if (props.toggle == 1) atk_state_set_add_state(set, ATK_STATE_CHECKED);
        if (props.toggle == 2) atk_state_set_add_state(set, ATK_STATE_INDETERMINATE);
    }
    if (props.selected >= 0) {
        atk_state_set_add_state(set, ATK_STATE_SELECTABLE);
        if (props.selected == 1) atk_state_set_add_state(set, ATK_STATE_SELECTED);
    }
    if (props.expand >= 0 && props.expand != ExpandCollapseState_LeafNode) {
        atk_state_set_add_state(set, ATK_STATE_EXPANDABLE);
        if (props.expand != ExpandCollapseState_Collapsed)
            atk_state_set_add_state(set, ATK_STATE_EXPANDED);
    }
    return set;
}

// A tree item says how deep it stands, as toolkits' trees do.
AtkAttributeSet* NodeGetAttributes(AtkObject* obj)
{
    const int level = NodeOf(obj)->props.level;
    if (level <= 0) return nullptr;
    auto* attribute = static_cast<AtkAttribute*>(g_malloc(sizeof(AtkAttribute)));
    attribute->name = g_strdup("level");
    attribute->value = g_strdup_printf("%d", level);
    return g_slist_prepend(nullptr, attribute);
}

// The drawing area a node hangs under; null once it left the tree.
GtkWidget* AreaWidgetOf(AtkObject* obj)
{
    for (AtkObject* p = atk_object_get_parent(obj); p != nullptr; p = atk_object_get_parent(p))
        if (G_TYPE_CHECK_INSTANCE_TYPE(p, zelvane_area_accessible_get_type()))
            return gtk_accessible_get_widget(GTK_ACCESSIBLE(p));
    return nullptr;
}

// --- AtkText ----------------------------------------------------------------------------------

Node* TextNode(AtkText* text)
{
    return NodeOf(ATK_OBJECT(text));
}

gchar* TextGetText(AtkText* text, gint start, gint end)
{
    TextModel& t = Text(TextNode(text));
    const glong total = TotalChars(t);
    glong e = end < 0 || end > total ? total : end;
    glong s = std::clamp<glong>(start, 0, e);
    return g_strdup(TextBetween(t, s, e).c_str());
}

gint TextGetCharacterCount(AtkText* text)
{
    return static_cast<gint>(TotalChars(Text(TextNode(text))));
}

gunichar TextGetCharacterAtOffset(AtkText* text, gint offset)
{
    TextModel& t = Text(TextNode(text));
    if (offset < 0 || offset >= TotalChars(t)) return 0;
    std::string c = TextBetween(t, offset, offset + 1);
    return c.empty() ? 0 : g_utf8_get_char(c.c_str());
}

gchar* SegmentText(Node* n, Segment seg, gint* start, gint* end)
{
    *start = static_cast<gint>(seg.start);
    *end = static_cast<gint>(seg.end);
    return g_strdup(TextBetween(n->text, seg.start, seg.end).c_str());
}

gchar* TextGetTextAtOffset(AtkText* text, gint offset, AtkTextBoundary boundary, gint* start,
                           gint* end)
{
    Node* n = TextNode(text);
    Text(n);
    return SegmentText(n, SegmentAt(n, std::max(offset, 0), boundary), start, end);
}

gchar* TextGetTextBeforeOffset(AtkText* text, gint offset, AtkTextBoundary boundary, gint* start,
                               gint* end)
{
    Node* n = TextNode(text);
    Text(n);
    Segment at = SegmentAt(n, std::max(offset, 0), boundary);
    Segment before = at.start > 0 ? SegmentAt(n, at.start - 1, boundary) : Segment{0, 0};
    return SegmentText(n, before, start, end);
}

gchar* TextGetTextAfterOffset(AtkText* text, gint offset, AtkTextBoundary boundary, gint* start,
                              gint* end)
{
    Node* n = TextNode(text);
    const glong total = TotalChars(Text(n));
    Segment at = SegmentAt(n, std::max(offset, 0), boundary);
    Segment after = at.end < total ? SegmentAt(n, at.end, boundary) : Segment{total, total};
    return SegmentText(n, after, start, end);
}

// The unit of the kind that holds the character, or the one before it when none does.
gchar* TextGetStringAtOffset(AtkText* text, gint offset, AtkTextGranularity granularity,
                             gint* start, gint* end)
{
    Node* n = TextNode(text);
    TextModel& t = Text(n);
    const glong total = TotalChars(t);
    *start = *end = -1;
    if (offset < 0 || offset > total) return nullptr;
    if (granularity == ATK_TEXT_GRANULARITY_CHAR)
        return SegmentText(n, Segment{offset, std::min<glong>(offset + 1, total)}, start, end);
    if (granularity == ATK_TEXT_GRANULARITY_SENTENCE) {
        Segment s = SegmentAt(n, offset, ATK_TEXT_BOUNDARY_SENTENCE_START);
        Segment e = SegmentAt(n, std::max<glong>(s.start, 0), ATK_TEXT_BOUNDARY_SENTENCE_END);
        return SegmentText(n, Segment{s.start, std::max(e.end, s.start)}, start, end);
    }
    const int k = PieceAt(t, std::min<glong>(offset, std::max<glong>(total - 1, 0)));
    if (k < 0) return SegmentText(n, Segment{offset, offset}, start, end);
    const TextUnit unit = granularity == ATK_TEXT_GRANULARITY_WORD   ? TextUnit_Word
                          : granularity == ATK_TEXT_GRANULARITY_LINE ? TextUnit_Line
                                                                     : TextUnit_Paragraph;
    const glong base = t.pieces[static_cast<size_t>(k)].start;
    const glong local = offset - base;
    Segment found{offset, offset};
    for (Span u : Units(n, k, unit)) {
        if (u.start > local) break;
        found = Segment{base + u.start, base + u.end};
        // A line holds its "\n"; a word only its letters and digits.
        if (local < u.end || (unit != TextUnit_Word && local == u.end)) break;
    }
    return SegmentText(n, found, start, end);
}

// Screen rectangles (layer pixels) in ATK's units of the coordinates asked for.
void ToAtk(GtkWidget* area, double x, double y, double w, double h, AtkCoordType coords, gint* ox,
           gint* oy, gint* ow, gint* oh)
{
    const int scale = std::max(1, gtk_widget_get_scale_factor(area));
    *ox = static_cast<gint>(x) / scale;
    *oy = static_cast<gint>(y) / scale;
    *ow = static_cast<gint>(w) / scale;
    *oh = static_cast<gint>(h) / scale;
    if (coords == ATK_XY_SCREEN) return;
    GdkWindow* top = gtk_widget_get_window(gtk_widget_get_toplevel(area));
    int tx = 0, ty = 0;
    if (top != nullptr) gdk_window_get_origin(top, &tx, &ty);
    *ox -= tx;
    *oy -= ty;
}

// An edit's text is its value, one piece, and the edit itself answers where its characters and
// its selection are.
bool IsEditText(const Node* n)
{
    return !n->text.owner && IsEditable(n->role) && n->props.valuePattern;
}

// The UTF-16 unit of an edit's character offset, and back.
int EditUnit(const TextModel& t, glong offset)
{
    return t.pieces.empty() ? 0 : UnitOfChar(t.pieces[0].text, t.pieces[0].plain, offset);
}
glong EditOffset(const TextModel& t, size_t unit)
{
    if (t.pieces.empty()) return 0;
    const Piece& p = t.pieces[0];
    return CharOfUnit(p.text, p.plain, static_cast<int>(std::min(unit, p.text.size())));
}

// The screen rectangles of an edit's characters between two offsets, one for each.
std::vector<UiaRect> EditRects(Node* n, glong start, glong end)
{
    const TextModel& t = n->text;
    std::vector<int> units;
    for (glong c = std::max<glong>(start, 0); c < end && c <= TotalChars(t) && units.size() < 4096;
         ++c)
        units.push_back(EditUnit(t, c));
    const HWND hwnd = n->hwnd;
    return Ask<std::vector<UiaRect>>(hwnd, n->props.provider, [hwnd, units](const ProviderRef&) {
        std::vector<UiaRect> rects;
        for (int u : units) {
            RECT r{};
            if (!ui_internal::EditCharacterRect(hwnd, static_cast<size_t>(u), &r)) break;
            rects.push_back(UiaRect{static_cast<double>(r.left), static_cast<double>(r.top),
                                    static_cast<double>(r.right - r.left),
                                    static_cast<double>(r.bottom - r.top)});
        }
        return rects;
    });
}

// The rectangles of the text between two offsets, one per line and page.
std::vector<UiaRect> RangeRects(Node* n, glong start, glong end)
{
    TextModel& t = Text(n);
    if (IsEditText(n) && t.complete) return EditRects(n, start, end);
    if (!t.owner || t.pieces.empty()) return {};
    Place from = PlaceOf(t, start), to = PlaceOf(t, end);
    std::vector<ProviderRef> elements = t.elements;
    return Ask<std::vector<UiaRect>>(
        n->hwnd, t.owner, [elements, from, to](const ProviderRef& owner) {
            std::vector<UiaRect> rects;
            Com<ITextProvider> tp;
            Com<ITextRangeProvider> range;
            SAFEARRAY* values = nullptr;
            if (!QueryPattern(owner.get(), UIA_TextPatternId, IID_ITextProvider, &tp) ||
                !RangeBetween(tp.get(), elements, from, to, &range) ||
                FAILED(range->GetBoundingRectangles(&values)) || values == nullptr)
                return rects;
            LONG lower = 0, upper = -1;
            SafeArrayGetLBound(values, 1, &lower);
            SafeArrayGetUBound(values, 1, &upper);
            for (LONG i = lower; i + 3 <= upper; i += 4) {
                double v[4] = {};
                for (LONG j = 0; j < 4; ++j) {
                    LONG at = i + j;
                    SafeArrayGetElement(values, &at, &v[j]);
                }
                rects.push_back(UiaRect{v[0], v[1], v[2], v[3]});
            }
            SafeArrayDestroy(values);
            return rects;
        });
}

void TextGetCharacterExtents(AtkText* text, gint offset, gint* x, gint* y, gint* width,
                             gint* height, AtkCoordType coords)
{
    *x = *y = *width = *height = -1;
    Node* n = TextNode(text);
    GtkWidget* area = AreaWidgetOf(ATK_OBJECT(text));
    if (area == nullptr || offset < 0 || offset > TotalChars(Text(n))) return;
    std::vector<UiaRect> rects = RangeRects(n, offset, glong{offset} + 1);
    if (rects.empty()) return;
    ToAtk(area, rects[0].left, rects[0].top, rects[0].width, rects[0].height, coords, x, y, width,
          height);
}

void TextGetRangeExtents(AtkText* text, gint start, gint end, AtkCoordType coords,
                         AtkTextRectangle* rect)
{
    rect->x = rect->y = rect->width = rect->height = -1;
    Node* n = TextNode(text);
    GtkWidget* area = AreaWidgetOf(ATK_OBJECT(text));
    const glong total = TotalChars(Text(n));
    if (area == nullptr || start < 0 || end <= start || start >= total) return;
    std::vector<UiaRect> rects = RangeRects(n, start, std::min<glong>(end, total));
    if (rects.empty()) return;
    double l = rects[0].left, tp = rects[0].top, r = l + rects[0].width, b = tp + rects[0].height;
    for (const UiaRect& u : rects) {
        l = std::min(l, u.left);
        tp = std::min(tp, u.top);
        r = std::max(r, u.left + u.width);
        b = std::max(b, u.top + u.height);
    }
    ToAtk(area, l, tp, r - l, b - tp, coords, &rect->x, &rect->y, &rect->width, &rect->height);
}

gint TextGetOffsetAtPoint(AtkText* text, gint x, gint y, AtkCoordType coords)
{
    Node* n = TextNode(text);
    GtkWidget* area = AreaWidgetOf(ATK_OBJECT(text));
    TextModel& t = Text(n);
    const bool edit = IsEditText(n) && t.complete;
    if (area == nullptr || (!edit && (!t.owner || t.pieces.empty()))) return -1;
    // A client may send any point; one far beyond every screen holds no text, and its sums
    // would not fit the toolkit's numbers.
    constexpr gint64 kFarthest = gint64{1} << 24;
    gint64 sx = x, sy = y;
    if (coords != ATK_XY_SCREEN) {
        GdkWindow* top = gtk_widget_get_window(gtk_widget_get_toplevel(area));
        int tx = 0, ty = 0;
        if (top != nullptr) gdk_window_get_origin(top, &tx, &ty);
        sx += tx;
        sy += ty;
    }
    if (sx < -kFarthest || sx > kFarthest || sy < -kFarthest || sy > kFarthest) return -1;
    const int scale = std::max(1, gtk_widget_get_scale_factor(area));
    // The middle of the device pixel under the toolkit's point.
    UiaPoint point{static_cast<double>(sx * scale + scale / 2),
                   static_cast<double>(sy * scale + scale / 2)};
    if (edit) {
        // The character whose box holds the point, as a toolkit's entry answers.
        const std::vector<UiaRect> boxes = EditRects(n, 0, TotalChars(t));
        for (size_t i = 0; i < boxes.size(); ++i) {
            const UiaRect& b = boxes[i];
            if (b.left <= point.x && point.x < b.left + b.width && b.top <= point.y &&
                point.y < b.top + b.height)
                return static_cast<gint>(i);
        }
        return -1;
    }
    std::vector<ProviderRef> elements = t.elements;
    Place place = Ask<Place>(n->hwnd, t.owner, [elements, point](const ProviderRef& owner) {
        Com<ITextProvider> tp;
        Com<ITextRangeProvider> range;
        if (!QueryPattern(owner.get(), UIA_TextPatternId, IID_ITextProvider, &tp) ||
            FAILED(tp->RangeFromPoint(point, range.Out())) || !range)
            return Place{};
        return Locate(tp.get(), elements, range.get(), TextPatternRangeEndpoint_Start);
    });
    glong offset = OffsetOf(t, place);
    return offset >= 0 ? static_cast<gint>(offset) : -1;
}

// Makes the text between two offsets the selection (an empty one: none); false when the window
// did not do it.
bool SelectBetween(Node* n, glong start, glong end)
{
    TextModel& t = Text(n);
    if (IsEditText(n) && t.complete) {
        const HWND hwnd = n->hwnd;
        const int from = EditUnit(t, start), to = EditUnit(t, end);
        return Ask<bool>(hwnd, n->props.provider, [hwnd, from, to](const ProviderRef&) {
            SendMessageW(hwnd, EM_SETSEL, static_cast<WPARAM>(from), static_cast<LPARAM>(to));
            return true;
        });
    }
    if (!t.owner || t.pieces.empty()) return false;
    Place from = PlaceOf(t, start), to = PlaceOf(t, end);
    std::vector<ProviderRef> elements = t.elements;
    return Ask<bool>(n->hwnd, t.owner, [elements, from, to](const ProviderRef& owner) {
        Com<ITextProvider> tp;
        Com<ITextRangeProvider> range;
        return QueryPattern(owner.get(), UIA_TextPatternId, IID_ITextProvider, &tp) &&
               RangeBetween(tp.get(), elements, from, to, &range) && SUCCEEDED(range->Select());
    });
}

// The selection as the window has it now, in the node's offsets; empty: none, and where the
// window reads.
Segment CurrentSelection(Node* n)
{
    TextModel& t = Text(n);
    if (IsEditText(n) && t.complete) {
        const HWND hwnd = n->hwnd;
        const auto [from, to] =
            Ask<std::pair<DWORD, DWORD>>(hwnd, n->props.provider, [hwnd](const ProviderRef&) {
                DWORD a = 0, b = 0;
                SendMessageW(hwnd, EM_GETSEL, reinterpret_cast<WPARAM>(&a),
                             reinterpret_cast<LPARAM>(&b));
                return std::pair<DWORD, DWORD>{a, b};
            });
        if (to <= from) return Segment{t.caret, t.caret};
        return Segment{EditOffset(t, from), EditOffset(t, to)};
    }
    if (!t.owner || t.pieces.empty()) return Segment{0, 0};
    std::vector<ProviderRef> elements = t.elements;
    SelectionRead read = Ask<SelectionRead>(n->hwnd, t.owner, [elements](const ProviderRef& owner) {
        return ReadSelection(owner.get(), elements);
    });
    glong s = OffsetOf(t, read.start), e = OffsetOf(t, read.end);
    if (!read.known || s < 0 || e < s) return Segment{t.caret, t.caret};
    return Segment{s, e};
}

bool IsEmpty(Segment s)
{
    return s.end <= s.start;
}

gint TextGetCaretOffset(AtkText* text)
{
    return static_cast<gint>(TextNode(text)->text.caret);
}

gboolean TextSetCaretOffset(AtkText* text, gint offset)
{
    Node* n = TextNode(text);
    TextModel& t = Text(n);
    glong at = std::clamp<glong>(offset, 0, TotalChars(t));
    // The caret of a document that cannot be edited stands where a selection would start; one
    // set elsewhere ends the selection.
    bool hadSelection = !IsEmpty(CurrentSelection(n));
    if (hadSelection && !SelectBetween(n, at, at)) return FALSE;
    if (t.caret != at) {
        t.caret = at;
        g_signal_emit_by_name(n->self, "text-caret-moved", static_cast<gint>(at));
    }
    if (hadSelection) g_signal_emit_by_name(n->self, "text-selection-changed");
    return TRUE;
}

gint TextGetNSelections(AtkText* text)
{
    return IsEmpty(CurrentSelection(TextNode(text))) ? 0 : 1;
}

gchar* TextGetSelection(AtkText* text, gint i, gint* start, gint* end)
{
    Node* n = TextNode(text);
    Segment s = CurrentSelection(n);
    *start = *end = 0;
    if (i != 0 || IsEmpty(s)) return nullptr;
    return SegmentText(n, s, start, end);
}

// The selection set from outside, and what the listeners are told of it.
gboolean ApplySelection(Node* n, glong start, glong end)
{
    TextModel& t = Text(n);
    const glong total = TotalChars(t);
    start = std::clamp<glong>(start, 0, total);
    end = std::clamp<glong>(end, start, total);
    if (!SelectBetween(n, start, end)) return FALSE;
    t.selected = Span{static_cast<int>(start), static_cast<int>(end)};
    g_signal_emit_by_name(n->self, "text-selection-changed");
    if (t.caret != end) {
        t.caret = end;
        g_signal_emit_by_name(n->self, "text-caret-moved", static_cast<gint>(end));
    }
    return TRUE;
}

gboolean TextAddSelection(AtkText* text, gint start, gint end)
{
    Node* n = TextNode(text);
    // One selection at a time, as the window has.
    if (!IsEmpty(CurrentSelection(n)) || end <= start) return FALSE;
    return ApplySelection(n, start, end);
}

gboolean TextRemoveSelection(AtkText* text, gint i)
{
    Node* n = TextNode(text);
    if (i != 0 || IsEmpty(CurrentSelection(n))) return FALSE;
    return ApplySelection(n, n->text.caret, n->text.caret);
}

gboolean TextSetSelection(AtkText* text, gint i, gint start, gint end)
{
    if (i != 0 || end <= start) return FALSE;
    return ApplySelection(TextNode(text), start, end);
}

void ComponentGetExtents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height,
                         AtkCoordType coordType)
{
    *x = *y = *width = *height = 0;
    AtkObject* obj = ATK_OBJECT(component);
    Node* n = NodeOf(obj);
    GtkWidget* area = AreaWidgetOf(obj);
    if (n->defunct || !n->props.provider || area == nullptr) return;
    UiaRect r = Ask<UiaRect>(n->hwnd, n->props.provider, ReadRect);
    ToAtk(area, r.left, r.top, r.width, r.height, coordType, x, y, width, height);
}

void zelvane_uia_node_component_init(AtkComponentIface* iface)
{
    iface->get_extents = ComponentGetExtents;
}

// --- AtkAction: what can be pressed has one action -------------------------------------------

gint ActionGetNActions(AtkAction* action)
{
    return NodeOf(ATK_OBJECT(action))->props.invokePattern ? 1 : 0;
}

// A button is clicked; a link or an item of a list is activated, as toolkits name those.
const gchar* ActionGetName(AtkAction* action, gint i)
{
    const Node* n = NodeOf(ATK_OBJECT(action));
    if (i != 0 || !n->props.invokePattern) return nullptr;
    return n->role == ATK_ROLE_LINK || n->role == ATK_ROLE_LIST_ITEM ? "activate" : "click";
}

gboolean ActionDoAction(AtkAction* action, gint i)
{
    Node* n = NodeOf(ATK_OBJECT(action));
    if (i != 0 || n->defunct || !n->props.invokePattern) return FALSE;
    return Ask<bool>(n->hwnd, n->props.provider, [](const ProviderRef& p) {
        Com<IInvokeProvider> invoke;
        return QueryPattern(p.get(), UIA_InvokePatternId, IID_IInvokeProvider, &invoke) &&
               SUCCEEDED(invoke->Invoke());
    });
}

// The shortcut a menu item shows, in the toolkits' "mnemonic;path;shortcut" form.
const gchar* ActionGetKeybinding(AtkAction* action, gint i)
{
    Node* n = NodeOf(ATK_OBJECT(action));
    if (i != 0 || n->props.shortcut.empty()) return nullptr;
    n->keybinding = ";;" + n->props.shortcut;
    return n->keybinding.c_str();
}

void zelvane_uia_node_action_init(AtkActionIface* iface)
{
    iface->get_n_actions = ActionGetNActions;
    iface->get_name = ActionGetName;
    iface->get_keybinding = ActionGetKeybinding;
    iface->do_action = ActionDoAction;
}

void zelvane_uia_node_text_init(AtkTextIface* iface)
{
    iface->get_text = TextGetText;
    iface->get_character_count = TextGetCharacterCount;
    iface->get_character_at_offset = TextGetCharacterAtOffset;
    iface->get_caret_offset = TextGetCaretOffset;
    iface->set_caret_offset = TextSetCaretOffset;
    iface->get_text_at_offset = TextGetTextAtOffset;
    iface->get_text_before_offset = TextGetTextBeforeOffset;
    iface->get_text_after_offset = TextGetTextAfterOffset;
    iface->get_string_at_offset = TextGetStringAtOffset;
    iface->get_character_extents = TextGetCharacterExtents;
    iface->get_range_extents = TextGetRangeExtents;
    iface->get_offset_at_point = TextGetOffsetAtPoint;
    iface->get_n_selections = TextGetNSelections;
    iface->get_selection = TextGetSelection;
    iface->add_selection = TextAddSelection;
    iface->remove_selection = TextRemoveSelection;
    iface->set_selection = TextSetSelection;
}

G_DEFINE_TYPE_WITH_CODE(ZelvaneUiaNode, zelvane_uia_node, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_TEXT, zelvane_uia_node_text_init)
                            G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, zelvane_uia_node_action_init)
                                G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT,
                                                      zelvane_uia_node_component_init))

void zelvane_uia_node_init(ZelvaneUiaNode* self)
{
    self->node = new Node;
    self->node->self = ATK_OBJECT(self);
    LiveNodes().push_back(self->node);
}

void NodeFinalize(GObject* obj)
{
    Node* n = NodeOf(ATK_OBJECT(obj));
    auto& live = LiveNodes();
    live.erase(std::remove(live.begin(), live.end(), n), live.end());
    for (AtkObject* child : n->children)
        g_object_unref(child);
    if (n->embedded != nullptr) g_object_unref(n->embedded);
    delete n;
    G_OBJECT_CLASS(zelvane_uia_node_parent_class)->finalize(obj);
}

void zelvane_uia_node_class_init(ZelvaneUiaNodeClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = NodeFinalize;
    AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
    atk->get_name = NodeGetName;
    atk->get_role = NodeGetRole;
    atk->get_n_children = NodeGetNChildren;
    atk->ref_child = NodeRefChild;
    atk->get_index_in_parent = NodeGetIndexInParent;
    atk->ref_state_set = NodeRefStateSet;
    atk->get_attributes = NodeGetAttributes;
}

// --- The area's accessible --------------------------------------------------------------------

// Where the focus last went under each top-level window: told again when the window's area
// takes the toolkit's focus (a dialog shown after its field took the focus).
struct FocusPlace {
    HWND hwnd;
    LONG child;
    std::vector<HWND> within; // the windows under hwnd, in their order
};
std::unordered_map<HWND, FocusPlace>& LastFocus()
{
    static auto* m = new std::unordered_map<HWND, FocusPlace>;
    return *m;
}

void FocusIn(HWND top, const FocusPlace& place, bool again);

// Tells where the focus last went under top, when its window is still there.
void FocusAgain(HWND top, bool again)
{
    auto it = LastFocus().find(top);
    if (it != LastFocus().end() && IsWindow(it->second.hwnd)) {
        FocusPlace place = it->second;
        FocusIn(top, place, again);
    }
}

// Whether a client ever read a window's elements: then windows are read as they come.
bool& ReaderSeen()
{
    static bool seen = false;
    return seen;
}

void FetchRoots(ZelvaneAreaAccessible* area)
{
    Held hold(area);
    AreaState* s = area->state;
    if (s == nullptr || s->fetched || s->top == nullptr || s->busy) return;
    s->busy = true;
    // Windows too busy to answer in time are asked again at the next question; those that did
    // answer are kept.
    bool complete = false;
    std::vector<AtkObject*> came;
    auto known = [](const std::vector<AtkObject*>& list, IUnknown* id) {
        return std::any_of(list.begin(), list.end(),
                           [id](AtkObject* c) { return NodeOf(c)->props.identity == id; });
    };
    for (const RootProvider& r : CollectRootProviders(s->top, kAskTimeoutMs, &complete)) {
        ProviderRef provider = Hold(r.provider);
        std::optional<Props> props = TryAsk<Props>(r.hwnd, provider, ReadProps);
        if (!props) {
            complete = false;
            continue;
        }
        IUnknown* id = props->identity;
        if (!props->provider || known(s->children, id) || known(came, id)) continue;
        came.push_back(NewNode(r.hwnd, std::move(*props), ATK_OBJECT(area)));
    }
    const gint first = static_cast<gint>(s->children.size());
    s->children.insert(s->children.end(), came.begin(), came.end());
    const bool told = s->asked;
    s->asked = true;
    s->fetched = complete;
    s->busy = false;
    // Read for the first time: the focus may have gone into the window before anyone read it (a
    // window shown with its document focused); it stands where it is, and is told once.
    if (!told) {
        HWND top = s->top;
        OnPresenterThread([top] { FocusAgain(top, false); });
        return;
    }
    // Clients that read the area before keep what they read: they hear of what came late.
    std::vector<Held> copies;
    for (AtkObject* c : came)
        copies.emplace_back(c);
    for (size_t i = 0; i < copies.size(); ++i)
        g_signal_emit_by_name(area, "children-changed::add", first + static_cast<gint>(i),
                              copies[i].get());
}

gint AreaGetNChildren(AtkObject* obj)
{
    ReaderSeen() = true;
    auto* area = reinterpret_cast<ZelvaneAreaAccessible*>(obj);
    FetchRoots(area);
    return area->state != nullptr ? static_cast<gint>(area->state->children.size()) : 0;
}

AtkObject* AreaRefChild(AtkObject* obj, gint i)
{
    ReaderSeen() = true;
    auto* area = reinterpret_cast<ZelvaneAreaAccessible*>(obj);
    FetchRoots(area);
    if (area->state == nullptr || i < 0 || static_cast<size_t>(i) >= area->state->children.size())
        return nullptr;
    return static_cast<AtkObject*>(g_object_ref(area->state->children[static_cast<size_t>(i)]));
}

gboolean AreaFocused(GtkWidget* widget, GdkEvent*, gpointer);

void AreaInitialize(AtkObject* obj, gpointer data)
{
    ATK_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(obj)))->initialize(obj, data);
    auto* area = reinterpret_cast<ZelvaneAreaAccessible*>(obj);
    area->state->top = reinterpret_cast<ZelvaneArea*>(data)->top;
    Areas()[area->state->top] = area;
}

G_DEFINE_TYPE(ZelvaneAreaAccessible, zelvane_area_accessible, GTK_TYPE_WIDGET_ACCESSIBLE)

void zelvane_area_accessible_init(ZelvaneAreaAccessible* self)
{
    self->state = new AreaState;
}

void AreaFinalize(GObject* obj)
{
    auto* area = reinterpret_cast<ZelvaneAreaAccessible*>(obj);
    AreaState* state = area->state;
    area->state = nullptr;
    auto it = Areas().find(state->top);
    if (it != Areas().end() && it->second == area) {
        Areas().erase(it);
        LastFocus().erase(state->top);
    }
    std::vector<AtkObject*> children = std::move(state->children);
    delete state;
    for (AtkObject* child : children) {
        Detach(child);
        g_object_unref(child);
    }
    G_OBJECT_CLASS(zelvane_area_accessible_parent_class)->finalize(obj);
}

void zelvane_area_accessible_class_init(ZelvaneAreaAccessibleClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = AreaFinalize;
    AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
    atk->initialize = AreaInitialize;
    atk->get_n_children = AreaGetNChildren;
    atk->ref_child = AreaRefChild;
}

G_DEFINE_TYPE(ZelvaneArea, zelvane_area, GTK_TYPE_DRAWING_AREA)

void zelvane_area_init(ZelvaneArea* self)
{
    self->top = nullptr;
}

void zelvane_area_class_init(ZelvaneAreaClass* klass)
{
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass),
                                         zelvane_area_accessible_get_type());
    gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(klass), ATK_ROLE_FILLER);
}

// --- What the core says, brought to the presenter's thread -----------------------------------

// The roots of the area of top with the window hwnd's replaced by held (none: gone).
void ReplaceRoot(HWND top, HWND hwnd, const ProviderRef& held)
{
    auto it = Areas().find(top);
    if (it == Areas().end()) return;
    Held hold(it->second);
    ZelvaneAreaAccessible* area = it->second;
    AreaState* s = area->state;
    if (!s->fetched && s->children.empty()) return;
    // The area's roots as they are now: this window's replaced (or gone), the others kept.
    // A window's menu bar, read beside the window's own element, stays while the window does.
    std::vector<Props> fresh;
    Props props;
    if (held) props = Ask<Props>(hwnd, held, ReadProps);
    for (AtkObject* child : s->children) {
        const Node* c = NodeOf(child);
        if (c->hwnd != hwnd ||
            (held && c->role == ATK_ROLE_MENU_BAR && c->props.identity != props.identity))
            fresh.push_back(c->props);
    }
    if (props.provider) fresh.push_back(std::move(props));
    // Being read right now (a listener asked while it heard something): once that is done.
    if (!UpdateChildren(ATK_OBJECT(area), hwnd, std::move(fresh)))
        OnPresenterThread([top, hwnd, held] { ReplaceRoot(top, hwnd, held); });
}

void RootChanged(HWND top, HWND hwnd, IRawElementProviderSimple* provider)
{
    ProviderRef held = provider != nullptr ? Hold(provider) : ProviderRef();
    OnPresenterThread([top, hwnd, held] { ReplaceRoot(top, hwnd, held); });
}

void ChildrenInvalidated(IUnknown* identity)
{
    OnPresenterThread([identity] {
        // Re-reading one element's children may end others: each is looked at again first.
        std::vector<Held> nodes;
        for (Node* n : LiveNodes())
            if (!n->defunct && n->childrenKnown && n->props.identity == identity)
                nodes.emplace_back(n->self);
        for (const Held& obj : nodes)
            if (!NodeOf(obj.get())->defunct) FetchChildren(obj.get());
    });
}

// The selection of a text node changed in its window: where it is now, and the caret at its end.
void SelectionChanged(Node* n)
{
    TextModel& t = n->text;
    if (!t.complete) {
        // Offsets are known once the text is: until then only that it changed.
        g_signal_emit_by_name(n->self, "text-selection-changed");
        return;
    }
    // The caret goes where the window reads: the selection's end, or with none the page read.
    Segment now = CurrentSelection(n);
    Span selected =
        IsEmpty(now) ? Span{0, 0} : Span{static_cast<int>(now.start), static_cast<int>(now.end)};
    if (selected.start != t.selected.start || selected.end != t.selected.end) {
        t.selected = selected;
        g_signal_emit_by_name(n->self, "text-selection-changed");
    }
    if (t.caret != now.end) {
        t.caret = now.end;
        g_signal_emit_by_name(n->self, "text-caret-moved", static_cast<gint>(t.caret));
    }
}

void AutomationEvent(IUnknown* identity, EVENTID id)
{
    OnPresenterThread([identity, id] {
        std::vector<AtkObject*> nodes;
        for (Node* n : LiveNodes())
            if (!n->defunct && n->props.identity == identity)
                nodes.push_back(static_cast<AtkObject*>(g_object_ref(n->self)));
        for (AtkObject* obj : nodes) {
            Node* n = NodeOf(obj);
            if (!n->defunct && id == UIA_Text_TextSelectionChangedEventId && n->props.textPattern)
                SelectionChanged(n);
            if (!n->defunct && id == UIA_AutomationFocusChangedEventId) FocusNode(obj);
            g_object_unref(obj);
        }
    });
}

// The window that took the focus stands in the tree as its root element; a root that holds a
// document gives the focus to the document, as the reader reads there; an open menu to its hot
// item (child, from 1).
void FocusChanged(HWND top, HWND hwnd, LONG child)
{
    // A window that keeps the focus for the windows inside it (a frame that hands its keys to
    // its document) stands for the first of them that shows a document; they are listed here,
    // on their own thread.
    FocusPlace place{hwnd, child, {}};
    for (HWND up = hwnd, c = GetWindow(hwnd, GW_CHILD);
         c != nullptr && place.within.size() < 256;) {
        place.within.push_back(c);
        HWND below = GetWindow(c, GW_CHILD);
        if (below != nullptr) {
            c = below;
            continue;
        }
        while (c != nullptr && c != up && GetWindow(c, GW_HWNDNEXT) == nullptr)
            c = GetParent(c);
        c = c == nullptr || c == up ? nullptr : GetWindow(c, GW_HWNDNEXT);
    }
    OnPresenterThread([top, place] {
        LastFocus()[top] = place;
        FocusIn(top, place, false);
    });
}

// The toolkit tells its readers the area took the focus; they hear right after where in the
// window it is (the area's accessible, made first, reads the window).
gboolean AreaFocused(GtkWidget* widget, GdkEvent*, gpointer)
{
    if (!ReaderSeen()) return FALSE;
    gtk_widget_get_accessible(widget);
    HWND top = reinterpret_cast<ZelvaneArea*>(widget)->top;
    OnPresenterThread([top] { FocusAgain(top, true); });
    return FALSE;
}

// Whether a root element holds a document, or the alert that stands for one that failed; a web
// page's element is its document.
bool HoldsDocument(AtkObject* root)
{
    Node* n = NodeOf(root);
    if (n->props.webView) return true;
    if (!n->childrenKnown) FetchChildren(root);
    return std::any_of(n->children.begin(), n->children.end(), [](AtkObject* c) {
        return NodeOf(c)->role == ATK_ROLE_DOCUMENT_FRAME || NodeOf(c)->role == ATK_ROLE_ALERT;
    });
}

void FocusIn(HWND top, const FocusPlace& place, bool again)
{
    const HWND hwnd = place.hwnd;
    const LONG child = place.child;
    auto it = Areas().find(top);
    Held area(it != Areas().end() ? it->second : nullptr);
    AtkObject* target = nullptr;
    auto* a = reinterpret_cast<ZelvaneAreaAccessible*>(area.get());
    // A menu opens in a window of its own that nobody may have read yet; a window nobody read
    // yet (a dialog just opened) is read once a reader is known to listen: it hears where the
    // focus went.
    if (a != nullptr && (child > 0 || ReaderSeen())) FetchRoots(a);
    std::vector<Held> roots;
    if (a != nullptr && a->state != nullptr && a->state->asked)
        for (AtkObject* c : a->state->children)
            if (!NodeOf(c)->defunct) roots.emplace_back(c);
    // A window may stand in the tree twice: its own element and its menu bar; an item of the
    // bar (child) takes the focus on the bar, anything else on the window's own.
    for (const Held& c : roots) {
        if (NodeOf(c.get())->hwnd != hwnd) continue;
        const bool bar = NodeOf(c.get())->role == ATK_ROLE_MENU_BAR;
        if (target == nullptr || bar == (child > 0)) target = c.get();
    }
    // A combo box's edit stands under it.
    for (const Held& c : roots) {
        Node* n = NodeOf(c.get());
        if (target != nullptr || n->role != ATK_ROLE_COMBO_BOX || n->defunct) continue;
        if (!n->childrenKnown) FetchChildren(c.get());
        for (AtkObject* edit : n->children)
            if (NodeOf(edit)->hwnd == hwnd) target = edit;
    }
    for (size_t i = 0; target == nullptr && i < place.within.size(); ++i)
        for (const Held& c : roots)
            if (NodeOf(c.get())->hwnd == place.within[i] && !NodeOf(c.get())->defunct &&
                HoldsDocument(c.get()))
                target = c.get();
    Held holdRoot(target);
    if (target != nullptr && NodeOf(target)->role == ATK_ROLE_MENU_BAR && child <= 0)
        target = nullptr;
    if (target != nullptr) {
        Node* n = NodeOf(target);
        if (!n->childrenKnown) FetchChildren(target);
        // The document, or with none the alert that says why (it took the focus when it came).
        for (AtkObject* c : n->children)
            if (NodeOf(c)->role == ATK_ROLE_DOCUMENT_FRAME ||
                (NodeOf(c)->role == ATK_ROLE_ALERT &&
                 NodeOf(target)->role != ATK_ROLE_DOCUMENT_FRAME))
                target = c;
        // The items of a menu are known by their place in it ("...:index").
        const std::string at = ":" + std::to_string(child - 1);
        for (AtkObject* c : n->children) {
            const std::string& key = NodeOf(c)->props.itemKey;
            if (child > 0 && key.size() > at.size() &&
                key.compare(key.size() - at.size(), at.size(), at) == 0)
                target = c;
        }
        // In a list, tree or tab row the focus is on the item that is selected.
        if (n->role == ATK_ROLE_TREE || n->role == ATK_ROLE_LIST ||
            n->role == ATK_ROLE_PAGE_TAB_LIST)
            for (Node* item : LiveNodes())
                if (!item->defunct && item->hwnd == hwnd && item->props.selected == 1)
                    target = item->self;
    }
    FocusNode(target, again);
}

// --- Changes of standard controls -------------------------------------------------------------

// Fresh readings of nodes' elements, with an edit's text.
struct Reading {
    Props props;
    std::optional<std::string> value;
};

// The elements of providers from `from` on, for as long as a window thread may be kept.
std::vector<Reading> ReadAgain(const std::vector<ProviderRef>& providers,
                               const std::vector<bool>& values, size_t from)
{
    constexpr auto kVisit = std::chrono::milliseconds(20);
    const auto began = std::chrono::steady_clock::now();
    std::vector<Reading> read;
    for (size_t i = from; i < providers.size(); ++i) {
        Reading r{ReadProps(providers[i]), std::nullopt};
        if (values[i]) r.value = ReadValue(providers[i]);
        read.push_back(std::move(r));
        if (std::chrono::steady_clock::now() - began > kVisit) break;
    }
    return read;
}

// The nodes of an edit's window whose text is known whole, to be told its changes as they come.
std::vector<Held> KnownEditNodes(HWND hwnd)
{
    std::vector<Held> nodes;
    for (Node* n : LiveNodes()) {
        if (n->defunct || n->hwnd != hwnd || !IsEditText(n)) continue;
        n->tellsText = true;
        if (n->text.complete && n->text.pieces.size() == 1) nodes.emplace_back(n->self);
    }
    return nodes;
}

// The edit told where its text changed: the listeners hear what went and what came there, at the
// caret the person typed at (a password's as marks, as the edit gives them).
void EditTextChanged(HWND hwnd, size_t at, size_t removed, std::u16string inserted, size_t length)
{
    OnPresenterThread([hwnd, at, removed, inserted = std::move(inserted), length] {
        for (const Held& obj : KnownEditNodes(hwnd)) {
            Node* n = NodeOf(obj.get());
            TextModel& t = n->text;
            std::u16string text = t.pieces[0].text;
            // Read after the change already (a question asked meanwhile): read anew when asked.
            if (text.size() + inserted.size() != length + removed) {
                t = TextModel{};
                continue;
            }
            const size_t a = std::min(at, text.size());
            const size_t r = std::min(removed, text.size() - a);
            const glong from = EditOffset(t, a);
            const glong gone = EditOffset(t, a + r) - from;
            const std::string goneText = Utf8(text.data() + a, r);
            text.replace(a, r, inserted);
            const glong caret = t.caret;
            const Span selected = t.selected;
            t = TextModel{};
            t.set = true;
            AddPiece(t, PieceText{std::move(text), {}, {}});
            t.complete = true;
            t.caret = std::min(caret, TotalChars(t));
            t.selected = selected;
            if (gone > 0)
                g_signal_emit_by_name(n->self, "text-remove::system", static_cast<gint>(from),
                                      static_cast<gint>(gone), goneText.c_str());
            if (!inserted.empty()) {
                const std::string came = Utf8(inserted.data(), inserted.size());
                g_signal_emit_by_name(n->self, "text-insert::system", static_cast<gint>(from),
                                      static_cast<gint>(CharCount(inserted)), came.c_str());
            }
        }
    });
}

// The edit's caret moved or its selection changed.
void EditCaretMoved(HWND hwnd, size_t anchor, size_t caret)
{
    OnPresenterThread([hwnd, anchor, caret] {
        for (const Held& obj : KnownEditNodes(hwnd)) {
            Node* n = NodeOf(obj.get());
            TextModel& t = n->text;
            const glong at = EditOffset(t, caret), from = EditOffset(t, anchor);
            const Span selected = at == from ? Span{0, 0}
                                             : Span{static_cast<int>(std::min(at, from)),
                                                    static_cast<int>(std::max(at, from))};
            if (selected.start != t.selected.start || selected.end != t.selected.end) {
                t.selected = selected;
                g_signal_emit_by_name(n->self, "text-selection-changed");
            }
            if (t.caret != at) {
                t.caret = at;
                g_signal_emit_by_name(n->self, "text-caret-moved", static_cast<gint>(at));
            }
        }
    });
}

// An edit's text changed: the listeners hear what went and what came where it changed (a key
// typed is one character inserted at the caret), the caret stands after it, and the text is read
// anew.
void ValueChanged(Node* n, const std::string& now)
{
    TextModel& t = n->text;
    glong caret = t.caret;
    if (t.complete && !t.owner) {
        const glong had = TotalChars(t);
        std::string old = TextBetween(t, 0, had);
        if (old == now) return;
        // What both keep at the start and at the end, in characters.
        const glong length = g_utf8_strlen(now.c_str(), -1);
        glong head = 0;
        const gchar* a = old.c_str();
        const gchar* b = now.c_str();
        while (head < had && head < length && g_utf8_get_char(a) == g_utf8_get_char(b)) {
            a = g_utf8_next_char(a);
            b = g_utf8_next_char(b);
            ++head;
        }
        glong tail = 0;
        const gchar* ea = old.c_str() + old.size();
        const gchar* eb = now.c_str() + now.size();
        while (tail < had - head && tail < length - head) {
            const gchar* pa = g_utf8_prev_char(ea);
            const gchar* pb = g_utf8_prev_char(eb);
            if (g_utf8_get_char(pa) != g_utf8_get_char(pb)) break;
            ea = pa;
            eb = pb;
            ++tail;
        }
        if (had - head - tail > 0) {
            std::string gone(a, static_cast<size_t>(ea - a));
            g_signal_emit_by_name(n->self, "text-remove::system", static_cast<gint>(head),
                                  static_cast<gint>(had - head - tail), gone.c_str());
        }
        if (length - head - tail > 0) {
            std::string came(b, static_cast<size_t>(eb - b));
            g_signal_emit_by_name(n->self, "text-insert::system", static_cast<gint>(head),
                                  static_cast<gint>(length - head - tail), came.c_str());
        }
        caret = length - tail;
    }
    const glong moved = t.caret;
    const bool told = t.complete && !t.owner;
    t = TextModel{};
    t.caret = std::min<glong>(caret, g_utf8_strlen(now.c_str(), -1));
    // Known as it is now: the next change is told against it.
    if (told) {
        t.set = true;
        AddPiece(t, ValuePiece(now));
        t.complete = true;
    }
    if (t.caret != moved)
        g_signal_emit_by_name(n->self, "text-caret-moved", static_cast<gint>(t.caret));
}

// What changed between two readings of an element, told as toolkits' widgets tell it.
void Announce(Node* n, const Props& was, const Props& now)
{
    AtkObject* obj = n->self;
    auto state = [obj](AtkStateType type, bool before, bool after) {
        if (before != after) atk_object_notify_state_change(obj, type, after);
    };
    state(ATK_STATE_ENABLED, was.enabled, now.enabled);
    state(ATK_STATE_SENSITIVE, was.enabled, now.enabled);
    state(ATK_STATE_SHOWING, !was.offscreen, !now.offscreen);
    state(ATK_STATE_VISIBLE, !was.offscreen, !now.offscreen);
    state(ATK_STATE_CHECKED, was.toggle == 1, now.toggle == 1);
    state(ATK_STATE_INDETERMINATE, was.toggle == 2, now.toggle == 2);
    state(ATK_STATE_SELECTED, was.selected == 1, now.selected == 1);
    auto expandable = [](int e) { return e >= 0 && e != ExpandCollapseState_LeafNode; };
    auto expanded = [&expandable](int e) {
        return expandable(e) && e != ExpandCollapseState_Collapsed;
    };
    state(ATK_STATE_EXPANDABLE, expandable(was.expand), expandable(now.expand));
    state(ATK_STATE_EXPANDED, expanded(was.expand), expanded(now.expand));
    if (was.name != now.name) g_object_notify(G_OBJECT(obj), "accessible-name");
    Embed(obj);
    // A web page that has the focus shows another page: told as the focus coming to it anew.
    if (n->props.webView && was.name != now.name && Focused() == obj) FocusNode(obj, true);
}

// Reads the elements of a standard control again and tells what changed; with structure, which
// of its items there are as well. The focus follows the selection inside a focused control.
void RefreshWindow(HWND hwnd, bool structure)
{
    auto nodesOf = [hwnd] {
        std::vector<AtkObject*> nodes;
        for (Node* n : LiveNodes())
            if (!n->defunct && n->hwnd == hwnd && n->props.provider)
                nodes.push_back(static_cast<AtkObject*>(g_object_ref(n->self)));
        return nodes;
    };
    auto drop = [](std::vector<AtkObject*>& nodes) {
        for (AtkObject* obj : nodes)
            g_object_unref(obj);
        nodes.clear();
    };
    std::vector<AtkObject*> nodes = nodesOf();
    if (structure) {
        for (AtkObject* obj : nodes)
            if (!NodeOf(obj)->defunct && NodeOf(obj)->childrenKnown) FetchChildren(obj);
        drop(nodes);
        nodes = nodesOf();
    }
    const bool hadFocus = Focused() != nullptr && NodeOf(Focused())->hwnd == hwnd;
    AtkObject* follow = nullptr;
    // Reads the nodes again (in visits of at most 20 ms) and tells what changed.
    auto readAgain = [hwnd, &follow](const std::vector<AtkObject*>& which) {
        std::vector<ProviderRef> providers;
        std::vector<bool> values;
        for (AtkObject* obj : which) {
            providers.push_back(NodeOf(obj)->props.provider);
            values.push_back(IsEditable(NodeOf(obj)->role) && NodeOf(obj)->props.valuePattern);
        }
        for (size_t from = 0; from < providers.size();) {
            std::optional<std::vector<Reading>> read = TryAsk<std::vector<Reading>>(
                hwnd, providers[from], [providers, values, from](const ProviderRef&) {
                    return ReadAgain(providers, values, from);
                });
            if (!read || read->empty()) break;
            for (Reading& r : *read) {
                Node* n = NodeOf(which[from++]);
                if (n->defunct || !r.props.provider) continue;
                Props was = std::move(n->props);
                n->props = std::move(r.props);
                Announce(n, was, n->props);
                if (r.value && !n->tellsText) ValueChanged(n, *r.value);
                if (n->props.selected == 1 && was.selected != 1) follow = n->self;
            }
        }
    };
    // Of a list's or tree's items only those whose state can change are read: the selected,
    // the ones that open, the checked; and then the one selected now. A key in a tree of
    // thousands reads a handful.
    auto isItem = [](const Node* n) {
        return n->role == ATK_ROLE_TREE_ITEM || n->role == ATK_ROLE_LIST_ITEM ||
               n->role == ATK_ROLE_PAGE_TAB;
    };
    std::vector<AtkObject*> first, later;
    for (AtkObject* obj : nodes) {
        const Node* n = NodeOf(obj);
        const Props& p = n->props;
        const bool changing = p.selected == 1 || p.toggle >= 0 ||
                              (p.expand >= 0 && p.expand != ExpandCollapseState_LeafNode);
        (!isItem(n) || changing ? first : later).push_back(obj);
    }
    readAgain(first);
    std::vector<AtkObject*> selectedNow;
    for (AtkObject* obj : first)
        if (!NodeOf(obj)->props.selectedKey.empty())
            for (AtkObject* item : later)
                if (NodeOf(item)->props.itemKey == NodeOf(obj)->props.selectedKey)
                    selectedNow.push_back(item);
    readAgain(selectedNow);
    if (hadFocus && follow != nullptr) FocusNode(follow);
    drop(nodes);
}

// Windows whose elements are to be read again, gathered from the windows' threads and read a
// moment later on the presenter's: a burst of changes (a tree being filled) is read once.
struct PendingChanges {
    std::mutex lock;
    std::map<HWND, bool> windows; // with structure
    bool scheduled = false;
};
PendingChanges& Pending()
{
    static auto* pending = new PendingChanges;
    return *pending;
}

void ElementsChanged(HWND hwnd, bool structure)
{
    PendingChanges& p = Pending();
    std::lock_guard<std::mutex> guard(p.lock);
    auto [it, added] = p.windows.emplace(hwnd, structure);
    if (!added) it->second = it->second || structure;
    if (p.scheduled) return;
    p.scheduled = true;
    g_timeout_add(
        50,
        [](gpointer) -> gboolean {
            std::map<HWND, bool> windows;
            {
                std::lock_guard<std::mutex> guard(Pending().lock);
                windows.swap(Pending().windows);
                Pending().scheduled = false;
            }
            for (const auto& [window, withStructure] : windows)
                RefreshWindow(window, withStructure);
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

const BridgeSink kSink = {RootChanged,     ChildrenInvalidated, AutomationEvent, FocusChanged,
                          ElementsChanged, EditTextChanged,     EditCaretMoved};

} // namespace

namespace ui_internal {

void AccessibilityBridgeStart()
{
    SetBridgeSink(&kSink);
}

GtkWidget* AccessibleAreaNew(HWND top)
{
    auto* area = static_cast<ZelvaneArea*>(g_object_new(zelvane_area_get_type(), nullptr));
    area->top = top;
    g_signal_connect_after(area, "focus-in-event", G_CALLBACK(AreaFocused), nullptr);
    return GTK_WIDGET(area);
}

} // namespace ui_internal
