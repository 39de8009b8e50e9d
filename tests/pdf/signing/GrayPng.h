// A PNG read back by libpng as grey levels (0 black, 255 white), for the tests that measure ink.
#pragma once

#include "platform/core/WinTypes.h"

#include <png.h>
#include <vector>

struct Gray {
    int width = 0;
    int height = 0;
    bool alpha = true; // the file had an alpha channel
    std::vector<unsigned char> px;
    int At(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

// Empty (width 0) when the bytes are no PNG libpng can read.
inline Gray DecodePng(const BYTE* png, UINT length)
{
    Gray g;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png == nullptr || !png_image_begin_read_from_memory(&image, png, length)) return g;
    g.alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    image.format = PNG_FORMAT_GRAY;
    g.width = static_cast<int>(image.width);
    g.height = static_cast<int>(image.height);
    g.px.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, g.px.data(), 0, nullptr)) g = Gray{};
    return g;
}
