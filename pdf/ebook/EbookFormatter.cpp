/*
 * Adapts the shared HTML layout engine to each kind of book. MakeFormatterArgs takes the HTML text
 * out of the loaded document, NewFormatterForDoc picks the matching formatter, and DrawLayoutPage
 * later paints the instructions of a finished page. In between, the engine passes each tag to a
 * HandleTag override, which deals with what is special to the format and hands the rest to the
 * base class. The EPUB and FictionBook formatters also keep state of their own (page path, hidden
 * element, section depth), which their checkpoints must carry so that layout can resume in
 * mid-book.
 */
#include "pdf/ebook/EbookFormatter.h"

#include "pdf/base/StrUtil.h"
#include "pdf/ebook/DocRef.h"
#include "pdf/ebook/EbookDoc.h"
#include "pdf/ebook/EbookUtil.h"
#include "pdf/ebook/MobiDoc.h"
#include "pdf/ebook/PictureCache.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using Gdiplus::RectF;

namespace {

// The attribute's value, percent-decoded, as a new heap string.
HeapPtr<char> UrlDecodedValue(const AttrInfo* attr)
{
    // A missing attribute gives null, as does a failed copy, so callers have one test for "no
    // reference".
    if (attr == nullptr) return nullptr;
    HeapPtr<char> value(str::DupN(attr->val, attr->valLen));
    if (value != nullptr) str::UrlDecodeInPlace(value.get());
    return value;
}

// The tag's name after a namespace prefix equals name (ASCII case ignored).
bool LocalNameIs(const HtmlToken* t, const char* name)
{
    // The search stays within the name's nLen bytes: "fb:title" is compared as "title", and a name
    // without a colon is compared whole.
    const char* colon = static_cast<const char*>(std::memchr(t->s, ':', t->nLen));
    const char* local = colon != nullptr ? colon + 1 : t->s;
    return str::EqualsSliceI(local, t->nLen - static_cast<size_t>(local - t->s), name);
}

// What EPUB layout needs beyond the base state. The path is optional so that "no page marker yet"
// (null) stays distinct from an empty path.
struct EpubCheckpoint : FormatterCheckpoint {
    std::optional<std::string> pagePath;
    size_t hiddenDepth = 0;
    std::vector<std::string> pageSheets;
};

// Section depth decides the header level and the title count numbers the contents anchors, so both
// must go on from the same values after a resume.
struct Fb2Checkpoint : FormatterCheckpoint {
    int sectionDepth = 1;
    int titleCount = 0;
};

} // namespace

// ---- EPUB

EpubFormatter::EpubFormatter(const FormatterArgs& args, EpubDoc* doc)
    : HtmlFormatter(args), m_epubDoc(doc)
{
}

EpubFormatter::~EpubFormatter()
{
    std::free(m_pagePath);
}

// Null when the base class can't be saved at this point; otherwise a full copy that owns its
// strings and stays valid while the formatter moves on.
std::unique_ptr<FormatterCheckpoint> EpubFormatter::Checkpoint() const
{
    if (!CanCheckpoint()) return nullptr;
    auto cp = std::make_unique<EpubCheckpoint>();
    SaveBaseState(*cp);
    if (m_pagePath != nullptr) cp->pagePath = m_pagePath;
    cp->hiddenDepth = m_hiddenDepth;
    cp->pageSheets = m_pageSheets;
    return cp;
}

// Everything that can be refused comes first: the checkpoint's type, the copy of the path, then
// the base state. The formatter's own fields change only after all three succeed.
bool EpubFormatter::Restore(const FormatterCheckpoint& cp)
{
    const auto* own = dynamic_cast<const EpubCheckpoint*>(&cp);
    char* path = nullptr;
    if (own == nullptr) return false;
    if (own->pagePath.has_value()) {
        path = str::Dup(own->pagePath->c_str());
        if (path == nullptr) return false;
    }
    if (!RestoreBaseState(cp)) {
        std::free(path);
        return false;
    }
    std::free(m_pagePath);
    m_pagePath = path;
    m_hiddenDepth = own->hiddenDepth;
    m_pageSheets = own->pageSheets;
    return true;
}

