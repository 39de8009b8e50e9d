// Definition texts: the dispatcher over the top-level blocks, the builders of styles, buttons,
// scroll bars and layouts, the registries of custom kinds, and vector path data.
#include "pdf/base/HtmlPullParser.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/StructDesc.h"
#include "pdf/base/mui/Mui.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

using namespace Gdiplus;

namespace mui {

namespace {

// Turns definition text into styles, controls and layouts, and path strings into GDI+ paths.
// ParseMuiDefinition builds a tree of nodes, and ParseMuiDefinitionNodes walks its top-level
// blocks once, in text order, adding each result to a ParsedMui. Most built-in builders read a
// block into a plain record through a field table, copy what they need and free the record. Names
// are looked up as each block is built, so styles, controls and layouts have to be defined above
// the blocks that refer to them. Block names that aren't built in go to the registered creators.
template <typename Func> struct CreatorEntry {
    char* typeName;
    Func creator;
};

// Both registries stay null until the first registration, and become null again when freed.
Vec<CreatorEntry<ControlCreatorFunc>>* g_controlCreators = nullptr;
Vec<CreatorEntry<LayoutCreatorFunc>>* g_layoutCreators = nullptr;

// typeName points into the definition text and needn't end in a zero, so its length is passed and
// compared first. Letters are compared without regard to case, and the earliest matching
// registration is returned.
template <typename Func>
Func FindCreator(const Vec<CreatorEntry<Func>>* list, const char* typeName, size_t len)
{
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < list->Size(); ++i) {
        const char* name = list->At(i).typeName;
        if (std::strlen(name) != len) continue;
        bool same = true;
        for (size_t k = 0; k < len && same; ++k)
            same = str::ToLower(name[k]) == str::ToLower(typeName[k]);
        if (same) return list->At(i).creator;
    }
    return nullptr;
}

// Takes the pointer by reference to reset it, so a second call does nothing and a later
// registration starts a new list.
template <typename Func> void FreeCreators(Vec<CreatorEntry<Func>>*& list)
{
    if (list == nullptr) return;
    for (size_t i = 0; i < list->Size(); ++i)
        std::free(list->At(i).typeName);
    delete list;
    list = nullptr;
}

// The value text of a node as a new string (null for none).
char* ValueCopy(const TextTreeNode* n)
{
    // The caller frees the result.
    if (n == nullptr || n->valStart == nullptr || n->valEnd == nullptr) return nullptr;
    // The value is a span inside the text, so it is copied to get a terminated string.
    return str::DupN(n->valStart, static_cast<size_t>(n->valEnd - n->valStart));
}

// The records the definitions are read into.
struct ButtonVectorDef {
    char* name;
    char* clicked;
    char* path;
    char* styleDefault;
    char* styleMouseOver;
};
// Entries are matched by position to the names in the descriptor below: the third entry, path,
// goes with the third name. A new field needs an entry, a name and a higher count, all in the same
// order.
const FieldDesc kButtonVectorFields[] = {
    {offsetof(ButtonVectorDef, name), DescUtf8String, nullptr},
    {offsetof(ButtonVectorDef, clicked), DescUtf8String, nullptr},
    {offsetof(ButtonVectorDef, path), DescUtf8String, nullptr},
    {offsetof(ButtonVectorDef, styleDefault), DescUtf8String, nullptr},
    {offsetof(ButtonVectorDef, styleMouseOver), DescUtf8String, nullptr},
};
const StructDesc kButtonVectorDesc = {sizeof(ButtonVectorDef), 5,
                                      "name\0clicked\0path\0style_default\0style_mouse_over\0",
                                      kButtonVectorFields};

struct ButtonDef {
    char* name;
    // Wide, unlike the other fields, which is why its table entry uses DescWideString.
    WCHAR* text;
    char* style;
};
const FieldDesc kButtonFields[] = {
    {offsetof(ButtonDef, name), DescUtf8String, nullptr},
    {offsetof(ButtonDef, text), DescWideString, nullptr},
    {offsetof(ButtonDef, style), DescUtf8String, nullptr},
};
const StructDesc kButtonDesc = {sizeof(ButtonDef), 3, "name\0text\0style\0", kButtonFields};

struct ScrollBarDef {
    char* name;
    char* style;
    char* cursor;
};
const FieldDesc kScrollBarFields[] = {
    {offsetof(ScrollBarDef, name), DescUtf8String, nullptr},
    {offsetof(ScrollBarDef, style), DescUtf8String, nullptr},
    {offsetof(ScrollBarDef, cursor), DescUtf8String, nullptr},
};
const StructDesc kScrollBarDesc = {sizeof(ScrollBarDef), 3, "name\0style\0cursor\0",
                                   kScrollBarFields};

struct DirectionalLayoutDataDef {
    char* controlName;
    // Both sizes stay text here, because they may hold the word self instead of a number;
    // ParseLayoutSize converts them.
    char* sla;
    char* snla;
    char* align;
};
const FieldDesc kLayoutDataFields[] = {
    {offsetof(DirectionalLayoutDataDef, controlName), DescUtf8String, nullptr},
    {offsetof(DirectionalLayoutDataDef, sla), DescUtf8String, nullptr},
    {offsetof(DirectionalLayoutDataDef, snla), DescUtf8String, nullptr},
    {offsetof(DirectionalLayoutDataDef, align), DescUtf8String, nullptr},
};
const StructDesc kLayoutDataDesc = {sizeof(DirectionalLayoutDataDef), 4,
                                    "control_name\0sla\0snla\0align\0", kLayoutDataFields};

struct DirectionalLayoutDef {
    char* name;
    // Each element is a DirectionalLayoutDataDef, as the descriptor given in the field table says;
    // FillDirectional casts it back.
    Vec<void*>* children;
};
const FieldDesc kDirectionalLayoutFields[] = {
    {offsetof(DirectionalLayoutDef, name), DescUtf8String, nullptr},
    {offsetof(DirectionalLayoutDef, children), DescArray | DescCompact, &kLayoutDataDesc},
};
const StructDesc kDirectionalLayoutDesc = {sizeof(DirectionalLayoutDef), 2, "name\0children\0",
                                           kDirectionalLayoutFields};

// A missing size counts as 0 and the word self as SizeSelf. Other text is read as a number, so
// "0.5" gives 0.5 and text that doesn't start with a number gives 0.
float ParseLayoutSize(const char* s)
{
    if (s == nullptr) return 0;
    if (str::EqI(s, "self")) return SizeSelf;
    return static_cast<float>(std::strtod(s, nullptr));
}

// Tries four numbers, then two, then one. "1 2 3 4" is taken as it stands, "4 8" becomes 4, 8, 4,
// 8, and "5" becomes 5 four times. Text that fits none of the forms gives no padding.
Padding ParsePadding(const char* s)
{
    int a, b, c, d;
    if (str::Parse(s, "%d%_%d%_%d%_%d%_%$", &a, &b, &c, &d)) return Padding{a, b, c, d};
    if (str::Parse(s, "%d%_%d%_%$", &a, &b)) return Padding{a, b, a, b};
    if (str::Parse(s, "%d%_%$", &a)) return Padding{a, a, a, a};
    return Padding{0, 0, 0, 0};
}

// The first element with the name wins. A null name finds nothing, because IsNamed refuses it.
template <typename T> T* FindNamed(const Vec<T*>& v, const char* name)
{
    for (size_t i = 0; i < v.Size(); ++i)
        if (v[i]->IsNamed(name)) return v[i];
    return nullptr;
}

} // namespace

