/*
 * Tests the mui toolkit from its text parsers up to controls in real windows. Plain TEST cases
 * call parsers, signals and layout arithmetic directly, while TEST_F cases run between Initialize
 * and Destroy because they need the style, font and measuring caches. The usual path through a
 * fixture test is a definition text given to Parse, objects found by name in the shared parse
 * result, then checks on resolved styles, sizes, events or drawn pixels. Small helper types stand
 * in for receivers, controls and layouts and write down what the toolkit calls on them. Tests with
 * a window destroy the root wrapper before the window itself.
 */
#include "pdf/base/mui/Mui.h"

#include "pdf/base/HtmlPullParser.h"
#include "pdf/base/WinUtil.h"
#include "platform/resources/Resources.h"
#include "platform/sync/Threads.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using mui::ARGB;

// The toolkit started and stopped around each test, as the viewer does.
class MuiTest : public ::testing::Test {
protected:
    void SetUp() override { mui::Initialize(); }
    // Layouts and controls are deleted here one by one, and before Destroy, because buttons still
    // point at resolved styles held by the toolkit's cache.
    void TearDown() override
    {
        for (size_t i = 0; i < parsed.layouts.Size(); ++i)
            delete parsed.layouts[i];
        for (size_t i = 0; i < parsed.allControls.Size(); ++i)
            delete parsed.allControls[i];
        mui::Destroy();
    }
    // Takes the text by value and keeps it, so the parser works on a writable buffer owned by the
    // fixture and not on the caller's string or literal. The results land in the one shared parsed
    // object. Returns false for a malformed definition.
    bool Parse(std::string text)
    {
        texts.push_back(std::move(text));
        return mui::ParseMuiDefinition(texts.back().data(), texts.back().size(), parsed);
    }
    // Declared before parsed, so it is destroyed after it: the source texts outlive the parse
    // results.
    std::vector<std::string> texts;
    mui::ParsedMui parsed;
};

TEST(MuiColorTest, Forms)
{
    // Three digits are doubled each (#abc gives AABBCC), six get alpha FF, and eight start with
    // the alpha. Percentages scale 255 and drop the fraction: 50% is 127.5, which becomes 0x7F.
    // Names match despite the capitals and space in "Light Gray". An unknown name or empty text
    // gives 0, which is also fully transparent. In the last row 300 is 0x12C, and its low byte is
    // 0x2C.
    const struct {
        const char* text;
        ARGB color;
    } rows[] = {
        {"#abc", 0xFFAABBCC},
        {"0xff0000", 0xFFFF0000},
        {"80ff0000", 0x80FF0000},
        {"rgba(255,0,0,128)", 0x80FF0000},
        {"rgb(100%,0%,0%)", 0xFFFF0000},
        {"rgba(100%,0%,0%,50%)", 0x7FFF0000},
        {"rgb(10,20,30)", 0xFF0A141E},
        {"Light Gray", 0xFFF0F0F0},
        {"sepia", 0xFFFBF0D9},
        {"chartreuse", 0},
        {"", 0},
        // Not clamped: the component's low byte.
        {"rgb(300,0,0)", 0xFF2C0000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.color, mui::ParseColor(row.text));
    }
}

TEST(MuiAlignTest, Words)
{
    EXPECT_EQ(mui::ElAlign::Center, mui::ParseAlignWord("center"));
    EXPECT_EQ(mui::ElAlign::Bottom, mui::ParseAlignWord("Bottom"));
    // A word that is no alignment falls back to Left; it does not fail.
    EXPECT_EQ(mui::ElAlign::Left, mui::ParseAlignWord("middle"));
    // An alignment is a pair of fractions: the point of the element at elementPoint is laid on the
    // point of the container at containerPoint. With 1 and 1, an element 20 high in a container
    // 100 high starts at 100 - 20 = 80.
    mui::AlignPoints bottom = mui::GetElAlign(mui::ElAlign::Bottom);
    EXPECT_EQ(1.f, bottom.elementPoint);
    EXPECT_EQ(1.f, bottom.containerPoint);
    EXPECT_EQ(0.5f, mui::GetElAlign(mui::ElAlign::Center).containerPoint);
}

