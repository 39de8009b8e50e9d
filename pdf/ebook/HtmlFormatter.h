// The e-book layout engine: the UTF-8 HTML of a book laid out into fixed-size pages of
// instructions (strings at positions, spaces, rules, images, links and anchors), one page at a
// time. Text is measured with a text renderer of the mui toolkit; a small subset of CSS is kept
// (text-align, text-indent). Images, page-break markers and style-sheet links are left to the
// formatters of each book format through the virtual operations.
#pragma once

#include "pdf/base/BaseUtil.h"
#include "pdf/base/HtmlPullParser.h"
#include "pdf/base/mui/MuiBase.h"
#include "platform/core/WinTypes.h"
#include "platform/ui/GdiPlus.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct ImageData;

struct FormatterArgs {
    float pageDx = 0; // the text area, in pixels
    float pageDy = 0;
    float fontSize = 12.5f;
    // Texts the formatter creates (entity-resolved strings, anchor names); it must outlive the
    // pages. Without one the formatter keeps its own, which lives as long as the formatter.
    Allocator* textAllocator = nullptr;
    mui::TextRenderMethod textRenderMethod = mui::TextRenderMethod::Gdi;
    const char* htmlStr = nullptr;
    size_t htmlStrLen = 0;
    int reparseIdx = 0; // the byte offset in the HTML at which formatting starts
    std::u16string fontName = u"Georgia";
    // Measures instead of a renderer made by the method when set (not owned).
    mui::ITextRender* textRender = nullptr;
};

enum class InstrType : int {
    String = 0,
    ElasticSpace = 1,
    FixedSpace = 2,
    Line = 3,
    SetFont = 4,
    Image = 5,
    LinkStart = 6,
    LinkEnd = 7,
    Anchor = 8,
    RtlString = 9,
};

struct LayoutInstruction {
    InstrType type = InstrType::String;
    // Strings: UTF-8 text; images: their bytes; link starts: the target; anchors: the name.
    const char* str = nullptr;
    size_t len = 0;
    mui::CachedFont* font = nullptr; // set-font only
    Gdiplus::RectF bbox{};           // relative to the page's top left
};

// Strings, rules, images and right-to-left strings are what a line shows.
bool IsVisibleInstr(InstrType type);

struct LayoutPage {
    std::vector<LayoutInstruction> instructions;
    int reparseIdx = 0; // the byte offset in the HTML of the first element laid out on it
};

struct DrawStyle {
    mui::CachedFont* font = nullptr;
    AlignAttr align = Align_Justify;
    bool dirRtl = false;
};

enum class CssUnit : int { Px = 0, Pt = 1, Em = 2, None = 3 };

struct StyleRule {
    HtmlTag tag = Tag_Any;
    UINT classHash = 0; // MurmurHash2 of the class name; 0 for none
    float textIndent = 0;
    CssUnit textIndentUnit = CssUnit::None;
    AlignAttr textAlign = Align_NotFound; // unset

    // The set values of other replace this rule's.
    void Merge(const StyleRule& other);
};

namespace HtmlFormatterLimits {
// Tags opened deeper than this are ignored, with their end tags.
inline constexpr size_t kMaxTagNesting = 1000;
// Font elements may name this many faces; further ones keep the face in use.
inline constexpr size_t kMaxFontFaces = 16;
// A text between two tags is laid out this many bytes at a time, and no more once a page is
// finished: a book of one paragraph of hundreds of megabytes gives its first page as soon as
// one without such a paragraph does, and never holds more than a slice's pages at once.
inline constexpr size_t kTextSlice = 64 * 1024;
} // namespace HtmlFormatterLimits

// Everything that decides how the rest of a book is laid out, taken by a formatter between two
// pages: another formatter of the same book and arguments restored from it gives the very pages
// the first one gave next. The texts of the instructions it holds stay where they were (the HTML,
// the book's pictures, the text allocator of the formatter that took it), which must outlive it.
struct FormatterCheckpoint {
    virtual ~FormatterCheckpoint() = default;
    // About the memory it takes.
    size_t Bytes() const;

    float lineSpacing = 0;
    float spaceDx = 0;
    std::vector<DrawStyle> styleStack;
    mui::CachedFont* currFont = nullptr;
    mui::CachedFont* lineFont = nullptr;
    float currX = 0;
    float currY = 0;
    float currLineTopPadding = 0;
    int listDepth = 0;
    bool preFormatted = false;
    bool dirRtl = false;
    std::vector<HtmlTag> tagNesting;
    std::vector<StyleRule> styleRules;
    std::vector<std::u16string> fontFaces;
    std::vector<LayoutInstruction> currLine;
    int currLineReparseIdx = -1;
    LayoutPage currPage;
    size_t currLinkIdx = 0;
    bool finishedParsing = false;
    bool skipEmptyPages = false;
    size_t parsePos = 0; // into the HTML
    int reparseIdx = 0;
    bool hasPendingText = false;
    size_t pendingText = 0; // into the HTML
    size_t pendingEnd = 0;
    std::u16string breakContext;
    bool glueRun = false;
    bool inRubyText = false;
};