// The name is copied and the registry owns the copy. Registering a name twice keeps both entries,
// but FindCreator returns the earlier one. A built-in block name can't be replaced this way, as
// the dispatcher tests those first.
void RegisterControlCreatorFor(const char* typeName, ControlCreatorFunc creator)
{
    if (g_controlCreators == nullptr)
        g_controlCreators = new Vec<CreatorEntry<ControlCreatorFunc>>();
    g_controlCreators->Append(CreatorEntry<ControlCreatorFunc>{str::Dup(typeName), creator});
}

bool HasControlCreatorFor(const char* typeName)
{
    return FindCreator(g_controlCreators, typeName, std::strlen(typeName)) != nullptr;
}

// Works like the control registry, but a name found there is used before one registered here.
void RegisterLayoutCreatorFor(const char* typeName, LayoutCreatorFunc creator)
{
    if (g_layoutCreators == nullptr) g_layoutCreators = new Vec<CreatorEntry<LayoutCreatorFunc>>();
    g_layoutCreators->Append(CreatorEntry<LayoutCreatorFunc>{str::Dup(typeName), creator});
}

void FreeControlCreators()
{
    FreeCreators(g_controlCreators);
}

void FreeLayoutCreators()
{
    FreeCreators(g_layoutCreators);
}

// Searches every kind of control, including those made by registered creators, which aren't put in
// the typed lists for buttons and scroll bars.
Control* FindControlNamed(const ParsedMui& muiInfo, const char* name)
{
    return FindNamed(muiInfo.allControls, name);
}

