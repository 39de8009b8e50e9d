// Draws the certificate list's pictures: resource 105 (a certificate with a seal), 106 (a smart
// card) and 107 (the rounded frame around either). Build the target zelvane_draw_list_images and
// run it in this folder to make the PNG files again.
#include <cairo.h>
#include <cmath>

namespace {

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r)
{
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

struct Rgb {
    double r, g, b;
};

// A rounded body with a soft shadow below and to the right, shaded from top to bottom and edged.
void Body(cairo_t* cr, double x, double y, double w, double h, double radius, Rgb top, Rgb bottom,
          Rgb edge)
{
    RoundedRect(cr, x + 4, y + 4, w, h, radius);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.18);
    cairo_fill(cr);
    RoundedRect(cr, x, y, w, h, radius);
    cairo_pattern_t* shade = cairo_pattern_create_linear(0, y, 0, y + h);
    cairo_pattern_add_color_stop_rgb(shade, 0, top.r, top.g, top.b);
    cairo_pattern_add_color_stop_rgb(shade, 1, bottom.r, bottom.g, bottom.b);
    cairo_set_source(cr, shade);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(shade);
    cairo_set_source_rgb(cr, edge.r, edge.g, edge.b);
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);
}

// Draws one square picture of `size` pixels with `draw` and writes it to `path`.
void Picture(const char* path, int size, void (*draw)(cairo_t*))
{
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(s);
    draw(cr);
    cairo_destroy(cr);
    cairo_surface_write_to_png(s, path);
    cairo_surface_destroy(s);
}

void Certificate(cairo_t* cr)
{
    // The sheet.
    Body(cr, 10, 6, 96, 112, 6, {1, 1, 1}, {0.93, 0.95, 0.98}, {0.55, 0.62, 0.72});
    // A title bar and lines of text.
    cairo_set_source_rgb(cr, 0.16, 0.36, 0.66);
    cairo_rectangle(cr, 22, 18, 72, 8);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.68, 0.73, 0.80);
    for (int i = 0; i < 5; ++i) {
        cairo_rectangle(cr, 22, 36 + i * 10, i % 2 ? 52 : 68, 4);
        cairo_fill(cr);
    }
    // The seal: ribbons, then a red rosette with a gold ring.
    cairo_set_source_rgb(cr, 0.70, 0.10, 0.12);
    cairo_move_to(cr, 80, 100);
    cairo_line_to(cr, 72, 124);
    cairo_line_to(cr, 80, 119);
    cairo_line_to(cr, 86, 126);
    cairo_line_to(cr, 90, 102);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_move_to(cr, 96, 100);
    cairo_line_to(cr, 104, 124);
    cairo_line_to(cr, 96, 119);
    cairo_line_to(cr, 90, 126);
    cairo_line_to(cr, 86, 102);
    cairo_close_path(cr);
    cairo_fill(cr);
    for (int i = 0; i < 16; ++i) {
        double a = i * M_PI / 8, r = i % 2 ? 17 : 20;
        if (i == 0)
            cairo_move_to(cr, 88 + r * std::cos(a), 90 + r * std::sin(a));
        else
            cairo_line_to(cr, 88 + r * std::cos(a), 90 + r * std::sin(a));
    }
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0.84, 0.16, 0.16);
    cairo_fill(cr);
    cairo_arc(cr, 88, 90, 12, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 0.96, 0.76, 0.20);
    cairo_set_line_width(cr, 3);
    cairo_stroke(cr);
    cairo_arc(cr, 88, 90, 5, 0, 2 * M_PI);
    cairo_fill(cr);
}

void SmartCard(cairo_t* cr)
{
    Body(cr, 4, 24, 116, 78, 9, {0.22, 0.50, 0.86}, {0.09, 0.27, 0.58}, {0.06, 0.20, 0.45});
    // The gold contact chip with its pads.
    RoundedRect(cr, 16, 44, 30, 24, 4);
    cairo_pattern_t* gold = cairo_pattern_create_linear(16, 44, 46, 68);
    cairo_pattern_add_color_stop_rgb(gold, 0, 0.99, 0.86, 0.42);
    cairo_pattern_add_color_stop_rgb(gold, 1, 0.80, 0.60, 0.16);
    cairo_set_source(cr, gold);
    cairo_fill(cr);
    cairo_pattern_destroy(gold);
    cairo_set_source_rgb(cr, 0.62, 0.45, 0.10);
    cairo_set_line_width(cr, 1.2);
    cairo_move_to(cr, 16, 56);
    cairo_line_to(cr, 46, 56);
    cairo_move_to(cr, 31, 44);
    cairo_line_to(cr, 31, 68);
    cairo_stroke(cr);
    // Printed lines.
    cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
    cairo_rectangle(cr, 16, 80, 64, 5);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.55);
    cairo_rectangle(cr, 16, 90, 40, 4);
    cairo_fill(cr);
    // A key emblem.
    cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
    cairo_arc(cr, 92, 52, 9, 0, 2 * M_PI);
    cairo_set_line_width(cr, 4);
    cairo_stroke(cr);
    cairo_rectangle(cr, 90, 60, 4, 22);
    cairo_rectangle(cr, 94, 72, 6, 4);
    cairo_rectangle(cr, 94, 78, 4, 4);
    cairo_fill(cr);
}

void Frame(cairo_t* cr)
{
    RoundedRect(cr, 1.5, 1.5, 59, 59, 8);
    cairo_set_source_rgba(cr, 0.47, 0.60, 0.76, 0.9);
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);
    RoundedRect(cr, 3.5, 3.5, 55, 55, 6);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.8);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

} // namespace

int main()
{
    Picture("certificate.png", 128, Certificate);
    Picture("smart-card.png", 128, SmartCard);
    Picture("frame.png", 62, Frame);
    return 0;
}
