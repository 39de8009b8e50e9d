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

#include "platform/uia/UiaBridge.h"

#include <algorithm>
#include <gtk/gtk-a11y.h>
#include <memory>
#include <string>
#include <unordered_map>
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
    for (PATTERNID pattern : {UIA_TextPatternId, UIA_ValuePatternId}) {
        IUnknown* unk = nullptr;
        if (SUCCEEDED(p->GetPatternProvider(pattern, &unk)) && unk != nullptr) {
            (pattern == UIA_TextPatternId ? props.textPattern : props.valuePattern) = true;
            unk->Release();
        }
    }
    return props;
}

std::vector<Props> ReadChildren(const ProviderRef& provider)
{
    std::vector<Props> children;
    IRawElementProviderFragment* fragment = nullptr;
    if (FAILED(provider->QueryInterface(IID_IRawElementProviderFragment,
                                        reinterpret_cast<void**>(&fragment))))
        return children;
    IRawElementProviderFragment* child = nullptr;
    fragment->Navigate(NavigateDirection_FirstChild, &child);
    fragment->Release();
    while (child != nullptr) {
        IRawElementProviderSimple* simple = nullptr;
        if (SUCCEEDED(child->QueryInterface(IID_IRawElementProviderSimple,
                                            reinterpret_cast<void**>(&simple))))
            children.push_back(ReadProps(Hold(simple)));
        IRawElementProviderFragment* next = nullptr;
        child->Navigate(NavigateDirection_NextSibling, &next);
        child->Release();
        child = next;
    }
    return children;
}