ILayout* FindLayoutNamed(const ParsedMui& muiInfo, const char* name)
{
    return FindNamed(muiInfo.layouts, name);
}

Button* FindButtonNamed(const ParsedMui& muiInfo, const char* name)
{
    return FindNamed(muiInfo.buttons, name);
}

ScrollBar* FindScrollBarNamed(const ParsedMui& muiInfo, const char* name)
{
    return FindNamed(muiInfo.scrollBars, name);
}

// Returns the first plain value with the key name, or null. The node still belongs to the tree, so
// callers copy its text.
TextTreeNode* FindNameChild(TextTreeNode* node)
{
    if (node == nullptr || node->children == nullptr) return nullptr;
    for (size_t i = 0; i < node->children->Size(); ++i) {
        TextTreeNode* c = node->children->At(i);
        if (c->type == TextNodeType::Value && c->HasKey("name")) return c;
    }
    return nullptr;
}

// Applies a single key of a style block. Keys that match no branch are ignored, and so are nested
// blocks.
void ApplyStyleKey(Style* style, TextTreeNode* keyNode)
{
    if (keyNode->type != TextNodeType::Value) return;
    char* value = ValueCopy(keyNode);
    // v may point into value, which is why value is freed only after the whole chain.
    const char* v = value != nullptr ? value : "";
    if (keyNode->HasKey("name")) {
        style->SetName(v);
    } else if (keyNode->HasKey("parent")) {
        // Looked up right away, so a parent defined further down isn't found and leaves this style
        // without one.
        style->parent = FindStyleByName(v);
    } else if (keyNode->HasKey("bg_col")) {
        style->Set(Prop::AllocColorSolid(PropType::BgColor, ParseColor(v)));
    } else if (keyNode->HasKey("col")) {
        style->Set(Prop::AllocColorSolid(PropType::Color, ParseColor(v)));
    } else if (keyNode->HasKey("border_width")) {
        style->SetBorderWidth(static_cast<float>(std::strtod(v, nullptr)));
    } else if (keyNode->HasKey("padding")) {
        Padding p = ParsePadding(v);
        style->Set(Prop::AllocPadding(p.top, p.right, p.bottom, p.left));
    } else if (keyNode->HasKey("stroke_width")) {
        style->Set(
            Prop::AllocWidth(PropType::StrokeWidth, static_cast<float>(std::strtod(v, nullptr))));
    } else if (keyNode->HasKey("fill")) {
        style->Set(Prop::AllocColorSolid(PropType::Fill, ParseColor(v)));
    } else if (keyNode->HasKey("vert_align")) {
        style->Set(Prop::AllocAlign(PropType::VertAlign, ParseAlignWord(v)));
    } else if (keyNode->HasKey("text_align")) {
        style->Set(Prop::AllocTextAlign(FindAlignAttr(v, std::strlen(v))));
    } else if (keyNode->HasKey("font_size")) {
        style->Set(Prop::AllocFontSize(static_cast<float>(std::strtod(v, nullptr))));
    } else if (keyNode->HasKey("font_weight")) {
        // The definitions only use regular, and nothing else is read.
        style->Set(Prop::AllocFontWeight(FontStyleRegular));
    }
    std::free(value);
}

