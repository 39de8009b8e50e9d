// Fonts for a run onto the text device alone: what placing characters needs of a simple Type 1
// font with an embedded program (each code's Unicode text and advance, the font's ascent and
// descent), read from the program without building a FreeType face for it.
#pragma once

#include "pdf/engine/Fitz.h"

#include <array>
#include <climits>
#include <cstddef>
#include <string>
#include <vector>

// What a Type 1 font program says of its glyphs' metrics, in font units, read as FreeType reads
// them, so that a font made from it places every character where the face would.
struct Type1Metrics {
    static constexpr int kNoAdvance = INT_MIN;
    // Font box rounded outwards to whole units.
    int xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    // The program's own encoding: StandardEncoding, or the glyph name of each code (empty: none).
    bool standardEncoding = false;
    std::array<std::string, 256> encoding;
    // Glyphs in the face's order (.notdef first) and each one's advance width; kNoAdvance where
    // the glyph's program does not begin with its width given as plain numbers.
    std::vector<std::string> names;
    std::vector<int> advances;
    // Glyph indices ordered by name, for IndexOf.
    std::vector<int> byName;

    // The face's index of the first glyph of that name, 0 when there is none.
    int IndexOf(const char* name) const;
};

// False for anything but a plain-text Type 1 program with a binary private part, a
// [0.001 0 0 0.001 0 0] matrix, a whole-unit font box, a .notdef glyph and an encoding that is
// StandardEncoding or built from "code /name" entries: those are left to FreeType.
bool ReadType1Metrics(const unsigned char* data, size_t size, Type1Metrics* out);

// A font of a page's resources loaded for the text device only: a simple /Type1 font with an
// embedded /FontFile program, explicit /Widths and no font-specific quirks. The font object
// carries each code's advance and the program's ascent and descent; it has no glyph outlines
// and must never be drawn. Null when the font is not of that kind, for MuPDF's own loader.
// Runs inside the caller's MuPDF error guard.
pdf_font_desc* LoadTextOnlyType1Font(fz_context* ctx, pdf_document* doc, pdf_obj* dict);
