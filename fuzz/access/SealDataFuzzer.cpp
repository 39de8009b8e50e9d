// Seal records come from whatever a token holds: the parser must refuse anything malformed
// without reading outside the record, and a decoded seal's buffers must cover their lengths.
#include "sdk/access/SealDataOperation.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Reads every byte, so that the sanitizer sees a buffer shorter than its length.
void Touch(const void* p, std::size_t cb)
{
    std::vector<std::uint8_t> copy(cb);
    if (cb != 0) std::memcpy(copy.data(), p, cb);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 0xFFFFFFFFu) return 0;
    SealInfo info;
    if (ParseSealData(&info, data, static_cast<DWORD>(size)) != VELM_OK) return 0;
    Touch(info.lpImageData.get(), info.dwImageLength);
    // Texts: their stored length and the zero after it.
    Touch(info.lpUser.get(), info.dwUserLength + std::size_t{1});
    Touch(info.lpOrganization.get(), info.dwOrganizationLength + std::size_t{1});
    Touch(info.lpDescription.get(), info.dwDescriptionLength + std::size_t{1});
    Touch(info.lpCertSubjectDN.get(), info.dwCertSubjectDNLength + std::size_t{1});
    return 0;
}