void ParseStyleDefinition(TextTreeNode* node)
{
    // The name is read ahead of the other keys so that a duplicate is dropped before a Style is
    // allocated.
    TextTreeNode* nameNode = FindNameChild(node);
    char* name = ValueCopy(nameNode);
    // The first definition of a name wins, the built-in styles included.
    if (name != nullptr && FindStyleByName(name) != nullptr) {
        std::free(name);
        return;
    }
    std::free(name);
    auto* style = new Style();
    if (node->children != nullptr) {
        for (size_t i = 0; i < node->children->Size(); ++i)
            ApplyStyleKey(style, node->children->At(i));
    }
    // Resolving it once registers it under its name (and hands it to the style cache).
    CacheStyle(style);
}

// Returns a button even if the block can't be read, so the dispatcher can append the result
// without a check.
ButtonVector* CreateButtonVector(TextTreeNode* node)
{
    auto* def = static_cast<ButtonVectorDef*>(DeserializeStruct(node, &kButtonVectorDesc));
    auto* b = new ButtonVector();
    if (def == nullptr) return b;
    b->SetName(def->name);
    b->SetNamedEventClick(def->clicked);
    // A key left out of the block leaves the button's own default in place. Path text that can't
    // be read gives a null path.
    if (def->path != nullptr) b->SetGraphicsPath(BuildPathFromData(def->path));
    if (def->styleDefault != nullptr) b->SetDefaultStyle(FindStyleByName(def->styleDefault));
    if (def->styleMouseOver != nullptr) b->SetMouseOverStyle(FindStyleByName(def->styleMouseOver));
    // The name and the event name were copied by their setters, so the record and its strings can
    // go.
    FreeStruct(def, &kButtonVectorDesc);
    return b;
}

Button* CreateButton(TextTreeNode* node)
{
    auto* def = static_cast<ButtonDef*>(DeserializeStruct(node, &kButtonDesc));
    if (def == nullptr) return new Button(nullptr, nullptr, nullptr);
    Style* style = FindStyleByName(def->style);
    // A plain button block has one style key, and that style fills both style arguments.
    auto* b = new Button(def->text, style, style);
    b->SetName(def->name);
    FreeStruct(def, &kButtonDesc);
    return b;
}

// Like the other control builders, gives a bare control if the block can't be read.
ScrollBar* CreateScrollBar(TextTreeNode* node)
{
    auto* def = static_cast<ScrollBarDef*>(DeserializeStruct(node, &kScrollBarDesc));
    auto* sb = new ScrollBar();
    if (def == nullptr) return sb;
    // A missing style gives the default style.
    sb->SetStyle(FindStyleByName(def->style));
    sb->SetName(def->name);
    FreeStruct(def, &kScrollBarDesc);
    return sb;
}

namespace {

void ReadLayoutChild(DirectionalLayoutData& ld, ParsedMui* parsed,
                     const DirectionalLayoutDataDef* def)
{
    // The element is passed as null at first and set below, once the name has been looked up.
    ld.Set(nullptr, ParseLayoutSize(def->sla), ParseLayoutSize(def->snla),
           ParseAlignWord(def->align));
    ld.desiredSize = Size{};
    // Controls are searched before layouts, so a control wins if both have the name. If neither is
    // found, the element stays null.
    ILayout* el = FindControlNamed(*parsed, def->controlName);
    if (el == nullptr) el = FindLayoutNamed(*parsed, def->controlName);
    ld.element = el;
}

// Shared by both directions, which differ only in the class of l. If the block can't be read, the
// layout stays unnamed and empty.
void FillDirectional(DirectionalLayout* l, ParsedMui* parsed, TextTreeNode* node)
{
    auto* def =
        static_cast<DirectionalLayoutDef*>(DeserializeStruct(node, &kDirectionalLayoutDesc));
    if (def == nullptr) return;
    l->SetName(def->name);
    if (def->children != nullptr) {
        for (size_t i = 0; i < def->children->Size(); ++i) {
            // A fresh record for each child, so nothing carries over from the one before.
            DirectionalLayoutData ld{};
            ReadLayoutChild(ld, parsed,
                            static_cast<const DirectionalLayoutDataDef*>(def->children->At(i)));
            l->Add(ld);
        }
    }
    FreeStruct(def, &kDirectionalLayoutDesc);
}

} // namespace

HorizontalLayout* CreateHorizontalLayout(ParsedMui* parsed, TextTreeNode* node)
{
    auto* l = new HorizontalLayout();
    FillDirectional(l, parsed, node);
    return l;
}