void EpubFormatter::HandleTag(HtmlToken* t)
{
    // Inside a hidden element tags are only counted, not laid out. With the hidden element at
    // depth 4, an inner element of the same name sits at depth 5, so its end tag doesn't match
    // here and hiding goes on.
    if (m_hiddenDepth > 0) {
        if (t->IsEndTag() && TagNestingDepth() == m_hiddenDepth && TagNestingTop() == t->tag) {
            m_hiddenDepth = 0;
            TrackTagNesting(t);
            return;
        }
        TrackTagNesting(t);
        // Closed along with an element around it.
        if (TagNestingDepth() < m_hiddenDepth) m_hiddenDepth = 0;
        return;
    }
    // Void elements are left out because no end tag would come to end the hiding.
    if (t->IsStartTag() && t->tag != Tag_NotFound && !IsTagSelfClosing(t->tag) &&
        t->GetAttrByName("hidden") != nullptr) {
        // The depth is taken after tracking, so it counts the hidden element itself; it is
        // recorded only if that element really became the innermost one.
        if (TrackTagNesting(t) && TagNestingTop() == t->tag) m_hiddenDepth = TagNestingDepth();
        return;
    }
    if (t->tag == Tag_Image) {
        HandleSvgImageTag(t);
        return;
    }
    HtmlFormatter::HandleTag(t);
}

bool EpubFormatter::IsTextIgnored()
{
    return m_hiddenDepth > 0 || HtmlFormatter::IsTextIgnored();
}

// The reference is decoded before the lookup, since archive paths are compared in plain form.
// Before the first page marker m_pagePath is null, and the document then searches by the end of
// the path.
ImageData* EpubFormatter::FindImage(const AttrInfo* attr)
{
    HeapPtr<char> name = UrlDecodedValue(attr);
    if (name == nullptr || m_epubDoc == nullptr) return nullptr;
    return m_epubDoc->GetImageData(name.get(), m_pagePath);
}

void EpubFormatter::HandleSvgImageTag(HtmlToken* t)
{
    // Counts only within an open svg element. The address is looked up by local name, so
    // "xlink:href" and "href" both work.
    if ((!t->IsStartTag() && !t->IsEmptyElementEndTag()) || !IsTagOpen(Tag_Svg)) return;
    AddImage(FindImage(t->GetAttrByLocalName("href")));
}

void EpubFormatter::HandleImageTag(HtmlToken* t)
{
    if (!t->IsStartTag() && !t->IsEmptyElementEndTag()) return;
    // The alternative text stands in both when the book lacks the image and when AddImage declines
    // it.
    if (AddImage(FindImage(t->GetAttrByName("src")))) return;
    AttrInfo* alt = t->GetAttrByName("alt");
    if (alt != nullptr) FormatText(alt->val, alt->valLen);
}

void EpubFormatter::HandlePageBreakTag(HtmlToken* t)
{
    // A marker without a path is a plain page break. One with a path starts a new file of the
    // book; the very first of these doesn't break, as no earlier file has to be closed off.
    AttrInfo* path = t->GetAttrByName("page_path");
    if (path == nullptr || m_pagePath != nullptr) BreakPage();
    if (path == nullptr) return;
    AddPageAnchor(path->val, path->valLen);
    // The copy is needed because the attribute value isn't zero-terminated, while m_pagePath is
    // used as a C string to resolve images and style sheets.
    std::free(m_pagePath);
    m_pagePath = str::DupN(path->val, path->valLen);
    // Each page of the book brings its own style sheets.
    DropStyleRules();
    m_pageSheets.clear();
}

void EpubFormatter::HandleLinkElement(HtmlToken* t)
{
    // Without a page path there is no folder to resolve the sheet's address against, so links
    // before the first marker are skipped.
    if (t->IsEndTag() || m_pagePath == nullptr || m_epubDoc == nullptr) return;
    AttrInfo* rel = t->GetAttrByName("rel");
    if (rel == nullptr || !rel->ValIs("stylesheet")) return;
    // A missing type counts as CSS; only a different stated type rules the sheet out.
    AttrInfo* type = t->GetAttrByName("type");
    if (type != nullptr && !type->ValIs("text/css")) return;
    HeapPtr<char> href = UrlDecodedValue(t->GetAttrByName("href"));
    if (href == nullptr) return;
    // Comparing resolved paths lets two spellings of one address count as the same sheet.
    HeapPtr<char> path(NormalizeUrl(href.get(), m_pagePath));
    if (path == nullptr) return;
    // A sheet linked again on the same page adds nothing new.
    std::string name = path.get();
    if (std::find(m_pageSheets.begin(), m_pageSheets.end(), name) != m_pageSheets.end()) return;
    // Noted before reading, so a sheet that is missing or can't be decoded isn't tried again on
    // this page.
    m_pageSheets.push_back(std::move(name));
    size_t len = 0;
    HeapPtr<char> data(m_epubDoc->GetFileData(path.get(), &len));
    if (data == nullptr) return;
    HeapPtr<char> css(DecodeTextToUtf8(data.get(), len, false));
    if (css != nullptr) ParseStyleSheet(css.get(), std::strlen(css.get()));
}