class HtmlFormatter {
public:
    explicit HtmlFormatter(const FormatterArgs& args);
    virtual ~HtmlFormatter();
    HtmlFormatter(const HtmlFormatter&) = delete;
    HtmlFormatter& operator=(const HtmlFormatter&) = delete;

    // The next finished page, owned by the caller, or null when the book is exhausted.
    LayoutPage* NextPage(bool skipEmptyPages = true);
    int PagesHandedOut() const { return m_pageCount; }

    // A checkpoint can be taken while no finished page waits to be handed out, that is between
    // two calls of NextPage that return pages.
    bool CanCheckpoint() const { return m_pagesToSend.empty() && m_currPage != nullptr; }
    // Null when no checkpoint can be taken now.
    virtual std::unique_ptr<FormatterCheckpoint> Checkpoint() const;
    // The formatter goes on as the one that took cp did; false (and nothing changed) for a
    // checkpoint of another kind of formatter or another text.
    virtual bool Restore(const FormatterCheckpoint& cp);

protected:
    void SaveBaseState(FormatterCheckpoint& cp) const;
    bool RestoreBaseState(const FormatterCheckpoint& cp);

    // Called for every tag; derived formatters call the base for what they do not handle.
    virtual void HandleTag(HtmlToken* t);
    virtual void HandleImageTag(HtmlToken*) {}
    virtual void HandlePageBreakTag(HtmlToken*) {}
    virtual void HandleLinkElement(HtmlToken*) {}
    virtual bool IsTextIgnored();

    // For the formatters of each book format.
    bool AddImage(const char* data, size_t len);
    bool AddImage(const ImageData* img);
    void AddRule();
    void AddParagraph(float indent);
    void AddEmptyLine(float height);
    // Returns whether a new page was started.
    bool FlushLine(bool isParagraphEnd);
    void BreakPage();
    void OpenOrCloseLink(HtmlToken* t, const char* attrName, const char* ns);
    void AddAnchor(HtmlToken* t, bool idsOnly);
    // Adds an anchor straight to the current page at the current y.
    void AddPageAnchor(const char* name, size_t len);
    void HandleHeader(HtmlToken* t);
    void FormatText(const char* s, size_t len);
    void ParseStyleSheet(const char* s, size_t len);
    void PopStyle();
    // False when the tag is to be ignored (an end tag without its start, or past the nesting
    // limit).
    bool TrackTagNesting(HtmlToken* t);
    // The style element: the text up to the end tag named endName goes to ParseStyleSheet.
    void HandleStyleElement(HtmlToken* t, const char* endName, size_t endNameLen);
    void PushAlign(AlignAttr align);
    void ToggleFontStyle(int bit, bool start);
    void DropStyleRules();
    bool LineHasContent() const { return !m_currLine.empty(); }
    const LayoutInstruction* LastLineInstr() const
    {
        return m_currLine.empty() ? nullptr : &m_currLine.back();
    }
    size_t TagNestingDepth() const { return m_tagNesting.size(); }
    HtmlTag TagNestingTop() const
    {
        return m_tagNesting.empty() ? Tag_NotFound : m_tagNesting.back();
    }
    bool IsTagOpen(HtmlTag tag) const;
    // An element is being closed by another tag or by the end of the text.
    bool IsAutoClosing() const { return m_autoCloseTags; }
    float CurrFontSize() const;
    float PageDx() const { return m_pageDx; }
    float PageDy() const { return m_pageDy; }
    float CurrY() const { return m_currY; }
    float LineSpacing() const { return m_lineSpacing; }
    void SetLineTopPadding(float padding) { m_currLineTopPadding = padding; }
    int ReparseIdx() const { return m_reparseIdx; }
    Allocator* TextAllocator() const { return m_textAllocator; }

private:
    void SetCurrFont(mui::CachedFont* font);
    void PushFont(const WCHAR* face, int style, float size);
    void HandleFontTag(HtmlToken* t);
    void HandleParagraph(HtmlToken* t, bool useAlignAttr);
    void HandleDirAttr(HtmlToken* t);
    StyleRule ComputeElementStyle(HtmlToken* t);
    const StyleRule* FindStyleRule(HtmlTag tag, const char* clazz, size_t clazzLen);
    // A run without blanks: whole, or, when it holds Chinese, Japanese or Korean text, in the
    // pieces the Unicode line breaking rules allow, each place between them a break
    // opportunity.
    void AddWord(const char* s, const char* end);
    // A place inside a run where the line may end and where justification spreads space as
    // at a blank: between ideographs, as Chinese typesetting does.
    void AddBreakOpportunity();
    // The paragraph's text laid out last since a blank, kept for the line breaking rules of the
    // next run (after an inline tag); null clears it.
    void KeepBreakContext(const WCHAR* s, size_t n);
    // Ends the line at its last break opportunity rather than here, when the run that comes
    // next (runDx wide) may not be parted from what precedes it; the rest of the line moves
    // to the next one.
    void FlushLineBeforeTail(float runDx);
    void AddTextRun(const char* s, const char* end);
    void AddSpace();
    bool EnsureWidth(float dx);
    void AppendToLine(const LayoutInstruction& instr);
    void AppendSetFont(mui::CachedFont* font);
    float NewLineX() const;
    bool LineHasVisible() const;
    // A line break: the line ends a paragraph, or an empty line is added when it shows nothing.
    void EndLine();
    float CurrLineHeight() const;
    void AlignLine(AlignAttr align);
    void RemoveLineSpaces();
    void StartNewPage(int reparseIdx);
    void FinishPage();
    void CloseTag(HtmlTag tag);
    bool PageEndsWithImage() const;
    void HandleTagContent(HtmlToken* t);
    // Lays out the next slice of the text token being worked through.
    void FormatNextSlice();
    // Ruby's readings (rt) and the parentheses around them for readers without ruby (rp) are
    // notes above the base text, not body text: their text is left out. An omitted end tag
    // ends with the ruby element or the next block.
    void TrackRubyText(HtmlToken* t);

