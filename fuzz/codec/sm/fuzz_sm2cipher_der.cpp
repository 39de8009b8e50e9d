// SM2CipherDERToRaw on arbitrary octets: no crash, and what it accepts encodes to an SM2Cipher
// no longer than the input allows that decodes to the same raw ciphertext.
#include "sdk/codec/sm/SM2.h"
#include "sdk/codec/sm/SM2PKey.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool condition)
{
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t cbRaw = 0;
    if (SM2CipherDERToRaw(data, size, nullptr, &cbRaw) != 1) return 0;
    Check(cbRaw > SM2_CIPHER_OVERHEAD && cbRaw <= size + SM2_CIPHER_OVERHEAD);
    std::vector<unsigned char> raw(cbRaw);
    size_t n = cbRaw;
    Check(SM2CipherDERToRaw(data, size, raw.data(), &n) == 1 && n == cbRaw && raw[0] == 0x04);
    size_t cbDer = 0;
    Check(SM2CipherRawToDER(raw.data(), raw.size(), nullptr, &cbDer) == 1 && cbDer >= size);
    std::vector<unsigned char> der(cbDer);
    Check(SM2CipherRawToDER(raw.data(), raw.size(), der.data(), &cbDer) == 1);
    std::vector<unsigned char> back(cbRaw);
    n = cbRaw;
    Check(SM2CipherDERToRaw(der.data(), cbDer, back.data(), &n) == 1 && n == cbRaw &&
          std::memcmp(back.data(), raw.data(), cbRaw) == 0);
    return 0;
}