std::string ReadText(const ProviderRef& provider, bool textPattern)
{
    IUnknown* unk = nullptr;
    PATTERNID pattern = textPattern ? UIA_TextPatternId : UIA_ValuePatternId;
    if (FAILED(provider->GetPatternProvider(pattern, &unk)) || unk == nullptr) return {};
    std::string text;
    BSTR b = nullptr;
    if (textPattern) {
        ITextProvider* tp = nullptr;
        ITextRangeProvider* range = nullptr;
        if (SUCCEEDED(unk->QueryInterface(IID_ITextProvider, reinterpret_cast<void**>(&tp)))) {
            if (SUCCEEDED(tp->get_DocumentRange(&range)) && range != nullptr) {
                if (SUCCEEDED(range->GetText(-1, &b))) text = TakeBstr(b);
                range->Release();
            }
            tp->Release();
        }
    } else {
        IValueProvider* vp = nullptr;
        if (SUCCEEDED(unk->QueryInterface(IID_IValueProvider, reinterpret_cast<void**>(&vp)))) {
            if (SUCCEEDED(vp->get_Value(&b))) text = TakeBstr(b);
            vp->Release();
        }
    }
    unk->Release();
    return text;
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

// Runs fn(provider) on the window's thread and hands back its result; an empty one when the
// thread did not answer in time.
template <typename T, typename Fn> T Ask(HWND hwnd, const ProviderRef& provider, Fn fn)
{
    auto answer = std::make_shared<T>();
    if (!CallOnWindowThread(
            hwnd, [answer, provider, fn] { *answer = fn(provider); }, kAskTimeoutMs))
        return T{};
    return std::move(*answer);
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

struct AreaState {
    HWND top = nullptr;
    bool fetched = false;
    std::vector<AtkObject*> children; // each counted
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
    bool textKnown = false;
    std::string text;
    bool childrenKnown = false;
    std::vector<AtkObject*> children; // each counted
    bool defunct = false;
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
    case 0:
        // A part of a document with no type of its own is one of its pages.
        return parent != nullptr && atk_object_get_role(parent) == ATK_ROLE_DOCUMENT_FRAME
                   ? ATK_ROLE_PAGE
                   : ATK_ROLE_UNKNOWN;
    default: return ATK_ROLE_UNKNOWN;
    }
}

AtkObject* NewNode(HWND hwnd, Props props, AtkObject* parent)
{
    auto* obj = static_cast<AtkObject*>(g_object_new(zelvane_uia_node_get_type(), nullptr));
    Node* n = NodeOf(obj);
    n->hwnd = hwnd;
    n->role = RoleFor(props.controlType, parent);
    n->props = std::move(props);
    atk_object_set_parent(obj, parent);
    return obj;
}

// The node leaves the tree: it and its children drop their providers and say they are gone.
void Detach(AtkObject* obj)
{
    Node* n = NodeOf(obj);
    if (n->defunct) return;
    n->defunct = true;
    for (AtkObject* child : n->children) {
        Detach(child);
        g_object_unref(child);
    }
    n->children.clear();
    n->props.provider.reset();
    n->props.identity = nullptr;
    atk_object_notify_state_change(obj, ATK_STATE_DEFUNCT, TRUE);
}

// Replaces a list of children by what was read, keeping the objects of elements still there and
// telling the parent's listeners what left and what came.
void UpdateChildren(AtkObject* parent, HWND hwnd, std::vector<AtkObject*>& list,
                    std::vector<Props> fresh)
{
    for (size_t i = list.size(); i-- > 0;) {
        IUnknown* id = NodeOf(list[i])->props.identity;
        bool kept = std::any_of(fresh.begin(), fresh.end(), [id](const Props& p) {
            return p.identity != nullptr && p.identity == id;
        });
        if (kept) continue;
        AtkObject* gone = list[i];
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        g_signal_emit_by_name(parent, "children-changed::remove", static_cast<gint>(i), gone);
        Detach(gone);
        g_object_unref(gone);
    }
    std::vector<AtkObject*> result;
    std::vector<bool> added;
    for (Props& p : fresh) {
        auto old = std::find_if(list.begin(), list.end(), [&p](AtkObject* o) {
            return NodeOf(o)->props.identity == p.identity;
        });
        if (old != list.end()) {
            result.push_back(*old);
            added.push_back(false);
        } else {
            result.push_back(NewNode(hwnd, std::move(p), parent));
            added.push_back(true);
        }
    }
    list = std::move(result);
    for (size_t i = 0; i < list.size(); ++i)
        if (added[i])
            g_signal_emit_by_name(parent, "children-changed::add", static_cast<gint>(i), list[i]);
}

void FetchChildren(AtkObject* obj)
{
    Node* n = NodeOf(obj);
    if (n->defunct || !n->props.provider) return;
    std::vector<Props> fresh = Ask<std::vector<Props>>(n->hwnd, n->props.provider, ReadChildren);
    bool first = !n->childrenKnown;
    n->childrenKnown = true;
    if (first) {
        for (Props& p : fresh)
            n->children.push_back(NewNode(n->hwnd, std::move(p), obj));
        return;
    }
    UpdateChildren(obj, n->hwnd, n->children, std::move(fresh));
}

void EnsureText(Node* n)
{
    if (n->textKnown || n->defunct || !n->props.provider) return;
    if (!n->props.textPattern && !n->props.valuePattern) {
        n->textKnown = true;
        return;
    }
    bool textPattern = n->props.textPattern;
    n->text = Ask<std::string>(n->hwnd, n->props.provider, [textPattern](const ProviderRef& p) {
        return ReadText(p, textPattern);
    });
    n->textKnown = true;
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

gint NodeGetNChildren(AtkObject* obj)
{
    Node* n = NodeOf(obj);
    if (!n->childrenKnown) FetchChildren(obj);
    return static_cast<gint>(n->children.size());
}

AtkObject* NodeRefChild(AtkObject* obj, gint i)
{
    Node* n = NodeOf(obj);
    if (!n->childrenKnown) FetchChildren(obj);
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
             G_TYPE_CHECK_INSTANCE_TYPE(parent, zelvane_area_accessible_get_type()))
        list = &reinterpret_cast<ZelvaneAreaAccessible*>(parent)->state->children;
    if (list == nullptr) return -1;
    auto it = std::find(list->begin(), list->end(), obj);
    return it == list->end() ? -1 : static_cast<gint>(it - list->begin());
}

AtkStateSet* NodeRefStateSet(AtkObject* obj)
{
    AtkStateSet* set = atk_state_set_new();
    if (NodeOf(obj)->defunct) {
        atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
        return set;
    }
    for (AtkStateType s :
         {ATK_STATE_ENABLED, ATK_STATE_SENSITIVE, ATK_STATE_VISIBLE, ATK_STATE_SHOWING})
        atk_state_set_add_state(set, s);
    if (NodeOf(obj)->props.textPattern || NodeOf(obj)->props.valuePattern)
        atk_state_set_add_state(set, ATK_STATE_READ_ONLY);
    return set;
}

gchar* TextGetText(AtkText* text, gint start, gint end)
{
    Node* n = NodeOf(ATK_OBJECT(text));
    EnsureText(n);
    glong count = g_utf8_strlen(n->text.c_str(), -1);
    if (end < 0 || end > count) end = static_cast<gint>(count);
    if (start < 0) start = 0;
    if (start >= end) return g_strdup("");
    return g_utf8_substring(n->text.c_str(), start, end);
}

gint TextGetCharacterCount(AtkText* text)
{
    Node* n = NodeOf(ATK_OBJECT(text));
    EnsureText(n);
    return static_cast<gint>(g_utf8_strlen(n->text.c_str(), -1));
}

gunichar TextGetCharacterAtOffset(AtkText* text, gint offset)
{
    Node* n = NodeOf(ATK_OBJECT(text));
    EnsureText(n);
    if (offset < 0 || offset >= g_utf8_strlen(n->text.c_str(), -1)) return 0;
    return g_utf8_get_char(g_utf8_offset_to_pointer(n->text.c_str(), offset));
}

gint TextGetCaretOffset(AtkText* /*text*/)
{
    return 0;
}

// The drawing area a node hangs under; null once it left the tree.
GtkWidget* AreaWidgetOf(AtkObject* obj)
{
    for (AtkObject* p = atk_object_get_parent(obj); p != nullptr; p = atk_object_get_parent(p))
        if (G_TYPE_CHECK_INSTANCE_TYPE(p, zelvane_area_accessible_get_type()))
            return gtk_accessible_get_widget(GTK_ACCESSIBLE(p));
    return nullptr;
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
    // The layer's pixels are the display's device pixels; ATK speaks the toolkit's units.
    const int scale = std::max(1, gtk_widget_get_scale_factor(area));
    *x = static_cast<gint>(r.left) / scale;
    *y = static_cast<gint>(r.top) / scale;
    *width = static_cast<gint>(r.width) / scale;
    *height = static_cast<gint>(r.height) / scale;
    if (coordType == ATK_XY_SCREEN) return;
    GdkWindow* top = gtk_widget_get_window(gtk_widget_get_toplevel(area));
    int ox = 0, oy = 0;
    if (top != nullptr) gdk_window_get_origin(top, &ox, &oy);
    *x -= ox;
    *y -= oy;
}

void zelvane_uia_node_component_init(AtkComponentIface* iface)
{
    iface->get_extents = ComponentGetExtents;
}

void zelvane_uia_node_text_init(AtkTextIface* iface)
{
    iface->get_text = TextGetText;
    iface->get_character_count = TextGetCharacterCount;
    iface->get_character_at_offset = TextGetCharacterAtOffset;
    iface->get_caret_offset = TextGetCaretOffset;
}

G_DEFINE_TYPE_WITH_CODE(ZelvaneUiaNode, zelvane_uia_node, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_TEXT, zelvane_uia_node_text_init)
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
}