// ---- MOBI

MobiFormatter::MobiFormatter(const FormatterArgs& args, MobiDoc* doc)
    : HtmlFormatter(args), m_doc(doc)
{
    // The cover belongs only to a layout from the start of the text; one that resumes at a later
    // position must not insert it again. m_doc is null for a bare HTML text.
    if (m_doc == nullptr || ReparseIdx() != 0) return;
    const MobiImage* cover = m_doc->GetCoverImage();
    if (cover == nullptr || !AddImage(cover->data, cover->len)) return;
    if (LineHasContent()) BreakPage();
}

void MobiFormatter::HandleTag(HtmlToken* t)
{
    switch (t->tag) {
    case Tag_A: {
        AddAnchor(t, false);
        // End tags carry no attributes, so they take the "href" branch, which serves to close
        // either kind of link.
        bool filepos = t->IsStartTag() && t->GetAttrByName("filepos") != nullptr;
        OpenOrCloseLink(t, filepos ? "filepos" : "href", nullptr);
        return;
    }
    case Tag_Blockquote:
    case Tag_P:
        // The base class opens the paragraph first, so the sizes below apply to the new paragraph
        // and not to the one before it.
        HtmlFormatter::HandleTag(t);
        HandleSizeAttributes(t);
        return;
    case Tag_Hr:
        FlushLine(false);
        AddEmptyLine(LineSpacing());
        AddRule();
        return;
    case Tag_MbpPagebreak: BreakPage(); return;
    default: HtmlFormatter::HandleTag(t);
    }
}

void MobiFormatter::HandleSizeAttributes(HtmlToken* t)
{
    if (!t->IsStartTag()) return;
    // Converts a length to layout units: at font size 12.5 "2em" gives 25, "1in" gives 72, and
    // "10pt" and "10px" both give 10. Zero means absent or in no known unit, and the caller then
    // changes nothing.
    auto size = [this](const AttrInfo* attr) {
        if (attr == nullptr) return 0.f;
        float v = 0;
        if (str::Parse(attr->val, attr->valLen, "%fem", &v) != nullptr) return v * CurrFontSize();
        if (str::Parse(attr->val, attr->valLen, "%fin", &v) != nullptr) return v * 72;
        if (str::Parse(attr->val, attr->valLen, "%fpt", &v) != nullptr ||
            str::Parse(attr->val, attr->valLen, "%fpx", &v) != nullptr)
            return v;
        return 0.f;
    };
    float width = size(t->GetAttrByName("width"));
    if (width > 0) AddParagraph(width);
    float height = size(t->GetAttrByName("height"));
    if (height > 0) SetLineTopPadding(height);
}

void MobiFormatter::HandleImageTag(HtmlToken* t)
{
    if (!t->IsStartTag() && !t->IsEmptyElementEndTag()) return;
    if (m_doc != nullptr) {
        AttrInfo* rec = t->GetAttrByName("recindex");
        int n = 0;
        // Record numbers start at 1: recindex "1" is Images()[0], and with two images "3" is out
        // of range and falls through to the alternative text. The n > 0 test also keeps n - 1 from
        // wrapping round.
        if (rec != nullptr && str::Parse(rec->val, rec->valLen, "%d", &n) != nullptr && n > 0 &&
            static_cast<size_t>(n) <= m_doc->Images().size()) {
            const MobiImage& img = m_doc->Images()[static_cast<size_t>(n) - 1];
            if (img.data != nullptr && AddImage(img.data, img.len)) return;
        }
    }
    AttrInfo* alt = t->GetAttrByName("alt");
    if (alt != nullptr) FormatText(alt->val, alt->valLen);
}

