// bench_gtk_page FILE DPI: a GTK 3 window that shows page 1 of FILE drawn by MuPDF at DPI, and
// nothing else. It is the floor a GTK 3 viewer's first page is measured against: the toolkit's
// start, the document's opening and one page's drawing, in the simplest order.
#include <cstdio>
#include <cstdlib>
#include <gtk/gtk.h>
#include <mupdf/fitz.h>

namespace {

cairo_surface_t* g_page = nullptr;

gboolean Draw(GtkWidget*, cairo_t* cr, gpointer)
{
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_surface(cr, g_page, 0, 0);
    cairo_paint(cr);
    return FALSE;
}

} // namespace

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_gtk_page FILE DPI\n");
        return 2;
    }
    const float scale = static_cast<float>(std::atof(argv[2]) / 72.0);
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    fz_pixmap* pix = nullptr;
    fz_try(ctx)
    {
        fz_register_document_handlers(ctx);
        fz_document* doc = fz_open_document(ctx, argv[1]);
        // Blue, green, red and alpha, premultiplied: cairo's own layout, so no conversion.
        pix = fz_new_pixmap_from_page_number(ctx, doc, 0, fz_scale(scale, scale),
                                             fz_device_bgr(ctx), 1);
    }
    fz_catch(ctx)
    {
        std::fprintf(stderr, "bench_gtk_page: %s\n", fz_caught_message(ctx));
        return 1;
    }
    const int w = fz_pixmap_width(ctx, pix), h = fz_pixmap_height(ctx, pix);
    g_page = cairo_image_surface_create_for_data(fz_pixmap_samples(ctx, pix), CAIRO_FORMAT_ARGB32,
                                                 w, h, fz_pixmap_stride(ctx, pix));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, w, h);
    g_signal_connect(area, "draw", G_CALLBACK(Draw), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), area);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
