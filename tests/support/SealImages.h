// Seal pictures drawn for the tests with cairo (a red ring, a star and two lines of text on a
// transparent ground), written as PNG by cairo or as GIF by the GIF library.
#pragma once

#include <cairo.h>
#include <cmath>
#include <cstdint>
#include <gif_lib.h>
#include <tuple>
#include <vector>

inline cairo_surface_t* DrawSealSurface(int w, int h, const char* pszTop, const char* pszBottom)
{
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    // Two colours only, as a stamp has: small files, well under what pkcs11-tool writes (5000).
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_font_options_t* fo = cairo_font_options_create();
    cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_NONE);
    cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_FULL);
    cairo_set_font_options(cr, fo);
    cairo_font_options_destroy(fo);
    const double cx = w / 2.0, cy = h / 2.0, r = h * 0.42;
    cairo_set_source_rgb(cr, 0.85, 0.1, 0.1);
    cairo_set_line_width(cr, h / 14.0);
    cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
    cairo_stroke(cr);
    for (int i = 0; i < 10; ++i) {
        double a = -M_PI / 2 + i * M_PI / 5, rr = (i % 2 == 0 ? 0.2 : 0.08) * h;
        cairo_line_to(cr, cx + rr * std::cos(a), cy + rr * std::sin(a));
    }
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_select_font_face(cr, "WenQuanYi Micro Hei", CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_BOLD);
    // Each line inside the ring: shrunk when it would be wider than its share of it.
    for (auto [text, y, size, room] : {std::tuple{pszTop, cy - r * 0.4, h * 0.11, r * 1.3},
                                       std::tuple{pszBottom, cy + r * 0.68, h * 0.09, r * 1.1}}) {
        if (text == nullptr) continue;
        cairo_set_font_size(cr, size);
        cairo_text_extents_t e;
        cairo_text_extents(cr, text, &e);
        if (e.width > room) {
            cairo_set_font_size(cr, size * room / e.width);
            cairo_text_extents(cr, text, &e);
        }
        cairo_move_to(cr, cx - e.width / 2 - e.x_bearing, y);
        cairo_show_text(cr, text);
    }
    cairo_destroy(cr);
    cairo_surface_flush(s);
    return s;
}

inline std::vector<std::uint8_t> SealPng(int w, int h, const char* pszTop = nullptr,
                                         const char* pszBottom = nullptr)
{
    cairo_surface_t* s = DrawSealSurface(w, h, pszTop, pszBottom);
    std::vector<std::uint8_t> out;
    cairo_surface_write_to_png_stream(
        s,
        [](void* c, const unsigned char* d, unsigned int n) {
            auto* v = static_cast<std::vector<std::uint8_t>*>(c);
            v->insert(v->end(), d, d + n);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    cairo_surface_destroy(s);
    return out;
}

// Two colours: a transparent ground and the seal's red wherever the drawing covers a pixel
// more than half.
inline std::vector<std::uint8_t> SealGif(int w, int h, const char* pszTop = nullptr,
                                         const char* pszBottom = nullptr)
{
    cairo_surface_t* s = DrawSealSurface(w, h, pszTop, pszBottom);
    std::vector<std::uint8_t> out;
    int err = 0;
    GifFileType* gif = EGifOpen(
        &out,
        [](GifFileType* g, const GifByteType* data, int len) {
            auto* v = static_cast<std::vector<std::uint8_t>*>(g->UserData);
            v->insert(v->end(), data, data + len);
            return len;
        },
        &err);
    GifColorType colors[2] = {{255, 255, 255}, {217, 26, 26}};
    ColorMapObject* map = GifMakeMapObject(2, colors);
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, w, h, 1, 0, map);
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, 0};
    GifByteType ext[4];
    size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
    EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
    const unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    std::vector<GifPixelType> row(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
        const auto* px = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (int x = 0; x < w; ++x)
            row[static_cast<size_t>(x)] = (px[x] >> 24) > 128 ? 1 : 0;
        EGifPutLine(gif, row.data(), w);
    }
    EGifCloseFile(gif, &err);
    GifFreeMapObject(map);
    cairo_surface_destroy(s);
    return out;
}
