// Pages of a signed file as poppler renders them, and the pixels of a kind counted in a box:
// where a seal or a signer text was put shows on the page.
#pragma once

#include "tests/pdf/signing/SignDocuments.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace sign_test {

struct Page {
    int w = 0, h = 0;
    std::vector<unsigned char> px; // RGB
    const unsigned char* At(int x, int y) const
    {
        return &px[(static_cast<size_t>(y) * w + x) * 3];
    }
};

inline bool Red(const unsigned char* p)
{
    return p[0] > 200 && p[1] < 80 && p[2] < 80;
}
inline bool Dark(const unsigned char* p)
{
    return p[0] < 100 && p[1] < 100 && p[2] < 100;
}
inline bool Inked(const unsigned char* p)
{
    return p[0] <= 240 || p[1] <= 240 || p[2] <= 240;
}

// Page n of the PDF at 72 pixels per inch (a pixel per point).
inline Page RenderPage(const std::string& pdf, int page)
{
    Page out;
    std::string base = pdf + "-p" + std::to_string(page);
    EXPECT_EQ(0, Shell("pdftoppm -r 72 -f " + std::to_string(page) + " -l " + std::to_string(page) +
                       " -singlefile " + Quote(pdf) + " " + Quote(base)));
    std::ifstream in(base + ".ppm", std::ios::binary);
    std::string magic;
    int max = 0;
    in >> magic >> out.w >> out.h >> max;
    in.get();
    out.px.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (magic != "P6" || out.px.size() < static_cast<size_t>(out.w) * out.h * 3) return Page{};
    return out;
}

// Pixels of a kind inside (or, with outside, not inside) the box, from row top down.
inline long Count(const Page& page, bool (*kind)(const unsigned char*), int x0, int y0, int x1,
                  int y1, bool outside = false, int top = 0)
{
    long n = 0;
    for (int y = top; y < page.h; ++y)
        for (int x = 0; x < page.w; ++x) {
            const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
            if (in != outside && kind(page.At(x, y))) ++n;
        }
    return n;
}

} // namespace sign_test
