// The layout engine fitted to each book format (EPUB page markers, style sheets and images;
// MOBI tags and record-numbered images; FictionBook elements and table-of-contents anchors),
// the choice of formatter for a loaded book, and the drawing of a laid-out page.
#pragma once

#include "pdf/ebook/HtmlFormatter.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

struct DocRef;
class EpubDoc;
class Fb2Doc;
class MobiDoc;

class EpubFormatter : public HtmlFormatter {
public:
    EpubFormatter(const FormatterArgs& args, EpubDoc* doc);
    ~EpubFormatter() override;
    std::unique_ptr<FormatterCheckpoint> Checkpoint() const override;
    bool Restore(const FormatterCheckpoint& cp) override;

protected:
    void HandleTag(HtmlToken* t) override;
    void HandleImageTag(HtmlToken* t) override;
    void HandlePageBreakTag(HtmlToken* t) override;
    void HandleLinkElement(HtmlToken* t) override;
    bool IsTextIgnored() override;

private:
    void HandleSvgImageTag(HtmlToken* t);
    ImageData* FindImage(const AttrInfo* attr);

    EpubDoc* m_epubDoc;
    char* m_pagePath = nullptr; // null before the first page marker
    size_t m_hiddenDepth = 0;   // 0, or the nesting depth of the open element marked hidden
    std::vector<std::string> m_pageSheets; // the style sheets the current page has read
};

class MobiFormatter : public HtmlFormatter {
public:
    // doc null: an HTML text in memory.
    MobiFormatter(const FormatterArgs& args, MobiDoc* doc);

protected:
    void HandleTag(HtmlToken* t) override;
    void HandleImageTag(HtmlToken* t) override;

private:
    void HandleSizeAttributes(HtmlToken* t);

    MobiDoc* m_doc;
};

class Fb2Formatter : public HtmlFormatter {
public:
    Fb2Formatter(const FormatterArgs& args, Fb2Doc* doc);
    std::unique_ptr<FormatterCheckpoint> Checkpoint() const override;
    bool Restore(const FormatterCheckpoint& cp) override;

protected:
    void HandleTag(HtmlToken* t) override;
    void HandleImageTag(HtmlToken* t) override;
    bool IsTextIgnored() override { return false; }

private:
    // The token as another element of the same kind, through the base formatter.
    void HandleTagAs(HtmlToken* t, const char* name);
    void HandleTitle(HtmlToken* t, bool isSubtitle);

    Fb2Doc* m_fb2Doc;
    int m_sectionDepth = 1;
    int m_titleCount = 0;
};

// Arguments for the document: its HTML text, the page size, "Georgia" at 12.5, GDI measuring.
std::unique_ptr<FormatterArgs> MakeFormatterArgs(const DocRef& doc, int pageDx, int pageDy,
                                                 Allocator* textAllocator);
// The formatter for the document's kind; null for another kind or no document.
HtmlFormatter* NewFormatterForDoc(const DocRef& doc, const FormatterArgs& args);

// Draws the page's instructions moved by (offX, offY): text first, then boxes (red, when
// showBoxes), rules, images and link underlines. A set abort flag stops after the current
// instruction.
void DrawLayoutPage(Gdiplus::Graphics* g, mui::ITextRender* textDraw,
                    const std::vector<LayoutInstruction>& instructions, float offX, float offY,
                    bool showBoxes, Gdiplus::ARGB textColor,
                    const std::atomic<bool>* abortFlag = nullptr);
