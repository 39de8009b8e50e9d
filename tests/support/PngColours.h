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