// ---- FictionBook

Fb2Formatter::Fb2Formatter(const FormatterArgs& args, Fb2Doc* doc)
    : HtmlFormatter(args), m_fb2Doc(doc)
{
    // As with MOBI, the cover is placed only when layout starts at the beginning of the text.
    if (m_fb2Doc == nullptr || ReparseIdx() != 0 || m_fb2Doc->GetCoverImage() == nullptr) return;
    if (!AddImage(m_fb2Doc->GetImageData(m_fb2Doc->GetCoverImage()))) return;
    const LayoutInstruction* last = LastLineInstr();
    if (last == nullptr) return;
    // A tall cover gets a page to itself, a small one is only ruled off: on a page 600 high, a
    // cover of 400 breaks the page and one of 250 gets a rule.
    if (last->bbox.Height > PageDy() / 2)
        BreakPage();
    else
        AddRule();
}

std::unique_ptr<FormatterCheckpoint> Fb2Formatter::Checkpoint() const
{
    if (!CanCheckpoint()) return nullptr;
    auto cp = std::make_unique<Fb2Checkpoint>();
    SaveBaseState(*cp);
    cp->sectionDepth = m_sectionDepth;
    cp->titleCount = m_titleCount;
    return cp;
}

bool Fb2Formatter::Restore(const FormatterCheckpoint& cp)
{
    const auto* own = dynamic_cast<const Fb2Checkpoint*>(&cp);
    if (own == nullptr || !RestoreBaseState(cp)) return false;
    m_sectionDepth = own->sectionDepth;
    m_titleCount = own->titleCount;
    return true;
}

void Fb2Formatter::HandleTagAs(HtmlToken* t, const char* name)
{
    HtmlToken as;
    as.type = t->type;
    as.s = name;
    as.sLen = as.nLen = std::strlen(name);
    as.tag = FindHtmlTag(name, as.nLen);
    HtmlFormatter::HandleTag(&as);
}

// Depth starts at 1, so a title outside any section becomes "h1", one in a top-level section "h2",
// and a subtitle there "h3".
void Fb2Formatter::HandleTitle(HtmlToken* t, bool isSubtitle)
{
    char name[16];
    std::snprintf(name, sizeof name, "h%d", isSubtitle ? m_sectionDepth + 1 : m_sectionDepth);
    HtmlToken as;
    as.type = t->type;
    as.s = name;
    as.sLen = as.nLen = std::strlen(name);
    as.tag = FindHtmlTag(name, as.nLen);
    // Past "h6" the header is laid out without entering the nesting of elements.
    if (as.tag != Tag_NotFound)
        HtmlFormatter::HandleTag(&as);
    else
        HandleHeader(&as);
    AddAnchor(t, false);
    if (isSubtitle || !t->IsStartTag()) return;
    // Taken from the text allocator because the anchor refers to this text after the function
    // returns. 24 bytes hold the 10-character prefix, up to 10 digits and the zero.
    auto* entry = static_cast<char*>(AllocWith(TextAllocator(), 24));
    if (entry == nullptr) return;
    // Numbered from 1 in reading order, start tags of titles only, so the first title gets
    // "ToC!Entry!1".
    int len = std::snprintf(entry, 24, "ToC!Entry!%d", ++m_titleCount);
    AddPageAnchor(entry, static_cast<size_t>(len));
}

