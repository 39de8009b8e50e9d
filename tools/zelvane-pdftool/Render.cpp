// zelvane-pdftool render FILE PAGE [--zoom Z] [--rotate R] [--device gdiplus] -o OUT.png
// Draws one page the way the viewer does (the GDI+ device on a white memory DC) into a PNG, so
// it can be set beside another renderer's picture of the same page.
#include "pdf/base/StrUtil.h"
#include "pdf/engine/GdiPlusDevice.h"
#include "pdf/engine/PdfEngine.h"
#include "platform/core/StringConv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// What a person would still call a page picture: 16 times 72 pixels per inch.
constexpr double kMaxZoom = 16.0;

int RenderUsageText()
{
    std::fprintf(stderr,
                 "usage: zelvane-pdftool render FILE PAGE [--zoom Z] [--rotate 0|90|180|270]"
                 " [--device gdiplus] -o OUT.png\n");
    return 2;
}

bool ParseNumber(const char* text, double* value)
{
    char* end = nullptr;
    *value = std::strtod(text, &end);
    return end != text && *end == '\0';
}

} // namespace

int RenderCommand(int argc, char** argv)
{
    if (argc < 4) return RenderUsageText();
    const char* file = argv[2];
    double page = 0, zoom = 1, rotate = 0;
    const char* output = nullptr;
    if (!ParseNumber(argv[3], &page) || page < 1 || page != static_cast<int>(page))
        return RenderUsageText();
    for (int i = 4; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--zoom") == 0 && hasValue) {
            if (!ParseNumber(argv[++i], &zoom) || !(zoom > 0) || zoom > kMaxZoom)
                return RenderUsageText();
        } else if (std::strcmp(argv[i], "--rotate") == 0 && hasValue) {
            if (!ParseNumber(argv[++i], &rotate) || static_cast<int>(rotate) % 90 != 0 ||
                rotate != static_cast<int>(rotate))
                return RenderUsageText();
        } else if (std::strcmp(argv[i], "--device") == 0 && hasValue) {
            if (std::strcmp(argv[++i], "gdiplus") != 0) return RenderUsageText();
        } else if (std::strcmp(argv[i], "-o") == 0 && hasValue) {
            output = argv[++i];
        } else {
            return RenderUsageText();
        }
    }
    if (output == nullptr) return RenderUsageText();
    WCHAR* wpath = str::ToWide(file, CP_UTF8);
    std::unique_ptr<PdfEngineImpl> engine(
        static_cast<PdfEngineImpl*>(PdfEngine::CreateFromFile(wpath)));
    free(wpath);
    if (!engine) {
        std::fprintf(stderr, "zelvane-pdftool: cannot open %s\n", file);
        return 1;
    }
    if (page > engine->PageCount()) {
        std::fprintf(stderr, "zelvane-pdftool: %s has %d pages\n", file, engine->PageCount());
        return 1;
    }
    RgbPixels pixels;
    if (!RenderPageThroughGdiPlus(engine.get(), static_cast<int>(page), static_cast<float>(zoom),
                                  static_cast<int>(rotate), &pixels)) {
        std::fprintf(stderr, "zelvane-pdftool: cannot render page %d\n", static_cast<int>(page));
        return 1;
    }
    if (!SaveRgbPng(pixels, output)) {
        std::fprintf(stderr, "zelvane-pdftool: cannot write %s\n", output);
        return 1;
    }
    return 0;
}
