// The JPEG XR side of the imaging component. The codec itself runs in a program of its own
// (zelvane-jxrdecode, JxrDecodeMain.cpp) under limits: whatever a hostile file does to the codec
// costs that image only, never the process that asked. A program that answered well serves the
// next pictures too, up to a number, so a picture pays for a program's start only now and then; a
// program that failed in any way is ended and never asked again.
#pragma once

#include "platform/wic/JxrReply.h"

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace zelvane::wic {

// What a decoding program may spend on one image before it counts as failed: processor time,
// time on the clock (a program that waits spends no processor time) and address space (for the
// program's whole life).
struct JxrDecoderLimits {
    unsigned cpuSeconds = 10;
    unsigned wallMilliseconds = 20000;
    unsigned long long addressSpaceBytes = 4ull << 30;
    // A program waiting this long for its next picture ends, giving back all it holds.
    unsigned idleSeconds = 30;
};

// The limits every later decode runs under; for tests that need a hang to end soon.
void SetJxrDecoderLimits(const JxrDecoderLimits& limits);

// One pixel of a layout the component hands out as blue, green, red and straight alpha.
void JxrPixelToBgra(JxrLayout layout, const unsigned char* pixel, unsigned char* bgra);

// How many pictures one decoding program serves before it is replaced.
inline constexpr unsigned kJxrPicturesPerDecoder = 32;

// A new pixel file as the component hands it to a decoding program: a memory file of the largest
// image's size (its pages are made only as they are written) that can neither shrink nor grow,
// so that no read of it ever falls past its end. -1 on failure.
int CreateJxrPixelFile();

class JxrImage {
public:
    // Null when the bytes are not a JPEG XR image the codec accepts, or the decoding program
    // could not be started, died, ran past its limits or answered out of form. The program is
    // the one named by ZELVANE_JXR_DECODER when set, else zelvane-jxrdecode beside the
    // platform library.
    // With shrink, the codec decodes the picture smaller, each side divided by 2^shrink (rounded
    // up; at most kJxrMaxShrink): a quarter and a sixteenth cost a fraction of the whole.
    static std::unique_ptr<JxrImage> Open(std::vector<unsigned char> data, unsigned shrink = 0);
    // A decoding program's reply record and the pixel file it was given (CreateJxrPixelFile);
    // null unless the record is whole and in form and, when it says pixels, the pixel file still
    // has its fixed size and every page of the pixels written. The image takes the file's pages
    // as they are, sealed against writing, when nothing can write to them any more; otherwise
    // it holds a copy.
    static std::unique_ptr<JxrImage> FromReply(const unsigned char* record, size_t size,
                                               int pixelFile);
    ~JxrImage();
    JxrImage(const JxrImage&) = delete;
    JxrImage& operator=(const JxrImage&) = delete;

    unsigned Width() const { return m_width; }
    unsigned Height() const { return m_height; }
    double DpiX() const { return m_dpiX; }
    double DpiY() const { return m_dpiY; }
    JxrLayout Layout() const { return m_layout; }
    // The whole image in its own layout, rows packed tight; empty when the codestream is
    // damaged or the layout is not one handed out.
    std::span<const unsigned char> Pixels() const { return {m_pixels, m_pixelBytes}; }

private:
    JxrImage() = default;
    const unsigned char* m_pixels = nullptr; // packed rows; none when the codestream failed
    size_t m_pixelBytes = 0;
    std::unique_ptr<unsigned char[]> m_copy; // the pixels, when copied
    void* m_mapping = nullptr;               // or the pixel file's pages, mapped
    size_t m_mappingBytes = 0;
    unsigned m_width = 0, m_height = 0;
    double m_dpiX = 0, m_dpiY = 0;
    JxrLayout m_layout = JxrLayout::Unsupported;
};

} // namespace zelvane::wic