TEST(MuiPathTest, Data)
{
    // The point count shows which commands draw. In "M0 0 h5 v5 H0" the start and three line ends
    // make four points: (0,0), (5,0), (5,5), (0,5). A closing z adds no point. An unknown command
    // or a missing coordinate gives null, while empty text gives a valid path without points.
    const struct {
        const char* text;
        bool parses;
        int points;
    } rows[] = {
        {"M10 0 L0,  13 L10 26 z", true, 3},
        {"M0 0  L10 13 L0 ,26 Z", true, 3},
        {"M0 0 X", false, 0},
        {"", true, 0},
        {"M0 0 h5 v5 H0", true, 4},
        // Read but drawing nothing.
        {"M0 0 C1 1 2 2 3 3 A5 5 0 1 0 9 9 L1 1", true, 2},
        {"M0 0 L1", false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // The caller owns the returned path and has to delete it. Null means that the data did not
        // parse, so the pointer is compared with the expectation before it is used.
        Gdiplus::GraphicsPath* gp = mui::BuildPathFromData(row.text);
        ASSERT_EQ(row.parses, gp != nullptr);
        if (gp == nullptr) continue;
        EXPECT_EQ(row.points, gp->GetPointCount());
        delete gp;
    }
    Gdiplus::GraphicsPath* tri = mui::BuildPathFromData("M10 0 L0,  13 L10 26 z");
    ASSERT_NE(nullptr, tri);
    // Closing shows up only as a flag on the type of the last point, which is why the three-point
    // rows above cannot tell a closed path from an open one.
    EXPECT_TRUE(tri->types.back() & Gdiplus::PathPointTypeCloseSubpath);
    Gdiplus::RectF b{};
    tri->GetBounds(&b);
    EXPECT_EQ(10.f, b.Width);
    EXPECT_EQ(26.f, b.Height);
    delete tri;
}

TEST_F(MuiTest, StylePaddingsAndFirstDefinitionWins)
{
    // Four numbers are top, right, bottom, left; two are vertical then horizontal, so "32 16"
    // becomes 32, 16, 32, 16; one is used for every side. Three numbers leave the padding at zero.
    // The second p2 must not replace the first, and a style called default must not recolor the
    // built-in one.
    ASSERT_TRUE(Parse("Style [\n name: p4\n padding: 1 2 3 4\n]\n"
                      "Style [\n name: p2\n padding: 32 16\n]\n"
                      "Style [\n name: p1\n padding: 5\n]\n"
                      "Style [\n name: p3\n padding: 1 2 3\n]\n"
                      "Style [\n name: p2\n padding: 9\n]\n"
                      "Style [\n name: default\n col: red\n]\n"));
    const struct {
        const char* name;
        mui::Padding p;
    } rows[] = {
        {"p4", {1, 2, 3, 4}},
        {"p2", {32, 16, 32, 16}},
        {"p1", {5, 5, 5, 5}},
        {"p3", {0, 0, 0, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        mui::Style* s = mui::FindStyleByName(row.name);
        ASSERT_NE(nullptr, s);
        // FindStyleByName gives only the style as defined. CacheStyle resolves it, filling what
        // the style does not set from its parents and the default style.
        mui::Padding p = mui::CacheStyle(s)->padding;
        EXPECT_EQ(row.p.top, p.top);
        EXPECT_EQ(row.p.right, p.right);
        EXPECT_EQ(row.p.bottom, p.bottom);
        EXPECT_EQ(row.p.left, p.left);
    }
    // The built-in default keeps its black text.
    EXPECT_EQ(0xFF000000u, mui::CacheStyle(nullptr)->color->solid.color);
}

TEST_F(MuiTest, StylesShareAndCache)
{
    // Resolved styles go with the cache.
    mui::Style& a = *new mui::Style(mui::GetStyleButtonDefault());
    mui::Style& b = *new mui::Style();
    // Resolves b before its fill is set, so b is already in the cache when its properties change
    // below.
    mui::CacheStyle(&b);
    a.Set(mui::Prop::AllocColorSolid(mui::PropType::Fill, 0xFF123456));
    b.Set(mui::Prop::AllocColorSolid(mui::PropType::Fill, 0xFF123456));
    // Equal properties are shared: asking twice for the same type and color gives the same Prop,
    // and with it the same brush. Comparing pointers is therefore enough to see that two values
    // are equal.
    ASSERT_EQ(a.GetProp(mui::PropType::Fill), b.GetProp(mui::PropType::Fill));
    EXPECT_EQ(a.GetProp(mui::PropType::Fill)->color.solid.brush,
              b.GetProp(mui::PropType::Fill)->color.solid.brush);

    bool changed = false;
    // The optional second argument reports whether this call had to resolve the style anew. It is
    // true here because a has not been resolved before.
    mui::CachedStyle* cs = mui::CacheStyle(&a, &changed);
    EXPECT_TRUE(changed);
    // Never resolved: not found by name; resolved, the name is the default's (not inherited).
    EXPECT_STREQ("default", cs->styleName);
    EXPECT_EQ(nullptr, mui::FindStyleByName("nameless"));
    // Inherited from the parent, and down to the default style.
    EXPECT_EQ(4, cs->padding.top);
    EXPECT_EQ(8, cs->padding.right);
    EXPECT_EQ(8.f, cs->fontSize);
    EXPECT_EQ(0xFF000000u, cs->color->solid.color);
    EXPECT_EQ(mui::ColorType::GradientLinear, cs->bgColor->type);
    EXPECT_EQ(0.5f, cs->strokeWidth);

    // Setting an equal color again yields the same shared Prop, so the generation number stays as
    // it is. The cached result then remains valid: the same pointer comes back and changed is set
    // to false.
    const size_t gen = a.gen;
    a.Set(mui::Prop::AllocColorSolid(mui::PropType::Fill, 0xFF123456));
    EXPECT_EQ(gen, a.gen);
    EXPECT_EQ(cs, mui::CacheStyle(&a, &changed));
    EXPECT_FALSE(changed);

    // A change of the parent makes the child's next resolution a new one.
    mui::GetStyleButtonDefault()->Set(mui::Prop::AllocPadding(1, 1, 1, 1));
    cs = mui::CacheStyle(&a, &changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(1, cs->padding.top);

    // This style is never given to CacheStyle, so the lookup by name cannot find it. That is also
    // why it can be a local, unlike a and b, which were allocated because the cache goes on
    // holding them.
    mui::Style named;
    named.SetName("named");
    EXPECT_EQ(nullptr, mui::FindStyleByName("named"));
}

TEST_F(MuiTest, BuiltInStyles)
{
    // A null style stands for the default style, so the result has every property filled in.
    mui::CachedStyle* def = mui::CacheStyle(nullptr);
    EXPECT_STREQ("default", def->styleName);
    EXPECT_EQ(std::u16string(u"Times New Roman"), def->fontName);
    EXPECT_EQ(14.f, def->fontSize);
    EXPECT_EQ(1, def->fontWeight);
    EXPECT_EQ(0xFF999999u, def->borderColors.top->solid.color);
    EXPECT_EQ(0xFF888888u, def->borderColors.bottom->solid.color);
    EXPECT_EQ(1.f, def->borderWidth.left);
    EXPECT_EQ(Align_Left, def->textAlign);
    EXPECT_EQ(0xFFF5F6F6u, def->bgColor->gradient.startColor);
    EXPECT_EQ(0xFFE4E4E3u, def->bgColor->gradient.endColor);
    EXPECT_EQ(0xFFFFFFFFu, def->fill->solid.color);

    mui::CachedStyle* over = mui::CacheStyle(mui::FindStyleByName("buttonDefaultMouseOver"));
    EXPECT_EQ(std::u16string(u"Lucida Grande"), over->fontName);
    EXPECT_EQ(0xFF777777u, over->borderColors.top->solid.color);
    EXPECT_EQ(0xFF777777u, over->borderColors.right->solid.color);
    EXPECT_EQ(0xFF666666u, over->borderColors.bottom->solid.color);
    // The hover style darkens the top, right and bottom borders. The left one shows the same gray
    // that the default style has at its top.
    EXPECT_EQ(0xFF999999u, over->borderColors.left->solid.color);
    EXPECT_EQ(8, over->padding.left);

    // Gradient brushes are remade only for another rectangle.
    Gdiplus::Brush* b1 = def->bgColor->GetBrush({0, 0, 10, 10});
    EXPECT_EQ(b1, def->bgColor->GetBrush({0, 0, 10, 10}));
    EXPECT_NE(nullptr, def->bgColor->GetBrush({0, 0, 10, 20}));
}

TEST_F(MuiTest, MeasureGraphicsOfManyThreads)
{
    // Initialize has already made the entry of the main thread, so counting starts at one.
    ASSERT_EQ(1u, mui::MeasureGraphicsCount());
    // Sixty-two more threads, each ending with its Graphics idle.
    for (int i = 0; i < 62; ++i) {
        // Each thread is joined before the next starts, and its entry stays behind idle after the
        // thread has ended: 1 + 62 = 63.
        std::thread t([] { mui::FreeMeasureGraphics(mui::AllocMeasureGraphics()); });
        t.join();
    }
    EXPECT_EQ(63u, mui::MeasureGraphicsCount());
    // Takes the main thread's Graphics into use before the next thread arrives, so that dropping
    // an entry cannot hit it.
    Gdiplus::Graphics* mine = mui::AllocMeasureGraphics();
    std::thread last([] { mui::FreeMeasureGraphics(mui::AllocMeasureGraphics()); });
    last.join();
    // The 64th thread's entry came and one idle entry (not the first) went.
    EXPECT_EQ(63u, mui::MeasureGraphicsCount());
    // A second request from the same thread returns the same Graphics. Requests are counted, so
    // the two made here need the two matching releases below.
    EXPECT_EQ(mine, mui::AllocMeasureGraphics());
    mui::FreeMeasureGraphics(mine);
    mui::FreeMeasureGraphics(mine);
}

TEST_F(MuiTest, TextRenderers)
{
    Gdiplus::Graphics* g = mui::AllocMeasureGraphics();
    // Fonts are cached by name, size and weight. Equal arguments must give the same object, and
    // another weight must give a different one.
    mui::CachedFont* font = mui::GetCachedFont(u"Times New Roman", 12, 0);
    ASSERT_NE(nullptr, font);
    EXPECT_EQ(font, mui::GetCachedFont(u"Times New Roman", 12, 0));
    EXPECT_NE(font, mui::GetCachedFont(u"Times New Roman", 12, 1));
    EXPECT_NE(nullptr, font->GetHFont());
    // The methods tested below are 0 to 2. A value outside them gives null and no fallback
    // renderer.
    EXPECT_EQ(nullptr, mui::CreateTextRender(static_cast<mui::TextRenderMethod>(3), g));
    const WCHAR text[] = u"The quick brown fox jumps";
    const size_t len = std::char_traits<char16_t>::length(text);
    for (int m = 0; m < 3; ++m) {
        SCOPED_TRACE(m);
        mui::ITextRender* r = mui::CreateTextRender(static_cast<mui::TextRenderMethod>(m), g);
        ASSERT_NE(nullptr, r);
        r->SetFont(font);
        EXPECT_GT(r->GetCurrFontLineSpacing(), 0.f);
        const float full = r->Measure(text, len).Width;
        ASSERT_GT(full, 0.f);
        // With room to spare the whole text fits, so the result is the full length.
        EXPECT_EQ(len, mui::StringLenForWidth(r, text, len, full + 5));
        // The char and the wide overload of Measure have to agree on plain ASCII.
        EXPECT_EQ(r->Measure("The", 3).Width, r->Measure(u"The", 3).Width);
        // Against measuring every prefix.
        for (float width : {full / 3, full / 2, full - 1}) {
            // The slow reference: add one character at a time while the longer prefix still fits.
            // A prefix exactly as wide as the limit counts as fitting, so StringLenForWidth must
            // treat that edge the same way.
            size_t fits = 0;
            while (fits < len && r->Measure(text, fits + 1).Width <= width)
                ++fits;
            EXPECT_EQ(fits, mui::StringLenForWidth(r, text, len, width)) << width;
        }
        const float space = mui::GetSpaceWidth(r);
        EXPECT_GT(space, 0.f);
        EXPECT_LT(space, full / 5);
        // The renderer was created on g, so it is deleted before g is given back.
        delete r;
    }
    mui::FreeMeasureGraphics(g);
}

// ---- signals ----

struct Receiver : sigslot::has_slots {
    std::vector<std::string> calls;
    // Needed only with disconnectSelf, where the slot has to reach the signal that is calling it.
    mui::ClickSignal* sig = nullptr;
    bool disconnectSelf = false;
    void Hit(mui::Control*, int x, int)
    {
        calls.push_back("hit" + std::to_string(x));
        if (disconnectSelf) sig->disconnect(this);
    }
    void Other(mui::Control*, int x, int) { calls.push_back("other" + std::to_string(x)); }
};

TEST(MuiSignalTest, DisconnectOneOrAll)
{
    mui::ClickSignal sig;
    Receiver a, b;
    sig.connect(&a, &Receiver::Hit);
    // Connecting the same receiver twice makes two connections, and one emit calls the slot twice.
    sig.connect(&a, &Receiver::Hit);
    sig.connect(&b, &Receiver::Other);
    sig.emit(nullptr, 1, 0);
    EXPECT_EQ((std::vector<std::string>{"hit1", "hit1"}), a.calls);
    // disconnect removes a single connection of the receiver, so three become two. slot_disconnect
    // further down removes all of them at once, which leaves only the one of b.
    sig.disconnect(&a);
    EXPECT_EQ(2u, sig.connection_count());
    // One connection is left: destroying the receiver must still remove it.
    EXPECT_EQ(1u, a.connected_signal_count());
    sig.connect(&a, &Receiver::Hit);
    sig.slot_disconnect(&a);
    EXPECT_EQ(1u, sig.connection_count());
    sig.emit(nullptr, 2, 0);
    EXPECT_EQ((std::vector<std::string>{"other1", "other2"}), b.calls);
    {
        // c has two connections and gives up one, so its destructor runs with one still made.
        Receiver c;
        sig.connect(&c, &Receiver::Hit);
        sig.connect(&c, &Receiver::Hit);
        sig.disconnect(&c);
    }
    // c went with a connection still made: it took it away.
    EXPECT_EQ(1u, sig.connection_count());
    // A connection left over from c would call into a destroyed object here.
    sig.emit(nullptr, 3, 0);
}

TEST(MuiSignalTest, SlotDisconnectsDuringEmit)
{
    // On the heap so that the signal can be deleted while its receivers are still alive, the
    // reverse of the order in the previous test.
    auto* sig = new mui::ClickSignal();
    Receiver a, b;
    a.sig = sig;
    a.disconnectSelf = true;
    sig->connect(&b, &Receiver::Other);
    sig->connect(&a, &Receiver::Hit);
    // b is called first, then a removes its own connection while the signal is still walking its
    // list. The walk has to survive that, and the second emit must reach b alone.
    sig->emit(nullptr, 1, 0);
    EXPECT_EQ(1u, sig->connection_count());
    EXPECT_EQ((std::vector<std::string>{"hit1"}), a.calls);
    sig->emit(nullptr, 2, 0);
    EXPECT_EQ((std::vector<std::string>{"other1", "other2"}), b.calls);
    delete sig;
    // A dying signal must also take itself off its receivers; otherwise their destructors would
    // later reach into the deleted signal.
    EXPECT_EQ(0u, b.connected_signal_count());
}

// ---- controls ----

struct Recorder : sigslot::has_slots {
    std::vector<std::string> events;
    // Coordinates are written as the slot gets them, so the tests can check that they are relative
    // to the control. An unnamed control is noted as "?".
    void Clicked(mui::Control* c, int x, int y)
    {
        events.push_back(std::string("click ") + (c->name ? c->name : "?") + " " +
                         std::to_string(x) + " " + std::to_string(y));
    }
    void Named(mui::Control* c, int x, int y)
    {
        events.push_back(std::string("named ") + c->namedEventClick + " " + std::to_string(x) +
                         " " + std::to_string(y));
    }
    // Unlike Clicked, this has no fallback for a missing name, so the control must be named before
    // its size changes.
    void Size(mui::Control* c, int dx, int dy)
    {
        events.push_back(std::string("size ") + c->name + " " + std::to_string(dx) + " " +
                         std::to_string(dy));
    }
};

// A control that notes mouse enter and leave.
struct Probe : mui::Control {
    explicit Probe(const char* n, std::vector<std::string>* log) : log(log)
    {
        SetName(n);
        // Controls have to ask for input. Hit testing passes over a control without these bits, as
        // it does with the plain root in the hit test below.
        wantedInputBits = mui::WantsMouseOverBit | mui::WantsMouseClickBit;
    }
    void NotifyMouseEnter() override { log->push_back(std::string("enter ") + name); }
    void NotifyMouseLeave() override { log->push_back(std::string("leave ") + name); }
    // Never touches the Graphics, so a test can paint with a null one. The position noted is the
    // one in the root, with the offsets of the parents added.
    void Paint(Gdiplus::Graphics*, int x, int y) override
    {
        log->push_back(std::string("paint ") + name + " " + std::to_string(x) + " " +
                       std::to_string(y));
    }
    // Borrowed from the test, which shares one log among several probes to get the order of calls
    // across them.
    std::vector<std::string>* log;
};

// Packs a position as mouse messages carry it: x in the low word, y in the high word. (40, 45)
// becomes 0x002D0028. Cutting both to WORD first keeps the sign bits of a negative x out of the y
// half.
LPARAM Point(int x, int y)
{
    return static_cast<LPARAM>(static_cast<WORD>(x) |
                               (static_cast<DWORD>(static_cast<WORD>(y)) << 16));
}

TEST_F(MuiTest, HitTestsEnterLeaveAndClicks)
{
    mui::HwndWrapper root;
    // No window is needed: the messages below go straight to the event manager.
    root.SetHwnd(nullptr);
    root.pos = Gdiplus::Rect{0, 0, 200, 100};
    std::vector<std::string> log;
    auto* lower = new Probe("lower", &log);
    auto* upper = new Probe("upper", &log);
    auto* box = new Probe("box", &log);
    auto* inner = new Probe("inner", &log);
    root.AddChild(lower);
    root.AddChild(upper);
    root.AddChild(box);
    box->AddChild(inner);
    // In root coordinates lower covers 10 to 59 and upper 30 to 79 both ways, so they overlap from
    // 30 to 59. Positions are relative to the parent: inner lies at (10, 20) in box and so at
    // (110, 20) in the root.
    lower->pos = {10, 10, 50, 50};
    upper->pos = {30, 30, 50, 50};
    box->pos = {100, 0, 100, 100};
    inner->pos = {10, 20, 30, 30};
    upper->SetNamedEventClick("Next");

    Vec<mui::CtrlAndOffset> hits;
    // The root wants no input: only the two stacked controls, the one drawn on top last.
    ASSERT_EQ(2u, mui::CollectWindowsAt(&root, 40, 40, 0xFFFF, &hits));
    EXPECT_EQ(lower, hits[0].c);
    EXPECT_EQ(upper, hits.Last().c);
    // The offset is the control's origin in the root, not the point inside the control.
    EXPECT_EQ(30, hits.Last().offX);
    // Right and bottom edges are outside.
    EXPECT_EQ(0u, mui::CollectWindowsAt(&root, 60, 20, 0xFFFF, &hits));
    EXPECT_EQ(1u, mui::CollectWindowsAt(&root, 59, 20, 0xFFFF, &hits));

    mui::EventMgr* mgr = root.evtMgr;
    bool handled = false;
    // The three moves go over lower alone, then over the overlap, where upper wins, then over
    // nothing. Leaving the old control is reported before entering the new one.
    mgr->OnMessage(WM_MOUSEMOVE, 0, Point(20, 20), handled);
    mgr->OnMessage(WM_MOUSEMOVE, 0, Point(40, 40), handled);
    mgr->OnMessage(WM_MOUSEMOVE, 0, Point(5, 5), handled);
    EXPECT_EQ(
        (std::vector<std::string>{"enter lower", "leave lower", "enter upper", "leave upper"}),
        log);
    EXPECT_EQ(nullptr, mgr->currOver);
    EXPECT_FALSE(upper->IsMouseOver());

    Recorder rec;
    mgr->EventsForControl(upper)->clicked.connect(&rec, &Recorder::Clicked);
    // Event names ignore case, so both spellings must give the same signal.
    EXPECT_EQ(mgr->EventsForName("Next"), mgr->EventsForName("next"));
    mgr->EventsForName("next")->connect(&rec, &Recorder::Named);
    mgr->EventsForControl(inner)->clicked.connect(&rec, &Recorder::Clicked);
    // Slots get the point relative to the control: (40,45) - (30,30) = (10,15) for upper and
    // (115,25) - (110,20) = (5,5) for inner. The control's own clicked signal comes before the
    // named event. box also lies under the second click, but only inner gets it.
    mgr->OnMessage(WM_LBUTTONUP, 0, Point(40, 45), handled);
    mgr->OnMessage(WM_LBUTTONUP, 0, Point(115, 25), handled);
    EXPECT_EQ(
        (std::vector<std::string>{"click upper 10 15", "named Next 10 15", "click inner 5 5"}),
        rec.events);
    // Nothing for a hidden control or the children of a hidden one.
    rec.events.clear();
    upper->stateBits |= mui::IsHiddenBit;
    // Hiding twice must not count twice: the single Show below has to bring box back, and inner
    // with it.
    box->Hide();
    box->Hide();
    mgr->OnMessage(WM_LBUTTONUP, 0, Point(40, 45), handled);
    mgr->OnMessage(WM_LBUTTONUP, 0, Point(115, 25), handled);
    EXPECT_TRUE(rec.events.empty());

    // Painting: z-order first, then tree order.
    upper->stateBits = 0;
    box->Show();
    log.clear();
    // lower is first in the tree, but its higher z-order moves it to the end of the painting.
    lower->zOrder = 2;
    mui::PaintWindowsInZOrder(nullptr, &root);
    EXPECT_EQ((std::vector<std::string>{"paint upper 30 30", "paint box 100 0",
                                        "paint inner 110 20", "paint lower 10 10"}),
              log);

    // No limits: WM_GETMINMAXINFO is left alone.
    MINMAXINFO mmi{};
    // The 7s mark the fields, so any write to them shows. handled starts out true so that the
    // handler itself has to set it to false.
    mmi.ptMinTrackSize = {7, 7};
    handled = true;
    mgr->OnMessage(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi), handled);
    EXPECT_FALSE(handled);
    EXPECT_EQ(7, mmi.ptMinTrackSize.x);
    // A zero in the minimum size means no limit in that direction, so only x changes and y keeps
    // its 7.
    root.SetMinSize({100, 0});
    mgr->OnMessage(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi), handled);
    EXPECT_TRUE(handled);
    EXPECT_EQ(100, mmi.ptMinTrackSize.x);
    EXPECT_EQ(7, mmi.ptMinTrackSize.y);
}

TEST_F(MuiTest, PositionsRepaintAndSizeEvents)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"MuiTestWindow";
    RegisterClassExW(&wc);
    HWND hwnd = CreateWindowExW(0, u"MuiTestWindow", u"", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200,
                                nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, hwnd);
    {
        // The inner block makes the wrapper and its controls go before DestroyWindow is called.
        mui::HwndWrapper root(hwnd);
        auto* box = new mui::Control();
        auto* c = new mui::Control();
        box->SetName("box");
        c->SetName("c");
        root.AddChild(box);
        box->AddChild(c);
        box->pos = {20, 30, 100, 100};
        Recorder rec;
        root.evtMgr->EventsForControl(c)->sizeChanged.connect(&rec, &Recorder::Size);
        // Clears what the setup has left to repaint, so everything found below comes from
        // SetPosition alone.
        ValidateRect(hwnd, nullptr);
        root.markedForRepaint = false;

        c->SetPosition({5, 5, 10, 10});
        EXPECT_TRUE(root.markedForRepaint);
        RECT upd{};
        GetUpdateRect(hwnd, &upd, FALSE);
        // Old (0,0,0,0) and new rectangles grown by a pixel, at the offsets of both controls.
        EXPECT_EQ(19, upd.left);
        EXPECT_EQ(29, upd.top);
        EXPECT_EQ(20 + 5 + 10 + 1, upd.right);
        EXPECT_EQ(30 + 5 + 10 + 1, upd.bottom);
        EXPECT_EQ((std::vector<std::string>{"size c 10 10"}), rec.events);

        ValidateRect(hwnd, nullptr);
        root.markedForRepaint = false;
        // The same rectangle again must cause no repaint and no event.
        c->SetPosition({5, 5, 10, 10});
        EXPECT_FALSE(root.markedForRepaint);
        c->SetPosition({8, 5, 10, 10}); // moved, not resized
        EXPECT_TRUE(root.markedForRepaint);
        EXPECT_EQ(1u, rec.events.size());
        root.evtMgr->DisconnectAll(&rec);
    }
    DestroyWindow(hwnd);
}

TEST(MuiLayoutTest, SizesAlongTheAxis)
{
    const float scales[] = {1, 2, mui::SizeSelf};
    const int desired[] = {0, 0, 40};
    int sizes[3], positions[3];
    // Self-sized entries get their desired size first, and the rest is shared by scale: 340 - 40 =
    // 300, split 1 to 2 into 100 and 200. The third entry therefore starts at 300.
    mui::RedistributeSizes(scales, desired, sizes, positions, 3, 340);
    EXPECT_EQ(100, sizes[0]);
    EXPECT_EQ(200, sizes[1]);
    EXPECT_EQ(40, sizes[2]);
    EXPECT_EQ(300, positions[2]);
    // The self-sized entry uses up all the room, so the scaled ones get zero and never a negative
    // size.
    mui::RedistributeSizes(scales, desired, sizes, positions, 3, 40);
    EXPECT_EQ(0, sizes[0]);
    EXPECT_EQ(0, sizes[1]);
    EXPECT_EQ(40, sizes[2]);
}

// Reports the rectangle it was arranged in.
struct Fixed : mui::ILayout {
    explicit Fixed(mui::Size s) : size(s) {}
    mui::Size Measure(const mui::Size&) override { return size; }
    mui::Size DesiredSize() override { return size; }
    void Arrange(const Gdiplus::Rect& r) override { got = r; }
    mui::Size size;
    Gdiplus::Rect got{};
};

TEST(MuiLayoutTest, CrossAxisClipAndAlign)
{
    mui::HorizontalLayout l;
    Fixed tall({10, 500}), low({10, 20}), fill({0, 0});
    // One data object is filled again for each child; Add keeps its own copy of the values.
    mui::DirectionalLayoutData d{};
    d.Set(&tall, mui::SizeSelf, mui::SizeSelf, mui::ElAlign::Top);
    l.Add(d);
    d.Set(&low, mui::SizeSelf, mui::SizeSelf, mui::ElAlign::Bottom);
    l.Add(d);
    d.Set(&fill, 1, 1, mui::ElAlign::Center);
    l.Add(d);
    l.Measure({300, 100});
    l.Arrange({0, 0, 300, 100});
    EXPECT_EQ(100, tall.got.Height); // clipped to the layout
    EXPECT_EQ(0, tall.got.Y);
    EXPECT_EQ(80, low.got.Y); // flush with the bottom
    EXPECT_EQ(10, low.got.X);
    // fill follows the two self-sized children, each 10 wide, and takes what is left: 300 - 10 -
    // 10 = 280.
    EXPECT_EQ(20, fill.got.X);
    EXPECT_EQ(280, fill.got.Width);
}

TEST_F(MuiTest, ButtonSizes)
{
    ASSERT_TRUE(Parse("Style [\n name: right\n parent: buttonDefault\n padding: 0 8\n"
                      " border_width: 2\n text_align: right\n]\n"
                      "Style [\n name: big\n parent: buttonDefault\n font_size: 20\n]\n"
                      "Button [\n name: b\n style: right\n]\n"
                      "Button [\n name: t\n text: Hi\n]\n"));
    // Lookup by name ignores case: the definition says "b".
    mui::Button* b = mui::FindButtonNamed(parsed, "B");
    ASSERT_NE(nullptr, b);
    Gdiplus::Graphics* g = mui::AllocMeasureGraphics();
    mui::CachedStyle* s = b->cachedStyle;
    mui::CachedFont* f = mui::GetCachedFont(s->fontName, s->fontSize, s->fontWeight);
    // The line height is rounded up to whole pixels, so the expected value has to be as well.
    const int line = static_cast<int>(std::ceil(f->font->GetHeight(g)));
    mui::FreeMeasureGraphics(g);
    // No text: padding and borders by one line.
    EXPECT_EQ(16 + 4, b->desiredSize.dx);
    EXPECT_EQ(4 + line, b->desiredSize.dy);
    EXPECT_EQ(b->desiredSize, b->Measure({1000, 1000}));

    mui::Button* t = mui::FindButtonNamed(parsed, "t");
    ASSERT_NE(nullptr, t);
    const mui::Size small = t->desiredSize;
    EXPECT_GT(small.dx, 16);
    // Setting styles measures the button again at once; no layout pass is needed before
    // desiredSize is read.
    t->SetStyles(mui::FindStyleByName("big"), mui::FindStyleByName("big"));
    EXPECT_GT(t->desiredSize.dy, small.dy);
    EXPECT_GT(t->desiredSize.dx, small.dx);
}

TEST_F(MuiTest, EbookWindowDefinition)
{
    HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(3051), RT_RCDATA);
    ASSERT_NE(nullptr, res);
    // Resource data has no terminating zero, so the length has to come from SizeofResource.
    std::string text(static_cast<const char*>(LockResource(LoadResource(nullptr, res))),
                     SizeofResource(nullptr, res));
    EXPECT_NE(std::string::npos, text.find("]\r\n"));
    size_t lf = 0, crlf = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        ++lf;
        if (i > 0 && text[i - 1] == '\r') ++crlf;
    }
    // Makes sure that the comparison below is not passed by a text with hardly any lines. Every
    // line feed must have a carriage return before it.
    EXPECT_GT(lf, 50u);
    EXPECT_EQ(lf, crlf);
    ASSERT_TRUE(Parse(text));
    for (const char* name : {"styleMainWnd", "stylePage", "styleNextDefault", "styleNextMouseOver",
                             "styleStatus", "styleProgress"})
        EXPECT_NE(nullptr, mui::FindStyleByName(name)) << name;
    ASSERT_EQ(2u, parsed.vecButtons.Size());
    EXPECT_STREQ("nextButton", parsed.vecButtons[0]->name);
    EXPECT_STREQ("next", parsed.vecButtons[0]->namedEventClick);
    EXPECT_STREQ("prev", parsed.vecButtons[1]->namedEventClick);
    EXPECT_NE(nullptr, mui::FindButtonNamed(parsed, "statusButton"));
    mui::ScrollBar* sb = mui::FindScrollBarNamed(parsed, "progressScrollBar");
    ASSERT_NE(nullptr, sb);
    EXPECT_EQ(0xFFF0F0F0u, sb->cachedStyle->bgColor->solid.color);
    EXPECT_EQ(0xFF64C7EFu, sb->cachedStyle->color->solid.color);
    // Without creators for the page kinds: no page controls, and "pagesLayout" is null.
    ASSERT_EQ(2u, parsed.layouts.Size());
    // The casts are unchecked and rely on the definition naming these as a horizontal and a
    // vertical layout.
    auto* top = static_cast<mui::HorizontalLayout*>(mui::FindLayoutNamed(parsed, "top"));
    auto* main = static_cast<mui::VerticalLayout*>(mui::FindLayoutNamed(parsed, "mainLayout"));
    ASSERT_NE(nullptr, top);
    ASSERT_NE(nullptr, main);
    ASSERT_EQ(3u, top->els.Size());
    EXPECT_EQ(parsed.vecButtons[1], top->els[0].element);
    // A child that could not be found keeps its place in the layout with a null element, so the
    // next button is still third.
    EXPECT_EQ(nullptr, top->els[1].element);
    EXPECT_EQ(parsed.vecButtons[0], top->els[2].element);
    EXPECT_EQ(mui::SizeSelf, top->els[0].sizeLayoutAxis);
    EXPECT_EQ(1.f, top->els[0].alignNonLayoutAxis.containerPoint);
    ASSERT_EQ(3u, main->els.Size());
    EXPECT_EQ(top, main->els[0].element);
    EXPECT_EQ(sb, main->els[1].element);
    EXPECT_EQ(mui::FindControlNamed(parsed, "statusButton"), main->els[2].element);

    // The vector buttons: gray by default, black under the mouse; padding 0 8 around 10 x 26.
    mui::ButtonVector* next = parsed.vecButtons[0];
    EXPECT_EQ(0xFF808080u, next->cachedStyle->fill->solid.color);
    EXPECT_EQ((mui::Size{26, 26}), next->desiredSize);
    // Setting the state is followed by ApplyCurrentStyle, which makes the button take the style
    // for that state.
    next->SetIsMouseOver(true);
    next->ApplyCurrentStyle();
    EXPECT_EQ(0xFF000000u, next->cachedStyle->fill->solid.color);
}

