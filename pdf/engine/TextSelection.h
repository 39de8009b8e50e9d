// Selecting text on the pages of a fixed-page document: the character under a point, a selection
// from a start character to an end character over any number of pages, its highlight rectangles
// (one per line and page) and its text. Page texts and character boxes come from the model's text
// source; a box with x = 0 and dx = 0 is a character without a place (the "\n" between lines).
#pragma once

#include "pdf/base/Vec.h"
#include "pdf/engine/DisplayModel.h"

class TextSelection {
public:
    // Neither the engine nor the text source is owned.
    TextSelection(BaseEngine* engine, PageTextSource* textCache);
    virtual ~TextSelection();
    TextSelection(const TextSelection&) = delete;
    TextSelection& operator=(const TextSelection&) = delete;

    // The index of the first glyph a selection starting at the page point includes (0 on a page
    // without text; the text length right of the middle of the last character).
    int FindClosestGlyph(int pageNo, double x, double y);
    bool IsOverGlyph(int pageNo, double x, double y);

    // Sets the start; a negative glyph counts from the end of the page text (-1: after it).
    void StartAt(int pageNo, int glyphIx);
    // Extends the selection from its start to the glyph (negative: from the end of the text).
    void SelectUpTo(int pageNo, int glyphIx);
    // The word (letters and digits) around the glyph closest to the point.
    void SelectWordUnder(int pageNo, double x, double y);
    // The two ends ordered: the lower page first, on one page the lower glyph first.
    void GetGlyphRange(int* fromPage, int* fromGlyph, int* toPage, int* toGlyph) const;
    // Highlight rectangles of length glyphs from glyph on, appended to the result; with lines,
    // the line texts are appended to it instead.
    void FillResultRects(int pageNo, int glyph, int length, WStrList* lines = nullptr);
    void CopyFrom(const TextSelection& orig);
    // The selected text, lines joined with lineSep: a new C-heap string.
    WCHAR* ExtractText(const WCHAR* lineSep);
    // Empties the result (its arrays are freed).
    void Reset();

    // The highlight: one page number and one rectangle (page units) per line and page.
    TextSel result;

    int startPage = -1;
    int endPage = -1;
    int startGlyph = -1;
    int endGlyph = -1;

protected:
    BaseEngine* engine;
    PageTextSource* textCache;

private:
    // A negative glyph counted from the end of the page text (-1: after its last character).
    int FromEnd(int pageNo, int glyphIx);
    void AppendResult(int pageNo, RectI rect);
    int resultCap = 0;
};
