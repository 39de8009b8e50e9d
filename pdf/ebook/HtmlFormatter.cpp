/*
 * Lays HTML out into pages of a fixed size, each a list of positioned instructions, handed out one
 * at a time. NextPage drives it: a tag changes the style stack, the nesting and the open line,
 * while text is kept as a pending range and formatted slice by slice. Words become measured runs
 * on the current line; FlushLine aligns that line, gives it its height on the page and moves it
 * there, first starting a new page when it does not fit. Instructions point into the HTML buffer
 * or the text allocator's memory and own no text, so both must outlive the pages. A checkpoint
 * copies the layout state, with parse positions as offsets, so that Restore can go on from there
 * over the same text.
 */
#include "pdf/ebook/HtmlFormatter.h"

#include "pdf/base/CssParser.h"
#include "pdf/base/StrHash.h"
#include "pdf/base/StrUtil.h"
#include "pdf/ebook/EbookDoc.h"
#include "pdf/ebook/LineBreak.h"
#include "pdf/engine/FzImgReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using Gdiplus::RectF;

namespace {

// The gap between 1 and the next larger float. A box no wider or no higher than this adds nothing
// to a link's area in FinishPage.
constexpr float kEpsilon = 1.1920929e-7f;

// The first unit of a UTF-16 pair. A run cut right after one would part the two halves of a
// character.
bool IsHighSurrogate(WCHAR c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool IsHtmlWs(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Both kinds take up width, but only the elastic one is stretched by justification and serves as a
// place to break the line. A fixed space is a paragraph's indent.
bool IsSpaceInstr(InstrType type)
{
    return type == InstrType::ElasticSpace || type == InstrType::FixedSpace;
}

// The smallest rectangle around both: {0, 0, 10, 5} and {20, 0, 10, 8} give {0, 0, 30, 8}.
RectF UnionRect(const RectF& a, const RectF& b)
{
    float x0 = std::min(a.X, b.X), y0 = std::min(a.Y, b.Y);
    float x1 = std::max(a.X + a.Width, b.X + b.Width);
    float y1 = std::max(a.Y + a.Height, b.Y + b.Height);
    return RectF{x0, y0, x1 - x0, y1 - y0};
}

// The slice without the white space around it.
void TrimSlice(const char*& s, size_t& len)
{
    while (len > 0 && IsHtmlWs(*s)) {
        ++s;
        --len;
    }
    while (len > 0 && IsHtmlWs(s[len - 1]))
        --len;
}

// "%fem", "%fin" (in points), "%fpt" and "%fpx"; false for anything else.
bool ParseCssSize(const char* s, size_t len, float* value, CssUnit* unit)
{
    // Inches are turned into points here, so "0.5in" comes out as 36 with the unit Pt. Em stays
    // relative, because only the caller knows the font size it refers to.
    TrimSlice(s, len);
    if (str::Parse(s, len, "%fem", value) != nullptr) {
        *unit = CssUnit::Em;
    } else if (str::Parse(s, len, "%fin", value) != nullptr) {
        *value *= 72;
        *unit = CssUnit::Pt;
    } else if (str::Parse(s, len, "%fpt", value) != nullptr) {
        *unit = CssUnit::Pt;
    } else if (str::Parse(s, len, "%fpx", value) != nullptr) {
        *unit = CssUnit::Px;
    } else {
        return false;
    }
    return true;
}

// The declarations this engine keeps (text-align, text-indent) into rule.
void ParseDeclarations(CssPullParser& parser, StyleRule& rule)
{
    // A value that cannot be read leaves the rule as it was, so in "text-align: left; text-align:
    // nonsense" the first one stands. Of several good values the last wins.
    for (const CssProp* p = parser.NextProperty(); p != nullptr; p = parser.NextProperty()) {
        const char* v = p->s;
        size_t len = p->sLen;
        TrimSlice(v, len);
        if (p->type == Css_Text_Align) {
            AlignAttr align = FindAlignAttr(v, len);
            if (align != Align_NotFound) rule.textAlign = align;
        } else if (p->type == Css_Text_Indent) {
            float value = 0;
            CssUnit unit = CssUnit::None;
            if (ParseCssSize(v, len, &value, &unit)) {
                rule.textIndent = value;
                rule.textIndentUnit = unit;
            }
        }
    }
}

bool EqualsSlicesI(const char* a, size_t aLen, const char* b, size_t bLen)
{
    if (aLen != bLen) return false;
    for (size_t i = 0; i < aLen; ++i)
        if (str::ToLower(a[i]) != str::ToLower(b[i])) return false;
    return true;
}

// 0 means "no class". A selector without a class and a lookup with a null class therefore build
// the same key.
UINT ClassHash(const char* s, size_t len)
{
    return s != nullptr && len > 0 ? MurmurHash2(s, len) : 0;
}

// The tag fills the upper 32 bits and the class hash the lower: tag 5 with hash 7 gives
// 0x500000007. The inner cast keeps a negative tag value from spreading into other bits.
uint64_t StyleRuleKey(HtmlTag tag, UINT classHash)
{
    return (static_cast<uint64_t>(static_cast<uint32_t>(tag)) << 32) | classHash;
}

// An end tag made for an element closed by another tag or by the end of the text.
HtmlToken SyntheticEndTag(HtmlTag tag)
{
    // The token's text is the tag's name, not a place in the HTML, so no position in the document
    // may be worked out from it. Both lengths are equal because there are no attributes.
    HtmlToken t;
    t.type = HtmlTokenType::EndTag;
    t.s = HtmlTagName(tag);
    t.sLen = t.nLen = std::strlen(t.s);
    t.tag = tag;
    return t;
}

// May an open element be closed implicitly by the start of a new block element?
bool ClosesImplicitly(HtmlTag open, HtmlTag next)
{
    // The two outer cases come first: a body closes whatever is open, a div closes nothing, not
    // even an open paragraph.
    if (next == Tag_Body) return true;
    if (next == Tag_Div) return false;
    // An inline element left open ends at the next block, so that a forgotten </b> does not make
    // the following paragraphs bold.
    if (IsInlineTag(open)) return true;
    auto isHeader = [](HtmlTag t) { return t >= Tag_H1 && t <= Tag_H6; };
    // Only elements of a like kind end each other: a new li closes an open li, but a ul inside an
    // li leaves it open and nests. A paragraph is ended by any block that gets this far.
    switch (open) {
    case Tag_Dd:
    case Tag_Dt: return next == Tag_Dd || next == Tag_Dt;
    case Tag_Lh:
    case Tag_Li: return next == Tag_Lh || next == Tag_Li;
    case Tag_P: return true;
    case Tag_Td:
    case Tag_Tr: return next == Tag_Tr;
    default: return isHeader(open) && isHeader(next);
    }
}

} // namespace

// Converts at most 511 units and ends them with a zero. byteEnd[k] is the offset just past the
// bytes used up by unit k, so a cut made in the wide text can be carried back to the UTF-8: for
// "a" followed by a two-byte letter the ends are 1 and 3. When the input is longer, the caller
// goes on at byteEnd[n - 1]. The result is 0 only for empty input.
size_t Utf8ToWideWithOffsets(const char* s, size_t len, WCHAR (&buf)[512], size_t (&byteEnd)[512])
{
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    size_t i = 0, n = 0;
    while (i < len && n < 511) {
        unsigned c = p[i];
        size_t cb = 1;
        unsigned cp = 0xFFFD;
        if (c < 0x80) {
            cp = c;
        } else {
            // The lead byte tells the length. Stray continuation bytes, C0, C1 and anything above
            // F4 give 0 and become one U+FFFD each.
            size_t need = c >= 0xF0 && c <= 0xF4 ? 4
                          : c >= 0xE0            ? (c < 0xF0 ? 3 : 0)
                          : c >= 0xC2            ? 2
                                                 : 0;
            if (need > 0 && i + need <= len) {
                // Keeps the lead byte's own bits of the code point: the mask is 0x1F for two
                // bytes, 0x0F for three and 0x07 for four.
                unsigned v = c & (0xFF >> (need + 1));
                bool ok = true;
                for (size_t k = 1; k < need && ok; ++k) {
                    ok = (p[i + k] & 0xC0) == 0x80;
                    v = (v << 6) | (p[i + k] & 0x3F);
                }
                // Refuses longer forms than needed, such as E0 80 80 for zero. Two bytes need no
                // test, since C2 is the lowest lead byte let through.
                bool shortest = need == 2 || (need == 3 && v >= 0x800) ||
                                (need == 4 && v >= 0x10000 && v <= 0x10FFFF);
                // Encoded surrogates are refused as well. After any refusal cb is still 1, so
                // decoding takes up again at the very next byte and good text behind a bad one is
                // kept.
                if (ok && shortest && !(v >= 0xD800 && v <= 0xDFFF)) {
                    cp = v;
                    cb = need;
                }
            }
        }
        if (cp >= 0x10000) {
            if (n + 2 > 511) break; // never the first half of a pair alone
            // U+1F600 becomes D83D DE00. The first half gets the character's start as its end
            // offset and the second its real end, so the four bytes count as used only when both
            // halves are.
            buf[n] = static_cast<WCHAR>(0xD800 + ((cp - 0x10000) >> 10));
            byteEnd[n++] = i;
            buf[n] = static_cast<WCHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            byteEnd[n++] = i + cb;
        } else {
            buf[n] = static_cast<WCHAR>(cp);
            byteEnd[n++] = i + cb;
        }
        i += cb;
    }
    buf[n] = 0;
    return n;
}

// What is drawn and has a size of its own. These instructions decide a line's height, are moved by
// alignment and make up a link's box; spaces and marks for fonts, links and anchors do not.
bool IsVisibleInstr(InstrType type)
{
    return type == InstrType::String || type == InstrType::Line || type == InstrType::Image ||
           type == InstrType::RtlString;
}

// Only values that are set in the other rule replace those here, so the order of the calls is the
// order of precedence, weakest first.
void StyleRule::Merge(const StyleRule& other)
{
    if (other.textAlign != Align_NotFound) textAlign = other.textAlign;
    if (other.textIndentUnit != CssUnit::None) {
        textIndent = other.textIndent;
        textIndentUnit = other.textIndentUnit;
    }
}

HtmlFormatter::HtmlFormatter(const FormatterArgs& args)
    : m_pageDx(args.pageDx), m_pageDy(args.pageDy), m_fontSize(args.fontSize),
      m_defaultFontName(args.fontName), m_textAllocator(args.textAllocator),
      m_html(args.htmlStr != nullptr ? args.htmlStr : ""),
      m_htmlLen(args.htmlStr != nullptr ? args.htmlStrLen : 0), m_parser(m_html, m_htmlLen)
{
    // The allocator holds text whose entities were resolved. When it is the formatter's own,
    // strings from it last no longer than the formatter does.
    if (m_textAllocator == nullptr) {
        m_ownAllocator = std::make_unique<PoolAllocator>();
        m_textAllocator = m_ownAllocator.get();
    }
    // Written as a negation so that NaN, which fails every comparison, is replaced too.
    if (!(m_pageDx > 0)) m_pageDx = 0;
    if (!(m_pageDy > 0)) m_pageDy = 0;
    if (!(m_fontSize > 0)) m_fontSize = 12.5f;
    if (m_defaultFontName.empty()) m_defaultFontName = u"Georgia";
    // Formatting may start in the middle of the text, with the default style and no open elements.
    // A position past the end is moved to the end: 250 in 100 bytes becomes 100.
    size_t start = args.reparseIdx > 0 ? static_cast<size_t>(args.reparseIdx) : 0;
    if (start > m_htmlLen) start = m_htmlLen;
    m_parser.currPos = m_html + start;
    m_reparseIdx = static_cast<int>(start);

    m_gfx = mui::AllocMeasureGraphics();
    m_textMeasure = args.textRender;
    if (m_textMeasure == nullptr) {
        m_ownRender.reset(mui::CreateTextRender(args.textRenderMethod, m_gfx));
        // A render method that cannot be had falls back to GDI.
        if (m_ownRender == nullptr)
            m_ownRender.reset(mui::CreateTextRender(mui::TextRenderMethod::Gdi, m_gfx));
        m_textMeasure = m_ownRender.get();
    }
    mui::CachedFont* font = mui::GetCachedFont(m_defaultFontName.c_str(), m_fontSize, 0);
    if (font == nullptr) StopProcess("no font for the e-book formatter");
    SetCurrFont(font);
    m_lineFont = font;
    // The bottom entry of the stack is not an element's. PopStyle leaves it in place, so
    // m_styleStack.back() can be used everywhere without a test.
    m_styleStack.push_back(DrawStyle{font, Align_Justify, false});
    // Comes last because the page's first instruction is made from m_lineFont.
    StartNewPage(m_reparseIdx);
}

HtmlFormatter::~HtmlFormatter()
{
    // The renderer was made from the measuring graphics, so it has to go before they do.
    m_ownRender.reset();
    mui::FreeMeasureGraphics(m_gfx);
}

float HtmlFormatter::CurrFontSize() const
{
    return m_currFont->sizePt;
}

// The one place that changes m_currFont: the measuring font, line spacing and width of a blank
// must follow it together. A blank is held to 1/2.5 of the font size, so at 10 points it is at
// most 4 wide.
void HtmlFormatter::SetCurrFont(mui::CachedFont* font)
{
    m_currFont = font;
    m_textMeasure->SetFont(font);
    m_lineSpacing = m_textMeasure->GetCurrFontLineSpacing();
    m_spaceDx = std::min(font->sizePt / 2.5f, mui::GetSpaceWidth(m_textMeasure));
}

// Each list level indents by 15, but at least 20 of the page's width stay usable: on a page 100
// wide, level 6 starts at 80, not 90. A page narrower than 20 has no indent.
float HtmlFormatter::NewLineX() const
{
    if (m_pageDx < 20) return 0;
    return std::min(static_cast<float>(m_listDepth) * 15.f, m_pageDx - 20);
}

// The first instruction of a line notes where in the HTML the line began. That becomes the start
// of the page if the line turns out to open a new one.
void HtmlFormatter::AppendToLine(const LayoutInstruction& instr)
{
    if (m_currLineReparseIdx < 0) m_currLineReparseIdx = m_reparseIdx;
    m_currLine.push_back(instr);
}

// The change goes into the line for drawing and takes effect on measuring at once, so that both
// use the same font for the runs that follow.
void HtmlFormatter::AppendSetFont(mui::CachedFont* font)
{
    LayoutInstruction i;
    i.type = InstrType::SetFont;
    i.font = font;
    AppendToLine(i);
    SetCurrFont(font);
}

// A page can be drawn by itself, so it begins by setting the font. That is the font at the start
// of the open line, not the current one: the line may be moved here together with its own font
// changes.
void HtmlFormatter::StartNewPage(int reparseIdx)
{
    m_currPage = std::make_unique<LayoutPage>();
    m_currPage->reparseIdx = reparseIdx;
    LayoutInstruction i;
    i.type = InstrType::SetFont;
    i.font = m_lineFont;
    m_currPage->instructions.push_back(i);
    m_currY = 0;
}

// Gives each link its clickable box, then queues the page. m_currPage is empty afterwards, so
// StartNewPage has to follow unless the text is at its end.
void HtmlFormatter::FinishPage()
{
    auto& instrs = m_currPage->instructions;
    for (size_t i = 0; i < instrs.size(); ++i) {
        if (instrs[i].type != InstrType::LinkStart) continue;
        RectF box{};
        bool empty = true;
        for (size_t j = i + 1; j < instrs.size() && instrs[j].type != InstrType::LinkEnd; ++j) {
            const LayoutInstruction& e = instrs[j];
            // Looks at visible parts with a real area only. FlushLine ends and reopens links at
            // line ends, so a box spans one line, and a link with nothing to show keeps an empty
            // box.
            if (!IsVisibleInstr(e.type) || e.bbox.Width <= kEpsilon || e.bbox.Height <= kEpsilon)
                continue;
            box = empty ? e.bbox : UnionRect(box, e.bbox);
            empty = false;
        }
        instrs[i].bbox = box;
    }
    m_pagesToSend.push_back(std::move(m_currPage));
}

float HtmlFormatter::CurrLineHeight() const
{
    float h = m_lineSpacing;
    for (const LayoutInstruction& i : m_currLine)
        if (IsVisibleInstr(i.type)) h = std::max(h, i.bbox.Height);
    return h;
}

// Works out every x anew from the widths. m_currX is where the line's content ends, so m_pageDx -
// m_currX is the free room: with a width of 400 and content up to 300, centring shifts the line by
// 50.
void HtmlFormatter::AlignLine(AlignAttr align)
{
    const float lineStart = NewLineX();
    float x = lineStart;
    if (align == Align_Center)
        x += (m_pageDx - m_currX) / 2;
    else if (align == Align_Right)
        x += m_pageDx - m_currX;
    size_t visible = 0, lastVisible = 0;
    for (size_t k = 0; k < m_currLine.size(); ++k) {
        LayoutInstruction& i = m_currLine[k];
        if (IsVisibleInstr(i.type)) {
            i.bbox.X = x;
            x += i.bbox.Width;
            ++visible;
            lastVisible = k;
        } else if (IsSpaceInstr(i.type)) {
            x += i.bbox.Width;
        }
    }
    // An image alone on its line is centred on the page, whatever the alignment and the list
    // indent.
    if (visible == 1 && m_currLine[lastVisible].type == InstrType::Image) {
        LayoutInstruction& img = m_currLine[lastVisible];
        img.bbox.X = (m_pageDx - img.bbox.Width) / 2;
    } else if (align == Align_Justify && visible > 0) {
        // Spaces after the last visible part get no share of the free room. On a page 300 wide
        // with content up to 270 and three spaces, each grows by 10, and the runs behind them move
        // by 10, 20 and 30.
        size_t spaces = 0;
        for (size_t k = 0; k < lastVisible; ++k)
            if (m_currLine[k].type == InstrType::ElasticSpace) ++spaces;
        if (spaces > 0) {
            const float extra = (m_pageDx - m_currX) / static_cast<float>(spaces);
            float shift = 0;
            for (size_t k = 0; k <= lastVisible; ++k) {
                LayoutInstruction& i = m_currLine[k];
                if (i.type == InstrType::ElasticSpace)
                    shift += extra;
                else if (IsVisibleInstr(i.type))
                    i.bbox.X += shift;
            }
            // Pins the last part to the right edge, whatever rounding or the width of a trailing
            // space would have left over.
            LayoutInstruction& last = m_currLine[lastVisible];
            last.bbox.X = m_pageDx - last.bbox.Width;
        }
    }
    // Mirrors the finished line, so a part 50 wide at x 0 on a page 300 wide goes to 250. It must
    // follow the alignment, which works from left to right.
    if (m_dirRtl) {
        for (LayoutInstruction& i : m_currLine)
            if (IsVisibleInstr(i.type)) i.bbox.X = m_pageDx - i.bbox.X - i.bbox.Width;
    }
}

void HtmlFormatter::RemoveLineSpaces()
{
    // Erasing moves the instructions behind a space forward, so the index of the open link has to
    // be found again. It is one more than the position of the last LinkStart; 0 means no link is
    // open.
    std::erase_if(m_currLine, [](const LayoutInstruction& i) { return IsSpaceInstr(i.type); });
    if (m_currLinkIdx == 0) return;
    for (size_t k = m_currLine.size(); k > 0; --k) {
        if (m_currLine[k - 1].type == InstrType::LinkStart) {
            m_currLinkIdx = k;
            return;
        }
    }
    m_currLinkIdx = 0;
}

bool HtmlFormatter::LineHasVisible() const
{
    return std::any_of(m_currLine.begin(), m_currLine.end(),
                       [](const LayoutInstruction& i) { return IsVisibleInstr(i.type); });
}

// Ends the line for a br or a line feed. A line with nothing to show still takes up one line's
// height, so two br in a row leave a blank line.
void HtmlFormatter::EndLine()
{
    if (LineHasVisible())
        FlushLine(true);
    else
        AddEmptyLine(m_lineSpacing);
}

// Moves the line to the page and returns whether a new page was begun for it. After a paragraph's
// end no break rule looks back at the text before it.
bool HtmlFormatter::FlushLine(bool isParagraphEnd)
{
    if (isParagraphEnd) KeepBreakContext(nullptr, 0);
    // With nothing to show, no height is used and spaces are dropped, but font and link marks stay
    // in the line, since they still apply to what comes next.
    if (!LineHasVisible()) {
        m_currX = NewLineX();
        m_currLineTopPadding = 0;
        RemoveLineSpaces();
        return false;
    }
    AlignAttr align = m_styleStack.back().align;
    // The last line of a justified paragraph is not stretched.
    if (isParagraphEnd && align == Align_Justify) align = Align_Left;
    AlignLine(align);

    const float height = CurrLineHeight() + m_currLineTopPadding;
    bool newPage = false;
    // A line taller than the page stays on a page that holds nothing yet.
    if (m_currY + height > m_pageDy && m_currY > 0) {
        FinishPage();
        // The line itself moves to the new page, so the page's position in the HTML is where the
        // line began, not where the parser has got to.
        StartNewPage(m_currLineReparseIdx >= 0 ? m_currLineReparseIdx : m_reparseIdx);
        newPage = true;
    }
    // Set only now, because a new page puts m_currY back to 0.
    for (LayoutInstruction& i : m_currLine)
        if (IsVisibleInstr(i.type)) i.bbox.Y = m_currY + m_currLineTopPadding;
    m_currY += height;

    LayoutInstruction linkStart;
    // A link that goes on past the line is closed here and opened again on the next one, so that
    // each line, and so each page, has complete pairs.
    const bool linkOpen = m_currLinkIdx > 0;
    if (linkOpen) {
        linkStart = m_currLine[m_currLinkIdx - 1];
        LayoutInstruction end;
        end.type = InstrType::LinkEnd;
        m_currLine.push_back(end);
    }
    auto& page = m_currPage->instructions;
    page.insert(page.end(), m_currLine.begin(), m_currLine.end());
    m_currLine.clear();
    m_currLineReparseIdx = -1;
    m_currX = NewLineX();
    m_currLineTopPadding = 0;
    m_currLinkIdx = 0;
    if (linkOpen) {
        linkStart.bbox = RectF{};
        // Put in directly, not through AppendToLine: the new line's position in the HTML is to be
        // taken from its first real content.
        m_currLine.push_back(linkStart);
        m_currLinkIdx = 1;
    }
    if (m_currFont != m_styleStack.back().font) SetCurrFont(m_styleStack.back().font);
    // The line that starts now starts in this font; StartNewPage relies on it.
    m_lineFont = m_currFont;
    return newPage;
}

// Ends the page with the line on it. If the line did not fit and opened a new page, that page
// stays the current one and no further page is begun.
void HtmlFormatter::BreakPage()
{
    if (!FlushLine(true)) {
        FinishPage();
        StartNewPage(m_reparseIdx);
    }
    m_currX = NewLineX();
    m_currLineTopPadding = 0;
}

// Adds height without content. Reaching the bottom exactly still stays on the page; going past it
// starts a new one.
void HtmlFormatter::AddEmptyLine(float height)
{
    m_currY += height;
    if (m_currY > m_pageDy) {
        BreakPage();
        return;
    }
    m_currX = NewLineX();
    RemoveLineSpaces();
}

// Makes room for something dx wide, if need be by ending the line. False means it is too wide even
// for an empty line.
bool HtmlFormatter::EnsureWidth(float dx)
{
    if (m_currX + dx <= m_pageDx) return true;
    FlushLine(false);
    return m_currX + dx <= m_pageDx;
}

void HtmlFormatter::AddParagraph(float indent)
{
    FlushLine(true);
    AlignAttr align = m_styleStack.back().align;
    // The indent is a fixed space, so justification does not stretch it. Centred and right-aligned
    // paragraphs get none.
    if ((align == Align_Left || align == Align_Justify) && indent > 0 && EnsureWidth(indent)) {
        LayoutInstruction i;
        i.type = InstrType::FixedSpace;
        i.bbox = RectF{m_currX, 0, indent, 0};
        AppendToLine(i);
        m_currX += indent;
    }
}

void HtmlFormatter::AddRule()
{
    // Flushing before and after gives the rule a line of its own.
    FlushLine(true);
    LayoutInstruction i;
    i.type = InstrType::Line;
    // From the line's start, so that no rule reaches past the page.
    i.bbox = RectF{0, 0, m_pageDx - NewLineX(), m_lineSpacing};
    AppendToLine(i);
    FlushLine(true);
}

void HtmlFormatter::AddSpace()
{
    // A blank is a place to break by itself, so the rules for the next word need not look at the
    // text before it.
    KeepBreakContext(nullptr, 0);
    // No space at the start of a line, nor where it would no longer fit.
    if (m_currLine.empty() || m_currX == NewLineX() || m_currX > m_pageDx - m_spaceDx) return;
    const LayoutInstruction* last = &m_currLine.back();
    // Looks past one anchor at the line's end, so that blanks on both sides of it make a single
    // space.
    if (last->type == InstrType::Anchor && m_currLine.size() >= 2)
        last = &m_currLine[m_currLine.size() - 2];
    if (IsSpaceInstr(last->type)) return;
    LayoutInstruction i;
    i.type = InstrType::ElasticSpace;
    i.bbox = RectF{m_currX, 0, m_spaceDx, 0};
    AppendToLine(i);
    m_currX += m_spaceDx;
}

void HtmlFormatter::AddTextRun(const char* s, const char* end)
{
    // Has to be noted before entities are resolved: afterwards s may point into the allocator's
    // memory, where it says nothing about the place in the HTML.
    if (s >= m_html && s <= m_html + m_htmlLen) m_reparseIdx = static_cast<int>(s - m_html);
    char* resolved = ResolveHtmlEntities(s, end, m_textAllocator);
    if (resolved != nullptr && resolved != s) {
        s = resolved;
        end = resolved + std::strlen(resolved);
    }
    const InstrType type = m_dirRtl ? InstrType::RtlString : InstrType::String;
    while (s < end) {
        const size_t left = static_cast<size_t>(end - s);
        size_t n = Utf8ToWideWithOffsets(s, left, m_buf, m_bufByteEnd);
        if (n == 0) return;
        // One pass takes at most 511 units. Only when they cover all that is left can the rest go
        // on the line as one run.
        const bool whole = m_bufByteEnd[n - 1] == left;
        m_textMeasure->SetFont(m_currFont);
        RectF bbox = m_textMeasure->Measure(m_buf, n);
        // The run does not fit behind what is on the line. Normally the line ends here; when the
        // break rules forbid that, the text tied to the run moves down with it.
        if (m_currX + bbox.Width > m_pageDx) {
            if (m_glueRun)
                FlushLineBeforeTail(bbox.Width);
            else
                FlushLine(false);
        }
        m_glueRun = false;
        LayoutInstruction i;
        i.type = type;
        i.str = s;
        if (whole && bbox.Width <= m_pageDx - m_currX) {
            i.len = left;
            i.bbox = RectF{m_currX, 0, bbox.Width, bbox.Height};
            AppendToLine(i);
            m_currX += bbox.Width;
            return;
        }
        // Longer than a line: what fits, and at least one character so the run shrinks.
        size_t fit = mui::StringLenForWidth(m_textMeasure, m_buf, n, m_pageDx - NewLineX());
        // When the cut falls among blanks, it is moved in front of them, and they begin the next
        // piece.
        if (fit < n && str::IsWs(m_buf[fit])) {
            while (fit > 0 && str::IsWs(m_buf[fit - 1]))
                --fit;
        }
        // Keeps the two halves of a surrogate pair together.
        if (fit > 0 && fit < n && IsHighSurrogate(m_buf[fit - 1])) --fit;
        // Guarantees progress on a page narrower than a single character; without it the loop
        // would not end.
        if (fit == 0) fit = n > 1 && IsHighSurrogate(m_buf[0]) ? 2 : 1;
        // Carries the cut back to the UTF-8 text, which is what the instruction stores. The next
        // pass ends this line when the rest does not fit behind the piece.
        const size_t cb = m_bufByteEnd[fit - 1];
        bbox = m_textMeasure->Measure(m_buf, fit);
        i.len = cb;
        i.bbox = RectF{m_currX, 0, bbox.Width, bbox.Height};
        AppendToLine(i);
        m_currX += bbox.Width;
        s += cb;
    }
}

// An elastic space of no width. It shows nothing, yet lets FlushLineBeforeTail end the line here
// and lets justification spread the characters apart. It is left out where a space or the line's
// start already allows a break.
void HtmlFormatter::AddBreakOpportunity()
{
    if (m_currLine.empty() || m_currX == NewLineX() || IsSpaceInstr(m_currLine.back().type)) return;
    LayoutInstruction i;
    i.type = InstrType::ElasticSpace;
    i.bbox = RectF{m_currX, 0, 0, 0};
    AppendToLine(i);
}

namespace {

// Chinese, Japanese and Korean characters take three or four bytes in UTF-8, led by E1 or more.
bool MayHoldCjk(const char* s, const char* end)
{
    // A cheap first test that spares most Western words the conversion. True is no proof, as a
    // typographic dash starts with E2 as well; AddWord then asks the line break rules.
    for (; s < end; ++s)
        if (static_cast<unsigned char>(*s) >= 0xE1) return true;
    return false;
}

} // namespace

void HtmlFormatter::AddWord(const char* s, const char* end)
{
    // Separate from m_buf and m_bufByteEnd, which AddTextRun overwrites while the pieces of this
    // word are still being cut.
    WCHAR wide[512];
    size_t byteEnd[512];
    while (s < end) {
        const size_t left = static_cast<size_t>(end - s);
        const size_t ctx = m_breakContext.size();
        // Text before this run can call for the rules even when the run itself is Latin, such as a
        // word right after a Chinese character.
        const bool ctxCjk = linebreak::NeedsBreaking(m_breakContext.data(), ctx);
        const size_t n =
            ctxCjk || MayHoldCjk(s, end) ? Utf8ToWideWithOffsets(s, left, wide, byteEnd) : 0;
        // Nothing here needs breaking between characters: the word goes on as one run.
        if (n == 0 || (!ctxCjk && !linebreak::NeedsBreaking(wide, n))) {
            AddTextRun(s, end);
            KeepBreakContext(nullptr, 0);
            return;
        }
        // The rules over the text before this run in the paragraph too: whether the line may
        // end where the run starts depends on both sides (no line begins with a closing mark
        // set in bold, none ends with an opening one before a link).
        std::u16string text = m_breakContext;
        text.append(wide, n);
        std::vector<size_t> breaks;
        bool breakAtStart = ctx == 0;
        // Positions count from the start of the context. With 4 units of context, a break at 4
        // lies before the run and one at 7 before its fourth unit; smaller ones lie in text
        // already laid out.
        for (size_t at : linebreak::FindBreaks(text.data(), text.size())) {
            if (at == ctx) breakAtStart = true;
            if (at > ctx) breaks.push_back(at - ctx);
        }
        // A run longer than the buffer goes on from its last break, so that the cut is one
        // the rules allow too.
        size_t stop = n;
        if (byteEnd[n - 1] < left && !breaks.empty()) {
            stop = breaks.back();
            breaks.pop_back();
        }
        breaks.push_back(stop);
        if (ctx > 0 && breakAtStart) AddBreakOpportunity();
        // Tells AddTextRun that the line may not end before the first piece. Later pieces start at
        // allowed breaks, so the flag is dropped after the first.
        m_glueRun = !breakAtStart;
        size_t from = 0;
        for (size_t to : breaks) {
            if (from > 0) AddBreakOpportunity();
            // Piece borders are in UTF-16 units, the run in bytes: for characters of three bytes,
            // a piece from unit 2 starts at byteEnd[1], which is 6.
            AddTextRun(s + (from > 0 ? byteEnd[from - 1] : 0), s + byteEnd[to - 1]);
            m_glueRun = false;
            from = to;
        }
        // Only the units laid out in this pass are context for the next one; those after stop are
        // converted again.
        KeepBreakContext(wide, stop);
        s += byteEnd[stop - 1];
        if (s < end) AddBreakOpportunity();
    }
}

// Null forgets the context. Otherwise only its last kBreakContextLen units are kept, so a long
// paragraph does not make each new search longer.
void HtmlFormatter::KeepBreakContext(const WCHAR* s, size_t n)
{
    if (s == nullptr) {
        m_breakContext.clear();
        return;
    }
    m_breakContext.append(s, n);
    if (m_breakContext.size() > kBreakContextLen) {
        size_t cut = m_breakContext.size() - kBreakContextLen;
        // The context must not start with the second half of a pair.
        if (m_breakContext[cut] >= 0xDC00 && m_breakContext[cut] <= 0xDFFF) ++cut;
        m_breakContext.erase(0, cut);
    }
}

// Ends the line at its last break opportunity and carries what follows over to the next line, so
// that a run that may not be parted from it stays beside it. With "foo" and an opening bracket on
// the line and "bar" to come, the bracket goes down with "bar".
void HtmlFormatter::FlushLineBeforeTail(float runDx)
{
    // The line's last break opportunity, with something to show on both sides of it.
    size_t cut = m_currLine.size();
    while (cut > 0 && m_currLine[cut - 1].type != InstrType::ElasticSpace)
        --cut;
    const auto visible = [](const LayoutInstruction& i) { return IsVisibleInstr(i.type); };
    // A break with nothing to show on one side would gain nothing, so the line ends at its end
    // instead.
    if (cut == 0 || std::none_of(m_currLine.begin(), m_currLine.begin() + (cut - 1), visible) ||
        std::none_of(m_currLine.begin() + cut, m_currLine.end(), visible)) {
        FlushLine(false);
        return;
    }
    const LayoutInstruction& opportunity = m_currLine[cut - 1];
    // Works because positions are still those given when the parts were appended; AlignLine
    // changes them only during the flush.
    const float tailX = opportunity.bbox.X + opportunity.bbox.Width;
    const float tailDx = m_currX - tailX;
    // Tail and run together wider than a line: they part here after all.
    if (tailDx + runDx > m_pageDx - NewLineX()) {
        FlushLine(false);
        return;
    }
    std::vector<LayoutInstruction> tail(m_currLine.begin() + cut, m_currLine.end());
    // The opportunity itself stays at the end of the old line, where alignment gives it no share
    // of the free room.
    m_currLine.resize(cut);
    // The font and the link in effect where the tail starts.
    mui::CachedFont* tailFont = m_lineFont;
    // Counted from 1 like m_currLinkIdx, with 0 for no open link.
    size_t linkAtCut = 0;
    for (size_t k = 0; k < cut; ++k) {
        if (m_currLine[k].type == InstrType::SetFont) tailFont = m_currLine[k].font;
        if (m_currLine[k].type == InstrType::LinkStart) linkAtCut = k + 1;
        if (m_currLine[k].type == InstrType::LinkEnd) linkAtCut = 0;
    }
    const size_t linkAtEnd = m_currLinkIdx;
    // The new line starts with the tail, so its place in the HTML is that of the tail's first
    // text. Text with resolved entities lies outside the HTML; then the current run's position has
    // to do.
    int tailReparseIdx = m_reparseIdx;
    for (const LayoutInstruction& i : tail) {
        if (i.type == InstrType::String || i.type == InstrType::RtlString) {
            if (i.str >= m_html && i.str <= m_html + m_htmlLen)
                tailReparseIdx = static_cast<int>(i.str - m_html);
            break;
        }
    }
    // FlushLine takes the free room from m_currX and the open link from m_currLinkIdx, so both are
    // first put back to what they were at the cut.
    m_currX = tailX;
    m_currLinkIdx = linkAtCut;
    FlushLine(false);
    // FlushLine carried a link open at the cut over to the new line's start.
    const size_t base = m_currLine.size();
    m_currLine.insert(m_currLine.end(), tail.begin(), tail.end());
    // A link opened within the tail moves with it: at index 7 with a cut at 5 and an empty new
    // line it becomes 2. A link opened before the cut and still open keeps the index FlushLine
    // gave it.
    if (linkAtEnd == 0)
        m_currLinkIdx = 0;
    else if (linkAtEnd > cut)
        m_currLinkIdx = base + (linkAtEnd - cut);
    // FlushLine set this to the current font, but the tail starts in the font at the cut and
    // brings its later changes along.
    m_lineFont = tailFont;
    m_currLineReparseIdx = tailReparseIdx;
    m_currX += tailDx;
}

// Preformatted text keeps its blanks and ends a line at each line feed. Other text is cut into
// words, and a run of white space between them counts as one space.
void HtmlFormatter::FormatText(const char* s, size_t len)
{
    const char* end = s + len;
    if (m_preFormatted) {
        while (s < end) {
            const char* lf = static_cast<const char*>(std::memchr(s, '\n', end - s));
            const char* pieceEnd = lf != nullptr ? lf : end;
            if (lf != nullptr && pieceEnd > s && pieceEnd[-1] == '\r') --pieceEnd;
            if (pieceEnd > s) AddTextRun(s, pieceEnd);
            // Text behind the last line feed stays on the open line, since the next slice or
            // element may continue it.
            if (lf == nullptr) return;
            EndLine();
            s = lf + 1;
        }
        return;
    }
    while (s < end) {
        if (IsHtmlWs(*s)) {
            while (s < end && IsHtmlWs(*s))
                ++s;
            AddSpace();
            continue;
        }
        const char* wordEnd = s;
        while (wordEnd < end && !IsHtmlWs(*wordEnd))
            ++wordEnd;
        AddWord(s, wordEnd);
        s = wordEnd;
    }
}

// True when the last thing shown on the page is an image with nothing beside it: what was shown
// before it must end at or above the image's top.
bool HtmlFormatter::PageEndsWithImage() const
{
    const auto& instrs = m_currPage->instructions;
    size_t k = instrs.size();
    while (k > 0 && !IsVisibleInstr(instrs[k - 1].type))
        --k;
    if (k == 0 || instrs[k - 1].type != InstrType::Image) return false;
    const RectF& img = instrs[k - 1].bbox;
    --k;
    while (k > 0 && !IsVisibleInstr(instrs[k - 1].type))
        --k;
    if (k == 0) return true;
    const RectF& before = instrs[k - 1].bbox;
    return before.Y + before.Height <= img.Y;
}

bool HtmlFormatter::AddImage(const ImageData* img)
{
    return img != nullptr && AddImage(img->data, img->len);
}

bool HtmlFormatter::AddImage(const char* data, size_t len)
{
    // False tells the caller that nothing was added: no data, or no size could be read from it.
    if (data == nullptr || len == 0) return false;
    KeepBreakContext(nullptr, 0);
    SizeI size = GetImageSizeFromData(data, len);
    const float w = static_cast<float>(std::abs(size.dx));
    const float h = static_cast<float>(std::abs(size.dy));
    if (w == 0 || h == 0) return false;

    if (LineHasVisible() && (m_currX + w > m_pageDx || m_currY + h > m_pageDy)) FlushLine(false);
    // f is the scale at which the image would fill the width left on the line or the height of a
    // whole page, whichever is reached first.
    const float fy = m_pageDy / h;
    const float fx = (m_pageDx - m_currX) / w;
    float f = std::min(fx, fy);
    // The image moves to a new page only if it would not fit here even at three quarters of its
    // size. On a page 600 high, one 300 high at y 400 needs 225 and moves; at y 350 it fits and is
    // reduced to the 250 left.
    if (m_currY > 0 && m_currY + std::min(f, 0.75f) * h > m_pageDy) BreakPage();

    float dx = w, dy = h;
    if (w > m_pageDx - m_currX || h > m_pageDy - m_currY) {
        float s = std::min((m_pageDy - m_currY) / h, f);
        // Two images in a row: rather than squeeze the second below the first, give it a page
        // where it can use the larger scale.
        if (f > s && PageEndsWithImage()) {
            BreakPage();
            s = f;
        }
        // Images are reduced, not enlarged. The limits keep rounding from pushing one past the
        // page's edge.
        if (s < 1) {
            dx = std::min(s * w, m_pageDx - m_currX);
            dy = std::min(s * h, m_pageDy - m_currY);
        }
    }
    LayoutInstruction i;
    i.type = InstrType::Image;
    i.str = data;
    i.len = len;
    i.bbox = RectF{m_currX, 0, std::max(dx, 0.f), std::max(dy, 0.f)};
    AppendToLine(i);
    m_currX += i.bbox.Width;
    return true;
}

// A negative size keeps the current one. An entry is pushed even when the font is the same or
// could not be made, because the element's end tag pops one in any case.
void HtmlFormatter::PushFont(const WCHAR* face, int style, float size)
{
    if (size < 0) size = m_currFont->sizePt;
    mui::CachedFont* font = mui::GetCachedFont(face, size, style);
    if (font == nullptr) font = m_currFont;
    if (font != m_currFont) AppendSetFont(font);
    DrawStyle top = m_styleStack.back();
    m_styleStack.push_back(DrawStyle{font, top.align, top.dirRtl});
}

// The style bit is added to those in effect, so italic inside bold gives both. Ending removes the
// top entry, which relies on TrackTagNesting closing elements from the inside out.
void HtmlFormatter::ToggleFontStyle(int bit, bool start)
{
    if (start)
        PushFont(m_currFont->name, m_currFont->style | bit, m_currFont->sizePt);
    else
        PopStyle();
}

// Repeats the font of the entry below, so popping this one causes no font change.
void HtmlFormatter::PushAlign(AlignAttr align)
{
    DrawStyle top = m_styleStack.back();
    top.align = align;
    m_styleStack.push_back(top);
}

void HtmlFormatter::PopStyle()
{
    // The default style at the bottom stays, however many end tags come.
    if (m_styleStack.size() < 2) return;
    mui::CachedFont* removed = m_styleStack.back().font;
    m_styleStack.pop_back();
    const DrawStyle& top = m_styleStack.back();
    if (top.font != removed) AppendSetFont(top.font);
    m_dirRtl = top.dirRtl;
}

bool HtmlFormatter::IsTagOpen(HtmlTag tag) const
{
    return std::find(m_tagNesting.begin(), m_tagNesting.end(), tag) != m_tagNesting.end();
}

// Runs an end tag the text does not have. The flag makes TrackTagNesting let it through without
// touching the nesting, so the caller has to pop the element. The old value is put back because
// these calls can nest.
void HtmlFormatter::CloseTag(HtmlTag tag)
{
    HtmlToken t = SyntheticEndTag(tag);
    bool wasClosing = m_autoCloseTags;
    m_autoCloseTags = true;
    HandleTag(&t);
    m_autoCloseTags = wasClosing;
}

// Returns whether the tag is to be acted on. Tags that are unknown, hold no content or are closed
// in themselves pass without being recorded.
bool HtmlFormatter::TrackTagNesting(HtmlToken* t)
{
    const HtmlTag tag = t->tag;
    if (m_autoCloseTags || tag == Tag_NotFound || tag == Tag_Any || t->IsEmptyElementEndTag() ||
        IsTagSelfClosing(tag))
        return true;
    if (t->IsEndTag()) {
        const bool isInline = IsInlineTag(tag);
        size_t k = m_tagNesting.size();
        while (k > 0 && m_tagNesting[k - 1] != tag) {
            // An inline end tag does not reach out of a block: in "<b><p></b>" it is ignored, and
            // the paragraph stays open.
            if (isInline && !IsInlineTag(m_tagNesting[k - 1])) return false;
            --k;
        }
        if (k == 0) return false;
        // Whatever was opened inside the element ends first, innermost first, so "<p><i>text</p>"
        // pops the italic style before the paragraph's.
        while (m_tagNesting.size() > k) {
            CloseTag(m_tagNesting.back());
            m_tagNesting.pop_back();
        }
        m_tagNesting.pop_back();
        return true;
    }
    if (!IsInlineTag(tag)) {
        while (!m_tagNesting.empty() && ClosesImplicitly(m_tagNesting.back(), tag)) {
            CloseTag(m_tagNesting.back());
            m_tagNesting.pop_back();
        }
    }
    // A start tag beyond the limit is ignored, which bounds the nesting for any input.
    if (m_tagNesting.size() >= HtmlFormatterLimits::kMaxTagNesting) return false;
    m_tagNesting.push_back(tag);
    return true;
}

const StyleRule* HtmlFormatter::FindStyleRule(HtmlTag tag, const char* clazz, size_t clazzLen)
{
    auto it = m_styleRuleIndex.find(StyleRuleKey(tag, ClassHash(clazz, clazzLen)));
    // Points into the vector of rules, so the result holds only until rules are added or dropped.
    return it != m_styleRuleIndex.end() ? &m_styleRules[it->second] : nullptr;
}

void HtmlFormatter::DropStyleRules()
{
    m_styleRules.clear();
    m_styleRuleIndex.clear();
}

// Merges from weak to strong: body, any element, this tag, any element with the class, this tag
// with the class, and last the style attribute. A centred "p.x" thus overrides a justified "p",
// while an indent set only for "p" still applies.
StyleRule HtmlFormatter::ComputeElementStyle(HtmlToken* t)
{
    StyleRule style;
    auto merge = [&style](const StyleRule* r) {
        if (r != nullptr) style.Merge(*r);
    };
    if (!m_styleRules.empty()) {
        merge(FindStyleRule(Tag_Body, nullptr, 0));
        merge(FindStyleRule(Tag_Any, nullptr, 0));
        merge(FindStyleRule(t->tag, nullptr, 0));
        AttrInfo* clazz = t->GetAttrByName("class");
        if (clazz != nullptr) {
            merge(FindStyleRule(Tag_Any, clazz->val, clazz->valLen));
            merge(FindStyleRule(t->tag, clazz->val, clazz->valLen));
        }
    }
    AttrInfo* attr = t->GetAttrByName("style");
    if (attr != nullptr) {
        StyleRule inline_;
        CssPullParser parser(attr->val, attr->valLen);
        ParseDeclarations(parser, inline_);
        style.Merge(inline_);
    }
    return style;
}

void HtmlFormatter::ParseStyleSheet(const char* s, size_t len)
{
    if (s == nullptr) return;
    CssPullParser parser(s, len);
    std::vector<std::pair<HtmlTag, UINT>> selectors;
    while (parser.NextRule()) {
        selectors.clear();
        for (const CssSelector* sel = parser.ReadSelector(); sel != nullptr;
             sel = parser.ReadSelector()) {
            // A selector for an unknown tag is passed over; the others in its list still get the
            // values.
            if (sel->tag == Tag_NotFound) continue;
            selectors.emplace_back(sel->tag, ClassHash(sel->clazz, sel->clazzLen));
        }
        StyleRule values;
        ParseDeclarations(parser, values);
        // One rule per tag and class: a later rule for the same selector adds its values.
        for (const auto& [tag, hash] : selectors) {
            // The index holds positions, not pointers, because the vector moves as it grows. Its
            // size before the push is the new rule's position.
            auto [it, added] =
                m_styleRuleIndex.emplace(StyleRuleKey(tag, hash), m_styleRules.size());
            if (!added) {
                m_styleRules[it->second].Merge(values);
                continue;
            }
            StyleRule rule = values;
            rule.tag = tag;
            rule.classHash = hash;
            m_styleRules.push_back(rule);
        }
    }
}

void HtmlFormatter::HandleStyleElement(HtmlToken* t, const char* endName, size_t endNameLen)
{
    if (!t->IsStartTag()) return;
    AttrInfo* type = t->GetAttrByName("type");
    // Another kind of style sheet is not read here. Its text comes through NextPage, where
    // IsTextIgnored drops it because the element is open.
    if (type != nullptr && !type->ValIs("text/css")) return;
    const char* start = m_parser.currPos;
    for (;;) {
        HtmlToken* tok = m_parser.Next();
        if (tok == nullptr || tok->IsError()) {
            // Without an end tag, all the rest of the text is taken as the style sheet.
            ParseStyleSheet(start, static_cast<size_t>(m_html + m_htmlLen - start));
            return;
        }
        if (tok->IsEndTag() && EqualsSlicesI(tok->s, tok->nLen, endName, endNameLen)) {
            const char* tagStart = tok->s;
            // The token starts at the tag's name, so this goes back to the "<" to leave the end
            // tag out of the sheet.
            while (tagStart > start && *tagStart != '<')
                --tagStart;
            ParseStyleSheet(start, static_cast<size_t>(tagStart - start));
            // The end tag was read here and NextPage will not see it, so the nesting has to be
            // closed by hand.
            HtmlToken end = SyntheticEndTag(Tag_Style);
            TrackTagNesting(&end);
            return;
        }
    }
}

void HtmlFormatter::OpenOrCloseLink(HtmlToken* t, const char* attrName, const char* ns)
{
    // Links do not nest: a start tag within an open link is ignored. An element without the
    // attribute opens none, and its end tag then finds nothing to close. With ns given, the
    // attribute is matched by its local name.
    if (t->IsStartTag() && m_currLinkIdx == 0) {
        AttrInfo* attr =
            ns != nullptr ? t->GetAttrByLocalName(attrName) : t->GetAttrByName(attrName);
        if (attr == nullptr) return;
        LayoutInstruction i;
        i.type = InstrType::LinkStart;
        i.str = attr->val;
        i.len = attr->valLen;
        AppendToLine(i);
        m_currLinkIdx = m_currLine.size();
    } else if (t->IsEndTag() && m_currLinkIdx > 0) {
        LayoutInstruction i;
        i.type = InstrType::LinkEnd;
        AppendToLine(i);
        m_currLinkIdx = 0;
    }
}

void HtmlFormatter::AddPageAnchor(const char* name, size_t len)
{
    LayoutInstruction i;
    i.type = InstrType::Anchor;
    i.str = name;
    i.len = len;
    // Goes straight to the page at the height where the open line will start, and spans the page's
    // width.
    i.bbox = RectF{0, m_currY, m_pageDx, 0};
    m_currPage->instructions.push_back(i);
}

void HtmlFormatter::AddAnchor(HtmlToken* t, bool idsOnly)
{
    if (!t->IsStartTag() && !t->IsEmptyElementEndTag()) return;
    AttrInfo* attr = t->GetAttrByName("id");
    // A name counts as a target only on an a element, and an id comes before it.
    if (attr == nullptr && !idsOnly && t->tag == Tag_A) attr = t->GetAttrByName("name");
    if (attr != nullptr) AddPageAnchor(attr->val, attr->valLen);
}

void HtmlFormatter::HandleHeader(HtmlToken* t)
{
    if (t->IsStartTag()) {
        // Reads the level behind the letter, so "h3" gives 3. Each level above 5 in importance is
        // 1.1 times larger: h1 is about 1.46 times the base size, h5 equals it and h6 is about
        // 0.91 of it.
        int n = 0;
        for (size_t k = 1; k < t->nLen && str::IsDigit(t->s[k]) && n < 100; ++k)
            n = n * 10 + (t->s[k] - '0');
        if (n < 1) n = 1;
        float factor = n <= 5 ? std::pow(1.1f, static_cast<float>(5 - n))
                              : 1 / std::pow(1.1f, static_cast<float>(n - 5));
        AddParagraph(0);
        const float size = m_fontSize * factor;
        // Half a line of space above, but not at the top of a page.
        if (m_currY > 0) m_currY += size / 2;
        const WCHAR* face = m_currFont != nullptr ? m_currFont->name : m_defaultFontName.c_str();
        PushFont(face, Gdiplus::FontStyleBold, size);
        StyleRule style = ComputeElementStyle(t);
        AlignAttr align = style.textAlign;
        if (align == Align_NotFound) {
            AttrInfo* attr = t->GetAttrByName("align");
            if (attr != nullptr) align = FindAlignAttr(attr->val, attr->valLen);
        }
        // PushFont copied the alignment around the header. It is replaced here so that a header is
        // not justified with the text.
        m_styleStack.back().align = align != Align_NotFound ? align : Align_Left;
    } else if (t->IsEndTag()) {
        FlushLine(true);
        // Both the flush and this space need the header's own style, so it is popped last.
        m_currY += m_currFont->sizePt / 2;
        PopStyle();
    }
}

void HtmlFormatter::HandleParagraph(HtmlToken* t, bool useAlignAttr)
{
    if (!t->IsStartTag()) {
        // The paragraph's last line has to be flushed while its alignment is still on the stack.
        FlushLine(true);
        PopStyle();
        return;
    }
    StyleRule style = ComputeElementStyle(t);
    AlignAttr align = style.textAlign;
    if (align == Align_NotFound && useAlignAttr) {
        AttrInfo* attr = t->GetAttrByName("align");
        if (attr != nullptr) align = FindAlignAttr(attr->val, attr->valLen);
    }
    if (align == Align_NotFound) align = m_styleStack.back().align;
    float indent = 0;
    // 1.5em at 12 points indents by 18; points and pixels are used as they are. A negative indent
    // counts as none.
    if (style.textIndentUnit != CssUnit::None && style.textIndent > 0)
        indent = style.textIndent * (style.textIndentUnit == CssUnit::Em ? CurrFontSize() : 1);
    // The line before the paragraph ends with its own alignment.
    FlushLine(true);
    PushAlign(align);
    // Needs the new alignment in place, since it decides whether there is an indent.
    AddParagraph(indent);
}

void HtmlFormatter::HandleFontTag(HtmlToken* t)
{
    if (!t->IsStartTag()) {
        PopStyle();
        return;
    }
    std::u16string face = m_currFont->name;
    if (AttrInfo* attr = t->GetAttrByName("face"); attr != nullptr) {
        size_t n = Utf8ToWideWithOffsets(attr->val, attr->valLen, m_buf, m_bufByteEnd);
        std::u16string name(m_buf, n);
        // Of a list such as "Arial, Helvetica" only the first name is used.
        name = name.substr(0, name.find(u','));
        // Every new face is a font made and cached for good: a book gets only a few.
        bool known = std::find(m_fontFaces.begin(), m_fontFaces.end(), name) != m_fontFaces.end();
        if (!known && !name.empty() && m_fontFaces.size() < HtmlFormatterLimits::kMaxFontFaces) {
            m_fontFaces.push_back(name);
            known = true;
        }
        if (known && !name.empty()) face = name;
    }
    int size = 3;
    if (AttrInfo* attr = t->GetAttrByName("size"); attr != nullptr) {
        const char* v = attr->val;
        size_t len = attr->valLen;
        TrimSlice(v, len);
        // A signed size counts from 3: "+1" gives 4, "-2" gives 1, a plain "5" stays 5. The loop
        // stops growing n at 100, so a long number cannot overflow before it is held to 1 to 7.
        int sign = 0;
        if (len > 0 && (*v == '+' || *v == '-')) {
            sign = *v == '+' ? 1 : -1;
            ++v;
            --len;
        }
        int n = 0;
        size_t k = 0;
        while (k < len && str::IsDigit(v[k]) && n < 100)
            n = n * 10 + (v[k++] - '0');
        if (k > 0) size = sign == 0 ? n : 3 + sign * n;
    }
    size = std::clamp(size, 1, 7);
    // Each step is a factor of 1.2 on the book's base size, not on the surrounding text: size 5 at
    // base 10 gives 14.4.
    PushFont(face.c_str(), m_currFont->style,
             m_fontSize * std::pow(1.2f, static_cast<float>(size - 3)));
}

void HtmlFormatter::HandleDirAttr(HtmlToken* t)
{
    if (!t->IsStartTag() || IsInlineTag(t->tag)) return;
    AttrInfo* dir = t->GetAttrByName("dir");
    if (dir == nullptr) return;
    // A dir value other than RTL switches back to left-to-right. Kept in the top style entry too,
    // so that popping an entry above it brings this direction back.
    m_dirRtl = dir->ValIs("RTL");
    m_styleStack.back().dirRtl = m_dirRtl;
}

void HtmlFormatter::HandleTag(HtmlToken* t)
{
    if (!TrackTagNesting(t)) return;
    // The empty-element form of an element that has content opens and closes it.
    if (t->IsEmptyElementEndTag() && t->tag != Tag_NotFound && !IsTagSelfClosing(t->tag)) {
        if (t->tag == Tag_Style) return;
        // The handlers look at the token's type, so it is a start tag for the moment; "<p/>" then
        // pushes and pops one style like "<p></p>".
        t->type = HtmlTokenType::StartTag;
        HandleTagContent(t);
        t->type = HtmlTokenType::EmptyElementTag;
        HtmlToken end = SyntheticEndTag(t->tag);
        HandleTagContent(&end);
        return;
    }
    HandleTagContent(t);
}

void HtmlFormatter::HandleTagContent(HtmlToken* t)
{
    // True for the empty-element form too, which only tags without content still have when they
    // get here.
    const bool start = t->IsStartTag() || t->IsEmptyElementEndTag();
    switch (t->tag) {
    case Tag_A: OpenOrCloseLink(t, "href", nullptr); break;
    case Tag_B:
    case Tag_Strong: ToggleFontStyle(Gdiplus::FontStyleBold, start); break;
    case Tag_Blockquote:
    case Tag_Dd:
    case Tag_Ol:
    case Tag_Table:
    case Tag_Ul:
        FlushLine(false);
        // Changed after the flush, because the line before is aligned with the old indent.
        m_listDepth = start ? m_listDepth + 1 : std::max(m_listDepth - 1, 0);
        m_currX = NewLineX();
        break;
    case Tag_Br: EndLine(); break;
    case Tag_Center:
        HandleParagraph(t, false);
        // Overwrites the entry HandleParagraph has just pushed; the end tag pops it there as well.
        if (start) m_styleStack.back().align = Align_Center;
        break;
    case Tag_Code:
    case Tag_Tt:
        if (start)
            PushFont(u"Courier New", m_currFont->style, -1);
        else
            PopStyle();
        break;
    case Tag_Div: HandleParagraph(t, false); break;
    case Tag_Dt:
        FlushLine(false);
        if (start) {
            ToggleFontStyle(Gdiplus::FontStyleBold, true);
            m_styleStack.back().align = Align_Left;
        } else {
            PopStyle();
        }
        break;
    case Tag_Em:
    case Tag_I: ToggleFontStyle(Gdiplus::FontStyleItalic, start); break;
    case Tag_Font: HandleFontTag(t); break;
    case Tag_H1:
    case Tag_H2:
    case Tag_H3:
    case Tag_H4:
    case Tag_H5:
    case Tag_H6: HandleHeader(t); break;
    case Tag_Hr: AddRule(); break;
    case Tag_Img: HandleImageTag(t); break;
    case Tag_Li: FlushLine(true); break;
    case Tag_Link: HandleLinkElement(t); break;
    case Tag_P: HandleParagraph(t, true); break;
    case Tag_Pagebreak: HandlePageBreakTag(t); break;
    case Tag_Pre:
        FlushLine(false);
        if (start) {
            PushFont(u"Courier New", m_currFont->style, -1);
            m_styleStack.back().align = Align_Left;
            m_preFormatted = true;
        } else {
            PopStyle();
            m_preFormatted = false;
        }
        break;
    case Tag_Strike: ToggleFontStyle(Gdiplus::FontStyleStrikeout, start); break;
    case Tag_Style:
        if (t->IsStartTag()) HandleStyleElement(t, t->s, t->nLen);
        return; // the token was read past
    case Tag_Td:
    case Tag_Th:
        // A row's cells follow one another on its line: a space keeps their words apart.
        if (start) AddSpace();
        break;
    case Tag_Tr:
        FlushLine(false);
        if (start)
            PushAlign(Align_Left);
        else
            PopStyle();
        break;
    case Tag_U:
        if (m_currLinkIdx == 0) ToggleFontStyle(Gdiplus::FontStyleUnderline, start);
        break;
    default: break;
    }
    // Comes after the tag's own work: a block has flushed the line before it by now, so the anchor
    // gets the height where the element's content starts.
    AddAnchor(t, false);
    HandleDirAttr(t);
}

bool HtmlFormatter::IsTextIgnored()
{
    for (HtmlTag tag : m_tagNesting)
        if (tag == Tag_Head || tag == Tag_Script || tag == Tag_Style || tag == Tag_Title)
            return true;
    return false;
}

// Hands out the next page, owned by the caller, or null at the end. Each round does one small
// step, in this order: send a finished page, format a slice of waiting text, read one token. So no
// more is laid out than the next page needs.
LayoutPage* HtmlFormatter::NextPage(bool skipEmptyPages)
{
    for (;;) {
        while (!m_pagesToSend.empty()) {
            std::unique_ptr<LayoutPage> page = std::move(m_pagesToSend.front());
            m_pagesToSend.pop_front();
            // A page with nothing but a rule counts as empty as well.
            bool empty = std::none_of(page->instructions.begin(), page->instructions.end(),
                                      [](const LayoutInstruction& i) {
                                          return i.type == InstrType::String ||
                                                 i.type == InstrType::Image ||
                                                 i.type == InstrType::RtlString;
                                      });
            if ((skipEmptyPages || m_skipEmptyPages) && empty) continue;
            ++m_pageCount;
            return page.release();
        }
        if (m_pendingText != nullptr) {
            FormatNextSlice();
            continue;
        }
        if (m_finishedParsing) return nullptr;
        HtmlToken* t = m_parser.Next();
        if (t == nullptr || t->IsError()) {
            // Elements still open are closed as if their end tags were there, so the last lines
            // are flushed with their own style.
            while (!m_tagNesting.empty()) {
                CloseTag(m_tagNesting.back());
                m_tagNesting.pop_back();
            }
            FlushLine(true);
            FinishPage();
            m_finishedParsing = true;
            // From here on empty pages are dropped, so a break at the very end of the text leaves
            // no blank last page.
            m_skipEmptyPages = true;
            continue;
        }
        const char* pos = t->s;
        if (t->IsTag()) {
            // A tag token starts at its name. The position noted has to be that of the "<", or
            // parsing again from there would take the tag for text.
            while (pos > m_html && *pos != '<')
                --pos;
        }
        m_reparseIdx = static_cast<int>(pos - m_html);
        if (t->IsTag()) {
            // Done first, because handling a style element reads on past this token.
            TrackRubyText(t);
            HandleTag(t);
        } else if (!m_inRubyText && !IsTextIgnored() && t->sLen > 0) {
            // Only marked here; the next rounds format it slice by slice.
            m_pendingText = t->s;
            m_pendingEnd = t->s + t->sLen;
        }
    }
}

namespace {

// Longer than any entity's name with its "&" and ";".
constexpr ptrdiff_t kMaxEntityLen = 40;

// Where a slice of a long text ends: before a blank in its second half, else at a character's
// start; never inside an entity nor between a carriage return and its line feed.
const char* TextSliceEnd(const char* s, const char* end)
{
    if (static_cast<size_t>(end - s) <= HtmlFormatterLimits::kTextSlice) return end;
    const char* cut = s + HtmlFormatterLimits::kTextSlice;
    // Prefers to cut before a blank, which keeps words whole. A line feed behind a carriage return
    // is passed over, so that the pair is seen together.
    for (const char* p = cut; p > s + HtmlFormatterLimits::kTextSlice / 2; --p) {
        if (IsHtmlWs(*p) && p[-1] != '\r') return p;
    }
    // No blank in reach: steps back over continuation bytes to the start of a character.
    while (cut > s + 1 && (static_cast<unsigned char>(*cut) & 0xC0) == 0x80)
        --cut;
    // An "&" close before the cut with no ";" after it may be an entity cut in two, so the slice
    // ends in front of it. The bound p > s keeps a slice from being empty.
    for (const char* p = cut - 1; p > s && p > cut - kMaxEntityLen; --p) {
        if (*p == ';') break;
        if (*p == '&') return p;
    }
    return cut;
}

} // namespace

void HtmlFormatter::TrackRubyText(HtmlToken* t)
{
    // Readings set beside ruby characters are left out of the text. A ruby tag or any known block
    // ends that state too, so a missing end tag does not swallow the rest of the book.
    if (t->NameIs("rt") || t->NameIs("rp"))
        m_inRubyText = t->IsStartTag();
    else if (t->NameIs("ruby") || (t->tag != Tag_NotFound && !IsInlineTag(t->tag)))
        m_inRubyText = false;
}

void HtmlFormatter::FormatNextSlice()
{
    const char* s = m_pendingText;
    const char* sliceEnd = TextSliceEnd(s, m_pendingEnd);
    // The rest waits for the next round; null means that the text is used up.
    m_pendingText = sliceEnd < m_pendingEnd ? sliceEnd : nullptr;
    FormatText(s, static_cast<size_t>(sliceEnd - s));
}

// An estimate from the capacities, since reserved memory is held whether it is used or not.
size_t FormatterCheckpoint::Bytes() const
{
    size_t n =
        sizeof(*this) + styleStack.capacity() * sizeof(DrawStyle) +
        tagNesting.capacity() * sizeof(HtmlTag) + styleRules.capacity() * sizeof(StyleRule) +
        (currLine.capacity() + currPage.instructions.capacity()) * sizeof(LayoutInstruction) +
        breakContext.capacity() * sizeof(char16_t);
    for (const std::u16string& face : fontFaces)
        n += sizeof(face) + face.capacity() * sizeof(char16_t);
    return n;
}

// Copies what layout needs to go on. Queued pages and the index of the style rules are not in it;
// restoring clears the one and rebuilds the other. The copied instructions still point to the
// original text, so that has to stay in memory as long as the checkpoint is used.
void HtmlFormatter::SaveBaseState(FormatterCheckpoint& cp) const
{
    cp.lineSpacing = m_lineSpacing;
    cp.spaceDx = m_spaceDx;
    cp.styleStack = m_styleStack;
    cp.currFont = m_currFont;
    cp.lineFont = m_lineFont;
    cp.currX = m_currX;
    cp.currY = m_currY;
    cp.currLineTopPadding = m_currLineTopPadding;
    cp.listDepth = m_listDepth;
    cp.preFormatted = m_preFormatted;
    cp.dirRtl = m_dirRtl;
    cp.tagNesting = m_tagNesting;
    cp.styleRules = m_styleRules;
    cp.fontFaces = m_fontFaces;
    cp.currLine = m_currLine;
    cp.currLineReparseIdx = m_currLineReparseIdx;
    cp.currPage = *m_currPage;
    cp.currLinkIdx = m_currLinkIdx;
    cp.finishedParsing = m_finishedParsing;
    cp.skipEmptyPages = m_skipEmptyPages;
    cp.parsePos = static_cast<size_t>(m_parser.currPos - m_html);
    cp.reparseIdx = m_reparseIdx;
    cp.hasPendingText = m_pendingText != nullptr;
    cp.pendingText = cp.hasPendingText ? static_cast<size_t>(m_pendingText - m_html) : 0;
    cp.pendingEnd = cp.hasPendingText ? static_cast<size_t>(m_pendingEnd - m_html) : 0;
    cp.breakContext = m_breakContext;
    cp.glueRun = m_glueRun;
    cp.inRubyText = m_inRubyText;
}

bool HtmlFormatter::RestoreBaseState(const FormatterCheckpoint& cp)
{
    // All tests come before the first change, so false leaves the formatter as it was. An offset
    // beyond this HTML shows that the checkpoint does not fit it.
    if (cp.parsePos > m_htmlLen || cp.pendingEnd > m_htmlLen || cp.pendingText > cp.pendingEnd ||
        cp.styleStack.empty() || cp.currFont == nullptr || cp.lineFont == nullptr)
        return false;
    m_styleStack = cp.styleStack;
    // Sets the spacing and blank width from the font, so the saved values have to be written after
    // it.
    SetCurrFont(cp.currFont);
    m_lineSpacing = cp.lineSpacing;
    m_spaceDx = cp.spaceDx;
    m_lineFont = cp.lineFont;
    m_currX = cp.currX;
    m_currY = cp.currY;
    m_currLineTopPadding = cp.currLineTopPadding;
    m_listDepth = cp.listDepth;
    m_preFormatted = cp.preFormatted;
    m_dirRtl = cp.dirRtl;
    m_tagNesting = cp.tagNesting;
    // Not saved, as it is set only while CloseTag runs.
    m_autoCloseTags = false;
    m_styleRules = cp.styleRules;
    m_styleRuleIndex.clear();
    // The positions in the vector are the same as when it was saved, so the index can be built
    // from the rules alone.
    for (size_t i = 0; i < m_styleRules.size(); ++i)
        m_styleRuleIndex.emplace(StyleRuleKey(m_styleRules[i].tag, m_styleRules[i].classHash), i);
    m_fontFaces = cp.fontFaces;
    m_currLine = cp.currLine;
    m_currLineReparseIdx = cp.currLineReparseIdx;
    // A copy, so that one checkpoint can be restored more than once.
    m_currPage = std::make_unique<LayoutPage>(cp.currPage);
    m_currLinkIdx = cp.currLinkIdx;
    m_pagesToSend.clear();
    m_finishedParsing = cp.finishedParsing;
    m_skipEmptyPages = cp.skipEmptyPages;
    m_parser.currPos = m_html + cp.parsePos;
    m_reparseIdx = cp.reparseIdx;
    m_pendingText = cp.hasPendingText ? m_html + cp.pendingText : nullptr;
    m_pendingEnd = cp.hasPendingText ? m_html + cp.pendingEnd : nullptr;
    m_breakContext = cp.breakContext;
    m_glueRun = cp.glueRun;
    m_inRubyText = cp.inRubyText;
    return true;
}

std::unique_ptr<FormatterCheckpoint> HtmlFormatter::Checkpoint() const
{
    if (!CanCheckpoint()) return nullptr;
    auto cp = std::make_unique<FormatterCheckpoint>();
    SaveBaseState(*cp);
    return cp;
}

bool HtmlFormatter::Restore(const FormatterCheckpoint& cp)
{
    return RestoreBaseState(cp);
}
