// PNG files of given RGBA pixels written by libpng, with or without a resolution, for the tests
// of the seal cursor and of seal placing.
#pragma once

#include <cmath>
#include <cstdint>
#include <png.h>
#include <vector>

// Pixels row by row as 0xAARRGGBB; dpi 0 writes no resolution (readers then take 96).
inline std::vector<unsigned char> RgbaPng(int width, int height, const std::vector<uint32_t>& argb,
                                          double dpi = 0)
{
    std::vector<unsigned char> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, size_t n) {
            auto* v = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(p));
            v->insert(v->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (dpi > 0) {
        const auto ppm = static_cast<png_uint_32>(std::lround(dpi / 0.0254));
        png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    std::vector<unsigned char> row(static_cast<size_t>(width) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t p = argb[static_cast<size_t>(y) * width + x];
            row[x * 4 + 0] = static_cast<unsigned char>(p >> 16);
            row[x * 4 + 1] = static_cast<unsigned char>(p >> 8);
            row[x * 4 + 2] = static_cast<unsigned char>(p);
            row[x * 4 + 3] = static_cast<unsigned char>(p >> 24);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// One colour all over.
inline std::vector<unsigned char> PlainPng(int width, int height, uint32_t argb, double dpi = 0)
{
    return RgbaPng(width, height, std::vector<uint32_t>(static_cast<size_t>(width) * height, argb),
                   dpi);
}
