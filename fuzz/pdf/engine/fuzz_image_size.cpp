// The header size reader on arbitrary bytes: every format's walk must stay inside the data.
#include "fuzz/pdf/engine/FuzzGdiPlus.h"
#include "pdf/engine/FzImgReader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StartGdiPlusForFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    GfxFormatFromData(bytes, size);
    GetImageFileExt(bytes, size);
    GetImageSizeFromData(bytes, size);
    return 0;
}