// --- The area's accessible --------------------------------------------------------------------

void FetchRoots(ZelvaneAreaAccessible* area)
{
    AreaState* s = area->state;
    if (s->fetched || s->top == nullptr) return;
    s->fetched = true;
    for (const RootProvider& r : CollectRootProviders(s->top, kAskTimeoutMs)) {
        ProviderRef provider = Hold(r.provider);
        Props props = Ask<Props>(r.hwnd, provider, ReadProps);
        if (!props.provider) continue;
        s->children.push_back(NewNode(r.hwnd, std::move(props), ATK_OBJECT(area)));
    }
}

gint AreaGetNChildren(AtkObject* obj)
{
    auto* area = reinterpret_cast<ZelvaneAreaAccessible*>(obj);
    FetchRoots(area);
    return static_cast<gint>(area->state->children.size());
}

AtkObject* AreaRefChild(AtkObject* obj, gint i)
{
    auto* area = reinterpret_cast<ZelvaneAreaAccessible*>(obj);
    FetchRoots(area);
    if (i < 0 || static_cast<size_t>(i) >= area->state->children.size()) return nullptr;
    return static_cast<AtkObject*>(g_object_ref(area->state->children[static_cast<size_t>(i)]));
}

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
    auto it = Areas().find(area->state->top);
    if (it != Areas().end() && it->second == area) Areas().erase(it);
    for (AtkObject* child : area->state->children) {
        Detach(child);
        g_object_unref(child);
    }
    delete area->state;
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

void RootChanged(HWND top, HWND hwnd, IRawElementProviderSimple* provider)
{
    ProviderRef held = provider != nullptr ? Hold(provider) : ProviderRef();
    OnPresenterThread([top, hwnd, held] {
        auto it = Areas().find(top);
        if (it == Areas().end() || !it->second->state->fetched) return;
        ZelvaneAreaAccessible* area = it->second;
        // The area's roots as they are now: this window's replaced (or gone), the others kept.
        std::vector<Props> fresh;
        for (AtkObject* child : area->state->children) {
            if (NodeOf(child)->hwnd != hwnd) fresh.push_back(NodeOf(child)->props);
        }
        if (held) {
            Props props = Ask<Props>(hwnd, held, ReadProps);
            if (props.provider) fresh.push_back(std::move(props));
        }
        UpdateChildren(ATK_OBJECT(area), hwnd, area->state->children, std::move(fresh));
    });
}

void ChildrenInvalidated(IUnknown* identity)
{
    OnPresenterThread([identity] {
        // Re-reading one element's children may end others: each is looked for again first.
        std::vector<Node*> nodes;
        for (Node* n : LiveNodes())
            if (!n->defunct && n->childrenKnown && n->props.identity == identity)
                nodes.push_back(n);
        for (Node* n : nodes) {
            const std::vector<Node*>& live = LiveNodes();
            if (std::find(live.begin(), live.end(), n) != live.end() && !n->defunct)
                FetchChildren(n->self);
        }
    });
}

const BridgeSink kSink = {RootChanged, ChildrenInvalidated};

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
    return GTK_WIDGET(area);
}

} // namespace ui_internal
