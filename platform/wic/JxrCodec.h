// The JPEG XR side of the imaging component. The codec itself runs in a program of its own
// (zelvane-jxrdecode, JxrDecodeMain.cpp), started per image under limits: whatever a hostile
// file does to the codec costs that image only, never the process that asked.
#pragma once

#include "platform/wic/JxrReply.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace zelvane::wic {

// What a decoding program may spend on one image before it counts as failed: processor time,
// time on the clock (a program that waits spends no processor time) and address space.
struct JxrDecoderLimits {
    unsigned cpuSeconds = 10;
    unsigned wallMilliseconds = 20000;
    unsigned long long addressSpaceBytes = 4ull << 30;
};

// The limits every later decode runs under; for tests that need a hang to end soon.
void SetJxrDecoderLimits(const JxrDecoderLimits& limits);

class JxrImage {
public:
    // Null when the bytes are not a JPEG XR image the codec accepts, or the decoding program
    // could not be started, died, ran past its limits or answered out of form. The program is
    // the one named by ZELVANE_JXR_DECODER when set, else zelvane-jxrdecode beside the
    // platform library.
    static std::unique_ptr<JxrImage> Open(std::vector<unsigned char> data);
    // A decoding program's reply, from `read` (which fills at most the given count of bytes and
    // gives how many it filled, 0 at the end or on failure); null unless it is whole and in
    // form: a known header, pixels of exactly the size the header's size and layout make, and
    // nothing after them.
    static std::unique_ptr<JxrImage>
    ReadReply(const std::function<size_t(unsigned char*, size_t)>& read);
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
    const std::vector<unsigned char>& Pixels() const { return m_pixels; }

private:
    JxrImage() = default;
    std::vector<unsigned char> m_pixels; // packed rows; empty when the codestream failed
    unsigned m_width = 0, m_height = 0;
    double m_dpiX = 0, m_dpiY = 0;
    JxrLayout m_layout = JxrLayout::Unsupported;
};

} // namespace zelvane::wic
