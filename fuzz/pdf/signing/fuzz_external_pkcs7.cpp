// The check of a PKCS#7 answer that a page hands back for a digest, on arbitrary octets: no crash,
// and nothing but acceptance or a bad-signature refusal. The first octet picks the sub-filter code
// and the key type; the rest is the answer. Seeds: "openssl cms -sign -binary" over the fixed
// digest below, attached and detached, with and without signed attributes.
#include "fuzz/codec/FuzzAsn1Support.h"
#include "pdf/signing/PKCS7Signer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <openssl/sha.h>

using namespace fuzzasn1;

namespace {

constexpr int kSubFilters[] = {1, 2, 4, 5, 6, 7, 1, 2};
constexpr int kProjectSM3Nid = 922;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1u << 20)) return 0;
    static const auto digest = [] {
        std::array<BYTE, SHA256_DIGEST_LENGTH> d{};
        static const char kData[] = "zelvane fuzz digest";
        SHA256(reinterpret_cast<const unsigned char*>(kData), sizeof kData - 1, d.data());
        return d;
    }();
    const int nSubFilter = kSubFilters[data[0] & 7];
    const BOOL bSM2 = nSubFilter >= 4 ? TRUE : FALSE;
    const int nHashNID = bSM2 ? kProjectSM3Nid : 672; // SHA-256
    const ErrorCode code =
        CheckExternalPKCS7(data + 1, static_cast<int>(size - 1), nHashNID, digest.data(),
                           static_cast<int>(digest.size()), nSubFilter, bSM2, nullptr);
    Check(code == 0 || code == static_cast<ErrorCode>(0x80090006), "accepted or bad signature");
    return 0;
}