VerticalLayout* CreateVerticalLayout(ParsedMui* parsed, TextTreeNode* node)
{
    auto* l = new VerticalLayout();
    FillDirectional(l, parsed, node);
    return l;
}

// One pass, with no second look at names that weren't found. Results are appended to res, so what
// it already holds is kept and can be referred to by the new blocks.
void ParseMuiDefinitionNodes(TextTreeNode* root, ParsedMui& res)
{
    if (root == nullptr || root->children == nullptr) return;
    for (size_t i = 0; i < root->children->Size(); ++i) {
        TextTreeNode* node = root->children->At(i);
        // Loose values and other nodes at the top level define nothing.
        if (node->type != TextNodeType::StructBlock) continue;
        if (IsNameEqual(node, "Style")) {
            ParseStyleDefinition(node);
        } else if (IsNameEqual(node, "ButtonVector")) {
            ButtonVector* b = CreateButtonVector(node);
            // Each built-in control goes into two lists: the common one, which layouts search by
            // name, and the one for its type.
            res.allControls.Append(b);
            res.vecButtons.Append(b);
        } else if (IsNameEqual(node, "Button")) {
            Button* b = CreateButton(node);
            res.allControls.Append(b);
            res.buttons.Append(b);
        } else if (IsNameEqual(node, "ScrollBar")) {
            ScrollBar* sb = CreateScrollBar(node);
            res.allControls.Append(sb);
            res.scrollBars.Append(sb);
        } else if (IsNameEqual(node, "HorizontalLayout")) {
            // The layout is appended after it is built, so it can refer to earlier layouts but
            // can't find itself.
            res.layouts.Append(CreateHorizontalLayout(&res, node));
        } else if (IsNameEqual(node, "VerticalLayout")) {
            res.layouts.Append(CreateVerticalLayout(&res, node));
        } else if (node->keyStart != nullptr && node->keyEnd != nullptr) {
            const size_t len = static_cast<size_t>(node->keyEnd - node->keyStart);
            // The key isn't terminated, so its length goes along. Control creators are asked
            // before layout creators.
            if (ControlCreatorFunc cc = FindCreator(g_controlCreators, node->keyStart, len)) {
                // A creator may return null to add nothing.
                if (Control* c = cc(node)) res.allControls.Append(c);
            } else if (LayoutCreatorFunc lc = FindCreator(g_layoutCreators, node->keyStart, len)) {
                // Layout creators also get the results so far, which lets them look up elements
                // defined above.
                if (ILayout* l = lc(&res, node)) res.layouts.Append(l);
            }
            // A kind nobody registered is skipped.
        }
    }
}

bool ParseMuiDefinition(char* s, size_t len, ParsedMui& res)
{
    // Declared before the parser that uses it, so it is destroyed after it.
    PoolAllocator pool;
    TxtParser parser(&pool, '$');
    parser.SetText(s, len);
    parser.BuildTree();
    // Nothing has been added to res at this point, so a failed parse leaves it unchanged.
    if (parser.failed) return false;
    ParseMuiDefinitionNodes(parser.Root(), res);
    return true;
}

bool ParseMuiDefinition(char* s, ParsedMui& res)
{
    return ParseMuiDefinition(s, std::strlen(s), res);
}

// ---- vector path data ----

