// Page text as one wide string with a rectangle per character, and the web and mail addresses
// found in it.
#pragma once

#include "pdf/base/EngineTypes.h"
#include "pdf/engine/Fitz.h"

#include <string>
#include <vector>

// A glyph's box in whole pixels: RectD::FromXY(...).Round() of the box around its quad. Pages
// have thousands of glyphs, so the common case (coordinates far inside an int) takes no call.
RectI GlyphBox(const fz_quad& q);

// The text of a text page: characters in the page's order, white space folded to one ' ',
// control characters as '?', lineSep after every line. *coordsOut (when asked for) gets one
// rectangle per character; separators get empty ones. Both on the C heap; null on failure.
WCHAR* TextPageToString(fz_stext_page* textPage, const WCHAR* lineSep, RectI** coordsOut);

// Addresses found in page text. Entry i of urls is the whole address behind rects[i]; one that
// runs over several lines has one entry per line, each with the whole address.
struct TextLinkList {
    std::vector<std::u16string> urls;
    std::vector<fz_rect> rects;
};

// text is the page text with "\n" between lines and coords its character rectangles.
TextLinkList DetectTextLinks(const WCHAR* text, const RectI* coords);