void Fb2Formatter::HandleTag(HtmlToken* t)
{
    // Elements closed by the nesting rules carry the names they were laid out under.
    if (IsAutoClosing()) {
        HtmlFormatter::HandleTag(t);
        return;
    }
    // Matching by local name accepts any namespace prefix. Elements not listed below have no
    // effect on layout, but their text still flows in, because IsTextIgnored is false for this
    // format.
    if (LocalNameIs(t, "a")) {
        OpenOrCloseLink(t, "href", "xlink");
        AddAnchor(t, true);
    } else if (LocalNameIs(t, "image")) {
        HandleImageTag(t);
        AddAnchor(t, false);
    } else if (LocalNameIs(t, "p")) {
        HandleTagAs(t, "p");
    } else if (LocalNameIs(t, "pagebreak")) {
        BreakPage();
    } else if (LocalNameIs(t, "section")) {
        // An empty section element leaves the depth alone, as no end tag follows it. The floor of
        // 1 keeps a stray end tag from producing "h0".
        if (t->IsStartTag())
            ++m_sectionDepth;
        else if (t->IsEndTag() && m_sectionDepth > 1)
            --m_sectionDepth;
        // The line is ended first so that the anchor falls at the start of what follows, not on
        // the preceding text.
        FlushLine(true);
        AddAnchor(t, false);
    } else if (LocalNameIs(t, "strong")) {
        HandleTagAs(t, "b");
    } else if (LocalNameIs(t, "title")) {
        HandleTitle(t, false);
    } else if (LocalNameIs(t, "subtitle")) {
        HandleTitle(t, true);
    } else if (LocalNameIs(t, "emphasis")) {
        HandleTagAs(t, "i");
    } else if (LocalNameIs(t, "epigraph")) {
        HandleTagAs(t, "blockquote");
    } else if (LocalNameIs(t, "empty-line")) {
        if (t->IsStartTag() || t->IsEmptyElementEndTag()) AddParagraph(0);
    } else if (LocalNameIs(t, "stylesheet")) {
        // The base class knows style sheets as "style", so the nesting is tracked under that tag.
        // HandleStyleElement still gets the name as written, prefix included, because that is the
        // name the element has in the text.
        HtmlToken as;
        as.type = t->type;
        as.s = "style";
        as.sLen = as.nLen = 5;
        as.tag = Tag_Style;
        if (!t->IsStartTag()) {
            HtmlFormatter::HandleTag(&as);
            return;
        }
        if (TrackTagNesting(&as)) HandleStyleElement(t, t->s, t->nLen);
    }
}

void Fb2Formatter::HandleImageTag(HtmlToken* t)
{
    if ((!t->IsStartTag() && !t->IsEmptyElementEndTag()) || m_fb2Doc == nullptr) return;
    // The leading "#" is kept: the document stores image names with it and compares them exactly.
    HeapPtr<char> id = UrlDecodedValue(t->GetAttrByLocalName("href"));
    if (id != nullptr) AddImage(m_fb2Doc->GetImageData(id.get()));
}

// ---- documents

std::unique_ptr<FormatterArgs> MakeFormatterArgs(const DocRef& doc, int pageDx, int pageDy,
                                                 Allocator* textAllocator)
{
    auto args = std::make_unique<FormatterArgs>();
    args->pageDx = static_cast<float>(pageDx);
    args->pageDy = static_cast<float>(pageDy);
    args->fontSize = 12.5f;
    args->fontName = u"Georgia";
    args->textRenderMethod = mui::TextRenderMethod::Gdi;
    args->textAllocator = textAllocator;
    args->reparseIdx = 0;
    // Without a document the caller still gets usable page and font settings, just no text.
    if (doc.doc == nullptr) return args;
    switch (doc.kind) {
    case DocRef::Kind_Epub:
        args->htmlStr = static_cast<EpubDoc*>(doc.doc)->GetHtmlData(&args->htmlStrLen);
        break;
    case DocRef::Kind_Fb2:
        args->htmlStr = static_cast<Fb2Doc*>(doc.doc)->GetHtmlData(&args->htmlStrLen);
        break;
    case DocRef::Kind_Mobi:
        args->htmlStr = static_cast<MobiDoc*>(doc.doc)->GetHtmlData(&args->htmlStrLen);
        break;
    case DocRef::Kind_HtmlText: {
        auto* text = static_cast<HtmlTextDoc*>(doc.doc);
        args->htmlStr = text->html;
        args->htmlStrLen = text->len;
        break;
    }
    default: break;
    }
    return args;
}

// The casts aren't checked, so doc.kind must match the object behind doc.doc. The caller owns the
// result. A plain HTML text shares the MOBI formatter, which accepts a null document.
HtmlFormatter* NewFormatterForDoc(const DocRef& doc, const FormatterArgs& args)
{
    if (doc.doc == nullptr) return nullptr;
    switch (doc.kind) {
    case DocRef::Kind_Epub: return new EpubFormatter(args, static_cast<EpubDoc*>(doc.doc));
    case DocRef::Kind_Fb2: return new Fb2Formatter(args, static_cast<Fb2Doc*>(doc.doc));
    case DocRef::Kind_Mobi: return new MobiFormatter(args, static_cast<MobiDoc*>(doc.doc));
    case DocRef::Kind_HtmlText: return new MobiFormatter(args, nullptr);
    default: return nullptr;
    }
}