TEST_F(MuiTest, LaterChildIsNullAndCustomKinds)
{
    // Kinds are matched without regard to case, so this creator serves both "page" and "Page" in
    // the text below.
    mui::RegisterControlCreatorFor("Page", [](TextTreeNode* node) -> mui::Control* {
        auto* c = new mui::Control();
        TextTreeNode* n = mui::FindNameChild(node);
        // The value is a range without a terminating zero, so it is copied into a string first.
        // That string lives only until the call returns, so SetName must keep its own copy. A node
        // without a name gives an unnamed control.
        c->SetName(n != nullptr ? std::string(n->valStart, n->valEnd).c_str() : nullptr);
        return c;
    });
    // Names are resolved while the text is read from top to bottom. l mentions p1 before it exists
    // and gets null; l2 comes after it and finds it. The Unknown block is skipped without failing
    // the parse, leaving two controls.
    ASSERT_TRUE(Parse("verticallayout [\n name: l\n children [\n  p1 1 1 top\n  p2 1 1 top\n"
                      " ]\n]\n"
                      "page [\n name: p1\n]\n"
                      "Unknown [\n name: u\n]\n"
                      "Page [\n name: p2\n]\n"
                      "VerticalLayout [\n name: l2\n children [\n  p1 1 1 top\n ]\n]\n"));
    ASSERT_EQ(2u, parsed.allControls.Size());
    auto* l = static_cast<mui::VerticalLayout*>(mui::FindLayoutNamed(parsed, "l"));
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(nullptr, l->els[0].element);
    auto* l2 = static_cast<mui::VerticalLayout*>(mui::FindLayoutNamed(parsed, "l2"));
    EXPECT_EQ(parsed.allControls[0], l2->els[0].element);
    // A block that is never closed makes the whole parse fail.
    EXPECT_FALSE(Parse("Style [\n name: x\n"));
}

} // namespace

