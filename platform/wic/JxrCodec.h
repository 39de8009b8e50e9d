// The JPEG XR codec's side of the imaging component, kept apart because the codec's headers
// bring their own Windows-like types.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace zelvane::wic {

// The decoded layouts the component hands out; everything else the codec can hold is refused.
enum class JxrLayout { Unsupported, Bgr24, Rgb24, Bgr32, Bgra32, Pbgra32, Rgba32, Gray8 };

size_t JxrBytesPerPixel(JxrLayout layout);

class JxrImage {
public:
    // Null when the bytes are not a JPEG XR image the codec accepts.
    static std::unique_ptr<JxrImage> Open(std::vector<unsigned char> data);
    ~JxrImage();
    JxrImage(const JxrImage&) = delete;
    JxrImage& operator=(const JxrImage&) = delete;

    unsigned Width() const { return m_width; }
    unsigned Height() const { return m_height; }
    double DpiX() const { return m_dpiX; }
    double DpiY() const { return m_dpiY; }
    JxrLayout Layout() const { return m_layout; }
    // The whole image in its own layout, rows of `stride` bytes; false when the codestream is
    // damaged. The buffer holds stride × height bytes.
    bool CopyAll(unsigned char* out, size_t stride);

private:
    struct Codec;
    JxrImage() = default;
    std::vector<unsigned char> m_data; // the codec reads from it until the image is gone
    std::unique_ptr<Codec> m_codec;
    unsigned m_width = 0, m_height = 0;
    double m_dpiX = 0, m_dpiY = 0;
    JxrLayout m_layout = JxrLayout::Unsupported;
};

} // namespace zelvane::wic