// ---- drawing

void DrawLayoutPage(Gdiplus::Graphics* g, mui::ITextRender* textDraw,
                    const std::vector<LayoutInstruction>& instructions, float offX, float offY,
                    bool showBoxes, Gdiplus::ARGB textColor, const std::atomic<bool>* abortFlag)
{
    auto aborted = [abortFlag] { return abortFlag != nullptr && abortFlag->load(); };
    Gdiplus::Pen boxPen(Gdiplus::Color(0xFFFF0000), 1);
    Gdiplus::Pen rulePen(Gdiplus::Color(0xFF5F4B32), 2);
    Gdiplus::Pen linkPen(Gdiplus::Color(textColor), 1);

    // Text goes first, in a pass of its own, so that the renderer's lock is held only for text and
    // is released before anything is drawn through g.
    textDraw->SetTextColor(textColor);
    textDraw->Lock();
    WCHAR buf[512];
    size_t byteEnd[512];
    bool stopped = false;
    for (const LayoutInstruction& i : instructions) {
        // A font stays in force for the strings after it, so the instructions must be run in order
        // from the start of the page.
        if (i.type == InstrType::SetFont) {
            if (i.font != nullptr) textDraw->SetFont(i.font);
        } else if (i.type == InstrType::String || i.type == InstrType::RtlString) {
            size_t n = Utf8ToWideWithOffsets(i.str, i.len, buf, byteEnd);
            RectF bb = i.bbox;
            bb.X += offX;
            bb.Y += offY;
            textDraw->Draw(buf, n, bb, i.type == InstrType::RtlString);
        }
        // Leaves the loop instead of returning, so that Unlock below runs on this path too.
        if (aborted()) {
            stopped = true;
            break;
        }
    }
    textDraw->Unlock();
    if (stopped) return;

    for (const LayoutInstruction& i : instructions) {
        RectF bb = i.bbox;
        bb.X += offX;
        bb.Y += offY;
        const bool boxed = i.type == InstrType::String || i.type == InstrType::RtlString ||
                           i.type == InstrType::Line;
        if (showBoxes && boxed) {
            Gdiplus::GraphicsPath path;
            path.AddRectangle(bb);
            g->DrawPath(&boxPen, &path);
        }
        if (i.type == InstrType::Line) {
            // Centred in its box and rounded to a whole pixel: Y 100 with height 15 gives 107.5,
            // drawn at 108.
            float y = std::floor(bb.Y + bb.Height / 2 + 0.5f);
            g->DrawLine(&rulePen, bb.X, y, bb.X + bb.Width, y);
        } else if (i.type == InstrType::Image) {
            // Decoded once at the box's size and kept (PictureCache.h); in a window, while that
            // is under way, the box shows the picture at an earlier size, or stays empty.
            const SizeI size{static_cast<int>(std::ceil(bb.Width)),
                             static_cast<int>(std::ceil(bb.Height))};
            // Rounding up keeps the picture from being smaller than its box: 120.3 by 80 asks for
            // 121 by 80. The local holds the result while it is drawn.
            const ebook::PagePicture picture = ebook::GetPagePicture(i.str, i.len, size);
            if (Gdiplus::Bitmap* bmp = picture.bitmap.get()) {
                // Top left, top right and bottom left corners: GDI+ stretches the whole bitmap to
                // them, so a picture kept at another size still fills the box exactly.
                Gdiplus::PointF corners[3] = {
                    {bb.X, bb.Y}, {bb.X + bb.Width, bb.Y}, {bb.X, bb.Y + bb.Height}};
                g->DrawImage(bmp, corners, 3, 0, 0, static_cast<float>(bmp->GetWidth()),
                             static_cast<float>(bmp->GetHeight()), Gdiplus::UnitPixel);
            }
        } else if (i.type == InstrType::LinkStart) {
            // The underline runs along the bottom edge of the link's box, rounded to a whole
            // pixel, in the text's own colour.
            float y = std::floor(bb.Y + bb.Height + 0.5f);
            g->DrawLine(&linkPen, bb.X, y, bb.X + bb.Width, y);
        }
        if (aborted()) return;
    }
}