    float m_pageDx;
    float m_pageDy;
    float m_lineSpacing = 0;
    float m_spaceDx = 0;
    float m_fontSize;
    std::u16string m_defaultFontName;
    std::unique_ptr<PoolAllocator> m_ownAllocator;
    Allocator* m_textAllocator;

    Gdiplus::Graphics* m_gfx = nullptr; // the thread's measuring graphics
    std::unique_ptr<mui::ITextRender> m_ownRender;
    mui::ITextRender* m_textMeasure = nullptr;

    std::vector<DrawStyle> m_styleStack;
    mui::CachedFont* m_currFont = nullptr;
    mui::CachedFont* m_lineFont = nullptr; // in effect where the current line starts

    float m_currX = 0;
    float m_currY = 0;
    float m_currLineTopPadding = 0;
    int m_listDepth = 0;
    bool m_preFormatted = false;
    bool m_dirRtl = false;

    std::vector<HtmlTag> m_tagNesting;
    bool m_autoCloseTags = false;

    std::vector<StyleRule> m_styleRules;
    std::unordered_map<uint64_t, size_t> m_styleRuleIndex; // tag and class hash: the rule
    std::vector<std::u16string> m_fontFaces;               // named by font elements so far

    std::vector<LayoutInstruction> m_currLine;
    int m_currLineReparseIdx = -1;
    std::unique_ptr<LayoutPage> m_currPage;
    size_t m_currLinkIdx = 0; // index + 1 of the open link start in the line; 0: none

    std::deque<std::unique_ptr<LayoutPage>> m_pagesToSend;
    bool m_finishedParsing = false;
    bool m_skipEmptyPages = false;
    int m_pageCount = 0;

    const char* m_html;
    size_t m_htmlLen;
    HtmlPullParser m_parser;
    int m_reparseIdx = 0; // the byte offset of what is being laid out
    // What remains of the text token being laid out (into the HTML); null when none.
    const char* m_pendingText = nullptr;
    const char* m_pendingEnd = nullptr;

    // The end of the paragraph's text before the run being laid out (see KeepBreakContext),
    // and whether that run may not start a line.
    static constexpr size_t kBreakContextLen = 8;
    std::u16string m_breakContext;
    bool m_glueRun = false;
    bool m_inRubyText = false; // inside an rt or rp element

    WCHAR m_buf[512] = {};
    size_t m_bufByteEnd[512] = {}; // the UTF-8 length of the text up to and with each unit
};

// The UTF-8 text's first characters, at most 511 UTF-16 units, into buf (terminated), never
// ending between the halves of a surrogate pair; byteEnd[i] receives the byte length of the
// text up to and with unit i. Returns the number of units. Bytes that are no UTF-8 count as
// one U+FFFD each.
size_t Utf8ToWideWithOffsets(const char* s, size_t len, WCHAR (&buf)[512], size_t (&byteEnd)[512]);
