// The reference: the codec called in this process, kept apart because its headers bring their
// own Windows-like types.
#include <string>
#include <vector>

// Last: the codec's headers define min and max as macros.
#include <JXRGlue.h>
#undef min
#undef max

bool DecodeJxrInProcess(const std::string& bytes, unsigned char* pixels, int width, int height)
{
    std::vector<unsigned char> data(bytes.begin(), bytes.end());
    WMPStream* stream = nullptr;
    PKImageDecode* decoder = nullptr;
    bool ok = !Failed(CreateWS_Memory(&stream, data.data(), data.size())) &&
              !Failed(PKImageDecode_Create_WMP(&decoder)) &&
              !Failed(decoder->Initialize(decoder, stream)) &&
              !Failed(decoder->SelectFrame(decoder, 0));
    if (ok) {
        const PKRect rect{0, 0, width, height};
        ok = !Failed(decoder->Copy(decoder, &rect, pixels, static_cast<U32>(width) * 3));
    }
    if (decoder != nullptr) decoder->Release(&decoder);
    if (stream != nullptr) stream->Close(&stream);
    return ok;
}