namespace {

// A top-level window of the core for the tests that need one.
HWND TestWindow(int dx, int dy)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"MuiTestWindow";
    // Registering a name that is already taken fails, and the result is not checked: the class
    // from the first registration is then used.
    RegisterClassExW(&wc);
    HWND hwnd = CreateWindowExW(0, u"MuiTestWindow", u"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                nullptr, nullptr, nullptr, nullptr);
    // CreateWindowExW takes the outer size with the frame, so the wanted client size is set
    // afterwards.
    if (hwnd != nullptr) ResizeClientArea(hwnd, dx, dy);
    return hwnd;
}

// The leftmost column with a pixel darker than the threshold, or -1.
int FirstInkColumn(Gdiplus::Bitmap& b, int y0, int y1)
{
    // Columns are the outer loop, so the first dark pixel met is the leftmost. y1 is exclusive.
    // Only red is looked at, which is enough for black on white.
    for (int x = 0; x < static_cast<int>(b.GetWidth()); ++x)
        for (int y = y0; y < y1; ++y) {
            Gdiplus::Color c;
            b.GetPixel(x, y, &c);
            if (c.GetR() < 0x80) return x;
        }
    return -1;
}

TEST_F(MuiTest, SizeToFitOnlyOnTheFirstLayout)
{
    HWND hwnd = TestWindow(300, 200);
    ASSERT_NE(nullptr, hwnd);
    {
        mui::HwndWrapper root(hwnd);
        root.sizeToFit = true;
        auto* b = new mui::Button(u"Fit me", nullptr, nullptr);
        root.AddChild(b);
        const mui::Size want = b->desiredSize;
        // The first layout shrinks the client area to the size the button wants.
        root.LayoutToClient();
        RECT rc{};
        GetClientRect(hwnd, &rc);
        EXPECT_EQ(want.dx, rc.right);
        EXPECT_EQ(want.dy, rc.bottom);
        // The second layout must leave the window at its new size and stretch the button to 300
        // instead.
        ResizeClientArea(hwnd, 300, 200);
        root.LayoutToClient();
        GetClientRect(hwnd, &rc);
        EXPECT_EQ(300, rc.right);
        EXPECT_EQ((Gdiplus::Rect{0, 0, 300, 200}.Width), b->pos.Width);
    }
    DestroyWindow(hwnd);
}

TEST_F(MuiTest, StyleChangesRelayoutOnlyForOtherMetrics)
{
    HWND hwnd = TestWindow(300, 200);
    ASSERT_NE(nullptr, hwnd);
    ASSERT_TRUE(Parse("Style [\n name: red\n parent: buttonDefault\n col: red\n]\n"
                      "Style [\n name: big\n parent: buttonDefault\n font_size: 24\n]\n"));
    {
        mui::HwndWrapper root(hwnd);
        auto* b = new mui::Button(u"Text", nullptr, nullptr);
        root.AddChild(b);
        root.LayoutToClient();
        root.layoutRequested = root.markedForRepaint = false;
        // Gives the button explicit styles as a starting point; the flags this may raise are
        // cleared again before the real checks.
        b->SetStyles(mui::GetStyleButtonDefault(), mui::GetStyleButtonDefault());
        root.layoutRequested = root.markedForRepaint = false;
        const mui::Size same = b->desiredSize;
        // red differs from its parent only in color, so the size stays and a repaint is enough.
        // big changes the font size, so the parent has to lay out again.
        b->SetStyles(mui::FindStyleByName("red"), nullptr);
        EXPECT_EQ(same, b->desiredSize);
        EXPECT_TRUE(root.markedForRepaint);
        EXPECT_FALSE(root.layoutRequested);
        b->SetStyles(mui::FindStyleByName("big"), nullptr);
        EXPECT_TRUE(root.layoutRequested);
        EXPECT_GT(b->desiredSize.dy, same.dy);
    }
    DestroyWindow(hwnd);
}

TEST_F(MuiTest, RightAlignedButtonText)
{
    ASSERT_TRUE(Parse("Style [\n name: r\n parent: buttonDefault\n padding: 0 8\n"
                      " border_width: 0\n text_align: right\n bg_col: white\n col: black\n]\n"
                      "Style [\n name: rb\n parent: r\n border_width: 3\n]\n"
                      "Button [\n name: b\n text: Wide text\n style: r\n]\n"
                      "Button [\n name: c\n text: Wide text\n style: rb\n]\n"));
    for (const char* name : {"b", "c"}) {
        SCOPED_TRACE(name);
        mui::Button* b = mui::FindButtonNamed(parsed, name);
        ASSERT_NE(nullptr, b);
        const int border = static_cast<int>(b->cachedStyle->borderWidth.left);
        b->pos = Gdiplus::Rect{0, 0, 100 + 2 * border, b->desiredSize.dy};
        Gdiplus::Bitmap bmp(120, 40, Gdiplus::PixelFormat32bppARGB);
        {
            // The Graphics is gone before the pixels are read from the bitmap.
            Gdiplus::Graphics g(&bmp);
            g.Clear(Gdiplus::Color(0xFFFFFFFF));
            b->Paint(&g, 0, 0);
        }
        // The text ends at the right padding: it starts at 8 + (100 - 16 - width) + border.
        const int expected = 8 + (100 + 2 * border - 16 - b->textWidth) + border;
        // The rows of the top and bottom borders are left out so that only text is searched. The
        // bounds allow a few pixels because the first dark pixel of a letter need not lie exactly
        // at the start of the text.
        const int ink = FirstInkColumn(bmp, border + 1, b->desiredSize.dy - border - 1);
        EXPECT_GE(ink, expected - 1);
        EXPECT_LE(ink, expected + 3);
    }
}

TEST_F(MuiTest, GdiRendererDrawsInsideTheClip)
{
    Gdiplus::Bitmap bmp(200, 40, Gdiplus::PixelFormat32bppARGB);
    {
        Gdiplus::Graphics g(&bmp);
        g.Clear(Gdiplus::Color(0xFFFFFFFF));
        g.SetClip(Gdiplus::RectF{0, 0, 100, 40});
        mui::ITextRender* r = mui::CreateTextRender(mui::TextRenderMethod::Gdi, &g);
        ASSERT_NE(nullptr, r);
        r->SetFont(mui::GetCachedFont(u"Times New Roman", 14, 0));
        r->SetTextColor(0xFF000000);
        r->SetTextBgColor(0xFFFFFFFF);
        // Font and colors are set first, then drawing is enclosed between Lock and Unlock.
        r->Lock();
        const char text[] = "WWWWWWWWWWWWWWWWWWWW";
        // The rectangle gives only the starting point here: its size is zero, yet the text is
        // drawn. The length leaves out the terminating zero.
        r->Draw(text, sizeof text - 1, Gdiplus::RectF{2, 2, 0, 0}, false);
        r->Unlock();
        delete r;
    }
    const int first = FirstInkColumn(bmp, 0, 40);
    EXPECT_GE(first, 2);
    EXPECT_LE(first, 5);
    int lastInk = -1;
    for (int x = 0; x < 200; ++x)
        for (int y = 0; y < 40; ++y) {
            Gdiplus::Color c;
            bmp.GetPixel(x, y, &c);
            if (c.GetR() < 0x80) lastInk = x;
        }
    // Ink past column 50 shows that the text really ran on, and none from column 100 on shows that
    // the clip set on the Graphics also holds for GDI drawing.
    EXPECT_GT(lastInk, 50);
    EXPECT_LT(lastInk, 100);
}

} // namespace
