// How many colours a band of a picture holds: a coarse look at what a screen shows (a toolbar's
// band holds many, an empty canvas one).
#pragma once

#include <algorithm>
#include <cairo.h>
#include <cstdint>
#include <string>
#include <vector>

// How many different colours rows top to bottom of a PNG hold (up to 16).
inline size_t ColoursIn(const std::string& png, int top, int bottom)
{
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    std::vector<uint32_t> seen;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        const int w = cairo_image_surface_get_width(s);
        bottom = std::min(bottom, cairo_image_surface_get_height(s));
        for (int y = top; y < bottom && seen.size() < 16; y++) {
            const auto* row = reinterpret_cast<const uint32_t*>(
                cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s));
            for (int x = 0; x < w && seen.size() < 16; x++) {
                const uint32_t c = row[x] & 0xFFFFFF;
                if (std::find(seen.begin(), seen.end(), c) == seen.end()) seen.push_back(c);
            }
        }
    }
    cairo_surface_destroy(s);
    return seen.size();
}

// How much of a bar drawn in two colours is filled: in the first row of the PNG that holds the
// filled colour (0xRRGGBB), its pixels over those of either colour; -1 when no row holds it.
inline double FilledPart(const std::string& png, uint32_t filled, uint32_t empty)
{
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    double part = -1;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
        for (int y = 0; y < h && part < 0; y++) {
            const auto* row = reinterpret_cast<const uint32_t*>(
                cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s));
            const auto count = [&](uint32_t colour) {
                return std::count_if(row, row + w,
                                     [colour](uint32_t c) { return (c & 0xFFFFFF) == colour; });
            };
            const auto full = count(filled);
            if (full > 0)
                part = static_cast<double>(full) / static_cast<double>(full + count(empty));
        }
    }
    cairo_surface_destroy(s);
    return part;
}
