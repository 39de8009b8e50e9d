// Pages of text for the text and element tests: one Helvetica font F1 whose codes below 0x20
// stand for themselves (a ToUnicode map), so tabs and control characters reach the engine.
#pragma once

#include "tests/support/PdfWriter.h"

#include <string>
#include <vector>

struct TextPage {
    std::string content;
    std::string extra = {}; // more page dictionary entries (/Rotate, /Annots ...)
};

// Catalogue 1, page tree 2, pages from 3, then per page its content, then the font and its map.
inline PdfWriter TextPages(const std::vector<TextPage>& pages)
{
    PdfWriter w = PdfWriter::Pages(static_cast<int>(pages.size()));
    const int n = static_cast<int>(pages.size());
    const int font = 3 + 2 * n;
    for (int i = 0; i < n; ++i) {
        w.Set(3 + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
                     "<< /F1 " +
                         std::to_string(font) + " 0 R >> >> /Contents " +
                         std::to_string(3 + n + i) + " 0 R " + pages[i].extra + " >>");
        w.SetStream(3 + n + i, "<< >>", pages[i].content);
    }
    w.Set(font, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode " +
                    std::to_string(font + 1) + " 0 R >>");
    w.SetStream(font + 1, "<< >>",
                "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Id def "
                "1 begincodespacerange <00> <FF> endcodespacerange 1 beginbfrange <00> <7E> "
                "<0000> endbfrange endcmap CMapName currentdict /CMap defineresource pop end end");
    return w;
}

// A text object showing each line at (x, y), going down by size * 1.2 points.
inline std::string TextLines(const std::vector<std::string>& lines, double x = 72, double y = 700,
                             int size = 12)
{
    std::string out = "BT /F1 " + std::to_string(size) + " Tf " + std::to_string(size * 1.2) +
                      " TL " + std::to_string(x) + " " + std::to_string(y) + " Td";
    for (const std::string& line : lines) {
        std::string escaped;
        for (char c : line) {
            if (c == '(' || c == ')' || c == '\\') escaped += '\\';
            escaped += c;
        }
        out += " (" + escaped + ") Tj T*";
    }
    return out + " ET\n";
}