namespace {

// An instruction's type is its index in this string: 'M' is 0, 'L' is 2 and 'z' is 19. Capitals
// take absolute coordinates and small letters take ones relative to the current point. The order
// can change freely, since the code maps back through this same string.
constexpr char kPathCommands[] = "MmLlHhVvCcSsQqTtAaZz";

bool IsPathWs(char c)
{
    // 9 to 13 are the control characters from tab to carriage return.
    return c == ' ' || (c >= 9 && c <= 13);
}

// Reads the numbers that belong to one command into in.v, in the order written, and returns where
// the text goes on, or null if they don't fit. The comma between numbers is optional.
const char* ParsePathNumbers(const char* s, SvgPathInstr& in)
{
    float* v = in.v;
    switch (kPathCommands[in.type]) {
    case 'M':
    case 'm':
    case 'L':
    case 'l':
    case 'T':
    case 't': return str::Parse(s, "%f%_%?,%_%f", &v[0], &v[1]);
    case 'H':
    case 'h':
    case 'V':
    case 'v': return str::Parse(s, "%f", &v[0]);
    case 'C':
    case 'c':
        return str::Parse(s, "%f%_%?,%_%f%_%?,%_%f%_%?,%_%f%_%?,%_%f%_%?,%_%f", &v[0], &v[1], &v[2],
                          &v[3], &v[4], &v[5]);
    case 'S':
    case 's':
    case 'Q':
    case 'q': return str::Parse(s, "%f%_%?,%_%f%_%?,%_%f%_%?,%_%f", &v[0], &v[1], &v[2], &v[3]);
    case 'A':
    case 'a': {
        // The two arc flags stand between the third and fourth numbers. They are read as integers
        // and kept apart, so v[3] and v[4] hold the end point.
        int largeArc = 0, sweep = 0;
        const char* end = str::Parse(s, "%f%_%?,%_%f%_%?,%_%f%_%?,%_%d%_%?,%_%d%_%?,%_%f%_%?,%_%f",
                                     &v[0], &v[1], &v[2], &largeArc, &sweep, &v[3], &v[4]);
        in.largeArc = largeArc != 0;
        in.sweep = sweep != 0;
        return end;
    }
    default: return s; // Z and z
    }
}

} // namespace

// Returns false for null text, an unknown letter or bad numbers; instr then still holds the
// instructions read before that. Blank text is valid and gives none. "M0 0 L10 0" gives type 0
// with 0, 0 and then type 2 with 10, 0.
bool ReadPathData(const char* s, Vec<SvgPathInstr>& instr)
{
    if (s == nullptr) return false;
    while (IsPathWs(*s))
        ++s;
    // The end test matters for strchr below too: it would find the terminating zero in
    // kPathCommands and return an index past the last command.
    while (*s != 0) {
        // Every instruction needs its own letter, so extra number pairs after a command end the
        // parse with false.
        const char* letter = std::strchr(kPathCommands, *s);
        if (letter == nullptr) return false;
        SvgPathInstr in{};
        in.type = static_cast<int>(letter - kPathCommands);
        s = ParsePathNumbers(s + 1, in);
        if (s == nullptr) return false;
        instr.Append(in);
        while (IsPathWs(*s))
            ++s;
    }
    return true;
}

// The caller owns the returned path, and gets null if the text can't be read. "M10 10 h20 v5 z"
// draws (10,10) to (30,10) and (30,10) to (30,15), then closes the figure back to (10,10).
GraphicsPath* BuildPathFromData(const char* s)
{
    Vec<SvgPathInstr> instr;
    if (!ReadPathData(s, instr)) return nullptr;
    auto* gp = new GraphicsPath();
    PointF curr{0, 0};
    bool figureOpen = false;
    for (size_t i = 0; i < instr.Size(); ++i) {
        const SvgPathInstr& in = instr[i];
        const char c = kPathCommands[in.type];
        // Starting from the current point lets H and V change one coordinate and keep the other.
        PointF to = curr;
        switch (c) {
        case 'M':
        case 'm':
            // Without a new figure, GDI+ would join the next line to the end of the previous one.
            // The first move needs none, as a new path starts with an empty figure.
            if (figureOpen) gp->StartFigure();
            curr = c == 'M' ? PointF{in.v[0], in.v[1]} : PointF{curr.X + in.v[0], curr.Y + in.v[1]};
            figureOpen = true;
            // A move adds no line, so it goes straight to the next instruction.
            continue;
        case 'L': to = PointF{in.v[0], in.v[1]}; break;
        case 'l': to = PointF{curr.X + in.v[0], curr.Y + in.v[1]}; break;
        case 'H': to.X = in.v[0]; break;
        case 'h': to.X = curr.X + in.v[0]; break;
        case 'V': to.Y = in.v[0]; break;
        case 'v': to.Y = curr.Y + in.v[0]; break;
        case 'Z':
        case 'z': gp->CloseFigure(); continue;
        default: continue; // curves and arcs are read but not drawn
        }
        gp->AddLine(curr.X, curr.Y, to.X, to.Y);
        // The end of this line is the start of the next and the base for relative coordinates.
        curr = to;
    }
    return gp;
}

} // namespace mui
